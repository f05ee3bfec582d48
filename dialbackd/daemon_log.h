// The daemon's messages: failures and notices on standard error, the link's
// own texts on standard output, as ever.  Once it has detached, or while a
// supervisor runs it, each of them goes to the system log too (facility
// daemon, ident "dialbackd"), with its priority: err for failures, warning
// for notices, info for the link's ups and downs.  Where the standard
// stream is the journal itself ($JOURNAL_STREAM), the line carries its
// priority there instead ("<3>..."), so it is logged once.  The system log
// is reached through the daemon's own non-blocking datagram socket to
// /dev/log, each line formatted as syslog(3) would: a log that does not
// read loses lines (counted, and their number said once it reads again),
// and never holds the daemon.  Debug records are apart.
#pragma once

namespace dialbackd {

// From now on every message goes to the system log as well, and the
// standard streams are written without waiting: a pipe there is made
// non-blocking when own_streams (the daemon keeps them for its life).
void log_to_syslog(bool own_streams);

// Whether messages go to the system log: the programs the daemon starts
// then write to the null device, so that nothing of theirs poses as the
// daemon's.
bool logging_to_syslog();

// Drops the connection to the system log; the next message makes a new one
// (on SIGHUP; a log daemon that restarted is connected anew by itself).
void reopen_syslog();

// One message, composed like printf (at most 1023 characters), normally
// ending in a line feed.  say: a failure, on standard error.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A notice, on standard error.
void say_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The link's own texts on standard output: tell for news, tell_failure for
// a link that failed.
void tell(const char* format, ...) __attribute__((format(printf, 1, 2)));
void tell_failure(const char* format, ...) __attribute__((format(printf, 1, 2)));
// News of the link for the system log alone (info), where standard output
// has no text for it.
void note(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "what: reason" for errno, as perror writes it.
void say_errno(const char* what);

}  // namespace dialbackd
