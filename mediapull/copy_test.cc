#include "mediapull/copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/fixed_text.h"
#include "common/unique_fd.h"
#include "mediapull/test_support.h"

namespace {

using mediapull_test::read_file;
using mediapull_test::write_file;

struct copy_outcome {
  int result;
  std::string out;
  std::string err;
};

// A destination directory as the dump opens it.
struct target_dir {
  common::unique_fd fd;
  mediapull::copy_target target;
  explicit target_dir(const std::string& path, std::size_t room = 200)
      : fd(open(path.c_str(), O_RDONLY | O_DIRECTORY)) {
    target.directory = fd.get();
    target.room = room;
  }
};

copy_outcome copy(const std::string& source, const std::string& name, const target_dir& to,
                  std::optional<dev_t> device = std::nullopt, bool cut = false,
                  const volatile std::sig_atomic_t* stop = nullptr) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int result = mediapull::copy_file(source.c_str(), cut, name, to.target, device, stop);
  return {result, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
}

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CopyFile, CopiesByteForByteToANewFileOfMode0644) {
  mediapull_test::scratch_dir dir;
  std::filesystem::create_directory(dir / "out");
  target_dir out(dir / "out");
  std::mt19937 random(5);
  for (std::size_t size : {std::size_t{0}, std::size_t{255}, std::size_t{(3 << 20) + 7}}) {
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(random());
    std::string source = dir / ("source" + std::to_string(size));
    write_file(source, data);
    for (mode_t mask : {022, 077, 0}) {  // exactly 0644 whatever the mask
      std::string name = "target" + std::to_string(size) + "-" + std::to_string(mask);
      mode_t old_mask = umask(mask);
      copy_outcome done = copy(source, name, out);
      umask(old_mask);
      EXPECT_EQ(done.result, 0);
      EXPECT_EQ(done.out + done.err, "");
      EXPECT_EQ(read_file(dir / ("out/" + name)), data) << size;
      struct stat status;
      ASSERT_EQ(stat((dir / ("out/" + name)).c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 07777, 0644u) << mask;
    }
  }
  EXPECT_EQ(listing(dir / "out").size(), 9u);  // no temporary file left
}

TEST(CopyFile, ANameTakenGetsAFreeVariantAndNothingIsOverwritten) {
  mediapull_test::scratch_dir dir;
  std::filesystem::create_directory(dir / "out");
  target_dir out(dir / "out");
  write_file(dir / "out/IMG_0001.JPG", "old");
  write_file(dir / "out/IMG_0001~1.JPG", "old variant");
  write_file(dir / "out/README", "old");
  write_file(dir / "one", "first");
  write_file(dir / "two", "second");
  EXPECT_EQ(copy(dir / "one", "IMG_0001.JPG", out).result, 0);
  EXPECT_EQ(copy(dir / "two", "IMG_0001.JPG", out).result, 0);
  EXPECT_EQ(copy(dir / "one", "README", out).result, 0);
  EXPECT_EQ(listing(dir / "out"),
            (std::vector<std::string>{"IMG_0001.JPG", "IMG_0001~1.JPG", "IMG_0001~2.JPG",
                                      "IMG_0001~3.JPG", "README", "README~1"}));
  EXPECT_EQ(read_file(dir / "out/IMG_0001.JPG"), "old");
  EXPECT_EQ(read_file(dir / "out/IMG_0001~1.JPG"), "old variant");
  EXPECT_EQ(read_file(dir / "out/IMG_0001~2.JPG"), "first");
  EXPECT_EQ(read_file(dir / "out/IMG_0001~3.JPG"), "second");
  EXPECT_EQ(read_file(dir / "out/README~1"), "first");
}

TEST(CopyFile, ReportsASourceItCannotUseOrATargetItCannotWriteAndLeavesNothing) {
  mediapull_test::scratch_dir dir;
  std::filesystem::create_directory(dir / "out");
  target_dir out(dir / "out");
  write_file(dir / "source", "new");
  std::filesystem::create_symlink(dir / "source", dir / "link");
  std::filesystem::create_directory(dir / "directory");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);  // no writer ever comes
  struct stat source_status;
  ASSERT_EQ(stat((dir / "source").c_str(), &source_status), 0);
  target_dir nowhere(dir / "no-such-dir");
  struct {
    std::string source;
    const target_dir& to;
    std::optional<dev_t> device;
    bool cut;
    std::string message;
  } cases[] = {
      // The reasons in the C library's own words.
      {dir / "missing", out, std::nullopt, false, std::strerror(ENOENT)},
      {dir / "link", out, std::nullopt, false, std::strerror(ELOOP)},
      {dir / "directory", out, std::nullopt, false, std::strerror(EINVAL)},
      {dir / "fifo", out, std::nullopt, false, std::strerror(EINVAL)},
      {dir / "source", out, source_status.st_dev + 1, false, std::strerror(EXDEV)},
      {dir / "source", out, std::nullopt, true, std::strerror(ENAMETOOLONG)},
      {dir / "source", nowhere, std::nullopt, false, std::strerror(EBADF)},
  };
  for (const auto& c : cases) {
    alarm(10);  // a source that blocks its open ends the test here
    copy_outcome done = copy(c.source, "fresh", c.to, c.device, c.cut);
    alarm(0);
    EXPECT_EQ(done.result, mediapull::copy_failed);
    EXPECT_EQ(done.err, "error:: " + c.message + "\n");
    EXPECT_EQ(done.out, c.source + "\n");
    EXPECT_EQ(listing(dir / "out"), std::vector<std::string>{});
  }
  EXPECT_EQ(copy(dir / "source", "fresh", out, source_status.st_dev).result, 0);

  volatile std::sig_atomic_t stop = SIGTERM;
  copy_outcome stopped = copy(dir / "source", "stopped", out, std::nullopt, false, &stop);
  EXPECT_EQ(stopped.result, mediapull::copy_stopped);
  EXPECT_EQ(stopped.out + stopped.err, "");
  EXPECT_EQ(listing(dir / "out"), std::vector<std::string>{"fresh"});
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

TEST(DestinationName, VariantsAndCutsKeepTheExtensionAndWholeCharacters) {
  std::string long_stem(120, 's');
  std::string accented;  // "é" is two bytes
  for (int i = 0; i < 60; ++i) accented += "\xc3\xa9";
  struct {
    std::string name;
    unsigned variant;
    std::size_t room;
    std::string expected;
  } cases[] = {
      {"IMG_0001.JPG", 0, 200, "IMG_0001.JPG"},
      {"IMG_0001.JPG", 1, 200, "IMG_0001~1.JPG"},
      {"IMG_0001.JPG", 12, 200, "IMG_0001~12.JPG"},
      {"clip.tar.gz", 2, 200, "clip.tar~2.gz"},
      {".hidden", 1, 200, ".hidden~1"},            // a leading dot is no extension
      {"noext", 3, 200, "noext~3"},
      {"a." + std::string(20, 'e'), 1, 200, "a." + std::string(20, 'e') + "~1"},  // too long
      {long_stem + ".HEIC", 0, 100, long_stem.substr(0, 95) + ".HEIC"},
      {long_stem + ".HEIC", 7, 100, long_stem.substr(0, 93) + "~7.HEIC"},
      {accented + ".JPG", 0, 100, accented.substr(0, 96) + ".JPG"},
      {accented + ".JPG", 0, 101, accented.substr(0, 96) + ".JPG"},  // not half of an "é"
  };
  for (const auto& c : cases) {
    char field[256];
    ASSERT_TRUE(mediapull::destination_name(c.name, c.variant, c.room, field)) << c.name;
    EXPECT_EQ(std::string(field), c.expected) << c.name << " " << c.variant;
    EXPECT_LE(std::strlen(field), c.room);
  }
}

}  // namespace
