# SPDX-License-Identifier: MIT
"""The one owner of the bench tools' changes to the machine
(bench/rotamo_bench/machine.py), end to end, on every path out of a tool: a
second signal in its clean-up, two runs at once, SIGKILL. A file stands in
for the kernel's (the tools write what the owner is told to write), and the
owner's lock and record live in a folder of the test's own
(ROTAMO_BENCH_STATE), so that nothing of the machine's changes. One case
runs bench/schedule itself in a private mount namespace, over a file bound
onto sched_rt_runtime_us (root, perf and the build)."""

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
BENCH = os.path.join(ROOT, "bench")
BUILD = os.environ.get("ROTAMO_BUILD", os.path.join(ROOT, "build"))
SYSCTL = "/proc/sys/kernel/sched_rt_runtime_us"

# A tool of the package's: changes the file argv[1] to -1 through the owner,
# starts a child that takes a second to end after SIGTERM (so that a second
# signal lands in the tool's clean-up), says "changed" and waits.
TOOL = r"""
import subprocess, sys, time
from rotamo_bench import driver, machine

def main(argv):
    machine.OWNER.acquire(machine.say)
    machine.OWNER.write(argv[0], "-1")
    child = driver.start(["sh", "-c", "trap '' TERM; while :; do sleep 0.05; done"])
    print("changed", child.pid, flush=True)
    time.sleep(600)

driver.tool_main("bench/tool", main, sys.argv[1:])
"""


def pending(pid, seconds=15.0):
    """Whether process `pid` is still there (not a zombie) after `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return False
        except OSError:
            return False
        if time.monotonic() >= deadline:
            return True
        time.sleep(0.05)


class Owner(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.state = os.path.join(self.dir, "state")
        self.file = os.path.join(self.dir, "sched_rt_runtime_us")
        with open(self.file, "w") as f:
            f.write("950000\n")
        self.env = dict(os.environ, PYTHONPATH=BENCH, ROTAMO_BENCH_STATE=self.state)

    def value(self):
        with open(self.file) as f:
            return f.read().strip()

    def tool(self):
        p = subprocess.Popen([sys.executable, "-c", TOOL, self.file], env=self.env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        def end():
            if p.poll() is None:
                p.kill()
            p.communicate()
        self.addCleanup(end)
        return p

    def changed(self, p):
        said = p.stdout.readline().split()
        self.assertEqual(said[:1], ["changed"], p.stderr.read() if p.poll() is not None else "")
        self.assertEqual(self.value(), "-1")  # the fixture took effect
        return int(said[1])

    def doctor(self, *args):
        return subprocess.run([sys.executable, os.path.join(BENCH, "doctor"), *args],
                              env=self.env, capture_output=True, text=True, timeout=60)

    def test_a_second_signal_does_not_cut_the_clean_up_short(self):
        for first, second, gap in ((signal.SIGINT, signal.SIGINT, 0.05),
                                   (signal.SIGTERM, signal.SIGTERM, 0.3),
                                   (signal.SIGINT, signal.SIGTERM, 0.15)):
            with self.subTest(first=first.name, second=second.name, gap=gap):
                p = self.tool()
                child = self.changed(p)
                p.send_signal(first)
                time.sleep(gap)  # within the second the child takes to end
                p.send_signal(second)
                _, err = p.communicate(timeout=30)
                self.assertEqual(p.returncode, 130)
                self.assertEqual(err, "bench/tool: interrupted\n")
                self.assertEqual(self.value(), "950000")
                self.assertFalse(os.path.exists(os.path.join(self.state, "record.json")))
                self.assertFalse(pending(child, 0))

    def test_a_second_run_waits_and_the_machines_value_comes_back(self):
        first = self.tool()
        self.changed(first)
        second = self.tool()
        # It waits for the first, saying so, and changes nothing meanwhile.
        line = second.stderr.readline()
        self.assertEqual(line, f"bench/tool: waiting for bench/tool (pid {first.pid}), "
                               "which is using this machine\n")
        self.assertEqual(self.value(), "-1")
        first.send_signal(signal.SIGTERM)
        first.communicate(timeout=30)
        # Then it takes its turn, and records the machine's own value.
        self.changed(second)
        with open(os.path.join(self.state, "record.json")) as f:
            self.assertEqual(json.load(f)["changes"][0]["before"], "950000")
        second.send_signal(signal.SIGTERM)
        second.communicate(timeout=30)
        self.assertEqual(self.value(), "950000")

    def test_after_sigkill_nothing_runs_on_and_the_next_run_puts_back(self):
        p = self.tool()
        child = self.changed(p)
        p.kill()
        p.wait()
        self.assertFalse(pending(child), "the tool's child outlived it")
        self.assertEqual(self.value(), "-1")  # as the killed run left it
        r = self.doctor("--json")
        found = {c["name"]: c for c in json.loads(r.stdout)["checks"]}
        self.assertEqual(found["left-changed"]["verdict"], "warn")
        self.assertIn(f"bench/tool (pid {p.pid}, gone) left changed: {self.file} "
                      "(it held 950000)", found["left-changed"]["value"])
        r = self.doctor("--restore")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr.splitlines(), [
            f"{os.path.join(BENCH, 'doctor')}: put back what bench/tool (pid {p.pid}) left "
            f"changed: {self.file} back to 950000"])
        self.assertEqual(self.value(), "950000")
        found = {c["name"]: c for c in json.loads(self.doctor("--json").stdout)["checks"]}
        self.assertEqual(found["left-changed"]["verdict"], "ok")

    def test_putting_back_lets_the_lock_go(self):
        # A tool that put back what a gone run left does not keep the lock
        # for the rest of its own run: another run may start meanwhile.
        p = self.tool()
        self.changed(p)
        p.kill()
        p.wait()
        code = ("from rotamo_bench import machine\n"
                "machine.put_back_left()\n"
                "print(machine.OWNER.held, machine.OWNER.stale())\n")
        r = subprocess.run([sys.executable, "-c", code], env=self.env, capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(r.stdout, "False None\n", r.stderr)
        self.assertEqual(self.value(), "950000")

    def test_a_record_it_cannot_read_is_said_and_removed(self):
        os.makedirs(self.state)
        with open(os.path.join(self.state, "record.json"), "w") as f:
            f.write('{"changes": [{"kind": "wri')  # cut short, as by a full disk
        r = self.doctor("--restore")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertIn("held no record it could read: removed", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.state, "record.json")))

    def test_the_next_run_of_any_tool_puts_back(self):
        p = self.tool()
        self.changed(p)
        p.kill()
        p.wait()
        r = subprocess.run([sys.executable, os.path.join(BENCH, "analyse"), "--task", "1,4"],
                           env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"put back what bench/tool (pid {p.pid}) left changed", r.stderr)
        self.assertEqual(self.value(), "950000")


def can_stand_in():
    """Root, perf, unshare and the build's taskrun: bench/schedule itself in
    a private mount namespace."""
    return (os.geteuid() == 0 and shutil.which("perf") and shutil.which("unshare")
            and os.access(os.path.join(BUILD, "bench", "taskrun"), os.X_OK))


# In a private mount namespace, a file bound over the throttle's sysctl:
# what bench/schedule writes there stays in the file.
IN_NAMESPACE = 'mount --make-rprivate / && mount --bind "$1" ' + SYSCTL + ' && shift && exec "$@"'


@unittest.skipUnless(can_stand_in(), "needs root, perf, unshare and the built taskrun")
class Schedule(unittest.TestCase):
    def test_sigkill_of_a_run_that_lifted_the_throttle(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        fake = os.path.join(work, "sched_rt_runtime_us")
        with open(fake, "w") as f:
            f.write("950000\n")
        env = dict(os.environ, ROTAMO_BENCH_STATE=os.path.join(work, "state"))
        p = subprocess.Popen(
            ["unshare", "-m", "sh", "-c", IN_NAMESPACE, "sh", fake, sys.executable,
             os.path.join(BENCH, "schedule"), "--build", BUILD, "--out",
             os.path.join(work, "out"), "--rt-unthrottled", "--seconds", "60",
             "--task", "1000,10000"], env=env, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and open(fake).read().strip() != "-1":
            time.sleep(0.1)
        self.assertEqual(open(fake).read().strip(), "-1", "the run never lifted it")
        time.sleep(1.5)  # perf and taskrun under way
        started = descendants(p.pid)
        self.assertGreaterEqual(len(started), 2, started)
        p.kill()  # the namespace's first process is the tool itself (sh execs)
        p.communicate(timeout=30)
        self.assertEqual([pid for pid in started if pending(pid)], [])
        self.assertEqual(open(fake).read().strip(), "-1")
        # The next run, in a namespace of its own over the same file.
        r = subprocess.run(["unshare", "-m", "sh", "-c", IN_NAMESPACE, "sh", fake,
                            sys.executable, os.path.join(BENCH, "doctor"), "--restore"],
                           env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"(pid {p.pid}) left changed", r.stderr)
        self.assertEqual(open(fake).read().strip(), "950000")


def descendants(pid):
    """The pids below `pid` in the process tree."""
    parent = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    parent[int(d)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                pass
    found, todo = [], [pid]
    while todo:
        above = todo.pop()
        below = [c for c, up in parent.items() if up == above]
        found += below
        todo += below
    return found


if __name__ == "__main__":
    unittest.main()
