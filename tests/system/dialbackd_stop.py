"""dialbackd at the moments between the happy paths: a disconnect or a stop at
any moment of a dial, a stop during the link watch's own tear-down, a daemon
started again over a link that is up, and the modes of what it makes."""

import os
import signal
import subprocess
import time

import appliance
import dialbackd_world as world
from dialbackd_supervised import Supervised, status_commands, status_text
from dialbackd_world import (HOOK, HOOK_CALL, LINK_RECORD, NOTIFY_ADD, NOTIFY_DELETE, PPPD,
                             ROUTE_APPEND, SENDER)

CANCELLED = 6
STOPPED = 8


def sender(*args):
    return subprocess.Popen([SENDER, *args])


def exit_status(process, timeout=10.0):
    """A sender's exit status.  The driver reaps every child it has (it is
    the daemon's subreaper), so the status is taken from there."""
    world.wait_until(lambda: process.pid in world._exited, timeout, "the sender to end")
    return os.waitstatus_to_exitcode(world._exited.pop(process.pid))


def dialling():
    return world.modem_log() and world.chat_processes()


class Moments(Supervised):
    def tearDown(self):
        if appliance.emulated("dialbackd"):
            world.kill_chats()  # the emulator carries no line hang-up
        appliance.remove(world.MODEM_LOG)
        super().tearDown()

    def settle(self):
        """What a cancelled or stopped dial must leave: no pppd, no link, and
        nothing announced."""
        world.wait_until(lambda: not world.pppd_processes(), timeout=2, what="pppd to end")
        self.assertFalse(world.link_exists())
        self.assertNotIn(NOTIFY_ADD, world.call_argvs())


class Cancel(Moments):
    def test_a_disconnect_ends_a_dial_within_a_second_whoever_waits(self):
        for connect_waits in (False, True):
            for disconnect_waits in (False, True):
                with self.subTest(connect_waits=connect_waits, disconnect_waits=disconnect_waits):
                    daemon = self.started()
                    world.modem_answers(False)  # chat waits its 45 seconds for an answer
                    appliance.remove(world.CALLS)
                    connect = sender("connect", "--now", *["--wait"] * connect_waits)
                    world.wait_until(dialling, what="chat to dial")
                    if not connect_waits:
                        self.assertEqual(exit_status(connect), 0)
                    started = time.monotonic()
                    disconnect = sender("disconnect", *["--wait"] * disconnect_waits)
                    world.wait_call(NOTIFY_DELETE, count=2)  # the first came before the dial
                    self.assertLess(time.monotonic() - started, 1.0)
                    self.assertEqual(exit_status(disconnect), 0)
                    if connect_waits:
                        self.assertEqual(exit_status(connect), CANCELLED)
                    self.settle()
                    # Each message has its own line with its own sender; the
                    # connect's, written last, comes first.
                    world.wait_until(lambda: len(status_commands()) == 2, what="both lines")
                    self.assertEqual(status_commands(), [
                        (1, "connect", 2, CANCELLED, connect.pid),
                        (2, "disconnect", 3, 0, disconnect.pid)])
                    os.kill(daemon.pid, signal.SIGTERM)
                    self.assertEqual(daemon.wait_exit(), 0)
                    if appliance.emulated("dialbackd"):
                        world.kill_chats()

    def test_a_command_behind_a_refused_one_is_still_served_during_the_dial(self):
        daemon = self.started()
        world.modem_answers(False)
        connect = sender("connect", "--now", "--wait")
        world.wait_until(dialling, what="chat to dial")
        world.send_raw(5, world.payload())
        started = time.monotonic()
        self.assertEqual(world.send("disconnect", "--wait").returncode, 0)
        self.assertLess(time.monotonic() - started, 1.0)
        self.assertEqual(exit_status(connect), CANCELLED)
        self.assertEqual([c[:4] for c in status_commands()], [
            (1, "connect", 2, CANCELLED), (3, "disconnect", 3, 0), (2, "unknown", 5, 3)])
        self.assertTrue(daemon.running())


class StopDuringDial(Moments):
    def slow_hook(self):
        appliance.fake(HOOK, world.QUIET_LOG + "sleep 0.5\n")
        self.addCleanup(world.lay_logging_fakes)

    def test_a_stop_at_any_moment_of_a_dial_ends_the_daemon_within_a_second(self):
        def before_pppd():
            self.slow_hook()
            return lambda: HOOK_CALL in world.call_argvs()

        def while_chat_dials():
            world.modem_answers(False)
            return dialling

        def as_the_link_comes_up():
            world.pppd_behaves("negotiate 3000")  # the unit is there, not yet up
            return world.link_exists

        for moment in (before_pppd, while_chat_dials, as_the_link_comes_up):
            with self.subTest(moment.__name__):
                world.lay_logging_fakes()
                world.pppd_behaves("at-once")
                world.modem_answers(True)
                daemon = self.started()
                appliance.remove(world.CALLS)
                reached = moment()
                connect = sender("connect", "--now", "--wait")
                world.wait_until(reached, what=moment.__name__)
                started = time.monotonic()
                os.kill(daemon.pid, signal.SIGTERM)
                self.assertEqual(daemon.wait_exit(timeout=5), 0)
                self.assertLess(time.monotonic() - started, 1.0)
                self.assertEqual(exit_status(connect), STOPPED)
                self.assertEqual(status_commands()[0][:4], (1, "connect", 2, STOPPED))
                self.settle()
                pppds_started = [argv for argv in world.call_argvs() if argv[0] == PPPD]
                self.assertEqual(len(pppds_started), 0 if moment is before_pppd else 1)
                # What waits in the queue stays for the next daemon.
                self.assertIsNotNone(world.command_queue())
                if appliance.emulated("dialbackd"):
                    world.kill_chats()

    def test_a_stop_during_the_watchs_own_tear_down_is_not_lost(self):
        daemon = self.started()
        world.pppd_behaves("hangup 500")
        self.assertEqual(world.send("connect", "--now", "--wait", "30").returncode, 0)
        self.slow_hook()
        appliance.remove(world.CALLS)
        world.wait_call(HOOK_CALL, timeout=10)  # the call has ended: the watch tears down
        started = time.monotonic()
        os.kill(daemon.pid, signal.SIGTERM)
        self.assertEqual(daemon.wait_exit(timeout=5), 0)
        self.assertLess(time.monotonic() - started, 1.5)  # the rest of the hook's half second
        self.assertEqual(world.call_argvs()[-2:], [NOTIFY_DELETE, world.HOSTSIGNAL_DOWN])
        self.assertEqual(status_commands()[0][:2], (0, "link-down"))


class Adoption(Supervised):
    def test_a_link_left_up_by_a_stop_is_adopted_by_the_next_daemon(self):
        daemon = self.started()
        self.assertEqual(world.send("connect", "--now", "--wait", "30").returncode, 0)
        os.kill(daemon.pid, signal.SIGTERM)
        self.assertEqual(daemon.wait_exit(), 0)
        # Left up as it was.
        self.assertTrue(world.link_exists())
        self.assertEqual(len(world.pppd_processes()), 1)
        appliance.remove(world.CALLS)
        again = self.started()
        self.assertIn("%s up with its pppd: link adopted\n" % "ppp12", again.texts())
        self.assertEqual(status_text().splitlines()[:2], ["daemon %d" % again.pid, "ppp12 up"])
        self.assertEqual(world.call_argvs(), [])
        # The call ends: the adopted link's watch tells.
        world.kill_pppds()
        world.wait_call(world.HOSTSIGNAL_DOWN, timeout=5)
        self.assertEqual(world.call_argvs(), world.TEARDOWN_CALLS)
        world.wait_until(lambda: status_commands() and status_commands()[0][1] == "link-down",
                         what="the link-down line")

    def test_a_ppp12_up_without_its_pppd_is_taken_down_only_when_it_is_the_daemons(self):
        def record_up():
            appliance.write(LINK_RECORD, "up\n")

        def state_file(path):
            return lambda: appliance.write(path, "10.1.2.3\n")

        def route():
            appliance.run([world.IP, "route", "add", "default", "dev", "ppp12", "metric", "255"])

        for label, trace, own in [("told up", record_up, True),
                                  ("remote file", state_file(world.REMOTE_FILE), True),
                                  ("metric file", state_file(world.METRIC_FILE), True),
                                  ("default route", route, True),
                                  ("another program's", lambda: None, False)]:
            with self.subTest(label):
                appliance.remove(LINK_RECORD)
                appliance.run([world.IP, "tuntap", "add", "dev", "ppp12", "mode", "tun"])
                self.addCleanup(subprocess.run, [world.IP, "link", "del", "ppp12"],
                                stderr=subprocess.DEVNULL)
                appliance.run([world.IP, "link", "set", "ppp12", "up"])
                trace()
                appliance.remove(world.CALLS)
                daemon = self.started()
                self.addCleanup(lambda d=daemon: d.running() and os.kill(d.pid, signal.SIGTERM))
                if own:
                    calls = world.call_argvs()
                    self.assertEqual(calls[0], world.TEARDOWN_CALLS[0])
                    self.assertEqual(calls[-2:], world.TEARDOWN_CALLS[-2:])
                    self.assertIn("aux disconnect success!!\n", daemon.texts())
                    self.assertEqual(status_commands()[0][:2], (0, "link-down"))
                    self.assertIn("\nppp12 down\n", status_text())
                    self.assertEqual(appliance.read(LINK_RECORD), b"down\n")
                else:
                    self.assertEqual(world.call_argvs(), [])
                    self.assertIn(b"ppp12 is up without a pppd of this daemon: left alone",
                                  daemon.start_stderr)
                    self.assertIn("\nppp12 up\n", status_text())
                os.kill(daemon.pid, signal.SIGTERM)
                self.assertEqual(daemon.wait_exit(), 0)
                subprocess.run([world.IP, "link", "del", "ppp12"], stderr=subprocess.DEVNULL)

    def test_a_call_that_ended_while_no_daemon_ran_is_told_by_the_next(self):
        for stop in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(stop=stop.name):
                daemon = self.started()
                self.assertEqual(world.send("connect", "--now", "--wait", "30").returncode, 0)
                self.assertEqual(appliance.read(LINK_RECORD), b"up\n")
                os.kill(daemon.pid, stop)
                daemon.wait_exit()
                world.kill_pppds()  # the call ends with no daemon to watch it
                world.wait_until(lambda: not world.link_exists(), what="ppp12 to go")
                appliance.remove(world.CALLS)
                again = self.started()
                self.assertEqual(world.call_argvs(), world.TEARDOWN_CALLS)
                self.assertEqual(status_commands()[0][:2], (0, "link-down"))
                self.assertEqual(appliance.read(LINK_RECORD), b"down\n")
                # Told once: the next start finds nothing to tell.
                os.kill(again.pid, signal.SIGTERM)
                self.assertEqual(again.wait_exit(), 0)
                appliance.remove(world.CALLS)
                last = self.started()
                self.assertEqual(world.call_argvs(), [])
                os.kill(last.pid, signal.SIGTERM)
                self.assertEqual(last.wait_exit(), 0)

    def test_a_link_that_came_up_while_no_daemon_ran_is_told_by_the_next(self):
        daemon = self.started()
        world.pppd_behaves("negotiate 1500")  # the unit is there, not yet up
        world.send("connect", "--now")
        world.wait_until(world.link_exists, what="ppp12 to be made")
        os.kill(daemon.pid, signal.SIGKILL)  # killed during its dial
        daemon.wait_exit()
        world.wait_until(world.link_up, timeout=5, what="ppp12 to come up")
        self.assertEqual(appliance.read(LINK_RECORD), b"down\n")  # the dial's own tear-down
        appliance.remove(world.CALLS)
        self.started()
        self.assertEqual(world.call_argvs(), [ROUTE_APPEND, NOTIFY_ADD])
        self.assertEqual(status_commands()[0][:4], (0, "link-up", 0, 0))
        self.assertEqual(appliance.read(LINK_RECORD), b"up\n")
        # Adopted: the watch tells the call's end.
        world.kill_pppds()
        world.wait_call(world.HOSTSIGNAL_DOWN, timeout=5)

    def test_a_pppd_dialling_unannounced_is_taken_down_quietly_at_start(self):
        held = world.hold_process([PPPD, "lock", "unit", "12", "/dev/ttyS1"])
        daemon = self.started()
        self.assertEqual(exit_status(held), -signal.SIGKILL)
        self.assertEqual(world.call_argvs(), world.TEARDOWN_CALLS)
        self.assertNotIn("aux disconnect success!!\n", daemon.texts())


class Lookalikes(Moments):
    """Another local user's process that reads like the link's pppd."""

    def lookalike(self):
        held = subprocess.Popen([PPPD, "lock", "unit", "12", "x"], executable=PPPD,
                                env=dict(os.environ, FAKE_PPPD_HOLD="1"),
                                preexec_fn=world.as_user(world.NOBODY))
        self.addCleanup(held.wait)
        self.addCleanup(held.kill)
        world.wait_until(lambda: any(p[0] == held.pid for p in world.pppd_processes()),
                         what="the lookalike")
        return held

    def test_another_users_pppd_neither_blinds_the_watch_nor_stretches_a_dial(self):
        held = self.lookalike()
        # Not found, not killed, and not a word about it.
        self.assertEqual(world.run_steps("disconnect", "0")[:2],
                         (0, "size_PidNum:0\naux disconnect success!!\nresult 0\n"))
        self.assertIsNone(held.poll())
        # The watch sees the real call end.
        self.started()
        self.assertEqual(world.send("connect", "--now", "--wait", "30").returncode, 0)
        appliance.remove(world.CALLS)
        for pid, *_ in world.pppd_processes():
            if pid != held.pid:
                os.kill(pid, signal.SIGKILL)
        world.wait_call(world.HOSTSIGNAL_DOWN, timeout=5)
        self.assertIsNone(held.poll())
        # A dial whose pppd gives up ends with it.
        world.pppd_behaves("never")
        started = time.monotonic()
        self.assertEqual(world.send("connect", "--now", "--wait", "30").returncode, 5)
        self.assertLess(time.monotonic() - started, 5)
        self.assertIsNone(held.poll())


class HangUp(Moments):
    def test_sighup_during_a_dial_reconnects_the_log_and_the_dial_goes_on(self):
        daemon = self.started()
        world.modem_answers(False)
        connect = sender("connect", "--now", "--wait")
        world.wait_until(dialling, what="chat to dial")
        (pppd, *_), = world.pppd_processes()
        for _ in range(3):
            os.kill(daemon.pid, signal.SIGHUP)
            time.sleep(0.3)
        self.assertEqual([p[0] for p in world.pppd_processes()], [pppd])
        self.assertEqual(status_commands(), [])
        self.assertEqual(world.send("disconnect", "--wait").returncode, 0)
        self.assertEqual(exit_status(connect), CANCELLED)
        self.assertEqual([c[:4] for c in status_commands()], [
            (1, "connect", 2, CANCELLED), (2, "disconnect", 3, 0)])


class Modes(Supervised):
    def test_nothing_the_daemon_makes_is_writable_by_others_whatever_its_umask(self):
        starter = subprocess.Popen([world.DAEMON, "-d"], preexec_fn=lambda: os.umask(0))
        self.assertEqual(starter.wait(timeout=30), 0)
        daemon = world.Daemon.__new__(world.Daemon)
        daemon.pid, daemon.status = world.Daemon._find(world.DAEMON), None
        self.daemons.append(daemon)
        daemon.wait_idle(0)
        for path in (daemon.debug_file, "/run/dialbackd.status"):
            self.assertEqual(os.stat(path).st_mode & 0o022, 0, path)


def setUpModule():
    world.lay_world()


def tearDownModule():
    world.clear_world()


if __name__ == "__main__":
    appliance.main()
