#include "dialbackd/link_watch.h"

#include "dialbackd/aux.h"
#include "dialbackd/intake.h"
#include "dialbackd/signals.h"
#include "dialbackd/teardown.h"

namespace dialbackd {

namespace {

bool armed = false;

}  // namespace

bool link_watch_armed() { return armed; }

void link_watch_arm() {
  armed = true;
  set_ticks(link_watch_interval_s * 1000);
}

void link_watch_disarm() {
  if (!armed) return;
  armed = false;
  set_ticks(0);
}

namespace {

int scan_for_pppd() {
  pid_list pppds;
  return find_link_pppds(pppds);
}

}  // namespace

// "updetach" hands the link from pppd's first process to a child and ends
// the first: a scan that reads /proc while that happens may list the child
// too late and find the first one gone.  The child is there before the
// first ends, so a second scan, begun after, finds it.
int link_pppd_count() {
  int count = scan_for_pppd();
  return count == 0 ? scan_for_pppd() : count;
}

bool link_watch_check() {
  if (!armed || !take_tick()) return false;
  if (link_pppd_count() != 0) return false;  // running, or not to be told
  debug_record("pppd of unit %s has ended: link down\n", pppd_unit);
  disconnect_aux(0);
  return true;
}

}  // namespace dialbackd
