// Taking in the dial parameters of a connect, and the debug records that
// every step of the daemon writes.
#pragma once

#include "dialbackd/aux.h"

namespace dialbackd {

// Debug records are written only while this is 1; set once at start.
extern int AUX_DEBUG;

// The dial parameters of the connect being handled.  Points into the queue
// loop's receive buffer, so it is valid only while that message is handled.
extern aux_dial_params* data;

// Takes in the parameters of a connect message in place: every field is
// ended at 63 characters, an empty idle time or timeout becomes "0".  Sets
// data.  Always 0.
int dialbackd_data(aux_msg* msg);

// Appends one record (two lines: the process ids, then a fixed header and
// the text) to this process's debug record file, opened and closed for the
// record.  Nothing happens unless AUX_DEBUG is 1; a file that cannot be
// opened, or that is not a regular file with no other link, drops the record.
void DPRINT(const char* text);

// Composes a debug text (at most 1023 characters) and hands it to DPRINT.
void debug_record(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace dialbackd
