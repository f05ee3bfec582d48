#include "mediapull/device_mount.h"

#include <climits>
#include <cstdio>
#include <unistd.h>

#include "common/process.h"
#include "mediapull/mounts.h"
#include "mediapull/progress.h"

namespace mediapull {

namespace {

constexpr int tries = 3;

void run_discarding(const char* const argv[]) {
  common::run_options options;
  options.discard_output = true;
  std::fflush(stdout);
  common::run_wait(argv, options);
}

void report_unreadable_table() { std::puts("Fail to read data from /proc/mounts"); }

}  // namespace

int mount_device(const char* mount_point, const char* uuid, const char* progress_file) {
  char listed[PATH_MAX];
  listed_path(mount_point, listed);
  int result = -1;
  for (int attempt = 1; attempt <= tries && result != 0; ++attempt) {
    write_progress(progress_file, "0\nmounting.. %d times", attempt);
    std::puts("Try to mount iPhone/iPodTouch...");
    const char* const ifuse[] = {"/usr/bin/ifuse", mount_point, "-u", uuid, "-o", "allow_other",
                                 nullptr};
    run_discarding(ifuse);
    int mounted = is_mounted(listed);
    if (mounted < 0) {
      report_unreadable_table();
      return -1;
    }
    if (mounted == 1) result = 0;
  }
  if (result != 0) {
    // A mount of another kind may still stand there (or below): removing
    // recursively would delete the files it shows.  The table is asked
    // first, then the file system itself, right before the removal.
    if (anything_mounted(listed) == 0 && !mounted_over(mount_point)) {
      const char* const rm[] = {"rm", "-rf", mount_point, nullptr};
      std::fflush(stdout);
      common::run_wait(rm);
    }
  }
  return result;
}

int unmount_device(const char* mount_point) {
  char listed[PATH_MAX];
  listed_path(mount_point, listed);
  int result = -1;
  for (int attempt = 1; attempt <= tries; ++attempt) {
    std::puts("Try to unmount iPhone/iPodTouch...");
    const char* const fusermount[] = {"/usr/sbin/fusermount", "-u", mount_point, nullptr};
    run_discarding(fusermount);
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
