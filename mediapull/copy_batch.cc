#include "mediapull/copy_batch.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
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

// What stands under the variants of the file's legal name: a variant of
// equal size that the record does not give (left by a dump of an older
// version, or named just before a crash took its record line), which is
// then taken for the file's copy; or an empty file that a crash left under
// a full name (which the copy then replaces).  A name the record gives is
// another copy, whole, of whichever device: two phones' photos of one path
// and size are never taken for each other.
// Only names there before this dump can be such (its own copies are
// recorded), so a folder without any is not looked at.
void look_at_variants(const copy_batch& batch, batch_entry& entry) {
  const copy_target& target = *batch.target;
  if (target.names == nullptr) return;
  const name_set* unrecorded = batch.record != nullptr ? &batch.record->unrecorded : nullptr;
  if (unrecorded != nullptr && unrecorded->count == 0) return;
  for (unsigned variant = 0; variant <= max_variant; ++variant) {
    char candidate[media_text_size];
    if (!destination_name(entry.legal, variant, target.room, candidate)) return;
    if (!target.names->contains(candidate)) return;
    if (unrecorded != nullptr && !unrecorded->contains(candidate)) continue;
    struct stat status;
    if (fstatat(target.directory, candidate, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode))
      continue;
    auto size = static_cast<std::uint64_t>(status.st_size);
    if (size == entry.size) {
      entry.outcome = copy_outcome::skipped;
      entry.to_record = true;
      common::field_copy(entry.given, candidate);
      return;
    }
    if (size == 0 && entry.size > 0 && entry.replace[0] == '\0')
      common::field_copy(entry.replace, candidate);
  }
}

// Names one pending copy: over the empty file it replaces (still empty),
// else under the first free variant.  0, or the errno.
int name_entry(copy_batch& batch, batch_entry& entry) {
  const copy_target& target = *batch.target;
  if (entry.replace[0] != '\0') {
    struct stat status;
    if (fstatat(target.directory, entry.replace, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode) && status.st_size == 0 &&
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

// Room for one more entry: the entries of a small dump stay few.
bool grow(copy_batch& batch) {
  if (batch.count < batch.capacity) return true;
  std::size_t grown = batch.capacity == 0 ? 16 : batch.capacity * 2;
  if (grown > batch.limits.files) grown = batch.limits.files;
  std::unique_ptr<batch_entry[]> entries(new (std::nothrow) batch_entry[grown]);
  if (!entries) return false;
  for (std::size_t i = 0; i < batch.count; ++i) entries[i] = batch.entries[i];
  batch.entries = std::move(entries);
  batch.capacity = grown;
  return true;
}

}  // namespace

bool copy_batch::start() {
  if (limits.files == 0) limits.files = 1;
  count = 0;
  bytes = 0;
  return grow(*this);
}

int copy_batch::add(const media_file& file) {
  if (!grow(*this)) commit();  // no memory for more: this batch is done
  if (count == 0) opened_ms = now_ms();
  batch_entry& entry = entries[count];
  entry = batch_entry{};
  entry.relative = file.relative;
  entry.name = file.name;
  char source[PATH_MAX];
  common::field_format(source, "%s/%.*s", source_directory, static_cast<int>(file.relative.size()),
                       file.relative.data());
  source_file opened;
  source_root root{source_opened, std::strlen(source_directory) + 1};
  int result = open_source(source, file.path_cut, source_device, stop, opened, &root);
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
      look_at_variants(*this, entry);
    }
    if (entry.outcome != copy_outcome::skipped) {
      common::field_format(entry.temporary, "%s%ld-%zu", temporary_prefix,
                           static_cast<long>(getpid()), count - 1);
      int error = copy_to_temporary(opened, *target, entry.temporary, stop);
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

void copy_batch::commit() {
  bool any_pending = false;
  for (std::size_t i = 0; i < count; ++i) any_pending = any_pending || entries[i].pending;
  // The data first: no name ever stands for a file whose data is not there.
  if (any_pending && !sync_target(*this)) {
    int error = errno;
    for (std::size_t i = 0; i < count; ++i) {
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
