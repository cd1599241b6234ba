# SPDX-License-Identifier: MIT
"""The figures of a measured run, computed from its samples once, before
anything renders them, and stored beside the samples: those of bench/run
(from its results) and those of bench/schedule (from the jobs of a trace).
Rendering reads these and nothing else."""

from . import analysis
from . import contenders as cont
from .stats import describe, median, percentile, ratio

# The results files of bench/run and bench/schedule; rendering refuses any
# other. 1 was the results.json without a version and without figures.
VERSION = 2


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
    return {
        "rounds": len(ul["rotamo"]["rounds"]),
        "lag": lag,
        "lag_ratio": ratio([{0: r} for r in ul["rotamo"]["rounds"]],
                           [{0: r} for r in ul["yardstick"]["rounds"]]),
        "wakeups": wakeups,
        "ratios": _ratios(wk),
        "levers": levers,
        "skew": {"median": median(res["skews"]), "releases": len(res["skews"])},
        "release": release,
        "drift": {**dr, "drift": dr["last"] - dr["first"]},
        "waste": res["waste"],
    }


# --- bench/schedule -------------------------------------------------------------

def job_summary(rows, periods_ns):
    """Per thread: jobs, median / p99 / max of wake-up delay, run time and
    response time (ns), and the jobs that finished after the next was due."""
    out = {}
    for thread in sorted(periods_ns):
        mine = [r for r in rows if r["thread"] == thread]
        entry = {"jobs": len(mine),
                 "late": sum(r["finished_ns"] > r["planned_ns"] + periods_ns[thread]
                             for r in mine)}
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
    return {"model": model, "utilisation": result["utilisation"], "threads": per}


def schedule_figures(rows, periods_ns, cpus, model):
    """Every figure that schedule.md shows, from the jobs of a trace."""
    return {"summary": job_summary(rows, periods_ns),
            "cpus_started_on": sorted({r["cpu"] for r in rows}),
            "wake_up_parts": wake_up_parts(rows),
            "shared_instants": shared_instant_orders(rows),
            "analysis": schedule_analysis(rows, periods_ns, cpus, model)}
