"""Counts the instructions that the command and path mode execute on every shape, under
valgrind (cachegrind, without its cache simulation), writing to /dev/null; prints the
figures and their targets.

On a machine whose cores are shared, identical runs differ in wall time by a third and in
user CPU time by as much: too much to tell 5% apart. The instructions that a conversion
executes do not depend on what else the machine does (identical runs differ by a few hundred
in hundreds of millions), so the two figures that ask for a few percent, time per cell from
the smaller table to the larger and --utf8 against the same conversion without it, are
read here on instructions, beside run.py's wall times. What the kernel does for the process
(reading the input, handing out pages) is not counted: these figures are the engine's own.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from dataclasses import asdict, dataclass
from pathlib import Path

import run
from generate import SHAPES, ensure, table_for

# case id -> (what the row says, the command's flags, or None for path mode with these
# (include_codes, include_labels))
CASES = {
    "path-labels": ("path mode, labels", None, (False, True)),
    "path-both": ("path mode, codes+labels", None, (True, True)),
    "cli": ("command, labels", [], None),
    "cli-both": ("command, codes+labels", ["-c"], None),
    "cli-utf8": ("command --utf8, labels", ["--utf8"], None),
}
# The interpreter and the module, imported and nothing converted: path mode's count is
# the rest.
BASELINE = "import cubeflat"
CONVERT = "import sys, cubeflat; cubeflat.convert(sys.argv[1], sys.argv[2], sys.argv[3] == '1', sys.argv[4] == '1')"
VALGRIND = ["valgrind", "--tool=cachegrind", "--cache-sim=no", "--cachegrind-out-file=/dev/null"]
REFS = re.compile(r"I\s+refs:\s+([\d,]+)")
# Python's string hashes are seeded at random otherwise, which moves the count a little.
ENVIRONMENT = os.environ | {"PYTHONHASHSEED": "0"}


@dataclass
class Count:
    case: str
    shape: str
    table: str
    cells: int
    instructions: int | None = None
    error: str = ""


def count(argv: list[str]) -> int:
    """The instructions that one run of `argv` executes, all its threads together."""
    proc = subprocess.run(VALGRIND + argv, capture_output=True, text=True, env=ENVIRONMENT,
                          stdin=subprocess.DEVNULL, timeout=run.WORKER_TIMEOUT)
    found = REFS.findall(proc.stderr)
    if proc.returncode != 0 or not found:
        lines = [line for line in proc.stderr.splitlines() if line.strip() and not line.startswith("==")]
        raise RuntimeError(lines[-1] if lines else f"exit status {proc.returncode}")
    return int(found[-1].replace(",", ""))


def argv_of(case: str, px: Path, cli: str) -> list[str]:
    _, flags, path_flags = CASES[case]
    if flags is not None:
        return [cli] + flags + [str(px), "/dev/null"]
    codes, labels = path_flags
    return [sys.executable, "-c", CONVERT, str(px), "/dev/null", str(int(codes)), str(int(labels))]


def measure(c: Count, px: Path, cli: str, baseline: int) -> Count:
    try:
        c.instructions = count(argv_of(c.case, px, cli))
        if CASES[c.case][1] is None:
            c.instructions -= baseline
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as exc:
        c.error = str(exc) or type(exc).__name__
    return c


def find(counts: list[Count], case: str, table: str) -> Count | None:
    return next((c for c in counts if c.case == case and c.table == table and c.instructions), None)


def figures(counts: list[Count], shapes: list[str], big: str, small: str | None,
            codecs: dict[str, str]) -> list[dict]:
    rows = []

    def add(shape: str, figure: str, value: float | None, target: str, test) -> None:
        result = "skipped" if value is None else "pass" if test(value) else "FAIL"
        rows.append({"shape": shape, "figure": figure, "measured": "n/a" if value is None else f"{value:.3f}",
                     "target": target, "result": result})

    for shape in shapes:
        on, below = f"{shape} {big}", f"{shape} {small}" if small else ""
        for case in ("path-labels", "path-both", "cli", "cli-both"):
            a, b = find(counts, case, on), find(counts, case, below)
            ratio = (a.instructions / a.cells) / (b.instructions / b.cells) if a and b else None
            add(shape, f"instructions per cell, {big} / {small or 'a smaller table'} ({CASES[case][0]})",
                ratio, "within 20%", lambda r: abs(r - 1) <= 0.2)
        decodes = codecs.get(shape, "utf-8") != "utf-8"
        limit = 1.25 if decodes else 1.05
        a, b = find(counts, "cli-utf8", on), find(counts, "cli", on)
        add(shape, f"command --utf8 / without ({big}; {'decodes ' + codecs[shape] if decodes else 'already UTF-8'})",
            a.instructions / b.instructions if a and b else None, f"<= {limit}", lambda r, limit=limit: r <= limit)
    return rows


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--shapes", type=run.parse_names, default=list(SHAPES),
                        help="the shapes to count, comma-separated (default: all of " + ",".join(SHAPES) + ")")
    parser.add_argument("--shape-sizes", type=run.parse_sizes, default=list(run.DEFAULT_SHAPE_SIZES),
                        help="cell counts of the shape tables (default 2e6,2e7)")
    parser.add_argument("--quick", "--smoke", action="store_true",
                        help="tiny tables, in seconds: checks that the script works")
    parser.add_argument("--cli", help="the cubeflat command to count (default: the one installed "
                        "beside this interpreter, else cubeflat on PATH)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1,
                        help="runs at once (counts do not depend on it; default: one per core)")
    parser.add_argument("--cache", type=Path, default=Path(tempfile.gettempdir()) / "cubeflat-bench",
                        help="folder of the generated tables, kept between runs (shared with run.py)")
    parser.add_argument("--json", type=Path, help="also write every count to this file")
    args = parser.parse_args(argv)
    if args.quick:
        args.shape_sizes = list(run.QUICK_SHAPE_SIZES)
    if set(args.shapes) - set(SHAPES):
        parser.error("unknown shapes: " + ",".join(sorted(set(args.shapes) - set(SHAPES))))
    if args.jobs < 1:
        parser.error("--jobs must be at least 1")
    cli = args.cli or run.installed_command()
    if shutil.which("valgrind") is None or cli is None:
        print("instructions: " + ("valgrind is not installed (apt-get install valgrind)" if cli else
                                  "no cubeflat command beside this interpreter or on PATH (give --cli)"),
              file=sys.stderr)
        return 1

    sizes = sorted(set(args.shape_sizes))
    counts, tables = [], {}
    for shape in args.shapes:
        for cells in sizes:
            table = f"{shape} {run.cells_label(cells)}"
            tables[table] = ensure(shape, cells, args.cache)
            held = table_for(shape, cells).held_cells
            counts += [Count(case, shape, table, held) for case in CASES]
    try:
        baseline = count([sys.executable, "-c", BASELINE])
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as exc:
        print(f"instructions: the interpreter with cubeflat does not run under valgrind: {exc}", file=sys.stderr)
        return 1
    print(f"counting {len(counts)} runs, {args.jobs} at a time", file=sys.stderr, flush=True)
    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        # The largest tables first, so that the last runs to end are short ones.
        order = sorted(counts, key=lambda c: -c.cells)
        list(pool.map(lambda c: measure(c, tables[c.table], cli, baseline), order))

    big = run.cells_label(sizes[-1])
    small = run.cells_label(sizes[-2]) if len(sizes) > 1 else None
    codecs = {name: table_for(name, sizes[0]).codec for name in args.shapes}
    rows = figures(counts, args.shapes, big, small, codecs)
    info = run.machine()
    print(f"\ncommit {info['commit'] or '?'}; {info['cpu']}; Python {info['python']}, Linux {info['kernel']}")
    print(f"instructions executed, all threads, output to /dev/null; path mode less the interpreter and "
          f"import ({baseline:,} instructions)\n")
    table_rows = [("case", "table", "cells", "instructions", "per cell")]
    for c in counts:
        table_rows.append((CASES[c.case][0], c.table, f"{c.cells:,}",
                           f"{c.instructions:,}" if c.instructions else "ERROR: " + c.error,
                           f"{c.instructions / c.cells:.1f}" if c.instructions else ""))
    print(run.markdown(table_rows, text_columns=2))
    print()
    print(run.markdown([("shape", "figure", "measured", "target", "result")] +
                       [(r["shape"], r["figure"], r["measured"], r["target"], r["result"]) for r in rows],
                       text_columns=2))
    if args.quick:
        print("\n(smoke run on tiny tables: the ratios above say nothing about the targets)")
    if args.json:
        args.json.write_text(json.dumps({"machine": info, "baseline": baseline, "figures": rows,
                                         "counts": [asdict(c) for c in counts]}, indent=1))
    return 1 if any(c.error for c in counts) else 0


if __name__ == "__main__":
    sys.exit(main())
