// dialback-send: queues one connect or disconnect command for dialbackd.
// For integrators and tests; it derives the queue key and lays out the
// message exactly as the daemon takes them.

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <memory>
#include <new>
#include <string_view>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fixed_text.h"
#include "common/unique_fd.h"
#include "dialbackd/aux.h"
#include "dialbackd/instance_lock.h"
#include "dialbackd/queue_key.h"
#include "dialbackd/run_files.h"
#include "dialbackd/sender_tag.h"
#include "dialbackd/status_file.h"
#include "dialbackd/time_limits.h"

namespace {

using dialbackd::lock_state;

constexpr const char* program = "dialback-send";
constexpr int status_failed = 1;
constexpr int status_usage = 2;
constexpr int status_no_daemon = 69;  // no dialbackd runs (sysexits' EX_UNAVAILABLE)
constexpr int status_no_answer = 124;  // --wait: no status of the command in time
constexpr int longest_wait_seconds = 86400;
// How long a daemon that holds its lock may take to have its queue, and how
// long a waiting sender gives a stopped daemon's successor to take over.
constexpr int start_seconds = 5;

// The daemon's own limit for this command, and its helpers': seconds.
int default_wait_seconds(const dialbackd::aux_msg& message) {
  long ms = dialbackd::command_limit_ms(message.mtype, message.params);
  return static_cast<int>((ms + 999) / 1000);
}

void usage(std::FILE* out) {
  std::fprintf(out,
               "Usage: %s connect [-n] [-u NAME] [-s SPEED] [-a AUTH] [-i SECONDS] [-t SECONDS]"
               " [-T 1|2] [-w [SECONDS]]\n"
               "  or:  %s disconnect [-T 3|4] [-w [SECONDS]]\n"
               "Try '%s --help' for more information.\n",
               program, program, program);
}

dialbackd::aux_msg default_connect() {
  dialbackd::aux_msg message{};
  message.mtype = dialbackd::AUX_CONNECT_ON_DEMAND;
  return message;
}

dialbackd::aux_msg default_disconnect() {
  dialbackd::aux_msg message{};
  message.mtype = dialbackd::AUX_DISCONNECT;
  return message;
}

void help() {
  std::printf(
      "Usage: %s connect [OPTION]...\n"
      "  or:  %s disconnect [OPTION]...\n"
      "Queue one command for dialbackd, the daemon of the PPP dial-up link on the\n"
      "AUX serial port (/dev/ttyS1, interface ppp12).\n"
      "\n"
      "connect has the daemon tear down what is left of an earlier link, start\n"
      "pppd with the dial parameters given and, once ppp12 is there, install the\n"
      "default route; disconnect has it take the link down.  The command goes to\n"
      "the daemon's System V message queue, whose key is derived from the daemon's\n"
      "binary %s (project id %d); %s returns\n"
      "once the command is queued, before the daemon has acted on it, unless\n"
      "--wait is given.  Nothing is sent to a queue that the owner of that binary\n"
      "(the daemon's user) does not both own and have created, nor to a full one.\n"
      "\n"
      "Options of connect:\n"
      "  -n, --now               dial at once (message type 2) instead of on demand\n"
      "                          (type 1)\n"
      "  -u, --user=NAME         PPP user name\n"
      "  -s, --speed=SPEED       serial line speed; the daemon passes it to pppd only\n"
      "                          when it is decimal digits\n"
      "  -a, --auth=AUTH         allowed authentication: pap, chap, chap-pap, mschap\n"
      "                          or mschap-v2; any other text allows all\n"
      "  -i, --idle=SECONDS      hang up after SECONDS without traffic; 0 or empty,\n"
      "                          the default: never\n"
      "  -t, --timeout=SECONDS   timeout of each chat step; 0 or empty, the default:\n"
      "                          chat's own\n"
      "Options of both:\n"
      "  -T, --type=TYPE         message type: 1 or 2 for connect, 3 or 4 (handled\n"
      "                          alike) for disconnect; -n with another type than\n"
      "                          2, or two different types, are refused\n"
      "  -w, --wait[=SECONDS]    wait, at most SECONDS, for the daemon to have\n"
      "                          handled this command (its status file\n"
      "                          %s)\n"
      "                          and exit with the command's result; by default\n"
      "                          as long as the daemon may take over it (%d\n"
      "                          seconds for a connect with chat's default\n"
      "                          timeout, %d for a disconnect)\n"
      "  -h, --help              display this help and exit\n"
      "  -V, --version           output version information and exit\n"
      "\n"
      "Each text is at most %zu characters.  The queue admits only the users its\n"
      "mode grants (the daemon's own user unless the appliance was built otherwise).\n"
      "\n"
      "Exit status:\n"
      "  0  the command was queued; with --wait: the link came up (connect), or\n"
      "     the link was taken down (disconnect)\n"
      "  1  the key file or the queue is missing, the queue is not the daemon's or\n"
      "     is full, or the command could not be queued; with --wait also: the\n"
      "     queue went away before the command was handled\n"
      "  2  wrong usage\n"
      "  5  with --wait: the link did not come up in time\n"
      "  6  with --wait: the dial was cancelled by a disconnect or a newer connect\n"
      "  7  with --wait: the link came up but got no default route\n"
      "  8  with --wait: the daemon was stopped while it dialled\n"
      "  9  with --wait: a pppd of the link could not be killed\n"
      "  69  no dialbackd runs, or one that starts made no queue within %d\n"
      "      seconds (nothing was sent); with --wait also: dialbackd stopped and\n"
      "      none came back within %d seconds\n"
      "  124  with --wait: no status of the command within SECONDS\n"
      "With --wait any other result of the daemon's is the exit status as it is.\n",
      program, program, dialbackd::queue_key_file, dialbackd::queue_project_id, program,
      dialbackd::status_file_path, default_wait_seconds(default_connect()),
      default_wait_seconds(default_disconnect()), dialbackd::field_size - 1, start_seconds,
      start_seconds);
}

bool set_field(char (&field)[dialbackd::field_size], const char* value, const char* option) {
  if (common::field_copy_whole(field, value)) return true;
  std::fprintf(stderr, "%s: %s: longer than %zu characters\n", program, option,
               dialbackd::field_size - 1);
  return false;
}

// Who owns and who created the queue.  IPC_STAT needs read permission, which
// a sender admitted for writing alone lacks; the kernel's list of queues
// shows every queue's owners to every user.
bool queue_owners(int queue, uid_t& uid, uid_t& cuid) {
  msqid_ds info;
  if (msgctl(queue, IPC_STAT, &info) == 0) {
    uid = info.msg_perm.uid;
    cuid = info.msg_perm.cuid;
    return true;
  }
  if (errno != EACCES) return false;
  common::unique_file list(std::fopen("/proc/sysvipc/msg", "re"));
  if (!list) {
    errno = EACCES;
    return false;
  }
  char line[512];
  while (std::fgets(line, sizeof line, list.get()) != nullptr) {
    // key msqid perms cbytes qnum lspid lrpid uid gid cuid ...
    int id = -1;
    unsigned owner = 0;
    unsigned creator = 0;
    // The kernel writes these numbers, each within its type.
    // NOLINTNEXTLINE(cert-err34-c)
    if (std::sscanf(line, "%*d %d %*o %*u %*u %*d %*d %u %*u %u", &id, &owner, &creator) == 3 &&
        id == queue) {
      uid = owner;
      cuid = creator;
      return true;
    }
  }
  errno = EACCES;
  return false;
}

// Records the message type an option asks for; a second option that asks
// for another one is refused rather than silently overriding the first.
bool ask_type(long& type, long asked) {
  if (type != 0 && type != asked) {
    std::fprintf(stderr, "%s: conflicting message types %ld and %ld\n", program, type, asked);
    return false;
  }
  type = asked;
  return true;
}

// The status file's text, or empty when there is none to read.
std::string_view read_status(char (&text)[4096]) {
  common::unique_fd fd(open(dialbackd::status_file_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info;
  if (!fd || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  std::size_t length = 0;
  while (length < sizeof text) {
    ssize_t got = read(fd.get(), text + length, sizeof text - length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    length += static_cast<std::size_t>(got);
  }
  return {text, length};
}

long long now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool daemon_gone(lock_state state) { return state == dialbackd::lock_state::free; }

void say_not_running() {
  std::fprintf(stderr, "%s: dialbackd is not running (no lock on %s); nothing sent\n", program,
               dialbackd::pid_file_path);
}

// Polls the status file until it holds the result of this process's command.
// A daemon that stops meanwhile leaves the command queued: its successor, if
// one comes within start_seconds, serves it.
int wait_for_result(int queue, const dialbackd::status_mark& mark, int seconds,
                    long long deadline) {
  const int self = static_cast<int>(getpid());
  long long gone_since = -1;  // when the daemon's lock was first seen free
  for (unsigned round = 0;; ++round) {
    char text[4096];
    int result = 0;
    if (dialbackd::find_status_result(read_status(text), self, mark, result))
      return result >= 0 && result <= 255 ? result : status_failed;
    msqid_ds info;
    if (msgctl(queue, IPC_STAT, &info) != 0 && (errno == EINVAL || errno == EIDRM)) {
      std::fprintf(stderr, "%s: the command queue went away before the command was handled\n",
                   program);
      return status_failed;
    }
    const long long now = now_ms();
    if (round % 10 == 0) {  // the lock every 200 ms, the status file every 20
      int holder = 0;
      if (!daemon_gone(dialbackd::probe_instance_lock(dialbackd::pid_file_path, holder)))
        gone_since = -1;
      else if (gone_since < 0)
        gone_since = now;
      if (gone_since >= 0 && now - gone_since >= start_seconds * 1000LL) {
        std::fprintf(stderr,
                     "%s: dialbackd stopped before the command was handled (it stays queued "
                     "for the next dialbackd)\n",
                     program);
        return status_no_daemon;
      }
    }
    if (now >= deadline) {
      std::fprintf(stderr, "%s: no status of the command from dialbackd within %d seconds\n",
                   program, seconds);
      return status_no_answer;
    }
    usleep(20000);
  }
}

// Who owns and who created the queue of key, when there is one: 0, or
// ENOENT (none) or another errno.
int find_queue(key_t key, int& queue, uid_t& uid, uid_t& cuid) {
  queue = msgget(key, 0);
  if (queue < 0 || !queue_owners(queue, uid, cuid))
    return errno == ENOENT || errno == EIDRM || errno == EINVAL ? ENOENT : errno;
  return 0;
}

// wait_seconds 0: return once queued.
int send(dialbackd::aux_msg& message, int wait_seconds) {
  const long long deadline = now_ms() + static_cast<long long>(wait_seconds) * 1000;
  key_t key = dialbackd::aux_queue_key();
  struct stat key_file;
  if (key == -1 || stat(dialbackd::queue_key_file, &key_file) != 0) {
    std::fprintf(stderr, "%s: key file %s: %s\n", program, dialbackd::queue_key_file,
                 std::strerror(errno));
    return status_failed;
  }
  // A queue kept from a stopped daemon would take the command, to be acted
  // on whenever a daemon comes, if ever: only a daemon that holds its lock
  // is sent to.  One that holds it and has no queue yet is starting and is
  // given start_seconds to make it (no longer than a shorter --wait).
  int holder = 0;
  lock_state daemon = dialbackd::probe_instance_lock(dialbackd::pid_file_path, holder);
  const int start_limit = wait_seconds > 0 && wait_seconds < start_seconds ? wait_seconds
                                                                            : start_seconds;
  const long long started_by = now_ms() + start_limit * 1000LL;
  int queue = -1;
  uid_t uid = 0;
  uid_t cuid = 0;
  int error = 0;
  for (;;) {
    if (daemon_gone(daemon)) {
      say_not_running();
      return status_no_daemon;
    }
    error = find_queue(key, queue, uid, cuid);
    if (error != ENOENT || daemon != lock_state::held) break;
    if (now_ms() >= started_by) {
      std::fprintf(stderr,
                   "%s: dialbackd (pid %d) has made no command queue within %d seconds; "
                   "nothing sent\n",
                   program, holder, start_limit);
      return status_no_daemon;
    }
    usleep(20000);
    daemon = dialbackd::probe_instance_lock(dialbackd::pid_file_path, holder);
  }
  if (error != 0) {
    if (error == ENOENT)
      std::fprintf(stderr, "%s: no command queue (is dialbackd running?)\n", program);
    else
      std::fprintf(stderr, "%s: command queue: %s\n", program, std::strerror(error));
    return status_failed;
  }
  // A queue that somebody else made while the daemon was down would hand
  // the dial parameters to whoever reads it; the creator keeps its rights
  // over a queue it gave away, so both must be the daemon's user.
  if (uid != key_file.st_uid || cuid != key_file.st_uid) {
    std::fprintf(stderr,
                 "%s: command queue of uid %u (created by uid %u) is not dialbackd's "
                 "(uid %u); nothing sent\n",
                 program, static_cast<unsigned>(uid), static_cast<unsigned>(cuid),
                 static_cast<unsigned>(key_file.st_uid));
    return status_failed;
  }
  // The daemon names this process in the command's status line, whatever
  // is queued behind it.  A connect whose every text leaves no room goes
  // untagged and is told by its place in the queue, as an outside
  // sender's.
  dialbackd::put_sender_tag(message, static_cast<int>(getpid()));
  // Where the status file stands before the command goes: only what the
  // daemon writes after this can be the command's.
  char before[4096];
  dialbackd::status_mark mark = dialbackd::read_status_mark(read_status(before));
  // Never wait for room: a daemon that does not take its messages would
  // hold the sender for good.
  while (msgsnd(queue, &message, dialbackd::aux_msg_size, IPC_NOWAIT) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      std::fprintf(stderr, "%s: command queue full (is dialbackd taking commands?); nothing sent\n",
                   program);
      return status_failed;
    }
    std::fprintf(stderr, "%s: sending: %s\n", program, std::strerror(errno));
    return status_failed;
  }
  return wait_seconds > 0 ? wait_for_result(queue, mark, wait_seconds, deadline) : 0;
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool parse_seconds(std::string_view text, int& seconds) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (!all_digits(text) || error != std::errc() || end != text.data() + text.size() ||
      seconds < 1 || seconds > longest_wait_seconds) {
    std::fprintf(stderr, "%s: --wait: SECONDS from 1 to %d\n", program, longest_wait_seconds);
    return false;
  }
  return true;
}

// "--wait SECONDS" and "-w SECONDS" as well as "--wait=SECONDS": an optional
// argument is taken from the next word when that is a number.  The words
// given, that number dropped, into kept; the number in seconds_text.
int take_wait_argument(int argc, char** argv, char** kept, const char*& seconds_text) {
  int count = 0;
  for (int i = 0; i < argc; ++i) {
    kept[count++] = argv[i];
    std::string_view word = argv[i];
    if (word == "--") {
      for (++i; i < argc; ++i) kept[count++] = argv[i];
      break;
    }
    bool wait = word == "--wait" || word == "-w";
    if (wait && i + 1 < argc && all_digits(argv[i + 1])) seconds_text = argv[++i];
    // The argument of an option that takes one is never looked at.
    static constexpr std::string_view with_argument[] = {
        "-u", "-s", "-a", "-i", "-t", "-T", "--user", "--speed", "--auth", "--idle", "--timeout",
        "--type"};
    for (std::string_view option : with_argument)
      if (word == option && i + 1 < argc) kept[count++] = argv[++i];
  }
  kept[count] = nullptr;
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<char*[]> words(new (std::nothrow) char*[static_cast<std::size_t>(argc) + 1]);
  if (!words) return status_failed;
  const char* seconds_text = nullptr;
  argc = take_wait_argument(argc, argv, words.get(), seconds_text);
  argv = words.get();
  int wait_seconds = 0;
  static const option options[] = {
      {"now", no_argument, nullptr, 'n'},         {"user", required_argument, nullptr, 'u'},
      {"speed", required_argument, nullptr, 's'}, {"auth", required_argument, nullptr, 'a'},
      {"idle", required_argument, nullptr, 'i'},  {"timeout", required_argument, nullptr, 't'},
      {"type", required_argument, nullptr, 'T'},  {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},     {"wait", optional_argument, nullptr, 'w'},
      {nullptr, 0, nullptr, 0},
  };
  dialbackd::aux_msg message;
  std::memset(&message, 0, sizeof message);
  dialbackd::aux_dial_params& params = message.params;
  long type = 0;  // asked for by -n or -T; 0: the command's default
  bool connect_only = false;  // a connect option was given
  int option;
  while ((option = getopt_long(argc, argv, "nu:s:a:i:t:T:w::hV", options, nullptr)) != -1) {
    bool ok = true;
    switch (option) {
      case 'n':
        ok = ask_type(type, dialbackd::AUX_CONNECT_NOW);
        connect_only = true;
        break;
      case 'u':
        ok = set_field(params.name, optarg, "--user");
        connect_only = true;
        break;
      case 's':
        ok = set_field(params.port_speed, optarg, "--speed");
        connect_only = true;
        break;
      case 'a':
        ok = set_field(params.authentication, optarg, "--auth");
        connect_only = true;
        break;
      case 'i':
        ok = set_field(params.idle, optarg, "--idle");
        connect_only = true;
        break;
      case 't':
        ok = set_field(params.timeout, optarg, "--timeout");
        connect_only = true;
        break;
      case 'T': {
        char* end = nullptr;
        long asked = std::strtol(optarg, &end, 10);
        ok = *optarg != '\0' && *end == '\0' && asked >= 1 && asked <= 4;
        if (!ok)
          std::fprintf(stderr, "%s: --type: 1, 2, 3 or 4\n", program);
        else
          ok = ask_type(type, asked);
        break;
      }
      case 'w': {
        const char* given = optarg != nullptr ? optarg : seconds_text;
        wait_seconds = -1;  // the default, once the command is known
        if (given != nullptr) ok = parse_seconds(given, wait_seconds);
        break;
      }
      case 'h':
        help();
        return 0;
      case 'V':
        std::printf("%s (appliance) %s\n", program, APPLIANCE_VERSION);
        return 0;
      default:
        ok = false;
        break;
    }
    if (!ok) {
      usage(stderr);
      return status_usage;
    }
  }
  if (optind + 1 != argc) {
    usage(stderr);
    return status_usage;
  }
  std::string_view command = argv[optind];
  bool connect = command == "connect";
  if (!connect && command != "disconnect") {
    std::fprintf(stderr, "%s: unknown command '%s'\n", program, argv[optind]);
    usage(stderr);
    return status_usage;
  }
  if (type == 0) type = connect ? dialbackd::AUX_CONNECT_ON_DEMAND : dialbackd::AUX_DISCONNECT;
  bool type_fits = connect ? type <= dialbackd::AUX_CONNECT_NOW : type >= dialbackd::AUX_DISCONNECT;
  if (!type_fits || (!connect && connect_only)) {
    std::fprintf(stderr, "%s: that option does not go with %s\n", program, argv[optind]);
    usage(stderr);
    return status_usage;
  }
  message.mtype = type;
  if (wait_seconds < 0) wait_seconds = default_wait_seconds(message);
  return send(message, wait_seconds);
}
