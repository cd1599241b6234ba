# SPDX-License-Identifier: MIT
"""Rendering alone: the tables and charts of stored results, from the
figures that measuring computed (rotamo_bench/figures.py) and stored with
the samples, and the table of bench/analyse. Nothing here measures or
computes a figure; every function is one of its input."""

import math
import os
import re
import shutil
import subprocess
import tempfile
import textwrap

from . import contenders as cont
from . import driver as drv
from . import tasks


def has_pngcairo():
    """Whether gnuplot is there and has the pngcairo terminal."""
    # Its input is not the user's terminal, where it would page the list.
    try:
        r = subprocess.run(["gnuplot", "-e", "set terminal"], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True)
    except OSError:
        return False
    return "pngcairo" in r.stdout + r.stderr


def gnuplot(cmds):
    """Runs gnuplot on `cmds`; one line where it fails."""
    r = subprocess.run(["gnuplot"], input="\n".join(cmds), text=True,
                       capture_output=True)
    if r.returncode != 0:
        said = [line for line in r.stderr.splitlines() if line.strip()]
        raise SystemExit(f"gnuplot: {said[-1] if said else f'exited with {r.returncode}'}")


def draw(png, cmds):
    """Runs gnuplot on `cmds` into `png` (a drv.output file): None once the
    chart is written whole; else why not, and nothing of it stays."""
    try:
        gnuplot(cmds)
    except SystemExit as e:
        png.discard()
        return str(e.code)
    png.commit()
    return None


def fmt(x, digits=0):
    return f"{x:.{digits}f}"


def spread(r):
    return f"{r['median']:.2f} ({r['min']:.2f}–{r['max']:.2f})"


def table(header, rows):
    """A markdown table: the header cells, the separator, a line per row."""
    return ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)] + [
        "| " + " | ".join(str(c) for c in row) + " |" for row in rows]


def render(res):
    """The results section of bench/run, from the stored figures: tables,
    then what the figures say."""
    f = res["figures"]
    md = render_warnings(res["figures"]["warnings"])
    w = md.append
    w(f"Machine: {res['machine']}.  ")
    w(f"Command: `{res['command']}`. Contenders take turns within each round; "
      "a ratio is given as the median of its per-round values (min–max across the "
      f"{f['rounds']} rounds).")
    w("")

    lag = f["lag"]
    w("**1. Activation lag** (line arrival on a pseudo-terminal minus its printed "
      "planned instant, µs)")
    w("")
    md += table(("program", "lines", "median", "p99", "max", "planned instants wrong"),
                [(n, s["n"], fmt(s["median"]), fmt(s["p99"]), fmt(s["max"]), s["bad"])
                 for n, s in lag.items()]
                + [("**ratio rotamo / yardstick**", "", f"**{spread(f['lag_ratio'])}**",
                    "", "", "")])
    w("")

    wk, ratios = f["wakeups"], f["ratios"]
    w("**2. Wake-up latency, like for like** (clock read right after the absolute "
      "sleep minus the planned instant, µs, CLOCK_REALTIME; rotamo and the "
      "yardstick measured by the preloaded probe, cyclictest by itself)")
    w("")
    shown = [p for p in cont.PROGRAMS if p in wk]
    shown += [n for n in (cont.name(p, "fifo") for p in cont.PROGRAMS) if n in wk]
    threads = sorted(tasks.PERIODS_NS)
    md += table(("contender", "wake-ups",
                 *(f"thread {t} ({tasks.period_words(tasks.PERIODS_NS[t])})"
                   + (" median" if t == threads[0] else "") for t in threads),
                 "all: median", "p90", "p99", "max"),
                [(n, wk[n]["n"], *(fmt(wk[n]["median_by_thread"][t]) for t in threads),
                  f"**{fmt(wk[n]['median'])}**", fmt(wk[n]["p90"]), fmt(wk[n]["p99"]),
                  fmt(wk[n]["max"])) for n in shown])
    w("")
    r_ref = ratios["rotamo / yardstick"]
    cyc = "rotamo / cyclictest" in ratios
    if cyc:
        r_cyc, r_ycyc = ratios["rotamo / cyclictest"], ratios["yardstick / cyclictest"]
        w(f"Ratios of medians: rotamo / yardstick **{spread(r_ref)}**; rotamo / cyclictest "
          f"{spread(r_cyc)}; yardstick / cyclictest {spread(r_ycyc)}.")
    else:
        w(f"Ratios of medians: rotamo / yardstick **{spread(r_ref)}**.")
    rf, yf, cf = (cont.name(p, "fifo") for p in cont.PROGRAMS)
    if f"{rf} / {yf}" in ratios:
        w(f" Under SCHED_FIFO: rotamo / yardstick {spread(ratios[f'{rf} / {yf}'])}"
          + (f", rotamo / cyclictest {spread(ratios[f'{rf} / {cf}'])}."
             if f"{rf} / {cf}" in ratios else "."))
    if res.get("left_out"):
        w(" Left out on this run: " + "; ".join(res["left_out"]) + ".")
    w("")

    w("**3. Levers from outside** (median wake-up latency with the lever, µs, and its "
      "ratio to the same program without it)")
    w("")
    rows = []
    for lever in cont.LEVERS:
        got = f["levers"].get(lever.key)
        if got:
            rows.append((lever.label, *(c for p in ("rotamo", "yardstick")
                                        for c in ((fmt(got[p]["median"]), spread(got[p]["ratio"]))
                                                  if p in got else ("—", "—")))))
    md += table(("lever", "rotamo median", "ratio", "yardstick median", "ratio"), rows)
    w("")

    w("**4. Start skew and release cost** (from the release call to each thread's "
      "return from its wait, µs; medians over repetitions)")
    w("")
    w(f"Start skew of one release of three threads inside bench/wakeup (first "
      f"activations, clock read after the wait): median "
      f"{f['skew']['median']:.1f} µs over {f['skew']['releases']} releases.")
    w("")
    impls = ("PeriodicBarrier", "pthread_barrier_t", "std::barrier")
    md += table(("threads", *(f"{i} median / max" for i in impls),
                 "ratio of max, PeriodicBarrier / pthread"),
                [(n, *(f"{fmt(r[i].get('median_us', float('nan')))} / "
                       f"{fmt(r[i].get('max_us', float('nan')))}" for i in impls),
                  f"{r['max_ratio']:.2f}") for n, r in f["release"].items()])
    w("")
    dr = f["drift"]
    w(f"**5. Drift** over {dr['seconds']:g} s of rotamo ({dr['lines']} lines, "
      f"{dr['bad']} planned instants wrong): median lag {dr['first']:.0f} µs in the "
      f"first {dr['window_s']:g} s, {dr['last']:.0f} µs in the last "
      f"{dr['window_s']:g} s; drift {dr['drift']:+.0f} µs.")
    w("")
    w("**6. Cost**")
    w("")
    md += table(("program", "processor time per job (µs)", "peak memory (KiB)"),
                [(n, f"{s['cpu_us_per_job']:.0f}", s["maxrss_kib"]) for n, s in lag.items()])
    w("")
    md += table(("waste() built at", "ns per iteration",
                 "time ratio / count ratio, 1 Ki to 1 Mi", "RMS off a linear fit"),
                [(f"-O{level}", f"{r['ns_per_iter']:.2f}", f"{r['ratio']:.2f}",
                  f"{r['rms']:.1f} %") for level, r in f["waste"].items()])
    w("")

    # What the figures say: every number from the tables above.
    w("What the figures say:")
    w("")
    w(f"- **Activation lag**: rotamo {fmt(lag['rotamo']['median'])} µs, the yardstick "
      f"{fmt(lag['yardstick']['median'])} µs (ratio {spread(f['lag_ratio'])}); over "
      f"{dr['seconds']:g} s the median lag moved by {dr['drift']:+.0f} µs, "
      f"and {dr['bad']} of {dr['lines']} printed instants differed from "
      f"start + k × period.")
    if cyc:
        w(f"- **Wake-ups, like for like**: rotamo / yardstick {spread(r_ref)} (the goal "
          f"is ≤ 1.05); rotamo / cyclictest {spread(r_cyc)}, and the yardstick, which "
          f"shares rotamo's shape, / cyclictest {spread(r_ycyc)}"
          + (": the gap to cyclictest is the shape's, not rotamo's."
             if f["verdicts"]["like_for_like"] else "."))
    else:
        w(f"- **Wake-ups, like for like**: rotamo / yardstick {spread(r_ref)} (the goal "
          f"is ≤ 1.05); cyclictest was left out.")
    awake = f["levers"].get("awake", {}).get("rotamo")
    if awake:
        unchanged = f["verdicts"]["awake_changes_nothing"]
        w(f"- cyclictest's main thread wakes every 10 ms, rotamo's sleeps in its read. "
          f"Holding the CPUs out of deep idle "
          f"{'changes nothing here' if unchanged else 'moves it'} "
          f"(ratio {spread(awake['ratio'])}).")
    parts = [f"{cont.LEVER[key].short} {spread(got[p]['ratio'])}"
             + ("" if p == "rotamo" else " (yardstick)")
             for key, got in f["levers"].items() for p in ("rotamo", "yardstick")
             if p in got and (p == "rotamo" or key == "timer")]
    if parts:
        w("- **Levers** (ratio of median wake-up with the lever to without): "
          + "; ".join(parts) + ".")
    return "\n".join(md) + "\n"


def _compare_cell(x, digits):
    return "—" if x is None else f"{x:.{digits}f}"


def render_compare(old, new, rows, apart, old_name="OLD", new_name="NEW"):
    """bench/run --compare: the two runs' machines and commands, the doctor's
    warnings that differ between them (`apart`: figures.warnings_apart), and
    one table of headline figures (`rows`: figures.compare)."""
    md = [f"- {old_name}: {old['machine']}; `{old['command']}`",
          f"- {new_name}: {new['machine']}; `{new['command']}`"]
    only_old, only_new = apart
    for name, only in ((old_name, only_old), (new_name, only_new)):
        if only:
            md.append(f"- bench/doctor warned on {name} only: "
                      + "; ".join(f"{c['name']} ({c['value']})" for c in only))
    md.append("")
    md += table(("figure", old_name, new_name, f"{new_name} / {old_name}"),
                [(label, _compare_cell(a, digits), _compare_cell(b, digits),
                  _compare_cell(q, 2)) for label, a, b, q, digits in rows])
    return "\n".join(md) + "\n"


def write_cdf(path, values):
    v = sorted(values)
    with open(path, "w") as f:
        for i, x in enumerate(v):
            f.write(f"{max(x, 0.5)} {(i + 1) / len(v)}\n")


def plot_data(res):
    """The chart's curves: (label, the values, as floats) each."""
    series = [(f"{n} (user view)", [float(x) for r in v["rounds"] for x in r])
              for n, v in res["user_lag"].items()]
    for program, lever in cont.PLOTTED:
        n = cont.name(program, lever)
        if n in res["wakeups"]:
            series.append((f"{n}, wake-up", [float(x) for per in res["wakeups"][n]
                                             for t in per.values() for x in t]))
    return series


def plot(out, res):
    """lag.png: the CDFs of the activation lag and the wake-ups. None once it
    is written whole; else why there is none (and no lag.png)."""
    if not shutil.which("gnuplot"):
        return "gnuplot is missing (scripts/setup bench installs it)"
    terminal = "pngcairo" if has_pngcairo() else "png"
    png = drv.output(os.path.join(out, "lag.png"))
    cmds = [f"set terminal {terminal} size 1100,540 noenhanced", "set encoding utf8",
            f"set output '{png.name}'",
            "set logscale x", "set grid",
            "set xlabel 'lag behind the planned instant (µs, log scale)'",
            "set ylabel 'fraction of activations'",
            # Beside the plot, where it hides no curve.
            "set key outside right center",
            "set title 'Activation lag and wake-up latency, CDF'"]
    series = plot_data(res)
    # The curves' data lives only as long as gnuplot needs it.
    with tempfile.TemporaryDirectory() as tmp:
        plots = []
        for label, values in series:
            if not values:
                continue
            data = os.path.join(tmp, "cdf-" + re.sub(r"[^a-z0-9]+", "-",
                                                     label.lower()).strip("-") + ".dat")
            write_cdf(data, values)
            plots.append(f"'{data}' using 1:2 with lines lw 2 title '{label}'")
        cmds.append("plot " + ", ".join(plots))
        return draw(png, cmds)


def _us(ns):
    return f"{ns / 1000:.0f}"


def _thread(t, periods_ns):
    return f"{t} ({tasks.period_words(periods_ns[t])})"


def render_schedule(run, figs, periods_ns):
    """schedule.md, from the stored figures of one bench/schedule run: what
    the kernel ran, per thread; where the start delay goes; the orders at
    the shared instants; and the analysis, where it applies. `run`: how,
    seconds, jobs, lines and wrong (None where the program prints no line a
    job), stored (the stored priorities in effect), task_set (the C,T in µs
    of a task set of the user's), doctor (its findings on the machine)."""
    printed = ("" if run.get("lines") is None else
               f", {run['lines']} lines printed, {run['wrong']} planned instants that "
               "differ from the printed ones")
    md = render_warnings(figs["warnings"]) + [f"{_program(run)} for {run['seconds']:g} s, "
          f"{', '.join(run['how']) or 'on all CPUs, SCHED_OTHER'}; "
          f"{run['jobs']} jobs from the kernel's events{printed}.", ""]
    md += table(("thread (period)", "jobs",
                 "start delay (planned instant to running) median / p99 / max (µs)",
                 "run time median / p99 / max (µs)", "response median / p99 / max (µs)",
                 "finished after its deadline"),
                [(_thread(t, periods_ns), e["jobs"],
                  *(" / ".join(_us(e[k][q]) for q in ("median", "p99", "max"))
                    for k in ("start_delay_ns", "run_ns", "response_ns")), e["late"])
                 for t, e in figs["summary"].items()])
    unfinished = [(t, e["unfinished"]) for t, e in figs["summary"].items()
                  if e.get("unfinished")]
    if unfinished:
        md += ["", "Jobs planned in the run that had not finished when it ended (no row of "
               "theirs, so no figure above holds them): " + ", ".join(
                   f"thread {_thread(t, periods_ns)} {n}" for t, n in unfinished) + "."]
    parts = figs["wake_up_parts"]
    md += ["", f"CPUs the jobs started on: {', '.join(map(str, figs['cpus_started_on']))}.",
           "", f"Where the start delay goes (medians over the {parts['jobs']} jobs woken by "
           f"their timer): planned instant to timer expiry (the timer's latency) "
           f"{_us(parts['timer_ns'])} µs, expiry to wake-up {_us(parts['wakeup_ns'])} µs, "
           f"wake-up to running (the scheduling delay, perf sched timehist's \"sch delay\") "
           f"{_us(parts['queue_ns'])} µs; {parts['sibling_waits']} of them waited while "
           f"a sibling thread held their CPU."]
    sh = figs["shared_instants"]
    md += ["", f"Shared instants (planned instants of two or more threads): {sh['shared']}; "
           f"finished in priority order (the shorter period first): {sh['by_priority']}; "
           f"in the order they woke: {sh['by_wake']}.", ""]
    md += render_analysis(figs["analysis"], periods_ns)
    md += render_asked(figs.get("asked"), run, figs["analysis"]["missed"])
    md += render_excess(figs["analysis"], periods_ns)
    md += render_intrusions(figs.get("intrusions"), figs["cpus_started_on"],
                            figs["intrusions_us"])
    md += render_worst(figs["analysis"]["tasks"], periods_ns, figs.get("culprit_tasks_named"))
    if figs.get("throttle"):
        th = figs["throttle"]
        md += ["", f"Real-time throttling stops the real-time threads of a CPU once they have "
               f"run {100 * th['share']:g} % of a period (sched_rt_runtime_us), and this run "
               f"needed {100 * th['needed']:.1f} % of its CPU: the throttle held them back, "
               "and a job may have missed its deadline for that alone. --rt-unthrottled "
               "lifts it for a run (root)."]
    return "\n".join(md) + "\n"


# Each model's bound, over the threads of a run or the tasks of a set.
FORMULAS = {
    "fixed": ("R = J + w, w = C + Σ over the {of} of higher priority of "
              "⌈(w + J_j) / T_j⌉ · C_j at its least fixed point"),
    "one-priority": "R = J + max over L ≥ 0 of (Σ over the {of} of (⌊(L + J_j) / T_j⌋ + 1) "
                    "· C_j − L)",
    "edf": "dbf(t) = Σ max(0, ⌊(t + J_j − D_j) / T_j⌋ + 1) · C_j ≤ t at every absolute "
           "deadline t up to the busy period",
}

MODEL_WORDS = {
    "rm": ("fixed priorities in effect, rate-monotonic (the shorter period the "
           "higher; ties: the one given first): " + FORMULAS["fixed"].format(of="tasks")),
    "dm": ("fixed priorities in effect, deadline-monotonic (the shorter deadline the "
           "higher; ties: the one given first): " + FORMULAS["fixed"].format(of="tasks")),
    "one-priority": ("one priority for all, FIFO among equals: a job may wait for every "
                     "job released before it in its busy period, "
                     + FORMULAS["one-priority"].format(of="tasks")),
}


# Where the analysis gives no bound (analysis.busy_period_ends).
NO_BOUND = "none (U > 1, or U = 1 with jitter)"


def _or_dash(value):
    return "—" if value is None else value


def _held(e):
    if e["held"] is None:
        return "—"
    return (f"yes, by {e['held_by_us']} µs" if e["held"] else
            f"**no**, {-e['held_by_us']} µs over")


def render_analysis(a, periods_ns):
    """Each task of a run from its stored figures (figures.task_figures),
    from the highest priority down: what its jobs measured, the bound with
    the run's own C and J beside the worst response, whether it held and by
    how much, and the jobs that missed their deadline; or the one sentence
    that says what the analysis needs."""
    if a["model"] is None:
        return [a["why"]]
    if a["model"] == "edf":
        return _render_edf(a, periods_ns)
    md = [f"Response-time analysis for one CPU, {MODEL_WORDS[a['model']]}; C is the "
          "largest measured run time of a task's jobs, J its largest release jitter (the "
          "latest start after the planned instant of a job its timer released, less the time "
          "the set's jobs at its priority or above held its CPU meanwhile), T the "
          "period, D the deadline; R and the responses "
          "count from the planned instant, and a job missed its deadline where it finished "
          "after it (planned instant + D; the next release where D = T). Assumptions: one "
          "CPU, no blocking, no overhead.", ""]
    md += _task_table(a, periods_ns)
    md += ["", f"The bound held for {a['held']} of the {a['bounded']} "
           f"tasks that have one (utilisation of the measured run times "
           f"{a['utilisation']:.4f})."]
    if a["held"] < a["bounded"]:
        md[-1] += (" The release jitter holds the time from each planned instant to running "
                   "(the timer, the wake-up, the dispatch), so a bound fails where the CPU went "
                   "to something else while a job ran: an interrupt, the kernel's own work (its "
                   "switches between the tasks among it), a kernel thread or another program "
                   "(trace.json's CPU track shows which).")
    return md


NAMES_SHOWN = 8  # of a list of what held a CPU, in schedule.md


def listed(named, shown=NAMES_SHOWN):
    """{name: µs} as "name µs, ...", the largest first; past `shown` names,
    the rest counted: "and N more, M µs"."""
    items = sorted(named.items(), key=lambda kv: (-kv[1], kv[0]))
    words = [f"{name} {us}" for name, us in items[:shown]]
    rest = items[shown:]
    if rest:
        words.append(f"and {len(rest)} more, {sum(us for _, us in rest)} µs")
    return ", ".join(words)


def render_excess(a, periods_ns):
    """For each task whose bound failed: its worst job's response, from the
    planned instant to the finish, in the parts that make it up (stored
    `worst_responses`), so that what the model left out has a name."""
    md = []
    for e in sorted(a["tasks"], key=lambda e: (e["T_us"], e["task"])):
        if e["held"] is not False or not e.get("worst_responses"):
            continue
        w = e["worst_responses"][0]
        parts = {f"TH {e['task']} itself": w["ran_us"], **w["held_by_set"],
                 **w["held_by_others"], "idle": w["idle_us"], "unexplained": w["unexplained_us"]}
        md.append(f"- Task {_thread(e['task'], periods_ns)}: job {w['job']} responded in "
                  f"{w['response_us']} µs, {w['over_bound_us']} µs over the bound "
                  f"{e['bound_us']} µs; of its time (µs): "
                  + listed({k: v for k, v in parts.items() if v}) + f". Outside the task set "
                  f"(named or not): {w['outside_us']} µs.")
    if not md:
        return []
    return ["", "Where the time of the worst response went, for each task whose bound failed "
            "(from its planned instant to its finish, on the CPU it waited for and ran on; an "
            "interrupt counted apart from the task it came on top of):", ""] + md


def render_intrusions(intrusions, cpus, total_us):
    """What ran on the run's CPUs besides the task set, from the release to
    the last finish (stored `intrusions`, `total_us` µs in all); nothing
    where the trace does not hold every switch of them."""
    if intrusions is None:
        return []
    where = f"CPU{'s' if len(cpus) != 1 else ''} {', '.join(map(str, cpus))}"
    if not intrusions:
        return ["", f"Nothing outside the task set ran on {where} from the release to the last "
                "finish."]
    return ["", f"Outside the task set on {where} from the release to the last finish, "
            f"{total_us} µs in all (µs): {listed(intrusions)}."]


WORST_SHOWN = 3  # of each task's worst wake-ups, in schedule.md


def render_worst(tasks_figs, periods_ns, named):
    """The worst wake-ups of each task, from its stored `worst_jobs`: where
    the delay went and what held the CPU; none where no job was woken by
    its timer."""
    rows = []
    for e in sorted(tasks_figs, key=lambda e: (e["T_us"], e["task"])):
        for w in e.get("worst_jobs", [])[:WORST_SHOWN]:
            held = listed(w["held_by"], 4)
            rows.append((_thread(e["task"], periods_ns), w["job"], w["delay_us"], w["timer_us"],
                         w["waking_us"], w["waiting_us"],
                         {True: "yes", False: "no", None: "—"}[w["idle"]], held or "—",
                         w["unexplained_us"]))
    if not rows:
        return []
    who = ("tasks and interrupts by name" if named else
           "interrupts by name; other programs' tasks only on a pinned run, whose every switch "
           "the trace holds")
    return ["", f"Where the worst start delays went (each task's {WORST_SHOWN} largest of "
            "the jobs its timer woke, µs): from the planned instant to the timer's expiry, "
            f"to the wake-up, to running (the scheduling delay); whether the CPU was idle at "
            f"the instant; what held the CPU from the wake-up to running ({who}), and the "
            "part no event explains.",
            ""] + table(("task (period)", "job", "start delay", "to expiry", "to wake-up",
                         "scheduling delay", "CPU idle at the instant", "held by",
                         "unexplained"), rows)


def _task_table(a, periods_ns):
    """One row a task, the shortest period first."""
    order = sorted(a["tasks"], key=lambda e: (e["T_us"], e["task"]))
    edf = a["model"] == "edf"
    return table(("task (period)", "C asked (µs)", "D (µs)", "priority", "jobs",
                  "run time max / median (µs)", "release jitter max (µs)",
                  "worst response (µs)", "bound R (µs)", "held", "missed",
                  "worst lateness (µs)"),
                 [(_thread(e["task"], periods_ns), _or_dash(e["C_us"]), e["D_us"],
                   _or_dash(e["priority"]), e["jobs"],
                   f"{e['run_max_us']} / {e['run_median_us']}", e["jitter_max_us"],
                   e["response_max_us"],
                   "—" if edf else NO_BOUND if e["bound_us"] is None else
                   f"{e['bound_us']} (past T)" if e["bound_us"] > e["T_us"] else e["bound_us"],
                   _held(e), e["missed"], e["lateness_max_us"]) for e in order])


def _render_edf(a, periods_ns):
    """A run under earliest deadline first: the one verdict of the analysis
    (the processor-demand test) beside the measured misses; no bound per
    task."""
    verdict = "schedulable" if a["schedulable"] else "not schedulable"
    md = ["Earliest deadline first on one CPU: a set is schedulable exactly when the demand "
          "of the jobs due by any absolute deadline t is at most t (the processor-demand "
          "test; with every D = T, a utilisation of at most 1); no response-time bound is "
          "computed for a task. C is the largest measured run time of a task's jobs, and a "
          "job missed its deadline where it finished after it (planned instant + D). "
          "Assumptions: one CPU, no blocking, no overhead.", ""]
    md += _task_table(a, periods_ns)
    md += ["", f"With the measured run times (utilisation {a['utilisation']:.4f}): {verdict}; "
           f"{a['missed']} jobs missed their deadline."]
    return md


def render_asked(asked, run, missed):
    """The set as asked beside what the run did: the exact test's verdict and
    margin of the asked run times (figures.asked_figures) and, under EDF,
    what the kernel admitted; `missed`: the jobs that missed."""
    if asked is None:
        return []
    verdict = "schedulable" if asked["schedulable"] else "not schedulable"
    md = ["", f"The set as asked, {POLICY_NAMES[asked['policy']]}: **{verdict}** by "
          f"{asked['test']} (utilisation {asked['utilisation']:.4f})"]
    if asked["refuted_at_us"] is not None:
        md[-1] += (f"; at t = {asked['refuted_at_us']} µs its jobs due by then need "
                   f"dbf(t) = {asked['demand_us']} µs")
    m = asked["margin"]
    if m["scaling"] is not None:
        by = ("the utilisation alone" if m["limited_by"] is None
              else f"task {m['limited_by']}")
        md[-1] += (f"; margin α* = {m['scaling']:.4f} (breakdown utilisation "
                   f"{m['breakdown_utilisation']:.4f}), limited by {by}")
    md[-1] += f". The run: {missed} jobs missed their deadline."
    if run.get("edf") == "deadline" and asked["admission_share"] is not None:
        md += ["", f"Admitted is not schedulable: the kernel admitted every task under "
               f"SCHED_DEADLINE, its admission counting runtime over period "
               f"({asked['admission_share']:.3f} of the CPU asked), while the "
               f"processor-demand test says the set "
               f"{'meets every deadline' if asked['schedulable'] else 'misses'} ({missed} "
               "jobs missed in this run)."]
    return md


POLICY_NAMES = {"rm": "rate-monotonic", "dm": "deadline-monotonic",
                "one-priority": "one priority for all", "edf": "earliest deadline first"}


def render_doctor(found):
    """bench/doctor's table: each check with its value, verdict and advice."""
    return "\n".join(table(("check", "value", "verdict", "advice"),
                           [(c["name"], c["value"], c["verdict"], c["advice"])
                            for c in found])) + "\n"


def render_warnings(warned):
    """The lines at the top of results.md and schedule.md: the doctor's
    warnings on the machine the run was made on (stored with its figures);
    none where it has none."""
    if not warned:
        return []
    return (["**What this machine does to the figures** (bench/doctor's warnings):", ""]
            + [f"- **{c['name']}** ({c['value']}): {c['advice']}." for c in warned] + [""])


def _yes(x):
    return "yes" if x else "no"


TASK_SET_MODELS = {
    "rm": ("rate-monotonic: preemptive fixed priorities, the shorter period the higher "
           "(ties: the task given first); " + FORMULAS["fixed"].format(of="tasks")
           + " (past T: the worst job of the busy period); schedulable where every R ≤ D"),
    "dm": ("deadline-monotonic: preemptive fixed priorities, the shorter deadline the "
           "higher (ties: the task given first); " + FORMULAS["fixed"].format(of="tasks")
           + " (past T: the worst job of the busy period); schedulable where every R ≤ D"),
    "one-priority": ("one priority for all, FIFO among equals (rotamo's threads as it "
                     "creates them); " + FORMULAS["one-priority"].format(of="tasks")
                     + "; schedulable where every R ≤ D"),
    "edf": ("earliest deadline first, by each job's absolute deadline; the "
            "processor-demand test, exact for D ≤ T: " + FORMULAS["edf"]
            + " (no response-time bound per task)"),
}


def _scaling_words(m, tasks_figs):
    """The margin's sentence, from analysis.margin's figures."""
    if m["scaling"] is None:
        return "Margin: no run time limits this set (every C is 0)."
    if m["limited_by"] is None:
        by = "the utilisation alone (α* = 1 / U)"
    else:
        x = tasks_figs[m["limited_by"]]
        by = f"task {m['limited_by']} (C {x['C']}, T {x['T']}, D {x['D']})"
    return (f"Margin: every C may be multiplied by up to α* = {m['scaling']:.4f} with the set "
            f"still schedulable (breakdown utilisation α*·U = "
            f"{m['breakdown_utilisation']:.4f}); limited by {by}.")


def render_task_set(result):
    """bench/analyse's table of one task set's analysis (analysis.analyse,
    with figures.task_set_figures' own)."""
    ll, hy = result["liu_layland"], result["hyperbolic"]
    def verdict(test):
        if not test["applies"]:
            return (f"{_yes(test['holds'])}, but it says nothing of this set: a sufficient "
                    "test for rate-monotonic priorities with D = T and without release jitter")
        return "yes: schedulable" if test["holds"] else "no: this test cannot tell"

    decided = (f"**{'schedulable' if result['schedulable'] else 'not schedulable'}** by "
               f"{result['test']}")
    if result.get("edf_refuted_at") is not None:
        decided += (f" (at t = {result['edf_refuted_at']} the demand dbf(t) = "
                    f"{result['edf_refuted_demand']} passes t)")
    md = [f"Policy: {TASK_SET_MODELS[result['policy']]}. Assumptions: one CPU, no "
          "blocking, no overhead; R and D count from the planned instant.", "",
          f"Utilisation U = {result['utilisation']:.4f}; hyperperiod "
          f"{result['hyperperiod']}.",
          f"Liu & Layland: U ≤ n(2^(1/n) − 1) = {ll['bound']:.4f} for n = {result['n']}: "
          f"{verdict(ll)}.",
          f"Hyperbolic: Π(U_i + 1) = {hy['product']:.4f} ≤ 2: {verdict(hy)}.",
          f"The exact test: {decided}."]
    if "margin" in result:
        md.append(_scaling_words(result["margin"], result["tasks"]))
    md.append("")
    md += table(("task", "C", "T", "J", "D", "priority", "R", "D − R", "meets its deadline"),
                [(x["task"], x["C"], x["T"], x["J"], x["D"], _or_dash(x["priority"]),
                  NO_BOUND if x["R"] is None and result["policy"] != "edf" else _or_dash(x["R"]),
                  _or_dash(x["slack"]),
                  "not told per task" if x["meets_deadline"] is None
                  else _yes(x["meets_deadline"])) for x in result["tasks"]])
    return "\n".join(md) + "\n"


def _program(run):
    """What a bench/schedule run ran, in words."""
    if run.get("program"):
        return run["program"]
    return "the task set" if run.get("stored") else "rotamo"


def schedule_title(run):
    """What ran and how, for the chart's title: the program, then the levers
    (describe_run's words), or that it ran as it is."""
    if run.get("program"):
        program = _program(run)
    else:
        program = ("the yardstick (rotamo's task set, its stored priorities in effect)"
                   if run.get("stored") else "rotamo")
    how = [h for h in run.get("how", []) if not h.startswith(("its stored priorities",
                                                               "the tool itself",
                                                               "taskrun's main thread"))]
    return f"{program}, {', '.join(how) if how else 'as it is (every CPU, SCHED_OTHER)'}"


def chart_line(path, alt, missing):
    """The report's last line: the chart at `path`, or why there is none."""
    if missing is None:
        return f"\n![{alt}]({path})\n"
    return f"\nNo chart: {missing}.\n"


def plot_schedule(out, rows, run, periods_ns, spans=(), summary=None, deadlines_ns=None):
    """schedule.png: each job's response over the whole run on top; below
    it, three a row, zoomed panels around the start and the next instants
    that all the threads share (every hyperperiod, the least common multiple
    of the periods), each thread's bar dark only where it held a CPU
    (`spans`: (thread, begin, end) realtime ns). Its title names what ran
    and how (`run`, as schedule.json stores it), and the jobs that never
    finished (`summary`, figures.job_summary's). None once it is written
    whole; else why there is none (and no schedule.png)."""
    if not shutil.which("gnuplot"):
        return "gnuplot is missing (scripts/setup bench installs it)"
    if not rows:
        return "no job was recorded"
    png = drv.output(os.path.join(out, "schedule.png"))
    with tempfile.TemporaryDirectory() as tmp:
        try:
            gnuplot(_schedule_plot(png.name, rows, tmp, schedule_title(run), periods_ns,
                                   spans, summary, deadlines_ns))
        except SystemExit as e:
            png.discard()
            return str(e.code)
    png.commit()
    return None


TITLE_WIDTH = 150  # characters a line of the chart's title


def _schedule_plot(png, rows, tmp, title, periods_ns, spans=(), summary=None,
                   deadlines_ns=None):
    """The gnuplot commands of schedule.png, with the jobs, the spans on a
    CPU and the missed deadlines written into files in `tmp`."""
    start = min(r["planned_ns"] for r in rows)
    span_ms = (max(r["finished_ns"] for r in rows) - start) / 1e6
    # Lanes from the top: the shortest period (the highest priority) first.
    order = sorted(periods_ns, key=lambda t: (periods_ns[t], t))
    lane = {t: len(order) - 1 - i for i, t in enumerate(order)}
    hyper_ms = math.lcm(*(p // 1000 for p in periods_ns.values())) / 1000
    shared = [k * hyper_ms for k in range(6) if k * hyper_ms < span_ms]
    # Wide enough for the longest response (for rotamo's at least 1.3 ms),
    # at most a hyperperiod: an overload's responses grow past any panel.
    width = max(1.3, min(1.2 * max(r["response_ns"] for r in rows) / 1e6,
                         max(hyper_ms, 1.3)))
    data, on_cpu, missed = (os.path.join(tmp, n) for n in ("jobs.dat", "spans.dat",
                                                            "missed.dat"))

    def ms(ns):
        return f"{(ns - start) / 1e6:.4f}"
    with open(data, "w") as f, open(missed, "w") as m:
        # lane, then woken, started, finished, planned in ms from the start
        for r in rows:
            f.write(f"{lane[r['thread']]} " + " ".join(ms(r[k]) for k in (
                "woken_ns", "started_ns", "finished_ns", "planned_ns")) + "\n")
            due = r["planned_ns"] + (deadlines_ns or periods_ns)[r["thread"]]
            if r["finished_ns"] > due:
                m.write(f"{lane[r['thread']]} {ms(due)}\n")
    # Only what the panels show: the spans within them.
    windows = [(start + round((t - width / 6.5) * 1e6), start + round((t + width) * 1e6))
               for t in shared]
    with open(on_cpu, "w") as f:
        for thread, begin, end in spans:
            if thread in lane and any(begin < b and end > a for a, b in windows):
                f.write(f"{lane[thread]} {ms(begin)} {ms(end)}\n")

    def bars(t0=0.0):
        """Jobs as bars, x in ms from t0: light from wake-up to finish,
        dark where the thread held a CPU; planned instants as red crosses,
        missed deadlines as black triangles at the deadline."""
        x = lambda col: f"(${col}-{t0})"  # noqa: E731
        return (f"'{data}' using {x(2)}:1:($4-$2):(0) with vectors nohead lw 12 "
                f"lc rgb '#c6dbef', "
                f"'{on_cpu}' using {x(2)}:1:($3-$2):(0) with vectors nohead lw 12 "
                f"lc rgb '#08519c', "
                f"'{data}' using {x(5)}:1 with points pt 2 ps 1.5 lw 2 lc rgb '#d62728', "
                f"'{missed}' using {x(2)}:($1 + 0.3) with points pt 11 ps 1.6 lc rgb 'black'")

    unfinished = [f"thread {t}: {e['unfinished']}" for t, e in (summary or {}).items()
                  if e.get("unfinished")]
    heading = f"{title.replace(chr(34), '')}: the schedule the kernel ran"
    lines = textwrap.wrap(heading, TITLE_WIDTH) + textwrap.wrap(
        "Below, bars from wake-up to finish, dark where the thread held a CPU (preemptions "
        "show as light gaps); red crosses: planned instants; black triangles: missed "
        "deadlines" + (f"; jobs planned that had not finished when the run ended: "
                       f"{', '.join(unfinished)}" if unfinished else ""), TITLE_WIDTH)
    # Room for the title's lines above the whole run's panel.
    title_px = 16 * len(lines) + 14
    top_px = 270 + title_px
    rows_of_panels = (len(shared) + 2) // 3
    height = top_px + max(230, 40 * len(order)) * rows_of_panels
    top = top_px / height
    term = (f"set terminal pngcairo size 1500,{height} noenhanced font ',10'"
            if has_pngcairo() else f"set terminal png size 1500,{height}")
    names = {t: f"thread {t} ({tasks.period_words(periods_ns[t])})" for t in order}
    cmds = [term, "set encoding utf8", f"set output '{png}'",
            'set multiplot title "' + "\\n".join(lines) + '"',
            # The whole run: at its scale a job is a point, its response.
            "set grid", "set key top right", "set ytics auto",
            # Room above the highest point for the key.
            "set ylabel 'response (ms)'", "set yrange [0:*]", "set offsets 0, 0, graph 0.3, 0",
            f"set size 1,{(top_px - title_px) / height:.4f}", f"set origin 0,{1 - top}",
            "set xlabel 'planned instant of each job, ms since the start (whole run)'",
            f"set xrange [-20:{span_ms + 20:.1f}]",
            "plot " + ", ".join(
                f"'{data}' using ($1 == {lane[t]} ? $5 : 1/0):($4 - $5) with points pt 7 "
                f"ps 0.6 title '{names[t]}'" for t in sorted(order)),
            "unset ylabel", "unset grid", "set grid x", "unset key", "unset offsets",
            "set ytics (" + ", ".join(f"'{names[t]}' {lane[t]}" for t in sorted(order)) + ")",
            f"set yrange [-0.6:{len(order) - 0.4}]"]
    panel_h = (1 - top) / max(1, rows_of_panels)
    for i, t in enumerate(shared):
        row, col = divmod(i, 3)
        cmds += [f"set size 0.333,{panel_h}",
                 f"set origin {col * 0.333},{1 - top - (row + 1) * panel_h}",
                 f"set xlabel 'ms after the instant {t:g} ms from the start'",
                 f"set xrange [{-width / 6.5:.2f}:{width:.2f}]", f"plot {bars(t)}"]
    cmds.append("unset multiplot")
    return cmds


def render_schedule_compare(old, new, old_name="OLD", new_name="NEW"):
    """Two runs of one task set side by side, from their stored
    schedule.json: what each ran, then per task the worst response, the
    missed deadlines and the worst lateness of each."""
    md = [f"{old_name}: {_program(old['run'])}, {', '.join(old['run']['how'])}.",
          f"{new_name}: {_program(new['run'])}, {', '.join(new['run']['how'])}.", ""]
    md += table(("task (period)", "C asked (µs)", f"worst response {old_name} (µs)",
                 f"worst response {new_name} (µs)", f"missed {old_name}", f"missed {new_name}",
                 f"worst lateness {old_name} (µs)", f"worst lateness {new_name} (µs)"),
                [(f"{a['task']} ({tasks.period_words(a['T_us'] * 1000)})", _or_dash(a["C_us"]),
                  _or_dash(a["response_max_us"]), _or_dash(b["response_max_us"]),
                  f"{a['missed']} of {a['jobs']}", f"{b['missed']} of {b['jobs']}",
                  a["lateness_max_us"], b["lateness_max_us"])
                 for a, b in zip(old["tasks"], new["tasks"])])
    return "\n".join(md) + "\n"


def _factor(x):
    return "—" if x is None else f"{x:.4f}".rstrip("0").rstrip(".") if x != 0 else "0"


def render_sweep(sw):
    """sweep.md, from a stored sweep.json (figures.sweep_figures): the runs
    at each factor, the predicted onset of misses beside the measured one,
    and what the worst responses say of the gap."""
    low = sw["lowest_task"]
    task_words = ", ".join(f"{x['C_us']},{x['T_us']}" + (f",{x['D_us']}" if x["D_us"] !=
                                                          x["T_us"] else "")
                           for x in sw["tasks"])
    md = [f"A sweep of the task set C,T[,D] = {task_words} µs, "
          f"{POLICY_NAMES[sw['policy']]}, every C scaled by each factor in turn "
          f"(rounded to µs), one run after another on one CPU.", ""]
    md += table(("factor", "C (µs)", "the asked C: schedulable", "missed / jobs",
                 f"task {low}: worst response / bound / D (µs)", "bounds held"),
                [(_factor(r["scaling"]), " ".join(str(x["C_us"]) for x in r["tasks"]),
                  _yes(r["schedulable"]), f"{r['missed']} / {r['jobs']}",
                  f"{_or_dash(r['tasks'][low]['response_max_us'])} / "
                  f"{_or_dash(r['tasks'][low]['bound_us'])} / {r['tasks'][low]['D_us']}",
                  " ".join("—" if x["held"] is None else _yes(x["held"])
                           for x in r["tasks"]))
                 for r in sw["runs"]])
    limited = ("the utilisation alone" if sw["limited_by"] is None
               else f"task {sw['limited_by']}")
    md += ["", f"Predicted onset of misses: α* = {_factor(sw['predicted_scaling'])} of the "
           f"asked C (breakdown utilisation {_factor(sw['predicted_breakdown_utilisation'])}, "
           f"limited by {limited}); from the run times and release jitter the runs "
           f"measured: α* = {_factor(sw['predicted_scaling_measured'])}."]
    if sw["onset_scaling"] is None:
        md.append(f"Measured onset: no run missed a deadline, up to the factor "
                  f"{_factor(sw['runs'][-1]['scaling'])}.")
    else:
        between = ("" if sw["below_onset"] is None else
                   f", after none at {_factor(sw['below_onset'])}")
        md.append(f"Measured onset: the first miss at the factor "
                  f"{_factor(sw['onset_scaling'])}{between}; {sw['gap']:+.4f} from the "
                  "predicted α*.")
    md += AGREEMENT.get(sw["agreement"], [])
    over = [f"task {i} {o} µs" for i, o in enumerate(sw["overhead_max_us"]) if o is not None]
    if over:
        md.append("Overhead per job (the most a job ran past its asked C: the kernel's "
                  "switches, the timer's interrupt and what else ran on its time): "
                  + ", ".join(over) + ".")
        if sw["predicted_scaling_measured"] != sw["predicted_scaling"]:
            md[-1] += (" With the release jitter the runs measured, it is what moves α* from "
                       f"{_factor(sw['predicted_scaling'])} to "
                       f"{_factor(sw['predicted_scaling_measured'])}.")
    failed = [(r["scaling"], x["task"]) for r in sw["runs"] for x in r["tasks"]
              if x["held"] is False]
    if failed:
        md.append("Interference the model leaves out: a bound of the measured run times "
                  "failed at " + ", ".join(f"factor {_factor(f)} (task {t})" for f, t in failed)
                  + "; that run's schedule.md names what held the CPU.")
    elif sw["runs"] and all(x["held"] is not None for r in sw["runs"] for x in r["tasks"]):
        md.append("Every bound of the measured run times held: the runs' responses are "
                  "explained by their run times and release jitter.")
    return "\n".join(md) + "\n"


AGREEMENT = {
    "within": ["The predicted α* lies within the step where the misses began: prediction "
               "and measurement agree to the sweep's resolution."],
    "early": ["Misses began at or below the predicted α*: the runs met more than the model "
              "counts (the overhead per job and the interference below say what)."],
    "late": ["A run above the predicted α* missed nothing: its jobs never met the worst "
             "case the analysis assumes, or ran shorter than asked."],
}


def plot_sweep(out, sw):
    """sweep.png: the missed jobs and the followed task's worst response
    against the factor, its deadline and both α* marked. None once it is
    written whole; else why there is none."""
    if not shutil.which("gnuplot"):
        return "gnuplot is missing (scripts/setup bench installs it)"
    if not sw["runs"]:
        return "no run"
    low = sw["lowest_task"]
    terminal = "pngcairo" if has_pngcairo() else "png"
    png = drv.output(os.path.join(out, "sweep.png"))
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "sweep.dat")
        with open(data, "w") as f:
            for r in sw["runs"]:
                response = r["tasks"][low]["response_max_us"]
                f.write(f"{r['scaling']} {r['missed']} "
                        f"{'NaN' if response is None else response / 1000}\n")
        deadline_ms = sw["tasks"][low]["D_us"] / 1000
        cmds = [f"set terminal {terminal} size 1000,540 noenhanced", "set encoding utf8",
                f"set output '{png.name}'", "set grid", "set key below",
                "set xlabel 'scaling factor of every C'", "set offsets graph 0.05, graph 0.05",
                "set ylabel 'missed jobs'", "set y2label 'worst response (ms)'",
                "set ytics nomirror", "set y2tics", "set yrange [0:*]", "set y2range [0:*]",
                f"set title 'Missed jobs and task {low}''s worst response against the "
                "factor'"]
        marks = [(sw["predicted_scaling"], "α* asked", "dark-red"),
                 (sw["predicted_scaling_measured"], "α* measured", "orange")]
        for k, (x, label, colour) in enumerate(marks, 1):
            if x is not None:
                cmds.append(f"set arrow {k} from first {x}, graph 0 to first {x}, graph 1 "
                            f"nohead lc rgb '{colour}' dt 2")
                cmds.append(f"set label {k} '{label} {x:.4f}' at first {x}, graph "
                            f"{0.98 - 0.06 * k} right offset -0.5,0 tc rgb '{colour}'")
        cmds.append(f"plot '{data}' using 1:2 with linespoints lw 2 title 'missed jobs', "
                    f"'{data}' using 1:3 axes x1y2 with linespoints lw 2 "
                    f"title 'task {low} worst response', {deadline_ms} axes x1y2 with lines "
                    f"dt 3 lc rgb 'gray40' title 'task {low} D'")
        return draw(png, cmds)
