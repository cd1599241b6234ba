# SPDX-License-Identifier: MIT
"""Schedulability analysis of periodic tasks on one CPU: the utilisation
tests every course starts with, the exact test of each policy, the
worst-case response time of each task where the policy has fixed
priorities, and the margin: the critical scaling factor of the run times.

A task is (C, T, J, D) in one integer unit: its worst-case run time, its
period, its release jitter (the most by which a job is released after its
planned instant) and its relative deadline D <= T (the period unless
given). Every response time and deadline here counts from the planned
instant, so it holds the jitter.

Policies:
  - "rm", rate-monotonic, and "dm", deadline-monotonic: preemptive fixed
    priorities, the shorter period (dm: deadline) the higher, ties to the
    task given first. The worst-case response of a task is R = J + w, with
    w the least fixed point of
        w = C + Σ over the tasks of higher priority of ⌈(w + J_j) / T_j⌉ · C_j
    (Joseph and Pandya; Audsley et al.; Tindell's release jitter). Where
    that R passes T, the task's next job joins the busy period, and R is
    the largest over the jobs q = 0, 1, … of that period:
        w_q = (q + 1) · C + Σ ⌈(w_q + J_j) / T_j⌉ · C_j,  R_q = J + w_q − q · T,
    up to the first q whose R_q is within T. Exact: schedulable where every
    R <= D.
  - "one-priority": every task at one priority, FIFO among equals (a job
    runs to its end once it has the CPU; ties at one instant in any order).
    A job waits for all the work released before it in its busy period, so
        R = J + max over L >= 0 of (Σ over every task of
                                    (⌊(L + J_j) / T_j⌋ + 1) · C_j − L),
    the maximum taken at L = 0 or where a release may fall (L = k · T_j − J_j)
    within the longest busy period. Schedulable where every R <= D.
  - "edf": earliest deadline first by the absolute deadline (planned
    instant + D). No response-time bound is computed (R is None). The
    processor-demand test is exact for D <= T: schedulable exactly when
        dbf(t) = Σ max(0, ⌊(t + J_j − D_j) / T_j⌋ + 1) · C_j <= t
    at every absolute deadline t up to the synchronous busy period (Baruah,
    Rosier and Howell); with D = T and no jitter that is U <= 1.

All assume one CPU, no blocking and no overhead. R is None (no bound)
where the utilisation of the task and every task that may run ahead of it
passes 1, or is exactly 1 with release jitter among them: its busy period
need not end. At a utilisation of exactly 1 without jitter the busy period
ends (at the hyperperiod at the latest), and R is solved there too.

Liu and Layland's bound n(2^(1/n) − 1) and the hyperbolic bound
Π(U_i + 1) <= 2 are sufficient tests for rate-monotonic priorities with
D = T and without jitter; they are computed for any set and marked as
applying only there. They never decide "schedulable".

The margin (margin()) is the critical scaling factor α*: the largest factor
by which every C may be multiplied with the set still schedulable under the
policy (Lehoczky, Sha and Ding; Bini and Buttazzo), exact for each policy:
  - rm, dm: α* = min over the tasks i of max over t in the scheduling points
    (t = k · T_j − J_j of the tasks above, and D_i − J_i; 0 < t <= D_i − J_i)
    of t / (C_i + Σ ⌈(t + J_j) / T_j⌉ · C_j);
  - edf: α* = min(1 / U, min over the absolute deadlines t of t / dbf(t));
  - one-priority: α* = min(1 / U, min over the release points L of
    (min_i (D_i − J_i) + L) / Σ (⌊(L + J_j) / T_j⌋ + 1) · C_j).
The walks stop where no later point can lower the minimum (the demand is at
most U · t plus a constant), or at a hyperperiod, past which the ratios
repeat.
"""

import heapq
from dataclasses import dataclass
from fractions import Fraction
from math import lcm

POLICIES = ("rm", "dm", "one-priority", "edf")
FIXED_PRIORITIES = ("rm", "dm")
# The SCHED_FIFO priority of the lowest task as bench/taskrun runs a set.
BASE_PRIORITY = 10

# The most steps (fixed-point iterations, release points, deadlines) that one
# analysis takes: a set that needs more is refused (TooLong), never left to
# run for minutes.
MAX_STEPS = 1_000_000


class TooLong(ValueError):
    """A set whose analysis would take more than MAX_STEPS steps."""


@dataclass(frozen=True)
class Task:
    """One periodic task; `d` is the period where it is not given."""
    c: int
    t: int
    j: int = 0
    d: int = None

    def __post_init__(self):
        if self.d is None:
            object.__setattr__(self, "d", self.t)
        if not (self.c >= 0 and self.t > 0 and self.j >= 0):
            raise ValueError(f"a task needs C >= 0, T > 0 and J >= 0: C={self.c}, "
                             f"T={self.t}, J={self.j}")
        if not 0 < self.d <= self.t:
            raise ValueError(f"a task's deadline D is more than 0 and at most its period T: "
                             f"D={self.d}, T={self.t}")

    def scaled(self, factor):
        """The task with its run time multiplied by `factor` (exactly)."""
        return Task(self.c * factor, self.t, self.j, self.d)


def utilisation(tasks):
    return sum((Fraction(x.c, x.t) for x in tasks), Fraction(0))


def hyperperiod(tasks):
    return lcm(*(x.t for x in tasks))


def busy_period_ends(tasks):
    """Whether a busy period of `tasks` ends: a utilisation below 1, or of
    exactly 1 without release jitter."""
    u = utilisation(tasks)
    return u < 1 or (u == 1 and all(x.j == 0 for x in tasks))


def priority_order(tasks, policy="rm"):
    """The indices of `tasks` from the highest priority to the lowest under
    rm (by period) or dm (by deadline); ties: the task given first."""
    if policy == "dm":
        return sorted(range(len(tasks)), key=lambda i: (tasks[i].d, i))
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


def _arrivals(length, tasks):
    """Σ (⌊(L + J) / T⌋ + 1) · C: the work released at or before L."""
    return sum((((length + x.j) // x.t) + 1) * x.c for x in tasks)


def _release_points(tasks):
    """L = k · T − J > 0 of every task, in increasing order, without end."""
    upcoming = []
    for i, x in enumerate(tasks):
        k = x.j // x.t + 1  # the first release after 0: k·T − J > 0
        heapq.heappush(upcoming, (k * x.t - x.j, i, k))
    while upcoming:
        length, i, k = heapq.heappop(upcoming)
        yield length, i
        x = tasks[i]
        heapq.heappush(upcoming, ((k + 1) * x.t - x.j, i, k + 1))


def one_priority_response(task, tasks):
    """The worst-case response of `task` (one of `tasks`) when all share one
    priority, FIFO among equals; None where they load the CPU fully."""
    if not busy_period_ends(tasks):
        return None
    steps = _Steps("the one-priority analysis")
    busy = _least_fixed_point(lambda x: _interference(x, tasks), sum(x.c for x in tasks),
                              steps)
    # The backlog is at most A + L·(U − 1), A = Σ C_j (1 + J_j / T_j) (each
    # floor at its largest): past the L where that falls to the best found,
    # no release point can beat it. The points are taken in order, lazily.
    u, most = utilisation(tasks), sum(Fraction(x.c * (x.t + x.j), x.t) for x in tasks)
    best = _arrivals(0, tasks)
    for length, _ in _release_points(tasks):
        if length >= busy or most + length * (u - 1) <= best:
            break
        steps.take()
        best = max(best, _arrivals(length, tasks) - length)
    return task.j + best


def demand_bound(tasks, t):
    """dbf(t): the run time of the jobs with both release and absolute
    deadline within [0, t], released together at 0 (their jitter taken
    from their deadlines)."""
    return sum(max(0, (t + x.j - x.d) // x.t + 1) * x.c for x in tasks)


def _deadlines(tasks):
    """The absolute deadlines t = D − J + k · T >= 0 of every task with run
    time (where the demand grows), in increasing order, without end, each
    with its task's index."""
    upcoming = []
    for i, x in enumerate(tasks):
        if not x.c:
            continue
        k = max(0, -(-(x.j - x.d) // x.t))  # the first k with D − J + k·T >= 0
        heapq.heappush(upcoming, (x.d - x.j + k * x.t, i, k))
    while upcoming:
        t, i, k = heapq.heappop(upcoming)
        yield t, i
        x = tasks[i]
        heapq.heappush(upcoming, (x.d - x.j + (k + 1) * x.t, i, k + 1))


def edf_demand(tasks):
    """The processor-demand test of EDF: (schedulable, the first absolute
    deadline t where dbf(t) > t, or None)."""
    if demand_bound(tasks, 0) > 0:
        return False, 0
    u = utilisation(tasks)
    if u > 1:
        return False, None
    steps = _Steps("the processor-demand test")
    if busy_period_ends(tasks):
        horizon = _least_fixed_point(lambda x: _interference(x, tasks),
                                     sum(x.c for x in tasks), steps)
    else:  # U = 1 with jitter: dbf(t + H) = dbf(t) + H for t >= 0 (D − J <= T),
        horizon = hyperperiod(tasks)  # so one hyperperiod tells
    for t, _ in _deadlines(tasks):
        if t > horizon:
            return True, None
        steps.take()
        if demand_bound(tasks, t) > t:
            return False, t
    return True, None  # no task has run time


def _fixed_priority_scaling(task, higher, steps):
    """max over the scheduling points t of t / W(t) for `task` below
    `higher`; None where W is 0 (no run time: no limit)."""
    top = task.d - task.j
    if top <= 0:
        return Fraction(0) if task.c or any(h.c for h in higher) else None
    points = {top}
    for h in higher:
        k = 1
        while k * h.t - h.j <= top:
            steps.take()
            if k * h.t - h.j > 0:
                points.add(k * h.t - h.j)
            k += 1
    best = None
    for t in points:
        work = task.c + _interference(t, higher)
        if work == 0:
            return None
        ratio = Fraction(t) / work
        best = ratio if best is None else max(best, ratio)
    return best


def _edf_scaling(tasks, steps):
    u = utilisation(tasks)
    best, limited = (1 / u, None) if u else (None, None)
    if demand_bound(tasks, 0) > 0:
        return Fraction(0), next(i for i, x in enumerate(tasks) if x.c and x.d <= x.j)
    # dbf(t) <= U·t + B: past t = best·B / (1 − best·U) no ratio is lower.
    slack = sum(Fraction(x.c * (x.t - x.d + x.j), x.t) for x in tasks)
    if slack <= 0:  # every D = T without jitter (or no run time at all): 1 / U
        return best, limited
    period = hyperperiod(tasks)
    for t, i in _deadlines(tasks):
        if best * u < 1 and t >= best * slack / (1 - best * u) or t > period:
            break
        steps.take()
        demand = demand_bound(tasks, t)  # at least the C of task i, due at t
        if Fraction(t, demand) < best:
            best, limited = Fraction(t, demand), i
    return best, limited


def _one_priority_scaling(tasks, steps):
    u = utilisation(tasks)
    best, limited = (1 / u, None) if u else (None, None)
    if best is None:
        return best, limited
    room = min(x.d - x.j for x in tasks)
    lowest = min(range(len(tasks)), key=lambda i: (tasks[i].d - tasks[i].j, i))
    if room < 0:
        return Fraction(0), lowest
    # Σ (⌊(L + J) / T⌋ + 1) · C <= U·L + K: past L = (best·K − room) / (1 − best·U)
    # no ratio is lower; past a hyperperiod the ratios repeat.
    most = sum(Fraction(x.c * (x.t + x.j), x.t) for x in tasks)
    period = hyperperiod(tasks)

    def ratio(length):
        return Fraction(room + length) / _arrivals(length, tasks)

    if ratio(0) < best:
        best, limited = ratio(0), lowest
    for length, _ in _release_points(tasks):
        if best * u < 1 and length >= (best * most - room) / (1 - best * u) or length > period:
            break
        steps.take()
        if ratio(length) < best:
            best, limited = ratio(length), lowest
    return best, limited


def margin(tasks, policy="rm"):
    """The critical scaling factor of `tasks` under `policy`: {"scaling": α*
    (a Fraction; None where no run time limits it), "breakdown_utilisation":
    α* · U, "limited_by": the index of the task that limits it (None where
    the utilisation alone does, 1 / U)}."""
    if policy not in POLICIES:
        raise ValueError(f"no policy {policy!r}")
    steps = _Steps("the margin")
    if policy in FIXED_PRIORITIES:
        order = priority_order(tasks, policy)
        best, limited = None, None
        for rank, i in enumerate(order):
            scaling = _fixed_priority_scaling(tasks[i], [tasks[k] for k in order[:rank]],
                                              steps)
            if scaling is not None and (best is None or scaling < best):
                best, limited = scaling, i
    elif policy == "edf":
        best, limited = _edf_scaling(tasks, steps)
    else:
        best, limited = _one_priority_scaling(tasks, steps)
    return {"scaling": best,
            "breakdown_utilisation": None if best is None else best * utilisation(tasks),
            "limited_by": limited}


def liu_layland_bound(n):
    return n * (2 ** (1 / n) - 1)


# The exact test each policy is decided by, in words.
TESTS = {"rm": "response-time analysis", "dm": "response-time analysis",
         "one-priority": "the one-priority response-time analysis",
         "edf": "the processor-demand test"}


def analyse(tasks, policy="rm", with_margin=False):
    """The analysis of `tasks` (a list of Task) as one JSON-able object:
    policy, test (the exact test that decides it), utilisation, liu_layland
    {bound, holds, applies}, hyperbolic {product, holds, applies},
    schedulable (true or false, by that test), edf_refuted_at (under edf, the
    first deadline where dbf(t) > t, or None) and tasks, in the order
    given, each {task (0 ..), C, T, J, D, priority, R, meets_deadline}:
    priority the SCHED_FIFO priority that bench/schedule runs it at (10 and
    up, the higher the sooner; None under edf), meets_deadline None under
    edf where the set is not schedulable (which job misses is then not
    told). With `with_margin`, margin {scaling, breakdown_utilisation,
    limited_by} (floats and a task index)."""
    if policy not in POLICIES:
        raise ValueError(f"no policy {policy!r}")
    if not tasks:
        raise ValueError("no task")
    n = len(tasks)
    u = utilisation(tasks)
    product = Fraction(1)
    for x in tasks:
        product *= Fraction(x.c, x.t) + 1
    applies = (policy in FIXED_PRIORITIES
               and all(x.j == 0 and x.d == x.t for x in tasks))
    bound = liu_layland_bound(n)
    priority = [None] * n
    responses = [None] * n
    refuted = None
    if policy in FIXED_PRIORITIES:
        order = priority_order(tasks, policy)
        for rank, i in enumerate(order):
            priority[i] = BASE_PRIORITY + n - 1 - rank
            responses[i] = fixed_priority_response(tasks[i], [tasks[k] for k in order[:rank]])
    elif policy == "one-priority":
        priority = [BASE_PRIORITY] * n
        responses = [one_priority_response(x, tasks) for x in tasks]
    if policy == "edf":
        schedulable, refuted = edf_demand(tasks)
        meets = [True if schedulable else None] * n
    else:
        meets = [r is not None and r <= x.d for x, r in zip(tasks, responses)]
        schedulable = all(meets)
    result = {
        "policy": policy,
        "test": TESTS[policy],
        "utilisation": float(u),
        "liu_layland": {"bound": bound, "holds": float(u) <= bound, "applies": applies},
        "hyperbolic": {"product": float(product), "holds": product <= 2, "applies": applies},
        "schedulable": schedulable,
        "edf_refuted_at": refuted,
        "tasks": [{"task": i, "C": x.c, "T": x.t, "J": x.j, "D": x.d, "priority": p, "R": r,
                   "meets_deadline": m}
                  for i, (x, p, r, m) in enumerate(zip(tasks, priority, responses, meets))],
    }
    if with_margin:
        m = margin(tasks, policy)
        result["margin"] = {k: float(v) if isinstance(v, Fraction) else v
                            for k, v in m.items()}
    return result
