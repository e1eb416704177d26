"""Time to compute the 36 technical indicators with the engine on the sample market.

Every line of every indicator is computed by `execute_factor` for all stocks of the default sample
over all its trading days (each line with its own look-back, as a user computes it).  Beside the
engine, six indicators are computed by plain pandas transcriptions of their formulas, stock by
stock over the same bars, for comparison; the pandas column starts from bars already in memory,
while each engine call loads its leaves itself (the baseline row shows that cost for one leaf).

    PYTHONPATH=build/dev/stage .venv/bin/python bench/indicators.py [--stocks N] [--days N]
"""
import argparse
import os
import sys
import time
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "indicators"))

import wexmoor
import zorbel.indicators as ind
from zorbel.engine_v2 import execute_factor

import pandas_twins
from timing import sample_range

PANDAS = {"MACD": pandas_twins.macd, "KDJ": pandas_twins.kdj, "RSI": pandas_twins.rsi,
          "BOLL": pandas_twins.boll, "DMI": pandas_twins.dmi, "CCI": pandas_twins.cci}


def lines(result):
    return list(result) if isinstance(result, tuple) else [result]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--stocks", type=int, default=0, help="first N stocks only (0: all)")
    parser.add_argument("--days", type=int, default=0, help="last N trading days only (0: all)")
    args = parser.parse_args()

    ids, days = sample_range(args.stocks, args.days)
    start, end = days[0], days[-1]
    print("{} stocks, {} trading days ({} to {})".format(len(ids), len(days), start.date(), end.date()))

    frame = wexmoor.get_price(ids, start, end, frequency="1d", adjust_type="post_volume",
                              fields=["open", "close", "high", "low", "volume"], expect_df=True)
    bars = [f.droplevel("order_book_id")[lambda d: d["volume"] > 0]
            for _, f in frame.groupby(level="order_book_id", sort=False)]

    # Zero ranges give inf/NaN on their days by design; numpy's warnings about them are noise here.
    warnings.simplefilter("ignore", RuntimeWarning)
    t0 = time.perf_counter()
    execute_factor(ind.CLOSE, ids, start, end)
    print("baseline: the close alone through the engine (data loading, no look-back): {:.3f} s".format(
        time.perf_counter() - t0))
    print("{:<9} {:>5} {:>10} {:>12} {:>10}".format("indicator", "lines", "engine s", "pandas s", "pandas/eng"))
    total = 0.0
    for name in ind.__all__:
        built = lines(getattr(ind, name)())
        t0 = time.perf_counter()
        for line in built:
            execute_factor(line, ids, start, end)
        elapsed = time.perf_counter() - t0
        total += elapsed
        if name in PANDAS:
            t0 = time.perf_counter()
            for b in bars:
                PANDAS[name](b)
            reference = time.perf_counter() - t0
            print("{:<9} {:>5} {:>10.3f} {:>12.3f} {:>10.1f}".format(name, len(built), elapsed, reference,
                                                                    reference / elapsed))
        else:
            print("{:<9} {:>5} {:>10.3f}".format(name, len(built), elapsed))
    print("all 36 indicators: {:.2f} s".format(total))


if __name__ == "__main__":
    main()
