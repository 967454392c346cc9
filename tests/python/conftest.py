"""Shared fixtures of the Python tests: small PX tables with their CSV written out by hand,
and input and output objects that record how convert() uses them."""

import ctypes
import os
import shutil
import sysconfig
import stat
import subprocess
from dataclasses import dataclass, field
from pathlib import Path

import pytest


def find_cli():
    """The command under test: $CUBEFLAT_CLI, else the one installed beside this Python, else PATH."""
    if os.environ.get("CUBEFLAT_CLI"):
        return os.environ["CUBEFLAT_CLI"]
    beside = Path(sysconfig.get_path("scripts")) / "cubeflat"
    if beside.is_file() and os.access(beside, os.X_OK):
        return str(beside)
    return shutil.which("cubeflat")


EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "population.px"

# (include_codes, include_labels) -> id
FLAGS = {
    (True, True): "codes+labels",
    (False, True): "labels",
    (True, False): "codes",
    (False, False): "neither",
}


@dataclass(frozen=True)
class Table:
    name: str
    px: bytes
    csv: dict  # (include_codes, include_labels) -> the CSV bytes, written by hand


SEX_AGE = Table(
    "sex_age",
    b'STUB="sex";\nHEADING="age";\n'
    b'VALUES("sex")="men","women";\nVALUES("age")="young","old";\n'
    b'CODES("sex")="1","2";\n'
    b"DATA=\n5 6 7 8;\n",
    {
        (True, True): b"sex_code,sex_label,age_code,age_label,value\n"
        b"1,men,young,young,5\n1,men,old,old,6\n2,women,young,young,7\n2,women,old,old,8\n",
        (False, True): b"sex,age,value\nmen,young,5\nmen,old,6\nwomen,young,7\nwomen,old,8\n",
        (True, False): b"sex,age,value\n1,young,5\n1,old,6\n2,young,7\n2,old,8\n",
        (False, False): b",value\n,5\n,6\n,7\n,8\n",
    },
)

# CRLF line ends, a name and a label holding a comma, the two missing-value marks.
QUOTING = Table(
    "quoting_crlf",
    b'STUB="town, county";\r\n'
    b'VALUES("town, county")="Oslo","Bergen, Vestland";\r\n'
    b'DATA=\r\n".." ".";\r\n',
    {
        (True, True): b'"town, county_code","town, county_label",value\n'
        b'Oslo,Oslo,""".."""\n"Bergen, Vestland","Bergen, Vestland",\n',
        (False, True): b'"town, county",value\nOslo,""".."""\n"Bergen, Vestland",\n',
        (True, False): b'"town, county",value\nOslo,""".."""\n"Bergen, Vestland",\n',
        (False, False): b',value\n,""".."""\n,\n',
    },
)

NON_ASCII = Table(
    "non_ascii",
    'STUB="område";\n'
    'VALUES("område")="Tromsø","Århus","北京";\n'
    'CODES("område")="NO-54","DK-82","CN-11";\n'
    "DATA=\n1 2 3\n".encode(),
    {
        (True, True): "område_code,område_label,value\n"
        "NO-54,Tromsø,1\nDK-82,Århus,2\nCN-11,北京,3\n".encode(),
        (False, True): "område,value\nTromsø,1\nÅrhus,2\n北京,3\n".encode(),
        (True, False): "område,value\nNO-54,1\nDK-82,2\nCN-11,3\n".encode(),
        (False, False): b",value\n,1\n,2\n,3\n",
    },
)

POPULATION = Table(
    "population_example",
    EXAMPLE.read_bytes(),
    {
        (False, True): '''region,sex,year,value
Åland,men,2021,14950
Åland,men,2022,15020
Åland,men,2023,15107
Åland,women,2021,15130
Åland,women,2022,15212
Åland,women,2023,15301
Île-de-France,men,2021,6016890
Île-de-France,men,2022,6034567
Île-de-France,men,2023,6061234
Île-de-France,women,2021,6290012
Île-de-France,women,2022,6312345
Île-de-France,women,2023,6340120
"Zürich, canton",men,2021,781234
"Zürich, canton",men,2022,785678
"Zürich, canton",men,2023,""".."""
"Zürich, canton",women,2021,790123
"Zürich, canton",women,2022,794567
"Zürich, canton",women,2023,
'''.encode(),
        (True, True): '''region_code,region_label,sex_code,sex_label,year_code,year_label,value
AX,Åland,1,men,2021,2021,14950
AX,Åland,1,men,2022,2022,15020
AX,Åland,1,men,2023,2023,15107
AX,Åland,2,women,2021,2021,15130
AX,Åland,2,women,2022,2022,15212
AX,Åland,2,women,2023,2023,15301
FR-IDF,Île-de-France,1,men,2021,2021,6016890
FR-IDF,Île-de-France,1,men,2022,2022,6034567
FR-IDF,Île-de-France,1,men,2023,2023,6061234
FR-IDF,Île-de-France,2,women,2021,2021,6290012
FR-IDF,Île-de-France,2,women,2022,2022,6312345
FR-IDF,Île-de-France,2,women,2023,2023,6340120
CH-ZH,"Zürich, canton",1,men,2021,2021,781234
CH-ZH,"Zürich, canton",1,men,2022,2022,785678
CH-ZH,"Zürich, canton",1,men,2023,2023,""".."""
CH-ZH,"Zürich, canton",2,women,2021,2021,790123
CH-ZH,"Zürich, canton",2,women,2022,2022,794567
CH-ZH,"Zürich, canton",2,women,2023,2023,
'''.encode(),
    },
)

TABLES = [SEX_AGE, QUOTING, NON_ASCII, POPULATION]
TABLE_FLAGS = [(t, f) for t in TABLES for f in t.csv]

BOTH, LABELS = (True, True), (False, True)

# Small tables that each show one rule of the format: id -> (px, flags, the CSV by hand).
FORMAT_CASES = {
    # text after DATA= on its own line is data, as if it stood on the next line
    "values-on-data-line": (
        b'STUB="a";\nVALUES("a")="x","y","z";\nDATA=1 2\n3;\n', LABELS,
        b"a,value\nx,1\ny,2\nz,3\n"),
    "all-values-on-data-line": (
        b'STUB="a";\nVALUES("a")="x","y";\nDATA=1 2;\n', LABELS,
        b"a,value\nx,1\ny,2\n"),
    # a ';' inside quotes does not end the statement
    "semicolon-inside-quotes": (
        b'STUB="industry";\nVALUES("industry")="Farming; forestry",\n"Mining";\nDATA=\n1 2;\n',
        LABELS, b"industry,value\nFarming; forestry,1\nMining,2\n"),
    # quotes are counted on each line alone: a stray quote takes the next line with it, no more
    "stray-quote-counted-per-line": (
        b'NOTE="a "stray";\nCONTACT="x";\nSTUB="s";\nVALUES("s")="p","q";\nDATA=\n1 2\n',
        LABELS, b"s,value\np,1\nq,2\n"),
    # a ';' inside quotes on the line that ends the statement, as before
    "semicolon-inside-quotes-on-last-line": (
        b'STUB="a";\nVALUES("a")="x;y","z";\nDATA=\n1 2\n', LABELS,
        b"a,value\nx;y,1\nz,2\n"),
    # the cells run stub-major whatever order the statements stand in
    "heading-before-stub": (
        b'HEADING="age";\nSTUB="sex";\nVALUES("sex")="m","f";\nVALUES("age")="young","old";\n'
        b"DATA=\n1 2 3 4;\n", LABELS,
        b"sex,age,value\nm,young,1\nm,old,2\nf,young,3\nf,old,4\n"),
    "stubs-then-headings-each-in-file-order": (
        b'HEADING="h1";\nSTUB="s1";\nHEADING="h2";\nSTUB="s2";\nDATA=\n7\n', LABELS,
        b"s1,s2,h1,h2,value\ns1,s2,h1,h2,7\n"),
    # a byte-order mark is not part of the first statement
    "byte-order-mark": (
        b'\xef\xbb\xbfSTUB="a";\nVALUES("a")="x","y";\nDATA=\n1 2\n', LABELS,
        b"a,value\nx,1\ny,2\n"),
    "byte-order-mark-before-data": (b"\xef\xbb\xbfDATA=\n5\n", LABELS, b",value\n,5\n"),
    # the default language written only in tagged form
    "tagged-default-language": (
        'LANGUAGE="no";\nSTUB[no]="kjønn";\nSTUB[en]="sex";\nVALUES[en]("sex")="men","women";\n'
        'VALUES[no]("kjønn")="menn","kvinner";\nCODES[no]("kjønn")="1","2";\n'
        "DATA=\n1 2\n".encode(),
        BOTH, "kjønn_code,kjønn_label,value\n1,menn,1\n2,kvinner,2\n".encode()),
    "language-named-after-the-tagged-statements": (
        b'HEADING[no]="h";\nVALUES[no]("h")="a","b";\nLANGUAGE="no";\nDATA=\n1 2\n', LABELS,
        b"h,value\na,1\nb,2\n"),
    "untagged-wins-wherever-it-stands": (
        b'STUB[en]="x";\nLANGUAGE="en";\nVALUES[en]("a")="tagged";\nSTUB="a";\n'
        b'VALUES("a")="p","q";\nDATA=\n1 2\n', LABELS, b"a,value\np,1\nq,2\n"),
    "untagged-stub-with-tagged-heading": (
        b'LANGUAGE="en";\nSTUB="s";\nHEADING[en]="h";\nVALUES("s")="p","q";\n'
        b'VALUES[en]("h")="x","y";\nCODES[en]("s")="c1","c2";\nCODES("s")="P","Q";\n'
        b"DATA=\n1 2 3 4\n", BOTH,
        b"s_code,s_label,h_code,h_label,value\nP,p,x,x,1\nP,p,y,y,2\nQ,q,x,x,3\nQ,q,y,y,4\n"),
    "other-language-counts-for-nothing": (
        b'LANGUAGE="no";\nSTUB[en]="sex";\nVALUES[en]("sex")="men","women";\nDATA=\n1\n',
        LABELS, b",value\n,1\n"),
    "tags-without-a-language-count-for-nothing": (
        b'STUB[en]="sex";\nVALUES[en]("sex")="men","women";\nDATA=\n1\n', LABELS,
        b",value\n,1\n"),
    # a string continued on the next line is one string
    "continued-label": (
        b'STUB="region";\nVALUES("region")="Total "\n"population","Oslo";\nDATA=\n1 2\n', LABELS,
        b"region,value\nTotal population,1\nOslo,2\n"),
    "continued-name-indented-over-three-lines": (
        b'STUB="Total "\n  "resident "\n\t"population";\n'
        b'VALUES("Total resident population")="all";\nDATA=\n9\n', LABELS,
        b"Total resident population,value\nall,9\n"),
    "wrapped-list-is-not-a-continued-string": (
        b'STUB="a";\nVALUES("a")="x",\n"y";\nDATA=\n1 2\n', LABELS, b"a,value\nx,1\ny,2\n"),
    # commas outside quotes separate data values as blanks do
    "commas-between-values": (
        b'STUB="a";\nVALUES("a")="p","q","r","s";\nDATA=\n1,2, 3 ,,4;\n', LABELS,
        b"a,value\np,1\nq,2\nr,3\ns,4\n"),
    "comma-inside-quotes-stays": (
        b'STUB="a";\nVALUES("a")="p","q";\nDATA=\n"1,5",2\n', LABELS,
        b'a,value\np,"""1,5"""\nq,2\n'),
    # a KEYS table: each row names its stub items, rows that hold only zeros are left out
    "keys-table": (
        b'STUB="marital","age";\nHEADING="sex";\nVALUES("marital")="single","married";\n'
        b'VALUES("age")="0-4","5-9";\nCODES("age")="A","B";\nVALUES("sex")="men","women";\n'
        b'KEYS("marital")=VALUES;\nKEYS("age")=CODES;\nDATA=\n"single","B",1 2\n\n'
        b'"married", "A", 3,4;\n', BOTH,
        b"marital_code,marital_label,age_code,age_label,sex_code,sex_label,value\n"
        b"single,single,B,5-9,men,men,1\nsingle,single,B,5-9,women,women,2\n"
        b"married,married,A,0-4,men,men,3\nmarried,married,A,0-4,women,women,4\n"),
    "keys-row-on-data-line-without-heading": (
        b'STUB="town";\nVALUES("town")="Oslo, centre","Bergen";\nKEYS("town")=VALUES;\n'
        b'DATA="Bergen",5\n"Oslo, centre",".."\n', LABELS,
        b'town,value\nBergen,5\n"Oslo, centre",""".."""\n'),
    # a quoted empty label is a position; a trailing comma or ",," gives none
    "quoted-empty-label-is-a-position": (
        b'STUB="x";\nVALUES("x")="A",""," ","B",,;\nDATA=\n1 2 3 4\n', LABELS,
        b"x,value\nA,1\n,2\n,3\nB,4\n"),
    "quoted-empty-code-is-a-position": (
        b'STUB="x";\nVALUES("x")="A","B";\nCODES("x")="","b";\nDATA=\n1 2\n', BOTH,
        b"x_code,x_label,value\n,A,1\nb,B,2\n"),
    # the header names columns as the typed tables do: value keeps its name
    "dimension-named-value-and-two-alike": (
        b'STUB="Value","age";\nHEADING="age";\nDATA=\n1\n', LABELS,
        b"Value_2,age,age_2,value\nValue,age,age,1\n"),
    # a key ends at the first "=" outside quotes, so the KEYS statement counts
    "equals-sign-in-a-sub-key": (
        b'STUB="=eq";\nVALUES("=eq")="a=b","c";\nKEYS("=eq")=VALUES;\nDATA=\n"c",1\n"a=b",2\n',
        LABELS, b"=eq,value\nc,1\na=b,2\n"),
    # a KEYS row's keys are trimmed as list items are
    "keys-trimmed-as-list-items": (
        b'STUB="level";\nVALUES("level")=" L1 ","L2";\nKEYS("level")=VALUES;\n'
        b'DATA=\n" L1 ",1\n"L2 ",2\n', LABELS, b"level,value\nL1,1\nL2,2\n"),
}

# A blank before the keyword: the table has no DATA= line.
NO_DATA = b'STUB="sex";\nVALUES("sex")="men","women";\n DATA=\n1 2\n'


@pytest.fixture(params=TABLE_FLAGS, ids=[f"{t.name}-{FLAGS[f]}" for t, f in TABLE_FLAGS])
def table_flags(request):
    """A table and one flag combination whose CSV is written out above."""
    return request.param


@pytest.fixture
def write_file(tmp_path):
    """Writes bytes to a file under tmp_path and returns its path as a str."""

    def write(name, data):
        path = tmp_path / name
        path.write_bytes(data)
        return str(path)

    return write


@dataclass
class CountingInput:
    """An input whose read() returns `data` (whatever it is) and counts the calls."""

    data: object
    calls: list = field(default_factory=list)

    def read(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.data


@dataclass
class RecordingOutput:
    """An output that keeps each argument of write() and notes flush() and close()."""

    chunks: list = field(default_factory=list)
    flushed: bool = False
    closed: bool = False

    def write(self, data):
        self.chunks.append(data)
        return len(data)

    def flush(self):
        self.flushed = True

    def close(self):
        self.closed = True

    def joined(self):
        return b"".join(self.chunks)


@pytest.fixture
def counting_input():
    return CountingInput


@pytest.fixture
def recording_output():
    return RecordingOutput()


def native_print(text):
    """Writes `text` (bytes) to C++'s std::cout and flushes it, as native code would."""
    lib = ctypes.CDLL("libstdc++.so.6")
    cout = ctypes.c_void_p(ctypes.addressof(ctypes.c_char.in_dll(lib, "_ZSt4cout")))
    put = lib["_ZStlsISt11char_traitsIcEERSt13basic_ostreamIcT_ES5_PKc"]
    put.argtypes, put.restype = [ctypes.c_void_p, ctypes.c_char_p], ctypes.c_void_p
    flush = lib["_ZNSo5flushEv"]
    flush.argtypes, flush.restype = [ctypes.c_void_p], ctypes.c_void_p
    put(cout, text)
    flush(cout)


@pytest.fixture
def cout_print():
    """native_print, or a skip where the C++ library is not libstdc++."""
    try:
        native_print(b"")
    except (OSError, AttributeError, ValueError):
        pytest.skip("needs libstdc++")
    return native_print


class FailingOutput(RecordingOutput):
    """Raises `error` on call number `fail_at` of write(), counting every call."""

    def __init__(self, fail_at, error):
        super().__init__()
        self.fail_at = fail_at
        self.error = error
        self.calls = 0

    def write(self, data):
        self.calls += 1
        if self.calls == self.fail_at:
            raise self.error
        return super().write(data)


def big_table(rows=200, cols=500):
    """A rows x cols table whose CSV is larger than a pipe's buffer and the engine's writes."""
    return (
        b'STUB="r";\nHEADING="c";\n'
        + b'VALUES("r")=' + b",".join(b'"row %d"' % i for i in range(rows)) + b";\n"
        + b'VALUES("c")=' + b",".join(b'"col %d"' % i for i in range(cols)) + b";\n"
        + b"DATA=\n"
        + b"".join(b" ".join(b"%d" % (r * cols + c) for c in range(cols)) + b"\n" for r in range(rows))
    )


# A table in two languages, English the default, Swedish names for everything.
TWO_LANGUAGES = (
    'LANGUAGE="en";\nLANGUAGES="en","sv";\n'
    'TITLE="Population";\nTITLE[sv]="Folkmängd";\nUNITS="persons";\n'
    'STUB="region";\nSTUB[sv]="region_sv";\nHEADING="sex";\nHEADING[sv]="kön";\n'
    'VALUES("region")="North","South";\nVALUES[sv]("region_sv")="Norr","Söder";\n'
    'VALUES("sex")="men","women";\nVALUES[sv]("kön")="män","kvinnor";\n'
    'CODES("region")="N","S";\n'
    "DATA=\n1 2 3 4\n"
).encode()


def device_node(path, minor):
    """Makes a node of the kernel's memory devices at `path` (3: null, 7: full), or skips the
    test where this process may not. Tests never write to /dev/null or /dev/full by path: a
    conversion that wrongly replaced its output would replace the machine's device."""
    try:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, minor))
    except OSError as error:
        pytest.skip(f"cannot make a device node here: {error}")
    return str(path)


def null_device(path):
    return device_node(path, 3)


def full_device(path):
    return device_node(path, 7)


@pytest.fixture
def named_files_folder(tmp_path):
    """A folder where no unnamed file (O_TMPFILE) can be made, so that outputs are written
    under hidden names: a bindfs mirror of a folder beside it. Skips without bindfs or FUSE."""
    if shutil.which("bindfs") is None:
        pytest.skip("no bindfs here")
    source, folder = tmp_path / "mirrored", tmp_path / "named"
    source.mkdir()
    folder.mkdir()
    # hard_remove: an open file that is removed goes at once, not to a .fuse_hidden name
    if subprocess.run(["bindfs", "-o", "hard_remove", source, folder],
                      capture_output=True).returncode != 0:
        pytest.skip("bindfs could not mount here (no FUSE)")
    try:
        try:
            os.close(os.open(folder, os.O_TMPFILE | os.O_WRONLY, 0o600))
        except OSError:
            yield folder
        else:
            pytest.skip("this FUSE makes unnamed files")
    finally:
        subprocess.run(["umount", folder], capture_output=True)

