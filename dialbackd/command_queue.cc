#include "dialbackd/command_queue.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "dialbackd/bringup.h"
#include "dialbackd/link_watch.h"
#include "dialbackd/queue.h"
#include "dialbackd/sender_tag.h"
#include "dialbackd/signals.h"
#include "dialbackd/status_file.h"

namespace dialbackd {

void sender_tracker::observe(long taken, unsigned long queued, int last_sender) {
  if (queued == 0 || queued >= tracked) return;  // nothing waits, or too far to keep
  long behind = taken + static_cast<long>(queued);
  ahead[static_cast<std::size_t>(behind) % tracked] = {behind, last_sender};
}

int sender_tracker::taken(long seq, unsigned long queued, int last_sender) {
  int sender = queued == 0 ? last_sender : 0;
  observe(seq, queued, last_sender);
  entry& mine = ahead[static_cast<std::size_t>(seq) % tracked];
  if (mine.seq == seq) {
    if (sender == 0) sender = mine.pid;
    mine = {};
  }
  return sender;
}

int named_sender(const aux_msg& msg, std::size_t received) {
  const char* field = msg.params.name;
  if (received < field_size) return 0;
  std::size_t length = strnlen(field, field_size);
  int pid = 0;
  auto [end, error] = std::from_chars(field, field + length, pid);
  if (length == field_size || length == 0 || error != std::errc() || end != field + length ||
      field[0] < '0' || field[0] > '9')
    return 0;
  return pid > 0 ? pid : 0;
}

command_queue& daemon_queue() {
  static command_queue queue;
  return queue;
}

namespace {

bool is_disconnect(long type) { return type == AUX_DISCONNECT || type == AUX_DISCONNECT_ALSO; }

// The count and the sender of a message just received, before anything
// changes the record: the sender's own tag, else for a disconnect the
// sender its first field names, else the queue's last sender as tracked.
taken_command count_taken(command_queue& queue, const aux_msg& msg, std::size_t received) {
  taken_command command;
  command.seq = ++queue.taken;
  command.type = msg.mtype;
  msqid_ds info;
  // Tracked for every message, tagged or not: an untagged one behind it is
  // told by its place.
  if (msgctl(queue.id, IPC_STAT, &info) == 0)
    command.sender =
        queue.senders.taken(command.seq, info.msg_qnum, static_cast<int>(info.msg_lspid));
  if (is_disconnect(msg.mtype))
    if (int named = named_sender(msg, received); named > 0) command.sender = named;
  if (int tagged = tagged_sender(msg); tagged > 0) command.sender = tagged;
  return command;
}

// Cleared first, so that a short payload leaves no bytes of an earlier
// message behind; a longer one is taken cut to the record instead of
// blocking the head of the queue for good.
ssize_t receive(int queue, aux_msg& msg) {
  std::memset(&msg, 0, sizeof msg);
  return msgrcv(queue, &msg, aux_msg_size, 0, MSG_NOERROR);
}

}  // namespace

queue_event receive_command(command_queue& queue, aux_msg& msg, taken_command& command) {
  for (;;) {
    if (stop_requested()) return queue_event::stop;
    if (take_hangup()) return queue_event::hangup;
    if ((dial_in_hand() || link_watch_armed()) && tick_pending()) return queue_event::link_due;
    ssize_t received = receive(queue.id, msg);
    if (received >= 0) {
      command = count_taken(queue, msg, static_cast<std::size_t>(received));
      return queue_event::message;
    }
    if (errno == EINTR) continue;  // one of the daemon's signals, or a tick
    if (errno == EINVAL || errno == EIDRM) return queue_event::queue_gone;
    return queue_event::error;
  }
}

void command_done(const taken_command& command, int result) {
  status_command(command.seq, command.type, result, command.sender);
}

}  // namespace dialbackd
