#include "dialbackd/link_watch.h"

#include <csignal>
#include <sys/time.h>

#include "common/fixed_text.h"
#include "dialbackd/aux.h"
#include "dialbackd/intake.h"
#include "dialbackd/teardown.h"

namespace dialbackd {

namespace {

bool armed = false;
volatile std::sig_atomic_t due = 0;

void on_alarm(int) { due = 1; }

void set_timer(int seconds) {
  itimerval timer{};
  timer.it_interval.tv_sec = seconds;
  timer.it_value.tv_sec = seconds;
  setitimer(ITIMER_REAL, &timer, nullptr);
}

}  // namespace

bool link_watch_armed() { return armed; }

void link_watch_arm() {
  struct sigaction action{};
  action.sa_handler = on_alarm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the queue's receive is to be woken
  sigaction(SIGALRM, &action, nullptr);
  due = 0;
  armed = true;
  set_timer(link_watch_interval_s);
}

void link_watch_disarm() {
  if (!armed) return;
  armed = false;
  set_timer(0);
  due = 0;
}

namespace {

int scan_for_pppd() {
  pid_list pppds;
  char unit_pattern[16];
  common::field_format(unit_pattern, "unit %s ", pppd_unit);
  return ppp_pidof_bin_arg(pppds, pppd_bin, unit_pattern, nullptr);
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
  if (!armed || due == 0) return false;
  due = 0;
  if (link_pppd_count() != 0) return false;  // running, or not to be told
  debug_record("pppd of unit %s has ended: link down\n", pppd_unit);
  disconnect_aux(0);
  return true;
}

}  // namespace dialbackd
