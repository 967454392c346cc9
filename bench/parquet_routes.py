"""PX beside Parquet: each typed route (pyarrow, pandas, polars) from the PX file and from a
Parquet file of the same table written by Table.to_parquet, each run in a fresh process and
timed after its imports, fastest of five, PX and Parquet alternating; prints the cores the
process may use, each route's figures and its target's pass or fail.

    python bench/parquet_routes.py [--cells 2e7] [--quick] [--cache DIR]
Run it under `taskset -c 0,1` for two cores: cubeflat's threads follow the affinity mask.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent

# Runs in the fresh interpreter: pandas first, since pyarrow.table imports it on first use.
WORKER = r"""
import sys, time
import pandas, pyarrow, pyarrow.parquet, polars, cubeflat
route, path = sys.argv[1], sys.argv[2]
make = {
    "pyarrow-px": lambda: pyarrow.table(cubeflat.read(path)),
    "pyarrow-parquet": lambda: pyarrow.parquet.read_table(path),
    "pandas-px": lambda: cubeflat.read(path).to_pandas(),
    "pandas-parquet": lambda: pandas.read_parquet(path),
    "polars-px": lambda: cubeflat.read(path).to_polars(),
    "polars-frame-px": lambda: polars.DataFrame(cubeflat.read(path)),
    "polars-parquet": lambda: polars.read_parquet(path),
}[route]
t0 = time.perf_counter()
result = make()
print(time.perf_counter() - t0)
"""

# (route from PX, route from Parquet, most times the Parquet route's time)
TARGETS = (
    ("pyarrow-px", "pyarrow-parquet", 1.5),
    ("pandas-px", "pandas-parquet", 1.0),
    ("polars-px", "polars-parquet", 1.5),
    ("polars-frame-px", "polars-parquet", 1.5),
)


def time_route(route: str, path: Path) -> float:
    out = subprocess.run([sys.executable, "-c", WORKER, route, str(path)], check=True,
                         capture_output=True, text=True)
    return float(out.stdout.strip().splitlines()[-1])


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
    parser.add_argument("--cache", type=Path, default=HERE / ".cache")
    args = parser.parse_args()
    cells, repeats = ("2e4", 1) if args.quick else (args.cells, args.repeats)
    print(f"cores in the affinity mask: {len(os.sched_getaffinity(0))} "
          f"(CUBEFLAT_THREADS={os.environ.get('CUBEFLAT_THREADS', 'unset')})")
    failed = 0
    for shape, px, parquet in tables(args.cache, cells):
        best: dict[str, float] = {}
        for _ in range(repeats):
            for px_route, parquet_route, _most in TARGETS:
                for route, path in ((px_route, px), (parquet_route, parquet)):
                    best[route] = min(best.get(route, float("inf")), time_route(route, path))
        print(f"\n{shape}, {cells} cells: fastest of {repeats}")
        for px_route, parquet_route, most in TARGETS:
            ratio = best[px_route] / best[parquet_route]
            ok = ratio <= most
            failed += not ok
            print(f"  {px_route:16s} {best[px_route]:7.3f} s   {parquet_route:16s} "
                  f"{best[parquet_route]:7.3f} s   {ratio:5.2f}x (target <= {most}x) "
                  f"{'pass' if ok else 'FAIL'}")
    return 1 if failed and not args.quick else 0


if __name__ == "__main__":
    sys.exit(main())
