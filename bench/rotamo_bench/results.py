# SPDX-License-Identifier: MIT
"""The files that the bench tools store, and their versions: results.json
of bench/run and schedule.json of bench/schedule. This module alone reads
and writes them; a file of an older version is migrated as it is loaded."""

import json
import os

from . import doctor

# The version of both files. 3: the doctor's warnings are figures, stored
# (version 2 stored the checks alone; they are derived from those on load).
# 4: schedule.json holds one object a task (results.json is as in 3).
VERSION = 4


def _migrate(res):
    """A results dict of an older version, brought to VERSION."""
    if res.get("version") == 2:
        res.setdefault("figures", {})["warnings"] = doctor.warnings(res.get("doctor", []))
        res["version"] = 3
    if res.get("version") == 3:
        res["version"] = 4
    return res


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
    if version not in (2, 3, VERSION):
        raise SystemExit(f"{path}: results version {version}; this bench/run renders "
                         f"versions 2 to {VERSION} only: measure again")
    return _migrate(res)


def save_results(path, res):
    with open(path, "w") as f:
        json.dump({**res, "version": VERSION}, f)


def save_schedule(path, run, figs):
    """schedule.json: how the run was made, each task's figures (its
    measurements beside its bound, as figures.task_figures makes them), and
    every other figure."""
    with open(path, "w") as f:
        json.dump({"version": VERSION, "run": run, "tasks": figs["analysis"]["tasks"],
                   "figures": figs}, f, indent=1)


def load_schedule(path):
    """A stored schedule.json of this version (a folder stands for the
    schedule.json in it); one line, status 1, for a missing or foreign file
    or another version."""
    if os.path.isdir(path):
        path = os.path.join(path, "schedule.json")
    try:
        with open(path) as f:
            res = json.load(f)
    except ValueError as e:
        raise SystemExit(f"{path}: not a schedule.json of bench/schedule ({e})") from None
    if not isinstance(res, dict) or "run" not in res or "figures" not in res:
        raise SystemExit(f"{path}: not a schedule.json of bench/schedule")
    if res.get("version") != VERSION:
        raise SystemExit(f"{path}: results version {res.get('version')}; this bench/schedule "
                         f"compares version {VERSION} only: measure again")
    return res
