# SPDX-License-Identifier: MIT
"""The command line of the four tools: one parser that says a bad argument
in one line (status 2), and the types that check each option's value where
it is parsed."""

import argparse
import fractions
import math
import os
import re
import sys

from . import analysis

# The runners' limits, named where an option is parsed: a run is at most a
# day (taskrun's --seconds), a task's C and T at most an hour in µs
# (taskrun's own check, which a test holds to these), at most 16 tasks.
MAX_SECONDS = 86400
MAX_TASK_US = 3600 * 1000000
MAX_SLACK_NS = 1000000000


class Parser(argparse.ArgumentParser):
    """A bad argument is one line on standard error, naming the option and
    the value, and status 2. The description is the first sentence of the
    module's docstring, whole."""

    def __init__(self, doc, **kw):
        super().__init__(description=first_sentence(doc), **kw)

    def error(self, message):
        print(f"{self.prog}: {message}", file=sys.stderr)
        sys.exit(2)


def first_sentence(doc):
    """The first sentence of a docstring, its lines joined."""
    words = " ".join(doc.split("\n\n")[0].split())
    end = words.find(". ")
    return words if end < 0 else words[:end + 1]


def _number(kind, text):
    try:
        return kind(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None


def positive_seconds(text):
    """A length of time in seconds, more than 0 and at most MAX_SECONDS."""
    value = _number(float, text)
    if not value > 0:  # also NaN
        raise argparse.ArgumentTypeError(f"{text!r}: a length of time must be more than 0")
    if not math.isfinite(value) or value > MAX_SECONDS:
        raise argparse.ArgumentTypeError(
            f"{text!r}: a length of time is at most {MAX_SECONDS} s (a day)")
    return value


def at_least(least, what, most=None):
    """A whole number of `least` or more (and `most` or less)."""
    def parse(text):
        value = _number(int, text)
        if value < least or (most is not None and value > most):
            raise argparse.ArgumentTypeError(
                f"{text!r}: {what} must be {least} or more" if most is None else
                f"{text!r}: {what} must be {least} to {most}")
        return value
    parse.__name__ = what
    return parse


def fifo_priority(text):
    """A SCHED_FIFO priority: 1 to 99."""
    value = _number(int, text)
    if not 1 <= value <= 99:
        raise argparse.ArgumentTypeError(f"{text!r} is not a SCHED_FIFO priority (1 to 99)")
    return value


def cpus_of(listing):
    """The CPUs of a list such as "0", "0-3" or "1,4-5"."""
    cpus = set()
    for part in listing.split(","):
        first, dash, last = part.strip().partition("-")
        low, high = int(first), int(last if dash else first)
        if low > high or low < 0:
            raise ValueError(listing)
        cpus.update(range(low, high + 1))
    return cpus


def cpu_list(text):
    """A CPU list (taskset -c) of CPUs that this process may use."""
    try:
        cpus = cpus_of(text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a CPU list such as 0, 0-3 or 1,4-5") from None
    outside = sorted(cpus - os.sched_getaffinity(0))
    if outside:
        raise argparse.ArgumentTypeError(
            f"{text!r}: this process may not use CPU {', '.join(map(str, outside))} "
            f"(it may use {listing(os.sched_getaffinity(0))})")
    return text


def listing(cpus):
    """A set of CPUs as a CPU list, e.g. {0, 1, 2, 5} as 0-2,5."""
    parts, run = [], []
    for cpu in sorted(cpus):
        if run and cpu == run[-1] + 1:
            run.append(cpu)
            continue
        if run:
            parts.append(f"{run[0]}-{run[-1]}" if len(run) > 1 else str(run[0]))
        run = [cpu]
    if run:
        parts.append(f"{run[0]}-{run[-1]}" if len(run) > 1 else str(run[0]))
    return ",".join(parts)


def task(text):
    """C,T[,J][,d=D] as an analysis.Task: run time, period, release jitter
    (0 unless given) and relative deadline (the period unless given)."""
    form = "C,T[,J][,d=D]"
    try:
        fields = [x.strip() for x in text.split(",")]
        deadline = [x for x in fields[2:] if x.startswith("d=")]
        bare = [x for x in fields if not x.startswith("d=")]
        if len(deadline) > 1 or len(bare) not in (2, 3) or fields[:2] != bare[:2]:
            raise ValueError
        numbers = [_whole_us(x) for x in bare]
        if deadline:
            numbers += [0] * (3 - len(numbers)) + [_whole_us(deadline[0][2:])]
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not {form} (whole numbers in one unit, or times such as 10ms, "
            "500us, 1s)") from None
    try:
        return analysis.Task(*numbers)
    except ValueError as e:
        raise argparse.ArgumentTypeError(f"{text!r}: {e}") from None


def run_task(text):
    """A task to run, as task() takes it, in µs: C and T at most an hour."""
    x = task(text)
    if max(x.c, x.t) > MAX_TASK_US:
        raise argparse.ArgumentTypeError(
            f"{text!r}: a task to run has C and T of at most {MAX_TASK_US} µs (an hour)")
    return x


# A time of a task with its unit: 10ms, 500us (or µs), 1s, 0.5ms; a bare
# number is µs (or, for bench/analyse, the one unit of the whole set).
_TIME = re.compile(r"(-?\d+(?:\.\d+)?)(us|µs|ms|s)?")
_US_IN = {None: 1, "us": 1, "µs": 1, "ms": 1000, "s": 1000000}


def _whole_us(field):
    """A field of a task as whole µs; ValueError where it is not one."""
    m = _TIME.fullmatch(field.strip())
    if not m:
        raise ValueError(field)
    if m.group(2) is None and "." in m.group(1):
        raise ValueError(field)  # a bare number is a whole one
    value = fractions.Fraction(m.group(1)) * _US_IN[m.group(2)]
    if value.denominator != 1:
        raise ValueError(field)  # not a whole µs
    return int(value)


def policy(text):
    """A scheduling policy of the analysis: rm, dm, one-priority or edf."""
    if text not in analysis.POLICIES:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a policy: {', '.join(analysis.POLICIES)}")
    return text


def sweep(text):
    """LO,HI,N: N scaling factors evenly from LO to HI, 0 < LO <= HI, N >= 1
    (N = 1: LO alone, then LO = HI)."""
    try:
        lo, hi, n = text.split(",")
        lo, hi, n = float(lo), float(hi), int(n)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not LO,HI,N (two scaling factors and a count, e.g. 0.8,1.0,5)"
        ) from None
    if not (0 < lo <= hi <= 10 and 1 <= n <= 100) or (n == 1 and lo != hi):
        raise argparse.ArgumentTypeError(
            f"{text!r}: a sweep needs 0 < LO <= HI <= 10 and 1 <= N <= 100 (LO = HI for N = 1)")
    return [lo] if n == 1 else [round(lo + (hi - lo) * k / (n - 1), 6) for k in range(n)]


def values_attached(argv, options=("--task",)):
    """--task V as --task=V, so that a value that begins with a minus sign
    (-1,4) is taken as the option's value and judged as one."""
    out, args = [], list(argv)
    while args:
        a = args.pop(0)
        if a in options and args and args[0].startswith("-") and args[0][1:2].isdigit():
            a = f"{a}={args.pop(0)}"
        out.append(a)
    return out
