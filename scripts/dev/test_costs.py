#!/usr/bin/env python3
"""Writes tests/costs/test_costs.cmake, the COST of every test that took 10 s or more, from the
ctest cost data of one or more build trees.

    scripts/dev/test_costs.py BUILD [BUILD...]

Each BUILD's Testing/Temporary/CTestCostData.txt gives a test's average seconds over its runs
there; a later BUILD's figure for a test replaces an earlier one's. Run it after a whole test
run when the long tests have changed.
"""
import os
import sys

THRESHOLD = 10.0
root = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..')
out_path = os.path.join(root, 'tests', 'costs', 'test_costs.cmake')


def costs(build):
    path = os.path.join(build, 'Testing', 'Temporary', 'CTestCostData.txt')
    found = {}
    with open(path) as f:
        for line in f:
            if line.startswith('---'):  # the failed tests of the last run follow
                break
            # NAME RUNS SECONDS; a name may hold spaces (a parameter's printed value).
            parts = line.rstrip('\n').rsplit(' ', 2)
            # A parameter printed as its raw bytes names the test differently in every build.
            if len(parts) == 3 and '-byte object <' not in parts[0]:
                found[parts[0]] = float(parts[2])
    return found


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    seconds = {}
    for build in sys.argv[1:]:
        seconds.update(costs(build))
    long_tests = sorted(((s, n) for n, s in seconds.items() if s >= THRESHOLD), key=lambda t: (-t[0], t[1]))
    with open(out_path, 'w') as f:
        f.write('# Written by scripts/dev/test_costs.py: the tests of %.0f s or more, with their seconds.\n' % THRESHOLD)
        for s, name in long_tests:
            f.write('set_tests_properties([=[%s]=] PROPERTIES COST %d)\n' % (name, round(s)))
    print('%d tests of %.0f s or more written to %s' % (len(long_tests), THRESHOLD, os.path.relpath(out_path, root)))


if __name__ == '__main__':
    main()
