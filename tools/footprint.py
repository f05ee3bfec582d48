"""Footprint table of the programs, run inside the sandbox by tools/footprint."""

import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
import time

import appliance

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import footprint_budgets  # noqa: E402

PROGRAMS = ("dialbackd", "dialback-send", "mediapull", "budget", "authprobe")
TARGETS = (  # name, build tree inside the sandbox, strip command
    ("x86_64", appliance.BUILD, "strip"),
    ("armhf", os.path.join(appliance.ROOT, "armhf"), "arm-linux-gnueabihf-strip"),
    ("mips (big-endian)", os.path.join(appliance.ROOT, "mips"), "mips-linux-gnu-strip"),
)
# The builds of tools/footprint under build/footprint: musl's static and
# dynamic ones, and glibc's without the hardening flags.
MORE = os.path.join(appliance.ROOT, "footprint")
MUSL = (("x86_64", "x86_64", "x86_64-linux-musl"), ("armhf", "armhf", "thumb-linux-musleabihf"),
        ("mips (big-endian)", "mips", "mips-linux-musleabi"))
UNHARDENED = (("x86_64", appliance.BUILD, "x86_64", "strip"),
              ("armhf", os.path.join(appliance.ROOT, "armhf"), "armhf",
               "arm-linux-gnueabihf-strip"),
              ("mips (big-endian)", os.path.join(appliance.ROOT, "mips"), "mips",
               "mips-linux-gnu-strip"))
OUT = os.path.join(appliance.SRC, "docs", "footprint.md")


def program_path(tree, program):
    return os.path.join(tree, "dialbackd" if program == "dialback-send" else program, program)


def size_text(size):
    return "%d bytes (%.1f KiB)" % (size, size / 1024)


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


def musl_table(glibc_sizes, sizes_of):
    lines = ["", "## musl", "",
             "The same programs on musl 1.2.5 with the zig toolchain (`tools/install-deps --musl`; "
             "`cmake/toolchains/musl-*.cmake`, MinSizeRel; PIE, ARM as Thumb-2), stripped with the "
             "toolchain's strip (LLVM's). Static: static PIE, what the unit tests and the whole "
             "system suite run; dynamic: against the appliance's own `libc.so` "
             "(`-DAPPLIANCE_MUSL_DYNAMIC=ON`), what an image holds, run by the lane under musl "
             "1.2.3. authprobe, which loads PAM modules, is always "
             "dynamic and is built where libpam for musl is (`tools/build-musl-pam`: x86_64, armhf).",
             "",
             "| Target | Program | Static | Dynamic | Dynamic / glibc |", "|---|---|---|---|---|"]
    for target, name, triple in MUSL:
        strip = os.path.join(appliance.SRC, "cmake", "toolchains", "musl", triple + "-strip")
        for program in PROGRAMS:
            sizes = {}
            for link in ("static", "dynamic"):
                path = program_path(os.path.join(MORE, "musl-%s-%s" % (name, link)), program)
                if os.path.exists(path):
                    sizes[link] = stripped_size(path, strip)
                    if link == "dynamic":
                        sizes_of["musl dynamic", target, program] = sizes[link]
            if not sizes:
                continue
            static = size_text(sizes["static"]) if "static" in sizes else ""
            if program == "authprobe":
                static = "(dynamic: loads modules)"
            dynamic = size_text(sizes["dynamic"]) if "dynamic" in sizes else ""
            ratio = ""
            if "dynamic" in sizes and (target, program) in glibc_sizes:
                ratio = "%.2f" % (sizes["dynamic"] / glibc_sizes[target, program])
            lines.append("| %s | %s | %s | %s | %s |" % (target, program, static, dynamic, ratio))
    lines += ["", "On 32-bit processors a program needs helpers of the compiler's runtime library "
              "(64-bit division; on ARM the personality routines that unwind tables name). zig's "
              "runtime library is one object, so any such need brings all of it, and a dynamic "
              "program exports it as well (some 25 KiB on armhf). The musl toolchain files "
              "therefore build the programs without unwind tables (they never unwind) and take the "
              "divisions from the target's libgcc where Debian's cross compiler for it is "
              "installed (armhf). Soft-float MIPS cannot link Debian's hard-float libgcc, so its "
              "dynamic programs carry zig's whole runtime library."]
    return lines


def hardening_table(glibc_sizes):
    lines = ["", "## What the hardening costs", "",
             "The builds above are hardened (`-fstack-protector-strong`, `_FORTIFY_SOURCE=2` "
             "with glibc, `-z relro -z now`, PIE as Debian's gcc makes it by default; the "
             "`hardening` test of every build checks them). The same glibc builds without them "
             "(`-DAPPLIANCE_HARDEN=OFF`):", "",
             "| Target | Program | Hardened | Not hardened | Cost |", "|---|---|---|---|---|"]
    for target, _, name, strip in UNHARDENED:
        for program in PROGRAMS:
            path = program_path(os.path.join(MORE, "glibc-%s-unhardened" % name), program)
            if not os.path.exists(path) or (target, program) not in glibc_sizes:
                continue
            plain = stripped_size(path, strip)
            hardened = glibc_sizes[target, program]
            lines.append("| %s | %s | %s | %s | %+d bytes |" % (
                target, program, size_text(hardened), size_text(plain), hardened - plain))
    lines += ["", "The checks themselves cost little; what grows is the padding: the part made "
              "read-only after relocation (RELRO) ends on a page boundary, up to a page more "
              "(x86_64, armhf: 4 KiB). On MIPS the linkers assume pages of up to 64 KiB, so a "
              "program there grows by up to 48 KiB; `-DAPPLIANCE_MAX_PAGE_SIZE=4096`, for "
              "kernels with 4 KiB pages, took the hardened budget from 66 KiB to 22 KiB when "
              "measured. The same padding is in the MIPS musl programs above."]
    return lines


def budget_table(sizes_of):
    """The budgets of tools/footprint_budgets.py, the programs over them and why."""
    lines = ["", "## Budgets", "",
             "The size each program may have in an image (`tools/footprint_budgets.py`). The "
             "`footprint` test of each build fails when a program is over its budget with no "
             "reason given there, or when this document no longer gives the sizes built.", "",
             "| Build | Target | Budget | Over it | Why |", "|---|---|---|---|---|"]
    for (build, target), limit in footprint_budgets.BUDGETS.items():
        over = sorted(program for (b, t, program), size in sizes_of.items()
                      if b == build and t == target and size > limit)
        reasons = []
        for program in over:
            why = footprint_budgets.reason(build, target, program)
            if why and why not in reasons:
                reasons.append(why)
        lines.append("| %s | %s | %d KiB | %s | %s |" % (
            build, target, limit // 1024,
            ", ".join("%s (%.1f KiB)" % (p, sizes_of[build, target, p] / 1024) for p in over)
            or "none", " ".join(reasons) or ""))
    return lines


def main():
    peaks = typical_runs()
    lines = ["# Footprint", "",
             "Made by `tools/footprint` (sizes of the MinSizeRel builds of the `ci`, `armhf` and "
             "`mips` presets, glibc, stripped with the target's strip; libraries from `readelf -d`; "
             "peak resident memory of a typical run, measured natively on %s, Linux %s)."
             % (platform.machine(), platform.release()), "",
             "Peak resident memory is measured on the build machine only: under qemu-user "
             "the figure would be the emulator's own. The programs' own share is the same "
             "order on the appliance (libc is the bulk of it).", "",
             "| Target | Program | Stripped size | Needs at run time | Peak RSS (typical run) |",
             "|---|---|---|---|---|"]
    glibc_sizes = {}
    sizes_of = {}  # (build, target, program): stripped size, for the budgets
    for target, tree, strip in TARGETS:
        for program in PROGRAMS:
            path = program_path(tree, program)
            if not os.path.exists(path):
                lines.append("| %s | %s | not built (%s) | | |" % (
                    target, program, "no libpam for the target" if program == "authprobe"
                    else "missing"))
                continue
            size = stripped_size(path, strip)
            glibc_sizes[target, program] = size
            sizes_of["glibc", target, program] = size
            rss = ""
            if tree == appliance.BUILD and program in peaks:
                what, kib = peaks[program]
                rss = "%d KiB (%s)" % (kib, what)
            lines.append("| %s | %s | %d bytes (%.1f KiB) | %s | %s |" % (
                target, program, size, size / 1024, ", ".join(needed(path)), rss))
    what, kib = peaks["floor"]
    lines += ["", "For comparison, %s (`/bin/true`): %d KiB." % (what, kib)]
    lines += musl_table(glibc_sizes, sizes_of) + hardening_table(glibc_sizes)
    lines += budget_table(sizes_of)
    text = "\n".join(lines) + "\n"
    with open(OUT, "w") as out:
        out.write(text)
    print(text)


if __name__ == "__main__":
    main()
