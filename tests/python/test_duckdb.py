"""The DuckDB extension: read_px and px_metadata give what cubeflat.read gives, in every
DuckDB that loads it (the one installed here, the oldest supported, the shell), and its
failures are DuckDB errors with cubeflat's messages."""

import importlib.metadata
import json
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import threading

import pytest

import cubeflat
from conftest import TWO_LANGUAGES

duckdb = pytest.importorskip("duckdb")
pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

CORPUS = pathlib.Path(__file__).resolve().parents[3] / "shared" / "corpus"
EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "population.px"


def sql_text(text):
    return "'" + str(text).replace("'", "''") + "'"


def read_px_call(path, **options):
    named = "".join(f', "{k}" := {v if k == "where" else sql_text(v)}' for k, v in options.items() if v is not None)
    return f"read_px({sql_text(path)}{named})"


# Another build of the extension to test, such as one with sanitizers (scripts/test).
OTHER_BUILD = os.environ.get("CUBEFLAT_DUCKDB_EXTENSION")


@pytest.fixture
def con():
    connection = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    if OTHER_BUILD:
        connection.execute(f"LOAD {sql_text(OTHER_BUILD)}")
    else:
        cubeflat.load_duckdb(connection)
    yield connection
    connection.close()


def expected(path, **options):
    """Column names and rows as cubeflat.read gives them."""
    table = pa.table(cubeflat.read(path, **options))
    return table.column_names, [tuple(row.values()) for row in table.to_pylist()]


def read_with_duckdb(con, path, **options):
    relation = con.execute(f"select * from {read_px_call(path, **options)}")
    return [d[0] for d in relation.description], relation.fetchall()


def plain_columns(table):
    """Names and columns of an Arrow table, dictionary columns as their strings."""
    columns = []
    for column in table.columns:
        column = column.combine_chunks()
        columns.append(column.cast(pa.string()) if pa.types.is_dictionary(column.type) else column)
    return table.column_names, columns


def same_table_as_read(con, path, order_by=None, query=None, **options):
    """read_px (or `query`) equals cubeflat.read column by column, compared as Arrow arrays."""
    if query is None:
        query = f"select * from {read_px_call(path, **options)}" + (f" order by {order_by}" if order_by else "")
    relation = con.sql(query)
    got = relation.to_arrow_table() if hasattr(relation, "to_arrow_table") else relation.arrow()
    names, columns = plain_columns(got)
    wanted_names, wanted = plain_columns(pa.table(cubeflat.read(path, **options)))
    assert names == wanted_names, path
    for name, column, wanted_column in zip(names, columns, wanted):
        assert column.equals(wanted_column), (path, name)


def write(tmp_path, px, name="t.px"):
    path = tmp_path / name
    path.write_bytes(px)
    return str(path)


# --- loading ----------------------------------------------------------------------------------


def test_the_package_ships_the_extension_with_its_footer():
    data = pathlib.Path(cubeflat.duckdb_extension).read_bytes()
    footer = data[-512:]
    fields = [footer[i * 32:(i + 1) * 32].rstrip(b"\0").decode() for i in range(8)]
    assert fields[7] == "4"  # the magic field, written last
    assert fields[5] == "v1.2.0"  # the stable C API version
    assert fields[3] == "C_STRUCT"
    assert fields[4] == "v" + importlib.metadata.version("cubeflat")
    assert fields[6] == duckdb.connect().execute("pragma platform").fetchone()[0]
    assert data[-512 - 22:-512] == b"\x00\x93\x04\x10duckdb_signature\x80\x04"
    assert footer[256:] == b"\0" * 256  # unsigned
    older = pathlib.Path(cubeflat.duckdb_extension).parent / "linux_amd64_gcc4" / "cubeflat.duckdb_extension"
    if fields[6] == "linux_amd64":  # DuckDB 1.2's name of the same platform, on the same library
        twin = older.read_bytes()
        assert twin[:-512] == data[:-512]
        assert twin[-512 + 6 * 32:-512 + 7 * 32].rstrip(b"\0") == b"linux_amd64_gcc4"


def test_a_connection_without_unsigned_extensions_is_told_how_to_open_one():
    connection = duckdb.connect()
    with pytest.raises(PermissionError, match=r'allow_unsigned_extensions": "true"'):
        cubeflat.load_duckdb(connection)


def test_load_by_path_gives_both_functions():
    connection = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    connection.execute(f"LOAD {sql_text(cubeflat.duckdb_extension)}")
    assert connection.execute(f"select count(*) from read_px({sql_text(EXAMPLE)})").fetchone() == (18,)
    assert connection.execute(f"select count(*) > 0 from px_metadata({sql_text(EXAMPLE)})").fetchone() == (True,)


# --- the same table as cubeflat.read ------------------------------------------------------------

KEYS = (
    b'STUB="region","sex";\nHEADING="year";\n'
    b'VALUES("region")="North","South","East";\nCODES("region")="N","S","E";\n'
    b'VALUES("sex")="men","women";\nVALUES("year")="2020","2021";\n'
    b'KEYS("region")=CODES;\nKEYS("sex")=VALUES;\n'
    b'DATA=\n"E","women",1,2\n"N","men",".." 4\n"S","women",5,"-"\n'
)

SYMBOLS = (
    b'STUB="a";\nHEADING="b";\nVALUES("a")="x","y","z";\nVALUES("b")="p","q";\n'
    b'DATA=\n1.5 ".." "-"\n. -2e3 "12"\n'
)

# Labels that repeat, in an order that is not alphabetical: the ENUM keeps the table's order.
REPEATED = (
    b'STUB="month";\nHEADING="kind";\nVALUES("month")="Mar","Jan","Feb","Jan";\n'
    b'VALUES("kind")="b","a";\nCODES("month")="3","1","2","1b";\n'
    b"DATA=\n1 2 3 4 5 6 7 8\n"
)

NAME_CLASHES = b'STUB="value","Symbol","a","a";\nVALUES("a")="x","y";\nDATA=\n1 2 3 4\n'

CP1252 = b'CODEPAGE="windows-1252";\nSTUB="region";\nVALUES("region")="\xc5land","M\xfcnchen";\nDATA=\n1 2\n'

NO_LABELS = b'STUB="a";\nHEADING="b";\nVALUES("b")="p","q","r";\nDATA=\n1 2 3\n'


def many_cells(rows, cols, symbol_every=97):
    values = b"\n".join(
        b" ".join(b'".."' if (r * cols + c) % symbol_every == 0 else b"%d.%d" % (r, c) for c in range(cols))
        for r in range(rows))
    return (b'STUB="r";\nHEADING="c";\n'
            + b'VALUES("r")=' + b",".join(b'"r%d"' % i for i in range(rows)) + b";\n"
            + b'VALUES("c")=' + b",".join(b'"c%d"' % i for i in range(cols)) + b";\n"
            + b"DATA=\n" + values + b"\n")


def many_keys_rows(rows):
    """A KEYS table of `rows` rows of two cells each, every third row left out."""
    kept = [r for r in range(rows) if r % 3 != 1]
    return (b'STUB="r";\nHEADING="h";\n'
            + b'VALUES("r")=' + b",".join(b'"r%d"' % i for i in range(rows)) + b";\n"
            + b'VALUES("h")="a","b";\nKEYS("r")=VALUES;\nDATA=\n'
            + b"".join(b'"r%d",%d,".."\n' % (r, r) if r % 5 == 0 else b'"r%d",%d,%d.5\n' % (r, r, r) for r in kept))


GENERATED = {
    "example": (EXAMPLE.read_bytes(), {}),
    "codes": (EXAMPLE.read_bytes(), {"columns": "codes"}),
    "both": (REPEATED, {"columns": "both"}),
    "repeated_labels": (REPEATED, {}),
    "default_language": (TWO_LANGUAGES, {}),
    "default_language_by_name": (TWO_LANGUAGES, {"language": "en"}),
    "swedish": (TWO_LANGUAGES, {"language": "sv"}),
    "keys": (KEYS, {}),
    "keys_codes": (KEYS, {"columns": "both"}),
    "symbols": (SYMBOLS, {}),
    "name_clashes": (NAME_CLASHES, {}),
    "code_page": (CP1252, {}),
    "no_labels": (NO_LABELS, {}),
    "several_blocks": (many_cells(700, 300), {}),
    "keys_several_chunks": (many_keys_rows(6000), {}),
}


@pytest.mark.parametrize("px, options", GENERATED.values(), ids=GENERATED.keys())
def test_read_px_gives_the_cells_of_cubeflat_read_in_order(con, tmp_path, px, options):
    path = write(tmp_path, px)
    if len(px) < 10_000:
        assert read_with_duckdb(con, path, **options) == expected(path, **options)
    same_table_as_read(con, path, **options)


def test_dimension_columns_are_enums_in_the_tables_order(con, tmp_path):
    path = write(tmp_path, REPEATED)
    types = dict(con.execute(f"select column_name, column_type from (describe from {read_px_call(path)})").fetchall())
    assert types == {"month": "ENUM('Mar', 'Jan', 'Feb')", "kind": "ENUM('b', 'a')",
                     "value": "DOUBLE", "symbol": "VARCHAR"}
    grouped = con.execute(f"select month, sum(value) from {read_px_call(path)} group by 1 order by 1").fetchall()
    assert grouped == [("Mar", 3.0), ("Jan", 22.0), ("Feb", 11.0)]


def test_projection_reads_only_the_columns_asked_for(con, tmp_path):
    path = write(tmp_path, many_cells(300, 50))
    names, rows = expected(path)
    by_name = {name: [row[i] for row in rows] for i, name in enumerate(names)}
    for columns in (["value"], ["symbol"], ["c"], ["symbol", "r"], ["c", "value", "r"]):
        got = con.execute(f"select {', '.join(columns)} from {read_px_call(path)}").fetchall()
        assert got == list(zip(*(by_name[c] for c in columns))), columns
    assert con.execute(f"select count(*), sum(value) from {read_px_call(path)}").fetchone() == (
        len(rows), pytest.approx(sum(v for v in by_name["value"] if v is not None)))


@pytest.mark.parametrize("columns", [["value"], ["symbol"], ["c", "symbol"], ["value", "r"]])
def test_blocks_made_ahead_give_the_columns_asked_for(con, tmp_path, monkeypatch, columns):
    # One DuckDB thread and four engine threads: the blocks after the first are made by
    # helpers into buffers of their own, from which each asked column is copied.
    monkeypatch.setenv("CUBEFLAT_THREADS", "4")
    path = write(tmp_path, many_cells(1000, 200))
    names, rows = expected(path)
    con.execute("set threads = 1")
    got = con.execute(f"select {', '.join(columns)} from {read_px_call(path)}").fetchall()
    assert got == [tuple(row[names.index(c)] for c in columns) for row in rows]


def scan_reports(monkeypatch, tmp_path):
    """Where the extension writes what each scan made, one JSON line per scan."""
    report = tmp_path / "scans.jsonl"
    monkeypatch.setenv("CUBEFLAT_DUCKDB_SCAN_REPORT", str(report))
    return lambda: [json.loads(line) for line in report.read_text().splitlines()] if report.exists() else []


SPARED = {
    "values_only": ("select count(*), sum(value) from {t}", {"values_read": 60_000, "dimension_columns": 0}),
    "dimensions_only": ("select r, c from {t}", {"values_read": 0, "dimension_columns": 2}),
    "symbol_and_one_dimension": ("select c, symbol from {t}", {"values_read": 60_000, "dimension_columns": 1}),
    "where_one_row": ("""select sum(value) from read_px({p}, "where" := {{'r': ['r7']}})""",
                      {"rows": 200, "values_read": 200, "dimension_columns": 0}),
}


@pytest.mark.parametrize("query, made", SPARED.values(), ids=SPARED.keys())
def test_the_scan_makes_only_what_the_query_asks_for(con, tmp_path, monkeypatch, query, made):
    path = write(tmp_path, many_cells(300, 200))
    reports = scan_reports(monkeypatch, tmp_path)
    con.execute(query.format(t=read_px_call(path), p=sql_text(path))).fetchall()
    (report,) = reports()
    assert {k: report[k] for k in made} == made


WHERES = {
    "struct_of_lists": ("{'region': ['Zürich, canton', 'Åland'], 'year': ['2022']}", {},
                        {"region": {"Åland", "Zürich, canton"}, "year": {"2022"}}),
    "map": ("map {'sex': ['women']}", {}, {"sex": {"women"}}),
    "one_text": ("{'sex': 'men'}", {}, {"sex": {"men"}}),
    "by_code": ("{'region': ['FR-IDF']}", {"columns": "codes"}, {"region": {"FR-IDF"}}),
    "by_column_name": ("{'region_label': ['Åland']}", {"columns": "both"}, {"region_label": {"Åland"}}),
    "null_is_everything": ("NULL", {}, {}),
    "empty": ("{'sex': []}", {}, {"sex": set()}),
}


@pytest.mark.parametrize("where, options, keep", WHERES.values(), ids=WHERES.keys())
def test_where_gives_the_selected_cells_in_the_tables_order(con, where, options, keep):
    names, rows = expected(str(EXAMPLE), **options)
    wanted = [row for row in rows if all(row[names.index(k)] in texts for k, texts in keep.items())]
    assert read_with_duckdb(con, str(EXAMPLE), where=where, **options) == (names, wanted)
    # each ENUM holds the selected texts only, in the table's order
    types = dict(con.execute(f"select column_name, column_type from (describe from "
                             f"{read_px_call(str(EXAMPLE), where=where, **options)})").fetchall())
    for name, texts in keep.items():
        in_order = [t for t in dict.fromkeys(row[names.index(name)] for row in rows) if t in texts]
        assert types[name] == "ENUM(" + ", ".join(sql_text(t) for t in in_order) + ")"


def utf8_rows_then_latin1(rows, cols):
    """A table of symbols "été" in UTF-8 but for a Latin-1 "\xe9t\xe9" in its last cell."""
    line = b" ".join([b'"\xc3\xa9t\xc3\xa9"'] * cols)
    data = b"\n".join([line] * (rows - 1) + [b" ".join([b'"\xc3\xa9t\xc3\xa9"'] * (cols - 1) + [b'"\xe9t\xe9"'])])
    return (b'CODEPAGE="iso-8859-1";\nSTUB="r";\nHEADING="c";\n'
            + b'VALUES("r")=' + b",".join(b'"r%d"' % i for i in range(rows)) + b";\n"
            + b'VALUES("c")=' + b",".join(b'"c%d"' % i for i in range(cols)) + b";\n"
            + b"DATA=\n" + data + b"\n")


READ_WHERES = {
    "dense_two_dimensions": (many_cells(400, 60), "{'r': ['r399', 'r0', 'r7'], 'c': ['c59', 'c1']}",
                             {"r": ["r399", "r0", "r7"], "c": ["c59", "c1"]}, {}),
    "dense_codes": (EXAMPLE.read_bytes(), "map {'region': ['CH-ZH', 'AX']}", {"region": ["CH-ZH", "AX"]},
                    {"columns": "codes"}),
    "keys": (many_keys_rows(3000), "{'r': ['r2', 'r2999', 'r1'], 'h': ['b']}",
             {"r": ["r2", "r2999", "r1"], "h": ["b"]}, {}),
    "swedish_names": (TWO_LANGUAGES, "{'kön': ['kvinnor']}", {"kön": ["kvinnor"]}, {"language": "sv"}),
    "nothing": (EXAMPLE.read_bytes(), "{'year': []}", {"year": []}, {}),
    # UTF-8 up to the selected row and a Latin-1 byte past it, which the selected read never
    # reaches: the text is read as it is, not decoded whole from its code page
    "utf8_before_a_byte_never_read": (utf8_rows_then_latin1(300, 1000), "{'r': ['r1']}", {"r": ["r1"]}, {}),
}


@pytest.mark.parametrize("px, where, read_where, options", READ_WHERES.values(), ids=READ_WHERES.keys())
def test_where_reads_what_cubeflat_read_where_reads(con, tmp_path, px, where, read_where, options):
    path = write(tmp_path, px)
    read = cubeflat.read(path, where=read_where, **options)
    table = pa.table(read)
    assert read_with_duckdb(con, path, where=where, **options) == (
        table.column_names, [tuple(row.values()) for row in table.to_pylist()])
    # the ENUMs hold the texts of the positions that read's dimensions keep, in their order
    kind = "codes" if options.get("columns") == "codes" else "labels"
    types = [t for _, t in con.execute(f"select column_name, column_type from (describe from "
                                       f"{read_px_call(path, where=where, **options)})").fetchall()]
    for dimension, column_type in zip(read.dimensions, types):
        members = list(dict.fromkeys(dimension[kind]))
        assert column_type == "ENUM(" + ", ".join(sql_text(m) for m in members) + ")"


def test_where_over_a_keys_table_and_several_blocks(con, tmp_path):
    keyed = write(tmp_path, KEYS, "keys.px")
    names, rows = expected(keyed)
    assert read_with_duckdb(con, keyed, where="{'sex': ['women']}") == (names, [r for r in rows if r[1] == "women"])
    big = write(tmp_path, many_cells(1000, 300), "big.px")
    names, rows = expected(big)
    keep = {"r3", "r500", "r999"}, {"c0", "c299"}
    got = read_with_duckdb(con, big, where="{'r': ['r999', 'r3', 'r500'], 'c': ['c299', 'c0']}")
    assert got == (names, [r for r in rows if r[0] in keep[0] and r[1] in keep[1]])


WHERE_FAILURES = {
    "no_such_dimension": ("{'nope': ['x']}", 'No dimension "nope" in the table; it has "region", "sex", "year"'),
    "no_such_text": ("{'sex': ['x']}", '"x" is no label or code of "sex"; it has "men", "women"'),
    "not_a_selection": ("42", "where must be a MAP(VARCHAR, VARCHAR[]) or a STRUCT of lists"),
}


@pytest.mark.parametrize("where, message", WHERE_FAILURES.values(), ids=WHERE_FAILURES.keys())
def test_a_where_that_selects_nothing_known_is_an_error(con, where, message):
    with pytest.raises(duckdb.Error) as raised:
        read_with_duckdb(con, str(EXAMPLE), where=where)
    assert message in str(raised.value)


# One engine thread: the DuckDB thread reads every block itself; four: helpers make the
# blocks ahead of it, which it takes in order all the same.
@pytest.mark.parametrize("engine_threads", ["1", "4"])
def test_row_order_is_kept_by_create_table_and_copy(con, tmp_path, monkeypatch, engine_threads):
    monkeypatch.setenv("CUBEFLAT_THREADS", engine_threads)
    path = write(tmp_path, many_cells(1500, 200))
    con.execute(f"create table t as from {read_px_call(path)}")
    same_table_as_read(con, path, query="from t")
    out = tmp_path / "t.parquet"
    con.execute(f"copy (from {read_px_call(path)}) to {sql_text(out)}")
    con.execute(f"create table p as from read_parquet({sql_text(out)})")
    same_table_as_read(con, path, query="from p")


def test_several_threads_give_every_cell_once(con, tmp_path):
    path = write(tmp_path, many_cells(2000, 300))
    con.execute("set threads = 4")
    same_table_as_read(con, path, order_by="r, c")
    assert con.execute(f"select count(distinct (r, c)) from {read_px_call(path)}").fetchone() == (600_000,)


@pytest.mark.parametrize("threads", [1, 3, 8])
def test_values_taken_by_several_threads_at_once_are_each_taken_once(con, tmp_path, threads):
    # Each DuckDB thread takes whole blocks of cells, read by itself or made ahead by a
    # helper: none may be taken twice or left out, whichever thread asks.
    path = write(tmp_path, many_cells(900, 300))
    _, rows = expected(str(path))
    sums, symbols = {}, {}
    for r, _, value, symbol in rows:
        sums[r] = sums.get(r, 0.0) + (value or 0.0)
        symbols[r] = symbols.get(r, 0) + (symbol is not None)
    con.execute(f"set threads = {threads}")
    got = con.execute(f"select r, sum(value), count(symbol), count(*) from {read_px_call(path)} group by r").fetchall()
    assert len(got) == len(sums)
    for r, total, symbol_count, count in got:
        assert (total, symbol_count, count) == (pytest.approx(sums[r]), symbols[r], 300)


@pytest.mark.parametrize("query", ["select * from {t} limit 3", "select value from {t} limit 3",
                                   "select sum(value) from (from {t} limit 200000)"])
def test_a_scan_that_stops_early_ends_its_helpers(con, tmp_path, monkeypatch, query):
    # Blocks are made ahead while DuckDB stops asking: the query ends without waiting for
    # the rest of the table, and the next query on the connection reads the table whole.
    monkeypatch.setenv("CUBEFLAT_THREADS", "4")
    path = write(tmp_path, many_cells(3000, 200))
    _, rows = expected(path)
    got = con.execute(query.format(t=read_px_call(path))).fetchall()
    if query.startswith("select * "):
        assert got == rows[:3]
    elif query.startswith("select value "):
        assert got == [(row[2],) for row in rows[:3]]
    else:
        assert got[0][0] == pytest.approx(sum(row[2] or 0.0 for row in rows[:200_000]))
    same_table_as_read(con, path)


# Tables large enough that their values are counted in several parts, on four threads:
# two-byte characters that a part's cut may fall inside of, and a Latin-1 byte near the end,
# which only the last part reads and which makes the whole table decoded from its code page.
LARGE_TEXTS = {
    "utf8_throughout": (b'"\xc3\xa9t\xc3\xa9"', b'"\xc3\xa9t\xc3\xa9"'),
    "latin1_at_the_end": (b'"\xc3\xa9t\xc3\xa9"', b'"\xe9t\xe9"'),
}


@pytest.mark.parametrize("symbol, last", LARGE_TEXTS.values(), ids=LARGE_TEXTS.keys())
def test_a_large_tables_text_is_decoded_as_read_decodes_it(con, tmp_path, monkeypatch, symbol, last):
    monkeypatch.setenv("CUBEFLAT_THREADS", "4")
    rows, cols = 400, 5000
    line = b" ".join([symbol] * cols)
    data = b"\n".join([line] * (rows - 1) + [b" ".join([symbol] * (cols - 1) + [last])])
    px = (b'CODEPAGE="iso-8859-1";\nSTUB="r";\nHEADING="c";\n'
          + b'VALUES("r")=' + b",".join(b'"r%d"' % i for i in range(rows)) + b";\n"
          + b'VALUES("c")=' + b",".join(b'"c%d"' % i for i in range(cols)) + b";\n"
          + b"DATA=\n" + data + b"\n")
    assert len(px) > 12 << 20  # four parts of at least 4 MiB
    path = write(tmp_path, px)
    counts = pa.table(cubeflat.read(path)).column("symbol").combine_chunks().cast(pa.string()).value_counts()
    want = sorted((c["values"], c["counts"]) for c in counts.to_pylist())
    got = con.execute(f"select symbol, count(*) from {read_px_call(path)} group by 1 order by 1").fetchall()
    assert sorted(got) == want


@pytest.mark.skipif(not CORPUS.is_dir(), reason="no corpus of published tables beside the repository")
def test_every_corpus_table_reads_as_cubeflat_reads_it(con):
    tables = sorted(CORPUS.glob("**/*.px")) + sorted(CORPUS.glob("**/*.PX"))
    assert tables
    for table in tables:
        try:
            cubeflat.read(str(table))
        except ValueError as error:
            with pytest.raises(duckdb.Error, match=None) as raised:
                read_with_duckdb(con, str(table))
            assert str(error) in str(raised.value), table
            continue
        same_table_as_read(con, str(table))


# --- failures ---------------------------------------------------------------------------------

FAILURES = {
    "no_data_line": (b'STUB="a";\nVALUES("a")="x";\n', {}, "DATA= section not found in PX file"),
    "too_few_values": (b'STUB="a";\nVALUES("a")="x","y";\nDATA=\n1\n', {}, "The table holds 1 values for 2 cells"),
    "too_many_values": (b'STUB="a";\nVALUES("a")="x";\nDATA=\n1 2\n', {}, "The table holds 2 values for 1 cells"),
    "unknown_language": (TWO_LANGUAGES, {"language": "de"},
                         'Unknown language "de": the table\'s languages are "en", "sv"'),
    "keys_row_unknown_key": (KEYS.replace(b'"E","women"', b'"W","women"'), {}, None),
    "keys_row_short": (KEYS.replace(b"5,", b""), {}, None),
    "undecodable": (b'CODEPAGE="utf-8";\nSTUB="a";\nVALUES("a")="\xff";\nDATA=\n1\n', {"encoding": "utf-8"}, None),
}


@pytest.mark.parametrize("px, options, message", FAILURES.values(), ids=FAILURES.keys())
def test_a_failure_is_a_duckdb_error_with_cubeflats_message(con, tmp_path, px, options, message):
    path = write(tmp_path, px)
    with pytest.raises(ValueError) as from_read:
        cubeflat.read(path, **options)
    if message is not None:
        assert message in str(from_read.value)
    with pytest.raises(duckdb.Error) as from_duckdb:
        read_with_duckdb(con, path, **options)
    assert str(from_read.value) in str(from_duckdb.value)


def test_a_missing_file_and_bad_arguments_are_errors(con, tmp_path):
    missing = tmp_path / "missing.px"
    with pytest.raises(duckdb.Error, match="Failed to open input file"):
        read_with_duckdb(con, str(missing))
    with pytest.raises(duckdb.Error, match='columns must be "labels", "codes" or "both", not "all"'):
        read_with_duckdb(con, str(EXAMPLE), columns="all")
    with pytest.raises(duckdb.Error, match="Failed to open input file"):
        con.execute(f"from px_metadata({sql_text(missing)})").fetchall()


def test_an_interrupted_scan_stops(con, tmp_path):
    path = write(tmp_path, many_cells(4000, 500))
    timer = threading.Timer(0.3, con.interrupt)
    timer.start()
    try:
        with pytest.raises(duckdb.InterruptException):
            con.execute(f"select max(md5(value::varchar || r::varchar || c::varchar)) from {read_px_call(path)}, "
                    "range(20)").fetchall()
    finally:
        timer.cancel()
    assert con.execute(f"select count(*) from {read_px_call(path)}").fetchone() == (2_000_000,)


# --- px_metadata ------------------------------------------------------------------------------


def test_px_metadata_gives_every_statement_in_file_order(con, tmp_path):
    path = write(tmp_path, TWO_LANGUAGES)
    rows = con.execute(f"from px_metadata({sql_text(path)})").fetchall()
    assert rows[:4] == [("LANGUAGE", None, [], ["en"]), ("LANGUAGES", None, [], ["en", "sv"]),
                        ("TITLE", None, [], ["Population"]), ("TITLE", "sv", [], ["Folkmängd"])]
    assert ("VALUES", "sv", ["region_sv"], ["Norr", "Söder"]) in rows
    assert len(rows) == 14


METADATA_LANGUAGES = {
    "default": ("en", {"TITLE": ["Population"], "UNITS": ["persons"], "STUB": ["region"]}),
    "swedish": ("sv", {"TITLE": ["Folkmängd"], "UNITS": ["persons"], "STUB": ["region_sv"]}),
}


@pytest.mark.parametrize("language, wanted", METADATA_LANGUAGES.values(), ids=METADATA_LANGUAGES.keys())
def test_px_metadata_follows_the_language(con, tmp_path, language, wanted):
    path = write(tmp_path, TWO_LANGUAGES)
    rows = con.execute(f"select keyword, value from px_metadata({sql_text(path)}, language := {sql_text(language)})"
                   " where keyword in ('TITLE', 'UNITS', 'STUB')").fetchall()
    assert dict(rows) == wanted
    metadata = cubeflat.read(path, language=language).metadata
    assert {k: [metadata[k]] if isinstance(metadata[k], str) else metadata[k] for k in wanted} == wanted
    with pytest.raises(duckdb.Error, match='Unknown language "de"'):
        con.execute(f"from px_metadata({sql_text(path)}, language := 'de')").fetchall()


# --- other DuckDB clients ---------------------------------------------------------------------

CLIENT_SCRIPT = r"""
import json, sys, duckdb
extension, tables = sys.argv[1], json.loads(sys.argv[2])
con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
platform = con.execute("pragma platform").fetchone()[0]
import os
own = os.path.join(os.path.dirname(extension), platform, "cubeflat.duckdb_extension")
con.execute("LOAD '%s'" % (own if os.path.exists(own) else extension))
out = {"version": duckdb.__version__, "tables": []}
for path, columns in tables:
    rel = con.sql("select * from read_px('%s', columns := '%s')" % (path, columns))
    out["tables"].append([rel.columns, [list(r) for r in rel.fetchall()]])
print(json.dumps(out))
"""


def other_client_tables(tmp_path):
    paths = [(write(tmp_path, px, f"{name}.px"), options.get("columns", "labels"))
             for name, (px, options) in GENERATED.items() if "language" not in options]
    return paths


@pytest.mark.skipif(not os.environ.get("CUBEFLAT_DUCKDB_OLDEST_PYTHON"),
                    reason="CUBEFLAT_DUCKDB_OLDEST_PYTHON names no Python with the oldest DuckDB")
def test_the_oldest_supported_duckdb_reads_the_same_cells(tmp_path):
    tables = other_client_tables(tmp_path)
    result = subprocess.run([os.environ["CUBEFLAT_DUCKDB_OLDEST_PYTHON"], "-c", CLIENT_SCRIPT,
                             cubeflat.duckdb_extension, json.dumps(tables)],
                            capture_output=True, text=True, check=True)
    got = json.loads(result.stdout)
    assert got["version"] == "1.2.0"
    for (path, columns), (names, rows) in zip(tables, got["tables"]):
        assert (names, [tuple(r) for r in rows]) == expected(path, columns=columns), path


def duckdb_shell():
    beside = pathlib.Path(sysconfig.get_path("scripts")) / "duckdb"
    return str(beside) if beside.is_file() else shutil.which("duckdb")


@pytest.mark.skipif(duckdb_shell() is None, reason="no duckdb shell (pip install duckdb-cli)")
def test_the_shell_loads_the_extension_and_writes_parquet(tmp_path):
    path = write(tmp_path, many_cells(300, 40))
    out = tmp_path / "t.parquet"
    sql = (f"LOAD {sql_text(cubeflat.duckdb_extension)}; "
           f"COPY (FROM read_px({sql_text(path)})) TO {sql_text(out)};")
    subprocess.run([duckdb_shell(), "-unsigned", "-c", sql], check=True, capture_output=True)
    assert [tuple(r.values()) for r in pq.read_table(out).to_pylist()] == expected(path)[1]
    failed = subprocess.run([duckdb_shell(), "-unsigned", "-c",
                             f"LOAD {sql_text(cubeflat.duckdb_extension)}; FROM read_px('{tmp_path}/none.px');"],
                            capture_output=True, text=True)
    assert failed.returncode != 0 and "Failed to open input file" in failed.stderr
    refused = subprocess.run([duckdb_shell(), "-c", f"LOAD {sql_text(cubeflat.duckdb_extension)};"],
                             capture_output=True, text=True)
    assert refused.returncode != 0 and "unsigned" in refused.stderr
