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
  std::string_view path(entry.path, strnlen(entry.path, sizeof entry.path));
  std::string_view name(entry.name, strnlen(entry.name, sizeof entry.name));
  FUZZ_CHECK(path.size() < sizeof entry.path && name.size() < sizeof entry.name);
  FUZZ_CHECK(name.find('/') == std::string_view::npos && !name.empty());
  FUZZ_CHECK(entry.path_cut == (line.size() >= sizeof entry.path));
  FUZZ_CHECK(line.starts_with(path));
  FUZZ_CHECK(line.starts_with(directory) && line.size() > directory.size() + 1 &&
             line[directory.size()] == '/');
  std::string_view rest = line.substr(directory.size());
  FUZZ_CHECK(rest.substr(rest.rfind('/') + 1).starts_with(name));
  FUZZ_CHECK(rest.find('\0') == std::string_view::npos);
  FUZZ_CHECK(rest.find("/../") == std::string_view::npos && !rest.ends_with("/.."));
  FUZZ_CHECK(rest.find("/./") == std::string_view::npos && !rest.ends_with("/."));
  FUZZ_CHECK(rest.find("//") == std::string_view::npos && !rest.ends_with("/"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mediapull;
  media_list head;
  find_reader reader{directory, head};
  std::int32_t expected = 0;
  fuzz::feed_as_runner(data, size, common::max_line, reader,
                       [&](std::string_view whole, bool) {
                         FUZZ_CHECK(!reader.out_of_memory);
                         if (head && head->index != expected) {
                           ++expected;
                           check_entry(*head, expected, whole);
                         }
                       });
  return 0;
}
