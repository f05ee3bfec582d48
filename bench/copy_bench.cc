// bench_copy SOURCE TARGET: copies through the media dump's copy_file, the
// way the dump does: a file to a new file, or every file of a folder into a
// new folder of the same names (flat, as the dump's DCIM copy).
// bench_copy --evict PATH: drops the page cache of a file, or of the files
// of a folder, after writing them back (this file alone, not the machine's).
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "mediapull/copy.h"

namespace {

// Into the directory open as target, under name (a free variant when taken).
int copy_one(const std::string& from, const mediapull::copy_target& target, const char* name) {
  return mediapull::copy_file(from.c_str(), false, name, target);
}

mediapull::copy_target target_of(int directory) {
  mediapull::copy_target target;
  target.directory = directory;
  target.room = 200;
  return target;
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
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_copy SOURCE TARGET | bench_copy --evict PATH\n");
    return 2;
  }
  std::string from = argv[1];
  std::string to = argv[2];
  if (!is_folder(from)) {
    // A file to a new file: its directory is the target.
    std::size_t slash = to.rfind('/');
    std::string directory = slash == std::string::npos ? "." : to.substr(0, slash);
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return 1;
    int result = copy_one(from, target_of(fd), to.c_str() + (slash + 1));
    close(fd);
    return result == 0 ? 0 : 1;
  }
  if (mkdir(to.c_str(), 0755) != 0) return 1;
  int fd = open(to.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return 1;
  mediapull::copy_target target = target_of(fd);
  int failed = each_file(from, [&](const char* name) { return copy_one(from + "/" + name, target, name); });
  close(fd);
  return failed == 0 ? 0 : 1;
}
