"""dialback-send among many senders: each waiting sender learns its own
command's result whatever is queued behind it, outside senders' untagged
messages are told as before, a forged or garbage tag names nobody, and a
sender knows whether a daemon runs at all."""

import collections
import os
import signal
import struct
import subprocess
import sys
import time

import appliance
import dialbackd_world as world
from dialbackd_supervised import Supervised, status_commands
from dialbackd_world import SENDER

CANCELLED = 6
NO_DAEMON = 69
NO_STATUS = 124

# Each kind of sender of the storm, in turn.
KINDS = (
    ("connect-now-wait", ["connect", "--now", "--wait", "60"]),
    ("connect", ["connect"]),
    ("disconnect", ["disconnect"]),
    ("connect-wait", ["connect", "--wait", "60"]),
    ("disconnect-wait", ["disconnect", "--wait", "60"]),
)


def outside_sender(mtype, payload=b""):
    """A process of its own that queues one message as an outside program
    would: untagged, through msgsnd alone."""
    return subprocess.Popen([sys.executable, "-c", (
        "import ctypes, struct, sys\n"
        "libc = ctypes.CDLL(None, use_errno=True)\n"
        "queue = libc.msgget(libc.ftok(b'/usr/local/sbin/dialbackd', 100), 0)\n"
        "message = struct.pack('l', %d) + %r\n"
        "sys.exit(0 if libc.msgsnd(queue, message, %d, 0) == 0 else 1)\n")
        % (mtype, payload, len(payload))])


def tagged_payload(pid, mtype, corrupt=None, **fields):
    """What dialback-send would send for pid (the tag in the last field's
    last 16 bytes), optionally with one byte of the tag changed."""
    record = bytearray(world.payload(**fields))
    tag = bytearray(b"dbS\x01" + struct.pack("<I", pid) + bytes(8))
    check = tag_check(bytes(record), mtype, 4, tag[:8])
    tag[8:] = struct.pack("<Q", check)
    if corrupt is not None:
        tag[corrupt] ^= 0x01
    record[4 * 64 + 48:5 * 64] = tag
    return bytes(record)


def tag_check(record, mtype, field, head):
    """The tag's check, as sender_tag.cc computes it: 64-bit FNV-1a over the
    tag's head, the message type, the field's index and the record with the
    tag's bytes left out."""
    value = 0xcbf29ce484222325

    def mix(data):
        nonlocal value
        for byte in data:
            value = ((value ^ byte) * 0x100000001b3) & 0xffffffffffffffff
    mix(head)
    mix(struct.pack("<q", mtype))
    mix(bytes([field]))
    start = field * 64 + 48
    mix(record[:start] + record[start + 16:])
    return value


def set_queue_bytes(size):
    """The size of a queue made from now on, in this IPC namespace."""
    with open("/proc/sys/kernel/msgmnb", "w") as setting:
        setting.write(str(size))


def exit_statuses(senders, timeout):
    """Each sender's exit status, in order, once all have ended."""
    pids = [process.pid for _, process in senders]
    world.wait_until(lambda: all(pid in world._exited for pid in pids), timeout,
                     "every sender to end")
    return [os.waitstatus_to_exitcode(world._exited.pop(pid)) for pid in pids]


class Storm(Supervised):
    def test_every_waiting_sender_of_a_storm_gets_its_own_result(self):
        # Room for the whole storm (the kernel's default holds 51 records):
        # a full queue refuses a sender at once, which is not what is tried.
        set_queue_bytes(65536)
        self.addCleanup(set_queue_bytes, 16384)
        self.started()
        senders = []
        for i in range(100):
            kind, args = KINDS[i % len(KINDS)]
            senders.append((kind, subprocess.Popen([SENDER, *args], stderr=subprocess.DEVNULL)))
            if i % 20 == 10:  # outside programs' untagged commands in between
                senders.append(("outside-disconnect", outside_sender(3)))
            time.sleep(0.01)
        ends = [(kind, status, process)
                for (kind, process), status in zip(senders, exit_statuses(senders, 200))]
        figures = collections.Counter((kind, status) for kind, status, _ in ends)
        print("storm: %s" % sorted(figures.items()), file=sys.stderr)
        waiting = {process.pid: (kind, status) for kind, status, process in ends
                   if kind.endswith("-wait")}
        self.assertNotIn(NO_STATUS, [status for _, status in waiting.values()])
        for kind, status in waiting.values():
            self.assertIn(status, (0, CANCELLED) if kind.startswith("connect") else (0,), kind)
        self.assertEqual([s for k, s, _ in ends if not k.endswith("-wait") and s != 0], [])
        # The lines still in the file name each waiting sender with the
        # result it exited with.
        for _, _, _, result, sender in status_commands():
            if sender in waiting:
                self.assertEqual(waiting[sender][1], result)
        world.kill_pppds()


class Outside(Supervised):
    def sent_alone(self, mtype, payload):
        """The status line of one message from an outside process."""
        count = len(status_commands())
        process = outside_sender(mtype, payload)
        self.assertEqual(world.exit_status(process), 0)
        world.wait_until(lambda: len(status_commands()) > count, what="its status line")
        return process.pid, status_commands()[0]

    def test_untagged_senders_are_told_as_before(self):
        daemon = self.started()
        pid, line = self.sent_alone(2, world.payload(name="isp"))
        self.assertEqual(line, (1, "connect", 2, 0, pid))  # the queue's last sender
        _, line = self.sent_alone(3, world.payload(name="4321"))
        self.assertEqual(line, (2, "disconnect", 3, 0, 4321))  # the sender it names
        self.assertIn("enter dialbackd_data:\nname:isp port_speed: idle:0 timeout:0 "
                      "authentication:\n", daemon.texts())
        world.kill_pppds()

    def test_only_a_whole_tag_names_a_sender(self):
        garbage = bytearray(os.urandom(world.PAYLOAD))
        for field in range(5):
            garbage[field * 64] = 0
            garbage[field * 64 + 48:field * 64 + 52] = b"dbS\x01"
        cases = [
            ("tagged", tagged_payload(4242, 3), True),
            ("its check changed", tagged_payload(4242, 3, corrupt=9), False),
            ("its pid changed", tagged_payload(4242, 3, corrupt=4), False),
            ("garbage with the marker", bytes(garbage), False),
            ("a connect's tag on a disconnect", tagged_payload(4242, 1), False),
        ]
        daemon = self.started()
        for what, payload, names in cases:
            with self.subTest(what):
                pid, line = self.sent_alone(3, payload)
                self.assertEqual(line[1:5], ("disconnect", 3, 0, 4242 if names else pid))
        # Behind the texts' zeros, the tag changes nothing the daemon does.
        _, line = self.sent_alone(2, tagged_payload(4242, 2, name="isp", idle="300"))
        self.assertEqual(line[1:5], ("connect", 2, 0, 4242))
        self.assertEqual(world.send("connect", "--now", "-u", "isp", "-i", "300").returncode, 0)
        daemon.wait_idle(len(cases) + 2)
        intake = [t for t in daemon.texts() if t.startswith("enter dialbackd_data")]
        self.assertEqual(intake, ["enter dialbackd_data:\nname:isp port_speed: idle:300 "
                                  "timeout:0 authentication:\n"] * 2)
        world.kill_pppds()


def a_sender(*args):
    return subprocess.Popen([SENDER, *args], stderr=subprocess.PIPE)


def ended(process):
    """(exit status, standard error) of a sender."""
    status = world.exit_status(process)
    return status, process.stderr.read().decode()


NOT_RUNNING = ("dialback-send: dialbackd is not running (no lock on /run/dialbackd.pid); "
               "nothing sent\n")
COMMANDS = (["connect"], ["connect", "--now", "--wait", "30"], ["disconnect"],
            ["disconnect", "--wait", "30"])


class Presence(Supervised):
    def assert_refused_at_once(self):
        queued = (world.command_queue() or {"qnum": None})["qnum"]
        for args in COMMANDS:
            with self.subTest(args=args):
                started = time.monotonic()
                result = world.send(*args)
                self.assertLess(time.monotonic() - started, 1.0)
                self.assertEqual((result.returncode, result.stderr.decode()),
                                 (NO_DAEMON, NOT_RUNNING))
                self.assertEqual((world.command_queue() or {"qnum": None})["qnum"], queued)

    def test_with_no_daemon_every_command_fails_at_once(self):
        self.assert_refused_at_once()  # none has run
        daemon = self.started()
        os.kill(daemon.pid, signal.SIGTERM)
        self.assertEqual(daemon.wait_exit(), 0)
        self.assertIsNotNone(world.command_queue())  # kept for the next daemon
        self.assert_refused_at_once()
        # A daemon killed outright leaves its lock as free.
        daemon = self.started()
        os.kill(daemon.pid, signal.SIGKILL)
        daemon.wait_exit()
        self.assert_refused_at_once()

    def hold_lock(self):
        holder = world.hold_instance_lock()
        self.addCleanup(world.exit_status, holder)
        self.addCleanup(holder.kill)
        return holder

    def test_a_daemon_that_starts_is_waited_for_a_while(self):
        self.hold_lock()
        sender = a_sender("disconnect")
        time.sleep(1)
        self.assertIsNone(sender.poll())  # no queue yet: it waits
        world.make_queue(0o600)
        self.assertEqual(ended(sender), (0, ""))
        self.assertEqual(world.command_queue()["qnum"], 1)
        # One that makes no queue in time.
        world.remove_queue()
        started = time.monotonic()
        status, text = ended(a_sender("connect", "--wait", "30"))
        self.assertGreater(time.monotonic() - started, 4.5)
        self.assertRegex(text, r"^dialback-send: dialbackd \(pid \d+\) has made no command "
                         r"queue within 5 seconds; nothing sent\n$")
        self.assertEqual(status, NO_DAEMON)
        self.assertIsNone(world.command_queue())

    def test_a_waiting_sender_whose_daemon_stops_is_told_unless_another_comes(self):
        for restarted in (False, True):
            with self.subTest(restarted=restarted):
                world.remove_queue()
                holder = self.hold_lock()
                world.make_queue(0o600)
                sender = a_sender("disconnect", "--wait", "30")
                world.wait_until(lambda: world.command_queue()["qnum"] == 1, what="the command")
                holder.kill()
                world.exit_status(holder)
                if restarted:
                    self.started()  # takes the queue over, with the command in it
                    self.assertEqual(ended(sender), (0, ""))
                    continue
                started = time.monotonic()
                self.assertEqual(ended(sender), (NO_DAEMON, (
                    "dialback-send: dialbackd stopped before the command was handled (it "
                    "stays queued for the next dialbackd)\n")))
                self.assertGreater(time.monotonic() - started, 4.5)
                self.assertEqual(world.command_queue()["qnum"], 1)


def setUpModule():
    world.lay_world()


def tearDownModule():
    world.clear_world()


if __name__ == "__main__":
    appliance.main()
