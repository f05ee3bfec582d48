// The device's file system through FUSE: mounted with ifuse, removed with
// fusermount, three tries each, /proc/mounts telling whether it is there.
#pragma once

namespace mediapull {

// 0 when the device is mounted on mount_point, -1 otherwise.  Each try is
// told to the progress file (none when progress_file is empty).  After
// three failed tries the mount point is removed, unless something is still
// mounted there: then it is left alone, with whatever it shows.  When the
// dump is stopped, ifuse is ended, no further try is made and -1 returned,
// the mount point left for release_mount_point.
int mount_device(const char* mount_point, const char* uuid, const char* progress_file);

// After a stop: unmounts the device's mount on mount_point, if there is one,
// and removes the mount point with what a failed try left in it, when
// nothing is mounted there any more.  0 when the mount point is gone.
int release_mount_point(const char* mount_point);

// A mount point left by an earlier run: when the device's kind of mount
// ("fuse.ifuse") stands exactly there, unmounts it and removes the empty
// point.  0 when done; -1 when anything else is there, or is mounted there
// or below, or the unmount fails (the point is then left as it is).
int recover_mount_point(const char* mount_point);

// 0 when the mount is gone, -1 when it is still there after three tries
// (a pause of 1 second after each) or /proc/mounts cannot be read.
int unmount_device(const char* mount_point);

}  // namespace mediapull
