#!/bin/sh
# The lane's stand-in for python running the phone's two scripts: the
# device list prints /run/media/devices; the dump script makes
# .gtkpod/musicdump under HOME and adds a line to a file of its own there,
# so that a power cut after "Finish" shows whether that file was synced.
case "$1" in
  /usr/bin/usbmux.pyc) cat /run/media/devices 2>/dev/null ;;
  /usr/bin/podtool.pyc)
    [ -n "$HOME" ] || exit 1
    mkdir -p "$HOME/.gtkpod/musicdump" && echo "dump script run" >>"$HOME/.gtkpod/podtool.log" ;;
  *) exit 2 ;;
esac
