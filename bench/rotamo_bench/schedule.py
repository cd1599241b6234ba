# SPDX-License-Identifier: MIT
"""Records the schedule that the kernel really ran for one rotamo run, or
for a task set of the user's.

Starts the built rotamo (optionally pinned with taskset and under chrt -f),
or with --task the runner bench/taskrun on one CPU, types "s", lets it run,
types "q", and records the scheduler and timer events of its threads with
perf. Writes into the output folder:
  jobs.csv      one row per job (see rotamo_bench/trace.py for the columns)
  trace.json    the run in the Trace Event Format, for ui.perfetto.dev and
                chrome://tracing (see rotamo_bench/trace_events.py)
  schedule.json the figures of schedule.md, computed from the jobs, with
                the run's description and the results version; under
                "tasks" one object a task (figures.task_figures)
  schedule.md   per thread: jobs, median / p99 / max of start delay (the
                planned instant to running), run time and response time,
                and the jobs that finished after the next one was due or
                never finished; on a pinned run what else ran on its CPUs
  schedule.png  titled with what ran and how: each job's response over the
                whole run, then the threads as lanes, each job a bar from
                wake-up to finish, dark where it held a CPU, planned
                instants and missed deadlines marked, in zoomed panels
                around the instants that all the threads share

schedule.md also counts the shared instants finished in priority order and
in wake order. For a run on one CPU under a fixed-priority policy it gives,
per task, the bound of response-time analysis (rotamo_bench/analysis.py)
computed with the run's own largest run time and release jitter beside the
measured worst response, and the missed deadlines: with --fifo, rotamo's
threads share one priority, FIFO among equals; with --stored-priorities the
same task set runs with the priorities that rotamo only stores in effect:
the yardstick (bench/yardstick.cpp) creates its threads SCHED_FIFO 10 +
index, explicitly (rate-monotonic); with --task, --policy says which. Any
other run gets no bound, and a sentence that says why.

Needs perf (Debian's linux-perf) and root or CAP_PERFMON (and, with
--stored-priorities or --task, CAP_SYS_NICE); without them it says what is
missing and exits with status 2.

The output folder is BUILD/bench/schedule unless --out says otherwise.

bench/schedule --help lists the options with their defaults.
"""

import contextlib
import csv
import fractions
import glob
import math
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

from . import contenders as cont
from . import cpuset
from . import docs, doctor, figures, machine, report, results, sweep, tasks, trace, trace_events
from . import driver as drv
from . import options as opt

PERIODS_NS = tasks.PERIODS_NS
EVENTS = ["sched:sched_switch", "sched:sched_wakeup", "sched:sched_wakeup_new",
          "timer:hrtimer_start", "timer:hrtimer_expire_entry",
          # What holds a CPU besides tasks, and its idle states.
          "irq:irq_handler_entry", "irq:irq_handler_exit", "irq:softirq_entry",
          "irq:softirq_exit", "power:cpu_idle"]


def missing_privileges(realtime=None, machine=None):
    """What is missing to record (doctor's recording check) and, where the
    run has real-time threads (`realtime`: what they are, in words), to run
    them; or None."""
    m = machine or doctor.Machine()
    try:
        why = doctor.recording_missing(m)
        if why is None and realtime and not m.has_capability(doctor.CAP_SYS_NICE):
            why = f"{realtime} (SCHED_FIFO) need root or CAP_SYS_NICE"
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


def tracefs_mounted():
    return any(os.path.isdir(os.path.join("/", *place, "events")) for place in doctor.TRACEFS)


def mount_tracefs():
    """As root, mounts tracefs for the run where it is not (perf reads the
    tracepoints there); unmounted after, as every change to the machine."""
    if os.geteuid() == 0 and not tracefs_mounted():
        machine.OWNER.mount("tracefs", os.path.join("/", *doctor.TRACEFS[0]))


def record(args, how, data):
    """Runs `how` (the program with its levers, see launch) under perf;
    returns its pid, its tasks, its printed lines and the realtime ns at
    which "q" was typed."""
    mount_tracefs()
    addr = timer_function_address()
    # A pinned run is recorded on its own CPUs alone: less data, less
    # disturbance.
    # The recording goes into a file every 5 s (DATA.<time>), each read back
    # alone, so that perf's own memory stays that of 5 s whatever the length.
    # No build ids (-B, -N): tracepoints need no binary, and each file's
    # recording then ends without reading every mapping the machine made.
    # No synthesized events of the machine's processes (--synth=no): the
    # trace is read by pid, tid and the tracepoints' own fields, and on a
    # busy machine perf would otherwise read all of /proc again at every
    # switch of file, its memory growing with the processes it has seen.
    argv = ["perf", "record", "-q", *(["-C", args.cpus] if args.cpus else ["-a"]),
            "-k", "monotonic", "--switch-output=5s", "-B", "-N", "--synth=no", "-o", data]
    # The kernel keeps only the scheduler's events of tasks of the program's
    # name (its threads have it from their creation on): a busy machine's
    # other events are never written, nor read back.
    name = os.path.basename(how.argv[0])[:15]
    # On a pinned run every switch of its CPUs, to name what held them.
    filters = {"sched:sched_switch": None if args.cpus else
               f'prev_comm == "{name}" || next_comm == "{name}"',
               "sched:sched_wakeup": f'comm == "{name}"',
               "sched:sched_wakeup_new": f'comm == "{name}"'}
    for ev in EVENTS:
        argv += ["-e", ev]
        if ev.startswith("timer:") and addr:
            argv += ["--filter", f"function == {addr}"]
        elif filters.get(ev):
            argv += ["--filter", filters[ev]]
    # The trace's clock (CLOCK_MONOTONIC) tied to CLOCK_REALTIME, the jobs'
    # own, by the narrowest of many bracketed pairs of reads, before and
    # after the recording.
    pairs = [trace.clock_offset(drv.clock_reads())]
    perf = drv.start(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    time.sleep(1.0)  # perf has its buffers mapped before rotamo starts
    if perf.poll() is not None:
        raise drv.ChildFailed(
            f"perf record failed: {perf.stderr.read().decode().strip()}")
    # On pipes: rotamo's output is block-buffered and read after it ends.
    session = drv.Session(how.argv, pty=False, prefix=how.prefix, preexec=how.preexec())
    session.collect(0.2)  # its threads are at the barrier
    session.check_running()  # a launcher (taskset, chrt) that refused
    # rotamo's threads exist by now (created before the barrier): the tasks
    # whose events are read off the trace.
    tasks = {int(t) for t in os.listdir(f"/proc/{session.pid}/task")}
    session.type("s\n")
    # A program that creates its threads at "s" (the yardstick) has them by
    # now.
    settle = min(0.2, args.seconds)
    session.collect(settle)
    tasks |= {int(t) for t in os.listdir(f"/proc/{session.pid}/task")}
    session.collect(args.seconds - settle)
    # taskrun's "q" may not get its CPU at once under a full load: what it
    # ran holds nothing to write out, and it ends at the run's length.
    ended = drv.realtime_ns()  # the run's end: its jobs are those planned before
    code, _ = session.quit(kill_after=0.2 if args.task else None)
    if args.task and code == -signal.SIGKILL:
        code = 0
    time.sleep(0.1)
    perf.send_signal(signal.SIGINT)
    perf.wait()
    pairs.append(trace.clock_offset(drv.clock_reads()))
    if code != 0:
        raise drv.ChildFailed(f"{os.path.basename(how.argv[0])} exited with {code}")
    # With a prefix, rotamo is the program the prefix execs: the same pid.
    return session.pid, tasks, session.lines, ended, clock_of(pairs)


CLOCK_MOVED_NS = 2000  # the two offsets' difference past which the clock was set


def clock_of(pairs):
    """The offset (realtime - monotonic, ns) of the pairs read before and
    after a recording ((offset, width) each), and, where the realtime
    clock was set meanwhile (they differ by more than CLOCK_MOVED_NS
    besides their widths), what that does, in words; else None."""
    (before, w0), (after, w1) = pairs
    if abs(after - before) <= CLOCK_MOVED_NS + (w0 + w1) // 2:
        return before, None
    return before, (f"the realtime clock was set during the run (by {(after - before) / 1000:+.0f} "
                    "µs): the jobs' times hold the offset from before it")


def trace_lines(data):
    """perf script's text of the recording, its files in turn, a line at a
    time as it comes."""
    for part in sorted(glob.glob(glob.escape(data) + ".*")):
        yield from drv.stream_tool(
            ["perf", "script", "-i", part, "--ns", "-F", "pid,tid,cpu,time,event,trace"])


RUNNER_LINE = re.compile(rb"task (\d+) tid (\d+) priority (\d+)")


def runner_threads(lines):
    """tid -> task index, and task index -> SCHED_FIFO priority, from the
    lines taskrun prints before its release."""
    threads, priorities = {}, {}
    for _, text in lines:
        m = RUNNER_LINE.fullmatch(text)
        if m:
            index, tid, priority = map(int, m.groups())
            threads[tid], priorities[index] = index, priority
    return threads, priorities


def compare(old_path, new_path):
    """The side-by-side table of two stored runs of one task set; one line,
    status 1, where they ran different sets."""
    old, new = results.load_schedule(old_path), results.load_schedule(new_path)
    def shape(res):
        return [(t["C_us"], t["T_us"], t["D_us"]) for t in res["tasks"]]
    if shape(old) != shape(new):
        raise SystemExit(f"{old_path} and {new_path} ran different task sets")
    try:
        return report.render_schedule_compare(old, new, "OLD", "NEW")
    except results.MALFORMED as e:
        raise SystemExit(f"{old_path} or {new_path}: not a schedule.json of bench/schedule "
                         f"({e!r})") from None


def control_of(lines):
    """Where taskrun's main thread ran, in words, from the line it printed;
    None where it said nothing of it."""
    said = next((text.decode() for _, text in lines if text.startswith(b"control ")), None)
    if said is None:
        return None
    if said.startswith("control cpus "):
        return f"taskrun's main thread on CPUs {said.split(' ', 2)[2]}"
    return f"taskrun's main thread on its tasks' CPU ({said.partition(': ')[2]})"


def _edf_line(lines):
    """The line taskrun printed of which EDF it ran ("edf deadline", "edf
    dynamic: WHY"), or ""."""
    return next((text.decode() for _, text in lines if text.startswith(b"edf ")), "")


def edf_kind(lines):
    """Which EDF taskrun ran, from the line it printed: "deadline"
    (SCHED_DEADLINE), "dynamic" (by SCHED_FIFO priorities) or None."""
    said = _edf_line(lines)
    return ("deadline" if said == "edf deadline" else
            "dynamic" if said.startswith("edf dynamic") else None)


def edf_of(lines, partition, task_set=(), terms=None):
    """Which EDF ran, and why, in words: from the line taskrun printed, and
    why there was no partition where there was none. Where the kernel
    refused SCHED_DEADLINE for want of bandwidth, its admission reckoned
    from its terms (`terms`, admission_terms()'s; read here where None)
    for the tasks of `task_set` (analysis.Task in µs) it was asked to admit."""
    said = _edf_line(lines)
    if said == "edf deadline":
        return (f"SCHED_DEADLINE (runtime C + C/50 + 100 µs, at most D; deadline D; period "
                f"T) in an exclusive cpuset partition of CPU {partition.cpu} "
                f"({partition.isolation()})")
    why = said.partition(": ")[2] if partition.made else partition.why
    refused = re.search(r"refused SCHED_DEADLINE for task (\d+)", why)
    if "Device or resource busy" in why and refused and task_set:
        if terms is None:
            terms = admission_terms(doctor.Machine(), partition.cpu)
        why += f" ({admission(task_set, int(refused.group(1)), terms)})"
    return ("dynamic SCHED_FIFO priorities, re-ranked by deadline at every release and "
            f"every job's end (no SCHED_DEADLINE: {why})")


def admission_terms(m, cpu):
    """What the kernel admits deadline tasks on one CPU by: {"rt": (runtime,
    period) of sched_rt_runtime_us / sched_rt_period_us, "fair": the fair
    server's (runtime ns, period ns, where from) or None}."""
    try:
        rt = (m.number("proc", "sys", "kernel", "sched_rt_runtime_us"),
              m.number("proc", "sys", "kernel", "sched_rt_period_us"))
    except (doctor.Missing, doctor.Unreadable):
        rt = None
    return {"rt": rt, "fair": doctor.fair_server_terms(m, [cpu])}


def runtime_us(c, d):
    """The SCHED_DEADLINE runtime that taskrun asks for a task (µs): C with
    a margin, at most its deadline D."""
    return min(d, c + c // 50 + 100)


def admission(task_set, refused, terms):
    """The kernel's admission on the partition's one CPU, in words: what it
    admits (the throttle's ratio, less the fair server's share), what the
    tasks up to `refused` asked, and which term refused them."""
    asked = sum(fractions.Fraction(runtime_us(x.c, x.d), x.t) for x in task_set[:refused + 1])
    tasks_words = (f"task 0 asks {float(asked):.3f} of the CPU" if refused == 0 else
                   f"tasks 0 to {refused} ask {float(asked):.3f} of the CPU")
    tasks_words += " (each its runtime over its period)"
    rt, fair = terms.get("rt"), terms.get("fair")
    if rt is None:
        return f"{tasks_words}; what the kernel admits is not known here"
    runtime, period = rt
    if runtime < 0:
        return (f"{tasks_words}, and sched_rt_runtime_us -1 admits deadline tasks without "
                "limit: the refusal is not the kernel's bandwidth terms")
    ratio = min(fractions.Fraction(1), fractions.Fraction(runtime, period))
    share = fractions.Fraction(fair[0], fair[1]) if fair else fractions.Fraction(0)
    admits = ratio - share
    words = (f"the kernel admits deadline tasks on the CPU up to {float(ratio):.3f} of it "
             f"(sched_rt_runtime_us {runtime} of sched_rt_period_us {period})")
    if fair:
        words += (f" less its fair server's {float(share):.3f} ({fair[0] // 1000} of every "
                  f"{fair[1] // 1000} µs, {fair[2]}): {float(admits):.3f}")
    words += f"; {tasks_words}"
    if asked > ratio:
        return words + ": past the throttle's ratio"
    if asked > admits:
        return words + ": past what the fair server leaves"
    return (words + ": within it by this reckoning, so something else holds deadline "
            "bandwidth on the CPU")


def run_window_end(summary, ended, seconds):
    """Until when (realtime ns) a job's planned instant makes it the run's:
    within `seconds` of the release, and before `ended` (when "q" was
    typed); None for no limit."""
    limits = [x for x in (ended, None if seconds is None or summary.release_ns is None else
                          summary.release_ns + round(seconds * 1e9)) if x is not None]
    return min(limits) if limits else None


def read_jobs(data, spool, pid, tasks, process, out, periods_ns=PERIODS_NS, threads=None,
              ended=None, cpus=(), seconds=None, offset_ns=None, interfering=None):
    """The jobs of the recording `data` (the tasks `tasks` of process
    `pid`; `threads` tid -> index where the program said, else told by
    their periods), in a JobTable, with trace.json written into `out` as
    they are read; with `ended` (realtime ns: when "q" was typed) and
    `seconds`, only the jobs planned before the first of the two ends;
    `offset_ns` ties the trace's clock to the realtime clock (see
    trace.Summary); `interfering` is figures.interfering()'s, for each
    job's interference_ns. Also what trace.stream tells once the events are over:
    {"worst": {thread: wake-ups}, "responses": {thread: responses},
    "intrusions": {name: µs} or None, "until_ns": the run's end (realtime ns,
    or None), "spans": the threads' intervals on a CPU (a trace.SpanTable)},
    what held a CPU named on `cpus`, a pinned run's. perf's text is read once, as it comes, and the process's
    events kept in the file `spool` for the passes that follow, so that
    memory stays flat however long the run."""
    with open(spool, "w") as f:
        summary = trace.Summary(trace.spooled(trace.parse(trace_lines(data), pid, tasks, cpus),
                                              f), periods_ns, threads, offset_ns)
    if summary.offset_ns is None:
        raise SystemExit(f"the trace holds no timer expiry of {process}'s threads")
    ended = run_window_end(summary, ended, seconds)
    rows = trace.JobTable()
    found = {"worst": {}, "responses": {}, "intrusions": None, "until_ns": ended,
             "spans": trace.SpanTable()}
    offset = summary.offset_ns

    def kept(items):
        for kind, item in items:
            if kind in ("worst", "responses"):
                found[kind][item[0]] = item[1]
            elif kind == "intrusions":
                found[kind] = item
            else:
                if kind == "span":
                    tid, begin, end, _ = item
                    found["spans"].append(summary.threads[tid], begin + offset, end + offset)
                yield kind, item
    with drv.output(os.path.join(out, "trace.json")) as f:
        items = kept(trace.stream(trace.unspooled(spool), summary, periods_ns, cpus, ended,
                                  interfering))
        trace_events.write(f, items,
                           trace.unspooled(spool), pid, summary, periods_ns, process,
                           on_job=rows.append, cpus=cpus)
    rows.sort()
    return rows, found


def check_against_printed(rows, lines):
    """Planned instants that differ from what rotamo printed, per thread."""
    printed = {thread: iter(acts) for thread, acts in drv.activations(lines).items()}
    wrong = 0
    for r in rows:  # in planned order, so each thread's jobs in order
        us, _ = next(printed.get(r["thread"], iter(())), (None, None))
        if us is not None:
            wrong += r["planned_ns"] // 1000 % 1000000 != us
    return wrong


def write_csv(path, rows):
    with drv.output(path, newline="") as f:
        w = csv.DictWriter(f, fieldnames=trace.COLUMNS, extrasaction="ignore")
        w.writeheader()
        w.writerows(rows)


def launch(args, partition=None):
    """rotamo, or with --stored-priorities the yardstick with the priorities
    that rotamo only stores in effect, or with --task the runner (in the
    exclusive cpuset `partition` where --policy edf made one), with the
    levers that the options ask for applied, as contenders.py declares them.
    Exits with one line where the build lacks the program."""
    levers = [(key, value) for key, value in (
        ("pin", args.cpus), ("fifo", args.fifo), ("slack", args.slack_ns),
        ("awake", args.cpus_awake or None),
        ("unthrottled", getattr(args, "rt_unthrottled", False) or None)) if value]
    if args.task:
        # It ends itself a second after the run, whatever the load. EDF
        # under SCHED_DEADLINE needs the CPU's partition; without one, EDF by
        # dynamic priorities.
        policy = args.policy
        if policy == "edf" and not (partition and partition.made):
            policy = "edf-dynamic"
        # Its main thread, which waits for the commands (and under
        # edf-dynamic ranks the tasks), leaves their CPU for the tool's.
        control = (["--control-cpus", opt.listing(args.tool_cpus)]
                   if getattr(args, "tool_cpus", None) else [])
        if control and policy == "edf" and partition.rest_tasks:
            # In the partition's cpuset, the CPU alone: out through the sibling's.
            control += ["--control-cpuset", partition.rest_tasks]
        how = cont.launch("taskrun", [
            drv.built_program(args.build, "taskrun"), "--policy", policy,
            "--seconds", str(math.ceil(args.seconds)), *control,
            *args.task_set.argv()], levers)
        if policy == "edf":
            how.preexecs.append(partition.join())
        return how
    if args.stored_priorities:
        return cont.launch("yardstick", [drv.built_program(args.build, "yardstick"),
                                         "--stored-priorities"], levers)
    return cont.launch("rotamo", [drv.built_program(args.build, "rotamo")], levers)


def keep_off(cpus):
    """Moves this process (and so perf, gnuplot and whatever else it starts;
    the run's program sets its own CPUs with taskset) off the measured
    `cpus`, so that the tool never takes their time from the run. The CPUs
    the tool keeps, or None where it may use no other."""
    allowed = os.sched_getaffinity(0)
    rest = allowed - set(cpus)
    if not rest:
        return None
    os.sched_setaffinity(0, rest)
    return rest


def cpus_available(args):
    """How many CPUs the run can use: its --cpus, else those this process
    (and so the run) may use."""
    return len(opt.cpus_of(args.cpus)) if args.cpus else len(os.sched_getaffinity(0))


def model_of(args):
    """The analysis model of the run's policy; None where it has none."""
    if args.task:
        return args.policy
    if args.stored_priorities:
        return "rm"
    return "one-priority" if args.fifo else None


def describe_run(args):
    """How the task set was run, in words, for schedule.md."""
    how = []
    if args.task:
        how.append(f"taskrun, {POLICY_WORDS[args.policy]}"
                   + (f" by {args.edf_ran}" if getattr(args, "edf_ran", None) else ""))
    if args.stored_priorities:
        how.append("its stored priorities in effect (the yardstick: SCHED_FIFO 10, 11, 12, "
                   "explicit)")
    if args.cpus:
        how.append(f"pinned with taskset -c {args.cpus}"
                   + (" (a CPU chosen for it)" if args.cpu_chosen else ""))
        how.append(f"the tool itself (perf too) on CPUs {opt.listing(args.tool_cpus)}"
                   if args.tool_cpus else
                   f"the tool itself shares CPUs {args.cpus} with the run: this process may "
                   "use no other")
    if getattr(args, "control", None):
        how.append(args.control)
    if args.fifo:
        how.append(f"under chrt -f {args.fifo}")
    if args.slack_ns:
        how.append(f"timer slack {args.slack_ns} ns")
    if args.cpus_awake:
        how.append("CPUs held out of deep idle")
    if args.rt_unthrottled:
        how.append("real-time throttling lifted")
    return how


# The policies of --task, the analysis model of each, and each in words.
POLICY_WORDS = {"rm": "SCHED_FIFO priorities in rate-monotonic order",
                "dm": "SCHED_FIFO priorities in deadline-monotonic order",
                "one-priority": "one SCHED_FIFO priority, FIFO among equals",
                "edf": "earliest deadline first"}
MAX_TASKS = 16
# The shortest period of a task that bench/schedule runs: below it a job's
# wake-up alone may outlast the period.
MIN_PERIOD_US = 200


def declared_tasks(args, priorities):
    """The run's task set for figures.task_figures: rotamo's threads, or the
    tasks of --task, with the SCHED_FIFO priority each ran at (None under
    SCHED_OTHER)."""
    if args.task:
        # Under EDF no task has a priority of its own.
        return [{"task": i, "T_ns": x.t * 1000, "C_us": x.c, "D_ns": x.d * 1000,
                 "priority": None if args.policy == "edf" else priorities.get(i)}
                for i, x in enumerate(args.task_set)]
    return [{"task": i, "T_ns": PERIODS_NS[i], "C_us": None,
             "priority": 10 + i if args.stored_priorities else args.fifo}
            for i in sorted(PERIODS_NS)]


def check_task_set(ap, args):
    """The checks of --task that no single value shows: one usage line
    (status 2) before anything starts. Without --cpus, the run is pinned to
    one CPU this process may use, the last."""
    args.cpu_chosen = False
    if not args.task:
        args.task_set = None
        for given, option in ((args.policy != "rm", "--policy"),
                              (args.overload, "--overload"), (args.sweep, "--sweep")):
            if given:
                ap.error(f"{option} applies to a run of --task only")
        return
    for given, option in ((args.stored_priorities, "--stored-priorities"),
                          (args.fifo, "--fifo")):
        if given:
            ap.error(f"--task runs its own priorities: leave out {option}")
    for x in args.task:
        if x.j:
            ap.error(f"--task {x.c},{x.t},{x.j}: a task to run is released at its planned "
                     "instants; its release jitter is what the run measures, so leave out J")
    if len(args.task) > MAX_TASKS:
        ap.error(f"--task: {len(args.task)} tasks; at most {MAX_TASKS}")
    args.task_set = tasks.TaskSet(args.task, args.policy)
    factors = args.sweep or [1]
    u = max(factors) * sum(fractions.Fraction(x.c, x.t) for x in args.task)
    if u > 1 and not args.overload:
        ap.error(f"--task: the set loads one CPU past 1 (U = {float(u):.4f}"
                 + (" at the sweep's largest factor" if args.sweep else "")
                 + "); --overload runs it anyway")
    if args.cpus is None:
        args.cpus, args.cpu_chosen = str(max(os.sched_getaffinity(0))), True
    elif len(opt.cpus_of(args.cpus)) != 1:
        ap.error(f"--cpus {args.cpus}: a run of --task needs one CPU")
    for x in args.task:
        if x.t < MIN_PERIOD_US:
            ap.error(f"--task {x.c},{x.t}: a period of {x.t} µs is shorter than a wake-up "
                     f"alone may take (tens of µs), so its jobs cannot run as given; at least "
                     f"{MIN_PERIOD_US} µs (a bare number is µs: {x.c}ms,{x.t}ms says ms)")


NEEDS = """needs: perf (Debian's linux-perf) and root or CAP_PERFMON (with
--stored-priorities or --task also CAP_SYS_NICE), a build (--build; the
yardstick for --stored-priorities, taskrun for --task), and gnuplot for the
chart. Under sudo what it writes is the user's."""


def main(argv=None, prog=None):
    ap = opt.Parser(__doc__, prog=prog, epilog=NEEDS, formatter_class=drv.Help)
    ap.add_argument("--seconds", type=opt.positive_seconds, default=5, metavar="S",
                    help="length of the run, more than 0, at most a day")
    ap.add_argument("--out", metavar="DIR", help="the output folder (default: BUILD/bench/schedule)")
    ap.add_argument("--cpus", type=opt.cpu_list, metavar="LIST",
                    help="pin the run with taskset -c LIST, e.g. 0 or 0-3 (CPUs this process "
                         "may use)")
    ap.add_argument("--fifo", type=opt.fifo_priority, metavar="PRIO",
                    help="run under chrt -f PRIO (1 to 99)")
    ap.add_argument("--slack-ns", type=opt.at_least(1, "a timer slack", opt.MAX_SLACK_NS),
                    metavar="N", help="start rotamo with a timer slack of N ns, 1 to "
                                      f"{opt.MAX_SLACK_NS} (its threads inherit it)")
    ap.add_argument("--cpus-awake", action="store_true",
                    help="hold /dev/cpu_dma_latency at 0 during the run")
    ap.add_argument("--stored-priorities", action="store_true",
                    help="run the task set with its stored priorities in effect: the "
                         "yardstick's threads SCHED_FIFO 10 + index (root or CAP_SYS_NICE)")
    ap.add_argument("--task", type=opt.run_task, action="append", metavar="C,T[,d=D]",
                    help="run a task set of your own instead (repeat it, up to 16): run time "
                         "C, period T and relative deadline D (T unless given), in µs unless "
                         "a unit says (10ms, 500us), C >= 0, 0 < D <= T, each at most an "
                         "hour; one thread a task, on one CPU, SCHED_FIFO (root or "
                         "CAP_SYS_NICE); the same --task as bench/analyse, without J")
    ap.add_argument("--policy", type=opt.policy, default="rm",
                    help="with --task: rm, priorities in rate-monotonic order (ties: the "
                         "task given first); dm, in deadline-monotonic order; one-priority, "
                         "one priority for all; or edf, earliest deadline first "
                         "(SCHED_DEADLINE with deadline D in an exclusive cpuset partition "
                         "of the CPU where the kernel admits it, else by dynamic priorities)")
    ap.add_argument("--sweep", type=opt.sweep, metavar="LO,HI,N",
                    help="with --task: run the set N times, every C scaled by N factors "
                         "evenly from LO to HI (rounded to µs), one after another on the "
                         "same CPU, each run --seconds long (whole hyperperiods at least); "
                         "writes sweep.json, sweep.md and sweep.png, each run's files in a "
                         "folder of its own")
    ap.add_argument("--overload", action="store_true",
                    help="with --task: run a set that loads the CPU past 1 (its misses "
                         "are the lesson)")
    ap.add_argument("--rt-unthrottled", action="store_true",
                    help="lift real-time throttling for the run (sched_rt_runtime_us -1, "
                         "root; put back after it), for a set that needs more of the CPU "
                         "than the throttle's share")
    ap.add_argument("--compare", nargs=2, metavar=("OLD", "NEW"),
                    help="print two stored runs of one task set side by side (their "
                         "schedule.json, or the folders that hold them) and run nothing")
    ap.add_argument("--build", metavar="DIR", default=os.path.join(docs.ROOT, "build"),
                    help="the build folder whose rotamo is run")
    ap.add_argument("--docs", "--readme", metavar="NAME", dest="docs",
                    help="for maintainers: make this the reference run NAME (its files "
                         "into bench/results/schedule-NAME/, schedule.md into the "
                         "document that holds the marker lines of \"bench/schedule NAME\")")
    args = ap.parse_args(opt.values_attached(sys.argv[1:] if argv is None else argv))
    if args.compare:
        print(compare(*args.compare), end="")
        return
    if args.docs and not docs.holder(f"bench/schedule {args.docs}"):
        ap.error(f"--docs {args.docs}: no document holds the marker lines of "
                 f"\"bench/schedule {args.docs}\" (" + ", ".join(docs.names("bench/schedule"))
                 + " do)")
    check_task_set(ap, args)
    launch(args)  # a missing build is said before anything is made
    if args.docs:
        args.out = os.path.join(docs.ROOT, "bench", "results", f"schedule-{args.docs}")
    args.out = args.out or os.path.join(os.path.abspath(args.build), "bench", "schedule")
    why = missing_privileges("the tasks of --task" if args.task else
                             "the stored priorities in effect" if args.stored_priorities
                             else None)
    if why:
        print(f"{prog or 'schedule'}: {why}", file=sys.stderr)
        sys.exit(2)
    # One run measures the machine at a time (and changes it, as root).
    machine.OWNER.acquire(machine.say)
    args.tool_cpus = keep_off(opt.cpus_of(args.cpus)) if args.cpus else None
    drv.makedirs(args.out)
    if args.sweep:
        # A reference sweep keeps its own files alone; its runs' go.
        with tempfile.TemporaryDirectory() if args.docs else contextlib.nullcontext() as runs:
            md, no_chart = sweep.run_sweep(args, measure, runs)
        drv.give_to_user(args.out)
        if args.docs:
            chart = os.path.join(args.out, "sweep.png")
            docs.rewrite(f"bench/schedule {args.docs}", lambda doc_dir: md + report.chart_line(
                os.path.relpath(chart, doc_dir), "the sweep", no_chart))
        return
    md, no_chart = measure(args, args.out)
    print(md + report.chart_line(os.path.join(args.out, "schedule.png"),
                                 "the schedule of that run", no_chart), end="")
    drv.give_to_user(args.out)
    if args.docs:
        chart = os.path.join(args.out, "schedule.png")
        docs.rewrite(f"bench/schedule {args.docs}", lambda doc_dir: md + report.chart_line(
            os.path.relpath(chart, doc_dir), "the schedule of that run", no_chart))


def measure(args, out):
    """One recorded run of the program that `args` asks for (its task set
    `args.task_set` where it has one), its files written into `out`:
    jobs.csv, trace.json, schedule.json, schedule.md and schedule.png.
    Returns schedule.md's text and why there is no chart (None where there
    is one)."""
    edf = bool(args.task) and args.policy == "edf"
    with tempfile.TemporaryDirectory() as tmp:
        # The CPU's partition lasts as long as the recording, and goes on
        # every path out of it.
        with cpuset.ExclusiveCpu(args.cpus) if edf else contextlib.nullcontext() as partition:
            how = launch(args, partition)
            data = os.path.join(tmp, "perf.data")
            with how.held():
                pid, tasks_seen, lines, ended, (offset, clock_note) = record(args, how, data)
            args.edf_ran = edf_of(lines, partition, args.task_set.tasks) if edf else None
        args.control = control_of(lines) if args.task else None
        threads, priorities = runner_threads(lines) if args.task else (None, {})
        # The threads taskrun named are the run's, whenever they were listed.
        tasks_seen |= set(threads or ())
        task_set = declared_tasks(args, priorities)
        periods_ns = {x["task"]: x["T_ns"] for x in task_set}
        rows, found = read_jobs(data, os.path.join(tmp, "events"), pid, tasks_seen,
                                os.path.basename(how.argv[0]), out, periods_ns, threads,
                                ended, opt.cpus_of(args.cpus) if args.cpus else (),
                                args.seconds, offset, figures.interfering(task_set))
    wrong = None if args.task else check_against_printed(rows, lines)
    write_csv(os.path.join(out, "jobs.csv"), rows)
    run = {"how": describe_run(args), "seconds": args.seconds, "jobs": len(rows),
           "lines": None if args.task else len(lines), "wrong": wrong,
           "stored": args.stored_priorities,
           "program": args.task_set.words() if args.task else None,
           "edf": edf_kind(lines) if edf else None,
           "doctor": doctor.checks()}
    if clock_note:
        run["how"].append(clock_note)
    figs = figures.schedule_figures(rows, task_set, cpus_available(args), model_of(args),
                                    run["doctor"], found, complete=bool(args.cpus))
    figs["asked"] = (figures.asked_figures(args.task_set.tasks, args.policy, runtime_us)
                     if args.task else None)
    results.save_schedule(os.path.join(out, "schedule.json"), run, figs)
    no_chart = report.plot_schedule(out, rows, run, periods_ns, found["spans"],
                                    figs["summary"], figures.deadlines_of(task_set))
    md = report.render_schedule(run, figs, periods_ns)
    with drv.output(os.path.join(out, "schedule.md")) as f:
        f.write(md + report.chart_line("schedule.png", "the schedule of that run", no_chart))
    if no_chart is not None:
        drv.remove_earlier(os.path.join(out, "schedule.png"))
    return md, no_chart
