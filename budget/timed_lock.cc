#include "budget/timed_lock.h"

#include <cerrno>
#include <csignal>
#include <sys/file.h>
#include <sys/time.h>

#include "common/clock.h"

namespace budget {

namespace {

void wake(int) {}

// While it lives, SIGALRM interrupts a blocked flock instead of ending the
// process, even when the caller left it blocked; the timer is stopped and
// the old action and mask restored at its end.
class alarm_wake {
 public:
  alarm_wake() {
    struct sigaction action {};
    action.sa_handler = wake;  // no SA_RESTART: the flock returns EINTR
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, &before_);
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm, &mask_before_);
  }
  alarm_wake(const alarm_wake&) = delete;
  alarm_wake& operator=(const alarm_wake&) = delete;
  ~alarm_wake() {
    // A signal due before the timer stopped has been taken by wake by the
    // time setitimer returns, so the old action never sees it.
    arm(0);
    sigaction(SIGALRM, &before_, nullptr);
    sigprocmask(SIG_SETMASK, &mask_before_, nullptr);
  }

  // Fires after ms, then every 10 ms: an alarm that came just before the
  // flock began would otherwise leave it waiting for ever.
  static void arm(long long ms) {
    struct itimerval timer {};
    if (ms > 0) {
      timer.it_value.tv_sec = static_cast<time_t>(ms / 1000);
      timer.it_value.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
      timer.it_interval.tv_usec = 10000;
    }
    setitimer(ITIMER_REAL, &timer, nullptr);
  }

 private:
  struct sigaction before_ {};
  sigset_t mask_before_{};
};

bool taken_or_unlockable(int result) {
  return result == 0 || (errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace

lock_result lock_before(int fd, long long deadline_ms) {
  if (taken_or_unlockable(flock(fd, LOCK_EX | LOCK_NB))) return lock_result::locked;
  alarm_wake wake_up;
  for (;;) {
    long long left = deadline_ms - common::now_ms();
    if (left <= 0)
      return taken_or_unlockable(flock(fd, LOCK_EX | LOCK_NB)) ? lock_result::locked
                                                              : lock_result::timed_out;
    alarm_wake::arm(left);
    if (taken_or_unlockable(flock(fd, LOCK_EX))) return lock_result::locked;
  }
}

}  // namespace budget
