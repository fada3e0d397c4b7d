#!/usr/bin/python3
"""The benchmark: the pair side by side with the floor (bench/floor_*, the least code
that does the same exchange) and with what a user would run instead, in one run.
Prints a table of ratios to the floor, each with its 95% interval, and draws them as a
chart. Every output is checked byte for byte.

  bench/bench.py [--tiny] [--docs] [--unpinned | --cpu N] [--build-dir DIR | --built DIR]

It builds the programs and the floor as the Debian package does, in a fresh tree
(DIR, build/bench-package by default), or measures those already built in the tree
given to --built (the bench preset's, for the test bench.tiny). Every variant runs on
one CPU, the least busy one unless told. --tiny runs every row once on tiny sizes and
judges no target (the test bench.tiny). --docs writes the table into
docs/benchmarks.md, the chart to docs/benchmark-ratios.svg and the pair's ratios into
the README's figures line; otherwise the table and chart go into the tree. A variant
whose tool is missing is skipped, said once; in CI (CI set) that fails the run.

The rows and their variants are measured in bench/measuring.py, the intervals found
and judged in bench/interval.py, and bench/report.py writes the table, the chart
and the docs.

Exit status: 0 when no target was missed (one the interval leaves open is listed
after the table), 1 on a wrong byte or a failed step, 3 when a target was missed.
"""
import argparse
import os
import re
import signal
import sys
import tempfile
import time
from pathlib import Path

from measuring import ROOT, ROWS, Run, Server, available, die, measure, run_quietly, \
    stage, variants
from report import conditions, text_of, write_out

MISSED_STATUS = 3  # 1 is a wrong byte's


def build(tree):
    """Configures tree afresh as debhelper does, with debian/rules' hardening, and builds."""
    rules = (ROOT / "debian/rules").read_text()
    settings = dict(re.findall(r"^export (DEB_\w+) = (.*)$", rules, re.M))
    env = {**os.environ, **settings}
    for name in "CPPFLAGS", "CXXFLAGS", "LDFLAGS":
        env[name] = run_quietly(["dpkg-buildflags", "--get", name], env=env, cwd=ROOT).strip()
    env["CXXFLAGS"] += " " + env.pop("CPPFLAGS")  # CMake ignores CPPFLAGS; debhelper adds them
    run_quietly(["cmake", "-S", ROOT, "-B", tree, "--fresh", "-G", "Ninja",
                 "-DCMAKE_BUILD_TYPE=None", "-DUPCASE_BUILD_TESTS=OFF",
                 "-DUPCASE_BUILD_BENCH=ON"], env=env)
    run_quietly(["cmake", "--build", tree])


def quietest_cpu():
    """The allowed CPU that was idle longest over half a second."""
    def idle():
        fields = (line.split() for line in Path("/proc/stat").read_text().splitlines())
        return {int(f[0][3:]): int(f[4]) + int(f[5]) for f in fields
                if f[0].startswith("cpu") and f[0] != "cpu"}
    before = idle()
    time.sleep(0.5)
    after = idle()
    return max(os.sched_getaffinity(0), key=lambda cpu: after[cpu] - before[cpu])


def main():
    """Builds unless told what is built, pins, measures every row that can run here,
    and writes the report; exits 3 when a target was missed."""
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     epilog=__doc__.split("\n\n")[-1])
    parser.add_argument("--tiny", action="store_true", help="every row once, tiny sizes")
    parser.add_argument("--docs", action="store_true",
                        help="write the table and chart into docs/, and the pair's ratios "
                             "into the README's figures line")
    parser.add_argument("--unpinned", action="store_true", help="leave CPUs to the scheduler")
    parser.add_argument("--cpu", type=int, help="the CPU to pin to (default: the least busy)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--build-dir", type=Path, default=ROOT / "build/bench-package",
                       help="the fresh tree built as the package builds")
    where.add_argument("--built", type=Path,
                       help="measure the programs already built in this tree instead")
    args = parser.parse_args()
    if args.docs and args.built:
        die("--docs measures the build that ships, and builds it: not with --built")
    # A plain kill must also stop the servers and remove the scratch directory.
    signal.signal(signal.SIGTERM, lambda signum, _: sys.exit(128 + signum))
    began = time.monotonic()
    tree = (args.built or args.build_dir).resolve()
    if not args.built:
        stage(f"building {tree} as the package does", build, tree)
    cpu = None if args.unpinned else args.cpu if args.cpu is not None else quietest_cpu()
    if cpu is not None:
        os.sched_setaffinity(0, {cpu})  # every program started from here inherits it
    chosen = [v for v in variants(tree) if available(f"the {v.name} variant", v.needs)]
    rows = [row for row in ROWS if available(f"the {row.name} row", row.needs)]
    can_draw = available("the chart", ("gnuplot",))
    if args.docs and not can_draw:
        die("--docs replaces the chart beside the table, and needs gnuplot (Debian: gnuplot-nox)")
    loads = [" ".join(Path("/proc/loadavg").read_text().split()[:3])]
    with tempfile.TemporaryDirectory(prefix="upcase-bench.") as scratch:
        try:
            measures, scaling = measure(Run(tree, args.tiny, Path(scratch)), chosen, rows)
        finally:
            for server in list(Server.started):
                server.stop()
    loads.append(" ".join(Path("/proc/loadavg").read_text().split()[:3]))
    text, bars, headline, outcomes = text_of(
        conditions(tree, cpu, loads, rows, args.tiny, time.monotonic() - began), measures,
        scaling, args.tiny)
    print(f"\n{text}\nwritten: {write_out(text, bars, headline, tree, args.docs, can_draw)}")
    if any(verdict == "missed" for verdict, *_ in outcomes.values()):
        sys.exit(MISSED_STATUS)


if __name__ == "__main__":
    main()
