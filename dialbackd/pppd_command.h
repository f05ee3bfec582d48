// The pppd command line of a dial: fixed link options, the options that the
// dial parameters select, and chat as the connect program.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "dialbackd/aux.h"

namespace dialbackd {

// The longest vector: 20 arguments and the closing null.
inline constexpr std::size_t pppd_max_args = 21;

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

// Tears down what is left of an earlier link (quietly), then starts pppd in
// the background, detached, with the parameters that data points at.
// Always 0.
int dial_aux(int type);

}  // namespace dialbackd
