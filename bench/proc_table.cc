// bench_proc_table SLEEPER COUNT: starts COUNT processes that only wait, with
// command lines like a router's: daemons with options, and one in fifty a
// pppd of some unit (unit 12 among them).  Prints "ready" once they all run,
// and kills them when its standard input closes.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_proc_table SLEEPER COUNT\n");
    return 2;
  }
  const char* sleeper = argv[1];
  int count = std::atoi(argv[2]);
  std::vector<pid_t> children;
  children.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    std::vector<std::string> args;
    if (i % 50 == 7) {
      args = {"/usr/sbin/pppd", "lock", "updetach", "crtscts", "noipdefault", "unit",
              std::to_string(i % 500 == 7 ? 12 : i % 13), "/dev/ttyS" + std::to_string(i % 4),
              "115200", "usepeerdns", "connect", "/usr/sbin/chat -v -f /tmp/chat_script"};
    } else {
      args = {"/usr/sbin/service" + std::to_string(i % 97), "--config",
              "/etc/service/" + std::to_string(i) + ".conf", "--foreground"};
    }
    std::vector<char*> vector;
    for (auto& arg : args) vector.push_back(arg.data());
    vector.push_back(nullptr);
    pid_t child;
    if (posix_spawn(&child, sleeper, nullptr, nullptr, vector.data(), environ) != 0) {
      std::perror("posix_spawn");
      break;
    }
    children.push_back(child);
  }
  std::printf("ready %zu\n", children.size());
  std::fflush(stdout);
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  for (pid_t child : children) kill(child, SIGKILL);
  for (pid_t child : children) waitpid(child, nullptr, 0);
  return children.size() == static_cast<std::size_t>(count) ? 0 : 1;
}
