"""dialbackd under a flood of mixed messages: every one is taken in order,
the valid ones act, and the daemon neither dies nor grows."""

import os
import random
import re
import sys

import appliance
import dialbackd_world as world
from dialbackd_world import PPPD, HOSTSIGNAL_DOWN, NOTIFY_ADD, ROUTE_APPEND, TEARDOWN_CALLS

MESSAGES = 10_000
HEAD = world.PPPD_HEAD
REFUSALS = {"pap": ["refuse-chap", "refuse-mschap", "refuse-mschap-v2"],
            "chap": ["refuse-pap", "refuse-mschap", "refuse-mschap-v2"],
            "chap-pap": ["refuse-mschap", "refuse-mschap-v2"],
            "mschap": ["refuse-chap", "refuse-pap", "refuse-mschap-v2"],
            "mschap-v2": ["refuse-chap", "refuse-pap", "refuse-mschap"]}
# Dial fields of the connects, hostile ones among them: none may become an
# option of its own.
CONNECT_FIELDS = [
    {"name": "isp", "authentication": "pap", "idle": "300", "timeout": "5"},
    {"port_speed": "file", "name": "-plugin", "idle": "call x", "timeout": "5 -e"},
    {"port_speed": "115200", "authentication": "mschap-v2"},
    {"name": "u" * 80, "port_speed": "9" * 80, "idle": "1" * 80, "timeout": "7" * 80},
    {"authentication": "chap ", "timeout": "0"},
    {},
]

# Lighter stand-ins than the world's for the programs a tear-down runs: they
# only log, so that hundreds of tear-downs take seconds.
QUICK_LOG = """log=/run/dialbackd-fakes/calls
line=$0
for arg in "$@"; do line="$line	$arg"; done
printf '%s\\n' "$line" >>"$log"
"""


def fields_of(payload):
    record = payload[:world.PAYLOAD].ljust(world.PAYLOAD, b"\0")
    fields = {}
    for index, name in enumerate(world.FIELDS):
        field = record[index * 64:index * 64 + 63]
        fields[name] = field.split(b"\0")[0].decode()
    fields["idle"] = fields["idle"] or "0"
    fields["timeout"] = fields["timeout"] or "0"
    return fields


def expected_pppd(mtype, payload):
    """pppd's argument vector for a connect, by the rules of its options."""
    f = fields_of(payload)
    digits = re.compile(r"[0-9]+")
    argv = HEAD + (["demand"] if mtype == 1 else []) + ["/dev/ttyS1"]
    argv += [f["port_speed"]] if digits.fullmatch(f["port_speed"]) else []
    argv += ["user", f["name"]] if f["name"] else []
    argv += ["idle", f["idle"]] if f["idle"] != "0" else []
    argv += REFUSALS.get(f["authentication"], [])
    chat = "/usr/sbin/chat -v -f /tmp/chat_script"
    if digits.fullmatch(f["timeout"]) and f["timeout"] != "0":
        chat = "/usr/sbin/chat -t %s -v -f /tmp/chat_script" % f["timeout"]
    return argv + ["usepeerdns", "connect", chat]


# The largest type word a sender on the daemon's processor can send: the
# daemon's long is 32 bits on the appliance (and in an emulated cross build,
# where this native driver's longer types would reach it cut).
LARGEST_TYPE = (1 << 31) - 1 if appliance.emulated("dialbackd") else (1 << 63) - 1


def flood(rng):
    """(mtype, payload) of every message: mostly unknown types, short,
    oversized and unterminated payloads; disconnects; a few connects."""
    messages = []
    connects = iter(CONNECT_FIELDS * 2)
    for index in range(MESSAGES - 1):
        kind = rng.random()
        size = rng.choice([0, 1, 63, 64, 319, 320, 321, 1000, 4000, 8192])
        garbage = bytes(rng.randrange(1, 256) for _ in range(min(size, 400))) * (size // 400 + 1)
        garbage = garbage[:size]
        if index % 800 == 400:  # twelve connects, spread out
            fields = {k: v[:64] for k, v in next(connects).items()}
            payload = world.payload(**fields)
            shape = index // 800 % 3
            if shape == 1:
                payload = payload.rstrip(b"\0")[:world.PAYLOAD]  # short
            elif shape == 2:
                payload += b"Z" * 3000  # oversized
            messages.append((rng.choice([1, 2]), payload))
        elif kind < 0.03:
            messages.append((rng.choice([3, 4]), garbage))
        else:
            messages.append((rng.choice([5, 6, 99, 1 << 20, LARGEST_TYPE]), garbage))
    messages.append((3, b""))  # the link ends down
    return messages


def expected_calls(messages, calls):
    """The calls the messages must make, and how many dials were cut short;
    calls holds no pppd lines.
    A dial whose link is not up at its first look is ended by the next
    connect or disconnect, which the daemon takes during the dial: its
    route and "aux notify add" are then missing, and nothing else."""
    expected = []
    cut = 0
    for mtype, payload in messages:
        if mtype in (1, 2):
            expected += TEARDOWN_CALLS + [expected_pppd(mtype, payload)]
            routed = [ROUTE_APPEND, NOTIFY_ADD]
            done = len([argv for argv in expected if argv[0] != world.PPPD])
            if calls[done:done + 2] == routed:
                expected += routed
            else:
                cut += 1
        elif mtype in (3, 4):
            expected += TEARDOWN_CALLS
    return expected, cut


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


class Flood(world.DialTestCase):
    def handled(self, daemon):
        return [int(m) for m in re.findall(rb"enter do_command: mtype is (-?\d+)\n",
                                           appliance.read(daemon.debug_file))]

    def wait_handled(self, daemon, count, timeout):
        world.wait_until(lambda: len(self.handled(daemon)) >= count and
                         daemon.texts()[-1] == "wait ipcs\n", timeout,
                         "%d messages handled" % count)

    def test_ten_thousand_mixed_messages(self):
        messages = flood(random.Random(12))
        valid = [m for m in messages if m[0] in (1, 2, 3, 4)]
        self.assertGreater(len(valid), 200)
        daemon = self.started()
        queue = world.command_queue()["id"]
        warm_up = 1000  # a connect and several disconnects among them
        for mtype, payload in messages[:warm_up]:
            world.send_raw(mtype, payload, queue)
        self.wait_handled(daemon, warm_up, 120)
        before = (descriptors(daemon.pid), resident_kib(daemon.pid))

        for mtype, payload in messages[warm_up:]:
            world.send_raw(mtype, payload, queue)  # blocks while the queue is full
        self.wait_handled(daemon, len(messages), 600)
        after = (descriptors(daemon.pid), resident_kib(daemon.pid))
        print("\n%d messages, %d valid: descriptors %d -> %d, resident %d -> %d KiB"
              % (len(messages), len(valid), before[0], after[0], before[1], after[1]),
              file=sys.stderr)

        # Every message taken in order, the valid ones acted on in order.
        self.assertEqual(self.handled(daemon), [m for m, _ in messages])
        calls = [argv for argv in world.call_argvs() if not argv[0].startswith("pppd-")]
        # A started pppd writes its own line to the call log, which may come
        # after the first calls of a disconnect taken at once behind its
        # connect: the pppd lines are compared apart, in their own order.
        def is_pppd(argv):
            return argv[0] == world.PPPD
        pppds = [argv for argv in calls if is_pppd(argv)]
        calls = [argv for argv in calls if not is_pppd(argv)]
        expected, cut = expected_calls(messages, calls)
        self.assertEqual(pppds, [argv for argv in expected if is_pppd(argv)])
        expected = [argv for argv in expected if not is_pppd(argv)]
        self.assertEqual(calls, expected)
        # A command behind a connect is taken at once, during its dial.
        print("%d dials cut short by the next command" % cut, file=sys.stderr)
        self.assertEqual(calls.count(HOSTSIGNAL_DOWN), len(valid))
        # Up, without children (finished or not), and no bigger.
        self.assertTrue(daemon.running())
        world.reap()
        self.assertEqual(daemon.children(), [])
        self.assertEqual(after[0], before[0], "descriptors before and after")
        self.assertLessEqual(after[1], before[1] + 512, "resident KiB before and after")
        self.assertEqual(world.command_queue()["qnum"], 0)
        self.assertEqual(daemon.stop(), 2)


def setUpModule():
    world.lay_world()
    for path in (world.TALVIC, world.HOSTSIGNAL, world.HOOK):
        appliance.fake(path, QUICK_LOG)
    appliance.fake(world.IP_PASS_THROUGH, QUICK_LOG + 'exec /usr/bin/ip "$@"\n')
    if appliance.sanitized("dialbackd"):
        # Freed blocks wait in the sanitizer's quarantine, which would read
        # as growth; without it the resident size means what it does in
        # the plain build.
        options = [os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=0"]
        os.environ["ASAN_OPTIONS"] = ":".join(filter(None, options))


def tearDownModule():
    world.clear_world()


if __name__ == "__main__":
    appliance.main()
