// Build settings of the daemon's run time: the files it keeps under the run
// directory and the time limits of the programs it waits for.
#pragma once

#if !defined(DIALBACKD_PID_FILE) || !defined(DIALBACKD_STATUS_FILE) || \
    !defined(DIALBACKD_LINK_FILE) || \
    !defined(DIALBACKD_HELPER_TIME_LIMIT_MS) || !defined(DIALBACKD_QUICK_TIME_LIMIT_MS)
#error "the daemon's run files and time limits are set by the build"
#endif

#include "common/process.h"
#include "dialbackd/daemon_log.h"

namespace dialbackd {

// The instance lock, holding the daemon's process id.
inline constexpr const char* pid_file_path = DIALBACKD_PID_FILE;
// The status file that senders wait on.
inline constexpr const char* status_file_path = DIALBACKD_STATUS_FILE;
// What the daemon last told of the link (link_record.h).
inline constexpr const char* link_record_path = DIALBACKD_LINK_FILE;

// The link-down hook, the management shell, the notifier and rm.
inline constexpr int helper_time_limit_ms = DIALBACKD_HELPER_TIME_LIMIT_MS;
// ip and kill, which have nothing to wait for.
inline constexpr int quick_time_limit_ms = DIALBACKD_QUICK_TIME_LIMIT_MS;
static_assert(helper_time_limit_ms > 0 && quick_time_limit_ms > 0);

// What the programs write goes to the null device while the daemon's own
// messages go to the system log, so that none of it poses as the daemon's.
inline common::run_options helper_limit() {
  common::run_options options;
  options.discard_output = logging_to_syslog();
  options.time_limit_ms = helper_time_limit_ms;
  return options;
}

inline common::run_options quick_limit() {
  common::run_options options;
  options.discard_output = logging_to_syslog();
  options.time_limit_ms = quick_time_limit_ms;
  return options;
}

}  // namespace dialbackd
