# SPDX-License-Identifier: MIT
"""Starts and drives rotamo, or a program with its interface, for bench/run and
bench/schedule: types "s", lets it run, types "q", and hands back its lines;
finds the built programs; applies the levers a user can pull from outside.

A Session runs the program on a pseudo-terminal (line-buffered output, each
line stamped with CLOCK_REALTIME as it arrives) or on pipes (block-buffered
output, read once the program has ended, so that the reading adds no work to
its schedule).
"""

import argparse
import os
import re
import signal
import sys
import select
import subprocess
import tempfile
import termios
import threading
import time

from . import machine

# rotamo's task set and the line each job prints: thread index -> period.
LINE_PATTERN = "TH ([0-2]) activated at time (0|[1-9][0-9]{0,5})"
LINE = re.compile(LINE_PATTERN.encode())


# --- the children the tools start, and how the tools end ----------------------

class ChildFailed(Exception):
    """A program that the tools ran failed; the message is its own."""


_children = []  # every Popen the tools started: ended on every path

PR_SET_PDEATHSIG = 1


def _die_with_parent(parent, then=None):
    """A preexec function: the child is killed when the tool ends, however
    it ends (SIGKILL included), then runs `then`. The C library is loaded
    here, in the tool, so that the child between fork and exec only calls."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)

    def preexec():
        if libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG)")
        if os.getppid() != parent:  # the tool ended before the prctl
            os._exit(1)
        if then:
            then()
    return preexec


def start(argv, **kw):
    """Popen, with standard input from /dev/null unless said otherwise (no
    child ever waits on the user's terminal), ended on every path, and
    killed by the kernel when the tool ends (the parent-death signal, which
    holds across the exec of the program and of a launcher before it)."""
    kw.setdefault("stdin", subprocess.DEVNULL)
    kw["preexec_fn"] = _die_with_parent(os.getpid(), kw.get("preexec_fn"))
    try:
        p = subprocess.Popen(argv, **kw)
    except FileNotFoundError:
        raise ChildFailed(f"{argv[0]} is missing") from None
    _children.append(p)
    return p


def _their_words(name, said, code):
    """One line for a program `name` that failed: the last thing it said,
    under its name, or its exit status."""
    lines = [line for line in said.splitlines() if line.strip()]
    if not lines:
        return f"{name} exited with {code}"
    last = lines[-1].strip()
    return last if last.startswith(f"{name}:") else f"{name}: {last}"


def run_tool(argv, input=None):
    """Runs a program to its end, `input` on its standard input, and returns
    its standard output; raises ChildFailed with the last line it wrote to
    standard error where it fails."""
    p = start(argv, stdin=subprocess.DEVNULL if input is None else subprocess.PIPE,
              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = p.communicate(input)
    if p.returncode != 0:
        raise ChildFailed(_their_words(os.path.basename(argv[0]), err, p.returncode))
    return out


def stream_tool(argv):
    """Runs a program and yields its standard output a line at a time, as
    it comes; raises ChildFailed with the last line it wrote to standard
    error where it fails."""
    with tempfile.TemporaryFile(mode="w+") as err:
        p = start(argv, stdout=subprocess.PIPE, stderr=err, text=True)
        yield from p.stdout
        p.stdout.close()
        if p.wait() != 0:
            err.seek(0)
            raise ChildFailed(_their_words(os.path.basename(argv[0]), err.read(),
                                           p.returncode))


def end_children():
    """Ends whatever the tools started and is still running: perf with
    SIGINT first, so that it stops recording, every other with SIGTERM, any
    that is still there after a second with SIGKILL."""
    for p in _children:
        if p.poll() is None:
            p.send_signal(signal.SIGINT if os.path.basename(str(p.args[0])) == "perf"
                          else signal.SIGTERM)
    deadline = time.monotonic() + 1.0
    for p in _children:
        try:
            p.wait(max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    _children.clear()


class output:
    """Writes the output file `path` whole or not at all: into a temporary
    name beside it, renamed over `path` once complete. A write that fails
    (a full disk) removes what it wrote and names `path`. As a context
    manager it gives the open file; `name` is the temporary name, for a
    program that writes the file itself (gnuplot)."""

    def __init__(self, path, mode="w", newline=None):
        self.path, self.mode, self.newline = path, mode, newline
        folder, base = os.path.split(path)
        self.name = os.path.join(folder, f".{base}.{os.getpid()}.part")
        self.file = None

    def __enter__(self):
        try:
            self.file = open(self.name, self.mode, newline=self.newline)
        except OSError as e:
            raise OSError(e.errno, e.strerror, self.path) from None
        return self.file

    def __exit__(self, _kind, exc, _tb):
        try:
            self.file.close()
        except OSError as e:
            if exc is None:
                exc = OSError(e.errno, e.strerror, self.path)
        if exc is None:
            os.replace(self.name, self.path)
            return False
        self.discard()
        if isinstance(exc, OSError) and exc.filename is None:  # the file's own write
            raise OSError(exc.errno, exc.strerror, self.path) from None
        return False

    def discard(self):
        try:
            os.unlink(self.name)
        except FileNotFoundError:
            pass

    def commit(self):
        """For a file a program wrote at `name`: renamed over `path`."""
        os.replace(self.name, self.path)


def remove_earlier(path):
    """Removes an earlier run's file at `path` that this run could not write
    again (a chart): nothing of an earlier run stays beside a new report."""
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


_made = []  # the folders makedirs created


def makedirs(path):
    """os.makedirs, remembering each folder it creates for give_to_user."""
    missing = []
    d = os.path.abspath(path)
    while not os.path.exists(d):
        missing.append(d)
        d = os.path.dirname(d)
    os.makedirs(path, exist_ok=True)
    _made.extend(missing)


def give_to_user(path):
    """Under sudo, hands `path`, everything below it and the folders that
    makedirs created to the user who ran sudo, so that what the tools write
    is theirs."""
    uid, gid = os.environ.get("SUDO_UID"), os.environ.get("SUDO_GID")
    if os.geteuid() != 0 or not uid or not gid or not os.path.exists(path):
        return
    ids = (int(uid), int(gid))
    for d in _made:
        os.chown(d, *ids)
    os.chown(path, *ids)
    for root, dirs, files in os.walk(path):
        for name in dirs + files:
            os.chown(os.path.join(root, name), *ids, follow_symlinks=False)


class Help(argparse.ArgumentDefaultsHelpFormatter):
    """--help with each option's default, where it has one to show."""

    def _get_help_string(self, action):
        if action.default in (None, False):
            return action.help
        return super()._get_help_string(action)


def tool_main(prog, main, argv=None, put_back_left=True):
    """Runs a tool's `main`: a failure is one line and a non-zero status,
    never a traceback; SIGTERM and SIGHUP end it as Ctrl-C does; whatever it
    started ends with it, and whatever it changed on the machine is put
    back. Only the first signal interrupts: the end that it starts (the
    children ended, the machine put back) runs with further signals held."""
    ending = []

    def interrupted(sig, _frame):
        if ending:  # a thread of the tool's that had it unblocked took it
            return
        ending.append(sig)
        machine.block_signals()
        raise KeyboardInterrupt
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, interrupted)
    machine.OWNER.prog = prog
    try:
        if put_back_left:
            machine.put_back_left()
        main(argv)
    except KeyboardInterrupt:
        print(f"{prog}: interrupted", file=sys.stderr)
        code = 130
    except ChildFailed as e:
        print(f"{prog}: {e}", file=sys.stderr)
        code = 1
    except SystemExit as e:  # a check's own one line, or a status
        if isinstance(e.code, str):
            print(f"{prog}: {e.code}", file=sys.stderr)
            code = 1
        else:
            code = e.code
    except OSError as e:
        where = f" {e.filename}:" if e.filename else ""
        print(f"{prog}:{where} {e.strerror or e}", file=sys.stderr)
        code = 1
    else:
        code = 0
    finally:
        ending.append(None)
        machine.block_signals()
        end_children()
    try:
        machine.OWNER.restore()
    except machine.CannotRestore as e:
        print(f"{prog}: {e}", file=sys.stderr)
        code = code or 1
    sys.exit(code)


def realtime_ns():
    return time.clock_gettime_ns(time.CLOCK_REALTIME)


def clock_reads(n=2000):
    """`n` triples (monotonic, realtime, monotonic) of clock reads made one
    after the other, in ns, for trace.clock_offset()."""
    mono, real, get = time.CLOCK_MONOTONIC, time.CLOCK_REALTIME, time.clock_gettime_ns
    return [(get(mono), get(real), get(mono)) for _ in range(n)]


def realtime_us():
    return realtime_ns() // 1000


class Session:
    """One run of `argv`. `prefix` goes before it (taskset, chrt);
    `preexec` runs in the child before the exec; `env` adds variables."""

    def __init__(self, argv, pty=True, prefix=(), preexec=None, env=None):
        self.pty = pty
        self.lines = []  # (arrival us, text) on a terminal; (None, text) on pipes
        self._part = b""
        self.argv = list(prefix) + list(argv)
        # What it (or a launcher before it) says, for a start that fails.
        self._err = tempfile.TemporaryFile()
        full_env = dict(os.environ, **(env or {}))
        if pty:
            self._master, slave = os.openpty()
            attrs = termios.tcgetattr(slave)
            attrs[3] &= ~termios.ECHO  # lflag: no echo of the commands
            attrs[1] &= ~termios.OPOST  # oflag: no \r before \n
            termios.tcsetattr(slave, termios.TCSANOW, attrs)
            self.proc = start(
                self.argv, stdin=slave, stdout=slave, stderr=self._err,
                start_new_session=True, preexec_fn=preexec, env=full_env)
            os.close(slave)
            self._input = self._master
        else:
            self.proc = start(
                self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=self._err, preexec_fn=preexec, env=full_env)
            self._input = self.proc.stdin.fileno()
        self.pid = self.proc.pid

    def failure(self):
        """ChildFailed with what the program said, once it has ended early."""
        self._err.seek(0)
        said = "\n".join(line for line in
                         self._err.read().decode(errors="replace").splitlines()
                         if not line.startswith("Press 's'"))
        return ChildFailed(_their_words(os.path.basename(self.argv[0]), said,
                                        self.proc.wait()))

    def check_running(self):
        """Raises the failure of a program that has ended before "q"."""
        if self.proc.poll() is not None:
            raise self.failure()

    def type(self, text):
        try:
            os.write(self._input, text.encode())
        except OSError:  # the program has gone: say why
            raise self.failure() from None

    def collect(self, seconds):
        """Reads lines for `seconds`: on a terminal stamped as they arrive; on
        pipes as the program's buffer sends them, unstamped. Reading as it
        goes keeps a long run from filling the pipe and stopping the
        program's threads in their writes."""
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

    def quit(self, kill_after=None):
        """Types "q", waits for the end and reads what is left. Returns the
        exit code and the resource usage. With `kill_after` (s), a program
        that has not ended by then is killed (SIGKILL): one whose "q" cannot
        get a CPU under its own load."""
        self.check_running()
        self.type("q\n")
        reaped = threading.Event()

        def kill():
            if not reaped.is_set():
                os.kill(self.pid, signal.SIGKILL)  # not reaped: no other process's pid

        killer = threading.Timer(kill_after, kill) if kill_after is not None else None
        if killer:
            killer.daemon = True
            killer.start()
        if self.pty:
            _, status, usage = os.wait4(self.pid, 0)
            reaped.set()
            self._take(None)
            os.close(self._master)
        else:
            self._take(None)
            _, status, usage = os.wait4(self.pid, 0)
            reaped.set()
        if killer:
            killer.cancel()
        if not self.pty:
            self.proc.stdin.close()
            self.proc.stdout.close()
            if self._part:
                self.lines.append((None, self._part))
                self._part = b""
        self.proc.returncode = os.waitstatus_to_exitcode(status)
        return self.proc.returncode, usage

    def _take(self, until):
        """Reads the output until `until` (monotonic s), or to its end."""
        source = self._master if self.pty else self.proc.stdout.fileno()
        while True:
            timeout = None if until is None else until - time.monotonic()
            if timeout is not None and timeout <= 0:
                return
            ready, _, _ = select.select([source], [], [], timeout)
            if not ready:
                continue
            try:
                data = os.read(source, 65536)
            except OSError:  # EIO: the program has ended
                return
            if not data:
                return
            now = realtime_us() if self.pty else None
            self._part += data
            *complete, self._part = self._part.split(b"\n")
            self.lines.extend((now, text) for text in complete if text or self.pty)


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
    --laptop: the CPUs stay out of deep idle states. The kernel lets the
    value go with the descriptor, whatever ends the tool; the machine's lock
    is taken for it all the same."""

    def __enter__(self):
        machine.OWNER.acquire(machine.say)
        self.fd = os.open("/dev/cpu_dma_latency", os.O_WRONLY)
        os.write(self.fd, (0).to_bytes(4, "little"))
        return self

    def __exit__(self, *exc):
        os.close(self.fd)


class RtUnthrottled:
    """Lifts real-time throttling while open (sched_rt_runtime_us = -1, as
    root), so that a task set that needs more than the throttle's share of
    a CPU runs as the scheduler would run it; puts the value back (through
    the machine's owner, so on every path) once what the tools started has
    ended (the kernel refuses it back while deadline tasks hold more than
    that share)."""

    PATH = "/proc/sys/kernel/sched_rt_runtime_us"

    def __enter__(self):
        machine.OWNER.acquire(machine.say)
        self.change = machine.OWNER.write(self.PATH, "-1")
        return self

    def __exit__(self, *exc):
        with machine.deferred_signals():
            end_children()
            try:
                machine.OWNER.undo(self.change)
            except machine.CannotRestore as e:
                raise ChildFailed(str(e)) from None
        return False


def cpus_awake_available():
    try:
        with CpusAwake():
            return True
    except OSError:
        return False


def fifo_available():
    try:
        return subprocess.run(["chrt", "-f", "10", "true"], stdin=subprocess.DEVNULL,
                              capture_output=True).returncode == 0
    except FileNotFoundError:
        return False


def cyclictest_available():
    """cyclictest sets its scheduling policy even for SCHED_OTHER, which it
    may not do without root (or RLIMIT_RTPRIO)."""
    try:
        return subprocess.run(["cyclictest", "-q", "-t1", "-i", "1000", "-l", "1",
                               "--policy=other"], stdin=subprocess.DEVNULL,
                              capture_output=True).returncode == 0
    except FileNotFoundError:
        return False


# --- the built programs -------------------------------------------------------

HOW_TO_BUILD = ("build it first: scripts/setup bench && cmake --preset default && "
                "cmake --build --preset default (or pass --build DIR)")


def built(build, *parts):
    """The path of a built program under `build`; exits with one line that
    says how to build where it is missing."""
    path = os.path.join(os.path.abspath(build), *parts)
    if not os.access(path, os.X_OK):
        raise ChildFailed(f"{path} is missing: {HOW_TO_BUILD}")
    return path


# Where the programs with rotamo's interface are built.
_BUILT_AT = {"rotamo": ("rotamo",), "yardstick": ("bench", "yardstick"),
             "taskrun": ("bench", "taskrun")}


def built_program(build, program):
    """The built rotamo, yardstick or taskrun, as built() finds it."""
    return built(build, *_BUILT_AT[program])
