# SPDX-License-Identifier: MIT
"""bench/doctor: what this machine does to timing. Each check reads the
kernel's files under a root (/ by default: ROOT/proc, ROOT/sys, ROOT/dev)
and gives a value, a verdict and one line of advice:
  ok    nothing here moves the figures;
  warn  the figures are made worse or invalid by it, or a tool cannot run;
  info  worth knowing; also any check whose files are not available here.

The checks: preemption, virtualisation, governor, idle-states, timer-slack,
rt-throttling, perf-paranoid, recording, rt-priority, isolated-cpus,
left-changed.
"""

import fractions
import glob
import os
import re
import shutil
import stat

from . import machine

VERDICTS = ("ok", "warn", "info")
NOT_HERE = "not available here"

CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH = 1, 2
CAP_SYS_ADMIN, CAP_SYS_NICE, CAP_PERFMON = 21, 23, 38

# Where tracefs is mounted, newest place first, and the tracepoint that
# bench/schedule records first.
TRACEFS = (("sys", "kernel", "tracing"), ("sys", "kernel", "debug", "tracing"))
TRACEPOINT = ("events", "sched", "sched_switch")

# An idle state whose exit latency passes this (us) delays a wake-up visibly.
DEEP_IDLE_US = 10


class Missing(Exception):
    """A file a check needs is not there (or not readable)."""


class Unreadable(Exception):
    """A file a check needs holds something else than it should."""


class Machine:
    """The kernel's files under `root`; `which` finds a program (as
    shutil.which), so that a test can say which programs there are."""

    def __init__(self, root="/", which=shutil.which):
        self.root = root
        self.which = which

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def read(self, *parts):
        try:
            with open(self.path(*parts)) as f:
                return f.read().strip()
        except OSError:
            raise Missing(os.path.join(*parts)) from None

    def read_or(self, default, *parts):
        try:
            return self.read(*parts)
        except Missing:
            return default

    def number(self, *parts):
        """The whole number a file holds."""
        text = self.read(*parts)
        try:
            return int(text)
        except ValueError:
            raise Unreadable(f"{os.path.join(*parts)} holds {text[:40]!r}, not a number") \
                from None

    def glob(self, *parts):
        return sorted(glob.glob(self.path(*parts)))

    def identity(self):
        """The effective uid and gid, the supplementary groups and CapEff of
        this process (proc/self/status): the ids the kernel checks access by."""
        fields = dict(line.split(":", 1) for line in self.read("proc", "self", "status")
                      .splitlines() if ":" in line)
        try:
            return (int(fields["Uid"].split()[1]), int(fields.get("Gid", "0 0").split()[1]),
                    {int(g) for g in fields.get("Groups", "").split()},
                    int(fields["CapEff"].strip(), 16))
        except (KeyError, ValueError, IndexError):
            raise Missing("proc/self/status") from None

    def status(self):
        """The effective uid and CapEff of this process."""
        uid, _, _, caps = self.identity()
        return uid, caps

    def has_capability(self, bit):
        uid, caps = self.status()
        return uid == 0 or bool(caps >> bit & 1)

    def may_enter(self, *parts):
        """Whether this process may list and enter the folder `parts` and
        every folder on the way to it below the root, by its ids and the
        folders' modes (as the kernel decides; root and CAP_DAC_OVERRIDE pass)."""
        uid, gid, groups, caps = self.identity()
        if uid == 0 or caps >> CAP_DAC_OVERRIDE & 1:
            return True
        for depth in range(1, len(parts) + 1):
            try:
                st = os.stat(self.path(*parts[:depth]))
            except OSError:
                return False
            if st.st_uid == uid:
                bits = st.st_mode >> 6
            elif st.st_gid == gid or st.st_gid in groups:
                bits = st.st_mode >> 3
            else:
                bits = st.st_mode
            needed = 5 if depth == len(parts) else 1
            if caps >> CAP_DAC_READ_SEARCH & 1:
                needed = 0
            if bits & needed != needed or not stat.S_ISDIR(st.st_mode):
                return False
        return True


def check(name):
    def register(f):
        f.check_name = name
        CHECKS.append(f)
        return f
    return register


CHECKS = []


# What each running preemption mode means for a wake-up.
PREEMPT_MODES = {
    "none": "the kernel is never preempted: a woken thread waits until the running task "
            "leaves the kernel or sleeps (hundreds of µs behind an exiting program)",
    "voluntary": "the kernel is preempted at its explicit points only: a woken thread may "
                 "wait for a long kernel section",
    "full": "the kernel is preempted but where it disables preemption: a woken thread waits "
            "for those sections only",
    "lazy": "the kernel is preempted at the next tick for ordinary tasks, at once for "
            "real-time ones",
}


def running_preemption(m, version):
    """The preemption mode the kernel runs: the word in parentheses in
    debugfs's sched/preempt, else preempt= on its command line, else the one
    its build fixes; None where a PREEMPT_DYNAMIC build does not say."""
    listed = m.read_or("", "sys", "kernel", "debug", "sched", "preempt")
    for word in listed.split():
        if word.startswith("(") and word.endswith(")"):
            return word[1:-1]
    for word in m.read_or("", "proc", "cmdline").split():
        if word.startswith("preempt="):
            return word.split("=", 1)[1]
    if "PREEMPT_DYNAMIC" in version:
        return None
    if "PREEMPT " in version + " " or version.rstrip().endswith("PREEMPT"):
        return "full"
    return "voluntary" if "PREEMPT_VOLUNTARY" in version else "none"


@check("preemption")
def preemption(m):
    realtime = m.read_or("", "sys", "kernel", "realtime")
    version = m.read("proc", "version")
    if realtime == "1" or "PREEMPT_RT" in version:
        return "PREEMPT_RT", "ok", "a real-time kernel: wake-ups are bounded"
    model = ("PREEMPT_DYNAMIC" if "PREEMPT_DYNAMIC" in version
             else "PREEMPT" if "PREEMPT" in version else "no forced preemption")
    mode = running_preemption(m, version)
    if mode is None:
        return (f"{model}, running mode unknown", "warn",
                "not a real-time kernel; the mode it runs is in /sys/kernel/debug/sched/preempt "
                "(mount debugfs) or preempt= on its command line; Debian's linux-image-rt-* "
                "bounds wake-ups")
    meaning = PREEMPT_MODES.get(mode, f"an unknown mode {mode!r}")
    return (f"{model}, running {mode}", "warn",
            f"not a real-time kernel: {meaning}; Debian's linux-image-rt-* bounds that")


@check("virtualisation")
def virtualisation(m):
    flags = [line for line in m.read("proc", "cpuinfo").splitlines()
             if line.startswith("flags")]
    if not flags:
        raise Missing("proc/cpuinfo flags")
    if any("hypervisor" in line.split() for line in flags):
        return ("virtual machine", "warn",
                "the host schedules this machine's CPUs: its delays add to every wake-up")
    return "bare metal", "ok", "no hypervisor flag"


@check("governor")
def governor(m):
    files = m.glob("sys", "devices", "system", "cpu", "cpu[0-9]*", "cpufreq",
                   "scaling_governor")
    if not files:
        raise Missing("cpufreq")
    found = sorted({m.read(f) for f in files})
    if found == ["performance"]:
        return "performance", "ok", "the CPUs stay at their speed"
    return (", ".join(found), "warn",
            "the CPUs slow down when idle and speed up late: set the governor to "
            "performance (cpupower frequency-set -g performance)")


@check("idle-states")
def idle_states(m):
    states = m.glob("sys", "devices", "system", "cpu", "cpu0", "cpuidle", "state[0-9]*")
    if not states:
        raise Missing("cpuidle")
    listed, deepest = [], 0
    for s in states:
        name = m.read_or("?", s, "name")
        try:
            latency = m.number(s, "latency")
        except Missing:
            latency = 0
        listed.append(f"{name} {latency} µs")
        deepest = max(deepest, latency)
    value = ", ".join(listed)
    if deepest <= DEEP_IDLE_US:
        return value, "ok", "no idle state slow to leave"
    holdable = os.access(m.path("dev", "cpu_dma_latency"), os.W_OK)
    if holdable:
        return (value, "info", f"states up to {deepest} µs to leave: --cpus-awake holds "
                "them off through /dev/cpu_dma_latency")
    return (value, "warn", f"states up to {deepest} µs to leave, and /dev/cpu_dma_latency "
            "cannot hold them off for this user")


@check("timer-slack")
def timer_slack(m):
    ns = m.number("proc", "self", "timerslack_ns")
    value = f"{ns} ns"
    if ns <= 1000:
        return value, "ok", "the threads' sleeps end within a microsecond of their instants"
    verdict = "info" if ns <= 50000 else "warn"
    return (value, verdict, f"the threads inherit it: each sleep may end up to {ns / 1000:g} "
            "µs late by design; bench/schedule --slack-ns 1 lowers it")


@check("rt-throttling")
def rt_throttling(m):
    runtime = m.number("proc", "sys", "kernel", "sched_rt_runtime_us")
    try:
        period = m.number("proc", "sys", "kernel", "sched_rt_period_us")
    except Missing:
        period = 1000000
    value = f"{runtime} of {period} µs"
    unlimited = runtime < 0 or runtime >= period  # the whole period is no limit, as -1
    fair = fair_server_terms(m)
    if fair is not None:
        # Real-time bandwidth control gave way to the fair servers (6.12).
        f_runtime, f_period, source = fair
        said = ("this kernel holds real-time threads back only through its fair servers, "
                f"which run a waiting normal task for {f_runtime // 1000} of every "
                f"{f_period // 1000} µs of a CPU ({source}); this value bounds the admission "
                "of deadline tasks, the fair servers' share counted among them")
        if runtime < 0:
            said += ": -1 admits deadline tasks without limit"
        else:
            share = max(0, min(1, runtime / period) - f_runtime / f_period)
            said += f": deadline tasks get up to {share:.3f} of a CPU"
        if unlimited:
            return (("off" if runtime < 0 else f"{value}: no limit") + " (fair servers)",
                    "warn", said)
        return f"{value} (fair servers)", "info", said
    if unlimited:
        return ("off" if runtime < 0 else f"{value}: no limit", "warn",
                "real-time threads are never throttled: a runaway one holds its CPU "
                "for good (sched_rt_runtime_us 950000 is the kernel's default)")
    if runtime * 2 >= period:
        return (value, "ok", "real-time threads are throttled only past "
                f"{100 * runtime / period:g} % of a CPU")
    return (value, "warn", "real-time threads are throttled early: SCHED_FIFO runs may be "
            "stopped in the middle of a job")


def fair_servers(m):
    """Whether the kernel runs normal tasks by fair servers (deadline
    servers of each CPU, Linux 6.12 and later): debugfs shows them, or the
    kernel's version says so."""
    if os.path.isdir(m.path("sys", "kernel", "debug", "sched", "fair_server")):
        return True
    found = re.match(r"Linux version (\d+)\.(\d+)", m.read_or("", "proc", "version"))
    return bool(found) and (int(found.group(1)), int(found.group(2))) >= (6, 12)


# The fair server's runtime and period (ns) that a kernel starts each CPU
# with.
FAIR_SERVER_DEFAULT = (50000000, 1000000000)


def fair_server_terms(m, cpus=None):
    """The fair servers' runtime and period (ns) of the CPUs `cpus` (all
    where None), as (runtime, period, where from): the largest share among
    them as debugfs sched/fair_server/cpuN gives it, or where it cannot be
    read the kernel's default, said as such with why. None on a kernel
    without fair servers."""
    if not fair_servers(m):
        return None
    base = ("sys", "kernel", "debug", "sched", "fair_server")
    found, why = [], None
    names = ([f"cpu{c}" for c in cpus] if cpus is not None else
             [os.path.basename(p) for p in m.glob(*base, "cpu*")])
    for name in names:
        try:
            runtime, period = (m.number(*base, name, "runtime"),
                               m.number(*base, name, "period"))
            if period <= 0 or runtime < 0:
                raise Unreadable(f"{os.path.join(*base, name)}: runtime {runtime} of "
                                 f"period {period}")
            found.append((runtime, period))
        except (Missing, Unreadable) as e:
            why = e
            break
    if found and why is None:
        runtime, period = max(found, key=lambda rp: fractions.Fraction(*rp))
        return runtime, period, "debugfs sched/fair_server"
    path = m.path(*base)
    if not os.path.isdir(path):
        why = "debugfs is not mounted"
    elif why is None:
        why = "no CPU's server is listed"
    elif isinstance(why, Missing):
        why = f"{why}: {_unreadable(m.path(str(why)))}"
    return (*FAIR_SERVER_DEFAULT, f"the kernel's default, not read: {why}")


def _unreadable(path):
    """Why the file `path` cannot be read, in words."""
    try:
        with open(path) as f:
            f.read()
    except OSError as e:
        return e.strerror or "not readable"
    return "not readable"


def throttle_share(found):
    """The share of a CPU past which real-time threads are throttled, from
    the findings of rt-throttling (a fraction; None where it is off or was
    not read)."""
    for c in found:
        if c["name"] == "rt-throttling":
            m = re.fullmatch(r"(\d+) of (\d+) µs", c["value"])
            return int(m.group(1)) / int(m.group(2)) if m else None
    return None


# What each perf_event_paranoid level leaves a user without CAP_PERFMON.
PARANOID_LEVELS = {
    -1: "a user without CAP_PERFMON may open every event, raw tracepoints included",
    0: "a user without CAP_PERFMON may open CPU-wide events, not raw tracepoints",
    1: "a user without CAP_PERFMON may open the events of its own processes, the "
       "kernel's part included",
    2: "a user without CAP_PERFMON may open the user-space events of its own processes "
       "only",
    3: "a user without CAP_PERFMON may open no event at all (Debian's level 3)",
}


@check("perf-paranoid")
def perf_paranoid(m):
    level = m.number("proc", "sys", "kernel", "perf_event_paranoid")
    return (str(level), "info", f"{PARANOID_LEVELS[max(-1, min(level, 3))]}; whether "
            "bench/schedule can record is the recording check")


def recording_missing(m):
    """Why this user cannot record the scheduler's events system-wide (perf
    record -a -e sched:sched_switch, as bench/schedule does), or None where
    it can: perf installed; root, CAP_PERFMON or CAP_SYS_ADMIN, or
    perf_event_paranoid -1; and the tracepoints under tracefs readable."""
    if not m.which("perf"):
        return "perf is missing: install the Debian package linux-perf (scripts/setup bench)"
    uid, _, _, caps = m.identity()
    try:
        level = m.number("proc", "sys", "kernel", "perf_event_paranoid")
    except Missing:
        level = 2
    if not (uid == 0 or caps >> CAP_PERFMON & 1 or caps >> CAP_SYS_ADMIN & 1 or level <= -1):
        return ("recording the scheduler's events needs root or CAP_PERFMON (or "
                "perf_event_paranoid -1)")
    for place in (t for t in TRACEFS if os.path.isdir(m.path(*t))):
        # A tracefs of root's alone hides even whether its events are there.
        if m.may_enter(*place) and not os.path.isdir(m.path(*place, "events")):
            continue  # a mount point with nothing mounted
        if not m.may_enter(*place, *TRACEPOINT):
            return (f"/{'/'.join(place + TRACEPOINT)} is not readable for this user "
                    "(tracefs is root's): run as root (sudo), or mount tracefs for a group "
                    f"of this user's (mount -o remount,mode=750,gid=GROUP /{'/'.join(place)})")
        return None
    if uid == 0 and os.path.isdir(m.path(*TRACEFS[0])):
        return None  # bench/schedule mounts tracefs for its run, and unmounts it after
    return ("no tracefs with the kernel's tracepoints: mount it "
            "(mount -t tracefs nodev /sys/kernel/tracing), or run as root")


@check("recording")
def recording(m):
    why = recording_missing(m)
    if why is None:
        return "possible", "ok", "this user may record the scheduler's events (bench/schedule)"
    return "not possible", "warn", why


def _rtprio_limit(m):
    """The soft RLIMIT_RTPRIO: a number, "unlimited", or 0 where none is said."""
    for line in m.read_or("", "proc", "self", "limits").splitlines():
        if line.startswith("Max realtime priority"):
            soft = line.split()[3]
            if soft == "unlimited":
                return soft
            if not soft.isdigit():
                raise Unreadable(f"proc/self/limits: the realtime priority {soft!r}")
            return int(soft)
    return 0


@check("rt-priority")
def rt_priority(m):
    uid, caps = m.status()
    limit = _rtprio_limit(m)
    if uid == 0:
        value = "root"
    elif caps >> CAP_SYS_NICE & 1:
        value = "CAP_SYS_NICE"
    elif limit == "unlimited" or limit > 0:
        value = f"RLIMIT_RTPRIO {limit}"
    else:
        return ("none", "warn", "this user may not use SCHED_FIFO: the real-time rows are "
                "left out (root, CAP_SYS_NICE or an rtprio limit in limits.conf)")
    return value, "ok", "this user may use SCHED_FIFO (chrt, --fifo, --stored-priorities)"


@check("isolated-cpus")
def isolated_cpus(m):
    isolated = m.read("sys", "devices", "system", "cpu", "isolated")
    nohz = m.read_or("", "sys", "devices", "system", "cpu", "nohz_full")
    if nohz == "(null)":
        nohz = ""
    value = f"isolated: {isolated or 'none'}; nohz_full: {nohz or 'none'}"
    if isolated:
        return value, "info", f"pin the run to them: bench/schedule --cpus {isolated}"
    return value, "info", "no CPU is kept free of other work (isolcpus= on the kernel line)"


@check("left-changed")
def left_changed(m):
    """What a bench run that is gone left on the machine: its record of
    changes, and cpusets of its name."""
    state = machine.STATE if m.root == "/" else m.path("run", "rotamo-bench")
    said = []
    left = machine.left_behind(state)
    if left:
        prog, pid, changes = left
        said.append(f"{prog} (pid {pid}, gone) left changed: "
                    + "; ".join(machine.describe(c, undone=False) for c in changes))
    recorded = {c.get("path") for c in (left[2] if left else [])}
    for where in m.glob("sys", "fs", "cgroup", "cpuset", "rotamo-edf-*") + m.glob(
            "sys", "fs", "cgroup", "rotamo-edf-*"):
        pid = os.path.basename(where).split("-")[2]
        mine = "/" + os.path.relpath(where, m.root)  # its path on the machine read
        if mine in recorded or (pid.isdigit() and m.root == "/" and machine.alive(int(pid))):
            continue  # said with the record, or a run's that is still there
        said.append(f"a cpuset partition of a run that is gone (pid {pid}): {where}")
    if not said:
        return "nothing", "ok", "no bench run left the machine changed"
    return ("; ".join(said), "warn", "the next bench tool run as root puts it back "
            "(or sudo bench/doctor --restore)")


def checks(root="/", which=shutil.which):
    """Every check on the machine under `root`, as dicts of name, value,
    verdict and advice."""
    m = Machine(root, which)
    out = []
    for f in CHECKS:
        try:
            value, verdict, advice = f(m)
        except Missing as e:
            value, verdict, advice = NOT_HERE, "info", f"no {e} here: nothing to check"
        except (Unreadable, ValueError) as e:
            value, verdict, advice = NOT_HERE, "info", f"cannot read {e}"
        out.append({"name": f.check_name, "value": value, "verdict": verdict,
                    "advice": advice})
    return out


def warnings(found):
    """The checks whose verdict is warn."""
    return [c for c in found if c["verdict"] == "warn"]
