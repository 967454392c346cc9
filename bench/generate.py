"""Writes realistic, seeded PX tables of any size for the benchmark (standard library only)."""

from __future__ import annotations

import argparse
import os
import random
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterator, Sequence

# Bump whenever the bytes a given (kind, size, seed) produces change, so cached tables
# made by an older generator are not mistaken for current ones.
GENERATOR_VERSION = 1
DEFAULT_SEED = 20240611

# Published tables wrap their statements near this width; parsers must join the pieces.
WRAP_WIDTH = 76
DATA_TOKENS_PER_LINE = (10, 20)
YEARS = 50
SEXES = ("Men", "Women")
SEXES_SV = ("Män", "Kvinnor")

SYLLABLES = (
    "ka", "lö", "vä", "ny", "ste", "ři", "bo", "å", "ží", "ål", "ür", "ça", "mä", "ko",
    "ki", "ïv", "ra", "ber", "gö", "ńs", "ta", "le", "ø", "ha", "mi", "sko", "ły", "ún",
)
REGION_SUFFIXES = (
    "", "", "", " kommun", ", district", " (city council)", ", miasto", ", Stadt",
    " län", ", rural area", " област",
)
STREETS = (
    "Mannerheimintie", "Åbovägen", "Östra Långgatan", "Hämeentie", "Šančių gatvė",
    "Rue de l'Église", "Königstraße", "Calle Mayor", "Vuorikatu", "Хрещатик",
    "Straße des 17. Juni", "Via Roma", "Ülemiste tee", "Kungsgatan", "Piotrkowska",
)
CITIES = (
    "Helsinki", "Göteborg", "Malmö", "Tampere", "Vilnius", "Kraków", "Zürich", "Київ",
    "Århus", "Tallinn", "São Paulo", "Reykjavík", "Łódź", "Genève", "Uppsala",
)


@dataclass(frozen=True)
class Dimension:
    name: str
    labels: Sequence[str]
    codes: Sequence[str] | None = None
    # Second-language names and labels, as multilingual tables carry them; the
    # converter must read past these statements without taking them.
    name_sv: str | None = None
    labels_sv: Sequence[str] | None = None


@dataclass
class Table:
    title: str
    stub: list[Dimension]
    heading: list[Dimension] = field(default_factory=list)

    @property
    def dimensions(self) -> list[Dimension]:
        return self.stub + self.heading

    @property
    def cells(self) -> int:
        n = 1
        for d in self.dimensions:
            n *= len(d.labels)
        return n


def quoted(text: str) -> str:
    return '"' + text + '"'


def wrapped_list(items: Sequence[str], first_width: int) -> str:
    """The items as a quoted, comma-separated list wrapped after commas near WRAP_WIDTH."""
    lines: list[str] = []
    current: list[str] = []
    width = first_width
    for item in items:
        piece = quoted(item)
        if current and width + len(piece) + 1 > WRAP_WIDTH:
            lines.append(",".join(current) + ",")
            current, width = [], 0
        current.append(piece)
        width += len(piece) + 1
    lines.append(",".join(current))
    return "\n".join(lines)


def statement(key: str, items: Sequence[str]) -> str:
    head = key + "="
    return head + wrapped_list(items, len(head)) + ";\n"


def text_statement(key: str, text: str) -> str:
    """A long free text split over lines into several quoted strings, as PX writers do."""
    words = text.split(" ")
    parts: list[str] = []
    current = ""
    for word in words:
        if current and len(current) + len(word) + 1 > WRAP_WIDTH - 4:
            parts.append(current + " ")
            current = word
        else:
            current = word if not current else current + " " + word
    parts.append(current)
    return key + "=" + "\n".join(quoted(p) for p in parts) + ";\n"


def region_labels(rng: random.Random, count: int) -> list[str]:
    labels = []
    for _ in range(count):
        stem = "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(2, 4)))
        labels.append(stem.capitalize() + rng.choice(REGION_SUFFIXES))
    return labels


def age_dimension(groups: int) -> Dimension:
    if groups == 100:
        labels = ["0 years", "1 year"] + [f"{a} years" for a in range(2, 99)] + ["99 years or over"]
    else:
        step = 100 // groups
        labels = [f"{a}-{a + step - 1} years" for a in range(0, 100 - step, step)]
        labels.append(f"{100 - step} years or over")
    codes = [f"{i:03d}" for i in range(len(labels))]
    labels_sv = [label.replace("years or over", "år eller äldre").replace("years", "år").replace("year", "år")
                 for label in labels]
    return Dimension("Age", labels, codes, "Ålder", labels_sv)


def cube_table(cells: int, rng: random.Random) -> Table:
    """Region x sex x age by year, with the region count chosen to reach `cells`."""
    ages = 100 if cells >= 1_000_000 else 20
    regions = max(1, round(cells / (len(SEXES) * ages * YEARS)))
    labels = region_labels(rng, regions)
    region = Dimension(
        "Region", labels, [f"R{i + 1:05d}" for i in range(regions)], "Region", labels,
    )
    sex = Dimension("Sex", SEXES, ["1", "2"], "Kön", SEXES_SV)
    year = Dimension("Year", [str(1975 + i) for i in range(YEARS)], None, "År",
                     [str(1975 + i) for i in range(YEARS)])
    return Table(
        "Population by region, sex, age and year, 1975–2024. Counts of persons on 31 December, "
        "figures for the latest year are preliminary, and regions follow today's borders",
        [region, sex, age_dimension(ages)], [year],
    )


def address_labels(rng: random.Random, count: int) -> list[str]:
    return [
        f"{rng.choice(STREETS)} {rng.randint(1, 250)}, {rng.randint(100, 99999):05d} {rng.choice(CITIES)}"
        for _ in range(count)
    ]


def long_label_table(labels: int, rng: random.Random) -> Table:
    """One dimension whose whole label list is a single statement of `labels` items."""
    return Table(
        "Dwellings by address, end of year. One row per address in the register",
        [Dimension("Address", address_labels(rng, labels))],
    )


def metadata(table: Table) -> str:
    out = [
        'CHARSET="ANSI";\n',
        'AXIS-VERSION="2013";\n',
        'CODEPAGE="utf-8";\n',
        'LANGUAGE="en";\n',
        'LANGUAGES="en","sv";\n',
        'CREATION-DATE="20240611 09:00";\n',
        "DECIMALS=1;\n",
        "SHOWDECIMALS=1;\n",
        'MATRIX="BENCH01";\n',
        'SUBJECT-AREA="Population";\n',
        'SUBJECT-AREA[sv]="Befolkning";\n',
        'SUBJECT-CODE="BE";\n',
        'DESCRIPTION="Benchmark table";\n',
        text_statement("TITLE", table.title),
        'CONTENTS="Population";\n',
        'UNITS="persons";\n',
        statement("STUB", [d.name for d in table.stub]),
    ]
    if table.heading:
        out.append(statement("HEADING", [d.name for d in table.heading]))
    if all(d.name_sv for d in table.dimensions):
        out.append(statement("STUB[sv]", [d.name_sv for d in table.stub]))
        if table.heading:
            out.append(statement("HEADING[sv]", [d.name_sv for d in table.heading]))
    for d in table.dimensions:
        out.append(statement(f'VALUES("{d.name}")', d.labels))
        if d.labels_sv is not None:
            out.append(statement(f'VALUES[sv]("{d.name_sv}")', d.labels_sv))
    for d in table.dimensions:
        if d.codes is not None:
            out.append(statement(f'CODES("{d.name}")', d.codes))
    year = next((d for d in table.heading if d.name == "Year"), None)
    if year is not None:
        out.append(f'TIMEVAL("Year")=TLIST(A1,"{year.labels[0]}"-"{year.labels[-1]}");\n')
    out += [
        'NOTE="Figures marked .. are not available; - means magnitude nil. Sources: '
        'population register, Statistikcentralen, Statistiska centralbyrån.";\n',
        'SOURCE="Statistics Bench, Örebro";\n',
        'CONTACT="Ana Núñez, +358 29 551 0000, ana.nunez@example.org";\n',
        "LAST-UPDATED=\"20240611 09:00\";\n",
        "DATA=\n",
    ]
    return "".join(out)


def value_pool(rng: random.Random, size: int = 8192) -> list[str]:
    """A seeded sample of data tokens: mostly counts, some decimals, a few marks."""
    pool = []
    for _ in range(size):
        r = rng.random()
        if r < 0.03:
            pool.append("..")
        elif r < 0.045:
            pool.append("-")
        elif r < 0.05:
            pool.append('".."')
        elif r < 0.30:
            pool.append(f"{rng.randint(0, 9999)}.{rng.randint(0, 9)}")
        else:
            digits = rng.choices((1, 2, 3, 4, 5, 6), weights=(12, 16, 26, 28, 14, 4))[0]
            pool.append(str(rng.randint(10 ** (digits - 1) if digits > 1 else 0, 10 ** digits - 1)))
    return pool


def mean_token_bytes(rng_seed: int) -> float:
    pool = value_pool(random.Random(rng_seed))
    return sum(len(t) for t in pool) / len(pool)


def data_lines(cells: int, rng: random.Random) -> Iterator[str]:
    pool = value_pool(rng)
    low, high = DATA_TOKENS_PER_LINE
    left = cells
    while left > 0:
        n = min(left, rng.randint(low, high))
        left -= n
        line = " ".join(rng.choices(pool, k=n))
        yield line + (";" if left == 0 else "") + "\n"


def write_table(table: Table, path: Path, rng: random.Random) -> None:
    """Writes atomically, so an interrupted run never leaves a truncated table in the cache."""
    part = path.with_name(path.name + f".part{os.getpid()}")
    with open(part, "w", encoding="utf-8", newline="\n", buffering=1 << 20) as f:
        f.write(metadata(table))
        chunk: list[str] = []
        for line in data_lines(table.cells, rng):
            chunk.append(line)
            if len(chunk) >= 4096:
                f.write("".join(chunk))
                chunk.clear()
        f.write("".join(chunk))
    os.replace(part, path)


def table_for(kind: str, size: int, seed: int) -> Table:
    rng = random.Random(f"{kind}:{size}:{seed}")
    if kind == "cube":
        return cube_table(size, rng)
    if kind == "labels":
        return long_label_table(size, rng)
    raise ValueError(f"unknown table kind {kind!r}")


def generate(kind: str, size: int, path: Path, seed: int = DEFAULT_SEED) -> Table:
    table = table_for(kind, size, seed)
    write_table(table, path, random.Random(f"data:{kind}:{size}:{seed}"))
    return table


def cached_name(kind: str, size: int, seed: int) -> str:
    return f"{kind}-{size}-s{seed}-g{GENERATOR_VERSION}.px"


def ensure(kind: str, size: int, cache_dir: Path, seed: int = DEFAULT_SEED) -> Path:
    """The path of the table, generating it into `cache_dir` unless it is already there."""
    cache_dir.mkdir(parents=True, exist_ok=True)
    path = cache_dir / cached_name(kind, size, seed)
    if not path.exists():
        generate(kind, size, path, seed)
    return path


def twin_cells(labels: int, cache_dir: Path, seed: int = DEFAULT_SEED) -> int:
    """Cells of a cube table about as large in bytes as the long-label table."""
    target = ensure("labels", labels, cache_dir, seed).stat().st_size
    per_cell = mean_token_bytes(seed) + 1
    cells = int(target / per_cell)
    ages = 100 if cells >= 1_000_000 else 20
    unit = len(SEXES) * ages * YEARS
    return max(1, round(cells / unit)) * unit


def parse_count(text: str) -> int:
    value = float(text)
    if value < 1 or value != int(value):
        raise argparse.ArgumentTypeError(f"not a positive whole count: {text}")
    return int(value)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("output", type=Path, help="PX file to write")
    what = parser.add_mutually_exclusive_group(required=True)
    what.add_argument("--cells", type=parse_count,
                      help="region x sex x age x year table of about this many cells (e.g. 2e6)")
    what.add_argument("--labels", type=parse_count,
                      help="one-dimension table with this many labels in one VALUES statement")
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED)
    args = parser.parse_args(argv)
    kind, size = ("cube", args.cells) if args.cells else ("labels", args.labels)
    table = generate(kind, size, args.output, args.seed)
    print(f"{args.output}: {table.cells} cells, {args.output.stat().st_size} bytes", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
