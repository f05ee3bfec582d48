// The kernel's interface list (/proc/net/dev): the name of each line, and
// the search of a whole list for the link's interface; the same text as a
// route list (/proc/net/route), searched for the link's default route.
#include <cstdint>
#include <cstring>
#include <string>

#include "dialbackd/bringup.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dialbackd;
  static fuzz::memory_file file;

  // Each line alone: the name stays within its field, and where the
  // counters begin is within the line, behind the name.
  std::string text(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  bool listed = false;
  int line_number = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    const char* cstr = line.c_str();
    char name[64];
    std::memset(name, 'x', sizeof name);
    const char* counters = __get_interfacename(name, cstr);
    std::size_t length = strnlen(name, sizeof name);
    FUZZ_CHECK(length < sizeof name);
    FUZZ_CHECK(counters >= cstr && counters <= cstr + std::strlen(cstr));
    FUZZ_CHECK(std::memchr(name, ':', length) == nullptr || std::strchr(cstr, ':') != nullptr);
    // The list reader skips two header lines and reads lines of at most
    // 511 characters, so only shorter lines are compared with it.
    if (line_number >= 2 && line.size() < 500 && line.find('\0') == std::string::npos &&
        std::strcmp(name, "ppp12") == 0)
      listed = true;
    ++line_number;
    start = end + 1;
  }

  int found = interface_listed(file.set(data, size), "ppp12");
  FUZZ_CHECK(found == 0 || found == 1);
  if (listed && text.size() < 4000 && text.find('\0') == std::string::npos) FUZZ_CHECK(found == 1);

  int routed = default_route_listed(file.set(data, size), "ppp12", 255);
  FUZZ_CHECK(routed == 0 || routed == 1);
  return 0;
}
