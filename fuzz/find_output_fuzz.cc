// find's output over the device's DCIM directory, handed to the reader in
// chunks as the process runner does it (the first byte picks the chunk
// size, at most the runner's).  Every entry must name a file below the
// directory, by plain components.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/process.h"
#include "fuzz/fuzz_support.h"
#include "mediapull/media_list.h"

namespace {

constexpr std::string_view directory = "/tmp/idevice_a1b2c3/DCIM";

void check_entry(const mediapull::media_file& entry, std::int32_t index, std::string_view line) {
  FUZZ_CHECK(entry.index == index);
  std::string_view path = line.substr(0, mediapull::media_text_size - 1);
  FUZZ_CHECK(entry.path_cut == (line.size() >= mediapull::media_text_size));
  FUZZ_CHECK(line.starts_with(directory) && line.size() > directory.size() + 1 &&
             line[directory.size()] == '/');
  FUZZ_CHECK(path.substr(directory.size() + 1) == entry.relative);
  FUZZ_CHECK(entry.relative.ends_with(entry.name));
  FUZZ_CHECK(entry.name.find('/') == std::string_view::npos);
  FUZZ_CHECK(entry.path_cut || !entry.name.empty());
  std::string_view rest = line.substr(directory.size());
  FUZZ_CHECK(entry.path_cut || rest.substr(rest.rfind('/') + 1) == entry.name);
  FUZZ_CHECK(rest.find('\0') == std::string_view::npos);
  FUZZ_CHECK(rest.find("/../") == std::string_view::npos && !rest.ends_with("/.."));
  FUZZ_CHECK(rest.find("/./") == std::string_view::npos && !rest.ends_with("/."));
  FUZZ_CHECK(rest.find("//") == std::string_view::npos && !rest.ends_with("/"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mediapull;
  media_list list;
  find_reader reader{directory, list};
  std::int32_t expected = 0;
  fuzz::feed_as_runner(data, size, common::max_line, reader,
                       [&](std::string_view whole, bool) {
                         FUZZ_CHECK(!reader.out_of_memory);
                         if (list.count != expected) {
                           ++expected;
                           FUZZ_CHECK(list.count == expected);
                           media_cursor cursor(list);
                           media_file last{};
                           FUZZ_CHECK(cursor.next(last));
                           check_entry(last, expected, whole);
                         }
                       });
  return 0;
}
