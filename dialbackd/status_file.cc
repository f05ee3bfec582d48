/*
 * Keeps the daemon's newest commands in memory, publishes them as a small text file, and parses
 * that text for a sender looking for its own result. When writing, status_command and write_status
 * push a line onto the shared record, then replace_file stamps, formats and swaps the file. When
 * reading, a sender must call read_status_mark before it sends and hand the mark to
 * find_status_result afterwards. Both readers work on the text alone and touch none of the
 * daemon's state.
 */
#include "dialbackd/status_file.h"

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fixed_text.h"
#include "common/unique_fd.h"
#include "dialbackd/aux.h"
#include "dialbackd/daemon_log.h"
#include "dialbackd/run_files.h"

namespace dialbackd {

namespace {

// Appends to out, whose first used bytes are taken; used passes size when
// the text does not fit.
__attribute__((format(printf, 4, 5))) void add(char* out, std::size_t size, std::size_t& used,
                                               const char* format, ...) {
  if (used >= size) return;
  va_list args;
  va_start(args, format);
  int wrote = std::vsnprintf(out + used, size - used, format, args);
  va_end(args);
  // vsnprintf returns the length the whole text needs, not what it stored, so used may pass size;
  // from then on the check at the top turns further calls into nothing.
  used = wrote < 0 ? size : used + static_cast<std::size_t>(wrote);
}

}  // namespace

std::size_t format_status(const status_record& record, char* out, std::size_t size) {
  std::size_t used = 0;
  add(out, size, used, "daemon %d\n%s %s\nwritten %lld\n", record.daemon, link_interface, record.link,
      record.written);
  for (std::size_t i = 0; i < record.count; ++i) {
    const status_line& line = record.lines[i];
    add(out, size, used, "command %ld %s %ld %d %d %lld\n", line.seq, line.name, line.type, line.result,
        line.sender, line.time);
  }
  // A length equal to size is too long as well, since the terminating zero needs a byte.
  return used < size ? used : 0;
}

namespace {

// The words of one line, at most eight.
std::size_t split_words(std::string_view line, std::string_view (&words)[8]) {
  std::size_t count = 0;
  // The longest valid line has seven words; the eighth slot lets a line with too many count 8 and
  // fail the callers' comparison with 7.
  while (!line.empty() && count < 8) {
    std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    std::size_t end = line.find(' ');
    words[count++] = std::string_view(line.data(), end == std::string_view::npos ? line.size() : end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  return count;
}

template <typename Number>
bool number(std::string_view word, Number& value) {
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  return error == std::errc() && end == word.data() + word.size();
}

// Calls each(words, count) for every line of text.
template <typename Each>
void each_line(std::string_view text, Each each) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line(text.data(), end == std::string_view::npos ? text.size() : end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::string_view words[8];
    std::size_t count = split_words(line, words);
    if (count > 0) each(words, count);
  }
}

}  // namespace

status_mark read_status_mark(std::string_view text) {
  status_mark mark;
  each_line(text, [&](const std::string_view(&words)[8], std::size_t count) {
    long seq = 0;
    if (count == 2 && words[0] == "daemon") number(words[1], mark.daemon);
    // The largest number is kept, not the first, since a line that no message caused carries 0 and
    // may be the newest.
    if (count == 7 && words[0] == "command" && number(words[1], seq) && seq > mark.seq)
      mark.seq = seq;
  });
  return mark;
}

bool find_status_result(std::string_view text, int sender, const status_mark& mark, int& result) {
  if (sender <= 0) return false;  // 0 stands for a sender the daemon could not tell
  int daemon = 0;
  bool found = false;
  each_line(text, [&](const std::string_view(&words)[8], std::size_t count) {
    if (count == 2 && words[0] == "daemon") number(words[1], daemon);
    long seq = 0;
    int line_sender = 0;
    int line_result = 0;
    // The first match is the newest, as the file lists newest first; command lines ahead of the
    // daemon line are passed over.
    if (found || daemon == 0 || count != 7 || words[0] != "command" || !number(words[1], seq) ||
        !number(words[4], line_result) || !number(words[5], line_sender))
      return;
    if (seq > 0 && line_sender == sender && (daemon != mark.daemon || seq > mark.seq)) {
      result = line_result;
      found = true;
    }
  });
  return found;
}

namespace {

status_record record;
bool said_failure = false;

const char* link_state() {
  common::unique_fd probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe) return "absent";
  ifreq request{};
  common::field_copy(request.ifr_name, link_interface);
  if (ioctl(probe.get(), SIOCGIFFLAGS, &request) != 0) return "absent";
  return (request.ifr_flags & IFF_UP) != 0 ? "up" : "down";
}

bool write_whole(int fd, const char* text, std::size_t length) {
  while (length > 0) {
    ssize_t wrote = write(fd, text, length);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    text += wrote;
    length -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// Written aside, then renamed over the file: a reader sees the old text or
// the new one, never a part.
void replace_file() {
  record.daemon = static_cast<int>(getpid());
  record.link = link_state();
  record.written = static_cast<long long>(std::time(nullptr));
  char text[2048];
  std::size_t length = format_status(record, text, sizeof text);
  char aside[128];
  bool ok = length > 0 && common::field_format(aside, "%s.new", status_file_path);
  // A length of 0 means the text did not fit; the file already in place then stays as it was.
  if (ok) {
    common::unique_fd fd(open(aside, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    // The mode given to open is cut by the umask and ignored for a leftover file, so it is set
    // here before the rename makes the file visible.
    ok = fd && fchmod(fd.get(), 0644) == 0 && write_whole(fd.get(), text, length);
    fd.reset();
    ok = ok && rename(aside, status_file_path) == 0;
    if (!ok) unlink(aside);
  }
  if (!ok && !said_failure) {
    said_failure = true;  // once: a daemon that cannot write it would say so for every command
    say_errno(status_file_path);
  }
}

void add_line(long seq, const char* name, long type, int result, int sender) {
  // At most 15 old lines move down: with 16 stored the oldest drops out and count stays 16, with 3
  // stored all stay and count becomes 4. Source and destination overlap, hence memmove.
  std::size_t keep = record.count < status_history ? record.count : status_history - 1;
  std::memmove(&record.lines[1], &record.lines[0], keep * sizeof record.lines[0]);
  record.count = keep + 1;
  status_line& line = record.lines[0];
  line.seq = seq;
  common::field_copy(line.name, name);
  line.type = type;
  line.result = result;
  line.sender = sender;
  line.time = static_cast<long long>(std::time(nullptr));
}

}  // namespace

void status_start() {
  // Writing before any command replaces an earlier daemon's file, so a mark taken from now on
  // carries this process's id.
  replace_file();
}

void status_command(long seq, long type, int result, int sender) {
  const char* name = type == AUX_CONNECT_ON_DEMAND || type == AUX_CONNECT_NOW ? "connect"
                     : type == AUX_DISCONNECT || type == AUX_DISCONNECT_ALSO ? "disconnect"
                                                                            : "unknown";
  add_line(seq, name, type, result, sender);
  replace_file();
}

void write_status(const char* command, int result) {
  // Sequence 0 and sender 0 keep find_status_result from taking this line for the answer to a
  // message.
  add_line(0, command, 0, result, 0);
  replace_file();
}

}  // namespace dialbackd
