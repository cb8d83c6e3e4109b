#!/usr/bin/env python3
"""Runs every benchmark binary in a folder and prints, for each case, the
speed of nvrkit against each anchor measured in the same run.

Names are "<case>/<implementation>[/<args>]". The ratio printed is
anchor time / nvrkit time: above 1.0 nvrkit is faster.

usage: ratios.py BENCH_DIR [--filter REGEX] [--min-time SECONDS]
"""
import argparse
import json
import os
import subprocess
import sys


# Fields every benchmark entry has; anything else numeric is a user counter.
STANDARD_KEYS = {
    "family_index", "per_family_instance_index", "repetitions", "repetition_index", "threads",
    "iterations", "real_time", "cpu_time", "bytes_per_second", "items_per_second",
}


def run(binary, args):
    cmd = [binary, "--benchmark_format=json", "--benchmark_min_time=%s" % args.min_time]
    if args.filter:
        cmd.append("--benchmark_filter=" + args.filter)
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=sys.stderr, check=False, text=True)
    if out.returncode != 0:
        print("%s failed with status %d" % (binary, out.returncode), file=sys.stderr)
        return None
    if not out.stdout.strip():
        return {"benchmarks": []}  # the filter matched nothing in this binary
    return json.loads(out.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--filter", default="")
    ap.add_argument("--min-time", default="0.5")
    args = ap.parse_args()
    binaries = sorted(
        os.path.join(args.dir, f) for f in os.listdir(args.dir)
        if f.endswith("_bench") and os.access(os.path.join(args.dir, f), os.X_OK))
    failed = False
    for binary in binaries:
        data = run(binary, args)
        if data is None:
            failed = True
            continue
        if not data.get("benchmarks"):
            continue
        groups = {}
        for b in data.get("benchmarks", []):
            if b.get("run_type") == "aggregate":
                continue
            if b.get("error_occurred"):
                print("  %s: %s" % (b["name"], b.get("error_message", "error")))
                failed = True
                continue
            parts = b["name"].split("/")
            if len(parts) < 2:
                continue
            case, impl, rest = parts[0], parts[1], "/".join(parts[2:])
            groups.setdefault((case, rest), {})[impl] = b
        print("== %s" % os.path.basename(binary))
        for (case, rest), impls in groups.items():
            label = case + ("/" + rest if rest else "")
            mine = impls.get("nvrkit")
            for impl, b in sorted(impls.items()):
                extra = ""
                if "bytes_per_second" in b:
                    extra = "  %.1f MB/s" % (b["bytes_per_second"] / 1e6)
                elif "items_per_second" in b:
                    extra = "  %.0f items/s" % b["items_per_second"]
                for key, value in sorted(b.items()):
                    if key not in STANDARD_KEYS and isinstance(value, (int, float)):
                        extra += "  %s=%.3g" % (key, value)
                print("  %-40s %-14s %12.1f %s%s" % (label, impl, b["real_time"], b["time_unit"], extra))
            if mine is None:
                continue
            for impl, b in sorted(impls.items()):
                if impl == "nvrkit":
                    continue
                ratio = b["real_time"] / mine["real_time"] if mine["real_time"] > 0 else float("inf")
                print("  %-40s nvrkit vs %-10s speed ratio %.2fx" % (label, impl, ratio))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
