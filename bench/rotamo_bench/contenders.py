# SPDX-License-Identifier: MIT
"""The wake-up contenders and the levers, declared once: measuring, tables
and plots all read them from here.

A contender is a program, measured plain or with one lever applied from
outside. rotamo and the yardstick (bench/yardstick.cpp, the least program of
rotamo's shape) are measured by the preloaded probe; cyclictest by itself.
"""

from dataclasses import dataclass

PROGRAMS = ("rotamo", "yardstick", "cyclictest")


@dataclass(frozen=True)
class Lever:
    key: str        # in the code
    short: str      # in a contender's name: "rotamo, <short>"
    label: str      # in the tables
    programs: tuple  # the programs it is measured on
    needs: str = ""  # "fifo" or "awake": measured only where available


LEVERS = (
    Lever("slack", "slack 1 ns", "timer slack 1 ns (set by the launcher, inherited)",
          ("rotamo", "yardstick")),
    Lever("fifo", "SCHED_FIFO", "SCHED_FIFO (chrt -f 10)",
          ("rotamo", "yardstick", "cyclictest"), needs="fifo"),
    Lever("awake", "CPUs awake", "CPUs held out of deep idle (/dev/cpu_dma_latency = 0)",
          ("rotamo", "yardstick"), needs="awake"),
    Lever("timer", "POSIX timer", "a POSIX timer at each planned instant",
          ("yardstick",)),
)
LEVER = {lever.key: lever for lever in LEVERS}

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
