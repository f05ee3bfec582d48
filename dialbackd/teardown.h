// Link tear-down, and the process finder that picks out the pppd processes
// of the link's unit.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace dialbackd {

// Takes the link down completely, every step whatever became of the ones
// before: interface down, link-down hook, peer route, remote-address file,
// default route, metric file, "aux notify delete", the notifier, and last
// SIGKILL to every pppd of unit 12 whose command line still matches right
// before the signal (through a process handle where the kernel has them
// and allows them, else by kill).  Each program run has a time limit.
// Quiet (1) leaves out the success line.  0, or link_kill_failed when a
// pppd could not be killed (said on standard error).
int disconnect_aux(int quiet);

// Process ids found by the finder, in the order /proc lists them.
struct pid_list {
  std::unique_ptr<int[]> ids;
  std::size_t count = 0;
  std::size_t capacity = 0;

  bool empty() const { return count == 0 && !ids; }
  // False when no memory was left for the entry.
  bool append(int id);
};

inline constexpr std::size_t peer_address_size = 64;  // at most 63 characters and a zero

// The peer's address: the first word of the remote-address file behind any
// white space, cut at 63 characters.  Empty when there is no word, or when
// the file is missing, is not a regular file or is a symbolic link.
void read_peer_address(const char* path, char (&address)[peer_address_size]);

inline constexpr std::size_t cmdline_bytes = 1000;  // examined of each command line

// Whether a command line (its arguments each followed by a blank) begins
// with program and holds first and then, behind it, second.  Either pattern
// may be null.
bool cmdline_matches(std::string_view text, const char* program, const char* first,
                     const char* second);

// Fills the empty list with every process but the caller whose command line
// matches and whose user ids are all the caller's effective one (other
// users' processes are passed over without a word).  The number found; -1
// when the list was not empty, -2 without a program, -3 when /proc cannot be
// read.  When memory runs out the processes found so far are returned.
int ppp_pidof_bin_arg(pid_list& list, const char* program, const char* first, const char* second);

// The finder over the pppd processes of the link's unit ("/usr/sbin/pppd",
// "unit 12 "): only those of the daemon's own user count.
int find_link_pppds(pid_list& list);

// A process handle of pid (pidfd_open), or -1 with errno set (ENOSYS where
// the kernel or the build has none).
int open_process_handle(int pid);

// Whether pid is a pppd of the link's unit of the daemon's own user.
bool is_link_pppd(int pid);

}  // namespace dialbackd
