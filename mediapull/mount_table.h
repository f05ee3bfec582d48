// Reading a mount table (/proc/mounts, fstab(5) format) line by line, with
// the fields decoded here: glibc's getmntent decodes the octal escapes of
// blanks, tabs, line feeds and backslashes, musl's does not, so a mount
// point with a blank in it would not be recognised there.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

namespace mediapull {

struct mount_fields {
  std::string_view source;
  std::string_view target;
  std::string_view type;
};

// Splits line (changed in place: fields ended, escapes decoded) into its
// first three fields.  False for a blank line, a comment or fewer fields.
bool split_mount_line(char* line, mount_fields* fields);

// Reads the next line that has the three fields into line (size bytes) and
// splits it; the rest of a longer line is skipped (the fields of interest
// come first).  False at the end of the table.
bool next_mount_line(std::FILE* table, char* line, std::size_t size, mount_fields* fields);

}  // namespace mediapull
