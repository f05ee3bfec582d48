// Numeric operands as the command lines take them.
#pragma once

#include <cstdint>
#include <string_view>

namespace common {

// The atoi rule: leading white space and one sign are accepted, conversion
// stops at the first non-digit, text without leading digits gives 0, nothing
// is reported.  Values beyond the 32-bit range are clamped to it (as atoi
// does with a 32-bit long), so the result does not depend on the processor.
std::int32_t atoi_rule(std::string_view text);

// True when text is one or more decimal digits and nothing else.
bool all_digits(std::string_view text);

}  // namespace common
