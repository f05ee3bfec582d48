// The daemon's signals.  SIGTERM and SIGINT stop it: a dial still in
// progress is taken down, a tear-down in hand is finished, a link that is
// up is left up, and the daemon exits with status 0.  SIGHUP has it reopen
// what it logs to and go on.  SIGPIPE is caught, so a write to a reader
// that has gone fails with EPIPE instead of ending the daemon.  The
// handlers are installed without SA_RESTART, so a blocked msgrcv returns
// EINTR; that EINTR is no failure to report.
//
// This module alone owns SIGALRM and the process's real-time timer: the
// link watch asks it for ticks, and a stop or a hang-up keeps a wake-up of
// its own every 200 ms, whatever the watch asks for meanwhile.  The wake-up
// is what ends a wait that began between the look at the flags and the
// receive: no signal handler can tell where the daemon is.
#pragma once

namespace dialbackd {

inline constexpr int wakeup_interval_ms = 200;

// Empty signal mask and every signal at its default action, whatever the
// starter left: a blocked or ignored SIGTERM must not keep the daemon from
// stopping, nor reach the programs it starts.
void reset_signal_state();

void install_signal_handlers();

// A stop was asked for.
bool stop_requested();

// Whether a SIGHUP came since the last call.
bool take_hangup();

// Ticks every interval_ms from now (0: none).  A stop's wake-up stays.
void set_ticks(int interval_ms);

// Whether a tick came since the last take_tick.
bool tick_pending();
bool take_tick();

}  // namespace dialbackd
