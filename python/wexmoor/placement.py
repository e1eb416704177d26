"""How a build puts its files into a store directory, and meta.json, the file that makes a
directory a store.

A build holds the directory's build lock (an flock on the directory itself) from its checks to its
last file, writes its tables into a hidden build folder inside the directory (``.wexmoor-building-*``)
and moves them into place when all are written, meta.json last, so that a store is complete once its
meta.json is there. Every build has its own id (``new_build_id``), which its meta.json and each of its
tables carry (``BUILD_KEY``): a build replaces or takes over only files that carry the id of the
sample it replaces or of the build cut short whose record it finishes (``sample_files``; a sample
written before builds had an id is judged by the identities of its files as its checks found them).
The build folder holds the build's record from its start (``_MARK``: its id and the names of the
files it writes), and before the first move the record of its moves (``_RECORD``): what identifies
each of its files and each old file it is to remove (device, inode, size, modification time, kind).
A folder of that name without a record is not a build's and is left as it is; what a build folder
holds that its records do not name is not removed either (put back where it was taken from, or kept
and named). A build moves in and takes away only its own files, never replacing a name (``_move``,
``_take``, ``_replace``), so whatever a user puts under one of the names is left as it is and named.
Every file step of the placement is one call of ``_move``, ``_take`` or ``_replace``. Readers take no
lock: one that finds a table gone asks whether a build holds the directory (``being_built``). The
signals that would end the process are deferred while the files move (``_interrupts_after``). The
sample market (``sample``) is the one build; the store's readers (``store``) use only
``being_built``, ``read_meta`` and the format's name and version.
"""

import contextlib
import errno
import json
import os
import shutil
import signal
import stat
import sys
import tempfile
import threading
import time
import uuid

try:
    import fcntl
except ImportError:  # no flock on this platform: builds are not serialised
    fcntl = None

import pyarrow as pa
import pyarrow.parquet as pq

from .validators import shown_path

__all__ = ["FORMAT", "FORMAT_VERSION", "META_LIMIT", "MetaTooLarge", "read_meta", "write_meta", "sample_meta",
           "build_lock", "being_built", "store_entries", "building_folder", "remove_building", "not_regular_files",
           "NotReplacing", "MovesFailed", "failed", "failing", "identities", "sample_files", "cut_short",
           "clear_killed_build", "move_into_place", "now_text", "new_build_id", "BUILD_KEY"]

FORMAT = "wexmoor"
FORMAT_VERSION = 1

# ---------------------------------------------------------------------------------------------
# meta.json

META_LIMIT = 1 << 20  # a store's meta.json is a few lines


class MetaTooLarge(ValueError):
    """A meta.json larger than META_LIMIT bytes: refused unread."""


def read_meta(path):
    """The text of meta.json, refused unread (MetaTooLarge) when it is larger than META_LIMIT bytes (a
    sparse or runaway file would be loaded whole only to fail)."""
    def too_large(size):
        return MetaTooLarge("{} bytes, more than the {:,} bytes a meta.json may hold (a few lines)".format(
            size, META_LIMIT))

    with open(path, "rb") as fh:
        size = os.fstat(fh.fileno()).st_size
        if size > META_LIMIT:
            raise too_large("is {:,}".format(size))
        data = fh.read(META_LIMIT + 1)
    if len(data) > META_LIMIT:  # a file that grows as it is read
        raise too_large("holds over {:,}".format(META_LIMIT))
    return data.decode("utf-8")


def write_meta(path, extra):
    meta = {"format": FORMAT, "format_version": FORMAT_VERSION}
    meta.update(extra)
    with open(os.path.join(path, "meta.json"), "w", encoding="utf-8") as fh:
        json.dump(meta, fh, ensure_ascii=False, indent=2)
        fh.write("\n")


def now_text():
    return time.strftime("%Y-%m-%dT%H:%M:%S")


# ---------------------------------------------------------------------------------------------
# Building into a store directory

_BUILDING = ".wexmoor-building-"  # a build's temporary folder inside the store directory
BUILD_KEY = b"wexmoor.build_id"  # the build's id in a table's Parquet key-value metadata
_FOOTER_LIMIT = 64 << 20  # a build's tables have footers of a few kilobytes; a larger one is not read


def new_build_id():
    """A new build's id, which its meta.json ("build_id") and each of its tables (``BUILD_KEY``) carry."""
    return uuid.uuid4().hex


@contextlib.contextmanager
def failing(path, step, left=None):
    """A block in which an OSError becomes MovesFailed (``failed``) naming ``step`` and ``left``."""
    try:
        yield
    except MovesFailed:
        raise
    except OSError as exc:
        raise failed(path, step, exc, left) from exc


@contextlib.contextmanager
def build_lock(path, wait=True, waiting=None):
    """The exclusive right to build into the directory ``path`` (created when missing): an flock on
    the directory itself, held until the block ends. Builds in other processes wait for it
    (``wait=True``; ``waiting()``, when given, is called first when the lock is held elsewhere) or fail
    at once with ValueError (``wait=False``). Readers take no lock: a build moves its finished tables
    into place (``move_into_place``); a reader that finds a table gone asks, with a shared lock for an
    instant, whether a build holds the directory (``being_built``). A symbolic link that leads nowhere
    is refused with ValueError; a directory that cannot be made or opened (a path through a file, a
    name too long, a folder that may not be written) with MovesFailed."""
    if os.path.islink(path) and not os.path.exists(path):
        raise ValueError("{} is a symbolic link to {}, which does not exist".format(
            shown_path(path), shown_path(os.readlink(path))))
    with failing(path, "the folder could not be made"):
        os.makedirs(path, exist_ok=True)
    with failing(path, "the folder could not be opened"):
        fd = os.open(path, os.O_RDONLY)
    try:
        if fcntl is not None:
            try:
                _lock_exclusive(fd, wait, waiting)
            except BlockingIOError:
                raise ValueError("{}: another wexmoor build is writing into this directory; wait "
                                 "for it to finish".format(shown_path(path))) from None
            except OSError:  # a file system without flock: builds are not serialised
                pass
        yield
    finally:
        os.close(fd)


def _lock_exclusive(fd, wait, waiting=None):
    if wait:
        if waiting is not None:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return
            except BlockingIOError:
                waiting()
        fcntl.flock(fd, fcntl.LOCK_EX)
        return
    # A reader's instant of shared lock (being_built) is not a build: try again for a moment.
    for attempt in range(20):
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return
        except BlockingIOError:
            if attempt == 19:
                raise
            time.sleep(0.01)


def being_built(path):
    """Whether a build holds the store directory ``path`` now (a build that replaces a store with
    ``--force`` removes the old tables once the new ones are built, then moves those in)."""
    if fcntl is not None:
        try:
            fd = os.open(path, os.O_RDONLY)
        except OSError:
            return False
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except BlockingIOError:
            return True
        except OSError:  # no flock here: look for the folder a build leaves while it runs
            pass
        else:
            fcntl.flock(fd, fcntl.LOCK_UN)
            return False
        finally:
            os.close(fd)
    try:
        return bool(_build_folders(path))
    except OSError:
        return False


def store_entries(path):
    """The names in a store directory, without build folders (a build's, or a folder of the user's of
    such a name, which no build touches)."""
    return [name for name in os.listdir(path) if not name.startswith(_BUILDING)]


def _build_folders(path):
    """The build folders in the directory ``path``: folders (not links to them) of a build's name that
    hold a build's record. One without is not a build's (the user's, of the same name): left alone."""
    found = []
    for name in sorted(os.listdir(path)):
        folder = os.path.join(path, name)
        if name.startswith(_BUILDING) and os.path.isdir(folder) and not os.path.islink(folder) and \
                (_read_mark(folder) is not None or _read_record(folder) is not None):
            found.append(folder)
    return found


def building_folder(path, build_id, names):
    """A new temporary folder for the build ``build_id`` inside ``path`` (its files are moved into
    ``path``), holding from its start the build's record: its id and ``names``, the files it writes
    there. What build folders of builds that ended hold of theirs is removed first, and each folder
    with it unless it keeps something else (``_judge``; ``clear_killed_build`` puts that back or names
    it). Call with the build lock held. An OSError (a folder that may not be written, a full disk)
    leaves nothing behind."""
    for folder in _build_folders(path):
        _clear(folder)
    tmp = tempfile.mkdtemp(prefix=_BUILDING, dir=path)
    try:
        _write_synced(tmp, _MARK, {"build": build_id, "files": sorted(names)})
    except BaseException:
        with contextlib.suppress(OSError):
            os.remove(os.path.join(tmp, _MARK))
        with contextlib.suppress(OSError):
            os.rmdir(tmp)
        raise
    return tmp


def remove_building(folder):
    """Removes the build folder ``folder`` of a build that has ended, unless its moves were cut short
    and it keeps their record (what the next build needs to finish them): only what its record names,
    and the folder once empty."""
    if not os.path.lexists(os.path.join(folder, _RECORD)):
        _clear(folder)


def _kind(mode):
    """What a file of ``mode`` is, for a message ("a folder"); None for a regular file."""
    if stat.S_ISREG(mode):
        return None
    return ("a folder" if stat.S_ISDIR(mode) else "a symbolic link" if stat.S_ISLNK(mode) else
            "a pipe" if stat.S_ISFIFO(mode) else "a socket" if stat.S_ISSOCK(mode) else
            "a device" if stat.S_ISBLK(mode) or stat.S_ISCHR(mode) else "not a regular file")


def not_regular_files(path, names):
    """What stands under those of ``names`` in the directory ``path`` that are not regular files, as
    "NAME is a folder" texts (names with nothing under them left out). A build writes regular files
    only: anything else there is the user's, and no build removes it."""
    found = []
    for name in names:
        try:
            kind = _kind(os.lstat(os.path.join(path, name)).st_mode)
        except FileNotFoundError:
            continue
        if kind is not None:
            found.append("{} is {}".format(shown_path(name), kind))
    return found


def _what(entry, name):
    """What stands at ``entry`` (the user's, found under ``name``), for a message."""
    try:
        kind = _kind(os.lstat(entry).st_mode)
    except FileNotFoundError:
        return "{} is gone".format(shown_path(name))
    if kind is None:
        return "{} is a file that the build did not write".format(shown_path(name))
    return "{} is {}, which a build does not write".format(shown_path(name), kind)


class NotReplacing(ValueError):
    """What a build would replace or remove is not what a build writes (``not_regular_files``), or
    not a file of the build or of the sample it replaces: it is left as it is, and named."""


def sample_meta(folder, follow_links=True):
    """The meta.json of a sample in ``folder`` (None: missing, not a small regular file, not JSON, or
    not a sample's). Only a regular file of at most META_LIMIT bytes is opened: a pipe would block,
    and a sparse file be read whole. ``follow_links``: a symbolic link to such a file counts too."""
    meta_path = os.path.join(folder, "meta.json")
    try:
        st = os.stat(meta_path) if follow_links else os.lstat(meta_path)
        if not stat.S_ISREG(st.st_mode) or st.st_size > META_LIMIT:
            return None
        meta = json.loads(read_meta(meta_path))
    except (OSError, ValueError, RecursionError):  # missing, unreadable, too large, not JSON, too deep
        return None
    if isinstance(meta, dict) and meta.get("format") == FORMAT and meta.get("kind") == "sample":
        return meta
    return None


class MovesFailed(OSError):
    """An OSError that stopped a build (its moves, or the writing of its files); the text says which
    file or step, why, and what the directory holds now."""

    def __init__(self, text, error):
        super().__init__(error.errno, error.strerror)
        self.text = text

    def __str__(self):
        return self.text


def _reason(error):
    """The system's words for an OSError ("No space left on device"), without what a library added."""
    if isinstance(error, MovesFailed):
        return str(error)
    if error.errno:
        return os.strerror(error.errno)
    return error.strerror or str(error)


def failed(path, step, error, left=None):
    """MovesFailed: "PATH: STEP (the error); LEFT" (``left``: what the directory holds then)."""
    return MovesFailed("{}: {} ({}){}".format(shown_path(path), step, _reason(error),
                                              "; " + left if left else ""), error)



class _Foreign(Exception):
    """A step met what is not the file that the build wrote or recorded; the text says what it is.
    ``stuck``: it was moved aside into the build folder and could not be put back. ``away``: what is
    to be moved away before a --force may replace the store (shown, relative to the store)."""

    def __init__(self, text, away, stuck=False):
        super().__init__(text)
        self.away = away
        self.stuck = stuck


# ---------------------------------------------------------------------------------------------
# What a file is: its identity, and the build id it carries

def _identity(entry):
    """What identifies the file at ``entry`` (not followed when a link): device, inode, size,
    modification time and kind, which a rename or a hard link keeps; None when nothing is there."""
    try:
        st = os.lstat(entry)
    except FileNotFoundError:
        return None
    return _identity_of(st)


def _identity_of(st):
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, stat.S_IFMT(st.st_mode))


def identities(path, names):
    """What identifies each of ``names`` in the directory ``path`` (``_identity``), those with nothing
    under them left out: a build that replaces a sample written before builds had an id records its
    old files when its checks pass, and removes only those files."""
    found = {}
    for name in names:
        identity = _identity(os.path.join(path, name))
        if identity is not None:
            found[name] = identity
    return found


def _look(entry, name):
    """(identity, build id) of the file at ``entry``, whose name in a store is ``name``: the build id
    that it carries (meta.json's "build_id", a table's ``BUILD_KEY``) or None (not a regular file, not
    a sample's meta.json or a Parquet file, none there). Both are of the one file opened (never
    followed when a link, a pipe never waited for); (None, None) when nothing is there."""
    try:
        st = os.lstat(entry)
    except FileNotFoundError:
        return None, None
    if not stat.S_ISREG(st.st_mode):
        return _identity_of(st), None
    try:
        fd = os.open(entry, os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_NONBLOCK", 0))
    except FileNotFoundError:
        return None, None
    except OSError:
        return _identity_of(st), None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):  # put there in between
            return _identity_of(st), None
        try:
            carried = _meta_id(fd, st.st_size) if name == "meta.json" else _table_id(fd, st.st_size)
        except (OSError, ValueError, RecursionError, pa.ArrowException):
            carried = None
        return _identity_of(st), carried
    finally:
        os.close(fd)


def _meta_id(fd, size):
    if size > META_LIMIT:
        return None
    meta = json.loads(os.pread(fd, META_LIMIT + 1, 0).decode("utf-8"))
    if isinstance(meta, dict) and meta.get("format") == FORMAT and meta.get("kind") == "sample":
        build_id = meta.get("build_id")
        return build_id if isinstance(build_id, str) and build_id else None
    return None


def _table_id(fd, size):
    """The build id in the footer of a Parquet file (None: not one, no id, or a footer larger than a
    build writes, which is not read)."""
    if size < 12:
        return None
    tail = os.pread(fd, 8, size - 8)
    length = int.from_bytes(tail[:4], "little")
    if tail[4:] != b"PAR1" or length > min(size - 12, _FOOTER_LIMIT):
        return None
    with os.fdopen(os.dup(fd), "rb") as fh:
        value = (pq.read_metadata(fh).metadata or {}).get(BUILD_KEY)
    return value.decode("ascii") if value else None


def _carries(entry, name, identity, build_id):
    """Whether the file at ``entry`` (in a store under ``name``) is the file ``identity``, or carries
    ``build_id`` (neither None): a file of the build or of the sample it stands for."""
    found = _identity(entry)
    if found is None:
        return False
    if identity is not None and found == identity:
        return True
    return build_id is not None and _look(entry, name)[1] == build_id


def sample_files(path, names, build_id):
    """The files of the sample ``build_id`` among ``names`` in the directory ``path``: (what
    identifies each, as ``identities``; the names whose file does not carry ``build_id``, the user's).
    Each identity is that of the very file that showed the id. ``build_id`` None: a sample written
    before builds had an id, every file as ``identities`` finds it."""
    if build_id is None:
        return identities(path, names), []
    found, theirs = {}, []
    for name in names:
        identity, carried = _look(os.path.join(path, name), name)
        if identity is None:
            continue
        if carried == build_id:
            found[name] = identity
        else:
            theirs.append(name)
    return found, theirs


# ---------------------------------------------------------------------------------------------
# The file steps: every one is a call of _move, _take or _replace

def _renameat2_function():
    """libc's renameat2 (Linux, glibc 2.28 on) as a function of two paths and its flags that returns 0
    or the error number; None where there is none."""
    if not sys.platform.startswith("linux"):
        return None
    try:
        import ctypes
        renameat2 = ctypes.CDLL(None, use_errno=True).renameat2
    except (ImportError, OSError, AttributeError):
        return None
    renameat2.argtypes = (ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint)
    renameat2.restype = ctypes.c_int
    at_cwd = -100  # AT_FDCWD

    def rename(src, dst, flags):
        if renameat2(at_cwd, os.fsencode(src), at_cwd, os.fsencode(dst), flags) == 0:
            return 0
        return ctypes.get_errno()
    return rename


_renameat2 = _renameat2_function()
_NO_REPLACE, _EXCHANGE = 1, 2  # renameat2's RENAME_NOREPLACE, RENAME_EXCHANGE
# renameat2 refused by the kernel or the file system, not for the names: the other road then
_UNSUPPORTED = frozenset((errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP, errno.ENOTSUP))


def _renamed(src, dst, flags):
    """renameat2 of ``src`` to ``dst`` with ``flags``: True when done, False where the system or the
    file system has no renameat2; an OSError for the names."""
    if _renameat2 is None:
        return False
    number = _renameat2(src, dst, flags)
    if number == 0:
        return True
    if number in _UNSUPPORTED:
        return False
    raise OSError(number, os.strerror(number), src, None, dst)


def _moved(src, dst):
    """``_move`` (the file step), also within ``_replace``."""
    if _renamed(src, dst, _NO_REPLACE):
        return
    if stat.S_ISDIR(os.lstat(src).st_mode):
        # No hard link to a folder: it takes the place of an empty folder made for it, which fails
        # when anything stands under ``dst``.
        os.mkdir(dst)
        try:
            os.rename(src, dst)
        except OSError:
            with contextlib.suppress(OSError):
                os.rmdir(dst)
            raise
        return
    if os.link in os.supports_follow_symlinks:
        os.link(src, dst, follow_symlinks=False)  # a link to a symbolic link itself, not to its target
    else:
        os.link(src, dst)
    try:
        os.unlink(src)
    except OSError:
        with contextlib.suppress(OSError):
            if _identity(dst) == _identity(src):  # the link just made, nothing put there since
                os.unlink(dst)
        raise


def _move(src, dst):
    """Moves ``src`` (not followed when a link) from the build folder (or back into it) to the name
    ``dst`` in the same file system, never replacing anything: FileExistsError when something stands
    under ``dst``. renameat2 with RENAME_NOREPLACE where the system and the file system have it, else
    a hard link and an unlink of ``src`` (the file keeps its inode either way; a folder is renamed
    into an empty folder made for it); a failed unlink takes the link back."""
    _moved(src, dst)


def _taken(src, aside):
    """``_take`` (the file step), also within ``_replace``."""
    if _renamed(src, aside, _NO_REPLACE):
        return
    if os.path.lexists(aside):
        raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), aside)
    os.rename(src, aside)


def _take(src, aside):
    """Moves whatever stands under the name ``src`` in the store, at that instant, to ``aside``, a
    fresh name in the build folder (``_aside``), to be looked at there: renameat2 with
    RENAME_NOREPLACE, else a rename. Never a hard link and an unlink of ``src``: that would unlink
    whatever is put under the name in between."""
    _taken(src, aside)


def _replace(src, dst):
    """Exchanges ``src`` (the new meta.json, in the build folder) and ``dst`` (the store's): what stood
    at ``dst`` is then at ``src``, to be looked at. renameat2's RENAME_EXCHANGE in one step where the
    system and the file system have it; else whatever stands at ``dst`` is taken aside into the build
    folder (``_taken``), ``src`` moved in (``_moved``, never replacing) and what was taken moved to
    ``src``: the store holds no meta.json for that instant. Nothing is ever replaced."""
    if _renamed(src, dst, _EXCHANGE):
        return
    aside = _aside(os.path.dirname(src), os.path.basename(dst))
    _taken(dst, aside)
    try:
        _moved(src, dst)
    except OSError:
        with contextlib.suppress(OSError):
            _moved(aside, dst)  # put back
        raise
    _moved(aside, src)


# The record of a build's moves, in its build folder: the build's id ("build"), that of the sample it
# replaces ("replaced", None for a first build or a sample without an id), what identifies its new
# files ("new") and the old ones it is to remove ("old"), name -> identity. Written before the first
# move; removed once the new files are in place, or once what was moved is taken back. The folder's
# own record (_MARK) is written when the folder is made: the build's id and the names of its files.
_RECORD = ".wexmoor-files.json"
_MARK = ".wexmoor-build.json"
_ASIDE = ".out"  # ".out-NAME" (".out~2-NAME", ...): NAME taken out of the store, in the build folder


def _write_synced(folder, name, data):
    """Writes ``data`` as the JSON file ``name`` in ``folder``, on the disk (the file and the folder's
    entry) before this returns: after the machine went down it is there."""
    with open(os.path.join(folder, name), "w", encoding="utf-8") as fh:
        json.dump(data, fh)
        fh.flush()
        os.fsync(fh.fileno())
    fd = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _write_record(folder, build, new, old, replaced):
    """Writes the record, on the disk before the first move: after the machine went down, a move
    that survived finds its record there."""
    _write_synced(folder, _RECORD, {"build": build, "replaced": replaced, "new": new, "old": old})


def _read_json(entry):
    """The JSON in the small regular file ``entry`` (None: none there, or not such a file)."""
    try:
        st = os.lstat(entry)
        if not stat.S_ISREG(st.st_mode) or st.st_size > META_LIMIT:
            return None
        with open(entry, "rb") as fh:
            return json.loads(fh.read(META_LIMIT + 1).decode("utf-8"))
    except (OSError, ValueError, RecursionError):
        return None


def _an_id(value):
    return value if isinstance(value, str) and value else None


def _read_record(folder):
    """The record in the build folder ``folder`` ({"new": ..., "old": ..., identities as tuples;
    "build", "replaced": ids or None, as in a record written before builds had an id}), or None:
    none there, or not one a build wrote."""
    record = _read_json(os.path.join(folder, _RECORD))
    try:
        found = {part: {name: tuple(identity) for name, identity in record[part].items()
                        if isinstance(identity, list) and len(identity) == 5
                        and all(isinstance(x, int) for x in identity)}
                 for part in ("new", "old")}
    except (TypeError, KeyError, AttributeError):
        return None
    found.update(build=_an_id(record.get("build")), replaced=_an_id(record.get("replaced")))
    return found


def _read_mark(folder):
    """The build folder's own record ({"build": id, "files": names}), or None: not a build's."""
    mark = _read_json(os.path.join(folder, _MARK))
    if not isinstance(mark, dict) or _an_id(mark.get("build")) is None or not isinstance(mark.get("files"), list):
        return None
    return {"build": mark["build"], "files": set(x for x in mark["files"] if isinstance(x, str))}


def _aside(folder, name):
    """A free name in the build folder ``folder`` for ``name`` taken out of the store."""
    aside, number = "{}-{}".format(_ASIDE, name), 1
    while os.path.lexists(os.path.join(folder, aside)):
        number += 1
        aside = "{}~{}-{}".format(_ASIDE, number, name)
    return os.path.join(folder, aside)


def _judge(folder):
    """What the build folder ``folder`` holds, but for its records, as (ours, strays), or None when it
    holds no build's record (it is not a build's). Ours: the paths of the build's own files and of
    what it took out of the store as its own or the replaced sample's (its records name them: by
    name before its moves, by identity or build id once it recorded them). Strays: (path, name)
    pairs of anything else, the user's, with the name in the store it was taken out of (None: not
    taken out of the store)."""
    mark, record = _read_mark(folder), _read_record(folder)
    if mark is None and record is None:
        return None
    ours, strays = [], []
    for entry in sorted(os.listdir(folder)):
        if entry in (_MARK, _RECORD):
            continue
        full = os.path.join(folder, entry)
        aside = entry.startswith(_ASIDE) and "-" in entry
        name = entry.split("-", 1)[1] if aside else entry
        if record is not None:
            named = name in record["new"] or name in record["old"]
            mine = named and (_carries(full, name, record["new"].get(name), record["build"]) or
                              _carries(full, name, record["old"].get(name), record["replaced"]))
            place = name if aside or named else None
        else:  # the build ended, or was cut short, before its moves: its files, perhaps half written
            mine = not aside and entry in mark["files"] and _identity(full) is not None and \
                _identity(full)[4] == stat.S_IFREG
            place = None
        if mine:
            ours.append(full)
        else:
            strays.append((full, place))
    return ours, strays


def _clear(folder):
    """Removes from the build folder ``folder`` what its records name (``_judge``), then the records
    and the folder, when it holds nothing else; a folder without a record is left as it is."""
    with contextlib.suppress(OSError):
        judged = _judge(folder)
        if judged is None:
            return
        ours, strays = judged
        for entry in ours:
            with contextlib.suppress(OSError):
                os.remove(entry)
        if strays:
            return
        for entry in (_RECORD, _MARK):  # the record of the moves first: the folder stays a build's
            with contextlib.suppress(FileNotFoundError):
                os.remove(os.path.join(folder, entry))
        os.rmdir(folder)


def _take_out(path, name, folder, expected, build_id):
    """Removes from the directory ``path`` the file under ``name`` when it is the file ``expected``
    (``_identity``) or carries ``build_id`` (``_carries``): taken out of the way into the build folder
    ``folder`` (``_take``), looked at there, then deleted. Anything else is left where it is and
    named (_Foreign): looked at before the move, and put back after it when it was put there in
    between. False when nothing is there."""
    entry = os.path.join(path, name)
    if _identity(entry) is None:
        return False
    if not _carries(entry, name, expected, build_id):
        raise _Foreign(_what(entry, name), shown_path(name))
    aside = _aside(folder, name)
    try:
        _take(entry, aside)
    except OSError:
        if not _carries(entry, name, expected, build_id):  # put there in between
            raise _Foreign(_what(entry, name), shown_path(name)) from None
        raise
    if not _carries(aside, name, expected, build_id):
        what = _what(aside, name)
        try:
            _move(aside, entry)
        except OSError:
            kept = os.path.relpath(aside, path)
            raise _Foreign("{} (taken out of the way to {}, which keeps it: it could not be put back)".format(
                what, shown_path(kept)), shown_path(kept), stuck=True) from None
        raise _Foreign(what, shown_path(name))
    with contextlib.suppress(OSError):  # else removed with the build folder
        os.remove(aside)
    return True


def _place(tmp, path, name):
    """Moves the build's file ``name`` from ``tmp`` into ``path``, where nothing may stand under it."""
    try:
        _move(os.path.join(tmp, name), os.path.join(path, name))
    except FileExistsError:
        raise _Foreign(_what(os.path.join(path, name), name), shown_path(name)) from None


def cut_short(path):
    """Whether the moves of a build into the directory ``path`` were cut short (killed, or a step
    that failed) and what it left there is still to be finished: a build folder keeps their record.
    Call with the build lock held: a build folder then is no running build's."""
    return any(_read_record(folder) is not None for folder in _build_folders(path))


def clear_killed_build(path):
    """Finishes in the directory ``path`` what builds cut short left. First, what their build folders
    hold that their records do not name (a thing of the user's, put under a name that the build took
    out, or exchanged with its meta.json) is put back under its name, where nothing stands there now;
    what cannot be is kept where it is and named (NotReplacing), and nothing else is done. Then,
    when ``path`` holds no meta.json and nothing but files that the record of a build cut short
    names, each carrying its build's id or the very file it moved in (device, inode, size,
    modification time): a first build killed while it moved its tables in, or one whose taking back
    failed, or a copy of what one left (``cp -a``, a restore from a backup), they are removed, and
    the next build starts afresh; anything else, a file of the same name included, is left as it is
    (the build then finds the directory not empty). Call with the build lock held: a build folder
    then is no running build's. A removal cut short leaves the same evidence, so the next build
    finishes it; one that fails raises MovesFailed. Signals that would end the process take effect
    when this ends."""
    with _interrupts_after():
        _clear_killed_build(path)


def _clear_killed_build(path):
    kept = []
    for folder in _build_folders(path):
        for entry, name in _judge(folder)[1]:
            if name is not None:
                with contextlib.suppress(OSError):
                    _move(entry, os.path.join(path, name))
                    continue
            kept.append((entry, name))
    if kept:
        entry, name = kept[0]
        where = "a build that was cut short took it out of {}, where something stands now".format(
            shown_path(name)) if name else "found in the folder of a build that was cut short"
        raise NotReplacing("{}: {} ({}); it is kept there: move it away, then build again".format(
            shown_path(path), _what(entry, os.path.relpath(entry, path)), where))
    entries = store_entries(path)
    if not entries or "meta.json" in entries:
        return
    for folder in _build_folders(path):
        record = _read_record(folder)
        if record is None or any(name not in record["new"] or
                                 not _carries(os.path.join(path, name), name, record["new"][name], record["build"])
                                 for name in entries):
            continue
        name = None
        try:
            for name in entries:
                _take_out(path, name, folder, record["new"][name], record["build"])
        except _Foreign:  # put there in between: left, and the build refuses the directory
            pass
        except OSError as exc:
            raise failed(path, "{} could not be removed".format(shown_path(name)), exc,
                          "it holds files of a build that was cut short (the next build removes them)") from exc
        return


# The signals that would end a build, deferred while it moves its files (SIGHUP: not on Windows).
_DEFERRED = tuple(getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, name))


def _in_effect_order(signals):
    """The signals received, in the order they take effect: a Ctrl-C last, so that a termination or a
    hang-up received with it ends the process as it would have."""
    return sorted(set(signals), key=lambda number: number == signal.SIGINT)


@contextlib.contextmanager
def _interrupts_after():
    """A Ctrl-C (SIGINT), a termination (SIGTERM, as from ``kill`` or a job scheduler's time limit) or
    a hang-up (SIGHUP) during the block takes effect when the block ends: a swap of stores cut short
    would leave neither store whole. Yields the list of the signals received meanwhile; at the end
    each is raised again with its handler back in place (``_in_effect_order``: a termination first,
    it ends the process as it would have). A signal ignored, or handled outside Python, is left
    alone, and only the main thread receives signals."""
    caught, previous = [], {}
    if threading.current_thread() is threading.main_thread():
        for signum in _DEFERRED:
            handler = signal.getsignal(signum)
            if handler is None or handler == signal.SIG_IGN:  # None: could not be put back
                continue
            previous[signum] = signal.signal(signum, lambda number, frame: caught.append(number))
    try:
        yield caught
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
        for signum in _in_effect_order(caught):
            signal.raise_signal(signum)  # now handled as the process would have


def move_into_place(tmp, path, replacing=None, placed=None, replaced=None):
    """Moves the files of a finished build from ``tmp`` (``building_folder``) into ``path``, meta.json
    last, so that the store is complete once meta.json is there; ``tmp``, emptied, is removed. Before
    the first move, the build's id, that of the sample it replaces, and what identifies each new file
    and each old one (``replacing``) are recorded in ``tmp``. A file is moved in only where nothing
    stands under its name (``_move``, which never replaces).

    ``replacing``: the files of the store built before in ``path``, which the new one replaces, as
    ``sample_files`` found them when the build's checks passed (None: a first build); ``replaced``:
    that sample's build id (None: a sample written before builds had one).
    They are looked at again first: when one is no longer its file (``_carries``: a folder, a link, a
    pipe or a file without the id put there meanwhile), NotReplacing is raised and nothing is moved or
    removed. Its tables are removed first, each taken out of the way into ``tmp`` (``_take``), looked
    at again, and deleted (put back when it is not the sample's); its meta.json last, exchanged with
    the new meta.json (``_replace``) right after it is looked at, and looked at again in ``tmp``
    (exchanged back when not the sample's). The new tables follow. So the folder holds a sample's
    meta.json at every moment (but for an instant where the file system has no renameat2), and a swap
    cut short (a step that fails, the process killed) leaves a folder that ``--force`` still
    recognises and replaces; a reader meanwhile finds tables missing (the store is being rebuilt) or
    a new meta.json (the store was rebuilt), never tables of two builds.

    A step that meets something of the user's raises NotReplacing, one that fails MovesFailed (an
    OSError); either names the file and says what ``path`` holds then, and never advises a command
    that would remove the user's thing. A first build so cut short takes back what it moved in (only
    its own files), so that ``path`` is as it found it; a swap cut short after its first removal
    cannot be undone. Wherever ``path`` is not as the build found it, ``tmp`` keeps the record
    (``remove_building`` leaves it), from which the next build finishes the job
    (``clear_killed_build``, ``cut_short``).

    Signals that would end the process (``_interrupts_after``) take effect once the moves have ended;
    ``placed(signals)``, when given, is called once the files are in place, with the signals received
    meanwhile in the order they take effect, before they do."""
    mark = _read_mark(tmp)
    build = mark["build"] if mark else None
    tables = sorted(name for name in os.listdir(tmp) if name not in ("meta.json", _RECORD, _MARK))
    old = dict(replacing or {})
    record = os.path.join(tmp, _RECORD)
    with _interrupts_after() as received:
        new = identities(tmp, tables + ["meta.json"])
        try:
            _write_record(tmp, build, new, old, replaced if old else None)
        except OSError as exc:
            with contextlib.suppress(OSError):
                os.remove(record)
            raise failed(path, "the build's record could not be written", exc,
                          "the sample built before is kept" if old else "no sample was written") from exc
        _swap(tmp, path, tables, new, old, build, replaced)
        _clear(tmp)  # the store is whole: nothing is left to finish (a signal next leaves no build folder)
        if placed is not None:
            placed(tuple(_in_effect_order(received)))


def _swap(tmp, path, tables, new, old, build, replaced):
    step = "the store's files could not be looked at"
    present = {}
    try:
        if old:
            present = identities(path, old)
            for name, identity in present.items():  # all looked at before anything is removed
                if not _carries(os.path.join(path, name), name, old[name], replaced):
                    raise _Foreign(_what(os.path.join(path, name), name), shown_path(name))
            for name in sorted(present):
                if name != "meta.json":
                    step = "{} could not be removed".format(shown_path(name))
                    _take_out(path, name, tmp, old[name], replaced)
            step = "meta.json could not be replaced"
            if "meta.json" in present:
                meta, new_meta = os.path.join(path, "meta.json"), os.path.join(tmp, "meta.json")
                if not _carries(meta, "meta.json", old["meta.json"], replaced):
                    raise _Foreign(_what(meta, "meta.json"), "meta.json")
                _replace(new_meta, meta)
                if not _carries(new_meta, "meta.json", old["meta.json"], replaced):
                    _replace(new_meta, meta)  # put there in between: exchanged back, and left as it is
                    raise _Foreign(_what(meta, "meta.json"), "meta.json")
            else:
                _place(tmp, path, "meta.json")
            names = tables
        else:
            names = tables + ["meta.json"]
        for name in names:
            step = "{} could not be moved in".format(shown_path(name))
            _place(tmp, path, name)
    except (OSError, _Foreign) as exc:
        foreign = exc.away if isinstance(exc, _Foreign) else None
        if old:
            whole, left = _left_by_swap(tmp, path, new, present, foreign)
        else:
            whole, left = _take_back(tmp, path, new, build, getattr(exc, "stuck", False))
        if whole:  # as the build found it: nothing to finish
            with contextlib.suppress(OSError):
                os.remove(os.path.join(tmp, _RECORD))
        if isinstance(exc, _Foreign):
            raise NotReplacing("{}: {}; {}".format(shown_path(path), exc, left)) from None
        raise failed(path, step, exc, left) from exc


def _asides(tmp):
    """Whether the build folder ``tmp`` holds what a build took out of the store (``_aside``)."""
    return any(entry.startswith(_ASIDE) for entry in os.listdir(tmp))


def _take_back(tmp, path, new, build, stuck):
    """Takes the files of a first build cut short back out of ``path``, meta.json first: only its own
    (``new``, or carrying its id ``build``). (Whether ``path`` is as the build found it, what it
    holds)."""
    try:
        for name in ["meta.json"] + sorted(name for name in new if name != "meta.json"):
            try:
                _take_out(path, name, tmp, new[name], build)
            except _Foreign as exc:  # not the build's: left
                stuck = stuck or exc.stuck
        if not stuck and not _asides(tmp) and \
                not any(_identity(os.path.join(path, name)) == identity for name, identity in new.items()):
            return True, "no sample was written"
    except OSError:
        pass
    return False, "what it moved in is left there (the next build removes it)"


def _left_by_swap(tmp, path, new, present, foreign=None):
    """What a swap cut short left in ``path``: (whether the old store is as it was, in words). The
    advice to run --force is given only once ``foreign``, the user's thing that stopped it (shown),
    is moved away: --force never removes it, but a sample written before builds had an id could not
    tell it from its own."""
    once = " once {} is moved away".format(foreign) if foreign else ""
    try:
        if all(_identity(os.path.join(path, name)) == identity for name, identity in present.items()) and \
                not _asides(tmp):
            return True, "the sample built before is kept"
        if _identity(os.path.join(path, "meta.json")) == new.get("meta.json"):
            return False, "the new sample is partly in place (--force finishes it{})".format(once)
    except OSError:
        pass
    return False, "the sample built before is partly removed (--force replaces it{})".format(once)
