"""Output files that are never lost: written in place only once the data begins, never the
input itself, Parquet files by the rule of the CSV files, nothing left by a process that a
signal ends."""

import os
import resource
import signal
import subprocess
import sys
import time

import pytest

import cubeflat
from conftest import SEX_AGE
from test_cli import CLI
from test_faults import KEPT, disk_state, files_being_written, hidden_files, long_labels_table

NO_DATA = SEX_AGE.px.replace(b"DATA=", b"NOTE=")


def set_immutable(path, on):
    """chattr +i (or -i); False where the file system or the process cannot."""
    flag = "+i" if on else "-i"
    return subprocess.run(["chattr", flag, str(path)], capture_output=True).returncode == 0


@pytest.fixture
def closed_folder(tmp_path):
    """A folder where not even root may make a file, holding an earlier CSV."""
    folder = tmp_path / "closed"
    folder.mkdir()
    (folder / "t.csv").write_bytes(KEPT)
    if not set_immutable(folder, True):
        pytest.skip("no immutable folders here")
    yield folder
    set_immutable(folder, False)


def convert_with(way, px_path, out_path):
    """(exit status or 0, message) of a conversion by path mode or by the command."""
    if way == "paths":
        try:
            cubeflat.convert(str(px_path), str(out_path))
        except (RuntimeError, OSError) as e:
            return 1, str(e)
        return 0, ""
    if CLI is None:
        pytest.skip("cubeflat command not found")
    result = subprocess.run([CLI, str(px_path), str(out_path)], capture_output=True, timeout=120)
    return result.returncode, result.stderr.decode().rstrip("\n").rpartition(": ")[2]


# --- an output written in place keeps its bytes until the data begins -------------------


@pytest.mark.parametrize("way", ["paths", "command"])
@pytest.mark.parametrize("px, expected, message", [
    (SEX_AGE.px, SEX_AGE.csv[(False, True)], ""),
    (NO_DATA, KEPT, "DATA= section not found in PX file"),
], ids=["converts", "no-data-keeps-the-old-bytes"])
def test_a_file_written_in_place_is_emptied_only_when_the_data_begins(
        tmp_path, closed_folder, way, px, expected, message):
    (tmp_path / "t.px").write_bytes(px)
    status, said = convert_with(way, tmp_path / "t.px", closed_folder / "t.csv")
    assert (status != 0, said) == (bool(message), message)
    assert (closed_folder / "t.csv").read_bytes() == expected
    assert sorted(p.name for p in closed_folder.iterdir()) == ["t.csv"]


# --- the command never writes into the table it reads ----------------------------------


@pytest.mark.skipif(CLI is None, reason="cubeflat command not found")
@pytest.mark.parametrize("shell_args, shown, kept", [
    ("t.px >> t.px", "t.px", True),
    ("- < t.px >> t.px", "standard input", True),
    ("- t.px < t.px", "standard input", True),
    ("--info t.px >> t.px", "t.px", True),
    ("- < t.px 1<> t.px", "standard input", True),
    # the shell emptied the table before the command began: it can only say so
    ("t.px > t.px", "t.px", False),
], ids=["append", "stdin-append", "stdin-into-its-path", "info-append", "read-write", "truncated"])
def test_the_command_refuses_an_output_that_is_its_input(tmp_path, shell_args, shown, kept):
    (tmp_path / "t.px").write_bytes(SEX_AGE.px)
    result = subprocess.run(f"exec {CLI} {shell_args}", shell=True, cwd=tmp_path,
                            capture_output=True, timeout=120)
    assert (result.returncode, result.stderr) == (
        1, f"cubeflat: {shown}: Input and output are the same file\n".encode())
    assert (tmp_path / "t.px").read_bytes() == (SEX_AGE.px if kept else b"")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["t.px"]


# --- Parquet files follow the rule of the CSV files ------------------------------------


def parquet_table():
    pytest.importorskip("pyarrow")
    return cubeflat.read(SEX_AGE.px)


def test_to_parquet_replaces_the_file_and_keeps_its_permission_bits(tmp_path):
    import pyarrow.parquet as pq
    t = parquet_table()
    out = tmp_path / "t.parquet"
    out.write_bytes(b"an earlier file")
    out.chmod(0o640)
    (tmp_path / "elsewhere.parquet").write_bytes(b"another file")
    os.symlink("elsewhere.parquet", tmp_path / "link.parquet")
    t.to_parquet(out)
    t.to_parquet(str(tmp_path / "link.parquet"))
    assert pq.read_table(out).num_rows == t.num_rows
    assert out.stat().st_mode & 0o777 == 0o640
    assert not (tmp_path / "link.parquet").is_symlink()  # replaced, not written through
    assert (tmp_path / "elsewhere.parquet").read_bytes() == b"another file"
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "elsewhere.parquet", "link.parquet", "t.parquet"]


TO_PARQUET_UNDER_A_LIMIT = """
import resource, sys, cubeflat
t = cubeflat.read(sys.argv[1])
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
try:
    t.to_parquet(sys.argv[2])
except OSError as e:
    print(type(e).__name__, e.errno)
"""


def big_parquet_source(folder):
    """A table whose Parquet file is well past 4 KiB."""
    path = folder / "big.px"
    path.write_bytes(b'STUB="r";\nVALUES("r")=' + b",".join(b'"r%d"' % i for i in range(20000))
                     + b";\nDATA=\n" + b" ".join(b"%d" % (i * 7919) for i in range(20000)) + b"\n")
    return path


@pytest.mark.parametrize("files", ["unnamed", "named"])
def test_a_failed_parquet_write_keeps_the_earlier_file(tmp_path, files, request):
    import pyarrow.parquet as pq
    base = tmp_path if files == "unnamed" else request.getfixturevalue("named_files_folder")
    source = big_parquet_source(base)
    out = base / "t.parquet"
    parquet_table().to_parquet(out)
    earlier = out.read_bytes()
    assert len(earlier) < 4096
    before = disk_state(base)
    result = subprocess.run([sys.executable, "-c", TO_PARQUET_UNDER_A_LIMIT, source, out],
                            capture_output=True, timeout=120)
    assert (result.stdout, result.stderr) == (b"OSError 27\n", b"")  # EFBIG
    assert disk_state(base) == before
    assert pq.read_table(out).num_rows == 4


def test_to_parquet_says_why_it_could_not_open(tmp_path):
    with pytest.raises(FileNotFoundError) as raised:
        parquet_table().to_parquet(tmp_path / "missing" / "t.parquet")
    assert raised.value.filename == tmp_path / "missing" / "t.parquet"
    assert list(tmp_path.iterdir()) == []


# --- a Python process that a signal ends inside convert() leaves nothing ---------------


CONVERTING = """
import sys, cubeflat
print("ready", flush=True)
cubeflat.convert(sys.argv[1], sys.argv[2])
"""


@pytest.fixture(scope="module")
def long_table(tmp_path_factory):
    path = tmp_path_factory.mktemp("long") / "long.px"
    path.write_bytes(long_labels_table())
    return path


def default_actions():
    for s in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, signal.SIG_DFL)


# SIGTERM and SIGHUP keep their default action in Python: the process ends at once and no
# handler or exit hook runs, so only a file without a name is sure to go with it.
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP, signal.SIGKILL],
                         ids=["SIGTERM", "SIGHUP", "SIGKILL"])
@pytest.mark.parametrize("earlier", [True, False], ids=["over-an-earlier-csv", "new-csv"])
def test_a_python_process_ended_inside_convert_leaves_nothing(tmp_path, long_table, signum,
                                                              earlier):
    out = tmp_path / "t.csv"
    if earlier:
        out.write_bytes(KEPT)
    before = disk_state(tmp_path)
    with subprocess.Popen([sys.executable, "-c", CONVERTING, long_table, out],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          preexec_fn=default_actions) as proc:
        assert proc.stdout.readline() == b"ready\n"
        deadline = time.monotonic() + 60
        while not files_being_written(tmp_path, proc.pid):
            assert proc.poll() is None and time.monotonic() < deadline, "nothing was written"
            time.sleep(0.002)
        assert hidden_files(tmp_path) == []
        proc.send_signal(signum)
        assert proc.wait(timeout=60) == -signum
    assert disk_state(tmp_path) == before
