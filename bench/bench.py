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

Exit status: 0 when no target was missed (one the interval leaves open is listed
after the table), 1 on a wrong byte or a failed step, 3 when a target was missed.
"""
import argparse
import dataclasses
import math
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
# Each paired row's turns: (first, batch, most). Every variant takes the first; then the
# floor and the pair alone take batches until the pair's interval is within PRECISION.
SIZES = {
    "full": dict(lines=10_000, scaling={100_000: 10, 1_000_000: 6}, bulk_segment_mib=16,
                 session_segment=200, waiting_segment=210, cost_lines=10_000,
                 turns={"Lines": (20, 20, 200), "Bulk": (20, 20, 100),
                        "Sessions": (20, 40, 400), "Start-up": (100, 200, 2000),
                        "RSS": (20, 0, 20), "Waiting": (20, 0, 20)}),
    "tiny": dict(lines=50, scaling={200: 1, 2000: 1}, bulk_segment_mib=1,
                 session_segment=10, waiting_segment=21, cost_lines=50,
                 turns={row: (1, 0, 1) for row in
                        ("Lines", "Bulk", "Sessions", "Start-up", "RSS", "Waiting")}),
}
PRECISION = 0.03  # the half-width sought for the pair's interval, relative to its ratio
CONFIDENCE = 0.95
WAITING = 20      # the clients waiting behind the one being served, in the panel
# Each row's target for the pair, on its ratio to the floor; rates point upwards.
TARGETS = {"Lines": ("<=", 1.05), "Bulk": (">=", 0.97), "Start-up": ("<=", 1.05),
           "Sessions": (">=", 0.97), "Calls": ("==", 1.00), "RSS": ("<=", 1.10)}
BY_VALUE = {"Calls", "RSS"}  # no spread: judged on the value alone
RATES = {"Bulk", "Sessions"}
INVERTED = "\\n(the floor's rate over the rate)"  # so that in the chart every bar is a cost
MISSED_STATUS = 3  # 1 is a wrong byte's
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
    values: list          # the turns, or the one count
    unit: str
    part: str = ""        # "client" or "server" where a row has both
    note: str = ""
    ratios: list = None   # to the floor's figure of the same turn; None for the floor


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
        self.inputs, self.servers = {}, {}
        lengths = [sizes["lines"], *sizes["scaling"]]
        for name, count in *((f"lines{n}", n) for n in lengths), \
                ("cost", sizes["cost_lines"]), ("double", 2 * sizes["cost_lines"]), \
                ("hi", 0), ("x", 0):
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
        """The driver's figures, a list a turn with one a server, in one process."""
        out = run_quietly([self.bench / program, *map(str, args), *(s.dir for s in servers)])
        return [[float(figure) for figure in line.split()] for line in out.splitlines()]


def judged(variant):
    return variant.ours or variant.name == "floor"


def median_interval(values):
    """The distribution-free 95% interval of the median of values: the order statistics
    at the sign test's ranks, the binomial(n, 1/2) tails of at most 2.5% each left out.
    None for fewer than 6 values, where no such interval exists."""
    n, ordered = len(values), sorted(values)
    tail, k = 0, 0  # tail is P(B < k), the chance that fewer than k values lie below
    while (tail := tail + math.comb(n, k) / 2 ** n) <= (1 - CONFIDENCE) / 2:
        k += 1
    return (ordered[k - 1], ordered[n - k]) if k else None


def precise(ratios):
    """True when the interval of ratios lies within PRECISION of their median."""
    interval = median_interval(ratios)
    middle = statistics.median(ratios) if ratios else 0
    return bool(interval) and interval[0] >= middle * (1 - PRECISION) \
        and interval[1] <= middle * (1 + PRECISION)


def paired(turns, members, plan):
    """A row's turns, each a figure of every member that takes part: all of them in the
    first turns, then the floor and the pair alone in batches until the pair's ratios
    are precise or the row has its most. turns(members, count, start) returns the new
    figures by name; start is the number of turns before, for the order. Returns every
    member's figures and the ratios of each other member to the floor's in its turns."""
    first, batch, most = plan
    figures = turns(members, first, 0)
    pair = [m for m in members if judged(m)]
    ratios = lambda name: [v / f for v, f in zip(figures[name], figures["floor"]) if f]
    while batch and len(figures["floor"]) < most and not precise(ratios("the pair")):
        for name, more in turns(pair, batch, len(figures["floor"])).items():
            figures[name] += more
    return figures, {m.name: ratios(m.name) for m in members if m.name != "floor"}


def measures(row, members, figures, ratios, unit, note=lambda v: ""):
    return [Measure(row, m, figures[m.name], unit, note=note(m), ratios=ratios.get(m.name))
            for m in members]


def line_turns(run, lines):
    """Turns of whole client runs over lines lines, each pair's client with its server
    (socat's with our client); the order reversed every other turn. µs per line."""
    def turns(members, count, start):
        figures = {m.name: [] for m in members}
        for turn in range(start, start + count):
            for v in members[::-1] if turn % 2 else members:
                seconds = run.client(v.client, run.servers[v.name].dir, f"lines{lines}")
                figures[v.name].append(seconds / lines * 1e6)
        return figures
    return turns


def lines_row(run, chosen):
    """Many short runs in pairs: a slow moment weighs on both runs of a pair alike."""
    members = [v for v in chosen if v.server]
    figures, ratios = paired(line_turns(run, run.size["lines"]), members,
                             run.size["turns"]["Lines"])
    return measures("Lines", members, figures, ratios, "µs/line", lambda v: v.lines_note)


def driver_row(row, program, args, unit):
    """Bulk, Sessions and the waiting panel: each server, fed by one driver in turns, a
    segment a turn."""
    def measure(run, chosen):
        members = [v for v in chosen if v.server]
        def turns(members, count, start):
            figures = run.driver(program, [count, *args(run.size)],
                                 [run.servers[m.name] for m in members])
            return {m.name: [turn[i] for turn in figures] for i, m in enumerate(members)}
        figures, ratios = paired(turns, members, run.size["turns"][row])
        return measures(row, members, figures, ratios, unit)
    return measure


bulk_row = driver_row("Bulk", "bulk_driver", lambda z: [z["bulk_segment_mib"]], "MiB/s")
sessions_row = driver_row("Sessions", "session_driver", lambda z: [z["session_segment"], 1],
                          "sessions/s")
waiting_row = driver_row("Waiting", "session_driver",
                         lambda z: [z["waiting_segment"], WAITING + 1], "sessions/s")


def startup_row(run, chosen):
    """Each client started afresh against our server, in shuffled rounds."""
    members = [v for v in chosen if v.startup]
    ours = next(v for v in chosen if v.ours)
    def turns(members, count, start):
        commands = [word for v in members for word in ("--", *v.startup)]
        out = run_quietly([run.bench / "spawn_timer", str(count), run.inputs["hi"][0],
                           run.scratch / "hi.expected", *commands],
                          cwd=run.servers[ours.name].dir)
        rounds = [[float(f) for f in line.split()] for line in out.splitlines()]
        return {m.name: [r[i] for r in rounds] for i, m in enumerate(members)}
    figures, ratios = paired(turns, members, run.size["turns"]["Start-up"])
    return measures("Start-up", members, figures, ratios, "µs")


def scaling_panel(run, chosen, lines_measures):
    """The floor's and the pair's µs per line over runs of growing length: the Lines
    row's own, then the longer ones."""
    pair = [v for v in chosen if judged(v)]
    panel = {run.size["lines"]: [m for m in lines_measures if judged(m.variant)]}
    for lines, count in run.size["scaling"].items():
        figures, ratios = stage(f"Lines at {lines:,} lines", paired, line_turns(run, lines),
                                pair, (count, 0, count))
        panel[lines] = measures("Lines", pair, figures, ratios, "µs/line")
    return panel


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


def calls_row(run, chosen):
    """Calls per line of each program: the difference between traced exchanges of N and
    2N lines, over N, so that what is done once per process or connection cancels out.
    The server's are counted in its trace, as it is stopped at a moment of no meaning."""
    result = []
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
            result.append(Measure("Calls", v, [per_line], "/line", part))
    return result


def rss_row(run, chosen):
    """Peak resident memory of each program over one exchange, in paired turns, from GNU
    time: a child of this process would count this one's memory too, as exec keeps the
    peak of the memory it replaces. Without address randomization the figure is exact;
    with it, where the libraries land moves it by up to a quarter."""
    timer = lambda part: ["setarch", "-R", "time", "-f", "%M", "-o", f"{part}.rss"]
    members = [v for v in chosen if v.cost]
    def turns(members, count, start):
        kib = {(v.name, part): [] for v in members for part in ("client", "server")}
        for turn in range(start, start + count):
            for v in members:
                server = Server(v, run.scratch / f"rss-{v.name}-{turn}", timer("server"))
                run.client(v.client, server.dir, "cost", prefix=timer("client"))
                run.client([run.bench / "floor_client"], server.dir, "x", "x.out")
                server.stop()
                for part in "client", "server":  # the figure is the last line, after any note
                    kib[v.name, part].append(
                        int((server.dir / f"{part}.rss").read_text().split()[-1]))
        return kib
    kib = turns(members, run.size["turns"]["RSS"][0], 0)
    result = []
    for v in members:
        for part in "client", "server":
            pairs = zip(kib[v.name, part], kib["floor", part])
            ratios = None if v.name == "floor" else [k / f for k, f in pairs]
            result.append(Measure("RSS", v, kib[v.name, part], "KiB", part, ratios=ratios))
    return result


def ratio_and_interval(m, floors):
    """m's ratio to the floor, the median of its paired ratios, and their interval;
    a row of one count, its value over the floor's, with no interval."""
    if m.ratios:
        return statistics.median(m.ratios), median_interval(m.ratios)
    floor = floors[m.row, m.part]
    return (statistics.median(m.values) / floor if floor else 0.0), None


def outcome(m, ratio, interval):
    """met when the whole interval meets the target (an end on it does), missed when
    the whole of it misses, else not resolved; a row without spread, on its value.
    Judged as shown, to three places."""
    op, limit = TARGETS[m.row]
    meets = {"<=": lambda x: x <= limit, ">=": lambda x: x >= limit,
             "==": lambda x: x == limit}[op]
    ends = [ratio] if m.row in BY_VALUE or not interval else interval
    verdicts = {meets(round(end, 3)) for end in ends}
    return "met" if verdicts == {True} else "missed" if verdicts == {False} else "not resolved"


def shown(value, unit):
    return f"{value:.3f}" if unit == "/line" else f"{value:.2f}" if unit == "µs/line" \
        else f"{value:.1f}"


def span(interval, places=3):
    return f"{interval[0]:.{places}f}–{interval[1]:.{places}f}" if interval else ""


def target_text(op, limit):
    return f"{op.replace('<=', '≤').replace('>=', '≥').replace('==', '=')} {limit:.2f}"


def table(measures, tiny):
    """The markdown table, the chart's bars (row, label, cost relative to the floor with
    its interval, ours), the pair's ratios in one line, and the outcomes by row."""
    lines = ["| row | variant | value | ratio to the floor | 95% interval | pairs | target |",
             "|---|---|---|---|---|---|---|"]
    bars, headline, outcomes = [], [], {}
    floors = {(m.row, m.part): statistics.median(m.values) for m in measures
              if m.variant.name == "floor"}
    for m in measures:
        value, label = statistics.median(m.values), f"{m.variant.name} {m.part}".strip() + m.note
        ratio, interval = ratio_and_interval(m, floors)
        target = ""
        if m.variant.ours:
            op, limit = TARGETS[m.row]
            verdict = "not judged (tiny run)" if tiny else outcome(m, ratio, interval)
            target = f"{target_text(op, limit)}: {verdict}"
            outcomes[f"{m.row} {m.part}".strip()] = (verdict, ratio, interval, target)
        pairs = len(m.ratios) if m.ratios else ""
        lines.append(f"| {m.row} | {label} | {shown(value, m.unit)} {m.unit} | {ratio:.3f} "
                     f"| {span(interval)} | {pairs} | {target} |")
        if m.variant.name != "floor":
            ends = interval or (ratio, ratio)
            if m.row in RATES:  # inverted, so the ends swap
                ratio, ends = 1 / ratio if ratio else 0.0, [1 / e if e else 0.0 for e in ends[::-1]]
            bars.append((m.row, label, ratio, *ends, m.variant.ours))
        if m.variant.ours:
            bracket = f" ({span(interval, 2)})" if interval and m.row not in BY_VALUE else ""
            ratio_shown = outcomes[f"{m.row} {m.part}".strip()][1]
            headline.append(f"{m.row}{' ' + m.part if m.part else ''} {ratio_shown:.2f}{bracket}")
    return "\n".join(lines), bars, ", ".join(headline), outcomes


def summary(measures, outcomes, tiny):
    """What the table leaves to say: the targets' outcomes, what the intervals leave
    open, and how many pairs each pair ratio's interval took to be precise."""
    if tiny:
        return "Tiny run: no target judged.\n"
    count = lambda verdict: sum(o[0] == verdict for o in outcomes.values())
    text = [f"Targets: {count('met')} met, {count('not resolved')} not resolved, "
            f"{count('missed')} missed."]
    for verdict in "not resolved", "missed":
        open_ones = [f"{row} {o[1]:.3f} ({span(o[2])}) against {o[3].split(':')[0]}"
                     for row, o in outcomes.items() if o[0] == verdict]
        if open_ones:
            text.append(f"{verdict.capitalize()}: {'; '.join(open_ones)}.")
    took = []
    for m in (m for m in measures if m.variant.ours and m.row not in BY_VALUE):
        took.append(f"{m.row} {len(m.ratios)}" + ("" if precise(m.ratios) else
                                                  f" (still wider than ±{PRECISION:.0%})"))
    text.append(f"Pairs taken until the pair's interval lay within ±{PRECISION:.0%} of its "
                f"ratio: {', '.join(took)}.")
    return "\n".join(text) + "\n"


def with_interval(values, places):
    """The median of values and its interval in brackets."""
    return (f"{statistics.median(values):.{places}f} "
            f"({span(median_interval(values), places) or 'no interval'})")


def scaling_table(panel):
    """The floor's and the pair's µs per line by the length of a run."""
    lines = ["| lines a run | floor µs/line | the pair µs/line | the pair's ratio | pairs |",
             "|---|---|---|---|---|"]
    for length, (floor, pair) in panel.items():
        lines.append(f"| {length:,} | {with_interval(floor.values, 2)} | "
                     f"{with_interval(pair.values, 2)} | {with_interval(pair.ratios, 3)} "
                     f"| {len(pair.ratios)} |")
    return "\n".join(lines)


def waiting_table(measures):
    """Sessions per second with WAITING clients waiting, by variant."""
    lines = ["| variant | sessions/s | ratio to the floor | pairs |", "|---|---|---|---|"]
    for m in measures:
        ratio = with_interval(m.ratios, 3) if m.ratios else "1.000"
        lines.append(f"| {m.variant.name} | {with_interval(m.values, 1)} | {ratio} | "
                     f"{len(m.ratios) if m.ratios else ''} |")
    return "\n".join(lines)


def draw_chart(bars, heading, svg):
    """One panel per row, one horizontal bar per variant with its interval as an error
    bar, the floor a line at 1."""
    rows = list(dict.fromkeys(row for row, *_ in bars))
    script = [f'set terminal svg size 1100,{190 * ((len(rows) + 1) // 2)} dynamic '
              'font "sans,11" background "white"', f"set output '{svg}'",
              f'set multiplot layout {(len(rows) + 1) // 2},2 title "{heading}"',
              "set key off", "set style fill solid 0.85 border -1", "set grid xtics",
              "set lmargin 20", "set errorbars small",
              "set arrow 1 from 1, graph 0 to 1, graph 1 nohead front lc rgb '#cc3311' lw 2 dt 2"]
    for row in rows:
        panel = [bar[1:] for bar in bars if bar[0] == row]
        script += ["$d << EOD", *(f'"{label}" {cost:.4f} {low:.4f} {high:.4f} '
                                  f'{0xEE7733 if ours else 0x4477AA}'
                                  for label, cost, low, high, ours in panel), "EOD",
                   f'set title "{row}: cost relative to the floor, lower is better'
                   f'{INVERTED if row in RATES else ""}"',
                   f"set yrange [{len(panel) - 0.5}:-0.5]",
                   f"set xrange [0:{max(1, *(high for _, _, _, high, _ in panel)) * 1.25:.3f}]",
                   "plot $d using (0):0:(0):2:($0-0.35):($0+0.35):5:ytic(1) "
                   "with boxxyerror lc rgb variable, "
                   "$d using 2:0:3:4 with xerrorbars lc rgb 'black' lw 1.5 pt 0, "
                   "$d using 4:0:(sprintf('%.2f', $2)) with labels left offset 0.5,0"]
    run_quietly(["gnuplot"], input="\n".join(script + ["unset multiplot"]) + "\n")


# Each row with what it needs beyond the variants' own tools.
ROWS = [("Lines", lines_row, ()), ("Bulk", bulk_row, ()), ("Sessions", sessions_row, ()),
        ("Start-up", startup_row, ()), ("Calls", calls_row, ("strace",)),
        ("RSS", rss_row, ("setarch", "time"))]


def stage(name, function, *args):
    """function(*args), its name and the seconds it took said on standard error."""
    print(f"== {name} ...", file=sys.stderr, flush=True)
    began = time.monotonic()
    result = function(*args)
    print(f"== {name}: {time.monotonic() - began:.0f} s", file=sys.stderr)
    return result


def measure(run, chosen, rows):
    """Every row that has its tools, over the variants it pairs, then the two panels:
    Lines by the length of a run, and Sessions with clients waiting."""
    for i, v in enumerate(v for v in chosen if v.server):
        run.servers[v.name] = Server(v, run.scratch / f"server-{i}")
    table_measures = []
    for row, function in rows:
        table_measures += stage(row, function, run, chosen)
    lines = [m for m in table_measures if m.row == "Lines"]
    scaling = scaling_panel(run, chosen, lines)
    return table_measures, scaling, stage(f"Sessions with {WAITING} waiting", waiting_row,
                                          run, chosen)


def conditions(tree, cpu, loads, size, tiny, seconds):
    """What the table was measured under, as a list."""
    model = re.search(r"^model name\s*: (.*)$", Path("/proc/cpuinfo").read_text(), re.M)
    first, _, _ = size["turns"]["Lines"]
    return "\n".join([
        f"- When: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, "
        f"{seconds // 60:.0f} min {seconds % 60:.0f} s in all, the build included"
        + (", a tiny run: no target judged" if tiny else ""),
        f"- Machine: {os.cpu_count()} CPUs ({model[1] if model else 'unknown model'}), "
        f"{os.uname().sysname} {os.uname().release}",
        f"- CPU: {'unpinned' if cpu is None else f'every program pinned to CPU {cpu}'}",
        f"- Load average (1, 5, 15 min): {loads[0]} at the start, {loads[1]} at the end",
        f"- Build: {flags_of(tree)}",
        f"- Sizes: Lines runs of {size['lines']:,} lines of about 60 bytes, Bulk segments of "
        f"{size['bulk_segment_mib']} MiB, Sessions segments of {size['session_segment']}, "
        f"Start-up one run, Calls and RSS {size['cost_lines']:,} lines",
        f"- Turns: every variant takes the first {first} of a row (Start-up "
        f"{size['turns']['Start-up'][0]}); then the floor and the pair alone, until the "
        f"pair's interval lies within ±{PRECISION:.0%} of its ratio. A ratio is the median "
        "of the turns' ratios to the floor's figure of the same turn; the interval is its "
        "distribution-free 95% interval",
        *([f"- Skipped: {'; '.join(SKIPPED)}"] if SKIPPED else []), ""])


def write_out(text, bars, headline, tree, docs, can_draw):
    """The table and the chart into docs/ or the tree, and with docs/ the pair's ratios
    into the README; returns where they went."""
    where = ROOT / "docs" if docs else tree
    svg = where / "benchmark-ratios.svg"
    if can_draw:
        draw_chart(bars, f"unix-upcase benchmark, {time.strftime('%Y-%m-%d', time.gmtime())}: "
                         "orange, the pair; the dashed line, the floor; "
                         "the whiskers, 95% intervals", svg)
    if not docs:
        (tree / "benchmark-table.md").write_text(text)
        return f"{tree / 'benchmark-table.md'}" + (f" and {svg}" if can_draw else "")
    readme_line = ("The pair's ratios to the floor, the least code that does the same exchange "
                   f"([method, date and table](docs/benchmarks.md)), each with its 95% interval: "
                   f"{headline}. Bulk and Sessions are rates, where higher is better; elsewhere "
                   "lower is better.\n")
    for page, block in (ROOT / "docs/benchmarks.md", text), (ROOT / "README.md", readme_line):
        if not DOCS_TABLE.search(page.read_text()):
            die(f"{page} has no place marked for the figures")
        page.write_text(DOCS_TABLE.sub(lambda m: m[1] + block + m[2], page.read_text()))
    return f"docs/benchmarks.md, {svg.relative_to(ROOT)} and README.md"


def main():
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
    began, size = time.monotonic(), SIZES["tiny" if args.tiny else "full"]
    tree = (args.built or args.build_dir).resolve()
    if not args.built:
        stage(f"building {tree} as the package does", build, tree)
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
            measures, scaling, waiting = measure(Run(tree, size, Path(scratch)), chosen, rows)
        finally:
            for server in list(Server.started):
                server.stop()
    loads.append(" ".join(Path("/proc/loadavg").read_text().split()[:3]))
    rows_text, bars, headline, outcomes = table(measures, args.tiny)
    text = "\n".join([
        conditions(tree, cpu, loads, size, args.tiny, time.monotonic() - began), rows_text, "",
        summary(measures, outcomes, args.tiny),
        "Lines by the length of a run, the floor and the pair (µs per line, each with its "
        "95% interval):", "", scaling_table(scaling), "",
        f"Sessions with {WAITING} clients waiting behind the one being served (sessions/s, "
        "each with its 95% interval):", "", waiting_table(waiting), ""])
    print(f"\n{text}\nwritten: {write_out(text, bars, headline, tree, args.docs, can_draw)}")
    if any(verdict == "missed" for verdict, *_ in outcomes.values()):
        sys.exit(MISSED_STATUS)


if __name__ == "__main__":
    main()
