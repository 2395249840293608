"""sync and status as a timer or a deploy hook runs them: every argument
read, the entry URL given on the command line used, and a run that cannot
ask for the password saying what to set, after reporting each tenant."""

import os
import unittest

from harness import DEFAULT_USER, E2ETestCase, fast_clock, run_env

PASSWORD = "unattended p@ss"
TENANTS = (
    ("11111111-2222-3333-4444-555555555555", "a.fleet.localhost"),
    ("22222222-2222-3333-4444-555555555555", "b.fleet.localhost"),
)
NO_TERMINAL = ("cannot ask for the password: standard input is not a terminal; "
               "set OSSIMAR_PASSWORD_FILE or OSSIMAR_PASSWORD\n\n")


class UnattendedSyncTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.service = self.start_service(
            "--user", f"{DEFAULT_USER}:{PASSWORD}",
            *[arg for tenant, _ in TENANTS for arg in ("--tenant", tenant)])
        self.files = {cname: self.service.issue(cname, self.work_dir)
                      for _, cname in TENANTS}

    def write_fleet(self, host_url: str):
        fleet = self.work_dir / "fleet.toml"
        lines = [f'user = "{DEFAULT_USER}"', f'hostURL = "{host_url}"']
        for tenant, cname in TENANTS:
            cert, key = self.files[cname]
            lines += ["[[tenant]]", f'id = "{tenant}"', f'cname = "{cname}"',
                      f'cert = "{cert.name}"', f'key = "{key.name}"']
        fleet.write_text("\n".join(lines) + "\n")
        return str(fleet)

    def line(self, index, what):
        tenant, cname = TENANTS[index]
        return f"{cname} ({tenant}): {what}\n"

    def endpoints(self):
        return [r["endpoint"] for r in self.service.requests()]

    def test_without_a_terminal_or_a_password_variable_nothing_is_sent(self):
        fleet = self.write_fleet(self.service.entry_url)
        for stdin_kind in ("null device", "pipe"):
            with self.subTest(stdin_kind):
                self.service.reset()
                stdin = None
                if stdin_kind == "pipe":
                    read_end, write_end = os.pipe()
                    os.write(write_end, b"not the password\n")
                    os.close(write_end)
                    self.addCleanup(os.close, read_end)
                    stdin = read_end
                run = self.ossimar(self.service, ["sync", "-f", fleet],
                                   env=fast_clock(run_env(self.service)), stdin_tty=False,
                                   stdin=stdin)
                self.assertRun(
                    run, 1,
                    self.line(0, "upload failed: nothing was sent: no password")
                    + self.line(1, "upload failed: nothing was sent: no password")
                    + "2 tenants: 0 unchanged, 0 changed, 2 failed\n" + NO_TERMINAL)
                self.assertEqual(self.endpoints(), ["discovery", "branded", "branded"])

    def test_a_word_that_is_not_an_option_stops_the_run_before_any_request(self):
        fleet = self.write_fleet(self.service.entry_url)
        cases = [
            (["sync", "-f", fleet, "-verifySuccess", "false", "-dryRun"],
             'not an option: "false" (a switch takes no separate value: write '
             '-verifySuccess=false)\n'),
            (["status", "-f", fleet, "extra", "-json"],
             'not an option: "extra" (options start with "-"; a switch is turned '
             'off as -name=false)\n'),
        ]
        for args, message in cases:
            with self.subTest(" ".join(args[:1] + args[3:])):
                self.service.reset()
                run = self.ossimar(self.service, args, stdin_tty=False)
                self.assertEqual(run.status, 2, run.describe())
                self.assertEqual(run.stdout, "", run.describe())
                self.assertTrue(run.stderr.startswith(message + f"Usage of {args[0]}:\n"),
                                run.describe())
                self.assertEqual(self.service.requests(), [])

    def test_the_host_url_option_wins_over_the_fleet_file(self):
        # The file names a port where nothing listens.
        fleet = self.write_fleet("https://localhost:9/")
        run = self.ossimar(self.service,
                           ["sync", "-f", fleet, "-dryRun", "-hostURL", self.service.entry_url],
                           env=fast_clock(run_env(self.service)), stdin_tty=False)
        self.assertRun(run, 3, self.line(0, "upload pending") + self.line(1, "upload pending")
                       + "2 tenants: 0 unchanged, 2 to change, 0 failed\n")
        self.assertEqual(self.endpoints(), ["discovery", "branded", "branded"])


if __name__ == "__main__":
    unittest.main()
