#include "budget/store.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "budget/codec.h"
#include "budget/store_rewrite.h"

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

void lock(int fd) {
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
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

// Each retry follows a rewrite by another command; this many in a row while
// one command waits is a failure rather than a wait without end.
constexpr int max_open_tries = 100;

// Opens the store for reading and writing, or for reading alone when the
// user may not write it; locks it; retries when it was replaced meanwhile.
// The store is taken where a symbolic link at its path points (an appliance
// may keep it on persistent storage), so a rewrite replaces the real file.
bool open_locked(budget_store& store) {
  for (int attempt = 0; attempt < max_open_tries; ++attempt) {
    if (realpath(store.path, store.real_path) == nullptr) return false;
    store.writable = true;
    common::unique_fd fd(open(store.real_path, O_RDWR | O_CLOEXEC));
    if (!fd && (errno == EACCES || errno == EPERM || errno == EROFS)) {
      store.writable = false;
      fd.reset(open(store.real_path, O_RDONLY | O_CLOEXEC));
    }
    if (!fd) return false;
    lock(fd.get());
    switch (check_held(fd.get(), store.real_path)) {
      case held_file::current:
        store.fd = std::move(fd);
        return true;
      case held_file::failed:
        return false;
      case held_file::replaced:
        break;
    }
  }
  return false;
}

}  // namespace

int store_read(budget_store& store) {
  if (!open_locked(store)) {
    say("Can't Open the FILE!\n");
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
  rewrite_result result = rewrite_result::busy;
  if (!is_mount_root(store.fd.get())) {
    result = replace_by_rename(store.real_path, old, records, count, true);
    // No way to name an unnamed file (no /proc, no privilege): a named one.
    if (result == rewrite_result::cannot_name)
      result = replace_by_rename(store.real_path, old, records, count, false);
  }
  if (result == rewrite_result::busy)
    result = rewrite_in_place(store.fd.get(), old, records, count);
  switch (result) {
    case rewrite_result::done:
      return 0;
    case rewrite_result::cannot_open:
      say("Can't Open the File!\n");
      return 1;
    default:
      say("Can't Write the File!\n");
      return 1;
  }
}

}  // namespace budget
