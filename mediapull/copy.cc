#include "mediapull/copy.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace mediapull {

namespace {

// Large enough that a video of gigabytes costs few system calls.
constexpr std::size_t block_size = 1 << 20;
constexpr std::size_t fallback_block_size = 16 << 10;
constexpr std::size_t sendfile_chunk = 1 << 30;

void report(int error, const char* path) {
  errno = error;
  std::perror("error:");
  std::puts(path);
}

bool write_all(int to, const char* data, std::size_t size, int* error) {
  while (size > 0) {
    ssize_t written = write(to, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      *error = written < 0 ? errno : EIO;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

int copy_stream(int from, int to) {
  // In the kernel first, as cp does; a pair of files it cannot join that
  // way is copied through a large buffer.
  bool sent_any = false;
  for (;;) {
    ssize_t sent = sendfile(to, from, nullptr, sendfile_chunk);
    if (sent > 0) {
      sent_any = true;
      continue;
    }
    if (sent == 0) return 0;
    if (errno == EINTR) continue;
    if (sent_any || (errno != EINVAL && errno != ENOSYS)) return errno;
    break;
  }

  std::unique_ptr<char[]> heap(new (std::nothrow) char[block_size]);
  char fallback[fallback_block_size];
  char* block = heap ? heap.get() : fallback;
  std::size_t size = heap ? block_size : sizeof fallback;
  for (;;) {
    ssize_t got = read(from, block, size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    int error = 0;
    if (!write_all(to, block, static_cast<std::size_t>(got), &error)) return error;
  }
}

int copy_file(const media_file& entry, const char* destination,
              std::optional<dev_t> source_device) {
  if (entry.path_cut) {
    report(ENAMETOOLONG, entry.path);
    return -1;
  }
  // Without blocking until the type is known: opening a FIFO on the device
  // would otherwise wait for a writer that never comes.
  common::unique_fd source(open(entry.path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!source) {
    report(errno, entry.path);
    return -1;
  }
  // Only regular files of the device itself: a link on it must not lead the
  // copy to a file of the appliance.
  struct stat status;
  if (fstat(source.get(), &status) != 0) {
    report(errno, entry.path);
    return -1;
  }
  if (!S_ISREG(status.st_mode) || (source_device && status.st_dev != *source_device)) {
    report(S_ISREG(status.st_mode) ? EXDEV : EINVAL, entry.path);
    return -1;
  }
  int flags = fcntl(source.get(), F_GETFL);
  if (flags < 0 || fcntl(source.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    report(errno, entry.path);
    return -1;
  }

  common::unique_fd target(open(destination, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!target) return -1;
  int error = fchmod(target.get(), 0644) == 0 ? 0 : errno;  // whatever the umask
  if (error == 0) {
    posix_fadvise(source.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    error = copy_stream(source.get(), target.get());
  }
  if (error == 0 && close(target.release()) != 0) error = errno;
  if (error != 0) {
    target.reset();
    unlink(destination);  // no cut file under the full name
    report(error, entry.path);
    return -1;
  }
  return 0;
}

}  // namespace mediapull
