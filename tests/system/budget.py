"""budget end to end, against the store at /etc/call-budget.conf."""

import contextlib
import fcntl
import os
import random
import resource
import signal
import struct
import subprocess
import time
import unittest

import appliance

STORE = "/etc/call-budget.conf"
BUDGET = "/usr/sbin/budget"
USAGE = (b"usage:\n       -s setting config.\n       -d divide the amount of used-time.\n"
         b"       -f refill the time.\n       -l list all.\n       -c clear file.\n")


def record(name, period=0, budget=0, remain=0, state=0, used=0, refill_seen=0, period_config=0):
    return struct.pack("<32s7i", name.encode() if isinstance(name, str) else name, period, budget,
                       remain, state, used, refill_seen, period_config)


def store(*records, count=None):
    return struct.pack("<i", len(records) if count is None else count) + b"".join(records)


def decode(data):
    (count,) = struct.unpack_from("<i", data)
    assert len(data) == 4 + 60 * count, (len(data), count)
    return [struct.unpack_from("<32s7i", data, 4 + 60 * i) for i in range(count)]


# 1 January 2039: past the last second a 32-bit time_t holds.
PAST_2038 = 2177452800

# Runs the rest of the command line in a mount namespace of its own whose
# /proc is an empty directory (covered: the sandbox's /proc lies over the
# host's, which would show through).
WITHOUT_PROC = ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                'mount -t tmpfs -o ro,size=4k none /proc && test ! -e /proc/self && exec "$@"; '
                'exit 99', "without-proc"]
# Makes every linkat fail as it does without privilege on kernels before
# 6.10, so that only /proc could name an unnamed file.
NO_FLINK = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=linkat",
            "-e", "inject=linkat:error=ENOENT"]


def as_nobody():
    os.setgid(65534)
    os.setgroups([])
    os.setuid(65534)


def as_user(uid, groups=()):
    def switch():
        os.setgid(uid)
        os.setgroups(list(groups))
        os.setuid(uid)
    return switch


class Budget(appliance.TestCase):
    def setUp(self):
        super().setUp()
        appliance.install("budget", BUDGET)
        appliance.remove(STORE)  # a symbolic link that a test left
        appliance.write(STORE, store())

    def budget(self, *args, **kwargs):
        return appliance.run([BUDGET, *args], **kwargs)

    def assertRun(self, result, status, stdout=b"", stderr=b""):
        self.assertEqual((result.returncode, result.stdout, result.stderr), (status, stdout, stderr))

    def test_a_profile_through_set_deduct_refill_and_clear_byte_for_byte(self):
        self.assertRun(self.budget("-s", "home", "2", "600"), 0)
        self.assertEqual(appliance.read(STORE), store(record("home", 2, 600, 600, 0, 0, 0, 2)))
        self.assertRun(self.budget("-d", "home", "100"), 0)
        self.assertEqual(appliance.read(STORE), store(record("home", 2, 600, 500, 0, 100, 0, 2)))
        self.assertRun(self.budget("-f"), 0)
        self.assertEqual(appliance.read(STORE), store(record("home", 1, 600, 500, 1, 100, 1, 2)))
        self.assertRun(self.budget("-f"), 0)
        self.assertEqual(appliance.read(STORE), store(record("home", 2, 600, 600, 2, 100, 1, 2)))
        self.assertRun(self.budget("-d", "home", "50"), 0)  # just refilled: back to the budget
        self.assertEqual(appliance.read(STORE), store(record("home", 2, 600, 600, 2, 50, 1, 2)))
        self.assertRun(self.budget("-s", "second", "x", "7", "ignored"), 0)
        self.assertRun(self.budget("-l"), 0,
                       b"name :home , period:   2 hr, budget = 600 sec, remain =  600 sec\n"
                       b"name :second , period:   0 hr, budget =   7 sec, remain =    7 sec\n")
        self.assertRun(self.budget("-c"), 0)
        self.assertEqual(appliance.read(STORE), store())

    def test_refill_reports_each_spent_budget_and_rewrites_an_empty_store(self):
        appliance.write(STORE, store(record("a", 5, 10, 0, period_config=5),
                                     record("b", 5, 10, -3, period_config=5),
                                     record("c", 1, 10, 0, period_config=3)) + b"junk")
        self.assertRun(self.budget("-f"), 0, stderr=b"Your budget is up!\n")
        self.assertEqual([r[1] for r in decode(appliance.read(STORE))], [4, 4, 3])
        appliance.write(STORE, store() + b"junk")
        self.assertRun(self.budget("-f"), 0)
        self.assertEqual(appliance.read(STORE), store())

    def test_messages_streams_and_statuses(self):
        two_records = store(record("a", 1, 2, 3), count=2)
        cases = [
            # (store bytes or None for missing, arguments, status, stdout, stderr)
            (None, [], 1, USAGE, b""),
            (None, ["-l"], 1, b"", b"Can't Open the FILE!\n"),
            (None, ["-c"], 1, b"", b"Can't Open the FILE!\n"),
            (None, ["-x"], 1, b"", b"Can't Open the FILE!\n"),
            (b"\0\0\0", ["-l"], 1, b"", b"Can't read the #settings!\n"),
            (two_records, ["-c"], 1, b"", b"Can not Read the FILE!!\n"),
            (store(count=-1), ["-l"], 1, b"", b"Invalid #settings in the FILE!\n"),
            (store(), ["-x"], 1, b"error!\n" + USAGE, b""),
            (store(), ["-S"], 1, b"error!\n" + USAGE, b""),
            (store(), ["-s"], 1, b"usage: -s name hh ss\n", b""),
            (store(), ["-s", "n", "1"], 1, b"usage: -s name hh ss\n", b""),
            (store(), ["-d", "n"], 1, b"usage: -d name cur_used\n", b""),
            (store(), ["-d", "n", "1", "2"], 1, b"usage: -d name cur_used\n", b""),
            (store(), ["-d", "nobody", "1"], 1, b"", b"nobody is not found\n"),
            (store(), ["-l"], 0, b"", b""),
        ]
        for data, args, status, stdout, stderr in cases:
            with self.subTest(args=args, data=data):
                appliance.remove(STORE)
                if data is not None:
                    appliance.write(STORE, data)
                self.assertRun(self.budget(*args), status, stdout, stderr)
                if data is None:
                    self.assertFalse(os.path.exists(STORE))
                else:
                    self.assertEqual(appliance.read(STORE), data)

    def test_a_long_name_is_cut_and_never_found_again_by_its_full_text(self):
        name = "n" * 40
        self.assertRun(self.budget("-s", name, "1", "1"), 0)
        self.assertRun(self.budget("-s", name, "1", "1"), 0)
        self.assertEqual([r[0] for r in decode(appliance.read(STORE))], [b"n" * 31 + b"\0"] * 2)
        self.assertRun(self.budget("-d", name, "1"), 1, stderr=name.encode() + b" is not found\n")
        self.assertRun(self.budget("-d", "n" * 31, "1"), 0)
        self.assertEqual([r[3] for r in decode(appliance.read(STORE))], [0, 1])

    @unittest.skipIf(appliance.sanitized("budget") or appliance.emulated("budget"),
                     "the sanitizer or the emulator needs more address space")
    def test_a_count_too_large_to_allocate(self):
        appliance.write(STORE, store(record("a"), count=10_000_000))

        def small_memory():
            resource.setrlimit(resource.RLIMIT_AS, (256 << 20, 256 << 20))

        result = self.budget("-l", preexec_fn=small_memory)
        self.assertRun(result, 1, stderr=b"No memory for allocation budget!\n")

    def test_a_user_who_may_only_read_the_store_lists_it_and_changes_nothing(self):
        data = store(record("a", 1, 2, 3))
        appliance.write(STORE, data, mode=0o644)
        listing = b"name :  a , period:   1 hr, budget =   2 sec, remain =    3 sec\n"
        self.assertRun(self.budget("-l", preexec_fn=as_nobody), 0, listing)
        for args in (["-s", "a", "1", "1"], ["-d", "a", "1"], ["-f"], ["-c"]):
            self.assertRun(self.budget(*args, preexec_fn=as_nobody), 1,
                           stderr=b"Can't Open the File!\n")
            self.assertEqual(appliance.read(STORE), data)
        self.assertFalse([n for n in os.listdir("/etc") if n.startswith("call-budget.conf.")])

    def test_a_rewrite_keeps_owner_and_mode_and_leaves_no_temporary(self):
        os.chown(STORE, 12, 34)
        os.chmod(STORE, 0o640)
        before = set(os.listdir("/etc"))
        self.assertRun(self.budget("-s", "a", "1", "1"), 0)
        info = os.stat(STORE)
        self.assertEqual((info.st_uid, info.st_gid, info.st_mode & 0o7777), (12, 34, 0o640))
        self.assertEqual(set(os.listdir("/etc")), before)

    def test_a_store_behind_a_symbolic_link_is_rewritten_where_it_lies(self):
        target = self.cleanup_path("/var/persist")
        os.makedirs(target)
        appliance.write(target + "/budget", store())
        appliance.remove(STORE)
        os.symlink(target + "/budget", STORE)
        self.assertRun(self.budget("-s", "a", "1", "2"), 0)
        self.assertTrue(os.path.islink(STORE))
        self.assertEqual(appliance.read(target + "/budget"), store(record("a", 1, 2, 2, 0, 0, 0, 1)))
        self.assertEqual(os.listdir(target), ["budget"])

    def test_a_rewrite_by_another_user_keeps_the_group_or_does_not_happen(self):
        # The store's owner may rewrite it in a directory of their own, but
        # only keeping its group; a user who may only read it changes nothing.
        target = self.cleanup_path("/var/persist")
        os.makedirs(target)
        os.chown(target, 4001, 4001)
        data = store(record("a", 1, 2, 3))
        appliance.write(target + "/budget", data, mode=0o660)
        os.chown(target + "/budget", 4001, 4002)
        appliance.remove(STORE)
        os.symlink(target + "/budget", STORE)
        self.assertRun(self.budget("-d", "a", "1", preexec_fn=as_user(4001)), 1,
                       stderr=b"Can't Open the File!\n")
        self.assertEqual(appliance.read(target + "/budget"), data)
        self.assertRun(self.budget("-d", "a", "1", preexec_fn=as_user(4001, [4002])), 0)
        info = os.stat(target + "/budget")
        self.assertEqual((info.st_uid, info.st_gid, info.st_mode & 0o7777), (4001, 4002, 0o660))
        os.chown(target + "/budget", 0, 0)
        os.chmod(target + "/budget", 0o644)
        changed = appliance.read(target + "/budget")
        self.assertRun(self.budget("-l", preexec_fn=as_user(4001)), 0,
                       b"name :  a , period:   1 hr, budget =   2 sec, remain =    2 sec\n")
        self.assertRun(self.budget("-f", preexec_fn=as_user(4001)), 1,
                       stderr=b"Can't Open the File!\n")
        self.assertEqual(appliance.read(target + "/budget"), changed)
        self.assertEqual(os.listdir(target), ["budget"])

    def test_a_full_file_system_keeps_the_old_store(self):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4k", "tiny", "/etc"], check=True)
        try:
            data = store(*[record("p%d" % i, 1, 1, 1) for i in range(60)])
            appliance.write(STORE, data)
            self.assertRun(self.budget("-s", "one-more", "1", "1"), 1,
                           stderr=b"Can't Write the File!\n")
            self.assertEqual(appliance.read(STORE), data)
            self.assertEqual(os.listdir("/etc"), ["call-budget.conf"])
        finally:
            subprocess.run(["umount", "/etc"], check=True)

    def assertCycle(self, run):
        """set, deduct, refill, list and clear through run(args), byte for byte."""
        self.assertRun(run("-s", "a", "2", "600"), 0)
        self.assertRun(run("-s", "b", "1", "5"), 0)
        self.assertRun(run("-d", "a", "100"), 0)
        self.assertRun(run("-f"), 0)
        self.assertEqual(appliance.read(STORE), store(record("a", 1, 600, 500, 1, 100, 1, 2),
                                                      record("b", 1, 5, 5, 2, 0, 1, 1)))
        self.assertRun(run("-l"), 0,
                       b"name :  a , period:   1 hr, budget = 600 sec, remain =  500 sec\n"
                       b"name :  b , period:   1 hr, budget =   5 sec, remain =    5 sec\n")
        self.assertRun(run("-c"), 0)
        self.assertEqual(appliance.read(STORE), store())

    @unittest.skipIf(appliance.sanitized("budget"), "the sanitizers' runtime needs /proc")
    def test_changes_need_no_proc(self):
        # Owner, group and mode are kept and no temporary is left, whether the
        # unnamed new file is linked through its descriptor or, where that
        # cannot be had, a named one takes its place.
        for tracer in ([], NO_FLINK):
            with self.subTest(linkat_refused=bool(tracer)):
                appliance.write(STORE, store(), mode=0o640)
                os.chown(STORE, 12, 34)
                before = set(os.listdir("/etc"))
                self.assertCycle(lambda *args, prefix=tracer + WITHOUT_PROC:
                                 appliance.run([*prefix, BUDGET, *args], timeout=20))
                info = os.stat(STORE)
                self.assertEqual((info.st_uid, info.st_gid, info.st_mode & 0o7777), (12, 34, 0o640))
                self.assertEqual(set(os.listdir("/etc")), before)

    @staticmethod
    def mount(mounts, *args, undo):
        """Runs mount with args; mounts (an ExitStack) runs undo at its end."""
        subprocess.run(["mount", *args], check=True)
        mounts.callback(subprocess.run, undo, check=True)

    def test_a_store_bind_mounted_over_its_path_is_rewritten_in_place(self):
        for read_only_etc in (False, True):
            with self.subTest(read_only_etc=read_only_etc):
                persist = self.cleanup_path("/var/persist")
                appliance.remove(persist)
                os.makedirs(persist)
                appliance.write(persist + "/budget", store(), mode=0o640)
                os.chown(persist + "/budget", 12, 34)
                inode = os.stat(persist + "/budget").st_ino
                etc_before = set(os.listdir("/etc"))
                with contextlib.ExitStack() as mounts:
                    # As on a read-only root that keeps one file on flash.
                    self.mount(mounts, "--bind", persist + "/budget", STORE, undo=["umount", STORE])
                    if read_only_etc:
                        self.mount(mounts, "-o", "remount,bind,ro", "/etc",
                                   undo=["mount", "-o", "remount,bind,rw", "/etc"])
                    self.assertCycle(self.budget)
                    self.assertRun(self.budget("-s", "kept", "3", "9"), 0)
                    self.assertEqual(set(os.listdir("/etc")), etc_before)
                info = os.stat(persist + "/budget")
                self.assertEqual((info.st_ino, info.st_uid, info.st_gid, info.st_mode & 0o7777),
                                 (inode, 12, 34, 0o640))
                self.assertEqual(appliance.read(persist + "/budget"),
                                 store(record("kept", 3, 9, 9, 0, 0, 0, 3)))
                self.assertEqual(os.listdir(persist), ["budget"])

    def test_a_bind_mounted_store_on_a_full_file_system_keeps_its_records(self):
        # 68 records fill the one page of the file system; a 69th needs another.
        persist = self.cleanup_path("/var/persist")
        os.makedirs(persist)
        data = store(*[record("p%d" % i, 1, 1, 1) for i in range(68)])
        with contextlib.ExitStack() as mounts:
            self.mount(mounts, "-t", "tmpfs", "-o", "size=4k", "tiny", persist,
                       undo=["umount", persist])
            appliance.write(persist + "/budget", data)
            self.mount(mounts, "--bind", persist + "/budget", STORE, undo=["umount", STORE])
            self.assertRun(self.budget("-s", "one-more", "1", "1"), 1,
                           stderr=b"Can't Write the File!\n")
            self.assertEqual(appliance.read(STORE), data)
            self.assertRun(self.budget("-d", "p3", "1"), 0)
            self.assertEqual(decode(appliance.read(STORE))[3][3], 0)

    def test_a_store_and_directory_dated_after_2038(self):
        # A 32-bit time_t cannot hold these dates: stat fails there unless
        # the program is built with a 64-bit one.
        def dated(*args):
            os.utime(STORE, (PAST_2038, PAST_2038), follow_symlinks=False)
            os.utime("/etc", (PAST_2038, PAST_2038))
            return self.budget(*args, timeout=20)

        self.assertCycle(dated)
        persist = self.cleanup_path("/var/persist")
        os.makedirs(persist)
        appliance.write(persist + "/budget", store(record("a", 1, 2, 3)))
        os.utime(persist + "/budget", (PAST_2038, PAST_2038))
        os.utime(persist, (PAST_2038, PAST_2038))
        appliance.remove(STORE)
        os.symlink(persist + "/budget", STORE)
        self.assertRun(dated("-d", "a", "1"), 0)
        self.assertEqual(appliance.read(STORE), store(record("a", 1, 2, 2, 0, 1, 0, 0)))

    def test_concurrent_deducts_lose_nothing(self):
        appliance.write(STORE, store(record("shared", 5, 1000, 1000, period_config=5)))
        runs = [subprocess.Popen([BUDGET, "-d", "shared", "1"]) for _ in range(32)]
        self.assertEqual([run.wait() for run in runs], [0] * 32)
        self.assertEqual(decode(appliance.read(STORE))[0][3], 1000 - 32)

    def test_the_callers_interval_timer_bounds_the_wait_for_the_lock(self):
        # An interval timer kept across exec is the caller's bound: its
        # SIGALRM ends the command as it ends any program, the store as it was.
        data = store(record("a", 1, 2, 3))
        appliance.write(STORE, data)
        with open(STORE, "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            began = time.monotonic()
            result = self.budget("-d", "a", "1", timeout=20,
                                 preexec_fn=lambda: signal.setitimer(signal.ITIMER_REAL, 0.5))
            took = time.monotonic() - began
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (-signal.SIGALRM, b"", b""))
        self.assertLess(took, 1.5)
        self.assertEqual(appliance.read(STORE), data)

    def test_readers_never_meet_a_partial_store_during_writes(self):
        profiles = [record("p%d" % i, 5, 100, 100, period_config=5) for i in range(300)]
        appliance.write(STORE, store(*profiles))
        writer = subprocess.Popen(["/bin/sh", "-c", "for i in $(seq 150); do %s -f; "
                                   "%s -s p7 5 $i; done" % (BUDGET, BUDGET)])
        reads = 0
        while writer.poll() is None:
            result = self.budget("-l")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(len(result.stdout.splitlines()), 300)
            reads += 1
        self.assertEqual(writer.wait(), 0)
        self.assertGreater(reads, 5)

    def test_sigkill_during_rewrites_never_leaves_a_broken_store(self):
        # Replaced whole, and rewritten in place (a store bind-mounted over
        # a read-only /etc), where a kill lands in the middle of a write too.
        profiles = [record("p%d" % i, 5, 100, 100, period_config=5) for i in range(2000)]
        for in_place in (False, True):
            with self.subTest(in_place=in_place), contextlib.ExitStack() as mounts:
                appliance.write(STORE, store(*profiles))
                if in_place:
                    persist = self.cleanup_path("/var/persist")
                    appliance.remove(persist)
                    appliance.write(persist + "/budget", store(*profiles))
                    self.mount(mounts, "--bind", persist + "/budget", STORE, undo=["umount", STORE])
                    self.mount(mounts, "-o", "remount,bind,ro", "/etc",
                               undo=["mount", "-o", "remount,bind,rw", "/etc"])
                self.assertKillsLeaveTheProfiles(profiles)

    def assertKillsLeaveTheProfiles(self, profiles):
        rng = random.Random(7)
        for attempt in range(60):
            run = subprocess.Popen([BUDGET, "-s", "extra%d" % attempt, "1", "1"])
            time.sleep(rng.uniform(0, 0.004))
            run.kill()
            run.wait()
            # In place, a kill after the records and before the count leaves
            # the new record past the ones the count names.
            data = appliance.read(STORE)
            (count,) = struct.unpack_from("<i", data)
            records = decode(data[:4 + 60 * count])
            self.assertGreaterEqual(len(records), 2000)
            self.assertEqual(records[:2000], [struct.unpack("<32s7i", p) for p in profiles])
            # Between giving the new store its name and the rename, a kill
            # leaves that name behind, whole; the next writer removes it.
            left = [n for n in os.listdir("/etc") if n.startswith("call-budget.conf.")]
            self.assertIn(left, ([], ["call-budget.conf.new"]))
            if left:
                decode(appliance.read("/etc/call-budget.conf.new"))
        self.assertEqual(self.budget("-l").returncode, 0)
        self.assertRun(self.budget("-s", "last", "1", "1"), 0)
        self.assertEqual(sorted(n for n in os.listdir("/etc") if n.startswith("call-budget")),
                         ["call-budget.conf"])

if __name__ == "__main__":
    appliance.main()
