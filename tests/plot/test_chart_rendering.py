"""All twelve charts, built from a small factor study of the sample market, saved with bokeh's own
`save` and opened in headless Chromium: every figure must be drawn, with no console error.

The study: a five-day reversal (minus the five-day return) of the sample's stocks over 2019-2020,
tested against next-day returns, in five groups by rank, with the CSI 300 as benchmark.
"""
import numpy as np
import pandas as pd
import pytest
import wexmoor
from bokeh.io import save
from bokeh.layouts import column, gridplot
from bokeh.resources import INLINE

import zorbel.analysis.plot as plot
from browser import chromium  # noqa: F401  (fixture)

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
