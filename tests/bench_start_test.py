# SPDX-License-Identifier: MIT
"""The ways a newcomer starts bench/run and bench/schedule that cannot work:
each says why in one line, with a non-zero status and no traceback, and
leaves no process it started behind; and a start from a terminal does not
wait on it. ROTAMO_BUILD names the build folder."""

import os
import pty
import shutil
import subprocess
import tempfile
import time
import unittest

from rotamo_bench import options  # PYTHONPATH: bench/

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.environ.get("ROTAMO_BUILD", os.path.join(ROOT, "build"))
RESULTS = os.path.join(HERE, "fixtures", "bench", "results.json")


def sessions_left(sid):
    """The processes still in session `sid` (the tool's own, started as its
    leader): whatever the tool started and left running."""
    left = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid:  # field 6, the session
            left.append(pid)
    return left


def start(tool, *args, stdin=subprocess.DEVNULL, user=None, env=None):
    argv = [os.path.join("bench", tool), *args]
    if user is not None:
        argv = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"] + argv
    p = subprocess.Popen(argv, cwd=ROOT, stdin=stdin, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, start_new_session=True,
                         env=dict(os.environ, **(env or {})))
    try:
        out, err = p.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, 9)
        raise AssertionError(f"{argv} still running after 120 s")
    return p.returncode, out, err, sessions_left(p.pid)


def user_can_run(uid, path):
    """Whether user `uid` can reach and run `path` (a build in a private
    folder, as mktemp makes, cannot be)."""
    return subprocess.run(["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups",
                           "test", "-x", path]).returncode == 0


def root_with_perf():
    return os.geteuid() == 0 and shutil.which("perf") is not None


def build_runs_here():
    """Whether this machine runs the build's programs (a cross build's run
    under an emulator that the kernel does not start by itself)."""
    try:
        return subprocess.run([os.path.join(BUILD, "rotamo")], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=30).returncode == 0
    except OSError:
        return False


class FailingStarts(unittest.TestCase):
    def check(self, result, status, line):
        code, _, err, left = result
        self.assertNotIn("Traceback", err)
        said = [x for x in err.splitlines() if x.strip()]
        self.assertEqual(said[-1:], [line], err)
        self.assertEqual(code, status, err)
        self.assertEqual(left, [], "processes left running")

    def test_table(self):
        tmp = tempfile.mkdtemp()
        mine = sorted(os.sched_getaffinity(0))
        mine_two = options.listing(set(mine[:2]))
        not_json = os.path.join(tmp, "notes.txt")
        with open(not_json, "w") as f:
            f.write("not a result\n")
        cases = [
            ("a missing file", ("run", "--render", "/nonexistent.json"), None, 1,
             "bench/run: /nonexistent.json: No such file or directory"),
            ("a foreign file", ("run", "--render", not_json), None, 1,
             f"bench/run: {not_json}: not a results.json of bench/run "
             "(Expecting value: line 1 column 1 (char 0))"),
            # A bad value: the option and the value in one line, status 2.
            ("a bad priority", ("schedule", "--fifo", "200"), None, 2,
             "bench/schedule: argument --fifo: '200' is not a SCHED_FIFO priority (1 to 99)"),
            ("a priority of 0", ("schedule", "--fifo", "0"), None, 2,
             "bench/schedule: argument --fifo: '0' is not a SCHED_FIFO priority (1 to 99)"),
            ("a negative slack", ("schedule", "--slack-ns", "-5"), None, 2,
             "bench/schedule: argument --slack-ns: '-5': a timer slack must be 1 to 1000000000"),
            ("a slack past a second", ("schedule", "--slack-ns", "1000000001"), None, 2,
             "bench/schedule: argument --slack-ns: '1000000001': a timer slack must be 1 to "
             "1000000000"),
            ("no seconds", ("schedule", "--seconds", "0"), None, 2,
             "bench/schedule: argument --seconds: '0': a length of time must be more than 0"),
            ("negative seconds", ("run", "--seconds", "-3"), None, 2,
             "bench/run: argument --seconds: '-3': a length of time must be more than 0"),
            ("no rounds", ("run", "--rounds", "0"), None, 2,
             "bench/run: argument --rounds: '0': the rounds must be 1 to 1000"),
            # Infinite, not-a-number and out-of-range times: every tool, every time.
            *[(f"{tool} {option} {value}", (tool, option, value), None, 2,
               f"bench/{tool}: argument {option}: '{value}': " + (
                   "a length of time must be more than 0" if value == "nan" else
                   "a length of time is at most 86400 s (a day)"))
              for tool, option in (("schedule", "--seconds"), ("run", "--seconds"),
                                   ("run", "--drift"))
              for value in ("inf", "1e309", "nan", "86401")],
            ("a period past an hour", ("schedule", "--task", "1000,4000000000"), None, 2,
             "bench/schedule: argument --task: '1000,4000000000': a task to run has C and T "
             "of at most 3600000000 µs (an hour)"),
            ("a mistyped reference run", ("schedule", "--docs", "cpu0-fif0"), None, 2,
             "bench/schedule: --docs cpu0-fif0: no document holds the marker lines of "
             "\"bench/schedule cpu0-fif0\" (admitted, all, cpu0-fifo, cpu0-stored, "
             "lesson-edf, lesson-rm, margin, overload, rotamo-set, taskset do)"),
            ("a CPU that is not there", ("schedule", "--cpus", "4095"), None, 2,
             "bench/schedule: argument --cpus: '4095': this process may not use CPU 4095 "
             f"(it may use {options.listing(os.sched_getaffinity(0))})"),
            ("not a CPU list", ("schedule", "--cpus", "0-x"), None, 2,
             "bench/schedule: argument --cpus: '0-x' is not a CPU list such as 0, 0-3 or "
             "1,4-5"),
            # A task set that cannot run, or should not: before anything starts.
            ("an overload", ("schedule", "--task", "25000,40000", "--task", "30000,60000"),
             None, 2, "bench/schedule: --task: the set loads one CPU past 1 (U = 1.1250); "
             "--overload runs it anyway"),
            ("no period", ("schedule", "--task", "10,0"), None, 2,
             "bench/schedule: argument --task: '10,0': a task needs C >= 0, T > 0 and J >= 0: "
             "C=10, T=0, J=0"),
            ("a negative run time", ("schedule", "--task", "-1,40000"), None, 2,
             "bench/schedule: argument --task: '-1,40000': a task needs C >= 0, T > 0 and "
             "J >= 0: C=-1, T=40000, J=0"),
            # The same --task as bench/analyse's; what a run cannot take, said.
            ("a jitter", ("schedule", "--task", "1000,40000,5"), None, 2,
             "bench/schedule: --task 1000,40000,5: a task to run is released at its planned "
             "instants; its release jitter is what the run measures, so leave out J"),
            ("a deadline past the period", ("schedule", "--task", "1ms,40ms,d=41ms"), None, 2,
             "bench/schedule: argument --task: '1ms,40ms,d=41ms': a task's deadline D is more "
             "than 0 and at most its period T: D=41000, T=40000"),
            ("a sweep without a task set", ("schedule", "--sweep", "0.8,1,3"), None, 2,
             "bench/schedule: --sweep applies to a run of --task only"),
            ("a sweep past the CPU", ("schedule", "--task", "30ms,40ms", "--sweep", "1,1.5,2"),
             None, 2, "bench/schedule: --task: the set loads one CPU past 1 (U = 1.1250 at the "
             "sweep's largest factor); --overload runs it anyway"),
            ("a bad sweep", ("schedule", "--task", "1ms,40ms", "--sweep", "1,0.5,3"), None, 2,
             "bench/schedule: argument --sweep: '1,0.5,3': a sweep needs 0 < LO <= HI <= 10 "
             "and 1 <= N <= 100 (LO = HI for N = 1)"),
            # µs meant as ms: the jobs could not run as given.
            ("a period shorter than a wake-up", ("schedule", "--task", "10,40", "--task",
                                                 "20,60"), None, 2,
             "bench/schedule: --task 10,40: a period of 40 µs is shorter than a wake-up alone "
             "may take (tens of µs), so its jobs cannot run as given; at least 200 µs (a bare "
             "number is µs: 10ms,40ms says ms)"),
            ("17 tasks", ("schedule", *["--task", "0,1000"] * 17), None, 2,
             "bench/schedule: --task: 17 tasks; at most 16"),
            ("two CPUs", ("schedule", "--task", "1,40", "--cpus", mine_two), None, 2,
             f"bench/schedule: --cpus {mine_two}: a run of --task needs one CPU"),
            ("a task set and the stored priorities",
             ("schedule", "--task", "1,40", "--stored-priorities"), None, 2,
             "bench/schedule: --task runs its own priorities: leave out --stored-priorities"),
            ("a policy without a task set", ("schedule", "--policy", "one-priority"), None, 2,
             "bench/schedule: --policy applies to a run of --task only"),
            ("an unknown option", ("doctor", "--frobnicate"), None, 2,
             "bench/doctor: unrecognized arguments: --frobnicate"),
            ("no build", ("run", "--build", tmp, "--smoke"), None, 1,
             f"bench/run: {tmp}/rotamo is missing: build it first: scripts/setup bench && "
             "cmake --preset default && cmake --build --preset default (or pass --build DIR)"),
        ]
        if os.geteuid() == 0 and user_can_run(65534, os.path.join(ROOT, "bench", "doctor")):
            cases.append(("a restore without root", ("doctor", "--restore"), 65534, 2,
                          "bench/doctor: --restore needs root"))
        if root_with_perf():
            if user_can_run(65534, os.path.join(BUILD, "rotamo")):
                cases.append(
                    ("no root", ("schedule", "--build", BUILD, "--seconds", "1"), 65534, 2,
                     "bench/schedule: recording the scheduler's events needs root or "
                     "CAP_PERFMON (or perf_event_paranoid -1)"))
        for name, (tool, *args), user, status, line in cases:
            if tool in ("run", "schedule") and "--build" not in args:
                # Refused before the build is looked for; where a check is
                # missing, the run still cannot start (nothing to measure
                # for a day, holding the machine's lock).
                args += ["--build", os.path.join(tmp, "no-build")]
            with self.subTest(name):
                result = start(tool, *args, user=user)
                if line is None:  # taskset's own words, whatever its version
                    line = result[2].strip().splitlines()[-1:] or [""]
                    self.assertTrue(line[0].startswith("bench/schedule: taskset: "), line)
                    line = line[0]
                self.check(result, status, line)
        shutil.rmtree(tmp)

    def test_from_a_terminal_nothing_waits_on_it(self):
        # Standard input is a terminal, as when a user types the command: the
        # rendering (and gnuplot's look at its terminals) must not wait on it.
        master, slave = pty.openpty()
        out = tempfile.mkdtemp()
        try:
            code, _, err, left = start("run", "--render", RESULTS, "--out", out,
                                       stdin=slave)
        finally:
            os.close(slave)
            os.close(master)
        self.assertEqual(code, 0, err)
        self.assertEqual(left, [])
        self.assertTrue(os.path.exists(os.path.join(out, "results.md")))
        shutil.rmtree(out)

    @unittest.skipUnless(root_with_perf(), "needs root and perf")
    @unittest.skipUnless(build_runs_here(), "the build's programs do not run on this machine")
    def test_ctrl_c_ends_what_it_started(self):
        p = subprocess.Popen([os.path.join("bench", "schedule"), "--build", BUILD,
                              "--seconds", "30", "--out", tempfile.mkdtemp()],
                             cwd=ROOT, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.addCleanup(lambda: p.poll() is None and os.killpg(p.pid, 9))
        # Once perf records and rotamo runs (the tool's own children); a run
        # of the bench beside it may hold the machine's lock meanwhile.
        deadline = time.monotonic() + 180
        while len(sessions_left(p.pid)) < 3 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertGreaterEqual(len(sessions_left(p.pid)), 3, "perf and rotamo never ran")
        os.kill(p.pid, 2)
        _, err = p.communicate(timeout=60)
        self.assertEqual(err.strip().splitlines()[-1:], ["bench/schedule: interrupted"])
        self.assertEqual(p.returncode, 130)
        self.assertEqual(sessions_left(p.pid), [])

    @unittest.skipUnless(os.geteuid() == 0, "needs root, as under sudo")
    def test_under_sudo_what_it_writes_is_the_users(self):
        tmp = tempfile.mkdtemp()
        out = os.path.join(tmp, "new", "results")
        code, _, err, _ = start("run", "--render", RESULTS, "--out", out,
                                env={"SUDO_UID": "65534", "SUDO_GID": "65534"})
        self.assertEqual(code, 0, err)
        for path in (os.path.join(tmp, "new"), out, os.path.join(out, "results.md")):
            st = os.stat(path)
            self.assertEqual((st.st_uid, st.st_gid), (65534, 65534), path)
        self.assertEqual(os.stat(tmp).st_uid, 0, "a folder it did not make")
        shutil.rmtree(tmp)


if __name__ == "__main__":
    unittest.main()
