# SPDX-License-Identifier: MIT
"""Statistics of samples: percentiles, summaries, and ratios measured round by
round."""

import statistics


def percentile(values, p):
    """The p-th percentile, nearest rank; NaN for no values."""
    v = sorted(values)
    if not v:
        return float("nan")
    return v[min(len(v) - 1, max(0, round(p / 100 * (len(v) - 1))))]


def describe(values):
    """Count, median, p99 and maximum of `values`."""
    v = sorted(values)
    return {"n": len(v), "median": percentile(v, 50), "p99": percentile(v, 99),
            "max": v[-1] if v else float("nan")}


def round_medians(rounds):
    """The median of each round, a round being {thread: [samples]}."""
    return [statistics.median([x for t in per.values() for x in t]) for per in rounds]


def ratio(a_rounds, b_rounds):
    """The ratio of medians, round by round: its median, min and max."""
    rs = [a / b for a, b in zip(round_medians(a_rounds), round_medians(b_rounds)) if b]
    if not rs:
        return {"median": float("nan"), "min": float("nan"), "max": float("nan")}
    return {"median": statistics.median(rs), "min": min(rs), "max": max(rs)}
