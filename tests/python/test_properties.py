"""Properties of convert() over generated PX-like text: statements of every kind and their
near misses, quotes, semicolons, blanks, odd bytes and every kind of line end.

Every conversion here may fail only with the one error that text can cause, a missing
"DATA=" line; any other exception ends the test.
"""

import csv
import io
import math
import re

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import cubeflat
import px_model
from conftest import FLAGS

NO_DATA = "DATA= section not found in PX file"

# --- generating PX-like text -------------------------------------------------------------
# A table is made as a list of lines without their line ends, so that the same table can be
# written with each kind of line end. No piece holds a carriage return or a line feed.

NAMES = [b"sex", b"age", b"region, county", b" padded ", "år".encode(), b"a;b", b"x\ty",
         b'say "hi"']
LABELS = [b"men", b"women", b"young, old", b'q"uote', b" sp ", "Åland".encode(), b"", b"a;b",
          b"tab\there", b"\xff\xfe", b"..", b"x,y,z"]
TOKENS = [b"1", b"22", b"3", b"44", b"-3.5", b".", b'"."', b'".."', b"..", b"-", b"1,5", b'"a',
          b'b"', b'x"y', "å".encode(), b"\x80", b";", b"7;junk", b"\x00"]
BLANKS = [b" ", b"  ", b"\t", b"\x0b", b"\x0c", b" \t "]
OTHER_KEYWORDS = [b"TITLE", b"CHARSET", b"DECIMALS", b"NOTE", b"UNITS", b"SOURCE", b"STUB[sv]",
                  b"HEADING[en]", b"ELIMINATION(\"sex\")", b"TIMEVAL(\"age\")", b""]


def spread(text, draw):
    """Breaks a statement over lines after some of its commas, as PX writers do."""
    pieces = text.split(b",")
    lines, current = [], pieces[0]
    for piece in pieces[1:]:
        if draw(st.integers(0, 3)) == 0:
            lines.append(current + b",")
            current = draw(st.sampled_from([b"", b" "])) + piece
        else:
            current += b"," + piece
    return lines + [current]


def quoted_list(draw, pool, max_size):
    items = draw(st.lists(st.sampled_from(pool), max_size=max_size))
    return b",".join(b'"' + item + b'"' for item in items)


@st.composite
def statements(draw):
    """The lines of one metadata statement, well formed or a near miss."""
    kind = draw(st.sampled_from(["dims", "dims", "values", "values", "codes", "other", "junk"]))
    if kind == "dims":
        text = draw(st.sampled_from([b"STUB=", b"HEADING=", b" STUB =", b"STUB[sv]="]))
        text += quoted_list(draw, NAMES, 3) + b";"
    elif kind in ("values", "codes"):
        keyword = b"VALUES" if kind == "values" else b"CODES"
        name = draw(st.sampled_from(NAMES))
        head = draw(st.sampled_from([b"", b"", b"", b" ", b"[sv]", b" ", b""]))
        opening = head + keyword if head.strip() == b"" else keyword + head
        equals = draw(st.sampled_from([b"=", b"=", b"=", b" = "]))
        tail = draw(st.sampled_from([b";", b";", b";", b"; ", b";x", b""]))
        text = opening + b'("' + name + b'")' + equals + quoted_list(draw, LABELS, 5) + tail
    elif kind == "other":
        keyword = draw(st.sampled_from(OTHER_KEYWORDS))
        text = keyword + b"=" + quoted_list(draw, LABELS, 3) + draw(st.sampled_from([b";", b""]))
    else:
        text = draw(st.sampled_from([b"no equals sign;", b";", b"=;", b"", b" ", b'"; open quote']))
    return spread(text, draw)


@st.composite
def data_lines(draw):
    lines = []
    for _ in range(draw(st.integers(1, 6))):
        tokens = draw(st.lists(st.sampled_from(TOKENS), min_size=1, max_size=10))
        line = b""
        for token in tokens:
            line += draw(st.sampled_from(BLANKS)) + token
        lines.append(line + draw(st.sampled_from([b"", b"", b" ", b";", b"; after"])))
    return lines


@st.composite
def tables(draw):
    """A PX-like table as a list of lines: the statements of a few dimensions, mostly well
    formed, mixed in any order with near misses and other statements, then the data."""
    dims = draw(st.lists(st.sampled_from(NAMES), max_size=3, unique=True))
    cut = draw(st.integers(0, len(dims)))
    parts = []
    for keyword, names in ((b"STUB=", dims[:cut]), (b"HEADING=", dims[cut:])):
        if names:
            parts.append(spread(keyword + b",".join(b'"' + n + b'"' for n in names) + b";", draw))
    for name in dims:
        for keyword, chance in ((b"VALUES", 9), (b"CODES", 5)):
            if draw(st.integers(0, 9)) < chance:
                labels = quoted_list(draw, LABELS, 4)
                parts.append(spread(keyword + b'("' + name + b'")=' + labels + b";", draw))
    parts += draw(st.lists(statements(), max_size=5))
    lines = [line for part in draw(st.permutations(parts)) for line in part]
    # Hypothesis favours the first item of a list, so the usual case stands first. The last
    # four are data keywords that do not count: the text then has none at all.
    lines.append(draw(st.sampled_from(DATA_KEYWORDS)))
    lines += draw(data_lines())
    # a byte-order mark stays part of the first line
    lines[0] = draw(st.sampled_from([b""] * 15 + [b"\xef\xbb\xbf"])) + lines[0]
    return lines


DATA_KEYWORDS = ([b"DATA="] * 8 + [b"DATA=1 2", b"DATA= ;"]
                 + [b" DATA=", b"data=", b"DATA", b"XDATA="])


LINE_ENDS = [b"\n", b"\r\n", b"\r"]


def joined(lines, ends, final):
    """The lines, line i ending in ends[i]; the last ends only if `final`."""
    text = b""
    for i, line in enumerate(lines):
        text += line
        if i + 1 < len(lines) or final:
            text += ends[i]
    return text


def mixed_ends(count):
    return st.lists(st.sampled_from(LINE_ENDS), min_size=count, max_size=count)


def fix_mixed(lines, ends):
    """A CR followed directly by an LF is one line end; after a CR, an empty line's LF would
    merge with it and lose that empty line, so such an LF becomes CRLF."""
    ends = list(ends)
    for i in range(1, len(lines)):
        if ends[i - 1] == b"\r" and lines[i] == b"" and ends[i] == b"\n":
            ends[i] = b"\r\n"
    return ends


@st.composite
def px_texts(draw):
    lines = draw(tables())
    ends = fix_mixed(lines, draw(mixed_ends(len(lines))))
    return joined(lines, ends, draw(st.booleans()))


# --- converting --------------------------------------------------------------------------


class Lines:
    def __init__(self):
        self.chunks = []

    def write(self, data):
        self.chunks.append(data)


def convert_objects(px, flags):
    """The CSV bytes of object mode, or None when the text has no DATA= line."""
    out = Lines()
    try:
        cubeflat.convert(io.BytesIO(px), out, *flags)
    except RuntimeError as error:
        assert str(error) == NO_DATA
        assert out.chunks == []
        return None
    assert all(c.endswith(b"\n") and c.count(b"\n") == 1 for c in out.chunks)
    return b"".join(out.chunks)


def convert_model(px, flags):
    try:
        return px_model.convert(px, *flags)
    except px_model.NoData:
        return None


def cell_count(px):
    """The number of cells the table's dimensions span, read from the text independently."""
    dims, positions, statement = [], {}, b""
    for line in px_model.lines_of(px):
        if line.startswith(b"DATA="):
            break
        statement += line
        if b";" not in line:
            continue
        key, equals, value = statement.partition(b"=")
        if equals and px_model.normalize(key) in (b"STUB", b"HEADING"):
            dims += px_model.split_quoted_list(value)
        match = px_model.VALUES_RE.fullmatch(statement)
        if match:
            positions.setdefault(px_model.normalize(match.group(1)),
                                 len(px_model.split_quoted_list(match.group(2))))
        statement = b""
    return math.prod(max(positions.get(px_model.normalize(d), 1), 1) for d in dims)


def value_count(px):
    """The number of value tokens after the DATA= line: each line cut at its first ';'."""
    lines = px_model.lines_of(px)
    start = next(i for i, line in enumerate(lines) if line.startswith(b"DATA=")) + 1
    return sum(len([t for t in re.split(rb"[ \t\v\f]+", line.split(b";")[0]) if t])
               for line in lines[start:])


# Enough examples to reach the odd corners in a few seconds; the fuzzer goes further.
PROPERTY_SETTINGS = settings(
    max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow]
)


# --- properties --------------------------------------------------------------------------


@PROPERTY_SETTINGS
@given(px_texts())
def test_engine_gives_the_model_bytes_under_every_flag_combination(px):
    for flags in FLAGS:
        assert convert_objects(px, flags) == convert_model(px, flags), FLAGS[flags]


@settings(max_examples=40, deadline=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])
@given(px=px_texts(), flags=st.sampled_from(list(FLAGS)))
def test_path_mode_and_object_mode_write_the_same_bytes(tmp_path, px, flags):
    (tmp_path / "in.px").write_bytes(px)
    out = tmp_path / "out.csv"  # what an earlier example left, if anything
    before = out.read_bytes() if out.exists() else None
    try:
        cubeflat.convert(str(tmp_path / "in.px"), str(out), *flags)
    except RuntimeError as error:
        assert str(error) == NO_DATA
        assert (out.read_bytes() if out.exists() else None) == before
        assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
            ["in.px"] + ([] if before is None else ["out.csv"]))
        assert convert_objects(px, flags) is None
        return
    assert (tmp_path / "out.csv").read_bytes() == convert_objects(px, flags)


@PROPERTY_SETTINGS
@given(lines=tables(), final=st.booleans(), flags=st.sampled_from(list(FLAGS)), data=st.data())
def test_cr_crlf_lf_and_mixed_line_ends_give_the_same_bytes(lines, final, flags, data):
    mixed = fix_mixed(lines, data.draw(mixed_ends(len(lines))))
    outputs = {
        "lf": convert_objects(joined(lines, [b"\n"] * len(lines), final), flags),
        "crlf": convert_objects(joined(lines, [b"\r\n"] * len(lines), final), flags),
        "cr": convert_objects(joined(lines, [b"\r"] * len(lines), final), flags),
        "mixed": convert_objects(joined(lines, mixed, final), flags),
    }
    assert outputs["crlf"] == outputs["lf"]
    assert outputs["cr"] == outputs["lf"]
    assert outputs["mixed"] == outputs["lf"]


@PROPERTY_SETTINGS
@given(px_texts())
def test_each_line_is_one_record_as_wide_as_the_header_and_one_per_value(px):
    cells = cell_count(px) if convert_model(px, (True, True)) is not None else None
    for flags in FLAGS:
        out = convert_objects(px, flags)
        if out is None:
            assert cells is None
            continue
        # Latin-1 keeps every byte as one character, whatever the input's encoding.
        text = out.decode("latin-1")
        records = list(csv.reader(io.StringIO(text, newline="")))
        # No field can hold a line feed: names, labels and codes come from text read line by
        # line, and values from lines split at blanks. So each line is one whole record.
        assert len(records) == text.count("\n")
        assert all(len(record) == len(records[0]) for record in records), FLAGS[flags]
        assert records[0][-1] == "value"
        data_lines = len(records) - 1
        assert data_lines <= cells
        assert data_lines == min(cells, value_count(px))


@pytest.mark.parametrize(
    "px, flags",
    [
        # a table whose only lines are CR-ended, the last without a line end
        (b'STUB="a";\rVALUES("a")="x","y";\rDATA=\r1\r\r2', (True, True)),
        # CR, CR, LF is two line ends: the empty line between them ends nothing
        (b'STUB="a";\r\r\nVALUES("a")="x",\r\r\n"y";\nDATA=\r\r\n1 2', (False, True)),
        # LF, CR is two line ends as well
        (b'STUB="a";\n\rVALUES("a")="x";\n\rDATA=\n\r1', (True, False)),
    ],
    ids=["cr-only", "cr-cr-lf", "lf-cr"],
)
def test_line_end_cases_against_the_model(px, flags):
    assert convert_objects(px, flags) == convert_model(px, flags)
