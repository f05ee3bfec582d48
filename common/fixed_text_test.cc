/*
 * Checks the fixed-field functions at their edges: a field without a terminator, text that just
 * fits, and text that is too long.
 */
#include "common/fixed_text.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

TEST(FieldText, StopsAtZeroOrAtTheEndOfTheField) {
  std::array<char, 8> field{'a', 'b', '\0', 'x', 'x', 'x', 'x', 'x'};
  EXPECT_EQ(common::field_text(field), "ab");
  std::array<char, 4> full{'w', 'x', 'y', 'z'};
  EXPECT_EQ(common::field_text(full), "wxyz");
}

TEST(FieldCopy, CutsToRoomAndZeroFillsTheRest) {
  std::array<char, 6> field;
  // Filled with a non-zero byte first, so the zeros compared below can only come from field_copy.
  field.fill('#');
  EXPECT_TRUE(common::field_copy(field, "abc"));
  // Compared over the whole array with an explicit length, as a plain C string would end at its
  // first zero.
  EXPECT_EQ(std::string(field.data(), field.size()), std::string("abc\0\0\0", 6));
  EXPECT_FALSE(common::field_copy(field, "abcdefgh"));
  EXPECT_EQ(std::string(field.data(), field.size()), std::string("abcde\0", 6));
}

TEST(FieldCopyWhole, RefusesInsteadOfCutting) {
  std::array<char, 4> field;
  EXPECT_TRUE(common::field_copy_whole(field, "abc"));
  EXPECT_EQ(common::field_text(field), "abc");
  EXPECT_FALSE(common::field_copy_whole(field, "abcd"));
  EXPECT_EQ(common::field_text(field), "");
}

TEST(FieldFormat, RefusesATextThatDoesNotFit) {
  std::array<char, 8> field;
  EXPECT_TRUE(common::field_format(field, "%s=%d", "ab", 42));
  EXPECT_EQ(common::field_text(field), "ab=42");
  // "abcd=420" has eight characters, one more than fit beside the terminator.
  EXPECT_FALSE(common::field_format(field, "%s=%d", "abcd", 420));
  EXPECT_EQ(common::field_text(field), "");
}

}  // namespace
