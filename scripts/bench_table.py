#!/usr/bin/env python3
"""One table of a korvo_bench run against the goals of bench/goals.txt.

Usage: bench_table.py <results.json> <goals.txt>

The results are Google Benchmark's JSON output. Each benchmark named
"<family>/korvo<variant>" is paired with "<family>/<peer><variant>" of the same
run (or, where the peer has no such variant, the peer's row whose variant is
ours less its leading arguments, "/0" or "/own:1/others:16"); with repetitions, the medians
are compared. A row: family, variant, ours, peer, ratio, goal, met. A benchmark
that failed is printed with its error. Exits 0 whether goals are met or not:
the table says it.
"""
import fnmatch
import json
import re
import sys

UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def read_goals(path):
    goals = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            family, peer, variants, time, goal = line.split()[:5]
            goals.setdefault(family, []).append((peer, variants, time, float(goal)))
    return goals


def read_results(path):
    """{name: row}: medians where the run repeated, else the single rows."""
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    rows, medians = {}, {}
    for b in data.get("benchmarks", []):
        name = b.get("run_name") or b["name"]
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[name] = b
        elif name not in rows or b.get("error_occurred"):
            rows[name] = b
    rows.update(medians)
    return rows, data.get("context", {})


def seconds(row, time):
    if row.get("error_occurred"):
        return None
    value = row["cpu_time" if time == "cpu" else "real_time"]
    return value * UNITS.get(row.get("time_unit", "ns"), 1e-9)


def shown(value):
    if value is None:
        return "-"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if value >= scale:
            return f"{value / scale:.3g} {unit}"
    return f"{value / 1e-9:.3g} ns"


def main():
    rows, context = read_results(sys.argv[1])
    goals = read_goals(sys.argv[2])
    table = [("family", "variant", "ours", "peer", "ratio", "goal", "met")]
    missed = met = 0
    for name in sorted(rows):
        m = re.match(r"^(BM_[^/]+)/korvo(/.*)?$", name)
        if not m:
            continue
        family, variant = m.group(1), m.group(2) or ""
        ours = rows[name]
        choices = [g for g in goals.get(family, []) if fnmatch.fnmatchcase(variant or "/", g[1])] or [None]
        for goal in choices:
            time = goal[2] if goal else "real"
            peers = [goal[0]] if goal else sorted(
                {n.split("/")[1] for n in rows if n.startswith(family + "/") and n.split("/")[1] != "korvo"})
            for peer in peers or ["-"]:
                # The peer's row of the same variant, else of the variant less our
                # leading arguments ("/0", "/own:1/others:16"), which the peer lacks.
                rest = variant
                other = rows.get(f"{family}/{peer}{rest}")
                while other is None and re.match(r"^/([A-Za-z_]+:)?[0-9]+(?=/|$)", rest) and not rest.startswith(
                        "/threads:"):
                    rest = re.sub(r"^/([A-Za-z_]+:)?[0-9]+", "", rest)
                    other = rows.get(f"{family}/{peer}{rest}")
                a = seconds(ours, time)
                b = seconds(other, time) if other else None
                ratio = a / b if a is not None and b else None
                verdict = "-"
                if ours.get("error_occurred"):
                    verdict = "skipped: " + ours.get("error_message", "")
                elif other is not None and other.get("error_occurred"):
                    verdict = "peer skipped: " + other.get("error_message", "")
                elif goal and ratio is not None:
                    verdict = "yes" if ratio <= goal[3] else "NO"
                    met += verdict == "yes"
                    missed += verdict == "NO"
                table.append((family, variant or "/", shown(a), f"{peer} {shown(b)}" if peer != "-" else "-",
                              f"{ratio:.2f}" if ratio is not None else "-", f"{goal[3]:g}" if goal else "-", verdict))
    widths = [max(len(r[i]) for r in table) for i in range(6)]
    for r in table:
        print("  ".join(r[i].ljust(widths[i]) for i in range(6)) + "  " + r[6])
    load = context.get("load_avg")
    print(f"\n{met} goals met, {missed} missed" + (f"; load average at the start: {load}" if load else ""))


if __name__ == "__main__":
    main()
