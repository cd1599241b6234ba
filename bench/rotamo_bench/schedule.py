# SPDX-License-Identifier: MIT
"""Records the schedule that the kernel really ran for one rotamo run.

Starts the built rotamo (optionally pinned with taskset and under chrt -f),
types "s", lets it run, types "q", and records the scheduler and timer events
of its threads with perf. Writes into the output folder:
  jobs.csv      one row per job (see rotamo_bench/trace.py for the columns)
  trace.json    the run in the Trace Event Format, for ui.perfetto.dev and
                chrome://tracing (see rotamo_bench/trace_events.py)
  schedule.json the figures of schedule.md, computed from the jobs, with
                the run's description and the results version
  schedule.md   per thread: jobs, median / p99 / max of wake-up delay, run
                time and response time, and the jobs that finished after the
                next one was due
  schedule.png  titled with what ran and how: each job's response over the
                whole run, then the three threads as lanes, each job a bar
                from wake-up to finish, planned instants marked, in zoomed
                panels around the instants that the threads share

schedule.md also counts the shared instants finished in priority order and
in wake order. For a run on one CPU under a fixed-priority policy it gives
the bounds of response-time analysis (rotamo_bench/analysis.py) computed
with the run's own maximum run times and wake-up delays beside the measured
maximum responses: with --fifo, rotamo's threads share one priority, FIFO
among equals; with --stored-priorities the same task set runs with the
priorities that rotamo only stores in effect: the yardstick
(bench/yardstick.cpp) creates its threads SCHED_FIFO 10 + index, explicitly
(rate-monotonic). Any other run gets no bound, and a sentence that says why.

Needs perf (Debian's linux-perf) and root or CAP_PERFMON (and, with
--stored-priorities, CAP_SYS_NICE); without them it says what is missing and
exits with status 2.

The output folder is BUILD/bench/schedule unless --out says otherwise.

bench/schedule --help lists the options with their defaults.
"""

import csv
import glob
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

from . import contenders as cont
from . import docs, doctor, figures, report, results, tasks, trace, trace_events
from . import driver as drv
from . import options as opt

PERIODS_NS = tasks.PERIODS_NS
EVENTS = ["sched:sched_switch", "sched:sched_wakeup", "sched:sched_wakeup_new",
          "timer:hrtimer_start", "timer:hrtimer_expire_entry"]


def missing_privileges(stored_priorities=False, machine=None):
    """What is missing to record (doctor's recording check) and, with the
    stored priorities in effect, to run real-time threads; or None."""
    m = machine or doctor.Machine()
    try:
        why = doctor.recording_missing(m)
        if why is None and stored_priorities and not m.has_capability(doctor.CAP_SYS_NICE):
            why = "the stored priorities in effect (SCHED_FIFO) need root or CAP_SYS_NICE"
    except (doctor.Missing, doctor.Unreadable) as e:
        why = f"cannot tell whether this user may record: {e}"
    return why


def timer_function_address():
    """The address of hrtimer_wakeup, to filter the timer events on."""
    with open("/proc/kallsyms") as f:
        for line in f:
            addr, _, name = line.split()[:3]
            if name == "hrtimer_wakeup":
                return "0x" + addr
    return None


def record(args, how, data):
    """Runs `how` (the program with its levers, see launch) under perf;
    returns its pid, its tasks and its printed lines."""
    addr = timer_function_address()
    # A pinned run is recorded on its own CPUs alone: less data, less
    # disturbance.
    # The recording goes into a file every 5 s (DATA.<time>), each read back
    # alone, so that perf's own memory stays that of 5 s whatever the length.
    argv = ["perf", "record", "-q", *(["-C", args.cpus] if args.cpus else ["-a"]),
            "-k", "monotonic", "--switch-output=5s", "-o", data]
    # The kernel keeps only the scheduler's events of tasks of the program's
    # name (its threads have it from their creation on): a busy machine's
    # other events are never written, nor read back.
    name = os.path.basename(how.argv[0])[:15]
    filters = {"sched:sched_switch": f'prev_comm == "{name}" || next_comm == "{name}"',
               "sched:sched_wakeup": f'comm == "{name}"',
               "sched:sched_wakeup_new": f'comm == "{name}"'}
    for ev in EVENTS:
        argv += ["-e", ev]
        if ev.startswith("timer:") and addr:
            argv += ["--filter", f"function == {addr}"]
        elif ev in filters:
            argv += ["--filter", filters[ev]]
    perf = drv.start(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    time.sleep(1.0)  # perf has its buffers mapped before rotamo starts
    if perf.poll() is not None:
        raise drv.ChildFailed(
            f"perf record failed: {perf.stderr.read().decode().strip()}")
    # On pipes: rotamo's output is block-buffered and read after it ends.
    session = drv.Session(how.argv, pty=False, prefix=how.prefix, preexec=how.preexec())
    time.sleep(0.2)  # its threads are at the barrier
    session.check_running()  # a launcher (taskset, chrt) that refused
    # Its threads exist by now (created before the barrier): the tasks whose
    # events are read off the trace.
    tasks = {int(t) for t in os.listdir(f"/proc/{session.pid}/task")}
    session.type("s\n")
    session.collect(args.seconds)
    code, _ = session.quit()
    time.sleep(0.1)
    perf.send_signal(signal.SIGINT)
    perf.wait()
    if code != 0:
        raise drv.ChildFailed(f"{os.path.basename(how.argv[0])} exited with {code}")
    # With a prefix, rotamo is the program the prefix execs: the same pid.
    return session.pid, tasks, session.lines


def trace_lines(data):
    """perf script's text of the recording, its files in turn, a line at a
    time as it comes."""
    for part in sorted(glob.glob(glob.escape(data) + ".*")):
        yield from drv.stream_tool(
            ["perf", "script", "-i", part, "--ns", "-F", "pid,tid,cpu,time,event,trace"])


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


def launch(args):
    """rotamo, or with --stored-priorities the yardstick with the priorities
    that rotamo only stores in effect, with the levers that the options ask
    for applied, as contenders.py declares them. Exits with one line where
    the build lacks the program."""
    levers = [(key, value) for key, value in (
        ("pin", args.cpus), ("fifo", args.fifo), ("slack", args.slack_ns),
        ("awake", args.cpus_awake or None)) if value]
    if args.stored_priorities:
        return cont.launch("yardstick", [drv.built_program(args.build, "yardstick"),
                                         "--stored-priorities"], levers)
    return cont.launch("rotamo", [drv.built_program(args.build, "rotamo")], levers)


def cpus_available(args):
    """How many CPUs the run can use: its --cpus, else those this process
    (and so the run) may use."""
    return len(opt.cpus_of(args.cpus)) if args.cpus else len(os.sched_getaffinity(0))


def model_of(args):
    """The analysis model of the run's policy; None where it has none."""
    if args.stored_priorities:
        return "rate-monotonic"
    return "one-priority" if args.fifo else None


def describe_run(args):
    """How the task set was run, in words, for schedule.md."""
    how = []
    if args.stored_priorities:
        how.append("its stored priorities in effect (the yardstick: SCHED_FIFO 10, 11, 12, "
                   "explicit)")
    if args.cpus:
        how.append(f"pinned with taskset -c {args.cpus}")
    if args.fifo:
        how.append(f"under chrt -f {args.fifo}")
    if args.slack_ns:
        how.append(f"timer slack {args.slack_ns} ns")
    if args.cpus_awake:
        how.append("CPUs held out of deep idle")
    return how


NEEDS = """needs: perf (Debian's linux-perf) and root or CAP_PERFMON (with
--stored-priorities also CAP_SYS_NICE), a build (--build; the yardstick for
--stored-priorities), and gnuplot for the chart. Under sudo what it writes is
the user's."""


def main(argv=None, prog=None):
    ap = opt.Parser(__doc__, prog=prog, epilog=NEEDS, formatter_class=drv.Help)
    ap.add_argument("--seconds", type=opt.positive_seconds, default=5, metavar="S",
                    help="length of the run, more than 0")
    ap.add_argument("--out", metavar="DIR", help="the output folder (default: BUILD/bench/schedule)")
    ap.add_argument("--cpus", type=opt.cpu_list, metavar="LIST",
                    help="pin the run with taskset -c LIST, e.g. 0 or 0-3 (CPUs this process "
                         "may use)")
    ap.add_argument("--fifo", type=opt.fifo_priority, metavar="PRIO",
                    help="run under chrt -f PRIO (1 to 99)")
    ap.add_argument("--slack-ns", type=opt.at_least(1, "a timer slack"), metavar="N",
                    help="start rotamo with a timer slack of N ns, 1 or more (its threads "
                         "inherit it)")
    ap.add_argument("--cpus-awake", action="store_true",
                    help="hold /dev/cpu_dma_latency at 0 during the run")
    ap.add_argument("--stored-priorities", action="store_true",
                    help="run the task set with its stored priorities in effect: the "
                         "yardstick's threads SCHED_FIFO 10 + index (root or CAP_SYS_NICE)")
    ap.add_argument("--build", metavar="DIR", default=os.path.join(docs.ROOT, "build"),
                    help="the build folder whose rotamo is run")
    ap.add_argument("--docs", "--readme", metavar="NAME", dest="docs",
                    help="for maintainers: make this the reference run NAME (its files "
                         "into bench/results/schedule-NAME/, schedule.md into the "
                         "document that holds the marker lines of \"bench/schedule NAME\")")
    args = ap.parse_args(argv)
    how = launch(args)
    if args.docs:
        args.out = os.path.join(docs.ROOT, "bench", "results", f"schedule-{args.docs}")
    args.out = args.out or os.path.join(os.path.abspath(args.build), "bench", "schedule")
    why = missing_privileges(args.stored_priorities)
    if why:
        print(f"{prog or 'schedule'}: {why}", file=sys.stderr)
        sys.exit(2)
    drv.makedirs(args.out)
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "perf.data")
        with how.held():
            pid, tasks, lines = record(args, how, data)
        events = trace.parse(trace_lines(data), pid, tasks)
    offset = trace.offset_from_expiries(events)
    if offset is None:
        raise SystemExit("schedule: the trace holds no timer expiry of rotamo's threads")
    rows = trace.jobs(events, offset, PERIODS_NS)
    wrong = check_against_printed(rows, lines)
    write_csv(os.path.join(args.out, "jobs.csv"), rows)
    with open(os.path.join(args.out, "trace.json"), "w") as f:
        json.dump(trace_events.build(events, rows, pid, offset, PERIODS_NS,
                                     os.path.basename(how.argv[0])), f)
    run = {"how": describe_run(args), "seconds": args.seconds, "jobs": len(rows),
           "lines": len(lines), "wrong": wrong, "stored": args.stored_priorities,
           "doctor": doctor.checks()}
    figs = figures.schedule_figures(rows, PERIODS_NS, cpus_available(args), model_of(args),
                                    run["doctor"])
    results.save_schedule(os.path.join(args.out, "schedule.json"), run, figs)
    md = report.render_schedule(run, figs, PERIODS_NS)
    with open(os.path.join(args.out, "schedule.md"), "w") as f:
        f.write(md)
    report.plot_schedule(args.out, rows, run)
    print(md, end="")
    drv.give_to_user(args.out)
    if args.docs:
        chart = os.path.join(args.out, "schedule.png")
        docs.rewrite(f"bench/schedule {args.docs}", lambda doc_dir: (
            md + f"\n![the schedule of that run]({os.path.relpath(chart, doc_dir)})\n"))
