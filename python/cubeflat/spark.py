"""PX tables as a PySpark data source: spark.dataSource.register(PxDataSource), then spark.read.format("px")."""

from __future__ import annotations

import json
import sys
from typing import Iterator

from pyspark.sql.datasource import (DataSource, DataSourceReader, EqualNullSafe, EqualTo, In,
                                    InputPartition)
from pyspark.sql.types import StructField, StructType

from . import _sources

__all__ = ["PxDataSource"]


def _spark_type(arrow_type):
    """The Spark type of an Arrow column type: a dictionary column becomes its values' type
    (strings), since Spark has no categorical type."""
    import pyarrow as pa
    from pyspark.sql.pandas.types import from_arrow_type
    if pa.types.is_dictionary(arrow_type):
        arrow_type = arrow_type.value_type
    return from_arrow_type(arrow_type)


def spark_schema(arrow_schema) -> StructType:
    return StructType([StructField(f.name, _spark_type(f.type), True) for f in arrow_schema])


class PxDataSource(DataSource):
    """PX tables as a Spark source named "px".

    `load(path)`: a file, a folder (its *.px files in any case, sorted by name), a glob, or
    a list of them; any of them an fsspec URL. Options: `columns` ("labels", "codes" or
    "both"), `language`, `encoding`, `where` (the JSON of cubeflat.read's `where`),
    `select` (a JSON list of columns), `union` ("by_name": tables of different columns
    unioned by column name, missing columns null; otherwise each table must have the
    first table's columns), `part_size` (bytes; a larger table is read as several
    partitions, see cubeflat._sources.narrowing).
    """

    @classmethod
    def name(cls) -> str:
        return "px"

    def __init__(self, options):
        super().__init__(options)
        where = options.get("where")
        select = options.get("select")
        self.read_options = _sources.ReadOptions(
            columns=options.get("columns", "labels"),
            language=options.get("language") or None,
            encoding=options.get("encoding") or None,
            where=json.loads(where) if where else None,
            select=json.loads(select) if select else None)
        union = options.get("union", "")
        if union not in ("", "by_name"):
            raise ValueError(f'union must be "by_name", not "{union}"')
        self.by_name = union == "by_name"
        size = options.get("part_size")
        self.part_size = int(size) if size else _sources.PART_SIZE
        if "paths" in options:
            self.paths = json.loads(options["paths"])
        elif "path" in options:
            self.paths = [options["path"]]
        else:
            raise ValueError("the px source needs a path: spark.read.format('px').load(path)")

    def _tables(self) -> list[str]:
        return _sources.list_tables(self.paths)

    def schema(self) -> StructType:
        tables = self._tables()
        if not self.by_name:
            first = _sources.first_table(tables, self.read_options)
            return spark_schema(_sources.schema_of(first))
        schemas = ((path, _sources.schema_of(_sources.first_table([path], self.read_options)))
                   for path in tables)
        return spark_schema(_sources.union_by_name(schemas, types=_spark_type))

    def reader(self, schema: StructType) -> DataSourceReader:
        tables = self._tables()
        parts = _sources.plan_parts(tables, self.part_size, self.read_options)
        reader_class = PxFilteringReader
        # Spark's planning worker refuses a reader that can take filters while filter
        # pushdown is off, and that worker never offers any: it gets the plain reader.
        if sys._getframe(1).f_globals.get("__name__", "").endswith("plan_data_source_read"):
            reader_class = PxReader
        return reader_class(parts, tables[0], self.read_options, schema, self.by_name)


class PxReader(DataSourceReader):
    """Reads one partition per part of a table, as Arrow record batches of the Spark
    schema's types."""

    def __init__(self, parts, first, read_options, schema, by_name):
        self.parts = parts
        self.first = first
        self.read_options = read_options
        self.schema = schema
        self.by_name = by_name
        self.filters: list[tuple[str, frozenset]] = []

    def partitions(self):
        return [InputPartition(part) for part in self.parts]

    def read(self, partition) -> Iterator:
        import pyarrow as pa
        import pyarrow.compute as pc
        from pyspark.sql.pandas.types import to_arrow_schema

        part = partition.value
        table, row_filters = _sources.read_part(part, self.read_options, self.filters)
        if table is None:
            return
        target = to_arrow_schema(self.schema, timezone="UTC")
        stream = pa.RecordBatchReader.from_stream(table)
        if not self.by_name:
            _sources.check_schema(part.path, stream.schema, target, self.first, types=_spark_type)
        where = {_sources.folded(name): i for i, name in enumerate(stream.schema.names)}
        for batch in stream:
            columns = []
            for field in target:
                index = where.get(_sources.folded(field.name), -1)
                if index < 0:
                    columns.append(pa.nulls(batch.num_rows, field.type))
                    continue
                column = batch.column(index)
                if pa.types.is_dictionary(column.type):
                    column = column.dictionary_decode()
                columns.append(column.cast(field.type))
            out = pa.RecordBatch.from_arrays(columns, schema=target)
            for name, texts in row_filters:
                out = out.filter(pc.fill_null(
                    pc.is_in(out.column(name), value_set=pa.array(sorted(texts), out.schema.field(name).type)),
                    False))
            if out.num_rows:
                yield out


class PxFilteringReader(PxReader):
    """The reader where Spark pushes filters (pyspark 4.1 or later, with
    spark.sql.python.filterPushdown.enabled=true): equality and IN on a dimension column
    become the selection of the positions they keep; Spark applies the rest."""

    def pushFilters(self, filters):
        dimension_columns = {f.name for f in self.schema.fields
                             if f.name not in ("value", "symbol")
                             and f.dataType.typeName() == "string"}
        unserved = []
        for f in filters:
            texts = None
            if isinstance(f, (EqualTo, EqualNullSafe)) and isinstance(f.value, str):
                texts = (f.value,)
            elif isinstance(f, In) and all(isinstance(v, str) for v in f.value):
                texts = tuple(f.value)
            if texts is not None and len(f.attribute) == 1 and f.attribute[0] in dimension_columns:
                self.filters.append((f.attribute[0], frozenset(texts)))
            else:
                unserved.append(f)
        return unserved
