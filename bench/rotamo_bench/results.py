# SPDX-License-Identifier: MIT
"""The files that the bench tools store, each with a version of its own:
results.json of bench/run, schedule.json and sweep.json of bench/schedule.
This module alone reads and writes them; a results.json of an older
version is migrated as it is loaded."""

import json
import math
import os

from . import doctor
from . import driver as drv

# results.json. 2: the checks of the doctor stored. 3: the doctor's warnings
# are figures, stored (derived from the checks on loading a 2). 4: as 3 (the
# number was shared with schedule.json then).
RESULTS_VERSION = 4
# schedule.json. 4: one object a task, under "tasks" (and again in
# figures.analysis and run.task_set). 5: the task set stored once, under
# "tasks", each task with its deadline D_us; the analysis of the set as
# asked at the top, "analysis" {policy, schedulable, margin, ...}; policies
# named as --policy names them (rm, dm, one-priority, edf).
SCHEDULE_VERSION = 5
# sweep.json. 1: the runs of one task set at several scaling factors of its
# run times, with the predicted and measured onset of misses.
SWEEP_VERSION = 1


def _migrate(res):
    """A results dict of an older version, brought to VERSION."""
    if res.get("version") == 2:
        res.setdefault("figures", {})["warnings"] = doctor.warnings(res.get("doctor", []))
        res["version"] = 3
    if res.get("version") == 3:
        res["version"] = RESULTS_VERSION
    return res


# What reading a file that has the shape below but not its contents may
# raise, in the renderers: said as a malformed file, in one line.
MALFORMED = (KeyError, TypeError, AttributeError, ValueError, IndexError, ZeroDivisionError,
             OverflowError)

# What a stored file must hold, as far as its readers go: key -> type (or a
# tuple of types), a nested dict of the same, or [shape] for a list whose
# items have it. Numbers may be ints or floats; a figure with no value None.
NUMBER = (int, float)
MAYBE = (int, float, type(None))
RESULTS_SHAPE = {"machine": str, "command": str, "user_lag": dict, "wakeups": dict,
                 "figures": {"warnings": list, "lag": dict, "wakeups": dict, "ratios": dict,
                             "levers": dict, "release": dict, "drift": dict, "waste": dict,
                             "verdicts": dict}}
SCHEDULE_TASK_SHAPE = {"task": int, "C_us": MAYBE, "T_us": int, "D_us": int,
                       "priority": MAYBE, "jobs": int, "missed": int,
                       "response_max_us": MAYBE, "lateness_max_us": NUMBER, "bound_us": MAYBE}
SCHEDULE_SHAPE = {"run": {"how": [str], "seconds": NUMBER}, "tasks": [SCHEDULE_TASK_SHAPE],
                  "analysis": {"policy": (str, type(None))},
                  "figures": {"analysis": dict}}
SWEEP_SHAPE = {"tasks": list, "policy": str, "predicted_scaling": MAYBE,
               "predicted_scaling_measured": MAYBE, "onset_scaling": MAYBE,
               "runs": [{"scaling": NUMBER, "missed": int, "jobs": int, "tasks": list}]}


def shape_errors(value, shape, where=""):
    """What in `value` does not have `shape`, in words (the first found), or
    None."""
    if isinstance(shape, dict):
        if not isinstance(value, dict):
            return f"{where or 'the file'} is not an object"
        for key, inner in shape.items():
            if key not in value:
                return f"{where + '.' if where else ''}{key} is missing"
            said = shape_errors(value[key], inner, f"{where + '.' if where else ''}{key}")
            if said:
                return said
        return None
    if isinstance(shape, list):
        if not isinstance(value, list):
            return f"{where} is not a list"
        for i, item in enumerate(value):
            said = shape_errors(item, shape[0], f"{where}[{i}]")
            if said:
                return said
        return None
    kinds = shape if isinstance(shape, tuple) else (shape,)
    # bool is an int to Python, never to these files.
    if isinstance(value, bool) or not isinstance(value, kinds):
        return f"{where} is not {' or '.join(k.__name__ for k in kinds)}"
    return None


def load_results(path):
    """A stored results.json of this version, or of one it migrates. JSON
    keys are strings: the thread numbers and the optimisation levels, every
    key of digits, come back as ints."""
    try:
        with open(path) as f:
            res = json.load(f, object_hook=lambda d: {
                int(k) if k.isdigit() else k: v for k, v in d.items()})
    except ValueError as e:
        raise SystemExit(f"{path}: not a results.json of bench/run ({e})") from None
    if not isinstance(res, dict) or "user_lag" not in res:
        raise SystemExit(f"{path}: not a results.json of bench/run")
    version = res.get("version", 1)
    if version not in (2, 3, RESULTS_VERSION):
        raise SystemExit(f"{path}: results version {version}; this bench/run renders "
                         f"versions 2 to {RESULTS_VERSION} only: measure again")
    try:
        res = _migrate(res)
    except MALFORMED as e:
        raise SystemExit(f"{path}: not a results.json of bench/run ({e!r})") from None
    said = shape_errors(res, RESULTS_SHAPE)
    if said:
        raise SystemExit(f"{path}: not a results.json of bench/run ({said})")
    return res


def save_results(path, res):
    with drv.output(path) as f:
        json.dump({**res, "version": RESULTS_VERSION}, f)


def strict(value):
    """`value` with every NaN or infinity, which JSON has no word for, as
    None (null): a figure with no value."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {k: strict(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [strict(v) for v in value]
    return value


def save_schedule(path, run, figs):
    """schedule.json: how the run was made, its task set once with each
    task's figures (its measurements beside its bound, as
    figures.task_figures makes them), the analysis of the set as asked
    (figs["asked"]; for a run without asked run times, its policy and the
    verdict of the measured ones) and every other figure."""
    a = figs["analysis"]
    asked = figs.get("asked")
    top = ({**asked, "of": "asked"} if asked else
           {"policy": a["model"], "schedulable": a.get("schedulable"), "margin": None,
            "of": "measured"})
    rest = {k: v for k, v in figs.items() if k != "asked"}
    rest["analysis"] = {k: v for k, v in a.items() if k != "tasks"}
    with drv.output(path) as f:
        json.dump(strict({"version": SCHEDULE_VERSION, "run": run, "tasks": a["tasks"],
                          "analysis": top, "figures": rest}), f, indent=1, allow_nan=False)


def _read(path, name):
    """The path and the JSON of a stored file `name` of bench/schedule (a
    folder stands for the `name` in it); one line, status 1, where it is
    not JSON."""
    if os.path.isdir(path):
        path = os.path.join(path, name)
    try:
        with open(path) as f:
            return path, json.load(f)
    except ValueError as e:
        raise SystemExit(f"{path}: not a {name} of bench/schedule ({e})") from None


def load_schedule(path):
    """A stored schedule.json of this version (a folder stands for the
    schedule.json in it); one line, status 1, for a missing or foreign file
    or another version."""
    path, res = _read(path, "schedule.json")
    if not isinstance(res, dict) or "run" not in res or "figures" not in res:
        raise SystemExit(f"{path}: not a schedule.json of bench/schedule")
    if res.get("version") != SCHEDULE_VERSION:
        raise SystemExit(f"{path}: results version {res.get('version')}; this bench/schedule "
                         f"compares version {SCHEDULE_VERSION} only: measure again")
    said = shape_errors(res, SCHEDULE_SHAPE)
    if said:
        raise SystemExit(f"{path}: not a schedule.json of bench/schedule ({said})")
    # The figures as they were made: the tasks and the asked analysis back in.
    res["figures"]["analysis"]["tasks"] = res["tasks"]
    res["figures"]["asked"] = res["analysis"] if res["analysis"].get("of") == "asked" else None
    return res


def save_sweep(path, sweep):
    with drv.output(path) as f:
        json.dump(strict({"version": SWEEP_VERSION, **sweep}), f, indent=1, allow_nan=False)


def load_sweep(path):
    """A stored sweep.json of this version (a folder stands for the
    sweep.json in it); one line, status 1, for a foreign file or another
    version."""
    path, res = _read(path, "sweep.json")
    if not isinstance(res, dict) or res.get("version") != SWEEP_VERSION:
        raise SystemExit(f"{path}: not a sweep.json of bench/schedule of version "
                         f"{SWEEP_VERSION}")
    said = shape_errors(res, SWEEP_SHAPE)
    if said:
        raise SystemExit(f"{path}: not a sweep.json of bench/schedule ({said})")
    return res
