"""PX beside Parquet: each typed route (pyarrow, pandas, polars) from the PX file and from a
Parquet file of the same table written by Table.to_parquet, and DuckDB's count and sum over
cubeflat.read(p) beside the command's -s CSV read by DuckDB's read_csv (the conversion
included); each run in a fresh process and timed after its imports, fastest of five, the
routes alternating; prints the cores the process may use, each route's time and peak memory
and each target's pass or fail.

Peak memory is the fresh interpreter's ru_maxrss when the route has made its result, less
that after the imports (the interpreter and its libraries), the least of the runs; the CSV
route counts the larger of that and the command's own peak, since the two run one after
the other.

    python bench/parquet_routes.py [--cells 2e7] [--quick] [--cache DIR] [--routes polars,...]
Run it under `taskset -c 0,1` for two cores: cubeflat's threads follow the affinity mask.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

HERE = Path(__file__).resolve().parent

# Runs in the fresh interpreter: pandas first, since pyarrow.table imports it on first use.
# Prints the route's seconds and its peak memory in KiB above the imports.
WORKER = r"""
import resource, subprocess, sys, time
import pandas, pyarrow, pyarrow.parquet, polars, duckdb, cubeflat
route, path, command, csv = sys.argv[1:5]


def duckdb_px():
    t = cubeflat.read(path)
    return duckdb.connect().sql("select count(*), sum(value) from t").fetchall()


def duckdb_csv():
    subprocess.run([command, "-s", path, csv], check=True)
    return duckdb.connect().sql(
        f"select count(*), sum(value) from read_csv('{csv}', quote='\"', escape='\"')").fetchall()


make = {
    "pyarrow-px": lambda: pyarrow.table(cubeflat.read(path)),
    "pyarrow-parquet": lambda: pyarrow.parquet.read_table(path),
    "pandas-px": lambda: cubeflat.read(path).to_pandas(),
    "pandas-parquet": lambda: pandas.read_parquet(path),
    "polars-px": lambda: cubeflat.read(path).to_polars(),
    "polars-frame-px": lambda: polars.DataFrame(cubeflat.read(path)),
    "polars-parquet": lambda: polars.read_parquet(path),
    "duckdb-px": duckdb_px,
    "duckdb-csv": duckdb_csv,
}[route]
imported = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t0 = time.perf_counter()
result = make()
seconds = time.perf_counter() - t0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - imported
peak = max(peak, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
print(seconds, peak)
"""

# (route from PX, the route it is held against, most times that route's time, most times
# its peak memory): the pyarrow, pandas and polars routes against Parquet, DuckDB's over
# cubeflat.read(p) against the CSV route, which it must beat five times over.
TARGETS = (
    ("pyarrow-px", "pyarrow-parquet", 1.5, 1.25),
    ("pandas-px", "pandas-parquet", 1.0, 1.25),
    ("polars-px", "polars-parquet", 1.5, 1.25),
    ("polars-frame-px", "polars-parquet", 1.5, 1.25),
    ("duckdb-px", "duckdb-csv", 0.2, 1.0),
)


def command() -> str:
    beside = Path(sysconfig.get_path("scripts")) / "cubeflat"
    return str(beside) if beside.is_file() else (shutil.which("cubeflat") or "cubeflat")


def run_route(route: str, path: Path, csv: Path) -> tuple[float, float]:
    """The route's seconds and peak memory in MiB above the imports, in a fresh process."""
    out = subprocess.run([sys.executable, "-c", WORKER, route, str(path), command(), str(csv)],
                         check=True, capture_output=True, text=True)
    seconds, kib = out.stdout.strip().splitlines()[-1].split()
    return float(seconds), float(kib) / 1024


def tables(cache: Path, cells: str) -> list[tuple[str, Path, Path]]:
    import cubeflat

    cache.mkdir(parents=True, exist_ok=True)
    made = []
    for shape in ("cube", "regional"):
        px = cache / f"routes-{shape}-{cells}.px"
        if not px.exists():
            shaped = [] if shape == "cube" else ["--shape", shape]
            subprocess.run([sys.executable, str(HERE / "generate.py"), str(px), "--cells", cells,
                            *shaped], check=True, stdout=subprocess.DEVNULL)
        parquet = px.with_suffix(".parquet")
        if not parquet.exists():
            cubeflat.read(px).to_parquet(parquet)
        made.append((shape, px, parquet))
    return made


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", default="2e7")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="tiny tables, one round")
    parser.add_argument("--routes", help="only the targets whose PX route starts with one of "
                                         "these, comma-separated (e.g. polars)")
    parser.add_argument("--cache", type=Path, default=HERE / ".cache")
    args = parser.parse_args()
    cells, repeats = ("2e4", 1) if args.quick else (args.cells, args.repeats)
    print(f"cores in the affinity mask: {len(os.sched_getaffinity(0))} "
          f"(CUBEFLAT_THREADS={os.environ.get('CUBEFLAT_THREADS', 'unset')})")
    targets = [t for t in TARGETS
               if not args.routes or any(t[0].startswith(r) for r in args.routes.split(","))]
    failed = 0
    for shape, px, parquet in tables(args.cache, cells):
        csv = px.with_name(px.stem + "-routes-s.csv")
        best: dict[str, float] = {}
        memory: dict[str, float] = {}
        for _ in range(repeats):
            for px_route, other_route, _most, _memory in targets:
                other = px if other_route.endswith("-csv") else parquet
                for route, path in ((px_route, px), (other_route, other)):
                    seconds, mib = run_route(route, path, csv)
                    best[route] = min(best.get(route, float("inf")), seconds)
                    memory[route] = min(memory.get(route, float("inf")), mib)
        csv.unlink(missing_ok=True)
        print(f"\n{shape}, {cells} cells: fastest of {repeats}; peak MiB above the imports")
        for px_route, other_route, most, most_memory in targets:
            ratio = best[px_route] / best[other_route]
            memory_ratio = memory[px_route] / max(memory[other_route], 1e-9)
            ok, memory_ok = ratio <= most, memory_ratio <= most_memory
            failed += (not ok) + (not memory_ok)
            time_target = (f"{1 / ratio:5.2f}x faster (>= {1 / most:.0f}x)" if most < 1
                           else f"{ratio:5.2f}x (<= {most}x)")
            print(f"  {px_route:16s} {best[px_route]:7.3f} s {memory[px_route]:7.0f} MiB   "
                  f"{other_route:16s} {best[other_route]:7.3f} s {memory[other_route]:7.0f} MiB   "
                  f"time {time_target} {'pass' if ok else 'FAIL'}   "
                  f"memory {memory_ratio:5.2f}x (<= {most_memory}x) {'pass' if memory_ok else 'FAIL'}")
    return 1 if failed and not args.quick else 0


if __name__ == "__main__":
    sys.exit(main())
