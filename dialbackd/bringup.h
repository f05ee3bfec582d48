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

// Connect type 0 dials on demand, 1 at once.  pppd is started (behind the
// quiet tear-down), then looked at every 100 ms for as long as a dial may
// take (link_wait_polls):
//   - ppp12 listed and up: the default route is appended; with the route
//     present, "aux notify add" and result 0 (and the link watch armed);
//     without it, the quiet tear-down, "ppp route fail!!" and result 7;
//   - a stop: the quiet tear-down, result 8 (also when it comes during the
//     tear-down before pppd, which is then not started);
//   - a disconnect at the head of the command queue is served at once (the
//     loud tear-down), a connect there ends this dial for its own: result 6
//     (command_queue.h);
//   - no pppd of the unit left, or the time over: "ppp create fail!!" and
//     result 5, after the quiet tear-down when a pppd still runs, so no
//     link comes up later unannounced.
int connect_aux(int type);

// How many 100 ms looks a dial with these parameters gets: chat's timeout
// and the negotiation margin.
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
