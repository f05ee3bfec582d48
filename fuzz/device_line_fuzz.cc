// The device-list script's output, handed to the reader in chunks as the
// process runner does it (the first byte picks the chunk size, at most the
// runner's): every entry is one piece of a 128-byte line buffer.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/process.h"
#include "fuzz/fuzz_support.h"
#include "mediapull/device_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mediapull;
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  device_list head;
  device_reader reader{head};
  fuzz::feed_as_runner(data, size, common::max_line, reader, [](std::string_view, bool) {});

  std::size_t entries = 0;
  for (const device_entry* entry = head.get(); entry != nullptr; entry = entry->next) {
    ++entries;
    std::size_t length = strnlen(entry->serial, serial_size);
    FUZZ_CHECK(length < serial_size);
    for (std::size_t i = 0; i < length; ++i) {
      char c = entry->serial[i];
      FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-');
    }
  }
  // What a line buffer reads: up to a line feed or device_piece characters.
  std::size_t pieces = 0;
  for (std::size_t at = 0; at < text.size(); ++pieces) {
    std::size_t end = text.find('\n', at);
    at = std::min(end == std::string_view::npos ? text.size() : end + 1, at + device_piece);
  }
  FUZZ_CHECK(entries == pieces);
  return 0;
}
