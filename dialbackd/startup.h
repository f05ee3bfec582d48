// The daemon's start: its command line, a clean process state whatever the
// starter left, one instance at a time, and the detach, which the starting
// process leaves only once the daemon has its queue.
#pragma once

namespace dialbackd {

inline constexpr int already_running = 3;  // exit status: another daemon holds the lock

struct start_options {
  bool debug = false;       // -d: debug records
  bool foreground = false;  // -f: no detach, messages on standard error (and to the system log)
};

// "-d" and "-f", each at most once, as separate arguments or together
// ("-df", "-fd").  Any other command line gives neither, and the daemon
// starts all the same.
start_options parse_command_line(int argc, const char* const argv[]);

// The program.  Exit status: 0 after a stop by SIGTERM or SIGINT; 1 when
// it cannot detach, cannot lock or cannot derive the key; 2 when the queue
// cannot be obtained or has been removed; 3 when another daemon runs.  A
// detached daemon's starter exits 0 once the queue is open, or with the
// daemon's status (1 when it had none) when it ended before.
int dialbackd_main(int argc, char** argv);

// Called once the queue is open: a supervisor that asked ($NOTIFY_SOCKET) is
// sent READY=1; a detached daemon's standard streams go to the null device
// and its starter is told to exit 0.
void announce_ready();

}  // namespace dialbackd
