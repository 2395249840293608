"""The countdown during verification waits, seen on a terminal as a user
sees it: standard input, output and error on one pseudo-terminal, read
through a terminal emulator."""

import re
import signal
import termios
import unittest

from harness import CNAME, DEFAULT_USER, TENANT, E2ETestCase, run_env
from terminal import TerminalRun

PASSWORD = "countdown pass"
COUNTDOWN = re.compile(r"next check in (\d+) s, attempt (\d+) of 11")


class CountdownTest(E2ETestCase):
    def run_on_terminal(self, service, args):
        env = run_env(service)
        env.update(HOME=str(self.home_dir), TMPDIR=str(self.tmp_dir))
        run = TerminalRun(args, env, str(self.work_dir))
        self.addCleanup(run.close)
        return run

    def set_args(self, service, cert, key, *extra):
        return ["set", "-u", DEFAULT_USER, "-hostURL", service.entry_url,
                "-tenantID", TENANT, "-cname", CNAME, "-cert", str(cert),
                "-key", str(key), *extra]

    def test_renewal_shows_a_countdown_and_leaves_only_the_messages(self):
        s = self.start_service("--any-password", "--pending-probes", "1")
        old_dir = self.work_dir / "old"
        old_dir.mkdir()
        old_cert, old_key = s.issue(CNAME, old_dir)
        installed = self.ossimar(
            s, self.set_args(s, old_cert, old_key, "-verifySuccess=false"),
            password=PASSWORD)
        self.assertEqual(installed.status, 0, installed.describe())
        cert, key = s.issue(CNAME, self.work_dir)

        run = self.run_on_terminal(s, self.set_args(s, cert, key))
        run.wait_for(lambda lines: "Please enter your password:" in lines, 20, "prompt")
        run.type(PASSWORD.encode() + b"\r")

        # During each wait the countdown stands alone on the line below the
        # messages; the old certificate's 200 is not taken for the new one.
        shown = ["Please enter your password:", "waiting for branding settings to update"]
        for attempt in (1, 2):
            def counting(lines, attempt=attempt, shown=list(shown)):
                return (len(lines) == len(shown) + 1 and lines[:-1] == shown
                        and (m := COUNTDOWN.fullmatch(lines[-1])) is not None
                        and m.group(2) == str(attempt) and int(m.group(1)) <= 60)
            run.wait_for(counting, 90, f"countdown before attempt {attempt}")
            shown.append("branding settings have not been updated yet")

        self.assertEqual(run.finish(90), 0, "\n".join(run.lines()))
        self.assertEqual(run.lines(), [
            "Please enter your password:",
            "waiting for branding settings to update",
            "branding settings have not been updated yet",
            "",
            "New branding settings have been successfully updated for the provided "
            "certificate.",
            f'Please create a CNAME record for your domain that will point to '
            f'"{s.branded_host}".',
            f"Certificate successfully set for tenant: {TENANT}",
        ])
        self.assertEqual(termios.tcgetattr(run.slave), run.modes_before)
        probes = [r for r in s.requests() if r["endpoint"] == "branded"]
        self.assertEqual([p["status"] for p in probes], [200, 200])

    def test_interrupt_during_the_wait_erases_the_countdown(self):
        s = self.start_service("--any-password")
        cert, key = s.issue(CNAME, self.work_dir)
        run = self.run_on_terminal(s, self.set_args(s, cert, key))
        run.wait_for(lambda lines: "Please enter your password:" in lines, 20, "prompt")
        run.type(PASSWORD.encode() + b"\r")
        run.wait_for(lambda lines: bool(lines) and COUNTDOWN.fullmatch(lines[-1]),
                     30, "countdown")

        run.press(b"\x03")  # Ctrl+C: the terminal sends SIGINT and echoes "^C"

        self.assertEqual(run.finish(20), -signal.SIGINT)
        self.assertEqual(run.lines(), ["Please enter your password:",
                                       "waiting for branding settings to update"])
        self.assertEqual(run.screen.cursor.x, 0)
        self.assertEqual(termios.tcgetattr(run.slave), run.modes_before)
        self.assertEqual([r["endpoint"] for r in s.requests()],
                         ["discovery", "token", "certificates"])


if __name__ == "__main__":
    unittest.main()
