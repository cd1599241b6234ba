# SPDX-License-Identifier: MIT
"""bench/doctor (bench/rotamo_bench/doctor.py) on fake trees of /proc, /sys
and /dev, each with the verdicts expected of it."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

from rotamo_bench import doctor, report  # PYTHONPATH: bench/

DOCTOR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                      "bench", "doctor")

CPU = "sys/devices/system/cpu"


def status(uid, caps=0, real=None, groups=()):
    """proc/self/status of a process whose effective uid is `uid` (its real
    one `real`, where that differs) in the groups `groups`."""
    real = uid if real is None else real
    return (f"Name:\tpython3\nUid:\t{real}\t{uid}\t{uid}\t{uid}\nGid:\t{real}\t{uid}\t{uid}\t"
            f"{uid}\nGroups:\t{' '.join(map(str, groups))}\nCapEff:\t{caps:016x}\n")


# A user of the fake trees that owns none of their files (they are the
# test's own), whatever uid runs the test.
USER = 4242

# tracefs with the sched tracepoints, and the mode of its top folder.
TRACEFS = {"sys/kernel/tracing/events/sched/sched_switch/id": "316"}


def limits(rtprio):
    return ("Limit                     Soft Limit           Hard Limit           Units\n"
            f"Max realtime priority     {rtprio}                    {rtprio}\n")


def idle(*states):
    return {f"{CPU}/cpu0/cpuidle/state{i}/{k}": v for i, (name, latency) in enumerate(states)
            for k, v in (("name", name), ("latency", str(latency)))}


# A real-time board: every check ok but the two that are only ever info.
RT_BOARD = {
    "sys/kernel/realtime": "1",
    "proc/version": "Linux version 6.6.0-rt (gcc) #1 SMP PREEMPT_RT",
    "proc/cpuinfo": "processor\t: 0\nflags\t\t: fpu vme sse2\n",
    f"{CPU}/cpu0/cpufreq/scaling_governor": "performance",
    f"{CPU}/cpu1/cpufreq/scaling_governor": "performance",
    **idle(("POLL", 0), ("C1", 2)),
    "proc/self/timerslack_ns": "1",
    "proc/sys/kernel/sched_rt_runtime_us": "950000",
    "proc/sys/kernel/sched_rt_period_us": "1000000",
    "proc/sys/kernel/perf_event_paranoid": "2",
    "proc/self/status": status(0),
    "proc/self/limits": limits(0),
    f"{CPU}/isolated": "2-3",
    f"{CPU}/nohz_full": "2-3",
    **TRACEFS,
}

# A laptop's virtual machine, as a user without privileges.
VM_USER = {
    "proc/version": "Linux version 6.1.0-27-amd64 #1 SMP PREEMPT_DYNAMIC Debian",
    "proc/cpuinfo": "processor\t: 0\nflags\t\t: fpu hypervisor sse2\n",
    f"{CPU}/cpu0/cpufreq/scaling_governor": "powersave",
    f"{CPU}/cpu1/cpufreq/scaling_governor": "performance",
    **idle(("POLL", 0), ("C1", 2), ("C6", 133)),
    "proc/self/timerslack_ns": "50000",
    "proc/sys/kernel/sched_rt_runtime_us": "100000",
    "proc/sys/kernel/perf_event_paranoid": "2",
    "proc/self/status": status(USER),
    "proc/self/limits": limits(0),
    f"{CPU}/isolated": "",
    f"{CPU}/nohz_full": "(null)",
    **TRACEFS,
}

PERFMON, SYS_NICE = 1 << 38, 1 << 23

CASES = [
    ("a real-time board, as root", RT_BOARD, {
        "preemption": ("ok", "PREEMPT_RT"), "virtualisation": ("ok", "bare metal"),
        "governor": ("ok", "performance"), "idle-states": ("ok", "POLL 0 µs, C1 2 µs"),
        "timer-slack": ("ok", "1 ns"), "rt-throttling": ("ok", "950000 of 1000000 µs"),
        "perf-paranoid": ("info", "2"), "recording": ("ok", "possible"),
        "rt-priority": ("ok", "root"),
        "isolated-cpus": ("info", "isolated: 2-3; nohz_full: 2-3")}),
    ("a virtual machine, a user without privileges", VM_USER, {
        "preemption": ("warn", "PREEMPT_DYNAMIC, running mode unknown"),
        "virtualisation": ("warn", "virtual machine"),
        "governor": ("warn", "performance, powersave"),
        "idle-states": ("warn", "POLL 0 µs, C1 2 µs, C6 133 µs"),
        "timer-slack": ("info", "50000 ns"), "rt-throttling": ("warn", "100000 of 1000000 µs"),
        "perf-paranoid": ("info", "2"), "recording": ("warn", "not possible"),
        "rt-priority": ("warn", "none"),
        "isolated-cpus": ("info", "isolated: none; nohz_full: none")}),
    ("capabilities instead of root, idle states held off, no throttling",
     {**VM_USER, "proc/self/status": status(USER, PERFMON | SYS_NICE),
      "dev/cpu_dma_latency": "", "proc/sys/kernel/sched_rt_runtime_us": "-1",
      "proc/self/timerslack_ns": "200000", "sys/kernel/realtime": "0",
      "sys/kernel/debug/sched/preempt": "none voluntary (full) lazy"}, {
        "preemption": ("warn", "PREEMPT_DYNAMIC, running full"),
        "idle-states": ("info", None), "timer-slack": ("warn", "200000 ns"),
        "rt-throttling": ("warn", "off"), "rt-priority": ("ok", "CAP_SYS_NICE")}),
    # The kernel takes a runtime of the whole period as no limit, as -1.
    ("a throttle of the whole period", {**RT_BOARD, "proc/sys/kernel/sched_rt_runtime_us":
                                        "1000000"}, {
        "rt-throttling": ("warn", "1000000 of 1000000 µs: no limit")}),
    ("a throttle of the whole period, another period",
     {**RT_BOARD, "proc/sys/kernel/sched_rt_runtime_us": "500000",
      "proc/sys/kernel/sched_rt_period_us": "500000"}, {
        "rt-throttling": ("warn", "500000 of 500000 µs: no limit")}),
    ("a throttle of half the period", {**RT_BOARD, "proc/sys/kernel/sched_rt_runtime_us":
                                       "500000"}, {
        "rt-throttling": ("ok", "500000 of 1000000 µs")}),
    # No runtime at all is the most throttling, not "off".
    ("no runtime", {**RT_BOARD, "proc/sys/kernel/sched_rt_runtime_us": "0"}, {
        "rt-throttling": ("warn", "0 of 1000000 µs")}),
    ("no runtime, fair servers", {**RT_BOARD, "proc/sys/kernel/sched_rt_runtime_us": "0",
                                  "proc/version": "Linux version 6.12.9 #1 SMP"}, {
        "rt-throttling": ("info", "0 of 1000000 µs (fair servers)")}),
    # Since 6.12 the fair servers hold real-time threads back, not the throttle.
    ("a kernel with fair servers", {**RT_BOARD, "proc/version": "Linux version 6.12.9 #1 SMP"},
     {"rt-throttling": ("info", "950000 of 1000000 µs (fair servers)")}),
    ("fair servers in debugfs, no limit",
     {**RT_BOARD, "proc/version": "Linux version 6.1.0 #1 SMP",
      "sys/kernel/debug/sched/fair_server/cpu0/runtime": "50000000",
      "proc/sys/kernel/sched_rt_runtime_us": "-1"},
     {"rt-throttling": ("warn", "off (fair servers)")}),
    ("a kernel before the fair servers", {**RT_BOARD, "proc/version":
                                          "Linux version 6.11.0 #1 SMP PREEMPT_RT"},
     {"rt-throttling": ("ok", "950000 of 1000000 µs")}),
    ("an rtprio limit, a kernel booted preempt=none",
     {**VM_USER, "proc/self/limits": limits(10),
      "proc/cmdline": "BOOT_IMAGE=/vmlinuz root=/dev/vda1 preempt=none"}, {
        "preemption": ("warn", "PREEMPT_DYNAMIC, running none"),
        "rt-priority": ("ok", "RLIMIT_RTPRIO 10")}),
    ("an unlimited rtprio", {**VM_USER, "proc/self/limits": limits("unlimited")}, {
        "rt-priority": ("ok", "RLIMIT_RTPRIO unlimited")}),
    # The ids that decide are the effective ones; the limit, the soft one.
    ("root's real uid alone, a hard rtprio limit alone",
     {**VM_USER, "proc/self/status": status(USER, real=0),
      "proc/self/limits": limits(0).replace("0                    0",
                                            "0                    99")}, {
        "rt-priority": ("warn", "none"), "recording": ("warn", "not possible")}),
    ("files that hold no number",
     {**VM_USER, "proc/self/timerslack_ns": "fifty", "proc/sys/kernel/perf_event_paranoid": "",
      f"{CPU}/cpu0/cpuidle/state2/latency": "x"}, {
        "timer-slack": ("info", doctor.NOT_HERE), "perf-paranoid": ("info", doctor.NOT_HERE),
        "idle-states": ("info", doctor.NOT_HERE)}),
    ("nothing there", {}, {name: ("info", doctor.NOT_HERE) for name in (
        "preemption", "virtualisation", "governor", "idle-states", "timer-slack",
        "rt-throttling", "perf-paranoid", "rt-priority", "isolated-cpus")}),
]

# Whether this user may record the scheduler's events: (what, the tree's
# status and paranoid level and tracefs, its top folder's mode, whether perf
# is installed, the reason or None).
RECORDING = [
    ("root", status(0), "2", TRACEFS, 0o700, True, None),
    ("CAP_PERFMON, tracefs root's alone (Debian's default)", status(USER, PERFMON), "2",
     TRACEFS, 0o700, True, "/sys/kernel/tracing/events/sched/sched_switch is not readable"),
    ("any user by perf_event_paranoid -1, tracefs root's alone", status(USER), "-1", TRACEFS,
     0o700, True, "is not readable for this user"),
    ("CAP_PERFMON, tracefs open to a group of the user's", status(USER, PERFMON, groups=(
        os.getgid(),)), "2", TRACEFS, 0o750, True, None),
    ("paranoid -1, tracefs open to all", status(USER), "-1", TRACEFS, 0o755, True, None),
    ("no privilege, tracefs open to all", status(USER), "2", TRACEFS, 0o755, True,
     "needs root or CAP_PERFMON"),
    ("root's real uid alone", status(USER, real=0), "2", TRACEFS, 0o755, True,
     "needs root or CAP_PERFMON"),
    ("root, no tracefs", status(0), "2", {}, None, True, "no tracefs"),
    # An empty mount point: bench/schedule mounts tracefs there for its run.
    ("root, tracefs not mounted", status(0), "2", {"sys/kernel/tracing/.keep": ""}, None,
     True, None),
    ("CAP_PERFMON, tracefs not mounted", status(USER, PERFMON), "2",
     {"sys/kernel/tracing/.keep": ""}, None, True, "no tracefs"),
    ("root, tracefs where debugfs is", status(0), "2",
     {"sys/kernel/debug/tracing/events/sched/sched_switch/id": "316"}, None, True, None),
    ("root, no perf", status(0), "2", TRACEFS, 0o700, False, "perf is missing"),
]


def tree(files, modes=None):
    """A fake root with `files`; `modes` gives folders their modes."""
    root = tempfile.TemporaryDirectory()
    for path, text in files.items():
        full = os.path.join(root.name, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text + "\n" if text else "")
    for path, mode in (modes or {}).items():
        os.chmod(os.path.join(root.name, path), mode)
    return root


def perf_there(name):
    return f"/usr/bin/{name}"


class Doctor(unittest.TestCase):
    def test_fake_trees(self):
        for what, files, expected in CASES:
            with self.subTest(what), tree(files) as root:
                found = {c["name"]: c for c in doctor.checks(root, which=perf_there)}
                self.assertEqual(list(found), [f.check_name for f in doctor.CHECKS])
                for name, (verdict, value) in expected.items():
                    self.assertEqual(found[name]["verdict"], verdict, name)
                    if value is not None:
                        self.assertEqual(found[name]["value"], value, name)
                for c in found.values():
                    self.assertIn(c["verdict"], doctor.VERDICTS)
                    self.assertTrue(c["advice"])
                    self.assertNotIn("\n", c["advice"])

    def test_the_fair_servers_terms_read_or_said_as_assumed(self):
        fs = "sys/kernel/debug/sched/fair_server"
        v612 = {"proc/version": "Linux version 6.12.9 #1 SMP"}
        cases = [
            # The largest share among the CPUs asked of.
            ("read", {**v612, f"{fs}/cpu0/runtime": "50000000",
                      f"{fs}/cpu0/period": "1000000000", f"{fs}/cpu1/runtime": "80000000",
                      f"{fs}/cpu1/period": "1000000000"}, None,
             (80000000, 1000000000, "debugfs sched/fair_server"), "80000 of every 1000000 µs",
             "up to 0.870 of a CPU"),
            ("one CPU's", {**v612, f"{fs}/cpu0/runtime": "50000000",
                           f"{fs}/cpu0/period": "1000000000", f"{fs}/cpu1/runtime": "80000000",
                           f"{fs}/cpu1/period": "1000000000"}, [0],
             (50000000, 1000000000, "debugfs sched/fair_server"), None, None),
            ("debugfs not mounted", v612, None,
             (50000000, 1000000000, "the kernel's default, not read: debugfs is not mounted"),
             "50000 of every 1000000 µs of a CPU (the kernel's default, not read: debugfs",
             "0.900"),
            ("no fair servers", {"proc/version": "Linux version 6.6.1 #1 SMP"}, None, None,
             None, None),
            # One CPU's server unreadable: none is taken as read.
            ("one CPU's missing", {**v612, f"{fs}/cpu0/runtime": "50000000",
                                   f"{fs}/cpu0/period": "1000000000", f"{fs}/cpu1/runtime":
                                   "80000000"}, None,
             (50000000, 1000000000, f"the kernel's default, not read: {fs}/cpu1/period: "
                                    "No such file or directory"), None, None),
            ("a period of 0", {**v612, f"{fs}/cpu0/runtime": "50000000",
                               f"{fs}/cpu0/period": "0"}, None,
             (50000000, 1000000000, f"the kernel's default, not read: {fs}/cpu0: runtime "
                                    "50000000 of period 0"), None, None),
            # The whole period: the whole CPU less the fair server's share;
            # -1: no admission limit at all.
            ("the whole period", {**v612, "proc/sys/kernel/sched_rt_runtime_us": "1000000"},
             None, (50000000, 1000000000, "the kernel's default, not read: debugfs is not "
                                          "mounted"),
             None, "deadline tasks get up to 0.950 of a CPU"),
            ("no limit", {**v612, "proc/sys/kernel/sched_rt_runtime_us": "-1"}, None,
             (50000000, 1000000000, "the kernel's default, not read: debugfs is not mounted"),
             None, "-1 admits deadline tasks without limit"),
            # No runtime: nothing left for deadline tasks, never below 0.
            ("no runtime", {**v612, "proc/sys/kernel/sched_rt_runtime_us": "0"}, None,
             (50000000, 1000000000, "the kernel's default, not read: debugfs is not mounted"),
             None, "deadline tasks get up to 0.000 of a CPU"),
            # A fair server turned off (runtime 0) is read as such.
            ("a server off", {**v612, f"{fs}/cpu0/runtime": "0",
                              f"{fs}/cpu0/period": "1000000000"}, None,
             (0, 1000000000, "debugfs sched/fair_server"), None, "up to 0.950 of a CPU"),
            ("a negative runtime", {**v612, f"{fs}/cpu0/runtime": "-1",
                                    f"{fs}/cpu0/period": "1000000000"}, None,
             (50000000, 1000000000, f"the kernel's default, not read: {fs}/cpu0: runtime -1 "
                                    "of period 1000000000"), None, None),
            ("no CPU listed", {**v612, f"{fs}/README": ""}, None,
             (50000000, 1000000000, "the kernel's default, not read: no CPU's server is "
                                    "listed"), None, None),
        ]
        for what, files, cpus, terms, said, share in cases:
            with self.subTest(what), tree({"proc/sys/kernel/sched_rt_runtime_us": "950000",
                                           **files}) as root:
                m = doctor.Machine(root)
                self.assertEqual(doctor.fair_server_terms(m, cpus), terms)
                advice = {c["name"]: c for c in doctor.checks(root)}["rt-throttling"]["advice"]
                for words in filter(None, (said, share)):
                    self.assertIn(words, advice)

    def test_recording_needs_the_privilege_and_the_tracepoints(self):
        for what, st, paranoid, tracefs, mode, perf, why in RECORDING:
            files = {"proc/self/status": st, "proc/sys/kernel/perf_event_paranoid": paranoid,
                     **tracefs}
            modes = {"sys/kernel/tracing": mode} if mode is not None else {}
            with self.subTest(what), tree(files, modes) as root:
                m = doctor.Machine(root, which=perf_there if perf else lambda _name: None)
                said = doctor.recording_missing(m)
                if why is None:
                    self.assertIsNone(said)
                else:
                    self.assertIn(why, said or "")
                found = {c["name"]: c for c in doctor.checks(root, which=m.which)}
                self.assertEqual(found["recording"]["verdict"], "ok" if why is None else "warn")
                self.assertEqual(found["recording"]["advice"] == said, why is not None)

    def test_what_a_gone_run_left_changed(self):
        gone = subprocess.Popen([sys.executable, "-c", ""])
        gone.wait()  # a pid no process has now
        record = json.dumps({"version": 1, "prog": "bench/schedule", "pid": gone.pid,
                             "changes": [{"kind": "write", "before": "950000",
                                          "path": "/proc/sys/kernel/sched_rt_runtime_us"}]})
        cases = [
            ({}, "ok", []),
            ({"run/rotamo-bench/record.json": record}, "warn",
             [f"bench/schedule (pid {gone.pid}, gone)",
              "/proc/sys/kernel/sched_rt_runtime_us (it held 950000)"]),
            ({f"sys/fs/cgroup/cpuset/rotamo-edf-{gone.pid}/tasks":
              ""}, "warn", [f"a cpuset partition of a run that is gone (pid {gone.pid})"]),
            # A partition the record names is said once, with the record.
            ({f"sys/fs/cgroup/cpuset/rotamo-edf-{gone.pid}/tasks": "",
              "run/rotamo-bench/record.json": json.dumps({
                  "version": 1, "prog": "bench/schedule", "pid": gone.pid, "changes": [{
                      "kind": "cgroup",
                      "path": f"/sys/fs/cgroup/cpuset/rotamo-edf-{gone.pid}"}]})},
             "warn", [f"left changed: the cpuset /sys/fs/cgroup/cpuset/rotamo-edf-{gone.pid} "
                      "made"]),
        ]
        for files, verdict, said in cases:
            with self.subTest(files=list(files)), tree({**RT_BOARD, **files}) as root:
                found = {c["name"]: c for c in doctor.checks(root, which=perf_there)}
                self.assertEqual(found["left-changed"]["verdict"], verdict)
                for words in said:
                    self.assertIn(words, found["left-changed"]["value"])
                self.assertEqual(found["left-changed"]["value"].count("rotamo-edf-"),
                                 1 if "sys/fs/cgroup/cpuset/rotamo-edf-" in str(files) else 0)

    def test_the_running_preemption_mode(self):
        # (files, the value): debugfs's word in parentheses first, then
        # preempt= on the command line, then what the build fixes.
        dynamic = "Linux version 6.1.0 #1 SMP PREEMPT_DYNAMIC Debian"
        cases = [
            ({"proc/version": dynamic, "sys/kernel/debug/sched/preempt": "(none) voluntary full",
              "proc/cmdline": "preempt=full"}, "PREEMPT_DYNAMIC, running none"),
            ({"proc/version": dynamic, "proc/cmdline": "ro preempt=voluntary quiet"},
             "PREEMPT_DYNAMIC, running voluntary"),
            ({"proc/version": dynamic}, "PREEMPT_DYNAMIC, running mode unknown"),
            ({"proc/version": "Linux version 5.10.0 #1 SMP PREEMPT Debian"},
             "PREEMPT, running full"),
            ({"proc/version": "Linux version 5.10.0 #1 SMP PREEMPT"}, "PREEMPT, running full"),
            ({"proc/version": "Linux version 5.10.0 #1 SMP Debian"},
             "no forced preemption, running none"),
        ]
        for files, value in cases:
            with self.subTest(value=value), tree(files) as root:
                found = {c["name"]: c for c in doctor.checks(root, which=perf_there)}
                self.assertEqual(found["preemption"]["value"], value)
                self.assertEqual(found["preemption"]["verdict"], "warn")
                mode = value.rsplit(" ", 1)[-1]
                if mode in doctor.PREEMPT_MODES:
                    self.assertIn(doctor.PREEMPT_MODES[mode], found["preemption"]["advice"])

    def test_what_each_paranoid_level_leaves(self):
        for level, said in (("-1", "every event"), ("0", "not raw tracepoints"),
                            ("1", "of its own processes, the kernel's part"),
                            ("2", "user-space events"), ("3", "no event at all"),
                            ("4", "no event at all"), ("-2", "every event")):
            with self.subTest(level=level), tree(
                    {"proc/sys/kernel/perf_event_paranoid": level}) as root:
                found = {c["name"]: c for c in doctor.checks(root, which=perf_there)}
                self.assertEqual(found["perf-paranoid"]["value"], level)
                self.assertIn(said, found["perf-paranoid"]["advice"])

    def test_a_folder_is_entered_by_the_bits_of_its_owner_group_or_others(self):
        # A user of its own (uid USER), the folders the test's: only the
        # group's and others' bits speak for it; each folder on the way must
        # be searchable, the last one readable too.
        for mode_top, mode_last, groups, caps, may in (
                (0o755, 0o755, (), 0, True), (0o750, 0o755, (), 0, False),
                (0o750, 0o755, (os.getgid(),), 0, True), (0o711, 0o755, (), 0, True),
                (0o755, 0o711, (), 0, False), (0o705, 0o755, (os.getgid(),), 0, False),
                (0o700, 0o700, (), 1 << doctor.CAP_DAC_READ_SEARCH, True),
                (0o700, 0o700, (), 1 << doctor.CAP_DAC_OVERRIDE, True)):
            files = {"proc/self/status": status(USER, caps, groups=groups),
                     "top/last/file": ""}
            with self.subTest(top=oct(mode_top), last=oct(mode_last), groups=groups,
                              caps=caps), tree(files, {"top/last": mode_last,
                                                       "top": mode_top}) as root:
                self.assertEqual(doctor.Machine(root).may_enter("top", "last"), may)

    def test_the_warnings_lead_a_results_page(self):
        with tree(VM_USER) as root:
            found = doctor.checks(root, which=perf_there)
        lines = report.render_warnings(doctor.warnings(found))
        self.assertEqual(lines[0], "**What this machine does to the figures** "
                                   "(bench/doctor's warnings):")
        self.assertEqual(len([x for x in lines if x.startswith("- **")]), 7)
        self.assertIn("- **recording** (not possible): ", "\n".join(lines))
        self.assertIn("- **governor** (performance, powersave): ", "\n".join(lines))
        with tree(RT_BOARD) as root:
            self.assertEqual(report.render_warnings(doctor.warnings(
                doctor.checks(root, which=perf_there))), [])

    def test_the_entry_point(self):
        env = dict(os.environ, PYTHONPATH=os.path.dirname(DOCTOR))
        with tree(VM_USER) as root:
            r = subprocess.run([sys.executable, DOCTOR, "--json", "--root", root],
                               capture_output=True, text=True, env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
            checks = json.loads(r.stdout)["checks"]
            self.assertEqual(set(checks[0]), {"name", "value", "verdict", "advice"})
            self.assertEqual(len(checks), len(doctor.CHECKS))
            r = subprocess.run([sys.executable, DOCTOR, "--root", root],
                               capture_output=True, text=True, env=env)
            self.assertEqual(r.stdout.splitlines()[:2],
                             ["| check | value | verdict | advice |", "|---|---|---|---|"])
        r = subprocess.run([sys.executable, DOCTOR, "--root", "/nonexistent/tree"],
                           capture_output=True, text=True, env=env)
        self.assertEqual((r.returncode, len(r.stderr.splitlines())), (2, 1))


if __name__ == "__main__":
    unittest.main()
