/*
 * Stores text in fixed-size byte fields and reads it back. Both copy functions leave zeros from
 * the end of the text to the end of the field, while field_format zeroes the field only on
 * failure, so after a success the bytes past its terminator keep what they held.
 */
#include "common/fixed_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace common {

std::string_view field_text(std::span<const char> field) {
  const void* zero = std::memchr(field.data(), '\0', field.size());
  std::size_t length = zero != nullptr
                           ? static_cast<std::size_t>(static_cast<const char*>(zero) - field.data())
                           : field.size();
  return {field.data(), length};
}

bool field_copy(std::span<char> field, std::string_view src) {
  if (field.empty()) return src.empty();
  // One byte is held back for the terminator: a six-byte field takes "abcde" of "abcdefgh".
  std::size_t room = field.size() - 1;
  std::size_t length = src.size() < room ? src.size() : room;
  std::memcpy(field.data(), src.data(), length);
  std::memset(field.data() + length, 0, field.size() - length);
  return length == src.size();
}

bool field_copy_whole(std::span<char> field, std::string_view src) {
  // Equal sizes are refused too, since the terminator needs its byte.
  if (field.empty() || src.size() >= field.size()) {
    std::memset(field.data(), 0, field.size());
    return false;
  }
  return field_copy(field, src);
}

bool field_format(std::span<char> field, const char* format, ...) {
  if (field.empty()) return false;
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(field.data(), field.size(), format, args);
  va_end(args);
  // vsnprintf returns the length the whole text needs without its terminator, so 8 for an
  // eight-byte field already means a cut.
  if (length < 0 || static_cast<std::size_t>(length) >= field.size()) {
    std::memset(field.data(), 0, field.size());
    return false;
  }
  return true;
}

}  // namespace common
