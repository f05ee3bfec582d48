"""mediapull -d onto a stick that fails writes: an ext4 image on a loop
device whose free blocks cannot be written (their place in the image file
is a hole on a full tmpfs: trimmed through the loop device), so that the copies' data fails in the kernel's
write-back while the file system's own blocks (its journal, tables and the
folders made beforehand) are written.  On today's kernel the file system's
sync reports the error; on kernels before 5.8 it returns 0 whatever
happened, which the run under strace shows (the sync skipped, returning
0): there each copy's own sync is what reports it."""

import fcntl
import os
import re
import subprocess

import appliance
import mediapull_world as world
from mediapull_world import STORAGE

UUID = "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678"
MUSICDUMP = STORAGE + "/.gtkpod/musicdump"
TARGET = MUSICDUMP + "/DCIM"
RECORD = MUSICDUMP + "/.mediapull.record"
BACKING = "/run/stick-backing"
IMAGE = BACKING + "/stick.img"
FILL = BACKING + "/fill"
LOOP_CTL_GET_FREE = 0x4C82
BLOCK = 4096


def attach(image):
    """A loop device of the image, its node made in the sandbox's /dev."""
    if not os.path.exists("/dev/loop-control"):
        os.mknod("/dev/loop-control", 0o600 | 0o020000, os.makedev(10, 237))
    control = os.open("/dev/loop-control", os.O_RDWR)
    try:
        for _ in range(20):  # other runs on the machine take loop devices too
            number = fcntl.ioctl(control, LOOP_CTL_GET_FREE)
            node = "/dev/loop%d" % number
            if not os.path.exists(node):
                os.mknod(node, 0o600 | 0o060000, os.makedev(7, number))
            if subprocess.run(["losetup", node, image], stderr=subprocess.DEVNULL).returncode == 0:
                return node
        raise AssertionError("no free loop device")
    finally:
        os.close(control)


class FailingStick(world.World):
    def setUp(self):
        super().setUp()
        world.podtool()
        world.devices(world.device_line(UUID))
        self.root = world.fixture(UUID, {})
        self.photos = {}
        for i in range(60):
            path = "DCIM/%dAPPLE/IMG_%04d.JPG" % (100 + i // 30, i % 30)
            self.photos[path] = os.urandom(1 << 20)
        world.fixture(UUID, self.photos)
        self.loop = None
        os.makedirs(BACKING, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256m", "backing", BACKING], check=True)
        with open(IMAGE, "wb") as image:
            image.truncate(192 << 20)
        subprocess.run(["mkfs.ext4", "-q", "-F", "-b", str(BLOCK), IMAGE], check=True)
        # Every block of the image written; the free ones are made holes
        # again before each dump: those alone fail once the tmpfs is full.
        subprocess.run(["dd", "if=%s" % IMAGE, "of=%s" % IMAGE, "bs=1M", "conv=notrunc",
                        "status=none"], check=True)
        self.loop = attach(IMAGE)
        subprocess.run(["mount", "-t", "ext4", self.loop, STORAGE], check=True)
        os.makedirs(TARGET)
        os.makedirs(MUSICDUMP + "/.mediapull-work")

    def tearDown(self):
        subprocess.run(["umount", STORAGE], check=False)
        if self.loop:
            subprocess.run(["losetup", "-d", self.loop], check=False)
        subprocess.run(["umount", BACKING], check=False)
        super().tearDown()

    def leave_room(self, size):
        """The free blocks of the file system made holes in the image (the
        loop device's discard), then the tmpfs below filled but for size
        bytes."""
        # (An error of an earlier run that no sync has reported yet is
        # reported here: passed over.)
        subprocess.run(["sync", "-f", STORAGE], check=False, stderr=subprocess.DEVNULL)
        subprocess.run(["fstrim", STORAGE], check=True)
        free = os.statvfs(BACKING)
        room = free.f_bavail * free.f_frsize - size
        with open(FILL, "wb") as fill:
            block = b"\xaa" * (1 << 20)
            while room >= len(block):
                fill.write(block)
                room -= len(block)

    def heal(self):
        """The stick writes again."""
        os.unlink(FILL)

    def assertWhole(self):
        """Every photo there once, whole, under a name of its own, and
        recorded once."""
        found = {}
        for name in os.listdir(TARGET):
            found[name] = appliance.read(os.path.join(TARGET, name))
        self.assertEqual(sorted(found.values()), sorted(self.photos.values()))
        lines = appliance.read(RECORD).decode().splitlines()
        self.assertEqual(sorted(line.split("\t")[2] for line in lines), sorted(found))

    def dump(self, syncfs_told=None):
        argv = [world.MEDIAPULL, "-d", STORAGE]
        if syncfs_told is None:
            return appliance.run(argv)
        # As a kernel before 5.8: the file system's sync returns 0 whatever
        # happened (here it does not even write: each copy's sync does).
        log = os.path.join(world.STATE, "strace.log")
        asan = [os.environ.get("ASAN_OPTIONS", ""), "detect_leaks=0"]
        result = appliance.run(["strace", "-qq", "-f", "-o", log,
                                "-e", "trace=syncfs,sync_file_range",
                                "-e", "inject=syncfs:retval=0", *argv],
                               env={"ASAN_OPTIONS": ":".join(filter(None, asan))})
        syncfs_told.extend(appliance.read(log).decode().splitlines())
        return result

    def check_failed_run(self, result, zeros):
        """What a run that met the write error leaves: its failed batch
        named nothing, each copy of it told, the count at the end; what it
        named is whole and recorded; the zero-filled files an older run left
        (zeros) are still there, replaced by nothing."""
        self.assertEqual(result.returncode, 1, result)
        lines = result.stderr.decode().splitlines()
        match = re.fullmatch(r"Fail to copy (\d+) of 60 files\.", lines[-1])
        self.assertTrue(match, lines)
        failed = int(match.group(1))
        self.assertGreater(failed, 0)
        # The location's last sync may meet the record's own write error.
        self.assertLessEqual(set(lines[:-1]), {
            "error:: " + appliance.error_text("ENOSPC"),
            "Fail to write the copies to the storage: %s." % appliance.error_text("ENOSPC")})
        self.assertIn("error:: " + appliance.error_text("ENOSPC"), lines)
        for name in zeros:
            self.assertEqual(appliance.read(os.path.join(TARGET, name)), bytes(1 << 20), name)
        named = sorted(set(os.listdir(TARGET)) - set(zeros))
        self.assertEqual(len(named), 60 - failed)
        recorded = appliance.read(RECORD).decode().splitlines() if os.path.exists(RECORD) else []
        self.assertEqual(sorted(line.split("\t")[2] for line in recorded), named)
        # Nothing under a full name but whole photos.
        contents = set(self.photos.values())
        for name in named:
            self.assertIn(appliance.read(os.path.join(TARGET, name)), contents, name)
        return failed

    def test_a_failed_batch_names_nothing_and_the_retry_copies_the_rest(self):
        for syncfs_ignored in (False, True):
            with self.subTest(syncfs_reports=not syncfs_ignored):
                calls = [] if syncfs_ignored else None
                # Nothing at all can be written; then room for the first
                # batch (32 MiB) and not the second.
                for room in (0, 48 << 20):
                    for name in os.listdir(TARGET):
                        os.unlink(os.path.join(TARGET, name))
                    appliance.remove(RECORD)
                    # Where nothing can be written: zero-filled copies, as a
                    # kernel before 5.8 let an older version name them.
                    zeros = ["IMG_%04d.JPG" % i for i in range(5)] if room == 0 else []
                    for name in zeros:
                        appliance.write(os.path.join(TARGET, name), bytes(1 << 20))
                    self.leave_room(room)
                    failed = self.check_failed_run(self.dump(calls), zeros)
                    self.assertEqual(failed == 60, room == 0)
                    if calls is not None:
                        # The error came from each copy's own sync.
                        self.assertTrue(any(re.search(r"sync_file_range\(.*= -1 ENOSPC", call)
                                            for call in calls), calls)
                        self.assertFalse(any("syncfs(" in c and "= -1" in c for c in calls))
                        calls.clear()
                    self.heal()
                    result = self.dump(calls)
                    self.assertEqual((result.returncode, result.stderr), (0, b""))
                    self.assertWhole()
                    self.assertFalse(os.listdir(MUSICDUMP + "/.mediapull-work")
                                     if os.path.isdir(MUSICDUMP + "/.mediapull-work") else [])


if __name__ == "__main__":
    appliance.main()
