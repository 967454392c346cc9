"""Times cubeflat against the copy floor, a pure-Python write loop and a peer reader; prints one table."""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import asdict, dataclass, field
from pathlib import Path

MIB = 1 << 20
MB = 1_000_000
HASH_PIECE = 1 << 20
WORKER_TIMEOUT = 3600
WORKER = Path(__file__).resolve().parent / "worker.py"
DEFAULT_SIZES = (100_000, 2_000_000, 20_000_000)
PEER_CELLS = 2_000_000
LONG_LABELS = 1_000_000
QUICK_CELLS = 2_000
QUICK_LABELS = 2_000

# case id -> (what the row says, flags as (include_codes, include_labels))
CASES = {
    "path-both": ("path mode, codes+labels", (True, True)),
    "path-labels": ("path mode, labels", (False, True)),
    "obj-bytesio": ("object mode -> BytesIO", (False, True)),
    "obj-discard": ("object mode -> discard", (False, True)),
    "cli": ("command line, labels", (False, True)),
    "copy-both": ("copy floor, codes+labels CSV", (True, True)),
    "copy-labels": ("copy floor, labels CSV", (False, True)),
    "loop-bytesio": ("Python loop -> BytesIO", (False, True)),
    "loop-discard": ("Python loop -> discard", (False, True)),
    "peer": ("pyaxis parse + to_csv", (False, True)),
}


# --------------------------------------------------------------------------- parent side

@dataclass
class Measure:
    case: str
    table: str
    cells: int
    in_bytes: int
    out_bytes: int = 0
    times: list[float] = field(default_factory=list)
    hwm_kib: int = 0
    start_kib: int = 0
    note: str = ""
    error: str = ""

    @property
    def seconds(self) -> float | None:
        return statistics.median(self.times) if self.times else None


class WorkerError(RuntimeError):
    pass


def call_worker(spec: dict) -> dict:
    proc = subprocess.run(
        [sys.executable, str(WORKER), json.dumps(spec)],
        capture_output=True, text=True, timeout=WORKER_TIMEOUT,
    )
    if proc.returncode != 0:
        lines = [line for line in proc.stderr.strip().splitlines() if line.strip()]
        raise WorkerError(lines[-1] if lines else f"exit status {proc.returncode}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def run_cli(cli: str, inp: str, out: str, codes: bool, labels: bool) -> tuple[float, int]:
    """Wall time and peak RSS (KiB) of one run of the command, read from its own rusage."""
    argv = [cli] + (["-c"] if codes else []) + ([] if labels else ["-L"]) + [inp, out]
    t0 = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - t0
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read().decode(errors="replace").strip() if proc.stderr else ""
    if proc.stderr:
        proc.stderr.close()
    if proc.returncode != 0:
        raise WorkerError(err.splitlines()[-1] if err else f"exit status {proc.returncode}")
    return seconds, usage.ru_maxrss


def sha256_of(path: Path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(HASH_PIECE):
            h.update(chunk)
    return h.hexdigest()


def warm(path: Path) -> None:
    """Reads the file once so that the first timed run does not pay for the disk."""
    with open(path, "rb", buffering=0) as f:
        while f.read(16 * MIB):
            pass


def cells_label(n: int) -> str:
    """2e6 for 2,000,000: short names for the tables in the printed rows."""
    if n < 1000:
        return str(n)
    exp = len(str(n)) - 1
    return f"{n / 10 ** exp:.3g}e{exp}"


@dataclass
class Setting:
    runs: int
    peer_runs: int
    out_dir: Path
    cli: str | None
    verify: bool
    only: set[str] | None
    module_ok: bool
    peer_ok: bool
    peer_note: str
    log: bool = True

    def wanted(self, case: str) -> bool:
        return self.only is None or case in self.only


def measure(setting: Setting, case: str, px: Path, table: str, cells: int,
            source: Path | None = None, runs: int | None = None) -> Measure:
    """Median of fresh-process runs of one case; `source` is the CSV a reference case reads."""
    desc, (codes, labels) = CASES[case]
    m = Measure(case, table, cells, px.stat().st_size)
    out = setting.out_dir / f"{case}.csv"
    runs = runs or setting.runs
    if setting.log:
        print(f"  {table:>10} {desc} ...", file=sys.stderr, flush=True)
    for _ in range(runs):
        out.unlink(missing_ok=True)
        spec = {"case": case, "input": str(source or px), "output": str(out),
                "flags": [codes, labels], "verify": setting.verify}
        try:
            if case == "cli":
                seconds, hwm = run_cli(setting.cli, str(px), str(out), codes, labels)
                r = {"seconds": seconds, "hwm_kib": hwm, "start_kib": 0}
            else:
                r = call_worker(spec)
        except (WorkerError, subprocess.TimeoutExpired, OSError) as exc:
            m.error = str(exc)
            break
        m.times.append(r["seconds"])
        m.hwm_kib = max(m.hwm_kib, r["hwm_kib"])
        m.start_kib = max(m.start_kib, r.get("start_kib", 0))
        if out.exists():
            m.out_bytes = out.stat().st_size
        else:
            m.out_bytes = r.get("out_bytes", m.out_bytes)
        if "sha256" in r:
            m.note = "sha256:" + r["sha256"]
    if source is not None and not m.out_bytes:
        m.out_bytes = source.stat().st_size
    return m


def check_same(m: Measure, reference: Measure | None, reference_file: Path | None) -> None:
    """Object mode and the command must give the path mode's bytes; a mismatch is an error."""
    if m.error or reference is None or reference.error or not m.out_bytes:
        return
    if m.out_bytes != reference.out_bytes:
        m.error = f"output is {m.out_bytes} bytes, path mode wrote {reference.out_bytes}"
    elif m.note.startswith("sha256:") and reference_file is not None and reference_file.exists():
        if m.note[7:] != sha256_of(reference_file):
            m.error = "output differs from the path mode's"
    if m.note.startswith("sha256:"):
        m.note = ""


def measure_cube(setting: Setting, px: Path, cells: int, with_peer: bool) -> list[Measure]:
    table = cells_label(cells)
    warm(px)
    results: list[Measure] = []
    keep = {}
    if setting.module_ok:
        for case in ("path-both", "path-labels"):
            if setting.wanted(case) or setting.wanted("copy-" + case[5:]) or setting.wanted("loop-bytesio"):
                m = measure(setting, case, px, table, cells)
                results.append(m)
                produced = setting.out_dir / f"{case}.csv"
                if produced.exists() and not m.error:
                    kept = setting.out_dir / f"{case}-{table}.kept.csv"
                    produced.replace(kept)
                    keep[case] = (m, kept)
    labels_ref, labels_csv = keep.get("path-labels", (None, None))
    for case in ("obj-bytesio", "obj-discard"):
        if setting.module_ok and setting.wanted(case):
            m = measure(setting, case, px, table, cells)
            if case == "obj-discard" and labels_ref is not None:
                m.out_bytes = labels_ref.out_bytes
            check_same(m, labels_ref, labels_csv)
            results.append(m)
    if setting.wanted("cli"):
        if setting.cli:
            m = measure(setting, "cli", px, table, cells)
            check_same(m, labels_ref, labels_csv)
            results.append(m)
        else:
            results.append(Measure("cli", table, cells, px.stat().st_size,
                                   note="skipped: no cubeflat command on PATH (give --cli)"))
    for case, source in (("copy-both", "path-both"), ("copy-labels", "path-labels"),
                         ("loop-bytesio", "path-labels"), ("loop-discard", "path-labels")):
        if not setting.wanted(case):
            continue
        if source in keep:
            results.append(measure(setting, case, px, table, cells, source=keep[source][1]))
        else:
            results.append(Measure(case, table, cells, px.stat().st_size,
                                   note=f"skipped: no {source} output to read"))
    if with_peer and setting.wanted("peer"):
        if setting.peer_ok:
            results.append(measure(setting, "peer", px, table, cells, runs=setting.peer_runs))
        else:
            results.append(Measure("peer", table, cells, px.stat().st_size, note=setting.peer_note))
    for _, kept in keep.values():
        kept.unlink(missing_ok=True)
    (setting.out_dir / "peer.csv").unlink(missing_ok=True)
    for case in CASES:
        (setting.out_dir / f"{case}.csv").unlink(missing_ok=True)
    return results


# --------------------------------------------------------------------------- report

def mib(kib: int) -> str:
    return f"{kib / 1024:.0f}" if kib else ""


def rate(amount: float, seconds: float | None, unit: float) -> str:
    if not seconds or not amount:
        return ""
    return f"{amount / seconds / unit:,.0f}"


def results_table(results: list[Measure], baseline_kib: int) -> str:
    head = ("case", "table", "cells", "median s", "runs", "in MB/s", "out MB/s", "Mcells/s",
            "peak RSS MiB", "RSS - baseline MiB")
    rows = [head]
    notes = []
    for m in results:
        desc = CASES[m.case][0]
        if m.error or not m.times:
            rows.append((desc, m.table, f"{m.cells:,}", "", "", "", "", "", "", ""))
            notes.append(f"{desc} ({m.table}): {'ERROR: ' + m.error if m.error else m.note}")
            continue
        s = m.seconds
        over = m.hwm_kib - baseline_kib if m.case not in ("cli",) and baseline_kib else 0
        rows.append((
            desc, m.table, f"{m.cells:,}", f"{s:.3f}", str(len(m.times)),
            rate(m.in_bytes, s, MB) if not m.case.startswith(("copy", "loop")) else "",
            rate(m.out_bytes, s, MB),
            f"{m.cells / s / 1e6:,.1f}" if not m.case.startswith("copy") else "",
            mib(m.hwm_kib), mib(over) if over > 0 else "",
        ))
    return markdown(rows) + ("\n\n" + "\n".join("- " + n for n in notes) if notes else "")


def markdown(rows: list[tuple[str, ...]]) -> str:
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]

    def line(r: tuple[str, ...]) -> str:
        cells = [r[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(r[1:], widths[1:])]
        return "| " + " | ".join(cells) + " |"

    sep = "|" + "|".join("-" * (w + 1) + ":" if i else "-" * (w + 2) for i, w in enumerate(widths)) + "|"
    return "\n".join([line(rows[0]), sep] + [line(r) for r in rows[1:]])


def find(results: list[Measure], case: str, table: str) -> Measure | None:
    for m in results:
        if m.case == case and m.table == table and m.times and not m.error:
            return m
    return None


def ratio_rows(results: list[Measure], target_table: str, peer_table: str, baseline_kib: int,
               long_table: str, twin_table: str) -> list[dict]:
    rows = []

    def add(figure: str, value: str | None, target: str, ok: bool | None) -> None:
        rows.append({"figure": figure, "measured": value or "n/a", "target": target,
                     "result": "skipped" if ok is None else ("pass" if ok else "FAIL")})

    on = f" ({target_table})"
    for flags in ("both", "labels"):
        p, c = find(results, f"path-{flags}", target_table), find(results, f"copy-{flags}", target_table)
        r = p.seconds / c.seconds if p and c else None
        add(f"path mode {CASES['path-' + flags][0][11:]} time / copy floor{on}",
            f"{r:.2f}" if r else None, "<= 1.5", None if r is None else r <= 1.5)
    for flags in ("both", "labels"):
        p = find(results, f"path-{flags}", target_table)
        if p:
            limit = p.in_bytes / MIB + 32
            add(f"path mode {CASES['path-' + flags][0][11:]} peak RSS{on}",
                f"{p.hwm_kib / 1024:.0f} MiB", f"<= input + 32 MiB = {limit:.0f} MiB",
                p.hwm_kib / 1024 <= limit)
        else:
            add(f"path mode peak RSS{on}", None, "<= input + 32 MiB", None)
    d = find(results, "obj-discard", target_table)
    if d and baseline_kib:
        limit = baseline_kib / 1024 + d.in_bytes / MIB + 32
        add(f"object mode -> discard, peak RSS{on}", f"{d.hwm_kib / 1024:.0f} MiB",
            f"<= baseline + input + 32 MiB = {limit:.0f} MiB", d.hwm_kib / 1024 <= limit)
    else:
        add(f"object mode -> discard, peak RSS{on}", None, "<= baseline + input + 32 MiB", None)
    for sink in ("bytesio", "discard"):
        o, loop = find(results, f"obj-{sink}", target_table), find(results, f"loop-{sink}", target_table)
        r = o.seconds / loop.seconds if o and loop else None
        add(f"object mode / Python loop, {'BytesIO' if sink == 'bytesio' else 'discard'}{on}",
            f"{r:.2f}" if r else None, "<= 0.7", None if r is None else r <= 0.7)
    peer, path = find(results, "peer", peer_table), find(results, "path-labels", peer_table)
    r = peer.seconds / path.seconds if peer and path else None
    add(f"pyaxis time / path mode labels ({peer_table})", f"{r:,.0f}" if r else None, ">= 200",
        None if r is None else r >= 200)
    sizes = sorted({m.cells: m.table for m in results if m.case == "path-labels" and m.table not in
                    (long_table, twin_table) and m.times}.items())
    big = find(results, "path-labels", target_table)
    small_table = peer_table if peer_table != target_table else (sizes[-2][1] if len(sizes) > 1 else None)
    small = find(results, "path-labels", small_table) if small_table else None
    r = (big.seconds / big.cells) / (small.seconds / small.cells) if big and small and big is not small else None
    add(f"time per cell, {target_table} / {small_table or 'a smaller table'} (path mode labels)",
        f"{r:.2f}" if r else None, "within 20% (0.8 to 1.2)", None if r is None else abs(r - 1) <= 0.2)
    lo, tw = find(results, "path-labels", long_table), find(results, "path-labels", twin_table)
    r = lo.seconds / tw.seconds if lo and tw else None
    add("long-label statement / same-size short statements (path mode labels)",
        f"{r:.2f}" if r else None, "<= 2", None if r is None else r <= 2)
    return rows


def ratio_table(rows: list[dict]) -> str:
    return markdown([("figure", "measured", "target", "result")] +
                    [(r["figure"], r["measured"], r["target"], r["result"]) for r in rows])


def machine() -> dict:
    mem_kib = 0
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/meminfo", encoding="ascii") as f:
            mem_kib = int(next(line for line in f if line.startswith("MemTotal:")).split()[1])
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as f:
            model = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), model)
    except (OSError, StopIteration):
        pass
    commit = ""
    try:
        commit = subprocess.run(["git", "-C", str(Path(__file__).parent), "rev-parse", "--short", "HEAD"],
                                capture_output=True, text=True, timeout=10).stdout.strip()
    except OSError:
        pass
    return {"cores": os.cpu_count(), "memory_gib": round(mem_kib / MIB, 1), "cpu": model,
            "python": platform.python_version(), "kernel": platform.release(), "commit": commit}


def output_dir() -> Path:
    shm = Path("/dev/shm")
    base = shm if shm.is_dir() and os.access(shm, os.W_OK) else Path(tempfile.gettempdir())
    return Path(tempfile.mkdtemp(prefix="cubeflat-bench-", dir=base))


def parse_sizes(text: str) -> list[int]:
    return [int(float(s)) for s in text.split(",") if s.strip()]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--sizes", type=parse_sizes, default=list(DEFAULT_SIZES),
                        help="cell counts of the cube tables, comma-separated (default 1e5,2e6,2e7)")
    parser.add_argument("--labels", type=lambda s: int(float(s)), default=LONG_LABELS,
                        help="labels in the long-statement table (default 1e6; 0 leaves it out)")
    parser.add_argument("--runs", type=int, default=5, help="runs per case; the median is shown")
    parser.add_argument("--peer-runs", type=int, default=3, help="runs of the pyaxis peer")
    parser.add_argument("--quick", "--smoke", action="store_true",
                        help="everything on tiny tables, in seconds: checks that the suite works")
    parser.add_argument("--cli", help="the cubeflat command to time (default: cubeflat on PATH)")
    parser.add_argument("--no-peer", action="store_true", help="leave pyaxis out")
    parser.add_argument("--cases", help="only these case ids, comma-separated: " + ",".join(CASES))
    parser.add_argument("--cache", type=Path, default=Path(tempfile.gettempdir()) / "cubeflat-bench",
                        help="folder of the generated tables (kept between runs)")
    parser.add_argument("--json", type=Path, help="also write every figure to this file")
    args = parser.parse_args(argv)

    from generate import ensure, twin_cells  # the worker never needs the generator

    if args.quick:
        args.sizes, args.labels = [QUICK_CELLS], QUICK_LABELS
        args.runs, args.peer_runs = min(args.runs, 3), 1
    sizes = sorted(set(args.sizes))
    peer_cells = PEER_CELLS if PEER_CELLS in sizes else sizes[0] if args.quick else None
    only = set(args.cases.split(",")) if args.cases else None
    unknown = (only or set()) - set(CASES)
    if unknown:
        parser.error("unknown cases: " + ",".join(sorted(unknown)))

    notes: list[str] = []
    baseline_kib, version = 0, ""
    try:
        base_runs = [call_worker({"case": "baseline"}) for _ in range(3)]
        baseline_kib = int(statistics.median(r["hwm_kib"] for r in base_runs))
        version = base_runs[0]["version"]
        module_ok = True
    except WorkerError as exc:
        module_ok = False
        notes.append(f"the cubeflat module cannot be imported ({exc}): module cases left out")
    peer_ok, peer_note = False, "skipped: --no-peer"
    if not args.no_peer:
        try:
            call_worker({"case": "peer-probe"})
            peer_ok = True
        except WorkerError as exc:
            peer_note = f"skipped: pyaxis is not importable ({exc}); pip install pyaxis to time it"
    cli = args.cli or shutil.which("cubeflat")
    out_dir = output_dir()
    setting = Setting(args.runs, args.peer_runs, out_dir, cli, args.quick, only, module_ok, peer_ok, peer_note)
    results: list[Measure] = []
    long_table = twin_table = ""
    try:
        for cells in sizes:
            px = ensure("cube", cells, args.cache)
            print(f"table {cells_label(cells)}: {px} ({px.stat().st_size / MB:.1f} MB)", file=sys.stderr)
            results += measure_cube(setting, px, cells, with_peer=cells == peer_cells)
        if args.labels and module_ok and setting.wanted("path-labels"):
            long_px = ensure("labels", args.labels, args.cache)
            twin = twin_cells(args.labels, args.cache)
            twin_px = ensure("cube", twin, args.cache)
            long_table, twin_table = f"labels {cells_label(args.labels)}", f"twin {cells_label(twin)}"
            for px, table, cells in ((long_px, long_table, args.labels), (twin_px, twin_table, twin)):
                warm(px)
                results.append(measure(setting, "path-labels", px, table, cells))
                (out_dir / "path-labels.csv").unlink(missing_ok=True)
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)

    info = machine()
    target_table = cells_label(max(sizes))
    peer_table = cells_label(peer_cells) if peer_cells else cells_label(PEER_CELLS)
    ratios = ratio_rows(results, target_table, peer_table, baseline_kib, long_table, twin_table)
    print()
    print(f"cubeflat {version or '(module missing)'}, commit {info['commit'] or '?'}; {info['cores']} cores, "
          f"{info['memory_gib']} GiB, {info['cpu']}; Python {info['python']}, Linux {info['kernel']}")
    print(f"outputs in {out_dir.parent} (tmpfs where present); median of {args.runs} fresh-process runs; "
          f"MB = 10^6 bytes; interpreter baseline (python + import cubeflat): "
          f"{baseline_kib / 1024:.1f} MiB peak RSS")
    print()
    print(results_table(results, baseline_kib))
    print()
    print(ratio_table(ratios))
    if args.quick:
        print("\n(smoke run on tiny tables: the ratios above say nothing about the targets)")
    for n in notes:
        print("note: " + n)
    if args.json:
        args.json.write_text(json.dumps({"machine": info, "version": version, "baseline_kib": baseline_kib,
                                         "results": [asdict(m) | {"seconds": m.seconds} for m in results],
                                         "ratios": ratios}, indent=1))
    failed = [m for m in results if m.error]
    return 1 if failed or not module_ok else 0


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    sys.exit(main())
