// -d: all media of one device copied to the storage location.
#pragma once

#include <cstddef>
#include <span>

#include "mediapull/settings.h"

namespace mediapull {

// Checks the location, chooses the device (s.device_uuid, or the one the
// device-list script reported last, whose serial is then stored there),
// mounts it, runs the dump script with HOME at the location, copies every
// file under the device's DCIM directory to
// "<location>/.gtkpod/musicdump/DCIM", unmounts.  0 when it ran to its
// end, -1 when it stopped early (its message is on standard output).
int dump_media(settings& s);

// "<location>/.gtkpod/musicdump/DCIM/<name>", cut to the field.
void format_destination(std::span<char> field, const char* location, const char* name);

}  // namespace mediapull
