#include "budget/store.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "budget/codec.h"
#include "budget/mount_root.h"
#include "budget/store_rewrite.h"
#include "budget/timed_lock.h"
#include "common/clock.h"

namespace budget {

namespace {

void say(const char* message) { std::fputs(message, stderr); }

// Reads up to size bytes; fewer only at the end of the file or on an error.
std::size_t read_fully(int fd, void* buffer, std::size_t size) {
  auto* at = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = read(fd, at + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// After the lock is granted: is fd still the file that the path names?  A
// file that cannot be examined is a failure, never taken for a replaced one
// (which would send the caller round again, for ever).
enum class held_file { current, replaced, failed };

held_file check_held(int fd, const char* path) {
  struct stat held {};
  struct stat named {};
  if (fstat(fd, &held) != 0 || stat(path, &named) != 0) return held_file::failed;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino ? held_file::current
                                                                    : held_file::replaced;
}

enum class open_result { opened, failed, timed_out };

// Opens the store for reading and writing, or for reading alone when the
// user may not write it; locks it; tries again when it was replaced
// meanwhile.  Each round follows a rewrite by another command, so only the
// time is bounded, never the rounds.  The store is taken where a symbolic
// link at its path points (an appliance may keep it on persistent storage),
// so a rewrite replaces the real file.
open_result open_locked(budget_store& store) {
  long long deadline = common::now_ms() + store.wait_ms;
  for (;;) {
    if (realpath(store.path, store.real_path) == nullptr) return open_result::failed;
    store.writable = true;
    common::unique_fd fd(open(store.real_path, O_RDWR | O_CLOEXEC));
    if (!fd && (errno == EACCES || errno == EPERM || errno == EROFS)) {
      store.writable = false;
      fd.reset(open(store.real_path, O_RDONLY | O_CLOEXEC));
    }
    if (!fd) return open_result::failed;
    if (lock_before(fd.get(), deadline) == lock_result::timed_out) return open_result::timed_out;
    switch (check_held(fd.get(), store.real_path)) {
      case held_file::current:
        store.fd = std::move(fd);
        return open_result::opened;
      case held_file::failed:
        return open_result::failed;
      case held_file::replaced:
        break;
    }
  }
}

// After a new file could not be had for lack of room, the store is
// rewritten in place only when the change needs no more room than it has.
bool fits_in_place(const struct stat& old, std::int32_t count) {
  return static_cast<off_t>(count_size) +
             static_cast<off_t>(count) * static_cast<off_t>(record_size) <=
         old.st_size;
}

}  // namespace

int store_read(budget_store& store) {
  switch (open_locked(store)) {
    case open_result::opened:
      break;
    case open_result::failed:
      say("Can't Open the FILE!\n");
      return 1;
    case open_result::timed_out:
      say("Timed out waiting for the lock on the FILE!\n");
      return 1;
  }
  unsigned char header[count_size];
  if (read_fully(store.fd.get(), header, sizeof header) != sizeof header) {
    say("Can't read the #settings!\n");
    return 1;
  }
  std::int32_t count = load_le32(header);
  std::uint64_t slots = static_cast<std::uint64_t>(count) + 1;
  if (count < 0 || slots > SIZE_MAX / record_size) {
    say("Invalid #settings in the FILE!\n");
    return 1;
  }
  store.records.reset(static_cast<budget_record*>(std::calloc(slots, record_size)));
  if (!store.records) {
    say("No memory for allocation budget!\n");
    return 1;
  }
  std::size_t wanted = static_cast<std::size_t>(count) * record_size;
  if (read_fully(store.fd.get(), store.records.get(), wanted) != wanted) {
    say("Can not Read the FILE!!\n");
    return 1;
  }
  decode_records({store.records.get(), static_cast<std::size_t>(count)});
  store.count = count;
  return 0;
}

int store_write(budget_store& store, std::int32_t count) {
  struct stat old {};
  if (!store.writable || fstat(store.fd.get(), &old) != 0) {
    say("Can't Open the File!\n");
    return 1;
  }
  const budget_record* records = store.records.get();
  // A store that is a mount point cannot be replaced; where the kernel does
  // not say so, the rename does.
  rewrite_result result = rewrite_result::busy;
  if (!is_mount_root(store.fd.get())) {
    result = replace_by_rename(store.real_path, old, records, count, true);
    // No way to name an unnamed file (no /proc, no privilege): a named one.
    if (result == rewrite_result::cannot_name)
      result = replace_by_rename(store.real_path, old, records, count, false);
  }
  // Not crash-atomic, but the one way left to change a store that the
  // locked descriptor may write: a command whose change is refused is a
  // call that goes uncharged.
  if (result == rewrite_result::refused || result == rewrite_result::busy ||
      (result == rewrite_result::no_room && fits_in_place(old, count)))
    result = rewrite_in_place(store.fd.get(), old, records, count);
  switch (result) {
    case rewrite_result::done:
      return 0;
    case rewrite_result::cannot_open:
      say("Can't Open the File!\n");
      return 1;
    case rewrite_result::cannot_write:
    case rewrite_result::cannot_name:
    case rewrite_result::refused:
    case rewrite_result::busy:
    case rewrite_result::no_room:
      break;
  }
  say("Can't Write the File!\n");
  return 1;
}

}  // namespace budget
