#include "common/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/unique_fd.h"

extern char** environ;

namespace common {

namespace {

struct file_actions {
  posix_spawn_file_actions_t actions;
  file_actions() { posix_spawn_file_actions_init(&actions); }
  ~file_actions() { posix_spawn_file_actions_destroy(&actions); }
  file_actions(const file_actions&) = delete;
  file_actions& operator=(const file_actions&) = delete;
};

struct spawn_attributes {
  posix_spawnattr_t attributes;
  spawn_attributes() { posix_spawnattr_init(&attributes); }
  ~spawn_attributes() { posix_spawnattr_destroy(&attributes); }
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

int spawn(pid_t* pid, const char* const argv[], const run_options& options, int stdout_fd) {
  file_actions files;
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&files.actions, stdout_fd, 1);
  if (options.discard_output) {
    posix_spawn_file_actions_addopen(&files.actions, 2, "/dev/null", O_WRONLY, 0);
    if (stdout_fd < 0) posix_spawn_file_actions_adddup2(&files.actions, 2, 1);
  }

  spawn_attributes attributes;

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

}  // namespace

int run_wait(const char* const argv[], const run_options& options) {
  pid_t pid = 0;
  if (spawn(&pid, argv, options, -1) != 0) return -1;
  watch_started(options.watch, pid);
  return wait_watched(options.watch, pid);
}

int run_detached(const char* const argv[], const run_options& options) {
  // An intermediate child starts the program and exits at once, so the
  // program is handed to init (or the nearest subreaper) and the caller,
  // which reaps the intermediate here, never gathers a finished child.
  // The intermediate leads a new session and the program is started from
  // it, so the program belongs to no terminal's session yet is no session
  // leader: a terminal it opens (pppd's serial line) never becomes its
  // controlling terminal, and no exit hangs that line up.
  pid_t middle = fork();
  if (middle < 0) return -1;
  if (middle == 0) {
    if (setsid() < 0) _exit(127);
    pid_t pid = 0;
    _exit(spawn(&pid, argv, options, -1) == 0 ? 0 : 127);
  }
  int status = wait_for(middle);
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

int run_read_lines(const char* const argv[], line_handler handler, void* context,
                   const run_options& options) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  unique_fd read_end(ends[0]);
  unique_fd write_end(ends[1]);

  pid_t pid = 0;
  if (spawn(&pid, argv, options, write_end.get()) != 0) return -1;
  watch_started(options.watch, pid);
  write_end.reset();

  char line[max_line];
  std::size_t length = 0;
  char input[4096];
  for (;;) {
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
  return wait_watched(options.watch, pid);
}

}  // namespace common
