"""convert() on good input: both modes, the write() contract, arguments, threads, module surface."""

import ast
import ctypes
import io
import os
import pathlib
import subprocess
import sys
import types
import warnings
from concurrent.futures import ThreadPoolExecutor

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import cubeflat
from conftest import EXAMPLE, FLAGS, NON_ASCII, POPULATION, SEX_AGE, RecordingOutput, big_table

DOC = (
    "\n"
    "        Convert a PX (PC-Axis) file to CSV.\n"
    "        Args:\n"
    "            input: Input file path (str) or file-like object (must have read()).\n"
    "            output: Output file path (str) or file-like object (must have write()).\n"
    "            include_codes: Include code columns (default: False)\n"
    "            include_labels: Include label columns (default: True)\n"
    "            # Input must be UTF-8. Only UTF-8 is supported.\n"
    "        "
)
SIGNATURE = (
    "convert(input: object, output: object, include_codes: bool = False, "
    "include_labels: bool = True) -> None"
)


def convert_paths(write_file, px, flags):
    in_path = write_file("in.px", px)
    out_path = in_path[:-3] + ".csv"
    assert cubeflat.convert(in_path, out_path, *flags) is None
    return pathlib.Path(out_path).read_bytes()


def convert_objects(px, flags):
    out = RecordingOutput()
    assert cubeflat.convert(io.BytesIO(px), out, *flags) is None
    return out.chunks


# --- both modes against hand-written CSV -------------------------------------------------


def test_path_mode_writes_the_expected_csv(table_flags, write_file):
    table, flags = table_flags
    assert convert_paths(write_file, table.px, flags) == table.csv[flags]


def test_object_mode_writes_one_whole_line_per_call(table_flags, write_file):
    table, flags = table_flags
    chunks = convert_objects(table.px, flags)
    expected = table.csv[flags]
    # header + N data lines, each a bytes object ending in its one line feed
    assert chunks == expected.splitlines(keepends=True)
    assert all(type(c) is bytes and c.count(b"\n") == 1 and c.endswith(b"\n") for c in chunks)
    for chunk in chunks:
        chunk.decode("utf-8")  # a multi-byte character is never split between two calls
    assert b"".join(chunks) == convert_paths(write_file, table.px, flags)


def test_file_objects_give_the_path_mode_bytes(table_flags, write_file, tmp_path):
    table, flags = table_flags
    in_path = write_file("in.px", table.px)
    with open(in_path, "rb") as src, open(tmp_path / "obj.csv", "wb") as dst:
        cubeflat.convert(src, dst, *flags)
    assert (tmp_path / "obj.csv").read_bytes() == convert_paths(write_file, table.px, flags)


class HashingOutput:
    """Keeps only copies and hashes, so the bytes it was given are free to be reused."""

    def __init__(self):
        self.copies, self.hashes = [], []

    def write(self, b):
        self.hashes.append(hash(b))
        self.copies.append(bytes(bytearray(b)))


class KeepingEveryOtherOutput:
    def __init__(self):
        self.kept, self.seen = [], []

    def write(self, b):
        self.seen.append(bytes(bytearray(b)))
        if len(self.seen) % 2:
            self.kept.append(b)


def test_bytes_given_to_write_are_never_changed_or_stale(table_flags):
    table, flags = table_flags
    lines = table.csv[flags].splitlines(keepends=True)
    hashing = HashingOutput()
    cubeflat.convert(io.BytesIO(table.px), hashing, *flags)
    assert hashing.copies == lines
    assert hashing.hashes == [hash(line) for line in lines]  # no hash cached from a prior line
    keeping = KeepingEveryOtherOutput()
    cubeflat.convert(io.BytesIO(table.px), keeping, *flags)
    assert keeping.seen == lines
    assert keeping.kept == lines[::2]  # objects a write kept still hold their own line


def test_example_converts_to_the_expected_csv(tmp_path):
    out = tmp_path / "population.csv"
    cubeflat.convert(str(EXAMPLE), str(out))
    assert out.read_bytes() == POPULATION.csv[(False, True)]


# --- arguments ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, flags",
    [
        ((), {}, (False, True)),
        ((True,), {}, (True, True)),
        ((), {"include_labels": False}, (False, False)),
        ((), {"include_labels": False, "include_codes": True}, (True, False)),
        # the standard bool conversion lets numbers and None through
        ((1, 0), {}, (True, False)),
        ((None,), {"include_labels": 0.0}, (False, False)),
    ],
    ids=["defaults", "positional", "keyword", "keywords-any-order", "ints", "none-float"],
)
def test_flags(args, kwargs, flags):
    out = RecordingOutput()
    cubeflat.convert(io.BytesIO(SEX_AGE.px), out, *args, **kwargs)
    assert out.joined() == SEX_AGE.csv[flags]


def test_inputs_and_outputs_by_keyword(write_file, tmp_path):
    in_path = write_file("in.px", SEX_AGE.px)
    cubeflat.convert(output=str(tmp_path / "o.csv"), input=in_path, include_codes=True)
    assert (tmp_path / "o.csv").read_bytes() == SEX_AGE.csv[(True, True)]


def test_str_and_bytes_subclasses_count(write_file, tmp_path, counting_input):
    class PathStr(str):
        pass

    class Data(bytes):
        pass

    cubeflat.convert(PathStr(write_file("in.px", SEX_AGE.px)), PathStr(tmp_path / "o.csv"))
    assert (tmp_path / "o.csv").read_bytes() == SEX_AGE.csv[(False, True)]
    out = RecordingOutput()
    cubeflat.convert(counting_input(Data(SEX_AGE.px)), out)
    assert out.joined() == SEX_AGE.csv[(False, True)]


def test_read_is_called_once_without_arguments(counting_input, recording_output):
    source = counting_input(SEX_AGE.px)
    cubeflat.convert(source, recording_output)
    assert source.calls == [((), {})]


def test_output_is_neither_flushed_nor_closed(counting_input, recording_output):
    cubeflat.convert(counting_input(SEX_AGE.px), recording_output)
    assert not recording_output.flushed and not recording_output.closed
    assert recording_output.joined() == SEX_AGE.csv[(False, True)]

    raw = io.BytesIO()
    buffered = io.BufferedWriter(raw)
    cubeflat.convert(io.BytesIO(SEX_AGE.px), buffered)
    assert raw.getvalue() == b"" and not buffered.closed
    buffered.flush()
    assert raw.getvalue() == SEX_AGE.csv[(False, True)]


@pytest.mark.parametrize("answer", [None, "ok", 3.5, True, object()],
                         ids=["none", "str", "float", "bool", "object"])
def test_a_write_return_value_that_is_no_count_is_ignored(answer):
    # Only an int counts the bytes taken (see test_faults.py for short counts).
    class Answering(RecordingOutput):
        def write(self, data):
            super().write(data)
            return answer

    out = Answering()
    cubeflat.convert(io.BytesIO(SEX_AGE.px), out)
    assert out.chunks == SEX_AGE.csv[(False, True)].splitlines(keepends=True)


def test_path_mode_does_not_need_sys_stdout(monkeypatch, write_file, tmp_path):
    monkeypatch.setattr(sys, "stdout", None)
    cubeflat.convert(write_file("in.px", SEX_AGE.px), str(tmp_path / "o.csv"))
    assert (tmp_path / "o.csv").read_bytes() == SEX_AGE.csv[(False, True)]


def test_object_mode_writes_nothing_to_sys_stdout(capsys):
    cubeflat.convert(io.BytesIO(SEX_AGE.px), RecordingOutput())
    assert capsys.readouterr().out == ""


# --- a table that does not fill its cells -----------------------------------------------

# id, table, its CSV (labels), the warning
UNFILLED = [
    ("cut-short", b'STUB="a";\nVALUES("a")="x","y","z";\nDATA=\n1 2\n', b"a,value\nx,1\ny,2\n",
     "table holds 2 values for 3 cells"),
    ("values-past-the-last-cell", b'STUB="a";\nVALUES("a")="x";\nDATA=\n1 2;\n', b"a,value\nx,1\n",
     "table holds 2 values for 1 cells"),
    # large enough for object mode to convert on a thread of its own
    ("large-and-cut-short", big_table().rsplit(b" ", 1)[0] + b"\n", None,
     "table holds 99999 values for 100000 cells"),
]


def convert_in(mode, write_file, px):
    if mode == "paths":
        return convert_paths(write_file, px, (False, True))
    return b"".join(convert_objects(px, (False, True)))


@pytest.mark.parametrize("mode", ["paths", "objects"])
@pytest.mark.parametrize("px, csv, message", [c[1:] for c in UNFILLED], ids=[c[0] for c in UNFILLED])
def test_a_table_that_does_not_fill_its_cells_warns_after_converting(mode, px, csv, message,
                                                                     write_file):
    with pytest.warns(RuntimeWarning) as caught:
        written = convert_in(mode, write_file, px)
    assert [(w.category, str(w.message)) for w in caught] == [(RuntimeWarning, message)]
    if csv is not None:
        assert written == csv
    else:
        assert written.count(b"\n") == 1 + 99999


@pytest.mark.parametrize("mode", ["paths", "objects"])
def test_the_warning_as_an_error_comes_after_the_output(mode, write_file, tmp_path):
    """Objects have been given every line; a path keeps its earlier file, as it does for any
    failure, since the warning comes before the new file takes the path's name."""
    _, px, csv, message = UNFILLED[0]
    out = RecordingOutput()
    earlier = b"an earlier CSV\n"
    (tmp_path / "out.csv").write_bytes(earlier)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match=message):
            if mode == "paths":
                cubeflat.convert(write_file("in.px", px), str(tmp_path / "out.csv"))
            else:
                cubeflat.convert(io.BytesIO(px), out)
    written = (tmp_path / "out.csv").read_bytes() if mode == "paths" else out.joined()
    assert written == (earlier if mode == "paths" else csv)
    if mode == "paths":
        assert sorted(p.name for p in tmp_path.iterdir()) == ["in.px", "out.csv"]


# --- large lines -------------------------------------------------------------------------


def test_a_multi_megabyte_line_arrives_in_one_call(write_file):
    big = b"x" * (5 * 1024 * 1024)
    px = b'STUB="big";\nVALUES("big")="' + big + b'","small";\nDATA=\n1 2\n'
    expected = [b"big,value\n", big + b",1\n", b"small,2\n"]
    assert convert_objects(px, (False, True)) == expected
    assert convert_paths(write_file, px, (False, True)) == b"".join(expected)


# --- property: the two modes agree on any input ------------------------------------------

FRAGMENTS = [
    b'STUB="a","b";',
    b'HEADING="c";',
    b'VALUES("a")="x","y, z";',
    b'VALUES("b")="\xc3\xa5",',
    b'"\xe5\x8c\x97";',
    b'CODES("a")="1","2";',
    b"DATA=",
    b"1 2 3",
    b'".." "."',
    b";",
    b"\n",
    b"\r\n",
    b"\r",
    b" ",
]


@settings(
    max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(
    st.lists(st.sampled_from(FRAGMENTS), max_size=40).map(b"".join), st.sampled_from(list(FLAGS))
)
def test_modes_agree_and_each_write_is_one_line(tmp_path, px, flags):
    in_path = tmp_path / "in.px"
    out_path = tmp_path / "out.csv"
    in_path.write_bytes(px)
    with warnings.catch_warnings(record=True) as path_warnings:
        warnings.simplefilter("always")
        try:
            cubeflat.convert(str(in_path), str(out_path), *flags)
        except RuntimeError as error:
            with pytest.raises(RuntimeError, match=str(error)):
                convert_objects(px, flags)
            return
    with warnings.catch_warnings(record=True) as object_warnings:
        warnings.simplefilter("always")
        chunks = convert_objects(px, flags)
    assert [str(w.message) for w in object_warnings] == [str(w.message) for w in path_warnings]
    assert b"".join(chunks) == out_path.read_bytes()
    assert all(c.count(b"\n") == 1 and c.endswith(b"\n") for c in chunks)


# --- threads -----------------------------------------------------------------------------


def test_several_threads_convert_at_once(tmp_path):
    # A tiny switch interval makes the threads trade the interpreter inside write().
    tables = [SEX_AGE, NON_ASCII]
    for i, t in enumerate(tables):
        (tmp_path / f"in{i}.px").write_bytes(t.px)
    big = big_table(100, 1000)  # converted on a thread of its own in object mode
    (tmp_path / "big.px").write_bytes(big)
    cubeflat.convert(str(tmp_path / "big.px"), str(tmp_path / "big.csv"))
    big_csv = (tmp_path / "big.csv").read_bytes()

    def job(n):
        t = tables[n % 2]
        flags = list(FLAGS)[n % 4]
        if n % 10 == 1:
            lines = convert_objects(big, (False, True))
            return b"".join(lines) == big_csv and len(lines) == 100 * 1000 + 1
        if n % 3 == 0:
            out_path = tmp_path / f"out{n}.csv"
            cubeflat.convert(str(tmp_path / f"in{n % 2}.px"), str(out_path), *flags)
            got = out_path.read_bytes()
        else:
            got = b"".join(convert_objects(t.px, flags))
        return got == t.csv[flags]

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        with ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(job, range(200)))
    finally:
        sys.setswitchinterval(interval)
    assert all(results)


PATH_MODE_INTO_A_FIFO = r"""
import os, sys, threading
import cubeflat
px, fifo = sys.argv[1], sys.argv[2]
worker = threading.Thread(target=cubeflat.convert, args=(px, fifo))
worker.start()
# Opening the FIFO for writing waits for this reader: it can only come if the conversion
# lets this thread run meanwhile.
with open(fifo, "rb") as reader:
    sys.stdout.buffer.write(reader.read())
worker.join()
"""


def test_path_mode_lets_other_threads_run(tmp_path, write_file):
    px = write_file("t.px", big_table())
    fifo = tmp_path / "out.csv"
    os.mkfifo(fifo)
    done = subprocess.run(
        [sys.executable, "-c", PATH_MODE_INTO_A_FIFO, px, str(fifo)],
        capture_output=True, timeout=60, check=True,
    )
    expected = io.BytesIO()
    cubeflat.convert(io.BytesIO(big_table()), expected)
    assert done.stdout == expected.getvalue()


COUT_AFTER_OVERLAPPING_CALLS = r"""
import io, sys
from concurrent.futures import ThreadPoolExecutor
import cubeflat
sys.path.insert(0, sys.argv[1])
from conftest import native_print

class SlowOutput:
    def write(self, data):
        for _ in range(50):
            pass

px = b'STUB="a";\nVALUES("a")="x","y","z";\nDATA=\n1 2 3\n'
sys.setswitchinterval(1e-6)
with ThreadPoolExecutor(8) as pool:
    list(pool.map(lambda _: cubeflat.convert(io.BytesIO(px), SlowOutput()), range(400)))
native_print(b"native text\n")
"""


def test_std_cout_is_whole_again_after_overlapping_calls(cout_print):
    # Calls on several threads end in any order; each redirects std::cout for its duration,
    # and afterwards std::cout must write to the process's own standard output again.
    child = subprocess.run(
        [sys.executable, "-c", COUT_AFTER_OVERLAPPING_CALLS, str(pathlib.Path(__file__).parent)],
        capture_output=True,
        timeout=120,
    )
    assert (child.returncode, child.stdout) == (0, b"native text\n"), child.stderr.decode()


def test_std_cout_goes_to_sys_stdout_during_an_object_mode_call(cout_print, capsys):
    class ChattyOutput(RecordingOutput):
        def write(self, data):
            cout_print(b"from native code\n")
            return super().write(data)

    out = ChattyOutput()
    cubeflat.convert(io.BytesIO(SEX_AGE.px), out)
    assert out.joined() == SEX_AGE.csv[(False, True)]
    assert capsys.readouterr().out == "from native code\n" * 5


# --- module surface ----------------------------------------------------------------------


def test_the_package_gives_its_public_names_and_nothing_else():
    # Submodules that other code imported (cubeflat.spark, ...) stand beside them.
    public = [name for name, value in vars(cubeflat).items()
              if not name.startswith("_") and not isinstance(value, types.ModuleType)]
    assert sorted(public) == sorted(cubeflat.__all__)
    assert {"convert", "Table", "read"} <= set(cubeflat.__all__)
    assert cubeflat.Table.__module__ == "cubeflat"
    assert type(cubeflat.convert).__name__ == "builtin_function_or_method"
    assert type(cubeflat.read).__name__ == "builtin_function_or_method"


def test_docstring_and_signature():
    assert len(DOC) == 423 and DOC.count("\n") == 8 and "\t" not in DOC
    assert cubeflat.convert.__doc__ == SIGNATURE + "\n\n" + DOC + "\n"


def test_module_uses_multi_phase_initialisation():
    # PyInit_ hands back a module definition, not a module, when initialisation is
    # multi-phase. The result is a static object, so it is inspected without taking a
    # reference: its type pointer sits right after the reference count.
    init = ctypes.PyDLL(cubeflat._native.__file__).PyInit__native
    init.restype = ctypes.c_void_p
    definition = init()
    type_of_definition = ctypes.c_void_p.from_address(definition + ctypes.sizeof(ctypes.c_ssize_t))
    moduledef_type = ctypes.addressof(ctypes.c_char.in_dll(ctypes.pythonapi, "PyModuleDef_Type"))
    assert type_of_definition.value == moduledef_type


def test_stub_beside_the_module_matches_it():
    stub = pathlib.Path(cubeflat.__file__).with_name("__init__.pyi")
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    (func,) = [node for node in tree.body if isinstance(node, ast.FunctionDef) and node.name == "convert"]
    assert [a.arg for a in func.args.args] == ["input", "output", "include_codes", "include_labels"]
    assert [ast.literal_eval(d) for d in func.args.defaults] == [False, True]
    assert ast.get_docstring(func, clean=False) == DOC
