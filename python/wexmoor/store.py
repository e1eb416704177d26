"""The on-disk store: where it is, how its Parquet tables are read and kept in memory.

A store is a directory of Parquet tables (each one file, or a folder of files: a Parquet dataset)
described in docs/data-format.md (installed with the package as wexmoor/data-format.md). Its
location is, in order: the path given to ``wexmoor.init(path)``, the environment variable
``WEXMOOR_DATA``, the per-user default
``~/.cache/wexmoor/sample-default``. Only the default location is ever written to: when nothing is
there, the default sample market is built on first use (a build running in another process is
waited for). A store that is present but incomplete or malformed raises ``StoreError``
naming the file; it is never rebuilt silently.

Tables are read once per process and kept in memory as numpy arrays. Rows keyed by stock and day
are sorted by (stock, day) and searched with one composite int64 key, ``sid << 32 | day``, where
``sid`` is the stock's row in the instrument table and ``day`` its position in the calendar. Loading
is guarded by one lock per table, so concurrent callers load each table once; the loaded arrays are
never written afterwards (answers are built from copies). A table's value columns are read from its
file when first asked for, each on its own (Parquet column projection).

Besides the tables as stored, the store keeps the date-by-stock tables it has built for engines
(``Store.wide``): one float64 matrix per field (and adjustment), every calendar day by every
instrument, column-major, read-only, built on first use and kept like the tables it comes from.
"""

import datetime as _dt
import difflib
import json
import os
import re
import stat
import threading
from concurrent.futures import ThreadPoolExecutor
from urllib.parse import unquote

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.dataset as ds
import pyarrow.fs as pafs
import pyarrow.parquet as pq

from .fields import ADJUSTED_PRICE_FIELDS, CATALOGUE_FIELDS, PRICE_FIELDS, STYLE_FACTORS
from .placement import FORMAT, FORMAT_VERSION, MetaTooLarge, being_built, read_meta
from .validators import EPOCH_ORDINAL, shown, shown_path, shown_text

__all__ = ["StoreError", "Store", "init", "reset", "current", "store_path", "ENV_VAR",
           "default_path", "FORMAT", "FORMAT_VERSION"]

ENV_VAR = "WEXMOOR_DATA"
REQUIRED_FILES = ("calendar.parquet", "instruments.parquet", "prices.parquet")

# The unit pandas gives a Timestamp parsed from a date text; answers use the same.
TS_UNIT = pd.Timestamp("2000-01-01").unit

NO_DAY = -(1 << 40)  # an empty date
# Fields documented as numbers wherever a table holds them: a column of another name is the store's own.
_CATALOGUE = frozenset(CATALOGUE_FIELDS) | frozenset(PRICE_FIELDS) | ADJUSTED_PRICE_FIELDS | frozenset(STYLE_FACTORS)
# The calendar's days as pandas Timestamps: whole days within the years 1678 to 2261.
_TS_MIN_DAY = (pd.Timestamp("1678-01-01") - pd.Timestamp("1970-01-01")).days
_TS_MAX_DAY = (pd.Timestamp("2261-12-31") - pd.Timestamp("1970-01-01")).days
_NOT_LISTED = "2999-12-31"
_NOT_DELISTED = "0000-00-00"


class StoreError(RuntimeError):
    """The market-data store is missing, incomplete or malformed."""


def _format_description():
    """Where the data format is described: the copy installed with the package (wexmoor/data-format.md),
    else docs/data-format.md of the source tree this module is run from."""
    here = os.path.dirname(os.path.realpath(__file__))
    for candidate in (os.path.join(here, "data-format.md"),
                      os.path.join(os.path.dirname(os.path.dirname(here)), "docs", "data-format.md")):
        if os.path.isfile(candidate):
            return candidate
    return "docs/data-format.md"


FORMAT_DESCRIPTION = _format_description()


def _cut(value, limit=40):
    """A value as shown in a message: its repr, cut to about ``limit`` characters."""
    text = repr(value[:limit + 1] if isinstance(value, (str, bytes)) else value)
    return text if len(text) <= limit else text[:limit] + "..."


def _clip(text, empty=None, limit=40):
    """A text shown as it is, not quoted (a folder's name), cut to about ``limit`` characters and
    escaped as a path is; ``empty`` stands for None."""
    text = empty if text is None else str(text)
    return shown_path(text if len(text) <= limit else text[:limit] + "...")


def _error(path, problem):
    """A problem inside a store: what its files must hold is documented."""
    return StoreError("{}: {}; {} describes the files of a store".format(
        shown_path(path), problem, FORMAT_DESCRIPTION))


def _no_store(path, problem):
    """No store where wexmoor was pointed: where to point it, or how to make one."""
    return StoreError("{}: {}; point wexmoor at a store with wexmoor.init(DIR) or {}=DIR ({} "
                      "describes its files), or build a sample market with `wexmoor-build-sample DIR` (or "
                      "`python -m wexmoor.sample DIR`)".format(shown_path(path), problem, ENV_VAR,
                                                               FORMAT_DESCRIPTION))


def default_path():
    return os.path.join(os.path.expanduser("~"), ".cache", "wexmoor", "sample-default")


# ---------------------------------------------------------------------------------------------
# Location

_resolve_lock = threading.Lock()
_explicit_path = None
_current = None


def init(path):
    """Use the store at ``path`` (text, bytes or a path object) from now on (and drop every table
    loaded before)."""
    global _explicit_path, _current
    path = os.path.abspath(os.path.expanduser(os.fsdecode(path)))  # bytes as the file system's text
    store = Store(path)
    with _resolve_lock:
        _explicit_path = path
        _current = store
    return store


def reset():
    """Forget the path given to ``init`` and every loaded table; the next call resolves anew."""
    global _explicit_path, _current
    with _resolve_lock:
        _explicit_path = None
        _current = None


def store_path():
    """The directory of the store in use (resolving it, building the default sample if needed)."""
    return current().path


def current():
    global _current
    store = _current
    if store is not None:
        return store
    with _resolve_lock:
        if _current is None:
            if _explicit_path is not None:
                _current = Store(_explicit_path)
            elif os.environ.get(ENV_VAR):
                _current = Store(os.path.abspath(os.path.expanduser(os.environ[ENV_VAR])))
            else:
                path = default_path()
                if not os.path.isfile(os.path.join(path, "meta.json")):
                    # Imported here, not with the package: `python -m wexmoor.sample` runs that module
                    # as __main__, and finding it imported already would make Python warn.
                    from . import sample
                    sample.build_default(path)
                _current = Store(path)
        return _current


# ---------------------------------------------------------------------------------------------
# A store being rebuilt

def _rebuilding(path):
    """The StoreError of a reader that finds the store at ``path`` (a directory) being rebuilt."""
    return StoreError("{}: the store is being rebuilt by a wexmoor build (wexmoor-build-sample --force); "
                      "call wexmoor.init({}) again once the build has finished".format(shown_path(path), shown(path)))


def _missing(path):
    """The StoreError of a file of the store that is not there (any more)."""
    store = os.path.dirname(path)
    if being_built(store):
        return _rebuilding(store)
    return _error(path, "file missing")



# ---------------------------------------------------------------------------------------------
# Reading helpers
#
# A table is one Parquet file or a folder of them (a dataset). Each file's footer (its schema and
# row count) is read once, when the table is opened; the columns a load needs are then read in one
# read per file, the files of a folder on a pool of threads. Each file's columns are judged on their
# own, naming the file: the files of a vendor's export differ in kinds (float32 in one, float64 in
# the next), in the columns they hold and in order. A column is read as pieces, one (file, Arrow
# array) per file; the readers below (``_numbers``, ``_dates``, ``_texts``,
# ``Store.sids_of_column``) convert each run of pieces of one kind at once, and go back to the
# pieces one by one only to name the file and the value that a conversion refused.

_NULL_PARTITION = "__HIVE_DEFAULT_PARTITION__"  # hive's folder name for an empty partition value

# The footers of a folder's files are kept for its later reads while they take little memory (a
# parsed footer takes about ten times its size on disk): a file of many columns (a per-stock
# export of hundreds of report fields) has its footer read again at each later read instead.
_KEPT_FOOTER_BYTES = 8 << 20

# The reading pool. A folder's files are read on it, in tasks of a few small files or of one large
# one: pyarrow reads and decodes a file without holding the GIL, which the Python part of a file's
# read (opening it, making the reader and the table objects) holds for a part of its time only, so
# that even files of a few thousand rows read about 1.5 times as fast on two threads as on one (a
# scan of the folder by Arrow's dataset reader, on threads of its own, took longer and did about 1.5
# times the work). Their footers are parsed on it too, by Arrow without the GIL (a dataset's fragment
# parses its file's footer), in tasks of several files.
_POOL_ROWS = 1 << 15  # rows of a task: a file of more rows is a task of its own
_POOL_FOOTERS = 16  # footers parsed in one task

_pool = None
_pool_lock = threading.Lock()


def _usable_cpus():
    """The processors this process may run on (``taskset``, a container's or a job scheduler's
    allowance), where the platform tells; else those of the machine."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _reading_pool():
    global _pool
    with _pool_lock:
        if _pool is None:
            _pool = ThreadPoolExecutor(max_workers=min(8, _usable_cpus()), thread_name_prefix="wexmoor-read")
        return _pool


def _after_fork_in_child():
    """A child made by fork (a ``multiprocessing`` worker on Linux) has none of its parent's threads:
    its reads make a pool of their own, and the store in use gets locks of its own (one that a
    parent's thread held at the fork would never be released here; what that thread was loading is
    loaded again when asked for)."""
    global _pool, _pool_lock, _resolve_lock
    _pool, _pool_lock, _resolve_lock = None, threading.Lock(), threading.Lock()
    if _current is not None:
        _current.after_fork_in_child()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


def _each(function, items, weights, bound):
    """[function(x) for x in items]; on the reading pool, in tasks of consecutive items that weigh
    about ``bound`` together (``weights``: rows, say), when they make several tasks. The first error
    in the order of ``items`` is raised."""
    tasks, task, weight = [], [], 0
    for item, w in zip(items, weights):
        task.append(item)
        weight += w
        if weight >= bound:
            tasks.append(task)
            task, weight = [], 0
    if task:
        tasks.append(task)
    if len(tasks) < 2:
        return [function(x) for x in items]
    futures = [_reading_pool().submit(lambda task: [function(x) for x in task], task) for task in tasks]
    try:
        return [y for future in futures for y in future.result()]
    finally:
        for future in futures:  # after an error or an interrupt, the tasks not begun are dropped
            future.cancel()


def _natural(name):
    """Sort key of a file name that puts numbered parts in number order (part-2 before part-10)."""
    return [(0, int(t), "") if t.isdigit() else (1, 0, t) for t in re.split(r"(\d+)", name) if t]


def _entry_kind(path):
    """"file", "folder" or None (nothing at ``path``); anything else there (a pipe, a device, a link
    that leads nowhere) is a StoreError saying what it is, and is never opened."""
    return _entry(path)[0]


def _entry(path):
    """What is at ``path`` (as ``_entry_kind`` tells), and its stat (None when nothing is there)."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        if os.path.islink(path):
            raise _error(path, "is a symbolic link to {}, which does not exist".format(
                shown_path(os.readlink(path)))) from None
        return None, None
    except OSError as exc:
        raise _error(path, "cannot be read ({})".format(exc)) from None
    if stat.S_ISREG(st.st_mode):
        return "file", st
    if stat.S_ISDIR(st.st_mode):
        return "folder", st
    raise _error(path, "is not a regular file or a folder of Parquet files")


def _dataset_files(path, st):
    """The files of a dataset folder, one by one, with the values their hive partition folders
    (``name=value/``) give: (file, {column: text or None}), parts numbered in number order. Names
    starting with ``_`` or ``.`` (``_SUCCESS``, ``_metadata``, ``.crc`` files) are left out; a folder
    reached again through a link is not read twice. ``st``: the folder's stat, as ``_entry`` gives it."""
    seen = set()

    def walk(folder, keys, st):  # st: the folder's stat (None: gone, which its listing tells)
        if st is not None:
            if (st.st_dev, st.st_ino) in seen:  # a link back up the tree
                return
            seen.add((st.st_dev, st.st_ino))
        try:
            names = os.listdir(folder)
        except OSError as exc:
            raise _error(folder, "cannot be read ({})".format(exc)) from None
        if len(names) > 1:  # a hive folder of one file each, often
            names.sort(key=_natural)
        for name in names:
            if name.startswith(("_", ".")):
                continue
            full = os.path.join(folder, name)
            kind, inside = _entry(full)
            if kind == "folder":
                inner = keys
                if "=" in name:
                    key, value = name.split("=", 1)
                    key = unquote(key)
                    if key in keys:
                        raise _error(full, "names the partition column {} a second time (a folder above it "
                                     "gives {}={}); a column is given by one folder".format(
                                         _cut(key), _clip(key), _clip(keys[key], _NULL_PARTITION)))
                    inner = dict(keys)
                    inner[key] = None if value == _NULL_PARTITION else unquote(value)
                yield from walk(full, inner, inside)
            elif kind == "file":
                yield full, keys

    return walk(path, {}, st)


def _no_parquet_files(path):
    return _error(path, "is a folder that holds no Parquet files; a table is one Parquet file or a folder of "
                  "them (a Parquet dataset)")


def _table_present(path):
    """Whether a table is at ``path``: one Parquet file, or a folder of Parquet files (a dataset, as
    pyarrow's write_to_dataset, Spark or Dask write a table); False when nothing is there. Anything
    else where a table is named (a pipe, a device, a link that leads nowhere, a folder without Parquet
    files) is a StoreError saying what is there: a present table is never taken as absent, nor opened
    when reading it could block."""
    kind, st = _entry(path)
    if kind == "folder" and next(_dataset_files(path, st), None) is None:
        raise _no_parquet_files(path)
    return kind is not None


def _stamp(path):
    """The identity of the file at ``path``: inode, size and modification time (None when gone)."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_ino, st.st_size, st.st_mtime_ns)


def _footer(file):
    """The footer of one Parquet file: (metadata, Arrow schema)."""
    try:
        with pa.OSFile(file) as source, pq.ParquetFile(source, pre_buffer=False) as handle:
            return handle.metadata, handle.schema_arrow
    except FileNotFoundError:
        raise
    except (pa.ArrowException, OSError) as exc:
        raise _error(file, "cannot be read as Parquet ({})".format(shown_text(str(exc)))) from exc


_PARQUET = ds.ParquetFileFormat()
_LOCAL = pafs.LocalFileSystem()


def _parsed(fragment):
    """Whether Arrow parses the footer of ``fragment`` (then kept by the fragment)."""
    try:
        fragment.ensure_complete_metadata()
    except (pa.ArrowException, OSError):
        return False
    return True


def _folder_footers(files):
    """The footers of a folder's files, (metadata, Arrow schema) each, parsed on the reading pool; a
    file whose footer Arrow cannot parse is read again on its own, as one file is, which names it."""
    fragments = list(ds.FileSystemDataset.from_paths(files, schema=pa.schema([]), format=_PARQUET,
                                                     filesystem=_LOCAL).get_fragments())
    parsed = _each(_parsed, fragments, [1] * len(fragments), _POOL_FOOTERS)
    return [(fragment.metadata, fragment.physical_schema) if ok else _footer(file)
            for file, fragment, ok in zip(files, fragments, parsed)]


class _Files:
    """The files of one table (one Parquet file, or those of a dataset folder), each with its
    schema, its number of rows and its partition values. ``names``: every column that some file
    holds, in the order first met (partition columns after a file's own). Files of one schema share
    one layout (``layout[k]``), whose columns are judged once."""

    _index_columns = None  # told on first use (``index_columns``)

    def __init__(self, path):
        self.path = path
        kind, st = _entry(path)
        if kind is None:
            raise _missing(path)
        parts = list(_dataset_files(path, st)) if kind == "folder" else [(path, {})]
        if not parts:
            raise _no_parquet_files(path)
        self.files = [file for file, _ in parts]
        self.keys = [keys for _, keys in parts]
        self.stamp = self._stamps()  # before the footers: a file replaced later is told by its stamp
        self._meta_stamp = _stamp(os.path.join(os.path.dirname(path), "meta.json"))  # a build replaces it last
        try:
            footers = _folder_footers(self.files) if len(self.files) > 1 else [_footer(self.files[0])]
        except FileNotFoundError:
            raise _missing(path) from None
        self.rows = [metadata.num_rows for metadata, _ in footers]
        self.offsets = np.cumsum([0] + self.rows, dtype=np.int64)
        kept = sum(metadata.serialized_size for metadata, _ in footers) <= _KEPT_FOOTER_BYTES
        self._footers = [metadata for metadata, _ in footers] if kept or len(footers) == 1 else None
        # Layouts: the distinct schemas, each with its columns by name.
        self.schemas, self.layout, self._index = [], [], []
        for k, (_, schema) in enumerate(footers):
            if not self.schemas or not schema.equals(self.schemas[-1]):
                g = next((g for g, known in enumerate(self.schemas) if schema.equals(known)), None)
                if g is None:
                    g = len(self.schemas)
                    self.schemas.append(schema)
                    self._index.append(self._columns_of(k, schema))
            else:
                g = len(self.schemas) - 1
            self.layout.append(g)
        names = {}
        for k, keys in enumerate(self.keys):
            if k == 0 or self.layout[k] != self.layout[k - 1]:
                names.update(dict.fromkeys(self.schemas[self.layout[k]].names))
            names.update(dict.fromkeys(keys))
        self.names = list(names)

    def _columns_of(self, k, schema):
        index = {}
        for i, name in enumerate(schema.names):
            if name in index:
                raise _error(self.files[k], "holds the column {} twice".format(_cut(name)))
            index[name] = i
        return index

    def _stamps(self):
        return tuple(_stamp(file) for file in self.files)

    def file_index(self, rows):
        """The file of each row (rows in the order the files are read)."""
        return np.searchsorted(self.offsets, rows, "right") - 1

    def file_of(self, row):
        return self.files[int(self.file_index(row))]

    def holds(self, k, name):
        return name in self.keys[k] or name in self._index[self.layout[k]]

    def kind(self, k, name):
        """The Arrow type of column ``name`` in file ``k`` (None: the file lacks it)."""
        index = self._index[self.layout[k]].get(name)
        if index is not None:
            return self.schemas[self.layout[k]].field(index).type
        keys = self.keys[k]
        if name in keys:
            return pa.null() if keys[name] is None else pa.string()
        return None

    def _judged(self, among=None):
        """The files whose columns decide a check: the first file (in file order) of each layout and
        set of partition columns (a partition column of empty values is of type null); of the files
        ``among`` marks (a bool per file), when given."""
        seen, out = set(), []
        for k, keys in enumerate(self.keys):
            if among is not None and not among[k]:
                continue
            mark = (self.layout[k], tuple((key, value is None) for key, value in keys.items()))
            if mark not in seen:
                seen.add(mark)
                out.append(k)
        return out

    def require(self, names, nullable=(), sparse=(), among=None, known=()):
        """Every file must hold the columns ``names``, and every file with rows a value of each but
        those that may be empty (``nullable``): a column left out of a file, or of type null, would be
        read as empty values. A ``sparse`` column may be of type null in some files, not in all.
        ``among``: only the files it marks (a bool per file) are held to this. A missing column is
        named with a column of the file that may be it under another name (a vendor's ``vol``), but
        for the table's other documented columns (``known``)."""
        judged = self._judged(among)
        for k in judged:
            missing = [c for c in names if not self.holds(k, c)]
            if missing:
                raise _error(self.files[k], "column(s) {} missing{}".format(
                    ", ".join(_cut(c) for c in missing), self._near_names(k, missing, set(names) | set(known))))
        bound = [k for k, rows in enumerate(self.rows) if rows and (among is None or among[k])]
        for name in (c for c in names if c not in nullable):
            if not any(pa.types.is_null(self.kind(k, name)) for k in judged):
                continue
            empty = [k for k in bound if pa.types.is_null(self.kind(k, name))]
            if not empty:
                continue
            if name not in sparse:
                raise _error(self.files[empty[0]], "column {} holds only empty values".format(_cut(name)))
            if len(empty) == len(bound):
                raise _error(self.path, "column {} holds only empty values".format(_cut(name)))

    def _near_names(self, k, missing, names):
        """The hint of a message on the columns ``missing`` from file ``k``: " (did you mean 'vol'?)" for
        each that a column of the file may be under another name. A column of the file that is one of
        ``names`` (the table's) or a field of the catalogue is itself, and no other one's spelling."""
        held = [c for c in self.schemas[self.layout[k]].names + list(self.keys[k])
                if c not in names and c not in _CATALOGUE]
        hints = [(c, _near_name(c, held)) for c in missing]
        hints = [(c, near) for c, near in hints if near is not None]
        if not hints:
            return ""
        if len(missing) == 1:
            return " (did you mean {}?)".format(_cut(hints[0][1]))
        return " (did you mean {}?)".format(", ".join("{} for {}".format(_cut(near), _cut(c)) for c, near in hints))

    def index_columns(self):
        """The columns that pandas stored as a frame's index and that no file holds as data: those that
        the pandas metadata of every file holding them names (``to_parquet`` without ``index=False``
        stores the index, ``__index_level_0__`` after a sort or a filter)."""
        if self._index_columns is None:
            index, data = set(), set(name for keys in self.keys for name in keys)
            for schema in self.schemas:
                named = _pandas_index(schema)
                index.update(c for c in schema.names if c in named)
                data.update(c for c in schema.names if c not in named)
            self._index_columns = frozenset(index - data)
        return self._index_columns

    def count_per_file(self, flags):
        """How many of the rows (a bool per row, in the order the files are read) of each file ``flags``
        marks."""
        total = np.concatenate([[0], np.cumsum(flags, dtype=np.int64)])
        return total[self.offsets[1:]] - total[self.offsets[:-1]]

    def require_numbers(self, names):
        """The columns ``names`` that the files hold must be of a kind that holds numbers."""
        for k in self._judged():
            for name in names:
                kind = self.kind(k, name)
                if kind is not None and _not_numbers(kind):
                    raise _error(self.files[k], "column {} must hold numbers, got {}".format(_cut(name), kind))

    def no_numbers(self, name):
        """The first file (its position) that holds column ``name`` in a kind that holds no numbers
        (text, dates ...), when no file holds it as numbers (integers, floats, decimals; bools, read as
        flags); else None. Told by the footers: a column of text is text, whatever its values spell (a
        partition folder's column is text), and one of type null holds empty numbers."""
        found = None
        for k in self._judged():
            kind = self.kind(k, name)
            if kind is None or pa.types.is_null(kind):
                continue
            kind = _value_kind(kind)
            if pa.types.is_integer(kind) or pa.types.is_floating(kind) or pa.types.is_decimal(kind) \
                    or pa.types.is_boolean(kind):
                return None
            if found is None:
                found = k
        return found

    def read(self, columns):
        """The columns as pieces: {name: [(file, array), ...]}, one per file, in file order (a file
        without the column: nulls). A file replaced since the table was opened, by a rebuild, holds rows
        in another order, which must not be mixed with those read before: StoreError."""
        columns = list(dict.fromkeys(columns))
        wanted = [[c for c in columns if c in self._index[g]] for g in range(len(self.schemas))]
        threads = len(self.files) == 1
        tables = _each(lambda k: self._read_file(k, wanted[self.layout[k]], threads),
                       list(range(len(self.files))), self.rows, _POOL_ROWS)
        if self._stamps() != self.stamp:
            raise self._replaced()
        pieces = {name: [] for name in columns}
        for k, (file, keys, rows, table) in enumerate(zip(self.files, self.keys, self.rows, tables)):
            inside = self._index[self.layout[k]]
            for name in columns:
                if name in inside:
                    array = table.column(name)
                    array = array.chunk(0) if array.num_chunks == 1 else array.combine_chunks()
                    if name in keys:
                        _agrees(file, name, array, keys[name])
                elif name in keys:
                    array = _partition_values(keys[name], rows)
                else:
                    array = pa.nulls(rows)
                pieces[name].append((file, array))
        return pieces

    def _read_file(self, k, names, threads):
        if not names:
            return None
        file = self.files[k]
        try:
            footer = self._footers[k] if self._footers is not None else None
            with pa.OSFile(file) as source, pq.ParquetFile(source, metadata=footer, pre_buffer=False) as handle:
                table = handle.read(columns=names, use_threads=threads)
        except FileNotFoundError:
            raise _missing(self.path) from None
        except (pa.ArrowException, OSError) as exc:
            if _stamp(file) != self.stamp[k]:
                raise self._replaced() from None
            raise _error(file, "cannot be read as Parquet ({})".format(shown_text(str(exc)))) from exc
        if table.num_rows != self.rows[k]:
            if _stamp(file) != self.stamp[k]:
                raise self._replaced()
            raise _error(file, "the file is damaged: its footer counts {:,} rows and its data holds {:,}".format(
                self.rows[k], table.num_rows))
        return table

    def _replaced(self):
        """The StoreError of a file replaced since the table was opened, naming the file (the first
        one whose stamp changed): the store was rebuilt when a build holds it, or when its meta.json,
        which a build writes last, changed too; else the file alone was replaced."""
        store = os.path.dirname(self.path)
        if being_built(store):
            return _rebuilding(store)
        file = next((f for f, then in zip(self.files, self.stamp) if _stamp(f) != then), self.path)
        rebuilt = _stamp(os.path.join(store, "meta.json")) != self._meta_stamp
        return StoreError("{}: the file was replaced after the store was opened{}; call wexmoor.init({}) again".format(
            shown_path(file), " (the store was rebuilt)" if rebuilt else "", shown(store)))


_ZERO_INDICES = pa.array(np.zeros(1 << 16, dtype=np.int32))


def _partition_values(value, rows):
    """A partition folder's value for each of a file's rows (None: empty values)."""
    if value is None:
        return pa.nulls(rows)
    indices = _ZERO_INDICES.slice(0, rows) if rows <= len(_ZERO_INDICES) else \
        pa.array(np.zeros(rows, dtype=np.int32))
    return pa.DictionaryArray.from_arrays(indices, pa.array([value], pa.string()))


def _agrees(file, name, array, value):
    """A column that a file holds and that its partition folder gives too (an export by stock moved
    into hive folders by hand): the two must agree, value for value, compared as they are read: a date
    or a timestamp as its day (the folder's text as a YYYY-MM-DD date), a number as a number, anything
    else as text. An empty value agrees only with a folder of empty values."""
    if value is None:
        differ = array.is_valid().to_numpy(zero_copy_only=False)
    else:
        differ = _differs(file, name, array, value)
    if differ.any():
        first = array[int(np.argmax(differ))].as_py()
        raise _error(file, "column {} holds {}, while the folder it lies in gives {}={}".format(
            _cut(name), _cut(first), _clip(name), _clip(value, _NULL_PARTITION)))


def _differs(file, name, array, value):
    """Where a file's values differ from the text ``value`` of its partition folder (empty values
    differ), as a numpy bool array."""
    kind = _value_kind(array.type)
    if pa.types.is_date(kind) or pa.types.is_timestamp(kind):
        day = _day_of_text(value)
        if day is None:  # a folder's text that is no date: no day agrees
            return np.ones(len(array), dtype=bool)
        return _dates([(file, array)], name, nullable=True) != day
    if pa.types.is_integer(kind) or pa.types.is_floating(kind) or pa.types.is_decimal(kind):
        try:
            number = _to_float(pa.array([value], pa.string()))[0].as_py()
        except pa.ArrowException:  # a folder's text that is no number
            return np.ones(len(array), dtype=bool)
        return ~(_numbers([(file, array)], name) == number)  # an empty value (NaN) differs
    try:
        text = pc.cast(_plain(file, name, array), pa.string())
    except pa.ArrowException:  # values that have no text: none can agree
        return np.ones(len(array), dtype=bool)
    return pc.fill_null(pc.not_equal(text, value), True).to_numpy(zero_copy_only=False)


def _pandas_index(schema):
    """The columns that a file's pandas metadata names as the frame's index (none without it, or when
    it cannot be read)."""
    try:
        index = json.loads((schema.metadata or {})[b"pandas"])["index_columns"]
    except (KeyError, TypeError, ValueError):
        return frozenset()
    return frozenset(c for c in index if isinstance(c, str)) if isinstance(index, list) else frozenset()


def _near_name(name, columns):
    """The column of ``columns`` that may be ``name`` spelt otherwise: the same but for case and the
    spaces around it (``Close``, ``close ``), else the closest by difflib (``vol``); None."""
    plain = name.strip().casefold()
    same = [c for c in columns if isinstance(c, str) and c.strip().casefold() == plain]
    if same:
        return same[0]
    close = difflib.get_close_matches(name, [c for c in columns if isinstance(c, str)], n=1)
    return close[0] if close else None


def _value_kind(kind):
    """The kind of a column's values (a dictionary-encoded column's dictionary)."""
    return kind.value_type if pa.types.is_dictionary(kind) else kind


_is_string_view = getattr(pa.types, "is_string_view", lambda kind: False)  # pyarrow 16 and later
_is_binary_view = getattr(pa.types, "is_binary_view", lambda kind: False)


def _is_binary(kind):
    return pa.types.is_binary(kind) or pa.types.is_large_binary(kind) or _is_binary_view(kind)


def _is_text(kind):
    """Text, or bytes that some writers store text as (read as UTF-8)."""
    kind = _value_kind(kind)
    return pa.types.is_string(kind) or pa.types.is_large_string(kind) or _is_string_view(kind) \
        or _is_binary(kind)


def _plain(file, name, array):
    """A piece's values without dictionary encoding, bytes read as UTF-8 text (bytes that are not
    UTF-8 are named)."""
    try:
        return _plain_run([array], array.type).chunk(0)
    except pa.ArrowException:
        for value in array.to_pylist():
            try:
                not isinstance(value, bytes) or value.decode("utf-8")
            except UnicodeDecodeError:
                raise _error(file, "column {} holds {}, which is not UTF-8 text".format(
                    _cut(name), _cut(value))) from None
        raise


def _runs(pieces):
    """The pieces in runs of one kind: (files, arrays, kind) for each run, in order."""
    runs = []
    for file, array in pieces:
        if runs and array.type == runs[-1][2]:
            runs[-1][0].append(file)
            runs[-1][1].append(array)
        else:
            runs.append(([file], [array], array.type))
    return runs


def _at_row(files, arrays, row):
    """The file of a run's row, and the row's position within that file's piece."""
    ends = np.cumsum([len(a) for a in arrays])
    k = int(np.searchsorted(ends, row, "right"))
    return files[k], row - (int(ends[k - 1]) if k else 0)


def _first_null(files, arrays):
    """The first file of a run whose piece holds an empty value."""
    return next(file for file, array in zip(files, arrays) if array.null_count)


def _joined(parts):
    """The arrays converted from a table's runs of pieces, as one (no copy for a single run)."""
    return parts[0] if len(parts) == 1 else np.concatenate(parts)


def _first_refused(array, convert):
    """The first value of ``array`` that ``convert`` refuses (raising an Arrow error)."""
    step = 4096
    for start in range(0, len(array), step):
        block = array.slice(start, step)
        try:
            convert(block)
            continue
        except pa.ArrowException:
            pass
        for k in range(len(block)):
            try:
                convert(block.slice(k, 1))
            except pa.ArrowException:
                return block[k].as_py()
    return None


def _not_numbers(kind):
    """Whether a column of this kind can never hold numbers: a bool is no number (True would be read
    as 1.0), nor a date; text is judged by its values when read (numeric text is read as numbers)."""
    kind = _value_kind(kind)
    return not (pa.types.is_integer(kind) or pa.types.is_floating(kind) or pa.types.is_decimal(kind)
                or pa.types.is_null(kind) or _is_text(kind))


def _to_float(values):
    """Plain values (not dictionary-encoded, text not bytes) as float64, each as the nearest float64:
    integers beyond 2**53 included, and decimals read through their exact text, as text is read
    (Arrow's own cast of a decimal can be one unit in the last place off)."""
    kind = values.type
    if pa.types.is_integer(kind):
        return pc.cast(values, pa.float64(), safe=False)
    if pa.types.is_decimal(kind):
        values = pc.cast(values, pa.string())
    return pc.cast(values, pa.float64())


def _numbers(pieces, name, flags=False):
    """A numeric column's pieces as one float64 array. Integers, floats, decimals and text that
    spells numbers are numbers, nulls NaN; any other kind is refused, naming the file, the column
    and, for text, the first value that is no number. ``flags``: a column of bools (an extra column
    such as is_limit_up) is read as 1.0 and 0.0."""
    out = []
    for files, arrays, kind in _runs(pieces):
        boolean = flags and pa.types.is_boolean(_value_kind(kind))
        if not boolean and _not_numbers(kind):
            raise _error(files[0], "column {} must hold numbers, got {}".format(_cut(name), kind))
        try:
            values = _plain_run(arrays, kind)
            values = pc.cast(values, pa.float64()) if boolean else _to_float(values)
        except pa.ArrowException as exc:
            for file, array in zip(files, arrays):
                array = _plain(file, name, array)
                convert = (lambda a: pc.cast(a, pa.float64())) if boolean else _to_float
                try:
                    convert(array)
                except pa.ArrowException:
                    bad = _first_refused(array, convert)
                    raise _error(file, "column {} must hold numbers, got {} ({} is not a number)".format(
                        _cut(name), kind, _cut(bad))) from exc
            raise
        if values.null_count:
            values = values.fill_null(np.nan)
        out.append(np.asarray(values.to_numpy(), dtype=np.float64))
    return _joined(out) if out else np.zeros(0)


def _plain_run(arrays, kind):
    """A run's values as one chunked array, not dictionary-encoded, bytes read as text (an Arrow
    error when they are not UTF-8)."""
    values = pa.chunked_array(arrays, type=kind)
    if pa.types.is_dictionary(kind):
        values = pc.cast(values, kind.value_type)
        kind = kind.value_type
    if _is_binary(kind):
        values = values.cast(pa.large_string() if pa.types.is_large_binary(kind) else pa.string())
    return values


def _plain_text_run(files, arrays, kind, name):
    """A text run as one chunked array of plain text; bytes that are not UTF-8 are named."""
    try:
        return _plain_run(arrays, kind)
    except pa.ArrowException:
        for file, array in zip(files, arrays):
            _plain(file, name, array)
        raise


_EMPTY_DATE_TEXTS = frozenset(["", "0000-00-00"])  # "0000-00-00": wexmoor's own "not delisted"
# ASCII digits only: \d would take full-width and other digits ("２０２０-01-02") for a date, and $ a
# trailing line break ("2019-01-03\n").
_DATE_TEXT = re.compile(r"\A([0-9]{4})-([0-9]{2})-([0-9]{2})\Z")


def _day_of_text(text):
    """Days since 1970-01-01 of a YYYY-MM-DD text naming a real day, else None."""
    match = _DATE_TEXT.match(text)
    if match is None:
        return None
    try:
        return _dt.date(*map(int, match.groups())).toordinal() - EPOCH_ORDINAL
    except ValueError:  # no such day (2021-02-29), or the year 0000
        return None


def _text_days(files, arrays, kind, name, nullable):
    """A run of text dates as days since 1970-01-01 (NO_DAY: empty, where allowed). Each distinct
    text is judged once: YYYY-MM-DD naming a real day, or, in a nullable column, "" or
    "0000-00-00"; anything else is refused, naming the file, the column and the first such value."""
    values = _plain_text_run(files, arrays, kind, name)
    distinct = pc.unique(values)
    days = np.empty(len(distinct), dtype=np.int64)
    good = np.ones(len(distinct), dtype=bool)
    for k, text in enumerate(distinct.to_pylist()):
        if text is None or (nullable and text in _EMPTY_DATE_TEXTS):
            days[k] = NO_DAY
            continue
        day = _day_of_text(text)
        good[k] = day is not None
        days[k] = NO_DAY if day is None else day
    index = pc.index_in(values, value_set=distinct).to_numpy(zero_copy_only=False)
    if not good.all():
        row = int(np.argmax(~good[index]))
        file, _ = _at_row(files, arrays, row)
        raise _error(file, "column {} holds {}, which is not a date (write date32 or YYYY-MM-DD text naming "
                     "a day)".format(_cut(name), _cut(values[row].as_py())))
    return days[index]


def _dates(pieces, name, nullable=False):
    """A date column's pieces as int64 days since 1970-01-01; empty dates become NO_DAY where the
    column allows them (in text, also "" and "0000-00-00"), and are refused elsewhere.

    Only dates, timestamps and YYYY-MM-DD text are dates: Arrow would read an integer (such as a
    YYYYMMDD number) as a count of days since 1970 and a float not at all, so both are refused here,
    naming the file and the column, instead of misreading every date of the store; so is text that is
    no date (or names no day, as 2021-02-29), naming the value."""
    out = []
    for files, arrays, kind in _runs(pieces):
        value_kind = _value_kind(kind)
        if pa.types.is_null(value_kind):
            days = np.full(sum(len(a) for a in arrays), NO_DAY, dtype=np.int64)
        elif _is_text(value_kind):
            days = _text_days(files, arrays, kind, name, nullable)
        elif pa.types.is_date(value_kind) or pa.types.is_timestamp(value_kind):
            try:
                values = pc.cast(pc.cast(_plain_run(arrays, kind), pa.date32()), pa.int32())
            except pa.ArrowException as exc:
                raise _error(files[0], "column {} must hold dates (date32), got {}".format(_cut(name), kind)) \
                    from exc
            if values.null_count:
                values = values.fill_null(-(1 << 30))
                days = values.to_numpy().astype(np.int64)
                days[days == -(1 << 30)] = NO_DAY
            else:
                days = values.to_numpy().astype(np.int64)
        else:
            hint = " (YYYYMMDD numbers are not dates: write date32 or YYYY-MM-DD text)" \
                if pa.types.is_integer(value_kind) or pa.types.is_floating(value_kind) else ""
            raise _error(files[0], "column {} must hold dates (date32), got {}{}".format(_cut(name), kind, hint))
        if not nullable and len(days) and (days == NO_DAY).any():
            file, _ = _at_row(files, arrays, int(np.argmax(days == NO_DAY)))
            raise _error(file, "column {} has empty values".format(_cut(name)))
        out.append(days)
    return _joined(out) if out else np.zeros(0, dtype=np.int64)


def _texts(pieces, name, nullable=False):
    """A text column's pieces as an object array of str (None where empty and ``nullable``)."""
    out = []
    for files, arrays, kind in _runs(pieces):
        if not nullable and any(array.null_count for array in arrays):
            raise _error(_first_null(files, arrays), "column {} has empty values".format(_cut(name)))
        if pa.types.is_null(kind):
            out.append(np.full(sum(len(a) for a in arrays), None, dtype=object))
            continue
        if not _is_text(kind):  # a number or a bool would pass for text, 600000 for an id
            raise _error(files[0], "column {} must hold text, got {}".format(_cut(name), kind))
        values = _plain_text_run(files, arrays, kind, name)
        out.append(np.asarray(values.to_numpy(zero_copy_only=False), dtype=object))
    return _joined(out) if out else np.zeros(0, dtype=object)


def _frozen(a):
    a.flags.writeable = False
    return a


def gather_ranges(lo, hi):
    """Row indices of the ranges [lo[k], hi[k]) concatenated, and the owner k of each row."""
    lengths = np.maximum(hi - lo, 0)
    total = int(lengths.sum())
    owner = np.repeat(np.arange(len(lo), dtype=np.int64), lengths)
    rows = np.arange(total, dtype=np.int64)
    rows += np.repeat(lo - (np.cumsum(lengths) - lengths), lengths)
    return rows, owner


# ---------------------------------------------------------------------------------------------
# Tables

class Calendar:
    """The trading days. ``bar_days()``: the days on which the prices hold a bar (sorted, each once),
    asked for only when the calendar lists a Saturday or a Sunday."""

    def __init__(self, path, bar_days=None):
        files = _Files(path)
        files.require(["date"])
        days = _dates(files.read(["date"])["date"], "date")
        if len(days) == 0:
            raise _error(path, "no trading days")
        outside = (days < _TS_MIN_DAY) | (days > _TS_MAX_DAY)
        if outside.any():
            k = int(np.argmax(outside))
            raise _error(files.file_of(k), "column 'date' holds {}, outside the years 1678 to 2261 that answers "
                         "can give".format(_text(days[k])))
        order = np.argsort(days, kind="stable")  # rows in any order, the files of a folder in any order
        days = days[order]
        repeated = np.diff(days) == 0
        if repeated.any():
            k = int(np.argmax(repeated))
            raise _repeated(files, order[k], order[k + 1], "the day {} is listed twice".format(_text(days[k])),
                            "; the calendar holds each trading day once")
        weekend = np.flatnonzero((days + 3) % 7 >= 5)  # Saturdays and Sundays (1970-01-01 was a Thursday)
        if len(weekend) and bar_days is not None:
            _closed_days(files, order, days[weekend], weekend, bar_days())
        self.days = _frozen(days)
        self.index = pd.DatetimeIndex(days.astype("datetime64[D]")).as_unit(TS_UNIT)
        ymd = self.index.year * 10000 + self.index.month * 100 + self.index.day
        self.ints = _frozen(np.asarray(ymd, dtype=np.int64))
        self.n = len(days)
        self._lut = None

    def lookup(self, days):
        """Calendar positions of days that are trading days, -1 for other days."""
        lut = self._lut
        if lut is None:
            lut = np.full(int(self.days[-1] - self.days[0]) + 1, -1, dtype=np.int64)
            lut[self.days - self.days[0]] = np.arange(self.n)
            self._lut = lut
        offset = days - self.days[0]
        inside = (offset >= 0) & (offset < len(lut))
        if inside.all():
            return lut[offset]
        return np.where(inside, lut[np.clip(offset, 0, len(lut) - 1)], -1)

    def first_at_or_after(self, day):
        return int(np.searchsorted(self.days, day, "left"))

    def last_at_or_before(self, day):
        return int(np.searchsorted(self.days, day, "right")) - 1

    def positions(self, days):
        """Positions of the first trading day on or after each day (n when beyond the end)."""
        return np.searchsorted(self.days, days, "left").astype(np.int64)

    def timestamp(self, pos):
        return self.index[pos]


def _closed_days(files, order, weekend, at, bars):
    """A calendar of every day (a vendor's, kept with the days the exchange was closed) is refused: of
    the Saturdays and Sundays it lists (``weekend``, at the sorted positions ``at``), one within the days
    the bars cover (``bars``, sorted) on which no instrument traded."""
    if not len(bars):
        return
    closed = (weekend >= bars[0]) & (weekend <= bars[-1]) & ~np.isin(weekend, bars)
    if closed.any():
        k = int(np.argmax(closed))
        day = int(weekend[k])
        raise _error(files.file_of(order[at[k]]), "lists {}, a {} on which no instrument traded; the calendar "
                     "lists trading days only, and A-share exchanges never open on a Saturday or a Sunday (leave "
                     "out the days the exchange was closed)".format(
                         _text(day), "Saturday" if (day + 3) % 7 == 5 else "Sunday"))


class Instruments:
    COLUMNS = ("order_book_id", "symbol", "type", "listed_date", "de_listed_date")
    OPTIONAL = ("exchange", "board_type", "round_lot")

    def __init__(self, path, calendar):
        files = _Files(path)
        files.require(self.COLUMNS, nullable=["listed_date", "de_listed_date"], known=self.OPTIONAL)
        names = files.names
        optional = [c for c in self.OPTIONAL if c in names]
        table = files.read(list(self.COLUMNS) + optional)
        ids = _texts(table["order_book_id"], "order_book_id")
        self.ids = ids
        self.sid = {}
        for k, x in enumerate(ids):
            if x in self.sid:
                raise _repeated(files, self.sid[x], k, "order_book_id {} appears twice".format(_cut(x)))
            self.sid[x] = k
        self.id_array = pa.array(ids, pa.string())
        n = len(ids)
        self.symbol = _texts(table["symbol"], "symbol")
        self.type = _texts(table["type"], "type")
        self.is_index = _frozen(self.type == "INDX")
        suffix = np.asarray([x.rsplit(".", 1)[-1] for x in ids], dtype=object)
        if "exchange" in names:  # a row without one: the id's suffix
            exchange = _texts(table["exchange"], "exchange", nullable=True)
            self.exchange = np.where(pd.isna(exchange), suffix, exchange)
        else:
            self.exchange = suffix
        if "board_type" in names:
            board = _texts(table["board_type"], "board_type", nullable=True)
            self.board_type = np.where(pd.isna(board), "", board).astype(object)
        else:
            self.board_type = np.full(n, "", dtype=object)
        if "round_lot" in names:
            self.round_lot = np.nan_to_num(_numbers(table["round_lot"], "round_lot"), nan=100).astype(np.int64)
        else:
            self.round_lot = np.full(n, 100, dtype=np.int64)
        none = NO_DAY
        listed = _dates(table["listed_date"], "listed_date", nullable=True)
        delisted = _dates(table["de_listed_date"], "de_listed_date", nullable=True)
        self.listed_day = listed  # none: not yet listed
        self.delisted_day = delisted  # none: not delisted
        far = calendar.n
        # Calendar positions of the first listed day and of the first day no longer listed.
        self.live_from = np.where(listed == none, far, calendar.positions(listed))
        self.live_until = np.where(delisted == none, far, calendar.positions(delisted))
        self.listed_text = np.asarray([_NOT_LISTED if d == none else _text(d) for d in listed],
                                      dtype=object)
        self.delisted_text = np.asarray([_NOT_DELISTED if d == none else _text(d) for d in delisted],
                                        dtype=object)
        self.n = n
        self._frame = None
        self._id_index = None

    def id_index(self):
        """The ids as a pandas Index in row order (made on first use)."""
        if self._id_index is None:
            self._id_index = pd.Index(list(self.ids))
        return self._id_index

    def frame(self):
        if self._frame is None:
            self._frame = pd.DataFrame({
                "order_book_id": self.ids, "symbol": self.symbol, "type": self.type,
                "exchange": self.exchange, "board_type": self.board_type,
                "round_lot": self.round_lot, "listed_date": self.listed_text,
                "de_listed_date": self.delisted_text,
            })
        return self._frame


def _repeated(files, first, second, what, why=""):
    """A key that two rows of a table hold (``first`` and ``second``, rows in the order the files
    are read): named in the file of the first row, and the other file when they are two."""
    a, b = files.file_of(first), files.file_of(second)
    return _error(a, what + ("" if a == b else " (again in {})".format(shown_path(b))) + why)


def _text(day):
    try:
        return _dt.date.fromordinal(int(day) + EPOCH_ORDINAL).isoformat()
    except (ValueError, OverflowError):  # beyond the years 1 to 9999
        return "day {} since 1970-01-01".format(int(day))


class KeyedTable:
    """Rows keyed by (stock, day). A daily table has one row per stock and trading day (day = the
    calendar position of its date). An event table holds values that hold from a date on (day = the
    position of the first trading day on or after the date); of several events of a stock that fall
    on one trading day the latest holds, ties broken by ``tiebreak``; with ``unique``, two events of a
    stock on one date are refused. Value columns load on demand, those of ``preload`` with the keys.

    ``required`` columns must hold a value in every file with rows that must hold one (``_held_rows``:
    every row kept; in the prices, the stocks' bars kept): one of type null is refused when the table
    is opened, one that holds only empty values when it is read; those of ``by_rows`` are judged only
    when read, among those rows (a file whose rows are all dropped, or none of whose rows must hold a
    value, need hold none), and a ``sparse`` one, whose rows may each be empty, must hold a value in
    some file only. The required columns of ``by_files`` need be only in the files that hold a row that
    must hold a value (``_held_of``, before any row is dropped): a file of other rows only may lack them.

    A row dated on a day that is not in the calendar is refused (``_off_calendar``)."""

    def __init__(self, store, name, day_column, events=False, tiebreak=None, unique=False,
                 required=(), numbers=(), preload=(), sparse=(), by_rows=(), by_files=()):
        self.files = store.files_of(name)
        self.path = self.files.path
        self.names = self.files.names
        keys = list(_TABLE_KEYS[name])
        self.files.require(keys + [c for c in required if c not in by_files], sparse=set(sparse) | set(by_rows),
                           known=numbers)
        self.value_columns = store.columns(name)
        # The columns documented as numbers (the table's own and the fields of the catalogue) must
        # hold numbers in every file; a column of the store's own may also hold flags (bools).
        self.documented = set(numbers) | (set(self.value_columns) & _CATALOGUE)
        self.files.require_numbers(sorted(self.documented))
        self.required = set(required)
        self.sparse = set(sparse)
        self._held = self._held_counts = None
        self._stretches = None
        self._lock = threading.Lock()
        self._columns = {}
        table = self.files.read(keys + [c for c in preload if c in self.value_columns])
        self._pending = {name: table[name] for name in preload if name in table}
        sid = store.sids_of_column(table["order_book_id"])
        if by_files:
            held = self._held_of(sid)
            self.files.require(list(by_files), sparse=by_files, known=keys + list(numbers),
                               among=None if held is None else self.files.count_per_file(held) > 0)
        days = _dates(table[day_column], day_column)
        cal = store.calendar
        ids = store.instruments.ids
        order = None
        if events:  # small tables: sorted by stock, date and the tiebreak column
            second = _dates(table[tiebreak], tiebreak) if tiebreak else None
            if len(sid) > 1:
                order = np.lexsort([days, sid] if second is None else [second, days, sid])
                if np.all(order[1:] > order[:-1]):
                    order = None
                else:
                    sid, days = sid[order], days[order]
                    second = None if second is None else second[order]
                if unique:  # one row per stock and date (and tiebreak date)
                    same = (sid[1:] == sid[:-1]) & (days[1:] == days[:-1])
                    if second is not None:
                        same &= second[1:] == second[:-1]
                    if same.any():
                        k = int(np.argmax(same)) + 1
                        rows = (k - 1, k) if order is None else (order[k - 1], order[k])
                        raise _repeated(self.files, *rows, "two rows for {} on {} {}{}".format(
                            _clip(ids[sid[k]]), day_column, _text(days[k]),
                            " and {} {}".format(tiebreak, _text(second[k])) if second is not None else ""))
            pos = np.searchsorted(cal.days, days, "left").astype(np.int64)
        else:
            pos = cal.lookup(days)
            outside = pos < 0
            if outside.any():  # the rows kept, in the order the files are read
                order = self._off_calendar(store, outside, sid, days)
                sid, pos = sid[order], pos[order]
            days = None
        key = (sid << 32) | pos
        if not events and len(key) > 1 and np.any(key[1:] < key[:-1]):
            ranks = np.argsort(key, kind="stable")
            order = ranks if order is None else order[ranks]
            key = key[ranks]
        self.event_days = days  # an event's own date (days since 1970-01-01), in key order
        if len(key) > 1:
            dup = key[1:] == key[:-1]
            if dup.any():
                if not events:
                    k = int(np.argmax(dup)) + 1
                    rows = (k - 1, k) if order is None else (order[k - 1], order[k])
                    raise _repeated(self.files, *rows, "two rows for {} on {}".format(
                        _clip(ids[key[k] >> 32]), cal.index[key[k] & 0xFFFFFFFF].date()))
                keep = np.ones(len(key), dtype=bool)
                keep[:-1] = ~dup  # the latest event of a trading day holds
                rows = np.flatnonzero(keep)
                order = rows if order is None else order[rows]
                key = key[rows]
                self.event_days = days[rows]
        self.order = order
        self.key = _frozen(key)
        self.sid = _frozen(key >> 32)
        self.day = _frozen(key & 0xFFFFFFFF)
        self.n = len(key)

    def _off_calendar(self, store, outside, sid, days):
        """The rows to keep (positions in the order the files are read) of a table whose rows ``outside``
        are dated on days that are not in the calendar: none of those, which are refused."""
        k = int(np.argmax(outside))
        raise _error(self.files.file_of(k), "the row of {} on {} is dated on a day that is not in "
                     "calendar.parquet".format(_clip(store.instruments.ids[sid[k]]), _text(days[k])))

    def _held_of(self, sid):
        """Which rows, of the instruments ``sid``, must hold a value of a required column (a bool array);
        None: every row."""
        return None

    def _values(self, name, pieces):
        """A column's values in key order (the rows kept), not yet judged."""
        values = _numbers(pieces, name, flags=name not in self.documented)
        if self.order is None:
            return values
        if self._stretches is None:
            self._stretches = _stretches(self.order)
        if self._stretches is False:
            return values[self.order]
        return np.concatenate([values[a:b] for a, b in self._stretches])

    def _keep(self, name, values):
        """Stores a column's values (in key order): a required column must hold a value in each file
        that has rows that must hold one (a sparse column: in the table)."""
        if name in self.required and len(values):
            filled = ~np.isnan(values)
            held = None if name in self.sparse else self._held_rows()
            if name in self.sparse or len(self.files.files) == 1:
                among = filled if held is None else filled[held]
                if len(among) and not among.any():
                    raise _error(self.path, "column {} holds only empty values".format(_cut(name)))
            elif not (filled if held is None else filled | ~held).all():
                if held is not None:
                    filled &= held
                empty = (self._held_per_file() > 0) & (self._per_file(filled) == 0)
                if empty.any():
                    raise _error(self.files.files[int(np.argmax(empty))],
                                 "column {} holds only empty values".format(_cut(name)))
        self._columns[name] = _frozen(values)

    def _held_rows(self):
        """The rows (a bool array in key order) that must hold a value of a required column; None: every
        row kept."""
        return None

    def _per_file(self, flags):
        """How many of the kept rows of each file ``flags`` (in key order) marks."""
        marked = np.zeros(int(self.files.offsets[-1]), dtype=bool)
        marked[self.order if self.order is not None else slice(None)] = flags
        return self.files.count_per_file(marked)

    def _held_per_file(self):
        """How many rows of each file must hold a value (``_held_rows``)."""
        if self._held_counts is None:
            held = self._held_rows()
            self._held_counts = self._per_file(np.ones(self.n, dtype=bool) if held is None else held)
        return self._held_counts

    def load(self, names):
        """Loads the columns ``names`` not loaded yet, in one read of the files."""
        wanted = [n for n in dict.fromkeys(names) if n not in self._columns]
        if not wanted:
            return
        with self._lock:
            wanted = [n for n in wanted if n not in self._columns]
            pieces = {n: self._pending[n] for n in wanted if n in self._pending}
            rest = [n for n in wanted if n not in pieces]
            if rest:
                pieces.update(self.files.read(rest))
            for n in wanted:
                self._keep(n, self._values(n, pieces[n]))
                self._pending.pop(n, None)

    def column(self, name):
        try:
            return self._columns[name]
        except KeyError:
            pass
        self.load([name])
        return self._columns[name]

    def keep_rows(self, rows):
        """Keeps only the rows ``rows`` (ascending positions in key order), columns loaded so far
        included."""
        self.order = rows if self.order is None else self.order[rows]
        self.key = _frozen(self.key[rows])
        self.sid = _frozen(self.key >> 32)
        self.day = _frozen(self.key & 0xFFFFFFFF)
        if self.event_days is not None:
            self.event_days = self.event_days[rows]
        self.n = len(self.key)
        self._held = self._held_counts = self._stretches = None
        self._columns = {name: _frozen(values[rows]) for name, values in self._columns.items()}

    def row_file(self, k):
        """The file of the row at key position ``k``."""
        return self.files.file_of(k if self.order is None else self.order[k])

    def bounds(self, sids, d0, d1):
        """Row ranges [lo, hi) of each stock for the calendar positions d0..d1 (inclusive)."""
        base = np.asarray(sids, dtype=np.int64) << 32
        lo = np.searchsorted(self.key, base | np.asarray(d0, dtype=np.int64), "left")
        hi = np.searchsorted(self.key, base | np.asarray(d1, dtype=np.int64), "right")
        return lo, hi

    def asof(self, sids, starts, ends, on_day=False):
        """Rows for each stock k and every calendar position from starts[k] to ends[k]: returns
        (owner, day, row) where row is the last table row of that stock on or before the day, -1 when
        there is none; with ``on_day``, also whether that row is of the day itself (a bool array)."""
        sids = np.asarray(sids, dtype=np.int64)
        starts = np.asarray(starts, dtype=np.int64)
        ends = np.asarray(ends, dtype=np.int64)
        lengths = np.maximum(ends - starts + 1, 0)
        total = int(lengths.sum())
        offsets = np.cumsum(lengths) - lengths
        owner = np.repeat(np.arange(len(sids), dtype=np.int64), lengths)
        day = np.repeat(starts - offsets, lengths) + np.arange(total, dtype=np.int64)
        row = np.full(total, -1, dtype=np.int64)
        if total == 0:
            return (owner, day, row, np.zeros(0, dtype=bool)) if on_day else (owner, day, row)
        lo, hi = self.bounds(sids, starts, ends)
        inside, _ = gather_ranges(lo, hi)
        at = self.day[inside] + np.repeat(offsets - starts, np.maximum(hi - lo, 0))
        row[at] = inside
        # At each stock's first day, the last row before the range holds unless a row is on that day.
        live = lengths > 0
        first = offsets[live]
        prev = lo[live] - 1
        ok = prev >= 0
        ok[ok] = self.sid[prev[ok]] == sids[live][ok]
        start_row = row[first]
        row[first] = np.where(start_row >= 0, start_row, np.where(ok, prev, -1))
        mark = np.where(row >= 0, np.arange(total), -1)
        mark[first] = first
        fill = np.maximum.accumulate(mark)
        if on_day:
            of_day = np.zeros(total, dtype=bool)
            of_day[at] = True
            return owner, day, row[fill], of_day
        return owner, day, row[fill]


def _stretches(order):
    """The row order ``order`` as stretches of consecutive rows [(a, b), ...], when it is made of a few
    (the files of a folder taken in another order, a few rows dropped), else False: copying stretches
    is faster than taking the rows one by one."""
    if len(order) == 0:
        return [(0, 0)]
    breaks = np.flatnonzero(np.diff(order) != 1) + 1
    if len(breaks) > max(64, len(order) >> 12):
        return False
    starts = order[np.r_[0, breaks]]
    ends = order[np.r_[breaks - 1, len(order) - 1]] + 1
    return list(zip(starts.tolist(), ends.tolist()))


class Prices(KeyedTable):
    BARS = ("open", "close", "high", "low", "volume")
    NUMBERS = BARS + ("total_turnover", "num_trades")
    STOCKS_ONLY = ("open", "high", "low")  # the columns that only a file holding a stock's bar must hold

    def __init__(self, store, preload=()):
        # A file of bars all suspended may leave its volumes and prices empty: only a volume empty
        # everywhere is refused, the bars are judged below, and a file's prices among its stocks' bars
        # kept (an index's bars need no open, high or low, and a file of an index's bars may lack them).
        self._is_index = store.instruments.is_index
        super().__init__(store, "prices", "date", required=self.BARS, numbers=self.NUMBERS,
                         preload=("volume", "close") + tuple(preload), sparse=("volume",),
                         by_rows=("open", "close", "high", "low"), by_files=self.STOCKS_ONLY)
        self.fields = _price_fields(store.fields("prices"))
        self._judge_bars(store)
        # Cumulative post-adjustment factor of each bar and of each stock's last bar.
        ex = store.table("ex_factors")
        self.cf = _frozen(np.ones(self.n) if ex is None else ex.in_force_along(self.key))
        last = np.ones(store.instruments.n)
        if self.n:
            ends = np.flatnonzero(np.r_[self.sid[1:] != self.sid[:-1], True])
            last[self.sid[ends]] = self.cf[ends]
        self.cf_last = _frozen(last)
        self._traded_shape = (store.calendar.n, store.instruments.n)
        self._traded = None

    def _judge_bars(self, store):
        """A bar is a trade (volume above 0, with a close) or a suspended day (volume 0 or empty).

        A stock's bar without volume is a day it was suspended, whatever prices the bar holds (vendors
        write 0, nothing or the last close): it is dropped, so that every answer is that of the store
        without it. An index is not suspended: its bars are kept as they are, and one without volume
        is a day the index did not trade (the engine tells traded days by volume). A volume below 0,
        a trade without a close, and bars in which no stock ever traded (none at all, only an index's)
        are refused."""
        ids = store.instruments.ids
        volume = self._values("volume", self._pending.pop("volume"))
        close = self._values("close", self._pending.pop("close"))
        if len(volume) and np.isnan(volume).all():
            raise _error(self.path, "column 'volume' holds only empty values")
        negative = volume < 0
        if negative.any():
            k = int(np.argmax(negative))
            raise _error(self.row_file(k), "column 'volume' holds {} for {} on {}; a volume is a number of "
                         "shares (0 or empty: a suspended day)".format(
                             _cut(float(volume[k])), _clip(ids[self.sid[k]]), _day_text(store, self.day[k])))
        traded = volume > 0
        index = self._is_index[self.sid]
        if not (traded & ~index).any():
            if index.all():  # no rows, or an index's only
                raise _error(self.path, "holds no bar of any stock (every stock would be suspended on every day)")
            raise _error(self.path, "column 'volume' holds no volume for any stock (only 0 or empty values: "
                         "every stock would be suspended on every day)")
        unpriced = traded & np.isnan(close)
        if unpriced.any():
            k = int(np.argmax(unpriced))
            raise _error(self.row_file(k), "the bar of {} on {} has a volume and no close".format(
                _clip(ids[self.sid[k]]), _day_text(store, self.day[k])))
        with np.errstate(invalid="ignore"):
            mispriced = traded & ~((close > 0) & (close < np.inf))  # 0, below 0, infinite
        if mispriced.any():
            k = int(np.argmax(mispriced))
            raise _error(self.row_file(k), "the bar of {} on {} has a volume and a close of {}; the close of a "
                         "trade is a price above 0".format(_clip(ids[self.sid[k]]), _day_text(store, self.day[k]),
                                                           _cut(float(close[k]))))
        kept = traded | index
        if not kept.all():
            rows = np.flatnonzero(kept)
            self.keep_rows(rows)
            volume, close = volume[rows], close[rows]
        self._keep("volume", volume)
        self._keep("close", close)

    def _held_rows(self):
        """The stocks' bars: an index's bars are kept whatever their volume, with or without an open, a high
        and a low."""
        if self._held is None:
            self._held = self._held_of(self.sid)
        return self._held

    def _held_of(self, sid):
        return ~self._is_index[sid]

    def _off_calendar(self, store, outside, sid, days):
        """A bar without a trade (volume 0 or empty) is left out wherever it falls, on a day the exchange
        was closed too (a vendor's bars of every day); a bar with a volume (or one below 0) there is refused."""
        volume = _numbers(self._pending["volume"], "volume")
        with np.errstate(invalid="ignore"):
            refused = outside & ~((volume == 0) | np.isnan(volume))
        if refused.any():
            super()._off_calendar(store, refused, sid, days)
        return np.flatnonzero(~outside)

    def traded_matrix(self):
        """traded[p, s]: instrument s has a bar with volume on calendar day p (made on first use;
        one byte per day and instrument)."""
        if self._traded is None:
            volume = self.column("volume")
            with self._lock:
                if self._traded is None:
                    traded = np.zeros(self._traded_shape, dtype=bool)
                    live = volume > 0
                    traded[self.day[live], self.sid[live]] = True
                    self._traded = _frozen(traded)
        return self._traded


def _price_fields(columns):
    """The fields of the prices: the documented ones in their order (whichever file of a folder holds
    them), then the store's own columns in the order met."""
    return [f for f in PRICE_FIELDS if f in columns] + [f for f in columns if f not in PRICE_FIELDS]


def _day_text(store, pos):
    return str(store.calendar.index[pos].date())


class Fundamentals(KeyedTable):
    def __init__(self, store, preload=()):
        super().__init__(store, "fundamentals", "info_date", events=True, tiebreak="end_date",
                         unique=True, preload=preload)


class Shares(KeyedTable):
    def __init__(self, store, preload=()):
        super().__init__(store, "shares", "date", events=True, unique=True, required=["total_shares"],
                         numbers=["total_shares", "a_shares", "float_a_shares"], preload=preload)


class ExFactors(KeyedTable):
    def __init__(self, store, preload=()):
        super().__init__(store, "ex_factors", "ex_date", events=True, unique=True,
                         required=["ex_cum_factor"],
                         numbers=["ex_cum_factor", "ex_factor", "cash_dividend", "split_ratio"],
                         preload=["ex_cum_factor"])
        factor = self.column("ex_cum_factor")
        bad = ~np.isfinite(factor) | (factor <= 0)
        if bad.any():
            k = int(np.argmax(bad))
            raise _error(self.row_file(k), "column 'ex_cum_factor' holds {} for {} on ex_date {}; it must be "
                         "a positive number".format(_cut(float(factor[k])), _clip(store.instruments.ids[self.sid[k]]),
                                                     _text(self.event_days[k])))

    def in_force(self, keys):
        """The ``ex_cum_factor`` in force at each key (``sid << 32 | calendar position``): that of the
        stock's latest ex-date on or before the day, 1.0 before its first."""
        if self.n == 0:
            return np.ones(len(keys))
        pos = np.searchsorted(self.key, keys, "right") - 1
        ok = pos >= 0
        ok[ok] = self.sid[pos[ok]] == (keys[ok] >> 32)
        return np.where(ok, self.column("ex_cum_factor")[np.maximum(pos, 0)], 1.0)

    def in_force_along(self, keys):
        """``in_force`` of keys in ascending order (a keyed table's own), as runs: the factor changes
        only at a stock's first key (to 1.0) and at the first key of a stock on or after one of its
        ex-dates, so it is placed there and repeated, with no search per key."""
        n = len(keys)
        if self.n == 0 or n == 0:
            return np.ones(n)
        stocks = np.arange(keys[0] >> 32, (keys[-1] >> 32) + 1, dtype=np.int64)
        firsts = np.unique(np.searchsorted(keys, stocks << 32))  # (a stock without keys: the next one's first)
        at = np.searchsorted(keys, self.key, "left")
        mine = at < n
        mine[mine] = (keys[at[mine]] >> 32) == self.sid[mine]  # not an ex-date after the stock's last key
        # A stock's first key takes 1.0, unless an ex-date on or before it falls there too: placed
        # after it, the ex-date holds (and of several there, the latest, in key order).
        points = np.concatenate([firsts, at[mine]])
        factors = np.concatenate([np.ones(len(firsts)), self.column("ex_cum_factor")[mine]])
        order = np.argsort(points, kind="stable")
        points, factors = points[order], factors[order]
        last = np.r_[points[1:] != points[:-1], True]
        points, factors = points[last], factors[last]
        return np.repeat(factors, np.diff(np.r_[points, n]))


class DailyTable(KeyedTable):
    def __init__(self, store, name, required=(), preload=(), sparse=()):
        super().__init__(store, name, "date", required=required, numbers=required, preload=preload,
                         sparse=sparse)


class IndexComponents:
    def __init__(self, store):
        files = store.files_of("index_components")
        columns = ["index_id", "date", "order_book_id"]
        files.require(columns)
        table = files.read(columns)
        index_ids = _texts(table["index_id"], "index_id")
        days = _dates(table["date"], "date")
        members = store.instruments.ids[store.sids_of_column(table["order_book_id"])]
        frame = pd.DataFrame({"i": index_ids, "d": days, "m": members})
        self.by_index = {}
        for index_id, sub in frame.groupby("i", sort=False):
            sub = sub.sort_values("d", kind="stable")
            ds, lists = [], []
            for d, g in sub.groupby("d", sort=True):
                ds.append(int(d))
                lists.append(tuple(dict.fromkeys(g["m"].tolist())))
            self.by_index[index_id] = (np.asarray(ds, dtype=np.int64), lists)


class Spells:
    """ST spells: per stock, inclusive day ranges (days since 1970-01-01)."""

    def __init__(self, store):
        files = store.files_of("st")
        columns = ["order_book_id", "start_date", "end_date"]
        files.require(columns, nullable=["end_date"], known=["type"])
        table = files.read(columns)
        sid = store.sids_of_column(table["order_book_id"])
        start = _dates(table["start_date"], "start_date")
        end = _dates(table["end_date"], "end_date", nullable=True)
        end = np.where(end == NO_DAY, 1 << 40, end)
        self.by_sid = {}
        for s, a, b in zip(sid.tolist(), start.tolist(), end.tolist()):
            self.by_sid.setdefault(s, []).append((a, b))
        # The spells as calendar positions, for asking about many stocks at once: instrument row,
        # first and last trading day of each spell (first > last: no trading day in it).
        self.sid = sid.astype(np.int64)
        self.first = store.calendar.positions(start)
        self.last = np.searchsorted(store.calendar.days, end, "right").astype(np.int64) - 1


class Industries:
    def __init__(self, store):
        files = store.files_of("industries")
        path = files.path
        names = files.names
        optional = ("start_date", "first_industry_code")
        files.require(["order_book_id", "source", "first_industry_name"], known=optional)
        cols = ["order_book_id", "source", "first_industry_name"] + [c for c in optional if c in names]
        table = files.read(cols)
        sid = store.sids_of_column(table["order_book_id"])
        source = _texts(table["source"], "source")
        name = _texts(table["first_industry_name"], "first_industry_name")
        if "first_industry_code" in names:
            code = _texts(table["first_industry_code"], "first_industry_code", nullable=True)
        else:
            code = np.full(len(sid), None, dtype=object)
        if "start_date" in names:
            start = _dates(table["start_date"], "start_date", nullable=True)
        else:
            start = np.full(len(sid), NO_DAY, dtype=np.int64)
        self.by_source = {}
        for src in dict.fromkeys(source.tolist()):
            m = source == src
            key = (sid[m].astype(np.int64) << 41) | (start[m] - NO_DAY)
            order = np.argsort(key, kind="stable")
            same = np.diff(key[order]) == 0
            if same.any():
                j = int(np.argmax(same))
                rows = np.flatnonzero(m)[order[[j, j + 1]]]
                k = order[j + 1]
                raise _repeated(files, *rows, "two rows for {} under source {} {}".format(
                    _clip(store.instruments.ids[sid[m][k]]), _cut(src),
                    "without a start_date" if start[m][k] == NO_DAY else "from start_date " + _text(start[m][k])))
            self.by_source[src] = (key[order], sid[m][order], start[m][order],
                                   code[m][order], name[m][order])
        self._columns = {}

    def columns_of(self, src):
        """The codes and names of a source as pandas arrays, in by_source order, each followed by a
        missing entry, with where they hold a value (made on first use)."""
        columns = self._columns.get(src)
        if columns is None:
            code, name = self.by_source[src][3:]
            columns = _IndustryColumns(
                code=pd.Series(np.append(code, None)).array, name=pd.Series(np.append(name, np.nan)).array,
                code_present=pd.notna(code), name_present=pd.notna(name))
            self._columns[src] = columns
        return columns


class _IndustryColumns:
    def __init__(self, **parts):
        self.__dict__.update(parts)


_OPTIONAL = {
    "ex_factors": ("ex_factors.parquet", ExFactors),
    "shares": ("shares.parquet", Shares),
    "fundamentals": ("fundamentals.parquet", Fundamentals),
    "factors_daily": ("factors_daily.parquet", lambda s, preload: DailyTable(s, "factors_daily", preload=preload)),
    # A missing exposure is NaN in a row: a stock without exposures (a new listing) is NaN in all of its own.
    "style_exposures": ("style_exposures.parquet", lambda s, preload: DailyTable(
        s, "style_exposures", required=STYLE_FACTORS, sparse=STYLE_FACTORS, preload=preload)),
    "index_components": ("index_components.parquet", lambda s, preload: IndexComponents(s)),
    "st": ("st.parquet", lambda s, preload: Spells(s)),
    "industries": ("industries.parquet", lambda s, preload: Industries(s)),
}
# The key columns of the tables keyed by stock and day: the other columns are the values.
_TABLE_KEYS = {
    "prices": ("order_book_id", "date"),
    "factors_daily": ("order_book_id", "date"),
    "style_exposures": ("order_book_id", "date"),
    "shares": ("order_book_id", "date"),
    "ex_factors": ("order_book_id", "ex_date"),
    "fundamentals": ("order_book_id", "info_date", "end_date"),
}


class Store:
    """One store directory and the tables loaded from it."""

    def __init__(self, path):
        self.path = path
        if not os.path.isdir(path):
            raise _no_store(path, "no such directory")
        meta_path = os.path.join(path, "meta.json")
        if os.path.exists(meta_path) and not os.path.isfile(meta_path):
            # a FIFO or a device would block or stream on open: only a regular file is read
            raise _error(meta_path, "is not a regular file")
        try:
            meta = json.loads(read_meta(meta_path))
        except MetaTooLarge as exc:
            raise _error(meta_path, str(exc)) from None
        except FileNotFoundError:
            if being_built(path):
                raise _rebuilding(path) from None
            raise _no_store(meta_path, "file missing (not a wexmoor store)") from None
        except RecursionError:
            raise _error(meta_path, "cannot be read as JSON (nested too deeply)") from None
        except (OSError, ValueError) as exc:
            raise _error(meta_path, "cannot be read as JSON ({})".format(exc)) from None
        if not isinstance(meta, dict) or meta.get("format") != FORMAT:
            raise _error(meta_path, "\"format\" must be \"{}\"".format(FORMAT))
        version = meta.get("format_version")
        if not isinstance(version, int) or isinstance(version, bool):
            raise _error(meta_path, "\"format_version\" must be an integer, got {}".format(
                json.dumps(version, ensure_ascii=False)))
        if not 1 <= version <= FORMAT_VERSION:
            raise _error(meta_path, "unsupported format_version {!r} (this wexmoor reads 1..{})"
                         .format(version, FORMAT_VERSION))
        listed = meta.get("tables", [])
        if not isinstance(listed, list) or not all(isinstance(x, str) for x in listed):
            raise _error(meta_path, "\"tables\" must be a list of file names")
        for name in listed:
            if name in ("", ".", "..") or "\0" in name or "/" in name or os.sep in name:
                raise _error(meta_path, "\"tables\" must name files of the store's folder, got {}".format(
                    json.dumps(name)))
        for name in dict.fromkeys(list(REQUIRED_FILES) + listed):
            if not _table_present(os.path.join(path, name)):
                raise _missing(os.path.join(path, name))
        self.meta = meta
        self.listed = frozenset(listed)
        self._meta_path = meta_path
        self._meta_stamp = _stamp(meta_path)  # a build writes meta.json last, as a new file
        self._cache = {}
        self._locks = {}
        self._locks_lock = threading.Lock()
        self.id_lists = {}  # the last few lists of ids asked about (api._lookup)
        self.id_lists_lock = threading.Lock()

    def after_fork_in_child(self):
        """Locks of its own, in a child made by fork (``_after_fork_in_child``)."""
        self._locks_lock, self._locks = threading.Lock(), {}
        self.id_lists_lock = threading.Lock()
        for value in list(self._cache.values()):
            if isinstance(value, KeyedTable):
                value._lock = threading.Lock()

    def _cached(self, key, loader):
        try:
            return self._cache[key]
        except KeyError:
            pass
        with self._locks_lock:
            lock = self._locks.setdefault(key, threading.RLock())
        with lock:
            if key not in self._cache:
                # Tables of two builds must not meet: a table of a new build is never read against
                # the instruments or the calendar kept from the old one, and a load that fails
                # because a build replaced the files meanwhile says so.
                self.check_unchanged()
                try:
                    value = loader()
                except Exception:
                    self.check_unchanged()
                    raise
                self.check_unchanged()
                self._cache[key] = value
            return self._cache[key]

    def check_unchanged(self):
        """Raises StoreError when the store was rebuilt (or is being rebuilt) since it was opened:
        its meta.json, which a build writes last as a new file, is not the one read then."""
        if _stamp(self._meta_path) == self._meta_stamp:
            return
        if being_built(self.path):
            raise _rebuilding(self.path)
        raise StoreError("{}: the store was rebuilt after it was opened; call wexmoor.init({}) "
                         "again".format(shown_path(self.path), shown(self.path)))

    def wide(self, key, build):
        """The date-by-stock arrays kept under ``key`` (a tuple): ``build()``'s tuple of arrays, made
        read-only, built on first use and kept for the life of the store."""
        return self._cached(("wide",) + tuple(key), lambda: tuple(_frozen(a) for a in build()))

    @property
    def calendar(self):
        return self._cached("calendar", lambda: Calendar(os.path.join(self.path, "calendar.parquet"),
                                                         self._bar_days))

    def _bar_days(self):
        """The days on which an instrument traded (a bar with a volume), sorted, each once: the prices'
        dates and volumes alone are read (the calendar asks for them when it lists a Saturday or a
        Sunday). A bar without volume, which the prices leave out, is no sign that the exchange opened."""
        pieces = self.files_of("prices").read(["date", "volume"])
        days = _dates(pieces["date"], "date")
        with np.errstate(invalid="ignore"):
            return np.unique(days[_numbers(pieces["volume"], "volume") > 0])

    @property
    def instruments(self):
        return self._cached("instruments", lambda: Instruments(
            os.path.join(self.path, "instruments.parquet"), self.calendar))

    @property
    def prices(self):
        return self.prices_for(())

    def prices_for(self, names):
        """The prices, their columns ``names`` loaded: read with the keys, in one pass over the files,
        when this call opens the table."""
        prices = self._cached("prices", lambda: Prices(self, preload=names))
        prices.load(names)
        return prices

    @property
    def price_fields(self):
        """The fields of the prices, from their files' footers (the table is not read), as a tuple. A column
        that the prices must hold and that their files lack (a vendor's ``vol`` for ``volume``) is the
        StoreError of the table's opening, naming the file and the near name, for every call that reads
        the prices: never an unknown field."""
        def told():
            every = list(_TABLE_KEYS["prices"]) + [c for c in Prices.BARS if c not in Prices.STOCKS_ONLY]
            self.files_of("prices").require(every, nullable=every, known=Prices.NUMBERS)  # values: when read
            fields = _price_fields(self.fields("prices"))
            if not set(Prices.BARS) <= set(fields):  # no file holds it: told by the files of stocks' bars
                self.prices
            return tuple(fields)
        return self._cached(("price fields",), told)

    def table(self, name, preload=()):
        """An optional table, or None when the store does not hold it; a table keyed by stock and day
        with its columns ``preload`` loaded (read with the keys when this call opens it)."""
        def load():
            if self.files_of(name) is None:
                return None
            return _OPTIONAL[name][1](self, preload)
        table = self._cached(name, load)
        if preload and table is not None:
            table.load(preload)
        return table

    def open(self, name, preload=()):
        """The table ``name`` (the prices or an optional table), as ``prices_for`` or ``table``."""
        return self.prices_for(preload) if name == "prices" else self.table(name, preload)

    def files_of(self, name):
        """The files of a table, their footers read (None: the store does not hold the optional table
        ``name``)."""
        filename = "prices.parquet" if name == "prices" else _OPTIONAL[name][0]

        def load():
            path = os.path.join(self.path, filename)
            if name != "prices" and _entry_kind(path) is None:  # a folder is judged by _Files
                if filename in self.listed:  # meta.json says the store holds it: gone, not absent
                    raise _missing(path)
                if being_built(self.path):  # gone for the moment, not absent from the store
                    raise _rebuilding(self.path)
                return None
            return _Files(path)
        return self._cached(("files", name), load)

    def columns(self, name):
        """The value columns of a table keyed by stock and day, from its files' footers (the table is
        not read); None when the store does not hold it. A frame's index that pandas stored with a file
        (``__index_level_0__``) is none, unless it is a documented field; keys stored so stay keys."""
        files = self.files_of(name)
        if files is None:
            return None
        index = files.index_columns()
        return [c for c in files.names if c not in _TABLE_KEYS[name] and (c not in index or c in _CATALOGUE)]

    def fields(self, name):
        """The value columns of a table keyed by stock and day that are served as fields, as a tuple: those
        documented as numbers, and those of the store's own that hold numbers, told by the footers
        (``_Files.no_numbers``): a column of text (a vendor's ts_code), of dates ... is none. None when
        the store does not hold the table. Told once: every get_price and get_factor asks."""
        def told():
            columns = self.columns(name)
            if columns is None:
                return None
            files = self.files_of(name)
            return tuple(c for c in columns if c in _CATALOGUE or files.no_numbers(c) is None)
        return self._cached(("fields", name), told)

    def refuse_no_field(self, name, column):
        """Raises the StoreError of a call that asks for ``column`` of table ``name`` when the table holds
        that column and it holds no numbers (it is not among ``fields(name)``); any other column passes."""
        columns = self.columns(name)
        if columns is None or column not in columns or column in _CATALOGUE:
            return
        files = self.files_of(name)
        k = files.no_numbers(column)
        if k is None:
            return
        raise _error(files.files[k], "column {} is of type {}, not numbers, and is no field: a column of the "
                     "store's own is a field of get_price and get_factor when its files hold numbers (text is "
                     "text, even text that spells numbers)".format(_cut(column), files.kind(k, column)))

    def sids_of_column(self, pieces, name="order_book_id"):
        """Instrument rows of an id column's pieces: every id must be in the instrument table."""
        known = self.instruments.id_array
        out = []
        for files, arrays, kind in _runs(pieces):
            if any(array.null_count for array in arrays):
                raise _error(_first_null(files, arrays), "column {} has empty values".format(_cut(name)))
            if pa.types.is_null(kind):  # files without rows
                out.append(np.zeros(0, dtype=np.int64))
                continue
            if not _is_text(kind):
                raise _error(files[0], "column {} must hold text, got {}".format(_cut(name), kind))
            if pa.types.is_dictionary(kind):
                # One dictionary for the run, each id of it looked up once; only the ids used are
                # judged, since a dictionary may hold others.
                values = pa.chunked_array(arrays, type=kind).unify_dictionaries()
                try:
                    dictionary = _plain_run([values.chunk(0).dictionary], kind.value_type)
                except pa.ArrowException:
                    _plain_text_run(files, arrays, kind, name)  # names the file and the value
                    raise
                mapping = pc.index_in(pc.cast(dictionary, pa.string()), value_set=known)
                mapping = mapping.fill_null(-1).to_numpy(zero_copy_only=False).astype(np.int64)
                indices = np.concatenate([c.indices.to_numpy(zero_copy_only=False) for c in values.chunks])
                sids = mapping[indices] if len(mapping) else np.zeros(0, dtype=np.int64)
                shown = lambda row: dictionary[int(indices[row])].as_py()
            else:
                values = pc.cast(_plain_text_run(files, arrays, kind, name), pa.string())
                sids = _lookup_runs(values, known)
                shown = lambda row: values[row].as_py()
            unknown = sids < 0
            if unknown.any():
                row = int(np.argmax(unknown))
                file, _ = _at_row(files, arrays, row)
                raise _error(file, "{} {} is not in instruments.parquet".format(name, _cut(shown(row))))
            out.append(sids)
        return _joined(out) if out else np.zeros(0, dtype=np.int64)


def _lookup_runs(values, known):
    """The row in ``known`` of each text of ``values`` (-1: not there). Ids come in long runs in a
    table sorted by stock (a file per stock, say): each run is looked up once."""
    n = len(values)
    if n < 2:
        return pc.index_in(values, value_set=known).fill_null(-1).to_numpy(zero_copy_only=False).astype(np.int64)
    change = pc.not_equal(values.slice(1), values.slice(0, n - 1)).to_numpy(zero_copy_only=False)
    heads = np.flatnonzero(np.r_[True, change])
    if len(heads) > n >> 3:  # short runs: every row looked up
        found = pc.index_in(values, value_set=known)
        return found.fill_null(-1).to_numpy(zero_copy_only=False).astype(np.int64)
    first = np.zeros(n, dtype=bool)
    first[heads] = True  # (a filter keeps the chunks as they are, where a take would join them first)
    found = pc.index_in(values.filter(pa.array(first)), value_set=known).fill_null(-1).to_numpy(zero_copy_only=False)
    return np.repeat(found.astype(np.int64), np.diff(np.r_[heads, n]))
