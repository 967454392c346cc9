"""Makes a DuckDB extension file: a shared library followed by the metadata footer that
DuckDB reads before it loads one.

The footer is DuckDB's documented extension metadata: a WebAssembly custom section header
named "duckdb_signature" (which keeps the file a valid Wasm binary too), then eight fields
of 32 bytes each, NUL-padded, stored last field first (three unused ones, the ABI type,
the extension version, the DuckDB or C API version, the platform, and the magic "4"), then
256 bytes of signature, all zero for an unsigned extension. DuckDB reads the last 512
bytes.
"""

import argparse
import os
import tempfile

FIELD_BYTES = 32
SIGNATURE_BYTES = 256


def custom_section_header() -> bytes:
    name = b"duckdb_signature"
    payload = 8 * FIELD_BYTES + SIGNATURE_BYTES  # 512
    # section id 0, then the section's size (name length byte + name + payload size + payload)
    # and the payload's size, both as unsigned LEB128
    size = 1 + len(name) + len(leb128(payload)) + payload
    return b"\x00" + leb128(size) + bytes([len(name)]) + name + leb128(payload)


def leb128(number: int) -> bytes:
    out = bytearray()
    while True:
        byte = number & 0x7F
        number >>= 7
        if number:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field(text: str) -> bytes:
    encoded = text.encode("ascii")
    if len(encoded) > FIELD_BYTES:
        raise SystemExit(f"metadata field longer than {FIELD_BYTES} bytes: {text!r}")
    return encoded.ljust(FIELD_BYTES, b"\x00")


def footer(platform: str, api_version: str, extension_version: str, abi_type: str) -> bytes:
    fields = ["", "", "", abi_type, extension_version, api_version, platform, "4"]
    return custom_section_header() + b"".join(field(f) for f in fields) + b"\x00" * SIGNATURE_BYTES


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("library", help="the shared library")
    parser.add_argument("output", help="the extension file to write")
    parser.add_argument("--platform", required=True, help="DuckDB's name of the platform, e.g. linux_amd64")
    parser.add_argument("--api-version", required=True, help="the C API version, e.g. v1.2.0")
    parser.add_argument("--extension-version", required=True)
    parser.add_argument("--abi-type", default="C_STRUCT")
    args = parser.parse_args()
    with open(args.library, "rb") as library:
        content = library.read()
    folder = os.path.dirname(os.path.abspath(args.output))
    os.makedirs(folder, exist_ok=True)
    # written beside the target and renamed, so that a half-written file is never loaded
    handle, temporary = tempfile.mkstemp(dir=folder, prefix=".duckdb_extension-")
    try:
        with os.fdopen(handle, "wb") as out:
            out.write(content)
            out.write(footer(args.platform, args.api_version, args.extension_version, args.abi_type))
        os.chmod(temporary, 0o755)
        os.replace(temporary, args.output)
    except BaseException:
        os.unlink(temporary)
        raise


if __name__ == "__main__":
    main()
