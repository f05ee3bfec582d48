"""The world of mediapull's system tests: the program at its path, Debian's
python on the search path running the compiled test scripts, the fake ifuse
mounting fixture trees through FUSE (bindfs), the real fusermount, find and
rm.  What the fakes are told and what they record lives in STATE."""

import ast
import json
import os
import py_compile
import re
import socket
import subprocess

import appliance

MEDIAPULL = "/usr/sbin/mediapull"
STATE = "/run/mediapull-test"
FAKES = os.path.join(appliance.SRC, "tests", "fakes", "mediapull")
STORAGE = "/var/storage"


def _link(target, path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.lexists(path):
        os.unlink(path)
    os.symlink(target, path)


def lay():
    """Lays the programs, the interpreter and the fakes at their paths."""
    appliance.install("mediapull", MEDIAPULL)
    _link("/usr/bin/python3", "/usr/local/bin/python")
    _link("/usr/bin/fusermount3", "/usr/sbin/fusermount")
    for script in ("usbmux", "podtool"):
        py_compile.compile(os.path.join(FAKES, script + ".py"), cfile="/usr/bin/%s.pyc" % script,
                           doraise=True)
    appliance.write("/usr/bin/ifuse", appliance.read(os.path.join(FAKES, "ifuse")), mode=0o755)
    os.makedirs(os.path.join(STATE, "fixtures"), exist_ok=True)
    os.makedirs(STORAGE, exist_ok=True)


def mounts():
    """(mount point, type) of every mount now listed."""
    with open("/proc/mounts") as table:
        return [tuple(line.split()[1:3]) for line in table]


def clear():
    """Unmounts what the fakes mounted and forgets what they were told."""
    for target, _ in reversed(mounts()):
        if target.startswith("/tmp/idevice_"):
            subprocess.run(["umount", "-l", target], check=False)
    for name in os.listdir("/tmp"):
        appliance.remove(os.path.join("/tmp", name))
    appliance.remove(STATE)
    appliance.remove(STORAGE)
    os.makedirs(os.path.join(STATE, "fixtures"))
    os.makedirs(STORAGE)


def device_line(serial, id=1, product=0x12A8, location=0x1D100000):
    return "<MuxDevice: ID %d ProdID %x Serial '%s' Location %x>" % (id, product, serial,
                                                                     location)


def devices(*lines, raw=None):
    """What the device-list script prints: the given lines, or raw bytes."""
    data = raw if raw is not None else "".join(line + "\n" for line in lines).encode()
    appliance.write(os.path.join(STATE, "devices"), data)


def fixture(uuid, files):
    """The device's file tree: {relative path: bytes}."""
    root = os.path.join(STATE, "fixtures", uuid)
    os.makedirs(root, exist_ok=True)
    for path, data in files.items():
        appliance.write(os.path.join(root, path), data)
    return root


def ifuse_mode(mode):
    appliance.write(os.path.join(STATE, "ifuse.mode"), mode + "\n")


def ifuse_calls():
    path = os.path.join(STATE, "ifuse.log")
    return appliance.read(path).decode().splitlines() if os.path.exists(path) else []


def podtool(**told):
    """What the dump script does: progress=TEXT, remove_progress, musicdump, hold_mount."""
    appliance.write(os.path.join(STATE, "podtool.json"), json.dumps(told))


def podtool_calls():
    path = os.path.join(STATE, "podtool.log")
    if not os.path.exists(path):
        return []
    return [json.loads(line) for line in appliance.read(path).decode().splitlines()]


def mediapull(*args, **kwargs):
    return appliance.run([MEDIAPULL, *args], **kwargs)


def unreadable():
    """A file that not even root can open (a socket), to stand for a mount
    table that cannot be read."""
    path = os.path.join(STATE, "unreadable")
    if not os.path.exists(path):
        with socket.socket(socket.AF_UNIX) as bound:
            bound.bind(path)
    return path


# Unmounts what a run left mounted in its own namespace (POINTS: an awk
# pattern of mount points), keeping the run's exit status.
_UNMOUNT_LEFT = """
status=$?
awk '$2 ~ POINTS {print $2}' /proc/mounts | while read -r point; do umount -l "$point"; done
exit $status
"""

_ALONE = """
table=$1; shift
sh -c 'if [ -n "$0" ]; then mount --bind "$0" /proc/$$/mounts || exit 99; fi; exec "$@"' \
  "$table" "$@"
""" + _UNMOUNT_LEFT.replace("POINTS", r"/^\/tmp\/idevice_/")


def mediapull_alone(*args, table=None, **kwargs):
    """Runs mediapull in a mount namespace of its own, where it sees the file
    table (when given) as its /proc/mounts; what it leaves mounted there is
    unmounted when it has ended."""
    return appliance.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", _ALONE,
                          "sh", table or "", MEDIAPULL, *args], **kwargs)


LINKED_ROOT = "/tmp/linked-root"

_LINKED = """
root=$1; shift
mount -t tmpfs root "$root" || exit 99
for dir in usr etc var run proc dev; do
  mkdir "$root/$dir" && mount --rbind "/$dir" "$root/$dir" || exit 99
done
for link in bin sbin lib lib32 lib64 libx32; do
  if [ -L "/$link" ]; then cp -P "/$link" "$root/$link"; fi
done
mkdir -p "$root/var/tmp" && ln -s var/tmp "$root/tmp" || exit 99
chroot "$root" "$@"
""" + _UNMOUNT_LEFT.replace("POINTS", r"/\/var\/tmp\/idevice_/")


def mediapull_with_tmp_link(*args, **kwargs):
    """Runs mediapull in a mount namespace of its own, changed into a root
    that is this one but for /tmp, a symbolic link to var/tmp (as on some
    embedded roots), so that /proc/mounts lists its mounts under /var/tmp."""
    os.makedirs(LINKED_ROOT, exist_ok=True)
    try:
        return appliance.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                              _LINKED, "sh", LINKED_ROOT, MEDIAPULL, *args], **kwargs)
    finally:
        os.rmdir(LINKED_ROOT)


def traced(progress, *args, **kwargs):
    """Runs mediapull under strace; returns its result and every content it
    wrote to the progress file, in order (the dump script's are not among
    them: only mediapull itself is traced).  Each content is written to a
    file beside the progress file, which then takes its place."""
    log = os.path.join(STATE, "strace.log")
    # The leak checker cannot work under a tracer (a sanitizer build).
    asan = [os.environ.get("ASAN_OPTIONS", ""), "detect_leaks=0"]
    kwargs["env"] = dict(kwargs.get("env") or {}, ASAN_OPTIONS=":".join(filter(None, asan)))
    result = appliance.run(["strace", "-qq", "-y", "-s", "4096", "-e", "trace=write", "-o", log,
                            MEDIAPULL, *args], **kwargs)
    beside = os.path.join(os.path.dirname(progress), ".mediapull-progress-")
    pattern = re.compile(r'^write\(\d+<%s\d+>, "(.*)", \d+\) = \d+$' % re.escape(beside))
    contents = []
    for line in appliance.read(log).decode().splitlines():
        match = pattern.match(line)
        if match:
            contents.append(ast.literal_eval('b"%s"' % match.group(1)).decode())
    return result, contents


class World(appliance.TestCase):
    def setUp(self):
        super().setUp()
        lay()
        clear()

    def tearDown(self):
        clear()
        super().tearDown()

    def assertRun(self, result, status, stdout=b"", stderr=b""):
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (status, stdout, stderr))
