# SPDX-License-Identifier: MIT
"""What the textbook analysis says of rotamo's task set on one CPU, beside
what the kernel ran: response-time bounds, and the order in which the
threads finish at the instants they share.

Response-time analysis for fixed priorities (Joseph and Pandya; Audsley et
al.): with tasks in priority order, each with a worst-case run time C and a
period T (its deadline), the worst-case response time R of a task is the
least fixed point of

    R = C + sum over the tasks of higher priority of ceil(R / T_j) * C_j,

found by iterating from R = C + sum of the higher C_j. Assumptions: one CPU,
no blocking, zero release jitter, every job released at its planned instant.
"""


def _ceil_div(a, b):
    return -(-a // b)


def fixed_priority_bounds(tasks):
    """`tasks`: (name, C, T) in priority order, the highest first, in one
    integer unit. Returns name -> R, or None where R would pass T."""
    bounds = {}
    for i, (name, c, t) in enumerate(tasks):
        higher = tasks[:i]
        r = c + sum(cj for _, cj, _ in higher)
        while r is not None:
            following = c + sum(_ceil_div(r, tj) * cj for _, cj, tj in higher)
            if following == r:
                break
            r = following if following <= t else None
        bounds[name] = r if r is not None and r <= t else None
    return bounds


def equal_priority_fifo_bounds(tasks):
    """One priority for all, FIFO among equals, every thread released at a
    shared instant: a job may find every other job released at that instant
    ahead of it, so R = the sum of all C (its own included), as long as that
    sum stays within the shortest period (no second release meanwhile);
    None beyond it."""
    total = sum(c for _, c, _ in tasks)
    shortest = min(t for _, _, t in tasks)
    return {name: total if total <= shortest else None for name, _, _ in tasks}


def shared_instant_orders(rows):
    """At each planned instant that two or three threads share: whether they
    finished in priority order (the shorter period, the higher index, first)
    and whether in the order they were woken. Returns (shared instants, in
    priority order, in wake order)."""
    at = {}
    for r in rows:
        at.setdefault(r["planned_ns"], []).append(r)
    shared = by_priority = by_wake = 0
    for jobs in at.values():
        if len(jobs) < 2:
            continue
        shared += 1
        finished = [r["thread"] for r in sorted(jobs, key=lambda r: r["finished_ns"])]
        woken = [r["thread"] for r in sorted(jobs, key=lambda r: r["woken_ns"])]
        by_priority += finished == sorted(finished, reverse=True)
        by_wake += finished == woken
    return shared, by_priority, by_wake
