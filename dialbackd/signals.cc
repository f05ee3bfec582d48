#include "dialbackd/signals.h"

#include <csignal>
#include <unistd.h>

namespace dialbackd {

namespace {

volatile sig_atomic_t stop = 0;
volatile sig_atomic_t hangup = 0;

// The stop is only noted here.  Between the look at it and the start of
// the wait no handler can tell where the daemon is, so the alarm wakes a
// wait that began in that gap; a message taken meanwhile is still handled.
void on_stop(int) {
  stop = 1;
  alarm(1);
}

void on_hangup(int) { hangup = 1; }

void on_alarm(int) {}

void handle(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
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
}

bool stop_requested() { return stop != 0; }

bool take_hangup() {
  if (hangup == 0) return false;
  hangup = 0;
  return true;
}

}  // namespace dialbackd
