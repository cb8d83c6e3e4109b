#!/usr/bin/env python3
"""Runs every benchmark binary in a folder and prints, for each case, the
speed of nvrkit against each anchor measured in the same run.

Naming convention (every *_bench binary follows it):

    <case>/<implementation>[/<args>...]

  * <case> names what is measured ("yuv2rgb_1080p", "rest_fresh").
  * <implementation> "nvrkit" is the library as a program calls it. Names
    starting with "nvrkit_" are further nvrkit variants of the same case
    ("nvrkit_avx2": one vector path held to AVX2). Every other name is an
    anchor ("libcurl", "libcurl_keepalive", "pipe2", "memcpy", ...).
  * Whatever follows (benchmark arguments, "real_time", "threads:8") is part
    of the case: only entries with the same <case> and the same rest are
    paired.

Every nvrkit entry is compared with every anchor of its case. All entries run
interleaved in random order (--benchmark_enable_random_interleaving) for
--repetitions rounds; the ratio of one round is anchor time / nvrkit time
(above 1.0 nvrkit is faster), paired by round, and the table prints the
median ratio with the lowest and highest round in brackets.

Cycles per byte: an entry that sets the counters "GHz" (the core clock the
benchmark measured on its own thread, in the same run) and "cpb_bytes" (the
bytes its figure is per) also gets cycles/byte = time x clock / bytes,
median [min-max] over the rounds; nvrkit_bench::report_cycles(state, bytes)
of bench/cycles.h sets both after the timed loop. Cases with a "memcpy"
anchor set that figure beside the copy of the same bytes on one core.

Results that depend on where the threads run (pipes, sockets) move with
core placement: --cpus pins every benchmark process to a list of CPUs
("2,3" or "0-3"), named in the header.

usage: ratios.py BENCH_DIR [--filter REGEX] [--min-time SECONDS]
                           [--repetitions N] [--cpus LIST]
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys

# Fields every benchmark entry has; anything else numeric is a user counter.
STANDARD_KEYS = {
    "family_index", "per_family_instance_index", "repetitions", "repetition_index", "threads",
    "iterations", "real_time", "cpu_time", "bytes_per_second", "items_per_second",
}
# Counters ratios.py reads itself rather than printing them as they are.
CYCLE_KEYS = {"GHz", "cpb_bytes"}
TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
VECTOR_FLAG = re.compile(r"^(sse\d?(_\d)?|ssse3|avx\d*|avx512\w*|fma|f16c|bmi\d|sha_ni|vaes|vpclmulqdq|gfni)$")


def cpu_header():
    model, flags, ident = "unknown", [], {}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                key = key.strip()
                if key == "model name" and model == "unknown":
                    model = value.strip()
                elif key in ("cpu family", "model", "stepping") and key not in ident:
                    ident[key] = value.strip()
                elif key == "flags" and not flags:
                    flags = [x for x in value.split() if VECTOR_FLAG.match(x)]
    except OSError:
        pass
    try:
        load = " ".join("%.2f" % x for x in os.getloadavg())
    except OSError:
        load = "?"
    if ident:
        model += " (family %s model %s stepping %s)" % (
            ident.get("cpu family", "?"), ident.get("model", "?"), ident.get("stepping", "?"))
    print("CPU: %s, %d logical CPUs, load average %s" % (model, os.cpu_count() or 0, load))
    print("vector extensions: %s" % (" ".join(flags) if flags else "none reported"))
    if os.environ.get("NVRKIT_CPU_NO_AVX512"):
        print("NVRKIT_CPU_NO_AVX512 is set: the library's AVX-512 paths are off")


def run(binary, args):
    cmd = [binary, "--benchmark_format=json", "--benchmark_min_time=%s" % args.min_time,
           "--benchmark_repetitions=%d" % args.repetitions,
           "--benchmark_enable_random_interleaving=true"]
    if args.filter:
        cmd.append("--benchmark_filter=" + args.filter)
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=sys.stderr, check=False, text=True)
    if out.returncode != 0:
        print("%s failed with status %d" % (binary, out.returncode), file=sys.stderr)
        return None
    if not out.stdout.strip():
        return {"benchmarks": []}  # the filter matched nothing in this binary
    return json.loads(out.stdout)


def spread(values, fmt):
    if not values:
        return "-"
    return (fmt + " [" + fmt + "-" + fmt + "]") % (statistics.median(values), min(values), max(values))


def is_mine(impl):
    return impl == "nvrkit" or impl.startswith("nvrkit_")


def report(data):
    """Prints one binary's table; returns False when an entry failed."""
    ok = True
    # (case, rest) -> impl -> list of runs, one per round
    groups = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate":
            continue
        if b.get("error_occurred"):
            print("  %s: %s" % (b["name"], b.get("error_message", "error")))
            ok = False
            continue
        parts = b.get("run_name", b["name"]).split("/")
        if len(parts) < 2:
            continue
        case, impl, rest = parts[0], parts[1], "/".join(parts[2:])
        groups.setdefault((case, rest), {}).setdefault(impl, []).append(b)
    # In registration order (the rounds run in random order).
    def first_registered(item):
        runs = [r for rs in item[1].values() for r in rs]
        return min((r.get("family_index", 0), r.get("per_family_instance_index", 0)) for r in runs)

    for (case, rest), impls in sorted(groups.items(), key=first_registered):
        label = case + ("/" + rest if rest else "")
        for impl, runs in sorted(impls.items()):
            unit = runs[0]["time_unit"]
            times = [r["real_time"] for r in runs]
            extra = ""
            if "bytes_per_second" in runs[0]:
                extra += "  %s MB/s" % spread([r["bytes_per_second"] / 1e6 for r in runs], "%.0f")
            elif "items_per_second" in runs[0]:
                extra += "  %s items/s" % spread([r["items_per_second"] for r in runs], "%.0f")
            cpb = [r["real_time"] * TO_NS.get(unit, 1.0) * r["GHz"] / r["cpb_bytes"]
                   for r in runs if r.get("GHz") and r.get("cpb_bytes")]
            if cpb:
                extra += "  cycles/byte %s @ %s GHz" % (spread(cpb, "%.3f"),
                                                        spread([r["GHz"] for r in runs], "%.2f"))
            for key, value in sorted(runs[0].items()):
                if key not in STANDARD_KEYS and key not in CYCLE_KEYS and isinstance(value, (int, float)):
                    extra += "  %s=%.3g" % (key, value)
            print("  %-34s %-18s %s %s%s" % (label, impl, spread(times, "%.1f"), unit, extra))
        for mine in sorted(i for i in impls if is_mine(i)):
            by_round = {r.get("repetition_index", 0): r for r in impls[mine]}
            for impl, runs in sorted(impls.items()):
                if is_mine(impl):
                    continue
                ratios = []
                for r in runs:
                    m = by_round.get(r.get("repetition_index", 0))
                    if m is not None and m["real_time"] > 0:
                        ratios.append(r["real_time"] / m["real_time"])
                print("  %-34s %-36s speed ratio %sx" % (label, mine + " vs " + impl, spread(ratios, "%.2f")))
    return ok


def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--filter", default="")
    ap.add_argument("--min-time", default="0.1", help="seconds per entry and round")
    ap.add_argument("--repetitions", type=int, default=5, help="interleaved rounds")
    ap.add_argument("--cpus", default="", help="pin the benchmarks to these CPUs, e.g. 2,3 or 0-3")
    args = ap.parse_args()
    if args.cpus:
        os.sched_setaffinity(0, parse_cpus(args.cpus))  # inherited by every benchmark process
    binaries = sorted(
        os.path.join(args.dir, f) for f in os.listdir(args.dir)
        if f.endswith("_bench") and os.access(os.path.join(args.dir, f), os.X_OK))
    cpu_header()
    if args.cpus:
        print("benchmarks pinned to CPUs %s" % args.cpus)
    print("each figure: median [min-max] of %d interleaved rounds; ratio = anchor time / nvrkit time"
          % args.repetitions)
    failed = False
    for binary in binaries:
        data = run(binary, args)
        if data is None:
            failed = True
            continue
        if not data.get("benchmarks"):
            continue
        print("== %s" % os.path.basename(binary))
        if not report(data):
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
