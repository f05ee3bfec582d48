// The AUX dial link: the command message that the daemon receives, the dial
// parameters it carries, and the fixed names and paths of the link.  Shared
// by the daemon and by every sender of commands.
#pragma once

#include <cstddef>

namespace dialbackd {

inline constexpr std::size_t field_size = 64;  // at most 63 characters and a zero

// The dial parameters of a connect, as they travel in the message.
struct aux_dial_params {
  char name[field_size];            // PPP user name; empty: none given
  char port_speed[field_size];      // serial line speed; empty: none given
  char authentication[field_size];  // "pap", "chap", "chap-pap", "mschap", "mschap-v2" or other
  char idle[field_size];            // idle seconds; "0": no limit
  char timeout[field_size];         // chat timeout seconds; "0": chat's own default
};

static_assert(sizeof(aux_dial_params) == 320);
static_assert(offsetof(aux_dial_params, port_speed) == 64);
static_assert(offsetof(aux_dial_params, authentication) == 128);
static_assert(offsetof(aux_dial_params, idle) == 192);
static_assert(offsetof(aux_dial_params, timeout) == 256);

// Message types.
enum aux_command : long {
  AUX_CONNECT_ON_DEMAND = 1,
  AUX_CONNECT_NOW = 2,
  AUX_DISCONNECT = 3,
  AUX_DISCONNECT_ALSO = 4,  // handled exactly like AUX_DISCONNECT
};

// The System V message: the type word, then the payload.  The size handed
// to msgsnd and msgrcv is the payload's alone.
struct aux_msg {
  long mtype;
  aux_dial_params params;
};

inline constexpr std::size_t aux_msg_size = sizeof(aux_dial_params);

// Where the queue key comes from: the daemon's installed binary.
inline constexpr const char* queue_key_file = "/usr/local/sbin/dialbackd";
inline constexpr int queue_project_id = 100;

// The link.  Unit and interface name are separate constants: pppd names the
// interface of unit 12 "ppp12".
inline constexpr const char* pppd_unit = "12";
inline constexpr const char* link_interface = "ppp12";
inline constexpr const char* serial_device = "/dev/ttyS1";
inline constexpr const char* route_metric = "255";
inline constexpr const char* peer_route_table = "498";

inline constexpr const char* pppd_bin = "/usr/sbin/pppd";
inline constexpr const char* chat_bin = "/usr/sbin/chat";
inline constexpr const char* dial_up_modem_path = "/tmp/chat_script";
inline constexpr const char* ip_bin = "/sbin/ip";
inline constexpr const char* link_down_hook = "/etc/ppp/ip-down.local";
inline constexpr const char* management_shell = "/bin/talvic";
inline constexpr const char* link_down_notifier = "/usr/bin/hostsignal";
inline constexpr const char* rm_bin = "/bin/rm";
inline constexpr const char* kill_bin = "/bin/kill";
inline constexpr const char* link_state_dir = "/var/quenda/talvic";
// The debug record file of a daemon process: this prefix and its process id.
inline constexpr const char* debug_record_prefix = "/var/quenda/talvic//aux_reqt_log_";
inline constexpr const char* interface_list = "/proc/net/dev";
// The kernel's IPv4 routes of the main table.
inline constexpr const char* route_list = "/proc/net/route";

// Results of a connect besides 0 (link up, route present, "aux notify add"
// sent) and 5 (no link came up).
inline constexpr int link_dial_cancelled = 6;  // a disconnect or a connect came while it dialled
inline constexpr int link_without_route = 7;   // up, but its default route could not be had
inline constexpr int link_dial_stopped = 8;    // the daemon was stopped while it dialled
// The result of a disconnect besides 0: a pppd of the unit could not be killed.
inline constexpr int link_kill_failed = 9;

}  // namespace dialbackd
