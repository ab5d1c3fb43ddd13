#!/usr/bin/env python3
"""Prints the table of ratios from a Google Benchmark JSON report.

    table.py report.json

Each benchmark's label is "<kind>|<input>" (see benchmarks.cpp). For every
operation on text or on a document the table shows its median CPU time, the
median CPU time of the bare parse of the same input's JSON text, and the
ratio; a ratio above its bound is marked "over". With one run per benchmark
(no repetitions) the single run stands in for the median.

Bounds: an operation that reads text may cost up to 1.3 times the bare parse
of that text; one that reads a parsed document up to half of it.
"""

import json
import statistics
import sys

BOUNDS = {"text": 1.3, "document": 0.5, "board": 1.3}


def medians(report):
    """{name: (label, median cpu ns, counters)} from a report's runs."""
    runs = {}
    for entry in report["benchmarks"]:
        if entry.get("run_type") == "aggregate":
            continue
        name = entry.get("run_name", entry["name"])
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[entry.get("time_unit", "ns")]
        runs.setdefault(name, []).append((entry.get("label", ""), entry["cpu_time"] * scale, entry))
    result = {}
    # Registration order (repetitions may have run in random order).
    order = sorted(runs, key=lambda name: runs[name][0][2].get("family_index", 0))
    for name in order:
        samples = runs[name]
        label = samples[0][0]
        counters = samples[0][2]
        result[name] = (label, statistics.median(s[1] for s in samples), counters, len(samples))
    return result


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
    results = medians(report)
    bare = {}
    for name, (label, ns, entry, _) in results.items():
        kind, _, input_name = label.partition("|")
        if kind == "bare":
            bare[input_name] = (ns, entry.get("input_bytes", 0))

    context = report.get("context", {})
    repetitions = max((count for (_, _, _, count) in results.values()), default=0)
    print(f"median CPU time of {repetitions} repetition(s); "
          f"{context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz")
    print()
    header = f"{'operation':<58} {'input':<13} {'size':>10} {'operation':>11} {'bare parse':>11} {'ratio':>6} {'bound':>5}"
    print(header)
    print("-" * len(header))
    over = []
    others = []
    for name, (label, ns, entry, _) in results.items():
        kind, _, input_name = label.partition("|")
        if kind not in BOUNDS:
            if kind == "other":
                others.append((name, ns))
            continue
        base_ns, size = bare.get(input_name, (None, 0))
        operation = name.rsplit("/", 1)[0] if kind != "board" else name
        if base_ns is None:
            print(f"{operation:<58} {input_name:<13} (no bare parse of this input)")
            continue
        ratio = ns / base_ns
        bound = BOUNDS[kind]
        mark = "over" if ratio > bound else ""
        if mark:
            over.append(operation)
        print(f"{operation:<58} {input_name:<13} {show_size(round(size)):>10} {show_time(ns):>11} "
              f"{show_time(base_ns):>11} {ratio:6.2f} {bound:5.2f} {mark}")
        plain = input_name.removesuffix("_received")
        if plain != input_name and plain in bare:
            print(f"{'':<58} against the parse of the text alone: {ns / bare[plain][0]:.2f}")
        if kind == "board" and "peak_heap_MiB" in entry:
            print(f"{'':<58} peak heap growth of one pass {entry['peak_heap_MiB']:.1f} MiB "
                  f"for {entry.get('input_MiB', 0):.1f} MiB of page text")
    print()
    print(f"{'other operation':<58} {'time per call':>13}")
    print("-" * 72)
    for name, ns in others:
        print(f"{name:<58} {show_time(ns):>13}")
    print()
    print(f"{len(over)} operation(s) over their bound" + (": " + ", ".join(over) if over else ""))


if __name__ == "__main__":
    main()
