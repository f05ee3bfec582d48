# shellcheck shell=dash  # busybox ash: local is there
# Helpers of the lane's checks (busybox sh), sourced by checks.sh.
#
# Output: one "PASS name" or "FAIL name: why" line per check, "TIME name
# seconds" lines for the figures the lane measures, and after a group whose
# checks failed an indented block of what the link looked like (syslog of
# both pppd and chat, addresses, routes, processes, notifications).

# Debian's busybox prefers its own applets to programs on the search path:
# these are Debian's iproute2 and coreutils, as the appliance has them.
ip() { /sbin/ip "$@"; }
date() { /bin/date "$@"; }
touch() { /bin/touch "$@"; }

ISP_ADDRESS=192.0.2.1
APPLIANCE_ADDRESS=192.0.2.2
NOTIFY_LOG=/var/log/notify.log
SYSLOG=/var/log/messages
passed=0
failed=0
group_failed=0
group_name=
group_syslog_line=0
timings=

now_ms() { awk '{ printf "%d\n", $1 * 1000 }' /proc/uptime; }

seconds_since() {  # start_ms -> seconds with two decimals
  awk -v start="$1" -v now="$(now_ms)" 'BEGIN { printf "%.2f\n", (now - start) / 1000 }'
}

pass() {
  echo "PASS $group_name.$1"
  passed=$((passed + 1))
}

fail() {  # name why...
  local name=$1
  shift
  echo "FAIL $group_name.$name: $*"
  failed=$((failed + 1))
  group_failed=1
}

check() {  # name why-if-not command...: PASS when the command succeeds
  local name=$1 why=$2
  shift 2
  if "$@"; then pass "$name"; else fail "$name" "$why"; fi
}

timing() {  # name seconds
  echo "TIME $group_name.$1 $2 s"
  timings="$timings$group_name.$1 $2 s
"
}

# A group of checks: begin_group prints its name and marks the syslog;
# end_group prints the state of the link when one of its checks failed.
begin_group() {
  group_name=$1
  group_failed=0
  group_syslog_line=$(wc -l <"$SYSLOG")
  : >"$NOTIFY_LOG"
  echo "---- $group_name: $2"
  link_timeline >/run/vm/timeline &
  timeline_pid=$!
}

end_group() {
  kill "$timeline_pid" 2>/dev/null
  wait "$timeline_pid" 2>/dev/null
  [ "$group_failed" = 0 ] && return
  echo "  .. link timeline (uptime: pppd of unit 12, ppp12 flags, default route metric 255):"
  sed 's/^/  | /' /run/vm/timeline
  echo "  .. syslog (pppd, chat, dialbackd) of $group_name:"
  tail -n +"$((group_syslog_line + 1))" "$SYSLOG" | grep -E 'pppd|chat|dialbackd' | tail -n 60 |
    sed 's/^/  | /'
  show_state
}

show_state() {
  echo "  .. interfaces:"
  ip -4 addr show 2>&1 | sed 's/^/  | /'
  echo "  .. routes (main, table 498):"
  { ip route show; ip route show table 498 2>/dev/null; } | sed 's/^/  | /'
  echo "  .. pppd and chat processes:"
  processes_matching 'pppd|chat|modem' | sed 's/^/  | /'
  echo "  .. notifications (management shell, notifier, link-down hook):"
  sed 's/^/  | /' "$NOTIFY_LOG"
  echo "  .. state files:"
  ls -l /var/quenda/talvic 2>&1 | grep -v aux_reqt_log | sed 's/^/  | /'
  echo "  .. daemon's last debug records:"
  cat /var/quenda/talvic/aux_reqt_log_* 2>/dev/null | grep -v '^pid:' | tail -n 12 | sed 's/^/  | /'
}

# ---------------------------------------------------------------- processes

processes_matching() {  # extended regular expression -> "pid command line" lines
  local dir line
  for dir in /proc/[0-9]*; do
    line=$({ tr '\0' ' ' <"$dir/cmdline"; } 2>/dev/null)
    [ -n "$line" ] && echo "${dir#/proc/} $line"
  done | grep -E "$1" | grep -v 'grep -E'
}

pppd_pids() {  # the appliance's pppd of unit 12, as the daemon finds it
  local pid line
  for pid in $(pidof pppd); do
    line=$({ tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null)
    case $line in "/usr/sbin/pppd "*"unit 12 "*) echo "$pid" ;; esac
  done
}

daemon_pid() {
  processes_matching '^[0-9]+ /usr/local/sbin/dialbackd( |$)' | cut -d' ' -f1 | head -n 1
}

# The appliance's chat, which pppd runs as /usr/sbin/chat (the modem's is "chat").
appliance_chat() { processes_matching '^[0-9]+ /usr/sbin/chat '; }
chat_dialling() { [ -n "$(appliance_chat)" ]; }
no_chat() { [ -z "$(appliance_chat)" ]; }

pppd_running() { [ -n "$(pppd_pids)" ]; }
no_pppd() { [ -z "$(pppd_pids)" ]; }

# ---------------------------------------------------------------- the link

# Every change of the link's state, sampled every 0.2 s with few processes:
# the pppd of unit 12, ppp12's interface flags, the default route.
link_timeline() {
  local last='' now pids flags route uptime
  while :; do
    pids=$(pppd_pids | tr '\n' ' ')
    flags=none
    [ -r /sys/class/net/ppp12/flags ] && read -r flags </sys/class/net/ppp12/flags
    route=no
    default_route_fast && route=yes
    now="pppd=[${pids% }] ppp12=$flags route=$route"
    if [ "$now" != "$last" ]; then
      read -r uptime _ </proc/uptime
      echo "$uptime $now"
      last=$now
    fi
    usleep 200000
  done
}

# /proc/net/route with the shell's own reading: ppp12, destination 0, metric 255.
default_route_fast() {
  local interface destination flags metric
  while read -r interface destination _ flags _ _ metric _; do
    [ "$interface" = ppp12 ] && [ "$destination" = 00000000 ] && [ "$metric" = 255 ] && return 0
  done </proc/net/route
  return 1
}

ppp12_listed() { grep -q '^ *ppp12:' /proc/net/dev; }
no_ppp12() { ! ppp12_listed; }

ppp12_up_with_isp_address() {
  ip link show ppp12 2>/dev/null | grep -q '[<,]UP[,>]' &&
    ip -4 addr show dev ppp12 2>/dev/null |
    grep -q "inet $APPLIANCE_ADDRESS peer $ISP_ADDRESS/"
}

default_route() { ip route show default 2>/dev/null | grep -q 'dev ppp12 .*metric 255'; }
no_default_route() { ! default_route; }
no_peer_route() { [ -z "$(ip route show table 498 2>/dev/null)" ]; }

link_up() { ppp12_up_with_isp_address && default_route; }

# Answered within three tries of a few seconds each: a packet may be lost
# while a demand link passes from its made-up addresses to the real ones.
ping_isp() {
  local try
  for try in 1 2 3; do
    ping -c 1 -W "${1:-3}" "$ISP_ADDRESS" >/dev/null 2>&1 && return 0
  done
  return 1
}

syslog_since_group() { tail -n +"$((group_syslog_line + 1))" "$SYSLOG"; }
logged() { syslog_since_group | grep -q "$1"; }

notified() { grep -q -- "$1" "$NOTIFY_LOG"; }
not_notified() { ! notified "$1"; }

# The notifications of a tear-down, in order: hook, management shell, notifier.
teardown_notified_in_order() {
  awk '/ip-down.local \[ppp12\]$/ { if (step == 0) step = 1 }
       /talvic \[-p\] \[200\] \[-e\] \[aux notify delete\]/ { if (step == 1) step = 2 }
       /hostsignal \[ppp12\] \[ppp_down\]/ { if (step == 2) step = 3 }
       END { exit step == 3 ? 0 : 1 }' "$NOTIFY_LOG"
}

wait_until() {  # seconds command...: 0 as soon as the command succeeds, 1 after the time
  local limit=$(($(now_ms) + $1 * 1000))
  shift
  until "$@"; do
    [ "$(now_ms)" -ge "$limit" ] && return 1
    usleep 100000
  done
}

# Waits for a state of the link (default: up with its route); gives up
# early once no pppd of unit 12 has run for 3 s (it refused its options,
# its dial failed, the link ended), so that a daemon that cannot connect
# does not cost the whole limit.
wait_for_link() {  # seconds [command...]
  local start limit seen now
  start=$(now_ms)
  limit=$((start + $1 * 1000))
  seen=$start
  shift
  [ $# = 0 ] && set -- link_up
  until "$@"; do
    now=$(now_ms)
    [ "$now" -ge "$limit" ] && return 1
    if pppd_running; then
      seen=$now
    elif [ $((now - seen)) -ge 3000 ]; then
      echo "  (no pppd of unit 12 for 3 s: gave up waiting for the link)"
      return 1
    fi
    usleep 100000
  done
}

# ---------------------------------------------------------------- the ISP

isp_pid=
isp_start() {  # answer delay in seconds or "never", then "pap" for a PAP ISP
  isp_stop
  unshare -n -i /vm/isp.sh "$@" </dev/null >/dev/null 2>&1 &
  isp_pid=$!
}

# The ISP is killed outright: its line's far end is gone already (a killed
# pppd sends nothing), and a polite pppd would wait for a goodbye.  The
# modem goes with its whole process group (its chat, its sleep), unless it
# shares the checks' own group: then it and its children alone.
isp_stop() {
  local modem group
  [ -n "$isp_pid" ] && kill -KILL "$isp_pid" 2>/dev/null
  if [ -f /run/vm/modem.pid ]; then
    modem=$(cat /run/vm/modem.pid)
    group=$(process_group "$modem")
    if [ -n "$group" ] && [ "$group" != "$(process_group $$)" ]; then
      kill -KILL -- "-$group" 2>/dev/null
    else
      # shellcheck disable=SC2046 # process ids are words
      kill -KILL "$modem" $(children_of "$modem") 2>/dev/null
    fi
  fi
  rm -f /run/vm/modem.pid
  [ -n "$isp_pid" ] && wait "$isp_pid" 2>/dev/null
  isp_pid=
}

# Fields of /proc/PID/stat after the command name: state, parent, group.
process_group() { sed 's/.*) //' /proc/"$1"/stat 2>/dev/null | cut -d' ' -f3; }
children_of() { grep -l "^PPid:[[:space:]]*$1\$" /proc/[0-9]*/status 2>/dev/null | cut -d/ -f3; }

# ---------------------------------------------------------------- the daemon

send() { dialback-send "$@" || echo "  dialback-send $* failed"; }

# Leaves no link behind for the next group: disconnect, and the ISP gone;
# a chat that a killed daemon's pppd left on the line goes too.
clean_up() {
  send disconnect
  wait_until 10 no_pppd
  isp_stop
  # shellcheck disable=SC2046 # process ids are words
  no_chat || kill -KILL $(appliance_chat | cut -d' ' -f1) 2>/dev/null
  wait_until 5 no_ppp12
}
