// Which dump holds a device: an abstract Unix socket named after the
// device, bound for the whole dump (close-on-exec, so no outside program
// keeps it).  The kernel releases it when the
// process ends, however it ends, so no file is ever left behind.
#pragma once

#include "common/unique_fd.h"

namespace mediapull {

// Binds the device's name into claim.  True when this run holds it; false
// when another holds it or the socket cannot be made.
bool claim_device(const char* uuid, common::unique_fd& claim);

}  // namespace mediapull
