# SPDX-License-Identifier: MIT
"""Turns the kernel's scheduler and timer events of one rotamo run into its
jobs: for every job of every periodic thread, when it was planned, woken,
started and finished, and how long it ran.

Input: the text of `perf script --ns -F pid,tid,cpu,time,event,trace` over
the events sched:sched_switch, sched:sched_wakeup(_new), timer:hrtimer_start and
timer:hrtimer_expire_entry (the timer events filtered on hrtimer_wakeup, the
sleeper's timer), recorded with `perf record -a -k monotonic`.

How a job is read off the trace, for a thread (a task of rotamo's process
that arms sleep timers):
  - The thread's k-th timer start (k from 1) arms the sleep until job k: its
    softexpires is job k's planned instant on CLOCK_REALTIME (a timer on the
    realtime clock keeps its expiry in that clock). Job 0 is planned one
    period before job 1.
  - woken: job 0, the thread's first wake-up (or creation) from a millisecond
    before its planned instant on (the barrier's release, or the creation of
    a thread that a program without a barrier starts for it); job k,
    the first wake-up of the thread after that timer expired (its expiry if
    the thread never slept: the instant was already past).
  - started: the first switch onto a CPU at or after woken (woken itself if
    the thread was still on a CPU); cpu is that CPU.
  - finished: the switch-out into the next sleep, i.e. the first switch-out
    after the thread's next timer start. A thread also blocks on the output
    stream's lock, so switches before that timer start do not end the job.
  - run_ns: the time on a CPU between started and finished.
Trace timestamps are on CLOCK_MONOTONIC; `offset_ns` (realtime - monotonic)
converts them. offset_from_expiries() reads it off the trace itself: a
realtime timer's expiry event carries the realtime clock as `now`.
"""

import re

from . import tasks
from .stats import median

EVENT = re.compile(
    r"^\s*(-?\d+)/(-?\d+)\s+\[(\d+)\]\s+(\d+)\.(\d+):\s+([\w:]+):\s*(.*)$")
FIELD = re.compile(r"(\w+)=(\S+)")

# The fields of an event that the jobs and trace.json are made of.
KEPT = frozenset(("prev_comm", "prev_pid", "next_pid", "pid", "hrtimer", "softexpires",
                  "now", "function"))

JOB0_LEAD_NS = 1000000  # how long before job 0's instant its wake-up may come

COLUMNS = ("thread", "tid", "cpu", "job", "planned_ns", "woken_ns",
           "started_ns", "finished_ns", "run_ns", "wake_delay_ns", "response_ns")


def finished_late(row, periods_ns):
    """Whether a job (a row of jobs()) finished after its thread's next job
    was due."""
    return row["finished_ns"] > row["planned_ns"] + periods_ns[row["thread"]]


def parse(lines, pid, tasks):
    """The events that concern the tasks `tasks` of process `pid` (its
    threads, the process's own among them), as dicts with `t` (monotonic
    ns), `cpu`, `kind`, the context's `proc` and `tid`, and the event's own
    fields (for a wake-up, `pid` is the task woken); `event` is the event's
    own name and `text` its fields as the trace gave them.

    `lines` is the trace's text, or any iterable of its lines (perf script's
    output as it comes): each line is read once and a scheduler event kept
    only where one of `tasks` is in it, so a long trace of busy CPUs costs
    memory in proportion to the process's events alone."""
    if isinstance(lines, str):
        lines = lines.splitlines()
    tasks = set(tasks) | {pid}
    events, timers = [], set()
    for line in lines:
        m = EVENT.match(line)
        if not m:
            continue
        epid, tid, cpu, sec, frac, name, rest = m.groups()
        kind = name.split(":")[-1]
        if kind == "sched_switch":
            fields = dict(FIELD.findall(rest))
            if (int(tid) not in tasks and int(fields.get("prev_pid", -1)) not in tasks
                    and int(fields.get("next_pid", -1)) not in tasks):
                continue
        elif kind in ("sched_wakeup", "sched_wakeup_new"):
            fields = dict(FIELD.findall(rest))
            if int(fields.get("pid", -1)) not in tasks:
                continue
        elif kind in ("hrtimer_start", "hrtimer_expire_entry"):
            fields = dict(FIELD.findall(rest))
        else:
            continue
        t = int(sec) * 1000000000 + int(frac.ljust(9, "0")[:9])
        # The fields read later, alone: a long run keeps many events.
        ev = {"t": t, "cpu": int(cpu), "kind": kind, "tid": int(tid),
              "proc": int(epid), "event": kind, "text": rest,
              **{k: v for k, v in fields.items() if k in KEPT}}
        if kind == "hrtimer_start":
            if ev["proc"] != pid or fields.get("function") != "hrtimer_wakeup":
                continue
            timers.add(fields["hrtimer"])
        elif kind == "hrtimer_expire_entry":
            if fields.get("hrtimer") not in timers:
                continue
        elif kind == "sched_wakeup_new":
            ev["kind"] = "sched_wakeup"  # a thread created: its first wake-up
        events.append(ev)
    events.sort(key=lambda e: e["t"])
    return events


def offset_from_expiries(events):
    """Realtime minus monotonic, from the realtime timers' expiry events
    (their `now`); None if the trace has none."""
    diffs = [int(e["now"]) - e["t"] for e in events
             if e["kind"] == "hrtimer_expire_entry" and "now" in e]
    return int(median(diffs)) if diffs else None


def periodic_threads(events, periods_ns):
    """Maps each task that arms sleep timers to its thread index, told by the
    spacing of its planned instants: the index whose period it matches."""
    starts = {}
    for e in events:
        if e["kind"] == "hrtimer_start":
            starts.setdefault(e["tid"], []).append(int(e["softexpires"]))
    index = {}
    for tid, planned in starts.items():
        steps = [b - a for a, b in zip(planned, planned[1:])]
        if not steps:
            continue
        best = tasks.thread_of_step(median(steps), periods_ns)
        if best is not None:
            index[tid] = best
    return index


def jobs(events, offset_ns, periods_ns):
    """One row a complete job, as a dict of COLUMNS; times in realtime ns.
    Each row also holds where its wake-up delay went: `expired_ns`, when its
    timer fired (None for job 0, released by the barrier), and
    `sibling_on_cpu`, whether another of the threads held the CPU it woke on
    while it waited for it."""
    rows, on_cpu = [], {}
    for tid, thread in sorted(periodic_threads(events, periods_ns).items(),
                              key=lambda kv: kv[1]):
        mine, on_cpu[tid] = _thread_jobs(events, tid, thread, offset_ns,
                                         periods_ns[thread])
        rows.extend(mine)
    for r in rows:
        woken, started = r["woken_ns"] - offset_ns, r["started_ns"] - offset_ns
        r["sibling_on_cpu"] = any(
            cpu == r["cpu"] and begin < started and end > woken
            for tid, spans in on_cpu.items() if tid != r["tid"]
            for begin, end, cpu in spans)
    rows.sort(key=lambda r: (r["planned_ns"], r["thread"]))
    return rows


def on_cpu_intervals(events, tid):
    """The intervals (begin, end, cpu), monotonic ns, in which task `tid` ran,
    from the switches onto and off a CPU; one still open at the end of the
    trace is left out. They never overlap."""
    spans, since, where = [], None, None
    for e in events:
        if e["kind"] != "sched_switch":
            continue
        if int(e["next_pid"]) == tid:
            since, where = e["t"], e["cpu"]
        elif int(e["prev_pid"]) == tid and since is not None:
            spans.append((since, e["t"], where))
            since = None
    return spans


def _thread_jobs(events, tid, thread, offset, period):
    mine = [e for e in events
            if e["kind"] == "hrtimer_start" and e["tid"] == tid
            or e["kind"] == "sched_wakeup" and int(e["pid"]) == tid
            or e["kind"] == "sched_switch" and tid in (int(e["prev_pid"]),
                                                      int(e["next_pid"]))]
    expiry_of = {}
    for e in events:
        if e["kind"] == "hrtimer_expire_entry":
            expiry_of.setdefault(e["hrtimer"], []).append(e["t"])

    # The thread's timeline: on-CPU intervals, wake-ups, timer starts.
    on_cpu = on_cpu_intervals(mine, tid)
    wakeups = [e["t"] for e in mine if e["kind"] == "sched_wakeup"]
    starts = [(e["t"], int(e["softexpires"]), e["hrtimer"], e["cpu"])
              for e in mine if e["kind"] == "hrtimer_start"]

    def first_after(ts, t):
        return next((x for x in ts if x >= t), None)

    def switch_in_at_or_after(t):
        for begin, end, cpu in on_cpu:
            if end >= t:
                return (max(begin, t), cpu)
        return None

    def switch_out_after(t):
        return next((end for _, end, _ in on_cpu if end > t), None)

    def run_between(a, b):
        return sum(max(0, min(end, b) - max(begin, a)) for begin, end, _ in on_cpu)

    if not starts or not wakeups:
        return [], on_cpu

    def expiry(start):
        return first_after(expiry_of.get(start[2], []), start[0])

    def slept(start):
        """Whether the thread left the CPU after arming `start`'s timer and
        before it expired (else the instant was already past)."""
        out, fired = switch_out_after(start[0]), expiry(start)
        return out is not None and (fired is None or out <= fired)

    rows = []
    # Job k is armed by starts[k - 1] (k >= 1); job 0 by the release.
    for k in range(len(starts)):
        fired = None
        if k == 0:
            planned = starts[0][1] - period
            # The release by the barrier, a little before the instant that it
            # stamps, or the creation of a thread started for the job, after
            # it: the first wake-up from a millisecond before the instant.
            woken = first_after(wakeups, planned - offset - JOB0_LEAD_NS)
            if woken is None:
                break
        else:
            planned = starts[k - 1][1]
            fired = expiry(starts[k - 1])
            if fired is None:
                break
            woken = fired
            if slept(starts[k - 1]):
                woken = first_after(wakeups, fired) or fired
        began = switch_in_at_or_after(woken)
        finished = switch_out_after(starts[k][0]) if slept(starts[k]) else starts[k][0]
        if began is None or finished is None:
            break
        started, cpu = began
        rows.append({
            "thread": thread, "tid": tid, "cpu": cpu, "job": k,
            "planned_ns": planned,
            "woken_ns": woken + offset, "started_ns": started + offset,
            "finished_ns": finished + offset,
            "run_ns": run_between(started, finished),
            "wake_delay_ns": started + offset - planned,
            "response_ns": finished + offset - planned,
            "expired_ns": None if fired is None else fired + offset,
        })
    return rows, on_cpu

