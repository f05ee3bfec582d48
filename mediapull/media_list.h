// The files under the device's DCIM directory, as find lists them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "mediapull/front_list.h"

namespace mediapull {

inline constexpr std::size_t media_text_size = 256;  // 255 characters and a zero

struct media_file {
  char path[media_text_size];  // as find printed it, beginning with the directory searched
  char name[media_text_size];  // the part after the last "/"
  media_file* next;
  std::int32_t index;  // position in the search output, from 1
  bool path_cut;       // the path was longer than the field: it names another file
};

// Built by putting each new entry in front: the head is the file found last
// and its index is the number of files found.
using media_list = front_list<media_file>;

// Takes find's output, as the process runner hands it over, into the list:
// one entry for each line that names a path below directory by plain
// components.  Any other line (the rest of a file name holding a line feed,
// from which copying could reach a file outside the device) makes none.
// Each line is checked whole, whatever its length; one too long for the
// path field is marked path_cut and never opened.
struct find_reader {
  std::string_view directory;
  media_list& head;
  bool out_of_memory = false;  // stops the reading; the entries made stay

  // The line read so far.
  std::size_t length = 0;
  bool refused = false;
  std::size_t component = 0;  // characters of the component being read
  char component_start[2] = {};
  char path[media_text_size] = {};
  char name[media_text_size] = {};  // the component being read, cut to the field
  std::size_t name_length = 0;

  void operator()(std::string_view chunk, bool line_end);
  void finish();  // the end of the output: a last line without a line feed

 private:
  bool plain_component() const;
  void take(char c);
  void end_line();
};

// Sets head to the regular files below directory (empty when find cannot be
// started or finds nothing); returns 0.
int read_dcim_files(const char* directory, media_list& head);

}  // namespace mediapull
