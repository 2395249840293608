"""A scheduled run names its password in the environment: no prompt, no
terminal, and the password nowhere to be seen, not even in the process's
own environment once it was read."""

import os
import selectors
import signal
import subprocess
import time
import unittest

from harness import (CNAME, DEFAULT_USER, SLOWDOWN, TENANT, E2ETestCase, binary, run_env,
                     set_warning)

PASSWORD = "cr0n p@ss+w\u00f6rd"
SUCCESS = set_warning(CNAME) + f"Certificate successfully set for tenant: {TENANT}\n"


class PasswordFromEnvironmentTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.service = self.start_service("--user", f"{DEFAULT_USER}:{PASSWORD}")
        self.cert, self.key = self.service.issue(CNAME, self.work_dir)

    def set_args(self, *extra):
        return ["set", "-u", DEFAULT_USER, "-hostURL", self.service.entry_url,
                "-tenantID", TENANT, "-cname", CNAME, "-cert", str(self.cert),
                "-key", str(self.key), *extra]

    def password_file(self, content: bytes):
        path = self.home_dir.parent / f"{self.home_dir.name}-password"
        path.write_bytes(content)
        self.addCleanup(path.unlink, missing_ok=True)
        return str(path)

    def stdin(self, kind: str):
        """Standard input that is not a terminal: the null device, or a pipe
        with something in it that must not be taken for the password."""
        if kind == "null device":
            return None
        read_end, write_end = os.pipe()
        os.write(write_end, b"not the password\r\n")
        os.close(write_end)
        self.addCleanup(os.close, read_end)
        return read_end

    def test_set_without_a_terminal(self):
        s = self.service
        encoded = PASSWORD.encode()
        cases = [
            ("OSSIMAR_PASSWORD", lambda: dict(OSSIMAR_PASSWORD=PASSWORD)),
            ("file with a line feed",
             lambda: dict(OSSIMAR_PASSWORD_FILE=self.password_file(encoded + b"\n"))),
            ("file with CR LF",
             lambda: dict(OSSIMAR_PASSWORD_FILE=self.password_file(encoded + b"\r\n"))),
            ("file without a line end",
             lambda: dict(OSSIMAR_PASSWORD_FILE=self.password_file(encoded))),
        ]
        for name, variables in cases:
            for stdin_kind in ("null device", "pipe"):
                with self.subTest(f"{name}, {stdin_kind}"):
                    s.reset()
                    run = self.ossimar(
                        s, self.set_args("-verifySuccess=false"), password=PASSWORD,
                        env=run_env(s, **variables()), stdin_tty=False,
                        stdin=self.stdin(stdin_kind))
                    # No prompt line, and the service took the password.
                    self.assertRun(run, 0, SUCCESS)
                    self.assertEndpoints(s, [("discovery", "GET", s.entry_host),
                                             ("token", "POST", s.server_host),
                                             ("certificates", "POST", s.server_host)])
                    self.assertEqual(s.requests()[1]["status"], 200)
                    self.assertEqual(s.state()["certificates"][CNAME]["tenant_id"], TENANT)

    def test_wrong_variables_fail_before_sign_in(self):
        s = self.service
        directory = self.home_dir
        cases = [
            ("both set",
             dict(OSSIMAR_PASSWORD=PASSWORD,
                  OSSIMAR_PASSWORD_FILE=self.password_file(PASSWORD.encode())),
             "both OSSIMAR_PASSWORD and OSSIMAR_PASSWORD_FILE are set: set only one"),
            ("empty", dict(OSSIMAR_PASSWORD=""), "empty password in OSSIMAR_PASSWORD"),
            # A password put in the file variable by mistake is not shown.
            ("missing file", dict(OSSIMAR_PASSWORD_FILE=PASSWORD),
             "cannot read the password file named by OSSIMAR_PASSWORD_FILE: "
             "No such file or directory"),
            ("a directory", dict(OSSIMAR_PASSWORD_FILE=str(directory)),
             "cannot read the password file named by OSSIMAR_PASSWORD_FILE: Is a directory"),
        ]
        for name, variables, message in cases:
            with self.subTest(name):
                s.reset()
                run = self.ossimar(s, self.set_args("-verifySuccess=false"), password=PASSWORD,
                                   env=run_env(s, **variables), stdin_tty=False)
                self.assertRun(run, 1, message + "\n\n")
                # Discovery comes first, as it does before the prompt.
                self.assertEndpoints(s, [("discovery", "GET", s.entry_host)])
                self.assertEqual(s.state()["certificates"], {})

    def test_checks_before_the_prompt_still_come_first(self):
        s = self.service
        run = self.ossimar(
            s, ["set", "-u", DEFAULT_USER, "-hostURL", s.entry_url, "-tenantID", "nope",
                "-cname", CNAME, "-useLetsencrypt"],
            env=run_env(s, OSSIMAR_PASSWORD=PASSWORD, OSSIMAR_PASSWORD_FILE="x"),
            stdin_tty=False)
        self.assertRun(run, 1, "tenantID is not a valid uuid: [nope]\n\n")
        self.assertEndpoints(s, [("discovery", "GET", s.entry_host)])


class EnvironmentWipedTest(E2ETestCase):
    """While the run waits for the branded endpoint, the password is no
    longer in the environment that the system shows for the process."""

    def test_environ_no_longer_holds_the_password(self):
        s = self.start_service("--user", f"{DEFAULT_USER}:{PASSWORD}")
        cert, key = s.issue(CNAME, self.work_dir)
        password_file = self.work_dir / "password"
        password_file.write_text(PASSWORD + "\n")
        cases = [
            ("OSSIMAR_PASSWORD", "OSSIMAR_PASSWORD", PASSWORD),
            ("OSSIMAR_PASSWORD_FILE", "OSSIMAR_PASSWORD_FILE", str(password_file)),
        ]
        for name, variable, value in cases:
            with self.subTest(name):
                s.reset()
                env = run_env(s, OSSIMAR_E2E_MARKER="still here", **{variable: value})
                environ = self.environ_while_verifying(
                    env, ["set", "-u", DEFAULT_USER, "-hostURL", s.entry_url,
                          "-tenantID", TENANT, "-cname", CNAME, "-cert", str(cert),
                          "-key", str(key)])
                # The read did see the environment, and the rest of it stays.
                self.assertIn(b"OSSIMAR_E2E_MARKER=still here\0", environ)
                self.assertNotIn(value.encode(), environ)
                self.assertNotIn(PASSWORD.encode(), environ)
                self.assertNotIn(f"{variable}={value[:1]}".encode(), environ)
                self.assertNotIn(PASSWORD, s.log())
                self.assertEndpoints(s, [("discovery", "GET", s.entry_host),
                                         ("token", "POST", s.server_host),
                                         ("certificates", "POST", s.server_host)])

    def environ_while_verifying(self, env: dict, args: list[str]) -> bytes:
        """Starts a run, waits until it reports that it waits for the
        branded endpoint, reads /proc/<pid>/environ, and ends the run."""
        proc = subprocess.Popen([binary(), *args], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                cwd=str(self.work_dir), start_new_session=True)

        def stop():
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            proc.stdout.close()
            proc.stderr.close()

        self.addCleanup(stop)
        waiting = b"waiting for branding settings to update\n"
        out = bytearray()
        selector = selectors.DefaultSelector()
        selector.register(proc.stdout, selectors.EVENT_READ)
        deadline = time.monotonic() + 30 * SLOWDOWN
        while waiting not in out and time.monotonic() < deadline:
            if selector.select(timeout=0.1):
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                out.extend(chunk)
        selector.close()
        self.assertEqual(bytes(out), waiting, proc.stderr.read() if proc.poll() is not None
                         else "still running")
        try:
            environ = open(f"/proc/{proc.pid}/environ", "rb").read()
        except PermissionError:
            # Only root can read the environment of a process that is not
            # dumpable.
            if os.geteuid() != 0:
                self.skipTest("reading /proc/<pid>/environ needs root here")
            raise
        self.assertIsNone(proc.poll(), "the run ended before it was inspected")
        stop()
        return environ


if __name__ == "__main__":
    unittest.main()
