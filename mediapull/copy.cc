#include "mediapull/copy.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fixed_text.h"
#include "common/linux_calls.h"
#include "common/unique_fd.h"
#include "mediapull/media_list.h"

namespace mediapull {

namespace {

// Large enough that a video of gigabytes costs few system calls, small
// enough that a stop is seen within a few milliseconds.
constexpr std::size_t block_size = 1 << 20;
constexpr std::size_t fallback_block_size = 16 << 10;
constexpr std::size_t sendfile_chunk = 8 << 20;
constexpr int temporary_tries = 100;

void report(int error, const char* path) {
  errno = error;
  std::perror("error:");
  std::puts(path);
}

bool stopped(const volatile std::sig_atomic_t* stop) { return stop != nullptr && *stop != 0; }

bool write_all(int to, const char* data, std::size_t size, int* error,
               const volatile std::sig_atomic_t* stop) {
  while (size > 0) {
    ssize_t written = write(to, data, size);
    if (stopped(stop)) {
      *error = EINTR;
      return false;
    }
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

// The extension kept through cuts and variants: from the last dot, when
// that is not the first character and the rest is short.
std::string_view extension_of(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > max_extension) return {};
  return {name.data() + dot, name.size() - dot};  // substr would bring in its throw
}

// A temporary file of its own in the directory; its name into field.
common::unique_fd create_temporary(int directory, std::span<char> field, int* error) {
  for (int attempt = 0; attempt < temporary_tries; ++attempt) {
    common::field_format(field, ".mediapull-%ld-%d", static_cast<long>(getpid()), attempt);
    common::unique_fd file(
        openat(directory, field.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (file || errno != EEXIST) {
      *error = file ? 0 : errno;
      return file;
    }
  }
  *error = EEXIST;
  return common::unique_fd();
}

enum class naming { no_replace, link, checked };

// Whether variant of name is taken in target (a name that cannot be looked
// at counts as taken).
bool variant_taken(const copy_target& target, std::string_view name, unsigned variant) {
  char candidate[media_text_size];
  if (!destination_name(name, variant, target.room, candidate)) return true;
  struct stat status;
  return fstatat(target.directory, candidate, &status, AT_SYMLINK_NOFOLLOW) == 0 ||
         errno != ENOENT;
}

// Where to start looking for a free variant of a name that is taken: a
// phone that numbers each folder anew has the same name in a hundred
// folders, and trying the variants one by one would cost each new copy as
// many tries as copies before it.  Doubling, then halving, finds the end of
// the taken variants in a few looks; the naming itself still never
// replaces a file, and goes on upwards should a variant be taken after all.
unsigned first_free_guess(const copy_target& target, std::string_view name) {
  unsigned taken = 0;  // variant 0 is known to be taken
  unsigned free = 1;
  while (free <= max_variant && variant_taken(target, name, free)) {
    taken = free;
    free = free > max_variant / 2 ? max_variant + 1 : free * 2;
  }
  if (free > max_variant) free = max_variant;
  while (free - taken > 1) {
    unsigned middle = taken + (free - taken) / 2;
    if (variant_taken(target, name, middle))
      taken = middle;
    else
      free = middle;
  }
  return free;
}

// Gives the complete temporary file the first free name among name's
// variants.  Never replaces a file: by renameat2's RENAME_NOREPLACE; where
// the file system lacks it, by a hard link and the removal of the temporary
// name; where it lacks both (some FUSE file systems), by a check that the
// name is free right before a plain rename, which is safe as the dump alone
// writes in the directory it created.  0, or the errno.
int give_name(const copy_target& target, const char* temporary, std::string_view name) {
  static naming way = naming::no_replace;  // learnt once for the directory
  char chosen[media_text_size];
  for (unsigned variant = 0; variant <= max_variant; ++variant) {
    if (!destination_name(name, variant, target.room, chosen)) return ENAMETOOLONG;
    if (way == naming::no_replace) {
      if (common::rename_at2(target.directory, temporary, target.directory, chosen, RENAME_NOREPLACE) == 0)
        return 0;
      if (errno != EEXIST && errno != EINVAL && errno != ENOSYS) return errno;
      if (errno != EEXIST) way = naming::link;
    }
    if (way == naming::link) {
      if (linkat(target.directory, temporary, target.directory, chosen, 0) == 0) {
        unlinkat(target.directory, temporary, 0);
        return 0;
      }
      if (errno != EEXIST && errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS)
        return errno;
      if (errno != EEXIST) way = naming::checked;
    }
    if (way == naming::checked) {
      struct stat taken;
      if (fstatat(target.directory, chosen, &taken, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return errno;
        return renameat(target.directory, temporary, target.directory, chosen) == 0 ? 0 : errno;
      }
    }
    // Taken.
    if (variant == 0) variant = first_free_guess(target, name) - 1;
  }
  return EEXIST;
}

}  // namespace

bool destination_name(std::string_view name, unsigned variant, std::size_t room,
                      std::span<char> field) {
  std::string_view extension = extension_of(name);
  std::string_view stem(name.data(), name.size() - extension.size());
  char suffix[16] = "";
  if (variant != 0) std::snprintf(suffix, sizeof suffix, "~%u", variant);
  std::size_t fixed = extension.size() + std::strlen(suffix);
  if (room > field.size() - 1) room = field.size() - 1;
  if (fixed >= room) return false;
  std::size_t keep = stem.size();
  if (keep > room - fixed) {
    keep = room - fixed;
    // The first byte dropped must begin a character, not continue one.
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
  }
  return common::field_format(field, "%.*s%s%.*s", static_cast<int>(keep), stem.data(), suffix,
                              static_cast<int>(extension.size()), extension.data());
}

int copy_stream(int from, int to, const volatile std::sig_atomic_t* stop) {
  // In the kernel first, as cp does; a pair of files it cannot join that
  // way is copied through a large buffer.
  bool sent_any = false;
  for (;;) {
    if (stopped(stop)) return EINTR;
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
    if (stopped(stop)) return EINTR;
    ssize_t got = read(from, block, size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    int error = 0;
    if (!write_all(to, block, static_cast<std::size_t>(got), &error, stop)) return error;
  }
}

int copy_file(const char* source_path, bool path_cut, std::string_view name,
              const copy_target& target, std::optional<dev_t> source_device,
              const volatile std::sig_atomic_t* stop) {
  if (path_cut) {
    report(ENAMETOOLONG, source_path);
    return copy_failed;
  }
  // Without blocking until the type is known: opening a FIFO on the device
  // would otherwise wait for a writer that never comes.
  common::unique_fd source(open(source_path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!source) {
    if (stopped(stop)) return copy_stopped;
    report(errno, source_path);
    return copy_failed;
  }
  // Only regular files of the device itself: a link on it must not lead the
  // copy to a file of the appliance.
  struct stat status;
  if (fstat(source.get(), &status) != 0) {
    report(errno, source_path);
    return copy_failed;
  }
  if (!S_ISREG(status.st_mode) || (source_device && status.st_dev != *source_device)) {
    report(S_ISREG(status.st_mode) ? EXDEV : EINVAL, source_path);
    return copy_failed;
  }
  int flags = fcntl(source.get(), F_GETFL);
  if (flags < 0 || fcntl(source.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    report(errno, source_path);
    return copy_failed;
  }

  char temporary[64];
  int error = 0;
  common::unique_fd copy = create_temporary(target.directory, temporary, &error);
  if (!copy) {
    report(error, source_path);
    return copy_failed;
  }
  if (fchmod(copy.get(), 0644) != 0) error = errno;  // whatever the umask
  if (error == 0) {
    posix_fadvise(source.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    error = copy_stream(source.get(), copy.get(), stop);
  }
  if (error == 0 && close(copy.release()) != 0) error = errno;
  if (error == 0) error = give_name(target, temporary, name);
  if (error != 0) {
    copy.reset();
    unlinkat(target.directory, temporary, 0);  // no cut file, under any name
    if (stopped(stop)) return copy_stopped;
    report(error, source_path);
    return copy_failed;
  }
  return copy_done;
}

}  // namespace mediapull
