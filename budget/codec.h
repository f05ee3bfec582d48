// Byte order of the store: little-endian whatever the processor.
#pragma once

#include <cstdint>
#include <span>

#include "budget/record.h"

namespace budget {

std::int32_t load_le32(const unsigned char* bytes);
void store_le32(unsigned char* bytes, std::int32_t value);

// Turns records read from the file into the processor's order, in place.
void decode_records(std::span<budget_record> records);

// Writes one record in its file form.
void encode_record(const budget_record& record, unsigned char (&out)[record_size]);

}  // namespace budget
