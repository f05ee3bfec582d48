// The daemon's command queue as the link steps see it while they wait: a
// disconnect that arrives during a dial is served then, not after it.
#pragma once

namespace dialbackd {

// The id of the open command queue; -1 until the queue loop has opened it
// (and in programs that run the link steps without it).
extern int command_queue_id;

// Takes the message at the head of the command queue when it is a
// disconnect (type 3 or 4), without waiting: its type, or 0 when the queue
// is not open, is empty or holds another message first.  Messages are
// never taken out of their order.
long take_waiting_disconnect();

}  // namespace dialbackd
