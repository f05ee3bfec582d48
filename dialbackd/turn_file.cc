/*
 * Opens first and then judges the open descriptor with fstat, so the file checked is the very file
 * used, even if the path changes in between.
 */
#include "dialbackd/turn_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dialbackd {

namespace {

bool owned_file(int fd, uid_t uid) {
  struct stat info;
  return fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == uid;
}

}  // namespace

bool make_turn_file(const char* path, int mode, uid_t uid) {
  const mode_t bits = static_cast<mode_t>(mode) & 0666;
  constexpr int flags = O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  common::unique_fd fd(open(path, flags, bits));
  if (!fd || !owned_file(fd.get(), uid)) {
    // A link, a FIFO or another user's file: never used, made anew.
    if (unlink(path) != 0 && errno != ENOENT) return false;
    // O_EXCL makes the open fail if something has reappeared at the path since the unlink.
    fd.reset(open(path, flags | O_EXCL, bits));
    if (!fd) return false;
  }
  // The umask may have cleared bits at creation, and an existing file keeps its old ones.
  return fchmod(fd.get(), bits) == 0;
}

common::unique_fd open_turn_file(const char* path, uid_t owner) {
  common::unique_fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd && !owned_file(fd.get(), owner)) fd.reset();
  return fd;
}

}  // namespace dialbackd
