#include "dialbackd/command_queue.h"

#include <cstring>
#include <gtest/gtest.h>

namespace dialbackd {
namespace {

TEST(SenderTracker, KnowsTheSenderOfTheLastMessageAndOfEveryTailItSaw) {
  sender_tracker senders;
  // Taken alone: the last sender is its sender.
  EXPECT_EQ(senders.taken(1, 0, 100), 100);
  // Taken with two behind it, the newest sent by 300: 2's own sender is
  // unknown, 4's is remembered.
  EXPECT_EQ(senders.taken(2, 2, 300), 0);
  // 3 taken with one behind it (4, still by 300), then 4 with nothing behind.
  EXPECT_EQ(senders.taken(3, 1, 300), 0);
  EXPECT_EQ(senders.taken(4, 0, 300), 300);
  // Remembered for a message far ahead, then found on its turn even when
  // others came in behind it meanwhile.
  EXPECT_EQ(senders.taken(5, 3, 800), 0);   // 8 by 800
  EXPECT_EQ(senders.taken(6, 5, 900), 0);   // 11 by 900
  EXPECT_EQ(senders.taken(7, 4, 900), 0);
  EXPECT_EQ(senders.taken(8, 3, 900), 800);
  EXPECT_EQ(senders.taken(9, 2, 900), 0);
  EXPECT_EQ(senders.taken(10, 1, 900), 0);
  EXPECT_EQ(senders.taken(11, 0, 900), 900);
  // A tail beyond what is kept is not guessed at.
  EXPECT_EQ(senders.taken(12, sender_tracker::tracked + 5, 1), 0);
  EXPECT_EQ(senders.taken(12 + sender_tracker::tracked + 5, 0, 2), 2);
}

TEST(SenderTracker, AnOldEntryInTheSameSlotIsNeverTakenForANewMessage) {
  sender_tracker senders;
  EXPECT_EQ(senders.taken(1, 5, 42), 0);  // 6 by 42
  // 6 is taken with a queue that shows another tail: 42 still sent it.
  EXPECT_EQ(senders.taken(6, 1, 43), 42);
  EXPECT_EQ(senders.taken(6 + sender_tracker::tracked, 0, 44), 44);
  // Slot of 6 emptied: a later message in that slot learns nothing from it.
  EXPECT_EQ(senders.taken(6 + 2 * sender_tracker::tracked, 1, 45), 0);
}

TEST(SenderTracker, ATailSeenBetweenReceivesIsRememberedToo) {
  sender_tracker senders;
  EXPECT_EQ(senders.taken(1, 0, 100), 100);
  // While 1 is handled, 2 comes from 200, then 3 from 300.
  senders.observe(1, 1, 200);
  senders.observe(1, 2, 300);
  EXPECT_EQ(senders.taken(2, 1, 300), 200);
  EXPECT_EQ(senders.taken(3, 0, 300), 300);
}

TEST(NamedSender, OnlyDecimalDigitsInAWholeFirstField) {
  struct {
    const char* field;
    std::size_t received;
    int sender;
  } cases[] = {
      {"4242", 320, 4242}, {"4242", 64, 4242}, {"4242", 63, 0},  // the field cut short
      {"", 320, 0},        {"0", 320, 0},      {"-5", 320, 0},   {"+5", 320, 0},
      {"12x", 320, 0},     {" 12", 320, 0},    {"99999999999", 320, 0},
  };
  for (const auto& c : cases) {
    aux_msg msg{};
    msg.mtype = AUX_DISCONNECT;
    std::strncpy(msg.params.name, c.field, sizeof msg.params.name - 1);
    EXPECT_EQ(named_sender(msg, c.received), c.sender) << c.field;
  }
  aux_msg unterminated{};
  std::memset(unterminated.params.name, '7', sizeof unterminated.params.name);
  EXPECT_EQ(named_sender(unterminated, 320), 0);
}

}  // namespace
}  // namespace dialbackd
