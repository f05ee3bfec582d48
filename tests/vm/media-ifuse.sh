#!/bin/sh
# The lane's stand-in for ifuse: "ifuse MOUNT -u UUID -o allow_other" shows
# the phone's files, /run/media/phones/UUID, on MOUNT through FUSE
# (bindfs), listed as fuse.ifuse.
[ "$#" -eq 5 ] && [ "$2" = "-u" ] || exit 2
exec /usr/bin/bindfs -o subtype=ifuse,allow_other "/run/media/phones/$3" "$1"
