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
      {"<MuxDevice: ID 7 ProdID 5 Serial 'ab_cd' Location 9>", {7, 5, 0, "ab"}},
      // Current devices: two groups joined by a hyphen.
      {"<MuxDevice: ID 8 ProdID 12a8 Serial '00008030-001A2D8E3C0A802E' Location 14100000>",
       {8, 0x12a8, 0x14100000, "00008030-001A2D8E3C0A802E"}},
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

TEST(DeviceReader, ListRunsInReverseOrder) {
  device_list head;
  mediapull::device_reader reader{head};
  reader("<MuxDevice: ID 1 ProdID 12a8 Serial 'first' Location 10>", true);
  reader("<MuxDevice: ID 2 ProdID 12ab Serial 'second' Location 20>", true);
  reader.finish();
  EXPECT_EQ(entries(head), (std::vector<fields>{{2, 0x12ab, 0x20, "second"},
                                                {1, 0x12a8, 0x10, "first"}}));
}

TEST(ReadDeviceList, LongLinesGiveOneEntryPerPieceOfALineBuffer) {
  // Pieces of at most 127 characters, the line feed counted, through the
  // real reader: a line longer than its chunks loses nothing.
  struct {
    std::size_t length;
    bool line_feed;
    std::size_t pieces;
  } lengths[] = {
      {0, true, 1},       {126, true, 1},     {127, true, 2},  // the line feed alone makes the second
      {127, false, 1},    {254, false, 2},    {200, true, 2},
      {253, true, 2},     {254, true, 3},     {4064, false, 32},
      {4064, true, 33},   {4096, false, 33},  {4096, true, 33},
      {5000, true, 40},   {5080, false, 40},  {5080, true, 41},
  };
  for (const auto& l : lengths) {
    std::string line = "<MuxDevice: ID 5 ProdID 1 Serial 'x' Location 2>";
    line.resize(l.length, 'y');
    std::string output = line + (l.line_feed ? "\n" : "");
    const char* const script[] = {"printf", "%s", output.c_str(), nullptr};
    device_list list;
    ASSERT_EQ(mediapull::read_device_list(list, script), 0);
    std::vector<fields> made = entries(list);
    EXPECT_EQ(made.size(), l.pieces) << l.length << (l.line_feed ? " with" : " without");
    if (l.length >= 48) EXPECT_EQ(made.back(), (fields{5, 1, 2, "x"})) << l.length;
  }

  // A piece that begins in one chunk of the runner's and ends in the next
  // is still one piece: 32 pieces of filler, then a device line across the
  // end of the first chunk.
  std::string filler(32 * 127, 'f');
  std::string output = filler + "<MuxDevice: ID 9 ProdID 2 Serial 'across' Location 3>\n";
  const char* const script[] = {"printf", "%s", output.c_str(), nullptr};
  device_list list;
  mediapull::read_device_list(list, script);
  ASSERT_TRUE(list);
  EXPECT_EQ(entries(list).front(), (fields{9, 2, 3, "across"}));
  EXPECT_EQ(entries(list).size(), 33u);
}

TEST(DeviceReader, BytesThatAreNotTextEndThePieceAsTheScannerSeesIt) {
  device_list head;
  mediapull::device_reader reader{head};
  std::string line("<MuxDevice: ID 6 ProdID 1 Serial 'ab\0cd' Location 2>\xff\x80", 54);
  reader(line, true);
  reader.finish();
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
