#include "mediapull/media_list.h"

#include <cstdio>
#include <new>

#include "common/fixed_text.h"
#include "common/process.h"

namespace mediapull {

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
    name_length = 0;
  } else {
    if (component < sizeof component_start) component_start[component] = c;
    ++component;
    if (name_length + 1 < sizeof name) name[name_length++] = c;
  }
  if (length + 1 < sizeof path) path[length] = c;
  ++length;
}

void find_reader::end_line() {
  // The directory's own length is passed with its slash before any component.
  bool accepted = !refused && plain_component();
  std::size_t path_length = length < sizeof path ? length : sizeof path - 1;
  bool path_cut = length >= sizeof path;
  std::size_t taken_name = name_length;
  length = 0;
  refused = false;
  component = 0;
  name_length = 0;
  if (!accepted || out_of_memory) return;

  media_file* entry = new (std::nothrow) media_file{};
  if (entry == nullptr) {
    out_of_memory = true;
    return;
  }
  common::field_copy(entry->path, std::string_view(path, path_length));
  common::field_copy(entry->name, std::string_view(name, taken_name));
  entry->path_cut = path_cut;
  entry->index = head ? head->index + 1 : 1;
  push_front(head, entry);
}

void find_reader::operator()(std::string_view chunk, bool line_end) {
  for (char c : chunk) take(c);
  if (line_end) end_line();
}

void find_reader::finish() {
  if (length > 0) end_line();
}

int read_dcim_files(const char* directory, media_list& head) {
  head.reset();
  find_reader reader{directory, head};
  const char* const find[] = {"/bin/find", directory, "-type", "f", nullptr};
  std::fflush(stdout);
  common::run_read_lines(find, reader);
  reader.finish();
  return 0;
}

}  // namespace mediapull
