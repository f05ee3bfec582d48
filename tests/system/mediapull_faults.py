"""mediapull -d with a device that goes away in the middle of the dump: the
fake ifuse's file system is killed while a file is being copied."""

import os
import signal
import subprocess
import sys
import time

import appliance
import mediapull_world as world
from mediapull_world import STORAGE

UUID = "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678"
MOUNT_POINT = "/tmp/idevice_" + UUID
TARGET = STORAGE + "/.gtkpod/musicdump/DCIM"
SIZE = 256 << 20  # sparse on the fixture side; long enough to copy that the end is met midway


def fuse_servers():
    """Process ids of the bindfs processes that serve the device's mount."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as cmdline:
                    argv = cmdline.read().split(b"\0")
            except OSError:
                continue
            if argv[0].endswith(b"bindfs") and MOUNT_POINT.encode() in argv:
                found.append(int(entry))
    return found


class Vanishing(world.World):
    def test_the_device_vanishes_during_the_copy(self):
        world.devices(world.device_line(UUID))
        world.podtool()
        root = world.fixture(UUID, {})
        names = ["IMG_%04d.MOV" % i for i in range(4)]
        for name in names:
            os.makedirs(root + "/DCIM", exist_ok=True)
            with open(root + "/DCIM/" + name, "wb") as movie:
                movie.truncate(SIZE)

        run = subprocess.Popen([world.MEDIAPULL, "-d", STORAGE], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
        # The first destination file appears as its copy starts.
        deadline = time.monotonic() + 60
        while not (os.path.isdir(TARGET) and os.listdir(TARGET)):
            self.assertIsNone(run.poll(), "mediapull ended before copying")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.001)
        servers = fuse_servers()
        self.assertTrue(servers)
        for pid in servers:
            os.kill(pid, signal.SIGKILL)
        stdout, stderr = run.communicate(timeout=120)

        self.assertEqual(run.returncode, 1, stderr)  # ended on its own, files failed
        self.assertTrue(stdout.startswith(b"Try to mount iPhone/iPodTouch...\n"), stdout)
        self.assertTrue(stdout.endswith(b"Try to unmount iPhone/iPodTouch...\n"), stdout)
        # Each file that could not be copied is named, with the reason.
        failed = [line for line in stdout.decode().splitlines() if line.startswith(MOUNT_POINT)]
        self.assertTrue(failed, stdout)
        # A read in flight as the server dies fails with ECONNABORTED, any
        # later one with ENOTCONN.
        lost = {"error:: " + appliance.error_text(name) for name in ("ENOTCONN", "ECONNABORTED")}
        lines = stderr.decode().splitlines()
        self.assertEqual(lines[-1], "Fail to copy %d of %d files." % (len(failed), len(names)))
        self.assertEqual(len(lines), len(failed) + 1, lines)
        self.assertLessEqual(set(lines[:-1]), lost, lines)
        # No file cut short under a full name, nor a temporary one: what is
        # there is whole.
        copied = os.listdir(TARGET)
        print("\n%d copied whole, %d named as failed" % (len(copied), len(failed)),
              file=sys.stderr)
        self.assertEqual(len(copied) + len(failed), len(names))
        for name in copied:
            self.assertEqual(os.path.getsize(os.path.join(TARGET, name)), SIZE, name)
        # The dead mount is gone and the device's files are as they were.
        self.assertNotIn(MOUNT_POINT, [target for target, _ in world.mounts()])
        self.assertEqual(os.listdir("/tmp"), [])
        self.assertEqual(sorted(os.listdir(root + "/DCIM")), names)


if __name__ == "__main__":
    appliance.main()
