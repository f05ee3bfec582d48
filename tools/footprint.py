"""Footprint table of the programs, run inside the sandbox by tools/footprint."""

import os
import platform
import re
import shutil
import subprocess
import tempfile
import time

import appliance

PROGRAMS = ("dialbackd", "mediapull", "budget", "authprobe")
TARGETS = (  # name, build tree inside the sandbox, strip command
    ("x86_64", appliance.BUILD, "strip"),
    ("armhf", os.path.join(appliance.ROOT, "armhf"), "arm-linux-gnueabihf-strip"),
    ("mips (big-endian)", os.path.join(appliance.ROOT, "mips"), "mips-linux-gnu-strip"),
)
OUT = os.path.join(appliance.SRC, "docs", "footprint.md")


def stripped_size(path, strip):
    with tempfile.NamedTemporaryFile() as copy:
        shutil.copyfile(path, copy.name)
        subprocess.run([strip, copy.name], check=True)
        return os.path.getsize(copy.name)


def needed(path):
    dynamic = subprocess.run(["readelf", "-d", path], capture_output=True, text=True).stdout
    return re.findall(r"Shared library: \[([^]]+)\]", dynamic)


def peak_kib(status_path):
    with open(status_path) as status:
        return int(re.search(r"VmHWM:\s+(\d+) kB", status.read()).group(1))


def waited_peak(argv):
    """Peak resident memory of a program that starts nothing itself, taken by
    GNU time: a small parent, so the figure is the program's own (a process's
    peak counts the image it was started from, which from Python is large)."""
    with tempfile.NamedTemporaryFile("r") as report:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name, *argv],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return int(report.read().split()[-1])


def polled_peak(argv):
    """Peak resident memory of a program that waits on children (whose memory
    is their own): its high-water mark read while it waits."""
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peak = 0
    while process.poll() is None:
        try:
            peak = max(peak, peak_kib("/proc/%d/status" % process.pid))
        except (OSError, AttributeError):
            pass
        time.sleep(0.005)
    return peak


def typical_runs():
    """Peak resident memory in KiB of one typical run of each program."""
    peaks = {"floor": ("a C program that only returns", waited_peak(["/bin/true"]))}
    appliance.install("budget", "/usr/sbin/budget")
    profile = lambda i: ("p%d" % i).encode().ljust(32, b"\0") + bytes(28)
    appliance.write("/etc/call-budget.conf", (10).to_bytes(4, "little")
                    + b"".join(profile(i) for i in range(10)))
    peaks["budget"] = ("`budget -d p3 60` on 10 profiles",
                       waited_peak(["/usr/sbin/budget", "-d", "p3", "60"]))

    appliance.install("authprobe", "/usr/sbin/authprobe")
    appliance.write("/etc/pam.d/footprint", "".join(
        "%s required pam_permit.so\n" % kind for kind in ("auth", "account", "password",
                                                          "session")))
    peaks["authprobe"] = ("a full login through pam_permit",
                          waited_peak(["/usr/sbin/authprobe", "footprint", "user", "secret"]))

    appliance.install("mediapull", "/usr/sbin/mediapull")
    device = "<MuxDevice: ID 1 ProdID 12a8 Serial '%s' Location 1d100000>" % ("0a" * 20)
    appliance.fake("/usr/local/bin/python", "echo \"%s\"\nsleep 0.3\n" % device)
    peaks["mediapull"] = ("`mediapull -l` with one device", polled_peak(["/usr/sbin/mediapull",
                                                                         "-l"]))

    appliance.install("dialbackd", "/usr/local/sbin/dialbackd")
    os.makedirs("/var/quenda/talvic", exist_ok=True)
    subprocess.run(["/usr/local/sbin/dialbackd"], check=True)
    time.sleep(0.3)
    daemon = next(pid for pid in os.listdir("/proc") if pid.isdigit() and
                  appliance.read("/proc/%s/cmdline" % pid).startswith(b"/usr/local/sbin/dialbackd"))
    peaks["dialbackd"] = ("idle on its queue", peak_kib("/proc/%s/status" % daemon))
    return peaks


def main():
    peaks = typical_runs()
    lines = ["# Footprint", "",
             "Made by `tools/footprint` (sizes of the MinSizeRel builds of the `ci`, `armhf` and "
             "`mips` presets, stripped with the target's strip; libraries from `readelf -d`; "
             "peak resident memory of a typical run, measured natively on %s, Linux %s)."
             % (platform.machine(), platform.release()), "",
             "Peak resident memory is measured on the build machine only: under qemu-user "
             "the figure would be the emulator's own. The programs' own share is the same "
             "order on the appliance (libc is the bulk of it).", "",
             "| Target | Program | Stripped size | Needs at run time | Peak RSS (typical run) |",
             "|---|---|---|---|---|"]
    for target, tree, strip in TARGETS:
        for program in PROGRAMS:
            path = os.path.join(tree, program, program)
            if not os.path.exists(path):
                lines.append("| %s | %s | not built (%s) | | |" % (
                    target, program, "no libpam for the target" if program == "authprobe"
                    else "missing"))
                continue
            size = stripped_size(path, strip)
            rss = ""
            if tree == appliance.BUILD:
                what, kib = peaks[program]
                rss = "%d KiB (%s)" % (kib, what)
            lines.append("| %s | %s | %d bytes (%.1f KiB) | %s | %s |" % (
                target, program, size, size / 1024, ", ".join(needed(path)), rss))
    what, kib = peaks["floor"]
    lines += ["", "For comparison, %s (`/bin/true`): %d KiB." % (what, kib)]
    text = "\n".join(lines) + "\n"
    with open(OUT, "w") as out:
        out.write(text)
    print(text)


if __name__ == "__main__":
    main()
