# SPDX-License-Identifier: MIT
"""bench/schedule --sweep: the margin of a task set, measured. Runs the set
at each scaling factor of its run times in turn, on one CPU, each run
recorded as bench/schedule records one (its files in a folder of its own,
run-K-FACTOR), and writes into the output folder:
  sweep.json  the runs' figures (figures.sweep_figures) with the predicted
              and the measured onset of misses
  sweep.md    the table of the runs, the gap between the predicted and the
              measured onset, and what the runs' worst responses say of it
  sweep.png   the missed jobs and the followed task's worst response against
              the factor, α* marked"""

import copy
import os

from . import driver as drv
from . import figures, report, results


def run_length(seconds, hyperperiod_us):
    """A run's length: `seconds` rounded up to whole hyperperiods, one at
    least."""
    periods = max(1, -(-round(seconds * 1e6) // hyperperiod_us))
    return periods * hyperperiod_us / 1e6


def run_sweep(args, measure, runs_out=None):
    """The sweep that `args` asks for (args.task_set, args.sweep, args.seconds,
    args.out), each run made by `measure(its args, its folder)`, the folders
    in `runs_out` (args.out where None). Returns sweep.md's text and why
    there is no chart (None where there is one)."""
    base = args.task_set
    runs = []
    for k, factor in enumerate(args.sweep):
        one = copy.copy(args)
        one.task_set = base.scaled(factor)
        one.seconds = run_length(args.seconds, base.hyperperiod_us())
        out = os.path.join(runs_out or args.out, f"run-{k}-{factor:g}")
        drv.makedirs(out)
        print(f"factor {factor:g}: C = {' '.join(str(x.c) for x in one.task_set)} µs, "
              f"{one.seconds:g} s", flush=True)
        measure(one, out)
        runs.append((factor, results.load_schedule(out)))
    return write(args.out, figures.sweep_figures(base, runs))


def write(out, sw):
    """sweep.json, sweep.md and sweep.png of the figures `sw` into `out`;
    sweep.md's text printed, and returned with why there is no chart."""
    results.save_sweep(os.path.join(out, "sweep.json"), sw)
    no_chart = report.plot_sweep(out, sw)
    md = report.render_sweep(sw)
    with drv.output(os.path.join(out, "sweep.md")) as f:
        f.write(md + report.chart_line("sweep.png", "the sweep", no_chart))
    if no_chart is not None:
        drv.remove_earlier(os.path.join(out, "sweep.png"))
    print(md + report.chart_line(os.path.join(out, "sweep.png"), "the sweep", no_chart), end="")
    return md, no_chart
