"""authprobe against modules that return every PAM code at every phase, and
conversations that fail: each login ends with one result line and its
verdict, the modules' cleanup learns the same code, nothing crashes."""

import os

import appliance
from authprobe_world import (FAILED, PAM_D, RECORD, SUCCEEDED, authprobe, calls, end_status,
                             install, module_service, parameter_line, result_line)

PHASES = {"authenticate": 3, "acct_mgmt": 4, "setcred": 5, "open_session": 6}
CODES = range(0, 32)  # PAM_SUCCESS to PAM_INCOMPLETE: every code Linux-PAM defines
PAM_NEW_AUTHTOK_REQD = 12
PAM_IGNORE = 25
PAM_PERM_DENIED = 6


def outcome(function, code):
    """(phase, code) that the result line must give.  The library turns the
    one module's PAM_IGNORE into a denial; an expired password is changed
    (the module's change succeeds) and the login goes on."""
    if code == 0 or (function == "acct_mgmt" and code == PAM_NEW_AUTHTOK_REQD):
        return 6, 0
    return PHASES[function], PAM_PERM_DENIED if code == PAM_IGNORE else code


class EveryCode(appliance.TestCase):
    def setUp(self):
        super().setUp()
        install()
        self.cleanup_path(RECORD)
        self.cleanup_path(os.path.join(PAM_D, "probe"))

    def login(self):
        appliance.remove(RECORD)
        result = authprobe("probe", "carol", "pw")
        self.assertEqual((result.returncode, result.stdout), (0, b""))
        return result.stderr

    def test_every_code_at_every_phase(self):
        for function in PHASES:
            for code in CODES:
                with self.subTest(function=function, code=code):
                    module_service("probe", **{function: code})
                    phase, reported = outcome(function, code)
                    verdict = SUCCEEDED if reported == 0 else FAILED
                    self.assertEqual(self.login(), parameter_line("probe", "carol") +
                                     result_line("carol", phase, reported) + verdict)
                    self.assertEqual(end_status(), reported)
                    self.assertEqual(calls()[-1][0], "open_session" if phase == 6 else function)

    def test_a_conversation_refused_or_failing_at_every_phase(self):
        # Style 5 is none that the conversation knows: it refuses the whole
        # call, and the module fails with the conversation's error.
        for function in PHASES:
            for styles in ("5", "1,5", "1,2,3,4/5", "4,4,4,4,4,4,4,4,4,4,4,4,4,4,4,4,4,4,4,4"):
                with self.subTest(function=function, styles=styles):
                    module_service("probe", **{"prompt_in_" + function: styles})
                    stderr = self.login()
                    refused = "5" in styles
                    if refused:
                        self.assertIn(b"(phase: %d, code: 19)\n" % PHASES[function], stderr)
                        self.assertTrue(stderr.endswith(FAILED))
                        self.assertEqual(end_status(), 19)  # PAM_CONV_ERR
                    else:
                        self.assertTrue(stderr.endswith(SUCCEEDED), stderr)
                        self.assertEqual(end_status(), 0)


if __name__ == "__main__":
    appliance.main()
