/*
 * Exercises the tear-down's helpers one by one, without taking a link down. Command-line matching
 * and list growth run on values in memory, while the address reader gets files made in a scratch
 * directory that each test creates and removes for itself. The finder searches the real /proc, so
 * its test forks a process to be found and has to end it again.
 */
#include "dialbackd/teardown.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dialbackd {
namespace {

// The program is compared as a bare prefix, so "/usr/sbin/pppdx" matches too, while a shell that
// has pppd as its argument does not. The blank closing "unit 12 " keeps unit 120 out, and for the
// same reason a line that ends in "unit 12" without a blank fails.
TEST(CmdlineMatches, ProgramThenFirstThenSecond) {
  struct row {
    const char* text;
    const char* first;
    const char* second;
    bool matches;
  };
  const char* pppd = "/usr/sbin/pppd";
  const row rows[] = {
      {"/usr/sbin/pppd lock unit 12 demand /dev/ttyS1 ", "unit 12 ", nullptr, true},
      {"/usr/sbin/pppd lock unit 12 /dev/ttyS1 ", "unit 12 ", nullptr, true},
      {"/usr/sbin/pppd lock unit 120 demand ", "unit 12 ", nullptr, false},
      {"/usr/sbin/pppd lock unit 12", "unit 12 ", nullptr, false},
      {"pppd lock unit 12 demand ", "unit 12 ", nullptr, false},
      {"/bin/sh /usr/sbin/pppd unit 12 demand ", "unit 12 ", nullptr, false},
      {"/usr/sbin/pppdx unit 12 demand ", "unit 12 ", nullptr, true},
      {"/usr/sbin/pppd ", nullptr, nullptr, true},
      {"/usr/sbin/ppp", nullptr, nullptr, false},
      // The first pattern is looked for behind the program path only.
      {"/usr/sbin/pppd", "pppd", nullptr, false},
      // The second is looked for behind the first's first occurrence.
      {"/usr/sbin/pppd unit 12 demand ", "unit 12 ", "demand", true},
      {"/usr/sbin/pppd demand unit 12 ", "unit 12 ", "demand", false},
      {"/usr/sbin/pppd demand unit 12 ", nullptr, "demand", true},
      {"/usr/sbin/pppd unit 12 x unit 12 demand ", "unit 12 ", "demand", true},
  };
  for (const row& r : rows)
    EXPECT_EQ(cmdline_matches(r.text, pppd, r.first, r.second), r.matches) << r.text;
}

// The ASSERT on each append stops the test before ids is indexed past what was stored.
TEST(PidList, GrowsOneEntryAtATimeKeepingOrder) {
  pid_list list;
  EXPECT_TRUE(list.empty());
  for (int id = 1; id <= 100; ++id) ASSERT_TRUE(list.append(id));
  ASSERT_EQ(list.count, 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(list.ids[i], i + 1);
}

// A scratch directory, removed with what is in it.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char name[] = "/tmp/teardown_test.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  std::string write(const char* name, const std::string& text) const {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the path is handed out.
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name);
  }
  static std::string peer_of(const std::string& file) {
    char address[peer_address_size];
    // Filled beforehand so that a buffer the reader never wrote cannot pass for an empty address.
    std::memset(address, 'X', sizeof address);
    read_peer_address(file.c_str(), address);
    return address;
  }

  std::string dir_;
};

using ReadPeerAddress = ScratchDir;

TEST_F(ReadPeerAddress, TakesTheFirstWordCutAt63Characters) {
  const std::string long_word(100, '7');
  const struct {
    std::string text;
    std::string peer;
  } rows[] = {
      {"10.1.2.3\n", "10.1.2.3"},
      {"10.1.2.3", "10.1.2.3"},
      {" \t\n\v\f\r10.1.2.3 10.9.9.9\n", "10.1.2.3"},
      {"fe80::1\tx", "fe80::1"},
      {long_word + "\n", long_word.substr(0, 63)},
      {std::string(63, 'a') + " b", std::string(63, 'a')},
      {"", ""},
      {" \n\t\n", ""},
  };
  // Each row overwrites the same file, since opening the stream truncates it.
  for (const auto& row : rows)
    EXPECT_EQ(peer_of(write("ppp12.remote", row.text)), row.peer) << row.text;
  EXPECT_EQ(peer_of(path("missing")), "");
}

TEST_F(ReadPeerAddress, ReadsNothingButARegularFileOfItsOwnName) {
  // A FIFO without a writer or an endless device would block or never end:
  // the alarm turns that into a failure instead of a hung test.
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  const std::string secret = write("secret", "s3cret\n");
  ASSERT_EQ(symlink(secret.c_str(), path("to-secret").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", path("to-zero").c_str()), 0);
  ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
  alarm(10);
  for (const char* name : {"fifo", "to-secret", "to-zero", "dir"})
    EXPECT_EQ(peer_of(path(name)), "") << name;
  // Named directly, the device is no link, so here the file type alone has to turn it away.
  EXPECT_EQ(peer_of("/dev/zero"), "");
  alarm(0);
  // The link's target reads well under its own name, so the empty result above came from the link
  // and not from the content.
  EXPECT_EQ(peer_of(secret), "s3cret");
}

// The first word of a process's command line as other processes see it.
std::string program_of(pid_t pid) {
  // Arguments in cmdline are separated by zero bytes, hence the delimiter of getline below.
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::string first;
  std::getline(cmdline, first, '\0');
  return first;
}

TEST(PppPidofBinArg, RefusesAFilledListAndAMissingProgram) {
  pid_list list;
  list.append(7);
  EXPECT_EQ(ppp_pidof_bin_arg(list, "/usr/sbin/pppd", "unit 12 ", nullptr), -1);
  pid_list empty;
  EXPECT_EQ(ppp_pidof_bin_arg(empty, nullptr, nullptr, nullptr), -2);
  EXPECT_TRUE(empty.empty());
}

TEST(PppPidofBinArg, FindsProcessesButNeverItself) {
  // Another process of this very program is found; this one is not.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Keeps the child alive and listed in /proc until the parent kills it; _exit would leave
    // without running the exit handlers inherited from the parent.
    pause();
    _exit(0);
  }
  std::string program = program_of(child);
  ASSERT_FALSE(program.empty());
  pid_list list;
  int found = ppp_pidof_bin_arg(list, program.c_str(), nullptr, nullptr);
  // Ended and reaped before the result is checked, so a failing ASSERT below leaves no paused
  // child behind.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // Other processes of this program may be running, so the number is only bounded from below.
  ASSERT_GE(found, 1);
  ASSERT_EQ(list.count, static_cast<std::size_t>(found));
  const int* begin = list.ids.get();
  const int* end = begin + list.count;
  EXPECT_NE(std::find(begin, end, child), end);
  EXPECT_EQ(std::find(begin, end, getpid()), end);
}

}  // namespace
}  // namespace dialbackd
