#include "dialbackd/queue.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include "dialbackd/bringup.h"
#include "dialbackd/command_queue.h"
#include "dialbackd/intake.h"
#include "dialbackd/link_watch.h"
#include "dialbackd/queue_key.h"
#include "dialbackd/teardown.h"

#ifndef DIALBACKD_QUEUE_MODE
#error "DIALBACKD_QUEUE_MODE (the command queue's permission bits) is set by the build"
#endif

namespace dialbackd {

namespace {

constexpr int queue_mode = DIALBACKD_QUEUE_MODE;
static_assert((queue_mode & ~0777) == 0, "the queue mode holds permission bits only");

// Give up when a queue of the key keeps reappearing as fast as it is removed.
constexpr int queue_attempts = 5;

}  // namespace

int open_command_queue(key_t key, int mode, uid_t uid) {
  for (int attempt = 0; attempt < queue_attempts; ++attempt) {
    int id = msgget(key, IPC_CREAT | IPC_EXCL | mode);
    if (id >= 0) return id;
    if (errno != EEXIST) return -1;

    id = msgget(key, 0);
    if (id < 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      return -1;
    }
    msqid_ds info;
    if (msgctl(id, IPC_STAT, &info) != 0) {
      if (errno == EINVAL || errno == EIDRM) continue;
      return -1;
    }
    // The creator keeps the right to change a queue it gave away, so both
    // must be this user.
    if (info.msg_perm.uid == uid && info.msg_perm.cuid == uid) {
      unsigned short permissions = info.msg_perm.mode & 0777;
      if ((permissions & ~mode) != 0) {
        info.msg_perm.mode = static_cast<unsigned short>(permissions & mode);
        if (msgctl(id, IPC_SET, &info) != 0) return -1;
      }
      return id;
    }
    std::fprintf(stderr, "command queue of uid %u (created by uid %u) removed, made anew\n",
                 static_cast<unsigned>(info.msg_perm.uid),
                 static_cast<unsigned>(info.msg_perm.cuid));
    if (msgctl(id, IPC_RMID, nullptr) != 0 && errno != EINVAL && errno != EIDRM) return -1;
  }
  errno = EEXIST;
  return -1;
}

int do_command(aux_msg* msg) {
  debug_record("enter do_command: mtype is %ld\n", msg->mtype);
  switch (msg->mtype) {
    case AUX_CONNECT_ON_DEMAND:
      dialbackd_data(msg);
      return connect_aux(0);
    case AUX_CONNECT_NOW:
      dialbackd_data(msg);
      return connect_aux(1);
    case AUX_DISCONNECT:
    case AUX_DISCONNECT_ALSO:
      return disconnect_aux(0);
    default:
      std::fprintf(stderr, "unknown command(%ld) received\n", msg->mtype);
      return unknown_command;
  }
}

int aux_deamon() {
  debug_record("enter aux_deamon\n");
  key_t key = aux_queue_key();
  if (key == -1) {
    std::fputs("ftok() failed.\n", stderr);
    return 1;
  }
  int queue = open_command_queue(key, queue_mode, geteuid());
  if (queue < 0) {
    std::perror("msgget");
    std::fputs("dialbackd is terminated.\n", stderr);
    return 2;
  }
  command_queue_id = queue;
  aux_msg msg;
  for (;;) {
    debug_record("wait ipcs\n");
    // Cleared first, so that a short payload leaves no bytes of an earlier
    // message behind; a longer one is taken cut to the record instead of
    // blocking the head of the queue for good.
    std::memset(&msg, 0, sizeof msg);
    ssize_t received;
    // While a link is up, the link watch's timer wakes the receive every
    // few seconds to look whether pppd has ended the call; that is neither
    // a failure nor a new wait.
    while ((received = msgrcv(queue, &msg, aux_msg_size, 0, MSG_NOERROR)) < 0 && errno == EINTR &&
           link_watch_armed())
      link_watch_check();
    if (received >= 0) {
      do_command(&msg);
      link_watch_check();
      continue;
    }
    if (errno == EINVAL || errno == EIDRM) {
      std::fputs("dialbackd is terminated.\n", stderr);
      return 2;
    }
    std::perror("msgrcv");
  }
}

int dialbackd_main(int argc, char** argv) {
  AUX_DEBUG = argc == 2 && std::strcmp(argv[1], "-d") == 0 ? 1 : 0;
  if (daemon(0, 0) != 0) {
    std::fprintf(stderr, "Can't run as daemon: %d\n", errno);
    return 1;
  }
  return aux_deamon();
}

}  // namespace dialbackd
