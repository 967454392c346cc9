"""A slow, literal model of the conversion, written step by step from the format's rules.

The tests compare the engine's bytes with this model on generated tables; the two are
written independently, so a fault must be made twice, the same way, to go unnoticed.
"""

import codecs
import re
from dataclasses import dataclass

TRIM = b' ";'
BOM = b"\xef\xbb\xbf"
VALUES_RE = re.compile(rb'VALUES\("([^"]+)"\)=(.*);', re.DOTALL)
CODES_RE = re.compile(rb'CODES\("([^"]+)"\)=(.*);', re.DOTALL)
TAGGED_VALUES_RE = re.compile(rb'VALUES\[([^\]]*)\]\("([^"]+)"\)=(.*);', re.DOTALL)
TAGGED_CODES_RE = re.compile(rb'CODES\[([^\]]*)\]\("([^"]+)"\)=(.*);', re.DOTALL)
TAGGED_KEY_RE = re.compile(rb"(STUB|HEADING)\[([^\]]*)\]")
KEYS_RE = re.compile(rb'KEYS\("([^"]+)"\)=(.*);', re.DOTALL)
POSIX_BLANKS = b" \t\v\f"
# A continued string's next piece may be indented with these before its opening quote.
INDENT = b" \t"


def normalize(s: bytes) -> bytes:
    return s.strip(TRIM)


def one_quoted_string(piece: bytes) -> bool:
    """A piece of a list that is one quoted string, spaces and semicolons around it aside."""
    piece = piece.strip(b" ;")
    return len(piece) >= 2 and piece[:1] == piece[-1:] == b'"' and b'"' not in piece[1:-1]


def split_quoted_list(s: bytes, positions: bool = False) -> list[bytes]:
    """The trimmed items of a list; empty ones are dropped, but in a list of positions
    (labels, codes) a piece that is one quoted string is an item even when empty."""
    pieces, start, in_quotes = [], 0, False
    for i, c in enumerate(s):
        if c == 0x22:
            in_quotes = not in_quotes
        elif c == 0x2C and not in_quotes:
            pieces.append(s[start:i])
            start = i + 1
    pieces.append(s[start:])
    return [normalize(p) for p in pieces
            if normalize(p) or (positions and one_quoted_string(p))]


def column_names(wanted: list[bytes]) -> list[bytes]:
    """`value` and `symbol` keep their names; a name taken already, ignoring the case of
    ASCII letters, gets the first free suffix of _2, _3, ..."""
    taken, names = {b"value", b"symbol"}, []
    for base in wanted:
        name, suffix = base, 2
        while name.lower() in taken:
            name, suffix = base + b"_%d" % suffix, suffix + 1
        taken.add(name.lower())
        names.append(name)
    return names


def csv_escape(field: bytes) -> bytes:
    if any(c in field for c in b',\n"'):
        return b'"' + field.replace(b'"', b'""') + b'"'
    return field


def lines_of(data: bytes) -> list[bytes]:
    """The lines of the text, without their line ends; a leading byte-order mark is no text."""
    if data.startswith(BOM):
        data = data[len(BOM):]
    norm = data.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
    lines = norm.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()  # a line feed at the very end gives no extra empty line
    return lines


class NoData(Exception):
    pass


class KeysError(Exception):
    """A KEYS table that cannot be read; `lines` is the CSV made before the fault, and
    `line` the number of the data line at fault (None when no row is to blame)."""

    def __init__(self, message: str, lines: bytes, line: int | None = None,
                 key: bytes | None = None):
        super().__init__(message)
        self.lines = lines
        self.line = line
        self.key = key


@dataclass
class Result:
    csv: bytes
    values: int  # the values the data section holds (for a KEYS table: after the keys)
    cells: int  # the cells the dimensions span (for a KEYS table: of the heading alone)
    keys: bool  # whether the table is a KEYS table


def ends_statement(line: bytes) -> bool:
    """A line ends its statement when it holds a semicolon outside double quotes, counting
    the quotes from the start of that line."""
    in_quotes = False
    for c in line:
        if c == 0x22:
            in_quotes = not in_quotes
        elif c == 0x3B and not in_quotes:
            return True
    return False


def continues_string(previous: bytes, line: bytes) -> bool:
    """Whether `line` carries on the string that closes `previous`, a line of the same
    statement: `previous` ends with a closing quote and `line` opens with a quote."""
    return (previous.endswith(b'"') and previous.count(b'"') % 2 == 0
            and line.lstrip(INDENT).startswith(b'"'))


def statements_of(lines: list[bytes]):
    """Yields each complete statement before the DATA= line, then ("DATA", index of that
    line); nothing more when the text has none."""
    statement, previous = b"", None
    for at, line in enumerate(lines):
        if line.startswith(b"DATA="):
            yield "DATA", at
            return
        if previous is not None and continues_string(previous, line):
            statement = statement[:-1] + line.lstrip(INDENT)[1:]
        else:
            statement += line
        if ends_statement(line):
            yield "STATEMENT", statement
            statement, previous = b"", None
        else:
            previous = line


def key_and_value(statement: bytes):
    """The key runs to the first "=" outside double quotes."""
    in_quotes = False
    for pos, c in enumerate(statement):
        if c == 0x22:
            in_quotes = not in_quotes
        elif c == 0x3D and not in_quotes:
            return normalize(statement[:pos]), statement[pos + 1:]
    return None, None


@dataclass
class Meta:
    stub: list[bytes]
    heading: list[bytes]
    values: dict
    codes: dict
    keys: dict  # dimension name -> b"VALUES" or b"CODES"
    data_at: int  # index of the DATA= line


def read_meta(lines: list[bytes]) -> Meta:
    stub, heading = None, None  # None: no untagged statement of that kind
    tagged = {b"STUB": {}, b"HEADING": {}}  # keyword -> language -> items
    values, codes, keys = {}, {}, {}
    tagged_values, tagged_codes = {}, {}  # language -> name -> list
    language = None
    data_at = None
    for kind, item in statements_of(lines):
        if kind == "DATA":
            data_at = item
            break
        statement = item
        key, value = key_and_value(statement)
        if key is None:
            continue
        if key == b"STUB":
            stub = (stub or []) + split_quoted_list(value)
        elif key == b"HEADING":
            heading = (heading or []) + split_quoted_list(value)
        elif key == b"LANGUAGE" and language is None:
            language = normalize(value)
        m = TAGGED_KEY_RE.fullmatch(key)
        if m:
            tagged[m.group(1)].setdefault(m.group(2), []).extend(split_quoted_list(value))
        for pattern, lists in ((VALUES_RE, values), (CODES_RE, codes)):
            m = pattern.fullmatch(statement)
            if m:
                lists.setdefault(normalize(m.group(1)), split_quoted_list(m.group(2), True))
        for pattern, lists in ((TAGGED_VALUES_RE, tagged_values), (TAGGED_CODES_RE, tagged_codes)):
            m = pattern.fullmatch(statement)
            if m:
                lists.setdefault(m.group(1), {}).setdefault(
                    normalize(m.group(2)), split_quoted_list(m.group(3), True))
        m = KEYS_RE.fullmatch(statement)
        if m and normalize(m.group(2)) in (b"VALUES", b"CODES"):
            keys.setdefault(normalize(m.group(1)), normalize(m.group(2)))
    if data_at is None:
        raise NoData("DATA= section not found in PX file")

    # The default language may be written only in tagged form; the untagged form wins
    # wherever it stands.
    if stub is None:
        stub = tagged[b"STUB"].get(language, [])
    if heading is None:
        heading = tagged[b"HEADING"].get(language, [])
    for lists, tagged_lists in ((values, tagged_values), (codes, tagged_codes)):
        for name, lst in tagged_lists.get(language, {}).items():
            lists.setdefault(name, lst)
    return Meta(stub, heading, values, codes, keys, data_at)


def data_tokens(line: bytes) -> list[bytes]:
    """The values of one data line, already cut at its first ';': blanks, and commas
    outside double quotes (counted from the start of the line), separate them."""
    tokens, current, in_quotes = [], b"", False
    for c in line:
        byte = bytes([c])
        if c == 0x22:
            in_quotes = not in_quotes
        if byte in POSIX_BLANKS or (c == 0x2C and not in_quotes):
            if current:
                tokens.append(current)
            current = b""
        else:
            current += byte
    if current:
        tokens.append(current)
    return tokens


def data_lines(lines: list[bytes], data_at: int):
    """(line number, text) of each data line, cut before its first ';'. The text after
    DATA= on its own line comes first, as if it stood on a line of its own."""
    first = [(data_at + 1, lines[data_at][len(b"DATA="):])]
    rest = [(at + 1, lines[at]) for at in range(data_at + 1, len(lines))]
    for number, line in first + rest:
        yield number, line.split(b";")[0]


def value_field(token: bytes) -> bytes:
    return b"" if normalize(token) == b"." else csv_escape(token)


def item(lst: list[bytes], i: int) -> bytes:
    return lst[i] if i < len(lst) else b""


def advance(indices: list[int], sizes: list[int]) -> None:
    """The odometer: the last position moves fastest; an empty list counts as one position."""
    for d in range(len(indices) - 1, -1, -1):
        indices[d] += 1
        if indices[d] < sizes[d]:
            return
        indices[d] = 0


def product(numbers) -> int:
    result = 1
    for n in numbers:
        result *= n
    return result


def read(data: bytes, include_codes: bool = False, include_labels: bool = True) -> Result:
    lines = lines_of(data)
    meta = read_meta(lines)
    dimensions = meta.stub + meta.heading

    out = []
    wanted = []
    for dim in dimensions:
        dim = normalize(dim)
        if include_codes and include_labels:
            wanted += [dim + b"_code", dim + b"_label"]
        elif include_codes or include_labels:
            wanted.append(dim)
    header = [csv_escape(name) for name in column_names(wanted)]
    out.append(b",".join(header) + b",value\n")

    label_lists, code_lists = [], []
    for dim in dimensions:
        nd = normalize(dim)
        labels = meta.values.get(nd, [nd])
        label_lists.append(labels)
        code_lists.append(meta.codes.get(nd, labels))
    sizes = [len(labels) for labels in label_lists]

    def fields(positions: list[int]) -> bytes:
        row = []
        for d, i in enumerate(positions):
            if include_codes:
                row.append(csv_escape(item(code_lists[d], i)))
            if include_labels:
                row.append(csv_escape(item(label_lists[d], i)))
        return b",".join(row)

    if meta.keys:
        return read_keyed_rows(lines, meta, label_lists, code_lists, sizes, fields, out)

    indices = [0] * len(dimensions)
    done = False
    count = 0
    for _, line in data_lines(lines, meta.data_at):
        for token in data_tokens(line):
            count += 1
            if done:
                continue
            out.append(fields(indices) + b"," + value_field(token) + b"\n")
            advance(indices, sizes)
            done = all(i == 0 for i in indices)
    return Result(b"".join(out), count, product(max(n, 1) for n in sizes), False)


def read_key(rest: bytes) -> tuple[bytes, bytes]:
    """The key that begins a KEYS row, and what follows it: a quoted text, or else a word up
    to a comma, semicolon or blank; then the comma after it, if one follows."""
    rest = rest.lstrip(POSIX_BLANKS)
    if rest.startswith(b'"'):
        close = rest.find(b'"', 1)
        end = len(rest) if close < 0 else close
        key, rest = rest[1:end], rest[end + 1:]
    else:
        end = next((i for i, c in enumerate(rest) if c in b",;" or c in POSIX_BLANKS), len(rest))
        key, rest = rest[:end], rest[end:]
    rest = rest.lstrip(POSIX_BLANKS)
    return normalize(key), rest[1:] if rest.startswith(b",") else rest


def read_keyed_rows(lines, meta, label_lists, code_lists, sizes, fields, out) -> Result:
    """A KEYS table: each row names its stub items by key, then holds one value for each
    combination of the heading variables."""
    n_stub = len(meta.stub)
    heading_cells = product(max(n, 1) for n in sizes[n_stub:])
    for name in meta.stub:
        if normalize(name) not in meta.keys:
            raise KeysError(f"no KEYS statement for the stub variable {normalize(name)!r}",
                            b"".join(out), key=normalize(name))
    count = 0
    named = set()  # the stub positions of the rows so far
    for number, line in data_lines(lines, meta.data_at):
        if not line.strip(POSIX_BLANKS):
            continue
        rest, positions = line, []
        for d, name in enumerate(meta.stub):
            key, rest = read_key(rest)
            known = label_lists[d] if meta.keys[normalize(name)] == b"VALUES" else code_lists[d]
            if key not in known:
                raise KeysError(f"line {number}: key {key!r} names no item of {normalize(name)!r}",
                                b"".join(out), line=number, key=key)
            positions.append(known.index(key))
        if tuple(positions) in named:
            raise KeysError(f"line {number}: the keys {positions} repeat an earlier row's",
                            b"".join(out), line=number)
        named.add(tuple(positions))
        tokens = data_tokens(rest)
        if len(tokens) != heading_cells:
            raise KeysError(f"line {number}: {len(tokens)} values for {heading_cells} cells",
                            b"".join(out), line=number)
        indices = [0] * (len(sizes) - n_stub)
        for token in tokens:
            out.append(fields(positions + indices) + b"," + value_field(token) + b"\n")
            advance(indices, sizes[n_stub:])
        count += len(tokens)
    return Result(b"".join(out), count, heading_cells, True)


def convert(data: bytes, include_codes: bool = False, include_labels: bool = True) -> bytes:
    return read(data, include_codes, include_labels).csv


# --- code pages ------------------------------------------------------------------------


def declared(lines: list[bytes], keyword: bytes) -> bytes | None:
    """The value of the first statement `keyword` before the DATA= line, without quotes."""
    for kind, statement in statements_of(lines):
        if kind == "STATEMENT":
            key, value = key_and_value(statement)
            if key == keyword:
                return normalize(value)
    return None


def to_utf8(data: bytes) -> bytes:
    """The text as UTF-8: valid UTF-8 as it is; otherwise decoded from the CODEPAGE that
    the file names, else Windows text for CHARSET="ANSI", else DOS text. Raises LookupError
    for a code page Python does not know, UnicodeDecodeError for a byte it cannot decode."""
    try:
        data.decode("utf-8")
        return data
    except UnicodeDecodeError:
        pass
    if data.startswith(BOM):
        data = data[len(BOM):]
    lines = lines_of(data)
    code_page = declared(lines, b"CODEPAGE")
    if code_page is not None:
        name = code_page.decode("ascii")
    elif declared(lines, b"CHARSET") == b"ANSI":
        name = "windows-1252"
    else:
        name = "cp437"
    return data.decode(codecs.lookup(name).name).encode("utf-8")
