// find's output over the device's DCIM directory, split into lines as the
// process reader does it.  Every entry must name a file below the
// directory, by plain components.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/process.h"
#include "fuzz/fuzz_support.h"
#include "mediapull/media_list.h"

namespace {

constexpr std::string_view directory = "/tmp/idevice_a1b2c3/DCIM";

void check_entry(const mediapull::media_file& entry, std::int32_t index) {
  FUZZ_CHECK(entry.index == index);
  std::string_view path(entry.path, strnlen(entry.path, sizeof entry.path));
  std::string_view name(entry.name, strnlen(entry.name, sizeof entry.name));
  FUZZ_CHECK(path.size() < sizeof entry.path && name.size() < sizeof entry.name);
  FUZZ_CHECK(name.find('/') == std::string_view::npos);
  if (entry.path_cut) return;  // never opened
  FUZZ_CHECK(path.starts_with(directory) && path.size() > directory.size() + 1 &&
             path[directory.size()] == '/');
  FUZZ_CHECK(path.ends_with(name) && !name.empty());
  std::string_view rest = path.substr(directory.size());
  FUZZ_CHECK(rest.find("/../") == std::string_view::npos && !rest.ends_with("/.."));
  FUZZ_CHECK(rest.find("/./") == std::string_view::npos && !rest.ends_with("/."));
  FUZZ_CHECK(rest.find("//") == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mediapull;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  media_list head;
  std::int32_t expected = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    bool cut = line.size() > common::max_line;
    if (cut) line = line.substr(0, common::max_line);
    FUZZ_CHECK(add_find_line(head, directory, line, cut));
    if (head && head->index != expected) {
      ++expected;
      check_entry(*head, expected);
      if (cut) FUZZ_CHECK(head->path_cut);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return 0;
}
