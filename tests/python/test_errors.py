"""convert() failures: each one raises what it should, and touches nothing it should not."""

import errno
import io
import os
import pathlib
import sys
import traceback
from types import SimpleNamespace

import pytest

import cubeflat
from conftest import NO_DATA, SEX_AGE, CountingInput, FailingOutput, RecordingOutput, full_device


class Refused(Exception):
    pass


class RaisingInput:
    def __init__(self, error):
        self.error = error

    def read(self):
        raise self.error


class WriteOnly:
    def write(self, data):
        return len(data)


READ_ERROR = Refused("cannot read")
# Large enough that object mode converts on a thread of its own.
NO_DATA_LARGE = b'NOTE="' + b"x" * 300_000 + b'";\n' + NO_DATA


@pytest.fixture
def env(tmp_path, monkeypatch):
    (tmp_path / "in.px").write_bytes(SEX_AGE.px)
    (tmp_path / "nodata.px").write_bytes(NO_DATA)
    return SimpleNamespace(
        tmp=tmp_path,
        monkeypatch=monkeypatch,
        px=str(tmp_path / "in.px"),
        nodata=str(tmp_path / "nodata.px"),
        out=str(tmp_path / "out.csv"),
        source=CountingInput(SEX_AGE.px),
        sink=RecordingOutput(),
    )


def no_output_file(env):
    assert not os.path.exists(env.out)


def input_untouched(env):
    assert env.source.calls == []


def input_read_once(env):
    assert env.source.calls == [((), {})]


def nothing_written(env):
    assert env.sink.chunks == []


def without_stdout(env):
    env.monkeypatch.delattr(sys, "stdout")


def stdout_none(env):
    env.monkeypatch.setattr(sys, "stdout", None)


def stdout_without_flush(env):
    env.monkeypatch.setattr(sys, "stdout", WriteOnly())


# id, prepare(env) -> None, call(env) -> args, exception type, exact message or None, checks
FAILURES = [
    ("missing-input", None, lambda e: (str(e.tmp / "missing.px"), e.out),
     RuntimeError, "Failed to open input file", [no_output_file]),
    ("output-dir-missing", None, lambda e: (e.px, str(e.tmp / "no" / "out.csv")),
     RuntimeError, "Failed to open output file", []),
    ("no-data-paths", None, lambda e: (e.nodata, e.out),
     RuntimeError, "DATA= section not found in PX file", [no_output_file]),
    ("no-data-objects", None, lambda e: (CountingInput(NO_DATA), e.sink),
     RuntimeError, "DATA= section not found in PX file", [nothing_written]),
    ("no-data-large-objects", None, lambda e: (CountingInput(NO_DATA_LARGE), e.sink),
     RuntimeError, "DATA= section not found in PX file", [nothing_written]),
    ("empty-bytes", None, lambda e: (CountingInput(b""), e.sink),
     RuntimeError, "DATA= section not found in PX file", [nothing_written]),
    # a name as os.listdir gives one that is not UTF-8: the bytes it stands for are looked up
    ("missing-input-named-by-surrogates", None, lambda e: (str(e.tmp / "\udcff.px"), e.out),
     RuntimeError, "Failed to open input file", [no_output_file]),
    # a surrogate that stands for no byte cannot name a file, as for os.fsencode
    ("unencodable-surrogate-in-input-path", None, lambda e: (str(e.tmp / "\ud800.px"), e.out),
     UnicodeEncodeError, None, [no_output_file]),
    ("unencodable-surrogate-in-output-path", None, lambda e: (e.px, str(e.tmp / "\ud800.csv")),
     UnicodeEncodeError, None, [no_output_file]),
    ("input-that-fails-to-read", None, lambda e: ("/proc/self/mem", e.out),
     RuntimeError, "Failed to read input file", [no_output_file]),
    ("sys-without-stdout", without_stdout, lambda e: (e.source, e.sink),
     AttributeError, None, [input_untouched]),
    ("stdout-none", stdout_none, lambda e: (e.source, e.sink),
     AttributeError, "'NoneType' object has no attribute 'write'", [input_untouched]),
    ("stdout-without-flush", stdout_without_flush, lambda e: (e.source, e.sink),
     AttributeError, "'WriteOnly' object has no attribute 'flush'", [input_untouched]),
    ("str-input-object-output", None, lambda e: (e.px, e.sink),
     AttributeError, "'str' object has no attribute 'read'", [nothing_written]),
    ("pathlib-paths", None, lambda e: (pathlib.Path(e.px), pathlib.Path(e.out)),
     AttributeError, "'PosixPath' object has no attribute 'read'", [no_output_file]),
    ("bytes-paths", None, lambda e: (e.px.encode(), e.out.encode()),
     AttributeError, "'bytes' object has no attribute 'read'", [no_output_file]),
    ("none-input", None, lambda e: (None, e.sink),
     AttributeError, "'NoneType' object has no attribute 'read'", [nothing_written]),
    ("read-raises", None, lambda e: (RaisingInput(READ_ERROR), e.sink),
     READ_ERROR, "cannot read", [nothing_written]),
    ("read-returns-str", None, lambda e: (io.StringIO(SEX_AGE.px.decode()), e.sink),
     TypeError, "Object of type 'str' is not an instance of 'bytes'", [nothing_written]),
    ("read-returns-bytearray", None, lambda e: (CountingInput(bytearray(SEX_AGE.px)), e.sink),
     TypeError, "Object of type 'bytearray' is not an instance of 'bytes'", [nothing_written]),
    ("object-input-str-output", None, lambda e: (e.source, e.out),
     AttributeError, "'str' object has no attribute 'write'", [input_read_once, no_output_file]),
    ("bad-flag-paths", None, lambda e: (e.px, e.out, "yes"),
     TypeError, None, [no_output_file]),
    ("bad-flag-objects", None, lambda e: (e.source, e.sink, False, []),
     TypeError, None, [input_untouched, nothing_written]),
]


@pytest.mark.parametrize(
    "prepare, call, error, message, checks", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES]
)
def test_failure(env, prepare, call, error, message, checks):
    """`error` is the exception type, or the very exception object that must come out;
    `message` is the exact message, or a pattern that its start must match."""
    args = call(env)
    if prepare:
        prepare(env)
    with pytest.raises(error if isinstance(error, type) else type(error)) as raised:
        cubeflat.convert(*args)
    env.monkeypatch.undo()
    if not isinstance(error, type):
        assert raised.value is error
    if isinstance(message, str):
        assert str(raised.value) == message
    elif message is not None:
        assert message.match(str(raised.value))
    for check in checks:
        check(env)
    # The output object is never flushed or closed, whatever went wrong.
    assert not env.sink.flushed and not env.sink.closed


# --- a write() that raises ---------------------------------------------------------------


BIG = b"x" * (3 * 1024 * 1024)
BIG_PX = b'STUB="big";\nVALUES("big")="a","' + BIG + b'","c";\nDATA=\n1 2 3\n'


@pytest.mark.parametrize(
    "px, fail_at",
    [(SEX_AGE.px, 1), (SEX_AGE.px, 3), (SEX_AGE.px, 5), (BIG_PX, 3)],
    ids=["header", "middle", "last", "long-line"],
)
def test_failing_write_stops_the_conversion_and_raises_its_error(px, fail_at, write_file):
    in_path = write_file("in.px", px)
    cubeflat.convert(in_path, in_path + ".csv")
    lines = pathlib.Path(in_path + ".csv").read_bytes().splitlines(keepends=True)
    error = Refused("disk on fire")
    out = FailingOutput(fail_at, error)
    with pytest.raises(Refused) as raised:
        cubeflat.convert(io.BytesIO(px), out)
    assert raised.value is error
    assert out.calls == fail_at  # nothing after the failure, the refused line not offered again
    assert out.chunks == lines[: fail_at - 1]
    assert not out.flushed and not out.closed


def test_writing_to_a_closed_file_raises_its_value_error(tmp_path):
    out = open(tmp_path / "out.csv", "wb")
    out.close()
    with pytest.raises(ValueError, match="closed file"):
        cubeflat.convert(io.BytesIO(SEX_AGE.px), out)


# --- mended engine faults as seen from Python --------------------------------------------


@pytest.mark.parametrize("which", ["input", "output"])
def test_nul_in_a_path_raises_value_error_and_opens_nothing(env, which):
    before = sorted(os.listdir(env.tmp))
    in_path = env.px + "\0.px" if which == "input" else env.px
    out_path = env.out if which == "input" else str(env.tmp / "out") + "\0.csv"
    with pytest.raises(ValueError, match="NUL"):
        cubeflat.convert(in_path, out_path)
    assert sorted(os.listdir(env.tmp)) == before


def test_a_full_device_raises_runtime_error(env):
    full = full_device(env.tmp / "full")
    with pytest.raises(RuntimeError) as raised:
        cubeflat.convert(env.px, full)
    assert str(raised.value) == "Failed to write output file"
    assert os.path.exists(full) and not os.path.isfile(full)  # still the device


# id, call(env) -> (input, output), message, error number, which path the error names
REFUSED_FILES = [
    ("full-device", lambda e: (e.px, full_device(e.tmp / "full")),
     "Failed to write output file", errno.ENOSPC, 1),
    ("output-in-missing-folder", lambda e: (e.px, str(e.tmp / "no" / "out.csv")),
     "Failed to open output file", errno.ENOENT, 1),
    ("output-is-a-folder", lambda e: (e.px, str(e.tmp)),
     "Failed to open output file", errno.EISDIR, 1),
    ("missing-input", lambda e: (str(e.tmp / "missing.px"), e.out),
     "Failed to open input file", errno.ENOENT, 0),
    ("input-is-a-folder", lambda e: (str(e.tmp), e.out),
     "Failed to open input file", errno.EISDIR, 0),
    ("input-that-fails-to-read", lambda e: ("/proc/self/mem", e.out),
     "Failed to read input file", errno.EIO, 0),
]


@pytest.mark.parametrize("call, message, code, which", [f[1:] for f in REFUSED_FILES],
                         ids=[f[0] for f in REFUSED_FILES])
def test_a_refused_file_keeps_its_message_and_says_why(env, call, message, code, which):
    # Still the RuntimeError with the message callers compare, now with the system's reason
    # as an OSError carries it, and a note that the traceback shows.
    args = call(env)
    with pytest.raises(RuntimeError) as raised:
        cubeflat.convert(*args)
    error = raised.value
    assert type(error) is RuntimeError and str(error) == message
    assert (error.errno, error.strerror, error.filename) == (code, os.strerror(code), args[which])
    assert error.__notes__ == [f"[Errno {code}] {os.strerror(code)}: {args[which]!r}"]
    assert f"{message}\n[Errno {code}]" in "".join(traceback.format_exception(error))


@pytest.mark.parametrize(
    "in_name, out_name",
    [(b"caf\xe9.px", b"caf\xe9.csv"), (b"t\xff\xfe.px", b"out\x80.csv"), (b"t.px", b"\xc3(.csv")],
    ids=["latin-1-names", "bytes-no-code-page-has", "broken-utf8-output-name"],
)
def test_paths_that_are_not_utf8_convert(tmp_path, in_name, out_name):
    # os.listdir and os.fsdecode give such names as str with lone surrogates
    folder = os.fsencode(tmp_path)
    with open(os.path.join(folder, in_name), "wb") as f:
        f.write(SEX_AGE.px)
    cubeflat.convert(os.fsdecode(os.path.join(folder, in_name)),
                     os.fsdecode(os.path.join(folder, out_name)))
    assert sorted(os.listdir(folder)) == sorted([in_name, out_name])
    with open(os.path.join(folder, out_name), "rb") as f:
        assert f.read() == SEX_AGE.csv[(False, True)]
