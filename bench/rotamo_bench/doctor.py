# SPDX-License-Identifier: MIT
"""bench/doctor: what this machine does to timing. Each check reads the
kernel's files under a root (/ by default: ROOT/proc, ROOT/sys, ROOT/dev)
and gives a value, a verdict and one line of advice:
  ok    nothing here moves the figures;
  warn  the figures are made worse or invalid by it, or a tool cannot run;
  info  worth knowing; also any check whose files are not available here.

The checks: preemption, virtualisation, governor, idle-states, timer-slack,
rt-throttling, perf-paranoid, rt-priority, isolated-cpus.
"""

import argparse
import glob
import json
import os
import sys

VERDICTS = ("ok", "warn", "info")
NOT_HERE = "not available here"

CAP_SYS_ADMIN, CAP_SYS_NICE, CAP_PERFMON = 21, 23, 38

# An idle state whose exit latency passes this (us) delays a wake-up visibly.
DEEP_IDLE_US = 10


class Missing(Exception):
    """A file a check needs is not there (or not readable)."""


class Machine:
    """The kernel's files under `root`."""

    def __init__(self, root="/"):
        self.root = root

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

    def glob(self, *parts):
        return sorted(glob.glob(self.path(*parts)))

    def status(self):
        """The Uid and CapEff of this process (proc/self/status)."""
        fields = dict(line.split(":", 1) for line in self.read("proc", "self", "status")
                      .splitlines() if ":" in line)
        try:
            return (int(fields["Uid"].split()[1]), int(fields["CapEff"].strip(), 16))
        except (KeyError, ValueError, IndexError):
            raise Missing("proc/self/status") from None

    def has_capability(self, bit):
        uid, caps = self.status()
        return uid == 0 or bool(caps >> bit & 1)


def check(name):
    def register(f):
        f.check_name = name
        CHECKS.append(f)
        return f
    return register


CHECKS = []


@check("preemption")
def preemption(m):
    realtime = m.read_or("", "sys", "kernel", "realtime")
    version = m.read("proc", "version")
    if realtime == "1" or "PREEMPT_RT" in version:
        return "PREEMPT_RT", "ok", "a real-time kernel: wake-ups are bounded"
    model = ("PREEMPT_DYNAMIC" if "PREEMPT_DYNAMIC" in version
             else "PREEMPT" if "PREEMPT" in version else "no forced preemption")
    return (model, "warn", "not a real-time kernel: a wake-up may wait for a kernel section; "
            "Debian's linux-image-rt-* bounds that")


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
        latency = int(m.read_or("0", s, "latency"))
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
    ns = int(m.read("proc", "self", "timerslack_ns"))
    value = f"{ns} ns"
    if ns <= 1000:
        return value, "ok", "the threads' sleeps end within a microsecond of their instants"
    verdict = "info" if ns <= 50000 else "warn"
    return (value, verdict, f"the threads inherit it: each sleep may end up to {ns / 1000:g} "
            "µs late by design; bench/schedule --slack-ns 1 lowers it")


@check("rt-throttling")
def rt_throttling(m):
    runtime = int(m.read("proc", "sys", "kernel", "sched_rt_runtime_us"))
    period = int(m.read_or("1000000", "proc", "sys", "kernel", "sched_rt_period_us"))
    if runtime < 0:
        return ("off", "info",
                "real-time threads are never throttled: a runaway one can hold a CPU")
    value = f"{runtime} of {period} µs"
    if runtime * 2 >= period:
        return (value, "ok", "real-time threads are throttled only past "
                f"{100 * runtime / period:g} % of a CPU")
    return (value, "warn", "real-time threads are throttled early: SCHED_FIFO runs may be "
            "stopped in the middle of a job")


@check("perf-paranoid")
def perf_paranoid(m):
    level = int(m.read("proc", "sys", "kernel", "perf_event_paranoid"))
    value = str(level)
    if m.has_capability(CAP_PERFMON) or m.has_capability(CAP_SYS_ADMIN):
        return value, "ok", "this user may record the scheduler's events (bench/schedule)"
    if level <= -1:
        return value, "ok", "any user may record the scheduler's events (bench/schedule)"
    return (value, "warn", "bench/schedule needs root or CAP_PERFMON here "
            "(or perf_event_paranoid -1)")


def _rtprio_limit(m):
    for line in m.read_or("", "proc", "self", "limits").splitlines():
        if line.startswith("Max realtime priority"):
            soft = line.split()[3]
            return 0 if soft == "unlimited" else int(soft) if soft.isdigit() else 0
    return 0


@check("rt-priority")
def rt_priority(m):
    uid, caps = m.status()
    limit = _rtprio_limit(m)
    if uid == 0:
        value = "root"
    elif caps >> CAP_SYS_NICE & 1:
        value = "CAP_SYS_NICE"
    elif limit > 0:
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


def checks(root="/"):
    """Every check on the machine under `root`, as dicts of name, value,
    verdict and advice."""
    m = Machine(root)
    out = []
    for f in CHECKS:
        try:
            value, verdict, advice = f(m)
        except Missing as e:
            value, verdict, advice = NOT_HERE, "info", f"no {e} here: nothing to check"
        except ValueError as e:
            value, verdict, advice = NOT_HERE, "info", f"unreadable here ({e})"
        out.append({"name": f.check_name, "value": value, "verdict": verdict,
                    "advice": advice})
    return out


def warnings(found):
    """The checks whose verdict is warn."""
    return [c for c in found if c["verdict"] == "warn"]


def main(argv=None, prog=None):
    from . import report
    ap = argparse.ArgumentParser(prog=prog, description=__doc__.splitlines()[0])
    ap.add_argument("--json", action="store_true",
                    help='print {"checks": [{"name", "value", "verdict", "advice"}]}')
    ap.add_argument("--root", metavar="DIR", default="/",
                    help="read DIR/proc, DIR/sys and DIR/dev instead of the machine's "
                         "(a tree copied from another machine, or a test's)")
    args = ap.parse_args(argv)
    if not os.path.isdir(args.root):
        print(f"{ap.prog}: --root {args.root}: not a folder", file=sys.stderr)
        sys.exit(2)
    found = checks(args.root)
    if args.json:
        print(json.dumps({"checks": found}))
    else:
        sys.stdout.write(report.render_doctor(found))
