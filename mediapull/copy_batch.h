// The dump's copies made durable in batches: several files are copied
// under temporary names, one sync puts their data on the storage, and each
// copy's own sync then tells whether its data got there (a file system
// sync reports a write error only from Linux 5.8 on; a file's sync on every
// kernel since 4.13, and costs nothing once the data is written); then they
// are named, and a second sync puts the names (on FAT the sizes live in
// the directory entries) on the storage; only then does a copy count as
// done: it is entered in the copy record and its progress is told.  A power
// cut or a failing stick thus leaves, under a full name, only whole files;
// a batch of which any copy failed to reach the storage names none.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <sys/types.h>

#include "mediapull/copy.h"
#include "mediapull/copy_record.h"
#include "mediapull/media_list.h"

namespace mediapull {

// What became of one listed file.
enum class copy_outcome { copied, skipped, failed };

// Told for each file once its batch is done, in the order of the files.
using batch_done = void (*)(std::string_view name, copy_outcome outcome, void* context);

// A batch is committed when it holds this many files or bytes, or has been
// open this long: large enough that the syncs cost little next to the
// copies, small enough that the progress moves every few seconds and a
// stop or a cut loses little work.
struct batch_limits {
  std::size_t files = 1024;
  std::uint64_t bytes = 32ull << 20;
  int milliseconds = 2000;
  bool durable = true;                    // false: no syncs (for comparisons)
};

// One file of a batch.
struct batch_entry {
  copy_outcome outcome = copy_outcome::failed;
  bool pending = false;          // copied under its temporary name, not yet named
  bool to_record = false;        // a record line is due once it is on the storage
  std::string_view relative;     // into the media list
  std::string_view name;         // the source's name, for the progress
  std::uint64_t size = 0;
  char temporary[48] = {};
  char legal[media_text_size] = {};
  char replace[media_text_size] = {};  // a damaged copy to be replaced, or ""
  dev_t replace_device = 0;            // that file, as it was examined
  ino_t replace_inode = 0;
  off_t replace_size = 0;
  char given[media_text_size] = {};
  common::unique_fd copy;  // the pending copy, open until its data is known on the storage
};


struct copy_batch {
  copy_target* target = nullptr;
  copy_record* record = nullptr;          // none: every file is copied
  std::string_view serial;                // the device's, for the record
  const char* source_directory = "";      // where the relative paths start
  int source_opened = -1;                 // that directory, open: sources are walked from it
  std::optional<dev_t> source_device;
  const volatile std::sig_atomic_t* stop = nullptr;
  batch_limits limits;
  batch_done done = nullptr;
  void* context = nullptr;

  std::unique_ptr<batch_entry[]> entries;  // grown as needed up to limits.files
  std::size_t capacity = 0;
  std::size_t count = 0;
  std::uint64_t bytes = 0;
  long long opened_ms = 0;                // when the batch's first file came
  std::int32_t failed = 0;                // files not copied
  bool unsynced = false;                  // a sync failed: copies may not be on the storage
  std::unique_ptr<char[]> compare;        // for the content of a copy found there, when needed
  common::unique_fd ahead;                // the next file, opened and being read ahead
  std::string_view ahead_relative;

  // False when the entries cannot be had (memory).  A batch holds its
  // copies open until they are known on the storage: its files are kept
  // within the descriptors the process may open.
  bool start();
  // Takes one listed file: skipped when already there, else copied under a
  // temporary name; the batch is committed when full.  copy_stopped when
  // the stop was seen (the file being copied is removed; commit the rest).
  // next: the file that comes after it, when known, which the device is
  // then asked to read while this one is copied.
  int add(const media_file& file, const media_file* next = nullptr);
  // Syncs, names, syncs, records and tells the files of the batch.
  void commit();
  // Opens next and, when it is to be copied, has the device read it ahead.
  void look_ahead(const media_file& next);
};

// The batch's temporary names: ".mediapull-PID-N".  Every name of this
// form, or of the copy's probes (".mediapull-probe-..."), in a target
// directory is a leftover of an earlier run once this run holds the
// directory.
inline constexpr const char* temporary_prefix = ".mediapull-";

}  // namespace mediapull
