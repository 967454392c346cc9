"""Runs one benchmark measurement in a fresh interpreter and prints its time and peak RSS as JSON."""

# Only light modules are imported here: whatever this process loads before the
# measurement counts in the interpreter baseline that the memory targets are read against.
import json
import sys
import time

COPY_PIECE = 1 << 20


def vm_hwm_kib() -> int:
    try:
        with open("/proc/self/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    import resource
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


class Discard:
    """An output object that accepts every line and keeps nothing."""

    def write(self, data):
        return len(data)


def make_sink(kind: str):
    import io
    return io.BytesIO() if kind == "bytesio" else Discard()


def copy_file(src: str, dst: str) -> int:
    """The floor any converter writing this CSV must pay: read it and write it in large pieces."""
    buf = bytearray(COPY_PIECE)
    view = memoryview(buf)
    total = 0
    with open(src, "rb", buffering=0) as fin, open(dst, "wb", buffering=0) as fout:
        while n := fin.readinto(buf):
            fout.write(view[:n])
            total += n
    return total


def baseline() -> dict:
    import cubeflat  # noqa: F401
    result = {"hwm_kib": vm_hwm_kib()}
    try:
        from importlib.metadata import version
        result["version"] = version("cubeflat")
    except Exception:  # the module may run from a build tree without metadata
        result["version"] = "unknown"
    return result


def probe(libraries: list[str]) -> dict:
    """Whether the module reads typed tables, and why each library cannot be imported."""
    import importlib
    import cubeflat
    missing = {}
    for name in libraries:
        try:
            importlib.import_module(name)
        except Exception as exc:  # a broken install raises more than ImportError
            missing[name] = f"{type(exc).__name__}: {exc}"
    return {"has_read": hasattr(cubeflat, "read"), "missing": missing}


def measure(spec: dict) -> dict:
    case = spec["case"]
    codes, labels = spec.get("flags", (False, True))
    result: dict = {}
    if case.startswith("path"):
        import cubeflat
        start_kib = vm_hwm_kib()
        t0, c0 = time.perf_counter(), time.process_time()
        cubeflat.convert(spec["input"], spec["output"], codes, labels)
        seconds, cpu = time.perf_counter() - t0, time.process_time() - c0
    elif case.startswith("obj"):
        import cubeflat
        sink = make_sink(case.split("-")[1])
        start_kib = vm_hwm_kib()
        with open(spec["input"], "rb") as f:
            t0, c0 = time.perf_counter(), time.process_time()
            cubeflat.convert(f, sink, codes, labels)
            seconds, cpu = time.perf_counter() - t0, time.process_time() - c0
        if hasattr(sink, "getbuffer"):
            result["out_bytes"] = sink.getbuffer().nbytes
            if spec.get("verify"):
                import hashlib
                result["sha256"] = hashlib.sha256(sink.getbuffer()).hexdigest()
    elif case.startswith("copy"):
        start_kib = vm_hwm_kib()
        t0, c0 = time.perf_counter(), time.process_time()
        result["out_bytes"] = copy_file(spec["input"], spec["output"])
        seconds, cpu = time.perf_counter() - t0, time.process_time() - c0
    elif case.startswith(("loop", "calls")):
        # The same write calls with the same lines, prebuilt: from a Python loop, or from
        # native code (map() calls write through vectorcall; a zero-length deque takes the
        # results), with nothing converted.
        from collections import deque
        with open(spec["input"], "rb") as f:
            lines = f.read().splitlines(keepends=True)
        sink = make_sink(case.split("-")[1])
        write = sink.write
        from_python = case.startswith("loop")
        start_kib = vm_hwm_kib()
        t0, c0 = time.perf_counter(), time.process_time()
        if from_python:
            for line in lines:
                write(line)
        else:
            deque(map(write, lines), maxlen=0)
        seconds, cpu = time.perf_counter() - t0, time.process_time() - c0
    elif case in ("read-pandas", "csv-pandas"):
        # Both sides load pandas (and pyarrow, which a conversion to pandas may use) before
        # the clock starts, so that neither pays for an import.
        import pandas
        try:
            import pyarrow  # noqa: F401
        except ImportError:
            pass
        import cubeflat
        start_kib = vm_hwm_kib()
        t0, c0 = time.perf_counter(), time.process_time()
        if case == "read-pandas":
            frame = cubeflat.read(spec["input"]).to_pandas()
        else:
            cubeflat.convert(spec["input"], spec["output"], codes, labels)
            frame = pandas.read_csv(spec["output"])
        seconds, cpu = time.perf_counter() - t0, time.process_time() - c0
        result["rows"] = len(frame)
    elif case == "read-arrow":
        import pyarrow
        import cubeflat
        try:
            # pyarrow.table() imports pandas the first time it is given an object that is not
            # pyarrow's own (to ask whether it is a DataFrame): half a second that has nothing
            # to do with the table, so it is paid before the clock starts.
            import pandas  # noqa: F401
        except ImportError:
            pass
        start_kib = vm_hwm_kib()
        t0, c0 = time.perf_counter(), time.process_time()
        table = pyarrow.table(cubeflat.read(spec["input"]))
        seconds, cpu = time.perf_counter() - t0, time.process_time() - c0
        result["rows"] = table.num_rows
    elif case in ("read-duckdb", "csv-duckdb"):
        # From the PX file to the answer: the conversion counts on both sides.
        import subprocess
        import duckdb
        import cubeflat
        start_kib = vm_hwm_kib()
        t0, c0 = time.perf_counter(), time.process_time()
        if case == "read-duckdb":
            t = cubeflat.read(spec["input"])  # noqa: F841 (DuckDB finds the variable by its name)
            answer = duckdb.sql("select count(*), sum(value) from t").fetchall()[0]
        else:
            # -s leaves only numbers in value, so DuckDB reads it as a number column.
            subprocess.run([spec["cli"], "-s", spec["input"], spec["output"]], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            csv = "'" + spec["output"].replace("'", "''") + "'"
            answer = duckdb.sql(f"select count(*), sum(value) from read_csv({csv})").fetchall()[0]
        seconds, cpu = time.perf_counter() - t0, time.process_time() - c0
        result["answer"] = [int(answer[0]), None if answer[1] is None else float(answer[1])]
    else:
        raise ValueError(f"unknown case {case!r}")
    result.update(seconds=seconds, cpu=cpu, hwm_kib=vm_hwm_kib(), start_kib=start_kib)
    return result


def main(payload: str) -> dict:
    spec = json.loads(payload)
    if spec["case"] == "baseline":
        return baseline()
    if spec["case"] == "probe":
        return probe(spec["libraries"])
    return measure(spec)


if __name__ == "__main__":
    print(json.dumps(main(sys.argv[1])))
