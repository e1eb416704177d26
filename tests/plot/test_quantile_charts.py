"""The quantile charts: group lines with a benchmark, turnover lines and the top-bottom spread."""
import types

import numpy as np
import pandas as pd
import pytest
import wexmoor
from bokeh.models import LinearAxis, Range1d
from bokeh.palettes import Category20_20, Category20b_20, Category20c_20, Spectral6

import zorbel.analysis.plot as plot
from charts import (DAY_MS, assert_common_style, assert_date_axis, column, glyphs, hover, legend_labels,
                    ms, renderers)

DATES = pd.bdate_range("2020-03-02", periods=8)


def group_table(labels, dates=DATES, seed=0):
    rng = np.random.default_rng(seed)
    values = rng.normal(0, 0.01, (len(labels), len(dates))).cumsum(axis=1)
    return pd.DataFrame(values, index=list(labels), columns=dates)


def tags(n):
    return ["q{}".format(i) for i in range(n)]


def benchmark_series(name="000300.XSHG", dates=DATES):
    return pd.Series(np.linspace(0.0, 0.05, len(dates)), index=dates, name=name)


@pytest.fixture
def no_client(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("the data client must not be asked")
    monkeypatch.setattr(wexmoor, "instruments", refuse)


def test_quantile_factor_returns_with_benchmark():
    table = group_table(tags(5))
    bench = benchmark_series()
    symbol = wexmoor.instruments("000300.XSHG").symbol
    fig = plot.quantile_factor_returns(table, bench)

    assert fig.title.text == "分组累积收益分析"
    lines = glyphs(fig, "Line")
    assert [g.y for g in lines] == tags(5) + ["benchmark"]
    assert [g.line_color for g in lines] == list(Category20_20[:6])
    assert all(g.line_width == 2 for g in lines)
    assert legend_labels(fig) == ["分组{}".format(i) for i in range(1, 6)] + ["基准（{}）".format(symbol)]
    h = hover(fig)
    assert h.formatters == {"@index": "datetime"}
    assert h.tooltips == ([("日期", "@index{%Y-%m-%d}")]
                          + [("分组{}".format(i + 1), "@q{}{{0.0000}}".format(i)) for i in range(5)]
                          + [("基准", "@benchmark{0.0000}")])
    source = renderers(fig, "Line")[0]
    assert list(source.data_source.data) == ["index"] + tags(5) + ["benchmark", "strip_from", "strip_to"]
    np.testing.assert_array_equal(column(source, "benchmark"), bench.values)
    np.testing.assert_array_equal(column(source, "q3"), table.loc["q3"].values)
    assert_date_axis(fig)
    assert_common_style(fig, xgrid=True, legend=True)
    # The series keeps its name and the frame its rows: drawing again gives the same legend.
    assert bench.name == "000300.XSHG" and list(table.index) == tags(5)
    assert legend_labels(plot.quantile_factor_returns(table, bench)) == legend_labels(fig)


class NoSymbol:
    pass


@pytest.mark.parametrize("name, answer, shown", [
    ("999999.XSHG", "client", "999999_XSHG"),   # the client knows no such id: None
    ("000300.XSHG", NoSymbol(), "000300_XSHG"),  # a record without a symbol
])
def test_benchmark_name_falls_back_to_the_id(monkeypatch, name, answer, shown):
    asked = []
    real = wexmoor.instruments

    def instruments(order_book_id):
        asked.append(order_book_id)
        return real(order_book_id) if answer == "client" else answer

    monkeypatch.setattr(wexmoor, "instruments", instruments)
    fig = plot.quantile_factor_returns(group_table(tags(3)), benchmark_series(name))
    assert legend_labels(fig)[-1] == "基准（{}）".format(shown)
    assert asked == [name]


def test_benchmark_aligns_on_the_dates():
    bench = benchmark_series(dates=DATES[2:])  # starts two dates late
    fig = plot.quantile_factor_returns(group_table(tags(2)), bench)
    got = column(renderers(fig, "Line")[0], "benchmark")
    assert np.isnan(got[:2]).all()
    np.testing.assert_array_equal(got[2:], bench.values)


def test_without_benchmark_no_client_call(no_client):
    fig = plot.quantile_factor_returns(group_table(tags(4)))
    assert legend_labels(fig) == ["分组1", "分组2", "分组3", "分组4"]


def test_legends_follow_row_position_not_tag_digits(no_client):
    table = group_table(["q0", "q1", "q10", "q2"])
    fig = plot.quantile_factor_returns(table)
    assert dict(zip([g.y for g in glyphs(fig, "Line")], legend_labels(fig)))["q10"] == "分组3"


def test_lines_past_twenty_get_colours_of_their_own():
    fig = plot.quantile_factor_returns(group_table(tags(20)))
    assert [g.line_color for g in glyphs(fig, "Line")] == list(Category20_20)
    # Twenty groups and the benchmark: the benchmark takes the first colour after Category20_20's
    # twenty (it used to fail with IndexError); 45 groups and a benchmark all differ.
    fig = plot.quantile_factor_returns(group_table(tags(20)), benchmark_series())
    assert glyphs(fig, "Line")[-1].line_color == Category20b_20[0]
    assert legend_labels(fig)[-1].startswith("基准")
    colours = [g.line_color for g in glyphs(plot.quantile_factor_returns(group_table(tags(45)), benchmark_series()), "Line")]
    assert colours == list(Category20_20) + list(Category20b_20) + list(Category20c_20[:6])
    colours = [g.line_color for g in glyphs(plot.quantile_turnover(group_table(tags(61))), "Line")]
    assert len(set(colours[:60])) == 60 and colours[60] == colours[0]  # then they repeat


@pytest.mark.parametrize("groups", [5, 59, 60, 61, 125])
def test_the_benchmark_never_shares_a_group_colour(groups):
    # Past 59 groups the palette wrapped and the benchmark took group 1's colour.
    *group_lines, bench = glyphs(plot.quantile_factor_returns(group_table(tags(groups)), benchmark_series()), "Line")
    assert len(group_lines) == groups and bench.y == "benchmark"
    assert bench.line_color not in {g.line_color for g in group_lines}


@pytest.mark.parametrize("builder", [
    plot.quantile_turnover, plot.quantile_factor_returns,
    lambda table: plot.factor_market_cap_distribute(table.set_axis(list(plot.MARKET_CAP_LABELS)[:len(table)]), "t"),
])
def test_the_hover_shows_one_tooltip_a_date(builder):
    # bokeh's hover answers each line under the pointer: lines lying close together (group
    # turnovers) stacked a tooltip per line, of two dates at once.  The hover answers invisible
    # strips instead, one per date, drawn from the lines' source (the tooltip lists every line),
    # meeting halfway between dates and ending at the first and the last date.
    dates = DATES.delete(2)  # a gap of two days
    fig = builder(group_table(tags(3), dates))
    lines = renderers(fig, "Line")
    (strips,) = renderers(fig, "VStrip")
    h = hover(fig)
    assert h.renderers == [strips] and h.limit == 1 and h.mode == "mouse"
    assert strips.data_source is lines[0].data_source and all(r.data_source is strips.data_source for r in lines)
    assert strips.glyph.fill_alpha == 0 and strips.glyph.line_alpha == 0
    x = ms(dates)
    middle = (x[:-1] + x[1:]) / 2
    np.testing.assert_array_equal(column(strips, strips.glyph.x0), np.r_[x[0], middle])
    np.testing.assert_array_equal(column(strips, strips.glyph.x1), np.r_[middle, x[-1]])
    assert len(h.tooltips) == 4  # the date and the three lines


def test_strip_columns_leave_the_rows_their_names():
    fig = plot.quantile_turnover(group_table(["strip_from", "q1"]))
    (strips,) = renderers(fig, "VStrip")
    assert (strips.glyph.x0, strips.glyph.x1) == ("_strip_from", "strip_to")
    np.testing.assert_array_equal(column(strips, "strip_from"), group_table(["strip_from", "q1"]).iloc[0].values)


@pytest.mark.parametrize("groups, benchmark, columns", [
    (5, True, "auto"), (7, True, "auto"), (8, True, 2), (9, True, 2), (10, True, 2), (16, False, 2),
    (16, True, 3), (20, True, 3), (20, False, 3),
])
def test_a_long_legend_is_laid_out_in_columns(groups, benchmark, columns):
    # A legend stands inside the plot frame, which does not grow for it: in a grid report the
    # cumulative-return chart showed 9 of its 11 entries (分组10 and the benchmark cut).  Columns of
    # at most eight entries fit the smallest frame a report gives it.
    fig = plot.quantile_factor_returns(group_table(tags(groups)), benchmark_series() if benchmark else None)
    assert len(fig.legend[0].items) == groups + benchmark
    assert fig.legend[0].ncols == columns
    assert fig.legend[0].location == "top_left"


def test_turnover_labels_rows_by_position():
    table = group_table(tags(5) + ["benchmark"])
    fig = plot.quantile_turnover(table)
    assert fig.title.text == "分组换手率"
    assert legend_labels(fig) == ["分组{}".format(i) for i in range(1, 7)]
    h = hover(fig)
    assert h.tooltips[-1] == ("分组6", "@benchmark{0.0000}")
    assert h.tooltips[0] == ("日期", "@index{%Y-%m-%d}") and h.formatters == {"@index": "datetime"}
    assert [g.line_color for g in glyphs(fig, "Line")] == list(Category20_20[:6])
    assert_date_axis(fig)
    assert_common_style(fig, xgrid=True, legend=True)


@pytest.mark.parametrize("builder", [plot.quantile_turnover, plot.quantile_factor_returns])
def test_integer_row_labels_become_text_on_the_frame_passed(builder, no_client):
    table = group_table(range(5))
    fig = builder(table)
    assert list(table.index) == ["0", "1", "2", "3", "4"]
    assert [g.y for g in glyphs(fig, "Line")] == ["0", "1", "2", "3", "4"]
    if builder is plot.quantile_turnover:
        assert legend_labels(fig) == ["分组{}".format(i) for i in range(1, 6)]
        assert hover(fig).tooltips[1] == ("分组1", "@0{0.0000}")


def test_hover_fields_carry_no_markup():
    # Hover templates are HTML to bokeh: a label that is not a plain word is referenced in braces,
    # which bokeh replaces whole by the escaped value, and one that cannot be referenced is escaped.
    table = group_table(["q 0", "<b>q</b>", "q{<i>}"])
    fields = [field for _, field in hover(plot.quantile_turnover(table)).tooltips[1:]]
    assert fields == ["@{q 0}{0.0000}", "@{<b>q</b>}{0.0000}", "@q{&lt;i&gt;}{0.0000}"]


# ---------------------------------------------------------------- top and bottom spread

FIVE_DAYS = pd.date_range("2021-06-01", periods=5, freq="D")


def spread_table(diff, dates=FIVE_DAYS):
    """Three groups whose first minus last row is `diff`."""
    diff = np.asarray(diff, dtype=float)
    last = np.linspace(-0.01, 0.01, len(dates))
    return pd.DataFrame([last + diff, last * 0.5, last], index=["q0", "q1", "q2"], columns=dates)


def test_spread_chart_data_and_glyphs():
    diff = [0.01, -0.02, 0.05, 0.0, 0.03]
    table = spread_table(diff)
    before = table.copy()
    fig = plot.top_bottom_spread_returns(table)
    pd.testing.assert_frame_equal(table, before)  # the frame passed is not changed

    assert fig.title.text == "高低分组收益分析" and fig.toolbar_location == "above"
    (bars,) = renderers(fig, "VBar")
    expected_diff = table.iloc[0] - table.iloc[-1]
    np.testing.assert_array_equal(column(bars, "diff"), expected_diff.values)
    np.testing.assert_array_equal(column(bars, "cumulative"), ((expected_diff + 1).cumprod() - 1).values)
    assert bars.glyph.width == pytest.approx(0.56 * DAY_MS)  # 0.7 x 4 days / 5 dates
    assert bars.glyph.fill_color == Spectral6[-1] and bars.glyph.fill_alpha == 0.7
    assert bars.glyph.bottom == 0
    (line,) = renderers(fig, "Line")
    assert line.y_range_name == "Cumulative Returns" and line.glyph.line_color == "navy"
    assert legend_labels(fig) == ["高低分组收益差值", "高低分组累积收益"]
    assert isinstance(fig.extra_y_ranges["Cumulative Returns"], Range1d)
    assert [a.y_range_name for a in fig.right if isinstance(a, LinearAxis)] == ["Cumulative Returns"]
    h = hover(fig)
    assert h.formatters == {"@date": "datetime"}
    assert h.tooltips == [("日期", "@date{%Y-%m-%d}"), ("高低分组收益差值", "@diff{0.0000}"),
                          ("高低分组累积收益", "@cumulative{0.0000}")]
    assert_date_axis(fig)
    assert_common_style(fig, xgrid=True, legend=True)


@pytest.mark.parametrize("diff, left", [
    ([-0.02, 0.05, 0.01, 0.0, 0.02], (-0.022, 0.055)),
    ([0.01, 0.05, 0.02, 0.03, 0.04], (0.0, 0.055)),      # only gains: the range starts at 0
    ([-0.01, -0.04, np.nan, -0.02, -0.03], (-0.044, 0.0)),
])
def test_spread_ranges_always_hold_zero(diff, left):
    fig = plot.top_bottom_spread_returns(spread_table(diff))
    assert (fig.y_range.start, fig.y_range.end) == pytest.approx(left)
    cumulative = (pd.Series(diff) + 1).cumprod() - 1
    right = fig.extra_y_ranges["Cumulative Returns"]
    assert right.start == pytest.approx(min(0, 1.1 * cumulative.min()))
    assert right.end == pytest.approx(max(0, 1.1 * cumulative.max()))


def test_spread_without_values_gets_ranges_with_a_span():
    # Nothing to show: the ranges of 0 to 0 left a frame without axes; both are 0 to 1, without
    # ticks, and the chart says "无数据".
    fig = plot.top_bottom_spread_returns(spread_table([np.nan] * 5))
    right = fig.extra_y_ranges["Cumulative Returns"]
    assert (fig.y_range.start, fig.y_range.end, right.start, right.end) == (0, 1, 0, 1)
    assert all(not a.ticker.ticks for a in fig.yaxis) and len(fig.yaxis) == 2


def test_spread_errors():
    with pytest.raises(IndexError):
        plot.top_bottom_spread_returns(pd.DataFrame(columns=FIVE_DAYS, dtype=float))
    with pytest.raises(AttributeError):  # labels that are not dates have no span in seconds
        plot.top_bottom_spread_returns(pd.DataFrame([[0.1, 0.2], [0.0, 0.1]], columns=[1, 2]))
