# SPDX-License-Identifier: MIT
"""Records the schedule that the kernel really ran for one rotamo run.

Starts the built rotamo (optionally pinned with taskset and under chrt -f),
types "s", lets it run, types "q", and records the scheduler and timer events
of its threads with perf. Writes into the output folder:
  jobs.csv     one row per job (see rotamo_bench/trace.py for the columns)
  schedule.md  per thread: jobs, median / p99 / max of wake-up delay, run time
               and response time, and the jobs that finished after the next
               one was due
  schedule.png the three threads as lanes, each job a bar from wake-up to
               finish, planned instants marked: the whole run, and zoomed
               panels around the instants that the threads share

Needs perf (Debian's linux-perf) and root or CAP_PERFMON; without them it
says what is missing and exits with status 2.

The output folder is BUILD/bench/schedule unless --out says otherwise.

Usage: bench/schedule [--seconds S] [--out DIR] [--cpus LIST] [--fifo PRIO]
                      [--slack-ns N] [--cpus-awake] [--build DIR]
                      [--docs NAME]
  --slack-ns N   start rotamo with a timer slack of N ns (inherited by its
                 threads); --cpus-awake  hold /dev/cpu_dma_latency at 0;
  --docs NAME    make this a reference run: its files into
                 bench/results/schedule-NAME/ and schedule.md into the
                 document that holds the marker lines of "bench/schedule NAME"
"""

import argparse
import csv
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from . import docs, report, trace
from . import driver as drv

PERIODS_NS = {i: us * 1000 for i, us in drv.PERIOD_US.items()}
EVENTS = ["sched:sched_switch", "sched:sched_wakeup",
          "timer:hrtimer_start", "timer:hrtimer_expire_entry"]


def missing_privileges():
    """What is missing to record, or None."""
    if not shutil.which("perf"):
        return "perf is missing: install the Debian package linux-perf"
    if os.geteuid() == 0:
        return None
    try:
        with open("/proc/self/status") as f:
            caps = next(line for line in f if line.startswith("CapEff:"))
        if int(caps.split()[1], 16) & (1 << 38):  # CAP_PERFMON
            return None
    except (OSError, StopIteration, ValueError):
        pass
    return "recording the scheduler's events needs root or CAP_PERFMON"


def timer_function_address():
    """The address of hrtimer_wakeup, to filter the timer events on."""
    with open("/proc/kallsyms") as f:
        for line in f:
            addr, _, name = line.split()[:3]
            if name == "hrtimer_wakeup":
                return "0x" + addr
    return None


def record(args, data):
    """Runs rotamo under perf; returns its pid and its printed lines."""
    addr = timer_function_address()
    argv = ["perf", "record", "-q", "-a", "-k", "monotonic", "-o", data]
    for ev in EVENTS:
        argv += ["-e", ev]
        if ev.startswith("timer:") and addr:
            argv += ["--filter", f"function == {addr}"]
    perf = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    time.sleep(1.0)  # perf has its buffers mapped before rotamo starts
    if perf.poll() is not None:
        raise SystemExit(f"perf record failed: {perf.stderr.read().decode().strip()}")
    prefix = []
    if args.cpus:
        prefix += ["taskset", "-c", args.cpus]
    if args.fifo:
        prefix += ["chrt", "-f", str(args.fifo)]
    # On pipes: rotamo's output is block-buffered and read after it ends.
    preexec = drv.low_slack(args.slack_ns) if args.slack_ns else None
    session = drv.Session([drv.built(args.build, "rotamo")],
                                    pty=False, prefix=prefix, preexec=preexec)
    time.sleep(0.2)  # its threads are at the barrier
    session.type("s\n")
    session.collect(args.seconds)
    code, _ = session.quit()
    time.sleep(0.1)
    perf.send_signal(signal.SIGINT)
    perf.wait()
    if code != 0:
        raise SystemExit(f"rotamo exited with {code}")
    # With a prefix, rotamo is the program the prefix execs: the same pid.
    return session.pid, session.lines


def trace_text(data):
    return subprocess.run(
        ["perf", "script", "-i", data, "--ns", "-F", "pid,tid,cpu,time,event,trace"],
        check=True, capture_output=True, text=True).stdout


def check_against_printed(rows, lines):
    """Planned instants that differ from what rotamo printed, per thread."""
    printed = drv.activations(lines)
    wrong = 0
    for thread, acts in printed.items():
        mine = [r for r in rows if r["thread"] == thread]
        for r, (us, _) in zip(mine, acts):
            wrong += r["planned_ns"] // 1000 % 1000000 != us
    return wrong


def write_csv(path, rows):
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=trace.COLUMNS, extrasaction="ignore")
        w.writeheader()
        w.writerows(rows)


def describe_run(args):
    """How rotamo was run, in words, for schedule.md."""
    how = []
    if args.cpus:
        how.append(f"pinned with taskset -c {args.cpus}")
    if args.fifo:
        how.append(f"under chrt -f {args.fifo}")
    if args.slack_ns:
        how.append(f"timer slack {args.slack_ns} ns")
    if args.cpus_awake:
        how.append("CPUs held out of deep idle")
    return how


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--out", help="the output folder (default: BUILD/bench/schedule)")
    ap.add_argument("--cpus", help="taskset CPU list, e.g. 0 or 0-3")
    ap.add_argument("--fifo", type=int, help="run under chrt -f PRIO")
    ap.add_argument("--slack-ns", type=int, help="timer slack of rotamo's threads")
    ap.add_argument("--cpus-awake", action="store_true",
                    help="hold /dev/cpu_dma_latency at 0 during the run")
    ap.add_argument("--build", default=os.path.join(docs.ROOT, "build"))
    ap.add_argument("--docs", "--readme", metavar="NAME", dest="docs",
                    help="make this the reference run NAME (see above)")
    args = ap.parse_args(argv)
    drv.built(args.build, "rotamo")
    if args.docs:
        args.out = os.path.join(docs.ROOT, "bench", "results", f"schedule-{args.docs}")
    args.out = args.out or os.path.join(os.path.abspath(args.build), "bench", "schedule")
    why = missing_privileges()
    if why:
        print(f"schedule: {why}", file=sys.stderr)
        sys.exit(2)
    os.makedirs(args.out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "perf.data")
        if args.cpus_awake:
            with drv.CpusAwake():
                pid, lines = record(args, data)
        else:
            pid, lines = record(args, data)
        events = trace.parse(trace_text(data), pid)
    offset = trace.offset_from_expiries(events)
    if offset is None:
        raise SystemExit("schedule: the trace holds no timer expiry of rotamo's threads")
    rows = trace.jobs(events, offset, PERIODS_NS)
    wrong = check_against_printed(rows, lines)
    write_csv(os.path.join(args.out, "jobs.csv"), rows)
    md = report.render_schedule(rows, describe_run(args), args.seconds, wrong, lines,
                                PERIODS_NS)
    with open(os.path.join(args.out, "schedule.md"), "w") as f:
        f.write(md)
    report.plot_schedule(args.out, rows)
    print(md, end="")
    if args.docs:
        chart = os.path.join(args.out, "schedule.png")
        docs.rewrite(f"bench/schedule {args.docs}", lambda doc_dir: (
            md + f"\n![the schedule of that run]({os.path.relpath(chart, doc_dir)})\n"))
