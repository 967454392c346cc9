"""polars.DataFrame over the forms that a stream of the table could take: the table's own
stream, then each form made ahead of the clock from the same batches (index type, string
type, polars' own field metadata, one batch, one dictionary for every batch, the whole table
as one array), so that only polars' own work is timed; beside pl.read_parquet of the same
table. Each run in a fresh process timed after its imports, fastest of five, the routes
alternating; prints the cores the process may use and each route's time and ratio.

A form whose polars-only time is not well below 1.5 times pl.read_parquet cannot meet that
target however fast the stream is made, since polars reads every batch before it converts.

    python bench/polars_forms.py [--cells 2e7] [--repeats 5] [--cache DIR]
Run it under `taskset -c 0,1` for two cores.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent

WORKER = r"""
import sys, time
import pandas, pyarrow as pa, polars as pl, cubeflat
form, path = sys.argv[1:3]


class Stream:
    def __init__(self, table):
        self.table = table

    def __arrow_c_stream__(self, requested_schema=None):
        return self.table.__arrow_c_stream__(requested_schema)


class WholeArray:
    def __init__(self, table):
        self.array = table.to_struct_array().combine_chunks()

    def __arrow_c_array__(self, requested_schema=None):
        return self.array.__arrow_c_array__(requested_schema)


def dictionaries(table, index=None, values=None, metadata=None):
    fields, columns = [], []
    for field, column in zip(table.schema, table.columns):
        if pa.types.is_dictionary(field.type):
            kind = pa.dictionary(index or field.type.index_type, values or field.type.value_type)
            column = pa.chunked_array([pa.DictionaryArray.from_arrays(
                chunk.indices.cast(kind.index_type), chunk.dictionary.cast(kind.value_type))
                for chunk in column.chunks], kind)
            field = field.with_type(kind).with_metadata(metadata)
        fields.append(field)
        columns.append(column)
    return pa.Table.from_arrays(columns, schema=pa.schema(fields))


FORMS = {
    "given": lambda t: Stream(t),
    "uint32-indices": lambda t: Stream(dictionaries(t, index=pa.uint32())),
    "string-view": lambda t: Stream(dictionaries(t, values=pa.string_view())),
    "polars-metadata": lambda t: Stream(dictionaries(t, pa.uint32(), pa.string_view(),
                                                     {b"_PL_CATEGORICAL2": b"0;0;u32;"})),
    "one-batch": lambda t: Stream(t.combine_chunks()),
    "one-dictionary": lambda t: Stream(t.unify_dictionaries()),
    "whole-array": lambda t: WholeArray(t),
}
if form == "parquet":
    make = lambda: pl.read_parquet(path)
elif form == "stream":
    make = lambda: pl.DataFrame(cubeflat.read(path))
else:
    made = FORMS[form](pa.table(cubeflat.read(path)))
    make = lambda: pl.DataFrame(made)
t0 = time.perf_counter()
frame = make()
seconds = time.perf_counter() - t0
assert frame.height > 0
print(seconds)
"""

FORMS = ("stream", "given", "uint32-indices", "string-view", "polars-metadata", "one-batch",
         "one-dictionary", "whole-array")


def run(form: str, path: Path) -> float:
    out = subprocess.run([sys.executable, "-c", WORKER, form, str(path)], check=True,
                         capture_output=True, text=True)
    return float(out.stdout.strip().splitlines()[-1])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", default="2e7")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--cache", type=Path, default=HERE / ".cache")
    args = parser.parse_args()
    sys.path.insert(0, str(HERE))
    from parquet_routes import tables  # the same tables as the routes' benchmark

    print(f"cores in the affinity mask: {len(os.sched_getaffinity(0))}; "
          f"load average {os.getloadavg()[0]:.1f}")
    for shape, px, parquet in tables(args.cache, args.cells):
        best: dict[str, float] = {}
        for _ in range(args.repeats):
            for form in ("parquet", *FORMS):
                seconds = run(form, parquet if form == "parquet" else px)
                best[form] = min(best.get(form, float("inf")), seconds)
        print(f"\n{shape}, {args.cells} cells: fastest of {args.repeats}; pl.read_parquet "
              f"{best['parquet']:.3f} s")
        for form in FORMS:
            what = "the whole route" if form == "stream" else "polars alone"
            print(f"  {form:16s} {best[form]:7.3f} s  {best[form] / best['parquet']:5.2f}x  ({what})")
    print(f"\nload average at the end {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
