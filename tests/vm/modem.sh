#!/bin/sh
# A modem on the far end of the line, run by the ISP's pppd as its connect
# program (standard input and output are the line): answers the dialler's
# "AT" with "OK" and its "ATDT..." with "CONNECT" after DELAY seconds, or
# never with "never".
echo $$ >/run/vm/modem.pid
delay=${1:-0}
chat -v -t 300 AT OK ATDT '\c' || exit 1
if [ "$delay" = never ]; then
  exec sleep 100000
fi
sleep "$delay"
printf 'CONNECT 115200\r\n'
