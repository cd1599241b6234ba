# SPDX-License-Identifier: MIT
"""Starts and drives rotamo, or a program with its interface, for bench/run and
bench/schedule: types "s", lets it run, types "q", and hands back its lines;
finds the built programs; applies the levers a user can pull from outside.

A Session runs the program on a pseudo-terminal (line-buffered output, each
line stamped with CLOCK_REALTIME as it arrives) or on pipes (block-buffered
output, read once the program has ended, so that the reading adds no work to
its schedule).
"""

import os
import re
import sys
import select
import subprocess
import termios
import time

PERIOD_US = {0: 300000, 1: 200000, 2: 100000}
LINE = re.compile(rb"TH ([0-2]) activated at time (0|[1-9][0-9]{0,5})")


def realtime_ns():
    return time.clock_gettime_ns(time.CLOCK_REALTIME)


def realtime_us():
    return realtime_ns() // 1000


class Session:
    """One run of `argv`. `prefix` goes before it (taskset, chrt);
    `preexec` runs in the child before the exec; `env` adds variables."""

    def __init__(self, argv, pty=True, prefix=(), preexec=None, env=None):
        self.pty = pty
        self.lines = []  # (arrival us, text) on a terminal; (None, text) on pipes
        self._part = b""
        full_env = dict(os.environ, **(env or {}))
        if pty:
            self._master, slave = os.openpty()
            attrs = termios.tcgetattr(slave)
            attrs[3] &= ~termios.ECHO  # lflag: no echo of the commands
            attrs[1] &= ~termios.OPOST  # oflag: no \r before \n
            termios.tcsetattr(slave, termios.TCSANOW, attrs)
            self.proc = subprocess.Popen(
                list(prefix) + list(argv), stdin=slave, stdout=slave,
                stderr=subprocess.DEVNULL, start_new_session=True,
                preexec_fn=preexec, env=full_env)
            os.close(slave)
            self._input = self._master
        else:
            self.proc = subprocess.Popen(
                list(prefix) + list(argv), stdin=subprocess.PIPE,
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                preexec_fn=preexec, env=full_env)
            self._input = self.proc.stdin.fileno()
        self.pid = self.proc.pid

    def type(self, text):
        os.write(self._input, text.encode())

    def collect(self, seconds):
        """On a terminal, reads and stamps lines for `seconds`; on pipes,
        waits that long."""
        if not self.pty:
            time.sleep(seconds)
            return
        self._take(time.monotonic() + seconds)

    def peak_kib(self):
        """Peak resident memory of the program itself (the rusage of a child
        would count the forked interpreter too)."""
        try:
            with open(f"/proc/{self.pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    def quit(self):
        """Types "q", waits for the end and reads what is left. Returns the
        exit code and the resource usage."""
        self.type("q\n")
        if self.pty:
            _, status, usage = os.wait4(self.pid, 0)
            self._take(None)
            os.close(self._master)
        else:
            out = self.proc.stdout.read()
            _, status, usage = os.wait4(self.pid, 0)
            self.proc.stdin.close()
            self.proc.stdout.close()
            self.lines.extend((None, text) for text in out.split(b"\n") if text)
        self.proc.returncode = os.waitstatus_to_exitcode(status)
        return self.proc.returncode, usage

    def _take(self, until):
        while True:
            timeout = None if until is None else until - time.monotonic()
            if timeout is not None and timeout <= 0:
                return
            ready, _, _ = select.select([self._master], [], [], timeout)
            if not ready:
                continue
            try:
                data = os.read(self._master, 65536)
            except OSError:  # EIO: the program has ended
                return
            if not data:
                return
            now = realtime_us()
            self._part += data
            *complete, self._part = self._part.split(b"\n")
            self.lines.extend((now, text) for text in complete)


def run(argv, seconds, pty=True, prefix=(), preexec=None, env=None):
    """Types "s", lets the program run `seconds`, types "q". Returns the
    session (lines, returncode), its resource usage and peak memory."""
    s = Session(argv, pty=pty, prefix=prefix, preexec=preexec, env=env)
    s.type("s\n")
    s.collect(seconds)
    hwm_kib = s.peak_kib()
    _, usage = s.quit()
    return s, usage, hwm_kib


def activations(lines):
    """Per thread: (printed us, arrival us or None) in order; raises on a line
    that is not an activation line."""
    per = {0: [], 1: [], 2: []}
    for arrival, text in lines:
        m = LINE.fullmatch(text)
        if not m:
            raise SystemExit(f"not an activation line: {text!r}")
        per[int(m.group(1))].append((int(m.group(2)), arrival))
    return per


# --- levers a user can pull from outside the program -------------------------

PR_SET_TIMERSLACK = 29


def low_slack(ns=1):
    """A preexec function that sets the timer slack of the child to `ns`
    before it execs; the program and every thread it creates inherit it."""
    def set_slack():
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_TIMERSLACK, ctypes.c_ulong(ns), 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_TIMERSLACK)")
    return set_slack


class CpusAwake:
    """Holds /dev/cpu_dma_latency at 0 while open, as cyclictest does without
    --laptop: the CPUs stay out of deep idle states."""

    def __enter__(self):
        self.fd = os.open("/dev/cpu_dma_latency", os.O_WRONLY)
        os.write(self.fd, (0).to_bytes(4, "little"))
        return self

    def __exit__(self, *exc):
        os.close(self.fd)


def cpus_awake_available():
    try:
        with CpusAwake():
            return True
    except OSError:
        return False


def fifo_available():
    try:
        return subprocess.run(["chrt", "-f", "10", "true"],
                              capture_output=True).returncode == 0
    except FileNotFoundError:
        return False


# --- the built programs -------------------------------------------------------

HOW_TO_BUILD = ("build it first: scripts/setup ci && cmake --preset default && "
                "cmake --build --preset default (or pass --build DIR)")


def built(build, *parts):
    """The path of a built program under `build`; exits with one line that
    says how to build where it is missing."""
    path = os.path.join(os.path.abspath(build), *parts)
    if not os.access(path, os.X_OK):
        print(f"bench: {path} is missing: {HOW_TO_BUILD}", file=sys.stderr)
        raise SystemExit(1)
    return path
