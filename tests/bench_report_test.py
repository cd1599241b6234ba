# SPDX-License-Identifier: MIT
"""Rendering alone (bench/rotamo_bench/report.py): bench/run's on a small
fixed results.json against the results.md expected of it; bench/schedule's
and its analysis on fixed job rows, under both models and where the
analysis does not apply."""

import argparse
import contextlib
import copy
import io
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import unittest.mock

from rotamo_bench import analysis, driver, figures, report, results, schedule  # PYTHONPATH: bench/
from rotamo_bench import run as run_tool

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "bench")


class RendersStoredResults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.res = results.load_results(os.path.join(FIXTURES, "results.json"))
        with open(os.path.join(FIXTURES, "results.md")) as f:
            cls.expected = f.read()

    def test_tables_and_prose_as_expected(self):
        self.assertEqual(report.render(self.res), self.expected)

    def test_every_key_of_digits_comes_back_as_a_number(self):
        self.assertEqual(sorted(self.res["waste"]), [0, 1, 2, 3])
        for rounds in self.res["wakeups"].values():
            for per in rounds:
                self.assertEqual(sorted(per), [0, 1, 2])

    def test_the_stored_figures_are_those_of_the_samples(self):
        # The fixture is of version 2: its warnings were derived on loading.
        self.assertEqual(json.loads(json.dumps(figures.results_figures(self.res))),
                         json.loads(json.dumps(self.res["figures"])))
        self.assertEqual(self.res["version"], results.RESULTS_VERSION)
        self.assertEqual([c["name"] for c in self.res["figures"]["warnings"]],
                         [c["name"] for c in self.res["doctor"] if c["verdict"] == "warn"])

    def test_a_file_saved_loads_as_it_was(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "results.json")
            results.save_results(path, self.res)
            self.assertEqual(results.load_results(path), self.res)

    def test_a_file_of_version_3_loads_as_this_version(self):
        # Version 4 changed schedule.json alone: a results.json of 3 is the same.
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "results.json")
            results.save_results(path, self.res)
            with open(path) as f:
                stored = json.load(f)
            stored["version"] = 3
            with open(path, "w") as f:
                json.dump(stored, f)
            self.assertEqual(results.load_results(path), self.res)

    def test_another_version_is_refused_in_one_line(self):
        with open(os.path.join(FIXTURES, "results.json")) as f:
            stored = json.load(f)
        for version in (None, 1, results.RESULTS_VERSION + 1):
            with self.subTest(version=version), tempfile.TemporaryDirectory() as tmp:
                other = dict(stored)
                if version is None:
                    del other["version"]
                else:
                    other["version"] = version
                path = os.path.join(tmp, "results.json")
                with open(path, "w") as f:
                    json.dump(other, f)
                with self.assertRaises(SystemExit) as e:
                    results.load_results(path)
                self.assertIn(f"results version {version or 1}", str(e.exception.code))
                self.assertNotIn("\n", str(e.exception.code))

    def test_a_lever_that_moves_the_wake_ups_is_said_to(self):
        res = copy.deepcopy(self.res)
        for per in res["wakeups"]["rotamo, CPUs awake"]:
            for t in per:
                per[t] = [x / 2 for x in per[t]]
        res["figures"] = figures.results_figures(res)
        md = report.render(res)
        self.assertIn("Holding the CPUs out of deep idle moves it (ratio 0.49", md)
        self.assertNotIn("changes nothing here", md)

    def test_a_run_without_root_renders_without_cyclictest_and_names_it(self):
        # Without root cyclictest cannot run at all: its rows are left out.
        res = copy.deepcopy(self.res)
        for name in [n for n in res["wakeups"] if n.startswith("cyclictest")]:
            del res["wakeups"][name]
        res["left_out"] = ["cyclictest (it needs root: it sets its scheduling policy)"]
        res["figures"] = figures.results_figures(res)
        md = report.render(res)
        self.assertNotIn("| cyclictest |", md)
        self.assertNotIn("rotamo / cyclictest", md)
        self.assertIn("Left out on this run: cyclictest (it needs root: it sets its "
                      "scheduling policy).", md)
        self.assertIn("cyclictest was left out.", md)


RUN_PY = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                      "bench", "run")


class ComparesTwoRuns(unittest.TestCase):
    """bench/run --compare, on the stored fixture against a copy with known
    changes: rotamo's wake-ups halved, another machine, a warning fewer."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.old = os.path.join(FIXTURES, "results.json")
        res = results.load_results(cls.old)
        for per in res["wakeups"]["rotamo"]:
            for t in per:
                per[t] = [x / 2 for x in per[t]]
        res["machine"] = "4 cores (the new one), Linux 6.12"
        res["doctor"] = [c for c in res["doctor"] if c["name"] != "governor"]
        res["figures"] = figures.results_figures(res)
        cls.new = os.path.join(cls.tmp.name, "new.json")
        with open(cls.new, "w") as f:
            json.dump(res, f)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def compare(self, *paths):
        return subprocess.run([sys.executable, RUN_PY, "--compare", *paths],
                              capture_output=True, text=True,
                              env=dict(os.environ, PYTHONPATH=os.path.dirname(RUN_PY)))

    def test_the_table(self):
        r = self.compare(self.old, self.new)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[:3], [
            "- OLD: 2 cores (a fixture), Linux 6.1; `bench/run --seconds 1 --rounds 2 --drift 3`",
            "- NEW: 4 cores (the new one), Linux 6.12; `bench/run --seconds 1 --rounds 2 "
            "--drift 3`",
            "- bench/doctor warned on OLD only: governor (powersave)"])
        self.assertIn("| figure | OLD | NEW | NEW / OLD |", lines)
        # The fixture's rotamo wake-ups: median 70 us; halved, 35.
        self.assertIn("| wake-up, rotamo: median (µs) | 70 | 35 | 0.50 |", lines)
        self.assertIn("| wake-up, yardstick: median (µs) | 68 | 68 | 1.00 |", lines)
        self.assertIn("| activation lag, rotamo: median (µs) | 113 | 113 | 1.00 |", lines)
        # Each lever's ratio to rotamo without it doubles.
        self.assertIn("| lever SCHED_FIFO, rotamo: ratio to without | 0.62 | 1.23 | 2.00 |",
                      lines)
        self.assertIn("| release, PeriodicBarrier, 3 threads: max (µs) | 21 | 21 | 1.00 |",
                      lines)
        self.assertIn("| drift over the long run (µs) | -2 | -2 | 1.00 |", lines)

    def test_what_is_not_a_results_file_of_this_version(self):
        other = os.path.join(self.tmp.name, "v1.json")
        with open(self.old) as f:
            stored = json.load(f)
        del stored["version"]
        with open(other, "w") as f:
            json.dump(stored, f)
        garbage = os.path.join(self.tmp.name, "lag.png")
        with open(garbage, "wb") as f:
            f.write(b"\x89PNG\r\n")
        listed = os.path.join(self.tmp.name, "list.json")
        with open(listed, "w") as f:
            f.write("[1, 2]")
        for path in (other, garbage, listed, os.path.join(self.tmp.name, "missing.json")):
            with self.subTest(path=os.path.basename(path)):
                r = self.compare(self.old, path)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, "")
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertIn(os.path.basename(path), r.stderr)
                # The same file under --render: the same status.
                rendered = subprocess.run([sys.executable, RUN_PY, "--render", path,
                                           "--out", self.tmp.name],
                                          capture_output=True, text=True)
                self.assertEqual(rendered.returncode, 1, rendered.stderr)


class ScheduleTitle(unittest.TestCase):
    def test_the_chart_names_what_ran_and_how(self):
        cases = [
            ({"how": [], "stored": False}, "rotamo, as it is (every CPU, SCHED_OTHER)"),
            ({"how": ["pinned with taskset -c 0", "under chrt -f 10"], "stored": False},
             "rotamo, pinned with taskset -c 0, under chrt -f 10"),
            ({"how": ["its stored priorities in effect (the yardstick: SCHED_FIFO 10, 11, 12, "
                      "explicit)", "pinned with taskset -c 0"], "stored": True},
             "the yardstick (rotamo's task set, its stored priorities in effect), "
             "pinned with taskset -c 0"),
            ({"how": ["taskrun, earliest deadline first"], "stored": False,
              "program": "the task set C,T[,D] = 20000,50000, 40000,70000 µs"},
             "the task set C,T[,D] = 20000,50000, 40000,70000 µs, taskrun, earliest deadline first"),
        ]
        for run, title in cases:
            with self.subTest(title=title):
                self.assertEqual(report.schedule_title(run), title)


PERIODS_NS = {0: 300000000, 1: 200000000, 2: 100000000}


def job(thread, planned, woken, started, finished, run, expired=None, period_us=None,
        behind=()):
    """A job row as bench/schedule stores it, from times in us; job k of a
    thread of rotamo's periods (or of `period_us`); `behind`, the threads
    that held its CPU between its wake-up and its start."""
    ns = 1000
    period_us = period_us or PERIODS_NS[thread] // ns
    return {"thread": thread, "job": planned // period_us, "cpu": 0, "planned_ns": planned * ns,
            "woken_ns": woken * ns,
            "started_ns": started * ns, "finished_ns": finished * ns, "run_ns": run * ns,
            "start_delay_ns": (started - planned) * ns,
            "response_ns": (finished - planned) * ns,
            "expired_ns": None if expired is None else expired * ns,
            "sibling_on_cpu": bool(behind), "siblings_on_cpu": sum(1 << t for t in behind)}


# Three threads released together at 0, woken 0, 1, 2 and run by priority,
# 2, 1, 0; thread 2 alone at 100 ms (blocked 20 us on the way); 2 and 1 at
# 200 ms, woken and run in that order.
# Per thread, max run time C / max wake-up delay J / max response, us:
# 2: 120 / 30 / 170; 1: 250 / 110 / 345; 0: 300 / 310 / 610.
ROWS = [job(2, 0, 7, 10, 110, 100), job(1, 0, 6, 110, 310, 200, behind=(2,)),
        job(0, 0, 5, 310, 610, 300, behind=(2, 1)),
        job(2, 100000, 100022, 100030, 100170, 120, expired=100020),
        job(2, 200000, 200012, 200015, 200095, 80, expired=200010),
        job(1, 200000, 200013, 200095, 200345, 250, expired=200011, behind=(2,))]
RUN = {"how": ["pinned with taskset -c 0"], "seconds": 1, "jobs": 6, "lines": 6,
       "wrong": 0, "stored": True, "doctor": []}
# rotamo's threads with their stored priorities in effect, as bench/schedule
# declares the yardstick's run.
TASK_SET = schedule.declared_tasks(argparse.Namespace(task=None, stored_priorities=True, fifo=None), {})
ANALYSIS_HEADER = ["| task (period) | C asked (µs) | D (µs) | priority | jobs | run time max / "
                   "median (µs) | release jitter max (µs) | worst response (µs) | bound R (µs) "
                   "| held | missed | worst lateness (µs) |",
                   "|---|---|---|---|---|---|---|---|---|---|---|---|"]


# C/T = 10/40 and 35/60 ms at rate-monotonic priorities; task 1's second
# job ends 5 ms after its next release.
MISSED_SET = [{"task": 0, "T_ns": 40000000, "C_us": 10000, "priority": 12},
              {"task": 1, "T_ns": 60000000, "C_us": 35000, "priority": 11}]
MISSED_ROWS = [job(0, 0, 3, 5, 10008, 10003, period_us=40000),
               job(1, 0, 4, 10008, 55030, 35010, period_us=60000, behind=(0,)),
               job(0, 40000, 40002, 40004, 50008, 10004, expired=40001, period_us=40000),
               job(1, 60000, 60003, 60005, 125000, 35000, expired=60002, period_us=60000)]


def rendered(rows, cpus, model, run=RUN, task_set=TASK_SET, read=None):
    periods_ns = {x["task"]: x["T_ns"] for x in task_set}
    return report.render_schedule(
        run, figures.schedule_figures(rows, task_set, cpus, model, run["doctor"], read),
        periods_ns).splitlines()


def after(lines, first):
    i = lines.index(first)
    return lines[i:i + 5]


class Unfinished(unittest.TestCase):
    def test_the_jobs_planned_before_the_end_that_have_no_row(self):
        # Thread 2 (100 ms) released at 100 ms, rows for jobs 0 and 1, the run
        # ending at 450 ms: jobs at 100, 200, 300, 400 ms planned, two
        # unfinished. Thread 1 has no row at all: nothing to count from.
        rows = [job(2, 100000, 100001, 100002, 100010, 8, period_us=100000),
                job(2, 200000, 200001, 200002, 200010, 8, period_us=100000)]
        rows[0]["job"], rows[1]["job"] = 0, 1
        summary = figures.job_summary(rows, {1: 200000000, 2: 100000000}, 450000000)
        self.assertEqual((summary[2]["unfinished"], summary[1]["unfinished"]), (2, None))
        self.assertIsNone(figures.job_summary(rows, {2: 100000000})[2]["unfinished"])


class Listed(unittest.TestCase):
    def test_the_largest_first_ties_by_name_the_rest_counted(self):
        self.assertEqual(report.listed({"b": 1, "a": 1, "c": 2}), "c 2, a 1, b 1")
        self.assertEqual(report.listed({"b": 1, "a": 1, "c": 2, "d": 3}, 2),
                         "d 3, c 2, and 2 more, 2 µs")


class ScheduleChart(unittest.TestCase):
    """The chart's commands and data on fixed jobs (gnuplot not needed)."""

    def plot(self, rows, periods_ns, spans=(), summary=None, title="rotamo"):
        # The commands alone, as on a machine without gnuplot.
        with unittest.mock.patch.dict(os.environ, {"PATH": ""}):
            return self._plot(rows, periods_ns, spans, summary, title)

    def _plot(self, rows, periods_ns, spans, summary, title):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        cmds = report._schedule_plot("out.png", rows, tmp.name, title, periods_ns, spans,
                                     summary)
        data = {}
        for name in ("jobs.dat", "spans.dat", "missed.dat"):
            with open(os.path.join(tmp.name, name)) as f:
                data[name] = [line.split() for line in f.read().splitlines()]
        return cmds, data

    def test_bars_where_a_thread_held_the_cpu_and_missed_deadlines(self):
        # Task 1 (60 ms) preempted from 40 to 50 ms by task 0, and late: its
        # job 0 finished at 65 ms, past its deadline at 60 ms.
        periods = {0: 40000000, 1: 60000000}
        rows = [job(0, 0, 3, 5, 10008, 10003, period_us=40000),
                job(1, 0, 4, 10008, 65000, 45000, period_us=60000, behind=(0,)),
                job(0, 40000, 40002, 40004, 50008, 10004, expired=40001, period_us=40000),
                # at its deadline exactly: no miss
                job(0, 80000, 80002, 80004, 120000, 10004, expired=80001, period_us=40000)]
        ms = 1000000
        spans = [(0, 5000, 10008000), (1, 10008000, 40004000), (0, 40004000, 50008000),
                 (1, 50008000, 65000000),
                 (1, 10 ** 12, 10 ** 12 + 1)]  # far past every panel: not drawn
        cmds, data = self.plot(rows, periods, spans, {1: {"unfinished": 3}},
                               title="x " * 200)
        # Panels wide enough for the longest response, 65 ms, and a fifth more.
        self.assertIn("set xrange [-12.00:78.00]", cmds)
        # Lanes: task 0 (the shorter period) on top, lane 1.
        self.assertEqual(data["spans.dat"], [
            ["1", "0.0050", "10.0080"], ["0", "10.0080", "40.0040"],
            ["1", "40.0040", "50.0080"], ["0", "50.0080", "65.0000"]])
        self.assertEqual(data["missed.dat"], [["0", f"{60 * ms / 1e6:.4f}"]])
        title = next(c for c in cmds if c.startswith("set multiplot title"))
        lines = title.split('"')[1].split("\\n")
        self.assertTrue(all(len(line) <= report.TITLE_WIDTH for line in lines), lines)
        self.assertIn("had not finished when the run ended: thread 1: 3", " ".join(lines))

    def test_an_overload_panel_spans_a_hyperperiod_not_its_responses(self):
        # Responses grow to 1.6 s; the panels stay 30 ms, the hyperperiod.
        periods = {0: 10000000, 1: 15000000}
        rows = [job(0, k * 10000, k * 10000, k * 10000 + 1, k * 10000 + 6000, 6000,
                    period_us=10000) for k in range(200)]
        rows += [job(1, k * 15000, k * 15000, k * 15000, k * 15000 + 1600000, 8000,
                     period_us=15000) for k in range(3)]
        cmds, _ = self.plot(rows, periods)
        self.assertIn("set xrange [-4.62:30.00]", cmds)
        self.assertEqual(len([c for c in cmds if c.startswith("set xlabel 'ms after")]), 6)


class RendersASchedule(unittest.TestCase):
    def test_the_job_table(self):
        lines = rendered(ROWS, 1, "rm")
        self.assertEqual(lines[2:4], [
            "| thread (period) | jobs | start delay (planned instant to running) median / p99 "
            "/ max (µs) "
            "| run time median / p99 / max (µs) | response median / p99 / max (µs) "
            "| finished after its deadline |", "|---|---|---|---|---|---|"])
        # thread 2: delays 10, 30, 15; runs 100, 120, 80; responses 110, 170, 95
        self.assertEqual(lines[6], "| 2 (100 ms) | 3 | 15 / 30 / 30 | 100 / 120 / 120 "
                                   "| 110 / 170 / 170 | 0 |")
        self.assertIn("Shared instants (planned instants of two or more threads): 2; "
                      "finished in priority order (the shorter period first): 2; "
                      "in the order they woke: 1.", lines)

    def test_the_bounds_of_each_model_from_the_highest_priority_down(self):
        # C: the longest run; J: the latest start after the instant where no
        # task at its priority or above held the CPU (thread 2 at 100 ms:
        # 30), else the latest wake-up (not the start, which holds the wait
        # behind the tasks above: threads 1 and 0 at 0 and 200 ms).
        cases = [
            # R2 = 30 + 120 = 150; R1 = 13 + (250 + 120) = 383;
            # R0 = 5 + (300 + 120 + 250) = 675.
            ("rm", "rate-monotonic", 2, [
                "| 2 (100 ms) | — | 100000 | 12 | 3 | 120 / 100 | 30 | 170 | 150 | **no**, 20 µs over "
                "| 0 | 0 |",
                "| 1 (200 ms) | — | 200000 | 11 | 2 | 250 / 200 | 13 | 345 | 383 | yes, by 38 µs | 0 | 0 |",
                "| 0 (300 ms) | — | 300000 | 10 | 1 | 300 / 300 | 5 | 610 | 675 | yes, by 65 µs | 0 | 0 |"]),
            # Every job of a shared instant may go first: R = J + 670.
            ("one-priority", "FIFO among equals", 3, [
                "| 2 (100 ms) | — | 100000 | 12 | 3 | 120 / 100 | 30 | 170 | 700 | yes, by 530 µs "
                "| 0 | 0 |",
                "| 1 (200 ms) | — | 200000 | 11 | 2 | 250 / 200 | 13 | 345 | 683 | yes, by 338 µs | 0 | 0 |",
                "| 0 (300 ms) | — | 300000 | 10 | 1 | 300 / 300 | 5 | 610 | 675 | yes, by 65 µs | 0 | 0 |"]),
        ]
        for model, named, held, rows in cases:
            with self.subTest(model=model):
                lines = rendered(ROWS, 1, model)
                self.assertEqual(after(lines, ANALYSIS_HEADER[0]), ANALYSIS_HEADER + rows)
                self.assertTrue(any(line.startswith(f"The bound held for {held} of the 3 "
                                                    "tasks") for line in lines))
                self.assertTrue(any(named in line for line in lines))

    def test_a_thread_without_a_bound(self):
        # Thread 1 at 199.9 ms of its 200: with thread 2 above it the load
        # passes 1, for it and for thread 0 below.
        rows = copy.deepcopy(ROWS)
        rows[-1]["run_ns"] = 199900000
        lines = rendered(rows, 1, "rm")
        self.assertEqual(after(lines, ANALYSIS_HEADER[0])[2:], [
            "| 2 (100 ms) | — | 100000 | 12 | 3 | 120 / 100 | 30 | 170 | 150 | **no**, 20 µs over "
            "| 0 | 0 |",
            "| 1 (200 ms) | — | 200000 | 11 | 2 | 199900 / 200 | 13 | 345 | none (U > 1, or U = 1 with "
            "jitter) | — | 0 | 0 |",
            "| 0 (300 ms) | — | 300000 | 10 | 1 | 300 / 300 | 5 | 610 | none (U > 1, or U = 1 with "
            "jitter) | — | 0 | 0 |"])
        self.assertTrue(any(line.startswith("The bound held for 0 of the 1 tasks")
                            for line in lines))

    def test_a_task_set_with_a_missed_deadline(self):
        # C/T = 10/40 and 35/60 ms; task 1's second job ends 5 ms after its
        # next release. J counts to the start where no job at the task's
        # priority or above held the CPU: R0 = 5 + 10004 = 10009 (a J to the
        # wake-up, 3, left out the 2 µs to the start and failed by 1 µs);
        # task 1's job 0 waited behind task 0 (to its wake-up, 4), its job 1
        # started 5 µs late: R1 = 5 + w, w = 35010 + 2 · 10004 = 55018.
        task_set, rows = MISSED_SET, MISSED_ROWS
        run = {**RUN, "jobs": 4, "stored": False, "lines": None, "wrong": None,
               "program": "the task set C,T[,D] = 10000,40000, 35000,60000 µs",
               "how": ["taskrun, SCHED_FIFO priorities in rate-monotonic order",
                       "pinned with taskset -c 3 (a CPU chosen for it)"]}
        lines = rendered(rows, 1, "rm", run, task_set)
        self.assertEqual(lines[0], "the task set C,T[,D] = 10000,40000, 35000,60000 µs for 1 s, "
                         "taskrun, SCHED_FIFO priorities in rate-monotonic order, pinned with "
                         "taskset -c 3 (a CPU chosen for it); 4 jobs from the kernel's events.")
        self.assertEqual(after(lines, ANALYSIS_HEADER[0])[2:4], [
            "| 0 (40 ms) | 10000 | 40000 | 12 | 2 | 10004 / 10003 | 5 | 10008 | 10009 "
            "| yes, by 1 µs | 0 | 0 |",
            "| 1 (60 ms) | 35000 | 60000 | 11 | 2 | 35010 / 35000 | 5 | 65000 | 55023 "
            "| **no**, 9977 µs over | 1 | 5000 |"])
        self.assertIn("The bound held for 1 of the 2 tasks that have one (utilisation of the "
                      "measured run times 0.8336). The release jitter holds the time from "
                      "each planned instant to running (the timer, the wake-up, the dispatch), "
                      "so a bound fails where the CPU went to something else while a job ran: "
                      "an interrupt, the kernel's own work (its switches between the tasks "
                      "among it), a kernel thread or another program (trace.json's CPU track "
                      "shows which).", lines)
        # A bound past the period says so: with T = 50 ms task 1 misses by analysis.
        set50 = [task_set[0], {**task_set[1], "T_ns": 50000000}]
        self.assertIn("| 55023 (past T) |", after(rendered(rows, 1, "rm", run, set50),
                                                  ANALYSIS_HEADER[0])[3])
        # At R = T exactly the bound meets the deadline: no "(past T)".
        at_t = [task_set[0], {**task_set[1], "T_ns": 55023000}]
        self.assertIn("| 55023 | **no**", after(rendered(rows, 1, "rm", run, at_t),
                                              ANALYSIS_HEADER[0])[3])
        # schedule.json's object of task 1.
        self.assertEqual(figures.task_figures(rows, task_set, 1, "rm")["tasks"][1], {
            "task": 1, "C_us": 35000, "T_us": 60000, "D_us": 60000, "priority": 11, "jobs": 2,
            "run_max_us": 35010, "run_median_us": 35000, "jitter_max_us": 5,
            "response_max_us": 65000, "bound_us": 55023, "held": False, "held_by_us": -9977, "missed": 1,
            "lateness_max_us": 5000, "dispatch_max_us": 2, "worst_jobs": [],
            "worst_responses": []})

    def test_the_parts_of_a_failed_bound_and_what_ran_besides(self):
        # Task 1's bound failed; its worst job's 65000 µs in parts, ten
        # programs among them: eight shown, the two smallest counted.
        task_set, rows = MISSED_SET, MISSED_ROWS
        others = {f"p{i}": 1000 - i for i in range(10)}
        worst = {"job": 1, "response_us": 65000, "ran_us": 35000,
                 "held_by_set": {"TH 0": 10004}, "held_by_others": others, "idle_us": 3,
                 "unexplained_us": 2}
        worst["held_by_others"]["kworker/3:1"] = 65000 - 35000 - 10004 - 3 - 2 - sum(
            others.values())
        run = {**RUN, "jobs": 4, "stored": False, "lines": None, "wrong": None,
               "program": "the task set C,T[,D] = 10000,40000, 35000,60000 µs", "how": ["pinned"]}
        read = {"responses": {1: [worst]}, "intrusions": {"kworker/3:1": 10000, "irq eth0": 7}}
        lines = rendered(rows, 1, "rm", run, task_set, read)
        i = next(k for k, x in enumerate(lines) if x.startswith("Where the time of the worst"))
        self.assertEqual(lines[i + 2],
                         "- Task 1 (60 ms): job 1 responded in 65000 µs, 9977 µs over the "
                         "bound 55023 µs; of its time (µs): TH 1 itself 35000, kworker/3:1 "
                         "10036, TH 0 10004, p0 1000, p1 999, p2 998, p3 997, p4 996, and 7 "
                         "more, 4970 µs. Outside the task set (named or not): 19993 µs.")
        self.assertIn("Outside the task set on CPU 0 from the release to the last finish, "
                      "10007 µs in all (µs): kworker/3:1 10000, irq eth0 7.", lines)
        # Where the bound held, no parts; where nothing else ran, it says so.
        lines = rendered(rows, 1, "rm", run, task_set,
                         {"responses": {}, "intrusions": {}})
        self.assertFalse(any(x.startswith("Where the time of the worst") for x in lines))
        self.assertIn("Nothing outside the task set ran on CPU 0 from the release to the last "
                      "finish.", lines)
        self.assertFalse(any("Outside the task set on" in x for x in rendered(
            rows, 1, "rm", run, task_set, {"intrusions": None})))
        # The run ended at 200 ms: of task 0's five jobs planned (0 to 160
        # ms) two have rows, of task 1's four (0 to 180 ms) two.
        lines = rendered(rows, 1, "rm", run, task_set, {"until_ns": 200000000})
        self.assertIn("Jobs planned in the run that had not finished when it ended (no row of "
                      "theirs, so no figure above holds them): thread 0 (40 ms) 3, thread 1 "
                      "(60 ms) 2.", lines)
        self.assertFalse(any(x.startswith("Jobs planned in the run") for x in rendered(
            rows, 1, "rm", run, task_set, {"until_ns": 80000000})))

    def test_earliest_deadline_first_one_verdict_and_the_misses(self):
        task_set = [{"task": 0, "T_ns": 40000000, "C_us": 10000, "priority": None},
                    {"task": 1, "T_ns": 60000000, "C_us": 35000, "priority": None}]
        rows = [job(0, 0, 3, 5, 10008, 10004, period_us=40000),
                job(1, 0, 4, 10008, 65030, 35010, period_us=60000, behind=(0,))]
        for c, verdict in ((35010, "schedulable"), (59000, "not schedulable")):
            with self.subTest(c=c):
                rows[1]["run_ns"] = c * 1000
                lines = rendered(rows, 1, "edf", {
                    **RUN, "program": "the task set C,T[,D] = 10000,40000, 35000,60000 µs"},
                    task_set)
                u = 10004 / 40000 + c / 60000
                self.assertEqual(lines[-1], f"With the measured run times (utilisation {u:.4f}): "
                                            f"{verdict}; 1 jobs missed their deadline.")
                self.assertIn(f"| 1 (60 ms) | 35000 | 60000 | — | 1 | {c} / {c} | 4 | 65030 | — "
                              "| — | 1 | 5030 |", lines)
                self.assertFalse(any("bound R (µs) | held" in x and "edf" in x for x in lines))

    def test_a_deadline_shorter_than_the_period_and_the_set_as_asked(self):
        # Two (2, 10, D 3) ms under EDF: task 1's job finishes at 4.1 ms, within
        # its period but past its deadline: missed, 1.1 ms late. The set as
        # asked is said beside it, as the kernel admitted it.
        task_set = [{"task": i, "T_ns": 10000000, "D_ns": 3000000, "C_us": 2000,
                     "priority": None} for i in (0, 1)]
        rows = [job(0, 0, 3, 5, 2010, 2005, period_us=10000),
                job(1, 0, 4, 2010, 4100, 2050, period_us=10000, behind=(0,))]
        figs = figures.schedule_figures(rows, task_set, 1, "edf", RUN["doctor"])
        figs["asked"] = figures.asked_figures([analysis.Task(2000, 10000, 0, 3000)] * 2, "edf",
                                              lambda c, d: min(d, c + c // 50 + 100))
        self.assertEqual([(e["D_us"], e["missed"], e["lateness_max_us"])
                          for e in figs["analysis"]["tasks"]], [(3000, 0, 0), (3000, 1, 1100)])
        self.assertEqual([e["late"] for e in figs["summary"].values()], [0, 1])
        lines = report.render_schedule({**RUN, "edf": "deadline"}, figs,
                                       {0: 10000000, 1: 10000000}).splitlines()
        self.assertIn("| 1 (10 ms) | 2000 | 3000 | — | 1 | 2050 / 2050 | 4 | 4100 | — | — | 1 "
                      "| 1100 |", lines)
        self.assertTrue(any(x.startswith("The set as asked, earliest deadline first: **not "
                                         "schedulable**") for x in lines), lines)
        self.assertTrue(any(x.startswith("Admitted is not schedulable: ") for x in lines))

    def test_the_worst_wake_ups_a_task_at_most_three(self):
        def worst(job_no, delay, idle, held):
            return {"job": job_no, "delay_us": delay, "timer_us": 10, "waking_us": 5,
                    "waiting_us": delay - 15, "idle": idle, "held_by": held,
                    "unexplained_us": 0}
        held = {"hog": 300, "TH 1": 20, "softirq TIMER": 9, "irq virtio0": 3, "idle": 1}
        entries = [worst(4, 400, None, held), worst(7, 300, True, {}),
                   worst(1, 200, False, {"hog": 185}), worst(9, 100, True, {})]
        for named, words in ((True, "tasks and interrupts by name"),
                             (False, "other programs' tasks only on a pinned run")):
            with self.subTest(named=named):
                figs = figures.schedule_figures(ROWS, TASK_SET, 1, "rm",
                                                RUN["doctor"], {"worst": {2: entries}},
                                                named)
                lines = report.render_schedule(RUN, figs, PERIODS_NS).splitlines()
                self.assertEqual(figs["analysis"]["tasks"][2]["worst_jobs"], entries)
                i = next(k for k, x in enumerate(lines) if x.startswith("Where the worst"))
                self.assertIn(words, lines[i])
                self.assertEqual(lines[i + 4:i + 7], [
                    "| 2 (100 ms) | 4 | 400 | 10 | 5 | 385 | — | hog 300, TH 1 20, softirq "
                    "TIMER 9, irq virtio0 3, and 1 more, 1 µs | 0 |",
                    "| 2 (100 ms) | 7 | 300 | 10 | 5 | 285 | yes | — | 0 |",
                    "| 2 (100 ms) | 1 | 200 | 10 | 5 | 185 | no | hog 185 | 0 |"])
                self.assertFalse(lines[i + 7:i + 8] and lines[i + 7].startswith("| 2 (100 ms) | 9"))

    def test_the_throttle_said_where_the_run_needed_more_than_its_share(self):
        task_set = [{"task": 0, "T_ns": 40000000, "C_us": 10000, "priority": 12},
                    {"task": 1, "T_ns": 60000000, "C_us": 35000, "priority": 11}]
        rows = [job(0, 0, 3, 5, 10008, 10004, period_us=40000),
                job(1, 0, 4, 10008, 55030, 35010, period_us=60000)]
        # Needed: 10004 / 40000 + 35010 / 60000 = 0.8336 of the CPU.
        cases = [("500000 of 1000000 µs", 1, {"share": 0.5, "needed": 10004 / 40000
                                                + 35010 / 60000}),
                 ("950000 of 1000000 µs", 1, None),   # within the share
                 ("1000000 of 1000000 µs", 1, None),  # the whole period: never throttled
                 ("off", 1, None),
                 ("500000 of 1000000 µs", 15, None),  # not one CPU
                 # The fair servers, not the throttle, hold real-time threads back.
                 ("500000 of 1000000 µs (fair servers)", 1, None)]
        for value, cpus, want in cases:
            with self.subTest(value=value, cpus=cpus):
                found = [{"name": "rt-throttling", "value": value, "verdict": "ok",
                          "advice": ""}]
                figs = figures.schedule_figures(rows, task_set, cpus, "rm", found)
                self.assertEqual(figs["throttle"], want)
                md = report.render_schedule({**RUN, "doctor": found}, figs,
                                            {0: 40000000, 1: 60000000})
                self.assertEqual("this run needed 83.4 % of its CPU" in md, want is not None)

    def test_no_bound_where_the_analysis_does_not_apply(self):
        cases = [(15, None, "on 15 CPUs and under SCHED_OTHER"),
                 (15, "one-priority", "on 15 CPUs"),
                 (1, None, "under SCHED_OTHER")]
        for cpus, model, what in cases:
            with self.subTest(cpus=cpus, model=model):
                lines = rendered(ROWS, cpus, model)
                self.assertNotIn(ANALYSIS_HEADER[0], lines)
                self.assertFalse(any("bound R" in line for line in lines))
                self.assertEqual(lines[-1], figures.ANALYSIS_NEEDS.format(what=what))
        # Every bound held (one priority for all): nothing said of overhead.
        self.assertFalse(any("so a bound fails where" in x
                             for x in rendered(ROWS, 1, "one-priority")))
        # The measurements stay, each without a bound.
        per = figures.task_figures(ROWS, TASK_SET, 15, None)["tasks"]
        self.assertEqual([(e["task"], e["response_max_us"], e["bound_us"], e["held"])
                          for e in per], [(0, 610, None, None), (1, 345, None, None),
                                          (2, 170, None, None)])


class ComparesTwoTaskSetRuns(unittest.TestCase):
    def test_side_by_side(self):
        def stored(how, missed, response):
            return {"run": {"how": [how], "program": "the task set C,T[,D] = 20000,50000, 40000,70000 µs"},
                    "tasks": [{"task": 0, "C_us": 20000, "T_us": 50000, "jobs": 100,
                               "response_max_us": 20290, "missed": 0, "lateness_max_us": 0},
                              {"task": 1, "C_us": 40000, "T_us": 70000, "jobs": 71,
                               "response_max_us": response, "missed": missed,
                               "lateness_max_us": max(0, response - 70000)}]}
        md = report.render_schedule_compare(stored("rm", 57, 80709), stored("edf", 0, 65268),
                                            "rm", "edf").splitlines()
        self.assertEqual(md[0], "rm: the task set C,T[,D] = 20000,50000, 40000,70000 µs, rm.")
        self.assertEqual(md[-1], "| 1 (70 ms) | 40000 | 80709 | 65268 | 57 of 71 | 0 of 71 "
                                 "| 10709 | 0 |")

    def test_refusals_in_one_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            cases = [({"version": results.SCHEDULE_VERSION - 2, "run": {}, "figures": {}},
                      "results version 3; this bench/schedule compares version 5 only: "
                      "measure again"),
                     ([1, 2], "not a schedule.json of bench/schedule"),
                     ({"run": {}, "version": results.SCHEDULE_VERSION},
                      "not a schedule.json of bench/schedule"),
                     ({"figures": {}, "version": results.SCHEDULE_VERSION},
                      "not a schedule.json of bench/schedule")]
            for content, said in cases:
                with self.subTest(said=said):
                    with open(os.path.join(tmp, "schedule.json"), "w") as f:
                        json.dump(content, f)
                    with self.assertRaises(SystemExit) as e:
                        results.load_schedule(tmp)  # a folder: its schedule.json
                    self.assertEqual(e.exception.code, f"{tmp}/schedule.json: {said}")


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def mutants(text, rng, count):
    """`count` malformed copies of the JSON `text`: a key dropped, a value
    of another type, or the text cut short; each (what, text)."""
    tree = json.loads(text)
    places = []

    def walk(node, path):
        items = node.items() if isinstance(node, dict) else (
            enumerate(node) if isinstance(node, list) else ())
        for key, value in items:
            places.append(path + [key])
            walk(value, path + [key])
    walk(tree, [])
    out = []
    for _ in range(count):
        if rng.random() < 0.1:
            cut = rng.randrange(len(text))
            out.append((f"cut at byte {cut}", text[:cut]))
            continue
        copy_ = json.loads(text)
        *parent_path, key = rng.choice(places)
        parent = copy_
        for k in parent_path:
            parent = parent[k]
        value = rng.choice([None, "x", [], {}, -1, True, 1e308, [1, "y"], {"z": 0}, "delete"])
        if value == "delete":
            del parent[key]
        else:
            parent[key] = value
        out.append((f"{'/'.join(map(str, parent_path + [key]))} = {value!r}",
                    json.dumps(copy_)))
    return out


def in_process(prog, main, argv):
    """A tool's status and what it said on standard error, run in this
    process as its entry point runs it."""
    err = io.StringIO()
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, [])
    handlers = {s: signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
    try:
        with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
            driver.tool_main(prog, main, argv)
    except SystemExit as e:
        code = e.code
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        for s, h in handlers.items():
            signal.signal(s, h)
    return code, err.getvalue()


class MalformedStoredFiles(unittest.TestCase):
    """bench/run --compare and --render, bench/schedule --compare, on
    fuzzed copies of stored files (a fixed seed): each either renders or is
    refused in one line with status 1, never a traceback."""

    def fuzz(self, source, prog, argv_of, count):
        with open(source) as f:
            text = f.read()
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        path = os.path.join(tmp.name, os.path.basename(source))
        refused = 0
        for what, bad in mutants(text, random.Random(34), count):
            with open(path, "w") as f:
                f.write(bad)
            with self.subTest(what):
                code, said = in_process(prog, run_tool.main if prog == "bench/run" else
                                        schedule.main, argv_of(path, tmp.name))
                self.assertIn(code, (0, 1), said)
                if code == 1:
                    refused += 1
                    self.assertEqual(len(said.splitlines()), 1, said)
                    self.assertTrue(said.startswith(f"{prog}: "), said)
                    self.assertIn(path, said)
        self.assertGreater(refused, count // 20)  # the fuzz reached the checks

    def test_the_shapes_a_stored_file_is_held_to(self):
        task = {"task": 0, "C_us": None, "T_us": 10000, "D_us": 10000, "priority": 11,
                "jobs": 5, "missed": 0, "response_max_us": 2162.5, "lateness_max_us": 0,
                "bound_us": None}
        cases = [({}, None), ({"jobs": True}, "[0].jobs is not int"),  # a bool is no number
                 ({"jobs": 5.0}, "[0].jobs is not int"), ({"T_us": None}, "[0].T_us is not int"),
                 ({"priority": "11"}, "[0].priority is not int or float or NoneType")]
        for change, said in cases:
            with self.subTest(change=change):
                self.assertEqual(results.shape_errors([{**task, **change}],
                                                      [results.SCHEDULE_TASK_SHAPE]), said)
        self.assertEqual(results.shape_errors({"run": {"how": ["x"], "seconds": 1}},
                                              results.SCHEDULE_SHAPE), "tasks is missing")
        self.assertEqual(results.shape_errors([], {"tasks": list}), "the file is not an object")

    def test_results_compared(self):
        old = os.path.join(FIXTURES, "results.json")
        self.fuzz(old, "bench/run", lambda path, _out: ["--compare", old, path], 120)

    def test_results_rendered(self):
        self.fuzz(os.path.join(FIXTURES, "results.json"), "bench/run",
                  lambda path, out: ["--render", path, "--out", out], 60)

    def test_schedules_compared(self):
        old = os.path.join(ROOT, "bench", "results", "schedule-lesson-rm", "schedule.json")
        self.fuzz(old, "bench/schedule", lambda path, _out: ["--compare", old, path], 120)


class OutputFiles(unittest.TestCase):
    """What the tools write is whole or absent, and nothing of an earlier
    run stays beside a new report."""

    def test_a_failed_write_names_its_file_and_leaves_nothing(self):
        # A file-size limit makes the write fail for real (EFBIG), as a full
        # disk does (ENOSPC): the tool's one line names the file.
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        target = os.path.join(tmp.name, "trace.json")
        with open(target, "w") as f:
            f.write("an earlier run's\n")
        code = ("import resource, signal, sys\n"
                "from rotamo_bench import driver\n"
                "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
                "resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))\n"
                "def main(argv):\n"
                "    with driver.output(argv[0]) as f:\n"
                "        for _ in range(100):\n"
                "            f.write('x' * 1000)\n"
                "driver.tool_main('bench/tool', main, sys.argv[1:], put_back_left=False)\n")
        r = subprocess.run([sys.executable, "-c", code, target], capture_output=True, text=True,
                           env=dict(os.environ, PYTHONPATH=os.path.join(ROOT, "bench")))
        self.assertEqual((r.returncode, r.stderr), (1, f"bench/tool: {target}: File too large\n"))
        self.assertEqual(os.listdir(tmp.name), ["trace.json"])  # no part-written file
        with open(target) as f:
            self.assertEqual(f.read(), "an earlier run's\n")

    def test_a_chart_is_written_whole_or_not_at_all(self):
        # gnuplot writes under a temporary name, renamed once it has done;
        # where it fails, nothing of it stays and the report says why.
        def fails_half_way(cmds):
            # As a gnuplot that dies after it began its chart.
            out = next(c for c in cmds if c.startswith("set output "))
            with open(out.split("'")[1], "wb") as f:
                f.write(b"\x89PNG\r\n")
            raise SystemExit("gnuplot: out of ink")
        failing = unittest.mock.patch.object(report, "gnuplot", side_effect=fails_half_way)
        there = unittest.mock.patch.object(report.shutil, "which", lambda n: f"/usr/bin/{n}")
        no_cairo = unittest.mock.patch.object(report, "has_pngcairo", lambda: False)
        for draws in (True, False):
            if draws and not shutil.which("gnuplot"):
                continue  # the failing half needs no gnuplot
            with self.subTest(draws=draws), tempfile.TemporaryDirectory() as tmp:
                with contextlib.ExitStack() as stack:
                    if not draws:  # gnuplot there or not, as one that fails
                        stack.enter_context(failing)
                        stack.enter_context(there)
                        stack.enter_context(no_cairo)
                    said = (report.plot(tmp, results.load_results(
                                os.path.join(FIXTURES, "results.json"))),
                            report.plot_schedule(tmp, ROWS, RUN, PERIODS_NS))
                self.assertEqual(said, (None, None) if draws else
                                 ("gnuplot: out of ink", "gnuplot: out of ink"))
                self.assertEqual(sorted(os.listdir(tmp)),
                                 ["lag.png", "schedule.png"] if draws else [])
                for name in os.listdir(tmp):
                    with open(os.path.join(tmp, name), "rb") as f:
                        self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_schedule_json_is_strict_json(self):
        # A thread with no job has no median: null, not NaN, which strict
        # parsers refuse.
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        figs = figures.schedule_figures([job(2, 0, 7, 10, 110, 100)], TASK_SET, 1,
                                        "rm")
        median = figs["summary"][0]["run_ns"]["median"]
        self.assertNotEqual(median, median)  # the fixture holds a NaN
        path = os.path.join(tmp.name, "schedule.json")
        results.save_schedule(path, {"how": [], "seconds": 1}, figs)

        def refuse(word):
            raise ValueError(f"{word} in schedule.json")
        with open(path) as f:
            stored = json.loads(f.read(), parse_constant=refuse)
        self.assertIsNone(stored["figures"]["summary"]["0"]["run_ns"]["median"])

    def test_a_report_without_its_chart_says_so_and_keeps_no_earlier_chart(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        with open(os.path.join(tmp.name, "lag.png"), "w") as f:
            f.write("an earlier run's chart")
        with unittest.mock.patch.object(report.shutil, "which", lambda _name: None):
            code, said = in_process("bench/run", run_tool.main, [
                "--render", os.path.join(FIXTURES, "results.json"), "--out", tmp.name])
        self.assertEqual(code, 0, said)
        self.assertEqual(sorted(os.listdir(tmp.name)), ["results.md"])
        with open(os.path.join(tmp.name, "results.md")) as f:
            self.assertTrue(f.read().endswith(
                "\nNo chart: gnuplot is missing (scripts/setup bench installs it).\n"))
        with unittest.mock.patch.object(report.shutil, "which", lambda _name: None):
            self.assertEqual(report.plot_schedule(tmp.name, ROWS, {"how": []}, PERIODS_NS),
                             "gnuplot is missing (scripts/setup bench installs it)")
        self.assertEqual(report.plot_schedule(tmp.name, [], {"how": []}, PERIODS_NS) or "",
                         "no job was recorded" if report.shutil.which("gnuplot") else
                         "gnuplot is missing (scripts/setup bench installs it)")
        self.assertNotIn("schedule.png", os.listdir(tmp.name))
        self.assertEqual(report.chart_line("schedule.png", "the schedule", None),
                         "\n![the schedule](schedule.png)\n")
        self.assertEqual(report.chart_line("schedule.png", "the schedule", "why"),
                         "\nNo chart: why.\n")


if __name__ == "__main__":
    unittest.main()
