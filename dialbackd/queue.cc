#include "dialbackd/queue.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include "dialbackd/adoption.h"
#include "dialbackd/bringup.h"
#include "dialbackd/command_queue.h"
#include "dialbackd/daemon_log.h"
#include "dialbackd/intake.h"
#include "dialbackd/link_record.h"
#include "dialbackd/link_watch.h"
#include "dialbackd/queue_key.h"
#include "dialbackd/run_files.h"
#include "dialbackd/signals.h"
#include "dialbackd/startup.h"
#include "dialbackd/status_file.h"
#include "dialbackd/teardown.h"

#ifndef DIALBACKD_QUEUE_MODE
#error "DIALBACKD_QUEUE_MODE (the command queue's permission bits) is set by the build"
#endif

namespace dialbackd {

namespace {

constexpr int queue_mode = DIALBACKD_QUEUE_MODE;
static_assert((queue_mode & ~0777) == 0, "the queue mode holds permission bits only");

// Somebody who keeps making a queue of the key wins a try whenever its
// msgget lands between our removal and our own msgget.  A try made after a
// pause nearly always loses that race, while tries made back to back win
// within a few dozen; so a round is many tries at once, and only between
// rounds does the daemon wait, a little longer each time.
constexpr unsigned tries_per_round = 256;
constexpr long first_pause_ms = 10;
constexpr long longest_pause_ms = 1000;

void pause_ms(long ms) {
  timespec wait{ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&wait, nullptr);  // a signal cuts it short; the caller looks at the stop
}

}  // namespace

int open_command_queue(key_t key, int mode, uid_t uid) {
  unsigned lost = 0;
  long pause = first_pause_ms;
  bool table_was_full = false;
  long full_pause = first_pause_ms;
  for (;;) {
    int id = msgget(key, IPC_CREAT | IPC_EXCL | mode);
    if (id >= 0) {
      if (table_was_full) say_warning("command queue made: the system has queues to spare again\n");
      return id;
    }
    if (errno == ENOSPC) {
      // Every queue the system allows (kernel.msgmni) is taken, by anybody
      // at all: wait for one to be removed, as long as it takes.
      if (!table_was_full)
        say("msgget: the system's message queues are all taken (kernel.msgmni): "
            "trying again until one is free\n");
      table_was_full = true;
      pause_ms(full_pause);
      full_pause = full_pause * 2 < longest_pause_ms ? full_pause * 2 : longest_pause_ms;
      if (stop_requested()) {
        errno = EINTR;
        return -1;
      }
      continue;
    }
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
    // Another user may make the queue anew as fast as it goes: never give
    // in to that, but say it once.
    if (lost == 0) {
      say_warning("command queue of uid %u (created by uid %u) removed, made anew\n",
          static_cast<unsigned>(info.msg_perm.uid), static_cast<unsigned>(info.msg_perm.cuid));
    }
    if (++lost % tries_per_round == 0) {
      pause_ms(pause);
      pause = pause * 2 < longest_pause_ms ? pause * 2 : longest_pause_ms;
    }
    if (stop_requested()) {
      errno = EINTR;
      return -1;
    }
    if (msgctl(id, IPC_RMID, nullptr) != 0 && errno != EINVAL && errno != EIDRM) return -1;
  }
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
      if (dial_in_hand()) debug_record("disconnect while dialling: mtype is %ld\n", msg->mtype);
      return disconnect_aux(0);
    default:
      say_warning("unknown command(%ld) received\n", msg->mtype);
      return unknown_command;
  }
}

namespace {

bool is_connect(long type) { return type == AUX_CONNECT_ON_DEMAND || type == AUX_CONNECT_NOW; }
bool is_disconnect(long type) { return type == AUX_DISCONNECT || type == AUX_DISCONNECT_ALSO; }

// The one dispatch: a message, and what it does to the dial in hand (whose
// command is dialled).  A connect ends that dial before its own begins; a
// disconnect ends it with its tear-down, the disconnect's line first; any
// other message leaves it dialling.
void serve(aux_msg& msg, const taken_command& command, taken_command& dialled) {
  if (dial_in_hand() && is_connect(msg.mtype)) {
    debug_record("connect while dialling: mtype is %ld\n", msg.mtype);
    command_done(dialled, dial_cancel());
  }
  const bool ends_dial = dial_in_hand() && is_disconnect(msg.mtype);
  int result = do_command(&msg);
  if (result == link_dialling) {
    dialled = command;
    return;
  }
  command_done(command, result);
  if (ends_dial) command_done(dialled, dial_cancel());
}

}  // namespace

int aux_deamon() {
  debug_record("enter aux_deamon\n");
  key_t key = aux_queue_key();
  if (key == -1) {
    say("ftok() failed.\n");
    return 1;
  }
  int queue = open_command_queue(key, queue_mode, geteuid());
  if (queue < 0) {
    if (errno == EINTR && stop_requested()) return 0;
    say_errno("msgget");
    say("dialbackd is terminated.\n");
    return 2;
  }
  command_queue& commands = daemon_queue();
  commands.id = queue;
  keep_link_record();
  adopt_link();
  status_start();
  announce_ready();
  aux_msg msg;
  taken_command command;
  taken_command dialled;  // the command of the dial in hand
  // "wait ipcs" once each time the loop is free again: after a message,
  // a hang-up or a failed receive, once no dial is in hand.
  bool new_wait = true;
  for (;;) {
    if (new_wait && !dial_in_hand()) {
      debug_record("wait ipcs\n");
      new_wait = false;
    }
    switch (receive_command(commands, msg, command)) {
      case queue_event::message:
        serve(msg, command, dialled);
        new_wait = true;
        break;
      case queue_event::stop:
        if (dial_in_hand()) command_done(dialled, dial_stop());
        return 0;
      case queue_event::hangup:
        // A new record opens a rotated file now; a dial goes on.
        reopen_syslog();
        new_wait = true;
        break;
      case queue_event::link_due:
        if (dial_in_hand()) {
          take_tick();
          if (int result = dial_look(); result != link_dialling) {
            command_done(dialled, result);
            new_wait = true;
          }
        } else if (link_watch_check()) {
          write_status("link-down", 0);
        }
        break;
      case queue_event::queue_gone:
        if (dial_in_hand()) command_done(dialled, dial_stop());
        say("dialbackd is terminated.\n");
        return 2;
      case queue_event::error:
        say_errno("msgrcv");
        new_wait = true;
        break;
    }
  }
}

}  // namespace dialbackd
