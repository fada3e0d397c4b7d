"""The benchmark's own code under test: the turns of the rows that run several servers
in turn. A stand-in variant leaves a busy child behind each of its segments; no other
variant's segment may run while that child does, and the order must be the balanced
one, the drivers' as bench/measuring.py's.

  turns_test.py BUILT_TREE [unittest options]

BUILT_TREE holds the bench preset's programs."""
import dataclasses
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import measuring  # noqa: E402  (after its directory is on the path)
from bench import quietest_cpu  # noqa: E402

STANDIN = Path(__file__).resolve().parent / "standin_server.py"
TURNS = (6, 0, 6)  # a whole cycle of the order of three: each follows each other twice
BUSY_SECONDS = 0.1  # of CPU: far longer than a tiny segment, well within the bound
ROWS = ("Lines", "Bulk", "Sessions", "Waiting")  # those that run several servers in turn
TREE = None  # set from the command line


def log_lines(dirs):
    """The whole lines of the logs in dirs, of the stand-in servers that listened there:
    a line still being written is left for the next look."""
    return [line.split() for d in dirs if (d / "standin.log").exists()
            for line in (d / "standin.log").read_text().split("\n")[:-1]]


def log_of(*dirs):
    """The reads (ns) and the busy children's spans (ns, ns) in the logs in dirs."""
    reads, spans = [], []
    for word, *times in log_lines(dirs):
        if word != "fork":
            (reads if word == "read" else spans).append(tuple(map(int, times)))
    return [t for t, in reads], spans


def spans_of_all_children(dirs):
    """The spans of every busy child forked by the servers of dirs, once each has ended
    and logged it (10 s at most)."""
    for _ in range(1000):
        words = [word for word, *_ in log_lines(dirs)]
        if words.count("fork") == words.count("busy"):
            break
        time.sleep(0.01)
    return log_of(*dirs)[1]


def runs_of(sequence):
    """sequence with each run of equal items as one: the segments, as seen in reads."""
    items = list(sequence)
    return [x for k, x in enumerate(items) if k == 0 or items[k - 1] != x]


class StandIns:
    """Stand-in variants named as the floor and the pair, each logging its reads, and
    with them, as a third, one that leaves a busy child behind, listening in scratch."""

    def __init__(self, scratch, busy_seconds=BUSY_SECONDS):
        client = [str(TREE / "bench/floor_client")]
        def variant(name, *busy):
            return measuring.Variant(name, [measuring.PYTHON, str(STANDIN), "standin.log",
                                            *busy], client, ours=name == "the pair")
        self.variants = [variant("floor"), variant("the pair"),
                         variant("busy", "--busy", str(busy_seconds))]
        self.run = measuring.Run(TREE, True, scratch)
        for i, v in enumerate(self.variants):
            self.run.servers[v.name] = measuring.Server(v, scratch / f"server-{i}")

    def stop(self):
        for server in list(measuring.Server.started):
            server.stop()

    def dirs(self, name, row):
        """Where the variant name served in row: its server of the run, and those started
        for row's turns alone (ROW-TURN-INDEX)."""
        index = [v.name for v in self.variants].index(name)
        return [self.run.servers[name].dir,
                *self.run.scratch.glob(f"{row.lower()}-*-{index}")]


class Turns(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="upcase-bench-test.")
        self.addCleanup(self.scratch.cleanup)

    def standins(self, name):
        """Stand-ins of their own, in a directory name of the scratch one."""
        (Path(self.scratch.name) / name).mkdir()
        standins = StandIns(Path(self.scratch.name) / name)
        self.addCleanup(standins.stop)
        return standins

    def test_no_segment_runs_beside_the_busy_child_left_before_it(self):
        rows = {row.name: row for row in measuring.ROWS}
        for name in ROWS:
            with self.subTest(row=name):
                standins = self.standins(name)
                row = dataclasses.replace(rows[name], turns=TURNS, full=rows[name].tiny)
                standins.run.tiny = False  # so that the row takes TURNS
                row.measure(standins.run, standins.variants, row)
                spans = spans_of_all_children(standins.dirs("busy", name))
                self.assertTrue(spans, "the stand-in left no busy child")
                for other in "floor", "the pair":
                    reads, _ = log_of(*standins.dirs(other, name))
                    beside = [t for t in reads if any(b < t < e for b, e in spans)]
                    self.assertEqual(len(beside), 0, f"{other} was served {len(beside)} times "
                                     "while a child left behind by the busy one still ran")

    def test_each_variant_follows_each_other_equally_often(self):
        for count in range(1, 7):
            with self.subTest(count=count):
                cycle = [measuring.segment_order(turn, count)
                         for turn in range(count if count % 2 == 0 else 2 * count)]
                self.assertTrue(all(sorted(order) == list(range(count)) for order in cycle))
                follows = [(o[i], o[i + 1]) for o in cycle for i in range(count - 1)]
                self.assertEqual(len(set(follows)), count * (count - 1))
                self.assertEqual(len(set(follows.count(f) for f in follows)), min(1, len(follows)))

    def test_the_drivers_order_is_the_lines_rows_order(self):
        for program, args in ("session_driver", [3, 1]), ("bulk_driver", [1]):
            with self.subTest(driver=program):
                standins = self.standins(program)
                servers = [standins.run.servers[v.name] for v in standins.variants]
                standins.run.driver(program, 6, 5, args, servers)
                reads = sorted((t, i) for i, s in enumerate(servers)
                                     for t in log_of(s.dir)[0])
                expected = [i for turn in range(5, 11)
                            for i in measuring.segment_order(turn, len(servers))]
                self.assertEqual(runs_of(i for _, i in reads), runs_of(expected))


class Bound(unittest.TestCase):
    def test_a_server_that_stays_busy_is_said_and_the_run_goes_on(self):
        seconds = measuring.SETTLE_BOUND + 1
        paths = {
            "the drivers": lambda run, busy: run.driver("session_driver", 1, 0, [3, 1], [busy]),
            "the Lines turns": lambda run, busy: (run.client(busy.variant.client, busy.dir, "hi"),
                                                  measuring.settle(busy)),
        }
        for what, wait in paths.items():
            with self.subTest(path=what), \
                    tempfile.TemporaryDirectory(prefix="upcase-bench-test.") as scratch:
                standins = StandIns(Path(scratch), seconds)  # a busy child of its own
                try:
                    busy = standins.run.servers["busy"]
                    measuring.UNSETTLED.clear()
                    wait(standins.run, busy)
                    self.assertEqual(len(measuring.UNSETTLED), 1, measuring.UNSETTLED)
                    self.assertIn(f"pid {busy.pid}", measuring.UNSETTLED[0])
                finally:
                    standins.stop()


if __name__ == "__main__":
    TREE = Path(sys.argv.pop(1)).resolve()
    measuring.os.sched_setaffinity(0, {quietest_cpu()})  # as the benchmark runs
    unittest.main()
