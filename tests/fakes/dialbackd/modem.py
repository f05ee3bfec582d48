"""A modem on a pty, for the dial daemon's system tests.

    python3 modem.py LINK MODE_FILE LOG_FILE

Opens a pty, puts a symbolic link LINK (such as /dev/ttyS1) to its follower
side and serves the leader side for ever: every command line that arrives
(ended by a carriage return) is appended to LOG_FILE and, while MODE_FILE
says "answer" (the default), answered as a Hayes modem would: ATD... with
CONNECT, any other AT command with OK.  While it says "silent" nothing is
answered, so chat runs into its timeout.  A part of a line that stays
unended for half a second, or that was written before MODE_FILE was last
written (by the next test), is dropped, as a modem drops its command buffer
when the line is hung up under a chat that was still writing.
"""

import os
import select
import sys
import termios
import tty


def mode(path):
    try:
        with open(path) as source:
            return source.read().strip() or "answer"
    except FileNotFoundError:
        return "answer"


def written(path):
    try:
        return os.stat(path).st_mtime_ns
    except FileNotFoundError:
        return 0


def main(link, mode_file, log_file):
    leader, follower = os.openpty()
    tty.setraw(follower)
    # The follower stays open here too, so the leader never reads end of
    # file between two dials.
    name = os.ttyname(follower)
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(name, link)
    print("ready", flush=True)
    pending = b""
    pending_since = 0
    while True:
        if pending and not select.select([leader], [], [], 0.5)[0]:
            pending = b""
            continue
        got = os.read(leader, 1024)
        if pending and written(mode_file) != pending_since:
            pending = b""
        if not pending:
            pending_since = written(mode_file)
        pending += got
        while b"\r" in pending or b"\n" in pending:
            cut = min(i for i in (pending.find(b"\r"), pending.find(b"\n")) if i >= 0)
            command, pending = pending[:cut].strip(), pending[cut + 1:]
            if not command:
                continue
            with open(log_file, "ab") as log:
                log.write(command + b"\n")
            if mode(mode_file) != "answer" or not command.upper().startswith(b"AT"):
                continue
            reply = b"CONNECT 115200" if command.upper().startswith(b"ATD") else b"OK"
            os.write(leader, b"\r\n" + reply + b"\r\n")
            termios.tcdrain(leader)


if __name__ == "__main__":
    main(*sys.argv[1:])
