# SPDX-License-Identifier: MIT
"""bench/taskrun, the runner of bench/schedule --task, end to end: the shape
of its run as the kernel's events show it (released together, an absolute
plan, late jobs caught up, none skipped), its priorities, and its end
whatever the load or its starter. SCHED_FIFO needs root (CAP_SYS_NICE);
the kernel's events perf and root. ROTAMO_BUILD names the build folder."""

import csv
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.environ.get("ROTAMO_BUILD", os.path.join(ROOT, "build"))
TASKRUN = os.path.join(BUILD, "bench", "taskrun")
CPU = str(max(os.sched_getaffinity(0)))


def gone(pid, seconds=15.0):
    """Whether process `pid` has ended (or is a zombie) within `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except OSError:
            return True
        time.sleep(0.05)
    return False


def runs_fifo():
    """Whether taskrun is built and this user may run SCHED_FIFO threads,
    asked of the kernel, not of taskrun: a taskrun that refuses what it
    should take fails its tests, it does not skip them."""
    if not os.access(TASKRUN, os.X_OK):
        return False
    p = subprocess.run([sys.executable, "-c", "import os; os.sched_setscheduler(0, "
                        "os.SCHED_FIFO, os.sched_param(1))"], capture_output=True)
    return p.returncode == 0


@unittest.skipUnless(runs_fifo(), "needs the built taskrun and SCHED_FIFO (root)")
class Runner(unittest.TestCase):
    def setUp(self):
        # Its sets hold the run's CPU at SCHED_FIFO: not while a bench run
        # (or another test) measures there. The machine's lock, as the tools
        # take it.
        sys.path.insert(0, os.path.join(ROOT, "bench"))
        from rotamo_bench import machine
        owner = machine.Owner(prog="tests/taskrun_test.py")
        owner.acquire(lambda text: print(text, file=sys.stderr))
        self.addCleanup(owner.release)

    def start(self, *args):
        p = subprocess.Popen(["taskset", "-c", CPU, TASKRUN, *args], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        def end():
            if p.poll() is None:
                p.kill()
            p.wait()
            for f in (p.stdin, p.stdout, p.stderr):
                f.close()
        self.addCleanup(end)
        lines = [p.stdout.readline().decode().split() for _ in args if "," in _]
        return p, lines

    def test_priorities_in_rate_monotonic_order_and_the_main_thread_above(self):
        cases = [
            # the shorter period the higher; ties: the one given first
            (("--policy", "rm", "1,300", "1,100", "1,200", "1,100"), [10, 13, 11, 12], 14),
            # dm: the shorter deadline the higher; a deadline left out is T
            (("--policy", "dm", "1,300,50", "1,100", "1,200,100", "1,100,100"),
             [13, 12, 11, 10], 14),
            (("--policy", "one-priority", "--priority", "30", "1,300", "1,100"), [30, 30], 31),
            # ranked by deadline from the release on, by a thread at 12, below main
            (("--policy", "edf-dynamic", "1,300", "1,100"), [10, 11], 13),
        ]
        for args, want, main in cases:
            with self.subTest(args=args):
                p, lines = self.start(*args)
                said = {int(w[1]): (int(w[3]), int(w[5])) for w in lines}
                self.assertEqual([said[i][1] for i in sorted(said)], want)
                for tid, priority in said.values():
                    self.assertEqual(os.sched_getscheduler(tid), os.SCHED_FIFO)
                    self.assertEqual(os.sched_getparam(tid).sched_priority, priority)
                self.assertEqual(os.sched_getparam(p.pid).sched_priority, main)
                p.stdin.write(b"q")
                p.stdin.flush()
                self.assertEqual(p.wait(timeout=15), 0)

    def test_edf_dynamic_ranks_by_the_deadline_not_the_period(self):
        # Jobs of no run time end at once, so each task's pending job is its
        # next, due at T + D. (1 s, D 1 s) and (1.5 s, D 0.1 s): 2 s and 1.6 s,
        # task 1 above until 1.5 s (by the next release alone it would be 3 s,
        # below). Before the release task 0 ranks above (the shorter period),
        # so the order looked for is the ranking thread's own.
        p, lines = self.start("--policy", "edf-dynamic", "0,1000000", "0,1500000,100000")
        tids = [int(w[3]) for w in lines]
        p.stdin.write(b"s")
        p.stdin.flush()
        deadline = time.monotonic() + 1.0
        ranks = None
        while time.monotonic() < deadline:
            ranks = [os.sched_getparam(tid).sched_priority for tid in tids]
            if ranks[1] > ranks[0]:
                break
            time.sleep(0.01)
        self.assertGreater(ranks[1], ranks[0], ranks)
        p.stdin.write(b"q")
        p.stdin.flush()
        self.assertEqual(p.wait(timeout=15), 0)

    def test_its_main_thread_leaves_the_tasks_cpu(self):
        # Once it has released the tasks from their CPU (so that a recording
        # of that CPU holds the wake-ups), the main thread moves to the
        # control CPUs; the tasks keep the CPU they were started on.
        sys.path.insert(0, os.path.join(ROOT, "bench"))
        from rotamo_bench import options
        others = os.sched_getaffinity(0) - {int(CPU)}
        if not others:
            self.skipTest("this process may use one CPU only")
        listing = options.listing(others)
        p, lines = self.start("--control-cpus", listing, "1,300", "1,100")
        self.assertEqual(os.sched_getaffinity(p.pid), {int(CPU)})  # not before the release
        p.stdin.write(b"s")
        p.stdin.flush()
        self.assertEqual(p.stdout.readline().decode(), f"control cpus {listing}\n")
        self.assertEqual(os.sched_getaffinity(p.pid), others)
        self.assertEqual(len(lines), 2)
        for words in lines:  # task I tid N priority P
            self.assertEqual(os.sched_getaffinity(int(words[3])), {int(CPU)})
        p.stdin.write(b"q")
        p.stdin.flush()
        self.assertEqual(p.wait(timeout=15), 0)

    def test_edf_says_which_ran(self):
        # Pinned to one CPU outside an exclusive partition the kernel refuses
        # SCHED_DEADLINE (its CPUs must span its root domain): dynamic
        # priorities, and the refusal said. The runtime asked is at most the
        # deadline.
        for task, asked in (("1000,10000", "runtime 1120 µs, deadline 10000 µs"),
                            ("2000,10000,1500", "runtime 1500 µs, deadline 1500 µs")):
            with self.subTest(task=task):
                p, _ = self.start("--policy", "edf", task, "1000,20000")
                said = p.stdout.readline().decode()
                self.assertRegex(said, r"^edf (deadline|dynamic: the kernel refused "
                                       r"SCHED_DEADLINE for task 0 \(" + asked
                                       + r", period 10000 µs\): .+)\n$")
                p.stdin.write(b"q")
                p.stdin.flush()
                self.assertEqual(p.wait(timeout=15), 0)

    def test_an_overload_ends_at_its_time_with_input_still_open(self):
        # U = 1.5 on one CPU: the tasks never sleep; the main thread, above
        # them, ends the process a second after its --seconds.
        p, _ = self.start("--seconds", "1", "9000,10000", "9000,15000")
        p.stdin.write(b"s")
        p.stdin.flush()
        self.assertEqual(p.wait(timeout=20), 0)

    def test_it_ends_with_its_starter(self):
        starter = subprocess.Popen(
            [sys.executable, "-c", "import subprocess, sys, time; "
             "p = subprocess.Popen(sys.argv[1:], stdin=subprocess.PIPE, "
             "stdout=subprocess.PIPE, stderr=subprocess.DEVNULL); print(p.pid, flush=True); "
             "time.sleep(600)",
             "taskset", "-c", CPU, TASKRUN, "1000,10000"], stdout=subprocess.PIPE)
        runner = int(starter.stdout.readline())
        starter.stdout.close()
        self.assertFalse(gone(runner, 0.5), "taskrun ended by itself")
        starter.kill()
        starter.wait()
        self.assertTrue(gone(runner), "taskrun outlived its starter")

    def test_bad_sets_are_one_line_and_status_2(self):
        sys.path.insert(0, os.path.join(ROOT, "bench"))
        from rotamo_bench import options
        most = options.MAX_TASK_US
        for args in (("1,0",), ("-1,10",), ("1,10,11",), ("1,10,0",), ("1,10,3,4",),
                     ("1,10,",), ("--policy", "lottery", "1,10"),
                     ("1,10",) * 17, (), (f"{most + 1},{most}",), (f"1,{most + 1}",),
                     ("--seconds", str(options.MAX_SECONDS + 1), "1,10"),
                     ("--control-cpus", "3-1", "1,10"), ("--control-cpus", "x", "1,10"),
                     ("--control-cpuset", "/nonexistent/tasks", "1,10")):
            with self.subTest(args=args[:3]):
                p = subprocess.run([TASKRUN, *args], input=b"q", capture_output=True)
                self.assertEqual(p.returncode, 2)
                self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr)
                self.assertTrue(p.stderr.startswith(b"taskrun: "), p.stderr)
        # The limits bench/schedule names where it parses --task and
        # --seconds are taskrun's own.
        for args in ((f"{most},{most}",), ("--seconds", str(options.MAX_SECONDS), "1,10"),
                     ("1,10",) * 16, ("0,1",), ("1,1,1",), (f"1,{most},{most}",)):
            with self.subTest(args=args[:3]):
                p = subprocess.run([TASKRUN, *args], input=b"q", capture_output=True)
                self.assertEqual(p.returncode, 0, p.stderr)


def cpuset_root():
    """The v1 cpuset hierarchy's root, or None (v2 and none alike)."""
    with open("/proc/mounts") as f:
        for line in f:
            _, where, kind, options = line.split()[:4]
            if kind == "cgroup" and "cpuset" in options.split(","):
                return where
    return None


def partitions(of=None):
    """The cpusets and cgroups of bench/schedule's partitions: of the run
    with pid `of`, or else those of runs that are gone, left behind (a run
    beside the test has its own while it lasts)."""
    found = []
    for root in filter(None, (cpuset_root(), "/sys/fs/cgroup")):
        if os.path.isdir(root):
            for d in os.listdir(root):
                pid = d.split("-")[2] if d.startswith("rotamo-edf-") else None
                if pid is None:
                    continue
                if of is not None and pid == str(of) or of is None and not (
                        pid.isdigit() and os.path.exists(f"/proc/{pid}")):
                    found.append(d)
    return found


def partitions_left():
    return partitions()


def machine_left_as_found(test):
    """Puts back what a run that is gone left changed, as the tools do (and
    says so), then fails `test` where anything is still left: then the
    state found is not the machine's own, and nothing would compare with
    it. (A test's own run is held to leaving nothing by schedule_run.)"""
    sys.path.insert(0, os.path.join(ROOT, "bench"))
    from rotamo_bench import machine
    machine.put_back_left()
    test.assertEqual((machine.left_behind(), partitions_left()), (None, []),
                     "a run left the machine changed (bench/doctor says what; "
                     "sudo bench/doctor --restore puts it back)")


def machine_state():
    """What the partition and --rt-unthrottled change while they last, as
    the machine's own values: where a bench run beside the test has changed
    one for now, what its record says it held."""
    sys.path.insert(0, os.path.join(ROOT, "bench"))
    from rotamo_bench import machine
    try:
        with open(os.path.join(machine.STATE, machine.RECORD)) as f:
            held = {c["path"]: c["before"] for c in reversed(json.load(f)["changes"])
                    if c.get("kind") == "write"}
    except (OSError, ValueError, KeyError, TypeError):
        held = {}
    state = {}
    for path in ("/proc/sys/kernel/sched_rt_runtime_us",
                 os.path.join(cpuset_root() or "/nonexistent", "cpuset.sched_load_balance")):
        if os.path.exists(path):
            with open(path) as f:
                state[path] = held.get(path, f.read().strip())
    return state


@unittest.skipUnless(os.geteuid() == 0 and os.access(TASKRUN, os.X_OK),
                     "needs root and the built taskrun")
class Partition(unittest.TestCase):
    def setUp(self):
        machine_left_as_found(self)

    def test_it_goes_on_every_path(self):
        sys.path.insert(0, os.path.join(ROOT, "bench"))
        from rotamo_bench import cpuset
        from rotamo_bench import machine
        # The machine's lock first: another run's partition would move the
        # bystander off the CPU as it is made.
        machine.OWNER.acquire(lambda text: print(text, file=sys.stderr))
        self.addCleanup(machine.OWNER.release)
        before = machine_state()
        # A bystander pinned to the CPU: moved off it meanwhile, its CPU back after.
        bystander = pinned_bystander(self)
        # Out of the block by an exception, with a process still in it.
        with self.assertRaises(KeyboardInterrupt):
            with cpuset.ExclusiveCpu(CPU) as part:
                if not part.made:
                    self.skipTest(f"no partition here: {part.why}")
                p = subprocess.Popen(["sleep", "600"], preexec_fn=part.join())
                self.assertTrue(os.path.isdir(part.where))
                with open(os.path.join(part.where, "cgroup.procs")) as f:
                    self.assertIn(str(p.pid), f.read().split())
                if part.moved is not None:  # cgroup v1: moved into the sibling
                    self.assertNotIn(int(CPU), os.sched_getaffinity(bystander.pid))
                    # The CPU's own soft-interrupt thread cannot move: said,
                    # once; another CPU's, which cannot run there, is not.
                    self.assertEqual(part.stayed.get(f"ksoftirqd/{CPU}"), 1, part.stayed)
                    other = next(c for c in range(os.cpu_count()) if c != int(CPU))
                    self.assertNotIn(f"ksoftirqd/{other}", part.stayed)
                raise KeyboardInterrupt
        self.assertIsNotNone(p.wait(timeout=10))  # ended by the partition's removal
        self.assertEqual(partitions_left(), [])
        self.assertEqual(machine_state(), before)
        # Everything the partition changed is put back by the partition itself.
        self.assertEqual(machine.OWNER.changes, [])
        self.assertEqual(os.sched_getaffinity(bystander.pid), {int(CPU)})
        self.assertIsNone(bystander.poll())

    def test_a_partition_no_record_holds_is_removed_its_tasks_kept(self):
        # A cpuset of a gone run's name, a sleeper in it, no record of it: the
        # next run's lock moves the sleeper back and removes the cpuset.
        sys.path.insert(0, os.path.join(ROOT, "bench"))
        from rotamo_bench import machine
        root = cpuset_root()
        if root is None:
            self.skipTest("no cgroup v1 cpuset hierarchy here")
        gone = subprocess.Popen(["true"])
        gone.wait()
        where = os.path.join(root, f"{machine.PARTITION_PREFIX}{gone.pid}-rest")
        os.mkdir(where)
        self.addCleanup(lambda: os.path.isdir(where) and os.rmdir(where))
        for name in ("cpuset.cpus", "cpuset.mems"):
            with open(os.path.join(root, name)) as f, open(os.path.join(where, name), "w") as g:
                g.write(f.read())
        sleeper = subprocess.Popen(["sleep", "600"])
        self.addCleanup(sleeper.kill)
        with open(os.path.join(where, "tasks"), "w") as f:
            f.write(str(sleeper.pid))
        said = []
        owner = machine.Owner(prog="tests/taskrun_test.py")
        owner.acquire(said.append)
        owner.release()
        self.assertFalse(os.path.isdir(where))
        with open(os.path.join(root, "tasks")) as f:
            self.assertIn(str(sleeper.pid), f.read().split())
        self.assertIsNone(sleeper.poll())
        self.assertIn(f"removed the cpuset {where}, left by a run that is gone", said[-1])

    @unittest.skipUnless(shutil.which("perf"), "needs perf")
    def test_ctrl_c_and_a_refused_admission_leave_nothing(self):
        sys.path.insert(0, os.path.join(ROOT, "bench"))
        from rotamo_bench import cpuset
        with cpuset.ExclusiveCpu(CPU) as part:
            if not part.made:
                self.skipTest(f"no partition here: {part.why}")
        before = machine_state()
        argv = [sys.executable, os.path.join(ROOT, "bench", "schedule"), "--build", BUILD,
                "--out", tempfile.mkdtemp(), "--policy", "edf", "--cpus", CPU]
        # U = 0.97 with its runtimes' margins past a CPU: EBUSY, dynamic EDF.
        p = subprocess.run(argv + ["--seconds", "1", "--task", "20000,50000", "--task",
                                   "40000,70000"], capture_output=True, text=True, timeout=240)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual((partitions_left(), machine_state()), ([], before))
        # Ctrl-C in the middle of a run, throttling lifted meanwhile.
        p = subprocess.Popen(argv + ["--rt-unthrottled", "--seconds", "60", "--task",
                                     "1000,10000"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 180  # a bench run beside it may hold the lock
        while not partitions(of=p.pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(partitions(of=p.pid), "no partition made")
        time.sleep(1.5)  # the run under way
        p.send_signal(signal.SIGINT)
        _, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 130, err)
        self.assertEqual((partitions_left(), machine_state()), ([], before))


def pinned_bystander(test, busy=False):
    """A process of its own name, "rotamo-bystand", pinned to the run's CPU
    (busy on it, or asleep), ended after `test`; once it runs there."""
    bystander = subprocess.Popen(
        ["taskset", "-c", CPU, sys.executable, "-c",
         "import time\nopen('/proc/self/comm', 'w').write('rotamo-bystand')\n"
         + ("while True: pass" if busy else "time.sleep(600)")])
    test.addCleanup(bystander.kill)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and open(
            f"/proc/{bystander.pid}/comm").read().strip() != "rotamo-bystand":
        time.sleep(0.01)
    test.assertEqual(os.sched_getaffinity(bystander.pid), {int(CPU)})
    return bystander


def schedule_run(test, *args, tool_pids=None):
    """Runs bench/schedule with `args` for 1 s into a folder of its own,
    which `test` removes after; the folder, once it has succeeded. The
    machine is as the run found it afterwards. `tool_pids`, a set, gets the
    pids of the tool and of every process it started, seen as it runs."""
    machine_left_as_found(test)
    before = machine_state()
    out = tempfile.mkdtemp()
    test.addCleanup(shutil.rmtree, out)
    p = subprocess.Popen([sys.executable, os.path.join(ROOT, "bench", "schedule"), "--build",
                          BUILD, "--out", out, "--seconds", "1", *args],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    test.addCleanup(lambda: p.poll() is None and p.kill())
    seen = {p.pid}
    deadline = time.monotonic() + 240  # a bench run beside it may hold the lock
    while p.poll() is None and time.monotonic() < deadline:
        for pid in list(seen):
            seen.update(children_of(pid))
        time.sleep(0.01)
    _, err = p.communicate(timeout=max(1, deadline - time.monotonic()))
    if tool_pids is not None:
        tool_pids.update(seen)
    test.assertEqual(p.returncode, 0, err)
    from rotamo_bench import machine
    test.assertEqual((machine_state(), partitions_left(), machine.left_behind()),
                     (before, [], None))
    return out


def tool_on(out, cpu, pids):
    """The switches on `cpu` to the tool's own processes (`pids`: perf, its
    Python, gnuplot) between the first release and the last finish
    (trace.json's ftrace text, which holds every switch of a pinned run's
    CPU, on the time axis of its jobs): (seconds, comm) each."""
    with open(os.path.join(out, "trace.json")) as f:
        trace = json.load(f)
    text = trace["systemTraceEvents"]
    end = max(e["ts"] for e in trace["traceEvents"] if e.get("cat") == "job") / 1e6
    found = []
    for line in text.splitlines():
        fields = line.split()
        if "sched_switch:" not in fields or fields[1] != f"[{int(cpu):03d}]":
            continue
        at = float(fields[2].rstrip(":"))
        into = line.split("next_comm=")[1]
        comm, pid = into.split(" next_pid=")[0], int(into.split(" next_pid=")[1].split()[0])
        # taskrun's own main thread, above its tasks on their CPU, is the
        # run's, not the tool's.
        if 0 <= at <= end and pid in pids and comm != "taskrun":
            found.append((at, comm))
    return found


def stored_tasks(out):
    with open(os.path.join(out, "schedule.json")) as f:
        return json.load(f)["tasks"]


def records():
    return (os.geteuid() == 0 and shutil.which("perf") is not None
            and os.access(TASKRUN, os.X_OK))


@unittest.skipUnless(records(), "needs root, perf and the built taskrun")
class Schedule(unittest.TestCase):
    def test_an_overloaded_set_as_the_kernel_ran_it(self):
        # U = 0.6 + 0.5333: task 1 misses, task 0 (the shorter period) never.
        pids = set()
        out = schedule_run(self, "--overload",
                           # A throttle below the whole CPU would stop task 0 too.
                           "--rt-unthrottled", "--task", "6000,10000", "--task", "8000,15000",
                           tool_pids=pids)
        with open(os.path.join(out, "jobs.csv")) as f:
            rows = [{k: int(v) for k, v in r.items() if k in ("thread", "job", "planned_ns",
                                                              "started_ns", "finished_ns")}
                    for r in csv.DictReader(f)]
        start = min(r["planned_ns"] for r in rows)
        for task, period in ((0, 10000000), (1, 15000000)):
            mine = sorted((r for r in rows if r["thread"] == task), key=lambda r: r["job"])
            # Every job from 0 on, none skipped, each planned at start + k·T.
            self.assertEqual([r["job"] for r in mine], list(range(len(mine))))
            self.assertEqual([r["planned_ns"] - start for r in mine],
                             [k * period for k in range(len(mine))])
            self.assertGreater(len(mine), 5, stored_tasks(out))
        late = [r for r in rows if r["thread"] == 1 and r["finished_ns"] > r["planned_ns"]
                + 15000000]
        self.assertTrue(late)
        # Nothing of the tool's took the CPU from the run.
        self.assertGreaterEqual(len(pids), 3, pids)  # the tool, perf, taskrun at least
        self.assertEqual(tool_on(out, CPU, pids), [])
        tasks = stored_tasks(out)
        self.assertEqual([sorted(t) for t in tasks], [sorted(
            ("task", "C_us", "T_us", "D_us", "priority", "jobs", "run_max_us", "run_median_us",
             "jitter_max_us", "response_max_us", "bound_us", "held", "held_by_us", "missed",
             "lateness_max_us", "dispatch_max_us", "worst_jobs", "worst_responses"))] * 2)
        # The worst wake-ups of the jobs a timer woke: task 0's, each split;
        # task 1, always behind, never slept.
        self.assertTrue(tasks[0]["worst_jobs"], tasks[0])
        self.assertEqual(tasks[1]["worst_jobs"], [])
        for t in tasks:
            for w in t["worst_jobs"]:
                self.assertEqual(w["timer_us"] + w["waking_us"] + w["waiting_us"],
                                 w["delay_us"])
        self.assertEqual([(t["C_us"], t["T_us"], t["priority"]) for t in tasks],
                         [(6000, 10000, 11), (8000, 15000, 10)])
        self.assertEqual(tasks[0]["missed"], 0)
        self.assertGreater(tasks[1]["missed"], 0)
        self.assertIsNone(tasks[1]["bound_us"])  # past 1: no bound
        self.assertIsNone(tasks[1]["held"])
        self.assertEqual(tasks[1]["missed"], len(late))


    def test_the_partition_runs_the_set_alone(self):
        # A bystander of its own name, pinned to the run's CPU and busy: moved
        # off for the run, it gets none of the CPU, and its CPU back after.
        sys.path.insert(0, os.path.join(ROOT, "bench"))
        from rotamo_bench import machine
        # Made under the machine's lock (see pinned_bystander), which the
        # run then takes.
        owner = machine.Owner(prog="tests/taskrun_test.py")
        owner.acquire(lambda text: print(text, file=sys.stderr))
        try:
            bystander = pinned_bystander(self, busy=True)
        finally:
            owner.release()
        pids = set()
        out = schedule_run(self, "--policy", "edf", "--cpus", CPU, "--task", "2000,10000",
                           "--task", "3000,20000", tool_pids=pids)
        with open(os.path.join(out, "schedule.json")) as f:
            stored = json.load(f)
        how = " ".join(stored["run"]["how"])
        if "partition of CPU" not in how:
            self.skipTest(f"no partition here: {how}")
        self.assertRegex(how, r"\d+ tasks moved off it for the run")
        # taskrun's main thread left the partition's cpuset for the tool's CPUs.
        self.assertIn("taskrun's main thread on CPUs ", how)
        intrusions = stored["figures"]["intrusions"]
        self.assertIsInstance(intrusions, dict)
        self.assertNotIn("rotamo-bystand", intrusions)
        self.assertEqual(tool_on(out, CPU, pids), [])
        self.assertEqual(os.sched_getaffinity(bystander.pid), {int(CPU)})
        self.assertIsNone(bystander.poll())
        for t in stored["tasks"]:
            self.assertTrue(t["worst_responses"], t)
            for w in t["worst_responses"]:
                self.assertEqual(w["ran_us"] + sum(w["held_by_set"].values()) + sum(
                    w["held_by_others"].values()) + w["idle_us"] + w["unexplained_us"],
                    w["response_us"], w)
            self.assertEqual(t["worst_responses"][0]["response_us"], t["response_max_us"])

    def test_the_tool_keeps_off_the_measured_cpu(self):
        # The tool and perf on every CPU but the run's, the runner's task on
        # it alone, the runner's main thread where the tool is.
        sys.path.insert(0, os.path.join(ROOT, "bench"))
        from rotamo_bench import options
        machine_left_as_found(self)
        cpu = int(CPU)
        if os.sched_getaffinity(0) == {cpu}:
            self.skipTest("this process may use one CPU only")
        out = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, out)
        p = subprocess.Popen([sys.executable, os.path.join(ROOT, "bench", "schedule"),
                              "--build", BUILD, "--out", out, "--seconds", "3", "--task",
                              "1000,10000"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        seen = {}  # comm -> {tid: its CPUs}, of the tool's children

        def settled():
            # perf recording, taskrun's task made and its main thread moved.
            runner = seen.get("taskrun", {})
            return "perf" in seen and len(runner) == 2 and any(
                cpus != {cpu} for cpus in runner.values())
        deadline = time.monotonic() + 180  # a bench run beside it may hold the lock
        while time.monotonic() < deadline and not settled() and p.poll() is None:
            for pid in children_of(p.pid):
                try:
                    with open(f"/proc/{pid}/comm") as f:
                        comm = f.read().strip()
                    seen[comm] = {int(tid): os.sched_getaffinity(int(tid))
                                  for tid in os.listdir(f"/proc/{pid}/task")}
                except OSError:
                    pass
            time.sleep(0.02)
        mine = os.sched_getaffinity(p.pid)
        _, err = p.communicate(timeout=120)
        self.assertEqual(p.returncode, 0, err)
        runner = seen.get("taskrun", {})
        self.assertEqual([cpus for tid, cpus in runner.items() if cpus == {cpu}],
                         [{cpu}], runner)  # its one task on the run's CPU alone
        self.assertTrue(seen.get("perf"), seen)
        self.assertTrue(all(cpu not in cpus for cpus in seen["perf"].values()), seen)
        md = open(os.path.join(out, "schedule.md")).read()
        self.assertIn(f"taskrun's main thread on CPUs {options.listing(mine)}", md)
        self.assertEqual(mine, os.sched_getaffinity(0) - {cpu})
        self.assertIn("the tool itself (perf too) on CPUs ", open(os.path.join(
            out, "schedule.md")).read())


def children_of(pid):
    """The pids whose parent is `pid`."""
    found = []
    for d in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{d}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(d))
        except OSError:
            pass
    return found


@unittest.skipUnless(records(), "needs root, perf and the built yardstick")
class StoredPriorities(unittest.TestCase):
    def test_threads_created_at_s_are_read(self):
        # The yardstick creates its threads once "s" is typed, after the
        # tool has first listed the program's tasks.
        tasks = stored_tasks(schedule_run(self, "--cpus", CPU, "--stored-priorities"))
        self.assertEqual([(t["task"], t["priority"]) for t in tasks], [(0, 10), (1, 11), (2, 12)])
        self.assertTrue(all(t["jobs"] >= 3 for t in tasks), tasks)
        self.assertTrue(all(t["bound_us"] for t in tasks), tasks)


if __name__ == "__main__":
    unittest.main()
