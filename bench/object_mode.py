"""Object mode against its floor: convert() into a discarding write() and into io.BytesIO,
beside the same write() calls made from native code with the same lines, prebuilt; prints
the ratios in wall time and in the calling thread's CPU time, with pass or fail.

Several builds can be compared in one run (a bisect), each a folder to put first on the
module path:  python bench/object_mode.py --build old=/tmp/old/site --build new=/tmp/new/site
Rounds alternate the builds, each measurement in a fresh interpreter.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
TARGET = 1.05  # at most this many times the bare write() calls
SINKS = ("discard", "bytesio")

# Runs in the fresh interpreter: every measurement of one build, alternating convert() and
# the bare calls, `repeats` times each.
WORKER = r"""
import io, json, sys, time
from collections import deque
import cubeflat

class Discard:
    def write(self, data):
        return len(data)

def sink(kind):
    return io.BytesIO() if kind == "bytesio" else Discard()

path, repeats, kinds = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(",")
with open(path, "rb") as f:
    px = f.read()
made = io.BytesIO()
cubeflat.convert(io.BytesIO(px), made)
lines = made.getvalue().splitlines(keepends=True)
del made
results = {}
for _ in range(repeats):
    for kind in kinds:
        for case in ("convert", "calls"):
            out = sink(kind)
            if case == "convert":
                source = io.BytesIO(px)
                t0, c0 = time.perf_counter(), time.thread_time()
                cubeflat.convert(source, out)
            else:
                write = out.write
                t0, c0 = time.perf_counter(), time.thread_time()
                deque(map(write, lines), maxlen=0)
            wall, cpu = time.perf_counter() - t0, time.thread_time() - c0
            results.setdefault(f"{case}-{kind}", []).append([wall, cpu])
            del out
print(json.dumps({"lines": len(lines), "results": results}))
"""


def table(cells: int, cache: Path) -> Path:
    path = cache / f"object-mode-{cells}.px"
    if not path.exists():
        cache.mkdir(parents=True, exist_ok=True)
        subprocess.run([sys.executable, str(HERE / "generate.py"), str(path), "--cells", str(cells)],
                       check=True)
    return path


def measure(site: str | None, px: Path, repeats: int) -> dict:
    env = dict(os.environ)
    if site:
        env["PYTHONPATH"] = site + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    done = subprocess.run([sys.executable, "-c", WORKER, str(px), str(repeats), ",".join(SINKS)],
                          env=env, check=True, capture_output=True, text=True)
    return json.loads(done.stdout)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", action="append", default=[], metavar="NAME=FOLDER",
                        help="a build to compare (its folder goes first on the module path); "
                             "default: the installed module")
    parser.add_argument("--cells", type=float, default=2e6, help="cells of the table (default 2e6)")
    parser.add_argument("--rounds", type=int, default=5, help="fresh interpreters per build")
    parser.add_argument("--repeats", type=int, default=3, help="measurements per interpreter")
    parser.add_argument("--cache", type=Path, default=Path(tempfile.gettempdir()) / "cubeflat-bench")
    parser.add_argument("--quick", action="store_true", help="a tiny table, one round: a smoke run")
    args = parser.parse_args(argv)
    if args.quick:
        args.cells, args.rounds, args.repeats = 20_000, 1, 1
    builds = [tuple(b.split("=", 1)) for b in args.build] or [("installed", None)]
    px = table(int(args.cells), args.cache)

    samples: dict[str, dict[str, list]] = {name: {} for name, _ in builds}
    lines = 0
    for _ in range(args.rounds):
        for name, site in builds:
            got = measure(site, px, args.repeats)
            lines = got["lines"]
            for case, values in got["results"].items():
                samples[name].setdefault(case, []).extend(values)

    print(f"object mode on {px.name} ({lines:,} lines), {os.cpu_count()} cores, "
          f"load {os.getloadavg()[0]:.1f}; {args.rounds} interpreters x {args.repeats} per build")
    print(f"{'build':<14}{'sink':<9}{'convert s':>10}{'calls s':>9}{'wall ratio':>12}"
          f"{'cpu ratio':>11}  target <= {TARGET}")
    failed = False
    for name, _ in builds:
        for kind in SINKS:
            conv, calls = samples[name][f"convert-{kind}"], samples[name][f"calls-{kind}"]
            # The fastest of each: the least disturbed by other work on the machine.
            wall = min(c[0] for c in conv) / min(c[0] for c in calls)
            cpu = min(c[1] for c in conv) / min(c[1] for c in calls)
            median_wall = statistics.median(c[0] for c in conv) / statistics.median(c[0] for c in calls)
            ok = wall <= TARGET and cpu <= TARGET
            failed |= not ok
            print(f"{name:<14}{kind:<9}{min(c[0] for c in conv):>10.3f}{min(c[0] for c in calls):>9.3f}"
                  f"{wall:>12.3f}{cpu:>11.3f}  {'pass' if ok else 'FAIL'}"
                  f"  (median wall ratio {median_wall:.3f})")
    return 1 if failed and not args.quick else 0


if __name__ == "__main__":
    sys.exit(main())
