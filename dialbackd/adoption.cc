#include "dialbackd/adoption.h"

#include "dialbackd/aux.h"
#include "dialbackd/bringup.h"
#include "dialbackd/daemon_log.h"
#include "dialbackd/intake.h"
#include "dialbackd/link_watch.h"
#include "dialbackd/status_file.h"
#include "dialbackd/teardown.h"

namespace dialbackd {

void adopt_link() {
  int pppds = link_pppd_count();
  bool up = interface_up(link_interface);
  if (up && pppds > 0) {
    debug_record("%s up with its pppd: link adopted\n", link_interface);
    note("%s up: link adopted", link_interface);
    link_watch_arm();
  } else if (up) {
    debug_record("%s up without pppd: link down\n", link_interface);
    disconnect_aux(0);
    write_status("link-down", 0);
  } else if (pppds > 0) {
    debug_record("pppd of unit %s dialling unannounced: taken down\n", pppd_unit);
    disconnect_aux(1);
  }
}

}  // namespace dialbackd
