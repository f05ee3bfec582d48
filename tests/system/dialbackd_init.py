"""The init scripts shipped for dialbackd: the SysV/busybox script run by
busybox's sh with busybox's tools alone, the systemd unit as systemd checks
it, and what the build installs."""

import os
import shutil
import signal
import subprocess
import time

import appliance
import dialbackd_world as world
from dialbackd_world import DAEMON

# The scripts as the build fills them in.
INIT = os.path.join(appliance.BUILD, "dist", "init")
SYSV = os.path.join(INIT, "dialbackd.sysv")
BUSYBOX = shutil.which("busybox")
TOOLS = world.RUN + "/busybox-bin"  # a PATH of busybox's applets alone


def lay_busybox_path():
    os.makedirs(TOOLS, exist_ok=True)
    for applet in ("cat", "mkdir", "sleep", "kill", "echo", "test", "["):
        link = os.path.join(TOOLS, applet)
        if not os.path.lexists(link):
            os.symlink(BUSYBOX, link)


def sysv(action):
    return appliance.run([BUSYBOX, "sh", SYSV, action], env={"PATH": TOOLS}, timeout=60)


class SysV(world.DialTestCase):
    def setUp(self):
        super().setUp()
        if BUSYBOX is None:
            self.skipTest("busybox is not installed")
        lay_busybox_path()

    def tearDown(self):
        running = world.command_queue() is not None
        if running and os.path.exists("/run/dialbackd.pid"):
            pid = int(appliance.read("/run/dialbackd.pid"))
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            else:
                # Gone before the next test starts one (a sanitized daemon
                # takes a while to end).
                world.wait_until(lambda: pid in world._exited or
                                 not os.path.exists("/proc/%d" % pid),
                                 timeout=30, what="the daemon to end")
        super().tearDown()

    def test_start_status_stop_under_busybox(self):
        self.assertEqual((sysv("status").returncode, sysv("status").stdout),
                         (3, b"dialbackd not running\n"))
        started = sysv("start")
        self.assertEqual((started.returncode, started.stdout, started.stderr),
                         (0, b"dialbackd started\n", b""))
        pid = int(appliance.read("/run/dialbackd.pid"))
        self.assertEqual(appliance.read("/proc/%d/comm" % pid), b"dialbackd\n")
        self.assertEqual(sysv("status").stdout, b"dialbackd running (pid %d)\n" % pid)
        again = sysv("start")
        self.assertEqual((again.returncode, again.stdout),
                         (0, b"dialbackd already running (pid %d)\n" % pid))
        # It serves a connect.
        connect = world.send("connect", "--now", "--wait", "30")
        self.assertEqual(connect.returncode, 0, connect.stderr)
        self.assertIn("default dev ppp12 scope link metric 255 ", world.routes())

        stopped = sysv("stop")
        self.assertEqual((stopped.returncode, stopped.stdout), (0, b"dialbackd stopped\n"))
        # Reaped, not only seen as a zombie: under qemu-user the leader is a
        # zombie while the emulator's own threads still end.
        world.wait_until(lambda: world.reap() or pid in world._exited, what="the daemon to end")
        self.assertEqual(world._exited.pop(pid), 0)
        # The link is left as it was.
        self.assertEqual(len(world.pppd_processes()), 1)
        self.assertEqual(sysv("status").returncode, 3)
        self.assertEqual((sysv("stop").returncode, sysv("stop").stdout),
                         (0, b"dialbackd not running\n"))

    def test_a_start_that_fails_is_reported(self):
        self.addCleanup(appliance.install, "dialbackd", DAEMON)
        os.unlink(DAEMON)
        # A daemon elsewhere whose key file is missing: the start fails.
        shutil.copyfile(appliance.artifact("dialbackd"), world.RUN + "/dialbackd")
        script = appliance.read(SYSV).replace(b"DAEMON=/usr/local/sbin/dialbackd",
                                              b"DAEMON=" + world.RUN.encode() + b"/dialbackd")
        moved = appliance.write(world.RUN + "/dialbackd.sysv", script, 0o755)
        os.chmod(world.RUN + "/dialbackd", 0o755)
        result = appliance.run([BUSYBOX, "sh", moved, "start"], env={"PATH": TOOLS})
        self.assertEqual((result.returncode, result.stderr),
                         (1, b"ftok() failed.\ndialbackd failed to start (status 1)\n"))

    def test_a_restart_whose_stop_times_out_still_leaves_a_daemon_serving(self):
        # A daemon that does not end on SIGTERM (as one in a long tear-down):
        # the restart kills it and starts one that serves.
        stubborn = subprocess.Popen([
            "python3", "-c",
            "import ctypes, signal, time\n"
            "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
            "ctypes.CDLL(None).prctl(15, b'dialbackd')\n"
            "open('/run/dialbackd.pid', 'w').write('%d\\n' % __import__('os').getpid())\n"
            "time.sleep(600)\n"])
        self.addCleanup(stubborn.kill)
        world.wait_until(lambda: os.path.exists("/run/dialbackd.pid") and
                         appliance.read("/proc/%d/comm" % stubborn.pid) == b"dialbackd\n",
                         what="the stand-in to run")
        script = appliance.read(SYSV).replace(b"\nSTOP_SECONDS=", b"\nSTOP_SECONDS=1 #")
        quick = appliance.write(world.RUN + "/dialbackd.sysv", script, 0o755)
        result = appliance.run([BUSYBOX, "sh", quick, "restart"], env={"PATH": TOOLS})
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (1, b"dialbackd started\n",
                          b"dialbackd (pid %d) did not stop within 1 s\n"
                          b"dialbackd (pid %d) killed\n" % (stubborn.pid, stubborn.pid)))
        self.assertEqual(stubborn.wait(timeout=10), -signal.SIGKILL)
        pid = int(appliance.read("/run/dialbackd.pid"))
        self.assertEqual(appliance.read("/proc/%d/comm" % pid), b"dialbackd\n")
        served = world.send("disconnect", "--wait=10")
        self.assertEqual(served.returncode, 0, served.stderr)

    def test_options_that_cannot_start_detached_are_refused(self):
        self.addCleanup(appliance.remove, "/etc/default/dialbackd")
        for options, said in (("-df", "'-df' keeps the daemon in the foreground"),
                              ("-f -d", "'-f' keeps the daemon in the foreground"),
                              ("-d -x", "unknown option '-x'")):
            with self.subTest(options):
                appliance.write("/etc/default/dialbackd", "DIALBACKD_OPTS='%s'\n" % options)
                for action in ("start", "restart", "reload"):
                    result = sysv(action)
                    self.assertEqual(result.returncode, 6, action)
                    self.assertIn(said.encode(), result.stderr)
                    self.assertTrue(result.stderr.endswith(b"; nothing done\n"), result.stderr)
                self.assertEqual(world.daemon_processes(), [])

    def test_the_defaults_file_sets_the_options_alone(self):
        self.addCleanup(appliance.remove, "/etc/default/dialbackd")
        appliance.write("/etc/default/dialbackd",
                        "DIALBACKD_OPTS=-d\nDAEMON=/bin/false\nPIDFILE=/tmp/elsewhere\n")
        started = sysv("start")
        self.assertEqual((started.returncode, started.stdout), (0, b"dialbackd started\n"))
        pid = int(appliance.read("/run/dialbackd.pid"))
        self.assertEqual(world.started_as(pid), DAEMON.encode() + b"\0-d\0")
        reloaded = sysv("force-reload")
        self.assertEqual((reloaded.returncode, reloaded.stdout),
                         (0, b"dialbackd stopped\ndialbackd started\n"))
        self.assertNotEqual(int(appliance.read("/run/dialbackd.pid")), pid)
        served = world.send("disconnect", "--wait=10")
        self.assertEqual(served.returncode, 0, served.stderr)

    def test_the_procd_script_is_plain_sh(self):
        for script in ("dialbackd.procd", "dialbackd.sysv"):
            with self.subTest(script):
                checked = appliance.run([BUSYBOX, "sh", "-n", os.path.join(INIT, script)])
                self.assertEqual((checked.returncode, checked.stderr), (0, b""))


# The OpenWrt package's script and the lane's stand-ins of OpenWrt's
# rc.common, functions.sh, uci, reload_config and procd (tests/vm).
VM = os.path.join(appliance.SRC, "tests", "vm")
PROCD_SCRIPT = os.path.join(INIT, "dialbackd.procd")
UCI_DEFAULTS = os.path.join(appliance.SRC, "dist", "openwrt", "dialbackd", "files",
                            "dialbackd.config")
PROCD_STATE = "/run/vm/procd/dialbackd"
STAND_INS = {"/etc/rc.common": "rc.common", "/lib/functions.sh": "functions.sh",
             "/sbin/uci": "uci", "/sbin/reload_config": "reload_config", "/sbin/procd": "procd.sh"}
APPLETS = ("sh", "cat", "mkdir", "sleep", "usleep", "kill", "echo", "test", "[", "awk", "sed",
           "grep", "ls", "mv", "rm", "cp", "mktemp", "readlink", "basename", "logger", "mkfifo",
           "md5sum", "cut", "cmp", "env", "head", "tr", "wc", "printf")


class Procd(world.DialTestCase):
    """The procd script under the stand-in procd, run by busybox alone."""

    def setUp(self):
        super().setUp()
        if BUSYBOX is None:
            self.skipTest("busybox is not installed")
        lay_busybox_path()
        for applet in APPLETS:
            link = os.path.join(TOOLS, applet)
            if not os.path.lexists(link):
                os.symlink(BUSYBOX, link)
        for path, name in STAND_INS.items():
            appliance.write(path, appliance.read(os.path.join(VM, name)), 0o755)
        appliance.write("/etc/init.d/dialbackd", appliance.read(PROCD_SCRIPT), 0o755)
        appliance.write("/etc/config/dialbackd", appliance.read(UCI_DEFAULTS), 0o600)
        shutil.rmtree("/run/vm", ignore_errors=True)
        self.procd = subprocess.Popen([BUSYBOX, "sh", "/sbin/procd"], env={"PATH": TOOLS + ":/sbin"})
        self.addCleanup(self.stop_procd)

    def stop_procd(self):
        self.script("stop")
        world.wait_until(lambda: not world.daemon_processes(), timeout=40, what="the daemon to end")
        self.procd.kill()
        self.procd.wait()

    def script(self, *args):
        return appliance.run([BUSYBOX, "sh", "/etc/rc.common", "/etc/init.d/dialbackd"] + list(args),
                             env={"PATH": TOOLS + ":/sbin"}, timeout=60)

    def instance(self):
        """procd's phase and instance pid."""
        state = appliance.read(PROCD_STATE + "/state").split()
        return state[0].decode(), int(state[1]) if len(state) > 1 else None

    def exits(self):
        path = PROCD_STATE + "/exits"
        return appliance.read(path).count(b"\n") if os.path.exists(path) else 0

    def test_start_returns_with_the_queue_served(self):
        self.assertEqual(self.script("start").returncode, 0)
        # At once: no "no command queue".
        served = world.send("disconnect", "--wait=10")
        self.assertEqual(served.returncode, 0, served.stderr)
        phase, pid = self.instance()
        self.assertEqual(phase, "running")
        self.assertEqual(world.started_as(pid), DAEMON.encode() + b"\0-f\0")
        environment = appliance.read("/proc/%d/environ" % pid).split(b"\0")
        self.assertFalse([v for v in environment if v.startswith(b"LD_PRELOAD=")])
        config = appliance.read(PROCD_STATE + "/config").decode()
        self.assertIn("respawn 3600 5 4\n", config)
        self.assertNotIn("stdout", config)
        self.assertEqual(self.script("running").returncode, 0)
        self.assertEqual(self.script("stop").returncode, 0)
        world.wait_until(lambda: not world.daemon_processes(), timeout=40, what="the daemon to end")
        # procd notes the instance's end after the daemon's.
        world.wait_until(lambda: self.instance()[0] == "none", what="procd to see it end")

    def test_a_daemon_outside_procd_is_waited_for_then_replaced(self):
        foreign = subprocess.Popen([DAEMON, "-f"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        world.wait_until(lambda: world.command_queue() is not None, what="the queue")
        self.assertEqual(self.script("start").returncode, 0)
        time.sleep(7)  # more than a respawn's wait
        self.assertEqual((self.instance()[0], self.exits()), ("running", 0))
        foreign.terminate()
        self.assertEqual(foreign.wait(timeout=40), 0)
        world.wait_until(lambda: world.daemon_processes() and
                         world.daemon_processes()[0][0] == self.instance()[1],
                         what="procd's instance to be the daemon")
        # A sender tells a daemon by its lock, which the daemon takes a
        # moment after its start (the PID file then names it).
        world.wait_until(lambda: appliance.read("/run/dialbackd.pid") ==
                         b"%d\n" % self.instance()[1], what="the daemon's lock")
        served = world.send("disconnect", "--wait=10")
        self.assertEqual(served.returncode, 0, served.stderr)

    def test_a_start_that_no_daemon_serves_says_so_within_its_bound(self):
        never_ready = appliance.write(world.RUN + "/never-ready", "#!/bin/sh\nexec sleep 600\n", 0o755)
        script = appliance.read(PROCD_SCRIPT).replace(
            b"\nPROG=/usr/local/sbin/dialbackd", b"\nPROG=" + never_ready.encode()).replace(
            b"\nSTOP_SECONDS=", b"\nSTOP_SECONDS=1 #")
        appliance.write("/etc/init.d/dialbackd", script, 0o755)
        began = time.monotonic()
        result = self.script("start")
        self.assertEqual((result.returncode, result.stderr),
                         (1, b"dialbackd: no daemon serves its queue after 1 s\n"))
        self.assertLess(time.monotonic() - began, 10)

    def test_bad_options_are_refused_and_change_nothing(self):
        self.assertEqual(self.script("start").returncode, 0)
        pid = self.instance()[1]
        cases = (("option debug 'maybe'", "option debug 'maybe' is not a boolean (0 or 1)"),
                 ("option debgu '1'", "unknown option 'debgu' (known: debug)"),
                 ("option debug '1", "Parse error (unterminated ') at line 2"))
        for line, said in cases:
            with self.subTest(line):
                appliance.write("/etc/config/dialbackd", "config dialbackd 'main'\n\t%s\n" % line)
                for action in ("start", "reload", "restart"):
                    result = self.script(action)
                    self.assertEqual(result.returncode, 1, action)
                    self.assertIn(said.encode(), result.stderr, action)
                    self.assertTrue(result.stderr.endswith(b"; nothing changed\n"), result.stderr)
                self.assertEqual(self.instance(), ("running", pid))


class Systemd(appliance.TestCase):
    def test_the_unit_and_its_hardening_pass_systemd_analyze_verify(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("systemd-analyze is not installed")
        if shutil.which("man") is None:
            self.skipTest("man is not installed (verify looks up the unit's pages)")
        appliance.install("dialbackd", DAEMON)
        # The pages the unit names, where the build installs them.
        for page in ("dialbackd.8", "dialback-send.8"):
            destination = self.cleanup_path("/usr/share/man/man8/" + page)
            appliance.write(destination, appliance.read(os.path.join(appliance.BUILD, "man", page)))
        unit = self.cleanup_path("/etc/systemd/system/dialbackd.service")
        appliance.write(unit, appliance.read(os.path.join(INIT, "dialbackd.service")))
        for confined in (False, True):
            with self.subTest(hardening=confined):
                if confined:
                    drop_in = self.cleanup_path("/etc/systemd/system/dialbackd.service.d")
                    os.makedirs(drop_in)
                    appliance.write(drop_in + "/hardening.conf",
                                    appliance.read(os.path.join(INIT, "dialbackd-hardening.conf")))
                result = appliance.run([analyze, "verify", unit])
                self.assertEqual((result.returncode, result.stderr.decode()), (0, ""))


def host_trees_reachable(case):
    for host in appliance.reach_host_trees():
        case.addCleanup(os.unlink, host)


class Install(appliance.TestCase):
    def test_the_build_installs_the_scripts_filled_in(self):
        host_trees_reachable(self)
        stage = self.cleanup_path("/tmp/stage")
        result = appliance.run(["cmake", "--install", appliance.BUILD, "--prefix", "/usr/local"],
                               env={"DESTDIR": stage})
        self.assertEqual(result.returncode, 0, result.stderr)
        init = stage + "/usr/local/share/dialbackd/init"
        self.assertEqual(sorted(os.listdir(init)),
                         ["dialbackd-hardening.conf", "dialbackd.procd", "dialbackd.service",
                          "dialbackd.sysv"])
        for name, executable in (("dialbackd.procd", True), ("dialbackd.service", False),
                                 ("dialbackd-hardening.conf", False), ("dialbackd.sysv", True)):
            self.assertEqual(os.access(os.path.join(init, name), os.X_OK), executable, name)
            self.assertEqual(appliance.read(os.path.join(init, name)),
                             appliance.read(os.path.join(INIT, name)))


def setUpModule():
    world.lay_world()


def tearDownModule():
    world.clear_world()


if __name__ == "__main__":
    appliance.main()
