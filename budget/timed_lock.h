// The exclusive flock on the store, waited for no later than a deadline.
#pragma once

namespace budget {

enum class lock_result { locked, timed_out };

// Takes the exclusive lock on fd, waiting until deadline_ms (on the clock of
// common::now_ms) at the latest.  A lock that is free is taken whatever the
// time.  Any answer of flock other than "held by another" and "interrupted"
// counts as locked: a file system without locks does not stop a command.
// It never blocks in flock but tries again after short pauses, so that it
// needs no signal of its own: the caller's signal actions, mask and interval
// timers are left as they were, and a caller's timer ends the wait as it
// would end any program.
lock_result lock_before(int fd, long long deadline_ms);

}  // namespace budget
