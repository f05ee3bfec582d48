// What a daemon started again finds of the link that an earlier one left.
#pragma once

namespace dialbackd {

// At start, before the first command: a pppd of the link's unit running
// with ppp12 up is adopted (the link watch armed); ppp12 up with no pppd
// left is taken down as the watch would (the loud tear-down, a
// "link-down" status line); a pppd still dialling with no link up, which
// nobody would announce, is taken down quietly.  Nothing else is touched.
void adopt_link();

}  // namespace dialbackd
