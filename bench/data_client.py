"""Timing of the wexmoor market-data client.

Prints: the build time of the default sample market (500 stocks, 2017-2024); loading six price
fields (open, close, high, low, volume, total_turnover, post-adjusted with volume) for every sample
stock over all years; one get_factor field over the same stocks and days (market_cap, computed from
closes and share counts; pe_ratio, a daily column; revenue, a quarterly field filled daily). Each load
is timed cold (first call in the process: the Parquet read included) and warm (tables cached), and
beside pandas reading the same columns with ``read_parquet`` and indexing them by stock and date in
the same run. ``--large`` also builds a 5,000-stock, 10-year market and times the same loads on it.

    PYTHONPATH=python .venv/bin/python bench/data_client.py [--large] [--store DIR] [--repeat 3]
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

import pandas as pd


import wexmoor
from wexmoor import sample

from timing import best_of, timed

SIX = ["open", "close", "high", "low", "volume", "total_turnover"]






def pandas_prices(path):
    df = pd.read_parquet(os.path.join(path, "prices.parquet"), columns=["order_book_id", "date"] + SIX)
    return df.set_index(["order_book_id", "date"])


def pandas_daily(path, name, column):
    df = pd.read_parquet(os.path.join(path, name), columns=["order_book_id", "date", column])
    return df.set_index(["order_book_id", "date"])


def row(label, seconds, rows=None, baseline=None):
    text = "  {:<52} {:>9.3f} s".format(label, seconds)
    if rows is not None:
        text += "  {:>11,} rows".format(rows)
    if baseline is not None:
        text += "   pandas {:>7.3f} s  ratio {:>5.2f}".format(baseline, seconds / baseline)
    print(text)


def loads(path, repeat):
    wexmoor.init(path)
    ids = list(wexmoor.all_instruments("CS").order_book_id)
    meta = wexmoor.store.current().meta.get("sample", {})
    print("store {} ({} stocks, {} to {})".format(path, len(ids), meta.get("first_day"),
                                                  meta.get("last_day")))

    def prices():
        return wexmoor.get_price(ids, None, None, fields=SIX, adjust_type="post_volume",
                                 expect_df=True)

    def factor(name):
        return lambda: wexmoor.get_factor(ids, name, None, None, expect_df=True)

    cold, df = timed(prices)
    base = best_of(lambda: pandas_prices(path), repeat)
    row("get_price, 6 fields, all stocks, all days (cold)", cold, len(df), base)
    row("get_price, 6 fields, all stocks, all days (warm)", best_of(prices, repeat), len(df), base)
    for name, table in (("market_cap", None), ("pe_ratio", "factors_daily.parquet"),
                        ("revenue", None)):
        cold, df = timed(factor(name))
        base = best_of(lambda: pandas_daily(path, table, name), repeat) if table else None
        row("get_factor {}, all stocks, all days (cold)".format(name), cold, len(df), base)
        row("get_factor {}, all stocks, all days (warm)".format(name), best_of(factor(name), repeat),
            len(df), base)
    day = wexmoor.get_latest_trading_date()
    row("get_factor market_cap, all stocks, one day (warm)",
        best_of(lambda: wexmoor.get_factor(ids, "market_cap", day, day), repeat))
    row("get_suspended_days, all stocks, one day (warm)",
        best_of(lambda: wexmoor.client.get_client().execute("get_suspended_days", ids, day, day),
                repeat))


def build(path, **params):
    start = time.perf_counter()
    sample.build_sample(path, **params)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--large", action="store_true",
                        help="also build and time a 5,000-stock, 10-year sample (takes a while)")
    parser.add_argument("--store", help="time the loads on this store instead of building samples")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    if args.store:
        loads(os.path.abspath(args.store), args.repeat)
        return 0
    work = tempfile.mkdtemp(prefix="wexmoor-bench-")
    try:
        default = os.path.join(work, "default")
        seconds = build(default, **sample.DEFAULT_PARAMS)
        print("default sample ({n_stocks} stocks, {start} to {end})".format(**sample.DEFAULT_PARAMS))
        row("build", seconds)
        loads(default, args.repeat)
        if args.large:
            large = os.path.join(work, "large")
            params = dict(sample.DEFAULT_PARAMS, n_stocks=5000, start="2015-01-01", end="2024-12-31")
            seconds = build(large, **params)
            print("large sample (5000 stocks, 2015-01-01 to 2024-12-31)")
            row("build", seconds)
            loads(large, args.repeat)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
