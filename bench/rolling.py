"""Timing of the zorbel.rolling window kernels beside pandas and bottleneck, and of the window
operators through execute_factor.

Table 1: every kernel as the engine runs it, once per stock on that stock's series (5,000 stocks of
2,500 traded days; window 20, 10 for the two-input kernels and ts_rank).  pandas works on the
whole date-by-stock table with its `rolling` methods; where pandas has no such method the row says
how it was built (`apply` rows are timed on 100 stocks and scaled to all).  bottleneck's `move_*`
runs both on the whole table and stock by stock; the faster of the two is shown.

Table 2: each operator through `execute_factor` for every stock and trading day of the default
sample market, beside the close alone through the engine (data loading and framing).

    PYTHONPATH=build/dev/stage .venv/bin/python bench/rolling.py [--stocks 5000] [--days 2500] [--no-engine]
"""
import argparse
import os
import sys
import time
import warnings

# Idle BLAS worker threads spin beside single-threaded timings; nothing here uses BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

try:
    import bottleneck as bn
except ImportError:  # optional
    bn = None

import zorbel.rolling as rolling  # noqa: E402

from timing import best_of  # noqa: E402

APPLY_STOCKS = 100




def kernel_rows(frame, other, cols, other_cols, values):
    """(kernel, window, zorbel run, pandas label, pandas run, pandas scale, bottleneck run)."""
    w, w2 = 20, 10

    def per_stock(name, n):
        kernel = getattr(rolling, name)

        def run():
            for c in cols:
                kernel(c, n)
        return run

    def per_stock_pair(name, n):
        kernel = getattr(rolling, name)

        def run():
            for a, b in zip(cols, other_cols):
                kernel(n, a, b)
        return run

    sub = frame.iloc[:, :APPLY_STOCKS]
    scale = frame.shape[1] / APPLY_STOCKS

    def apply(n, fn):
        return lambda: sub.rolling(n).apply(fn, raw=True)

    wma_w = 2 * np.arange(1, w + 1) / (w * (w + 1))
    alpha = 2.0 / (w + 1)
    ema_w = alpha * (1 - alpha) ** np.arange(w - 1, -1, -1.0)
    pos = np.arange(w, dtype=float)

    def bn_move(name, n, **kw):
        if bn is None:
            return None
        move = getattr(bn, name)
        def each():
            for c in cols:
                move(c, n, **kw)
        return (lambda: move(values, n, axis=0, **kw)), each

    r = frame.rolling(w)
    return [
        ("sum", w, per_stock("sum", w), "rolling.sum", lambda: r.sum(), 1, bn_move("move_sum", w)),
        ("ma", w, per_stock("ma", w), "rolling.mean", lambda: r.mean(), 1, bn_move("move_mean", w)),
        ("wma", w, per_stock("wma", w), "rolling.apply(dot weights)", apply(w, lambda x: x @ wma_w), scale, None),
        ("ema", w, per_stock("ema", w), "rolling.apply(dot weights)", apply(w, lambda x: x @ ema_w), scale, None),
        ("product", w, per_stock("product", w), "rolling.apply(np.prod)", apply(w, np.prod), scale, None),
        ("count", w, per_stock("count", w), "(df != 0).rolling.sum", lambda: (frame != 0).rolling(w).sum(), 1, None),
        ("ts_max", w, per_stock("ts_max", w), "rolling.max", lambda: r.max(), 1, bn_move("move_max", w)),
        ("ts_min", w, per_stock("ts_min", w), "rolling.min", lambda: r.min(), 1, bn_move("move_min", w)),
        ("ts_rank", w2, per_stock("ts_rank", w2), "rolling.rank", lambda: frame.rolling(w2).rank(), 1,
         bn_move("move_rank", w2)),
        ("std", w, per_stock("std", w), "rolling.std(ddof=0)", lambda: r.std(ddof=0), 1, bn_move("move_std", w)),
        ("var", w, per_stock("var", w), "rolling.var(ddof=0)", lambda: r.var(ddof=0), 1, bn_move("move_var", w)),
        ("slope", w, per_stock("slope", w), "rolling.apply(polyfit)",
         apply(w, lambda y: np.polyfit(pos, y, 1)[0]), scale, None),
        ("ts_argmax", w, per_stock("ts_argmax", w), "rolling.apply(np.argmax)", apply(w, np.argmax), scale,
         bn_move("move_argmax", w)),
        ("ts_argmin", w, per_stock("ts_argmin", w), "rolling.apply(np.argmin)", apply(w, np.argmin), scale,
         bn_move("move_argmin", w)),
        ("avedev", w, per_stock("avedev", w), "rolling.apply(mean abs dev)",
         apply(w, lambda x: np.abs(x - x.mean()).mean()), scale, None),
        ("zscore", w, per_stock("zscore", w), "(df - mean) / std(ddof=0)",
         lambda: (frame - r.mean()) / r.std(ddof=0), 1, None),
        ("skew", w, per_stock("skew", w), "rolling.skew", lambda: r.skew(), 1, None),
        ("kurt", w, per_stock("kurt", w), "rolling.kurt", lambda: r.kurt(), 1, None),
        ("covariance", w2, per_stock_pair("covariance", w2), "rolling.cov(other, ddof=0)",
         lambda: frame.rolling(w2).cov(other, ddof=0), 1, None),
        ("correlation", w2, per_stock_pair("correlation", w2), "rolling.corr(other)",
         lambda: frame.rolling(w2).corr(other), 1, None),
        ("regression", w2, per_stock_pair("regression", w2), "rolling.cov / rolling.var",
         lambda: frame.rolling(w2).cov(other) / frame.rolling(w2).var(), 1, None),
    ]


def kernel_table(n_stocks, n_days, repeat):
    rng = np.random.default_rng(7)
    values = np.asfortranarray(10.0 + np.cumsum(rng.standard_normal((n_days, n_stocks)), axis=0) * 0.1)
    volume = np.asfortranarray(rng.lognormal(13.0, 0.5, (n_days, n_stocks)))
    cols = [values[:, j] for j in range(n_stocks)]  # contiguous, as the engine gathers them
    other_cols = [volume[:, j] for j in range(n_stocks)]
    frame, other = pd.DataFrame(values), pd.DataFrame(volume)

    print(f"Table 1: {n_stocks:,} stocks x {n_days:,} traded days; best of {repeat}; seconds")
    print(f"{'kernel':<12}{'window':>7}{'zorbel':>9}   {'pandas':<30}{'seconds':>10}{'ratio':>10}"
          f"{'bottleneck':>12}{'ratio':>8}")
    for name, n, ours, pd_label, pd_run, pd_scale, bn_runs in kernel_rows(frame, other, cols, other_cols, values):
        t_ours = best_of(ours, repeat)
        t_pd = best_of(pd_run, 1 if pd_scale > 1 else repeat) * pd_scale
        line = f"{name:<12}{n:>7}{t_ours:>9.3f}   {pd_label:<30}{t_pd:>10.3f}{t_pd / t_ours:>9.1f}x"
        if bn_runs is not None:
            t_bn = min(best_of(run, repeat) for run in bn_runs)
            line += f"{t_bn:>12.3f}{t_bn / t_ours:>7.1f}x"
        print(line)
    print("ratio: reference time / zorbel time (above 1: zorbel is faster)")


def engine_table(repeat):
    import wexmoor
    from zorbel import Factor
    from zorbel.engine_v2 import execute_factor

    ids = list(wexmoor.all_instruments("CS").order_book_id)
    days = wexmoor.get_trading_dates(None, None)
    start, end = days[0], days[-1]
    close, volume = Factor("close"), Factor("volume")
    print()
    print(f"Table 2: execute_factor over the default sample, {len(ids)} stocks x {len(days)} trading days "
          f"({start.date()} to {end.date()}); best of {repeat}; seconds")
    t_base = best_of(lambda: execute_factor(close, ids, start, end), repeat)
    print(f"{'close alone (loading and framing)':<48}{t_base:>9.3f}")
    ops = [("SUM", 20), ("MA", 20), ("WMA", 20), ("EMA", 20), ("PRODUCT", 20), ("COUNT", 20), ("TS_MAX", 20),
           ("TS_MIN", 20), ("TS_RANK", 10), ("STD", 20), ("VAR", 20), ("SLOPE", 20), ("TS_ARGMAX", 20),
           ("TS_ARGMIN", 20), ("AVEDEV", 20), ("TS_ZSCORE", 20), ("TS_SKEW", 20), ("TS_KURT", 20)]
    for op, n in ops:
        factor = getattr(rolling, op)(close, n)
        t = best_of(lambda: execute_factor(factor, ids, start, end), repeat)
        print(f"{repr(factor):<48}{t:>9.3f}")
    for op in ("COVARIANCE", "CORRELATION", "TS_REGRESSION"):
        factor = getattr(rolling, op)(close, volume, 10)
        t = best_of(lambda: execute_factor(factor, ids, start, end), repeat)
        print(f"{repr(factor):<48}{t:>9.3f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--stocks", type=int, default=5000)
    parser.add_argument("--days", type=int, default=2500)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--no-engine", action="store_true", help="skip the execute_factor table")
    args = parser.parse_args()
    warnings.simplefilter("ignore", RuntimeWarning)
    kernel_table(args.stocks, args.days, args.repeat)
    if not args.no_engine:
        engine_table(args.repeat)


if __name__ == "__main__":
    main()
