"""Timing of the execution engine on the default sample market (all stocks, all days).

Prints, best of --repeat runs:
- load: building the execution context (price tables of the five price leaves, calendar, masks),
  with the data client's tables already in memory (the first, cold load is printed too);
- evaluation of Factor('close') and of a ten-node element-wise expression over the five price
  leaves, stock by stock on each stock's traded days, inside a built context;
- execute_factor end to end for both;
- the cost per stock per node of the ten-node expression;
beside pandas computing the same frames from the same aligned tables in the same run (whole-frame
arithmetic, then the non-traded days masked), with the ratio engine / pandas.

    PYTHONPATH=build/dev/stage .venv/bin/python bench/engine.py [--repeat 3]
"""
import argparse
import os
import sys
import time


import numpy as np
import pandas as pd
import wexmoor

from zorbel import Factor
from zorbel.engine_v2 import execute_factor
from zorbel.engine_v2.brumex import _exec_factor
from zorbel.engine_v2.vantry import ThreadingVantry
from zorbel.utils import get_leaves

from timing import timed

C, O, H, L, V = (Factor(n) for n in ("close", "open", "high", "low", "volume"))
# Ten element-wise nodes: sub, sub, add, div, mul, div, add, div, sub, mul.
TEN_NODES = ((C - O) / (H - L + 0.001) * V + C / O - H / L) * 2
NODES = 10




def pandas_frames(ids, start, end):
    """The five price fields as date-by-stock frames over the trading days, and the traded mask."""
    p = wexmoor.get_price(ids, start, end, fields=["close", "open", "high", "low", "volume"],
                          adjust_type="post_volume", expect_df=True)
    days = pd.DatetimeIndex(wexmoor.get_trading_dates(start, end))
    frames = {f: p[f].unstack("order_book_id").reindex(index=days, columns=ids) for f in p.columns}
    return frames, frames["volume"] > 0


def pandas_ten_nodes(f, traded):
    c, o, h, l, v = f["close"], f["open"], f["high"], f["low"], f["volume"]
    return (((c - o) / (h - l + 0.001) * v + c / o - h / l) * 2).where(traded)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    ids = list(wexmoor.all_instruments("CS").order_book_id)
    cal = wexmoor.get_trading_dates("1900-01-01", wexmoor.get_latest_trading_date())
    start, end = pd.Timestamp(cal[0]), pd.Timestamp(cal[-1])
    leaves = get_leaves(TEN_NODES)
    print("sample: {} stocks x {} trading days ({} to {}), store {}".format(
        len(ids), len(cal), start.date(), end.date(), wexmoor.store_path()))

    t0 = time.perf_counter()
    ThreadingVantry(leaves, ids, start, end)
    cold = time.perf_counter() - t0
    t_load, vantry = timed(lambda: ThreadingVantry(leaves, ids, start, end), args.repeat)
    t_close, close = timed(lambda: _exec_factor(C, ids, vantry), args.repeat)
    t_ten, ten = timed(lambda: _exec_factor(TEN_NODES, ids, vantry), args.repeat)
    t_e2e_close, _ = timed(lambda: execute_factor(C, ids, start, end), args.repeat)
    t_e2e_ten, _ = timed(lambda: execute_factor(TEN_NODES, ids, start, end), args.repeat)

    t_pd_load, (frames, traded) = timed(lambda: pandas_frames(ids, start, end), args.repeat)
    t_pd_close, pd_close = timed(lambda: frames["close"].where(traded), args.repeat)
    t_pd_ten, pd_ten = timed(lambda: pandas_ten_nodes(frames, traded), args.repeat)

    # Same numbers both ways (the engine's frame carries the traded days only, as pandas' does).
    np.testing.assert_array_equal(close.to_numpy(), pd_close.to_numpy())
    np.testing.assert_allclose(ten.to_numpy(), pd_ten.to_numpy(), rtol=1e-12)

    rows = [
        ("load (cold, first context)", cold, None),
        ("load (context, warm client)", t_load, t_pd_load),
        ("evaluate Factor('close')", t_close, t_pd_close),
        ("evaluate ten-node expression", t_ten, t_pd_ten),
        ("execute_factor Factor('close')", t_e2e_close, t_pd_load + t_pd_close),
        ("execute_factor ten-node expression", t_e2e_ten, t_pd_load + t_pd_ten),
    ]
    print("{:<38} {:>10} {:>10} {:>8}".format("step", "engine s", "pandas s", "ratio"))
    for name, ours, theirs in rows:
        ratio = "" if theirs is None else "{:8.2f}".format(ours / theirs)
        theirs = "" if theirs is None else "{:10.4f}".format(theirs)
        print("{:<38} {:>10.4f} {:>10} {:>8}".format(name, ours, theirs, ratio))
    per_node = t_ten / (len(ids) * NODES)
    marginal = (t_ten - t_close) / (len(ids) * NODES)
    print("ten-node expression: {:.2f} us per stock per node ({:.2f} us beyond reading the leaf), "
          "pandas {:.2f} us per stock per node".format(per_node * 1e6, marginal * 1e6,
                                                      t_pd_ten / (len(ids) * NODES) * 1e6))


if __name__ == "__main__":
    main()
