// Command-line paths made absolute and canonical, as realpath does: a path
// whose component is missing resolves to the part found so far followed by
// that component (a progress file that does not exist yet); any other
// failure (a component that is not a directory but is followed by more, a
// loop of links, a directory that cannot be searched, a file whose status
// does not fit the program's types) is returned as its errno, never taken
// for a shorter or an empty path.
#pragma once

#include <span>

namespace mediapull {

// Returned when the result does not fit in the field; a path is never cut.
inline constexpr int resolved_too_long = -1;

// Resolves path against the current directory into field.  0 when done
// (an empty path leaves the field as it was); resolved_too_long; or the
// errno of a path that cannot be resolved (also: the current directory
// cannot be found, the path or a link's target is PATH_MAX or longer).
// The field is left as it was whenever the result is not 0.
int resolve_path(const char* path, std::span<char> field);

}  // namespace mediapull
