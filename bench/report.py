"""The report: the table of ratios with each target's outcome, the lines after it, the
two panels' tables, the chart, and with --docs their place in docs/benchmarks.md and
the pair's ratios in the README's figures line."""
import os
import re
import statistics
import time
from pathlib import Path

from interval import PRECISION, median_interval, precise, verdict
from measuring import ROOT, SETTLE_BOUND, SKIPPED, UNSETTLED, die, run_quietly

INVERTED = "\\n(the floor's rate over the rate)"  # so that in the chart every bar is a cost
DOCS_TABLE = re.compile(r"(<!-- bench/bench.py --docs: from here -->\n).*?(<!-- to here -->)",
                        re.S)


def flags_of(tree):
    """The build type and flags that tree's cache holds, as the table says them: a prefix
    map's path, the building machine's own, as <tree>."""
    cache = dict(re.findall(r"^(\w+):\w+=(.*)$", (tree / "CMakeCache.txt").read_text(), re.M))
    kind = cache.get("CMAKE_BUILD_TYPE", "")
    cxx = " ".join(filter(None, [cache.get("CMAKE_CXX_FLAGS"),
                                 cache.get(f"CMAKE_CXX_FLAGS_{kind.upper()}")]))
    cxx = re.sub(r"(-f(?:file|debug|macro)-prefix-map=)[^=\s]+=", r"\1<tree>=", cxx)
    return (f"`CMAKE_BUILD_TYPE={kind}`, compiled with `{cxx}`, "
            f"linked with `{cache.get('CMAKE_EXE_LINKER_FLAGS', '')}`")


def ratio_and_interval(m, floors):
    """m's ratio to the floor, the median of its paired ratios, and their interval;
    a row of one count, its value over the floor's, with no interval."""
    if m.ratios:
        return statistics.median(m.ratios), median_interval(m.ratios)
    floor = floors[m.row.name, m.part]
    return (statistics.median(m.values) / floor if floor else 0.0), None


def outcome(m, ratio, interval):
    """The verdict on m's target of its whole interval; a row without spread, of its
    value alone."""
    return verdict([ratio] if m.row.by_value or not interval else interval, m.row.target)


def shown(value, unit):
    """value to the places that its unit's figures carry."""
    return f"{value:.3f}" if unit == "/line" else f"{value:.2f}" if unit == "µs/line" \
        else f"{value:.1f}"


def span(interval, places=3):
    """interval as low–high, or nothing where there is none."""
    return f"{interval[0]:.{places}f}–{interval[1]:.{places}f}" if interval else ""


def target_text(op, limit):
    """The target as the table says it: ≤ 1.05."""
    return f"{op.replace('<=', '≤').replace('>=', '≥').replace('==', '=')} {limit:.2f}"


def table(measures, tiny):
    """The markdown table, the chart's bars (row, label, cost relative to the floor with
    its interval, ours), the pair's ratios in one line, and the outcomes by row."""
    lines = ["| row | variant | value | ratio to the floor | 95% interval | pairs | target |",
             "|---|---|---|---|---|---|---|"]
    bars, headline, outcomes = [], [], {}
    floors = {(m.row.name, m.part): statistics.median(m.values) for m in measures
              if m.variant.name == "floor"}
    for m in measures:
        value, label = statistics.median(m.values), f"{m.variant.name} {m.part}".strip() + m.note
        ratio, interval = ratio_and_interval(m, floors)
        target = ""
        name = f"{m.row.name} {m.part}".strip()
        if m.variant.ours:
            verdict = "not judged (tiny run)" if tiny else outcome(m, ratio, interval)
            target = f"{target_text(*m.row.target)}: {verdict}"
            outcomes[name] = (verdict, ratio, interval, target)
        pairs = len(m.ratios) if m.ratios else ""
        lines.append(f"| {m.row.name} | {label} | {shown(value, m.unit)} {m.unit} | {ratio:.3f} "
                     f"| {span(interval)} | {pairs} | {target} |")
        if m.variant.name != "floor":
            ends = interval or (ratio, ratio)
            if m.row.rate:  # inverted, so the ends swap
                ratio, ends = 1 / ratio if ratio else 0.0, [1 / e if e else 0.0 for e in ends[::-1]]
            bars.append((m.row, label, ratio, *ends, m.variant.ours))
        if m.variant.ours:
            bracket = f" ({span(interval, 2)})" if interval and not m.row.by_value else ""
            headline.append(f"{name} {outcomes[name][1]:.2f}{bracket}")
    rates = [row.name for row in dict.fromkeys(m.row for m in measures) if row.rate]
    said = f"{', '.join(rates[:-1])} and {rates[-1]} are rates" if len(rates) > 1 else \
        f"{rates[0]} is a rate" if rates else ""
    headline = ", ".join(headline) + (f". {said}, where higher is better; elsewhere lower is "
                                      "better." if said else ".")
    return "\n".join(lines), bars, headline, outcomes


def summary(measures, outcomes, tiny):
    """What the table leaves to say: the targets' outcomes, what the intervals leave
    open, and how many pairs each of the pair's rows took to settle, against its most."""
    if tiny:
        return "Tiny run: no target judged.\n"
    spread = [m for m in measures if m.variant.ours and not m.row.by_value]
    at_most = {m.row.name for m in spread if len(m.ratios) >= m.row.turns[2]}
    count = lambda kind: sum(o[0] == kind for o in outcomes.values())
    text = [f"Targets: {count('met')} met, {count('not resolved')} not resolved, "
            f"{count('missed')} missed."]
    for kind in "not resolved", "missed":
        open_ones = [f"{row} {o[1]:.3f} ({span(o[2])}) against {o[3].split(':')[0]}"
                     + (", at the row's most" if kind == "not resolved" and row in at_most
                        else "")
                     for row, o in outcomes.items() if o[0] == kind]
        if open_ones:
            text.append(f"{kind.capitalize()}: {'; '.join(open_ones)}.")
    took = []
    for m in spread:
        short = [f"wider than ±{PRECISION:.0%}"] if not precise(m.ratios) else []
        if outcomes[m.row.name][0] == "not resolved":
            short.append("not resolved")
        took.append(f"{m.row.name} {len(m.ratios)}"
                    + (f" (its most, still {' and '.join(short)})"
                       if short and m.row.name in at_most else ""))
    text.append(f"Pairs taken until the pair's interval lay within ±{PRECISION:.0%} of its "
                f"ratio and on one side of its target: {', '.join(took)}.")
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


def draw_chart(bars, heading, svg):
    """One panel per row, one horizontal bar per variant with its interval as an error
    bar, the floor a line at 1."""
    rows = list(dict.fromkeys(row for row, *_ in bars))  # Row records, in the table's order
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
                   f'set title "{row.name}: cost relative to the floor, lower is better'
                   f'{INVERTED if row.rate else ""}"',
                   f"set yrange [{len(panel) - 0.5}:-0.5]",
                   f"set xrange [0:{max(1, *(high for _, _, _, high, _ in panel)) * 1.25:.3f}]",
                   "plot $d using (0):0:(0):2:($0-0.35):($0+0.35):5:ytic(1) "
                   "with boxxyerror lc rgb variable, "
                   "$d using 2:0:3:4 with xerrorbars lc rgb 'black' lw 1.5 pt 0, "
                   "$d using 4:0:(sprintf('%.2f', $2)) with labels left offset 0.5,0"]
    run_quietly(["gnuplot"], input="\n".join(script + ["unset multiplot"]) + "\n")


def conditions(tree, cpu, loads, rows, tiny, seconds):
    """What the table was measured under, as a list."""
    model = re.search(r"^model name\s*: (.*)$", Path("/proc/cpuinfo").read_text(), re.M)
    sizes = ", ".join(row.sizes_text.format(**(row.tiny if tiny else row.full)) for row in rows)
    firsts = {row.name: row.turns[0] for row in rows if row.turns[1]}  # the rows with batches
    usual = statistics.mode(firsts.values()) if firsts else 0
    others = ", ".join(f"{name} {first}" for name, first in firsts.items() if first != usual)
    return "\n".join([
        f"- When: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, "
        f"{seconds // 60:.0f} min {seconds % 60:.0f} s in all, the build included"
        + (", a tiny run: no target judged" if tiny else ""),
        f"- Machine: {os.cpu_count()} CPUs ({model[1] if model else 'unknown model'}), "
        f"{os.uname().sysname} {os.uname().release}",
        f"- CPU: {'unpinned' if cpu is None else f'every program pinned to CPU {cpu}'}",
        f"- Load average (1, 5, 15 min): {loads[0]} at the start, {loads[1]} at the end",
        f"- Build: {flags_of(tree)}",
        f"- Sizes: {sizes}",
        "- Turns: every row once, a tiny run" if tiny else
        f"- Turns: every variant takes the first {usual} of a row"
        + (f" ({others})" if others else "") + "; then the floor and the pair alone, until the "
        f"pair's interval lies within ±{PRECISION:.0%} of its ratio and on one side of its "
        "target, or the row has its most. A ratio is the median "
        "of the turns' ratios to the floor's figure of the same turn; the interval is its "
        "distribution-free 95% interval",
        "- Order: where a row runs several servers in turn, each turn's variants follow a balanced "
        "Latin square, each just after each other equally often over a cycle of turns, and "
        "each segment is followed by a wait until no process of its server is runnable "
        f"(at most {SETTLE_BOUND:.0f} s): "
        + (f"the bound reached {len(UNSETTLED)} times ({'; '.join(UNSETTLED)})" if UNSETTLED
           else "the bound never reached"),
        *([f"- Skipped: {'; '.join(SKIPPED)}"] if SKIPPED else []), ""])


def text_of(conditions_text, measures, scaling, tiny):
    """The whole report as markdown: the conditions, the table and what follows it, and
    the panel of Lines by the length of a run; with the chart's bars, the pair's ratios
    in one line and the outcomes by row."""
    rows_text, bars, headline, outcomes = table(measures, tiny)
    text = "\n".join([
        conditions_text, rows_text, "", summary(measures, outcomes, tiny),
        "Lines by the length of a run, the floor and the pair (µs per line, each with its "
        "95% interval):", "", scaling_table(scaling), ""])
    return text, bars, headline, outcomes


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
                   f"{headline}\n")
    for page, block in (ROOT / "docs/benchmarks.md", text), (ROOT / "README.md", readme_line):
        if not DOCS_TABLE.search(page.read_text()):
            die(f"{page} has no place marked for the figures")
        page.write_text(DOCS_TABLE.sub(lambda m: m[1] + block + m[2], page.read_text()))
    return f"docs/benchmarks.md, {svg.relative_to(ROOT)} and README.md"
