# SPDX-License-Identifier: MIT
"""The reading of a recorded trace into jobs (bench/rotamo_bench/trace.py), on a
small trace cut by hand: a normal job, one that blocks on the output lock
in the middle, one that waits for a CPU held by another task, one that
overruns into the next period, and the one that then runs at once; a
release that wakes a thread a few microseconds before the instant it
stamps, and a thread created for its job 0."""

import os
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
from rotamo_bench import figures  # PYTHONPATH: bench/
from rotamo_bench import trace as schedule_trace

PERIODS_NS = {0: 300000000, 1: 200000000, 2: 100000000}
S = 1100 * 10**9  # the start instant, realtime ns
US = 1000


class ScheduleTrace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(HERE, "fixtures", "schedule.perf.txt")) as f:
            cls.events = schedule_trace.parse(f.read(), 500)
        cls.offset = schedule_trace.offset_from_expiries(cls.events)
        cls.rows = schedule_trace.jobs(cls.events, cls.offset, PERIODS_NS)

    def row(self, thread, job):
        found = [r for r in self.rows if r["thread"] == thread and r["job"] == job]
        self.assertEqual(len(found), 1, f"thread {thread} job {job}")
        return found[0]

    def test_offset_comes_from_the_expiries(self):
        self.assertEqual(self.offset, 1000 * 10**9)

    def test_threads_are_told_by_their_periods_and_others_left_out(self):
        self.assertEqual(schedule_trace.periodic_threads(self.events, PERIODS_NS),
                         {503: 2, 502: 1, 501: 0})
        self.assertEqual([(r["thread"], r["job"]) for r in self.rows],
                         [(0, 0), (1, 0), (2, 0), (2, 1), (1, 1), (2, 2), (0, 1), (2, 3)])

    def test_jobs(self):
        cases = [
            # thread, job, planned, woken, started, finished, run, cpu
            # released by the barrier; blocks on the output lock midway
            (2, 0, S, S + 10 * US, S + 20 * US, S + 105 * US, 65 * US, 1),
            # the release's wake-up 4 us before the instant it stamps
            (1, 0, S, S - 4 * US, S + 30 * US, S + 210 * US, 180 * US, 2),
            # created for its job 0 (sched_wakeup_new), after the instant
            (0, 0, S, S + 300 * US, S + 320 * US, S + 510 * US, 190 * US, 3),
            (0, 1, S + 300000 * US, S + 300022 * US, S + 300025 * US,
             S + 300210 * US, 185 * US, 3),
            # woken on time, waits 248 us for the CPU that task 900 holds
            (2, 1, S + 100000 * US, S + 100052 * US, S + 100300 * US,
             S + 100410 * US, 110 * US, 1),
            (1, 1, S + 200000 * US, S + 200033 * US, S + 200040 * US,
             S + 200310 * US, 270 * US, 2),
            # overruns: arms its next sleep when that instant is past, so it
            # never sleeps; the finish is where it armed that sleep ...
            (2, 2, S + 200000 * US, S + 200042 * US, S + 200050 * US,
             S + 350000 * US, 149950 * US, 1),
            # ... and the next job starts at once, at the timer's expiry
            (2, 3, S + 300000 * US, S + 350002 * US, S + 350002 * US,
             S + 350110 * US, 108 * US, 1),
        ]
        for thread, job, planned, woken, started, finished, run, cpu in cases:
            with self.subTest(thread=thread, job=job):
                r = self.row(thread, job)
                self.assertEqual(
                    (r["planned_ns"], r["woken_ns"], r["started_ns"],
                     r["finished_ns"], r["run_ns"], r["cpu"]),
                    (planned, woken, started, finished, run, cpu))
                self.assertEqual(r["wake_delay_ns"], started - planned)
                self.assertEqual(r["response_ns"], finished - planned)

    def test_where_the_wake_up_delay_goes(self):
        parts = figures.wake_up_parts(self.rows)
        # Jobs woken by a timer: thread 2's jobs 1 to 3, thread 1's and 0's job 1.
        self.assertEqual(parts["jobs"], 5)
        self.assertEqual(parts["timer_ns"], 40 * US)  # of 20, 30, 40, 50, 50002 us
        self.assertEqual(parts["wakeup_ns"], 2 * US)  # of 0, 2, 2, 2, 3 us
        self.assertEqual(parts["queue_ns"], 7 * US)  # of 0, 3, 7, 8, 248 us
        self.assertEqual(parts["sibling_waits"], 0)  # task 900 is no sibling

    def test_summary_counts_the_jobs_finished_after_the_next_was_due(self):
        s = figures.job_summary(self.rows, PERIODS_NS)
        self.assertEqual((s[2]["jobs"], s[2]["late"]), (4, 1))
        self.assertEqual((s[1]["jobs"], s[1]["late"]), (2, 0))
        self.assertEqual((s[0]["jobs"], s[0]["late"]), (2, 0))
        self.assertEqual(s[1]["wake_delay_ns"]["max"], 40 * US)


if __name__ == "__main__":
    unittest.main()
