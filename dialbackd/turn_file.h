// The turn that waiting connect senders take: an exclusive lock on a file
// that the daemon makes at start, open only to the users its queue admits.
// The daemon tells a command's sender by the queue's last sender, which a
// second connect queued right behind would hide; a disconnect names its
// sender in its payload and needs no turn.
#pragma once

#include <sys/types.h>

#include "common/unique_fd.h"

namespace dialbackd {

// The daemon's side: path as a regular file of uid with the permission
// bits mode (the queue's, without execute bits), made anew when something
// else is there.  False, errno set, when that cannot be done.
bool make_turn_file(const char* path, int mode, uid_t uid);

// A sender's side: the file opened for its lock, or none when it is
// missing or is not a regular file of owner.
common::unique_fd open_turn_file(const char* path, uid_t owner);

}  // namespace dialbackd
