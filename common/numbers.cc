/*
 * Reads decimal text by hand, with character tests that ignore the locale and a 64-bit running
 * value that is clamped as it grows.
 */
#include "common/numbers.h"

#include <limits>

namespace common {

namespace {
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::int32_t atoi_rule(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && is_space(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  // 2147483648, the magnitude of the smallest 32-bit value, so one limit serves both signs.
  constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  std::int64_t value = 0;
  for (; at < text.size() && is_digit(text[at]); ++at) {
    value = value * 10 + (text[at] - '0');
    // Clamping at each digit keeps the next step at or below 21474836489, so no length of text can
    // overflow 64 bits.
    if (value > limit) value = limit;  // saturate; the sign decides below
  }
  if (negative) return static_cast<std::int32_t>(-value);
  return value >= limit ? std::numeric_limits<std::int32_t>::max()
                        : static_cast<std::int32_t>(value);
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!is_digit(c)) return false;
  return true;
}

}  // namespace common
