#include "mediapull/copy_batch.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fixed_text.h"
#include "mediapull/name_set.h"

namespace mediapull {

namespace {

void report(int error, const copy_batch& batch, std::string_view relative) {
  errno = error;
  std::perror("error:");
  std::printf("%s/%.*s\n", batch.source_directory, static_cast<int>(relative.size()),
              relative.data());
}

// How a file on the storage compares with a source.
enum class likeness { same, damaged, other };

constexpr std::size_t compare_block = 256 << 10;

// Up to size bytes of fd from offset into data, as many as there are: the
// count, or -1.
ssize_t read_at(int fd, char* data, std::size_t size, off_t offset) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t now = pread(fd, data + got, size - got, offset + static_cast<off_t>(got));
    if (now < 0 && errno == EINTR) continue;
    if (now < 0) return -1;
    if (now == 0) break;
    got += static_cast<std::size_t>(now);
  }
  return static_cast<ssize_t>(got);
}

// Whether the file found holds the source's bytes; or is a damaged copy of
// it, to be replaced: not longer, and every byte of it the source's or
// zero (empty, cut short, or data that never reached the storage and
// reads back as zeros); or is another file.  What cannot be read, or a
// stop, makes another file: never a source skipped on a guess.
likeness compare_content(copy_batch& batch, int source, std::uint64_t source_size, int found,
                         std::uint64_t found_size) {
  if (found_size > source_size) return likeness::other;
  if (found_size == 0) return source_size == 0 ? likeness::same : likeness::damaged;
  if (!batch.compare) batch.compare.reset(new (std::nothrow) char[2 * compare_block]);
  if (!batch.compare) return likeness::other;
  char* theirs = batch.compare.get();
  char* ours = theirs + compare_block;
  bool same = found_size == source_size;
  for (std::uint64_t at = 0; at < found_size;) {
    if (batch.stop != nullptr && *batch.stop != 0) return likeness::other;
    std::size_t want = static_cast<std::size_t>(
        found_size - at < compare_block ? found_size - at : compare_block);
    if (read_at(found, theirs, want, static_cast<off_t>(at)) != static_cast<ssize_t>(want) ||
        read_at(source, ours, want, static_cast<off_t>(at)) != static_cast<ssize_t>(want))
      return likeness::other;
    if (std::memcmp(theirs, ours, want) != 0) {
      same = false;
      for (std::size_t i = 0; i < want; ++i)
        if (theirs[i] != ours[i] && theirs[i] != 0) return likeness::other;
    }
    at += want;
  }
  return same ? likeness::same : likeness::damaged;
}

// What stands under the variants of the file's legal name that the record
// does not vouch for (none, or more than one of its lines, give the name:
// left by a dump of an older version, named just before a crash took its
// record line, or a record made up): a file holding the source's bytes,
// which is then taken for the file's copy; or a damaged copy (an empty or
// cut file, zeros where the data never reached the storage), which the copy
// then replaces.  Each such file is taken for one source at most.  A name
// that one line gives is another copy, whole, of whichever device.  Only
// names there before this dump can be such (its own copies are recorded),
// so a folder without any is not looked at, and a repeat dump pays nothing.
void look_at_variants(copy_batch& batch, batch_entry& entry, int source) {
  const copy_target& target = *batch.target;
  if (target.names == nullptr) return;
  copy_record* record = batch.record;
  if (record != nullptr && record->unrecorded.count == 0) return;
  for (unsigned variant = 0; variant <= max_variant; ++variant) {
    char candidate[media_text_size];
    if (!destination_name(entry.legal, variant, target.room, candidate)) break;
    if (!target.names->contains(candidate)) break;
    if (record != nullptr &&
        (!record->unrecorded.contains(candidate) || record->claimed.contains(candidate)))
      continue;
    // Nothing but a regular file is opened: the stick is no trusted media.
    struct stat status;
    if (fstatat(target.directory, candidate, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode))
      continue;
    common::unique_fd found(openat(target.directory, candidate,
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!found || fstat(found.get(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    auto size = static_cast<std::uint64_t>(status.st_size);
    likeness seen = compare_content(batch, source, entry.size, found.get(), size);
    if (seen == likeness::same) {
      entry.outcome = copy_outcome::skipped;
      entry.to_record = true;
      entry.replace[0] = '\0';
      common::field_copy(entry.given, candidate);
      if (record != nullptr) record->claimed.add(candidate);
      return;
    }
    if (seen == likeness::damaged && entry.replace[0] == '\0') {
      common::field_copy(entry.replace, candidate);
      entry.replace_device = status.st_dev;
      entry.replace_inode = status.st_ino;
      entry.replace_size = status.st_size;
    }
  }
  if (entry.replace[0] != '\0' && record != nullptr) record->claimed.add(entry.replace);
}

// Names one pending copy: over the damaged copy it replaces (still the
// file examined), else under the first free variant.  0, or the errno.
int name_entry(copy_batch& batch, batch_entry& entry) {
  const copy_target& target = *batch.target;
  if (entry.replace[0] != '\0') {
    struct stat status;
    if (fstatat(target.directory, entry.replace, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode) && status.st_dev == entry.replace_device &&
        status.st_ino == entry.replace_inode && status.st_size == entry.replace_size &&
        renameat(work_directory(target), entry.temporary, target.directory, entry.replace) == 0) {
      common::field_copy(entry.given, entry.replace);
      return 0;
    }
  }
  return give_name(target, entry.temporary, entry.legal, entry.given);
}

long long now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool sync_target(copy_batch& batch) {
  if (!batch.limits.durable) return true;
  if (syncfs(batch.target->directory) == 0) return true;
  batch.unsynced = true;
  return false;
}

// Each pending copy's own check that its data reached the storage, after
// the file system's sync (which wrote it and flushed the device's cache);
// the copies closed.  A wait on the copy's write-back through its own
// descriptor reports a write error that the sync met, on every kernel
// since 4.13 (fdatasync would too, but flush the device's cache once more
// for every file).  0, or the first errno seen.
int check_copies(copy_batch& batch) {
  constexpr unsigned wait_for_all =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  int error = 0;
  for (std::size_t i = 0; i < batch.count; ++i) {
    batch_entry& entry = batch.entries[i];
    if (!entry.pending || !entry.copy) continue;
    if (batch.limits.durable && sync_file_range(entry.copy.get(), 0, 0, wait_for_all) != 0 &&
        error == 0)
      error = errno;
    if (close(entry.copy.release()) != 0 && batch.limits.durable && error == 0) error = errno;
  }
  if (error != 0) batch.unsynced = true;
  return error;
}

// Descriptors kept free beside a batch's copies: the standard ones, the
// target's directories, the record, the progress file, the device's.
constexpr rlim_t spare_descriptors = 64;

// At most as many files to a batch as their descriptors fit in the limit,
// raised towards its ceiling where needed.
void fit_descriptors(batch_limits& limits) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  rlim_t wanted = static_cast<rlim_t>(limits.files) + spare_descriptors;
  if (limit.rlim_cur < wanted && limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted ? wanted
                                                                                  : limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur >= wanted) return;
  limits.files = limit.rlim_cur > 2 * spare_descriptors
                     ? static_cast<std::size_t>(limit.rlim_cur - spare_descriptors)
                     : static_cast<std::size_t>(limit.rlim_cur / 4 + 1);
}

// Room for one more entry: the entries of a small dump stay few.
bool grow(copy_batch& batch) {
  if (batch.count < batch.capacity) return true;
  std::size_t grown = batch.capacity == 0 ? 16 : batch.capacity * 2;
  if (grown > batch.limits.files) grown = batch.limits.files;
  std::unique_ptr<batch_entry[]> entries(new (std::nothrow) batch_entry[grown]);
  if (!entries) return false;
  for (std::size_t i = 0; i < batch.count; ++i) entries[i] = std::move(batch.entries[i]);
  batch.entries = std::move(entries);
  batch.capacity = grown;
  return true;
}

// The device's DCIM, from which the batch's sources are walked.
source_root root_of(const copy_batch& batch) {
  return source_root{batch.source_opened, std::strlen(batch.source_directory) + 1};
}

// Whether the file at source is a regular file of the device whose copy
// the record gives, by its status (no open, no read: what a repeat dump
// costs a file).
bool recorded(const copy_batch& batch, const media_file& file, const char* source) {
  if (batch.record == nullptr || file.path_cut) return false;
  struct stat status;
  return fstatat(AT_FDCWD, source, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(status.st_mode) &&
         (!batch.source_device || status.st_dev == *batch.source_device) &&
         record_has(*batch.record, static_cast<std::uint64_t>(status.st_size), file.relative);
}

}  // namespace

bool copy_batch::start() {
  if (limits.files == 0) limits.files = 1;
  if (limits.durable) fit_descriptors(limits);
  count = 0;
  bytes = 0;
  return grow(*this);
}

int copy_batch::add(const media_file& file, const media_file* next) {
  if (!grow(*this)) commit();  // no memory for more: this batch is done
  if (count == 0) opened_ms = now_ms();
  batch_entry& entry = entries[count];
  entry = batch_entry{};
  entry.relative = file.relative;
  entry.name = file.name;
  char source[PATH_MAX];
  common::field_format(source, "%s/%.*s", source_directory, static_cast<int>(file.relative.size()),
                       file.relative.data());
  common::unique_fd early;
  if (ahead && ahead_relative == file.relative) early = std::move(ahead);
  ahead.reset();
  if (!early && recorded(*this, file, source)) {
    // Known by its size alone, which the device tells without an open.
    if (next != nullptr) look_ahead(*next);
    ++count;
    entry.outcome = copy_outcome::skipped;
    if (count == limits.files || now_ms() - opened_ms >= limits.milliseconds) commit();
    return copy_done;
  }
  source_file opened;
  source_root root = root_of(*this);
  int result =
      open_source(source, file.path_cut, source_device, stop, opened, &root, std::move(early));
  if (next != nullptr) look_ahead(*next);
  if (result == copy_stopped) return copy_stopped;
  ++count;
  if (result != copy_done) {
    ++failed;
  } else {
    entry.size = opened.size;
    legal_name(file.name, *target, entry.legal);
    if (record != nullptr && record_has(*record, entry.size, file.relative)) {
      entry.outcome = copy_outcome::skipped;
    } else {
      look_at_variants(*this, entry, opened.fd.get());
    }
    if (stop != nullptr && *stop != 0) {
      --count;
      return copy_stopped;
    }
    if (entry.outcome != copy_outcome::skipped) {
      common::field_format(entry.temporary, "%s%ld-%zu", temporary_prefix,
                           static_cast<long>(getpid()), count - 1);
      int error = copy_to_temporary(opened, *target, entry.temporary, stop,
                                    limits.durable ? &entry.copy : nullptr);
      if (error != 0 && stop != nullptr && *stop != 0) {
        --count;
        return copy_stopped;
      }
      if (error != 0) {
        report(error, *this, file.relative);
        ++failed;
      } else {
        entry.pending = true;
        bytes += entry.size;
      }
    }
  }
  if (count == limits.files || bytes >= limits.bytes ||
      now_ms() - opened_ms >= limits.milliseconds)
    commit();
  return copy_done;
}

void copy_batch::look_ahead(const media_file& next) {
  ahead.reset();
  if (next.path_cut) return;
  char source[PATH_MAX];
  common::field_format(source, "%s/%.*s", source_directory, static_cast<int>(next.relative.size()),
                       next.relative.data());
  if (recorded(*this, next, source)) return;  // not opened, not read
  source_root root = root_of(*this);
  common::unique_fd early(open_source_file(source, &root));
  struct stat status;
  if (!early || fstat(early.get(), &status) != 0 || !S_ISREG(status.st_mode)) return;
  posix_fadvise(early.get(), 0, 0, POSIX_FADV_WILLNEED);
  ahead = std::move(early);
  ahead_relative = next.relative;
}

void copy_batch::commit() {
  bool any_pending = false;
  for (std::size_t i = 0; i < count; ++i) any_pending = any_pending || entries[i].pending;
  // The data first: no name ever stands for a file whose data is not there.
  // The file system's sync writes it; each copy's own sync tells whether it
  // got there, and a batch of which one did not names none.
  if (any_pending) {
    int error = sync_target(*this) ? 0 : errno;
    int checked = check_copies(*this);
    if (error == 0) error = checked;
    for (std::size_t i = 0; i < count && error != 0; ++i) {
      batch_entry& entry = entries[i];
      if (!entry.pending) continue;
      unlinkat(work_directory(*target), entry.temporary, 0);
      entry.pending = false;
      report(error, *this, entry.relative);
      ++failed;
    }
  }
  bool any_named = false;
  for (std::size_t i = 0; i < count; ++i) {
    batch_entry& entry = entries[i];
    if (!entry.pending) continue;
    entry.pending = false;
    int error = name_entry(*this, entry);
    if (error != 0) {
      unlinkat(work_directory(*target), entry.temporary, 0);
      report(error, *this, entry.relative);
      ++failed;
      continue;
    }
    entry.outcome = copy_outcome::copied;
    entry.to_record = true;
    any_named = true;
  }
  // Then the names with their sizes; only then does a copy count as done.
  bool named_durable = !any_named || sync_target(*this);
  // The record lines reach the storage with the next batch's sync or the
  // dump's last; one that a crash takes is a copy found by its name and
  // size later (look_at_variants), never a copy lost or made twice.
  for (std::size_t i = 0; i < count; ++i) {
    batch_entry& entry = entries[i];
    if (entry.to_record && named_durable && record != nullptr) {
      record_copy(*record, serial, entry.size, entry.given, entry.relative);
    }
  }
  for (std::size_t i = 0; i < count; ++i)
    if (done != nullptr) done(entries[i].name, entries[i].outcome, context);
  count = 0;
  bytes = 0;
}

}  // namespace mediapull
