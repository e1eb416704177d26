"""A toy market small enough to check the factor analysis by hand, written as a wexmoor store.

Calendar (23 trading days): the weeks of 2020-01-06 and 2020-01-13 (Monday to Friday), 2020-01-20
(Monday to Wednesday: Thursday and Friday are holidays), then, after a week's holiday, the weeks
of 2020-02-03 and 2020-02-10.  January holds 13 trading days, February 10.

Stocks, all listed in 2015 unless told:
  S1..S5   000001.XSHE .. 000005.XSHE  plain stocks; S1, S2 banks, S3, S4 pharma, S5 electronics
  ST       000006.XSHE  special treatment on 2020-01-08 and 2020-01-09
  NEW      000007.XSHE  listed 2019-07-12: 179 days old on 2020-01-07, 180 on 2020-01-08
  HALT     000008.XSHE  suspended (no bar) on 2020-01-09
  GONE     000009.XSHE  delisted on 2020-01-10: its last bar is 2020-01-09
  LATER    000010.XSHE  not listed yet (no listing date)
  NOTAG    000011.XSHE  no industry classification
Indexes: CSI 300 (000300.XSHG) with its own closes; 000905.XSHG with the members S1..S4 and the
CSI 300 itself (not a stock: it drops out of any pool), effective 2020-01-06; 000852.XSHG with the
members S1..S5 from 2020-01-13 only (no member list before).

Closes: stock k (S1 = 1) earns RETURNS[t, k] from trading day t - 1 to t, a pattern that turns the
stocks' order around from day to day; CLOSE is the resulting table (10.0 on the first day).
Shares: 1,000 per stock, so the market cap is 1,000 times the close.  There are no style exposures.
"""
import json
import os

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import wexmoor

DAYS = pd.DatetimeIndex(
    list(pd.bdate_range("2020-01-06", "2020-01-17")) + list(pd.bdate_range("2020-01-20", "2020-01-22"))
    + list(pd.bdate_range("2020-02-03", "2020-02-14")))

S1, S2, S3, S4, S5 = ("000001.XSHE", "000002.XSHE", "000003.XSHE", "000004.XSHE", "000005.XSHE")
ST, NEW, HALT, GONE, LATER, NOTAG = ("000006.XSHE", "000007.XSHE", "000008.XSHE", "000009.XSHE",
                                     "000010.XSHE", "000011.XSHE")
PLAIN = [S1, S2, S3, S4, S5]
STOCKS = PLAIN + [ST, NEW, HALT, GONE, LATER, NOTAG]
CSI300, CSI500, CSI1000 = "000300.XSHG", "000905.XSHG", "000852.XSHG"

LISTED = {NEW: "2019-07-12", LATER: None}
DELISTED = {GONE: "2020-01-10"}
INDUSTRY = {S1: "银行", S2: "银行", S3: "医药", S4: "医药", S5: "电子", ST: "银行", NEW: "医药", HALT: "电子",
            GONE: "银行"}

# Daily returns: stock k on day t earns ((3k + 2t) mod 7 - 3) percent (S1 is k = 1).
RETURNS = pd.DataFrame([[((3 * k + 2 * t) % 7 - 3) / 100.0 for k in range(1, len(STOCKS) + 1)]
                        for t in range(len(DAYS))], index=DAYS, columns=STOCKS)
RETURNS.iloc[0] = 0.0
CLOSE = 10.0 * (1.0 + RETURNS).cumprod()
INDEX_CLOSE = pd.Series(3000.0 * (1.0 + 0.01 * np.sin(np.arange(len(DAYS)))), index=DAYS)


def _bars():
    rows = []
    for sid in STOCKS:
        if sid == LATER:
            continue
        for day in DAYS:
            if (sid == HALT and day == pd.Timestamp("2020-01-09")) or \
                    (sid == GONE and day >= pd.Timestamp("2020-01-10")):
                continue
            rows.append((sid, day, CLOSE.at[day, sid]))
    for day in DAYS:
        rows.append((CSI300, day, INDEX_CLOSE[day]))
    return rows


def _dates(values):
    return pa.array([None if v is None else pd.Timestamp(v).date() for v in values], pa.date32())


def write_toy_store(path):
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, "meta.json"), "w") as fh:
        json.dump({"format": "wexmoor", "format_version": 1}, fh)
    pq.write_table(pa.table({"date": _dates(DAYS)}), os.path.join(path, "calendar.parquet"))
    ids = STOCKS + [CSI300, CSI500, CSI1000]
    pq.write_table(pa.table({
        "order_book_id": ids,
        "symbol": ["股票{}".format(i) for i in range(len(STOCKS))] + ["沪深300", "中证500", "中证1000"],
        "type": ["CS"] * len(STOCKS) + ["INDX"] * 3,
        "listed_date": _dates([LISTED.get(s, "2015-01-05") for s in STOCKS] + ["2005-04-08"] * 3),
        "de_listed_date": _dates([DELISTED.get(s) for s in STOCKS] + [None] * 3),
    }), os.path.join(path, "instruments.parquet"))
    bars = _bars()
    pq.write_table(pa.table({
        "order_book_id": [b[0] for b in bars], "date": _dates([b[1] for b in bars]),
        "open": [b[2] for b in bars], "close": [b[2] for b in bars], "high": [b[2] for b in bars],
        "low": [b[2] for b in bars], "volume": [1e6] * len(bars),
    }), os.path.join(path, "prices.parquet"))
    listed = [s for s in STOCKS if s != LATER]
    pq.write_table(pa.table({
        "order_book_id": listed, "date": _dates(["2015-01-05"] * len(listed)),
        "total_shares": [1000.0] * len(listed),
    }), os.path.join(path, "shares.parquet"))
    pq.write_table(pa.table({
        "order_book_id": [ST], "start_date": _dates(["2020-01-08"]), "end_date": _dates(["2020-01-09"]),
    }), os.path.join(path, "st.parquet"))
    pq.write_table(pa.table({
        "order_book_id": list(INDUSTRY), "source": ["citics_2019"] * len(INDUSTRY),
        "first_industry_name": list(INDUSTRY.values()),
    }), os.path.join(path, "industries.parquet"))
    members = [(CSI500, "2020-01-06", m) for m in [S1, S2, S3, S4, CSI300]] + \
              [(CSI1000, "2020-01-13", m) for m in PLAIN]
    pq.write_table(pa.table({
        "index_id": [m[0] for m in members], "date": _dates([m[1] for m in members]),
        "order_book_id": [m[2] for m in members],
    }), os.path.join(path, "index_components.parquet"))
    return path


def day(text):
    return pd.Timestamp(text)


def frame(values=None, start=None, end=None, columns=STOCKS):
    """A factor frame over the toy calendar from `start` to `end` (a date-by-stock table): `values`
    is a callable (position of the day, position of the stock) -> value, by default a ramp that
    gives every stock a distinct value."""
    days = DAYS[(DAYS >= (start or DAYS[0])) & (DAYS <= (end or DAYS[-1]))]
    values = values or (lambda t, k: float((k * 7 + t * 3) % 11))
    return pd.DataFrame([[values(t, k) for k in range(len(columns))] for t in range(len(days))],
                        index=days, columns=columns)


@pytest.fixture(scope="module")
def toy_path(tmp_path_factory):
    return write_toy_store(str(tmp_path_factory.mktemp("toy")))


@pytest.fixture
def toy(toy_path, sample_store):
    """wexmoor reads the toy market during the test."""
    wexmoor.init(toy_path)
    yield toy_path
    wexmoor.init(sample_store)
