"""Times reading a slice of a large table against reading it whole: cubeflat.read with
where and select, scan_polars with a filter pushed down, and the command with --where; each
route in a fresh process, fastest of five (pyarrow and polars each used once on a tiny frame
before the clock starts, since pyarrow's first table imports pandas); prints the figures and
each target's pass or fail."""

from __future__ import annotations

import argparse
import json
import os
import platform
import shutil
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
RUNS = 5

# The operation each route times, given `p` (the table's path), `slow` and `fast` (the names
# of the slowest and fastest dimensions) and `slow_label`, `fast_label` (one position of each).
ROUTES = {
    "read": "pa.table(cubeflat.read(p))",
    "read-where-slowest": "pa.table(cubeflat.read(p, where={slow: slow_label}))",
    "read-select-value": "pa.table(cubeflat.read(p, select=['value']))",
    "read-where-fastest": "pa.table(cubeflat.read(p, where={fast: fast_label}))",
    "polars-eager": "pl.DataFrame(cubeflat.read(p)).filter(pl.col(slow) == slow_label)"
                    ".select(pl.col('value').sum())",
    "polars-scan": "cubeflat.scan_polars(p).filter(pl.col(slow) == slow_label)"
                   ".select(pl.col('value').sum()).collect()",
}

WORKER = """
import json, sys, time
import pyarrow as pa
import polars as pl
import cubeflat
p, slow, fast, slow_label, fast_label = sys.argv[1:6]
# What the libraries do once per process, before any table: pyarrow imports pandas at its
# first pa.table() (most of a second), polars starts its thread pool.
pa.table({{"x": [1]}})
pl.DataFrame({{"x": [1]}}).lazy().select(pl.col("x").sum()).collect()
start = time.perf_counter()
result = {op}
seconds = time.perf_counter() - start
rows = result.num_rows if hasattr(result, "num_rows") else result.height
peak = 0
for line in open("/proc/self/status"):
    if line.startswith("VmHWM:"):
        peak = int(line.split()[1]) * 1024
print(json.dumps({{"seconds": seconds, "rows": rows, "peak": peak}}))
"""


def run_route(route: str, table: dict) -> dict:
    code = WORKER.format(op=ROUTES[route])
    out = subprocess.run(
        [sys.executable, "-c", code, table["path"], table["slow"], table["fast"], table["slow_label"],
         table["fast_label"]],
        check=True, capture_output=True, text=True,
    )
    return json.loads(out.stdout)


def find_cli() -> str | None:
    beside = Path(sysconfig.get_path("scripts")) / "cubeflat"
    if beside.is_file():
        return str(beside)
    return shutil.which("cubeflat")


def run_cli(cli: str, args: list[str], output: Path) -> dict:
    import time

    # The output of the route before goes first: replacing a large file frees its pages in
    # the rename, which would be timed as part of this route.
    output.unlink(missing_ok=True)
    start = time.perf_counter()
    subprocess.run([cli, *args, str(output)], check=True, capture_output=True)
    seconds = time.perf_counter() - start
    lines = sum(block.count(b"\n") for block in iter(lambda f=open(output, "rb"): f.read(1 << 20), b""))
    return {"seconds": seconds, "rows": lines - 1, "peak": 0}


def describe(path: Path) -> dict:
    import cubeflat

    dims = cubeflat.read(path, select=[], where=None).dimensions
    slow, fast = dims[0], dims[-1]
    return {
        "path": str(path), "slow": slow["name"], "fast": fast["name"],
        "slow_positions": len(slow["labels"]), "fast_positions": len(fast["labels"]),
        "slow_label": slow["labels"][len(slow["labels"]) // 2],
        "fast_label": fast["labels"][len(fast["labels"]) // 2],
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cells", default="2e7", help="cells of the tables (default 2e7)")
    parser.add_argument("--shapes", default="cube,regional", help="cube (the benchmark table), regional")
    parser.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "cubeflat-bench"))
    parser.add_argument("--runs", type=int, default=RUNS)
    parser.add_argument("--json", help="write every figure to this file")
    options = parser.parse_args()
    cache = Path(options.cache)
    cache.mkdir(parents=True, exist_ok=True)
    cells = int(float(options.cells))
    print(f"machine: {platform.machine()} {platform.processor() or ''}, {os.cpu_count()} cores, "
          f"Python {platform.python_version()}; fastest of {options.runs} runs, each a fresh process")
    cli = find_cli()
    figures: dict = {}
    failed = False
    outdir = Path("/dev/shm") if Path("/dev/shm").is_dir() else Path(tempfile.gettempdir())
    for shape in options.shapes.split(","):
        path = cache / f"select-{shape}-{cells}.px"
        if not path.exists():
            extra = [] if shape == "cube" else ["--shape", shape]
            subprocess.run([sys.executable, str(HERE / "generate.py"), str(path), "--cells", str(cells), *extra],
                           check=True, capture_output=True)
        table = describe(path)
        print(f"\n{shape}: {path.stat().st_size / 1e6:.1f} MB, slowest dimension {table['slow']!r} "
              f"({table['slow_positions']} positions), fastest {table['fast']!r} ({table['fast_positions']})")
        best: dict[str, dict] = {}
        for _ in range(options.runs):  # rounds: every route once per round
            for route in ROUTES:
                got = run_route(route, table)
                if route not in best or got["seconds"] < best[route]["seconds"]:
                    best[route] = {**got, "peak": max(got["peak"], best.get(route, {}).get("peak", 0))}
            if cli:
                output = outdir / f"cubeflat-select-{os.getpid()}.csv"
                try:
                    for route, args in (("cli", [str(path)]),
                                        ("cli-where", ["--where", f"{table['slow']}={table['slow_label']}",
                                                       str(path)])):
                        got = run_cli(cli, args, output)
                        if route not in best or got["seconds"] < best[route]["seconds"]:
                            best[route] = got
                finally:
                    output.unlink(missing_ok=True)
        print(f"{'route':<22} {'min s':>8} {'rows':>12} {'peak MiB':>9}")
        for route, got in best.items():
            peak = f"{got['peak'] / (1 << 20):9.0f}" if got["peak"] else f"{'':>9}"
            print(f"{route:<22} {got['seconds']:8.4f} {got['rows']:12,} {peak}")
        targets = [
            ("read() / read(where=slowest)", best["read"]["seconds"] / best["read-where-slowest"]["seconds"], ">=", 20),
            ("read() / read(select=[value])", best["read"]["seconds"] / best["read-select-value"]["seconds"], ">=", 2),
            ("read(where=fastest) / read()", best["read-where-fastest"]["seconds"] / best["read"]["seconds"], "<=", 1),
            ("eager polars / scan_polars, filter+sum",
             best["polars-eager"]["seconds"] / best["polars-scan"]["seconds"], ">=", 20),
        ]
        if cli:
            targets.append(("command / command --where slowest",
                            best["cli"]["seconds"] / best["cli-where"]["seconds"], ">=", 20))
        for route in ("read-where-slowest", "read-select-value", "read-where-fastest"):
            targets.append((f"peak RSS {route} / read()", best[route]["peak"] / best["read"]["peak"], "<=", 1))
        print(f"\n{'figure':<44} {'value':>8} {'target':>8}  result")
        for name, value, sense, target in targets:
            ok = value >= target if sense == ">=" else value <= target
            failed = failed or not ok
            print(f"{name:<44} {value:8.2f} {sense + ' ' + str(target):>8}  {'pass' if ok else 'FAIL'}")
        figures[shape] = {"routes": best, "targets": {n: v for n, v, _, _ in targets}}
    if options.json:
        Path(options.json).write_text(json.dumps(figures, indent=2))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
