"""One factor analysis on the toy market, checked by hand: the stock pool of each date, every
statistic of the result, the skipped dates (including the three mended cases), the progress
object and what happens to the caller's frame."""
import logging
import random
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from toy_market import (CLOSE, CSI300, CSI500, CSI1000, DAYS, GONE, HALT, INDEX_CLOSE, LATER, NEW, NOTAG, PLAIN,
                        S1, S2, S3, S4, S5, ST, STOCKS, frame, toy, toy_path)  # noqa: F401 (fixtures)
from zorbel.analysis import Sondrel, factor_analysis, plimvox
from zorbel.exception import InvalidArgument, ZorbelUserException

# scipy's notes on the degenerate dates some tests make (a constant cross-section, one IC)
pytestmark = [pytest.mark.filterwarnings("ignore:An input array is constant"),
              pytest.mark.filterwarnings("ignore:One or more sample arguments is too small"),
              pytest.mark.filterwarnings("ignore:divide by zero encountered:RuntimeWarning"),
              pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")]
D = DAYS


class Spy(Sondrel):
    """The analysis data source, recording each date's pool and the index lookups."""

    def __init__(self):
        self.pools, self.index_calls, self.close_calls = {}, [], []

    def get_industry_tag(self, order_book_ids, date):
        self.pools[date] = list(order_book_ids)
        return Sondrel.get_industry_tag(self, order_book_ids, date)

    def index_components(self, *args):
        self.index_calls.append(args)
        return Sondrel.__getattr__(self, "index_components")(*args)

    def get_close_price(self, *args):
        self.close_calls.append(args)
        return Sondrel.get_close_price(*args)


def run(f, interval=1, source=None, **kw):
    kw = {"shift": 0, "benchmark": CSI300, **kw}
    return factor_analysis(f, source or Sondrel(), interval, **kw)


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]


# --- the stock pool ---------------------------------------------------------------------------

BASE = [S1, S2, S3, S4, S5]


@pytest.mark.parametrize("include_st, include_new, expected", [
    (False, False, {
        D[0]: BASE + [ST, HALT, GONE, NOTAG],  # NEW: 178 days listed
        D[1]: BASE + [ST, HALT, GONE, NOTAG],  # NEW: 179 days
        D[2]: BASE + [NEW, HALT, GONE, NOTAG],  # NEW: 180 days; ST under special treatment
        D[3]: BASE + [NEW, GONE, NOTAG],  # HALT suspended; GONE delisted the next day
        D[4]: BASE + [ST, NEW, HALT, NOTAG],  # GONE delisted on the date
    }),
    (True, True, {
        D[0]: BASE + [ST, NEW, HALT, GONE, NOTAG],
        D[1]: BASE + [ST, NEW, HALT, GONE, NOTAG],
        D[2]: BASE + [ST, NEW, HALT, GONE, NOTAG],
        D[3]: BASE + [ST, NEW, GONE, NOTAG],  # suspended stocks always leave
        D[4]: BASE + [ST, NEW, HALT, NOTAG],
    }),
])
def test_pool_filters(toy, include_st, include_new, expected):
    spy = Spy()
    run(frame(end=D[4]), source=spy, quantile=2, include_st=include_st, include_new=include_new)
    assert spy.pools == {d: sorted(v) for d, v in expected.items()}  # LATER is never listed
    assert spy.index_calls == []


def test_index_pools(toy, caplog):
    spy = Spy()
    result = run(frame(end=D[6]), source=spy, quantile=2, universe=CSI500)
    assert all(pool == [S1, S2, S3, S4] for pool in spy.pools.values())  # the index itself drops out
    assert [c[0] for c in spy.index_calls] == [CSI500] * 7 and len(result.ic) == 7
    caplog.clear()
    spy = Spy()
    result = run(frame(end=D[6]), source=spy, quantile=2, universe=CSI1000)
    assert list(result.ic.index) == list(D[5:7]) and list(spy.pools) == list(D[5:7])
    assert warnings_of(caplog) == ["has None pool stocks at {} for universe={}".format(d, CSI1000) for d in D[:5]]
    assert list(result.quantile_factor_returns.columns) == list(D[:7])  # skipped dates keep their column


def test_all_is_every_stock(toy):
    spy, plain = Spy(), Spy()
    a = run(frame(end=D[4]), source=spy, quantile=2, universe="all")
    b = run(frame(end=D[4]), source=plain, quantile=2)
    assert spy.index_calls == [] and spy.pools == plain.pools
    pd.testing.assert_series_equal(a.ic, b.ic)


# --- the statistics, by hand ------------------------------------------------------------------

RANKS = [[1, 2, 3, 4, 5], [5, 4, 3, 2, 1], [2, 1, 3, 5, 4], [1, 2, 3, 4, 5]]  # S1..S5 on D0..D3


def by_hand(ascending):
    """Each statistic of the analysis of RANKS over D0..D3, from the toy closes."""
    f = np.array(RANKS, dtype=float)
    r = (CLOSE[PLAIN].iloc[1:5].to_numpy() / CLOSE[PLAIN].iloc[0:4].to_numpy()) - 1  # D_t -> D_t+1
    ic = [stats.spearmanr(f[t], r[t]) for t in range(4)]
    w = (f - 3.0) / 6.0 * (-1 if ascending else 1)
    long_short = (w * r).sum(axis=1)
    order = np.argsort(f if ascending else -f, axis=1, kind="stable")  # group k holds order[:, k]
    group_return = np.take_along_axis(r, order, axis=1)
    decay = {}
    for lag in (1, 2, 3):
        decay[lag] = np.mean([stats.spearmanr(f[t], np.prod(1 + r[t:t + lag + 1], axis=0) - 1)[0]
                              for t in range(4 - lag)])
    pooled = {}
    for name, members in [("医药", [2, 3]), ("电子", [4]), ("银行", [0, 1])]:
        pooled[name] = stats.spearmanr(f[:, members].ravel(), r[:, members].ravel())[0]
    return f, r, ic, long_short, order, group_return, decay, pooled


@pytest.mark.parametrize("ascending", [True, False])
def test_statistics_by_hand(toy, ascending):
    f = pd.DataFrame(RANKS, index=D[:4], columns=PLAIN, dtype=float)
    result = run(f, quantile=5, ascending=ascending)
    ranks, r, ic, long_short, order, group_return, decay, pooled = by_hand(ascending)
    dates = list(D[:4])

    assert list(result.ic.index) == dates
    np.testing.assert_allclose(result.ic, [x[0] for x in ic], rtol=1e-12)
    assert result.ic_rolling.isna().all()
    assert result.ic_summary["mean"] == pytest.approx(np.mean([x[0] for x in ic]))
    assert result.ic_summary["t_stat"] == pytest.approx(stats.ttest_1samp([x[0] for x in ic], 0)[0])

    expected_decay = pd.Series({1: decay[1], 2: decay[2], 3: decay[3], 0: np.mean([x[0] for x in ic])})
    pd.testing.assert_series_equal(result.ic_decay, expected_decay, rtol=1e-12)

    # one stock per group: each group's return is its stock's; compounded, a date behind
    q = result.quantile_factor_returns
    assert list(q.index) == ["q0", "q1", "q2", "q3", "q4"] and list(q.columns) == dates
    expected = np.vstack([np.zeros(5), np.cumprod(1 + group_return[:3], axis=0) - 1]).T
    np.testing.assert_allclose(q.to_numpy(), expected, rtol=1e-12, atol=1e-15)

    # turnover: D1 reverses D0 (only the middle stock stays), D2 moves four, D3 moves two back
    moved = [(order[t] != order[t - 1]).astype(float) for t in (1, 2, 3)]
    np.testing.assert_array_equal(result.quantile_turnover.to_numpy(), np.array(moved).T)
    assert list(result.quantile_turnover.columns) == dates[1:]

    total = np.r_[0.0, long_short[:3]]
    np.testing.assert_allclose(result.total_return, total, rtol=1e-12, atol=1e-15)
    value = np.cumprod(1 + total)
    assert result.max_drawdown == pytest.approx(np.max((np.maximum.accumulate(value) - value)
                                                       / np.maximum.accumulate(value)))
    assert result.volatility == pytest.approx(np.std(total, ddof=1) * np.sqrt(252))

    assert list(result.ic_industry_distribute.index) == ["医药", "电子", "银行"]  # sorted on the first date
    np.testing.assert_allclose(result.ic_industry_distribute, list(pooled.values()), rtol=1e-12)

    bench = INDEX_CLOSE[D[:4]] / INDEX_CLOSE[D[0]] - 1
    np.testing.assert_allclose(result.benchmark_return, bench, rtol=1e-12, atol=1e-15)
    assert result.benchmark_return.name == CSI300


def test_equal_values_hold_no_position(toy):
    f = pd.DataFrame(7.0, index=D[:3], columns=STOCKS)
    result = run(f, quantile=5)
    assert (result.total_return == 0).all()  # every weight is 0 / 0 and dropped
    assert result.ic.isna().all()  # scipy's answer for a constant input
    assert result.quantile_factor_returns.notna().all().all()  # the ranks ("first") still cut


@pytest.mark.parametrize("rank_ic", [True, False])
def test_a_constant_input_is_marked_in_the_result_without_a_warning(toy, rank_ic):
    # scipy answers a constant input with NaN and a ConstantInputWarning, which pointed at nothing
    # ("sys:1: ConstantInputWarning": the industry ICs are taken on threads without a Python frame).
    # The NaN marks the date or the industry in the result; the warning is gone.  Here every value
    # of the first date is the same, and the two 电子 stocks keep one value on every date.
    electronics = {STOCKS.index(S5), STOCKS.index(HALT)}
    f = frame(lambda t, k: 3.0 if t == 0 or k in electronics else float((k * 7 + t * 3) % 11), end=D[5])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = run(f, quantile=2, rank_ic=rank_ic, winzorization="none", normalization=False)
    assert [w for w in caught if issubclass(w.category, stats.ConstantInputWarning)] == []
    assert result.ic.isna().tolist() == [True] + [False] * 5
    industry = result.ic_industry_distribute
    assert np.isnan(industry["电子"]) and industry.drop("电子").notna().all()
    # scipy's own answers for them
    correlation = stats.spearmanr if rank_ic else stats.pearsonr
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", stats.ConstantInputWarning)
        assert np.isnan(correlation([3.0, 3.0, 3.0], [0.01, 0.02, 0.03])).all()


def test_normalizing_equal_values_gives_the_missing_ones_zero_too(toy):
    """As written: the z-score of equal values is all zeros, the stocks without a value included,
    so they are ranked (and grouped) with the others."""
    f = pd.DataFrame(7.0, index=D[:2], columns=PLAIN)
    result = run(f, quantile=3)
    q = result.quantile_factor_returns
    assert q[D[1]].isna().any()  # a group of pool stocks without returns (not in the frame)
    assert run(f, quantile=3, normalization=False).quantile_factor_returns.notna().all().all()


def test_one_processed_date(toy):
    f = pd.DataFrame([RANKS[0]], index=D[:1], columns=PLAIN, dtype=float)
    result = run(f, quantile=5)
    assert len(result.ic) == 1 and result.total_return.tolist() == [0.0]
    assert result.volatility == 0 and type(result.volatility) is int
    assert result.max_drawdown == 0.0
    assert result.quantile_turnover.empty
    assert list(result.ic_decay.index) == [0]


def test_a_missing_return_makes_the_next_long_short_entry_missing(toy):
    class NoS5(Sondrel):  # a data source without S5's prices: S5 holds a weight but has no return
        def get_close_price(self, *args):
            return Sondrel.get_close_price(*args).drop(columns=[S5], errors="ignore")

    f = pd.DataFrame(RANKS[:3], index=D[:3], columns=PLAIN, dtype=float)
    result = run(f, source=NoS5(), quantile=5)
    assert result.total_return.iloc[0] == 0 and result.total_return.iloc[1:].isna().all()
    assert result.ic.isna().all()  # scipy propagates the missing return
    assert result.max_drawdown == 0.0 and np.isnan(result.volatility)


def test_the_drawdown_peak_carries_past_missing_long_short_returns(toy):
    """Mended: the running peak was numpy's maximum.accumulate, which a NaN entry turns NaN for the
    rest of the run, so an early missing return made the drawdown 0 whatever came after."""
    class LateS1(Sondrel):  # S1 has no price before D[2]: the first two long-short returns are NaN
        def get_close_price(self, *args):
            close = Sondrel.get_close_price(*args)
            close.loc[:D[1], S1] = np.nan
            return close

    result = run(frame(end=D[12], columns=PLAIN), source=LateS1(), quantile=5)
    total = result.total_return
    assert total.iloc[1:3].isna().all() and total.iloc[3:].notna().all()
    value = np.exp(np.log1p(total).cumsum())
    peak = value.cummax()  # over the values present
    assert result.max_drawdown == pytest.approx(((peak - value) / peak).max(), rel=1e-12)
    assert result.max_drawdown > 0.02


@pytest.mark.parametrize("scale", [1e-163, 2.0 ** -1060, 1e154, 1e308])
@pytest.mark.parametrize("winzorization", ["mad", "std"])
def test_the_factors_scale_changes_nothing(toy, scale, winzorization):
    """Mended: the standard deviations underflowed (1e-163: every value the mean, a NaN IC) or
    overflowed (1e308: no value left on any date).  Values below 1, so that 1e308 times them is
    finite, and sixteenths, which subnormal numbers (2 ** -1060 times them) hold exactly."""
    f = frame(end=D[10], values=lambda t, k: ((k * 7 + t * 3) % 11) / 16.0)
    kw = dict(quantile=5, winzorization=winzorization)
    base, scaled = run(f, **kw), run(f * scale, **kw)
    assert base.ic.notna().all() and len(base.ic) == 11
    pd.testing.assert_series_equal(scaled.ic, base.ic, rtol=1e-12)
    pd.testing.assert_frame_equal(scaled.quantile_factor_returns, base.quantile_factor_returns)
    pd.testing.assert_series_equal(scaled.total_return, base.total_return, rtol=1e-12)


def same_result(a, b):
    """Whether two analysis results hold the same values, NaN where the other has NaN."""
    def table(x):
        if isinstance(x, (pd.Series, pd.DataFrame)):
            return x
        return pd.Series(x) if isinstance(x, dict) else pd.Series([x])
    return all(table(x).equals(table(y)) for x, y in zip(a, b))


@pytest.mark.parametrize("flag", ["rank_ic", "ascending", "normalization", "include_st", "include_new"])
def test_numpy_bools_are_read_as_pythons(toy, flag):
    """np.True_ and np.False_ (a flag taken from an array or a comparison) mean what True and False
    mean: each flag changes the result here (a market neutralization has no intercept, so the scale
    normalization gives the values matters; ST and new stocks are in the pool on the first days)."""
    f = frame(end=D[10])
    kw = dict(quantile=3, neutralization="market")
    results = {v: run(f, **kw, **{flag: v}) for v in (True, False)}
    assert not same_result(results[True], results[False])
    for v in (True, False):
        assert same_result(run(f, **kw, **{flag: np.bool_(v)}), results[v]), v


# --- skipped dates ----------------------------------------------------------------------------

def test_dates_without_factor_values_are_skipped_before_any_data_call(toy, caplog):
    f = pd.DataFrame(RANKS, index=D[:4], columns=PLAIN, dtype=float)
    f.iloc[1] = np.nan
    spy = Spy()
    result = run(f, source=spy, quantile=5)
    assert list(result.ic.index) == [D[0], D[2], D[3]] and D[1] not in spy.pools
    assert warnings_of(caplog) == ["2020-01-07因子值缺失"]
    # the skipped date keeps its column; the date after it holds NaN; compounding goes on without it
    q = result.quantile_factor_returns
    assert q[D[1]].notna().all() and q[D[2]].isna().all() and q[D[3]].notna().all()
    assert list(result.quantile_turnover.columns) == [D[2], D[3]]  # measured against D0


@pytest.mark.parametrize("case", ["small index", "values outside the pool", "missing after neutralization"])
def test_too_few_stocks_for_the_quantiles_skip_the_date(toy, caplog, monkeypatch, case):
    """Mended: as written, such a date ended the whole run at the quantile cut."""
    kw = {"quantile": 5}
    f = frame(end=D[4])
    skipped = list(D[:5])
    if case == "small index":
        kw["universe"] = CSI500  # four stocks
        counts = [4] * 5
    elif case == "values outside the pool":
        kw["quantile"] = 3  # no more groups than the frame has stocks
        f = frame(end=D[4], columns=[LATER, NEW, S1])  # never listed, too new, one stock
        counts = [1, 1, 2, 2, 2]
    else:
        neutralize = plimvox.neutralize

        def spoil(series, *args):
            out = neutralize(series, *args)
            return out * np.nan if series.name == D[2] else out

        monkeypatch.setattr(plimvox, "neutralize", spoil)
        skipped, counts = [D[2]], [0]
    result = run(f, **kw)
    assert not set(result.ic.index) & set(skipped)
    lines = warnings_of(caplog)
    assert lines[:len(skipped)] == [
        "only {} stocks with factor values at date: {}, fewer than {} quantiles, ignore.".format(n, d.date(),
                                                                                               kw["quantile"])
        for n, d in zip(counts, skipped)]
    if len(skipped) == 5:  # no date left: one more line says why
        assert lines[5:] == ["factor_analysis: none of the 5 analysis dates from 2020-01-06 to 2020-01-10 was "
                             "processed (5 with fewer stocks with factor values than quantiles); the result is empty"]
    else:
        assert lines[1:] == []


@pytest.mark.parametrize("method", ["style", "industry_style", ("style", ["size"])])
def test_dates_without_style_exposures_are_skipped(toy, caplog, method):
    """Mended: as written, "style" failed inside the fit and "industry_style" quietly neutralized
    by industry alone.  The toy market has no style exposures."""
    result = run(frame(end=D[2]), quantile=2, neutralization=method)
    assert len(result.ic) == 0
    assert warnings_of(caplog) == [
        line for d in D[:3] for line in ("got none style factors at date: {}, ignore.".format(d),
                                         "{} style_factor 数据缺失".format(d.date()))] + [
        "factor_analysis: none of the 3 analysis dates from 2020-01-06 to 2020-01-08 was processed "
        "(3 without style exposures); the result is empty"]


def test_dates_without_market_caps_are_skipped(toy, caplog):
    class NoCaps(Sondrel):
        def get_market_cap(self, stocks, date):
            caps = Sondrel.get_market_cap(stocks, date)
            return caps * np.nan if date == D[1] else caps

    result = run(frame(end=D[2]), source=NoCaps(), quantile=2, neutralization="industry_market")
    assert list(result.ic.index) == [D[0], D[2]]
    assert warnings_of(caplog) == ["2020-01-07 market_cap 数据缺失"]


def test_benchmark_is_rebased_to_the_first_analysis_date(toy):
    """Mended: the compounding starts on the first trading day read (Monday of the first week),
    so the benchmark's move to the first analysis date (a Wednesday) was carried along."""
    result = run(frame(), 3, frequency="W", quantile=2)
    dates = list(result.benchmark_return.index)
    assert dates[0] == D[2] and dates[1] == D[7]
    np.testing.assert_allclose(result.benchmark_return, INDEX_CLOSE[dates] / INDEX_CLOSE[D[2]] - 1, rtol=1e-12)


def test_no_benchmark(toy):
    assert run(frame(end=D[3]), quantile=2, benchmark=None).benchmark_return is None


# --- progress, the caller's frame, bad options --------------------------------------------------

class Recorder:
    def __init__(self, current=0.0, end=1.0):
        self.current, self.end, self.calls = current, end, []

    def more(self, value):
        self.calls.append(("more", value))
        self.current += value

    def update_state(self, value):
        self.calls.append(("update_state", value))
        self.current = value


@pytest.mark.parametrize("start, end", [(0.0, 1.0), (0.0, 100.0), (5.0, 5.0)])
def test_a_callers_progress_object_receives_the_progress(toy, start, end):
    f = frame(end=D[5])
    f.iloc[2] = np.nan  # one skipped date: it does not advance the counter
    bar = Recorder(start, end)
    run(f, quantile=2, update_class=bar)
    (kind, first), *steps, last = bar.calls
    assert kind == "more" and 0.01 <= first < 0.04
    step = (end - (start + first) - 0.02) / 6
    assert [s[0] for s in steps] == ["more"] * 5 and all(s[1] == pytest.approx(step) for s in steps)
    assert last == ("update_state", end) and bar.current == end


def test_the_default_progress_bar_needs_no_caller(toy, monkeypatch):
    random.seed(1)
    result = run(frame(end=D[3]), quantile=2, update_class=None)
    assert len(result.ic) == 4


def test_only_the_infinities_of_the_callers_frame_change(toy):
    f = frame(end=D[5])
    f.iloc[1, 2], f.iloc[3, 0] = np.inf, -np.inf
    before = f.copy()
    run(f, quantile=2, shift=1)
    expected = before.replace({np.inf: before[np.isfinite(before)].max().max(),
                               -np.inf: before[np.isfinite(before)].min().min()})
    pd.testing.assert_frame_equal(f, expected)


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(quantile=0), ZorbelUserException, "^can not cut factor value to 0 quantiles$"),
    (dict(quantile=2.5), TypeError, "integer"),
    (dict(neutralization=("industry", ["size"])), ValueError, "^invalid neutralization method$"),
])
def test_bad_options_fail_before_any_price_is_read(toy, kwargs, error, message):
    spy = Spy()
    with pytest.raises(error, match=message):
        run(frame(), source=spy, **kwargs)
    assert spy.close_calls == []


def test_bad_winsorize_method_fails_at_the_first_date(toy):
    spy = Spy()
    with pytest.raises(InvalidArgument, match="invalid winsorize method: MAD"):
        run(frame(), source=spy, quantile=2, winzorization="MAD")
    assert len(spy.close_calls) == 1 and list(spy.pools) == [D[0]]
