#!/bin/busybox sh
# Run by systemd the moment it holds dialbackd.service started (the lane's
# drop-in: ExecStartPost=): 20 senders at once, at the first start after
# boot and when the checks ask (/run/vm/probe), not at every start.  How
# many of them the daemon refused (no queue yet) goes to /run/vm/refused,
# their messages to /run/vm/senders.err.  Always exits 0: the probe must not
# fail the start.
mkdir -p /run/vm
[ ! -e /run/vm/refused ] || [ -e /run/vm/probe ] || exit 0
rm -f /run/vm/probe
: >/run/vm/senders.err
pids=
for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
  /usr/local/sbin/dialback-send disconnect 2>>/run/vm/senders.err &
  pids="$pids $!"
done
refused=0
for pid in $pids; do wait "$pid" || refused=$((refused + 1)); done
echo "$refused" >/run/vm/refused
exit 0
