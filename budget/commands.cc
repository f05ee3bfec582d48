/*
 * Carries out one budget command per process run. The store is read and locked first, the command
 * word then picks an operation on the records in memory, and the changing commands write the
 * result back before the store goes out of scope and the lock with it. The operations themselves
 * take plain records and streams, so they work without a store file.
 */
#include "budget/commands.h"

#include <cstring>

#include "budget/store.h"
#include "common/fixed_text.h"
#include "common/numbers.h"

namespace budget {

namespace {

std::string_view name_of(const budget_record& record) { return common::field_text(record.name); }

int set_command(budget_store& store, int operands, char** operand) {
  // Operands beyond the third are ignored here, while the deduct command insists on exactly two.
  if (operands < 3) {
    usage(1);
    return 1;
  }
  std::int32_t count = set_profile(store.records.get(), store.count, operand[0],
                                   common::atoi_rule(operand[1]), common::atoi_rule(operand[2]));
  // The count may now be one higher than store.count, which is not updated, so the returned value
  // must be the one written.
  return store_write(store, count);
}

int deduct_command(budget_store& store, int operands, char** operand) {
  if (operands != 2) {
    usage(2);
    return 1;
  }
  budget_record* record = find_profile({store.records.get(), static_cast<std::size_t>(store.count)},
                                       operand[0]);
  if (record == nullptr) {
    std::fprintf(stderr, "%s is not found\n", operand[0]);
    return 1;
  }
  deduct(*record, common::atoi_rule(operand[1]));
  return store_write(store, store.count);
}

}  // namespace

void usage(int type) {
  // Adjacent literals join into one entry, so the commas separate exactly three texts; type is
  // used as an index without a range check.
  static const char* const texts[] = {
      "usage:\n"
      "       -s setting config.\n"
      "       -d divide the amount of used-time.\n"
      "       -f refill the time.\n"
      "       -l list all.\n"
      "       -c clear file.",
      "usage: -s name hh ss",
      "usage: -d name cur_used",
  };
  std::printf("%s\n", texts[type]);
}

budget_record* find_profile(std::span<budget_record> records, std::string_view name) {
  for (budget_record& record : records)
    if (name_of(record) == name) return &record;
  return nullptr;
}

std::int32_t set_profile(budget_record* records, std::int32_t count, std::string_view name,
                         std::int32_t hours, std::int32_t seconds) {
  budget_record* record = find_profile({records, static_cast<std::size_t>(count)}, name);
  if (record == nullptr) {
    // There is only one spare, so a second new name needs a larger array. Its zero bytes give the
    // new profile state 0, used 0 and refill_seen 0.
    record = &records[count++];  // the spare record, all zero
    common::field_copy(record->name, name);
  }
  record->period = hours;
  record->period_config = hours;
  record->budget = seconds;
  record->remain = seconds;
  return count;
}

void deduct(budget_record& record, std::int32_t used) {
  record.used = used;
  // With budget 100, remain 50 and used 30, a record refilled by the last run ends at 100 and any
  // other at 20.
  if (record.state == STATE_REFILLED && record.refill_seen == 1) {
    record.remain = record.budget;
  } else {
    // Wraps as two's complement rather than overflowing.
    record.remain = static_cast<std::int32_t>(static_cast<std::uint32_t>(record.remain) -
                                              static_cast<std::uint32_t>(used));
  }
}

void refill(std::span<budget_record> records, std::FILE* messages) {
  for (budget_record& record : records) {
    record.period = static_cast<std::int32_t>(static_cast<std::uint32_t>(record.period) - 1);
    record.refill_seen = 1;
    // The state is chosen before the period is reloaded below: a period of 1 with a period_config
    // of 24 counts down to 0, is marked refilled, and only then starts again at 24.
    record.state = record.period == 0   ? STATE_REFILLED
                   : record.period == 1 ? STATE_LAST_HOUR
                                        : STATE_IN_PERIOD;
    if (record.period != 0 && record.remain == 0) std::fputs("Your budget is up!\n", messages);
    if (record.period == 0) {
      record.period = record.period_config;
      record.remain = record.budget;
    }
  }
}

void list(std::span<const budget_record> records, std::FILE* out) {
  for (const budget_record& record : records) {
    std::string_view name = name_of(record);
    // The precision is required because a name that fills its field has no terminator; the width
    // of 3 only pads shorter names on the left.
    std::fprintf(out, "name :%3.*s , period: %3d hr, budget = %3d sec, remain =%5d sec\n",
                 static_cast<int>(name.size()), name.data(), record.period, record.budget,
                 record.remain < 0 ? 0 : record.remain);
  }
}

int budget(int argc, char** argv) {
  if (argc < 2) {
    usage(0);
    return 1;
  }
  budget_store store;
  if (store_read(store) != 0) return 1;

  const char* word = argv[1];
  int operands = argc - 2;
  char** operand = argv + 2;
  // This span leaves out the spare record, so refill and list never touch it; set_command takes
  // the store itself because it needs the spare.
  std::span<budget_record> records(store.records.get(), static_cast<std::size_t>(store.count));
  if (std::strcmp(word, "-s") == 0) return set_command(store, operands, operand);
  if (std::strcmp(word, "-d") == 0) return deduct_command(store, operands, operand);
  if (std::strcmp(word, "-f") == 0) {
    refill(records, stderr);
    return store_write(store, store.count);
  }
  if (std::strcmp(word, "-l") == 0) {
    list(records, stdout);
    return 0;
  }
  // Writing a count of 0 leaves a file with nothing but its four-byte header.
  if (std::strcmp(word, "-c") == 0) return store_write(store, 0);
  std::puts("error!");
  usage(0);
  return 1;
}

}  // namespace budget
