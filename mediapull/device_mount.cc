#include "mediapull/device_mount.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <unistd.h>

#include "common/process.h"
#include "mediapull/mounts.h"
#include "mediapull/progress.h"
#include "mediapull/stop.h"

namespace mediapull {

namespace {

constexpr int tries = 3;

// watched: ended when the dump is stopped.  What undoes a mount after a
// stop is run unwatched, to its end.
void run_discarding(const char* const argv[], bool watched) {
  common::run_options options;
  options.discard_output = true;
  if (watched) options.watch = &stop_watch();
  std::fflush(stdout);
  common::run_wait(argv, options);
}

// Removes the mount point with what a failed try left in it, only when
// nothing at all is mounted there: removing recursively through a mount
// (of another kind, or one the table does not show) would delete the files
// it shows.  The table is asked first, then the file system itself, right
// before the removal.
void remove_unmounted_point(const char* mount_point, const char* listed) {
  if (anything_mounted(listed) == 0 && !mounted_over(mount_point)) {
    const char* const rm[] = {"rm", "-rf", mount_point, nullptr};
    std::fflush(stdout);
    common::run_wait(rm);
  }
}

void report_unreadable_table() { std::puts("Fail to read data from /proc/mounts"); }

}  // namespace

int mount_device(const char* mount_point, const char* uuid, const char* progress_file) {
  char listed[PATH_MAX];
  listed_path(mount_point, listed);
  int result = -1;
  for (int attempt = 1; attempt <= tries && result != 0; ++attempt) {
    if (stop_signal() != 0) return -1;
    write_progress(progress_file, "0\nmounting.. %d times", attempt);
    std::puts("Try to mount iPhone/iPodTouch...");
    const char* const ifuse[] = {"/usr/bin/ifuse", mount_point, "-u", uuid, "-o", "allow_other",
                                 nullptr};
    run_discarding(ifuse, true);
    int mounted = is_mounted(listed);
    if (mounted < 0) {
      report_unreadable_table();
      return -1;
    }
    if (mounted == 1) result = 0;
  }
  if (result != 0 && stop_signal() == 0) remove_unmounted_point(mount_point, listed);
  return result;
}

int release_mount_point(const char* mount_point) {
  char listed[PATH_MAX];
  listed_path(mount_point, listed);
  int mounted = is_mounted(listed);
  if (mounted == 1 && unmount_device(mount_point) != 0) return -1;
  if (mounted < 0) return -1;
  remove_unmounted_point(mount_point, listed);
  return access(mount_point, F_OK) == 0 || errno != ENOENT ? -1 : 0;
}

int recover_mount_point(const char* mount_point) {
  char listed[PATH_MAX];
  listed_path(mount_point, listed);
  // Only the device's own kind of mount, exactly there: anything else is
  // not this program's to undo.
  if (is_mounted(listed) != 1) return -1;
  if (unmount_device(mount_point) != 0) return -1;
  if (anything_mounted(listed) != 0 || mounted_over(mount_point)) return -1;
  return rmdir(mount_point);
}

int unmount_device(const char* mount_point) {
  char listed[PATH_MAX];
  listed_path(mount_point, listed);
  int result = -1;
  for (int attempt = 1; attempt <= tries; ++attempt) {
    std::puts("Try to unmount iPhone/iPodTouch...");
    const char* const fusermount[] = {"/usr/sbin/fusermount", "-u", mount_point, nullptr};
    run_discarding(fusermount, false);
    int mounted = is_mounted(listed);
    if (mounted < 0) {
      report_unreadable_table();
      return -1;
    }
    result = 0;
    if (mounted == 1) {
      result = -1;
      sleep(1);
    }
    if (result == 0) break;
  }
  return result;
}

}  // namespace mediapull
