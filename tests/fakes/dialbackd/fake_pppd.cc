// A stand-in for pppd in the dial daemon's system tests, installed as
// /usr/sbin/pppd.  It is a compiled program so that its command line reads
// exactly as started (a script would show its interpreter first).  It
//   - appends its argument vector to the call log;
//   - runs its "connect" text through /bin/sh with the serial line as
//     standard input and output, as pppd does, so the real chat dials the
//     modem simulator; the exit status goes to the call log;
//   - makes the point-to-point interface ppp<unit> as a TUN device and sets
//     it up, holding the device open while it lives, so SIGKILL removes it;
//   - detaches once the link is up, as "updetach" asks.
// With "demand" the interface is made at once and the dial follows, as pppd
// does.  The behaviour file says when the link comes up:
//   at-once | delay <milliseconds> | never
// With FAKE_PPPD_HOLD in its environment it only waits to be killed, for
// processes that merely need a pppd-like command line.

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
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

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
  int delay_ms = 0;
};

behaviour read_behaviour() {
  behaviour b;
  std::ifstream file(behaviour_file);
  std::string word;
  if (!(file >> word)) return b;
  if (word == "never") b.never = true;
  if (word == "delay") file >> b.delay_ms;
  return b;
}

struct options {
  std::string unit = "0";
  std::string device;
  std::string connect;
  bool demand = false;
};

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "unit" && i + 1 < argc)
      o.unit = argv[++i];
    else if (arg == "connect" && i + 1 < argc)
      o.connect = argv[++i];
    else if (arg == "user" || arg == "idle")
      ++i;
    else if (arg == "demand")
      o.demand = true;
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

// The interface stays as long as the returned descriptor is open.
int make_link(const std::string& name) {
  int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun < 0) return -1;
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (ioctl(tun, TUNSETIFF, &request) != 0) {
    close(tun);
    return -1;
  }
  int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (control >= 0 && ioctl(control, SIOCGIFFLAGS, &request) == 0) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ioctl(control, SIOCSIFFLAGS, &request);
  }
  if (control >= 0) close(control);
  log_line("pppd-up\t" + name);
  return tun;
}

// "updetach": the started process ends, a child carries the link on.
void detach() {
  pid_t child = fork();
  if (child > 0) _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("FAKE_PPPD_HOLD") != nullptr) live_on();
  std::string line = argv[0];
  for (int i = 1; i < argc; ++i) line += std::string("\t") + argv[i];
  log_line(line);

  options o = parse(argc, argv);
  behaviour b = read_behaviour();
  std::string name = "ppp" + o.unit;
  auto wait_delay = [&b] { std::this_thread::sleep_for(std::chrono::milliseconds(b.delay_ms)); };

  if (o.demand) {
    if (!b.never) {
      wait_delay();
      if (make_link(name) < 0) return 1;
    }
    detach();
    run_connect(o);
    if (b.never) return 1;
    live_on();
  }
  if (run_connect(o) != 0 || b.never) return 1;
  wait_delay();
  if (make_link(name) < 0) return 1;
  detach();
  live_on();
}
