# SPDX-License-Identifier: MIT
"""bench/run's rendering alone (bench/rotamo_bench/report.py), on a small
fixed results.json against the results.md expected of it."""

import copy
import os
import unittest

from rotamo_bench import report  # PYTHONPATH: bench/

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "bench")


class RendersStoredResults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.res = report.load_results(os.path.join(FIXTURES, "results.json"))
        with open(os.path.join(FIXTURES, "results.md")) as f:
            cls.expected = f.read()

    def test_tables_and_prose_as_expected(self):
        self.assertEqual(report.render(self.res), self.expected)

    def test_every_key_of_digits_comes_back_as_a_number(self):
        self.assertEqual(sorted(self.res["waste"]), [0, 1, 2, 3])
        for rounds in self.res["wakeups"].values():
            for per in rounds:
                self.assertEqual(sorted(per), [0, 1, 2])

    def test_a_lever_that_moves_the_wake_ups_is_said_to(self):
        res = copy.deepcopy(self.res)
        for per in res["wakeups"]["rotamo, CPUs awake"]:
            for t in per:
                per[t] = [x / 2 for x in per[t]]
        md = report.render(res)
        self.assertIn("Holding the CPUs out of deep idle moves it (ratio 0.5", md)
        self.assertNotIn("changes nothing here", md)

    def test_a_run_without_root_renders_without_cyclictest_and_names_it(self):
        # Without root cyclictest cannot run at all: its rows are left out.
        res = copy.deepcopy(self.res)
        for name in [n for n in res["wakeups"] if n.startswith("cyclictest")]:
            del res["wakeups"][name]
        res["left_out"] = ["cyclictest (it needs root: it sets its scheduling policy)"]
        md = report.render(res)
        self.assertNotIn("| cyclictest |", md)
        self.assertNotIn("rotamo / cyclictest", md)
        self.assertIn("Left out on this run: cyclictest (it needs root: it sets its "
                      "scheduling policy).", md)
        self.assertIn("cyclictest was left out.", md)


if __name__ == "__main__":
    unittest.main()
