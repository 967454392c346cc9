"""The DuckDB extension installed with the package: its path, and loading it into a
connection."""

from __future__ import annotations

import os
from typing import Any

_HERE = os.path.dirname(os.path.abspath(__file__))

#: The path of cubeflat.duckdb_extension, for DuckDB's LOAD from any client.
duckdb_extension = os.path.join(_HERE, "cubeflat.duckdb_extension")

_UNSIGNED_HELP = (
    "DuckDB loads cubeflat's extension only into a connection that allows unsigned "
    "extensions: open it with "
    'duckdb.connect(config={"allow_unsigned_extensions": "true"}) '
    "(the shell: duckdb -unsigned)"
)


def extension_for(platform: str) -> str:
    """The extension file for DuckDB's platform name: the same library, its footer naming
    that platform (older Linux builds name theirs linux_amd64_gcc4)."""
    own = os.path.join(_HERE, platform, "cubeflat.duckdb_extension")
    return own if os.path.exists(own) else duckdb_extension


def load_duckdb(con: Any) -> None:
    """Loads the extension (read_px, px_metadata) into the DuckDB connection `con`.

    Raises the connection's own error when DuckDB refuses the file; when the connection
    does not allow unsigned extensions, the error says how to open one that does.
    """
    if not os.path.exists(duckdb_extension):
        raise FileNotFoundError(f"cubeflat was installed without its DuckDB extension: {duckdb_extension}")
    allowed = con.execute("select current_setting('allow_unsigned_extensions')").fetchone()[0]
    if str(allowed).lower() not in ("true", "1"):
        raise PermissionError(_UNSIGNED_HELP)
    platform = con.execute("pragma platform").fetchone()[0]
    path = extension_for(platform).replace("'", "''")
    try:
        con.execute(f"LOAD '{path}'")
    except Exception as error:
        if "unsigned" in str(error):
            raise type(error)(f"{error}\n{_UNSIGNED_HELP}") from error
        raise
