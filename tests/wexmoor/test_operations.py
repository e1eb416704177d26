"""Answer shapes of every wexmoor operation on the tiny sample market, the None cases and bad
arguments; a suspended day's market values across an ex-date on a store written by hand."""


import json

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import wexmoor
from wexmoor.fields import CATALOGUE_FIELDS, CITICS_2019, PRICE_FIELDS, STYLE_FACTORS

TS = pd.Timestamp


@pytest.fixture(scope="module")
def cs():
    return wexmoor.all_instruments("CS")


@pytest.fixture(scope="module")
def ids(cs):
    return list(cs.order_book_id)


def _listed(cs, kind):
    if kind == "pending":
        return cs.loc[cs.listed_date == "2999-12-31", "order_book_id"].iloc[0]
    if kind == "delisted":
        return cs.loc[cs.de_listed_date != "0000-00-00", "order_book_id"].iloc[0]
    if kind == "new":
        return cs.loc[(cs.listed_date > "2019-03-01") & (cs.listed_date < "2999"), "order_book_id"].iloc[0]
    raise KeyError(kind)


# --- calendar ---------------------------------------------------------------------------------

def test_calendar_is_the_shanghai_calendar_and_ends_at_the_last_day():
    days = wexmoor.get_trading_dates("2019-01-01", "2020-12-31")
    assert all(type(d) is pd.Timestamp for d in days)
    assert len([d for d in days if d.year == 2019]) == 244
    assert TS("2019-02-05") not in days and TS("2019-10-01") not in days  # Spring Festival, National Day
    assert days == sorted(days)
    latest = wexmoor.get_latest_trading_date()
    assert latest == days[-1] == TS("2020-12-31")
    assert wexmoor.get_previous_trading_date(pd.Timestamp.today()) == latest
    assert wexmoor.get_trading_dates("2020-12-25", "2030-01-01")[-1] == latest
    assert pd.to_datetime(days).equals(pd.DatetimeIndex(days))


@pytest.mark.parametrize("call, expected", [
    (lambda: wexmoor.get_trading_dates("2020-01-06", "2020-01-06"), [TS("2020-01-06")]),
    (lambda: wexmoor.get_trading_dates("2020-01-04", "2020-01-05"), []),  # a weekend
    (lambda: wexmoor.get_trading_dates("2020-01-08", "2020-01-06"), []),
    (lambda: wexmoor.get_previous_trading_date("2020-01-06"), TS("2020-01-03")),
    (lambda: wexmoor.get_previous_trading_date("2020-01-05"), TS("2020-01-03")),
    (lambda: wexmoor.get_previous_trading_date("2020-01-06", 2), TS("2020-01-02")),
    (lambda: wexmoor.get_next_trading_date("2020-01-03"), TS("2020-01-06")),
    (lambda: wexmoor.trading_date_offset("2020-01-06", -1), TS("2020-01-03")),
    (lambda: wexmoor.trading_date_offset("2020-01-05", -1), TS("2020-01-03")),
    (lambda: wexmoor.trading_date_offset("2020-01-06", 0), TS("2020-01-06")),
    (lambda: wexmoor.trading_date_offset("2020-01-05", 1), TS("2020-01-06")),
    (lambda: wexmoor.trading_date_offset("2019-03-01", -126), TS("2019-01-02")),  # stops at the start
    (lambda: wexmoor.trading_date_offset("2020-12-30", 5), TS("2020-12-31")),
    (lambda: wexmoor.is_trading_date("2020-01-04"), False),
])
def test_calendar_answers(call, expected):
    assert call() == expected


def test_offset_counts_trading_days():
    back = wexmoor.trading_date_offset("2020-03-02", -126)
    assert len(wexmoor.get_trading_dates(back, "2020-03-02")) == 127


def test_calendar_edges_raise():
    with pytest.raises(ValueError, match="calendar starts"):
        wexmoor.get_previous_trading_date("2019-01-02")
    with pytest.raises(ValueError, match="calendar ends"):
        wexmoor.get_next_trading_date("2020-12-31")
    with pytest.raises(ValueError):
        wexmoor.trading_date_offset("2020-01-06", 1.5)


# --- instruments ------------------------------------------------------------------------------

def test_all_instruments_table(cs):
    assert list(cs.columns[:1]) == ["order_book_id"]
    assert {"symbol", "listed_date", "de_listed_date", "type"} <= set(cs.columns)
    assert isinstance(cs.index, pd.RangeIndex) and cs.index[0] == 0
    assert (cs.type == "CS").all() and len(cs) == 40
    assert list(cs.order_book_id) == sorted(cs.order_book_id)  # stable row order
    assert cs.listed_date.str.match(r"^\d{4}-\d{2}-\d{2}$").all()
    assert (cs.de_listed_date == "0000-00-00").sum() == len(cs) - 1
    assert (cs.listed_date == "2999-12-31").sum() >= 1
    both = wexmoor.all_instruments()
    assert set(both.type) == {"CS", "INDX"} and {"000300.XSHG", "000905.XSHG", "000852.XSHG"} <= \
        set(both.order_book_id)


def test_all_instruments_on_a_date_keeps_listed_stocks(cs):
    on = wexmoor.all_instruments("CS", date="2020-06-30")
    assert on.index.equals(pd.RangeIndex(len(on)))
    expected = cs[(cs.listed_date <= "2020-06-30") &
                  ((cs.de_listed_date == "0000-00-00") | (cs.de_listed_date > "2020-06-30"))]
    assert list(on.order_book_id) == list(expected.order_book_id)
    assert {_listed(cs, "pending"), _listed(cs, "delisted")}.isdisjoint(on.order_book_id)
    assert on.order_book_id[0] == "000001.XSHE"
    before = wexmoor.all_instruments("CS", date="2020-04-01")
    assert _listed(cs, "delisted") in set(before.order_book_id)
    with pytest.raises(ValueError, match="instrument type"):
        wexmoor.all_instruments("STOCK")


def test_instruments_records(cs):
    rec = wexmoor.instruments("000001.XSHE")
    assert (rec.order_book_id, rec.listed_date, rec.de_listed_date) == ("000001.XSHE", "1991-04-03",
                                                                        "0000-00-00")
    assert isinstance(rec.symbol, str) and rec.symbol
    assert wexmoor.instruments("999999.XSHG") is None
    recs = wexmoor.instruments(["000300.XSHG", "nope", "000001.XSHE"])
    assert [r.order_book_id for r in recs] == ["000300.XSHG", "000001.XSHE"]
    assert recs[0].symbol == "沪深300" and recs[0].type == "INDX"
    assert wexmoor.instruments(_listed(cs, "pending")).listed_date == "2999-12-31"


# --- prices -----------------------------------------------------------------------------------

def test_get_price_long_frame(ids):
    req = ids[5:9][::-1] + ["000300.XSHG", "unknown.XSHG"]
    df = wexmoor.get_price(req, "2020-03-02", "2020-03-31", fields=list(PRICE_FIELDS),
                           adjust_type="none", expect_df=True)
    assert df.index.names == ["order_book_id", "date"]
    assert list(df.columns) == list(PRICE_FIELDS)
    assert all(df[c].dtype == np.float64 for c in df.columns)
    got = list(dict.fromkeys(df.index.get_level_values(0)))
    assert got == [x for x in req if x != "unknown.XSHG" and x in got]
    assert "000300.XSHG" in got
    for _, sub in df.groupby(level=0, sort=False):
        d = sub.index.get_level_values(1)
        assert d.is_monotonic_increasing and d.min() >= TS("2020-03-02") and d.max() <= TS("2020-03-31")
    close = df["close"].unstack("order_book_id")
    assert list(close.columns) == got


def test_get_price_other_shapes(ids):
    wide = wexmoor.get_price(ids[:3], "2020-03-02", "2020-03-06", fields="close", adjust_type="post")
    assert isinstance(wide, pd.DataFrame) and list(wide.columns) == ids[:3]
    assert isinstance(wide.index, pd.DatetimeIndex) and len(wide) == 5
    series = wexmoor.get_price("000001.XSHE", "2020-03-02", "2020-03-06", fields="close")
    assert isinstance(series, pd.Series) and series.name == "close" and len(series) == 5
    by_field = wexmoor.get_price("000001.XSHE", "2020-03-02", "2020-03-06", fields=["open", "close"])
    assert list(by_field.columns) == ["open", "close"]
    both = wexmoor.get_price(ids[:2], "2020-03-02", "2020-03-06", fields=["open", "close"])
    assert set(both.columns.get_level_values(0)) == {"open", "close"}
    # the probe the engine makes on the latest day
    latest = wexmoor.get_latest_trading_date()
    assert wexmoor.get_price("000001.XSHE", latest, latest, fields="volume") is not None


def _unstacked(long, fields):
    """The date-by-stock answer as pandas makes it from the long frame: one field named alone gives
    one column per stock, a list of fields (of one too) (field, order_book_id) columns."""
    if isinstance(fields, str):
        return long[fields].unstack("order_book_id")
    return long.unstack("order_book_id")


@pytest.mark.parametrize("call, fields", [
    (lambda ids, **kw: wexmoor.get_price(ids, "2019-12-20", "2020-03-31", adjust_type="pre_volume", **kw),
     list(PRICE_FIELDS)),
    (lambda ids, **kw: wexmoor.get_price(ids, "2019-12-20", "2020-03-31", fields=["volume", "close"], **kw),
     ["volume", "close"]),
    (lambda ids, **kw: wexmoor.get_price(ids, "2020-01-02", "2020-01-02", fields=["close"], **kw), ["close"]),
    (lambda ids, **kw: wexmoor.get_factor(ids, ["pe_ratio", "market_cap", "revenue", "close"],
                                          "2019-01-02", "2020-12-31", **kw), ["pe_ratio", "market_cap", "revenue", "close"]),
    (lambda ids, **kw: wexmoor.get_factor(ids, "capital", "2019-01-02", "2020-12-31", **kw), "capital"),
    (lambda ids, **kw: wexmoor.get_price(ids, "2019-01-02", "2020-12-31", fields="volume", **kw), "volume"),
], ids=["price-all-fields", "price-two-fields", "price-one-day", "factor-merged-rows", "factor-one-field",
        "price-one-field"])
def test_a_wide_answer_is_the_long_frame_unstacked(cs, ids, call, fields):
    # Stocks in another order than the store's, an index, an unknown id, a repeat, stocks without a
    # row in the range (not yet listed, delisted) and stocks suspended on some days.
    req = ids[20:8:-1] + ["000300.XSHG", "unknown.XSHG", ids[12], _listed(cs, "pending"), _listed(cs, "delisted"),
                          _listed(cs, "new")]
    for chosen in (req, req[:2]):
        long = call(chosen, expect_df=True)
        wide = call(chosen, expect_df=False)
        expected = _unstacked(long, fields)
        pd.testing.assert_frame_equal(wide, expected, check_exact=True)
        assert wide.columns.equals(expected.columns) and wide.columns.names == expected.columns.names
        levels = getattr(wide.columns, "levels", [wide.columns])
        assert [level.dtype for level in levels] == [level.dtype for level in getattr(expected.columns, "levels",
                                                                                        [expected.columns])]
        assert wide.index.equals(expected.index) and wide.index.name == "date" and wide.index.freq is None
        np.testing.assert_array_equal(np.signbit(wide.to_numpy()), np.signbit(expected.to_numpy()))


def test_get_price_none_cases(cs, ids):
    assert wexmoor.get_price(["nope.XSHE"], "2020-01-01", "2020-12-31") is None
    assert wexmoor.get_price(ids, "2020-01-04", "2020-01-05") is None  # no trading day
    assert wexmoor.get_price(ids, "2020-02-01", "2020-01-01") is None
    assert wexmoor.get_price([_listed(cs, "pending")], "2019-01-01", "2020-12-31") is None
    assert wexmoor.get_price([_listed(cs, "delisted")], "2020-06-01", "2020-12-31") is None
    assert wexmoor.get_price([], "2020-01-01", "2020-12-31") is None
    suspended = wexmoor.client.get_client().execute("get_suspended_days", ids, 20190101, 20201231)
    sid, days = next((k, v) for k, v in suspended.items() if v)
    assert wexmoor.get_price(sid, days[0], days[0], fields="volume") is None


@pytest.mark.parametrize("kwargs, message", [
    ({"frequency": "1m"}, "frequency"),
    ({"adjust_type": "forward"}, "adjust_type"),
    ({"fields": ["close", "vwap"]}, "vwap"),
    ({"fields": 3}, "fields"),
])
def test_get_price_bad_options(kwargs, message):
    with pytest.raises(ValueError, match=message):
        wexmoor.get_price("000001.XSHE", "2020-01-01", "2020-02-01", **kwargs)


# A flag is True or False, Python's or numpy's: the text "False" would read as true.
@pytest.mark.parametrize("call, message", [
    (lambda: wexmoor.get_price("000001.XSHE", "2020-01-01", "2020-02-01", expect_df="False"),
     "get_price: expect_df must be True or False, got str 'False'"),
    (lambda: wexmoor.get_price("000001.XSHE", "2020-01-01", "2020-02-01", expect_df=1),
     "get_price: expect_df must be True or False, got int 1"),
    (lambda: wexmoor.get_price("000001.XSHE", "2020-01-01", "2020-02-01", skip_suspended=None),
     "get_price: skip_suspended must be True or False, got NoneType None"),
    (lambda: wexmoor.get_factor("000001.XSHE", "market_cap", "2020-01-01", "2020-02-01", expect_df="True"),
     "get_factor: expect_df must be True or False, got str 'True'"),
])
def test_flags_are_bools(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


def test_numpy_bools_are_flags():
    args = ("000001.XSHE", "2020-01-01", "2020-02-01")
    pd.testing.assert_frame_equal(wexmoor.get_price(*args, expect_df=np.True_), wexmoor.get_price(*args, expect_df=True))
    pd.testing.assert_series_equal(wexmoor.get_factor(args[0], "market_cap", *args[1:], expect_df=np.False_),
                                   wexmoor.get_factor(args[0], "market_cap", *args[1:], expect_df=False))


@pytest.mark.parametrize("call, message", [
    (lambda: wexmoor.trading_date_offset("2020-01-06", 1.5), "trading_date_offset: n must be an integer, got 1.5"),
    (lambda: wexmoor.trading_date_offset("2020-01-06", True), "trading_date_offset: n must be an integer, got True"),
    (lambda: wexmoor.get_previous_trading_date("2020-01-06", "2"),
     "get_previous_trading_date: n must be an integer, got '2'"),
    (lambda: wexmoor.get_next_trading_date("2020-01-06", 0), "get_next_trading_date: n must be at least 1, got 0"),
])
def test_counts_are_named_with_their_operation(call, message):
    with pytest.raises(ValueError) as raised:
        call()
    assert str(raised.value) == message


BIG = "x" * (2 << 20)  # 2 MiB
HUGE = 10 ** 3000  # a number of 3001 digits
ARGS = (["000001.XSHE"], "2020-01-01", "2020-02-01")


# A message shows the start of a caller's value, not all of it: a 2 MiB field name made a 2 MiB
# message, and a list of many unknown names listed every one.
@pytest.mark.parametrize("call, start", [
    (lambda: wexmoor.get_price(*ARGS, fields=[BIG]), "unknown price field(s) 'xxxx"),
    (lambda: wexmoor.get_price(*ARGS, fields=["f{}".format(i) for i in range(10 ** 4)]),
     "unknown price field(s) 'f0', 'f1', 'f2'"),
    (lambda: wexmoor.get_style_factor_exposure(*ARGS, factors=[BIG]), "unknown style factor(s) 'xxxx"),
    (lambda: wexmoor.get_style_factor_exposure(*ARGS, factors=["f{}".format(i) for i in range(10 ** 4)]),
     "unknown style factor(s) 'f0', 'f1', 'f2'"),
    (lambda: wexmoor.get_factor.tables(ARGS[0], [BIG, "close"]), "get_factor.tables serves one field at a time, "
                                                                 "got ['xxxx"),
    (lambda: wexmoor.get_previous_trading_date("2000-01-04" + " " * (2 << 20)), "no trading day  before 2000-01-04"),
    (lambda: wexmoor.get_next_trading_date("2030-01-04" + " " * (2 << 20)), "no trading day  after 2030-01-04"),
    (lambda: wexmoor.get_previous_trading_date("2020-01-06", -HUGE),
     "get_previous_trading_date: n must be at least 1, got -1000"),
    (lambda: wexmoor.get_next_trading_date("2020-01-06", -HUGE),
     "get_next_trading_date: n must be at least 1, got -1000"),
], ids=["field", "many fields", "style factor", "many style factors", "table fields", "date before", "date after",
        "count before", "count after"])
def test_a_message_shows_the_start_of_a_long_value(call, start):
    with pytest.raises(ValueError) as raised:
        call()
    message = str(raised.value)
    assert message.startswith(start) and len(message) < 1000, message[:2000]


def test_adjustment_types_are_consistent():
    ex = pd.read_parquet(wexmoor.store_path() + "/ex_factors.parquet")
    stock = str(ex.order_book_id.value_counts().index[0])
    raw = wexmoor.get_price(stock, None, None, adjust_type="none")
    post = wexmoor.get_price(stock, None, None, adjust_type="post")
    pre = wexmoor.get_price(stock, None, None, adjust_type="pre")
    postv = wexmoor.get_price(stock, None, None, adjust_type="post_volume")
    factor = post.close / raw.close
    assert factor.iloc[0] >= 1 and factor.iloc[-1] > factor.iloc[0]  # the factor steps at ex-dates
    for f in ("open", "high", "low"):
        np.testing.assert_allclose(post[f], raw[f] * factor)
    assert post.volume.equals(raw.volume)
    np.testing.assert_allclose(postv.close * postv.volume, raw.close * raw.volume)
    np.testing.assert_allclose(pre.close.iloc[-1], raw.close.iloc[-1])
    np.testing.assert_allclose(pre.close / post.close, 1 / factor.iloc[-1])
    # no jump at an ex-date in adjusted prices beyond the daily limit
    assert (post.close.pct_change().abs().max()) < 0.21


def test_post_adjusted_prices_take_each_stocks_own_factor(ids):
    """Every bar is post-adjusted by the factor of its own stock's latest ex-date on or before the day, 1
    before its first: not by one of the stock stored before it (the sample's stocks trade through 2019
    and have their first ex-date in 2020)."""
    ex = pd.read_parquet(wexmoor.store_path() + "/ex_factors.parquet").sort_values("ex_date")
    raw, post = (wexmoor.get_price(ids, None, None, fields="close", adjust_type=kind, expect_df=True).close
                 for kind in ("none", "post"))
    stock, day = (raw.index.get_level_values(level) for level in ("order_book_id", "date"))
    want = np.ones(len(raw))
    for row in ex.itertuples():
        want[(stock == row.order_book_id) & (day >= pd.Timestamp(row.ex_date))] = row.ex_cum_factor
    assert (want == 1).any() and (want != 1).any()
    np.testing.assert_allclose(post.to_numpy(), raw.to_numpy() * want, rtol=1e-12)


def test_the_factor_along_a_tables_keys_is_the_one_looked_up_key_by_key():
    """Prices take their factors along their own sorted keys in runs; any ascending keys get what a
    lookup per key gives: around each ex-date, before a stock's first, after its last, with stocks
    and whole runs of stocks left out."""
    ex = wexmoor.store.current().table("ex_factors")
    rng = np.random.default_rng(7)
    sid, day = ex.key >> 32, ex.key & 0xFFFFFFFF
    near = np.concatenate([(sid << 32) | np.maximum(day + d, 0) for d in (-1, 0, 1)])
    spread = (rng.integers(0, sid.max() + 3, 4000) << 32) | rng.integers(0, day.max() + 5, 4000)
    for keys in (near, spread, np.concatenate([near, spread]), near[:1], near[len(near) // 3:]):
        keys = np.unique(keys.astype(np.int64))
        for taken in (keys, keys[rng.random(len(keys)) < 0.3]):
            np.testing.assert_array_equal(ex.in_force_along(taken), ex.in_force(taken))


# --- factors ----------------------------------------------------------------------------------

def test_get_factor_market_cap_and_capital(ids):
    df = wexmoor.get_factor(ids, "market_cap", "2020-06-01", "2020-06-30")
    assert df.index.names == ["order_book_id", "date"] and list(df.columns) == ["market_cap"]
    shares = pd.read_parquet(wexmoor.store_path() + "/shares.parquet")
    close = wexmoor.get_price(ids, "2020-01-01", "2020-06-30", fields="close", adjust_type="none")
    row = df.xs(TS("2020-06-30"), level="date")["market_cap"]
    for stock in row.index[:10]:
        s = shares[(shares.order_book_id == stock) & (shares.date <= pd.Timestamp("2020-06-30").date())]
        expected = close[stock].dropna().iloc[-1] * s.total_shares.iloc[-1]
        assert row[stock] == pytest.approx(expected)
    cap = wexmoor.get_factor(ids[:3], "capital", "2020-06-01", "2020-06-30")
    assert (cap.capital > 0).all()


def test_market_cap_on_a_suspended_day_uses_the_last_close(ids):
    suspended = wexmoor.client.get_client().execute("get_suspended_days", ids, 20190101, 20201231)
    stock, days = next((k, v) for k, v in suspended.items() if v)
    day = pd.Timestamp(str(days[0]))
    mc = wexmoor.get_factor(stock, "market_cap", day, day)
    assert mc is not None and mc.market_cap.iloc[0] > 0
    # fields with different rows merge: no close on the suspended day, a market value and revenue
    before = wexmoor.get_previous_trading_date(day)
    both = wexmoor.get_factor(stock, ["close", "market_cap", "revenue"], before, day).droplevel(0)
    assert list(both.index) == [before, day] or list(both.index) == [day]
    assert np.isnan(both.close[day]) and both.market_cap[day] == mc.market_cap.iloc[0]
    assert both.revenue.notna().all()


# A store written by hand: two stocks suspended over an ex-date on 2022-06-02 (2022-06-03 is the Dragon
# Boat Festival). BONUS gives 3 bonus shares for 10 (the price falls from 10 to 10 / 1.3, the shares
# rise by 1.3); CASH pays 0.5 yuan a share (10 falls to 9.5, no share change) and carries a factor of
# 1.25 from an ex-date on 2022-05-31, the day before its first bar. Both have counts from 2022-05-31 on.
# STEADY is suspended on 2022-06-02 too, with no ex-date since its last bar (only one before its first).
BONUS, CASH, STEADY = "600001.XSHG", "000002.XSHE", "600003.XSHG"
EX_DAYS = pd.DatetimeIndex(["2022-05-31", "2022-06-01", "2022-06-02", "2022-06-06"], name="date")
EX_BARS = [(BONUS, "2022-06-01", 10.0), (BONUS, "2022-06-06", 7.7), (CASH, "2022-06-01", 10.0),
           (CASH, "2022-06-06", 9.6), (STEADY, "2022-06-01", 12.34), (STEADY, "2022-06-06", 12.5)]
EX_SHARES = [  # stock, date, total_shares, a_shares, float_a_shares
    (BONUS, "2022-05-31", 1e9, 0.9e9, 0.5e9), (BONUS, "2022-06-02", 1.3e9, 1.17e9, 0.65e9),
    (CASH, "2022-05-31", 1e9, 1e9, 0.5e9), (STEADY, "2022-05-31", 1e9, 1e9, 0.5e9)]
EX_FACTORS = [(CASH, "2022-05-31", 1.25), (BONUS, "2022-06-02", 1.3), (CASH, "2022-06-02", 1.25 * 10 / 9.5),
              (STEADY, "2022-05-31", 1.25 * 10 / 9.5)]
# On 2022-06-02 the close of 2022-06-01 holds as the ex-right price: 10 / 1.3 for BONUS, 9.5 for CASH.
CARRIED = {  # field: {stock: values on EX_DAYS}
    "market_cap": {BONUS: [np.nan, 1.0e10, 1.0e10, 1.001e10], CASH: [np.nan, 1.0e10, 9.5e9, 9.6e9]},
    "a_share_market_val": {BONUS: [np.nan, 9e9, 9e9, 9.009e9], CASH: [np.nan, 1.0e10, 9.5e9, 9.6e9]},
    "a_share_market_val_2": {BONUS: [np.nan, 5e9, 5e9, 5.005e9], CASH: [np.nan, 5e9, 4.75e9, 4.8e9]},
}


def _dates(values):
    return pa.array(pd.to_datetime(values).date, pa.date32())


@pytest.fixture(scope="module")
def ex_date_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("ex-date")
    (path / "meta.json").write_text(json.dumps({"format": "wexmoor", "format_version": 1}))
    pq.write_table(pa.table({"date": _dates(EX_DAYS)}), path / "calendar.parquet")
    pq.write_table(pa.table({
        "order_book_id": [BONUS, CASH, STEADY], "symbol": ["甲", "乙", "丙"], "type": ["CS"] * 3,
        "listed_date": _dates(["2010-01-04"] * 3),
        "de_listed_date": pa.array([None] * 3, pa.date32())}), path / "instruments.parquet")
    pq.write_table(pa.table({
        "order_book_id": [b[0] for b in EX_BARS], "date": _dates([b[1] for b in EX_BARS]),
        **{f: [b[2] for b in EX_BARS] for f in ("open", "close", "high", "low")},
        "volume": [1e6] * len(EX_BARS)}), path / "prices.parquet")
    pq.write_table(pa.table({
        "order_book_id": [r[0] for r in EX_SHARES], "date": _dates([r[1] for r in EX_SHARES]),
        "total_shares": [r[2] for r in EX_SHARES], "a_shares": [r[3] for r in EX_SHARES],
        "float_a_shares": [r[4] for r in EX_SHARES]}), path / "shares.parquet")
    pq.write_table(pa.table({
        "order_book_id": [r[0] for r in EX_FACTORS], "ex_date": _dates([r[1] for r in EX_FACTORS]),
        "ex_cum_factor": [r[2] for r in EX_FACTORS]}), path / "ex_factors.parquet")
    return path


@pytest.fixture
def ex_date_store(ex_date_path, sample_store):
    wexmoor.init(ex_date_path)
    yield ex_date_path
    wexmoor.init(sample_store)


def _carried(field):
    return pd.DataFrame(CARRIED[field], index=EX_DAYS)


@pytest.mark.parametrize("field", list(CARRIED))
def test_a_market_value_on_a_suspended_day_carries_the_close_across_the_ex_date(ex_date_store, field):
    """Mended: on the days a stock was suspended from an ex-date on, the last close before it was
    multiplied by the share count after it: BONUS's market_cap was 1.3e10 on 2022-06-02, 31 % too high,
    and CASH's 1.0e10 where the ex-dividend price gives 9.5e9; the day before the first bar has none."""
    want = _carried(field)
    long = wexmoor.get_factor([BONUS, CASH], field, "2022-05-31", "2022-06-06", expect_df=True)
    assert long.index.get_level_values("date").min() == EX_DAYS[1]  # no close yet on 2022-05-31: no row
    got = long[field].unstack("order_book_id").reindex(index=EX_DAYS, columns=[BONUS, CASH])
    np.testing.assert_allclose(got.to_numpy(), want.to_numpy(), rtol=1e-12)
    answer = wexmoor.get_factor.tables([BONUS, CASH], field, "2022-05-31", "2022-06-06")
    assert np.array_equal(answer.tables[field][:, answer.columns], got.to_numpy(), equal_nan=True)


def test_a_market_value_without_an_ex_date_since_the_last_bar_is_the_last_close_itself(ex_date_store):
    """Mended: the last close was multiplied and divided by the same factor, 12.34 * f / f, off in its
    last digit (276 cells of the default sample's market_cap)."""
    day = EX_DAYS[2]
    want = {"market_cap": 12.34 * 1e9, "a_share_market_val": 12.34 * 1e9, "a_share_market_val_2": 12.34 * 0.5e9}
    long = wexmoor.get_factor(STEADY, list(want), day, day, expect_df=True)
    assert long.iloc[0].to_dict() == want
    for field, value in want.items():
        answer = wexmoor.get_factor.tables([STEADY], field, day, day)
        assert answer.tables[field][0, answer.columns[0]] == value


@pytest.mark.parametrize("factor", [lambda z: z.Factor("market_cap"), lambda z: z.Fundamentals.market_cap],
                         ids=["Factor", "CAP"])  # CAP: the alphas' market cap
def test_the_engine_reads_the_carried_market_cap(ex_date_store, factor):
    import zorbel
    from zorbel.engine_v2 import execute_factor

    got = execute_factor(factor(zorbel), [BONUS, CASH], "2022-05-31", "2022-06-06")
    want = _carried("market_cap").iloc[1:]
    assert list(got.index) == list(want.index) and list(got.columns) == [BONUS, CASH]
    np.testing.assert_allclose(got.to_numpy(), want.to_numpy(), rtol=1e-12)


@pytest.mark.parametrize("adjust_type, bonus, cash", [
    ("none", [10.0, 7.7], [10.0, 9.6]),
    ("post", [10.0, 10.01], [12.5, 1.25 * 10 / 9.5 * 9.6]),
    ("pre", [10.0 / 1.3, 7.7], [10.0 * 9.5 / 10, 9.6]),
])
def test_prices_keep_no_row_on_the_suspended_day(ex_date_store, adjust_type, bonus, cash):
    """get_price does not carry a close: no row on the suspended day, the bars adjusted as before."""
    close = wexmoor.get_price([BONUS, CASH], "2022-05-31", "2022-06-06", fields="close",
                              adjust_type=adjust_type)
    assert list(close.index) == [EX_DAYS[1], EX_DAYS[3]]
    np.testing.assert_allclose(close.to_numpy(), np.array([bonus, cash]).T, rtol=1e-12)


def test_every_catalogue_field_is_served(ids):
    names = wexmoor.get_all_factor_names()
    assert list(CATALOGUE_FIELDS) == names[:len(CATALOGUE_FIELDS)]
    df = wexmoor.get_factor(ids[:4], list(CATALOGUE_FIELDS), "2020-06-29", "2020-06-30")
    assert list(df.columns) == list(CATALOGUE_FIELDS)
    assert df.notna().any().all()


def test_get_factor_shapes_and_none(cs, ids):
    wide = wexmoor.get_factor(ids[:5], "pe_ratio", "2020-01-01", "2020-01-31", expect_df=False)
    assert list(wide.columns) == ids[:5] and isinstance(wide.index, pd.DatetimeIndex)
    assert wexmoor.get_factor(["nope"], "pe_ratio", "2020-01-01", "2020-01-31") is None
    assert wexmoor.get_factor([_listed(cs, "pending")], "revenue", "2020-01-01", "2020-12-31") is None
    assert wexmoor.get_factor(ids, "revenue", "2020-01-04", "2020-01-05") is None
    for universe in (None, "all", "000300.XSHG"):
        assert wexmoor.get_factor(ids[:2], "revenue", "2020-01-02", "2020-01-03",
                                  universe=universe) is not None
    with pytest.raises(ValueError, match="universe"):
        wexmoor.get_factor(ids[:2], "revenue", "2020-01-02", "2020-01-03", universe="bogus")
    with pytest.raises(ValueError, match="not_a_field"):
        wexmoor.get_factor(ids[:2], "not_a_field", "2020-01-02", "2020-01-03")


def test_quarterly_fields_hold_the_latest_announced_report():
    fund = pd.read_parquet(wexmoor.store_path() + "/fundamentals.parquet",
                           columns=["order_book_id", "info_date", "end_date", "revenue"])
    stock = "000001.XSHE"
    rows = fund[fund.order_book_id == stock].sort_values("info_date")
    df = wexmoor.get_factor(stock, "revenue", "2019-01-01", "2020-12-31").droplevel(0).revenue
    for _, r in rows[rows.info_date > pd.Timestamp("2019-01-10").date()].iterrows():
        day = wexmoor.trading_date_offset(r.info_date, 0) if wexmoor.is_trading_date(r.info_date) \
            else wexmoor.get_next_trading_date(r.info_date)
        if day <= TS("2020-12-31"):
            assert df[day] == r.revenue
            assert df[wexmoor.get_previous_trading_date(day)] != r.revenue


# --- index members, industries, style --------------------------------------------------------

def test_index_components_forms():
    members = wexmoor.index_components("000300.XSHG", "2020-06-30")
    assert isinstance(members, list) and members and all(isinstance(x, str) for x in members)
    assert wexmoor.index_components("000300.XSHG") == wexmoor.index_components(
        "000300.XSHG", wexmoor.get_latest_trading_date())
    assert wexmoor.index_components("000300.XSHG", "2020-06-27") == wexmoor.index_components(
        "000300.XSHG", "2020-06-26")  # a Saturday: members of the day before
    span = wexmoor.index_components("000905.XSHG", start_date="2020-06-01", end_date="2020-06-30")
    assert list(span) == wexmoor.get_trading_dates("2020-06-01", "2020-06-30")
    assert all(type(k) is pd.Timestamp and isinstance(v, list) for k, v in span.items())
    span[TS("2020-06-01")].append(None)  # the caller owns the lists
    assert None not in wexmoor.index_components("000905.XSHG", "2020-06-01")
    sizes = [len(wexmoor.index_components(x, "2020-06-30"))
             for x in ("000300.XSHG", "000905.XSHG", "000852.XSHG")]
    assert sizes[0] < sizes[1] < sizes[2]
    assert set(wexmoor.index_components("000300.XSHG", "2020-06-30")).isdisjoint(
        wexmoor.index_components("000905.XSHG", "2020-06-30"))


@pytest.mark.parametrize("call", [
    lambda: wexmoor.index_components("999999.XSHG", "2020-06-30"),
    lambda: wexmoor.index_components("000300.XSHG", "2018-06-29"),
    lambda: wexmoor.index_components("000300.XSHG", "2021-06-30"),
    lambda: wexmoor.index_components("999999.XSHG", start_date="2020-01-01"),
    lambda: wexmoor.index_components("000300.XSHG", start_date="2018-01-01", end_date="2018-12-31"),
])
def test_index_components_none(call):
    assert call() is None


def test_internal_index_component_records():
    client = wexmoor.client.get_client()
    recs = client.execute("__internal__index_components", index_name="000300.XSHG",
                          start_date=20190101, end_date=20201231)
    assert recs and [pd.Timestamp(r["trade_date"]) for r in recs] == sorted(
        pd.Timestamp(r.trade_date) for r in recs)
    assert recs[0].trade_date == TS("2019-01-02")
    assert recs[-1].component_ids == wexmoor.index_components("000300.XSHG", recs[-1].trade_date)
    assert client.execute("__internal__index_components", index_name="000300.XSHG",
                          start_date=20180101, end_date=20181231) == []
    with pytest.raises(ValueError, match="unknown procedure"):
        client.execute("get_everything")


@pytest.mark.parametrize("source", ["citics_2019", "citics", "sws", "jy", "gildata"])
def test_industry_sources(ids, source):
    req = ids[10:15][::-1] + ["nope"]
    df = wexmoor.get_instrument_industry(req, source=source, date=TS("2020-06-30"))
    assert df.index.name == "order_book_id" and list(df.index) == req[:-1]
    assert df.first_industry_name.notna().all()
    if source == "citics_2019":
        assert set(df.first_industry_name) <= {name for _, name in CITICS_2019}


def test_industry_details(cs, ids):
    assert wexmoor.get_instrument_industry(["nope"]) is None
    assert wexmoor.get_instrument_industry("000001.XSHE").first_industry_name.iloc[0] == "银行"
    new = _listed(cs, "new")
    before = wexmoor.get_instrument_industry([new, "000001.XSHE"], date="2019-01-02")
    assert list(before.index) == [new, "000001.XSHE"] and pd.isna(before.first_industry_name.iloc[0])
    with pytest.raises(ValueError, match="industry source"):
        wexmoor.get_instrument_industry(ids, source="gics")


def test_style_factor_exposure(ids):
    df = wexmoor.get_style_factor_exposure(ids, "2020-06-30", "2020-06-30")
    assert list(df.columns) == list(STYLE_FACTORS) and df.index.names == ["order_book_id", "date"]
    # Standardised per date with outliers pulled in: mean 0, standard deviation 1, nothing far out.
    by_date = wexmoor.get_style_factor_exposure(ids, "2019-03-01", "2020-12-31").groupby(level="date")
    assert (by_date.mean().abs() < 0.05).all().all()
    assert (by_date.std() > 0.95).all().all() and (by_date.std() < 1.05).all().all()
    assert (by_date.max().max() < 3.5).all() and (by_date.min().min() > -3.5).all()
    sub = wexmoor.get_style_factor_exposure(ids[:3], "2020-06-01", "2020-06-30", ["size", "beta"])
    assert list(sub.columns) == ["size", "beta"]
    assert wexmoor.get_style_factor_exposure(["nope"], "2020-06-01", "2020-06-30") is None
    assert wexmoor.get_style_factor_exposure(ids, "2020-06-06", "2020-06-07") is None
    with pytest.raises(ValueError, match="style factor"):
        wexmoor.get_style_factor_exposure(ids, "2020-06-01", "2020-06-30", ["value"])


# --- ST and suspension ------------------------------------------------------------------------

def test_st_and_suspended_days(cs, ids):
    client = wexmoor.client.get_client()
    req = ids + ["nope"]
    st = client.execute("get_st_days", req, 20190101, 20201231)
    assert list(st) == req and st["nope"] == [] and st["000001.XSHE"] == []
    spells = {k: v for k, v in st.items() if v}
    assert len(spells) >= 2 and _listed(cs, "delisted") in spells
    stock, days = next(iter(spells.items()))
    one = client.execute("get_st_days", req, days[0], days[0])
    assert one[stock] == [days[0]] and sum(bool(v) for v in one.values()) >= 1
    sus = client.execute("get_suspended_days", req, 20190101, 20201231)
    assert list(sus) == req and sus["000001.XSHE"] == [] and sus["nope"] == []
    stock, days = next((k, v) for k, v in sus.items() if v)
    bars = wexmoor.get_price(stock, None, None, fields="close").index
    assert not set(pd.to_datetime([str(d) for d in days])) & set(bars)
    alive = [d for d in wexmoor.get_trading_dates(wexmoor.instruments(stock).listed_date, "2020-12-31")]
    assert len(alive) == len(bars) + len(days)
    assert client.execute("get_suspended_days", stock, days[0], days[0]) == {stock: [days[0]]}


def test_stocks_without_days_share_one_read_only_empty_list(ids):
    client = wexmoor.client.get_client()
    for procedure in ("get_st_days", "get_suspended_days"):
        answer = client.execute(procedure, ids + ["nope"], 20200102, 20200102)
        empty = [v for v in answer.values() if not v]
        assert len(empty) > 1 and all(v is empty[0] for v in empty) and empty[0] == []
        for change in (lambda v: v.append(1), lambda v: v.extend([1]), lambda v: v.__setitem__(slice(None), [1]),
                       lambda v: v.__iadd__([1])):
            with pytest.raises(TypeError, match="cannot be changed"):
                change(empty[0])
        assert empty[0] == [] and list(empty[0]) == []  # a copy is an ordinary list


def with_own_field(path):
    """The store's daily table gains a field of its own, my_momentum."""
    table = pq.read_table(path / "factors_daily.parquet")
    pq.write_table(table.append_column("my_momentum", table.column("pe_ratio")), path / "factors_daily.parquet")


@pytest.mark.parametrize("name, message", [
    ("clsoe", "unknown factor 'clsoe' (did you mean 'close'?); wexmoor.get_all_factor_names() lists the fields"),
    ("pe_ration", "unknown factor 'pe_ration' (did you mean 'pe_ratio', 'peg_ratio', 'pe_ratio_1'?); "
                  "wexmoor.get_all_factor_names() lists the fields"),
    ("xyzzy", "unknown factor 'xyzzy'; wexmoor.get_all_factor_names() lists the fields"),
    # the store's own fields, not only the catalogue's
    ("my_momentun", "unknown factor 'my_momentun' (did you mean 'my_momentum'?); "
                    "wexmoor.get_all_factor_names() lists the fields"),
])
@pytest.mark.parametrize("road", [wexmoor.get_factor, wexmoor.get_factor.tables], ids=["long", "tables"])
def test_a_misspelt_field_names_the_nearest_fields_and_where_they_are_listed(edited_store, road, name, message):
    edited_store(with_own_field)
    with pytest.raises(ValueError) as raised:
        road(["000001.XSHE"], name, "2020-01-02", "2020-01-10")
    assert str(raised.value) == message
    assert road(["000001.XSHE"], "my_momentum", "2020-01-02", "2020-01-10") is not None
