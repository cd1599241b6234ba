# SPDX-License-Identifier: MIT
"""trace.json: one bench/schedule run in the Trace Event Format, for the
viewers learners already use (ui.perfetto.dev, chrome://tracing).

One JSON object: `traceEvents` and `systemTraceEvents`. Timestamps are µs
from the run's start (the earliest of job 0's planned instants and the
periodic threads' first events), fractional where the kernel's are finer.
  - metadata (ph "M"): the process's name; each periodic thread's name, its
    index and period ("TH 2 (100 ms)"), and its place; thread ids as the
    kernel gave them;
  - each interval a periodic thread ran on a CPU: a complete event (ph "X",
    cat "run", args.cpu); they never overlap on one thread;
  - each job: an async window (ph "b" / "e", cat "job", an id unique in the
    run) from its planned instant to its finish, its figures in the args of
    "b"; one window per row of jobs.csv;
  - each planned instant: a thread-scoped instant event (ph "i", s "t", cat
    "release");
  - systemTraceEvents: the periodic threads' scheduler events as ftrace text
    ("TASK-PID [CPU] SECONDS: sched_switch: ..."), on the same time axis
    (none from before the run's start: no time is negative), from which the
    viewers draw the CPU tracks.
"""

import json

from . import tasks, trace


def write(f, items, sched, pid, summary, periods_ns, process="rotamo", on_job=None, cpus=()):
    """Writes the trace of one run into the open file `f` as it goes:
    `items` as trace.stream yields them (a run's spans and jobs; the rest
    is not the trace's), `sched`
    the run's events again (as trace.parse gives them) for the ftrace text,
    `summary` the trace.Summary of those events. Each job is also handed to
    `on_job`. On `cpus` (a pinned run's) every switch and interrupt goes into
    the ftrace text too, so that the CPU tracks show what held the CPU.
    Holds nothing that grows with the run's length."""
    threads, offset = summary.threads, summary.offset_ns
    origin = summary.origin_ns or 0

    def us(real_ns):
        return (real_ns - origin) / 1000

    first = True

    def put(event):
        nonlocal first
        f.write(("" if first else ",") + json.dumps(event, separators=(",", ":")))
        first = False

    f.write('{"traceEvents":[')
    put({"ph": "M", "name": "process_name", "pid": pid, "tid": pid,
         "args": {"name": process}})
    for tid, index in sorted(threads.items(), key=lambda kv: kv[1]):
        put({"ph": "M", "name": "thread_name", "pid": pid, "tid": tid,
             "args": {"name": tasks.label(index, periods_ns[index])}})
        put({"ph": "M", "name": "thread_sort_index", "pid": pid, "tid": tid,
             "args": {"sort_index": index}})
    n = 0
    for kind, item in items:
        if kind not in ("span", "job"):
            continue
        if kind == "span":
            tid, begin, end, cpu = item
            put({"ph": "X", "cat": "run", "name": "on CPU", "pid": pid, "tid": tid,
                 "ts": us(begin + offset), "dur": (end - begin) / 1000, "args": {"cpu": cpu}})
            continue
        r, n = item, n + 1
        common = {"cat": "job", "name": f"TH {r['thread']} job {r['job']}", "id": n,
                  "pid": pid, "tid": r["tid"]}
        put({"ph": "b", **common, "ts": us(r["planned_ns"]),
             "args": {"thread": r["thread"], "job": r["job"],
                      "start delay (µs)": r["start_delay_ns"] / 1000,
                      "response (µs)": r["response_ns"] / 1000,
                      "late": trace.finished_late(r, periods_ns)}})
        put({"ph": "e", **common, "ts": us(r["finished_ns"])})
        put({"ph": "i", "s": "t", "cat": "release", "name": "planned instant", "pid": pid,
             "tid": r["tid"], "ts": us(r["planned_ns"]),
             "args": {"thread": r["thread"], "job": r["job"]}})
        if on_job is not None:
            on_job(r)
    # One JSON string, written a line at a time.
    f.write('],"systemTraceEvents":"' + _in_string(FTRACE_HEADER))
    for e in sched:
        # What came before the run's start (perf's own set-up, the program
        # starting) is not the run's: the viewers take no time before 0.
        if e["t"] + offset < origin:
            continue
        if (any(tid in threads for tid in trace.concerned(e))
                or e["cpu"] in cpus and (e["kind"] == "sched_switch" or e["kind"] in ON_CPU)):
            f.write(_in_string(_ftrace_line(e, (e["t"] + offset - origin) / 1e9)))
    f.write('","displayTimeUnit":"ms"}')


# The events besides the scheduler's that the CPU tracks draw on a pinned
# run's CPUs (whose every switch the trace holds): what held the CPU.
ON_CPU = frozenset(("irq_handler_entry", "irq_handler_exit", "softirq_entry", "softirq_exit"))


def _in_string(text):
    """`text` as it stands inside a JSON string."""
    return json.dumps(text)[1:-1]


# The lines ftrace's own text begins with (the nop tracer, no irq-info
# columns), which the viewers' importers look for.
FTRACE_HEADER = ("# tracer: nop\n#\n"
                 "#           TASK-PID   CPU#     TIMESTAMP  FUNCTION\n"
                 "#              | |       |         |         |\n")


def _ftrace_line(e, seconds):
    """One event as ftrace's text: the task that was running (for a
    switch the one switched out; for a wake-up the waker, whose name the
    trace does not hold), its CPU, the time in seconds, the event, its
    fields."""
    if e["kind"] == "sched_switch":
        task = f"{e['prev_comm']}-{e['prev_pid']}"
    else:
        task = f"<...>-{e['tid']}"
    return f"{task:>22} [{e['cpu']:03d}] {seconds:.9f}: {e['event']}: {e['text']}\n"
