#include "common/descriptors.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace common {

namespace {

#ifndef CLOSE_RANGE_CLOEXEC
constexpr unsigned close_range_cloexec = 1U << 2;  // the kernel's value (5.11)
#else
constexpr unsigned close_range_cloexec = CLOSE_RANGE_CLOEXEC;
#endif

// close_range(2) through syscall(2), which C libraries before it lack:
// false where the kernel has no such call (before 5.9, or 5.11 for flags).
[[maybe_unused]] bool close_range_from(int first, unsigned flags) {
#ifdef SYS_close_range
  return syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, flags) == 0;
#else
  static_cast<void>(first);
  static_cast<void>(flags);
  return false;
#endif
}

void close_or_mark(int fd, bool mark) {
  if (mark)
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  else
    close(fd);
}

// What /proc/self/fd lists, or without /proc every number below
// the descriptor limit.
[[maybe_unused]] void each_descriptor_from(int first, bool mark) {
  if (DIR* listing = opendir("/proc/self/fd")) {
    int own = dirfd(listing);
    // Closing while reading the directory is safe: each entry is a number
    // looked up afresh, and an entry already gone is skipped.
    while (const dirent* entry = readdir(listing)) {
      char* end = nullptr;
      long fd = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || fd < first || fd == own) continue;
      close_or_mark(static_cast<int>(fd), mark);
    }
    closedir(listing);
    return;
  }
  long limit = sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > 65536) limit = 65536;
  for (long fd = first; fd < limit; ++fd) close_or_mark(static_cast<int>(fd), mark);
}

}  // namespace

void close_descriptors_from(int first) {
#if APPLIANCE_HAVE_CLOSEFROM
  closefrom(first);
#else
  if (!close_range_from(first, 0)) each_descriptor_from(first, false);
#endif
}

bool add_close_from_three(posix_spawn_file_actions_t* files) {
#if APPLIANCE_HAVE_SPAWN_CLOSEFROM
  return posix_spawn_file_actions_addclosefrom_np(files, 3) == 0;
#else
  static_cast<void>(files);
  if (!close_range_from(3, close_range_cloexec)) each_descriptor_from(3, true);
  return true;
#endif
}

}  // namespace common
