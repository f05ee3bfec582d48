/*
 * Runs both number functions over well-formed, malformed and out-of-range texts.
 */
#include "common/numbers.h"

#include <gtest/gtest.h>

namespace {

TEST(AtoiRule, FollowsTheCLibraryRule) {
  // The smallest value is written -2147483647 - 1 because the minus sign is not part of a literal,
  // and 2147483648 alone does not fit an int.
  struct Case {
    const char* text;
    int value;
  } cases[] = {
      {"42", 42},         {"  -17", -17},   {"+8x", 8},         {"\t\n 9", 9},
      {"abc", 0},         {"", 0},          {"- 5", 0},         {"--5", 0},
      {"007", 7},         {"12 34", 12},    {"2147483647", 2147483647},
      {"2147483648", 2147483647},           {"-2147483648", -2147483647 - 1},
      {"-99999999999999999999", -2147483647 - 1},
  };
  // The text goes into the failure message to tell which case failed.
  for (const Case& c : cases) EXPECT_EQ(common::atoi_rule(c.text), c.value) << c.text;
}

TEST(AllDigits, AcceptsOnlyDecimalDigits) {
  EXPECT_TRUE(common::all_digits("115200"));
  EXPECT_FALSE(common::all_digits(""));
  EXPECT_FALSE(common::all_digits("-1"));
  EXPECT_FALSE(common::all_digits("12 "));
  EXPECT_FALSE(common::all_digits("plugin"));
}

}  // namespace
