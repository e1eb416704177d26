"""The table road: ``get_price.tables`` and ``get_factor.tables`` hold what the long answers hold, as
views of the date-by-stock tables the store keeps."""

import numpy as np
import pandas as pd
import pytest

import wexmoor

NEW_LISTING = "002430.XSHE"   # listed 2020-02-17
DELISTED = "600430.XSHG"      # delisted 2020-04-21
SUSPENDED = "300208.XSHE"     # no bar on 2020-07-15
PENDING = "000575.XSHE"       # not listed before 2020-01-10
UNKNOWN = "999999.XSHE"


def all_stocks():
    return list(wexmoor.all_instruments("CS").order_book_id)


def as_laid_out(answer, field):
    """A table answer's values for its stocks: one column per known requested stock."""
    return pd.DataFrame(answer.tables[field][:, answer.columns], index=answer.days,
                        columns=answer.order_book_ids)


def long_laid_out(long, field, days, ids, fill):
    """What a long answer holds, laid over the days and stocks; `fill` where it has no row."""
    table = long[field].unstack("order_book_id", fill_value=fill)
    return table.reindex(index=days, columns=ids, fill_value=fill)


def assert_same_values(got, want):
    assert got.shape == want.shape and got.dtypes.eq(np.float64).all()
    assert np.array_equal(got.to_numpy(), want.to_numpy(), equal_nan=True)


PRICE_CASES = [
    ("all", "2019-01-01", "2020-12-31", ["close", "volume", "open", "high", "low"], "post_volume"),
    ("all", "2020-03-01", "2020-05-31", ["close", "volume", "total_turnover", "num_trades"], "none"),
    ("all", "2020-06-01", "2020-06-30", ["close", "volume"], "pre"),
    ([NEW_LISTING, UNKNOWN, DELISTED, NEW_LISTING, "000001.XSHE"], "2020-01-01", "2020-06-30",
     ["volume", "close"], "post"),
    ([SUSPENDED], "2020-07-10", "2020-07-15", ["close", "volume"], "post_volume"),  # ends without a bar
    (["000300.XSHG", "000001.XSHE"], "2020-01-02", "2020-02-28", ["close"], "none"),  # an index too
]


@pytest.mark.parametrize("ids, start, end, fields, adjust_type", PRICE_CASES)
def test_price_tables_hold_the_long_answer(ids, start, end, fields, adjust_type):
    ids = all_stocks() if ids == "all" else ids
    answer = wexmoor.get_price.tables(ids, start, end, fields=fields, adjust_type=adjust_type)
    long = wexmoor.get_price(ids, start, end, fields=fields, adjust_type=adjust_type, expect_df=True)
    days = pd.DatetimeIndex(wexmoor.get_trading_dates(start, end))
    assert answer.days.equals(days)
    assert answer.order_book_ids == list(dict.fromkeys(x for x in ids if x != UNKNOWN))
    assert list(answer.tables) == fields
    for field in fields:
        assert_same_values(as_laid_out(answer, field),
                           long_laid_out(long, field, days, answer.order_book_ids, 0.0))
    assert answer.last_day == (long.index.get_level_values("date").max() == days[-1])


@pytest.mark.parametrize("field, ids, start, end", [
    ("pe_ratio", "all", "2019-01-01", "2020-12-31"),            # a daily field
    ("market_cap", "all", "2020-01-01", "2020-12-31"),          # shares times the last close
    ("capital", [NEW_LISTING, DELISTED, UNKNOWN, "000001.XSHE"], "2019-06-01", "2020-06-30"),
    ("revenue", "all", "2019-03-01", "2020-09-30"),             # quarterly, as of each day
    ("market_cap", [SUSPENDED], "2020-07-14", "2020-07-16"),    # a value on the suspended day
])
def test_factor_tables_hold_the_long_answer(field, ids, start, end):
    ids = all_stocks() if ids == "all" else ids
    answer = wexmoor.get_factor.tables(ids, field, start, end)
    long = wexmoor.get_factor(ids, field, start, end)
    days = pd.DatetimeIndex(wexmoor.get_trading_dates(start, end))
    assert answer.days.equals(days) and list(answer.tables) == [field]
    assert_same_values(as_laid_out(answer, field),
                       long_laid_out(long, field, days, answer.order_book_ids, np.nan))
    assert answer.last_day == (long.index.get_level_values("date").max() == days[-1])


@pytest.mark.parametrize("call", [
    lambda: wexmoor.get_price.tables([UNKNOWN], "2020-01-01", "2020-01-31", fields=["close"]),
    lambda: wexmoor.get_price.tables(["000001.XSHE"], "2020-01-04", "2020-01-05", fields=["close"]),
    lambda: wexmoor.get_price.tables([PENDING], "2020-01-01", "2020-01-10", fields=["close"]),
    lambda: wexmoor.get_factor.tables([UNKNOWN], "pe_ratio", "2020-01-01", "2020-01-31"),
    lambda: wexmoor.get_factor.tables([PENDING], "revenue", "2020-01-01", "2020-01-10"),
], ids=["unknown-stock", "weekend", "not-listed", "factor-unknown-stock", "factor-not-listed"])
def test_table_road_answers_none_where_the_long_answer_is_none(call):
    assert call() is None


@pytest.mark.parametrize("call, message", [
    (lambda: wexmoor.get_price.tables(["000001.XSHE"], "2020-01-01", "2020-01-31", fields=["close"],
                                      adjust_type="later"), "unknown adjust_type 'later'"),
    (lambda: wexmoor.get_price.tables(["000001.XSHE"], "2020-01-01", "2020-01-31", fields=["closing"]),
     "unknown price field"),
    (lambda: wexmoor.get_factor.tables(["000001.XSHE"], "no_such_field", "2020-01-01", "2020-01-31"),
     "unknown factor 'no_such_field'"),
    (lambda: wexmoor.get_factor.tables(["000001.XSHE"], "pe_ratio", "2020-01-01", "2020-01-31",
                                       universe="000001.XSHE"), "unknown universe"),
    (lambda: wexmoor.get_factor.tables(["000001.XSHE"], ["pe_ratio", "pb_ratio"], "2020-01-01",
                                       "2020-01-31"), "one field at a time"),
])
def test_table_road_refuses_what_the_long_answer_refuses(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_tables_are_kept_and_served_as_read_only_views():
    first = wexmoor.get_price.tables(all_stocks(), "2019-01-01", "2020-12-31", fields=["close"],
                                     adjust_type="post_volume")
    later = wexmoor.get_price.tables(["000001.XSHE"], "2020-06-01", "2020-06-30", fields=["close"],
                                     adjust_type="post_volume")
    for answer in (first, later):
        table = answer.tables["close"]
        assert not table.flags.writeable
        assert np.shares_memory(table, first.tables["close"])  # one kept table, no copies
    fields = wexmoor.get_factor.tables(["000001.XSHE"], "pe_ratio", "2020-06-01", "2020-06-30")
    again = wexmoor.get_factor.tables(all_stocks(), "pe_ratio", "2019-06-01", "2020-06-30")
    assert np.shares_memory(fields.tables["pe_ratio"], again.tables["pe_ratio"])
