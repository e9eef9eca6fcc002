#!/usr/bin/env python3
"""Wall times of the Python package's suites (a benchmark, not a test):

- the counter property example, all its 200 random sequences, on one core;
- the package's own suite run serially and under pytest-xdist's -n 4, with
  the outcome of every test compared between the two.

usage: bench/python_suite.py [PYTHON]   (default: /usr/bin/python3, Debian's pytest)
"""

import os
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PY = sys.argv[1] if len(sys.argv) > 1 else "/usr/bin/python3"
ENV = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", VBOARD_SEQUENCES="200")


def pytest(args, prefix=(), report=None):
    cmd = [*prefix, PY, "-m", "pytest", "-q", "-p", "no:cacheprovider", *args]
    if report:
        cmd.append(f"--junitxml={report}")
    start = time.monotonic()
    r = subprocess.run(cmd, cwd=os.path.join(ROOT, "python"), env=ENV, capture_output=True, text=True)
    wall = time.monotonic() - start
    summary = (r.stdout.strip().splitlines() or ["(no output)"])[-1]
    return wall, r.returncode, summary


def outcomes(report):
    out = {}
    for case in ET.parse(report).getroot().iter("testcase"):
        kind = next((c.tag for c in case if c.tag in ("failure", "error", "skipped")), "passed")
        out[f"{case.get('classname')}::{case.get('name')}"] = kind
    return out


def main():
    wall, rc, summary = pytest(["examples/test_counter_property.py"], prefix=["taskset", "-c", "0"])
    print(f"property example, 200 sequences, one core: {wall:.1f} s wall ({summary})")
    with tempfile.TemporaryDirectory() as d:
        serial, parallel = os.path.join(d, "serial.xml"), os.path.join(d, "parallel.xml")
        w1, rc1, s1 = pytest(["tests"], report=serial)
        w4, rc4, s4 = pytest(["tests", "-n", "4"], report=parallel)
        print(f"package suite serially: {w1:.1f} s wall ({s1})")
        print(f"package suite -n 4:     {w4:.1f} s wall ({s4})")
        a, b = outcomes(serial), outcomes(parallel)
        same = a == b and rc1 == rc4
        print(f"same outcomes for all {len(a)} tests: {'yes' if same else 'NO'}")
        if not same:
            for k in sorted(set(a) | set(b)):
                if a.get(k) != b.get(k):
                    print(f"  {k}: serial {a.get(k)}, -n 4 {b.get(k)}")
    return 0 if rc == 0 and same else 1


if __name__ == "__main__":
    sys.exit(main())
