"""Failing input and output: each fault gives its error, and nothing happens after it.

The failures of the call's own arguments are in test_errors.py; this file adds the faults of
the world around the call: directories where files belong, full devices, closed pipes,
input and output objects that misbehave, and small inputs built to exhaust memory.
"""

import errno
import io
import os
import resource
import signal
import subprocess
import sys
import threading
import time
from types import SimpleNamespace

import pytest

import cubeflat
from conftest import (SEX_AGE, CountingInput, FailingOutput, RecordingOutput, big_table,
                      full_device, null_device)
from test_cli import CLI, run

KEPT = b"an earlier CSV that must survive\n"


def disk_state(folder):
    """Every path under `folder` with the bytes of each file (None for a folder)."""
    return {
        str(p.relative_to(folder)): None if p.is_dir() else p.read_bytes()
        for p in sorted(folder.rglob("*"))
    }


@pytest.fixture
def disk(tmp_path):
    """A folder holding a table, one without data, an empty folder and an earlier CSV."""
    (tmp_path / "t.px").write_bytes(SEX_AGE.px)
    (tmp_path / "folder").mkdir()
    (tmp_path / "kept.csv").write_bytes(KEPT)
    (tmp_path / "nodata.px").write_bytes(SEX_AGE.px.replace(b"DATA=", b"NOTE="))
    return tmp_path


# --- path mode and the command: a conversion that cannot start changes nothing on disk ----

# id, input, output, the message of the module, the message of the command
CANNOT_START = [
    ("missing-input-existing-output", "missing.px", "kept.csv", "Failed to open input file",
     "missing.px: Failed to open input file: No such file or directory"),
    ("directory-input-new-output", "folder", "new.csv", "Failed to open input file",
     "folder: Failed to open input file: Is a directory"),
    ("directory-input-existing-output", "folder", "kept.csv", "Failed to open input file",
     "folder: Failed to open input file: Is a directory"),
    ("directory-output", "t.px", "folder", "Failed to open output file",
     "t.px: Failed to open output file: Is a directory"),
    ("output-in-missing-folder", "t.px", "no/such/new.csv", "Failed to open output file",
     "t.px: Failed to open output file: No such file or directory"),
    # begun, but failed before the end: the earlier CSV stays, and no hidden file is left
    ("no-data-existing-output", "nodata.px", "kept.csv", "DATA= section not found in PX file",
     "nodata.px: DATA= section not found in PX file"),
    ("no-data-new-output", "nodata.px", "new.csv", "DATA= section not found in PX file",
     "nodata.px: DATA= section not found in PX file"),
    ("unreadable-input-existing-output", "/proc/self/mem", "kept.csv", "Failed to read input file",
     "/proc/self/mem: Failed to read input file: Input/output error"),
]


@pytest.mark.parametrize(
    "in_name, out_name, message", [c[1:4] for c in CANNOT_START], ids=[c[0] for c in CANNOT_START]
)
def test_path_mode_failure_leaves_the_disk_as_it_was(disk, in_name, out_name, message):
    before = disk_state(disk)
    with pytest.raises(RuntimeError) as raised:
        cubeflat.convert(str(disk / in_name), str(disk / out_name))
    assert str(raised.value) == message
    assert disk_state(disk) == before


@pytest.mark.skipif(CLI is None, reason="cubeflat command not found")
@pytest.mark.parametrize(
    "in_name, out_name, message", [c[1:3] + c[4:] for c in CANNOT_START],
    ids=[c[0] for c in CANNOT_START],
)
def test_command_failure_leaves_the_disk_as_it_was(disk, in_name, out_name, message):
    before = disk_state(disk)
    result = run(in_name, out_name, cwd=disk)
    assert (result.returncode, result.stdout, result.stderr) == (
        1, b"", f"cubeflat: {message}\n".encode())
    assert disk_state(disk) == before


# --- the command's standard streams ------------------------------------------------------


@pytest.mark.skipif(CLI is None, reason="cubeflat command not found")
@pytest.mark.parametrize(
    "shell_args, message",
    [
        ("- < folder", "standard input: Failed to read input file: Is a directory"),
        ("- <&-", "standard input: Failed to read input file: Bad file descriptor"),
        ("t.px >&-", "t.px: Failed to write output file: Bad file descriptor"),
        ("t.px 1< t.px", "t.px: Failed to write output file: Bad file descriptor"),
    ],
    ids=["stdin-directory", "stdin-closed", "stdout-closed", "stdout-read-only"],
)
def test_command_with_unusable_standard_streams(disk, shell_args, message):
    before = disk_state(disk)
    result = subprocess.run(
        f"exec {CLI} {shell_args}", shell=True, cwd=disk, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, timeout=120,
    )
    assert (result.returncode, result.stderr) == (1, f"cubeflat: {message}\n".encode())
    assert disk_state(disk) == before


# --- the command: a run that is stopped or limited leaves every output as it was -------


def long_labels_table(rows=1000, cols=1000, width=200):
    """A table of a few MB whose CSV runs to hundreds of MB: every line repeats two long labels."""
    def labels(prefix, n):
        return b",".join(b'"%s %d %s"' % (prefix, i, b"x" * width) for i in range(n))
    return (b'STUB="r";\nHEADING="c";\nVALUES("r")=' + labels(b"row", rows) + b";\n"
            + b'VALUES("c")=' + labels(b"col", cols) + b";\nDATA=\n"
            + (b"1 " * cols + b"\n") * rows)


@pytest.fixture(scope="module")
def long_px(tmp_path_factory):
    path = tmp_path_factory.mktemp("long") / "long.px"
    path.write_bytes(long_labels_table())
    return path.read_bytes()


def hidden_files(folder):
    return [p.name for p in folder.iterdir() if ".cubeflat-" in p.name]


def files_being_written(folder, pid):
    """The new files that process `pid` holds open in `folder`: hidden ones by their name,
    unnamed ones (O_TMPFILE) as /proc shows them, "#INODE (deleted)"."""
    inside = os.path.realpath(folder) + "/"
    found = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue  # closed meanwhile
        name = target[len(inside):]
        if target.startswith(inside) and (".cubeflat-" in name or name.endswith(" (deleted)")):
            found.append(name)
    return found


def wait_for_new_files(folder, count, proc):
    """Waits until `count` conversions of `proc` are writing their new files in `folder`."""
    deadline = time.monotonic() + 60
    while len(files_being_written(folder, proc.pid)) < count:
        assert proc.poll() is None, "the command ended before it began writing"
        assert time.monotonic() < deadline, "no new file appeared"
        time.sleep(0.002)


# Every signal whose default action ends a process, as a user or a scheduler sends them.
STOPPING_SIGNALS = {s.name: s for s in [signal.SIGINT, signal.SIGTERM, signal.SIGHUP,
                                         signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2,
                                         signal.SIGALRM, signal.SIGVTALRM, signal.SIGXCPU]}
STOPPING_SIGNALS["SIGRTMIN+3"] = signal.SIGRTMIN + 3


@pytest.mark.skipif(CLI is None, reason="cubeflat command not found")
@pytest.mark.parametrize("signum", STOPPING_SIGNALS.values(), ids=STOPPING_SIGNALS.keys())
@pytest.mark.parametrize("folder_mode", [False, True], ids=["one-table", "folder"])
@pytest.mark.parametrize("files", ["unnamed", "named"])
def test_a_stopped_command_removes_its_hidden_files(tmp_path, long_px, signum, folder_mode, files,
                                                    request):
    base = tmp_path if files == "unnamed" else request.getfixturevalue("named_files_folder")
    (base / "a.px").write_bytes(long_px)
    (base / "b.px").write_bytes(long_px)
    out = base / "out"
    out.mkdir()
    (out / "a.csv").write_bytes(KEPT)
    before = disk_state(base)
    args = ["-q", "-j", "2", "-d", "out", "a.px", "b.px"] if folder_mode else ["a.px", "out/a.csv"]
    # A signal that the parent ignores (nohup) stays ignored in the command, as it should.
    default_action = lambda: signal.signal(signum, signal.SIG_DFL)  # noqa: E731
    with subprocess.Popen([CLI, *args], cwd=base, stderr=subprocess.PIPE,
                          preexec_fn=default_action) as proc:
        wait_for_new_files(out, 2 if folder_mode else 1, proc)
        if files == "named":
            assert len(hidden_files(out)) == (2 if folder_mode else 1)
        else:
            assert hidden_files(out) == []  # no name at all while they are written
        proc.send_signal(signum)
        assert proc.wait(timeout=60) == -signum  # ended by the signal, as its parent expects
        assert proc.stderr.read() == b""
    assert disk_state(base) == before


@pytest.mark.skipif(CLI is None, reason="cubeflat command not found")
def test_a_killed_command_leaves_no_unnamed_file_behind(tmp_path, long_px):
    """SIGKILL runs no handler: only a file without a name goes with the process."""
    (tmp_path / "a.px").write_bytes(long_px)
    (tmp_path / "b.px").write_bytes(long_px)
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "a.csv").write_bytes(KEPT)
    before = disk_state(tmp_path)
    with subprocess.Popen([CLI, "-q", "-j", "2", "-d", "out", "a.px", "b.px"], cwd=tmp_path,
                          stderr=subprocess.PIPE) as proc:
        wait_for_new_files(tmp_path / "out", 2, proc)
        proc.kill()
        assert proc.wait(timeout=60) == -signal.SIGKILL
    assert disk_state(tmp_path) == before


@pytest.mark.skipif(CLI is None, reason="cubeflat command not found")
def test_a_file_size_limit_fails_the_table_and_the_run_goes_on(tmp_path, long_px):
    (tmp_path / "a.px").write_bytes(long_px)
    (tmp_path / "t.px").write_bytes(SEX_AGE.px)
    (tmp_path / "a.csv").write_bytes(KEPT)
    limit = 4 << 20

    def limited():
        # subprocess gives the child SIGXFSZ back at its default, which ends a process
        # that writes past the limit unless the process ignores it itself
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    expected = b"cubeflat: a.px: Failed to write output file: File too large\n"
    before = disk_state(tmp_path)
    single = subprocess.run([CLI, "a.px", "a.csv"], cwd=tmp_path, capture_output=True,
                            preexec_fn=limited, timeout=120)
    assert (single.returncode, single.stderr) == (1, expected)
    assert disk_state(tmp_path) == before
    folder = subprocess.run([CLI, "-j", "1", "-d", "out", "a.px", "t.px"], cwd=tmp_path,
                            capture_output=True, preexec_fn=limited, timeout=120)
    assert (folder.returncode, folder.stderr) == (1, expected)
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["t.csv"]
    assert (tmp_path / "out" / "t.csv").read_bytes() == SEX_AGE.csv[(False, True)]


@pytest.mark.skipif(CLI is None, reason="cubeflat command not found")
def test_the_command_says_why_a_file_would_not_open(tmp_path):
    (tmp_path / "t.px").write_bytes(SEX_AGE.px)
    # Room for the standard streams and the input, none for the output.
    result = subprocess.run(f"ulimit -n 4 && exec {CLI} t.px t.csv", shell=True, cwd=tmp_path,
                            capture_output=True, timeout=120)
    assert (result.returncode, result.stderr) == (
        1, b"cubeflat: t.px: Failed to open output file: Too many open files\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["t.px"]


@pytest.mark.skipif(CLI is None, reason="cubeflat command not found")
def test_folder_mode_never_writes_through_a_link_to_an_input(tmp_path):
    tables = {name: SEX_AGE.px.replace(b"5 6 7 8", b"%d 0 0 0" % k)
              for k, name in enumerate(["a.px", "b.px", "c.px", "d.px"])}
    for name, px in tables.items():
        (tmp_path / name).write_bytes(px)
    out = tmp_path / "out"
    out.mkdir()
    os.symlink("../b.px", out / "a.csv")          # another job's input, by a symbolic link
    os.link(tmp_path / "c.px", out / "b.csv")     # another job's input, by a hard link
    os.symlink(tmp_path / "a.px", out / "c.csv")  # the first job's input, from the last job
    os.link(tmp_path / "d.px", out / "d.csv")     # its own input
    result = run("-c", "-d", "out", *tables, cwd=tmp_path)
    assert (result.returncode, result.stderr) == (
        1, b"cubeflat: d.px: Input and output are the same file\n")
    for name, px in tables.items():
        assert (tmp_path / name).read_bytes() == px, name
    for k, name in enumerate(["a.csv", "b.csv", "c.csv"]):
        csv = out / name
        assert not csv.is_symlink() and csv.stat().st_nlink == 1, name
        assert csv.read_bytes().splitlines()[1] == b"1,men,young,young,%d" % k
    assert (out / "d.csv").read_bytes() == tables["d.px"]
    assert hidden_files(out) == []


# --- path mode: an output that goes away while it is written ----------------------------


BIG = big_table()


@pytest.fixture(scope="module")
def big_lines(tmp_path_factory):
    folder = tmp_path_factory.mktemp("big")
    (folder / "big.px").write_bytes(BIG)
    cubeflat.convert(str(folder / "big.px"), str(folder / "big.csv"))
    lines = (folder / "big.csv").read_bytes().splitlines(keepends=True)
    assert len(lines) == 200 * 500 + 1
    return lines


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
def test_path_mode_reports_a_reader_that_leaves(tmp_path):
    (tmp_path / "big.px").write_bytes(BIG)
    fifo = tmp_path / "out.fifo"
    os.mkfifo(fifo)
    # A reader that takes 30 bytes and leaves.
    reader = subprocess.Popen(
        [sys.executable, "-c",
         "import sys; sys.stdout.buffer.write(open(sys.argv[1], 'rb').read(30))", str(fifo)],
        stdout=subprocess.PIPE,
    )
    with pytest.raises(RuntimeError) as raised:
        cubeflat.convert(str(tmp_path / "big.px"), str(fifo))
    assert str(raised.value) == "Failed to write output file"
    assert reader.communicate(timeout=60)[0] == b"r,c,value\nrow 0,col 0,0\nrow 0,"


# --- path mode: Ctrl-C, and an interpreter that exits while a thread converts ------------

INTERRUPTIBLE = """
import sys, cubeflat
print("ready", flush=True)
try:
    cubeflat.convert(sys.argv[1], sys.argv[2])
except KeyboardInterrupt:
    with open("/proc/self/io") as io_counts:
        written = next(line for line in io_counts if line.startswith("wchar:")).split()[1]
    print("interrupted after", written, flush=True)
    sys.exit(3)
print("finished", flush=True)
"""


def stays_small():
    # If the interrupt were missed, the conversion would fail here instead of filling the disk.
    resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 29, 1 << 29))


@pytest.fixture(scope="module")
def huge_csv_px(tmp_path_factory):
    """A table of 7 MB whose CSV runs to 4 GB."""
    path = tmp_path_factory.mktemp("huge") / "huge.px"
    path.write_bytes(long_labels_table(rows=1000, cols=2000, width=1000))
    return path


def wait_for_written_bytes(proc, count):
    """Waits until the process has handed `count` bytes to write() calls, wherever they went."""
    deadline = time.monotonic() + 60
    while True:
        try:
            with open(f"/proc/{proc.pid}/io") as io_counts:
                written = int(next(line for line in io_counts if line.startswith("wchar:")).split()[1])
        except OSError:
            pytest.skip("no /proc/PID/io here")
        if written >= count:
            return
        assert proc.poll() is None, "the conversion ended before it had written much"
        assert time.monotonic() < deadline, "the conversion wrote nothing"
        time.sleep(0.001)


@pytest.mark.parametrize("into", ["null-device", "file"])
def test_ctrl_c_stops_a_path_mode_conversion(tmp_path, huge_csv_px, into):
    out = tmp_path / "out.csv"
    if into == "null-device":
        null_device(out)
    else:
        out.write_bytes(KEPT)
    before = disk_state(tmp_path)
    with subprocess.Popen([sys.executable, "-c", INTERRUPTIBLE, str(huge_csv_px), str(out)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          preexec_fn=stays_small) as proc:
        assert proc.stdout.readline() == b"ready\n"
        if into == "file":
            wait_for_new_files(tmp_path, 1, proc)
        else:
            wait_for_written_bytes(proc, 64 << 20)
        proc.send_signal(signal.SIGINT)
        stdout, stderr = proc.communicate(timeout=120)
    assert (proc.returncode, stderr) == (3, b"")
    # stopped where it was, not after the whole 4 GB
    assert stdout.startswith(b"interrupted after ") and int(stdout.split()[-1]) < 1 << 30, stdout
    assert disk_state(tmp_path) == before


SHUTDOWN = """
import io, sys, threading, time, cubeflat
mode, folder = sys.argv[1], sys.argv[2]
small = b'STUB="d";\\nVALUES("d")="a","b";\\nDATA=\\n1 2\\n'
large = (b'STUB="r";\\nHEADING="c";\\nVALUES("r")=' + b",".join(b'"r%d"' % i for i in range(300))
         + b';\\nVALUES("c")=' + b",".join(b'"c%d"' % i for i in range(300)) + b";\\nDATA=\\n"
         + b"1 " * 90000)
open(folder + "/small.px", "wb").write(small)
open(folder + "/large.px", "wb").write(large)

class Builtin:  # write() never gives up the interpreter: the thread waits for pieces instead
    write = staticmethod(len)

class Yielding:  # write() gives up the interpreter on every line
    def write(self, data):
        time.sleep(0)
        return len(data)

def work(k):
    while True:
        if mode == "paths-small":
            cubeflat.convert(folder + "/small.px", folder + "/out%d.csv" % k)
        elif mode == "paths-large":
            cubeflat.convert(folder + "/large.px", folder + "/out%d.csv" % k)
        elif mode == "objects-small":
            cubeflat.convert(io.BytesIO(small), Yielding())
        elif mode == "objects-large-builtin-write":
            cubeflat.convert(io.BytesIO(large), Builtin())
        else:
            cubeflat.convert(io.BytesIO(large), Yielding())

for k in range(4):
    threading.Thread(target=work, args=(k,), daemon=True).start()
time.sleep(0.2)
"""


@pytest.mark.parametrize("mode", ["paths-small", "paths-large", "objects-small",
                                  "objects-large-builtin-write", "objects-large-yielding-write"])
def test_daemon_threads_inside_convert_at_exit_end_cleanly(tmp_path, mode):
    # The interpreter ends daemon threads at exit as they next reach for the interpreter
    # lock, by unwinding their stacks; each run ends threads at a different point.
    for attempt in range(4):
        folder = tmp_path / str(attempt)
        folder.mkdir()
        result = subprocess.run([sys.executable, "-c", SHUTDOWN, mode, str(folder)],
                                capture_output=True, timeout=120)
        assert (result.returncode, result.stderr) == (0, b""), attempt
        # a conversion that was cut short left no hidden file, and none put a part in place
        assert hidden_files(folder) == []
        whole = {"paths-small": b"d,value\na,1\nb,2\n"}.get(mode)
        for csv in folder.glob("out*.csv"):
            assert csv.read_bytes() == whole if whole else csv.read_bytes().endswith(b"c299,1\n")


# --- object mode: outputs that fail ------------------------------------------------------


class CountingWriter:
    """Passes each write() on to `target`, counting the calls."""

    def __init__(self, target):
        self.target = target
        self.calls = 0

    def write(self, data):
        self.calls += 1
        return self.target.write(data)


def closed_pipe(tmp_path):
    read_end, write_end = os.pipe()
    os.close(read_end)
    return os.fdopen(write_end, "wb", buffering=0)


@pytest.mark.parametrize(
    "open_target, error, code",
    [
        pytest.param(lambda tmp_path: open(full_device(tmp_path / "full"), "wb", buffering=0),
                     OSError, errno.ENOSPC, id="full-device"),
        pytest.param(closed_pipe, BrokenPipeError, errno.EPIPE, id="closed-pipe"),
    ],
)
def test_object_mode_raises_the_first_failed_write(tmp_path, open_target, error, code):
    with open_target(tmp_path) as target:
        out = CountingWriter(target)
        with pytest.raises(error) as raised:
            cubeflat.convert(io.BytesIO(BIG), out)
    assert raised.value.errno == code
    assert out.calls == 1  # the header failed; no data line was offered after it


@pytest.mark.parametrize(
    "fail_at", [1, 60_000, 200 * 500 + 1], ids=["header", "line-in-a-later-engine-write", "last"]
)
@pytest.mark.parametrize("error", [OSError(errno.EIO, "lost"), KeyboardInterrupt()],
                         ids=["os-error", "keyboard-interrupt"])
def test_failing_write_in_a_table_of_several_engine_writes(big_lines, fail_at, error):
    # The engine hands its output over a megabyte at a time; a write() that fails must end
    # the call wherever the line stands, and even an exception that is not an Exception
    # comes back unchanged.
    out = FailingOutput(fail_at, error)
    with pytest.raises(type(error)) as raised:
        cubeflat.convert(io.BytesIO(BIG), out)
    assert raised.value is error
    assert out.calls == fail_at
    assert out.chunks == big_lines[: fail_at - 1]


class Interrupted(Exception):
    pass


def test_a_signal_handler_can_stop_an_object_mode_conversion_into_a_c_sink():
    # io.BytesIO.write runs no Python code, so a pending handler can only run because the
    # conversion looks for signals as it goes; a timer that keeps firing stops it early.
    # The input is made before the timer starts, and the handler raises once only, so that
    # a signal due while the test itself runs (on a loaded machine) cannot end it elsewhere.
    raised = []

    def interrupt(signum, frame):
        if not raised:
            raised.append(signum)
            raise Interrupted

    source = io.BytesIO(big_table(200, 5000))
    previous = signal.signal(signal.SIGALRM, interrupt)
    sink = io.BytesIO()
    try:
        with pytest.raises(Interrupted):
            signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
            cubeflat.convert(source, sink)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert len(sink.getvalue()) < 10_000_000  # the whole CSV is 23 MB


class ShortWriter:
    """Takes at most `most` bytes of each write() and answers `answer(taken, given)`, keeping
    every object it was given (so that one refilled later in place would show)."""

    def __init__(self, most, answer=lambda taken, given: taken):
        self.most = most
        self.answer = answer
        self.given = []
        self.taken = []

    def write(self, data):
        self.given.append(data)
        self.taken.append(bytes(data[: self.most]))
        return self.answer(len(self.taken[-1]), len(data))

    def joined(self):
        return b"".join(self.taken)


SHORT_WRITES = [
    ("one-byte-at-a-time", 1, lambda taken, given: taken),
    ("seven-bytes-at-a-time", 7, lambda taken, given: taken),
    ("int-subclass-count", 5, lambda taken, given: type("Count", (int,), {})(taken)),
]
ALL_TAKEN = [
    # whatever is not an int says nothing of a shortfall; nor does a count past the end
    ("none", lambda taken, given: None),
    ("true", lambda taken, given: True),
    ("float", lambda taken, given: float(taken)),
    ("count-past-the-end", lambda taken, given: given + 5),
    ("huge-count", lambda taken, given: 1 << 80),
]
TABLES_BY_SIZE = [SEX_AGE.px, big_table(200, 200)]  # on the calling thread; beside it


@pytest.mark.parametrize("px", TABLES_BY_SIZE, ids=["small", "large"])
@pytest.mark.parametrize("most, answer", [c[1:] for c in SHORT_WRITES], ids=[c[0] for c in SHORT_WRITES])
def test_a_short_write_is_finished_with_the_rest(tmp_path, px, most, answer):
    expected = reference_csv(tmp_path, px)
    out = ShortWriter(most, answer)
    cubeflat.convert(io.BytesIO(px), out)
    assert out.joined() == expected
    # each call after a short one is given exactly what was not taken, as bytes
    assert all(type(data) is bytes for data in out.given)
    lines = expected.splitlines(keepends=True)
    assert len(out.given) == sum(-(-len(line) // most) for line in lines)
    # objects kept by the writer were never refilled: each still starts with what it took
    assert all(bytes(data).startswith(taken) for data, taken in zip(out.given, out.taken))


@pytest.mark.parametrize("answer", [c[1] for c in ALL_TAKEN], ids=[c[0] for c in ALL_TAKEN])
def test_an_answer_that_is_no_shortfall_takes_the_whole_line(tmp_path, answer):
    px = big_table(200, 200)
    expected = reference_csv(tmp_path, px)
    out = ShortWriter(1 << 30, answer)
    cubeflat.convert(io.BytesIO(px), out)
    assert out.given == expected.splitlines(keepends=True)


class StallingWriter(RecordingOutput):
    """Takes `taken[i]` bytes on call i (all of them once the list runs out)."""

    def __init__(self, taken):
        super().__init__()
        self.answers = list(taken)

    def write(self, data):
        n = self.answers.pop(0) if self.answers else len(data)
        self.chunks.append(bytes(data[:n]))
        return n


@pytest.mark.parametrize(
    "answers, calls, written",
    [([len(b"sex,age,value\n"), 0], 2, 0), ([len(b"sex,age,value\n"), 4, 0], 3, 4), ([0], 1, 0)],
    ids=["nothing-of-a-line", "nothing-of-the-rest", "nothing-of-the-header"],
)
def test_a_write_that_takes_nothing_raises_blocking_io_error(answers, calls, written):
    out = StallingWriter(answers)
    with pytest.raises(BlockingIOError) as raised:
        cubeflat.convert(io.BytesIO(SEX_AGE.px), out)
    assert raised.value.errno == errno.EAGAIN
    assert raised.value.characters_written == written  # of the line it stopped in
    assert len(out.chunks) == calls  # nothing is offered after it


def test_a_negative_count_is_an_error():
    out = StallingWriter([-1])
    with pytest.raises(OSError, match="write\\(\\) returned -1"):
        cubeflat.convert(io.BytesIO(SEX_AGE.px), out)
    assert len(out.chunks) == 1


def test_a_non_blocking_pipe_gets_every_byte(tmp_path):
    # A raw stream in non-blocking mode takes what fits in the pipe and says how much; lines
    # longer than the pipe holds are taken in parts.
    px = (b'STUB="d";\nVALUES("d")=' + b",".join(b'"%d %s"' % (i, b"x" * 100_000) for i in range(60))
          + b";\nDATA=\n" + b"1 " * 60)
    expected = reference_csv(tmp_path, px)
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    received = []

    def drain():
        while chunk := os.read(read_end, 65536):
            received.append(chunk)

    reader = threading.Thread(target=drain)
    reader.start()

    class Retrying:
        """A non-blocking raw file: write() returns the count, or None when the pipe is full."""

        def __init__(self, raw):
            self.raw = raw

        def write(self, data):
            while (n := self.raw.write(data)) is None:
                time.sleep(0.0005)
            return n

    with os.fdopen(write_end, "wb", buffering=0) as raw:
        cubeflat.convert(io.BytesIO(px), Retrying(raw))
    reader.join(timeout=60)
    os.close(read_end)
    assert b"".join(received) == expected


def full_non_blocking_pipe():
    """A pipe whose non-blocking write end takes not one byte more."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    for piece in (65536, 4096, 1):
        try:
            while True:
                os.write(write_end, b"x" * piece)
        except BlockingIOError:
            pass
    return read_end, write_end


@pytest.mark.parametrize("px", [SEX_AGE.px, BIG], ids=["small", "converted-on-a-thread"])
def test_a_raw_file_over_a_full_pipe_raises_blocking_io_error(px):
    # FileIO.write answers None, "nothing written, try again": not "all of it".
    read_end, write_end = full_non_blocking_pipe()
    try:
        with io.FileIO(write_end, "wb", closefd=False) as raw:
            with pytest.raises(BlockingIOError) as raised:
                cubeflat.convert(io.BytesIO(px), raw)
        assert raised.value.errno == errno.EAGAIN
    finally:
        os.close(read_end)
        os.close(write_end)


class RawWithRoom(io.RawIOBase):
    """A raw stream that takes `room` bytes in all, then answers None as a full one does."""

    def __init__(self, room):
        self.room = room
        self.taken = bytearray()
        self.calls = 0

    def writable(self):
        return True

    def write(self, data):
        self.calls += 1
        if self.room == 0:
            return None
        n = min(len(data), self.room)
        self.taken += data[:n]
        self.room -= n
        return n


HEADER = len(b"sex,age,value\n")


@pytest.mark.parametrize("room, calls, written", [(0, 1, 0), (HEADER, 2, 0), (HEADER + 4, 3, 4)],
                         ids=["full-from-the-start", "full-after-a-line", "full-within-a-line"])
def test_none_from_a_raw_stream_means_nothing_was_taken(room, calls, written):
    out = RawWithRoom(room)
    with pytest.raises(BlockingIOError) as raised:
        cubeflat.convert(io.BytesIO(SEX_AGE.px), out)
    assert raised.value.characters_written == written  # of the line it stopped in
    assert out.taken == SEX_AGE.csv[(False, True)][:room]
    assert out.calls == calls  # nothing is offered after it


def reference_csv(tmp_path, px):
    (tmp_path / "ref.px").write_bytes(px)
    cubeflat.convert(str(tmp_path / "ref.px"), str(tmp_path / "ref.csv"))
    return (tmp_path / "ref.csv").read_bytes()


def test_write_that_is_not_callable_fails_after_the_input_was_read():
    source = CountingInput(SEX_AGE.px)
    with pytest.raises(TypeError, match="'NoneType' object is not callable"):
        cubeflat.convert(source, SimpleNamespace(write=None))
    assert source.calls == [((), {})]


# --- object mode: inputs that fail -------------------------------------------------------


class WatchedOutput(RecordingOutput):
    """Notes every lookup of its `write` attribute."""

    def __init__(self):
        super().__init__()
        self.lookups = 0

    def __getattribute__(self, name):
        if name == "write":
            object.__setattr__(self, "lookups", object.__getattribute__(self, "lookups") + 1)
        return object.__getattribute__(self, name)


class RaisingInput:
    def __init__(self, error):
        self.error = error

    def read(self):
        raise self.error


@pytest.mark.parametrize(
    "source, error, message",
    [
        (RaisingInput(OSError(errno.EIO, "Input/output error")), OSError, "Input/output error"),
        (RaisingInput(KeyboardInterrupt()), KeyboardInterrupt, ""),
        # what a raw stream in non-blocking mode returns when no data is ready
        (CountingInput(None), TypeError, "Object of type 'NoneType' is not an instance of 'bytes'"),
    ],
    ids=["read-raises-os-error", "read-raises-keyboard-interrupt", "read-returns-none"],
)
def test_failed_read_never_reaches_the_output(source, error, message):
    out = WatchedOutput()
    with pytest.raises(error) as raised:
        cubeflat.convert(source, out)
    assert message in str(raised.value)
    assert out.lookups == 0  # write is looked up only once the input has been read
    assert out.chunks == [] and not out.flushed and not out.closed



# --- hostile input: memory in proportion to the input -----------------------------------


def test_a_dimension_named_many_times_does_not_multiply_its_labels(tmp_path):
    # A STUB may name one dimension any number of times, and each naming is a column pair
    # of its own; holding the dimension's labels once per naming would make 60 kB of input
    # cost half a gigabyte, and a few megabytes more memory than any machine has.
    n = 5000
    px = (b"STUB=" + b",".join([b'"a"'] * n) + b';\nVALUES("a")='
          + b",".join(b'"l%d"' % i for i in range(n)) + b";\nDATA=\n1\n")
    (tmp_path / "t.px").write_bytes(px)
    code = (
        "import resource, sys, cubeflat\n"
        "before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
        "cubeflat.convert(sys.argv[1], sys.argv[2], True, True)\n"
        "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", code, str(tmp_path / "t.px"), str(tmp_path / "t.csv")],
        capture_output=True, timeout=120,
    )
    assert result.returncode == 0, result.stderr
    lines = (tmp_path / "t.csv").read_bytes().split(b"\n")
    assert lines[0] == b"a_code,a_label," + b"".join(
        b"a_code_%d,a_label_%d," % (i, i) for i in range(2, n + 1)) + b"value"
    assert lines[1] == b"l0,l0," * n + b"1"
    peak_growth = int(result.stdout) * 1024  # ru_maxrss is in kilobytes on Linux
    assert peak_growth < (32 << 20) + 100 * len(px)
