// How long the daemon may take over one command at the most, from the
// time limits of the programs it waits for and of its dial: what a sender
// that waits for the result has to allow.
#pragma once

#include "dialbackd/aux.h"

namespace dialbackd {

// The tear-down: ip three times and kill (the quick limit), the hook, rm
// twice, the management shell and the notifier (the helpers' limit).
long teardown_limit_ms();

// A command of this type with these parameters, from the moment the daemon
// is free to take it: the command in hand first (a dial ends as soon as the
// command is taken, a tear-down runs to its end), then its own.  A connect
// runs a tear-down, dials for as long as link_wait_polls allows and then
// routes and tells, or tears down again.
long command_limit_ms(long type, const aux_dial_params& params);

}  // namespace dialbackd
