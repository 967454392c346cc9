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
import sysconfig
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
BUSY_LOAD = 0.7  # one-minute load average above which another process shares the cores

# case id -> (what the row says, flags as (include_codes, include_labels)), in run order:
# the path cases come first in every round because the reference cases read their output.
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
    "calls-bytesio": ("native calls -> BytesIO", (False, True)),
    "calls-discard": ("native calls -> discard", (False, True)),
    "peer": ("pyaxis parse + to_csv", (False, True)),
}
# The CSV that a reference case reads: the finished output of a path-mode case.
SOURCE_OF = {"copy-both": "path-both", "copy-labels": "path-labels",
             "loop-bytesio": "path-labels", "loop-discard": "path-labels",
             "calls-bytesio": "path-labels", "calls-discard": "path-labels"}
# Cases whose output must equal the path mode's, byte for byte.
CHECKED = ("obj-bytesio", "cli")


@dataclass
class Measure:
    case: str
    table: str
    cells: int
    in_bytes: int
    out_bytes: int = 0
    times: list[float] = field(default_factory=list)
    cpu: list[float] = field(default_factory=list)
    hwm_kib: int = 0
    sha256: str = ""
    note: str = ""
    error: str = ""

    @property
    def seconds(self) -> float | None:
        return statistics.median(self.times) if self.times else None

    @property
    def cpu_seconds(self) -> float | None:
        return statistics.median(self.cpu) if self.cpu else None

    @property
    def ok(self) -> bool:
        return bool(self.times) and not self.error


class WorkerError(RuntimeError):
    pass


def call_worker(spec: dict) -> dict:
    proc = subprocess.run([sys.executable, str(WORKER), json.dumps(spec)],
                          capture_output=True, text=True, timeout=WORKER_TIMEOUT)
    if proc.returncode != 0:
        lines = [line for line in proc.stderr.strip().splitlines() if line.strip()]
        raise WorkerError(lines[-1] if lines else f"exit status {proc.returncode}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def installed_command() -> str | None:
    """The cubeflat command that pip installed with this interpreter's packages, else the
    one on PATH: a virtual environment's command is found even when it is not activated."""
    beside = Path(sysconfig.get_path("scripts")) / "cubeflat"
    return str(beside) if beside.is_file() and os.access(beside, os.X_OK) else shutil.which("cubeflat")


def run_cli(cli: str, inp: str, out: str, codes: bool, labels: bool) -> dict:
    """Wall time, CPU time and peak RSS of one run of the command, read from its own rusage."""
    argv = [cli] + (["-c"] if codes else []) + ([] if labels else ["-L"]) + [inp, out]
    t0 = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - t0
    proc.returncode = os.waitstatus_to_exitcode(status)
    assert proc.stderr is not None
    err = proc.stderr.read().decode(errors="replace").strip()
    proc.stderr.close()
    if proc.returncode != 0:
        raise WorkerError(err.splitlines()[-1] if err else f"exit status {proc.returncode}")
    return {"seconds": seconds, "cpu": usage.ru_utime + usage.ru_stime, "hwm_kib": usage.ru_maxrss}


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

    def wanted(self, case: str) -> bool:
        return self.only is None or case in self.only


def plan_for(setting: Setting, with_peer: bool) -> tuple[list[str], dict[str, str]]:
    """The cases to run on one table, and a note for each wanted case that cannot run."""
    wanted = [c for c in CASES if setting.wanted(c) and (c != "peer" or with_peer)]
    needed = set(wanted) | {SOURCE_OF[c] for c in wanted if c in SOURCE_OF}
    plan, skipped = [], {}
    for case in CASES:
        if case not in needed:
            continue
        if case.startswith(("path", "obj")) and not setting.module_ok:
            skipped[case] = "skipped: the cubeflat module is not importable"
        elif case == "cli" and not setting.cli:
            skipped[case] = "skipped: no cubeflat command beside this interpreter or on PATH (give --cli)"
        elif case == "peer" and not setting.peer_ok:
            skipped[case] = setting.peer_note
        elif case in SOURCE_OF and SOURCE_OF[case] in skipped:
            skipped[case] = f"skipped: no {CASES[SOURCE_OF[case]][0]} output to read"
        else:
            plan.append(case)
    return plan, {c: n for c, n in skipped.items() if c in wanted}


def run_once(setting: Setting, m: Measure, px: Path, source: Path | None) -> None:
    codes, labels = CASES[m.case][1]
    out = setting.out_dir / f"{m.case}.csv"
    out.unlink(missing_ok=True)
    try:
        if m.case == "cli":
            r = run_cli(setting.cli or "cubeflat", str(px), str(out), codes, labels)
        else:
            r = call_worker({"case": m.case, "input": str(source or px), "output": str(out),
                             "flags": [codes, labels], "verify": setting.verify})
    except (WorkerError, subprocess.TimeoutExpired, OSError) as exc:
        m.error = str(exc) or type(exc).__name__
        return
    m.times.append(r["seconds"])
    m.cpu.append(r["cpu"])
    m.hwm_kib = max(m.hwm_kib, r["hwm_kib"])
    m.sha256 = r.get("sha256", m.sha256)
    if out.exists():
        m.out_bytes = out.stat().st_size
        if setting.verify and m.case == "cli":
            m.sha256 = sha256_of(out)
    elif "out_bytes" in r:
        m.out_bytes = r["out_bytes"]
    elif source is not None:
        m.out_bytes = source.stat().st_size


def check_same(m: Measure, reference: Measure | None, reference_file: Path | None) -> None:
    """Object mode and the command must give the path mode's bytes; a mismatch is an error."""
    if not m.ok or reference is None or not reference.ok:
        return
    if m.out_bytes != reference.out_bytes:
        m.error = f"wrote {m.out_bytes} bytes where path mode wrote {reference.out_bytes}"
    elif m.sha256 and reference_file is not None and m.sha256 != sha256_of(reference_file):
        m.error = "output differs from the path mode's"


@dataclass
class TableJob:
    px: Path
    table: str
    cells: int
    with_peer: bool = False
    only_case: str | None = None


def measure_tables(setting: Setting, jobs: list[TableJob], log: bool = True) -> list[Measure]:
    """Runs every case of every table in rounds, one fresh process per run.

    Rounds (every case of every table once, then again) rather than all runs of one case in
    a row: when another process takes the cores for a while, the cases that a ratio
    compares, on one table or across tables, are hit alike instead of one of them taking
    all the noise.
    """
    plans: list[tuple[TableJob, list[str], dict[str, str]]] = []
    for job in jobs:
        warm(job.px)
        plan, skipped = ([job.only_case], {}) if job.only_case else plan_for(setting, job.with_peer)
        plans.append((job, plan, skipped))
    ms = {(job.table, case): Measure(case, job.table, job.cells, job.px.stat().st_size)
          for job, plan, _ in plans for case in plan}
    kept: dict[tuple[str, str], Path] = {}
    rounds = max((max(setting.runs, setting.peer_runs if "peer" in plan else 0) for _, plan, _ in plans),
                 default=0)
    try:
        for r in range(rounds):
            if log:
                print(f"  round {r + 1}/{rounds}", file=sys.stderr, flush=True)
            for job, plan, _ in plans:
                for case in plan:
                    m = ms[job.table, case]
                    runs = setting.peer_runs if case == "peer" else setting.runs
                    if m.error or r >= runs:
                        continue
                    source = kept.get((job.table, SOURCE_OF.get(case, "")))
                    if case in SOURCE_OF and source is None:
                        m.error = f"no {CASES[SOURCE_OF[case]][0]} output to read"
                        continue
                    run_once(setting, m, job.px, source)
                    produced = setting.out_dir / f"{case}.csv"
                    if case.startswith("path") and produced.exists() and not m.error:
                        kept[job.table, case] = produced.replace(
                            setting.out_dir / f"{job.table.replace(' ', '-')}-{case}.kept.csv")
        for job, plan, _ in plans:
            reference = ms.get((job.table, "path-labels"))
            for case in CHECKED:
                if case in plan:
                    check_same(ms[job.table, case], reference, kept.get((job.table, "path-labels")))
            if "obj-discard" in plan and reference is not None and reference.ok:
                ms[job.table, "obj-discard"].out_bytes = reference.out_bytes
    finally:
        for path in list(kept.values()) + [setting.out_dir / f"{c}.csv" for c in CASES]:
            path.unlink(missing_ok=True)
    results: list[Measure] = []
    for job, plan, skipped in plans:
        table_results = [ms[job.table, c] for c in plan]
        table_results += [Measure(c, job.table, job.cells, job.px.stat().st_size, note=n)
                          for c, n in skipped.items()]
        table_results.sort(key=lambda m: list(CASES).index(m.case))
        results += table_results
    return results


# --------------------------------------------------------------------------- report

def mib(kib: int) -> str:
    return f"{kib / 1024:,.0f}" if kib else ""


def rate(amount: float, seconds: float | None, unit: float) -> str:
    if not seconds or not amount:
        return ""
    return f"{amount / seconds / unit:,.0f}"


def markdown(rows: list[tuple[str, ...]]) -> str:
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]

    def line(r: tuple[str, ...]) -> str:
        cells = [r[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(r[1:], widths[1:])]
        return "| " + " | ".join(cells) + " |"

    sep = "|" + "|".join("-" * (w + 1) + ":" if i else "-" * (w + 2) for i, w in enumerate(widths)) + "|"
    return "\n".join([line(rows[0]), sep] + [line(r) for r in rows[1:]])


def results_table(results: list[Measure], baseline_kib: int) -> str:
    rows = [("case", "table", "cells", "median s", "min s", "CPU s", "in MB/s", "out MB/s",
             "Mcells/s", "peak RSS MiB", "over baseline MiB")]
    notes = []
    for m in results:
        desc = CASES[m.case][0]
        if not m.ok:
            rows.append((desc, m.table, f"{m.cells:,}") + ("",) * 8)
            notes.append(f"{desc} ({m.table}): {'ERROR: ' + m.error if m.error else m.note}")
            continue
        s = m.seconds
        reads_px = not m.case.startswith(("copy", "loop", "calls"))
        over = m.hwm_kib - baseline_kib if m.case != "cli" and baseline_kib else 0
        rows.append((
            desc, m.table, f"{m.cells:,}", f"{s:.3f}", f"{min(m.times):.3f}", f"{m.cpu_seconds:.3f}",
            rate(m.in_bytes, s, MB) if reads_px else "", rate(m.out_bytes, s, MB),
            f"{m.cells / s / 1e6:,.1f}" if not m.case.startswith("copy") else "",
            mib(m.hwm_kib), mib(over) if over > 0 else "",
        ))
    return markdown(rows) + ("\n\n" + "\n".join("- " + n for n in notes) if notes else "")


def find(results: list[Measure], case: str, table: str | None) -> Measure | None:
    return next((m for m in results if m.case == case and m.table == table and m.ok), None)


def ratio_rows(results: list[Measure], target_table: str, peer_table: str, smaller_table: str | None,
               baseline_kib: int, long_table: str, twin_table: str) -> list[dict]:
    rows: list[dict] = []

    def add(figure: str, value: str | None, fastest: str | None, target: str, ok: bool | None) -> None:
        result = "info" if target == "-" else "skipped" if ok is None else "pass" if ok else "FAIL"
        rows.append({"figure": figure, "measured": value or "n/a", "fastest": fastest or "",
                     "target": target, "result": result})

    def time_ratio(figure: str, a: Measure | None, b: Measure | None, target: str,
                   test, per: str = "run", fmt: str = "{:.2f}") -> None:
        if a is None or b is None:
            add(figure, None, None, target, None)
            return
        scale = {"run": (1, 1), "cell": (a.cells, b.cells), "byte": (a.out_bytes, b.out_bytes)}[per]
        wall = (a.seconds / scale[0]) / (b.seconds / scale[1])
        # The fastest runs are the ones that other work on the machine disturbed least. CPU
        # time is no substitute: conversions use a second thread, so theirs exceeds the wall
        # time by design.
        fastest = (min(a.times) / scale[0]) / (min(b.times) / scale[1]) if a.times and b.times else None
        add(figure, fmt.format(wall), fmt.format(fastest) if fastest else None, target,
            None if test is None else test(wall))

    on = f" ({target_table})"
    for flags in ("both", "labels"):
        what = CASES["path-" + flags][0].removeprefix("path mode, ")
        time_ratio(f"path mode {what} time / copy floor{on}", find(results, f"path-{flags}", target_table),
                   find(results, f"copy-{flags}", target_table), "<= 1.5", lambda r: r <= 1.5)
    for flags in ("both", "labels"):
        what = CASES["path-" + flags][0].removeprefix("path mode, ")
        p = find(results, f"path-{flags}", target_table)
        limit = p.in_bytes / MIB + 32 if p else 0
        add(f"path mode {what} peak RSS{on}", f"{p.hwm_kib / 1024:.0f} MiB" if p else None, None,
            f"<= input + 32 MiB{f' = {limit:.0f} MiB' if p else ''}",
            p.hwm_kib / 1024 <= limit if p else None)
    d = find(results, "obj-discard", target_table)
    limit = baseline_kib / 1024 + d.in_bytes / MIB + 32 if d else 0
    add(f"object mode -> discard peak RSS{on}", f"{d.hwm_kib / 1024:.0f} MiB" if d else None, None,
        f"<= baseline + input + 32 MiB{f' = {limit:.0f} MiB' if d else ''}",
        d.hwm_kib / 1024 <= limit if d and baseline_kib else None)
    for sink, name in (("bytesio", "BytesIO"), ("discard", "discard")):
        time_ratio(f"object mode / Python loop, {name}{on}", find(results, f"obj-{sink}", target_table),
                   find(results, f"loop-{sink}", target_table), "<= 0.7", lambda r: r <= 0.7)
    for sink, name in (("bytesio", "BytesIO"), ("discard", "discard")):
        time_ratio(f"native calls / Python loop, {name}{on}: the write calls alone, made from C",
                   find(results, f"calls-{sink}", target_table),
                   find(results, f"loop-{sink}", target_table), "-", None)
    time_ratio(f"pyaxis time / path mode labels time ({peer_table})", find(results, "peer", peer_table),
               find(results, "path-labels", peer_table), ">= 200", lambda r: r >= 200, fmt="{:,.0f}")
    big, small = find(results, "path-labels", target_table), find(results, "path-labels", smaller_table)
    label = f"{target_table} / {smaller_table or 'a smaller table'}"
    time_ratio(f"time per cell, {label} (path mode labels)", big, small if small is not big else None,
               "within 20%", lambda r: abs(r - 1) <= 0.2, per="cell")
    time_ratio(f"copy floor time per byte, {label} (the machine's own scaling)",
               find(results, "copy-labels", target_table), find(results, "copy-labels", smaller_table),
               "-", None, per="byte")
    time_ratio(f"one-statement {long_table or 'long-label'} table / {twin_table or 'twin'} of the "
               "same size with short statements (path mode labels)",
               find(results, "path-labels", long_table), find(results, "path-labels", twin_table),
               "<= 2", lambda r: r <= 2)
    return rows


def ratio_table(rows: list[dict]) -> str:
    return markdown([("figure", "measured", "fastest runs", "target", "result")] +
                    [(r["figure"], r["measured"], r["fastest"], r["target"], r["result"]) for r in rows])


def machine() -> dict:
    mem_kib = 0
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/meminfo", encoding="ascii") as f:
            mem_kib = int(next(line for line in f if line.startswith("MemTotal:")).split()[1])
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as f:
            model = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), model)
    except (OSError, StopIteration, ValueError):
        pass
    commit = ""
    try:
        commit = subprocess.run(["git", "-C", str(Path(__file__).parent), "rev-parse", "--short", "HEAD"],
                                capture_output=True, text=True, timeout=10).stdout.strip()
    except (OSError, subprocess.TimeoutExpired):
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
    parser.add_argument("--cli", help="the cubeflat command to time (default: the one installed "
                        "beside this interpreter, else cubeflat on PATH)")
    parser.add_argument("--no-peer", action="store_true", help="leave pyaxis out")
    parser.add_argument("--cases", help="only these case ids, comma-separated: " + ",".join(CASES))
    parser.add_argument("--cache", type=Path, default=Path(tempfile.gettempdir()) / "cubeflat-bench",
                        help="folder of the generated tables, kept between runs")
    parser.add_argument("--json", type=Path, help="also write every figure to this file")
    args = parser.parse_args(argv)

    from generate import ensure, twin_cells  # the workers never need the generator

    if args.quick:
        args.sizes, args.labels = [QUICK_CELLS], QUICK_LABELS
        args.runs, args.peer_runs = min(args.runs, 3), 1
    if args.runs < 1 or args.peer_runs < 1:
        parser.error("--runs and --peer-runs must be at least 1")
    sizes = sorted(set(args.sizes))
    peer_cells = PEER_CELLS if PEER_CELLS in sizes else sizes[0] if args.quick else None
    only = set(args.cases.split(",")) if args.cases else None
    if only and only - set(CASES):
        parser.error("unknown cases: " + ",".join(sorted(only - set(CASES))))

    notes: list[str] = []
    load_before = os.getloadavg()[0]
    baseline_kib, version, module_ok = 0, "", True
    try:
        base_runs = [call_worker({"case": "baseline"}) for _ in range(3)]
        baseline_kib = int(statistics.median(r["hwm_kib"] for r in base_runs))
        version = base_runs[0]["version"]
    except WorkerError as exc:
        module_ok = False
        notes.append(f"the cubeflat module cannot be imported ({exc}): its cases are left out")
    peer_ok, peer_note = False, "skipped: --no-peer"
    if not args.no_peer:
        try:
            call_worker({"case": "peer-probe"})
            peer_ok = True
        except WorkerError as exc:
            peer_note = f"skipped: pyaxis is not importable ({exc}); pip install pyaxis to time it"
    setting = Setting(args.runs, args.peer_runs, output_dir(), args.cli or installed_command(),
                      args.quick, only, module_ok, peer_ok, peer_note)
    results: list[Measure] = []
    long_table = twin_table = ""
    try:
        jobs: list[TableJob] = []
        for cells in sizes:
            px = ensure("cube", cells, args.cache)
            print(f"table {cells_label(cells)}: {px} ({px.stat().st_size / MB:.1f} MB)", file=sys.stderr)
            jobs.append(TableJob(px, cells_label(cells), cells, with_peer=cells == peer_cells))
        if args.labels and module_ok and setting.wanted("path-labels"):
            long_px = ensure("labels", args.labels, args.cache)
            twin = twin_cells(args.labels, args.cache)
            twin_px = ensure("cube", twin, args.cache)
            long_table, twin_table = f"labels {cells_label(args.labels)}", f"twin {cells_label(twin)}"
            for px, table, cells in ((long_px, long_table, args.labels), (twin_px, twin_table, twin)):
                print(f"table {table}: {px} ({px.stat().st_size / MB:.1f} MB)", file=sys.stderr)
                jobs.append(TableJob(px, table, cells, only_case="path-labels"))
        results = measure_tables(setting, jobs)
    finally:
        shutil.rmtree(setting.out_dir, ignore_errors=True)
    load_after = os.getloadavg()[0]

    info = machine()
    target_table = cells_label(max(sizes))
    peer_table = cells_label(peer_cells or PEER_CELLS)
    smaller = [cells_label(c) for c in sizes if c < max(sizes)]
    smaller_table = peer_table if peer_table in smaller else (smaller[-1] if smaller else None)
    ratios = ratio_rows(results, target_table, peer_table, smaller_table, baseline_kib, long_table, twin_table)
    if max(load_before, load_after) > BUSY_LOAD:
        notes.append(f"load average {load_before:.1f} before and {load_after:.1f} after the run: other "
                     "processes shared the cores, so wall times are noisy (compare the fastest runs)")
    print()
    print(f"cubeflat {version or '(module missing)'}, commit {info['commit'] or '?'}; {info['cores']} cores, "
          f"{info['memory_gib']} GiB, {info['cpu']}; Python {info['python']}, Linux {info['kernel']}")
    print(f"outputs in {setting.out_dir.parent} (tmpfs where present); median of {args.runs} fresh-process "
          f"runs (pyaxis: {args.peer_runs}); MB = 10^6 bytes; interpreter baseline "
          f"(python + import cubeflat): {baseline_kib / 1024:.1f} MiB peak RSS")
    print()
    print(results_table(results, baseline_kib))
    print()
    print(ratio_table(ratios))
    if args.quick:
        print("\n(smoke run on tiny tables: the ratios above say nothing about the targets)")
    for n in notes:
        print("note: " + n)
    if args.json:
        args.json.write_text(json.dumps({
            "machine": info, "version": version, "baseline_kib": baseline_kib,
            "load": [load_before, load_after], "notes": notes, "ratios": ratios,
            "results": [asdict(m) | {"seconds": m.seconds, "cpu_seconds": m.cpu_seconds} for m in results],
        }, indent=1))
    return 1 if not module_ok or any(m.error for m in results) else 0


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    sys.exit(main())
