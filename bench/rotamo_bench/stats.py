# SPDX-License-Identifier: MIT
"""Statistics of samples, with one definition of a percentile for every
figure the tools print.

The p-th percentile of n samples is the nearest rank: the ⌈p/100 · n⌉-th
smallest (the smallest for p = 0). The median is the 50th percentile: the
middle sample of an odd count, the lower of the two middle ones of an even
count; never an average of two samples."""

import math
from fractions import Fraction


def percentile(values, p):
    """The p-th percentile (0 <= p <= 100), nearest rank; NaN for no values."""
    v = sorted(values)
    if not v:
        return float("nan")
    # Exact for any p as written: 99.9 is 999/10, not the float nearest it.
    rank = max(1, math.ceil(Fraction(str(p)) * len(v) / 100))
    return v[min(rank, len(v)) - 1]


def median(values):
    return percentile(values, 50)


def describe(values):
    """Count, median, p99 and maximum of `values`."""
    v = sorted(values)
    return {"n": len(v), "median": percentile(v, 50), "p99": percentile(v, 99),
            "max": v[-1] if v else float("nan")}


def round_medians(rounds):
    """The median of each round, a round being {thread: [samples]}."""
    return [median([x for t in per.values() for x in t]) for per in rounds]


def ratio(a_rounds, b_rounds):
    """The ratio of medians, round by round: its median, min and max."""
    rs = [a / b for a, b in zip(round_medians(a_rounds), round_medians(b_rounds)) if b]
    if not rs:
        return {"median": float("nan"), "min": float("nan"), "max": float("nan")}
    return {"median": median(rs), "min": min(rs), "max": max(rs)}
