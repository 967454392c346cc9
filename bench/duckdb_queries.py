"""Benchmark of the DuckDB extension: read_px queries beside the same queries over a Parquet
file of the same table (written by Table.to_parquet) and read_csv of the command's -s CSV;
each query in a fresh connection, the fastest of several runs; prints the figures, the
number of cores and each target's pass or fail."""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

import duckdb

import cubeflat

sys.path.insert(0, str(Path(__file__).resolve().parent))
import generate  # noqa: E402

TABLES = (("cube", 20_000_000), ("regional", 20_000_000))
QUICK_TABLES = (("cube", 100_000), ("regional", 100_000))


def sql_text(text) -> str:
    return "'" + str(text).replace("'", "''") + "'"


def fastest(runs: int, query: str, setup: str = "", threads: int | None = None) -> float:
    """Fastest of `runs` runs of `query`, each in a fresh connection with the extension loaded."""
    best = float("inf")
    for _ in range(runs):
        con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
        try:
            cubeflat.load_duckdb(con)
            if threads:
                con.execute(f"set threads = {threads}")
            if setup:
                con.execute(setup)
            start = time.perf_counter()
            con.execute(query).fetchall()
            best = min(best, time.perf_counter() - start)
        finally:
            con.close()
    return best


def command() -> str:
    beside = Path(sysconfig.get_path("scripts")) / "cubeflat"
    return str(beside) if beside.is_file() else (shutil.which("cubeflat") or "cubeflat")


def fastest_csv_route(runs: int, px: Path, csv: Path, threads: int | None) -> float:
    """The command's -s conversion and read_csv of its CSV into a table, fastest of `runs`."""
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run([command(), "-s", str(px), str(csv)], check=True)
        converted = time.perf_counter() - start
        best = min(best, converted + fastest(1, f"create table t as from read_csv({sql_text(csv)})", threads=threads))
    return best


def judge(rows: list, name: str, figure: float, target: str, passed: bool) -> None:
    rows.append((name, f"{figure:.2f}", target, "pass" if passed else "FAIL"))


def bench_table(kind: str, cells: int, cache: Path, runs: int, threads: int | None) -> list:
    px = generate.ensure(kind, cells, cache)
    parquet = px.with_suffix(".parquet")
    if not parquet.exists():
        cubeflat.read(str(px)).to_parquet(str(parquet))
    csv = cache / (px.stem + "-s.csv")
    table = cubeflat.read(str(px))
    slowest = table.column_names[0]
    first_label = table.dimensions[0]["labels"][0] if isinstance(table.dimensions[0], dict) else None
    rp, pq = f"read_px({sql_text(px)})", f"read_parquet({sql_text(parquet)})"
    times: dict[str, float] = {}
    for name, query in {
        "px sum": f"select count(*), sum(value) from {rp}",
        "parquet sum": f"select count(*), sum(value) from {pq}",
        "px group": f'select "{slowest}", sum(value) from {rp} group by 1',
        "parquet group": f'select "{slowest}", sum(value) from {pq} group by 1',
        "px ctas": f"create table t as from {rp}",
        "parquet ctas": f"create table t as from {pq}",
    }.items():
        times[name] = fastest(runs, query, threads=threads)
    # Floors, beside the targets: the bind alone (the metadata, the UTF-8 check and the values
    # counted on every core, nothing parsed), and both tables made with DuckDB free to insert
    # on every thread, which it does only when the order need not be kept.
    times["px count"] = fastest(runs, f"select count(*) from {rp}", threads=threads)
    unordered = "set preserve_insertion_order = false"
    times["px ctas unordered"] = fastest(runs, f"create table t as from {rp}", unordered, threads)
    times["parquet ctas unordered"] = fastest(runs, f"create table t as from {pq}", unordered, threads)
    if first_label is not None:
        where = "{" + sql_text(slowest) + ": [" + sql_text(first_label) + "]}"
        times["px where"] = fastest(runs, f'create table t as from read_px({sql_text(px)}, "where" := {where})',
                                    threads=threads)
    times["csv route"] = fastest_csv_route(runs, px, csv, threads)
    label = f"{kind} {generate_label(cells)}"
    print(f"\n{label}: " + ", ".join(f"{k} {v * 1000:.1f} ms" for k, v in times.items()))
    rows: list = []
    judge(rows, f"{label}: sum(value) read_px / Parquet", times["px sum"] / times["parquet sum"], "<= 2",
          times["px sum"] <= 2 * times["parquet sum"])
    judge(rows, f"{label}: group by {slowest} read_px / Parquet", times["px group"] / times["parquet group"],
          "<= 2", times["px group"] <= 2 * times["parquet group"])
    if "px where" in times:
        judge(rows, f"{label}: whole table / where one {slowest}", times["px ctas"] / times["px where"], ">= 20",
              times["px ctas"] >= 20 * times["px where"])
    judge(rows, f"{label}: create table read_px / Parquet", times["px ctas"] / times["parquet ctas"], "<= 1.5",
          times["px ctas"] <= 1.5 * times["parquet ctas"])
    judge(rows, f"{label}: CSV route (-s and read_csv) / create table read_px", times["csv route"] / times["px ctas"],
          ">= 2", times["csv route"] >= 2 * times["px ctas"])
    return rows


def generate_label(cells: int) -> str:
    return f"{cells:.0e}".replace("+0", "").replace("+", "")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cache", type=Path, default=Path("build/bench-cache"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--threads", type=int, default=None, help="DuckDB's threads (default: its own, the cores)")
    parser.add_argument("--quick", action="store_true", help="tiny tables, one run: a smoke run")
    args = parser.parse_args()
    tables = QUICK_TABLES if args.quick else TABLES
    runs = 1 if args.quick else args.runs
    # The cores this process may run on (taskset -c 0,1 gives 2), as cubeflat's threads follow.
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    duckdb_threads = args.threads or duckdb.connect().execute("select current_setting('threads')").fetchone()[0]
    print(f"cores: {cores} of {os.cpu_count()}; load average {os.getloadavg()[0]:.2f}; DuckDB {duckdb.__version__}; "
          f"DuckDB threads: {duckdb_threads}{'' if args.threads else ' (its default)'}; fastest of {runs}")
    rows = []
    for kind, cells in tables:
        rows += bench_table(kind, cells, args.cache, runs, args.threads)
    width = max(len(r[0]) for r in rows)
    print()
    for name, figure, target, result in rows:
        print(f"{name:<{width}}  {figure:>8}  {target:>6}  {result}")
    failed = sum(r[3] == "FAIL" for r in rows)
    print(f"\n{len(rows) - failed} targets passed, {failed} failed")


if __name__ == "__main__":
    main()
