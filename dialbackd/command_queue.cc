#include "dialbackd/command_queue.h"

#include <cerrno>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "common/linux_calls.h"
#include "dialbackd/aux.h"

namespace dialbackd {

int command_queue_id = -1;

namespace {

// Room for the largest message a queue takes by default (msgmax), so that
// an oversized message at the head is seen, not mistaken for none.
constexpr std::size_t peek_size = 8192;

struct peeked_message {
  long mtype;
  char payload[peek_size];
};

bool is_disconnect(long type) { return type == AUX_DISCONNECT || type == AUX_DISCONNECT_ALSO; }

// The type of the message at the head of the queue: 0 when there is none,
// -1 when it cannot be seen.
long head_type(int queue) {
  peeked_message head;
  // MSG_COPY reads a message by its place in the queue without taking it.
  if (msgrcv(queue, &head, sizeof head.payload, 0, IPC_NOWAIT | MSG_COPY | MSG_NOERROR) >= 0)
    return head.mtype;
  if (errno != ENOSYS) return 0;  // ENOMSG: the queue is empty
  // A kernel without MSG_COPY: a message that is alone in the queue is its
  // head.  (One sent between this look and the receive below goes behind
  // it, but a disconnect sent then behind a lone connect would be taken
  // first: the one small gap of such kernels.)
  msqid_ds info;
  if (msgctl(queue, IPC_STAT, &info) != 0 || info.msg_qnum != 1) return 0;
  return -1;
}

}  // namespace

long take_waiting_disconnect() {
  if (command_queue_id < 0) return 0;
  long type = head_type(command_queue_id);
  if (type == 0 || (type > 0 && !is_disconnect(type))) return 0;
  constexpr long disconnects[] = {AUX_DISCONNECT, AUX_DISCONNECT_ALSO};
  for (long wanted : disconnects) {
    if (type > 0 && type != wanted) continue;
    peeked_message taken;
    // The first message of the head's type is the head itself: only this
    // process receives from the queue, senders only add behind.
    if (msgrcv(command_queue_id, &taken, sizeof taken.payload, wanted, IPC_NOWAIT | MSG_NOERROR) >=
        0)
      return taken.mtype;
  }
  return 0;
}

}  // namespace dialbackd
