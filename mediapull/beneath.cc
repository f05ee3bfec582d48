#include "mediapull/beneath.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "common/linux_calls.h"

namespace mediapull {

namespace {

bool openat2_usable = true;

constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

void tell(std::size_t* failed_at, std::size_t length) {
  if (failed_at != nullptr) *failed_at = length;
}

// Relative, plain components only, each a name the kernel takes.
bool plain_path(std::string_view path) {
  if (path.empty() || path.size() >= PATH_MAX) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name(path.data() + start, end - start);
    if (name.empty() || name == "." || name == ".." || name.size() > NAME_MAX) return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

// What an open with O_NOFOLLOW | O_DIRECTORY that failed met: a link there
// fails it with ENOTDIR, which is told as the link it is.
int refused_directory(int directory, const char* name, int error) {
  struct stat status;
  if (error == ENOTDIR && fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(status.st_mode))
    return ELOOP;
  return error;
}

// The walk of older kernels: one openat a component.
int walk_steps(int directory, std::string_view path, common::unique_fd& opened,
               std::size_t* failed_at) {
  common::unique_fd current;
  int at = directory;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    char name[NAME_MAX + 1];
    std::memcpy(name, path.data() + start, end - start);
    name[end - start] = '\0';
    common::unique_fd next(openat(at, name, directory_flags));
    if (!next) {
      tell(failed_at, end);
      return refused_directory(at, name, errno);
    }
    current = std::move(next);
    at = current.get();
    if (end == path.size()) break;
    start = end + 1;
  }
  opened = std::move(current);
  return 0;
}

// The directory at path (checked plain), in one call where the kernel can.
int open_directory(int directory, std::string_view path, common::unique_fd& opened,
                   std::size_t* failed_at) {
  if (openat2_usable) {
    char text[PATH_MAX];
    std::memcpy(text, path.data(), path.size());
    text[path.size()] = '\0';
    common::open_how how{};
    how.flags = directory_flags;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    int fd = common::open_at2(directory, text, how);
    if (fd >= 0) {
      opened.reset(fd);
      return 0;
    }
    if (errno != ENOSYS) {
      // Which component refused: the walk of old kernels meets it again.
      int error = errno;
      common::unique_fd again;
      int stepped = walk_steps(directory, path, again, failed_at);
      if (stepped != 0) return stepped;
      tell(failed_at, path.size());  // changed between the two looks
      return error;
    }
    openat2_usable = false;
  }
  return walk_steps(directory, path, opened, failed_at);
}

// The parent of path's last component: directory itself, or the one the
// components before it lead to.  last: where the last component starts.
int open_parent(int directory, std::string_view path, common::unique_fd& parent,
                std::size_t& last, std::size_t* failed_at) {
  if (!plain_path(path)) {
    tell(failed_at, path.size());
    return EINVAL;
  }
  std::size_t slash = path.rfind('/');
  last = slash == std::string_view::npos ? 0 : slash + 1;
  if (last == 0) return 0;
  return open_directory(directory, std::string_view(path.data(), slash), parent, failed_at);
}

// Clears O_NONBLOCK unless the caller asked for it.
int blocking_as_asked(int fd, int flags) {
  if ((flags & O_NONBLOCK) != 0) return 0;
  int now = fcntl(fd, F_GETFL);
  return now >= 0 && fcntl(fd, F_SETFL, now & ~O_NONBLOCK) == 0 ? 0 : errno;
}

// An existing regular file in two openat2 calls, no directory opened on
// the way (on a FUSE device each would be a request): the name looked up
// as a path alone (no driver is asked), then opened when it is a regular
// file and still the same.  Any failure: the error, for the walk below to
// do it again and tell which component failed.
int open_existing_at2(int directory, const char* path, int flags, common::unique_fd& opened) {
  common::open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  common::unique_fd looked(common::open_at2(directory, path, how));
  if (!looked) return errno;
  struct stat seen;
  if (fstat(looked.get(), &seen) != 0) return errno;
  if (!S_ISREG(seen.st_mode)) return EINVAL;
  how.flags = static_cast<unsigned>(flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) & ~O_CREAT;
  common::unique_fd file(common::open_at2(directory, path, how));
  if (!file) return errno;
  struct stat status;
  if (fstat(file.get(), &status) != 0) return errno;
  if (status.st_dev != seen.st_dev || status.st_ino != seen.st_ino) return EAGAIN;
  int error = blocking_as_asked(file.get(), flags);
  if (error == 0) opened = std::move(file);
  return error;
}

}  // namespace

void beneath_use_openat2(bool use) { openat2_usable = use; }

int open_directory_beneath(int directory, const char* path, common::unique_fd& opened,
                           std::size_t* failed_at) {
  std::string_view text(path);
  if (!plain_path(text)) {
    tell(failed_at, text.size());
    return EINVAL;
  }
  return open_directory(directory, text, opened, failed_at);
}

int make_directory_beneath(int directory, const char* path, mode_t mode,
                           std::size_t* failed_at) {
  std::string_view text(path);
  common::unique_fd parent;
  std::size_t last = 0;
  int error = open_parent(directory, text, parent, last, failed_at);
  if (error != 0) return error;
  tell(failed_at, text.size());
  // mkdirat never follows a link at the name: it is EEXIST.
  return mkdirat(parent ? parent.get() : directory, path + last, mode) == 0 ? 0 : errno;
}

int open_file_beneath(int directory, const char* path, int flags, mode_t mode,
                      common::unique_fd& opened, std::size_t* failed_at) {
  std::string_view text(path);
  bool exclusive = (flags & O_CREAT) != 0 && (flags & O_EXCL) != 0;
  if (openat2_usable && !exclusive && plain_path(text)) {
    int error = open_existing_at2(directory, path, flags, opened);
    if (error == 0) return 0;
    if (error == ENOSYS) openat2_usable = false;
  }
  common::unique_fd parent;
  std::size_t last = 0;
  int error = open_parent(directory, text, parent, last, failed_at);
  if (error != 0) return error;
  tell(failed_at, text.size());
  int at = parent ? parent.get() : directory;
  const char* name = path + last;

  // Looked at before the open, so that a device's driver is never asked.
  struct stat status;
  if (!exclusive) {
    if (fstatat(at, name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(status.st_mode)) return ELOOP;
      if (S_ISDIR(status.st_mode)) return EISDIR;
      if (!S_ISREG(status.st_mode)) return EINVAL;
    } else if (errno != ENOENT || (flags & O_CREAT) == 0) {
      return errno;
    }
  }
  // Without blocking, should a FIFO have taken the name since.
  common::unique_fd file(openat(at, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!file) return errno;
  if (fstat(file.get(), &status) != 0) return errno;
  if (!S_ISREG(status.st_mode)) return EINVAL;
  error = blocking_as_asked(file.get(), flags);
  if (error == 0) opened = std::move(file);
  return error;
}

}  // namespace mediapull
