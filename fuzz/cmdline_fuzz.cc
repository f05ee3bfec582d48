// A process's command line as the pppd finder reads it from
// /proc/<pid>/cmdline: at most 1000 bytes, each zero turned into a blank.
// The first byte chooses between the finder's own patterns and patterns
// taken from the input.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "dialbackd/teardown.h"
#include "fuzz/fuzz_support.h"

namespace {

// The same question answered the obvious way.
bool reference(std::string_view text, const std::string& program, const std::string* first,
               const std::string* second) {
  if (!text.starts_with(program)) return false;
  std::string_view rest = text.substr(program.size());
  if (first != nullptr) {
    std::size_t at = rest.find(*first);
    if (at == std::string_view::npos) return false;
    rest.remove_prefix(at + first->size());
  }
  return second == nullptr || rest.find(*second) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dialbackd;
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string program = "/usr/sbin/pppd";
  std::string first = "unit 12 ";
  std::string second;
  bool with_second = false;
  if (data[0] & 1) {
    // Patterns from the input: three texts ended by zero bytes, then the line.
    std::string* patterns[] = {&program, &first, &second};
    for (std::string* pattern : patterns) {
      std::size_t zero = input.find('\0');
      if (zero == std::string::npos) return 0;
      *pattern = input.substr(0, zero);
      input.erase(0, zero + 1);
    }
    with_second = (data[0] & 2) != 0;
  }
  std::string text = input.substr(0, cmdline_bytes);
  std::replace(text.begin(), text.end(), '\0', ' ');
  bool with_first = (data[0] & 4) == 0;

  bool matched = cmdline_matches(text, program.c_str(), with_first ? first.c_str() : nullptr,
                                 with_second ? second.c_str() : nullptr);
  FUZZ_CHECK(matched == reference(text, program, with_first ? &first : nullptr,
                                  with_second ? &second : nullptr));
  return 0;
}
