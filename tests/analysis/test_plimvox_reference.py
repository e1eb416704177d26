"""The factor analysis on the tiny sample market against independent references: the pandas
transcription of the whole analysis (plimvox_reference), and, for a plain factor, scipy's IC and
rank IC and a pandas qcut + groupby over cross-sections filtered straight from the data client."""
import numpy as np
import pandas as pd
import pytest
from scipy import stats

import wexmoor
import plimvox_reference as reference
from zorbel.analysis import Sondrel, factor_analysis

pytestmark = pytest.mark.filterwarnings("ignore::scipy.stats.ConstantInputWarning")


@pytest.fixture(scope="module")
def closes():
    ids = list(wexmoor.all_instruments("CS").order_book_id)
    return wexmoor.get_price(ids, "2019-01-01", "2020-12-31", fields="close", adjust_type="post")


@pytest.fixture(scope="module")
def reversal(closes):
    """A five-day reversal, over the last four months of the market."""
    return (-closes.pct_change(5, fill_method=None)).loc["2020-09-01":]


def assert_same(got, want, name):
    if isinstance(want, pd.DataFrame):
        pd.testing.assert_frame_equal(got, want, rtol=1e-9, atol=1e-12, check_freq=False, check_names=False,
                                      check_index_type=False, check_column_type=False, obj=name)
    elif isinstance(want, pd.Series):
        pd.testing.assert_series_equal(got, want, rtol=1e-9, atol=1e-12, check_freq=False, check_dtype=False,
                                       check_index_type=False, obj=name)
    elif isinstance(want, dict):
        assert list(got) == list(want), name
        np.testing.assert_allclose([got[k] for k in want], list(want.values()), rtol=1e-9, err_msg=name)
    else:
        np.testing.assert_allclose(got, want, rtol=1e-9, err_msg=name)


@pytest.mark.parametrize("kwargs", [
    dict(interval=1),
    dict(interval=2, rank_ic=False, ascending=False, winzorization="std", normalization=False,
         include_st=True, include_new=True),
    dict(interval=-1, frequency="W", neutralization="industry"),
    dict(interval=1, universe="000905.XSHG", quantile=3, neutralization="market", winzorization="percentile"),
    dict(interval=2, frequency="M", neutralization=("industry_style", ["size", "beta"])),
], ids=["daily", "pearson-descending", "weekly-industry", "index-market", "monthly-style"])
def test_every_field_matches_the_transcription(reversal, kwargs):
    kwargs = dict(kwargs, benchmark="000300.XSHG")
    interval = kwargs.pop("interval")
    source = Sondrel()
    got = factor_analysis(reversal.copy(), source, interval, **kwargs)
    want, _ = reference.factor_analysis(reversal.copy(), source, interval, **kwargs)
    assert len(got.ic) >= 3
    for name, value in want.items():
        assert_same(getattr(got, name), value, name)


def filtered_cross_sections(factor, closes):
    """Per analysis date (every trading day, the factor lagged one day): the pool stocks' factor
    values and forward returns, the pool filtered from the data client's own answers."""
    cs = wexmoor.all_instruments("CS")
    listed = pd.to_datetime(cs.listed_date.where(cs.listed_date != "2999-12-31"))
    delisted = pd.to_datetime(cs.de_listed_date.where(cs.de_listed_date != "0000-00-00"))
    client = wexmoor.client.get_client()
    lagged = factor.shift(1).iloc[1:]
    dates = list(lagged.index)
    prices = closes.reindex(dates).ffill()  # the frame reaches the store's last day
    forward = prices.shift(-1) / prices - 1
    out = {}
    for date in dates[:-1]:  # the frame's last date only ends the last forward return
        pool = cs.order_book_id[(date - listed >= pd.Timedelta(days=180)) & ~(delisted <= date)].tolist()
        day = date.year * 10000 + date.month * 100 + date.day
        st = client.execute("get_st_days", pool, day, day)
        halted = client.execute("get_suspended_days", pool, day, day)
        pool = sorted(s for s in pool if not st[s] and not halted[s])
        out[date] = (lagged.loc[date].reindex(pool), forward.loc[date].reindex(pool))
    return out


@pytest.mark.parametrize("rank_ic", [True, False])
def test_ic_and_quantile_returns_match_scipy_and_qcut(reversal, closes, rank_ic):
    result = factor_analysis(reversal.copy(), Sondrel(), 1, rank_ic=rank_ic, winzorization="none",
                             normalization=False, benchmark="000300.XSHG")
    sections = filtered_cross_sections(reversal, closes)
    assert list(result.ic.index) == list(sections)
    correlation = stats.spearmanr if rank_ic else stats.pearsonr
    q = result.quantile_factor_returns
    per_date = (1 + q).div(1 + q.shift(1, axis=1)) - 1  # each column: the previous date's group returns
    for k, (date, (f, r)) in enumerate(sections.items()):
        kept = f.notna()
        want = correlation(f[kept], r[kept])
        assert result.ic[date] == pytest.approx(want[0], rel=1e-9, abs=1e-12)
        groups = pd.qcut(f.rank(method="first"), 5, labels=False)
        means = r.groupby(groups).mean()
        if k + 1 < len(q.columns):
            np.testing.assert_allclose(per_date.iloc[:, k + 1].to_numpy(), means.to_numpy(), rtol=1e-9, atol=1e-12)
