// What /proc/mounts says about a mount point.
#pragma once

#include <span>
#include <sys/types.h>

namespace mediapull {

inline constexpr const char* mounts_path = "/proc/mounts";
inline constexpr const char* mountinfo_path = "/proc/self/mountinfo";
inline constexpr const char* device_mount_type = "fuse.ifuse";

// Into field, the path under which the table lists a mount on mount_point:
// its directory resolved through symbolic links (an embedded root may have
// /tmp -> /var/tmp), then its last component.  The text itself when the
// directory cannot be resolved or the path does not fit.  Only the
// directory is looked up, never a file system mounted on the point.
void listed_path(const char* mount_point, std::span<char> field);

// Whether something is mounted on mount_point: it lies on another file
// system than its directory.  Also true when either cannot be examined.
bool mounted_over(const char* mount_point);

// 1 when a file system of the device's type ("fuse.ifuse") is mounted
// exactly on mount_point, 0 when not, -1 when the table cannot be read.
int is_mounted(const char* mount_point, const char* table = mounts_path);

// The device number (st_dev) of the device's mount ("fuse.ifuse") exactly
// on mount_point, the last one mounted there, as the kernel's table gives
// it: never asked of the file system itself, which a phone that stopped
// answering would leave hanging.  0 when there is none or the table cannot
// be read.
dev_t mounted_device(const char* mount_point, const char* table = mountinfo_path);

// 1 when anything at all is mounted on mount_point or below it, 0 when
// nothing is, -1 when the table cannot be read.
int anything_mounted(const char* mount_point, const char* table = mounts_path);

}  // namespace mediapull
