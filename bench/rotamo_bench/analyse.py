# SPDX-License-Identifier: MIT
"""bench/analyse: the schedulability analysis of a task set given on the
command line (rotamo_bench/analysis.py), as a table or as one JSON object.

Each --task is C,T[,J][,d=D]: run time, period, release jitter (0 if left
out) and relative deadline (the period if left out; 0 < D <= T), whole
numbers in one unit of your choice, or times with their unit (10ms, 500us,
1s: µs then). Tasks are numbered 0, 1, … in the order given. --policy is rm
(rate-monotonic priorities, the default), dm (deadline-monotonic), one-priority
(one priority for all, FIFO among equals, as rotamo creates its threads) or
edf (earliest deadline first); bench/schedule takes the same --task and
--policy."""

import argparse
import json
import sys

from . import analysis, figures, report
from . import options as opt

EXAMPLE = """examples: rotamo's task set in µs, with 500 µs of run time each and
150 µs of jitter, as rotamo creates its threads:
  bench/analyse --policy one-priority --task 500,300000,150 --task 500,200000,150 \\
      --task 500,100000,150
how far every run time may grow, deadline-monotonic, one deadline shorter than
its period:
  bench/analyse --policy dm --margin --task 1ms,10ms,d=2ms --task 3ms,5ms"""


def main(argv=None, prog=None):
    ap = opt.Parser(__doc__, prog=prog, epilog=EXAMPLE,
                    formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--task", type=opt.task, action="append", metavar="C,T[,J][,d=D]",
                    help="a task: run time, period, release jitter (default 0), relative "
                         "deadline (default T); repeat it (one at least)")
    ap.add_argument("--policy", type=opt.policy, default="rm",
                    help="rm (default), dm, one-priority or edf")
    ap.add_argument("--one-priority", action="store_true",
                    help="the same as --policy one-priority (an alias, kept)")
    ap.add_argument("--margin", action="store_true",
                    help="also the critical scaling factor: how far every C may be "
                         "multiplied with the set still schedulable, and the task that "
                         "limits it")
    ap.add_argument("--json", action="store_true", help="print one JSON object")
    args = ap.parse_args(opt.values_attached(sys.argv[1:] if argv is None else argv))
    if not args.task:  # after the unknown options, which parse_args names first
        ap.error("the following arguments are required: --task")
    if args.one_priority and args.policy not in ("rm", "one-priority"):
        ap.error(f"--one-priority is --policy one-priority: leave out --policy {args.policy}")
    if args.one_priority:
        args.policy = "one-priority"
    try:
        result = figures.task_set_figures(analysis.analyse(args.task, args.policy,
                                                           with_margin=args.margin), args.task)
    except analysis.TooLong as e:
        raise SystemExit(str(e)) from None
    if args.json:
        print(json.dumps(result))
    else:
        print(report.render_task_set(result), end="")
