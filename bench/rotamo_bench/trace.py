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
converts them: clock_offset() takes it from clock reads made beside the
recording (see Summary).
"""

import array
import bisect
import collections
import heapq
import json
import re

from . import tasks
from .stats import median

EVENT = re.compile(
    r"^\s*(-?\d+)/(-?\d+)\s+\[(\d+)\]\s+(\d+)\.(\d+):\s+([\w:]+):\s*(.*)$")
FIELD = re.compile(r"(\w+)=(\S+)")

# The fields of an event that the jobs and trace.json are made of.
KEPT = frozenset(("prev_comm", "prev_pid", "prev_state", "next_comm", "next_pid", "pid",
                  "target_cpu", "hrtimer", "softexpires", "name", "action", "vec", "state",
                  "now", "function"))

JOB0_LEAD_NS = 1000000  # how long before job 0's instant its wake-up may come

COLUMNS = ("thread", "tid", "cpu", "job", "planned_ns", "woken_ns",
           "started_ns", "finished_ns", "run_ns", "start_delay_ns", "response_ns")


def clock_offset(reads):
    """CLOCK_REALTIME minus CLOCK_MONOTONIC in ns, from `reads`: triples
    (monotonic, realtime, monotonic) of clock reads made one after the
    other. The narrowest pair brackets its realtime read best: the offset is
    that read minus the pair's midpoint, to within half its width. Returns
    (offset, width), in ns."""
    before, real, after = min(reads, key=lambda r: (r[2] - r[0], r[0]))
    return real - (before + after) // 2, after - before


def finished_late(row, periods_ns):
    """Whether a job (a row of jobs()) finished after its thread's next job
    was due."""
    return row["finished_ns"] > row["planned_ns"] + periods_ns[row["thread"]]


# What held a CPU besides tasks: interrupts and soft interrupts (entry, exit),
# and its idle state.
IRQ_KINDS = frozenset(("irq_handler_entry", "irq_handler_exit", "softirq_entry",
                       "softirq_exit", "cpu_idle"))


def parse(lines, pid, tasks, cpus=()):
    """The events that concern the tasks `tasks` of process `pid` (its
    threads, the process's own among them), one at a time in the trace's
    order, as dicts with `t` (monotonic ns), `cpu`, `kind`, the context's
    `proc` and `tid`, and the event's own fields (for a wake-up, `pid` is
    the task woken); `event` is the event's own name and `text` its fields
    as the trace gave them.

    `lines` is the trace's text, or any iterable of its lines (perf script's
    output as it comes, in time order): each line is read once and a
    scheduler event kept only where one of `tasks` is in it, or where it
    happened on one of `cpus` (a pinned run's: every switch there, so that
    what held the CPU has a name). Interrupts, soft interrupts and idle
    states are kept as they come."""
    if isinstance(lines, str):
        lines = lines.splitlines()
    tasks = set(tasks) | {pid}
    cpus = set(cpus)
    timers = set()
    for line in lines:
        m = EVENT.match(line)
        if not m:
            continue
        epid, tid, cpu, sec, frac, name, rest = m.groups()
        kind = name.split(":")[-1]
        if kind == "sched_switch":
            fields = dict(FIELD.findall(rest))
            if (int(tid) not in tasks and int(fields.get("prev_pid", -1)) not in tasks
                    and int(fields.get("next_pid", -1)) not in tasks and int(cpu) not in cpus):
                continue
        elif kind in IRQ_KINDS:
            fields = dict(FIELD.findall(rest))
        elif kind in ("sched_wakeup", "sched_wakeup_new"):
            fields = dict(FIELD.findall(rest))
            if int(fields.get("pid", -1)) not in tasks:
                continue
        elif kind in ("hrtimer_start", "hrtimer_expire_entry"):
            fields = dict(FIELD.findall(rest))
        else:
            continue
        t = int(sec) * 1000000000 + int(frac.ljust(9, "0")[:9])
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
        yield ev


def spooled(events, f):
    """Passes `events` on, each also written to `f` as one line of JSON, to
    be read again with unspooled() without holding them in memory."""
    for e in events:
        f.write(json.dumps(e, separators=(",", ":")) + "\n")
        yield e


def unspooled(path):
    """The events that spooled() wrote into `path`, one at a time."""
    with open(path) as f:
        for line in f:
            yield json.loads(line)


def concerned(e):
    """The tasks a scheduler event is about: both sides of a switch, the
    task woken by a wake-up; none for a timer's event."""
    if e["kind"] == "sched_switch":
        return (int(e["prev_pid"]), int(e["next_pid"]))
    if e["kind"] == "sched_wakeup":
        return (int(e["pid"]),)
    return ()


class Summary:
    """What reading the jobs needs to know of the whole trace first, read in
    one pass that keeps a number or two per job:
      offset_ns  realtime minus monotonic, from the realtime timers' expiry
                 events (their `now`); None if the trace has none;
      threads    each task that arms sleep timers -> its thread index (as
                 given, or told by the spacing of its planned instants: the
                 index whose period it matches);
      origin_ns  the run's start in realtime ns: the earliest of the
                 periodic threads' job 0 instants and first scheduler events
                 (None without a periodic thread);
      release_ns the planned instant of job 0, the release (realtime ns; None
                 where no thread armed a sleep).
    The offset is the one given (clock_offset()'s, from clock reads made
    beside the recording), else the median over the trace's first SAMPLE
    expiries: their `now` is read before the tracepoint's own time, some µs
    earlier, so the jobs' times come out that much early. The spacing is
    the median of the first SAMPLE instants.
    """

    SAMPLE = 1024

    def __init__(self, events, periods_ns, threads=None, offset_ns=None):
        diffs, planned, first = [], {}, {}
        for e in events:
            kind = e["kind"]
            if kind == "hrtimer_expire_entry" and "now" in e and len(diffs) < self.SAMPLE:
                diffs.append(int(e["now"]) - e["t"])
            elif kind == "hrtimer_start":
                mine = planned.setdefault(e["tid"], [])
                if len(mine) <= self.SAMPLE:
                    mine.append(int(e["softexpires"]))
            for tid in concerned(e):
                first.setdefault(tid, e["t"])
        self.offset_ns = (offset_ns if offset_ns is not None else
                          int(median(diffs)) if diffs else None)
        if threads is None:
            threads = {}
            for tid, instants in planned.items():
                steps = [b - a for a, b in zip(instants, instants[1:])]
                best = tasks.thread_of_step(median(steps), periods_ns) if steps else None
                if best is not None:
                    threads[tid] = best
        self.threads = dict(threads)
        starts = [planned[tid][0] - periods_ns[i] for tid, i in self.threads.items()
                  if tid in planned]
        self.release_ns = min(starts) if starts else None
        if self.offset_ns is not None:
            starts += [first[tid] + self.offset_ns for tid in self.threads if tid in first]
        self.origin_ns = min(starts) if starts else None


def jobs(events, summary, periods_ns):
    """Every complete job, as rows of stream(), in the order of their
    planned instants (threads in index order where they share one)."""
    rows = [item for kind, item in stream(events, summary, periods_ns) if kind == "job"]
    rows.sort(key=lambda r: (r["planned_ns"], r["thread"]))
    return rows


def stream(events, summary, periods_ns, cpus=(), until_ns=None, interfering=None):
    """Reads the periodic threads' jobs off `events` (in time order) as they
    go by, and yields, as each is known:
      ("span", (tid, begin, end, cpu)): an interval in which a periodic
        thread ran on a CPU, monotonic ns; they never overlap on a thread,
        and one still open at the end of the trace is left out;
      ("job", row): a complete job, a dict of COLUMNS, times in realtime
        ns, a thread's jobs in order; with `until_ns` (realtime ns), only
        the jobs planned before it (the run's). A row also holds where its
        start delay went: `expired_ns`, when its timer fired (None for
        job 0, released by the barrier), `siblings_on_cpu`, the bits
        (1 << index) of the other threads that held the CPU it woke on
        while it waited for it, and `sibling_on_cpu`, whether any did;
        with `interfering` ({thread: the bits of the threads whose jobs
        interfere with its own}), `interference_ns`: the time those held
        the CPU it waited for from its planned instant to its start.
    and once the events are over:
      ("worst", (thread, entries)): a thread's WORST largest start delays
        of the jobs its timer woke, largest first (_keep_worst);
      ("responses", (thread, entries)): its WORST largest responses, each
        split into what held the CPU from the planned instant to the finish
        (_keep_response);
      ("intrusions", {name: µs} or None): everything outside the task set
        that ran on `cpus` from the release to the last finish (None
        without `cpus`).
    The tasks that held a CPU are named on `cpus` alone, whose every switch
    the trace holds (a pinned run's); elsewhere their time is unexplained.
    Memory stays that of the jobs under way, whatever the trace's length."""
    offset = summary.offset_ns
    lines = {tid: _Timeline(tid, thread, periods_ns[thread], offset)
             for tid, thread in summary.threads.items()}
    held = _Cpus(lines, cpus, None if summary.release_ns is None
                 else summary.release_ns - offset)
    worst = {tid: [] for tid in lines}      # heaps of (delay, job, entry)
    responses = {tid: [] for tid in lines}  # heaps of (response, job, entry)
    closed = []  # every thread's recent spans, (begin, end, cpu, tid), for sibling_on_cpu
    seen = 0

    def made(line, final):
        for row in line.ready(final):
            waiting, after = row.pop("pieces")
            if until_ns is not None and row["planned_ns"] >= until_ns:
                continue  # a job of the run's end, not of the run
            woken, started = row["woken_ns"] - offset, row["started_ns"] - offset
            # A sibling that held the CPU left it by the time the job started
            # there: its interval is closed.
            mask = 0
            for begin, end, cpu, tid in closed:
                if cpu == row["cpu"] and begin < started and end > woken and tid != row["tid"]:
                    mask |= 1 << lines[tid].thread
            row["siblings_on_cpu"], row["sibling_on_cpu"] = mask, mask != 0
            before = held.split(waiting)  # what held its CPU until it ran
            if interfering is not None:
                bits = interfering.get(row["thread"], 0)
                row["interference_ns"] = sum(
                    ns for name, ns in before.items()
                    if name is not None and name.startswith("TH ")
                    and bits >> int(name[3:]) & 1)
            held.finished(row["finished_ns"] - offset)
            if row["expired_ns"] is not None:
                _keep_worst(worst[row["tid"]], row,
                            lambda: held.split([(woken, started, row["cpu"])]),
                            held.idle_at(row["cpu"], row["planned_ns"] - offset))
            _keep_response(responses[row["tid"]], row, lambda: (before, held.split(after)))
            yield "job", row

    for e in events:
        touched = []
        kind = e["kind"]
        held.see(e)
        if kind == "sched_switch":
            out, into = int(e["prev_pid"]), int(e["next_pid"])
            if out in lines:
                # Preempted (R) or ended (X, Z) is no sleep.
                span = lines[out].switched_out(e["t"], not e.get("prev_state", "S")
                                               .startswith(("R", "X", "Z")))
                if span is not None:
                    closed.append((*span, out))
                    yield "span", (out, *span)
                touched.append(lines[out])
            if into in lines:
                lines[into].switched_in(e["t"], e["cpu"])
                touched.append(lines[into])
        elif kind == "sched_wakeup" and int(e["pid"]) in lines:
            line = lines[int(e["pid"])]
            line.wakeups.append(e["t"])
            touched.append(line)
        elif kind == "hrtimer_start" and e["tid"] in lines:
            line = lines[e["tid"]]
            line.starts.append((e["t"], int(e["softexpires"]), e["hrtimer"], e["cpu"]))
            line.timers.add(e["hrtimer"])
            touched.append(line)
        elif kind == "hrtimer_expire_entry":
            for line in lines.values():
                if e["hrtimer"] in line.timers:
                    line.expiries.append((e["hrtimer"], e["t"]))
                    touched.append(line)
        for line in touched:
            yield from made(line, False)
        seen += 1
        if seen % 256 == 0 and lines:
            # What ended before every job still to come began is no job's.
            low = min(line.low_water() for line in lines.values())
            closed = [s for s in closed if s[1] > low]
            held.trim(low)
    for line in lines.values():
        yield from made(line, True)
    for tid, heap in worst.items():
        yield "worst", (lines[tid].thread, [e for _, _, e in sorted(heap, reverse=True)])
    for tid, heap in responses.items():
        yield "responses", (lines[tid].thread, [e for _, _, e in sorted(heap, reverse=True)])
    yield "intrusions", ({name: _us(ns) for name, ns in sorted(
        held.intrusions.items(), key=lambda kv: (-kv[1], kv[0]))} if cpus else None)


WORST = 5  # the worst wake-ups and the worst responses kept a thread


def _us(ns):
    return int(round(ns / 1000))


def _keep(heap, key, job, make):
    """Keeps the WORST largest `key`s of a thread in `heap`, making an
    entry (`make()`) only for one that is kept."""
    if len(heap) == WORST and key <= heap[0][0]:
        return
    item = (key, job, make())
    if len(heap) < WORST:
        heapq.heappush(heap, item)
    else:
        heapq.heapreplace(heap, item)


def _keep_worst(heap, row, wait, idle):
    """Keeps the WORST largest start delays of a thread's jobs woken by
    their timer, each split: planned instant -> timer expiry -> waking -> on
    CPU, with what held the CPU meanwhile (`wait()`: names -> ns, None the
    ns no event explains)."""
    def entry():
        timer = _us(row["expired_ns"] - row["planned_ns"])
        waking = _us(row["woken_ns"] - row["expired_ns"])
        waiting = _us(row["start_delay_ns"]) - timer - waking
        held = wait()
        # The time no event tells, and the rounding, are unexplained.
        held[None] = held.get(None, 0) + max(
            0, row["started_ns"] - row["woken_ns"] - sum(held.values()))
        us = _whole_us(held, waiting)
        names = {name: us[name] for name in sorted(
            (n for n in held if n is not None), key=lambda n: (-held[n], n))}
        return {"job": row["job"], "delay_us": _us(row["start_delay_ns"]), "timer_us": timer,
                "waking_us": waking, "waiting_us": waiting, "idle": idle, "held_by": names,
                "unexplained_us": us[None]}
    _keep(heap, row["start_delay_ns"], row["job"], entry)


def _whole_us(parts, total_us):
    """`parts` ({key: ns}) in whole µs that add up to `total_us`: each
    rounded down, the µs left given to the largest remainders (or, where
    the total is less, taken from the smallest)."""
    out = {k: ns // 1000 for k, ns in parts.items()}
    left = total_us - sum(out.values())
    order = sorted(parts, key=lambda k: (-(parts[k] % 1000), -parts[k]))
    for k in order[:max(0, left)]:
        out[k] += 1
    # Past the total (its own rounding down): taken from the smallest
    # remainders, never below 0.
    for k in reversed(order):
        if left >= 0:
            break
        if out[k] > 0:
            out[k] -= 1
            left += 1
    return out


def _keep_response(heap, row, split):
    """Keeps the WORST largest responses of a thread's jobs, each split
    into what held the CPU from the planned instant to the finish
    (`split()`: before the job first ran, and from then on, each {name: ns}):
    `ran_us` the thread itself from its start on (interrupts on top of it
    not included), `held_by_set` the set's threads (its own included where
    an earlier job of it still ran), `held_by_others` everything else by
    name, `idle_us` the CPU idle, `unexplained_us` the time no event tells.
    The parts are whole µs that add up to `response_us` (rounded up)."""
    def entry():
        own = f"TH {row['thread']}"
        waiting, after = split()
        parts = {}
        for where, held in (("before", waiting), ("after", after)):
            for name, ns in held.items():
                key = (("ran" if where == "after" else "set", own) if name == own else
                       ("unexplained", None) if name is None else
                       ("idle", None) if name == "idle" else
                       ("set", name) if name.startswith("TH ") else ("others", name))
                parts[key] = parts.get(key, 0) + ns
        total = -(-row["response_ns"] // 1000)
        # The time before the planned instant's first event, if any, and
        # the rounding, are the unexplained part.
        parts[("unexplained", None)] = parts.get(("unexplained", None), 0) + max(
            0, row["response_ns"] - sum(parts.values()))
        us = _whole_us(parts, total)

        def named(kind):
            return {name: us[k] for k in sorted((k for k in parts if k[0] == kind),
                                                key=lambda k: (-parts[k], k[1]))
                    for name in (k[1],)}
        return {"job": row["job"], "response_us": total,
                "ran_us": us.get(("ran", own), 0), "held_by_set": named("set"),
                "held_by_others": named("others"), "idle_us": us.get(("idle", None), 0),
                "unexplained_us": us.get(("unexplained", None), 0)}
    _keep(heap, row["response_ns"], row["job"], entry)


class _Cpus:
    """What held each CPU, as the events go by: the task switched in (by
    name), and on top of it the interrupts and soft interrupts under way,
    kept as closed segments (begin, end, name) a CPU, oldest first, for as
    long as a job still to be made may ask for them (trim()). A name is
    "TH i" for a thread of the set, "idle", a task's comm, "irq NAME" or
    "softirq NAME"; None where the trace cannot tell: a task outside the
    set on a CPU outside `complete`, whose switches the trace keeps only
    where the set's threads are in them.

    On the CPUs of `complete` it also sums the time of everything outside
    the task set (an interrupt on top of a thread of the set included) from
    `window` (monotonic ns, the release) to the latest finish that
    finished() was told of: `intrusions`, {name: ns}. Each CPU's recent idle
    states answer idle_at()."""

    IDLE_KEPT = 256  # idle transitions kept a CPU: seconds of them
    KEPT = 1 << 18   # segments kept a CPU at most; an older one is unexplained

    def __init__(self, lines, complete=(), window=None):
        self.lines = lines
        self.complete = set(complete)  # the CPUs whose every switch is seen
        self.window = window
        self.task = {}     # cpu -> the name of the task on it, where known
        self.stack = {}    # cpu -> [names of the interrupts under way]
        self.since = {}    # cpu -> when its holder last changed
        self.ends = {}     # cpu -> the ends of its segments, in order
        self.segments = {}  # cpu -> its segments (begin, end, name)
        self.idle = {}     # cpu -> deque of (t, idle)
        self.intrusions = {}
        self.pending = collections.deque()  # (begin, end, name) after the latest finish
        self.latest = None  # the latest finish told, monotonic ns

    def holder(self, cpu):
        stack = self.stack.get(cpu)
        return stack[-1] if stack else self.task.get(cpu)

    def _close(self, cpu, t):
        """Ends the segment of CPU `cpu`'s holder at `t`."""
        since = self.since.get(cpu)
        self.since[cpu] = t
        if since is None or t <= since:
            return
        name = self.holder(cpu)
        ends, segments = self.ends.setdefault(cpu, []), self.segments.setdefault(cpu, [])
        ends.append(t)
        segments.append((since, t, name))
        if len(ends) > 2 * self.KEPT:
            del ends[:self.KEPT], segments[:self.KEPT]
        if (cpu in self.complete and name is not None and name != "idle"
                and not name.startswith("TH ")):
            begin = since if self.window is None else max(since, self.window)
            if begin < t:
                self.pending.append((begin, t, name))
                self._commit()

    def _commit(self):
        while self.pending and self.latest is not None and self.pending[0][0] < self.latest:
            begin, end, name = self.pending.popleft()
            if end > self.latest:  # the rest waits for a later finish
                self.pending.appendleft((self.latest, end, name))
                end = self.latest
            self.intrusions[name] = self.intrusions.get(name, 0) + end - begin

    def finished(self, t):
        """A job of the set finished at `t` (monotonic ns)."""
        if self.latest is None or t > self.latest:
            self.latest = t
            self._commit()

    def see(self, e):
        kind, cpu, t = e["kind"], e["cpu"], e["t"]
        if kind == "cpu_idle":
            ring = self.idle.setdefault(int(e.get("cpu_id", cpu)), collections.deque(
                maxlen=self.IDLE_KEPT))
            ring.append((t, int(e["state"]) != 4294967295))
            return
        if kind not in IRQ_KINDS and kind != "sched_switch":
            return
        self._close(cpu, t)
        if kind == "sched_switch":
            into = int(e["next_pid"])
            if into in self.lines:  # a thread of the set, by its index
                name = f"TH {self.lines[into].thread}"
            elif cpu not in self.complete:
                # The next switch may be one the trace does not hold.
                name = None
            else:
                name = "idle" if into == 0 else e.get("next_comm", f"task {into}")
            self.task[cpu] = name
            self.stack[cpu] = []  # a switch happens outside any interrupt
        elif kind == "irq_handler_entry":
            self.stack.setdefault(cpu, []).append(f"irq {e.get('name', '?')}")
        elif kind == "softirq_entry":
            # "vec=1 [action=TIMER]"
            action = e.get("action", "").rstrip("]") or e.get("vec")
            self.stack.setdefault(cpu, []).append(f"softirq {action}")
        elif self.stack.get(cpu):  # an exit
            self.stack[cpu].pop()

    def split(self, pieces):
        """What held the CPUs of `pieces` ((begin, end, cpu), monotonic ns)
        in them: {name: ns}, None for a holder the trace does not tell. The
        time of no segment (before a CPU's first event, or no longer kept)
        is in none."""
        out = {}
        for a, b, cpu in pieces:
            if b <= a:
                continue
            ends, segments = self.ends.get(cpu, []), self.segments.get(cpu, [])
            for i in range(bisect.bisect_right(ends, a), len(ends)):
                begin, end, name = segments[i]
                if begin >= b:
                    break
                out[name] = out.get(name, 0) + min(end, b) - max(begin, a)
        return out

    def trim(self, low):
        """Forgets the segments that end before `low` (monotonic ns)."""
        for cpu, ends in self.ends.items():
            n = bisect.bisect_left(ends, low)
            if n > 1024:
                del ends[:n], self.segments[cpu][:n]

    def idle_at(self, cpu, t):
        """Whether CPU `cpu` was idle at `t` (monotonic ns); None where no
        idle state of it is known then."""
        state = None
        for when, idle in self.idle.get(cpu, ()):
            if when > t:
                break
            state = idle
        return state


class _Timeline:
    """One periodic thread's recent events, enough for its jobs under way:
    what precedes the timer start that arms the next job to make is let go
    as each job is made.

    How a job is made, and when it is known (the events come in time order,
    so an event that has not come by a given instant comes later):
    see the module's description."""

    def __init__(self, tid, thread, period, offset):
        self.tid, self.thread, self.period, self.offset = tid, thread, period, offset
        self.spans = []      # closed intervals on a CPU: (begin, end, cpu)
        self.since = self.where = None  # the interval on a CPU still open
        self.wakeups = []
        self.starts = []     # timer starts (t, softexpires, hrtimer, cpu); [0] arms job k
        self.timers = set()  # the hrtimers this thread armed
        self.expiries = []   # (hrtimer, t) of those timers
        self.k = 0           # the next job to make
        self.over = False    # a job that can never be made: none after it either

    def switched_in(self, t, cpu):
        self.since, self.where = t, cpu

    def switched_out(self, t, asleep):
        """The switch off a CPU at `t`, into a sleep (`asleep`) or preempted;
        the interval on the CPU it ends, if one was open."""
        if self.since is None:
            return None
        span = (self.since, t, self.where)
        self.spans.append((*span, asleep))
        self.since = self.where = None
        return span

    def low_water(self):
        """No job still to come was woken before this instant (monotonic)."""
        if self.over:
            return float("inf")
        if self.k == 0 or not self.starts:
            return float("-inf")
        # Its timer's start, or its planned instant where that was past.
        return min(self.starts[0][0], self.starts[0][1] - self.offset)

    # The lookups return None where the answer is not known yet; `final`
    # says that the trace has ended, so what has not come never will.

    def _first_wakeup(self, t):
        return next((x for x in self.wakeups if x >= t), None)

    def _switch_in(self, t):
        """The first moment at or after `t` on a CPU, and that CPU."""
        for begin, end, cpu, _ in self.spans:
            if end >= t:
                return (max(begin, t), cpu)
        return None

    def _sleep_after(self, t):
        """The first switch off a CPU into a sleep after `t`."""
        return next((end for _, end, _, asleep in self.spans if asleep and end > t), None)

    def _places(self, begin, started, finished, cpu):
        """Where a job spent `begin` (its planned instant) to `finished`,
        monotonic ns, as pieces (a, b, cpu): before it first ran, on the CPU
        it started on; from then on, on the CPU it ran on, and between two
        intervals on a CPU, on the one it last ran on. (waiting, after)."""
        waiting = [(begin, min(started, finished), cpu)] if started > begin else []
        after, at, where = [], max(begin, started), cpu
        for b, e, c, _ in self.spans:
            b, e = max(b, at), min(e, finished)
            if e <= b:
                continue
            if b > at:
                after.append((at, b, where))
            after.append((b, e, c))
            at, where = e, c
        # A job ends at a switch off a CPU or while on it: its last interval
        # on a CPU reaches its finish.
        return waiting, after

    def _expiry(self, start):
        return next((t for timer, t in self.expiries if timer == start[2] and t >= start[0]),
                    None)

    def _slept(self, i, final):
        """Whether the thread slept on the timer of starts[i]: it went to
        sleep after arming it, before the timer expired and before it armed
        the next. Else the instant was already past: the timer expired while
        it ran, or never fired for it at all (it armed its next sleep first).
        None while none of the three has come."""
        start = self.starts[i]
        out, fired = self._sleep_after(start[0]), self._expiry(start)
        following = self.starts[i + 1][0] if i + 1 < len(self.starts) else None
        if out is None:
            return None if fired is None and following is None and not final else False
        return all(x is None or out <= x for x in (fired, following))

    def _run(self, a, b, final):
        if not final and self.since is not None and self.since < b:
            return None  # still on a CPU since before b
        return sum(max(0, min(end, b) - max(begin, a)) for begin, end, _, _ in self.spans)

    def ready(self, final):
        """The jobs that are known now, in order; at the end, the last ones."""
        while not self.over:
            row = self._next(final)
            if row is None:
                return
            yield row

    def _next(self, final):
        """Job k's row, or None while it is not known. A job that can never
        be made (its events missing) ends the thread's jobs."""
        k, period, offset = self.k, self.period, self.offset
        if len(self.starts) < (1 if k == 0 else 2):
            return self._give_up(final)
        arming = self.starts[0]  # job 0: its next sleep's; else the one armed for job k
        ending = 0 if k == 0 else 1  # the index of the start that ends job k
        fired = None
        if k == 0:
            planned = arming[1] - period
            # The release by the barrier, a little before the instant that it
            # stamps, or the creation of a thread started for the job, after
            # it: the first wake-up from a millisecond before the instant.
            woken = self._first_wakeup(planned - offset - JOB0_LEAD_NS)
            if woken is None:
                return self._give_up(final)
        else:
            planned = arming[1]
            slept = self._slept(0, final)
            if slept is None:
                return None
            fired = self._expiry(arming)
            if slept:
                if fired is None:
                    return self._give_up(final)
                woken = self._first_wakeup(fired)
                if woken is None:
                    if not final:
                        return None
                    woken = fired
            elif fired is not None and fired <= self.starts[1][0]:
                woken = fired  # expired while the thread ran on
            else:
                woken, fired = arming[0], None  # never fired: on at once
        began = self._switch_in(woken)
        if began is None:
            return self._give_up(final)
        slept = self._slept(ending, final)
        if slept is None:
            return None
        finished = self._sleep_after(self.starts[ending][0]) if slept else self.starts[ending][0]
        started, cpu = began
        run = self._run(started, finished, final)
        if run is None:
            return None
        pieces = self._places(planned - offset, started, finished, cpu)
        self.k += 1
        if k > 0:
            self.starts.pop(0)
        self._let_go(self.starts[0][0])
        return {
            "pieces": pieces,  # taken off by stream()
            "thread": self.thread, "tid": self.tid, "cpu": cpu, "job": k,
            "planned_ns": planned,
            "woken_ns": woken + offset, "started_ns": started + offset,
            "finished_ns": finished + offset,
            "run_ns": run,
            "start_delay_ns": started + offset - planned,
            "response_ns": finished + offset - planned,
            "expired_ns": None if fired is None else fired + offset,
        }

    def _give_up(self, final):
        if final:
            self.over = True
        return None

    def _let_go(self, t):
        """Forgets what no job after the one made needs: all before the
        timer start `t` that arms it."""
        self.spans = [s for s in self.spans if s[1] >= t]
        self.wakeups = [x for x in self.wakeups if x >= t]
        self.expiries = [x for x in self.expiries if x[1] >= t]


class JobTable:
    """Rows of jobs kept compactly (a few machine words a job, not a dict),
    in the order of their planned instants once sorted; iterating gives each
    row back as a dict, as stream() made it."""

    FIELDS = COLUMNS + ("expired_ns", "sibling_on_cpu", "siblings_on_cpu", "interference_ns")
    _NONE = -(2 ** 63)  # expired_ns of a job that no timer woke; no interference_ns

    def __init__(self):
        self._columns = [array.array("q") for _ in self.FIELDS]
        self._order = None

    def append(self, row):
        for column, name in zip(self._columns, self.FIELDS):
            value = row.get(name)
            column.append(self._NONE if value is None else int(value))
        self._order = None

    def __len__(self):
        return len(self._columns[0])

    def sort(self):
        """Into the order of planned instants, threads in index order where
        they share one."""
        planned, thread = (self._columns[self.FIELDS.index(c)]
                           for c in ("planned_ns", "thread"))
        self._order = array.array("q", sorted(range(len(self)),
                                              key=lambda i: (planned[i], thread[i])))

    def __iter__(self):
        order = self._order if self._order is not None else range(len(self))
        for i in order:
            row = {name: column[i] for name, column in zip(self.FIELDS, self._columns)}
            if row["expired_ns"] == self._NONE:
                row["expired_ns"] = None
            if row["interference_ns"] == self._NONE:
                del row["interference_ns"]  # a row read without it
            row["sibling_on_cpu"] = bool(row["sibling_on_cpu"])
            yield row


class SpanTable:
    """The periodic threads' intervals on a CPU, kept compactly: (thread,
    begin, end) each, realtime ns, in the order appended."""

    def __init__(self):
        self._columns = [array.array("q") for _ in range(3)]

    def append(self, thread, begin, end):
        for column, value in zip(self._columns, (thread, begin, end)):
            column.append(value)

    def __len__(self):
        return len(self._columns[0])

    def __iter__(self):
        return zip(*self._columns)
