#!/bin/sh
# Stands in for the management shell (/bin/talvic), the link-down notifier
# (/usr/bin/hostsignal) and the link-down hook (/etc/ppp/ip-down.local):
# appends how it was called to /var/log/notify.log, each argument in [].
read -r uptime _ </proc/uptime
{
  printf '%s %s' "$uptime" "${0##*/}"
  for argument in "$@"; do printf ' [%s]' "$argument"; done
  printf '\n'
} >>/var/log/notify.log
