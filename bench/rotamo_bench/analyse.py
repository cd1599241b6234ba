# SPDX-License-Identifier: MIT
"""bench/analyse: the schedulability analysis of a task set given on the
command line (rotamo_bench/analysis.py), as a table or as one JSON object.

Each --task is C,T[,J]: run time, period (its deadline) and release jitter
(0 if left out), whole numbers in one unit of your choice, or times with their
unit (10ms, 500us, 1s: µs then): C >= 0, T > 0, J >= 0.
Priorities are rate-monotonic unless --one-priority."""

import argparse
import json
import sys

from . import analysis, report
from . import options as opt

EXAMPLE = """example: rotamo's task set in µs, with 500 µs of run time each and
150 µs of jitter:
  bench/analyse --task 500,300000,150 --task 500,200000,150 --task 500,100000,150"""


def main(argv=None, prog=None):
    ap = opt.Parser(__doc__, prog=prog, epilog=EXAMPLE,
                    formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--task", type=opt.task, action="append", metavar="C,T[,J]",
                    help="a task: run time, period, release jitter (default 0); repeat it "
                         "(one at least)")
    ap.add_argument("--one-priority", action="store_true",
                    help="one priority for all, FIFO among equals, as rotamo creates its "
                         "threads (default: rate-monotonic priorities)")
    ap.add_argument("--json", action="store_true", help="print one JSON object")
    args = ap.parse_args(opt.values_attached(sys.argv[1:] if argv is None else argv))
    if not args.task:  # after the unknown options, which parse_args names first
        ap.error("the following arguments are required: --task")
    try:
        result = analysis.analyse(args.task, "one-priority" if args.one_priority
                                  else "rate-monotonic")
    except analysis.TooLong as e:
        raise SystemExit(str(e)) from None
    if args.json:
        print(json.dumps(result))
    else:
        print(report.render_task_set(result), end="")
