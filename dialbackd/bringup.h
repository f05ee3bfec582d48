// Link bring-up: pppd is started, then the link interface is waited for in
// the kernel's interface list and, once it is there, given the default route.
#pragma once

namespace dialbackd {

inline constexpr int poll_tries = 30;
inline constexpr unsigned poll_interval_us = 100000;
inline constexpr int link_did_not_come_up = 5;

// Connect type 0 dials on demand, 1 at once.  0 when the interface appeared
// and the route and the "aux notify add" were issued; 5, after
// "ppp create fail!!" on standard output, when it did not appear in time.
int connect_aux(int type);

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
