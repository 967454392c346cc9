"""Table.to_polars() and polars.DataFrame(t): the frame that polars makes of the table through
pyarrow, made from whole columns and from the stream, on one thread and on many, at every
index width and for every choice of columns."""

import gc
import os

import pytest

import cubeflat

pa = pytest.importorskip("pyarrow")
pl = pytest.importorskip("polars")


def grid_px(rows, cols, symbol_at):
    """rows x cols cells; symbol_at(i) gives cell i's symbol, or None for a number."""
    values = []
    for i in range(rows * cols):
        symbol = symbol_at(i)
        values.append(b'"%s"' % symbol.encode() if symbol is not None else b"%d" % (i % 97))
    return (b'STUB="r";\nHEADING="c";\n'
            + b'VALUES("r")=' + b",".join(b'"r%d"' % i for i in range(rows)) + b";\n"
            + b'VALUES("c")=' + b",".join(b'"c%d"' % i for i in range(cols)) + b";\n"
            + b'CODES("c")=' + b",".join(b'"k%d"' % (i % 3) for i in range(cols)) + b";\n"
            + b"DATA=\n" + b" ".join(values) + b"\n")


def keys_px(rows):
    """A KEYS table of `rows` rows of two heading cells, symbols in some of them."""
    lines = []
    for r in range(rows):
        second = b'"-"' if r % 7 == 0 else b'".."' if r % 11 == 0 else b"%d" % r
        lines.append(b'"r%d",%d %s' % (r, r % 5, second))
    return (b'STUB="r";\nHEADING="c";\n'
            + b'VALUES("r")=' + b",".join(b'"r%d"' % i for i in range(rows)) + b";\n"
            + b'VALUES("c")="one","two";\nKEYS("r")=VALUES;\n'
            + b"DATA=\n" + b"\n".join(lines) + b";\n")


# name -> (PX, read's keyword arguments). Past 2^18 cells the whole columns are filled in
# parts on several threads, so a symbol seen first by a later part moves in the merged
# dictionary; more than 127 and 32767 positions (or symbols) take 2- and 4-byte indices.
TABLES = {
    "small": (grid_px(3, 4, lambda i: ".." if i == 5 else None), {}),
    "codes_repeat": (grid_px(3, 4, lambda i: "-" if i % 5 == 0 else None), {"columns": "codes"}),
    "both": (grid_px(3, 4, lambda i: None), {"columns": "both"}),
    "only_numbers": (grid_px(2, 3, lambda i: None), {}),
    "only_symbols": (grid_px(2, 3, lambda i: ".." if i % 2 else "-"), {}),
    "parts_with_their_own_symbols": (
        grid_px(700, 1000, lambda i: None if i % 1013 else "x%d" % (i * 7 // 700_000)), {}),
    "many_symbols": (grid_px(300, 100, lambda i: "s%d" % (i % 200) if i % 3 == 0 else None), {}),
    "wide_dimension": (grid_px(2, 40_000, lambda i: "." if i % 999 == 0 else None), {}),
    "keys": (keys_px(300), {}),
    "select_value": (grid_px(3, 4, lambda i: ".." if i == 5 else None), {"select": ["value"]}),
    "select_symbol_and_c": (grid_px(3, 4, lambda i: ".." if i == 5 else None),
                            {"select": ["c", "symbol"]}),
    "where": (grid_px(30, 40, lambda i: "-" if i % 13 == 0 else None),
              {"where": {"r": ["r3", "r17"], "c": ["c0", "c39", "c5"]}}),
    "no_columns": (grid_px(3, 4, lambda i: None), {"select": []}),
    "time_as_dates": (b'STUB="r";\nHEADING="t";\nVALUES("r")="a","b";\nVALUES("t")="2020","2021";\n'
                      b'TIMEVAL("t")=TLIST(A1),"2020","2021";\nDATA=\n1 2 3 ".."\n', {"time": "date"}),
    "units_and_notes": (b'STUB="r";\nHEADING="t";\nVALUES("r")="a","b";\nVALUES("t")="x","y";\n'
                        b'UNITS="persons";\nNOTE="a note";\nDATA=\n1 2 3 ".."\n',
                        {"units": True, "notes": True}),
}


@pytest.mark.parametrize("threads", ["1", "5"])
@pytest.mark.parametrize("px, options", TABLES.values(), ids=TABLES.keys())
def test_to_polars_is_what_polars_makes_of_the_stream(px, options, threads, monkeypatch):
    monkeypatch.setenv("CUBEFLAT_THREADS", threads)
    t = cubeflat.read(px, **options)
    expected = pl.from_arrow(pa.table(t))
    got = t.to_polars()
    assert got.schema == expected.schema
    assert got.height == t.num_rows
    assert got.equals(expected)
    assert got.rows() == expected.rows()
    for name, dtype in got.schema.items():
        assert dtype == (pl.Float64 if name == "value" else pl.Date if options.get("time") and name == "t"
                         else pl.Categorical)
    frame = pl.DataFrame(t)  # over the stream
    assert frame.schema == expected.schema
    assert frame.equals(expected)


def test_the_frame_outlives_the_table_and_every_call_is_fresh():
    px = grid_px(700, 1000, lambda i: None if i % 1013 else "x%d" % (i * 7 // 700_000))
    t = cubeflat.read(px)
    first = t.to_polars()
    second = t.to_polars()
    del t
    gc.collect()
    expected = pl.from_arrow(pa.table(cubeflat.read(px)))
    assert first.equals(expected) and second.equals(expected)
    assert first["value"].sum() == expected["value"].sum()
    assert first["symbol"].drop_nulls().unique().sort().to_list() == ["x%d" % i for i in range(7)]



def resident_kib_of(path):
    """The KiB of this process's mappings of `path` that are in memory."""
    target, total, inside = os.path.realpath(path), 0, False
    with open("/proc/self/smaps") as smaps:
        for line in smaps:
            first = line.split(maxsplit=1)[0]
            if not first.endswith(":"):  # a mapping's first line ends with its file's path
                inside = line.rstrip().endswith(target)
            elif inside and first == "Rss:":
                total += int(line.split()[1])
    return total


def threads_running():
    return len(os.listdir("/proc/self/task"))


# How each consumer reads a whole table: the pages of a mapped file are let go once the
# last cells are made, and the bytes that a table holds in memory of its own are kept.
READ_WHOLE = {
    "pyarrow": lambda t: pl.from_arrow(pa.table(t)),
    "polars_over_the_stream": pl.DataFrame,
    "to_polars": lambda t: t.to_polars(),
}
WIDE = grid_px(800, 1000, lambda i: None if i % 1013 else "x%d" % (i * 7 // 800_000))


@pytest.mark.parametrize("threads", ["1", "5"])
@pytest.mark.parametrize("source", ["path", "bytes"])
@pytest.mark.parametrize("read_whole", READ_WHOLE.values(), ids=READ_WHOLE.keys())
def test_a_read_table_lets_its_file_go_and_reads_again_the_same(read_whole, source, threads,
                                                                 tmp_path, monkeypatch):
    monkeypatch.setenv("CUBEFLAT_THREADS", threads)
    path = tmp_path / "wide.px"
    path.write_bytes(WIDE)  # over 2 MiB: a file that read() maps, or bytes it copies into pages of its own
    expected = pl.from_arrow(pa.table(cubeflat.read(WIDE)))
    t = cubeflat.read(path if source == "path" else path.read_bytes())
    if source == "path":
        assert resident_kib_of(path) > len(WIDE) // 2048  # read() counted the values
    first = read_whole(t)
    if source == "path":
        assert resident_kib_of(path) < len(WIDE) // 8192
    again = read_whole(t)
    for frame in (first, again, pl.DataFrame(t), t.to_polars()):
        assert frame.equals(expected)
    assert t.to_pandas()["value"].sum() == expected["value"].sum()
    assert t.metadata == cubeflat.read(WIDE).metadata  # copied from the text when asked


def test_a_selection_keeps_the_pages_of_the_file_that_it_read(tmp_path):
    # Letting go of them would cost a selected read of a few milliseconds about as much again.
    path = tmp_path / "wide.px"
    path.write_bytes(WIDE)
    t = cubeflat.read(path, where={"r": ["r799"]})  # the last row: every value before it counted
    frame = pl.DataFrame(t)
    assert frame.height == 1000
    assert frame.equals(pl.from_arrow(pa.table(cubeflat.read(WIDE))).filter(pl.col("r") == "r799"))
    assert resident_kib_of(path) > len(WIDE) // 2048


def test_a_stream_released_early_keeps_the_file_and_leaves_no_thread(tmp_path, monkeypatch):
    monkeypatch.setenv("CUBEFLAT_THREADS", "4")
    px = grid_px(1500, 1000, lambda i: None if i % 1013 else "x%d" % (i % 5))  # two batches
    path = tmp_path / "two_batches.px"
    path.write_bytes(px)
    t = cubeflat.read(path)
    expected = pl.from_arrow(pa.table(cubeflat.read(px)))
    before = threads_running()
    reader = pa.RecordBatchReader.from_stream(t)
    assert reader.read_next_batch().num_rows > 0
    reader.close()
    del reader
    gc.collect()
    assert threads_running() == before
    assert resident_kib_of(path) > len(px) // 2048  # not all of its cells were made
    assert pl.DataFrame(t).equals(expected)
    assert resident_kib_of(path) < len(px) // 8192
