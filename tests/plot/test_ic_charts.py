"""The IC charts: the IC series, its decay, its industry bars, its histogram and its heat map."""
import numpy as np
import pandas as pd
import pytest
from bokeh.models import BasicTicker, ColorBar, HoverTool, LinearColorMapper, PrintfTickFormatter, Span
from bokeh.palettes import Spectral6

import chart_twins
import zorbel.analysis.plot as plot
from charts import DAY_MS, assert_common_style, assert_date_axis, column, glyphs, hover, legend_labels, renderers


def ic_values(n, seed=1):
    return np.random.default_rng(seed).normal(0.02, 0.05, n)


# ---------------------------------------------------------------- ic_series

def test_ic_series_bars_rolling_line_and_hover():
    dates = pd.bdate_range("2019-01-02", periods=30)
    series = pd.Series(ic_values(30), index=dates)
    series.iloc[20] = np.nan
    fig = plot.ic_series(series)
    assert fig.title.text == "IC 变化图"
    (bars,) = renderers(fig, "VBar")
    np.testing.assert_array_equal(column(bars, "value"), series.values)
    rolling = column(bars, "rolling")
    np.testing.assert_array_equal(rolling, series.rolling(window=12).mean().values)
    assert np.isnan(rolling[:11]).all() and np.isnan(rolling[20:]).all() and not np.isnan(rolling[11:20]).any()
    # 0.8 x the span of the dates / the number of dates
    span = (dates[-1] - dates[0]).total_seconds() * 1000
    assert bars.glyph.width == pytest.approx(0.8 * span / 30)
    assert bars.glyph.bottom == 0
    (line,) = glyphs(fig, "Line")
    assert line.y == "rolling" and line.line_color == "firebrick" and line.line_width == 2
    assert legend_labels(fig) == ["IC", "滚动IC(n=12)"]
    h = hover(fig)
    assert h.formatters == {"@date": "datetime"}
    assert h.tooltips == [("日期", "@date{%Y-%m-%d}"), ("IC", "@value{0.0000}"), ("滚动IC", "@rolling{0.0000}")]
    assert_date_axis(fig)
    assert_common_style(fig, xgrid=True, legend=True)


def test_ic_series_short_and_empty():
    dates = pd.bdate_range("2019-01-02", periods=5)
    fig = plot.ic_series(pd.Series(ic_values(5), index=dates))
    assert np.isnan(column(renderers(fig, "VBar")[0], "rolling")).all()  # under 12 values: bars only
    with pytest.raises(IndexError):
        plot.ic_series(pd.Series([], index=pd.DatetimeIndex([]), dtype=float))


# ---------------------------------------------------------------- ic_decay

def test_ic_decay_bars_stand_at_lag_plus_one():
    lags = [3, 1, 0, 2] + list(range(4, 20))
    decay = pd.Series([0.1 * k for k in lags], index=lags)  # the value of lag k is k / 10
    fig = plot.ic_decay(decay)
    assert fig.title.text == "IC衰减率"
    (bars,) = renderers(fig, "VBar")
    period, value = column(bars, "period"), column(bars, "value")
    assert sorted(period) == list(range(1, 21))
    np.testing.assert_allclose(value, (period - 1) * 0.1)
    assert bars.glyph.width == 0.5 and bars.glyph.fill_color == "purple"
    assert hover(fig).tooltips == [("滞后期数", "@period"), ("衰减率", "@value{0.0000}")]
    assert_common_style(fig, xgrid=False, legend=False)


# ---------------------------------------------------------------- ic_industry_distribute

def test_ic_industry_bars_keep_input_order():
    names = ["银行", "非银金融", "食品饮料", "电子"]
    distribute = pd.Series([0.05, np.nan, -0.02, 0.01], index=names)
    fig = plot.ic_industry_distribute(distribute, "IC 行业分布")
    assert fig.title.text == "IC 行业分布"
    assert list(fig.x_range.factors) == names
    (bars,) = renderers(fig, "VBar")
    assert list(column(bars, "industry")) == names
    np.testing.assert_array_equal(column(bars, "value"), distribute.values)  # NaN: a category, no bar
    assert bars.glyph.width == 0.4 and bars.glyph.fill_color == "firebrick" and bars.glyph.fill_alpha == 0.7
    assert fig.xaxis[0].major_label_orientation == pytest.approx(np.pi / 2)
    assert hover(fig).tooltips == [("申万一级", "@industry"), ("IC", "@value{0.0000}")]
    assert_common_style(fig, xgrid=True, legend=False)


@pytest.mark.parametrize("builder, values", [
    (lambda values: plot.ic_industry_distribute(pd.Series(values, index=INDUSTRIES), "t"), [0.05, np.nan, 0.0, np.nan]),
    (lambda values: plot.factor_industry_distribute(pd.DataFrame({"a": values, "b": values}, index=INDUSTRIES), "t"),
     [1.5, np.nan, 0.0, np.nan]),
])
def test_an_industry_without_a_value_says_so(builder, values):
    # An industry whose IC is NaN was an empty place, the look of an IC of 0: "无数据" stands upright
    # on its zero line.  The hover answers the bars, whose source holds the values.
    fig = builder(values)
    (bars,) = renderers(fig, "VBar")
    (marks,) = renderers(fig, "Text")
    assert list(column(marks, "industry")) == ["非银金融", "电子"]
    assert list(column(marks, "text")) == ["无数据", "无数据"] and list(column(marks, "y")) == [0, 0]
    assert marks.glyph.angle == pytest.approx(np.pi / 2)
    assert hover(fig).renderers == [bars]
    # Every industry with a value (0 included) has its bar and no mark; without any value the chart
    # says "无数据" once, in its middle.
    assert not renderers(builder([0.05, 0.01, 0.0, -0.02]), "Text")
    assert not renderers(builder([np.nan] * 4), "Text")


INDUSTRIES = ["银行", "非银金融", "食品饮料", "电子"]


# ---------------------------------------------------------------- ic_histogram

def histogram_sources(fig):
    (quad,) = renderers(fig, "Quad")
    (curve,) = renderers(fig, "Line")
    return quad, curve


@pytest.mark.parametrize("values", [
    ic_values(250),
    np.r_[ic_values(40), [np.nan] * 5, 0.3],                 # NaN left out, one far value
    np.round(ic_values(500, seed=3), 2),                      # many ties on bin edges
    np.r_[np.full(30, 0.01), ic_values(3)],                   # zero IQR: the width is not Freedman-Diaconis'
])
def test_ic_histogram_matches_numpy(values):
    series = pd.Series(values)
    fig = plot.ic_histogram(series)
    quad, curve = histogram_sources(fig)
    hist, edges, x, pdf = chart_twins.histogram(series)
    np.testing.assert_array_equal(column(quad, "hist"), hist)
    np.testing.assert_array_equal(column(quad, "left"), edges[:-1])
    np.testing.assert_array_equal(column(quad, "right"), edges[1:])
    np.testing.assert_array_equal(column(quad, "bottom"), np.zeros(len(hist)))
    assert list(quad.data_source.data["interval"]) == [(round(a, 3), round(b, 3)) for a, b in zip(edges[:-1], edges[1:])]
    np.testing.assert_array_equal(column(curve, "x"), x)
    np.testing.assert_allclose(column(curve, "pdf"), pdf, rtol=1e-13)
    # The hover's "PDF" of a bin: the fitted density at the bin's centre.
    mu, sigma = series.mean(), series.std()
    np.testing.assert_allclose(column(quad, "point"), chart_twins.normal_pdf((edges[:-1] + edges[1:]) / 2, mu, sigma),
                               rtol=1e-13)
    assert fig.title.text == "IC频率分布图(mu={:.2f}, sigma={:.2f})".format(mu, sigma)
    (span,) = [a for a in fig.center if isinstance(a, Span)]
    assert span.location == mu and span.dimension == "height" and span.line_dash == [6]
    assert (span.line_color, span.line_width) == ("white", 3)


def test_ic_histogram_glyphs_tools_and_style():
    fig = plot.ic_histogram(pd.Series(ic_values(60)))
    quad, curve = histogram_sources(fig)
    assert quad.glyph.fill_color == Spectral6[-2] and quad.glyph.line_color == "firebrick"
    assert quad.glyph.fill_alpha == 0.7
    assert (curve.glyph.line_color, curve.glyph.line_width, curve.glyph.line_alpha) == ("purple", 2, 0.7)
    # bokeh's default tools plus the histogram's own hover tool, over the bars only: the curve's
    # source has none of the bars' columns (it showed "(???)", "???", "???")
    hovers = [t for t in fig.tools if isinstance(t, HoverTool)]
    assert len(hovers) == 1 and len(fig.tools) == 7
    assert hovers[0].tooltips == [("IC", "(@interval)"), ("PDF", "@point{0.000}"), ("频率", "@hist{0.0000}")]
    assert hovers[0].renderers == [quad]
    assert_common_style(fig, xgrid=False, legend=False)


def test_ic_histogram_one_value_and_no_value():
    one = plot.ic_histogram(pd.Series([np.nan, 0.04, np.nan]))
    assert one.title.text == "IC频率分布图(mu=0.04, sigma=nan)"
    assert np.isnan(column(histogram_sources(one)[1], "pdf")).all()
    assert len([a for a in one.center if isinstance(a, Span)]) == 1

    none = plot.ic_histogram(pd.Series([np.nan, np.nan]))
    assert none.title.text == "IC频率分布图(mu=nan, sigma=nan)"
    assert not [a for a in none.center if isinstance(a, Span)]

    with pytest.raises(ValueError, match="not finite"):
        plot.ic_histogram(pd.Series([0.1, np.inf]))


# ---------------------------------------------------------------- ic_heatmap

def heat_source(fig):
    (cells,) = renderers(fig, "Rect")
    data = cells.data_source.data
    return cells, list(zip(data["year"], data["month"])), np.asarray(data["ic"])


def test_ic_heatmap_months_years_and_cells():
    # Months 2 and 10 in 2019, 1 and 2 in 2020 (month 10 of 2020 and month 1 of 2019 have no date);
    # 2020-02 holds only NaN.
    dates = pd.to_datetime(["2019-02-01", "2019-02-15", "2019-10-08", "2020-01-06", "2020-02-03", "2020-02-04"])
    series = pd.Series([0.01, 0.03, -0.02, 0.05, np.nan, np.nan], index=dates)
    fig = plot.ic_heatmap(series)
    cells, keys, ic = heat_source(fig)
    assert keys == [("2019", "2"), ("2019", "10"), ("2020", "1"), ("2020", "2")]
    expected = chart_twins.monthly_means(series)
    np.testing.assert_array_equal(ic, expected.values)  # the NaN month keeps its cell
    assert list(fig.x_range.factors) == ["1", "2", "10"]  # calendar order, only months present
    assert list(fig.y_range.factors) == ["2019", "2020"]
    assert fig.title.text == "IC 热度图 (2019-2020)"
    assert (cells.glyph.width, cells.glyph.height, cells.glyph.line_color) == (1, 1, "white")
    mapper = cells.glyph.fill_color.transform
    assert isinstance(mapper, LinearColorMapper) and list(mapper.palette) == plot.HEATMAP_COLORS
    assert mapper.low is None and mapper.high is None
    assert hover(fig).tooltips == [("日期", "@{year}年@{month}月"), ("IC值", "@ic{0.00}")]
    assert fig.toolbar_location == "above"
    assert [a.major_label_text_font_size for a in fig.xaxis + fig.yaxis] == ["10pt", "10pt"]
    assert fig.background_fill_color != "#EFE8E2"  # none of the common finishing


def test_ic_heatmap_colour_bar_labels_the_ic_itself():
    dates = pd.bdate_range("2019-01-01", periods=300)
    fig = plot.ic_heatmap(pd.Series(ic_values(300), index=dates))
    (bar,) = [a for a in fig.right if isinstance(a, ColorBar)]
    # "%.2f": an IC of 0.05 reads 0.05 (a percent sign after it would read as 0.05 %)
    assert isinstance(bar.formatter, PrintfTickFormatter) and bar.formatter.format == "%.2f"
    assert isinstance(bar.ticker, BasicTicker) and bar.ticker.desired_num_ticks == 11
    assert bar.color_mapper is renderers(fig, "Rect")[0].glyph.fill_color.transform
    assert (bar.label_standoff, bar.major_label_text_font_size, bar.border_line_color) == (6, "5pt", None)


def test_ic_heatmap_means_match_pandas_groupby():
    dates = pd.bdate_range("2015-01-01", periods=1500)
    values = ic_values(1500, seed=5) * 1e3 + 1e6  # large offsets: pandas' compensated sum matters
    values[::7] = np.nan
    series = pd.Series(values, index=dates)
    _, _, ic = heat_source(plot.ic_heatmap(series))
    np.testing.assert_array_equal(ic, chart_twins.monthly_means(series).values)


def test_ic_heatmap_single_month_and_empty():
    fig = plot.ic_heatmap(pd.Series([0.02, 0.04], index=pd.to_datetime(["2019-05-06", "2019-05-20"])))
    assert fig.title.text == "IC 热度图 (2019-2019)"
    assert heat_source(fig)[1] == [("2019", "5")]
    with pytest.raises(IndexError):
        plot.ic_heatmap(pd.Series([], index=pd.DatetimeIndex([]), dtype=float))


@pytest.mark.parametrize("index, kind", [
    (pd.Index([1, 2, 3]), "integer"),  # read as dates these all fell on 1970-01-01
    (pd.RangeIndex(3), "integer"),
    (pd.Index(["2019-01-02", "2019-01-03", "2019-01-04"]), "string"),
    (pd.Index([0.5, 1.5, 2.5]), "floating"),
])
def test_ic_heatmap_refuses_an_index_that_is_not_dates(index, kind):
    with pytest.raises(TypeError, match="ic_heatmap: the IC series must be indexed by dates, got an index of {} "
                                        "values".format(kind)):
        plot.ic_heatmap(pd.Series([0.01, 0.02, 0.03], index=index))


def test_ic_heatmap_takes_dates_held_as_objects():
    import datetime
    days = [datetime.date(2019, 5, 6), datetime.date(2019, 6, 3)]
    for index in (pd.Index(days, dtype=object), pd.Index([pd.Timestamp(d) for d in days], dtype=object)):
        fig = plot.ic_heatmap(pd.Series([0.02, 0.04], index=index))
        assert fig.title.text == "IC 热度图 (2019-2019)" and heat_source(fig)[1] == [("2019", "5"), ("2019", "6")]
