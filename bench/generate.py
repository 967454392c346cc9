"""Writes realistic, seeded PX tables of any size for the benchmark (standard library only)."""

from __future__ import annotations

import argparse
import dataclasses
import itertools
import os
import random
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Iterable, Iterator, Sequence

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
    # How the file is written: the code page it declares and the codec that writes it, the
    # line end, the kind of data values, and whether each data line holds one stub row
    # (as most published tables do) or 10 to 20 values wherever the row ends.
    codepage: str = "utf-8"
    codec: str = "utf-8"
    newline: str = "\n"
    pool: str = "counts"
    row_lines: bool = False
    # KEYS tables: stub variable name -> "VALUES" or "CODES", and the share of stub rows
    # left out (rows of zeros are left out of such files).
    keys: dict[str, str] | None = None
    left_out: float = 0.0
    left_out_seed: str = ""
    # Data rows repeated in a cycle of this many distinct ones: makes huge tables fast.
    distinct_rows: int = 0

    @property
    def dimensions(self) -> list[Dimension]:
        return self.stub + self.heading

    @property
    def cells(self) -> int:
        return product(len(d.labels) for d in self.dimensions)

    @property
    def held_cells(self) -> int:
        """Values the data section holds: every cell, less the left-out rows of a KEYS table."""
        return sum(held_rows(self)) * self.row_cells if self.keys else self.cells

    @property
    def row_cells(self) -> int:
        """Values in one stub row: one per combination of the heading variables."""
        return product(len(d.labels) for d in self.heading)


def held_rows(table: Table) -> list[bool]:
    """For each stub row of a KEYS table, whether the file holds it. Drawn from a seed of
    its own, so that the rows held are known without making the values."""
    rows = product(len(d.labels) for d in table.stub)
    picker = random.Random(table.left_out_seed)
    # The first and last rows always stay, so the data section starts and ends as usual.
    return [not (0 < r < rows - 1 and picker.random() < table.left_out) for r in range(rows)]


def product(counts: Iterable[int]) -> int:
    n = 1
    for c in counts:
        n *= c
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


def region_labels(rng: random.Random, count: int, syllables: Sequence[str] = SYLLABLES,
                  suffixes: Sequence[str] = REGION_SUFFIXES) -> list[str]:
    labels = []
    for _ in range(count):
        stem = "".join(rng.choice(syllables) for _ in range(rng.randint(2, 4)))
        labels.append(stem.capitalize() + rng.choice(suffixes))
    return labels


def distinct(labels: Sequence[str]) -> list[str]:
    """The labels with a number added to each repeat, as a table's labels are all different."""
    seen: dict[str, int] = {}
    out = []
    for label in labels:
        seen[label] = seen.get(label, 0) + 1
        out.append(label if seen[label] == 1 else f"{label} {seen[label]}")
    return out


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


def cube_table(cells: int, rng: random.Random, syllables: Sequence[str] = SYLLABLES,
               suffixes: Sequence[str] = REGION_SUFFIXES) -> Table:
    """Region x sex x age by year, with the region count chosen to reach `cells`."""
    ages = 100 if cells >= 1_000_000 else 20
    regions = max(1, round(cells / (len(SEXES) * ages * YEARS)))
    labels = region_labels(rng, regions, syllables, suffixes)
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


# ----------------------------------------------------------------------------- shapes
# Tables shaped like the published ones that stress other parts of a converter: very long
# data lines, many dimensions, very short rows, long numbers, many quoted symbols, CRLF
# line ends, a single-byte code page, and sparse KEYS rows.

def without_second_language(d: Dimension) -> Dimension:
    return dataclasses.replace(d, name_sv=None, labels_sv=None)


REGIONAL_SEXES = ("Total", "Males", "Females", "Not stated")
REGIONAL_SEXES_SV = ("Totalt", "Män", "Kvinnor", "Uppgift saknas")
REGIONAL_YEARS = 20
REGIONAL_ROW = len(REGIONAL_SEXES) * 100 * REGIONAL_YEARS


def regional_table(cells: int, rng: random.Random, areas: int = 0) -> Table:
    """One STUB dimension of areas, then sex x age x year in HEADING: each data line is one
    area's 8,000 values, as statistical offices publish population tables."""
    areas = areas or max(1, round(cells / REGIONAL_ROW))
    labels = distinct(region_labels(rng, areas))
    area = Dimension("Area", labels, [f"KU{i + 1:04d}" for i in range(areas)], "Område", labels)
    sex = Dimension("Sex", REGIONAL_SEXES, ("SSS", "1", "2", "X"), "Kön", REGIONAL_SEXES_SV)
    years = [str(2024 - REGIONAL_YEARS + 1 + i) for i in range(REGIONAL_YEARS)]
    year = Dimension("Year", years, None, "År", years)
    return Table(
        f"Population by area, sex, age and year, {years[0]}–{years[-1]}. Figures for areas "
        "with fewer than ten persons are not shown",
        [area], [sex, age_dimension(100), year], pool="mixed", row_lines=True,
    )


# Seven dimensions whose labels run to 20 or 30 characters, after the areas.
LONG_DIMENSIONS = (
    ("Household type", ("Couple with children", "One-parent family", "Person living alone")),
    ("Tenure of dwelling", ("Owner-occupied, no loan", "Owner-occupied, with loan",
                            "Rented, state-subsidised", "Right-of-occupancy")),
    ("Type of building", ("Detached house", "Block of flats, 3+ storeys")),
    ("Period of construction", ("Before 1921 or not known", "Built 1921–1969", "Built 1970–2024")),
    ("Main activity", ("Employed, full or part time", "Outside the labour force")),
    ("Citizenship", ("Nationals", "Other EU/EFTA citizens", "Non-EU citizens, stateless")),
    ("Quarter", ("January–March", "April–June", "July–September", "October–December")),
)
LONG_STUB = 4  # of the dimensions above, after the area; the rest are in HEADING


def dims_table(cells: int, rng: random.Random) -> Table:
    """Eight dimensions with long labels: the area count is chosen to reach `cells`."""
    fixed = [Dimension(name, labels, [f"{name[0]}{i + 1}" for i in range(len(labels))])
             for name, labels in LONG_DIMENSIONS]
    unit = product(len(d.labels) for d in fixed)
    areas = max(1, round(cells / unit))
    labels = distinct(region_labels(rng, areas))
    area = Dimension("Area of residence", labels, [f"A{i + 1:05d}" for i in range(areas)])
    return Table("Dwelling population by area, household, tenure, building, period of "
                 "construction, main activity, citizenship and quarter",
                 [area] + fixed[:LONG_STUB], fixed[LONG_STUB:], row_lines=True)


def short_last_table(cells: int, rng: random.Random) -> Table:
    """Region x age x year by sex with only three sexes: every data line holds three values."""
    age = without_second_language(age_dimension(20))
    years = [str(1985 + i) for i in range(40)]
    unit = 3 * len(age.labels) * len(years)
    regions = max(1, round(cells / unit))
    region = Dimension("Region", region_labels(rng, regions), [f"R{i + 1:05d}" for i in range(regions)])
    sex = Dimension("Sex", ("Total", "Men", "Women"), ("T", "M", "F"))
    return Table("Population by region, age, year and sex", [region, age, Dimension("Year", years)],
                 [sex], row_lines=True)


CP1252_SYLLABLES = (
    "ka", "lö", "vä", "ny", "ste", "šo", "bo", "å", "žá", "ål", "ür", "ça", "mä", "ko",
    "ki", "ïv", "ra", "ber", "gö", "ñe", "ta", "le", "ø", "ha", "mi", "sko", "œu", "ún",
)
CP1252_SUFFIXES = ("", "", "", " kommun", ", district", " (city council)", ", Stadt", " län",
                   ", rural area", " kunta", ", Île")


def keys_table(cells: int, rng: random.Random) -> Table:
    """A sparse table: each data line starts with the keys of its stub row, and a fifth of
    the rows (all zeros) are left out."""
    unit = 4 * 18 * 2 * 20
    regions = max(1, round(cells / unit))
    region = Dimension("Region", distinct(region_labels(rng, regions)),
                       [f"R{i + 1:05d}" for i in range(regions)])
    marital = Dimension("Marital status", ("single", "married", "widowed", "divorced"), ("1", "2", "3", "4"))
    groups = [f"{a}-{a + 4}" for a in range(0, 85, 5)] + ["85-"]
    age = Dimension("Age group", groups, [f"{i:02d}" for i in range(len(groups))])
    years = [str(2005 + i) for i in range(20)]
    return Table(
        "Population by region, marital status, age group, sex and year",
        [region, marital, age], [Dimension("Sex", ("Men", "Women"), ("1", "2")), Dimension("Year", years)],
        row_lines=True, keys={"Region": "CODES", "Marital status": "VALUES", "Age group": "VALUES"},
        left_out=0.2, left_out_seed=f"left-out:{rng.random()}",
    )


def cube_variant(**layout) -> Callable[[int, random.Random], Table]:
    return lambda cells, rng: dataclasses.replace(cube_table(cells, rng), **layout)


def cp1252_table(cells: int, rng: random.Random) -> Table:
    return dataclasses.replace(cube_table(cells, rng, CP1252_SYLLABLES, CP1252_SUFFIXES),
                               codepage="windows-1252", codec="cp1252")


# name -> (what it is, how it is made from a cell count)
SHAPES: dict[str, tuple[str, Callable[[int, random.Random], Table]]] = {
    "regional": ("one STUB dimension of areas, sex x age x year in HEADING, one line per area, "
                 "one value in ten a quoted symbol", regional_table),
    "dims": ("eight dimensions with long labels", dims_table),
    "short-last": ("a last dimension of three values: three values a line", short_last_table),
    "long-numbers": ("values of 15 to 20 digits", cube_variant(pool="long")),
    "symbols": ("a tenth of the values quoted symbols", cube_variant(pool="symbols")),
    "crlf": ("CRLF line ends", cube_variant(newline="\r\n")),
    "cp1252": ("written in windows-1252", cp1252_table),
    "keys": ("KEYS rows, a fifth of them left out", keys_table),
}
# Distinct data rows of the memory table, repeated: its size comes from the data section.
MEMORY_DISTINCT_ROWS = 64


def memory_table(data_bytes: int, rng: random.Random) -> Table:
    """The regional shape with as many areas as make a data section of about `data_bytes`."""
    per_value = mean_length(mixed_pool(random.Random(0))) + 1
    areas = max(1, round(data_bytes / (REGIONAL_ROW * per_value)))
    return dataclasses.replace(regional_table(0, rng, areas), distinct_rows=MEMORY_DISTINCT_ROWS)


def metadata(table: Table) -> str:
    out = [
        'CHARSET="ANSI";\n',
        'AXIS-VERSION="2013";\n',
        f'CODEPAGE="{table.codepage}";\n',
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
    for name, kind in (table.keys or {}).items():
        out.append(f'KEYS("{name}")={kind};\n')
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


def mixed_pool(rng: random.Random, size: int = 8192) -> list[str]:
    """Counts of one to nine digits, some decimals, and one value in ten a quoted symbol."""
    pool = []
    for _ in range(size):
        r = rng.random()
        if r < 0.06:
            pool.append('".."')
        elif r < 0.09:
            pool.append('"-"')
        elif r < 0.10:
            pool.append('"..."')
        elif r < 0.25:
            pool.append(f"{rng.randint(0, 99999)}.{rng.randint(0, 99):02d}")
        else:
            digits = rng.randint(1, 9)
            pool.append(str(rng.randint(10 ** (digits - 1) if digits > 1 else 0, 10 ** digits - 1)))
    return pool


SYMBOLS = ('"."', '".."', '"..."', '"...."', '"....."', '"......"', '"-"')


def symbols_pool(rng: random.Random, size: int = 8192) -> list[str]:
    """The usual values, but a tenth of them quoted symbols, every kind of symbol alike."""
    counts = value_pool(rng, size)
    return [rng.choice(SYMBOLS) if rng.random() < 0.1 else token for token in counts]


def long_pool(rng: random.Random, size: int = 8192) -> list[str]:
    """Numbers of 15 to 20 digits: a fifth with decimals, one in twenty negative."""
    pool = []
    for _ in range(size):
        digits = rng.randint(15, 20)
        text = str(rng.randint(10 ** (digits - 1), 10 ** digits - 1))
        if rng.random() < 0.2:
            point = rng.randint(1, digits - 1)
            text = text[:point] + "." + text[point:]
        pool.append(("-" if rng.random() < 0.05 else "") + text)
    return pool


POOLS: dict[str, Callable[[random.Random], list[str]]] = {
    "counts": value_pool, "mixed": mixed_pool, "symbols": symbols_pool, "long": long_pool,
}


def mean_length(pool: Sequence[str]) -> float:
    return sum(len(t) for t in pool) / len(pool)


def mean_token_bytes(rng_seed: int) -> float:
    return mean_length(value_pool(random.Random(rng_seed)))


def data_lines(cells: int, rng: random.Random, pool: Sequence[str]) -> Iterator[str]:
    low, high = DATA_TOKENS_PER_LINE
    left = cells
    while left > 0:
        n = min(left, rng.randint(low, high))
        left -= n
        line = " ".join(rng.choices(pool, k=n))
        yield line + (";" if left == 0 else "") + "\n"


def key_prefixes(table: Table) -> Iterator[str]:
    """The quoted keys that open each stub row of a KEYS table, in STUB order, with commas."""
    keys = table.keys or {}
    per_dimension = []
    for d in table.stub:
        items = d.codes if keys.get(d.name) == "CODES" and d.codes is not None else d.labels
        per_dimension.append([quoted(k) + "," for k in items])
    return ("".join(combination) for combination in itertools.product(*per_dimension))


# Values per piece of the data section that the row writer builds at once.
PIECE_VALUES = 1 << 18


def row_pieces(table: Table, rng: random.Random, pool: Sequence[str]) -> Iterator[str]:
    """The data section with one line per stub row, in pieces; `;` ends the last line."""
    per_row = table.row_cells
    rows = product(len(d.labels) for d in table.stub)
    batch = max(1, PIECE_VALUES // per_row)
    separators = [" "] * (per_row - 1) + ["\n"]
    prefixes = key_prefixes(table) if table.keys else None
    held = held_rows(table) if table.keys else []
    cycle = [" ".join(rng.choices(pool, k=per_row)) + "\n" for _ in range(table.distinct_rows)]
    done = 0
    while done < rows:
        n = min(batch, rows - done)
        if cycle:
            piece = "".join(cycle[r % len(cycle)] for r in range(done, done + n))
        elif prefixes is not None:
            values = rng.choices(pool, k=n * per_row)
            lines = []
            for i, prefix in zip(range(n), prefixes):
                if not held[done + i]:  # a row of zeros, which the format leaves out
                    continue
                lines.append(prefix + " ".join(values[i * per_row:(i + 1) * per_row]) + "\n")
            piece = "".join(lines)
        else:
            # Values and separators interleaved by slice assignment: no Python loop per row,
            # which matters when a row holds only two or three values.
            parts = [""] * (2 * n * per_row)
            parts[0::2] = rng.choices(pool, k=n * per_row)
            parts[1::2] = separators * n
            piece = "".join(parts)
        done += n
        yield piece[:-1] + ";\n" if done == rows else piece


def data_pieces(table: Table, rng: random.Random) -> Iterator[str]:
    pool = POOLS[table.pool](rng)
    if table.row_lines:
        yield from row_pieces(table, rng, pool)
        return
    chunk: list[str] = []
    for line in data_lines(table.cells, rng, pool):
        chunk.append(line)
        if len(chunk) >= 4096:
            yield "".join(chunk)
            chunk.clear()
    yield "".join(chunk)


def write_table(table: Table, path: Path, rng: random.Random) -> None:
    """Writes atomically, so an interrupted run never leaves a truncated table in the cache."""
    part = path.with_name(path.name + f".part{os.getpid()}")
    with open(part, "w", encoding=table.codec, newline=table.newline, buffering=1 << 20) as f:
        f.write(metadata(table))
        for piece in data_pieces(table, rng):
            f.write(piece)
    os.replace(part, path)


def metadata_bytes(table: Table) -> int:
    """The size of everything before the data values, `DATA=` and its line end included."""
    return len(metadata(table).replace("\n", table.newline).encode(table.codec))


KINDS = ("cube", "labels", "memory") + tuple(SHAPES)


def table_for(kind: str, size: int, seed: int = DEFAULT_SEED) -> Table:
    rng = random.Random(f"{kind}:{size}:{seed}")
    if kind == "cube":
        return cube_table(size, rng)
    if kind == "labels":
        return long_label_table(size, rng)
    if kind == "memory":
        return memory_table(size, rng)
    if kind in SHAPES:
        return SHAPES[kind][1](size, rng)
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
                      help="table of about this many cells (e.g. 2e6): region x sex x age x year, "
                      "or the --shape")
    what.add_argument("--labels", type=parse_count,
                      help="one-dimension table with this many labels in one VALUES statement")
    what.add_argument("--data-bytes", type=parse_count,
                      help="regional table whose data section is about this many bytes")
    parser.add_argument("--shape", choices=list(SHAPES),
                        help="with --cells: " + "; ".join(f"{k}: {v[0]}" for k, v in SHAPES.items()))
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED)
    args = parser.parse_args(argv)
    if args.shape and not args.cells:
        parser.error("--shape goes with --cells")
    if args.cells:
        kind, size = args.shape or "cube", args.cells
    else:
        kind, size = ("labels", args.labels) if args.labels else ("memory", args.data_bytes)
    table = generate(kind, size, args.output, args.seed)
    print(f"{args.output}: {table.cells} cells, {args.output.stat().st_size} bytes", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
