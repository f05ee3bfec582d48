#include "budget/store.h"

#include <cerrno>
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

// After the lock is granted: is fd still the file that the directory holds
// under the store's name?  A file that cannot be examined is a failure,
// never taken for a replaced one (which would send the caller round again,
// for ever).
enum class held_file { current, replaced, failed };

held_file check_held(int fd, const store_place& place) {
  struct stat held {};
  struct stat named {};
  if (fstat(fd, &held) != 0) return held_file::failed;
  if (fstatat(place.directory.get(), place.name, &named, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? held_file::replaced : held_file::failed;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino ? held_file::current
                                                                    : held_file::replaced;
}

enum class open_result { opened, failed, timed_out, untrusted_link, not_a_file, more_names };

// Opens the file found for reading and writing, or for reading alone when
// the user may not write it.  Never through a link (O_NOFOLLOW: a name
// that became one since it was looked up is looked up again), and never
// waiting on a FIFO put in the store's place (O_NONBLOCK).
common::unique_fd open_found(budget_store& store) {
  constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int directory = store.place.directory.get();
  store.writable = true;
  common::unique_fd fd(openat(directory, store.place.name, O_RDWR | flags));
  if (!fd && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    store.writable = false;
    fd.reset(openat(directory, store.place.name, O_RDONLY | flags));
  }
  return fd;
}

// The file itself is the store, and the store alone: a regular file with
// one name, so that no other file is rewritten through it.
open_result check_opened(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return open_result::failed;
  if (!S_ISREG(info.st_mode)) return open_result::not_a_file;
  return info.st_nlink > 1 ? open_result::more_names : open_result::opened;
}

// Finds, opens and locks the store; tries again when it was replaced
// meanwhile.  Each round follows a rewrite by another command, so only the
// time is bounded, never the rounds.  The store is taken where a trusted
// symbolic link on its path points (an appliance may keep it on persistent
// storage), so a rewrite replaces the real file.
open_result open_locked(budget_store& store) {
  long long deadline = common::now_ms() + store.wait_ms;
  for (;;) {
    switch (find_store(store.path, store.place)) {
      case walk_result::found:
        break;
      case walk_result::failed:
        return open_result::failed;
      case walk_result::untrusted_link:
        return open_result::untrusted_link;
      case walk_result::not_a_file:
        return open_result::not_a_file;
    }
    common::unique_fd fd = open_found(store);
    if (!fd && errno == ELOOP && common::now_ms() < deadline) continue;
    if (!fd) return open_result::failed;
    if (open_result checked = check_opened(fd.get()); checked != open_result::opened)
      return checked;
    if (lock_before(fd.get(), deadline) == lock_result::timed_out) return open_result::timed_out;
    switch (check_held(fd.get(), store.place)) {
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

void refuse(const store_place& place, const char* why) {
  std::fprintf(stderr, "Refused the FILE: %s %s!\n", place.path, why);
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
    case open_result::untrusted_link:
      refuse(store.place, "is a link that another user may change");
      return 1;
    case open_result::not_a_file:
      refuse(store.place, "is not a regular file");
      return 1;
    case open_result::more_names:
      refuse(store.place, "has more than one name");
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
    int directory = store.place.directory.get();
    result = replace_by_rename(directory, store.place.name, old, records, count, true);
    // No way to name an unnamed file (no /proc, no privilege): a named one.
    if (result == rewrite_result::cannot_name)
      result = replace_by_rename(directory, store.place.name, old, records, count, false);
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
