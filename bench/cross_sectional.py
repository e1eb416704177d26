"""Timing of the zorbel.cross_sectional kernels beside the pandas/numpy way of computing the same.

One date-by-stock frame, 2,500 dates x 5,000 stocks by default, 2 % of the cells missing, held as
pandas holds a float frame (column-major).  Each line prints the best of --repeat runs of the
compiled kernel, of its pandas/numpy equivalent in the same run, and their ratio.  The industry
kernels ask the data client for the industries once per call; here a stand-in client answers at
once from 30 industries, so the figure is the kernel's own.

    PYTHONPATH=build/dev/stage .venv/bin/python bench/cross_sectional.py [--stocks 5000] [--days 2500]
"""
import argparse
import os
import sys
import time
import types
import warnings

import numpy as np
import pandas as pd

import zorbel.cross_sectional as cs

from timing import best_of




def install_client(industries):
    client = types.ModuleType("wexmoor")

    def get_instrument_industry(order_book_ids, source="citics_2019", date=None):
        return pd.DataFrame({"first_industry_name": [industries[i] for i in order_book_ids]},
                            index=pd.Index(order_book_ids, name="order_book_id"))

    client.get_instrument_industry = get_instrument_industry
    sys.modules["wexmoor"] = client


def pandas_zscore(df):
    return df.sub(df.mean(axis=1), axis="index").div(df.std(axis=1), axis="index")


def pandas_industry_demean(df, tags):
    means = df.T.groupby(tags).transform("mean").T
    return df - means


def numpy_residual(y, *xs):
    """Per date: least squares with an intercept through numpy's pinv."""
    yv, xv = y.to_numpy(), [x.to_numpy() for x in xs]
    out = np.full(yv.shape, np.nan)
    for i in range(yv.shape[0]):
        mask = np.isfinite(yv[i])
        for x in xv:
            mask &= np.isfinite(x[i])
        design = np.column_stack([x[i][mask] for x in xv] + [np.ones(mask.sum())])
        coef = np.linalg.pinv(design.T @ design) @ (design.T @ yv[i][mask])
        out[i, mask] = yv[i][mask] - design @ coef
    return pd.DataFrame(out, index=y.index, columns=y.columns)


def pandas_quantile(df, bins):
    return df.apply(lambda row: pd.qcut(row, bins, list(range(1, bins + 1))), axis=1).astype(float)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--stocks", type=int, default=5000)
    parser.add_argument("--days", type=int, default=2500)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--qcut-days", type=int, default=250,
                        help="dates given to the row-by-row pandas qcut (scaled up to --days)")
    args = parser.parse_args()
    n_days, n_stocks, repeat = args.days, args.stocks, args.repeat

    rng = np.random.default_rng(7)
    ids = ["{:06d}.XSHE".format(i) for i in range(n_stocks)]
    index = pd.bdate_range("2012-01-04", periods=n_days)

    def make():
        v = np.asfortranarray(rng.standard_normal((n_days, n_stocks)))
        v[rng.uniform(size=v.shape) < 0.02] = np.nan
        return pd.DataFrame(v, index=index, columns=ids)

    df, x1, x2 = make(), make(), make()
    tags = {i: "industry{}".format(rng.integers(0, 30)) for i in ids}
    install_client(tags)
    tag_series = pd.Series(tags)

    print("frame: {} dates x {} stocks, {:.1%} missing, {} threads available".format(
        n_days, n_stocks, np.isnan(df.to_numpy()).mean(), os.cpu_count()))
    print("{:<34} {:>12} {:>12} {:>9}".format("kernel", "zorbel [s]", "pandas [s]", "speed-up"))

    qdays = min(args.qcut_days, n_days)
    rows = [
        ("rank (average)", lambda: cs.rank(df), lambda: df.rank(axis=1, pct=True), 1.0),
        ("rank (first, descending)", lambda: cs.rank(df, method="first", ascending=False),
         lambda: df.rank(axis=1, pct=True, method="first", ascending=False), 1.0),
        ("zscore", lambda: cs.zscore(df), lambda: pandas_zscore(df), 1.0),
        ("demean", lambda: cs.demean(df), lambda: df.sub(df.mean(axis=1), axis="index"), 1.0),
        ("scale", lambda: cs.scale(df), lambda: df.div(df.abs().sum(axis=1), axis="index"), 1.0),
        ("top 50", lambda: cs.top(df), lambda: (df.rank(axis=1, method="first", ascending=False) <= 50).astype(int), 1.0),
        ("industry demean (30 industries)", lambda: cs.industry_neutralize(df),
         lambda: pandas_industry_demean(df, tag_series), 1.0),
        ("industry fillna (30 industries)", lambda: cs.fillna(df), None, 1.0),
        ("regression residual, 2 regressors", lambda: cs.regression(df, x1, x2),
         lambda: numpy_residual(df, x1, x2), 1.0),
        ("quantile (5 groups)", lambda: cs.quantile(df, 5),
         lambda: pandas_quantile(df.iloc[:qdays], 5), n_days / qdays),
    ]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, ours, theirs, factor in rows:
            t_ours = best_of(ours, repeat)
            if theirs is None:
                print("{:<34} {:>12.4f} {:>12} {:>9}".format(name, t_ours, "-", "-"))
                continue
            t_theirs = best_of(theirs, 1 if factor != 1.0 else repeat) * factor
            note = "  (pandas timed on {} dates, scaled)".format(qdays) if factor != 1.0 else ""
            print("{:<34} {:>12.4f} {:>12.4f} {:>8.1f}x{}".format(name, t_ours, t_theirs, t_theirs / t_ours, note))


if __name__ == "__main__":
    main()
