#include "mediapull/dump.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fixed_text.h"
#include "common/process.h"
#include "common/unique_fd.h"
#include "mediapull/copy.h"
#include "mediapull/device_claim.h"
#include "mediapull/device_list.h"
#include "mediapull/device_mount.h"
#include "mediapull/media_list.h"
#include "mediapull/progress.h"
#include "mediapull/stop.h"

namespace mediapull {

namespace {

// What one dump has done so far.
struct dump_state {
  float progress_value = 0.0f;
  float progress_step = 0.0f;
  std::int32_t failed = 0;     // files not copied
  std::int32_t listed = 0;
  bool unsynced = false;       // the copies may not all be on the storage
  bool interrupted = false;    // the copies were stopped before the last
};

// Chooses the device into s.device_uuid; false (its message written) when
// there is none to dump.  Without -u, the device reported last that has a
// serial: an entry without one (a blank or broken line, the rest of an
// overlong one) is no device.
bool choose_device(settings& s) {
  device_list devices;
  read_device_list(devices, device_list_command, &stop_watch());
  if (stop_signal() != 0) return false;
  const device_entry* chosen = devices.get();
  while (chosen != nullptr && chosen->serial[0] == '\0') chosen = chosen->next;
  if (chosen == nullptr) {
    std::printf("Fail to dump media. Havn't any available iPhone/iPodTouch.\n");
    return false;
  }
  if (s.device_uuid[0] == '\0') {
    common::field_copy(s.device_uuid, chosen->serial);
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
  options.watch = &stop_watch();
  std::fflush(stdout);
  common::run_wait(s.progress_file[0] != '\0' ? with_progress : without_progress, options);
}

void report(int error, const char* path) {
  errno = error;
  std::perror("error:");
  std::puts(path);
}

// Copies every listed file into target, the last found first.  Stops at
// once when the dump is stopped.
void copy_all(const settings& s, const char* dcim, const media_list& files,
              const copy_target& target, dev_t device, dump_state& state) {
  media_cursor cursor(files);
  media_file file{};
  char source[PATH_MAX];
  while (cursor.next(file)) {
    if (stop_signal() != 0) {
      state.interrupted = true;
      return;
    }
    common::field_format(source, "%s/%.*s", dcim, static_cast<int>(file.relative.size()),
                         file.relative.data());
    int copied = copy_file(source, file.path_cut, file.name, target, device, &stop_watch().stop);
    if (copied == copy_stopped) {
      state.interrupted = true;
      return;
    }
    if (copied != copy_done) ++state.failed;
    if (s.progress_file[0] != '\0') {
      // The value advances only with the updates that reach the file.
      float next = state.progress_value + state.progress_step;
      if (write_progress(s.progress_file, "%d\nCopying %.*s", progress_int(next),
                         static_cast<int>(file.name.size()), file.name.data()))
        state.progress_value = next;
    }
  }
}

// Copies into "<location>/.gtkpod/musicdump/DCIM" when this dump creates
// it, then writes what was copied to the storage.  A directory that exists
// already or whose parent is missing makes no copy; one that cannot be
// made for another reason, or a device whose file system cannot be
// examined, makes every listed file a failed one.
void copy_media(const settings& s, const char* mount_point, const char* dcim,
                const media_list& files, dump_state& state) {
  char directory[setting_path_size + 32];
  common::field_format(directory, "%s/.gtkpod/musicdump/DCIM", s.dump_location);
  // Every file copied must lie on the device's own file system.
  struct stat mounted;
  if (stat(mount_point, &mounted) != 0) {
    report(errno, mount_point);
    state.failed += files.count;
    return;
  }
  if (mkdir(directory, 0777) != 0) {
    if (errno != EEXIST && errno != ENOENT) {
      report(errno, directory);
      state.failed += files.count;
    }
    return;
  }
  common::unique_fd opened(open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened) {
    report(errno, directory);
    state.failed += files.count;
    return;
  }
  copy_target target;
  target.directory = opened.get();
  target.room = media_text_size - 1 - std::strlen(directory) - 1;
  copy_all(s, dcim, files, target, mounted.st_dev, state);
  // On the storage before anyone is told it has finished (or stopped), as
  // people pull the stick then.
  if (syncfs(opened.get()) != 0) {
    std::fprintf(stderr, "Fail to write the copies to the storage: %s.\n", std::strerror(errno));
    state.unsynced = true;
  }
}

// Creates the mount point; one that a stopped or killed earlier dump left
// mounted is unmounted and made anew.  Every dump claims its device for
// its whole run, and a mount is recovered only under the claim, so that no
// dump unmounts the device of another one that is still running.
bool create_mount_point(const char* mount_point, const char* uuid, common::unique_fd& claim) {
  bool claimed = claim_device(uuid, claim);
  if (mkdir(mount_point, 0777) == 0) return true;
  if (errno != EEXIST || !claimed) return false;
  return recover_mount_point(mount_point) == 0 && mkdir(mount_point, 0777) == 0;
}

int stopped(const settings& s, const dump_state& state) {
  write_progress(s.progress_file, "%d\nStopped copying data from iPhone/iPodTouch",
                 progress_int(state.progress_value));
  return dump_stopped_base + stop_signal();
}

// After a stop once the mount point exists: no mount, no mount point.
int stopped_mounted(const settings& s, const char* mount_point, const dump_state& state) {
  release_mount_point(mount_point);
  return stopped(s, state);
}

}  // namespace

int dump_media(settings& s) {
  install_stop_handlers();
  dump_state state;

  struct stat location;
  if (stat(s.dump_location, &location) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      std::printf("Fail to dump media. %s doesn't exist.\n", s.dump_location);
    else  // there, yet not to be examined: no permission, a date past 2038
      std::printf("Fail to dump media. Can't examine %s: %s.\n", s.dump_location,
                  std::strerror(errno));
    return dump_early_stop;
  }
  if (!S_ISDIR(location.st_mode)) {
    std::printf("Fail to dump media. %s isn't a directory.\n", s.dump_location);
    return dump_early_stop;
  }
  if (!choose_device(s)) return stop_signal() != 0 ? stopped(s, state) : dump_early_stop;

  char mount_point[setting_path_size];
  common::field_format(mount_point, "/tmp/idevice_%s", s.device_uuid);
  common::unique_fd claim;
  if (!create_mount_point(mount_point, s.device_uuid, claim)) {
    if (stop_signal() != 0) return stopped(s, state);
    std::printf("Fail to dump media. Can not create %s.\n", mount_point);
    return dump_early_stop;
  }
  if (mount_device(mount_point, s.device_uuid, s.progress_file) != 0) {
    if (stop_signal() != 0) return stopped_mounted(s, mount_point, state);
    std::printf("Fail to dump media. Can't mount iPhone/iPodTouch(%s) on %s.\n", s.device_uuid,
                mount_point);
    return dump_early_stop;
  }

  char dcim[setting_path_size + 8];
  common::field_format(dcim, "%s/DCIM", mount_point);
  media_list files;
  read_dcim_files(dcim, files);
  state.listed = files.count;
  if (stop_signal() != 0) return stopped_mounted(s, mount_point, state);

  std::int32_t file_count = s.progress_file[0] != '\0' ? files.count : 0;
  run_dump_script(s, mount_point, file_count);
  if (stop_signal() != 0) return stopped_mounted(s, mount_point, state);

  if (std::optional<float> reached = read_progress(s.progress_file)) {
    state.progress_value = *reached;
    if (file_count > 0)
      state.progress_step = progress_step_for(s.max_progress, state.progress_value, file_count);
  }
  copy_media(s, mount_point, dcim, files, state);
  files = media_list{};
  // A signal after the last copy changes nothing: the dump is complete.
  if (state.interrupted) return stopped_mounted(s, mount_point, state);

  unmount_device(mount_point);
  rmdir(mount_point);
  write_progress(s.progress_file, "%d\nFinish copying data from iPhone/iPodTouch", s.max_progress);
  if (state.failed > 0)
    std::fprintf(stderr, "Fail to copy %d of %d files.\n", state.failed, state.listed);
  return state.failed > 0 || state.unsynced ? dump_files_failed : dump_complete;
}

}  // namespace mediapull
