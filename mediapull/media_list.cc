#include "mediapull/media_list.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/process.h"
#include "mediapull/stop.h"

namespace mediapull {

namespace {

constexpr char mark_whole = '+';
constexpr char mark_cut = '!';
constexpr std::size_t first_capacity = 16 << 10;

}  // namespace

bool media_list::append(std::string_view relative, bool cut) {
  std::size_t needed = relative.size() + 2;  // the mark and the zero
  if (count == INT32_MAX || needed > SIZE_MAX - size) return false;
  if (size + needed > capacity) {
    std::size_t grown = capacity == 0 ? first_capacity : capacity;
    while (grown < size + needed) {
      if (grown > SIZE_MAX / 2) return false;
      grown *= 2;
    }
    // A block this large is mapped on its own, so growing it moves pages,
    // not bytes, and never holds the old and the new block at once.
    char* moved = static_cast<char*>(std::realloc(text.get(), grown));
    if (moved == nullptr) return false;
    static_cast<void>(text.release());
    text.reset(moved);
    capacity = grown;
  }
  char* at = text.get() + size;
  at[0] = cut ? mark_cut : mark_whole;
  std::memcpy(at + 1, relative.data(), relative.size());
  at[needed - 1] = '\0';
  size += needed;
  ++count;
  return true;
}

bool media_cursor::next(media_file& file) {
  if (end == 0) return false;
  // end is one past an entry's zero; its start follows the zero before it.
  const char* base = list.text.get();
  std::size_t zero = end - 1;
  std::size_t start = zero;
  while (start > 0 && base[start - 1] != '\0') --start;
  std::string_view relative(base + start + 1, zero - start - 1);
  std::size_t slash = relative.rfind('/');
  file.relative = relative;
  file.name = relative;
  if (slash != std::string_view::npos) file.name.remove_prefix(slash + 1);
  file.index = index--;
  file.path_cut = base[start] == mark_cut;
  end = start;
  return true;
}

bool find_reader::plain_component() const {
  return !(component == 0 || (component == 1 && component_start[0] == '.') ||
           (component == 2 && component_start[0] == '.' && component_start[1] == '.'));
}

// find prints every path as the directory searched, a slash and plain
// components: none empty, "." or "..", and no zero byte anywhere.
void find_reader::take(char c) {
  if (c == '\0') refused = true;
  if (length < directory.size()) {
    if (c != directory[length]) refused = true;
  } else if (length == directory.size()) {
    if (c != '/') refused = true;
  } else if (c == '/') {
    if (!plain_component()) refused = true;
    component = 0;
  } else {
    if (component < sizeof component_start) component_start[component] = c;
    ++component;
  }
  if (length + 1 < sizeof path) path[length] = c;
  ++length;
}

void find_reader::end_line() {
  // The directory's own length is passed with its slash before any component.
  bool accepted = !refused && plain_component();
  std::size_t path_length = length < sizeof path ? length : sizeof path - 1;
  bool path_cut = length >= sizeof path;
  length = 0;
  refused = false;
  component = 0;
  if (!accepted || out_of_memory) return;
  std::size_t skipped = directory.size() + 1;
  if (path_length < skipped) return;  // a directory as long as the field: nothing fits
  if (!list.append(std::string_view(path + skipped, path_length - skipped), path_cut))
    out_of_memory = true;
}

void find_reader::operator()(std::string_view chunk, bool line_end) {
  for (char c : chunk) take(c);
  if (line_end) end_line();
}

void find_reader::finish() {
  if (length > 0) end_line();
}

int read_dcim_files(const char* directory, media_list& list) {
  list = media_list{};
  find_reader reader{directory, list};
  const char* const find[] = {"/bin/find", directory, "-type", "f", nullptr};
  common::run_options options;
  options.watch = &stop_watch();
  std::fflush(stdout);
  common::run_read_lines(find, reader, options);
  reader.finish();
  return 0;
}

}  // namespace mediapull
