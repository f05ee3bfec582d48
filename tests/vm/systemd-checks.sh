#!/bin/sh
# shellcheck shell=dash  # busybox ash: local is there
# The lane's checks under Debian's systemd, run by vm-checks.service once
# dialbackd.service has started (it is ordered after it): the shipped unit as
# it is, then with its hardening drop-in.  systemd-checks.sh [GROUP...] runs
# the groups named (default: all); the last line is "N passed, M failed".
# shellcheck source=tests/vm/lib.sh
. /vm/lib.sh

SENDERS=20  # sent by /vm/senders.sh the moment systemd holds the unit started
mkdir -p /run/vm
: >"$NOTIFY_LOG"
read -r checks_uptime _ </proc/uptime
echo "vm: checks started after $checks_uptime s under $(cat /proc/1/comm) $(systemctl --version | head -n 1)"

SYSLOG=/dev/null  # the journal instead, read with journalctl
STATUS_FILE=/run/dialbackd.status  # the lane's build keeps the default
hardened=
exposures=

main_pid() { systemctl show -p MainPID --value dialbackd; }
unit_active() { [ "$(systemctl is-active dialbackd)" = active ]; }
queue_drained() { awk 'NR > 1 && $4 != 0 { busy = 1 } END { exit busy }' /proc/sysvipc/msg; }
# The unit's overall exposure level as systemd-analyze rates it.
exposure() {
  systemd-analyze security --no-pager dialbackd 2>/dev/null |
    sed -n 's/.*exposure level for dialbackd.service: \([0-9.]*\) .*/\1/p'
}
# The daemon's warnings of a line it could not hang up, since the group began.
hang_up_failures() {
  journalctl -q -u dialbackd --since "@$group_since" -o cat | grep 'hang-up of' | head -n 2
}
# The modem signals of the AUX line (ttyS1), as its UART's driver holds them.
line_signals() { awk '$1 == "1:" { print $NF }' /proc/tty/driver/serial; }
dtr_low() { case "|$(line_signals)|" in *"|DTR|"*) return 1 ;; esac; }
root_options() { awk '$5 == "/" { print $6; exit }' /proc/"$1"/mountinfo; }
root_read_only() { case $(root_options "$1") in ro | ro,*) return 0 ;; esac; return 1; }
# Opens a device from a shell moved into the unit's cgroup, where systemd's
# device filter applies: "opened", or why not.
open_in_unit() {
  sh -c 'echo $$ >"/sys/fs/cgroup$1/cgroup.procs" && exec 3<"$2" && echo opened' sh \
    "$(systemctl show -p ControlGroup --value dialbackd)" "$1" 2>&1
}

begin() {  # group why
  group_since=$(date +%s)
  begin_group "$1$hardened" "$2"
}

end() {
  local failed_here=$group_failed
  end_group
  [ "$failed_here" = 1 ] || return 0
  echo "  .. journal since the group began (pppd, chat, dialbackd, systemd):"
  journalctl -q --no-pager -o short-monotonic --since "@$group_since" |
    grep -E 'pppd|chat|dialbackd' | tail -n 40 | sed 's/^/  | /'
}

# ---------------------------------------------------------------- groups

# The unit started (at boot, or restarted with the drop-in): ready when it
# said so, with the options of its EnvironmentFile.
group_ready() {
  local refused pid
  refused=$(cat /run/vm/refused 2>/dev/null || echo "no count from /vm/senders.sh:")
  begin ready "ready when systemd says it started: $SENDERS senders at that moment"
  pid=$(main_pid)
  exposures="${exposures}systemd-analyze security dialbackd${hardened:+ (hardened)}: $(exposure)
"
  check no_sender_refused "$refused of $SENDERS senders refused: $(sort -u /run/vm/senders.err | head -n 3)" \
    [ "$refused" = 0 ]
  check type_notify "Type=$(systemctl show -p Type --value dialbackd)" \
    [ "$(systemctl show -p Type --value dialbackd)" = notify ]
  check active "dialbackd.service is $(systemctl is-active dialbackd)" unit_active
  check options_from_environment_file "command line: $(tr '\0' ' ' </proc/"$pid"/cmdline)" \
    eval 'tr "\0" " " </proc/"$pid"/cmdline | grep -q -- " -d "'
  check debug_records "no /var/quenda/talvic//aux_reqt_log_$pid" \
    [ -s /var/quenda/talvic/aux_reqt_log_"$pid" ]
  wait_until 60 queue_drained
  check senders_served "messages still queued: $(cat /proc/sysvipc/msg)" queue_drained
  if [ -n "$hardened" ]; then
    check root_read_only "the daemon's / is mounted $(root_options "$pid")" root_read_only "$pid"
    check no_new_privileges "NoNewPrivs of the daemon: $(awk '/^NoNewPrivs:/ { print $2 }' /proc/"$pid"/status)" \
      [ "$(awk '/^NoNewPrivs:/ { print $2 }' /proc/"$pid"/status)" = 1 ]
    # CAP_NET_ADMIN (12) alone.
    check capability_bound "CapBnd of the daemon: $(awk '/^CapBnd:/ { print $2 }' /proc/"$pid"/status)" \
      [ "$(awk '/^CapBnd:/ { print $2 }' /proc/"$pid"/status)" = 0000000000001000 ]
    # Its two devices open in the unit; any other is refused (the kernel's
    # log device stands for them).
    check ppp_device_allowed "/dev/ppp in the unit: $(open_in_unit /dev/ppp)" \
      [ "$(open_in_unit /dev/ppp)" = opened ]
    check other_devices_refused "/dev/kmsg in the unit: $(open_in_unit /dev/kmsg)" \
      eval 'open_in_unit /dev/kmsg | grep -q "Operation not permitted"'
    check exposure_at_most_3_5 "systemd-analyze security: $(exposure)" \
      awk -v e="$(exposure)" 'BEGIN { exit !(e != "" && e <= 3.5) }'
  else
    check devices_open_without_drop_in "/dev/kmsg in the unit: $(open_in_unit /dev/kmsg)" \
      [ "$(open_in_unit /dev/kmsg)" = opened ]
  fi
  end
}

# systemctl stop while chat dials a modem that never answers: over within
# 2 s, no pppd or chat left, nothing announced, nothing coming up later.
group_stop_dial() {
  begin stop_dial "systemctl stop during a dial to a silent modem"
  isp_start never
  send connect -n -s 115200 -t 60
  wait_until 30 chat_dialling
  check chat_dialling "the appliance's chat never ran" chat_dialling
  sleep 1
  : >"$NOTIFY_LOG"
  local start took
  start=$(now_ms)
  systemctl stop dialbackd
  took=$(seconds_since "$start")
  timing stop_during_dial "$took"
  check stop_within_2s "systemctl stop took $took s" awk -v s="$took" 'BEGIN { exit !(s < 2) }'
  check unit_inactive "dialbackd.service is $(systemctl is-active dialbackd)" \
    [ "$(systemctl is-active dialbackd)" = inactive ]
  check no_pppd "pppd of unit 12 left: $(pppd_pids)" no_pppd
  check no_chat "chat left: $(appliance_chat)" no_chat
  check line_hung_up "the daemon's journal: $(hang_up_failures)" eval '[ -z "$(hang_up_failures)" ]'
  check dtr_dropped "the AUX line's modem signals after the stop: $(line_signals)" dtr_low
  sleep 3
  check nothing_announced "\"aux notify add\" after the stop" not_notified '\[aux notify add\]'
  check no_route_later "a default route through ppp12 3 s after the stop" no_default_route
  check no_ppp12_later "ppp12 listed 3 s after the stop" no_ppp12
  systemctl start dialbackd
  check started_again "dialbackd.service did not start again" unit_active
  end
  clean_up
}

# systemctl restart with the link up: the new daemon adopts it, and the
# ISP's hang-up later is told.
group_restart_adopt() {
  begin restart_adopt "systemctl restart with the link up, then the ISP hangs up"
  isp_start 0
  send connect -n -s 115200 -t 20
  if ! wait_for_link 20; then
    fail link_up "no link with its default route: nothing to adopt"
    end
    clean_up
    return
  fi
  local old pppd_before
  old=$(main_pid)
  pppd_before=$(pppd_pids)
  systemctl restart dialbackd
  check new_daemon "MainPID $(main_pid), before $old" [ "$(main_pid)" != "$old" -a "$(main_pid)" != 0 ]
  check link_kept "pppd $pppd_before -> $(pppd_pids), link up: $(link_up && echo yes || echo no)" \
    eval '[ "$(pppd_pids)" = "$pppd_before" ] && link_up'
  wait_until 5 grep -q '^ppp12 up' "$STATUS_FILE"
  check status_up "status file: $(head -n 2 "$STATUS_FILE" | tr '\n' ' ')" \
    eval 'grep -q "^daemon $(main_pid)\$" "$STATUS_FILE" && grep -q "^ppp12 up" "$STATUS_FILE"'
  : >"$NOTIFY_LOG"
  kill -TERM "$isp_pid"
  local start
  start=$(now_ms)
  # The notifier comes last in the tear-down.
  wait_until 12 notified 'hostsignal \[ppp12\] \[ppp_down\]' &&
    timing hangup_to_ppp_down "$(seconds_since "$start")"
  check hangup_told "no \"aux notify delete\" within 12 s of the ISP's hang-up" \
    notified '\[aux notify delete\]'
  check ppp_down_told "no \"ppp12 ppp_down\"" notified 'hostsignal \[ppp12\] \[ppp_down\]'
  check no_route "the default route through ppp12 is still there" no_default_route
  end
  clean_up
}

# A dial that fails: the daemon's failure in the journal at priority err.
group_journal() {
  begin journal "journalctl -u dialbackd -p err shows the daemon's failures"
  isp_start never
  send connect -n -s 115200 -t 3
  wait_until 40 eval 'journalctl -q -u dialbackd -p err --since "@$group_since" -o cat | grep -q "ppp create fail"'
  check failure_at_err "journalctl -u dialbackd -p err since the dial: $(journalctl -q -u dialbackd -p err --since "@$group_since" -o cat | tail -n 3 | tr '\n' ';')" \
    eval 'journalctl -q -u dialbackd -p err --since "@$group_since" -o cat | grep -q "ppp create fail"'
  check children_not_as_daemon "lines under the daemon's name from other processes: $(posing_lines | head -n 3 | tr '\n' ';')" \
    eval '[ -z "$(posing_lines)" ]'
  end
  clean_up
}

# Journal lines of the unit that carry the daemon's name but another pid:
# pppd's or a helper's output posing as the daemon's.
posing_lines() {
  journalctl -q -u dialbackd -t dialbackd --since "@$group_since" -o short |
    grep -v "dialbackd\[$(main_pid)\]:"
}

# ---------------------------------------------------------------- run

harden() {
  mkdir -p /etc/systemd/system/dialbackd.service.d
  cp /usr/local/share/dialbackd/init/dialbackd-hardening.conf \
    /etc/systemd/system/dialbackd.service.d/hardening.conf
  systemctl daemon-reload
  hardened=_hardened
  : >/run/vm/probe  # senders at the restart that follows
}

all="ready stop_dial restart_adopt journal"
lane_start=$(now_ms)
groups=$(sed -n 's/.*vm\.checks=\([^ ]*\).*/\1/p' /proc/cmdline | tr ',' ' ')
for pass in plain hardened; do
  if [ "$pass" = hardened ]; then
    harden
    systemctl restart dialbackd
    echo "---- the unit with dialbackd-hardening.conf"
  fi
  for group in ${groups:-$all}; do
    case " $all " in
      *" $group "*) "group_$group" ;;
      *) echo "FAIL $group: no such check (known: $all)"; failed=$((failed + 1)) ;;
    esac
  done
done
echo "---- figures (systemd, x86_64, under emulation)"
echo "  boot to the checks (the daemon ready): $checks_uptime s"
printf '%s' "$timings" | sed 's/^/  /'
printf '%s' "$exposures" | sed 's/^/  /'
echo "  checks: $(seconds_since "$lane_start") s"
echo "$passed passed, $failed failed"
sync
/bin/busybox poweroff -f
