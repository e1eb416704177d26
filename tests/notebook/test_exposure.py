"""The notebook entry points: the checks in their order, the factor path (stock pool, engine call)
and the frame path (index converted in place, checked against the calendar, reindexed), on a small
market written here.

The market: every weekday of January and February 2020 is a trading day.  The tests ask for the
range 2020-01-11 (a Saturday) to 2020-02-16 (a Sunday): its trading days run from Monday 2020-01-13
to Friday 2020-02-14, and the day before them is 2020-01-10.  Stocks, listed in 2015 unless told:

  PLAIN           000001.XSHE
  LISTED_FIRST    000002.XSHE  listed on the first day of the range
  LISTED_BEFORE   000003.XSHE  listed the trading day before the range
  DELISTED_BEFORE 000004.XSHE  delisted 2020-01-08
  DELISTED_FIRST  000005.XSHE  delisted on the first day of the range (no bar in it)
  DELISTED_DURING 000006.XSHE  delisted 2020-01-22
  DELISTED_LAST   000007.XSHE  delisted on the last day of the range
  DELISTED_AFTER  000008.XSHE  delisted 2020-02-20
  UNLISTED        000009.XSHE  not listed yet
A stock has a bar on every trading day from its listing to the day before its delisting.  The CSI
300 (000300.XSHG) has its own closes; its members are PLAIN, LISTED_FIRST, DELISTED_BEFORE and
DELISTED_DURING from 2020-01-02, and PLAIN, DELISTED_LAST and DELISTED_AFTER from 2020-01-20.
"""
import json
import logging
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
import wexmoor

import zorbel.analysis
import zorbel.engine_v2
from zorbel import Factor
from zorbel.analysis import Sondrel, plimvox
from zorbel.notebook import exposure

DAYS = pd.bdate_range("2020-01-02", "2020-02-28")
START, END = "2020-01-11", "2020-02-16"
FIRST, LAST, PREVIOUS = pd.Timestamp("2020-01-13"), pd.Timestamp("2020-02-14"), pd.Timestamp("2020-01-10")
RANGE = DAYS[(DAYS >= FIRST) & (DAYS <= LAST)]

(PLAIN, LISTED_FIRST, LISTED_BEFORE, DELISTED_BEFORE, DELISTED_FIRST, DELISTED_DURING, DELISTED_LAST,
 DELISTED_AFTER, UNLISTED) = ["00000{}.XSHE".format(i) for i in range(1, 10)]
STOCKS = [PLAIN, LISTED_FIRST, LISTED_BEFORE, DELISTED_BEFORE, DELISTED_FIRST, DELISTED_DURING, DELISTED_LAST,
          DELISTED_AFTER, UNLISTED]
CSI300, CSI500 = "000300.XSHG", "000905.XSHG"  # the CSI 500 without prices or members
LISTED = {LISTED_FIRST: "2020-01-13", LISTED_BEFORE: "2020-01-10", UNLISTED: None}
DELISTED = {DELISTED_BEFORE: "2020-01-08", DELISTED_FIRST: "2020-01-13", DELISTED_DURING: "2020-01-22",
            DELISTED_LAST: "2020-02-14", DELISTED_AFTER: "2020-02-20"}
MEMBERS = {"2020-01-02": [PLAIN, LISTED_FIRST, DELISTED_BEFORE, DELISTED_DURING],
           "2020-01-20": [PLAIN, DELISTED_LAST, DELISTED_AFTER]}
# The pool of the range: listed before its first day and not delisted by then.
POOL = [PLAIN, LISTED_BEFORE, DELISTED_DURING, DELISTED_LAST, DELISTED_AFTER]

pytestmark = [pytest.mark.filterwarnings("ignore:An input array is constant"),
              pytest.mark.filterwarnings("ignore:Could not infer format")]  # pandas, on a bad index


def _dates(values):
    return pa.array([None if v is None else pd.Timestamp(v).date() for v in values], pa.date32())


def write_store(path):
    os.makedirs(path)
    with open(os.path.join(path, "meta.json"), "w") as fh:
        json.dump({"format": "wexmoor", "format_version": 1}, fh)
    pq.write_table(pa.table({"date": _dates(DAYS)}), os.path.join(path, "calendar.parquet"))
    pq.write_table(pa.table({
        "order_book_id": STOCKS + [CSI300, CSI500],
        "symbol": ["股票{}".format(i) for i in range(len(STOCKS))] + ["沪深300", "中证500"],
        "type": ["CS"] * len(STOCKS) + ["INDX", "INDX"],
        "listed_date": _dates([LISTED.get(s, "2015-01-05") for s in STOCKS] + ["2005-04-08", "2007-01-15"]),
        "de_listed_date": _dates([DELISTED.get(s) for s in STOCKS] + [None, None]),
    }), os.path.join(path, "instruments.parquet"))
    rows = []
    for k, sid in enumerate(STOCKS + [CSI300]):
        first, gone = pd.Timestamp(LISTED.get(sid, "2015-01-05") or "2100-01-01"), DELISTED.get(sid, "2100-01-01")
        days = DAYS[(DAYS >= first) & (DAYS < pd.Timestamp(gone))]
        close = 10.0 * np.cumprod(1.0 + 0.01 * ((3 * k + 2 * np.arange(len(days))) % 7 - 3))
        rows += [(sid, d, c) for d, c in zip(days, close)]
    pq.write_table(pa.table({
        "order_book_id": [r[0] for r in rows], "date": _dates([r[1] for r in rows]),
        **{f: [r[2] for r in rows] for f in ("open", "close", "high", "low")}, "volume": [1e6] * len(rows),
    }), os.path.join(path, "prices.parquet"))
    pq.write_table(pa.table({
        "order_book_id": STOCKS, "source": ["citics_2019"] * len(STOCKS),
        "first_industry_name": ["银行", "医药", "电子"] * 3,
    }), os.path.join(path, "industries.parquet"))
    members = [(day, sid) for day, ids in MEMBERS.items() for sid in ids]
    pq.write_table(pa.table({
        "index_id": [CSI300] * len(members), "date": _dates([m[0] for m in members]),
        "order_book_id": [m[1] for m in members],
    }), os.path.join(path, "index_components.parquet"))


@pytest.fixture(scope="module")
def market_path(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("pools") / "store")
    write_store(path)
    return path


@pytest.fixture
def market(market_path, sample_store, monkeypatch):
    """wexmoor reads the small market; the entry's data source starts afresh."""
    wexmoor.init(market_path)
    monkeypatch.setattr(exposure, "_sondrel", None)
    yield market_path
    wexmoor.init(sample_store)


class Recorder:
    """Stands in for a function: records each call's arguments, then calls the real one (or returns
    `answer` when the real one is None)."""

    def __init__(self, real=None, answer=None):
        self.real, self.answer, self.calls = real, answer, []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.real(*args, **kwargs) if self.real else self.answer


@pytest.fixture
def analysis_call(monkeypatch):
    """The analysis as the entry calls it (imported from zorbel.analysis at each call), recorded
    and not run."""
    recorder = Recorder(answer="result")
    monkeypatch.setattr(zorbel.analysis, "factor_analysis", recorder)
    return recorder


def frame(days, columns=tuple(POOL)):  # as many stocks as the default quantile's groups
    return pd.DataFrame(np.arange(len(days) * len(columns), dtype=float).reshape(len(days), len(columns)),
                        index=days, columns=list(columns))


# --- the checks, in their order -----------------------------------------------------------------

@pytest.mark.parametrize("f, kwargs, message", [
    (None, {"benchmark": None}, "Benchmark required!"),  # the benchmark is checked first
    (None, {}, "non-empty dataframe or AbstractFactor object is required!"),
    (pd.DataFrame(), {}, "non-empty dataframe or AbstractFactor object is required!"),
    (pd.DataFrame(index=RANGE), {}, "non-empty dataframe or AbstractFactor object is required!"),
    ([1.0, 2.0], {}, "non-empty dataframe or AbstractFactor object is required!"),
    (3, {}, "non-empty dataframe or AbstractFactor object is required!"),
    (Factor("close"), {"start_date": START}, "both start_date and end_date must not be None!"),
    (Factor("close"), {"end_date": END}, "both start_date and end_date must not be None!"),
    (frame(RANGE.astype(str).str.replace("2020", "20x0")), {}, "index must be datetime likely object"),
])
def test_checks_in_order(market, analysis_call, monkeypatch, f, kwargs, message):
    engine = Recorder()
    monkeypatch.setattr(exposure, "execute_factor", engine)
    with pytest.raises(ValueError) as err:
        exposure.factor_analysis(f, 1, **kwargs)
    assert str(err.value) == message
    assert isinstance(exposure._sondrel, Sondrel)  # made on the first call, also one that fails
    assert engine.calls == [] and analysis_call.calls == []


def test_the_data_source_is_made_once(market, analysis_call):
    exposure.factor_analysis(frame(RANGE), 1)
    source = exposure._sondrel
    exposure.factor_analysis(frame(RANGE), 1)
    assert exposure._sondrel is source
    assert [c[0][1] for c in analysis_call.calls] == [source, source]


# --- the frame path ---------------------------------------------------------------------------------

def test_frame_path_converts_the_callers_index_and_hands_the_analysis_a_reindexed_frame(market, analysis_call):
    days = RANGE.insert(5, pd.Timestamp("2020-01-18"))  # a Saturday among the trading days
    df = frame(days)
    df.index = days.strftime("%Y-%m-%d")  # texts
    out = exposure.factor_analysis(df, 2, start_date="2019-01-01", end_date="2030-01-01", frequency="W",
                                   universe=CSI300, shift=2, rank_ic=False, quantile=3, ascending=False,
                                   winzorization="std", normalization=False, neutralization="industry",
                                   include_st=False, include_new=False, benchmark=CSI500)
    assert out == "result"
    assert isinstance(df.index, pd.DatetimeIndex) and list(df.index) == list(days)  # converted in place
    (args, kwargs), = analysis_call.calls
    got, source, period = args
    assert got is not df and list(got.index) == list(RANGE)  # the Saturday row is gone
    pd.testing.assert_frame_equal(got, df.reindex(RANGE), check_freq=False)
    assert source is exposure._sondrel and period == 2
    # the frame's second and last date replace the caller's dates; the rest as received, in order
    assert list(kwargs.items()) == [
        ("frequency", "W"), ("universe", CSI300), ("shift", 2), ("start_date", RANGE[1]), ("end_date", RANGE[-1]),
        ("rank_ic", False), ("quantile", 3), ("ascending", False), ("winzorization", "std"),
        ("normalization", False), ("neutralization", "industry"), ("include_st", False), ("include_new", False),
        ("benchmark", CSI500), ("update_class", None)]


def test_frame_path_defaults(market, analysis_call):
    exposure.factor_analysis(frame(RANGE), 1)
    (args, kwargs), = analysis_call.calls
    assert kwargs == dict(frequency="D", universe=None, shift=1, start_date=RANGE[1], end_date=RANGE[-1],
                          rank_ic=True, quantile=5, ascending=True, winzorization="mad", normalization=True,
                          neutralization="none", include_st=True, include_new=True, benchmark=CSI300,
                          update_class=None)


def not_enough(missing, days, first, last, shown):
    """The refusal of a frame without a row on some trading days: which, and how to give them."""
    return ("not enough trading dates! the frame's index lacks {} of the {} trading days from {} to {} ({}): this "
            "entry needs a row on every trading day from the frame's first date to its last. Give them, e.g. each "
            "value held until the next date with f.reindex(wexmoor.get_trading_dates(f.index[0], "
            "f.index[-1])).ffill(), or test the sampled frame as it is with zorbel.analysis.factor_analysis(f, "
            "zorbel.analysis.Sondrel(), interval, ...)".format(missing, days, first, last, shown))


MONTH_ENDS = pd.DatetimeIndex(["2020-01-31", "2020-02-28"])


@pytest.mark.parametrize("days, message", [
    # one trading day missing
    (RANGE.delete(4), not_enough(1, 25, "2020-01-13", "2020-02-14", "2020-01-17")),
    # sampled every five trading days, or at month ends (Mended: the refusal said nothing more)
    (RANGE[::5], not_enough(16, 21, "2020-01-13", "2020-02-10",
                            "2020-01-14, 2020-01-15, 2020-01-16, 2020-01-17, 2020-01-21, ...")),
    (MONTH_ENDS, not_enough(19, 21, "2020-01-31", "2020-02-28",
                            "2020-02-03, 2020-02-04, 2020-02-05, 2020-02-06, 2020-02-07, ...")),
    # as many rows as trading days, a Saturday in place of the missing one
    (RANGE.delete(4).insert(4, pd.Timestamp("2020-01-18")),
     "Ambiguous index! dates [Timestamp('2020-01-17 00:00:00')] is outside the index!"),
    (RANGE.delete([2, 4]).append(pd.DatetimeIndex(["2020-01-18", "2020-01-19"])).sort_values(),
     "Ambiguous index! dates [Timestamp('2020-01-15 00:00:00'), Timestamp('2020-01-17 00:00:00')] "
     "is outside the index!"),
    # a single trading day: the analysis has nothing to lag onto
    (RANGE[:1], "not enough trading dates!"),
    (pd.DatetimeIndex([RANGE[0], "2020-01-18"]),
     not_enough(4, 5, "2020-01-13", "2020-01-17", "2020-01-14, 2020-01-15, 2020-01-16, 2020-01-17")),
])
def test_frame_path_calendar_checks(market, analysis_call, days, message):
    df = frame(days)
    df.index = days.strftime("%Y%m%d")
    with pytest.raises(ValueError) as err:
        exposure.factor_analysis(df, 1)
    assert str(err.value) == message
    assert isinstance(df.index, pd.DatetimeIndex)  # the caller's frame keeps the converted index
    assert analysis_call.calls == []


@pytest.mark.parametrize("days", [RANGE[::5], MONTH_ENDS])
def test_a_sampled_frame_goes_the_ways_its_refusal_names(market, analysis_call, days):
    # Each value held until the next date, the frame reaches the analysis with a row per trading day.
    f = frame(days)
    trading_days = wexmoor.get_trading_dates(f.index[0], f.index[-1])
    exposure.factor_analysis(f.reindex(trading_days).ffill(), 1)
    (args, kwargs), = analysis_call.calls
    assert list(args[0].index) == list(trading_days) and args[0].notna().all().all()


def test_the_analysis_entry_tests_a_sampled_frame(market):
    result = plimvox.factor_analysis(frame(RANGE[::5]), Sondrel(), 5, quantile=2)
    assert list(result.ic.index) == list(RANGE[5::5])  # each date tested with the row before it


# --- the factor path --------------------------------------------------------------------------------

@pytest.mark.parametrize("universe, period, pool", [
    (None, 1, POOL),
    # the members from the first to the last sampled day, then the listing rule
    (CSI300, 1, [PLAIN, DELISTED_DURING, DELISTED_LAST, DELISTED_AFTER]),
    (CSI300, 5, [PLAIN, DELISTED_DURING, DELISTED_LAST, DELISTED_AFTER]),
    # a period as long as the range samples its first day only: that day's members
    (CSI300, len(RANGE), [PLAIN, DELISTED_DURING]),
])
def test_factor_path_pool_and_engine_call(market, analysis_call, monkeypatch, universe, period, pool):
    engine = Recorder(exposure.execute_factor)
    monkeypatch.setattr(exposure, "execute_factor", engine)
    factor = Factor("close")
    exposure.factor_analysis(factor, period, START, END, universe=universe, quantile=2)
    (args, kwargs), = engine.calls
    assert args[0] is factor and args[1] == pool  # in the order of the stock table
    assert kwargs == {"start_date": PREVIOUS, "end_date": LAST, "universe": universe}
    (args, kwargs), = analysis_call.calls
    computed = args[0]
    assert list(computed.index) == list(DAYS[(DAYS >= PREVIOUS) & (DAYS <= LAST)])
    assert (kwargs["start_date"], kwargs["end_date"]) == (FIRST, LAST)


# Both entry points read dates by the data client's rule, as the engine does: day-first text is
# refused, a time of day keeps its day.
@pytest.mark.parametrize("call", [
    lambda: exposure.execute_factor(Factor("close"), [PLAIN], "13/01/2020", END),
    lambda: exposure.factor_analysis(Factor("close"), 1, "13/01/2020", END),
], ids=["execute_factor", "factor_analysis"])
def test_dates_the_rule_cannot_read_are_refused(market, analysis_call, call):
    with pytest.raises(ValueError, match=r"invalid (date '13/01/2020' \(start_date\)|start_date: '13/01/2020')"):
        call()
    assert analysis_call.calls == []


def test_a_time_of_day_keeps_its_day(market, analysis_call):
    exposure.factor_analysis(Factor("close"), 1, "2020-01-13 09:30:00", "2020-02-14 15:00:00", quantile=2)
    (args, kwargs), = analysis_call.calls
    assert list(args[0].index) == list(DAYS[(DAYS >= PREVIOUS) & (DAYS <= LAST)])
    assert (kwargs["start_date"], kwargs["end_date"]) == (FIRST, LAST)
    got = exposure.execute_factor(Factor("close"), [PLAIN], "2020-01-13 09:30:00", "2020-02-14 15:00:00")
    assert list(got.index) == list(RANGE)


def test_a_range_without_trading_days(market, analysis_call):
    with pytest.raises(ValueError, match=r"^no trading date from 2020-01-18 to 2020-01-19!$"):
        exposure.factor_analysis(Factor("close"), 1, "2020-01-18", "2020-01-19")


def test_stocks_delisted_during_the_range_are_tested_until_they_leave(market, monkeypatch):
    """Leaving them out of the pool altogether would test the factor on the survivors only."""
    tested = {}  # analysis date -> the stocks with a factor value in its cross-section
    real = plimvox.winsorize

    def winsorize(series, how):
        tested[len(tested)] = sorted(series.dropna().index)
        return real(series, how)

    monkeypatch.setattr(plimvox, "winsorize", winsorize)
    result = exposure.factor_analysis(Factor("close"), 1, START, END, quantile=2)
    assert list(result.ic.index) == list(RANGE)
    for n, day in enumerate(RANGE):
        expected = {PLAIN, LISTED_BEFORE, DELISTED_AFTER}
        expected |= {DELISTED_DURING} if day < pd.Timestamp("2020-01-22") else set()
        expected |= {DELISTED_LAST} if day < LAST else set()
        assert tested[n] == sorted(expected), day


def test_execute_factor_forwards_to_the_engine(market, monkeypatch):
    engine = Recorder(zorbel.engine_v2.execute_factor)
    monkeypatch.setattr(zorbel.engine_v2, "execute_factor", engine)
    close = Factor("close")
    got = exposure.execute_factor(close, [PLAIN, DELISTED_DURING], FIRST, LAST)
    assert engine.calls == [((close, [PLAIN, DELISTED_DURING], FIRST, LAST), {"universe": None})]
    exposure.execute_factor(close, [PLAIN], FIRST, LAST, universe=CSI300)
    assert engine.calls[-1][1] == {"universe": CSI300}
    assert list(got.index) == list(RANGE) and list(got.columns) == [PLAIN, DELISTED_DURING]
    assert list(got[DELISTED_DURING].isna()) == list(RANGE >= pd.Timestamp("2020-01-22"))
    with pytest.raises(TypeError, match=r"execute_factor\(\) takes at least 4 positional arguments \(3 given\)"):
        exposure.execute_factor(close, [PLAIN], FIRST)
    with pytest.raises(TypeError, match=r"^execute_factor: factor must be a factor expression "
                                        r"\(zorbel.interface.AbstractFactor\), got str 'close'$"):
        exposure.execute_factor("close", [PLAIN], FIRST, LAST)


def test_import_loads_neither_engine_nor_analysis():
    code = ("import sys, zorbel.notebook.exposure as e; "
            "print(e._sondrel, [m for m in ('zorbel.engine_v2', 'zorbel.analysis', 'wexmoor') if m in sys.modules])")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "None []"


def test_the_docstring_lists_every_neutralization_the_analysis_takes():
    """Mended: 'market' and 'industry_market' were accepted but not listed."""
    line = next(text for text in exposure.factor_analysis.__doc__.splitlines()
                if text.startswith(":param neutralization:"))
    for method in ("none", "industry", "market", "industry_market", "style", "industry_style"):
        assert "'{}'".format(method) in line, method
