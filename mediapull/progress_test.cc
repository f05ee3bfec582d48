#include "mediapull/progress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <limits>
#include <vector>

#include "mediapull/test_support.h"

namespace {

// The "Copying" values a dump writes for count files after the dump script
// left reached in the file.
std::vector<int> copying_values(int max_progress, float reached, int count) {
  float value = reached;
  float step = mediapull::progress_step_for(max_progress, value, count);
  std::vector<int> values;
  for (int i = 0; i < count; ++i) {
    value += step;
    values.push_back(mediapull::progress_int(value));
  }
  return values;
}

TEST(Progress, StepsFromWhatTheScriptLeftToTheMaximum) {
  EXPECT_EQ(copying_values(100, 60.0f, 4), (std::vector<int>{70, 80, 90, 100}));
  EXPECT_EQ(copying_values(100, 0.0f, 4), (std::vector<int>{25, 50, 75, 100}));
  EXPECT_EQ(copying_values(100, 0.0f, 3), (std::vector<int>{33, 66, 100}));
  EXPECT_EQ(copying_values(10, 12.5f, 2), (std::vector<int>{11, 10}));  // truncation toward zero
  EXPECT_EQ(copying_values(-100, 0.0f, 3), (std::vector<int>{-33, -66, -100}));
}

TEST(Progress, IntegerFormClampsAndNotANumberGivesZero) {
  constexpr float infinity = std::numeric_limits<float>::infinity();
  struct {
    float value;
    std::int32_t shown;
  } cases[] = {
      {99.99f, 99},        {-0.5f, 0},           {-1.5f, -1},
      {2147483520.0f, 2147483520},                // the largest float below 2^31
      {2147483648.0f, INT32_MAX},                 {1e20f, INT32_MAX},
      {infinity, INT32_MAX},                      {-2147483648.0f, INT32_MIN},
      {-1e20f, INT32_MIN},                        {-infinity, INT32_MIN},
      {std::nanf(""), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(mediapull::progress_int(c.value), c.shown) << c.value;
}

TEST(ProgressFile, RewrittenWholeAndItsFirstNumberReadBack) {
  mediapull_test::scratch_dir dir;
  std::string path = dir / "progress";
  ASSERT_TRUE(mediapull::write_progress(path.c_str(), "%d\nCopying %s", 12, "a-long-name.JPG"));
  ASSERT_TRUE(mediapull::write_progress(path.c_str(), "%d\nmounting.. %d times", 0, 3));
  EXPECT_EQ(mediapull_test::read_file(path), "0\nmounting.. 3 times");
  // Replaced, not rewritten: a reader holding the old file keeps the old
  // content; the file keeps its mode; nothing is left beside it.
  std::ifstream held(path);
  ASSERT_EQ(chmod(path.c_str(), 0604), 0);
  ASSERT_TRUE(mediapull::write_progress(path.c_str(), "%d\nCopying %s", 50, "IMG_0001.JPG"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(held), {}), "0\nmounting.. 3 times");
  EXPECT_EQ(mediapull_test::read_file(path), "50\nCopying IMG_0001.JPG");
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0604u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_FALSE(mediapull::write_progress("", "%d\n", 1));
  EXPECT_FALSE(mediapull::write_progress((dir / "no/such").c_str(), "%d\n", 1));

  struct {
    std::string content;
    float value;
  } cases[] = {
      {"60\ndumping", 60.0f}, {"  42.75\n", 42.75f}, {"7", 7.0f},
      {"junk\n12", 0.0f},     {"", 0.0f},            {"1e3x", 1000.0f},
  };
  for (const auto& c : cases) {
    mediapull_test::write_file(path, c.content);
    std::optional<float> read = mediapull::read_progress(path.c_str());
    ASSERT_TRUE(read) << c.content;
    EXPECT_EQ(*read, c.value) << c.content;
  }
  mediapull_test::write_file(path, "nan\n");
  EXPECT_TRUE(std::isnan(*mediapull::read_progress(path.c_str())));
  EXPECT_FALSE(mediapull::read_progress((dir / "missing").c_str()));
  EXPECT_FALSE(mediapull::read_progress(""));
}

}  // namespace
