/*
 * Runs parse_command_line over a table of argument lists and compares both flags with the expected
 * pair. The helper builds the argument vector as a process gets it, program name first and null
 * last. Refused rows expect both flags false, even where a valid flag came before the bad
 * argument.
 */
#include "dialbackd/startup.h"

#include <gtest/gtest.h>
#include <initializer_list>
#include <vector>

namespace dialbackd {
namespace {

start_options parse(std::initializer_list<const char*> args) {
  std::vector<const char*> argv{"dialbackd"};
  argv.insert(argv.end(), args);
  argv.push_back(nullptr);
  // The count leaves out the closing null: one argument gives a vector of three and a count of 2.
  return parse_command_line(static_cast<int>(argv.size() - 1), argv.data());
}

TEST(ParseCommandLine, DashDAndDashFEachAtMostOnceElseNeither) {
  const struct {
    std::initializer_list<const char*> args;
    bool debug;
    bool foreground;
  } rows[] = {
      {{}, false, false},
      {{"-d"}, true, false},
      {{"-f"}, false, true},
      {{"-d", "-f"}, true, true},
      {{"-f", "-d"}, true, true},
      {{"-df"}, true, true},
      {{"-fd"}, true, true},
      // Anything else: as without arguments, the way a bad line always was.
      {{"-d", "-d"}, false, false},
      {{"-dd"}, false, false},
      {{"-f", "-f"}, false, false},
      {{"-df", "-d"}, false, false},
      {{"-D"}, false, false},
      {{"-dx"}, false, false},
      {{"x"}, false, false},
      {{"-d", "x"}, false, false},
      {{"--", "-d"}, false, false},
      {{"-"}, false, false},
      {{"-dfd"}, false, false},
  };
  for (const auto& row : rows) {
    start_options got = parse(row.args);
    std::string line;
    for (const char* arg : row.args) line += std::string(arg) + " ";
    EXPECT_EQ(got.debug, row.debug) << line;
    EXPECT_EQ(got.foreground, row.foreground) << line;
  }
}

}  // namespace
}  // namespace dialbackd
