# SPDX-License-Identifier: MIT
"""The figures of a measured run, computed from its samples once, before
anything renders them, and stored beside the samples: those of bench/run
(from its results) and those of bench/schedule (from the jobs of a trace).
Rendering reads these and nothing else."""

from . import analysis
from . import contenders as cont
from . import doctor, trace
from .stats import describe, median, percentile, ratio

# The results files of bench/run and bench/schedule; rendering refuses any
# other. 1 was the results.json without a version and without figures.


# --- bench/run ----------------------------------------------------------------

def _flat(rounds):
    """Every sample of a contender's rounds ({thread: [us]} each)."""
    return [x for per in rounds for t in sorted(per) for x in per[t]]


def _ratios(wk):
    """The ratios of medians between contenders that the tables give, keyed
    "a / b", for the pairs measured on this run."""
    pairs = [("rotamo", "yardstick"), ("rotamo", "cyclictest"),
             ("yardstick", "cyclictest")]
    pairs += [(cont.name(a, "fifo"), cont.name(b, "fifo")) for a, b in pairs[:2]]
    return {f"{a} / {b}": ratio(wk[a], wk[b]) for a, b in pairs if a in wk and b in wk}


def results_figures(res):
    """The figures of bench/run's samples `res` (see run.measure)."""
    ul, wk = res["user_lag"], res["wakeups"]
    lag = {}
    for name, v in ul.items():
        lag[name] = {**describe([x for r in v["rounds"] for x in r]), "bad": v["bad"],
                     "cpu_us_per_job": v["cpu_s"] / max(1, v["jobs"]) * 1e6,
                     "maxrss_kib": v["maxrss_kib"]}
    wakeups = {}
    for name, rounds in wk.items():
        every = _flat(rounds)
        wakeups[name] = {**describe(every), "p90": percentile(every, 90),
                         "median_by_thread": {t: median([x for per in rounds for x in per[t]])
                                              for t in (0, 1, 2)}}
    levers = {}
    for lever in cont.LEVERS:
        for program in ("rotamo", "yardstick"):
            name = cont.name(program, lever.key)
            if name in wk:
                levers.setdefault(lever.key, {})[program] = {
                    "median": wakeups[name]["median"], "ratio": ratio(wk[name], wk[program])}
    release = {}
    for n in (3, 8, 32, 128):
        row = {impl: res["release"].get(f"{impl}/{n}", {})
               for impl in ("PeriodicBarrier", "pthread_barrier_t", "std::barrier")}
        pb = row["PeriodicBarrier"].get("max_us", float("nan"))
        pt = row["pthread_barrier_t"].get("max_us", float("nan"))
        release[n] = {**row, "max_ratio": pb / pt if pt else float("nan")}
    dr = res["drift"]
    ratios = _ratios(wk)
    awake = levers.get("awake", {}).get("rotamo")
    return {
        "rounds": len(ul["rotamo"]["rounds"]),
        "lag": lag,
        "lag_ratio": ratio([{0: r} for r in ul["rotamo"]["rounds"]],
                           [{0: r} for r in ul["yardstick"]["rounds"]]),
        "wakeups": wakeups,
        "ratios": ratios,
        # rotamo within 5 % of the yardstick; holding the CPUs awake within
        # 5 % of not holding them
        "verdicts": {
            "like_for_like": abs(ratios["rotamo / yardstick"]["median"] - 1) <= 0.05,
            "awake_changes_nothing": bool(awake) and 0.95 <= awake["ratio"]["median"] <= 1.05},
        "levers": levers,
        "skew": {"median": median(res["skews"]), "releases": len(res["skews"])},
        "release": release,
        "drift": {**dr, "drift": dr["last"] - dr["first"]},
        "waste": res["waste"],
        "warnings": doctor.warnings(res["doctor"]),
    }


def _get(f, *keys):
    for k in keys:
        if not isinstance(f, dict) or k not in f:
            return None
        f = f[k]
    return f


def _quotient(new, old):
    """NEW / OLD where both are there, of one sign and OLD is not 0."""
    if new is None or old is None or not old or new * old < 0:
        return None
    return new / old


def compare(old, new):
    """The headline figures of two stored runs of bench/run, as (figure, old,
    new, new / old, digits): activation lag, each contender's wake-ups, the
    levers, the release cost, the drift. A figure only one run has is None
    for the other."""
    fo, fn = old["figures"], new["figures"]
    rows = []

    def row(label, keys, digits=0):
        a, b = _get(fo, *keys), _get(fn, *keys)
        rows.append((label, a, b, _quotient(b, a), digits))

    for program in sorted(set(fo["lag"]) | set(fn["lag"])):
        for q in ("median", "p99"):
            row(f"activation lag, {program}: {q} (µs)", ("lag", program, q))
    names = list(fo["wakeups"]) + [n for n in fn["wakeups"] if n not in fo["wakeups"]]
    for name in names:
        for q in ("median", "p99"):
            row(f"wake-up, {name}: {q} (µs)", ("wakeups", name, q))
    for lever in cont.LEVERS:
        for program in ("rotamo", "yardstick"):
            keys = ("levers", lever.key, program, "ratio", "median")
            if _get(fo, *keys) is not None or _get(fn, *keys) is not None:
                row(f"lever {lever.short}, {program}: ratio to without", keys, 2)
    for n in sorted(set(fo["release"]) | set(fn["release"])):
        row(f"release, PeriodicBarrier, {n} threads: max (µs)",
            ("release", n, "PeriodicBarrier", "max_us"))
    row("drift over the long run (µs)", ("drift", "drift"))
    return rows


def warnings_apart(old, new):
    """The doctor's warnings (name and value) that only the old run's stored
    warnings have, and those that only the new run's have."""
    keyed = [{(c["name"], c["value"]): c for c in warned} for warned in (old, new)]
    return ([c for k, c in keyed[0].items() if k not in keyed[1]],
            [c for k, c in keyed[1].items() if k not in keyed[0]])


# --- bench/schedule -------------------------------------------------------------

def job_summary(rows, periods_ns, until_ns=None):
    """Per thread: jobs, median / p99 / max of start delay, run time and
    response time (ns), the jobs that finished after the next was due, and
    with `until_ns` (the run's end, realtime ns) `unfinished`: the jobs
    planned from its job 0 on before that end that had not finished by it (a
    thread's jobs are all there from job 0 up to the last that finished).
    Reads the rows once, keeping three numbers a job."""
    keys = ("start_delay_ns", "run_ns", "response_ns")
    values = {t: {k: [] for k in keys} for t in periods_ns}
    late = dict.fromkeys(periods_ns, 0)
    first = {}
    for r in rows:
        if r["thread"] in values:
            for k in keys:
                values[r["thread"]][k].append(r[k])
            late[r["thread"]] += trace.finished_late(r, periods_ns)
            if r["job"] == 0:
                first[r["thread"]] = r["planned_ns"]
    out = {}
    for thread in sorted(periods_ns):
        jobs = len(values[thread]["run_ns"])
        entry = {"jobs": jobs, "late": late[thread], "unfinished": None}
        if until_ns is not None and thread in first:
            planned = max(0, -(-(until_ns - first[thread]) // periods_ns[thread]))
            entry["unfinished"] = max(0, planned - jobs)
        for key in keys:
            entry[key] = describe(values[thread][key])
        out[thread] = entry
    return out


def wake_up_parts(rows):
    """Medians (ns) over the jobs woken by their timer: from the planned
    instant to the timer's expiry (slack and timer latency), from the expiry
    to the wake-up, from the wake-up to the switch onto a CPU; and how many
    of those jobs waited while a sibling held their CPU."""
    parts = {"timer_ns": [], "wakeup_ns": [], "queue_ns": []}
    siblings = 0
    for r in rows:
        if r.get("expired_ns") is None:
            continue
        parts["timer_ns"].append(r["expired_ns"] - r["planned_ns"])
        parts["wakeup_ns"].append(r["woken_ns"] - r["expired_ns"])
        parts["queue_ns"].append(r["started_ns"] - r["woken_ns"])
        siblings += bool(r.get("sibling_on_cpu"))
    out = {k: median(v) for k, v in parts.items()}
    out["jobs"] = len(parts["timer_ns"])
    out["sibling_waits"] = siblings
    return out


def shared_instant_orders(rows, periods_ns):
    """At the planned instants that two or more threads share: how many
    there are, how many finished in priority order (the shorter period
    first, ties by index) and how many in the order they were woken."""
    at = {}
    for r in rows:
        at.setdefault(r["planned_ns"], []).append((r["thread"], r["finished_ns"], r["woken_ns"]))
    shared = by_priority = by_wake = 0
    for jobs in at.values():
        if len(jobs) < 2:
            continue
        shared += 1
        finished = [t for t, _, _ in sorted(jobs, key=lambda j: j[1])]
        woken = [t for t, _, _ in sorted(jobs, key=lambda j: j[2])]
        by_priority += finished == sorted(finished, key=lambda t: (periods_ns[t], t))
        by_wake += finished == woken
    return {"shared": shared, "by_priority": by_priority, "by_wake": by_wake}


# What the analysis of a run needs, said where it does not apply.
ANALYSIS_NEEDS = ("No response-time bound: the analysis needs a run on one CPU under a "
                  "fixed-priority policy (--cpus with one CPU, and --fifo, "
                  "--stored-priorities or --task); this run was {what}.")


def _us_up(ns):
    """ns as whole µs, rounded up."""
    return -(-ns // 1000)


def released(r):
    """Whether a job was released by a wake-up of its own: the barrier's for
    job 0, its timer's for the others (not one that began at once where
    the one before it ended, its instant long past)."""
    return r["job"] == 0 or r.get("expired_ns") is not None


def interfering(task_set):
    """Per task of `task_set` (see task_figures), the bits (1 << index) of
    the others whose jobs the analysis counts as its interference: those
    of its priority or above (FIFO among equals), every one where the
    tasks have no fixed priorities (EDF)."""
    return {t["task"]: sum(1 << u["task"] for u in task_set if u is not t and (
        None in (t["priority"], u["priority"]) or u["priority"] >= t["priority"]))
        for t in task_set}


def task_figures(rows, task_set, cpus, model, found=None):
    """Per task of a run (`task_set`: one dict a task, in index order, with its
    index `task`, period `T_ns`, requested run time `C_us` or None, and
    SCHED_FIFO `priority` or None): what its jobs measured, and the bound of
    response-time analysis (analysis.analyse, in µs) with the largest
    measured run time as C and the largest release jitter as J: the latest
    start after the planned instant of a job released by its timer (or the
    barrier), less the time the set's jobs at its priority or above held
    its CPU meanwhile. `cpus`: how many CPUs the run
    could use; `model`: the analysis model of its policy, or None for one
    without fixed priorities. `dispatch_max_us`: the longest wait from a
    wake-up to running where no other thread of the run held the CPU (the
    overhead the model leaves out); `worst_jobs` and `worst_responses`: the
    task's worst wake-ups and worst responses as trace.stream gives them
    (`found`: {"worst": {task: entries}, "responses": {task: entries}}).
    The bound is None where the analysis does not
    apply (then `why` says what it needs) or where the task and those above
    it load the CPU past 1; `held` None where there is no bound."""
    # One pass over the rows, a few numbers a job kept.
    per = {t["task"]: {"runs": [], "late": [], "jitter": 0, "response": None, "alone": None}
           for t in task_set}
    periods = {t["task"]: t["T_ns"] for t in task_set}
    bits = interfering(task_set)
    for r in rows:
        m = per.get(r["thread"])
        if m is None:
            continue
        m["runs"].append(r["run_ns"])
        if trace.finished_late(r, periods):
            m["late"].append(r["finished_ns"] - r["planned_ns"] - periods[r["thread"]])
        # Release jitter: how late after its planned instant a job that a
        # timer released could run, less the time the set's jobs at its
        # priority or above held the CPU meanwhile (the interference the
        # analysis counts): the timer's lateness, the wake-up, the dispatch
        # and a lower sibling's hold, what no other term of the analysis
        # holds. A row without that time (stored by hand) counts to the
        # start where no such job held the CPU, else to the wake-up. A job
        # whose instant passed while its task still ran was released on
        # time: its wait is backlog, not jitter.
        if released(r):
            if r.get("interference_ns") is not None:
                ready = r["started_ns"] - r["interference_ns"]
            elif r.get("siblings_on_cpu", 0) & bits[r["thread"]]:
                ready = r["woken_ns"]
            else:
                ready = r["started_ns"]
            m["jitter"] = max(m["jitter"], ready - r["planned_ns"])
        m["response"] = max(m["response"] or r["response_ns"], r["response_ns"])
        # The kernel's own time that the model leaves out: from a wake-up to
        # running, where no other thread of the run held the CPU.
        if not r.get("sibling_on_cpu"):
            wait = r["started_ns"] - r["woken_ns"]
            m["alone"] = wait if m["alone"] is None else max(m["alone"], wait)
    out = []
    for task in task_set:
        m = per[task["task"]]
        entry = {"task": task["task"], "C_us": task["C_us"], "T_us": task["T_ns"] // 1000,
                 "priority": task["priority"], "jobs": len(m["runs"]),
                 "run_max_us": None, "run_median_us": None, "jitter_max_us": None,
                 "response_max_us": None, "bound_us": None, "held": None,
                 "missed": len(m["late"]), "lateness_max_us": _us_up(max(m["late"], default=0)),
                 "dispatch_max_us": None if m["alone"] is None else _us_up(m["alone"]),
                 "worst_jobs": ((found or {}).get("worst") or {}).get(task["task"], []),
                 "worst_responses": ((found or {}).get("responses") or {}).get(
                     task["task"], [])}
        if m["runs"]:
            entry.update(run_max_us=_us_up(max(m["runs"])),
                         run_median_us=_us_up(median(m["runs"])),
                         jitter_max_us=_us_up(m["jitter"]),
                         response_max_us=_us_up(m["response"]))
        out.append(entry)
    what = []
    if cpus != 1:
        what.append(f"on {cpus} CPUs")
    if model is None:
        what.append("under SCHED_OTHER")
    if not all(e["jobs"] for e in out):
        what.append("without a job of every thread")
    if what:
        return {"model": None, "why": ANALYSIS_NEEDS.format(what=" and ".join(what)),
                "utilisation": None, "tasks": out}
    try:
        result = analysis.analyse([analysis.Task(e["run_max_us"], e["T_us"],
                                                 e["jitter_max_us"]) for e in out], model)
    except analysis.TooLong as e:
        return {"model": None, "why": f"No response-time bound: {e}.", "utilisation": None,
                "tasks": out}
    for e, bound in zip(out, result["tasks"]):
        e["bound_us"] = bound["R"]
        if bound["R"] is not None:
            e["held"] = e["response_max_us"] <= bound["R"]
    return {"model": model, "why": None, "utilisation": result["utilisation"],
            "schedulable": result["schedulable"], "tasks": out}


def schedule_figures(rows, task_set, cpus, model, found=(), read=None, complete=False):
    """Every figure that schedule.md shows, from the jobs of a trace, the
    run's task set `task_set` (see task_figures), the doctor's findings
    `found` on the machine it ran on and what the trace's reading told
    besides the jobs (`read`, see schedule.read_jobs)."""
    periods_ns = {task["task"]: task["T_ns"] for task in task_set}
    analysed = task_figures(rows, task_set, cpus, model, read)
    return {"warnings": doctor.warnings(found),
            "summary": job_summary(rows, periods_ns, (read or {}).get("until_ns")),
            "cpus_started_on": sorted({r["cpu"] for r in rows}),
            "wake_up_parts": wake_up_parts(rows),
            "shared_instants": shared_instant_orders(rows, periods_ns),
            "analysis": analysed,
            # Whether the worst wake-ups' held_by names tasks (a pinned run).
            "culprit_tasks_named": complete,
            # Everything outside the task set that ran on the run's CPUs
            # from the release to the last finish; None where not every
            # switch of them was recorded.
            "intrusions": (read or {}).get("intrusions"),
            "throttle": throttle_figure(analysed["tasks"], cpus, found)}


def throttle_figure(tasks_figs, cpus, found):
    """Where a run on one CPU needed more of it than real-time throttling
    leaves real-time threads: {"share", "needed"} (fractions of the CPU,
    `needed` the utilisation of the largest measured run times, from
    task_figures' `tasks_figs`); else None."""
    share = doctor.throttle_share(found)
    if share is None or share >= 1 or cpus != 1:  # a runtime of the whole period throttles none
        return None
    needed = sum(e["run_max_us"] / e["T_us"] for e in tasks_figs if e["jobs"])
    return {"share": share, "needed": needed} if needed > share else None
