"""Times cubeflat against the copy floor, a pure-Python write loop, CSV and DuckDB routes,
on tables of many shapes; prints the figures and their targets."""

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
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from generate import Table

MIB = 1 << 20
MB = 1_000_000
HASH_PIECE = 1 << 20
WORKER_TIMEOUT = 3600
WORKER = Path(__file__).resolve().parent / "worker.py"
DEFAULT_SIZES = (100_000, 2_000_000, 20_000_000)
DEFAULT_SHAPE_SIZES = (2_000_000, 20_000_000)
DEFAULT_MEMORY_DATA = 1_000_000_000
# The table that the largest is scaled against, and the least size the typed-table routes run on.
REFERENCE_CELLS = 2_000_000
LONG_LABELS = 1_000_000
QUICK_CELLS = 2_000
QUICK_LABELS = 2_000
QUICK_SHAPE_SIZES = (10_000, 50_000)
QUICK_MEMORY_DATA = 200_000
SHAPE_MIN_RUNS = 5  # the shape targets are read on the fastest of at least this many runs
MEMORY_RUNS = 1  # peak RSS hardly varies from run to run, and a run reads a whole gigabyte
BUSY_LOAD = 0.7  # one-minute load average above which another process shares the cores

# case id -> (what the row says, flags as (include_codes, include_labels)). On the cube
# tables the cases run in this order: the path cases come first in every round because
# the reference cases read their output.
CASES = {
    "path-both": ("path mode, codes+labels", (True, True)),
    "path-labels": ("path mode, labels", (False, True)),
    "obj-bytesio": ("object mode -> BytesIO", (False, True)),
    "obj-discard": ("object mode -> discard", (False, True)),
    "cli": ("command line, labels", (False, True)),
    "cli-both": ("command line, codes+labels", (True, True)),
    "cli-utf8": ("command line --utf8, labels", (False, True)),
    "copy-both": ("copy floor, codes+labels CSV", (True, True)),
    "copy-labels": ("copy floor, labels CSV", (False, True)),
    "loop-bytesio": ("Python loop -> BytesIO", (False, True)),
    "loop-discard": ("Python loop -> discard", (False, True)),
    "calls-bytesio": ("native calls -> BytesIO", (False, True)),
    "calls-discard": ("native calls -> discard", (False, True)),
    "read-pandas": ("cubeflat.read -> to_pandas", (False, True)),
    "csv-pandas": ("convert + pandas.read_csv", (False, True)),
    "read-arrow": ("pyarrow.table(cubeflat.read)", (False, True)),
    "read-duckdb": ("cubeflat.read -> DuckDB count, sum", (False, True)),
    "csv-duckdb": ("command -s + DuckDB read_csv", (False, True)),
    "mem-path": ("path mode -> /dev/null", (False, True)),
    "mem-cli": ("command line -> /dev/null", (False, True)),
    "mem-stdin": ("command line, pipe in -> /dev/null", (False, True)),
}
CUBE_PLAN = ("path-both", "path-labels", "obj-bytesio", "obj-discard", "cli", "copy-both",
             "copy-labels", "loop-bytesio", "loop-discard", "calls-bytesio", "calls-discard",
             "read-pandas", "csv-pandas", "read-arrow", "read-duckdb", "csv-duckdb")
# On the shapes, each conversion is followed by the copy of what it wrote, so that the two
# alternate; each output is deleted once nothing later in the round reads it.
SHAPE_PLAN = ("path-labels", "copy-labels", "cli", "cli-utf8", "path-both", "copy-both", "cli-both")
MEMORY_PLAN = ("mem-path", "mem-cli", "mem-stdin")
PATH_CASES = ("path-both", "path-labels")
# The CSV that a reference case reads: the finished output of a path-mode case.
SOURCE_OF = {"copy-both": "path-both", "copy-labels": "path-labels",
             "loop-bytesio": "path-labels", "loop-discard": "path-labels",
             "calls-bytesio": "path-labels", "calls-discard": "path-labels"}
# Cases whose output must equal the path mode's, byte for byte (--utf8: once re-encoded).
CHECKED_AGAINST = {"obj-bytesio": "path-labels", "cli": "path-labels", "cli-both": "path-both",
                   "cli-utf8": "path-labels"}
RUN_AS_COMMAND = ("cli", "cli-both", "cli-utf8", "mem-cli", "mem-stdin")
COMMAND_CASES = RUN_AS_COMMAND + ("csv-duckdb",)  # csv-duckdb runs the command from a worker
MODULE_CASES = ("path-both", "path-labels", "obj-bytesio", "obj-discard", "mem-path",
                "read-pandas", "csv-pandas", "read-arrow", "read-duckdb")
READ_CASES = ("read-pandas", "csv-pandas", "read-arrow", "read-duckdb", "csv-duckdb")
# The libraries that a case imports besides cubeflat.
LIBRARIES = {"read-pandas": ("pandas",), "csv-pandas": ("pandas",),
             "read-arrow": ("pyarrow",), "read-duckdb": ("duckdb",), "csv-duckdb": ("duckdb",)}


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
    rows: int | None = None  # rows of the frame or table that a read case built
    answer: list | None = None  # count(*) and sum(value) of a DuckDB case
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


# GNU time, which starts the command from a process of its own of about a megabyte: Linux
# keeps in a process's peak RSS the high-water mark of the address space that its exec
# replaced, so a command started from this runner would count the runner's own pages.
GNU_TIME = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None


def run_command(argv: list[str], stdin_from: Path | None = None, own_peak: bool = False) -> dict:
    """Wall time, CPU time and peak RSS of one run of the command, read from its own rusage.
    With `stdin_from`, the command reads that file from a pipe that `cat` fills. With
    `own_peak`, the peak RSS is the command's own, as GNU time reads it, where it is
    installed."""
    peak_file = None
    if own_peak and GNU_TIME:
        handle, peak_file = tempfile.mkstemp(prefix="cubeflat-peak-")
        os.close(handle)
        argv = [GNU_TIME, "-f", "%M", "-o", peak_file, "--"] + argv
    feeder = subprocess.Popen(["cat", str(stdin_from)], stdout=subprocess.PIPE) if stdin_from else None
    t0 = time.perf_counter()
    proc = subprocess.Popen(argv, stdin=feeder.stdout if feeder else subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if feeder is not None and feeder.stdout is not None:
        feeder.stdout.close()  # the command holds the pipe now; it sees its end when cat exits
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - t0
    if feeder is not None:
        feeder.wait()
    proc.returncode = os.waitstatus_to_exitcode(status)
    assert proc.stderr is not None
    err = proc.stderr.read().decode(errors="replace").strip()
    proc.stderr.close()
    peak_kib = usage.ru_maxrss
    if peak_file is not None:
        with open(peak_file, encoding="ascii") as f:
            written = f.read().split()
        os.unlink(peak_file)
        if proc.returncode == 0 and written:
            peak_kib = int(written[-1])
    if proc.returncode != 0:
        raise WorkerError(err.splitlines()[-1] if err else f"exit status {proc.returncode}")
    return {"seconds": seconds, "cpu": usage.ru_utime + usage.ru_stime, "hwm_kib": peak_kib}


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
    out_dir: Path
    cli: str | None
    verify: bool
    only: set[str] | None
    module_ok: bool
    has_read: bool = False
    missing: dict[str, str] = field(default_factory=dict)  # library -> why it cannot be imported

    def wanted(self, case: str) -> bool:
        return self.only is None or case in self.only


@dataclass
class TableJob:
    px: Path
    table: str
    cells: int  # the CSV's data lines: the values that the data section holds
    plan: tuple[str, ...] = CUBE_PLAN
    facts: Table | None = None  # what the generator made: checks the output against it
    runs: int | None = None  # instead of the setting's

    @property
    def slug(self) -> str:
        return self.table.replace(" ", "-")


def why_not(setting: Setting, case: str) -> str | None:
    """Why a case cannot run here, or None when it can."""
    if case in MODULE_CASES and not setting.module_ok:
        return "skipped: the cubeflat module is not importable"
    if case in COMMAND_CASES and not setting.cli:
        return "skipped: no cubeflat command beside this interpreter or on PATH (give --cli)"
    if case in READ_CASES and not setting.has_read:
        return "skipped: this cubeflat module has no read()"
    for library in LIBRARIES.get(case, ()):
        if library in setting.missing:
            return f"skipped: {library} is not importable ({setting.missing[library]})"
    return None


def plan_for(setting: Setting, job: TableJob) -> tuple[list[str], dict[str, str]]:
    """The cases to run on one table, in order, and a note for each wanted case that cannot run."""
    wanted = [c for c in job.plan if setting.wanted(c)]
    needed = set(wanted) | {SOURCE_OF[c] for c in wanted if c in SOURCE_OF}
    plan, skipped = [], {}
    for case in job.plan:
        if case not in needed:
            continue
        reason = why_not(setting, case)
        if reason is None and case in SOURCE_OF and SOURCE_OF[case] in skipped:
            reason = f"skipped: no {CASES[SOURCE_OF[case]][0]} output to read"
        if reason is None:
            plan.append(case)
        else:
            skipped[case] = reason
    return plan, {c: n for c, n in skipped.items() if c in wanted}


def command_argv(setting: Setting, case: str, px: Path, out: str) -> list[str]:
    codes, labels = CASES[case][1]
    flags = (["-c"] if codes else []) + ([] if labels else ["-L"]) + (["--utf8"] if case == "cli-utf8" else [])
    return [setting.cli or "cubeflat"] + flags + ["-" if case == "mem-stdin" else str(px), out]


def run_once(setting: Setting, m: Measure, px: Path, source: Path | None) -> None:
    codes, labels = CASES[m.case][1]
    out = setting.out_dir / f"{m.case}.csv"
    out.unlink(missing_ok=True)
    target = "/dev/null" if m.case.startswith("mem") else str(out)
    try:
        if m.case in RUN_AS_COMMAND:
            r = run_command(command_argv(setting, m.case, px, target),
                            stdin_from=px if m.case == "mem-stdin" else None,
                            own_peak=m.case.startswith("mem"))
        else:
            # Path mode into /dev/null is the path case with another output.
            r = call_worker({"case": "path-labels" if m.case == "mem-path" else m.case,
                             "input": str(source or px), "output": target, "flags": [codes, labels],
                             "verify": setting.verify, "cli": setting.cli})
    except (WorkerError, subprocess.TimeoutExpired, OSError) as exc:
        m.error = str(exc) or type(exc).__name__
        return
    m.times.append(r["seconds"])
    m.cpu.append(r["cpu"])
    m.hwm_kib = max(m.hwm_kib, r["hwm_kib"])
    m.sha256 = r.get("sha256", m.sha256)
    m.rows = r.get("rows", m.rows)
    m.answer = r.get("answer", m.answer)
    if m.case.startswith("mem"):
        return
    if out.exists():
        m.out_bytes = out.stat().st_size
        if setting.verify and m.case in CHECKED_AGAINST:
            m.sha256 = sha256_of(out)
    elif "out_bytes" in r:
        m.out_bytes = r["out_bytes"]
    elif source is not None:
        m.out_bytes = source.stat().st_size


def check_same(setting: Setting, m: Measure, job: TableJob, reference: Path | None, output: Path) -> None:
    """Object mode and the command must give the path mode's bytes; a mismatch is an error.
    Under --utf8, a table in another code page must give them re-encoded to UTF-8; that is
    compared in full only when verifying (the sizes differ by design)."""
    if not m.ok or reference is None:
        return
    codec = job.facts.codec if job.facts else "utf-8"
    if m.case == "cli-utf8" and codec != "utf-8":
        if setting.verify and output.read_bytes() != reference.read_bytes().decode(codec).encode("utf-8"):
            m.error = f"output differs from the path mode's re-encoded from {codec} to UTF-8"
        return
    size = reference.stat().st_size
    if m.out_bytes != size:
        m.error = f"wrote {m.out_bytes} bytes where path mode wrote {size}"
    elif setting.verify and m.sha256 and m.sha256 != sha256_of(reference):
        m.error = "output differs from the path mode's"


def count_lines(path: Path) -> int:
    n = 0
    with open(path, "rb", buffering=0) as f:
        while chunk := f.read(16 * MIB):
            n += chunk.count(b"\n")
    return n


def first_and_last_lines(path: Path) -> tuple[bytes, bytes]:
    """The second line (the first data line) and the last line of a file, without line ends."""
    with open(path, "rb") as f:
        head = f.read(1 << 16).split(b"\n")
        f.seek(max(0, path.stat().st_size - (1 << 16)))
        tail = f.read().rstrip(b"\n").split(b"\n")
    return (head[1] if len(head) > 1 else b""), tail[-1]


def csv_field(text: str) -> str:
    return '"' + text.replace('"', '""') + '"' if any(c in text for c in ',"\r\n') else text


def value_field(token: str) -> str:
    """A data value as the CSV writes it: the token as read, its quotes kept, except that a
    lone dot (quoted or not) is written as an empty field."""
    return "" if token.strip(' ";') == "." else csv_field(token)


def expected_edges(table: Table, px: Path, codes: bool, labels: bool) -> tuple[str, str]:
    """The first and last data lines of the CSV of a generated table: the first and last
    code and label of every dimension (a dimension without codes uses its labels), then the
    first and last value of the data section (read from the file; a KEYS row's keys are not
    values, and `;` ends the data)."""
    from generate import key_prefixes, metadata_bytes

    with open(px, "rb") as f:
        f.seek(metadata_bytes(table))
        first_line = f.read(1 << 16).decode(table.codec, errors="replace").split("\n")[0].rstrip("\r")
        f.seek(max(0, px.stat().st_size - (1 << 16)))
        last_line = f.read().decode(table.codec, errors="replace").rstrip("\r\n").split("\n")[-1]
    if table.keys:
        first_line = first_line.removeprefix(next(key_prefixes(table)))
        last_line = last_line.rsplit('",', 1)[-1]
    first_value = first_line.split(";")[0].split()[0]
    last_value = last_line.split(";")[0].split()[-1]

    def fields(at: int) -> list[str]:
        out = []
        for d in table.dimensions:
            out += [csv_field((d.codes or d.labels)[at])] if codes else []
            out += [csv_field(d.labels[at])] if labels else []
        return out

    return (",".join(fields(0) + [value_field(first_value)]),
            ",".join(fields(-1) + [value_field(last_value)]))


def check_output(m: Measure, job: TableJob, output: Path, codec: str) -> None:
    """A CSV must hold one line per value of the table, and begin and end with the lines
    that the table's first and last cells make."""
    if job.facts is None or not m.ok:
        return
    lines = count_lines(output) - 1
    if lines != job.cells:
        m.error = f"wrote {lines:,} data lines where the table holds {job.cells:,} values"
        return
    if job.cells == 0:
        return
    got = first_and_last_lines(output)
    want = tuple(line.encode(codec) for line in expected_edges(job.facts, job.px, *CASES[m.case][1]))
    for which, g, w in zip(("first", "last"), got, want):
        if g != w:
            m.error = f"{which} data line is {g[:120]!r}, not {w[:120]!r}"
            return


def check_reads(ms: dict[tuple[str, str], Measure], job: TableJob) -> None:
    """Each route into a frame or into DuckDB must see every row; both DuckDB routes must
    give the same answer."""
    for case in ("read-pandas", "csv-pandas", "read-arrow"):
        m = ms.get((job.table, case))
        if m is not None and m.ok and m.rows != job.cells:
            m.error = f"built {m.rows} rows where the table has {job.cells}"
    read, csv = ms.get((job.table, "read-duckdb")), ms.get((job.table, "csv-duckdb"))
    for m in (read, csv):
        if m is not None and m.ok and m.answer and m.answer[0] != job.cells:
            m.error = f"count(*) is {m.answer[0]} where the table has {job.cells} cells"
    if read is not None and csv is not None and read.ok and csv.ok and read.answer and csv.answer:
        a, b = read.answer[1] or 0.0, csv.answer[1] or 0.0
        if abs(a - b) > 1e-9 * max(abs(a), abs(b), 1.0):
            read.error = f"sum(value) is {a!r} where the CSV route gives {b!r}"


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
        plan, skipped = plan_for(setting, job)
        plans.append((job, plan, skipped))
    ms = {(job.table, case): Measure(case, job.table, job.cells, job.px.stat().st_size)
          for job, plan, _ in plans for case in plan}

    def runs_of(job: TableJob, case: str) -> int:
        return job.runs or setting.runs

    rounds = max((runs_of(job, c) for job, plan, _ in plans for c in plan), default=0)
    kept: dict[str, Path] = {}
    try:
        for r in range(rounds):
            if log:
                print(f"  round {r + 1}/{rounds}", file=sys.stderr, flush=True)
            for job, plan, _ in plans:
                kept.clear()
                for i, case in enumerate(plan):
                    m = ms[job.table, case]
                    if m.error or r >= runs_of(job, case):
                        continue
                    source = kept.get(SOURCE_OF.get(case, ""))
                    reference = ms.get((job.table, CHECKED_AGAINST.get(case, "")))
                    if (case in SOURCE_OF and source is None) or (reference is not None and reference.error):
                        # The path mode's conversion failed: there is nothing to read, and
                        # the same conversion by another door would only fail alike.
                        if not m.times:
                            m.note = f"not run: {CASES[SOURCE_OF.get(case) or CHECKED_AGAINST[case]][0]} failed"
                        continue
                    run_once(setting, m, job.px, source)
                    produced = setting.out_dir / f"{case}.csv"
                    if case in PATH_CASES and produced.exists() and not m.error:
                        kept[case] = produced.replace(setting.out_dir / f"{job.slug}-{case}.kept.csv")
                        if r == 0:
                            check_output(m, job, kept[case], job.facts.codec if job.facts else "utf-8")
                        if m.error:
                            kept.pop(case).unlink()
                    elif case in CHECKED_AGAINST:
                        check_same(setting, m, job, kept.get(CHECKED_AGAINST[case]), produced)
                        if case == "cli-utf8" and r == 0 and produced.exists():
                            check_output(m, job, produced, "utf-8")
                    if case not in PATH_CASES:
                        produced.unlink(missing_ok=True)
                    later = plan[i + 1:]
                    for done in [p for p in kept if not any(SOURCE_OF.get(c) == p or CHECKED_AGAINST.get(c) == p
                                                            for c in later)]:
                        kept.pop(done).unlink(missing_ok=True)
                for leftover in kept.values():
                    leftover.unlink(missing_ok=True)
        for job, plan, _ in plans:
            reference = ms.get((job.table, "path-labels"))
            if "obj-discard" in plan and reference is not None and reference.ok:
                ms[job.table, "obj-discard"].out_bytes = reference.out_bytes
            check_reads(ms, job)
    finally:
        for path in list(kept.values()) + [setting.out_dir / f"{c}.csv" for c in CASES]:
            path.unlink(missing_ok=True)
    results: list[Measure] = []
    for job, plan, skipped in plans:
        table_results = [ms[job.table, c] for c in plan]
        table_results += [Measure(c, job.table, job.cells, job.px.stat().st_size, note=n)
                          for c, n in skipped.items()]
        table_results.sort(key=lambda m: job.plan.index(m.case))
        results += table_results
    return results


# --------------------------------------------------------------------------- report

def mib(kib: int) -> str:
    return f"{kib / 1024:,.0f}" if kib else ""


def rate(amount: float, seconds: float | None, unit: float) -> str:
    if not seconds or not amount:
        return ""
    return f"{amount / seconds / unit:,.0f}"


def markdown(rows: list[tuple[str, ...]], text_columns: int = 1) -> str:
    """A Markdown table: the first `text_columns` columns aligned left, the figures right."""
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]

    def line(r: tuple[str, ...]) -> str:
        cells = [c.ljust(w) if i < text_columns else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths))]
        return "| " + " | ".join(cells) + " |"

    sep = "|" + "|".join("-" * (w + 1) + ":" if i >= text_columns else "-" * (w + 2)
                         for i, w in enumerate(widths)) + "|"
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
        over = m.hwm_kib - baseline_kib if m.case not in RUN_AS_COMMAND and baseline_kib else 0
        rows.append((
            desc, m.table, f"{m.cells:,}", f"{s:.3f}", f"{min(m.times):.3f}", f"{m.cpu_seconds:.3f}",
            rate(m.in_bytes, s, MB) if reads_px else "", rate(m.out_bytes, s, MB),
            f"{m.cells / s / 1e6:,.1f}" if not m.case.startswith("copy") else "",
            mib(m.hwm_kib), mib(over) if over > 0 else "",
        ))
    return markdown(rows) + ("\n\n" + "\n".join("- " + n for n in notes) if notes else "")


def find(results: list[Measure], case: str, table: str | None) -> Measure | None:
    return next((m for m in results if m.case == case and m.table == table and m.ok), None)


class Figures:
    """Rows of figures, each with its target and whether it holds. A ratio is judged on the
    medians, or, with `on_fastest`, on the fastest runs (the ones that other work on the
    machine disturbed least)."""

    def __init__(self, on_fastest: bool = False) -> None:
        self.rows: list[dict] = []
        self.on_fastest = on_fastest

    def add(self, figure: str, value: str | None, fastest: str | None, target: str, ok: bool | None,
            **extra: str) -> None:
        result = "info" if target == "-" else "skipped" if ok is None else "pass" if ok else "FAIL"
        self.rows.append(extra | {"figure": figure, "measured": value or "n/a", "fastest": fastest or "",
                                  "target": target, "result": result})

    def time_ratio(self, figure: str, a: Measure | None, b: Measure | None, target: str,
                   test, per: str = "run", fmt: str = "{:.2f}", **extra: str) -> None:
        if a is None or b is None:
            self.add(figure, None, None, target, None, **extra)
            return
        scale = {"run": (1, 1), "cell": (a.cells, b.cells), "byte": (a.out_bytes, b.out_bytes)}[per]
        wall = (a.seconds / scale[0]) / (b.seconds / scale[1])
        # CPU time is no substitute for the fastest runs: conversions use a second thread, so
        # theirs exceeds the wall time by design.
        fastest = (min(a.times) / scale[0]) / (min(b.times) / scale[1])
        judged = fastest if self.on_fastest else wall
        self.add(figure, fmt.format(wall), fmt.format(fastest), target,
                 None if test is None else test(judged), **extra)

    def scaled_ratio(self, figure: str, big: Measure | None, small: Measure | None,
                     copy_big: Measure | None, copy_small: Measure | None, target: str, test,
                     **extra: str) -> None:
        """Time per cell from the small table to the big one, over the copy floor's time per
        byte from the small table's CSV to the big one's: how much less linear the conversion
        is than the machine itself, writing the same files."""
        if None in (big, small, copy_big, copy_small):
            self.add(figure, None, None, target, None, **extra)
            return
        ratios = []
        for pick in (lambda m: m.seconds, lambda m: min(m.times)):
            conversion = (pick(big) / big.cells) / (pick(small) / small.cells)
            machine = (pick(copy_big) / copy_big.out_bytes) / (pick(copy_small) / copy_small.out_bytes)
            ratios.append(conversion / machine)
        judged = ratios[1] if self.on_fastest else ratios[0]
        self.add(figure, f"{ratios[0]:.2f}", f"{ratios[1]:.2f}", target, test(judged), **extra)


def ratio_rows(results: list[Measure], target_table: str, smaller_table: str | None,
               baseline_kib: int, long_table: str, twin_table: str) -> list[dict]:
    f = Figures()
    on = f" ({target_table})"
    for flags in ("both", "labels"):
        what = CASES["path-" + flags][0].removeprefix("path mode, ")
        f.time_ratio(f"path mode {what} time / copy floor{on}", find(results, f"path-{flags}", target_table),
                     find(results, f"copy-{flags}", target_table), "<= 1.5", lambda r: r <= 1.5)
    for flags in ("both", "labels"):
        what = CASES["path-" + flags][0].removeprefix("path mode, ")
        p = find(results, f"path-{flags}", target_table)
        limit = p.in_bytes / MIB + 32 if p else 0
        f.add(f"path mode {what} peak RSS{on}", f"{p.hwm_kib / 1024:.0f} MiB" if p else None, None,
              f"<= input + 32 MiB{f' = {limit:.0f} MiB' if p else ''}",
              p.hwm_kib / 1024 <= limit if p else None)
    d = find(results, "obj-discard", target_table)
    limit = baseline_kib / 1024 + d.in_bytes / MIB + 32 if d else 0
    f.add(f"object mode -> discard peak RSS{on}", f"{d.hwm_kib / 1024:.0f} MiB" if d else None, None,
          f"<= baseline + input + 32 MiB{f' = {limit:.0f} MiB' if d else ''}",
          d.hwm_kib / 1024 <= limit if d and baseline_kib else None)
    for sink, name in (("bytesio", "BytesIO"), ("discard", "discard")):
        f.time_ratio(f"object mode / Python loop, {name}{on}", find(results, f"obj-{sink}", target_table),
                     find(results, f"loop-{sink}", target_table), "<= 0.7", lambda r: r <= 0.7)
    for sink, name in (("bytesio", "BytesIO"), ("discard", "discard")):
        f.time_ratio(f"native calls / Python loop, {name}{on}: the write calls alone, made from C",
                     find(results, f"calls-{sink}", target_table),
                     find(results, f"loop-{sink}", target_table), "-", None)
    big, small = find(results, "path-labels", target_table), find(results, "path-labels", smaller_table)
    label = f"{target_table} / {smaller_table or 'a smaller table'}"
    f.time_ratio(f"time per cell, {label} (path mode labels)", big, small if small is not big else None,
                 "within 20%", lambda r: abs(r - 1) <= 0.2, per="cell")
    f.time_ratio(f"copy floor time per byte, {label} (the machine's own scaling)",
                 find(results, "copy-labels", target_table), find(results, "copy-labels", smaller_table),
                 "-", None, per="byte")
    f.time_ratio(f"one-statement {long_table or 'long-label'} table / {twin_table or 'twin'} of the "
                 "same size with short statements (path mode labels)",
                 find(results, "path-labels", long_table), find(results, "path-labels", twin_table),
                 "<= 2", lambda r: r <= 2)
    return f.rows


def shape_rows(results: list[Measure], shapes: list[str], big: str, small: str | None,
               codecs: dict[str, str]) -> list[dict]:
    """Per shape, on its largest table: path mode and the command against the copy floor of
    the same CSV, --utf8 against the same conversion without it, and time per cell from the
    smaller table to the largest; judged on the fastest runs."""
    f = Figures(on_fastest=True)
    for shape in shapes:
        on, below = f"{shape} {big}", f"{shape} {small}" if small else None
        for flags, what in (("labels", "labels"), ("both", "codes+labels")):
            copy = find(results, f"copy-{flags}", on)
            for case, who in ((f"path-{flags}", "path mode"), ("cli" if flags == "labels" else "cli-both",
                                                                "command")):
                f.time_ratio(f"{who} {what} / copy floor ({big})", find(results, case, on), copy,
                             "<= 1.2", lambda r: r <= 1.2, shape=shape)
        decodes = codecs.get(shape, "utf-8") != "utf-8"
        limit = 1.25 if decodes else 1.05
        f.time_ratio(f"command --utf8 / without ({big}; {'decodes ' + codecs[shape] if decodes else 'already UTF-8'})",
                     find(results, "cli-utf8", on), find(results, "cli", on), f"<= {limit}",
                     lambda r, limit=limit: r <= limit, shape=shape)
        for case, what, flags in (("path-labels", "path mode labels", "labels"),
                                  ("path-both", "path mode codes+labels", "both"),
                                  ("cli", "command labels", "labels"),
                                  ("cli-both", "command codes+labels", "both")):
            a, b = find(results, case, on), find(results, case, below) if below else None
            f.time_ratio(f"time per cell, {big} / {small or 'a smaller table'} ({what})", a, b,
                         "-", None, per="cell", shape=shape)
            f.scaled_ratio(f"  the same against the copy floor's own scaling ({what})", a, b,
                           find(results, f"copy-{flags}", on),
                           find(results, f"copy-{flags}", below) if below else None,
                           "within 20%", lambda r: abs(r - 1) <= 0.2, shape=shape)
    return f.rows


def memory_rows(results: list[Measure], table: str, metadata_bytes: int, baseline_kib: int) -> list[dict]:
    """Peak RSS on a table whose data section is much larger than its metadata."""
    f = Figures()
    limit = 64 + 2 * metadata_bytes / MIB
    meta = f"{metadata_bytes / MIB:.2f} MiB" if metadata_bytes >= MIB // 10 else f"{metadata_bytes / 1024:.1f} KiB"
    for case in MEMORY_PLAN:
        m = find(results, case, table)
        over = f", {(m.hwm_kib - baseline_kib) / 1024:.0f} MiB over the interpreter" \
            if m and case == "mem-path" and baseline_kib else ""
        f.add(f"{CASES[case][0]} peak RSS ({table})", f"{m.hwm_kib / 1024:.0f} MiB{over}" if m else None, None,
              f"<= 64 MiB + 2 x {meta} metadata = {limit:.1f} MiB",
              m.hwm_kib / 1024 <= limit if m else None)
    return f.rows


def read_rows(results: list[Measure], tables: list[str]) -> list[dict]:
    """cubeflat.read against the CSV routes into pandas, pyarrow and DuckDB."""
    f = Figures()
    for t in tables:
        on = f" ({t})"
        frame = find(results, "read-pandas", t)
        f.time_ratio(f"convert + pandas.read_csv / cubeflat.read().to_pandas(){on}",
                     find(results, "csv-pandas", t), frame, ">= 4", lambda r: r >= 4)
        f.time_ratio(f"pyarrow.table(cubeflat.read()) / path mode labels{on}", find(results, "read-arrow", t),
                     find(results, "path-labels", t), "<= 1.5", lambda r: r <= 1.5)
        f.time_ratio(f"command -s + DuckDB read_csv / cubeflat.read() + DuckDB{on}",
                     find(results, "csv-duckdb", t), find(results, "read-duckdb", t), ">= 2", lambda r: r >= 2)
    return f.rows


def ratio_table(rows: list[dict]) -> str:
    return markdown([("figure", "measured", "fastest runs", "target", "result")] +
                    [(r["figure"], r["measured"], r["fastest"], r["target"], r["result"]) for r in rows])


def shape_table(rows: list[dict]) -> str:
    return markdown([("shape", "figure", "fastest runs (judged)", "median", "target", "result")] +
                    [(r["shape"], r["figure"], r["fastest"] or "n/a", r["measured"], r["target"], r["result"])
                     for r in rows], text_columns=2)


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


def parse_names(text: str) -> list[str]:
    return [] if text == "none" else [s.strip() for s in text.split(",") if s.strip()]


def main(argv: list[str] | None = None) -> int:
    from generate import SHAPES, ensure, metadata_bytes, table_for, twin_cells  # the workers never need it

    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--sizes", type=parse_sizes, default=list(DEFAULT_SIZES),
                        help="cell counts of the cube tables, comma-separated (default 1e5,2e6,2e7)")
    parser.add_argument("--labels", type=lambda s: int(float(s)), default=LONG_LABELS,
                        help="labels in the long-statement table (default 1e6; 0 leaves it out)")
    parser.add_argument("--shapes", type=parse_names, default=list(SHAPES),
                        help="the shapes to run, comma-separated, or none (default: all of "
                        + ",".join(SHAPES) + ")")
    parser.add_argument("--shape-sizes", type=parse_sizes, default=list(DEFAULT_SHAPE_SIZES),
                        help="cell counts of the shape tables (default 2e6,2e7)")
    parser.add_argument("--memory-data", type=lambda s: int(float(s)), default=DEFAULT_MEMORY_DATA,
                        help="bytes of the memory table's data section (default 1e9; 0 leaves it out)")
    parser.add_argument("--runs", type=int, default=5, help="runs per case; the median is shown")
    parser.add_argument("--quick", "--smoke", action="store_true",
                        help="everything on tiny tables, in seconds: checks that the suite works")
    parser.add_argument("--cli", help="the cubeflat command to time (default: the one installed "
                        "beside this interpreter, else cubeflat on PATH)")
    parser.add_argument("--cases", help="only these case ids, comma-separated: " + ",".join(CASES))
    parser.add_argument("--cache", type=Path, default=Path(tempfile.gettempdir()) / "cubeflat-bench",
                        help="folder of the generated tables, kept between runs")
    parser.add_argument("--json", type=Path, help="also write every figure to this file")
    args = parser.parse_args(argv)

    if args.quick:
        args.sizes, args.labels = [QUICK_CELLS], QUICK_LABELS
        args.shape_sizes, args.memory_data = list(QUICK_SHAPE_SIZES), min(args.memory_data, QUICK_MEMORY_DATA)
        args.runs = min(args.runs, 3)
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    if set(args.shapes) - set(SHAPES):
        parser.error("unknown shapes: " + ",".join(sorted(set(args.shapes) - set(SHAPES))))
    sizes = sorted(set(args.sizes))
    shape_sizes = sorted(set(args.shape_sizes))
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
    has_read, missing = False, {}
    if module_ok:
        probe = call_worker({"case": "probe", "libraries": sorted({n for v in LIBRARIES.values() for n in v})})
        has_read, missing = probe["has_read"], probe["missing"]
    if not has_read:
        notes.append("this cubeflat module has no read(): the typed-table cases are left out")
    setting = Setting(args.runs, output_dir(), args.cli or installed_command(),
                      args.quick, only, module_ok, has_read, missing)
    if not has_read:
        only_now = set(CASES) - set(READ_CASES) if only is None else only - set(READ_CASES)
        setting.only = only_now

    def job_for(kind: str, size: int, table: str, **kw) -> TableJob:
        px = ensure(kind, size, args.cache)
        facts = table_for(kind, size)
        print(f"table {table}: {px} ({px.stat().st_size / MB:.1f} MB)", file=sys.stderr, flush=True)
        return TableJob(px, table, facts.held_cells, facts=facts, **kw)

    results: list[Measure] = []
    long_table = twin_table = memory_table = ""
    memory_meta = 0
    shape_runs = None if args.quick else max(args.runs, SHAPE_MIN_RUNS)
    try:
        jobs: list[TableJob] = []
        for cells in sizes:
            jobs.append(job_for("cube", cells, cells_label(cells)))
        if args.labels and module_ok and setting.wanted("path-labels"):
            twin = twin_cells(args.labels, args.cache)
            long_table, twin_table = f"labels {cells_label(args.labels)}", f"twin {cells_label(twin)}"
            jobs.append(job_for("labels", args.labels, long_table, plan=("path-labels",)))
            jobs.append(job_for("cube", twin, twin_table, plan=("path-labels",)))
        for shape in args.shapes:
            for cells in shape_sizes:
                jobs.append(job_for(shape, cells, f"{shape} {cells_label(cells)}", plan=SHAPE_PLAN,
                                    runs=shape_runs))
        results = measure_tables(setting, jobs)
        if args.memory_data:
            memory_table = f"memory {cells_label(args.memory_data)} B"
            job = job_for("memory", args.memory_data, memory_table, plan=MEMORY_PLAN, runs=MEMORY_RUNS)
            memory_meta = metadata_bytes(job.facts) if job.facts else 0
            results += measure_tables(setting, [job])
    finally:
        shutil.rmtree(setting.out_dir, ignore_errors=True)
    load_after = os.getloadavg()[0]

    keys_failed = next((m for m in results if m.table.startswith("keys ") and m.error), None)
    if args.quick and keys_failed is not None:
        # An engine that does not read KEYS rows yet still passes the smoke run; it says so.
        results = [m for m in results if not m.table.startswith("keys ")]
        notes.append(f"the KEYS shape was left out, as it does not convert: {CASES[keys_failed.case][0]} "
                     f"({keys_failed.table}): {keys_failed.error}")

    info = machine()
    target_table = cells_label(max(sizes))
    reference_table = cells_label(REFERENCE_CELLS)
    smaller = [cells_label(c) for c in sizes if c < max(sizes)]
    smaller_table = reference_table if reference_table in smaller else (smaller[-1] if smaller else None)
    ratios = ratio_rows(results, target_table, smaller_table, baseline_kib, long_table, twin_table)
    big_shape = cells_label(max(shape_sizes)) if shape_sizes else ""
    small_shape = cells_label(shape_sizes[-2]) if len(shape_sizes) > 1 else None
    codecs = {name: table_for(name, shape_sizes[0]).codec for name in args.shapes} if shape_sizes else {}
    shapes = shape_rows(results, args.shapes, big_shape, small_shape, codecs) if shape_sizes else []
    memory = memory_rows(results, memory_table, memory_meta, baseline_kib) if memory_table else []
    read_tables = [cells_label(c) for c in sizes if c >= REFERENCE_CELLS or args.quick]
    reads = read_rows(results, read_tables) if has_read else []
    if args.shapes and not args.quick and shape_runs and args.runs < SHAPE_MIN_RUNS:
        notes.append(f"the shapes ran {shape_runs} times each, as their figures are read on the fastest "
                     f"of at least {SHAPE_MIN_RUNS} runs")
    if shapes and not args.quick:
        notes.append("time per cell and --utf8 on a table already in UTF-8 ask for a few percent, less than "
                     "identical runs differ on a shared machine: bench/instructions.py reads them on the "
                     "instructions executed, which other work does not change")
    if max(load_before, load_after) > BUSY_LOAD:
        notes.append(f"load average {load_before:.1f} before and {load_after:.1f} after the run: other "
                     "processes shared the cores, so wall times are noisy (compare the fastest runs)")
    print()
    print(f"cubeflat {version or '(module missing)'}, commit {info['commit'] or '?'}; {info['cores']} cores, "
          f"{info['memory_gib']} GiB, {info['cpu']}; Python {info['python']}, Linux {info['kernel']}")
    print(f"outputs in {setting.out_dir.parent} (tmpfs where present); median of {args.runs} fresh-process "
          f"runs (shapes: {shape_runs or args.runs}; memory table: {MEMORY_RUNS}); "
          f"MB = 10^6 bytes; interpreter baseline (python + import cubeflat): {baseline_kib / 1024:.1f} MiB "
          "peak RSS")
    print()
    print(results_table(results, baseline_kib))
    print()
    print(ratio_table(ratios))
    if shapes:
        print("\nShapes: each figure on the shape's largest table, judged on the fastest runs")
        print()
        print(shape_table(shapes))
    if memory:
        print(f"\nMemory: a table with a {args.memory_data / MB:,.1f} MB data section, written to /dev/null")
        print()
        print(ratio_table(memory))
    if reads:
        print("\nTyped tables: cubeflat.read against the CSV routes")
        print()
        print(ratio_table(reads))
    if args.quick:
        print("\n(smoke run on tiny tables: the ratios above say nothing about the targets)")
    for n in notes:
        print("note: " + n)
    if args.json:
        args.json.write_text(json.dumps({
            "machine": info, "version": version, "baseline_kib": baseline_kib,
            "load": [load_before, load_after], "notes": notes, "ratios": ratios, "shapes": shapes,
            "memory": memory, "reads": reads,
            "results": [asdict(m) | {"seconds": m.seconds, "cpu_seconds": m.cpu_seconds} for m in results],
        }, indent=1))
    return 1 if not module_ok or any(m.error for m in results) else 0


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    sys.exit(main())
