// Which dump holds a device: an abstract Unix socket named after the
// device, bound for the whole dump (close-on-exec, so no outside program
// keeps it).  The kernel releases it when the
// process ends, however it ends, so no file is ever left behind.
#pragma once

#include "common/unique_fd.h"

namespace mediapull {

// Binds the device's name into claim.  0 when this run holds it;
// EADDRINUSE when another run holds it; else the errno of the failed step.
int claim_device(const char* uuid, common::unique_fd& claim);

}  // namespace mediapull
