"""Where the store is, how a missing or malformed store is reported, the default sample built on
first use, a store written by hand, and concurrent calls."""

import datetime
import decimal
import importlib.metadata
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import wexmoor
from wexmoor import placement, sample, store
from wexmoor.fields import STYLE_FACTORS


@pytest.fixture
def restore(sample_store):
    yield
    wexmoor.init(sample_store)


@pytest.fixture
def copy(sample_store, tmp_path, restore):
    path = tmp_path / "copy"
    shutil.copytree(sample_store, path)
    return path


def _rewrite(path, name, change):
    table = pq.read_table(path / name)
    pq.write_table(change(table), path / name)


def _append(path, name, *rows):
    """Rows added to a table, each its first row with the values given, as a vendor's export repeats
    a record (a corrected one beside the first, say)."""
    frame = pq.read_table(path / name).to_pandas()
    for column in frame.columns:  # dictionary-encoded ids come back as categories
        if isinstance(frame[column].dtype, pd.CategoricalDtype):
            frame[column] = frame[column].astype(object)
    extra = pd.DataFrame([dict(frame.iloc[0].to_dict(), **row) for row in rows])
    pq.write_table(pa.Table.from_pandas(pd.concat([frame, extra], ignore_index=True), preserve_index=False),
                   path / name)


def _meta(text):
    return lambda p: (p / "meta.json").write_text(text)


MINIMAL_META = '{"format": "wexmoor", "format_version": 1}'  # the format page's own: no "tables" list


def _minimal(*edits):
    """The store with the format page's minimal meta.json, then ``edits``."""
    def edit(p):
        (p / "meta.json").write_text(MINIMAL_META)
        for change in edits:
            change(p)
    return edit


def _replace_with(name, make):
    """The table ``name`` removed and ``make(path)`` put in its place (a folder, a pipe, a link)."""
    def edit(p):
        os.remove(p / name)
        make(p / name)
    return edit


def _as_dataset(name, partition_cols=None):
    """The table ``name`` written as a Parquet dataset folder, as pyarrow's write_to_dataset, Spark or
    Dask write it: part files (or hive partitions), beside Spark's _SUCCESS marker."""
    def edit(p):
        table = pq.read_table(p / name)
        os.remove(p / name)
        folder = p / name
        if partition_cols:
            pq.write_to_dataset(table, folder, partition_cols=partition_cols)
        else:
            folder.mkdir()
            half = table.num_rows // 2
            pq.write_table(table.slice(0, half), folder / "part-00000.parquet")
            pq.write_table(table.slice(half), folder / "part-00001.parquet")
        (folder / "_SUCCESS").write_bytes(b"")
    return edit


def _set(name, column, change):
    """The column of table ``name`` replaced by ``change(column)``."""
    return lambda p: _rewrite(p, name, lambda t: t.set_column(t.column_names.index(column), column,
                                                              change(t.column(column))))


EMPTY = "a file without rows, written from an empty pandas frame (its columns of type null)"


class _PerInstrument:
    """A table split into one file per instrument, named by its id (a vendor's export by stock), the
    rows of each changed by ``change(id, rows)``."""

    def __init__(self, change):
        self.change = change


def _split(table, changes):
    """The rows of ``table`` shared among ``changes`` in order, each changed by its function (EMPTY: a
    file without rows of its own), as (file name, rows): part-0, part-1 ...; or, for one
    ``_PerInstrument``, one file per instrument."""
    if len(changes) == 1 and isinstance(changes[0], _PerInstrument):
        ids = table.column("order_book_id").cast(pa.string())
        return [("{}.parquet".format(i), changes[0].change(i, table.filter(pa.compute.equal(ids, i))))
                for i in pa.compute.unique(ids).to_pylist()]
    taking = [c for c in changes if c is not EMPTY]
    bounds = np.linspace(0, table.num_rows, len(taking) + 1).astype(int)
    parts, k = [], 0
    for change in changes:
        if change is EMPTY:
            parts.append(pa.Table.from_pandas(pd.DataFrame(columns=table.column_names), preserve_index=False))
        else:
            parts.append(change(table.slice(bounds[k], bounds[k + 1] - bounds[k])))
            k += 1
    return [("part-{}.parquet".format(k), part) for k, part in enumerate(parts)]


def _files(name, *changes):
    """The table ``name`` as a folder of files named as pyarrow's dataset writer names them (part-0,
    part-1 ... part-10 ...), each with its share of the rows changed by its function."""
    def edit(p):
        parts = _split(pq.read_table(p / name), changes)
        os.remove(p / name)
        (p / name).mkdir()
        for file, part in parts:
            pq.write_table(part, p / name / file)
    return edit


def _files_backwards(name, *changes):
    """As ``_files``, the parts named the other way round (part-0 holds the last rows): the files come
    in another order than their rows."""
    def edit(p):
        _files(name, *changes)(p)
        for k in range(len(changes)):
            os.replace(p / name / "part-{}.parquet".format(k), p / name / "was-{}".format(len(changes) - 1 - k))
        for k in range(len(changes)):
            os.replace(p / name / "was-{}".format(k), p / name / "part-{}.parquet".format(k))
    return edit


def _one_file(name, *changes):
    """What ``_files(name, *changes)`` holds, as one file of the sample's column kinds (numbers as
    float64); a column that only some files hold is empty in the rows of the others."""
    def edit(p):
        table = pq.read_table(p / name)
        parts = [part for _, part in _split(table, changes)]
        kinds = {f.name: f.type for f in table.schema}
        for part in parts:
            for f in part.schema:
                kinds.setdefault(f.name, pa.float64())
        whole = pa.concat_tables([pa.table({
            c: part.column(c).cast(kind) if c in part.column_names else pa.nulls(part.num_rows, kind)
            for c, kind in kinds.items()}) for part in parts if part.num_rows])
        pq.write_table(whole, p / name)
    return edit


def _column(name, change):
    """A table change: column ``name`` replaced by ``change(column)``, in its place."""
    return lambda t: t.set_column(t.column_names.index(name), name, change(t.column(name)))


def _without(name):
    return lambda t: t.drop_columns([name])


def _renamed(name, spelt):
    """A table change: the column ``name`` spelt ``spelt`` (a vendor's ``vol`` for ``volume``)."""
    return lambda t: t.rename_columns([spelt if c == name else c for c in t.column_names])


def _by_pandas(name, change):
    """The table ``name`` read into pandas, changed by ``change(frame)`` and written back with
    ``DataFrame.to_parquet``, which stores the frame's index as columns (``__index_level_0__`` after a
    sort)."""
    def edit(p):
        change(pq.read_table(p / name).to_pandas()).to_parquet(p / name)
        assert pq.read_schema(p / name).pandas_metadata["index_columns"] != []
    return edit


def _emptied(names, kind=None):
    """A table change: the columns ``names`` without any value, of type ``kind`` (None: Arrow's type
    null, as pandas writes a column of None)."""
    def change(t):
        for name in names:
            t = _column(name, _nulls(kind))(t)
        return t
    return change


def _of(ids, change):
    """A change of one instrument's rows (``_PerInstrument``): ``change`` for the instruments ``ids``."""
    return lambda i, t: change(t) if i in ids else t


def _with_column(column, make):
    """A table change: the column ``column`` of ``make(table)`` added (a vendor's column of its own)."""
    return lambda t: t.append_column(column, make(t))


INDEXES = ("000300.XSHG", "000905.XSHG", "000852.XSHG")


def _all_suspended(t):
    """A prices change: every bar a suspended day, of volume 0 and without prices (some of type null)."""
    return _column("volume", lambda c: pa.array(np.zeros(len(c))))(
        t.drop_columns(["open", "high", "low", "close"]).append_column("open", pa.nulls(len(t), pa.float64()))
        .append_column("high", pa.nulls(len(t))).append_column("low", pa.nulls(len(t), pa.float64()))
        .append_column("close", pa.nulls(len(t), pa.float64())))


def _index_rows(t):
    return t.filter(pa.compute.is_in(t.column("order_book_id").cast(pa.string()), pa.array(INDEXES)))


def _keep(t):
    return t


def _no_rows(t):
    return t.slice(0, 0)


def _first_above_int32(column):
    """A volume column as int64 with its first value beyond what int32 holds."""
    values = column.cast(pa.int64()).to_numpy().copy()
    values[0] = 3_000_000_000
    return pa.array(values, pa.int64())


def _nulls(kind=None):
    """A column change: every value empty, of type ``kind`` (None: Arrow's type null, as pandas writes
    a column of None)."""
    return lambda c: pa.nulls(len(c), kind) if kind is not None else pa.nulls(len(c))


def _unclassified(industries):
    """The industries without the rows of reclassified stocks: one row per stock and source."""
    return industries.filter(pa.compute.is_null(industries.column("start_date")))


def _binary(column):
    return column.cast(pa.string()).cast(pa.binary())


def _empty_at(k):
    """A column change: its value at row ``k`` empty, the column's kind kept."""
    def change(column):
        values = column.to_pylist()
        values[k] = None
        return pa.array(values, column.type)
    return change


def _value_at(k, value, encode=False):
    """A text column change: its value at row ``k`` replaced by ``value`` (``encode``: the column
    dictionary-encoded again, as the sample writes ids)."""
    def change(column):
        values = column.cast(pa.string()).to_pylist()
        values[k] = value
        array = pa.array(values, pa.string())
        return array.dictionary_encode() if encode else array
    return change


def _bytes_with_first(raw):
    """A text column change: the text as bytes (not marked as text), its first value ``raw`` bytes."""
    return lambda c: pa.array([raw] + [x.encode() for x in c.cast(pa.string()).to_pylist()[1:]], pa.binary())


def _numeric_text_with(bad, k):
    """A number column change: written as text, ``bad`` at row ``k``, an empty value just before it."""
    def change(column):
        values = column.cast(pa.string()).to_pylist()
        values[k - 1], values[k] = None, bad
        return pa.array(values, pa.string())
    return change


def _partition_file_also_holding(name, column, folder, value, kind=None):
    """The table ``name`` in hive partitions by ``column``, the files of the partition folder ``folder``
    also holding the column, with ``value`` in every row (of type ``kind``)."""
    def edit(p):
        _as_dataset(name, [column])(p)
        for file in (p / name / folder).iterdir():
            table = pq.ParquetFile(file).read()
            pq.write_table(table.append_column(column, pa.array([value] * table.num_rows, kind)), file)
    return edit


def _hidden_files(name):
    """Hidden files among the parts of the dataset folder ``name``, as file systems and copying tools
    leave them: a checksum file (not Parquet) and a stale copy of a part (its rows repeated)."""
    def edit(p):
        (p / name / ".part-00000.parquet.crc").write_bytes(b"crc\x00\x01not parquet")
        shutil.copy(p / name / "part-00001.parquet", p / name / ".part-00001.parquet")
    return edit


def _link_back_up(name, folder):
    """A symbolic link inside the partition folder ``folder`` of table ``name`` back up to the table's
    folder (a loop: a walk that followed it would meet the table again, at each turn)."""
    return lambda p: os.symlink("..", p / name / folder / "back")


def _text_dates(first):
    """A date column change: the dates written as YYYY-MM-DD text, the first one ``first``."""
    return lambda c: pa.array([first] + [None if d is None else d.isoformat() for d in c.to_pylist()[1:]])


def _every_day(p):
    """The calendar of every day from its first to its last, as a vendor's trading calendar kept with
    the days the exchange was closed."""
    days = pq.read_table(p / "calendar.parquet").column("date").to_pylist()
    every = [days[0] + datetime.timedelta(k) for k in range((days[-1] - days[0]).days + 1)]
    pq.write_table(pa.table({"date": pa.array(every, pa.date32())}), p / "calendar.parquet")


def _where(table, ids, day):
    """The rows of ``table`` (with order_book_id and date) of the stocks ``ids`` on ``day``."""
    pc = pa.compute
    return pc.and_(pc.equal(table.column("date"), pa.scalar(day, pa.date32())),
                   pc.is_in(table.column("order_book_id").cast(pa.string()), pa.array(ids)))


def _bar(column, value, ids=("000001.XSHE",), day=datetime.date(2020, 1, 7)):
    """A prices change: ``column`` of the bars of ``ids`` on ``day`` set to ``value``."""
    def change(t):
        return _column(column, lambda c: pa.compute.if_else(_where(t, list(ids), day), pa.scalar(value, c.type),
                                                            c))(t)
    return lambda p: _rewrite(p, "prices.parquet", change)


def _stock_volumes(value):
    """A prices change: every stock's volume ``value`` (0 or empty), the indexes' kept."""
    def change(t):
        index = pa.compute.is_in(t.column("order_book_id").cast(pa.string()), pa.array(INDEXES))
        return _column("volume", lambda c: pa.compute.if_else(index, c, pa.scalar(value, pa.float64())))(t)
    return lambda p: _rewrite(p, "prices.parquet", change)


def _nested_partitions(name, outer, inner):
    """The table ``name`` in hive partitions by ``outer``, each holding a folder that names ``outer``
    again with the value ``inner``."""
    def edit(p):
        _as_dataset(name, [outer])(p)
        for folder in (p / name).iterdir():
            if folder.is_dir():
                nested = folder / "{}={}".format(outer, inner)
                nested.mkdir()
                for file in folder.glob("*.parquet"):
                    os.replace(file, nested / file.name)
    return edit


def _partitions_also_holding(name, column, kind=None, spelt=None):
    """The table ``name`` in hive partitions by ``column``, each file holding the column too, with the
    value its folder gives (an export by stock moved into hive folders by hand), read from the folder's
    text as ``kind`` (None: text); ``spelt``: the folders renamed, their value spelt ``spelt(value)``."""
    def edit(p):
        _as_dataset(name, [column])(p)
        for folder in (p / name).iterdir():
            if folder.is_dir():
                value = folder.name.split("=", 1)[1]
                for file in folder.iterdir():
                    table = pq.read_table(file)
                    values = pa.array([value] * table.num_rows)
                    pq.write_table(table.append_column(column, values if kind is None else values.cast(kind)), file)
                if spelt is not None:
                    os.replace(folder, folder.with_name("{}={}".format(column, spelt(value))))
    return edit


def _varint(n):
    out = bytearray()
    while True:
        out.append((n & 0x7F) | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not n:
            return bytes(out)


def _footer_counting_one_more(path):
    """A file's footer made to count one row more than its data holds (a file patched by a tool, or
    damaged), the data left as it is."""
    data = bytearray(path.read_bytes())
    start = len(data) - 8 - int.from_bytes(data[-8:-4], "little")
    have = pq.read_metadata(path).num_rows
    # The file's num_rows: field 3 (i64, zigzag varint) after the schema list, before the row groups
    # that count their own rows in the same form.
    old, new = b"\x16" + _varint(2 * have), b"\x16" + _varint(2 * (have + 1))
    assert len(old) == len(new) and have > 1000
    at = data.index(old, start)
    data[at:at + len(old)] = new
    path.write_bytes(bytes(data))
    assert pq.read_metadata(path).num_rows == have + 1


def _footer_damaged(path):
    """A file whose footer its reader cannot parse: a byte it does not know, which the reader's own
    error quotes with a newline."""
    data = bytearray(path.read_bytes())
    start = len(data) - 8 - int.from_bytes(data[-8:-4], "little")
    data[start:start + 12] = b"\n\x0e" * 6
    path.write_bytes(bytes(data))


def _twice(name, column):
    """A table change: ``column`` held twice by the file."""
    def edit(p):
        t = pq.read_table(p / name)
        pq.write_table(pa.Table.from_arrays(t.columns + [t.column(column)], names=t.column_names + [column]),
                       p / name)
    return edit


def _set_at(k, value):
    """A column change: its value at row ``k`` set to ``value``, the column's kind kept."""
    def change(column):
        values = column.to_pylist()
        values[k] = value
        return pa.array(values, column.type)
    return change


def _plus_rows(*rows):
    """A table change: rows added at its end, each the table's first row with the values given (records
    that a vendor's export adds out of order)."""
    return lambda t: pa.concat_tables([t] + [pa.table({
        c: pa.array([row.get(c, t.column(c)[0].as_py())], t.schema.field(c).type) for c in t.column_names})
        for row in rows])


# An ex_cum_factor of 0 on a Saturday (it holds from the Monday), after a good one on the Friday before.
ZERO_FACTOR = (dict(order_book_id="000001.XSHE", ex_date=datetime.date(2020, 6, 12), ex_cum_factor=1.1),
               dict(order_book_id="000001.XSHE", ex_date=datetime.date(2020, 6, 13), ex_cum_factor=0.0))


def _backwards(t):
    """A table change: the rows in reverse order."""
    return t.take(np.arange(t.num_rows)[::-1])


def _damaged_part(name, rows):
    """The table ``name`` as a folder of two files, the second of ``rows`` rows with a footer that counts
    one row more."""
    def edit(p):
        _files(name, _keep, lambda t: t.slice(0, rows))(p)
        _footer_counting_one_more(p / name / "part-1.parquet")
    return edit


def _in_row_groups(name):
    """The table ``name`` written in row groups of about a third of its rows each (a dictionary-encoded
    column, such as the sample's ids, is then read as one chunk per group)."""
    def edit(p):
        table = pq.read_table(p / name)
        pq.write_table(table, p / name, row_group_size=max(1, -(-table.num_rows // 3)))
        assert table.num_rows < 2 or pq.read_metadata(p / name).num_row_groups > 1
    return edit


def _timestamps(unit):
    """A date column change: the dates as timestamps of ``unit``."""
    return lambda c: c.cast(pa.timestamp(unit))


@pytest.mark.parametrize("breakage, culprit, a_store", [
    (lambda p: shutil.rmtree(p), "no such directory", False),
    (lambda p: os.remove(p / "meta.json"), "meta.json", False),
    (lambda p: (p / "meta.json").write_text('{"format": "other"}'), "meta.json", True),
    (_meta('{"format": "wexmoor", "format_version": 99}'), "format_version", True),
    # mended: true was read as the version 1
    (_meta('{"format": "wexmoor", "format_version": true}'), '"format_version" must be an integer, got true', True),
    (_meta('{"format": "wexmoor", "format_version": 1.0}'), '"format_version" must be an integer, got 1.0', True),
    (_meta('{"format": "wexmoor", "format_version": "1"}'), '"format_version" must be an integer, got "1"', True),
    (lambda p: os.remove(p / "prices.parquet"), "prices.parquet", True),
    (lambda p: os.remove(p / "calendar.parquet"), "calendar.parquet", True),
    (lambda p: os.remove(p / "shares.parquet"), "shares.parquet", True),  # listed in meta.json
    # mended: json's RecursionError went through bare
    (lambda p: (p / "meta.json").write_text("[" * 100000 + "]" * 100000), "meta.json.*nested too deeply", True),
    # mended: a sparse 8 GB meta.json was read whole, a bare MemoryError
    (lambda p: os.truncate(p / "meta.json", 8 << 30),
     "meta.json: is 8,589,934,592 bytes, more than the 1,048,576 bytes a meta.json may hold", True),
    # mended: a required table as a folder was "file missing"; one that is no table is said to be so
    (_replace_with("prices.parquet", os.mkdir), "prices.parquet: is a folder that holds no Parquet files", True),
    (_replace_with("prices.parquet", os.mkfifo), "prices.parquet: is not a regular file or a folder of Parquet", True),
    (_replace_with("shares.parquet", lambda q: os.symlink(q.with_name("gone.parquet"), q)),
     "shares.parquet: is a symbolic link to .*gone.parquet, which does not exist", True),
    # mended: a bare ValueError ("embedded null byte")
    (_meta('{"format": "wexmoor", "format_version": 1, "tables": ["prices.parquet\\u0000x"]}'),
     r'meta\.json: "tables" must name files of the store\'s folder, got "prices\.parquet\\u0000x"', True),
    # "", "." and ".." name the store's folder or the one above it, which hold files: they passed for tables
    *[(_meta('{"format": "wexmoor", "format_version": 1, "tables": ["%s"]}' % name),
       r'meta\.json: "tables" must name files of the store\'s folder, got "%s"' % re.escape(name), True)
      for name in ("", ".", "..")],
])
def test_store_problems_found_at_init(copy, breakage, culprit, a_store):
    breakage(copy)
    with pytest.raises(wexmoor.StoreError, match=culprit) as info:
        wexmoor.init(copy)
    message = str(info.value)
    assert str(copy) in message and store.FORMAT_DESCRIPTION in message
    # a problem inside a store (the user's own, say) is not answered with a sample market
    assert ("wexmoor-build-sample" in message) is not a_store


def test_a_meta_json_that_is_no_regular_file_is_refused_without_blocking(copy):
    # opening a FIFO for reading waits for a writer: in a child process, so that a fault fails
    os.remove(copy / "meta.json")
    os.mkfifo(copy / "meta.json")
    script = ("import sys, wexmoor\n"
              "try:\n    wexmoor.init(sys.argv[1])\n"
              "except wexmoor.StoreError as e:\n    print(e)")
    out = subprocess.run([sys.executable, "-c", script, str(copy)], capture_output=True, text=True, timeout=60)
    assert "meta.json" in out.stdout and "is not a regular file" in out.stdout, out.stderr


def test_a_meta_json_of_the_largest_size_allowed_opens(copy):
    text = MINIMAL_META + "\n"
    (copy / "meta.json").write_text(text + " " * (placement.META_LIMIT - len(text)))
    assert os.path.getsize(copy / "meta.json") == 1 << 20
    wexmoor.init(copy)
    with open(copy / "meta.json", "a") as fh:
        fh.write(" ")
    with pytest.raises(wexmoor.StoreError, match="is 1,048,577 bytes, more than the 1,048,576 bytes"):
        wexmoor.init(copy)


def test_errors_name_the_format_description_shipped_with_the_package():
    """Mended: the errors named docs/data-format.md, which an installed package (a wheel) has not."""
    with open(store.FORMAT_DESCRIPTION, encoding="utf-8") as fh:
        assert os.path.isabs(store.FORMAT_DESCRIPTION) and fh.readline() == "# wexmoor data format\n"
    shipped = [f for f in importlib.metadata.files("zorbel") if f.as_posix() == "wexmoor/data-format.md"]
    assert len(shipped) == 1
    if os.path.samefile(shipped[0].locate().parent, os.path.dirname(wexmoor.__file__)):  # the installed wexmoor
        assert os.path.samefile(shipped[0].locate(), store.FORMAT_DESCRIPTION)


def _price():
    return wexmoor.get_price(["000001.XSHE"], "2020-01-01", "2020-01-31")


def _industry():
    return wexmoor.get_instrument_industry(["000001.XSHE"])


def _market_cap():
    return wexmoor.get_factor(["000001.XSHE"], "market_cap", "2019-01-01", "2019-01-31")


def _revenue():
    return wexmoor.get_factor(["000001.XSHE"], "revenue", "2019-01-01", "2019-01-31")


def _style():
    return wexmoor.get_style_factor_exposure(["000001.XSHE"], "2020-01-02", "2020-01-31")


def _st_days():
    return wexmoor.client.get_client().execute("get_st_days", ["000220.XSHE"], 20200101, 20201231)


def _engine(field):
    """The engine's frame of a price field (read through ``get_price.tables``)."""
    from zorbel import Factor
    from zorbel.engine_v2 import execute_factor
    return execute_factor(Factor(field), ["000001.XSHE"], "2020-01-02", "2020-01-31")


@pytest.mark.parametrize("breakage, culprit, read", [
    (lambda p: (p / "prices.parquet").write_bytes(b"not parquet"), "prices.parquet.*Parquet", _price),
    (lambda p: _rewrite(p, "prices.parquet", lambda t: t.drop_columns(["close"])),
     "prices.parquet.*'close'", _price),
    (lambda p: _rewrite(p, "prices.parquet", lambda t: t.set_column(
        1, "date", pa.array(np.where(np.arange(len(t)) == 5, 18266, t.column("date").cast(pa.int32())
                                     .to_numpy()).astype(np.int32), pa.int32()).cast(pa.date32()))),
     "prices.parquet.*2020-01-05.*calendar", _price),
    (lambda p: _rewrite(p, "prices.parquet", lambda t: t.set_column(
        0, "order_book_id", pa.array(["999999.XSHG"] + t.column("order_book_id").cast(pa.string())
                                     .to_pylist()[1:]))), "999999.XSHG.*instruments", _price),
    (lambda p: _rewrite(p, "prices.parquet", lambda t: pa.concat_tables([t, t.slice(0, 1)])),
     "two rows", _price),
    (lambda p: _rewrite(p, "instruments.parquet", lambda t: t.drop_columns(["listed_date"])),
     "instruments.parquet.*listed_date", _price),
    # Mended: a store converted from a vendor's export with a record repeated was read, one of the
    # rows silently holding (a post-adjusted close of 61.4 where it is about 11.6).
    (lambda p: _append(p, "ex_factors.parquet",
                       dict(order_book_id="000001.XSHE", ex_date=datetime.date(2020, 6, 10), ex_cum_factor=1.2),
                       dict(order_book_id="000001.XSHE", ex_date=datetime.date(2020, 6, 10), ex_cum_factor=6.3)),
     r"ex_factors\.parquet: two rows for 000001\.XSHE on ex_date 2020-06-10;", _price),
    (lambda p: _append(p, "industries.parquet", dict(order_book_id="000001.XSHE", source="citics_2019",
                                                     start_date=None, first_industry_name="非银行金融")),
     r"industries\.parquet: two rows for 000001\.XSHE under source 'citics_2019' without a start_date;", _industry),
    (lambda p: _append(p, "industries.parquet", *[dict(order_book_id="000001.XSHE", source="sws",
                                                       start_date=datetime.date(2020, 3, 2), first_industry_name=name)
                                                  for name in ("银行", "非银金融")]),
     r"industries\.parquet: two rows for 000001\.XSHE under source 'sws' from start_date 2020-03-02;", _industry),
    # Mended: a repeated share count (x10 here) made market_cap ten times too large, and a repeated
    # report replaced the field's value, the file's row order choosing which.
    (lambda p: _append(p, "shares.parquet", dict(total_shares=169230800000.0)),
     r"shares\.parquet: two rows for 000001\.XSHE on date 2019-01-02;", _market_cap),
    (lambda p: _append(p, "fundamentals.parquet", dict(revenue=1.0)),
     r"fundamentals\.parquet: two rows for 000001\.XSHE on info_date 2017-04-23 and end_date 2017-03-31;",
     _revenue),
    # Mended: columns of the wrong kind were read as numbers (a bool close as 1.0 and 0.0), and a
    # documented column left out answered NaN on every day.
    (_set("prices.parquet", "close", lambda c: pa.compute.greater(c, 10.0)),
     r"prices\.parquet: column 'close' must hold numbers, got bool;", _price),
    (_set("shares.parquet", "total_shares", lambda c: pa.array(["many"] * len(c))),
     r"shares\.parquet: column 'total_shares' must hold numbers, got string \('many' is not a number\);", _market_cap),
    (_set("industries.parquet", "first_industry_name", lambda c: pa.array([True] * len(c))),
     r"industries\.parquet: column 'first_industry_name' must hold text, got bool;", _industry),
    (lambda p: _rewrite(p, "style_exposures.parquet", lambda t: t.drop_columns(["beta"])),
     r"style_exposures\.parquet: column\(s\) 'beta' missing;", _style),
    (lambda p: _rewrite(p, "fundamentals.parquet", lambda t: t.drop_columns(["end_date"])),
     r"fundamentals\.parquet: column\(s\) 'end_date' missing;", _revenue),
    # Mended: with meta.json listing no tables, an optional table that is not a file was absent.
    (_minimal(_replace_with("ex_factors.parquet", os.mkdir)),
     r"ex_factors\.parquet: is a folder that holds no Parquet files", _price),
    (_minimal(_replace_with("st.parquet", os.mkfifo)),
     r"st\.parquet: is not a regular file or a folder of Parquet files", _st_days),
    # Mended: a folder's files were cast to its first file's schema: a later file's bools passed for
    # numbers, its integers for names, a column it lacks was read as nulls (every day suspended), and
    # a later file's wrong kind named neither the file nor the column.
    (_files("prices.parquet", _keep, _column("close", lambda c: pa.compute.greater(c, 10.0))),
     r"prices\.parquet/part-1\.parquet: column 'close' must hold numbers, got bool;", _price),
    (_files("instruments.parquet", _keep, _column("symbol", lambda c: pa.array(range(len(c))))),
     r"instruments\.parquet/part-1\.parquet: column 'symbol' must hold text, got int64;", _price),
    (_files("prices.parquet", _keep, _without("volume")), r"prices\.parquet/part-1\.parquet: column\(s\) 'volume' missing;",
     _price),
    (_files("shares.parquet", _keep, _without("total_shares")),
     r"shares\.parquet/part-1\.parquet: column\(s\) 'total_shares' missing;", _market_cap),
    (_files("instruments.parquet", _keep, _without("listed_date")),
     r"instruments\.parquet/part-1\.parquet: column\(s\) 'listed_date' missing;", _price),
    (_files("shares.parquet", _keep, _column("total_shares", lambda c: pa.array([datetime.date(2020, 1, 2)] * len(c)))),
     r"shares\.parquet/part-1\.parquet: column 'total_shares' must hold numbers, got date32\[day\];", _market_cap),
    # Mended: a required column of nulls only (pandas writes a column of None as type null) was read
    # as empty values: every day suspended, market_cap NaN.
    (_set("prices.parquet", "volume", _nulls()), r"prices\.parquet: column 'volume' holds only empty values;", _price),
    (_set("prices.parquet", "volume", _nulls(pa.float64())), r"prices\.parquet: column 'volume' holds only empty values;",
     _price),
    (_set("shares.parquet", "total_shares", _nulls()), r"shares\.parquet: column 'total_shares' holds only empty values;",
     _market_cap),
    # Mended: members unknown to instruments.parquet (a trailing blank) gave an empty index
    (_set("index_components.parquet", "order_book_id", lambda c: pa.array([x + " " for x in c.to_pylist()])),
     r"index_components\.parquet: order_book_id '\d{6}\.XSH[EG] ' is not in instruments\.parquet;",
     lambda: wexmoor.index_components("000300.XSHG")),
    # Mended: "got large_string", without the value
    (_set("instruments.parquet", "listed_date", lambda c: pa.array(
        ["2019-13-01"] + [None if d is None else d.isoformat() for d in c.to_pylist()[1:]], pa.large_string())),
     r"instruments\.parquet: column 'listed_date' holds '2019-13-01', which is not a date", _price),
    # Mended: a calendar in another row order (the files of a folder in name order) was refused
    (lambda p: _rewrite(p, "calendar.parquet", lambda t: pa.concat_tables([t, t.slice(5, 1)])),
     r"calendar\.parquet: the day 2019-01-09 is listed twice;", wexmoor.get_latest_trading_date),
    # a documented column of the wrong kind is refused whichever column a call reads
    (lambda p: _rewrite(p, "prices.parquet", lambda t: t.select(
        ["close"] + [c for c in t.column_names if c != "close"]).set_column(0, "close", pa.compute.greater(
            t.column("close"), 10.0))),
     r"prices\.parquet: column 'close' must hold numbers, got bool;",
     lambda: wexmoor.get_price(["000001.XSHE"], "2020-01-01", "2020-01-31", fields="open")),
    (_set("style_exposures.parquet", "beta", lambda c: pa.compute.greater(c, 0.0)),
     r"style_exposures\.parquet: column 'beta' must hold numbers, got bool;",
     lambda: wexmoor.get_style_factor_exposure(["000001.XSHE"], "2020-01-02", "2020-01-31", factors=["size"])),
    (_set("factors_daily.parquet", "pe_ratio", lambda c: pa.compute.greater(c, 10.0)),
     r"factors_daily\.parquet: column 'pe_ratio' must hold numbers, got bool;",
     lambda: wexmoor.get_factor(["000001.XSHE"], "pb_ratio", "2020-01-02", "2020-01-31")),
    # ... in a later file of a folder too, whichever column a call reads
    (_files("prices.parquet", _keep, _column("close", lambda c: pa.compute.greater(c, 10.0))),
     r"prices\.parquet/part-1\.parquet: column 'close' must hold numbers, got bool;",
     lambda: wexmoor.get_price(["000001.XSHE"], "2020-01-01", "2020-01-31", fields=["open"])),
    # ... in a column that the table's loading does not read
    (_files("prices.parquet", _keep, _column("high", lambda c: pa.compute.greater(c, 10.0))),
     r"prices\.parquet/part-1\.parquet: column 'high' must hold numbers, got bool;",
     lambda: wexmoor.get_price(["000001.XSHE"], "2020-01-01", "2020-01-31", fields=["open"])),
    (_files("factors_daily.parquet", _keep, _column("pe_ratio", lambda c: pa.compute.greater(c, 10.0))),
     r"factors_daily\.parquet/part-1\.parquet: column 'pe_ratio' must hold numbers, got bool;",
     lambda: wexmoor.get_factor(["000001.XSHE"], "pb_ratio", "2020-01-02", "2020-01-31")),
    # bools are flags only in a column of the store's own: round_lot is a number
    (_set("instruments.parquet", "round_lot", lambda c: pa.compute.greater(c, 100)),
     r"instruments\.parquet: column 'round_lot' must hold numbers, got bool;", _price),
    # an empty date where the column allows none: a spell without a start would make every day ST
    (_set("st.parquet", "start_date", _empty_at(0)), r"st\.parquet: column 'start_date' .*empty", _st_days),
    (_set("prices.parquet", "date", _empty_at(7)), r"prices\.parquet: column 'date' .*empty", _price),
    (_set("calendar.parquet", "date", _empty_at(5)), r"calendar\.parquet: column 'date' .*empty",
     wexmoor.get_latest_trading_date),
    # a file that holds the column its partition folder gives, with another value
    (_partition_file_also_holding("prices.parquet", "order_book_id", "order_book_id=000001.XSHE", "000097.XSHE"),
     r"prices\.parquet/order_book_id=000001\.XSHE/[^/]+\.parquet: .*'order_book_id'", _price),
    # text stored as bytes that are no UTF-8 (a name in GBK, an id with a Latin-1 no-break space)
    (_set("instruments.parquet", "symbol", _bytes_with_first("天川银行".encode("gbk"))),
     r"instruments\.parquet: column 'symbol' holds " + re.escape(repr("天川银行".encode("gbk"))), _price),
    (_set("prices.parquet", "order_book_id", _bytes_with_first(b"000001.XSHE\xa0")),
     r"prices\.parquet: column 'order_book_id' holds " + re.escape(repr(b"000001.XSHE\xa0")), _price),
    # the unknown id named is the one in the file, wherever its row (not the first one)
    (_set("industries.parquet", "order_book_id", _value_at(-1, "000002.XSHE")),
     r"industries\.parquet: order_book_id '000002\.XSHE' is not in instruments\.parquet;", _industry),
    (_set("prices.parquet", "order_book_id", _value_at(1000, "000002.XSHE", encode=True)),
     r"prices\.parquet: order_book_id '000002\.XSHE' is not in instruments\.parquet;", _price),
    # the first value of text that is no number, far into the column and after an empty one
    (_set("prices.parquet", "close", _numeric_text_with("many", 5000)),
     r"prices\.parquet: column 'close' must hold numbers, got string \('many' is not a number\);", _price),
    # Mended: text dates were read with rollover (2021-02-29 as 2021-03-01), a blank before them and
    # single-digit months and days accepted
    *[(_set("instruments.parquet", "listed_date", _text_dates(text)),
       r"instruments\.parquet: column 'listed_date' holds {}, which is not a date".format(re.escape(repr(text))),
       _price) for text in ("2021-02-29", " 2020-01-02", "2020-1-5", "2020-01-02 00:00:00", "0000-00-00 ",
                            "2019-01-03\n")],
    (_set("calendar.parquet", "date", _text_dates("2020-04-31")),
     r"calendar\.parquet: column 'date' holds '2020-04-31', which is not a date", wexmoor.get_latest_trading_date),
    # Mended: dates in other digits than ASCII ones (full-width, Arabic-Indic) were read as dates
    *[(_set(name, column, _text_dates(text)),
       r"{}: column '{}' holds {}, which is not a date".format(re.escape(name), column, re.escape(repr(text))), read)
      for name, column, read in [("instruments.parquet", "listed_date", _price),
                                 ("st.parquet", "end_date", _st_days),
                                 ("calendar.parquet", "date", wexmoor.get_latest_trading_date)]
      for text in ("\uff12\uff10\uff12\uff10-01-02", "\u0662\u0660\u0661\u0660-05-04")],
    # "0000-00-00" (none) in the calendar, whose dates are never empty, is no date (and no empty one)
    (_set("calendar.parquet", "date", _text_dates("0000-00-00")),
     r"calendar\.parquet: column 'date' holds '0000-00-00', which is not a date", wexmoor.get_latest_trading_date),
    # Mended: a bar is a trade or a suspended day: a negative volume was dropped as a suspended day, a
    # trade without a close read as NaN prices, a store where no stock has a volume made every stock
    # suspended on every day
    (_bar("volume", -100.0), r"prices\.parquet: column 'volume' holds -100\.0 for 000001\.XSHE on 2020-01-07;",
     _price),
    (_bar("volume", -np.inf), r"prices\.parquet: column 'volume' holds -inf for 000001\.XSHE on 2020-01-07;",
     _price),
    (_bar("close", None), r"prices\.parquet: the bar of 000001\.XSHE on 2020-01-07 has a volume and no close;",
     _price),
    (_files("prices.parquet", _keep, _keep, _column("close", _empty_at(3))),
     r"prices\.parquet/part-2\.parquet: the bar of \S+ on \S+ has a volume and no close;", _price),
    *[(_stock_volumes(value), r"prices\.parquet: column 'volume' holds no volume for any stock", _price)
      for value in (0.0, None)],
    # Mended: a trade's close of 0, below 0 or infinite was read (a market_cap of 0 or below 0 followed)
    *[(_bar("close", value), r"prices\.parquet: the bar of 000001\.XSHE on 2020-01-07 has a volume and a close of "
       r"{};".format(re.escape(repr(value))), _price) for value in (-5.0, 0.0, np.inf, -np.inf)],
    # a traded bar on a day the exchange was closed stays refused (one without a trade is left out)
    (lambda p: _append(p, "prices.parquet", {"order_book_id": "000001.XSHE", "date": datetime.date(2020, 1, 4),
                                             "volume": 100.0}),
     r"prices\.parquet: the row of 000001\.XSHE on 2020-01-04 is dated on a day that is not in calendar\.parquet;",
     _price),
    # Mended: a required price column under another name was an unknown field to the calls that ask for
    # it ("unknown price field(s) 'volume'; available: ..., vol", or no answer at all from get_factor);
    # each call names the file, the column and the near name
    *[(lambda p, column=column, spelt=spelt: _rewrite(p, "prices.parquet", _renamed(column, spelt)),
       r"prices\.parquet: column\(s\) '{}' missing \(did you mean {}\?\);".format(column, re.escape(repr(spelt))),
       lambda column=column, read=read: read(column))
      for column, spelt in [("volume", "vol"), ("close", "Close"), ("close", "close ")]
      for read in [lambda column: _price(),
                   lambda column: wexmoor.get_price(["000001.XSHE"], "2020-01-01", "2020-01-31", fields=[column]),
                   lambda column: wexmoor.get_factor(["000001.XSHE"], column, "2020-01-01", "2020-01-31"),
                   lambda column: wexmoor.get_all_factor_names(),
                   lambda column: _engine(column)]],
    # ... in one file of a folder, told by the footers alone
    (_files("prices.parquet", _keep, _renamed("volume", "vol")),
     r"prices\.parquet/part-1\.parquet: column\(s\) 'volume' missing \(did you mean 'vol'\?\);",
     wexmoor.get_all_factor_names),
    # ... and in any table; a market value asked for without the share counts' required column had no
    # answer and no error
    (lambda p: _rewrite(p, "shares.parquet", _renamed("total_shares", "TotalShares")),
     r"shares\.parquet: column\(s\) 'total_shares' missing \(did you mean 'TotalShares'\?\);",
     lambda: wexmoor.get_factor(["000001.XSHE"], "market_cap", "2020-01-01", "2020-01-31")),
    (lambda p: _rewrite(p, "instruments.parquet", _renamed("listed_date", "list_date")),
     r"instruments\.parquet: column\(s\) 'listed_date' missing \(did you mean 'list_date'\?\);", _price),
    # a file that holds a stock's bars must hold its open, high and low (an index's bars need none)
    (_files("prices.parquet", _keep, _without("open")), r"prices\.parquet/part-1\.parquet: column\(s\) 'open' missing;",
     _price),
    # Mended: prices without a bar of any stock (no rows, an index's only) opened, every stock suspended
    # on every day until the engine failed far away
    *[(lambda p, keep=keep: _rewrite(p, "prices.parquet", keep),
       r"prices\.parquet: holds no bar of any stock \(every stock would be suspended on every day\);", _price)
      for keep in (_no_rows, _index_rows)],
    # Mended: a calendar of every day was read: a Saturday a trading day, weekend rows of NaN, a factor
    # study failing with "no close for any stock"
    (_every_day, r"calendar\.parquet: lists 2019-01-05, a Saturday on which no instrument traded; the calendar "
     r"lists trading days only", lambda: wexmoor.is_trading_date("2020-01-06")),
    # ... also beside a vendor's bars of volume 0 on the closed days (no trade: left out of the prices)
    (lambda p: (_every_day(p), _append(p, "prices.parquet", {"date": datetime.date(2019, 1, 5), "volume": 0.0})),
     r"calendar\.parquet: lists 2019-01-05, a Saturday on which no instrument traded;", wexmoor.get_latest_trading_date),
    (_files("calendar.parquet", _keep, lambda t: pa.concat_tables([t, pa.table({"date": pa.array(
        [datetime.date(2020, 3, 1)])})])),
     r"calendar\.parquet/part-1\.parquet: lists 2020-03-01, a Sunday on which no instrument traded;",
     wexmoor.get_latest_trading_date),
    # Mended: a required column without a value in one file of a folder was read as NaN there (where
    # the page lets no row's value be empty: a stock's prices, a share count)
    *[(_files(name, _keep, _column(column, _nulls(kind)), _keep),
       r"{}/part-1\.parquet: column '{}' holds only empty values;".format(re.escape(name), column), read)
      for name, column, read in [("prices.parquet", "open", _price), ("prices.parquet", "low", _price),
                                 ("shares.parquet", "total_shares", _market_cap)]
      for kind in (None, pa.float64())],
    # ... the file named whatever order the files come in (part-1 holds the first rows)
    (_files_backwards("prices.parquet", _column("open", _nulls(pa.float64())), _keep),
     r"prices\.parquet/part-1\.parquet: column 'open' holds only empty values;", _price),
    # Mended: an empty value in a file under a hive folder that gives a value was taken to agree with
    # it (an ST spell that never ends), and a timestamp of another day (a date is compared as a day)
    (_partition_file_also_holding("st.parquet", "end_date", "end_date=2020-04-20", None, pa.date32()),
     r"st\.parquet/end_date=2020-04-20/[^/]+\.parquet: column 'end_date' holds None, while the folder it lies in "
     r"gives end_date=2020-04-20;", _st_days),
    (_partition_file_also_holding("index_components.parquet", "date", "date=2019-06-17",
                                  datetime.datetime(2019, 6, 18), pa.timestamp("ms")),
     r"index_components\.parquet/date=2019-06-17/[^/]+\.parquet: column 'date' holds "
     r"datetime\.datetime\(2019, 6, 18, 0, 0\), while the folder it lies in gives date=2019-06-17;",
     lambda: wexmoor.index_components("000300.XSHG")),
    # ... and a folder whose text is no day agrees with no date
    (lambda p: (_partition_file_also_holding("index_components.parquet", "date", "date=2019-06-17",
                                             datetime.date(2019, 6, 17), pa.date32())(p),
                os.replace(p / "index_components.parquet" / "date=2019-06-17", p / "index_components.parquet" / "date=foo")),
     r"index_components\.parquet/date=foo/[^/]+\.parquet: column 'date' holds datetime\.date\(2019, 6, 17\), while "
     r"the folder it lies in gives date=foo;", lambda: wexmoor.index_components("000300.XSHG")),
    # Mended: a column of text in the prices was a field that made get_price with its default fields
    # fail; it is no field, and a call that asks for it is refused naming it (numeric text too: a column
    # of the store's own is told by its kind)
    *[(lambda p, name=name, column=column, make=make: _rewrite(p, name, _with_column(column, make)),
       r"{}: column '{}' is of type string, not numbers, and is no field".format(re.escape(name), column),
       lambda column=column, read=read: read(column))
      for column, make in [("ts_code", lambda t: t.column("order_book_id").cast(pa.string())),
                           ("trade_status", lambda t: pa.array(["1"] * t.num_rows))]
      for name, read in [
          ("prices.parquet", lambda column: wexmoor.get_price(["000001.XSHE"], "2020-01-01", "2020-01-31",
                                                              fields=["close", column])),
          ("prices.parquet", lambda column: wexmoor.get_factor(["000001.XSHE"], ["close", column], "2020-01-01",
                                                               "2020-01-31")),
          ("factors_daily.parquet", lambda column: wexmoor.get_factor(["000001.XSHE"], column, "2020-01-01",
                                                                      "2020-01-31")),
          ("fundamentals.parquet", lambda column: wexmoor.get_factor(["000001.XSHE"], column, "2020-01-01",
                                                                     "2020-01-31"))]],
    # Mended: nested partition folders naming one column twice
    (_minimal(_nested_partitions("industries.parquet", "source", "sws")),
     r"industries\.parquet/source=\w+/source=sws: names the partition column 'source' a second time", _industry),
    # Mended: a file whose footer counts other rows than its data holds was taken for a rebuild
    (lambda p: _footer_counting_one_more(p / "prices.parquet"),
     r"prices\.parquet: the file is damaged: its footer counts ([\d,]+) rows and its data holds (?!\1)[\d,]+;", _price),
    # Mended: the reader's own words were printed as they are, here a control character and a newline
    (lambda p: _footer_damaged(p / "prices.parquet"),
     r"prices\.parquet: cannot be read as Parquet \([^\x00-\x1f]*\\x0e\\n\);", _price),
    # Mended: a bad ex_cum_factor named neither the file nor the value; a key repeated across two files
    # named one; a column held twice was "missing"
    (_set("ex_factors.parquet", "ex_cum_factor", lambda c: pa.array([-2.5] + c.to_pylist()[1:])),
     r"ex_factors\.parquet: column 'ex_cum_factor' holds -2\.5 for \S+ on ex_date \d{4}-\d\d-\d\d; it must be a "
     r"positive number;", _price),
    (_twice("prices.parquet", "close"), r"prices\.parquet: holds the column 'close' twice;", _price),
    # a factor of 0 would make every post-adjusted price 0; a volume of -1 (a vendor's "missing") is no
    # suspended day
    (lambda p: _rewrite(p, "ex_factors.parquet", _plus_rows(*ZERO_FACTOR)),
     r"ex_factors\.parquet: column 'ex_cum_factor' holds 0\.0 for 000001\.XSHE on ex_date 2020-06-13; it must be "
     r"a positive number;", _price),
    (_bar("volume", -1.0), r"prices\.parquet: column 'volume' holds -1\.0 for 000001\.XSHE on 2020-01-07;", _price),
    # each message names the file that holds the value (a later file of a folder), the counts of a damaged
    # footer in their places, and the row's own ex_date (a Saturday: the factor holds from the Monday)
    (_damaged_part("prices.parquet", 5000),
     r"prices\.parquet/part-1\.parquet: the file is damaged: its footer counts 5,001 rows and its data holds "
     r"5,000;", _price),
    (_files("ex_factors.parquet", _keep, _plus_rows(*ZERO_FACTOR)),
     r"ex_factors\.parquet/part-1\.parquet: column 'ex_cum_factor' holds 0\.0 for 000001\.XSHE on ex_date "
     r"2020-06-13;", _price),
    (lambda p: (_rewrite(p, "prices.parquet", _backwards),  # the later file holds the first rows by key
                _files("prices.parquet", _keep, _column("volume", _set_at(5, -1.0)))(p)),
     r"prices\.parquet/part-1\.parquet: column 'volume' holds -1\.0 for \S+ on \S+;", _price),
    (_files("prices.parquet", _keep, _keep, _column("order_book_id", _value_at(3, "000002.XSHE", encode=True))),
     r"prices\.parquet/part-2\.parquet: order_book_id '000002\.XSHE' is not in instruments\.parquet;", _price),
    (_files("instruments.parquet", _keep, _column("listed_date", _text_dates("2019-01-02")),
            _column("listed_date", _text_dates("2021-02-29"))),
     r"instruments\.parquet/part-2\.parquet: column 'listed_date' holds '2021-02-29', which is not a date", _price),
    (_files("shares.parquet", _keep, _column("total_shares", lambda c: c.cast(pa.string())),
            _column("total_shares", _numeric_text_with("many", 3))),
     r"shares\.parquet/part-2\.parquet: column 'total_shares' must hold numbers, got string \('many' is not a "
     r"number\);", _market_cap),
])
def test_malformed_tables_named_on_first_use(copy, breakage, culprit, read):
    breakage(copy)
    wexmoor.init(copy)
    with pytest.raises(wexmoor.StoreError, match=culprit) as info:
        read()
    assert str(copy) in str(info.value) and store.FORMAT_DESCRIPTION in str(info.value)


@pytest.mark.parametrize("name, key, read", [
    ("calendar.parquet", r"the day 2019-01-02 is listed twice", wexmoor.get_latest_trading_date),
    ("instruments.parquet", r"order_book_id '\S+' appears twice", _price),
    ("prices.parquet", r"two rows for \S+ on \S+", _price),
    ("shares.parquet", r"two rows for \S+ on date \S+", _market_cap),
    ("industries.parquet", r"two rows for \S+ under source '\w+' without a start_date", _industry),
])
def test_a_key_repeated_in_two_files_names_both(copy, name, key, read):
    """Mended: a key repeated in two files of a folder named one of them."""
    table = pq.read_table(copy / name)
    if name == "industries.parquet":  # one row per stock and source
        table = _unclassified(table)
    os.remove(copy / name)
    (copy / name).mkdir()
    half = table.num_rows // 2
    for k, part in enumerate([table.slice(0, half), table.slice(half), table.slice(0, 1)]):
        pq.write_table(part, copy / name / "part-{}.parquet".format(k))
    wexmoor.init(copy)
    with pytest.raises(wexmoor.StoreError) as info:
        read()
    folder = re.escape(str(copy / name))
    assert re.match(r"{}/part-0\.parquet: {} \(again in {}/part-2\.parquet\);".format(folder, key, folder),
                    str(info.value)), str(info.value)



def _answers():
    """What every table of the store answers for, read through the client's operations."""
    ids = list(wexmoor.all_instruments("CS").order_book_id)
    client = wexmoor.client.get_client()
    return {
        "instruments": wexmoor.all_instruments("CS"),
        "calendar": wexmoor.get_trading_dates("2019-01-01", "2020-12-31"),
        "prices": wexmoor.get_price(ids, "2019-01-01", "2020-12-31", adjust_type="post_volume", expect_df=True),
        "names": wexmoor.get_all_factor_names(),
        "pb_ratio": wexmoor.get_factor(ids, "pb_ratio", "2019-01-01", "2020-12-31", expect_df=True),
        "capital": wexmoor.get_factor(ids, "capital", "2019-01-01", "2020-12-31", expect_df=True),
        "shares": wexmoor.get_factor(ids, "market_cap", "2019-01-01", "2020-12-31", expect_df=True),
        "fundamentals": wexmoor.get_factor(ids, "revenue", "2019-01-01", "2020-12-31", expect_df=True),
        "factors_daily": wexmoor.get_factor(ids, "pe_ratio", "2019-01-01", "2020-12-31", expect_df=True),
        "style_exposures": wexmoor.get_style_factor_exposure(ids, "2020-06-01", "2020-06-30"),
        "index_components": wexmoor.index_components("000300.XSHG", start_date="2019-01-01", end_date="2020-12-31"),
        "industries": wexmoor.get_instrument_industry(ids, date="2020-12-31"),
        "st": client.execute("get_st_days", ids, 20190101, 20201231),
    }


@pytest.fixture(scope="module")
def sample_answers(sample_store):
    wexmoor.init(sample_store)
    return _answers()


TABLES = ["calendar", "instruments", "prices", "ex_factors", "shares", "fundamentals", "factors_daily",
          "style_exposures", "index_components", "industries", "st"]


@pytest.mark.parametrize("edit", [
    # Mended: a table written as a dataset folder was absent (unadjusted closes, no market caps) or,
    # for a required one, "file missing".
    *[pytest.param(_minimal(_as_dataset(name + ".parquet")), id=name + " as a dataset") for name in TABLES],
    pytest.param(_as_dataset("prices.parquet", ["order_book_id"]), id="prices in hive partitions"),
    pytest.param(_minimal(_as_dataset("ex_factors.parquet", ["order_book_id"])), id="ex_factors in hive partitions"),
    # Mended: a partition folder of empty values (__HIVE_DEFAULT_PARTITION__) raised a bare ArrowInvalid
    pytest.param(_minimal(_as_dataset("industries.parquet", ["start_date"])), id="industries by start_date"),
    pytest.param(_minimal(_as_dataset("st.parquet", ["end_date"])), id="st by end_date"),
    # Mended: its own "0000-00-00" (not delisted) was refused
    pytest.param(lambda p: pq.write_table(pa.Table.from_pandas(wexmoor.all_instruments(), preserve_index=False),
                                          p / "instruments.parquet"), id="instruments written from all_instruments()"),
    # numbers of other kinds than float64 are numbers
    pytest.param(_set("shares.parquet", "total_shares", lambda c: c.cast(pa.int64())), id="int64 shares"),
    pytest.param(_set("shares.parquet", "total_shares", lambda c: c.cast(pa.string())), id="numeric text"),
    pytest.param(_set("prices.parquet", "close", lambda c: c.cast(pa.float32()).cast(pa.float64())
                      .dictionary_encode()), id="dictionary-encoded close"),
    # repeats that change no answer
    pytest.param(lambda p: _append(p, "index_components.parquet", {}), id="a member listed twice"),
    pytest.param(lambda p: _append(p, "st.parquet", {}), id="an ST spell listed twice"),
    # two reports announced together are two keys: the later period holds
    pytest.param(lambda p: _append(p, "fundamentals.parquet", dict(
        info_date=datetime.date(2017, 8, 15), end_date=datetime.date(2017, 3, 31), revenue=1.0)),
        id="two reports announced together"),
    # hidden files in a folder are left out, as _SUCCESS is
    pytest.param(_minimal(_as_dataset("prices.parquet"), _hidden_files("prices.parquet")),
                 id="prices beside hidden files"),
    # a link back up to the table's folder is followed once: no loop, no file read twice
    pytest.param(_minimal(_as_dataset("prices.parquet", ["order_book_id"]),
                          _link_back_up("prices.parquet", "order_book_id=000001.XSHE")),
                 id="prices with a link back to its folder"),
    # Mended: files in hive folders that still hold the folder's column were refused
    pytest.param(_partitions_also_holding("prices.parquet", "order_book_id"), id="prices in hive folders, ids in files"),
    # ids as plain text (not dictionary-encoded), in long runs of one stock and in no order
    pytest.param(_set("prices.parquet", "order_book_id", lambda c: c.cast(pa.string())), id="plain text ids"),
    pytest.param(lambda p: _rewrite(p, "prices.parquet", lambda t: t.set_column(
        0, "order_book_id", t.column("order_book_id").cast(pa.string())).take(
            np.random.default_rng(1).permutation(t.num_rows))), id="plain text ids in no order"),
    # a file of several row groups: its columns read as several chunks
    *[pytest.param(_in_row_groups(name + ".parquet"), id=name + " in row groups") for name in TABLES],
    # Mended: hive date folders whose files hold the date as a timestamp at midnight were refused; a
    # file's values are compared with its folder's as they are read (a date as its day, a number as a
    # number: Spark spells a float folder round_lot=100.0)
    pytest.param(_partitions_also_holding("index_components.parquet", "date", pa.timestamp("ms")),
                 id="index_components in date folders, timestamps in files"),
    pytest.param(_partitions_also_holding("st.parquet", "end_date", pa.date32()), id="st in end_date folders"),
    pytest.param(_partitions_also_holding("instruments.parquet", "round_lot", pa.float64(),
                                          spelt=lambda v: v + ".0"),
                 id="instruments in round_lot=100.0 folders, numbers in files"),
    # Mended: a column of the store's own that holds no numbers (a vendor's ts_code, a trade_status of
    # numeric text, a date) was a field: listed by get_all_factor_names, and get_price with its default
    # fields failed. It is no field: every answer is the sample's
    *[pytest.param(lambda p, name=name, column=column, make=make: _rewrite(p, name, _with_column(column, make)),
                   id="{} with a {}".format(name, column)) for name, column, make in [
        ("prices.parquet", "ts_code", lambda t: t.column("order_book_id").cast(pa.string()).dictionary_encode()),
        ("prices.parquet", "trade_status", lambda t: pa.array(["1"] * t.num_rows, pa.large_string())),
        ("prices.parquet", "limit_day", lambda t: t.column("date")),
        ("factors_daily.parquet", "ts_code", lambda t: t.column("order_book_id").cast(pa.string())),
        ("fundamentals.parquet", "report_type", lambda t: pa.array(["q"] * t.num_rows))]],
    # Mended: a vendor's bar without a trade on a day the exchange was closed (a Saturday, New Year's
    # Day, a day before the calendar's first) was refused as off the calendar, while the calendar
    # refused the day as one without trades; such a bar, of a stock or an index, is left out
    pytest.param(lambda p: _append(p, "prices.parquet", *[
        dict(order_book_id=i, date=d, volume=v) for i, d, v in [
            ("000001.XSHE", datetime.date(2020, 1, 4), 0.0), ("000097.XSHE", datetime.date(2020, 1, 4), None),
            ("000300.XSHG", datetime.date(2020, 1, 1), 0.0), ("000905.XSHG", datetime.date(2018, 12, 29), None)]]),
        id="bars without a trade on closed days"),
    # Mended: a frame written with DataFrame.to_parquet after a sort stores its index,
    # __index_level_0__, which was a field (in get_price's default fields and the field list); the
    # keys stored as the index stay keys
    *[pytest.param(_by_pandas(name + ".parquet", lambda f: f.sort_values(list(f.columns[:2][::-1]))),
                   id=name + " sorted by pandas") for name in ("prices", "factors_daily", "fundamentals")],
    *[pytest.param(_by_pandas(name + ".parquet", lambda f, keys=keys: f.set_index(keys)),
                   id=name + " with its keys as the index")
      for name, keys in [("prices", ["order_book_id", "date"]), ("shares", ["order_book_id", "date"]),
                         ("calendar", ["date"])]],
])
def test_tables_in_every_form_answer_as_the_sample_does(edited_store, sample_answers, edit):
    edited_store(edit)
    _same_answers(_answers(), sample_answers, rtol=1e-6)  # a close narrowed to float32 above


def _answers_of(copy, tmp_path, *edits):
    """The answers of copies of the store, each edited by one of ``edits``."""
    answers = []
    for k, edit in enumerate(edits):
        path = tmp_path / "form{}".format(k)
        shutil.copytree(copy, path)
        edit(path)
        wexmoor.init(path)
        answers.append(_answers())
    return answers


def _same_answers(got, wanted, rtol=None):
    """The answers are the same: exactly, or within ``rtol``."""
    for name, want in wanted.items():
        if isinstance(want, (pd.DataFrame, pd.Series)):
            tolerance = dict(check_exact=False, rtol=rtol) if rtol else dict(check_exact=True)
            (pd.testing.assert_frame_equal if isinstance(want, pd.DataFrame) else pd.testing.assert_series_equal)(
                got[name], want, obj=name, **tolerance)
        else:
            assert got[name] == want, name


@pytest.mark.parametrize("name, plain, other", [
    # Mended: a folder was read with its first file's schema and every other file cast to it.
    ("factors_daily.parquet", (_without("pb_ratio"), _keep), None),  # a column only later files hold
    ("prices.parquet", (_without("total_turnover"), _keep), None),
    ("shares.parquet", (_column("total_shares", lambda c: c.cast(pa.float32())), _keep), None),  # narrowed
    ("prices.parquet", (_column("volume", lambda c: c.cast(pa.int32())), _column("volume", _first_above_int32)),
     None),
    ("instruments.parquet", (EMPTY, _keep, _keep), None),
    ("calendar.parquet", (_keep,) * 12, None),  # part-10 and part-11 come before part-2 by name
    ("prices.parquet", (_keep,) * 3 + (EMPTY,), None),
    # Mended: an empty (null) date column of type null was refused; an optional number of type null is NaN
    ("instruments.parquet", (_column("de_listed_date", _nulls(pa.date32())),),
     (_column("de_listed_date", _nulls()),)),
    ("st.parquet", (_column("end_date", _nulls(pa.date32())),), (_column("end_date", _nulls()),)),
    ("industries.parquet", (lambda t: _column("start_date", _nulls(pa.date32()))(_unclassified(t)),),
     (lambda t: _column("start_date", _nulls())(_unclassified(t)),)),
    ("shares.parquet", (_column("float_a_shares", _nulls(pa.float64())),), (_column("float_a_shares", _nulls()),)),
    # Mended: text stored as bytes (some writers do not mark it as text) was refused
    *[(table, (_keep,), (_column(column, _binary),)) for table, column in [
        ("instruments.parquet", "symbol"), ("instruments.parquet", "order_book_id"),
        ("index_components.parquet", "order_book_id"), ("industries.parquet", "first_industry_name")]],
    # dictionary-encoded text in a name column
    ("instruments.parquet", (_keep,), (_column("symbol", lambda c: c.dictionary_encode()),)),
    # Mended: an extra column of flags made get_price with its default fields fail; it reads as 1.0 and 0.0
    ("prices.parquet", (lambda t: t.append_column("is_limit_up", pa.compute.cast(
        pa.compute.greater(t.column("close"), 10.0), pa.float64())),),
     (lambda t: t.append_column("is_limit_up", pa.compute.greater(t.column("close"), 10.0)),)),
    # an empty exchange is the id's suffix (here in the rows of a second file)
    ("instruments.parquet", (_keep,), (_keep, _column("exchange", _nulls(pa.string())))),
    ("instruments.parquet", (_keep,), (_keep, _column("exchange", _nulls()))),
    # a file whose volumes are all empty holds suspended days (only a volume empty in every file is
    # refused): the store answers as without those bars
    *[("prices.parquet", (_keep, _no_rows, _keep), (_keep, _column("volume", _nulls(kind)), _keep))
      for kind in (None, pa.float64())],
    # a file of bars all suspended (volume 0, prices empty) holds no price, and is no damage (also beside
    # a file with an empty open in one of its bars, where the files' opens are counted one by one)
    *[("prices.parquet", (first, _no_rows, _keep), (first, _all_suspended, _keep))
      for first in (_keep, _column("open", _empty_at(3)))],
    # Mended: one file per instrument was refused where the page lets a row's value be empty: an index's
    # file of closes and volumes (an index's bars need no open, high or low), a stock's file without
    # exposures (a new listing: a missing exposure is NaN)
    *[(name, (_PerInstrument(_of(ids, _emptied(columns, kind))),), None)
      for name, ids, columns in [("prices.parquet", INDEXES, ("open", "high", "low")),
                                 ("style_exposures.parquet", ("000001.XSHE",), STYLE_FACTORS)]
      for kind in (None, pa.float64())],
    # ... and an index's file without those columns at all (a stock's file must hold them)
    ("prices.parquet", (_PerInstrument(_of(INDEXES, _emptied(("open", "high", "low")))),),
     (_PerInstrument(_of(INDEXES, lambda t: t.drop_columns(["open", "high", "low"]))),)),
    # dates as timestamps of another unit in each file: each file's dates read in their own unit
    ("prices.parquet", (_keep,), tuple(_column("date", _timestamps(unit)) for unit in ("ms", "us", "ns"))),
])
def test_a_table_in_another_form_answers_as_the_plain_one(copy, tmp_path, name, plain, other):
    """``plain`` writes the table as one file of the sample's kinds, ``other`` in the other form (None:
    the same rows as a folder of files, one per change)."""
    _same_answers(*_answers_of(copy, tmp_path, _one_file(name, *plain), _files(name, *(other or plain))))


@pytest.fixture(scope="module")
def large_files(tmp_path_factory):
    """Two stores of the same bars, of 274 stocks on the weekdays of four years: the prices as one file,
    and as a folder of three files of 32K rows or more (read on the store's pool of threads), of 200, 40
    and 34 stocks. The first, the largest, lacks num_trades (an export whose first part has no trade
    counts): it comes back last from a read of the files' keys and first from a read of num_trades."""
    days = pd.bdate_range("2017-01-01", "2020-12-31").date
    sizes = [200, 40, 34]
    ids = ["{:06d}.XSHE".format(k + 1) for k in range(sum(sizes))]
    rng = np.random.default_rng(11)
    parts, first = [], 0
    for k, size in enumerate(sizes):
        n = size * len(days)
        close = np.round(rng.uniform(5.0, 50.0, n), 2)
        parts.append(pa.table({
            "order_book_id": np.repeat(ids[first:first + size], len(days)),
            "date": pa.array(np.tile(days, size), pa.date32()),
            "open": np.round(close * rng.uniform(0.95, 1.05, n), 2), "close": close, "high": close * 1.06,
            "low": close * 0.94, "volume": np.round(rng.uniform(1e3, 1e7, n)),
            "num_trades": rng.integers(1, 5000, n).astype(float) if k else np.full(n, np.nan)}))
        first += size
    stores = {}
    for form in ("one file", "folder"):
        path = tmp_path_factory.mktemp("large") / "store"
        path.mkdir()
        (path / "meta.json").write_text(MINIMAL_META)
        pq.write_table(pa.table({"date": pa.array(days, pa.date32())}), path / "calendar.parquet")
        pq.write_table(pa.table({"order_book_id": ids, "symbol": ids, "type": ["CS"] * len(ids),
                                 "listed_date": pa.array([days[0]] * len(ids), pa.date32()),
                                 "de_listed_date": pa.nulls(len(ids), pa.date32())}), path / "instruments.parquet")
        if form == "one file":
            pq.write_table(pa.concat_tables(parts), path / "prices.parquet")
        else:
            (path / "prices.parquet").mkdir()
            for k, part in enumerate(parts):
                pq.write_table(part.drop_columns(["num_trades"]) if k == 0 else part,
                               path / "prices.parquet" / "part-{}.parquet".format(k))
        stores[form] = path
    assert min(part.num_rows for part in parts) >= store._POOL_ROWS
    return stores, ids


def test_a_folder_of_large_files_answers_as_one_file(large_files, restore):
    """Each file's columns are taken in the files' order, whichever file the pool finishes first: in
    the first read of the table (its keys and the fields asked for) and in a later read of another
    column, whose rows must be those of the keys read before."""
    stores, ids = large_files
    answers = []
    for path in stores.values():
        wexmoor.init(path)
        answers.append([wexmoor.get_price(ids, None, None, fields=fields, adjust_type="none", expect_df=True)
                        for fields in (["close", "volume"], "num_trades", "open")])
    for got, want in zip(*answers):
        pd.testing.assert_frame_equal(got, want, check_exact=True)


def _as_exported(stock, rows):
    """A stock's rows as a vendor's export by stock holds them, each file in kinds and columns of its own:
    closes as float32 in some files, volumes as int64 in others, num_trades left out of some."""
    k = int(stock[:6])
    if k % 3 == 0:
        rows = _column("close", lambda c: c.cast(pa.float32()))(rows)
    if k % 3 == 1:
        rows = _column("volume", lambda c: c.cast(pa.int64()))(rows)
    return rows.drop_columns(["num_trades"]) if k % 4 == 2 else rows


def _in_stock_folders(name, change):
    """The table ``name`` in hive folders by stock (order_book_id=.../part-0.parquet), each stock's rows
    changed by ``change(id, rows)``; the id given by the folder only, or (every fifth file) held by the
    file too, and every other file written in row groups of 64 rows."""
    def edit(p):
        parts = _split(pq.read_table(p / name), [_PerInstrument(change)])
        os.remove(p / name)
        for k, (file, part) in enumerate(parts):
            folder = p / name / "order_book_id={}".format(file[:-len(".parquet")])
            folder.mkdir(parents=True)
            pq.write_table(part if k % 5 == 0 else part.drop_columns(["order_book_id"]), folder / "part-0.parquet",
                           row_group_size=64 if k % 2 else None)
    return edit


@pytest.mark.parametrize("task_rows", [500, store._POOL_ROWS], ids=["in tasks of a few files", "in one task"])
def test_a_folder_of_small_files_answers_as_one_file(copy, tmp_path, monkeypatch, task_rows):
    """A folder of one small file per stock, its files differing in kinds, columns and row groups, read
    on the pool in tasks of a few files each (their footers too) or in one: each file's columns are
    taken in the files' order, each read as it is."""
    monkeypatch.setattr(store, "_POOL_ROWS", task_rows)
    monkeypatch.setattr(store, "_POOL_FOOTERS", 3)
    _same_answers(*_answers_of(copy, tmp_path, _one_file("prices.parquet", _PerInstrument(_as_exported)),
                               _in_stock_folders("prices.parquet", _as_exported)))


@pytest.mark.parametrize("damage, culprit", [
    (lambda p: [_footer_counting_one_more(p / "part-{}.parquet".format(k)) for k in (8, 3)],
     r"part-3\.parquet: the file is damaged: its footer counts ([\d,]+) rows and its data holds (?!\1)[\d,]+;"),
    (lambda p: [(p / "part-{}.parquet".format(k)).write_bytes(b"not parquet") for k in (9, 4)],
     r"part-4\.parquet: cannot be read as Parquet \("),
], ids=["two footers counting a row too many", "two files that are no Parquet"])
def test_a_folder_read_in_tasks_names_its_first_damaged_file(copy, monkeypatch, damage, culprit):
    """The files of a folder, their footers and their data, read on the pool in tasks of two: of two
    damaged files in two tasks, the first in the files' order is named."""
    monkeypatch.setattr(store, "_POOL_ROWS", 3000)
    monkeypatch.setattr(store, "_POOL_FOOTERS", 2)
    _files("prices.parquet", *[_keep] * 12)(copy)
    damage(copy / "prices.parquet")
    wexmoor.init(copy)
    with pytest.raises(wexmoor.StoreError, match=re.escape(str(copy / "prices.parquet")) + "/" + culprit):
        _price()


@pytest.mark.parametrize("column", ["round_lot", "listed_date", "de_listed_date"])
def test_instruments_in_hive_partitions(edited_store, sample_store, column):
    """Partition folders give text: numbers (round_lot) and dates read from it, an empty value
    (__HIVE_DEFAULT_PARTITION__) as none; the rows come in the folders' order."""
    wexmoor.init(sample_store)
    want = wexmoor.all_instruments().sort_values("order_book_id", ignore_index=True)
    edited_store(_minimal(_as_dataset("instruments.parquet", [column])))
    got = wexmoor.all_instruments().sort_values("order_book_id", ignore_index=True)
    pd.testing.assert_frame_equal(got, want)


@pytest.mark.parametrize("column, none", [("listed_date", "2999-12-31"), ("de_listed_date", "0000-00-00")])
def test_an_instrument_date_column_without_any_date_reads_as_none(edited_store, column, none):
    """A nullable date column that holds no date at all may be of Arrow's type null, as pandas writes a
    column of None: every instrument not yet listed (or none delisted)."""
    edited_store(_set("instruments.parquet", column, _nulls()))
    assert set(wexmoor.all_instruments()[column]) == {none}


def test_events_of_one_trading_day_on_two_dates_are_not_repeats(edited_store):
    """Two ex-dates of a stock that fall on one trading day (a Saturday and the Monday after) are two
    keys, not a repeated one: the later holds from that Monday."""
    edited_store(lambda p: _append(p, "ex_factors.parquet", *[
        dict(order_book_id="000001.XSHE", ex_date=datetime.date(2019, 12, day), ex_cum_factor=factor)
        for day, factor in ((14, 2.0), (16, 3.0))]))
    raw, post = (wexmoor.get_price("000001.XSHE", "2019-12-16", "2019-12-16", fields="close", adjust_type=kind)
                 for kind in ("none", "post"))
    assert post.iloc[0] == pytest.approx(3.0 * raw.iloc[0])


@pytest.mark.parametrize("table, keys", [
    ("prices", ["order_book_id", "date"]), ("ex_factors", ["order_book_id", "ex_date"]),
    ("fundamentals", ["order_book_id", "info_date", "end_date"]), ("shares", ["order_book_id", "date"])])
def test_the_keys_of_a_table_are_not_its_fields(sample_store, restore, table, keys):
    """A table keyed by stock and day serves its other columns: fundamentals' info_date and end_date, and
    ex_factors' ex_date, are no fields (in the field list, as a factor, nor as a close match of a
    misspelt one)."""
    wexmoor.init(sample_store)
    columns = pq.read_schema(os.path.join(sample_store, table + ".parquet")).names
    assert store.current().columns(table) == [c for c in columns if c not in keys]
    assert not set(keys) & set(wexmoor.get_all_factor_names())
    for name in keys[1:]:
        with pytest.raises(ValueError) as info:
            wexmoor.get_factor(["000001.XSHE"], name, "2020-01-02", "2020-01-31")
        assert str(info.value).startswith("unknown factor {!r}".format(name))
        with pytest.raises(ValueError) as info:
            wexmoor.get_factor(["000001.XSHE"], name + "s", "2020-01-02", "2020-01-31")
        assert repr(name) not in str(info.value)


def _ymd_numbers(column, dtype):
    """A date column rewritten as YYYYMMDD numbers, the way some vendors export dates."""
    pc = pa.compute
    ymd = pc.add(pc.add(pc.multiply(pc.year(column), 10000), pc.multiply(pc.month(column), 100)),
                 pc.day(column))
    return ymd.cast(pa.from_numpy_dtype(dtype))  # nulls stay null


@pytest.mark.parametrize("name, column, dtype, call", [
    ("calendar.parquet", "date", np.int64, wexmoor.get_latest_trading_date),
    ("prices.parquet", "date", np.int64,
     lambda: wexmoor.get_price(["000001.XSHE"], "2020-01-01", "2020-01-31")),
    ("prices.parquet", "date", np.float64,
     lambda: wexmoor.get_price(["000001.XSHE"], "2020-01-01", "2020-01-31")),
    ("instruments.parquet", "listed_date", np.int32, lambda: wexmoor.all_instruments("CS")),
    ("fundamentals.parquet", "info_date", np.float64,
     lambda: wexmoor.get_factor(["000001.XSHE"], "revenue", "2020-01-01", "2020-01-31")),
    ("index_components.parquet", "date", np.int64, lambda: wexmoor.index_components("000300.XSHG")),
    ("st.parquet", "start_date", np.int64,
     lambda: wexmoor.client.get_client().execute("get_st_days", ["000001.XSHE"], 20200101, 20200131)),
])
def test_date_columns_of_numbers_are_refused_naming_file_and_column(copy, name, column, dtype, call):
    # Arrow would read YYYYMMDD as days since 1970 (year 57388) and blame another file later.
    _rewrite(copy, name, lambda t: t.set_column(t.column_names.index(column), column,
                                                _ymd_numbers(t.column(column), dtype)))
    wexmoor.init(copy)
    with pytest.raises(wexmoor.StoreError) as info:
        call()
    assert str(info.value).startswith("{}: column {!r} must hold dates (date32), got {}".format(
        os.path.join(str(copy), name), column, pa.from_numpy_dtype(dtype)))
    assert "YYYYMMDD numbers are not dates" in str(info.value)

@pytest.mark.parametrize("kind", ["int64", "uint64", "decimal128", "decimal as text"])
def test_numbers_of_every_kind_are_read_as_the_nearest_float64(edited_store, kind):
    """Mended: integers beyond 2**53 were refused as no numbers, and a decimal was read one unit in the
    last place off in many values (Arrow's own cast), where the same number as text was read exactly.
    Text is read as numbers in a column the field catalogue has as numbers (a column of the store's
    own that is text is no field)."""
    rng = np.random.default_rng(3)
    field = "ebitda" if kind == "decimal as text" else "vendor_field"

    def edit(p):
        t = pq.read_table(p / "factors_daily.parquet")
        n = t.num_rows
        if kind == "int64":
            exact = [int(x) for x in rng.integers(2 ** 53, 2 ** 62, n)]
            column = pa.array(exact, pa.int64())
        elif kind == "uint64":
            exact = [int(x) + 2 ** 63 for x in rng.integers(0, 2 ** 62, n)]
            column = pa.array(exact, pa.uint64())
        else:
            exact = [decimal.Decimal(int(x)).scaleb(-11) for x in rng.integers(10 ** 15, 10 ** 17, n)]
            column = pa.array(exact, pa.decimal128(18, 11))
            if kind == "decimal as text":
                column = column.cast(pa.string())
        edit.want = np.sort(np.array([float(str(x)) for x in exact]))
        pq.write_table(t.append_column(field, column), p / "factors_daily.parquet")

    edited_store(edit)
    ids = list(wexmoor.all_instruments().order_book_id)
    got = wexmoor.get_factor(ids, field, "2000-01-01", "2030-01-01")[field].to_numpy()
    np.testing.assert_array_equal(np.sort(got), edit.want)


@pytest.mark.parametrize("name", ["prices.parquet", "factors_daily.parquet"])
def test_an_extra_column_of_none_is_a_field_of_empty_values(edited_store, name):
    """A column of the store's own written from a column of None (Arrow's type null, as pandas writes it)
    holds empty numbers: a field that reads NaN, in get_price's default fields too, not a column of no
    numbers."""
    edited_store(lambda p: _rewrite(p, name, _with_column("vendor_extra", lambda t: pa.nulls(t.num_rows))))
    assert "vendor_extra" in wexmoor.get_all_factor_names()
    got = wexmoor.get_factor(["000001.XSHE"], "vendor_extra", "2020-01-02", "2020-01-31")
    assert len(got) > 10 and got.vendor_extra.isna().all()
    bars = wexmoor.get_price(["000001.XSHE"], "2020-01-02", "2020-01-31", expect_df=True)
    if name == "prices.parquet":
        assert list(bars.columns)[-1] == "vendor_extra" and bars.vendor_extra.isna().all()
    else:
        assert "vendor_extra" not in bars.columns


@pytest.mark.parametrize("edit, words", [
    (lambda p: _append(p, "instruments.parquet", *[dict(order_book_id="x" * (2 << 20))] * 2),
     "order_book_id 'xxxx"),
    (_set("industries.parquet", "order_book_id", _value_at(3, "x" * (2 << 20))), "order_book_id 'xxxx"),
    (lambda p: (_append(p, "instruments.parquet", dict(order_book_id="x" * (2 << 20))),
                _append(p, "shares.parquet", *[dict(order_book_id="x" * (2 << 20))] * 2)), "two rows for xxxx"),
])
def test_a_long_id_in_a_table_is_shown_cut(copy, edit, words):
    """Mended: a 2 MiB id in a table gave a 2 MiB message."""
    edit(copy)
    wexmoor.init(copy)
    with pytest.raises(wexmoor.StoreError) as info:
        _market_cap()
        _industry()
    assert words in str(info.value) and len(str(info.value)) < 1000


def test_a_file_name_with_control_characters_is_shown_escaped(copy):
    """Mended: a folder named with an escape sequence was printed as it is, which acts on the terminal
    (this one clears it)."""
    _files("prices.parquet", _keep, _column("close", lambda c: pa.compute.greater(c, 10.0)))(copy)
    folder = copy / "prices.parquet" / "vendor\x1b[2J\x07"
    folder.mkdir()
    os.replace(copy / "prices.parquet" / "part-1.parquet", folder / "part-1.parquet")
    wexmoor.init(copy)
    with pytest.raises(wexmoor.StoreError) as info:
        _price()
    message = str(info.value)
    assert "prices.parquet/vendor\\x1b[2J\\x07/part-1.parquet: column 'close'" in message
    assert message.isprintable()



def test_a_long_path_is_shown_cut_in_its_middle(tmp_path):
    """Mended: a 2 MiB path given to wexmoor.init made a 2 MiB message. A path is cut in its middle:
    its start shows, and the name at its end."""
    with pytest.raises(wexmoor.StoreError) as info:
        wexmoor.init(tmp_path / ("x" * (2 << 20)) / "store")
    head, tail = str(info.value).split("...", 1)
    assert str(tmp_path / "xxx").startswith(head[:40]) and tail[:3] == "xxx"
    assert tail.lstrip("x").startswith("/store: no such directory;")
    assert len(head + tail) < 1000


def test_init_takes_a_path_as_bytes(copy):
    """Mended: a path given as bytes (as os.listdir(b".") names files) failed inside the store's own code
    with a TypeError; it is used as the same path in text."""
    wexmoor.init(os.fsencode(copy))
    assert wexmoor.store_path() == str(copy)
    assert wexmoor.get_latest_trading_date() == pd.Timestamp("2020-12-31")


@pytest.mark.parametrize("given", [str, os.fsencode], ids=["text", "bytes"])
@pytest.mark.parametrize("extra", [0, 1], ids=["at the limit", "one over it"])
def test_a_path_is_shown_whole_up_to_200_characters_and_cut_in_its_middle_beyond(tmp_path, given, extra):
    folder = str(tmp_path) + "/"
    path = folder + "".join(str(k % 10) for k in range(200 + extra - len(folder)))  # digits: a cut shows where
    with pytest.raises(wexmoor.StoreError) as info:
        wexmoor.init(given(path))
    shown, rest = str(info.value).split(": ", 1)
    assert rest.startswith("no such directory;")
    if not extra:
        assert shown == path
    else:
        head, tail = shown.split("...")
        assert len(shown) == 200 and path.startswith(head) and path.endswith(tail), shown
        assert abs(len(head) - len(tail)) <= 1


@pytest.mark.parametrize("folder", [False, True], ids=["one file", "a folder"])
def test_calendar_days_beyond_what_answers_can_give_are_refused(copy, folder):
    """Mended: in a calendar held as a folder, the day was named in the folder, not its file."""
    days = [datetime.date(2020, 1, 2), datetime.date(2300, 1, 4)]
    os.remove(copy / "calendar.parquet")
    if folder:
        (copy / "calendar.parquet").mkdir()
        for k, day in enumerate(days):
            pq.write_table(pa.table({"date": pa.array([day], pa.date32())}),
                           copy / "calendar.parquet" / "part-{}.parquet".format(k))
    else:
        pq.write_table(pa.table({"date": pa.array(days, pa.date32())}), copy / "calendar.parquet")
    wexmoor.init(copy)
    with pytest.raises(wexmoor.StoreError, match="calendar.parquet{}: column 'date' holds 2300-01-04, outside".format(
            "/part-1.parquet" if folder else "")):
        wexmoor.get_latest_trading_date()


def test_calendar_answers_read_no_prices_when_it_lists_no_weekend_day(copy):
    """Only a calendar that lists a Saturday or a Sunday has the prices' dates read (to refuse a day
    the exchange was closed): any other answers from itself, here beside prices that are no Parquet."""
    (copy / "prices.parquet").write_bytes(b"not parquet")
    wexmoor.init(copy)
    assert wexmoor.is_trading_date("2020-01-06") and not wexmoor.is_trading_date("2020-01-04")
    assert wexmoor.get_latest_trading_date() == pd.Timestamp("2020-12-31")


@pytest.mark.parametrize("day, bar", [(datetime.date(2020, 1, 4), True), (datetime.date(2021, 1, 2), False)])
def test_a_weekend_day_with_a_bar_or_beyond_the_bars_is_a_trading_day(edited_store, day, bar):
    """The calendar may list a Saturday or a Sunday on which an instrument has a bar (a day a vendor
    records as traded), or one beyond the days the bars cover: only a closed day among them is refused."""
    def edit(p):
        _rewrite(p, "calendar.parquet", lambda t: pa.concat_tables([t, pa.table({"date": pa.array([day])})]))
        if bar:
            _append(p, "prices.parquet", dict(order_book_id="000001.XSHE", date=day))

    edited_store(edit)
    assert wexmoor.is_trading_date(day)
    assert (wexmoor.get_price("000001.XSHE", day, day, fields="close") is not None) is bar


def test_init_drops_loaded_tables(copy):
    wexmoor.init(copy)
    before = wexmoor.get_price("000001.XSHE", "2020-01-02", "2020-01-02", fields="close")
    _rewrite(copy, "prices.parquet", lambda t: t.set_column(
        t.column_names.index("close"), "close", pa.compute.multiply(t.column("close"), 2.0)))
    same = wexmoor.get_price("000001.XSHE", "2020-01-02", "2020-01-02", fields="close")
    assert same.iloc[0] == before.iloc[0]  # cached for the process
    wexmoor.init(copy)
    after = wexmoor.get_price("000001.XSHE", "2020-01-02", "2020-01-02", fields="close")
    assert after.iloc[0] == 2 * before.iloc[0]


def test_nothing_is_written_into_the_store(sample_store):
    def snapshot():
        return sorted((e.name, e.stat().st_size, e.stat().st_mtime_ns) for e in os.scandir(sample_store))
    before = snapshot()
    ids = list(wexmoor.all_instruments("CS").order_book_id)
    wexmoor.get_price(ids, None, None, adjust_type="pre")
    wexmoor.get_factor(ids, ["market_cap", "revenue", "pe_ratio"], None, None)
    wexmoor.get_style_factor_exposure(ids, None, None)
    wexmoor.client.get_client().execute("get_suspended_days", ids, 20190101, 20201231)
    assert snapshot() == before


def test_default_sample_built_once_on_first_use(tmp_path, monkeypatch, capfd, restore):
    target = tmp_path / "cache" / "sample-default"
    monkeypatch.setattr(store, "default_path", lambda: str(target))
    monkeypatch.setattr(sample, "DEFAULT_PARAMS", {"n_stocks": 12, "start": "2020-01-01",
                                                   "end": "2020-04-30", "seed": 3})
    monkeypatch.delenv(store.ENV_VAR, raising=False)
    wexmoor.reset()
    assert wexmoor.get_latest_trading_date() == pd.Timestamp("2020-04-30")
    err = capfd.readouterr().err
    assert err.count("\n") == 1 and "building the default sample" in err and "100%" in err
    assert wexmoor.store_path() == str(target)
    assert sorted(os.listdir(target.parent)) == ["sample-default"]  # no temporary left behind
    wexmoor.reset()
    wexmoor.get_latest_trading_date()
    assert capfd.readouterr().err == ""  # not built again
    os.remove(target / "prices.parquet")
    wexmoor.reset()
    with pytest.raises(wexmoor.StoreError, match="prices.parquet"):
        wexmoor.get_latest_trading_date()
    assert not (target / "prices.parquet").exists()  # never rebuilt silently


RACER = textwrap.dedent("""
    import os, sys, time
    from wexmoor import sample
    directory, go, stocks, end = sys.argv[1:]
    while not os.path.exists(go):  # both builds start together
        time.sleep(0.001)
    sys.exit(sample.main([directory, "--stocks", stocks, "--start", "2020-01-01", "--end", end]))
""")


def test_two_builds_into_one_folder_leave_one_whole_store(tmp_path, restore):
    # Without the build lock both builds passed the emptiness check and wrote over each other.
    target, go = tmp_path / "store", tmp_path / "go"
    racers = [subprocess.Popen([sys.executable, "-c", RACER, str(target), str(go), stocks, end],
                               stderr=subprocess.PIPE, text=True)
              for stocks, end in [("12", "2020-04-30"), ("17", "2020-06-30")]]
    go.touch()
    codes, errors = zip(*[(r.wait(timeout=300), r.stderr.read()) for r in racers])
    assert sorted(codes) == [0, 2], errors
    loser = errors[codes.index(2)]
    assert "another wexmoor build is writing into this directory" in loser or "is not empty" in loser
    meta = json.loads((target / "meta.json").read_text())
    winner = meta["sample"]
    assert sorted(os.listdir(target)) == sorted(["meta.json"] + meta["tables"])  # nothing else left
    for name in meta["tables"]:
        pq.read_table(target / name)  # whole Parquet files
    wexmoor.init(target)
    assert len(wexmoor.all_instruments("CS")) == winner["n_stocks"]
    assert wexmoor.get_latest_trading_date() == pd.Timestamp(winner["last_day"])
    assert pq.read_table(target / "calendar.parquet").column("date")[-1].as_py().isoformat() == \
        winner["last_day"]


WAITER = textwrap.dedent("""
    import sys
    from wexmoor import sample
    sample.DEFAULT_PARAMS = {"n_stocks": 12, "start": "2020-01-01", "end": "2020-04-30", "seed": 3}
    import wexmoor
    print(wexmoor.get_latest_trading_date().date())
""")


@pytest.mark.skipif(not os.path.exists("/proc/locks"), reason="needs /proc/locks to see a waiting build")
def test_first_use_build_waits_for_a_build_in_progress(tmp_path):
    home = tmp_path / "home"
    target = home / ".cache" / "wexmoor" / "sample-default"
    env = {k: v for k, v in os.environ.items() if k != store.ENV_VAR}
    env["HOME"] = str(home)
    with placement.build_lock(str(target)):
        child = subprocess.Popen([sys.executable, "-c", WAITER], env=env, text=True,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        while child.poll() is None:  # until the child waits for the lock held here
            with open("/proc/locks") as fh:
                if any("->" in line and " {} ".format(child.pid) in line for line in fh):
                    break
            time.sleep(0.01)
        assert child.poll() is None, child.communicate()
        sample.build_sample(target, n_stocks=15, start="2020-01-01", end="2020-06-30", seed=4, lock=False)
    out, err = child.communicate(timeout=300)
    assert child.returncode == 0, err
    assert out.strip() == "2020-06-30" and "building" not in err  # the store built here, not its own


def test_environment_variable_locates_the_store(copy, monkeypatch):
    monkeypatch.setenv(store.ENV_VAR, str(copy))
    wexmoor.reset()
    assert wexmoor.store_path() == str(copy)
    monkeypatch.setenv(store.ENV_VAR, str(copy / "missing"))
    wexmoor.reset()
    with pytest.raises(wexmoor.StoreError, match="missing"):
        wexmoor.store_path()


def test_a_store_written_by_hand(tmp_path, restore):
    """Only the required tables, in a different row order and with text dates."""
    path = tmp_path / "mine"
    path.mkdir()
    (path / "meta.json").write_text(json.dumps({"format": "wexmoor", "format_version": 1}))
    days = ["2021-03-01", "2021-03-02", "2021-03-03", "2021-03-04"]
    pq.write_table(pa.table({"date": pa.array(pd.to_datetime(days).date)}), path / "calendar.parquet")
    pq.write_table(pa.table({
        "order_book_id": ["600000.XSHG", "000001.XSHE"], "symbol": ["甲", "乙"], "type": ["CS", "CS"],
        "listed_date": pa.array(pd.to_datetime(["1999-11-10", "1991-04-03"]).date),
        "de_listed_date": pa.array([None, None], pa.date32())}), path / "instruments.parquet")
    rows = [("600000.XSHG", "2021-03-02", 10.2), ("000001.XSHE", "2021-03-01", 20.0),
            ("600000.XSHG", "2021-03-01", 10.0), ("000001.XSHE", "2021-03-03", 20.5),
            ("600000.XSHG", "2021-03-04", 10.1)]
    pq.write_table(pa.table({
        "order_book_id": [r[0] for r in rows], "date": [r[1] for r in rows],
        "open": [r[2] for r in rows], "close": [r[2] for r in rows], "high": [r[2] for r in rows],
        "low": [r[2] for r in rows], "volume": [1000.0] * 5}), path / "prices.parquet")
    wexmoor.init(path)
    close = wexmoor.get_price(["600000.XSHG", "000001.XSHE"], "2021-03-01", "2021-03-04",
                              fields="close", adjust_type="post")
    assert list(close.columns) == ["600000.XSHG", "000001.XSHE"]
    assert close["600000.XSHG"].tolist()[:2] == [10.0, 10.2] and np.isnan(close["600000.XSHG"].iloc[2])
    assert wexmoor.get_latest_trading_date() == pd.Timestamp("2021-03-04")
    assert wexmoor.get_factor(["600000.XSHG"], "market_cap", "2021-03-01", "2021-03-04") is None
    assert wexmoor.get_factor(["600000.XSHG"], "close", "2021-03-01", "2021-03-04").close.tolist() == \
        [10.0, 10.2, 10.1]
    assert wexmoor.get_instrument_industry(["600000.XSHG"]) is None
    assert wexmoor.index_components("000300.XSHG") is None
    assert wexmoor.get_style_factor_exposure(["600000.XSHG"], "2021-03-01", "2021-03-04") is None
    client = wexmoor.client.get_client()
    assert client.execute("get_st_days", ["600000.XSHG"], 20210301, 20210304) == {"600000.XSHG": []}
    assert client.execute("get_suspended_days", ["600000.XSHG", "000001.XSHE"], 20210301, 20210304) == \
        {"600000.XSHG": [20210303], "000001.XSHE": [20210302, 20210304]}


def test_concurrent_calls_match_sequential_ones(sample_store, restore):
    ids = list(wexmoor.all_instruments("CS").order_book_id)
    fields = ["market_cap", "pe_ratio", "revenue", "capital", "net_profit", "num_trades"]

    def factor(name):
        return wexmoor.get_factor(ids, name, "2019-01-01", "2020-12-31", expect_df=True)

    def price():
        return wexmoor.get_price(ids, "2019-01-01", "2020-12-31", frequency="1d",
                                 adjust_type="post_volume", fields=["close", "volume"], expect_df=True)

    expected = {name: factor(name) for name in fields}
    expected_price = price()
    for _ in range(4):
        wexmoor.init(sample_store)  # empty caches: the threads race to load the tables
        gate = threading.Barrier(len(fields) + 1)
        got = {}

        def work(name):
            gate.wait()
            got[name] = factor(name)

        threads = [threading.Thread(target=work, args=(name,)) for name in fields]
        for t in threads:
            t.start()
        gate.wait()
        got_price = price()
        for t in threads:
            t.join()
        pd.testing.assert_frame_equal(got_price, expected_price)
        for name in fields:
            pd.testing.assert_frame_equal(got[name], expected[name])


# --- a store rebuilt while it is read ----------------------------------------------------------------

def _replace(path, change=lambda t: t):
    """Writes a table anew into a new file put in place, as a build does."""
    fresh = path.with_name(path.name + ".new")
    pq.write_table(change(pq.read_table(path)), fresh)
    os.replace(fresh, path)


def test_a_reader_during_a_forced_rebuild_is_told_so(copy):
    """Mended: `wexmoor-build-sample --force` removes the old tables under a reader, which met pyarrow's
    FileNotFoundError for a table it had not loaded yet."""
    wexmoor.init(copy)
    ids = list(wexmoor.all_instruments("CS").order_book_id[:3])
    with placement.build_lock(str(copy)):  # a build holds the folder and has emptied it
        for name in os.listdir(copy):
            os.remove(copy / name)
        for call in (lambda: wexmoor.get_price(ids, "2020-01-02", "2020-01-10", fields="close"),
                     lambda: wexmoor.get_instrument_industry(ids),  # an optional table, not absent
                     lambda: wexmoor.init(copy)):
            with pytest.raises(wexmoor.StoreError, match="the store is being rebuilt") as info:
                call()
            assert str(copy) in str(info.value)


def test_tables_of_two_builds_are_never_mixed(copy):
    wexmoor.init(copy)
    ids = list(wexmoor.all_instruments("CS").order_book_id[:3])
    wexmoor.get_price(ids, "2020-01-02", "2020-01-10", fields="close")  # the rows and one column read
    _replace(copy / "prices.parquet")  # rebuilt since: the next column must not come from it
    with pytest.raises(wexmoor.StoreError, match=r"prices\.parquet: the file was replaced"):
        wexmoor.get_price(ids, "2020-01-02", "2020-01-10", fields="open")
    (copy / "meta.json").write_text((copy / "meta.json").read_text())  # a new build's meta.json
    os.replace(copy / "meta.json", copy / "meta.json.x")
    os.replace(copy / "meta.json.x", copy / "meta.json")
    with pytest.raises(wexmoor.StoreError, match="rebuilt after it was opened"):
        wexmoor.get_instrument_industry(ids)  # a table not loaded before
    wexmoor.init(copy)  # opened again: the new build is read
    assert len(wexmoor.get_price(ids, "2020-01-02", "2020-01-10", fields="open"))


@pytest.mark.parametrize("rebuilt", [False, True], ids=["by hand", "by a build"])
def test_a_replaced_file_of_a_folder_is_named_itself(copy, rebuilt):
    """Mended: a file of a folder replaced after the store was opened was named by its folder, and said
    to be replaced by a rebuild of the store also when it alone was replaced (meta.json unchanged)."""
    _files("prices.parquet", _keep, _keep, _keep)(copy)
    files = wexmoor.init(copy).files_of("prices")  # opened: the footers read
    _replace(copy / "prices.parquet" / "part-1.parquet")
    if rebuilt:
        _new_meta(copy)
    with pytest.raises(wexmoor.StoreError) as info:
        files.read(["open"])
    assert str(info.value) == "{}: the file was replaced after the store was opened{}; call wexmoor.init({!r}) " \
                              "again".format(copy / "prices.parquet" / "part-1.parquet",
                                             " (the store was rebuilt)" if rebuilt else "", str(copy))


def _new_meta(path):
    """meta.json written anew, as a build that replaces the store puts its own in place."""
    fresh = path / "meta.json.new"
    fresh.write_text((path / "meta.json").read_text())
    os.replace(fresh, path / "meta.json")


@pytest.mark.parametrize("swap", ["before the load", "during the load", "during a load that fails"])
def test_a_load_that_meets_a_rebuild_keeps_nothing(copy, swap):
    """A table is loaded and kept only while the store's meta.json is the one read when the store was
    opened: looked at before the load and after it, whether the load ends well or fails (a table the
    rebuild removed under it), else a table of the new build would be kept beside the old ones."""
    st = wexmoor.init(copy)
    loads = []

    def build():
        loads.append(swap)
        if swap != "before the load":
            _new_meta(copy)
        if swap == "during a load that fails":
            raise FileNotFoundError(2, "No such file or directory", str(copy / "prices.parquet"))
        return (np.zeros(3),)

    if swap == "before the load":
        _new_meta(copy)
    with pytest.raises(wexmoor.StoreError, match="the store was rebuilt after it was opened; call wexmoor.init"):
        st.wide(("probe",), build)
    assert loads == ([] if swap == "before the load" else [swap])
    assert ("wide", "probe") not in st._cache


def test_every_read_after_a_rebuild_asks_for_init_again(tmp_path, restore):
    """Mended: after `wexmoor-build-sample --force` with another seed, a table loaded before answered
    from the old build, and a table not loaded yet was checked against the old build's instruments
    ("order_book_id ... is not in instruments.parquet", blaming the store's files), or, where the new
    ids fell among the old ones, answered with tables of two builds."""
    path = tmp_path / "store"
    build = [str(path), "--stocks", "12", "--start", "2020-01-01", "--end", "2020-04-30"]
    assert sample.main(build + ["--seed", "1"]) == 0
    wexmoor.init(path)
    ids = list(wexmoor.all_instruments("CS").order_book_id)
    first = wexmoor.get_price(ids, "2020-01-02", "2020-04-30", fields="close")
    assert sample.main(build + ["--seed", "2", "--force"]) == 0
    client = wexmoor.client.get_client()
    reads = [lambda: wexmoor.get_price(ids, "2020-01-02", "2020-04-30", fields="close"),  # loaded before
             lambda: wexmoor.get_factor(ids, "pe_ratio", "2020-01-02", "2020-04-30"),
             lambda: wexmoor.get_factor.tables(ids, "pe_ratio", "2020-01-02", "2020-04-30"),
             lambda: wexmoor.get_price.tables(ids, "2020-01-02", "2020-04-30", fields=["close"]),
             lambda: wexmoor.get_instrument_industry(ids),
             lambda: wexmoor.get_style_factor_exposure(ids, "2020-03-02", "2020-03-02"),
             lambda: wexmoor.index_components("000300.XSHG", "2020-03-02"),
             lambda: wexmoor.all_instruments("CS"),
             lambda: wexmoor.instruments(ids[0]),
             lambda: wexmoor.get_trading_dates("2020-01-01", "2020-02-01"),
             lambda: wexmoor.get_all_factor_names(),
             lambda: client.execute("get_st_days", ids, 20200102, 20200430),
             lambda: client.execute("get_suspended_days", ids, 20200102, 20200430)]
    for read in reads:
        with pytest.raises(wexmoor.StoreError) as raised:
            read()
        assert str(raised.value) == "{}: the store was rebuilt after it was opened; call wexmoor.init({!r}) " \
                                    "again".format(path, str(path))
    wexmoor.init(path)  # opened again: the new build is read
    assert not wexmoor.get_price(ids, "2020-01-02", "2020-04-30", fields="close").equals(first)
    assert wexmoor.get_factor(list(wexmoor.all_instruments("CS").order_book_id), "pe_ratio", "2020-01-02",
                              "2020-04-30") is not None


def test_a_reader_between_the_moves_of_a_forced_rebuild_is_told_so(tmp_path, restore, monkeypatch):
    """A `--force` swap puts the new meta.json in place before the new tables: a reader that asks
    between two moves learns that the store is being rebuilt. Were meta.json moved last, it would read
    the new tables against the old calendar and instruments and blame the files."""
    path = tmp_path / "store"
    build = [str(path), "--stocks", "12", "--start", "2020-01-01"]
    assert sample.main(build + ["--end", "2020-04-30", "--seed", "1"]) == 0
    wexmoor.init(path)
    ids = list(wexmoor.all_instruments("CS").order_book_id)  # the calendar and instruments are kept
    seen = []
    real_move = placement._move  # every file moved in or out of the store (meta.json: placement._replace)

    def move(src, dst):
        real_move(src, dst)
        if os.path.dirname(dst) == str(path):
            try:  # a new table has just been moved in
                wexmoor.get_price(ids, "2020-01-02", "2020-04-30", fields="close")
                seen.append("answered")
            except wexmoor.StoreError as exc:
                seen.append(str(exc))

    monkeypatch.setattr(placement, "_move", move)
    assert sample.main(build + ["--end", "2020-06-30", "--seed", "2", "--force"]) == 0
    monkeypatch.undo()
    assert seen and all(text == "{}: the store is being rebuilt by a wexmoor build (wexmoor-build-sample "
                        "--force); call wexmoor.init({!r}) again once the build has finished".format(path, str(path))
                        for text in seen), seen
    wexmoor.init(path)
    assert wexmoor.get_latest_trading_date() == pd.Timestamp("2020-06-30")


# --- suspended days written as bars without volume ---------------------------------------------------

def _suspended_days_as_bars(prices):
    """A store edit: each suspended day of a listed stock written as a bar of volume 0 (and turnover
    and trades 0), with prices as ``prices`` says: "zero", "empty" or "last close" (the unadjusted
    close of the stock's last traded day), as vendors write them."""
    def edit(p):
        table = pq.read_table(p / "prices.parquet")
        frame = table.to_pandas()
        frame["order_book_id"] = frame["order_book_id"].astype(str)
        ids = list(wexmoor.all_instruments("CS").order_book_id)
        suspended = wexmoor.client.get_client().execute("get_suspended_days", ids, 19000101, 29991231)
        rows = [(i, pd.Timestamp(str(d)).date()) for i, days in suspended.items() for d in days]
        assert len(rows) > 50
        bars = pd.DataFrame(rows, columns=["order_book_id", "date"])
        if prices == "last close":
            closes = frame[["order_book_id", "date", "close"]].sort_values("date")
            bars = pd.merge_asof(bars.assign(date=pd.to_datetime(bars["date"])).sort_values("date"),
                                 closes.assign(date=pd.to_datetime(closes["date"])), on="date",
                                 by="order_book_id", allow_exact_matches=False)
            bars["date"] = bars["date"].dt.date
            level = bars.pop("close")
        else:
            level = 0.0 if prices == "zero" else np.nan
        for column in ("open", "high", "low", "close"):
            bars[column] = level
        for column in ("volume", "total_turnover", "num_trades"):
            bars[column] = 0.0
        whole = pd.concat([frame, bars[frame.columns]], ignore_index=True)
        pq.write_table(pa.Table.from_pandas(whole, schema=table.schema.remove_metadata().set(
            0, pa.field("order_book_id", pa.string())), preserve_index=False), p / "prices.parquet")
    return edit


def _studies():
    """What a researcher computes from the prices: frames of the engine, and a factor study."""
    from zorbel import MA, RANK, REF, Factor
    from zorbel.engine_v2 import execute_factor
    from zorbel.notebook import factor_analysis

    ids = list(wexmoor.all_instruments("CS").order_book_id)
    close = Factor("close")
    reversal = RANK(1 - close / REF(close, 5))
    frames = {str(f): execute_factor(f, ids, "2019-03-01", "2020-12-31")
              for f in (MA(close, 5), Factor("volume"), Factor("market_cap"), reversal)}
    study = factor_analysis(reversal, 1, "2019-07-01", "2020-12-31", universe="000905.XSHG")
    return frames, study


@pytest.mark.parametrize("prices", ["zero", "empty", "last close"])
def test_a_bar_without_volume_is_a_suspended_day_in_every_answer(copy, tmp_path, prices):
    """Mended: a suspended day written as a bar of volume 0 was served as a trade: prices of 0 gave a
    market_cap of 0 and returns of -100 %, empty prices a market_cap of NaN where the last close holds,
    a factor study's long-short return another value, with no message."""
    answers = []
    for k, edit in enumerate([lambda p: None, _suspended_days_as_bars(prices)]):
        path = tmp_path / "store{}".format(k)
        shutil.copytree(copy, path)
        wexmoor.init(copy)
        edit(path)
        wexmoor.init(path)
        answers.append((_answers(), _studies()))
    (plain, (plain_frames, plain_study)), (barred, (barred_frames, barred_study)) = answers
    _same_answers(barred, plain)
    for name, frame in plain_frames.items():
        pd.testing.assert_frame_equal(barred_frames[name], frame, check_exact=True, obj=name)
    assert plain_study.ic.notna().sum() > 100
    for x, y in zip(barred_study, plain_study):
        if isinstance(y, (pd.Series, pd.DataFrame)):
            (pd.testing.assert_frame_equal if isinstance(y, pd.DataFrame) else pd.testing.assert_series_equal)(x, y)
        elif not callable(y):
            assert x == y or (x != x and y != y)


@pytest.mark.parametrize("volume", [0.0, None])
def test_a_bar_without_volume_is_a_suspended_day_of_a_stock_but_kept_for_an_index(
        edited_store, sample_store, volume):
    """A stock's bar of volume 0 or of an empty volume is a day it was suspended; an index is never
    suspended: its bar of that day is kept, with its close."""
    day = datetime.date(2020, 1, 7)
    ids = ["000001.XSHE", "000300.XSHG"]

    def without_volume(t):
        on_day = pa.compute.and_(pa.compute.equal(t.column("date"), pa.scalar(day, pa.date32())),
                                 pa.compute.is_in(t.column("order_book_id").cast(pa.string()), pa.array(ids)))
        return _column("volume", lambda c: pa.compute.if_else(on_day, pa.scalar(volume, pa.float64()), c))(t)

    wexmoor.init(sample_store)
    want = wexmoor.get_price(ids, "2020-01-06", "2020-01-08", fields="close")
    want.loc[pd.Timestamp(day), "000001.XSHE"] = np.nan
    edited_store(lambda p: _rewrite(p, "prices.parquet", without_volume))
    pd.testing.assert_frame_equal(wexmoor.get_price(ids, "2020-01-06", "2020-01-08", fields="close"), want)
    assert wexmoor.client.get_client().execute("get_suspended_days", ids[:1], 20200106, 20200108) == \
        {"000001.XSHE": [20200107]}
