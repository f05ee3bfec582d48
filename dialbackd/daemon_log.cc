#include "dialbackd/daemon_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace dialbackd {

namespace {

bool to_syslog = false;

// Whether fd is the journal's stream that $JOURNAL_STREAM ("DEV:INODE") names.
bool is_journal(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat info;
  if (stream == nullptr || fstat(fd, &info) != 0) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char tail = 0;
  // NOLINTNEXTLINE(cert-err34-c): a text that is not two numbers names no stream
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &tail) != 2) return false;
  return device == info.st_dev && inode == info.st_ino;
}

// The system log is the daemon's own datagram socket to /dev/log, never
// waited on: a log that does not read costs lines, never a command.  What
// is lost is counted and said once the log reads again.
constexpr const char* log_socket_path = "/dev/log";
common::unique_fd log_socket;
unsigned long lines_lost = 0;

bool connect_log() {
  log_socket.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!log_socket) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, log_socket_path, std::strlen(log_socket_path));
  if (connect(log_socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    log_socket.reset();
    return false;
  }
  return true;
}

// One datagram as syslog(3) writes it: "<PRI>Mmm dd hh:mm:ss dialbackd[PID]: text".
bool send_log_line(int priority, const char* text, std::size_t length) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr ||
      std::strftime(stamp, sizeof stamp, "%b %e %T", &local) == 0)
    stamp[0] = '\0';
  char datagram[1200];
  int made = std::snprintf(datagram, sizeof datagram, "<%d>%s dialbackd[%d]: %.*s",
                           LOG_DAEMON | priority, stamp, static_cast<int>(getpid()),
                           static_cast<int>(length), text);
  if (made < 0) return false;
  std::size_t size = static_cast<std::size_t>(made) < sizeof datagram
                         ? static_cast<std::size_t>(made)
                         : sizeof datagram - 1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!log_socket && !connect_log()) return false;
    if (send(log_socket.get(), datagram, size, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return false;
    log_socket.reset();  // the log daemon restarted: a new socket, once
  }
  return false;
}

void to_system_log(int priority, const char* text, std::size_t length) {
  int saved = errno;
  if (lines_lost > 0) {
    char said[96];
    int made = std::snprintf(said, sizeof said,
                             "%lu lines were lost while the system log did not read", lines_lost);
    if (made > 0 && send_log_line(LOG_WARNING, said, static_cast<std::size_t>(made)))
      lines_lost = 0;
  }
  if (lines_lost > 0 || !send_log_line(priority, text, length)) ++lines_lost;
  errno = saved;
}

// Once the daemon logs, its standard streams are written without waiting
// too: a supervisor's pipe or the journal's socket that does not read costs
// lines there, never a command.  A socket is sent to without waiting; a pipe
// is made non-blocking when the streams are the daemon's own for its life
// (in the foreground: its programs write to the null device then, and a
// detached daemon's starter, which shares them, must not find them changed);
// a terminal or a file is written as ever.
unsigned long stream_lines_lost[3] = {};

void write_stream(int fd, const char* line, std::size_t length) {
  ssize_t wrote;
  do {
    wrote = send(fd, line, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (wrote < 0 && errno == ENOTSOCK) wrote = write(fd, line, length);
  } while (wrote < 0 && errno == EINTR);
  if (wrote != static_cast<ssize_t>(length) && fd >= 0 && fd <= 2) ++stream_lines_lost[fd];
}

void put_on_stream(std::FILE* stream, int priority, const char* text) {
  const int fd = fileno(stream);
  const bool journal = is_journal(fd);
  char line[1200];
  if (fd >= 0 && fd <= 2 && stream_lines_lost[fd] > 0) {
    int made = std::snprintf(line, sizeof line,
                             "%s%lu lines were lost while this stream did not read\n",
                             journal ? "<4>" : "", stream_lines_lost[fd]);
    stream_lines_lost[fd] = 0;
    if (made > 0) write_stream(fd, line, static_cast<std::size_t>(made));
    if (stream_lines_lost[fd] > 0) return;  // still full: this line is lost too
  }
  int made = journal ? std::snprintf(line, sizeof line, "<%d>%s", priority, text)
                     : std::snprintf(line, sizeof line, "%s", text);
  if (made > 0)
    write_stream(fd, line, static_cast<std::size_t>(made) < sizeof line
                               ? static_cast<std::size_t>(made)
                               : sizeof line - 1);
}

void put(std::FILE* stream, int priority, const char* text) {
  if (!to_syslog) {
    std::fputs(text, stream);
    std::fflush(stream);
    return;
  }
  put_on_stream(stream, priority, text);
  if (is_journal(fileno(stream))) return;  // logged there, once
  std::size_t length = std::strlen(text);
  if (length > 0 && text[length - 1] == '\n') --length;  // the log keeps lines apart itself
  to_system_log(priority, text, length);
}

__attribute__((format(printf, 3, 0))) void put_formatted(std::FILE* stream, int priority,
                                                        const char* format, va_list args) {
  char text[1024];
  int saved = errno;
  std::vsnprintf(text, sizeof text, format, args);
  put(stream, priority, text);
  errno = saved;
}

}  // namespace

void log_to_syslog(bool own_streams) {
  std::fflush(stdout);
  std::fflush(stderr);
  for (int fd = 1; own_streams && fd <= 2; ++fd) {
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode)) {
      int flags = fcntl(fd, F_GETFL);
      if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
  }
  to_syslog = true;
}

bool logging_to_syslog() { return to_syslog; }

void reopen_syslog() { log_socket.reset(); }

void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  put_formatted(stderr, LOG_ERR, format, args);
  va_end(args);
}

void say_warning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  put_formatted(stderr, LOG_WARNING, format, args);
  va_end(args);
}

void tell(const char* format, ...) {
  va_list args;
  va_start(args, format);
  put_formatted(stdout, LOG_INFO, format, args);
  va_end(args);
}

void tell_failure(const char* format, ...) {
  va_list args;
  va_start(args, format);
  put_formatted(stdout, LOG_ERR, format, args);
  va_end(args);
}

void note(const char* format, ...) {
  if (!to_syslog) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  int made = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (made < 0) return;
  std::size_t length = static_cast<std::size_t>(made) < sizeof text ? static_cast<std::size_t>(made)
                                                                     : sizeof text - 1;
  to_system_log(LOG_INFO, text, length);
}

void say_errno(const char* what) {
  const char* reason = std::strerror(errno);
  say("%s: %s\n", what, reason);
}

}  // namespace dialbackd
