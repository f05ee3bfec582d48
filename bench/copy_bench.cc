// bench_copy [--flush none|file|batch] SOURCE TARGET: copies the way the
// dump does, through its batch: a file to a new file, or every file of a
// folder into a new folder of the same names (flat, as the dump's DCIM
// copy).  --flush: no syncs at all; two syncs for every file; two for every
// batch (the dump's way, the default); batch:N, batches of N files at most.
// bench_copy --evict PATH: drops the page cache of a file, or of the files
// of a folder, after writing them back (this file alone, not the machine's).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "mediapull/copy.h"
#include "mediapull/copy_batch.h"
#include "mediapull/media_list.h"
#include "mediapull/name_set.h"

namespace {

mediapull::batch_limits limits_of(const char* flush) {
  mediapull::batch_limits limits;
  if (std::strcmp(flush, "none") == 0) limits.durable = false;
  if (std::strcmp(flush, "file") == 0) limits.files = 1;
  // batch:N, N files to a batch at most (the byte limit as the dump's).
  if (std::strncmp(flush, "batch:", 6) == 0) limits.files = std::strtoul(flush + 6, nullptr, 10);
  return limits;
}

// The listed files of from (below it) into the directory open as target.
int copy_listed(const char* from, int directory, const mediapull::media_list& files,
                const mediapull::batch_limits& limits) {
  mediapull::copy_target target;
  target.directory = directory;
  target.room = 200;
  mediapull::name_set names;
  target.names = &names;
  mediapull::copy_batch batch;
  batch.target = &target;
  batch.source_directory = from;
  batch.limits = limits;
  if (!batch.start()) return 1;
  mediapull::media_cursor cursor(files);
  mediapull::media_file file{};
  while (cursor.next(file)) batch.add(file);
  batch.commit();
  return batch.failed == 0 && !batch.unsynced ? 0 : 1;
}

template <typename Each>
int each_file(const std::string& folder, Each each) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return -1;
  int failed = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (each(entry->d_name) != 0) ++failed;
  }
  closedir(dir);
  return failed;
}

int evict(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  fdatasync(fd);
  int error = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
  return error;
}

bool is_folder(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--evict") == 0) {
    std::string path = argv[2];
    if (!is_folder(path)) return evict(path) == 0 ? 0 : 1;
    return each_file(path, [&](const char* name) { return evict(path + "/" + name); }) == 0 ? 0 : 1;
  }
  const char* flush = "batch";
  if (argc == 5 && std::strcmp(argv[1], "--flush") == 0) {
    flush = argv[2];
    argv += 2;
    argc -= 2;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_copy [--flush none|file|batch] SOURCE TARGET | "
                         "bench_copy --evict PATH\n");
    return 2;
  }
  mediapull::batch_limits limits = limits_of(flush);
  std::string from = argv[1];
  std::string to = argv[2];
  mediapull::media_list files;
  if (!is_folder(from)) {
    // A file to a new file: copied into a folder of its own beside the
    // target under the source's name, which then takes the target's place.
    std::size_t slash = from.rfind('/');
    std::string folder = slash == std::string::npos ? "." : from.substr(0, slash);
    std::string name = from.substr(slash + 1);
    std::string own = to + ".d";
    if (mkdir(own.c_str(), 0755) != 0) return 1;
    int fd = open(own.c_str(), O_RDONLY | O_DIRECTORY);
    int result = fd < 0 || !files.append(name, false) ? 1
                                                      : copy_listed(folder.c_str(), fd, files, limits);
    if (fd >= 0) close(fd);
    if (result == 0 && rename((own + "/" + name).c_str(), to.c_str()) != 0) result = 1;
    rmdir(own.c_str());
    return result;
  }
  if (mkdir(to.c_str(), 0755) != 0) return 1;
  int fd = open(to.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return 1;
  each_file(from, [&](const char* name) { return files.append(name, false) ? 0 : 1; });
  int failed = copy_listed(from.c_str(), fd, files, limits);
  close(fd);
  return failed;
}
