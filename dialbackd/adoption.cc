#include "dialbackd/adoption.h"

#include <sys/stat.h>

#include "common/fixed_text.h"
#include "dialbackd/aux.h"
#include "dialbackd/bringup.h"
#include "dialbackd/daemon_log.h"
#include "dialbackd/intake.h"
#include "dialbackd/link_record.h"
#include "dialbackd/link_watch.h"
#include "dialbackd/status_file.h"
#include "dialbackd/teardown.h"

namespace dialbackd {

namespace {

bool state_file_there(const char* ending) {
  char path[128];
  struct stat info;
  return common::field_format(path, "%s/%s.%s", link_state_dir, link_interface, ending) &&
         lstat(path, &info) == 0;
}

// Signs that a ppp12 with no pppd of the daemon's left is the daemon's own
// link: what is written while its link is up.
bool traces_of_own_link() {
  return state_file_there("remote") || state_file_there("metric") || link_default_route_listed();
}

void taken_down_as_ended() {
  disconnect_aux(0);
  write_status("link-down", 0);
}

}  // namespace

void adopt_link() {
  const bool told_up = link_record_read() == link_told::up;
  const int pppds = link_pppd_count();
  const bool up = interface_up(link_interface);
  if (up && pppds > 0) {
    if (told_up) {
      debug_record("%s up with its pppd: link adopted\n", link_interface);
      note("%s up: link adopted", link_interface);
      link_watch_arm();
    } else {
      debug_record("%s up with its pppd, never told: link adopted and told\n", link_interface);
      write_status("link-up", route_link());
    }
  } else if (up) {
    if (told_up || traces_of_own_link()) {
      debug_record("%s up without pppd: link down\n", link_interface);
      taken_down_as_ended();
    } else {
      say_warning("%s is up without a pppd of this daemon: left alone, as another program's\n",
                  link_interface);
    }
  } else if (told_up) {
    debug_record("%s gone while no daemon ran: link down\n", link_interface);
    taken_down_as_ended();
  } else if (pppds > 0) {
    debug_record("pppd of unit %s dialling unannounced: taken down\n", pppd_unit);
    disconnect_aux(1);
  }
}

}  // namespace dialbackd
