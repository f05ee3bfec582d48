#include "mediapull/path_resolve.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fixed_text.h"

namespace mediapull {

namespace {

constexpr int max_links = 40;  // as the kernel allows on one lookup

// A path under construction in a PATH_MAX buffer; appends refuse to overflow.
struct path_buffer {
  char text[PATH_MAX] = {};
  std::size_t length = 0;

  bool append(std::string_view part) {
    if (length + part.size() >= sizeof text) return false;
    std::memcpy(text + length, part.data(), part.size());
    length += part.size();
    text[length] = '\0';
    return true;
  }
  void truncate(std::size_t size) {
    length = size;
    text[length] = '\0';
  }
  void drop_last_component() {
    while (length > 0 && text[length - 1] != '/') --length;
    if (length > 0) --length;  // the slash before it
    text[length] = '\0';
  }
};

}  // namespace

int resolve_path(const char* path, std::span<char> field) {
  if (path == nullptr || *path == '\0') return 0;

  // resolved holds an absolute path without a trailing slash ("" is the root);
  // rest holds what is still to be walked.
  path_buffer resolved;
  path_buffer rest;
  if (!rest.append(path)) return ENAMETOOLONG;
  if (path[0] != '/') {
    if (getcwd(resolved.text, sizeof resolved.text) == nullptr) return errno;
    resolved.length = std::strlen(resolved.text);
    if (resolved.length == 1) resolved.truncate(0);  // the root itself
  }

  int links = 0;
  std::size_t at = 0;
  for (;;) {
    while (at < rest.length && rest.text[at] == '/') ++at;
    if (at >= rest.length) break;
    std::size_t end = at;
    while (end < rest.length && rest.text[end] != '/') ++end;
    std::string_view component(rest.text + at, end - at);
    at = end;

    if (component == ".") continue;
    if (component == "..") {
      resolved.drop_last_component();
      continue;
    }
    std::size_t parent_length = resolved.length;
    if (!resolved.append("/") || !resolved.append(component)) return ENAMETOOLONG;

    struct stat status;
    if (lstat(resolved.text, &status) != 0) {
      if (errno == ENOENT) break;  // missing: keep it, stop here
      return errno;  // not a directory on the way, no search permission, EOVERFLOW
    }
    if (!S_ISLNK(status.st_mode)) {
      // Anything after a file that is not a directory, even a "..", a "."
      // or a slash alone, fails as realpath fails there.
      if (!S_ISDIR(status.st_mode) && at < rest.length) return ENOTDIR;
      continue;
    }
    if (++links > max_links) return ELOOP;

    // Walk the link's target in place of the component.
    path_buffer target;
    ssize_t size = readlink(resolved.text, target.text, sizeof target.text - 1);
    if (size < 0) return errno;
    target.truncate(static_cast<std::size_t>(size));
    if (!target.append(std::string_view(rest.text + at, rest.length - at))) return ENAMETOOLONG;
    rest = target;
    at = 0;
    resolved.truncate(rest.text[0] == '/' ? 0 : parent_length);
  }

  std::string_view result = resolved.length == 0 ? std::string_view("/")
                                                 : std::string_view(resolved.text, resolved.length);
  if (result.size() >= field.size()) return resolved_too_long;
  common::field_copy(field, result);
  return 0;
}

}  // namespace mediapull
