"""budget on each layout an appliance ships its store in, with and without a
kernel that tells a mount point by statx, and killed at every step."""

import collections
import contextlib
import fcntl
import os
import stat
import subprocess
import time

import appliance
from budget import BUDGET, STORE, as_user, decode, record, store

PERSIST = "/var/persist"

# Kernels before 4.11 have no statx; before 5.8 it cannot tell a mount point.
# Either way the program must find the in-place rewrite by itself.
STATX_REFUSED = ["-e", "inject=statx:error=ENOSYS"]

# Where a kill can fall between two changes of the store or of its lock.
# open as well as openat: musl opens by open(2) where the processor has it.
STEPS = ["open", "openat", "flock", "fchown", "fchmod", "pwrite64", "fallocate", "fsync", "fdatasync",
         "ftruncate", "unlink", "linkat", "rename", "close", "exit_group"]

# 68 profiles fill one 4 KiB page (4084 bytes): on the full file system no
# new store fits beside them, and a 69th profile needs a page of its own.
PROFILES = 68
BASE = store(*[record("p%d" % i, 5, 100, 100, period_config=5) for i in range(PROFILES)])

# in_place: every change rewrites the store in place, none replaces it.
# full: a change that grows the store cannot be made at all.
Layout = collections.namedtuple("Layout", "real directories user in_place full")


def mount(mounts, *args, undo):
    subprocess.run(["mount", *args], check=True)
    mounts.callback(subprocess.run, undo, check=True)


def put(path, data):
    """Gives the store data in place, keeping its inode, owner and mode."""
    with open(path, "r+b") as out:
        out.write(data)
        out.truncate()


def seen(data):
    """The store as a reader sees it: the count and the records it names."""
    count = int.from_bytes(data[:4], "little", signed=True)
    assert len(data) >= 4 and 0 <= count and len(data) >= 4 + 60 * count, (len(data), count)
    return data[:4 + 60 * count]


@contextlib.contextmanager
def plain(mounts):
    appliance.write(STORE, BASE, mode=0o640)
    os.chown(STORE, 12, 34)
    yield Layout(STORE, ["/etc"], None, False, False)


@contextlib.contextmanager
def symbolic_link(mounts):
    os.makedirs(PERSIST)
    appliance.write(PERSIST + "/budget", BASE, mode=0o640)
    os.chown(PERSIST + "/budget", 12, 34)
    appliance.remove(STORE)
    os.symlink(PERSIST + "/budget", STORE)
    yield Layout(PERSIST + "/budget", ["/etc", PERSIST], None, False, False)


@contextlib.contextmanager
def link_into_a_users_directory(mounts):
    # The guide's layout for crash safety: the store on persistent storage,
    # in a directory that the user who changes the budgets may write.
    os.makedirs(PERSIST)
    os.chown(PERSIST, 4001, 4001)
    appliance.write(PERSIST + "/budget", BASE, mode=0o640)
    os.chown(PERSIST + "/budget", 4001, 34)
    appliance.remove(STORE)
    os.symlink(PERSIST + "/budget", STORE)
    yield Layout(PERSIST + "/budget", ["/etc", PERSIST], None, False, False)


def bind_mounted(read_only_etc):
    @contextlib.contextmanager
    def layout(mounts):
        os.makedirs(PERSIST)
        appliance.write(PERSIST + "/budget", BASE, mode=0o640)
        os.chown(PERSIST + "/budget", 12, 34)
        appliance.write(STORE, b"")
        mount(mounts, "--bind", PERSIST + "/budget", STORE, undo=["umount", STORE])
        if read_only_etc:
            mount(mounts, "-o", "remount,bind,ro", "/etc",
                  undo=["mount", "-o", "remount,bind,rw", "/etc"])
        yield Layout(PERSIST + "/budget", ["/etc", PERSIST], None, True, False)
    return layout


@contextlib.contextmanager
def group_writable(mounts):
    # The user may write the store through its group, but not /etc.
    appliance.write(STORE, BASE, mode=0o660)
    os.chown(STORE, 0, 4100)
    yield Layout(STORE, ["/etc"], as_user(4001, [4100]), True, False)


@contextlib.contextmanager
def full_file_system(mounts):
    mount(mounts, "-t", "tmpfs", "-o", "size=4k", "tiny", "/etc", undo=["umount", "/etc"])
    appliance.write(STORE, BASE, mode=0o640)
    os.chown(STORE, 12, 34)
    yield Layout(STORE, ["/etc"], None, True, True)


LAYOUTS = {
    "plain": plain,
    "symbolic link": symbolic_link,
    "symbolic link into a user's directory": link_into_a_users_directory,
    "bind-mounted, /etc writable": bind_mounted(False),
    "bind-mounted, /etc read-only": bind_mounted(True),
    "group-writable store": group_writable,
    "full file system": full_file_system,
}


def leftovers(layout):
    """Files beside the store that are not the store."""
    return sorted(os.path.join(directory, name) for directory in layout.directories
                  for name in os.listdir(directory)
                  if name.startswith(("call-budget.conf.", "budget.")))


class Layouts(appliance.TestCase):
    def setUp(self):
        super().setUp()
        appliance.install("budget", BUDGET)
        appliance.remove(STORE)
        for path in (PERSIST, STORE, STORE + ".new"):
            self.cleanup_path(path)

    def budget(self, layout, *args, tracer=()):
        env = None
        if tracer:  # the leak checker cannot stop a traced program
            env = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}
        return appliance.run([*tracer, BUDGET, *args], preexec_fn=layout.user, env=env,
                             timeout=30)

    def assertRun(self, result, status, stdout=b"", stderr=b""):
        self.assertEqual((result.returncode, result.stdout, result.stderr), (status, stdout, stderr))

    def test_every_command_on_every_layout_whatever_statx_says(self):
        trace = "/tmp/statx.trace"
        for name, layout in self.each_layout():
            for statx_refused in (False, True):
                with self.subTest(layout=name, statx_refused=statx_refused):
                    put(layout.real, BASE)
                    tracer = []
                    if statx_refused:
                        appliance.write(trace, b"", mode=0o666)
                        tracer = ["strace", "-f", "-qq", "-o", trace, "-e", "trace=statx",
                                  *STATX_REFUSED]
                    self.assertCycle(layout, tracer)
                    if statx_refused:
                        self.assertIn("ENOSYS (Function not implemented) (INJECTED)",
                                      appliance.read(trace).decode())

    def assertCycle(self, layout, tracer):
        """Deduct, set, refill, list, add and clear, byte for byte."""
        # Held open, the old file keeps its inode number from being reused.
        with open(layout.real, "rb") as held:
            before = os.fstat(held.fileno())
            self.assertCommands(layout, tracer)
        after = os.stat(layout.real)
        self.assertEqual((after.st_uid, after.st_gid, after.st_mode),
                         (before.st_uid, before.st_gid, before.st_mode))
        self.assertEqual(after.st_ino == before.st_ino, layout.in_place)
        self.assertEqual(leftovers(layout), [])

    def assertCommands(self, layout, tracer):
        run = lambda *args: self.budget(layout, *args, tracer=tracer)
        self.assertRun(run("-d", "p3", "100"), 0)
        self.assertRun(run("-s", "p5", "2", "600"), 0)
        self.assertRun(run("-f"), 0, stderr=b"Your budget is up!\n")
        expected = [record("p%d" % i, 4, 100, 100, 0, 0, 1, 5) for i in range(PROFILES)]
        expected[3] = record("p3", 4, 100, 0, 0, 100, 1, 5)
        expected[5] = record("p5", 1, 600, 600, 1, 0, 1, 2)
        self.assertEqual(appliance.read(layout.real), store(*expected))
        listing = run("-l")
        self.assertEqual((listing.returncode, len(listing.stdout.splitlines())), (0, PROFILES))
        self.assertIn(b"name : p3 , period:   4 hr, budget = 100 sec, remain =    0 sec\n",
                      listing.stdout)
        if layout.full:
            self.assertRun(run("-s", "new", "1", "1"), 1, stderr=b"Can't Write the File!\n")
        else:
            self.assertRun(run("-s", "new", "1", "1"), 0)
            expected.append(record("new", 1, 1, 1, 0, 0, 0, 1))
        self.assertEqual(appliance.read(layout.real), store(*expected))
        self.assertRun(run("-c"), 0)
        self.assertEqual(appliance.read(layout.real), store())

    def each_layout(self):
        for name, make in LAYOUTS.items():
            with contextlib.ExitStack() as mounts:
                with make(mounts) as layout:
                    yield name, layout
            for path in (PERSIST, STORE, STORE + ".new"):
                appliance.remove(path)

    def test_a_kill_at_any_step_leaves_the_old_store_or_the_new_one(self):
        # A deduct keeps the store's size, a new profile grows it, a clear
        # shrinks it; a bind-mounted store meets rename's refusal only when
        # statx cannot tell.
        for name, layout in self.each_layout():
            for statx_refused in ((False, True) if name.startswith("bind") else (False,)):
                for args in (["-d", "p3", "100"], ["-s", "new", "1", "1"], ["-c"]):
                    if layout.full and args[0] == "-s":
                        continue  # refused without a change (above)
                    with self.subTest(layout=name, statx_refused=statx_refused, args=args):
                        self.assertKillsLeaveAWholeStore(
                            layout, args, STATX_REFUSED if statx_refused else [])

    def assertKillsLeaveAWholeStore(self, layout, args, inject):
        put(layout.real, BASE)
        self.assertRun(self.budget(layout, *args), 0)
        new = appliance.read(layout.real)
        kills = 0
        for step in STEPS:
            for nth in range(1, 100):
                put(layout.real, BASE)
                tracer = ["strace", "-f", "-qq", "-o", "/dev/null", *inject,
                          "-e", "inject=%s:signal=KILL:when=%d" % (step, nth)]
                result = self.budget(layout, *args, tracer=tracer)
                data = appliance.read(layout.real)
                self.assertIn(seen(data), (BASE, new), (step, nth))
                left = leftovers(layout)
                if result.returncode == 0:  # no nth call of this step
                    self.assertEqual((data, left), (new, []), (step, nth))
                    break
                self.assertEqual(result.returncode, -9, (step, nth, result.stderr))
                kills += 1
                # Only a replacement leaves a name behind, holding the new
                # store whole; the next writer removes it.
                if left:
                    reserved = os.path.realpath(STORE) + ".new"
                    self.assertEqual(left, [reserved], (step, nth))
                    self.assertEqual(appliance.read(reserved), new)
                    put(layout.real, BASE)
                    self.assertRun(self.budget(layout, *args, tracer=tracer[:-2]), 0)
                    self.assertEqual((appliance.read(layout.real), leftovers(layout)), (new, []))
        # A dynamic program's loader adds its own opens and closes (those
        # of the C library) to the program's steps; a static one has none.
        self.assertGreater(kills, 6 if appliance.static("budget") else 10)

    def test_a_thousand_deducts_at_once_are_each_charged(self):
        # Each replacement of the store sends every waiting command round
        # again; in place, they all wait on one file.
        for name, layout in self.each_layout():
            if name not in ("plain", "bind-mounted, /etc read-only"):
                continue
            with self.subTest(layout=name):
                put(layout.real, store(record("shared", 5, 5000, 5000, period_config=5)))
                runs = [subprocess.Popen([BUDGET, "-d", "shared", "1"], stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT) for _ in range(1000)]
                outcomes = collections.Counter((run.wait(), run.stdout.read()) for run in runs)
                for run in runs:
                    run.stdout.close()
                self.assertEqual(outcomes, {(0, b""): 1000})
                self.assertEqual(decode(appliance.read(layout.real))[0][3], 5000 - 1000)


# A root file that a user must never get root's budget to cut or replace,
# on the file system of the store's directory (a second name needs that).
# It reads as a store of two profiles followed by bytes a rewrite drops.
SECRET = "/var/root-secret"
SECRET_DATA = store(record("p3", 5, 100, 100, period_config=5), record("p4")) + b"#" * 904
ALL_COMMANDS = (["-l"], ["-d", "p3", "1"], ["-s", "new", "1", "1"], ["-f"], ["-c"])


def snapshot():
    """What a rewrite could touch: every name in /etc and /var with its type,
    owner, mode, inode, links and size, and the bytes of the store's
    directory and of the root file."""
    seen = {}
    names = [os.path.join(top, n) for top in ("/etc", "/var") for n in os.listdir(top)]
    for directory, dirs, files in os.walk(PERSIST):
        names += [os.path.join(directory, n) for n in dirs + files]
    for name in names:
        info = os.lstat(name)
        data = None
        if stat.S_ISREG(info.st_mode) and (name == SECRET or name.startswith(PERSIST + "/")):
            data = appliance.read(name)
        seen[name] = (info.st_mode, info.st_uid, info.st_gid, info.st_ino, info.st_nlink,
                      info.st_size, data)
    return seen


class Steered(appliance.TestCase):
    """A store whose path a user could have pointed elsewhere: root's
    commands refuse it and change nothing, anywhere."""

    def setUp(self):
        super().setUp()
        appliance.install("budget", BUDGET)
        for path in (PERSIST, STORE, SECRET):
            self.cleanup_path(path)
            appliance.remove(path)
        appliance.write(SECRET, SECRET_DATA, mode=0o600)
        # The guide's layout: the user 4001 may write the store's directory.
        os.makedirs(PERSIST)
        os.chown(PERSIST, 4001, 4001)
        os.symlink(PERSIST + "/budget", STORE)

    def test_a_link_or_a_second_name_that_a_user_could_steer_is_refused(self):
        def users_link():
            os.symlink(SECRET, PERSIST + "/budget")
            os.lchown(PERSIST + "/budget", 4001, 4001)

        def roots_link_in_the_users_directory():
            os.symlink(SECRET, PERSIST + "/budget")

        def roots_link_in_a_directory_all_may_write():
            os.chown(PERSIST, 0, 0)
            os.chmod(PERSIST, 0o777)
            os.symlink(SECRET, PERSIST + "/budget")

        def link_on_the_way():
            # /etc/call-budget.conf -> PERSIST/budget -> PERSIST/dir/budget
            os.makedirs(PERSIST + "/dir")
            os.symlink(SECRET, PERSIST + "/dir/budget")
            os.symlink("dir/budget", PERSIST + "/budget")

        def second_name():
            os.link(SECRET, PERSIST + "/budget")

        def fifo():
            os.mkfifo(PERSIST + "/budget")

        link = b"Refused the FILE: %s is a link that another user may change!\n"
        cases = [
            (users_link, link % b"/var/persist/budget"),
            (roots_link_in_the_users_directory, link % b"/var/persist/budget"),
            (roots_link_in_a_directory_all_may_write, link % b"/var/persist/budget"),
            (link_on_the_way, link % b"/var/persist/budget"),
            (second_name, b"Refused the FILE: /var/persist/budget has more than one name!\n"),
            (fifo, b"Refused the FILE: /var/persist/budget is not a regular file!\n"),
        ]
        for make, message in cases:
            for args in ALL_COMMANDS:
                with self.subTest(case=make.__name__, args=args):
                    for name in os.listdir(PERSIST):
                        appliance.remove(os.path.join(PERSIST, name))
                    os.chown(PERSIST, 4001, 4001)
                    os.chmod(PERSIST, 0o755)
                    make()
                    before = snapshot()
                    result = appliance.run([BUDGET, *args], timeout=10)
                    self.assertEqual((result.returncode, result.stdout, result.stderr),
                                     (1, b"", message))
                    self.assertEqual(snapshot(), before)
                    self.assertEqual(appliance.read(SECRET), SECRET_DATA)

    def test_a_link_the_user_swaps_in_while_a_command_waits_is_refused(self):
        # The user replaces the store by a link to the root file while a
        # command waits for the lock on it: the command looks again, and
        # refuses the link.
        appliance.write(PERSIST + "/budget", BASE, mode=0o644)
        os.chown(PERSIST + "/budget", 4001, 4001)
        with open(PERSIST + "/budget", "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            waiting = subprocess.Popen([BUDGET, "-c"], stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)
            time.sleep(0.3)
            os.rename(PERSIST + "/budget", PERSIST + "/old")
            os.symlink(SECRET, PERSIST + "/budget")
            os.lchown(PERSIST + "/budget", 4001, 4001)
        out, err = waiting.communicate(timeout=10)
        self.assertEqual((waiting.returncode, out, err), (
            1, b"", b"Refused the FILE: /var/persist/budget is a link that another user may "
                    b"change!\n"))
        self.assertEqual(appliance.read(SECRET), SECRET_DATA)
        self.assertEqual(appliance.read(PERSIST + "/old"), BASE)


if __name__ == "__main__":
    appliance.main()
