"""Tests of the metadata limit in the module: read() and convert() stop an input without a
DATA= line once its metadata passes the limit, however it comes in."""

import io
import subprocess
import sys

import pytest

import cubeflat
from conftest import device_node


def table_with_metadata(size):
    """A table whose metadata, the bytes before its DATA= line, is `size` bytes long."""
    head, tail = b'STUB="a";\nVALUES("a")="x";\nNOTE="', b'";\n'
    return head + b"n" * (size - len(head) - len(tail)) + tail + b"DATA=\n1\n"


def as_path(tmp_path, px):
    (tmp_path / "t.px").write_bytes(px)
    return tmp_path / "t.px"


SOURCES = {
    "path": as_path,
    "bytes": lambda tmp_path, px: px,
    "object": lambda tmp_path, px: io.BytesIO(px),
}


@pytest.mark.parametrize("source", SOURCES.values(), ids=SOURCES.keys())
def test_read_holds_the_metadata_to_its_limit(tmp_path, source):
    px = table_with_metadata(300)
    assert repr(cubeflat.read(source(tmp_path, px), max_metadata=300)).startswith(
        "<cubeflat.Table: 1 rows")
    with pytest.raises(ValueError) as raised:
        cubeflat.read(source(tmp_path, px), max_metadata=299)
    assert str(raised.value) == (
        "DATA= section not found in the first 299 bytes (the metadata limit); "
        "max_metadata= raises it")
    with pytest.raises(ValueError, match=r"^DATA= section not found in PX file$"):
        cubeflat.read(source(tmp_path, b"x" * 999), max_metadata=1000)


def test_read_takes_the_limit_as_a_keyword_of_bytes():
    for wrong in (-1, 1 << 64):
        with pytest.raises(ValueError, match="max_metadata must be a number of bytes"):
            cubeflat.read(b"DATA=\n", max_metadata=wrong)
    with pytest.raises(TypeError):
        cubeflat.read(b"DATA=\n", max_metadata="1M")
    with pytest.raises(TypeError):
        cubeflat.read(b"DATA=\n", "labels")  # keyword only


def test_convert_holds_an_object_to_the_default_limit():
    out = io.BytesIO()
    with pytest.raises(RuntimeError) as raised:
        cubeflat.convert(io.BytesIO(b"x" * ((256 << 20) + 5)), out)
    assert str(raised.value) == "DATA= section not found in the first 256 MiB (the metadata limit)"
    assert out.getvalue() == b""
    big_but_within = table_with_metadata(1 << 20)
    cubeflat.convert(io.BytesIO(big_but_within), out)
    assert out.getvalue() == b"a,value\nx,1\n"


def test_an_endless_device_is_read_no_further_than_the_limit(tmp_path):
    # A node of the kernel's zero device: bytes without end, and no DATA= line among them.
    zero = device_node(tmp_path / "zero", 5)
    code = (
        "import cubeflat, sys\n"
        "try:\n"
        "    cubeflat.read(sys.argv[1], max_metadata=64 << 20)\n"
        "except ValueError as error:\n"
        "    print(error)\n"
        "try:\n"
        "    cubeflat.convert(sys.argv[1], sys.argv[2])\n"
        "except RuntimeError as error:\n"
        "    print(error)\n"
        # The peak of this process's own pages: its rusage would count those of the
        # process it was started from.
        "print(next(int(line.split()[1]) >> 10 for line in open('/proc/self/status')\n"
        "           if line.startswith('VmHWM:')))\n"
    )
    result = subprocess.run([sys.executable, "-c", code, zero, str(tmp_path / "out.csv")],
                            capture_output=True, timeout=120, check=True)
    lines = result.stdout.decode().splitlines()
    assert lines[:2] == [
        "DATA= section not found in the first 64 MiB (the metadata limit); max_metadata= raises it",
        "DATA= section not found in the first 256 MiB (the metadata limit)",
    ]
    assert int(lines[2]) < 1024  # MiB: twice the limit at most, never the device's endless bytes
    assert not (tmp_path / "out.csv").exists()
