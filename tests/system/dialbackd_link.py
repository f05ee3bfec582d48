"""dialbackd end to end: bringing the AUX link up and taking it down."""

import ctypes
import os
import socket
import subprocess
import time

import appliance
import dialbackd_world as world
from dialbackd_world import PPPD, HOOK_CALL, NOTIFY_ADD, ROUTE_APPEND, TEARDOWN_CALLS

HEAD = world.PPPD_HEAD
PLAIN_CHAT = "/usr/sbin/chat -v -f /tmp/chat_script"
DEFAULT_ROUTE = "default dev ppp12 scope link metric 255 "
PEER = "10.1.2.3"


def pppd_argvs():
    return [argv for argv in world.call_argvs() if argv[0] == PPPD]


def without_events(argvs):
    """The calls without the fake pppd's own events."""
    return [argv for argv in argvs if not argv[0].startswith("pppd-")]


def event(name):
    return [argv[1:] for argv in world.call_argvs() if argv[0] == name]


def default_routes():
    return [line for line in world.routes() if line.startswith("default") and "ppp12" in line]


def send_through_link():
    """One datagram that the default route sends through ppp12."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
        udp.sendto(b"traffic", ("192.0.2.1", 9))


class Connect(world.DialTestCase):
    def test_a_connect_on_demand_keeps_its_route_from_before_the_call_to_after_it(self):
        daemon = self.started()
        sent = world.send("connect", "-u", "isp", "-a", "pap", "-i", "300", "-t", "5")
        self.assertEqual((sent.returncode, sent.stdout, sent.stderr), (0, b"", b""))
        daemon.wait_idle(1)

        argv = HEAD + ["demand", "/dev/ttyS1", "user", "isp", "idle", "300", "refuse-chap",
                       "refuse-mschap", "refuse-mschap-v2", "usepeerdns", "connect",
                       "/usr/sbin/chat -t 5 -v -f /tmp/chat_script"]
        # The quiet tear-down comes first, then pppd; with "demand" the
        # interface is up at once with made-up addresses and its route, and
        # nothing is dialled yet.
        self.assertEqual(without_events(world.call_argvs()),
                         TEARDOWN_CALLS + [argv, ROUTE_APPEND, NOTIFY_ADD])
        self.assertEqual(event("pppd-up"), [["ppp12"]])
        self.assertEqual(default_routes(), [DEFAULT_ROUTE])
        self.assertEqual(world.modem_log(), [])
        self.assertEqual(daemon.texts(), [
            "enter aux_deamon\n", "wait ipcs\n",
            "enter do_command: mtype is 1\n",
            "enter dialbackd_data:\nname:isp port_speed: idle:300 timeout:5 authentication:pap\n",
            "enter connect_aux\n",
            "enter dial_aux: type:0\n",
            "enter disconnect_aux\n",
            "running /etc/ppp/ip-down.local ppp12\n",
            "size_PidNum:0\n",
            "start run : " + " ".join(argv[:-1]) + ' "' + argv[-1] + '" &\n',
            "run pppd\n",
            "find aux(ppp12) and add route send add notify\n",
            "wait ipcs\n"])
        # pppd was started detached: the daemon has no child, finished or not.
        self.assertEqual(daemon.children(), [])
        self.assertTrue(all(ppid != daemon.pid for _, ppid, _, _ in world.pppd_processes()))
        # Until the first call is up pppd stays the process started, in a
        # session of its own that it does not lead and with no terminal, so
        # that no exit of it can hang the serial line up.
        (pid, _, _, _), = world.pppd_processes()
        session, terminal = world.session_and_terminal(pid)
        self.assertNotIn(session, (pid, daemon.pid, os.getsid(0)))
        self.assertEqual(terminal, 0)

        # The first packet dials: chat, run by pppd through its shell on the
        # serial line, calls the modem; the real addresses replace the
        # made-up ones, the kernel drops the route, and pppd puts it back.
        send_through_link()
        world.wait_until(lambda: event("pppd-route")[1:], what="the call's route")
        self.assertEqual(event("pppd-connect")[0][0], "0")
        self.assertEqual(world.modem_log(), ["AT", "ATDT" + world.PHONE])
        self.assertEqual(event("pppd-route")[-1], ["added"])
        self.assertEqual(default_routes(), [DEFAULT_ROUTE])
        # The link watch sees pppd still there: no tear-down of its own.
        time.sleep(2.5)
        self.assertEqual(world.call_argvs().count(world.NOTIFY_DELETE), 1)
        self.assertEqual(daemon.texts()[-1], "wait ipcs\n")

    def test_a_connect_at_once_routes_the_link_only_once_it_is_up(self):
        # pppd makes the unit once chat is done and sets it up after the
        # negotiation; its own default route, or the daemon's append when
        # pppd adds none, is there before the management shell hears of it.
        argv = HEAD + ["/dev/ttyS1", "115200", "usepeerdns", "connect", PLAIN_CHAT]
        for behaviour in ("delay 400 negotiate 1200", "negotiate 1200 no-route"):
            with self.subTest(behaviour):
                daemon = self.started()
                world.pppd_behaves(behaviour)
                appliance.remove(world.CALLS)
                self.assertEqual(world.send("connect", "--now", "-s", "115200").returncode, 0)
                daemon.wait_idle(1)
                calls = world.calls()
                self.assertEqual(without_events([a for a, _ in calls]),
                                 TEARDOWN_CALLS + [argv, ROUTE_APPEND, NOTIFY_ADD])
                argvs = world.call_argvs()
                self.assertLess(argvs.index(["pppd-up", "ppp12"]), argvs.index(ROUTE_APPEND))
                snapshots = {a[0]: s for a, s in calls[-2:]}
                self.assertEqual(snapshots["/sbin/ip"]["link"], "up")
                self.assertEqual(snapshots[world.TALVIC]["default"], 1)
                self.assertEqual(default_routes(), [DEFAULT_ROUTE])
                self.assertIn("enter dial_aux: type:1\n", daemon.texts())
                self.assertEqual(daemon.stop(), 2)
                world.kill_pppds()

    def test_a_new_connect_tears_the_old_link_down_first(self):
        daemon = self.started()
        world.send("connect", "--now")
        daemon.wait_idle(1)
        first = world.pppd_processes()
        self.assertEqual(len(first), 1)  # the one that carries the link on after updetach
        os.unlink(world.CALLS)
        world.send("connect", "--now")
        daemon.wait_idle(2)
        calls = world.calls()
        # The old link is still up when the quiet tear-down begins, and its
        # pppd lives until the end of it.
        self.assertEqual([argv for argv, _ in calls[:5]], TEARDOWN_CALLS)
        self.assertEqual([(s["link"], s["default"], s["pppd"]) for _, s in calls[:5]],
                         [("up", 1, 1)] + [("down", 0, 1)] * 4)
        self.assertEqual(without_events([argv for argv, _ in calls[5:]]), [
            HEAD + ["/dev/ttyS1", "usepeerdns", "connect", PLAIN_CHAT], ROUTE_APPEND, NOTIFY_ADD])
        second = world.pppd_processes()
        self.assertEqual(len(second), 1)
        self.assertNotEqual(first[0][0], second[0][0])
        self.assertEqual(default_routes(), [DEFAULT_ROUTE])

    def test_a_dial_gets_as_long_as_chat_may_take_and_no_longer_than_pppd_tries(self):
        cases = [
            # Longer than the three seconds of old, well within chat's 45.
            ("slow link", True, "delay 4000", ["connect", "--now"], True),
            # A silent modem: chat gives up after its -t of 1 second, pppd
            # ends, and so does the wait, long before its own end.
            ("silent modem", False, "at-once", ["connect", "--now", "-t", "1"], False),
        ]
        for label, answers, behaviour, args, routed in cases:
            with self.subTest(label):
                daemon = self.started()
                world.modem_answers(answers)
                world.pppd_behaves(behaviour)
                appliance.remove(world.CALLS)
                started = time.monotonic()
                world.send(*args)
                daemon.wait_idle(1, timeout=20)
                elapsed = time.monotonic() - started
                self.assertEqual(NOTIFY_ADD in world.call_argvs(), routed)
                self.assertEqual(
                    "find aux(ppp12) and add route send add notify\n" in daemon.texts(), routed)
                if routed:
                    self.assertGreater(elapsed, 4.0)
                    self.assertEqual(default_routes(), [DEFAULT_ROUTE])
                else:
                    status, chat_ms = event("pppd-connect")[0]
                    self.assertEqual(status, "3")  # chat's timeout
                    self.assertLess(elapsed, int(chat_ms) / 1000 + 1.0)
                    self.assertFalse(world.link_exists())
                    self.assertEqual(default_routes(), [])
                    # pppd had ended: no second tear-down.
                    self.assertEqual(world.call_argvs().count(world.NOTIFY_DELETE), 1)
                self.assertEqual(daemon.stop(), 2)
                world.kill_pppds()

    def test_a_disconnect_sent_while_dialling_is_served_at_once(self):
        for mtype in ("3", "4"):
            with self.subTest(mtype=mtype):
                daemon = self.started()
                world.modem_answers(False)  # chat waits its 45 seconds for an answer
                appliance.remove(world.CALLS)
                world.send("connect", "--now")
                world.wait_until(lambda: world.modem_log() and world.chat_processes(),
                                 what="chat to dial")
                # The dialling pppd holds the line, yet it is not its terminal.
                (pid, _, _, _), = world.pppd_processes()
                session, terminal = world.session_and_terminal(pid)
                self.assertNotEqual(session, pid)
                self.assertEqual(terminal, 0)
                started = time.monotonic()
                self.assertEqual(world.send("disconnect", "--type", mtype).returncode, 0)
                world.wait_call(world.NOTIFY_DELETE, count=2)
                self.assertLess(time.monotonic() - started, 1.0)
                daemon.wait_idle(1)
                texts = daemon.texts()
                self.assertEqual(texts[-7:], [
                    "enter do_command: mtype is %s\n" % mtype,
                    "disconnect while dialling: mtype is %s\n" % mtype, "enter disconnect_aux\n",
                    "running /etc/ppp/ip-down.local ppp12\n", "size_PidNum:1\n",
                    "aux disconnect success!!\n", "wait ipcs\n"])
                self.assertEqual(texts.count("enter do_command: mtype is 2\n"), 1)
                self.assertEqual(world.command_queue()["qnum"], 0)
                self.assertNotIn(NOTIFY_ADD, world.call_argvs())
                # pppd is killed, and its chat, hung up, gives up too.  The
                # user-mode emulator does not carry the hang-up's ioctl
                # (TIOCVHANGUP fails there with ENOSYS); the real-kernel lane
                # shows the hang-up on ARM.
                world.wait_until(lambda: not world.pppd_processes(), what="pppd to end")
                if not appliance.emulated("dialbackd"):
                    world.wait_until(lambda: not world.chat_processes(), timeout=3,
                                     what="chat to end")
                else:
                    world.kill_chats()
                self.assertEqual(daemon.stop(), 2)
                appliance.remove(world.MODEM_LOG)

    def test_a_connect_that_comes_while_dialling_ends_that_dial_for_its_own(self):
        daemon = self.started()
        world.modem_answers(False)
        world.send("connect", "--now", "-t", "1")
        world.wait_until(world.chat_processes, what="chat to dial")
        world.send("connect", "--now", "-t", "1")
        world.send("disconnect")
        # The second connect ends the first dial at once, and the
        # disconnect ends the second: the loop is free again once, after it.
        daemon.wait_idle(1, timeout=5)
        texts = daemon.texts()
        commands = [t for t in texts if t.startswith(("enter do_command", "disconnect while",
                                                      "connect while"))]
        self.assertEqual(commands, ["enter do_command: mtype is 2\n",
                                    "connect while dialling: mtype is 2\n",
                                    "enter do_command: mtype is 2\n",
                                    "enter do_command: mtype is 3\n",
                                    "disconnect while dialling: mtype is 3\n"])
        self.assertEqual(texts[-2], "aux disconnect success!!\n")
        self.assertEqual(world.command_queue()["qnum"], 0)
        self.assertNotIn(NOTIFY_ADD, world.call_argvs())
        appliance.remove(world.MODEM_LOG)

    def test_a_call_that_pppd_ends_by_itself_is_taken_down_as_a_disconnect_would(self):
        daemon = self.started()
        world.pppd_behaves("hangup 500")
        world.send("connect", "--now")
        daemon.wait_idle(1)
        appliance.write(world.REMOTE_FILE, PEER + "\n")
        appliance.write(world.METRIC_FILE, "255\n")
        world.wait_until(lambda: event("pppd-hangup"), what="the call to end")
        ended = time.monotonic()
        world.wait_call(world.NOTIFY_DELETE, count=2, timeout=5)
        self.assertLess(time.monotonic() - ended, 3.0)
        world.wait_until(lambda: daemon.texts()[-1] == "aux disconnect success!!\n",
                         what="the tear-down to end")
        texts = daemon.texts()
        self.assertEqual(texts[texts.index("pppd of unit 12 has ended: link down\n"):], [
            "pppd of unit 12 has ended: link down\n", "enter disconnect_aux\n",
            "running /etc/ppp/ip-down.local ppp12\n", "size_PidNum:0\n",
            "aux disconnect success!!\n"])
        tail = world.call_argvs()[-6:]
        self.assertEqual(tail, [world.LINK_DOWN, HOOK_CALL, world.peer_route_delete(PEER),
                                world.ROUTE_DELETE, world.NOTIFY_DELETE, world.HOSTSIGNAL_DOWN])
        self.assertFalse(os.path.exists(world.REMOTE_FILE))
        self.assertFalse(os.path.exists(world.METRIC_FILE))
        # Taken down once: the watch is off until the next link, and the
        # daemon serves its queue as before.
        time.sleep(2.5)
        self.assertEqual(world.call_argvs().count(world.NOTIFY_DELETE), 2)
        world.send("disconnect")
        daemon.wait_idle(2)
        self.assertEqual(world.call_argvs().count(world.NOTIFY_DELETE), 3)


class Parameters(world.DialTestCase):
    def last_pppd_argv(self):
        return pppd_argvs()[-1]

    def test_message_fields_are_only_ever_values_of_their_options(self):
        daemon = self.started()
        cases = [
            (["-s", "plugin", "-u", "nodetach", "-i", "0", "-t", "1;reboot", "-a", "PAP"],
             ["/dev/ttyS1", "user", "nodetach", "usepeerdns", "connect", PLAIN_CHAT]),
            (["-s", "38400", "-u", "-x y", "-i", "file", "-t", "00", "-a", "mschap-v2"],
             ["/dev/ttyS1", "38400", "user", "-x y", "idle", "file", "refuse-chap", "refuse-pap",
              "refuse-mschap", "usepeerdns", "connect",
              "/usr/sbin/chat -t 00 -v -f /tmp/chat_script"]),
        ]
        for handled, (args, tail) in enumerate(cases, start=1):
            with self.subTest(args=args):
                self.assertEqual(world.send("connect", "--now", *args).returncode, 0)
                daemon.wait_idle(handled)
                self.assertEqual(self.last_pppd_argv(), HEAD + tail)

    def test_short_unterminated_and_oversized_payloads(self):
        daemon = self.started()
        # Every field without its zero: each is cut at 63 characters.
        world.send_raw(1, b"A" * 320)
        daemon.wait_idle(1)
        a63 = "A" * 63
        self.assertIn("enter dialbackd_data:\nname:%s port_speed:%s idle:%s timeout:%s "
                      "authentication:%s\n" % ((a63,) * 5), daemon.texts())
        self.assertEqual(self.last_pppd_argv(), HEAD + [
            "demand", "/dev/ttyS1", "user", a63, "idle", a63, "usepeerdns", "connect",
            PLAIN_CHAT])
        # A short payload: nothing of the earlier message shows through.
        world.send_raw(1, b"isp\0")
        daemon.wait_idle(2)
        self.assertEqual(daemon.texts()[-10], "enter dialbackd_data:\nname:isp port_speed: "
                         "idle:0 timeout:0 authentication:\n")
        self.assertEqual(self.last_pppd_argv(), HEAD + [
            "demand", "/dev/ttyS1", "user", "isp", "usepeerdns", "connect", PLAIN_CHAT])
        # An oversized one is taken cut to its record; the queue goes on.
        world.send_raw(2, world.payload(name="big", timeout="7") + b"Z" * 100)
        world.send_raw(3)  # served while the connect before it dials, or after it
        world.wait_until(lambda: daemon.texts()[-2:] == ["aux disconnect success!!\n",
                                                         "wait ipcs\n"], what="the disconnect")
        self.assertEqual(self.last_pppd_argv(), HEAD + [
            "/dev/ttyS1", "user", "big", "usepeerdns", "connect",
            "/usr/sbin/chat -t 7 -v -f /tmp/chat_script"])
        self.assertEqual(daemon.texts()[-2], "aux disconnect success!!\n")


class Disconnect(world.DialTestCase):
    def test_a_disconnect_takes_the_link_down_in_order_and_kills_only_unit_12(self):
        daemon = self.started()
        world.send("connect", "--now")
        daemon.wait_idle(1)
        link_pppd = [pid for pid, _, _, _ in world.pppd_processes()]
        # What others add while the link is up: the peer route and the state files.
        subprocess.run([world.IP, "route", "add", PEER, "dev", "ppp12", "table", "498", "metric",
                        "255"], check=True)
        appliance.write(world.REMOTE_FILE, PEER + "\n")
        appliance.write(world.METRIC_FILE, "255\n")
        unit_12 = world.hold_process([PPPD, "lock", "unit", "12", "/dev/ttyS1"])
        others = [world.hold_process(argv) for argv in (
            [PPPD, "lock", "unit", "120", "demand"],
            ["pppd", "lock", "unit", "12", "demand"],
            [PPPD, "x" * 1000, "unit", "12", "demand"],
            ["/usr/sbin/pppd2", "unit", "1", "2"],
        )]
        try:
            os.unlink(world.CALLS)
            self.assertEqual(world.send("disconnect").returncode, 0)
            daemon.wait_idle(2)
            calls = world.calls()
            self.assertEqual([argv for argv, _ in calls], [
                world.LINK_DOWN, HOOK_CALL, world.peer_route_delete(PEER), world.ROUTE_DELETE,
                world.NOTIFY_DELETE, world.HOSTSIGNAL_DOWN])
            # Each snapshot is taken as the program is called: the interface
            # goes down first (the kernel drops its routes with it), the
            # files go one after the other, and the pppd processes of unit 12
            # live until the very end.
            self.assertEqual([(s["link"], s["default"], s["peer"], s["remote"], s["metric"])
                              for _, s in calls], [
                ("up", 1, 1, 1, 1), ("down", 0, 0, 1, 1), ("down", 0, 0, 1, 1),
                ("down", 0, 0, 0, 1), ("down", 0, 0, 0, 0), ("down", 0, 0, 0, 0)])
            self.assertTrue(all(s["pppd"] >= 2 for _, s in calls))
            self.assertEqual(daemon.texts()[-6:], [
                "enter do_command: mtype is 3\n", "enter disconnect_aux\n",
                "running /etc/ppp/ip-down.local ppp12\n", "size_PidNum:2\n",
                "aux disconnect success!!\n", "wait ipcs\n"])

            self.assertEqual(world.exit_status(unit_12, "the unit 12 pppd"), -9)
            # The killed process may still be closing its interface.
            world.wait_until(lambda: not {pid for pid, _, state, _ in world.processes()
                                          if state != "Z"} & set(link_pppd),
                             what="the link's pppd to end")
            self.assertEqual([other.poll() for other in others], [None] * len(others))
            world.wait_until(lambda: not world.link_exists(), what="ppp12 to go")
            self.assertEqual(default_routes(), [])
            self.assertEqual(world.routes("498"), [])
            self.assertFalse(os.path.exists(world.REMOTE_FILE))
            self.assertFalse(os.path.exists(world.METRIC_FILE))
        finally:
            for other in others:
                other.kill()
                other.wait()

    def test_a_disconnect_without_a_link_runs_every_step(self):
        daemon = self.started()
        world.send_raw(3)  # a payload of no bytes at all
        self.assertEqual(world.send("disconnect", "--type", "4").returncode, 0)
        daemon.wait_idle(2)
        self.assertEqual(world.call_argvs(), TEARDOWN_CALLS * 2)
        texts = daemon.texts()
        self.assertEqual(texts.count("size_PidNum:0\n"), 2)
        self.assertEqual(texts.count("aux disconnect success!!\n"), 2)
        self.assertIn("enter do_command: mtype is 4\n", texts)


MS_REC, MS_PRIVATE, CLONE_NEWNS = 0o40000, 1 << 18, 0x20000
_libc = ctypes.CDLL(None, use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong,
                        ctypes.c_char_p]


def as_nobody_with_proc(fstype, options):
    """In the child: a mount namespace of its own whose /proc is a new mount
    (fstype with options), then the user nobody."""
    def change():
        if _libc.unshare(CLONE_NEWNS) != 0 or \
                _libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) != 0 or \
                _libc.mount(fstype, b"/proc", fstype, 0, options) != 0:
            os._exit(100 + ctypes.get_errno())
        world.as_user(world.NOBODY)()
    return change


class Steps(world.DialTestCase):
    """What connect_aux and disconnect_aux write themselves, run in the
    foreground by the link_steps test program with fakes that write nothing."""

    def setUp(self):
        super().setUp()
        world.lay_quiet_fakes()
        self.addCleanup(world.lay_logging_fakes)
        appliance.write(world.CALLS, b"", 0o666)  # for steps run as nobody too

    def test_connect_reports_a_link_that_did_not_come_up_or_got_no_route(self):
        failing_append = world.QUIET_LOG + (
            'case "$1 $2" in "route append") exit 2 ;; esac\nexec %s "$@" 2>/dev/null\n' % world.IP)
        cases = [
            ("at-once", "1", None, "size_PidNum:0\nresult 0\n", True),
            ("at-once", "0", None, "size_PidNum:0\nresult 0\n", True),
            # pppd ends after chat: the wait ends with it.
            ("never", "1", None, "size_PidNum:0\nppp create fail!!\nresult 5\n", False),
            # pppd cannot dial on demand and ends at once.
            ("never", "0", None, "size_PidNum:0\nppp create fail!!\nresult 5\n", False),
            # Up, but pppd adds no route and the append fails: no "aux notify
            # add", and the link is taken down again (its pppd among it).
            ("no-route", "1", failing_append,
             "size_PidNum:0\nsize_PidNum:1\nppp route fail!!\nresult 7\n", False),
        ]
        for behaviour, connect_type, ip, out, routed in cases:
            with self.subTest(behaviour=behaviour, type=connect_type):
                world.pppd_behaves(behaviour)
                if ip is not None:
                    appliance.fake(world.IP_PASS_THROUGH, ip)
                appliance.write(world.CALLS, b"", 0o666)
                # The quiet tear-down before the dial writes no success line.
                self.assertEqual(world.run_steps("connect", connect_type), (0, out, ""))
                self.assertEqual(NOTIFY_ADD in world.call_argvs(), routed)
                self.assertEqual(bool(default_routes()), routed)
                if ip is not None:
                    self.assertEqual(world.call_argvs().count(world.NOTIFY_DELETE), 2)
                    world.lay_quiet_fakes()
                world.kill_pppds()

    def test_a_link_that_never_comes_up_is_looked_for_each_tenth_until_chat_and_pppd_are_done(self):
        # pppd dials on for longer than chat's second and the 30 seconds of
        # negotiation after it; then it is taken down.
        world.pppd_behaves("delay 60000")
        # chat's own timeout, with room for a loaded machine's modem
        # simulator: a chat that gives up ends pppd, and the dial with it.
        chat_seconds = 3
        trace = self.cleanup_path(world.RUN + "/poll.trace")
        # The step program alone (no -f): pppd's own reads are not counted.
        # musl opens by open(2) where the processor has it, glibc by openat.
        argv = ["strace", "-qq", "-o", trace, "-e", "trace=open,openat,setitimer",
                appliance.artifact("dialbackd_link_steps"), "connect", "1", str(chat_seconds)]
        with open(world.STEPS_OUT, "wb") as out:
            status = subprocess.run(argv, stdout=out, stderr=subprocess.DEVNULL, timeout=90,
                                    env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0")).returncode
        self.assertEqual(status, 0)
        self.assertEqual(appliance.read(world.STEPS_OUT),
                         b"size_PidNum:0\nsize_PidNum:1\nppp create fail!!\nresult 5\n")
        lines = appliance.read(trace).decode().splitlines()
        # One timer of 100 ms ticks set (a wake-up that a signal asks for
        # keeps them and is no second timer); each tick one look at the
        # interface list, and nothing of the process table while pppd
        # dials: its own process is watched through its handle.
        ticks = "{it_interval={tv_sec=0, tv_usec=100000}, it_value={tv_sec=0, tv_usec=100000}}"
        self.assertEqual(len([line for line in lines if "setitimer" in line and ticks in line]), 1)
        looks = [line for line in lines if '"/proc/net/dev"' in line]
        self.assertLessEqual(len(looks), (chat_seconds + 30) * 10)
        self.assertGreaterEqual(len(looks), (chat_seconds + 30) * 10 - 5)
        cmdlines = [line for line in lines if "/cmdline" in line or "\"cmdline\"" in line]
        self.assertLess(len(cmdlines), 3 * len(world.processes()) + 10)
        self.assertEqual(world.call_argvs().count(world.NOTIFY_DELETE), 2)
        world.wait_until(lambda: not world.pppd_processes(), what="pppd to be killed")

    def test_disconnect_writes_the_count_found_and_the_success_line_unless_quiet(self):
        held = [world.hold_process([PPPD, "lock", "unit", "12", "/dev/ttyS1"]) for _ in range(2)]
        try:
            self.assertEqual(world.run_steps("disconnect", "0"),
                             (0, "size_PidNum:2\naux disconnect success!!\nresult 0\n", ""))
            for process in held:
                process.wait(timeout=10)
        finally:
            for process in held:
                process.kill()
                process.wait()
        self.assertEqual(world.run_steps("disconnect", "1"), (0, "size_PidNum:0\nresult 0\n", ""))

    def test_a_remote_address_file_that_is_not_a_regular_file_is_not_read(self):
        secret = self.cleanup_path("/etc/dialbackd-secret")
        appliance.write(secret, "s3cret\n", 0o600)
        cases = [("fifo", lambda: os.mkfifo(world.REMOTE_FILE, 0o600)),
                 ("link to a secret", lambda: os.symlink(secret, world.REMOTE_FILE)),
                 ("link to /dev/zero", lambda: os.symlink("/dev/zero", world.REMOTE_FILE))]
        for label, plant in cases:
            with self.subTest(label):
                appliance.write(world.CALLS, b"", 0o666)
                plant()
                self.assertEqual(world.run_steps("disconnect", "0"),
                                 (0, "size_PidNum:0\naux disconnect success!!\nresult 0\n", ""))
                # No peer route of whatever the name leads to; the name is removed.
                self.assertEqual(without_events(world.call_argvs()), TEARDOWN_CALLS)
                self.assertFalse(os.path.lexists(world.REMOTE_FILE))
        self.assertEqual(appliance.read(secret), b"s3cret\n")

    def test_a_process_table_that_cannot_be_read(self):
        # /proc/N/cmdline of another user's process cannot be opened; but
        # another user's process is passed over before that, without a word.
        status, out, err = world.run_steps(
            "disconnect", "0", preexec_fn=as_nobody_with_proc(b"proc", b"hidepid=1"))
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, "size_PidNum:0\naux disconnect success!!\nresult 0\n")
        # /proc itself cannot be opened (not under the sanitizers, whose run
        # time reads /proc/self/maps and gives up without it).
        if appliance.sanitized("dialbackd"):
            return
        self.assertEqual(
            world.run_steps("disconnect", "1",
                            preexec_fn=as_nobody_with_proc(b"tmpfs", b"mode=0700")),
            (0, "size_PidNum:-3\nresult 0\n", "/proc: Permission denied\n"))


def setUpModule():
    world.lay_world()


def tearDownModule():
    world.clear_world()


if __name__ == "__main__":
    appliance.main()
