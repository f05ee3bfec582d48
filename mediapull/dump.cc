#include "mediapull/dump.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fixed_text.h"
#include "common/process.h"
#include "common/unique_fd.h"
#include "mediapull/beneath.h"
#include "mediapull/copy.h"
#include "mediapull/copy_batch.h"
#include "mediapull/copy_record.h"
#include "mediapull/device_claim.h"
#include "mediapull/device_list.h"
#include "mediapull/device_mount.h"
#include "mediapull/media_list.h"
#include "mediapull/mounts.h"
#include "mediapull/name_set.h"
#include "mediapull/progress.h"
#include "mediapull/stop.h"

namespace mediapull {

namespace {

struct dir_closer {
  void operator()(DIR* dir) const { closedir(dir); }
};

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

struct progress_context {
  const settings* s;
  dump_state* state;
};

// Each file's "Copying" content, once its batch is done (copied, found
// there already, or failed).
void tell_progress(std::string_view name, copy_outcome, void* context) {
  auto* told = static_cast<progress_context*>(context);
  if (told->s->progress_file[0] == '\0') return;
  // The value advances only with the updates that reach the file.
  float next = told->state->progress_value + told->state->progress_step;
  if (write_progress(told->s->progress_file, "%d\nCopying %.*s", progress_int(next),
                     static_cast<int>(name.size()), name.data()))
    told->state->progress_value = next;
}

// Copies every listed file through the batch, the last found first.  Stops
// at once when the dump is stopped; what is copied whole by then is kept.
void copy_all(const media_list& files, copy_batch& batch, dump_state& state) {
  media_cursor cursor(files);
  media_file file{};
  media_file next{};
  bool more = cursor.next(file);
  while (more) {
    // The device reads the next file while this one is copied.
    more = cursor.next(next);
    if (stop_signal() != 0 || batch.add(file, more ? &next : nullptr) == copy_stopped) {
      state.interrupted = true;
      break;
    }
    file = next;
  }
  batch.ahead.reset();
  batch.commit();
}

// Holds the target directory against another dump into it (of another
// device), waiting while one runs; false when the dump is stopped.
bool lock_target(int directory) {
  while (flock(directory, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return true;  // no locks there: go on alone
    if (stop_signal() != 0) return false;
    usleep(100000);
  }
  return true;
}

// The names in the target directory, read once; what earlier runs left
// under temporary names (a copy cut by a crash, a probe) is removed.
// Without names: every file is removed (the temporaries' directory).
int read_target(int directory, name_set* names) {
  common::unique_fd listing(dup(directory));
  if (!listing) return errno;
  std::unique_ptr<DIR, dir_closer> dir(fdopendir(listing.get()));
  if (!dir) return errno;
  static_cast<void>(listing.release());
  rewinddir(dir.get());
  std::string_view prefix(temporary_prefix);
  errno = 0;
  while (const dirent* entry = readdir(dir.get())) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (names == nullptr || name.starts_with(prefix)) {
      unlinkat(directory, entry->d_name, 0);
      continue;
    }
    if (!names->add(name)) return ENOMEM;
  }
  return errno;
}

// Copies into "<location>/.gtkpod/musicdump/DCIM", creating it, or into
// the one an earlier dump made: then what is there already is not copied
// again.  A parent that is missing makes no copy; a directory that cannot
// be made or read for another reason makes every listed file a failed
// one.  Below the location the stick is walked by descriptors, never
// through a link (beneath.h): a link or an odd file on the way is such a
// reason, and is named.
void copy_media(const settings& s, const char* dcim, dev_t device, const media_list& files,
                dump_state& state) {
  char directory[setting_path_size + 32];
  common::field_format(directory, "%s/.gtkpod/musicdump/DCIM", s.dump_location);
  std::size_t location_length = std::strlen(s.dump_location) + 1;
  auto refuse = [&](int error, const char* path, std::size_t length = std::string_view::npos) {
    char named[setting_path_size + 48];
    common::field_format(named, "%.*s", static_cast<int>(std::min(length, std::strlen(path))),
                         path);
    report(error, named);
    state.failed += files.count;
  };
  common::unique_fd location(open(s.dump_location, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!location) return refuse(errno, s.dump_location);
  // The record lies beside the copies, so that the folder holds photos only.
  char parent[setting_path_size + 32];
  common::field_format(parent, "%s/.gtkpod/musicdump", s.dump_location);
  common::unique_fd record_directory;
  std::size_t failed_at = 0;
  int walked = open_directory_beneath(location.get(), ".gtkpod/musicdump", record_directory,
                                      &failed_at);
  if (walked == ENOENT) return;
  if (walked != 0) return refuse(walked, parent, location_length + failed_at);
  walked = make_directory_beneath(record_directory.get(), "DCIM", 0777);
  if (walked != 0 && walked != EEXIST) return refuse(walked, directory);
  common::unique_fd opened;
  walked = open_directory_beneath(record_directory.get(), "DCIM", opened);
  if (walked != 0) return refuse(walked, directory);
  if (!lock_target(opened.get())) {
    state.interrupted = true;
    return;
  }
  char record_path[setting_path_size + 48];
  common::field_format(record_path, "%s/%s", parent, record_file);
  // The copies are made in a directory of their own beside the folder and
  // moved into it once named.
  char work_name[32];
  common::field_format(work_name, "%swork", temporary_prefix);
  char work_path[setting_path_size + 48];
  common::field_format(work_path, "%s/%s", parent, work_name);
  walked = make_directory_beneath(record_directory.get(), work_name, 0777);
  if (walked != 0 && walked != EEXIST) return refuse(walked, work_path);
  common::unique_fd work;
  walked = open_directory_beneath(record_directory.get(), work_name, work);
  if (walked != 0) return refuse(walked, work_path);
  copy_target target;
  target.directory = opened.get();
  target.work = work.get();
  target.room = media_text_size - 1 - std::strlen(directory) - 1;
  name_set names;
  copy_record record;
  int error = read_target(target.work, nullptr);
  if (error == 0) error = probe_target(target);
  if (error == 0) error = read_target(target.directory, &names);
  const char* refused = directory;
  if (error == 0) {
    error = load_record(record_directory.get(), s.device_uuid, names, record);
    if (error != 0) refused = record_path;
  }
  if (error != 0) return refuse(error, refused);
  target.names = &names;
  target.reserved = &record.given;

  // The device is walked from its DCIM as the stick is, never through a link.
  common::unique_fd source(open(dcim, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!source && files.count > 0) return refuse(errno, dcim);

  progress_context told{&s, &state};
  copy_batch batch;
  batch.target = &target;
  batch.record = &record;
  batch.serial = s.device_uuid;
  batch.source_directory = dcim;
  batch.source_opened = source.get();
  batch.source_device = device;
  batch.stop = &stop_watch().stop;
  batch.done = tell_progress;
  batch.context = &told;
  if (!batch.start()) {
    report(ENOMEM, directory);
    state.failed += files.count;
    return;
  }
  copy_all(files, batch, state);
  // Empty now: each copy is named or removed.
  unlinkat(record_directory.get(), work_name, AT_REMOVEDIR);
  state.failed += batch.failed;
  if (batch.unsynced) state.unsynced = true;
}

// Writes what the dump and its script put in the location to the storage,
// before anyone is told the dump has finished (or stopped), as people pull
// the stick then.
void sync_location(const settings& s, dump_state& state) {
  common::unique_fd location(open(s.dump_location, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (location && syncfs(location.get()) == 0) return;
  std::fprintf(stderr, "Fail to write the copies to the storage: %s.\n", std::strerror(errno));
  state.unsynced = true;
}

// Creates the mount point under the device's claim, which every dump holds
// for its whole run: a mount point that a stopped or killed earlier dump
// left mounted is unmounted and made anew, and only under the claim, so
// that no dump unmounts the device of another one that is still running.
// A dump that cannot take the claim does not dump.
int create_mount_point(const char* mount_point, const char* uuid, common::unique_fd& claim) {
  int claimed = claim_device(uuid, claim);
  if (claimed != 0) return claimed;
  if (mkdir(mount_point, 0777) == 0) return 0;
  if (errno != EEXIST) return EEXIST;
  return recover_mount_point(mount_point) == 0 && mkdir(mount_point, 0777) == 0 ? 0 : EEXIST;
}

int stopped(const settings& s, dump_state& state) {
  sync_location(s, state);
  write_progress(s.progress_file, "%d\nStopped copying data from iPhone/iPodTouch",
                 progress_int(state.progress_value));
  return dump_stopped_base + stop_signal();
}

// After a stop once the mount point exists: no mount, no mount point.
int stopped_mounted(const settings& s, const char* mount_point, dump_state& state) {
  guard_device(0);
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
  int created = create_mount_point(mount_point, s.device_uuid, claim);
  if (created != 0) {
    if (stop_signal() != 0) return stopped(s, state);
    if (created == EADDRINUSE)
      std::printf("Fail to dump media. iPhone/iPodTouch(%s) is being dumped by another run.\n",
                  s.device_uuid);
    else if (created != EEXIST)
      std::printf("Fail to dump media. Can't claim iPhone/iPodTouch(%s): %s.\n", s.device_uuid,
                  std::strerror(created));
    else
      std::printf("Fail to dump media. Can not create %s.\n", mount_point);
    return dump_early_stop;
  }
  if (mount_device(mount_point, s.device_uuid, s.progress_file) != 0) {
    if (stop_signal() != 0) return stopped_mounted(s, mount_point, state);
    std::printf("Fail to dump media. Can't mount iPhone/iPodTouch(%s) on %s.\n", s.device_uuid,
                mount_point);
    return dump_early_stop;
  }

  // Every file copied must lie on the device's own file system; a stop
  // that the copy cannot obey ends the device's connection.  The guard is
  // armed before the first request to the device: its number comes from
  // the kernel's table, and only when that has none from the mount itself.
  char listed[PATH_MAX];
  listed_path(mount_point, listed);
  struct stat mounted {};
  mounted.st_dev = mounted_device(listed);
  if (mounted.st_dev == 0 && stat(mount_point, &mounted) != 0) {
    report(errno, mount_point);
    mounted.st_dev = 0;
  }
  guard_device(mounted.st_dev);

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
  if (mounted.st_dev != 0)
    copy_media(s, dcim, mounted.st_dev, files, state);
  else
    state.failed += files.count;
  files = media_list{};
  // A signal after the last copy changes nothing: the dump is complete.
  if (state.interrupted) return stopped_mounted(s, mount_point, state);

  guard_device(0);
  unmount_device(mount_point);
  rmdir(mount_point);
  sync_location(s, state);
  write_progress(s.progress_file, "%d\nFinish copying data from iPhone/iPodTouch", s.max_progress);
  if (state.failed > 0)
    std::fprintf(stderr, "Fail to copy %d of %d files.\n", state.failed, state.listed);
  return state.failed > 0 || state.unsynced ? dump_files_failed : dump_complete;
}

}  // namespace mediapull
