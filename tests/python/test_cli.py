"""Tests of the cubeflat command, driven through subprocess as a user drives it."""

import io
import os
import pathlib
import pty
import random
import re
import shlex
import subprocess
import tomllib

import pytest

from conftest import big_table, device_node, find_cli, full_device


CLI = find_cli()
pytestmark = pytest.mark.skipif(
    CLI is None, reason="cubeflat command not found (pip install . or set CUBEFLAT_CLI)"
)

TABLE = b"""STUB="sex";
HEADING="age";
VALUES("sex")="men","women, all";
VALUES("age")="young","old";
CODES("sex")="1","2";
DATA=
5 6
7 .;
"""

LABELS_CSV = b"""sex,age,value
men,young,5
men,old,6
"women, all",young,7
"women, all",old,
"""

BOTH_CSV = b"""sex_code,sex_label,age_code,age_label,value
1,men,young,young,5
1,men,old,old,6
2,"women, all",young,young,7
2,"women, all",old,old,
"""

CODES_CSV = b"""sex,age,value
1,young,5
1,old,6
2,young,7
2,old,
"""

NEITHER_CSV = b""",value
,5
,6
,7
,
"""

SYMBOL_CSV = b"""sex,age,value,symbol
men,young,5,
men,old,6,
"women, all",young,7,
"women, all",old,,.
"""

SYMBOL_BOTH_CSV = b"""sex_code,sex_label,age_code,age_label,value,symbol
1,men,young,young,5,
1,men,old,old,6,
2,"women, all",young,young,7,
2,"women, all",old,old,,.
"""

NO_DATA = b'STUB="sex";\nVALUES("sex")="men";\n'

# Three labels whose bytes mean different characters in the usual legacy code pages.
LEGACY_BODY = b'STUB="item";\nVALUES("item")="caf\xe9","\xa4","\x80";\nDATA=\n1 2 3;\n'
LEGACY_RAW_CSV = b"item,value\ncaf\xe9,1\n\xa4,2\n\x80,3\n"


def legacy_table(code_page=None, charset=None):
    head = b"" if charset is None else b'CHARSET="' + charset.encode() + b'";\n'
    head += b"" if code_page is None else b'CODEPAGE="' + code_page.encode() + b'";\n'
    return head + LEGACY_BODY


def run(*args, stdin=b"", cwd=None, stdout=subprocess.PIPE):
    return subprocess.run(
        [CLI, *map(str, args)], input=stdin, stdout=stdout, stderr=subprocess.PIPE,
        cwd=cwd, timeout=120,
    )


def write(folder, name, data):
    path = folder / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


@pytest.mark.parametrize(
    "flags, expected",
    [
        ([], LABELS_CSV),
        (["-c"], BOTH_CSV),
        (["--codes"], BOTH_CSV),
        (["-c", "-L"], CODES_CSV),
        (["-cL"], CODES_CSV),
        (["--codes", "--no-labels"], CODES_CSV),
        (["-L"], NEITHER_CSV),
        (["--no-labels"], NEITHER_CSV),
        (["-q"], LABELS_CSV),
        (["-s"], SYMBOL_CSV),
        (["--symbol-column"], SYMBOL_CSV),
        (["-sc"], SYMBOL_BOTH_CSV),
    ],
)
def test_flags_choose_the_columns(tmp_path, flags, expected):
    table = write(tmp_path, "t.px", TABLE)
    result = run(*flags, table)
    assert (result.returncode, result.stdout, result.stderr) == (0, expected, b"")


@pytest.mark.parametrize(
    "args, stdin, csv_file, expected",
    [
        (["t.px", "out.csv"], b"", "out.csv", LABELS_CSV),
        (["t.px", "-"], b"", None, LABELS_CSV),
        (["-"], TABLE, None, LABELS_CSV),
        (["-", "out.csv"], TABLE, "out.csv", LABELS_CSV),
        (["t.px", "out.csv", "--codes"], b"", "out.csv", BOTH_CSV),
        (["--utf8", "-", "out.csv"], TABLE, "out.csv", LABELS_CSV),
        (["--", "-L", "out.csv"], b"", "out.csv", LABELS_CSV),
    ],
    ids=["file-to-file", "file-to-dash", "stdin-to-stdout", "stdin-to-file", "flag-after-operands",
         "utf8-stdin-to-file", "double-dash"],
)
def test_inputs_and_outputs(tmp_path, args, stdin, csv_file, expected):
    write(tmp_path, "t.px", TABLE)
    write(tmp_path, "-L", TABLE)
    # A longer file already there must end up holding exactly the new text.
    write(tmp_path, "out.csv", b"stale\n" * 1000)
    result = run(*args, stdin=stdin, cwd=tmp_path)
    assert (result.returncode, result.stderr) == (0, b"")
    if csv_file is None:
        assert result.stdout == expected
    else:
        assert result.stdout == b""
        assert (tmp_path / csv_file).read_bytes() == expected


@pytest.mark.parametrize("include_codes", [False, True])
@pytest.mark.parametrize("include_labels", [False, True])
@pytest.mark.parametrize(
    "table", [TABLE, TABLE.replace(b"\n", b"\r\n"), legacy_table("windows-1252"), big_table(30, 40)],
    ids=["lf", "crlf", "legacy-bytes", "larger"],
)
def test_same_bytes_as_the_module(tmp_path, table, include_codes, include_labels):
    cubeflat = pytest.importorskip("cubeflat")
    source = write(tmp_path, "t.px", table)
    module_csv = tmp_path / "module.csv"
    cubeflat.convert(str(source), str(module_csv), include_codes=include_codes,
                     include_labels=include_labels)
    flags = (["--codes"] if include_codes else []) + ([] if include_labels else ["--no-labels"])
    result = run(*flags, source)
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == module_csv.read_bytes()


LANGUAGES_TABLE = """LANGUAGE="en";
LANGUAGES="en","sv";
STUB="sex";
STUB[sv]="kön";
VALUES("sex")="men","women";
VALUES[sv]("kön")="män","kvinnor";
CODES("sex")="1","2";
DATA=
1 2;
""".encode()


@pytest.mark.parametrize(
    "args, expected",
    [
        ([], "sex,value\nmen,1\nwomen,2\n"),
        (["--lang", "en"], "sex,value\nmen,1\nwomen,2\n"),
        (["--lang", "sv"], "kön,value\nmän,1\nkvinnor,2\n"),
        (["--lang=sv", "-c"], "kön_code,kön_label,value\n1,män,1\n2,kvinnor,2\n"),
    ],
    ids=["default", "default-by-name", "other", "other-with-codes"],
)
def test_lang_chooses_the_language(tmp_path, args, expected):
    write(tmp_path, "t.px", LANGUAGES_TABLE)
    result = run(*args, "t.px", cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (0, expected.encode(), b"")
    folder = run(*args, "-d", "out", "t.px", cwd=tmp_path)
    assert folder.returncode == 0
    assert (tmp_path / "out" / "t.csv").read_bytes() == expected.encode()


def test_an_unknown_language_fails_before_any_line(tmp_path):
    write(tmp_path, "t.px", LANGUAGES_TABLE)
    result = run("--lang", "de", "t.px", cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (
        1, b"", b'cubeflat: t.px: Unknown language "de": the table\'s languages are "en", "sv"\n')


@pytest.mark.parametrize(
    "data, kept, message",
    [
        (b"5 6\n7;\n", 3, b"table holds 3 values for 4 cells"),
        (b"5 6\n7 .\n8 9;\n", 4, b"table holds 6 values for 4 cells"),
    ],
    ids=["cut-short", "values-past-the-last-cell"],
)
def test_a_table_that_does_not_fill_its_cells_fails_after_its_lines(tmp_path, data, kept, message):
    table = TABLE[: TABLE.index(b"DATA=\n") + 6] + data
    write(tmp_path, "t.px", table)
    lines = b"".join(LABELS_CSV.splitlines(keepends=True)[: 1 + kept])
    for args, stdin, name in [(["t.px"], b"", b"t.px"), (["-"], table, b"standard input")]:
        result = run(*args, stdin=stdin, cwd=tmp_path)
        assert (result.returncode, result.stdout, result.stderr) == (
            1, lines, b"cubeflat: " + name + b": " + message + b"\n")
    to_file = run("t.px", "out.csv", cwd=tmp_path)
    assert (to_file.returncode, to_file.stdout, to_file.stderr) == (
        1, b"", b"cubeflat: t.px: " + message + b"\n")
    folder = run("-d", "out", "t.px", cwd=tmp_path)
    assert (folder.returncode, folder.stderr) == (1, b"cubeflat: t.px: " + message + b"\n")


@pytest.mark.parametrize("flag", ["-h", "--help"])
def test_help(flag):
    result = run(flag)
    assert (result.returncode, result.stderr) == (0, b"")
    text = result.stdout.decode()
    assert text.startswith("Usage: cubeflat [OPTIONS] INPUT [OUTPUT]\n")
    for option in ["--codes", "--no-labels", "--symbol-column", "--lang", "--output-dir", "--jobs",
                   "--utf8", "--quiet", "--help", "--version", "Exit status", "Examples:"]:
        assert option in text
    assert len(re.findall(r"^  cubeflat ", text, re.MULTILINE)) == 5


@pytest.mark.parametrize("flag", ["-V", "--version"])
def test_version(flag):
    result = run(flag)
    assert (result.returncode, result.stderr) == (0, b"")
    assert re.fullmatch(rb"cubeflat \d+\.\d+\.\d+\n", result.stdout)
    pyproject = pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml"
    if pyproject.is_file():
        version = tomllib.loads(pyproject.read_text())["project"]["version"]
        assert result.stdout == f"cubeflat {version}\n".encode()


NO_FILE = b"No such file or directory"
FULL = b"No space left on device"


@pytest.mark.parametrize(
    "args, stdin, message",
    [
        (["missing.px"], b"", b"cubeflat: missing.px: Failed to open input file: " + NO_FILE + b"\n"),
        (["missing.px", "out.csv"], b"",
         b"cubeflat: missing.px: Failed to open input file: " + NO_FILE + b"\n"),
        (["--utf8", "missing.px"], b"",
         b"cubeflat: missing.px: Failed to open input file: " + NO_FILE + b"\n"),
        (["folder"], b"", b"cubeflat: folder: Failed to open input file: Is a directory\n"),
        (["nodata.px"], b"", b"cubeflat: nodata.px: DATA= section not found in PX file\n"),
        (["-"], NO_DATA, b"cubeflat: standard input: DATA= section not found in PX file\n"),
        (["t.px", "full"], b"", b"cubeflat: t.px: Failed to write output file: " + FULL + b"\n"),
        (["-", "full"], TABLE, b"cubeflat: standard input: Failed to write output file: " + FULL + b"\n"),
        (["--utf8", "t.px", "full"], b"", b"cubeflat: t.px: Failed to write output file: " + FULL + b"\n"),
        (["t.px", "nowhere/out.csv"], b"",
         b"cubeflat: t.px: Failed to open output file: " + NO_FILE + b"\n"),
        (["t.px", "t.px"], b"", b"cubeflat: t.px: Input and output are the same file\n"),
        (["t.px", "./folder/../t.px"], b"", b"cubeflat: t.px: Input and output are the same file\n"),
    ],
)
def test_failures(tmp_path, args, stdin, message):
    write(tmp_path, "t.px", TABLE)
    write(tmp_path, "nodata.px", NO_DATA)
    (tmp_path / "folder").mkdir()
    if "full" in args:
        full_device(tmp_path / "full")
    before = sorted(p.name for p in tmp_path.iterdir())
    result = run(*args, stdin=stdin, cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (1, b"", message)
    assert (tmp_path / "t.px").read_bytes() == TABLE
    assert sorted(p.name for p in tmp_path.iterdir()) == before


def test_full_disk_on_standard_output(tmp_path):
    table = write(tmp_path, "t.px", TABLE)
    with open(full_device(tmp_path / "full"), "wb") as full:
        result = run(table.name, stdout=full, cwd=tmp_path)
    assert (result.returncode, result.stderr) == (
        1, b"cubeflat: t.px: Failed to write output file: No space left on device\n")


@pytest.mark.parametrize(
    "args",
    [
        [],
        ["a.px", "b.px", "c.px"],
        ["--bogus", "t.px"],
        ["-x", "t.px"],
        ["--codes=yes", "t.px"],
        ["t.px", "-j"],
        ["-j", "0", "-d", "out", "t.px"],
        ["-j", "many", "-d", "out", "t.px"],
        ["--jobs=-1", "-d", "out", "t.px"],
        ["-d"],
        ["-d", "out"],
        ["--output-dir=", "t.px"],
        ["-d", "out", "t.px", "-"],
        ["-d", "out", "t.px", "sub/"],
        ["t.px", "--lang"],
        ["--lang=", "t.px"],
        ["--symbol-column=yes", "t.px"],
        ["--max-metadata", "x", "t.px"],
        ["--max-metadata=12KB", "t.px"],
        ["--max-metadata=-1", "t.px"],
        ["--max-metadata=99999999999999999999", "t.px"],
        ["--max-metadata=17179869184G", "t.px"],
        ["t.px", "--max-metadata"],
    ],
)
def test_usage_errors(tmp_path, args):
    write(tmp_path, "t.px", TABLE)
    result = run(*args, cwd=tmp_path)
    assert (result.returncode, result.stdout) == (2, b"")
    lines = result.stderr.decode().splitlines()
    assert lines[0].startswith("cubeflat: ")
    assert "Usage: cubeflat [OPTIONS] INPUT [OUTPUT]" in lines
    assert sorted(p.name for p in tmp_path.iterdir()) == ["t.px"]


@pytest.mark.parametrize("jobs", [["-j", "1"], ["-j3"], []])
def test_folder_run_goes_on_after_a_failure(tmp_path, jobs):
    for name, data in [("a.px", TABLE), ("b.px", NO_DATA), ("d.px", legacy_table("windows-1252"))]:
        write(tmp_path, name, data)
    result = run(*jobs, "--codes", "-d", "out", "a.px", "b.px", "missing.px", "d.px", cwd=tmp_path)
    assert (result.returncode, result.stdout) == (1, b"")
    # Not a terminal: the failures and nothing else.
    assert sorted(result.stderr.splitlines()) == [
        b"cubeflat: b.px: DATA= section not found in PX file",
        b"cubeflat: missing.px: Failed to open input file: No such file or directory",
    ]
    assert (tmp_path / "out" / "a.csv").read_bytes() == BOTH_CSV
    assert (tmp_path / "out" / "d.csv").read_bytes() == (
        b"item_code,item_label,value\ncaf\xe9,caf\xe9,1\n\xa4,\xa4,2\n\x80,\x80,3\n"
    )


@pytest.mark.parametrize(
    "inputs, csv_names",
    [
        (["data.v2.px"], ["data.v2.csv"]),
        (["README"], ["README.csv"]),
        (["T.PX", "sub/u.px"], ["T.csv", "u.csv"]),
    ],
)
def test_folder_output_names(tmp_path, inputs, csv_names):
    for name in inputs:
        write(tmp_path, name, TABLE)
    result = run("-d", "new/deeper", *inputs, cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    written = sorted(p.name for p in (tmp_path / "new" / "deeper").iterdir())
    assert written == sorted(csv_names)
    assert all((tmp_path / "new" / "deeper" / n).read_bytes() == LABELS_CSV for n in csv_names)


@pytest.mark.parametrize(
    "inputs",
    [
        ["x/a.px", "b.px", "y/a.px"],
        ["a.px", "a.PX"],
        ["a.px", "a.csv"],
        ["b.px", "b.px"],
    ],
)
def test_name_clash_is_found_before_anything_is_written(tmp_path, inputs):
    for name in set(inputs):
        write(tmp_path, name, TABLE)
    (tmp_path / "out").mkdir()
    result = run("-d", "out", *inputs, cwd=tmp_path)
    assert (result.returncode, result.stdout) == (2, b"")
    first = result.stderr.splitlines()[0].decode()
    assert first.startswith("cubeflat: ") and "out/" in first
    assert list((tmp_path / "out").iterdir()) == []


def test_output_folder_that_is_a_file(tmp_path):
    write(tmp_path, "t.px", TABLE)
    write(tmp_path, "taken", b"")
    result = run("-d", "taken", "t.px", cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr.startswith(b"cubeflat: taken: Failed to create output folder")


def random_table(rng):
    dims = [f"d{k}" for k in range(rng.randint(0, 3))]
    sizes = [rng.randint(1, 30) for _ in dims]
    text = ""
    if dims:
        text += "STUB=" + ",".join(f'"{d}"' for d in dims[:1]) + ";\n"
        text += "HEADING=" + ",".join(f'"{d}"' for d in dims[1:]) + ";\n"
    for d, n in zip(dims, sizes):
        text += f'VALUES("{d}")=' + ",".join(f'"{d} label, {i}"' for i in range(n)) + ";\n"
        text += f'CODES("{d}")=' + ",".join(f'"{i:03}"' for i in range(n)) + ";\n"
    cells = 1
    for n in sizes:
        cells *= n
    values = [rng.choice(["1", "2.5", ".", '".."', str(rng.randint(0, 10**6))]) for _ in range(cells)]
    text += "DATA=\n" + "\n".join(" ".join(values[i:i + 17]) for i in range(0, cells, 17)) + ";\n"
    return text.encode()


def test_jobs_give_identical_files(tmp_path):
    rng = random.Random(20240601)
    names = []
    for k in range(24):
        names.append(write(tmp_path, f"table{k:02}.px", random_table(rng)).name)
    names.insert(7, write(tmp_path, "broken.px", NO_DATA).name)
    outputs = {}
    for jobs in ["1", "4"]:
        result = run("-j", jobs, "-c", "-d", f"out{jobs}", *names, cwd=tmp_path)
        assert (result.returncode, result.stderr) == (
            1, b"cubeflat: broken.px: DATA= section not found in PX file\n")
        outputs[jobs] = {p.name: p.read_bytes() for p in (tmp_path / f"out{jobs}").iterdir()}
    assert len(outputs["1"]) == 24  # the broken table leaves no file
    assert outputs["1"] == outputs["4"]
    single = run("-c", "table03.px", cwd=tmp_path)
    assert single.stdout == outputs["4"]["table03.csv"]


def test_closed_pipe_ends_quietly(tmp_path):
    table = write(tmp_path, "big.px", big_table(400, 500))
    piped = subprocess.run(f"{shlex.quote(CLI)} {shlex.quote(str(table))} | head -n 2",
                           shell=True, capture_output=True, timeout=120)
    assert (piped.returncode, piped.stdout, piped.stderr) == (0, b"r,c,value\nrow 0,col 0,0\n", b"")

    with subprocess.Popen([CLI, table], stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
        assert proc.stdout.readline() == b"r,c,value\n"
        proc.stdout.close()
        assert proc.wait(timeout=120) == 1
        assert proc.stderr.read() == b""


def read_terminal(master):
    chunks = []
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal's other side has closed
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


@pytest.mark.parametrize("quiet", [False, True])
def test_progress_line_only_on_a_terminal(tmp_path, quiet):
    for name, data in [("a.px", TABLE), ("b.px", NO_DATA), ("c.px", TABLE)]:
        write(tmp_path, name, data)
    master, slave = pty.openpty()
    try:
        with subprocess.Popen([CLI, *(["-q"] if quiet else []), "-d", "out", "a.px", "b.px", "c.px"],
                              stdout=subprocess.PIPE, stderr=slave, cwd=tmp_path) as proc:
            os.close(slave)
            slave = None
            shown = read_terminal(master)
            assert proc.wait(timeout=120) == 1
            assert proc.stdout.read() == b""
    finally:
        os.close(master)
        if slave is not None:
            os.close(slave)
    assert b"cubeflat: b.px: DATA= section not found in PX file" in shown
    assert (b"converted 3/3 tables, 1 failed" in shown) is not quiet
    assert (b"converted" in shown) is not quiet


@pytest.mark.parametrize(
    "code_page, expected",
    [
        ("windows-1252", "item,value\ncafé,1\n¤,2\n€,3\n"),
        ("WINDOWS-1252", "item,value\ncafé,1\n¤,2\n€,3\n"),
        ("Windows-1252", "item,value\ncafé,1\n¤,2\n€,3\n"),
        ("iso-8859-15", "item,value\ncafé,1\n€,2\n\u0080,3\n"),
        ("ISO-8859-1", "item,value\ncafé,1\n¤,2\n\u0080,3\n"),
        # without CODEPAGE: Windows text where CHARSET says ANSI, else DOS text
        ((None, "ANSI"), "item,value\ncafé,1\n¤,2\n€,3\n"),
        (("iso-8859-1", "ANSI"), "item,value\ncafé,1\n¤,2\n\u0080,3\n"),
        (None, "item,value\ncafΘ,1\nñ,2\nÇ,3\n"),
    ],
)
def test_utf8_decodes_the_declared_code_page(tmp_path, code_page, expected):
    code_page, charset = code_page if isinstance(code_page, tuple) else (code_page, None)
    table = write(tmp_path, "t.px", legacy_table(code_page, charset))
    as_is = run(table)
    assert (as_is.returncode, as_is.stdout) == (0, LEGACY_RAW_CSV)
    for args, stdin in [([table], b""), (["-"], legacy_table(code_page, charset))]:
        result = run("--utf8", *args, stdin=stdin)
        assert (result.returncode, result.stdout, result.stderr) == (0, expected.encode(), b"")
    folder = run("--utf8", "-d", tmp_path / "out", table)
    assert folder.returncode == 0
    assert (tmp_path / "out" / "t.csv").read_bytes() == expected.encode()


def test_utf8_leaves_utf8_text_as_it_is(tmp_path):
    # Valid UTF-8 wins over a declared legacy code page, a byte-order mark included.
    text = '\ufeffCODEPAGE="iso-8859-1";\nSTUB="Ort";\nVALUES("Ort")="Zürich","€ zone";\nDATA=\n1 2;\n'
    table = write(tmp_path, "t.px", text.encode())
    plain = run(table)
    recoded = run("--utf8", table)
    assert plain.returncode == recoded.returncode == 0
    assert recoded.stdout == plain.stdout == "Ort,value\nZürich,1\n€ zone,2\n".encode()


@pytest.mark.parametrize(
    "table, message",
    [
        (legacy_table("klingon"), b'cubeflat: t.px: Unknown code page "klingon" in the CODEPAGE statement\n'),
        (b'CODEPAGE="windows-1252";\nSTUB="a";\nVALUES("a")="x\x81";\nDATA=\n1;\n',
         b"cubeflat: t.px: Byte 0x81 on line 3 does not decode as windows-1252\n"),
        (b'CODEPAGE="utf-8";\nSTUB="a";\n\nVALUES("a")="caf\xe9";\nDATA=\n1;\n',
         b"cubeflat: t.px: Byte 0xE9 on line 4 does not decode as utf-8\n"),
        (b'CODEPAGE="utf-8";\rSTUB="a";\r\rVALUES("a")="caf\xe9";\rDATA=\r1;\r',
         b"cubeflat: t.px: Byte 0xE9 on line 4 does not decode as utf-8\n"),
        (b'CODEPAGE="utf-8";\r\nSTUB="a";\r\n\r\nVALUES("a")="caf\xe9";\r\nDATA=\r\n1;\r\n',
         b"cubeflat: t.px: Byte 0xE9 on line 4 does not decode as utf-8\n"),
        (b'CODEPAGE="utf-8";\nSTUB="a";\r\n\rVALUES("a")="caf\xe9";\nDATA=\n1;\n',
         b"cubeflat: t.px: Byte 0xE9 on line 4 does not decode as utf-8\n"),
        (legacy_table("\x1b[31m\x07red\x1b[2J\\"),
         b'cubeflat: t.px: Unknown code page "\\x1B[31m\\x07red\\x1B[2J\\\\" in the CODEPAGE '
         b"statement\n"),
        (legacy_table("x" * 1000),
         b'cubeflat: t.px: Unknown code page "' + b"x" * 197 + b'..." in the CODEPAGE statement\n'),
    ],
    ids=["unknown-code-page", "undefined-byte", "invalid-utf8", "invalid-utf8-cr-lines",
         "invalid-utf8-crlf-lines", "invalid-utf8-mixed-line-ends", "code-page-with-escapes",
         "long-code-page"],
)
def test_utf8_failures(tmp_path, table, message):
    write(tmp_path, "t.px", table)
    result = run("--utf8", "t.px", "out.csv", cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (1, b"", message)
    assert not (tmp_path / "out.csv").exists()
    # Without --utf8 the same bytes pass through untouched.
    assert run("t.px", cwd=tmp_path).returncode == 0


# The metadata is plain ASCII and only a data value holds a byte of the code page: the
# whole table is decoded from it, as cubeflat.read decodes it.
ASCII_HEAD_LEGACY_DATA = (b'CODEPAGE="windows-1252";\nSTUB="a";\nVALUES("a")="x","y";\n'
                          b'DATA=\n1 "\x96"\n')


@pytest.mark.parametrize("how", ["file", "stdin", "folder"])
def test_utf8_decodes_a_data_value_of_a_table_with_ascii_metadata(tmp_path, how):
    table = write(tmp_path, "t.px", ASCII_HEAD_LEGACY_DATA)
    expected = 'a,value\nx,1\ny,"""\u2013"""\n'.encode()
    if how == "folder":
        assert run("--utf8", "-d", tmp_path / "out", table).returncode == 0
        assert (tmp_path / "out" / "t.csv").read_bytes() == expected
    else:
        result = run("--utf8", *([table] if how == "file" else ["-"]), stdin=ASCII_HEAD_LEGACY_DATA)
        assert (result.returncode, result.stdout, result.stderr) == (0, expected, b"")
    cubeflat = pytest.importorskip("cubeflat")
    assert cubeflat.read(str(table)).to_arrow().column("symbol").to_pylist() == [None, "\u2013"]


# A table saved as "Unicode" by a Windows editor: UTF-16 after a byte-order mark.
UTF16_TEXT = 'CODEPAGE="iso-8859-1";\r\nSTUB="Ort";\r\nVALUES("Ort")="Zürich","Genève";\r\nDATA=\r\n1 2\r\n'
UTF16_MESSAGE = "PX file is UTF-16; convert it with --utf8 or cubeflat.read"


@pytest.mark.parametrize("codec", ["utf-16-le", "utf-16-be"])
def test_a_utf16_table_is_decoded_by_utf8_and_read_and_refused_as_bytes(tmp_path, codec):
    cubeflat = pytest.importorskip("cubeflat")
    bom = b"\xff\xfe" if codec == "utf-16-le" else b"\xfe\xff"
    table = write(tmp_path, "t.px", bom + UTF16_TEXT.encode(codec))
    expected = "Ort,value\nZürich,1\nGenève,2\n".encode()
    for args in (["--utf8", table], ["--utf8", "-"]):
        result = run(*args, stdin=(tmp_path / "t.px").read_bytes())
        assert (result.returncode, result.stdout, result.stderr) == (0, expected, b"")
    assert cubeflat.read(str(table)).dimensions[0]["labels"] == ["Zürich", "Genève"]
    refused = run(table, tmp_path / "out.csv")
    assert (refused.returncode, refused.stderr) == (1, f"cubeflat: {table}: {UTF16_MESSAGE}\n".encode())
    assert not (tmp_path / "out.csv").exists()
    for source in (str(table), io.BytesIO((tmp_path / "t.px").read_bytes())):
        with pytest.raises(RuntimeError, match=re.escape(UTF16_MESSAGE)):
            cubeflat.convert(source, str(tmp_path / "out.csv") if isinstance(source, str) else io.BytesIO())
    assert not (tmp_path / "out.csv").exists()


KEYS_TWICE = (b'STUB="s";\nHEADING="h";\nVALUES("s")="a","b";\nVALUES("h")="x","y";\n'
              b'KEYS("s")=VALUES;\nDATA=\n"a",1 2\n"b",3 4\n" a",5 6\n')


@pytest.mark.parametrize("args", [[], ["--utf8"], ["-s", "-c"]], ids=["plain", "utf8", "symbols"])
def test_a_keys_row_that_repeats_earlier_keys_fails_naming_its_line(tmp_path, args):
    write(tmp_path, "t.px", KEYS_TWICE)
    result = run(*args, "t.px", cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr == b'cubeflat: t.px: line 9: the row "a" repeats the keys of an earlier row\n'
    assert result.stdout.count(b"\n") == 5  # the header and the lines of the first two rows
    assert run(*args, "t.px", "out.csv", cwd=tmp_path).returncode == 1
    assert not (tmp_path / "out.csv").exists()


# --- --info: what a table holds, without converting it --------------------------------------

INFO_TABLE = (
    'CHARSET="ANSI";\nLANGUAGE="en";\nLANGUAGES="en","sv";\n'
    'TITLE="Population by "\n"region";\nTITLE[sv]="Folkm\xe4ngd";\nCONTENTS="Population";\n'
    'UNITS="persons";\nSOURCE="Office \x1b[2J";\nLAST-UPDATED="20240115 09:30";\n'
    'STUB="region";\nHEADING="year";\nSTUB[sv]="region_sv";\nHEADING[sv]="\xe5r";\n'
    'VALUES("region")="A","B","C","D","E","F";\nVALUES("year")="2020","2021";\n'
    "DATA=\n1 2 3 4 5 6 7 8 9 10 11 12\n"
).encode("cp1252")

INFO_CASES = {
    "default-language": ([], [
        "title: Population by region", "contents: Population", "units: persons",
        "source: Office \\x1B[2J", "last updated: 20240115 09:30", "code page: windows-1252",
        "languages: en, sv", "stub region: 6 values: A, B, C, D, E, ...",
        "heading year: 2 values: 2020, 2021", "cells: 12",
    ]),
    "other-language": (["--lang", "sv"], [
        "title: Folkmängd", "contents: Population", "units: persons",
        "source: Office \\x1B[2J", "last updated: 20240115 09:30", "code page: windows-1252",
        "languages: en, sv", "stub region_sv: 6 values: A, B, C, D, E, ...",
        "heading år: 2 values: 2020, 2021", "cells: 12",
    ]),
}


@pytest.mark.parametrize("flags, expected", INFO_CASES.values(), ids=INFO_CASES.keys())
def test_info_describes_the_table(tmp_path, flags, expected):
    write(tmp_path, "t.px", INFO_TABLE)
    result = run("--info", *flags, "t.px", cwd=tmp_path)
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout.decode("utf-8").splitlines() == expected
    assert sorted(p.name for p in tmp_path.iterdir()) == ["t.px"]  # nothing written


def test_info_counts_the_rows_of_a_keys_table_and_names_each_table(tmp_path):
    keys = (b'STUB="s";\nHEADING="h";\nVALUES("s")="a","b","c";\nVALUES("h")="1","2";\n'
            b'KEYS("s")=VALUES;\nDATA=\n"a",1 2\n"c",3 4\n')
    write(tmp_path, "k.px", keys)
    write(tmp_path, "t.px", TABLE)
    result = run("--info", "k.px", "t.px", cwd=tmp_path)
    assert (result.returncode, result.stderr) == (0, b"")
    tables = result.stdout.decode().split("\n\n")
    assert tables[0].splitlines()[0] == "table: k.px"
    assert tables[0].splitlines()[-2:] == ["cells: 6", "rows: 2 (a KEYS table: 4 values)"]
    assert tables[1].splitlines()[0] == "table: t.px"


def test_info_reads_a_dense_table_no_further_than_its_metadata():
    # The data section never ends: the pipe stays open while the command answers.
    with subprocess.Popen([CLI, "--info", "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE) as proc:
        proc.stdin.write(b'STUB="d";\nVALUES("d")="a","b";\nDATA=\n1 ')
        proc.stdin.flush()
        out = proc.stdout.read()
        assert proc.wait(timeout=30) == 0
        proc.stdin.close()
    assert out.decode().splitlines()[-1] == "cells: 2"


@pytest.mark.parametrize("args, message", [
    (["--info", "--lang", "de", "t.px"],
     b'cubeflat: t.px: Unknown language "de": the table names no languages\n'),
    (["--info", "missing.px"], b"cubeflat: missing.px: Failed to open input file: No such file or directory\n"),
])
def test_info_failures(tmp_path, args, message):
    write(tmp_path, "t.px", TABLE)
    result = run(*args, cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (1, b"", message)


@pytest.mark.parametrize("sizes, cells", [
    ([3, 7], "21"),
    ([65535, 65537], "4294967295"),
    ([65536] * 4, "18446744073709551616"),  # one more than a 64-bit word holds
    ([10000] * 5, "100000000000000000000"),
])
def test_info_counts_the_cells_exactly_however_many(tmp_path, sizes, cells):
    names = [b"d%d" % i for i in range(len(sizes))]
    px = (b"STUB=" + b",".join(b'"%s"' % n for n in names) + b";\n"
          + b"".join(b'VALUES("%s")=' % n + b",".join(b'"%d"' % i for i in range(size)) + b";\n"
                     for n, size in zip(names, sizes))
          + b"DATA=\n1\n")
    write(tmp_path, "t.px", px)
    result = run("--info", "t.px", cwd=tmp_path)
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout.decode().splitlines()[-1] == "cells: " + cells


def test_info_escapes_names_as_it_escapes_labels(tmp_path):
    write(tmp_path, "t.px", b'STUB="reg\x1b[2Jion";\nHEADING="y\x07";\n'
                           b'VALUES("reg\x1b[2Jion")="a\x1b[2J";\nVALUES("y\x07")="1";\nDATA=\n1\n')
    result = run("--info", "t.px", cwd=tmp_path)
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout.decode().splitlines()[-3:] == [
        "stub reg\\x1B[2Jion: 1 value: a\\x1B[2J", "heading y\\x07: 1 value: 1", "cells: 1"]


def test_info_on_a_full_device_says_why(tmp_path):
    write(tmp_path, "t.px", TABLE)
    write(tmp_path, "u.px", TABLE)
    with open(full_device(tmp_path / "full"), "wb") as full:
        result = run("--info", "t.px", "u.px", stdout=full, cwd=tmp_path)
    assert (result.returncode, result.stderr) == (
        1, b"cubeflat: t.px: Failed to write output file: No space left on device\n")


# --- the metadata limit ----------------------------------------------------------------------

def table_with_metadata(size):
    """A table whose metadata, the bytes before its DATA= line, is `size` bytes long."""
    head, tail = b'STUB="a";\nVALUES("a")="x";\nNOTE="', b'";\n'
    return head + b"n" * (size - len(head) - len(tail)) + tail + b"DATA=\n1\n"


@pytest.mark.parametrize("args, shown", [
    (["--max-metadata", "1024"], None),
    (["--max-metadata=1K"], None),
    (["--max-metadata=1k", "--info"], None),
    (["--max-metadata", "1023"], "1023 bytes"),
    (["--info", "--max-metadata", "1023"], "1023 bytes"),
    (["--max-metadata=0"], "0 bytes"),
])
def test_max_metadata_bounds_what_stands_before_the_data(tmp_path, args, shown):
    write(tmp_path, "t.px", table_with_metadata(1024))
    result = run(*args, "t.px", cwd=tmp_path)
    if shown is None:
        assert (result.returncode, result.stderr) == (0, b"")
    else:
        assert (result.returncode, result.stdout, result.stderr.decode()) == (
            1, b"", f"cubeflat: t.px: DATA= section not found in the first {shown} "
                    "(the metadata limit); --max-metadata raises it\n")


def test_an_endless_input_stops_at_the_metadata_limit(tmp_path):
    # A node of the kernel's zero device: bytes without end, and no DATA= line among them.
    zero = device_node(tmp_path / "zero", 5)
    message = (b"cubeflat: zero: DATA= section not found in the first 256 MiB (the metadata limit); "
               b"--max-metadata raises it\n")
    for args in (["zero", "out.csv"], ["--info", "zero"]):
        result = run(*args, cwd=tmp_path)
        assert (result.returncode, result.stdout, result.stderr) == (1, b"", message)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["zero"]
    # A program that writes forever into the pipe is stopped too.
    with subprocess.Popen(["yes", "NOTE"], stdout=subprocess.PIPE) as writer:
        result = subprocess.run([CLI, "--max-metadata", "1M", "-", "out.csv"], stdin=writer.stdout,
                                capture_output=True, cwd=tmp_path, timeout=60)
        writer.stdout.close()
        writer.kill()
    assert (result.returncode, result.stderr) == (
        1, b"cubeflat: standard input: DATA= section not found in the first 1 MiB "
           b"(the metadata limit); --max-metadata raises it\n")
    assert not (tmp_path / "out.csv").exists()
