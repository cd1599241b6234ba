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
    ("TASK-PID [CPU] SECONDS: sched_switch: ..."), on the same time axis,
    from which the viewers draw the CPU tracks.
"""

from . import trace


def _concerns(e, tids):
    if e["kind"] == "sched_switch":
        return int(e["prev_pid"]) in tids or int(e["next_pid"]) in tids
    return e["kind"] == "sched_wakeup" and int(e["pid"]) in tids


def build(events, rows, pid, offset_ns, periods_ns, process="rotamo"):
    """The trace of one run: `events` as trace.parse gives them (monotonic
    ns), `rows` as trace.jobs gives them (realtime ns), `offset_ns` realtime
    minus monotonic."""
    threads = trace.periodic_threads(events, periods_ns)
    tids = set(threads)
    spans = {tid: trace.on_cpu_intervals(events, tid) for tid in sorted(tids)}
    sched = [e for e in events if _concerns(e, tids)]
    candidates = ([r["planned_ns"] for r in rows] + [e["t"] + offset_ns for e in sched]
                  + [b + offset_ns for s in spans.values() for b, _, _ in s])
    origin = min(candidates) if candidates else 0

    def us(real_ns):
        return (real_ns - origin) / 1000

    meta = [{"ph": "M", "name": "process_name", "pid": pid, "tid": pid,
             "args": {"name": process}}]
    for tid, index in sorted(threads.items(), key=lambda kv: kv[1]):
        meta += [{"ph": "M", "name": "thread_name", "pid": pid, "tid": tid,
                  "args": {"name": f"TH {index} ({periods_ns[index] // 1000000} ms)"}},
                 {"ph": "M", "name": "thread_sort_index", "pid": pid, "tid": tid,
                  "args": {"sort_index": index}}]
    timed = []
    for tid, s in spans.items():
        for begin, end, cpu in s:
            timed.append({"ph": "X", "cat": "run", "name": "on CPU", "pid": pid, "tid": tid,
                          "ts": us(begin + offset_ns), "dur": (end - begin) / 1000,
                          "args": {"cpu": cpu}})
    for n, r in enumerate(rows, 1):
        common = {"cat": "job", "name": f"TH {r['thread']} job {r['job']}", "id": n,
                  "pid": pid, "tid": r["tid"]}
        timed += [
            {"ph": "b", **common, "ts": us(r["planned_ns"]),
             "args": {"thread": r["thread"], "job": r["job"],
                      "wake-up delay (µs)": r["wake_delay_ns"] / 1000,
                      "response (µs)": r["response_ns"] / 1000,
                      "late": trace.finished_late(r, periods_ns)}},
            {"ph": "e", **common, "ts": us(r["finished_ns"])},
            {"ph": "i", "s": "t", "cat": "release", "name": "planned instant", "pid": pid,
             "tid": r["tid"], "ts": us(r["planned_ns"]),
             "args": {"thread": r["thread"], "job": r["job"]}}]
    timed.sort(key=lambda e: e["ts"])
    return {"traceEvents": meta + timed,
            "systemTraceEvents": FTRACE_HEADER + "".join(
                _ftrace_line(e, (e["t"] + offset_ns - origin) / 1e9) for e in sched),
            "displayTimeUnit": "ms"}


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
