// The daemon's status file, replaced whole (written aside, then renamed into
// place) at start and after every command:
//
//   daemon PID
//   ppp12 up|down|absent
//   written SECONDS
//   command SEQ NAME TYPE RESULT SENDER SECONDS     (newest first, at most 16)
//
// SEQ counts the messages this daemon process has taken (0 for a line that
// no message caused), NAME is connect, disconnect or unknown (or what a
// caller of write_status names), TYPE the message type, RESULT the
// command's result code, SENDER the process id of the message's sender when
// the daemon could tell it (else 0), SECONDS the time since the epoch.
#pragma once

#include <cstddef>
#include <string_view>

namespace dialbackd {

inline constexpr std::size_t status_history = 16;

struct status_line {
  long seq = 0;
  char name[16] = {};
  long type = 0;
  int result = 0;
  int sender = 0;
  long long time = 0;
};

// What the daemon has to say: who it is, the link, the newest commands.
struct status_record {
  int daemon = 0;
  const char* link = "absent";
  long long written = 0;
  status_line lines[status_history];
  std::size_t count = 0;  // lines[0] is the newest
};

// The text of the file; its length, or 0 when it does not fit.
std::size_t format_status(const status_record& record, char* out, std::size_t size);

// Where a sender stands before it sends: the daemon that wrote the file
// and the newest sequence number in it (0 and 0 without a file).
struct status_mark {
  int daemon = 0;
  long seq = 0;
};
status_mark read_status_mark(std::string_view text);

// The result of the command that sender sent after mark was taken: true and
// result set when the file holds it.  A line counts when its sender is this
// one and it was written by another daemon process than the mark's or
// comes after the mark's sequence number.
bool find_status_result(std::string_view text, int sender, const status_mark& mark, int& result);

// The daemon's side: the state it keeps and writes.
void status_start();  // the file at start, with the lines (if any) written before
void status_command(long seq, long type, int result, int sender);
// A line that no message caused (the link's own end, for one).
void write_status(const char* command, int result);

}  // namespace dialbackd
