#include "mediapull/dump.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fixed_text.h"
#include "common/process.h"
#include "mediapull/copy.h"
#include "mediapull/device_list.h"
#include "mediapull/device_mount.h"
#include "mediapull/media_list.h"
#include "mediapull/progress.h"

namespace mediapull {

namespace {

// Chooses the device into s.device_uuid; false (its message written) when
// there is none to dump.
bool choose_device(settings& s) {
  device_list devices;
  read_device_list(devices);
  if (!devices) {
    std::printf("Fail to dump media. Havn't any available iPhone/iPodTouch.\n");
    return false;
  }
  if (s.device_uuid[0] == '\0') {
    common::field_copy(s.device_uuid, devices->serial);  // the device reported last
    return true;
  }
  for (const device_entry* entry = devices.get(); entry != nullptr; entry = entry->next)
    if (std::strcmp(entry->serial, s.device_uuid) == 0) return true;
  std::printf("Fail to dump media. Device with UUID %s doesn't exist.\n", s.device_uuid);
  return false;
}

void run_dump_script(const settings& s, const char* mount_point, std::int32_t file_count) {
  char home[5 + setting_path_size];
  common::field_format(home, "HOME=%s", s.dump_location);
  char count[16];
  char maximum[16];
  std::snprintf(count, sizeof count, "%d", file_count);
  std::snprintf(maximum, sizeof maximum, "%d", s.max_progress);

  const char* with_progress[] = {"python", "/usr/bin/podtool.pyc", "-m", mount_point,
                                 "-p", s.progress_file, "-s", count, "--max-percent", maximum,
                                 "dump", nullptr};
  const char* without_progress[] = {"python", "/usr/bin/podtool.pyc", "-m", mount_point, "dump",
                                    nullptr};
  common::run_options options;
  options.extra_env = home;
  std::fflush(stdout);
  common::run_wait(s.progress_file[0] != '\0' ? with_progress : without_progress, options);
}

void copy_all(const settings& s, media_list files, float progress_value, float progress_step,
              dev_t device) {
  while (files) {
    media_file* entry = files.release();
    files.reset(entry->next);
    entry->next = nullptr;
    media_list owned(entry);

    char destination[media_text_size];
    format_destination(destination, s.dump_location, entry->name);
    copy_file(*entry, destination, device);
    if (s.progress_file[0] != '\0') {
      // The value advances only with the updates that reach the file.
      float next = progress_value + progress_step;
      if (write_progress(s.progress_file, "%d\nCopying %s", progress_int(next), entry->name))
        progress_value = next;
    }
  }
}

}  // namespace

void format_destination(std::span<char> field, const char* location, const char* name) {
  // A name too long for the field is cut within the last component: the
  // location itself always fits, so the copy stays in the DCIM directory.
  std::snprintf(field.data(), field.size(), "%s/.gtkpod/musicdump/DCIM/%s", location, name);
}

int dump_media(settings& s) {
  std::int32_t file_count = 0;
  float progress_value = 0.0f;
  float progress_step = 0.0f;

  struct stat location;
  if (stat(s.dump_location, &location) != 0) {
    std::printf("Fail to dump media. %s doesn't exist.\n", s.dump_location);
    return -1;
  }
  if (!S_ISDIR(location.st_mode)) {
    std::printf("Fail to dump media. %s isn't a directory.\n", s.dump_location);
    return -1;
  }
  if (!choose_device(s)) return -1;

  char mount_point[setting_path_size];
  common::field_format(mount_point, "/tmp/idevice_%s", s.device_uuid);
  if (mkdir(mount_point, 0777) != 0) {
    std::printf("Fail to dump media. Can not create %s.\n", mount_point);
    return -1;
  }
  if (mount_device(mount_point, s.device_uuid, s.progress_file) != 0) {
    std::printf("Fail to dump media. Can't mount iPhone/iPodTouch(%s) on %s.\n", s.device_uuid,
                mount_point);
    return -1;
  }
  // Every file copied must lie on the device's own file system; when that
  // cannot be learnt, nothing is copied.
  struct stat mounted;
  bool device_known = stat(mount_point, &mounted) == 0;

  char dcim[setting_path_size + 8];
  common::field_format(dcim, "%s/DCIM", mount_point);
  media_list files;
  read_dcim_files(dcim, files);

  if (s.progress_file[0] != '\0') file_count = files ? files->index : 0;
  run_dump_script(s, mount_point, file_count);

  if (std::optional<float> reached = read_progress(s.progress_file)) {
    progress_value = *reached;
    if (file_count > 0) progress_step = progress_step_for(s.max_progress, progress_value, file_count);
  }

  char target[setting_path_size + 32];
  common::field_format(target, "%s/.gtkpod/musicdump/DCIM", s.dump_location);
  if (device_known && mkdir(target, 0777) == 0)
    copy_all(s, static_cast<media_list&&>(files), progress_value, progress_step, mounted.st_dev);
  files.reset();

  unmount_device(mount_point);
  rmdir(mount_point);
  write_progress(s.progress_file, "%d\nFinish copying data from iPhone/iPodTouch", s.max_progress);
  return 0;
}

}  // namespace mediapull
