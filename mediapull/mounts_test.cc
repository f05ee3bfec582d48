#include "mediapull/mounts.h"

#include <gtest/gtest.h>

#include <climits>
#include <sys/sysmacros.h>

#include "mediapull/test_support.h"

namespace {

TEST(Mounts, TheDeviceCountsOnlyWithItsTypeExactlyOnTheMountPoint) {
  mediapull_test::scratch_dir dir;
  std::string table = dir / "mounts";
  std::string overlay = "overlay /usr overlay rw,lowerdir=" + std::string(300, 'l') + " 0 0\n";
  struct {
    std::string lines;
    int device;    // is_mounted
    int anything;  // anything_mounted
  } cases[] = {
      {"ifuse /tmp/idevice_abc fuse.ifuse rw,nosuid,nodev 0 0\n", 1, 1},
      {overlay + std::string(400, 's') + " /tmp/idevice_abc fuse.ifuse rw 0 0\n", 1, 1},
      {"bindfs /tmp/idevice_abc fuse rw 0 0\n", 0, 1},
      {"ifuse /tmp/idevice_abcd fuse.ifuse rw 0 0\n", 0, 0},  // another device's mount point
      {"/tmp/idevice_abc /mnt fuse.ifuse rw 0 0\n", 0, 0},    // named in another field
      {"tmpfs /tmp/idevice_abc/DCIM tmpfs rw 0 0\n", 0, 1},   // below it
      {"x /tmp/idevice_abc\\040x fuse.ifuse rw 0 0\n", 0, 0},  // an escaped blank
      {"tmpfs /tmp tmpfs rw 0 0\nbroken-line\n\n", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    mediapull_test::write_file(table, c.lines);
    EXPECT_EQ(mediapull::is_mounted("/tmp/idevice_abc", table.c_str()), c.device) << c.lines;
    EXPECT_EQ(mediapull::anything_mounted("/tmp/idevice_abc", table.c_str()), c.anything)
        << c.lines;
  }
  // The kernel's escapes, decoded once: a blank, a tab, and a backslash
  // that the name itself has before "040".
  struct {
    std::string line;
    std::string point;
  } escaped[] = {
      {"x /tmp/a\\040b fuse.ifuse rw 0 0\n", "/tmp/a b"},
      {"x /tmp/a\\011b fuse.ifuse rw 0 0\n", "/tmp/a\tb"},
      {"x /tmp/a\\134040b fuse.ifuse rw 0 0\n", "/tmp/a\\040b"},
  };
  for (const auto& c : escaped) {
    mediapull_test::write_file(table, c.line);
    EXPECT_EQ(mediapull::is_mounted(c.point.c_str(), table.c_str()), 1) << c.line;
  }

  std::string missing = dir / "missing";
  EXPECT_EQ(mediapull::is_mounted("/tmp/idevice_abc", missing.c_str()), -1);
  EXPECT_EQ(mediapull::anything_mounted("/tmp/idevice_abc", missing.c_str()), -1);
}

TEST(Mounts, TheDevicesNumberComesFromTheKernelsTableForItsLastMountThere) {
  mediapull_test::scratch_dir dir;
  std::string table = dir / "mountinfo";
  const std::string root = "22 1 0:21 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n";
  struct {
    std::string lines;
    dev_t device;
  } cases[] = {
      {root + "40 22 0:45 / /tmp/idevice_abc rw,nosuid,nodev shared:9 - fuse.ifuse ifuse rw\n",
       makedev(0, 45)},
      // No optional fields; a major above 255.
      {"40 22 259:3 / /tmp/idevice_abc rw - fuse.ifuse ifuse rw\n", makedev(259, 3)},
      // The last mount on the point is the one the dump reads.
      {"40 22 0:45 / /tmp/idevice_abc rw - fuse.ifuse x rw\n"
       "41 40 0:46 / /tmp/idevice_abc rw master:3 shared:4 - fuse.ifuse x rw\n",
       makedev(0, 46)},
      {"40 22 0:45 / /tmp/idevice_abc rw - fuse.bindfs x rw\n", 0},  // another type
      {"40 22 0:45 / /tmp/idevice_abcd rw - fuse.ifuse x rw\n", 0},  // another point
      {"40 22 0:45 / /tmp/idevice_abc rw shared:9\n", 0},             // cut before its type
      {"40 22 0x2d / /tmp/idevice_abc rw - fuse.ifuse x rw\n", 0},    // no device number
      {"x /tmp/idevice_abc fuse.ifuse rw 0 0\n", 0},                 // /proc/mounts' format
      {"", 0},
  };
  for (const auto& c : cases) {
    mediapull_test::write_file(table, c.lines);
    EXPECT_EQ(mediapull::mounted_device("/tmp/idevice_abc", table.c_str()), c.device) << c.lines;
  }
  mediapull_test::write_file(table, "40 22 0:45 / /tmp/a\\040b rw - fuse.ifuse x rw\n");
  EXPECT_EQ(mediapull::mounted_device("/tmp/a b", table.c_str()), makedev(0, 45));
  EXPECT_EQ(mediapull::mounted_device("/tmp/idevice_abc", (dir / "missing").c_str()), 0u);
}

TEST(Mounts, TheListedPathResolvesTheDirectoryOfTheMountPoint) {
  mediapull_test::scratch_dir dir;
  std::filesystem::create_directories(dir / "var/tmp");
  std::filesystem::create_directory_symlink("var/tmp", dir / "tmp");
  struct {
    std::string mount_point;
    std::string listed;
  } cases[] = {
      {dir / "tmp/idevice_abc", dir / "var/tmp/idevice_abc"},  // listed under the real path
      {dir / "var/tmp/idevice_abc", dir / "var/tmp/idevice_abc"},
      {dir / "missing/idevice_abc", dir / "missing/idevice_abc"},  // the text itself
      {"/idevice_abc", "/idevice_abc"},
  };
  for (const auto& c : cases) {
    char listed[PATH_MAX];
    mediapull::listed_path(c.mount_point.c_str(), listed);
    EXPECT_EQ(std::string(listed), c.listed) << c.mount_point;
  }
}

TEST(Mounts, MountedOverWhenThePointLiesOnAnotherFileSystemThanItsDirectory) {
  mediapull_test::scratch_dir dir;
  std::filesystem::create_directory(dir / "point");
  EXPECT_FALSE(mediapull::mounted_over((dir / "point").c_str()));
  EXPECT_TRUE(mediapull::mounted_over("/proc"));  // a file system of its own
  EXPECT_TRUE(mediapull::mounted_over((dir / "missing").c_str()));  // cannot tell: refuse
}

}  // namespace
