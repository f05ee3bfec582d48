/*
 * Converts the integers of the store between the processor's order and little-endian bytes.
 * Decoding and encoding walk one shared table of member pointers, so the table's order is the
 * order in which encoded fields reach the file. The name is plain bytes and is never converted.
 */
#include "budget/codec.h"

#include <cstring>

namespace budget {

namespace {

// The integer fields of a record, in file order.
std::int32_t budget_record::* const integer_fields[] = {
    &budget_record::period, &budget_record::budget,      &budget_record::remain,
    &budget_record::state,  &budget_record::used,        &budget_record::refill_seen,
    &budget_record::period_config,
};

}  // namespace

std::int32_t load_le32(const unsigned char* bytes) {
  // Widening to unsigned first keeps the sign out of the shifts: fe ff ff ff becomes 0xfffffffe,
  // which the cast below turns into -2.
  std::uint32_t value = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                        std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
  return static_cast<std::int32_t>(value);
}

void store_le32(unsigned char* bytes, std::int32_t value) {
  auto bits = static_cast<std::uint32_t>(value);
  bytes[0] = static_cast<unsigned char>(bits);
  bytes[1] = static_cast<unsigned char>(bits >> 8);
  bytes[2] = static_cast<unsigned char>(bits >> 16);
  bytes[3] = static_cast<unsigned char>(bits >> 24);
}

void decode_records(std::span<budget_record> records) {
  for (budget_record& record : records) {
    for (auto field : integer_fields) {
      unsigned char bytes[4];
      // The field still holds raw file bytes here, so a second pass over the same records would
      // swap them back on a big-endian processor.
      std::memcpy(bytes, &(record.*field), sizeof bytes);
      record.*field = load_le32(bytes);
    }
  }
}

void encode_record(const budget_record& record, unsigned char (&out)[record_size]) {
  std::memcpy(out, record.name, name_size);
  unsigned char* at = out + name_size;
  for (auto field : integer_fields) {
    store_le32(at, record.*field);
    at += 4;
  }
}

}  // namespace budget
