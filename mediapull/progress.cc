#include "mediapull/progress.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fixed_text.h"
#include "common/linux_calls.h"
#include "common/unique_fd.h"

namespace mediapull {

namespace {

// Replaces path by the complete file at temporary, when path is a regular
// file or nothing: a directory (or anything else) there is never moved
// away.  Swapping the two names leaves the old content under the
// temporary name, to be removed; unlike a rename over the old file it makes
// ext4 write nothing at once (a rename that replaces a file flushes the new
// one's data first).
bool replace(const char* temporary, const char* path) {
  struct stat there;
  if (lstat(path, &there) != 0) {
    if (errno != ENOENT) {
      unlink(temporary);
      return false;
    }
    if (common::rename_at2(AT_FDCWD, temporary, AT_FDCWD, path, RENAME_NOREPLACE) == 0) return true;
    bool unsupported = errno == EINVAL || errno == ENOSYS;
    if (!unsupported || rename(temporary, path) != 0) {
      unlink(temporary);
      return false;
    }
    return true;
  }
  if (!S_ISREG(there.st_mode)) {
    unlink(temporary);
    return false;
  }
  if (common::rename_at2(AT_FDCWD, temporary, AT_FDCWD, path, RENAME_EXCHANGE) == 0) {
    // What came out must be a regular file; anything put there since the
    // look goes back.
    struct stat swapped;
    if (lstat(temporary, &swapped) == 0 && S_ISREG(swapped.st_mode)) {
      unlink(temporary);
      return true;
    }
    common::rename_at2(AT_FDCWD, temporary, AT_FDCWD, path, RENAME_EXCHANGE);
    unlink(temporary);
    return false;
  }
  // A file system that cannot swap: a rename, which never replaces a
  // directory.
  if (rename(temporary, path) == 0) return true;
  unlink(temporary);
  return false;
}

}  // namespace

bool write_progress(const char* path, const char* format, ...) {
  if (path == nullptr || *path == '\0') return false;
  char content[2 * media_progress_text];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(content, sizeof content, format, args);
  va_end(args);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof content) return false;

  // The new content goes to a file beside the old one, which is replaced
  // whole: a reader never finds the file empty or half written.
  std::string_view whole(path);
  std::size_t slash = whole.rfind('/');
  std::size_t directory = slash == std::string_view::npos ? 0 : slash + 1;
  static const long process = static_cast<long>(getpid());
  static const mode_t mask = [] {
    mode_t current = umask(0);
    umask(current);
    return current;
  }();
  char temporary[PATH_MAX];
  if (!common::field_format(temporary, "%.*s.mediapull-progress-%ld", static_cast<int>(directory),
                            path, process))
    return false;
  common::unique_fd file;
  for (int attempt = 0; attempt < 2 && !file; ++attempt) {
    file.reset(open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!file && errno == EEXIST) unlink(temporary);  // left by a run of the same id
  }
  if (!file) return false;
  struct stat old;
  if (stat(path, &old) == 0 && S_ISREG(old.st_mode) && (old.st_mode & 07777) != (0666 & ~mask))
    fchmod(file.get(), old.st_mode & 07777);
  bool written = write(file.get(), content, static_cast<std::size_t>(length)) == length;
  if (close(file.release()) != 0) written = false;
  if (!written) {
    unlink(temporary);
    return false;
  }
  return replace(temporary, path);
}

std::optional<float> read_progress(const char* path) {
  if (path == nullptr || *path == '\0') return std::nullopt;
  common::unique_file file(std::fopen(path, "re"));
  if (!file) return std::nullopt;
  float value = 0.0f;
  // A number out of range reads as infinity, which progress_int clamps.
  // NOLINTNEXTLINE(cert-err34-c)
  if (std::fscanf(file.get(), "%f\n", &value) != 1) value = 0.0f;
  return value;
}

float progress_step_for(std::int32_t max_progress, float value, std::int32_t count) {
  return (static_cast<float>(max_progress) - value) / static_cast<float>(count);
}

std::int32_t progress_int(float value) {
  // 2^31 is exact in single precision; every float below it converts safely.
  if (value != value) return 0;
  if (value >= 2147483648.0f) return INT32_MAX;
  if (value <= -2147483648.0f) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

}  // namespace mediapull
