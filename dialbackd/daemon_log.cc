#include "dialbackd/daemon_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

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

void put(std::FILE* stream, int priority, const char* text) {
  bool journal = to_syslog && is_journal(fileno(stream));
  if (journal) std::fprintf(stream, "<%d>", priority);
  std::fputs(text, stream);
  std::fflush(stream);
  if (!to_syslog || journal) return;
  std::size_t length = std::strlen(text);
  if (length > 0 && text[length - 1] == '\n') --length;  // the log keeps lines apart itself
  syslog(priority, "%.*s", static_cast<int>(length), text);
}

void put_formatted(std::FILE* stream, int priority, const char* format, va_list args) {
  char text[1024];
  int saved = errno;
  std::vsnprintf(text, sizeof text, format, args);
  put(stream, priority, text);
  errno = saved;
}

}  // namespace

void log_to_syslog() {
  openlog("dialbackd", LOG_PID, LOG_DAEMON);
  to_syslog = true;
}

bool logging_to_syslog() { return to_syslog; }

void reopen_syslog() {
  if (to_syslog) {
    closelog();
    openlog("dialbackd", LOG_PID, LOG_DAEMON);
  }
}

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
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  syslog(LOG_INFO, "%s", text);
}

void say_errno(const char* what) {
  const char* reason = std::strerror(errno);
  say("%s: %s\n", what, reason);
}

}  // namespace dialbackd
