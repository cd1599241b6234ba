# SPDX-License-Identifier: MIT
"""The wake-up contenders and the levers, declared once: measuring, tables
and plots all read them from here.

A contender is a program, measured plain or with one lever applied from
outside. rotamo and the yardstick (bench/yardstick.cpp, the least program of
rotamo's shape) are measured by the preloaded probe; cyclictest by itself.

A lever declares, for each program it applies to, how it is applied: as
arguments after the program's own, as a launcher before it, as a set-up in
the child before the exec, or as a context held around the run. Its value
(a priority, a slack, a CPU list) fills "{value}" in those. Measuring applies
levers only through launch(), so a new entry here is applied where it is
measured.
"""

import contextlib
from dataclasses import dataclass, field

from . import driver as drv

PROGRAMS = ("rotamo", "yardstick", "cyclictest")


@dataclass(frozen=True)
class Application:
    args: tuple = ()       # after the program's own arguments
    prefix: tuple = ()     # a launcher before the program
    preexec: object = None  # value -> a function run in the child before the exec
    context: object = None  # value -> a context manager held around the run


@dataclass(frozen=True)
class Lever:
    key: str        # in the code
    short: str      # in a contender's name: "rotamo, <short>"
    label: str      # in the tables
    applied: dict = field(default_factory=dict)  # program -> Application
    value: object = None  # the value bench/run measures it with
    needs: str = ""  # "fifo" or "awake": measured only where available
    contender: bool = True  # measured by bench/run (else only an option of schedule)

    @property
    def programs(self):
        return tuple(self.applied) if self.contender else ()


_FIFO = Application(prefix=("chrt", "-f", "{value}"))
_SLACK = Application(preexec=drv.low_slack)
_AWAKE = Application(context=lambda _value: drv.CpusAwake())
_PIN = Application(prefix=("taskset", "-c", "{value}"))

LEVERS = (
    Lever("slack", "slack 1 ns", "timer slack 1 ns (set by the launcher, inherited)",
          {"rotamo": _SLACK, "yardstick": _SLACK, "taskrun": _SLACK}, value=1),
    # cyclictest sets its own policy: the later --policy wins over --policy=other.
    Lever("fifo", "SCHED_FIFO", "SCHED_FIFO (chrt -f 10)",
          {"rotamo": _FIFO, "yardstick": _FIFO,
           "cyclictest": Application(args=("--policy=fifo", "-p", "{value}"))},
          value=10, needs="fifo"),
    Lever("awake", "CPUs awake", "CPUs held out of deep idle (/dev/cpu_dma_latency = 0)",
          {"rotamo": _AWAKE, "yardstick": _AWAKE, "taskrun": _AWAKE}, needs="awake"),
    Lever("timer", "POSIX timer", "a POSIX timer at each planned instant",
          {"yardstick": Application(args=("--timer",))}),
    Lever("pin", "pinned", "pinned to CPUs (taskset -c)",
          {"rotamo": _PIN, "yardstick": _PIN, "taskrun": _PIN}, contender=False),
    Lever("unthrottled", "unthrottled", "real-time throttling lifted",
          {p: Application(context=lambda _value: drv.RtUnthrottled())
           for p in ("rotamo", "yardstick", "taskrun")}, contender=False),
)
LEVER = {lever.key: lever for lever in LEVERS}


@dataclass
class Launch:
    """A program's command with its levers applied."""
    argv: list
    prefix: list = field(default_factory=list)
    preexecs: list = field(default_factory=list)
    contexts: list = field(default_factory=list)  # context-manager factories

    def preexec(self):
        """One function for Popen's preexec_fn, or None."""
        if not self.preexecs:
            return None
        steps = list(self.preexecs)

        def run_all():
            for step in steps:
                step()
        return run_all

    def held(self):
        """The contexts around the run, entered together."""
        stack = contextlib.ExitStack()
        for make in self.contexts:
            stack.enter_context(make())
        return stack


def launch(program, argv, levers=()):
    """`argv` of `program` with `levers` applied: each a key, or (key, value)
    for another value than the declared one."""
    out = Launch(list(argv))
    for item in levers:
        key, value = item if isinstance(item, tuple) else (item, LEVER[item].value)
        app = LEVER[key].applied.get(program)
        if app is None:
            raise ValueError(f"the lever {key} does not apply to {program}")
        out.argv += [a.format(value=value) for a in app.args]
        out.prefix += [a.format(value=value) for a in app.prefix]
        if app.preexec:
            out.preexecs.append(app.preexec(value))
        if app.context:
            out.contexts.append(lambda app=app, value=value: app.context(value))
    return out


# The contenders drawn in the CDF plot, as (program, lever key or None).
PLOTTED = (("rotamo", None), ("yardstick", None), ("cyclictest", None),
           ("rotamo", "fifo"), ("cyclictest", "fifo"), ("rotamo", "slack"))


def name(program, lever=None):
    """A contender's name, as results.json keys it."""
    return program if lever is None else f"{program}, {LEVER[lever].short}"


# What a program needs to run at all, beyond rotamo's own: cyclictest sets
# its scheduling policy even for SCHED_OTHER (root, or RLIMIT_RTPRIO).
PROGRAM_NEEDS = {"cyclictest": "cyclictest"}


def contenders(available):
    """name -> (program, lever key or None), for every contender whose program
    and lever are available (`available`: the set of "fifo", "awake",
    "cyclictest" that are)."""
    programs = [p for p in PROGRAMS if PROGRAM_NEEDS.get(p, "") in available | {""}]
    out = {name(p): (p, None) for p in programs}
    for lever in LEVERS:
        if lever.needs and lever.needs not in available:
            continue
        for p in lever.programs:
            if p in programs:
                out[name(p, lever.key)] = (p, lever.key)
    return out


LEFT_OUT = {"cyclictest": "cyclictest (it needs root: it sets its scheduling policy)",
            "fifo": "the SCHED_FIFO rows (they need root or CAP_SYS_NICE)",
            "awake": "the CPUs-awake rows (they need write access to /dev/cpu_dma_latency)"}
