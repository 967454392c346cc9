# Type stub of the cubeflat extension module: the signature and documentation of convert().
from typing import Protocol

class _ByteReader(Protocol):
    def read(self) -> bytes: ...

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
