#include "mediapull/stop.h"

#include <cerrno>
#include <csignal>
#include <sys/types.h>

namespace mediapull {

namespace {

common::child_watch watch;

void on_stop(int signal) {
  int saved = errno;
  if (watch.stop == 0) watch.stop = signal;
  pid_t child = watch.pid;
  if (child > 0) kill(child, SIGTERM);
  errno = saved;
}

}  // namespace

common::child_watch& stop_watch() { return watch; }

void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = on_stop;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&action.sa_mask, signal);
  action.sa_flags = 0;  // no SA_RESTART: a blocked wait or copy returns with EINTR
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // A signal that the caller set to be ignored (nohup, a background job)
    // stays ignored.
    struct sigaction before {};
    if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
}

}  // namespace mediapull
