# SPDX-License-Identifier: MIT
"""One CPU as a scheduling domain of its own, for SCHED_DEADLINE on one CPU:
a deadline task's CPUs must span its root domain, so a task set pinned to
one CPU needs an exclusive cpuset partition of that CPU.

ExclusiveCpu(cpu) makes it as root, where the machine has a cpuset
hierarchy, and removes it on every path out of the `with` block (killing
what still runs in it first):
  - cgroup v2: a child cgroup with cpuset.cpus = CPU and
    cpuset.cpus.partition = root (the cpuset controller enabled in the root
    cgroup's subtree_control for it, and disabled again if it was not);
  - cgroup v1: a child cpuset with cpu_exclusive = 1 and a sibling with the
    other CPUs, the root cpuset's sched_load_balance at 0 meanwhile (the
    kernel then makes one scheduling domain of each; the sibling keeps the
    other CPUs balanced), as the kernel's sched-deadline document shows;
    every task of the root cpuset moved into the sibling for the run (each
    with its own CPUs again once back), so that the CPU runs the set alone
    but for the kernel threads that cannot move (the CPU's own among them).
Where it cannot, `made` is False and `why` says why; nothing is left. Each
change goes through the machine's owner (machine.py), so that what a killed
run made is removed by the next."""

import os

from . import machine
from . import options as opt


_read, _write = machine.read, machine.write_file


class ExclusiveCpu:
    def __init__(self, cpu, name=None):
        self.cpu = int(cpu)
        self.name = name or f"{machine.PARTITION_PREFIX}{os.getpid()}"
        self.made, self.why, self.where = False, None, None
        self.moved, self.stayed = None, {}  # tasks moved off the CPU (cgroup v1)
        self.rest_tasks = None  # the tasks file of the sibling with the other CPUs (v1)
        self._changes = []  # what puts the machine back, newest last

    # -- the partition --------------------------------------------------------

    def __enter__(self):
        if os.geteuid() != 0:
            self.why = "an exclusive cpuset partition needs root"
            return self
        # The lock is let go at the end where the partition took it (a
        # caller of its own, as a test); a tool holds it for its whole run.
        self._took = not machine.OWNER.held
        try:
            machine.OWNER.acquire(machine.say)
            mounts = machine.cgroup_mounts()
            v2 = [m for m in mounts if m[0] == "cgroup2"
                  and "cpuset" in _read(os.path.join(m[1], "cgroup.controllers")).split()]
            v1 = [m for m in mounts if m[0] == "cgroup" and "cpuset" in m[2]]
            if v2:
                self._make_v2(v2[0][1])
            elif v1:
                self._make_v1(v1[0][1])
            else:
                self.why = "this machine has no cpuset hierarchy (cgroup v2 or v1)"
        except OSError as e:
            self.why = (f"cannot make an exclusive cpuset partition of CPU {self.cpu}: "
                        f"{e.filename}: {e.strerror}")
            self._put_back()
        return self

    def __exit__(self, *exc):
        self._put_back()
        if getattr(self, "_took", False) and not machine.OWNER.changes:
            machine.OWNER.release()
        return False

    def _make_v2(self, root):
        control = os.path.join(root, "cgroup.subtree_control")
        if "cpuset" not in _read(control).split():
            self._changes.append(machine.OWNER.write(control, "+cpuset", undo="-cpuset"))
        where = os.path.join(root, self.name)
        self._changes.append(machine.OWNER.mkdir(where))
        _write(os.path.join(where, "cpuset.cpus"), str(self.cpu))
        _write(os.path.join(where, "cpuset.cpus.partition"), "root")
        state = _read(os.path.join(where, "cpuset.cpus.partition"))
        if state != "root":
            raise OSError(0, state, os.path.join(where, "cpuset.cpus.partition"))
        self.made, self.where = True, where

    def _make_v1(self, root):
        cpus = opt.cpus_of(_read(os.path.join(root, "cpuset.cpus")))
        mems = _read(os.path.join(root, "cpuset.mems"))
        if self.cpu not in cpus or len(cpus) < 2:
            self.why = (f"CPU {self.cpu} cannot have a scheduling domain of its own here "
                        f"(the cpuset's CPUs: {opt.listing(cpus)})")
            return
        for name, mine, exclusive in ((self.name, {self.cpu}, True),
                                      (self.name + "-rest", cpus - {self.cpu}, False)):
            where = os.path.join(root, name)
            self._changes.append(machine.OWNER.mkdir(where, None if exclusive else root))
            _write(os.path.join(where, "cpuset.cpus"), opt.listing(mine))
            _write(os.path.join(where, "cpuset.mems"), mems)
            if exclusive:
                _write(os.path.join(where, "cpuset.cpu_exclusive"), "1")
                self.where = where
        balance = os.path.join(root, "cpuset.sched_load_balance")
        self._changes.append(machine.OWNER.write(balance, "0"))
        # Every task of the root cpuset, which spans the CPU, into the
        # sibling for the run: the CPU is the set's, but for what cannot move.
        rest = os.path.join(root, self.name + "-rest")
        self.stayed, self.moved = machine.OWNER.shelter(root, rest, {self.cpu})
        self.rest_tasks = os.path.join(rest, "tasks")
        self._changes.append(machine.OWNER.changes[-1])
        self.made = True

    def isolation(self):
        """What else may run on the partition's CPU, in words."""
        if self.moved is None:
            return "the other tasks kept off it by the partition"
        stayed = sum(self.stayed.values())
        return (f"{self.moved} tasks moved off it for the run" + (
            f"; {stayed} kernel threads that may run there cannot move and stay: "
            + ", ".join(sorted(self.stayed)[:6]) + (", …" if len(self.stayed) > 6 else "")
            if stayed else ""))

    def _put_back(self):
        while self._changes:
            try:
                machine.OWNER.undo(self._changes.pop())
            except machine.CannotRestore:
                pass  # said by the owner's restore at the tool's end

    # -- joining it -----------------------------------------------------------

    def join(self):
        """A preexec function that moves the child into the partition before
        it execs; every thread it then creates is in it."""
        procs = os.path.join(self.where, "cgroup.procs")

        def move():
            _write(procs, str(os.getpid()))
        return move
