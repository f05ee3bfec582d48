// Keeping a process's descriptors from the programs it starts, on C
// libraries with and without closefrom and posix_spawn's closefrom action
// (glibc 2.34 has both; musl neither).
#pragma once

#include <spawn.h>

namespace common {

// Closes every descriptor from `first` on.
void close_descriptors_from(int first);

// Adds to `files` what keeps every descriptor from 3 on out of the started
// program.  Without a closefrom action the caller's own descriptors are
// marked close-on-exec instead (the runner's callers never pass one on).
bool add_close_from_three(posix_spawn_file_actions_t* files);

}  // namespace common
