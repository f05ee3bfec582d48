// What /proc/mounts says about a mount point.
#pragma once

namespace mediapull {

inline constexpr const char* mounts_path = "/proc/mounts";
inline constexpr const char* device_mount_type = "fuse.ifuse";

// 1 when a file system of the device's type ("fuse.ifuse") is mounted
// exactly on mount_point, 0 when not, -1 when the table cannot be read.
int is_mounted(const char* mount_point, const char* table = mounts_path);

// 1 when anything at all is mounted on mount_point or below it, 0 when
// nothing is, -1 when the table cannot be read.
int anything_mounted(const char* mount_point, const char* table = mounts_path);

}  // namespace mediapull
