"""cubeflat.scan_polars: the projection, the filters and the row limit reach the source, and
every query gives what the same query gives over pl.DataFrame(cubeflat.read(...))."""

import io

import pytest

pl = pytest.importorskip("polars")

from polars.testing import assert_frame_equal  # noqa: E402

import cubeflat  # noqa: E402
from cubeflat import _polars  # noqa: E402
from test_select import px_table  # noqa: E402

SIZES = [4, 3, 5, 6]


def eager(px, **options):
    return pl.DataFrame(cubeflat.read(px, **options)).lazy()


QUERIES = {
    "all": lambda f: f,
    "project": lambda f: f.select("d1", "value"),
    "eq_slowest": lambda f: f.filter(pl.col("d0") == "Label 0.2"),
    "eq_literal_first": lambda f: f.filter(pl.lit("Label 3.1") == pl.col("d3")),
    "is_in": lambda f: f.filter(pl.col("d2").is_in(["Label 2.0", "Label 2.4"])),
    "and": lambda f: f.filter((pl.col("d0") == "Label 0.1") & pl.col("d3").is_in(["Label 3.5", "Label 3.0"])),
    "two_filters": lambda f: f.filter(pl.col("d0") == "Label 0.1").filter(pl.col("d1") == "Label 1.2"),
    "or_is_not_pushed": lambda f: f.filter((pl.col("d0") == "Label 0.1") | (pl.col("d1") == "Label 1.0")),
    "and_with_value": lambda f: f.filter((pl.col("d1") == "Label 1.1") & (pl.col("value") > 1000)),
    "no_such_label": lambda f: f.filter(pl.col("d1") == "nowhere"),
    "head": lambda f: f.head(7),
    "head_of_exactly_one_position": lambda f: f.head(90),
    "head_past_one_position": lambda f: f.head(91),
    "head_of_more_than_the_table": lambda f: f.head(1000),
    "head_of_a_projection": lambda f: f.select("d3", "value").head(100),
    "filter_then_limit": lambda f: f.filter(pl.col("d2") == "Label 2.3").limit(5),
    "sum_by": lambda f: f.filter(pl.col("d0") == "Label 0.3").group_by("d1").agg(pl.col("value").sum()).sort("d1"),
    "sum": lambda f: f.filter(pl.col("d0") == "Label 0.0").select(pl.col("value").sum()),
    "not_equal": lambda f: f.filter(pl.col("d0") != "Label 0.0"),
    "symbol": lambda f: f.filter(pl.col("symbol") == "..").select("d0", "symbol"),
    "count": lambda f: f.select(pl.len()),
    "count_of_a_selection": lambda f: f.filter(pl.col("d1") == "Label 1.2").select(pl.len()),
}


@pytest.mark.parametrize("keyed", [False, True], ids=["dense", "keys"])
@pytest.mark.parametrize("name", list(QUERIES))
def test_queries_give_what_the_eager_route_gives(name, keyed):
    px = px_table(SIZES, seed=21, keyed=keyed)
    query = QUERIES[name]
    expected = query(eager(px)).collect()
    got = query(cubeflat.scan_polars(px)).collect()
    # Sums may add the same numbers in another order: equal to the last few bits.
    assert_frame_equal(got, expected, check_exact=False)


@pytest.mark.parametrize("columns", ["codes", "both"])
def test_filters_on_code_columns(columns):
    px = px_table(SIZES, seed=22)
    name = "d1" if columns == "codes" else "d1_code"
    query = lambda f: f.filter(pl.col(name).is_in(["c1_0", "c1_2"])).select(name, "value")  # noqa: E731
    assert_frame_equal(query(cubeflat.scan_polars(px, columns=columns)).collect(),
                       query(eager(px, columns=columns)).collect())


def test_the_projection_filter_and_limit_reach_the_source():
    px = px_table(SIZES, seed=23)
    frame = cubeflat.scan_polars(px)
    frame.filter((pl.col("d0") == "Label 0.1") & pl.col("d3").is_in(["Label 3.2"])).select("d1", "value").collect()
    asked = _polars.requests[-1]
    assert asked["where"] == {"d0": ["Label 0.1"], "d3": ["Label 3.2"]}
    assert {"d1", "value"} <= set(asked["with_columns"])
    assert asked["select"] == ["d0", "d1", "d3", "value"]  # the predicate's columns too
    frame.head(3).collect()
    assert _polars.requests[-1]["n_rows"] == 3
    assert _polars.requests[-1]["where"] is None
    frame.filter((pl.col("d0") == "Label 0.1") | (pl.col("d1") == "Label 1.0")).collect()
    assert _polars.requests[-1]["where"] is None


@pytest.mark.parametrize("n,read", [(1, ["Label 0.0"]), (90, ["Label 0.0"]), (91, ["Label 0.0", "Label 0.1"]),
                                    (360, None)])
def test_a_limit_stops_the_read_of_a_dense_table_after_the_rows_it_takes(n, read):
    # 90 rows per position of d0: the read selects the first positions that hold n rows.
    px = px_table(SIZES, seed=25)
    assert cubeflat.scan_polars(px).head(n).collect().height == n
    assert _polars.requests[-1]["read_where"] == ({"d0": read} if read else None)
    keyed = px_table(SIZES, seed=25, keyed=True)
    cubeflat.scan_polars(keyed).head(n).collect()
    assert _polars.requests[-1]["read_where"] is None  # a KEYS table's rows are in no order


def test_a_file_object_is_read_once_and_scanned_many_times():
    px = px_table(SIZES, seed=24)
    frame = cubeflat.scan_polars(io.BytesIO(px))
    assert frame.collect().height == frame.collect().height == 4 * 3 * 5 * 6


def test_a_path_and_another_language(tmp_path):
    path = tmp_path / "t.px"
    path.write_bytes(px_table(SIZES, seed=25, lang=True))
    query = lambda f: f.filter(pl.col("sv_d2") == "Etikett 2.1").select(pl.col("value").sum())  # noqa: E731
    assert_frame_equal(query(cubeflat.scan_polars(path, language="sv")).collect(),
                       query(eager(path, language="sv")).collect(), check_exact=False)


@pytest.mark.parametrize("whole", [False, True], ids=["stream", "whole_columns"])
def test_batches_of_the_size_asked_for(whole, monkeypatch):
    if whole:
        monkeypatch.setattr(_polars, "WHOLE_COLUMNS_PAST", 0)
    px = px_table([3, 200, 40], stub=1, seed=26, quoted=False)
    frames = list(_polars._frames(pl, cubeflat.read(px), 1000))
    assert [f.height for f in frames] == [1000] * 24
    assert pl.concat(frames).equals(pl.DataFrame(cubeflat.read(px)))


# name -> (PX bytes, scan_polars' keyword arguments): tables whose layout, read from the
# metadata alone, must name the columns and dimensions that read() makes.
LAYOUTS = {
    "labels": (px_table(SIZES, seed=30), {}),
    "codes": (px_table(SIZES, seed=30), {"columns": "codes"}),
    "both": (px_table(SIZES, seed=30), {"columns": "both"}),
    "keys": (px_table(SIZES, seed=30, keyed=True), {}),
    "another_language": (px_table(SIZES, seed=30, lang=True), {"language": "sv"}),
    "taken_names_and_no_labels": (
        b'STUB="value","Value";\nHEADING="symbol";\nVALUES("value")="a","b";\n'
        b'VALUES("symbol")="x";\nDATA=\n1 2\n', {}),
    "no_dimension": (b'STUB=;\nDATA=\n7\n', {}),
    "code_page_metadata": ('CODEPAGE="windows-1252";\nSTUB="område";\nHEADING="år";\n'
                           'VALUES("område")="Malmö","Göteborg";\nVALUES("år")="2020";\n'
                           'DATA=\n1 ".."\n'.encode("cp1252"), {}),
    "encoding_named": ('STUB="område";\nHEADING="år";\nVALUES("område")="Malmö","Göteborg";\n'
                       'VALUES("år")="2020";\nDATA=\n1 2\n'.encode("latin-1"), {"encoding": "latin-1"}),
    "utf16": ('\ufeffSTUB="område";\nHEADING="år";\nVALUES("område")="Malmö","Göteborg";\n'
              'VALUES("år")="2020";\nDATA=\n1 2\n'.encode("utf-16-le"), {}),
}


@pytest.mark.parametrize("px, options", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_the_layout_names_what_read_makes(px, options):
    table = cubeflat.read(px, **options)
    found = cubeflat._native._read_layout(px, **options)
    assert found["dimensions"] == [{k: d[k] for k in ("name", "labels", "codes")} for d in table.dimensions]
    assert found["keyed"] == ("KEYS" in table.metadata)
    frame = cubeflat.scan_polars(px, **options)
    assert frame.collect_schema() == pl.DataFrame(table).schema
    assert_frame_equal(frame.collect(), pl.DataFrame(table))


def counted_reads(monkeypatch):
    """The calls that scan_polars makes to cubeflat.read, each with its keyword arguments."""
    calls = []

    def counting(source, **options):
        calls.append(options)
        return cubeflat.read(source, **options)

    monkeypatch.setattr(_polars, "read", counting)
    return calls


@pytest.mark.parametrize("whole", [False, True], ids=["stream", "whole_columns"])
@pytest.mark.parametrize("keyed", [False, True], ids=["dense", "keys"])
@pytest.mark.parametrize("name", ["all", "eq_slowest", "and", "head", "sum", "or_is_not_pushed", "count"])
def test_a_query_reads_the_table_once(name, keyed, whole, monkeypatch, tmp_path):
    if whole:  # every selection made into polars by to_polars
        monkeypatch.setattr(_polars, "WHOLE_COLUMNS_PAST", 0)
    path = tmp_path / "t.px"
    path.write_bytes(px_table(SIZES, seed=31, keyed=keyed))
    calls = counted_reads(monkeypatch)
    frame = cubeflat.scan_polars(path)
    assert calls == []  # making the frame reads no value
    got = QUERIES[name](frame).collect()
    assert len(calls) == 1
    assert_frame_equal(got, QUERIES[name](eager(path)).collect(), check_exact=False)
    QUERIES[name](frame).collect()
    assert len(calls) == 2


def test_the_frame_is_made_without_reading_a_value():
    # Too few values for the cells: read() refuses the table, scan_polars only when collected.
    px = b'STUB="r";\nHEADING="c";\nVALUES("r")="a","b";\nVALUES("c")="x","y";\nDATA=\n1 2 3\n'
    with pytest.raises(ValueError, match="3 values for 4 cells"):
        cubeflat.read(px)
    frame = cubeflat.scan_polars(px)
    assert frame.collect_schema() == pl.Schema({"r": pl.Categorical(), "c": pl.Categorical(),
                                                "value": pl.Float64(), "symbol": pl.Categorical()})
    with pytest.raises(Exception, match="3 values for 4 cells"):
        frame.collect()


@pytest.mark.parametrize("px, error", [
    (b'STUB="r";\nVALUES("r")="a";\n', "DATA= section not found"),
    (px_table(SIZES, seed=32), "sv"),
])
def test_the_layout_raises_what_read_raises(px, error):
    options = {} if error != "sv" else {"language": "sv"}
    with pytest.raises(ValueError, match=error):
        cubeflat.read(px, **options)
    with pytest.raises(ValueError, match=error):
        cubeflat.scan_polars(px, **options)


def test_a_table_whose_data_alone_is_not_utf8_names_its_fault():
    # UTF-8 metadata, a windows-1252 byte in the data: read() decodes the whole table from
    # the code page, so its names are not those of the metadata; a selection that stops
    # before that byte reads the metadata as UTF-8.
    px = ('CODEPAGE="windows-1252";\nSTUB="område";\nHEADING="år";\n'
          'VALUES("område")="Malmö","Göteborg";\nVALUES("år")="2020";\nDATA=\n1 ').encode() + b'"\xe9"\n'
    assert cubeflat.read(px).dimensions[0]["name"] == "område".encode().decode("cp1252")
    frame = cubeflat.scan_polars(px)
    assert frame.filter(pl.col("område") == "Malmö").collect()["value"].to_list() == [1.0]
    with pytest.raises(Exception, match="encoding="):
        frame.collect()
    assert cubeflat.scan_polars(px, encoding="cp1252").collect().columns[0] == "område".encode().decode("cp1252")
