"""The binary on a pseudo-terminal of its own, read through a terminal
emulator: what a user sees."""

import fcntl
import os
import select
import subprocess
import sys
import termios
import time

try:
    import pyte
except ImportError:
    # Debian's python3-pyte lives where only the system's Python looks.
    sys.path.append("/usr/lib/python3/dist-packages")
    import pyte

from harness import SLOWDOWN, binary

COLUMNS, LINES = 120, 30


class TerminalRun:
    """The binary on a pseudo-terminal of its own, as a login shell would
    start it: in its own session, with the terminal as controlling one."""

    def __init__(self, args, env, cwd):
        self.master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ,
                    bytes([LINES, 0, COLUMNS, 0, 0, 0, 0, 0]))
        self.modes_before = termios.tcgetattr(slave)
        self.slave = slave
        self.screen = pyte.Screen(COLUMNS, LINES)
        self.stream = pyte.ByteStream(self.screen)
        self.proc = subprocess.Popen(
            [binary(), *args], stdin=slave, stdout=slave, stderr=slave, env=env,
            cwd=cwd, preexec_fn=self._own_terminal)

    @staticmethod
    def _own_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    def lines(self):
        """The screen's lines without trailing blanks, up to the last
        non-empty one."""
        lines = [line.rstrip() for line in self.screen.display]
        while lines and not lines[-1]:
            lines.pop()
        return lines

    def read(self, timeout):
        """Feeds what the terminal shows within timeout seconds."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            ready, _, _ = select.select([self.master], [], [], left)
            if not ready:
                return
            try:
                chunk = os.read(self.master, 65536)
            except OSError:  # EIO: the program has gone
                return
            if not chunk:
                return
            self.stream.feed(chunk)
            return

    def wait_for(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout * SLOWDOWN
        while not predicate(self.lines()):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.read(0.2)
                if predicate(self.lines()):
                    return
                raise AssertionError(f"{what} not seen; screen:\n" + "\n".join(self.lines()))
            self.read(0.2)

    def type(self, data: bytes):
        # Typing before echo is off would show the password.
        deadline = time.monotonic() + 5 * SLOWDOWN
        while termios.tcgetattr(self.slave)[3] & termios.ECHO:
            if time.monotonic() > deadline:
                raise AssertionError("echo never went off")
            time.sleep(0.01)
        os.write(self.master, data)

    def press(self, data: bytes):
        os.write(self.master, data)

    def finish(self, timeout):
        """Waits for the exit, reading the rest; returns the exit status."""
        deadline = time.monotonic() + timeout * SLOWDOWN
        while self.proc.poll() is None:
            if time.monotonic() > deadline:
                self.proc.kill()
                raise AssertionError("did not end; screen:\n" + "\n".join(self.lines()))
            self.read(0.2)
        self.read(0.2)
        return self.proc.wait()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)
        os.close(self.slave)
