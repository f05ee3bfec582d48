// appliance-sandbox: runs one test command inside fresh mount, network, IPC,
// PID and UTS namespaces that look like the appliance.  /etc, /usr, /var and
// /opt are overlays whose writes land in the scratch directory; /tmp, /run
// and /dev are new, and the host's mounts below them (and below /proc and
// /sys) are gone from the sandbox's mount table; loopback is up.  Host
// directories named with --bind are reachable under /run/appliance/<name>.
// Nothing outside the scratch directory is written on the host.
//
//   appliance-sandbox --scratch DIR [--bind NAME=PATH]... [--env NAME=VALUE]...
//                     -- COMMAND [ARG]...
//
// Exit status: the command's (128 + signal when it was killed), 77 when the
// machine cannot give the sandbox (the test is then skipped), 2 on misuse.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr int skip_status = 77;
constexpr const char* appliance_root = "/run/appliance";

struct options {
  std::string scratch;
  std::vector<std::pair<std::string, std::string>> binds;
  std::vector<std::string> environment;
  std::vector<std::string> command;
};

[[noreturn]] void skip(const std::string& what) {
  std::fprintf(stderr, "SKIP: appliance sandbox: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(skip_status);
}

void check(bool ok, const std::string& what) {
  if (!ok) skip(what);
}

void do_mount(const char* source, const std::string& target, const char* type,
              unsigned long flags, const std::string& data = {}) {
  check(mount(source, target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) == 0,
        std::string("mount ") + (type ? type : "bind") + " on " + target);
}

// A descriptor that keeps a host path reachable after something is mounted
// over it; bind mounts take it as /proc/self/fd/N.
int hold(const std::string& path) {
  int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  check(fd >= 0, "open " + path);
  return fd;
}

std::string held(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A mount point as mountinfo writes it: blanks, tabs, line feeds and
// backslashes as three octal digits after a backslash.
std::string unescaped(const std::string& field) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                (field[i + 3] - '0'));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

// Detaches the host's mounts at and below dir before the sandbox puts its
// own there: merely covered, they would still be listed in the sandbox's
// mount table (/proc/mounts, mountinfo), and a test or a program that reads
// it would meet the host's /tmp/anything beside its own.
void detach_host_mounts(const std::string& dir) {
  std::ifstream table("/proc/self/mountinfo");
  check(table.good(), "open /proc/self/mountinfo");
  std::vector<std::string> points;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    point = unescaped(point);
    if (point == dir || point.rfind(dir + "/", 0) == 0) points.push_back(point);
  }
  // The deepest first, each while its path still leads to it.
  std::stable_sort(points.begin(), points.end(), [](const std::string& a, const std::string& b) {
    return a.size() > b.size();
  });
  for (const std::string& point : points) umount2(point.c_str(), MNT_DETACH);
}

// A new directory tree that is built where nothing needs the host's mounts
// at its place (the host's files are bound into it from held descriptors),
// then moved to its place once the host's mounts there are detached.  It is
// built over /tmp, whose host mounts are detached last.
constexpr const char* staging = "/tmp";

void move_staged_to(const std::string& place) {
  detach_host_mounts(place);
  do_mount(staging, place, nullptr, MS_MOVE);
}

void bind_file(int source_fd, const std::string& target) {
  int fd = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  check(fd >= 0, "create " + target);
  close(fd);
  do_mount(held(source_fd).c_str(), target, nullptr, MS_BIND);
}

// Builds the sandbox's /dev at root: the host's device nodes bound from
// held descriptors, its own ptys and shared memory.
void make_dev(const std::string& root, const std::vector<std::pair<std::string, int>>& nodes) {
  do_mount("tmpfs", root, "tmpfs", MS_NOSUID, "mode=0755,size=1m");
  mkdir((root + "/net").c_str(), 0755);
  for (const auto& [name, fd] : nodes) bind_file(fd, root + "/" + name);
  mkdir((root + "/pts").c_str(), 0755);
  do_mount("devpts", root + "/pts", "devpts", MS_NOSUID | MS_NOEXEC,
           "newinstance,ptmxmode=0666,mode=0620,gid=5");
  check(symlink("pts/ptmx", (root + "/ptmx").c_str()) == 0, "symlink /dev/ptmx");
  mkdir((root + "/shm").c_str(), 01777);
  do_mount("tmpfs", root + "/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
  symlink("/proc/self/fd", (root + "/fd").c_str());
  symlink("/proc/self/fd/0", (root + "/stdin").c_str());
  symlink("/proc/self/fd/1", (root + "/stdout").c_str());
  symlink("/proc/self/fd/2", (root + "/stderr").c_str());
}

void loopback_up() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  check(ioctl(fd, SIOCGIFFLAGS, &request) == 0, "SIOCGIFFLAGS lo");
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  check(ioctl(fd, SIOCSIFFLAGS, &request) == 0, "SIOCSIFFLAGS lo");
  close(fd);
}

// Runs as process 1 of the new PID namespace: builds the world, starts the
// command, reaps every orphan until the command ends.  Leaving kills the rest.
int inside(const options& opts) {
  check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");

  int scratch_fd = hold(opts.scratch);
  std::vector<std::pair<std::string, int>> bind_fds;
  for (const auto& [name, path] : opts.binds) bind_fds.emplace_back(name, hold(path));
  std::vector<std::pair<std::string, int>> dev_fds;
  for (const char* node : {"null", "zero", "full", "random", "urandom", "tty", "net/tun", "fuse"}) {
    int fd = open((std::string("/dev/") + node).c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0) dev_fds.emplace_back(node, fd);
  }

  // /run: the scratch directory and the named host directories.
  do_mount("tmpfs", staging, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
  std::string staged_root = std::string(staging) + "/appliance";  // /run/appliance, moved
  mkdir(staged_root.c_str(), 0755);
  mkdir((staged_root + "/scratch").c_str(), 0755);
  do_mount(held(scratch_fd).c_str(), staged_root + "/scratch", nullptr, MS_BIND | MS_REC);
  for (const auto& [name, fd] : bind_fds) {
    std::string target = staged_root + "/" + name;
    mkdir(target.c_str(), 0755);
    do_mount(held(fd).c_str(), target, nullptr, MS_BIND | MS_REC);
  }
  move_staged_to("/run");
  std::string scratch = std::string(appliance_root) + "/scratch";

  for (const char* dir : {"etc", "usr", "var", "opt"}) {
    std::string lower = std::string("/") + dir;
    if (access(lower.c_str(), F_OK) != 0) continue;
    std::string upper = scratch + "/upper/" + dir;
    std::string work = scratch + "/work/" + dir;
    std::filesystem::create_directories(upper);
    std::filesystem::create_directories(work);
    do_mount("overlay", lower, "overlay", 0,
             "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work);
  }
  make_dev(staging, dev_fds);
  move_staged_to("/dev");
  detach_host_mounts("/tmp");
  do_mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
  // Nothing needs the host's /proc from here on: held() names the new one.
  detach_host_mounts("/proc");
  do_mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
  // The network namespace's own view of its interfaces; not every test needs it.
  detach_host_mounts("/sys");
  mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
  loopback_up();
  sethostname("appliance", 9);
  check(chdir("/") == 0, "chdir /");

  std::vector<std::string> environment = {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "HOME=/root", "LANG=C.UTF-8", "PYTHONDONTWRITEBYTECODE=1",
      std::string("APPLIANCE_ROOT=") + appliance_root};
  for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TERM"})
    if (const char* value = getenv(pass)) environment.push_back(std::string(pass) + "=" + value);
  for (const auto& entry : opts.environment) environment.push_back(entry);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& arg : opts.command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t command = fork();
  if (command < 0) skip("fork");
  if (command == 0) {
    execve(argv[0], argv.data(), envp.data());
    std::fprintf(stderr, "appliance sandbox: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  for (;;) {
    int status = 0;
    pid_t pid = wait(&status);
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0) return 1;
    if (pid == command)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: appliance-sandbox --scratch DIR [--bind NAME=PATH]... "
               "[--env NAME=VALUE]... -- COMMAND [ARG]...\n");
  std::exit(2);
}

options parse(int argc, char** argv) {
  options opts;
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) usage();
    std::string value = argv[++i];
    if (arg == "--scratch") {
      opts.scratch = value;
    } else if (arg == "--bind" && value.find('=') != std::string::npos) {
      opts.binds.emplace_back(value.substr(0, value.find('=')), value.substr(value.find('=') + 1));
    } else if (arg == "--env" && value.find('=') != std::string::npos) {
      opts.environment.push_back(value);
    } else {
      usage();
    }
  }
  for (; i < argc; ++i) opts.command.emplace_back(argv[i]);
  if (opts.scratch.empty() || opts.command.empty()) usage();
  return opts;
}

}  // namespace

int main(int argc, char** argv) {
  options opts = parse(argc, argv);
  if (geteuid() != 0) {
    std::fprintf(stderr, "SKIP: appliance sandbox: needs root (namespaces, mounts)\n");
    return skip_status;
  }
  std::error_code error;
  std::filesystem::remove_all(opts.scratch, error);
  std::filesystem::create_directories(opts.scratch, error);
  if (error) {
    std::fprintf(stderr, "appliance sandbox: scratch %s: %s\n", opts.scratch.c_str(),
                 error.message().c_str());
    return 2;
  }
  opts.scratch = std::filesystem::canonical(opts.scratch).string();

  if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWUTS) != 0)
    skip("unshare (namespaces not available)");
  pid_t init = fork();
  if (init < 0) skip("fork");
  if (init == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    _exit(inside(opts));
  }
  int status = 0;
  while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
