"""What the Spark, Dask and Ray sources share: finding the tables, opening them where they lie, cutting a large table into parts, and holding every table to the first one's columns."""

from __future__ import annotations

import dataclasses
import glob
import math
import os
import re
from typing import Any, Iterable, Mapping, Sequence

from . import _native

# A table whose file is larger than this is read as several parts, each one range of
# positions of its slowest dimension (see part_where).
PART_SIZE = 64 * 1024 * 1024

_URL = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://")
_GLOB_MAGIC = re.compile(r"[*?\[]")


def is_url(path: str) -> bool:
    """Whether `path` names its file system (`s3://`, `memory://`, `https://`...), so that
    fsspec opens it; anything else is a local path."""
    return _URL.match(path) is not None


def fsspec_module():
    try:
        import fsspec
    except ImportError as error:
        raise ImportError("reading a URL needs fsspec: pip install fsspec, or cubeflat with "
                          "the extra: pip install '.[fsspec]' in its checkout") from error
    return fsspec


@dataclasses.dataclass(frozen=True)
class ReadOptions:
    """The arguments of cubeflat.read that every table of a source is read with."""
    columns: str = "labels"
    language: str | None = None
    encoding: str | None = None
    where: Mapping[str, Any] | None = None
    select: Sequence[str] | None = None

    def keywords(self, where=None, select=None) -> dict:
        """Keywords for cubeflat.read; `where` and `select` stand in for the options' own
        when given, and are left out when None."""
        out = {"columns": self.columns, "language": self.language, "encoding": self.encoding}
        where = self.where if where is None else where
        select = self.select if select is None else select
        if where is not None:
            out["where"] = dict(where)
        if select is not None:
            out["select"] = list(select)
        return out


@dataclasses.dataclass(frozen=True)
class Part:
    """One read task's share: part `index` of `count` of the table at `path`. `probe`, the
    column of the last dimension of the first table, lets a part learn the table's other
    dimensions from a selection of no rows, which reads none of its values."""
    path: str
    index: int = 0
    count: int = 1
    probe: str | None = None


# --- finding the tables --------------------------------------------------------------------

def _as_list(paths) -> list[str]:
    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    out = [os.fspath(p) for p in paths]
    if not out:
        raise ValueError("no path given")
    return out


def _local_tables(path: str) -> list[str]:
    if _GLOB_MAGIC.search(path):
        return sorted(p for p in glob.glob(path) if os.path.isfile(p))
    if os.path.isdir(path):
        return sorted(os.path.join(path, name) for name in os.listdir(path)
                      if name.lower().endswith(".px") and os.path.isfile(os.path.join(path, name)))
    if not os.path.exists(path):
        raise FileNotFoundError(f"No such file or directory: {path!r}")
    return [path]


def _remote_tables(url: str) -> list[str]:
    fs, root = fsspec_module().core.url_to_fs(url)
    if _GLOB_MAGIC.search(root):
        found = [p for p in fs.glob(root) if fs.isfile(p)]
    elif fs.isdir(root):
        found = [entry["name"] for entry in fs.ls(root, detail=True)
                 if entry.get("type") == "file"
                 and entry["name"].rstrip("/").rsplit("/", 1)[-1].lower().endswith(".px")]
    elif fs.exists(root):
        found = [root]
    else:
        raise FileNotFoundError(f"No such file or directory: {url!r}")
    return sorted(fs.unstrip_protocol(p) for p in found)


def list_tables(paths) -> list[str]:
    """The tables that `paths` name, in order: each path (a str, a list of them, or
    os.PathLike) is a file, a folder (its *.px files in any case of the extension, sorted
    by name) or a glob (its matching files, sorted); a URL goes through fsspec. Raises
    FileNotFoundError for a path that names nothing or no table."""
    tables = []
    for path in _as_list(paths):
        found = _remote_tables(path) if is_url(path) else _local_tables(path)
        if not found:
            raise FileNotFoundError(f"No PX table at {path!r}")
        tables.extend(found)
    return tables


def file_size(path: str) -> int | None:
    """The size of the file in bytes, or None where its file system cannot tell."""
    if not is_url(path):
        return os.path.getsize(path)
    fs, root = fsspec_module().core.url_to_fs(path)
    try:
        return fs.size(root)
    except (OSError, NotImplementedError):
        return None


def plan_parts(tables: Sequence[str], part_size: int | None = PART_SIZE,
               options: ReadOptions | None = None) -> list[Part]:
    """One part per table, or ceil(size / part_size) parts for a table larger than
    `part_size` bytes (None: never split)."""
    counts = []
    for path in tables:
        size = file_size(path) if part_size else None
        counts.append(max(1, math.ceil(size / part_size)) if size else 1)
    probe = None
    if max(counts) > 1 and options is not None:
        try:
            first = _native.read(fetch(tables[0]), **ReadOptions(
                options.columns, options.language, options.encoding).keywords())
        except Exception as error:
            raise naming(tables[0], error) from error
        columns = _dimension_columns(first)
        probe = columns[-1][-1] if len(columns) > 1 else None
    return [Part(path, index, count, probe)
            for path, count in zip(tables, counts) for index in range(count)]


# --- reading -------------------------------------------------------------------------------

def fetch(path: str):
    """What cubeflat.read is given for `path`: a local path as it is (the engine reads the
    file), or the bytes of a URL, fetched once through fsspec."""
    if not is_url(path):
        return path
    with fsspec_module().open(path, "rb") as file:
        return file.read()


def naming(path: str, error: BaseException) -> BaseException:
    """`error` again with the table's path in front of its message."""
    message = f"{path}: {error}"
    try:
        named = type(error)(message)
    except Exception:
        named = RuntimeError(message)
    return named.with_traceback(error.__traceback__)


def _dimension_columns(table) -> list[list[str]]:
    """Per dimension of a table read without `select`, the names of its columns."""
    dimensions = len(table.dimensions)
    names = table.column_names[: len(table.column_names) - 2]  # value and symbol close it
    per = len(names) // dimensions if dimensions else 0
    return [names[d * per:(d + 1) * per] for d in range(dimensions)]


def _names_dimension(key: str, name: str, columns: Sequence[str]) -> bool:
    return any(key == n or key.casefold() == n.casefold() for n in (name, *columns))


@dataclasses.dataclass(frozen=True)
class Narrowing:
    """How one part of a table is read: the `where` to pass, and the filters (column,
    allowed texts) that the rows it gives must still pass; `empty` when none can."""
    where: Mapping[str, Any] | None
    row_filters: tuple[tuple[str, frozenset], ...] = ()
    empty: bool = False


def narrowing(full, part: Part, options: ReadOptions,
              filters: Sequence[tuple[str, frozenset]] = ()) -> Narrowing:
    """The selection that reads `part` of the table `full` (read with `options` but without
    `where` and `select`) with the equality `filters` (column name, allowed texts) that a
    query pushed down.

    A part is a range of positions of the slowest (first) dimension: part k of n takes
    positions floor(k*P/n) to floor((k+1)*P/n) of its P, passed as their labels, so the
    parts together give the table's rows once each and in order. A table is cut only where
    each label of that dimension names one position, where it is no KEYS table (whose rows
    keep the file's order) and where the caller's own `where` leaves that dimension whole;
    otherwise part 0 reads the table and the others nothing.

    A filter on a dimension's column becomes the labels of the positions it keeps, so the
    engine skips the rest; where a label is shared with a position the filter drops, or the
    caller's `where` names the dimension already, the filter is also applied to the rows.
    """
    dimensions = full.dimensions
    columns = _dimension_columns(full)
    user = dict(options.where or {})
    named = [any(_names_dimension(k, d["name"], columns[i]) for k in user)
             for i, d in enumerate(dimensions)]
    wanted: dict[int, set[int]] = {}
    row_filters = []

    if part.count > 1:
        cuttable = (dimensions and not named[0] and "KEYS" not in full.metadata
                    and len(set(dimensions[0]["labels"])) == len(dimensions[0]["labels"]))
        if not cuttable:
            if part.index > 0:
                return Narrowing(None, empty=True)
        else:
            size = len(dimensions[0]["labels"])
            first, last = part.index * size // part.count, (part.index + 1) * size // part.count
            if first == last:
                return Narrowing(None, empty=True)
            wanted[0] = set(range(first, last))

    for column, texts in filters:
        d = next((i for i, cs in enumerate(columns) if column in cs), None)
        if d is None:  # not a dimension column: the rows are filtered
            row_filters.append((column, frozenset(texts)))
            continue
        kind = ("codes", "labels")[columns[d].index(column)] if len(columns[d]) == 2 \
            else options.columns
        keep = {p for p, text in enumerate(dimensions[d][kind]) if text in texts}
        wanted[d] = wanted.get(d, set(range(len(dimensions[d]["labels"])))) & keep
        if named[d]:
            row_filters.append((column, frozenset(texts)))
        else:
            labels = dimensions[d]["labels"]
            chosen = {labels[p] for p in wanted[d]}
            if {p for p, label in enumerate(labels) if label in chosen} != wanted[d]:
                row_filters.append((column, frozenset(texts)))

    if any(not positions for positions in wanted.values()):
        return Narrowing(None, empty=True)
    where = dict(user)
    for d, positions in sorted(wanted.items()):
        if named[d]:
            continue
        labels = dimensions[d]["labels"]
        where[columns[d][-1] if columns[d] else dimensions[d]["name"]] = \
            list(dict.fromkeys(labels[p] for p in sorted(positions)))
    return Narrowing(where or options.where, tuple(row_filters))


def _dimensions_of(source, part: Part, plain: ReadOptions, filters):
    """The table read for its dimensions: where the part has a probe and no filter needs
    the last dimension, as a selection of no rows (which reads no value); otherwise whole
    (its values counted, its columns not made)."""
    if part.probe is not None:
        try:
            probed = _native.read(source, **plain.keywords(where={part.probe: []}))
        except ValueError:  # not a column of this table: the whole read tells what it is
            probed = None
        if probed is not None and probed.dimensions:
            last = _dimension_columns(probed)[-1]
            if part.probe in last and not any(column in last for column, _ in filters):
                return probed
    return _native.read(source, **plain.keywords())


def read_part(part: Part, options: ReadOptions, filters: Sequence[tuple[str, frozenset]] = (),
              select: Sequence[str] | None = None):
    """(the cubeflat.Table of `part`, the filters its rows must still pass), or (None, ())
    when the part holds no rows. `select` stands in for the options' own projection.
    Errors name the table."""
    try:
        source = fetch(part.path)
        if part.count == 1 and not filters:
            return _native.read(source, **options.keywords(select=select)), ()
        plain = ReadOptions(options.columns, options.language, options.encoding)
        full = _dimensions_of(source, part, plain, filters)
        narrow = narrowing(full, part, options, filters)
        if narrow.empty:
            return None, ()
        keep = select if select is not None else options.select
        if keep is not None:
            keep = list(dict.fromkeys([*keep, *(c for c, _ in narrow.row_filters)]))
        table = _native.read(source, **options.keywords(where=narrow.where, select=keep))
        return table, narrow.row_filters
    except Exception as error:
        raise naming(part.path, error) from error


def first_table(tables: Sequence[str], options: ReadOptions):
    """The first table, read (lazily: its columns are made only when asked for) to give the
    schema that every table is held to."""
    try:
        return _native.read(fetch(tables[0]), **options.keywords())
    except Exception as error:
        raise naming(tables[0], error) from error


# --- schemas -------------------------------------------------------------------------------

def schema_of(table):
    """The pyarrow schema of a cubeflat.Table."""
    import pyarrow as pa
    return pa.schema(table)


def same_columns(a, b, types=None) -> bool:
    """Whether two pyarrow schemas have the same column names and types, in order; with
    `types`, the types compared are what it maps them to."""
    same = types or (lambda t: t)
    return a.names == b.names and all(same(x.type) == same(y.type) for x, y in zip(a, b))


def check_schema(path: str, schema, expected, first: str, types=None) -> None:
    """Raises ValueError naming `path` when its columns are not those of the first table."""
    if same_columns(schema, expected, types):
        return
    theirs = ", ".join(f"{f.name}: {f.type}" for f in schema)
    ours = ", ".join(f"{f.name}: {f.type}" for f in expected)
    raise ValueError(f"{path}: its columns ({theirs}) differ from those of the first table "
                     f"{first} ({ours})")


def folded(name: str) -> str:
    """A column name with its ASCII letters in lower case: names that differ only there are
    one column, as the engine and Spark take them."""
    return name.translate(_ASCII_LOWER)


_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def union_by_name(schemas: Iterable[tuple[str, Any]], types=None):
    """The schema holding every column of the given (path, schema) pairs by name (ignoring
    the case of ASCII letters): the first table's in its order, then each new name where
    it first appears, spelled as there. A name given two types (compared as `types` maps
    them) raises ValueError naming the table of the second."""
    import pyarrow as pa
    same = types or (lambda t: t)
    fields: dict[str, Any] = {}
    for path, schema in schemas:
        for field in schema:
            known = fields.get(folded(field.name))
            if known is None:
                fields[folded(field.name)] = field.with_nullable(True)
            elif same(known.type) != same(field.type):
                raise ValueError(f"{path}: its column {field.name} is {field.type}, not "
                                 f"{known.type} as in an earlier table")
    return pa.schema(list(fields.values()))
