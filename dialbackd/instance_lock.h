// One daemon at a time: an exclusive lock on the PID file, held for the
// process's life.  The file holds the process id of the daemon that holds it;
// the lock, not the file's presence, says whether one runs.
#pragma once

namespace dialbackd {

enum class lock_outcome { taken, held_elsewhere, failed };

// Takes the lock on path and writes this process's id into the file.
// held_elsewhere: another process holds it (its id in holder when the file
// tells one, else 0); failed: the file cannot be had (errno set).
lock_outcome take_instance_lock(const char* path, int& holder);

}  // namespace dialbackd
