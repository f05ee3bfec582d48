#include "dialbackd/queue.h"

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

}  // namespace
}  // namespace dialbackd
