# SPDX-License-Identifier: MIT
"""The reading of a recorded trace into jobs (bench/rotamo_bench/trace.py), on a
small trace cut by hand: a normal job, one that blocks on the output lock
in the middle, one that waits for a CPU held by another task, one that
overruns into the next period, and the one that then runs at once; a
release that wakes a thread a few microseconds before the instant it
stamps, and a thread created for its job 0."""

import os
import unittest
import unittest.mock

HERE = os.path.dirname(os.path.abspath(__file__))
import argparse
import io
import json
import re
import tempfile
import tracemalloc

from rotamo_bench import figures  # PYTHONPATH: bench/
from rotamo_bench import trace as schedule_trace
from rotamo_bench import schedule, trace_events
from rotamo_bench.analysis import Task

PERIODS_NS = {0: 300000000, 1: 200000000, 2: 100000000}
# The tasks of the fixture's rotamo (pid 500): its own thread and the three.
TASKS = {500, 501, 502, 503}
S = 1100 * 10**9  # the start instant, realtime ns
US = 1000


class ScheduleTrace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(HERE, "fixtures", "schedule.perf.txt")) as f:
            cls.events = list(schedule_trace.parse(f.read(), 500, TASKS))
        cls.summary = schedule_trace.Summary(cls.events, PERIODS_NS)
        cls.offset = cls.summary.offset_ns
        cls.rows = schedule_trace.jobs(cls.events, cls.summary, PERIODS_NS)

    def row(self, thread, job):
        found = [r for r in self.rows if r["thread"] == thread and r["job"] == job]
        self.assertEqual(len(found), 1, f"thread {thread} job {job}")
        return found[0]

    def test_offset_comes_from_the_expiries(self):
        self.assertEqual(self.offset, 1000 * 10**9)

    def test_a_stream_keeps_the_process_events_alone(self):
        # The same trace as lines that come one by one, with a busy machine's
        # events woven in after the run has begun (another task switching
        # with idle on every CPU, 100000 times, and another process of the
        # same name): the same events are kept, so memory follows rotamo's
        # events, not the machine's.
        with open(os.path.join(HERE, "fixtures", "schedule.perf.txt")) as f:
            lines = f.read().splitlines()

        def busy():
            for i, line in enumerate(lines):
                yield line
                if i == len(lines) // 2:
                    for k in range(100000):
                        cpu, t = k % 4, 100.2 + k * 1e-9
                        yield (f"     900/900   [{cpu:03d}]   {t:.9f}: sched:sched_switch: "
                               f"prev_comm=other prev_pid=900 prev_prio=120 prev_state=S "
                               f"==> next_comm=swapper/{cpu} next_pid=0 next_prio=120")
                        yield (f"     700/701   [{cpu:03d}]   {t:.9f}: sched:sched_wakeup: "
                               f"comm=rotamo pid=702 prio=120 target_cpu=00{cpu}")

        kept = list(schedule_trace.parse(busy(), 500, TASKS))
        self.assertEqual(kept, self.events)
        self.assertFalse(any(e.get("prev_comm") == "other" and e.get("next_pid") == "0"
                             for e in kept))

    def test_the_events_come_back_from_their_spool_as_they_went(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "events")
            with open(path, "w") as f:
                passed = list(schedule_trace.spooled(iter(self.events), f))
            self.assertEqual(passed, self.events)
            self.assertEqual(list(schedule_trace.unspooled(path)), self.events)

    def test_threads_are_told_by_their_periods_and_others_left_out(self):
        self.assertEqual(self.summary.threads, {503: 2, 502: 1, 501: 0})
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
                self.assertEqual(r["start_delay_ns"], started - planned)
                self.assertEqual(r["response_ns"], finished - planned)

    def test_the_planned_instants_against_the_printed_ones(self):
        printed = [(None, f"TH {r['thread']} activated at time "
                          f"{r['planned_ns'] // US % 10**6}".encode()) for r in self.rows]
        self.assertEqual(schedule.check_against_printed(self.rows, printed), 0)
        # Thread 2's job 1 printed 1 us off; thread 0's job 1 never printed.
        wrong = [(a, b"TH 2 activated at time 100001") if b == b"TH 2 activated at time "
                 b"100000" else (a, b) for a, b in printed if b != b"TH 0 activated at time 300000"]
        self.assertEqual(schedule.check_against_printed(self.rows, wrong), 1)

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
        self.assertEqual(s[1]["start_delay_ns"]["max"], 40 * US)


def periodic_trace(jobs, period_ns=100000000):
    """perf's text of thread 2 (tid 503) alone running `jobs` jobs on time:
    each job woken by its timer 22 us after its instant, on CPU from +25 us
    to +110 us; job 0 released by the barrier."""
    for k in range(jobs):
        t = 100 * 10**9 + k * period_ns

        def at(us):
            return f"{(t + us * US) // 10**9}.{(t + us * US) % 10**9:09d}"
        if k:
            yield (f"     0/0     [001]   {at(20)}: timer:hrtimer_expire_entry: hrtimer=0xa1 "
                   f"function=hrtimer_wakeup now={t + 20 * US + 1000 * 10**9}")
        yield (f"     0/0     [001]   {at(22)}: sched:sched_wakeup: comm=rotamo pid=503 "
               f"prio=120 target_cpu=001")
        yield (f"     0/0     [001]   {at(25)}: sched:sched_switch: prev_comm=swapper/1 "
               f"prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=rotamo next_pid=503 "
               f"next_prio=120")
        yield (f"   500/503   [001]   {at(100)}: timer:hrtimer_start: hrtimer=0xa1 "
               f"function=hrtimer_wakeup expires=0 softexpires={S + (k + 1) * period_ns} "
               f"mode=0x0 was_armed=0")
        yield (f"   500/503   [001]   {at(110)}: sched:sched_switch: prev_comm=rotamo "
               f"prev_pid=503 prev_prio=120 prev_state=S ==> next_comm=swapper/1 next_pid=0 "
               f"next_prio=120")


class LongTrace(unittest.TestCase):
    """A long run is read in memory that does not grow with its length."""

    @staticmethod
    def read(jobs):
        summary = schedule_trace.Summary(schedule_trace.parse(periodic_trace(jobs), 500, TASKS),
                                         PERIODS_NS)
        return schedule_trace.stream(schedule_trace.parse(periodic_trace(jobs), 500, TASKS),
                                     summary, PERIODS_NS)

    def test_every_job_is_read_and_kept_compactly(self):
        rows = [item for kind, item in self.read(3000) if kind == "job"]
        self.assertEqual([r["job"] for r in rows], list(range(3000)))
        for r in rows:
            self.assertEqual(r["planned_ns"], S + r["job"] * 100000000)
            self.assertEqual((r["start_delay_ns"], r["response_ns"], r["run_ns"]),
                             (25 * US, 110 * US, 85 * US))
        self.assertIsNone(rows[0]["expired_ns"])
        self.assertEqual(rows[1]["expired_ns"], S + 100000000 + 20 * US)
        table = schedule_trace.JobTable()
        for r in reversed(rows):
            table.append(r)
        table.sort()
        self.assertEqual(list(table), rows)
        self.assertEqual(len(table), len(rows))

    def test_memory_is_flat_in_the_run_length(self):
        def peak(jobs):
            tracemalloc.start()
            try:
                for _ in self.read(jobs):
                    pass
                return tracemalloc.get_traced_memory()[1]
            finally:
                tracemalloc.stop()
        short, long = peak(1500), peak(7500)  # both past the Summary's sample
        self.assertLess(long, 1.5 * short, (short, long))


def straddling_trace(cycles, period_us=100000):
    """Thread 2 (503, period P) and thread 0 (501, period 2P). In a cycle of
    2P from T: thread 2's even job runs on CPU 2 (T+20 to T+50 us, its
    timer armed at T+45); thread 0 runs on CPU 1 from T+30 us to T+P+50 us,
    across thread 2's next instant, whose job, woken on CPU 1 at T+P+12 us,
    waits for it and runs from T+P+50 to T+P+80 us. So thread 0's interval
    began before thread 2 armed that job and ends after: the reading's
    pruning, at every 256th event, must keep it. Fifteen events a cycle
    (thirteen in the first), so that pruning falls on each point in turn."""
    def line(tid, cpu, us, text):
        t = 100 * 10**9 + us * US
        return f"   500/{tid}   [00{cpu}]   {t // 10**9}.{t % 10**9:09d}: {text}"

    def sw(cpu, us, out, into):
        return line(out, cpu, us, f"sched:sched_switch: prev_comm=x prev_pid={out} "
                                  f"prev_prio=120 prev_state=S ==> next_comm=x "
                                  f"next_pid={into} next_prio=120")

    def expiry(tid, cpu, us, timer):
        return line(tid, cpu, us, f"timer:hrtimer_expire_entry: hrtimer={timer} "
                                  f"function=hrtimer_wakeup now={S + us * US}")

    def wake(tid, cpu, us, pid):
        return line(tid, cpu, us, f"sched:sched_wakeup: comm=rotamo pid={pid} prio=120 "
                                  f"target_cpu=00{cpu}")

    def arm(tid, cpu, us, timer, instant_us):
        return line(tid, cpu, us, f"timer:hrtimer_start: hrtimer={timer} "
                                  "function=hrtimer_wakeup expires=0 "
                                  f"softexpires={S + instant_us * US} mode=0x0 was_armed=0")
    p = period_us
    for c in range(cycles):
        t = 2 * c * p
        if c:
            yield expiry(0, 1, t + 1, "0xa1")
        yield wake(0, 1, t + 2, 501)
        if c:
            yield expiry(0, 2, t + 10, "0xa3")
        yield wake(0, 2, t + 12, 503)
        yield sw(2, t + 20, 0, 503)
        yield sw(1, t + 30, 0, 501)
        yield arm(503, 2, t + 45, "0xa3", t + p)
        yield sw(2, t + 50, 503, 0)
        yield expiry(501, 1, t + p + 10, "0xa3")
        yield wake(501, 1, t + p + 12, 503)
        yield arm(501, 1, t + p + 48, "0xa1", t + 2 * p)
        yield sw(1, t + p + 50, 501, 503)
        yield arm(503, 1, t + p + 75, "0xa3", t + 2 * p)
        yield sw(1, t + p + 80, 503, 0)


class SiblingsInALongTrace(unittest.TestCase):
    def test_a_sibling_that_ran_across_the_prune_is_kept(self):
        periods = {0: 200000000, 2: 100000000}
        threads = {501: 0, 503: 2}
        summary = schedule_trace.Summary(
            schedule_trace.parse(straddling_trace(300), 500, TASKS), periods, threads)
        rows = [item for kind, item in schedule_trace.stream(
            schedule_trace.parse(straddling_trace(300), 500, TASKS), summary, periods)
            if kind == "job" and item["thread"] == 2]
        self.assertEqual([r["job"] for r in rows], list(range(600)))
        self.assertEqual({(r["job"] % 2, r["start_delay_ns"] // US, r["siblings_on_cpu"])
                          for r in rows}, {(0, 20, 0), (1, 50, 1)})


class TaskSetTrace(unittest.TestCase):
    """A task set's run as taskrun ran it (a real trace, cut): C/T = 2/10 and
    9/15 ms under rate-monotonic priorities on one CPU, tids as the runner
    printed them. Its main thread arms a timer of its own and is no task."""

    PERIODS = {0: 10000000, 1: 15000000}
    TASK_SET = [{"task": 0, "T_ns": 10000000, "C_us": 2000, "priority": 11},
            {"task": 1, "T_ns": 15000000, "C_us": 9000, "priority": 10}]

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(HERE, "fixtures", "taskset.perf.txt")) as f:
            events = list(schedule_trace.parse(f.read(), 530, {530, 531, 532}))
        threads, _ = schedule.runner_threads([(None, b"task 0 tid 531 priority 11"),
                                              (None, b"task 1 tid 532 priority 10")])
        cls.summary = schedule_trace.Summary(events, cls.PERIODS, threads)
        cls.rows = schedule_trace.jobs(events, cls.summary, cls.PERIODS)
        cls.start = cls.summary.origin_ns

    def test_released_together_on_an_absolute_plan(self):
        self.assertEqual(self.summary.threads, {531: 0, 532: 1})
        planned = [(r["thread"], r["job"], r["planned_ns"] - self.start) for r in self.rows]
        self.assertEqual(planned, [(0, 0, 0), (1, 0, 0), (0, 1, 10 * 10**6),
                                   (1, 1, 15 * 10**6), (0, 2, 20 * 10**6), (0, 3, 30 * 10**6),
                                   (1, 2, 30 * 10**6), (0, 4, 40 * 10**6)])

    def test_the_low_task_is_preempted_at_the_high_ones_release(self):
        # Task 1's job 0: on the CPU once task 0's job 0 is done, off it for
        # task 0's job 1 (10088.339 to 12157.6 us), done at 13238.315 us.
        t1 = next(r for r in self.rows if (r["thread"], r["job"]) == (1, 0))
        t0 = next(r for r in self.rows if (r["thread"], r["job"]) == (0, 0))
        self.assertEqual(t1["started_ns"], t0["finished_ns"])
        self.assertEqual(t1["finished_ns"] - self.start, 13238315)
        self.assertEqual(t1["run_ns"], 13238315 - 2073557 - (12157600 - 10088339))
        self.assertTrue(t1["sibling_on_cpu"])
        # Of the six jobs woken by their timer, four waited while the other
        # task held the CPU: task 0's jobs 1, 2, 4 behind task 1, and task
        # 1's job 2 behind task 0's job 3.
        self.assertEqual(figures.wake_up_parts(self.rows)["sibling_waits"], 4)

    def test_each_task_beside_its_bound(self):
        # J counts to the latest start of a job that no job at its priority
        # or above held the CPU from: task 0's job 4 at 99.290 us (task 1,
        # below it, held the CPU until it was preempted), task 1's job 1 at
        # 181.988 us (its job 0 and 2 count to their wake-ups, 4.025 and
        # 47.955 us, behind task 0). R0 = J + C = 100 + 2070 = 2170 >= 2162:
        # it holds, where a J to the wake-up (71) gave 2141 and failed.
        # R1 = 182 + w, w = 9096 + ⌈(w + 100) / 10000⌉ · 2070 = 13236.
        a = figures.task_figures(self.rows, self.TASK_SET, 1, "rm")
        self.assertEqual(a["tasks"], [
            {"task": 0, "C_us": 2000, "T_us": 10000, "D_us": 10000, "priority": 11, "jobs": 5,
             "run_max_us": 2070, "run_median_us": 2052, "jitter_max_us": 100,
             "response_max_us": 2162, "bound_us": 2170, "held": True, "held_by_us": 8,
             "missed": 0,
             "lateness_max_us": 0, "dispatch_max_us": 31, "worst_jobs": [], "worst_responses": []},
            {"task": 1, "C_us": 9000, "T_us": 15000, "D_us": 15000, "priority": 10, "jobs": 3,
             "run_max_us": 9096, "run_median_us": 9082, "jitter_max_us": 182,
             "response_max_us": 13239, "bound_us": 13418, "held": True, "held_by_us": 179,
             "missed": 0,
             "lateness_max_us": 0, "dispatch_max_us": 57, "worst_jobs": [], "worst_responses": []}])
        self.assertAlmostEqual(a["utilisation"], 2070 / 10000 + 9096 / 15000)


    def test_the_run_is_the_jobs_planned_within_its_seconds(self):
        # Released at job 0's instant; jobs planned 0, 10, 15, 20, 30, 30, 40
        # ms after it: a run of 0.03 s is those before 30 ms, whatever the
        # end the tool saw ("q" typed later, or sooner).
        self.assertEqual(self.summary.release_ns, self.start)
        for ended, seconds, until in ((None, 0.03, 30), (self.start + 10**9, 0.03, 30),
                                      (self.start + 25 * 10**6, 0.03, 25),
                                      (self.start + 25 * 10**6, None, 25), (None, None, None)):
            with self.subTest(ended=ended, seconds=seconds):
                end = schedule.run_window_end(self.summary, ended, seconds)
                self.assertEqual(end, None if until is None else self.start + until * 10**6)
        self.assertEqual(len([r for r in self.rows if r["planned_ns"] < schedule.run_window_end(
            self.summary, None, 0.03)]), 5)

    def test_trace_json_holds_no_time_before_the_run(self):
        # A pinned run's ftrace text holds every switch of its CPU: the one
        # that started taskrun's main thread 80 µs before the release is
        # left out, and no time is negative.
        cpus = {14}
        events = list(schedule_trace.parse(open(os.path.join(
            HERE, "fixtures", "taskset.perf.txt")).read(), 530, {530, 531, 532}))
        self.assertTrue(any(e["t"] + self.summary.offset_ns < self.start and e["cpu"] in cpus
                            for e in events))  # the fixture holds such an event
        written = io.StringIO()
        trace_events.write(written, schedule_trace.stream(events, self.summary, self.PERIODS,
                                                          cpus),
                           events, 530, self.summary, self.PERIODS, cpus=cpus)
        trace = json.loads(written.getvalue())
        times = [float(line.split()[2].rstrip(":"))
                 for line in trace["systemTraceEvents"].splitlines()
                 if not line.startswith("#")]
        self.assertTrue(times)
        self.assertGreaterEqual(min(times), 0)
        self.assertGreaterEqual(min(e["ts"] for e in trace["traceEvents"] if "ts" in e), 0)


class OverloadTrace(unittest.TestCase):
    """An overloaded set as taskrun ran it (a real trace, cut): C/T = 6/10 and
    8/15 ms. Task 1 falls behind: each sleep it arms is for an instant
    already past, and the kernel lets it run on with no expiry at all."""

    PERIODS = {0: 10000000, 1: 15000000}

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(HERE, "fixtures", "overload.perf.txt")) as f:
            events = list(schedule_trace.parse(f.read(), 1374, {1374, 1375, 1376}))
        summary = schedule_trace.Summary(events, cls.PERIODS, {1375: 0, 1376: 1})
        cls.rows = schedule_trace.jobs(events, summary, cls.PERIODS)
        cls.start = summary.origin_ns

    def test_a_late_job_is_caught_up_and_none_is_skipped(self):
        late = [(r["job"], (r["planned_ns"] - self.start) // 1000,
                 (r["started_ns"] - self.start) / 1000, (r["finished_ns"] - self.start) / 1000,
                 r["expired_ns"]) for r in self.rows if r["thread"] == 1]
        # Job 1 starts where job 0 arms its sleep for 15 ms, at 26209.772 us;
        # it ends where it arms the next, for 30 ms, at 46345.802 us.
        self.assertEqual(late, [(0, 0, 6072.161, 26209.772, None),
                                (1, 15000, 26209.772, 46345.802, None)])
        self.assertEqual([r["job"] for r in self.rows if r["thread"] == 0], list(range(6)))

    def test_the_misses_fall_on_the_long_period(self):
        task_set = [{"task": t, "T_ns": p, "C_us": None, "priority": 11 - t}
                for t, p in self.PERIODS.items()]
        high, low = figures.task_figures(self.rows, task_set, 1, "rm")["tasks"]
        # The high task's jitter runs to its latest start, job 2's at 116.250
        # µs: the low task, below it, held the CPU from its wake-up at 86.736
        # µs until it was preempted, which no term of the analysis holds.
        self.assertEqual((high["missed"], high["jitter_max_us"], high["bound_us"]),
                         (0, 117, 117 + 6062))
        self.assertEqual((low["missed"], low["lateness_max_us"], low["bound_us"], low["held"]),
                         (2, 16346, None, None))
        # Job 1 began 11 ms after its instant, where job 0 ended: backlog, not
        # release jitter, which is job 0's wake-up 4.827 us after the release
        # (it then waited for the high task: the interference the analysis
        # counts).
        self.assertEqual(low["jitter_max_us"], 5)


def at(us):
    """perf's seconds field for `us` µs after the fixtures' monotonic 100 s."""
    t = 100 * 10**9 + us * US
    return f"{t // 10**9}.{t % 10**9:09d}"


def switch(us, out, into, state="S"):
    names = {0: "swapper/1"}
    return (f"   500/{out}   [001]   {at(us)}: sched:sched_switch: prev_comm="
            f"{names.get(out, 'rotamo')} prev_pid={out} prev_prio=120 prev_state={state} ==> "
            f"next_comm={names.get(into, 'rotamo')} next_pid={into} next_prio=120")


def timer_start(us, timer, instant_us):
    return (f"   500/503   [001]   {at(us)}: timer:hrtimer_start: hrtimer={timer} "
            f"function=hrtimer_wakeup expires=0 softexpires={S + instant_us * US} mode=0x0 "
            f"was_armed=0")


class Streaming(unittest.TestCase):
    def test_each_job_is_handed_on_as_its_last_event_goes_by(self):
        consumed = []

        def counted(events):
            for e in events:
                consumed.append(e)
                yield e
        summary = schedule_trace.Summary(schedule_trace.parse(periodic_trace(5), 500, TASKS),
                                         PERIODS_NS)
        when = [len(consumed) for kind, _ in schedule_trace.stream(
            counted(schedule_trace.parse(periodic_trace(5), 500, TASKS)), summary, PERIODS_NS)
            if kind == "job"]
        # Job 0's four events, then five a job: each made at its switch-out.
        self.assertEqual(when, [4, 9, 14, 19, 24])

    def test_a_late_job_then_one_on_time_and_one_ended_by_the_trace(self):
        # Thread 2: job 0 overruns and arms the sleep for 100 ms at 150 ms;
        # no expiry comes, job 1 runs at once and arms the sleep for 200 ms
        # at 180 ms, in time: it sleeps, wakes on its timer, and the thread
        # ends (X) just after arming its next sleep.
        lines = [
            f"   500/500   [000]   {at(0)}: sched:sched_wakeup: comm=rotamo pid=503 prio=120 "
            "target_cpu=001",
            switch(10, 0, 503), timer_start(150000, "0xa1", 100000),
            timer_start(180000, "0xa1", 200000), switch(180010, 503, 0),
            f"     0/0     [001]   {at(200020)}: timer:hrtimer_expire_entry: hrtimer=0xa1 "
            f"function=hrtimer_wakeup now={S + 200020 * US}",
            f"     0/0     [001]   {at(200022)}: sched:sched_wakeup: comm=rotamo pid=503 "
            "prio=120 target_cpu=001",
            switch(200025, 0, 503), timer_start(200100, "0xa1", 300000),
            switch(200110, 503, 0, "X")]
        events = list(schedule_trace.parse(lines, 500, TASKS))
        rows = schedule_trace.jobs(events, schedule_trace.Summary(events, PERIODS_NS, {503: 2}),
                                   PERIODS_NS)
        self.assertEqual(
            [(r["job"], (r["planned_ns"] - S) // US, (r["woken_ns"] - S) // US,
              (r["started_ns"] - S) // US, (r["finished_ns"] - S) // US, r["run_ns"] // US,
              r["expired_ns"] is not None) for r in rows],
            [(0, 0, 0, 10, 150000, 149990, False),
             (1, 100000, 150000, 150000, 180010, 30010, False),
             (2, 200000, 200022, 200025, 200100, 75, True)])


def culprit_trace():
    """Thread 2 (503) on CPU 1: job 0 at the release; the CPU idles, then
    task "hog" (900) takes it just before job 1's instant; the timer
    expires at +20 us, the thread is woken at +25 us and waits: an
    interrupt of virtio0 (+100 to +130 us) and a TIMER soft interrupt
    (+200 to +260 us) come on top of hog, which gives the CPU up at +400 us."""
    def idle(us, state):
        return (f"     0/0     [001]   {at(us)}: power:cpu_idle: state={state} cpu_id=1")
    return [
        f"   500/500   [000]   {at(0)}: sched:sched_wakeup: comm=rotamo pid=503 prio=120 "
        "target_cpu=001",
        switch(10, 0, 503), timer_start(100, "0xa1", 100000), switch(110, 503, 0),
        idle(120, 1), idle(99000, 4294967295),
        f"     0/0     [001]   {at(99010)}: sched:sched_switch: prev_comm=swapper/1 prev_pid=0 "
        "prev_prio=120 prev_state=R ==> next_comm=hog next_pid=900 next_prio=120",
        f"   900/900   [001]   {at(100020)}: timer:hrtimer_expire_entry: hrtimer=0xa1 "
        f"function=hrtimer_wakeup now={S + 100020 * US}",
        f"   900/900   [001]   {at(100025)}: sched:sched_wakeup: comm=rotamo pid=503 "
        "prio=120 target_cpu=001",
        f"   900/900   [001]   {at(100100)}: irq:irq_handler_entry: irq=11 name=virtio0",
        f"   900/900   [001]   {at(100130)}: irq:irq_handler_exit: irq=11 ret=handled",
        f"   900/900   [001]   {at(100200)}: irq:softirq_entry: vec=1 [action=TIMER]",
        f"   900/900   [001]   {at(100260)}: irq:softirq_exit: vec=1 [action=TIMER]",
        f"   900/900   [001]   {at(100400)}: sched:sched_switch: prev_comm=hog prev_pid=900 "
        "prev_prio=120 prev_state=R ==> next_comm=rotamo next_pid=503 next_prio=120",
        timer_start(100500, "0xa1", 200000), switch(100510, 503, 900)]


def remote_wake_trace():
    """culprit_trace() with its expiry and wake-up sent from CPU 0, which
    task "other" (901) holds meanwhile: the thread waits on its target, 1."""
    lines = []
    for line in culprit_trace():
        if line.startswith("   900/900   [001]") and ("hrtimer_expire_entry" in line
                                                   or "sched_wakeup" in line):
            line = line.replace("   900/900   [001]", "   901/901   [000]")
        if "next_comm=hog" in line:
            lines.append(f"     0/0     [000]   {at(99005)}: sched:sched_switch: "
                         "prev_comm=swapper/0 prev_pid=0 prev_prio=120 prev_state=R ==> "
                         "next_comm=other next_pid=901 next_prio=120")
        lines.append(line)
    return lines


class WorstWakeUps(unittest.TestCase):
    def worst(self, cpus, lines=None):
        events = list(schedule_trace.parse(lines or culprit_trace(), 500, TASKS, cpus))
        summary = schedule_trace.Summary(events, PERIODS_NS, {503: 2})
        found = [item for kind, item in schedule_trace.stream(events, summary, PERIODS_NS,
                                                                cpus) if kind == "worst"]
        self.assertEqual([thread for thread, _ in found], [2])
        return found[0][1]

    def test_where_the_delay_went_and_what_held_the_cpu(self):
        # 400 us from the instant to the CPU: 20 to the expiry, 5 to the
        # wake-up, 375 waiting: hog 75 + 70 + 140, the interrupt 30, the
        # soft interrupt 60. The CPU was not idle at the instant (hog ran).
        self.assertEqual(self.worst({1}), [
            {"job": 1, "delay_us": 400, "timer_us": 20, "waking_us": 5, "waiting_us": 375,
             "idle": False, "held_by": {"hog": 285, "softirq TIMER": 60, "irq virtio0": 30},
             "unexplained_us": 0}])

    def test_a_wake_up_from_another_cpu_waits_on_its_target(self):
        entry, = self.worst({0, 1}, remote_wake_trace())
        self.assertEqual((entry["waiting_us"], entry["held_by"], entry["unexplained_us"]),
                         (375, {"hog": 285, "softirq TIMER": 60, "irq virtio0": 30}, 0))

    def test_tasks_unnamed_where_the_trace_misses_switches(self):
        # Unpinned, the kernel keeps only the program's switches: hog's time
        # is not explained; the interrupts still are.
        entry, = self.worst(())
        self.assertEqual((entry["held_by"], entry["unexplained_us"]),
                         ({"softirq TIMER": 60, "irq virtio0": 30}, 285))
        self.assertEqual(entry["timer_us"] + entry["waking_us"] + entry["waiting_us"],
                         entry["delay_us"])

    def test_the_culprits_on_the_cpu_track_of_a_pinned_run(self):
        def ftrace(cpus):
            events = list(schedule_trace.parse(culprit_trace(), 500, TASKS, cpus))
            summary = schedule_trace.Summary(events, PERIODS_NS, {503: 2})
            out = io.StringIO()
            trace_events.write(out, schedule_trace.stream(events, summary, PERIODS_NS, cpus),
                               events, 500, summary, PERIODS_NS, cpus=cpus)
            return json.loads(out.getvalue())["systemTraceEvents"]
        pinned, unpinned = ftrace({1}), ftrace(())
        for text in ("next_comm=hog next_pid=900", "irq_handler_entry: irq=11 name=virtio0",
                     "softirq_exit: vec=1 [action=TIMER]"):
            self.assertIn(text, pinned)
            self.assertNotIn(text, unpinned)
        self.assertIn("prev_comm=hog prev_pid=900", unpinned)  # the switch into the thread

    def test_the_five_largest_delays_a_thread(self):
        heap = []
        for k, delay in enumerate([5, 9, 1, 7, 3, 8, 6, 2]):
            row = {"job": k, "planned_ns": 0, "expired_ns": 1000, "woken_ns": 2000,
                   "started_ns": delay * 1000 + 2000, "start_delay_ns": delay * 1000 + 2000}
            schedule_trace._keep_worst(heap, row, dict, None)
        self.assertEqual(sorted((d for d, _, _ in heap), reverse=True),
                         [11000, 10000, 9000, 8000, 7000])


def hog_switch(us, out, into, state="R"):
    names = {503: "rotamo", 900: "hog"}
    return (f"   {out}/{out}   [001]   {at(us)}: sched:sched_switch: prev_comm={names[out]} "
            f"prev_pid={out} prev_prio=120 prev_state={state} ==> next_comm={names[into]} "
            f"next_pid={into} next_prio=120")


class WorstResponses(unittest.TestCase):
    """Each microsecond from the planned instant to the finish, and what ran
    on the run's CPU besides the set, on culprit_trace() (by hand: job 1,
    planned at 100000, finished at 100510)."""

    def items(self, lines, cpus):
        events = list(schedule_trace.parse(lines, 500, TASKS, cpus))
        summary = schedule_trace.Summary(events, PERIODS_NS, {503: 2})
        return dict(((kind, item[0]) if kind == "responses" else (kind, None),
                     item[1] if kind == "responses" else item)
                    for kind, item in schedule_trace.stream(events, summary, PERIODS_NS, cpus)
                    if kind in ("responses", "intrusions"))

    def test_the_parts_of_each_response(self):
        # Preempted by hog from +450 to +480 us while it ran: 80 µs its own.
        lines = culprit_trace()
        lines[-2:-2] = [hog_switch(100450, 503, 900), hog_switch(100480, 900, 503)]
        cases = [
            # Pinned: every switch of the CPU is in the trace. Job 1: hog
            # 100 + 70 + 140 before it ran and 30 while it ran, the
            # interrupts on top of hog; job 0 ran 100 of its 110 µs, the 10
            # before the CPU's first event are unexplained.
            ({1}, [{"job": 1, "response_us": 510, "ran_us": 80, "held_by_set": {},
                    "held_by_others": {"hog": 340, "softirq TIMER": 60, "irq virtio0": 30},
                    "idle_us": 0, "unexplained_us": 0},
                   {"job": 0, "response_us": 110, "ran_us": 100, "held_by_set": {},
                    "held_by_others": {}, "idle_us": 0, "unexplained_us": 10}]),
            # Unpinned, hog's switches are not kept: its time is not named.
            ((), [{"job": 1, "response_us": 510, "ran_us": 80, "held_by_set": {},
                   "held_by_others": {"softirq TIMER": 60, "irq virtio0": 30}, "idle_us": 0,
                   "unexplained_us": 340},
                  {"job": 0, "response_us": 110, "ran_us": 100, "held_by_set": {},
                   "held_by_others": {}, "idle_us": 0, "unexplained_us": 10}]),
        ]
        for cpus, expected in cases:
            with self.subTest(cpus=cpus):
                got = self.items(lines, cpus)
                self.assertEqual(got[("responses", 2)], expected)
                for e in got[("responses", 2)]:
                    self.assertEqual(e["ran_us"] + sum(e["held_by_set"].values())
                                     + sum(e["held_by_others"].values()) + e["idle_us"]
                                     + e["unexplained_us"], e["response_us"])

    def test_what_ran_besides_the_set_from_the_release_to_the_last_finish(self):
        # hog from +99010 to +100510 less the interrupts and the thread's 110
        # µs; the idle CPU is no intrusion. Unpinned, none is told.
        got = self.items(culprit_trace(), {1})
        self.assertEqual(got[("intrusions", None)],
                         {"hog": 1300, "softirq TIMER": 60, "irq virtio0": 30})
        self.assertIsNone(self.items(culprit_trace(), ())[("intrusions", None)])

    def test_the_run_ends_at_its_last_planned_instant(self):
        # A job planned at the end itself is not the run's.
        events = list(schedule_trace.parse(culprit_trace(), 500, TASKS, {1}))
        summary = schedule_trace.Summary(events, PERIODS_NS, {503: 2})
        for until, jobs in ((S + 100000 * US, [0]), (S + 100000 * US + 1, [0, 1])):
            with self.subTest(until=until - S):
                self.assertEqual([item["job"] for kind, item in schedule_trace.stream(
                    events, summary, PERIODS_NS, {1}, until) if kind == "job"], jobs)

    def test_what_ran_on_another_cpu_of_the_run_until_each_finish(self):
        # Pinned to CPUs 0 and 1: "hog2" holds CPU 0 from +99500 to +100600,
        # across job 1's finish (+100510); job 2 then finishes at +200110,
        # so the whole of it, 1100 µs, is the run's.
        lines = culprit_trace()
        cpu0 = ("   0/0   [000]   {}: sched:sched_switch: prev_comm={} prev_pid={} prev_prio=120 "
                "prev_state=R ==> next_comm={} next_pid={} next_prio=120")
        job2 = [
            f"     0/0     [001]   {at(200020)}: timer:hrtimer_expire_entry: hrtimer=0xa1 "
            f"function=hrtimer_wakeup now={S + 200020 * US}",
            f"     0/0     [001]   {at(200022)}: sched:sched_wakeup: comm=rotamo pid=503 "
            "prio=120 target_cpu=001",
            hog_switch(200025, 900, 503, "S"), timer_start(200100, "0xa1", 300000),
            hog_switch(200110, 503, 900, "S")]
        for ends_with_job2, hog2 in ((False, 1010), (True, 1100)):
            with self.subTest(ends_with_job2=ends_with_job2):
                got = self.items(lines[:1] + [cpu0.format(at(99500), "swapper/0", 0, "hog2", 901)]
                                 + lines[1:] + [cpu0.format(at(100600), "hog2", 901,
                                                            "swapper/0", 0)]
                                 + (job2 if ends_with_job2 else []), {0, 1})
                self.assertEqual(got[("intrusions", None)]["hog2"], hog2)

    def test_a_sibling_and_the_idle_cpu_named(self):
        events = list(schedule_trace.parse(sibling_trace(), 500, TASKS, {1}))
        summary = schedule_trace.Summary(events, PERIODS_NS, {503: 2, 502: 1},
                                         offset_ns=1000 * 10**9)
        worst = [item for kind, item in schedule_trace.stream(events, summary, PERIODS_NS, {1})
                 if kind == "responses" and item[0] == 2]
        self.assertEqual(worst[0][1][0], {
            "job": 1, "response_us": 510, "ran_us": 210, "held_by_set": {"TH 1": 270},
            "held_by_others": {}, "idle_us": 30, "unexplained_us": 0})


def sibling_trace():
    """Job 1 of thread 2 (503) on CPU 1, the CPU idle until +100030 and then
    the set's thread 1 (tid 502) from +100030 to +100300 before it."""
    def line(us, out, into, state="R"):
        names = {0: "swapper/1", 502: "rotamo", 503: "rotamo"}
        return (f"   0/0   [001]   {at(us)}: sched:sched_switch: prev_comm={names[out]} "
                f"prev_pid={out} prev_prio=120 prev_state={state} ==> "
                f"next_comm={names[into]} next_pid={into} next_prio=120")
    return [
        f"   500/500   [000]   {at(0)}: sched:sched_wakeup: comm=rotamo pid=503 prio=120 "
        "target_cpu=001",
        switch(10, 0, 503), timer_start(100, "0xa1", 100000), switch(110, 503, 0),
        f"     0/0     [001]   {at(100020)}: timer:hrtimer_expire_entry: hrtimer=0xa1 "
        f"function=hrtimer_wakeup now={S + 100020 * US}",
        f"     0/0     [001]   {at(100025)}: sched:sched_wakeup: comm=rotamo pid=503 "
        "prio=120 target_cpu=001",
        line(100030, 0, 502), line(100300, 502, 503, "S"),
        timer_start(100500, "0xa1", 200000), switch(100510, 503, 0)]


class ResponseParts(unittest.TestCase):
    def test_whole_us_rounded_up_and_no_part_made_up(self):
        cases = [
            # 3000.001 µs: 3001, all of it the thread's own.
            (3000001, ({}, {"TH 0": 3000001}), 3001, 3001, 0),
            # No event at all: all of it unexplained, none run.
            (2000000, ({}, {}), 2000, 0, 2000),
        ]
        for ns, split, response, ran, unexplained in cases:
            with self.subTest(ns=ns):
                heap = []
                schedule_trace._keep_response(heap, {"thread": 0, "job": 3, "response_ns": ns},
                                              lambda: split)
                entry = heap[0][2]
                self.assertEqual((entry["response_us"], entry["ran_us"],
                                  entry["unexplained_us"]), (response, ran, unexplained))


class SpanTable(unittest.TestCase):
    def test_spans_come_back_as_kept(self):
        table = schedule_trace.SpanTable()
        spans = [(0, 5, 10), (2, -3, 2 ** 62)]
        for span in spans:
            table.append(*span)
        self.assertEqual((list(table), len(table)), (spans, 2))


class ReleaseJitter(unittest.TestCase):
    """J of thread 2 on sibling_trace(): job 1 starts 300 µs after its
    instant, 270 of them behind thread 1."""

    def jitter(self, interfering, priorities):
        events = list(schedule_trace.parse(sibling_trace(), 500, TASKS, {1}))
        summary = schedule_trace.Summary(events, PERIODS_NS, {503: 2, 502: 1},
                                         offset_ns=1000 * 10**9)
        rows = [item for kind, item in schedule_trace.stream(
            events, summary, PERIODS_NS, {1}, interfering=interfering) if kind == "job"]
        task_set = [{"task": i, "T_ns": PERIODS_NS[i], "C_us": None, "priority": p}
                    for i, p in enumerate(priorities)]
        self.assertEqual(figures.interfering(task_set)[2], interfering[2])
        thread2 = next(e for e in figures.task_figures(rows, task_set, 1, "rm")
                       ["tasks"] if e["task"] == 2)
        return [r["interference_ns"] for r in rows if r["thread"] == 2], thread2["jitter_max_us"]

    def test_less_the_interference_that_the_analysis_counts(self):
        # Thread 1 above thread 2: its 270 µs are interference, the 30 µs of
        # the idle CPU before it are jitter. Below it, thread 1's hold is
        # blocking: all 300 µs are jitter. Job 0 ran at once: 0 each time.
        self.assertEqual(self.jitter({0: 0, 1: 0, 2: 0b010}, [10, 12, 11]), ([0, 270000], 30))
        self.assertEqual(self.jitter({0: 0, 1: 0b100, 2: 0}, [10, 11, 12]), ([0, 0], 300))
        # One priority for both: FIFO among equals, thread 1 interferes.
        self.assertEqual(self.jitter({0: 0b110, 1: 0b101, 2: 0b011}, [10, 10, 10]),
                         ([0, 270000], 30))


class WholeMicroseconds(unittest.TestCase):
    def test_parts_add_up_to_the_total(self):
        cases = [
            # the largest remainders get the µs left
            ({"a": 1600, "b": 1300, "c": 100}, 3, {"a": 2, "b": 1, "c": 0}),
            # a total rounded up: one more µs, to the largest remainder
            ({"a": 2500, "b": 400}, 3, {"a": 3, "b": 0}),
            # a total below the parts' floors: taken from the smallest
            # remainder, none below 0
            ({"a": 2000, "b": 1000, "c": 0}, 2, {"a": 2, "b": 0, "c": 0}),
            ({"a": 2000, "b": 1000, "c": 1000}, 2, {"a": 2, "b": 0, "c": 0}),
            # the remainder in µs, not in any other unit
            ({"a": 1500, "b": 1998}, 3, {"a": 1, "b": 2}),
        ]
        for parts, total, expected in cases:
            with self.subTest(parts=parts):
                got = schedule_trace._whole_us(parts, total)
                self.assertEqual(got, expected)
                self.assertEqual(sum(got.values()), total)


class ClockPair(unittest.TestCase):
    def test_the_narrowest_bracket_ties_the_clocks(self):
        # realtime - monotonic is 1000 s; the wide pairs' reads are 5 and 40
        # µs off their midpoints (the first read early, the second late),
        # the 0.2 µs pair's 50 ns.
        reads = [(100_000_000, 1_000_100_000_100, 100_010_000),
                 (200_000_000, 1_000_200_080_190, 200_080_200),
                 (300_000_000, 1_000_300_000_150, 300_000_200)]
        self.assertEqual(schedule_trace.clock_offset(reads), (1_000_000_000_050, 200))

    def test_the_trace_times_follow_the_pair_not_the_expiries(self):
        # The expiries' `now` says 1000 s; the pair says 7 µs more: every
        # time of a job moves by 7 µs, its planned instant (the timer's own
        # realtime expiry) not at all.
        lines = culprit_trace()
        events = list(schedule_trace.parse(lines, 500, TASKS))
        by_now = schedule_trace.jobs(events, schedule_trace.Summary(
            events, PERIODS_NS, {503: 2}), PERIODS_NS)
        by_pair = schedule_trace.jobs(events, schedule_trace.Summary(
            events, PERIODS_NS, {503: 2}, offset_ns=1000 * 10**9 + 7000), PERIODS_NS)
        self.assertEqual(len(by_now), 2)
        for a, b in zip(by_now, by_pair):
            self.assertEqual(b["planned_ns"], a["planned_ns"])
            for key in ("woken_ns", "started_ns", "finished_ns"):
                self.assertEqual(b[key] - a[key], 7000, key)


class WhereTheRunnersMainThreadRan(unittest.TestCase):
    def test_in_words(self):
        for said, words in ((b"control cpus 0-13", "taskrun's main thread on CPUs 0-13"),
                            (b"control shares the tasks' CPU: Invalid argument",
                             "taskrun's main thread on its tasks' CPU (Invalid argument)"),
                            (None, None)):
            lines = [(None, b"task 0 tid 5 priority 10")] + ([(None, said)] if said else [])
            self.assertEqual(schedule.control_of(lines), words)


class WhichEdfRan(unittest.TestCase):
    def test_the_kernels_refusal_in_one_line(self):
        made = argparse.Namespace(made=True, why=None, cpu=3,
                                  isolation=lambda: "230 tasks moved off it for the run")
        refused = ("edf dynamic: the kernel refused SCHED_DEADLINE for task 1 (runtime 40900 "
                   "µs, deadline 70000 µs, period 70000 µs): ")
        dynamic = ("dynamic SCHED_FIFO priorities, re-ranked by deadline at every release "
                   "and every job's end")
        no_dl = (f"{dynamic} (no SCHED_DEADLINE: the kernel refused SCHED_DEADLINE for task 1 "
                 "(runtime 40900 µs, deadline 70000 µs, period 70000 µs): ")
        cases = [
            (made, "edf deadline", "SCHED_DEADLINE (runtime C + C/50 + 100 µs, at most D; "
             "deadline D; period T) in an exclusive cpuset partition of CPU 3 (230 tasks moved "
             "off it for the run)"),
            (made, refused + "Operation not permitted", no_dl + "Operation not permitted)"),
            (made, refused + "Invalid argument", no_dl + "Invalid argument)"),
            # No partition: taskrun was asked for dynamic priorities alone.
            (argparse.Namespace(made=False, why="an exclusive cpuset partition needs root",
                                cpu=3), "edf dynamic: as asked",
             f"{dynamic} (no SCHED_DEADLINE: an exclusive cpuset partition needs root)"),
        ]
        for partition, said, words in cases:
            with self.subTest(said=said[-30:]):
                lines = [(None, b"task 0 tid 7 priority 11"), (None, said.encode())]
                self.assertEqual(schedule.edf_of(lines, partition, [Task(20000, 50000)],
                                                 terms={}), words)

    def test_the_term_that_refused_a_set(self):
        # runtimes 20000 + 400 + 100 of 50000 and 40000 + 800 + 100 of 70000:
        # 0.41 + 0.5843 = 0.9943 of the CPU asked up to task 1.
        tasks = [Task(20000, 50000), Task(40000, 70000)]
        fair = (50000000, 1000000000, "debugfs sched/fair_server")
        asked = "tasks 0 to 1 ask 0.994 of the CPU (each its runtime over its period)"
        cases = [
            # The whole CPU, less the fair server's 0.05: the fair server.
            ({"rt": (1000000, 1000000), "fair": fair}, 1,
             "the kernel admits deadline tasks on the CPU up to 1.000 of it "
             "(sched_rt_runtime_us 1000000 of sched_rt_period_us 1000000) less its fair "
             "server's 0.050 (50000 of every 1000000 µs, debugfs sched/fair_server): 0.950; "
             f"{asked}: past what the fair server leaves"),
            # -1 admits without limit, fair servers or not (a set asking
            # 0.994 ran under SCHED_DEADLINE so on a kernel with them).
            ({"rt": (-1, 1000000), "fair": fair}, 1,
             f"{asked}, and sched_rt_runtime_us -1 admits deadline tasks without limit: the "
             "refusal is not the kernel's bandwidth terms"),
            # The throttle's ratio alone, below what the set asks.
            ({"rt": (950000, 1000000), "fair": None}, 1,
             "the kernel admits deadline tasks on the CPU up to 0.950 of it "
             f"(sched_rt_runtime_us 950000 of sched_rt_period_us 1000000); {asked}: past the "
             "throttle's ratio"),
            # The first task alone fits: the refusal is not the terms'.
            ({"rt": (950000, 1000000), "fair": fair}, 0,
             "the kernel admits deadline tasks on the CPU up to 0.950 of it "
             "(sched_rt_runtime_us 950000 of sched_rt_period_us 1000000) less its fair "
             "server's 0.050 (50000 of every 1000000 µs, debugfs sched/fair_server): 0.900; "
             "task 0 asks 0.410 of the CPU (each its runtime over its period): within it by "
             "this reckoning, so something else holds deadline bandwidth on the CPU"),
            ({"rt": None, "fair": None}, 1,
             f"{asked}; what the kernel admits is not known here"),
        ]
        for terms, refused, words in cases:
            with self.subTest(terms=terms, refused=refused):
                self.assertEqual(schedule.admission(tasks, refused, terms), words)
        # In the run's words, beside the kernel's refusal.
        made = argparse.Namespace(made=True, why=None, cpu=3)
        lines = [(None, b"edf dynamic: the kernel refused SCHED_DEADLINE for task 1 (runtime "
                        b"40900 \xc2\xb5s, deadline 70000 \xc2\xb5s, period 70000 \xc2\xb5s): "
                        b"Device or resource busy")]
        self.assertTrue(schedule.edf_of(lines, made, tasks, cases[0][0]).endswith(
            "Device or resource busy (" + cases[0][2] + "))"))


class KernelTerms(unittest.TestCase):
    def test_the_runtime_taskrun_asks(self):
        # C + C/50 + 100 µs, at most the deadline, as taskrun's runtime_of.
        self.assertEqual([schedule.runtime_us(c, d) for c, d in (
            (40000, 70000), (20000, 50000), (49, 1000), (70000, 70000), (2000, 1500))],
            [40900, 20500, 149, 70000, 1500])
        # Two (2 ms, 10 ms, D 3 ms) ask 2 * 2140 / 10000 of the CPU: within what
        # the kernel admits, where dbf(3 ms) = 4 ms passes 3 ms.
        self.assertEqual(schedule.admission([Task(2000, 10000, 0, 3000)] * 2, 1,
                                            {"rt": (950000, 1000000), "fair": None}),
                         "the kernel admits deadline tasks on the CPU up to 0.950 of it "
                         "(sched_rt_runtime_us 950000 of sched_rt_period_us 1000000); tasks "
                         "0 to 1 ask 0.428 of the CPU (each its runtime over its period): "
                         "within it by this reckoning, so something else holds deadline "
                         "bandwidth on the CPU")

    def test_the_terms_at_their_boundaries(self):
        fair = (50000000, 1000000000, "debugfs sched/fair_server")
        exactly = [Task(93040, 100000)]  # runtime 95000 of 100000: 0.950 of the CPU
        cases = [
            # Asking just what is admitted is within it.
            (exactly, {"rt": (950000, 1000000), "fair": None}, "within it"),
            (exactly, {"rt": (1000000, 1000000), "fair": fair}, "within it"),
            # No fair server: the throttle's ratio alone.
            ([Task(20000, 50000)], {"rt": (950000, 1000000), "fair": None}, "within it"),
            # A runtime of 0 admits nothing, with or without a fair server.
            ([Task(20000, 50000)], {"rt": (0, 1000000), "fair": None}, "past the throttle's ratio"),
            ([Task(20000, 50000)], {"rt": (0, 1000000), "fair": fair}, "past the throttle's ratio"),
        ]
        for tasks, terms, words in cases:
            with self.subTest(tasks=tasks, terms=terms):
                self.assertTrue(schedule.admission(tasks, 0, terms).endswith(
                    words + ("" if words.startswith("past") else
                             " by this reckoning, so something else holds deadline bandwidth "
                             "on the CPU")), schedule.admission(tasks, 0, terms))

    def test_the_terms_read_off_the_machine(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "proc", "sys", "kernel"))
            m = schedule.doctor.Machine(root)
            self.assertEqual(schedule.admission_terms(m, 3), {"rt": None, "fair": None})
            for name, value in (("sched_rt_runtime_us", "950000"),
                                ("sched_rt_period_us", "1000000")):
                with open(os.path.join(root, "proc", "sys", "kernel", name), "w") as f:
                    f.write(value + "\n")
            self.assertEqual(schedule.admission_terms(m, 3)["rt"], (950000, 1000000))

    def test_a_clock_set_during_the_run_is_said(self):
        # Offsets 1.5 µs apart within their widths are one clock; 2 µs past
        # them, the clock was set.
        self.assertEqual(schedule.clock_of([(1000, 200), (2500, 200)]), (1000, None))
        self.assertEqual(schedule.clock_of([(1000, 200), (3200, 200)]), (1000, None))
        offset, said = schedule.clock_of([(1000, 200), (3201, 200)])
        self.assertEqual(offset, 1000)
        self.assertEqual(said, "the realtime clock was set during the run (by +2 µs): the "
                               "jobs' times hold the offset from before it")


class TheRunsTaskSet(unittest.TestCase):
    """What bench/schedule makes of its options before anything runs."""

    def test_one_task_set_handed_down(self):
        ap = unittest.mock.Mock()
        args = argparse.Namespace(task=[Task(2000, 10000, 0, 3000), Task(3000, 15000)],
                                  policy="dm", overload=False, stored_priorities=False,
                                  fifo=None, cpus="0", sweep=None)
        schedule.check_task_set(ap, args)
        self.assertFalse(ap.error.called)
        self.assertEqual(args.task_set, schedule.tasks.TaskSet(args.task, "dm"))
        self.assertEqual(schedule.model_of(args), "dm")
        # Each task's deadline beside its period, the priority it ran at.
        self.assertEqual(schedule.declared_tasks(args, {0: 11, 1: 10}), [
            {"task": 0, "T_ns": 10000000, "C_us": 2000, "D_ns": 3000000, "priority": 11},
            {"task": 1, "T_ns": 15000000, "C_us": 3000, "D_ns": 15000000, "priority": 10}])
        for given, model in (({"stored_priorities": True}, "rm"), ({"fifo": 10}, "one-priority"),
                             ({}, None)):
            plain = argparse.Namespace(task=None, stored_priorities=False, fifo=None)
            vars(plain).update(given)
            self.assertEqual(schedule.model_of(plain), model)

    def test_which_edf_ran_from_what_taskrun_said(self):
        for said, ran in ((b"edf deadline", "deadline"), (b"edf dynamic: as asked", "dynamic"),
                          (b"task 0 tid 7 priority 10", None)):
            self.assertEqual(schedule.edf_kind([(None, said)]), ran)

    def test_runs_of_other_deadlines_are_not_compared(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name, d in (("a", 10000), ("b", 3000)):
                entry = {"task": 0, "C_us": 2000, "T_us": 10000, "D_us": d, "priority": None,
                         "jobs": 1, "missed": 0, "response_max_us": 1, "lateness_max_us": 0,
                         "bound_us": None}
                os.makedirs(os.path.join(tmp, name))
                schedule.results.save_schedule(
                    os.path.join(tmp, name, "schedule.json"), {"how": [], "seconds": 1},
                    {"analysis": {"model": "edf", "tasks": [entry]}})
            with self.assertRaises(SystemExit) as e:
                schedule.compare(os.path.join(tmp, "a"), os.path.join(tmp, "b"))
            self.assertIn("ran different task sets", str(e.exception.code))
            self.assertIn("| 0 (10 ms) | 2000 |",
                          schedule.compare(os.path.join(tmp, "a"), os.path.join(tmp, "a")))


class ShortestPeriod(unittest.TestCase):
    def test_a_period_of_200_us_runs(self):
        for t, refused in ((200, False), (199, True)):
            with self.subTest(t=t):
                ap = unittest.mock.Mock()
                args = argparse.Namespace(task=[schedule.opt.run_task(f"10,{t}")], policy="rm",
                                          overload=False, stored_priorities=False, fifo=None,
                                          cpus="0", sweep=None)
                schedule.check_task_set(ap, args)
                self.assertEqual(ap.error.called, refused)


class TraceFile(unittest.TestCase):
    """trace.json of the fixture's run, in the Trace Event Format."""

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(HERE, "fixtures", "schedule.perf.txt")) as f:
            events = list(schedule_trace.parse(f.read(), 500, TASKS))
        summary = schedule_trace.Summary(events, PERIODS_NS)
        cls.rows, written = [], io.StringIO()
        trace_events.write(written, schedule_trace.stream(events, summary, PERIODS_NS),
                           events, 500, summary, PERIODS_NS, on_job=cls.rows.append)
        # As a viewer reads it.
        cls.trace = json.loads(written.getvalue())
        cls.ev = cls.trace["traceEvents"]

    def of(self, ph, **match):
        return [e for e in self.ev if e["ph"] == ph
                and all(e.get(k) == v for k, v in match.items())]

    def test_every_thread_with_events_is_named_and_none_is_0(self):
        names = {e["tid"]: e["args"]["name"] for e in self.of("M", name="thread_name")}
        self.assertEqual(names, {503: "TH 2 (100 ms)", 502: "TH 1 (200 ms)",
                                 501: "TH 0 (300 ms)"})
        self.assertEqual(self.of("M", name="process_name")[0]["args"], {"name": "rotamo"})
        for e in self.ev:
            self.assertNotEqual(e["tid"], 0)
            if e["ph"] != "M":
                self.assertIn(e["tid"], names)
                self.assertGreaterEqual(e["ts"], 0)

    def test_run_intervals_never_overlap_on_a_thread(self):
        for tid in (501, 502, 503):
            spans = sorted((e["ts"], e["ts"] + e["dur"]) for e in self.of("X", tid=tid))
            self.assertTrue(spans)
            for (_, end), (begin, _) in zip(spans, spans[1:]):
                self.assertLessEqual(end, begin)

    def test_one_window_per_job_each_ended(self):
        begins, ends = self.of("b", cat="job"), self.of("e", cat="job")
        self.assertEqual(len(begins), len(self.rows))
        self.assertEqual(len({e["id"] for e in begins}), len(begins))
        self.assertEqual(sorted((e["id"], e["name"]) for e in begins),
                         sorted((e["id"], e["name"]) for e in ends))
        for b in begins:
            e = next(x for x in ends if x["id"] == b["id"])
            self.assertLessEqual(b["ts"], e["ts"])
        self.assertEqual(len(self.of("i", cat="release")), len(self.rows))

    def test_the_events_of_one_job(self):
        # Thread 2's job 1: planned 100 ms after the start, woken by its timer
        # at +52 us, on CPU 1 from +300 us to +410 us. The run starts with
        # thread 1's release wake-up, 4 us before the planned start.
        t0 = 4.0
        b = self.of("b", name="TH 2 job 1")
        self.assertEqual(b, [{"ph": "b", "cat": "job", "name": "TH 2 job 1",
                              "id": b[0]["id"], "pid": 500, "tid": 503, "ts": t0 + 100000.0,
                              "args": {"thread": 2, "job": 1, "start delay (µs)": 300.0,
                                       "response (µs)": 410.0, "late": False}}])
        self.assertEqual([e["ts"] for e in self.of("e", id=b[0]["id"])], [t0 + 100410.0])
        self.assertEqual(self.of("i", tid=503, ts=t0 + 100000.0),
                         [{"ph": "i", "s": "t", "cat": "release", "name": "planned instant",
                           "pid": 500, "tid": 503, "ts": t0 + 100000.0,
                           "args": {"thread": 2, "job": 1}}])
        run = [e for e in self.of("X", tid=503) if t0 + 100000 <= e["ts"] < t0 + 100500]
        self.assertEqual(run, [{"ph": "X", "cat": "run", "name": "on CPU", "pid": 500,
                                "tid": 503, "ts": t0 + 100300.0, "dur": 110.0,
                                "args": {"cpu": 1}}])

    def test_the_scheduler_events_as_ftrace_text(self):
        # ftrace's own header first, as the viewers' importers expect.
        header, lines = [], self.trace["systemTraceEvents"].splitlines()
        while lines and lines[0].startswith("#"):
            header.append(lines.pop(0))
        self.assertEqual(header[0], "# tracer: nop")
        self.assertEqual(len(header), 4)
        form = re.compile(r"^\s*\S+-\d+ \[\d{3}\] \d+\.\d{9}: "
                          r"(sched_switch|sched_wakeup|sched_wakeup_new): \S.*$")
        for line in lines:
            self.assertRegex(line, form)
        # Every switch onto or off a periodic thread, and every wake-up of one:
        # the switch from idle to task 900 is left out (24 of the 25).
        self.assertEqual(len(lines), 24)
        self.assertEqual(lines[0].lstrip(), "<...>-500 [000] 0.000000000: "
                         "sched_wakeup: comm=rotamo pid=502 prio=120 target_cpu=002")
        self.assertIn("sched_wakeup_new: comm=rotamo pid=501", "\n".join(lines))
        # Seconds from the run's start: the last switch, 350.114 ms in.
        self.assertTrue(lines[-1].lstrip().startswith("rotamo-503 [001] 0.350114000: "),
                        lines[-1])


if __name__ == "__main__":
    unittest.main()
