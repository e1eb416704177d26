"""Timing of the wexmoor market-data client.

Prints: the build time of the default sample market (500 stocks, 2017-2024); loading six price
fields (open, close, high, low, volume, total_turnover, post-adjusted with volume) for every sample
stock over all years, as the long frame and as the date-by-stock frame (beside pandas' unstack of the
frame it reads); one get_factor field over the same stocks and days (market_cap, computed from
closes and share counts; pe_ratio, a daily column; revenue, a quarterly field filled daily). Each load
is timed cold (first call in the process: the Parquet read included) and warm (tables cached), and
beside pandas reading the same columns with ``read_parquet`` and indexing them by stock and date in
the same run. ``--large`` also builds a 5,000-stock, 10-year market and times the same loads on it.

Then the same data held as folders of files, as vendors export a table (``--layouts``): prices and
the daily factors as one file, one file per year, one file per stock, and one file per stock and year
in hive folders (``prices.parquet/order_book_id=600000.XSHG/2021.parquet``). For each layout: the
first ``get_price`` of the six fields (the table's footers, keys and fields read), a later price
column (``num_trades``) and the first ``pe_ratio``, each beside pandas' ``read_parquet`` of the same
folder and columns (for a first read, indexed by stock and date and sorted, as wexmoor answers). The
layouts are written into a temporary folder beside copies of the other tables (about the store's size
again on disk), beside the store or under ``--work``; ``--stocks N`` holds the first N stocks only in
the layouts (the 1,000 files of a store by stock, say), and their calls ask for those.

    PYTHONPATH=python .venv/bin/python bench/data_client.py [--large] [--store DIR] [--repeat 3]
        [--layouts one,year,stock,stock-year | none] [--stocks N] [--work DIR]

The full market by stock, 1,000 and 5,000 files:

    bench/data_client.py --store ~/.cache/wexmoor/sample-full --layouts stock --stocks 1000
    bench/data_client.py --store ~/.cache/wexmoor/sample-full --layouts stock
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq

import wexmoor
from wexmoor import sample

from timing import best_of, machine, timed

SIX = ["open", "close", "high", "low", "volume", "total_turnover"]






def pandas_keyed(table, columns, sort=False):
    """A table's columns read by pandas and indexed by stock and date; ``sort``: sorted too, as
    wexmoor answers (for a folder, whose files come in any order)."""
    df = pd.read_parquet(table, columns=["order_book_id", "date"] + columns).set_index(["order_book_id", "date"])
    return df.sort_index() if sort else df


def pandas_prices(path):
    return pandas_keyed(os.path.join(path, "prices.parquet"), SIX)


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
    long = best_of(prices, repeat)
    row("get_price, 6 fields, all stocks, all days (warm)", long, len(df), base)

    def wide():
        return wexmoor.get_price(ids, None, None, fields=SIX, adjust_type="post_volume")

    seconds = best_of(wide, repeat)
    row("get_price, as above, date-by-stock frame (warm)", seconds, None,
        best_of(lambda: pandas_prices(path).unstack("order_book_id"), repeat))
    print("  {:<52} {:>9.2f} x the long frame's time (target: within 2 x)".format("", seconds / long))
    for name, table in (("market_cap", None), ("pe_ratio", "factors_daily.parquet"),
                        ("revenue", None)):
        cold, df = timed(factor(name))
        base = best_of(lambda: pandas_keyed(os.path.join(path, table), [name]), repeat) if table else None
        row("get_factor {}, all stocks, all days (cold)".format(name), cold, len(df), base)
        row("get_factor {}, all stocks, all days (warm)".format(name), best_of(factor(name), repeat),
            len(df), base)
    day = wexmoor.get_latest_trading_date()
    row("get_factor market_cap, all stocks, one day (warm)",
        best_of(lambda: wexmoor.get_factor(ids, "market_cap", day, day), repeat))
    row("get_suspended_days, all stocks, one day (warm)",
        best_of(lambda: wexmoor.client.get_client().execute("get_suspended_days", ids, day, day),
                repeat))


LAYOUTS = {
    "one": "one file",
    "year": "one file per year",
    "stock": "one file per stock",
    "stock-year": "one file per stock and year, hive folders",
}
LAYOUT_TABLES = ("prices.parquet", "factors_daily.parquet")


def _runs(values):
    """(start, stop) of each run of equal values of an array."""
    starts = np.flatnonzero(np.r_[True, values[1:] != values[:-1]])
    return zip(starts.tolist(), np.r_[starts[1:], len(values)].tolist())


def write_layout(source, target, layout, ids=None):
    """The store ``source`` at ``target``, its prices and daily factors held as ``layout`` (the other
    tables copied), of the stocks ``ids`` only when given: the number of files of the prices."""
    os.makedirs(target)
    for name in os.listdir(source):
        if name not in LAYOUT_TABLES:
            (shutil.copytree if os.path.isdir(os.path.join(source, name)) else shutil.copy)(
                os.path.join(source, name), os.path.join(target, name))
    count = 0
    for name in LAYOUT_TABLES:
        table = pq.read_table(os.path.join(source, name))
        table = table.set_column(0, "order_book_id", table.column("order_book_id").cast(pa.string()))
        if ids is not None:
            table = table.filter(pc.is_in(table.column("order_book_id"), pa.array(ids, pa.string())))
        folder = os.path.join(target, name)
        if layout == "one":
            pq.write_table(table, folder)
            count = 1
            continue
        os.makedirs(folder)
        ids = table.column("order_book_id").to_numpy(zero_copy_only=False)
        years = pc.year(table.column("date")).to_numpy()
        files = 0
        if layout == "year":
            for year in np.unique(years):
                pq.write_table(table.filter(pa.array(years == year)), os.path.join(folder, "{}.parquet".format(year)))
                files += 1
        else:  # rows sorted by stock and date, as the sample writes them
            keys = ids if layout == "stock" else np.char.add(ids.astype(str), years.astype(str))
            for a, b in _runs(keys):
                part = table.slice(a, b - a)
                if layout == "stock":
                    pq.write_table(part, os.path.join(folder, ids[a] + ".parquet"))
                else:
                    inner = os.path.join(folder, "order_book_id=" + ids[a])
                    os.makedirs(inner, exist_ok=True)
                    pq.write_table(part.drop_columns(["order_book_id"]),
                                   os.path.join(inner, "{}.parquet".format(years[a])))
                files += 1
        if name == "prices.parquet":
            count = files
    return count


def layouts(path, chosen, repeat, stocks=None, work=None):
    """Times the reads of a table held as folders of files (see the module's notes), of the first
    ``stocks`` stocks only when given, written under ``work`` (default: beside the store)."""
    if not chosen:
        return
    if work is not None:
        os.makedirs(work, exist_ok=True)
    work = tempfile.mkdtemp(prefix="wexmoor-layouts-", dir=work or os.path.dirname(path))
    print("tables as folders of files ({}); each wexmoor figure is the best of {} first reads in a store "
          "opened anew".format(machine(), repeat))
    wexmoor.init(path)
    ids = list(wexmoor.all_instruments("CS").order_book_id)[:stocks]
    kept = ids if stocks else None
    try:
        for layout in chosen:
            target = os.path.join(work, layout)
            files = write_layout(path, target, layout, kept)
            print("{} ({:,} files of prices{})".format(LAYOUTS[layout], files,
                                                      ", {:,} stocks".format(len(ids)) if stocks else ""))

            def first(read):
                def run():
                    wexmoor.init(target)
                    wexmoor.all_instruments("CS")
                    start = time.perf_counter()
                    read()
                    return time.perf_counter() - start
                return min(run() for _ in range(repeat))

            def later(read):
                def run():
                    wexmoor.init(target)
                    wexmoor.get_price(ids, None, None, fields=SIX, adjust_type="post_volume", expect_df=True)
                    start = time.perf_counter()
                    read()
                    return time.perf_counter() - start
                return min(run() for _ in range(repeat))

            folder = os.path.join(target, "prices.parquet")
            row("get_price, 6 fields (first read)", first(
                lambda: wexmoor.get_price(ids, None, None, fields=SIX, adjust_type="post_volume", expect_df=True)),
                baseline=best_of(lambda: pandas_keyed(folder, SIX, sort=True), repeat))
            row("get_price num_trades after them (a later column)", later(
                lambda: wexmoor.get_price(ids, None, None, fields="num_trades", expect_df=True)),
                baseline=best_of(lambda: pd.read_parquet(folder, columns=["num_trades"]), repeat))
            daily = os.path.join(target, "factors_daily.parquet")
            row("get_factor pe_ratio (first read)", first(
                lambda: wexmoor.get_factor(ids, "pe_ratio", None, None, expect_df=True)),
                baseline=best_of(lambda: pandas_keyed(daily, ["pe_ratio"], sort=True), repeat))
            shutil.rmtree(target)
    finally:
        shutil.rmtree(work, ignore_errors=True)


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
    parser.add_argument("--layouts", default=",".join(LAYOUTS),
                        help="folder layouts to time: a comma-separated list of {} or none (default: all)".format(
                            ", ".join(LAYOUTS)))
    parser.add_argument("--stocks", type=int, help="the layouts hold the first N stocks only (default: all)")
    parser.add_argument("--work", help="write the layouts under this folder (default: beside the store)")
    args = parser.parse_args()
    chosen = [] if args.layouts == "none" else args.layouts.split(",")
    unknown = [x for x in chosen if x not in LAYOUTS]
    if unknown:
        parser.error("unknown layout(s) {}; known: {}".format(", ".join(unknown), ", ".join(LAYOUTS)))
    if args.store:
        loads(os.path.abspath(args.store), args.repeat)
        layouts(os.path.abspath(args.store), chosen, args.repeat, args.stocks, args.work)
        return 0
    work = tempfile.mkdtemp(prefix="wexmoor-bench-")
    try:
        default = os.path.join(work, "default")
        seconds = build(default, **sample.DEFAULT_PARAMS)
        print("default sample ({n_stocks} stocks, {start} to {end})".format(**sample.DEFAULT_PARAMS))
        row("build", seconds)
        loads(default, args.repeat)
        layouts(default, chosen, args.repeat, args.stocks, args.work)
        if args.large:
            large = os.path.join(work, "large")
            params = dict(sample.DEFAULT_PARAMS, n_stocks=5000, start="2015-01-01", end="2024-12-31")
            seconds = build(large, **params)
            print("large sample (5000 stocks, 2015-01-01 to 2024-12-31)")
            row("build", seconds)
            loads(large, args.repeat)
            layouts(large, chosen, args.repeat, args.stocks, args.work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
