"""Runs every benchmark inside the appliance sandbox and writes the table.

Started by tools/bench through appliance-sandbox; the output path is in
BENCH_OUT.  Every comparison is measured side by side in this one run.  Times
are medians; hyperfine runs the programs without a shell (-N), so a time is
a program's whole run as its caller sees it.
"""

import json
import os
import platform
import re
import shlex
import shutil
import sqlite3
import statistics
import struct
import subprocess
import sys
import time

import appliance
import dialbackd_world as world
import mediapull_world

WORK = os.path.join(appliance.SCRATCH, "bench")
OUT = os.environ["BENCH_OUT"]
QUICK = os.environ.get("BENCH_QUICK") == "1"  # fewer runs, to try the driver
ONLY = os.environ.get("BENCH_ONLY", "")  # "mediapull", "dump-peers", "budget": alone, into OUT

BUDGET = "/usr/sbin/budget"
STORE = "/etc/call-budget.conf"
PGREP_PATTERN = "^/usr/sbin/pppd .*unit 12 "

A = appliance.artifact


def log(text):
    print("bench: " + text, file=sys.stderr, flush=True)


def hyperfine(commands, runs, warmup=2, prepare=None, ignore_failure=False):
    """Median, mean, stddev and min seconds of each command (shlex-joined argvs)."""
    if QUICK:
        runs, warmup = max(2, runs // 5), min(warmup, 1)
    export = os.path.join(WORK, "hyperfine.json")
    argv = ["hyperfine", "-N", "--style", "none", "--runs", str(runs), "--warmup", str(warmup),
            "--export-json", export]
    if ignore_failure:
        argv.append("-i")
    if prepare:
        argv += ["--prepare", shlex.join(prepare)]
    argv += [shlex.join(command) for command in commands]
    done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if done.returncode != 0:
        raise RuntimeError("hyperfine failed: " + done.stderr.decode())
    with open(export) as data:
        return [{"median": r["median"], "mean": r["mean"], "stddev": r["stddev"],
                 "min": r["min"]} for r in json.load(data)["results"]]


def interleaved(commands, rounds, prepare):
    """Median wall seconds of each command, run in turns (the order reversed
    every round) so that a drift of the shared machine falls on all alike."""
    if QUICK:
        rounds = 2
    times = [[] for _ in commands]
    order = list(range(len(commands)))
    for round_number in range(rounds + 1):  # the first round warms up
        for i in order:
            subprocess.run(prepare, check=True)
            began = time.perf_counter()
            subprocess.run(commands[i], check=True, stdout=subprocess.DEVNULL)
            if round_number > 0:
                times[i].append(time.perf_counter() - began)
        order.reverse()
    return [statistics.median(t) for t in times]


def shell(text):
    return ["/bin/sh", "-c", text]


def version_of(argv, pattern=r"\d+(\.\d+)+"):
    out = subprocess.run(argv, capture_output=True).stdout.decode() + ""
    found = re.search(pattern, out)
    return found.group(0) if found else "?"


def package_version(name):
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", name], capture_output=True)
    return out.stdout.decode() or "?"


def slope(points):
    """Least-squares growth (y per x) of [(x, y)]."""
    xs, ys = zip(*points)
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    return (sum((x - mx) * (y - my) for x, y in points) /
            sum((x - mx) ** 2 for x in xs))


# -- the machine ---------------------------------------------------------------

def machine():
    with open("/proc/cpuinfo") as cpuinfo:
        model = next((line.split(":", 1)[1].strip() for line in cpuinfo
                      if line.startswith("model name")), platform.machine())
    with open("/proc/meminfo") as meminfo:
        memory = int(meminfo.readline().split()[1]) // 1024 // 1024
    with open("/etc/debian_version") as debian:
        debian_version = debian.read().strip()
    fs = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "--target", appliance.SCRATCH],
                        capture_output=True).stdout.decode().strip()
    return {
        "cpu": "%s, %d cores (shared with other work)" % (model, os.cpu_count()),
        "memory": "%d GiB" % memory,
        "system": "Debian %s, Linux %s" % (debian_version, platform.release()),
        "file system": "%s (the build directory's disk, under the sandbox's bind mount)" % fs,
        "compiler": version_of(["g++", "--version"]),
        "tools": "hyperfine %s, Google Benchmark %s, sqlite3 %s, procps %s, coreutils %s" % (
            version_of(["hyperfine", "--version"]), package_version("libbenchmark-dev"),
            version_of(["sqlite3", "--version"]), version_of(["pgrep", "-V"]),
            version_of(["cp", "--version"])),
    }


# -- start-up and memory ---------------------------------------------------------

def peak_rss(argv):
    out = subprocess.run([A("bench_peak_rss"), *argv], capture_output=True)
    return int(out.stdout.decode().strip() or -1)


def startup():
    log("start-up and peak memory")
    appliance.install("budget", BUDGET)
    appliance.write(STORE, b"\0\0\0\0")
    appliance.install("dialbackd", world.DAEMON)
    cases = [
        ("C program that only returns", [A("bench_return")]),
        ("budget -l (empty store)", [BUDGET, "-l"]),
        ("mediapull (usage text)", [A("mediapull")]),
        ("authprobe (usage text)", [A("authprobe")]),
        ("dialbackd (start until detached)", [world.DAEMON]),
    ]
    # Rounds in turns, the order reversed every round, against the drift of
    # the shared machine; the median of the rounds' medians.
    rounds = [[] for _ in cases]
    order = list(range(len(cases)))
    for _ in range(4):
        for i, timing in zip(order, hyperfine([cases[i][1] for i in order], runs=60, warmup=10,
                                               ignore_failure=True)):
            rounds[i].append(timing["median"])
        order.reverse()
    rows = []
    for (name, argv), medians in zip(cases, rounds):
        rows.append({"name": name, "time": statistics.median(medians), "rss": peak_rss(argv)})
    # The started daemons share one queue: removing it ends them all.
    world.remove_queue()
    wait_for(lambda: not [p for p in world.processes() if p[3].startswith(world.DAEMON.encode())],
             "the started daemons to end")
    return rows


def wait_for(condition, what, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        world.reap()
        time.sleep(0.005)


# -- the process finder ----------------------------------------------------------

def finder():
    rows = []
    for count in (200, 2000, 10000):
        log("process finder, %d processes" % count)
        table = subprocess.Popen([A("bench_proc_table"), A("bench_sleeper"), str(count)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            ready = table.stdout.readline().decode()
            if ready != "ready %d\n" % count:
                raise RuntimeError("process table: " + ready)
            out = os.path.join(WORK, "finder.json")
            subprocess.run([A("bench_finder"), "--benchmark_min_time=%s" % ("0.05" if QUICK else "0.5"),
                            "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true",
                            "--benchmark_out_format=json", "--benchmark_out=" + out],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with open(out) as data:
                marks = {b["name"]: b for b in json.load(data)["benchmarks"]}
            pgrep = hyperfine([["pgrep", "-f", PGREP_PATTERN]], runs=10 if count < 10000 else 5,
                              warmup=1)[0]
        finally:
            table.stdin.close()
            table.wait()
        rows.append({
            "count": count,
            "processes": int(marks["floor_loop_median"]["processes"]),
            "found": int(marks["finder_median"]["found"]),
            "finder": marks["finder_median"]["real_time"] * 1e-6,
            "floor": marks["floor_loop_median"]["real_time"] * 1e-6,
            "pgrep": pgrep["median"],
        })
    return rows


# -- the media copy ----------------------------------------------------------------

def make_sources(folder):
    big = os.path.join(folder, "big.mov")
    small = os.path.join(folder, "small")
    os.makedirs(small)
    block = os.urandom(1 << 20)
    with open(big, "wb") as out:
        for _ in range(1 if QUICK else 1024):
            out.write(block)
        os.fsync(out.fileno())
    piece = os.urandom(64 << 10)
    for i in range(2000):
        with open(os.path.join(small, "IMG_%04d.JPG" % i), "wb") as out:
            out.write(piece[i % 97:] + piece[:i % 97])
    subprocess.run(["sync", "-f", folder], check=True)
    return [("1 GiB file" if not QUICK else "1 MiB file", big, os.path.getsize(big)),
            ("2,000 files of 64 KiB", small, 2000 * (64 << 10))]


def copy():
    folder = os.path.join(WORK, "copy")
    appliance.remove(folder)
    os.makedirs(folder)
    log("media copy: laying the sources")
    sources = make_sources(folder)
    target = os.path.join(folder, "target")
    rows = []
    for name, source, size in sources:
        for cache in ("warm", "cold"):
            log("media copy: %s, %s cache" % (name, cache))
            reset = "rm -rf %s && sync -f %s" % (shlex.quote(target), shlex.quote(folder))
            if cache == "cold":
                reset += " && %s --evict %s" % (shlex.quote(A("bench_copy")), shlex.quote(source))
            cp = ["cp", "-r", source, target] if os.path.isdir(source) else ["cp", source, target]
            ours, theirs = interleaved([[A("bench_copy"), "--flush", "none", source, target], cp],
                                       rounds=7,
                                       prepare=shell(reset))
            rows.append({"name": name, "cache": cache, "size": size, "ours": ours, "cp": theirs})
    appliance.remove(folder)
    return rows


def flush_cost():
    """What putting every copy on the storage before it counts costs on ext4
    (the scratch disk): the dump's batches, two syncs for every file, and
    no syncs, next to cp and cp with one sync at its end."""
    folder = os.path.join(WORK, "flush")
    appliance.remove(folder)
    os.makedirs(folder)
    log("flush cost: laying the sources")
    big = os.path.join(folder, "big.mov")
    block = os.urandom(1 << 20)
    with open(big, "wb") as out:
        for _ in range(16 if QUICK else 1024):
            out.write(block)
    sources = [("1 GiB file" if not QUICK else "16 MiB file", big, 1 if QUICK else 2)]
    for name, count, size in (("2,000 files of 64 KiB", 2000, 64 << 10),
                              ("100 files of 3 MiB", 100, 3 << 20)):
        source = os.path.join(folder, "%d-%d" % (count, size))
        os.makedirs(source)
        piece = os.urandom(size)
        for i in range(count):
            with open(os.path.join(source, "IMG_%04d.JPG" % i), "wb") as out:
                out.write(piece[i % 97:] + piece[:i % 97])
        sources.append((name, source, 3))
    subprocess.run(["sync", "-f", folder], check=True)
    target = os.path.join(folder, "target")
    rows = []
    for name, source, rounds in sources:
        log("flush cost: %s" % name)
        reset = "rm -rf %s && sync -f %s" % (shlex.quote(target), shlex.quote(folder))
        cp = ["cp", "-r", source, target]
        commands = [[A("bench_copy"), "--flush", mode, source, target]
                    for mode in ("none", "file", "batch")]
        commands += [cp, shell(shlex.join(cp) + " && sync -f " + shlex.quote(folder))]
        times = interleaved(commands, rounds=rounds, prepare=shell(reset))
        rows.append(dict(zip(("name", "none", "file", "batch", "cp", "cp_sync"),
                             [name] + times)))
    appliance.remove(folder)
    return rows


# -- the media dump at scale and its progress updates ----------------------------

DUMP_UUID = "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678"
DUMP_PROGRESS = "/run/bench-progress"


def dump_fixture(count):
    """The device's DCIM with count files of 512 bytes, 1000 a folder, as a
    phone names them; files already there are kept."""
    root = os.path.join(mediapull_world.STATE, "fixtures", DUMP_UUID)
    piece = os.urandom(512)
    for i in range(count):
        folder = os.path.join(root, "DCIM", "%dAPPLE" % (100 + i // 1000))
        path = os.path.join(folder, "IMG_%04d.JPG" % (i % 1000))
        if i % 1000 == 0:
            os.makedirs(folder, exist_ok=True)
        if not os.path.exists(path):
            with open(path, "wb") as out:
                out.write(piece)
    return root


def timed(argv, prepare):
    prepare()
    began = time.perf_counter()
    subprocess.run(argv, check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - began


def dump():
    """mediapull -d of devices of 10 to 100,000 files into a tmpfs location:
    peak memory and time, next to cp -r of the same DCIM through the same
    FUSE mount (the fake ifuse's bindfs)."""
    mediapull_world.lay()
    mediapull_world.clear()
    storage = mediapull_world.STORAGE
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4g", "bench-storage", storage], check=True)
    mediapull_world.devices(mediapull_world.device_line(DUMP_UUID))
    mediapull_world.podtool()
    target = storage + "/.gtkpod"
    copy_target = storage + "/cp"
    mount_point = "/tmp/bench-mount"
    argv = [mediapull_world.MEDIAPULL, "-d", storage, "-p", DUMP_PROGRESS]
    rows = []
    try:
        for count in ((10, 1000, 5000) if QUICK else (10, 1000, 10000, 100000)):
            log("media dump, %d files" % count)
            root = dump_fixture(count)
            clean = lambda: appliance.remove(target)
            rounds = 1 if count >= 100000 or QUICK else 3
            rss = peak_rss_clean(argv, clean)
            ours = statistics.median(timed(argv, clean) for _ in range(rounds))
            os.makedirs(mount_point, exist_ok=True)
            subprocess.run(["/usr/bin/ifuse", mount_point, "-u", DUMP_UUID, "-o", "allow_other"],
                           check=True)
            try:
                theirs = statistics.median(
                    timed(["cp", "-r", mount_point + "/DCIM", copy_target],
                          lambda: appliance.remove(copy_target)) for _ in range(rounds))
            finally:
                subprocess.run(["fusermount3", "-u", mount_point], check=True)
                os.rmdir(mount_point)
            appliance.remove(copy_target)
            rows.append({"count": count, "rss": rss, "ours": ours, "cp": theirs})
            del root
    finally:
        appliance.remove(target)
        subprocess.run(["umount", storage], check=False)
        mediapull_world.clear()
    return rows


def dump_ext4(count=4000):
    """mediapull -d of count files into a location on ext4 (the scratch
    disk), every copy synced as the dump does, next to cp -r of the same
    DCIM through the same kind of mount into the same file system."""
    mediapull_world.lay()
    mediapull_world.clear()
    location = os.path.join(WORK, "ext4-location")
    copy_target = os.path.join(WORK, "ext4-cp")
    os.makedirs(location)
    mediapull_world.devices(mediapull_world.device_line(DUMP_UUID))
    mediapull_world.podtool()
    mount_point = "/tmp/bench-mount"
    argv = [mediapull_world.MEDIAPULL, "-d", location, "-p", DUMP_PROGRESS]
    dump_fixture(count)
    rounds = 2 if QUICK else 5
    try:
        clean = lambda: (appliance.remove(location + "/.gtkpod"), subprocess.run(
            ["sync", "-f", location], check=True))
        ours = statistics.median(timed(argv, clean) for _ in range(rounds))
        os.makedirs(mount_point, exist_ok=True)
        subprocess.run(["/usr/bin/ifuse", mount_point, "-u", DUMP_UUID, "-o", "allow_other"],
                       check=True)
        try:
            def clean_cp():
                appliance.remove(copy_target)
                subprocess.run(["sync", "-f", location], check=True)
            theirs = statistics.median(
                timed(["cp", "-r", mount_point + "/DCIM", copy_target], clean_cp)
                for _ in range(rounds))
        finally:
            subprocess.run(["fusermount3", "-u", mount_point], check=True)
            os.rmdir(mount_point)
    finally:
        appliance.remove(location)
        appliance.remove(copy_target)
        mediapull_world.clear()
    return {"count": count, "ours": ours, "cp": theirs}


PEER_SMALL = "00008030-0000000000000001"
PEER_BIG = "00008030-0000000000000002"


def stick(size):
    """An ext4 image on a loop device, as a stick: (its mount point, undo)."""
    import mediapull_stick
    image = os.path.join(WORK, "stick.img")
    with open(image, "wb") as out:
        out.truncate(size)
    subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True)
    loop = mediapull_stick.attach(image)
    location = "/var/stick"
    os.makedirs(location, exist_ok=True)
    subprocess.run(["mount", "-t", "ext4", loop, location], check=True)

    def undo():
        subprocess.run(["umount", location], check=False)
        subprocess.run(["losetup", "-d", loop], check=False)
        os.unlink(image)
    return location, undo


def record_without_last(location, count):
    """The record as a cut leaves it when its last count lines never
    reached the stick (their copies did)."""
    record = location + "/.gtkpod/musicdump/.mediapull.record"
    with open(record) as whole:
        lines = whole.read().splitlines(keepends=True)
    return record, "".join(lines), "".join(lines[:-count])


def dump_peers():
    """mediapull -d next to cp -r && sync -f and rsync -r && sync -f, the
    phone through the fake ifuse (FUSE) from tmpfs, onto an ext4 image on a
    loop device; the target removed and synced before every run, the runs
    interleaved.  Then a repeat dump (every copy recorded) and a resume
    whose last 1,024 record lines a cut took (their copies there, unrecorded:
    each read back and compared with its source)."""
    mediapull_world.lay()
    mediapull_world.clear()
    mediapull_world.podtool()
    count = 400 if QUICK else 4000
    big_size = (64 if QUICK else 1024) << 20
    small_root = mediapull_world.fixture(PEER_SMALL, {})
    for i in range(count):
        folder = os.path.join(small_root, "DCIM", "%dAPPLE" % (100 + i // 1000))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "IMG_%04d.JPG" % (i % 1000)), "wb") as out:
            out.write(os.urandom(64 << 10))
    big_root = mediapull_world.fixture(PEER_BIG, {})
    os.makedirs(big_root + "/DCIM/100APPLE")
    with open(big_root + "/DCIM/100APPLE/IMG_0001.MOV", "wb") as out:
        block = os.urandom(1 << 20)
        for _ in range(big_size >> 20):
            out.write(block)
    location, undo = stick(8 << 30)
    mount_point = "/tmp/bench-peers"
    rounds = 10
    rows = {}
    try:
        for uuid, label, kind in ((PEER_SMALL, "%d files of 64 KiB" % count, "small"),
                                  (PEER_BIG, "one file of %d MiB" % (big_size >> 20), "big")):
            log("dump beside cp and rsync: %s" % label)
            mediapull_world.devices(mediapull_world.device_line(uuid))
            os.makedirs(mount_point, exist_ok=True)
            subprocess.run(["/usr/bin/ifuse", mount_point, "-u", uuid, "-o", "allow_other"],
                           check=True)
            try:
                source = mount_point + "/DCIM" + ("" if kind == "small" else "/100APPLE/IMG_0001.MOV")
                q = shlex.quote
                reset = shell("rm -rf %s/.gtkpod %s/cp %s/rsync && sync -f %s" % (
                    q(location), q(location), q(location), q(location)))
                ours = [mediapull_world.MEDIAPULL, "-d", location, "-p", DUMP_PROGRESS]
                cp = shell("cp %s %s %s/cp && sync -f %s" % (
                    "-r" if kind == "small" else "", q(source), q(location), q(location)))
                rsync = shell("rsync %s %s %s/rsync && sync -f %s" % (
                    "-r" if kind == "small" else "", q(source + ("/" if kind == "small" else "")),
                    q(location), q(location)))
                times = interleaved([ours, cp, rsync], rounds=rounds, prepare=reset)
            finally:
                subprocess.run(["fusermount3", "-u", mount_point], check=True)
                os.rmdir(mount_point)
            rows[kind] = dict(zip(("name", "ours", "cp", "rsync"), [label] + times))

        # The repeat and the resume after a cut, of the small files.
        log("dump beside cp and rsync: repeat and resume")
        mediapull_world.devices(mediapull_world.device_line(PEER_SMALL))
        subprocess.run(shell("rm -rf %s/.gtkpod && sync -f %s" % (location, location)),
                       check=True)
        argv = [mediapull_world.MEDIAPULL, "-d", location, "-p", DUMP_PROGRESS]
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
        cut = min(1024, count // 2)
        record, whole, without = record_without_last(location, cut)

        def put(text):
            with open(record, "w") as out:
                out.write(text)
            subprocess.run(["sync", "-f", location], check=True)

        def evict():
            # The copies read back from the stick, not from memory, as after
            # the stick was pulled: their pages dropped (posix_fadvise).
            subprocess.run([A("bench_copy"), "--evict", location + "/.gtkpod/musicdump/DCIM"],
                           check=True)
        repeat, resume = [], []
        for _ in range(rounds):
            put(whole)
            evict()
            repeat.append(timed(argv, lambda: None))
            put(without)
            evict()
            resume.append(timed(argv, lambda: None))
        rows["repeat"] = statistics.median(repeat)
        rows["resume"] = statistics.median(resume)
        rows["cut"] = cut

        # The peak memory of a repeat dump, with its record and with a
        # record of some 315 MB (lines of names the folder does not hold).
        log("dump beside cp and rsync: a large record")
        put(whole)
        rows["rss_record"] = peak_rss(argv)
        line_count = 30000 if QUICK else 3000000
        with open(record, "a") as out:
            for i in range(line_count):
                out.write("%s\t65536\tIMG_%07d_A_LONGER_NAME_OF_A_PHOTO.JPG\t%03dAPPLE/IMG_%07d_A"
                          "_LONGER_NAME.JPG\n" % (PEER_SMALL, i, i % 1000, i))
        rows["record_mb"] = os.path.getsize(record) / 1e6
        rows["rss_large"] = peak_rss(argv)
    finally:
        undo()
        mediapull_world.clear()
    return rows


def render_peers(rows):
    small, big = rows["small"], rows["big"]
    lines = ["### Beside cp and rsync", "",
             "`mediapull -d` next to `cp -r DCIM T && sync -f T` and `rsync -r DCIM/ T && "
             "sync -f T` (`cp`/`rsync` of the one file for the large one), the phone served by "
             "the fake `ifuse` (bindfs, FUSE) from tmpfs and mounted once beforehand for the "
             "other two, into an ext4 image on a loop device (on the scratch disk) as the stick; "
             "the target removed and the file system synced before every run; median of %d "
             "interleaved rounds. The dump's time includes its fixed steps (the two Python "
             "scripts, the mount and the unmount, `find`) and every sync it makes: a "
             "`syncfs` for each batch's data, a wait on each copy's write-back (which then only "
             "looks for a write error), a `syncfs` for the names, the "
             "location's `syncfs` at the end. rsync %s." % (
                 10, package_version("rsync")), "",
             "| source | mediapull -d | cp + sync | rsync + sync | / cp | / rsync |",
             "|---|---:|---:|---:|---:|---:|"]
    for row in (small, big):
        lines.append("| %s | %s | %s | %s | %.2f × | %.2f × |" % (
            row["name"], ms(row["ours"]), ms(row["cp"]), ms(row["rsync"]),
            row["ours"] / row["cp"], row["ours"] / row["rsync"]))
    lines += ["", "Goals: the small files within 1.0 × cp + sync: %s, and within 1.1 × rsync + "
              "sync: %s; the large file within 1.0 × cp + sync: %s." % (
                  verdict(small["ours"] <= small["cp"]),
                  verdict(small["ours"] <= 1.1 * small["rsync"]),
                  verdict(big["ours"] <= big["cp"])), "",
              "Starting the copies' write-back as they are made (`sync_file_range` with "
              "`SYNC_FILE_RANGE_WRITE` every 4 MiB, or at each file's end) was tried and made "
              "both cases slower here (the stick is a loop device, whose own writes cost little "
              "next to the flushes of its backing file), so it is not done. What the dump "
              "does beyond `cp`: its fixed steps (some 90 ms, see Media dump), a progress "
              "update for every file, the rename of every copy, two `syncfs` a batch; it has "
              "the phone read each next file ahead while it copies one.", "",
              "A repeat dump of the %s (every copy recorded, nothing copied; the copies' pages "
              "dropped first, as after a pulled stick): %s. A resume after a cut that took the "
              "record's last %d lines, their copies there, each read back from the stick and "
              "compared with its source before it counts: %s, so the check costs %s (%s a "
              "file)." % (small["name"], ms(rows["repeat"]), rows["cut"], ms(rows["resume"]),
                          ms(rows["resume"] - rows["repeat"]),
                          us((rows["resume"] - rows["repeat"]) / rows["cut"])), "",
              "Peak resident memory of that repeat dump (`bench_peak_rss`): %d KiB with its "
              "own record; %d KiB with a record of %.0f MB (its lines naming files the folder "
              "does not hold). The record is read in a streaming pass; what it costs is bounded "
              "by the folder's names and a filter of 1 MiB, whatever its size." % (
                  rows["rss_record"], rows["rss_large"], rows["record_mb"]), ""]
    return lines


def splice_peers(text, section):
    """text with its "Beside cp and rsync" section replaced by section (or
    section put before "## Media dump")."""
    title = section[0]
    start = text.find("\n" + title + "\n")
    if start >= 0:
        end = text.find("\n#", start + 1)
        return text[:start + 1] + "\n".join(section) + text[end:] if end >= 0 else \
            text[:start + 1] + "\n".join(section)
    at = text.find("\n## Media dump\n")
    if at < 0:
        return text + "\n" + "\n".join(section)
    return text[:at + 1] + "\n".join(section) + "\n" + text[at + 1:]


def peak_rss_clean(argv, clean):
    clean()
    return peak_rss(argv)


def progress_updates():
    """One progress update on tmpfs and on ext4 (the scratch disk), as the
    dump makes it and as it once was; and a dump of small files with its
    progress file on each."""
    places = [("tmpfs", "/run/bench-progress-dir"), ("ext4", os.path.join(WORK, "progress"))]
    rows = []
    for fs, folder in places:
        log("progress updates on " + fs)
        os.makedirs(folder, exist_ok=True)
        out = subprocess.run([A("bench_progress"), folder, "200" if QUICK else "2000"],
                             capture_output=True, check=True).stdout.decode()
        figures = dict((k, float(v)) for k, v in (line.split() for line in out.splitlines()))
        rows.append({"fs": fs, "folder": folder, **figures})
        appliance.remove(folder)

    mediapull_world.lay()
    mediapull_world.clear()
    storage = mediapull_world.STORAGE
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1g", "bench-storage", storage], check=True)
    mediapull_world.devices(mediapull_world.device_line(DUMP_UUID))
    mediapull_world.podtool()
    count = 500 if QUICK else 5000
    dump_fixture(count)
    dumps = []
    try:
        for name, progress in (("no progress file", None), ("progress on tmpfs", "/run/p"),
                               ("progress on ext4", os.path.join(WORK, "p"))):
            log("media dump of %d files, %s" % (count, name))
            argv = [mediapull_world.MEDIAPULL, "-d", storage] + (["-p", progress] if progress else [])
            clean = lambda: appliance.remove(storage + "/.gtkpod")
            took = statistics.median(timed(argv, clean) for _ in range(2 if QUICK else 5))
            dumps.append({"name": name, "count": count, "time": took})
    finally:
        appliance.remove(storage + "/.gtkpod")
        subprocess.run(["umount", storage], check=False)
        mediapull_world.clear()
    return {"updates": rows, "dumps": dumps}


def render_dump(dumps, updates):
    lines = ["## Media dump", "",
             "`mediapull -d` of a device of 10 to 100,000 files of 512 bytes (1,000 a folder, "
             "each folder numbered anew as some phones do, so that at 100,000 files every name "
             "stands in 100 folders and 99 of its copies get a variant name) served by the "
             "fake `ifuse` (bindfs, FUSE) from "
             "tmpfs, into a location on tmpfs, with a progress file on tmpfs; next to `cp -r` "
             "of the same DCIM folder through the same kind of mount (mounted once beforehand). "
             "The dump's time includes its fixed steps: the two Python scripts, the mount and the "
             "unmount, `find`, and the sync of the location. Peak resident memory is "
             "mediapull's own (`bench_peak_rss`); %s." % (
                 "one run each at 100,000 files, the median of three below" if not QUICK
                 else "one run each"), "",
             "| files | peak RSS | above 10 files | mediapull -d | cp -r | per file, mediapull "
             "| per file, cp -r |",
             "|---:|---:|---:|---:|---:|---:|---:|"]
    base = dumps[0]
    for row in dumps:
        extra = row["count"] - base["count"]
        lines.append("| %d | %d KiB | %d KiB | %s | %s | %s | %s |" % (
            row["count"], row["rss"], row["rss"] - base["rss"], ms(row["ours"]), ms(row["cp"]),
            us((row["ours"] - base["ours"]) / extra) if extra else "–",
            us((row["cp"] - base["cp"]) / extra) if extra else "–"))
    top = dumps[-1]
    mid = dumps[-2]
    grow = lambda key: ((top[key] - mid[key]) / (top["count"] - mid["count"])) / (
        (mid[key] - base[key]) / (mid["count"] - base["count"]))
    lines += ["", "Per file is the growth over the 10-file dump, which carries the fixed steps. "
              "From %d to %d files a file costs %.2f × what it costs up to %d (cp -r: %.2f ×)." % (
                  mid["count"], top["count"], grow("ours"), mid["count"], grow("cp")), "",
              "Goal: at %d files at most 8 MiB above the 10-file dump: %s (%d KiB); time per file "
              "not growing with the number of files (at most 1.25 × from the last size to the "
              "largest, the machine being shared): %s." % (
                  top["count"], verdict(top["rss"] - base["rss"] <= 8192),
                  top["rss"] - base["rss"], verdict(grow("ours") <= 1.25)), "",
              "The list of files costs each file its path below DCIM, a mark and a zero (about 24 "
              "bytes for `100APPLE/IMG_0001.JPG`) in one growing block, instead of two fixed "
              "fields of 256 bytes and a link.", ""]

    lines += ["### Progress updates", "",
              "One update of the progress file by `write_progress` (the content written to a new "
              "file beside the old one, whose name it then takes: `renameat2(RENAME_EXCHANGE)` "
              "and the removal of the old content, so that a reader never finds the file empty), "
              "next to the way it was once made (the file emptied and written again in place, "
              "which a reader finds empty about one time in twenty), through "
              "`bench/progress_bench.cc`, median of five rounds of 2,000 updates. tmpfs is the "
              "sandbox's `/run`; ext4 is the scratch disk (%s, no loop device in the sandbox)." %
              updates["updates"][1]["folder"].replace(appliance.SCRATCH, "the build directory's "
                                                       "disk: scratch"), "",
              "| file system | update now | emptied and rewritten |", "|---|---:|---:|"]
    for row in updates["updates"]:
        lines.append("| %s | %s | %s |" % (row["fs"], us(row["replace"] * 1e-6),
                                           us(row["rewrite"] * 1e-6)))
    base = updates["dumps"][0]
    lines += ["", "A dump of %d small files with its progress file on each:" % base["count"], "",
              "| | mediapull -d | per file | × without |", "|---|---:|---:|---:|"]
    for row in updates["dumps"]:
        lines.append("| %s | %s | %s | %.2f |" % (row["name"], ms(row["time"]),
                                                 us(row["time"] / row["count"]),
                                                 row["time"] / base["time"]))
    lines += ["", "A rename over an existing file makes ext4 write the new file's data at once "
              "(its `auto_da_alloc` guard against files left empty by a crash); emptying a file "
              "and writing it again does the same on its close. Swapping the two names instead "
              "does not, so an update on ext4 stays within a few tens of microseconds. The "
              "progress file still belongs on tmpfs (`/tmp` or `/run`), where nothing reaches a "
              "disk at all.", ""]
    return lines


def splice(text, sections):
    """text with its mediapull sections (Media copy, Media dump) replaced by
    sections, placed where Media copy was."""
    lines = text.split("\n")
    out, skipping, placed = [], False, False
    for line in lines:
        if line in ("## Media copy", "## Media dump"):
            skipping = True
            if not placed:
                out += sections
                placed = True
            continue
        if skipping and line.startswith("## "):
            skipping = False
        if not skipping:
            out.append(line)
    if not placed:
        out += sections
    return "\n".join(out)


# -- the budget store ----------------------------------------------------------------

COLUMNS = ("period", "budget", "remain", "state", "used", "refill_seen", "period_config")


def profiles(count):
    for i in range(count):
        yield ("p%d" % i, 24, 3600, 3600 - i % 600, 0, 0, 0, 24)


def budget():
    rows = []
    for count in (10, 1000, 3000, 5000, 10000, 100000):
        log("budget store, %d profiles" % count)
        data = [struct.pack("<i", count)]
        data += [struct.pack("<32s7i", name.encode(), *values) for name, *values in profiles(count)]
        appliance.write(STORE, b"".join(data))
        databases = {}
        for journal in ("delete", "wal"):
            path = "/etc/call-budget-%s.db" % journal
            for stale in (path, path + "-wal", path + "-shm", path + "-journal"):
                appliance.remove(stale)
            with sqlite3.connect(path) as db:
                db.execute("PRAGMA journal_mode=%s" % journal)
                db.execute("CREATE TABLE profile (name TEXT PRIMARY KEY, %s)" %
                           ", ".join(c + " INTEGER" for c in COLUMNS))
                db.executemany("INSERT INTO profile VALUES (?,?,?,?,?,?,?,?)", profiles(count))
            databases[journal] = path
        name = "p%d" % (count - 1)  # the last: the store is searched from its start
        update = ("PRAGMA synchronous=FULL; UPDATE profile SET used=1, remain=CASE WHEN state=2 "
                  "AND refill_seen=1 THEN budget ELSE remain-1 END WHERE name='%s';" % name)
        ours, delete, wal = hyperfine(
            [[BUDGET, "-d", name, "1"],
             ["sqlite3", databases["delete"], update],
             ["sqlite3", databases["wal"], update]], runs=30, warmup=3)
        rows.append({"count": count, "ours": ours["median"], "delete": delete["median"],
                     "wal": wal["median"], "bytes": os.path.getsize(STORE)})
    return rows


CONTENTION_HEADING = "## Budget under contention"


def deducts_at_once(count, store_path):
    """Seconds from starting count deducts of one profile at once to the last
    one's end, and how many failed and how many seconds went uncharged."""
    with open(store_path, "r+b") as out:  # in place: the store may be a mount point
        out.write(struct.pack("<i", 1) + struct.pack("<32s7i", b"shared", 5, 10**6, 10**6,
                                                     0, 0, 0, 5))
        out.truncate()
    began = time.monotonic()
    runs = [subprocess.Popen([BUDGET, "-d", "shared", "1"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL) for _ in range(count)]
    failed = sum(run.wait() != 0 for run in runs)
    took = time.monotonic() - began
    with open(store_path, "rb") as source:
        remain = struct.unpack_from("<32s7i", source.read(), 4)[3]
    return took, failed, count - (10**6 - remain)


def contention():
    """Deducts started at once, on a store replaced whole (in /etc) and on one
    rewritten in place (bind-mounted over a read-only /etc)."""
    rows = []
    persist = "/var/bench-persist"
    appliance.write(STORE, b"")
    for layout in ("replaced whole", "in place"):
        if layout == "in place":
            appliance.remove(persist)
            appliance.write(persist + "/budget", b"")
            subprocess.run(["mount", "--bind", persist + "/budget", STORE], check=True)
            subprocess.run(["mount", "-o", "remount,bind,ro", "/etc"], check=True)
        try:
            for count in (10, 100, 1000):
                log("budget contention, %s, %d at once" % (layout, count))
                runs = [deducts_at_once(count, STORE) for _ in range(3 if QUICK else 9)]
                rows.append({"layout": layout, "count": count,
                             "time": statistics.median(run[0] for run in runs),
                             "failed": sum(run[1] for run in runs),
                             "lost": sum(run[2] for run in runs), "rounds": len(runs)})
        finally:
            if layout == "in place":
                subprocess.run(["mount", "-o", "remount,bind,rw", "/etc"], check=True)
                subprocess.run(["umount", STORE], check=True)
                appliance.remove(persist)
    return rows


def render_contention(rows):
    lines = [CONTENTION_HEADING, "",
             "`budget -d shared 1` started that many times at once (one `Popen` after another, "
             "without waiting) on a store of one profile; timed from the first start to the "
             "last end, median of the rounds. Every command takes the store's lock in turn; a "
             "store replaced whole (in the sandbox's `/etc`) sends every command that waited "
             "on the replaced file round again to the new one, a store rewritten in place (a "
             "file bind-mounted over the store's path with `/etc` read-only) keeps them all "
             "on one file. Failed: commands that did not end with status 0; lost: deducts "
             "missing from the store, failed ones included, over all rounds.", "",
             "| layout | at once | all done | per deduct | failed | lost | rounds |",
             "|---|---:|---:|---:|---:|---:|---:|"]
    for row in rows:
        lines.append("| %s | %d | %s | %s | %d | %d | %d |" % (
            row["layout"], row["count"], ms(row["time"]), ms(row["time"] / row["count"]),
            row["failed"], row["lost"], row["rounds"]))
    met = all(r["failed"] == 0 and r["lost"] == 0 for r in rows)
    lines += ["", "Goal: 1,000 deducts at once, none failed and none lost: %s." % verdict(met),
              ""]
    return lines


def splice_contention(text, section):
    """text with its budget contention section replaced by section (or the
    section put after the budget store's)."""
    lines = text.split("\n")
    start = lines.index(CONTENTION_HEADING) if CONTENTION_HEADING in lines else None
    if start is None:
        anchor = lines.index("## Budget store") if "## Budget store" in lines else len(lines)
        start = end = next((i for i in range(anchor + 1, len(lines))
                            if lines[i].startswith("## ")), len(lines))
    else:
        end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")),
                   len(lines))
    return "\n".join(lines[:start] + section + lines[end:])


# -- the link bring-up ------------------------------------------------------------------

def route_present():
    with open("/proc/net/route") as routes:
        return any(line.startswith("ppp12\t00000000\t") for line in routes)


def bringup():
    log("link bring-up")
    world.lay_world()
    # The appliance's outside programs as the cheapest programs there are,
    # so that what is timed is the daemon; ip is the real one.
    for path in (world.TALVIC, world.HOSTSIGNAL, world.HOOK):
        appliance.install("bench_return", path)
    appliance.remove(world.IP_PASS_THROUGH)
    os.symlink(world.IP, world.IP_PASS_THROUGH)
    world.pppd_behaves("at-once")
    world.modem_answers(True)
    daemon = world.Daemon()
    if daemon.start_status != 0:
        raise RuntimeError("dialbackd did not start: %r" % daemon.start_stderr)
    wait_for(world.command_queue, "the daemon's queue")
    samples = []
    for _ in range(5 if QUICK else 20):
        started = time.perf_counter()
        world.send_raw(1, world.payload())  # connect on demand, defaults
        link_at = None
        while True:
            now = time.perf_counter()
            if link_at is None and world.link_exists():
                link_at = now
            if route_present():
                break
            if now - started > 5:
                raise RuntimeError("no default route through ppp12")
            time.sleep(0.0002)
        samples.append((now - started, (link_at or now) - started))
        world.send_raw(3)  # disconnect, so that every connect starts alike
        wait_for(lambda: not world.link_exists() and not route_present()
                 and not world.pppd_processes(), "the link to go")
        time.sleep(0.05)
    with open("/proc/%d/status" % daemon.pid) as status:
        hwm = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
    daemon.stop()
    world.clear_world()
    world.reap()
    return {"route": [s[0] for s in samples], "link": [s[1] for s in samples], "daemon_hwm": hwm}


# -- the table ---------------------------------------------------------------------------

def us(seconds):
    return ("%.1f µs" if abs(seconds) >= 1e-6 else "%.3f µs") % (seconds * 1e6)


def ms(seconds):
    return "%.2f ms" % (seconds * 1e3)


def verdict(met):
    return "**met**" if met else "**not met**"


def render_media(media):
    """The mediapull sections: the copy of one file or folder, the dump at
    scale and the progress updates."""
    copies, dumps, updates, flushes, ext4, peers = media
    lines = []
    lines += ["## Media copy", "",
              "The dump's `copy_file` (through `bench/copy_bench.cc`: one file to a new file, or "
              "each file of a folder into a new folder, as the dump copies DCIM; each copy is "
              "made under a temporary name and renamed when whole) next to `cp` "
              "(`cp -r` for the folder), source and target on the same file system. Before each "
              "run the target is removed and the file system synced (`sync -f`). Cold: the "
              "source's pages are also dropped from the page cache with "
              "`posix_fadvise(POSIX_FADV_DONTNEED)` on the source files alone, so nothing "
              "host-wide (`/proc/sys/vm/drop_caches`) is touched; the virtual disk below may "
              "still have its own cache on the host.", "",
              "| source | cache | copy_file | cp | copy_file MiB/s | cp MiB/s | throughput vs cp |",
              "|---|---|---:|---:|---:|---:|---:|"]
    worst = None
    for row in copies:
        mib = row["size"] / (1 << 20)
        rate = row["cp"] / row["ours"]
        worst = rate if worst is None else min(worst, rate)
        lines.append("| %s | %s | %s | %s | %.0f | %.0f | %.2f × |" % (
            row["name"], row["cache"], ms(row["ours"]), ms(row["cp"]), mib / row["ours"],
            mib / row["cp"], rate))
    big = [r for r in copies if r["name"].endswith("file")]
    small = [r for r in copies if not r["name"].endswith("file")]
    lines += ["", "Per unit (warm): copy_file %s per MiB of the large file, %s per small file; "
              "cp %s per MiB, %s per small file." % (
                  us(big[0]["ours"] / (big[0]["size"] / (1 << 20))), us(small[0]["ours"] / 2000),
                  us(big[0]["cp"] / (big[0]["size"] / (1 << 20))), us(small[0]["cp"] / 2000)),
              "", "Goal: at least 0.95 × cp's throughput: %s (lowest %.2f ×)." % (
                  verdict(worst >= 0.95), worst), "",
              "What limits the small files: each copy is made in a temporary file and named "
              "with `renameat2(RENAME_NOREPLACE)` only when whole, so that a stopped or failed "
              "copy never leaves a cut file under a full name; on ext4 that rename costs some "
              "25 µs a file, which `cp` does not spend.", ""]
    lines += render_flush(flushes, ext4)
    lines += render_peers(peers)

    lines += render_dump(dumps, updates)
    return lines


def render_flush(flushes, ext4):
    lines = ["### Putting the copies on the storage", "",
             "The dump puts each copy's data on the storage before it names it, and the name "
             "with its size before the copy counts as done (on FAT the size lives in the "
             "directory entry, so a sync before the rename alone is not enough). Measured "
             "through `bench_copy` on ext4 (the scratch disk), warm cache, target removed and "
             "synced before each run: no syncs at all; two `syncfs` for every file; the "
             "dump's batches (up to 1,024 files, 32 MiB or 2 s of copies under temporary names, "
             "one `syncfs`, the names, one more `syncfs`); next to `cp` and `cp` followed by "
             "one `sync -f`.", "",
             "| source | no sync | per file | batches (the dump) | cp | cp + sync | "
             "batches / cp + sync |",
             "|---|---:|---:|---:|---:|---:|---:|"]
    for row in flushes:
        lines.append("| %s | %s | %s | %s | %s | %s | %.2f × |" % (
            row["name"], ms(row["none"]), ms(row["file"]), ms(row["batch"]), ms(row["cp"]),
            ms(row["cp_sync"]), row["batch"] / row["cp_sync"]))
    ratio = ext4["ours"] / ext4["cp"]
    lines += ["", "Per-file syncs cost a journal commit for every file; the batches share one "
              "among up to 1,024, which is why the dump uses them. A single large file is one "
              "batch either way.", "",
              "A dump of %d files of 512 bytes into a location on ext4 (the scratch disk), "
              "every copy synced as above, fixed steps included: %s; `cp -r` of the same DCIM "
              "through the same kind of mount into the same file system: %s (%.2f ×). Goal: "
              "within 1.5 × `cp -r`: %s." % (ext4["count"], ms(ext4["ours"]), ms(ext4["cp"]),
                                             ratio, verdict(ratio <= 1.5)), ""]
    return lines


def render(info, start, find, media, store, link):
    lines = ["# Performance", "",
             "Written by `tools/bench`, which builds the programs and the benchmarks in "
             "`build/bench` and runs `bench/run.py` inside the appliance sandbox (fresh PID, "
             "mount, network and IPC namespaces). Every comparison below was measured side by "
             "side in the same run. Times are medians. Programs run without a shell "
             "(`hyperfine -N`), so a program's time is its whole run as its caller sees it, "
             "start-up included. The machine is shared with other work, so single figures "
             "move by some per cent from run to run; the ratios are steadier.", "",
             "## Machine", ""]
    lines += ["| | |", "|---|---|"] + ["| %s | %s |" % item for item in info.items()] + [""]

    lines += ["## Process finder", "",
              "One scan of `/proc` by the tear-down's finder (`ppp_pidof_bin_arg`, looking for "
              "`/usr/sbin/pppd` with `unit 12 `, as `disconnect_aux` calls it; Google Benchmark "
              "in `bench/finder_bench.cc`), next to `pgrep -f '%s'` on the same process table "
              "and to the floor: a C loop (`bench/proc_floor.c`) that only opens, reads and "
              "closes every `/proc/<pid>/cmdline`. The table is filled by `bench_proc_table` "
              "with sleeping processes whose command lines are like a router's (one in fifty "
              "a pppd of some unit)." % PGREP_PATTERN, "",
              "| processes | finder | floor | pgrep -f | finder / floor | pgrep / finder |",
              "|---:|---:|---:|---:|---:|---:|"]
    for row in find:
        lines.append("| %d | %s | %s | %s | %.2f | %.1f |" % (
            row["processes"], ms(row["finder"]), ms(row["floor"]), ms(row["pgrep"]),
            row["finder"] / row["floor"], row["pgrep"] / row["finder"]))
    per = {key: slope([(r["processes"], r[key]) for r in find]) for key in ("finder", "floor", "pgrep")}
    ratio = per["finder"] / per["floor"]
    lines += ["| per process | %s | %s | %s | %.2f | %.1f |" % (
        us(per["finder"]), us(per["floor"]), us(per["pgrep"]), ratio, per["pgrep"] / per["finder"]),
        "", "Goal: the finder within 1.5 × the floor: %s (%.2f × per process, at most %.2f × "
        "over the tables). Beyond the floor's open, read and close, the finder reads each "
        "command line until end of file (a second read, returning 0, for every process) and "
        "matches it." % (verdict(max([ratio] + [r["finder"] / r["floor"] for r in find]) <= 1.5),
                         ratio, max(r["finder"] / r["floor"] for r in find)), ""]

    lines += render_media(media)

    lines += ["## Budget store", "",
              "`budget -d <last profile> 1` (the store is searched from its start and rewritten "
              "whole: new file, fsync, rename, fsync of the directory) next to the `sqlite3` "
              "command-line tool making the same change (`UPDATE ... WHERE name = ...` on a "
              "table with the name as primary key) with `PRAGMA synchronous=FULL`, in the "
              "default rollback journal (`journal_mode=DELETE`) and in write-ahead logging "
              "(`WAL`). Both are durable when the command returns. All files live in the "
              "sandbox's `/etc` (an overlay on the same disk).", "",
              "| profiles | store bytes | budget -d | sqlite3 (DELETE) | sqlite3 (WAL) | "
              "sqlite3 DELETE / budget | sqlite3 WAL / budget |",
              "|---:|---:|---:|---:|---:|---:|---:|"]
    for row in store:
        lines.append("| %d | %d | %s | %s | %s | %.2f | %.2f |" % (
            row["count"], row["bytes"], ms(row["ours"]), ms(row["delete"]), ms(row["wal"]),
            row["delete"] / row["ours"], row["wal"] / row["ours"]))
    growth = {k: slope([(r["count"], r[k]) for r in store]) for k in ("ours", "delete", "wal")}
    upto = [r for r in store if r["count"] <= 10000]
    met = all(r["ours"] < min(r["delete"], r["wal"]) for r in upto)
    def crossing(key):
        # Between the two measured sizes where budget falls behind, linearly.
        for a, b in zip(store, store[1:]):
            da, db = a[key] - a["ours"], b[key] - b["ours"]
            if da > 0 >= db:
                return "%d" % round(a["count"] + (b["count"] - a["count"]) * da / (da - db), -2)
        return "none of the sizes measured" if store[-1][key] > store[-1]["ours"] else "below 10"
    lines += ["", "Growth per profile: budget %s, sqlite3 DELETE %s, WAL %s. budget stops being "
              "faster than sqlite3 at about %s profiles (DELETE) and %s (WAL)." % (
                  us(growth["ours"]), us(growth["delete"]), us(growth["wal"]),
                  crossing("delete"), crossing("wal")), "",
        "Goal: faster than sqlite3 up to 10,000 profiles: %s." % verdict(met), "",
        "What limits it: every change reads the whole store and writes it anew (60 bytes a "
        "profile), and the fsync of the new file writes all of it, so budget's cost grows with "
        "the store; sqlite3 changes one page of its table and journal, whatever the size. "
        "The records are written in one write on little-endian processors (their memory "
        "form is their file form), which took about a fifth off at 10,000 profiles, but the "
        "fsync of the whole file remains; only updating the one record in place would close "
        "the gap, and that gives up the whole-file replacement by rename that keeps the store "
        "whole across a crash.", ""]

    route = statistics.median(link["route"])
    lines += ["## Link bring-up", "",
              "The real daemon in the sandbox with the fake pppd that brings `ppp12` up at once "
              "(`tests/fakes/dialbackd`, on-demand connect), the real `ip`, and the management "
              "shell, notifier and link-down hook as a program that only returns. Timed from "
              "sending the connect message to the default route through `ppp12` being in "
              "`/proc/net/route`, over %d connects, each after a disconnect." % len(link["route"]), "",
              "| | median | min | max |", "|---|---:|---:|---:|",
              "| connect sent → ppp12 listed (quiet tear-down, pppd started) | %s | %s | %s |" % (
                  ms(statistics.median(link["link"])), ms(min(link["link"])), ms(max(link["link"]))),
              "| connect sent → default route present | %s | %s | %s |" % (
                  ms(route), ms(min(link["route"])), ms(max(link["route"]))),
              "", "Goal: at most 120 ms at the median (the first poll is at 100 ms): %s." %
              verdict(route <= 0.120), ""]

    lines += ["## Start-up and peak memory", "",
              "A run that does the least work, next to a C program that only returns; peak "
              "resident memory is the process's VmHWM at its exit (`bench_peak_rss`, under "
              "ptrace).", "",
              "| program | time | × C return | peak RSS | × C return |",
              "|---|---:|---:|---:|---:|"]
    floor = start[0]
    for row in start:
        lines.append("| %s | %s | %.2f | %d KiB | %.2f |" % (
            row["name"], us(row["time"]), row["time"] / floor["time"],
            row["rss"], row["rss"] / floor["rss"]))
    lines += ["", "The daemon itself, idle after the %d connects above: %d KiB peak resident." % (
        len(link["route"]), link["daemon_hwm"]), ""]
    return "\n".join(lines)


LANE_SECTIONS = ("## Real link under emulation", "## Media dump onto vfat under emulation")


def kept_lane_section():
    """The figures that the real-kernel lane measures, not this run (the
    real link, the dump onto vfat): kept as they stand in OUT."""
    try:
        with open(OUT) as current:
            text = current.read()
    except FileNotFoundError:
        return ""
    kept = ""
    for title in LANE_SECTIONS:
        start = text.find("\n" + title)
        if start < 0:
            continue
        end = text.find("\n## ", start + 1)
        kept += text[start:end if end >= 0 else len(text)].rstrip("\n") + "\n"
    return kept


def write_section(section, splice):
    """One section of the figures measured anew, spliced into the page."""
    try:
        with open(OUT) as current:
            text = splice(current.read(), section)
    except FileNotFoundError:
        text = "\n".join(section)
    with open(OUT, "w") as out:
        out.write(text)
    print("\n".join(section))


def main():
    appliance.remove(WORK)
    os.makedirs(WORK)
    began = time.monotonic()
    if ONLY == "budget":
        appliance.install("budget", BUDGET)
        write_section(render_contention(contention()), splice_contention)
        log("budget contention took %.0f s" % (time.monotonic() - began))
        return
    if ONLY == "dump-peers":
        write_section(render_peers(dump_peers()), splice_peers)
        log("the dump beside cp and rsync took %.0f s" % (time.monotonic() - began))
        return
    if ONLY == "mediapull":
        media = (copy(), dump(), progress_updates(), flush_cost(), dump_ext4(), dump_peers())
        try:
            with open(OUT) as current:
                text = splice(current.read(), render_media(media))
        except FileNotFoundError:
            text = "\n".join(render_media(media))
        with open(OUT, "w") as out:
            out.write(text)
        print("\n".join(render_media(media)))
        log("mediapull sections took %.0f s" % (time.monotonic() - began))
        return
    info = machine()
    start = startup()
    find = finder()
    media = (copy(), dump(), progress_updates(), flush_cost(), dump_ext4(), dump_peers())
    store = budget()
    crowd = contention()
    link = bringup()
    text = render(info, start, find, media, store, link)
    text = splice_contention(text, render_contention(crowd))
    text += "\nThe whole run took %.0f s.\n" % (time.monotonic() - began)
    text += kept_lane_section()
    with open(OUT, "w") as out:
        out.write(text)
    print(text)


if __name__ == "__main__":
    main()
