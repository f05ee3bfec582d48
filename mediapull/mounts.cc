#include "mediapull/mounts.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <sys/stat.h>

#include "common/unique_fd.h"

namespace mediapull {

namespace {

struct free_deleter {
  void operator()(char* block) const { std::free(block); }
};

// The table's fields are separated by blanks, and blanks, tabs, line feeds
// and backslashes inside them are written as octal escapes ("\040").
std::size_t unescape_field(char* field) {
  std::size_t out = 0;
  for (std::size_t in = 0; field[in] != '\0'; ++in) {
    if (field[in] == '\\' && field[in + 1] >= '0' && field[in + 1] <= '3' &&
        field[in + 2] >= '0' && field[in + 2] <= '7' && field[in + 3] >= '0' &&
        field[in + 3] <= '7') {
      field[out++] = static_cast<char>((field[in + 1] - '0') * 64 + (field[in + 2] - '0') * 8 +
                                       (field[in + 3] - '0'));
      in += 3;
    } else {
      field[out++] = field[in];
    }
  }
  field[out] = '\0';
  return out;
}

struct mount_line {
  std::string_view target;
  std::string_view type;
};

// Calls match with the mount point and type of each line until it returns
// true.  1 when it did, 0 when no line matched, -1 when unreadable.
template <typename Match>
int scan_table(const char* table, Match match) {
  common::unique_file file(std::fopen(table, "re"));
  if (!file) return -1;
  std::unique_ptr<char, free_deleter> line;
  std::size_t capacity = 0;
  for (;;) {
    char* buffer = line.release();
    ssize_t length = getline(&buffer, &capacity, file.get());
    line.reset(buffer);
    if (length < 0) break;
    char* save = nullptr;
    strtok_r(buffer, " \n", &save);  // the source
    char* target = strtok_r(nullptr, " \n", &save);
    char* type = strtok_r(nullptr, " \n", &save);
    if (target == nullptr || type == nullptr) continue;
    std::size_t target_length = unescape_field(target);
    if (match(mount_line{{target, target_length}, type})) return 1;
  }
  return 0;
}

}  // namespace

void listed_path(const char* mount_point, std::span<char> field) {
  std::string_view whole(mount_point);
  std::size_t slash = whole.rfind('/');
  char directory[PATH_MAX];
  char resolved[PATH_MAX];
  if (slash < sizeof directory) {  // npos, no slash at all, is never below it
    std::memcpy(directory, whole.data(), slash);
    directory[slash] = '\0';
    if (realpath(slash == 0 ? "/" : directory, resolved) != nullptr) {
      std::string_view parent(resolved);
      if (parent == "/") parent = "";
      int length = std::snprintf(field.data(), field.size(), "%.*s%s",
                                 static_cast<int>(parent.size()), parent.data(),
                                 mount_point + slash);
      if (length >= 0 && static_cast<std::size_t>(length) < field.size()) return;
    }
  }
  std::snprintf(field.data(), field.size(), "%s", mount_point);
}

bool mounted_over(const char* mount_point) {
  std::string_view whole(mount_point);
  std::size_t slash = whole.rfind('/');
  char parent[PATH_MAX];
  if (slash >= sizeof parent) return true;  // npos included
  std::memcpy(parent, whole.data(), slash);
  parent[slash] = '\0';
  struct stat point;
  struct stat above;
  if (lstat(mount_point, &point) != 0 || stat(slash == 0 ? "/" : parent, &above) != 0) return true;
  return point.st_dev != above.st_dev;
}

int is_mounted(const char* mount_point, const char* table) {
  std::string_view wanted(mount_point);
  return scan_table(table, [wanted](const mount_line& line) {
    return line.target == wanted && line.type == device_mount_type;
  });
}

int anything_mounted(const char* mount_point, const char* table) {
  std::string_view wanted(mount_point);
  while (wanted.size() > 1 && wanted.back() == '/') wanted.remove_suffix(1);
  return scan_table(table, [wanted](const mount_line& line) {
    return line.target == wanted ||
           (line.target.size() > wanted.size() && line.target.starts_with(wanted) &&
            line.target[wanted.size()] == '/');
  });
}

}  // namespace mediapull
