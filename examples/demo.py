"""End-to-end example: a five-day reversal factor, ranked across the CSI 300 members of the sample
market, computed over the last year of the store.

    python examples/demo.py

The first run builds the default sample market (about half a minute, once).
"""
import time

import pandas as pd
import wexmoor

from zorbel import Factor
from zorbel.cross_sectional import RANK
from zorbel.engine_v2 import execute_factor
from zorbel.func import REF


def main():
    end = wexmoor.get_latest_trading_date()
    start = wexmoor.trading_date_offset(end, -243)  # about one year of trading days
    # Every stock that was a CSI 300 member at some point of the year, in order of first membership.
    members = wexmoor.index_components("000300.XSHG", start_date=start, end_date=end) or {}
    stocks = list(dict.fromkeys(ob for day in sorted(members) for ob in members[day]))

    close = Factor("close")
    factor = RANK(1 - close / REF(close, 5))  # losers of the last five days rank high
    print("factor:", factor)
    print("stocks: {} CSI 300 members from {} to {}".format(len(stocks), start.date(), end.date()))

    t0 = time.perf_counter()
    df = execute_factor(factor, stocks, start, end, universe="000300.XSHG")
    elapsed = time.perf_counter() - t0

    with pd.option_context("display.width", 120, "display.max_columns", 8, "display.precision", 3):
        print(df.head())
    print("{} trading days x {} stocks in {:.3f} s".format(df.shape[0], df.shape[1], elapsed))


if __name__ == "__main__":
    main()
