#!/usr/bin/env python3
"""Runs a command with a fresh pseudo-terminal as its standard input and
types a password once the command switches the terminal's echo off.

  bench_pty.py [--password-file FILE] -- COMMAND [ARGS...]

Standard output and standard error are the wrapper's own, so a benchmark
can discard or read them. Without --password-file nothing is typed, but the
terminal is watched all the same until the command ends: a command compared
with one that is typed at bears the same overhead. The exit status is the
command's (128 + N when it ends by signal N).
"""

import fcntl
import os
import sys
import termios
import time

# How often the terminal's mode is looked at while the command runs: the
# longest the command can wait for the password after switching echo off.
POLL_SECONDS = 0.0005


def main(argv):
    password = None
    if argv[:1] == ["--password-file"]:
        with open(argv[1], "rb") as f:
            password = f.read().rstrip(b"\r\n")
        argv = argv[2:]
    if argv[:1] != ["--"] or len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    command = argv[1:]

    master, slave = os.openpty()
    pid = os.fork()
    if pid == 0:
        try:
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            os.dup2(slave, 0)
            os.close(slave)
            os.close(master)
            os.execvp(command[0], command)
        finally:
            os._exit(127)

    typed = False
    while True:
        done, status = os.waitpid(pid, 0 if typed else os.WNOHANG)
        if done:
            break
        if not termios.tcgetattr(slave)[3] & termios.ECHO and password is not None:
            os.write(master, password + b"\r")
            typed = True
        else:
            time.sleep(POLL_SECONDS)
    os.close(master)
    os.close(slave)
    if os.WIFSIGNALED(status):
        return 128 + os.WTERMSIG(status)
    return os.WEXITSTATUS(status)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
