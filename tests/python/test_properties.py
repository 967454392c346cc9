"""Properties of convert() over generated PX-like text: statements of every kind and their
near misses, quotes, semicolons, blanks, odd bytes, every kind of line end, languages,
continued strings and KEYS tables.

Every conversion here may fail only with the errors that text can cause: a missing "DATA="
line, or a KEYS table that cannot be read; any other exception ends the test.
"""

import csv
import io
import re
import warnings
from dataclasses import dataclass, field

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import cubeflat
import px_model
from conftest import FLAGS, FORMAT_CASES

NO_DATA = "DATA= section not found in PX file"

# --- generating PX-like text -------------------------------------------------------------
# A table is made as a list of lines without their line ends, so that the same table can be
# written with each kind of line end. No piece holds a carriage return or a line feed.

NAMES = [b"sex", b"age", b"region, county", b" padded ", "år".encode(), b"a;b", b"x\ty",
         b'say "hi"', b"a=b", b"Value", b"symbol"]
LABELS = [b"men", b"women", b"young, old", b'q"uote', b" sp ", "Åland".encode(), b"", b"a;b",
          b"tab\there", b"\xff\xfe", b"..", b"x,y,z"]
TOKENS = [b"1", b"22", b"3", b"44", b"-3.5", b".", b'"."', b'".."', b"..", b"-", b"1,5", b'"a',
          b'b"', b'x"y', "å".encode(), b"\x80", b";", b"7;junk", b"\x00", b'"1,5"']
# Commas separate data values as blanks do.
BLANKS = [b" ", b"  ", b"\t", b"\x0b", b"\x0c", b" \t ", b",", b", ", b" ,", b",,"]
OTHER_KEYWORDS = [b"TITLE", b"CHARSET", b"DECIMALS", b"NOTE", b"UNITS", b"SOURCE", b"STUB[sv]",
                  b"HEADING[en]", b"ELIMINATION(\"sex\")", b"TIMEVAL(\"age\")", b"NOTE(\"x=y\")",
                  b""]
# The language a table may name as its default; [sv] always stands for another language.
LANGUAGES = [b"en", b"no"]
INDENTS = [b"", b" ", b"  ", b"\t"]


def continued(line, draw):
    """Cuts a line inside some of its quoted strings, the rest of the string going on the
    next line as a new quoted piece, as PX writers do with long strings."""
    inside = [p for p in range(1, len(line) + 1) if line[:p].count(b'"') % 2 == 1]
    if not inside or draw(st.integers(0, 4)) > 0:
        return [line]
    p = draw(st.sampled_from(inside))
    return [line[:p] + b'"'] + continued(draw(st.sampled_from(INDENTS)) + b'"' + line[p:], draw)


def spread(text, draw, exact=False):
    """Breaks a statement over lines after some of its commas and inside some of its
    strings, as PX writers do. Unless `exact`, a break may fall after a comma inside a
    string too, and blanks may start the next line, so that such a string changes."""
    pieces = text.split(b",")
    lines, current = [], pieces[0]
    for piece in pieces[1:]:
        inside = current.count(b'"') % 2 == 1
        if (not exact or not inside) and draw(st.integers(0, 3)) == 0:
            lines.append(current + b",")
            current = (b"" if exact else draw(st.sampled_from([b"", b" "]))) + piece
        else:
            current += b"," + piece
    return [part for line in lines + [current] for part in continued(line, draw)]


def quoted(items):
    return b",".join(b'"' + item + b'"' for item in items)


def quoted_list(draw, pool, max_size):
    return quoted(draw(st.lists(st.sampled_from(pool), max_size=max_size)))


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
def other_statements(draw):
    """The lines of one complete statement that no conversion reads, with balanced quotes."""
    keyword = draw(st.sampled_from([b"TITLE", b"NOTE", b"UNITS", b"SOURCE", b"STUB[sv]"]))
    return spread(keyword + b"=" + quoted_list(draw, KEY_LABELS, 3) + b";", draw, exact=True)


def forms(draw, language):
    """The forms a statement is written in: untagged, tagged with the default language, or
    both (the untagged one then wins)."""
    if language is None:
        return ["plain"]
    return draw(st.sampled_from([["plain"], ["tagged"], ["tagged"], ["plain", "tagged"]]))


def tagged(keyword, form, language):
    return keyword if form == "plain" else keyword + b"[" + language + b"]"


@st.composite
def dimension_statements(draw, stub, heading, lists, language, exact=False):
    """The statements that describe the dimensions, each a list of lines: the STUB and
    HEADING lists, possibly cut into several statements, and the VALUES and CODES lists
    in `lists` (name -> {keyword: items}), each untagged, tagged or both. Where both stand,
    the tagged one differs, so that taking it instead of the untagged one shows. With
    `exact`, the lists come out as given: the STUB statements stay in order."""
    parts = []
    if language is not None:
        parts.append([b'LANGUAGE="' + language + b'";'])
    for keyword, names in ((b"STUB", stub), (b"HEADING", heading)):
        if not names:
            continue
        written = forms(draw, language)
        for form in written:
            shown = names
            if form == "tagged" and len(written) == 2:
                shown = [b"other " + n for n in names]
            cut = draw(st.integers(0, len(shown)))
            pieces = [spread(tagged(keyword, form, language) + b"=" + quoted(piece) + b";",
                             draw, exact) for piece in (shown[:cut], shown[cut:]) if piece]
            # the statements of one kind may stand apart, unless their order must hold
            parts += [[line for piece in pieces for line in piece]] if exact else pieces
    for name, by_keyword in lists.items():
        for keyword, items in by_keyword.items():
            written = forms(draw, language)
            for form in written:
                shown = items
                if form == "tagged" and len(written) == 2:
                    shown = items[::-1] + [b"other"]
                parts.append(spread(tagged(keyword, form, language) + b'("' + name + b'")='
                                    + quoted(shown) + b";", draw, exact))
    return parts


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


def data_keyword(draw, lines):
    """The data keyword, with the first data line on its own line now and then."""
    keyword = draw(st.sampled_from(DATA_KEYWORDS))
    if keyword == b"DATA=" and lines and draw(st.integers(0, 2)) == 0:
        return [keyword + lines[0]] + lines[1:]
    return [keyword] + lines


@st.composite
def dense_tables(draw):
    """A PX-like table as a list of lines: the statements of a few dimensions, mostly well
    formed, mixed in any order with near misses and other statements, then the data."""
    dims = draw(st.lists(st.sampled_from(NAMES), max_size=3, unique=True))
    cut = draw(st.integers(0, len(dims)))
    language = draw(st.sampled_from([None, None, None] + LANGUAGES))
    lists = {}
    for name in dims:
        for keyword, chance in ((b"VALUES", 9), (b"CODES", 5)):
            if draw(st.integers(0, 9)) < chance:
                lists.setdefault(name, {})[keyword] = draw(
                    st.lists(st.sampled_from(LABELS), max_size=4))
    parts = draw(dimension_statements(dims[:cut], dims[cut:], lists, language))
    parts += draw(st.lists(statements(), max_size=5))
    lines = [line for part in draw(st.permutations(parts)) for line in part]
    return lines + data_keyword(draw, draw(data_lines()))


# Stub variables of KEYS tables, and the labels and codes that their keys name.
KEY_NAMES = [b"sex", b"age", b"region, county", "år".encode()]
KEY_LABELS = [b"men", b"women", b"young, old", b"sp ace", "Åland".encode(), b"tab\there",
              b"\xff\xfe", b"x,y,z", b"0-4", b" L1 "]
KEY_CODES = [b"1", b"2", b"01", b"A", b"B b", b"c,d", b"0-4"]
KEY_TOKENS = [b"1", b"22", b"-3.5", b".", b'"."', b'".."', b"..", b"-", b'"1,5"', "å".encode()]


@st.composite
def keys_tables(draw):
    """A KEYS table as a list of lines: a row for some of the stub combinations, in any
    order; now and then a fault that the conversion must report."""
    stub = draw(st.lists(st.sampled_from(KEY_NAMES), min_size=1, max_size=2, unique=True))
    heading = draw(st.lists(st.sampled_from([n for n in NAMES if n not in stub]), max_size=2,
                            unique=True))
    language = draw(st.sampled_from([None, None] + LANGUAGES))
    lists, items = {}, {}
    for name in stub + heading:
        size = draw(st.integers(1, 3))
        if name in stub or draw(st.integers(0, 3)) > 0:
            labels = draw(st.lists(st.sampled_from(KEY_LABELS), min_size=size, max_size=size,
                                   unique=True))
            lists[name] = {b"VALUES": labels}
        else:
            labels = [px_model.normalize(name)]
        codes = labels
        if draw(st.booleans()):
            codes = draw(st.lists(st.sampled_from(KEY_CODES), min_size=len(labels),
                                  max_size=len(labels), unique=True))
            lists.setdefault(name, {})[b"CODES"] = codes
        items[name] = (labels, codes)
    fault = draw(st.sampled_from([None] * 8 + ["no keys statement", "unknown key", "count",
                                               "repeat"]))
    kinds = {name: draw(st.sampled_from([b"VALUES", b"CODES"])) for name in stub}
    parts = draw(dimension_statements(stub, heading, lists, language, exact=True))
    skipped = draw(st.sampled_from(stub)) if fault == "no keys statement" else None
    parts += [[b'KEYS("' + name + b'")=' + kind + b";"] for name, kind in kinds.items()
              if name != skipped]
    parts += draw(st.lists(other_statements(), max_size=3))
    lines = [line for part in draw(st.permutations(parts)) for line in part]

    combinations = [()]
    for name in stub:
        keys = items[name][0 if kinds[name] == b"VALUES" else 1]
        combinations = [c + (k,) for c in combinations for k in keys]
    rows = draw(st.lists(st.sampled_from(combinations), unique=True, min_size=0,
                         max_size=len(combinations)))
    width = 1
    for name in heading:
        width *= len(items[name][0])
    faulty = draw(st.integers(0, max(len(rows) - 1, 0)))
    if fault == "repeat" and rows:
        rows.insert(draw(st.integers(faulty + 1, len(rows))), rows[faulty])
    data = []
    for r, keys in enumerate(rows):
        count = width
        if fault == "unknown key" and r == faulty:
            keys = keys[:-1] + (b"nowhere",)
        if fault == "count" and r == faulty:
            count = draw(st.sampled_from([width - 1, width + 1]))
        tokens = [draw(st.sampled_from(KEY_TOKENS)) for _ in range(count)]
        values = b"".join((draw(st.sampled_from(BLANKS)) if i else b"") + token
                          for i, token in enumerate(tokens))
        data.append(quoted(keys) + draw(st.sampled_from([b",", b", ", b",\t"])) + values
                    + draw(st.sampled_from([b"", b"", b";", b" "])))
        if draw(st.integers(0, 5)) == 0:
            data.append(draw(st.sampled_from([b"", b" ", b"\t"])))
    return lines + data_keyword(draw, data)


@st.composite
def tables(draw):
    lines = draw(st.one_of(dense_tables(), keys_tables()))
    # a byte-order mark is no text
    lines[0] = draw(st.sampled_from([b""] * 5 + [b"\xef\xbb\xbf"])) + lines[0]
    return lines


# Hypothesis favours the first item of a list, so the usual case stands first. The last
# four are data keywords that do not count: the text then has none at all.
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


@dataclass
class Outcome:
    """What a conversion did: the CSV bytes written (up to the failure, if any), the error
    message, the warnings as (category, message), and for a model failure of a KEYS row the
    line it names."""

    csv: bytes
    error: str | None = None
    warnings: list = field(default_factory=list)
    line: int | None = None


class Lines:
    def __init__(self):
        self.chunks = []

    def write(self, data):
        self.chunks.append(data)


def recorded(convert):
    """Runs convert() and returns (error message or None, warnings as (category, message))."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            convert()
            error = None
        except RuntimeError as failure:
            error = str(failure)
    return error, [(w.category.__name__, str(w.message)) for w in caught]


def convert_objects(px, flags):
    out = Lines()
    error, caught = recorded(lambda: cubeflat.convert(io.BytesIO(px), out, *flags))
    assert all(c.endswith(b"\n") and c.count(b"\n") == 1 for c in out.chunks)
    return Outcome(b"".join(out.chunks), error, caught)


def convert_model(px, flags):
    try:
        result = px_model.read(px, *flags)
    except px_model.NoData:
        return Outcome(b"", NO_DATA)
    except px_model.KeysError as failure:
        return Outcome(failure.lines, str(failure), line=failure.line)
    report = []
    if not result.keys and result.values != result.cells:
        message = f"table holds {result.values} values for {result.cells} cells"
        report = [("RuntimeWarning", message)]
    return Outcome(result.csv, None, report)


def assert_same(engine, model, flags=None):
    """The engine did what the model did: the same bytes, warnings and kind of failure. The
    model's messages for KEYS faults are its own; the engine's must name the same line."""
    assert (engine.csv, engine.warnings) == (model.csv, model.warnings), flags
    if model.error in (None, NO_DATA):
        assert engine.error == model.error, flags
    else:
        assert engine.error not in (None, NO_DATA), (flags, model.error)
        if model.line is not None:
            assert re.search(rf"\b{model.line}\b", engine.error), (engine.error, model.error)


# Enough examples to reach the odd corners in a few seconds; the fuzzer goes further. Tables
# with long lists can pass the size Hypothesis likes to draw: that is the point, not a fault.
PROPERTY_SETTINGS = settings(
    max_examples=60, deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)


# --- properties --------------------------------------------------------------------------


@PROPERTY_SETTINGS
@given(px_texts())
def test_engine_gives_the_model_bytes_under_every_flag_combination(px):
    for flags in FLAGS:
        assert_same(convert_objects(px, flags), convert_model(px, flags), FLAGS[flags])


@settings(max_examples=40, deadline=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                 HealthCheck.function_scoped_fixture])
@given(px=px_texts(), flags=st.sampled_from(list(FLAGS)))
def test_path_mode_and_object_mode_write_the_same_bytes(tmp_path, px, flags):
    (tmp_path / "in.px").write_bytes(px)
    out = tmp_path / "out.csv"  # what an earlier example left, if anything
    before = out.read_bytes() if out.exists() else None
    error, caught = recorded(lambda: cubeflat.convert(str(tmp_path / "in.px"), str(out), *flags))
    objects = convert_objects(px, flags)
    assert (error, caught) == (objects.error, objects.warnings)
    if error is None:
        assert out.read_bytes() == objects.csv
    else:  # a failed conversion leaves the output path as it was
        assert (out.read_bytes() if out.exists() else None) == before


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
# An unquoted key ends at a blank: the row holds the key 1 and the value 2.
@example(b'STUB=""\n"sex";\nHEADING="age";\nVALUES("sex")="men","women";\nCODES("sex")="1","2";\n'
         b'VALUES("age")="men";\nKEYS("sex")=CODES;\nDATA=1 2')
def test_each_line_is_one_record_as_wide_as_the_header_and_one_per_value(px):
    try:
        counts = px_model.read(px)
    except (px_model.NoData, px_model.KeysError):
        counts = None
    for flags in FLAGS:
        out = convert_objects(px, flags)
        if counts is None:
            assert out.error is not None
            continue
        # Latin-1 keeps every byte as one character, whatever the input's encoding.
        text = out.csv.decode("latin-1")
        records = list(csv.reader(io.StringIO(text, newline="")))
        # No field can hold a line feed: names, labels and codes come from text read line by
        # line, and values from lines split at blanks and commas. So each line is one whole
        # record.
        assert len(records) == text.count("\n")
        assert all(len(record) == len(records[0]) for record in records), FLAGS[flags]
        assert records[0][-1] == "value"
        data_lines = len(records) - 1
        if counts.keys:
            assert data_lines == counts.values
        else:
            assert data_lines == min(counts.cells, counts.values)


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
    assert_same(convert_objects(px, flags), convert_model(px, flags))


@pytest.mark.parametrize("px, flags, expected", FORMAT_CASES.values(), ids=FORMAT_CASES.keys())
def test_engine_follows_the_format(px, flags, expected):
    engine = convert_objects(px, flags)
    assert engine.csv == expected
    assert_same(engine, convert_model(px, flags))
