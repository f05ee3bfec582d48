"""mediapull as people use it: current phones, junk in the device list, names
reused across folders, dumps that are stopped or left mounted, a progress
file polled while it changes, dates past 2038, a stick laid out by someone
else."""

import os
import signal
import stat
import socket
import subprocess
import threading
import time

import appliance
import mediapull_world as world
from mediapull_world import STORAGE, mediapull

OLD = "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678"
NEW = "00008030-001A2D8E3C0A802E"
TARGET = STORAGE + "/.gtkpod/musicdump/DCIM"
PROGRESS = world.STATE + "/progress"
MOUNT_TRY = b"Try to mount iPhone/iPodTouch...\n"
UNMOUNT_TRY = b"Try to unmount iPhone/iPodTouch...\n"
FINISH = "100\nFinish copying data from iPhone/iPodTouch"
STOPPED = "\nStopped copying data from iPhone/iPodTouch"


def point(uuid):
    return "/tmp/idevice_" + uuid


def mounted_points():
    return [m for m in world.mounts() if m[0].startswith("/tmp/")]


class Devices(world.World):
    def test_current_and_old_identifiers_list_select_and_mount(self):
        world.devices(world.device_line(OLD, id=1, location=0x1D100000),
                      world.device_line(NEW, id=2, location=0x14100000))
        self.assertRun(mediapull("-l"), 0,
                       b"ID:2\tProdID:0x12a8\tLocation:0x14100000\tSerial:%s\n"
                       b"ID:1\tProdID:0x12a8\tLocation:0x1d100000\tSerial:%s\n"
                       % (NEW.encode(), OLD.encode()))
        world.podtool()
        for uuid in (OLD, NEW):
            world.fixture(uuid, {"DCIM/%s.JPG" % uuid: uuid.encode()})
        for args, uuid in ((["-u", NEW], NEW), (["-u", OLD], OLD), ([], NEW)):
            with self.subTest(args=args):
                appliance.remove(STORAGE + "/.gtkpod")
                appliance.remove(world.STATE + "/ifuse.log")
                self.assertRun(mediapull(*args, "-d", STORAGE), 0, MOUNT_TRY + UNMOUNT_TRY)
                self.assertEqual(world.ifuse_calls(),
                                 ["%s -u %s -o allow_other" % (point(uuid), uuid)])
                self.assertEqual(os.listdir(TARGET), [uuid + ".JPG"])
                self.assertEqual(mounted_points(), [])

    def test_an_entry_without_a_serial_is_never_the_chosen_device(self):
        world.podtool()
        world.fixture(NEW, {"DCIM/a.JPG": b"a"})
        overlong = world.device_line("x" * 10) + " " + "y" * 150  # its rest has no serial
        cases = [
            ("trailing blank line", [world.device_line(NEW), ""], NEW),
            ("broken last line", [world.device_line(NEW), "<MuxDevice: ID 3 Serial '' >"], NEW),
            ("overlong last line", [world.device_line(NEW), overlong], "x" * 10),
            ("nothing but junk", ["", "Found no devices"], None),
        ]
        for name, lines, uuid in cases:
            with self.subTest(name):
                appliance.remove(STORAGE + "/.gtkpod")
                appliance.remove(world.STATE + "/ifuse.log")
                world.devices(*lines)
                result = mediapull("-d", STORAGE)
                if uuid is None:
                    self.assertRun(result, 255, b"Fail to dump media. Havn't any available "
                                                b"iPhone/iPodTouch.\n")
                    self.assertEqual(world.ifuse_calls(), [])
                else:
                    self.assertEqual([c.split()[2] for c in world.ifuse_calls()][:1], [uuid])
                self.assertEqual(os.listdir("/tmp"), [])


class Copies(world.World):
    def setUp(self):
        super().setUp()
        world.devices(world.device_line(OLD))
        world.podtool()

    def test_names_reused_across_folders_all_arrive_under_variants(self):
        files = {"DCIM/%dAPPLE/IMG_0001.JPG" % folder: b"folder %d" % folder
                 for folder in range(100, 104)}
        files["DCIM/104APPLE/IMG_0001~1.JPG"] = b"a name like a variant"
        files["DCIM/104APPLE/README"] = b"no extension"
        files["DCIM/105APPLE/README"] = b"no extension either"
        world.fixture(OLD, files)
        result = mediapull("-d", STORAGE, "-p", PROGRESS)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        names = sorted(os.listdir(TARGET))
        self.assertEqual(len(names), len(files))
        self.assertEqual(sorted(appliance.read(os.path.join(TARGET, n)) for n in names),
                         sorted(files.values()))
        for name in names:  # a device's own "~1" name may itself need a variant
            self.assertRegex(name, r"^(IMG_0001(~\d+)*\.JPG|README(~1)?)$")
        self.assertEqual([n for n in names if n.startswith("README")], ["README", "README~1"])

    def test_a_name_cut_to_fit_keeps_its_extension_and_whole_characters(self):
        location = STORAGE + "/" + "l" * 80
        os.makedirs(location + "/.gtkpod/musicdump")
        world.podtool(musicdump=False)
        stem = "\u00e9" * 90  # 180 bytes: too long for the 137 bytes left beside the location
        world.fixture(OLD, {"DCIM/%s.HEIC" % stem: b"photo", "DCIM/1/%s.HEIC" % stem: b"other"})
        result = mediapull("-d", location)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        target = location + "/.gtkpod/musicdump/DCIM"
        room = 255 - len(target.encode()) - 1
        names = sorted(os.listdir(target))
        self.assertEqual(names, sorted([stem[:(room - 5) // 2] + ".HEIC",
                                        stem[:(room - 7) // 2] + "~1.HEIC"]))
        for name in names:
            self.assertLessEqual(len((target + "/" + name).encode()), 255)

    def test_failures_are_counted_and_the_copies_synced_before_the_end(self):
        world.fixture(OLD, {"DCIM/big.MOV": os.urandom(3 << 20), "DCIM/a.JPG": b"a",
                            "DCIM/b.JPG": b"b"})
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "small", STORAGE], check=True)
        try:
            log = os.path.join(world.STATE, "sync.log")
            # The leak checker cannot work under a tracer (a sanitizer build).
            asan = [os.environ.get("ASAN_OPTIONS", ""), "detect_leaks=0"]
            result = appliance.run(["strace", "-qq", "-e", "trace=syncfs,rename,renameat2",
                                    "-o", log, world.MEDIAPULL, "-d", STORAGE, "-p", PROGRESS],
                                   env={"ASAN_OPTIONS": ":".join(filter(None, asan))})
            self.assertEqual(result.returncode, 1)
            self.assertEqual(result.stderr, b"error:: No space left on device\n"
                                            b"Fail to copy 1 of 3 files.\n")
            self.assertEqual(sorted(os.listdir(TARGET)), ["a.JPG", "b.JPG"])  # nothing cut
            self.assertEqual(appliance.read(PROGRESS).decode(), FINISH)
            calls = appliance.read(log).decode().splitlines()
            syncs = [i for i, call in enumerate(calls) if call.startswith("syncfs(")]
            names = [i for i, call in enumerate(calls) if '"a.JPG"' in call or '"b.JPG"' in call]
            finish = [i for i, call in enumerate(calls) if PROGRESS + '"' in call]
            self.assertEqual(len(names), 2, calls)
            # The data on the storage before the names, the names before the end.
            self.assertTrue(any(s < names[0] for s in syncs), calls)
            self.assertTrue(any(names[-1] < s < finish[-1] for s in syncs), calls)
        finally:
            subprocess.run(["umount", STORAGE], check=True)

    def test_files_dated_past_2038_are_examined_and_copied(self):
        stamp = 2191000000  # June 2039
        root = world.fixture(OLD, {"DCIM/100APPLE/IMG_2039.JPG": b"future"})
        for path in (root + "/DCIM/100APPLE/IMG_2039.JPG", root + "/DCIM/100APPLE",
                     root + "/DCIM", root, STORAGE):
            os.utime(path, (stamp, stamp))
        self.assertRun(mediapull("-d", STORAGE), 0, MOUNT_TRY + UNMOUNT_TRY)
        self.assertEqual(appliance.read(TARGET + "/IMG_2039.JPG"), b"future")


class Stops(world.World):
    SIZE = 256 << 20  # sparse on the device: long enough to copy that a stop meets it

    def setUp(self):
        super().setUp()
        world.devices(world.device_line(OLD))
        world.podtool()

    def start(self, *args):
        return subprocess.Popen([world.MEDIAPULL, "-d", STORAGE, "-p", PROGRESS, *args],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def wait_until(self, run, condition, what):
        deadline = time.monotonic() + 60
        while not condition():
            self.assertIsNone(run.poll(), "mediapull ended before " + what)
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.001)

    def assertStopped(self, run, signal_number, stdout_start):
        stdout, stderr = run.communicate(timeout=30)
        self.assertEqual((run.returncode, stderr), (128 + signal_number, b""))
        self.assertTrue(stdout.startswith(stdout_start), stdout)
        self.assertEqual(mounted_points(), [])
        self.assertEqual(os.listdir("/tmp"), [])
        content = appliance.read(PROGRESS).decode()
        self.assertTrue(content.endswith(STOPPED), content)
        return int(content.split("\n")[0])

    def test_a_stop_during_a_copy_leaves_no_cut_file_and_no_mount(self):
        root = world.fixture(OLD, {})
        os.makedirs(root + "/DCIM")
        for i in range(4):
            with open(root + "/DCIM/IMG_%04d.MOV" % i, "wb") as movie:
                movie.truncate(self.SIZE)
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=number.name):
                appliance.remove(STORAGE + "/.gtkpod")
                run = self.start()
                self.wait_until(run, lambda: os.path.isdir(TARGET) and os.listdir(TARGET),
                                "copying")
                run.send_signal(number)
                reached = self.assertStopped(run, number, MOUNT_TRY)
                copied = os.listdir(TARGET)
                self.assertLess(len(copied), 4)
                for name in copied:  # whole ones only, no temporary file
                    self.assertRegex(name, r"^IMG_\d{4}\.MOV$")
                    self.assertEqual(os.path.getsize(os.path.join(TARGET, name)), self.SIZE)
                self.assertEqual(reached, 25 * len(copied))

    def test_a_stop_during_the_dump_script_ends_it_at_once(self):
        world.fixture(OLD, {"DCIM/a.JPG": b"a"})
        world.podtool(sleep=60)
        run = self.start()
        self.wait_until(run, lambda: world.podtool_calls(), "the dump script")
        started = time.monotonic()
        run.send_signal(signal.SIGTERM)
        self.assertEqual(self.assertStopped(run, signal.SIGTERM, MOUNT_TRY), 0)
        self.assertLess(time.monotonic() - started, 10)
        self.assertFalse(os.path.exists(TARGET))

    def test_a_leftover_mount_is_recovered_and_nothing_else_is(self):
        world.fixture(OLD, {"DCIM/keep.JPG": b"precious"})
        os.mkdir(point(OLD))
        subprocess.run(["/usr/bin/ifuse", point(OLD), "-u", OLD, "-o", "allow_other"], check=True)
        self.assertIn((point(OLD), "fuse.ifuse"), world.mounts())
        self.assertRun(mediapull("-d", STORAGE), 0, UNMOUNT_TRY + MOUNT_TRY + UNMOUNT_TRY)
        self.assertEqual(appliance.read(TARGET + "/keep.JPG"), b"precious")
        self.assertEqual(mounted_points(), [])
        self.assertEqual(os.listdir("/tmp"), [])

        # Held by a dump of the same device that is still running: left alone.
        os.mkdir(point(OLD))
        subprocess.run(["/usr/bin/ifuse", point(OLD), "-u", OLD, "-o", "allow_other"], check=True)
        held = b"Fail to dump media. iPhone/iPodTouch(%s) is being dumped by another run.\n" % (
            OLD.encode())
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as claim:
            claim.bind("\0mediapull-" + OLD)
            self.assertRun(mediapull("-d", STORAGE), 255, held)
            self.assertIn((point(OLD), "fuse.ifuse"), world.mounts())
            # Without a mount point there, the claim is still refused: no
            # second dump mounts and copies beside the first.
            subprocess.run(["umount", point(OLD)], check=True)
            os.rmdir(point(OLD))
            calls = len(world.ifuse_calls())
            self.assertRun(mediapull("-d", STORAGE), 255, held)
            self.assertEqual(os.listdir("/tmp"), [])
            self.assertEqual(len(world.ifuse_calls()), calls)

        # Another kind of mount there is refused, with its files.
        cant = b"Fail to dump media. Can not create %s.\n" % point(OLD).encode()
        os.mkdir(point(OLD))
        subprocess.run(["bindfs", "-o", "subtype=other", world.STATE + "/fixtures/" + OLD,
                        point(OLD)], check=True)
        self.assertRun(mediapull("-d", STORAGE), 255, cant)
        self.assertIn((point(OLD), "fuse.other"), world.mounts())
        self.assertEqual(appliance.read(point(OLD) + "/DCIM/keep.JPG"), b"precious")
        subprocess.run(["umount", point(OLD)], check=True)


MUSICDUMP = STORAGE + "/.gtkpod/musicdump"
RECORD = MUSICDUMP + "/.mediapull.record"
WORK = MUSICDUMP + "/.mediapull-work"
OUTSIDE = "/etc/appliance.d"  # a directory of the appliance that links point into


def tree(root):
    """Every name under root with its type, size, mode and content: what a
    write, a removal or an append there would change."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            status = os.lstat(path)
            data = appliance.read(path) if stat.S_ISREG(status.st_mode) else None
            found[os.path.relpath(path, root)] = (stat.S_IFMT(status.st_mode), status.st_size,
                                                  stat.S_IMODE(status.st_mode), data)
    return found


class UntrustedStick(world.World):
    """The storage stick is someone else's: whatever stands below the
    location is never followed through a link, and a link or an odd file on
    the dump's way fails its copies, named, with nothing done outside."""

    FILES = {"DCIM/100APPLE/IMG_0001.JPG": b"one", "DCIM/100APPLE/IMG_0002.JPG": b"two"}

    def setUp(self):
        super().setUp()
        world.devices(world.device_line(OLD))
        world.podtool(musicdump=False)  # the stick is laid out by each test
        world.fixture(OLD, self.FILES)
        appliance.remove(OUTSIDE)
        self.cleanup_path(OUTSIDE)
        # What following a link would reach: a layout a dump could use.
        os.makedirs(OUTSIDE + "/musicdump/DCIM")
        os.makedirs(OUTSIDE + "/DCIM")
        appliance.write(OUTSIDE + "/record", b"kept\n")
        appliance.write(OUTSIDE + "/musicdump/.mediapull.record", b"kept\n")
        self.before = tree(OUTSIDE)

    def assertOutsideUntouched(self):
        self.assertEqual(tree(OUTSIDE), self.before)

    def test_a_link_or_an_odd_file_on_the_way_fails_the_copies_and_is_named(self):
        eloop = appliance.error_text("ELOOP")
        cases = [
            (".gtkpod", lambda: os.symlink(OUTSIDE, STORAGE + "/.gtkpod"),
             STORAGE + "/.gtkpod", eloop),
            (".gtkpod dangling", lambda: os.symlink(OUTSIDE + "/none", STORAGE + "/.gtkpod"),
             STORAGE + "/.gtkpod", eloop),
            ("musicdump", lambda: os.symlink(OUTSIDE + "/musicdump", MUSICDUMP),
             MUSICDUMP, eloop),
            ("DCIM", lambda: os.symlink(OUTSIDE + "/DCIM", TARGET), TARGET, eloop),
            ("DCIM a FIFO", lambda: os.mkfifo(TARGET), TARGET,
             appliance.error_text("ENOTDIR")),
            ("record", lambda: os.symlink(OUTSIDE + "/record", RECORD), RECORD, eloop),
            ("record a FIFO", lambda: os.mkfifo(RECORD), RECORD,
             appliance.error_text("EINVAL")),
            ("record a device", lambda: os.mknod(RECORD, 0o666 | stat.S_IFCHR, os.makedev(1, 3)),
             RECORD, appliance.error_text("EINVAL")),
            ("record a directory", lambda: os.mkdir(RECORD), RECORD,
             appliance.error_text("EISDIR")),
            ("work folder", lambda: os.symlink(OUTSIDE + "/DCIM", WORK), WORK, eloop),
        ]
        for name, plant, refused, reason in cases:
            with self.subTest(name):
                appliance.remove(STORAGE + "/.gtkpod")
                os.makedirs(os.path.dirname(refused), exist_ok=True)
                plant()
                started = time.monotonic()
                result = mediapull("-d", STORAGE, "-p", PROGRESS, timeout=30)
                self.assertLess(time.monotonic() - started, 10)  # nothing waited on
                self.assertEqual((result.returncode, result.stderr),
                                 (1, b"error:: %s\nFail to copy 2 of 2 files.\n"
                                  % reason.encode()))
                self.assertEqual(result.stdout, MOUNT_TRY + refused.encode() + b"\n" +
                                 UNMOUNT_TRY)
                self.assertEqual(appliance.read(PROGRESS).decode(), FINISH)
                self.assertOutsideUntouched()
                self.assertEqual(mounted_points(), [])
                self.assertEqual(os.listdir("/tmp"), [])

    def test_links_standing_at_names_in_the_folders_are_never_followed(self):
        # A photo's name, a folder's, leftover temporaries: names the dump
        # passes by or removes, never a way out of the stick.
        os.makedirs(TARGET)
        os.makedirs(WORK)
        plants = {TARGET + "/IMG_0001.JPG": OUTSIDE + "/record",
                  TARGET + "/100APPLE": OUTSIDE + "/DCIM",
                  TARGET + "/.mediapull-1-0": OUTSIDE + "/record",
                  WORK + "/.mediapull-1-0": OUTSIDE + "/record",
                  WORK + "/.mediapull-probe-1": OUTSIDE + "/record"}
        for link, target in plants.items():
            os.symlink(target, link)
        self.assertRun(mediapull("-d", STORAGE), 0, MOUNT_TRY + UNMOUNT_TRY)
        self.assertEqual(sorted(os.listdir(TARGET)),
                         ["100APPLE", "IMG_0001.JPG", "IMG_0001~1.JPG", "IMG_0002.JPG"])
        self.assertEqual(os.readlink(TARGET + "/IMG_0001.JPG"), OUTSIDE + "/record")
        self.assertEqual(appliance.read(TARGET + "/IMG_0001~1.JPG"), b"one")
        self.assertFalse(os.path.lexists(WORK))  # its leftovers removed, not followed
        self.assertOutsideUntouched()

    def test_a_stop_at_any_moment_ends_the_dump_within_two_seconds(self):
        # A FIFO as the record once held the dump in its open for ever, deaf
        # to the stop; now nothing on the stick is waited on.
        os.makedirs(MUSICDUMP)
        os.mkfifo(RECORD)
        for delay in (0.05, 0.2, 0.4, 0.8, 1.6):
            with self.subTest(delay=delay):
                run = subprocess.Popen([world.MEDIAPULL, "-d", STORAGE, "-p", PROGRESS],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    time.sleep(delay)
                    signalled = time.monotonic()
                    run.send_signal(signal.SIGTERM)
                    stdout, stderr = run.communicate(timeout=30)
                finally:
                    if run.poll() is None:
                        run.kill()
                        run.wait()
                self.assertLess(time.monotonic() - signalled, 2, (stdout, stderr))
                # Stopped, or done before the signal with the record refused.
                self.assertIn(run.returncode, (128 + signal.SIGTERM, 1), (stdout, stderr))
                self.assertEqual(mounted_points(), [])
                self.assertEqual(os.listdir("/tmp"), [])
                self.assertOutsideUntouched()
                self.assertTrue(stat.S_ISFIFO(os.lstat(RECORD).st_mode))


class ProgressFile(world.World):
    def test_a_poller_never_reads_it_empty(self):
        world.devices(world.device_line(OLD))
        world.podtool()  # the dump script leaves the file alone
        world.fixture(OLD, {"DCIM/%d/IMG_%04d.JPG" % (i // 500, i): b"x" for i in range(3000)})
        counts = {"reads": 0, "empty": 0}
        done = threading.Event()

        def poll():
            while not done.is_set():
                try:
                    with open(PROGRESS, "rb") as progress:
                        data = progress.read()
                except FileNotFoundError:
                    continue
                counts["reads"] += 1
                if not data:
                    counts["empty"] += 1

        poller = threading.Thread(target=poll)
        poller.start()
        try:
            result = mediapull("-d", STORAGE, "-p", PROGRESS)
        finally:
            done.set()
            poller.join()
        self.assertEqual(result.returncode, 0)
        self.assertEqual(appliance.read(PROGRESS).decode(), FINISH)
        self.assertGreater(counts["reads"], 100)
        self.assertEqual(counts["empty"], 0, counts)
        self.assertEqual(sorted(os.listdir(world.STATE)),
                         sorted(["devices", "fixtures", "ifuse.calls", "ifuse.log", "podtool.json",
                                 "podtool.log", "progress"]))  # nothing left beside it


if __name__ == "__main__":
    appliance.main()
