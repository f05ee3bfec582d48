"""The dial daemon's world inside the sandbox.

The daemon runs from its installed path (which is also its queue key file),
with the real System V queue of the sandbox's IPC namespace, the real ip in
its network namespace and the real chat.  Fakes stand in for the rest:
a compiled pppd (tests/fakes/dialbackd/fake_pppd.cc), a modem simulator on a
pty at /dev/ttyS1, and shell fakes of the management shell, the notifier and
the link-down hook that append to one ordered call log.

The daemon detaches with daemon(), so the driver makes itself a child
subreaper: the daemon, and every pppd it leaves behind, become the driver's
children, and the daemon's exit status can be collected.
"""

import ctypes
import errno
import os
import re
import shutil
import signal
import struct
import subprocess
import time

import appliance

DAEMON = "/usr/local/sbin/dialbackd"  # also the file the queue key is derived from
SENDER = "/usr/local/sbin/dialback-send"
PPPD = "/usr/sbin/pppd"
TALVIC = "/bin/talvic"
HOSTSIGNAL = "/usr/bin/hostsignal"
HOOK = "/etc/ppp/ip-down.local"
IP = "/usr/bin/ip"  # the real one; the daemon's /sbin/ip passes through to it, logging
IP_PASS_THROUGH = "/usr/sbin/ip"
STATE_DIR = "/var/quenda/talvic"
REMOTE_FILE = STATE_DIR + "/ppp12.remote"
METRIC_FILE = STATE_DIR + "/ppp12.metric"
DEBUG_PREFIX = STATE_DIR + "//aux_reqt_log_"
CHAT_SCRIPT = "/tmp/chat_script"
LINK_RECORD = "/run/dialbackd.link"  # what the daemon last told of the link
SERIAL = "/dev/ttyS1"
PHONE = "5551234"

FAKES = os.path.join(appliance.SRC, "tests", "fakes", "dialbackd")
RUN = "/run/dialbackd-fakes"
CALLS = RUN + "/calls"
PPPD_BEHAVIOUR = RUN + "/pppd-behaviour"
MODEM_MODE = RUN + "/modem-mode"
MODEM_LOG = RUN + "/modem-log"

PAYLOAD = 320
FIELDS = ("name", "port_speed", "authentication", "idle", "timeout")
NOBODY = 65534

_libc = ctypes.CDLL(None, use_errno=True)
_libc.ftok.argtypes = [ctypes.c_char_p, ctypes.c_int]
_libc.msgget.argtypes = [ctypes.c_int, ctypes.c_int]
_libc.msgsnd.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
_libc.msgctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]

PR_SET_CHILD_SUBREAPER = 36
IPC_CREAT, IPC_EXCL, IPC_RMID, IPC_SET, IPC_STAT = 0o1000, 0o2000, 0, 1, 2


def _check(result, what):
    if result == -1:
        errno = ctypes.get_errno()
        raise OSError(errno, "%s: %s" % (what, os.strerror(errno)))
    return result


# -- the world ---------------------------------------------------------------

_modem = None


def lay_world():
    """Installs the daemon, the sender and the fakes; starts the modem."""
    global _modem
    _check(_libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), "prctl")
    os.makedirs(RUN, exist_ok=True)
    appliance.install("dialbackd", DAEMON)
    appliance.install("dialback-send", SENDER)
    appliance.install("dialbackd_fake_pppd", PPPD)
    lay_logging_fakes()
    appliance.write(CHAT_SCRIPT, "ABORT BUSY ABORT 'NO CARRIER' '' AT OK ATDT%s CONNECT ''\n"
                    % PHONE)
    os.makedirs(STATE_DIR, exist_ok=True)
    _modem = subprocess.Popen(["/usr/bin/python3", os.path.join(FAKES, "modem.py"), SERIAL,
                               MODEM_MODE, MODEM_LOG], stdout=subprocess.PIPE)
    assert _modem.stdout.readline() == b"ready\n"


def lay_logging_fakes():
    """The shell fakes that log each call with a snapshot of the link."""
    for path in (TALVIC, HOSTSIGNAL, HOOK, IP_PASS_THROUGH):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        appliance.remove(path)  # /usr/sbin/ip is a symbolic link to the real one
        shutil.copyfile(os.path.join(FAKES, "logcall"), path)
        os.chmod(path, 0o755)


QUIET_LOG = """log=/run/dialbackd-fakes/calls
line=$0
for arg in "$@"; do line="$line	$arg"; done
printf '%s\\n' "$line" >>"$log"
"""


def lay_quiet_fakes():
    """Fakes that log the call alone and write nothing else: ip's own
    complaints go to the null device, so the output of the program under
    test is all its own.  Undone by lay_logging_fakes."""
    for path in (TALVIC, HOSTSIGNAL, HOOK):
        appliance.fake(path, QUIET_LOG)
    appliance.fake(IP_PASS_THROUGH, QUIET_LOG + 'exec %s "$@" 2>/dev/null\n' % IP)


def clear_world():
    _modem.kill()
    _modem.wait()
    _modem.stdout.close()


def configured_queue_mode():
    """The queue mode the build was configured with."""
    return int(appliance.cache_entry("DIALBACKD_QUEUE_MODE"), 8)


def pppd_behaves(word):
    """at-once, delay <ms> or never."""
    appliance.write(PPPD_BEHAVIOUR, word)


def modem_answers(answer=True):
    appliance.write(MODEM_MODE, "answer" if answer else "silent")


def modem_log():
    try:
        return appliance.read(MODEM_LOG).decode().splitlines()
    except FileNotFoundError:
        return []


def wait_until(condition, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        reap()
        time.sleep(0.01)


# -- processes -----------------------------------------------------------------

_exited = {}


def reap():
    """Collects every child that has ended (orphans come here too)."""
    while True:
        try:
            pid, status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return
        _exited[pid] = status


def processes():
    """(pid, ppid, state, command line) of every process."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/cmdline" % entry, "rb") as cmdline:
                command = cmdline.read()
        except OSError:
            continue
        found.append((int(entry), int(fields[1]), fields[0], command))
    return found


def pppd_processes():
    return [p for p in processes() if p[3].startswith(PPPD.encode() + b"\0") and p[2] != "Z"]


def session_and_terminal(pid):
    """(session id, controlling terminal number) of a process."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[3]), int(fields[4])


def chat_processes():
    return [p for p in processes() if p[3].startswith(b"/usr/sbin/chat\0") and p[2] != "Z"]


def _kill_all(listing, what):
    for pid, _, _, _ in listing():
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    wait_until(lambda: not listing(), what=what + " processes to end")


def kill_chats():
    _kill_all(chat_processes, "chat")


def kill_pppds():
    _kill_all(pppd_processes, "pppd")


def daemon_processes():
    return [p for p in _children_by_name() if p[3] == "dialbackd" and p[2] != "Z"]


def hold_process(argv):
    """A process with this command line that only waits (the fake pppd held)."""
    env = dict(os.environ, FAKE_PPPD_HOLD="1")
    child = subprocess.Popen(argv, executable=PPPD, env=env)
    expected = b"".join(arg.encode() + b"\0" for arg in argv)
    wait_until(lambda: _cmdline(child.pid) == expected, what="held process")
    return child


def exit_status(child, what="the process"):
    """A child's end as Popen gives it (-N for signal N), whether its own
    poll or the world's reaping of every child saw it first."""
    wait_until(lambda: child.pid in _exited or child.poll() is not None, what=what)
    if child.pid in _exited:
        return os.waitstatus_to_exitcode(_exited.pop(child.pid))
    return child.returncode


def _cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
            return cmdline.read()
    except OSError:
        return None


def started_as(pid):
    """The argument vector a program was started with: under qemu-user's
    binfmt_misc entry /proc shows the emulator's, which holds the program's
    own after the emulator and the program's path."""
    cmdline = _cmdline(pid)
    if cmdline is not None and cmdline.startswith(b"/usr/libexec/qemu-binfmt/"):
        cmdline = cmdline.split(b"\0", 2)[2]
    return cmdline


# -- the command queue ---------------------------------------------------------

def queue_key():
    return _check(_libc.ftok(DAEMON.encode(), 100), "ftok")


def queues():
    """The queues of the IPC namespace as /proc/sysvipc/msg lists them."""
    with open("/proc/sysvipc/msg") as listing:
        lines = listing.read().splitlines()
    names = lines[0].split()
    found = []
    for line in lines[1:]:
        values = dict(zip(names, line.split()))
        found.append({"key": int(values["key"]), "id": int(values["msqid"]),
                      "mode": int(values["perms"], 8) & 0o777, "qnum": int(values["qnum"]),
                      "uid": int(values["uid"]), "cuid": int(values["cuid"])})
    return found


def command_queue():
    """The daemon's queue, or None (also when its key file is missing)."""
    if not os.path.exists(DAEMON):
        return None
    key = queue_key()
    for queue in queues():
        if queue["key"] == key:
            return queue
    return None


def make_queue(mode=0o666):
    return _check(_libc.msgget(queue_key(), IPC_CREAT | IPC_EXCL | mode), "msgget")


def remove_queue():
    queue = command_queue()
    if queue is not None:
        _check(_libc.msgctl(queue["id"], IPC_RMID, None), "msgctl")


def give_queue_away(queue_id, uid):
    """IPC_SET by the queue's creator: hands its ownership to uid."""
    info = ctypes.create_string_buffer(256)  # struct msqid_ds, with room to spare
    _check(_libc.msgctl(queue_id, IPC_STAT, info), "msgctl IPC_STAT")
    struct.pack_into("I", info, 4, uid)  # msg_perm.uid follows the 32-bit key
    _check(_libc.msgctl(queue_id, IPC_SET, info), "msgctl IPC_SET")


IPC_NOWAIT = 0o4000


def send_raw(mtype, payload=b"", queue_id=None, wait=True):
    """One message as it is, bypassing the sender.  Without wait, False when
    the queue is full."""
    if queue_id is None:
        queue_id = command_queue()["id"]
    message = struct.pack("l", mtype) + payload
    buffer = ctypes.create_string_buffer(message, len(message))
    result = _libc.msgsnd(queue_id, buffer, len(payload), 0 if wait else IPC_NOWAIT)
    if result == -1 and not wait and ctypes.get_errno() == errno.EAGAIN:
        return False
    _check(result, "msgsnd")
    return True


def payload(**fields):
    """The 320-byte dial-parameter record."""
    return b"".join(fields.get(name, "").encode().ljust(64, b"\0")[:64] for name in FIELDS)


def as_user(uid):
    def change():
        os.setgid(uid)
        os.setgroups([])
        os.setuid(uid)
    return change


STEPS_OUT = RUN + "/steps.out"
STEPS_ERR = RUN + "/steps.err"


def run_steps(*args, preexec_fn=None):
    """Runs one step of the daemon in the foreground (the link_steps test
    program); returns its exit status, standard output and standard error.
    They go to files: a pppd it starts keeps them open."""
    with open(STEPS_OUT, "wb") as out, open(STEPS_ERR, "wb") as err:
        status = subprocess.run([appliance.artifact("dialbackd_link_steps"), *args],
                                stdout=out, stderr=err, preexec_fn=preexec_fn,
                                timeout=60).returncode
    return status, appliance.read(STEPS_OUT).decode(), appliance.read(STEPS_ERR).decode()


def send(*args, **kwargs):
    """Runs the sender; returns CompletedProcess."""
    return appliance.run([SENDER, *args], **kwargs)


PID_FILE = "/run/dialbackd.pid"


def hold_instance_lock():
    """A process that holds the daemon's instance lock as a daemon does (an
    exclusive flock on the PID file, its pid in it) and serves nothing: for
    a sender, a daemon that runs.  Killed to let go."""
    holder = subprocess.Popen([
        "/usr/bin/python3", "-c",
        "import fcntl, os, sys, time\n"
        "f = open(%r, 'a+')\n"
        "fcntl.flock(f, fcntl.LOCK_EX)\n"
        "f.truncate(0); f.write('%%d\\n' %% os.getpid()); f.flush()\n"
        "print(flush=True)\n"
        "time.sleep(600)\n" % PID_FILE], stdout=subprocess.PIPE)
    holder.stdout.readline()
    holder.stdout.close()
    return holder


# -- the call log --------------------------------------------------------------

def calls():
    """[(argv, snapshot)] in order; snapshot is a dict for the shell fakes."""
    try:
        text = appliance.read(CALLS).decode()
    except FileNotFoundError:
        return []
    found = []
    for line in text.splitlines():
        fields = line.split("\t")
        snapshot = None
        if fields[-1].startswith("@ "):
            snapshot = dict(item.split("=") for item in fields.pop()[2:].split())
            snapshot = {name: value if name == "link" else int(value)
                        for name, value in snapshot.items()}
        found.append((fields, snapshot))
    return found


def call_argvs():
    return [argv for argv, _ in calls()]


def wait_call(argv, count=1, timeout=10.0):
    wait_until(lambda: call_argvs().count(argv) >= count, timeout,
               "%d call(s) of %s" % (count, argv))


# pppd's fixed options, up to its unit.
PPPD_HEAD = [PPPD, "lock", "updetach", "crtscts", "noipdefault", "noauth", "noipv6",
             "defaultroute", "defaultroute-metric", "255", "unit", "12"]
ROUTE_APPEND = ["/sbin/ip", "route", "append", "default", "dev", "ppp12", "metric", "255"]
NOTIFY_ADD = [TALVIC, "-p", "200", "-e", "aux notify add"]
LINK_DOWN = ["/sbin/ip", "link", "set", "ppp12", "down"]
HOOK_CALL = [HOOK, "ppp12"]
ROUTE_DELETE = ["/sbin/ip", "route", "del", "default", "dev", "ppp12", "metric", "255"]
NOTIFY_DELETE = [TALVIC, "-p", "200", "-e", "aux notify delete"]
HOSTSIGNAL_DOWN = [HOSTSIGNAL, "ppp12", "ppp_down"]
# Without a remote-address file; with one, the peer route's deletion follows the hook.
TEARDOWN_CALLS = [LINK_DOWN, HOOK_CALL, ROUTE_DELETE, NOTIFY_DELETE, HOSTSIGNAL_DOWN]


def peer_route_delete(address):
    return ["/sbin/ip", "route", "del", "table", "498", address, "dev", "ppp12", "metric", "255"]


# -- routes and links ----------------------------------------------------------

def routes(*table):
    out = appliance.run([IP, "route", "show", *(("table", table[0]) if table else ())])
    return out.stdout.decode().splitlines()


def link_exists():
    with open("/proc/net/dev") as devices:
        return any(line.split(":")[0].strip() == "ppp12" for line in devices.readlines()[2:])


def link_up():
    try:
        with open("/sys/class/net/ppp12/flags") as flags:
            return int(flags.read(), 16) & 1 == 1
    except FileNotFoundError:
        return False


# -- the daemon ----------------------------------------------------------------

RECORD = re.compile(rb"pid:(\d+), ppid:(\d+)\ndialbackd:DPRINT:152:")


class Daemon:
    """One run of the daemon, from its start to its exit status."""

    def __init__(self, *args, program=DAEMON):
        self.program = program
        starter = subprocess.Popen([program, *args], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        self.start_pid = starter.pid
        try:
            _, self.start_stderr = starter.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            starter.kill()
            starter.communicate()
            raise
        self.start_status = starter.returncode
        self.pid = None
        self.status = None
        if self.start_status == 0:
            self.pid = self._find(program)

    @staticmethod
    def _find(program):
        # daemon() has handed the process to the subreaper, this driver.  It
        # is looked for by name, so that one that has already ended (and
        # lost its command line) is found too: nothing reaps it meanwhile.
        name = os.path.basename(program)[:15]

        def detached():
            for pid, ppid, _, comm in _children_by_name():
                if ppid == os.getpid() and comm == name:
                    return pid
            return None
        deadline = time.monotonic() + 10
        while (pid := detached()) is None:
            assert time.monotonic() < deadline, "the detached daemon was not found"
            time.sleep(0.005)
        return pid

    def wait_exit(self, timeout=10.0):
        """The daemon's exit status."""
        wait_until(lambda: self.pid in _exited, timeout, "the daemon to end")
        status = _exited.pop(self.pid)
        self.status = os.waitstatus_to_exitcode(status)
        return self.status

    def running(self):
        reap()
        return self.pid is not None and self.pid not in _exited and self.status is None

    def stop(self):
        """Removes the queue: the daemon ends with status 2."""
        remove_queue()
        return self.wait_exit()

    @property
    def debug_file(self):
        return DEBUG_PREFIX + str(self.pid)

    def records(self):
        """[(pid, ppid, text)] of the daemon's debug record file."""
        try:
            data = appliance.read(self.debug_file)
        except FileNotFoundError:
            return []
        heads = list(RECORD.finditer(data))
        assert not heads or heads[0].start() == 0, data[:200]
        found = []
        for i, head in enumerate(heads):
            end = heads[i + 1].start() if i + 1 < len(heads) else len(data)
            found.append((int(head.group(1)), int(head.group(2)),
                          data[head.end():end].decode()))
        return found

    def texts(self):
        return [text for _, _, text in self.records()]

    def wait_idle(self, handled, timeout=10.0):
        """Waits until the daemon has handled this many messages and waits again."""
        wait_until(lambda: self.texts().count("wait ipcs\n") >= handled + 1, timeout,
                   "%d message(s) handled" % handled)

    def children(self):
        return [p for p in processes() if p[1] == self.pid]


def _children_by_name():
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as stat:
                    text = stat.read()
            except OSError:
                continue
            comm = text[text.index("(") + 1:text.rindex(")")]
            fields = text.rsplit(")", 1)[1].split()
            found.append((int(entry), int(fields[1]), fields[0], comm))
    return found


class DialTestCase(appliance.TestCase):
    """Each test starts from an empty call log, no link and no queue."""

    def setUp(self):
        super().setUp()
        self.daemons = []
        pppd_behaves("at-once")
        modem_answers(True)
        for path in (CALLS, MODEM_LOG, REMOTE_FILE, METRIC_FILE, LINK_RECORD):
            appliance.remove(path)

    def tearDown(self):
        for daemon in self.daemons:
            if daemon.running():
                daemon.stop()
        # One that never got as far as its start status would hold the
        # instance lock against every later test.
        _kill_all(daemon_processes, "dialbackd")
        remove_queue()
        kill_pppds()
        # A chat outlives its killed pppd where the line is not hung up (the
        # user-mode emulator carries no hang-up), and would answer the next
        # test's modem in place of that test's own chat.
        kill_chats()
        appliance.run([IP, "route", "flush", "table", "498"])
        for name in os.listdir(STATE_DIR):
            appliance.remove(os.path.join(STATE_DIR, name))
        reap()
        super().tearDown()

    def start(self, *args, **kwargs):
        daemon = Daemon(*args, **kwargs)
        self.daemons.append(daemon)
        return daemon

    def started(self, *args):
        """A running daemon whose queue is there (debug records on)."""
        daemon = self.start("-d", *args)
        self.assertEqual(daemon.start_status, 0, daemon.start_stderr)
        daemon.wait_idle(0)
        return daemon
