#include "dialbackd/daemon_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <syslog.h>

namespace dialbackd {

namespace {

bool to_syslog = false;

void put(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
  if (!to_syslog) return;
  std::size_t length = std::strlen(text);
  if (length > 0 && text[length - 1] == '\n') --length;  // the log keeps lines apart itself
  syslog(LOG_ERR, "%.*s", static_cast<int>(length), text);
}

}  // namespace

void log_to_syslog() {
  openlog("dialbackd", LOG_PID, LOG_DAEMON);
  to_syslog = true;
}

void reopen_syslog() {
  if (to_syslog) {
    closelog();
    openlog("dialbackd", LOG_PID, LOG_DAEMON);
  }
}

void say(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  put(text);
}

void say_errno(const char* what) {
  const char* reason = std::strerror(errno);
  say("%s: %s\n", what, reason);
}

}  // namespace dialbackd
