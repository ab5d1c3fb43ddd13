#!/usr/bin/env python3
"""Prints the table of ratios from a Google Benchmark JSON report.

    table.py report.json

Each benchmark's label is "<kind>|<input>" (see benchmarks.cpp). An operation
on text or on a parsed document ran in turns with the bare parse of the same
input, and each of its runs carries the ratio of the two; the table shows
the median of those ratios over the repetitions, with the median time of one
call of each. A ratio above its bound is marked "over". Other operations are
shown with their median CPU time per call.

Bounds: an operation that reads text may cost up to 1.3 times the bare parse
of that text; one that reads a parsed document up to half of it.
"""

import json
import statistics
import sys

BOUNDS = {"text": 1.3, "document": 0.5, "board": 1.3}
SCALE = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def runs_by_name(report):
    """{name: [run entries]} in registration order, aggregates left out."""
    runs = {}
    for entry in report["benchmarks"]:
        if entry.get("run_type") == "aggregate":
            continue
        runs.setdefault(entry.get("run_name", entry["name"]), []).append(entry)
    return dict(sorted(runs.items(), key=lambda item: item[1][0].get("family_index", 0)))


def median_of(entries, key):
    return statistics.median(entry[key] for entry in entries)


def show_time(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:8.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:8.2f} us"
    return f"{ns:8.1f} ns"


def show_size(size):
    return f"{size / 1024:7.1f} kB" if size >= 1024 else f"{size:7d}  B"


def main():
    with open(sys.argv[1], encoding="utf-8") as handle:
        report = json.load(handle)
    runs = runs_by_name(report)
    repetitions = max((len(entries) for entries in runs.values()), default=0)
    print(f"median of {repetitions} repetition(s), CPU time of the measuring thread")
    print()
    header = (f"{'operation':<56} {'input':<17} {'size':>10} {'operation':>11} "
              f"{'bare parse':>11} {'ratio':>6} {'bound':>5}")
    print(header)
    print("-" * len(header))
    over = []
    others = []
    memory = {}
    ratios = {}
    for name, entries in runs.items():
        kind, _, input_name = entries[0].get("label", "").partition("|")
        if kind == "memory":
            memory[input_name] = entries[0]
        if kind not in BOUNDS:
            if kind == "other":
                scale = SCALE[entries[0].get("time_unit", "ns")]
                others.append((name, median_of(entries, "cpu_time") * scale))
            continue
        ratio = median_of(entries, "ratio")
        operation = name.removesuffix("/manual_time")
        if kind != "board":
            operation = operation.rsplit("/", 1)[0]
        ratios[name] = ratio
        bound = BOUNDS[kind]
        mark = "over" if ratio > bound else ""
        if mark:
            over.append(operation)
        print(f"{operation:<56} {input_name:<17} {show_size(int(entries[0]['input_bytes'])):>10} "
              f"{show_time(median_of(entries, 'operation_ns')):>11} "
              f"{show_time(median_of(entries, 'bare_parse_ns')):>11} {ratio:6.2f} {bound:5.2f} {mark}")
    for input_name, entry in memory.items():
        print(f"{'':<56} {input_name}: peak heap growth of one pass {entry['peak_heap_MiB']:.1f} MiB "
              f"for {entry['input_MiB']:.1f} MiB of page text")
    print()
    print(f"{'other operation':<56} {'time per call':>13}")
    print("-" * 70)
    for name, ns in others:
        print(f"{name:<56} {show_time(ns):>13}")
    print()
    print(f"{len(over)} operation(s) over their bound" + (": " + ", ".join(over) if over else ""))


if __name__ == "__main__":
    main()
