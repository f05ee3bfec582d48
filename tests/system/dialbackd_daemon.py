"""dialbackd as a daemon: start, debug records, its command queue, exit statuses,
and the sender that integrators use."""

import os
import signal
import subprocess
import time

import appliance
import dialbackd_world as world
from dialbackd_world import DAEMON, SENDER, TEARDOWN_CALLS, HOSTSIGNAL_DOWN


def in_child(action):
    """Runs action in a forked child (to act as another user); its exit code."""
    pid = os.fork()
    if pid == 0:
        try:
            action()
            os._exit(0)
        except BaseException:
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


class Start(world.DialTestCase):
    def test_debug_records_are_written_only_with_exactly_dash_d(self):
        for args in ([], ["-d", "-d"], ["-D"], ["x"], ["-d", "x"], ["--", "-d"]):
            with self.subTest(args=args):
                appliance.remove(world.CALLS)
                daemon = self.start(*args)
                self.assertEqual((daemon.start_status, daemon.start_stderr), (0, b""))
                world.wait_until(world.command_queue, what="the queue")
                self.assertEqual(world.send("disconnect").returncode, 0)
                world.wait_call(HOSTSIGNAL_DOWN)
                self.assertEqual(world.call_argvs(), TEARDOWN_CALLS)
                self.assertEqual(os.listdir(world.STATE_DIR), [])
                self.assertEqual(daemon.stop(), 2)

        daemon = self.start("-d")
        self.assertEqual((daemon.start_status, daemon.start_stderr), (0, b""))
        daemon.wait_idle(0)
        self.assertEqual(os.listdir(world.STATE_DIR), ["aux_reqt_log_%d" % daemon.pid])
        records = daemon.records()
        self.assertEqual([text for _, _, text in records], ["enter aux_deamon\n", "wait ipcs\n"])
        # Until daemon()'s parent has gone, the daemon's parent is that process.
        for pid, ppid, _ in records:
            self.assertEqual(pid, daemon.pid)
            self.assertIn(ppid, (daemon.start_pid, os.getpid()))
        self.assertEqual(appliance.read(daemon.debug_file), b"".join(
            b"pid:%d, ppid:%d\ndialbackd:DPRINT:152:%s" % (pid, ppid, text.encode())
            for pid, ppid, text in records))

    def test_the_debug_record_file_is_not_opened_through_a_symbolic_link(self):
        # The daemon's process id is not known before it starts: plant links
        # for every id it may get and make sure none is followed.
        target = self.cleanup_path("/tmp/planted")
        next_pid = int(appliance.read("/proc/sys/kernel/ns_last_pid")) + 1
        links = [world.DEBUG_PREFIX + str(pid) for pid in range(next_pid, next_pid + 200)]
        for link in links:
            os.symlink(target, link)
        daemon = self.start("-d")
        self.assertEqual(daemon.start_status, 0)
        self.assertIn(world.DEBUG_PREFIX + str(daemon.pid), links)
        self.assertEqual(world.send("disconnect").returncode, 0)
        world.wait_call(HOSTSIGNAL_DOWN)
        self.assertFalse(os.path.lexists(target))
        self.assertEqual(daemon.stop(), 2)

    def test_the_debug_record_file_is_written_only_as_a_regular_file_of_its_own(self):
        # A FIFO would block the daemon before it opens its queue; a hard link
        # would have root append to a file named elsewhere.
        other = world.STATE_DIR + "/planted"

        def fifo(path):
            os.mkfifo(path, 0o600)

        def hard_link(path):
            if not os.path.exists(other):
                appliance.write(other, b"")
            os.link(other, path)
        for label, plant in (("fifo", fifo), ("hard link", hard_link)):
            with self.subTest(label):
                next_pid = int(appliance.read("/proc/sys/kernel/ns_last_pid")) + 1
                names = [world.DEBUG_PREFIX + str(pid) for pid in range(next_pid, next_pid + 200)]
                for name in names:
                    plant(name)
                appliance.remove(world.CALLS)
                daemon = self.start("-d")
                self.assertEqual(daemon.start_status, 0)
                self.assertIn(daemon.debug_file, names)
                world.wait_until(world.command_queue, what="the queue")
                self.assertEqual(world.send("disconnect").returncode, 0)
                world.wait_call(HOSTSIGNAL_DOWN)
                self.assertEqual(world.call_argvs(), TEARDOWN_CALLS)
                if label == "hard link":
                    self.assertEqual(appliance.read(other), b"")
                self.assertEqual(daemon.stop(), 2)
                for name in names:
                    appliance.remove(name)

    def test_a_daemon_that_cannot_get_its_queue_fails_its_start_with_its_status(self):
        # The starter waits until the queue is open: the daemon's failure and
        # what it says reach whoever started it.
        self.addCleanup(appliance.install, "dialbackd", DAEMON)
        os.unlink(DAEMON)
        daemon = self.start("-d", program=appliance.artifact("dialbackd"))
        self.assertEqual((daemon.start_status, daemon.start_stderr), (1, b"ftok() failed.\n"))
        self.assertEqual(world.queues(), [])
        logs = os.listdir(world.STATE_DIR)
        self.assertEqual(len(logs), 1)
        self.assertRegex(appliance.read(os.path.join(world.STATE_DIR, logs[0])),
                         rb"^pid:\d+, ppid:\d+\ndialbackd:DPRINT:152:enter aux_deamon\n$")
        appliance.install("dialbackd", DAEMON)

        limit = "/proc/sys/kernel/msgmni"  # the IPC namespace's own

        def set_limit(value):
            with open(limit, "wb") as out:
                out.write(value)
        saved = appliance.read(limit)
        self.addCleanup(set_limit, saved)
        # Every queue the system allows is taken: the daemon says so once and
        # tries again until one is free, or until it is stopped.
        full = (b"msgget: the system's message queues are all taken (kernel.msgmni): "
                b"trying again until one is free\n")
        err_path = world.RUN + "/full.err"
        for stopped in (True, False):
            with self.subTest(stopped=stopped):
                set_limit(b"0")
                with open(err_path, "wb") as err:
                    starter = subprocess.Popen([DAEMON], stdout=subprocess.DEVNULL, stderr=err)
                world.wait_until(lambda: appliance.read(err_path) == full, what="the line")
                time.sleep(1.5)  # several tries meanwhile, one line
                self.assertEqual(appliance.read(err_path), full)
                self.assertIsNone(starter.poll())
                self.assertEqual(world.queues(), [])
                if stopped:
                    pid, = [p[0] for p in world.daemon_processes() if p[0] != starter.pid]
                    os.kill(pid, signal.SIGTERM)
                    self.assertEqual(starter.wait(timeout=5), 1)  # ended before its queue
                else:
                    set_limit(saved)
                    self.assertEqual(starter.wait(timeout=5), 0)
                    self.assertEqual(appliance.read(err_path), full + (
                        b"command queue made: the system has queues to spare again\n"))
                    self.assertEqual(len(world.queues()), 1)
                    world.remove_queue()
                world.wait_until(lambda: not world.daemon_processes(), what="the daemon to end")
                world.reap()

    def test_removing_the_queue_ends_the_daemon_and_a_new_run_makes_a_new_queue(self):
        daemon = self.started()
        first = world.command_queue()
        self.assertEqual(daemon.stop(), 2)
        self.assertEqual(world.queues(), [])
        again = self.started()
        second = world.command_queue()
        self.assertNotEqual(second["id"], first["id"])
        self.assertEqual(second["key"], first["key"])
        self.assertEqual(again.stop(), 2)


class Queue(world.DialTestCase):
    def test_an_unknown_type_is_refused_and_the_next_message_is_handled(self):
        daemon = self.started()
        world.send_raw(5, world.payload())
        self.assertEqual(world.send("disconnect").returncode, 0)
        daemon.wait_idle(2)
        self.assertEqual(daemon.texts()[2:5], [
            "enter do_command: mtype is 5\n", "wait ipcs\n", "enter do_command: mtype is 3\n"])
        self.assertEqual(world.call_argvs(), TEARDOWN_CALLS)

    def test_an_oversized_message_does_not_wedge_the_queue(self):
        daemon = self.started()
        world.send_raw(5, b"x" * 4000)
        world.send_raw(4, b"")
        daemon.wait_idle(2)
        self.assertEqual([t for t in daemon.texts() if t.startswith("enter do_command")], [
            "enter do_command: mtype is 5\n", "enter do_command: mtype is 4\n"])
        self.assertEqual(world.call_argvs(), TEARDOWN_CALLS)
        self.assertEqual(world.command_queue()["qnum"], 0)

    def test_a_new_queue_admits_only_what_the_build_allows(self):
        mode = world.configured_queue_mode()
        daemon = self.started()
        queue = world.command_queue()
        self.assertEqual((queue["mode"], queue["uid"], queue["cuid"]), (mode, 0, 0))
        if mode & 0o006 == 0:
            refused = world.send("disconnect", preexec_fn=world.as_user(world.NOBODY))
            self.assertEqual((refused.returncode, refused.stderr),
                             (1, b"dialback-send: sending: Permission denied\n"))
        self.assertEqual(world.command_queue()["qnum"], 0)
        self.assertEqual(world.send("disconnect").returncode, 0)
        daemon.wait_idle(1)
        self.assertEqual(world.call_argvs(), TEARDOWN_CALLS)

    def test_a_queue_left_by_the_daemons_user_is_narrowed_and_served_in_order(self):
        queue_id = world.make_queue(0o666)
        world.send_raw(5, world.payload(), queue_id)
        world.send_raw(3, b"", queue_id)
        daemon = self.start("-d")
        daemon.wait_idle(2)
        queue = world.command_queue()
        self.assertEqual(queue["id"], queue_id)
        self.assertEqual(queue["mode"], 0o666 & world.configured_queue_mode())
        self.assertEqual([t for t in daemon.texts() if t.startswith("enter do_command")], [
            "enter do_command: mtype is 5\n", "enter do_command: mtype is 3\n"])
        self.assertEqual(world.call_argvs(), TEARDOWN_CALLS)

    def test_a_queue_of_another_user_is_made_anew_and_nothing_in_it_is_acted_on(self):
        for given_away in (False, True):
            with self.subTest(given_away=given_away):
                def plant():
                    world.as_user(world.NOBODY)()
                    queue_id = world.make_queue(0o666)
                    world.send_raw(3, b"", queue_id)
                    if given_away:  # the creator keeps its rights over it
                        world.give_queue_away(queue_id, 0)
                self.assertEqual(in_child(plant), 0)
                planted = world.command_queue()
                self.assertEqual((planted["uid"], planted["cuid"], planted["qnum"]),
                                 (0 if given_away else world.NOBODY, world.NOBODY, 1))
                daemon = self.started()
                queue = world.command_queue()
                self.assertNotEqual(queue["id"], planted["id"])
                self.assertEqual((queue["uid"], queue["cuid"], queue["qnum"], queue["mode"]),
                                 (0, 0, 0, world.configured_queue_mode()))
                self.assertEqual(len(world.queues()), 1)
                self.assertEqual(daemon.texts(), ["enter aux_deamon\n", "wait ipcs\n"])
                self.assertEqual(world.call_argvs(), [])
                self.assertEqual(daemon.stop(), 2)


    def test_replacing_a_queue_of_another_user_is_told_on_standard_error(self):
        # The daemon's own opening of its queue, run in the foreground.
        for given_away, owner in ((False, world.NOBODY), (True, 0)):
            with self.subTest(given_away=given_away):
                def plant():
                    world.as_user(world.NOBODY)()
                    queue_id = world.make_queue(0o666)
                    if given_away:
                        world.give_queue_away(queue_id, 0)
                self.assertEqual(in_child(plant), 0)
                self.assertEqual(world.run_steps("queue"), (
                    0, "result 0\n", "command queue of uid %d (created by uid %d) removed, "
                    "made anew\n" % (owner, world.NOBODY)))
                self.assertEqual(world.run_steps("queue"), (0, "result 0\n", ""))
                world.remove_queue()


class Sender(world.DialTestCase):
    def test_usage_help_and_refusals(self):
        cases = [
            ([], 2), (["dial"], 2), (["connect", "extra"], 2), (["disconnect", "-u", "x"], 2),
            (["connect", "-T", "3"], 2), (["disconnect", "-T", "2"], 2),
            (["connect", "-T", "x"], 2), (["connect", "-u", "n" * 64], 2), (["-z"], 2),
            # A later option must not silently override the type asked for.
            (["connect", "-n", "-T", "1"], 2), (["connect", "-T", "1", "-n"], 2),
            (["connect", "-T", "1", "-T", "2"], 2), (["disconnect", "-T", "4", "-T", "3"], 2),
        ]
        for args, status in cases:
            with self.subTest(args=args):
                result = world.send(*args)
                self.assertEqual(result.returncode, status)
                self.assertIn(b"Usage: dialback-send connect", result.stderr)
                self.assertEqual(result.stdout, b"")
        conflict = world.send("connect", "-T", "1", "--now")
        self.assertEqual(conflict.stderr.decode().splitlines()[:2], [
            "dialback-send: conflicting message types 1 and 2",
            "Usage: dialback-send connect [-n] [-u NAME] [-s SPEED] [-a AUTH] [-i SECONDS] "
            "[-t SECONDS] [-T 1|2] [-w [SECONDS]]"])
        too_long = world.send("connect", "-u", "n" * 64)
        self.assertTrue(too_long.stderr.startswith(
            b"dialback-send: --user: longer than 63 characters\n"))
        helped = world.send("--help")
        self.assertEqual((helped.returncode, helped.stderr), (0, b""))
        text = helped.stdout.decode()
        for part in ("Usage: dialback-send connect [OPTION]...", "  -u, --user=NAME",
                     "  -T, --type=TYPE", "  -w, --wait[=SECONDS]", "Exit status:", DAEMON,
                     "/run/dialbackd.status"):
            self.assertIn(part, text)
        version = world.send("--version")
        self.assertEqual(version.returncode, 0)
        self.assertRegex(version.stdout.decode(), r"^dialback-send \(appliance\) \d+\.\d+\.\d+\n$")

    def test_without_a_daemon_or_a_key_file_nothing_is_sent(self):
        result = world.send("disconnect")
        self.assertEqual((result.returncode, result.stderr), (69, (
            b"dialback-send: dialbackd is not running (no lock on /run/dialbackd.pid); "
            b"nothing sent\n")))
        self.addCleanup(appliance.install, "dialbackd", DAEMON)
        os.unlink(DAEMON)
        result = world.send("disconnect")
        self.assertEqual((result.returncode, result.stderr), (
            1, b"dialback-send: key file /usr/local/sbin/dialbackd: No such file or directory\n"))

    def hold_instance_lock(self):
        holder = world.hold_instance_lock()
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)

    def test_only_a_queue_of_the_daemons_user_gets_the_command(self):
        self.hold_instance_lock()
        # The daemon's user is the owner of its binary, the key file.
        self.addCleanup(os.chown, DAEMON, 0, 0)
        cases = [
            # (owner of the key file, queue made by, handed to, sent)
            (0, 0, None, True),
            (0, world.NOBODY, None, False),
            (0, world.NOBODY, 0, False),  # its creator keeps its rights over it
            (world.NOBODY, world.NOBODY, None, True),
            (world.NOBODY, 0, None, False),
        ]
        for key_owner, maker, handed_to, sent in cases:
            with self.subTest(key_owner=key_owner, maker=maker, handed_to=handed_to):
                world.remove_queue()
                os.chown(DAEMON, key_owner, key_owner)

                def plant():
                    world.as_user(maker)()
                    queue_id = world.make_queue(0o666)
                    if handed_to is not None:
                        world.give_queue_away(queue_id, handed_to)
                self.assertEqual(in_child(plant), 0)
                result = world.send("connect", "-u", "isp", "-a", "pap")
                queue = world.command_queue()
                if sent:
                    self.assertEqual((result.returncode, result.stderr, queue["qnum"]),
                                     (0, b"", 1))
                else:
                    owner = maker if handed_to is None else handed_to
                    self.assertEqual((result.returncode, result.stderr.decode(), queue["qnum"]), (
                        1, "dialback-send: command queue of uid %d (created by uid %d) is not "
                        "dialbackd's (uid %d); nothing sent\n" % (owner, maker, key_owner), 0))

    def test_a_full_queue_is_refused_at_once(self):
        self.hold_instance_lock()
        queue_id = world.make_queue(0o600)
        sent = 0
        while world.send_raw(3, b"x" * world.PAYLOAD, queue_id, wait=False):
            sent += 1
        self.assertGreater(sent, 0)
        result = world.send("disconnect", timeout=10)
        self.assertEqual((result.returncode, result.stderr), (1, (
            b"dialback-send: command queue full (is dialbackd taking commands?); "
            b"nothing sent\n")))
        self.assertEqual(world.command_queue()["qnum"], sent)

    def test_the_fields_reach_the_daemon_as_sent(self):
        daemon = self.started()
        self.assertEqual(world.send("connect", "--user", "a b", "--speed", "x", "--auth", "chap",
                                    "--idle", "12", "--timeout", "n" * 63).returncode, 0)
        self.assertEqual(world.send("connect", "-T", "2", "-n").returncode, 0)
        def intake():
            return [t for t in daemon.texts() if t.startswith("enter dialbackd_data")]
        world.wait_until(lambda: len(intake()) == 2 and daemon.texts()[-1] == "wait ipcs\n",
                         what="both connects")
        intake = intake()
        self.assertEqual(intake, [
            "enter dialbackd_data:\nname:a b port_speed:x idle:12 timeout:%s "
            "authentication:chap\n" % ("n" * 63),
            "enter dialbackd_data:\nname: port_speed: idle:0 timeout:0 authentication:\n"])
        self.assertIn("enter dial_aux: type:1\n", daemon.texts())


def setUpModule():
    world.lay_world()


def tearDownModule():
    world.clear_world()


if __name__ == "__main__":
    appliance.main()
