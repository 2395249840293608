"""Secrets and the terminal: a run writes no file anywhere, and a signal at
the password prompt leaves the terminal's echo on again."""

import os
import re
import shutil
import signal
import tempfile
import termios
import time
import unittest
from pathlib import Path

from harness import CNAME, DEFAULT_USER, PROMPT, TENANT, E2ETestCase, run_env, set_warning

PASSWORD = "never-on-disk p4ss"

# System calls that change the file system whatever their arguments.
CHANGING_CALLS = {
    "creat", "rename", "renameat", "renameat2", "unlink", "unlinkat", "mkdir",
    "mkdirat", "rmdir", "link", "linkat", "symlink", "symlinkat", "truncate",
    "chmod", "fchmodat", "chown", "lchown", "fchownat", "mknod", "mknodat",
    "utime", "utimes", "utimensat", "futimesat", "setxattr", "lsetxattr",
    "removexattr", "lremovexattr",
}
OPENING_CALLS = {"open", "openat", "openat2"}
WRITING_FLAGS = re.compile(r"\bO_(WRONLY|RDWR|CREAT|TRUNC|APPEND|TMPFILE)\b")
# A call interrupted by another thread's shows its arguments on the line
# marked "<unfinished ...>"; its "<... resumed>" line only the rest.
TRACED_CALL = re.compile(r"^\d+ +(\w+)\(")


def file_changes(trace: str) -> list[str]:
    """The lines of an strace log that create, open for writing or change a
    file."""
    changes = []
    for line in trace.splitlines():
        match = TRACED_CALL.match(line)
        if not match:
            continue
        call = match.group(1)
        if call in CHANGING_CALLS or (call in OPENING_CALLS and WRITING_FLAGS.search(line)):
            changes.append(line)
    return changes


class NoFileWrittenTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        if shutil.which("strace") is None:
            self.fail("strace is needed to watch every file a run opens")
        self.service = self.start_service("--user", f"{DEFAULT_USER}:{PASSWORD}")
        # The inputs live outside the run's working directory, which stays
        # empty.
        self.inputs = Path(tempfile.mkdtemp(prefix="ossimar-e2e-inputs-"))
        self.addCleanup(shutil.rmtree, self.inputs, ignore_errors=True)
        self.traces = Path(tempfile.mkdtemp(prefix="ossimar-e2e-traces-"))
        self.addCleanup(shutil.rmtree, self.traces, ignore_errors=True)

    def traced_env(self):
        # LeakSanitizer cannot work under a tracer; the other end-to-end
        # runs of a sanitizer build still check for leaks.
        asan = os.environ.get("ASAN_OPTIONS")
        return run_env(self.service,
                       ASAN_OPTIONS=(asan + ":" if asan else "") + "detect_leaks=0")

    def test_runs_write_no_file(self):
        s = self.service
        cert, key = s.issue(CNAME, self.inputs)
        icon = self.inputs / "icon.png"
        icon.write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 4)
        entry = ["-u", DEFAULT_USER, "-hostURL", s.entry_url]
        cases = [
            dict(name="set with files",
                 args=["set", *entry, "-tenantID", TENANT, "-cname", CNAME, "-cert", str(cert),
                       "-key", str(key), "-verifySuccess=false"],
                 status=0, stdout=PROMPT + set_warning(CNAME)
                 + f"Certificate successfully set for tenant: {TENANT}\n"),
            dict(name="favicon", args=["favicon", *entry, "-cname", CNAME, "-icon", str(icon)],
                 status=0, stdout=PROMPT, stderr="204\n"),
            dict(name="delete", args=["delete", *entry, "-tenantID", TENANT],
                 status=0, stdout=PROMPT + f"Certificate deleted for tenant: {TENANT}\n"),
            dict(name="wrong password", password="not " + PASSWORD,
                 args=["delete", *entry, "-tenantID", TENANT],
                 status=1, stdout=PROMPT + '{"error": "invalid_grant", "error_description": '
                 '"invalid username or password"}failed to login\n\n'),
            dict(name="refused upload", script=dict(endpoint="favicon", status=500, body="down"),
                 args=["favicon", *entry, "-cname", CNAME, "-icon", str(icon)],
                 status=1, stdout=PROMPT + "downfailed to upload favicon: "
                 "failed to make request\n\n"),
        ]
        for case in cases:
            with self.subTest(case["name"]):
                s.reset()
                if "script" in case:
                    s.script(**case["script"])
                trace = self.traces / (case["name"].replace(" ", "-") + ".log")
                password = case.get("password", PASSWORD)
                run = self.ossimar(
                    s, case["args"], password=password, env=self.traced_env(),
                    prefix=["strace", "-f", "-qq", "-e", "trace=%file", "-o", str(trace)])
                self.assertEqual((run.status, run.stdout, run.stderr),
                                 (case["status"], case["stdout"], case.get("stderr", "")),
                                 run.describe())
                log = trace.read_text(errors="replace")
                # The trace did see the run: the binary and its input files.
                self.assertIn(f'execve("{os.environ["OSSIMAR_BINARY"]}"', log)
                self.assertEqual(file_changes(log), [])
                # The working, home and temporary directories stay empty.
                for directory in (self.work_dir, self.home_dir, self.tmp_dir):
                    self.assertEqual(list(directory.iterdir()), [], directory)
                for secret in [password, *s.tokens()]:
                    self.assertNotIn(secret, log)

    def test_trace_reading_sees_writes(self):
        # The reader of the trace catches what it is meant to catch.
        trace = (
            '7 openat(AT_FDCWD, "/etc/ssl/openssl.cnf", O_RDONLY) = 3\n'
            '7 openat(AT_FDCWD, "/home/u/.ossimar", O_WRONLY|O_CREAT|O_TRUNC, 0666) = 4\n'
            '8 openat(AT_FDCWD, "/tmp/x", O_RDWR|O_CLOEXEC <unfinished ...>\n'
            '9 openat(AT_FDCWD, "/etc/hosts", O_RDONLY|O_CLOEXEC) = 6\n'
            '8 <... openat resumed>) = 5\n'
            '8 newfstatat(AT_FDCWD, "/tmp/x", {st_mode=S_IFREG|0644}, 0) = 0\n'
            '8 rename("/tmp/x", "/tmp/y") = 0\n'
            '8 unlinkat(AT_FDCWD, "/tmp/y", 0) = -1 ENOENT (No such file or directory)\n'
        )
        lines = trace.splitlines()
        self.assertEqual(file_changes(trace), [lines[1], lines[2], lines[6], lines[7]])


class SignalAtPromptTest(E2ETestCase):
    """Interrupted while the password is typed: the terminal comes back with
    echo and line editing on, the process ends by the signal, and what was
    typed appears nowhere."""

    def test_signals_restore_the_terminal(self):
        s = self.start_service("--user", f"{DEFAULT_USER}:{PASSWORD}")
        half = PASSWORD[:9]
        # SIGQUIT's default action writes a core file, which could hold what
        # was typed: the rows run with the core size limit raised, so that
        # only the program itself can keep a core from being written into
        # its working directory (which must stay empty).
        core_allowed = ["prlimit", "--core=unlimited", "--"]
        cases = [
            ("Ctrl+C typed", signal.SIGINT, b"\x03", None),
            ("SIGINT", signal.SIGINT, None, None),
            ("SIGTERM", signal.SIGTERM, None, None),
            ("SIGHUP", signal.SIGHUP, None, None),
            ("Ctrl+\\ typed", signal.SIGQUIT, b"\x1c", core_allowed),
            ("SIGQUIT", signal.SIGQUIT, None, core_allowed),
        ]
        for name, signal_number, typed, prefix in cases:
            with self.subTest(name):
                s.reset()
                seen = {}

                def interrupt(proc, master, slave):
                    seen["lflag"] = termios.tcgetattr(slave)[3]
                    os.write(master, half.encode())
                    # Let the program read what was typed before it stops.
                    time.sleep(0.2)
                    if typed:
                        os.write(master, typed)  # the terminal sends the signal
                    else:
                        os.kill(proc.pid, signal_number)

                run = self.ossimar(
                    s, ["delete", "-u", DEFAULT_USER, "-hostURL", s.entry_url,
                        "-tenantID", TENANT],
                    at_prompt=interrupt, prefix=prefix)
                self.assertEqual(list(self.work_dir.iterdir()), [])
                self.assertEqual((run.status, run.stdout, run.stderr),
                                 (-signal_number, PROMPT, ""), run.describe())
                # Echo and line editing were off while typing, on after.
                self.assertEqual(seen["lflag"] & (termios.ECHO | termios.ICANON), 0)
                self.assertEqual(run.terminal_lflag & (termios.ECHO | termios.ICANON),
                                 termios.ECHO | termios.ICANON)
                self.assertTrue(run.terminal_restored)
                for where, text in (("stdout", run.stdout), ("stderr", run.stderr),
                                    ("terminal", run.terminal), ("service log", s.log())):
                    self.assertNotIn(half, text, where)
                self.assertEqual([r["endpoint"] for r in s.requests()], ["discovery"])


class CoreDumpsOffTest(E2ETestCase):
    """The running program keeps no core file possible and its memory from
    other processes of its user, for the whole run."""

    def test_no_core_and_not_dumpable(self):
        # As root every process may read every other, and the files of a
        # process that is not dumpable belong to root: the run is then
        # made as nobody, so that the owner tells.
        as_other_user = (["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
                         if os.geteuid() == 0 else [])
        seen = {}

        def inspect(proc, master, slave):
            proc_dir = Path("/proc", str(proc.pid))
            seen["limits"] = (proc_dir / "limits").read_text()
            seen["status"] = (proc_dir / "status").read_text()
            seen["owner"] = (proc_dir / "status").stat().st_uid
            os.kill(proc.pid, signal.SIGTERM)

        # No network before the prompt: the server URL is the entry URL.
        run = self.ossimar(
            None, ["delete", "-u", DEFAULT_USER, "-hostURL", "https://localhost:9",
                   "-tenantID", TENANT, "-skipRouterRequest"],
            at_prompt=inspect, prefix=["prlimit", "--core=unlimited", "--", *as_other_user])
        self.assertEqual((run.status, run.stdout, run.stderr),
                         (-signal.SIGTERM, PROMPT, ""), run.describe())
        core_limit = [line.split()[4:6] for line in seen["limits"].splitlines()
                      if line.startswith("Max core file size")]
        self.assertEqual(core_limit, [["0", "0"]], seen["limits"])
        real_uid = int(re.search(r"^Uid:\s+(\d+)", seen["status"], re.M).group(1))
        self.assertNotEqual(real_uid, 0, "the run must not be made as root")
        # A process that is not dumpable has its /proc files owned by root.
        self.assertEqual(seen["owner"], 0)


if __name__ == "__main__":
    unittest.main()
