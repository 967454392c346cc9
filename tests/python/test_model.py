"""The slow model of the conversion on small tables whose CSV is written out by hand, so
that the property tests compare the engine with a model that is itself right."""

import pytest

import px_model
from conftest import FLAGS, FORMAT_CASES, TABLE_FLAGS


@pytest.mark.parametrize("table, flags", TABLE_FLAGS,
                         ids=[f"{t.name}-{FLAGS[f]}" for t, f in TABLE_FLAGS])
def test_model_writes_the_shared_tables(table, flags):
    assert px_model.convert(table.px, *flags) == table.csv[flags]




@pytest.mark.parametrize("px, flags, expected", FORMAT_CASES.values(), ids=FORMAT_CASES.keys())
def test_model_follows_the_format(px, flags, expected):
    assert px_model.convert(px, *flags) == expected


KEYS_TABLE = (b'STUB="marital","age";\nHEADING="sex";\nVALUES("marital")="single","married";\n'
              b'VALUES("age")="0-4","5-9";\nVALUES("sex")="men","women";\n'
              b'KEYS("marital")=VALUES;\nKEYS("age")=VALUES;\nDATA=\n"single","5-9",1 2\n')
KEYS_HEADER = b"marital,age,sex,value\n"
KEYS_ROW_1 = b"single,5-9,men,1\nsingle,5-9,women,2\n"


@pytest.mark.parametrize(
    "px, lines, line, key",
    [
        (KEYS_TABLE.replace(b'KEYS("age")=VALUES;\n', b""), KEYS_HEADER, None, b"age"),
        (KEYS_TABLE.replace(b'KEYS("age")=VALUES;\n', b'KEYS("age")=LABELS;\n'), KEYS_HEADER,
         None, b"age"),
        (KEYS_TABLE + b'"married","90+",3 4\n', KEYS_HEADER + KEYS_ROW_1, 10, b"90+"),
        (KEYS_TABLE.replace(b'KEYS("age")=VALUES;', b'CODES("age")="A","B";\nKEYS("age")=CODES;'),
         KEYS_HEADER, 10, b"5-9"),
        (KEYS_TABLE + b'"married","0-4",3\n', KEYS_HEADER + KEYS_ROW_1, 10, None),
        (KEYS_TABLE + b'"married","0-4",3 4 5;\n', KEYS_HEADER + KEYS_ROW_1, 10, None),
        (KEYS_TABLE + b'"married" 3 4\n', KEYS_HEADER + KEYS_ROW_1, 10, None),
        (KEYS_TABLE + b'"single", "5-9" ,3 4\n', KEYS_HEADER + KEYS_ROW_1, 10, None),
    ],
    ids=["no-keys-statement", "keys-of-an-unknown-kind", "key-names-no-item",
         "codes-key-given-a-label", "too-few-values", "too-many-values", "key-missing",
         "keys-of-an-earlier-row"],
)
def test_model_fails_a_keys_table_after_the_lines_already_made(px, lines, line, key):
    with pytest.raises(px_model.KeysError) as error:
        px_model.convert(px, False, True)
    assert (error.value.lines, error.value.line) == (lines, line)
    if key is not None:
        assert error.value.key == key


@pytest.mark.parametrize(
    "data, values, cells",
    [
        (b"1 2 3 4", 4, 4),
        (b"1 2 3", 3, 4),
        (b"1 2 3 4\n5;6\n7,8", 7, 4),
        (b"", 0, 4),
    ],
    ids=["full", "cut-short", "beyond-the-last-cell", "empty"],
)
def test_model_counts_values_and_cells(data, values, cells):
    px = b'STUB="a";\nHEADING="b";\nVALUES("a")="x","y";\nVALUES("b")="u","v";\nDATA=\n' + data
    result = px_model.read(px)
    assert (result.values, result.cells, result.keys) == (values, cells, False)
    assert result.csv.count(b"\n") == 1 + min(values, cells)


def test_model_counts_the_values_of_a_keys_table():
    result = px_model.read(KEYS_TABLE + b'"married","0-4",3 4\n')
    assert (result.values, result.cells, result.keys) == (4, 2, True)


LEGACY = b'STUB="item";\nVALUES("item")="caf\xe9","\xa4","\x80";\nDATA=\n1 2 3;\n'


@pytest.mark.parametrize(
    "head, labels",
    [
        (b'CODEPAGE="iso-8859-15";\n', "café,€,\u0080"),
        (b'CODEPAGE="ISO-8859-1";\nCHARSET="ANSI";\n', "café,¤,\u0080"),
        (b'CHARSET="ANSI";\n', "café,¤,€"),
        (b"", "cafΘ,ñ,Ç"),
        (b'\xef\xbb\xbfCHARSET="ANSI";\n', "café,¤,€"),
    ],
    ids=["codepage", "codepage-over-charset", "ansi", "no-charset", "bom"],
)
def test_model_decodes_the_code_page(head, labels):
    text = px_model.to_utf8(head + LEGACY)
    assert b"\xef\xbb\xbf" not in text
    assert px_model.convert(text) == ("item,value\n" + "".join(
        f"{label},{i}\n" for i, label in enumerate(labels.split(","), 1))).encode()


def test_model_leaves_utf8_as_it_is():
    text = '\ufeffCODEPAGE="iso-8859-1";\nSTUB="Ort";\nVALUES("Ort")="Zürich";\nDATA=\n1;\n'
    text = text.encode()
    assert px_model.to_utf8(text) == text


@pytest.mark.parametrize(
    "px, error",
    [
        (b'CODEPAGE="klingon";\n' + LEGACY, LookupError),
        (b'CODEPAGE="windows-1252";\nSTUB="a";\nVALUES("a")="x\x81";\nDATA=\n1;\n',
         UnicodeDecodeError),
    ],
    ids=["unknown-code-page", "undefined-byte"],
)
def test_model_fails_to_decode(px, error):
    with pytest.raises(error):
        px_model.to_utf8(px)
