# Helpers of the lane's checks (busybox sh), sourced by checks.sh.
#
# Output: one "PASS name" or "FAIL name: why" line per check, "TIME name
# seconds" lines for the figures the lane measures, and after a group whose
# checks failed an indented block of what the link looked like (syslog of
# both pppd and chat, addresses, routes, processes, notifications).

ISP_TTY=$(cat /vm/isp_tty)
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
}

end_group() {
  [ "$group_failed" = 0 ] && return
  echo "  .. syslog (pppd, chat) of $group_name:"
  tail -n +"$((group_syslog_line + 1))" "$SYSLOG" | grep -E 'pppd|chat' | tail -n 40 |
    sed 's/^/  | /'
  show_state
}

show_state() {
  echo "  .. interfaces:"
  ip -4 addr show 2>&1 | sed 's/^/  | /'
  echo "  .. routes (main, table 498):"
  { ip route show; ip route show table 498; } 2>&1 | sed 's/^/  | /'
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
  processes_matching '^[0-9]+ /usr/sbin/pppd .*unit 12 ' | cut -d' ' -f1
}

daemon_pid() {
  processes_matching '^[0-9]+ /usr/local/sbin/dialbackd( |$)' | cut -d' ' -f1 | head -n 1
}

pppd_running() { [ -n "$(pppd_pids)" ]; }
no_pppd() { [ -z "$(pppd_pids)" ]; }

# ---------------------------------------------------------------- the link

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

ping_isp() { ping -c 1 -W "${1:-3}" "$ISP_ADDRESS" >/dev/null 2>&1; }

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

# ---------------------------------------------------------------- the ISP

isp_pid=
isp_start() {  # answer delay in seconds or "never", then "pap" for a PAP ISP
  isp_stop
  unshare -n -i /vm/isp.sh "$@" </dev/null >/dev/null 2>&1 &
  isp_pid=$!
}

isp_stop() {
  [ -n "$isp_pid" ] && kill -TERM "$isp_pid" 2>/dev/null
  [ -f /run/vm/modem.pid ] && kill -KILL "$(cat /run/vm/modem.pid)" 2>/dev/null
  rm -f /run/vm/modem.pid
  if [ -n "$isp_pid" ]; then
    wait_until 5 isp_gone || kill -KILL "$isp_pid" 2>/dev/null
    wait "$isp_pid" 2>/dev/null
  fi
  isp_pid=
}

isp_gone() { ! kill -0 "$isp_pid" 2>/dev/null; }

# ---------------------------------------------------------------- the daemon

send() { dialback-send "$@" || echo "  dialback-send $* failed"; }

# Leaves no link behind for the next group: disconnect, and the ISP gone.
clean_up() {
  send disconnect
  wait_until 10 no_pppd
  isp_stop
  wait_until 5 no_ppp12
}
