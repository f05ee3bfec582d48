#!/bin/sh
# shellcheck shell=dash  # busybox ash: local is there
# The lane's checks, run by the image's init: the daemon on a real kernel,
# real pppd and chat over a real 16550 line to an ISP behind a modem
# simulator.  checks.sh [GROUP...] runs the groups named (default: all); the
# last line is "N passed, M failed".
# shellcheck source=tests/vm/lib.sh
. /vm/lib.sh
# shellcheck source=tests/vm/media.sh
. /vm/media.sh

# ---------------------------------------------------------------- groups

group_boot() {
  begin_group boot "the daemon started by the image's init"
  boot_pid=$(daemon_pid)
  echo "  started by: $(cat /run/vm/daemon_started_by)"
  check running "no /usr/local/sbin/dialbackd process after boot" [ -n "$boot_pid" ]
  check detached "its parent is $(awk '/^PPid:/ { print $2 }' /proc/"$boot_pid"/status 2>/dev/null), not init" \
    [ "$(awk '/^PPid:/ { print $2 }' /proc/"$boot_pid"/status 2>/dev/null)" = 1 ]
  check queue_open "no message queue in /proc/sysvipc/msg" \
    [ "$(wc -l </proc/sysvipc/msg)" -ge 2 ]
  end_group
}

group_dial_now() {
  begin_group dial_now "a connect dialling at once, modem answering at once"
  isp_start 0
  local start
  start=$(now_ms)
  send connect -n -s 115200 -t 20
  local up=
  if wait_for_link 20; then
    up=1
    timing connect_to_route "$(seconds_since "$start")"
  fi
  check lcp_ipcp "pppd logged no IPCP addresses" logged "local  IP address $APPLIANCE_ADDRESS"
  check ppp12_up "ppp12 not UP with $APPLIANCE_ADDRESS peer $ISP_ADDRESS" ppp12_up_with_isp_address
  check default_route "no default route dev ppp12 metric 255" default_route
  if notified '\[aux notify add\]'; then
    check notify_add_with_route "\"aux notify add\" sent without the default route" default_route
  else
    fail notify_add_with_route "no \"aux notify add\" to the management shell"
  fi
  check ping "no answer to ping $ISP_ADDRESS across the link" ping_isp 3
  if [ -n "$boot_pid" ]; then
    check boot_daemon_served "the daemon started at boot ($boot_pid, now: $(daemon_pid)) brought no link up" \
      [ "$(daemon_pid)" = "$boot_pid" -a -n "$up" ]
  fi
  if [ -n "$up" ]; then
    sleep 30
    check still_up_30s "the link is gone 30 s later" link_up
    check ping_30s "no answer to ping 30 s later" ping_isp 3
  else
    fail still_up_30s "the link never came up"
  fi
  check no_hangup "pppd logged a hangup" not_logged_hangup
  end_group
  # The link stays for the disconnect group.
}

not_logged_hangup() { ! logged 'Modem hangup'; }

group_disconnect() {
  begin_group disconnect "a disconnect of a link that is up"
  if ! pppd_running; then
    echo "  no link left by dial_now: connecting first"
    isp_start 0
    send connect -n -s 115200 -t 20
    wait_for_link 20
  fi
  # What other parts of the appliance add while the link is up.
  echo "$ISP_ADDRESS" >/var/quenda/talvic/ppp12.remote
  echo 255 >/var/quenda/talvic/ppp12.metric
  ip route add "$ISP_ADDRESS" dev ppp12 table 498 metric 255 2>/dev/null ||
    echo "  (no peer route in table 498: ppp12 is not up)"
  check link_before "no link up to disconnect; the checks below test a tear-down of nothing" link_up
  : >"$NOTIFY_LOG"
  local start up
  link_up && up=1
  start=$(now_ms)
  send disconnect
  wait_until 10 no_pppd && [ -n "$up" ] && timing disconnect_to_no_pppd "$(seconds_since "$start")"
  check pppd_gone "pppd of unit 12 still runs: $(pppd_pids)" no_pppd
  wait_until 5 no_ppp12
  check ppp12_gone "ppp12 still listed in /proc/net/dev" no_ppp12
  check default_route_gone "the default route through ppp12 is still there" no_default_route
  check peer_route_gone "table 498 still has a route" no_peer_route
  check state_files_gone "state files left: $(ls /var/quenda/talvic | grep -v aux_reqt_log | tr '\n' ' ')" \
    [ ! -e /var/quenda/talvic/ppp12.remote -a ! -e /var/quenda/talvic/ppp12.metric ]
  check notifications_in_order "not hook, \"aux notify delete\", ppp_down in this order" \
    teardown_notified_in_order
  end_group
  isp_stop
}

group_demand() {
  begin_group demand "a connect dialling on demand"
  isp_start 0
  send connect -s 115200 -t 20
  wait_for_link 10 default_route
  check route_before_call "no default route dev ppp12 metric 255 before the call" default_route
  check not_dialled_yet "the modem was dialled before any traffic" not_logged_atdt
  local start
  start=$(now_ms)
  if pppd_running; then
    ping -c 1 -W 20 "$ISP_ADDRESS" >/dev/null 2>&1 &  # the first packet brings the link up
    local trigger=$!
    wait_for_link 20 && timing first_packet_to_link_up "$(seconds_since "$start")"
    kill "$trigger" 2>/dev/null
    wait "$trigger" 2>/dev/null
  else
    echo "  (no pppd of unit 12 waiting for traffic)"
  fi
  check link_up_after_packet "ppp12 not UP with the ISP's address after the first packet" \
    ppp12_up_with_isp_address
  wait_until 5 default_route
  check route_after_call "no default route dev ppp12 metric 255 once the link is up" default_route
  check ping "no answer to ping across the link" ping_isp 3
  end_group
  clean_up
}

not_logged_atdt() { ! logged 'ATDT'; }

group_modem_delay() {
  begin_group modem_delay "a modem that answers after 10 s"
  isp_start 10
  local start
  start=$(now_ms)
  send connect -n -s 115200 -t 30
  if wait_for_link 30; then
    timing connect_to_route "$(seconds_since "$start")"
  fi
  check link_up "no link with its default route within 30 s" link_up
  check notify_add "no \"aux notify add\"" notified '\[aux notify add\]'
  end_group
  clean_up
}

group_modem_never() {
  begin_group modem_never "a modem that never answers (chat's timeout 8 s)"
  isp_start never
  local start
  start=$(now_ms)
  send connect -n -s 115200 -t 8
  wait_until 25 no_pppd_after_dial && timing connect_to_pppd_gone "$(seconds_since "$start")"
  check pppd_gone "pppd still runs 25 s after the connect" no_pppd
  check no_ppp12 "ppp12 listed although nothing answered" no_ppp12
  check no_route "a default route through ppp12 although nothing answered" no_default_route
  check no_notify_add "\"aux notify add\" sent although nothing answered" \
    not_notified '\[aux notify add\]'
  : >"$NOTIFY_LOG"
  send disconnect
  wait_until 5 notified '\[aux notify delete\]'
  check serves_next "the daemon did not serve the disconnect that followed" \
    notified '\[aux notify delete\]'
  end_group
  isp_stop
}

no_pppd_after_dial() { logged 'ATDT' && no_pppd; }

group_pap() {
  begin_group pap "a user name with PAP against an ISP that requires it"
  isp_start 0 pap
  send connect -n -s 115200 -u lane-user -a pap -t 20
  wait_for_link 20
  check authenticated "the ISP logged no PAP success for lane-user" \
    logged 'PAP peer authentication succeeded for lane-user'
  check link_up "no link with its default route" link_up
  check ping "no answer to ping across the link" ping_isp 3
  end_group
  clean_up
}

# A call that pppd ends itself: the daemon tears down as for a disconnect.
expect_noticed_teardown() {  # seconds
  wait_until "$1" notified '\[aux notify delete\]'
  check notify_delete "no \"aux notify delete\" within $1 s" notified '\[aux notify delete\]'
  check notify_ppp_down "no \"ppp12 ppp_down\" within $1 s" notified 'hostsignal \[ppp12\] \[ppp_down\]'
  check pppd_gone "pppd still runs" no_pppd
  check default_route_gone "the default route through ppp12 is still there" no_default_route
}

group_idle() {
  begin_group idle "an idle limit of 5 s that ends the call"
  isp_start 0
  send connect -n -s 115200 -i 5 -t 20
  local start
  if wait_for_link 20; then
    : >"$NOTIFY_LOG"  # the connect's own quiet tear-down is not the one looked for
    pass link_up
    # The kernel's idle times of a unit that has carried no data packet yet
    # are not a measure: 64-bit kernels report some 17 million seconds (the
    # call ends at pppd's first look), 32-bit ones 0 for the first 300 s
    # after boot (the call never ends). One ping starts them; the idle limit
    # then counts from its answer.
    check ping "no answer to ping across the link" ping_isp 3
    start=$(now_ms)
    if wait_until 25 no_pppd; then
      local quiet
      quiet=$(seconds_since "$start")
      timing last_packet_to_idle_end "$quiet"
      check idle_not_early "pppd ended the call $quiet s after the last packet, before the limit of 5 s" \
        awk -v s="$quiet" 'BEGIN { exit !(s >= 4.5) }'
    fi
    start=$(now_ms)
    check idle_logged "pppd logged no idle end" logged 'lack of activity'
    wait_until 8 notified '\[aux notify delete\]' &&
      timing pppd_end_to_notify_delete "$(seconds_since "$start")"
    expect_noticed_teardown 8
  else
    fail link_up "no link with its default route: nothing to end"
  fi
  end_group
  clean_up
}

group_hangup() {
  begin_group hangup "the ISP hangs up"
  isp_start 0
  send connect -n -s 115200 -t 20
  if wait_for_link 20; then
    pass link_up
    : >"$NOTIFY_LOG"
    local start
    start=$(now_ms)
    kill -TERM "$isp_pid"
    wait_until 10 notified '\[aux notify delete\]' &&
      timing hangup_to_notify_delete "$(seconds_since "$start")"
    expect_noticed_teardown 10
  else
    fail link_up "no link with its default route: nothing to hang up"
  fi
  end_group
  clean_up
}

daemon_figures() {  # pid -> "fds rss_kb data_kb children zombies"
  local fds rss data children zombies
  fds=$(ls /proc/"$1"/fd 2>/dev/null | wc -l)
  rss=$(awk '/^VmRSS:/ { print $2 }' /proc/"$1"/status)
  data=$(awk '/^VmData:/ { print $2 }' /proc/"$1"/status)
  children=$(grep -l "^PPid:[[:space:]]*$1\$" /proc/[0-9]*/status 2>/dev/null | wc -l)
  zombies=$(grep -l '^State:.*Z' /proc/[0-9]*/status 2>/dev/null | wc -l)
  echo "$fds $rss $data $children $zombies"
}

group_cycles() {
  begin_group cycles "20 connect/disconnect cycles"
  local pid cycle up=0 before after limit=20
  pid=$(daemon_pid)
  for cycle in $(seq 1 20); do
    isp_start 0
    send connect -n -s 115200 -t 20
    # A daemon that could not connect once has the rest of the cycles
    # for its leaks alone, without waiting long for a link each time.
    if wait_for_link "$limit" >/dev/null; then up=$((up + 1)); else limit=5; fi
    send disconnect
    wait_until 10 no_pppd
    isp_stop
    wait_until 5 no_ppp12
    # The first cycle warms the daemon up; the others must cost nothing.
    [ "$cycle" = 1 ] && before=$(daemon_figures "$pid")
  done
  after=$(daemon_figures "$pid")
  echo "  daemon $pid, after cycle 1 / 20: fds rss_kB data_kB children zombies: $before / $after"
  check link_up_each "the link came up in $up of 20 cycles" [ "$up" = 20 ]
  check daemon_alive "the daemon is gone" [ "$(daemon_pid)" = "$pid" ]
  set -- $before
  local fds=$1 rss=$2 data=$3 processes=$4 zombies=$5  # processes: the daemon's children
  set -- $after
  check no_fd_leak "descriptors $fds -> $1" [ "$1" = "$fds" ]
  check no_memory_leak "VmData $data -> $3 kB, VmRSS $rss -> $2 kB" \
    [ "$3" = "$data" -a "$2" -le $((rss + 16)) ]
  check no_process_leak "children of the daemon $processes -> $4, zombies $zombies -> $5" \
    [ "$4" -le "$processes" -a "$5" -le "$zombies" ]
  check nothing_left "pppd or chat left: $(processes_matching '/usr/sbin/(pppd|chat) ' | tr '\n' ';')" \
    eval '[ -z "$(processes_matching "/usr/sbin/(pppd|chat) ")" ]'
  end_group
}

group_authprobe() {
  begin_group authprobe "authprobe through pam_unix with the target's libpam"
  local out
  out=$(authprobe lane-login prober Probe-pass-1 2>&1)
  check right_password "got: $(echo "$out" | tail -n 1)" \
    eval 'echo "$out" | grep -q "authprobe: pam login successfully!"'
  out=$(authprobe lane-login prober wrong-pass 2>&1)
  check wrong_password "got: $(echo "$out" | tail -n 1)" \
    eval 'echo "$out" | grep -q "(phase: 3, code: 7)"'
  end_group
}

budget_status() {  # status -> how a run of budget ended
  case $1 in
    0) echo "status 0" ;;
    143) echo "killed after 5 s: it did not finish" ;;
    *) echo "status $1" ;;
  esac
}

group_budget_2038() {
  begin_group budget_2038 "budget on the real /etc with the clock past 2038"
  local clock out status
  clock=$(date +%s)
  date -s '2039-03-01 12:00:00' >/dev/null
  check clock_set "date says $(date)" [ "$(date +%Y)" = 2039 ]
  printf '\0\0\0\0' >/etc/call-budget.conf
  touch /etc/call-budget.conf
  check store_dated_2039 "the store is dated $(date -r /etc/call-budget.conf +%Y)" \
    [ "$(date -r /etc/call-budget.conf +%Y)" = 2039 ]
  out=$(timeout 5 budget -s lane 2 3600 2>&1)
  status=$?
  check set "$(budget_status $status): $out" [ "$status" = 0 ]
  out=$(timeout 5 budget -d lane 600 2>&1)
  status=$?
  check deduct "$(budget_status $status): $out" [ "$status" = 0 ]
  out=$(timeout 5 budget -l 2>&1)
  status=$?
  check list_after_deduct "$(budget_status $status): $out" \
    [ "$out" = "name :lane , period:   2 hr, budget = 3600 sec, remain = 3000 sec" ]
  timeout 5 budget -f >/dev/null 2>&1
  out=$(timeout 5 budget -f 2>&1)
  status=$?
  check refill "$(budget_status $status): $out" [ "$status" = 0 ]
  out=$(timeout 5 budget -l 2>&1)
  status=$?
  check list_after_refill "$(budget_status $status): $out" \
    [ "$out" = "name :lane , period:   2 hr, budget = 3600 sec, remain = 3600 sec" ]
  date -s "@$((clock + 1))" >/dev/null  # back to the boot clock for what follows
  end_group
}

script_setting() { sed -n "s/^$1=//p" /etc/init.d/dialbackd; }  # the SysV script's, as built

# A connect to a modem that never answers, until the appliance's chat dials.
dial_silent_modem() {
  isp_start never
  send connect -n -s 115200 -t 60
  wait_until 30 chat_dialling
  check chat_dialling "the appliance's chat never ran" chat_dialling
  sleep 1
}

# ---------------------------------------------------------------- procd
# The OpenWrt package's procd script (installed by its Makefile's steps
# under /openwrt, bound over /etc/init.d/dialbackd for these groups) under
# the stand-in procd (/sbin/procd, tests/vm/procd.sh) and OpenWrt's
# rc.common, functions.sh, uci and reload_config stood in for.

PROCD_STATE=/run/vm/procd/dialbackd
PROCD_CONFIG=$PROCD_STATE/config
OPENWRT_SCRIPT=/openwrt/etc/init.d/dialbackd

# procd's phase of the instance and its pid.
procd_phase() { cut -d' ' -f1 "$PROCD_STATE/state" 2>/dev/null; }
procd_pid() { cut -s -d' ' -f2 "$PROCD_STATE/state" 2>/dev/null; }
procd_exits() { cat "$PROCD_STATE/exits" 2>/dev/null | wc -l; }
procd_serving() {  # procd's instance is the daemon, and its queue is open
  local pid
  pid=$(procd_pid)
  [ -n "$pid" ] && [ "$(daemon_pid)" = "$pid" ] &&
    [ "$(head -n 1 /run/dialbackd.status 2>/dev/null)" = "daemon $pid" ]
}
no_daemon() { [ -z "$(daemon_pid)" ]; }
cmdline_of() { tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null; }
preloaded() { tr '\0' '\n' <"/proc/$1/environ" 2>/dev/null | grep -q '^LD_PRELOAD='; }
uci_debug() { uci set dialbackd.main.debug="$1" && uci commit dialbackd; }

# The SysV daemon stopped, the stand-in procd running, the package's script
# in place and its options as the package ships them.
openwrt_begin() {
  /etc/init.d/dialbackd stop >/dev/null
  wait_until 40 no_daemon
  local procd
  procd=$(cat /run/vm/procd/pid 2>/dev/null)
  if [ -z "$procd" ] || ! kill -0 "$procd" 2>/dev/null; then
    /sbin/procd </dev/null >/run/vm/procd.out 2>&1 &
    wait_until 3 [ -e /run/vm/procd/pid ] || echo "  the stand-in procd did not start: $(cat /run/vm/procd.out)"
  fi
  grep -q "USE_PROCD" /etc/init.d/dialbackd || mount --bind "$OPENWRT_SCRIPT" /etc/init.d/dialbackd
  cp /openwrt/etc/config/dialbackd /etc/config/dialbackd
  reload_config  # what changes from now on is announced
}

# The service stopped and the SysV script back in place for the groups after.
openwrt_end() {
  /etc/init.d/dialbackd stop >/dev/null 2>&1
  wait_until 40 no_daemon
  grep -q "USE_PROCD" /etc/init.d/dialbackd && umount /etc/init.d/dialbackd
  cp /openwrt/etc/config/dialbackd /etc/config/dialbackd
}

# The package's parameters; start returns with the queue served; each
# message logged once; no preload for the daemon or pppd; a stop during a
# dial ends the daemon by itself within term_timeout.
group_procd() {
  begin_group procd "the OpenWrt package's procd script: start, one log line, a stop during a dial"
  openwrt_begin
  check installed "the package's init script is not in /etc/init.d" grep -q "USE_PROCD" /etc/init.d/dialbackd
  check uci_options "the package installs no /etc/config/dialbackd" \
    [ "$(uci get dialbackd.main.debug 2>&1)" = 0 ]
  uci_debug 1
  local start took status sent pid limit runs
  # No queue left by the daemon before: the sender finds one only once
  # procd's daemon has opened it.
  /usr/bin/ipcrm --all=msg
  start=$(now_ms)
  /etc/init.d/dialbackd start >/run/vm/procd/said 2>&1
  status=$?
  sent=$(dialback-send disconnect --wait=10 2>&1)
  took=$(seconds_since "$start")
  timing start_and_disconnect "$took"
  check start_status "start exited $status: $(cat /run/vm/procd/said)" [ "$status" = 0 ]
  check served_right_after_start "dialback-send disconnect right after start: $sent" \
    eval '! echo "$sent" | grep -q "no command queue"'
  pid=$(procd_pid)
  echo "  procd's instance: $(tr '\n' ';' <"$PROCD_CONFIG")"
  check instance_is_daemon "procd's instance is $pid, the daemon $(daemon_pid)" [ "$pid" = "$(daemon_pid)" ]
  check command_from_uci "the daemon runs as: $(cmdline_of "$pid")" \
    [ "$(cmdline_of "$pid")" = "/usr/local/sbin/dialbackd -f -d " ]
  limit=$(sed -n 's/^term_timeout //p' "$PROCD_CONFIG")
  check term_timeout "term_timeout '$limit', the longest stop $(script_setting STOP_SECONDS) s" \
    [ "$limit" = "$(script_setting STOP_SECONDS)" ]
  check output_not_taken "procd takes the daemon's output: $(grep -e '^stdout' -e '^stderr' "$PROCD_CONFIG")" \
    eval '! grep -q -e "^stdout 1" -e "^stderr 1" "$PROCD_CONFIG"'
  check respawn_fifth_exit_ends "respawn: $(sed -n 's/^respawn //p' "$PROCD_CONFIG")" \
    grep -qx 'respawn 3600 5 4' "$PROCD_CONFIG"
  check watches_uci_file "no file /etc/config/dialbackd" grep -q '^file /etc/config/dialbackd ' "$PROCD_CONFIG"
  check reload_trigger "no reload trigger for dialbackd" grep -qx 'trigger config.change dialbackd' "$PROCD_CONFIG"
  wait_until 5 logged 'aux disconnect success'
  check logged_once "\"aux disconnect success\" logged $(syslog_since_group | grep -c 'aux disconnect success') times" \
    [ "$(syslog_since_group | grep -c 'aux disconnect success')" = 1 ]
  check daemon_not_preloaded "LD_PRELOAD in the daemon's environment" eval '! preloaded "$pid"'
  runs=$(wc -l <"$PROCD_STATE/runs")
  check running_after_set "procd ran no \"running\" after its set" [ "$runs" -ge 1 ]
  dial_silent_modem
  check pppd_not_preloaded "LD_PRELOAD in pppd's environment" eval '! preloaded "$(pppd_pids | head -n 1)"'
  : >"$NOTIFY_LOG"
  start=$(now_ms)
  /etc/init.d/dialbackd stop
  timing stop_call "$(seconds_since "$start")"
  wait_until "$((limit + 2))" no_daemon
  took=$(seconds_since "$start")
  timing stop_during_dial "$took"
  check ended_by_itself "SIGKILL after term_timeout ($limit s); the daemon ended after $took s" \
    [ ! -s "$PROCD_STATE/killed" ]
  check not_respawned "procd's instance after the stop: $(cat "$PROCD_STATE/state")" [ "$(procd_phase)" = none ]
  check no_pppd "pppd of unit 12 left: $(pppd_pids)" no_pppd
  check no_chat "chat left: $(appliance_chat)" no_chat
  sleep 3
  check nothing_announced "\"aux notify add\" after the stop" not_notified '\[aux notify add\]'
  check no_route_later "a default route through ppp12 3 s after the stop" no_default_route
  openwrt_end
  end_group
  clean_up
}

# A daemon that procd did not start: procd's instance waits for it (no
# exit-3 loop), at start and at a respawn, and takes over once it has ended.
group_procd_guard() {
  begin_group procd_guard "procd's instance beside a dialbackd started outside procd"
  openwrt_begin
  local foreign exits status
  /usr/local/sbin/dialbackd -f </dev/null >/dev/null 2>&1 &
  foreign=$!
  wait_until 10 eval '[ "$(head -n 1 /run/dialbackd.status 2>/dev/null)" = "daemon $foreign" ]'
  exits=$(procd_exits)
  /etc/init.d/dialbackd start
  status=$?
  check start_status "start exited $status beside a foreground daemon" [ "$status" = 0 ]
  sleep 7  # longer than a respawn's wait
  check no_exit_loop "procd's instance exited $(($(procd_exits) - exits)) times: $(cat "$PROCD_STATE/state")" \
    [ "$(procd_exits)" = "$exits" -a "$(procd_phase)" = running ]
  check says_why "nothing logged about the daemon outside procd" logged "dialbackd (pid $foreign) runs outside procd"
  check foreign_serves "the daemon outside procd did not serve" dialback-send disconnect --wait=10
  kill -TERM "$foreign"
  wait "$foreign"
  wait_until 15 procd_serving
  check takes_over "procd's instance ($(procd_pid)) is not the daemon ($(daemon_pid)) after the other ended" \
    procd_serving
  # A detached daemon started during the respawn's wait.
  exits=$(procd_exits)
  kill -KILL "$(procd_pid)"
  wait_until 3 eval '[ "$(procd_phase)" = waiting ]'
  /usr/local/sbin/dialbackd
  foreign=$(daemon_pid)
  sleep 8
  check no_exit_loop_after_respawn "procd's instance exited $(($(procd_exits) - exits)) times after the kill" \
    [ "$(procd_exits)" = "$((exits + 1))" -a "$(procd_phase)" = running ]
  kill -TERM "$foreign"
  wait_until 15 procd_serving
  check takes_over_after_respawn "procd's instance ($(procd_pid)) is not the daemon ($(daemon_pid))" procd_serving
  check serves "a disconnect was not served" dialback-send disconnect --wait=10
  openwrt_end
  end_group
}

# Respawn after any exit, 5 s later; the fifth quick exit in a row ends it.
group_procd_respawn() {
  begin_group procd_respawn "procd's respawn of the daemon: after any exit, until the fifth"
  openwrt_begin
  /etc/init.d/dialbackd start
  local exit_number old start respawned=0 status
  for exit_number in 1 2 3 4 5; do
    old=$(procd_pid)
    start=$(now_ms)
    # The queue removed (status 2), a stop outside procd (0), then kills.
    case $exit_number in
      1) /usr/bin/ipcrm --all=msg ;;
      2) kill -TERM "$old" ;;
      *) kill -KILL "$old" ;;
    esac
    if wait_until 10 eval '[ -n "$(procd_pid)" -a "$(procd_pid)" != "$old" ] && procd_serving'; then
      respawned=$((respawned + 1))
      [ "$exit_number" = 1 ] && timing queue_removed_to_new_queue "$(seconds_since "$start")"
    fi
    [ "$exit_number" = 1 ] && check new_queue_after_removal "no queue after the daemon's respawn" \
      [ "$(wc -l </proc/sysvipc/msg)" -ge 2 ]
  done
  status=$(tail -n 5 "$PROCD_STATE/exits" | cut -d' ' -f2 | tr '\n' ' ')
  echo "  exit statuses: $status"
  check respawned_four "respawned after $respawned of the 5 exits, not the first 4" [ "$respawned" = 4 ]
  check after_any_status "exit statuses: $status" [ "$status" = "2 0 137 137 137 " ]
  check crash_loop "procd's phase after the fifth: $(procd_phase)" [ "$(procd_phase)" = crashed ]
  check none_left "a daemon runs after the fifth exit: $(daemon_pid)" no_daemon
  /etc/init.d/dialbackd start
  check start_again "start after the crash loop: $(cat "$PROCD_STATE/state")" procd_serving
  openwrt_end
  end_group
}

uci_refused() {  # name, the option line: a start with it says why and does nothing
  local out status
  printf "config dialbackd 'main'\n\t%s\n" "$2" >/etc/config/dialbackd
  out=$(/etc/init.d/dialbackd start 2>&1)
  status=$?
  echo "  $2: $out"
  check "refused_$1" "start exited $status: $out" \
    eval '[ "$status" = 1 ] && echo "$out" | grep -q "^dialbackd: /etc/config/dialbackd: .*; nothing changed$"'
}

# UCI: a committed and announced change restarts the daemon; a bad value
# is refused and leaves it as it runs.
group_procd_uci() {
  begin_group procd_uci "the options in UCI: reload trigger, bad values"
  openwrt_begin
  uci_debug 1
  reload_config  # no service yet: nothing to reload
  /etc/init.d/dialbackd start
  local old new out start
  old=$(procd_pid)
  start=$(now_ms)
  uci_debug 0
  reload_config
  wait_until 45 eval '[ -n "$(procd_pid)" -a "$(procd_pid)" != "$old" ] && procd_serving' &&
    timing commit_to_new_daemon_serving "$(seconds_since "$start")"
  new=$(procd_pid)
  check restarted_by_commit "after uci commit and reload_config: daemon $old -> $new ($(cmdline_of "$new"))" \
    [ -n "$new" -a "$new" != "$old" -a "$(cmdline_of "$new")" = "/usr/local/sbin/dialbackd -f " ]
  check start_unchanged_keeps "a start with the same options restarted the daemon" \
    eval '/etc/init.d/dialbackd start && [ "$(procd_pid)" = "$new" ]'
  uci_refused not_boolean "option debug 'maybe'"
  uci_refused unknown_option "option debgu '1'"
  uci_refused parse_error "option debug '1"
  check still_serving "procd's instance $(procd_pid) (was $new) after the refused starts" \
    eval '[ "$(procd_pid)" = "$new" ] && procd_serving'
  out=$(/etc/init.d/dialbackd restart 2>&1)
  check restart_refused_first "restart with a bad file: $out; the daemon $(procd_pid) (was $new)" \
    [ "$(procd_pid)" = "$new" ]
  reload_config
  sleep 3
  check trigger_keeps_daemon "the triggered reload changed the daemon $new to $(procd_pid): $(cat "$PROCD_STATE/reload.out")" \
    eval '[ "$(procd_pid)" = "$new" ] && procd_serving'
  openwrt_end
  end_group
}

# SysV: options that would not start are refused, the defaults file sets
# nothing else, reload restarts.
group_sysv_options() {
  begin_group sysv_options "/etc/init.d/dialbackd (SysV): its options, reload"
  [ -n "$(daemon_pid)" ] || /etc/init.d/dialbackd start >/dev/null
  local old out status options
  old=$(daemon_pid)
  for options in -df "-f -d" -f; do
    echo "DIALBACKD_OPTS='$options'" >/etc/default/dialbackd
    out=$(/etc/init.d/dialbackd restart 2>&1)
    status=$?
    check "refused_$(echo "$options" | tr -d ' -')" "restart exited $status: $out; daemon $old -> $(daemon_pid)" \
      [ "$status" = 6 -a "$(daemon_pid)" = "$old" ]
  done
  printf 'DIALBACKD_OPTS=-d\nSTOP_SECONDS=1\nDAEMON=/bin/false\n' >/etc/default/dialbackd
  out=$(/etc/init.d/dialbackd reload 2>&1)
  status=$?
  check reload_restarts "reload exited $status: $out; daemon $old -> $(daemon_pid)" \
    [ "$status" = 0 -a -n "$(daemon_pid)" -a "$(daemon_pid)" != "$old" ]
  check fixed_settings "the daemon runs as: $(cmdline_of "$(daemon_pid)")" \
    [ "$(cmdline_of "$(daemon_pid)")" = "/usr/local/sbin/dialbackd -d " ]
  echo "DIALBACKD_OPTS=-d" >/etc/default/dialbackd
  end_group
}

# The SysV script's restart while chat dials: a daemon serves afterwards.
group_sysv_restart() {
  begin_group sysv_restart "/etc/init.d/dialbackd restart during a dial"
  [ -n "$(daemon_pid)" ] || /etc/init.d/dialbackd start >/dev/null
  dial_silent_modem
  local old start took status
  old=$(daemon_pid)
  start=$(now_ms)
  /etc/init.d/dialbackd restart >/run/vm/restart.out 2>&1
  status=$?
  took=$(seconds_since "$start")
  timing restart_during_dial "$took"
  echo "  restart said: $(tr '\n' ';' </run/vm/restart.out)"
  check restart_status "restart exited $status after $took s" [ "$status" = 0 ]
  check new_daemon "daemon $old before, $(daemon_pid) after" \
    [ -n "$(daemon_pid)" -a "$(daemon_pid)" != "$old" ]
  check serves "a waiting disconnect after the restart was not served" \
    dialback-send disconnect --wait=20
  check no_pppd "pppd of unit 12 left: $(pppd_pids)" no_pppd
  check no_chat "chat left: $(appliance_chat)" no_chat
  end_group
  clean_up
}

# ---------------------------------------------------------------- run

all="boot dial_now disconnect demand modem_delay modem_never pap idle hangup cycles authprobe budget_2038"
all="$all procd procd_guard procd_respawn procd_uci sysv_options sysv_restart"
# mediapull's, last: the power cut ends the first boot; tools/vm-run boots
# again for media_after_cut.
all="$all media_fat_names media_power_cut"
known="$all media_after_cut media_vfat_speed"
lane_start=$(now_ms)
for group in ${*:-$all}; do
  case " $known " in
    *" $group "*) "group_$group" ;;
    *) echo "FAIL $group: no such check (known: $known)"; failed=$((failed + 1)) ;;
  esac
done
echo "---- figures ($(cat /vm/arch), under emulation)"
echo "  boot to init: $(cat /run/vm/init_uptime) s"
printf '%s' "$timings" | sed 's/^/  /'
echo "  checks: $(seconds_since "$lane_start") s"
echo "$passed passed, $failed failed"
