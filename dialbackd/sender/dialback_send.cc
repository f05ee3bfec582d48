// dialback-send: queues one connect or disconnect command for dialbackd.
// For integrators and tests; it derives the queue key and lays out the
// message exactly as the daemon takes them.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string_view>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>

#include "common/fixed_text.h"
#include "common/unique_fd.h"
#include "dialbackd/aux.h"
#include "dialbackd/queue_key.h"

namespace {

constexpr const char* program = "dialback-send";
constexpr int status_failed = 1;
constexpr int status_usage = 2;

void usage(std::FILE* out) {
  std::fprintf(out,
               "Usage: %s connect [-n] [-u NAME] [-s SPEED] [-a AUTH] [-i SECONDS] [-t SECONDS]"
               " [-T 1|2]\n"
               "  or:  %s disconnect [-T 3|4]\n"
               "Try '%s --help' for more information.\n",
               program, program, program);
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
      "once the command is queued, before the daemon has acted on it.  Nothing is\n"
      "sent to a queue that the owner of that binary (the daemon's user) does not\n"
      "both own and have created, nor to a full one.\n"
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
      "  -h, --help              display this help and exit\n"
      "  -V, --version           output version information and exit\n"
      "\n"
      "Each text is at most %zu characters.  The queue admits only the users its\n"
      "mode grants (the daemon's own user unless the appliance was built otherwise).\n"
      "\n"
      "Exit status:\n"
      "  0  the command was queued\n"
      "  1  the key file or the queue is missing, the queue is not the daemon's or\n"
      "     is full, or the command could not be queued\n"
      "  2  wrong usage\n",
      program, program, dialbackd::queue_key_file, dialbackd::queue_project_id, program,
      dialbackd::field_size - 1);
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

int send(const dialbackd::aux_msg& message) {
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
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  static const option options[] = {
      {"now", no_argument, nullptr, 'n'},         {"user", required_argument, nullptr, 'u'},
      {"speed", required_argument, nullptr, 's'}, {"auth", required_argument, nullptr, 'a'},
      {"idle", required_argument, nullptr, 'i'},  {"timeout", required_argument, nullptr, 't'},
      {"type", required_argument, nullptr, 'T'},  {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},     {nullptr, 0, nullptr, 0},
  };
  dialbackd::aux_msg message;
  std::memset(&message, 0, sizeof message);
  dialbackd::aux_dial_params& params = message.params;
  long type = 0;  // asked for by -n or -T; 0: the command's default
  bool connect_only = false;  // a connect option was given
  int option;
  while ((option = getopt_long(argc, argv, "nu:s:a:i:t:T:hV", options, nullptr)) != -1) {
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
  return send(message);
}
