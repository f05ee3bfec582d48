#include "dialbackd/startup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/descriptors.h"
#include "common/process.h"
#include "common/unique_fd.h"
#include "dialbackd/daemon_log.h"
#include "dialbackd/instance_lock.h"
#include "dialbackd/intake.h"
#include "dialbackd/queue.h"
#include "dialbackd/readiness.h"
#include "dialbackd/run_files.h"
#include "dialbackd/signals.h"

namespace dialbackd {

start_options parse_command_line(int argc, const char* const argv[]) {
  start_options given;
  bool debug = false;
  bool foreground = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument.size() < 2 || argument.size() > 3 || argument[0] != '-') return given;
    argument.remove_prefix(1);
    for (char letter : argument) {
      bool& flag = letter == 'd' ? debug : foreground;
      if ((letter != 'd' && letter != 'f') || flag) return given;
      flag = true;
    }
  }
  return {debug, foreground};
}

namespace {

// Kept open by a detached daemon until its queue is open; the starter waits
// on the other end.
common::unique_fd ready_pipe;
common::unique_fd null_device;

// Runner lines (a helper's time limit) are the daemon's messages too.
void report_line(const char* line) { say_warning("%s", line); }

// The null device, which must be one: a regular file planted at its name
// would collect what the daemon and its programs write.
common::unique_fd open_null_device() {
  common::unique_fd fd(open("/dev/null", O_RDWR | O_CLOEXEC));
  struct stat info;
  if (fd && (fstat(fd.get(), &info) != 0 || !S_ISCHR(info.st_mode))) {
    errno = ENODEV;
    fd.reset();
  }
  return fd;
}

// The starter's side of the detach: exits 0 once the daemon says its queue
// is open, otherwise with the daemon's own exit status.
[[noreturn]] void starter_waits(pid_t daemon_pid, common::unique_fd ready) {
  char byte = 0;
  ssize_t got;
  while ((got = read(ready.get(), &byte, 1)) < 0 && errno == EINTR) {
  }
  if (got == 1) _exit(0);
  int status = 0;
  while (waitpid(daemon_pid, &status, 0) < 0 && errno == EINTR) {
  }
  bool failed_itself = WIFEXITED(status) && WEXITSTATUS(status) != 0;
  _exit(failed_itself ? WEXITSTATUS(status) : 1);
}

// Forks; the parent waits as above, the child goes on as the daemon in a
// session of its own.  False (errno set) when that cannot be done.
bool detach() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  common::unique_fd read_end(ends[0]);
  common::unique_fd write_end(ends[1]);
  pid_t child = fork();
  if (child < 0) return false;
  if (child > 0) {
    write_end.reset();
    starter_waits(child, std::move(read_end));
  }
  read_end.reset();
  if (setsid() < 0) return false;
  ready_pipe = std::move(write_end);
  return true;
}

}  // namespace

void announce_ready() {
  if (!notify_ready()) say_errno("NOTIFY_SOCKET");
  if (!ready_pipe) return;
  for (int fd = 0; fd <= 2; ++fd) dup2(null_device.get(), fd);
  null_device.reset();
  char byte = 0;
  while (write(ready_pipe.get(), &byte, 1) < 0 && errno == EINTR) {
  }
  ready_pipe.reset();
}

int dialbackd_main(int argc, char** argv) {
  start_options options = parse_command_line(argc, argv);
  // The debug records hold PPP user names; nothing the daemon makes is
  // writable by others, whatever the starter's mask.
  umask(022);
  AUX_DEBUG = options.debug ? 1 : 0;
  // Whatever the starter left open or blocked stays with the starter.
  reset_signal_state();
  common::close_descriptors_from(3);

  if (!options.foreground) {
    null_device = open_null_device();
    if (!null_device || !detach()) {
      say("Can't run as daemon: %d\n", errno);
      return 1;
    }
  }
  // Detached, or in the foreground under a supervisor that may keep
  // nothing of standard output and standard error.
  log_to_syslog(options.foreground);
  if (chdir("/") != 0) {
    say_errno("/");
    return 1;
  }
  install_signal_handlers();
  common::set_report_handler(report_line);

  int holder = 0;
  switch (take_instance_lock(pid_file_path, holder)) {
    case lock_outcome::taken:
      break;
    case lock_outcome::held_elsewhere:
      if (holder > 0)
        say("dialbackd is already running (pid %d)\n", holder);
      else
        say("dialbackd is already running\n");
      return already_running;
    case lock_outcome::failed:
      say_errno(pid_file_path);
      return 1;
  }
  return aux_deamon();
}

}  // namespace dialbackd
