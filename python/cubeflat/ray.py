"""PX tables as a Ray Dataset: read_px(paths), one read task per table or per part of a large table."""

from __future__ import annotations

import functools
from typing import Any, Mapping, Sequence

import ray.data
from ray.data.block import BlockMetadata
from ray.data.datasource import Datasource, ReadTask

from . import _sources

__all__ = ["PxDatasource", "read_px"]


def _read(part: _sources.Part, options: _sources.ReadOptions, schema, first: str):
    import pyarrow as pa
    table, _ = _sources.read_part(part, options)
    if table is None:
        return
    _sources.check_schema(part.path, _sources.schema_of(table), schema, first)
    yield pa.table(table)


class PxDatasource(Datasource):
    """The tables at `paths`, each read by cubeflat.read with `options`; one read task per
    part (see cubeflat._sources.plan_parts), each giving one Arrow table."""

    def __init__(self, paths, options: _sources.ReadOptions,
                 part_size: int | None = _sources.PART_SIZE):
        super().__init__()
        self.options = options
        self.tables = _sources.list_tables(paths)
        self.schema = _sources.schema_of(_sources.first_table(self.tables, options))
        self.parts = _sources.plan_parts(self.tables, part_size, options)

    def get_name(self) -> str:
        return "ReadPX"

    def estimate_inmemory_data_size(self):
        return None

    def get_read_tasks(self, parallelism: int, per_task_row_limit=None, data_context=None):
        return [ReadTask(functools.partial(_read, part, self.options, self.schema, self.tables[0]),
                         BlockMetadata(num_rows=None, size_bytes=None, exec_stats=None,
                                       input_files=[part.path]),
                         schema=self.schema, per_task_row_limit=per_task_row_limit)
                for part in self.parts]


def read_px(paths, *, columns: str = "labels", language: str | None = None,
            encoding: str | None = None, where: Mapping[str, Any] | None = None,
            select: Sequence[str] | None = None,
            part_size: int | None = _sources.PART_SIZE, **read_args) -> ray.data.Dataset:
    """The tables at `paths` (a file, a folder's *.px files sorted by name, a glob, a list
    of them; fsspec URLs too) as one Ray Dataset, each read by cubeflat.read with these
    arguments: one read task per table, or per part of a table larger than `part_size`
    bytes, each yielding an Arrow table whose dimension and symbol columns stay
    dictionary-encoded. A table whose columns are not the first table's fails its task
    with a message naming it. `read_args` go to ray.data.read_datasource."""
    options = _sources.ReadOptions(columns, language, encoding, where, select)
    return ray.data.read_datasource(PxDatasource(paths, options, part_size), **read_args)
