#include "dialbackd/bringup.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <net/route.h>
#include <poll.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/process.h"
#include "common/unique_fd.h"
#include "dialbackd/aux.h"
#include "dialbackd/daemon_log.h"
#include "dialbackd/intake.h"
#include "dialbackd/link_record.h"
#include "dialbackd/link_watch.h"
#include "dialbackd/pppd_command.h"
#include "dialbackd/run_files.h"
#include "dialbackd/signals.h"
#include "dialbackd/teardown.h"

namespace dialbackd {

namespace {

constexpr std::size_t line_size = 512;
constexpr std::size_t name_size = 64;

// White space as the "C" locale has it.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads one line, at most line_size - 1 characters of it; the rest of a
// longer line is skipped so that it is never taken for a line of its own.
bool read_line(std::FILE* file, char (&line)[line_size]) {
  if (std::fgets(line, sizeof line, file) == nullptr) return false;
  if (std::strchr(line, '\n') == nullptr) {
    int c;
    while ((c = std::getc(file)) != EOF && c != '\n') {
    }
  }
  return true;
}

// The next blank-separated word of a line, taken off its front.
std::string_view next_word(std::string_view& rest) {
  std::size_t start = 0;
  while (start < rest.size() && is_space(rest[start])) ++start;
  std::size_t end = start;
  while (end < rest.size() && !is_space(rest[end])) ++end;
  std::string_view word(rest.data() + start, end - start);
  rest.remove_prefix(end);
  return word;
}

bool parse_number(std::string_view word, unsigned& value, int base) {
  const char* end = word.data() + word.size();
  auto [at, error] = std::from_chars(word.data(), end, value, base);
  return error == std::errc() && at == end && !word.empty();
}

}  // namespace

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): see bringup.h
const char* __get_interfacename(char* name, const char* line) {
  std::size_t length = 0;
  auto keep = [&](char c) {
    if (length < name_size - 1) name[length++] = c;
  };
  const char* at = line;
  while (is_space(*at)) ++at;
  while (*at != '\0' && !is_space(*at) && *at != ':') keep(*at++);
  if (*at == ':') {
    const char* behind_digits = at + 1;
    while (is_digit(*behind_digits)) ++behind_digits;
    if (*behind_digits == ':') {  // an alias: the colon and its digits are part of the name
      for (const char* c = at; c < behind_digits; ++c) keep(*c);
      at = behind_digits + 1;
    } else {  // the digits, if any, are the first counter
      at = at + 1;
    }
  }
  name[length] = '\0';
  return at;
}

int interface_listed(const char* list_path, const char* name) {
  common::unique_file list(std::fopen(list_path, "re"));
  if (!list) return 0;
  char line[line_size];
  for (int header = 0; header < 2; ++header)
    if (!read_line(list.get(), line)) return 0;
  while (read_line(list.get(), line)) {
    char found[name_size];
    __get_interfacename(found, line);
    if (std::strcmp(found, name) == 0) return 1;
  }
  return 0;
}

int real_exist_interface(const char* name) { return interface_listed(interface_list, name); }

bool interface_up(const char* name) {
  ifreq request{};
  if (std::strlen(name) >= sizeof request.ifr_name) return false;
  std::memcpy(request.ifr_name, name, std::strlen(name));
  common::unique_fd control(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!control || ioctl(control.get(), SIOCGIFFLAGS, &request) != 0) return false;
  return (request.ifr_flags & IFF_UP) != 0;
}

// Each line: Iface Destination Gateway Flags RefCnt Use Metric Mask ...,
// the addresses and the flags in hexadecimal, behind one header line.
int default_route_listed(const char* list_path, const char* interface, unsigned metric) {
  common::unique_file list(std::fopen(list_path, "re"));
  if (!list) return 0;
  char line[line_size];
  if (!read_line(list.get(), line)) return 0;
  while (read_line(list.get(), line)) {
    std::string_view rest(line);
    std::string_view words[8];
    for (std::string_view& word : words) word = next_word(rest);
    unsigned destination = 0;
    unsigned flags = 0;
    unsigned route_metric_value = 0;
    unsigned mask = 0;
    if (words[0] != interface || !parse_number(words[1], destination, 16) ||
        !parse_number(words[3], flags, 16) || !parse_number(words[6], route_metric_value, 10) ||
        !parse_number(words[7], mask, 16))
      continue;
    if (destination == 0 && mask == 0 && (flags & RTF_UP) != 0 && route_metric_value == metric)
      return 1;
  }
  return 0;
}

int link_wait_polls(const aux_dial_params& params) {
  return (chat_timeout_seconds(params) + negotiation_margin_s) * polls_per_second;
}

namespace {

unsigned link_metric() {
  unsigned metric = 0;
  parse_number(route_metric, metric, 10);
  return metric;
}

}  // namespace

int route_link() {
  const char* const route[] = {ip_bin,         "route",  "append",     "default", "dev",
                               link_interface, "metric", route_metric, nullptr};
  common::run_wait(route, quick_limit());
  if (!link_default_route_listed()) {
    debug_record("no default route through %s: link taken down\n", link_interface);
    disconnect_aux(1);
    tell_failure("ppp route fail!!\n");
    return link_without_route;
  }
  const char* const notify[] = {management_shell, "-p", "200", "-e", "aux notify add", nullptr};
  common::run_wait(notify, helper_limit());
  link_record_told(true);
  debug_record("find aux(%s) and add route send add notify\n", link_interface);
  note("%s up", link_interface);
  link_watch_arm();
  return 0;
}

bool link_default_route_listed() {
  return default_route_listed(route_list, link_interface, link_metric()) == 1;
}

namespace {

// The dial in hand.  Its pppd is watched through a process handle (or, where
// the kernel has none, its /proc entry): with "updetach" the process started
// ends once the link is up, a child carrying it on, or when it gives up.
struct dial_state {
  bool in_hand = false;
  long long deadline_ms = 0;
  int pppd = 0;
  common::unique_fd handle;
};

dial_state dial;

// Follows pid as the dial's pppd: false when it is none (any more).  The
// one the dial started itself is taken by its handle alone: where starting
// a program does not wait for its exec (a user-mode emulator's), it may not
// read as pppd yet.
bool follow_pppd(int pid, bool started_here = false) {
  dial.pppd = 0;
  dial.handle.reset();
  if (pid <= 0) return false;
  common::unique_fd handle(open_process_handle(pid));
  // Looked at after the handle is open, so that the handle is of this
  // pppd and not of a process that got its id later.
  if (!(started_here && handle) && !is_link_pppd(pid)) return false;
  dial.pppd = pid;
  dial.handle = std::move(handle);
  return true;
}

bool pppd_has_ended() {
  if (dial.handle) {
    pollfd ended{dial.handle.get(), POLLIN, 0};
    return poll(&ended, 1, 0) != 0;
  }
  return dial.pppd <= 0 || !is_link_pppd(dial.pppd);
}

// Whether the dial's pppd still runs.  When the one followed has ended, a
// child it handed the link to ("updetach") is looked for once.
bool pppd_runs() {
  if (!pppd_has_ended()) return true;
  pid_list found;
  return find_link_pppds(found) > 0 && follow_pppd(found.ids[0]);
}

void end_dial() {
  dial.in_hand = false;
  dial.pppd = 0;
  dial.handle.reset();
  if (!link_watch_armed()) set_ticks(0);
}

bool link_is_up() {
  return real_exist_interface(link_interface) == 1 && interface_up(link_interface);
}

}  // namespace

bool dial_in_hand() { return dial.in_hand; }

int connect_aux(int type) {
  debug_record("enter connect_aux\n");
  int pppd = 0;
  if (dial_aux(type, pppd) == link_dial_stopped) return link_dial_stopped;
  dial.in_hand = true;
  dial.deadline_ms = common::now_ms() + static_cast<long long>(link_wait_polls(*data)) *
                                            (poll_interval_us / 1000);
  if (!follow_pppd(pppd, true)) {
    pid_list found;
    if (find_link_pppds(found) > 0) follow_pppd(found.ids[0]);
  }
  set_ticks(static_cast<int>(poll_interval_us / 1000));
  return link_dialling;
}

int dial_look() {
  if (!dial.in_hand) return link_did_not_come_up;
  if (link_is_up()) {
    end_dial();
    return route_link();
  }
  // pppd gives up by itself when chat fails or the peer will not talk.
  bool runs = pppd_runs();
  if (runs && common::now_ms() < dial.deadline_ms) return link_dialling;
  end_dial();
  // A pppd still dialling now could bring the link up later, unannounced.
  if (runs) disconnect_aux(1);
  tell_failure("ppp create fail!!\n");
  return link_did_not_come_up;
}

int dial_stop() {
  // A link that has come up is routed and told, stop or not: a link that
  // is up is left up, never unannounced.
  if (link_is_up()) {
    end_dial();
    return route_link();
  }
  end_dial();
  debug_record("stopped while dialling\n");
  disconnect_aux(1);
  return link_dial_stopped;
}

int dial_cancel() {
  end_dial();
  return link_dial_cancelled;
}

}  // namespace dialbackd
