"""The chart module's shared pieces: the figure factory, `_ensure_column`, the constants and the
import itself."""
import os
import subprocess
import sys

import bokeh
import pandas as pd
import pytest

import zorbel.analysis.plot as plot


def test_module_names_and_constants():
    assert plot.TOOLS == "hover, save, pan, box_zoom, reset, wheel_zoom"
    assert list(plot.MARKET_CAP_LABELS.items()) == [
        ("smallest", "超小型"), ("small", "小型"), ("medium", "中型"), ("large", "大型"), ("largest", "超大型")]
    assert plot.HEATMAP_COLORS == ["#313695", "#4575b4", "#74add1", "#abd9e9", "#e0f3f8", "#ffffbf",
                                   "#fee090", "#fdae61", "#f46d43", "#d73027", "#a50026"]
    builders = ["factor_distribute", "factor_correlation", "factor_industry_distribute",
                "factor_market_cap_distribute", "ic_series", "ic_heatmap", "ic_histogram",
                "ic_industry_distribute", "ic_decay", "quantile_factor_returns",
                "top_bottom_spread_returns", "quantile_turnover"]
    for name in builders:
        assert callable(getattr(plot, name)), name
    assert plot.bokeh is bokeh and plot.wexmoor.__name__ == "wexmoor"


def test_figure_factory_adds_the_sizing_keyword():
    fig = plot._figure(title="标题", tools=plot.TOOLS)
    assert fig.sizing_mode == "scale_width"  # bokeh 3 is past 0.12.10
    assert fig.title.text == "标题"
    # TOOLS is parsed by bokeh into its six tools, hover first.
    assert [type(t).__name__ for t in fig.tools] == [
        "HoverTool", "SaveTool", "PanTool", "BoxZoomTool", "ResetTool", "WheelZoomTool"]
    with pytest.raises(TypeError, match="multiple values for keyword argument 'sizing_mode'"):
        plot._figure(title="x", sizing_mode="fixed")
    with pytest.raises(AttributeError):  # bokeh's own error for an unknown keyword passes through
        plot._figure(no_such_keyword=1)


def test_builders_take_python_arguments():
    with pytest.raises(TypeError, match=r"ic_series\(\) takes exactly 1 positional argument \(0 given\)"):
        plot.ic_series()
    with pytest.raises(TypeError, match="at most 2 positional arguments"):
        plot.quantile_factor_returns(pd.DataFrame(), None, 1)
    fig = plot.ic_industry_distribute(title="行业", distribute=pd.Series([0.1], index=["银行"]))
    assert fig.title.text == "行业"


def test_ensure_column_plain_frame_is_renamed_in_place():
    df = pd.DataFrame({"a": [1, 2]}, index=pd.Index([3, 4], name="date"))
    assert plot._ensure_column(df) is df
    assert df.index.name == "index"


def test_ensure_column_categorical_columns_make_a_copy():
    df = pd.DataFrame([[1, 2]], columns=pd.CategoricalIndex(["small", "large"]), index=pd.Index([0], name="x"))
    out = plot._ensure_column(df)
    assert out is not df
    assert type(out.columns) is not pd.CategoricalIndex and list(out.columns) == ["small", "large"]
    assert out.index.name == "index"
    assert isinstance(df.columns, pd.CategoricalIndex) and df.index.name == "x"


def test_ensure_column_leaves_the_source_of_a_transposed_table_alone():
    # A transposed table shares its row index with the source's columns: naming it must not rename
    # the caller's columns.
    source = pd.DataFrame([[1.0, 2.0]], index=["q0"], columns=pd.Index(["a", "b"], name="dates"))
    out = plot._ensure_column(source.T)
    assert out.index.name == "index"
    assert source.columns.name == "dates"


def run_python(code, env=None):
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_releases_before_0_12_10_get_responsive():
    # The keyword is chosen once, at import, from the release numbers (10 above 9).
    code = """
import bokeh
bokeh.__version__ = "0.12.9"
import zorbel.analysis.plot as plot
plot.figure = lambda *args, **kwargs: kwargs
print(sorted(plot._figure(title="t").items()))
try:
    plot._figure(responsive=False)
except TypeError as e:
    print(e)
"""
    assert run_python(code).splitlines() == [
        "[('responsive', True), ('title', 't')]",
        "figure() got multiple values for keyword argument 'responsive'"]


def test_import_needs_no_display():
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    assert "hover" in run_python("import zorbel.analysis.plot as p; print(p.TOOLS)", env)
