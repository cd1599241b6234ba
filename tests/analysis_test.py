# SPDX-License-Identifier: MIT
"""The schedulability analysis (bench/rotamo_bench/analysis.py) and its
entry point bench/analyse, on task sets worked out by hand."""

import json
import os
import subprocess
import sys
import random
import time
import unittest
from fractions import Fraction

from rotamo_bench import analysis  # PYTHONPATH: bench/
from rotamo_bench.analysis import Task

ANALYSE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                       "bench", "analyse")


def responses(tasks, model="rm"):
    return [x["R"] for x in analysis.analyse(tasks, model)["tasks"]]


class RateMonotonic(unittest.TestCase):
    def test_the_textbook_task_set(self):
        # Burns and Wellings: a (C 3, T 7), b (3, 12), c (5, 20). By hand:
        # R_a = 3; R_b = 3 + 3 = 6; R_c: 11, 14, 17, 20, and 20 again.
        self.assertEqual(responses([Task(3, 7), Task(3, 12), Task(5, 20)]), [3, 6, 20])

    def test_jitter_given_out_of_priority_order(self):
        # c (C 2, T 12, J 2), a (1, 4, 2), b (2, 6, 0): priorities a > b > c.
        # R_a = 2 + 1 = 3.
        # b: w = 2 + ceil((w + 2) / 4) * 1: 3 -> 2 + 2 = 4 -> 2 + 2 = 4; R_b = 4
        #    (without a's jitter it would be 3).
        # c: w = 2 + ceil((w + 2) / 4) + ceil(w / 6) * 2: 5 -> 2 + 2 + 2 = 6
        #    -> 2 + 2 + 2 = 6; R_c = 2 + 6 = 8.
        result = analysis.analyse([Task(2, 12, 2), Task(1, 4, 2), Task(2, 6)])
        self.assertEqual([(x["priority"], x["R"], x["meets_deadline"])
                          for x in result["tasks"]], [(10, 8, True), (12, 3, True), (11, 4, True)])
        self.assertAlmostEqual(result["utilisation"], 0.75)
        # 1.25 * (1 + 1/3) * (1 + 1/6) = 35/18
        self.assertAlmostEqual(result["hyperbolic"]["product"], 35 / 18)
        self.assertTrue(result["hyperbolic"]["holds"])
        self.assertAlmostEqual(result["liu_layland"]["bound"], 3 * (2 ** (1 / 3) - 1))
        self.assertTrue(result["liu_layland"]["holds"])
        # Both are tests of rate-monotonic sets without jitter: not this one.
        self.assertFalse(result["liu_layland"]["applies"])
        self.assertFalse(result["hyperbolic"]["applies"])

    def test_equal_periods_the_task_given_first_is_higher(self):
        result = analysis.analyse([Task(1, 10), Task(2, 10)])
        self.assertEqual([(x["priority"], x["R"]) for x in result["tasks"]], [(11, 1), (10, 3)])
        self.assertTrue(result["liu_layland"]["applies"])

    def test_past_its_period_the_worst_job_of_the_busy_period(self):
        # Lehoczky's set: (26, 70), (62, 100), U = 0.991. Job 0 of the second
        # finishes at 114; the busy period goes on: the jobs q = 0..6 respond
        # in 114, 102, 116, 104, 118, 106, 94. The worst is 118, not 114.
        result = analysis.analyse([Task(26, 70), Task(62, 100)])
        self.assertEqual([x["R"] for x in result["tasks"]], [26, 118])
        self.assertEqual([x["meets_deadline"] for x in result["tasks"]], [True, False])
        self.assertFalse(result["liu_layland"]["holds"])  # 0.991 > 0.828
        self.assertFalse(result["hyperbolic"]["holds"])

    def test_at_the_boundary_one_verdict(self):
        # (tasks, R of each, Liu & Layland holds, hyperbolic holds). A
        # utilisation of exactly 1 without jitter has a finite busy period,
        # so R is solved and meets the deadline; past 1, or at 1 with jitter,
        # there is no bound. The utilisation tests hold at equality.
        cases = [
            # R = T (w = 4); n = 1: U = 1 is Liu & Layland's bound, and
            # the hyperbolic product 2. The shortest period of all, too.
            ([Task(4, 4)], [4], True, True),
            ([Task(1, 1)], [1], True, True),
            # w = 2 + ceil(w / 2): 3 -> 4 -> 4.
            ([Task(1, 2), Task(2, 4)], [1, 4], False, False),
            # w = 2 + 3 ceil(w / 4): 5 -> 8 -> 8.
            ([Task(3, 4), Task(2, 8)], [3, 8], False, False),
            # (1 + 1/2)(1 + 1/3) = 2 exactly.
            ([Task(1, 2), Task(1, 3)], [1, 2], False, True),
            ([Task(3, 4), Task(3, 8)], [3, None], False, False),
            # At 1 with the jitter of the task above: no end to the busy period.
            ([Task(1, 2, 1), Task(2, 4)], [2, None], False, False),
        ]
        for tasks, want, ll_holds, hyperbolic_holds in cases:
            with self.subTest(tasks=tasks):
                result = analysis.analyse(tasks)
                self.assertEqual([(x["R"], x["meets_deadline"]) for x in result["tasks"]],
                                 [(r, r is not None and r <= x.t)
                                  for r, x in zip(want, tasks)])
                self.assertEqual(result["liu_layland"]["holds"], ll_holds)
                self.assertEqual(result["hyperbolic"]["holds"], hyperbolic_holds)


class EarliestDeadlineFirst(unittest.TestCase):
    def test_schedulable_exactly_up_to_a_utilisation_of_one(self):
        cases = [
            # What rate-monotonic priorities miss (R = 80 > 70), EDF meets.
            ([Task(20, 50), Task(40, 70)], True),
            ([Task(25, 50), Task(35, 70)], True),   # U = 1 exactly
            ([Task(26, 50), Task(35, 70)], False),  # just past 1
        ]
        for tasks, schedulable in cases:
            with self.subTest(tasks=tasks):
                result = analysis.analyse(tasks, "edf")
                self.assertEqual(result["schedulable"], schedulable)
                # Which job misses is not told per task: none where it meets.
                self.assertEqual([(x["R"], x["priority"], x["meets_deadline"])
                                  for x in result["tasks"]],
                                 [(None, None, True if schedulable else None)] * 2)
        self.assertEqual(responses([Task(20, 50), Task(40, 70)]), [20, 80])
        # Under rm the response-time analysis decides, never left open.
        self.assertIs(analysis.analyse([Task(20, 50), Task(40, 70)])["schedulable"], False)
        self.assertIs(analysis.analyse([Task(20, 50)])["schedulable"], True)


class OnePriority(unittest.TestCase):
    def test_jitter_fifo_among_equals(self):
        # The same set as above, all at one priority. Busy period: 5 -> 6 -> 6.
        # Candidates L = 0 and 4 - 2 = 2 (6 - 0 and 12 - 2 lie past it).
        # L = 0: (0 + 1) * 1 + (0 + 1) * 2 + (0 + 1) * 2 = 5;
        # L = 2: (1 + 1) * 1 + (0 + 1) * 2 + (0 + 1) * 2 - 2 = 4. Backlog 5:
        # R = J + 5: 7, 7, 5.
        result = analysis.analyse([Task(2, 12, 2), Task(1, 4, 2), Task(2, 6)], "one-priority")
        self.assertEqual([(x["priority"], x["R"], x["meets_deadline"])
                          for x in result["tasks"]], [(10, 7, True), (10, 7, False), (10, 5, True)])

    def test_rotamos_shape_every_job_of_a_shared_instant_may_go_first(self):
        # Periods 300, 200, 100 ms in us, 500 us of run time each: R = 1500.
        tasks = [Task(500, 300000), Task(500, 200000), Task(500, 100000)]
        self.assertEqual(responses(tasks, "one-priority"), [1500, 1500, 1500])
        self.assertEqual(responses(tasks), [1500, 1000, 500])

    def test_at_a_utilisation_of_exactly_one(self):
        # (4, 4): R = 4. (1, 2), (2, 4): busy period 3 -> 4; L = 0 and 2:
        # 1 + 2 = 3 and 2 + 2 - 2 = 2: R = 3 for both, past the first's period.
        self.assertEqual(responses([Task(4, 4)], "one-priority"), [4])
        self.assertEqual(responses([Task(1, 2), Task(2, 4)], "one-priority"), [3, 3])
        self.assertEqual(responses([Task(1, 2, 1), Task(2, 4)], "one-priority"),
                         [None, None])

    def test_a_backlog_past_the_shortest_period_still_has_a_bound(self):
        # x (70, 100), y (40, 200): both released at 0, x may wait behind y
        # and end at 110, past its period; y ends at 110 too at worst.
        self.assertEqual(responses([Task(70, 100), Task(40, 200)], "one-priority"),
                         [110, 110])
        self.assertEqual(responses([Task(70, 100), Task(40, 100)], "one-priority"),
                         [None, None])


    def test_every_release_point_of_the_busy_period_against_the_lazy_walk(self):
        # The analysis walks the release points lazily and stops where no
        # later point can beat its best; here every point of the busy
        # period is tried, as the formula says, on random sets.
        def by_every_point(tasks):
            busy = sum(x.c for x in tasks)
            while True:
                following = sum(-(-(busy + x.j) // x.t) * x.c for x in tasks)
                if following == busy:
                    break
                busy = following
            points = {0} | {k * x.t - x.j for x in tasks for k in range(1, busy // x.t + 2)
                            if 0 < k * x.t - x.j < busy}
            return max(sum(((length + x.j) // x.t + 1) * x.c for x in tasks) - length
                       for length in points)
        # Sets whose largest backlog comes at a later release of a task than
        # its first two: a walk that skipped releases would miss it.
        for tasks, backlog in (([Task(8, 29, 11), Task(3, 8, 3), Task(7, 22, 11)], 23),
                               ([Task(6, 19, 3), Task(5, 13, 3), Task(6, 22, 11)], 20)):
            with self.subTest(tasks=tasks):
                self.assertEqual(by_every_point(tasks), backlog)
                self.assertEqual(responses(tasks, "one-priority"),
                                 [x.j + backlog for x in tasks])
        rng = random.Random(7)
        tried = 0
        while tried < 300:
            tasks = [Task(rng.randint(0, 9), rng.randint(1, 30), rng.choice((0, 0, 3, 11)))
                     for _ in range(rng.randint(1, 4))]
            if not analysis.busy_period_ends(tasks):
                continue
            tried += 1
            with self.subTest(tasks=tasks):
                self.assertEqual(responses(tasks, "one-priority"),
                                 [x.j + by_every_point(tasks) for x in tasks])

    def test_a_busy_period_of_a_billion_releases_in_bounded_time(self):
        # 10^9 releases of (1, 2) in the busy period: the walk stops at the
        # first, where the backlog is as large as it can ever be.
        started = time.monotonic()
        self.assertEqual(responses([Task(1, 2), Task(999999999, 2000000000)],
                                   "one-priority"), [10 ** 9] * 2)
        self.assertLess(time.monotonic() - started, 30)  # a generous bound, not a speed claim
        # A set that would need more steps than the analysis takes is
        # refused: a busy period whose fixed point creeps up (U = 1 − 10^-9).
        with self.assertRaisesRegex(analysis.TooLong, "needs more than"):
            analysis.analyse([Task(1, 2), Task(499999999, 1000000000, 999999999)],
                             "one-priority")


class ConstrainedDeadlines(unittest.TestCase):
    def test_deadline_monotonic_ranks_by_deadline_where_rate_monotonic_misses(self):
        # (1, 10, D 2), (3, 5). dm: the first above, R = 1; the second
        # w = 3 + ceil(w / 10): 4 -> 4, R = 4 <= 5. rm: (3, 5) above, the first
        # waits 3 and ends at 4 > 2.
        tasks = [Task(1, 10, 0, 2), Task(3, 5)]
        dm, rm = analysis.analyse(tasks, "dm"), analysis.analyse(tasks, "rm")
        self.assertEqual([(x["priority"], x["R"], x["D"]) for x in dm["tasks"]],
                         [(11, 1, 2), (10, 4, 5)])
        self.assertIs(dm["schedulable"], True)
        self.assertEqual([(x["R"], x["meets_deadline"]) for x in rm["tasks"]],
                         [(4, False), (3, True)])
        self.assertIs(rm["schedulable"], False)
        # The utilisation tests are of D = T alone.
        self.assertFalse(dm["liu_layland"]["applies"] or rm["hyperbolic"]["applies"])

    def test_the_demand_bound_function_on_a_small_table(self):
        # a (2, 10, D 3), b (1, 4, J 1, D 4): a's deadlines 3, 13, 23; b's,
        # its jitter taken off, 3, 7, 11.
        tasks = [Task(2, 10, 0, 3), Task(1, 4, 1, 4)]
        for t, demand in ((0, 0), (2, 0), (3, 3), (6, 3), (7, 4), (11, 5), (12, 5),
                          (13, 7), (15, 8), (23, 12)):
            with self.subTest(t=t):
                self.assertEqual(analysis.demand_bound(tasks, t), demand)
        # A deadline within the jitter: work due at 0.
        self.assertEqual(analysis.demand_bound([Task(1, 5, 2, 2)], 0), 1)

    def test_admitted_is_not_schedulable(self):
        # Two (2 ms, 10 ms, D 3 ms): U = 0.4, yet dbf(3 ms) = 4 ms > 3 ms.
        result = analysis.analyse([Task(2000, 10000, 0, 3000)] * 2, "edf")
        self.assertIs(result["schedulable"], False)
        self.assertEqual(result["edf_refuted_at"], 3000)
        self.assertAlmostEqual(result["utilisation"], 0.4)
        for tasks, schedulable in (([Task(1, 4, 0, 2), Task(1, 4, 0, 2)], True),
                                   ([Task(1, 4, 0, 2), Task(2, 4, 0, 2)], False),
                                   ([Task(1, 2, 1, 2)], True),   # U 1/2, jitter 1, D 2
                                   ([Task(1, 2, 2, 2)], False),  # its deadline within J
                                   # U = 1 with jitter: the busy period need not
                                   # end, yet dbf(t) <= t at every deadline (1,
                                   # 3, 4, 5, …: 1, 2, 4, 5, …).
                                   ([Task(1, 2, 1, 2), Task(2, 4)], True),
                                   ([Task(1, 2, 1, 2), Task(2, 4, 0, 3)], False),
                                   # A task without run time due within its
                                   # jitter asks nothing.
                                   ([Task(0, 10, 5, 2), Task(1, 10)], True),
                                   ([Task(0, 10)], True),
                                   # The first miss at a task's third deadline,
                                   # 12 (dbf 13), past the other's first, 11.
                                   ([Task(2, 4), Task(7, 20, 0, 11)], False),
                                   # Jitter taken off every deadline, not the
                                   # first alone: dbf(6) = 7.
                                   ([Task(2, 4, 2, 4), Task(3, 7, 2, 7)], False)):
            with self.subTest(tasks=tasks):
                self.assertIs(analysis.analyse(tasks, "edf")["schedulable"], schedulable)
        # Where the test refutes a set: the first deadline whose demand passes
        # it, 0 for work due within its jitter; past a utilisation of 1 none
        # is named (the utilisation alone refutes it).
        for tasks, at in (([Task(1, 2, 2, 2)], 0), ([Task(1, 4, 3, 2)], 0),
                          ([Task(2, 4), Task(7, 20, 0, 11)], 12),
                          ([Task(2, 4, 2, 4), Task(3, 7, 2, 7)], 6),
                          ([Task(26, 50), Task(35, 70)], None)):
            with self.subTest(tasks=tasks):
                self.assertEqual(analysis.analyse(tasks, "edf")["edf_refuted_at"], at)

    def test_the_demand_test_against_a_simulation_of_edf(self):
        # Released together, without jitter, the set's worst case: EDF
        # simulated a unit at a time over a hyperperiod and the longest
        # deadline must agree with the processor-demand test.
        def misses(tasks):
            horizon = analysis.hyperperiod(tasks) + max(x.d for x in tasks)
            left, due = [0] * len(tasks), [0] * len(tasks)
            for now in range(horizon):
                for i, x in enumerate(tasks):
                    if now % x.t == 0:
                        if left[i]:
                            return True
                        left[i], due[i] = x.c, now + x.d
                ready = [i for i in range(len(tasks)) if left[i]]
                if ready:
                    left[min(ready, key=lambda i: (due[i], i))] -= 1
                if any(left[i] and due[i] <= now + 1 for i in range(len(tasks))):
                    return True
            return False
        rng = random.Random(11)
        for _ in range(400):
            tasks = []
            for _ in range(rng.randint(1, 3)):
                t = rng.randint(2, 12)
                tasks.append(Task(rng.randint(0, 4), t, 0, rng.randint(1, t)))
            if analysis.utilisation(tasks) > 1:
                continue
            with self.subTest(tasks=tasks):
                self.assertEqual(analysis.analyse(tasks, "edf")["schedulable"],
                                 not misses(tasks))


class Margin(unittest.TestCase):
    def test_reference_values_worked_by_hand(self):
        # {(1, 4), (2, 6), (3, 8)} rm: task 2 at its points 4, 6, 8: W = 6, 7, 9,
        # so α = 8/9; task 1: 6/4; task 0: 4. {(2, 5), (2, 7), (1, 10)}: task 2
        # at 5, 7, 10: W = 5, 7, 9: 10/9. Two (2, 10, D 3) under edf: dbf(3) = 4.
        # (1, 10, D 2), (3, 5) under dm: the second at 5: W = 3 + 1, 5/4.
        for tasks, policy, scaling, limited in (
                ([Task(1, 4), Task(2, 6), Task(3, 8)], "rm", Fraction(8, 9), 2),
                ([Task(2, 5), Task(2, 7), Task(1, 10)], "rm", Fraction(10, 9), 2),
                ([Task(2, 10, 0, 3)] * 2, "edf", Fraction(3, 4), 0),
                ([Task(1, 10, 0, 2), Task(3, 5)], "dm", Fraction(5, 4), 1),
                ([Task(1, 10, 0, 2), Task(3, 5)], "rm", Fraction(1, 2), 0),
                # D = T under edf: 1 / U, the utilisation alone.
                ([Task(1, 4), Task(2, 6), Task(3, 8)], "edf", Fraction(24, 23), None),
                # One priority: the backlog 1 + 2 at 0 within the least D − J, 2.
                ([Task(1, 4, 0, 2), Task(2, 8)], "one-priority", Fraction(2, 3), 0),
                ([Task(0, 4)], "rm", None, None),
                # A deadline of 1 after the jitter: the one point t = 1.
                ([Task(1, 4, 0, 1)], "dm", Fraction(1), 0),
                # Work due within its jitter: no factor but 0, under each policy.
                ([Task(1, 4, 3, 2)], "rm", Fraction(0), 0),
                ([Task(1, 4, 3, 2)], "edf", Fraction(0), 0),
                ([Task(1, 4), Task(1, 4, 3, 2)], "edf", Fraction(0), 1),
                ([Task(1, 4, 3, 2)], "one-priority", Fraction(0), 0),
                # Equal factors: the task of higher priority limits it; under
                # edf the earlier deadline (1 of demand 1, 2 of demand 2), and
                # never a task without run time (due at 5 beside task 1).
                ([Task(2, 4), Task(0, 8)], "rm", Fraction(2), 0),
                ([Task(1, 10, 0, 1), Task(1, 10, 0, 2)], "edf", Fraction(1), 0),
                ([Task(0, 1, 0, 1), Task(3, 6, 0, 5), Task(1, 19, 0, 2)], "edf",
                 Fraction(5, 4), 1),
                # One priority limited by the utilisation alone: the backlog
                # never outgrows D, at 0 nor at 4.
                ([Task(1, 4), Task(1, 4)], "one-priority", Fraction(2), None),
                # The least D − J limits it, jitter counted: task 1's 5.
                ([Task(1, 10, 0, 8), Task(1, 10, 5, 10)], "one-priority", Fraction(5, 2), 1)):
            with self.subTest(tasks=tasks, policy=policy):
                m = analysis.margin(tasks, policy)
                self.assertEqual((m["scaling"], m["limited_by"]), (scaling, limited))
                if scaling is not None:
                    self.assertEqual(m["breakdown_utilisation"],
                                     scaling * analysis.utilisation(tasks))
        m = analysis.analyse([Task(1, 4), Task(2, 6), Task(3, 8)], "rm", with_margin=True)
        self.assertAlmostEqual(m["margin"]["breakdown_utilisation"], 0.8519, places=4)
        for call in (lambda: analysis.margin([Task(1, 4)], "fifo"),
                     lambda: analysis.analyse([Task(1, 4)], "fifo")):
            with self.assertRaisesRegex(ValueError, "no policy 'fifo'"):
                call()

    def test_the_walks_against_every_point_of_two_hyperperiods(self):
        # The walks stop where no later point can lower the factor; here
        # every point up to two hyperperiods is tried, as the formulas say,
        # on random sets and on sets whose lowest ratio comes late.
        def edf_by_every_point(tasks):
            if analysis.demand_bound(tasks, 0) > 0:
                return Fraction(0)
            best = 1 / analysis.utilisation(tasks)
            for t in range(1, 2 * analysis.hyperperiod(tasks) + 1):
                demand = analysis.demand_bound(tasks, t)
                if demand and Fraction(t, demand) < best:
                    best = Fraction(t, demand)
            return best

        def one_priority_by_every_point(tasks):
            room = min(x.d - x.j for x in tasks)
            if room < 0:
                return Fraction(0)
            best = 1 / analysis.utilisation(tasks)
            for length in range(0, 2 * analysis.hyperperiod(tasks) + 1):
                work = sum(((length + x.j) // x.t + 1) * x.c for x in tasks)
                best = min(best, Fraction(room + length, work))
            return best
        late = [[Task(8, 29, 11), Task(3, 8, 3), Task(7, 22, 11)],
                [Task(6, 19, 3), Task(5, 13, 3), Task(6, 22, 11)],
                [Task(1, 3, 0, 2), Task(2, 7, 0, 3), Task(3, 11, 0, 11)]]
        rng = random.Random(13)
        sets = list(late)
        while len(sets) < 300:
            tasks = []
            for _ in range(rng.randint(1, 3)):
                t = rng.randint(2, 16)
                d = rng.randint(1, t)
                tasks.append(Task(rng.randint(0, 5), t, rng.choice((0, rng.randint(0, d))), d))
            if analysis.utilisation(tasks):
                sets.append(tasks)
        for tasks in sets:
            with self.subTest(tasks=tasks):
                self.assertEqual(analysis.margin(tasks, "edf")["scaling"],
                                 edf_by_every_point(tasks))
                self.assertEqual(analysis.margin(tasks, "one-priority")["scaling"],
                                 one_priority_by_every_point(tasks))

    def test_a_long_hyperperiod_in_bounded_steps(self):
        # A period of 999983 beside one of 10000: 10^6 deadlines of the first
        # before the hyperperiod. The walks stop within a few, where the
        # demand's bound says no later point can lower the factor.
        tasks = [Task(2000, 10000, 0, 3000), Task(2000, 999983, 0, 3000)]
        self.assertEqual(analysis.margin(tasks, "edf")["scaling"], Fraction(3, 4))
        self.assertEqual(analysis.margin(tasks, "one-priority")["scaling"], Fraction(3, 4))

    def test_the_factor_is_the_edge_of_each_exact_test(self):
        # Just below α* every policy's own test says schedulable, just above
        # it does not, on random sets with jitter and short deadlines.
        rng = random.Random(5)
        tried = 0
        while tried < 600:
            tasks = []
            for _ in range(rng.randint(1, 4)):
                t = rng.randint(2, 30)
                d = rng.randint(1, t)
                tasks.append(Task(rng.randint(0, 8), t, rng.choice((0, 0, rng.randint(0, d))), d))
            policy = rng.choice(analysis.POLICIES)
            scaling = analysis.margin(tasks, policy)["scaling"]
            if not scaling:
                continue
            tried += 1
            with self.subTest(tasks=tasks, policy=policy, scaling=scaling):
                for factor, schedulable in ((Fraction(999, 1000), True),
                                            (Fraction(1001, 1000), False)):
                    scaled = [x.scaled(scaling * factor) for x in tasks]
                    self.assertIs(analysis.analyse(scaled, policy)["schedulable"], schedulable)


def analyse(*args):
    return subprocess.run([sys.executable, ANALYSE, *args], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=os.path.dirname(ANALYSE)))


class EntryPoint(unittest.TestCase):
    def test_json_is_one_object_with_the_tasks_in_the_order_given(self):
        r = analyse("--task", "2,12,2", "--task", "1,4,2", "--task", "2,6", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        result = json.loads(r.stdout)
        self.assertEqual(result["tasks"], [
            {"task": 0, "C": 2, "T": 12, "J": 2, "D": 12, "priority": 10, "R": 8,
             "meets_deadline": True, "slack": 4},
            {"task": 1, "C": 1, "T": 4, "J": 2, "D": 4, "priority": 12, "R": 3,
             "meets_deadline": True, "slack": 1},
            {"task": 2, "C": 2, "T": 6, "J": 0, "D": 6, "priority": 11, "R": 4,
             "meets_deadline": True, "slack": 2}])
        self.assertEqual(set(result), {"policy", "test", "utilisation", "liu_layland",
                                       "hyperbolic", "schedulable", "edf_refuted_at", "tasks",
                                       "n", "hyperperiod"})
        self.assertIs(result["schedulable"], True)
        self.assertEqual((result["policy"], result["hyperperiod"]), ("rm", 12))

    def test_no_bound_is_null(self):
        r = analyse("--task", "3,4", "--task", "3,8", "--json")
        self.assertIsNone(json.loads(r.stdout)["tasks"][1]["R"])

    def test_the_table(self):
        r = analyse("--task", "70,100", "--task", "40,200", "--one-priority")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("one priority for all, FIFO among equals", r.stdout)
        self.assertEqual(r.stdout.splitlines()[-4:], [
            "| task | C | T | J | D | priority | R | D − R | meets its deadline |",
            "|---|---|---|---|---|---|---|---|---|",
            "| 0 | 70 | 100 | 0 | 100 | 10 | 110 | -10 | no |",
            "| 1 | 40 | 200 | 0 | 200 | 10 | 110 | 90 | yes |"])
        self.assertIn("The exact test: **not schedulable**", r.stdout)

    def test_a_bad_argument_is_one_line_that_names_it_and_status_2(self):
        for args, named in (([], "--task"), (["--task", "1"], "'1'"),
                            (["--task", "1,2,3,4"], "'1,2,3,4'"), (["--task", "a,2"], "'a,2'"),
                            (["--task", "-1,4"], "'-1,4'"), (["--task", "1,0"], "'1,0'"),
                            (["--task", "1,5,-1"], "'1,5,-1'"),
                            (["--task", "1,5,d=6"], "'1,5,d=6'"),
                            (["--task", "1,5,d=0"], "'1,5,d=0'"),
                            (["--task", "1,d=5"], "'1,d=5'"),
                            (["--task", "1,5,d=2,d=3"], "'1,5,d=2,d=3'"),
                            (["--task", "1,5", "--policy", "fifo"], "'fifo'"),
                            (["--task", "1,5", "--policy", "edf", "--one-priority"],
                             "--one-priority"),
                            (["--task", "1,5", "--frobnicate"], "--frobnicate"),
                            (["--frobnicate"], "--frobnicate")):
            with self.subTest(args=args):
                r = analyse(*args)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, "")
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertIn(named, r.stderr)
                self.assertNotIn("Traceback", r.stderr)

    def test_one_language_with_bench_schedule(self):
        # --policy, d=D and units; --one-priority an alias; the margin in JSON.
        r = analyse("--task", "2ms,10ms,d=3ms", "--task", "2000,10000,d=3000", "--policy",
                    "edf", "--margin", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        result = json.loads(r.stdout)
        self.assertEqual([(x["task"], x["D"]) for x in result["tasks"]], [(0, 3000), (1, 3000)])
        self.assertEqual((result["schedulable"], result["edf_refuted_at"],
                          result["edf_refuted_demand"]), (False, 3000, 4000))
        self.assertEqual(result["margin"], {"scaling": 0.75, "breakdown_utilisation": 0.3,
                                            "limited_by": 0})
        alias, named = (json.loads(analyse("--task", "70,100", "--task", "40,200", *how,
                                           "--json").stdout)
                        for how in (["--one-priority"], ["--policy", "one-priority"]))
        self.assertEqual(alias, named)
        self.assertEqual(alias["policy"], "one-priority")
        r = analyse("--task", "1,4", "--task", "2,6", "--task", "3,8", "--margin")
        self.assertIn("α* = 0.8889", r.stdout)
        self.assertIn("(breakdown utilisation α*·U = 0.8519); limited by task 2", r.stdout)

    def test_no_work_is_a_task_too(self):
        r = analyse("--task", "0,5", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["tasks"][0]["R"], 0)


if __name__ == "__main__":
    unittest.main()
