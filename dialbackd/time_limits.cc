#include "dialbackd/time_limits.h"

#include "dialbackd/bringup.h"
#include "dialbackd/run_files.h"

namespace dialbackd {

long teardown_limit_ms() { return 4L * quick_time_limit_ms + 5L * helper_time_limit_ms; }

long command_limit_ms(long type, const aux_dial_params& params) {
  const long in_hand = teardown_limit_ms() + quick_time_limit_ms;
  if (type != AUX_CONNECT_ON_DEMAND && type != AUX_CONNECT_NOW) return in_hand + teardown_limit_ms();
  const long dial = static_cast<long>(link_wait_polls(params)) * (1000 / polls_per_second);
  // Routed and told (quick, helper), or no route and torn down (quick, tear-down).
  const long after = quick_time_limit_ms + teardown_limit_ms();
  return in_hand + teardown_limit_ms() + dial + after;
}

}  // namespace dialbackd
