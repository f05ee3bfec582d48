/*
 * Exercises the record operations on arrays in memory, without a store file or its lock. Records
 * come from one builder, and text output is collected through a memory stream so that whole lines
 * can be compared. The tables of cases give the starting values first and the expected ones last.
 */
#include "budget/commands.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using budget::budget_record;

budget_record profile(const char* name, int period, int budget_seconds, int remain, int state = 0,
                      int refill_seen = 0, int period_config = 0) {
  budget_record record{};
  // A name of 32 or more characters would be left without a terminator, as the field allows;
  // shorter ones are filled up with zeros.
  std::strncpy(record.name, name, sizeof record.name);
  record.period = period;
  record.budget = budget_seconds;
  record.remain = remain;
  record.state = state;
  record.refill_seen = refill_seen;
  record.period_config = period_config;
  return record;
}

// The callback is a plain function pointer, so the lambdas passed in cannot capture and get their
// data through context instead.
std::string captured(void (*fill)(std::FILE*, void*), void* context) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  fill(out, context);
  // The stream must be closed before text and size are read, since they are only brought up to
  // date by a flush or close. The buffer belongs to the caller afterwards, hence the free.
  std::fclose(out);
  std::string result(text, size);
  std::free(text);
  return result;
}

TEST(SetProfile, AppendsANewProfileInTheSpareRecordWithItsNameCut) {
  // The vector zeroes its elements, so records[1] is a valid spare for a count of 1.
  std::vector<budget_record> records(2);
  records[0] = profile("home", 3, 100, 40, 2, 1, 3);
  records[0].used = 7;
  std::string long_name(40, 'n');
  int count = budget::set_profile(records.data(), 1, long_name, 24, 3600);
  ASSERT_EQ(count, 2);
  const budget_record& added = records[1];
  // Of the 40 characters 31 are kept, and the last byte of the field stays zero.
  EXPECT_EQ(std::string(added.name, 32), std::string(31, 'n') + '\0');
  EXPECT_EQ(added.period, 24);
  EXPECT_EQ(added.period_config, 24);
  EXPECT_EQ(added.budget, 3600);
  EXPECT_EQ(added.remain, 3600);
  EXPECT_EQ(added.state, 0);
  EXPECT_EQ(added.used, 0);
  EXPECT_EQ(added.refill_seen, 0);
}

TEST(SetProfile, ChangesAnExistingProfileInPlaceAndKeepsItsBookkeeping) {
  std::vector<budget_record> records(3);
  records[0] = profile("a", 1, 1, 1);
  records[1] = profile("home", 3, 100, 40, 2, 1, 3);
  records[1].used = 7;
  // The count stays 2 although a spare is there, which shows that the existing name was matched
  // and nothing appended.
  EXPECT_EQ(budget::set_profile(records.data(), 2, "home", 5, 500), 2);
  EXPECT_EQ(records[1].period, 5);
  EXPECT_EQ(records[1].period_config, 5);
  EXPECT_EQ(records[1].remain, 500);
  EXPECT_EQ(records[1].state, 2);
  EXPECT_EQ(records[1].used, 7);
  EXPECT_EQ(records[1].refill_seen, 1);
}

TEST(FindProfile, ReadsANameWithoutTerminatorAsThirtyTwoCharacters) {
  budget_record record{};
  std::memset(record.name, 'z', sizeof record.name);
  EXPECT_EQ(budget::find_profile({&record, 1}, std::string(32, 'z')), &record);
  // The shorter name must not match as a prefix: the field is read to its full 32 characters
  // before comparing.
  EXPECT_EQ(budget::find_profile({&record, 1}, std::string(31, 'z')), nullptr);
}

TEST(Deduct, SubtractsUnlessTheRecordWasJustRefilled) {
  // The third case has a later state and the fourth falls below zero, 10 - 30 = -20. The last
  // shows that a negative amount adds time, 10 + 5 = 15.
  struct Case {
    int state, refill_seen, remain, used, expected;
  } cases[] = {
      {2, 1, 50, 30, 100},  // refilled: back to the budget, nothing deducted
      {2, 0, 50, 30, 20},   // state 2 before any refill run still subtracts
      {1, 1, 50, 30, 20},   {0, 1, 10, 30, -20}, {0, 0, 10, -5, 15},
  };
  for (const Case& c : cases) {
    budget_record record = profile("p", 5, 100, c.remain, c.state, c.refill_seen, 5);
    budget::deduct(record, c.used);
    EXPECT_EQ(record.remain, c.expected) << c.state << "/" << c.refill_seen;
    EXPECT_EQ(record.used, c.used);
  }
}

TEST(Refill, CountsDownAndRefillsAtTheEndOfThePeriod) {
  struct Case {
    // The first row starts at period 1 with remain -5: the countdown reaches 0, so the period is
    // reloaded to 4 and remain rises to the budget of 100, without a message.
    int period, remain, period_config;
    int period_after, state_after, remain_after;
    bool budget_up;
  } cases[] = {
      {1, -5, 4, 4, 2, 100, false},  // period ends: refilled whatever remain was
      {2, 0, 4, 1, 1, 0, true},      // last hour, nothing left
      {5, 0, 4, 4, 0, 0, true},
      {5, -1, 4, 4, 0, -1, false},   // a negative remain gives no message
      {0, 0, 0, -1, 0, 0, true},     // below zero: never refilled again
      {3, 20, 4, 2, 0, 20, false},
  };
  for (const Case& c : cases) {
    budget_record record = profile("p", c.period, 100, c.remain, 0, 0, c.period_config);
    struct Run {
      budget_record* record;
    } run{&record};
    std::string messages = captured(
        [](std::FILE* out, void* context) {
          budget::refill({static_cast<Run*>(context)->record, 1}, out);
        },
        &run);
    // The starting period is printed on failure to tell the rows apart, though two of them share
    // the value 5.
    EXPECT_EQ(record.period, c.period_after) << c.period;
    EXPECT_EQ(record.state, c.state_after) << c.period;
    EXPECT_EQ(record.remain, c.remain_after) << c.period;
    EXPECT_EQ(record.refill_seen, 1);
    EXPECT_EQ(messages, c.budget_up ? "Your budget is up!\n" : "") << c.period;
  }
}

TEST(List, PrintsOneLinePerRecordWithANegativeRemainAsZero) {
  std::vector<budget_record> records = {profile("ab", 3, 100, -20), profile("office", 24, 3600, 12)};
  // Overwriting all 32 bytes makes the printed name depend on the precision given to the format,
  // not on a zero byte.
  std::memset(records[1].name, 'q', sizeof records[1].name);  // no terminator
  std::string out = captured(
      [](std::FILE* stream, void* context) {
        auto* list = static_cast<std::vector<budget_record>*>(context);
        budget::list(*list, stream);
      },
      &records);
  // The name is padded to three characters and remain to five, while 3600 is wider than its field
  // of three and is printed whole.
  EXPECT_EQ(out,
            "name : ab , period:   3 hr, budget = 100 sec, remain =    0 sec\n"
            "name :" + std::string(32, 'q') +
                " , period:  24 hr, budget = 3600 sec, remain =   12 sec\n");
}

}  // namespace
