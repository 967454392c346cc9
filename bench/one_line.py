"""Times the command on a table whose whole data section is one line, from a file and through
a pipe, at several sizes; prints time and peak memory per case, and whether time grows in
proportion to the size and memory stays flat. The same values in lines of 20, from a file,
are the reference row. Exits with 1 when a run fails; a missed target is only printed."""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
from pathlib import Path

from run import WorkerError, installed_command, run_command

MB = 1_000_000
DEFAULT_SIZES_MB = (50, 100, 200, 400)
QUICK_SIZES_MB = (1, 2)
LINEAR_RATIO = 1.5  # seconds per MB at the largest size, at most this times the smallest's
FLAT_MEMORY_MIB = 16  # peak memory at the largest size, at most this much above the smallest's
VALUES_PER_PIECE = 100_000
LABELS = {"file": "one line, from a file", "pipe": "one line, through a pipe",
          "lines": "in lines, from a file"}


def value_piece(in_lines: bool) -> bytes:
    """VALUES_PER_PIECE values of one to five digits and some symbols, each followed by a
    blank (or, in lines, every 20th by a line end), the same every time: about 5.4 bytes a
    value."""
    seed = 12345
    values = []
    for _ in range(VALUES_PER_PIECE):
        seed = (seed * 1103515245 + 12345) % (1 << 31)
        kind = seed % 50
        values.append('".."' if kind == 0 else "-" if kind == 1 else str(seed % 10 ** (1 + seed % 5)))
    if in_lines:
        return "".join(v + ("\n" if i % 20 == 19 else " ") for i, v in enumerate(values)).encode()
    return (" ".join(values) + " ").encode()


def write_table(path: Path, data_bytes: int, piece: bytes) -> None:
    """A table of three dimensions whose data section, about `data_bytes` long, stands on the
    line after DATA= with no line end before its closing semicolon."""
    pieces = max(1, round(data_bytes / len(piece)))
    cells = pieces * VALUES_PER_PIECE
    last = cells // (10 * 100)
    labels = lambda n: ",".join(f'"{i}"' for i in range(n))  # noqa: E731
    metadata = (
        'CHARSET="ANSI";\nTITLE="One line of data";\nSTUB="a","b";\nHEADING="c";\n'
        f'VALUES("a")={labels(10)};\nVALUES("b")={labels(100)};\nVALUES("c")={labels(last)};\n'
        "DATA=\n"
    )
    partial = path.with_suffix(".partial")
    with open(partial, "wb") as out:
        out.write(metadata.encode())
        for _ in range(pieces):
            out.write(piece)
        out.write(b";\n")
    partial.rename(path)


def table_for(cache: Path, size_mb: int, piece: bytes, in_lines: bool) -> Path:
    path = cache / f"{'in-lines' if in_lines else 'one-line'}-{size_mb}mb.px"
    if not path.exists():
        write_table(path, size_mb * MB, piece)
    return path


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--sizes", default=None, help="data section sizes in MB, e.g. 50,100,200,400")
    parser.add_argument("--quick", action="store_true", help="tiny sizes: a smoke run, figures mean nothing")
    parser.add_argument("--runs", type=int, default=3, help="runs per case; the fastest counts")
    parser.add_argument("--cli", default=None, help="the command to time")
    parser.add_argument("--cache", default=None, help="folder for the generated tables")
    args = parser.parse_args()
    sizes = (tuple(int(s) for s in args.sizes.split(",")) if args.sizes
             else QUICK_SIZES_MB if args.quick else DEFAULT_SIZES_MB)
    cli = args.cli or installed_command()
    if cli is None:
        sys.exit("one_line.py: no cubeflat command (pip install . or --cli PATH)")
    cache = Path(args.cache or Path(tempfile.gettempdir()) / "cubeflat-bench")
    cache.mkdir(parents=True, exist_ok=True)
    one_line_piece, lines_piece = value_piece(False), value_piece(True)
    print(f"command: {cli}; {os.cpu_count()} cores; fastest of {args.runs} runs; output to /dev/null")
    print(f"{'data section':<25} {'MB':>5} {'seconds':>8} {'s/MB':>7} {'peak MiB':>9}")
    failed = False
    figures: dict[str, list[tuple[int, float, float]]] = {"file": [], "pipe": []}
    for size in sizes:
        one_line = table_for(cache, size, one_line_piece, False)
        for source in ("file", "pipe", "lines"):
            table = one_line if source != "lines" else table_for(cache, size, lines_piece, True)
            mb = table.stat().st_size / MB
            argv = [cli, "-q", "-" if source == "pipe" else str(table), "/dev/null"]
            best, peak = float("inf"), 0
            for _ in range(args.runs):
                try:
                    run = run_command(argv, table if source == "pipe" else None, own_peak=True)
                except WorkerError as error:
                    print(f"{LABELS[source]}, {size} MB: the command failed: {error}")
                    failed = True
                    break
                best, peak = min(best, run["seconds"]), max(peak, run["hwm_kib"])
            figures.setdefault(source, []).append((size, best / mb, peak / 1024))
            print(f"{LABELS[source]:<25} {mb:>5.0f} {best:>8.2f} {best / mb:>7.4f} {peak / 1024:>9.1f}")
    if len(sizes) > 1:
        for source in ("file", "pipe"):
            rows = figures[source]
            (small, small_rate, small_peak), (large, large_rate, large_peak) = rows[0], rows[-1]
            ratio = large_rate / small_rate
            linear = "pass" if ratio <= LINEAR_RATIO else "FAIL"
            flat = "pass" if large_peak <= small_peak + FLAT_MEMORY_MIB else "FAIL"
            print(f"{LABELS[source]}: time per MB at {large} MB is {ratio:.2f}x that at {small} MB "
                  f"(target at most {LINEAR_RATIO}x): {linear}; peak memory {large_peak:.1f} MiB "
                  f"against {small_peak:.1f} MiB (target at most {FLAT_MEMORY_MIB} MiB more): {flat}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
