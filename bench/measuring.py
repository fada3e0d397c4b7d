"""The measuring: the variants, and the rows, each one record (Row) with the function
that measures the variants in paired turns, each output checked byte for byte. Each
row gives a list of Measure, every variant's figures with its ratios to the floor's
figure of the same turn."""
import dataclasses
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

from interval import settled

ROOT = Path(__file__).resolve().parent.parent
PYTHON = "/usr/bin/python3"  # not a python3 that comes first on PATH
TINY_TURNS = (1, 0, 1)  # a tiny run takes every row once
SETTLE_BOUND = 2.0  # seconds: the longest wait after a segment, as bench/turns.h's
SKIPPED = []  # what could not run here, for the table
UNSETTLED = []  # the waits after a segment that reached the bound, for the table


@dataclasses.dataclass(frozen=True, eq=False)  # each row is itself: known by identity
class Row:
    """A row of the table, all that is said of it: measure(run, chosen, row) gives its
    list of Measure. Its turns are (first, batch, most): every variant takes the first;
    then the floor and the pair alone take batches until the pair's interval is within
    PRECISION and on one side of the target, or the row has its most."""
    name: str
    measure: object
    unit: str
    target: tuple         # (operator, limit) on the pair's ratio to the floor
    full: dict            # the sizes of a full run
    tiny: dict            # and of a tiny one
    sizes_text: str       # the sizes as the table's conditions say them, from those
    turns: tuple          # (first, batch, most) in a full run
    needs: tuple = ()     # the programs it needs beyond the variants' own tools
    rate: bool = False    # higher is better; drawn inverted, so that every bar is a cost
    by_value: bool = False  # no spread: judged on its value alone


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
    row: Row
    variant: Variant
    values: list          # the turns, or the one count
    unit: str
    part: str = ""        # "client" or "server" where a row has both
    note: str = ""
    ratios: list = None   # to the floor's figure of the same turn; None for the floor


def variants(tree):
    """The variants, each over the programs built in tree or its own tools."""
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
    """Ends the run with status 1 and message on standard error."""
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
        self.pid = self.proc.pid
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
    """One run: full or tiny, its scratch directory, its inputs and the servers listening."""

    def __init__(self, tree, tiny, scratch):
        self.tree, self.scratch, self.tiny = tree, scratch, tiny
        self.bench = tree / "bench"
        self.inputs, self.servers = {}, {}
        for name in "hi", "x":
            self.add_input(name, f"{name}\n".encode())
        (scratch / "hi.expected").write_bytes(b"HI\n")

    def sizes(self, row):
        """row's sizes in this run."""
        return row.tiny if self.tiny else row.full

    def plan(self, row):
        """row's (first, batch, most) in this run."""
        return TINY_TURNS if self.tiny else row.turns

    def add_input(self, name, text):
        """An input file of text, and the output expected of it: text converted."""
        self.inputs[name] = (self.scratch / f"{name}.in", text.upper())
        self.inputs[name][0].write_bytes(text)
        return name

    def lines_input(self, count):
        """The name of an input of count lines from make_lines, made on first use."""
        name = f"lines{count}"
        return name if name in self.inputs else self.add_input(name, make_lines(count))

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

    def driver(self, program, turns, start, args, servers):
        """The driver's figures over turns turns from turn start on, a list a turn with
        one a server, in one process; the waits it says reached the bound are kept."""
        command = [self.bench / program, turns, start, *args,
                   *(f"{s.pid}:{s.dir}" for s in servers)]
        done = subprocess.run(list(map(str, command)), capture_output=True, text=True)
        if done.returncode != 0:
            die(f"{' '.join(map(str, command))} failed:\n{done.stdout}{done.stderr}")
        for line in done.stderr.splitlines():
            if ": unsettled: " in line:
                UNSETTLED.append(line.split(": unsettled: ", 1)[1])
            print(line, file=sys.stderr)
        return [[float(figure) for figure in line.split()] for line in done.stdout.splitlines()]


def segment_order(turn, count):
    """The positions of count variants in turn number turn, as bench/turns.h orders the
    drivers' segments: a balanced Latin square, so that over each whole cycle of turns
    each variant comes just after each other equally often."""
    first = [0 if k == 0 else (k + 1) // 2 if k % 2 else count - k // 2 for k in range(count)]
    row = turn % (count if count % 2 == 0 else 2 * count)
    order = [(first[i] + row) % count for i in range(count)]
    return order[::-1] if row >= count else order


def runnable_tree(root):
    """True when root or one of its descendants has a runnable thread."""
    parents = {}
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            parents[int(stat.parent.name)] = int(stat.read_text().rsplit(") ", 1)[1].split()[1])
        except (OSError, IndexError):
            pass  # it ended while the table was read
    tree = [root]
    for pid in tree:  # grows as children are found
        tree += [child for child, parent in parents.items() if parent == pid]
    for pid in tree:
        for stat in Path(f"/proc/{pid}/task").glob("*/stat"):
            try:
                if stat.read_text().rsplit(") ", 1)[1][0] == "R":
                    return True
            except (OSError, IndexError):
                pass
    return False


def settle(server):
    """Waits, a millisecond at a time, until no process of server's is runnable at two
    looks in a row (a child forked while one look reads the table escapes it), for at
    most SETTLE_BOUND; a wait that reaches it is said and kept."""
    deadline, idle_looks = time.monotonic() + SETTLE_BOUND, 0
    while idle_looks < 2:
        idle_looks = 0 if runnable_tree(server.pid) else idle_looks + 1
        if idle_looks == 0 and time.monotonic() >= deadline:
            UNSETTLED.append(f"the server in {server.dir} (pid {server.pid}) still runnable "
                             f"after {SETTLE_BOUND * 1000:.0f} ms")
            print(f"bench: unsettled: {UNSETTLED[-1]}", file=sys.stderr)
            return
        time.sleep(0.001)


def judged(variant):
    """True for the floor and the pair, the two that take a row's further turns."""
    return variant.ours or variant.name == "floor"


def paired(turns, members, plan, target=None):
    """A row's turns, each a figure of every member that takes part: all of them in the
    first turns, then the floor and the pair alone in batches until the pair's ratios
    are precise and on one side of target, if any, or the row has its most.
    turns(members, count, start) returns the new figures by name; start is the number
    of turns before, for the order. Returns every member's figures and the ratios of
    each other member to the floor's in its turns."""
    first, batch, most = plan
    figures = turns(members, first, 0)
    pair = [m for m in members if judged(m)]
    ratios = lambda name: [v / f for v, f in zip(figures[name], figures["floor"]) if f]
    while batch and len(figures["floor"]) < most and not settled(ratios("the pair"), target):
        taken = len(figures["floor"])
        for name, more in turns(pair, min(batch, most - taken), taken).items():
            figures[name] += more
    return figures, {m.name: ratios(m.name) for m in members if m.name != "floor"}


def measures(row, members, figures, ratios, note=lambda v: ""):
    """A row's Measure for each member, from its figures and ratios by name."""
    return [Measure(row, m, figures[m.name], row.unit, note=note(m), ratios=ratios.get(m.name))
            for m in members]


def line_turns(run, lines):
    """Turns of whole client runs over lines lines, each pair's client with its server
    (socat's with our client), in the drivers' order, each run followed by the wait until
    its server is idle. µs per line."""
    input_name = run.lines_input(lines)
    def turns(members, count, start):
        figures = {m.name: [] for m in members}
        for server in (run.servers[m.name] for m in members):  # none begins behind another
            settle(server)
        for turn in range(start, start + count):
            for v in (members[i] for i in segment_order(turn, len(members))):
                server = run.servers[v.name]
                seconds = run.client(v.client, server.dir, input_name)
                settle(server)
                figures[v.name].append(seconds / lines * 1e6)
        return figures
    return turns


def lines_row(run, chosen, row):
    """Many short runs in pairs: a slow moment weighs on both runs of a pair alike."""
    members = [v for v in chosen if v.server]
    figures, ratios = paired(line_turns(run, run.sizes(row)["lines"]), members,
                             run.plan(row), row.target)
    return measures(row, members, figures, ratios, lambda v: v.lines_note)


def driver_row(program, args, fresh=False):
    """Bulk, Sessions and Waiting: each server, fed by one driver in turns, a segment a
    turn; args(sizes) are the driver's words after the turns' number and start. With
    fresh, every turn has servers started for it alone, in directories named
    ROW-TURN-INDEX (INDEX the variant's place among those with a server), for a row
    whose figure depends on how a server process happened to start as much as on its
    code: the turns' ratios then spread over the starts, and so does the interval."""
    def measure(run, chosen, row):
        members = [v for v in chosen if v.server]
        def turns(members, count, start):
            figures = run.driver(program, count, start, args(run.sizes(row)),
                                 [run.servers[m.name] for m in members])
            return {m.name: [turn[i] for turn in figures] for i, m in enumerate(members)}
        def fresh_turns(members, count, start):
            figures = {m.name: [] for m in members}
            for turn in range(start, start + count):
                servers = [Server(m, run.scratch / f"{row.name.lower()}-{turn}-"
                                                   f"{chosen.index(m)}") for m in members]
                try:
                    (line,) = run.driver(program, 1, turn, args(run.sizes(row)), servers)
                finally:
                    for server in servers:
                        server.stop()
                for m, figure in zip(members, line):
                    figures[m.name].append(figure)
            return figures
        figures, ratios = paired(fresh_turns if fresh else turns, members, run.plan(row),
                                 row.target)
        return measures(row, members, figures, ratios)
    return measure


def startup_row(run, chosen, row):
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
    figures, ratios = paired(turns, members, run.plan(row), row.target)
    return measures(row, members, figures, ratios)


def scaling_panel(run, chosen, row, lines_measures):
    """The floor's and the pair's µs per line over runs of growing length: the Lines
    row's own, then the longer ones of its sizes' scaling."""
    pair = [v for v in chosen if judged(v)]
    panel = {run.sizes(row)["lines"]: [m for m in lines_measures if judged(m.variant)]}
    for lines, count in run.sizes(row)["scaling"].items():
        figures, ratios = stage(f"Lines at {lines:,} lines", paired, line_turns(run, lines),
                                pair, (count, 0, count))
        panel[lines] = measures(row, pair, figures, ratios)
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


def calls_row(run, chosen, row):
    """Calls per line of each program: the difference between traced exchanges of N and
    2N lines, over N, so that what is done once per process or connection cancels out.
    The server's are counted in its trace, as it is stopped at a moment of no meaning."""
    result, lines = [], run.sizes(row)["lines"]
    for v in (v for v in chosen if v.cost):
        totals = []
        for input_name in run.lines_input(lines), run.lines_input(2 * lines):
            server = Server(v, run.scratch / f"calls-{v.name}-{input_name}",
                            ["strace", "-o", "server.trace"])
            run.client(v.client, server.dir, input_name,
                       prefix=["strace", "-c", "-o", "client.strace"])
            run.client([run.bench / "floor_client"], server.dir, "x", "x.out")  # the next
            server.stop()
            totals.append((strace_total(server.dir / "client.strace"),
                           first_client_calls(server.dir / "server.trace")))
        for i, part in enumerate(("client", "server")):
            per_line = (totals[1][i] - totals[0][i]) / lines
            result.append(Measure(row, v, [per_line], row.unit, part))
    return result


def rss_row(run, chosen, row):
    """Peak resident memory of each program over one exchange, in paired turns, from GNU
    time: a child of this process would count this one's memory too, as exec keeps the
    peak of the memory it replaces. Without address randomization the figure is exact;
    with it, where the libraries land moves it by up to a quarter."""
    timer = lambda part: ["setarch", "-R", "time", "-f", "%M", "-o", f"{part}.rss"]
    members = [v for v in chosen if v.cost]
    input_name = run.lines_input(run.sizes(row)["lines"])
    def turns(members, count, start):
        kib = {(v.name, part): [] for v in members for part in ("client", "server")}
        for turn in range(start, start + count):
            for v in members:
                server = Server(v, run.scratch / f"rss-{v.name}-{turn}", timer("server"))
                run.client(v.client, server.dir, input_name, prefix=timer("client"))
                run.client([run.bench / "floor_client"], server.dir, "x", "x.out")
                server.stop()
                for part in "client", "server":  # the figure is the last line, after any note
                    kib[v.name, part].append(
                        int((server.dir / f"{part}.rss").read_text().split()[-1]))
        return kib
    kib = turns(members, run.plan(row)[0], 0)
    result = []
    for v in members:
        for part in "client", "server":
            pairs = zip(kib[v.name, part], kib["floor", part])
            ratios = None if v.name == "floor" else [k / f for k, f in pairs]
            result.append(Measure(row, v, kib[v.name, part], row.unit, part, ratios=ratios))
    return result


# The rows, in the table's order: each row said once, here.
LINES = Row("Lines", lines_row, "µs/line", ("<=", 1.05),
            full=dict(lines=10_000, scaling={100_000: 10, 1_000_000: 6}),
            tiny=dict(lines=50, scaling={200: 1, 2000: 1}),
            sizes_text="Lines runs of {lines:,} lines of about 60 bytes", turns=(20, 20, 200))
ROWS = [
    LINES,
    Row("Bulk", driver_row("bulk_driver", lambda z: [z["segment_mib"]]), "MiB/s",
        (">=", 0.97), full=dict(segment_mib=16), tiny=dict(segment_mib=1),
        sizes_text="Bulk segments of {segment_mib} MiB", turns=(20, 20, 100), rate=True),
    Row("Sessions", driver_row("session_driver", lambda z: [z["segment"], 1]), "sessions/s",
        (">=", 0.97), full=dict(segment=200), tiny=dict(segment=10),
        sizes_text="Sessions segments of {segment}", turns=(20, 40, 400), rate=True),
    # A queue of clients waiting, the case that the listen backlog is for; with 21 clients
    # on one CPU a server's rate can depend on how its process started, so fresh servers
    # (docs/benchmarks.md, the row Waiting).
    Row("Waiting", driver_row("session_driver", lambda z: [z["segment"], z["clients"]],
                              fresh=True),
        "sessions/s", (">=", 0.97), full=dict(segment=210, clients=21),
        tiny=dict(segment=21, clients=21),
        sizes_text="Waiting segments of {segment} with {clients} clients at once",
        turns=(20, 40, 400), rate=True),
    Row("Start-up", startup_row, "µs", ("<=", 1.05), full={}, tiny={},
        sizes_text="Start-up one run", turns=(100, 200, 2000)),
    Row("Calls", calls_row, "/line", ("==", 1.00), full=dict(lines=10_000), tiny=dict(lines=50),
        sizes_text="Calls {lines:,} lines", turns=(1, 0, 1), needs=("strace",), by_value=True),
    Row("RSS", rss_row, "KiB", ("<=", 1.10), full=dict(lines=10_000), tiny=dict(lines=50),
        sizes_text="RSS {lines:,} lines", turns=(20, 0, 20), needs=("setarch", "time"),
        by_value=True),
]
def stage(name, function, *args):
    """function(*args), its name and the seconds it took said on standard error."""
    print(f"== {name} ...", file=sys.stderr, flush=True)
    began = time.monotonic()
    result = function(*args)
    print(f"== {name}: {time.monotonic() - began:.0f} s", file=sys.stderr)
    return result


def measure(run, chosen, rows):
    """Every row of rows, over the variants it pairs, then the panel of Lines by the
    length of a run, if Lines is among them."""
    for i, v in enumerate(v for v in chosen if v.server):
        run.servers[v.name] = Server(v, run.scratch / f"server-{i}")
    table_measures = []
    for row in rows:
        table_measures += stage(row.name, row.measure, run, chosen, row)
    lines = [m for m in table_measures if m.row is LINES]
    return table_measures, scaling_panel(run, chosen, LINES, lines) if lines else {}
