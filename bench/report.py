#!/usr/bin/env python3
"""Turns one run's figures into bench/results/: a Markdown table, the same rows as TSV and a chart.

Usage: report.py <rows.tsv> <scale benchmark JSON> <results dir> <README>

Each row of rows.tsv: workload, Stashly's figure, the reference, the reference's figure, the
target, a note. The target reads ">=1.0" (Stashly ÷ reference must reach it), "<=1.0" (must
stay under it) or "-" (none: a figure reported for comparison, left out of the chart). The scale rows come from scale_bench's JSON: rates at 1,000,000 records against
an empty database, and the administrator's pages and the expiry pass against 200 ms.
"""
import datetime
import json
import os
import platform
import re
import subprocess
import sys


def machine():
    model = ""
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as meminfo:
        kib = int(meminfo.readline().split()[1])
    return f"{model}, {os.cpu_count()} cores, {kib / 1048576:.0f} GiB, Linux {platform.release()}"


def scale_rows(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    by_name = {}
    for run in runs:
        if run.get("run_type", "iteration") != "iteration":
            continue
        name, size = run["name"].split("/")[:2]
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1000.0}[run["time_unit"]]
        by_name.setdefault(name, {})[int(size)] = (run["real_time"] * scale, run)
    rows = []
    for name, label in (("BM_ShareText", "text shares per second"),
                        ("BM_SelectFile", "retrievals per second")):
        sizes = by_name.get(name, {})
        if len(sizes) < 2:
            continue
        empty, large = sizes[min(sizes)], sizes[max(sizes)]
        rows.append([f"{label} at {max(sizes):,} records (service calls)",
                     f"{1000 / large[0]:.0f}", "the same on an empty database",
                     f"{1000 / empty[0]:.0f}", ">=0.85",
                     f"database {large[1].get('db_MiB', 0):.0f} MiB, "
                     f"RSS {large[1].get('rss_MiB', 0):.0f} MiB"])
    for name, label in (("BM_ListFirstPage", "administrator's list, first page"),
                        ("BM_ListSearch", "administrator's list, keyword search"),
                        ("BM_Dashboard", "dashboard"),
                        ("BM_ExpiryPass", "scheduler's expiry pass")):
        sizes = by_name.get(name, {})
        if not sizes:
            continue
        ms, _ = sizes[max(sizes)]
        rows.append([f"{label} at {max(sizes):,} records, ms", f"{ms:.1f}", "limit (ms)",
                     "200", "<=1.0", ""])
    return rows


def shown(value):
    value = float(value)
    return f"{value:,.1f}" if value < 100 else f"{value:,.0f}"


def meets(ratio, target):
    bound = float(target[2:])
    return ratio >= bound if target.startswith(">=") else ratio <= bound


def main():
    rows_path, scale_path, out, readme = sys.argv[1:5]
    rows = []
    with open(rows_path) as f:
        for line in f:
            if line.strip():
                rows.append(line.rstrip("\n").split("\t"))
    if os.path.exists(scale_path):
        rows += scale_rows(scale_path)
    os.makedirs(out, exist_ok=True)
    date = datetime.date.today().isoformat()
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    lines = [f"Measured {date} on {machine()}, commit {commit or 'unknown'}, by `make bench` "
             "(client and server on the same machine).", "",
             "| Workload | Stashly | Reference | Reference's figure | Stashly ÷ reference | Target | Met | Note |",
             "|---|---:|---|---:|---:|---:|:-:|---|"]
    chart = []
    for workload, ours, reference, theirs, target, note in rows:
        ratio = float(ours) / float(theirs)
        if target == "-":  # a figure reported for comparison, with no target to meet
            lines.append(f"| {workload} | {shown(ours)} | {reference} | {shown(theirs)} | "
                         f"{ratio:.2f} × | none | – | {note} |")
            continue
        shown_target = ("≥ " if target.startswith(">=") else "≤ ") + target[2:] + " ×"
        met = "yes" if meets(ratio, target) else "no"
        lines.append(f"| {workload} | {shown(ours)} | {reference} | {shown(theirs)} | "
                     f"{ratio:.2f} × | {shown_target} | {met} | {note} |")
        # The chart shows each figure against its target: 1 meets it, more is better.
        bound = float(target[2:])
        chart.append((workload, ratio / bound if target.startswith(">=") else bound / ratio))
    table = "\n".join(lines) + "\n"
    with open(os.path.join(out, "latest.md"), "w") as f:
        f.write("# Latest benchmark\n\n" + table + "\n![each figure against its target](latest.svg)\n")
    with open(os.path.join(out, "latest.dat"), "w") as f:
        for i, (workload, score) in enumerate(chart):
            f.write(f'{i} {score:.4f} "{workload}"\n')
    subprocess.run(["gnuplot", "-e", f"out='{out}/latest.svg'; data='{out}/latest.dat'; "
                    f"title='Stashly against its targets, {date}'",
                    os.path.join(os.path.dirname(os.path.abspath(__file__)), "chart.gp")],
                   check=True)
    os.remove(os.path.join(out, "latest.dat"))
    # The README shows the latest table between its two markers.
    with open(readme) as f:
        text = f.read()
    begin, end = "<!-- bench:begin -->", "<!-- bench:end -->"
    if begin in text and end in text:
        text = re.sub(re.escape(begin) + ".*?" + re.escape(end),
                      lambda _: begin + "\n" + table + end, text, flags=re.S)
        with open(readme, "w") as f:
            f.write(text)
    print(table)


if __name__ == "__main__":
    main()
