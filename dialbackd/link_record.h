// What the daemon last told the management shell of the link, kept in its
// run directory across its own restarts: a daemon started again compares it
// with the link it finds, so a change that came while no daemon ran is told
// all the same.
#pragma once

namespace dialbackd {

enum class link_told { nothing, up, down };

// The daemon keeps the record from now on; the link steps run alone (the
// test program) do not.
void keep_link_record();

// "aux notify add" (true) or "aux notify delete" (false) has been sent.
void link_record_told(bool up);

// The record as an earlier run (or this one) left it; nothing without one.
link_told link_record_read();

}  // namespace dialbackd
