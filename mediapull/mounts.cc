#include "mediapull/mounts.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "mediapull/mount_table.h"

namespace mediapull {

namespace {

struct table_closer {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// A line of the table is read whole into this; the rest of a longer one
// is skipped (its fields of interest come first).  Paths are at
// most PATH_MAX, each byte written as up to four in the table's escapes.
constexpr std::size_t line_size = 4 * PATH_MAX + 1024;

// Calls match with the fields of each line that next reads (mount_table.h:
// /proc/mounts' or mountinfo's), their octal escapes decoded, until it
// returns true.  1 when it did, 0 when no line matched, -1 when the table
// cannot be read.
template <typename Fields, typename Match>
int scan_table(const char* table, bool (*next)(std::FILE*, char*, std::size_t, Fields*),
               Match match) {
  std::unique_ptr<char[]> line(new (std::nothrow) char[line_size]);
  if (!line) return -1;
  std::unique_ptr<std::FILE, table_closer> file(std::fopen(table, "re"));
  if (!file) return -1;
  Fields fields;
  while (next(file.get(), line.get(), line_size, &fields)) {
    if (match(fields)) return 1;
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
  return scan_table(table, next_mount_line, [wanted](const mount_fields& line) {
    return line.target == wanted && line.type == device_mount_type;
  });
}

dev_t mounted_device(const char* mount_point, const char* table) {
  std::string_view wanted(mount_point);
  dev_t device = 0;
  // Every line is looked at: the last mount there is the one in sight.
  scan_table(table, next_mountinfo_line, [wanted, &device](const mountinfo_fields& line) {
    if (line.target == wanted && line.type == device_mount_type)
      device = makedev(line.major, line.minor);
    return false;
  });
  return device;
}

int anything_mounted(const char* mount_point, const char* table) {
  std::string_view wanted(mount_point);
  while (wanted.size() > 1 && wanted.back() == '/') wanted.remove_suffix(1);
  return scan_table(table, next_mount_line, [wanted](const mount_fields& line) {
    return line.target == wanted ||
           (line.target.size() > wanted.size() && line.target.starts_with(wanted) &&
            line.target[wanted.size()] == '/');
  });
}

}  // namespace mediapull
