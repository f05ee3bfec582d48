// The pppd command line of a dial: fixed link options, the options that the
// dial parameters select, and chat as the connect program.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "dialbackd/aux.h"

namespace dialbackd {

// The longest vector: 25 arguments and the closing null.
inline constexpr std::size_t pppd_max_args = 26;

// Options of every dial besides the link's own: an ISP never authenticates
// itself to a dial-out client, so the "auth" of a stock /etc/ppp/options is
// overridden; IPv6CP is off, so demand dialling needs no interface
// identifiers; pppd itself keeps the default route through the link, and
// puts it back when a demand call changes the interface's addresses.
inline constexpr const char* pppd_link_options[] = {
    "noauth", "noipv6", "defaultroute", "defaultroute-metric", route_metric};

// chat's own timeout when "-t" is not given.
inline constexpr int chat_default_timeout_s = 45;
// The longest chat timeout that a dial waits for.
inline constexpr int chat_timeout_cap_s = 3600;

// The connect command text: "/usr/sbin/chat -t <timeout> -v -f /tmp/chat_script"
// at the longest, 104 characters with a 63-digit timeout.
inline constexpr std::size_t connect_text_size = 128;

// pppd's argument vector.  Its entries point at constants, at the dial
// parameters it was built from and at its own connect text, so it is neither
// copied nor kept beyond the parameters.
struct pppd_command {
  std::array<const char*, pppd_max_args> argv{};  // null-terminated
  std::size_t count = 0;
  char connect_text[connect_text_size] = {};

  pppd_command() = default;
  pppd_command(const pppd_command&) = delete;
  pppd_command& operator=(const pppd_command&) = delete;
};

// Builds the vector for connect type 0 (on demand, with "demand") or 1.
// A message field only ever becomes the value of an option, never an option
// of its own: the port speed is passed only when it is all decimal digits,
// the timeout enters the connect text only when it is all digits and not "0".
void build_pppd_command(pppd_command& command, int type, const aux_dial_params& params);

// The vector as the debug record shows it: every argument and a blank, the
// connect text in double quotes, "&" at the end.  False (and empty text) if
// it does not fit.
bool describe_pppd_command(const pppd_command& command, std::span<char> text);

// How long chat may wait for each answer of the modem, in seconds: the
// timeout that the connect text gives it, or chat's default when it gives
// none; a "-t" of 0, with which chat would wait for ever, counts as the
// default, and longer timeouts than chat_timeout_cap_s as the cap.
int chat_timeout_seconds(const aux_dial_params& params);

// Tears down what is left of an earlier link (quietly), then starts pppd in
// the background, detached, with the parameters that data points at; its
// process id goes to pppd (0 when none was started or it cannot be told).
// 0, or link_dial_stopped when a stop came during the tear-down (no pppd
// is started then).
int dial_aux(int type, int& pppd);

}  // namespace dialbackd
