# SPDX-License-Identifier: MIT
"""The bench tools' one percentile (bench/rotamo_bench/stats.py), and their
levers: every declared lever changes the command or the set-up that
measuring runs (bench/rotamo_bench/contenders.py, run.py, schedule.py)."""

import argparse
import contextlib
import json
import math
import os
import re
import subprocess
import tempfile
import unittest
from unittest import mock

from rotamo_bench import contenders as cont  # PYTHONPATH: bench/
from rotamo_bench import analysis, docs, figures, results, run, schedule, stats, tasks
from rotamo_bench import driver as drv
from rotamo_bench import options as opt


class NearestRank(unittest.TestCase):
    def test_small_samples_odd_and_even(self):
        cases = [
            # samples, p, the ceil(p/100 * n)-th smallest
            ([5], 0, 5), ([5], 50, 5), ([5], 100, 5),
            ([2, 1], 50, 1), ([2, 1], 51, 2), ([2, 1], 100, 2),
            ([3, 1, 2], 33, 1), ([3, 1, 2], 34, 2), ([3, 1, 2], 50, 2), ([3, 1, 2], 99, 3),
            ([4, 1, 3, 2], 25, 1), ([4, 1, 3, 2], 50, 2), ([4, 1, 3, 2], 75, 3),
            ([4, 1, 3, 2], 76, 4),
            # the lower middle for every even count, never a mean
            ([60, 10, 50, 20, 40, 30], 50, 30),
            ([80, 10, 70, 20, 60, 30, 50, 40], 50, 40),
            # 99.9 % of 1000 is rank 999 exactly (as a float it would be 1000)
            (list(range(1, 1001)), 99.9, 999),
        ]
        for values, p, want in cases:
            with self.subTest(n=len(values), p=p):
                self.assertEqual(stats.percentile(values, p), want)
        self.assertTrue(math.isnan(stats.percentile([], 50)))

    def test_every_median_is_that_percentile(self):
        self.assertEqual(stats.median([4, 1, 3, 2]), 2)
        self.assertEqual(stats.describe([4, 1, 3, 2])["median"], 2)
        # Two rounds, ratios 1/4 and 2/4: the lower.
        self.assertEqual(stats.ratio([{0: [1]}, {0: [2]}], [{0: [4]}, {0: [4]}])["median"],
                         0.25)

    def test_a_round_with_a_divisor_of_zero_is_left_out(self):
        # Rounds 1/4, 3/0 and 2/4: the middle one has no ratio.
        r = stats.ratio([{0: [1]}, {0: [3]}, {0: [2]}], [{0: [4]}, {0: [0, 0]}, {0: [4]}])
        self.assertEqual((r["median"], r["min"], r["max"]), (0.25, 0.25, 0.5))
        self.assertTrue(math.isnan(stats.ratio([{0: [1]}], [{0: [0]}])["median"]))


class Compared(unittest.TestCase):
    def test_a_contender_of_one_run_alone_keeps_its_rows(self):
        def run_of(wakeups):
            return {"figures": {"lag": {}, "wakeups": wakeups, "levers": {}, "release": {},
                                "drift": {"drift": 3}}}
        old = run_of({"a": {"median": 1, "p99": 2}, "gone": {"median": 7, "p99": 8}})
        new = run_of({"a": {"median": 2, "p99": 2}, "added": {"median": 5, "p99": 6}})
        rows = figures.compare(old, new)
        self.assertEqual([r[:4] for r in rows if r[0].startswith("wake-up")], [
            ("wake-up, a: median (µs)", 1, 2, 2.0), ("wake-up, a: p99 (µs)", 2, 2, 1.0),
            ("wake-up, gone: median (µs)", 7, None, None),
            ("wake-up, gone: p99 (µs)", 8, None, None),
            ("wake-up, added: median (µs)", None, 5, None),
            ("wake-up, added: p99 (µs)", None, 6, None)])


def fake_built(build, *parts):
    return os.path.join("/built", *parts)


class Recorder:
    """Stands in for the process layer: records what measuring would run,
    and which lever contexts it held around the run."""

    def __init__(self):
        self.calls = []
        self.held = 0

    def run(self, argv, seconds, pty=True, prefix=(), preexec=None, env=None):
        self.calls.append((list(prefix) + list(argv), preexec is not None, self.held))
        open(env["ROTAMO_WAKE_LOG"], "w").close()
        return mock.Mock(proc=mock.Mock(returncode=0)), None, 0

    def run_tool(self, argv, input=None):
        self.calls.append((list(argv), False, self.held))
        return ""

    @contextlib.contextmanager
    def awake(self):
        self.held += 1
        yield
        self.held -= 1


class LeversAreApplied(unittest.TestCase):
    def measured(self, program, lever):
        """What run.py runs for one contender."""
        rec = Recorder()
        with mock.patch.object(drv, "built", fake_built), \
             mock.patch.object(drv, "run", rec.run), \
             mock.patch.object(drv, "run_tool", rec.run_tool), \
             mock.patch.object(drv, "CpusAwake", rec.awake):
            if program == "cyclictest":
                run.run_cyclictest(lever, 1)
            else:
                run.run_probe("build", program, lever, 1)
        self.assertEqual(len(rec.calls), 1)
        return rec.calls[0]

    def test_every_contender_of_bench_run_runs_its_lever(self):
        seen = set()
        for name, (program, lever) in cont.contenders({"fifo", "awake", "cyclictest"}).items():
            if lever is None:
                continue
            with self.subTest(contender=name):
                seen.add(lever)
                self.assertNotEqual(self.measured(program, lever),
                                    self.measured(program, None))
        self.assertEqual(seen, {lever.key for lever in cont.LEVERS if lever.contender})

    def test_cyclictest_on_rotamos_periods_each_thread_to_its_own(self):
        # One thread a period of tasks.py's, -i the shortest, -d the step;
        # cyclictest's thread n (first + n·step µs) is rotamo's thread of
        # that period: 0 (100 ms) is thread 2.
        out = ("   0:      0:      37\n   1:      0:      52\n   2:      0:      61\n"
               "   0:      1:      40\n")
        with mock.patch.object(drv, "run_tool", lambda argv, input=None: out):
            per = run.run_cyclictest(None, 2.4)
        self.assertEqual(per, {0: [61.0], 1: [52.0], 2: [37.0, 40.0]})
        self.assertEqual(run.cyclictest_launch(None, 2.4).argv[3:13],
                         ["--laptop", "-t3", "-i", "100000", "-d", "100000", "-c", "1", "-D",
                          "2"])
        for periods, said in (({0: 300000, 1: 200000}, (200000, 100000)),
                              ({0: 100000}, (100000, 0))):
            with mock.patch.dict(run.tasks.PERIOD_US, periods, clear=True):
                self.assertEqual(run.cyclictest_periods_us(), said)
        with mock.patch.dict(run.tasks.PERIOD_US, {0: 300000, 1: 250000, 2: 100000},
                             clear=True), self.assertRaisesRegex(ValueError, "evenly spaced"):
            run.cyclictest_periods_us()

    def test_what_each_lever_does(self):
        argv, preexec, held = self.measured("rotamo", "fifo")
        self.assertEqual(argv[:3], ["chrt", "-f", "10"])
        self.assertEqual(self.measured("cyclictest", "fifo")[0][-3:],
                         ["--policy=fifo", "-p", "10"])
        self.assertEqual(self.measured("yardstick", "timer")[0][-1], "--timer")
        self.assertTrue(self.measured("rotamo", "slack")[1])
        self.assertEqual(self.measured("rotamo", "awake")[2], 1)

    def test_the_slack_set_up_takes_effect_in_the_child(self):
        how = cont.launch("rotamo", ["cat", "/proc/self/timerslack_ns"], [("slack", 7)])
        out = subprocess.run(how.argv, preexec_fn=how.preexec(), capture_output=True,
                             text=True, check=True).stdout
        self.assertEqual(out.strip(), "7")

    def test_every_option_of_bench_schedule_changes_what_it_runs(self):
        plain = dict(cpus=None, fifo=None, slack_ns=None, cpus_awake=False,
                     stored_priorities=False, build="build", task=None, task_set=None,
                     policy="rm", seconds=2.5)

        def task_set(*tasks_given, policy="rm"):
            return {"task": list(tasks_given), "task_set": tasks.TaskSet(tasks_given, policy),
                    "policy": policy}
        options = [{"cpus": "0"}, {"fifo": 10}, {"slack_ns": 5}, {"cpus_awake": True},
                   {"stored_priorities": True}, task_set(analysis.Task(10, 40))]

        def what(args):
            how = schedule.launch(argparse.Namespace(**args))
            return how.prefix + how.argv, len(how.preexecs), len(how.contexts)

        with mock.patch.object(drv, "built", fake_built):
            base = what(plain)
            for option in options:
                with self.subTest(option=option):
                    self.assertNotEqual(what({**plain, **option}), base)
            self.assertEqual(what({**plain, "cpus": "3", "fifo": 20})[0][:6],
                             ["taskset", "-c", "3", "chrt", "-f", "20"])
            # A task set: its runner, its policy, its length (whole seconds,
            # up) and its tasks, with the levers that apply to it.
            argv, preexecs, contexts = what(
                {**plain, "cpus": "3", "slack_ns": 5, "cpus_awake": True,
                 **task_set(analysis.Task(10, 40), analysis.Task(0, 7, 0, 5),
                            policy="one-priority")})
            # A deadline shorter than the period goes with its task.
            self.assertEqual(argv, ["taskset", "-c", "3", "/built/bench/taskrun", "--policy",
                                    "one-priority", "--seconds", "3", "10,40", "0,7,5"])
            self.assertEqual((preexecs, contexts), (1, 1))

    def test_a_lever_on_a_program_it_does_not_apply_to_is_refused(self):
        with self.assertRaises(ValueError):
            cont.launch("rotamo", ["rotamo"], ["timer"])


class Options(unittest.TestCase):
    """The checks of the tools' options, at their boundaries."""

    def test_values_at_the_edges(self):
        cases = [
            (opt.positive_seconds, "1e-9", 1e-9), (opt.positive_seconds, "0", None),
            (opt.positive_seconds, "-0.5", None), (opt.positive_seconds, "nan", None),
            (opt.positive_seconds, "x", None),
            (opt.at_least(1, "rounds"), "1", 1), (opt.at_least(1, "rounds"), "0", None),
            (opt.at_least(1, "rounds"), "1.5", None),
            (opt.fifo_priority, "1", 1), (opt.fifo_priority, "99", 99),
            (opt.fifo_priority, "0", None), (opt.fifo_priority, "100", None),
            # The runners' limits are taken, one past them refused.
            (opt.positive_seconds, str(opt.MAX_SECONDS), opt.MAX_SECONDS),
            (opt.positive_seconds, str(opt.MAX_SECONDS + 0.5), None),
            (opt.positive_seconds, "inf", None), (opt.positive_seconds, "1e309", None),
            (opt.at_least(1, "rounds", 1000), "1000", 1000),
            (opt.at_least(1, "rounds", 1000), "1001", None),
            (opt.run_task, f"{opt.MAX_TASK_US},{opt.MAX_TASK_US}",
             analysis.Task(opt.MAX_TASK_US, opt.MAX_TASK_US)),
            (opt.run_task, f"1,{opt.MAX_TASK_US + 1}", None),
            (opt.run_task, f"{opt.MAX_TASK_US + 1},{opt.MAX_TASK_US}", None),
            # Times with a unit, everywhere a task is given; bare numbers are µs.
            (opt.run_task, "10ms,40ms", analysis.Task(10000, 40000)),
            (opt.run_task, "500us,1s", analysis.Task(500, 1000000)),
            (opt.run_task, "500µs,0.5s", analysis.Task(500, 500000)),
            (opt.run_task, "2ms,10000", analysis.Task(2000, 10000)),
            (opt.task, "1ms,4ms,150us", analysis.Task(1000, 4000, 150)),
            (opt.run_task, "1.5,10", None), (opt.run_task, "0.0005ms,1ms", None),
            (opt.run_task, "10m,40", None), (opt.run_task, "-1ms,40ms", None),
            (opt.run_task, "1s,3601s", None),
            # A deadline: d=D after the period, with or without J, a unit too.
            (opt.task, "2000,10000,d=3000", analysis.Task(2000, 10000, 0, 3000)),
            (opt.task, "2ms,10ms,150us,d=3ms", analysis.Task(2000, 10000, 150, 3000)),
            (opt.task, "2ms,10ms,d=10ms", analysis.Task(2000, 10000)),
            (opt.run_task, "2ms,10ms,d=3ms", analysis.Task(2000, 10000, 0, 3000)),
            (opt.task, "2,10,d=3,1", analysis.Task(2, 10, 1, 3)), (opt.task, "d=3,2,10", None),
            (opt.task, "2,10,d=11", None), (opt.task, "2,10,d=", None),
            (opt.task, "2,10,1,2", None),
        ]
        for parse, text, want in cases:
            with self.subTest(parse=parse.__name__, text=text):
                if want is None:
                    with self.assertRaises(argparse.ArgumentTypeError) as e:
                        parse(text)
                    self.assertIn(repr(text), str(e.exception))
                else:
                    self.assertEqual(parse(text), want)

    def test_sweep_factors_and_policies(self):
        self.assertEqual(opt.sweep("0.85,0.92,8"),
                         [0.85, 0.86, 0.87, 0.88, 0.89, 0.9, 0.91, 0.92])
        self.assertEqual(opt.sweep("1,1,1"), [1.0])
        # The edges: HI 10, N 100, a factor repeated; factors to 6 decimals.
        self.assertEqual(len(opt.sweep("1,10,100")), 100)
        self.assertEqual(opt.sweep("9.5,10,2"), [9.5, 10.0])
        self.assertEqual(opt.sweep("0.8,0.8,3"), [0.8] * 3)
        self.assertEqual(opt.sweep("0.1,0.2,4"), [0.1, 0.133333, 0.166667, 0.2])
        self.assertEqual(opt.sweep("0.1,0.123456,2"), [0.1, 0.123456])
        for bad in ("0.9,0.8,3", "0,1,3", "0.5,1,0", "0.5,1,1", "nan,1,2", "1,2", "a,b,c",
                    "0.5,11,3", "0.5,1,101"):
            with self.subTest(bad=bad), self.assertRaises(argparse.ArgumentTypeError):
                opt.sweep(bad)
        self.assertEqual([opt.policy(p) for p in analysis.POLICIES], list(analysis.POLICIES))
        with self.assertRaises(argparse.ArgumentTypeError):
            opt.policy("fifo")

    def test_cpu_lists(self):
        self.assertEqual(opt.cpus_of("0"), {0})
        self.assertEqual(opt.cpus_of("0-2,5, 7-8"), {0, 1, 2, 5, 7, 8})
        for bad in ("3-1", "-1", "a", "1-", ""):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                opt.cpus_of(bad)
        for cpus, text in (({3}, "3"), ({0, 1, 2, 5, 7, 8}, "0-2,5,7-8"), ({1, 2}, "1-2"),
                           (set(), "")):
            self.assertEqual(opt.listing(cpus), text)
        mine = sorted(os.sched_getaffinity(0))
        self.assertEqual(opt.cpu_list(str(mine[0])), str(mine[0]))
        with self.assertRaises(argparse.ArgumentTypeError) as e:
            opt.cpu_list("4095")
        self.assertIn("may not use CPU 4095", str(e.exception))

    def test_the_first_sentence_whole(self):
        self.assertEqual(opt.first_sentence("One line. And more\non two.\n\nLater."),
                         "One line.")
        self.assertEqual(opt.first_sentence("No end\nat all"), "No end at all")


class TaskSet(unittest.TestCase):
    def test_the_periods_are_rotamos_own(self):
        # bench's declaration of the task set against rotamo's table.
        with open(os.path.join(docs.ROOT, "src", "rotamo.cpp")) as f:
            table = re.findall(r"\{(\d), (\d+), (\d+)\}", f.read())
        self.assertEqual({int(i): int(us) for i, us, _ in table}, tasks.PERIOD_US)
        self.assertEqual(tasks.PERIODS_NS, {i: us * 1000 for i, us in tasks.PERIOD_US.items()})

    def test_the_thread_of_a_spacing_within_a_tenth(self):
        for step_ms, thread in ((100, 2), (109.9, 2), (90.1, 2), (110, None), (150, None),
                                (200, 1), (300, 0), (271, 0), (269, None)):
            with self.subTest(step_ms=step_ms):
                self.assertEqual(tasks.thread_of_step(step_ms * 1e6), thread)


class Files(unittest.TestCase):
    def test_a_documents_generated_section_is_rewritten_there_alone(self):
        with tempfile.TemporaryDirectory() as tmp, mock.patch.object(docs, "ROOT", tmp):
            os.makedirs(os.path.join(tmp, "docs"))
            begin, end = docs.markers("bench/schedule lesson")
            with open(os.path.join(tmp, "README.md"), "w") as f:
                f.write("no markers here\n")
            with open(os.path.join(tmp, "docs", "benchmarks.md"), "w") as f:
                f.write(f"head\n{begin}\nold\n{end}\ntail\n")
            self.assertEqual(docs.names("bench/schedule"), ["lesson"])
            self.assertIsNone(docs.holder("bench/schedule other"))
            path = docs.rewrite("bench/schedule lesson",
                                lambda folder: f"new, beside {os.path.relpath(folder, tmp)}")
            self.assertEqual(path, os.path.join(tmp, "docs", "benchmarks.md"))
            with open(path) as f:
                self.assertEqual(f.read(), f"head\n{begin}\n\nnew, beside docs\n{end}\ntail\n")
            with open(os.path.join(tmp, "README.md")) as f:
                self.assertEqual(f.read(), "no markers here\n")
            with self.assertRaises(SystemExit):
                docs.rewrite("bench/schedule other", "x")

    def test_schedule_json_is_saved_with_its_version(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "schedule.json")
            figs = {"warnings": [], "analysis": {"model": "rm", "schedulable": True,
                                                 "tasks": [{"task": 0, "T_us": 40000}]},
                    "asked": None}
            results.save_schedule(path, {"how": ["pinned"]}, figs)
            # The tasks once, at the top; the verdict of the measured run times
            # there where no run time was asked.
            with open(path) as f:
                self.assertEqual(json.load(f), {
                    "version": results.SCHEDULE_VERSION, "run": {"how": ["pinned"]},
                    "tasks": [{"task": 0, "T_us": 40000}],
                    "analysis": {"policy": "rm", "schedulable": True, "margin": None,
                                 "of": "measured"},
                    "figures": {"warnings": [], "analysis": {"model": "rm",
                                                             "schedulable": True}}})
            asked = {"policy": "edf", "schedulable": False, "margin": {"scaling": 0.75}}
            results.save_schedule(path, {"how": []}, {**figs, "asked": asked})
            with open(path) as f:
                self.assertEqual(json.load(f)["analysis"], {**asked, "of": "asked"})

    def test_a_stream_of_a_tool_and_its_failure(self):
        lines = drv.stream_tool(["sh", "-c", "echo one; echo two; echo oops >&2; exit 3"])
        self.assertEqual(next(lines), "one\n")
        self.assertEqual(next(lines), "two\n")
        with self.assertRaises(drv.ChildFailed) as e:
            next(lines)
        self.assertIn("oops", str(e.exception))
        self.assertEqual(list(drv.stream_tool(["sh", "-c", "echo fine"])), ["fine\n"])


if __name__ == "__main__":
    unittest.main()
