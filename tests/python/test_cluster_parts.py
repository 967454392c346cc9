"""The planning that the Spark, Dask and Ray sources share, without any of them: which files a
path names, how a large table is cut into parts by positions of its slowest dimension, and
how pushed filters become a selection plus the row filters that keep it exact."""

import pytest

import cubeflat
from cubeflat import _sources
from cubeflat._sources import Part, ReadOptions, narrowing


def table(first_labels, name="region", keys=False):
    """A table of `name` (the labels given) x sex, with one value per cell."""
    quoted = lambda items: ",".join(f'"{item}"' for item in items)
    head = (f'STUB="{name}","sex";\nVALUES("{name}")={quoted(first_labels)};\n'
            'VALUES("sex")="men","women";\n')
    if keys:
        rows = "\n".join(f'"{label}","men",{i}' for i, label in enumerate(first_labels))
        return cubeflat.read(f'{head}KEYS("{name}")=VALUES;\nKEYS("sex")=VALUES;\nDATA=\n{rows};\n'
                             .encode())
    values = " ".join(str(i) for i in range(2 * len(first_labels)))
    return cubeflat.read(f"{head}DATA=\n{values};\n".encode())


LABELS = [f"area {i}" for i in range(7)]


@pytest.mark.parametrize("count", [1, 2, 3, 7, 10])
def test_parts_take_every_position_once_in_order(count):
    full = table(LABELS)
    taken = []
    for index in range(count):
        narrow = narrowing(full, Part("t.px", index, count), ReadOptions())
        if narrow.empty:
            continue
        assert narrow.row_filters == ()
        taken += narrow.where["region"] if count > 1 else LABELS
    assert taken == LABELS
    empty = sum(narrowing(full, Part("t.px", i, count), ReadOptions()).empty for i in range(count))
    assert empty == max(0, count - len(LABELS))


@pytest.mark.parametrize("full, options", [
    (table(["a", "b", "a"]), ReadOptions()),                    # a label naming two positions
    (table(LABELS, keys=True), ReadOptions()),                   # KEYS rows keep the file's order
    (table(LABELS), ReadOptions(where={"region": ["area 1"]})),  # the caller selects in it
    (table(LABELS), ReadOptions(where={"REGION": ["area 1"]})),
], ids=["shared-label", "keys", "where-names-it", "where-names-it-in-other-case"])
def test_tables_left_whole(full, options):
    first = narrowing(full, Part("t.px", 0, 3), options)
    assert not first.empty and first.where == options.where and first.row_filters == ()
    assert all(narrowing(full, Part("t.px", i, 3), options).empty for i in (1, 2))


def test_part_keeps_the_callers_where_on_other_dimensions():
    options = ReadOptions(where={"sex": ["women"]})
    narrow = narrowing(table(LABELS), Part("t.px", 1, 2), options)
    assert narrow.where == {"sex": ["women"], "region": LABELS[3:]}


CODES = ["area 1", "c1", "c2", "c3", "c4", "c5", "c6"]  # the first code is another's label


@pytest.mark.parametrize("columns, filters, where, row_filters", [
    # a label filter is served by its labels
    ("labels", [("region", {"area 2", "area 5"})], {"region": ["area 2", "area 5"]}, False),
    # a code filter is served by the labels of the positions it keeps, which the engine
    # matches first: the code "area 1" keeps position 0, whose label is "area 0"
    ("codes", [("region", {"area 1"})], {"region": ["area 0"]}, False),
    ("both", [("region_code", {"c3"}), ("region_label", {"area 3", "area 4"})],
     {"region_label": ["area 3"]}, False),
    # texts no position has are dropped; filters on two dimensions narrow both
    ("labels", [("region", {"area 6", "nowhere"}), ("sex", {"men"})],
     {"region": ["area 6"], "sex": ["men"]}, False),
], ids=["labels", "code-that-is-a-label", "both-columns", "two-dimensions"])
def test_filters_become_a_selection(columns, filters, where, row_filters):
    full = cubeflat.read(_text_of(), columns=columns)
    narrow = narrowing(full, Part("t.px"), ReadOptions(columns=columns),
                       [(c, frozenset(t)) for c, t in filters])
    assert not narrow.empty
    assert narrow.where == where
    assert bool(narrow.row_filters) == row_filters


def _text_of():
    """The PX text of the LABELS x sex table with CODES, to read with other columns."""
    quoted = lambda items: ",".join(f'"{item}"' for item in items)
    return (f'STUB="region","sex";\nVALUES("region")={quoted(LABELS)};\n'
            f'CODES("region")={quoted(CODES)};\nVALUES("sex")="men","women";\n'
            f'DATA=\n{" ".join(str(i) for i in range(14))};\n').encode()


def test_filter_rows_where_a_label_is_shared():
    full = cubeflat.read(b'STUB="r","sex";\nVALUES("r")="a","b","a";\nCODES("r")="x","y","z";\n'
                         b'VALUES("sex")="men","women";\nDATA=\n1 2 3 4 5 6;\n', columns="codes")
    narrow = narrowing(full, Part("t.px"), ReadOptions(columns="codes"), [("r", frozenset({"x"}))])
    assert narrow.where == {"r": ["a"]}
    assert narrow.row_filters == (("r", frozenset({"x"})),)


def test_filter_on_a_dimension_the_caller_selects_filters_rows():
    options = ReadOptions(where={"region": ["area 1", "area 2"]})
    narrow = narrowing(table(LABELS), Part("t.px"), options, [("region", frozenset({"area 2"}))])
    assert narrow.where == options.where
    assert narrow.row_filters == (("region", frozenset({"area 2"})),)


def test_filter_that_keeps_nothing_reads_nothing():
    narrow = narrowing(table(LABELS), Part("t.px"), ReadOptions(),
                       [("region", frozenset({"nowhere"}))])
    assert narrow.empty


def test_list_tables_and_parts(tmp_path):
    for name, size in [("b.px", 10), ("A.PX", 2500), ("c.Px", 1), ("notes.txt", 5)]:
        (tmp_path / name).write_bytes(b"x" * size)
    (tmp_path / "sub.px").mkdir()
    folder = _sources.list_tables(str(tmp_path))
    assert folder == [str(tmp_path / n) for n in ("A.PX", "b.px", "c.Px")]
    assert _sources.list_tables(str(tmp_path / "*.px")) == [str(tmp_path / "b.px")]
    assert _sources.list_tables([str(tmp_path / "c.Px"), tmp_path / "b.px"]) == \
        [str(tmp_path / "c.Px"), str(tmp_path / "b.px")]
    parts = _sources.plan_parts(folder, 1000)
    assert [(p.path[-4:], p.index, p.count) for p in parts] == \
        [("A.PX", 0, 3), ("A.PX", 1, 3), ("A.PX", 2, 3), ("b.px", 0, 1), ("c.Px", 0, 1)]
    assert len(_sources.plan_parts(folder, None)) == 3


@pytest.mark.parametrize("path, url", [
    ("s3://bucket/t.px", True), ("https://h/t.px", True), ("memory://t.px", True),
    ("file:///tmp/t.px", True), ("/tmp/t.px", False), ("t.px", False),
    ("odd dir://t.px", False), ("1x://t.px", False), ("C:\\tables\\t.px", False),
])
def test_urls_and_local_paths(path, url):
    assert _sources.is_url(path) is url
