"""authprobe against Debian's pam_unix (a musl build: pam_unix built for musl
by tools/build-musl-pam) and a sandboxed /etc/shadow, with pamtester as the
peer on the same service."""

import os
import re
import subprocess
import unittest

import appliance
from authprobe_world import (FAILED, MODULE, PAM_CHANGE_EXPIRED_AUTHTOK, PAM_PRELIM_CHECK,
                             PAM_UPDATE_AUTHTOK, RECORD, SUCCEEDED, add_user, authprobe, calls,
                             install, parameter_line, result_line, service, strerror)

SERVICE = "probe-unix"
PASSWORD = "Right-pass-1"
SHADOW = "/etc/shadow"


def pamtester(user, *operations, answers=PASSWORD):
    return appliance.run(["pamtester", SERVICE, user, *operations],
                         input=(answers + "\n").encode() * 3)


def musl_pam_unix():
    """Whether pam_unix was built for musl beside the libpam that the musl
    authprobe runs with, which loads it for "pam_unix.so"."""
    dynamic = subprocess.run(["readelf", "-d", appliance.artifact("authprobe")],
                             capture_output=True, text=True).stdout
    return any(os.path.exists(os.path.join(directory, "security", "pam_unix.so"))
               for path in re.findall(r"runpath: \[([^]]*)\]", dynamic)
               for directory in path.split(":") if directory)


@unittest.skipIf(appliance.musl("authprobe") and not musl_pam_unix(),
                 "Debian's pam_unix is built for glibc: tools/build-musl-pam builds one for musl")
class AuthprobeUnix(appliance.TestCase):
    @classmethod
    def setUpClass(cls):
        install()
        add_user("paula", PASSWORD, uid=4242)
        add_user("stale", PASSWORD, last_change=0, uid=4243)  # changed on day 0: expired
        # The test module in front of pam_unix's password stack records the change.
        service(SERVICE, ["auth required pam_unix.so nodelay",
                          "account required pam_unix.so",
                          "password optional %s record=%s" % (MODULE, RECORD),
                          "password required pam_unix.so sha512",
                          "session required pam_unix.so"])

    def setUp(self):
        super().setUp()
        self.cleanup_path(RECORD)

    maxDiff = None

    def assertLogin(self, user, password, phase, code):
        result = authprobe(SERVICE, user, password)
        verdict = SUCCEEDED if code == 0 else FAILED
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, b"", parameter_line(SERVICE, user) + result_line(user, phase, code)
                          + verdict))

    def test_the_right_password_logs_in_as_under_pamtester(self):
        self.assertLogin("paula", PASSWORD, 6, 0)
        self.assertEqual(calls(), [])  # a current password needs no change
        peer = pamtester("paula", "authenticate", "acct_mgmt", "open_session")
        self.assertEqual(peer.returncode, 0, peer.stderr)

    def test_refused_logins_fail_in_authentication_with_the_peers_code(self):
        cases = [
            # (user, password, code)
            ("paula", "wrong-pass", 7),
            ("paula", "", 7),
            ("nobody-here", PASSWORD, 10),
        ]
        for user, password, code in cases:
            with self.subTest(user=user, password=password):
                self.assertLogin(user, password, 3, code)
                peer = pamtester(user, "authenticate", answers=password)
                self.assertEqual(peer.returncode, 1)
                self.assertTrue(peer.stderr.endswith(b"pamtester: " + strerror(code) + b"\n"),
                                peer.stderr)

    def test_an_expired_password_goes_through_the_change_which_refuses_the_same_password(self):
        shadow = appliance.read(SHADOW)
        # Every hidden prompt of the change gets the one password, so pam_unix
        # sees the new password equal to the old and refuses it.
        self.assertLogin("stale", PASSWORD, 4, 20)
        self.assertEqual(calls(), [("chauthtok", PAM_PRELIM_CHECK | PAM_CHANGE_EXPIRED_AUTHTOK),
                                   ("chauthtok", PAM_UPDATE_AUTHTOK | PAM_CHANGE_EXPIRED_AUTHTOK)])
        self.assertEqual(appliance.read(SHADOW), shadow)
        peer = pamtester("stale", "authenticate", "acct_mgmt")
        self.assertEqual(peer.stderr.splitlines()[-1], b"pamtester: " + strerror(12))
        peer = pamtester("stale", "chauthtok(PAM_CHANGE_EXPIRED_AUTHTOK)")
        self.assertEqual(peer.stderr.splitlines()[-1], b"pamtester: " + strerror(20))
        self.assertEqual(appliance.read(SHADOW), shadow)


if __name__ == "__main__":
    appliance.main()
