"""Times the table's meaning as data: read() with dates, units and notes against plain
read(), and the command's JSON-stat against its CSV of the same table, with the peak
memory of both; prints the figures and each target's pass or fail."""

from __future__ import annotations

import argparse
import os
import platform
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

CONTENTS = ("Population", "Employed", "Share employed")
UNITS = ("persons", "persons", "percent")
MONTHS = 240


def write_table(path: Path, cells: int, seed: int = 20261217) -> None:
    """A monthly table with a contents variable of its own units, notes on a row, a column
    and cells, and a few symbols: about `cells` cells."""
    rng = random.Random(seed)
    regions = max(1, cells // (len(CONTENTS) * MONTHS))
    months = [f"{2000 + m // 12}M{m % 12 + 1:02d}" for m in range(MONTHS)]
    names = [f"Region {r:06d}" for r in range(regions)]
    with path.open("w", encoding="utf-8", newline="\n") as out:
        out.write('CHARSET="ANSI";\nDECIMALS=1;\nTITLE="Population and employment by region and month";\n')
        out.write('CONTENTS="Population and employment";\nUNITS="persons";\nCONTVARIABLE="contents";\n')
        out.write('STUB="region","contents";\nHEADING="month";\n')
        out.write('VALUES("region")=' + ",\n".join(f'"{n}"' for n in names) + ";\n")
        out.write('VALUES("contents")=' + ",".join(f'"{c}"' for c in CONTENTS) + ";\n")
        out.write('VALUES("month")=' + ",\n".join(f'"{m}"' for m in months) + ";\n")
        out.write('TIMEVAL("month")=TLIST(M1),' + ",\n".join(f'"{m.replace("M", "")}"' for m in months) + ";\n")
        for content, unit in zip(CONTENTS, UNITS):
            out.write(f'UNITS("{content}")="{unit}";\n')
        out.write('PRECISION("contents","Share employed")=2;\n')
        out.write(f'CELLNOTE("{names[0]}","*","*")="New region";\n')
        out.write(f'CELLNOTE("*","*","{months[-1]}")="Provisional month";\n')
        out.write(f'DATANOTECELL("*","Share employed","{months[-1]}")="p";\n')
        out.write('DATASYMBOL2="Too few to publish";\nELIMINATION("region")=YES;\nDATA=\n')
        pool = [f"{rng.randint(0, 99999)}.{rng.randint(0, 9)}" for _ in range(4096)] + ['".."'] * 8
        line = []
        for i in range(regions * len(CONTENTS) * MONTHS):
            line.append(pool[rng.randrange(len(pool))] if i % 997 else '".."')
            if len(line) == 20:
                out.write(" ".join(line) + "\n")
                line = []
        out.write(" ".join(line) + ";\n")


def best_of(runs: int, action) -> float:
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return min(times)


def command_run(argv: list[str]) -> tuple[float, int]:
    """Wall seconds and peak RSS (KiB) of one run of the command, measured by a child of its own."""
    probe = ("import resource, subprocess, sys, time; t = time.perf_counter(); "
             "subprocess.run(sys.argv[1:], check=True); "
             "print(time.perf_counter() - t, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    out = subprocess.run([sys.executable, "-c", probe, *argv], check=True, capture_output=True, text=True).stdout
    seconds, kib = out.split()
    return float(seconds), int(kib)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cells", type=int, default=20_000_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="a small table, one run: figures mean nothing")
    parser.add_argument("--command", help="the cubeflat command to time (default: the one installed)")
    parser.add_argument("--cache", type=Path, default=Path(tempfile.gettempdir()) / "cubeflat-bench-meaning")
    args = parser.parse_args()
    if args.quick:
        args.cells, args.runs = 50_000, 1

    import cubeflat
    import pyarrow

    args.cache.mkdir(parents=True, exist_ok=True)
    px = args.cache / f"meaning-{args.cells}.px"
    if not px.exists():
        print(f"writing {px} ...", flush=True)
        part = px.with_suffix(".part")
        write_table(part, args.cells)
        part.replace(px)
    command = args.command or shutil.which("cubeflat", path=os.path.dirname(sys.executable)) or shutil.which("cubeflat")
    if command is None:
        print("the cubeflat command is not installed", file=sys.stderr)
        return 1

    plain = best_of(args.runs, lambda: pyarrow.table(cubeflat.read(px)))
    meaning = best_of(args.runs, lambda: pyarrow.table(cubeflat.read(px, time="date", units=True, notes=True)))
    cells = cubeflat.read(px).num_rows

    out_dir = args.cache / "out"
    out_dir.mkdir(exist_ok=True)
    csv_runs = [command_run([command, "-q", str(px), str(out_dir / "t.csv")]) for _ in range(args.runs)]
    json_runs = [command_run([command, "-q", "--format", "json-stat", str(px), str(out_dir / "t.json")])
                 for _ in range(args.runs)]
    csv_seconds, csv_kib = min(r[0] for r in csv_runs), max(r[1] for r in csv_runs)
    json_seconds, json_kib = min(r[0] for r in json_runs), max(r[1] for r in json_runs)

    print(f"machine: {platform.machine()}, {os.cpu_count()} cores, Python {platform.python_version()}")
    print(f"table: {px.name}, {cells:,} cells, {px.stat().st_size / 1e6:.0f} MB; best of {args.runs} runs\n")
    rows = [
        ("pyarrow.table(read(p))", f"{plain:.3f} s", "", None),
        ('pyarrow.table(read(p, time="date", units=True, notes=True))', f"{meaning:.3f} s",
         f"{meaning / plain:.2f}x plain (target <= 1.2)", meaning / plain <= 1.2),
        ("command, CSV", f"{csv_seconds:.3f} s, {csv_kib / 1024:.0f} MiB peak", "", None),
        ("command, --format json-stat", f"{json_seconds:.3f} s, {json_kib / 1024:.0f} MiB peak",
         f"{json_seconds / csv_seconds:.2f}x CSV (target <= 1.5)", json_seconds / csv_seconds <= 1.5),
        ("json-stat memory beyond CSV", f"{(json_kib - csv_kib) / 1024:+.0f} MiB", "target <= 64 MiB",
         json_kib - csv_kib <= 64 * 1024),
    ]
    failed = False
    for figure, value, target, ok in rows:
        verdict = "" if ok is None else ("pass" if ok else "FAIL")
        failed = failed or ok is False
        print(f"| {figure:<62} | {value:<26} | {target:<32} | {verdict:<4} |")
    if args.quick:
        print("\n(quick run: the figures mean nothing)")
        return 0
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
