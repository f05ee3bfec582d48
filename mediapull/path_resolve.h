// Command-line paths made absolute and canonical, as realpath does: a path
// whose component is missing resolves to the part found so far followed by
// that component (a progress file that does not exist yet); any other
// failure (a component that is not a directory but is followed by more, a
// loop of links, a directory that cannot be searched) leaves the field as
// it was.
#pragma once

#include <span>

namespace mediapull {

// Returned when the result does not fit in the field; a path is never cut.
inline constexpr int resolved_too_long = -1;

// Resolves path against the current directory into field.  0 when done
// (the field set, or left as it was as above); resolved_too_long; or the
// errno of a path that cannot be worked on at all (the current directory
// cannot be found, the path or a link's target is PATH_MAX or longer).
// The field is left as it was whenever the result is not 0.
int resolve_path(const char* path, std::span<char> field);

}  // namespace mediapull
