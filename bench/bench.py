#!/usr/bin/python3
"""The benchmark: the pair side by side with the floor (bench/floor_*, the least code
that does the same exchange) and with what a user would run instead, in one run.
Prints a table of ratios to the floor and draws them as a chart. Every output is
checked byte for byte; a wrong byte ends the run with status 1.

  bench/bench.py [--tiny] [--docs] [--unpinned | --cpu N] [--build-dir DIR | --built DIR]

It builds the programs and the floor as the Debian package does, in a fresh tree
(DIR, build/bench-package by default), or measures those already built in the tree
given to --built (the bench preset's, for the test bench.tiny). Every variant runs on
one CPU, the least busy one unless told. --tiny runs every row once on tiny sizes and judges no target
(the test bench.tiny). --docs writes the table into docs/benchmarks.md, the chart to
docs/benchmark-ratios.svg and the pair's ratios into the README's figures line;
otherwise the table and chart go into the tree. A variant whose tool is missing is
skipped, said once; in CI (CI set) that fails the run.
"""
import argparse
import dataclasses
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PYTHON = "/usr/bin/python3"  # not a python3 that comes first on PATH
SIZES = {
    "full": dict(lines=100_000, bulk_mib=512, bulk_segment_mib=16, startup_runs=200,
                 sessions=4000, session_segment=200, cost_lines=10_000, reps=5),
    "tiny": dict(lines=200, bulk_mib=4, bulk_segment_mib=1, startup_runs=3,
                 sessions=20, session_segment=10, cost_lines=50, reps=1),
}
# Each row's target for the pair, on its ratio to the floor; rates point upwards.
TARGETS = {"Lines": ("<=", 1.05), "Bulk": (">=", 0.97), "Start-up": ("<=", 1.05),
           "Sessions": (">=", 0.97), "Calls": ("==", 1.00), "RSS": ("<=", 1.10)}
RATES = {"Bulk", "Sessions"}
INVERTED = "\\n(the floor's rate over the rate)"  # so that in the chart every bar is a cost
SKIPPED = []  # what could not run here, for the table
DOCS_TABLE = re.compile(r"(<!-- bench/bench.py --docs: from here -->\n).*?(<!-- to here -->)",
                        re.S)


@dataclasses.dataclass
class Variant:
    name: str
    server: list = None   # listens on serv.socket in its working directory
    client: list = None   # the line client paired with the server in Lines
    startup: list = None  # the client started afresh against our server in Start-up
    needs: tuple = ()     # the programs it runs that may be missing
    ours: bool = False    # the pair itself, whose ratios have targets
    cost: bool = False    # a pair of its own, for Calls and RSS
    lines_note: str = ""  # what its Lines figure pairs, where not its own pair


@dataclasses.dataclass
class Measure:
    row: str
    variant: Variant
    values: list          # the repetitions
    unit: str
    part: str = ""        # "client" or "server" where a row has both
    note: str = ""


def variants(tree):
    bench = tree / "bench"
    floor_client, client = [str(bench / "floor_client")], [str(tree / "client")]
    python_client = [PYTHON, str(ROOT / "bench/line_client.py")]
    return [
        Variant("floor", [str(bench / "floor_server")], floor_client, floor_client, cost=True),
        Variant("the pair", [str(tree / "server")], client, client, ours=True, cost=True),
        Variant("socat", ["socat", "-d", "-d", "UNIX-LISTEN:serv.socket,fork",
                          "SYSTEM:stdbuf -o0 tr a-z A-Z"], client,
                ["socat", "-", "UNIX-CONNECT:serv.socket"], needs=("socat", "stdbuf"),
                lines_note=" server"),  # with our client
        Variant("nc", startup=["nc", "-U", "-N", "serv.socket"], needs=("nc",)),
        Variant("Python", [PYTHON, str(ROOT / "bench/upcase_server.py")], python_client,
                python_client, cost=True),
    ]


def die(message):
    sys.exit(f"bench: {message}")


def available(what, needs):
    """True when every program in needs is here; else says so once, or fails in CI."""
    missing = [tool for tool in needs if not shutil.which(tool)]
    if "strace" in needs and not missing and subprocess.run(
            ["strace", "-o", "/dev/null", "true"], capture_output=True).returncode != 0:
        missing = ["the right to trace"]
    if not missing:
        return True
    if os.environ.get("CI"):
        die(f"FAILED: {what} needs {', '.join(missing)}, and CI runs every comparison")
    SKIPPED.append(f"{what} ({', '.join(missing)} not found)")
    print(f"bench: skipped: {SKIPPED[-1]}", file=sys.stderr)
    return False


def run_quietly(command, **kwargs):
    """Runs command with its output kept aside, shown only if it fails; returns stdout."""
    done = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        die(f"{' '.join(map(str, command))} failed:\n{done.stdout}{done.stderr}")
    return done.stdout


def build(tree):
    """Configures tree afresh as debhelper does, with debian/rules' hardening, and builds."""
    rules = (ROOT / "debian/rules").read_text()
    settings = dict(re.findall(r"^export (DEB_\w+) = (.*)$", rules, re.M))
    env = {**os.environ, **settings}
    for name in "CPPFLAGS", "CXXFLAGS", "LDFLAGS":
        env[name] = run_quietly(["dpkg-buildflags", "--get", name], env=env, cwd=ROOT).strip()
    env["CXXFLAGS"] += " " + env.pop("CPPFLAGS")  # CMake ignores CPPFLAGS; debhelper adds them
    print(f"== building {tree} as the package does", file=sys.stderr)
    run_quietly(["cmake", "-S", ROOT, "-B", tree, "--fresh", "-G", "Ninja",
                 "-DCMAKE_BUILD_TYPE=None", "-DUPCASE_BUILD_TESTS=OFF",
                 "-DUPCASE_BUILD_BENCH=ON"], env=env)
    run_quietly(["cmake", "--build", tree])


def flags_of(tree):
    """The build type and flags that tree's cache holds, as the table says them."""
    cache = dict(re.findall(r"^(\w+):\w+=(.*)$", (tree / "CMakeCache.txt").read_text(), re.M))
    kind = cache.get("CMAKE_BUILD_TYPE", "")
    cxx = " ".join(filter(None, [cache.get("CMAKE_CXX_FLAGS"),
                                 cache.get(f"CMAKE_CXX_FLAGS_{kind.upper()}")]))
    return (f"`CMAKE_BUILD_TYPE={kind}`, compiled with `{cxx}`, "
            f"linked with `{cache.get('CMAKE_EXE_LINKER_FLAGS', '')}`")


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


class Server:
    """A variant's server listening in a directory of its own, its output in files there."""
    started = []

    def __init__(self, variant, directory, prefix=()):
        directory.mkdir()
        self.dir, self.variant, self.name = directory, variant, variant.name
        with open(directory / "server.out", "wb") as out, \
                open(directory / "server.err", "wb") as err:
            self.proc = subprocess.Popen([*prefix, *variant.server], cwd=directory,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        Server.started.append(self)
        for _ in range(1000):  # 10 s at most
            if (b"Accept ...\n" in (directory / "server.out").read_bytes()
                    or b"listening on" in (directory / "server.err").read_bytes()):
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.01)
        die(f"the {self.name} server did not start:\n{(directory / 'server.err').read_text()}")

    def stop(self):
        """Stops the server by its id; under a tracer or timer, the traced one's id."""
        Server.started.remove(self)
        target = self.proc.pid
        if self.proc.args[0] != self.variant.server[0]:
            children = Path(f"/proc/{target}/task/{target}/children").read_text()
            target = int(children.split()[0])
        os.kill(target, signal.SIGTERM)
        self.proc.wait()


def make_lines(count):
    """count mixed-case lines of 40 to 80 characters, the same on every call."""
    rng = random.Random(4)
    chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;:!?-_"
    return b"".join(("".join(rng.choices(chars, k=rng.randint(40, 80))) + "\n").encode()
                    for _ in range(count))


class Run:
    """One run: its sizes, its scratch directory, its inputs and the servers listening."""

    def __init__(self, tree, sizes, scratch):
        self.tree, self.scratch, self.size = tree, scratch, sizes
        self.bench = tree / "bench"
        self.inputs = {}
        for name, count in ("lines", sizes["lines"]), ("cost", sizes["cost_lines"]), \
                ("double", 2 * sizes["cost_lines"]), ("hi", 0), ("x", 0):
            text = make_lines(count) if count else f"{name}\n".encode()
            self.inputs[name] = (scratch / f"{name}.in", text.upper())
            self.inputs[name][0].write_bytes(text)
        (scratch / "hi.expected").write_bytes(b"HI\n")

    def client(self, command, cwd, input_name, out="client.out", prefix=()):
        """Runs a client in cwd on an input and checks its output byte for byte; returns
        the seconds it took."""
        path, expected = self.inputs[input_name]
        with open(path, "rb") as stdin, open(cwd / out, "wb") as stdout:
            start = time.perf_counter()
            status = subprocess.run([*prefix, *command], cwd=cwd, stdin=stdin,
                                    stdout=stdout).returncode
            seconds = time.perf_counter() - start
        if status != 0:
            die(f"{' '.join(map(str, command))} in {cwd} exited with {status}")
        if (cwd / out).read_bytes() != expected:
            die(f"{' '.join(map(str, command))} in {cwd}: the output differs from the expected")
        return seconds

    def driver(self, program, args, servers):
        """The driver's figures, one a server, each server in turn in one process."""
        out = run_quietly([self.bench / program, *map(str, args), *(s.dir for s in servers)])
        return [float(figure) for figure in out.split()]


def judged(variant):
    return variant.ours or variant.name == "floor"


def lines_row(run, servers, chosen):
    """Each pair, and our client with socat's server; more repetitions for the judged."""
    reps, times = run.size["reps"], {name: [] for name in servers}
    for rep in range(2 * reps - 1):
        order = [s for s in servers.values() if judged(s.variant) or rep < reps]
        for server in order[::-1] if rep % 2 else order:
            times[server.name].append(run.client(server.variant.client, server.dir, "lines"))
    return [Measure("Lines", s.variant, times[s.name], "s", note=s.variant.lines_note)
            for s in servers.values()]


def driver_row(row, program, args, unit):
    """Bulk and Sessions: each server, fed by one driver in turns."""
    def measure(run, servers, chosen):
        figures = [run.driver(program, args(run.size), servers.values())
                   for _ in range(run.size["reps"])]
        return [Measure(row, s.variant, [f[i] for f in figures], unit)
                for i, s in enumerate(servers.values())]
    return measure


bulk_row = driver_row("Bulk", "bulk_driver", lambda z: (z["bulk_mib"], z["bulk_segment_mib"]),
                      "MiB/s")
sessions_row = driver_row("Sessions", "session_driver",
                          lambda z: (z["sessions"], z["session_segment"]), "sessions/s")


def startup_row(run, servers, chosen):
    """Each client started afresh against our server, in shuffled turns."""
    startups = [v for v in chosen if v.startup]
    commands = [word for v in startups for word in ("--", *v.startup)]
    args = [run.size["startup_runs"], run.inputs["hi"][0], run.scratch / "hi.expected"]
    ours = next(s for s in servers.values() if s.variant.ours)
    figures = []
    for _ in range(run.size["reps"]):
        out = run_quietly([run.bench / "spawn_timer", *map(str, args), *commands], cwd=ours.dir)
        figures.append([float(f) for f in out.split()])
    return [Measure("Start-up", v, [f[i] for f in figures], "µs") for i, v in enumerate(startups)]


def strace_total(path):
    """The number of calls in the total line of a strace -c summary."""
    return next(int(line.split()[3]) for line in path.read_text().splitlines()
                if line.endswith(" total"))


def first_client_calls(path):
    """The calls in a server's trace from its first accept's return to its second's."""
    accepts = calls = 0
    for line in path.read_text().splitlines():
        if re.match(r"accept4?\(", line):
            accepts += 1
        elif accepts == 1:
            calls += 1
    return calls


def calls_row(run, servers, chosen):
    """Calls per line of each program: the difference between traced exchanges of N and
    2N lines, over N, so that what is done once per process or connection cancels out.
    The server's are counted in its trace, as it is stopped at a moment of no meaning."""
    measures = []
    for v in (v for v in chosen if v.cost):
        totals = []
        for input_name in "cost", "double":
            server = Server(v, run.scratch / f"calls-{v.name}-{input_name}",
                            ["strace", "-o", "server.trace"])
            run.client(v.client, server.dir, input_name,
                       prefix=["strace", "-c", "-o", "client.strace"])
            run.client([run.bench / "floor_client"], server.dir, "x", "x.out")  # the next
            server.stop()
            totals.append((strace_total(server.dir / "client.strace"),
                           first_client_calls(server.dir / "server.trace")))
        for i, part in enumerate(("client", "server")):
            per_line = (totals[1][i] - totals[0][i]) / run.size["cost_lines"]
            measures.append(Measure("Calls", v, [per_line], "/line", part))
    return measures


def rss_row(run, servers, chosen):
    """Peak resident memory of each program over one exchange, the median of several,
    from GNU time: a child of this process would count this one's memory too, as exec
    keeps the peak of the memory it replaces. Without address randomization the figure
    is exact; with it, where the libraries land moves it by up to a quarter."""
    timer = lambda part: ["setarch", "-R", "time", "-f", "%M", "-o", f"{part}.rss"]
    variants = [v for v in chosen if v.cost]
    kib = {(v.name, part): [] for v in variants for part in ("client", "server")}
    for rep in range(2 * run.size["reps"] - 1):
        for v in variants:
            server = Server(v, run.scratch / f"rss-{v.name}-{rep}", timer("server"))
            run.client(v.client, server.dir, "cost", prefix=timer("client"))
            run.client([run.bench / "floor_client"], server.dir, "x", "x.out")
            server.stop()
            for part in "client", "server":  # the figure is the last line, after any note
                kib[v.name, part].append(int((server.dir / f"{part}.rss").read_text().split()[-1]))
    return [Measure("RSS", v, kib[v.name, part], "KiB", part)
            for v in variants for part in ("client", "server")]


def table(measures, tiny):
    """The markdown table, the chart's bars (row, label, cost relative to the floor, ours)
    and the pair's ratios in one line."""
    lines = ["| row | variant | value | ratio to the floor | spread | target |",
             "|---|---|---|---|---|---|"]
    bars, headline = [], []
    floors = {(m.row, m.part): statistics.median(m.values) for m in measures
              if m.variant.name == "floor"}
    for m in measures:
        value, label = statistics.median(m.values), f"{m.variant.name} {m.part}".strip() + m.note
        ratio = value / floors[m.row, m.part] if floors[m.row, m.part] else 0.0
        spread = (f"{(max(m.values) - min(m.values)) / value:.0%}"
                  if len(m.values) > 1 and value else "")
        target = ""
        if m.variant.ours:
            op, limit = TARGETS[m.row]
            met = {"<=": ratio <= limit, ">=": ratio >= limit, "==": round(ratio, 3) == limit}[op]
            target = (f"{op.replace('<=', '≤').replace('>=', '≥').replace('==', '=')} {limit:.2f}"
                      f", {'not judged (tiny run)' if tiny else 'met' if met else 'MISSED'}")
        shown = f"{value:.3f}" if m.unit in ("s", "/line") else f"{value:.1f}"
        lines.append(f"| {m.row} | {label} | {shown} {m.unit} | {ratio:.3f} | {spread} | {target} |")
        if m.variant.name != "floor":
            cost = 1 / ratio if m.row in RATES and ratio else ratio
            bars.append((m.row, label, cost, m.variant.ours))
        if m.variant.ours:
            headline.append(f"{m.row}{' ' + m.part if m.part else ''} {ratio:.2f}")
    return "\n".join(lines), bars, ", ".join(headline)


def draw_chart(bars, heading, svg):
    """One panel per row, one horizontal bar per variant, the floor a line at 1."""
    rows = list(dict.fromkeys(row for row, *_ in bars))
    script = [f'set terminal svg size 1100,{190 * ((len(rows) + 1) // 2)} dynamic '
              'font "sans,11" background "white"', f"set output '{svg}'",
              f'set multiplot layout {(len(rows) + 1) // 2},2 title "{heading}"',
              "set key off", "set style fill solid 0.85 border -1", "set grid xtics",
              "set lmargin 20",
              "set arrow 1 from 1, graph 0 to 1, graph 1 nohead front lc rgb '#cc3311' lw 2 dt 2"]
    for row in rows:
        panel = [(label, cost, ours) for r, label, cost, ours in bars if r == row]
        script += [f"$d << EOD", *(f'"{label}" {cost:.4f} {0xEE7733 if ours else 0x4477AA}'
                                   for label, cost, ours in panel), "EOD",
                   f'set title "{row}: cost relative to the floor, lower is better'
                   f'{INVERTED if row in RATES else ""}"',
                   f"set yrange [{len(panel) - 0.5}:-0.5]",
                   f"set xrange [0:{max(1, *(c for _, c, _ in panel)) * 1.25:.3f}]",
                   "plot $d using (0):0:(0):2:($0-0.35):($0+0.35):3:ytic(1) "
                   "with boxxyerror lc rgb variable, "
                   "$d using 2:0:(sprintf('%.2f', $2)) with labels left offset 0.5,0"]
    run_quietly(["gnuplot"], input="\n".join(script + ["unset multiplot"]) + "\n")


def measure(run, chosen, rows):
    """Every row that has its tools, over the variants it pairs."""
    servers = {v.name: Server(v, run.scratch / f"server-{i}")
               for i, v in enumerate(chosen) if v.server}
    measures = []
    for row, function in rows:
        print(f"== {row}", file=sys.stderr)
        measures += function(run, servers, chosen)
    return measures


# Each row with what it needs beyond the variants' own tools.
ROWS = [("Lines", lines_row, ()), ("Bulk", bulk_row, ()), ("Sessions", sessions_row, ()),
        ("Start-up", startup_row, ()), ("Calls", calls_row, ("strace",)),
        ("RSS", rss_row, ("setarch", "time"))]


def conditions(tree, cpu, loads, size, tiny):
    """What the table was measured under, as a list."""
    model = re.search(r"^model name\s*: (.*)$", Path("/proc/cpuinfo").read_text(), re.M)
    return "\n".join([
        f"- When: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}"
        + (", a tiny run: no target judged" if tiny else ""),
        f"- Machine: {os.cpu_count()} CPUs ({model[1] if model else 'unknown model'}), "
        f"{os.uname().sysname} {os.uname().release}",
        f"- CPU: {'unpinned' if cpu is None else f'every program pinned to CPU {cpu}'}",
        f"- Load average (1, 5, 15 min): {loads[0]} at the start, {loads[1]} at the end",
        f"- Build: {flags_of(tree)}",
        f"- Sizes: Lines {size['lines']} lines of about 60 bytes, Bulk {size['bulk_mib']} MiB, "
        f"Sessions {size['sessions']}, Start-up {size['startup_runs']} runs, Calls and RSS "
        f"{size['cost_lines']} lines; medians of {size['reps']} repetitions "
        f"({2 * size['reps'] - 1} for Lines' floor and pair, and for RSS); spread is the "
        "range of the repetitions over their median",
        *([f"- Skipped: {'; '.join(SKIPPED)}"] if SKIPPED else []), ""])


def write_out(text, bars, headline, tree, docs, can_draw):
    """The table and the chart into docs/ or the tree, and with docs/ the pair's ratios
    into the README; returns where they went."""
    where = ROOT / "docs" if docs else tree
    svg = where / "benchmark-ratios.svg"
    if can_draw:
        draw_chart(bars, f"unix-upcase benchmark, {time.strftime('%Y-%m-%d', time.gmtime())}: "
                         "orange, the pair; the dashed line, the floor", svg)
    if not docs:
        (tree / "benchmark-table.md").write_text(text)
        return f"{tree / 'benchmark-table.md'}" + (f" and {svg}" if can_draw else "")
    readme_line = ("The pair's ratios to the floor, the least code that does the same exchange "
                   f"([method, date and table](docs/benchmarks.md)): {headline}. Bulk and "
                   "Sessions are rates, where higher is better; elsewhere lower is better.\n")
    for page, block in (ROOT / "docs/benchmarks.md", text), (ROOT / "README.md", readme_line):
        if not DOCS_TABLE.search(page.read_text()):
            die(f"{page} has no place marked for the figures")
        page.write_text(DOCS_TABLE.sub(lambda m: m[1] + block + m[2], page.read_text()))
    return f"docs/benchmarks.md, {svg.relative_to(ROOT)} and README.md"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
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
    size = SIZES["tiny" if args.tiny else "full"]
    tree = (args.built or args.build_dir).resolve()
    if not args.built:
        build(tree)
    cpu = None if args.unpinned else args.cpu if args.cpu is not None else quietest_cpu()
    if cpu is not None:
        os.sched_setaffinity(0, {cpu})  # every program started from here inherits it
    chosen = [v for v in variants(tree) if available(f"the {v.name} variant", v.needs)]
    rows = [(row, function) for row, function, needs in ROWS
            if available(f"the {row} row", needs)]
    can_draw = available("the chart", ("gnuplot",))
    if args.docs and not can_draw:
        die("--docs replaces the chart beside the table, and needs gnuplot (Debian: gnuplot-nox)")
    loads = [" ".join(Path("/proc/loadavg").read_text().split()[:3])]
    with tempfile.TemporaryDirectory(prefix="upcase-bench.") as scratch:
        try:
            measures = measure(Run(tree, size, Path(scratch)), chosen, rows)
        finally:
            for server in list(Server.started):
                server.stop()
    loads.append(" ".join(Path("/proc/loadavg").read_text().split()[:3]))
    rows_text, bars, headline = table(measures, args.tiny)
    text = conditions(tree, cpu, loads, size, args.tiny) + "\n" + rows_text + "\n"
    print(f"\n{text}\nwritten: {write_out(text, bars, headline, tree, args.docs, can_draw)}")


if __name__ == "__main__":
    main()
