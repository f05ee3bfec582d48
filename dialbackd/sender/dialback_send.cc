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
#include <sys/file.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fixed_text.h"
#include "common/unique_fd.h"
#include "dialbackd/aux.h"
#include "dialbackd/queue_key.h"
#include "dialbackd/run_files.h"
#include "dialbackd/status_file.h"
#include "dialbackd/time_limits.h"
#include "dialbackd/turn_file.h"

namespace {

constexpr const char* program = "dialback-send";
constexpr int status_failed = 1;
constexpr int status_usage = 2;
constexpr int status_no_answer = 124;   // --wait: no status of the command in time
constexpr int status_not_queued = 125;  // --wait: the connect's turn did not come in time
constexpr int longest_wait_seconds = 86400;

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
      "  124  with --wait: no status of the command within SECONDS\n"
      "  125  with --wait: a connect not queued, another waiting connect holding\n"
      "       its turn for SECONDS\n"
      "With --wait any other result of the daemon's is the exit status as it is.\n",
      program, program, dialbackd::queue_key_file, dialbackd::queue_project_id, program,
      dialbackd::status_file_path, default_wait_seconds(default_connect()),
      default_wait_seconds(default_disconnect()), dialbackd::field_size - 1);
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

// Polls the status file until it holds the result of this process's command.
int wait_for_result(int queue, const dialbackd::status_mark& mark, int seconds,
                    long long deadline) {
  const int self = static_cast<int>(getpid());
  for (;;) {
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
    if (now_ms() >= deadline) {
      std::fprintf(stderr, "%s: no status of the command from dialbackd within %d seconds\n",
                   program, seconds);
      return status_no_answer;
    }
    usleep(20000);
  }
}

// Waiting connects take turns, by an exclusive lock on the daemon's turn
// file: the daemon tells a connect's sender by the queue's last sender when
// it takes the connect, which a second one queued right behind would hide.
// A disconnect names its sender itself and needs no turn.  False when the
// turn did not come by deadline.
bool take_turn(common::unique_fd& turn, uid_t daemon_user, long long deadline) {
  turn = dialbackd::open_turn_file(dialbackd::turn_file_path, daemon_user);
  if (!turn) return true;  // no daemon has made it: nothing to take turns on
  while (flock(turn.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return true;
    if (now_ms() >= deadline) return false;
    usleep(20000);
  }
  return true;
}

// wait_seconds 0: return once queued.
int send(const dialbackd::aux_msg& message, int wait_seconds) {
  const long long deadline = now_ms() + static_cast<long long>(wait_seconds) * 1000;
  key_t key = dialbackd::aux_queue_key();
  if (key == -1) {
    std::fprintf(stderr, "%s: key file %s: %s\n", program, dialbackd::queue_key_file,
                 std::strerror(errno));
    return status_failed;
  }
  struct stat key_file;
  if (stat(dialbackd::queue_key_file, &key_file) != 0) {
    std::fprintf(stderr, "%s: key file %s: %s\n", program, dialbackd::queue_key_file,
                 std::strerror(errno));
    return status_failed;
  }
  int queue = msgget(key, 0);
  uid_t uid = 0;
  uid_t cuid = 0;
  if (queue < 0 || !queue_owners(queue, uid, cuid)) {
    if (errno == ENOENT || errno == EIDRM || errno == EINVAL)
      std::fprintf(stderr, "%s: no command queue (is dialbackd running?)\n", program);
    else
      std::fprintf(stderr, "%s: command queue: %s\n", program, std::strerror(errno));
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
  const bool connect = message.mtype == dialbackd::AUX_CONNECT_ON_DEMAND ||
                       message.mtype == dialbackd::AUX_CONNECT_NOW;
  common::unique_fd turn;
  if (wait_seconds > 0 && connect && !take_turn(turn, key_file.st_uid, deadline)) {
    std::fprintf(stderr,
                 "%s: command not queued: another waiting connect held its turn for %d "
                 "seconds\n",
                 program, wait_seconds);
    return status_not_queued;
  }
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
  // A disconnect's payload is not read by the daemon but for the sender it
  // names there, so that its status line is told apart from any other.
  if (!connect) common::field_format(message.params.name, "%d", static_cast<int>(getpid()));
  if (wait_seconds < 0) wait_seconds = default_wait_seconds(message);
  return send(message, wait_seconds);
}
