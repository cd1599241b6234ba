# SPDX-License-Identifier: MIT
"""The figures of a measured run, computed from its samples once, before
anything renders them, and stored beside the samples: those of bench/run
(from its results) and those of bench/schedule (from the jobs of a trace).
Rendering reads these and nothing else."""

from fractions import Fraction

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

def job_summary(rows, periods_ns, until_ns=None, deadlines_ns=None):
    """Per thread: jobs, median / p99 / max of start delay, run time and
    response time (ns), the jobs that finished after their deadline
    (`deadlines_ns`, relative; the period where None: the next job due), and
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
            late[r["thread"]] += trace.finished_late(r, deadlines_ns or periods_ns)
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


def task_set_figures(result, tasks):
    """analysis.analyse's `result` for `tasks` (the analysis.Task list) with
    what its renderings show besides: n, the hyperperiod, each task's slack
    D − R (None without R) and, under edf where a deadline refutes the set,
    the demand there."""
    out = {**result, "n": len(tasks), "hyperperiod": analysis.hyperperiod(tasks),
           "tasks": [{**x, "slack": None if x["R"] is None else x["D"] - x["R"]}
                     for x in result["tasks"]]}
    if result.get("edf_refuted_at") is not None:
        out["edf_refuted_demand"] = analysis.demand_bound(tasks, result["edf_refuted_at"])
    return out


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
    deadlines = deadlines_of(task_set)
    bits = interfering(task_set)
    for r in rows:
        m = per.get(r["thread"])
        if m is None:
            continue
        m["runs"].append(r["run_ns"])
        if trace.finished_late(r, deadlines):
            m["late"].append(r["finished_ns"] - r["planned_ns"] - deadlines[r["thread"]])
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
                 "D_us": deadlines[task["task"]] // 1000,
                 "priority": task["priority"], "jobs": len(m["runs"]),
                 "run_max_us": None, "run_median_us": None, "jitter_max_us": None,
                 "response_max_us": None, "bound_us": None, "held": None, "held_by_us": None,
                 "missed": len(m["late"]), "lateness_max_us": _us_up(max(m["late"], default=0)),
                 "dispatch_max_us": None if m["alone"] is None else _us_up(m["alone"]),
                 "worst_jobs": ((found or {}).get("worst") or {}).get(task["task"], []),
                 "worst_responses": [
                     {**w, "outside_us": sum(w["held_by_others"].values()) + w["unexplained_us"]}
                     for w in ((found or {}).get("responses") or {}).get(task["task"], [])]}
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
    missed = sum(e["missed"] for e in out)
    if what:
        return {"model": None, "why": ANALYSIS_NEEDS.format(what=" and ".join(what)),
                "utilisation": None, "tasks": out, "missed": missed}
    try:
        result = analysis.analyse([analysis.Task(e["run_max_us"], e["T_us"],
                                                 e["jitter_max_us"], e["D_us"]) for e in out],
                                  model)
    except analysis.TooLong as e:
        return {"model": None, "why": f"No response-time bound: {e}.", "utilisation": None,
                "tasks": out, "missed": missed}
    for e, bound in zip(out, result["tasks"]):
        e["bound_us"] = bound["R"]
        if bound["R"] is not None:
            e["held"] = e["response_max_us"] <= bound["R"]
            e["held_by_us"] = bound["R"] - e["response_max_us"]
            for w in e["worst_responses"]:
                w["over_bound_us"] = w["response_us"] - bound["R"]
    bounded = [e for e in out if e["bound_us"] is not None]
    return {"model": model, "why": None, "utilisation": result["utilisation"],
            "schedulable": result["schedulable"], "tasks": out,
            "bounded": len(bounded), "held": sum(bool(e["held"]) for e in bounded),
            "missed": missed}


def deadlines_of(task_set):
    """Per task of `task_set` (see task_figures), its relative deadline in
    ns: `D_ns`, or its period where it has none."""
    return {t["task"]: t.get("D_ns") or t["T_ns"] for t in task_set}


def asked_figures(tasks, policy, admitted=None):
    """The analysis of a task set as asked (`tasks`: analysis.Task in µs)
    under `policy`, for schedule.json's "analysis" and sweep.json:
    {"policy", "test", "schedulable", "margin" {scaling,
    breakdown_utilisation, limited_by}, "refuted_at_us" and "demand_us" (edf:
    the first deadline whose demand passes it), "admission_share" (edf: the
    share of the CPU the tasks ask of SCHED_DEADLINE, runtime over period
    each, `admitted`: a runtime function of (C, D) in µs), "utilisation"}.
    None where the run has no policy of its own."""
    if policy is None:
        return None
    result = analysis.analyse(tasks, policy, with_margin=True)
    out = {"policy": policy, "test": result["test"], "schedulable": result["schedulable"],
           "utilisation": result["utilisation"], "margin": result["margin"],
           "refuted_at_us": result["edf_refuted_at"], "demand_us": None,
           "admission_share": None}
    if result["edf_refuted_at"] is not None:
        out["demand_us"] = analysis.demand_bound(tasks, result["edf_refuted_at"])
    if policy == "edf" and admitted is not None:
        out["admission_share"] = float(sum(Fraction(admitted(x.c, x.d), x.t) for x in tasks))
    return out


def schedule_figures(rows, task_set, cpus, model, found=(), read=None, complete=False):
    """Every figure that schedule.md shows, from the jobs of a trace, the
    run's task set `task_set` (see task_figures), the doctor's findings
    `found` on the machine it ran on and what the trace's reading told
    besides the jobs (`read`, see schedule.read_jobs)."""
    periods_ns = {task["task"]: task["T_ns"] for task in task_set}
    analysed = task_figures(rows, task_set, cpus, model, read)
    return {"warnings": doctor.warnings(found),
            "summary": job_summary(rows, periods_ns, (read or {}).get("until_ns"),
                                   deadlines_of(task_set)),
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
            "intrusions_us": None if (read or {}).get("intrusions") is None else
            sum(read["intrusions"].values()),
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


def lowest_task(tasks, policy, limited_by=None):
    """The task whose worst response a sweep follows: the lowest priority
    under rm and dm; else the one that limits the margin, or the one with
    the longest deadline (the first of equals)."""
    if policy in analysis.FIXED_PRIORITIES:
        return analysis.priority_order(tasks, policy)[-1]
    if limited_by is not None:
        return limited_by
    return max(range(len(tasks)), key=lambda i: (tasks[i].d, -i))


def sweep_figures(task_set, runs):
    """sweep.json's figures, from a task set (tasks.TaskSet, the C asked)
    and its runs, each (scaling factor, its stored schedule.json as
    results.load_schedule gives it), in increasing factor:
      predicted_scaling           α* of the asked C;
      predicted_scaling_measured  α* of the run times and release jitter the
                                  runs measured (each task's largest run
                                  time over its factor, the largest jitter);
      onset_scaling               the smallest factor with a missed job, or
                                  None; below_onset the largest factor under
                                  it without one (the onset lies between);
      agreement                   "within" (α* in that step), "early" (a miss
                                  at or below α*), "late" (a clean run above
                                  α*) or None;
      gap                         onset − predicted_scaling (None without an
                                  onset); overhead_max_us per task, the most a
                                  job ran past its asked C;
      runs                        per run: scaling, missed, jobs, schedulable
                                  (the asked C at that factor), and per task
                                  C_us, run_max_us, jitter_max_us,
                                  response_max_us, bound_us, held, missed.
    """
    tasks, policy = task_set.tasks, task_set.policy
    margin = analysis.margin(tasks, policy)
    out_runs, normalised, jitter = [], [Fraction(0)] * len(tasks), [0] * len(tasks)
    overhead = [None] * len(tasks)
    for factor, res in runs:
        scaled = task_set.scaled(factor)
        per = []
        for x, e in zip(scaled, res["tasks"]):
            i = e["task"]
            per.append({"task": i, "C_us": x.c, "run_max_us": e["run_max_us"],
                        "jitter_max_us": e["jitter_max_us"],
                        "response_max_us": e["response_max_us"], "bound_us": e["bound_us"],
                        "held": e["held"], "missed": e["missed"], "D_us": x.d})
            if e["run_max_us"] is not None:  # a task without jobs measured nothing
                normalised[i] = max(normalised[i], Fraction(e["run_max_us"]) / Fraction(
                    str(factor)))
                jitter[i] = max(jitter[i], e["jitter_max_us"] or 0)
                over = e["run_max_us"] - x.c
                overhead[i] = over if overhead[i] is None else max(overhead[i], over)
        asked = analysis.analyse(list(scaled), policy)
        out_runs.append({"scaling": factor, "missed": sum(e["missed"] for e in res["tasks"]),
                         "jobs": sum(e["jobs"] for e in res["tasks"]),
                         "schedulable": asked["schedulable"], "tasks": per})
    measured = [analysis.Task(c, x.t, j, x.d) for c, x, j in zip(normalised, tasks, jitter)]
    try:
        measured_scaling = analysis.margin(measured, policy)["scaling"]
    except analysis.TooLong:
        measured_scaling = None
    missed = [r["scaling"] for r in out_runs if r["missed"]]
    onset = min(missed) if missed else None
    below = max((r["scaling"] for r in out_runs if not r["missed"] and
                 (onset is None or r["scaling"] < onset)), default=None)
    predicted = margin["scaling"]
    lowest = lowest_task(tasks, policy, margin["limited_by"])
    # Where the predicted α* lies against the runs (the model foresees no
    # miss at or below α* and misses above it): within the step where misses
    # began, at or above the first miss ("early": misses the model does not
    # foresee), or below a clean run ("late": the runs never met the worst
    # case, or ran shorter than asked).
    if predicted is None:
        agreement = None
    elif onset is not None and predicted >= onset:
        agreement = "early"
    elif below is not None and predicted < below:
        agreement = "late"
    elif onset is not None:
        agreement = "within"
    else:
        agreement = None  # no miss, and no clean run above α*: nothing to compare
    return {"tasks": task_set.stored(), "policy": policy,
            "predicted_scaling": None if predicted is None else float(predicted),
            "predicted_breakdown_utilisation": None if predicted is None else
            float(margin["breakdown_utilisation"]),
            "limited_by": margin["limited_by"],
            "predicted_scaling_measured": None if measured_scaling is None else
            float(measured_scaling),
            "onset_scaling": onset, "below_onset": below, "agreement": agreement,
            "gap": None if onset is None or predicted is None else onset - float(predicted),
            "lowest_task": lowest, "overhead_max_us": overhead,
            "runs": out_runs}
