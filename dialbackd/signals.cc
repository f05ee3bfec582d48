#include "dialbackd/signals.h"

#include <cerrno>
#include <csignal>
#include <sys/time.h>

namespace dialbackd {

namespace {

volatile sig_atomic_t stop = 0;
volatile sig_atomic_t hangup = 0;
volatile sig_atomic_t tick = 0;

// The signals whose handlers change the timer.
constexpr int timer_signals[] = {SIGTERM, SIGINT, SIGHUP};

itimerval every(int ms) {
  itimerval timer{};
  timer.it_interval.tv_sec = ms / 1000;
  timer.it_interval.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  timer.it_value = timer.it_interval;
  return timer;
}

// From a handler: a wake-up within wakeup_interval_ms, the ticks kept.
void wake_soon(bool for_good) {
  int saved = errno;
  itimerval timer{};
  getitimer(ITIMER_REAL, &timer);
  const itimerval soon = every(wakeup_interval_ms);
  if (for_good) {
    timer = soon;
  } else if ((timer.it_value.tv_sec == 0 && timer.it_value.tv_usec == 0) ||
             timer.it_value.tv_sec > 0 || timer.it_value.tv_usec > soon.it_value.tv_usec) {
    timer.it_value = soon.it_value;
  }
  setitimer(ITIMER_REAL, &timer, nullptr);
  errno = saved;
}

void on_stop(int) {
  stop = 1;
  wake_soon(true);
}

void on_hangup(int) {
  hangup = 1;
  wake_soon(false);
}

void on_alarm(int) { tick = 1; }

void on_pipe(int) {}

void handle(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // The other handlers of this module wait while one changes the timer.
  for (int other : timer_signals) sigaddset(&action.sa_mask, other);
  action.sa_flags = 0;  // no SA_RESTART: the wait for a message returns EINTR
  sigaction(signal_number, &action, nullptr);
}

}  // namespace

void reset_signal_state() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (int number = 1; number < NSIG; ++number) {
    if (number == SIGKILL || number == SIGSTOP) continue;
    sigaction(number, &fallback, nullptr);  // refused harmlessly for the C library's own
  }
}

void install_signal_handlers() {
  handle(SIGTERM, on_stop);
  handle(SIGINT, on_stop);
  handle(SIGHUP, on_hangup);
  handle(SIGALRM, on_alarm);
  handle(SIGPIPE, on_pipe);  // a handler, not SIG_IGN: the programs started get the default
}

bool stop_requested() { return stop != 0; }

bool take_hangup() {
  if (hangup == 0) return false;
  hangup = 0;
  return true;
}

void set_ticks(int interval_ms) {
  // Held back meanwhile, so that a stop's wake-up set by its handler is
  // never overwritten here.
  sigset_t held;
  sigset_t before;
  sigemptyset(&held);
  for (int number : timer_signals) sigaddset(&held, number);
  sigprocmask(SIG_BLOCK, &held, &before);
  if (stop == 0) {
    itimerval timer = every(interval_ms);
    setitimer(ITIMER_REAL, &timer, nullptr);
  }
  tick = 0;
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

bool tick_pending() { return tick != 0; }

bool take_tick() {
  if (tick == 0) return false;
  tick = 0;
  return true;
}

}  // namespace dialbackd
