// Stopping a dump: SIGTERM, SIGINT and SIGHUP are taken by a small guard
// thread, which sets a flag that the dump checks between and during its
// copies and ends the outside program that is running at that moment.  A
// dump that does not obey in time, because the phone's FUSE server stopped
// answering and a read from it never returns (no signal, not even SIGKILL,
// ends such a read), has the device's FUSE connection aborted, which
// releases every read from it.
#pragma once

#include <sys/types.h>

#include "common/process.h"

namespace mediapull {

// How long a stopped dump may go on reading the device before its
// connection is aborted.
inline constexpr int stop_grace_ms = 1000;

// The flag (the signal's number, 0 while none came) and the running child,
// shared with the process runner.
common::child_watch& stop_watch();

// Blocks the stop signals in this thread (and in every thread it starts)
// and starts the guard thread that waits for them; a signal ignored at the
// start stays ignored.  Without the thread (it cannot be made) the signals
// are caught by a handler, as a single-threaded dump would.
void install_stop_handlers();

// The device the dump is reading (the st_dev of its FUSE mount), whose
// connection the guard aborts after a stop that is not obeyed within the
// grace time; 0 for none.  Set before the device is read, cleared before
// it is unmounted, so that the guard never aborts another mount.
void guard_device(dev_t device);

// The signal that stopped the dump, 0 when none.
inline int stop_signal() { return stop_watch().stop; }

}  // namespace mediapull
