"""How a build puts its files into a store directory, and meta.json, the file that makes a
directory a store.

A build holds the directory's build lock (an flock on the directory itself) from its checks to its
last file, writes its tables into a hidden build folder inside the directory (``.wexmoor-building-*``)
and moves them into place when all are written, meta.json last, so that a store is complete once its
meta.json is there. Before the first move it records in the build folder what identifies each of its
files and each old file it is to remove (device, inode, size, modification time, kind): it moves in
and takes away only those, never replacing a name (``_move``), so whatever a user puts under one of
the names is left as it is and named. Every file step of the placement is one call of ``_move`` or
``_replace``. Readers take no lock: one that finds a table gone asks whether a build holds the
directory (``being_built``). The signals that would end the process are deferred while the files
move (``_interrupts_after``). The sample market (``sample``) is the one build; the store's readers
(``store``) use only ``being_built``, ``read_meta`` and the format's name and version.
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

try:
    import fcntl
except ImportError:  # no flock on this platform: builds are not serialised
    fcntl = None

from .validators import shown_path

__all__ = ["FORMAT", "FORMAT_VERSION", "META_LIMIT", "MetaTooLarge", "read_meta", "write_meta", "sample_meta",
           "build_lock", "being_built", "store_entries", "building_folder", "remove_building", "not_regular_files",
           "NotReplacing", "MovesFailed", "identities", "cut_short", "clear_killed_build", "move_into_place",
           "now_text"]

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


def _build_folders(path):
    """The build folders in the directory ``path`` (folders, not links to them)."""
    found = []
    for name in sorted(os.listdir(path)):
        folder = os.path.join(path, name)
        if name.startswith(_BUILDING) and os.path.isdir(folder) and not os.path.islink(folder):
            found.append(folder)
    return found


def building_folder(path):
    """A new temporary folder for a build inside ``path`` (its files are moved into ``path``);
    build folders left by interrupted builds are removed first, but for one that keeps something
    it took out of ``path`` and could not put back (``clear_killed_build``). Call with the build
    lock held."""
    for folder in _build_folders(path):
        if not _strays(folder):
            shutil.rmtree(folder, ignore_errors=True)
    return tempfile.mkdtemp(prefix=_BUILDING, dir=path)


def remove_building(folder):
    """Removes the build folder ``folder`` of a build that has ended, unless its moves were cut short
    and it keeps their record (what the next build needs to finish them)."""
    if not os.path.lexists(os.path.join(folder, _RECORD)):
        shutil.rmtree(folder, ignore_errors=True)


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
    not the file it wrote or recorded: it is left as it is, and named."""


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
    """An OSError that cut a build's moves short; the text says which file, why, and what the
    directory holds now."""

    def __init__(self, text, error):
        super().__init__(error.errno, error.strerror)
        self.text = text

    def __str__(self):
        return self.text


def _failed(path, step, error, left):
    return MovesFailed("{}: {} ({}); {}".format(shown_path(path), step, error.strerror or error, left), error)


class _Foreign(Exception):
    """A step met what is not the file that the build wrote or recorded; the text says what it is.
    ``stuck``: it was moved aside into the build folder and could not be put back."""

    def __init__(self, text, stuck=False):
        super().__init__(text)
        self.stuck = stuck


# ---------------------------------------------------------------------------------------------
# The file steps: every one is a call of _move or _replace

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
# renameat2 refused by the kernel or the file system, not for the names: a link and an unlink then
_UNSUPPORTED = frozenset((errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP, errno.ENOTSUP))


def _move(src, dst):
    """Moves ``src`` (not followed when a link) to the name ``dst`` in the same file system, never
    replacing anything: FileExistsError when something stands under ``dst``. renameat2 with
    RENAME_NOREPLACE where the system and the file system have it, else a hard link and an unlink
    (the file keeps its inode either way); a failed unlink takes the link back."""
    if _renameat2 is not None:
        number = _renameat2(src, dst, _NO_REPLACE)
        if number == 0:
            return
        if number not in _UNSUPPORTED:
            raise OSError(number, os.strerror(number), src, None, dst)
    if os.link in os.supports_follow_symlinks:
        os.link(src, dst, follow_symlinks=False)  # a link to a symbolic link itself, not to its target
    else:
        os.link(src, dst)
    try:
        os.unlink(src)
    except OSError:
        with contextlib.suppress(OSError):
            os.unlink(dst)
        raise


def _replace(src, dst):
    """Puts ``src`` in the place of ``dst`` in one step: the new meta.json over the old one. Where the
    system and the file system have renameat2's RENAME_EXCHANGE the two are exchanged, so that what
    stood at ``dst`` is then at ``src``, to be looked at (True); else ``dst`` is replaced (False)."""
    if _renameat2 is not None:
        number = _renameat2(src, dst, _EXCHANGE)
        if number == 0:
            return True
        if number not in _UNSUPPORTED:
            raise OSError(number, os.strerror(number), src, None, dst)
    os.replace(src, dst)
    return False


def _identity(entry):
    """What identifies the file at ``entry`` (not followed when a link): device, inode, size,
    modification time and kind, which a rename or a hard link keeps; None when nothing is there."""
    try:
        st = os.lstat(entry)
    except FileNotFoundError:
        return None
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, stat.S_IFMT(st.st_mode))


def identities(path, names):
    """What identifies each of ``names`` in the directory ``path`` (``_identity``), those with nothing
    under them left out: a build that replaces a store records its old files when its checks pass,
    and removes only those files."""
    found = {}
    for name in names:
        identity = _identity(os.path.join(path, name))
        if identity is not None:
            found[name] = identity
    return found


# The record of a build's moves, in its build folder: what identifies its new files ("new") and the
# old ones it is to remove ("old"), name -> identity. Written before the first move; removed once the
# new files are in place, or once what was moved is taken back.
_RECORD = ".wexmoor-files.json"
_ASIDE = ".out"  # ".out-NAME" (".out~2-NAME", ...): NAME taken out of the store, in the build folder


def _write_record(folder, new, old):
    """Writes the record, on the disk before the first move: after the machine went down, a move
    that survived finds its record there."""
    with open(os.path.join(folder, _RECORD), "w", encoding="utf-8") as fh:
        json.dump({"new": new, "old": old}, fh)
        fh.flush()
        os.fsync(fh.fileno())
    fd = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _read_record(folder):
    """The record in the build folder ``folder`` ({"new": ..., "old": ...}, identities as tuples),
    or None: none there, or not one a build wrote."""
    entry = os.path.join(folder, _RECORD)
    try:
        st = os.lstat(entry)
        if not stat.S_ISREG(st.st_mode) or st.st_size > META_LIMIT:
            return None
        with open(entry, "rb") as fh:
            record = json.loads(fh.read(META_LIMIT + 1).decode("utf-8"))
        return {part: {name: tuple(identity) for name, identity in record[part].items()
                       if isinstance(identity, list) and len(identity) == 5
                       and all(isinstance(x, int) for x in identity)}
                for part in ("new", "old")}
    except (OSError, ValueError, RecursionError, TypeError, KeyError, AttributeError):
        return None


def _aside(folder, name):
    """A free name in the build folder ``folder`` for ``name`` taken out of the store."""
    aside, number = "{}-{}".format(_ASIDE, name), 1
    while os.path.lexists(os.path.join(folder, aside)):
        number += 1
        aside = "{}~{}-{}".format(_ASIDE, number, name)
    return os.path.join(folder, aside)


def _strays(folder):
    """What the build folder ``folder`` holds that a build cut short took out of the store and that is
    not a file its record names (the user's, put under the name just before): (entry, name) pairs.
    Without a record, none: a build removes its record only when nothing of the user's is kept, so
    what it took out then is its own or the old store's."""
    record = _read_record(folder)
    if record is None:
        return []
    found = []
    with contextlib.suppress(OSError):
        for entry in sorted(os.listdir(folder)):
            if not entry.startswith(_ASIDE) or "-" not in entry:
                continue
            name = entry.split("-", 1)[1]
            if _identity(os.path.join(folder, entry)) not in (record["new"].get(name), record["old"].get(name)):
                found.append((os.path.join(folder, entry), name))
    return found


def _take_out(path, name, folder, expected):
    """Removes from the directory ``path`` the file under ``name`` when it is the file ``expected``
    (``_identity``): moved aside into the build folder ``folder`` (never replacing), looked at there,
    then deleted. Anything else is left where it is and named (_Foreign): looked at before the move,
    and put back after it when it was put there in between. False when nothing is there."""
    entry = os.path.join(path, name)
    found = _identity(entry)
    if found is None:
        return False
    if found != expected:
        raise _Foreign(_what(entry, name))
    aside = _aside(folder, name)
    try:
        _move(entry, aside)
    except OSError:
        if _identity(entry) != expected:  # put there in between (a folder: no hard link to it)
            raise _Foreign(_what(entry, name)) from None
        raise
    if _identity(aside) != expected:
        what = _what(aside, name)
        try:
            _move(aside, entry)
        except OSError:
            raise _Foreign("{} (taken out of the way to {}, which keeps it: it could not be put back)".format(
                what, shown_path(aside)), stuck=True) from None
        raise _Foreign(what)
    with contextlib.suppress(OSError):  # else removed with the build folder
        os.remove(aside)
    return True


def _place(tmp, path, name):
    """Moves the build's file ``name`` from ``tmp`` into ``path``, where nothing may stand under it."""
    try:
        _move(os.path.join(tmp, name), os.path.join(path, name))
    except FileExistsError:
        raise _Foreign(_what(os.path.join(path, name), name)) from None


def cut_short(path):
    """Whether the moves of a build into the directory ``path`` were cut short (killed, or a step
    that failed) and what it left there is still to be finished: a build folder keeps their record.
    Call with the build lock held: a build folder then is no running build's."""
    return any(_read_record(folder) is not None for folder in _build_folders(path))


def clear_killed_build(path):
    """Finishes in the directory ``path`` what builds cut short left. First, what such a build took
    out of ``path`` and did not recognise as its own or the old store's (a file of the user's put
    under the name in between) is put back under its name, where nothing stands there now. Then,
    when ``path`` holds no meta.json and nothing but files that the record of a build cut short
    names, the same files as those it moved in (device, inode, size, modification time: a first
    build killed while it moved its tables in, or one whose taking back failed), they are removed,
    and the next build starts afresh; anything else, a file of the same name included, is left as it
    is (the build then finds the directory not empty). Call with the build lock held: a build folder
    then is no running build's. A removal cut short leaves the same evidence, so the next build
    finishes it; one that fails raises MovesFailed."""
    for folder in _build_folders(path):
        for entry, name in _strays(folder):
            with contextlib.suppress(OSError):
                _move(entry, os.path.join(path, name))
    entries = store_entries(path)
    if not entries or "meta.json" in entries:
        return
    for folder in _build_folders(path):
        record = _read_record(folder)
        if record is None or any(_identity(os.path.join(path, name)) != record["new"].get(name)
                                 for name in entries):
            continue
        name = None
        try:
            for name in entries:
                _take_out(path, name, folder, record["new"][name])
        except _Foreign:  # put there in between: left, and the build refuses the directory
            pass
        except OSError as exc:
            raise _failed(path, "{} could not be removed".format(shown_path(name)), exc,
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


def move_into_place(tmp, path, replacing=None, placed=None):
    """Moves the files of a finished build from ``tmp`` into ``path``, meta.json last, so that the
    store is complete once meta.json is there; ``tmp``, emptied, is removed. Before the first move,
    what identifies each new file and each old one (``replacing``) is recorded in ``tmp``. A file is
    moved in only where nothing stands under its name (``_move``, which never replaces).

    ``replacing``: the files of the store built before in ``path``, which the new one replaces, as
    ``identities`` recorded them when the build's checks passed (None: a first build).
    They are looked at again first: when one is no longer that file (a folder, a link, a pipe or
    another file put there meanwhile), NotReplacing is raised and nothing is moved or removed. Its
    tables are removed first, each taken out of the way into ``tmp``, looked at again, and deleted
    (put back when it is not the recorded file); its meta.json last, in one step with the new
    meta.json taking its place, right after it is looked at. The new tables follow. So the folder
    holds a sample's meta.json at every moment, and a swap cut short (a step that fails, the process
    killed) leaves a folder that ``--force`` still recognises and replaces; a reader meanwhile finds
    tables missing (the store is being rebuilt) or a new meta.json (the store was rebuilt), never
    tables of two builds.

    A step that meets something of the user's raises NotReplacing, one that fails MovesFailed (an
    OSError); either names the file and says what ``path`` holds then. A first build so cut short
    takes back what it moved in (only the files it recorded), so that ``path`` is as it found it; a
    swap cut short after its first removal cannot be undone. Wherever ``path`` is not as the build
    found it, ``tmp`` keeps the record (``remove_building`` leaves it), from which the next build
    finishes the job (``clear_killed_build``, ``cut_short``).

    Signals that would end the process (``_interrupts_after``) take effect once the moves have ended;
    ``placed(signals)``, when given, is called once the files are in place, with the signals received
    meanwhile in the order they take effect, before they do."""
    tables = sorted(name for name in os.listdir(tmp) if name not in ("meta.json", _RECORD))
    old = dict(replacing or {})
    record = os.path.join(tmp, _RECORD)
    with _interrupts_after() as received:
        new = identities(tmp, tables + ["meta.json"])
        try:
            _write_record(tmp, new, old)
        except OSError as exc:
            with contextlib.suppress(OSError):
                os.remove(record)
            raise _failed(path, "the build's record could not be written", exc,
                          "the sample built before is kept" if old else "no sample was written") from exc
        _swap(tmp, path, tables, new, old)
        with contextlib.suppress(OSError):
            os.remove(record)  # the store is whole: nothing is left to finish
        shutil.rmtree(tmp, ignore_errors=True)  # a signal that takes effect next leaves no build folder behind
        if placed is not None:
            placed(tuple(_in_effect_order(received)))


def _swap(tmp, path, tables, new, old):
    step = "the store's files could not be looked at"
    present = {}
    try:
        if old:
            present = identities(path, old)
            for name, identity in present.items():  # all looked at before anything is removed
                if identity != old[name]:
                    raise _Foreign(_what(os.path.join(path, name), name))
            for name in sorted(present):
                if name != "meta.json":
                    step = "{} could not be removed".format(shown_path(name))
                    _take_out(path, name, tmp, present[name])
            step = "meta.json could not be replaced"
            if "meta.json" in present:
                meta, new_meta = os.path.join(path, "meta.json"), os.path.join(tmp, "meta.json")
                if _identity(meta) != present["meta.json"]:
                    raise _Foreign(_what(meta, "meta.json"))
                if _replace(new_meta, meta) and _identity(new_meta) != present["meta.json"]:
                    _replace(new_meta, meta)  # put there in between: exchanged back, and left as it is
                    raise _Foreign(_what(meta, "meta.json"))
            else:
                _place(tmp, path, "meta.json")
            names = tables
        else:
            names = tables + ["meta.json"]
        for name in names:
            step = "{} could not be moved in".format(shown_path(name))
            _place(tmp, path, name)
    except (OSError, _Foreign) as exc:
        if old:
            whole, left = _left_by_swap(tmp, path, new, present)
        else:
            whole, left = _take_back(tmp, path, new, getattr(exc, "stuck", False))
        if whole:  # as the build found it: nothing to finish
            with contextlib.suppress(OSError):
                os.remove(os.path.join(tmp, _RECORD))
        if isinstance(exc, _Foreign):
            raise NotReplacing("{}: {}; {}".format(shown_path(path), exc, left)) from None
        raise _failed(path, step, exc, left) from exc


def _take_back(tmp, path, new, stuck):
    """Takes the files of a first build cut short back out of ``path``, meta.json first: only those
    that are still the ones it moved in (``new``). (Whether ``path`` is as the build found it, what
    it holds)."""
    try:
        for name in ["meta.json"] + sorted(name for name in new if name != "meta.json"):
            try:
                _take_out(path, name, tmp, new[name])
            except _Foreign as exc:  # not the build's: left
                stuck = stuck or exc.stuck
        if not stuck and not any(_identity(os.path.join(path, name)) == identity for name, identity in new.items()):
            return True, "no sample was written"
    except OSError:
        pass
    return False, "what it moved in is left there (the next build removes it)"


def _left_by_swap(tmp, path, new, present):
    """What a swap cut short left in ``path``: (whether the old store is as it was, in words)."""
    try:
        if all(_identity(os.path.join(path, name)) == identity for name, identity in present.items()) and \
                not any(entry.startswith(_ASIDE) for entry in os.listdir(tmp)):
            return True, "the sample built before is kept"
        if _identity(os.path.join(path, "meta.json")) == new.get("meta.json"):
            return False, "the new sample is partly in place (--force finishes it)"
    except OSError:
        pass
    return False, "the sample built before is partly removed (--force replaces it)"
