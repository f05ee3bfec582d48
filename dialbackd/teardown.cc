#include "dialbackd/teardown.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/fixed_text.h"
#include "common/numbers.h"
#include "common/process.h"
#include "common/unique_fd.h"
#include "dialbackd/aux.h"
#include "dialbackd/daemon_log.h"
#include "dialbackd/intake.h"
#include "dialbackd/link_record.h"
#include "dialbackd/link_watch.h"
#include "dialbackd/run_files.h"
#include "dialbackd/serial_line.h"

namespace dialbackd {

namespace {

struct dir_closer {
  void operator()(DIR* dir) const { closedir(dir); }
};
using unique_dir = std::unique_ptr<DIR, dir_closer>;

bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// ip has nothing to wait for; the hook, the management shell, the notifier
// and rm get the longer limit.
int run_quick(const char* const argv[]) { return common::run_wait(argv, quick_limit()); }
void run_helper(const char* const argv[]) { common::run_wait(argv, helper_limit()); }

}  // namespace

// Only a regular file is read: a FIFO or a device planted at the name would
// block or never end, and a symbolic link could show any file of root's.
void read_peer_address(const char* path, char (&address)[peer_address_size]) {
  address[0] = '\0';
  common::unique_fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return;
  struct stat info;
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  common::unique_file file(fdopen(fd.get(), "r"));
  if (!file) return;
  fd.release();  // the stream owns it now
  int c;
  while ((c = std::getc(file.get())) != EOF && is_space(c)) {
  }
  std::size_t length = 0;
  while (c != EOF && !is_space(c)) {
    address[length++] = static_cast<char>(c);
    if (length == peer_address_size - 1) break;  // the rest of a longer word is never read
    c = std::getc(file.get());
  }
  address[length] = '\0';
}

namespace {

// Up to cmdline_bytes of a process's command line, each zero turned into a
// blank.  The length read; 0 when there is none, -1 when it cannot be opened.
// Relative to the process's /proc directory when at is one.
int read_cmdline(int at, const char* path, char (&text)[cmdline_bytes + 1]) {
  common::unique_fd fd(openat(at, path, O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  std::size_t length = 0;
  while (length < cmdline_bytes) {
    ssize_t got = read(fd.get(), text + length, cmdline_bytes - length);
    if (got <= 0) break;
    length += static_cast<std::size_t>(got);
  }
  for (std::size_t i = 0; i < length; ++i)
    if (text[i] == '\0') text[i] = ' ';
  text[length] = '\0';
  return static_cast<int>(length);
}

// Whether every user id of the process (real, effective, saved and file
// system, from its status) is uid.  The owner of its /proc directory is
// not enough: a process that makes itself undumpable shows root's there.
bool owned_by(int process_dir, uid_t uid) {
  common::unique_fd fd(openat(process_dir, "status", O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char text[2048];
  std::size_t length = 0;
  ssize_t got;
  while (length < sizeof text - 1 &&
         (got = read(fd.get(), text + length, sizeof text - 1 - length)) > 0)
    length += static_cast<std::size_t>(got);
  text[length] = '\0';
  const char* line = std::strstr(text, "\nUid:");
  if (line == nullptr) return false;
  unsigned long ids[4];
  // NOLINTNEXTLINE(cert-err34-c): four numbers or no match at all
  if (std::sscanf(line, "\nUid: %lu %lu %lu %lu", &ids[0], &ids[1], &ids[2], &ids[3]) != 4)
    return false;
  for (unsigned long id : ids)
    if (id != uid) return false;
  return true;
}

}  // namespace

bool pid_list::append(int id) {
  if (count == capacity) {
    std::size_t larger = capacity == 0 ? 4 : capacity * 2;
    std::unique_ptr<int[]> grown(new (std::nothrow) int[larger]);
    if (!grown) return false;
    if (count > 0) std::memcpy(grown.get(), ids.get(), count * sizeof(int));
    ids = std::move(grown);
    capacity = larger;
  }
  ids[count++] = id;
  return true;
}

bool cmdline_matches(std::string_view text, const char* program, const char* first,
                     const char* second) {
  std::size_t path_length = std::strlen(program);
  if (text.size() < path_length || std::memcmp(text.data(), program, path_length) != 0)
    return false;
  std::string_view rest = text;
  rest.remove_prefix(path_length);
  if (first != nullptr) {
    std::size_t at = rest.find(first);
    if (at == std::string_view::npos) return false;
    rest.remove_prefix(at + std::strlen(first));
  }
  return second == nullptr || rest.find(second) != std::string_view::npos;
}

int ppp_pidof_bin_arg(pid_list& list, const char* program, const char* first, const char* second) {
  if (!list.empty()) return -1;
  if (program == nullptr) return -2;
  unique_dir proc(opendir("/proc"));
  if (!proc) {
    say_errno("/proc");
    return -3;
  }
  const int self = static_cast<int>(getpid());
  const uid_t uid = geteuid();
  int found = 0;
  while (const dirent* entry = readdir(proc.get())) {
    int pid = common::atoi_rule(entry->d_name);
    if (pid == 0 || pid == self) continue;
    // Only the daemon's own user's processes count, and only they are
    // looked at further: another user's neither match nor cost a line.
    // One that has ended since the listing is nobody's any more.
    common::unique_fd dir(openat(dirfd(proc.get()), entry->d_name,
                                 O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info;
    if (!dir || fstat(dir.get(), &info) != 0 || info.st_uid != uid) continue;
    char text[cmdline_bytes + 1];
    int length = read_cmdline(dir.get(), "cmdline", text);
    if (length < 0) {
      char path[128];
      common::field_format(path, "/proc/%d/cmdline", pid);
      tell("error opening %s\n", path);
      continue;
    }
    if (length == 0 ||
        !cmdline_matches({text, static_cast<std::size_t>(length)}, program, first, second) ||
        !owned_by(dir.get(), uid))
      continue;
    if (!list.append(pid)) break;  // out of memory: kill what was found
    ++found;
  }
  return found;
}

#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
int open_process_handle(int pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

namespace {

int pidfd_kill(int pidfd) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0));
}
#else
int open_process_handle(int) {
  errno = ENOSYS;
  return -1;
}

namespace {

int pidfd_kill(int) {
  errno = ENOSYS;
  return -1;
}
#endif

// SIGKILL to pid while its command line still matches: its id may have
// gone to another process since the scan.  The /proc directory is opened
// before the process handle and the command line read through it after, so
// a handle of another process that took the id meanwhile is never used
// (the directory of an ended process yields no command line).  Where the
// kernel has no process handles or refuses them (ENOSYS; EPERM under some
// seccomp filters and containers), the check is followed by kill as
// before.  False, with a line saying so, when the signal could not be sent.
bool kill_if_still(int pid, const char* program, const char* first, const char* second) {
  char path[32];
  common::field_format(path, "/proc/%d", pid);
  common::unique_fd dir(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return true;  // ended
  common::unique_fd handle(open_process_handle(pid));
  if (!handle && errno == ESRCH) return true;  // ended
  char text[cmdline_bytes + 1];
  int length = read_cmdline(dir.get(), "cmdline", text);
  if (length <= 0 ||
      !cmdline_matches({text, static_cast<std::size_t>(length)}, program, first, second) ||
      !owned_by(dir.get(), geteuid()))
    return true;
  if (handle) {
    if (pidfd_kill(handle.get()) == 0 || errno == ESRCH) return true;
    if (errno != ENOSYS && errno != EPERM) {
      say("pppd %d not killed: %s\n", pid, std::strerror(errno));
      return false;
    }
  }
  char id[16];
  common::field_format(id, "%d", pid);
  const char* const kill_pppd[] = {kill_bin, "-KILL", id, nullptr};
  int status = run_quick(kill_pppd);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (read_cmdline(dir.get(), "cmdline", text) <= 0) return true;  // it ended meanwhile
  say("pppd %d not killed: %s failed\n", pid, kill_bin);
  return false;
}

// "unit 12 ": the finder's first pattern for the link's pppd.
struct unit_pattern {
  char text[16];
  unit_pattern() { common::field_format(text, "unit %s ", pppd_unit); }
};

}  // namespace

int find_link_pppds(pid_list& list) {
  return ppp_pidof_bin_arg(list, pppd_bin, unit_pattern().text, nullptr);
}

bool is_link_pppd(int pid) {
  char path[32];
  common::field_format(path, "/proc/%d", pid);
  common::unique_fd dir(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return false;
  char text[cmdline_bytes + 1];
  int length = read_cmdline(dir.get(), "cmdline", text);
  return length > 0 &&
         cmdline_matches({text, static_cast<std::size_t>(length)}, pppd_bin, unit_pattern().text,
                         nullptr) &&
         owned_by(dir.get(), geteuid());
}

int disconnect_aux(int quiet) {
  debug_record("enter disconnect_aux\n");
  link_watch_disarm();

  const char* const link_down[] = {ip_bin, "link", "set", link_interface, "down", nullptr};
  run_quick(link_down);
  const char* const hook[] = {link_down_hook, link_interface, nullptr};
  run_helper(hook);
  debug_record("running %s %s\n", link_down_hook, link_interface);

  char remote_file[128];
  common::field_format(remote_file, "%s/%s.remote", link_state_dir, link_interface);
  char peer[peer_address_size];
  read_peer_address(remote_file, peer);
  if (peer[0] != '\0') {
    const char* const peer_route[] = {ip_bin,           "route",      "del",  "table",
                                      peer_route_table, peer,         "dev",  link_interface,
                                      "metric",         route_metric, nullptr};
    run_quick(peer_route);
  }
  const char* const remove_remote[] = {rm_bin, "-f", remote_file, nullptr};
  run_helper(remove_remote);

  const char* const default_route[] = {ip_bin,         "route",  "del",        "default", "dev",
                                       link_interface, "metric", route_metric, nullptr};
  run_quick(default_route);
  char metric_file[128];
  common::field_format(metric_file, "%s/%s.metric", link_state_dir, link_interface);
  const char* const remove_metric[] = {rm_bin, "-f", metric_file, nullptr};
  run_helper(remove_metric);

  const char* const notify[] = {management_shell, "-p", "200", "-e", "aux notify delete", nullptr};
  run_helper(notify);
  link_record_told(false);
  const char* const notifier[] = {link_down_notifier, link_interface, "ppp_down", nullptr};
  run_helper(notifier);

  // pppd goes last, with SIGKILL, so that it runs none of its own
  // link-down actions.
  pid_list pppds;
  int size_PidNum = find_link_pppds(pppds);
  debug_record("size_PidNum:%d\n", size_PidNum);
  tell("size_PidNum:%d\n", size_PidNum);
  bool all_killed = true;
  for (std::size_t i = 0; size_PidNum > 0 && i < pppds.count; ++i)
    all_killed = kill_if_still(pppds.ids[i], pppd_bin, unit_pattern().text, nullptr) && all_killed;
  // A killed pppd leaves its connect script behind, still dialling.
  hang_up_line(serial_device);

  if (quiet == 0) {
    debug_record("aux disconnect success!!\n");
    tell("aux disconnect success!!\n");
  }
  return all_killed ? 0 : link_kill_failed;
}

}  // namespace dialbackd
