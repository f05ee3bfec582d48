// Ending a FUSE mount whose server no longer answers: its connection in
// the FUSE control file system (fusectl) is aborted, which fails every
// request waiting on it.
#pragma once

#include <sys/types.h>

namespace mediapull {

inline constexpr const char* fuse_connections = "/sys/fs/fuse/connections";

// Aborts the connection of the FUSE mount with st_dev device, mounting the
// control file system for the moment if it is not.  False when it cannot.
bool abort_fuse_connection(dev_t device);

}  // namespace mediapull
