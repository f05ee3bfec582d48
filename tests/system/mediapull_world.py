"""The world of mediapull's system tests: the program at its path, Debian's
python on the search path running the compiled test scripts, the fake ifuse
mounting fixture trees through FUSE (bindfs), the real fusermount, find and
rm.  What the fakes are told and what they record lives in STATE."""

import ast
import json
import os
import py_compile
import re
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


def traced(progress, *args, **kwargs):
    """Runs mediapull under strace; returns its result and every content it
    wrote to the progress file, in order (the dump script's are not among
    them: only mediapull itself is traced)."""
    log = os.path.join(STATE, "strace.log")
    # The leak checker cannot work under a tracer (a sanitizer build).
    asan = [os.environ.get("ASAN_OPTIONS", ""), "detect_leaks=0"]
    kwargs["env"] = dict(kwargs.get("env") or {}, ASAN_OPTIONS=":".join(filter(None, asan)))
    result = appliance.run(["strace", "-qq", "-y", "-s", "4096", "-e", "trace=write", "-o", log,
                            MEDIAPULL, *args], **kwargs)
    pattern = re.compile(r'^write\(\d+<%s>, "(.*)", \d+\) = \d+$' % re.escape(progress))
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
