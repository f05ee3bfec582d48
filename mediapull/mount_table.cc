#include "mediapull/mount_table.h"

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
  while (std::fgets(line, static_cast<int>(size), table) != nullptr) {
    std::size_t length = std::strlen(line);
    if (length > 0 && line[length - 1] != '\n') {
      int c = 0;
      while ((c = std::fgetc(table)) != EOF && c != '\n') {
      }
    }
    if (split_mount_line(line, fields)) return true;
  }
  return false;
}

}  // namespace mediapull
