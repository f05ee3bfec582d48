"""dialbackd as an integrator runs it: started from odd process state, next to
other users, under a supervisor; its instance lock, stops, helper time limits,
system log, status file and the sender's --wait."""

import ctypes
import fcntl
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import threading
import time

import appliance
import dialbackd_world as world
from dialbackd_world import DAEMON, HOOK, HOSTSIGNAL_DOWN, NOTIFY_ADD, ROUTE_APPEND, SENDER

PID_FILE = "/run/dialbackd.pid"
STATUS_FILE = "/run/dialbackd.status"
HELPER_LIMIT_MS = 5000
QUEUE_LOOP = r"""
import ctypes, os, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
key = libc.ftok(b"/usr/local/sbin/dialbackd", 100)
message = struct.pack("l", 3)
while True:
    queue = libc.msgget(key, 0o1000 | 0o666)
    if queue >= 0:
        libc.msgsnd(queue, message, 0, 0o4000)
"""


def mask(pid, name):
    """A signal mask of /proc/PID/status, of the signals 1 to 31."""
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(name + ":"):
                return int(line.split()[1], 16) & 0x7fffffff
    raise AssertionError(name)


def descriptors(pid):
    """What each descriptor of a process leads to."""
    found = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            found[int(fd)] = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            pass
    return found


def status_text():
    try:
        return appliance.read(STATUS_FILE).decode()
    except FileNotFoundError:
        return ""


def status_commands():
    """[(seq, name, type, result, sender)] of the status file, newest first."""
    return [tuple(int(w) if w.lstrip("-").isdigit() else w for w in line.split()[1:6])
            for line in status_text().splitlines() if line.startswith("command ")]


class Foreground:
    """The daemon run with -f under this driver, as a supervisor runs it."""

    def __init__(self, *args):
        self.err_path = world.RUN + "/foreground.err"
        with open(self.err_path, "wb") as err:
            self.process = subprocess.Popen([DAEMON, "-f", *args], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=err)
        self.pid = self.process.pid

    def stderr(self):
        return appliance.read(self.err_path).decode()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=30)


class Supervised(world.DialTestCase):
    def setUp(self):
        super().setUp()
        self.foreground = []

    def tearDown(self):
        for daemon in self.foreground:
            daemon.stop()
        for daemon in self.daemons:
            if daemon.running():
                os.kill(daemon.pid, signal.SIGTERM)
                daemon.wait_exit()
        super().tearDown()

    def run_foreground(self, *args):
        daemon = Foreground(*args)
        self.foreground.append(daemon)
        world.wait_until(world.command_queue, what="the queue")
        world.wait_until(lambda: status_text().startswith("daemon %d\n" % daemon.pid),
                         what="the status file")
        return daemon

    def records(self, pid):
        try:
            data = appliance.read(world.DEBUG_PREFIX + str(pid))
            return [text.decode() for text in world.RECORD.split(data)[3::3]]
        except FileNotFoundError:
            return []


class Start(Supervised):
    def test_what_the_starter_leaves_open_or_blocked_stays_with_it(self):
        reader, writer = os.pipe()

        def odd_state():
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGHUP})
            signal.signal(signal.SIGHUP, signal.SIG_IGN)
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
        starter = subprocess.Popen([DAEMON, "-d"], pass_fds=(writer,), preexec_fn=odd_state)
        os.close(writer)
        self.assertEqual(starter.wait(timeout=30), 0)
        daemon = world.Daemon.__new__(world.Daemon)
        daemon.pid, daemon.status = world.Daemon._find(DAEMON), None
        self.daemons.append(daemon)
        self.assertEqual(world.send("connect", "--now").returncode, 0)
        daemon.wait_idle(1)
        pppds = world.pppd_processes()
        self.assertEqual(len(pppds), 1)
        # Neither the daemon nor pppd holds the starter's pipe: it ends.
        ready, _, _ = select.select([reader], [], [], 10)
        self.assertEqual((ready, os.read(reader, 1)), ([reader], b""))
        os.close(reader)
        self.assertEqual(sorted(descriptors(daemon.pid))[:3], [0, 1, 2])
        # Besides its pid file the daemon may hold the C library's log socket
        # (musl keeps it open even when nothing listens at /dev/log).
        self.assertEqual([path for fd, path in descriptors(daemon.pid).items()
                          if fd > 2 and not path.startswith("socket:")], [PID_FILE])
        for pid in (daemon.pid, pppds[0][0]):
            self.assertEqual((mask(pid, "SigBlk"), mask(pid, "SigIgn") & (
                1 << (signal.SIGTERM - 1) | 1 << (signal.SIGHUP - 1))), (0, 0), pid)
        os.kill(daemon.pid, signal.SIGTERM)
        self.assertEqual(daemon.wait_exit(), 0)

    def test_a_queue_made_again_and_again_by_another_user_never_keeps_it_from_starting(self):
        looper = subprocess.Popen(["/usr/bin/python3", "-c", QUEUE_LOOP],
                                  preexec_fn=world.as_user(world.NOBODY))
        try:
            world.wait_until(world.command_queue, what="the other user's queue")
            for _ in range(5):
                daemon = self.start()
                self.assertEqual(daemon.start_status, 0, daemon.start_stderr)
                lines = daemon.start_stderr.decode().splitlines()
                self.assertLessEqual(len(lines), 1, lines)
                for line in lines:
                    self.assertRegex(line, r"^command queue of uid %d \(created by uid %d\) "
                                     r"removed, made anew$" % (world.NOBODY, world.NOBODY))
                time.sleep(0.2)
                os.kill(daemon.pid, signal.SIGTERM)
                self.assertEqual(daemon.wait_exit(), 0)
            # Nothing the other user queued was acted on.
            self.assertEqual(world.call_argvs(), [])
        finally:
            looper.kill()
            looper.wait()

    def test_a_starter_gone_before_the_queue_opens_leaves_a_daemon_serving(self):
        looper = subprocess.Popen(["/usr/bin/python3", "-c", QUEUE_LOOP],
                                  preexec_fn=world.as_user(world.NOBODY))
        world.wait_until(world.command_queue, what="the other user's queue")
        for path in (PID_FILE, STATUS_FILE):
            appliance.remove(path)
        starter = subprocess.Popen([DAEMON], stderr=subprocess.DEVNULL)
        # The daemon fights for its queue meanwhile (mostly for a while).
        world.wait_until(lambda: os.path.exists(PID_FILE) and appliance.read(PID_FILE),
                         what="the daemon's lock")
        starter.kill()
        starter.wait()
        looper.kill()
        looper.wait()
        daemon = world.Daemon.__new__(world.Daemon)
        daemon.pid, daemon.status = int(appliance.read(PID_FILE)), None
        self.daemons.append(daemon)
        world.wait_until(lambda: status_text().startswith("daemon %d\n" % daemon.pid),
                         what="the daemon's queue")
        # Its word to the starter found nobody reading: no SIGPIPE.
        self.assertEqual(world.send("disconnect", "--wait", "30").returncode, 0)
        self.assertTrue(daemon.running())
        os.kill(daemon.pid, signal.SIGTERM)
        self.assertEqual(daemon.wait_exit(), 0)

    def test_a_null_device_that_is_no_device_fails_the_start(self):
        fake = appliance.write(world.RUN + "/not-null", b"")
        subprocess.run(["mount", "--bind", fake, "/dev/null"], check=True)
        try:
            daemon = self.start()
            self.assertEqual((daemon.start_status, daemon.start_stderr),
                             (1, b"Can't run as daemon: 19\n"))
        finally:
            subprocess.run(["umount", "/dev/null"], check=True)
        self.assertIsNone(world.command_queue())
        self.assertEqual(appliance.read(fake), b"")

    def test_a_second_daemon_says_one_runs_and_ends_with_status_3(self):
        # A file others could open (and hold the lock of) is made the
        # daemon's alone.
        appliance.write(PID_FILE, b"", 0o644)
        first = self.started()
        self.assertEqual(appliance.read(PID_FILE), b"%d\n" % first.pid)
        self.assertEqual(os.stat(PID_FILE).st_mode & 0o7777, 0o600)
        for args in (["-d"], ["-f"]):
            with self.subTest(args=args):
                second = subprocess.run([DAEMON, *args], capture_output=True, timeout=30)
                self.assertEqual((second.returncode, second.stderr), (
                    3, b"dialbackd is already running (pid %d)\n" % first.pid))
        self.assertEqual(len(world.queues()), 1)
        self.assertEqual(world.send("disconnect").returncode, 0)
        first.wait_idle(1)
        self.assertTrue(first.running())
        os.kill(first.pid, signal.SIGTERM)
        self.assertEqual(first.wait_exit(), 0)
        # The lock goes with the process; the file may stay.
        again = self.started()
        self.assertEqual(appliance.read(PID_FILE), b"%d\n" % again.pid)

    def test_foreground_mode_keeps_the_daemon_and_its_messages_with_the_starter(self):
        for args in (["-d"], []):
            with self.subTest(args=args):
                daemon = self.run_foreground(*args)
                self.assertIsNone(daemon.process.poll())
                world.send_raw(5, world.payload())
                world.wait_until(lambda: "unknown command" in daemon.stderr(), what="the line")
                self.assertEqual(daemon.stderr(), "unknown command(5) received\n")
                self.assertEqual(bool(self.records(daemon.pid)), args == ["-d"])
                self.assertEqual(daemon.stop(), 0)
        for line in (["-df"], ["-fd"]):
            starter = subprocess.Popen([DAEMON, *line])
            pid = starter.pid
            world.wait_until(lambda: status_text().startswith("daemon %d\n" % pid),
                             what="the status file")
            self.assertIsNone(starter.poll())  # not detached
            os.kill(pid, signal.SIGINT)
            self.assertEqual(starter.wait(timeout=30), 0)
            self.assertTrue(self.records(pid))
        # A command line not understood: detached, no debug records, as ever.
        daemon = self.start("-f", "-f")
        self.assertEqual(daemon.start_status, 0)
        world.wait_until(world.command_queue, what="the queue")
        self.assertEqual(self.records(daemon.pid), [])


class Stop(Supervised):
    def test_sigint_while_waiting_ends_it_at_once_with_status_0(self):
        daemon = self.started()
        for _ in range(20):  # stops that come at any point of the wait
            os.kill(daemon.pid, signal.SIGHUP)
        os.kill(daemon.pid, signal.SIGINT)
        self.assertEqual(daemon.wait_exit(), 0)
        self.assertEqual(world.call_argvs(), [])

    def test_sighup_reopens_the_debug_record_file_and_goes_on(self):
        daemon = self.started()
        rotated = daemon.debug_file + ".1"
        os.rename(daemon.debug_file, rotated)
        os.kill(daemon.pid, signal.SIGHUP)
        world.wait_until(lambda: os.path.exists(daemon.debug_file), what="the new file")
        self.assertEqual(world.send("disconnect").returncode, 0)
        world.wait_call(HOSTSIGNAL_DOWN)
        world.wait_until(lambda: daemon.texts()[-1:] == ["wait ipcs\n"], what="the wait")
        self.assertEqual(daemon.texts()[:3], ["wait ipcs\n", "enter do_command: mtype is 3\n",
                                              "enter disconnect_aux\n"])
        self.assertEqual(world.RECORD.split(appliance.read(rotated))[3::3],
                         [b"enter aux_deamon\n", b"wait ipcs\n"])
        self.assertTrue(daemon.running())


class TimeLimits(Supervised):
    def test_a_hook_that_never_returns_is_killed_and_the_tear_down_goes_on(self):
        child_file = world.RUN + "/hook-child"
        appliance.fake(HOOK, world.QUIET_LOG + "sleep 1000 &\necho $! > %s\nexec sleep 1000\n"
                       % child_file)
        self.addCleanup(world.lay_logging_fakes)
        daemon = self.run_foreground("-d")
        started = time.monotonic()
        self.assertEqual(world.send("disconnect").returncode, 0)
        world.wait_call(HOSTSIGNAL_DOWN, timeout=30)
        self.assertGreaterEqual(time.monotonic() - started, HELPER_LIMIT_MS / 1000)
        self.assertEqual(world.call_argvs(), world.TEARDOWN_CALLS)
        world.wait_until(lambda: "aux disconnect success!!\n" in self.records(daemon.pid),
                         what="the tear-down's end")
        # ip's own complaints aside (the helpers share standard error).
        self.assertEqual([line for line in daemon.stderr().splitlines() if "ip-down" in line],
                         ["%s: killed after its time limit of %d ms" % (HOOK, HELPER_LIMIT_MS)])
        hook_child = int(appliance.read(child_file))
        world.wait_until(lambda: not os.path.exists("/proc/%d" % hook_child) or
                         open("/proc/%d/stat" % hook_child).read().split(") ")[1][0] == "Z",
                         what="the hook's own child to be killed")
        # The daemon takes the next command as ever.
        world.lay_logging_fakes()
        self.assertEqual(world.send("disconnect", "--wait", "30").returncode, 0)
        self.assertIsNone(daemon.process.poll())


class SystemLog(Supervised):
    def listen(self):
        """Collects what reaches /dev/log as it comes: a log that is not
        read fills up, and then holds every writer."""
        log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        log.bind("/dev/log")
        self.addCleanup(os.unlink, "/dev/log")
        entries = []

        def read():
            while True:
                try:
                    entry = log.recv(4096)
                except OSError:
                    return
                if not entry:  # shut down
                    return
                entries.append(entry.decode())
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        self.addCleanup(log.close)
        self.addCleanup(reader.join)
        self.addCleanup(log.shutdown, socket.SHUT_RDWR)
        return entries

    def test_a_log_that_does_not_read_costs_lines_never_a_command(self):
        log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        log.bind("/dev/log")  # bound, and not read for now
        self.addCleanup(os.unlink, "/dev/log")
        self.addCleanup(log.close)
        daemon = self.started()
        started = time.monotonic()
        senders = [subprocess.Popen([SENDER, "disconnect", "--wait", "30"]) for _ in range(40)]
        self.assertEqual([process.wait(timeout=60) for process in senders], [0] * 40)
        # Each tear-down says two lines; far more than the log's queue holds.
        self.assertLess(time.monotonic() - started, 30)
        queued = []
        log.setblocking(False)
        while True:
            try:
                queued.append(log.recv(4096).decode())
            except BlockingIOError:
                break
        self.assertLess(len(queued), 80)
        for entry in queued:  # formatted as syslog(3) writes it
            self.assertRegex(entry, r"^<(27|28|29|30)>[A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d "
                                    r"dialbackd\[%d\]: [^\n]+$" % daemon.pid)
        # The log reads again: what was lost is said once, then the news.
        self.assertEqual(world.send("disconnect", "--wait", "30").returncode, 0)
        log.setblocking(True)
        log.settimeout(5)
        lost = log.recv(4096).decode()
        count = int(re.search(r"dialbackd\[\d+\]: (\d+) lines were lost while the system log "
                              r"did not read$", lost).group(1))
        self.assertEqual(count, 80 - len(queued))
        self.assertTrue(log.recv(4096).decode().endswith(": size_PidNum:0"))

    def test_a_supervisors_pipe_that_does_not_read_costs_lines_never_a_command(self):
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, 1031, 4096)  # F_SETPIPE_SZ: one page
        daemon = subprocess.Popen([DAEMON, "-f"], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=write_end)
        os.close(write_end)
        self.addCleanup(os.close, read_end)
        self.addCleanup(lambda: daemon.poll() is None and daemon.kill())
        world.wait_until(lambda: status_text().startswith("daemon %d\n" % daemon.pid),
                         what="the status file")
        for _ in range(400):  # "unknown command(5) received", far more than the pipe holds
            world.send_raw(5, world.payload())
        started = time.monotonic()
        self.assertEqual(world.send("disconnect", "--wait", "30").returncode, 0)
        self.assertLess(time.monotonic() - started, 10)
        said = os.read(read_end, 8192)  # all the pipe holds: whole lines alone
        self.assertGreater(len(said), 4000)
        self.assertEqual(said, b"unknown command(5) received\n" * (len(said) // 28))
        # The pipe reads again: the loss is said, then the news.
        world.send_raw(5, world.payload())
        world.wait_until(lambda: status_commands()[0][2] == 5 and
                         status_commands()[0][0] == 402, what="the last line")
        rest = b""
        while not rest.endswith(b"unknown command(5) received\n"):
            rest += os.read(read_end, 4096)
        self.assertRegex(rest.decode(), r"^(unknown command\(5\) received\n)*"
                         r"\d+ lines were lost while this stream did not read\n"
                         r"unknown command\(5\) received\n$")
        daemon.send_signal(signal.SIGTERM)
        self.assertEqual(daemon.wait(timeout=10), 0)

    def test_a_detached_daemon_says_what_it_says_to_the_system_log_too(self):
        entries = self.listen()
        daemon = self.started()
        world.pppd_behaves("never")
        world.send_raw(5, world.payload())
        self.assertEqual(world.send("connect", "--now", "--wait", "30").returncode, 5)
        self.assertEqual(world.send("disconnect", "--wait", "30").returncode, 0)
        # chat logs under its own name; lines about processes that ended
        # while /proc was read may come between.
        def own():
            return [entry for entry in entries if " dialbackd[%d]: " % daemon.pid in entry
                    and "error opening" not in entry]
        world.wait_until(lambda: len(own()) >= 5, what="the log entries")
        entries = own()
        # Facility daemon (3): warning (4) for a notice, err (3) for a
        # failure, info (6) for the link's ups and downs.
        prefix = r"^<%d>.* dialbackd\[%d\]: "
        for entry, (priority, text) in zip(entries, [
                (28, r"unknown command\(5\) received"), (30, "size_PidNum:0"),
                (27, r"ppp create fail!!"), (30, "size_PidNum:0"),
                (30, "aux disconnect success!!")]):
            self.assertRegex(entry, prefix % (priority, daemon.pid) + text + "$")
        # Debug records stay as they are.
        daemon.wait_idle(3)
        self.assertEqual(daemon.texts()[-1], "wait ipcs\n")

    def test_on_the_journal_each_line_carries_its_priority_and_helpers_keep_theirs(self):
        appliance.fake(HOOK, world.QUIET_LOG + "echo hook out\necho hook err >&2\n")
        self.addCleanup(world.lay_logging_fakes)
        err = world.RUN + "/foreground.err"
        appliance.write(err, b"")
        info = os.stat(err)
        os.environ["JOURNAL_STREAM"] = "%d:%d" % (info.st_dev, info.st_ino)
        try:
            daemon = Foreground()
            self.foreground.append(daemon)
        finally:
            del os.environ["JOURNAL_STREAM"]
        world.wait_until(lambda: status_text().startswith("daemon %d\n" % daemon.pid),
                         what="the status file")
        world.send_raw(5, world.payload())
        self.assertEqual(world.send("disconnect", "--wait", "30").returncode, 0)
        self.assertEqual(daemon.stop(), 0)
        # Standard output is the null device here; the hook wrote nothing
        # that reads as the daemon's.
        self.assertEqual(daemon.stderr(), "<4>unknown command(5) received\n")


class Status(Supervised):
    def test_the_sender_waits_for_its_own_command_and_exits_with_its_result(self):
        daemon = self.started()
        self.assertEqual(status_text().splitlines()[:2], ["daemon %d" % daemon.pid,
                                                          "ppp12 absent"])
        up = world.send("connect", "--now", "--wait", "30")
        self.assertEqual((up.returncode, up.stderr), (0, b""))
        self.assertIn(ROUTE_APPEND, world.call_argvs())
        self.assertEqual(status_commands()[0][:4], (1, "connect", 2, 0))
        self.assertIn("\nppp12 up\n", status_text())

        world.pppd_behaves("never")
        never = world.send("connect", "--wait")
        self.assertEqual((never.returncode, never.stderr), (5, b""))
        self.assertEqual(status_commands()[0][:4], (2, "connect", 1, 5))

        down = world.send("disconnect", "-w", "30")
        self.assertEqual((down.returncode, down.stderr), (0, b""))
        self.assertEqual(status_commands()[0][:4], (3, "disconnect", 3, 0))
        world.kill_pppds()
        # A line for each command, newest first, each with its sender's pid.
        self.assertEqual([c[0] for c in status_commands()], [3, 2, 1])
        self.assertTrue(all(c[4] > 0 for c in status_commands()))

    def test_waiting_senders_each_get_their_own_result(self):
        daemon = self.started()
        world.pppd_behaves("never")
        slow = subprocess.Popen([world.SENDER, "connect", "--now", "--wait=30"])
        world.wait_until(lambda: "enter connect_aux\n" in daemon.texts(), what="the connect")
        senders = [subprocess.Popen([world.SENDER, "disconnect", "--wait", "30"])
                   for _ in range(3)]
        # The first disconnect ends the dial; each one is served as it comes.
        self.assertEqual(slow.wait(timeout=60), 6)
        self.assertEqual([s.wait(timeout=60) for s in senders], [0, 0, 0])
        self.assertEqual(sorted((c[1], c[3], c[4]) for c in status_commands()), sorted(
            [("connect", 6, slow.pid)] + [("disconnect", 0, s.pid) for s in senders]))
        world.kill_pppds()

    def test_no_status_in_time(self):
        daemon = self.started()
        os.kill(daemon.pid, signal.SIGSTOP)
        try:
            late = world.send("disconnect", "--wait", "1")
        finally:
            os.kill(daemon.pid, signal.SIGCONT)
        self.assertEqual((late.returncode, late.stderr), (
            124, b"dialback-send: no status of the command from dialbackd within 1 seconds\n"))
        world.wait_call(HOSTSIGNAL_DOWN)
        for args in (["disconnect", "--wait=0"], ["disconnect", "-w", "x"],
                     ["connect", "--wait=1x"]):
            with self.subTest(args=args):
                self.assertEqual(world.send(*args).returncode, 2)


KILL = "/bin/kill"


class Kills(Supervised):
    """Each pppd is killed through a handle of its own process, opened after
    its /proc directory and before a last look at its command line."""

    def setUp(self):
        super().setUp()
        world.lay_quiet_fakes()
        self.addCleanup(world.lay_logging_fakes)
        self.held = [world.hold_process([world.PPPD, "lock", "unit", "12", "/dev/ttyS1"])
                     for _ in range(2)]
        self.pids = [process.pid for process in self.held]
        # /proc lists processes by their id.
        self.assertEqual(self.pids, sorted(self.pids))

    def tearDown(self):
        for process in self.held:
            process.kill()
            process.wait()
        super().tearDown()

    def traced_disconnect(self, *inject):
        trace = self.cleanup_path(world.RUN + "/kill.trace")
        argv = ["strace", "-qq", "-o", trace, "-e",
                "trace=open,openat,pidfd_open,pidfd_send_signal,execve", *inject,
                appliance.artifact("dialbackd_link_steps"), "disconnect", "1"]
        with open(world.STEPS_OUT, "wb") as out:
            status = subprocess.run(argv, stdout=out, stderr=subprocess.DEVNULL, timeout=60,
                                    env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0")).returncode
        self.assertEqual(status, 0)
        self.assertEqual(appliance.read(world.STEPS_OUT), b"size_PidNum:2\nresult 0\n")
        for process in self.held:
            self.assertEqual(process.wait(timeout=10), -signal.SIGKILL)
        return appliance.read(trace).decode().splitlines()

    def test_through_process_handles_in_the_order_found(self):
        if appliance.emulated("dialbackd"):
            self.skipTest("the emulator's own system calls")
        events = []
        lines = self.traced_disconnect()
        # The finder's own reads come first: from the first kill's on.
        first = min(i for i, line in enumerate(lines)
                    if re.match(r'open(at)?\((AT_FDCWD, )?"/proc/%d", ' % self.pids[0], line))
        for line in lines[first:]:
            for pid in self.pids:
                # open or openat, flags in any order (musl adds O_LARGEFILE).
                opened = re.match(r'open(at)?\((AT_FDCWD, )?"/proc/%d", ([A-Z_|]+)' % pid, line)
                if opened and {"O_RDONLY", "O_CLOEXEC", "O_DIRECTORY"} <= set(
                        opened.group(3).split("|")):
                    events.append(("directory", pid))
                if line.startswith("pidfd_open(%d, 0)" % pid):
                    events.append(("handle", pid))
            if '"cmdline"' in line and not line.startswith(("openat(AT_FDCWD", "open(")):
                events.append(("look", None))
            if line.startswith("pidfd_send_signal(") and "SIGKILL" in line:
                events.append(("kill", None))
        self.assertEqual(events, [event for pid in self.pids for event in (
            ("directory", pid), ("handle", pid), ("look", None), ("kill", None))])

    def fake_kill(self, body):
        saved = world.RUN + "/kill.saved"
        shutil.copyfile(KILL, saved)

        def restore():
            shutil.copyfile(saved, KILL)
            os.unlink(saved)
        self.addCleanup(restore)
        appliance.fake(KILL, world.QUIET_LOG + body)

    def test_without_process_handles_or_with_them_refused_by_kill_as_before(self):
        self.fake_kill('kill "$@"\n')
        for inject in ("pidfd_open:error=ENOSYS", "pidfd_open:error=EPERM",
                       "pidfd_send_signal:error=EPERM"):
            with self.subTest(inject):
                if self.held[0].returncode is not None:  # killed by the case before
                    self.held = [world.hold_process([world.PPPD, "lock", "unit", "12",
                                                     "/dev/ttyS1"]) for _ in range(2)]
                    self.pids = [process.pid for process in self.held]
                appliance.write(world.CALLS, b"")
                self.traced_disconnect("-e", "inject=%s" % inject)
                self.assertEqual([argv for argv in world.call_argvs() if argv[0] == KILL],
                                 [[KILL, "-KILL", str(pid)] for pid in self.pids])

    def test_a_kill_that_fails_is_reported_and_so_is_the_disconnect(self):
        self.fake_kill("exit 1\n")
        argv = ["strace", "-qq", "-o", "/dev/null", "-e", "inject=pidfd_open:error=EPERM",
                appliance.artifact("dialbackd_link_steps"), "disconnect", "0"]
        with open(world.STEPS_OUT, "wb") as out, open(world.STEPS_ERR, "wb") as err:
            status = subprocess.run(argv, stdout=out, stderr=err, timeout=60,
                                    env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0")).returncode
        self.assertEqual(status, 0)
        self.assertEqual(appliance.read(world.STEPS_OUT),
                         b"size_PidNum:2\naux disconnect success!!\nresult 9\n")
        self.assertEqual(appliance.read(world.STEPS_ERR).decode().splitlines(),
                         ["pppd %d not killed: %s failed" % (pid, KILL) for pid in self.pids])
        self.assertEqual([process.poll() for process in self.held], [None, None])

    def test_a_hang_up_without_cap_sys_admin_is_told(self):
        if appliance.emulated("dialbackd"):
            self.skipTest("the emulator has no line hang-up at all")
        status, _, err = world.run_steps("disconnect", "1")  # with it: nothing to say
        self.assertEqual((status, err), (0, ""))
        with open(world.STEPS_OUT, "wb") as out, open(world.STEPS_ERR, "wb") as err:
            subprocess.run(["setpriv", "--bounding-set", "-sys_admin",
                            appliance.artifact("dialbackd_link_steps"), "disconnect", "1"],
                           stdout=out, stderr=err, timeout=60, check=True)
        self.assertEqual(appliance.read(world.STEPS_ERR).decode(), (
            "hang-up of /dev/ttyS1 failed: Operation not permitted (it needs CAP_SYS_ADMIN)\n"))


def setUpModule():
    world.lay_world()


def tearDownModule():
    world.clear_world()


if __name__ == "__main__":
    appliance.main()
