"""Spark, Dask and Ray read PX: each engine, in local mode on 127.0.0.1, gives for a folder of
tables the rows, columns and types that cubeflat.read gives for each table, from local
paths, fsspec URLs (local, in-memory, an HTTP server on 127.0.0.1) and the published
corpus; the options reach the reader, and a broken table fails with its name."""

import functools
import http.server
import json
import os
import random
import shutil
import sys
import threading
from pathlib import Path

import pytest

import cubeflat
from cubeflat import _sources

pa = pytest.importorskip("pyarrow")
pytest.importorskip("fsspec")

pytestmark = [
    pytest.mark.cluster,
    pytest.mark.filterwarnings("ignore:PySpark does not yet fully support pandas:FutureWarning"),
    pytest.mark.filterwarnings("ignore::DeprecationWarning:ray"),
]

CORPUS = Path(os.environ.get("CUBEFLAT_CORPUS")
              or Path(__file__).resolve().parents[3] / "shared" / "corpus")


# --- tables --------------------------------------------------------------------------------

def px_text(regions, seed, years=("2020", "2021", "2022"), dimension="region"):
    """A dense table of `dimension` x sex x year, a tenth of its values the symbol "..",
    in UTF-8 with codes for the first dimension."""
    rng = random.Random(seed)
    quoted = lambda items: ",".join(f'"{item}"' for item in items)
    sexes = ("men", "women")
    values = ['".."' if rng.random() < 0.1 else str(rng.randint(0, 10**6))
              for _ in range(len(regions) * len(sexes) * len(years))]
    lines = ['CODEPAGE="utf-8";', f'STUB="{dimension}","sex";', 'HEADING="year";',
             f'VALUES("{dimension}")={quoted(regions)};', f'VALUES("sex")={quoted(sexes)};',
             f'VALUES("year")={quoted(years)};',
             f'CODES("{dimension}")={quoted(f"R{seed}-{i}" for i in range(len(regions)))};',
             "DATA="]
    lines += [" ".join(values[i:i + len(years)]) for i in range(0, len(values), len(years))]
    return "\n".join(lines) + ";\n"


def write_tables(folder: Path):
    """Five tables of one schema (one of them named in upper case), each with its own
    labels, and a file that is no table."""
    folder.mkdir(parents=True, exist_ok=True)
    for i in range(5):
        name = "T3.PX" if i == 3 else f"t{i}.px"
        (folder / name).write_text(px_text([f"Område {i}-{j}" for j in range(2 + 5 * i)], i),
                                   encoding="utf-8")
    (folder / "notes.txt").write_text("not a table")
    return folder


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return write_tables(tmp_path_factory.mktemp("tables") / "tables")


@pytest.fixture(scope="module")
def http_base(folder):
    """An HTTP server on 127.0.0.1 over the tables' parent folder, with its folder listings."""
    class quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(quiet, directory=str(folder.parent)))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


@pytest.fixture(scope="module")
def memory_folder(folder):
    import fsspec
    fs = fsspec.filesystem("memory")
    for path in folder.iterdir():
        fs.pipe_file(f"/cluster-tables/{path.name}", path.read_bytes())
    yield "memory://cluster-tables"
    fs.rm("/cluster-tables", recursive=True)


def source(kind, folder, http_base=None, memory_folder=None):
    """The tables of `folder` named as `kind` names them."""
    return {
        "folder": str(folder),
        "glob": str(folder / "*.[pP][xX]"),
        "list": [str(folder / "t0.px"), str(folder / "T3.PX"), str(folder / "t1.px")],
        "file-url": f"file://{folder}",
        "http-folder": f"{http_base}/{folder.name}/",
        "http-files": [f"{http_base}/{folder.name}/t1.px", f"{http_base}/{folder.name}/t4.px"],
        "memory": memory_folder,
    }[kind]


def as_strings(table):
    """`table` with dictionary columns decoded and every text column plain UTF-8, without
    metadata: the form in which the engines' results and cubeflat.read's are compared."""
    columns, fields = [], []
    for field, column in zip(table.schema, table.columns):
        kind = field.type
        if pa.types.is_dictionary(kind):
            kind = kind.value_type
        # pandas gives no type for a categorical without categories (a symbol column
        # that holds only nulls)
        if pa.types.is_large_string(kind) or pa.types.is_string(kind) or pa.types.is_null(kind):
            kind = pa.string()
        columns.append(column.cast(kind))
        fields.append(pa.field(field.name, kind))
    return pa.Table.from_arrays(columns, schema=pa.schema(fields)).combine_chunks()


def expected(paths, **options):
    tables = [as_strings(pa.table(cubeflat.read(p, **options)))
              for p in _sources.list_tables(paths)]
    return pa.concat_tables(tables, promote_options="default").combine_chunks()


def assert_same(got, want):
    assert got.schema.names == want.schema.names
    assert [f.type for f in got.schema] == [f.type for f in want.schema]
    assert got.num_rows == want.num_rows
    assert got.equals(want)


# --- engines -------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def spark():
    pytest.importorskip("pyspark")
    if shutil.which("java") is None:
        pytest.skip("Spark needs a Java runtime")
    os.environ["PYSPARK_PYTHON"] = sys.executable
    from pyspark.sql import SparkSession
    import cubeflat.spark
    session = (SparkSession.builder.master("local[2]")
               .config("spark.driver.host", "127.0.0.1")
               .config("spark.driver.bindAddress", "127.0.0.1")
               .config("spark.ui.enabled", "false")
               .config("spark.ui.showConsoleProgress", "false")
               .config("spark.sql.session.timeZone", "UTC")
               .config("spark.sql.python.filterPushdown.enabled", "true")
               .getOrCreate())
    session.sparkContext.setLogLevel("ERROR")
    session.dataSource.register(cubeflat.spark.PxDataSource)
    yield session
    session.stop()


@pytest.fixture(scope="module")
def dask_client():
    pytest.importorskip("dask.dataframe")
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       host="127.0.0.1", dashboard_address=None)
    client = distributed.Client(cluster, set_as_default=False)
    yield client
    client.close()
    cluster.close()


@pytest.fixture(scope="module")
def ray_session():
    ray = pytest.importorskip("ray")
    ray.init(address="local", include_dashboard=False, _node_ip_address="127.0.0.1",
             num_cpus=2, log_to_driver=False, configure_logging=False)
    ray.data.DataContext.get_current().execution_options.preserve_order = True
    ray.data.DataContext.get_current().enable_progress_bars = False
    yield ray
    ray.shutdown()


def spark_read(session, paths, **options):
    reader = session.read.format("px")
    for key, value in options.items():
        reader = reader.option(key, json.dumps(value) if key in ("where", "select") else value)
    return reader.load(paths)


def dask_frame(paths, **options):
    import cubeflat.dask
    return cubeflat.dask.read_px(paths, **options)


def from_pandas(frame):
    return pa.Table.from_pandas(frame, preserve_index=False)


ENGINES = ["spark", "dask-threads", "dask-distributed", "ray"]


@pytest.fixture
def engine(request):
    """A function reading paths with options through the engine, as a pyarrow table."""
    name = request.param
    if name == "spark":
        session = request.getfixturevalue("spark")
        return lambda paths, **o: spark_read(session, paths, **o).toArrow()
    if name == "dask-threads":
        return lambda paths, **o: from_pandas(dask_frame(paths, **o).compute(scheduler="threads"))
    if name == "dask-distributed":
        client = request.getfixturevalue("dask_client")
        return lambda paths, **o: from_pandas(client.compute(dask_frame(paths, **o)).result())
    ray = request.getfixturevalue("ray_session")
    import cubeflat.ray

    def read(paths, **o):
        tables = ray.get(cubeflat.ray.read_px(paths, **o).to_arrow_refs())
        return pa.concat_tables(tables, promote_options="permissive")
    return read


# --- the same data everywhere --------------------------------------------------------------

SOURCES = ["folder", "glob", "list", "file-url", "http-folder", "http-files"]


@pytest.mark.parametrize("engine", ENGINES, indirect=True)
@pytest.mark.parametrize("kind", SOURCES)
def test_engine_gives_what_read_gives(engine, kind, folder, http_base):
    paths = source(kind, folder, http_base)
    assert_same(as_strings(engine(paths)), expected(paths))


@pytest.mark.parametrize("engine", ["dask-threads"], indirect=True)
def test_memory_file_system(engine, folder, memory_folder):
    # One process only: the in-memory file system is not shared with workers.
    assert_same(as_strings(engine(memory_folder)), expected(memory_folder))
    assert_same(as_strings(engine(memory_folder)), expected(str(folder)))


@pytest.mark.parametrize("engine", ENGINES, indirect=True)
@pytest.mark.parametrize("columns", ["codes", "both"])
def test_columns_option(engine, columns, folder):
    assert_same(as_strings(engine(str(folder), columns=columns)),
                expected(str(folder), columns=columns))


def test_dictionary_columns_per_engine(folder, request):
    """How each engine holds the dimension and symbol columns: Spark as strings (it has no
    categorical type), Dask as pandas categoricals, Ray as Arrow dictionaries."""
    import pandas as pd
    spark_schema = spark_read(request.getfixturevalue("spark"), str(folder)).schema
    assert [f.dataType.typeName() for f in spark_schema] == ["string"] * 3 + ["double", "string"]
    frame = dask_frame(str(folder))
    assert all(isinstance(frame.dtypes[c], pd.CategoricalDtype)
               for c in ("region", "sex", "year", "symbol"))
    computed = frame.compute(scheduler="threads")
    assert all(isinstance(computed.dtypes[c], pd.CategoricalDtype)
               for c in ("region", "sex", "year", "symbol"))
    ray = request.getfixturevalue("ray_session")
    import cubeflat.ray
    schema = cubeflat.ray.read_px(str(folder)).schema().base_schema
    assert all(pa.types.is_dictionary(schema.field(c).type)
               for c in ("region", "sex", "year", "symbol"))


# --- failures name their table -------------------------------------------------------------

@pytest.fixture(scope="module")
def broken_folder(tmp_path_factory):
    folder = write_tables(tmp_path_factory.mktemp("broken") / "tables")
    (folder / "t2-broken.px").write_text('STUB="region";\nVALUES("region")="a","b";\n')
    return folder


@pytest.fixture(scope="module")
def mixed_folder(tmp_path_factory):
    folder = write_tables(tmp_path_factory.mktemp("mixed") / "tables")
    (folder / "t2-other.px").write_text(px_text(["a", "b"], 9, dimension="county"))
    return folder


@pytest.mark.parametrize("engine", ENGINES, indirect=True)
def test_broken_table_fails_with_its_name(engine, broken_folder):
    with pytest.raises(Exception) as raised:
        engine(str(broken_folder))
    assert "t2-broken.px" in str(raised.value)
    assert "DATA= section not found" in str(raised.value)


@pytest.mark.parametrize("engine", ENGINES, indirect=True)
def test_table_of_other_columns_fails_with_its_name(engine, mixed_folder):
    with pytest.raises(Exception) as raised:
        engine(str(mixed_folder))
    message = str(raised.value)
    assert "t2-other.px" in message and "differ from those of the first table" in message
    assert str(mixed_folder / "T3.PX") in message


def test_spark_union_by_name(spark, mixed_folder):
    got = as_strings(spark_read(spark, str(mixed_folder), union="by_name").toArrow())
    want = expected(str(mixed_folder))
    assert got.schema.names == ["region", "sex", "year", "value", "symbol", "county"]
    assert_same(got, want.select(got.schema.names))


def test_missing_path_fails(folder):
    with pytest.raises(FileNotFoundError, match="nothing-here"):
        _sources.list_tables(str(folder / "nothing-here"))
    with pytest.raises(FileNotFoundError, match="No PX table"):
        _sources.list_tables(str(folder / "*.csv"))


# --- options reach the reader --------------------------------------------------------------

def test_spark_serves_dimension_filters(spark):
    from pyspark.sql.datasource import EqualTo, GreaterThan, In, IsNotNull
    from cubeflat.spark import PxFilteringReader, spark_schema
    import pyarrow as pa
    schema = spark_schema(pa.schema([("region", pa.string()), ("sex", pa.string()),
                                     ("value", pa.float64()), ("symbol", pa.string())]))
    reader = PxFilteringReader([], "first.px", _sources.ReadOptions(), schema, False)
    offered = [EqualTo(("region",), "a"), GreaterThan(("value",), 1.0),
               In(("sex",), ("men", "women")), EqualTo(("symbol",), ".."),
               IsNotNull(("region",)), EqualTo(("region",), 3)]
    assert reader.pushFilters(offered) == offered[1:2] + offered[3:]
    assert reader.filters == [("region", frozenset({"a"})), ("sex", frozenset({"men", "women"}))]


@pytest.mark.parametrize("pushdown", ["true", "false"])
def test_spark_filters_give_spark_rows(spark, folder, pushdown):
    from pyspark.sql import functions as F
    spark.conf.set("spark.sql.python.filterPushdown.enabled", pushdown)
    try:
        frame = spark_read(spark, str(folder), columns="both")
        query = frame.filter(F.col("region_label").isin("Område 1-1", "Område 4-3", "nowhere")
                             & (F.col("sex_code") == "women") & (F.col("value") > 1000))
        got = as_strings(query.toArrow())
    finally:
        spark.conf.set("spark.sql.python.filterPushdown.enabled", "true")
    import pyarrow.compute as pc
    want = expected(str(folder), columns="both")
    want = want.filter(pc.and_(pc.and_(
        pc.is_in(want["region_label"], pa.array(["Område 1-1", "Område 4-3"])),
        pc.equal(want["sex_code"], "women")), pc.greater(want["value"], 1000)))
    assert want.num_rows > 0
    assert_same(got, want)


def test_dask_projection_reaches_the_reader(folder, monkeypatch):
    asked = []
    read_part = _sources.read_part

    def recording(part, options, filters=(), select=None):
        asked.append(select)
        return read_part(part, options, filters, select)
    monkeypatch.setattr(_sources, "read_part", recording)
    frame = dask_frame(str(folder))[["value", "region"]]
    got = from_pandas(frame.compute(scheduler="threads"))
    assert asked == [["region", "value"]] * 5
    assert_same(as_strings(got), expected(str(folder)).select(["value", "region"]))


@pytest.mark.parametrize("engine", ENGINES, indirect=True)
def test_where_and_select_reach_the_reader(engine, folder):
    where, select = {"sex": ["women"], "year": ["2021", "2022"]}, ["region", "year", "value"]
    assert_same(as_strings(engine(str(folder), where=where, select=select)),
                expected(str(folder), where=where, select=select))


@pytest.mark.parametrize("engine", ENGINES, indirect=True)
def test_large_tables_read_in_parts(engine, folder):
    # 200 bytes a part cuts every table into several, some of them into more parts than
    # its first dimension has positions.
    assert len(_sources.plan_parts(_sources.list_tables(str(folder)), 200)) > 20
    got = engine(str(folder), part_size=200)
    assert_same(as_strings(got), expected(str(folder)))


# --- the published corpus ------------------------------------------------------------------

def corpus_tables():
    if not CORPUS.is_dir():
        return []
    readable = []
    for path in sorted(p for p in CORPUS.iterdir() if p.is_file() and p.suffix.lower() == ".px"):
        try:
            cubeflat.read(str(path))
        except ValueError:
            continue
        readable.append(str(path))
    return readable


def by_schema(tables):
    """The tables grouped by their columns and types as the engines give them."""
    groups = {}
    for path in tables:
        schema = as_strings(pa.table(cubeflat.read(path)).slice(0, 0)).schema
        groups.setdefault(str(schema), []).append(path)
    return list(groups.values())


@pytest.fixture(scope="module")
def corpus():
    tables = corpus_tables()
    if not tables:
        pytest.skip(f"no table corpus at {CORPUS}")
    return tables


@pytest.mark.parametrize("engine", ["spark", "dask-threads", "ray"], indirect=True)
def test_corpus_per_schema(engine, corpus):
    for group in by_schema(corpus):
        assert_same(as_strings(engine(group)), expected(group))


# --- cubeflat.read and fsspec --------------------------------------------------------------

def test_read_takes_fsspec_urls(folder, http_base, memory_folder):
    local = pa.table(cubeflat.read(str(folder / "t1.px")))
    for url in (f"file://{folder}/t1.px", f"{http_base}/{folder.name}/t1.px",
                f"{memory_folder}/t1.px"):
        assert pa.table(cubeflat.read(url)).equals(local), url
    with pytest.raises(FileNotFoundError):
        cubeflat.read(f"{memory_folder}/none.px")


def test_import_loads_no_engine(folder):
    import subprocess
    code = ("import sys, cubeflat; cubeflat.read(sys.argv[1]); "
            "print(sorted({m.split('.')[0] for m in sys.modules} & "
            "{'pyspark', 'dask', 'ray', 'fsspec', 'distributed'}))")
    out = subprocess.run([sys.executable, "-c", code, str(folder / "t1.px")],
                         capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[]"
