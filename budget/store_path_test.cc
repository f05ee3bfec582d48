/*
 * Checks which symbolic links the walk to the store may follow and where it ends. The trust rule
 * is tried on made-up stat values, so cases with root or another user as owner need no real files.
 * The walk itself runs on a real tree in a fresh directory under /tmp, and its outcome is turned
 * into one string, so that a test compares a path or a failure in a single step. The tree belongs
 * to whoever runs the tests, so there the directory modes decide whether a link is followed.
 */
#include "budget/store_path.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct stat entry(uid_t owner, mode_t mode) {
  struct stat info {};
  info.st_uid = owner;
  info.st_mode = mode;
  return info;
}

TEST(LinkIsTrusted, OnlyRootAndTheUserCanHaveMadeOrReplacedIt) {
  constexpr uid_t user = 1000;
  constexpr uid_t other = 1001;
  struct Case {
    uid_t link_owner;
    uid_t directory_owner;
    mode_t directory_mode;
    bool trusted;
  } cases[] = {
      {0, 0, S_IFDIR | 0755, true},       // /etc
      {user, user, S_IFDIR | 0700, true},  // the user's own
      {0, user, S_IFDIR | 0755, true},
      {other, 0, S_IFDIR | 0755, false},   // made by another user
      {0, other, S_IFDIR | 0755, false},   // in another user's directory
      {0, 0, S_IFDIR | 0775, false},       // its group may replace it
      {0, 0, S_IFDIR | 0757, false},       // anyone may replace it
      {0, 0, S_IFDIR | 01777, true},       // /tmp: the sticky bit guards it
      {user, 0, S_IFDIR | 01777, true},
      {other, 0, S_IFDIR | 01777, false},
      {0, other, S_IFDIR | 01777, false},  // the directory's owner may replace it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.link_owner << " " << c.directory_owner << " "
                                    << std::oct << c.directory_mode);
    // A symbolic link shows mode 0777 on Linux whoever made it, so the cases vary only its owner
    // and the directory's owner and mode.
    EXPECT_EQ(budget::link_is_trusted(entry(c.link_owner, S_IFLNK | 0777),
                                      entry(c.directory_owner, c.directory_mode), user),
              c.trusted);
  }
}

class FindStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(mkdtemp(dir_), nullptr);
    ASSERT_EQ(chmod(dir_, 0755), 0);
    root_ = dir_;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + root_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  std::string at(const std::string& name) const { return root_ + "/" + name; }
  void file(const std::string& name) {
    int fd = open(at(name).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  void directory(const std::string& name, mode_t mode = 0755) {
    ASSERT_EQ(mkdir(at(name).c_str(), 0700), 0);
    // mkdir's mode is cut by the umask, chmod's is not: with a umask of 022, asking mkdir for 0777
    // would give 0755, and the link in the shared directory would then be trusted.
    ASSERT_EQ(chmod(at(name).c_str(), mode), 0);
  }
  // The target is stored as given, so it may be missing or be the link itself; a relative one is
  // resolved from the link's own directory, not from root_.
  void link(const std::string& target, const std::string& name) {
    ASSERT_EQ(symlink(target.c_str(), at(name).c_str()), 0);
  }
  // The store found from path: its path as resolved, or why not.
  std::string find(const std::string& path) {
    budget::store_place place;
    switch (budget::find_store(path.c_str(), place)) {
      case budget::walk_result::found: {
        struct stat by_descriptor {};
        struct stat by_path {};
        // The two forms of the result must agree: the name looked up in the open directory and the
        // whole path have to lead to the same inode.
        EXPECT_EQ(fstatat(place.directory.get(), place.name, &by_descriptor, AT_SYMLINK_NOFOLLOW), 0);
        EXPECT_EQ(lstat(place.path, &by_path), 0);
        EXPECT_EQ(by_descriptor.st_ino, by_path.st_ino);
        return place.path;
      }
      case budget::walk_result::failed:
        return std::string("failed: ") + std::to_string(errno);
      case budget::walk_result::untrusted_link:
        return std::string("untrusted: ") + place.path;
      case budget::walk_result::not_a_file:
        return std::string("not a file: ") + place.path;
    }
    return "?";
  }

  char dir_[32] = "/tmp/budget-path-XXXXXX";
  std::string root_;
};

TEST_F(FindStore, FollowsTrustedLinksAbsoluteRelativeAndThroughDirectories) {
  directory("persist");
  file("persist/budget");
  link(at("persist/budget"), "absolute");
  link("persist/budget", "relative");
  directory("etc");
  link("../persist", "etc/up");      // a link to a directory, climbing
  link("up/budget", "etc/chained");  // a link through a link
  // etc/chained leads to up/budget, read from etc; up leads on to ../persist, and so to
  // persist/budget. The path returned must hold none of the links passed.
  for (const char* name : {"absolute", "relative", "etc/chained", "etc/up/budget", "etc/../relative"})
    EXPECT_EQ(find(at(name)), at("persist/budget")) << name;
  EXPECT_EQ(find(at("persist/budget")), at("persist/budget"));
}

TEST_F(FindStore, RefusesALinkInADirectoryOthersMayWriteUnlessItIsSticky) {
  directory("shared", 0777);
  file("budget");
  link(at("budget"), "shared/link");
  EXPECT_EQ(find(at("shared/link")), "untrusted: " + at("shared/link"));
  // Further on the way than the last name too.
  link(at("shared/link"), "first");
  // The link refused is named, not the one asked for: first itself is followed, as root_ has mode
  // 0755.
  EXPECT_EQ(find(at("first")), "untrusted: " + at("shared/link"));
  ASSERT_EQ(chmod(at("shared").c_str(), 01777), 0);
  EXPECT_EQ(find(at("first")), at("budget"));
  // A plain file in such a directory is found: it is the store itself.
  file("shared/plain");
  EXPECT_EQ(find(at("shared/plain")), at("shared/plain"));
}

TEST_F(FindStore, WhatIsNotAStoreIsNamedOrFailsWithItsReason) {
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  directory("dir");
  // The target is relative, so this link leads to itself and the walk has to give up with ELOOP.
  link("loop", "loop");
  link("missing", "dangling");
  file("file");
  EXPECT_EQ(find(at("fifo")), "not a file: " + at("fifo"));
  EXPECT_EQ(find(at("dir")), "failed: " + std::to_string(EISDIR));
  EXPECT_EQ(find(at("loop")), "failed: " + std::to_string(ELOOP));
  EXPECT_EQ(find(at("dangling")), "failed: " + std::to_string(ENOENT));
  EXPECT_EQ(find(at("file/store")), "failed: " + std::to_string(ENOTDIR));
  EXPECT_EQ(find(at(std::string(300, 'x'))), "failed: " + std::to_string(ENAMETOOLONG));
}

}  // namespace
