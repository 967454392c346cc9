"""cubeflat: PX (PC-Axis) statistical tables as flat CSV and as typed tables."""

from ._duckdb import duckdb_extension, load_duckdb
from ._native import Table, convert, read

__all__ = ["convert", "Table", "read", "duckdb_extension", "load_duckdb"]
