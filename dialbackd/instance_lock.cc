#include "dialbackd/instance_lock.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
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

// Whether a line of /proc/locks ("1: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE
// 0 EOF") is an exclusive flock on inode.  Waiters' lines ("1: -> FLOCK ...")
// hold nothing.  The device is not compared: an overlay file system lists
// its own device there and its lower one in stat.
bool exclusive_flock_on(std::string_view line, ino_t inode) {
  std::string_view words[6];
  std::size_t count = 0;
  while (count < 6) {
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    std::size_t end = line.find_first_of(" \t\n");
    if (end == std::string_view::npos) end = line.size();
    words[count++] = std::string_view(line.data(), end);
    line.remove_prefix(end);
  }
  if (count < 6 || words[1] != "FLOCK" || words[3] != "WRITE") return false;
  std::size_t colon = words[5].rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view number(words[5].data() + colon + 1, words[5].size() - colon - 1);
  unsigned long long listed = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), listed);
  return error == std::errc() && end == number.data() + number.size() && listed == inode;
}

}  // namespace

lock_state probe_instance_lock(const char* path, int& holder) {
  holder = 0;
  // The file's identity needs no read permission; its content (the pid,
  // for messages alone) does.
  struct stat info;
  if (lstat(path, &info) != 0) return errno == ENOENT ? lock_state::free : lock_state::unknown;
  if (!S_ISREG(info.st_mode)) return lock_state::unknown;
  common::unique_file list(std::fopen("/proc/locks", "re"));
  if (!list) return lock_state::unknown;
  char line[256];
  while (std::fgets(line, sizeof line, list.get()) != nullptr) {
    if (exclusive_flock_on(line, info.st_ino)) {
      common::unique_fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (fd) holder = read_holder(fd.get());
      return lock_state::held;
    }
  }
  return lock_state::free;
}

lock_outcome take_instance_lock(const char* path, int& holder) {
  holder = 0;
  // Never through a link planted at the name; the descriptor stays open
  // (and the lock held) until the process ends, never handed to a child.
  // The daemon's user alone may open it: a lock needs no more than a read
  // descriptor, so a file others may read is one whose lock any of them
  // could hold, keeping every daemon from its start and telling senders
  // that one runs.
  common::unique_fd fd(open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return lock_outcome::failed;
  struct stat info;
  if (fstat(fd.get(), &info) != 0) return lock_outcome::failed;
  if (!S_ISREG(info.st_mode)) {
    errno = EINVAL;
    return lock_outcome::failed;
  }
  if ((info.st_mode & 07777) != 0600 && fchmod(fd.get(), 0600) != 0) return lock_outcome::failed;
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
