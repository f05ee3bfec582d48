// The daemon's command queue and what it knows of the messages it takes:
// how many, who sent each, and each one's line in the status file.  The
// queue loop's wait for the next event is the only way in: every message
// is counted once and gets one status line naming its sender.
#pragma once

#include <cstddef>

#include "dialbackd/aux.h"

namespace dialbackd {

// Tells which process sent each untagged message (one from an outside
// sender; dialback-send tags its own, sender_tag.h).  At any moment the queue
// shows how many messages wait and who sent the newest of them, so the
// sender of the message that many places behind the last one taken is
// known, remembered until its turn.  A message queued behind it before the
// daemon looks hides it.  The daemon must be the queue's only reader.
struct sender_tracker {
  static constexpr std::size_t tracked = 32;
  struct entry {
    long seq = 0;
    int pid = 0;
  };
  entry ahead[tracked];

  // taken messages have been taken, queued wait behind them and
  // last_sender sent the newest.
  void observe(long taken, unsigned long queued, int last_sender);

  // Message seq (counted from 1) was just taken, queued are left behind it
  // and last_sender sent the newest: its sender's process id, or 0.
  int taken(long seq, unsigned long queued, int last_sender);
};

// One message taken: its place in the count, its type and its sender (0
// when it cannot be told): the process id its tag names, else the one a
// disconnect's first field names, else the tracked one.
struct taken_command {
  long seq = 0;
  long type = 0;
  int sender = 0;
};

struct command_queue {
  int id = -1;  // -1: none open (programs that run the link steps alone)
  long taken = 0;
  sender_tracker senders;
};

// The daemon's one queue.
command_queue& daemon_queue();

enum class queue_event { message, stop, hangup, link_due, queue_gone, error };

// The queue loop's one wait step.  Looks at the stop, a hang-up and the
// link's timer (a dial's look or the watch's, when either is in hand)
// before each receive, then blocks until one of them or a message comes.
// On message, msg holds it (cleared first, a longer one cut to the record)
// and command tells what it is; on error, errno is set.
queue_event receive_command(command_queue& queue, aux_msg& msg, taken_command& command);

// The status line of a command taken by receive_command, with its result.
void command_done(const taken_command& command, int result);

// Who sent a disconnect, as its payload names it: the first field, decimal
// digits alone; 0 when it does not.  A disconnect's payload is otherwise
// never read, so a sender puts its process id there.
int named_sender(const aux_msg& msg, std::size_t received);

}  // namespace dialbackd
