#include "mediapull/media_list.h"

#include <cstdio>
#include <new>

#include "common/fixed_text.h"
#include "common/process.h"

namespace mediapull {

namespace {

// find prints every path as the directory searched, a slash and plain
// components; anything else is a piece of a name that held a line feed, and
// copying from it could reach a file outside the device.
bool names_a_path_below(std::string_view directory, std::string_view line) {
  if (line.find('\0') != std::string_view::npos) return false;
  if (line.size() <= directory.size() + 1 || !line.starts_with(directory) ||
      line[directory.size()] != '/')
    return false;
  std::string_view rest = line;
  rest.remove_prefix(directory.size() + 1);
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view component(rest.data(), slash == std::string_view::npos ? rest.size() : slash);
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

void media_list_deleter::operator()(media_file* head) const {
  while (head != nullptr) {
    media_file* next = head->next;
    delete head;
    head = next;
  }
}

bool add_find_line(media_list& head, std::string_view directory, std::string_view line, bool cut) {
  if (!names_a_path_below(directory, line)) return true;
  media_file* entry = new (std::nothrow) media_file{};
  if (entry == nullptr) return false;
  entry->path_cut = !common::field_copy(entry->path, line) || cut;
  std::string_view name = line;
  if (std::size_t slash = line.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  common::field_copy(entry->name, name);
  entry->index = head ? head->index + 1 : 1;
  entry->next = head.release();
  head.reset(entry);
  return true;
}

int read_dcim_files(const char* directory, media_list& head) {
  head.reset();
  struct reader {
    std::string_view directory;
    media_list& head;
    bool out_of_memory = false;
    void operator()(std::string_view line, bool cut) {
      if (!out_of_memory && !add_find_line(head, directory, line, cut)) out_of_memory = true;
    }
  } read_line{directory, head};
  const char* const find[] = {"/bin/find", directory, "-type", "f", nullptr};
  std::fflush(stdout);
  common::run_read_lines(find, read_line);
  return 0;
}

}  // namespace mediapull
