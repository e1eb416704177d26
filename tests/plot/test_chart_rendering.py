"""All twelve charts, built from a small factor study of the sample market, saved with bokeh's own
`save` and opened in headless Chromium: every figure must be drawn, with no console error.

The study: a five-day reversal (minus the five-day return) of the sample's stocks over 2019-2020,
tested against next-day returns, in five groups by rank, with the CSI 300 as benchmark.
"""
import re

import numpy as np
import pandas as pd
import pytest
import wexmoor
from bokeh.io import save
from bokeh.layouts import column, gridplot
from bokeh.models import GlyphRenderer, HoverTool
from bokeh.resources import CDN, INLINE

import zorbel.analysis.plot as plot
from browser import chromium  # noqa: F401  (fixture)
from charts import ms, renderers

START, END = "2019-01-01", "2020-12-31"
TAGS = ["q{}".format(i) for i in range(5)]


def unstack(long, field):
    return long[field].unstack("order_book_id").sort_index()


@pytest.fixture(scope="module")
def study():
    ids = list(wexmoor.all_instruments("CS")["order_book_id"])
    close = unstack(wexmoor.get_price(ids, START, END, fields=["close"], expect_df=True), "close")
    cap = unstack(wexmoor.get_factor(ids, "market_cap", START, END, expect_df=True), "market_cap")
    industry = wexmoor.get_instrument_industry(ids)["first_industry_name"]
    index_close = wexmoor.get_price("000300.XSHG", START, END, fields="close").squeeze()

    factor = -close.pct_change(5, fill_method=None)
    forward = close.pct_change(fill_method=None).shift(-1)
    dates = factor.index[6:-1]
    factor, forward = factor.loc[dates], forward.loc[dates]

    ic = factor.rank(axis=1).corrwith(forward.rank(axis=1), axis=1).dropna()
    decay = pd.Series({k: factor.corrwith(forward.shift(-k), axis=1).mean() for k in range(10)})

    groups, returns, turnover, previous = {}, {}, {}, None
    for date in dates:
        tags = pd.qcut(factor.loc[date].rank(method="first"), 5, labels=TAGS).dropna()
        returns[date] = forward.loc[date].groupby(tags, observed=True).mean()
        members = {t: set(tags.index[tags == t]) for t in TAGS}
        if previous is not None:
            turnover[date] = {t: len(members[t] - previous[t]) / len(members[t]) for t in TAGS}
        previous = members
    group_returns = pd.DataFrame(returns)
    cumulative = (group_returns + 1).cumprod(axis=1) - 1
    benchmark = (index_close.pct_change().loc[dates] + 1).cumprod() - 1
    benchmark.iloc[0] = 0
    benchmark.name = "000300.XSHG"

    pooled = pd.DataFrame({"f": factor.stack(), "r": forward.stack()}).dropna()
    pooled["industry"] = industry.reindex(pooled.index.get_level_values(1)).values
    by_industry = pooled.groupby("industry")[["f", "r"]].corr(method="spearman").xs("f", level=1)["r"]

    buckets = cap.loc[dates].apply(
        lambda row: pd.qcut(row.rank(method="first"), 5, labels=list(plot.MARKET_CAP_LABELS)), axis=1)
    by_cap = pd.DataFrame({d: factor.loc[d].groupby(buckets.loc[d], observed=True).mean() for d in dates})
    by_industry_value = factor.T.groupby(industry.reindex(factor.columns).values).mean()
    autocorr = [factor.corrwith(factor.shift(k), axis=1).mean() for k in range(1, 11)]

    return dict(ic=ic, decay=decay, by_industry=by_industry, cumulative=cumulative, benchmark=benchmark,
                group_returns=group_returns, turnover=pd.DataFrame(turnover), factor=factor.iloc[-60:],
                autocorr=autocorr, by_industry_value=by_industry_value, by_cap=by_cap)


def twelve_charts(s):
    return [
        plot.ic_series(s["ic"]),
        plot.ic_decay(s["decay"]),
        plot.ic_industry_distribute(s["by_industry"], "IC 行业分布"),
        plot.quantile_factor_returns(s["cumulative"], s["benchmark"]),
        plot.quantile_turnover(s["turnover"]),
        plot.top_bottom_spread_returns(s["group_returns"]),
        plot.ic_histogram(s["ic"]),
        plot.ic_heatmap(s["ic"]),
        plot.factor_distribute(s["factor"]),
        plot.factor_correlation(s["autocorr"]),
        plot.factor_industry_distribute(s["by_industry_value"], "因子行业分布"),
        plot.factor_market_cap_distribute(s["by_cap"], "市值分组因子均值"),
    ]


def test_study_is_realistic(study):
    # The charts below are only worth looking at if the study filled them.
    assert len(study["ic"]) > 400 and study["ic"].notna().all()
    assert list(study["cumulative"].index) == TAGS and study["turnover"].shape[0] == 5
    assert len(study["by_industry"]) > 5 and list(study["by_cap"].index) == list(plot.MARKET_CAP_LABELS)


def test_twelve_charts_render(study, chromium, tmp_path):
    html = tmp_path / "charts.html"
    save(gridplot(twelve_charts(study), ncols=3, sizing_mode="stretch_width"), filename=html,
         resources=INLINE, title="zorbel charts")
    chromium.check(html, tmp_path, figures=12)


def test_chart_column_renders(study, chromium, tmp_path):
    # The five result charts laid out in one column, as the analysis result draws them.
    figs = twelve_charts(study)[:5]
    html = tmp_path / "result.html"
    save(column(figs, sizing_mode="stretch_both"), filename=html, resources=INLINE, title="result")
    chromium.check(html, tmp_path, figures=5)


# A field of a hover template: "@{name}" or "@name" (a word), before any "{format}".
HOVER_FIELD = re.compile(r"@(?:\{([^}]*)\}|(\w+))")


def test_every_hover_names_columns_of_the_glyphs_it_covers(study):
    # A field a glyph's source lacks shows "???": the histogram's hover covered its curve too.
    for fig in twelve_charts(study):
        glyph_renderers = [r for r in fig.renderers if isinstance(r, GlyphRenderer)]
        for tool in fig.select(type=HoverTool):
            fields = {a or b for _, template in tool.tooltips for a, b in HOVER_FIELD.findall(template)}
            assert fields, fig.title.text
            covered = glyph_renderers if tool.renderers == "auto" else tool.renderers
            for r in covered:
                missing = fields - set(r.data_source.data)
                assert not missing, (fig.title.text, type(r.glyph).__name__, missing)


def titled(fig, title):
    fig.title.text = title
    return fig


def test_the_browser_is_offline(chromium, tmp_path):
    # The pages are cut off from the network: one that loads BokehJS from bokeh's CDN stays blank.
    html = tmp_path / "cdn.html"
    save(plot.ic_decay(pd.Series([0.01, 0.02])), filename=html, resources=CDN, title="cdn")
    r = chromium.render(html, tmp_path / "cdn.png", timeout=3)
    assert not r.canvases
    assert any("Bokeh is not defined" in e["message"] for e in r.errors)


HOVER_DATES = pd.bdate_range("2021-06-01", periods=5)


def hover_charts():
    """(figure, title, point to hover, expected tooltip rows) per chart: the numbers of each chart
    with the decimals its format asks for (four, the histogram's fitted density three, the heat map
    two)."""
    d = HOVER_DATES
    groups = pd.DataFrame([[0.20357] * 5, [0.1] * 5, [-0.05] * 5], index=["q0", "q1", "q2"], columns=d)
    turnover = pd.DataFrame([[0.61234] * 5, [0.3] * 5], index=["q0", "q1"], columns=d)
    spread = pd.DataFrame([[0.03456, 0.01, 0.02, 0.01, 0.0], [0.0] * 5], index=["q0", "q1"], columns=d)
    cap = pd.DataFrame([[1.23456] * 5], index=["large"], columns=d)
    ic = pd.Series([0.0305, 0.0212, -0.0131, 0.0456, 0.0111], index=d)
    heat = pd.Series([0.0312, 0.0312, -0.0207], index=pd.to_datetime(["2019-05-06", "2019-05-07", "2019-06-03"]))
    hist_ic = pd.Series(np.random.default_rng(4).normal(0.02, 0.05, 200))
    hist = plot.ic_histogram(hist_ic)
    (quad,) = renderers(hist, "Quad")
    data = quad.data_source.data
    k = int(np.argmax(data["hist"]))
    x0 = (data["left"][k] + data["right"][k]) / 2
    return [
        (plot.ic_decay(pd.Series([0.0305, 0.0123, 0.0081])), "IC衰减率", (1, 0.015),
         [("滞后期数", "1"), ("衰减率", "0.0305")]),
        (plot.ic_industry_distribute(pd.Series([0.0846, -0.0123], index=["煤炭", "银行"]), "IC 行业分布"),
         "IC 行业分布", ("煤炭", 0.04), [("申万一级", "煤炭"), ("IC", "0.0846")]),
        (plot.ic_series(ic), "IC 变化图", (ms(d[:1])[0], 0.015),
         [("日期", "2021-06-01"), ("IC", "0.0305"), ("滚动IC", "NaN")]),
        (plot.quantile_factor_returns(groups), "分组累积收益分析", (ms(d[2:3])[0], 0.20357),
         [("日期", "2021-06-03"), ("分组1", "0.2036"), ("分组2", "0.1000"), ("分组3", "-0.0500")]),
        (plot.quantile_turnover(turnover), "分组换手率", (ms(d[1:2])[0], 0.61234),
         [("日期", "2021-06-02"), ("分组1", "0.6123"), ("分组2", "0.3000")]),
        (plot.top_bottom_spread_returns(spread), "高低分组收益分析", (ms(d[:1])[0], 0.017),
         [("日期", "2021-06-01"), ("高低分组收益差值", "0.0346"), ("高低分组累积收益", "0.0346")]),
        (plot.factor_market_cap_distribute(cap, "市值分组因子值"), "市值分组因子值", (ms(d[3:4])[0], 1.23456),
         [("日期", "2021-06-04"), ("大型", "1.2346")]),
        (plot.factor_industry_distribute(pd.DataFrame([[0.11111, 0.22222]], index=["电子"]), "因子行业分布"),
         "因子行业分布", ("电子", 0.08), [("申万一级", "电子"), ("因子值", "0.1667")]),
        (plot.ic_heatmap(heat), "IC 热度图 (2019-2019)", ("5", "2019"), [("日期", "2019年5月"), ("IC值", "0.03")]),
        (hist, hist.title.text, (x0, data["hist"][k] / 2),
         [("IC", "({},{})".format(*data["interval"][k])), ("PDF", "{:.3f}".format(data["point"][k])),
          ("频率", "{:.4f}".format(data["hist"][k]))]),
        (plot.factor_correlation([0.083381, 0.5]), "因子自相关性", (0, 0.04), [("滞后期数", "0"), ("自相关系数", "0.0834")]),
    ]


def test_hover_shows_the_decimals_the_format_asks_for(chromium, tmp_path):
    charts = hover_charts()
    html = tmp_path / "hover.html"
    save(gridplot([c[0] for c in charts], ncols=2, sizing_mode="stretch_width"), filename=html, resources=INLINE,
         title="hover")
    chromium.check(html, tmp_path, figures=len(charts))
    for fig, title, (x, y), rows in charts:
        tips = chromium.hover(title, x, y)
        assert tips, f"{title}: no tooltip at {(x, y)}"
        assert tips[0] == rows, title


def test_one_tooltip_a_date_over_lines_lying_close(chromium, tmp_path):
    # Nine of ten group turnovers within a pixel of one another: the hover answered each line under
    # the pointer, nine tooltips of eleven rows (of two dates at once between dates).  One tooltip
    # shows the date nearest the pointer and every group, also away from the lines; so does the
    # cumulative-return chart.
    d = pd.bdate_range("2021-06-01", periods=30)
    values = np.r_[0.5 + 0.0001 * np.arange(9), 0.9]
    table = pd.DataFrame(values[:, None] + np.zeros((10, len(d))), index=["q{}".format(i) for i in range(10)],
                         columns=d)
    figs = [plot.quantile_turnover(table), plot.quantile_factor_returns(table.copy())]
    html = tmp_path / "tooltips.html"
    save(gridplot(figs, ncols=1, sizing_mode="stretch_width"), filename=html, resources=INLINE, title="tooltips")
    chromium.check(html, tmp_path, figures=2)
    rows = [("分组{}".format(i + 1), "{:.4f}".format(v)) for i, v in enumerate(values)]
    day = pd.Timedelta(days=1) / pd.Timedelta(milliseconds=1)
    for title in ("分组换手率", "分组累积收益分析"):
        # (away from the legend at the top left) on a date, a little after one, a little before one,
        # and on the Sunday between a Friday and a Monday
        x = dict(zip(d, ms(d)))
        for at, shown in [(x[d[20]], d[20]), (x[d[20]] + 0.3 * day, d[20]), (x[d[23]] - 0.3 * day, d[23]),
                          (x[d[18]] + 2 * day, d[19])]:
            for y in (0.5, 0.7):
                tips = chromium.hover(title, at, y)
                assert tips == [[("日期", shown.strftime("%Y-%m-%d"))] + rows], (title, shown, y)


def test_sparse_charts_render(chromium, tmp_path):
    # A single date: a date axis of days, visible bars and marked points.  No value: "无数据" over
    # axes; nothing on the console ("could not set initial ranges" was logged dozens of times).
    one = pd.Timestamp("2020-03-04")
    groups = pd.DataFrame([[0.0], [0.01]], index=["q0", "q1"], columns=[one])
    nan_ic = pd.Series(np.nan, index=pd.bdate_range("2020-03-02", periods=30))
    many = pd.DataFrame(np.linspace(0, 0.2, 21)[:, None] * np.arange(5), index=["q{}".format(i) for i in range(21)],
                        columns=pd.bdate_range("2020-03-02", periods=5))
    bench = pd.Series([0.0, 0.01, 0.02, 0.01, 0.0], index=many.columns, name="000300.XSHG")
    figs = [
        titled(plot.ic_series(pd.Series([0.05], index=[one])), "one date: IC"),
        titled(plot.quantile_factor_returns(groups, bench.iloc[:1].set_axis([one])), "one date: groups"),
        titled(plot.top_bottom_spread_returns(groups), "one date: spread"),
        titled(plot.factor_distribute(pd.DataFrame([[1.0, 2.0, 3.0, 9.0]], index=[one])), "one date: box"),
        titled(plot.ic_series(nan_ic), "no value: IC"),
        titled(plot.ic_decay(pd.Series(np.nan, index=range(20))), "no value: decay"),
        titled(plot.ic_industry_distribute(pd.Series(np.nan, index=["银行", "电子"]), "t"), "no value: industry"),
        titled(plot.ic_industry_distribute(pd.Series([], dtype=float), "t"), "no value: no industry"),
        titled(plot.quantile_turnover(pd.DataFrame()), "no value: turnover"),
        titled(plot.ic_histogram(pd.Series([np.nan])), "no value: histogram"),
        titled(plot.top_bottom_spread_returns(groups * np.nan), "no value: spread"),
        titled(plot.quantile_factor_returns(many, bench), "21 groups and the benchmark"),
        titled(plot.ic_industry_distribute(pd.Series([0.03, np.nan, -0.01, np.nan], index=["银行", "电子", "医药", "通信"]),
                                           "t"), "some industries without a value"),
    ]
    html = tmp_path / "sparse.html"
    save(gridplot(figs, ncols=2, sizing_mode="stretch_width"), filename=html, resources=INLINE, title="sparse")
    chromium.check(html, tmp_path, figures=len(figs))
    texts = chromium.figure_texts()
    assert {t for t, labels in texts.items() if labels == ["无数据"]} == {f.title.text for f in figs[4:11]}
    for title in ("one date: IC", "one date: groups", "one date: spread", "one date: box"):
        ticks = chromium.axis_labels(title)["x"]
        assert "03/04" in ticks and all(re.fullmatch(r"\d\d/\d\d", t) for t in ticks), (title, ticks)
    assert chromium.axis_labels("no value: IC")["y"] == []  # no made-up scale
