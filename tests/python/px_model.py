"""A slow, literal model of the conversion, written step by step from the format's rules.

The tests compare the engine's bytes with this model on generated tables; the two are
written independently, so a fault must be made twice, the same way, to go unnoticed.
"""

import re

TRIM = b' ";'
VALUES_RE = re.compile(rb'VALUES\("([^"]+)"\)=(.*);', re.DOTALL)
CODES_RE = re.compile(rb'CODES\("([^"]+)"\)=(.*);', re.DOTALL)
POSIX_BLANKS = b" \t\v\f"


def normalize(s: bytes) -> bytes:
    return s.strip(TRIM)


def split_quoted_list(s: bytes) -> list[bytes]:
    items, start, in_quotes = [], 0, False
    for i, c in enumerate(s):
        if c == 0x22:
            in_quotes = not in_quotes
        elif c == 0x2C and not in_quotes:
            item = normalize(s[start:i])
            if item:
                items.append(item)
            start = i + 1
    item = normalize(s[start:])
    if item:
        items.append(item)
    return items


def csv_escape(field: bytes) -> bytes:
    if any(c in field for c in b',\n"'):
        return b'"' + field.replace(b'"', b'""') + b'"'
    return field


def lines_of(data: bytes) -> list[bytes]:
    norm = data.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
    lines = norm.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()  # a line feed at the very end gives no extra empty line
    return lines


class NoData(Exception):
    pass


def convert(data: bytes, include_codes: bool = False, include_labels: bool = True) -> bytes:
    lines = lines_of(data)
    dimensions: list[bytes] = []
    values: dict[bytes, list[bytes]] = {}
    codes: dict[bytes, list[bytes]] = {}
    statement = b""
    at = 0
    found = False
    while at < len(lines):
        line = lines[at]
        at += 1
        if line.startswith(b"DATA="):
            found = True
            break
        statement += line
        if b";" not in line:
            continue
        pos = statement.find(b"=")
        if pos >= 0:
            key = normalize(statement[:pos])
            value = statement[pos + 1 :]
            if key in (b"STUB", b"HEADING"):
                dimensions.extend(split_quoted_list(value))
            for pattern, lists in ((VALUES_RE, values), (CODES_RE, codes)):
                m = pattern.fullmatch(statement)
                if m:
                    dim = normalize(m.group(1))
                    if dim not in lists:
                        lists[dim] = split_quoted_list(m.group(2))
        statement = b""
    if not found:
        raise NoData("DATA= section not found in PX file")

    out = []
    header = []
    for dim in dimensions:
        dim = normalize(dim)
        if include_codes and include_labels:
            header += [csv_escape(dim + b"_code"), csv_escape(dim + b"_label")]
        elif include_codes or include_labels:
            header.append(csv_escape(dim))
    out.append(b",".join(header) + b",value\n")

    label_lists, code_lists = [], []
    for dim in dimensions:
        nd = normalize(dim)
        labels = values.get(nd, [nd])
        label_lists.append(labels)
        code_lists.append(codes.get(nd, labels))

    def item(lst: list[bytes], i: int) -> bytes:
        return lst[i] if i < len(lst) else b""

    indices = [0] * len(dimensions)
    while at < len(lines):
        line = lines[at]
        at += 1
        cut = line.find(b";")
        if cut >= 0:
            line = line[:cut]
        for token in re.split(b"[" + re.escape(POSIX_BLANKS) + b"]+", line):
            if not token:
                continue
            fields = []
            for d in range(len(dimensions)):
                code, label = item(code_lists[d], indices[d]), item(label_lists[d], indices[d])
                if include_codes:
                    fields.append(csv_escape(code))
                if include_labels:
                    fields.append(csv_escape(label))
            value = b"" if normalize(token) == b"." else csv_escape(token)
            out.append(b",".join(fields) + b"," + value + b"\n")
            for d in range(len(dimensions) - 1, -1, -1):
                indices[d] += 1
                if indices[d] < len(label_lists[d]):
                    break
                indices[d] = 0
            if all(i == 0 for i in indices):
                return b"".join(out)
    return b"".join(out)
