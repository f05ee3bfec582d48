#include "mediapull/stop.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>

#include "mediapull/fuse_abort.h"

namespace mediapull {

namespace {

common::child_watch watch;
sigset_t stop_signals;
pthread_mutex_t device_lock = PTHREAD_MUTEX_INITIALIZER;
dev_t guarded = 0;  // under device_lock
std::atomic<bool> device_set{false};

void stop_now(int signal) {
  if (watch.stop == 0) watch.stop = signal;
  pid_t child = watch.pid;
  if (child > 0) kill(child, SIGTERM);
}

void on_stop(int signal) {
  int saved = errno;
  stop_now(signal);
  errno = saved;
}

void pause_ms(int ms) {
  timespec wait{ms / 1000, static_cast<long>(ms % 1000) * 1000000};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

// Aborts the guarded device's connection unless the dump has let go of it.
void abort_if_still_reading() {
  pthread_mutex_lock(&device_lock);
  if (guarded != 0) abort_fuse_connection(guarded);
  pthread_mutex_unlock(&device_lock);
}

void* guard(void*) {
  for (;;) {
    int signal = 0;
    if (sigwait(&stop_signals, &signal) != 0) continue;
    stop_now(signal);
    // The dump lets go of the device within a chunk of its copy, unless
    // the device has stopped answering.
    for (int waited = 0; waited < stop_grace_ms && device_set.load(); waited += 10) pause_ms(10);
    if (device_set.load()) abort_if_still_reading();
  }
  return nullptr;
}

}  // namespace

common::child_watch& stop_watch() { return watch; }

void install_stop_handlers() {
  sigemptyset(&stop_signals);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // A signal that the caller set to be ignored (nohup, a background job)
    // stays ignored.
    struct sigaction before {};
    if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaddset(&stop_signals, signal);
  }
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &stop_signals, &before);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 64 << 10);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int made = pthread_create(&thread, &attributes, guard, nullptr);
  pthread_attr_destroy(&attributes);
  if (made == 0) return;

  // No thread: a handler, without SA_RESTART, so that a wait or a copy in
  // progress returns at once.
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  struct sigaction action {};
  action.sa_handler = on_stop;
  action.sa_mask = stop_signals;
  action.sa_flags = 0;
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    if (sigismember(&stop_signals, signal) == 1) sigaction(signal, &action, nullptr);
}

void guard_device(dev_t device) {
  pthread_mutex_lock(&device_lock);
  guarded = device;
  device_set.store(device != 0);
  pthread_mutex_unlock(&device_lock);
}

}  // namespace mediapull
