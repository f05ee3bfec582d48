"""The appliance world for system tests.

Drivers run inside the appliance sandbox (see tests/sandbox): the paths of the
appliance are real paths here, overlaid so that writes land in the test's
scratch directory.  This module lays programs, fixtures and fakes at those
paths, runs commands and reads results back.
"""

import functools
import os
import shutil
import socket
import struct
import subprocess
import sys
import unittest

ROOT = os.environ.get("APPLIANCE_ROOT", "")
SRC = os.path.join(ROOT, "src")
BUILD = os.path.join(ROOT, "build")
SCRATCH = os.path.join(ROOT, "scratch")


def _refuse_outside_sandbox():
    # Drivers write to /etc, /usr and /var: never let one loose on the host.
    if not ROOT or socket.gethostname() != "appliance" or not os.path.isdir(SCRATCH):
        sys.exit("this test driver runs only inside the appliance sandbox")


_refuse_outside_sandbox()


def _artifacts():
    # Host paths of the build trees, and where the sandbox shows them.
    trees = [(os.environ["APPLIANCE_HOST_BUILD"].rstrip("/"), BUILD)]
    if "APPLIANCE_HOST_NATIVE_BUILD" in os.environ:
        trees.append((os.environ["APPLIANCE_HOST_NATIVE_BUILD"].rstrip("/"),
                      os.path.join(ROOT, "native")))
    found = {}
    with open(os.path.join(BUILD, "artifacts.txt")) as listing:
        for line in listing:
            name, _, path = line.rstrip("\n").partition("=")
            for host, inside in trees:
                if path.startswith(host + "/"):
                    path = inside + path[len(host):]
                    break
            found[name] = path
    return found


ARTIFACTS = _artifacts()


def cache_entry(key):
    """The value the build's CMake cache holds for key."""
    with open(os.path.join(BUILD, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith(key + ":"):
                return line.split("=", 1)[1].strip()
    raise AssertionError("%s not in the build's cache" % key)


def reach_host_trees():
    """Makes the host's source and build paths lead to the trees as the
    sandbox binds them, where the sandbox hides them (a tree under /tmp):
    the build's install script and a program's run path name them.  The
    paths made, for the caller to remove."""
    source = cache_entry("CMAKE_HOME_DIRECTORY")
    made = []
    # The source first: a build tree inside it is then reachable through it.
    for host, bound in ((source.rstrip("/"), SRC),
                        (os.environ["APPLIANCE_HOST_BUILD"].rstrip("/"), BUILD)):
        if os.path.exists(host):
            continue
        os.makedirs(os.path.dirname(host), exist_ok=True)
        os.symlink(bound, host)
        made.append(host)
    return made


def artifact(name):
    """Path, inside the sandbox, of a built program or test artifact."""
    return ARTIFACTS[name]


def sanitized(name):
    """Whether a built program carries AddressSanitizer (the debug preset)."""
    return b"libasan.so" in read(artifact(name))


def _elf_machine(path):
    with open(path, "rb") as elf:
        header = elf.read(20)
    return header[5], header[18:20]  # byte order and e_machine


def _interpreter(path):
    """The program interpreter an ELF file names (PT_INTERP); b"" when static."""
    with open(path, "rb") as elf:
        data = elf.read()
    wide = data[4] == 2
    order = "<" if data[5] == 1 else ">"
    if wide:
        phoff, = struct.unpack_from(order + "Q", data, 32)
        size, count = struct.unpack_from(order + "HH", data, 54)
    else:
        phoff, = struct.unpack_from(order + "I", data, 28)
        size, count = struct.unpack_from(order + "HH", data, 42)
    for index in range(count):
        entry = phoff + index * size
        kind, = struct.unpack_from(order + "I", data, entry)
        if kind == 3:  # PT_INTERP
            offset, length = (struct.unpack_from(order + "QxxxxxxxxxxxxxxxxQ", data, entry + 8)
                              if wide else struct.unpack_from(order + "IxxxxxxxxI", data, entry + 4))
            return data[offset:offset + length].rstrip(b"\0")
    return b""


def musl(name):
    """Whether a built program runs on musl (a dynamic one: its loader is
    musl's), so that the host's glibc programs and modules are no peers."""
    return b"/ld-musl-" in _interpreter(artifact(name))


def name_musl_libraries(name):
    """Tells musl's loader, through its path file, where the build found
    the libraries of a musl program (libpam for musl, outside every
    directory the loader searches)."""
    library = cache_entry("PAM_LIBRARY")
    loader = os.path.basename(_interpreter(artifact(name)).decode())  # ld-musl-ARCH.so.1
    path_file = "/etc/" + loader.rsplit(".so.", 1)[0] + ".path"
    write(path_file, os.path.dirname(library) + "\n/lib\n/usr/local/lib\n/usr/lib\n", 0o644)


def static(name):
    """Whether a built program is linked statically (the musl test builds)."""
    return not _interpreter(artifact(name))


def emulated(name):
    """Whether a built program is for another processor (a cross build)."""
    return _elf_machine(artifact(name)) != _elf_machine(sys.executable)


@functools.cache
def error_text(name):
    """The text that the programs' C library gives for the errno `name`
    ("ENOTCONN"): glibc's and musl's differ, and so do the numbers of MIPS."""
    result = subprocess.run([artifact("target-strerror"), name], capture_output=True,
                            check=True)
    return result.stdout.decode().rstrip("\n")


def install(name, dest, mode=0o755):
    """Copies a built program or artifact to its appliance path."""
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    shutil.copyfile(artifact(name), dest)
    os.chmod(dest, mode)
    return dest


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(path, "wb") as out:
        out.write(data)
    os.chmod(path, mode)
    return path


def read(path):
    with open(path, "rb") as source:
        return source.read()


def fake(path, body):
    """A shell fake of an outside program at its appliance path."""
    return write(path, "#!/bin/sh\n" + body, mode=0o755)


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)


def run(argv, input=None, env=None, timeout=60, **kwargs):
    """Runs a command; returns subprocess.CompletedProcess with bytes output."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run(argv, input=input, env=full_env, capture_output=True,
                          timeout=timeout, **kwargs)


class TestCase(unittest.TestCase):
    """Base of the drivers' test cases: records paths to clean after each test."""

    def setUp(self):
        self._cleanup_paths = []

    def tearDown(self):
        for path in reversed(self._cleanup_paths):
            remove(path)

    def cleanup_path(self, path):
        self._cleanup_paths.append(path)
        return path


def main():
    unittest.main(module="__main__", verbosity=2)
