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

def job_summary(rows, periods_ns):
    """Per thread: jobs, median / p99 / max of wake-up delay, run time and
    response time (ns), and the jobs that finished after the next was due."""
    out = {}
    for thread in sorted(periods_ns):
        mine = [r for r in rows if r["thread"] == thread]
        entry = {"jobs": len(mine),
                 "late": sum(trace.finished_late(r, periods_ns) for r in mine)}
        for key in ("wake_delay_ns", "run_ns", "response_ns"):
            entry[key] = describe([r[key] for r in mine])
        out[thread] = entry
    return out


def wake_up_parts(rows):
    """Medians (ns) over the jobs woken by their timer: from the planned
    instant to the timer's expiry (slack and timer latency), from the expiry
    to the wake-up, from the wake-up to the switch onto a CPU; and how many
    of those jobs waited while a sibling held their CPU."""
    timed = [r for r in rows if r.get("expired_ns") is not None]
    parts = {
        "timer_ns": [r["expired_ns"] - r["planned_ns"] for r in timed],
        "wakeup_ns": [r["woken_ns"] - r["expired_ns"] for r in timed],
        "queue_ns": [r["started_ns"] - r["woken_ns"] for r in timed],
    }
    out = {k: median(v) for k, v in parts.items()}
    out["jobs"] = len(timed)
    out["sibling_waits"] = sum(bool(r.get("sibling_on_cpu")) for r in timed)
    return out


def shared_instant_orders(rows):
    """At the planned instants that two or three threads share: how many
    there are, how many finished in priority order (the shorter period, the
    higher index, first) and how many in the order they were woken."""
    at = {}
    for r in rows:
        at.setdefault(r["planned_ns"], []).append(r)
    shared = by_priority = by_wake = 0
    for jobs in at.values():
        if len(jobs) < 2:
            continue
        shared += 1
        finished = [r["thread"] for r in sorted(jobs, key=lambda r: r["finished_ns"])]
        woken = [r["thread"] for r in sorted(jobs, key=lambda r: r["woken_ns"])]
        by_priority += finished == sorted(finished, reverse=True)
        by_wake += finished == woken
    return {"shared": shared, "by_priority": by_priority, "by_wake": by_wake}


# What the analysis of a run needs, said where it does not apply.
ANALYSIS_NEEDS = ("No response-time bound: the analysis needs a run on one CPU under a "
                  "fixed-priority policy (--cpus with one CPU, and --fifo or "
                  "--stored-priorities); this run was {what}.")


def schedule_analysis(rows, periods_ns, cpus, model):
    """The analysis of a run's task set, from its own measurements: C the
    maximum run time and J the maximum wake-up delay of each thread's jobs,
    T its period, all in ns; beside it each thread's maximum response, and
    whether the bound held. `cpus`: how many CPUs the run could use; `model`:
    the analysis model of its policy, or None for one without fixed
    priorities. Where it does not apply: {"model": None, "why": ...}."""
    threads = [t for t in sorted(periods_ns) if any(r["thread"] == t for r in rows)]
    if cpus != 1 or model is None or not threads:
        what = []
        if cpus != 1:
            what.append(f"on {cpus} CPUs")
        if model is None:
            what.append("under SCHED_OTHER")
        if not threads:
            what.append("without a job")
        return {"model": None, "why": ANALYSIS_NEEDS.format(what=" and ".join(what))}
    mine = {t: [r for r in rows if r["thread"] == t] for t in threads}
    tasks = [analysis.Task(max(r["run_ns"] for r in mine[t]), periods_ns[t],
                           max(r["wake_delay_ns"] for r in mine[t])) for t in threads]
    result = analysis.analyse(tasks, model)
    per = {}
    for t, task in zip(threads, result["tasks"]):
        worst = max(r["response_ns"] for r in mine[t])
        per[t] = {**task, "measured_ns": worst,
                  "held": None if task["R"] is None else worst <= task["R"]}
    bounded = [e for e in per.values() if e["R"] is not None]
    return {"model": model, "utilisation": result["utilisation"], "threads": per,
            "bounded": len(bounded), "held": sum(e["held"] for e in bounded)}


def schedule_figures(rows, periods_ns, cpus, model, found=()):
    """Every figure that schedule.md shows, from the jobs of a trace and the
    doctor's findings `found` on the machine it ran on."""
    return {"warnings": doctor.warnings(found),
            "summary": job_summary(rows, periods_ns),
            "cpus_started_on": sorted({r["cpu"] for r in rows}),
            "wake_up_parts": wake_up_parts(rows),
            "shared_instants": shared_instant_orders(rows),
            "analysis": schedule_analysis(rows, periods_ns, cpus, model)}
