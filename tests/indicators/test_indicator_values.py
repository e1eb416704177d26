"""Indicator values on hand-made stock series, computed by walking each expression directly.

`evaluate` runs an expression the way the engine runs it for one stock: a leaf reads its field,
an ExprCall (func, args) calls func on its evaluated arguments, and a stock with no more traded
days than the expression's shift gets no value.  A line of shift s over D traded
days yields D - s values, the last on the last day.
"""
import numpy as np
import pytest

import zorbel.indicators as ind
from zorbel.interface import LeafFactor


def evaluate(factor, data):
    if len(data["close"]) <= factor.shift:  # the engine skips a stock with too few traded days
        return np.empty(0)

    def run(e):
        if isinstance(e, LeafFactor):
            return np.asarray(data[e.name], dtype=float)
        if isinstance(e, tuple) and len(e) == 2 and callable(e[0]):
            return e[0](*[run(a) for a in e[1]])
        return e
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.asarray(run(factor.expr), dtype=float)


def stock(close, open_=None, high=None, low=None, volume=None, turnover=None, capital=None):
    close = np.asarray(close, dtype=float)
    n = len(close)
    return {
        "close": close,
        "open": close if open_ is None else np.asarray(open_, float),
        "high": close if high is None else np.asarray(high, float),
        "low": close if low is None else np.asarray(low, float),
        "volume": np.full(n, 1000.0) if volume is None else np.asarray(volume, float),
        "total_turnover": np.full(n, 5000.0) if turnover is None else np.asarray(turnover, float),
        "capital": np.full(n, 1e6) if capital is None else np.asarray(capital, float),
    }


def random_stock(days=160, seed=7):
    rng = np.random.default_rng(seed)
    close = 10 * np.exp(np.cumsum(rng.normal(0, 0.02, days)))
    open_ = close * (1 + rng.normal(0, 0.01, days))
    high = np.maximum(close, open_) * (1 + rng.uniform(0, 0.02, days))
    low = np.minimum(close, open_) * (1 - rng.uniform(0, 0.02, days))
    volume = rng.uniform(1e5, 1e6, days)
    return stock(close, open_, high, low, volume, volume * close, np.full(days, 5e7))


def lines(result):
    return list(result) if isinstance(result, tuple) else [result]


@pytest.mark.parametrize("name", ind.__all__)
def test_every_line_yields_one_value_per_day_after_its_shift(name):
    data = random_stock()
    for line in lines(getattr(ind, name)()):
        values = evaluate(line, data)
        assert values.shape == (160 - line.shift,)
        assert np.isfinite(values).all(), name


def test_atr_worked_example():
    data = stock([9.5, 10.5, 10], high=[10, 11, 11.25], low=[9, 9.5, 9.25])
    tr, atr = ind.ATR(1, 2)
    assert evaluate(tr, data).tolist() == [3.5] and evaluate(atr, data).tolist() == [3.5]


def test_asi_worked_example():
    data = stock([10, 11.5], open_=[10, 10.5], high=[11, 12], low=[9, 10])
    asi, asit = ind.ASI(1, 1)
    assert evaluate(asi, data) == pytest.approx([64 / 3]) and evaluate(asit, data) == pytest.approx([64 / 3])


def test_constant_prices():
    c, days = 7.25, 150
    data = stock(np.full(days, c))
    zero = [ind.MACD(), ind.TRIX(), ind.DPO(), [ind.OSC()], ind.BIAS()]
    for line in (x for group in zero for x in group):
        assert np.allclose(evaluate(line, data), 0, atol=1e-12)
    at_c = [*ind.UDL(), *ind.DKX(), ind.BBIBOLL().BBIBOLL, ind.BOLL().MID]
    for line in at_c:
        assert np.allclose(evaluate(line, data), c, rtol=1e-12)
    bb, boll = ind.BBIBOLL(), ind.BOLL()
    for band, middle in [(bb.BBIBOLL_UP, bb.BBIBOLL), (bb.BBIBOLL_DOWN, bb.BBIBOLL),
                         (boll.UPPER, boll.MID), (boll.LOWER, boll.MID)]:
        assert np.allclose(evaluate(band, data), evaluate(middle, data)[-len(evaluate(band, data)):], rtol=1e-12)


def test_dkx_lags_its_last_term_twenty_days():
    mid = np.arange(1.0, 22.0)  # MID = close when all four prices are equal
    data = stock(mid)
    weights = list(range(20, 1, -1)) + [1]
    lags = list(range(0, 19)) + [20]
    expected = sum(w * mid[-1 - k] for w, k in zip(weights, lags)) / 210
    dkx, madkx = ind.DKX()
    assert evaluate(dkx, data) == pytest.approx([expected])
    assert evaluate(madkx, data).size == 0
    assert evaluate(dkx, stock(mid[:20])).size == 0


def test_stochastic_positions():
    data = random_stock()
    high = data["high"]
    low, close = data["low"], data["close"]
    n = 10
    hh = np.array([high[i - n + 1:i + 1].max() for i in range(n - 1, len(close))])
    ll = np.array([low[i - n + 1:i + 1].min() for i in range(n - 1, len(close))])
    wr = evaluate(ind.WR(n), data)
    assert wr == pytest.approx((hh - close[n - 1:]) / (hh - ll) * 100, rel=1e-12)
    kdj = ind.KDJ(N=n, M1=1, M2=1)
    rsv = (close[n - 1:] - ll) / (hh - ll) * 100
    assert evaluate(kdj.K, data) == pytest.approx(rsv, rel=1e-12)
    assert evaluate(kdj.D, data) == pytest.approx(rsv, rel=1e-12)
    assert evaluate(kdj.J, data) == pytest.approx(rsv, rel=1e-12)


def test_flat_range_is_missing_on_its_day_only():
    data = random_stock(days=40)
    for key in ("close", "open", "high", "low"):
        data[key][:3] = 5.0  # a flat first window of 3 days
    wr = evaluate(ind.WR(3), data)
    assert np.isnan(wr[0]) and np.isfinite(wr[1:]).all()
    k = evaluate(ind.KDJ(N=3).K, data)
    assert np.isnan(k[0]) and np.isfinite(k[1:]).all()


def test_value_sets_of_counting_lines():
    data = random_stock()
    obos = evaluate(ind.OBOS(5), data)
    assert set(obos) <= {-5.0, -3.0, -1.0, 1.0, 3.0, 5.0}
    psy = evaluate(ind.PSY(M=3, N=4).PSY, data)
    assert set(np.round(psy, 9)) <= {0.0, 25.0, 50.0, 75.0, 100.0}
    rsi = evaluate(ind.RSI(), data)
    assert ((rsi >= 0) & (rsi <= 100)).all()
    adtm = evaluate(ind.ADTM().ADTM, data)
    assert ((adtm >= -1) & (adtm <= 1)).all()


def test_unchanged_close_counts_as_not_rising():
    data = stock([10, 10, 11, 11, 10])
    assert evaluate(ind.OBOS(4), data).tolist() == [-2.0]  # -1, +1, -1, -1
    assert evaluate(ind.PSY(M=1, N=4).PSY, data).tolist() == [25.0]


def test_cr_lags_its_averages():
    data = random_stock(days=130)
    cr = ind.CR()
    line = evaluate(cr.CR, data)
    for field, window, lag in [("MACR1", 10, 5), ("MACR2", 20, 9), ("MACR3", 40, 17), ("MACR4", 62, 25)]:
        ma = np.convolve(line, np.ones(window) / window, mode="valid")
        assert evaluate(getattr(cr, field), data) == pytest.approx(ma[:len(ma) - lag], rel=1e-10)


def test_arbr_of_one_day():
    data = stock([10, 10.5, 11], open_=[10, 10, 10.5], high=[10.5, 11, 11], low=[9.5, 10, 10])
    ar = evaluate(ind.ARBR(1).AR, data)
    assert ar[0] == pytest.approx(100.0) and ar[1] == np.inf and ar[2] == pytest.approx(100.0)


def test_dmi_equal_moves_count_for_neither_side():
    # Day 2: high up 1 and low down 1 (HD = LD = 1 > 0): neither side gets the move.
    data = stock([9.5, 9.5], high=[10, 11], low=[9, 8])
    dmi = ind.DMI(1, 1)
    assert evaluate(dmi.DI1, data).tolist() == [0.0] and evaluate(dmi.DI2, data).tolist() == [0.0]
    assert np.isnan(evaluate(dmi.ADX, data)).all()  # 0 / 0 on that day


def test_asi_tie_of_the_first_two_cases_falls_to_the_third():
    # Day 2: AA = |9 - 10| = 1 equals BB = |9 - 10| = 1, both above CC = |9 - 9.5| = 0.5; DD = 0.
    data = stock([10, 9], open_=[10, 9], high=[10, 9], low=[9.5, 9])
    asi = evaluate(ind.ASI(1, 1).ASI, data)
    # X = (9 - 10) + (9 - 9) / 2 + 10 - 10 = -1; R = CC + DD / 4 = 0.5; SI = -1 * 16 / 0.5 * 1.
    assert asi.tolist() == [-32.0]


def test_up_down_pressure_edge_days():
    flat_open = stock([10, 11, 10.5, 11], open_=[10, 10, 10, 10], high=[10.5, 11, 11, 11], low=[9.5, 10, 10, 10])
    assert evaluate(ind.ADTM(N=2).ADTM, flat_open).tolist() == [0.0, 0.0]  # STM == SBM == 0
    rising = stock([10, 11, 12, 13])
    assert evaluate(ind.MFI(2), rising).tolist() == [100.0, 100.0]
    assert np.isnan(evaluate(ind.MFI(2), stock([10, 10, 10, 10]))).all()
    # An unchanged close adds its volume to the lower sum only.
    vr = evaluate(ind.VR(M1=2).VR, stock([10, 10, 11], volume=[1, 200, 300]))
    assert vr.tolist() == [300 / 200 * 100]
