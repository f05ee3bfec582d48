#include "budget/timed_lock.h"

#include <cerrno>
#include <ctime>
#include <sys/file.h>

#include "common/clock.h"

namespace budget {

namespace {

// The pause between two tries doubles from half a millisecond up to this: a
// lock let go is taken within a few milliseconds, and a long wait costs 250
// short wake-ups a second.
constexpr long longest_pause_us = 4000;

bool taken_or_unlockable(int result) {
  return result == 0 || (errno != EWOULDBLOCK && errno != EINTR);
}

void pause_for(long microseconds) {
  struct timespec pause {};
  pause.tv_nsec = microseconds * 1000;
  nanosleep(&pause, nullptr);  // an interruption only means an earlier try
}

}  // namespace

// Tries without blocking, again and again, instead of blocking in flock: a
// blocked flock can only be bounded by a signal, and the signals and the
// interval timers are the caller's (a caller may bound budget by its own
// SIGALRM, which then ends it as any other program).
lock_result lock_before(int fd, long long deadline_ms) {
  long pause_us = 500;
  for (;;) {
    if (taken_or_unlockable(flock(fd, LOCK_EX | LOCK_NB))) return lock_result::locked;
    long long left_ms = deadline_ms - common::now_ms();
    if (left_ms <= 0) return lock_result::timed_out;
    if (left_ms * 1000 < pause_us) pause_us = static_cast<long>(left_ms * 1000);
    pause_for(pause_us);
    pause_us = pause_us * 2 < longest_pause_us ? pause_us * 2 : longest_pause_us;
  }
}

}  // namespace budget
