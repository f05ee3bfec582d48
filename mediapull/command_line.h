// The command line: options into the settings, the choice of the action,
// the usage text.
#pragma once

#include "mediapull/settings.h"

namespace mediapull {

inline constexpr char action_usage = '?';
inline constexpr char action_list = 'l';
inline constexpr char action_dump = 'd';
inline constexpr char action_refused = '!';  // a path too long; its message is written

// Reads the options into s (the last -l, -d or option error decides the
// action; -p removes the file it names at once).  A -d or -p path whose
// resolved form does not fit its field, or that cannot be resolved, is
// refused with a message; the options after it are still read, and the
// result is then action_refused, unless the action chosen is the list.
char parse_options(int argc, char** argv, settings& s);

int print_usage();

// One run: options, then the chosen action; the result is the exit status.
int mediapull_main(int argc, char** argv);

}  // namespace mediapull
