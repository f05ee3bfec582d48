// The device's file system through FUSE: mounted with ifuse, removed with
// fusermount, three tries each, /proc/mounts telling whether it is there.
#pragma once

namespace mediapull {

// 0 when the device is mounted on mount_point, -1 otherwise.  Each try is
// told to the progress file (none when progress_file is empty).  After
// three failed tries the mount point is removed, unless something is still
// mounted there: then it is left alone, with whatever it shows.
int mount_device(const char* mount_point, const char* uuid, const char* progress_file);

// 0 when the mount is gone, -1 when it is still there after three tries
// (a pause of 1 second after each) or /proc/mounts cannot be read.
int unmount_device(const char* mount_point);

}  // namespace mediapull
