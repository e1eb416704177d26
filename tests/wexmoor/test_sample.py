"""The sample market: determinism and the trading rules and shapes a researcher expects."""

import datetime
import errno
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import wexmoor
from wexmoor import placement, sample
from wexmoor.validators import shown_path

TS = pd.Timestamp


@pytest.fixture
def restore_store(sample_store):
    yield
    wexmoor.init(sample_store)


@pytest.fixture(scope="module")
def market(sample_store):
    cs = wexmoor.all_instruments("CS")
    ids = list(cs.order_book_id)
    raw = wexmoor.get_price(ids, None, None, adjust_type="none", expect_df=True)
    post = wexmoor.get_price(ids, None, None, adjust_type="post", expect_df=True)
    st = wexmoor.client.get_client().execute("get_st_days", ids, 20190101, 20201231)
    return cs.set_index("order_book_id"), raw, post, st


def test_same_seed_same_market(tmp_path):
    args = dict(n_stocks=25, start="2020-01-01", end="2020-06-30", seed=11)
    a, b, c = tmp_path / "a", tmp_path / "b", tmp_path / "c"
    sample.build_sample(a, **args)
    sample.build_sample(b, **args)
    sample.build_sample(c, **dict(args, seed=12))
    names = sorted(p.name for p in a.glob("*.parquet"))
    assert names == sorted(p.name for p in b.glob("*.parquet")) and len(names) == 11
    for name in names:
        assert pq.read_table(a / name).to_pandas().equals(pq.read_table(b / name).to_pandas()), name
    assert not pq.read_table(a / "prices.parquet").equals(pq.read_table(c / "prices.parquet"))


def test_build_refuses_a_non_empty_directory(tmp_path):
    (tmp_path / "x.txt").write_text("mine")
    with pytest.raises(ValueError, match="not empty"):
        sample.build_sample(tmp_path, n_stocks=10, start="2020-01-01", end="2020-03-31")
    with pytest.raises(SystemExit):
        sample.main([str(tmp_path), "--stocks", "10"])
    assert [p.name for p in tmp_path.iterdir()] == ["x.txt"]


def test_command_line_builds_a_sample(tmp_path, capsys):
    out = tmp_path / "s"
    assert sample.main([str(out), "--stocks", "12", "--end", "2020", "--years", "1", "--seed", "5"]) == 0
    assert "100%" in capsys.readouterr().err
    days = pq.read_table(out / "calendar.parquet").column("date").to_pylist()
    assert str(days[0]) == "2020-01-02" and str(days[-1]) == "2020-12-31"
    assert sample.main([str(out), "--stocks", "12", "--end", "2020", "--years", "1", "--force"]) == 0


def test_the_module_runs_as_a_command_without_a_warning(tmp_path):
    """Mended: importing wexmoor imported wexmoor.sample, and `python -m wexmoor.sample` warned that
    the module it runs was found in sys.modules."""
    done = subprocess.run([sys.executable, "-W", "error::RuntimeWarning", "-m", "wexmoor.sample", str(tmp_path / "s"), "--stocks", "5",
                           "--end", "2020", "--years", "1"], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "Warning" not in done.stderr and "100%" in done.stderr


# The ends of the ranges the builder documents: the first day a sample can begin on, the last day of
# the trading calendar (that of the pinned exchange_calendars release), the shortest range from the
# first day (30 trading days).
FIRST, LAST = sample.sample_bounds()
SHORTEST = ["--start", "2010-01-01", "--end", "2010-02-12"]
OUTSIDE = "is outside the days a sample can cover, 2010-01-01 (its market) to {} (the end of the trading " \
    "calendar)".format(LAST)


@pytest.mark.parametrize("args, words", [
    (["--seed", "-1"], "argument --seed: must be 0 or more, got -1"),
    (["--seed", "1.5"], "argument --seed: expected a whole number 0 or more, got '1.5'"),
    (["--stocks", "0"], "argument --stocks: must be from 1 to 8000, got 0"),
    (["--stocks", "8001"], "argument --stocks: must be from 1 to 8000, got 8001"),
    (["--years", "0"], "argument --years: must be 1 or more, got 0"),
    (["--years", "12", "--end", "2020"], "argument --years: must be from 1 to 11 for an end in 2020 (a sample "
                                         "begins on 2010-01-01 at the earliest), got 12"),
    (["--start", "2010-01-01", "--end", "2010-02-11"],
     "argument --start/--end: the range 2010-01-01 to 2010-02-11 holds 29 trading days; a sample needs at least 30"),
    (["--start", "2020-01-01", "--end", "2020-01-01"],
     "argument --start/--end: the range 2020-01-01 to 2020-01-01 holds 0 trading days; a sample needs at least 30"),
    (["--start", "2020-01-20", "--end", "2020-02-02"],  # the Spring Festival
     "argument --start/--end: the range 2020-01-20 to 2020-02-02 holds 4 trading days; a sample needs at least 30"),
    (["--start", "2009-12-31", "--end", "2010-06-30"],
     "argument --start/--end: the range 2009-12-31 to 2010-06-30 " + OUTSIDE),
    (["--start", "1980", "--end", "1985"], "argument --start/--end: the range 1980-01-01 to 1985-12-31 " + OUTSIDE),
    (["--start", "2026-01-01", "--end", str(LAST + datetime.timedelta(days=1))],
     "argument --start/--end: the range 2026-01-01 to {} {}".format(LAST + datetime.timedelta(days=1), OUTSIDE)),
    (["--years", "2", "--end", "2099"], "argument --years/--end: the range 2098-01-01 to 2099-12-31 " + OUTSIDE),
    (["--start", "2021", "--end", "2020"], "argument --start/--end: end 2020-12-31 is before start 2021-01-01"),
    (["--end", "2020-02-30"], "argument --end: invalid end: '2020-02-30'"),
    (["--start", "2020", "--years", "1"], "give --start or --years, not both"),
])
def test_command_line_names_the_argument_and_its_range(tmp_path, capsys, args, words):
    """Mended: nonsense values ended in a traceback from the build (exit status 1), after the folder
    was made."""
    out = tmp_path / "s"
    with pytest.raises(SystemExit) as exited:
        sample.main([str(out)] + args)
    assert exited.value.code == 2
    assert "wexmoor-build-sample: error: " + words in capsys.readouterr().err
    assert not out.exists()


@pytest.mark.parametrize("args, stocks, first, last", [
    # the largest market and seed 0, from the first day a sample can begin on over the shortest range
    (["--stocks", "8000", "--seed", "0"] + SHORTEST, 8000, "2010-01-04", "2010-02-12"),
    (["--stocks", "1", "--years", "11", "--end", "2020"], 1, "2010-01-04", "2020-12-31"),
    (["--stocks", "1", "--start", str(LAST - datetime.timedelta(days=60)), "--end", str(LAST)], 1, None, LAST),
])
def test_command_line_builds_the_ends_of_its_ranges(tmp_path, args, stocks, first, last):
    """Mended: 8,000 stocks, the most the usage allows, failed after the folder was made ("too many
    stocks for the sample's code ranges"), and a range from before 2010 (or --years up to the
    largest number the usage named) with an IndexError or a refusal."""
    out = tmp_path / "s"
    assert sample.main([str(out)] + args) == 0
    instruments = pq.read_table(out / "instruments.parquet").to_pandas()
    cs = instruments[instruments.type == "CS"]
    assert len(cs) == stocks and cs.order_book_id.is_unique
    prefixes = {}  # every code in its board's code ranges
    for board, codes in sample.BOARD_PREFIXES.items():
        prefixes.setdefault(sample.BOARD_TYPE[board], set()).update(codes)
    assert all(code[:3] in prefixes[board] for code, board in zip(cs.order_book_id, cs.board_type))
    days = pq.read_table(out / "calendar.parquet").column("date").to_pylist()
    if first:
        assert (str(days[0]), str(days[-1])) == (first, last)
    else:  # the calendar's last trading day
        assert 0 <= (last - days[-1]).days < 7


@pytest.mark.parametrize("call, words", [
    (dict(seed=-1), "seed must be a whole number, 0 or more, got -1"),
    (dict(n_stocks=0), "n_stocks must be between 1 and 8000, got 0"),
    (dict(n_stocks=8001), "n_stocks must be between 1 and 8000, got 8001"),
    (dict(start="2020-01-20", end="2020-02-02"), "holds 4 trading days; a sample needs at least 30"),
    # the ends of the ranges are taken, and the range then refused
    (dict(n_stocks=8000, seed=0, start="2010-01-01", end="2010-02-11"), "holds 29 trading days"),
    (dict(start="2009-12-31", end="2010-06-30"), OUTSIDE),
])
def test_build_refuses_nonsense_before_making_the_folder(tmp_path, call, words):
    with pytest.raises(ValueError, match=re.escape(words)):
        sample.build_sample(tmp_path / "s", **{"n_stocks": 5, "start": "2020-01-01", "end": "2020-06-30", **call})
    assert not (tmp_path / "s").exists()


NOT_A_SAMPLE = "does not hold a wexmoor sample; not replacing it"


@pytest.mark.parametrize("meta, words", [
    ("[]", NOT_A_SAMPLE),
    ("[" * 100000 + "]" * 100000, NOT_A_SAMPLE),
    ("not JSON", NOT_A_SAMPLE),
    ('{"kind": "sample"}', NOT_A_SAMPLE),  # not a wexmoor store
    ('{"format": "wexmoor", "format_version": 1}', NOT_A_SAMPLE),  # a store, not a sample
    (None, NOT_A_SAMPLE),
    ("sample", "holds a wexmoor sample and also a file that is not the sample's (notes.txt); not replacing it"),
])
def test_force_replaces_a_sample_and_nothing_else(tmp_path, capsys, meta, words):
    """--force on a folder that holds anything but a sample built before refuses, and every file
    of the folder stays as it was."""
    folder = tmp_path / "mine"
    if meta == "sample":
        sample.main([str(folder), "--stocks", "5", "--end", "2020", "--years", "1"])
    else:
        folder.mkdir()
        if meta is not None:
            (folder / "meta.json").write_text(meta)
        (folder / "prices.parquet").write_bytes(b"PAR1 mine")
    (folder / "notes.txt").write_text("mine")
    before = {p.name: p.read_bytes() for p in folder.iterdir()}
    capsys.readouterr()
    with pytest.raises(SystemExit) as exited:
        sample.main([str(folder), "--force", "--stocks", "5", "--end", "2020", "--years", "1"])
    assert exited.value.code == 2
    assert "wexmoor-build-sample: error: {} {}".format(folder, words) in capsys.readouterr().err
    assert {p.name: p.read_bytes() for p in folder.iterdir()} == before


def test_a_link_that_leads_nowhere_is_refused(tmp_path, capsys):
    """Mended: a symbolic link to a missing folder as DIR ended in a FileExistsError traceback."""
    link = tmp_path / "link"
    link.symlink_to(tmp_path / "gone")
    with pytest.raises(SystemExit) as exited:
        sample.main([str(link), "--stocks", "5", "--years", "1", "--end", "2020"])
    assert exited.value.code == 2
    words = "{} is a symbolic link to {}, which does not exist".format(link, tmp_path / "gone")
    assert "wexmoor-build-sample: error: " + words in capsys.readouterr().err
    with pytest.raises(ValueError, match=words):
        sample.build_sample(link, n_stocks=5, start="2020-01-01", end="2020-06-30")
    assert [p.name for p in tmp_path.iterdir()] == ["link"]


SMALL = ["--stocks", "5", "--start", "2020-01-01", "--end", "2020-03-31"]


def _a_whole_sample(folder, seed):
    meta = json.loads((folder / "meta.json").read_text())
    assert meta["sample"]["seed"] == seed
    assert sorted(os.listdir(folder)) == sorted(["meta.json"] + meta["tables"])  # no build folder left
    for name in meta["tables"]:
        pq.read_table(folder / name)


def _content(path):
    """A file's bytes, a link's target, a folder or a pipe by its kind."""
    mode = os.lstat(path).st_mode
    return (("link", os.readlink(path)) if stat.S_ISLNK(mode) else "folder" if stat.S_ISDIR(mode) else
            "pipe" if stat.S_ISFIFO(mode) else open(path, "rb").read())


def _tree(folder):
    """Everything under ``folder``, hidden build folders included (``_content``)."""
    out = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            out[os.path.relpath(path, folder)] = _content(path)
    return out


def _entry(path):
    """The very file at ``path`` as it is: its inode and content, a folder's with everything in it."""
    st = os.lstat(path)
    return st.st_ino, _content(path), _tree(path) if stat.S_ISDIR(st.st_mode) else None


@pytest.fixture(scope="module")
def old_sample(tmp_path_factory):
    """The sample of SMALL, seed 1, built once: copied where a test replaces a sample built before."""
    path = tmp_path_factory.mktemp("old") / "s"
    sample.build_sample(path, n_stocks=5, start="2020-01-01", end="2020-03-31", seed=1)
    return path


def _tables(old_sample):
    """The sample's tables, in the order a build moves them."""
    return sorted(json.loads((old_sample / "meta.json").read_text())["tables"])


def _folder(tmp_path, old_sample, force):
    """Where a test builds: a copy of the seed-1 sample for --force, else a folder not there yet."""
    folder = tmp_path / "s"
    if force:
        shutil.copytree(old_sample, folder)
    return folder


@pytest.mark.parametrize("force, words", [(True, "the sample built before is kept"),
                                          (False, "no sample was written")])
def test_an_interrupted_rebuild_keeps_the_old_sample(tmp_path, monkeypatch, capsys, old_sample, force, words):
    """Mended: --force emptied the folder before building, so a rebuild interrupted (Ctrl-C) lost the
    sample built before. A Ctrl-C ends the command with exit status 130, its line saying what the
    folder holds, without a traceback."""
    folder = _folder(tmp_path, old_sample, force)
    folder.mkdir(exist_ok=True)
    args = [str(folder)] + (["--force"] if force else []) + SMALL + ["--seed", "2"]
    before = _tree(folder)
    build = sample._build

    def interrupted(path, *args, **kwargs):
        build(path, *args, **kwargs)  # every table written beside the old ones, then Ctrl-C
        raise KeyboardInterrupt

    monkeypatch.setattr(sample, "_build", interrupted)
    with pytest.raises(SystemExit) as exited:
        sample.main(args)
    assert exited.value.code == 130
    assert capsys.readouterr().err.endswith(" 100% interrupted; {}\n".format(words))
    assert _tree(folder) == before
    monkeypatch.undo()
    assert sample.main(args) == 0
    _a_whole_sample(folder, 2)


def _a_folder_of_files(path):
    path.mkdir()
    (path / "part-0.parquet").write_bytes(b"PAR1 mine")
    (path / "notes.txt").write_text("mine")


@pytest.mark.parametrize("name, make, what", [
    ("prices.parquet", _a_folder_of_files, "a folder"),
    ("st.parquet", lambda path: path.symlink_to(path.parent.parent / "st-mine.parquet"), "a symbolic link"),
    ("industries.parquet", os.mkfifo, "a pipe"),
    ("meta.json", lambda path: path.symlink_to(path.parent.parent / "meta-mine.json"), "a symbolic link"),
])
def test_force_leaves_what_is_not_a_file_under_a_sample_name(tmp_path, capsys, old_sample, name, make, what):
    """Mended: --force removed whatever stood under a table's name, a user's folder of files (notes
    included) as well, with exit status 0. A sample writes each of its files as one regular file:
    anything else there is not the sample's, and the folder is refused and left as it is."""
    folder = _folder(tmp_path, old_sample, True)
    for mine in ("st-mine.parquet", "meta-mine.json"):  # what the links lead to
        shutil.copyfile(old_sample / mine.replace("-mine", ""), tmp_path / mine)
    os.remove(folder / name)
    make(folder / name)
    before = _tree(tmp_path)
    with pytest.raises(SystemExit) as exited:
        sample.main([str(folder), "--force"] + SMALL + ["--seed", "2"])
    assert exited.value.code == 2
    assert "error: {} holds a wexmoor sample, but {} is {} (not the sample's: a sample writes each table as " \
        "one file); not replacing it".format(folder, name, what) in capsys.readouterr().err
    assert _tree(tmp_path) == before


@pytest.mark.parametrize("how", ["file", "hard link"])
@pytest.mark.parametrize("name", sample.TABLE_FILES)
def test_force_leaves_a_users_file_under_a_tables_name(tmp_path, capsys, old_sample, name, how):
    """Mended: a regular file was taken as the sample's by its name alone, so --force deleted a table
    of the user's put under one of the sample's names. A sample's files carry its build's id; a
    file without it is the user's, named, and the folder is refused."""
    folder = _folder(tmp_path, old_sample, True)
    mine = tmp_path / "mine.parquet"
    pq.write_table(pa.table({"x": [1.0]}), mine)  # a table of the user's, without the id
    os.remove(folder / name)
    shutil.copyfile(mine, folder / name) if how == "file" else os.link(mine, folder / name)
    before = _tree(tmp_path)
    with pytest.raises(SystemExit) as exited:
        sample.main([str(folder), "--force"] + SMALL + ["--seed", "2"])
    assert exited.value.code == 2
    assert "error: {} holds a wexmoor sample, but {} is not the sample's (a file that its build did not write); " \
        "not replacing it\n".format(folder, name) in capsys.readouterr().err
    assert _tree(tmp_path) == before


def test_force_replaces_a_sample_written_before_builds_had_an_id(tmp_path, old_sample):
    """A sample whose meta.json and tables carry no build id (written before builds had one, as the
    default sample in a user's cache may be) is replaced by --force, its files judged as its checks
    found them."""
    folder = _folder(tmp_path, old_sample, True)
    meta = json.loads((folder / "meta.json").read_text())
    del meta["build_id"]
    (folder / "meta.json").write_text(json.dumps(meta))
    for name in meta["tables"]:
        pq.write_table(pq.read_table(folder / name).replace_schema_metadata(None), folder / name)
    assert sample.main([str(folder), "--force"] + SMALL + ["--seed", "2"]) == 0
    _a_whole_sample(folder, 2)


def test_a_folder_put_under_a_table_name_during_the_build_is_kept(tmp_path, monkeypatch, capsys, old_sample):
    """What stands under the old sample's names is looked at again when the new sample is swapped in:
    a folder put there while the new one was built is refused then, before anything is removed."""
    folder = _folder(tmp_path, old_sample, True)
    build, kept = sample._build, {}

    def meanwhile(path, *args, **kwargs):
        build(path, *args, **kwargs)
        os.remove(folder / "prices.parquet")
        _a_folder_of_files(folder / "prices.parquet")
        kept.update((k, v) for k, v in _tree(folder).items() if not k.startswith(".wexmoor-building-"))

    monkeypatch.setattr(sample, "_build", meanwhile)
    with pytest.raises(SystemExit) as exited:
        sample.main([str(folder), "--force"] + SMALL + ["--seed", "2"])
    assert exited.value.code == 2
    assert "error: {}: prices.parquet is a folder, which a build does not write".format(folder) in \
        capsys.readouterr().err
    assert _tree(folder) == kept  # the build folder removed, nothing else touched


def _through_a_file(tmp_path, request, monkeypatch):
    (tmp_path / "file").write_text("mine")
    return tmp_path / "file" / "s"


def _read_only(tmp_path, request, monkeypatch):
    """A folder that may not be written: by its mode, or, for root, whom modes do not stop, made
    immutable (chattr +i)."""
    folder = tmp_path / "s"
    folder.mkdir()
    if os.geteuid() != 0:
        folder.chmod(0o555)
        request.addfinalizer(lambda: folder.chmod(0o755))
    elif subprocess.run(["chattr", "+i", str(folder)], capture_output=True).returncode == 0:
        request.addfinalizer(lambda: subprocess.run(["chattr", "-i", str(folder)]))
    else:
        pytest.skip("running as root without chattr: no folder that may not be written")
    return folder


def _failing_write(name, number):
    """A build whose write of ``name`` fails with the error ``number`` (a full disk: ENOSPC), as
    pyarrow (a table) or open (meta.json) raise it."""
    def setup(tmp_path, request, monkeypatch):
        if not name.endswith(".parquet"):
            real_open = open

            def broken(path, mode="r", *args, **kwargs):
                if os.path.basename(os.fspath(path)) == name and "w" in mode:
                    raise OSError(number, os.strerror(number), path)
                return real_open(path, mode, *args, **kwargs)
            monkeypatch.setattr(placement, "open", broken, raising=False)
        else:
            real_write = pq.write_table

            def broken(table, where, **kwargs):
                if os.path.basename(where) == name:
                    raise OSError(number, "Error writing bytes to file. Detail: [errno {}] {}".format(
                        number, os.strerror(number)))
                return real_write(table, where, **kwargs)
            monkeypatch.setattr(pq, "write_table", broken)
        (tmp_path / "s").mkdir()
        return tmp_path / "s"
    return setup


def _interrupted_while_locking(tmp_path, request, monkeypatch):
    def interrupted(*args):
        raise KeyboardInterrupt
    monkeypatch.setattr(placement, "_lock_exclusive", interrupted)
    (tmp_path / "s").mkdir()
    return tmp_path / "s"


@pytest.mark.parametrize("setup, force, status, words", [
    (_through_a_file, False, 2, "error: {}: the folder could not be made (Not a directory)"),
    (lambda tmp_path, request, monkeypatch: tmp_path / ("x" * 300), False, 2,
     "error: {}: the folder could not be made (File name too long)"),
    (_read_only, False, 1, "error: {}: the build folder could not be made ({}); no sample was written"),
    (_failing_write("prices.parquet", errno.ENOSPC), False, 1,
     "error: {}: prices.parquet could not be written (No space left on device); no sample was written"),
    (_failing_write("fundamentals.parquet", errno.EIO), True, 1,
     "error: {}: fundamentals.parquet could not be written (Input/output error); the sample built before is kept"),
    (_failing_write("meta.json", errno.ENOSPC), True, 1,
     "error: {}: meta.json could not be written (No space left on device); the sample built before is kept"),
    (_failing_write(".wexmoor-build.json", errno.ENOSPC), False, 1,
     "error: {}: the build folder could not be made (No space left on device); no sample was written"),
    (_interrupted_while_locking, False, 130, "interrupted before the build began"),
], ids=["through-a-file", "name-too-long", "read-only", "disk-full", "io-error", "meta-disk-full", "record-disk-full",
        "ctrl-c-at-the-lock"])
def test_every_error_is_one_line_and_an_exit_status(tmp_path, request, monkeypatch, capsys, old_sample, setup, force,
                                                    status, words):
    """Mended: a path through a file, a name too long, a folder that may not be written, a full disk or
    an I/O error while the tables or meta.json were written, and a Ctrl-C while the lock was taken,
    each ended the command in a traceback. Each is one line and an exit status (2: the path given;
    1: the system's error; 130: a Ctrl-C), and the folder is left as it was."""
    folder = setup(tmp_path, request, monkeypatch)
    if force:
        shutil.copytree(old_sample, folder, dirs_exist_ok=True)
    before = _tree(tmp_path)
    with pytest.raises(SystemExit) as exited:
        sample.main([str(folder)] + (["--force"] if force else []) + SMALL + ["--seed", "2"])
    monkeypatch.undo()
    assert exited.value.code == status
    err = capsys.readouterr().err
    assert "Traceback" not in err
    reason = "Permission denied" if os.geteuid() != 0 else "Operation not permitted"
    assert err.endswith("wexmoor-build-sample: {}\n".format(words.format(shown_path(folder), reason))), err
    assert _tree(tmp_path) == before


def test_a_ctrl_c_while_the_default_sample_waits_for_another_build(tmp_path, monkeypatch, capsys):
    """Mended: a Ctrl-C while the first use waited for another process's build of the default sample
    ended in a traceback, without a word of the wait. The wait has its line, which the Ctrl-C ends
    (SystemExit(130), as the command)."""
    folder = tmp_path / "default"

    def held(fd, operation):  # another process holds the lock; the Ctrl-C comes while this one waits
        if operation & placement.fcntl.LOCK_NB:
            raise BlockingIOError(errno.EWOULDBLOCK, os.strerror(errno.EWOULDBLOCK))
        raise KeyboardInterrupt

    monkeypatch.setattr(placement.fcntl, "flock", held)
    with pytest.raises(SystemExit) as exited:
        sample.build_default(str(folder))
    assert exited.value.code == 130
    assert capsys.readouterr().err == "wexmoor: waiting for another process that builds the default sample market " \
        "in {} ... interrupted; no sample was written\n".format(folder)
    assert os.listdir(folder) == []


def test_force_on_a_meta_json_that_is_a_pipe_is_refused_at_once(tmp_path):
    """meta.json is read only when it is a regular file: opening a FIFO would wait for a writer
    forever."""
    folder = tmp_path / "mine"
    folder.mkdir()
    os.mkfifo(folder / "meta.json")
    (folder / "prices.parquet").write_bytes(b"PAR1 mine")
    done = subprocess.run([sys.executable, "-m", "wexmoor.sample", str(folder), "--force"] + SMALL,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 2, done.stderr
    assert "{} {}".format(folder, NOT_A_SAMPLE) in done.stderr
    assert sorted(os.listdir(folder)) == ["meta.json", "prices.parquet"]
    assert (folder / "prices.parquet").read_bytes() == b"PAR1 mine"


def test_force_does_not_read_a_meta_json_larger_than_a_store_may_hold(tmp_path, monkeypatch, capsys):
    """A sparse 8 GB meta.json is judged by its size and never opened (read whole, it would take the
    memory of the machine)."""
    folder = tmp_path / "mine"
    folder.mkdir()
    with open(folder / "meta.json", "wb") as fh:
        fh.truncate(8 << 30)
    real_open = open

    def watched(path, *args, **kwargs):
        assert os.path.basename(os.fspath(path)) != "meta.json", "meta.json opened"
        return real_open(path, *args, **kwargs)

    monkeypatch.setattr(placement, "open", watched, raising=False)  # where a sample's meta.json is read
    with pytest.raises(SystemExit) as exited:
        sample.main([str(folder), "--force"] + SMALL)
    assert exited.value.code == 2
    assert "{} {}".format(folder, NOT_A_SAMPLE) in capsys.readouterr().err
    assert os.listdir(folder) == ["meta.json"]


def _limits(cs, raw, st):
    """Per bar (after the first five of a listing): the allowed move against the previous close."""
    df = raw[["close"]].reset_index()
    df["prev"] = df.groupby("order_book_id")["close"].shift()
    df["n"] = df.groupby("order_book_id").cumcount()
    board = df.order_book_id.map(cs.board_type)
    listed = df.order_book_id.map(cs.listed_date)
    new = listed >= "2019-01-01"
    lim = np.where(board.isin(["GEM", "KSH"]), 0.20, 0.10)
    lim = np.where((board == "GEM") & (df.date < TS("2020-08-24")), 0.10, lim)
    st_days = {(k, d) for k, v in st.items() for d in v}
    is_st = [(o, d.year * 10000 + d.month * 100 + d.day) in st_days
             for o, d in zip(df.order_book_id, df.date)]
    main_or_old_gem = board.isin(["MainBoard", "SMEBoard"]) | ((board == "GEM") &
                                                                 (df.date < TS("2020-08-24")))
    lim = np.where(np.array(is_st) & main_or_old_gem, 0.05, lim)
    df["lim"] = lim
    df["st"] = is_st
    return df[(~new | (df.n >= 5)) & df.prev.notna()]


def test_daily_price_limits_hold(market):
    cs, raw, post, st = market
    df = _limits(cs, raw, st)
    adj = post["close"].reset_index(drop=True)
    ref = (adj / (adj.groupby(raw.reset_index().order_book_id).shift())).reindex(df.index)
    move = ref - 1  # against the previous close, adjusted across ex-dates
    slack = 0.0051 / (df.close / ref)
    assert (move.abs() <= df.lim + slack).all()
    assert (move[df.st].abs() <= 0.05 + slack[df.st]).all() and df.st.sum() > 100
    assert (move.abs() > 0.095).sum() > 0  # limits do bind on some days


def test_new_listing_opens_with_limit_up_days(market):
    cs, raw, post, st = market
    main = cs[(cs.listed_date > "2019-01-01") & (cs.listed_date < "2999") &
              cs.board_type.isin(["MainBoard", "SMEBoard"])]
    assert len(main)
    for stock in main.index:
        bars = raw.loc[stock]
        assert bars.index[0] == TS(cs.listed_date[stock])
        one_price = (bars.open == bars.high) & (bars.low == bars.high) & (bars.close == bars.high)
        run = int(np.argmin(one_price.to_numpy()))
        assert run >= 3, stock
        steps = bars.close.iloc[1:run].to_numpy() / bars.close.iloc[:run - 1].to_numpy() - 1
        assert np.allclose(steps, 0.10, atol=0.006)
        assert bars.volume.iloc[1:run].mean() < 0.2 * bars.volume.iloc[run:run + 20].mean()


def test_bars_are_consistent(market):
    cs, raw, post, st = market
    assert (raw.low <= raw[["open", "close"]].min(axis=1)).all()
    assert (raw.high >= raw[["open", "close"]].max(axis=1)).all()
    assert (raw.low > 0).all()
    assert (raw.volume % 100 == 0).all() and (raw.volume > 0).all() and (raw.num_trades >= 1).all()
    vwap = raw.total_turnover / raw.volume
    assert ((vwap >= raw.low - 0.005) & (vwap <= raw.high + 0.005)).all()
    ohlc = raw[["open", "close", "high", "low"]]
    assert (ohlc.round(2) == ohlc).all().all()  # prices in fen
    assert (post.close / raw.close).max() > 1.05  # dividends and splits move the factors


def test_listing_calendar_and_delisting(market):
    cs, raw, post, st = market
    for stock, row in cs.iterrows():
        if row.listed_date == "2999-12-31":
            assert stock not in raw.index.get_level_values(0)
            continue
        dates = raw.loc[stock].index
        assert dates[0] >= TS(row.listed_date)
        if row.de_listed_date != "0000-00-00":
            assert dates[-1] < TS(row.de_listed_date)
            assert st[stock] and st[stock][-1] >= int(dates[-1].strftime("%Y%m%d"))
    boards = set(cs.board_type) | {s[:3] for s in cs.index}
    assert {"MainBoard", "SMEBoard", "GEM", "KSH", "600", "688", "000", "002", "300"} <= boards


def test_index_members_by_market_cap(market):
    cs, raw, post, st = market
    day = TS("2020-06-30")
    cap = wexmoor.get_factor(list(cs.index), "market_cap", day, day).market_cap.droplevel("date")
    big = wexmoor.index_components("000300.XSHG", day)
    mid = wexmoor.index_components("000905.XSHG", day)
    assert cap[big].median() > cap[mid].median() > cap.drop(big + mid).median()
    level = wexmoor.get_price("000300.XSHG", None, None, fields="close", adjust_type="none")
    assert len(level) == len(wexmoor.get_trading_dates("2019-01-01", "2020-12-31"))
    assert level.iloc[0] == pytest.approx(3300)
    members_ret = post.close.unstack(0)[big].pct_change(fill_method=None).mean(axis=1)
    assert np.corrcoef(members_ret.iloc[5:], level.pct_change().iloc[5:])[0, 1] > 0.8


@pytest.mark.parametrize("n_stocks, sizes", [
    (40, (5, 6, 10)),  # a small market: shares of its stocks, with a floor
    (500, (30, 50, 100)),
    (5400, (300, 500, 1000)),  # a whole market: the real index sizes, never more
])
def test_index_sizes(tmp_path, sample_store, n_stocks, sizes):
    sample.build_sample(tmp_path / "m", n_stocks=n_stocks, start="2024-01-01", end="2024-02-29", seed=3)
    wexmoor.init(tmp_path / "m")
    try:
        members = [wexmoor.index_components(i, "2024-01-15")
                   for i in ("000300.XSHG", "000905.XSHG", "000852.XSHG")]
        assert tuple(len(m) for m in members) == sizes
        assert len(set().union(*members)) == sum(sizes)
    finally:
        wexmoor.init(sample_store)


def test_factor_tests_see_reversal_and_size(tmp_path, sample_store):
    path = tmp_path / "mid"
    sample.build_sample(path, n_stocks=400, start="2017-01-01", end="2022-12-31", seed=5)
    wexmoor.init(path)
    try:
        ids = list(wexmoor.all_instruments("CS").order_book_id)
        close = wexmoor.get_price(ids, None, None, fields="close", adjust_type="post")
        cap = wexmoor.get_factor(ids, "market_cap", None, None, expect_df=False).reindex_like(close)
        fwd = close.shift(-5) / close - 1
        signals = {"reversal": (1 - close / close.shift(5), 0.03, 6),
                   "size": (-np.log(cap), 0.01, 2)}
        for name, (signal, least_ic, least_t) in signals.items():
            ic = signal.iloc[5:-5:5].rank(axis=1).corrwith(fwd.iloc[5:-5:5].rank(axis=1), axis=1)
            t = ic.mean() / ic.std() * np.sqrt(len(ic))
            assert ic.mean() > least_ic and t > least_t, (name, ic.mean(), t)
        daily = close.pct_change(fill_method=None).stack()
        assert 0.015 < daily.std() < 0.04 and daily.kurt() > 2  # fat tails
    finally:
        wexmoor.init(sample_store)


TABLES = 11  # the tables of a sample
# The file steps of a build, each a place where it may be cut short: a first build moves its tables
# in, then meta.json; --force takes the old tables away (each moved out of the way into its build
# folder, then deleted), puts the new meta.json in the old one's place, then moves the new tables in.
# Every step is one call of placement._move, placement._take or placement._replace.
MOVES = [(False, step) for step in range(1, TABLES + 2)] + [(True, step) for step in range(1, 2 * TABLES + 2)]
MOVE_IDS = ["{}-{}".format("force" if force else "first", step) for force, step in MOVES]

PARTLY_REMOVED = "the sample built before is partly removed (--force replaces it)"
PARTLY_IN = "the new sample is partly in place (--force finishes it)"
CUT_SHORT = "is not empty: a build into it was cut short (use --force to finish it)"


def _on_steps(monkeypatch, hook):
    """Every file step of a build (a call of placement._move, _take or _replace), numbered from 1,
    goes through ``hook(step, src, dst, do)``, which does it by calling ``do()``. Returns the list of
    the steps' targets."""
    done = []

    def through(real):
        def step(src, dst):
            done.append(dst)
            return hook(len(done), src, dst, lambda: real(src, dst))
        return step

    for name in ("_move", "_take", "_replace"):
        monkeypatch.setattr(placement, name, through(getattr(placement, name)))
    return done


def _step(force, step, tables):
    """The name that the step-th file step of a build takes, what it does in a failure's words, and
    what a build whose step fails leaves."""
    if not force:
        return (tables + ["meta.json"])[step - 1], "could not be moved in", "no sample was written"
    if step <= TABLES:
        return tables[step - 1], "could not be removed", \
            "the sample built before is kept" if step == 1 else PARTLY_REMOVED
    if step == TABLES + 1:
        return "meta.json", "could not be replaced", PARTLY_REMOVED
    return tables[step - TABLES - 2], "could not be moved in", PARTLY_IN


def _next_build_takes(folder, capsys, cut_short):
    """The next build takes ``folder``: a plain build where it holds no meta.json; else --force, the
    plain build saying why not (``cut_short``: that a build was cut short)."""
    if (folder / "meta.json").exists():
        with pytest.raises(SystemExit) as exited:
            sample.main([str(folder)] + SMALL + ["--seed", "3"])
        assert exited.value.code == 2
        words = CUT_SHORT if cut_short else "is not empty (use --force to replace a sample built before)"
        assert "error: {} {}\n".format(folder, words) in capsys.readouterr().err
        assert sample.main([str(folder), "--force"] + SMALL + ["--seed", "3"]) == 0
    else:
        assert sample.main([str(folder)] + SMALL + ["--seed", "3"]) == 0
    _a_whole_sample(folder, 3)


@pytest.mark.parametrize("force, step", MOVES, ids=MOVE_IDS)
def test_a_ctrl_c_among_the_moves_takes_effect_once_the_new_sample_is_in_place(
        tmp_path, monkeypatch, capsys, old_sample, force, step):
    """Mended: a Ctrl-C among the swap's moves removed the old tables it had reached and then the
    build folder with the new ones, losing both samples. It now takes effect once the new sample is
    in place, and the command says so (exit status 130) instead of "failed" and a traceback."""
    folder = _folder(tmp_path, old_sample, force)

    def hook(number, src, dst, do):
        done = do()
        if number == step:
            signal.raise_signal(signal.SIGINT)
        return done

    done = _on_steps(monkeypatch, hook)
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(SystemExit) as exited:
            sample.main([str(folder)] + (["--force"] if force else []) + SMALL + ["--seed", "2"])
    finally:
        signal.signal(signal.SIGINT, previous)
        monkeypatch.undo()
    assert exited.value.code == 130
    assert len(done) == (2 * TABLES + 1 if force else TABLES + 1)  # as many steps as MOVES holds
    assert capsys.readouterr().err.endswith(" 100% interrupted; the new sample is in place\n")
    _a_whole_sample(folder, 2)


@pytest.mark.parametrize("force, step", MOVES, ids=MOVE_IDS)
def test_a_step_that_fails_leaves_a_folder_the_next_build_takes(tmp_path, monkeypatch, capsys, old_sample,
                                                                 force, step):
    """Mended: an I/O error while a first build moved its tables in removed its build folder and its
    meta.json, so what it had moved stayed and every command refused the folder ("not empty", "does
    not hold a wexmoor sample", "file missing"); one during --force's swap ended in a traceback. A
    first build now takes back what it moved, leaving the folder as it found it; --force leaves its
    record, and the next --force replaces what it left. One line names the file, the error and what
    the folder holds (exit status 1)."""
    folder = _folder(tmp_path, old_sample, force)
    folder.mkdir(exist_ok=True)
    before = _tree(folder)
    name, failed, left = _step(force, step, _tables(old_sample))

    def hook(number, src, dst, do):
        if number == step:
            raise OSError(errno.EIO, os.strerror(errno.EIO), src)
        return do()

    _on_steps(monkeypatch, hook)
    with pytest.raises(SystemExit) as exited:
        sample.main([str(folder)] + (["--force"] if force else []) + SMALL + ["--seed", "2"])
    monkeypatch.undo()
    assert exited.value.code == 1
    assert capsys.readouterr().err.endswith(" failed\nwexmoor-build-sample: error: {}: {} {} (Input/output error); "
                                            "{}\n".format(folder, name, failed, left))
    as_found = left in ("no sample was written", "the sample built before is kept")
    if as_found:
        assert _tree(folder) == before  # the build folder removed too
    _next_build_takes(folder, capsys, cut_short=not as_found)


def _a_link(path):
    path.symlink_to(path.parent.parent / "mine.parquet")


# What a user may put under a name, and how the build names it.
THINGS = {"folder": (_a_folder_of_files, "is a folder, which a build does not write"),
          "link": (_a_link, "is a symbolic link, which a build does not write"),
          "pipe": (os.mkfifo, "is a pipe, which a build does not write"),
          "file": (lambda path: path.write_bytes(b"PAR1 mine"), "is a file that the build did not write")}
# At each step with renameat2; at a few without, as where the file system refuses renameat2.
USERS = [(force, step, thing, "renameat2") for force, step in MOVES for thing in THINGS] + \
    [(force, step, thing, "link") for force, step in [(False, 1), (False, TABLES + 1), (True, 1), (True, TABLES),
                                                      (True, TABLES + 1), (True, 2 * TABLES + 1)] for thing in THINGS]


@pytest.mark.parametrize("force, step, thing, moves", USERS, ids=[
    "{}-{}-{}{}".format("force" if force else "first", step, thing, "-link" if moves == "link" else "")
    for force, step, thing, moves in USERS])
def test_what_a_user_puts_under_a_name_during_the_moves_is_left_and_named(
        tmp_path, monkeypatch, capsys, old_sample, force, step, thing, moves):
    """Mended: a first build moved its tables in with os.replace, so a link, a pipe or a file that
    the user put under a table's name while it built was replaced (exit status 0), and a folder
    ended in an IsADirectoryError traceback, leaving a folder that nothing recovered; --force
    removed what was put under a name after its checks. A file now moves in only where nothing
    stands under its name, and --force takes an old file away only while it is the file its checks
    saw (looked at again once out of the way, and put back when not). The user's thing is left as
    it is and named (exit status 2); a first build takes back what it moved. The thing stays through
    the next commands, --force included (mended: a file of the user's was taken as the sample's by
    the next --force, which the message advised, and deleted), and once its owner takes it away the
    next build takes the folder."""
    folder = _folder(tmp_path, old_sample, force)
    (tmp_path / "mine.parquet").write_bytes(b"PAR1 mine")  # where the link leads
    name = _step(force, step, _tables(old_sample))[0]
    make, what = THINGS[thing]
    left = "no sample was written" if not force else _once(PARTLY_REMOVED if step <= TABLES + 1 else PARTLY_IN,
                                                           name)
    kept = []

    def hook(number, src, dst, do):
        # With renameat2 or without, the thing is put between the look and the step.
        if number == step:
            if os.path.lexists(folder / name):
                os.remove(folder / name)  # the old sample's file, replaced by the user's thing
            make(folder / name)
            kept.append(_entry(folder / name))
        return do()

    if moves == "link":
        monkeypatch.setattr(placement, "_renameat2", lambda src, dst, flags: errno.EINVAL)
    _on_steps(monkeypatch, hook)
    with pytest.raises(SystemExit) as exited:
        sample.main([str(folder)] + (["--force"] if force else []) + SMALL + ["--seed", "2"])
    monkeypatch.undo()
    assert exited.value.code == 2
    err = capsys.readouterr().err
    assert " failed\n" in err and "error: {}: {} {}; {}\n".format(folder, name, what, left) in err
    assert _entry(folder / name) == kept[0]
    if not force:
        assert os.listdir(folder) == [name]  # what the build moved in taken back, its build folder removed
    _refused_again(folder, name, kept[0], capsys)
    os.rename(folder / name, tmp_path / "taken away")
    _next_build_takes(folder, capsys, cut_short=force)


def _once(left, name):
    """What a swap stopped by the user's ``name`` leaves, in words: --force advised once it is moved away."""
    return left.replace(" it)", " it once {} is moved away)".format(name))


def _refused_again(folder, name, kept, capsys):
    """Every next build, --force too, refuses ``folder`` while the user's thing (``kept``, ``_entry``) stands
    under ``name``, and leaves it; no message advises a command that would remove it."""
    for again in ([], ["--force"]):
        with pytest.raises(SystemExit) as exited:
            sample.main([str(folder)] + again + SMALL + ["--seed", "3"])
        assert exited.value.code == 2
        assert _entry(folder / name) == kept
        err = capsys.readouterr().err.splitlines()[-1]
        if again and name != "meta.json" and len(placement.store_entries(folder)) > 1:
            assert "{} is ".format(name) in err, err  # named
        # A plain build advises --force, which refuses it; --force is advised nowhere else.
        assert "--force" not in err.replace("(use --force to", ""), err


def _swapped_in_within_the_step(monkeypatch, target, make, kept):
    """The user's thing (``make``) put under ``target`` in the store, once, at the instant the build
    takes that name away by a call of the os module (a rename of it, an unlink of it, a replace over
    it), as where a user's program swaps a file in between two calls of the build."""
    real = {name: getattr(os, name) for name in ("rename", "replace", "unlink", "remove")}

    def before(name, index):
        def call(*args, **kwargs):
            if not kept and len(args) > index and os.fspath(args[index]) == str(target) and os.path.lexists(target):
                real["unlink"](target)
                make(target)
                kept.append(_entry(target))
            return real[name](*args, **kwargs)
        return call

    for name, index in (("rename", 0), ("replace", 1), ("unlink", 0), ("remove", 0)):
        monkeypatch.setattr(os, name, before(name, index))


WITHOUT_RENAMEAT2 = [(step, "file") for step in range(1, TABLES + 2)] + \
    [(step, thing) for step in (1, TABLES + 1) for thing in ("folder", "link")]


@pytest.mark.parametrize("step, thing", WITHOUT_RENAMEAT2)
def test_without_renameat2_a_take_out_never_removes_a_users_thing(tmp_path, monkeypatch, capsys, old_sample,
                                                                   step, thing):
    """Mended: where the file system has no renameat2, --force took an old table out by a hard link and
    an unlink of its name, so a file of the user's swapped in between was unlinked, and replaced the
    old meta.json with os.replace, over whatever stood there. Each is now taken out by one rename to a
    fresh name in the build folder and looked at there: the user's thing is put back and named."""
    folder = _folder(tmp_path, old_sample, True)
    (tmp_path / "mine.parquet").write_bytes(b"PAR1 mine")
    name, kept = _step(True, step, _tables(old_sample))[0], []
    monkeypatch.setattr(placement, "_renameat2", lambda src, dst, flags: errno.EINVAL)
    _swapped_in_within_the_step(monkeypatch, folder / name, THINGS[thing][0], kept)
    with pytest.raises(SystemExit) as exited:
        sample.main([str(folder), "--force"] + SMALL + ["--seed", "2"])
    monkeypatch.undo()
    assert exited.value.code == 2
    assert "error: {}: {} {}; {}\n".format(folder, name, THINGS[thing][1], _once(PARTLY_REMOVED, name)) in \
        capsys.readouterr().err
    assert _entry(folder / name) == kept[0]
    _refused_again(folder, name, kept[0], capsys)
    os.rename(folder / name, tmp_path / "taken away")
    _next_build_takes(folder, capsys, cut_short=True)


class _Killed(BaseException):
    """The process killed at that point: no step follows (the finally clauses leave what they find)."""


def _killed_after_a_swap(monkeypatch, step, target, thing):
    """Just before the build's ``step``, the user's ``thing`` is put under ``target``; the build is
    killed once the step is done. Returns the list that gets the thing's entry."""
    kept = []

    def hook(number, src, dst, do):
        if number == step:
            os.remove(target)
            THINGS[thing][0](target)
            kept.append(_entry(target))
        done = do()
        if number == step:
            raise _Killed
        return done

    _on_steps(monkeypatch, hook)
    return kept


@pytest.mark.parametrize("thing", ["folder", "link", "file"])
def test_a_users_thing_taken_out_by_a_killed_swap_is_put_back(tmp_path, monkeypatch, capsys, old_sample, thing):
    """--force takes an old table out of the way into its build folder, then looks at it: killed in
    between, with a thing of the user's put under the name just before, the build folder holds the
    thing. The next build puts it back under its name before anything else, never removing it with
    the build folder."""
    folder = _folder(tmp_path, old_sample, True)
    (tmp_path / "mine.parquet").write_bytes(b"PAR1 mine")
    name = _tables(old_sample)[2]
    kept = _killed_after_a_swap(monkeypatch, 3, folder / name, thing)
    with pytest.raises(_Killed):
        sample.main([str(folder), "--force"] + SMALL + ["--seed", "2"])
    monkeypatch.undo()
    assert not os.path.lexists(folder / name)  # in the build folder
    with pytest.raises(SystemExit) as exited:
        sample.main([str(folder)] + SMALL + ["--seed", "3"])
    assert exited.value.code == 2
    assert "error: {} {}\n".format(folder, CUT_SHORT) in capsys.readouterr().err
    assert _entry(folder / name) == kept[0]  # put back
    os.rename(folder / name, tmp_path / "taken away")
    _next_build_takes(folder, capsys, cut_short=True)


@pytest.mark.parametrize("thing", ["folder", "link", "file"])
def test_a_users_thing_exchanged_with_meta_json_by_a_killed_swap_is_kept(tmp_path, monkeypatch, capsys, old_sample,
                                                                         thing):
    """Mended: a thing of the user's put under meta.json just before --force exchanged it with the new
    meta.json ended in the build folder when the build was killed before exchanging it back, and the
    next build removed that folder with it. What a build folder holds that its record does not name
    is put back where its place is free; here the new meta.json stands there: it is kept, and every
    build refuses, saying where it is, until it is moved away."""
    folder = _folder(tmp_path, old_sample, True)
    (tmp_path / "mine.parquet").write_bytes(b"PAR1 mine")
    kept = _killed_after_a_swap(monkeypatch, TABLES + 1, folder / "meta.json", thing)  # in the build folder
    with pytest.raises(_Killed):
        sample.main([str(folder), "--force"] + SMALL + ["--seed", "2"])
    monkeypatch.undo()
    building, = folder.glob(".wexmoor-building-*")
    assert _entry(building / "meta.json") == kept[0]
    what = THINGS[thing][1]
    for again in ([], ["--force"]):
        with pytest.raises(SystemExit) as exited:
            sample.main([str(folder)] + again + SMALL + ["--seed", "3"])
        assert exited.value.code == 2
        assert "error: {}: {}/meta.json {} (a build that was cut short took it out of meta.json, where something " \
            "stands now); it is kept there: move it away, then build again\n".format(folder, building.name, what) \
            in capsys.readouterr().err
        assert _entry(building / "meta.json") == kept[0]
    os.rename(building / "meta.json", tmp_path / "taken away")
    _next_build_takes(folder, capsys, cut_short=True)


@pytest.mark.parametrize("force", [False, True])
@pytest.mark.parametrize("content", ["files", "a sample"])
def test_a_users_folder_of_a_build_folders_name_is_left(tmp_path, old_sample, force, content):
    """Mended: a folder of the user's named .wexmoor-building-<anything> was removed with everything in
    it by the next build, as a build folder left behind. A build's folder holds the build's record
    from its start; one without is the user's, and builds run beside it."""
    folder = _folder(tmp_path, old_sample, force)
    folder.mkdir(exist_ok=True)
    mine = folder / ".wexmoor-building-x"
    _a_folder_of_files(mine) if content == "files" else shutil.copytree(old_sample, mine)
    before = _tree(mine)
    assert sample.main([str(folder)] + (["--force"] if force else []) + SMALL + ["--seed", "2"]) == 0
    assert _tree(mine) == before
    meta = json.loads((folder / "meta.json").read_text())
    assert meta["sample"]["seed"] == 2
    assert sorted(os.listdir(folder)) == sorted(["meta.json", mine.name] + meta["tables"])


@pytest.mark.parametrize("step", [2, TABLES + 1])
def test_a_first_build_that_cannot_take_back_leaves_what_the_next_build_finishes(tmp_path, monkeypatch, capsys,
                                                                                  old_sample, step):
    """A first build whose step fails and whose taking back fails too (every step fails from then on)
    keeps its build folder with its record: the next build removes the files it moved in and
    builds afresh."""
    folder = tmp_path / "s"
    tables = _tables(old_sample)
    name = _step(False, step, tables)[0]

    def hook(number, src, dst, do):
        if number >= step:
            raise OSError(errno.EIO, os.strerror(errno.EIO), src)
        return do()

    _on_steps(monkeypatch, hook)
    with pytest.raises(SystemExit) as exited:
        sample.main([str(folder)] + SMALL + ["--seed", "2"])
    monkeypatch.undo()
    assert exited.value.code == 1
    assert "error: {}: {} could not be moved in (Input/output error); what it moved in is left there (the next " \
        "build removes it)\n".format(folder, name) in capsys.readouterr().err
    assert sorted(placement.store_entries(folder)) == tables[:step - 1]
    _next_build_takes(folder, capsys, cut_short=False)


def test_the_record_is_on_the_disk_before_the_first_move(tmp_path, monkeypatch):
    """The record of a build's moves, and the folder's entry of it, are synced before the first move:
    after the machine went down, a move that survived finds its record (mended: a test that let
    either sync go unnoticed)."""
    synced, seen = [], []
    real_fsync = os.fsync

    def fsync(fd):  # what was synced: a file, or a folder and whether it held the record then
        st = os.fstat(fd)
        synced.append((st.st_ino, placement._RECORD in os.listdir(fd) if stat.S_ISDIR(st.st_mode) else None))
        return real_fsync(fd)

    def hook(number, src, dst, do):
        if number == 1:
            building = os.path.dirname(src)
            seen.append((os.lstat(os.path.join(building, placement._RECORD)).st_ino, os.lstat(building).st_ino,
                         list(synced)))
        return do()

    monkeypatch.setattr(os, "fsync", fsync)
    _on_steps(monkeypatch, hook)
    sample.build_sample(tmp_path / "s", n_stocks=5, start="2020-01-01", end="2020-03-31", seed=2)
    (record, building, before), = seen
    assert (record, None) in before and (building, True) in before


# A build of SMALL, seed 2, into a folder (--force among the arguments: a rebuild) in a process that
# sends itself signals (names joined by commas) right after its step-th file step.
SIGNALLED_BUILD = textwrap.dedent("""
    import os, signal, sys
    from wexmoor import placement, sample
    folder, step = sys.argv[1], int(sys.argv[2])
    signals = [getattr(signal, name) for name in sys.argv[3].split(",")]
    signal.signal(signal.SIGHUP, signal.SIG_DFL)  # as under a terminal, however the tests were started
    signal.signal(signal.SIGINT, signal.default_int_handler)
    done = []

    def counted(real):
        def call(src, dst):
            result = real(src, dst)
            done.append(dst)
            if len(done) == step:
                for signum in signals:
                    os.kill(os.getpid(), signum)
            return result
        return call

    for name in ("_move", "_take", "_replace"):
        setattr(placement, name, counted(getattr(placement, name)))
    sys.exit(sample.main([folder] + sys.argv[4:]))
""")


def _signalled(folder, step, signals, force):
    return subprocess.run([sys.executable, "-c", SIGNALLED_BUILD, str(folder), str(step), signals] +
                          (["--force"] if force else []) + SMALL + ["--seed", "2"],
                          capture_output=True, text=True, timeout=300)


def _same(a, b):
    if isinstance(a, (pd.DataFrame, pd.Series)):
        return a.equals(b)
    return a == b


@pytest.mark.parametrize("step", [3, 11])
def test_a_reader_open_across_a_killed_swap_is_told_the_tables_are_gone(tmp_path, restore_store, step):
    """Mended: a reader that had opened the store before a --force killed (kill -9) among its
    removals got None from get_factor, no ST days and no industries: tables meta.json lists were
    gone, and meta.json was the one it had read. A listed table that is gone is a StoreError at every
    read; the next --force replaces the folder. The swap removes the sample's 11 tables first."""
    folder = tmp_path / "s"
    assert sample.main([str(folder)] + SMALL + ["--seed", "1"]) == 0
    wexmoor.init(folder)
    ids = list(wexmoor.all_instruments("CS").order_book_id)
    client = wexmoor.client.get_client()
    reads = {"market_cap": lambda: wexmoor.get_factor(ids, "market_cap", "2020-01-02", "2020-03-31"),
             "st": lambda: client.execute("get_st_days", ids, 20200102, 20200331),
             "industries": lambda: wexmoor.get_instrument_industry(ids),
             "style": lambda: wexmoor.get_style_factor_exposure(ids, "2020-03-02", "2020-03-31"),
             "members": lambda: wexmoor.index_components("000300.XSHG", "2020-03-31")}
    before = {name: read() for name, read in reads.items()}
    wexmoor.init(folder)  # opened anew: the calendar, the instruments and the prices loaded, no other table
    prices = wexmoor.get_price(ids, "2020-01-02", "2020-03-31", fields="close")
    killed = _signalled(folder, step, "SIGKILL", force=True)
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    meta = json.loads((folder / "meta.json").read_text())
    assert meta["sample"]["seed"] == 1 and sum(not (folder / n).exists() for n in meta["tables"]) == step
    for name, read in reads.items():
        try:
            got = read()
        except wexmoor.StoreError as exc:
            assert re.search(r"/s/\w+\.parquet: file missing;", str(exc)), str(exc)
        else:  # every table it reads is still there
            assert step < 11 and _same(got, before[name]), name
    assert wexmoor.get_price(ids, "2020-01-02", "2020-03-31", fields="close").equals(prices)  # kept in memory
    with pytest.raises(wexmoor.StoreError, match="file missing"):
        wexmoor.init(folder)
    assert sample.main([str(folder), "--force"] + SMALL + ["--seed", "3"]) == 0
    _a_whole_sample(folder, 3)


@pytest.mark.parametrize("force, step", MOVES, ids=MOVE_IDS)
def test_a_build_killed_at_any_move_is_replaced_by_the_next(tmp_path, capsys, old_sample, force, step):
    """Mended: a first build killed (kill -9) while it moved its tables in left them without a
    meta.json, and every command refused the folder: the build ("not empty"), --force ("does not
    hold a wexmoor sample"), wexmoor.init ("not a wexmoor store"). The next build, with or without
    --force, now recognises them by the record its build folder keeps and builds afresh; a killed
    --force, or a first build killed once its meta.json was in place, is replaced by --force, and a
    plain build says so where it used to say only "not empty (use --force to replace a sample built
    before)"."""
    folder = _folder(tmp_path, old_sample, force)
    killed = _signalled(folder, step, "SIGKILL", force)
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    again = tmp_path / "again"
    shutil.copytree(folder, again, symlinks=True, copy_function=os.link)  # the very files the record names
    if not force and step <= TABLES:  # no meta.json yet: no store, only what the build left
        assert not (folder / "meta.json").exists()
        assert sample.main([str(folder)] + SMALL + ["--seed", "3"]) == 0
        _a_whole_sample(folder, 3)
    else:
        with pytest.raises(SystemExit) as exited:
            sample.main([str(folder)] + SMALL + ["--seed", "3"])
        assert exited.value.code == 2
        assert "error: {} {}\n".format(folder, CUT_SHORT) in capsys.readouterr().err
    assert sample.main([str(again), "--force"] + SMALL + ["--seed", "3"]) == 0
    _a_whole_sample(again, 3)


def _killed_first_build(folder, moved):
    """The folder a first build of SMALL (seed 2) leaves when killed after moving ``moved`` tables in
    (the first in their order: calendar, ex_factors, ...): those tables; its build folder holds its
    record, meta.json and the other tables."""
    assert _signalled(folder, moved, "SIGKILL", False).returncode == -signal.SIGKILL


def _a_copy(folder):
    """calendar.parquet, moved in by the killed build, replaced by a copy of itself: another file, which
    carries the build's id."""
    shutil.copyfile(folder / "calendar.parquet", folder / "calendar.copy")
    os.replace(folder / "calendar.copy", folder / "calendar.parquet")


def _rewritten(folder):
    with open(folder / "calendar.parquet", "ab") as fh:  # the same file, written into
        fh.write(b"mine")


def _mine_beside_a_build_killed_before_its_moves(folder):
    """The user's own prices.parquet and calendar.parquet, beside the build folder of a build killed
    once it had written its meta.json and before it recorded its files (nothing moved)."""
    for name in placement.store_entries(folder):
        os.remove(folder / name)
    building, = folder.glob(".wexmoor-building-*")
    os.remove(building / placement._RECORD)
    assert placement.sample_meta(building) is not None
    for name in ("prices.parquet", "calendar.parquet"):
        (folder / name).write_bytes(b"PAR1 mine")


@pytest.mark.parametrize("edit", [
    None,  # as the killed build left it
    _a_copy,
    lambda folder: (folder / "notes.txt").write_text("mine"),
    lambda folder: (folder / "st.parquet").mkdir(),  # a table not moved yet, as a folder
    lambda folder: (folder / "ex_factors.parquet").rename(folder / "ex_factors.parquet.bak"),
    _rewritten,
    _mine_beside_a_build_killed_before_its_moves,
], ids=["as-left", "a-copy", "notes", "a-folder", "another-name", "rewritten", "mine-no-record"])
def test_only_what_a_killed_build_left_is_built_over(tmp_path, capsys, edit):
    """A folder is built over only when it holds no meta.json and nothing but files that the record
    in a build folder beside them names, each carrying that build's id (or the very file it moved
    in): what a first build killed among its moves leaves. Anything more, or else, a file of the
    same name without the id included, is refused and left as it is, the build folder included.
    Mended: the files were recognised by their names, so the user's own prices.parquet and
    calendar.parquet beside the build folder of a build killed before its moves were deleted by a
    plain build and by --force."""
    folder = tmp_path / "s"
    _killed_first_build(folder, 4)
    if edit in (None, _a_copy):
        if edit:
            edit(folder)
        sample.build_sample(folder, n_stocks=5, start="2020-01-01", end="2020-03-31", seed=3)
        _a_whole_sample(folder, 3)
        return
    edit(folder)
    before = _tree(folder)
    with pytest.raises(ValueError, match="is not empty"):
        sample.build_sample(folder, n_stocks=5, start="2020-01-01", end="2020-03-31", seed=3)
    for force in ([], ["--force"]):
        with pytest.raises(SystemExit) as exited:
            sample.main([str(folder)] + force + SMALL)
        assert exited.value.code == 2
    assert "is not empty (use --force" in capsys.readouterr().err
    assert _tree(folder) == before


COPIES = {"copytree": lambda a, b: shutil.copytree(a, b, symlinks=True, copy_function=shutil.copy2),
          "cp-a": lambda a, b: subprocess.run(["cp", "-a", str(a), str(b)], check=True),
          "cp-r": lambda a, b: subprocess.run(["cp", "-r", str(a), str(b)], check=True)}  # times not kept


@pytest.mark.parametrize("copy", COPIES)
@pytest.mark.parametrize("moved", [1, TABLES])
def test_a_copy_of_what_a_killed_build_left_is_taken_over(tmp_path, capsys, copy, moved):
    """Mended: a copy (cp -a, rsync, a restore from a backup) of a folder left by a first build killed
    while it moved its tables in was refused by every command ("not empty"): every file had another
    inode than its record named. Its tables carry the killed build's id, as its record does: the
    next build takes the copy over."""
    folder, copied = tmp_path / "s", tmp_path / "copy"
    _killed_first_build(folder, moved)
    COPIES[copy](folder, copied)
    shutil.rmtree(folder)
    _next_build_takes(copied, capsys, cut_short=True)


def test_first_use_builds_the_default_sample_again_after_a_killed_build(tmp_path, monkeypatch, restore_store):
    """Mended: a first-use build of the default sample killed while it moved its tables in left a
    folder that every later use refused ("not a wexmoor store")."""
    folder = tmp_path / "default"
    assert _signalled(folder, 3, "SIGKILL", force=False).returncode == -signal.SIGKILL
    monkeypatch.setattr(wexmoor.store, "default_path", lambda: str(folder))
    monkeypatch.setattr(sample, "DEFAULT_PARAMS", {"n_stocks": 5, "start": "2020-01-01", "end": "2020-03-31",
                                                   "seed": 4})
    monkeypatch.delenv(wexmoor.store.ENV_VAR)
    wexmoor.reset()
    assert wexmoor.store_path() == str(folder)
    _a_whole_sample(folder, 4)


@pytest.mark.parametrize("signals, ended_by, words, force, step", [
    ("SIGTERM", "SIGTERM", "terminated", True, 3),  # among the removals of the old tables
    ("SIGTERM", "SIGTERM", "terminated", True, TABLES + 1),  # the new meta.json in place, no new table yet
    ("SIGHUP", "SIGHUP", "hung up", False, 3),
    ("SIGINT,SIGTERM", "SIGTERM", "terminated", False, 3),  # a Ctrl-C and a termination: the termination
    ("SIGTERM,SIGINT", "SIGTERM", "terminated", True, TABLES + 2),
])
def test_a_termination_among_the_moves_takes_effect_once_the_new_sample_is_in_place(
        tmp_path, old_sample, signals, ended_by, words, force, step):
    """Mended: a SIGTERM (kill, a job scheduler's time limit) or a SIGHUP during --force's swap ended
    the process at once and left neither sample whole until the next --force (during a first build's
    moves, a folder no command took). The signal now takes effect once the new sample is in place:
    the process ends as the signal ends it, its line saying that the new sample is in place. With a
    Ctrl-C received too, the termination ends the process (the Ctrl-C raised first would end the
    command with exit status 130 instead), and the line says "terminated"."""
    folder = _folder(tmp_path, old_sample, force)
    ended = _signalled(folder, step, signals, force)
    assert ended.returncode == -getattr(signal, ended_by), ended.stderr
    assert ended.stderr.endswith(" 100% {}; the new sample is in place\n".format(words)), ended.stderr
    _a_whole_sample(folder, 2)
