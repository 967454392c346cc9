"""Folders of many PX tables through Spark, Dask and Ray in local mode, against the command's folder mode and a Python loop over cubeflat.read (figures only, no target)."""

from __future__ import annotations

import argparse
import os
import platform
import shutil
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import generate  # noqa: E402

import cubeflat  # noqa: E402


def make_folder(folder: Path, count: int, cells: int) -> Path:
    """`count` tables of about `cells` cells each, made once and kept."""
    done = folder / ".complete"
    if done.exists():
        return folder
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    first = folder / "t0000.px"
    generate.generate("cube", cells, first, generate.DEFAULT_SEED)
    for i in range(1, count):
        shutil.copyfile(first, folder / f"t{i:04d}.px")
    done.touch()
    return folder


def timed(run):
    start = time.perf_counter()
    result = run()
    return time.perf_counter() - start, result


def python_loop(folder: Path):
    import pyarrow.compute as pc
    import pyarrow as pa
    rows, total = 0, 0.0
    for path in sorted(folder.glob("*.px")):
        table = pa.table(cubeflat.read(str(path)))
        rows += table.num_rows
        total += pc.sum(table["value"]).as_py() or 0.0
    return rows, total


def command(folder: Path, out: Path, jobs: int):
    shutil.rmtree(out, ignore_errors=True)
    beside = Path(sys.executable).with_name("cubeflat")
    subprocess.run([str(beside) if beside.exists() else "cubeflat", "-q", "-j", str(jobs), "-d", str(out),
                    *map(str, sorted(folder.glob("*.px")))], check=True)
    return sum(1 for _ in out.iterdir()), None


def spark_route(jobs: int):
    os.environ["PYSPARK_PYTHON"] = sys.executable
    from pyspark.sql import SparkSession, functions as F
    import cubeflat.spark
    spark = (SparkSession.builder.master(f"local[{jobs}]")
             .config("spark.driver.host", "127.0.0.1").config("spark.driver.bindAddress", "127.0.0.1")
             .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
             .config("spark.driver.memory", "4g").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    spark.dataSource.register(cubeflat.spark.PxDataSource)

    def run(folder):
        row = spark.read.format("px").load(str(folder)).agg(F.count("*"), F.sum("value")).collect()[0]
        return row[0], row[1]
    return run, spark.stop


def dask_route(jobs: int, distributed: bool):
    import cubeflat.dask
    if distributed:
        from distributed import Client, LocalCluster
        cluster = LocalCluster(n_workers=jobs, threads_per_worker=1, host="127.0.0.1",
                               dashboard_address=None)
        client = Client(cluster)

        def stop():
            client.close()
            cluster.close()
        scheduler = {}
    else:
        stop, scheduler = (lambda: None), {"scheduler": "threads", "num_workers": jobs}

    def run(folder):
        frame = cubeflat.dask.read_px(str(folder))
        rows = frame.map_partitions(len).sum()
        total = frame.value.sum()
        import dask
        return dask.compute(rows, total, **scheduler)
    return run, stop


def ray_route(jobs: int):
    import ray
    import cubeflat.ray
    ray.init(address="local", include_dashboard=False, _node_ip_address="127.0.0.1",
             num_cpus=jobs, log_to_driver=False, configure_logging=False)
    ray.data.DataContext.get_current().enable_progress_bars = False

    def run(folder):
        return cubeflat.ray.read_px(str(folder)).materialize().count(), None
    return run, ray.shutdown


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cache", type=Path, default=Path("build/bench-cache"))
    parser.add_argument("--jobs", type=int, default=4, help="cores each engine uses")
    parser.add_argument("--quick", action="store_true", help="tiny folders: a smoke run")
    parser.add_argument("--engines", default="command,loop,spark,dask,dask-distributed,ray")
    args = parser.parse_args()
    small_count, small_cells, large_count, large_cells = \
        (20, 2000, 2, 50_000) if args.quick else (1000, 2000, 20, 2_000_000)
    folders = {
        f"{small_count} small tables ({small_cells:,} cells)":
            make_folder(args.cache / f"cluster-small-{small_count}-{small_cells}", small_count, small_cells),
        f"{large_count} large tables ({large_cells:,} cells)":
            make_folder(args.cache / f"cluster-large-{large_count}-{large_cells}", large_count, large_cells),
    }
    print(f"# {platform.node()}: {os.cpu_count()} cores, Python {platform.python_version()}, "
          f"{args.jobs} cores per engine; wall seconds of one run after a warm-up run")
    routes = {
        "command": lambda: (lambda f: command(f, args.cache / "cluster-out", args.jobs), lambda: None),
        "loop": lambda: (python_loop, lambda: None),
        "spark": lambda: spark_route(args.jobs),
        "dask": lambda: dask_route(args.jobs, False),
        "dask-distributed": lambda: dask_route(args.jobs, True),
        "ray": lambda: ray_route(args.jobs),
    }
    labels = {"command": f"cubeflat -d -j {args.jobs} (CSV files)",
              "loop": "Python loop: pyarrow.table(cubeflat.read(p))",
              "spark": f"Spark local[{args.jobs}]: count, sum(value)",
              "dask": f"Dask threads ({args.jobs}): rows, sum(value)",
              "dask-distributed": f"Dask LocalCluster ({args.jobs} processes)",
              "ray": f"Ray local ({args.jobs} CPUs): materialize, count"}
    print("| route | start-up | " + " | ".join(folders) + " |")
    print("|---|---:|" + "---:|" * len(folders))
    for name in args.engines.split(","):
        start_time, (run, stop) = timed(routes[name])
        try:
            cells = []
            for folder in folders.values():
                run(folder)  # warm-up: JVM, workers, page cache
                seconds, _ = timed(lambda: run(folder))
                cells.append(f"{seconds:.2f} s")
        finally:
            stop()
        print(f"| {labels[name]} | {start_time:.1f} s | " + " | ".join(cells) + " |", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
