// The files under the device's DCIM directory, as find lists them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace mediapull {

inline constexpr std::size_t media_text_size = 256;  // a path of 255 characters and a zero

// One listed file as the dump takes it; the texts point into the list.
struct media_file {
  std::string_view relative;  // below the directory searched: "100APPLE/IMG_0001.JPG"
  std::string_view name;      // the part after the last "/"
  std::int32_t index;         // position in the search output, from 1
  bool path_cut;              // the whole path was longer than 255 characters:
                              // relative holds its start, which names another file
};

// For blocks of malloc and realloc.
struct free_deleter {
  void operator()(void* block) const { std::free(block); }
};

// The list held compactly, for phones of a hundred thousand photos: one
// growing buffer of the paths below the directory searched, one after
// another, each as a mark ('+', or '!' for a cut one), its text and a zero.
struct media_list {
  std::unique_ptr<char, free_deleter> text;
  std::size_t size = 0;
  std::size_t capacity = 0;
  std::int32_t count = 0;

  // False, and nothing added, when memory runs out.
  bool append(std::string_view relative, bool cut);
};

// Walks the list from the file found last to the one found first: the
// reverse order of the search output, the order of the dump.
struct media_cursor {
  const media_list& list;
  std::size_t end;
  std::int32_t index;

  explicit media_cursor(const media_list& files)
      : list(files), end(files.size), index(files.count) {}
  bool next(media_file& file);  // false at the end
};

// Takes find's output, as the process runner hands it over, into the list:
// one entry for each line that names a path below directory by plain
// components.  Any other line (the rest of a file name holding a line feed,
// from which copying could reach a file outside the device) makes none.
// Each line is checked whole, whatever its length; one too long for a
// 255-character path is marked cut and never opened.
struct find_reader {
  std::string_view directory;
  media_list& list;
  bool out_of_memory = false;  // stops the reading; the entries made stay

  // The line read so far.
  std::size_t length = 0;
  bool refused = false;
  std::size_t component = 0;  // characters of the component being read
  char component_start[2] = {};
  char path[media_text_size] = {};

  void operator()(std::string_view chunk, bool line_end);
  void finish();  // the end of the output: a last line without a line feed

 private:
  bool plain_component() const;
  void take(char c);
  void end_line();
};

// Sets list to the regular files below directory (empty when find cannot be
// started or finds nothing); returns 0.  find is ended when the dump is
// stopped.
int read_dcim_files(const char* directory, media_list& list);

}  // namespace mediapull
