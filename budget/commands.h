// The budget commands: set, deduct, refill, list and clear.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

#include "budget/record.h"

namespace budget {

// One command from the command line; the result is the exit status.
int budget(int argc, char** argv);

// Usage texts: 0 the general one, 1 the set command's, 2 the deduct command's.
void usage(int type);

// The first record whose name is the given text, or null.
budget_record* find_profile(std::span<budget_record> records, std::string_view name);

// Sets a profile in records (count records and the spare one after them);
// a new profile takes the spare record.  Returns the new count.
std::int32_t set_profile(budget_record* records, std::int32_t count, std::string_view name,
                         std::int32_t hours, std::int32_t seconds);

void deduct(budget_record& record, std::int32_t used);

// One hourly run over every record; the "budget is up" lines go to messages.
void refill(std::span<budget_record> records, std::FILE* messages);

void list(std::span<const budget_record> records, std::FILE* out);

}  // namespace budget
