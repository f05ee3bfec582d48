"""authprobe end to end, through real Linux-PAM and the project's test module."""

import os
import subprocess
import time
import unittest

import appliance
from authprobe_world import (AUTHPROBE, FAILED, PAM_CHANGE_EXPIRED_AUTHTOK, PAM_D,
                             PAM_ESTABLISH_CRED, PAM_PRELIM_CHECK, PAM_SILENT, PAM_UPDATE_AUTHTOK,
                             RECORD, SUCCEEDED, USAGE, answers, authprobe, calls, end_status,
                             install, module_service, parameter_line, recorded, result_line, seen)
import authprobe_world

FULL_LOGIN = [("authenticate", PAM_SILENT), ("acct_mgmt", PAM_SILENT),
              ("setcred", PAM_SILENT | PAM_ESTABLISH_CRED), ("open_session", PAM_SILENT)]


class Authprobe(appliance.TestCase):
    def setUp(self):
        super().setUp()
        install()
        self.cleanup_path(RECORD)
        self.cleanup_path(os.path.join(PAM_D, "probe"))

    maxDiff = None

    def assertRun(self, result, stderr):
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", stderr))

    def test_fewer_than_three_operands_is_the_usage_line_and_no_pam_call(self):
        module_service("probe")
        for operands in ([], ["probe"], ["probe", "alice"]):
            with self.subTest(operands=operands):
                self.assertRun(authprobe(*operands), b"usage: " + AUTHPROBE.encode() + USAGE)
        renamed = appliance.run(["login-check", "probe", "alice"], executable=AUTHPROBE)
        self.assertRun(renamed, b"usage: login-check" + USAGE)
        self.assertEqual(recorded(), [])

    def test_a_full_login_with_the_defaults(self):
        module_service("probe")
        self.assertRun(authprobe("probe", "alice", "pw"),
                       parameter_line("probe", "alice") + result_line("alice", 6, 0) + SUCCEEDED)
        # No session close and no credential deletion; pam_end reports success.
        self.assertEqual(calls(), FULL_LOGIN)
        self.assertEqual(end_status(), 0)
        self.assertEqual(seen("authenticate"),
                         {"user": "alice", "rhost": "1.2.3.4", "tty": "unique",
                          "quenda_reauthtime": "20160", "quenda_leasetime": "20160"})

    def test_every_operand_reaches_the_modules_unchanged(self):
        module_service("probe")
        cases = [
            (["10.9.8.7", "ppp-77", "30", "45", "eighth", "ninth"],
             {"user": "bob", "rhost": "10.9.8.7", "tty": "ppp-77", "quenda_reauthtime": "30",
              "quenda_leasetime": "45"}),
            (["", "", "", ""],
             {"user": "bob", "rhost": "", "tty": "", "quenda_reauthtime": "",
              "quenda_leasetime": ""}),
            (["  spaced out  ", "$(id)"],
             {"user": "bob", "rhost": "  spaced out  ", "tty": "$(id)",
              "quenda_reauthtime": "20160", "quenda_leasetime": "20160"}),
        ]
        for optional, expected in cases:
            with self.subTest(optional=optional):
                appliance.remove(RECORD)
                result = authprobe("probe", "bob", "pw", *optional)
                shown = (optional + ["20160", "20160"])[:4]
                self.assertRun(result, parameter_line("probe", "bob", *shown) +
                               result_line("bob", 6, 0) + SUCCEEDED)
                for function, _ in FULL_LOGIN:
                    self.assertEqual(seen(function), expected, function)

    def test_a_failure_at_each_phase_ends_the_login_there(self):
        cases = [
            # (module settings, phase, code, the calls made)
            ({"authenticate": 7}, 3, 7, FULL_LOGIN[:1]),
            ({"authenticate": 9}, 3, 9, FULL_LOGIN[:1]),
            ({"acct_mgmt": 13}, 4, 13, FULL_LOGIN[:2]),
            ({"setcred": 17}, 5, 17, FULL_LOGIN[:3]),
            ({"open_session": 14}, 6, 14, FULL_LOGIN),
        ]
        for settings, phase, code, made in cases:
            with self.subTest(settings=settings):
                appliance.remove(RECORD)
                module_service("probe", **settings)
                self.assertRun(authprobe("probe", "carol", "pw"),
                               parameter_line("probe", "carol") + result_line("carol", phase, code)
                               + FAILED)
                self.assertEqual(calls(), made)
                # The modules' cleanup learns that the login failed, and how.
                self.assertEqual(end_status(), code)

    def test_no_service_configuration_fails_in_phase_zero(self):
        other = os.path.join(PAM_D, "other")
        saved = appliance.read(other) if os.path.exists(other) else None
        appliance.remove(other)
        env = None
        if appliance.sanitized("authprobe"):
            # libpam itself leaks a block when pam_start fails.
            env = {"LSAN_OPTIONS": "print_suppressions=0:suppressions=" + self.cleanup_path(
                appliance.write("/tmp/authprobe-lsan", "leak:libpam.so.0\n"))}
        try:
            self.assertRun(authprobe("nowhere", "dave", "pw", env=env),
                           parameter_line("nowhere", "dave") + result_line("dave", 0, 26) + FAILED)
        finally:
            if saved is not None:
                appliance.write(other, saved)

    def test_an_expired_password_is_changed_with_the_given_password(self):
        module_service("probe", acct_mgmt=12, prompt_in_chauthtok="1/1,1")
        self.assertRun(authprobe("probe", "erin", "pw"),
                       parameter_line("probe", "erin") + result_line("erin", 6, 0) + SUCCEEDED)
        # The change runs without PAM_SILENT, in both of its passes.
        self.assertEqual(calls(), FULL_LOGIN[:2] + [
            ("chauthtok", PAM_PRELIM_CHECK | PAM_CHANGE_EXPIRED_AUTHTOK),
            ("chauthtok", PAM_UPDATE_AUTHTOK | PAM_CHANGE_EXPIRED_AUTHTOK)] + FULL_LOGIN[2:])
        self.assertEqual(answers("chauthtok"), [("pw", 0)] * 3)

    def test_a_failed_password_change_is_phase_four_with_its_code(self):
        module_service("probe", acct_mgmt=12, chauthtok=20)
        self.assertRun(authprobe("probe", "erin", "pw"),
                       parameter_line("probe", "erin") + result_line("erin", 4, 20) + FAILED)
        self.assertEqual(calls(), FULL_LOGIN[:2] + [
            ("chauthtok", PAM_PRELIM_CHECK | PAM_CHANGE_EXPIRED_AUTHTOK)])
        self.assertEqual(end_status(), 20)

    def test_prompts_are_answered_by_their_style_alone(self):
        cases = [
            # (styles of one conversation, its code, answers, phase 3 code)
            ("1,2,3,4", 0, [("s3cret", 0), ("frank", 0), ("<null>", 0), ("<null>", 0)], 0),
            ("3,4,4", 0, [("<null>", 0)] * 3, 0),
            ("1,5", 19, [], 19),
            ("2,0", 19, [], 19),
            ("-1", 19, [], 19),
        ]
        for styles, conv_code, expected, code in cases:
            with self.subTest(styles=styles):
                appliance.remove(RECORD)
                module_service("probe", prompt_in_authenticate=styles)
                result = authprobe("probe", "frank", "s3cret")
                self.assertEqual(result.stderr.splitlines()[1:2],
                                 [result_line("frank", 6 if code == 0 else 3, code).rstrip()])
                conversation = [line for line in recorded() if line[0] == "conv"]
                self.assertEqual(conversation, [("conv", "authenticate", str(conv_code))])
                self.assertEqual(answers("authenticate"), expected)

    def test_an_environment_entry_too_long_for_its_buffer_is_refused_whole(self):
        module_service("probe")
        fits_reauth, fits_lease = "r" * 45, "l" * 46  # 63 characters with the name and "="
        result = authprobe("probe", "gina", "pw", "1.2.3.4", "unique", fits_reauth, fits_lease)
        self.assertRun(result, parameter_line("probe", "gina", "1.2.3.4", "unique", fits_reauth,
                                              fits_lease) + result_line("gina", 6, 0) + SUCCEEDED)
        self.assertEqual((seen("authenticate")["quenda_reauthtime"],
                          seen("authenticate")["quenda_leasetime"]), (fits_reauth, fits_lease))
        cases = [
            (fits_reauth + "r", fits_lease, b"authprobe: Faile to set quenda_reauthtime env\n",
             ("<null>", fits_lease)),
            (fits_reauth, fits_lease + "l", b"authprobe: Faile to set quenda_leasetime env\n",
             (fits_reauth, "<null>")),
            ("x" * 500, "y" * 500, b"authprobe: Faile to set quenda_reauthtime env\n"
                                   b"authprobe: Faile to set quenda_leasetime env\n",
             ("<null>", "<null>")),
        ]
        for reauth, lease, lines, expected in cases:
            with self.subTest(reauth=len(reauth), lease=len(lease)):
                appliance.remove(RECORD)
                result = authprobe("probe", "gina", "pw", "1.2.3.4", "unique", reauth, lease)
                # The login goes on and succeeds as it would have without the entry.
                self.assertRun(result, parameter_line("probe", "gina", "1.2.3.4", "unique", reauth,
                                                      lease) + lines + result_line("gina", 6, 0)
                               + SUCCEEDED)
                self.assertEqual((seen("authenticate")["quenda_reauthtime"],
                                  seen("authenticate")["quenda_leasetime"]), expected)

    @unittest.skipIf(appliance.emulated("authprobe"),
                     "under qemu-user /proc shows the emulator's own argument vector")
    def test_the_password_is_not_in_the_process_listing_while_a_module_waits(self):
        go = self.cleanup_path("/tmp/authprobe-go")
        module_service("probe", prompt_in_authenticate="1", wait_in_authenticate=go)
        password = "Tr0ub4dor&3-very-secret"
        argv = [AUTHPROBE, "probe", "henry", password, "10.0.0.1"]
        process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 30
            while ("wait", "authenticate") not in recorded():
                self.assertLess(time.monotonic(), deadline, "the module never waited")
                self.assertIsNone(process.poll())
                time.sleep(0.01)
            cmdline = appliance.read("/proc/%d/cmdline" % process.pid)
            environ = appliance.read("/proc/%d/environ" % process.pid)
            listing = appliance.run(["ps", "-o", "args=", "-p", str(process.pid)]).stdout
        finally:
            appliance.write(go, "")
            stdout, stderr = process.communicate(timeout=30)
        self.assertNotIn(password.encode(), cmdline + environ + listing)
        self.assertEqual(cmdline, b"\0".join(a.encode() for a in argv[:3]) + b"\0"
                         + b"\0" * len(password) + b"\0" + b"10.0.0.1\0")
        self.assertIn(b"henry", listing)
        self.assertEqual(answers("authenticate"), [(password, 0)])
        self.assertEqual((process.returncode, stdout, stderr.splitlines()[-1] + b"\n"),
                         (0, b"", SUCCEEDED))

    @unittest.skipIf(appliance.emulated("authprobe"),
                     "the native peer cannot load the test module built for the target")
    @unittest.skipIf(appliance.musl("authprobe"),
                     "the host's peer (glibc) cannot load the test module built for musl")
    def test_the_module_sees_the_same_as_under_pamtester(self):
        # The peer, given the same items and entries, drives the same stacks.
        module_service("probe", prompt_in_authenticate="1")
        peer = appliance.run(
            ["pamtester", "-I", "rhost=10.1.1.1", "-I", "tty=t1", "-E", "quenda_reauthtime=5",
             "-E", "quenda_leasetime=6", "probe", "ivan", "authenticate(PAM_SILENT)",
             "acct_mgmt(PAM_SILENT)", "open_session(PAM_SILENT)"], input=b"pw\n")
        self.assertEqual(peer.returncode, 0, peer.stderr)
        peer_record = recorded()
        appliance.remove(RECORD)
        self.assertRun(authprobe("probe", "ivan", "pw", "10.1.1.1", "t1", "5", "6"),
                       parameter_line("probe", "ivan", "10.1.1.1", "t1", "5", "6")
                       + result_line("ivan", 6, 0) + SUCCEEDED)
        for function in ("authenticate", "acct_mgmt", "open_session"):
            self.assertEqual(seen(function), seen(function, peer_record), function)
        self.assertEqual(answers("authenticate"), answers("authenticate", peer_record))


if __name__ == "__main__":
    appliance.main()
