// One media file copied from the device to the storage location.
#pragma once

#include <optional>
#include <sys/types.h>

#include "mediapull/media_list.h"

namespace mediapull {

// Copies entry's file to a new file at destination (mode 0644, never over
// an existing one).  A source that cannot be opened (or is not a regular
// file on source_device, when given) and an error in the middle of the copy
// are reported in the perror form "error: ..." on standard error and the
// source path on standard output; a copy that fails midway leaves no
// destination behind.  0 when copied, -1 otherwise.
int copy_file(const media_file& entry, const char* destination,
              std::optional<dev_t> source_device = std::nullopt);

// Copies from one descriptor to the other until end of file: in the kernel
// when it can, else in large blocks.  0, or the errno of the failed step.
int copy_stream(int from, int to);

}  // namespace mediapull
