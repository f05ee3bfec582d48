/*
 * Checks the status text from both ends: the exact bytes format_status produces for a filled
 * record, and what the two readers make of a text written out by hand. The lookup rows share one
 * text and vary only the sender and the mark.
 */
#include "dialbackd/status_file.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace dialbackd {
namespace {

status_line line(long seq, const char* name, long type, int result, int sender, long long time) {
  status_line made;
  made.seq = seq;
  // The name must fit 16 bytes with its zero, so 15 characters at most.
  std::strcpy(made.name, name);
  made.type = type;
  made.result = result;
  made.sender = sender;
  made.time = time;
  return made;
}

TEST(StatusFile, FormatsTheDaemonTheLinkAndTheNewestCommandsFirst) {
  status_record record;
  record.daemon = 567;
  record.link = "up";
  record.written = 1700000003;
  record.lines[0] = line(7, "connect", 2, 0, 1234, 1700000003);
  record.lines[1] = line(0, "link-lost", 0, 0, 0, 1700000002);
  record.lines[2] = line(6, "disconnect", 3, 0, 0, 1700000001);
  record.count = 3;
  char text[512];
  std::size_t length = format_status(record, text, sizeof text);
  EXPECT_EQ(std::string(text, length),
            "daemon 567\nppp12 up\nwritten 1700000003\n"
            "command 7 connect 2 0 1234 1700000003\n"
            "command 0 link-lost 0 0 0 1700000002\n"
            "command 6 disconnect 3 0 0 1700000001\n");
  // The three header lines take 39 bytes and fit in 40; the first command line needs 38 more,
  // which brings the total to 77 and the result to 0.
  EXPECT_EQ(format_status(record, text, 40), 0u);  // does not fit: nothing half written
}

TEST(StatusFile, ASenderFindsOnlyItsOwnCommandAfterItsMark) {
  const std::string text =
      "daemon 567\nppp12 down\nwritten 1700000009\n"
      "command 9 connect 1 5 4000 1700000009\n"
      "command 8 disconnect 3 0 0 1700000005\n"
      "command 0 link-lost 0 0 4000 1700000004\n"
      "command 4 connect 1 0 4000 1700000001\n";
  status_mark mark = read_status_mark(text);
  EXPECT_EQ(mark.daemon, 567);
  EXPECT_EQ(mark.seq, 9);

  // The link-lost line names sender 4000 too, but its sequence 0 must never match.
  const struct {
    int sender;
    status_mark mark;
    bool found;
    int result;
  } rows[] = {
      {4000, {567, 8}, true, 5},    // its connect, newer than the mark
      {4000, {567, 4}, true, 5},    // the newest of its own lines
      {4000, {567, 9}, false, 0},   // nothing of it since the mark
      {4000, {111, 20}, true, 5},   // another daemon wrote the mark
      {4001, {567, 0}, false, 0},   // somebody else's
      {0, {567, 0}, false, 0},      // 0 stands for an unknown sender, never a match
  };
  for (const auto& row : rows) {
    int result = -1;
    EXPECT_EQ(find_status_result(text, row.sender, row.mark, result), row.found)
        << row.sender << " " << row.mark.seq;
    if (row.found) EXPECT_EQ(result, row.result);
  }
  int result = -1;
  // An empty mark has daemon 0 and sequence 0, so it rules out no numbered line. The lookups below
  // fail for the text alone: nothing in it, no daemon line, or a result that is no number.
  EXPECT_FALSE(find_status_result("", 4000, {}, result));
  EXPECT_FALSE(find_status_result("command 9 connect 1 5 4000 1\n", 4000, {}, result))
      << "a line without the daemon's own is no status";
  EXPECT_FALSE(find_status_result("daemon 5\ncommand 9 connect 1 x 4000 1\n", 4000, {}, result));
  EXPECT_EQ(read_status_mark("").seq, 0);
}

}  // namespace
}  // namespace dialbackd
