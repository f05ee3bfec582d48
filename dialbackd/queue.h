// The daemon's start, its command queue and the loop that serves it.
#pragma once

#include <sys/types.h>

#include "dialbackd/aux.h"

namespace dialbackd {

inline constexpr int unknown_command = 3;

// The program: "-d" alone switches the debug records on; then the process
// detaches and serves the queue.  The exit status: 1 when it cannot detach
// or derive the key, 2 when the queue cannot be had or has been removed.
int dialbackd_main(int argc, char** argv);

// Serves the queue until it goes away: 1 when the key cannot be made, 2 when
// the queue cannot be obtained or has been removed.
int aux_deamon();

// Handles one message: a connect's result (0 or 5), a disconnect's (0), or
// 3 for a type other than 1 to 4.
int do_command(aux_msg* msg);

// The command queue of key with the permission bits mode, for the user uid.
// A queue that user both owns and created is used as it is, its messages
// included, with its mode narrowed to mode when it was wider.  One owned or
// created by anybody else is removed and made anew (with one line on
// standard error), so nothing that another user queued is ever acted on.
// The queue's id, or -1 with errno set.
int open_command_queue(key_t key, int mode, uid_t uid);

}  // namespace dialbackd
