"""Drawing and saving an analysis result: the five charts, the three layouts, the file names, the
argument checks made before bokeh is imported, the Jupyter probe, and the saved documents opened in
headless Chromium."""
import os
import subprocess
import sys

import bokeh.io
import bokeh.layouts
import bokeh.plotting
import pytest
import wexmoor

from browser import chromium  # noqa: F401  (fixture)
from zorbel import RANK, REF, Factor
from zorbel.analysis import Sondrel, factor_analysis, plimvox
from zorbel.analysis import plot
from zorbel.engine_v2 import execute_factor
from zorbel.exception import InvalidArgument

SPLIT_SUFFIXES = ["_ic", "_ic_decay", "_ic_industry_distribute", "_quantile_factor_returns", "_quantile_turnover"]


@pytest.fixture(scope="module")
def result():
    """A five-day reversal of every stock of the tiny sample market, tested day by day."""
    ids = list(wexmoor.all_instruments("CS")["order_book_id"])
    close = Factor("close")
    frame = execute_factor(RANK(1 - close / REF(close, 5)), ids, "2019-03-01", "2020-12-31")
    return factor_analysis(frame, Sondrel(), 1, benchmark="000300.XSHG")


@pytest.fixture
def bokeh_calls(monkeypatch):
    """bokeh's output functions and layouts replaced by recorders: (name, args, kwargs) per call;
    a layout returns its own record, so what is shown can be traced back to it."""
    calls = []

    def recorder(name):
        def record(*args, **kwargs):
            calls.append((name, args, kwargs))
            return (name, args, kwargs)
        return record

    for module, name in [(bokeh.io, "reset_output"), (bokeh.io, "output_notebook"), (bokeh.io, "output_file"),
                         (bokeh.plotting, "show"), (bokeh.layouts, "column"), (bokeh.layouts, "gridplot")]:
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


@pytest.mark.parametrize("mode, kwargs, jupyter, layout, config", [
    ("column", {}, False, "column", {"sizing_mode": "stretch_both"}),
    # every keyword goes to the layout, notebook=False included: it selects nothing
    ("column", {"notebook": False}, True, "column", {"sizing_mode": "stretch_both", "notebook": False}),
    ("grid", {}, True, "gridplot", {"sizing_mode": "stretch_both", "ncols": 2}),
    ("grid", {"ncols": 3, "sizing_mode": "fixed"}, False, "gridplot", {"sizing_mode": "fixed", "ncols": 3}),
    ("split", {"sizing_mode": "fixed"}, True, None, None),  # layout keywords are accepted and ignored
])
def test_draw_layouts_and_target(result, expected_charts, bokeh_calls, monkeypatch, mode, kwargs, jupyter, layout,
                                 config):
    monkeypatch.setattr(plimvox, "USE_JUPYTER_NOTEBOOK", jupyter)
    assert result.show(mode, **kwargs) is None
    names = [c[0] for c in bokeh_calls]
    opening = ["reset_output"] + (["output_notebook"] if jupyter else [])
    assert names[:len(opening)] == opening
    if layout is None:
        assert names[len(opening):] == ["show"] * 5
        shown = [c[1][0] for c in bokeh_calls[len(opening):]]
    else:
        assert names[len(opening):] == [layout, "show"]
        made, show = bokeh_calls[len(opening):]
        assert show[1] == (made,) and made[2] == config and len(made[1]) == 1
        shown = made[1][0]
    assert outline(shown) == expected_charts
    assert expected_charts[2][0] == "IC 行业分布"


def test_draw_and_save_defaults(result, bokeh_calls, monkeypatch, tmp_path):
    monkeypatch.setattr(plimvox, "USE_JUPYTER_NOTEBOOK", False)
    plimvox.draw_analysis_result(result)  # column mode
    assert [c[0] for c in bokeh_calls] == ["reset_output", "column", "show"]
    del bokeh_calls[:]
    monkeypatch.chdir(tmp_path)
    result.save_figs()  # split mode, factor_analysis_*.html, no browser
    files = [c[1][0] for c in bokeh_calls if c[0] == "output_file"]
    assert files == ["factor_analysis{}.html".format(s) for s in SPLIT_SUFFIXES]
    assert {c[2]["browser"] for c in bokeh_calls if c[0] == "show"} == {"none"}
    del bokeh_calls[:]
    result.save_figs(mode="column", silent=False)  # opened with bokeh's default browser
    assert [c[0] for c in bokeh_calls] == ["reset_output", "column", "output_file", "show"]
    assert bokeh_calls[-1][2] == {"browser": None}


@pytest.mark.parametrize("mode, to, written", [
    ("split", "out.html", ["out{}.html".format(s) for s in SPLIT_SUFFIXES]),
    ("split", "sub/out", ["sub/out{}.html".format(s) for s in SPLIT_SUFFIXES]),
    ("column", "result.html", ["result.html"]),
    ("column", "result.HTML", ["result.HTML.html"]),  # only a lower-case ".html" comes off
    ("grid", "report.html.html", ["report.html.html"]),  # one of them
    ("grid", "factor_analysis", ["factor_analysis.html"]),
])
def test_saved_file_names(result, tmp_path, monkeypatch, mode, to, written):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sub").mkdir()
    result.save_figs(mode=mode, to=to)
    assert sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*.html*")) == sorted(written)


@pytest.mark.parametrize("call, message", [
    (lambda r: r.show(False), "Invalid mode False, support [split/column/grid] only."),
    (lambda r: r.draw("row"), "Invalid mode row, support [split/column/grid] only."),
    (lambda r: r.save_figs(mode="rows", filetype="png"), "Invalid mode rows, support [split/column/grid] only."),
    (lambda r: r.save_figs(filetype="png"), "Invalid filetype png, support [html] only."),
    (lambda r: r.save_figs("grid", filetype="HTML"), "Invalid filetype HTML, support [html] only."),
])
def test_bad_arguments_are_refused_before_bokeh_is_imported(result, monkeypatch, call, message):
    monkeypatch.setitem(sys.modules, "bokeh.io", None)  # `import bokeh.io` fails from here on
    with pytest.raises(InvalidArgument) as err:
        call(result)
    assert str(err.value) == message
    with pytest.raises(ImportError):  # good arguments reach the import
        result.save_figs(mode="grid")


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


@pytest.mark.parametrize("mode, figures", [("split", 1), ("column", 5), ("grid", 5)])
def test_saved_documents_render(result, chromium, tmp_path, monkeypatch, mode, figures):
    # bokeh's output_file documents load BokehJS from its CDN by default; the browser here is
    # offline, so bokeh's own setting selects inline resources for the test's documents.
    monkeypatch.setenv("BOKEH_RESOURCES", "inline")
    result.save_figs(mode=mode, to=str(tmp_path / "report.html"))
    pages = sorted(tmp_path.glob("report*.html"))
    assert len(pages) == (5 if mode == "split" else 1)
    for page in pages:
        chromium.check(page, tmp_path, figures=figures)
