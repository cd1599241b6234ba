# SPDX-License-Identifier: MIT
"""The one owner of every change the bench tools make to the machine: a
sysctl written, a cpuset made, tracefs mounted. Nothing else writes them.

Before its first change a tool takes the machine's lock (flock on LOCK in
STATE, /run/rotamo-bench), so that two runs never change or measure the
machine at once: a second run waits, and says once for which pid. Each
change is written into the record (RECORD) before it is made, with what
puts it back; restore() undoes them newest first with SIGINT, SIGTERM and
SIGHUP blocked, so that no second signal cuts it short, and removes the
record. A run killed with SIGKILL leaves its record behind: the next tool
that takes the lock (or bench/doctor --restore) puts the machine back from
it, and bench/doctor names the dead pid meanwhile.

Only root changes the machine; without root there is no lock to take and
nothing is recorded. ROTAMO_BENCH_STATE names another folder for STATE (a
test's, over files that stand in for the kernel's), which any user may own."""

import errno
import fcntl
import json
import os
import signal
import subprocess
import sys
import time

STATE = os.environ.get("ROTAMO_BENCH_STATE", "/run/rotamo-bench")
OWN_STATE = "ROTAMO_BENCH_STATE" in os.environ
LOCK, RECORD = "lock", "record.json"
RECORD_VERSION = 1
DEFERRED = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}

# How long a value the kernel refuses back is tried again (it refuses the
# throttle while deadline tasks still hold more than it would allow).
PUT_BACK_S = 5.0


class CannotRestore(Exception):
    """A change could not be put back; the message says which and how."""


def read(path):
    """A kernel file's text, stripped."""
    with open(path) as f:
        return f.read().strip()


def write_file(path, text):
    """Writes `text` into a kernel file (a cgroup's own, which goes with it;
    a change that must come back goes through Owner.write)."""
    with open(path, "w") as f:
        f.write(text)


_read, _write = read, write_file


def may_change():
    """Whether this process changes the machine: root, or a test's state."""
    return os.geteuid() == 0 or OWN_STATE


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


class Owner:
    """The changes of this process, under the machine's lock."""

    def __init__(self, state=None, prog="bench"):
        self.state = state or STATE
        self.prog = prog
        self._lock = None  # the locked file, while held
        self.changes = []  # what this process changed, oldest first

    # -- the lock ---------------------------------------------------------------

    @property
    def held(self):
        return self._lock is not None

    def holder(self):
        """(prog, pid) of the process named in the lock file, or None."""
        try:
            said = json.loads(_read(os.path.join(self.state, LOCK)) or "null")
            return said["prog"], int(said["pid"])
        except (OSError, ValueError, TypeError, KeyError):
            return None

    def acquire(self, say=None):
        """Takes the machine's lock (a no-op when held or without root),
        waiting for a run that holds it; then puts back what a dead run
        left. `say` gets the lines for the user."""
        if self.held or not may_change():
            return
        os.makedirs(self.state, mode=0o755, exist_ok=True)
        fd = os.open(os.path.join(self.state, LOCK), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC,
                     0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            if say:
                who = self.holder()
                say(f"waiting for {who[0]} (pid {who[1]}), which is using this machine"
                    if who else "waiting for another bench run, which is using this machine")
            fcntl.flock(fd, fcntl.LOCK_EX)
        os.ftruncate(fd, 0)
        os.pwrite(fd, json.dumps({"prog": self.prog, "pid": os.getpid()}).encode(), 0)
        self._lock = fd
        left = self.stale()
        if left:
            with deferred_signals():
                try:
                    self._undo_all(left["changes"])
                    said = (f"put back what {left['prog']} (pid {left['pid']}) left changed: "
                            + "; ".join(describe(c) for c in reversed(left["changes"])))
                except CannotRestore as e:
                    said = f"what {left['prog']} (pid {left['pid']}) left changed: {e}"
                if not left["changes"]:
                    said = (f"{os.path.join(self.state, RECORD)} held no record it could read: "
                            "removed (bench/doctor says what else a run may have left)")
                os.unlink(os.path.join(self.state, RECORD))
            if say:
                say(said)
        # A partition no record holds (its record unreadable, or a run's
        # from before records): its tasks back to the parent, it removed.
        for where in gone_partitions():
            said = _remove_left_partition(where)
            if say:
                say(said)

    def stale(self):
        """The record of a run that is no longer there, or None. Only
        meaningful with the lock held, or where no one holds it."""
        try:
            left = json.loads(_read(os.path.join(self.state, RECORD)))
        except FileNotFoundError:
            return None
        except (OSError, ValueError):
            return {"prog": "a bench tool", "pid": "?", "changes": []}
        if not isinstance(left, dict) or not isinstance(left.get("changes"), list):
            return {"prog": "a bench tool", "pid": "?", "changes": []}
        if left.get("pid") == os.getpid():
            return None
        return left

    def release(self):
        if self._lock is not None:
            os.close(self._lock)
            self._lock = None

    # -- the changes --------------------------------------------------------------

    def _save(self):
        path = os.path.join(self.state, RECORD)
        if not self.changes:
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
            return
        tmp = path + ".new"
        _write(tmp, json.dumps({"version": RECORD_VERSION, "prog": self.prog,
                                "pid": os.getpid(), "changes": self.changes}))
        os.replace(tmp, path)

    def _change(self, change, do):
        """Records `change`, then makes it; returns the change, for undo()."""
        self.acquire()
        if not self.held:
            raise PermissionError(errno.EPERM, "changing the machine needs root",
                                  change.get("path"))
        self.changes.append(change)
        self._save()
        try:
            do()
        except BaseException:
            self.changes.remove(change)
            self._save()
            raise
        return change

    def write(self, path, value, undo=None):
        """Writes `value` into the kernel's file `path`; put back by writing
        what it held, or `undo` (for a file such as subtree_control, whose
        "+cpuset" is taken back by "-cpuset")."""
        before = _read(path) if undo is None else undo
        return self._change({"kind": "write", "path": path, "before": before},
                            lambda: _write(path, value))

    def mkdir(self, path, home=None):
        """A cgroup folder, removed at the end: what runs in it then is
        killed first, or with `home` (a cgroup folder) moved there."""
        change = {"kind": "cgroup", "path": path}
        if home is not None:
            change["home"] = home
        return self._change(change, lambda: os.mkdir(path))

    def shelter(self, home, shelter, cpus=None):
        """Moves every thread of the v1 cpuset `home` into the cpuset
        `shelter` for the run, and back at the end. The kernel gives a
        moved thread its new cpuset's CPUs, so each thread's own CPUs are
        recorded first and set again once it is back. Returns the comms of
        the threads that cannot move (kernel threads) and may run
        on `cpus` (any CPU without it), with how many of each, and how
        many moved."""
        affinity = {}
        for tid in _read(os.path.join(home, "tasks")).split():
            try:
                affinity[tid] = [sorted(os.sched_getaffinity(int(tid))), _start_time(tid)]
            except OSError:
                pass  # gone already
        change = {"kind": "moved", "path": shelter, "home": home, "affinity": affinity}
        stay, moved = {}, 0

        def do():
            nonlocal moved
            into = os.path.join(shelter, "tasks")
            for _ in range(3):  # and those forked meanwhile
                left = [t for t in _read(os.path.join(home, "tasks")).split() if t not in stay]
                if not left:
                    break
                for tid in left:
                    try:
                        _write(into, tid)
                        moved += 1
                    except OSError as e:
                        if e.errno != errno.ESRCH:
                            stay[tid] = _comm(tid)
        self._change(change, do)
        names = {}
        for tid, comm in stay.items():
            try:
                if cpus is None or os.sched_getaffinity(int(tid)) & set(cpus):
                    names[comm] = names.get(comm, 0) + 1
            except OSError:
                pass  # gone
        return names, moved

    def mount(self, fstype, where):
        """Mounts `fstype` at `where`; unmounted at the end."""
        def do():
            p = subprocess.run(["mount", "-t", fstype, "nodev", where], capture_output=True,
                               text=True, stdin=subprocess.DEVNULL)
            if p.returncode:
                raise OSError(errno.EPERM, p.stderr.strip() or "mount failed", where)
        return self._change({"kind": "mount", "path": where, "fstype": fstype}, do)

    def undo(self, change):
        """Puts back one change now (signals deferred meanwhile)."""
        if change not in self.changes:
            return
        with deferred_signals():
            _undo_one(change)  # one that fails stays recorded, for restore()
            self.changes.remove(change)
            self._save()

    def _undo_all(self, changes):
        errors = []
        for change in reversed(changes):
            try:
                _undo_one(change)
            except CannotRestore as e:
                errors.append(str(e))
        if errors:
            raise CannotRestore("; ".join(errors))

    def restore(self):
        """Puts back every change of this process, newest first, and lets the
        lock go. Signals stay blocked afterwards: the caller is ending."""
        block_signals()
        try:
            self._undo_all(self.changes)
        finally:
            self.changes = []
            if self.held:
                self._save()
            self.release()


def _undo_one(change):
    kind, path = change.get("kind"), change.get("path")
    try:
        if kind == "write":
            deadline = time.monotonic() + PUT_BACK_S
            while True:
                try:
                    _write(path, change["before"])
                    return
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.1)
        elif kind == "cgroup":
            _remove_cgroup(path, change.get("home"))
        elif kind == "moved":
            _move_back(change)
        elif kind == "mount" and os.path.ismount(path):
            subprocess.run(["umount", path], capture_output=True, stdin=subprocess.DEVNULL,
                           check=True)
    except FileNotFoundError:
        if kind != "write":
            return  # already gone
        raise CannotRestore(f"cannot put back {path} = {change['before']}: it is gone")
    except (OSError, subprocess.CalledProcessError, KeyError) as e:
        raise CannotRestore(f"cannot put back {describe(change)} ({e}): put it back by hand")


def _remove_cgroup(where, home=None):
    """Ends whatever still runs in the cgroup `where` (or with `home`, moves
    it there), then removes it."""
    procs = os.path.join(where, "cgroup.procs")
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        left = [int(p) for p in _read(procs if home is None else
                                      os.path.join(where, "tasks")).split()]
        if not left:
            break
        for pid in left:
            try:
                if home is None:
                    os.kill(pid, signal.SIGKILL)
                else:
                    _write(os.path.join(home, "tasks"), str(pid))
            except (ProcessLookupError, OSError):
                pass
        time.sleep(0.05)
    os.rmdir(where)


def cgroup_mounts():
    """(type, mount point, options) of each cgroup hierarchy."""
    out = []
    with open("/proc/mounts") as f:
        for line in f:
            _, where, kind, options = line.split()[:4]
            if kind in ("cgroup", "cgroup2"):
                out.append((kind, where, options.split(",")))
    return out


PARTITION_PREFIX = "rotamo-edf-"  # then the pid of the run that made it


def gone_partitions():
    """The cpusets of EDF partitions (and their siblings) whose run is
    gone: the folders named PARTITION_PREFIX + PID in the cpuset (v1) or
    cgroup (v2) hierarchy's top."""
    found = []
    for kind, where, options in cgroup_mounts():
        if kind == "cgroup" and "cpuset" not in options:
            continue
        try:
            names = os.listdir(where)
        except OSError:
            continue
        for name in sorted(names):
            pid = name[len(PARTITION_PREFIX):].split("-")[0]
            if name.startswith(PARTITION_PREFIX) and pid.isdigit() and not alive(int(pid)):
                found.append(os.path.join(where, name))
    return found


def _remove_left_partition(where):
    """Moves what runs in the partition `where` to its parent and removes
    it; what was done, in words."""
    parent = os.path.dirname(where)
    v1 = os.path.exists(os.path.join(where, "tasks"))
    members, into = (("tasks", "tasks") if v1 else ("cgroup.procs", "cgroup.procs"))
    for _ in range(5):
        try:
            left = _read(os.path.join(where, members)).split()
        except OSError:
            break
        if not left:
            break
        for tid in left:
            try:
                _write(os.path.join(parent, into), tid)
            except OSError:
                pass
    try:
        os.rmdir(where)
    except OSError as e:
        return (f"cannot remove the cpuset {where}, left by a run that is gone ({e.strerror}): "
                "remove it by hand")
    return (f"removed the cpuset {where}, left by a run that is gone, its tasks moved to "
            f"{parent} (no record kept their own CPUs or what else that run changed)")


def _start_time(tid):
    """When thread `tid` started (clock ticks since boot): a tid the
    kernel gave again later is not the thread recorded."""
    with open(f"/proc/{tid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])


def _comm(tid):
    try:
        with open(f"/proc/{tid}/comm") as f:
            return f.read().strip()
    except OSError:
        return f"task {tid}"


def _move_back(change):
    """Puts the threads that shelter() moved back into their cpuset, and
    their own CPUs back, where the thread is still the one recorded."""
    shelter, home = change["path"], change["home"]
    if os.path.isdir(shelter):
        for _ in range(5):
            left = _read(os.path.join(shelter, "tasks")).split()
            if not left:
                break
            for tid in left:
                try:
                    _write(os.path.join(home, "tasks"), tid)
                except OSError:
                    pass
    for tid, (cpus, started) in change["affinity"].items():
        try:
            if _start_time(tid) == started:
                os.sched_setaffinity(int(tid), cpus)
        except OSError:
            pass  # gone, or one whose CPUs no one may set


def describe(change, undone=True):
    """A change in words: as put back, or (`undone` False) as it stands."""
    kind, path = change.get("kind"), change.get("path")
    if kind == "write":
        return (f"{path} back to {change.get('before')}" if undone else
                f"{path} (it held {change.get('before')})")
    if kind == "cgroup":
        return f"the cpuset {path} " + ("removed" if undone else "made")
    if kind == "moved":
        return (f"the tasks of {change.get('home')} " + ("moved back, their CPUs as they were"
                                                         if undone else f"moved into {path}"))
    if kind == "mount":
        return (f"{change.get('fstype', 'the file system')} at {path} "
                + ("unmounted" if undone else "mounted"))
    return f"an unknown change {change!r}"


def block_signals():
    signal.pthread_sigmask(signal.SIG_BLOCK, DEFERRED)


class deferred_signals:
    """SIGINT, SIGTERM and SIGHUP held while the block runs, delivered after."""

    def __enter__(self):
        self.before = signal.pthread_sigmask(signal.SIG_BLOCK, DEFERRED)
        return self

    def __exit__(self, *exc):
        signal.pthread_sigmask(signal.SIG_SETMASK, self.before)
        return False


def left_behind(state=None):
    """What a run that is gone left changed, for bench/doctor: (prog, pid,
    changes), or None. A run that still holds the lock is not gone."""
    owner = Owner(state)
    path = os.path.join(owner.state, LOCK)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        fd = None
    try:
        if fd is not None:
            try:
                fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
            except BlockingIOError:
                return None  # a run holds it: its changes are its own
        left = owner.stale()
        if not left:
            return None
        return left.get("prog"), left.get("pid"), left.get("changes", [])
    finally:
        if fd is not None:
            os.close(fd)


# This process's owner: every tool's changes go through it.
OWNER = Owner()


def say(text):
    """One line for the user on standard error, under the tool's name."""
    print(f"{OWNER.prog}: {text}", file=sys.stderr, flush=True)


def put_back_left():
    """Where a run that is gone left the machine changed (its record, or a
    partition of its name), takes the lock (which puts it back, saying so)
    and lets it go again; nothing without root or where nothing was left."""
    if may_change() and (left_behind(OWNER.state) or gone_partitions()):
        OWNER.acquire(say)
        OWNER.release()
