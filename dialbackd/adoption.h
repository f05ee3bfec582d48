// What a daemon started again finds of the link that an earlier one left,
// compared with what the daemon last told of it (link_record.h).
#pragma once

namespace dialbackd {

// At start, before the first command:
//   - ppp12 up with a pppd of the unit: adopted (the watch armed); when the
//     daemon had not told it up (killed during its dial, say), it is routed
//     and told now ("aux notify add", a "link-up" status line);
//   - ppp12 up without its pppd: when it is the daemon's (it last told the
//     link up, or the link's state files or its metric-255 default route
//     are there), the loud tear-down and a "link-down" status line; any
//     other ppp12 is another program's and is left as it is, with a warning;
//   - no ppp12 up, but the daemon last told the link up: the call ended
//     while no daemon ran; the loud tear-down and a "link-down" line;
//   - otherwise a pppd of the unit still dialling, which nobody would
//     announce, is taken down quietly.
void adopt_link();

}  // namespace dialbackd
