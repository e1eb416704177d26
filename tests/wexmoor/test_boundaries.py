"""Answers that change on a date: an index's new member list counts from the day it takes effect, an
industry classification from its start day.  The expectations are read from the store's own files;
the test store reviews its indexes twice a year and moves three stocks to another industry."""
import os

import pandas as pd
import pyarrow.parquet as pq
import pytest

import wexmoor
from wexmoor.fields import SAMPLE_INDEXES


def table(name):
    return pq.read_table(os.path.join(wexmoor.store_path(), name)).to_pandas()


def member_lists(index_id):
    """The index's member lists as stored: effective day -> set of members, in day order."""
    rows = table("index_components.parquet")
    rows = rows[rows.index_id == index_id]
    return {pd.Timestamp(day): set(g.order_book_id) for day, g in rows.groupby("date", sort=True)}


def changes(index_id):
    """The days on which the index's members change."""
    lists = list(member_lists(index_id).items())
    return [day for (_, before), (day, after) in zip(lists, lists[1:]) if before != after]


def around(day, before, after):
    """The trading days from `before` days before `day` to `after` days after it."""
    return (wexmoor.trading_date_offset(day, -before), wexmoor.trading_date_offset(day, after))


@pytest.mark.parametrize("index_id", [i for i, _ in SAMPLE_INDEXES])
def test_a_ranged_member_answer_is_the_single_date_answer_on_every_day(index_id):
    days = wexmoor.get_trading_dates(wexmoor.get_trading_dates("2000-01-01", "2099-12-31")[0],
                                     wexmoor.get_latest_trading_date())
    single = {day: wexmoor.index_components(index_id, day) for day in days}
    assert wexmoor.index_components(index_id, start_date=days[0], end_date=days[-1]) == single
    moved = changes(index_id)
    assert moved  # the store has member changes to cross
    for day in moved:
        previous = wexmoor.get_previous_trading_date(day)
        assert set(single[day]) == member_lists(index_id)[day] != set(single[previous])
        # ranges that start on the change day, end the day before it, or cross it
        for first, last in [around(day, 0, 2), around(day, 3, -1), around(day, 3, 3)]:
            got = wexmoor.index_components(index_id, start_date=first, end_date=last)
            assert got == {d: single[d] for d in wexmoor.get_trading_dates(first, last)}, (day, first, last)
        # the member lists that take effect in a range (the analysis' pool) include one taking
        # effect on its first day
        assert [r.trade_date for r in effective(index_id, day, day)] == [day]
        assert effective(index_id, previous, previous) == []


def effective(index_id, first, last):
    return wexmoor.client.get_client().execute(
        "__internal__index_components", index_name=index_id, start_date=int(first.strftime("%Y%m%d")),
        end_date=int(last.strftime("%Y%m%d")))


def classifications():
    """The CITIC (2019) classifications that start on a day: (stock, start day, industry name,
    the name the stock had before, None for a first classification)."""
    rows = table("industries.parquet")
    rows = rows[rows.source == "citics_2019"].sort_values(["order_book_id", "start_date"], na_position="first")
    out = []
    for stock, g in rows.groupby("order_book_id", sort=True):
        names = list(g.first_industry_name)
        for k, start in enumerate(g.start_date):
            if start is not None and not pd.isna(start):
                out.append((stock, pd.Timestamp(start), names[k], names[k - 1] if k else None))
    return out


def industry(stocks, day):
    answer = wexmoor.get_instrument_industry(stocks, source="citics_2019", date=day)
    return {stock: name if isinstance(name, str) else None for stock, name in answer.first_industry_name.items()}


def test_an_industry_counts_from_the_first_day_of_its_classification():
    every = list(wexmoor.all_instruments("CS").order_book_id)
    found = classifications()
    assert sum(before is not None for _, _, _, before in found) == 3  # the reclassified stocks
    assert any(before is None for _, _, _, before in found)  # stocks classified from their listing
    for stock, start, name, before in found:
        previous = wexmoor.get_previous_trading_date(start)
        # asked alone and among every stock of the store
        assert industry([stock], start) == {stock: name}
        assert industry(every, start)[stock] == name
        assert industry([stock], previous).get(stock) == before
        assert industry(every, previous)[stock] == before
