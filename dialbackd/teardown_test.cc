#include "dialbackd/teardown.h"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace dialbackd {
namespace {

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

TEST(PidList, GrowsOneEntryAtATimeKeepingOrder) {
  pid_list list;
  EXPECT_TRUE(list.empty());
  for (int id = 1; id <= 100; ++id) ASSERT_TRUE(list.append(id));
  ASSERT_EQ(list.count, 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(list.ids[i], i + 1);
}

// The first word of a process's command line as other processes see it.
std::string program_of(pid_t pid) {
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
    pause();
    _exit(0);
  }
  std::string program = program_of(child);
  ASSERT_FALSE(program.empty());
  pid_list list;
  int found = ppp_pidof_bin_arg(list, program.c_str(), nullptr, nullptr);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_GE(found, 1);
  ASSERT_EQ(list.count, static_cast<std::size_t>(found));
  const int* begin = list.ids.get();
  const int* end = begin + list.count;
  EXPECT_NE(std::find(begin, end, child), end);
  EXPECT_EQ(std::find(begin, end, getpid()), end);
}

}  // namespace
}  // namespace dialbackd
