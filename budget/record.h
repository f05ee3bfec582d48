// The call-time budget store: a 32-bit record count followed by that many
// 60-byte records, every integer little-endian, nothing else in the file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace budget {

inline constexpr const char* store_path = "/etc/call-budget.conf";

inline constexpr std::size_t name_size = 32;
inline constexpr std::size_t record_size = 60;
inline constexpr std::size_t count_size = 4;

enum record_state : std::int32_t {
  STATE_IN_PERIOD = 0,  // more than one hour of the period is left
  STATE_LAST_HOUR = 1,  // one hour of the period is left
  STATE_REFILLED = 2,   // the period ended at the last refill run
};

// One profile, laid out in memory exactly as in the file, so that the array
// of records is read and written as one block.
struct budget_record {
  char name[name_size];        // zero-terminated unless a foreign file says otherwise
  std::int32_t period;         // hours left in the current period
  std::int32_t budget;         // seconds one period allows
  std::int32_t remain;         // seconds left in the period; may go below 0
  std::int32_t state;          // record_state, written by the refill run
  std::int32_t used;           // seconds given to the last deduct
  std::int32_t refill_seen;    // 1 once a refill run has passed over the record
  std::int32_t period_config;  // the period as last set
};

static_assert(sizeof(budget_record) == record_size);
static_assert(offsetof(budget_record, name) == 0);
static_assert(offsetof(budget_record, period) == 32);
static_assert(offsetof(budget_record, budget) == 36);
static_assert(offsetof(budget_record, remain) == 40);
static_assert(offsetof(budget_record, state) == 44);
static_assert(offsetof(budget_record, used) == 48);
static_assert(offsetof(budget_record, refill_seen) == 52);
static_assert(offsetof(budget_record, period_config) == 56);

}  // namespace budget
