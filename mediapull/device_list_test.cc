#include "mediapull/device_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mediapull::device_entry;
using mediapull::device_list;

struct fields {
  int id;
  unsigned product_id;
  unsigned location;
  std::string serial;
  bool operator==(const fields&) const = default;
};

fields parsed(const std::string& piece) {
  device_entry entry{};
  mediapull::parse_device_line(piece.c_str(), entry);
  return {entry.id, entry.product_id, entry.location, entry.serial};
}

std::vector<fields> entries(const device_list& head) {
  std::vector<fields> found;
  for (const device_entry* e = head.get(); e != nullptr; e = e->next)
    found.push_back({e->id, e->product_id, e->location, e->serial});
  return found;
}

TEST(ParseDeviceLine, OddLines) {
  std::string serial43(43, 'A');
  struct {
    std::string piece;
    fields expected;
  } cases[] = {
      {"<MuxDevice: ID 3 ProdID 12a8 Serial 'abc123' Location 1d100000>\n",
       {3, 0x12a8, 0x1d100000, "abc123"}},
      {"<MuxDevice:ID -4 ProdID 0x12A8\tSerial\n'X' Location 0x2>", {-4, 0x12a8, 2, "X"}},
      {"<MuxDevice: ID 7 ProdID 5 Serial 'ab-cd' Location 9>", {7, 5, 0, "ab"}},
      {"<MuxDevice: ID 7 ProdID 5 Serial '' Location 9>", {7, 5, 0, ""}},
      {"<MuxDevice: ID 7 ProdID zz Serial 'a' Location 9>", {7, 0, 0, ""}},
      {"Devices attached:\n", {0, 0, 0, ""}},
      {"", {0, 0, 0, ""}},
      {"<MuxDevice: ID 1 ProdID 1 Serial '" + serial43 + "B' Location 5>",
       {1, 1, 0, serial43}},  // cut to 43; the rest of the piece is not parsed
      {"<MuxDevice: ID 99999999999 ProdID fffffffff Serial 'a' Location 1>",
       {parsed("<MuxDevice: ID 99999999999").id, 0xffffffff, 1, "a"}},  // no crash; scanf's values
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.piece), c.expected) << c.piece;
}

TEST(AddDeviceLine, ListRunsInReverseOrderAndLongLinesGiveOneEntryPerPiece) {
  device_list head;
  ASSERT_TRUE(mediapull::add_device_line(
      head, "<MuxDevice: ID 1 ProdID 12a8 Serial 'first' Location 10>", false));
  ASSERT_TRUE(mediapull::add_device_line(
      head, "<MuxDevice: ID 2 ProdID 12ab Serial 'second' Location 20>", false));
  EXPECT_EQ(entries(head), (std::vector<fields>{{2, 0x12ab, 0x20, "second"},
                                                {1, 0x12a8, 0x10, "first"}}));

  struct {
    std::size_t length;
    bool cut;
    std::size_t pieces;
  } lengths[] = {
      {0, false, 1},   {126, false, 1}, {127, false, 2},  // the line feed alone makes the second
      {200, false, 2}, {253, false, 2}, {254, false, 3},
      {4096, true, 33},  // the rest the reader dropped makes nothing
  };
  for (const auto& l : lengths) {
    device_list list;
    std::string line = "<MuxDevice: ID 5 ProdID 1 Serial 'x' Location 2>";
    line.resize(l.length, 'y');
    ASSERT_TRUE(mediapull::add_device_line(list, line, l.cut));
    std::vector<fields> made = entries(list);
    EXPECT_EQ(made.size(), l.pieces) << l.length;
    if (l.length >= 48) EXPECT_EQ(made.back(), (fields{5, 1, 2, "x"})) << l.length;
  }
}

TEST(AddDeviceLine, BytesThatAreNotTextEndThePieceAsTheScannerSeesIt) {
  device_list head;
  std::string line("<MuxDevice: ID 6 ProdID 1 Serial 'ab\0cd' Location 2>\xff\x80", 54);
  ASSERT_TRUE(mediapull::add_device_line(head, line, false));
  EXPECT_EQ(entries(head), (std::vector<fields>{{6, 1, 0, "ab"}}));
}

TEST(ListDevices, PrintsEachEntryFromTheHeadAndSurvivesAMissingScript) {
  const char* const script[] = {
      "printf",
      "<MuxDevice: ID 1 ProdID 12a8 Serial 'aaa' Location 1d100000>\n"
      "junk\n"
      "<MuxDevice: ID 2 ProdID 0x12AB Serial 'bbb' Location 0>",
      nullptr};
  testing::internal::CaptureStdout();
  EXPECT_EQ(mediapull::list_devices(script), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ID:2\tProdID:0x12ab\tLocation:0x0\tSerial:bbb\n"
            "ID:0\tProdID:0x0\tLocation:0x0\tSerial:\n"
            "ID:1\tProdID:0x12a8\tLocation:0x1d100000\tSerial:aaa\n");

  const char* const missing[] = {"/nonexistent/python", nullptr};
  testing::internal::CaptureStdout();
  EXPECT_EQ(mediapull::list_devices(missing), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
