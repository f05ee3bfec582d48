// -d: all media of one device copied to the storage location.
#pragma once

#include "mediapull/settings.h"

namespace mediapull {

// What a dump returns, the process's exit status.
inline constexpr int dump_complete = 0;       // every listed file copied
inline constexpr int dump_files_failed = 1;   // ran to its end; some files not copied
inline constexpr int dump_early_stop = -1;    // stopped before the mount (exit status 255)
inline constexpr int dump_stopped_base = 128; // stopped by a signal: 128 + its number

// Checks the location, chooses the device (s.device_uuid, or the one the
// device-list script reported last with a serial, which is then stored
// there), mounts it, runs the dump script with HOME at the location, copies
// every file under the device's DCIM directory to
// "<location>/.gtkpod/musicdump/DCIM", syncs the copies to the storage,
// unmounts.  An early stop's message is on standard output; the number of
// files not copied on standard error.  On SIGTERM, SIGINT or SIGHUP it
// stops at once, undoes the mount and says so in the progress file.
int dump_media(settings& s);

}  // namespace mediapull
