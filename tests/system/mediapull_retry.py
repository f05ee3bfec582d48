"""mediapull -d tried again: after a kill in the middle of a copy, after new
photos, with a second phone onto the same stick, onto what an older dump
left (empty files, a temporary); a stop while the phone's FUSE server does
not answer; a progress path that names a directory."""

import os
import signal
import subprocess
import time

import appliance
import mediapull_world as world
from mediapull_faults import fuse_servers
from mediapull_world import STORAGE, mediapull

A = "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678"
B = "00008030-001A2D8E3C0A802E"
TARGET = STORAGE + "/.gtkpod/musicdump/DCIM"
RECORD = STORAGE + "/.gtkpod/musicdump/.mediapull.record"
WORK = STORAGE + "/.gtkpod/musicdump/.mediapull-work"  # where copies are made
PROGRESS = world.STATE + "/progress"
FINISH = "100\nFinish copying data from iPhone/iPodTouch"
STOPPED = "\nStopped copying data from iPhone/iPodTouch"


def point(uuid):
    return "/tmp/idevice_" + uuid


def target_files():
    """{name: bytes} of the copies, every name checked to be no temporary."""
    found = {}
    for name in os.listdir(TARGET):
        assert not name.startswith(".mediapull-"), name
        found[name] = appliance.read(os.path.join(TARGET, name))
    return found


def sparse_movies(uuid, count, size):
    root = world.fixture(uuid, {})
    os.makedirs(root + "/DCIM/100APPLE", exist_ok=True)
    names = []
    for i in range(count):
        name = "IMG_%04d.MOV" % i
        with open(root + "/DCIM/100APPLE/" + name, "wb") as movie:
            movie.truncate(size)
            movie.write(b"%d" % i)  # each one of its own
        names.append(name)
    return root, names


def holds_copy(pid):
    """Whether the process has a file of the copies open (reading it back)."""
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith(TARGET + "/"):
                return True
        except OSError:
            pass  # closed meanwhile
    return False


def wait_until(run, condition, what):
    deadline = time.monotonic() + 60
    while not condition():
        assert run.poll() is None, "mediapull ended before " + what
        assert time.monotonic() < deadline, what
        time.sleep(0.001)


class Resume(world.World):
    def setUp(self):
        super().setUp()
        world.podtool()

    def dump(self, uuid, *args):
        world.devices(world.device_line(uuid))
        return mediapull("-d", STORAGE, "-p", PROGRESS, *args)

    def assertDumped(self, result, copied_names):
        self.assertEqual((result.returncode, result.stderr), (0, b""), result.stdout)
        self.assertEqual(appliance.read(PROGRESS).decode(), FINISH)

    def test_new_photos_and_a_second_phone_copy_only_what_is_missing(self):
        # Two folders holding one name of one size: both are copies to make.
        first = {"DCIM/100APPLE/IMG_0001.JPG": b"A one", "DCIM/101APPLE/IMG_0001.JPG": b"A two",
                 "DCIM/100APPLE/IMG_0002.JPG": b"A three"}
        world.fixture(A, first)
        self.assertDumped(self.dump(A), None)
        self.assertEqual(sorted(target_files().values()), sorted(first.values()))

        # Again, with one new photo: the new one alone is copied, while the
        # progress still tells every file.
        world.fixture(A, {"DCIM/101APPLE/IMG_0003.JPG": b"A new"})
        result, contents = world.traced(PROGRESS, "-d", STORAGE, "-p", PROGRESS)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual([c.split("\n")[0] for c in contents[1:-1]], ["25", "50", "75", "100"])
        self.assertEqual(contents[-1], FINISH)
        self.assertEqual(sorted(target_files().values()),
                         sorted(list(first.values()) + [b"A new"]))

        # A second phone with the same paths and sizes: all of its own copied.
        second = {path: b"B" + data[1:] for path, data in first.items()}
        world.fixture(B, second)
        self.assertDumped(self.dump(B), None)
        self.assertDumped(self.dump(B), None)  # and a repeat copies nothing more
        self.assertEqual(sorted(target_files().values()),
                         sorted(list(first.values()) + [b"A new"] + list(second.values())))
        lines = appliance.read(RECORD).decode().splitlines()
        self.assertEqual(len(lines), 7)
        self.assertIn("%s\t5\tIMG_0001.JPG\t100APPLE/IMG_0001.JPG" % A, lines)

    def test_after_a_kill_in_the_middle_of_a_copy(self):
        size = 64 << 20
        root, names = sparse_movies(A, 4, size)
        world.devices(world.device_line(A))
        run = subprocess.Popen([world.MEDIAPULL, "-d", STORAGE], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        # Killed while a later file is being copied under its temporary name.
        wait_until(run, lambda: os.path.isdir(WORK) and os.listdir(WORK) and
                   os.path.isdir(TARGET) and os.listdir(TARGET), "a second copy")
        run.kill()
        run.wait()
        self.assertIn((point(A), "fuse.ifuse"), world.mounts())  # left by the kill

        self.assertDumped(self.dump(A), None)
        copies = target_files()
        self.assertEqual(sorted(copies), names)  # each once, none under a variant
        self.assertFalse(os.path.exists(WORK))
        for name in names:
            self.assertEqual(copies[name], appliance.read(root + "/DCIM/100APPLE/" + name))
        self.assertEqual([m for m in world.mounts() if m[0].startswith("/tmp/")], [])

    def test_onto_what_a_dump_without_a_record_left(self):
        # Empty, cut and zero-filled files under full names and a temporary,
        # as a power cut or a stick that failed writes left them; one whole
        # copy; other photos of a name, of the same size and not.
        world.fixture(A, {"DCIM/100APPLE/IMG_0001.JPG": b"one", "DCIM/100APPLE/IMG_0002.JPG": b"two",
                          "DCIM/100APPLE/IMG_0003.JPG": b"", "DCIM/100APPLE/IMG_0004.JPG": b"four",
                          "DCIM/100APPLE/IMG_0005.JPG": b"fifth photo",
                          "DCIM/100APPLE/IMG_0006.JPG": b"sixth photo",
                          "DCIM/100APPLE/IMG_0007.JPG": b"seven"})
        os.makedirs(TARGET)
        appliance.write(TARGET + "/IMG_0001.JPG", b"")
        appliance.write(TARGET + "/IMG_0002.JPG", b"two")
        appliance.write(TARGET + "/IMG_0003.JPG", b"")
        appliance.write(TARGET + "/IMG_0004.JPG", b"FOURTH")  # another photo of this name
        appliance.write(TARGET + "/IMG_0005.JPG", b"\0" * 11)  # its data never written
        appliance.write(TARGET + "/IMG_0006.JPG", b"sixth")  # cut short
        appliance.write(TARGET + "/IMG_0007.JPG", b"SEVEN")  # another, of the same size
        appliance.write(TARGET + "/.mediapull-4242-0", b"x" * 100000)
        self.assertDumped(self.dump(A), None)
        expected = {"IMG_0001.JPG": b"one", "IMG_0002.JPG": b"two", "IMG_0003.JPG": b"",
                    "IMG_0004.JPG": b"FOURTH", "IMG_0004~1.JPG": b"four",
                    "IMG_0005.JPG": b"fifth photo", "IMG_0006.JPG": b"sixth photo",
                    "IMG_0007.JPG": b"SEVEN", "IMG_0007~1.JPG": b"seven"}
        self.assertEqual(target_files(), expected)
        # Each is recorded now: a repeat finds them all there.
        lines = appliance.read(RECORD).decode().splitlines()
        self.assertEqual(sorted(line.split("\t")[2] for line in lines),
                         sorted(set(expected) - {"IMG_0004.JPG", "IMG_0007.JPG"}))
        self.assertDumped(self.dump(A), None)
        self.assertEqual(target_files(), expected)
        self.assertEqual(len(appliance.read(RECORD).decode().splitlines()), len(lines))

    def test_one_file_is_the_copy_of_one_photo_found_by_its_bytes(self):
        # One phone, two folders of the same names and sizes; then the
        # record lost (a cut before its lines reached the stick) and the
        # second folder's copies with it.
        photos = {}
        for folder in ("100APPLE", "101APPLE"):
            for i in range(20):
                photos["DCIM/%s/IMG_%04d.JPG" % (folder, i)] = os.urandom(4096)
        world.fixture(A, photos)
        self.assertDumped(self.dump(A), None)
        self.assertEqual(len(target_files()), 40)
        for name in target_files():
            if "~" in name:
                os.unlink(os.path.join(TARGET, name))
        os.unlink(RECORD)
        self.assertDumped(self.dump(A), None)
        copies = target_files()
        self.assertEqual(sorted(copies.values()), sorted(photos.values()))  # each once
        # The record gives each name once, and each photo's copy is its own.
        lines = [line.split("\t") for line in appliance.read(RECORD).decode().splitlines()]
        self.assertEqual(sorted(line[2] for line in lines), sorted(copies))
        for _, _, name, source in lines:
            self.assertEqual(copies[name], photos["DCIM/" + source], name)

    def test_a_resume_stopped_or_killed_while_it_compares(self):
        # Copies whose record lines were lost: the resume reads each back to
        # compare it with its source, and is stopped or killed meanwhile.
        size = 64 << 20
        root, names = sparse_movies(A, 4, size)
        self.assertDumped(self.dump(A), None)
        for how in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=how):
                os.unlink(RECORD)
                run = subprocess.Popen([world.MEDIAPULL, "-d", STORAGE, "-p", PROGRESS],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    wait_until(run, lambda: holds_copy(run.pid), "a comparison")
                    run.send_signal(how)
                    status = run.wait(timeout=30)
                finally:
                    run.kill()
                    run.wait()
                self.assertEqual(status, 128 + how if how == signal.SIGTERM else -how)
                self.assertDumped(self.dump(A), None)
                copies = target_files()
                self.assertEqual(sorted(copies), names)  # none copied twice
                for name in names:
                    self.assertEqual(copies[name], appliance.read(root + "/DCIM/100APPLE/" + name))
                self.assertEqual(len(appliance.read(RECORD).decode().splitlines()), 4)

    def test_a_removed_copy_keeps_its_name_for_good(self):
        # Phone A's copy is removed by the user to free room; phone B's photo
        # of that name does not take it, and A's is copied again under a
        # name of its own.
        world.fixture(A, {"DCIM/100APPLE/IMG_0001.JPG": b"A photo"})
        world.fixture(B, {"DCIM/100APPLE/IMG_0001.JPG": b"B photo"})
        self.assertDumped(self.dump(A), None)
        os.unlink(TARGET + "/IMG_0001.JPG")
        self.assertDumped(self.dump(B), None)
        self.assertEqual(target_files(), {"IMG_0001~1.JPG": b"B photo"})
        for _ in range(2):
            self.assertDumped(self.dump(A), None)
            self.assertDumped(self.dump(B), None)
            self.assertEqual(target_files(), {"IMG_0001~1.JPG": b"B photo",
                                              "IMG_0001~2.JPG": b"A photo"})
        given = [line.split("\t")[2] for line in appliance.read(RECORD).decode().splitlines()]
        self.assertEqual(sorted(given), ["IMG_0001.JPG", "IMG_0001~1.JPG", "IMG_0001~2.JPG"])

    def test_a_hostile_record_neither_skips_a_photo_nor_leads_out_of_the_folder(self):
        photos = {"DCIM/100APPLE/IMG_%04d.JPG" % i: b"photo %d" % i for i in range(6)}
        world.fixture(A, photos)
        os.makedirs(TARGET)
        victim = STORAGE + "/.gtkpod/musicdump/victim"
        appliance.write(victim, b"photo 0")
        appliance.write(TARGET + "/IMG_0005.JPG", b"photo 5")  # as the lines below say twice
        size = lambda i: len(photos["DCIM/100APPLE/IMG_%04d.JPG" % i])
        lines = [
            b"%s\t%d\t../victim\t100APPLE/IMG_0000.JPG" % (A.encode(), size(0)),
            b"%s\t%d\tIMG_0001.JPG\t100APPLE/IMG_0001.JPG%s" % (A.encode(), size(1),
                                                              b"x" * (8 << 20)),
            b"%s\t%d\tIMG_0002.JPG\t100APPLE/IMG\0_0002.JPG" % (A.encode(), size(2)),
            b"%s\t%d\tIMG_0003.JPG\t100APPLE/IMG_0003.JPG" % (A.encode(), size(3) + (1 << 64)),
            b"%s\t%d\tIMG_0004.JPG\t100APPLE/IMG_0004.JPG" % (A.encode(), size(4)),  # not there
            b"%s\t%d\tIMG_0005.JPG\t100APPLE/IMG_0005.JPG" % (B.encode(), size(5)),
            b"%s\t%d\tIMG_0005.JPG\t100APPLE/IMG_0004.JPG" % (A.encode(), size(4)),
        ] + [b"%s\t1\tX_%d\t100APPLE/X_%d" % (A.encode(), i, i) for i in range(100000)]
        appliance.write(RECORD, b"\n".join(lines) + b"\n")
        self.assertDumped(self.dump(A), None)
        copies = target_files()
        self.assertEqual(sorted(copies.values()), sorted(photos.values()))
        self.assertEqual(copies["IMG_0005.JPG"], b"photo 5")
        self.assertEqual(appliance.read(victim), b"photo 0")
        self.assertEqual(sorted(os.listdir(STORAGE + "/.gtkpod/musicdump")),
                         [".mediapull.record", "DCIM", "victim"])


class HungDevice(world.World):
    def test_a_stop_while_the_phone_does_not_answer(self):
        world.podtool()
        sparse_movies(A, 2, 256 << 20)
        world.devices(world.device_line(A))
        run = subprocess.Popen([world.MEDIAPULL, "-d", STORAGE, "-p", PROGRESS],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        servers = []
        try:
            wait_until(run, lambda: os.path.isdir(TARGET) and os.listdir(TARGET), "copying")
            servers = fuse_servers()
            self.assertTrue(servers)
            for pid in servers:
                os.kill(pid, signal.SIGSTOP)
            time.sleep(0.5)  # the copy now waits on the server
            started = time.monotonic()
            run.send_signal(signal.SIGTERM)
            stdout, stderr = run.communicate(timeout=30)
            took = time.monotonic() - started
        finally:
            for pid in servers:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.assertEqual((run.returncode, stderr), (143, b""), stdout)
        # Past the grace time: the copy could not obey, its connection was ended.
        self.assertGreaterEqual(took, 0.9)
        self.assertLess(took, 10)
        self.assertEqual([m for m in world.mounts() if m[0].startswith("/tmp/")], [])
        self.assertEqual(os.listdir("/tmp"), [])
        self.assertTrue(appliance.read(PROGRESS).decode().endswith(STOPPED))
        for name in os.listdir(TARGET):  # whole ones only, no temporary
            self.assertFalse(name.startswith(".mediapull-"), name)
            self.assertEqual(os.path.getsize(os.path.join(TARGET, name)), 256 << 20)


    def test_a_stop_while_the_phone_stops_answering_right_at_its_mount(self):
        # Before the dump has asked the device anything: even the first look
        # at the mount would never return.
        world.podtool()
        world.fixture(A, {"DCIM/a.JPG": b"a"})
        world.devices(world.device_line(A))
        world.ifuse_mode("hang")
        run = subprocess.Popen([world.MEDIAPULL, "-d", STORAGE, "-p", PROGRESS],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            wait_until(run, lambda: fuse_servers() and all(
                process_state(pid) == "T" for pid in fuse_servers()), "the server stopped")
            time.sleep(0.5)  # the dump now waits on the server
            run.send_signal(signal.SIGTERM)
            stdout, stderr = run.communicate(timeout=30)
        finally:
            for pid in fuse_servers():
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.assertEqual((run.returncode, stderr), (143, b""), stdout)
        self.assertEqual([m for m in world.mounts() if m[0].startswith("/tmp/")], [])
        self.assertEqual(os.listdir("/tmp"), [])
        self.assertTrue(appliance.read(PROGRESS).decode().endswith(STOPPED))


def process_state(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


class ProgressPath(world.World):
    def test_a_directory_at_the_progress_path_is_left_where_it_is(self):
        world.podtool()
        world.devices(world.device_line(A))
        world.fixture(A, {"DCIM/a.JPG": b"a"})
        folder = world.STATE + "/photos"
        appliance.write(folder + "/keep", b"the user's")
        os.makedirs(STORAGE + "/.gtkpod/musicdump")  # the fake script cannot take the path
        result = mediapull("-d", STORAGE, "-p", folder)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(appliance.read(folder + "/keep"), b"the user's")
        self.assertEqual(os.listdir(folder), ["keep"])
        self.assertEqual([n for n in os.listdir(world.STATE) if n.startswith(".")], [])
        self.assertEqual(appliance.read(TARGET + "/a.JPG"), b"a")


if __name__ == "__main__":
    appliance.main()
