"""mediapull -d end to end through a real FUSE mount of a fixture device."""

import os
import stat
import subprocess
import time

import appliance
import mediapull_world as world
from mediapull_world import STORAGE, mediapull

UUID = "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678"
OTHER = "ffffffffffffffffffffffffffffffffffffffff"
MOUNT_POINT = "/tmp/idevice_" + UUID
TARGET = STORAGE + "/.gtkpod/musicdump/DCIM"
PROGRESS = world.STATE + "/progress"
MOUNT_TRY = b"Try to mount iPhone/iPodTouch...\n"
UNMOUNT_TRY = b"Try to unmount iPhone/iPodTouch...\n"
FINISH = "100\nFinish copying data from iPhone/iPodTouch"
CANT_MOUNT = b"Fail to dump media. Can't mount iPhone/iPodTouch(%s) on %s.\n" % (
    UUID.encode(), MOUNT_POINT.encode())


def find_order(root):
    """The file paths below root/DCIM in the order find prints them."""
    listing = subprocess.run(["find", os.path.join(root, "DCIM"), "-type", "f"],
                             capture_output=True, check=True).stdout.decode()
    return [os.path.relpath(line, root) for line in listing.splitlines()]


class Dump(world.World):
    def setUp(self):
        super().setUp()
        world.devices(world.device_line(OTHER, id=1), world.device_line(UUID, id=2))
        world.podtool()

    def media(self, files):
        return world.fixture(UUID, files)

    def assertGone(self):
        self.assertEqual([m for m in world.mounts() if m[0].startswith("/tmp/")], [])
        self.assertEqual(os.listdir("/tmp"), [])

    def test_a_full_dump_copies_every_file_and_tells_its_progress(self):
        big = os.urandom((5 << 20) + 3)
        files = {"DCIM/100APPLE/IMG_0001.JPG": big,
                 "DCIM/100APPLE/IMG_0002.MOV": os.urandom(1000003),
                 "DCIM/101APPLE/IMG_0001.JPG": b"the other one of the same name",
                 "DCIM/empty": b""}
        root = self.media(files)
        order = find_order(root)
        world.podtool(progress="60\nfrom the script")
        result, contents = world.traced(PROGRESS, "-d", STORAGE, "-p", PROGRESS)
        self.assertRun(result, 0, MOUNT_TRY + UNMOUNT_TRY)

        self.assertEqual(world.ifuse_calls(), ["%s -u %s -o allow_other" % (MOUNT_POINT, UUID)])
        self.assertEqual(world.podtool_calls(), [{
            "args": ["-m", MOUNT_POINT, "-p", PROGRESS, "-s", "4", "--max-percent", "100",
                     "dump"],
            "home": STORAGE, "progress_found": "0\nmounting.. 1 times",
            "dcim": sorted(files)}])
        names = [os.path.basename(path) for path in reversed(order)]
        self.assertEqual(contents, ["0\nmounting.. 1 times"] +
                         ["%d\nCopying %s" % (value, name)
                          for value, name in zip((70, 80, 90, 100), names)] + [FINISH])
        self.assertEqual(appliance.read(PROGRESS).decode(), FINISH)

        # Of the two of the same name, the one the search printed later is
        # copied first, under the name; the other gets a variant of its own.
        earlier, later = [path for path in order if path.endswith("IMG_0001.JPG")]
        expected = {"IMG_0001.JPG": files[later], "IMG_0001~1.JPG": files[earlier],
                    "IMG_0002.MOV": files["DCIM/100APPLE/IMG_0002.MOV"], "empty": b""}
        self.assertEqual(sorted(os.listdir(TARGET)), sorted(expected))
        for name, data in expected.items():
            self.assertEqual(appliance.read(os.path.join(TARGET, name)), data, name)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(TARGET, name)).st_mode), 0o644)
        self.assertGone()
        self.assertEqual(sorted(find_order(root)), sorted(files))  # the device keeps its files

    def test_progress_from_what_the_script_leaves(self):
        files = {"DCIM/%d.JPG" % i: b"%d" % i for i in range(4)}
        self.media(files)
        cases = [({}, [25, 50, 75, 100]),  # the script leaves the last mount try's content
                 ({"progress": "  37.5 percent"}, [53, 68, 84, 100]),
                 ({"remove_progress": True}, [0, 0, 0, 0]),
                 ({"progress": "nan"}, [0, 0, 0, 0])]
        for told, values in cases:
            with self.subTest(told=told):
                appliance.remove(TARGET)
                world.podtool(**told)
                result, contents = world.traced(PROGRESS, "-d", STORAGE, "-p", PROGRESS)
                self.assertEqual(result.returncode, 0)
                self.assertEqual([int(c.split("\n")[0]) for c in contents[1:-1]], values)
                self.assertEqual(contents[-1], FINISH)

    def test_without_a_progress_file_and_with_a_chosen_device(self):
        root = world.fixture(OTHER, {"DCIM/a.JPG": b"a"})
        self.assertRun(mediapull("-u", OTHER, "-d", STORAGE, "-M", "7"), 0, MOUNT_TRY + UNMOUNT_TRY)
        self.assertEqual([c["args"] for c in world.podtool_calls()],
                         [["-m", "/tmp/idevice_" + OTHER, "dump"]])
        self.assertEqual(appliance.read(TARGET + "/a.JPG"), b"a")
        self.assertFalse(os.path.exists(PROGRESS))
        self.assertGone()
        self.assertTrue(os.path.exists(root + "/DCIM/a.JPG"))

    def test_nothing_is_copied_without_the_dump_scripts_folder(self):
        self.media({"DCIM/a.JPG": b"a"})
        world.podtool(musicdump=False)
        result, contents = world.traced(PROGRESS, "-d", STORAGE, "-p", PROGRESS)
        self.assertRun(result, 0, MOUNT_TRY + UNMOUNT_TRY)
        self.assertEqual(contents, ["0\nmounting.. 1 times", FINISH])
        self.assertFalse(os.path.exists(STORAGE + "/.gtkpod"))

    def test_a_device_without_media(self):
        self.media({"Other/file": b"x"})
        result, contents = world.traced(PROGRESS, "-d", STORAGE, "-p", PROGRESS, "-M", "50")
        self.assertRun(result, 0, MOUNT_TRY + UNMOUNT_TRY,  # find's own complaint
                       b"/bin/find: \xe2\x80\x98%s/DCIM\xe2\x80\x99: No such file or directory\n"
                       % MOUNT_POINT.encode())
        self.assertEqual(world.podtool_calls()[0]["args"][4:8], ["-s", "0", "--max-percent", "50"])
        self.assertEqual(contents, ["0\nmounting.. 1 times",
                                    "50\nFinish copying data from iPhone/iPodTouch"])
        self.assertEqual(os.listdir(TARGET), [])

    def test_mount_retries(self):
        self.media({"DCIM/a.JPG": b"a"})
        world.ifuse_mode("fail-first 2")
        result, contents = world.traced(PROGRESS, "-d", STORAGE, "-p", PROGRESS)
        self.assertRun(result, 0, MOUNT_TRY * 3 + UNMOUNT_TRY)
        self.assertEqual(contents[:3], ["0\nmounting.. %d times" % n for n in (1, 2, 3)])
        self.assertEqual(world.podtool_calls()[0]["progress_found"], "0\nmounting.. 3 times")
        self.assertEqual(appliance.read(TARGET + "/a.JPG"), b"a")
        self.assertGone()

    def test_a_device_that_never_mounts(self):
        self.media({"DCIM/a.JPG": b"a"})
        world.ifuse_mode("fail")  # each try leaves a file in the mount point
        self.assertRun(mediapull("-d", STORAGE, "-p", PROGRESS), 255, MOUNT_TRY * 3 + CANT_MOUNT)
        self.assertEqual(len(world.ifuse_calls()), 3)
        self.assertEqual(appliance.read(PROGRESS), b"0\nmounting.. 3 times")
        self.assertEqual(world.podtool_calls(), [])
        self.assertGone()  # removed with what it held

    def test_a_tmp_that_is_a_symbolic_link(self):
        # The table lists the real path, /var/tmp/idevice_<UUID>: the mount
        # must still be found, and a mount never removed through.
        root = self.media({"DCIM/keep.JPG": b"precious"})
        linked = "/var/tmp/idevice_" + UUID
        for mode, status, stdout in ((None, 0, MOUNT_TRY + UNMOUNT_TRY),
                                     ("other-type", 255, MOUNT_TRY * 3 + CANT_MOUNT)):
            with self.subTest(mode=mode):
                appliance.remove(TARGET)
                appliance.remove(world.STATE + "/ifuse.mode")
                if mode:
                    world.ifuse_mode(mode)
                self.assertRun(world.mediapull_with_tmp_link("-d", STORAGE), status, stdout)
                self.assertEqual(appliance.read(root + "/DCIM/keep.JPG"), b"precious")
                if status == 0:
                    self.assertEqual(appliance.read(TARGET + "/keep.JPG"), b"precious")
                    self.assertFalse(os.path.lexists(linked))
                appliance.remove(linked)

    def test_a_mount_the_table_does_not_show_is_never_removed_through(self):
        # Right before the removal the file system itself is asked.
        root = self.media({"DCIM/keep.JPG": b"precious"})
        empty = appliance.write(world.STATE + "/empty-table", b"")
        self.assertRun(world.mediapull_alone("-d", STORAGE, table=empty), 255,
                       MOUNT_TRY * 3 + CANT_MOUNT)
        self.assertEqual(len(world.ifuse_calls()), 3)
        self.assertEqual(appliance.read(root + "/DCIM/keep.JPG"), b"precious")
        self.assertTrue(os.path.isdir(MOUNT_POINT))

    def test_an_unreadable_mount_table(self):
        self.media({"DCIM/a.JPG": b"a"})
        unreadable = world.unreadable()
        fail = b"Fail to read data from /proc/mounts\n"
        with self.subTest("mount"):
            result = world.mediapull_alone("-d", STORAGE, "-p", PROGRESS, table=unreadable)
            self.assertRun(result, 255, MOUNT_TRY + fail + CANT_MOUNT)
            self.assertEqual(len(world.ifuse_calls()), 1)  # no further try
            self.assertEqual(appliance.read(PROGRESS), b"0\nmounting.. 1 times")
            self.assertTrue(os.path.isdir(MOUNT_POINT))  # left in place
            self.assertEqual(world.podtool_calls(), [])
        appliance.remove(MOUNT_POINT)
        with self.subTest("unmount"):
            world.podtool(hide_mounts=unreadable)  # after the mount, before the unmount
            result = world.mediapull_alone("-d", STORAGE)
            self.assertRun(result, 0, MOUNT_TRY + UNMOUNT_TRY + fail)
            self.assertEqual(appliance.read(TARGET + "/a.JPG"), b"a")

    def test_a_mount_of_another_type_is_left_alone_with_the_files_it_shows(self):
        root = self.media({"DCIM/keep.JPG": b"precious"})
        world.ifuse_mode("other-type")
        self.assertRun(mediapull("-d", STORAGE), 255, MOUNT_TRY * 3 + CANT_MOUNT)
        self.assertIn((MOUNT_POINT, "fuse.other"), world.mounts())
        self.assertEqual(appliance.read(MOUNT_POINT + "/DCIM/keep.JPG"), b"precious")
        self.assertEqual(appliance.read(root + "/DCIM/keep.JPG"), b"precious")

    def test_an_unmount_that_never_succeeds(self):
        self.media({"DCIM/a.JPG": b"a"})
        world.podtool(hold_mount=True)
        started = time.monotonic()
        result, contents = world.traced(PROGRESS, "-d", STORAGE, "-p", PROGRESS)
        self.assertGreaterEqual(time.monotonic() - started, 3)  # three 1-second pauses
        self.assertRun(result, 0, MOUNT_TRY + UNMOUNT_TRY * 3)
        self.assertEqual(contents[-1], FINISH)
        self.assertIn((MOUNT_POINT, "fuse.ifuse"), world.mounts())

    def test_a_copy_that_fails_midway_leaves_no_cut_file(self):
        self.media({"DCIM/big.MOV": os.urandom(3 << 20), "DCIM/small.JPG": b"small"})
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "small", STORAGE], check=True)
        try:
            result = mediapull("-d", STORAGE)
            self.assertEqual(result.returncode, 1)
            self.assertEqual(result.stderr, b"error:: No space left on device\n"
                                            b"Fail to copy 1 of 2 files.\n")
            self.assertIn(MOUNT_POINT.encode() + b"/DCIM/big.MOV\n", result.stdout)
            self.assertEqual(os.listdir(TARGET), ["small.JPG"])
        finally:
            subprocess.run(["umount", STORAGE], check=True)

    def test_long_names_cut_at_the_destination_and_refused_at_the_source(self):
        location = STORAGE + "/" + "l" * 80
        os.makedirs(location + "/.gtkpod/musicdump")
        world.podtool(musicdump=False)
        fits = "f" * 190  # its source path fits, its destination does not
        too_long = "t" * 200  # with the folder, its source path does not fit
        self.media({"DCIM/" + fits: b"fits", "DCIM/sub/" + too_long: b"too long"})
        result = mediapull("-d", location)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b"error:: %s\nFail to copy 1 of 2 files.\n"
                         % appliance.error_text("ENAMETOOLONG").encode())
        cut = (location + "/.gtkpod/musicdump/DCIM/" + fits)[:255]
        self.assertEqual(os.listdir(location + "/.gtkpod/musicdump/DCIM"), [os.path.basename(cut)])
        self.assertEqual(appliance.read(cut), b"fits")

    def test_names_holding_line_feeds_never_reach_files_off_the_device(self):
        files = {"DCIM/plain.JPG": b"plain",
                 "DCIM/abs\n/etc/shadow": b"device file",        # a rest that is absolute
                 "DCIM/rel\netc/shadow": b"device file",         # and one that is relative
                 "DCIM/via\n%s/DCIM/link/shadow" % MOUNT_POINT: b"device file"}  # through a link
        root = self.media(files)
        os.symlink("/etc", root + "/DCIM/link")
        result = mediapull("-d", STORAGE, cwd="/")
        self.assertEqual(result.returncode, 1)  # the pieces that name no file on the device
        self.assertEqual(sorted(os.listdir(TARGET)), ["plain.JPG"])
        # The piece through the link is refused at the link, before any open.
        self.assertIn(b"error:: %s\n" % appliance.error_text("ELOOP").encode(), result.stderr)

    def test_a_fifo_reached_through_a_line_feed_is_refused_without_waiting(self):
        root = self.media({"DCIM/plain.JPG": b"plain",
                           "DCIM/x\n%s/DCIM/fifo" % MOUNT_POINT: b"device file"})
        os.mkfifo(root + "/DCIM/fifo")
        result = mediapull("-d", STORAGE, timeout=30)
        self.assertEqual(result.returncode, 1)
        self.assertIn(("\n%s/DCIM/fifo\n" % MOUNT_POINT).encode(), result.stdout)
        self.assertIn(b"error:: Invalid argument\n", result.stderr)
        self.assertEqual(sorted(os.listdir(TARGET)), ["plain.JPG"])
        self.assertGone()


if __name__ == "__main__":
    appliance.main()
