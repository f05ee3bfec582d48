// The daemon's messages: written on standard error and, once it has
// detached (standard error is the null device then), also to the system log
// with facility daemon and ident "dialbackd".  Debug records are apart.
#pragma once

namespace dialbackd {

// From now on every message goes to the system log as well.
void log_to_syslog();

// Drops the connection to the system log; the next message makes a new one
// (after a restart of the log daemon, or on SIGHUP).
void reopen_syslog();

// One message, composed like printf (at most 1023 characters), normally
// ending in a line feed.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "what: reason" for errno, as perror writes it.
void say_errno(const char* what);

}  // namespace dialbackd
