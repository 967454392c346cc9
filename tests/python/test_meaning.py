"""What a table means, as data: time as dates, units per content, notes, totals and
symbols, through pyarrow, pandas, polars and DuckDB."""

import datetime

import pytest

import cubeflat

pa = pytest.importorskip("pyarrow")
pd = pytest.importorskip("pandas")
pl = pytest.importorskip("polars")
duckdb = pytest.importorskip("duckdb")


def px_table(statements, data, stub='"region"', heading='"t"'):
    return (f"STUB={stub};\nHEADING={heading};\n{statements}DATA=\n{data};\n").encode("utf-8")


def time_table(values, timeval=None, codes=None, variable_type=False):
    lines = 'VALUES("region")="A";\nVALUES("t")=' + ",".join(f'"{v}"' for v in values) + ";\n"
    if codes:
        lines += 'CODES("t")=' + ",".join(f'"{c}"' for c in codes) + ";\n"
    if timeval:
        lines += f'TIMEVAL("t")={timeval};\n'
    if variable_type:
        lines += 'VARIABLE-TYPE("t")="time";\n'
    return px_table(lines, " ".join(str(i) for i in range(len(values))))


D = datetime.date
TIME_CASES = {
    "years": (time_table(["2020", "2021"], 'TLIST(A1),"2020","2021"'), "A1", [D(2020, 1, 1), D(2021, 1, 1)]),
    "halves": (time_table(["2021H1", "2021H2"], 'TLIST(H1),"20211","20212"'), "H1", [D(2021, 1, 1), D(2021, 7, 1)]),
    "quarters": (time_table(["2021Q1", "2021Q4"], "TLIST(Q1)"), "Q1", [D(2021, 1, 1), D(2021, 10, 1)]),
    "nordic_quarters": (time_table(["2024K3", "2024K4"], 'TLIST(K),"2024K3","2024K4"'), "Q1",
                        [D(2024, 7, 1), D(2024, 10, 1)]),
    "months_by_codes": (time_table(["1971 January", "1971 February"], "TLIST(M1)", codes=["1971M01", "1971M02"]),
                        "M1", [D(1971, 1, 1), D(1971, 2, 1)]),
    "iso_weeks": (time_table(["2021W01", "2020W53"], 'TLIST(W1),"202101","202053"'), "W1",
                  [D(2021, 1, 4), D(2020, 12, 28)]),
    "nordic_weeks_by_type": (time_table(["2021U01", "2021U02"], variable_type=True), "W1",
                             [D(2021, 1, 4), D(2021, 1, 11)]),
    "days": (time_table(["2021-01-31", "2021-02-01"], 'TLIST(D1),"20210131","20210201"'), "D1",
             [D(2021, 1, 31), D(2021, 2, 1)]),
    "range": (time_table(["a", "b", "c"], 'TLIST(Q1, "20214"-"20222")'), "Q1",
              [D(2021, 10, 1), D(2022, 1, 1), D(2022, 4, 1)]),
}


@pytest.mark.parametrize("case", list(TIME_CASES), ids=list(TIME_CASES))
@pytest.mark.parametrize("columns", ["labels", "both"])
def test_time_as_dates_in_every_library(case, columns):
    px, unit, dates = TIME_CASES[case]
    table = cubeflat.read(px, time="date", columns=columns)
    assert [d["time_unit"] for d in table.dimensions] == [None, unit]
    assert "t" in table.column_names  # one column named after the dimension
    arrow = pa.table(table)
    assert arrow.schema.field("t").type == pa.date32()
    assert arrow.column("t").to_pylist() == dates
    frame = table.to_pandas()
    assert pd.api.types.is_datetime64_any_dtype(frame["t"].dtype)
    assert [t.date() for t in frame["t"]] == dates
    polars_frame = pl.DataFrame(table)
    assert polars_frame.schema["t"] == pl.Date
    assert polars_frame["t"].to_list() == dates
    px_table_ = table  # noqa: F841 (DuckDB finds it by name)
    rows = duckdb.sql("select t from px_table_ order by value").fetchall()
    assert [r[0] for r in rows] == dates
    # The text columns stay as they were by default.
    assert pa.table(cubeflat.read(px, columns=columns)).column_names[0].startswith("region")


@pytest.mark.parametrize(
    ("px", "message"),
    [
        (time_table(["2021M01", "2021M13"], 'TLIST(M1),"202101","202113"'), 'Period "202113" does not read as a period of unit M1'),
        (time_table(["2021Q5"], "TLIST(Q1)"), 'Period "2021Q5" does not read as a period of unit Q1'),
        (time_table(["20211"], "TLIST(K)"), 'Period "20211" does not read as a period'),
        (px_table('VALUES("region")="A";\nVALUES("t")="x";\n', "1"), "no time dimension"),
    ],
)
def test_a_period_that_does_not_read_raises_naming_it(px, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(")):
        cubeflat.read(px, time="date")
    cubeflat.read(px)  # read as text, the table is fine


def test_time_must_be_text_or_date():
    with pytest.raises(ValueError, match="time must be"):
        cubeflat.read(TIME_CASES["years"][0], time="dates")


CONTENTS = """CHARSET="ANSI";
LANGUAGE="en";
LANGUAGES="en","sv";
DECIMALS=0;
UNITS="number";
CONTVARIABLE="contents";
CONTVARIABLE[sv]="innehåll";
STUB="region","contents";
STUB[sv]="region","innehåll";
HEADING="year";
HEADING[sv]="år";
VALUES("region")="North","Total";
VALUES[sv]("region")="Norr","Totalt";
CODES("region")="N","T";
VALUES("contents")="Population","Share","Area";
VALUES[sv]("innehåll")="Folkmängd","Andel","Yta";
VALUES("year")="2020","2021";
VALUES[sv]("år")="2020","2021";
TIMEVAL("year")=TLIST(A1),"2020","2021";
UNITS("Population")="persons";
UNITS("Share")="percent";
UNITS[sv]("Folkmängd")="personer";
UNITS[sv]("Andel")="procent";
UNITS[sv]="antal";
LAST-UPDATED("Population")="20210304 09:30";
CONTACT("Share")="Jane";
REFPERIOD("Population")="31 December";
BASEPERIOD("Share")="2015";
PRECISION("contents","Share")=2;
VALUENOTE("region","North")="Without the islands";
VALUENOTEX("region","N")="Must show";
VALUENOTE[sv]("region","Norr")="Utan öarna";
ELIMINATION("region")="Total";
ELIMINATION("contents")=YES;
CELLNOTE("North","*","2021")="Revised";
CELLNOTEX("*","Share","*")="Share of all";
CELLNOTE[sv]("Norr","*","2021")="Reviderad";
DATANOTECELL("Total","Population","2020")="p";
DATANOTECELL("Total","*","2020")="e";
DATASYMBOL1="missing";
DATASYMBOL2="confidential";
DATASYMBOLNIL="nil";
DATASYMBOL1[sv]="saknas";
"""


def contents_px(keys=False):
    if not keys:
        return (CONTENTS + "DATA=\n" + " ".join(str(i) for i in range(11)) + ' ".."\n;\n').encode("utf-8")
    rows = ['"North","Population" 0 1', '"Total","Share" 9 ".."']
    return (CONTENTS + 'KEYS("region")=VALUES;\nKEYS("contents")=VALUES;\nDATA=\n' + "\n".join(rows) + "\n").encode("utf-8")


def test_dimensions_give_units_precision_notes_and_totals():
    table = cubeflat.read(contents_px())
    region, contents, year = table.dimensions
    assert contents["units"] == ["persons", "percent", None]
    assert contents["last_updated"] == ["20210304 09:30", None, None]
    assert contents["contact"] == [None, "Jane", None]
    assert contents["refperiod"] == ["31 December", None, None]
    assert contents["baseperiod"] == [None, "2015", None]
    assert contents["precision"] == [None, 2, None]
    assert region["units"] is None and year["units"] is None
    assert region["valuenotes"] == ["Without the islands", None]
    assert region["valuenotesx"] == ["Must show", None]  # named by its code
    assert region["elimination"] == "Total"
    assert contents["elimination"] is True
    assert year["elimination"] is None
    assert year["time_unit"] == "A1" and region["time_unit"] is None
    assert table.symbols == {".": "missing", "..": "confidential", "...": None, "....": None,
                             ".....": None, "......": None, "-": "nil"}
    assert table.metadata["CELLNOTE"]["North"]["*"]["2021"] == "Revised"


EXPECTED_EN = [  # region, contents, year, unit, cell_note, data_note
    ("North", "Population", "2020", "persons", None, None),
    ("North", "Population", "2021", "persons", "Revised", None),
    ("North", "Share", "2020", "percent", "Share of all", None),
    ("North", "Share", "2021", "percent", "Revised\nShare of all", None),
    ("North", "Area", "2020", "number", None, None),
    ("North", "Area", "2021", "number", "Revised", None),
    ("Total", "Population", "2020", "persons", None, "p\ne"),
    ("Total", "Population", "2021", "persons", None, None),
    ("Total", "Share", "2020", "percent", "Share of all", "e"),
    ("Total", "Share", "2021", "percent", "Share of all", None),
    ("Total", "Area", "2020", "number", None, "e"),
    ("Total", "Area", "2021", "number", None, None),
]
COLUMNS = ["region", "contents", "year", "unit", "cell_note", "data_note"]


def rows_through(library, table):
    if library == "pyarrow":
        return [tuple(r[c] for c in COLUMNS) for r in pa.table(table).to_pylist()]
    if library == "pandas":
        frame = table.to_pandas()
        return [tuple(None if pd.isna(v) else v for v in row) for row in frame[COLUMNS].itertuples(index=False)]
    if library == "polars":
        return [tuple(r) for r in table.to_polars().select(COLUMNS).iter_rows()]
    px_table_ = table  # noqa: F841 (DuckDB finds it by name)
    rows = duckdb.sql("select region, contents, year, unit, cell_note, data_note from px_table_").fetchall()
    return [tuple(r) for r in rows]


@pytest.mark.parametrize("library", ["pyarrow", "pandas", "polars", "duckdb"])
def test_unit_and_note_columns_in_every_library(library):
    table = cubeflat.read(contents_px(), units=True, notes=True)
    assert table.column_names == ["region", "contents", "year", "value", "symbol", *COLUMNS[3:]]
    assert rows_through(library, table) == EXPECTED_EN


@pytest.mark.parametrize("library", ["pyarrow", "pandas", "polars", "duckdb"])
def test_a_keys_table_gives_its_rows_their_units_notes_and_dates(library):
    table = cubeflat.read(contents_px(keys=True), units=True, notes=True)
    got = rows_through(library, table)
    wanted = [EXPECTED_EN[0], EXPECTED_EN[1], EXPECTED_EN[8], EXPECTED_EN[9]]
    assert got == wanted
    dated = pa.table(cubeflat.read(contents_px(keys=True), time="date", units=True))
    assert dated.column("year").to_pylist() == [D(2020, 1, 1), D(2021, 1, 1)] * 2
    assert dated.column("unit").to_pylist() == ["persons", "persons", "percent", "percent"]


def test_another_language_gives_its_own_units_and_notes():
    table = cubeflat.read(contents_px(), language="sv", units=True, notes=True)
    rows = pa.table(table).to_pylist()
    assert [r["unit"] for r in rows[:6]] == ["personer", "personer", "procent", "procent", "antal", "antal"]
    # CELLNOTE is translated, CELLNOTEX and DATANOTECELL are not.
    assert [r["cell_note"] for r in rows[:4]] == [None, "Reviderad", "Share of all", "Share of all\nReviderad"]
    assert rows[6]["data_note"] == "p\ne"
    region, contents, _ = table.dimensions
    assert contents["units"] == ["personer", "procent", None]
    assert region["valuenotes"] == ["Utan öarna", None]
    assert table.symbols["."] == "saknas"
    assert table.symbols[".."] == "confidential"


def test_a_table_without_contents_gives_every_cell_its_one_unit():
    px = px_table('UNITS="tonnes";\nVALUES("region")="A","B";\nVALUES("t")="x";\n', "1 2")
    table = cubeflat.read(px, units=True, notes=True)
    assert pa.table(table).column("unit").to_pylist() == ["tonnes", "tonnes"]
    assert pa.table(table).column("cell_note").null_count == 2
    no_units = px_table('VALUES("region")="A";\nVALUES("t")="x";\n', "1")
    assert pa.table(cubeflat.read(no_units, units=True)).column("unit").to_pylist() == [None]


def test_notes_across_batches_follow_each_cell():
    # More cells than one batch holds, so that runs and masks cross batch boundaries.
    regions, months = 1100, 1000
    statements = (
        'VALUES("region")=' + ",".join(f'"r{i}"' for i in range(regions)) + ";\n"
        'VALUES("t")=' + ",".join(f'"{2000 + i // 12}M{i % 12 + 1:02d}"' for i in range(months)) + ";\n"
        'TIMEVAL("t")=TLIST(M1);\n'
        'CELLNOTE("r1099","*")="last row";\nCELLNOTE("*","2083M04")="one month";\n'
    )
    px = px_table(statements, " ".join(["1"] * (regions * months)))
    arrow = pa.table(cubeflat.read(px, time="date", notes=True))
    assert arrow.num_rows == regions * months
    notes = arrow.column("cell_note").to_pylist()
    month_index = (2083 - 2000) * 12 + 3
    expected = [
        "last row\none month" if r == 1099 and m == month_index else
        "last row" if r == 1099 else "one month" if m == month_index else None
        for r in range(regions) for m in range(months)
    ]
    assert notes == expected
    assert arrow.column("t")[months * 5 + 13].as_py() == D(2001, 2, 1)


# --- JSON-stat ---------------------------------------------------------------------------

jsonstat_validator = pytest.importorskip("jsonstat_validator")
pyjstat = pytest.importorskip("pyjstat.pyjstat")
import json  # noqa: E402
import os  # noqa: E402
import pathlib  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import warnings  # noqa: E402

from conftest import EXAMPLE, find_cli  # noqa: E402

CORPUS = pathlib.Path(__file__).resolve().parents[3] / "shared" / "corpus"
CORPUS_TABLES = sorted(CORPUS.glob("*.[pP][xX]")) if CORPUS.is_dir() else []


def dense_rows_of(dataset):
    """The rows that a JSON-stat reader makes of the dataset: (labels..., value)."""
    with warnings.catch_warnings():  # pyjstat warns of its own calls
        warnings.simplefilter("ignore", DeprecationWarning)
        frame = pyjstat.Dataset.read(json.dumps(dataset)).write("dataframe")
    return [tuple(None if (isinstance(v, float) and v != v) else v for v in row) for row in frame.itertuples(index=False)]


def read_rows(table):
    arrow = pa.table(table)
    names = [d["name"] for d in table.dimensions]
    columns = [arrow.column(i).to_pylist() for i in range(len(names))] + [arrow.column("value").to_pylist()]
    return list(zip(*columns))


def check_dataset(table, dataset):
    assert jsonstat_validator.validate_jsonstat(dataset)
    assert dataset["id"] == [d["name"] for d in table.dimensions]
    assert dataset["size"] == [len(d["labels"]) for d in table.dimensions]
    arrow = pa.table(table)
    symbols = arrow.column("symbol").to_pylist()
    values = arrow.column("value").to_pylist()
    if isinstance(dataset["value"], list):
        assert dataset["value"] == values
        assert dataset.get("status", {}) == {str(i): s for i, s in enumerate(symbols) if s is not None}
        # A reader keys categories by code: rows compare where the codes are distinct.
        # (pyjstat reads no dataset without values.)
        if dataset["value"] and all(len(set(d["codes"])) == len(d["codes"]) for d in table.dimensions):
            assert dense_rows_of(dataset) == read_rows(table)


@pytest.mark.parametrize("px", [EXAMPLE, contents_px(), TIME_CASES["iso_weeks"][0]], ids=["example", "contents", "weeks"])
def test_jsonstat_is_valid_and_reads_back_as_read_gives_it(px):
    table = cubeflat.read(px)
    check_dataset(table, table.to_jsonstat())


def test_jsonstat_carries_units_notes_symbols_and_roles():
    dataset = cubeflat.read(contents_px()).to_jsonstat()
    contents = dataset["dimension"]["contents"]["category"]
    assert contents["unit"] == {"Population": {"label": "persons", "decimals": 0},
                                "Share": {"label": "percent", "decimals": 2},
                                "Area": {"label": "number", "decimals": 0}}
    assert dataset["role"] == {"time": ["year"], "metric": ["contents"]}
    assert dataset["updated"] == "2021-03-04T09:30:00"
    assert dataset["dimension"]["region"]["category"]["note"] == {"N": ["Must show", "Without the islands"]}
    assert dataset["dimension"]["region"]["extension"] == {"elimination": "Total"}
    assert dataset["dimension"]["contents"]["extension"] == {"elimination": True}
    assert dataset["status"] == {"11": ".."}
    assert dataset["value"][11] is None
    ext = dataset["extension"]["cubeflat"]
    assert ext["symbols"]["."] == "missing" and ext["symbols"]["...."] is None
    assert ext["cell_notes"][0] == {"cell": {"region": "N", "contents": "*", "year": "2021"}, "text": "Revised"}
    assert ext["data_notes"][1] == {"cell": {"region": "T", "contents": "*", "year": "2020"}, "text": "e"}
    swedish = cubeflat.read(contents_px(), language="sv").to_jsonstat()
    assert swedish["id"] == ["region", "innehåll", "år"]
    assert swedish["dimension"]["innehåll"]["category"]["unit"]["Folkmängd"]["label"] == "personer"


def test_jsonstat_of_a_keys_table_holds_the_cells_it_has():
    table = cubeflat.read(contents_px(keys=True))
    dataset = table.to_jsonstat()
    assert jsonstat_validator.validate_jsonstat(dataset)
    # North/Population (row 0) and Total/Share (row 4) of 2 x 3 x 2 cells.
    assert dataset["value"] == {"0": 0, "1": 1, "8": 9, "9": None}
    assert dataset["status"] == {"9": ".."}


def test_jsonstat_to_a_path_and_from_the_command(tmp_path):
    px = tmp_path / "t.px"
    px.write_bytes(contents_px())
    table = cubeflat.read(px, time="date")
    table.to_jsonstat(tmp_path / "a.json")
    written = json.loads((tmp_path / "a.json").read_text(encoding="utf-8"))
    assert written["dimension"]["year"]["category"]["label"] == {"2020": "2020-01-01", "2021": "2021-01-01"}
    cli = find_cli()
    out = subprocess.run([cli, "--format", "json-stat", "--time", "date", str(px)], capture_output=True, check=True).stdout
    assert json.loads(out) == written
    subprocess.run([cli, "-q", "--format", "json-stat", "-d", str(tmp_path / "out"), str(px)], check=True)
    assert json.loads((tmp_path / "out" / "t.json").read_text(encoding="utf-8")) == cubeflat.read(px).to_jsonstat()


@pytest.mark.skipif(not CORPUS_TABLES, reason="no corpus of published tables beside the repository")
@pytest.mark.parametrize("path", CORPUS_TABLES, ids=[p.name for p in CORPUS_TABLES])
def test_jsonstat_of_every_published_table(path):
    try:
        table = cubeflat.read(path)
    except ValueError:
        pytest.skip("the table does not read")
    check_dataset(table, table.to_jsonstat())


# --- the command -------------------------------------------------------------------------


def test_the_command_writes_dates_and_units(tmp_path):
    px = tmp_path / "t.px"
    px.write_bytes(contents_px())
    cli = find_cli()
    out = subprocess.run([cli, "-c", "-s", "--units", "--time", "date", str(px)], capture_output=True, check=True, text=True).stdout
    lines = out.splitlines()
    assert lines[0] == "region_code,region_label,contents_code,contents_label,year_code,year_label,value,symbol,unit"
    assert lines[1] == "N,North,Population,Population,2020-01-01,2020-01-01,0,,persons"
    assert lines[5] == "N,North,Area,Area,2020-01-01,2020-01-01,4,,number"
    assert lines[12] == "T,Total,Area,Area,2021-01-01,2021-01-01,,..,number"
    bad = tmp_path / "bad.px"
    bad.write_bytes(time_table(["2021Q5"], "TLIST(Q1)"))
    failed = subprocess.run([cli, "--time", "date", str(bad)], capture_output=True, text=True)
    assert failed.returncode == 1 and failed.stdout == ""
    assert 'Period "2021Q5" does not read as a period of unit Q1' in failed.stderr
    for args, message in [(["--units"], "--units needs -s"), (["--time", "dates"], "--time needs"),
                          (["--format", "xml"], "--format needs")]:
        usage = subprocess.run([cli, *args, str(px)], capture_output=True, text=True)
        assert usage.returncode == 2 and message in usage.stderr
    help_text = subprocess.run([cli, "--help"], capture_output=True, text=True, check=True).stdout
    for option in ("--units", "--time MODE", "--format FORMAT", "json-stat"):
        assert option in help_text


def test_the_readme_example_plots_a_monthly_series_from_its_dates():
    root = EXAMPLE.parents[1]
    readme = (root / "README.md").read_text(encoding="utf-8")
    section = readme[readme.index("## What the table means"):]
    start = section.index("```python\n") + len("```python\n")
    code = section[start:section.index("```\n", start)]
    assert ".plot(" in code
    # Everything but the plot, which needs matplotlib; then the series it would plot.
    code = code.replace("series.plot(", "(lambda **kw: None)(") + (
        "\nprint(series.index.dtype.kind, len(series), series.index[0].date(), series.index[-1].date())")
    out = subprocess.run([sys.executable, "-c", code], cwd=root, capture_output=True, text=True, check=True).stdout
    assert out.split() == ["M", "24", "2023-01-01", "2024-12-01"]


def test_jsonstat_of_many_symbols_keeps_every_status():
    # More status than memory keeps: the rest goes through a temporary file.
    cells = 3_000_000  # two million status entries: over 16 MiB
    px = px_table('VALUES("region")="A";\nVALUES("t")=' + ",".join(f'"{i}"' for i in range(1000)) + ";\n",
                  " ".join(['".."', "1.50", '"-"'] * (cells // 3)), stub='"region","r2"')
    px = px.replace(b'STUB="region","r2";', b'STUB="region","r2";\nVALUES("r2")=' +
                    ",".join(f'"{i}"' for i in range(cells // 1000)).encode() + b";")
    dataset = cubeflat.read(px).to_jsonstat()
    assert len(dataset["value"]) == cells
    assert dataset["value"][:3] == [None, 1.5, None]
    assert len(dataset["status"]) == cells // 3 * 2
    assert dataset["status"]["0"] == ".." and dataset["status"][str(cells - 1)] == "-"


# --- with where and select ---------------------------------------------------------------

import pyarrow.compute as pc  # noqa: E402


def plain(table):
    """Dictionary columns as plain values, so that tables compare by what they hold."""
    return pa.table({n: (pc.cast(c, c.type.value_type) if pa.types.is_dictionary(c.type) else c)
                     for n, c in zip(table.column_names, table.columns)})


def rows_where(px, where):
    """The mask of the whole table's rows that `where` (labels per dimension) keeps."""
    whole = pa.table(cubeflat.read(px))
    mask = pa.array([True] * whole.num_rows)
    for name, labels in where.items():
        mask = pc.and_(mask, pc.is_in(pc.cast(whole[name], pa.string()), value_set=pa.array(labels, pa.string())))
    return mask


MEANING_SELECTIONS = {  # where given to read, and the same as labels
    "one_region": ({"region": "N"}, {"region": ["North"]}),
    "one_year": ({"year": "2021"}, {"year": ["2021"]}),
    "contents_and_year": ({"contents": ["Area", "Share"], "year": ["2020"]},
                          {"contents": ["Share", "Area"], "year": ["2020"]}),
    "not_total": ({"region": cubeflat.NOT_TOTAL}, {"region": ["North"]}),
    "none": ({"contents": []}, {"contents": []}),
}


@pytest.mark.parametrize("keys", [False, True], ids=["dense", "keys"])
@pytest.mark.parametrize("case", list(MEANING_SELECTIONS), ids=list(MEANING_SELECTIONS))
def test_a_selection_of_dates_units_and_notes_is_the_whole_table_filtered(case, keys):
    where, labels = MEANING_SELECTIONS[case]
    px = contents_px(keys=keys)
    options = {"time": "date", "units": True, "notes": True}
    whole = pa.table(cubeflat.read(px, **options))
    table = cubeflat.read(px, where=where, **options)
    got = pa.table(table)
    assert got.schema == whole.schema
    assert plain(got).equals(plain(whole.filter(rows_where(px, labels))))
    frame = table.to_pandas()
    assert len(frame) == got.num_rows and list(frame.columns) == got.column_names
    # The per-position lists of the dimensions hold the selected positions only.
    by_name = {d["name"]: d for d in table.dimensions}
    everything = {d["name"]: d for d in cubeflat.read(px).dimensions}
    for name, dim in by_name.items():
        kept = [everything[name]["labels"].index(label) for label in dim["labels"]]
        for key in ("units", "precision", "valuenotes", "valuenotesx"):
            if everything[name][key] is not None:
                assert dim[key] == [everything[name][key][p] for p in kept], (name, key)


def test_select_names_the_extra_columns_and_notes_follow_every_dimension():
    px = contents_px()
    options = {"time": "date", "units": True, "notes": True}
    whole = pa.table(cubeflat.read(px, **options))
    # The notes depend on region, contents and year, none of them made here.
    table = cubeflat.read(px, select=["value", "data_note", "cell_note"], **options)
    assert table.column_names == ["value", "cell_note", "data_note"]
    assert plain(pa.table(table)).equals(plain(whole.select(["value", "cell_note", "data_note"])))
    dated = cubeflat.read(px, where={"region": "Total"}, select=["year", "unit"], **options)
    expected = whole.filter(rows_where(px, {"region": ["Total"]})).select(["year", "unit"])
    assert plain(pa.table(dated)).equals(plain(expected))
    assert dated.to_pandas()["year"].dtype.kind == "M"
    with pytest.raises(ValueError, match='No column "unit"'):
        cubeflat.read(px, select=["unit"])  # the column is made only with units=True


def big_table(keys):
    """1,100 x 1,000 cells: batches of a million rows begin inside a row of months."""
    regions, months = 1100, 1000
    statements = (
        'VALUES("region")=' + ",".join(f'"r{i}"' for i in range(regions)) + ";\n"
        'VALUES("t")=' + ",".join(f'"{2000 + i // 12}M{i % 12 + 1:02d}"' for i in range(months)) + ";\n"
        'TIMEVAL("t")=TLIST(M1);\nUNITS="index";\n'
        'CELLNOTE("r1049","*")="one region";\nCELLNOTE("*","2083M04")="one month";\n'
        'CELLNOTE("r1050","2000M02")="one cell";\nDATANOTECELL("*","2000M01")="first";\n'
    )
    if not keys:
        return px_table(statements, " ".join(str(i % 97) for i in range(regions * months)))
    rows = "\n".join(f'"r{r}" ' + " ".join(str((r + m) % 89) for m in range(months)) for r in range(regions))
    return px_table(statements + 'KEYS("region")=VALUES;\n', rows)


@pytest.mark.parametrize("keys", [False, True], ids=["dense", "keys"])
def test_one_thread_and_many_give_the_same_dates_units_and_notes(keys, monkeypatch):
    px = big_table(keys)
    options = {"time": "date", "units": True, "notes": True}
    where = {"region": [f"r{i}" for i in range(40, 1100, 3)], "t": [f"{2000 + i // 12}M{i % 12 + 1:02d}"
                                                                   for i in range(1, 1000, 2)]}
    monkeypatch.setenv("CUBEFLAT_THREADS", "1")
    one = pa.table(cubeflat.read(px, **options))
    one_selected = pa.table(cubeflat.read(px, where=where, **options))
    monkeypatch.setenv("CUBEFLAT_THREADS", "8")
    many = pa.table(cubeflat.read(px, **options))
    many_selected = pa.table(cubeflat.read(px, where=where, **options))
    assert plain(many).equals(plain(one))
    assert plain(many_selected).equals(plain(one_selected))
    assert one_selected.num_rows == 354 * 500 and one_selected.num_rows > 0
    # Against the rule itself, cell by cell, in the selected table.
    regions = one_selected.column("region").to_pylist()
    months = [d.year * 12 + d.month - 1 - 2000 * 12 for d in one_selected.column("t").to_pylist()]
    expected = []
    for r, m in zip(regions, months):
        texts = ["one region"] if r == "r1049" else []
        if m == 83 * 12 + 3:
            texts.append("one month")
        if r == "r1050" and m == 1:
            texts.append("one cell")
        expected.append("\n".join(texts) or None)
    assert one_selected.column("cell_note").to_pylist() == expected
    assert one_selected.column("data_note").null_count == one_selected.num_rows  # 2000M01 not selected
    assert set(one_selected.column("unit").to_pylist()) == {"index"}
    whole_notes = one.column("data_note").to_pylist()
    assert [i for i, n in enumerate(whole_notes) if n] == [r * 1000 for r in range(1100)]


# --- NOT_TOTAL ---------------------------------------------------------------------------


def eliminated(elimination):
    statements = ('VALUES("region")="North","All regions","South";\nCODES("region")="N","ALL","S";\n'
                  'VALUES("t")="2020","2021";\n' + elimination)
    return px_table(statements, "1 2 3 4 5 6")


@pytest.mark.parametrize(
    ("elimination", "labels"),
    [
        ('ELIMINATION("region")="All regions";\n', ["North", "South"]),
        ('ELIMINATION("region")="ALL";\n', ["North", "South"]),  # named by its code
        ('ELIMINATION("region")=YES;\n', ["North", "All regions", "South"]),
        ('ELIMINATION("region")="Everything";\n', ["North", "All regions", "South"]),  # no such position
        ("", ["North", "All regions", "South"]),
    ],
    ids=["by_label", "by_code", "yes", "unknown_label", "none"],
)
def test_not_total_selects_every_position_but_the_total(elimination, labels):
    px = eliminated(elimination)
    table = cubeflat.read(px, where={"region": cubeflat.NOT_TOTAL})
    assert table.dimensions[0]["labels"] == labels
    whole = pa.table(cubeflat.read(px))
    assert plain(pa.table(table)).equals(plain(whole.filter(rows_where(px, {"region": labels}))))
    # Beside other texts it adds up as they do; on another dimension it keeps it whole.
    both = cubeflat.read(px, where={"region": [cubeflat.NOT_TOTAL, "All regions"], "t": cubeflat.NOT_TOTAL})
    assert both.num_rows == 6
    assert "NOT_TOTAL" in cubeflat.__all__


def test_not_total_in_a_dataset_and_a_polars_frame():
    px = eliminated('ELIMINATION("region")="All regions";\n')
    dataset = cubeflat.read(px, where={"region": cubeflat.NOT_TOTAL}).to_jsonstat()
    assert dataset["dimension"]["region"]["category"]["index"] == ["N", "S"]
    assert dataset["value"] == [1, 2, 5, 6]
    frame = pl.DataFrame(cubeflat.read(px, where={"region": cubeflat.NOT_TOTAL}))
    assert frame["region"].to_list() == ["North", "North", "South", "South"]


# --- JSON-stat of a selection ------------------------------------------------------------


@pytest.mark.parametrize("keys", [False, True], ids=["dense", "keys"])
@pytest.mark.parametrize("case", list(MEANING_SELECTIONS), ids=list(MEANING_SELECTIONS))
def test_jsonstat_of_a_selection_holds_the_selected_positions_only(case, keys):
    where, _ = MEANING_SELECTIONS[case]
    table = cubeflat.read(contents_px(keys=keys), where=where)
    dataset = table.to_jsonstat()
    check_dataset(table, dataset)
    for dim in table.dimensions:
        category = dataset["dimension"][dim["name"]]["category"]
        assert category["index"] == dim["codes"]
        assert list(category["label"].values()) == dim["labels"]
        if "unit" in category:
            assert list(category["unit"]) == dim["codes"]
    if keys:  # the cells the rows hold, keyed by their index among the selected cells
        arrow = pa.table(table)
        sizes = dataset["size"]
        expected = {}
        for row in arrow.to_pylist():
            index = 0
            for dim, size in zip(table.dimensions, sizes):
                index = index * size + dim["labels"].index(row[dim["name"]])
            expected[str(index)] = row["value"]
        assert dataset["value"] == expected
    # A note that names a position left out is left out; "*" stays.
    cells = [n["cell"] for n in dataset["extension"]["cubeflat"]["cell_notes"]]
    for cell in cells:
        for dim in table.dimensions:
            assert cell[dim["name"]] == "*" or cell[dim["name"]] in dim["codes"]


def test_jsonstat_of_a_selection_keeps_the_notes_and_units_of_what_it_holds():
    dataset = cubeflat.read(contents_px(), where={"region": "Total", "contents": ["Share", "Area"]}).to_jsonstat()
    assert dataset["size"] == [1, 2, 2]
    assert dataset["value"] == [8, 9, 10, None]
    assert dataset["status"] == {"3": ".."}
    assert dataset["dimension"]["contents"]["category"]["unit"] == {
        "Share": {"label": "percent", "decimals": 2}, "Area": {"label": "number", "decimals": 0}}
    assert "note" not in dataset["dimension"]["region"]["category"]  # North's note is left out
    assert "updated" not in dataset  # only Population says when it was updated
    ext = dataset["extension"]["cubeflat"]
    assert ext["cell_notes"] == [{"cell": {"region": "*", "contents": "Share", "year": "*"}, "text": "Share of all"}]
    assert ext["data_notes"] == [{"cell": {"region": "T", "contents": "*", "year": "2020"}, "text": "e"}]
    selected_all = cubeflat.read(contents_px(), select=["value"]).to_jsonstat()
    assert selected_all == cubeflat.read(contents_px()).to_jsonstat()  # select chooses columns only


# --- the command with --where ------------------------------------------------------------


@pytest.mark.parametrize("keys", [False, True], ids=["dense", "keys"])
def test_the_command_writes_dates_units_and_datasets_of_a_selection(tmp_path, keys):
    px = tmp_path / "t.px"
    px.write_bytes(contents_px(keys=keys))
    cli = find_cli()
    flags = ["-c", "-s", "--units", "--time", "date"]
    whole = subprocess.run([cli, *flags, str(px)], capture_output=True, check=True, text=True).stdout.splitlines()
    where = ["--where", "contents=Share", "--where", "contents=Area", "--where", "year=2021"]
    part = subprocess.run([cli, *flags, *where, str(px)], capture_output=True, check=True, text=True).stdout.splitlines()
    assert part[0] == whole[0]
    assert part[1:] == [line for line in whole[1:] if ",Share," in line or ",Area," in line
                        if line.split(",")[4] == "2021-01-01"]
    assert part[1:] and all(line.endswith((",percent", ",number")) for line in part[1:])
    out = subprocess.run([cli, "--format", "json-stat", *where, str(px)], capture_output=True, check=True).stdout
    selected = cubeflat.read(px, where={"contents": ["Share", "Area"], "year": "2021"})
    assert json.loads(out) == selected.to_jsonstat()
    check_dataset(selected, json.loads(out))
    subprocess.run([cli, "-q", "--format", "json-stat", *where, "-d", str(tmp_path / "out"), str(px)], check=True)
    assert json.loads((tmp_path / "out" / "t.json").read_text(encoding="utf-8")) == json.loads(out)


@pytest.mark.parametrize(("contents", "rules", "index_type"), [(3, 2, pa.int8()), (130, 9, pa.int16())],
                         ids=["narrow", "wide"])
def test_units_and_notes_keep_their_texts_at_any_index_width(contents, rules, index_type):
    statements = (
        'CONTVARIABLE="c";\nVALUES("region")="A","B";\n'
        'VALUES("c")=' + ",".join(f'"c{i}"' for i in range(contents)) + ";\n"
        + "".join(f'UNITS("c{i}")="unit {i}";\n' for i in range(contents))
        + "".join(f'CELLNOTE("*","c{i}")="note {i}";\n' for i in range(rules - 1))
        + 'CELLNOTE("B","*")="region B";\n'
    )
    px = px_table(statements, " ".join(str(i) for i in range(2 * contents)), heading='"c"')
    arrow = pa.table(cubeflat.read(px, units=True, notes=True))
    assert arrow.schema.field("unit").type.index_type == index_type
    assert arrow.schema.field("cell_note").type.index_type == index_type
    assert arrow.column("unit").to_pylist() == [f"unit {i}" for i in range(contents)] * 2
    expected = [("\n".join(([f"note {i}"] if i < rules - 1 else []) + (["region B"] if r else [])) or None)
                for r in range(2) for i in range(contents)]
    assert arrow.column("cell_note").to_pylist() == expected
    assert pl.DataFrame(cubeflat.read(px, units=True, notes=True))["cell_note"].to_list() == expected
