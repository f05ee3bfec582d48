#include "budget/store.h"

#include <bit>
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
#include "common/fixed_text.h"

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

bool write_fully(int fd, const void* buffer, std::size_t size) {
  const auto* at = static_cast<const unsigned char*>(buffer);
  while (size > 0) {
    ssize_t put = write(fd, at, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

void lock(int fd) {
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// After the lock is granted: is fd still the file that the path names?
bool still_current(int fd, const char* path) {
  struct stat held {};
  struct stat named {};
  if (fstat(fd, &held) != 0 || stat(path, &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Opens the store for reading and writing, or for reading alone when the
// user may not write it; locks it; retries when it was replaced meanwhile.
// The store is taken where a symbolic link at its path points (an appliance
// may keep it on persistent storage), so a rewrite replaces the real file.
bool open_locked(budget_store& store) {
  for (;;) {
    if (realpath(store.path, store.real_path) == nullptr) return false;
    store.writable = true;
    common::unique_fd fd(open(store.real_path, O_RDWR | O_CLOEXEC));
    if (!fd && (errno == EACCES || errno == EPERM || errno == EROFS)) {
      store.writable = false;
      fd.reset(open(store.real_path, O_RDONLY | O_CLOEXEC));
    }
    if (!fd) return false;
    lock(fd.get());
    if (still_current(fd.get(), store.real_path)) {
      store.fd = std::move(fd);
      return true;
    }
  }
}

// The new store's file.  It is created without a name where the file system
// allows it, so a crash before the rename leaves nothing behind.
struct new_file {
  common::unique_fd fd;
  char temp_path[PATH_MAX] = {};
  bool anonymous = false;
  ~new_file() {
    if (!anonymous && temp_path[0] != '\0') unlink(temp_path);
  }
};

bool directory_of(const char* path, char (&directory)[PATH_MAX]) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return common::field_copy_whole(directory, ".");
  if (slash == path) return common::field_copy_whole(directory, "/");
  return common::field_copy_whole(directory, std::string_view(path, static_cast<std::size_t>(slash - path)));
}

bool create_new_file(const char* path, const char* directory, new_file& file) {
  if (!common::field_format(file.temp_path, "%s.new", path)) return false;
  file.fd.reset(open(directory, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (file.fd) {
    file.anonymous = true;
    return true;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    file.temp_path[0] = '\0';
    return false;
  }
  // A name left by a crashed writer: only the lock holder writes it.
  unlink(file.temp_path);
  file.fd.reset(open(file.temp_path, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.fd) file.temp_path[0] = '\0';
  return file.fd.valid();
}

// The new file gets the old one's owner, group and mode, or the store is
// not rewritten at all: a rewrite never hands the store to another group.
bool keeps_owner_and_mode(const new_file& file, const struct stat& old) {
  if (fchown(file.fd.get(), old.st_uid, old.st_gid) != 0) {
    struct stat now {};
    if (fstat(file.fd.get(), &now) != 0 || now.st_uid != old.st_uid || now.st_gid != old.st_gid)
      return false;
  }
  return fchmod(file.fd.get(), old.st_mode & 07777) == 0;
}

bool write_contents(int fd, const budget_record* records, std::int32_t count) {
  unsigned char header[count_size];
  store_le32(header, count);
  if (!write_fully(fd, header, sizeof header)) return false;
  if constexpr (std::endian::native == std::endian::little) {
    // The records in memory are already in their file form: one write.
    if (!write_fully(fd, records, static_cast<std::size_t>(count) * record_size)) return false;
    return fsync(fd) == 0;
  }
  unsigned char block[64][record_size];
  std::size_t filled = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    encode_record(records[i], block[filled]);
    if (++filled == 64 || i + 1 == count) {
      if (!write_fully(fd, block, filled * record_size)) return false;
      filled = 0;
    }
  }
  return fsync(fd) == 0;
}

// Gives the new file its name: the store's path, replacing the old file.
bool put_in_place(new_file& file, const char* path) {
  if (file.anonymous) {
    char self[64];
    if (!common::field_format(self, "/proc/self/fd/%d", file.fd.get())) return false;
    unlink(file.temp_path);
    if (linkat(AT_FDCWD, self, AT_FDCWD, file.temp_path, AT_SYMLINK_FOLLOW) != 0) return false;
    file.anonymous = false;  // it has a name now; remove it if the rename fails
  }
  if (rename(file.temp_path, path) != 0) return false;
  file.temp_path[0] = '\0';
  return true;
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
  char directory[PATH_MAX];
  new_file file;
  if (!store.writable || fstat(store.fd.get(), &old) != 0 ||
      !directory_of(store.real_path, directory) ||
      !create_new_file(store.real_path, directory, file) || !keeps_owner_and_mode(file, old)) {
    say("Can't Open the File!\n");
    return 1;
  }
  if (!write_contents(file.fd.get(), store.records.get(), count)) {
    say("Can't Write the File!\n");
    return 1;
  }
  if (!put_in_place(file, store.real_path)) {
    // Not allowed to replace it (a read-only or bind-mounted store, say) is
    // the same as not being able to open it for writing.
    bool refused = errno == EACCES || errno == EPERM || errno == EROFS || errno == EBUSY ||
                   errno == EXDEV;
    say(refused ? "Can't Open the File!\n" : "Can't Write the File!\n");
    return 1;
  }
  common::unique_fd directory_fd(open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory_fd) fsync(directory_fd.get());
  return 0;
}

}  // namespace budget
