/*
 * Walks the store's path one component at a time, holding each directory by descriptor, so that
 * every symbolic link can be judged before it is followed. A link's target is spliced in front of
 * the text still to be walked and the walk goes on from there. On success the caller gets the
 * directory's descriptor and the file's name in it; the readable path is kept alongside for
 * messages.
 */
#include "budget/store_path.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>
#include <utility>

#include "common/fixed_text.h"

namespace budget {

namespace {

constexpr int max_links = 40;  // as many as the kernel follows in one lookup

bool trusted_owner(uid_t owner, uid_t user) { return owner == 0 || owner == user; }

// Appends "/" and name to text, or leaves it and fails when it would not fit.
bool append(char (&text)[PATH_MAX], std::string_view name) {
  std::size_t used = std::strlen(text);
  // The left side is the index the terminator would take, so it has to stay below the array size.
  if (used + 1 + name.size() >= sizeof text) return false;
  text[used] = '/';
  std::memcpy(text + used + 1, name.data(), name.size());
  text[used + 1 + name.size()] = '\0';
  return true;
}

void drop_last(char (&text)[PATH_MAX]) {
  if (char* slash = std::strrchr(text, '/')) *slash = '\0';
}

common::unique_fd open_directory(int at, const char* name) {
  return common::unique_fd(openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC));
}

walk_result fail(int error) {
  errno = error;
  return walk_result::failed;
}

}  // namespace

// Both owners must be root or the user. A link in a root-owned directory of mode 0777 is refused,
// but with mode 1777 it passes, because the sticky bit keeps other users from removing or renaming
// it.
bool link_is_trusted(const struct stat& link, const struct stat& directory, uid_t user) {
  if (!trusted_owner(link.st_uid, user) || !trusted_owner(directory.st_uid, user)) return false;
  bool others_may_write = (directory.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return !others_may_write || (directory.st_mode & S_ISVTX) != 0;
}

walk_result find_store(const char* path, store_place& place) {
  // What is left to walk; a link's target takes the place of its name.
  char rest[PATH_MAX];
  if (!common::field_copy_whole(rest, path)) return fail(ENAMETOOLONG);
  common::unique_fd directory = open_directory(AT_FDCWD, path[0] == '/' ? "/" : ".");
  common::field_copy_whole(place.path, path[0] == '/' ? "" : ".");
  std::size_t at = 0;
  int links = 0;
  uid_t user = geteuid();
  for (;;) {
    // Catches a failed open of the starting directory, of ".." and of "/" after an absolute link,
    // with errno still set by openat.
    if (!directory) return walk_result::failed;
    while (rest[at] == '/') ++at;
    std::size_t end = at;
    while (rest[end] != '\0' && rest[end] != '/') ++end;
    std::size_t next = end;
    while (rest[next] == '/') ++next;
    bool last = rest[next] == '\0';
    std::string_view component(rest + at, end - at);
    if (component.empty()) return fail(EISDIR);  // "/" or a path ending in one
    char name[NAME_MAX + 1];
    if (!common::field_copy_whole(name, component)) return fail(ENAMETOOLONG);
    at = next;
    if (component == "." || component == "..") {
      if (last) return fail(EISDIR);
      if (component == "..") {
        directory = open_directory(directory.get(), "..");
        drop_last(place.path);
      }
      continue;
    }

    // Opens a link itself instead of its target. The checks, the reading of the link and the next
    // step down all use this descriptor, so renaming the entry meanwhile cannot swap in another
    // object.
    common::unique_fd entry(openat(directory.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!entry || fstat(entry.get(), &info) != 0) return walk_result::failed;
    // Done before the entry is judged, so that a refusal can name it.
    if (!append(place.path, component)) return fail(ENAMETOOLONG);

    if (S_ISLNK(info.st_mode)) {
      struct stat holder {};
      if (fstat(directory.get(), &holder) != 0) return walk_result::failed;
      if (!link_is_trusted(info, holder, user)) return walk_result::untrusted_link;
      // Ends a cycle of links: the 40th is still followed, the 41st fails.
      if (++links > max_links) return fail(ELOOP);
      // Read through the descriptor: the very link that was judged.
      char target[PATH_MAX];
      ssize_t size = readlinkat(entry.get(), "", target, sizeof target);
      if (size < 0) return walk_result::failed;
      if (size == 0) return fail(ENOENT);
      // readlinkat cuts a long target without an error and adds no terminator, so a full buffer
      // counts as too long.
      if (static_cast<std::size_t>(size) >= sizeof target) return fail(ENAMETOOLONG);
      target[size] = '\0';
      char joined[PATH_MAX];
      // For a final link to "data/store" this gives "data/store/"; the skipping of slashes above
      // still finds store to be the last component.
      if (!common::field_format(joined, "%s/%s", target, rest + at)) return fail(ENAMETOOLONG);
      std::memcpy(rest, joined, sizeof rest);
      at = 0;
      // The target replaces the link's own name, relative to the directory that holds the link.
      drop_last(place.path);
      if (target[0] == '/') {
        directory = open_directory(AT_FDCWD, "/");
        place.path[0] = '\0';
      }
      continue;
    }
    if (last) {
      if (S_ISDIR(info.st_mode)) return fail(EISDIR);
      if (!S_ISREG(info.st_mode)) return walk_result::not_a_file;
      // Handed over only on success; on other results place.directory keeps what it held before.
      place.directory = std::move(directory);
      common::field_copy_whole(place.name, component);
      return walk_result::found;
    }
    if (!S_ISDIR(info.st_mode)) return fail(ENOTDIR);
    directory = std::move(entry);
  }
}

}  // namespace budget
