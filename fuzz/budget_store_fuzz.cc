// The budget store's reader and decoder over any file content, then every
// command's change of the records it gave.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

#include "budget/codec.h"
#include "budget/commands.h"
#include "budget/store.h"
#include "common/fixed_text.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace budget;
  static fuzz::temp_file file;  // the reader resolves the store's path
  static std::FILE* sink = std::fopen("/dev/null", "w");

  // A count far beyond the content asks for up to 128 GiB, which the
  // program reports as a failed allocation (its system test shows that);
  // here it would only measure the machine.  Counts a little beyond the
  // content still reach the short-read path.
  if (size >= count_size) {
    std::int32_t count = load_le32(data);
    if (count > 0 && static_cast<std::uint64_t>(count) > (size - count_size) / record_size + 64)
      return 0;
  }

  budget_store store;
  store.path = file.set(data, size);
  if (store_read(store) != 0) return 0;

  const auto count = static_cast<std::size_t>(store.count);
  FUZZ_CHECK(count_size + count * record_size <= size);
  std::span<budget_record> records(store.records.get(), count);
  for (std::size_t i = 0; i < count; ++i) {
    unsigned char out[record_size];
    encode_record(records[i], out);
    FUZZ_CHECK(std::memcmp(out, data + count_size + i * record_size, record_size) == 0);
  }
  static const budget_record zero{};
  FUZZ_CHECK(std::memcmp(&store.records[count], &zero, sizeof zero) == 0);

  list(records, sink);
  // A name taken from the file itself (possibly unterminated, possibly
  // found) and one that is new.
  std::string_view name = count > 0 ? common::field_text(records[0].name) : "first";
  std::int32_t after = set_profile(store.records.get(), store.count, name, 3, 600);
  FUZZ_CHECK(after == store.count || after == store.count + 1);
  // An unterminated name of the file is found whole; a new one is cut.
  std::span<budget_record> now(store.records.get(), static_cast<std::size_t>(after));
  budget_record* found = find_profile(now, name);
  if (found == nullptr) found = find_profile(now, name.substr(0, name_size - 1));
  FUZZ_CHECK(found != nullptr && found->budget == 600 && found->period == 3);
  deduct(*found, store.count);
  refill(now, sink);
  return 0;
}
