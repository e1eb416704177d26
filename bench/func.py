"""Timing of the zorbel.func and zorbel._tuvel kernels beside pandas and bottleneck.

The kernels run as the engine runs them: once per stock on that stock's series (here 5,000 stocks
of 2,500 traded days, 2 % of the days missing).  pandas and bottleneck work on the whole
date-by-stock table at once.  The "strided" rows read each stock from a row-major table, a view
whose elements are 5,000 values apart, to show that reading in place costs little.

    PYTHONPATH=build/dev/stage .venv/bin/python bench/func.py [--stocks 5000] [--days 2500]
"""
import argparse
import time

import numpy as np
import pandas as pd

try:
    import bottleneck as bn
except ImportError:  # optional
    bn = None

from zorbel._tuvel import dma, dma_array
from zorbel.func import as_float, cross, fillna_forward, fillna_mean, fillna_value

from timing import best_of




def per_stock(kernel, columns, *extra):
    def run():
        for col in columns:
            kernel(col, *extra)
    return run


def per_stock_pair(kernel, left, right, *extra):
    def run():
        for a, b in zip(left, right):
            kernel(a, b, *extra)
    return run


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--stocks", type=int, default=5000)
    parser.add_argument("--days", type=int, default=2500)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    n_stocks, n_days, repeat = args.stocks, args.days, args.repeat

    rng = np.random.default_rng(7)
    values = np.asfortranarray(10.0 + np.cumsum(rng.standard_normal((n_days, n_stocks)), axis=0) * 0.1)
    values[rng.uniform(size=values.shape) < 0.02] = np.nan
    level = np.asfortranarray(values + rng.standard_normal(values.shape) * 0.05)
    weights = np.asfortranarray(rng.uniform(0.0, 1.0, values.shape))
    flags = np.asfortranarray(rng.uniform(size=values.shape) < 0.5)

    cols = [values[:, j] for j in range(n_stocks)]            # contiguous, as the engine gathers them
    rows_major = np.ascontiguousarray(values)
    strided = [rows_major[:, j] for j in range(n_stocks)]     # every 5,000th element
    level_cols = [level[:, j] for j in range(n_stocks)]
    weight_cols = [weights[:, j] for j in range(n_stocks)]
    flag_cols = [flags[:, j] for j in range(n_stocks)]

    frame = pd.DataFrame(values)
    level_frame = pd.DataFrame(level)
    flag_frame = pd.DataFrame(flags)
    alpha = 2.0 / 13

    def pandas_cross():
        return (frame > level_frame) & (frame.shift(1) <= level_frame.shift(1))

    def pandas_fill_mean():
        return frame.fillna(frame.rolling(5, min_periods=1).mean())

    rows = [
        ("dma (EMA_CN 12)", per_stock(dma, cols, alpha),
         "ewm(alpha, adjust=False).mean()", lambda: frame.ewm(alpha=alpha, adjust=False).mean()),
        ("dma, strided views", per_stock(dma, strided, alpha), None, None),
        ("dma_array", per_stock_pair(dma_array, cols, weight_cols),
         "ewm(alpha, adjust=False).mean()", lambda: frame.ewm(alpha=alpha, adjust=False).mean()),
        ("fillna_value", per_stock(fillna_value, cols, 0.0), "fillna(0.0)", lambda: frame.fillna(0.0)),
        ("fillna_forward (5)", per_stock(fillna_forward, cols, 5), "ffill(limit=5)", lambda: frame.ffill(limit=5)),
        ("fillna_forward, strided", per_stock(fillna_forward, strided, 5), None, None),
        ("fillna_mean (5)", per_stock(fillna_mean, cols, 5), "fillna(rolling(5).mean())", pandas_fill_mean),
        ("cross", per_stock_pair(cross, cols, level_cols), "(a > b) & (a.shift() <= b.shift())", pandas_cross),
        ("cross with a level", per_stock(cross, cols, 10.0), "(a > 10) & (a.shift() <= 10)",
         lambda: (frame > 10.0) & (frame.shift(1) <= 10.0)),
        ("as_float (bool)", per_stock(as_float, flag_cols), "astype(float)", lambda: flag_frame.astype(float)),
    ]
    if bn is not None:
        rows.insert(5, ("fillna_forward (5)", per_stock(fillna_forward, cols, 5),
                        "bottleneck.push(n=5, axis=0)", lambda: bn.push(values, 5, axis=0)))

    print(f"{n_stocks:,} stocks x {n_days:,} traded days, 2 % missing; best of {repeat}")
    print(f"{'zorbel kernel (per stock)':<28}{'seconds':>9}   {'reference (whole table)':<38}{'seconds':>9}{'ratio':>8}")
    for name, ours, ref_name, ref in rows:
        t_ours = best_of(ours, repeat)
        if ref is None:
            print(f"{name:<28}{t_ours:>9.3f}")
            continue
        t_ref = best_of(ref, repeat)
        print(f"{name:<28}{t_ours:>9.3f}   {ref_name:<38}{t_ref:>9.3f}{t_ref / t_ours:>7.1f}x")
    print("ratio: reference time / zorbel time (above 1: zorbel is faster)")


if __name__ == "__main__":
    main()
