"""Test stand-in for the dump script.

Records each call (its arguments, HOME, the progress file's content as the
call found it, and the files visible under the mount point's DCIM) as one
JSON line in /run/mediapull-test/podtool.log.  Told by
/run/mediapull-test/podtool.json, it writes a content of its own to the
progress file given with -p ("progress") or removes it ("remove_progress"),
creates .gtkpod/musicdump under HOME ("musicdump", default true), and can
leave a process behind whose working directory is the mount point, so that
the mount stays busy ("hold_mount"), and can make its caller's mount table
unreadable by binding the file named there over it ("hide_mounts"; only in
a mount namespace of the caller's own), and can take its time ("sleep",
seconds, after all else).
"""

import json
import os
import subprocess
import sys
import time

STATE = "/run/mediapull-test"


def option(args, name):
    return args[args.index(name) + 1] if name in args else None


def main():
    args = sys.argv[1:]
    try:
        with open(os.path.join(STATE, "podtool.json")) as told:
            config = json.load(told)
    except FileNotFoundError:
        config = {}
    mount_point = option(args, "-m")
    progress = option(args, "-p")
    found = None
    if progress is not None and os.path.exists(progress):
        with open(progress, "rb") as current:
            found = current.read().decode("latin-1")
    dcim = []
    if mount_point:
        for folder, _, files in os.walk(os.path.join(mount_point, "DCIM")):
            dcim += [os.path.relpath(os.path.join(folder, f), mount_point) for f in files]
    with open(os.path.join(STATE, "podtool.log"), "a") as log:
        log.write(json.dumps({"args": args, "home": os.environ.get("HOME"),
                              "progress_found": found, "dcim": sorted(dcim)}) + "\n")
    home = os.environ.get("HOME", "")
    if config.get("musicdump", True) and home:
        os.makedirs(os.path.join(home, ".gtkpod", "musicdump"), exist_ok=True)
    if progress is not None and config.get("progress") is not None:
        with open(progress, "w") as out:
            out.write(config["progress"])
    if progress is not None and config.get("remove_progress"):
        os.unlink(progress)
    if config.get("hide_mounts"):
        subprocess.run(["mount", "--bind", config["hide_mounts"],
                        "/proc/%d/mounts" % os.getppid()], check=True)
    if config.get("hold_mount") and mount_point:
        subprocess.Popen(["sleep", "60"], cwd=mount_point, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         start_new_session=True)
    if config.get("sleep"):
        time.sleep(config["sleep"])


main()
