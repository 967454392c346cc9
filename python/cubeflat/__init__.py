"""cubeflat: PX (PC-Axis) statistical tables as flat CSV and as typed tables."""

from ._duckdb import duckdb_extension, load_duckdb
from ._native import NOT_TOTAL, Table, convert, read
from ._polars import scan_polars

__all__ = ["convert", "Table", "read", "NOT_TOTAL", "duckdb_extension", "load_duckdb", "scan_polars"]
