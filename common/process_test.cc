#include "common/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Lines = std::vector<std::pair<std::string, bool>>;

Lines read_lines(const char* const argv[], const common::run_options& options = {}) {
  Lines lines;
  auto collect = [&](std::string_view chunk, bool line_end) { lines.emplace_back(chunk, line_end); };
  common::run_read_lines(argv, collect, options);
  return lines;
}

TEST(RunWait, ReturnsTheWaitStatusAndPassesArgumentsUnchanged) {
  const char* argv[] = {"/bin/sh", "-c", "exit $#", "sh", "a b", "*", nullptr};
  int status = common::run_wait(argv);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

TEST(RunWait, FindsAProgramThroughThePathAndReportsOneThatIsMissing) {
  const char* found[] = {"true", nullptr};
  EXPECT_EQ(common::run_wait(found), 0);
  const char* missing[] = {"/nonexistent/program", nullptr};
  int status = common::run_wait(missing);
  // qemu-user runs posix_spawn's vfork as a fork and so loses the exec
  // error; the child then ends with 127 instead.
  EXPECT_TRUE(status == -1 || (WIFEXITED(status) && WEXITSTATUS(status) == 127)) << status;
}

TEST(RunReadLines, SplitsLinesAndHandsOverALastLineWithoutLineFeed) {
  const char* argv[] = {"printf", "one\n\ntwo", nullptr};
  EXPECT_EQ(read_lines(argv), (Lines{{"one", true}, {"", true}, {"two", false}}));
}

TEST(RunReadLines, HandsOverLongLinesInChunksWithNothingDropped) {
  const std::size_t max = common::max_line;
  std::string full(max, 'x');
  struct {
    std::string output;
    Lines chunks;
  } cases[] = {
      {full + "\nnext\n", {{full, true}, {"next", true}}},
      {full, {{full, false}}},  // a last line without a line feed, of exactly the chunk size
      {full + "y", {{full, false}, {"y", false}}},
      {full + full + "\n", {{full, false}, {full, true}}},
      {full + std::string(100, 'z') + "\nnext", {{full, false}, {std::string(100, 'z'), true},
                                                  {"next", false}}},
  };
  for (const auto& c : cases) {
    const char* argv[] = {"printf", "%s", c.output.c_str(), nullptr};
    EXPECT_EQ(read_lines(argv), c.chunks) << c.output.size();
  }
}

TEST(RunReadLines, AddsAnEnvironmentEntryForTheChildAlone) {
  setenv("RUNNER_PROBE", "parent", 1);
  const char* argv[] = {"/bin/sh", "-c", "echo \"$RUNNER_PROBE\"; echo \"$HOME\"", nullptr};
  common::run_options options;
  options.extra_env = "RUNNER_PROBE=child";
  Lines lines = read_lines(argv, options);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, "child");
  EXPECT_EQ(lines[1].first, getenv("HOME") ? getenv("HOME") : "");
  EXPECT_STREQ(getenv("RUNNER_PROBE"), "parent");
}

TEST(RunReadLines, DiscardingOutputStillReadsStandardOutput) {
  const char* argv[] = {"/bin/sh", "-c", "echo err >&2; echo out", nullptr};
  common::run_options options;
  options.discard_output = true;
  EXPECT_EQ(read_lines(argv, options), (Lines{{"out", true}}));
}

TEST(RunWait, DiscardedOutputGoesToTheNullDevice) {
  const char* argv[] = {"/bin/sh", "-c", "test \"$(readlink /proc/$$/fd/1)\" = /dev/null && "
                        "test \"$(readlink /proc/$$/fd/2)\" = /dev/null", nullptr};
  common::run_options options;
  options.discard_output = true;
  EXPECT_EQ(common::run_wait(argv, options), 0);
}

TEST(RunDetached, LeavesNoChildBehind) {
  char dir[] = "/tmp/runner-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string marker = std::string(dir) + "/ran";
  std::string script = "sleep 0.2; echo $PPID > " + marker;
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  ASSERT_EQ(common::run_detached(argv), 0);
  // The program is not our child: there is nothing for us to wait for.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  for (int i = 0; i < 100 && access(marker.c_str(), F_OK) != 0; ++i) usleep(20000);
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);
  unlink(marker.c_str());
  rmdir(dir);
}

}  // namespace
