"""PX tables as a Dask DataFrame: read_px(paths), one partition per table or per part of a large table."""

from __future__ import annotations

from typing import Any, Mapping, Sequence

import dask.dataframe as dd

from . import _sources

__all__ = ["read_px"]


class _PartReader:
    """Makes the pandas frame of one part. Dask's optimizer passes down the columns a query
    uses as `columns`, and those are all that the engine makes."""

    def __init__(self, options: _sources.ReadOptions, schema, first: str):
        self.options = options
        self.schema = schema
        self.first = first

    def __call__(self, part: _sources.Part, columns: Sequence[str] | None = None):
        import pyarrow as pa
        expected = self.schema
        if columns is not None:  # the engine makes them in the table's order
            columns = list(columns)
            expected = pa.schema([f for f in self.schema if f.name in columns])
        table, _ = _sources.read_part(part, self.options,
                                      select=None if columns is None else expected.names)
        if table is None:
            frame = expected.empty_table().to_pandas()
        else:
            schema = _sources.schema_of(table)
            _sources.check_schema(part.path, schema, expected, self.first)
            frame = _text_categories(table.to_pandas())
        return frame if columns is None else frame[columns]


def _text_categories(frame):
    """`frame` with each categorical column that has no categories given text ones, as the
    others have, so that Dask can join the partitions' categories."""
    import pandas as pd
    for name, dtype in frame.dtypes.items():
        if isinstance(dtype, pd.CategoricalDtype) and len(dtype.categories) == 0 \
                and dtype.categories.dtype == object:
            frame[name] = frame[name].cat.set_categories(pd.Index([], dtype="str"))
    return frame


def read_px(paths, *, columns: str = "labels", language: str | None = None,
            encoding: str | None = None, where: Mapping[str, Any] | None = None,
            select: Sequence[str] | None = None,
            part_size: int | None = _sources.PART_SIZE) -> dd.DataFrame:
    """The tables at `paths` (a file, a folder's *.px files sorted by name, a glob, a list
    of them; fsspec URLs too) as one Dask DataFrame, each read by cubeflat.read with these
    arguments. One partition per table, or per part of a table larger than `part_size`
    bytes. The columns are those of the first table; a table whose columns differ fails
    its partition with a message naming it. Dimension and symbol columns are pandas
    categoricals whose categories differ from table to table (unknown to Dask until
    computed)."""
    options = _sources.ReadOptions(columns, language, encoding, where, select)
    tables = _sources.list_tables(paths)
    first = _sources.first_table(tables, options)
    schema = _sources.schema_of(first)
    meta = dd.utils.clear_known_categories(schema.empty_table().to_pandas())
    parts = _sources.plan_parts(tables, part_size, options)
    return dd.from_map(_PartReader(options, schema, tables[0]), parts, meta=meta,
                       label="read-px", enforce_metadata=False)
