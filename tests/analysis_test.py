# SPDX-License-Identifier: MIT
"""The response-time analysis of bench/schedule (bench/rotamo_bench/analysis.py)
on task sets whose bounds are worked out by hand."""

import unittest

from rotamo_bench import analysis  # PYTHONPATH: bench/


class ResponseTimeAnalysis(unittest.TestCase):
    def test_the_textbook_task_set(self):
        # Burns and Wellings' example: a (T 7, C 3), b (T 12, C 3), c (T 20,
        # C 5), priorities a > b > c. By hand: R_a = 3; R_b = 3 + 3 = 6, and
        # ceil(6/7) = 1 keeps it; R_c: 5 + 3 + 3 = 11, then 5 + 2*3 + 3 = 14,
        # 5 + 2*3 + 2*3 = 17, 5 + 3*3 + 2*3 = 20, and 20 again.
        tasks = [("a", 3, 7), ("b", 3, 12), ("c", 5, 20)]
        self.assertEqual(analysis.fixed_priority_bounds(tasks),
                         {"a": 3, "b": 6, "c": 20})

    def test_a_task_that_cannot_meet_its_period_has_no_bound(self):
        # b: 2 + 3 = 5, then 2 + 2*3 = 8, past its period of 6.
        tasks = [("a", 3, 4), ("b", 2, 6)]
        self.assertEqual(analysis.fixed_priority_bounds(tasks), {"a": 3, "b": None})

    def test_rotamos_task_set_rate_monotonic(self):
        # Thread 2 (100 ms) first, then 1 (200 ms), then 0 (300 ms); run times
        # of 100, 200 and 300 us: no interference reaches a second period.
        tasks = [(2, 100, 100000), (1, 200, 200000), (0, 300, 300000)]
        self.assertEqual(analysis.fixed_priority_bounds(tasks),
                         {2: 100, 1: 300, 0: 600})

    def test_one_priority_fifo_among_equals(self):
        tasks = [(2, 100, 100000), (1, 200, 200000), (0, 300, 300000)]
        self.assertEqual(analysis.equal_priority_fifo_bounds(tasks),
                         {2: 600, 1: 600, 0: 600})
        self.assertEqual(analysis.equal_priority_fifo_bounds([("x", 70, 100), ("y", 40, 200)]),
                         {"x": None, "y": None})


class SharedInstants(unittest.TestCase):
    def row(self, thread, planned, woken, finished):
        return {"thread": thread, "planned_ns": planned, "woken_ns": woken,
                "finished_ns": finished}

    def test_orders_counted_per_shared_instant(self):
        rows = [
            # 0: woken 0, 1, 2, finished 2, 1, 0: priority order, not wake order
            self.row(0, 0, 1, 30), self.row(1, 0, 2, 20), self.row(2, 0, 3, 10),
            # 200: woken 2 then 1, finished 2 then 1: both orders
            self.row(1, 200, 5, 15), self.row(2, 200, 4, 9),
            # 300: one thread alone: not shared
            self.row(0, 300, 1, 2),
            # 600: woken and finished 0, 1, 2: wake order only
            self.row(0, 600, 1, 5), self.row(1, 600, 2, 6), self.row(2, 600, 3, 7),
        ]
        self.assertEqual(analysis.shared_instant_orders(rows), (3, 2, 2))


if __name__ == "__main__":
    unittest.main()
