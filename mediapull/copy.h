// One media file copied from the device to the storage location.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <sys/types.h>

#include "common/unique_fd.h"

namespace mediapull {

inline constexpr int copy_done = 0;
inline constexpr int copy_failed = -1;   // reported
inline constexpr int copy_stopped = -2;  // the stop flag was seen; nothing left behind

// Variants tried for a name that is taken: "~1" up to this.
inline constexpr unsigned max_variant = 9999;

// An extension ("." and what follows the last dot, the dot not first) is
// kept whole when a name is cut or varied, if it is at most this long.
inline constexpr std::size_t max_extension = 16;

// How the target's file system gives a complete file its name without
// ever replacing one: renameat2's RENAME_NOREPLACE; else a hard link and
// the removal of the temporary name; else (some FUSE file systems) a check
// that the name is free right before a plain rename.
enum class naming { no_replace, link, checked };

struct name_set;
struct name_filter;

// Where the copies go.
struct copy_target {
  int directory = -1;     // open descriptor of the directory
  // Where the copies are made under temporary names, on the same file
  // system; -1: the directory itself.  A small one of their own keeps a
  // FAT directory of thousands of photos from being searched for them too.
  int work = -1;
  std::size_t room = 0;   // the most characters a name may have there: the
                          // whole path stays within 255
  naming way = naming::no_replace;
  // What the file system refuses in a name (FAT: '"*:<>?\|' and control
  // characters; bytes that are no UTF-8), mapped to '_'; whether it drops
  // a name's trailing dots and blanks (FAT), which are then mapped too.
  bool refused[128] = {};
  bool refuses_bad_utf8 = false;
  bool refuses_utf8 = false;  // FAT mounted for ASCII names alone: every byte past it
  bool drops_trailing = false;
  // The names there, when known: a copy's free name is found in it, not by
  // asking the file system (a FAT directory is searched whole at every
  // lookup).  Only a hint: the naming itself never replaces a file.
  name_set* names = nullptr;
  // Names that must not be given although no file holds them now: those
  // the copy record gives (a copy the user removed keeps its name, which
  // never comes to another photo).
  const name_filter* reserved = nullptr;
};

// Whether name is known to be taken in target: by a file there, or
// reserved.
bool known_taken(const copy_target& target, const char* name);

// Learns target.way and what its file system refuses in a name from probe
// files of the copy's own (".mediapull-probe-PID..."), in the temporaries'
// directory, never from a real name; nothing is left behind.  0, or the errno when no probe file can be
// made there.
int probe_target(copy_target& target);

// The name that the target takes for name: each refused byte, bad UTF-8
// sequence (any byte past ASCII where UTF-8 is refused) or (where dropped)
// trailing dot or blank as '_'.
void legal_name(std::string_view name, const copy_target& target, std::span<char> field);

// The name a copy of name gets in target: variant 0 is the name itself,
// variant n has "~n" before its extension ("IMG_0001~1.JPG").  A name longer
// than room is cut at a character boundary (never inside a multi-byte UTF-8
// sequence), its extension kept.  False when it cannot be done (room too
// small for the extension and the variant).
bool destination_name(std::string_view name, unsigned variant, std::size_t room,
                      std::span<char> field);

// The device's DCIM directory, open: the sources below it are walked from
// it (beneath.h), never looked up through a link on the way.  prefix: the
// length of its path and the slash after it, in each source path.
struct source_root {
  int directory = -1;
  std::size_t prefix = 0;
};

// Opens the source file at path as its copy does (with root: walked from it,
// no link on the way; never through a link at its last step; without
// blocking); the descriptor, or -1 with errno set.
int open_source_file(const char* path, const source_root* root);

// A source file opened for its copy.
struct source_file {
  common::unique_fd fd;
  std::uint64_t size = 0;
};

// Opens the file at source (not when path_cut: its path was too long and
// names another file) for its copy: only a regular file of source_device
// (when given), never through a link (with root: none on the way either,
// and nothing but a regular file is opened at all), opened without
// blocking on a FIFO.  copy_done; copy_failed, reported in the perror form
// "error: ..." on standard error and the source path on standard output;
// copy_stopped.  With ahead (the file opened beforehand, as it opens it),
// that is taken in place of a new open.
int open_source(const char* source, bool path_cut, std::optional<dev_t> source_device,
                const volatile std::sig_atomic_t* stop, source_file& opened,
                const source_root* root = nullptr, common::unique_fd ahead = {});

// The directory of the target's temporary files.
inline int work_directory(const copy_target& target) {
  return target.work >= 0 ? target.work : target.directory;
}

// Copies the opened source into a new file temporary of the target, of
// mode 0644 exactly, and closes it, or hands its descriptor to kept (to
// check later that its data reached the storage); a file of that name left
// over is replaced.
// 0, or the errno (EINTR when stopped), with nothing left.
int copy_to_temporary(source_file& source, const copy_target& target, const char* temporary,
                      const volatile std::sig_atomic_t* stop = nullptr,
                      common::unique_fd* kept = nullptr);

// Gives the complete file temporary the first free name among the variants
// of name (a legal name for the target), never replacing a file; the name
// given into chosen.  0, or the errno.
int give_name(const copy_target& target, const char* temporary, std::string_view name,
              std::span<char> chosen);

// One copy, unsynced: source into a temporary file of the target, which is
// given name (its legal form), or the first free variant of it, once it is
// complete.  Failures as open_source's, leaving nothing behind; with stop
// set (checked during the copy), copy_stopped, leaving nothing behind.
int copy_file(const char* source, bool path_cut, std::string_view name, const copy_target& target,
              std::optional<dev_t> source_device = std::nullopt,
              const volatile std::sig_atomic_t* stop = nullptr);

// Copies from one descriptor to the other until end of file: in the kernel
// when it can, else in large blocks.  0, the errno of the failed step, or
// EINTR when stop was set.
int copy_stream(int from, int to, const volatile std::sig_atomic_t* stop = nullptr);

}  // namespace mediapull
