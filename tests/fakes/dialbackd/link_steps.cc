// Runs one step of the dial daemon in the foreground, so that a system test
// sees what it writes to standard output and standard error (the detached
// daemon writes them to the null device):
//   link_steps connect TYPE [TIMEOUT]
//                                connect_aux(TYPE) with empty dial parameters
//                                but for the chat timeout, then dial_look
//                                at every tick until the dial is over
//   link_steps disconnect QUIET  disconnect_aux(QUIET)
//   link_steps queue             the daemon's own opening of its command queue
// The step's result follows on standard output as "result N".

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "dialbackd/bringup.h"
#include "dialbackd/intake.h"
#include "dialbackd/queue.h"
#include "dialbackd/queue_key.h"
#include "dialbackd/signals.h"
#include "dialbackd/teardown.h"

int main(int argc, char** argv) {
  using namespace dialbackd;
  const char* step = argc >= 2 ? argv[1] : "";
  int result;
  if ((argc == 3 || argc == 4) && std::strcmp(step, "connect") == 0) {
    aux_msg msg;
    std::memset(&msg, 0, sizeof msg);
    if (argc == 4) std::snprintf(msg.params.timeout, sizeof msg.params.timeout, "%s", argv[3]);
    dialbackd_data(&msg);
    // The daemon's own timer: a look at each of its ticks.
    install_signal_handlers();
    result = connect_aux(std::atoi(argv[2]));
    while (result == link_dialling) {
      while (!take_tick()) pause();  // a tick just missed is the next one, 100 ms on
      result = dial_look();
    }
  } else if (argc == 3 && std::strcmp(step, "disconnect") == 0) {
    result = disconnect_aux(std::atoi(argv[2]));
  } else if (argc == 2 && std::strcmp(step, "queue") == 0) {
    result = open_command_queue(aux_queue_key(), 0600, geteuid()) >= 0 ? 0 : -1;
  } else {
    std::fprintf(stderr, "usage: link_steps connect TYPE [TIMEOUT] | disconnect QUIET | queue\n");
    return 2;
  }
  std::printf("result %d\n", result);
  return 0;
}
