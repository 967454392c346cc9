"""cubeflat.read(where=..., select=...): every output of a selected table is the whole
table filtered, cell for cell, on generated tables, a KEYS table, another language and
the corpus."""

import os
import random
from pathlib import Path

import pyarrow as pa
import pyarrow.compute as pc
import pytest

import cubeflat

CORPUS = Path(__file__).resolve().parents[2].parent / "shared" / "corpus"


def px_table(sizes, stub=2, seed=1, keyed=False, lang=False, quoted=True):
    """A table of `sizes` positions (dimensions named d0, d1, ...), codes 'cD_P', labels
    'Label D.P'; values of every kind spread over lines. With `keyed`, KEYS rows by code for
    d0 and label for the others, a third of them left out, shuffled. With `lang`, a second
    language 'sv' renames every dimension 'sv_dD' and its labels 'Etikett D.P'."""
    rng = random.Random(seed)
    names = [f"d{d}" for d in range(len(sizes))]
    out = []
    if lang:
        out.append('LANGUAGE="en";\nLANGUAGES="en","sv";\n')
    out.append("STUB=" + ",".join(f'"{n}"' for n in names[:stub]) + ";\n")
    out.append("HEADING=" + ",".join(f'"{n}"' for n in names[stub:]) + ";\n")
    if lang:
        out.append("STUB[sv]=" + ",".join(f'"sv_{n}"' for n in names[:stub]) + ";\n")
        out.append("HEADING[sv]=" + ",".join(f'"sv_{n}"' for n in names[stub:]) + ";\n")
    for d, size in enumerate(sizes):
        out.append(f'VALUES("d{d}")=' + ",".join(f'"Label {d}.{p}"' for p in range(size)) + ";\n")
        out.append(f'CODES("d{d}")=' + ",".join(f'"c{d}_{p}"' for p in range(size)) + ";\n")
        if lang:
            out.append(f'VALUES[sv]("sv_d{d}")=' + ",".join(f'"Etikett {d}.{p}"' for p in range(size)) + ";\n")
            out.append(f'CODES[sv]("sv_d{d}")=' + ",".join(f'"c{d}_{p}"' for p in range(size)) + ";\n")

    def value():
        return rng.choice(['".."', '"-"', "-", '"1,5"', str(rng.randrange(10**6)), f"{rng.random() * 100:.2f}"]
                          if quoted else [str(rng.randrange(10**6)), "-"])

    def sep():
        return rng.choice([" ", " ", " ", "\n", "\r\n", ",", "\t"])

    if keyed:
        out.append('KEYS("d0")=CODES;\n')
        for d in range(1, stub):
            out.append(f'KEYS("d{d}")=VALUES;\n')
    out.append("DATA=\n")
    row_cells = 1
    for size in sizes[stub:]:
        row_cells *= size
    if not keyed:
        cells = row_cells
        for size in sizes[:stub]:
            cells *= size
        out.append("".join(value() + sep() for _ in range(cells)))
        out.append(";\n")
    else:
        rows = []
        import itertools

        for at in itertools.product(*[range(s) for s in sizes[:stub]]):
            if rng.randrange(3) == 0:
                continue
            keys = [f'"c0_{at[0]}"'] + [f'"Label {d}.{at[d]}"' for d in range(1, stub)]
            rows.append(",".join(keys) + " " + " ".join(value() for _ in range(row_cells)) + "\n")
        rng.shuffle(rows)
        out.extend(rows)
    return "".join(out).encode()


def filtered(whole: pa.Table, where: dict) -> pa.Table:
    """The whole table's rows whose dimension columns hold the labels wanted."""
    mask = None
    for column, labels in where.items():
        kept = pc.is_in(pc.cast(whole[column], pa.string()), value_set=pa.array(labels, pa.string()))
        mask = kept if mask is None else pc.and_(mask, kept)
    return whole if mask is None else whole.filter(mask)


def as_plain(table: pa.Table) -> pa.Table:
    """Dictionary columns as plain strings, so that tables compare by their values."""
    return pa.table({n: (pc.cast(c, pa.string()) if pa.types.is_dictionary(c.type) else c)
                     for n, c in zip(table.column_names, table.columns)})


SIZES = [4, 3, 5, 6]

# (where given to read, the same as labels of each column of the whole labels table)
SELECTIONS = [
    ("slowest_alone", {"d0": "Label 0.2"}, {"d0": ["Label 0.2"]}),
    ("fastest_alone", {"d3": ["c3_4"]}, {"d3": ["Label 3.4"]}),
    ("first_and_last", {"d1": ["c1_0", "Label 1.2"]}, {"d1": ["Label 1.0", "Label 1.2"]}),
    ("several", {"d0": ["c0_1", "c0_3"], "d2": ["Label 2.0", "c2_4"], "d3": "c3_5"},
     {"d0": ["Label 0.1", "Label 0.3"], "d2": ["Label 2.0", "Label 2.4"], "d3": ["Label 3.5"]}),
    ("all_positions", {"d1": ["c1_0", "c1_1", "c1_2"]}, {}),
    ("none", {"d2": []}, {"d2": []}),
    ("repeated_text", {"d2": ["c2_1", "Label 2.1", "c2_1"]}, {"d2": ["Label 2.1"]}),
]


@pytest.mark.parametrize("keyed", [False, True], ids=["dense", "keys"])
@pytest.mark.parametrize("name,where,labels", SELECTIONS, ids=[s[0] for s in SELECTIONS])
def test_a_selection_is_the_whole_table_filtered(name, where, labels, keyed):
    px = px_table(SIZES, seed=3, keyed=keyed)
    whole = pa.table(cubeflat.read(px))
    table = cubeflat.read(px, where=where)
    got = pa.table(table)
    assert got.schema == whole.schema
    expected = filtered(whole, labels)
    assert as_plain(got).equals(as_plain(expected))
    assert table.num_rows == expected.num_rows
    # The dimensions and the categories hold only the selected positions.
    for dim, column in zip(table.dimensions, got.column_names):
        if column in labels:
            assert dim["labels"] == sorted(set(labels[column]), key=lambda t: int(t.split(".")[1]))
            assert got.num_rows == 0 or got[column].combine_chunks().dictionary.to_pylist() == dim["labels"]
    assert table.metadata == cubeflat.read(px).metadata


def test_every_output_holds_only_the_selection():
    pd = pytest.importorskip("pandas")
    pl = pytest.importorskip("polars")
    px = px_table(SIZES, seed=5)
    where = {"d0": "c0_1", "d3": ["c3_0", "c3_5"]}
    expected = as_plain(filtered(pa.table(cubeflat.read(px)), {"d0": ["Label 0.1"], "d3": ["Label 3.0", "Label 3.5"]}))
    table = cubeflat.read(px, where=where)
    assert as_plain(table.to_arrow()).equals(expected)
    frame = table.to_pandas()
    assert len(frame) == expected.num_rows
    assert frame["d3"].astype(str).tolist() == expected["d3"].to_pylist()
    assert frame["value"].fillna(-1).tolist() == pc.fill_null(expected["value"], -1).to_pylist()
    assert list(frame["d3"].cat.categories) == ["Label 3.0", "Label 3.5"]
    assert pl.DataFrame(table).height == expected.num_rows
    assert table.to_polars()["d0"].cast(pl.String).unique().to_list() == ["Label 0.1"]
    assert isinstance(frame, pd.DataFrame)


def test_parquet_of_a_selection(tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    px = px_table(SIZES, seed=6)
    cubeflat.read(px, where={"d1": "c1_1"}, select=["d1", "value"]).to_parquet(tmp_path / "t.parquet")
    back = pq.read_table(tmp_path / "t.parquet")
    assert back.column_names == ["d1", "value"]
    assert back.num_rows == 4 * 5 * 6
    assert set(pc.cast(back["d1"], pa.string()).to_pylist()) == {"Label 1.1"}


@pytest.mark.parametrize("columns", ["labels", "codes", "both"])
@pytest.mark.parametrize("select", [["value"], ["symbol", "value"], ["d2"], []], ids=str)
def test_select_makes_the_columns_named_in_the_table_order(columns, select):
    px = px_table(SIZES, seed=7)
    whole = pa.table(cubeflat.read(px, columns=columns))
    names = [n if n in whole.column_names else f"{n}_code" for n in select]
    if columns == "both":
        names = [n if n in whole.column_names else n.replace("_code", "_label") for n in names]
    table = pa.table(cubeflat.read(px, columns=columns, select=names))
    order = [n for n in whole.column_names if n in names]
    assert table.column_names == order
    assert table.num_rows == whole.num_rows
    for name in order:
        assert as_plain(table.select([name])).equals(as_plain(whole.select([name])))


def test_where_and_select_together_and_by_column_name():
    px = px_table(SIZES, seed=8)
    whole = pa.table(cubeflat.read(px, columns="both"))
    got = pa.table(cubeflat.read(px, columns="both", where={"d2_code": "c2_3"}, select=["d0_code", "value"]))
    mask = pc.equal(pc.cast(whole["d2_code"], pa.string()), "c2_3")
    assert as_plain(got).equals(as_plain(whole.filter(mask).select(["d0_code", "value"])))


def test_names_in_another_language():
    px = px_table(SIZES, seed=9, lang=True)
    whole = pa.table(cubeflat.read(px, language="sv"))
    got = pa.table(cubeflat.read(px, language="sv", where={"sv_d1": ["Etikett 1.1", "c1_2"]}))
    assert as_plain(got).equals(as_plain(filtered(whole, {"sv_d1": ["Etikett 1.1", "Etikett 1.2"]})))
    with pytest.raises(ValueError, match='No dimension "d1"'):
        cubeflat.read(px, language="sv", where={"d1": "c1_0"})


@pytest.mark.parametrize(
    "where,select,message",
    [
        ({"region": "x"}, None, r'No dimension "region" in the table; it has "d0", "d1", "d2", "d3"'),
        ({"d1": ["c1_0", "nowhere"]}, None,
         r'"nowhere" is no label or code of "d1"; it has "Label 1.0", "Label 1.1", "Label 1.2"'),
        (None, ["value", "size"], r'No column "size" in the table; it has "d0", "d1", "d2", "d3", "value", "symbol"'),
    ],
    ids=["dimension", "text", "column"],
)
def test_unknown_names_raise_value_error_naming_them(where, select, message):
    with pytest.raises(ValueError, match=message):
        cubeflat.read(px_table(SIZES), where=where, select=select)


@pytest.mark.parametrize("where", [["d0"], {"d0": 3}, {1: "x"}], ids=["list", "number", "key"])
def test_where_of_the_wrong_type_raises_type_error(where):
    with pytest.raises(TypeError):
        cubeflat.read(px_table(SIZES), where=where)


def test_no_rows_keep_the_whole_schema():
    px = px_table(SIZES, seed=2)
    table = cubeflat.read(px, where={"d0": []})
    assert table.num_rows == 0
    assert pa.table(table).schema == pa.table(cubeflat.read(px)).schema
    assert len(table.to_pandas()) == 0
    assert table.dimensions[0]["labels"] == []


def test_a_table_of_many_batches_and_marks():
    # 3 x 200 x 2,000 cells: several batches of a million rows and many marks of 65,536
    # values, so that the selected runs start and end inside a mark's span.
    px = px_table([3, 200, 2000], stub=1, seed=11, quoted=False)
    whole = pa.table(cubeflat.read(px, columns="codes"))
    for where, codes in [
        ({"d0": "c0_1"}, {"d0": ["c0_1"]}),
        ({"d1": ["c1_7", "c1_8", "c1_150"]}, {"d1": ["c1_7", "c1_8", "c1_150"]}),
        ({"d2": ["c2_0", "c2_1999"], "d0": ["c0_0", "c0_2"]}, {"d2": ["c2_0", "c2_1999"], "d0": ["c0_0", "c0_2"]}),
    ]:
        got = pa.table(cubeflat.read(px, columns="codes", where=where))
        assert as_plain(got).equals(as_plain(filtered(whole, codes))), where
        frame = cubeflat.read(px, columns="codes", where=where, select=["value"]).to_pandas()
        assert frame["value"].fillna(-1).tolist() == pc.fill_null(filtered(whole, codes)["value"], -1).to_pylist()


def corpus_tables():
    if not CORPUS.is_dir():
        return []
    return sorted(p for p in CORPUS.rglob("*") if p.suffix.lower() == ".px")[:12]


@pytest.mark.parametrize("path", corpus_tables() or [None], ids=lambda p: p.name if p else "absent")
def test_corpus_selections_are_the_whole_table_filtered(path):
    if path is None:
        pytest.skip("no corpus beside the repository")
    try:
        whole_table = cubeflat.read(path)
    except ValueError as error:
        pytest.skip(f"the table is not read whole: {error}")
    whole = pa.table(whole_table)
    dims = whole_table.dimensions
    if not dims or whole.num_rows == 0:
        pytest.skip("a table without dimension columns")
    names = whole.column_names
    for d in (0, len(dims) - 1):
        labels = dims[d]["labels"]
        wanted = [labels[0], labels[-1]]
        got = pa.table(cubeflat.read(path, where={dims[d]["name"]: wanted}))
        assert as_plain(got).equals(as_plain(filtered(whole, {names[d]: wanted}))), dims[d]["name"]


# --- a dense table cut short ---------------------------------------------------------------


def test_a_dense_table_cut_short_fails_only_a_selection_that_reaches_past_its_end():
    px = px_table([3, 4], stub=1, seed=4, quoted=False)
    head, data = px.split(b"DATA=\n")
    tokens = data.replace(b";", b" ").split()
    cut = head + b"DATA=\n" + b" ".join(tokens[:6]) + b"\n"  # the first row and a half
    assert cubeflat.read(cut, where={"d0": "c0_0"}).num_rows == 4
    with pytest.raises(ValueError, match="holds 6 values for 12 cells"):
        cubeflat.read(cut, where={"d0": "c0_1"})
    with pytest.raises(ValueError, match="holds 6 values for 12 cells"):
        cubeflat.read(cut)


# --- what a selected read checks of the text -------------------------------------------------


def latin_table(bad_cell):
    """A table of more than a mebibyte (so a path is mapped, not copied) whose labels are
    UTF-8 and whose data holds one byte that is not (a windows-1252 symbol) in `bad_cell`."""
    regions = ["Région 0", "Région 1", "Région 2"]
    cells = 3 * 200_000
    values = [b"5"] * cells
    values[bad_cell] = b'"\xe9"'
    head = ('CODEPAGE="windows-1252";\nSTUB="Region";\nHEADING="n";\n'
            'VALUES("Region")=' + ",".join(f'"{r}"' for r in regions) + ";\n"
            'VALUES("n")=' + ",".join(f'"{p}"' for p in range(200_000)) + ";\nDATA=\n")
    return head.encode() + b" ".join(values) + b";\n"


@pytest.mark.parametrize("by", ["path", "bytes"])
def test_a_selected_read_checks_the_encoding_of_what_it_reads(tmp_path, by):
    # A byte that is not UTF-8 decodes the whole table from its code page, as a whole read
    # decodes it, when it stands before the last selected cell; one after it is never read.
    for bad_cell, wanted, decoded in [(0, "Région 2", True), (3 * 200_000 - 1, "Région 0", False)]:
        px = latin_table(bad_cell)
        path = tmp_path / f"latin-{bad_cell}.px"
        path.write_bytes(px)
        source = path if by == "path" else px
        whole = pa.table(cubeflat.read(source))
        assert whole["value"].null_count == 1
        assert whole["Region"].combine_chunks().dictionary.to_pylist()[0] == "RÃ©gion 0"
        got = cubeflat.read(source, where={"Region": wanted.encode().decode("cp1252") if decoded else wanted})
        labels = got.dimensions[0]["labels"]
        assert labels == [wanted.encode().decode("cp1252") if decoded else wanted]
        assert pa.table(got)["value"].to_pylist()[:3] == [5.0, 5.0, 5.0]
        assert got.num_rows == 200_000


# --- the command ---------------------------------------------------------------------------

import subprocess  # noqa: E402

from conftest import find_cli  # noqa: E402

CLI = find_cli()


def run_cli(*args, stdin=b""):
    return subprocess.run([CLI, *map(str, args)], input=stdin, capture_output=True, timeout=120)


def csv_filtered(csv: bytes, keep) -> bytes:
    lines = csv.splitlines(keepends=True)
    return lines[0] + b"".join(line for line in lines[1:] if keep(line.split(b",")))


@pytest.mark.skipif(CLI is None, reason="the command is not installed")
@pytest.mark.parametrize("flags", [[], ["-c"], ["-c", "-L"], ["-s"], ["--utf8", "-c", "-s"]], ids=" ".join)
@pytest.mark.parametrize("keyed", [False, True], ids=["dense", "keys"])
def test_the_command_with_where_writes_the_whole_csv_filtered(tmp_path, flags, keyed):
    px = tmp_path / "t.px"
    px.write_bytes(px_table(SIZES, seed=12, keyed=keyed, quoted=False))
    whole = run_cli("-c", "-L", *[f for f in flags if f in ("-s", "--utf8")], px)
    assert whole.returncode == 0, whole.stderr
    # Codes are cD_P; keep d0 at 1 or 3 and d3 at 2.
    keep = lambda fields: fields[0] in (b"c0_1", b"c0_3") and fields[3] == b"c3_2"  # noqa: E731
    codes_only = run_cli("-c", "-L", *[f for f in flags if f in ("-s", "--utf8")],
                         "--where", "d0=c0_1", "--where", "d0=Label 0.3", "--where", "d3=c3_2", px)
    assert codes_only.returncode == 0, codes_only.stderr
    assert codes_only.stdout == csv_filtered(whole.stdout, keep)
    # The same selection in the asked columns: as many lines.
    asked = run_cli(*flags, "--where", "d0=c0_1", "--where", "d0=Label 0.3", "--where", "d3=c3_2", px)
    assert asked.returncode == 0, asked.stderr
    assert len(asked.stdout.splitlines()) == len(codes_only.stdout.splitlines())


@pytest.mark.skipif(CLI is None, reason="the command is not installed")
def test_the_command_fails_a_table_without_the_name_or_value_and_goes_on_with_the_next(tmp_path):
    good = tmp_path / "in" / "good.px"
    other = tmp_path / "in" / "other.px"
    good.parent.mkdir()
    good.write_bytes(px_table(SIZES, seed=1, quoted=False))
    other.write_bytes(px_table([2, 2], seed=2, quoted=False))
    result = run_cli("-q", "-d", tmp_path / "out", "--where", "d3=c3_1", good, other)
    assert result.returncode == 1
    assert b'other.px: No dimension "d3" in the table; it has "d0", "d1"' in result.stderr
    assert (tmp_path / "out" / "good.csv").read_bytes().count(b"\n") == 1 + 4 * 3 * 5
    assert not (tmp_path / "out" / "other.csv").exists()
    missing = run_cli("--where", "d1=nowhere", good)
    assert missing.returncode == 1
    assert b'"nowhere" is no label or code of "d1"' in missing.stderr
    assert run_cli("--where", "novalue", good).returncode == 2


@pytest.mark.skipif(CLI is None, reason="the command is not installed")
@pytest.mark.parametrize("threads", [None, "3"], ids=["every-core", "three-threads"])
def test_the_command_counts_a_large_file_on_threads_as_it_reads_a_pipe(tmp_path, threads):
    # 3 x 2 x 200,000 cells in several mebibytes, quoted symbols and quoted commas among the
    # values: a file is mapped and the cells before and between the selected ones counted on
    # threads; from a pipe it is read in pieces. Both write the whole CSV filtered.
    px = tmp_path / "large.px"
    px.write_bytes(px_table([3, 2, 200_000], stub=1, seed=21))
    env = dict(os.environ)
    if threads:
        env["CUBEFLAT_THREADS"] = threads

    def cli(*args, stdin=None):
        done = subprocess.run([CLI, *map(str, args)], stdin=stdin, capture_output=True, timeout=120, env=env)
        assert done.returncode == 0, done.stderr
        return done.stdout

    whole = cli("-c", "-L", px)
    for where, keep in [
        (["d0=c0_1"], lambda f: f[0] == b"c0_1"),
        (["d0=c0_0", "d0=c0_2", "d2=c2_5", "d2=c2_199999"],
         lambda f: f[0] in (b"c0_0", b"c0_2") and f[2] in (b"c2_5", b"c2_199999")),
        (["d1=c1_1", "d0=c0_2"], lambda f: f[0] == b"c0_2" and f[1] == b"c1_1"),
    ]:
        flags = [arg for term in where for arg in ("--where", term)]
        from_file = cli("-c", "-L", *flags, px)
        assert from_file == csv_filtered(whole, keep), where
        with open(px, "rb") as source:
            piped = subprocess.Popen(["cat"], stdin=source, stdout=subprocess.PIPE)
            from_pipe = cli("-c", "-L", *flags, "-", stdin=piped.stdout)
            piped.stdout.close()
            piped.wait()
        assert from_pipe == from_file, where
