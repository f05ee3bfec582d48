// Reading a mount table (/proc/mounts, fstab(5) format, or the kernel's
// /proc/self/mountinfo) line by line, with the fields decoded here: glibc's
// getmntent decodes the octal escapes of blanks, tabs, line feeds and
// backslashes, musl's does not, so a mount point with a blank in it would
// not be recognised there.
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

// A line of /proc/self/mountinfo: "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT
// OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS".
struct mountinfo_fields {
  unsigned major = 0;
  unsigned minor = 0;
  std::string_view target;
  std::string_view type;
};

// As split_mount_line, for a mountinfo line.  False for a line without
// these fields (one cut short before its type included).
bool split_mountinfo_line(char* line, mountinfo_fields* fields);

// As next_mount_line, for mountinfo.
bool next_mountinfo_line(std::FILE* table, char* line, std::size_t size, mountinfo_fields* fields);

}  // namespace mediapull
