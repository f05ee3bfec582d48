"""The appliance demonstration, run inside the sandbox by tools/demo.

Every step prints the command it runs and that command's output.  The
programs are the ones just built, installed at their appliance paths; what
the appliance would provide around them (pppd and the modem, the management
shell, the device scripts and ifuse, the PAM configuration) is laid by the
system tests' own worlds (tests/system/*_world.py), so the demonstration and
the tests show the same thing.  Everything it writes lands in the sandbox's
scratch directory: the host is not touched.
"""

import ast
import os
import re
import shlex
import subprocess
import sys
import time

import appliance

STARTED = time.monotonic()


def heading(text):
    print("\n== %s ==\n" % text, flush=True)


def note(text):
    print("# " + text, flush=True)


def show(*argv, env=None, label=None):
    """Runs argv and prints it, its output (both streams) and its exit status."""
    print("$ " + (label or " ".join(shlex.quote(arg) for arg in argv)), flush=True)
    full_env = dict(os.environ, **(env or {}))
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=full_env)
    output = result.stdout.decode(errors="replace")
    print(output, end="" if output.endswith("\n") or not output else "\n")
    print("[exit status %d]\n" % result.returncode, flush=True)
    return result


def show_text(title, lines):
    note(title)
    for line in lines:
        print("    " + line)
    print(flush=True)


# -- dialbackd ------------------------------------------------------------------

def dial_session():
    import dialbackd_world as world

    heading("The dial-up link on the AUX port (dialbackd, dialback-send)")
    note("dialbackd and dialback-send at /usr/local/sbin; /usr/sbin/chat is Debian's own.")
    note("Stand-ins: pppd (runs chat on the line, makes ppp12), a Hayes modem on a pty at")
    note("/dev/ttyS1, and /bin/talvic, /usr/bin/hostsignal, /etc/ppp/ip-down.local and")
    note("/sbin/ip (passing through to the real ip), which log each call.\n")
    world.lay_world()
    world.pppd_behaves("at-once")
    world.modem_answers(True)
    show("cat", world.CHAT_SCRIPT)

    print("$ %s -d" % world.DAEMON, flush=True)
    daemon = world.Daemon("-d")
    print(daemon.start_stderr.decode(errors="replace"), end="")
    print("[exit status %d: detached, the daemon runs on as pid %d]\n"
          % (daemon.start_status, daemon.pid), flush=True)
    if daemon.start_status != 0:
        sys.exit("the daemon did not start")
    daemon.wait_idle(0)
    show("ipcs", "-q")

    show(world.SENDER, "connect", "--now", "-u", "isp", "-a", "chap", "-t", "5")
    daemon.wait_idle(1)
    world.wait_until(lambda: any(argv[0] == "pppd-connect" for argv in world.call_argvs()),
                     what="chat to finish")
    show_text("The modem heard (chat dialling through the chat script):", world.modem_log())
    show_text("Programs the daemon ran, in order (the fakes' call log):",
              [" ".join(shlex.quote(a) for a in argv) for argv in world.call_argvs()])
    show("ip", "-brief", "link", "show", "ppp12")
    show("ip", "route", "show")

    appliance.remove(world.CALLS)
    show(world.SENDER, "disconnect")
    daemon.wait_idle(2)
    world.reap()
    show_text("Programs the daemon ran for the disconnect:",
              [" ".join(shlex.quote(a) for a in argv) for argv in world.call_argvs()])
    note("pppd was killed, so ppp12 is gone and its route with it:")
    show("ip", "route", "show")
    show("sh", "-c", "grep -c ppp12 /proc/net/dev || true",
         label="grep -c ppp12 /proc/net/dev")
    note("The debug records of the daemon (one file per daemon process):")
    show("cat", daemon.debug_file)

    queue = world.command_queue()
    show("ipcrm", "-q", str(queue["id"]))
    note("the daemon ends once its queue is removed: exit status %d" % daemon.wait_exit())
    world.kill_pppds()
    world.clear_world()


# -- budget ---------------------------------------------------------------------

def budget_session():
    heading("Call-time budgets (budget, store /etc/call-budget.conf)")
    appliance.install("budget", "/usr/sbin/budget")
    appliance.write("/etc/call-budget.conf", b"\0\0\0\0")
    note("An empty store: a record count of zero.")
    show("budget", "-s", "office", "2", "3600")
    show("budget", "-s", "home", "24", "600")
    show("budget", "-d", "office", "1200")
    show("budget", "-l")
    note("The hourly refill run: office's 2-hour period has one hour left.")
    show("budget", "-f")
    show("budget", "-d", "home", "600")
    note("home has used all of its budget: the refill run says so.")
    show("budget", "-f")
    note("office's period has ended: its budget is back whole.")
    show("budget", "-l")
    note("The first deducts after a period's end count to the period that ended:")
    show("budget", "-d", "office", "100")
    show("budget", "-l")
    note("The next refill run starts the new period; deducts count again.")
    show("budget", "-f")
    show("budget", "-d", "office", "100")
    show("budget", "-l")
    show("od", "-A", "d", "-t", "x1", "/etc/call-budget.conf")


# -- mediapull ------------------------------------------------------------------

UUID = "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678"
PROGRESS = "/tmp/dump-progress"


def traced_progress(argv):
    """Runs argv under strace (children too); its output and every content
    written to the progress file, in order, with the writer's name."""
    log = "/run/mediapull-demo-strace"
    result = subprocess.run(["strace", "-f", "-qq", "-y", "-s", "4096", "-e", "trace=write",
                             "-o", log, *argv], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    pattern = re.compile(r'^(\d+) +write\(\d+<%s>, "(.*)", \d+\) = \d+$' % re.escape(PROGRESS))
    contents = []
    first = None  # mediapull's own: it writes the file first
    for line in appliance.read(log).decode().splitlines():
        match = pattern.match(line)
        if match:
            first = first or match.group(1)
            writer = "mediapull" if match.group(1) == first else "podtool"
            contents.append((writer, ast.literal_eval('b"%s"' % match.group(2)).decode()))
    os.unlink(log)
    return result, contents


def media_session():
    import mediapull_world as world

    heading("Media dump over the USB port (mediapull)")
    note("mediapull at /usr/sbin/mediapull; Debian's python, find, rm and fusermount.")
    note("Stand-ins: the device-list and dump scripts (/usr/bin/usbmux.pyc, podtool.pyc),")
    note("and /usr/bin/ifuse, which mounts a fixture tree through FUSE (bindfs) as")
    note("type fuse.ifuse.\n")
    world.lay()
    world.clear()
    world.devices(world.device_line("f" * 40, id=1, product=0x1291, location=0x1D200000),
                  world.device_line(UUID, id=2))
    world.fixture(UUID, {
        "DCIM/100APPLE/IMG_0001.JPG": os.urandom(300000),
        "DCIM/100APPLE/IMG_0002.JPG": os.urandom(200000),
        "DCIM/100APPLE/IMG_0003.MOV": os.urandom(2000000),
        "DCIM/101APPLE/IMG_0104.PNG": os.urandom(50000),
    })
    world.podtool(progress="40\nDumping music")
    show(world.MEDIAPULL)
    show(world.MEDIAPULL, "-l")
    argv = [world.MEDIAPULL, "-u", UUID, "-d", world.STORAGE, "-p", PROGRESS]
    print("$ " + " ".join(argv), flush=True)
    result, contents = traced_progress(argv)
    print(result.stdout.decode(errors="replace"), end="")
    print("[exit status %d]\n" % result.returncode, flush=True)
    note("The progress file %s as it changed (the dump script wrote one of them):" % PROGRESS)
    for number, (writer, content) in enumerate(contents, 1):
        print("    %2d  %-9s %s" % (number, writer, content.replace("\n", " | ")))
    print(flush=True)
    show("cat", PROGRESS)
    note("The copied files:")
    show("find", world.STORAGE, "-type", "f", "-printf", "%8s %p\n",
         label="find %s -type f -printf '%%8s %%p\\n'" % world.STORAGE)
    note("The device is unmounted and its mount point removed:")
    show("sh", "-c", "grep -c idevice_ /proc/mounts; ls /tmp",
         label="grep -c idevice_ /proc/mounts; ls /tmp")
    world.clear()


# -- authprobe ------------------------------------------------------------------

def login_session():
    import authprobe_world as world

    heading("A PAM login (authprobe)")
    note("authprobe at /usr/sbin/authprobe; Debian's Linux-PAM and pam_unix, a local user")
    note("in the sandbox's /etc/shadow.\n")
    world.install()
    world.add_user("operator", "Right-pass-1")
    world.service("appliance-login", ["auth required pam_unix.so nodelay",
                                      "account required pam_unix.so",
                                      "password required pam_unix.so sha512",
                                      "session required pam_unix.so"])
    show("cat", "/etc/pam.d/appliance-login")
    show(world.AUTHPROBE, "appliance-login", "operator", "Right-pass-1", "192.0.2.10",
         "ppp12-0001", "30", "60")
    show(world.AUTHPROBE, "appliance-login", "operator", "wrong-pass", "192.0.2.10")
    show(world.AUTHPROBE, "appliance-login", "operator")


if __name__ == "__main__":
    dial_session()
    budget_session()
    media_session()
    login_session()
    print("\nThe demonstration took %.1f s." % (time.monotonic() - STARTED))
