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

enum class lock_state { held, free, unknown };

// A sender's look at the lock on path, which never takes it (a probe that
// took it, even shared and for a moment, could keep a daemon starting just
// then from its lock): from the kernel's list of locks, /proc/locks.  held:
// an exclusive flock is on the file (the pid the file names in holder, else
// 0); free: none is, or there is no file; unknown: the list cannot be read.
lock_state probe_instance_lock(const char* path, int& holder);

}  // namespace dialbackd
