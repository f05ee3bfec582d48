// The files under the device's DCIM directory, as find lists them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace mediapull {

inline constexpr std::size_t media_text_size = 256;  // 255 characters and a zero

struct media_file {
  char path[media_text_size];  // as find printed it, beginning with the directory searched
  char name[media_text_size];  // the part after the last "/"
  media_file* next;
  std::int32_t index;  // position in the search output, from 1
  bool path_cut;       // the path was longer than the field: it names another file
};

struct media_list_deleter {
  void operator()(media_file* head) const;  // frees the whole chain
};
// Built by putting each new entry in front: the head is the file found last
// and its index is the number of files found.
using media_list = std::unique_ptr<media_file, media_list_deleter>;

// Takes one line of find's output (without its line feed; cut when the
// reader dropped its rest) into the list.  A line that does not name a
// path below directory (the rest of a file name holding a line feed)
// makes no entry.  False when memory ran out.
bool add_find_line(media_list& head, std::string_view directory, std::string_view line, bool cut);

// Sets head to the regular files below directory (empty when find cannot be
// started or finds nothing); returns 0.
int read_dcim_files(const char* directory, media_list& head);

}  // namespace mediapull
