"""The size budget of each program on each target, and why a program that
misses its budget misses it.  tools/footprint writes both into
docs/footprint.md; the `footprint` test of every build fails when a program
is over its budget and no reason is given here (or when docs/footprint.md
no longer gives the sizes built)."""

KIB = 1024

# (build, target): the budget of each program, stripped.  The builds that go
# into an image: glibc (the presets) and musl dynamic (-DAPPLIANCE_MUSL_DYNAMIC);
# the static musl programs are the tests' and carry their C library.
BUDGETS = {
    ("glibc", "x86_64"): 64 * KIB,
    ("glibc", "armhf"): 32 * KIB,
    ("glibc", "mips (big-endian)"): 32 * KIB,
    ("musl dynamic", "x86_64"): 64 * KIB,
    ("musl dynamic", "armhf"): 32 * KIB,
    ("musl dynamic", "mips (big-endian)"): 32 * KIB,
}

# Why a program misses its budget: by (build, target, program), or by
# (build, target) for every program there.
REASONS = {
    ("glibc", "armhf"):
        "The code and its read-only data alone are near the budget: when measured, mediapull "
        "30.6 KiB (its stick walked by descriptors, each copy's write-back checked, the resume "
        "compared by content, the record read as a stream) and dialbackd 22.3 KiB (its dial a "
        "state of the loop, its own log socket, the link record), plus about 4 KiB of dynamic "
        "symbols each. RELRO then ends on a 4 KiB page boundary, so the file also holds the "
        "padding from the end of the code to the data's page, and 1.4 KiB of section headers "
        "after the last page. The hardening (stack protector, fortified calls) adds 3.9 KiB of "
        "code to each. Link-time optimisation took 2.2 KiB of code away but not the page, and "
        "no other size option of gcc 12 (inlining, jump tables, vectorisation, partitioning) "
        "moved it; Thumb-2 and section garbage collection are in already.",
    ("musl dynamic", "armhf"):
        "As on glibc: mediapull's code and read-only data are 28.3 KiB and dialbackd's close "
        "to its budget, and RELRO ends on a 4 KiB page boundary, so the file holds the padding "
        "from the end of the code to the data's page.",
    ("glibc", "mips (big-endian)"):
        "MIPS linkers assume pages of up to 64 KiB, and RELRO ends on such a boundary: some "
        "45 KiB of every program is padding. With `-DAPPLIANCE_MAX_PAGE_SIZE=4096`, for "
        "kernels with 4 KiB pages (most MIPS routers), the padding is at most 4 KiB.",
    ("musl dynamic", "mips (big-endian)"):
        "The 64 KiB page padding of glibc's MIPS programs, and zig's whole compiler runtime "
        "(one object): soft-float MIPS cannot link Debian's hard-float libgcc, so a program "
        "that needs one 64-bit division carries all of compiler_rt and exports it.",
}


def budget(build, target):
    return BUDGETS.get((build, target))


def reason(build, target, program):
    return REASONS.get((build, target, program)) or REASONS.get((build, target))
