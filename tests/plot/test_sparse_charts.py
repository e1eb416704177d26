"""Charts with little to draw: a single date, and data without a value.

bokeh takes its ranges from the values drawn: a single date made a date axis a millisecond wide
(ticks "999000us") with bars of width 0 and lines that draw nothing; no value at all left the
ranges unset (no axes, "could not set initial ranges" on the console).  These charts now get ranges
of their own, and a chart without a value says "无数据".  How they look in the browser is checked in
test_chart_rendering.py."""
import numpy as np
import pandas as pd
import pytest
from bokeh.models import DataRange1d, FactorRange, FixedTicker, Label, Range1d

import zorbel.analysis.plot as plot
from charts import DAY_MS, glyphs, legend_labels, ms, renderers

DAY = pd.Timestamp("2020-03-04")
DATES = pd.bdate_range("2020-03-02", periods=6)


def table(rows, dates, value=0.01):
    return pd.DataFrame(value, index=rows, columns=dates)


def tags(n):
    return ["q{}".format(i) for i in range(n)]


def labels(fig):
    return [a.text for a in fig.center if isinstance(a, Label)]


def assert_single_date_axis(fig):
    assert isinstance(fig.x_range, Range1d)
    assert (fig.x_range.start, fig.x_range.end) == (ms([DAY])[0] - 3 * DAY_MS, ms([DAY])[0] + 3 * DAY_MS)


@pytest.mark.parametrize("build, factor", [
    (lambda: plot.ic_series(pd.Series([0.03], index=[DAY])), 0.8),
    (lambda: plot.top_bottom_spread_returns(table(tags(3), [DAY], 0.02)), 0.7),
    (lambda: plot.factor_distribute(pd.DataFrame([[1.0, 2.0, 3.0]], index=[DAY])), 0.7),
])
def test_single_date_bars_are_a_days_share_wide(build, factor):
    fig = build()
    bars = glyphs(fig, "VBar")
    assert bars and all(b.width == pytest.approx(factor * DAY_MS) for b in bars)
    assert_single_date_axis(fig)
    assert not labels(fig)


@pytest.mark.parametrize("build, lines", [
    (lambda: plot.quantile_factor_returns(table(tags(3), [DAY]),
                                          pd.Series([0.0], index=[DAY], name="000300.XSHG")), 4),
    (lambda: plot.quantile_turnover(table(tags(3), [DAY])), 3),
    (lambda: plot.factor_market_cap_distribute(table(["small", "large"], [DAY]), "t"), 2),
    (lambda: plot.top_bottom_spread_returns(table(tags(3), [DAY], 0.02)), 1),
])
def test_single_date_lines_mark_their_point(build, lines):
    fig = build()
    line_renderers, dots = renderers(fig, "Line"), renderers(fig, "Scatter")
    assert len(line_renderers) == len(dots) == lines
    for line, dot in zip(line_renderers, dots):  # the same column, colour, source and axis
        assert dot.glyph.y == line.glyph.y and dot.glyph.fill_color == line.glyph.line_color
        assert dot.data_source is line.data_source and dot.y_range_name == line.y_range_name
    assert len(legend_labels(fig)) == len(set(legend_labels(fig)))  # one legend entry per line
    assert_single_date_axis(fig)


def test_lines_over_several_dates_mark_nothing():
    fig = plot.quantile_turnover(table(tags(3), DATES))
    assert not renderers(fig, "Scatter") and isinstance(fig.x_range, DataRange1d)


NAN = np.nan


@pytest.mark.parametrize("name, build, x_kind, x_ticks", [
    ("ic_series", lambda: plot.ic_series(pd.Series(NAN, index=DATES)), "dates", True),
    ("ic_decay", lambda: plot.ic_decay(pd.Series(NAN, index=range(20))), (0, 21), True),
    ("ic_decay empty", lambda: plot.ic_decay(pd.Series([], dtype=float)), (0, 1), False),
    ("ic_industry", lambda: plot.ic_industry_distribute(pd.Series(NAN, index=["银行", "电子"]), "t"), "factors", True),
    ("no industry", lambda: plot.ic_industry_distribute(pd.Series([], dtype=float), "t"), (0, 1), False),
    ("ic_histogram", lambda: plot.ic_histogram(pd.Series([NAN, NAN])), (0, 1), False),
    ("quantile returns", lambda: plot.quantile_factor_returns(table(tags(5), DATES, NAN)), "dates", True),
    ("turnover, no date", lambda: plot.quantile_turnover(pd.DataFrame()), (0, 1), False),
    ("turnover, no value", lambda: plot.quantile_turnover(table(tags(5), DATES, NAN)), "dates", True),
    ("spread", lambda: plot.top_bottom_spread_returns(table(tags(2), DATES, NAN)), "dates", True),
    ("box plot", lambda: plot.factor_distribute(pd.DataFrame(NAN, index=DATES, columns=range(4))), "dates", True),
    ("autocorrelation", lambda: plot.factor_correlation([NAN, NAN]), (-1, 2), True),
    ("factor industry", lambda: plot.factor_industry_distribute(pd.DataFrame(NAN, index=["银行"], columns=[0]), "t"),
     "factors", True),
    ("market cap", lambda: plot.factor_market_cap_distribute(table(["small"], DATES, NAN), "t"), "dates", True),
])
def test_charts_without_a_value_say_so(name, build, x_kind, x_ticks):
    fig = build()
    (label,) = [a for a in fig.center if isinstance(a, Label)]
    assert label.text == "无数据" and (label.text_align, label.text_baseline) == ("center", "middle")
    # Ranges bokeh can start from: none is left to be found in the data.
    assert not isinstance(fig.x_range, DataRange1d) and not isinstance(fig.y_range, DataRange1d)
    if x_kind == "dates":  # where the dates would be drawn, a twentieth of their span around them
        pad = (DATES[-1] - DATES[0]).total_seconds() * 1000 / 20
        assert (fig.x_range.start, fig.x_range.end) == (ms(DATES)[0] - pad, ms(DATES)[-1] + pad)
    elif x_kind == "factors":
        assert isinstance(fig.x_range, FactorRange) and fig.x_range.factors
    else:
        assert (fig.x_range.start, fig.x_range.end) == x_kind
    # The label stands in the middle of the frame.
    middle_x = len(fig.x_range.factors) / 2 if x_kind == "factors" else (fig.x_range.start + fig.x_range.end) / 2
    assert (label.x, label.y) == (middle_x, (fig.y_range.start + fig.y_range.end) / 2)
    # An axis without anything to measure shows no ticks rather than made-up numbers.
    tickers = [a.ticker for a in fig.xaxis]
    assert all(isinstance(t, FixedTicker) and not t.ticks for t in tickers) != x_ticks
