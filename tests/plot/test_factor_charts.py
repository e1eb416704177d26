"""The factor value charts: the box plot per date, the autocorrelation bars, the industry means and
the market-cap lines."""
import numpy as np
import pandas as pd
import pytest
from bokeh.models import HoverTool
from bokeh.palettes import Set1_5

import chart_twins
import zorbel.analysis.plot as plot
from charts import (DAY_MS, assert_common_style, assert_date_axis, column, glyphs, hover, legend_labels, ms,
                    renderers)

FIVE_DAYS = pd.date_range("2021-03-01", periods=5, freq="D")


# ---------------------------------------------------------------- factor_distribute

def box_source(fig):
    return renderers(fig, "VBar")[0].data_source.data


def outliers(fig):
    (dots,) = renderers(fig, "Scatter")
    return list(dots.data_source.data["x"]), list(dots.data_source.data["y"])


def test_box_plot_quartiles_and_fences_match_pandas():
    rng = np.random.default_rng(2)
    values = rng.standard_t(3, (40, 300))
    values[rng.random(values.shape) < 0.1] = np.nan
    values[7] = np.nan                                   # a date without values
    frame = pd.DataFrame(values, index=pd.bdate_range("2020-01-01", periods=40))
    fig = plot.factor_distribute(frame)
    data = box_source(fig)
    want, want_x, want_y = chart_twins.box_plot(frame)
    for name, values in want.items():
        np.testing.assert_array_equal(np.asarray(data[name]), values.values, err_msg=name)
    assert list(data["index"]) == list(frame.index)
    # The outliers, date by date and within a date in column order, as the masked frame gives them.
    xs, ys = outliers(fig)
    assert xs == want_x and ys == want_y
    assert frame.index[7] not in xs and np.isnan(data["q2"][7])


def test_box_plot_edges_of_the_fences():
    # Date 1: quartiles 2, 3, 4 and fences 7 and -1: 7 and -1 lie on them and are no outliers,
    # -2.5 and 10 are (in column order).  Date 2: no outlier adds no circle.
    frame = pd.DataFrame([[7, 2, np.nan, 3, 4, 2, 3, 4, -2.5, 3, -1, 4, 2, 10],
                          [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14]],
                         index=FIVE_DAYS[:2], dtype=float)
    xs, ys = outliers(plot.factor_distribute(frame))
    assert ys == [-2.5, 10.0] and xs == [FIVE_DAYS[0]] * 2


def test_box_plot_glyphs_and_widths():
    frame = pd.DataFrame(np.arange(25.0).reshape(5, 5), index=FIVE_DAYS)
    fig = plot.factor_distribute(frame)
    assert fig.title.text == "因子分布箱形图"
    upper_box, lower_box = glyphs(fig, "VBar")
    assert upper_box.width == pytest.approx(0.56 * DAY_MS)  # 0.7 x 4 days / 5 dates
    assert (upper_box.top, upper_box.bottom, upper_box.fill_color) == ("q3", "q2", "#E08E79")
    assert (lower_box.top, lower_box.bottom, lower_box.fill_color) == ("q2", "q1", "#3B8686")
    whiskers = glyphs(fig, "Segment")
    assert [(s.y0, s.y1) for s in whiskers] == [("upper", "q3"), ("lower", "q1")]
    caps = glyphs(fig, "Rect")
    assert [c.y for c in caps] == ["lower", "upper"]
    assert all(c.width == pytest.approx(0.28 * DAY_MS) and c.height == 0.01 for c in caps)
    (dots,) = glyphs(fig, "Scatter")
    assert (dots.marker, dots.size, dots.fill_color, dots.fill_alpha) == ("circle", 6, "#F38630", 0.6)
    assert not [t for t in fig.tools if isinstance(t, HoverTool)]  # bokeh's default tools, no hover
    assert all(g.grid_line_width == 2 for g in fig.grid)
    assert_date_axis(fig)
    assert_common_style(fig, xgrid=False, legend=False)

    with pytest.raises(IndexError):
        plot.factor_distribute(frame.iloc[:0])


# ---------------------------------------------------------------- factor_correlation

@pytest.mark.parametrize("corr", [[0.9, 0.7, 0.4], np.array([0.5, -0.2]), pd.Series([0.8], index=[7])])
def test_factor_correlation_positions_and_fixed_range(corr):
    fig = plot.factor_correlation(corr)
    assert fig.title.text == "因子自相关性"
    (bars,) = renderers(fig, "VBar")
    assert list(column(bars, "index")) == list(range(len(corr)))
    np.testing.assert_array_equal(column(bars, "correlation"), np.array(corr))
    assert (fig.y_range.start, fig.y_range.end) == (0, 1.1)
    assert (bars.glyph.fill_color, bars.glyph.width, bars.glyph.fill_alpha) == ("#3B8686", 0.5, 0.7)
    assert hover(fig).tooltips == [("滞后期数", "@index"), ("自相关系数", "@correlation{0.0000}")]
    assert_common_style(fig, xgrid=False, legend=False)


# ---------------------------------------------------------------- factor_industry_distribute

def test_factor_industry_means_keep_input_order():
    names = ["电子", "银行", "医药生物"]
    distribute = pd.DataFrame([[1.0, 3.0, np.nan], [np.nan, np.nan, np.nan], [-1.0, 0.5, 2.0]], index=names)
    fig = plot.factor_industry_distribute(distribute, "因子行业分布")
    assert fig.title.text == "因子行业分布"
    assert list(fig.x_range.factors) == names
    (bars,) = renderers(fig, "VBar")
    np.testing.assert_array_equal(column(bars, "value"), [2.0, np.nan, 0.5])
    assert (bars.glyph.fill_color, bars.glyph.width, bars.glyph.fill_alpha) == ("firebrick", 0.4, 0.7)
    assert fig.xaxis[0].major_label_orientation == pytest.approx(np.pi / 2)
    assert hover(fig).tooltips == [("申万一级", "@industry"), ("因子值", "@value{0.0000}")]
    assert_common_style(fig, xgrid=False, legend=False)


# ---------------------------------------------------------------- factor_market_cap_distribute

def cap_table(keys, dates=FIVE_DAYS):
    values = np.arange(len(keys) * len(dates), dtype=float).reshape(len(keys), len(dates)) / 100
    return pd.DataFrame(values, index=keys, columns=dates)


def test_market_cap_lines_follow_row_position():
    table = cap_table(["largest", "smallest"])
    fig = plot.factor_market_cap_distribute(table, "市值分布")
    assert fig.title.text == "市值分布"
    lines = glyphs(fig, "Line")
    assert [(g.y, g.line_color) for g in lines] == [("largest", Set1_5[0]), ("smallest", Set1_5[1])]
    assert legend_labels(fig) == ["超大型", "超小型"]
    h = hover(fig)
    assert h.formatters == {"@index": "datetime"}
    assert h.tooltips == [("日期", "@index{%Y-%m-%d}"), ("超大型", "@largest{0.0000}"), ("超小型", "@smallest{0.0000}")]
    source = renderers(fig, "Line")[0]
    assert list(source.data_source.data) == ["index", "largest", "smallest", "strip_from", "strip_to"]
    assert ms(column(source, "index")).tolist() == ms(FIVE_DAYS).tolist()
    np.testing.assert_array_equal(column(source, "smallest"), table.loc["smallest"].values)
    assert_date_axis(fig)
    assert_common_style(fig, xgrid=True, legend=True)


def test_market_cap_categorical_rows_and_limits():
    table = cap_table(pd.CategoricalIndex(["small", "medium", "large"]))
    table.columns.name = "date"
    fig = plot.factor_market_cap_distribute(table, "t")
    assert legend_labels(fig) == ["小型", "中型", "大型"]
    assert [g.line_color for g in glyphs(fig, "Line")] == list(Set1_5[:3])
    assert table.columns.name == "date"  # the caller's frame keeps its names
    with pytest.raises(KeyError):
        plot.factor_market_cap_distribute(cap_table(["small", "tiny"]), "t")
    with pytest.raises(IndexError):
        plot.factor_market_cap_distribute(cap_table(["smallest", "small", "medium", "large", "largest", "small"]), "t")
