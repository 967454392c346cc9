"""cubeflat: PX (PC-Axis) statistical tables as flat CSV and as typed tables."""

from ._native import Table, convert, read

__all__ = ["convert", "Table", "read"]
