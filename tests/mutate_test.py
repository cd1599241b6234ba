# SPDX-License-Identifier: MIT
"""scripts/mutate's own parts: the mutants it plants, the files it plants
them in and the suites it tests each with, and the failed tests it reads off
ctest's output."""

import importlib.machinery
import importlib.util
import os
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
_loader = importlib.machinery.SourceFileLoader(
    "mutate", os.path.join(HERE, os.pardir, "scripts", "mutate"))
_spec = importlib.util.spec_from_loader("mutate", _loader)
mutate = importlib.util.module_from_spec(_spec)
_loader.exec_module(mutate)


def planted(line, python=False):
    """{description: new line} of the operators' mutants of `line`."""
    return {what: new for what, new in mutate.operator_mutants(line, python)}


class Operators(unittest.TestCase):
    def test_the_slips_people_make_are_planted(self):
        # (the line, a mutant's description, the line it makes)
        cases = [
            ("  if (a < b && ready) {\n", False, "< -> > (flipped) at column 9",
             "  if (a > b && ready) {\n"),
            ("  if (a < b && ready) {\n", False, "kept only 'ready' of the condition",
             "  if (ready) {\n"),
            ("  if (a < b && ready) {\n", False, "kept only 'a < b' of the condition",
             "  if (a < b) {\n"),
            ("  t = ns / 1000;\n", False, "1000 -> 1000000 at column 12",
             "  t = ns / 1000000;\n"),
            ("  t = ns / 1000;\n", False, "/ -> * at column 10", "  t = ns * 1000;\n"),
            ("  x = a + b;\n", False, "+ -> - at column 9", "  x = a - b;\n"),
            ("  write(STDOUT_FILENO, p, n);\n", False, "STDOUT_FILENO -> STDIN_FILENO",
             "  write(STDIN_FILENO, p, n);\n"),
            ("  clock_gettime(CLOCK_REALTIME, &t);\n", False,
             "CLOCK_REALTIME -> CLOCK_MONOTONIC", "  clock_gettime(CLOCK_MONOTONIC, &t);\n"),
            ("    if err == errno.EINTR or done:\n", True, "kept only 'done' of the condition",
             "    if done:\n"),
            ("    elif x:\n", True, "elif -> if", "    if x:\n"),
            ("    n = max(a, b)\n", True, "max -> min", "    n = min(a, b)\n"),
            ("    n = math.ceil(a)\n", True, "ceil -> floor", "    n = math.floor(a)\n"),
        ]
        for line, python, what, new in cases:
            with self.subTest(line=line.strip(), what=what):
                got = planted(line, python)
                self.assertIn(what, got, sorted(got))
                self.assertEqual(got[what], new)

    def test_what_is_left_alone(self):
        # Words in a string or a comment, an arrow, a shift, an increment,
        # a unary minus and an if without an elif before it.
        for line, python in (('  puts("a < b && 1000");\n', False),
                             ("  p->x = y << 2;  // a + b\n", False),
                             ("  ++i;\n", False), ("  x = -1;\n", True),
                             ("    if x:\n", True)):
            with self.subTest(line=line.strip()):
                got = planted(line, python)
                self.assertFalse([w for w in got if "flipped" in w or "kept only" in w
                                  or w.startswith(("+ ->", "- ->", "1000 ->", "if ->"))],
                                 sorted(got))

    def test_a_jump_deleted(self):
        with tempfile.TemporaryDirectory() as top:
            os.makedirs(os.path.join(top, "bench", "rotamo_bench"))
            path = os.path.join("bench", "rotamo_bench", "x.py")
            with open(os.path.join(top, path), "w") as f:
                f.write("def f(x):\n    if x:\n        return 1\n    raise ValueError(x)\n")
            old, mutate.TOP = mutate.TOP, top
            try:
                found = {(n, what): "".join(text) for n, what, text in
                         mutate.mutants_of(path, {3, 4})}
            finally:
                mutate.TOP = old
        self.assertEqual(found[(3, "deleted return")],
                         "def f(x):\n    if x:\n        pass\n    raise ValueError(x)\n")
        self.assertIn((4, "deleted raise"), found)


class Scope(unittest.TestCase):
    def test_the_files_and_their_suites(self):
        cases = [("bench/edf_rank.h", True, "EdfRank"),
                 ("bench/taskrun.cpp", True, "Bench\\.TaskSetRuns"),
                 ("bench/wakeup.cpp", True, "^Bench\\."),
                 ("bench/rotamo_bench/trace.py", True, "^(Schedule|Bench)\\."),
                 ("src/rotamo.cpp", True, "Rotamo"),
                 ("bench/CMakeLists.txt", False, None),
                 ("tests/taskrun_test.py", False, None)]
        for path, mutable, suites in cases:
            with self.subTest(path=path):
                self.assertEqual(mutate.mutable(path), mutable)
                if suites:
                    self.assertIn(suites, mutate.tests_for(path))


class FailedTests(unittest.TestCase):
    def test_read_off_ctests_output(self):
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, "log")
            with open(log, "w") as f:
                f.write("  1/3 Test #5: Timespec.Add ... Passed\n"
                        "The following tests FAILED:\n"
                        "\t158 - Bench.TaskSetRuns/Partition.test_it_goes_on_every_path (Failed)\n"
                        "\t 12 - RotamoSignals.ASignal (Timeout)\n"
                        "Errors while running CTest\n")
            self.assertEqual(mutate.failed_tests(log),
                             ["Bench.TaskSetRuns/Partition.test_it_goes_on_every_path",
                              "RotamoSignals.ASignal"])
            self.assertEqual(mutate.failed_tests(os.path.join(d, "none")), [])


if __name__ == "__main__":
    unittest.main()
