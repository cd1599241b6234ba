# SPDX-License-Identifier: MIT
"""bench/doctor: what this machine does to timing, as a table or as JSON.
The checks are rotamo_bench/doctor.py's."""

import json
import os
import sys

from . import doctor, machine, options, report


def main(argv=None, prog=None):
    ap = options.Parser(doctor.__doc__, prog=prog)
    ap.add_argument("--json", action="store_true",
                    help='print {"checks": [{"name", "value", "verdict", "advice"}]}')
    ap.add_argument("--root", metavar="DIR", default="/",
                    help="read DIR/proc, DIR/sys and DIR/dev instead of the machine's "
                         "(a tree copied from another machine, or a test's)")
    ap.add_argument("--restore", action="store_true",
                    help="put back what a bench run that is gone left changed (root), "
                         "then check")
    args = ap.parse_args(argv)
    if not os.path.isdir(args.root):
        ap.error(f"argument --root: {args.root!r} is not a folder")
    if args.restore:
        if not machine.may_change():
            ap.error("--restore needs root")
        machine.put_back_left()
    found = doctor.checks(args.root)
    if args.json:
        print(json.dumps({"checks": found}))
    else:
        sys.stdout.write(report.render_doctor(found))
