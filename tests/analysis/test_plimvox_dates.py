"""Which dates the factor analysis tests, on the toy market: the lag, the daily step, the weekly and
monthly positions (negative ones counted from the period's end), the first-date drop, the cut at
the frame's last date, and the errors when no date qualifies."""
import logging

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from toy_market import CSI300, DAYS, GONE, STOCKS, frame, toy, toy_path  # noqa: F401 (fixtures)
from zorbel.analysis import Sondrel, factor_analysis, plimvox
from zorbel.exception import InvalidArgument, ZorbelUserException

# scipy's notes on the degenerate dates some tests make (a constant cross-section, one IC)
pytestmark = [pytest.mark.filterwarnings("ignore:An input array is constant"),
              pytest.mark.filterwarnings("ignore:One or more sample arguments is too small"),
              pytest.mark.filterwarnings("ignore:divide by zero encountered:RuntimeWarning"),
              pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")]
D = DAYS  # positions in the toy calendar: D[0] Monday 2020-01-06 ... D[22] Friday 2020-02-14


def ts(*texts):
    return [pd.Timestamp(t) for t in texts]


def run(f, interval, **kw):
    kw = {"quantile": 2, "include_st": True, "include_new": True, "benchmark": CSI300, **kw}
    return factor_analysis(f, Sondrel(), interval, **kw)


def return_end(caplog):
    line = next(r.getMessage() for r in caplog.records if r.getMessage().startswith("load_returns"))
    return pd.Timestamp(line.split(" to ")[1].split(" with ")[0])


@pytest.mark.parametrize("rows, shift, interval, frequency, dates, end", [
    # daily: the lag moves the first date; the frame's last date is tested, the next date ends it
    (slice(0, 7), 1, 1, "D", list(D[1:7]), D[7]),
    (slice(0, 7), 0, 1, "D", list(D[0:7]), D[7]),
    (slice(0, 7), 2, 1, "D", list(D[2:7]), D[7]),
    (slice(0, 9), 1, 3, "D", [D[1], D[4], D[7]], D[10]),
    # a frame that reaches the store's last day: its last selected date only ends a return
    (slice(0, 23), 0, 1, "D", list(D[0:22]), D[22]),
    (slice(0, 23), 0, 5, "D", [D[0], D[5], D[10], D[15]], D[20]),
    # weekly: the first Monday lies before the lagged frame (Wednesday 01-08) and is dropped
    (slice(1, 15), 1, 1, "W", ts("2020-01-13", "2020-01-20", "2020-02-03"), pd.Timestamp("2020-02-10")),
    # the last trading day of each week: Wednesday in the holiday week
    (slice(0, 23), 0, -1, "W", ts("2020-01-10", "2020-01-17", "2020-01-22", "2020-02-07"),
     pd.Timestamp("2020-02-14")),
    # the fourth trading day: the three-day week has none
    (slice(0, 23), 0, 4, "W", ts("2020-01-09", "2020-01-16", "2020-02-06"), pd.Timestamp("2020-02-13")),
    (slice(0, 23), 0, 2, "M", ts("2020-01-07"), pd.Timestamp("2020-02-04")),
    (slice(0, 13), 0, -1, "M", ts("2020-01-22"), pd.Timestamp("2020-02-14")),
    # monthly from a frame that starts after the month's first trading day
    (slice(2, 23), 0, 1, "M", [], None),
])
def test_analysis_dates(toy, caplog, rows, shift, interval, frequency, dates, end):
    caplog.set_level(logging.INFO)
    f = frame().iloc[rows]
    if not dates:
        with pytest.raises(ZorbelUserException, match="Not enough trading days from None to 2020-02-03 "
                                                      "for period 1 @ M frequency. $"):
            run(f, interval, shift=shift, frequency=frequency)
        return
    result = run(f, interval, shift=shift, frequency=frequency, start_date="2000-01-01", end_date="2000-01-02")
    assert list(result.quantile_factor_returns.columns) == dates
    assert list(result.benchmark_return.index) == dates
    assert return_end(caplog) == end


@pytest.mark.parametrize("interval, tested, ends", [
    # every trading day is an analysis date: those between the index's dates are skipped for want of
    # values, and each return runs to the next trading day
    (1, [D[5], D[10], D[15], D[20]], [D[6], D[11], D[16], D[21]]),
    # the analysis dates are the index's own: each return runs from one index date to the next
    (5, [D[5], D[10], D[15]], [D[10], D[15], D[20]]),
])
def test_a_sampled_index_of_trading_days(toy, interval, tested, ends):
    """Every fifth trading day, the way to test a slower factor: each date is tested with the values
    of the index date before it."""
    from toy_market import CLOSE, PLAIN
    f = frame(columns=PLAIN).iloc[::5]  # D0, D5, D10, D15, D20
    result = run(f, interval, quantile=5)
    assert list(result.ic.index) == tested
    for date, end in zip(tested, ends):
        values = f.iloc[f.index.get_loc(date) - 1]
        want = stats.spearmanr(values, CLOSE.loc[end, PLAIN] / CLOSE.loc[date, PLAIN] - 1)[0]
        assert result.ic[date] == pytest.approx(want, rel=1e-12), date


@pytest.mark.parametrize("shift", [0, 1, 2])
def test_each_date_is_tested_with_the_row_shift_rows_before(toy, monkeypatch, shift):
    seen = {}
    winsorize = plimvox.winsorize

    def spy(series, how):
        seen[series.name] = series.copy()
        return winsorize(series, how)

    monkeypatch.setattr(plimvox, "winsorize", spy)
    f = frame().iloc[:8]
    run(f, 1, shift=shift)
    assert list(seen) == list(D[shift:8])
    for date, series in seen.items():
        row = f.iloc[f.index.get_loc(date) - shift]
        pd.testing.assert_series_equal(series, row.reindex(series.index), check_names=False)
        assert list(series.index) == sorted(series.index)


@pytest.mark.parametrize("index, interval, frequency, expected", [
    (D[:10], 1, "D", list(D[:10])),
    (D[:10], 3, "D", [D[0], D[3], D[6], D[9]]),
    (D, 1, "W", ts("2020-01-06", "2020-01-13", "2020-01-20", "2020-02-03", "2020-02-10")),
    # the index stops on Wednesday 02-12: the week is completed from the calendar before counting
    # from its end; its Friday lies after the index and is dropped
    (D[:21], -1, "W", ts("2020-01-10", "2020-01-17", "2020-01-22", "2020-02-07")),
    (D[:21], -3, "W", ts("2020-01-08", "2020-01-15", "2020-01-20", "2020-02-05", "2020-02-12")),
    (D[:21], 4, "W", ts("2020-01-09", "2020-01-16", "2020-02-06")),
    (D, 13, "M", ts("2020-01-22")),
    (D, -22, "M", None),  # accepted, but no month has 22 trading days
    (D[:3], 5, "W", None),
])
def test_adjust_index_by_frequency(toy, index, interval, frequency, expected):
    got = plimvox.adjust_index_by_frequency(pd.DatetimeIndex(index), interval, frequency)
    if expected is None:
        assert got is None
    else:
        assert isinstance(got, pd.DatetimeIndex) and list(got) == expected


@pytest.mark.parametrize("interval, frequency, message", [
    (0, "D", r"expect interval >= 1 for D frequency, got 0\."),
    (-2, "D", r"expect interval >= 1 for D frequency, got -2\."),
    (6, "W", r"expect 1 <= abs\(interval\) <= 5 for W frequency\."),
    (0, "W", r"expect 1 <= abs\(interval\) <= 5 for W frequency\."),
    (-23, "M", r"expect 1 <= abs\(interval\) <= 22 for M frequency\."),
])
def test_interval_limits(toy, interval, frequency, message):
    with pytest.raises(InvalidArgument, match=message):
        plimvox.adjust_index_by_frequency(pd.DatetimeIndex(D), interval, frequency)
    with pytest.raises(InvalidArgument, match=message):
        run(frame(), interval, frequency=frequency)


@pytest.mark.parametrize("frequency", ["d", "w", "Q", None])
def test_frequency_is_checked_after_the_opening_line(toy, caplog, frequency):
    caplog.set_level(logging.INFO)
    f = frame()
    with pytest.raises(InvalidArgument, match="^frequency only support D/W/M$"):
        run(f, 1, frequency=frequency)
    messages = [r.getMessage() for r in caplog.records]
    assert len(messages) == 1 and messages[0].startswith("Begin factor analysis: \nfactor: ")
    assert "\nfrequency={}\n".format(frequency) in messages[0] and "\nend_data: None\n" in messages[0]


@pytest.mark.parametrize("f, kwargs, error, message", [
    # no month has 22 trading days
    (frame(), dict(interval=22, frequency="M"), ZorbelUserException,
     "^No valid dates for factor analysis from None to None with interval 22 @ M frequency$"),
    (frame(), dict(interval=22, frequency="M", start_date="2020-01-01", end_date=20200301), ZorbelUserException,
     "^No valid dates for factor analysis from 2020-01-01 to 20200301 with interval 22 @ M frequency$"),
    # the lagged frame holds Wednesday 01-08 only; the first Monday is dropped, the next ends it
    (frame().iloc[1:3], dict(interval=1, frequency="W", start_date=pd.Timestamp("2020-01-01")), ZorbelUserException,
     r"^Not enough trading days from 2020-01-01 to 2020-01-13 for period 1 @ W frequency\. $"),
    # nothing left after the lag
    (frame().iloc[:1], dict(interval=1), ValueError,
     r"^factor_analysis: shift 1 leaves no row of the factor frame, which has 1 row$"),
    # the only stock's prices stop before the last forward return ends
    (frame(columns=[GONE]).iloc[:5], dict(interval=1, shift=0, quantile=1), ZorbelUserException,
     r"^daily return @ 2020-01-13 00:00:00 is missing!$"),
])
def test_runs_without_dates_or_returns(toy, f, kwargs, error, message):
    kwargs = dict(kwargs)
    with pytest.raises(error, match=message):
        run(f, kwargs.pop("interval"), **kwargs)


# --- forward returns --------------------------------------------------------------------------

def test_load_returns_v2(toy):
    from toy_market import CLOSE, HALT, S1
    source = Sondrel()
    index = pd.DatetimeIndex(D[:3])
    c = CLOSE[S1][index].to_numpy()
    one = plimvox.load_returns_v2(S1, None, D[3], index, data_source=source)
    pd.testing.assert_frame_equal(one, plimvox.load_returns_v2([S1], None, D[3], index, -1, source))
    assert list(one.columns) == [S1] and one.index.equals(index)
    np.testing.assert_allclose(one[S1], [c[1] / c[0] - 1, c[2] / c[1] - 1, 0.0], rtol=1e-12)
    same_day = plimvox.load_returns_v2(S1, None, D[3], index, shift=0, data_source=source)[S1]
    np.testing.assert_allclose(same_day, [np.nan, c[1] / c[0] - 1, c[2] / c[1] - 1], rtol=1e-12)
    # a date without a price carries the last one: nothing earned into it, all of it out of it
    halted = plimvox.load_returns_v2(HALT, None, D[5], pd.DatetimeIndex(D[2:5]), shift=0, data_source=source)[HALT]
    h = CLOSE[HALT]
    np.testing.assert_allclose(halted, [np.nan, 0.0, h[D[4]] / h[D[2]] - 1], rtol=1e-12)


def test_a_period_ending_on_a_suspension_earns_until_the_last_close(toy):
    """Mended: the closes were sampled on the analysis dates and filled afterwards, so HALT,
    suspended on D[3], showed a 0 return for the period D[0] to D[3]; it earned its return until
    its last close, on D[2].  With S1 beside it, the closes hold a row on D[3] (HALT's cell empty),
    as in any pool: alone, HALT's closes would have no row that day to carry its close into."""
    from toy_market import CLOSE, HALT, S1
    h, s = CLOSE[HALT], CLOSE[S1]
    got = plimvox.load_returns_v2([HALT, S1], None, D[6], pd.DatetimeIndex([D[0], D[3], D[6]]),
                                  data_source=Sondrel())
    np.testing.assert_allclose(got[HALT], [h[D[2]] / h[D[0]] - 1, h[D[6]] / h[D[2]] - 1, 0.0], rtol=1e-12)
    np.testing.assert_allclose(got[S1], [s[D[3]] / s[D[0]] - 1, s[D[6]] / s[D[3]] - 1, 0.0], rtol=1e-12)
    assert got[HALT].iloc[0] != 0


def test_load_returns_v2_needs_prices_up_to_the_end(toy):
    # GONE's last bar is on D[3]: a return ending on D[4] is missing, whatever the sampled dates
    with pytest.raises(ZorbelUserException, match="^daily return @ 2020-01-10 is missing!$"):
        plimvox.load_returns_v2(GONE, None, "2020-01-10", pd.DatetimeIndex(D[:2]), data_source=Sondrel())


@pytest.mark.parametrize("interval", [1, 2])
def test_load_returns(toy, interval):
    from toy_market import CLOSE, S1, S2
    got = plimvox.load_returns(Sondrel(), [S1, S2], D[1], D[6], interval)
    growth = CLOSE[[S1, S2]].loc[D[0]:D[6]]
    growth = growth / growth.iloc[0]  # from the trading day before the start
    sampled = growth.iloc[1:].iloc[::interval]
    want = sampled.pct_change().shift(-1)
    np.testing.assert_allclose(got.to_numpy(), want.to_numpy(), rtol=1e-12)
    assert list(got.index) == list(sampled.index) and got.iloc[-1].isna().all()
    with pytest.raises(ZorbelUserException, match="daily return @ 2020-02-20 is missing!"):
        plimvox.load_returns(Sondrel(), [S1], D[1], "2020-02-20", interval)
