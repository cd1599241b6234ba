# SPDX-License-Identifier: MIT
"""Schedulability analysis of periodic tasks on one CPU: the utilisation
tests every course starts with, and the worst-case response time of each
task under one of two models.

A task is (C, T, J) in one integer unit: its worst-case run time, its
period (also its deadline) and its release jitter, the most by which a job
is released after its planned instant. Every response time here is measured
from the planned instant, so it holds the jitter.

Models:
  - "rate-monotonic": preemptive fixed priorities, the shorter period the
    higher (ties: the task given first is higher). The worst-case response
    of a task is R = J + w, with w the least fixed point of
        w = C + Σ over the tasks of higher priority of ⌈(w + J_j) / T_j⌉ · C_j
    (Joseph and Pandya; Audsley et al.; Tindell's release jitter). Where
    that R passes T, the task's next job joins the busy period, and R is
    the largest over the jobs q = 0, 1, … of that period:
        w_q = (q + 1) · C + Σ ⌈(w_q + J_j) / T_j⌉ · C_j,  R_q = J + w_q − q · T,
    up to the first q whose R_q is within T.
  - "one-priority": every task at one priority, FIFO among equals (a job
    runs to its end once it has the CPU; ties at one instant in any order).
    A job waits for all the work released before it in its busy period, so
        R = J + max over L >= 0 of (Σ over every task of
                                    (⌊(L + J_j) / T_j⌋ + 1) · C_j − L),
    the maximum taken at L = 0 or where a release may fall (L = k · T_j − J_j)
    within the longest busy period.

  - "edf": earliest deadline first, the deadline the period: on one CPU
    the set is schedulable exactly when U <= 1 (Liu and Layland), release
    jitter aside; no response-time bound is computed for it (R is None),
    and every task meets its deadline exactly when the set is schedulable.

All assume one CPU, no blocking and no overhead. R is None (no bound)
where the utilisation of the task and every task that may run ahead of it
passes 1, or is exactly 1 with release jitter among them: its busy period
need not end. At a utilisation of exactly 1 without jitter the busy period
ends (at the hyperperiod at the latest), and R is solved there too.

Liu and Layland's bound n(2^(1/n) − 1) and the hyperbolic bound
Π(U_i + 1) <= 2 are sufficient tests for rate-monotonic priorities without
jitter; they are computed for any set and marked as applying only there.
"""

import heapq
from dataclasses import dataclass
from fractions import Fraction

MODELS = ("rate-monotonic", "one-priority", "edf")

# The most steps (fixed-point iterations, release points) that one analysis
# takes: a set that needs more is refused (TooLong), never left to run for
# minutes.
MAX_STEPS = 1_000_000


class TooLong(ValueError):
    """A set whose analysis would take more than MAX_STEPS steps."""


@dataclass(frozen=True)
class Task:
    c: int
    t: int
    j: int = 0

    def __post_init__(self):
        if not (self.c >= 0 and self.t > 0 and self.j >= 0):
            raise ValueError(f"a task needs C >= 0, T > 0 and J >= 0: C={self.c}, "
                             f"T={self.t}, J={self.j}")


def _utilisation(tasks):
    return sum((Fraction(x.c, x.t) for x in tasks), Fraction(0))


def busy_period_ends(tasks):
    """Whether a busy period of `tasks` ends: a utilisation below 1, or of
    exactly 1 without release jitter."""
    u = _utilisation(tasks)
    return u < 1 or (u == 1 and all(x.j == 0 for x in tasks))


def rate_monotonic_order(tasks):
    """The indices of `tasks` from the highest priority to the lowest."""
    return sorted(range(len(tasks)), key=lambda i: (tasks[i].t, i))


def _least_fixed_point(f, start, steps):
    x = start
    while True:
        steps.take()
        following = f(x)
        if following == x:
            return x
        x = following


class _Steps:
    """The steps an analysis has left."""

    def __init__(self, what):
        self.left, self.what = MAX_STEPS, what

    def take(self):
        self.left -= 1
        if self.left < 0:
            raise TooLong(f"{self.what} needs more than {MAX_STEPS} steps for this set "
                          "(a busy period of very many releases): not analysed")


def _interference(w, higher):
    return sum(-(-(w + h.j) // h.t) * h.c for h in higher)


def fixed_priority_response(task, higher):
    """The worst-case response of `task` below the tasks `higher`, from the
    planned instant; None where they load the CPU fully."""
    if not busy_period_ends([task, *higher]):
        return None
    steps = _Steps("the response-time analysis")
    worst, q, w = 0, 0, task.c + sum(h.c for h in higher)
    while True:
        w = _least_fixed_point(lambda x: (q + 1) * task.c + _interference(x, higher), w,
                               steps)
        r = task.j + w - q * task.t
        worst = max(worst, r)
        if r <= task.t:
            return worst
        q += 1
        w += task.c  # w_(q+1) >= w_q + C: the iteration starts below its fixed point


def one_priority_response(task, tasks):
    """The worst-case response of `task` (one of `tasks`) when all share one
    priority, FIFO among equals; None where they load the CPU fully."""
    if not busy_period_ends(tasks):
        return None
    steps = _Steps("the one-priority analysis")
    busy = _least_fixed_point(lambda x: _interference(x, tasks), sum(x.c for x in tasks),
                              steps)

    def backlog(length):
        return sum((((length + x.j) // x.t) + 1) * x.c for x in tasks) - length

    # The backlog is at most A + L·(U − 1), A = Σ C_j (1 + J_j / T_j) (each
    # floor at its largest): past the L where that falls to the best found,
    # no release point can beat it. The points are taken in order, lazily.
    u, most = _utilisation(tasks), sum(Fraction(x.c * (x.t + x.j), x.t) for x in tasks)
    best = backlog(0)
    upcoming = []
    for i, x in enumerate(tasks):
        k = x.j // x.t + 1  # the first release after 0: k·T − J > 0
        heapq.heappush(upcoming, (k * x.t - x.j, i, k))
    while upcoming:
        length, i, k = heapq.heappop(upcoming)
        if length >= busy or most + length * (u - 1) <= best:
            break
        steps.take()
        best = max(best, backlog(length))
        x = tasks[i]
        heapq.heappush(upcoming, ((k + 1) * x.t - x.j, i, k + 1))
    return task.j + best


def liu_layland_bound(n):
    return n * (2 ** (1 / n) - 1)


def analyse(tasks, model="rate-monotonic"):
    """The analysis of `tasks` (a list of Task) as one JSON-able object:
    model, utilisation, liu_layland {bound, holds, applies}, hyperbolic
    {product, holds, applies}, schedulable (under edf: U <= 1; else None)
    and tasks, in the order given, each {C, T, J, priority (1 the highest;
    None under edf), R, meets_deadline}."""
    if model not in MODELS:
        raise ValueError(f"no model {model!r}")
    if not tasks:
        raise ValueError("no task")
    u = _utilisation(tasks)
    product = Fraction(1)
    for x in tasks:
        product *= Fraction(x.c, x.t) + 1
    applies = model == "rate-monotonic" and all(x.j == 0 for x in tasks)
    bound = liu_layland_bound(len(tasks))
    priority = [1] * len(tasks)
    responses = []
    if model == "rate-monotonic":
        order = rate_monotonic_order(tasks)
        for rank, i in enumerate(order, 1):
            priority[i] = rank
        for i, x in enumerate(tasks):
            responses.append(fixed_priority_response(
                x, [tasks[k] for k in order[:order.index(i)]]))
    elif model == "one-priority":
        responses = [one_priority_response(x, tasks) for x in tasks]
    else:
        responses = [None] * len(tasks)
    return {
        "model": model,
        "utilisation": float(u),
        "liu_layland": {"bound": bound, "holds": float(u) <= bound, "applies": applies},
        "hyperbolic": {"product": float(product), "holds": product <= 2, "applies": applies},
        "schedulable": u <= 1 if model == "edf" else None,
        "tasks": [{"C": x.c, "T": x.t, "J": x.j, "priority": None if model == "edf" else p,
                   "R": r,
                   "meets_deadline": u <= 1 if model == "edf" else r is not None and r <= x.t}
                  for x, p, r in zip(tasks, priority, responses)],
    }

