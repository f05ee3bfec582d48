/*
 * Queries the open descriptor itself through an empty path, and reports a mount root only if the
 * kernel both supports the attribute and sets it.
 */
#include "budget/mount_root.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "common/linux_calls.h"

namespace budget {

bool is_mount_root(int fd) {
  struct statx info {};
  if (common::stat_x(fd, "", AT_EMPTY_PATH, 0, &info) != 0) return false;
  return (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

}  // namespace budget
