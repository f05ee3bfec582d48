// The device-list script's output lines, as the reader hands them over.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "mediapull/device_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mediapull;
  if (size == 0) return 0;
  // The first byte says whether the reader cut the line; the line reader
  // never hands over a line feed or more than its line size.
  bool cut = (data[0] & 1) != 0;
  std::string_view line(reinterpret_cast<const char*>(data + 1), size - 1);
  line = line.substr(0, line.find('\n'));
  if (line.size() > 4096) line = line.substr(0, 4096);

  device_list head;
  FUZZ_CHECK(add_device_line(head, line, cut));
  std::size_t total = line.size() + (cut ? 0 : 1);
  std::size_t entries = 0;
  for (const device_entry* entry = head.get(); entry != nullptr; entry = entry->next) {
    ++entries;
    std::size_t length = strnlen(entry->serial, serial_size);
    FUZZ_CHECK(length < serial_size);
    for (std::size_t i = 0; i < length; ++i) {
      char c = entry->serial[i];
      FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    }
  }
  FUZZ_CHECK(entries == (total + device_piece - 1) / device_piece);
  return 0;
}
