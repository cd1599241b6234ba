# SPDX-License-Identifier: MIT
"""Runs a Python test suite, or one case of it, for ctest:

    pyunit.py SUITE.py            every test of the suite
    pyunit.py SUITE.py CASE       one case, Class.test_name

Status 0 when every test ran and passed; 77, ctest's skip, when every test
was skipped, with the reasons on standard output; 1 on a failure, an error,
no test at all, or a suite run whole that skipped some of its tests but not
all (such a suite is registered case by case, so that ctest shows each
skip)."""

import importlib.util
import os
import sys
import unittest

SKIPPED = 77


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    path = os.path.abspath(argv[1])
    sys.path.insert(0, os.path.dirname(path))
    name = os.path.splitext(os.path.basename(path))[0]
    module_spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(module_spec)
    sys.modules[name] = module
    module_spec.loader.exec_module(module)
    loader = unittest.TestLoader()
    suite = (loader.loadTestsFromName(argv[2], module) if len(argv) == 3
             else loader.loadTestsFromModule(module))
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun == 0:
        print("no test ran")
        return 1
    if result.skipped:
        for test, why in result.skipped:
            print(f"skipped: {test.id()}: {why}")
        if len(result.skipped) == result.testsRun:
            return SKIPPED
        print(f"{len(result.skipped)} of {result.testsRun} tests skipped in a suite run "
              "whole: register it case by case (tests/CMakeLists.txt)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
