"""How a build puts its files into a store directory, and meta.json, the file that makes a
directory a store.

A build holds the directory's build lock (an flock on the directory itself) from its checks to its
last file, writes its tables into a hidden build folder inside the directory (``.wexmoor-building-*``)
and moves them into place when all are written, meta.json last, so that a store is complete once its
meta.json is there. Readers take no lock: one that finds a table gone asks whether a build holds the
directory (``being_built``). The signals that would end the process are deferred while the files
move (``_interrupts_after``). The sample market (``sample``) is the one build; the store's readers
(``store``) use only ``being_built``, ``read_meta`` and the format's name and version.
"""

import contextlib
import json
import os
import shutil
import signal
import stat
import tempfile
import threading
import time

try:
    import fcntl
except ImportError:  # no flock on this platform: builds are not serialised
    fcntl = None

from .validators import shown_path

__all__ = ["FORMAT", "FORMAT_VERSION", "META_LIMIT", "MetaTooLarge", "read_meta", "write_meta", "sample_meta",
           "build_lock", "being_built", "store_entries", "building_folder", "not_regular_files", "NotReplacing",
           "clear_killed_build", "move_into_place", "now_text"]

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


@contextlib.contextmanager
def build_lock(path, wait=True):
    """The exclusive right to build into the directory ``path`` (created when missing): an flock on
    the directory itself, held until the block ends. Builds in other processes wait for it
    (``wait=True``) or fail at once with ValueError (``wait=False``). Readers take no lock: a build
    moves its finished tables into place (``move_into_place``); a reader that finds a table gone
    asks, with a shared lock for an instant, whether a build holds the directory (``being_built``).
    A symbolic link that leads nowhere is refused with ValueError."""
    if os.path.islink(path) and not os.path.exists(path):
        raise ValueError("{} is a symbolic link to {}, which does not exist".format(
            shown_path(path), shown_path(os.readlink(path))))
    os.makedirs(path, exist_ok=True)
    fd = os.open(path, os.O_RDONLY)
    try:
        if fcntl is not None:
            try:
                _lock_exclusive(fd, wait)
            except BlockingIOError:
                raise ValueError("{}: another wexmoor build is writing into this directory; wait "
                                 "for it to finish".format(shown_path(path))) from None
            except OSError:  # a file system without flock: builds are not serialised
                pass
        yield
    finally:
        os.close(fd)


def _lock_exclusive(fd, wait):
    if wait:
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
        return any(name.startswith(_BUILDING) for name in os.listdir(path))
    except OSError:
        return False


def store_entries(path):
    """The names in a store directory, without build folders (those of an interrupted build are
    removed by the next build)."""
    return [name for name in os.listdir(path) if not name.startswith(_BUILDING)]


def building_folder(path):
    """A new temporary folder for a build inside ``path`` (its files are moved into ``path``);
    build folders left by interrupted builds are removed first. Call with the build lock held."""
    for name in os.listdir(path):
        if name.startswith(_BUILDING):
            shutil.rmtree(os.path.join(path, name), ignore_errors=True)
    return tempfile.mkdtemp(prefix=_BUILDING, dir=path)


def not_regular_files(path, names):
    """What stands under those of ``names`` in the directory ``path`` that are not regular files, as
    "NAME is a folder" texts (names with nothing under them left out). A build writes regular files
    only: anything else there is the user's, and no build removes it."""
    found = []
    for name in names:
        try:
            mode = os.lstat(os.path.join(path, name)).st_mode
        except FileNotFoundError:
            continue
        if stat.S_ISREG(mode):
            continue
        kind = ("a folder" if stat.S_ISDIR(mode) else "a symbolic link" if stat.S_ISLNK(mode) else
                "a pipe" if stat.S_ISFIFO(mode) else "a socket" if stat.S_ISSOCK(mode) else
                "a device" if stat.S_ISBLK(mode) or stat.S_ISCHR(mode) else "not a regular file")
        found.append("{} is {}".format(shown_path(name), kind))
    return found


class NotReplacing(ValueError):
    """What a build would replace is not what a build writes (``not_regular_files``): nothing was
    replaced."""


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


def _killed_build_meta(folder):
    """The meta.json of the build folder ``folder`` when it is a sample's, with its list of tables
    (None otherwise)."""
    meta = sample_meta(folder, follow_links=False)
    return meta if meta is not None and isinstance(meta.get("tables"), list) else None


def clear_killed_build(path):
    """Removes from the directory ``path`` the tables that a first build, killed while it moved them
    in, left there; the next build then starts afresh. Such a folder holds no meta.json (it comes
    last) and nothing but regular files, each named among the tables that the meta.json in the killed
    build's folder (``.wexmoor-building-*``, which holds the tables not moved yet) lists; anything else
    is left as it is. Call with the build lock held: a build folder then is no running build's. A
    removal cut short leaves the same evidence, so the next build finishes it."""
    entries = store_entries(path)
    if not entries or "meta.json" in entries or not_regular_files(path, entries):
        return
    for name in os.listdir(path):
        if name.startswith(_BUILDING):
            meta = _killed_build_meta(os.path.join(path, name))
            if meta is not None and set(entries) <= set(x for x in meta["tables"] if isinstance(x, str)):
                for table in entries:
                    os.remove(os.path.join(path, table))
                return


# The signals that would end a build, deferred while it moves its files (SIGHUP: not on Windows).
_DEFERRED = tuple(getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, name))


@contextlib.contextmanager
def _interrupts_after():
    """A Ctrl-C (SIGINT), a termination (SIGTERM, as from ``kill`` or a job scheduler's time limit) or
    a hang-up (SIGHUP) during the block takes effect when the block ends: a swap of stores cut short
    would leave neither store whole. Yields the list of the signals received meanwhile; at the end
    each is raised again with its handler back in place (a termination first: it ends the process as
    it would have). A signal ignored, or handled outside Python, is left alone, and only the main
    thread receives signals."""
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
        for signum in sorted(set(caught), key=lambda number: number == signal.SIGINT):
            signal.raise_signal(signum)  # now handled as the process would have


def move_into_place(tmp, path, replacing=(), placed=None):
    """Moves the files of a finished build from ``tmp`` into ``path``, meta.json last, so that the
    store is complete once meta.json is there; ``tmp``, emptied, is removed.

    ``replacing``: the names of the store built before in ``path``, which the new one replaces. Its
    tables are removed first and its meta.json last, in one step with the new meta.json taking its
    place; the new tables follow. So the folder holds a sample's meta.json at every moment, and a
    swap cut short (a removal that fails, the process killed) leaves a folder that ``--force`` still
    recognises and replaces; a reader meanwhile finds tables missing (the store is being rebuilt) or
    a new meta.json (the store was rebuilt), never tables of two builds. Only regular files are
    removed: when anything else stands under one of these names, NotReplacing is raised and nothing
    is moved or removed.

    Signals that would end the process (``_interrupts_after``) take effect once the files are in
    place; ``placed(signals)``, when given, is called then, with the signals received meanwhile, before
    they take effect."""
    tables = [name for name in os.listdir(tmp) if name != "meta.json"]
    with _interrupts_after() as received:
        _swap(tmp, path, tables, replacing)
        with contextlib.suppress(OSError):
            os.rmdir(tmp)  # a signal that takes effect next leaves no build folder behind
        if placed is not None:
            placed(tuple(received))


def _swap(tmp, path, tables, replacing):
    if replacing:
        foreign = not_regular_files(path, replacing)
        if foreign:
            raise NotReplacing("{}: {}, which a build does not write; not replacing the store in it".format(
                shown_path(path), ", ".join(foreign)))
        for name in replacing:
            if name == "meta.json":
                continue
            with contextlib.suppress(FileNotFoundError):  # the directory itself stays: it carries the lock
                os.remove(os.path.join(path, name))
        names = ["meta.json"] + tables
    else:
        names = tables + ["meta.json"]
    for name in names:
        os.replace(os.path.join(tmp, name), os.path.join(path, name))
