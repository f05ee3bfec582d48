#!/bin/sh
# shellcheck shell=dash  # busybox ash: local is there
# Stands in for OpenWrt's procd in the lane, as a service manager beside
# busybox's init (as procd runs where it is not PID 1), for one service
# with one instance.  What it does is what procd does:
# - "set" (start) starts the instance at once when it does not run; one
#   that runs is left alone when its configuration (command, parameters,
#   the md5 of each "file") is the same, else stopped, and the new one
#   held until the old has exited; after every set it runs
#   "SCRIPT running" in the background;
# - "delete" (stop) returns at once: SIGTERM, SIGKILL after term_timeout
#   (default 5 s); a set meanwhile is held until the instance has exited;
# - respawn THRESHOLD TIMEOUT RETRY: after any exit (any status, any
#   signal) the instance is started again TIMEOUT s later; an exit within
#   THRESHOLD s of its start counts, a later one resets the count, and once
#   the count is above RETRY procd gives up ("in a crash loop");
# - stdout/stderr 1: each line to syslog, daemon.info / daemon.err, under
#   the ident BASENAME-OF-ARGV0[PID]; with stdout taken the instance gets
#   LD_PRELOAD=/lib/libsetlbf.so;
# - a config.change event for a package that the service's reload trigger
#   names runs "SCRIPT reload" 1 s later.
# Requests are files in $PROCD/req (rc.common and reload_config write
# them); $PROCD/SERVICE/state says "PHASE PID", exits lists "UPTIME_MS
# STATUS" of each exit, killed one line per SIGKILL, runs one line per
# "running" run and reloads one per triggered reload.
PROCD=/run/vm/procd
mkdir -p "$PROCD/req"
echo $$ >"$PROCD/pid"

ms() {
  local up
  read -r up _ </proc/uptime
  echo $((${up%.*} * 1000 + 1${up#*.}0 - 1000))
}

log() { logger -p daemon.info -t procd "$*"; }

service=
script=
dir=
config=      # the running (or last) instance's configuration
held=        # a configuration waiting for the instance to exit
phase=none   # none, running, stopping, waiting (to respawn), crashed
pid=
started=0
count=0
respawn_at=0
kill_at=0
reload_at=0
deleted=

say_state() { echo "$phase $pid" >"$dir/state"; }

param() { sed -n "s/^$1 //p" "$2"; }

alive() {
  local stat
  [ -n "$pid" ] && read -r stat 2>/dev/null <"/proc/$pid/stat" || return 1
  case ${stat##*) } in Z*) return 1 ;; esac
}

start_instance() {
  local out=/dev/null err=/dev/null preload= line ident
  set --
  while IFS= read -r line; do
    case $line in
      "arg "*) set -- "$@" "${line#arg }" ;;
    esac
  done <"$config"
  set -- $(param env "$config") "$@"
  if [ "$(param stdout "$config")" = 1 ]; then
    rm -f "$dir/stdout"
    mkfifo "$dir/stdout"
    out=$dir/stdout
    preload=LD_PRELOAD=/lib/libsetlbf.so
  fi
  if [ "$(param stderr "$config")" = 1 ]; then
    rm -f "$dir/stderr"
    mkfifo "$dir/stderr"
    err=$dir/stderr
  fi
  env $preload "$@" </dev/null >"$out" 2>"$err" &
  pid=$!
  ident=$(basename "$(sed -n 's/^arg //p' "$config" | head -n 1)")[$pid]
  [ "$out" = /dev/null ] || logger -p daemon.info -t "$ident" <"$out" &
  [ "$err" = /dev/null ] || logger -p daemon.err -t "$ident" <"$err" &
  started=$(ms)
  phase=running
  say_state
}

stop_instance() {
  local limit
  limit=$(param term_timeout "$config")
  kill -TERM "$pid" 2>/dev/null
  kill_at=$(($(ms) + ${limit:-5} * 1000))
  phase=stopping
  say_state
}

# A set: the configuration with each file's md5, compared with the one that runs.
take_set() {
  local new=$dir/config.new line
  : >"$new"
  while IFS= read -r line; do
    case $line in
      "file "*) echo "$line $(md5sum "${line#file }" 2>/dev/null | cut -d' ' -f1)" ;;
      service* | script*) ;;
      *) echo "$line" ;;
    esac
  done <"$1" >"$new"
  case $phase in
    running)
      if cmp -s "$new" "$config"; then
        rm -f "$new"
      else
        mv "$new" "$dir/config.held"
        held=$dir/config.held
        stop_instance
      fi
      ;;
    stopping)
      mv "$new" "$dir/config.held"
      held=$dir/config.held
      ;;
    *)
      mv "$new" "$dir/config"
      config=$dir/config
      count=0
      respawn_at=0
      start_instance
      ;;
  esac
  "$script" running >/dev/null 2>&1 &
  echo "$(ms)" >>"$dir/runs"
}

take_request() {  # file
  local name
  name=$(param service "$1")
  case $1 in
    *.set.req)
      if [ "$name" != "$service" ]; then
        service=$name
        dir=$PROCD/$service
        mkdir -p "$dir"
        config=$dir/config
      fi
      script=$(param script "$1")
      deleted=
      take_set "$1"
      ;;
    *.delete.req)
      [ "$name" = "$service" ] || return 0
      # A deleted service's triggers go with it.
      deleted=1
      held=
      case $phase in
        running) stop_instance ;;
        waiting | crashed) phase=none; say_state ;;
      esac
      ;;
    *.event.req)
      [ -n "$service" ] && [ -z "$deleted" ] && grep -qx "trigger $(param event "$1") $(param package "$1")" "$config" &&
        reload_at=$(($(ms) + 1000))
      ;;
  esac
}

instance_exited() {
  local status now threshold timeout retry
  wait "$pid"
  status=$?
  now=$(ms)
  echo "$now $status" >>"$dir/exits"
  if [ "$phase" = stopping ]; then
    phase=none
    if [ -n "$held" ]; then
      mv "$held" "$dir/config"
      held=
      count=0
      start_instance
    fi
    say_state
    return
  fi
  set -- $(param respawn "$config")
  if [ $# = 0 ]; then
    phase=none
  else
    threshold=$1 timeout=$2 retry=$3
    if [ $((now - started)) -lt $((threshold * 1000)) ]; then count=$((count + 1)); else count=0; fi
    if [ "$retry" -gt 0 ] && [ "$count" -gt "$retry" ]; then
      log "Instance $service::instance1 s in a crash loop $count crashes"
      phase=crashed
    else
      respawn_at=$((now + timeout * 1000))
      phase=waiting
    fi
  fi
  say_state
}

while :; do
  for request in "$PROCD"/req/*.req; do
    [ -e "$request" ] || break
    take_request "$request"
    rm -f "$request"
    : >"${request%.req}.done"
  done
  now=$(ms)
  case $phase in
    running | stopping) alive || instance_exited ;;
  esac
  if [ "$phase" = stopping ] && [ "$now" -ge "$kill_at" ] && alive; then
    kill -KILL "$pid"
    echo "$now" >>"$dir/killed"
    kill_at=$((now + 3600000))
  fi
  if [ "$phase" = waiting ] && [ "$now" -ge "$respawn_at" ]; then
    start_instance
  fi
  if [ "$reload_at" != 0 ] && [ "$now" -ge "$reload_at" ]; then
    reload_at=0
    echo "$now" >>"$dir/reloads"
    "$script" reload >"$dir/reload.out" 2>&1 &
  fi
  usleep 100000
done
