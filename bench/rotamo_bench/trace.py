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

import array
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
           "started_ns", "finished_ns", "run_ns", "wake_delay_ns", "response_ns")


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
    The offset and the spacing are medians of the trace's first SAMPLE
    expiries and instants (the two clocks move apart only where one is set).
    """

    SAMPLE = 1024

    def __init__(self, events, periods_ns, threads=None):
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
        self.offset_ns = int(median(diffs)) if diffs else None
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


def stream(events, summary, periods_ns, cpus=()):
    """Reads the periodic threads' jobs off `events` (in time order) as they
    go by, and yields, as each is known:
      ("span", (tid, begin, end, cpu)): an interval in which a periodic
        thread ran on a CPU, monotonic ns; they never overlap on a thread,
        and one still open at the end of the trace is left out;
      ("job", row): a complete job, a dict of COLUMNS, times in realtime
        ns, a thread's jobs in order. A row also holds where its wake-up
        delay went: `expired_ns`, when its timer fired (None for job 0,
        released by the barrier), `siblings_on_cpu`, the bits (1 << index)
        of the other threads that held the CPU it woke on while it waited for
        it, and `sibling_on_cpu`, whether another of
        the threads held the CPU it woke on while it waited for it.
      ("worst", (thread, entries)) once the events are over: a thread's
        WORST largest wake-up delays of the jobs its timer woke, largest
        first, each split as _keep_worst says. The tasks that held a CPU
        are named on `cpus` alone, whose every switch the trace holds (a
        pinned run's); elsewhere their time is unexplained.
    Memory stays that of the jobs under way, whatever the trace's length."""
    offset = summary.offset_ns
    lines = {tid: _Timeline(tid, thread, periods_ns[thread], offset)
             for tid, thread in summary.threads.items()}
    held = _Holders(lines, cpus)
    worst = {tid: [] for tid in lines}  # heaps of (delay, job, entry)
    closed = []  # every thread's recent spans, (begin, end, cpu, tid), for sibling_on_cpu
    seen = 0

    def made(line, final):
        for row in line.ready(final):
            woken, started = row["woken_ns"] - offset, row["started_ns"] - offset
            # A sibling that held the CPU left it by the time the job started
            # there: its interval is closed.
            mask = 0
            for begin, end, cpu, tid in closed:
                if cpu == row["cpu"] and begin < started and end > woken and tid != row["tid"]:
                    mask |= 1 << lines[tid].thread
            row["siblings_on_cpu"], row["sibling_on_cpu"] = mask, mask != 0
            wait = row.pop("held_by")
            if row["expired_ns"] is not None:
                _keep_worst(worst[row["tid"]], row, wait, held.idle_at(
                    row["cpu"], row["planned_ns"] - offset), offset)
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
            # A span that ended before every job still to come can be woken
            # is no job's sibling.
            low = min(line.low_water() for line in lines.values())
            closed = [s for s in closed if s[1] > low]
    for line in lines.values():
        yield from made(line, True)
    for tid, heap in worst.items():
        yield "worst", (lines[tid].thread, [e for _, _, e in sorted(heap, reverse=True)])


WORST = 5  # the worst wake-ups kept a thread


def _keep_worst(heap, row, wait, idle, offset):
    """Keeps the WORST largest wake-up delays of a thread's jobs woken by
    their timer, each split: planned instant -> timer expiry -> waking -> on
    CPU, with what held the CPU meanwhile (`wait`: names -> ns, and the ns
    no event explains)."""
    def us(ns):
        return int(round(ns / 1000))
    delay = row["wake_delay_ns"]
    if len(heap) == WORST and delay <= heap[0][0]:
        return
    timer = us(row["expired_ns"] - row["planned_ns"])
    waking = us(row["woken_ns"] - row["expired_ns"])
    waiting = us(delay) - timer - waking
    names = {name: us(ns) for name, ns in sorted((wait or {}).items(), key=lambda kv: -kv[1])
             if us(ns) > 0}
    entry = {"job": row["job"], "delay_us": us(delay), "timer_us": timer, "waking_us": waking,
             "waiting_us": waiting, "idle": idle, "held_by": names,
             "unexplained_us": max(0, waiting - sum(names.values()))}
    item = (delay, row["job"], entry)
    if len(heap) < WORST:
        heapq.heappush(heap, item)
    else:
        heapq.heapreplace(heap, item)


class _Holders:
    """What ran on each CPU, as the events go by: the task switched in (by
    name), and on top of it the interrupts and soft interrupts under way;
    and for each periodic thread woken and not yet on a CPU, the time each
    of them held the CPU it was woken on. A wait's names and times go to
    its thread's `waits` (woken instant -> {name: ns}) when it gets a CPU;
    a wait that ends on another CPU than it was woken for is not
    explained, nor is a task's time on a CPU outside `complete`. Each CPU's recent idle states answer idle_at()."""

    IDLE_KEPT = 256  # idle transitions kept a CPU: seconds of them

    def __init__(self, lines, complete=()):
        self.lines = lines
        self.complete = set(complete)  # the CPUs whose every switch is seen
        self.task = {}     # cpu -> the name of the task on it, where known
        self.stack = {}    # cpu -> [names of the interrupts under way]
        self.since = {}    # cpu -> when its holder last changed
        self.waiting = {}  # cpu -> {tid: (woken, {name: ns})}
        self.idle = {}     # cpu -> deque of (t, idle)

    def holder(self, cpu):
        stack = self.stack.get(cpu)
        return stack[-1] if stack else self.task.get(cpu)

    def charge(self, cpu, t):
        name, since = self.holder(cpu), self.since.get(cpu)
        if name is not None and since is not None:
            for _, spent in self.waiting.get(cpu, {}).values():
                spent[name] = spent.get(name, 0) + t - since
        self.since[cpu] = t

    def see(self, e):
        kind, cpu, t = e["kind"], e["cpu"], e["t"]
        if kind == "sched_wakeup" and int(e["pid"]) in self.lines:
            where = int(e.get("target_cpu", cpu))
            self.charge(where, t)
            self.waiting.setdefault(where, {})[int(e["pid"])] = (t, {})
            return
        if kind == "cpu_idle":
            ring = self.idle.setdefault(int(e.get("cpu_id", cpu)), collections.deque(
                maxlen=self.IDLE_KEPT))
            ring.append((t, int(e["state"]) != 4294967295))
            return
        if kind not in IRQ_KINDS and kind != "sched_switch":
            return
        self.charge(cpu, t)
        if kind == "sched_switch":
            into = int(e["next_pid"])
            for waits in self.waiting.values():
                if into in waits:
                    woken, spent = waits.pop(into)
                    # Woken for another CPU: what held this one is not known.
                    mine = waits is self.waiting.get(cpu)
                    self.lines[into].waits[woken] = spent if mine else {}
                    break
            # Elsewhere the next switch may be one the trace does not hold.
            if into in self.lines:  # a sibling, by its index
                name = f"TH {self.lines[into].thread}"
            else:
                name = "idle" if into == 0 else e.get("next_comm", f"task {into}")
            self.task[cpu] = name if cpu in self.complete else None
            self.stack[cpu] = []  # a switch happens outside any interrupt
        elif kind == "irq_handler_entry":
            self.stack.setdefault(cpu, []).append(f"irq {e.get('name', '?')}")
        elif kind == "softirq_entry":
            # "vec=1 [action=TIMER]"
            action = e.get("action", "").rstrip("]") or e.get("vec")
            self.stack.setdefault(cpu, []).append(f"softirq {action}")
        elif self.stack.get(cpu):  # an exit
            self.stack[cpu].pop()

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
        self.waits = {}      # woken -> {name: ns}: what held the CPU until it ran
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
        if self.k == 0:
            return float("-inf")
        return self.starts[0][0]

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
        held_by = self.waits.pop(woken, None)
        self.k += 1
        if k > 0:
            self.starts.pop(0)
        self._let_go(self.starts[0][0])
        return {
            "held_by": held_by,  # taken off by stream()
            "thread": self.thread, "tid": self.tid, "cpu": cpu, "job": k,
            "planned_ns": planned,
            "woken_ns": woken + offset, "started_ns": started + offset,
            "finished_ns": finished + offset,
            "run_ns": run,
            "wake_delay_ns": started + offset - planned,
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
        self.waits = {w: held for w, held in self.waits.items() if w >= t}
        self.expiries = [x for x in self.expiries if x[1] >= t]


class JobTable:
    """Rows of jobs kept compactly (a few machine words a job, not a dict),
    in the order of their planned instants once sorted; iterating gives each
    row back as a dict, as stream() made it."""

    FIELDS = COLUMNS + ("expired_ns", "sibling_on_cpu", "siblings_on_cpu")
    _NONE = -(2 ** 63)  # expired_ns of a job that no timer woke

    def __init__(self):
        self._columns = [array.array("q") for _ in self.FIELDS]
        self._order = None

    def append(self, row):
        for column, name in zip(self._columns, self.FIELDS):
            value = row[name]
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
            row["sibling_on_cpu"] = bool(row["sibling_on_cpu"])
            yield row
