/*
 * Pins the file form of a record byte by byte, then checks that decoding restores it. The expected
 * bytes are written out by hand rather than computed, so an error made alike in encoding and
 * decoding still shows. The 32-bit helpers are tested separately at the ends of their range.
 */
#include "budget/codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(Codec, RecordHasItsFileLayoutByteForByte) {
  budget::budget_record record{};
  std::strcpy(record.name, "office");
  record.period = 1;
  record.budget = 0x01020304;
  record.remain = -2;
  record.state = budget::STATE_REFILLED;
  record.used = 300;
  record.refill_seen = 1;
  record.period_config = 24;
  unsigned char bytes[budget::record_size];
  budget::encode_record(record, bytes);

  std::vector<unsigned char> expected(budget::record_size, 0);
  std::memcpy(expected.data(), "office", 6);
  const unsigned char integers[] = {
      1, 0, 0, 0,                 // period
      4, 3, 2, 1,                 // budget, little-endian
      0xfe, 0xff, 0xff, 0xff,     // remain -2
      2, 0, 0, 0,                 // state
      0x2c, 1, 0, 0,              // used 300
      1, 0, 0, 0,                 // refill_seen
      24, 0, 0, 0,                // period_config
  };
  // The integers start right after the 32 name bytes, and seven of four bytes each fill the record
  // to 60.
  std::memcpy(expected.data() + 32, integers, sizeof integers);
  EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + sizeof bytes), expected);

  budget::budget_record back{};
  std::memcpy(&back, bytes, sizeof bytes);
  budget::decode_records({&back, 1});
  // Comparing whole records works because the struct has no padding and the unused name bytes were
  // zeroed.
  EXPECT_EQ(std::memcmp(&back, &record, sizeof record), 0);
}

TEST(Codec, Le32RoundTripsTheExtremes) {
  // The smallest value is written as a subtraction because 2147483648 does not fit an int, which
  // would give the list mixed types.
  for (std::int32_t value : {0, 1, -1, 2147483647, -2147483647 - 1, 0x12345678}) {
    unsigned char bytes[4];
    budget::store_le32(bytes, value);
    EXPECT_EQ(budget::load_le32(bytes), value);
  }
  const unsigned char minus_two[] = {0xfe, 0xff, 0xff, 0xff};
  EXPECT_EQ(budget::load_le32(minus_two), -2);
}

}  // namespace
