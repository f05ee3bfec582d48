// Link bring-up: pppd is started, then the link interface is waited for in
// the kernel's interface list and, once it is there and up, given the
// default route.
#pragma once

#include "dialbackd/aux.h"

namespace dialbackd {

inline constexpr unsigned poll_interval_us = 100000;
inline constexpr int polls_per_second = 10;
// Time for PPP's own negotiation (LCP, authentication, IPCP, with their
// retries) once chat has its answer.
inline constexpr int negotiation_margin_s = 30;
inline constexpr int link_did_not_come_up = 5;

// A connect's result while its dial is in hand.
inline constexpr int link_dialling = -1;

// The dial is a state of the queue loop.  connect_aux starts it: connect
// type 0 dials on demand, 1 at once; the quiet tear-down, then pppd, whose
// own process is followed from then on.  link_dialling, or link_dial_stopped
// when a stop came during the tear-down (no pppd is started then).  The
// link's timer (signals.h) then ticks every 100 ms for dial_look.
int connect_aux(int type);

// Whether a dial is in hand.
bool dial_in_hand();

// One look of the dial in hand, at a tick: link_dialling while it goes on,
// else its result, the dial then over:
//   - ppp12 listed and up: the default route is appended; with the route
//     present, "aux notify add" and 0 (and the link watch armed); without
//     it, the quiet tear-down, "ppp route fail!!" and link_without_route;
//   - its pppd ended with no pppd of the unit left to carry the link on, or
//     the deadline passed (link_wait_polls): "ppp create fail!!" and 5,
//     after the quiet tear-down when a pppd still runs, so no link comes
//     up later unannounced.
// Each look reads /proc/net/dev and polls pppd's process handle; the
// process table is read only when the pppd followed has ended.
int dial_look();

// The dial in hand ends for a stop: a link that is up by now is routed and
// told (its result), else the quiet tear-down and link_dial_stopped.
int dial_stop();

// The dial in hand ends for another command, whose own tear-down follows:
// link_dial_cancelled.
int dial_cancel();

// A link that is up gets its default route appended; with the route
// present, "aux notify add" and 0 (the link watch armed); without it, the
// quiet tear-down, "ppp route fail!!" and link_without_route.  pppd's own
// "defaultroute" may have put the route there first; the append then finds
// it and changes nothing.
int route_link();

// Whether the link's default route (metric 255 through ppp12) is listed.
bool link_default_route_listed();

// How many 100 ms looks a dial with these parameters gets (its deadline):
// chat's timeout and the negotiation margin.
int link_wait_polls(const aux_dial_params& params);

// Whether the interface exists and is up (IFF_UP): pppd creates the unit
// before the line is negotiated and sets it up only with IPCP.
bool interface_up(const char* name);

// 1 when the route list (laid out like /proc/net/route) holds an active
// default route (destination and mask 0) through the interface with this
// metric, 0 otherwise, also when it cannot be read.
int default_route_listed(const char* list_path, const char* interface, unsigned metric);

// 1 when a line of /proc/net/dev names exactly this interface, 0 otherwise
// (also when the list cannot be read).
int real_exist_interface(const char* name);

// The same over any file laid out like /proc/net/dev.
int interface_listed(const char* list_path, const char* name);

// Copies the interface name of one /proc/net/dev line into name (64 bytes;
// longer names are cut at 63 characters) and returns where the counters
// begin: just behind the name's colon, or at the white space or end of text
// that ended a name without one.  An alias name such as eth0:1 stays whole.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): its established name
const char* __get_interfacename(char* name, const char* line);

}  // namespace dialbackd
