"""cubeflat.scan_polars: a PX table as a polars LazyFrame through polars' IO plugin
interface, with the projection, the row limit and the filters that a selection can hold
passed down to cubeflat.read."""

from __future__ import annotations

import io
import json
import os
from typing import TYPE_CHECKING, Any, Iterator

from ._native import _read_layout, read

if TYPE_CHECKING:
    import polars as pl

# What the last queries asked of a source: with_columns, where, select, n_rows, batch_size.
# Kept for the tests, which check that a query's parts reach the source; the last 16 only.
requests: list[dict[str, Any]] = []


def _import_polars() -> tuple[Any, Any]:
    try:
        import polars
        from polars.io.plugins import register_io_source
    except ImportError as error:
        raise ImportError("scan_polars() needs polars: pip install 'cubeflat[polars]'") from error
    return polars, register_io_source


def _held_source(source: Any) -> Any:
    """A path stays a path, read again by each query; content, or what read() returns, is
    taken once here, so that the frame can be collected many times."""
    if isinstance(source, (str, os.PathLike)):
        return source
    if isinstance(source, (bytes, bytearray, memoryview)):
        return bytes(source)
    if hasattr(source, "read"):
        return bytes(source.read())
    raise TypeError(
        f"source must be a path, bytes or an object with read(), not {type(source).__name__}"
    )


# --- predicates ----------------------------------------------------------------------------


def _literal_strings(node: Any, polars: Any) -> list[str] | None:
    """The strings of a literal in a serialized expression (one string, or a list or series
    of strings without nulls); None for anything else."""
    if not isinstance(node, dict) or "Literal" not in node:
        return None
    literal = node["Literal"]
    if isinstance(literal, dict) and "Scalar" in literal:
        literal = literal["Scalar"]
    if not isinstance(literal, dict) or len(literal) != 1:
        return None
    kind, value = next(iter(literal.items()))
    if kind in ("String", "StrOwned") and isinstance(value, str):
        return [value]
    if kind in ("List", "Series") and isinstance(value, list) and all(isinstance(b, int) for b in value):
        try:
            frame = polars.read_ipc_stream(io.BytesIO(bytes(value)))
        except Exception:  # a form this reader does not know: nothing is passed down
            return None
        if frame.width != 1:
            return None
        series = frame.to_series()
        if isinstance(series.dtype, polars.List) and len(series) == 1:
            series = series[0]
        if isinstance(series.dtype, (polars.Categorical, polars.Enum)):
            series = series.cast(polars.String)  # polars 1 casts the literal to the column's type
        if series.dtype != polars.String or series.null_count() != 0:
            return None
        return series.to_list()
    return None


def _column_name(node: Any) -> str | None:
    if isinstance(node, dict) and isinstance(node.get("Column"), str):
        return node["Column"]
    return None


def _conditions(node: Any, polars: Any, out: list[tuple[str, list[str]]]) -> None:
    """Adds to `out` the (column, strings) of every part of `node`, joined by &, that says a
    column equals a string (==) or is one of some strings (is_in). Other parts add nothing:
    polars applies the whole predicate to the rows anyway."""
    if not isinstance(node, dict):
        return
    binary = node.get("BinaryExpr")
    if isinstance(binary, dict):
        op = binary.get("op")
        if op in ("And", "LogicalAnd"):
            _conditions(binary.get("left"), polars, out)
            _conditions(binary.get("right"), polars, out)
        elif op == "Eq":
            for column, literal in ((binary.get("left"), binary.get("right")),
                                    (binary.get("right"), binary.get("left"))):
                name = _column_name(column)
                texts = _literal_strings(literal, polars)
                if name is not None and texts is not None and len(texts) == 1:
                    out.append((name, texts))
                    return
        return
    function = node.get("Function")
    if isinstance(function, dict):
        what = function.get("function")
        inputs = function.get("input")
        boolean = what.get("Boolean") if isinstance(what, dict) else None
        is_in = (isinstance(boolean, dict) and "IsIn" in boolean) or boolean == "IsIn"
        if is_in and isinstance(inputs, list) and len(inputs) == 2:
            name = _column_name(inputs[0])
            texts = _literal_strings(inputs[1], polars)
            if name is not None and texts is not None:
                out.append((name, texts))


def predicate_conditions(predicate: Any, polars: Any) -> list[tuple[str, list[str]]]:
    """The (column, strings) conditions of a polars predicate that a selection can hold."""
    if predicate is None:
        return []
    try:
        tree = json.loads(predicate.meta.serialize(format="json"))
    except Exception:  # a predicate polars does not write out: applied after the scan only
        return []
    found: list[tuple[str, list[str]]] = []
    _conditions(tree, polars, found)
    return found


# --- the source ----------------------------------------------------------------------------


class _Layout:
    """The columns of a table and, for each dimension column, its dimension and the texts it
    shows, so that a condition on a column becomes positions of its dimension."""

    def __init__(self, names: list[str], dimensions: list[dict], columns: str):
        self.names = names
        self.dimensions = dimensions
        per = 2 if columns == "both" else 1
        kinds = ("codes", "labels") if columns == "both" else (columns,)
        self.per = per
        self.shown: dict[str, tuple[int, str]] = {}
        for d in range(len(dimensions)):
            for k in range(per):
                self.shown[names[d * per + k]] = (d, kinds[k])

    def where_of(self, conditions: list[tuple[str, list[str]]]) -> dict[str, list[str]] | None:
        """A selection holding every row that the conditions let through. A column's strings
        become the labels of the positions that show them (a selection matches labels first,
        so a label shared by other positions may select more rows; the predicate drops them)."""
        wanted: dict[int, set[str]] = {}
        for column, texts in conditions:
            if column not in self.shown:
                continue
            d, kind = self.shown[column]
            dimension = self.dimensions[d]
            asked = set(texts)
            labels = {dimension["labels"][p] for p, text in enumerate(dimension[kind]) if text in asked}
            wanted[d] = labels if d not in wanted else wanted[d] & labels
        if not wanted:
            return None
        return {self.names[d * self.per]: sorted(labels) for d, labels in wanted.items()}

    def first_rows(self, n_rows: int) -> dict[str, list[str]] | None:
        """A selection that holds the first `n_rows` rows of a dense table (and maybe a few
        more): the first positions of its slowest dimension, so that the read stops after
        them. A label that other positions share selects them too, whose rows come later."""
        if not self.dimensions:
            return None
        per = 1
        for dimension in self.dimensions[1:]:
            per *= len(dimension["labels"])
        labels = self.dimensions[0]["labels"]
        if per == 0:
            return None
        needed = -(-n_rows // per)
        if needed >= len(labels):
            return None
        return {self.names[0]: labels[:needed]}


def scan_polars(
    source: Any,
    *,
    columns: str = "labels",
    language: str | None = None,
    encoding: str | None = None,
) -> "pl.LazyFrame":
    """A PX table as a polars LazyFrame, read when a query over it is collected.

    The query's projection, its row limit (head, limit) and the filters that say a dimension
    column equals a text or is one of some texts (==, is_in, joined by &) are passed down to
    cubeflat.read, which then makes only those columns and reads only those cells. polars
    applies the rest of the query after the scan. Batches are of the size polars asks for.
    Making the frame reads the table's metadata alone, so each query reads the table once.
    Takes what cubeflat.read takes (a file object is read once, here). Needs
    cubeflat[polars].
    """
    polars, register_io_source = _import_polars()
    held = _held_source(source)
    options = {"columns": columns, "language": language, "encoding": encoding}
    # The dimensions and the column names come from the metadata alone: no value is read
    # before a query is collected, and each query reads the table once.
    found = _read_layout(held, **options)
    dimensions = found["dimensions"]
    keyed = found["keyed"]
    schema = polars.Schema(_schema(polars, found["columns"]))
    layout = _Layout(list(schema.keys()), dimensions, columns)

    def io_source(
        with_columns: list[str] | None,
        predicate: Any,
        n_rows: int | None,
        batch_size: int | None,
    ) -> Iterator["pl.DataFrame"]:
        where = layout.where_of(predicate_conditions(predicate, polars))
        select = None
        if with_columns is not None:
            needed = set(with_columns)
            if predicate is not None:
                needed |= set(predicate.meta.root_names())
            select = [name for name in layout.names if name in needed]
        read_where = where
        if n_rows is not None and predicate is None and not keyed:
            read_where = layout.first_rows(n_rows)
        requests.append({"with_columns": with_columns, "where": where, "select": select,
                         "n_rows": n_rows, "batch_size": batch_size, "read_where": read_where})
        del requests[:-16]
        table = read(held, **options, where=read_where, select=select)
        made = [name for name in layout.names if select is None or name in select]
        if table.column_names != made:
            # The metadata is UTF-8 but the data read is not: read() then decodes the whole
            # table from its code page, and its names are not those the frame was made with.
            raise ValueError(
                f"The table reads as columns {table.column_names} here but {made} from its "
                "metadata alone (its data is not UTF-8 while its metadata is); name its "
                "code page with encoding=")
        left = n_rows
        for frame in _frames(polars, table, batch_size):
            if predicate is not None:
                frame = frame.filter(predicate)
            if with_columns is not None:
                frame = frame.select(with_columns)
            if left is not None:
                frame = frame.head(left)
                left -= frame.height
            if frame.height:
                yield frame
            if left is not None and left <= 0:
                return

    return register_io_source(io_source, schema=schema)


def _schema(polars: Any, names: list[str]) -> dict[str, Any]:
    """The dtypes of read()'s columns in polars: a categorical column per dimension column
    and the symbol, a float64 value."""
    return {name: polars.Float64() if i == len(names) - 2 else polars.Categorical()
            for i, name in enumerate(names)}


# Past this many rows a selection is made into polars from whole columns (to_polars, on every
# core); within it, as within one batch of the stream, polars takes the stream in one chunk
# without the fill's threads and pages (a few milliseconds that a small selection would see).
WHOLE_COLUMNS_PAST = 1 << 20


def _frames(polars: Any, table: Any, batch_size: int | None) -> Iterator["pl.DataFrame"]:
    """The table as frames of `batch_size` rows, slices of one frame."""
    frame = table.to_polars() if table.num_rows > WHOLE_COLUMNS_PAST else polars.DataFrame(table)
    if not batch_size or batch_size <= 0 or frame.height <= batch_size:
        yield frame
        return
    for start in range(0, frame.height, batch_size):
        yield frame.slice(start, batch_size)
