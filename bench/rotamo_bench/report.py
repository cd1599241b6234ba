# SPDX-License-Identifier: MIT
"""Rendering alone: the tables and charts of stored results, from
results.json (bench/run) or the jobs of a trace (bench/schedule). Nothing
here measures; everything is a function of its input."""

import json
import os
import re
import shutil
import statistics
import subprocess
import sys

from . import analysis
from . import contenders as cont
from . import stats
from . import trace


def load_results(path):
    """A stored results.json. JSON keys are strings: the thread numbers and
    the optimisation levels, every key of digits, come back as ints."""
    try:
        with open(path) as f:
            return json.load(f, object_hook=lambda d: {
                int(k) if k.isdigit() else k: v for k, v in d.items()})
    except ValueError as e:
        raise SystemExit(f"{path}: not a results.json of bench/run ({e})") from None


def has_pngcairo():
    # Its input is not the user's terminal, where it would page the list.
    r = subprocess.run(["gnuplot", "-e", "set terminal"], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True)
    return "pngcairo" in r.stdout + r.stderr


def gnuplot(cmds):
    """Runs gnuplot on `cmds`; one line where it fails."""
    r = subprocess.run(["gnuplot"], input="\n".join(cmds), text=True,
                       capture_output=True)
    if r.returncode != 0:
        said = [line for line in r.stderr.splitlines() if line.strip()]
        raise SystemExit(f"gnuplot: {said[-1] if said else f'exited with {r.returncode}'}")


def fmt(x, digits=0):
    return f"{x:.{digits}f}"


def spread(r):
    return f"{r['median']:.2f} ({r['min']:.2f}–{r['max']:.2f})"


def render(res):
    """The results section: tables, then what the figures say."""
    md = []
    w = md.append
    w(f"Machine: {res['machine']}.  ")
    w(f"Command: `{res['command']}`. Contenders take turns within each round; "
      "a ratio is given as the median of its per-round values (min–max across the "
      f"{len(res['user_lag']['rotamo']['rounds'])} rounds).")
    w("")

    ul = res["user_lag"]
    sums = {n: stats.describe([x for r in v["rounds"] for x in r]) for n, v in ul.items()}
    lag_ratio = stats.ratio([{0: r} for r in ul["rotamo"]["rounds"]],
                      [{0: r} for r in ul["yardstick"]["rounds"]])
    w("**1. Activation lag** (line arrival on a pseudo-terminal minus its printed "
      "planned instant, µs)")
    w("")
    w("| program | lines | median | p99 | max | planned instants wrong |")
    w("|---|---|---|---|---|---|")
    for n, v in ul.items():
        s = sums[n]
        w(f"| {n} | {s['n']} | {fmt(s['median'])} | {fmt(s['p99'])} | {fmt(s['max'])} "
          f"| {v['bad']} |")
    w(f"| **ratio rotamo / yardstick** | | **{spread(lag_ratio)}** | | | |")
    w("")

    wk = res["wakeups"]

    def wsum(name, thread=None):
        return stats.describe([x for per in wk[name] for t in (0, 1, 2)
                        if thread in (None, t) for x in per[t]])

    w("**2. Wake-up latency, like for like** (clock read right after the absolute "
      "sleep minus the planned instant, µs, CLOCK_REALTIME; rotamo and the "
      "yardstick measured by the preloaded probe, cyclictest by itself)")
    w("")
    w("| contender | wake-ups | thread 0 (300 ms) median | thread 1 (200 ms) | "
      "thread 2 (100 ms) | all: median | p90 | p99 | max |")
    w("|---|---|---|---|---|---|---|---|---|")
    base = [p for p in cont.PROGRAMS if p in wk]
    fifo_names = [n for n in (cont.name(p, "fifo") for p in cont.PROGRAMS) if n in wk]
    for n in base + fifo_names:
        a = wsum(n)
        p90 = stats.percentile([x for per in wk[n] for t in per.values() for x in t], 90)
        w(f"| {n} | {a['n']} | " + " | ".join(fmt(wsum(n, t)["median"]) for t in (0, 1, 2))
          + f" | **{fmt(a['median'])}** | {fmt(p90)} | {fmt(a['p99'])} | {fmt(a['max'])} |")
    w("")
    r_ref = stats.ratio(wk["rotamo"], wk["yardstick"])
    cyc = "cyclictest" in wk
    if cyc:
        r_cyc = stats.ratio(wk["rotamo"], wk["cyclictest"])
        r_ycyc = stats.ratio(wk["yardstick"], wk["cyclictest"])
        w(f"Ratios of medians: rotamo / yardstick **{spread(r_ref)}**; rotamo / cyclictest "
          f"{spread(r_cyc)}; yardstick / cyclictest {spread(r_ycyc)}.")
    else:
        w(f"Ratios of medians: rotamo / yardstick **{spread(r_ref)}**.")
    if fifo_names:
        rf = cont.name("rotamo", "fifo")
        w(f" Under SCHED_FIFO: rotamo / yardstick "
          f"{spread(stats.ratio(wk[rf], wk[cont.name('yardstick', 'fifo')]))}"
          + (f", rotamo / cyclictest "
             f"{spread(stats.ratio(wk[rf], wk[cont.name('cyclictest', 'fifo')]))}."
             if cont.name("cyclictest", "fifo") in wk else "."))
    if res.get("left_out"):
        w(" Left out on this run: " + "; ".join(res["left_out"]) + ".")
    w("")

    w("**3. Levers from outside** (median wake-up latency with the lever, µs, and its "
      "ratio to the same program without it)")
    w("")
    w("| lever | rotamo median | ratio | yardstick median | ratio |")
    w("|---|---|---|---|---|")
    lever_ratios = {}
    for lever in cont.LEVERS:
        cells = []
        for prog in ("rotamo", "yardstick"):
            name = cont.name(prog, lever.key)
            if name in wk:
                r = stats.ratio(wk[name], wk[prog])
                lever_ratios[(prog, lever.key)] = r
                cells += [fmt(wsum(name)["median"]), spread(r)]
            else:
                cells += ["—", "—"]
        if cells != ["—"] * 4:
            w(f"| {lever.label} | " + " | ".join(cells) + " |")
    w("")

    w("**4. Start skew and release cost** (from the release call to each thread's "
      "return from its wait, µs; medians over repetitions)")
    w("")
    w(f"Start skew of one release of three threads inside bench/wakeup (first "
      f"activations, clock read after the wait): median "
      f"{statistics.median(res['skews']):.1f} µs over {len(res['skews'])} releases.")
    w("")
    w("| threads | PeriodicBarrier median / max | pthread_barrier_t median / max "
      "| std::barrier median / max | ratio of max, PeriodicBarrier / pthread |")
    w("|---|---|---|---|---|")
    rel = res["release"]
    for n in (3, 8, 32, 128):
        cells = []
        for impl in ("PeriodicBarrier", "pthread_barrier_t", "std::barrier"):
            d = rel.get(f"{impl}/{n}", {})
            cells.append(f"{fmt(d.get('median_us', float('nan')))} / "
                         f"{fmt(d.get('max_us', float('nan')))}")
        pb = rel.get(f"PeriodicBarrier/{n}", {}).get("max_us", float("nan"))
        pt = rel.get(f"pthread_barrier_t/{n}", {}).get("max_us", float("nan"))
        w(f"| {n} | " + " | ".join(cells) + f" | {pb / pt:.2f} |")
    w("")
    dr = res["drift"]
    w(f"**5. Drift** over {dr['seconds']:g} s of rotamo ({dr['lines']} lines, "
      f"{dr['bad']} planned instants wrong): median lag {dr['first']:.0f} µs in the "
      f"first {dr['window_s']:g} s, {dr['last']:.0f} µs in the last "
      f"{dr['window_s']:g} s; drift {dr['last'] - dr['first']:+.0f} µs.")
    w("")
    w("**6. Cost**")
    w("")
    w("| program | processor time per job (µs) | peak memory (KiB) |")
    w("|---|---|---|")
    for n, v in ul.items():
        w(f"| {n} | {v['cpu_s'] / max(1, v['jobs']) * 1e6:.0f} | {v['maxrss_kib']} |")
    w("")
    w("| waste() built at | ns per iteration | time ratio / count ratio, 1 Ki to 1 Mi "
      "| RMS off a linear fit |")
    w("|---|---|---|---|")
    for level, r in res["waste"].items():
        w(f"| -O{level} | {r['ns_per_iter']:.2f} | {r['ratio']:.2f} | {r['rms']:.1f} % |")
    w("")

    # What the figures say: every number from the tables above.
    w("What the figures say:")
    w("")
    w(f"- **Activation lag**: rotamo {fmt(sums['rotamo']['median'])} µs, the yardstick "
      f"{fmt(sums['yardstick']['median'])} µs (ratio {spread(lag_ratio)}); over "
      f"{dr['seconds']:g} s the median lag moved by {dr['last'] - dr['first']:+.0f} µs, "
      f"and {dr['bad']} of {dr['lines']} printed instants differed from "
      f"start + k × period.")
    if cyc:
        w(f"- **Wake-ups, like for like**: rotamo / yardstick {spread(r_ref)} (the goal "
          f"is ≤ 1.05); rotamo / cyclictest {spread(r_cyc)}, and the yardstick, which "
          f"shares rotamo's shape, / cyclictest {spread(r_ycyc)}"
          + (": the gap to cyclictest is the shape's, not rotamo's."
             if abs(r_ref["median"] - 1) <= 0.05 else "."))
    else:
        w(f"- **Wake-ups, like for like**: rotamo / yardstick {spread(r_ref)} (the goal "
          f"is ≤ 1.05); cyclictest was left out.")
    awake = lever_ratios.get(("rotamo", "awake"))
    if awake:
        unchanged = 0.95 <= awake["median"] <= 1.05
        w(f"- cyclictest's main thread wakes every 10 ms, rotamo's sleeps in its read. "
          f"Holding the CPUs out of deep idle "
          f"{'changes nothing here' if unchanged else 'moves it'} (ratio {spread(awake)}).")
    parts = []
    for (prog, key), r in lever_ratios.items():
        if prog == "rotamo" or key == "timer":
            parts.append(f"{cont.LEVER[key].short} {spread(r)}"
                         + ("" if prog == "rotamo" else " (yardstick)"))
    if parts:
        w("- **Levers** (ratio of median wake-up with the lever to without): "
          + "; ".join(parts) + ".")
    return "\n".join(md) + "\n"


def write_cdf(path, values):
    v = sorted(values)
    with open(path, "w") as f:
        for i, x in enumerate(v):
            f.write(f"{max(x, 0.5)} {(i + 1) / len(v)}\n")


def plot(out, res):
    if not shutil.which("gnuplot"):
        print("gnuplot not found: no plot", file=sys.stderr)
        return
    png = "pngcairo" if has_pngcairo() else "png"
    cmds = [f"set terminal {png} size 900,540 noenhanced",
            f"set output '{os.path.join(out, 'lag.png')}'",
            "set logscale x", "set grid",
            "set xlabel 'lag behind the planned instant (us, log scale)'",
            "set ylabel 'fraction of activations'",
            "set key bottom right",
            "set title 'Activation lag and wake-up latency, CDF'"]
    series = [(f"{n} (user view)", [x for r in v["rounds"] for x in r])
              for n, v in res["user_lag"].items()]
    for program, lever in cont.PLOTTED:
        n = cont.name(program, lever)
        if n in res["wakeups"]:
            series.append((f"{n}, wake-up", [x for per in res["wakeups"][n]
                                             for t in per.values() for x in t]))
    plots = []
    for label, values in series:
        if not values:
            continue
        data = os.path.join(out, "cdf-" + re.sub(r"[^a-z0-9]+", "-", label.lower()).strip("-")
                            + ".dat")
        write_cdf(data, values)
        plots.append(f"'{data}' using 1:2 with lines lw 2 title '{label}'")
    cmds.append("plot " + ", ".join(plots))
    gnuplot(cmds)


def render_schedule(rows, how, seconds, wrong, lines, periods_ns, stored=False):
    """schedule.md: what the kernel ran, per thread, from the jobs of a trace;
    the orders at the shared instants; and the response-time bounds for the
    run's priorities (`stored`: the stored ones in effect; else the one
    priority of the run as specified)."""
    s = trace.summary(rows, periods_ns)
    us = lambda ns: f"{ns / 1000:.0f}"  # noqa: E731
    who = "the task set" if stored else "rotamo"
    md = [f"{who} for {seconds:g} s, {', '.join(how) or 'on all CPUs, SCHED_OTHER'}; "
          f"{len(rows)} jobs from the kernel's events, {len(lines)} lines printed, "
          f"{wrong} planned instants that differ from the printed ones.", "",
          "| thread (period) | jobs | wake-up delay median / p99 / max (µs) "
          "| run time median / p99 / max (µs) | response median / p99 / max (µs) "
          "| finished after the next was due |",
          "|---|---|---|---|---|---|"]
    for thread, e in s.items():
        cells = [" / ".join(us(e[k][q]) for q in ("median", "p99", "max"))
                 for k in ("wake_delay_ns", "run_ns", "response_ns")]
        md.append(f"| {thread} ({periods_ns[thread] // 1000000} ms) | {e['jobs']} | "
                  + " | ".join(cells) + f" | {e['late']} |")
    cpus = sorted({r["cpu"] for r in rows})
    parts = trace.where_the_wake_up_goes(rows)
    md += ["", f"CPUs the jobs started on: {', '.join(map(str, cpus))}.", "",
           f"Where the wake-up delay goes (medians over the {parts['jobs']} jobs woken by "
           f"their timer): planned instant to timer expiry {us(parts['timer_ns'])} µs, "
           f"expiry to wake-up {us(parts['wakeup_ns'])} µs, wake-up to running "
           f"{us(parts['queue_ns'])} µs; {parts['sibling_waits']} of them waited while "
           f"a sibling thread held their CPU."]
    md += [""] + render_analysis(rows, periods_ns, stored)
    return "\n".join(md) + "\n"


def render_analysis(rows, periods_ns, stored):
    """The orders at the shared instants, and the analysis table: for each
    thread the bound of response-time analysis, with C its measured maximum
    run time, beside its measured maximum response."""
    shared, by_priority, by_wake = analysis.shared_instant_orders(rows)
    us = lambda ns: f"{ns / 1000:.0f}"  # noqa: E731
    c = {t: max(r["run_ns"] for r in rows if r["thread"] == t) for t in periods_ns
         if any(r["thread"] == t for r in rows)}
    worst = {t: max(r["response_ns"] for r in rows if r["thread"] == t) for t in c}
    # Rate-monotonic: the shorter the period, the higher the priority.
    tasks = [(t, c[t], periods_ns[t]) for t in sorted(c, key=lambda t: periods_ns[t])]
    if stored:
        bounds = analysis.fixed_priority_bounds(tasks)
        rule = ("fixed priorities in effect (thread 2 > 1 > 0, the shorter period first): "
                "R = C + Σ over the threads of higher priority of ⌈R / T⌉ · C, "
                "iterated to a fixed point")
    else:
        bounds = analysis.equal_priority_fifo_bounds(tasks)
        rule = ("one priority for all, FIFO among equals (the priorities only stored): "
                "every job released at a shared instant may run ahead of a job, "
                "R = Σ of every thread's C")
    md = [f"Shared instants (planned instants of two or three threads): {shared}; "
          f"finished in priority order (the shorter period first): {by_priority}; "
          f"in the order they woke: {by_wake}.", "",
          f"Response-time analysis for one CPU, {rule}; C is the measured maximum run "
          "time of the thread's jobs, T its period. Assumptions: one CPU, no blocking, "
          "zero release jitter; the measured response also holds the wake-up delay, "
          "by which it may pass the bound.", "",
          "| thread (period) | C (µs) | bound R (µs) | measured max response (µs) "
          "| measured − bound (µs) |",
          "|---|---|---|---|---|"]
    for t in sorted(c):
        b = bounds[t]
        md.append(f"| {t} ({periods_ns[t] // 1000000} ms) | {us(c[t])} | "
                  + (f"{us(b)} | {us(worst[t])} | {(worst[t] - b) / 1000:+.0f} |"
                     if b is not None else f"none (past T) | {us(worst[t])} | — |"))
    return md


def plot_schedule(out, rows):
    """schedule.png: a strip of the whole run on top; below it, three a row,
    zoomed panels around the start and the next instants that all three
    threads share (every 600 ms)."""
    if not shutil.which("gnuplot") or not rows:
        print("schedule: gnuplot missing or no jobs: no chart", file=sys.stderr)
        return
    start = min(r["planned_ns"] for r in rows)
    span_ms = (max(r["finished_ns"] for r in rows) - start) / 1e6
    data = os.path.join(out, "schedule.dat")
    with open(data, "w") as f:
        # lane, then woken, started, finished, planned in ms from the start
        for r in rows:
            ms = [(r[k] - start) / 1e6 for k in
                  ("woken_ns", "started_ns", "finished_ns", "planned_ns")]
            f.write(f"{2 - r['thread']} " + " ".join(f"{x:.4f}" for x in ms) + "\n")
    shared = [k * 600 for k in range(6) if k * 600 < span_ms]
    rows_of_panels = (len(shared) + 2) // 3
    height = 300 + 230 * rows_of_panels
    top = 300 / height
    def bars(t0=0.0):
        """Jobs as bars, x in ms from t0: light from wake-up to start,
        dark from start to finish; planned instants as red crosses."""
        x = lambda col: f"(${col}-{t0})"  # noqa: E731
        return (f"'{data}' using {x(2)}:1:($3-$2):(0) with vectors nohead lw 12 "
                f"lc rgb '#9ecae1', "
                f"'{data}' using {x(3)}:1:($4-$3):(0) with vectors nohead lw 12 "
                f"lc rgb '#08519c', "
                f"'{data}' using {x(5)}:1 with points pt 2 ps 1.5 lw 2 lc rgb '#d62728'")

    term = (f"set terminal pngcairo size 1500,{height} noenhanced font ',10'"
            if has_pngcairo() else f"set terminal png size 1500,{height}")
    cmds = [term, f"set output '{os.path.join(out, 'schedule.png')}'",
            "set multiplot title 'rotamo: the schedule the kernel ran. Bars: from "
            "wake-up to finish, light while waiting for a CPU, dark on it; red "
            "crosses: planned instants'",
            "set ytics ('thread 0 (300 ms)' 2, 'thread 1 (200 ms)' 1, "
            "'thread 2 (100 ms)' 0)",
            "set yrange [-0.6:2.6]", "set grid x", "unset key",
            f"set size 1,{top * 0.97}", f"set origin 0,{1 - top}",
            "set xlabel 'ms since the start (whole run)'",
            f"set xrange [-20:{span_ms + 20:.1f}]",
            f"plot {bars()}, '{data}' using 3:1 with points pt 7 ps 0.5 lc rgb '#08519c'"]
    panel_h = (1 - top) / max(1, rows_of_panels)
    for i, t in enumerate(shared):
        row, col = divmod(i, 3)
        cmds += [f"set size 0.333,{panel_h}",
                 f"set origin {col * 0.333},{1 - top - (row + 1) * panel_h}",
                 f"set xlabel 'ms after the instant {t} ms from the start'",
                 "set xrange [-0.2:1.3]", f"plot {bars(t)}"]
    cmds.append("unset multiplot")
    gnuplot(cmds)
    os.remove(data)
