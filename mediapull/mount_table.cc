#include "mediapull/mount_table.h"

#include <charconv>
#include <climits>
#include <cstring>

namespace mediapull {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The field that starts at or after *cursor, ended and decoded in place;
// *cursor moves past it.  Empty at the end of the line.
std::string_view next_field(char** cursor) {
  char* read = *cursor;
  while (*read != '\0' && is_blank(*read)) ++read;
  char* start = read;
  char* write = read;
  while (*read != '\0' && !is_blank(*read)) {
    if (read[0] == '\\' && is_octal(read[1]) && is_octal(read[2]) && is_octal(read[3])) {
      int value = (read[1] - '0') * 64 + (read[2] - '0') * 8 + (read[3] - '0');
      if (value <= UCHAR_MAX) {
        *write++ = static_cast<char>(value);
        read += 4;
        continue;
      }
    }
    *write++ = *read++;
  }
  *cursor = *read != '\0' ? read + 1 : read;
  *write = '\0';  // never past read, so never over the rest of the line
  return {start, static_cast<std::size_t>(write - start)};
}

// "MAJOR:MINOR", whole.
bool parse_device(std::string_view text, unsigned* major, unsigned* minor) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const char* end = text.data() + colon;
  auto [after_major, major_error] = std::from_chars(text.data(), end, *major);
  if (major_error != std::errc() || after_major != end) return false;
  end = text.data() + text.size();
  auto [after_minor, minor_error] = std::from_chars(text.data() + colon + 1, end, *minor);
  return minor_error == std::errc() && after_minor == end;
}

// Reads the next line into line; the rest of a longer one is skipped.
bool read_line(std::FILE* table, char* line, std::size_t size) {
  if (std::fgets(line, static_cast<int>(size), table) == nullptr) return false;
  std::size_t length = std::strlen(line);
  if (length > 0 && line[length - 1] != '\n') {
    int c = 0;
    while ((c = std::fgetc(table)) != EOF && c != '\n') {
    }
  }
  return true;
}

}  // namespace

bool split_mount_line(char* line, mount_fields* fields) {
  char* cursor = line;
  while (is_blank(*cursor)) ++cursor;
  if (*cursor == '#') return false;
  fields->source = next_field(&cursor);
  fields->target = next_field(&cursor);
  fields->type = next_field(&cursor);
  return !fields->type.empty();
}

bool next_mount_line(std::FILE* table, char* line, std::size_t size, mount_fields* fields) {
  while (read_line(table, line, size))
    if (split_mount_line(line, fields)) return true;
  return false;
}

bool split_mountinfo_line(char* line, mountinfo_fields* fields) {
  char* cursor = line;
  next_field(&cursor);  // the mount's id
  next_field(&cursor);  // its parent's
  if (!parse_device(next_field(&cursor), &fields->major, &fields->minor)) return false;
  next_field(&cursor);  // the root of the mount within its file system
  fields->target = next_field(&cursor);
  next_field(&cursor);  // the mount's options
  // Optional fields ("shared:1", "master:2"...), as many as there are, up
  // to the separator.
  for (std::string_view field = next_field(&cursor); field != "-"; field = next_field(&cursor))
    if (field.empty()) return false;
  fields->type = next_field(&cursor);
  return !fields->target.empty() && !fields->type.empty();
}

bool next_mountinfo_line(std::FILE* table, char* line, std::size_t size,
                         mountinfo_fields* fields) {
  while (read_line(table, line, size))
    if (split_mountinfo_line(line, fields)) return true;
  return false;
}

}  // namespace mediapull
