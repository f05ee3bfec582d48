// The mount table (/proc/mounts) as the device mount reads it: the first
// line of the input is the mount point asked about, the rest the table.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "mediapull/mounts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mediapull;
  static fuzz::memory_file file;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::size_t end = text.find('\n');
  if (end == std::string::npos) return 0;
  std::string mount_point = text.substr(0, end).c_str();  // up to a zero byte, as a path
  if (mount_point.empty()) mount_point = "/tmp/idevice_a1b2c3";
  const char* table = file.set(data + end + 1, size - end - 1);

  int exact = is_mounted(mount_point.c_str(), table);
  int any = anything_mounted(mount_point.c_str(), table);
  FUZZ_CHECK(exact == 0 || exact == 1);
  FUZZ_CHECK(any == 0 || any == 1);
  // What is mounted exactly there is mounted there at all, unless the
  // point is spelt with slashes of its own at the end.
  if (exact == 1 && !mount_point.ends_with("/")) FUZZ_CHECK(any == 1);
  return 0;
}
