# SPDX-License-Identifier: MIT
"""Measures how exactly rotamo keeps its schedule, side by side with references.

Each comparison runs its contenders in one run, in an order that rotates from
round to round, and reports the spread of its ratios across the rounds:
  1. activation lag seen by a user: rotamo and the yardstick (the least
     program with rotamo's jobs and shape) on a pseudo-terminal; each line's
     arrival on CLOCK_REALTIME minus the planned instant that it prints;
  2. wake-up latency like for like: the clock read right after each absolute
     sleep minus the planned instant, by a probe preloaded into the built
     rotamo and into the yardstick, against cyclictest as one process with
     three threads on rotamo's periods, under SCHED_OTHER and SCHED_FIFO;
  3. the levers a user can pull from outside, each as a ratio to the same
     program without it: timer slack lowered by the launcher, SCHED_FIFO
     (chrt -f), CPUs held out of deep idle (/dev/cpu_dma_latency at 0), and,
     on the yardstick only, a POSIX timer at each planned instant;
  4. start skew and release cost: bench/wakeup and barrier_bench;
  5. drift over a long run of rotamo;
  6. cost: processor time per job and peak memory; waste() per iteration and
     its linearity at -O0 to -O3.
Writes results.json (every sample), results.md and lag.png into the output
folder, by default BUILD/bench/results. With --docs the run becomes the
reference: results.json and lag.png into bench/results/ and the tables into
docs/benchmarks.md, between its marker lines. --render JSON renders a stored
run without measuring.

bench/run --help lists the options with their defaults.
"""

import json
import os
import platform
import re
import sys
import tempfile

from . import contenders as cont
from . import docs, doctor, figures, report, results, stats, tasks
from . import driver as drv
from . import options as opt

REFERENCE = os.path.join(docs.ROOT, "bench", "results")


def rotated(names, r):
    """The contenders in round r: each starts a round in turn."""
    k = r % len(names)
    return names[k:] + names[:k]


# --- 1, 5, 6: a program with rotamo's interface, on a pseudo-terminal -------


def lags(lines):
    """Checks every printed instant against start + k * period and returns
    (lag per line in us by thread, planned instants, number of bad instants)."""
    per = drv.activations(lines)
    first_us, first_arrival = per[0][0]
    start = first_arrival // 1000000 * 1000000 + first_us
    if start > first_arrival:
        start -= 1000000
    out, planned_all, bad = {}, {}, 0
    for tid, acts in per.items():
        out[tid], planned_all[tid] = [], []
        for k, (printed, arrival) in enumerate(acts):
            planned = start + k * tasks.PERIOD_US[tid]
            bad += printed != planned % 1000000
            out[tid].append(arrival - planned)
            planned_all[tid].append(planned)
    return out, planned_all, bad


def measure_user_lag(build, seconds, rounds):
    contenders = {p: [drv.built_program(build, p)] for p in ("rotamo", "yardstick")}
    result = {n: {"rounds": [], "cpu_s": 0.0, "jobs": 0, "maxrss_kib": 0, "bad": 0}
              for n in contenders}
    for r in range(rounds):
        for name in rotated(list(contenders), r):
            session, usage, hwm_kib = drv.run(contenders[name], seconds)
            if session.proc.returncode != 0:
                raise SystemExit(f"{name} exited with {session.proc.returncode}")
            per, _, bad = lags(session.lines)
            res = result[name]
            res["rounds"].append([x for t in per for x in per[t]])
            res["bad"] += bad
            res["cpu_s"] += usage.ru_utime + usage.ru_stime
            res["jobs"] += len(session.lines)
            res["maxrss_kib"] = max(res["maxrss_kib"], hwm_kib)
    return result


# --- 2, 3: wake-ups like for like, and the levers ---------------------------


def thread_of_period(samples):
    """Groups (tid, requested ns, late ns) samples by thread index, telling
    the threads by the spacing of their requested instants."""
    by_tid = {}
    for tid, req, late in samples:
        by_tid.setdefault(tid, []).append((req, late))
    per = {0: [], 1: [], 2: []}
    for got in by_tid.values():
        steps = [b[0] - a[0] for a, b in zip(got, got[1:])]
        if not steps:
            continue
        thread = tasks.thread_of_step(stats.median(steps))
        if thread is not None:
            per[thread].extend(late / 1000 for _, late in got)
    return per


def probe_launch(build, program, lever):
    """The command of rotamo or the yardstick with `lever` (a key or None)
    applied, as contenders.py declares it."""
    return cont.launch(program, [drv.built_program(build, program)],
                       [lever] if lever else [])


def run_probe(build, program, lever, seconds):
    """Wake-ups of rotamo or the yardstick, read by the preloaded probe."""
    how = probe_launch(build, program, lever)
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "wake.log")
        # LD_PRELOAD splits at spaces: the probe's name alone, its folder on
        # the search path.
        probe = drv.built(build, "bench", "libwakeprobe.so")
        env = {"LD_PRELOAD": os.path.basename(probe),
               "LD_LIBRARY_PATH": os.path.dirname(probe),
               "ROTAMO_WAKE_LOG": log}
        with how.held():
            session, _, _ = drv.run(how.argv, seconds, pty=False, prefix=how.prefix,
                                    preexec=how.preexec(), env=env)
        if session.proc.returncode != 0:
            raise SystemExit(f"{how.argv} exited with {session.proc.returncode}")
        with open(log) as f:
            samples = [tuple(int(x) for x in line.split()) for line in f]
    return thread_of_period(samples)


def cyclictest_periods_us():
    """cyclictest's -i and -d for rotamo's periods (tasks.PERIOD_US): its
    thread n sleeps -i + n·-d µs, so the periods must be evenly spaced."""
    periods = sorted(tasks.PERIOD_US.values())
    step = periods[1] - periods[0] if len(periods) > 1 else 0
    if any(b - a != step for a, b in zip(periods, periods[1:])):
        raise ValueError(f"cyclictest cannot run the periods {periods} µs: not evenly spaced")
    return periods[0], step


def cyclictest_launch(lever, seconds):
    """cyclictest as one process with a thread on each of rotamo's periods,
    CLOCK_REALTIME, --laptop so that it leaves the CPUs' idle states alone
    as rotamo does; SCHED_OTHER unless a lever says."""
    first, step = cyclictest_periods_us()
    argv = ["cyclictest", "-q", "-v", "--laptop", f"-t{len(tasks.PERIOD_US)}", "-i", str(first),
            "-d", str(step), "-c", "1", "-D", str(max(1, round(seconds))), "--policy=other"]
    return cont.launch("cyclictest", argv, [lever] if lever else [])


def run_cyclictest(lever, seconds):
    how = cyclictest_launch(lever, seconds)
    with how.held():
        out = drv.run_tool(how.prefix + how.argv)
    # cyclictest's thread n sleeps first + n·step µs: rotamo's thread of that period.
    first, step = cyclictest_periods_us()
    of = {n: tasks.thread_of_step((first + n * step) * 1000) for n in range(len(tasks.PERIOD_US))}
    per = {t: [] for t in tasks.PERIOD_US}
    for m in re.finditer(r"^\s*(\d+):\s*\d+:\s*(\d+)\s*$", out, re.M):
        per[of[int(m.group(1))]].append(float(m.group(2)))
    return per


def measure_wakeups(build, seconds, rounds, available):
    """Per contender (contenders.py), per round: {thread: [us]}."""
    contenders = cont.contenders(available)
    result = {n: [] for n in contenders}
    for r in range(rounds):
        for name in rotated(list(contenders), r):
            program, lever = contenders[name]
            per = (run_cyclictest(lever, seconds) if program == "cyclictest"
                   else run_probe(build, program, lever, seconds))
            result[name].append(per)
    return result


# --- 4: start skew and release cost; 6: waste() ------------------------------

def gbench(argv):
    out = drv.run_tool(argv + ["--benchmark_format=json"])
    return json.loads(out)["benchmarks"]


def barrier_release(build, smoke):
    argv = [drv.built(build, "bench", "barrier_bench"),
            f"--benchmark_repetitions={1 if smoke else 5}",
            "--benchmark_enable_random_interleaving=true"]
    runs = [b for b in gbench(argv) if b.get("run_type") == "iteration"]
    table = {}
    for b in runs:
        m = re.match(r"Release/([^/]+)/(\d+)", b["name"])
        key = (m.group(1), int(m.group(2)))
        for counter in ("median_us", "max_us", "skew_us"):
            table.setdefault(key, {}).setdefault(counter, []).append(b[counter])
    return {k: {c: stats.median(v) for c, v in d.items()}
            for k, d in table.items()}


def waste_levels(build, smoke):
    rows = {}
    for level in range(4):
        argv = [drv.built(build, "bench", f"waste_bench_O{level}"),
                f"--benchmark_min_time={0.01 if smoke else 0.2}"]
        benches = gbench(argv)
        points = [(b["complexity_n"] if "complexity_n" in b else
                   int(b["name"].split("/")[1]), b["cpu_time"])
                  for b in benches if b.get("run_type") == "iteration"]
        rms = next(b["rms"] for b in benches if b["name"].endswith("_RMS"))
        # Time per iteration at the largest count, in ns (times are in us).
        n, t = max(points)
        small_n, small_t = min(points)
        rows[level] = {"ns_per_iter": t * 1000 / n,
                       "ratio": (t / small_t) / (n / small_n),
                       "rms": rms * 100}
    return rows


def start_skews(build, releases):
    """Spread (us) of the three first activations of bench/wakeup, which is
    built from PeriodicBarrier, over `releases` runs."""
    skews = []
    for _ in range(releases):
        out = drv.run_tool([drv.built(build, "bench", "wakeup"), "0.05"])
        skews.append(int(out.split("\n")[0].split()[1]) / 1000)
    return skews


# --- 5: drift ---------------------------------------------------------------


def drift(build, seconds):
    session, _, _ = drv.run([drv.built_program(build, "rotamo")], seconds)
    if session.proc.returncode != 0:
        raise SystemExit(f"rotamo exited with {session.proc.returncode}")
    lines = session.lines
    per, planned, bad = lags(lines)
    window = min(60.0, seconds / 3) * 1e6
    start = min(p[0] for p in planned.values())
    end = max(p[-1] for p in planned.values())
    first, last = [], []
    for tid in per:
        for lag, p in zip(per[tid], planned[tid]):
            if p < start + window:
                first.append(lag)
            if p > end - window:
                last.append(lag)
    return {"seconds": seconds, "window_s": window / 1e6, "lines": len(lines),
            "bad": bad, "first": stats.median(first),
            "last": stats.median(last)}


def machine():
    model = "unknown processor"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{os.cpu_count()} cores ({model}), Linux {platform.release()}"


def measure(args, say):
    """Every part; the raw samples and figures, as JSON-able data."""
    fifo, awake = drv.fifo_available(), drv.cpus_awake_available()
    cyclictest = drv.cyclictest_available()
    available = {k for k, ok in (("fifo", fifo), ("awake", awake),
                                 ("cyclictest", cyclictest)) if ok}
    left_out = [why for k, why in cont.LEFT_OUT.items() if k not in available]
    for why in left_out:
        say(f"left out: {why}")
    res = {"version": results.RESULTS_VERSION, "machine": machine(), "doctor": doctor.checks(),
           "left_out": left_out,
           "command": (f"bench/run --seconds {args.seconds:g} --rounds {args.rounds}"
                       f" --drift {args.drift:g}") + (" --smoke" if args.smoke else ""),
           "fifo": fifo, "awake": awake}
    say("activation lag: rotamo vs yardstick")
    res["user_lag"] = measure_user_lag(args.build, args.seconds, args.rounds)
    say("wake-ups like for like, and the levers")
    res["wakeups"] = measure_wakeups(args.build, args.seconds, args.rounds, available)
    say("start skew and release cost")
    res["skews"] = start_skews(args.build, 4 if args.smoke else 16)
    res["release"] = {f"{impl}/{n}": v for (impl, n), v in
                      barrier_release(args.build, args.smoke).items()}
    say("waste() at -O0..-O3")
    res["waste"] = waste_levels(args.build, args.smoke)
    say(f"drift: rotamo for {args.drift:g} s")
    res["drift"] = drift(args.build, args.drift)
    res["figures"] = figures.results_figures(res)
    return res


NEEDS = """needs: a build (--build) with the benchmarks (Google Benchmark,
scripts/setup bench), cyclictest (rt-tests) and gnuplot for the chart. Without
root the rows that need it (cyclictest, SCHED_FIFO, the CPUs held awake) are
left out and named in the results. Under sudo what it writes is the user's."""


def main(argv=None, prog=None):
    ap = opt.Parser(__doc__, prog=prog, epilog=NEEDS, formatter_class=drv.Help)
    ap.add_argument("--build", metavar="DIR", default=os.path.join(docs.ROOT, "build"),
                    help="the build folder whose programs are measured")
    ap.add_argument("--out", metavar="DIR", help="the output folder (default: BUILD/bench/results)")
    ap.add_argument("--seconds", type=opt.positive_seconds, default=5, metavar="S",
                    help="seconds per contender per round, more than 0, at most a day")
    ap.add_argument("--rounds", type=opt.at_least(1, "the rounds", 1000), default=4,
                    metavar="R", help="rounds, 1 to 1000; the contenders take turns within each")
    ap.add_argument("--drift", type=opt.positive_seconds, default=60, metavar="S",
                    help="length of the drift run, s, more than 0, at most a day")
    ap.add_argument("--smoke", action="store_true",
                    help="each part for about a second (--seconds 1 --rounds 1 --drift 3)")
    ap.add_argument("--render", metavar="JSON", help="only render a stored results.json")
    ap.add_argument("--compare", nargs=2, metavar=("OLD.json", "NEW.json"),
                    help="the headline figures of two stored runs side by side, with "
                         "NEW / OLD, as one markdown table on standard output")
    ap.add_argument("--docs", action="store_true",
                    help="for maintainers: make this the reference run (results.json and "
                         "lag.png into bench/results/, the tables into docs/benchmarks.md)")
    args = ap.parse_args(argv)
    if args.compare:
        old, new = (results.load_results(path) for path in args.compare)
        try:
            md = report.render_compare(
                old, new, figures.compare(old, new),
                figures.warnings_apart(old["figures"]["warnings"], new["figures"]["warnings"]))
        except results.MALFORMED as e:
            raise SystemExit(f"{' or '.join(args.compare)}: not a results.json of bench/run "
                             f"({e!r})") from None
        print(md, end="")
        return
    if args.smoke:
        args.seconds, args.rounds, args.drift = 1, 1, 3
    if args.docs:
        args.out = REFERENCE
    out = args.out or os.path.join(os.path.abspath(args.build), "bench", "results")

    def say(text):
        print(f"bench: {text}", file=sys.stderr, flush=True)

    if args.render:
        res = results.load_results(args.render)
    else:
        drv.built_program(args.build, "rotamo")
        res = measure(args, say)
    try:
        md = report.render(res)
        if args.render:
            report.plot_data(res)  # what the chart reads, before anything is written
    except results.MALFORMED as e:
        if not args.render:
            raise  # a run just measured that cannot be rendered is the tools' fault
        raise SystemExit(f"{args.render}: not a results.json of bench/run ({e!r})") from None
    drv.makedirs(out)
    if not args.render or args.docs:
        results.save_results(os.path.join(out, "results.json"), res)
    no_chart = report.plot(out, res)
    if no_chart is not None:
        md += report.chart_line("lag.png", "", no_chart)
        # An earlier run's chart does not stay beside this report.
        drv.remove_earlier(os.path.join(out, "lag.png"))
    if not args.docs:
        with drv.output(os.path.join(out, "results.md")) as f:
            f.write(md)
    print(md)
    if args.docs:
        say(f"{docs.rewrite('bench/run', md)}: results section rewritten")
    drv.give_to_user(out)
    say(f"written into {out}")
