#!/usr/bin/env python3
"""Writes the large fuzzing seeds (long lists, long lines, many statements) into a folder.

They are made here rather than kept in fuzz/corpus because of their size. Each file starts
with the mode byte of the fuzz target (ASCII 3: codes and labels, plain string stream; 7:
the same through the pipe-like input) and stays below the fuzzer's -max_len.
Usage: make_seeds.py DIR
"""

import sys
from pathlib import Path


def quoted_list(items, per_line=10):
    """A PX list spread over lines of `per_line` items, as statistics offices write them."""
    lines = []
    for start in range(0, len(items), per_line):
        lines.append(",".join(f'"{item}"' for item in items[start : start + per_line]))
    return ",\n".join(lines).encode()


def data_lines(count, per_line=20):
    values = [str(i) if i % 17 else '".."' for i in range(count)]
    return "\n".join(" ".join(values[i : i + per_line]) for i in range(0, count, per_line)).encode()


def seeds():
    n = 4500
    yield "long_values_list", (
        b'STUB="item";\nVALUES("item")=' + quoted_list([f"label {i}" for i in range(n)]) + b";\n"
        b'CODES("item")=' + quoted_list([f"c{i}" for i in range(n)]) + b";\n"
        b"DATA=\n" + data_lines(n) + b"\n"
    )
    yield "long_label", (
        b'STUB="a";\nVALUES("a")="' + b"L" * 60000 + b'","short, with comma";\n'
        b"DATA=\n1 2\n"
    )
    yield "long_data_line", (
        b'STUB="r";\nHEADING="c";\n'
        b'VALUES("r")=' + quoted_list([f"r{i}" for i in range(100)]) + b";\n"
        b'VALUES("c")=' + quoted_list([f"c{i}" for i in range(200)]) + b";\n"
        b"DATA=\n" + b" ".join(b"%d" % i for i in range(20000)) + b";\n"
    )
    dims = [f"d{i}" for i in range(16)]
    yield "many_dimensions", (
        b"STUB=" + quoted_list(dims[:8]) + b";\nHEADING=" + quoted_list(dims[8:]) + b";\n"
        + b"".join(f'VALUES("{d}")="{d}a","{d}b";\n'.encode() for d in dims)
        + b"DATA=\n" + data_lines(8000) + b"\n"
    )
    yield "many_statements", (
        b"".join(f'NOTE="note {i}; still note";\nSTUB="s{i % 7}";\n'.encode() for i in range(2500))
        + b'VALUES("s1")="x","y";\nDATA=\n1 2 3\n'
    )
    yield "label_per_value_amplified", (
        b'STUB="a";\nHEADING="b";\nVALUES("a")="' + b"W" * 30000 + b'";\n'
        b'VALUES("b")=' + quoted_list([str(i) for i in range(4000)]) + b";\n"
        b"DATA=\n" + data_lines(4000) + b"\n"
    )
    yield "repeated_dimension_long_label", (
        b"STUB=" + b",".join([b'"a"'] * 300) + b';\nVALUES("a")="' + b"W" * 20000 + b'","x";\n'
        b"DATA=\n1 2\n"
    )
    big = (
        b'STUB="x";\n'
        b'VALUES("x")=' + quoted_list([f"value number {i}" for i in range(4500)]) + b";\n"
        b"DATA=\n" + data_lines(4500) + b"\n"
    )
    yield "crlf_large", big.replace(b"\n", b"\r\n")


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name, px in seeds():
        (out / f"{name}.px").write_bytes(b"3" + px)
        (out / f"{name}_pipe.px").write_bytes(b"7" + px)


if __name__ == "__main__":
    main()
