// What earlier dumps copied into a target directory (kept in a file beside
// it), so that a dump into it
// again (after a crash, after new photos, of a second phone) copies what is
// missing and nothing twice.  One text line a copy, appended once the copy
// is on the storage under its name:
//
//   SERIAL <TAB> SIZE <TAB> NAME GIVEN <TAB> SOURCE PATH BELOW DCIM <LF>
//
// with a backslash, tab or line feed in the two paths written as "\\", "\t"
// or "\n".  A line cut by a crash, or any line not of this form, is passed
// over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/unique_fd.h"
#include "mediapull/name_set.h"

namespace mediapull {

inline constexpr const char* record_file = ".mediapull.record";

// What the record says of the names in the directory, learnt in a streaming
// pass whose memory is bounded by the names there, whatever the record
// holds.  A name that one line alone gives is that line's copy; a name that
// no line gives, or several do (a record of an older version, or one made
// up), is a source's copy only when it holds the source's bytes.
struct copy_record {
  name_set copied;      // "SIZE<TAB>SOURCE" (escaped) of this device's copies there
  name_set unrecorded;  // names there that no line, or more than one, gives
  name_set claimed;     // names there this dump took as one source's copy
  name_filter given;    // every name a line gives, of any device: never given anew
  bool needs_line_feed = false;  // the file ends in a cut line
  common::unique_fd file;     // opened for appending at the first line added
  int directory = -1;
};

// Reads the record in directory for the device serial, given the names
// present in the copies' directory.  0, or the errno when it cannot be read
// or memory runs out (then nothing is known).
int load_record(int directory, std::string_view serial, const name_set& present,
                copy_record& record);

// Whether the device's file at relative, of size bytes, was copied there.
bool record_has(const copy_record& record, std::uint64_t size, std::string_view relative);

// Appends the line of one copy.  0, or the errno.
int record_copy(copy_record& record, std::string_view serial, std::uint64_t size,
                std::string_view name, std::string_view relative);

// The escaped form of text into field; false when it does not fit.
bool escape_field(std::string_view text, std::span<char> field);

}  // namespace mediapull
