"""Drawing and saving an analysis result: the five charts, the three layouts, the file names, the
argument checks made before bokeh is imported, the Jupyter probe, how BokehJS is included, a save
that fails part-way or meets another one, what stops a save said of the user's file, and the saved
documents opened in headless Chromium without a network, at common window sizes."""
import errno
import fcntl
import hashlib
import json
import os
import pathlib
import pickle
import re
import selectors
import shutil
import signal
import stat
import subprocess
import sys
import time
import warnings

import bokeh.io
import bokeh.io.util
import bokeh.layouts
import bokeh.plotting
import bokeh.util.browser
import numpy as np
import pytest
import wexmoor
from bokeh.resources import INLINE

from browser import chromium  # noqa: F401  (fixture)
from zorbel import RANK, REF, Factor
from zorbel.analysis import Sondrel, factor_analysis, plimvox
from zorbel.analysis import plot
from zorbel.engine_v2 import execute_factor
from zorbel.exception import InvalidArgument, ZorbelUserException

SPLIT_SUFFIXES = ["_ic", "_ic_decay", "_ic_industry_distribute", "_quantile_factor_returns", "_quantile_turnover"]
CHART_TITLES = ["IC 变化图", "IC衰减率", "IC 行业分布", "分组累积收益分析", "分组换手率"]
REPORT_TITLE = "因子分析报告"


@pytest.fixture(scope="module")
def frame():
    """A five-day reversal of every stock of the tiny sample market."""
    ids = list(wexmoor.all_instruments("CS")["order_book_id"])
    close = Factor("close")
    return execute_factor(RANK(1 - close / REF(close, 5)), ids, "2019-03-01", "2020-12-31")


def analyse(frame):
    return factor_analysis(frame.copy(), Sondrel(), 1, benchmark="000300.XSHG")


@pytest.fixture(scope="module")
def result(frame):
    """The reversal tested day by day."""
    return analyse(frame)


@pytest.fixture(autouse=True)
def bokeh_defaults(monkeypatch, tmp_path):
    """bokeh as a user finds it: no resources setting of its own (BOKEH_RESOURCES unset), no browser
    opened (BOKEH_BROWSER=none), and bokeh's default document name study.html in the test's
    folder, as for a script named study.py."""
    monkeypatch.delenv("BOKEH_RESOURCES", raising=False)
    monkeypatch.setenv("BOKEH_BROWSER", "none")
    monkeypatch.setattr(bokeh.io.util, "default_filename", lambda ext: str(tmp_path / ("study." + ext)))


@pytest.fixture
def bokeh_calls(monkeypatch):
    """bokeh's output functions, layouts and browser opener replaced by recorders: (name, args,
    kwargs) per call; a layout returns its own record, so what is shown or saved can be traced back
    to it."""
    calls = []

    def recorder(name):
        def record(*args, **kwargs):
            calls.append((name, args, kwargs))
            return (name, args, kwargs)
        return record

    for module, name in [(bokeh.io, "reset_output"), (bokeh.io, "output_notebook"), (bokeh.io, "output_file"),
                         (bokeh.io, "save"), (bokeh.util.browser, "view"), (bokeh.plotting, "show"),
                         (bokeh.layouts, "column"), (bokeh.layouts, "gridplot")]:
        monkeypatch.setattr(module, name, recorder(name))
    return calls


def test_result_methods_are_the_module_functions(result):
    cls = type(result)
    assert cls.draw is plimvox.draw_analysis_result and cls.show is plimvox.draw_analysis_result
    assert cls.save_figs is plimvox.save_analysis_figs
    assert "mode" in plimvox.draw_analysis_result.__doc__ and "silent" in plimvox.save_analysis_figs.__doc__


@pytest.fixture(scope="module")
def expected_charts(result):
    """Title and number of glyph renderers of each of the five charts, built by the builders."""
    figures = [plot.ic_series(result.ic), plot.ic_decay(result.ic_decay),
               plot.ic_industry_distribute(result.ic_industry_distribute, "IC 行业分布"),
               plot.quantile_factor_returns(result.quantile_factor_returns, result.benchmark_return),
               plot.quantile_turnover(result.quantile_turnover)]
    return outline(figures)


def outline(figures):
    return [(f.title.text, len(f.renderers)) for f in figures]


FITTED = [("stretch_width", 360)] * 5  # a document's charts: as wide as their place, 360 px tall
AS_BUILT = [("scale_width", 300)] * 5


@pytest.mark.parametrize("mode, kwargs, jupyter, layout, config, sizes", [
    # a document is as wide as the window, its charts of a readable height, the page scrolling
    ("column", {}, False, "column", {"sizing_mode": "stretch_width"}, FITTED),
    ("grid", {}, False, "gridplot", {"sizing_mode": "stretch_width", "ncols": 2}, FITTED),
    # the notebook fills its cell; every keyword goes to the layout, notebook=False included: it
    # selects nothing
    ("column", {"notebook": False}, True, "column", {"sizing_mode": "stretch_both", "notebook": False}, AS_BUILT),
    ("grid", {}, True, "gridplot", {"sizing_mode": "stretch_both", "ncols": 2}, AS_BUILT),
    # a sizing_mode or a size the caller gives wins
    ("grid", {"ncols": 3, "sizing_mode": "fixed"}, False, "gridplot", {"sizing_mode": "fixed", "ncols": 3}, AS_BUILT),
    ("column", {"height": 2000}, False, "column", {"sizing_mode": "stretch_both", "height": 2000}, AS_BUILT),
    # layout keywords are accepted and ignored; each chart fills its own page as built
    ("split", {"sizing_mode": "fixed"}, True, None, None, AS_BUILT),
    ("split", {}, False, None, None, AS_BUILT),
])
def test_draw_layouts_and_target(result, expected_charts, bokeh_calls, monkeypatch, tmp_path, mode, kwargs, jupyter,
                                 layout, config, sizes):
    monkeypatch.setattr(plimvox, "USE_JUPYTER_NOTEBOOK", jupyter)
    assert result.show(mode, **kwargs) is None
    names = [c[0] for c in bokeh_calls]
    opening = ["reset_output"] + (["output_notebook"] if jupyter else [])
    assert names[:len(opening)] == opening
    calls = bokeh_calls[len(opening):]
    # Outside Jupyter each output is a document named as bokeh's show would name it (study.html),
    # one a chart in split mode with the keys of a save, and titled after the report; each is written
    # beside its place, and once all are written they are moved there and opened.
    files = [c[1][0] for c in calls if c[0] == "output_file"]
    titles = [c[2]["title"] for c in calls if c[0] == "output_file"]
    written = [c for c in calls if c[0] in ("show", "save")]  # the notebook shows, a document is saved
    if layout is None:
        assert names[len(opening):] == (["show"] * 5 if jupyter else ["output_file", "save"] * 5 + ["view"] * 5)
        assert files == ([] if jupyter else [str(tmp_path / ("study" + key + ".html")) for key in SPLIT_SUFFIXES])
        assert titles == ([] if jupyter else ["{}：{}".format(REPORT_TITLE, t) for t in CHART_TITLES])
        shown = [c[1][0] for c in written]
    else:
        assert names[len(opening):] == [layout] + (["show"] if jupyter else ["output_file", "save", "view"])
        made = calls[0]
        assert written[0][1] == (made,) and made[2] == config and len(made[1]) == 1
        assert files == ([] if jupyter else [str(tmp_path / "study.html")])
        assert titles == ([] if jupyter else [REPORT_TITLE])
        shown = made[1][0]
    for saved, file in zip(written, files):  # none in the notebook
        temporary = pathlib.Path(saved[2]["filename"])
        assert temporary.parent == tmp_path and temporary.name.startswith(".") and temporary != pathlib.Path(file)
    assert [c[1] for c in calls if c[0] == "view"] == [(f,) for f in files]
    assert outline(shown) == expected_charts
    assert [(f.sizing_mode, f.height) for f in shown] == sizes
    assert shown[2].title.text == "IC 行业分布"  # the title the analysis gives the industry chart


def test_draw_and_save_defaults(result, bokeh_calls, monkeypatch, tmp_path):
    monkeypatch.setattr(plimvox, "USE_JUPYTER_NOTEBOOK", False)
    plimvox.draw_analysis_result(result)  # column mode
    assert [c[0] for c in bokeh_calls] == ["reset_output", "column", "output_file", "save", "view"]
    del bokeh_calls[:]
    monkeypatch.chdir(tmp_path)
    result.save_figs()  # split mode, factor_analysis_*.html, no browser
    files = [c[1][0] for c in bokeh_calls if c[0] == "output_file"]
    assert files == ["factor_analysis{}.html".format(s) for s in SPLIT_SUFFIXES]
    assert "view" not in [c[0] for c in bokeh_calls]
    del bokeh_calls[:]
    result.save_figs(mode="column", silent=np.False_)  # numpy's bools are flags too
    assert [c[0] for c in bokeh_calls] == ["reset_output", "column", "output_file", "save", "view"]
    # opened with bokeh's default browser in a new tab, as bokeh's show opens a document
    assert bokeh_calls[-1][1:] == ((str(tmp_path / "factor_analysis.html"),), {"browser": None, "new": "tab"})


@pytest.mark.parametrize("mode, to, written", [
    ("split", "out.html", ["out{}.html".format(s) for s in SPLIT_SUFFIXES]),
    ("split", "sub/out", ["sub/out{}.html".format(s) for s in SPLIT_SUFFIXES]),
    ("column", "result.html", ["result.html"]),
    ("column", "result.HTML", ["result.HTML.html"]),  # only a lower-case ".html" comes off
    ("grid", "report.html.html", ["report.html.html"]),  # one of them
    ("grid", "factor_analysis", ["factor_analysis.html"]),
    ("split", pathlib.Path("sub/out.html"), ["sub/out{}.html".format(s) for s in SPLIT_SUFFIXES]),  # path objects
    ("column", pathlib.PurePosixPath("result.html"), ["result.html"]),
    ("column", b"result.html", ["result.html"]),  # bytes, as file names are ("cannot use a string pattern")
    ("split", b"sub/out", ["sub/out{}.html".format(s) for s in SPLIT_SUFFIXES]),
])
def test_saved_file_names(result, tmp_path, monkeypatch, mode, to, written):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sub").mkdir()
    result.save_figs(mode=mode, to=to)
    assert sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*.html*")) == sorted(written)


NO_FILE = "save_analysis_figs: to {!r} names no file: give a file name, such as 'report.html'"


@pytest.mark.parametrize("call, error, message", [
    (lambda r: r.show(False), InvalidArgument, "Invalid mode False, support [split/column/grid] only."),
    (lambda r: r.draw("row"), InvalidArgument, "Invalid mode row, support [split/column/grid] only."),
    (lambda r: r.save_figs(mode="rows", filetype="png"), InvalidArgument,
     "Invalid mode rows, support [split/column/grid] only."),
    (lambda r: r.save_figs(filetype="png"), InvalidArgument, "Invalid filetype png, support [html] only."),
    (lambda r: r.save_figs("grid", filetype="HTML"), InvalidArgument, "Invalid filetype HTML, support [html] only."),
    # a target without a file name wrote ".html", "sub/.html" or "sub/_ic.html" ...
    (lambda r: r.save_figs("column", to=""), ValueError, NO_FILE.format("")),
    (lambda r: r.save_figs("column", to="sub/"), ValueError, NO_FILE.format("sub/")),
    (lambda r: r.save_figs("split", to="sub/"), ValueError, NO_FILE.format("sub/")),
    (lambda r: r.save_figs("grid", to=".html"), ValueError, NO_FILE.format(".html")),
    (lambda r: r.save_figs("split", to="sub/.html"), ValueError, NO_FILE.format("sub/.html")),
    (lambda r: r.save_figs("column", to=".."), ValueError, NO_FILE.format("..")),
    (lambda r: r.save_figs("column", to=b"sub/"), ValueError, NO_FILE.format(b"sub/")),
    # an existing folder without its slash wrote "sub.html" beside it, or "sub_ic.html" ...
    (lambda r: r.save_figs("column", to="sub"), ValueError, NO_FILE.format("sub")),
    (lambda r: r.save_figs("split", to=pathlib.Path("sub")), ValueError, NO_FILE.format(pathlib.Path("sub"))),
    (lambda r: r.save_figs("column", to=None), TypeError,
     "save_analysis_figs: to must be a file name (str, bytes or os.PathLike), got NoneType None"),
    # a flag read by its truth: 'False' opened a browser
    (lambda r: r.save_figs(silent="False"), TypeError, "save_analysis_figs: silent must be True or False, got str 'False'"),
    (lambda r: r.save_figs(silent=0), TypeError, "save_analysis_figs: silent must be True or False, got int 0"),
    (lambda r: r.save_figs(silent=None), TypeError, "save_analysis_figs: silent must be True or False, got NoneType None"),
    # bokeh's "'figure' object is not iterable" (ncols 0) and a grid of one column (ncols True);
    # refused in every mode, as the value is wrong whatever the layout
    (lambda r: r.save_figs(ncols=0), ValueError, "save_analysis_figs: ncols must be 1 or more, got 0"),
    (lambda r: r.show("grid", ncols=-2), ValueError, "draw_analysis_result: ncols must be 1 or more, got -2"),
    (lambda r: r.save_figs("grid", ncols=True), TypeError, "save_analysis_figs: ncols must be an integer, got bool True"),
    (lambda r: r.draw("grid", ncols=2.0), TypeError, "draw_analysis_result: ncols must be an integer, got float 2.0"),
    # "'int' object has no attribute 'ic'"
    (lambda r: plimvox.save_analysis_figs(5, "column"), TypeError,
     "save_analysis_figs: result must be a FactorAnalysisResult, got int 5"),
    (lambda r: plimvox.draw_analysis_result(None), TypeError,
     "draw_analysis_result: result must be a FactorAnalysisResult, got NoneType None"),
])
def test_bad_arguments_are_refused_before_bokeh_is_imported(result, monkeypatch, tmp_path, call, error, message):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sub").mkdir()
    monkeypatch.setitem(sys.modules, "bokeh.io", None)  # `import bokeh.io` fails from here on
    with pytest.raises(error) as err:
        call(result)
    assert str(err.value) == message
    with pytest.raises(ImportError):  # good arguments reach the import
        result.save_figs(mode="grid")
    assert [p.name for p in tmp_path.rglob("*")] == ["sub"]  # nothing written


PROBES = {
    # a plain interpreter: IPython imports, get_ipython() is None; nothing of bokeh is loaded
    "plain": ("import sys; import zorbel.analysis.plimvox as p; "
              "print(p.USE_JUPYTER_NOTEBOOK, p.IPython.__name__, 'bokeh' in sys.modules)", "False IPython False"),
    # no IPython at all
    "no IPython": ("import sys; sys.modules['IPython'] = None; import zorbel.analysis.plimvox as p; "
                   "print(p.USE_JUPYTER_NOTEBOOK, hasattr(p, 'IPython'))", "False False"),
}


@pytest.mark.parametrize("case", sorted(PROBES))
def test_jupyter_probe_outside_a_kernel(case):
    code, expected = PROBES[case]
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split("\n")[-2] == expected


def test_jupyter_probe_in_a_terminal_ipython_shell():
    code = "import zorbel.analysis.plimvox as p; print('flag', p.USE_JUPYTER_NOTEBOOK)"
    out = subprocess.run([sys.executable, "-m", "IPython", "--no-banner", "--quick", "-c", code],
                         capture_output=True, text=True, check=True)
    assert "flag False" in out.stdout


def external_scripts(page):
    text = pathlib.Path(page).read_text(encoding="utf-8")
    return [line for line in text.splitlines() if "<script" in line and "src=" in line]


@pytest.mark.parametrize("mode, figures", [("split", 1), ("column", 5), ("grid", 5)])
def test_saved_documents_render_offline(result, chromium, tmp_path, mode, figures):
    # By default the documents carry BokehJS themselves: the browser here has no network.
    result.save_figs(mode=mode, to=str(tmp_path / "report.html"))
    pages = sorted(tmp_path.glob("report*.html"))
    assert len(pages) == (5 if mode == "split" else 1)
    titles = []
    for page in pages:
        assert not external_scripts(page)
        titles += re.findall("<title>(.*)</title>", page.read_text(encoding="utf-8"))
        chromium.check(page, tmp_path, figures=figures)
        assert chromium.figure_texts() == {t: [] for t in chromium.figure_texts()}  # no "无数据"
    # titled after the report, not "Bokeh Plot"
    assert sorted(titles) == sorted(["{}：{}".format(REPORT_TITLE, t) for t in CHART_TITLES] if mode == "split"
                                    else [REPORT_TITLE])


WINDOWS = [(1280, 800), (1920, 1080), (1000, 1400)]


@pytest.mark.parametrize("mode", ["column", "grid"])
def test_saved_reports_read_at_common_window_sizes(result, chromium, tmp_path, mode):
    # Sized to the window ("stretch_both"), the five charts of a column shared one screen height at
    # 1280x800 (legends cut to 3 of 6 entries, toolbars folded into "…", the industry chart's plot
    # 13 px tall), and a grid in a 1000x1400 window was 1,616 px wide, its right column off screen.
    # A page taller than its window has a vertical scrollbar, and the report fits beside it: no
    # horizontal scrollbar, the right-most chart whole.
    result.save_figs(mode=mode, to=tmp_path / "report.html")
    for width, height in WINDOWS:
        shots = tmp_path / "{}x{}".format(width, height)
        shots.mkdir()
        with chromium.window(width, height):
            chromium.check(tmp_path / "report.html", shots, figures=5)
            page = chromium.layout()
        size = (mode, width, height)
        fits = page["client_width"]
        assert page["window_width"] == width and (fits < width) == (page["page_height"] > height), (size, page)
        assert page["page_width"] <= fits, (size, page["page_width"], fits)
        assert sorted(f["title"] for f in page["figures"]) == sorted(CHART_TITLES)
        for fig in page["figures"]:
            assert fig["right"] <= fits and fig["height"] >= 300 and fig["frame_height"] >= 200, (size, fig)
            assert fig["frame_width"] >= 0.4 * width / (2 if mode == "grid" else 1), (size, fig)
            if fig["legend"] is not None:
                shown, entries = fig["legend"]
                assert shown == entries > 0, (size, fig)
        assert page["toolbars"] and not [t for t in page["toolbars"] if t["folded"]], (size, page["toolbars"])


@pytest.fixture(scope="module")
def result_of(frame):
    """The reversal tested in a number of groups, each analysed once for the module."""
    results = {}

    def of(groups):
        if groups not in results:
            results[groups] = factor_analysis(frame.copy(), Sondrel(), 1, benchmark="000300.XSHG", quantile=groups)
        return results[groups]
    return of


LEGEND_WINDOWS = [(800, 900), (1920, 1080)]  # the narrowest and the widest window a report is read in


@pytest.mark.parametrize("mode", ["column", "grid", "split"])
@pytest.mark.parametrize("groups", [2, 10, 20])
def test_every_legend_entry_shows(result_of, chromium, tmp_path, mode, groups):
    # A legend stands inside its plot frame and bokeh cuts what does not fit: in a grid report of 10
    # (or 9) groups the cumulative-return chart, beside the industry chart's upright labels, showed
    # 9 of its 11 entries at every window size, 分组10 and the benchmark cut.  The fewest groups, the
    # reported case and the most the palette colours (9 groups lay out as 10 do: two columns).
    result_of(groups).save_figs(mode=mode, to=tmp_path / "report.html")
    pages = ([tmp_path / "report_quantile_factor_returns.html", tmp_path / "report_quantile_turnover.html"]
             if mode == "split" else [tmp_path / "report.html"])
    expected = {"分组累积收益分析": groups + 1, "分组换手率": groups}  # the groups, and the benchmark
    for width, height in LEGEND_WINDOWS:
        shots = tmp_path / "{}x{}".format(width, height)
        shots.mkdir()
        legends = {}
        with chromium.window(width, height):
            for page in pages:
                chromium.check(page, shots)
                legends.update({f["title"]: f["legend"] for f in chromium.layout()["figures"] if f["legend"]})
        for title, entries in expected.items():
            assert legends[title] == [entries, entries], (mode, groups, width, title, legends[title])
        assert all(shown == entries for shown, entries in legends.values()), (mode, groups, width, legends)


# Saves a pickled result and prints the error's code and message: the file-size limit drops to
# 600 kB, below a page's size, just before the document numbered argv[4] (from 0) is written, so
# that a write past the limit fails there with EFBIG (SIGXFSZ ignored), as on a full disk.
SAVE_UNDER_A_SIZE_LIMIT = """
import errno, pickle, resource, signal, sys
import bokeh.io
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
with open(sys.argv[1], "rb") as f:
    result = pickle.load(f)
save, started = bokeh.io.save, []
def limited_save(*args, **kwargs):
    if len(started) == int(sys.argv[4]):
        resource.setrlimit(resource.RLIMIT_FSIZE, (600_000, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
    started.append(kwargs["filename"])
    return save(*args, **kwargs)
bokeh.io.save = limited_save
try:
    result.save_figs(mode=sys.argv[2], to=sys.argv[3])
except OSError as e:
    print(errno.errorcode[e.errno])
    print(e)
"""


def entries(folder):
    """Everything under `folder`: a file's bytes, a link's target, a folder as such."""
    def entry(path):
        if path.is_symlink():
            return "link", os.readlink(path)
        return "folder" if path.is_dir() else path.read_bytes()
    return {str(p.relative_to(folder)): entry(p) for p in pathlib.Path(folder).rglob("*")}


@pytest.mark.parametrize("mode, failing, earlier", [
    ("grid", 0, True),
    ("split", 0, True),   # the first of five documents
    ("split", 2, True),   # the middle one: the first two were in place, beside three old ones
    ("split", 4, True),   # the last one
    ("split", 4, False),  # a new report: nothing at all is left
])
def test_a_failed_save_keeps_the_earlier_report(result, tmp_path, mode, failing, earlier):
    # The save wrote over the report in place: cut off part-way, it left a page cut at 600 kB that
    # opens blank, and the earlier report was gone; in split mode the documents written before the
    # failing one replaced theirs, a report of two analyses.
    pickled = tmp_path / "result.pickle"
    pickled.write_bytes(pickle.dumps(result))
    folder = tmp_path / "reports"
    folder.mkdir()
    target = str(folder / "report.html")
    if earlier:
        result.save_figs(mode=mode, to=target)
    before = entries(folder)
    assert len(before) == (0 if not earlier else 5 if mode == "split" else 1)
    assert min(map(len, before.values()), default=600_001) > 600_000
    out = subprocess.run([sys.executable, "-c", SAVE_UNDER_A_SIZE_LIMIT, str(pickled), mode, target, str(failing)],
                         capture_output=True, text=True, timeout=120, check=True)
    name = str(folder / ("report" + (SPLIT_SUFFIXES[failing] if mode == "split" else "") + ".html"))
    assert out.stdout.splitlines() == [
        "EFBIG", "[Errno {}] save_analysis_figs: cannot save {!r}: File too large".format(errno.EFBIG, name)], out.stderr
    assert entries(folder) == before  # no partial or temporary file either


def test_a_save_replaces_the_report_where_it_is(result, tmp_path):
    # The page is moved into place whole: a report keeps its permissions, a symbolic link keeps
    # pointing to the report it names, and a new report gets a new file's permissions.
    real = tmp_path / "real.html"
    real.write_text("old")
    real.chmod(0o640)
    link = tmp_path / "report.html"
    link.symlink_to(real)
    result.save_figs(mode="column", to=str(link))
    result.save_figs(mode="column", to=str(tmp_path / "new.html"))
    assert link.is_symlink() and real.read_text(encoding="utf-8").startswith("<!DOCTYPE html>")
    assert stat.S_IMODE(real.stat().st_mode) == 0o640
    umask = os.umask(0o022)
    os.umask(umask)
    assert stat.S_IMODE((tmp_path / "new.html").stat().st_mode) == 0o666 & ~umask
    assert sorted(p.name for p in tmp_path.iterdir()) == ["new.html", "real.html", "report.html"]


# Saves a pickled result in the current folder as a user whom permissions stop (root drops the
# capabilities that let it write anywhere: CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH), and prints
# the error's class and message.
SAVE_WITHOUT_PRIVILEGES = """
import ctypes, os, pickle, sys
if os.geteuid() == 0:
    class Header(ctypes.Structure):
        _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]
    class Sets(ctypes.Structure):
        _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32), ("inheritable", ctypes.c_uint32)]
    libc = ctypes.CDLL(None, use_errno=True)
    header, sets = Header(0x20080522, 0), (Sets * 2)()
    assert libc.capget(ctypes.byref(header), sets) == 0, ctypes.get_errno()
    keep = 0xFFFFFFFF & ~((1 << 1) | (1 << 2))
    sets[0].effective &= keep
    sets[0].permitted &= keep
    sets[0].inheritable &= keep
    assert libc.capset(ctypes.byref(header), sets) == 0, ctypes.get_errno()
with open(sys.argv[1], "rb") as f:
    result = pickle.load(f)
try:
    result.save_figs(mode=sys.argv[2], to=sys.argv[3])
except Exception as e:
    print(type(e).__name__)
    print(e)
"""


@pytest.fixture
def obstacles(tmp_path):
    """A folder of earlier reports and of what stands in a save's way: a file where a folder is
    named, folders where reports are, symbolic links in loops, a read-only folder and read-only
    reports."""
    folder = tmp_path / "work"
    folder.mkdir()
    (folder / "afile").write_text("a file")
    (folder / "out.html").mkdir()
    (folder / "loop.html").symlink_to("loop.html")
    for stem in ("set", "ring", "rs", "ro/report"):
        (folder / stem).parent.mkdir(exist_ok=True)
        for key in SPLIT_SUFFIXES:
            (folder / (stem + key + ".html")).write_text("earlier " + stem)
    (folder / "set_ic_decay.html").unlink()
    (folder / "set_ic_decay.html").mkdir()
    (folder / "ring_ic_industry_distribute.html").unlink()
    (folder / "ring_ic_industry_distribute.html").symlink_to("other.html")
    (folder / "other.html").symlink_to("ring_ic_industry_distribute.html")
    (folder / "ro" / "report.html").write_text("earlier")
    for name in ("readonly.html", "rs_ic_industry_distribute.html"):
        (folder / name).write_text("earlier")
        (folder / name).chmod(0o444)
    (folder / "ro").chmod(0o555)
    yield folder
    (folder / "ro").chmod(0o755)


def cannot_save(name, errno_code, why):
    return "[Errno {}] save_analysis_figs: cannot save {!r}: {}".format(errno_code, name, why)


@pytest.mark.parametrize("mode, to, unprivileged, error, message", [
    # A FileNotFoundError, NotADirectoryError ... named the hidden temporary ('nodir/.report.html.
    # b5e50ce1bfec.tmp'); a link in a loop was replaced by the report.
    ("column", "nodir/report.html", False, "FileNotFoundError",
     cannot_save("nodir/report.html", errno.ENOENT, "the folder 'nodir' does not exist")),
    ("split", "nodir/report", False, "FileNotFoundError",
     cannot_save("nodir/report_ic.html", errno.ENOENT, "the folder 'nodir' does not exist")),
    ("column", "afile/report.html", False, "NotADirectoryError",
     cannot_save("afile/report.html", errno.ENOTDIR, "'afile' is not a folder")),
    ("column", "out", False, "IsADirectoryError", cannot_save("out.html", errno.EISDIR, "it is a folder")),
    ("split", "set", False, "IsADirectoryError", cannot_save("set_ic_decay.html", errno.EISDIR, "it is a folder")),
    ("column", "loop.html", False, "OSError",
     cannot_save("loop.html", errno.ELOOP, "its symbolic links make a loop")),
    ("split", "ring", False, "OSError",
     cannot_save("ring_ic_industry_distribute.html", errno.ELOOP, "its symbolic links make a loop")),
    ("column", "ro/report.html", True, "PermissionError",
     cannot_save("ro/report.html", errno.EACCES, "no permission to write in the folder 'ro'")),
    ("split", "ro/report", True, "PermissionError",
     cannot_save("ro/report_ic.html", errno.EACCES, "no permission to write in the folder 'ro'")),
    ("column", "readonly", True, "PermissionError",
     cannot_save("readonly.html", errno.EACCES, "the file is read-only")),
    ("split", "rs", True, "PermissionError",
     cannot_save("rs_ic_industry_distribute.html", errno.EACCES, "the file is read-only")),
])
def test_save_errors_name_the_users_file(result, obstacles, monkeypatch, mode, to, unprivileged, error, message):
    before = entries(obstacles)
    if unprivileged:
        pickled = obstacles.parent / "result.pickle"
        pickled.write_bytes(pickle.dumps(result))
        out = subprocess.run([sys.executable, "-c", SAVE_WITHOUT_PRIVILEGES, str(pickled), mode, to], cwd=obstacles,
                             capture_output=True, text=True, timeout=120, check=True)
        raised = out.stdout.splitlines()
    else:
        monkeypatch.chdir(obstacles)
        with pytest.raises(OSError) as err:
            result.save_figs(mode=mode, to=to)
        raised = [type(err.value).__name__, str(err.value)]
    assert raised == [error, message]
    assert entries(obstacles) == before  # every earlier report as it was, no temporary


@pytest.mark.parametrize("mode, longest", [
    ("column", lambda limit: 238),
    ("column", lambda limit: limit),
    ("split", lambda limit: limit),
    ("split", lambda limit: limit + 1),
], ids=["column-238", "column-limit", "split-limit", "split-over-limit"])
def test_any_name_the_file_system_takes_saves(result, tmp_path, mode, longest):
    # The temporary's name added 18 bytes to the report's: a name of 238 bytes failed with "File
    # name too long" where open() takes it.  `longest` gives the length of the set's longest name
    # from the file system's limit: at the limit a set saves; one byte above it, the fourth of five
    # names is refused before any document is written.
    limit = os.pathconf(tmp_path, "PC_NAME_MAX")
    longest = longest(limit)
    keys = SPLIT_SUFFIXES if mode == "split" else [""]
    stem = "x" * (longest - max(len(key + ".html") for key in keys))
    names = [stem + key + ".html" for key in keys]
    if longest <= limit:
        result.save_figs(mode=mode, to=tmp_path / stem)
        assert sorted(p.name for p in tmp_path.iterdir()) == sorted(names)
    else:
        with pytest.raises(OSError) as err:
            result.save_figs(mode=mode, to=tmp_path / stem)
        too_long = str(tmp_path / (stem + "_quantile_factor_returns.html"))
        # a name that long is cut in its middle: its start shows, and its end, which names the document
        head, tail = str(err.value).split("...")
        whole = cannot_save(too_long, errno.ENAMETOOLONG, "File name too long")
        assert whole.startswith(head) and whole.endswith(tail) and len(head + tail) < 300
        assert tail.endswith("x_quantile_factor_returns.html': File name too long")
        assert not list(tmp_path.iterdir())


HERE = pathlib.Path(__file__).parent


@pytest.fixture(scope="session")
def rename_shim(tmp_path_factory):
    """rename_shim.c built as a library for a saving child to preload: it times the moves of the
    child's temporaries and sends signals among them, where no Python code of the child runs."""
    compiler = next(filter(None, map(shutil.which, ["cc", "gcc", "clang"])), None)
    if compiler is None:
        pytest.skip("no C compiler to build the rename shim with")
    library = tmp_path_factory.mktemp("shim") / "rename_shim.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", str(library), str(HERE / "rename_shim.c"), "-ldl"],
                   check=True, capture_output=True, timeout=120)
    return library


def preloaded(shim, **settings):
    """The environment of a child whose moves the rename shim times or interrupts (its RENAME_SHIM_
    settings, given without that prefix)."""
    env = dict(os.environ, LD_PRELOAD=" ".join(filter(None, [str(shim), os.environ.get("LD_PRELOAD")])))
    env.update({"RENAME_SHIM_" + key.upper(): str(value) for key, value in settings.items()})
    return env


# Saves a pickled result in split mode as argv[2] each time a line comes in, its pages loading
# BokehJS by the resources mode argv[3], and answers "saved".  Run with the rename shim, which
# makes it wait before each move of a document into place.
SAVE_ON_CUE = """
import pickle, sys
import zorbel.analysis.plot  # bokeh too: imported before the first cue
with open(sys.argv[1], "rb") as f:
    result = pickle.load(f)
for line in sys.stdin:
    result.save_figs(mode="split", to=sys.argv[2], resources=sys.argv[3])
    print("saved", flush=True)
"""


def answer(process, timeout=120):
    """The next line `process` prints, failing the test when none comes within `timeout` seconds."""
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        assert selector.select(timeout), "no answer within {} s".format(timeout)
    return process.stdout.readline()


def test_two_split_saves_at_once_leave_one_whole_report(result, rename_shim, tmp_path):
    # Two processes saving a report to one name at once mixed their documents, one round in six.
    pickled = tmp_path / "result.pickle"
    pickled.write_bytes(pickle.dumps(result))
    folder = tmp_path / "reports"
    folder.mkdir()
    # One save moves its five documents in a burst 250 ms after writing them, the other one every
    # 100 ms: unless something keeps them apart, the burst lands among the other's moves.
    savers = [subprocess.Popen([sys.executable, "-c", SAVE_ON_CUE, str(pickled), str(folder / "report"), resources],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                               env=preloaded(rename_shim, waits=waits))
              for resources, waits in [("cdn", "0.25,0,0,0,0"), ("relative", "0.1")]]
    try:
        for round_ in range(3):
            for saver in savers:
                saver.stdin.write("go\n")
                saver.stdin.flush()
            assert [answer(saver) for saver in savers] == ["saved\n"] * 2
            pages = {p.name: CDN_SCRIPT in p.read_text(encoding="utf-8") for p in folder.iterdir()}
            assert sorted(pages) == sorted("report{}.html".format(key) for key in SPLIT_SUFFIXES)  # nothing else
            assert len(set(pages.values())) == 1, (round_, pages)  # one save's documents
    finally:
        for saver in savers:
            saver.kill()
            saver.wait()


# Saves a pickled result (argv[1]) in mode argv[2] as argv[3], its pages loading BokehJS by the
# resources mode argv[4], and prints "saved", or the class of what stopped it.  On the way, as the
# step argv[5] says, it
#   "kill-after-<n>": kills itself (SIGKILL) once it has written n documents, each to its temporary;
#   "pause": prints "written" once it has written every document, and goes on at a line in;
#   "stop-at-lock": stops itself (SIGSTOP) as soon as it holds the lock of the set;
#   "audited": runs Python code at each audited event (an audit hook, as a tracer installs one);
#   "refuse-move-<n>": an audit hook raises MoveRefused at the n-th "os.rename" event it hears.
SAVER = """
import fcntl, os, pickle, signal, sys
import bokeh.io
import zorbel.analysis.plot
signal.signal(signal.SIGINT, signal.default_int_handler)  # Ctrl-C as in a terminal, whatever the parent ignores
with open(sys.argv[1], "rb") as f:
    result = pickle.load(f)
mode, to, resources, step = sys.argv[2:]
save, written = bokeh.io.save, []
def watched_save(*args, **kwargs):
    saved = save(*args, **kwargs)
    written.append(kwargs["filename"])
    if step == "kill-after-{}".format(len(written)):
        os.kill(os.getpid(), signal.SIGKILL)
    if step == "pause" and len(written) == (5 if mode == "split" else 1):
        print("written", flush=True)
        sys.stdin.readline()
    return saved
bokeh.io.save = watched_save
flock = fcntl.flock
def stopping_flock(fd, operation):
    flock(fd, operation)
    name = os.path.basename(os.readlink("/proc/self/fd/{}".format(fd)))
    if name.startswith(".zorbel-") and name.endswith(".lock"):
        os.kill(os.getpid(), signal.SIGSTOP)
if step == "stop-at-lock":
    fcntl.flock = stopping_flock
if step == "audited":
    sys.addaudithook(lambda event, args: None)
class MoveRefused(Exception):
    pass
moves = []
def refusing(event, args):
    if event == "os.rename":
        moves.append(args)
        if step == "refuse-move-{}".format(len(moves)):
            raise MoveRefused("{} -> {}".format(*args[:2]))
if step.startswith("refuse-move-"):
    sys.addaudithook(refusing)
try:
    result.save_figs(mode=mode, to=to, resources=resources)
    print("saved", flush=True)
except BaseException as e:
    print(type(e).__name__, flush=True)
"""


def saver(pickled, mode, to, resources, step="", env=None):
    """A child process that saves as SAVER says, reading and answering lines."""
    return subprocess.Popen([sys.executable, "-c", SAVER, str(pickled), mode, str(to), resources, step],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)


def saved_by(process, timeout=120):
    """What a SAVER child printed until it ended, its lines, failing the test after `timeout` s."""
    out, _ = process.communicate(timeout=timeout)
    return out.splitlines()


@pytest.fixture
def pickled(result, tmp_path):
    """The result, pickled for children to load."""
    path = tmp_path / "result.pickle"
    path.write_bytes(pickle.dumps(result))
    return path


def report_names(mode, stem="report"):
    return [stem + key + ".html" for key in (SPLIT_SUFFIXES if mode == "split" else [""])]


def loading(page):
    """How the saved `page` loads BokehJS ("cdn", "relative" or "inline": what tells the saves of a
    test apart), checking that the page is whole."""
    text = pathlib.Path(page).read_text(encoding="utf-8")
    assert text.rstrip().endswith("</html>"), page
    sources = re.findall(r'<script[^>]*src="([^"]*)"', text)
    return "inline" if not sources else "cdn" if sources[0].startswith("https://cdn.bokeh.org/") else "relative"


def temporary_prefix(name):
    """How the names of the temporaries of the document `name` start, as saves name them."""
    return ".zorbel-{}-".format(hashlib.sha1(os.fsencode(name)).hexdigest()[:12])


def lock_file(to):
    """The lock file of the set saved as `to`, as saves name it."""
    to = pathlib.Path(to)
    return to.parent / ".zorbel-{}.lock".format(hashlib.sha1(os.fsencode(to.name)).hexdigest()[:16])


def bystanders(folder, name):
    """Files beside the document `name` that its saves must leave, several named like their
    temporaries: a user's file, an earlier version's temporary, a dead save's temporary of another
    document, and names of the document's temporaries that are not files of a save (upper-case
    digits, a symbolic link, a folder, a FIFO).  Returns how to see them unchanged."""
    mine = temporary_prefix(name)
    (folder / "notes.tmp").write_text("a user's notes")
    (folder / ".zorbel-0123456789ab.tmp").write_text("an earlier version's temporary")
    (folder / (temporary_prefix("other.html") + "0123456789ab.tmp")).write_text("another document's")
    (folder / (mine + "0123456789AB.tmp")).write_text("not a save's")
    (folder / (mine + "aaaaaaaaaaaa.tmp")).symlink_to("notes.tmp")
    (folder / (mine + "bbbbbbbbbbbb.tmp")).mkdir()
    os.mkfifo(folder / (mine + "cccccccccccc.tmp"))
    return lambda: {p.name: ("link", os.readlink(p)) if p.is_symlink() else "folder" if p.is_dir() else
                    "fifo" if p.is_fifo() else p.read_bytes() for p in folder.iterdir()
                    if p.name == "notes.tmp" or p.name.startswith(".zorbel-") and p.name.endswith(".tmp")}


@pytest.mark.parametrize("mode, step, kill_at_move, after_kill, left", [
    # killed between its writes and its moves: the earlier report as it was, five temporaries
    ("split", "kill-after-5", None, ["cdn"] * 5, 5),
    ("split", "kill-after-2", None, ["cdn"] * 5, 2),  # among its writes
    ("column", "kill-after-1", None, ["cdn"], 1),
    # killed during its moves: the documents moved before it new, the others old beside their
    # temporaries, and the set's lock file
    ("split", "", 3, ["relative"] * 2 + ["cdn"] * 3, 3),
], ids=["before-its-moves", "among-its-writes", "column", "during-its-moves"])
def test_the_next_save_removes_what_a_killed_save_left(result, pickled, rename_shim, tmp_path, mode, step,
                                                       kill_at_move, after_kill, left):
    # A save killed (kill -9) before its moves left its temporaries, 1.3 MB each, and no later
    # save removed them.
    folder = tmp_path / "reports"
    folder.mkdir()
    to = folder / "report"
    names = report_names(mode)
    result.save_figs(mode=mode, to=to, resources="cdn")  # the earlier report
    unchanged = bystanders(folder, names[0])
    before = unchanged()
    env = preloaded(rename_shim, signal_at=kill_at_move, signal=int(signal.SIGKILL)) if kill_at_move else None
    killed = subprocess.run([sys.executable, "-c", SAVER, str(pickled), mode, str(to), "relative", step], env=env,
                            capture_output=True, text=True, timeout=120)
    assert killed.returncode == -signal.SIGKILL, killed.stdout + killed.stderr
    assert [loading(folder / name) for name in names] == after_kill
    litter = set(unchanged()) - set(before)
    assert len(litter) == left and all(loading(folder / name) == "relative" for name in litter)
    assert lock_file(to).exists() is bool(kill_at_move)

    result.save_figs(mode=mode, to=to)  # inline
    assert [loading(folder / name) for name in names] == ["inline"] * len(names)
    assert unchanged() == before
    assert sorted(p.name for p in folder.iterdir()) == sorted(names + list(before))  # no lock file either


@pytest.mark.parametrize("mode", ["split", "grid"])
def test_a_save_leaves_the_temporaries_of_a_running_save(result, pickled, tmp_path, mode):
    folder = tmp_path / "reports"
    folder.mkdir()
    to = folder / "report"
    names = report_names(mode)
    running = saver(pickled, mode, to, "cdn", "pause")
    try:
        assert answer(running) == "written\n"
        temporaries = {p.name: p.read_bytes() for p in folder.glob(".zorbel-*.tmp")}
        assert len(temporaries) == len(names)
        result.save_figs(mode=mode, to=to)  # to the same name, meanwhile
        assert [loading(folder / name) for name in names] == ["inline"] * len(names)
        assert {p.name: p.read_bytes() for p in folder.glob(".zorbel-*.tmp")} == temporaries
        running.stdin.write("go\n")
        assert saved_by(running) == ["saved"]  # its temporaries were there to move
    finally:
        running.kill()
        running.wait()
    assert sorted(p.name for p in folder.iterdir()) == sorted(names)
    assert [loading(folder / name) for name in names] == ["cdn"] * len(names)


@pytest.mark.parametrize("mode, at", [("split", 1), ("split", 3), ("split", 5), ("grid", 1)])
def test_ctrl_c_during_the_moves_comes_after_them(result, pickled, rename_shim, tmp_path, mode, at):
    # The documents were moved by os.replace, where Python code may run (an audit hook, as a tracer
    # installs one): a Ctrl-C that came among the moves was raised there, and the documents not yet
    # moved stayed old beside the new ones.  `at`: the move before which the Ctrl-C comes.
    folder = tmp_path / "reports"
    folder.mkdir()
    to = folder / "report"
    names = report_names(mode)
    result.save_figs(mode=mode, to=to, resources="cdn")
    out = subprocess.run([sys.executable, "-c", SAVER, str(pickled), mode, str(to), "relative", "audited"],
                         env=preloaded(rename_shim, signal_at=at), capture_output=True, text=True, timeout=120)
    assert out.stdout.splitlines() == ["KeyboardInterrupt"], out.stderr
    assert [loading(folder / name) for name in names] == ["relative"] * len(names)
    assert sorted(p.name for p in folder.iterdir()) == sorted(names)  # no temporary, no lock file


@pytest.mark.parametrize("mode, refused, earlier", [
    ("split", 1, True),
    ("split", 5, True),   # heard of after four others
    ("grid", 1, True),
    ("split", 3, False),  # a new report: nothing at all is written
])
def test_a_move_an_audit_hook_refuses_stops_the_save_as_it_was(result, pickled, tmp_path, mode, refused, earlier):
    # Audit hooks hear of every move before the first is made: a hook that refuses one stops the save
    # with its error, every document as it was and no temporary or lock file left.
    folder = tmp_path / "reports"
    folder.mkdir()
    to = folder / "report"
    if earlier:
        result.save_figs(mode=mode, to=to, resources="cdn")
    before = entries(folder)
    assert len(before) == (0 if not earlier else 5 if mode == "split" else 1)
    out = subprocess.run([sys.executable, "-c", SAVER, str(pickled), mode, str(to), "relative",
                          "refuse-move-{}".format(refused)], capture_output=True, text=True, timeout=120)
    assert out.stdout.splitlines() == ["MoveRefused"], out.stderr
    assert entries(folder) == before


def flocks(inode):
    """The flocks on the file of `inode`, as /proc/locks lists them: (pid, waiting) pairs."""
    found = []
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            waiting = fields[1:2] == ["->"]
            fields = fields[2:7] if waiting else fields[1:6]
            if fields[:1] == ["FLOCK"] and len(fields) == 5 and int(fields[4].rsplit(":", 1)[1]) == inode:
                found.append((int(fields[3]), waiting))
    return found


def wait_for(condition, what, process, timeout=120):
    """Waits until `condition()` holds, or `process` has ended (which fails the test)."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert process.poll() is None, "{} ended before {}: {}".format(process.args[4:], what, process.stdout.read())
        assert time.monotonic() < deadline, "no {} within {} s".format(what, timeout)
        time.sleep(0.02)


def stopped(process):
    with open("/proc/{}/stat".format(process.pid)) as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "T"


@pytest.fixture
def take_set_lock():
    """Takes the lock of the set saved as `to`, as a saver would: returns its file, descriptor and
    inode.  Closed at the end, unless the test closed it."""
    held = []

    def take(to):
        path = lock_file(to)
        fd = os.open(path, os.O_RDWR | os.O_CREAT)
        held.append(fd)
        fcntl.flock(fd, fcntl.LOCK_EX)
        inode = os.fstat(fd).st_ino
        if not os.path.exists("/proc/locks") or (os.getpid(), False) not in flocks(inode):
            pytest.skip("no /proc/locks that lists flocks here")
        return path, fd, inode
    yield take
    for fd in held:
        try:
            os.close(fd)
        except OSError:
            pass


def test_ctrl_c_while_a_save_waits_for_the_lock_keeps_the_earlier_report(result, pickled, tmp_path, take_set_lock):
    folder = tmp_path / "reports"
    folder.mkdir()
    names = report_names("split")
    result.save_figs(mode="split", to=folder / "report", resources="cdn")
    path, _, inode = take_set_lock(folder / "report")
    waiting = saver(pickled, "split", folder / "report", "relative")
    try:
        wait_for(lambda: (waiting.pid, True) in flocks(inode), "waiting on the lock", waiting)
        waiting.send_signal(signal.SIGINT)
        assert saved_by(waiting) == ["KeyboardInterrupt"]
    finally:
        waiting.kill()
        waiting.wait()
    assert [loading(folder / name) for name in names] == ["cdn"] * 5
    assert sorted(p.name for p in folder.iterdir()) == sorted(names + [path.name])  # the holder's lock file stays


def test_a_third_split_save_waits_for_the_one_that_waited_before_it(result, pickled, tmp_path, take_set_lock):
    # Three savers to one name: the first removes the lock file while the second waits on it, and
    # the third, arriving then, locks a new file of that name.  The second, woken on the removed
    # file, must take the new one, not move its documents while the third moves its own.  The test
    # is the first saver; the third stops itself as soon as it holds its lock.
    folder = tmp_path / "reports"
    folder.mkdir()
    names = report_names("split")
    path, first, inode = take_set_lock(folder / "report")
    savers = []
    try:
        second = saver(pickled, "split", folder / "report", "cdn")
        savers.append(second)
        wait_for(lambda: (second.pid, True) in flocks(inode), "waiting on the lock", second)
        path.unlink()
        third = saver(pickled, "split", folder / "report", "relative", "stop-at-lock")
        savers.append(third)
        wait_for(lambda: stopped(third), "stopping with its lock", third)
        renewed = os.stat(path).st_ino
        assert (third.pid, False) in flocks(renewed)
        os.close(first)  # the first saver is done
        deadline = time.monotonic() + 120
        while second.poll() is None and (second.pid, True) not in flocks(renewed):
            assert time.monotonic() < deadline, "the second saver neither waits on the new lock nor ends"
            time.sleep(0.02)
        assert second.poll() is None, "the second saver moved its documents while the third held the lock"
        assert not any(p.name.endswith(".html") for p in folder.iterdir())
        third.send_signal(signal.SIGCONT)
        assert saved_by(third) == ["saved"]
        assert saved_by(second) == ["saved"]
    finally:
        for process in savers:
            process.kill()
            process.wait()
    assert sorted(p.name for p in folder.iterdir()) == sorted(names)
    assert [loading(folder / name) for name in names] == ["cdn"] * 5  # the second's, moved last


def saved_layout(page):
    """The attributes of a saved document's root model (the layout) and of its figures, as the page
    carries them."""
    text = pathlib.Path(page).read_text(encoding="utf-8")
    (docs,) = re.findall(r'<script type="application/json" id="[^"]*">\s*(.*?)\s*</script>', text, re.S)
    ((root,),) = [doc["roots"] for doc in json.loads(docs).values()]
    figures = []

    def walk(node):
        if isinstance(node, dict):
            if node.get("name") == "Figure" and "attributes" in node:
                figures.append(node["attributes"])
            for value in node.values():
                walk(value)
        elif isinstance(node, list):
            for value in node:
                walk(value)
    walk(root)
    return root["attributes"], figures


@pytest.mark.parametrize("mode, kwargs", [("column", {"width": 700}), ("grid", {"width": 700, "ncols": 3})])
def test_a_callers_width_stays_in_the_saved_page(result, tmp_path, mode, kwargs):
    # A width alone keeps the caller's layout, as a sizing_mode or a height does: the column is that
    # wide (a grid hands the width to each chart), and the charts are as built, not fitted to the page.
    result.save_figs(mode=mode, to=tmp_path / "report.html", resources="cdn", **kwargs)
    layout, figures = saved_layout(tmp_path / "report.html")
    assert layout["sizing_mode"] == "stretch_both"
    if mode == "column":
        assert layout["width"] == 700
    assert [(f["sizing_mode"], f.get("width", 600), f["height"]) for f in figures] == \
        [("scale_width", 700 if mode == "grid" else 600, 300)] * 5


@pytest.mark.parametrize("mode, files", [
    ("split", ["study{}.html".format(s) for s in SPLIT_SUFFIXES]),  # each chart its own document
    ("grid", ["study.html"]),
])
def test_draw_outside_jupyter_writes_documents_bokeh_names(result, chromium, tmp_path, monkeypatch, mode, files):
    # show('split') wrote all five charts into one document, each over the last.
    monkeypatch.setattr(plimvox, "USE_JUPYTER_NOTEBOOK", False)
    result.show(mode)
    assert sorted(p.name for p in tmp_path.glob("*.html")) == sorted(files)
    titles = []
    for name in files:
        chromium.check(tmp_path / name, tmp_path, figures=1 if mode == "split" else 5)
        titles += list(chromium.figure_texts())
    assert sorted(titles) == sorted(["IC 变化图", "IC衰减率", "IC 行业分布", "分组累积收益分析", "分组换手率"])


CDN_SCRIPT = 'src="https://cdn.bokeh.org/bokeh/release/bokeh-'


@pytest.mark.parametrize("setting, keyword, inline", [
    (None, {}, True),                          # the default: inline
    ("cdn", {}, False),                        # bokeh's own setting, when the user made one
    ("inline", {"resources": "cdn"}, False),   # the keyword wins over the setting
    ("cdn", {"resources": INLINE}, True),      # a Resources object too
])
def test_the_user_chooses_how_bokehjs_is_included(result, tmp_path, monkeypatch, setting, keyword, inline):
    if setting:
        monkeypatch.setenv("BOKEH_RESOURCES", setting)
    result.save_figs(mode="column", to=tmp_path / "report.html", **keyword)
    text = (tmp_path / "report.html").read_text(encoding="utf-8")
    assert (CDN_SCRIPT in text) is not inline
    assert (len(text) > 1_000_000) is inline  # BokehJS itself is over a megabyte


@pytest.mark.parametrize("setting, keyword, mode, components", [
    (None, {}, "inline", ["bokeh"]),  # by default only the core of BokehJS, all the charts use
    ("cdn", {}, "cdn", None),
    ("inline", {}, "inline", None),  # chosen by the user: as bokeh makes it
    (None, {"resources": "cdn"}, "cdn", None),
])
def test_notebook_output_carries_bokehjs(result, bokeh_calls, monkeypatch, setting, keyword, mode, components):
    monkeypatch.setattr(plimvox, "USE_JUPYTER_NOTEBOOK", True)
    if setting:
        monkeypatch.setenv("BOKEH_RESOURCES", setting)
    result.show(**keyword)
    (notebook,) = [c for c in bokeh_calls if c[0] == "output_notebook"]
    resources = notebook[2]["resources"]
    assert resources.mode == mode
    if components is not None:
        assert resources.components == components
    else:
        assert "bokeh-widgets" in resources.components
    assert "resources" not in bokeh_calls[-2][2]  # no layout keyword


@pytest.mark.parametrize("resources, error, message", [
    ("offline", ValueError, "wrong value for 'mode' parameter"),
    # "'int' object has no attribute 'endswith'"
    (5, TypeError, "save_analysis_figs: resources must be a bokeh resources mode (such as 'cdn') or a Resources "
                   "object, got int 5"),
])
def test_bad_resources_are_refused_before_any_output(result, bokeh_calls, tmp_path, resources, error, message):
    with pytest.raises(error, match=re.escape(message)):
        result.save_figs(to=tmp_path / "report", resources=resources)
    assert bokeh_calls == [] and not list(tmp_path.iterdir())


@pytest.fixture(scope="module")
def edge_results(frame):
    """Results with little to draw: one analysis date, a constant factor (every IC NaN) and an
    all-NaN factor (no date processed, no IC at all)."""
    constant = frame.iloc[:40].copy()
    constant.loc[:, :] = 1.0
    nothing = frame.iloc[:10].copy()
    nothing.loc[:, :] = np.nan
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")  # scipy's on constant input and on a single IC
        return {"one date": analyse(frame.iloc[:2]), "constant": analyse(constant), "nothing": analyse(nothing)}


@pytest.mark.parametrize("name, no_data", [
    ("one date", {"分组换手率"}),  # no turnover without a previous date
    ("constant", {"IC 变化图", "IC衰减率", "IC 行业分布"}),
])
def test_edge_results_render(edge_results, chromium, tmp_path, name, no_data):
    # They drew blank boxes without axes, an axis reading "999000us", an invisible bar and an empty
    # line chart, with "could not set initial ranges" on the console.
    edge_results[name].save_figs(mode="grid", to=tmp_path / "report")
    chromium.check(tmp_path / "report.html", tmp_path, figures=5)  # no console warning either
    texts = chromium.figure_texts()
    assert {title for title, labels in texts.items() if labels == ["无数据"]} == no_data
    ticks = chromium.axis_labels("IC 变化图")["x"]
    assert ticks and not [t for t in ticks if t.endswith("s")], ticks  # dates, not microseconds


def test_a_result_with_nothing_to_draw_is_refused(edge_results, bokeh_calls, monkeypatch, tmp_path):
    nothing = edge_results["nothing"]
    assert len(nothing.ic) == 0
    message = "nothing to draw: the analysis processed no date (its IC series is empty)"
    monkeypatch.chdir(tmp_path)
    for call in (nothing.show, nothing.save_figs, lambda: nothing.draw("split")):
        with pytest.raises(ZorbelUserException, match=re.escape(message)):
            call()
    assert bokeh_calls == [] and not list(tmp_path.iterdir())  # before bokeh and before any file
