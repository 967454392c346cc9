# Type stub of the cubeflat package: convert(), read() and the Table it returns.
import os
from collections.abc import Mapping, Sequence
from typing import Any, Literal, Protocol, TypedDict, Union, overload

import pandas
import polars
import pyarrow

class _ByteReader(Protocol):
    def read(self) -> bytes: ...

class _BufferReader(Protocol):
    def read(self) -> bytes | bytearray | memoryview: ...

class _ByteWriter(Protocol):
    def write(self, data: bytes, /) -> object: ...

def convert(
    input: str | _ByteReader,
    output: str | _ByteWriter,
    include_codes: bool = False,
    include_labels: bool = True,
) -> None:
    """
        Convert a PX (PC-Axis) file to CSV.
        Args:
            input: Input file path (str) or file-like object (must have read()).
            output: Output file path (str) or file-like object (must have write()).
            include_codes: Include code columns (default: False)
            include_labels: Include label columns (default: True)
            # Input must be UTF-8. Only UTF-8 is supported.
        """

# --- typed tables ----------------------------------------------------------------------------

class Dimension(TypedDict):
    """One dimension of a Table: its name, the statement that lists it, and the label and
    code of each of its positions (a dimension without labels has one position, labelled
    with its own name; one without codes has its labels as codes)."""

    name: str
    place: Literal["stub", "heading"]
    labels: list[str]
    codes: list[str]
    # "A1", "H1", "Q1", "M1", "W1" or "D1" for the time dimension (the one TIMEVAL names,
    # else the one whose VARIABLE-TYPE is time), else None.
    time_unit: str | None
    # Of the contents variable (CONTVARIABLE), per position (None where a position has
    # none); None for every other dimension.
    units: list[str | None] | None
    refperiod: list[str | None] | None
    baseperiod: list[str | None] | None
    last_updated: list[str | None] | None
    contact: list[str | None] | None
    # Per position: its own PRECISION, else None (DECIMALS is the table's).
    precision: list[int | None]
    # Per position: its VALUENOTE and VALUENOTEX texts (several joined by a line feed).
    valuenotes: list[str | None]
    valuenotesx: list[str | None]
    # The label of the position that is the total, True when the dimension may be summed
    # away (ELIMINATION=YES), or None.
    elimination: str | bool | None

MetadataValue = Union[str, list[str], dict[str, "MetadataValue"]]

class Table:
    """A PX table read by cubeflat.read(), with its columns in the Arrow form.

    Every data library that takes Arrow data reads it without a copy:
    pyarrow.table(t), polars.DataFrame(t), duckdb.sql("select * from t"),
    pandas.DataFrame.from_arrow(t). Each __arrow_c_stream__() call gives a fresh stream
    whose record batches of about a million rows are made as they are asked for.
    """

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object:
        """A fresh Arrow C stream (a PyCapsule named "arrow_array_stream") over the table's
        record batches. requested_schema is accepted and not used: the table always gives
        its own schema."""
    def __arrow_c_schema__(self) -> object:
        """The schema of the record batches (a PyCapsule named "arrow_schema")."""
    @property
    def num_rows(self) -> int:
        """The number of rows: one per cell of the table."""
    @property
    def column_names(self) -> list[str]:
        """The names of the columns, in order."""
    @property
    def dimensions(self) -> list[Dimension]:
        """Per dimension, in column order, a dict: name, place ("stub" or "heading"), labels
        and codes (one per position)."""
    @property
    def symbols(self) -> dict[str, str | None]:
        """Each PX symbol ("." to "......", "-") to the table's own text for it
        (DATASYMBOL1 to DATASYMBOL6, DATASYMBOLNIL), None where the table gives none."""
    @property
    def metadata(self) -> dict[str, MetadataValue]:
        """The statements of the table's language: keyword to str (one string or word),
        list[str] (a list; STUB, HEADING, VALUES, CODES, LANGUAGES and TIMEVAL always), or
        a dict by sub-key (nested for several sub-keys; a value without sub-keys beside
        them sits under ""). The first statement for a place wins."""
    def to_arrow(self) -> pyarrow.Table:
        """The table as a pyarrow.Table (needs cubeflat[arrow])."""
    def to_pandas(self) -> pandas.DataFrame:
        """The table as a pandas.DataFrame: categorical dimension and symbol columns, float64
        value, NaN where the cell holds a symbol, datetime64 for time="date" (needs
        cubeflat[pandas]; with units or notes also cubeflat[arrow])."""
    def to_polars(self) -> polars.DataFrame:
        """The table as a polars.DataFrame: categorical dimension and symbol columns (needs
        cubeflat[polars])."""
    @overload
    def to_jsonstat(self, path: None = None) -> dict[str, Any]: ...
    @overload
    def to_jsonstat(self, path: str | os.PathLike[str]) -> None: ...
    def to_jsonstat(self, path: str | os.PathLike[str] | None = None) -> dict[str, Any] | None:
        """The table as a JSON-stat 2.0 dataset: a dict, or, given a path, written there as
        a file (in place once whole). Values in the table's order (null for a symbol; a
        KEYS table's as an object of the cells it holds, by index), status for the
        symbols, the contents' unit and decimals, value and table notes, and under
        extension.cubeflat the symbols' texts and the cell and data notes (see the
        README)."""
    def to_parquet(self, path: str | os.PathLike[str]) -> None:
        """Writes the table to a Parquet file, dictionary columns kept, the metadata as the
        file's key-value metadata: a str as it is, a list or dict as its JSON text (needs
        cubeflat[arrow]). A path gets a new file that replaces it only once whole: a failed
        write leaves an earlier file as it was."""

# What read() takes: a path, the PX content itself, or an object whose read() returns it.
_Source = Union[
    str, os.PathLike[str], os.PathLike[bytes], bytes, bytearray, memoryview, _BufferReader
]

def read(
    source: _Source,
    *,
    columns: Literal["labels", "codes", "both"] = "labels",
    language: str | None = None,
    encoding: str | None = None,
    max_metadata: int = 268435456,
    where: Mapping[str, str | Sequence[str]] | None = None,
    select: Sequence[str] | None = None,
    time: Literal["text", "date"] = "text",
    units: bool = False,
    notes: bool = False,
) -> Table:
    """Read a PX (PC-Axis) table into typed columns, or only the part of it asked for.

    Args:
        source: a path (str or os.PathLike), an fsspec URL (a str such as
            "s3://bucket/table.px", read through fsspec), the PX content itself (bytes,
            bytearray, memoryview), or an object whose read() returns bytes.
        columns: "labels" (default), "codes" or "both": the text of each dimension that
            becomes a column, named `name`, or `name_code` and `name_label`.
        language: a language that the table's LANGUAGES statement lists; None for the
            table's default language.
        encoding: a Python codec name to decode the table with; None decodes by the
            table's own code page (valid UTF-8 stays as it is).
        max_metadata: the most bytes that may stand before the table's DATA= line (256
            MiB unless told): an input without one is read no further than that.
        where: only the cells of these positions: a dimension's name (in the chosen
            language, or its column name) to the labels or codes wanted (a str alone is a
            list of one; a text is matched against the labels first, then the codes).
            cubeflat.NOT_TOTAL stands for every position but the dimension's total
            (ELIMINATION). Several dimensions combine; an empty list selects no rows. The
            cells outside are skipped, never parsed, and a table is read no further than
            its last selected cell.
        select: the names of the columns to make, kept in the table's column order;
            None makes all. select=["value"] parses only the numbers.
        time: "text" (default): the time dimension's columns as `columns` says; "date":
            the time dimension is one date32 column named after it, holding each period's
            first day: the TIMEVAL period at its place, else its code, else its label
            (years, half-years, quarters, months, ISO weeks from their Monday, days; the
            Nordic 2021K1 and 2021U01 too).
        units: adds a dictionary column `unit`: each cell's unit, its content's own UNITS,
            else the table's UNITS; null where there is none.
        notes: adds dictionary columns `cell_note` (the cell's CELLNOTE and CELLNOTEX
            texts) and `data_note` (its DATANOTECELL marks). A note's sub-keys name one
            position per variable, STUB then HEADING, by label or code, or "*" for all.
            Several texts for one cell are joined in the order of the file, each once, by
            a line feed; null where none applies.

    With `where`, the table is exactly the whole table's rows filtered, in the same
    order; `num_rows`, `dimensions` and each dimension column's categories hold only the
    selected positions; `metadata` is the file's.

    Returns a Table: one dictionary-encoded column per dimension (and kind), then `value`
    (float64, null where the cell holds a symbol) and `symbol` (the symbol without its
    quotes, null where the cell holds a number). A column name that is taken already
    (ignoring the case of ASCII letters) gets the first free suffix of _2, _3, ...;
    `value` and `symbol` keep theirs.

    The extra columns follow `symbol`: `unit`, then `cell_note` and `data_note`; `select`
    may name them. With `where`, they hold the selected cells' units and notes.

    Raises ValueError for a table without a DATA= line, one whose values do not fill its
    cells (up to the last selected one), an unknown language, a byte that the code page
    cannot decode, a name in `where` that is no dimension, a text that names no position
    of its dimension, a name in `select` that is no column (each naming it and a few of
    what the table has), and, with time="date", a table without a time dimension or a
    period that does not read (the message names the text and its unit).
    """

# In read()'s `where`, beside a dimension's name (alone or among its texts): every position
# of that dimension but the total that the table's ELIMINATION names (all of them where it
# says YES or nothing). It is a str that no label holds.
NOT_TOTAL: str

# The DuckDB extension installed with the package (read_px, px_metadata).
duckdb_extension: str

def load_duckdb(con: object) -> None: ...

def scan_polars(
    source: _Source,
    *,
    columns: Literal["labels", "codes", "both"] = "labels",
    language: str | None = None,
    encoding: str | None = None,
) -> polars.LazyFrame:
    """A PX table as a polars LazyFrame, read when a query over it is collected.

    The query's projection, its row limit (head, limit) and the filters that say a
    dimension column equals a text or is one of some texts (==, is_in, joined by &) are
    passed down to read(where=..., select=...): only those columns are made and only
    those cells read. polars applies the rest of the query after the scan. Batches are
    of the size polars asks for. Making the frame reads the table's metadata alone, so
    each query reads the table once. Takes what read() takes (a file object is read once,
    here). Needs cubeflat[polars] (polars 1.32 or later).
    """
