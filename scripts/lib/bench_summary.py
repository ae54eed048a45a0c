"""Sums up scripts/bench's rounds: each program's median, the two ratios that matter, and the size.

    python3 scripts/lib/bench_summary.py RESULTS TOOLCHAIN=EXE...

RESULTS holds hyperfine's JSON export of each round; each TOOLCHAIN=EXE names a toolchain whose
three programs were timed, and its Glyphnum.exe.
"""

import glob
import json
import os
import statistics
import sys

PROGRAMS = "Glyphnum.exe", "same-libraries", "kernel32-only"


def main(results, *builds):
    times = {}
    for path in glob.glob(os.path.join(results, "*.json")):
        with open(path) as round_file:
            for result in json.load(round_file)["results"]:
                times.setdefault(result["command"], []).extend(result["times"])
    for build in builds:
        toolchain, exe = build.split("=", 1)
        print(f"{toolchain}:")
        median = {}
        for name in PROGRAMS:
            values = times[f"{name} {toolchain}"]
            median[name] = statistics.median(values)
            print(f"  {name:15} median {median[name] * 1000:7.2f} ms over {len(values)} runs")
        print(f"  Glyphnum.exe / same-libraries: {median['Glyphnum.exe'] / median['same-libraries']:.3f}")
        print(f"  same-libraries / kernel32-only: {median['same-libraries'] / median['kernel32-only']:.3f}")
        print(f"  Glyphnum.exe: {os.path.getsize(exe)} bytes")


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: python3 scripts/lib/bench_summary.py RESULTS TOOLCHAIN=EXE...")
    main(*sys.argv[1:])
