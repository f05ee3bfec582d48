#include "dialbackd/instance_lock.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fixed_text.h"
#include "common/unique_fd.h"

namespace dialbackd {

namespace {

int read_holder(int fd) {
  char text[24];
  ssize_t got = pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return 0;
  int pid = 0;
  std::from_chars(text, text + got, pid);
  return pid > 0 ? pid : 0;
}

}  // namespace

lock_outcome take_instance_lock(const char* path, int& holder) {
  holder = 0;
  // Never through a link planted at the name; the descriptor stays open
  // (and the lock held) until the process ends, never handed to a child.
  common::unique_fd fd(open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return lock_outcome::failed;
  struct stat info;
  if (fstat(fd.get(), &info) != 0) return lock_outcome::failed;
  if (!S_ISREG(info.st_mode)) {
    errno = EINVAL;
    return lock_outcome::failed;
  }
  while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return lock_outcome::failed;
    holder = read_holder(fd.get());
    return lock_outcome::held_elsewhere;
  }
  char text[24];
  common::field_format(text, "%d\n", static_cast<int>(getpid()));
  std::size_t length = std::strlen(text);
  if (ftruncate(fd.get(), 0) != 0 ||
      pwrite(fd.get(), text, length, 0) != static_cast<ssize_t>(length))
    return lock_outcome::failed;
  fd.release();  // held for the process's life
  return lock_outcome::taken;
}

}  // namespace dialbackd
