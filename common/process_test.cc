/*
 * Exercises the process runner with real programs, mostly small /bin/sh scripts that show what
 * they were given through their exit status, their output or a file. read_lines gathers the chunks
 * of run_read_lines for comparison, and the time limit test also collects the runner's own report
 * lines.
 */
#include "common/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Lines = std::vector<std::pair<std::string, bool>>;

Lines read_lines(const char* const argv[], const common::run_options& options = {}) {
  Lines lines;
  // Each chunk is copied into a string, because the view points into the runner's line buffer,
  // which later output overwrites.
  auto collect = [&](std::string_view chunk, bool line_end) { lines.emplace_back(chunk, line_end); };
  // The wait status is dropped here, so a program that cannot be started looks the same as one
  // that prints nothing.
  common::run_read_lines(argv, collect, options);
  return lines;
}

TEST(RunWait, ReturnsTheWaitStatusAndPassesArgumentsUnchanged) {
  // With sh -c the word after the script becomes $0, so $# counts "a b" and "*": it is 2 only if
  // neither was split or expanded.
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
  // The runner hands over a full buffer only when one more character of the line arrives. Exactly
  // max characters and a line feed therefore give one chunk with line_end true, not a full chunk
  // followed by an empty one.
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
  // Set in the parent first, so that the child's entry has to replace one and not merely be added;
  // $HOME shows that the other entries are still passed on.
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
  // Inside $(...) readlink's own standard output is a pipe, so the links are looked up under $$,
  // which remains the id of the main shell.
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
  // Polls for up to about two seconds (100 times 20 ms), since run_detached does not wait for the
  // script and its sleep.
  for (int i = 0; i < 100 && access(marker.c_str(), F_OK) != 0; ++i) usleep(20000);
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);
  unlink(marker.c_str());
  rmdir(dir);
}

TEST(RunDetached, TellsTheProgramsOwnId) {
  char dir[] = "/tmp/runner-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string marker = std::string(dir) + "/pid";
  // $$ is the shell's own id, which must match the one sent back through the pipe and not that of
  // the intermediate child.
  std::string script = "echo $$ > " + marker + "; sleep 0.2";
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  int started = 0;
  ASSERT_EQ(common::run_detached(argv, {}, &started), 0);
  EXPECT_GT(started, 0);
  std::string told;
  // The shell creates the file before it writes to it, so the loop waits for text and not just for
  // the file to exist.
  for (int i = 0; i < 100 && told.empty(); ++i) {
    usleep(20000);
    std::ifstream(marker) >> told;
  }
  EXPECT_EQ(told, std::to_string(started));
  unlink(marker.c_str());
  rmdir(dir);
}

TEST(Spawn, AChildGetsOnlyTheStandardDescriptors) {
  int leaked = open("/dev/null", O_RDONLY);  // no O_CLOEXEC: as a careless starter leaves one
  // Numbers 0 to 2 are the ones a child keeps, so the check below has a meaning only for a higher
  // one.
  ASSERT_GT(leaked, 2);
  // The first test proves that /proc can be read; without it, the second would also pass where
  // nothing is visible there.
  std::string check = "test -e /proc/$$/fd/2 && test ! -e /proc/$$/fd/" + std::to_string(leaked);
  const char* argv[] = {"/bin/sh", "-c", check.c_str(), nullptr};
  EXPECT_EQ(common::run_wait(argv), 0);
  // A time limit takes another path through run_wait and gives the child its own process group, so
  // the check is repeated with one.
  common::run_options limited;
  limited.time_limit_ms = 5000;
  EXPECT_EQ(common::run_wait(argv, limited), 0);
  EXPECT_EQ(read_lines(argv).size(), 0u);
  close(leaked);
}

// The SigBlk and SigIgn masks of a child, as the kernel shows them, of the
// signals 1 to 31 (the C library keeps two of its own above them ignored).
std::vector<unsigned long long> signal_masks() {
  // grep is started directly and reads its own status, so no shell stands between the runner and
  // the masks shown.
  const char* argv[] = {"/bin/grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status", nullptr};
  std::vector<unsigned long long> masks;
  // After the tab comes a hexadecimal mask in which bit n - 1 stands for signal n: SIGTERM, 15,
  // would show as 0x4000.
  for (const auto& [line, end] : read_lines(argv))
    masks.push_back(std::stoull(line.substr(line.find('\t') + 1), nullptr, 16) & 0x7fffffffu);
  return masks;
}

TEST(Spawn, AChildStartsWithAnEmptyMaskAndDefaultActions) {
  sigset_t blocked;
  sigset_t before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGHUP);
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &blocked, &before), 0);
  // An ignored signal stays ignored across exec, unlike one with a handler, so without the
  // runner's reset these two would show up in SigIgn.
  auto hup = signal(SIGHUP, SIG_IGN);
  auto pipe_action = signal(SIGPIPE, SIG_IGN);
  std::vector<unsigned long long> masks = signal_masks();
  // Mask and actions belong to the whole test process, so they are put back for the tests that
  // follow.
  sigprocmask(SIG_SETMASK, &before, nullptr);
  signal(SIGHUP, hup);
  signal(SIGPIPE, pipe_action);
  EXPECT_EQ(masks, (std::vector<unsigned long long>{0, 0}));
}

// A global, because a report_handler is a plain function pointer and gets no context argument.
std::vector<std::string> reported;

void collect_report(const char* line) { reported.emplace_back(line); }

// True once pid has no process or only a zombie, polled for about two seconds. A killed grandchild
// remains a zombie until its new parent reaps it, which this test cannot hasten.
bool gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    // The state letter follows the command name, which is in parentheses and may itself contain
    // one, so the last ')' is sought: in "12 (a) b) Z 1" the letter two places after it is Z.
    std::size_t state = text.rfind(')');
    if (state != std::string::npos && text.compare(state + 2, 1, "Z") == 0) return true;
    usleep(10000);
  }
  return false;
}

TEST(TimeLimit, APassedLimitKillsTheProgramsGroupAndSaysWhich) {
  char dir[] = "/tmp/runner-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string pid_file = std::string(dir) + "/pid";
  // The background sleep shares the shell's process group, and $! records its id. Killing the
  // shell alone would leave it running.
  std::string script = "sleep 100 & echo $! > " + pid_file + "; echo started; sleep 100";
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  common::run_options options;
  options.time_limit_ms = 300;
  reported.clear();
  common::set_report_handler(collect_report);

  // run_wait meets the deadline while it waits for SIGCHLD, run_read_lines while it polls the
  // pipe, which the sleeping programs hold open; the same script goes through both.
  for (bool reading : {false, true}) {
    auto started = std::chrono::steady_clock::now();
    int status;
    Lines lines;
    if (reading) {
      auto collect = [&](std::string_view chunk, bool end) { lines.emplace_back(chunk, end); };
      status = common::run_read_lines(argv, collect, options);
    } else {
      status = common::run_wait(argv, options);
    }
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_LT(took, std::chrono::seconds(10));  // not the program's own 100 s
    if (reading) EXPECT_EQ(lines, (Lines{{"started", true}}));
    // Each run overwrites pid_file, so this is the id of the sleep started by the run just ended.
    std::ifstream pid_text(pid_file);
    pid_t background = 0;
    pid_text >> background;
    ASSERT_GT(background, 0);
    EXPECT_TRUE(gone(background)) << "the program's own child was left running";
  }
  // One line for each of the two runs, with the program named as argv[0] gives it.
  EXPECT_EQ(reported, (std::vector<std::string>(
                          2, "/bin/sh: killed after its time limit of 300 ms\n")));

  // Within its limit a program ends as it would without one.
  reported.clear();
  const char* quick[] = {"/bin/sh", "-c", "exit 3", nullptr};
  int status = common::run_wait(quick, options);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
  EXPECT_EQ(read_lines(quick, options), Lines{});
  EXPECT_TRUE(reported.empty());
  common::set_report_handler(nullptr);
  unlink(pid_file.c_str());
  rmdir(dir);
}

}  // namespace
