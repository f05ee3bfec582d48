#!/bin/sh
# The ISP at the far end of the appliance's AUX line, in network and IPC
# namespaces of its own (unshare -n -i): a modem simulator in front of pppd,
# which assigns the appliance 192.0.2.2, answers on 192.0.2.1 and, with
# "pap", requires the appliance to authenticate with PAP.
#   isp.sh DELAY|never [pap]
delay=${1:-0}
auth=noauth
[ "${2:-}" = pap ] && auth=require-pap
ip link set lo up
# Its own hooks do nothing: the appliance's hooks are the ones under test.
exec /usr/sbin/pppd "$(cat /vm/isp_tty)" 115200 nodetach $auth debug \
  192.0.2.1:192.0.2.2 ms-dns 192.0.2.53 \
  ip-up-script /bin/true ip-down-script /bin/true \
  connect "/vm/modem.sh $delay"
