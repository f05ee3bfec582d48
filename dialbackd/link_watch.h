// The watch over a link that is up: a call that pppd ends by itself (an
// idle limit, the peer hanging up, failed echo requests) leaves no pppd of
// the unit behind, and the daemon then takes the link down as a disconnect
// would, with its notifications.
#pragma once

namespace dialbackd {

inline constexpr int link_watch_interval_s = 2;

// Whether a link is expected: armed by a connect that brought it up,
// disarmed by every tear-down.
bool link_watch_armed();

// Arms the watch: a tick every link_watch_interval_s (signals.h), which
// wakes a blocked receive on the command queue so that the loop can look.
void link_watch_arm();

// Disarms the watch and stops its ticks.
void link_watch_disarm();

// When the watch is armed and its timer has struck since the last look:
// with no pppd of the link's unit running any more, the loud tear-down
// (which disarms) and true.  Otherwise nothing and false; cheap enough to
// call after every message.
bool link_watch_check();

// The number of pppd processes of the link's unit; negative when the
// process table cannot be read.  None only when two scans, one after the
// other, find none, so that a pppd that is just detaching counts.
int link_pppd_count();

}  // namespace dialbackd
