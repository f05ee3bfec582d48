// Stopping a dump: SIGTERM, SIGINT and SIGHUP set a flag that the dump
// checks between and during its copies, and end the outside program that
// is running at that moment.
#pragma once

#include "common/process.h"

namespace mediapull {

// The flag (the signal's number, 0 while none came) and the running child,
// shared with the process runner.
common::child_watch& stop_watch();

// Installs the handlers, without SA_RESTART, so that a wait or a copy in
// progress returns at once; a signal ignored at the start stays ignored.
void install_stop_handlers();

// The signal that stopped the dump, 0 when none.
inline int stop_signal() { return stop_watch().stop; }

}  // namespace mediapull
