"""The world of authprobe's system tests: the program, PAM service files,
the project's test PAM module and what it recorded, and local users."""

import ctypes
import glob
import os
import warnings

import appliance

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt

AUTHPROBE = "/usr/sbin/authprobe"
PAM_D = "/etc/pam.d"
SECURITY = os.path.dirname(glob.glob("/usr/lib/*/security/pam_unix.so")[0])
MODULE = os.path.join(SECURITY, "pam_authprobe_test.so")
RECORD = "/tmp/authprobe-record"
USAGE = (b" service username password [client_addr] [unique] [reauth_time] [lease_time]\n")

PAM_SILENT = 0x8000
PAM_ESTABLISH_CRED = 0x0002
PAM_CHANGE_EXPIRED_AUTHTOK = 0x0020
PAM_PRELIM_CHECK = 0x4000
PAM_UPDATE_AUTHTOK = 0x2000

_libpam = ctypes.CDLL("libpam.so.0")
_libpam.pam_strerror.restype = ctypes.c_char_p
_libpam.pam_strerror.argtypes = [ctypes.c_void_p, ctypes.c_int]


def strerror(code):
    """Linux-PAM's own text for a code, as the result line carries it."""
    return _libpam.pam_strerror(None, code)


def install():
    # A musl build's authprobe has no run path: musl's loader is told where
    # the build's libpam for musl is (the sandbox hides that host path when
    # the tree lies under /tmp).
    if appliance.musl("authprobe"):
        appliance.reach_host_trees()
        appliance.name_musl_libraries("authprobe")
    appliance.install("authprobe", AUTHPROBE)
    appliance.install("pam_authprobe_test", MODULE, mode=0o644)


def authprobe(*operands, **kwargs):
    return appliance.run([AUTHPROBE, *operands], **kwargs)


def service(name, lines):
    return appliance.write(os.path.join(PAM_D, name), "".join(line + "\n" for line in lines))


def module_service(name, **settings):
    """A service whose four stacks are the test module alone, with settings
    as its arguments (keys with "_in_" stand for "." : prompt_in_authenticate)."""
    arguments = ["record=" + RECORD]
    arguments += ["%s=%s" % (key.replace("_in_", "."), value) for key, value in settings.items()]
    return service(name, ["%s required %s %s" % (stack, MODULE, " ".join(arguments))
                          for stack in ("auth", "account", "password", "session")])


def recorded():
    """The module's record: one tuple of tab-separated fields per line."""
    if not os.path.exists(RECORD):
        return []
    return [tuple(line.split("\t")) for line in appliance.read(RECORD).decode().splitlines()]


def calls(record=None):
    """(function, flags) of every call, in order."""
    return [(line[1], int(line[2].split("=")[1])) for line in (record or recorded())
            if line[0] == "call"]


def seen(function, record=None):
    """What the module saw in its first call of function: {item: value}."""
    for line in record or recorded():
        if line[0] == "call" and line[1] == function:
            return dict(field.split("=", 1) for field in line[3:])
    raise AssertionError("no call of " + function)


def answers(function, record=None):
    return [(line[3], int(line[4])) for line in (record or recorded())
            if line[0] == "answer" and line[1] == function]


def end_status(record=None):
    ends = [int(line[1]) for line in (record or recorded()) if line[0] == "end"]
    assert len(ends) == 1, ends
    return ends[0]


def parameter_line(service_name, user, client="1.2.3.4", unique="unique", reauth="20160",
                   lease="20160"):
    return ("authprobe: service: %s user: %s client: %s unique: %s reauth_time: %s "
            "lease_time: %s\n" % (service_name, user, client, unique, reauth, lease)).encode()


def result_line(user, phase, code):
    return b"authprobe: %s: %s: (phase: %d, code: %d)\n" % (user.encode(), strerror(code), phase,
                                                            code)


FAILED = b"authprobe: pam login failed!\n"
SUCCEEDED = b"authprobe: pam login successfully!\n"


def add_user(name, password, last_change=19000, uid=4242):
    """A local user in the sandbox's /etc/passwd and /etc/shadow."""
    hashed = crypt.crypt(password, crypt.mksalt(crypt.METHOD_SHA512))
    with open("/etc/passwd", "a") as passwd:
        passwd.write("%s:x:%d:%d::/tmp:/bin/sh\n" % (name, uid, uid))
    with open("/etc/shadow", "a") as shadow:
        shadow.write("%s:%s:%d:0:99999:7:::\n" % (name, hashed, last_change))
