// The monotonic clock in milliseconds, for time limits and deadlines.
#pragma once

namespace common {

long long now_ms();

}  // namespace common
