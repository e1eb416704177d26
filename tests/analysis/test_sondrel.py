"""Sondrel, the analysis data source, over the tiny sample market: what each method asks of the
data client and how it shapes the answer, and the attribute forwarding to the client."""

import datetime
import logging
import os

import numpy as np
import pandas as pd
import pyarrow.parquet as pq
import pytest

import wexmoor
from zorbel.analysis import Sondrel

TS = pd.Timestamp


@pytest.fixture(scope="module")
def source():
    return Sondrel()


@pytest.fixture(scope="module")
def ids():
    return list(wexmoor.all_instruments("CS").order_book_id)


def _days(procedure, ids):
    """Stock -> its flagged days over the whole store, from the client's own procedure."""
    return {k: v for k, v in wexmoor.client.get_client().execute(procedure, ids, 20190101, 20201231).items() if v}


@pytest.fixture
def spy(monkeypatch):
    """Wraps a data-client function to record its calls and answers; Sondrel must see the wrapper."""
    def install(name):
        original = getattr(wexmoor, name)
        calls = []

        def wrapper(*args, **kwargs):
            answer = original(*args, **kwargs)
            calls.append((args, kwargs, answer))
            return answer

        monkeypatch.setattr(wexmoor, name, wrapper)
        return calls
    return install


# --- flags ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("method, procedure", [("is_st_stock", "get_st_days"),
                                               ("is_suspended", "get_suspended_days")])
def test_flags_follow_the_client_day_by_day(source, ids, method, procedure):
    flagged = _days(procedure, ids)
    assert flagged, "the tiny market has stocks with {}".format(procedure)
    stock, days = next(iter(flagged.items()))
    on = days[0]
    before = wexmoor.get_previous_trading_date(str(on))
    for date, want in [(str(on), True), (before, before.year * 10000 + before.month * 100 + before.day in days)]:
        got = getattr(source, method)(np.array(ids), date)
        assert got.dtype == np.bool_ and len(got) == len(ids)
        assert got[ids.index(stock)] == want
        expected = {k for k, v in _days(procedure, ids).items() if wexmoor.validators.ensure_date_int(date) in v}
        assert set(np.array(ids)[got]) == expected


def test_flag_edge_cases(source, ids):
    (stock, days), = list(_days("get_suspended_days", ["000176.XSHE"]).items())
    day = TS(str(days[0]))
    one = source.is_suspended(stock, day)  # one id text is one stock
    assert one.tolist() == [True]
    # an id the answer lacks counts as not suspended; the same for an unknown id
    assert source.is_suspended([stock, "nope.XSHE"], day).tolist() == [True, False]
    for method in ("is_st_stock", "is_suspended"):
        empty = getattr(Sondrel, method)([], day)  # static: callable on the class
        assert empty.dtype == np.bool_ and empty.shape == (0,)


def test_is_st_stock_needs_every_id_in_the_answer(source, monkeypatch):
    client = wexmoor.client.get_client()
    monkeypatch.setattr(type(client), "execute", lambda self, name, *a, **k: {"000001.XSHE": [20200102]})
    assert source.is_st_stock(["000001.XSHE"], "2020-01-02").tolist() == [True]
    with pytest.raises(KeyError):
        source.is_st_stock(["000001.XSHE", "000097.XSHE"], "2020-01-02")


@pytest.mark.parametrize("age_days, new", [(179, True), (180, False), (-3, True), (400, False)])
def test_is_new_stock_counts_calendar_days_from_listing(source, age_days, new):
    listed = TS(wexmoor.instruments("300117.XSHE").listed_date)
    assert source.is_new_stock("300117.XSHE", listed + pd.Timedelta(days=age_days)) is new


def test_a_stock_not_yet_listed_is_new(source):
    cs = wexmoor.all_instruments("CS")
    pending = cs.loc[cs.listed_date == "2999-12-31", "order_book_id"].iloc[0]
    assert source.is_new_stock(pending, TS("2020-06-30")) is True


# --- prices and cross-sections --------------------------------------------------------------------

def test_close_prices_are_post_adjusted_and_cover_indexes(source, ids):
    req = ids[:3] + ["000300.XSHG"]
    got = source.get_close_price(req, "2020-01-02", "2020-03-31")
    want = wexmoor.get_price(req, "2020-01-02", "2020-03-31", fields="close", adjust_type="post")
    pd.testing.assert_frame_equal(got, want, check_names=False)
    assert list(got.columns) == req and got["000300.XSHG"].notna().all()
    empty = source.get_close_price(ids[:3], "2020-01-04", "2020-01-05")  # a weekend
    assert isinstance(empty, pd.DataFrame) and empty.shape == (0, 0)


@pytest.mark.parametrize("stocks", [["000001.XSHE", "000097.XSHE", "000300.XSHG"], "000001.XSHE"])
def test_price_change_rate_starts_at_start_date(source, stocks):
    got = source.get_price_change_rate(stocks, "2020-01-06", "2020-01-10")
    close = wexmoor.get_price(stocks, "2020-01-03", "2020-01-10", fields="close", adjust_type="post")
    assert len(got) == len(close) - 1 and got.index[0] == TS("2020-01-06")
    np.testing.assert_allclose(np.asarray(got), np.asarray(close)[1:] / np.asarray(close)[:-1] - 1)


def test_industry_tags_and_market_caps_are_cross_sections(source, ids):
    tags = source.get_industry_tag(ids[:6], "2020-06-30")
    assert list(tags.index) == ids[:6] and tags.loc["000001.XSHE"] == "银行"
    caps = Sondrel.get_market_cap(ids[:6], "2020-06-30")
    assert list(caps.index) == ids[:6] and caps.index.name == "order_book_id" and (caps > 0).all()
    want = wexmoor.get_factor(ids[:6], "market_cap", "2020-06-30", "2020-06-30")
    np.testing.assert_array_equal(caps.to_numpy(), want["market_cap"].to_numpy())


def test_style_factor_answer_is_the_clients_frame_reindexed(source, ids, spy):
    calls = spy("get_style_factor_exposure")
    got = source.get_style_factor(ids[:5], "2020-06-30", ["size", "beta"])
    assert got is calls[-1][2] and calls[-1][0] == (ids[:5], "2020-06-30", "2020-06-30", ["size", "beta"])
    assert list(got.columns) == ["size", "beta"] and list(got.index) == ids[:5]
    assert got.index.name == "order_book_id"
    assert len(source.get_style_factor(ids[:5], "2020-06-30", None).columns) == 10


def test_style_factor_without_data_warns_once_and_gives_none(source, ids, caplog):
    with caplog.at_level(logging.WARNING):
        assert source.get_style_factor(ids[:5], "2020-06-06", None) is None  # a Saturday
    assert [r.getMessage() for r in caplog.records] == ["got none style factors at date: 2020-06-06, ignore."]
    assert caplog.records[0].name == "root"


# --- index members over a period -------------------------------------------------------------------

def stored_member_lists(index_id):
    """The index's member lists in index_components.parquet: effective day -> set of members."""
    rows = pq.read_table(os.path.join(wexmoor.store_path(), "index_components.parquet")).to_pandas()
    rows = rows[rows.index_id == index_id]
    return {TS(day): set(g.order_book_id) for day, g in rows.groupby("date", sort=True)}


@pytest.mark.parametrize("start, end, asks_start, expected_extra", [
    # a member list takes effect on start_date itself: the members on that day are not asked for
    ("2020-06-15", "2020-12-31", False, {"002796.XSHE"}),
    # the first list of the period comes later: the members on start_date join
    ("2020-07-01", "2020-12-31", True, {"002796.XSHE"}),
    # no list takes effect in the period: only the members on start_date
    ("2020-07-01", "2020-11-30", True, set()),
])
def test_combined_index_components(source, spy, start, end, asks_start, expected_extra):
    calls = spy("index_components")
    got = source.get_combined_index_components("000905.XSHG", start, end)
    assert [c[0] for c in calls] == ([("000905.XSHG", start)] if asks_start else [])
    # the expectation as the store's own file lists the members, not as the client answers
    lists = stored_member_lists("000905.XSHG")
    on_start = lists[max(day for day in lists if day <= TS(start))]
    later = [members for day, members in lists.items() if TS(start) < day <= TS(end)]
    assert got == sorted(on_start.union(*later))
    assert set(got) - on_start == expected_extra
    assert len(got) == len(set(got))


def test_combined_index_components_without_members_on_start(source):
    """Mended: the index has no member list before the store's first day, and the None of that
    day failed the call (a TypeError); the members are then those of the lists in the period."""
    got = source.get_combined_index_components("000300.XSHG", "2018-06-01", "2019-03-01")
    lists = wexmoor.api.get_index_component_changes("000300.XSHG", "2018-06-01", "2019-03-01")
    assert lists and got == sorted({m for record in lists for m in record.component_ids})


# --- calendar and forwarding ----------------------------------------------------------------------

def test_trading_dates_are_a_datetime_index_in_client_order(source):
    got = source.get_trading_dates("2020-01-01", "2020-01-10")
    assert isinstance(got, pd.DatetimeIndex)
    assert list(got) == wexmoor.get_trading_dates("2020-01-01", "2020-01-10")


def test_other_attributes_are_the_clients_looked_up_at_each_access(source, monkeypatch):
    assert source.index_components("000300.XSHG", "2020-06-30") == \
        wexmoor.index_components("000300.XSHG", "2020-06-30")
    assert source.get_previous_trading_date(datetime.date.today()) == wexmoor.get_latest_trading_date()
    assert list(source.all_instruments("CS").order_book_id) == list(wexmoor.all_instruments("CS").order_book_id)
    assert source.instruments("000001.XSHE") == wexmoor.instruments("000001.XSHE")
    monkeypatch.setattr(wexmoor, "index_components", lambda *a: ["patched"])
    assert source.index_components("000300.XSHG", "2020-06-30") == ["patched"]
    with pytest.raises(AttributeError):
        source.no_such_operation


def test_class_surface():
    assert Sondrel.__bases__ == (object,) and Sondrel.__doc__ is None
    assert vars(Sondrel()) == {}
    with pytest.raises(TypeError):
        Sondrel(1)
    for name in ("get_trading_dates", "is_st_stock", "get_close_price", "is_new_stock", "is_suspended",
                 "get_price_change_rate", "get_combined_index_components", "get_style_factor",
                 "get_market_cap"):
        assert isinstance(vars(Sondrel)[name], staticmethod), name
