#include "mediapull/copy.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fixed_text.h"
#include "common/unique_fd.h"
#include "mediapull/dump.h"
#include "mediapull/test_support.h"

namespace {

using mediapull_test::read_file;
using mediapull_test::write_file;

mediapull::media_file entry_for(const std::string& path) {
  mediapull::media_file entry{};
  common::field_copy(entry.path, path);
  return entry;
}

struct copy_outcome {
  int result;
  std::string out;
  std::string err;
};

copy_outcome copy(const mediapull::media_file& entry, const std::string& destination,
                  std::optional<dev_t> device = std::nullopt) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int result = mediapull::copy_file(entry, destination.c_str(), device);
  return {result, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
}

TEST(CopyFile, CopiesByteForByteToANewFileOfMode0644) {
  mediapull_test::scratch_dir dir;
  std::mt19937 random(5);
  for (std::size_t size : {std::size_t{0}, std::size_t{255}, std::size_t{(3 << 20) + 7}}) {
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(random());
    std::string source = dir / ("source" + std::to_string(size));
    write_file(source, data);
    for (mode_t mask : {022, 077, 0}) {  // exactly 0644 whatever the mask
      std::string target = dir / ("target" + std::to_string(size) + "-" + std::to_string(mask));
      mode_t old_mask = umask(mask);
      copy_outcome done = copy(entry_for(source), target);
      umask(old_mask);
      EXPECT_EQ(done.result, 0);
      EXPECT_EQ(done.out + done.err, "");
      EXPECT_EQ(read_file(target), data) << size;
      struct stat status;
      ASSERT_EQ(stat(target.c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 07777, 0644u) << mask;
    }
  }
}

TEST(CopyFile, NeverOverwritesAndReportsOnlyASourceItCannotUse) {
  mediapull_test::scratch_dir dir;
  write_file(dir / "source", "new");
  write_file(dir / "target", "old");
  EXPECT_EQ(copy(entry_for(dir / "source"), dir / "target").result, -1);
  EXPECT_EQ(read_file(dir / "target"), "old");
  EXPECT_EQ(copy(entry_for(dir / "source"), dir / "no/such/dir/target").out, "");

  std::filesystem::create_symlink(dir / "source", dir / "link");
  std::filesystem::create_directory(dir / "directory");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);  // no writer ever comes
  struct stat source_status;
  ASSERT_EQ(stat((dir / "source").c_str(), &source_status), 0);
  mediapull::media_file cut = entry_for(dir / "source");
  cut.path_cut = true;
  struct {
    mediapull::media_file entry;
    std::optional<dev_t> device;
    std::string message;
  } cases[] = {
      {entry_for(dir / "missing"), std::nullopt, "No such file or directory"},
      {entry_for(dir / "link"), std::nullopt, "Too many levels of symbolic links"},
      {entry_for(dir / "directory"), std::nullopt, "Invalid argument"},
      {entry_for(dir / "fifo"), std::nullopt, "Invalid argument"},
      {entry_for(dir / "source"), source_status.st_dev + 1, "Invalid cross-device link"},
      {cut, std::nullopt, "File name too long"},
  };
  for (const auto& c : cases) {
    std::string target = dir / "fresh";
    alarm(10);  // a source that blocks its open ends the test here
    copy_outcome done = copy(c.entry, target, c.device);
    alarm(0);
    EXPECT_EQ(done.result, -1);
    EXPECT_EQ(done.err, "error:: " + c.message + "\n");
    EXPECT_EQ(done.out, std::string(c.entry.path) + "\n");
    EXPECT_FALSE(std::filesystem::exists(target));
  }
  EXPECT_EQ(copy(entry_for(dir / "source"), dir / "fresh", source_status.st_dev).result, 0);
}

TEST(CopyStream, HandsBackTheErrorOfAFailedReadOrWrite) {
  mediapull_test::scratch_dir dir;
  write_file(dir / "data", "some bytes");
  common::unique_fd data(open((dir / "data").c_str(), O_RDONLY));
  common::unique_fd full(open("/dev/full", O_WRONLY));
  common::unique_fd directory(open(dir.path.c_str(), O_RDONLY | O_DIRECTORY));
  common::unique_fd null(open("/dev/null", O_WRONLY));
  EXPECT_EQ(mediapull::copy_stream(data.get(), full.get()), ENOSPC);
  EXPECT_EQ(mediapull::copy_stream(directory.get(), null.get()), EISDIR);
}

TEST(FormatDestination, CutsAtTheFieldWithinTheName) {
  std::string location = "/storage/" + std::string(100, 'l');
  std::string name(200, 'n');
  char field[256];
  mediapull::format_destination(field, location.c_str(), name.c_str());
  std::string expected = location + "/.gtkpod/musicdump/DCIM/" + name;
  EXPECT_EQ(std::string(field), expected.substr(0, 255));
  mediapull::format_destination(field, "/s", "IMG.JPG");
  EXPECT_STREQ(field, "/s/.gtkpod/musicdump/DCIM/IMG.JPG");
}

}  // namespace
