#include "common/process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <new>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/descriptors.h"
#include "common/unique_fd.h"

extern char** environ;

namespace common {

namespace {

report_handler report_to = nullptr;

struct file_actions {
  posix_spawn_file_actions_t actions;
  bool ready = false;
  file_actions() { ready = posix_spawn_file_actions_init(&actions) == 0; }
  ~file_actions() {
    if (ready) posix_spawn_file_actions_destroy(&actions);
  }
  file_actions(const file_actions&) = delete;
  file_actions& operator=(const file_actions&) = delete;
};

struct spawn_attributes {
  posix_spawnattr_t attributes;
  bool ready = false;
  spawn_attributes() { ready = posix_spawnattr_init(&attributes) == 0; }
  ~spawn_attributes() {
    if (ready) posix_spawnattr_destroy(&attributes);
  }
  spawn_attributes(const spawn_attributes&) = delete;
  spawn_attributes& operator=(const spawn_attributes&) = delete;
};

// The caller's environment with one entry added or replaced.  Null when
// nothing is added (the child then gets environ itself).
std::unique_ptr<char*[]> child_environment(const char* extra) {
  if (extra == nullptr) return nullptr;
  const char* equals = std::strchr(extra, '=');
  std::size_t name_length = equals != nullptr ? static_cast<std::size_t>(equals - extra) + 1
                                              : std::strlen(extra);
  std::size_t count = 0;
  while (environ[count] != nullptr) ++count;
  std::unique_ptr<char*[]> entries(new (std::nothrow) char*[count + 2]);
  if (!entries) return nullptr;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i)
    // name_length never passes extra's own end; strncmp stops at the entry's.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    if (std::strncmp(environ[i], extra, name_length) != 0) entries[kept++] = environ[i];
  entries[kept++] = const_cast<char*>(extra);
  entries[kept] = nullptr;
  return entries;
}

// Standard output onto stdout_fd when one is given, output discarded when
// asked, and nothing else of the caller's descriptors.
bool set_file_actions(posix_spawn_file_actions_t* files, const run_options& options,
                      int stdout_fd) {
  if (stdout_fd >= 0 && posix_spawn_file_actions_adddup2(files, stdout_fd, 1) != 0) return false;
  if (options.discard_output) {
    if (posix_spawn_file_actions_addopen(files, 2, "/dev/null", O_WRONLY, 0) != 0) return false;
    if (stdout_fd < 0 && posix_spawn_file_actions_adddup2(files, 2, 1) != 0) return false;
  }
  return add_close_from_three(files);
}

// An empty signal mask and every signal at its default action: nothing the
// caller blocked or ignored (nor what its own starter left) reaches the
// program.  A program with a time limit leads a process group of its own,
// so that whatever it starts is killed with it.
bool set_attributes(posix_spawnattr_t* attributes, const run_options& options) {
  sigset_t none;
  sigset_t all;
  if (sigemptyset(&none) != 0 || sigfillset(&all) != 0) return false;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.time_limit_ms > 0) {
    flags |= POSIX_SPAWN_SETPGROUP;
    if (posix_spawnattr_setpgroup(attributes, 0) != 0) return false;
  }
  return posix_spawnattr_setsigmask(attributes, &none) == 0 &&
         posix_spawnattr_setsigdefault(attributes, &all) == 0 &&
         posix_spawnattr_setflags(attributes, flags) == 0;
}

int spawn(pid_t* pid, const char* const argv[], const run_options& options, int stdout_fd) {
  file_actions files;
  spawn_attributes attributes;
  if (!files.ready || !attributes.ready || !set_file_actions(&files.actions, options, stdout_fd) ||
      !set_attributes(&attributes.attributes, options))
    return -1;

  std::unique_ptr<char*[]> environment = child_environment(options.extra_env);
  if (options.extra_env != nullptr && !environment) return -1;
  char* const* envp = environment ? environment.get() : environ;
  int error = posix_spawnp(pid, argv[0], &files.actions, &attributes.attributes,
                           const_cast<char* const*>(argv), envp);
  return error == 0 ? 0 : -1;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

void watch_started(child_watch* watch, pid_t pid) {
  if (watch == nullptr) return;
  watch->pid = pid;
  if (watch->stop != 0) kill(pid, SIGTERM);  // the handler ran before it knew the child
}

// Waits for the child's end without reaping it, forgets its id, then reaps.
int wait_watched(child_watch* watch, pid_t pid) {
  if (watch != nullptr) {
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
      if (errno != EINTR) break;
    }
    watch->pid = 0;
  }
  return wait_for(pid);
}

void report(const char* line) {
  if (report_to != nullptr)
    report_to(line);
  else
    std::fputs(line, stderr);
}

// Kills the program's process group past its time limit and says so.
void kill_overdue(pid_t pid, const char* program, int limit_ms) {
  if (kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
  char line[512];
  std::snprintf(line, sizeof line, "%s: killed after its time limit of %d ms\n", program,
                limit_ms);
  report(line);
}

// SIGCHLD held back while a limited program runs: its arrival ends the
// timed wait, and one that came before is kept pending rather than lost.
class child_signal_held {
 public:
  child_signal_held() {
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    held_ = sigprocmask(SIG_BLOCK, &child, &before_) == 0;
  }
  ~child_signal_held() {
    if (held_) sigprocmask(SIG_SETMASK, &before_, nullptr);
  }
  child_signal_held(const child_signal_held&) = delete;
  child_signal_held& operator=(const child_signal_held&) = delete;
  bool held() const { return held_; }

 private:
  sigset_t before_{};
  bool held_ = false;
};

// Waits for pid until deadline_ms; the wait status, or -2 when the deadline
// passed first (the program then still runs).
int wait_until(pid_t pid, long long deadline_ms, child_watch* watch) {
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  for (;;) {
    siginfo_t info{};
    // Looked at without reaping, so that a watched id is forgotten first.
    int got = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (got == 0 && info.si_pid == pid) return wait_watched(watch, pid);
    if (got < 0 && errno != EINTR) return -1;
    long long left = deadline_ms - now_ms();
    if (left <= 0) return -2;
    timespec wait{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
    // Any SIGCHLD, or another signal, ends the sleep; the loop looks again.
    sigtimedwait(&child, nullptr, &wait);
  }
}

int wait_limited(pid_t pid, const char* program, int limit_ms, long long deadline_ms,
                 child_watch* watch) {
  int status = wait_until(pid, deadline_ms, watch);
  if (status != -2) return status;
  kill_overdue(pid, program, limit_ms);
  return wait_watched(watch, pid);
}

}  // namespace

void set_report_handler(report_handler handler) { report_to = handler; }

int run_wait(const char* const argv[], const run_options& options) {
  if (options.time_limit_ms <= 0) {
    pid_t pid = 0;
    if (spawn(&pid, argv, options, -1) != 0) return -1;
    watch_started(options.watch, pid);
    return wait_watched(options.watch, pid);
  }
  child_signal_held held;
  if (!held.held()) return -1;
  long long deadline = now_ms() + options.time_limit_ms;
  pid_t pid = 0;
  if (spawn(&pid, argv, options, -1) != 0) return -1;
  watch_started(options.watch, pid);
  return wait_limited(pid, argv[0], options.time_limit_ms, deadline, options.watch);
}

int run_detached(const char* const argv[], const run_options& options, int* started) {
  // An intermediate child starts the program and exits at once, so the
  // program is handed to init (or the nearest subreaper) and the caller,
  // which reaps the intermediate here, never gathers a finished child.
  // The intermediate leads a new session and the program is started from
  // it, so the program belongs to no terminal's session yet is no session
  // leader: a terminal it opens (pppd's serial line) never becomes its
  // controlling terminal, and no exit hangs that line up.  The program's
  // id comes back through a pipe.
  run_options unlimited = options;
  unlimited.time_limit_ms = 0;  // nothing waits for it
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  unique_fd read_end(ends[0]);
  unique_fd write_end(ends[1]);
  pid_t middle = fork();
  if (middle < 0) return -1;
  if (middle == 0) {
    if (setsid() < 0) _exit(127);
    pid_t pid = 0;
    if (spawn(&pid, argv, unlimited, -1) != 0) _exit(127);
    // Unwritten, the id stays untold; the program runs all the same.
    [[maybe_unused]] ssize_t wrote = write(write_end.get(), &pid, sizeof pid);
    _exit(0);
  }
  write_end.reset();
  int status = wait_for(middle);
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  pid_t pid = 0;
  ssize_t got;
  while ((got = read(read_end.get(), &pid, sizeof pid)) < 0 && errno == EINTR) {
  }
  if (started != nullptr) *started = got == static_cast<ssize_t>(sizeof pid) ? pid : 0;
  return 0;
}

int run_read_lines(const char* const argv[], line_handler handler, void* context,
                   const run_options& options) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  unique_fd read_end(ends[0]);
  unique_fd write_end(ends[1]);

  const bool limited = options.time_limit_ms > 0;
  std::optional<child_signal_held> held;  // keeps a quick exit's SIGCHLD for the limited wait
  if (limited && !held.emplace().held()) return -1;
  long long deadline = now_ms() + options.time_limit_ms;
  pid_t pid = 0;
  if (spawn(&pid, argv, options, write_end.get()) != 0) return -1;
  watch_started(options.watch, pid);
  write_end.reset();

  bool overdue = false;
  char line[max_line];
  std::size_t length = 0;
  char input[4096];
  for (;;) {
    if (limited) {
      long long left = deadline - now_ms();
      pollfd readable{read_end.get(), POLLIN, 0};
      int ready = left > 0 ? poll(&readable, 1, static_cast<int>(left)) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        overdue = true;
        break;
      }
    }
    ssize_t got = read(read_end.get(), input, sizeof input);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      char c = input[i];
      if (c == '\n') {
        handler(std::string_view(line, length), true, context);
        length = 0;
        continue;
      }
      // Full, and the line goes on: the next chunk holds its rest.
      if (length == sizeof line) {
        handler(std::string_view(line, length), false, context);
        length = 0;
      }
      line[length++] = c;
    }
  }
  if (length > 0) handler(std::string_view(line, length), false, context);
  read_end.reset();
  if (overdue) {
    kill_overdue(pid, argv[0], options.time_limit_ms);
    return wait_watched(options.watch, pid);
  }
  if (!limited) return wait_watched(options.watch, pid);
  return wait_limited(pid, argv[0], options.time_limit_ms, deadline, options.watch);
}

}  // namespace common
