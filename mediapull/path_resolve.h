// Command-line paths made absolute and canonical, as realpath does, except
// that a path whose component is missing resolves to the part found so far
// followed by that component (a progress file that does not exist yet).
#pragma once

#include <span>

namespace mediapull {

// Resolves path against the current directory into field.  False, with the
// field left as it was, when the result does not fit in the field; a path
// is never cut.
bool resolve_path(const char* path, std::span<char> field);

}  // namespace mediapull
