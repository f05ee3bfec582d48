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
#include "mediapull/beneath.h"
#include "mediapull/media_list.h"
#include "mediapull/name_set.h"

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

// A temporary name of its own in the directory, for a single copy; its
// name into field.
int free_temporary(int directory, std::span<char> field) {
  for (int attempt = 0; attempt < temporary_tries; ++attempt) {
    common::field_format(field, ".mediapull-%ld-%d", static_cast<long>(getpid()), attempt);
    struct stat status;
    if (fstatat(directory, field.data(), &status, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? 0 : errno;
  }
  return EEXIST;
}

// Whether variant of name is taken in target: by the names known, else by
// a look (a name that cannot be looked at counts as taken).
bool variant_taken(const copy_target& target, std::string_view name, unsigned variant) {
  char candidate[media_text_size];
  if (!destination_name(name, variant, target.room, candidate)) return true;
  if (target.reserved != nullptr && target.reserved->may_contain(candidate)) return true;
  if (target.names != nullptr) return target.names->contains(candidate);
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

// Names temporary as chosen, never replacing a file: 0, EEXIST when the
// name is taken, or another errno.
int name_once(const copy_target& target, const char* temporary, const char* chosen) {
  int directory = target.directory;
  int work = work_directory(target);
  switch (target.way) {
    case naming::no_replace:
      return common::rename_at2(work, temporary, directory, chosen, RENAME_NOREPLACE) == 0 ? 0 : errno;
    case naming::link:
      if (linkat(work, temporary, directory, chosen, 0) != 0) return errno;
      unlinkat(work, temporary, 0);
      return 0;
    case naming::checked: {
      // Safe as the dump alone writes in the directory, under its lock.
      struct stat taken;
      if (fstatat(directory, chosen, &taken, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
      if (errno != ENOENT) return errno;
      return renameat(work, temporary, directory, chosen) == 0 ? 0 : errno;
    }
  }
  return EINVAL;
}

// A probe file's names: ".mediapull-probe-PID" and what follows.
bool probe_name(std::span<char> field, const char* tail) {
  return common::field_format(field, ".mediapull-probe-%ld%s", static_cast<long>(getpid()), tail);
}

// Whether the file system takes the probe, renamed to a name ending in
// tail; the probe is then renamed back.  current: the probe's name.
bool takes_name(int directory, const char* current, const char* tail) {
  char name[64];
  if (!probe_name(name, tail)) return false;
  if (renameat(directory, current, directory, name) != 0) return false;
  renameat(directory, name, directory, current);
  return true;
}

// The length of the UTF-8 sequence starting at text[at], or 0 when the
// bytes there are no well-formed multi-byte sequence.
std::size_t utf8_length(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  std::size_t length = lead >= 0xF5 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i)
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  unsigned char second = byte(at + 1);
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
      (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))
    return 0;  // overlong, a surrogate, beyond U+10FFFF
  return length;
}

}  // namespace

int open_source_file(const char* source_path, const source_root* root) {
  if (root != nullptr && root->directory >= 0 && std::strlen(source_path) > root->prefix) {
    common::unique_fd source;
    int error = open_file_beneath(root->directory, source_path + root->prefix,
                                  O_RDONLY | O_NONBLOCK, 0, source);
    if (error != 0) {
      errno = error;
      return -1;
    }
    return source.release();
  }
  return open(source_path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
}

bool known_taken(const copy_target& target, const char* name) {
  return (target.names != nullptr && target.names->contains(name)) ||
         (target.reserved != nullptr && target.reserved->may_contain(name));
}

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

int open_source(const char* source_path, bool path_cut, std::optional<dev_t> source_device,
                const volatile std::sig_atomic_t* stop, source_file& opened,
                const source_root* root, common::unique_fd ahead) {
  if (path_cut) {
    report(ENAMETOOLONG, source_path);
    return copy_failed;
  }
  // Without blocking until the type is known: opening a FIFO on the device
  // would otherwise wait for a writer that never comes.
  common::unique_fd source(ahead ? ahead.release() : open_source_file(source_path, root));
  if (!source) {
    int error = errno;
    if (stopped(stop)) return copy_stopped;
    report(error, source_path);
    return copy_failed;
  }
  // Only regular files of the device itself: a link on it must not lead the
  // copy to a file of the appliance.
  struct stat status;
  if (fstat(source.get(), &status) != 0) {
    // A device that stopped answering fails its look once the stop ends
    // its connection: that is the stop, not a file that failed.
    int error = errno;
    if (stopped(stop)) return copy_stopped;
    report(error, source_path);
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
  opened.fd = std::move(source);
  opened.size = static_cast<std::uint64_t>(status.st_size);
  return copy_done;
}

int copy_to_temporary(source_file& source, const copy_target& target, const char* temporary,
                      const volatile std::sig_atomic_t* stop, common::unique_fd* kept) {
  int directory = work_directory(target);
  common::unique_fd copy;
  for (int attempt = 0; attempt < 2 && !copy; ++attempt) {
    copy.reset(openat(directory, temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!copy && errno == EEXIST) unlinkat(directory, temporary, 0);  // left by a run of this id
  }
  if (!copy) return errno;
  int error = 0;
  if (fchmod(copy.get(), 0644) != 0) error = errno;  // whatever the umask
  if (error == 0) {
    posix_fadvise(source.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    error = copy_stream(source.fd.get(), copy.get(), stop);
  }
  if (error == 0 && kept != nullptr) {

    *kept = std::move(copy);
    return 0;
  }
  if (error == 0 && close(copy.release()) != 0) error = errno;
  if (error != 0) {
    copy.reset();
    unlinkat(directory, temporary, 0);  // no cut file, under any name
  }
  return error;
}

int give_name(const copy_target& target, const char* temporary, std::string_view name,
              std::span<char> chosen) {
  for (unsigned variant = 0; variant <= max_variant; ++variant) {
    if (!destination_name(name, variant, target.room, chosen)) return ENAMETOOLONG;
    bool taken = known_taken(target, chosen.data());
    int error = taken ? EEXIST : name_once(target, temporary, chosen.data());
    if (error == 0) {
      if (target.names != nullptr) target.names->add(chosen.data());
      return 0;
    }
    if (error != EEXIST) return error;
    if (!taken && target.names != nullptr) target.names->add(chosen.data());  // taken after all
    if (variant == 0) variant = first_free_guess(target, name) - 1;
  }
  return EEXIST;
}

void legal_name(std::string_view name, const copy_target& target, std::span<char> field) {
  std::size_t at = 0;
  std::size_t end = name.size();
  if (target.drops_trailing)
    while (end > 0 && (name[end - 1] == '.' || name[end - 1] == ' ')) --end;
  for (std::size_t i = 0; i < name.size() && at + 1 < field.size(); ++i) {
    auto byte = static_cast<unsigned char>(name[i]);
    bool bad = i >= end;
    if (byte < 0x80) {
      bad = bad || target.refused[byte];
    } else if (target.refuses_utf8) {
      bad = true;
    } else if (std::size_t length = utf8_length(name, i); length > 0 && !bad) {
      if (at + length >= field.size()) break;
      for (std::size_t k = 0; k < length; ++k) field[at++] = name[i + k];
      i += length - 1;
      continue;
    } else {
      bad = bad || target.refuses_bad_utf8;
    }
    field[at++] = bad ? '_' : name[i];
  }
  field[at] = '\0';
}

int probe_target(copy_target& target) {
  int directory = work_directory(target);
  char probe[64];
  probe_name(probe, "");
  unlinkat(directory, probe, 0);  // left by a run of this id
  common::unique_fd file(
      openat(directory, probe, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!file) return errno;
  file.reset();

  char other[64];
  probe_name(other, "-n");
  target.way = naming::no_replace;
  if (common::rename_at2(directory, probe, directory, other, RENAME_NOREPLACE) == 0) {
    renameat(directory, other, directory, probe);
  } else if (linkat(directory, probe, directory, other, 0) == 0) {
    target.way = naming::link;
    unlinkat(directory, other, 0);
  } else {
    target.way = naming::checked;
  }

  for (char c : std::string_view("\"*:<>?\\|\x7f")) {
    char tail[3] = {'-', c, '\0'};
    target.refused[static_cast<unsigned char>(c)] = !takes_name(directory, probe, tail);
  }
  bool controls = !takes_name(directory, probe, "-\x01");
  for (int c = 1; c < 0x20; ++c) target.refused[c] = controls;
  target.refuses_bad_utf8 = !takes_name(directory, probe, "-\xff");
  target.refuses_utf8 = !takes_name(directory, probe, "-\xc3\xa9");
  // A file system that drops a trailing dot shows the name without it.
  char dotted[64];
  char bare[64];
  probe_name(dotted, "-d.");
  probe_name(bare, "-d");
  target.drops_trailing = false;
  if (renameat(directory, probe, directory, dotted) == 0) {
    struct stat status;
    target.drops_trailing = fstatat(directory, bare, &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (renameat(directory, dotted, directory, probe) != 0) unlinkat(directory, bare, 0);
  }
  unlinkat(directory, probe, 0);
  return 0;
}

int copy_file(const char* source_path, bool path_cut, std::string_view name,
              const copy_target& target, std::optional<dev_t> source_device,
              const volatile std::sig_atomic_t* stop) {
  source_file source;
  int opened = open_source(source_path, path_cut, source_device, stop, source);
  if (opened != copy_done) return opened;
  char temporary[64];
  int error = free_temporary(work_directory(target), temporary);
  if (error == 0) error = copy_to_temporary(source, target, temporary, stop);
  char legal[media_text_size];
  legal_name(name, target, legal);
  char chosen[media_text_size];
  if (error == 0) {
    error = give_name(target, temporary, legal, chosen);
    if (error != 0) unlinkat(work_directory(target), temporary, 0);
  }
  if (error != 0) {
    if (stopped(stop)) return copy_stopped;
    report(error, source_path);
    return copy_failed;
  }
  return copy_done;
}

}  // namespace mediapull
