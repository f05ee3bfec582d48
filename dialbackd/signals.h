// The daemon's signals.  SIGTERM and SIGINT stop it in order: a command in
// hand is finished first, then the daemon exits with status 0 (the link is
// left as it is).  SIGHUP has it reopen what it logs to and go on.  The
// handlers are installed without SA_RESTART, so a blocked msgrcv returns
// EINTR; that EINTR is no failure to report.
#pragma once

namespace dialbackd {

// Empty signal mask and every signal at its default action, whatever the
// starter left: a blocked or ignored SIGTERM must not keep the daemon from
// stopping, nor reach the programs it starts.
void reset_signal_state();

void install_signal_handlers();

// A stop was asked for.  Looked at before every wait for a message; a stop
// that comes just before the wait begins ends it within a second, by an
// alarm that the stop sets.
bool stop_requested();

// Whether a SIGHUP came since the last call.
bool take_hangup();

}  // namespace dialbackd
