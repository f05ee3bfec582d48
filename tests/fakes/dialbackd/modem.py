"""A modem on a pty, for the dial daemon's system tests.

    python3 modem.py LINK MODE_FILE LOG_FILE

Opens a pty, puts a symbolic link LINK (such as /dev/ttyS1) to its follower
side and serves the leader side for ever: every command line that arrives
(ended by a carriage return) is appended to LOG_FILE and, while MODE_FILE
says "answer" (the default), answered as a Hayes modem would: ATD... with
CONNECT, any other AT command with OK.  While it says "silent" nothing is
answered, so chat runs into its timeout.
"""

import os
import sys
import termios
import tty


def mode(path):
    try:
        with open(path) as source:
            return source.read().strip() or "answer"
    except FileNotFoundError:
        return "answer"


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
    while True:
        pending += os.read(leader, 1024)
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
