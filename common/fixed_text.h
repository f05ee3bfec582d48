// Fixed-size, zero-terminated text fields as the records on disk and on the
// wire hold them.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace common {

// The text of a field: up to its first zero byte, never past its end, so a
// field that lacks its terminator reads as the whole field.
std::string_view field_text(std::span<const char> field);

// Copies src into field, cut to field.size() - 1 bytes, and fills the rest
// of the field with zero bytes.  Returns false when src had to be cut.
bool field_copy(std::span<char> field, std::string_view src);

// Like field_copy, but refuses (leaving the field empty) instead of cutting.
bool field_copy_whole(std::span<char> field, std::string_view src);

// Composes printf-style text into field; false (and an empty field) when the
// result would not fit, so that a cut text is never used by mistake.
bool field_format(std::span<char> field, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

template <std::size_t N>
std::string_view field_text(const char (&field)[N]) {
  return field_text(std::span<const char>(field, N));
}

template <std::size_t N>
bool field_copy(char (&field)[N], std::string_view src) {
  return field_copy(std::span<char>(field, N), src);
}

}  // namespace common
