"""Waits on FIFOs and pipes: Ctrl-C stops every one of them.

Each case runs in a child interpreter that converts or reads through a FIFO made in a
temporary folder whose other end this test holds (or never opens), so that the child waits
for ever unless the SIGINT sent to it stops the wait.
"""

import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import SEX_AGE, big_table

pytestmark = pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")

CHILD = """
import sys, cubeflat
what, source, target = sys.argv[1:4]
print("ready", file=sys.stderr, flush=True)
if what == "read":
    cubeflat.read(source)
else:
    cubeflat.convert(source, target)
print("finished", flush=True)
"""

# Time for the child to reach its wait after it says it is ready; a signal sent earlier
# still stops it, so a slow machine only makes a case weaker, never wrong.
SETTLE = 0.5
# Far beyond any stop that works: only a wait the signal cannot end comes near it.
HANG = 30


def start_child(tmp_path, what, source, target, pass_fds=()):
    proc = subprocess.Popen([sys.executable, "-c", CHILD, what, str(source), str(target)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=tmp_path,
                            pass_fds=pass_fds)
    assert proc.stderr.readline() == b"ready\n"
    return proc


def interrupt(proc):
    """Sends SIGINT once the child waits; returns its status and the rest of its stderr."""
    time.sleep(SETTLE)
    assert proc.poll() is None, "the child ended before it was interrupted"
    proc.send_signal(signal.SIGINT)
    try:
        stdout, stderr = proc.communicate(timeout=HANG)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail("SIGINT did not stop the wait")
    assert stdout == b""
    return proc.returncode, stderr.decode()


def stopped_by_keyboard_interrupt(returncode, stderr):
    # An uncaught KeyboardInterrupt ends Python by SIGINT, after its traceback.
    assert returncode == -signal.SIGINT, stderr
    assert stderr.splitlines()[-1] == "KeyboardInterrupt", stderr
    assert "Traceback (most recent call last)" in stderr
    assert "RuntimeError" not in stderr and "lost sys.stderr" not in stderr, stderr


def only_these_files(tmp_path, names):
    # nothing left behind: no CSV, no hidden file
    assert sorted(os.listdir(tmp_path)) == sorted(names)


@pytest.fixture
def fifo(tmp_path):
    path = tmp_path / "pipe"
    os.mkfifo(path)
    return path


@pytest.fixture
def big_px(tmp_path):
    path = tmp_path / "big.px"
    path.write_bytes(big_table())  # its CSV is many times what a pipe holds
    return path


def test_convert_waiting_for_a_reader_of_its_fifo_output(tmp_path, fifo, big_px):
    proc = start_child(tmp_path, "convert", big_px, fifo)
    stopped_by_keyboard_interrupt(*interrupt(proc))
    only_these_files(tmp_path, ["pipe", "big.px"])


def test_convert_into_a_fifo_that_nobody_reads(tmp_path, fifo, big_px):
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # open, and never read
    try:
        proc = start_child(tmp_path, "convert", big_px, fifo)
        stopped_by_keyboard_interrupt(*interrupt(proc))
    finally:
        os.close(reader)
    only_these_files(tmp_path, ["pipe", "big.px"])


def test_convert_into_a_pipe_that_nobody_reads(tmp_path, big_px):
    read_end, write_end = os.pipe()
    try:
        proc = start_child(tmp_path, "convert", big_px, f"/dev/fd/{write_end}",
                           pass_fds=(write_end,))
        os.close(write_end)
        stopped_by_keyboard_interrupt(*interrupt(proc))
    finally:
        os.close(read_end)


# What the writer of the input FIFO sends before it stalls: nothing (it never opens), half
# the metadata, or the whole metadata and a first line of values.
STALLS = {
    "writer-never-opens": None,
    "writer-stalls-in-the-metadata": SEX_AGE.px[: len(SEX_AGE.px) // 3],
    "writer-stalls-in-the-data": SEX_AGE.px[: SEX_AGE.px.index(b"DATA=") + 8],
}


@pytest.mark.parametrize("what", ["read", "convert"])
@pytest.mark.parametrize("sent", STALLS.values(), ids=STALLS.keys())
def test_a_fifo_input_whose_writer_stalls(tmp_path, fifo, what, sent):
    proc = start_child(tmp_path, what, fifo, tmp_path / "out.csv")
    writer = None
    try:
        if sent is not None:
            writer = os.open(fifo, os.O_WRONLY)  # waits for the child to open its end
            os.write(writer, sent)
        stopped_by_keyboard_interrupt(*interrupt(proc))
    finally:
        if writer is not None:
            os.close(writer)
    only_these_files(tmp_path, ["pipe"])


def test_a_fifo_input_and_output_still_convert(tmp_path, fifo):
    # The waits give way as soon as the other end is there: bytes in, CSV out.
    out = tmp_path / "out.fifo"
    os.mkfifo(out)
    proc = subprocess.Popen([sys.executable, "-c", CHILD, "convert", str(fifo), str(out)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with open(fifo, "wb") as writer:
        writer.write(SEX_AGE.px)
    with open(out, "rb") as reader:
        csv = reader.read()
    stdout, stderr = proc.communicate(timeout=HANG)
    assert (proc.returncode, stdout, stderr) == (0, b"finished\n", b"ready\n")
    assert csv == SEX_AGE.csv[(False, True)]
