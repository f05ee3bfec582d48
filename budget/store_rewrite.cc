#include "budget/store_rewrite.h"

#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "budget/codec.h"
#include "common/fixed_text.h"
#include "common/unique_fd.h"

namespace budget {

namespace {

bool write_at(int fd, const void* buffer, std::size_t size, off_t offset) {
  const auto* at = static_cast<const unsigned char*>(buffer);
  while (size > 0) {
    ssize_t put = pwrite(fd, at, size, offset);
    if (put < 0 && errno == EINTR) continue;
    if (put == 0) errno = EIO;
    if (put <= 0) return false;
    at += put;
    offset += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

bool write_count(int fd, std::int32_t count) {
  unsigned char header[count_size];
  store_le32(header, count);
  return write_at(fd, header, sizeof header, 0);
}

// The records in their file form, after the count.
bool write_records(int fd, const budget_record* records, std::int32_t count) {
  auto offset = static_cast<off_t>(count_size);
  if constexpr (std::endian::native == std::endian::little) {
    // The records in memory are already in their file form: one write.
    return write_at(fd, records, static_cast<std::size_t>(count) * record_size, offset);
  }
  unsigned char block[64][record_size];
  std::size_t filled = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    encode_record(records[i], block[filled]);
    if (++filled == 64 || i + 1 == count) {
      if (!write_at(fd, block, filled * record_size, offset)) return false;
      offset += static_cast<off_t>(filled * record_size);
      filled = 0;
    }
  }
  return true;
}

off_t store_size(std::int32_t count) {
  return static_cast<off_t>(count_size) +
         static_cast<off_t>(count) * static_cast<off_t>(record_size);
}

// Restores a length; a failure leaves only bytes past the records.
void cut_back(int fd, off_t size) {
  while (ftruncate(fd, size) != 0 && errno == EINTR) {
  }
}

// The new store's file, removed again unless it has replaced the store.
struct new_file {
  int directory = -1;  // where it is made, not owned
  common::unique_fd fd;
  char temp_name[NAME_MAX + 1] = {};
  bool unnamed = false;  // an O_TMPFILE file not linked yet
  ~new_file() {
    if (!unnamed && temp_name[0] != '\0') unlinkat(directory, temp_name, 0);
  }
};

bool lacks_room(int error) { return error == ENOSPC || error == EDQUOT; }

// Why no new file could be made beside the store.
rewrite_result creation_failure(int error) {
  if (error == EROFS || error == EACCES || error == EPERM) return rewrite_result::refused;
  return lacks_room(error) ? rewrite_result::no_room : rewrite_result::cannot_open;
}

// On failure errno says why.
bool create_new_file(const char* name, bool allow_unnamed, new_file& file) {
  if (!common::field_format(file.temp_name, "%s.new", name)) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (allow_unnamed) {
    file.fd.reset(openat(file.directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (file.fd) {
      file.unnamed = true;
      return true;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      file.temp_name[0] = '\0';
      return false;
    }
  }
  // A name left by a crashed writer: only the lock holder writes it.
  unlinkat(file.directory, file.temp_name, 0);
  file.fd.reset(openat(file.directory, file.temp_name,
                       O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.fd) file.temp_name[0] = '\0';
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

// Links the unnamed file at its temporary name.  Through the descriptor
// itself (no /proc needed) where the kernel allows it: with
// CAP_DAC_READ_SEARCH, or since Linux 6.10 for the file's own opener; else
// through /proc/self/fd.
bool name_unnamed(new_file& file) {
  unlinkat(file.directory, file.temp_name, 0);  // left by a writer killed after its link
  if (linkat(file.fd.get(), "", file.directory, file.temp_name, AT_EMPTY_PATH) != 0) {
    char self[64];
    if (!common::field_format(self, "/proc/self/fd/%d", file.fd.get()) ||
        linkat(AT_FDCWD, self, file.directory, file.temp_name, AT_SYMLINK_FOLLOW) != 0)
      return false;
  }
  file.unnamed = false;  // it has a name now; remove it if the rename fails
  return true;
}

}  // namespace

rewrite_result replace_by_rename(int directory, const char* name, const struct stat& old,
                                 const budget_record* records, std::int32_t count,
                                 bool allow_unnamed) {
  new_file file;
  file.directory = directory;
  if (!create_new_file(name, allow_unnamed, file)) return creation_failure(errno);
  if (!keeps_owner_and_mode(file, old)) return rewrite_result::cannot_open;
  if (!write_count(file.fd.get(), count) || !write_records(file.fd.get(), records, count) ||
      fsync(file.fd.get()) != 0)
    return lacks_room(errno) ? rewrite_result::no_room : rewrite_result::cannot_write;
  if (file.unnamed && !name_unnamed(file)) return rewrite_result::cannot_name;
  if (renameat(directory, file.temp_name, directory, name) != 0) {
    // A mount point (a file bind-mounted over the path) stays where it is.
    if (errno == EBUSY || errno == EXDEV) return rewrite_result::busy;
    if (lacks_room(errno)) return rewrite_result::no_room;
    // Not allowed to replace it is the same as not being able to open it
    // for writing.
    bool refused = errno == EACCES || errno == EPERM || errno == EROFS;
    return refused ? rewrite_result::cannot_open : rewrite_result::cannot_write;
  }
  file.temp_name[0] = '\0';
  common::unique_fd synced(openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (synced) fsync(synced.get());
  return rewrite_result::done;
}

rewrite_result rewrite_in_place(int fd, const struct stat& old, const budget_record* records,
                                std::int32_t count) {
  off_t size = store_size(count);
  if (size > old.st_size) {
    // Only bytes past the old end are touched here; readers ignore them.
    if (posix_fallocate(fd, old.st_size, size - old.st_size) != 0) {
      cut_back(fd, old.st_size);  // what glibc's emulation of it added
      return rewrite_result::cannot_write;
    }
  }
  // The records first, the count last and the length after it: a store
  // that grows or is cleared changes for a reader in one 4-byte write, and
  // the count never names records that are not on the disk.
  if (!write_records(fd, records, count) || fdatasync(fd) != 0 || !write_count(fd, count) ||
      ftruncate(fd, size) != 0 || fsync(fd) != 0)
    return rewrite_result::cannot_write;
  return rewrite_result::done;
}

}  // namespace budget
