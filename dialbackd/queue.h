// The daemon's command queue and the loop that serves it.
#pragma once

#include <sys/types.h>

#include "dialbackd/aux.h"

namespace dialbackd {

inline constexpr int unknown_command = 3;

// Serves the queue until it goes away or the daemon is stopped: 0 after a
// stop (SIGTERM or SIGINT), 1 when the key cannot be made, 2 when the queue
// cannot be obtained or has been removed.
int aux_deamon();

// Handles one message: a connect's result (0 or 5), a disconnect's (0), or
// 3 for a type other than 1 to 4.
int do_command(aux_msg* msg);

// The command queue of key with the permission bits mode, for the user uid.
// A queue that user both owns and created is used as it is, its messages
// included, with its mode narrowed to mode when it was wider.  One owned or
// created by anybody else is removed and made anew, however often somebody
// makes it again (one line on standard error, then pauses growing to a
// second between rounds), so nothing that another user queued is ever acted
// on.  While the system's queues are all taken (ENOSPC), one line on
// standard error, then tries again after pauses growing to a second.  The
// queue's id, or -1 with errno set (EINTR when a stop came meanwhile).
int open_command_queue(key_t key, int mode, uid_t uid);

}  // namespace dialbackd
