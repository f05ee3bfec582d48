// A stand-in for pppd in the dial daemon's system tests, installed as
// /usr/sbin/pppd.  It is a compiled program so that its command line reads
// exactly as started (a script would show its interpreter first).  It keeps
// to what the daemon sees of Debian's pppd:
//   - it appends its argument vector to the call log;
//   - it runs its "connect" text through /bin/sh with the serial line as
//     standard input and output, so the real chat dials the modem
//     simulator; the exit status goes to the call log.  Like pppd it does
//     nothing to that shell when it is killed;
//   - it makes the point-to-point interface ppp<unit> as a TUN device,
//     held open while it lives (SIGKILL removes it).  Without "demand" the
//     unit is made once chat has succeeded and stays down until the
//     negotiation is over; then it gets its addresses, is set up and, with
//     "defaultroute", gets the default route of "defaultroute-metric";
//   - with "demand" the unit is made at once with made-up addresses, set up
//     and given the route; the first packet sent through it starts the
//     dial, and the real addresses replace the made-up ones (which drops
//     every route through the interface, as the kernel does for pppd) before
//     the route is added again;
//   - with "updetach" the started process ends only once the link is up
//     (for "demand", once the first call is), a child carrying it on.
// The behaviour file holds words that say how the link comes up:
//   at-once           the default
//   never             no link: without "demand" chat runs and pppd ends
//                     after it; with "demand" pppd ends at once (as Debian's
//                     does when it cannot set up demand dialling)
//   delay MS          the unit is made MS after chat has succeeded
//   negotiate MS      the unit stays down for MS before it is set up
//   no-route          "defaultroute" is not followed (another default route
//                     of that metric, for instance)
//   hangup MS         MS after the link is up the call ends by itself and,
//                     without "demand", pppd with it
// With FAKE_PPPD_HOLD in its environment it only waits to be killed, for
// processes that merely need a pppd-like command line.

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <net/route.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

const char* const call_log = "/run/dialbackd-fakes/calls";
const char* const behaviour_file = "/run/dialbackd-fakes/pppd-behaviour";

void log_line(const std::string& line) {
  int fd = open(call_log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string whole = line + "\n";
  ssize_t ignored = write(fd, whole.data(), whole.size());  // one write: the log stays ordered
  (void)ignored;
  close(fd);
}

[[noreturn]] void live_on() {
  for (;;) pause();
}

struct behaviour {
  bool never = false;
  bool no_route = false;
  int delay_ms = 0;
  int negotiate_ms = 0;
  int hangup_ms = -1;
};

behaviour read_behaviour() {
  behaviour b;
  std::ifstream file(behaviour_file);
  std::string word;
  while (file >> word) {
    if (word == "never") b.never = true;
    if (word == "no-route") b.no_route = true;
    if (word == "delay") file >> b.delay_ms;
    if (word == "negotiate") file >> b.negotiate_ms;
    if (word == "hangup") file >> b.hangup_ms;
  }
  return b;
}

void sleep_ms(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

struct options {
  std::string unit = "0";
  std::string device;
  std::string connect;
  bool demand = false;
  bool updetach = false;
  bool defaultroute = false;
  int route_metric = -1;
};

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "unit" && i + 1 < argc)
      o.unit = argv[++i];
    else if (arg == "connect" && i + 1 < argc)
      o.connect = argv[++i];
    else if (arg == "defaultroute-metric" && i + 1 < argc)
      o.route_metric = std::atoi(argv[++i]);
    else if (arg == "user" || arg == "idle")
      ++i;
    else if (arg == "demand")
      o.demand = true;
    else if (arg == "updetach")
      o.updetach = true;
    else if (arg == "defaultroute")
      o.defaultroute = true;
    else if (arg.rfind("/dev/", 0) == 0)
      o.device = arg;
  }
  return o;
}

// Runs the connect text with the serial line as standard input and output;
// its exit status, or -1 when the line cannot be opened.
int run_connect(const options& o) {
  int line = open(o.device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (line < 0) {
    log_line("pppd-connect\tno line: " + std::string(std::strerror(errno)));
    return -1;
  }
  termios mode{};
  if (tcgetattr(line, &mode) == 0) {
    cfmakeraw(&mode);
    tcsetattr(line, TCSANOW, &mode);
  }
  tcflush(line, TCIOFLUSH);
  auto started = std::chrono::steady_clock::now();
  pid_t shell = fork();
  if (shell == 0) {
    dup2(line, 0);
    dup2(line, 1);
    execl("/bin/sh", "sh", "-c", o.connect.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(line);
  int status = 0;
  while (waitpid(shell, &status, 0) < 0 && errno == EINTR) {
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  log_line("pppd-connect\t" + std::to_string(code) + "\t" + std::to_string(elapsed.count()));
  return code;
}

struct ppp_unit {
  std::string name;
  int tun = -1;      // the interface lives as long as this is open
  int control = -1;  // for the interface's ioctls
};

// The unit, down.  False when it cannot be made.
bool make_unit(ppp_unit& l) {
  l.tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (l.tun < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, l.name.c_str(), IFNAMSIZ - 1);
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (ioctl(l.tun, TUNSETIFF, &request) != 0) return false;
  l.control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  log_line("pppd-unit\t" + l.name);
  return l.control >= 0;
}

ifreq request_for(const ppp_unit& l) {
  ifreq request{};
  std::strncpy(request.ifr_name, l.name.c_str(), IFNAMSIZ - 1);
  return request;
}

void set_address(const ppp_unit& l, unsigned long request_code, const char* address) {
  ifreq request = request_for(l);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  inet_pton(AF_INET, address, &in.sin_addr);
  std::memcpy(&request.ifr_addr, &in, sizeof in);
  ioctl(l.control, request_code, &request);
}

// Local and peer address, as IPCP leaves them.  Setting the local address
// anew replaces the old one, and the kernel drops the routes through it.
void set_addresses(const ppp_unit& l, const char* local, const char* peer) {
  set_address(l, SIOCSIFADDR, "0.0.0.0");  // the old address goes, and its routes
  set_address(l, SIOCSIFADDR, local);
  set_address(l, SIOCSIFDSTADDR, peer);
}

void set_up(const ppp_unit& l) {
  ifreq request = request_for(l);
  if (ioctl(l.control, SIOCGIFFLAGS, &request) != 0) return;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  ioctl(l.control, SIOCSIFFLAGS, &request);
  log_line("pppd-up\t" + l.name);
}

// pppd's "defaultroute": through the interface, with the metric, added as
// pppd adds it (SIOCADDRT, whose metric is one more than the route's).
void add_default_route(const ppp_unit& l, const options& o, const behaviour& b) {
  if (!o.defaultroute || b.no_route) return;
  rtentry route{};
  sockaddr_in any{};
  any.sin_family = AF_INET;
  std::memcpy(&route.rt_dst, &any, sizeof any);
  std::memcpy(&route.rt_genmask, &any, sizeof any);
  std::string device = l.name;
  route.rt_dev = device.data();
  route.rt_metric = static_cast<short>((o.route_metric < 0 ? 0 : o.route_metric) + 1);
  route.rt_flags = RTF_UP;
  int result = ioctl(l.control, SIOCADDRT, &route);
  log_line("pppd-route\t" + std::string(result == 0 ? "added" : std::strerror(errno)));
}

// "updetach": the started process ends, a child carries the link on.
void detach(const options& o) {
  if (!o.updetach) return;
  pid_t child = fork();
  if (child > 0) _exit(0);
  setsid();
}

// The call is up: it lasts until killed or until it ends by itself.
[[noreturn]] void carry_on(const options& o, const behaviour& b) {
  detach(o);
  if (b.hangup_ms < 0) live_on();
  sleep_ms(b.hangup_ms);
  log_line("pppd-hangup");
  if (!o.demand) _exit(0);  // the interface goes with the descriptor
  live_on();
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("FAKE_PPPD_HOLD") != nullptr) live_on();
  std::string line = argv[0];
  for (int i = 1; i < argc; ++i) line += std::string("\t") + argv[i];
  log_line(line);

  options o = parse(argc, argv);
  behaviour b = read_behaviour();
  ppp_unit l;
  l.name = "ppp" + o.unit;

  if (o.demand) {
    if (b.never) return 1;
    if (!make_unit(l)) return 1;
    set_addresses(l, "10.64.64.76", "10.112.112.124");
    set_up(l);
    add_default_route(l, o, b);
    // Dormant until IPv4 traffic wants the link (with IPv6CP off, the
    // kernel's own IPv6 packets never reach pppd).
    unsigned char packet[2048];
    for (;;) {
      ssize_t got = read(l.tun, packet, sizeof packet);
      if (got > 0 && packet[0] >> 4 == 4) break;
      if (got < 0 && errno != EINTR) return 1;
    }
    log_line("pppd-call");
    if (run_connect(o) != 0) live_on();
    sleep_ms(b.negotiate_ms);
    set_addresses(l, "10.0.0.2", "10.0.0.1");
    add_default_route(l, o, b);
    carry_on(o, b);
  }
  if (run_connect(o) != 0 || b.never) return 1;
  sleep_ms(b.delay_ms);
  if (!make_unit(l)) return 1;
  sleep_ms(b.negotiate_ms);
  set_addresses(l, "10.0.0.2", "10.0.0.1");
  set_up(l);
  add_default_route(l, o, b);
  carry_on(o, b);
}
