"""Published tables: each converts with the command's --utf8 into the model's bytes, and
reads back with pandas, DuckDB and polars into one row per cell (for a KEYS table, one per
value it holds). The folder is ../shared/corpus beside the repository, or $CUBEFLAT_CORPUS."""

import csv
import io
import os
import subprocess
from pathlib import Path

import pytest

import px_model
from conftest import find_cli

CORPUS = Path(os.environ.get("CUBEFLAT_CORPUS")
              or Path(__file__).resolve().parents[3] / "shared" / "corpus")
if not CORPUS.is_dir():
    pytest.skip(f"no table corpus at {CORPUS}", allow_module_level=True)

CLI = find_cli()
pytestmark = pytest.mark.skipif(
    CLI is None, reason="cubeflat command not found (pip install . or set CUBEFLAT_CLI)"
)

# Tables made invalid on purpose by their publishers stand in a folder of their own: they
# are held to the model's reading, not to a row count.
ALL = sorted((p for p in CORPUS.rglob("*") if p.is_file() and p.suffix.lower() == ".px"),
             key=lambda p: str(p.relative_to(CORPUS)))
WELL_FORMED = [p for p in ALL if p.parent == CORPUS]


def params(paths):
    return [pytest.param(p, id=str(p.relative_to(CORPUS))) for p in paths]


@pytest.fixture(scope="module")
def cache():
    """Conversions and readings already made, so that each table is converted once."""
    return {}


def remembered(cache, key, make):
    if key not in cache:
        cache[key] = make()
    return cache[key]


def converted(cache, path):
    """(exit status, standard output, standard error) of `cubeflat --utf8 -c path`."""
    def run():
        result = subprocess.run([CLI, "--utf8", "-c", str(path)], capture_output=True,
                                timeout=300)
        return result.returncode, result.stdout, result.stderr
    return remembered(cache, ("cli", path), run)


def modelled(cache, path):
    """The model's Result for the table read as UTF-8, or the exception it raised."""
    def read():
        try:
            return px_model.read(px_model.to_utf8(path.read_bytes()), True, True)
        except (px_model.NoData, px_model.KeysError, LookupError, UnicodeDecodeError) as error:
            return error
    return remembered(cache, ("model", path), read)


@pytest.mark.parametrize("path", params(ALL))
def test_command_gives_the_model_bytes(cache, path):
    status, out, err = converted(cache, path)
    model = modelled(cache, path)
    if isinstance(model, Exception):
        assert status == 1 and err.startswith(b"cubeflat: "), (model, err)
        assert out == (model.lines if isinstance(model, px_model.KeysError) else b"")
        return
    assert out == model.csv
    if model.keys or model.values == model.cells:
        assert (status, err) == (0, b"")
    else:
        assert (status, err) == (1, f"cubeflat: {path}: table holds {model.values} values for "
                                    f"{model.cells} cells\n".encode())


def read_pandas(path):
    pandas = pytest.importorskip("pandas")
    frame = pandas.read_csv(path, dtype=str, keep_default_na=False)
    return len(frame.columns), frame.iloc[:, -1].tolist()


def read_duckdb(path):
    duckdb = pytest.importorskip("duckdb")
    relation = duckdb.read_csv(str(path), header=True, all_varchar=True, sep=",",
                               quotechar='"', escapechar='"')
    return len(relation.columns), [row[-1] for row in relation.fetchall()]


def read_polars(path):
    polars = pytest.importorskip("polars")
    frame = polars.read_csv(path, infer_schema=False)
    return frame.width, frame.to_series(frame.width - 1).to_list()


@pytest.mark.parametrize("reader", [read_pandas, read_duckdb, read_polars],
                         ids=["pandas", "duckdb", "polars"])
@pytest.mark.parametrize("path", params(WELL_FORMED))
def test_readers_find_one_row_per_cell(cache, tmp_path, path, reader):
    status, out, err = converted(cache, path)
    assert (status, err) == (0, b"")
    model = modelled(cache, path)
    assert not isinstance(model, Exception), model
    rows = model.values if model.keys else model.cells
    assert model.keys or model.values == model.cells, "the table does not fill its cells"

    text = out.decode("utf-8")
    records = list(csv.reader(io.StringIO(text, newline="")))
    assert len(records) == rows + 1
    (tmp_path / "table.csv").write_bytes(out)
    width, values = reader(tmp_path / "table.csv")
    # Readers read an empty field as missing.
    assert (width, ["" if v is None else v for v in values]) == (
        len(records[0]), [record[-1] for record in records[1:]])
