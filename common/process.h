// The one way the programs start other programs: an explicit argument vector
// handed to posix_spawn, never a shell.  A program named without a directory
// is looked up through PATH.  Every program started gets standard input,
// output and error alone (no other descriptor of the caller), an empty signal
// mask and every signal at its default action, whatever the caller had.  Exit
// statuses are returned for callers that care; the programs themselves do not
// examine them.
#pragma once

#include <csignal>
#include <cstddef>
#include <string_view>

namespace common {

// For a caller that stops on a signal: its handler sets `stop` and ends the
// child whose id it finds in `pid`.  The runner keeps the running child's
// id there (0 when none, cleared before the child is reaped, so that no
// reused id is ever signalled) and ends the child itself with SIGTERM when
// `stop` is already set as it starts.
struct child_watch {
  volatile std::sig_atomic_t stop = 0;
  volatile std::sig_atomic_t pid = 0;
};

struct run_options {
  // Standard output and standard error go to the null device (standard
  // error alone when the caller reads standard output).
  bool discard_output = false;
  // One "NAME=value" entry added to (or replacing in) the child's environment.
  const char* extra_env = nullptr;
  // Milliseconds a waited program may take; 0: no limit.  Past it the
  // program's process group (it leads one of its own then) is killed with
  // SIGKILL, one line naming the program is reported, and the wait status of
  // the killed program is returned.  Not used by run_detached.
  int time_limit_ms = 0;
  // Where the child's id is kept while it runs; none when null.
  child_watch* watch = nullptr;
};

// Where the runner's own lines (a time limit that passed) go: standard error
// unless a handler is set.  The line ends with a line feed.
using report_handler = void (*)(const char* line);
void set_report_handler(report_handler handler);

// Runs argv (null-terminated) and waits for it.  Returns the wait status, or
// -1 when the program could not be started.
int run_wait(const char* const argv[], const run_options& options = {});

// Starts argv in the background in a new session, whose leader it is not,
// and returns at once; the caller is not its parent and never collects it.  Returns 0 when the
// program was started, -1 otherwise.  The program's process id goes to
// *started when given (0 when it could not be told).
int run_detached(const char* const argv[], const run_options& options = {},
                 int* started = nullptr);

// Output is handed over in chunks of at most this many characters, nothing
// dropped.  A chunk that ends a line at its line feed comes with line_end
// true (the line feed itself is not handed over); a longer line comes as
// several chunks, only the last with line_end true; a last line without a
// line feed comes with line_end false.
inline constexpr std::size_t max_line = 4096;

using line_handler = void (*)(std::string_view chunk, bool line_end, void* context);

// Runs argv, hands its standard output to handler chunk by chunk, then waits
// for it.  Returns the wait status, or -1 when it could not be started.
int run_read_lines(const char* const argv[], line_handler handler, void* context,
                   const run_options& options = {});

template <typename Handler>
int run_read_lines(const char* const argv[], Handler& handler, const run_options& options = {}) {
  return run_read_lines(
      argv,
      [](std::string_view chunk, bool line_end, void* context) {
        (*static_cast<Handler*>(context))(chunk, line_end);
      },
      &handler, options);
}

}  // namespace common
