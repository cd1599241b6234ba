# SPDX-License-Identifier: MIT
"""bench/schedule --sweep without a run: the figures of a sweep read off
stored runs, sweep.md rendered from them, sweep.json's version, and the
command's loop with a stand-in for the recording."""

import contextlib
import copy
import io
import json
import os
import tempfile
import types
import unittest
import unittest.mock

from rotamo_bench import figures, report, results, sweep, tasks  # PYTHONPATH: bench/
from rotamo_bench.analysis import Task

# (10, 40), (20, 60), (30, 80) ms under rm: α* = 8/9, limited by task 2.
SET = tasks.TaskSet([Task(10000, 40000), Task(20000, 60000), Task(30000, 80000)], "rm")


def stored(factor, missed=0, run_max=None, response=None):
    """A run's schedule.json as far as a sweep reads it: each task ran its
    C at `factor` (or `run_max`), no jitter, task 2 missing `missed` jobs."""
    out = []
    for i, x in enumerate(SET):
        c = round(x.c * factor)
        out.append({"task": i, "jobs": 10, "run_max_us": (run_max or {}).get(i, c),
                    "jitter_max_us": 0, "response_max_us": (response or {}).get(i, c),
                    "bound_us": c * 2, "held": True, "missed": missed if i == 2 else 0})
    return {"tasks": out}


# At 0.8 each job ran 5 % past its C: the measured α* is (8/9) / 1.05.
RUNS = [(0.8, stored(0.8, run_max={0: 8400, 1: 16800, 2: 25200})),
        (0.88, stored(0.88, response={2: 79300})), (0.89, stored(0.89, 3, response={2: 89100})),
        (0.9, stored(0.9, 5))]


class ReadOffStoredRuns(unittest.TestCase):
    def test_the_onsets_predicted_and_measured(self):
        sw = figures.sweep_figures(SET, RUNS)
        self.assertAlmostEqual(sw["predicted_scaling"], 8 / 9)
        self.assertAlmostEqual(sw["predicted_breakdown_utilisation"], 8 / 9 * 23 / 24)
        self.assertEqual(sw["limited_by"], 2)
        self.assertAlmostEqual(sw["predicted_scaling_measured"], 8 / 9 / 1.05)
        self.assertEqual((sw["onset_scaling"], sw["below_onset"], sw["agreement"]),
                         (0.89, 0.88, "within"))
        self.assertAlmostEqual(sw["gap"], 0.89 - 8 / 9)
        self.assertEqual(sw["overhead_max_us"], [400, 800, 1200])
        self.assertEqual(sw["lowest_task"], 2)
        self.assertEqual([(r["scaling"], r["missed"], r["jobs"], r["schedulable"])
                          for r in sw["runs"]],
                         [(0.8, 0, 30, True), (0.88, 0, 30, True), (0.89, 3, 30, False),
                          (0.9, 5, 30, False)])
        self.assertEqual([x["C_us"] for x in sw["runs"][2]["tasks"]], [8900, 17800, 26700])
        self.assertEqual(sw["tasks"], SET.stored())

    def test_where_the_prediction_lies_against_the_runs(self):
        early = copy.deepcopy(RUNS)
        early[1] = (0.88, stored(0.88, 1))
        late = [RUNS[0], RUNS[1], (0.89, stored(0.89)), (0.9, stored(0.9))]
        for runs, agreement, onset, below in ((early, "early", 0.88, 0.8),
                                              (late, "late", None, 0.9),
                                              (RUNS[:2], None, None, 0.88)):
            with self.subTest(agreement=agreement):
                sw = figures.sweep_figures(SET, runs)
                self.assertEqual((sw["agreement"], sw["onset_scaling"], sw["below_onset"]),
                                 (agreement, onset, below))

    def test_at_alpha_exactly_no_miss_is_foreseen(self):
        # (20, 40) twice under rm: α* = 1 exactly. A miss at 1 is early; a
        # clean run at 1 and a miss at 1.1, within; a clean run at 1.1, late.
        ts = tasks.TaskSet([Task(20000, 40000), Task(20000, 40000)], "rm")

        def run(factor, missed):
            return (factor, {"tasks": [
                {"task": i, "jobs": 10, "run_max_us": round(20000 * factor),
                 "jitter_max_us": 0, "response_max_us": 1, "bound_us": 1, "held": True,
                 "missed": missed if i else 0} for i in (0, 1)]})
        for runs, agreement in (([run(0.9, 0), run(1.0, 2)], "early"),
                                ([run(0.9, 0), run(1.0, 0), run(1.1, 2)], "within"),
                                ([run(0.9, 0), run(1.1, 0)], "late")):
            with self.subTest(agreement=agreement):
                self.assertEqual(figures.sweep_figures(ts, runs)["agreement"], agreement)
        # No run time at all: nothing predicted, nothing to compare.
        none = figures.sweep_figures(tasks.TaskSet([Task(0, 10000)]), [(1.0, {"tasks": [
            {"task": 0, "jobs": 3, "run_max_us": 0, "jitter_max_us": 0, "response_max_us": 0,
             "bound_us": 0, "held": True, "missed": 0}]})])
        self.assertEqual((none["predicted_scaling"], none["agreement"]), (None, None))

    def test_the_measured_margin_holds_the_worst_jitter_and_skips_a_task_without_jobs(self):
        # Task 2 released up to 100 µs late in one run: its points stop at
        # D − J = 79900, W = 31500 + 2 · 10500 + 2 · 21000 = 94500 there.
        runs = copy.deepcopy(RUNS)
        runs[1][1]["tasks"][2]["jitter_max_us"] = 100
        self.assertEqual(figures.sweep_figures(SET, runs)["predicted_scaling_measured"],
                         79900 / 94500)
        # A run where a task had no job: nothing of it is measured there.
        runs.append((0.95, stored(0.95)))
        runs[-1][1]["tasks"][0].update(run_max_us=None, jitter_max_us=None, jobs=0)
        sw = figures.sweep_figures(SET, runs)
        self.assertEqual(sw["predicted_scaling_measured"], 79900 / 94500)
        self.assertEqual(sw["overhead_max_us"], [400, 800, 1200])

    def test_the_followed_task(self):
        # rm and dm: the lowest priority; else the task that limits the
        # margin, or the longest deadline (the first of equals).
        ts = [Task(1, 10, 0, 3), Task(1, 20), Task(1, 20)]
        self.assertEqual([figures.lowest_task(ts, p) for p in ("rm", "dm")], [2, 2])
        self.assertEqual(figures.lowest_task([Task(1, 20), Task(1, 10, 0, 3)], "dm"), 0)
        self.assertEqual(figures.lowest_task(ts, "edf"), 1)
        self.assertEqual(figures.lowest_task(ts, "one-priority", 0), 0)

    def test_the_asked_set_analysed_for_schedule_json(self):
        admitted = [Task(2000, 10000, 0, 3000)] * 2
        asked = figures.asked_figures(admitted, "edf", lambda c, d: min(d, c + c // 50 + 100))
        self.assertEqual(asked, {
            "policy": "edf", "test": "the processor-demand test", "schedulable": False,
            "utilisation": 0.4, "margin": {"scaling": 0.75, "breakdown_utilisation": 0.3,
                                           "limited_by": 0},
            "refuted_at_us": 3000, "demand_us": 4000, "admission_share": 0.428})
        # Under a fixed priority no admission, and no demand where none refutes.
        rm = figures.asked_figures(admitted, "rm", lambda c, d: c)
        self.assertEqual((rm["admission_share"], rm["demand_us"], rm["refuted_at_us"],
                          rm["schedulable"]), (None, None, None, False))
        self.assertIsNone(figures.asked_figures(admitted, "edf")["admission_share"])
        # A run without a policy of its own has no analysis.
        self.assertIsNone(figures.asked_figures(admitted, None))

    def test_under_edf_the_task_that_limits_is_followed(self):
        ts = tasks.TaskSet([Task(2000, 10000, 0, 3000), Task(1000, 10000)], "edf")
        sw = figures.sweep_figures(ts, [(1.0, {"tasks": [
            {"task": i, "jobs": 5, "run_max_us": c, "jitter_max_us": 0, "response_max_us": c,
             "bound_us": None, "held": None, "missed": 0} for i, c in ((0, 2000), (1, 1000))]})])
        # dbf(3 ms) = 2 ms of task 0 alone: 1.5; at 10 ms 3 ms: 3.33; 1 / U = 3.33.
        self.assertAlmostEqual(sw["predicted_scaling"], 1.5)
        self.assertEqual((sw["limited_by"], sw["lowest_task"]), (0, 0))


class Rendered(unittest.TestCase):
    def test_sweep_md_on_fixed_results(self):
        md = report.render_sweep(figures.sweep_figures(SET, RUNS)).splitlines()
        self.assertEqual(md[0], "A sweep of the task set C,T[,D] = 10000,40000, 20000,60000, "
                                "30000,80000 µs, rate-monotonic, every C scaled by each factor "
                                "in turn (rounded to µs), one run after another on one CPU.")
        self.assertIn("| 0.89 | 8900 17800 26700 | no | 3 / 30 | 89100 / 53400 / 80000 "
                      "| yes yes yes |", md)
        self.assertIn("Predicted onset of misses: α* = 0.8889 of the asked C (breakdown "
                      "utilisation 0.8519, limited by task 2); from the run times and release "
                      "jitter the runs measured: α* = 0.8466.", md)
        self.assertIn("Measured onset: the first miss at the factor 0.89, after none at "
                      "0.88; +0.0011 from the predicted α*.", md)
        self.assertIn(report.AGREEMENT["within"][0], md)
        self.assertTrue(any(line.startswith("Overhead per job") and "task 2 1200 µs" in line
                            for line in md), md)

    def test_a_failed_bound_is_named_and_no_miss_said_as_such(self):
        runs = [(0.8, stored(0.8)), (0.9, stored(0.9))]
        runs[1][1]["tasks"][1]["held"] = False
        md = report.render_sweep(figures.sweep_figures(SET, runs))
        self.assertIn("Measured onset: no run missed a deadline, up to the factor 0.9.", md)
        self.assertIn("a bound of the measured run times failed at factor 0.9 (task 1)", md)
        self.assertIn(report.AGREEMENT["late"][0], md)


    def test_what_the_runs_say_only_where_they_say_it(self):
        # Measured run times equal to the asked: no sentence of what moved α*;
        # a run without a bound: no claim that every bound held.
        sw = figures.sweep_figures(SET, [(0.8, stored(0.8)), (0.9, stored(0.9, 2))])
        md = report.render_sweep(sw)
        self.assertIn("task 0 0 µs, task 1 0 µs, task 2 0 µs.", md)
        self.assertNotIn("it is what moves α*", md)
        self.assertIn("Every bound of the measured run times held", md)
        sw["runs"][0]["tasks"][1]["held"] = None
        self.assertNotIn("Every bound", report.render_sweep(sw))
        moved = report.render_sweep(figures.sweep_figures(SET, RUNS))
        self.assertIn("With the release jitter the runs measured, it is what moves α* from "
                      "0.8889 to 0.8466.", moved)
        self.assertEqual([report._factor(x) for x in (0, 1, 0.885, None)],
                         ["0", "1", "0.885", "—"])

    def test_the_chart_on_fixed_results(self):
        sw = figures.sweep_figures(SET, RUNS)
        drawn = []

        def gnuplot(cmds):
            # As gnuplot: the data read, the chart written where it is told.
            drawn.append((cmds, open(cmds[-1].split("'")[1]).read().splitlines()))
            out = next(c for c in cmds if c.startswith("set output "))
            with open(out.split("'")[1], "wb") as f:
                f.write(b"\x89PNG")
        with tempfile.TemporaryDirectory() as tmp, \
                unittest.mock.patch.object(report.shutil, "which", lambda _: "/bin/gnuplot"), \
                unittest.mock.patch.object(report, "gnuplot", gnuplot):
            self.assertIsNone(report.plot_sweep(tmp, sw))
            self.assertTrue(os.path.exists(os.path.join(tmp, "sweep.png")))
            self.assertEqual(report.plot_sweep(tmp, {**sw, "runs": []}), "no run")
        cmds, data = drawn[0]
        # Per run: the factor, the missed jobs, task 2's worst response in ms.
        self.assertEqual(data, ["0.8 0 24.0", "0.88 0 79.3", "0.89 3 89.1", "0.9 5 27.0"])
        self.assertIn("set arrow 1 from first 0.8888888888888888, graph 0 to first "
                      "0.8888888888888888, graph 1 nohead lc rgb 'dark-red' dt 2", cmds)
        self.assertTrue(any(c.startswith("set label 2 'α* measured 0.8466'") for c in cmds))
        self.assertIn("80.0 axes x1y2 with lines dt 3 lc rgb 'gray40' title 'task 2 D'",
                      cmds[-1])
        with tempfile.TemporaryDirectory() as tmp:
            with unittest.mock.patch.dict(os.environ, {"PATH": ""}):
                self.assertEqual(report.plot_sweep(tmp, sw),
                                 "gnuplot is missing (scripts/setup bench installs it)")
            self.assertEqual(os.listdir(tmp), [])


class AskedBesideTheRun(unittest.TestCase):
    ASKED = figures.asked_figures([Task(2000, 10000, 0, 3000)] * 2, "edf",
                                  lambda c, d: min(d, c + c // 50 + 100))

    def test_admitted_is_not_schedulable_side_by_side(self):
        md = report.render_asked(self.ASKED, {"edf": "deadline"}, 500)
        self.assertEqual(md[1], "The set as asked, earliest deadline first: **not schedulable** "
                                "by the processor-demand test (utilisation 0.4000); at t = 3000 "
                                "µs its jobs due by then need dbf(t) = 4000 µs; margin α* = "
                                "0.7500 (breakdown utilisation 0.3000), limited by task 0. The "
                                "run: 500 jobs missed their deadline.")
        self.assertEqual(md[3], "Admitted is not schedulable: the kernel admitted every task "
                                "under SCHED_DEADLINE, its admission counting runtime over "
                                "period (0.428 of the CPU asked), while the processor-demand "
                                "test says the set misses (500 jobs missed in this run).")
        # By dynamic priorities the kernel admitted nothing: no such sentence.
        self.assertEqual(len(report.render_asked(self.ASKED, {"edf": "dynamic"}, 500)), 2)
        self.assertEqual(report.render_asked(None, {}, 0), [])

    def test_a_set_that_meets_every_deadline(self):
        asked = figures.asked_figures([Task(1000, 10000), Task(1000, 20000)], "edf",
                                      lambda c, d: c)
        md = report.render_asked(asked, {"edf": "deadline"}, 0)
        self.assertIn("**schedulable** by the processor-demand test (utilisation 0.1500); "
                      "margin α* = 6.6667 (breakdown utilisation 1.0000), limited by the "
                      "utilisation alone.", md[1])
        self.assertIn("the processor-demand test says the set meets every deadline (0 jobs "
                      "missed in this run).", md[3])


class StoredFile(unittest.TestCase):
    def test_saved_with_its_version_and_refused_when_foreign(self):
        sw = figures.sweep_figures(SET, RUNS)
        with tempfile.TemporaryDirectory() as tmp:
            results.save_sweep(os.path.join(tmp, "sweep.json"), sw)
            with open(os.path.join(tmp, "sweep.json")) as f:
                self.assertEqual(json.load(f)["version"], results.SWEEP_VERSION)
            self.assertEqual(results.load_sweep(tmp)["runs"], sw["runs"])
            for content in ({**sw, "version": results.SWEEP_VERSION + 1}, [1],
                            {"version": results.SWEEP_VERSION, "runs": []}):
                with self.subTest(content=str(content)[:40]):
                    with open(os.path.join(tmp, "sweep.json"), "w") as f:
                        json.dump(content, f)
                    with self.assertRaises(SystemExit) as e:
                        results.load_sweep(tmp)
                    self.assertIn("not a sweep.json of bench/schedule", str(e.exception.code))


class OneTaskSet(unittest.TestCase):
    def test_made_once_and_never_changed_after(self):
        given = [Task(2000, 10000, 0, 3000), Task(3000, 15000)]
        ts = tasks.TaskSet(given, "edf")
        given.append(Task(1, 2))
        self.assertEqual(len(ts.tasks), 2)
        self.assertEqual(hash(ts), hash(tasks.TaskSet(given[:2], "edf")))
        self.assertEqual(ts.argv(), ["2000,10000,3000", "3000,15000"])
        self.assertEqual(ts.words(), "the task set C,T[,D] = 2000,10000,3000, 3000,15000 µs")
        self.assertEqual(ts.scaled(0.8885).argv(), ["1777,10000,3000", "2666,15000"])
        with self.assertRaisesRegex(ValueError, "no policy 'fifo'"):
            tasks.TaskSet(given, "fifo")


class ReferenceRuns(unittest.TestCase):
    def test_the_stored_reference_runs_load_as_they_were_made(self):
        # bench/results/ holds the reference runs the documents show: each
        # loads at this version, the asked analysis back where one was asked.
        stored = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                              "bench", "results")
        self.assertEqual(results.load_results(os.path.join(stored, "results.json"))["version"],
                         results.RESULTS_VERSION)
        asked = {}
        for name in sorted(os.listdir(stored)):
            if name.startswith("schedule-") and name != "schedule-margin":
                res = results.load_schedule(os.path.join(stored, name))
                asked[name[9:]] = (res["figures"]["asked"] or {}).get("policy")
                self.assertIs(res["figures"]["analysis"]["tasks"], res["tasks"])
        self.assertEqual(asked, {"admitted": "edf", "all": None, "cpu0-fifo": None,
                                 "cpu0-stored": None, "lesson-edf": "edf", "lesson-rm": "rm",
                                 "overload": "rm", "rotamo-set": "rm", "taskset": "rm"})
        margin = results.load_sweep(os.path.join(stored, "schedule-margin"))
        self.assertAlmostEqual(margin["predicted_scaling"], 8 / 9)


class TheLoop(unittest.TestCase):
    def test_each_factor_runs_the_scaled_set_for_whole_hyperperiods(self):
        made = []

        def measure(args, out):
            # What the recording would store, from the set it was handed.
            made.append((os.path.basename(out), [x.c for x in args.task_set], args.seconds))
            entries = [{"task": i, "C_us": x.c, "T_us": x.t, "D_us": x.d, "priority": 10,
                        "jobs": 4, "missed": 0, "response_max_us": x.c, "lateness_max_us": 0,
                        "bound_us": x.c, "held": True, "run_max_us": x.c, "jitter_max_us": 0}
                       for i, x in enumerate(args.task_set)]
            results.save_schedule(os.path.join(out, "schedule.json"),
                                  {"how": [], "seconds": args.seconds},
                                  {"analysis": {"model": "rm", "tasks": entries}})
            return "", None
        with tempfile.TemporaryDirectory() as tmp:
            args = types.SimpleNamespace(task_set=SET, sweep=[0.5, 0.885], seconds=1, out=tmp)
            printed = io.StringIO()
            with contextlib.redirect_stdout(printed):
                md, _ = sweep.run_sweep(args, measure)
            self.assertTrue(printed.getvalue().startswith("factor 0.5: C = 5000 10000 15000 µs, "
                                                          "1.2 s\n"), printed.getvalue())
            self.assertEqual(made, [("run-0-0.5", [5000, 10000, 15000], 1.2),
                                    ("run-1-0.885", [8850, 17700, 26550], 1.2)])
            self.assertEqual([r["scaling"] for r in results.load_sweep(tmp)["runs"]],
                             [0.5, 0.885])
            with open(os.path.join(tmp, "sweep.md")) as f:
                self.assertTrue(f.read().startswith(md))
            self.assertIs(args.task_set, SET)  # the asked set, never scaled in place
        self.assertEqual([sweep.run_length(s, 240000) for s in (1e-7, 0.1, 0.48, 0.480001)],
                         [0.24, 0.24, 0.48, 0.72])  # one at least

    def test_without_gnuplot_no_chart_and_no_earlier_one(self):
        sw = figures.sweep_figures(SET, RUNS)
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "sweep.png"), "w") as f:
                f.write("an earlier sweep's")
            printed = io.StringIO()
            with unittest.mock.patch.dict(os.environ, {"PATH": ""}), \
                    contextlib.redirect_stdout(printed):
                md, no_chart = sweep.write(tmp, sw)
            self.assertEqual(no_chart, "gnuplot is missing (scripts/setup bench installs it)")
            self.assertEqual(sorted(os.listdir(tmp)), ["sweep.json", "sweep.md"])
            with open(os.path.join(tmp, "sweep.md")) as f:
                self.assertEqual(f.read(), md + f"\nNo chart: {no_chart}.\n")
            self.assertEqual(printed.getvalue(), md + f"\nNo chart: {no_chart}.\n")


if __name__ == "__main__":
    unittest.main()
