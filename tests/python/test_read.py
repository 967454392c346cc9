"""read() and Table: typed columns through pyarrow, nanoarrow, polars, DuckDB and pandas,
the metadata, the sources and errors, and the same cells as the CSV."""

import ast
import csv
import io
import json
import math
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig
from dataclasses import dataclass

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import cubeflat
from conftest import EXAMPLE, TWO_LANGUAGES

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
pl = pytest.importorskip("polars")
duckdb = pytest.importorskip("duckdb")
pd = pytest.importorskip("pandas")
na = pytest.importorskip("nanoarrow")
from nanoarrow.c_array import c_array_view  # noqa: E402

CORPUS = pathlib.Path(__file__).resolve().parents[3] / "shared" / "corpus"
BATCH_ROWS = 1 << 20


@dataclass(frozen=True)
class Typed:
    """A PX table and, per `columns` choice, its column names and rows written by hand."""

    name: str
    px: bytes
    expected: dict  # columns -> (column names, rows as tuples)


SEX_AGE = Typed(
    "sex_age",
    b'STUB="sex";\nHEADING="age";\n'
    b'VALUES("sex")="men","women";\nVALUES("age")="young","old";\n'
    b'CODES("sex")="1","2";\n'
    b'DATA=\n5 "6" ".." -\n',
    {
        "labels": (
            ["sex", "age", "value", "symbol"],
            [("men", "young", 5.0, None), ("men", "old", 6.0, None),
             ("women", "young", None, ".."), ("women", "old", None, "-")],
        ),
        "codes": (
            ["sex", "age", "value", "symbol"],
            [("1", "young", 5.0, None), ("1", "old", 6.0, None),
             ("2", "young", None, ".."), ("2", "old", None, "-")],
        ),
        "both": (
            ["sex_code", "sex_label", "age_code", "age_label", "value", "symbol"],
            [("1", "men", "young", "young", 5.0, None), ("1", "men", "old", "old", 6.0, None),
             ("2", "women", "young", "young", None, ".."), ("2", "women", "old", "old", None, "-")],
        ),
    },
)

# Two positions share one label, the codes keep them apart; one dimension has no labels.
REPEATED = Typed(
    "repeated_labels",
    'STUB="område","total";\n'
    'VALUES("område")="Nord","Süd","Nord";\n'
    'CODES("område")="N1","S","N2";\n'
    "DATA=\n1.5 -2e3 0.1\n".encode(),
    {
        "labels": (
            ["område", "total", "value", "symbol"],
            [("Nord", "total", 1.5, None), ("Süd", "total", -2000.0, None), ("Nord", "total", 0.1, None)],
        ),
        "codes": (
            ["område", "total", "value", "symbol"],
            [("N1", "total", 1.5, None), ("S", "total", -2000.0, None), ("N2", "total", 0.1, None)],
        ),
        "both": (
            ["område_code", "område_label", "total_code", "total_label", "value", "symbol"],
            [("N1", "Nord", "total", "total", 1.5, None), ("S", "Süd", "total", "total", -2000.0, None),
             ("N2", "Nord", "total", "total", 0.1, None)],
        ),
    },
)

# No dimensions: one cell.
SCALAR = Typed(
    "no_dimensions",
    b'TITLE="one figure";\nDATA=\n"42"\n',
    {kind: (["value", "symbol"], [(42.0, None)]) for kind in ("labels", "codes", "both")},
)

TYPED = [SEX_AGE, REPEATED, SCALAR]
TYPED_COLUMNS = [(t, kind) for t in TYPED for kind in t.expected]
TYPED_IDS = [f"{t.name}-{kind}" for t, kind in TYPED_COLUMNS]


def rows_of(table):
    """The rows of a pyarrow table as tuples, in column order."""
    columns = [column.to_pylist() for column in table.columns]
    return list(zip(*columns))


@pytest.fixture(params=TYPED_COLUMNS, ids=TYPED_IDS)
def typed(request):
    table, kind = request.param
    names, rows = table.expected[kind]
    return cubeflat.read(table.px, columns=kind), names, rows


# --- every consumer sees the same columns ------------------------------------------------


def test_pyarrow_sees_the_columns_and_every_batch_is_valid(typed):
    t, names, rows = typed
    table = pa.table(t)
    assert table.column_names == names == t.column_names
    assert rows_of(table) == rows
    assert t.num_rows == len(rows)
    for name in names:
        field = table.schema.field(name)
        if name == "value":
            assert field.type == pa.float64() and field.nullable
        else:
            assert field.type == pa.dictionary(pa.int32(), pa.string())
            assert field.nullable == (name == "symbol")
    for batch in pa.RecordBatchReader.from_stream(t):
        batch.validate(full=True)


def test_nanoarrow_validates_every_batch_and_reads_the_rows(typed):
    t, names, rows = typed
    assert na.c_schema(t).n_children == len(names)
    batches = 0
    for array in na.c_array_stream(t):
        view = c_array_view(array)  # validates the buffers of every child and dictionary
        assert view.n_children == len(names)
        batches += 1
    assert batches == 1
    assert [tuple(row.values()) for row in na.Array(t).to_pylist()] == rows


def test_polars_takes_the_table_as_it_is(typed):
    t, names, rows = typed
    frame = pl.DataFrame(t)
    assert frame.columns == names
    assert frame.rows() == rows
    for name, dtype in frame.schema.items():
        assert dtype == (pl.Float64 if name == "value" else pl.Categorical)
    assert t.to_polars().equals(frame)


def test_duckdb_queries_a_python_variable(typed):
    t, names, rows = typed
    result = duckdb.sql("select * from t")
    assert result.columns == names
    assert result.fetchall() == rows
    numbers = [row[-2] for row in rows if row[-2] is not None]
    assert duckdb.sql("select count(*), sum(value) from t").fetchall() == [(len(rows), sum(numbers) if numbers else None)]


def test_pandas_gets_categories_and_floats(typed):
    t, names, rows = typed
    frame = t.to_pandas()
    assert list(frame.columns) == names
    for name in names:
        if name == "value":
            assert frame[name].dtype == "float64"
        else:
            assert isinstance(frame[name].dtype, pd.CategoricalDtype)
    expected_values = [row[-2] for row in rows]
    got_values = frame["value"].tolist()
    assert [None if math.isnan(v) else v for v in got_values] == expected_values
    assert [None if v is pd.NA or (isinstance(v, float) and math.isnan(v)) else v
            for v in frame["symbol"].astype(object).tolist()] == [row[-1] for row in rows]
    if hasattr(pd.DataFrame, "from_arrow"):
        assert pd.DataFrame.from_arrow(t)["value"].equals(frame["value"])


def test_to_arrow_is_the_pyarrow_table(typed):
    t, _, rows = typed
    assert rows_of(t.to_arrow()) == rows
    assert t.to_arrow().equals(pa.table(t))


# --- values and symbols ------------------------------------------------------------------

# token -> (value, symbol)
TOKENS = {
    "integer": (b"306443", (306443.0, None)),
    "quoted_number": (b'"5"', (5.0, None)),
    "quoted_negative_decimal": (b'"-1.25"', (-1.25, None)),
    "plus_sign": (b"+7", (7.0, None)),
    "exponent": (b"1.5E3", (1500.0, None)),
    "nearest_double": (b"0.30000000000000004441", (0.30000000000000004, None)),
    "overflow": (b"1e400", (math.inf, None)),
    "negative_zero": (b"-0.0", (-0.0, None)),
    "dot_quoted": (b'"."', (None, ".")),
    "dot_unquoted": (b".", (None, ".")),
    "two_dots_quoted": (b'".."', (None, "..")),
    "two_dots_unquoted": (b"..", (None, "..")),
    "three_dots": (b'"..."', (None, "...")),
    "four_dots": (b"....", (None, "....")),
    "five_dots": (b'"....."', (None, ".....")),
    "six_dots_unquoted": (b"......", (None, "......")),
    "nil_quoted": (b'"-"', (None, "-")),
    "nil_unquoted": (b"-", (None, "-")),
    "other_word": (b"n/a", (None, "n/a")),
    "quoted_word": (b'"x"', (None, "x")),
    "empty_quotes": (b'""', (None, "")),
    "infinity_word": (b"inf", (None, "inf")),
    "nan_word": (b"NaN", (None, "NaN")),
    "hexadecimal": (b"0x10", (None, "0x10")),
    "comma_decimal": (b'"1,5"', (None, "1,5")),
    "non_ascii_symbol": ("–".encode(), (None, "–")),
}


@pytest.mark.parametrize("token, expected", TOKENS.values(), ids=TOKENS.keys())
def test_a_value_token_is_a_number_or_a_symbol(token, expected):
    px = b'STUB="a";\nVALUES("a")="x","y";\nDATA=\n' + token + b" 1\n"
    table = pa.table(cubeflat.read(px))
    value, symbol = table["value"][0].as_py(), table["symbol"][0].as_py()
    assert (value, symbol) == expected
    if isinstance(value, float):
        assert math.copysign(1, value) == math.copysign(1, expected[0])
    assert (table["value"][1].as_py(), table["symbol"][1].as_py()) == (1.0, None)


def test_symbols_are_held_once_per_batch():
    px = b'STUB="a";\nVALUES("a")=' + b",".join(b'"%d"' % i for i in range(6)) + b';\nDATA=\n".." .. "-" .. 3 "-"\n'
    symbol = pa.table(cubeflat.read(px))["symbol"].chunk(0)
    assert symbol.dictionary.to_pylist() == ["..", "-"]
    assert symbol.indices.to_pylist() == [0, 0, 1, 0, None, 1]


# --- column names ------------------------------------------------------------------------

NAME_CLASHES = {
    "dimension_value": (['"value"'], "labels", ["value_2", "value", "symbol"]),
    "dimension_symbol_in_capitals": (['"SYMBOL"', '"b"'], "labels", ["SYMBOL_2", "b", "value", "symbol"]),
    "twice_the_same": (['"a"', '"a"'], "labels", ["a", "a_2", "value", "symbol"]),
    "case_only": (['"Region"', '"region"'], "codes", ["Region", "region_2", "value", "symbol"]),
    "both_kinds": (['"a"', '"a_code"'], "both", ["a_code", "a_label", "a_code_code", "a_code_label", "value", "symbol"]),
}


@pytest.mark.parametrize("dimensions, columns, names", NAME_CLASHES.values(), ids=NAME_CLASHES.keys())
def test_column_names_stay_unique_for_every_reader(dimensions, columns, names):
    px = b"STUB=" + ",".join(dimensions).encode() + b";\nDATA=\n1\n"
    t = cubeflat.read(px, columns=columns)
    assert t.column_names == names
    assert pa.table(t).column_names == names
    assert pl.DataFrame(t).columns == names
    assert duckdb.sql("select * from t").columns == names
    assert duckdb.sql("select value from t").fetchall() == [(1.0,)]


# --- tables that do not fill their cells --------------------------------------------------

BAD_TABLES = {
    "no_values": (b'STUB="a";\nVALUES("a")="x","y";\nDATA=\n', "The table holds 0 values for 2 cells"),
    "empty_data_line_and_semicolon": (b'STUB="a";\nDATA=\n;\n', "The table holds 0 values for 1 cells"),
    "too_few": (b'STUB="a";\nHEADING="b";\nVALUES("a")="x","y";\nVALUES("b")="p","q";\nDATA=\n1 2 3\n',
                "The table holds 3 values for 4 cells"),
    "too_many": (b'STUB="a";\nVALUES("a")="x";\nDATA=\n1 2\n', "The table holds 2 values for 1 cells"),
    "no_data_line": (b'STUB="a";\nVALUES("a")="x";\n', "DATA= section not found in PX file"),
    "empty_input": (b"", "DATA= section not found in PX file"),
}


@pytest.mark.parametrize("px, message", BAD_TABLES.values(), ids=BAD_TABLES.keys())
def test_a_table_that_does_not_fill_its_cells_is_refused(px, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        cubeflat.read(px)


# --- large tables, several batches ------------------------------------------------------


def big_px(rows, cols, symbol_every):
    """rows x cols cells of one or two bytes each; every symbol_every-th cell is a symbol."""
    values = b" ".join(b'".."' if i % symbol_every == 0 else b"%d" % (i % 10) for i in range(rows * cols))
    return (b'STUB="r";\nHEADING="c";\n'
            + b'VALUES("r")=' + b",".join(b'"r%d"' % i for i in range(rows)) + b";\n"
            + b'VALUES("c")=' + b",".join(b'"c%d"' % i for i in range(cols)) + b";\n"
            + b"DATA=\n" + values + b"\n")


@pytest.fixture(scope="module")
def big():
    rows, cols, every = 1100, 1000, 99991
    px = big_px(rows, cols, every)
    cells = rows * cols
    symbols = len(range(0, cells, every))
    total = sum(i % 10 for i in range(cells) if i % every != 0)
    return cubeflat.read(px), cells, symbols, total


def test_a_table_larger_than_one_batch_streams_in_batches(big):
    t, cells, symbols, total = big
    assert t.num_rows == cells > BATCH_ROWS
    lengths = []
    for batch in pa.RecordBatchReader.from_stream(t):
        batch.validate(full=True)
        lengths.append(batch.num_rows)
    assert lengths == [BATCH_ROWS, cells - BATCH_ROWS]
    table = pa.table(t)
    assert table["value"].null_count == symbols == table["symbol"].length() - table["symbol"].null_count
    assert pa.compute.sum(table["value"]).as_py() == total
    last = table.slice(cells - 1).to_pylist()[0]
    assert last == {"r": "r1099", "c": "c999", "value": float((cells - 1) % 10), "symbol": None}
    first_of_second = table.slice(BATCH_ROWS, 1).to_pylist()[0]
    assert first_of_second["r"] == "r%d" % (BATCH_ROWS // 1000) and first_of_second["c"] == "c%d" % (BATCH_ROWS % 1000)


def test_every_consumer_reads_a_table_of_several_batches(big):
    t, cells, symbols, total = big
    assert duckdb.sql("select count(*), sum(value), count(symbol) from t").fetchall() == [(cells, total, symbols)]
    frame = pl.DataFrame(t)
    assert frame.height == cells and frame["value"].sum() == total and frame["symbol"].drop_nulls().len() == symbols
    assert sum(c.length for c in na.c_array_stream(t)) == cells
    assert t.to_pandas()["value"].sum() == total


def test_to_pandas_gives_the_cells_that_the_stream_gives(big):
    t = big[0]
    frame = t.to_pandas()
    arrow = pa.table(t)
    assert list(frame.columns) == arrow.column_names
    assert frame["value"].to_numpy().tobytes() == arrow["value"].to_numpy(zero_copy_only=False).tobytes()
    for name in ("r", "c", "symbol"):
        column = frame[name]
        assert column.astype(object).where(column.notna(), None).tolist() == arrow[name].to_pylist()
    # pandas keeps the narrowest codes for its categories; they arrive at that width
    assert [str(frame[name].cat.codes.dtype) for name in ("r", "c", "symbol")] == ["int16", "int16", "int8"]


# --- the stream, called more than once ------------------------------------------------------


def test_each_stream_is_fresh_and_streams_interleave(big):
    t, cells, _, _ = big
    one = pa.RecordBatchReader.from_stream(t)
    first = one.read_next_batch()
    two = pa.RecordBatchReader.from_stream(t)
    assert two.read_next_batch().equals(first)
    rest_of_one = one.read_all()
    assert first.num_rows + rest_of_one.num_rows == cells
    assert two.read_all().equals(rest_of_one)


def test_a_stream_outlives_its_table_and_an_unused_capsule_is_released():
    reader = pa.RecordBatchReader.from_stream(cubeflat.read(SEX_AGE.px))
    unused = cubeflat.read(SEX_AGE.px).__arrow_c_stream__()
    assert type(unused).__name__ == "PyCapsule"
    del unused
    assert rows_of(reader.read_all()) == SEX_AGE.expected["labels"][1]


def test_capsules_carry_the_names_the_interface_asks_for():
    t = cubeflat.read(SEX_AGE.px)
    stream = t.__arrow_c_stream__()
    assert "arrow_array_stream" in repr(stream)
    assert "arrow_schema" in repr(t.__arrow_c_schema__())
    assert pa.schema(t) == pa.table(t).schema
    requested = pa.schema(t).__arrow_c_schema__()
    assert pa.RecordBatchReader._import_from_c_capsule(t.__arrow_c_stream__(requested)).schema == pa.schema(t)


def test_duckdb_can_query_one_table_many_times():
    t = cubeflat.read(SEX_AGE.px)
    for _ in range(3):
        assert duckdb.sql("select sum(value) from t where sex = 'men'").fetchall() == [(11.0,)]
    assert duckdb.sql("select a.sex, b.age from t a join t b on a.value = b.value").fetchall() == [
        ("men", "young"), ("men", "old")]


# --- sources -------------------------------------------------------------------------------


class Reader:
    def __init__(self, data):
        self.data = data

    def read(self):
        return self.data


SOURCES = {
    "str_path": lambda path, data: str(path),
    "pathlib_path": lambda path, data: path,
    "bytes": lambda path, data: data,
    "bytearray": lambda path, data: bytearray(data),
    "memoryview": lambda path, data: memoryview(data),
    "bytes_io": lambda path, data: io.BytesIO(data),
    "binary_file": lambda path, data: open(path, "rb"),
    "reader_returning_bytearray": lambda path, data: Reader(bytearray(data)),
    "memoryview_of_a_slice": lambda path, data: memoryview(b"junk" + data)[4:],
}


@pytest.mark.parametrize("make_source", SOURCES.values(), ids=SOURCES.keys())
def test_every_kind_of_source_reads_the_same_table(make_source, tmp_path):
    path = tmp_path / "table.px"
    path.write_bytes(SEX_AGE.px)
    source = make_source(path, SEX_AGE.px)
    try:
        assert rows_of(pa.table(cubeflat.read(source))) == SEX_AGE.expected["labels"][1]
    finally:
        if hasattr(source, "close"):
            source.close()


SOURCE_ERRORS = {
    "missing_file": (lambda tmp: str(tmp / "missing.px"), FileNotFoundError, "missing.px"),
    "directory": (lambda tmp: tmp, IsADirectoryError, None),
    "nul_in_path": (lambda tmp: "a\0b.px", ValueError, "NUL"),
    "text_reader": (lambda tmp: io.StringIO("DATA=\n1\n"), TypeError, "read\\(\\) returned str, not bytes"),
    "integer": (lambda tmp: 42, TypeError, "not int"),
    "memoryview_with_gaps": (lambda tmp: memoryview(SEX_AGE.px)[::2], BufferError, None),
}


@pytest.mark.parametrize("make_source, error, message", SOURCE_ERRORS.values(), ids=SOURCE_ERRORS.keys())
def test_a_source_that_cannot_be_read_raises(make_source, error, message, tmp_path):
    with pytest.raises(error, match=message):
        cubeflat.read(make_source(tmp_path))


def test_columns_and_arguments_are_checked():
    with pytest.raises(ValueError, match="columns must be"):
        cubeflat.read(SEX_AGE.px, columns="label")
    with pytest.raises(TypeError):
        cubeflat.read(SEX_AGE.px, "labels")  # columns is keyword-only
    with pytest.raises(TypeError):
        cubeflat.Table()


# --- code pages --------------------------------------------------------------------------

CODE_PAGES = {
    "utf8_as_it_is": ('STUB="Ort";\nVALUES("Ort")="Zürich","Genève";\nDATA=\n1 2\n'.encode(), None, ["Zürich", "Genève"]),
    "codepage_statement": ('CODEPAGE="windows-1252";\nSTUB="Ort";\nVALUES("Ort")="Zürich","€ zone";\nDATA=\n1 2\n'.encode("cp1252"), None,
                           ["Zürich", "€ zone"]),
    "iso_8859_15": ('CODEPAGE="iso-8859-15";\nSTUB="Ort";\nVALUES("Ort")="Zürich","€ zone";\nDATA=\n1 2\n'.encode("iso-8859-15"), None,
                    ["Zürich", "€ zone"]),
    "encoding_argument_wins": ('CODEPAGE="iso-8859-1";\nSTUB="Ort";\nVALUES("Ort")="Zürich","€ zone";\nDATA=\n1 2\n'.encode("cp1252"),
                               "cp1252", ["Zürich", "€ zone"]),
    "encoding_argument_for_utf8": ('STUB="Ort";\nVALUES("Ort")="Zürich","Genève";\nDATA=\n1 2\n'.encode(), "utf-8",
                                   ["Zürich", "Genève"]),
}


@pytest.mark.parametrize("px, encoding, labels", CODE_PAGES.values(), ids=CODE_PAGES.keys())
def test_text_is_decoded_by_its_code_page(px, encoding, labels):
    t = cubeflat.read(px, encoding=encoding)
    assert t.dimensions[0]["labels"] == labels
    assert pa.table(t)["Ort"].to_pylist() == labels


UNDECODABLE = {
    "codepage_statement": (b'CODEPAGE="windows-1252";\nSTUB="a";\nVALUES("a")="x\x81";\nDATA=\n1\n', None,
                           "Byte 0x81 on line 3 does not decode as windows-1252"),
    "encoding_argument": (b'STUB="a";\n\nVALUES("a")="caf\xe9";\nDATA=\n1\n', "utf-8",
                          "Byte 0xE9 on line 3 does not decode as utf-8"),
    "encoding_argument_cr_line_ends": (b'STUB="a";\r\rVALUES("a")="caf\xe9";\rDATA=\r1\r', "utf-8",
                                       "Byte 0xE9 on line 3 does not decode as utf-8"),
    "encoding_argument_crlf_line_ends": (b'STUB="a";\r\n\r\nVALUES("a")="caf\xe9";\r\nDATA=\r\n1\r\n', "utf-8",
                                         "Byte 0xE9 on line 3 does not decode as utf-8"),
}


@pytest.mark.parametrize("px, encoding, message", UNDECODABLE.values(), ids=UNDECODABLE.keys())
def test_a_byte_that_does_not_decode_names_its_line(px, encoding, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        cubeflat.read(px, encoding=encoding)


def test_an_unknown_encoding_is_a_lookup_error():
    with pytest.raises(LookupError):
        cubeflat.read(SEX_AGE.px, encoding="no-such-codec")


# --- languages ---------------------------------------------------------------------------


LANGUAGES = {
    "default": (None, ["region", "sex", "value", "symbol"], ("South", "men"), "Population"),
    "default_by_name": ("en", ["region", "sex", "value", "symbol"], ("South", "men"), "Population"),
    "swedish": ("sv", ["region_sv", "kön", "value", "symbol"], ("Söder", "män"), "Folkmängd"),
}


@pytest.mark.parametrize("language, names, third_row, title", LANGUAGES.values(), ids=LANGUAGES.keys())
def test_a_multilingual_table_reads_in_each_language(language, names, third_row, title):
    t = cubeflat.read(TWO_LANGUAGES, language=language, columns="labels")
    assert t.column_names == names
    assert rows_of(pa.table(t))[2] == (*third_row, 3.0, None)
    assert t.metadata["TITLE"] == title
    assert t.metadata["UNITS"] == "persons"  # a statement that the language does not repeat
    codes = cubeflat.read(TWO_LANGUAGES, language=language, columns="codes")
    assert rows_of(pa.table(codes))[2][0] == "S"  # codes are not translated


UNKNOWN_LANGUAGES = {
    "not_listed": (TWO_LANGUAGES, "de", 'Unknown language "de": the table\'s languages are "en", "sv"'),
    "no_languages_at_all": (SEX_AGE.px, "en", 'Unknown language "en": the table names no languages'),
}


@pytest.mark.parametrize("px, language, message", UNKNOWN_LANGUAGES.values(), ids=UNKNOWN_LANGUAGES.keys())
def test_an_unknown_language_names_those_the_table_has(px, language, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        cubeflat.read(px, language=language)


# --- metadata and dimensions ------------------------------------------------------------------

METADATA_PX = (
    'CHARSET="ANSI";\nDECIMALS=1;\nTITLE="Population by region "\n"and year";\n'
    'CONTENTS="Population";\nUNITS="persons";\nUNITS("Population")="persons, thousands";\n'
    'SOURCE="Statistics Office";\nLAST-UPDATED="20240115 09:30";\n'
    'STUB="region";\nHEADING="year";\n'
    'VALUES("region")="North";\nVALUES("year")="2020","2021";\n'
    'TIMEVAL("year")=TLIST(A1),"2020","2021";\n'
    'NOTE("region")="Borders of 2020; after the reform";\n'
    'PRECISION("region","North")=2;\nVALUENOTE("region","North")="Estimate";\n'
    'TITLE="A second title";\nKEYS("region")=VALUES;\n'
    'DATA=\n"North",1 2\n'
).encode()


def test_metadata_is_a_plain_dict_of_the_statements():
    assert cubeflat.read(METADATA_PX).metadata == {
        "CHARSET": "ANSI",
        "DECIMALS": "1",
        "TITLE": "Population by region and year",
        "CONTENTS": "Population",
        "UNITS": {"": "persons", "Population": "persons, thousands"},
        "SOURCE": "Statistics Office",
        "LAST-UPDATED": "20240115 09:30",
        "STUB": ["region"],
        "HEADING": ["year"],
        "VALUES": {"region": ["North"], "year": ["2020", "2021"]},
        "TIMEVAL": {"year": ["TLIST(A1)", "2020", "2021"]},
        "NOTE": {"region": "Borders of 2020; after the reform"},
        "PRECISION": {"region": {"North": "2"}},
        "VALUENOTE": {"region": {"North": "Estimate"}},
        "KEYS": {"region": "VALUES"},
    }


# Names and list items in the metadata are trimmed as the table's own names and labels are,
# a quoted empty label is a position there too, and a sub-key may hold an "=".
TRIMMED_METADATA_PX = (
    b'STUB="region ";\nHEADING=" sexo ";\nVALUES("region")=" North ","",,"South";\n'
    b'VALUES("sexo ")="men","women";\nCODES("region")="N"," ","S";\n'
    b'NOTE("x=y")="a = b";\nTIMEVAL("sexo")=TLIST(A1), "2020" ;\nDATA=\n1 2 3 4 5 6\n'
)


def test_metadata_names_and_items_are_trimmed_as_the_table_trims_them():
    t = cubeflat.read(TRIMMED_METADATA_PX)
    metadata = t.metadata
    assert metadata["STUB"] == ["region"] and metadata["HEADING"] == ["sexo"]
    assert metadata["VALUES"] == {"region": ["North", "", "South"], "sexo": ["men", "women"]}
    assert metadata["CODES"] == {"region": ["N", "", "S"]}
    assert metadata["NOTE"] == {"x=y": "a = b"}
    assert metadata["TIMEVAL"] == {"sexo": ["TLIST(A1)", "2020"]}
    # every listed name looks up its own lists
    for name in metadata["STUB"] + metadata["HEADING"]:
        assert metadata["VALUES"][name] == next(d["labels"] for d in t.dimensions if d["name"] == name)
    assert t.dimensions[0]["codes"] == ["N", "", "S"]
    assert pa.table(t).column("region").to_pylist() == ["North"] * 2 + [""] * 2 + ["South"] * 2


KEYS_ROWS_PX = (
    b'STUB="sex","age";\nHEADING="year";\nVALUES("sex")="men","women";\n'
    b'VALUES("age")=" young ","old";\nVALUES("year")="2020","2021";\n'
    b'KEYS("sex")=VALUES;\nKEYS("age")=VALUES;\nDATA=\n'
)


@pytest.mark.parametrize(
    "rows, message",
    [
        (b'"men","young",1 2\n"women","old",3 4\n"men"," young ",5 6\n',
         'line 11: the row "men","young" repeats the keys of an earlier row'),
        (b'"men","old",1 2\n"men","old",3 4\n',
         'line 10: the row "men","old" repeats the keys of an earlier row'),
    ],
    ids=["trimmed-keys-alike", "next-row"],
)
def test_a_keys_row_that_repeats_earlier_keys_is_refused(rows, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        cubeflat.read(KEYS_ROWS_PX + rows)


def test_keys_rows_are_trimmed_as_list_items():
    t = cubeflat.read(KEYS_ROWS_PX + b'" men ","young ",1 2\n')
    assert pa.table(t).to_pylist() == [
        {"sex": "men", "age": "young", "year": "2020", "value": 1.0, "symbol": None},
        {"sex": "men", "age": "young", "year": "2021", "value": 2.0, "symbol": None},
    ]


LANGUAGE_METADATA = (
    'LANGUAGE="en";\nLANGUAGES="en","sv";\n'
    'TITLE="Population";\nTITLE[sv]="Folkmängd";\nNOTE[en]="Only tagged";\n'
    'UNITS("Population")="persons";\nUNITS[sv]("Folkmängd")="personer";\n'
    'CONTACT[en]="tagged loses";\nCONTACT="untagged wins";\n'
    'STUB="a";\nDATA=\n1\n'
).encode()

METADATA_LANGUAGES = {
    # The default language: untagged statements, and tagged ones where no untagged one is.
    "default": (None, {"TITLE": "Population", "NOTE": "Only tagged", "UNITS": {"Population": "persons"},
                       "CONTACT": "untagged wins"}),
    # Another language: its statements replace the untagged ones keyword by keyword.
    "swedish": ("sv", {"TITLE": "Folkmängd", "UNITS": {"Folkmängd": "personer"}, "CONTACT": "untagged wins"}),
}


@pytest.mark.parametrize("language, expected", METADATA_LANGUAGES.values(), ids=METADATA_LANGUAGES.keys())
def test_metadata_follows_the_language(language, expected):
    metadata = cubeflat.read(LANGUAGE_METADATA, language=language).metadata
    assert {k: metadata.get(k) for k in expected} == expected
    assert ("NOTE" in metadata) == (language is None)


def test_metadata_is_a_fresh_dict_each_time():
    t = cubeflat.read(METADATA_PX)
    t.metadata["TITLE"] = "changed"
    assert t.metadata["TITLE"] == "Population by region and year"


def test_dimensions_give_name_place_labels_and_codes():
    px = (b'HEADING="year";\nSTUB="region","total";\nVALUES("year")="2020","2021";\n'
          b'VALUES("region")="North","South";\nCODES("region")="N","S";\nDATA=\n1 2 3 4\n')
    plain = ("name", "place", "labels", "codes")
    assert [{k: d[k] for k in plain} for d in cubeflat.read(px).dimensions] == [  # the stub first
        {"name": "region", "place": "stub", "labels": ["North", "South"], "codes": ["N", "S"]},
        {"name": "total", "place": "stub", "labels": ["total"], "codes": ["total"]},
        {"name": "year", "place": "heading", "labels": ["2020", "2021"], "codes": ["2020", "2021"]},
    ]
    # A table that says nothing more gives the keys of its meaning empty.
    region = cubeflat.read(px).dimensions[0]
    assert {k: region[k] for k in region if k not in plain} == {
        "time_unit": None, "units": None, "refperiod": None, "baseperiod": None, "last_updated": None,
        "contact": None, "precision": [None, None], "valuenotes": [None, None],
        "valuenotesx": [None, None], "elimination": None}


def test_the_example_table_reads_with_its_metadata():
    t = cubeflat.read(EXAMPLE)
    assert repr(t) == "<cubeflat.Table: 18 rows, 3 dimensions>"
    assert t.metadata["TITLE"] == "Population by region, sex and year"
    assert t.metadata["UNITS"] == "persons"
    assert t.metadata["LAST-UPDATED"] == "20240115 09:30"
    frame = t.to_pandas()
    assert frame["value"].isna().sum() == 2
    assert frame.groupby("sex", observed=True)["value"].sum().to_dict() == {
        "men": 14950 + 15020 + 15107 + 6016890 + 6034567 + 6061234 + 781234 + 785678,
        "women": 15130 + 15212 + 15301 + 6290012 + 6312345 + 6340120 + 790123 + 794567,
    }


def test_the_stub_describes_read_and_table_as_the_module_has_them():
    stub = pathlib.Path(cubeflat.__file__).with_name("__init__.pyi")
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    (read,) = [node for node in tree.body if isinstance(node, ast.FunctionDef) and node.name == "read"]
    assert [a.arg for a in read.args.args] == ["source"]
    assert [a.arg for a in read.args.kwonlyargs] == ["columns", "language", "encoding", "max_metadata", "where",
                                                     "select", "time", "units", "notes"]
    assert [ast.literal_eval(d) for d in read.args.kw_defaults] == ["labels", None, None, 256 << 20, None, None,
                                                                    "text", False, False]
    assert cubeflat.read.__doc__.startswith(
        "read(source: object, *, columns: str = 'labels', language: str | None = None, "
        "encoding: str | None = None, max_metadata: int = 268435456, where: object = None, "
        "select: collections.abc.Sequence[str] | None = None, time: str = 'text', units: bool = False, "
        "notes: bool = False) -> cubeflat.Table\n")
    (table,) = [node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "Table"]
    in_stub = {node.name for node in table.body if isinstance(node, ast.FunctionDef)}
    in_module = {name for name in vars(cubeflat.Table) if not name.startswith("_")}
    assert in_stub == in_module | {"__arrow_c_stream__", "__arrow_c_schema__"}


def test_the_readme_example_runs():
    root = EXAMPLE.parents[1]
    readme = (root / "README.md").read_text(encoding="utf-8")
    section = readme[readme.index("## Typed tables"):]
    code = section[section.index("```python\n") + len("```python\n"):section.index("```\n", section.index("```python"))]
    assert len(code.splitlines()) == 5
    out = subprocess.run([sys.executable, "-c", code], cwd=root, capture_output=True, text=True, check=True).stdout
    assert out.startswith("Population by region, sex and year\nPopulation\npersons\nMade-up figures")
    assert "12346912.0" in out  # Île-de-France in 2022: 6034567 + 6312345


# --- Parquet ----------------------------------------------------------------------------------


def test_parquet_keeps_dictionaries_values_and_metadata(tmp_path, big):
    path = tmp_path / "table.parquet"
    t = cubeflat.read(METADATA_PX)
    t.to_parquet(path)
    back = pq.read_table(path)
    assert back.equals(pa.table(t))
    assert back.schema.field("region").type == pa.dictionary(pa.int32(), pa.string())
    stored = {k.decode(): v.decode() for k, v in pq.read_metadata(path).metadata.items() if k != b"ARROW:schema"}
    assert stored["TITLE"] == "Population by region and year"
    assert json.loads(stored["UNITS"]) == {"": "persons", "Population": "persons, thousands"}
    assert json.loads(stored["VALUES"]) == {"region": ["North"], "year": ["2020", "2021"]}

    several = tmp_path / "big.parquet"
    big[0].to_parquet(str(several))
    assert pq.read_table(several).equals(pa.table(big[0]))


# --- lazy imports ------------------------------------------------------------------------------

MISSING = {
    "to_arrow": ("pyarrow", lambda t, tmp: t.to_arrow(), ".[arrow]"),
    "to_parquet": ("pyarrow", lambda t, tmp: t.to_parquet(tmp / "x.parquet"), ".[arrow]"),
    "to_pandas_without_pandas": ("pandas", lambda t, tmp: t.to_pandas(), ".[pandas]"),
    "to_pandas_without_numpy": ("numpy", lambda t, tmp: t.to_pandas(), ".[pandas]"),
    "to_polars": ("polars", lambda t, tmp: t.to_polars(), ".[polars]"),
}


@pytest.mark.parametrize("module, call, extra", MISSING.values(), ids=MISSING.keys())
def test_a_missing_library_names_the_extra_to_install(module, call, extra, monkeypatch, tmp_path):
    t = cubeflat.read(SEX_AGE.px)
    monkeypatch.setitem(sys.modules, module, None)  # makes `import module` fail
    with pytest.raises(ImportError, match=re.escape(f"pip install '{extra}' in its checkout")):
        call(t, tmp_path)


def test_to_pandas_needs_no_pyarrow():
    code = (
        "import sys\n"
        "sys.modules['pyarrow'] = None\n"
        "import cubeflat, pandas\n"
        f"frame = cubeflat.read({SEX_AGE.px!r}).to_pandas()\n"
        "print(frame.shape, frame['value'].sum(), 'pyarrow' in sys.modules and sys.modules['pyarrow'] is not None)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    expected = cubeflat.read(SEX_AGE.px).to_pandas()
    assert out == f"{expected.shape} {expected['value'].sum()} False\n"


def test_cubeflat_imports_no_data_library_itself():
    code = (
        "import sys, cubeflat\n"
        f"t = cubeflat.read({SEX_AGE.px!r})\n"
        "t.num_rows; t.metadata; t.dimensions; t.__arrow_c_stream__(); t.__arrow_c_schema__()\n"
        "print([m for m in ('pyarrow', 'polars', 'pandas', 'duckdb', 'numpy', 'nanoarrow') if m in sys.modules])\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out == "[]\n"


# --- the same cells as the CSV -----------------------------------------------------------------

NUMBER = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?", re.ASCII)


def typed_from_csv_token(field):
    """What a CSV value field stands for in the typed table: (value, symbol)."""
    text = "." if field == "" else field.strip(' ";')  # a lone dot is written as an empty field
    if NUMBER.fullmatch(text):
        return float(text), None
    return None, text


def compare_with_csv(t, csv_text):
    """Every cell of `t` (read with columns="both") against the CSV with codes and labels."""
    lines = list(csv.reader(io.StringIO(csv_text)))
    body = lines[1:]
    table = pa.table(t)
    assert table.num_rows == len(body)
    got = rows_of(table)
    for number, (row, line) in enumerate(zip(got, body)):
        if len(row) == 2:  # without dimensions every CSV line starts with one empty field
            assert line[:-1] == [""]
        else:
            assert list(row[:-2]) == line[:-1], f"row {number}"
        assert row[-2:] == typed_from_csv_token(line[-1]), f"row {number}: {line[-1]!r}"


def csv_of(px, include_codes=True, include_labels=True):
    out = io.BytesIO()
    cubeflat.convert(io.BytesIO(px), out, include_codes, include_labels)
    return out.getvalue().decode("utf-8")


LABEL = st.text(alphabet="abcxyzÅéø 0123,-.", min_size=1, max_size=6).map(str.strip).filter(lambda s: s.strip('.,-'))
SYMBOL_TOKENS = ['"."', ".", '".."', "..", '"..."', "....", '"....."', "......", '"-"', "-", '"x"', "n.a", '""']


@st.composite
def generated_tables(draw):
    dims = draw(st.integers(0, 3))
    names = [f"d{i}" for i in range(dims)]
    px = ""
    if dims:
        cut = draw(st.integers(0, dims))
        if cut:
            px += "STUB=" + ",".join(f'"{n}"' for n in names[:cut]) + ";\n"
        if cut < dims:
            px += "HEADING=" + ",".join(f'"{n}"' for n in names[cut:]) + ";\n"
    cells = 1
    for name in names:
        has_labels = draw(st.booleans())
        size = draw(st.integers(1, 4)) if has_labels else 1  # no labels: one position
        cells *= size
        if has_labels:
            labels = draw(st.lists(LABEL, min_size=size, max_size=size))  # labels may repeat
            px += f'VALUES("{name}")=' + ",".join(f'"{label}"' for label in labels) + ";\n"
        if draw(st.booleans()):
            px += f'CODES("{name}")=' + ",".join(f'"c{i}"' for i in range(size)) + ";\n"
    number = st.one_of(
        st.integers(-10**20, 10**20).map(str),
        st.floats(allow_nan=False, allow_infinity=False).map(repr).filter(NUMBER.fullmatch),
        st.sampled_from(["1e400", "-1e-400", "+3", ".5", "5.", "007"]),
    )
    token = st.one_of(number, number.map(lambda n: f'"{n}"'), st.sampled_from(SYMBOL_TOKENS))
    values = draw(st.lists(token, min_size=cells, max_size=cells))
    separators = draw(st.lists(st.sampled_from([" ", "  ", "\n", "\t", "\r\n"]), min_size=cells, max_size=cells))
    data = "".join(v + s for v, s in zip(values, separators))
    return (px + "DATA=\n" + data + ";\n").encode()


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(generated_tables())
def test_generated_tables_hold_the_cells_of_their_csv(px):
    compare_with_csv(cubeflat.read(px, columns="both"), csv_of(px))
    for columns, flags in (("labels", (False, True)), ("codes", (True, False))):
        t = cubeflat.read(px, columns=columns)
        lines = list(csv.reader(io.StringIO(csv_of(px, *flags))))[1:]
        dimension_fields = [line[:-1] if t.dimensions else [] for line in lines]
        assert [list(row[:-2]) for row in rows_of(pa.table(t))] == dimension_fields


def _find_cli():
    beside = pathlib.Path(sysconfig.get_path("scripts")) / "cubeflat"
    if os.environ.get("CUBEFLAT_CLI"):
        return os.environ["CUBEFLAT_CLI"]
    return str(beside) if beside.is_file() else shutil.which("cubeflat")


CORPUS_TABLES = sorted(p for p in CORPUS.glob("*") if p.suffix.lower() == ".px") if CORPUS.is_dir() else []


@pytest.mark.skipif(not CORPUS_TABLES, reason="the corpus of published tables is not here")
@pytest.mark.skipif(_find_cli() is None, reason="cubeflat command not found")
@pytest.mark.parametrize("path", CORPUS_TABLES, ids=[p.name for p in CORPUS_TABLES])
def test_every_corpus_table_holds_the_cells_of_its_csv(path):
    converted = subprocess.run([_find_cli(), "--utf8", "--codes", str(path), "-"], capture_output=True, check=True)
    csv_text = converted.stdout.decode("utf-8")
    compare_with_csv(cubeflat.read(path, columns="both"), csv_text)
