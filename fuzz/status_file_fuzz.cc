// The daemon's status file as the sender reads it: any text is read without
// harm, and a file the daemon formats reads back as written.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "dialbackd/status_file.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dialbackd;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  status_mark mark = read_status_mark(text);
  FUZZ_CHECK(mark.seq >= 0);
  int result = 0;
  find_status_result(text, 4321, {}, result);

  // The input's bytes as the lines of a record, formatted and read back.
  status_record record;
  record.daemon = 77;
  record.written = 1;
  long newest = 0;
  for (std::size_t i = 0; i + 4 <= size && record.count < status_history; i += 4) {
    status_line& line = record.lines[record.count++];
    line.seq = data[i];
    std::strcpy(line.name, data[i + 1] % 2 != 0 ? "connect" : "disconnect");
    line.type = data[i + 1] % 5;
    line.result = data[i + 2] % 8;
    line.sender = data[i + 3] % 4;  // 0 stands for unknown
    line.time = i;
    if (line.seq > newest) newest = line.seq;
  }
  char formatted[2048];
  std::size_t length = format_status(record, formatted, sizeof formatted);
  FUZZ_CHECK(length > 0);
  std::string_view back(formatted, length);
  FUZZ_CHECK(read_status_mark(back).daemon == 77);
  FUZZ_CHECK(read_status_mark(back).seq == newest);
  for (int sender = 1; sender < 4; ++sender) {
    const status_line* expected = nullptr;
    for (std::size_t i = 0; i < record.count && expected == nullptr; ++i)
      if (record.lines[i].sender == sender && record.lines[i].seq > 0) expected = &record.lines[i];
    int got = -1;
    bool found = find_status_result(back, sender, {}, got);
    FUZZ_CHECK(found == (expected != nullptr));
    if (found) FUZZ_CHECK(got == expected->result);
  }
  return 0;
}
