"""Timing of the chart builders whose data step is heavy, beside pandas/numpy computing the same data.

The zorbel column times the whole builder (its numbers and the bokeh figure); the pandas column
times only the data step written with pandas and numpy as the charts' definitions read (quantiles
along the rows, fences, the masked frame walked row by row; the group-by mean by month; numpy's
automatic histogram).  A factor frame of 2,500 dates x 5,000 stocks by default, 2 % missing.

    PYTHONPATH=build/dev/stage .venv/bin/python bench/plot.py [--stocks 5000] [--days 2500]
"""
import argparse
import warnings

import numpy as np
import pandas as pd

import zorbel.analysis.plot as plot

from timing import best_of


def pandas_box(factors):
    q1, q2, q3 = (factors.quantile(q, axis=1) for q in (0.25, 0.5, 0.75))
    iqr = q3 - q1
    upper, lower = q3 + 1.5 * iqr, q1 - 1.5 * iqr
    masked = factors[factors.gt(upper, axis="index") | factors.lt(lower, axis="index")]
    dates, values = [], []
    for date, row in masked.iterrows():
        row = row.dropna()
        dates.extend([date] * len(row))
        values.extend(row.values)
    return q1, q2, q3, upper, lower, dates, values


def pandas_heatmap(series):
    return series.groupby(lambda d: d.replace(day=1)).mean()


def numpy_histogram(series):
    hist, edges = np.histogram(series.dropna(), density=True, bins="auto")
    x = np.linspace(series.min() - 0.05, series.max() + 0.05, 1000)
    mu, sigma = series.mean(), series.std()
    return hist, edges, 1 / (sigma * np.sqrt(2 * np.pi)) * np.exp(-(x - mu) ** 2 / (2 * sigma ** 2))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--stocks", type=int, default=5000)
    parser.add_argument("--days", type=int, default=2500)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    rng = np.random.default_rng(11)
    index = pd.bdate_range("2012-01-04", periods=args.days)
    values = np.asfortranarray(rng.standard_t(4, (args.days, args.stocks)))
    values[rng.uniform(size=values.shape) < 0.02] = np.nan
    factors = pd.DataFrame(values, index=index)
    ic = pd.Series(rng.normal(0.02, 0.06, args.days), index=index)

    print("factor frame: {} dates x {} stocks; IC series: {} dates".format(args.days, args.stocks, args.days))
    rows = [
        ("factor_distribute (box plot)", lambda: plot.factor_distribute(factors), lambda: pandas_box(factors), 1),
        ("ic_heatmap (monthly means)", lambda: plot.ic_heatmap(ic), lambda: pandas_heatmap(ic), args.repeat),
        ("ic_histogram (auto bins, normal curve)", lambda: plot.ic_histogram(ic), lambda: numpy_histogram(ic),
         args.repeat),
    ]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        bare = best_of(lambda: plot._figure(width=600, height=300, title="t", tools=plot.TOOLS), args.repeat)
        print("a bare bokeh figure alone takes {:.4f} s: the floor of every chart".format(bare))
        print("{:<40} {:>12} {:>12} {:>9}".format("chart", "zorbel [s]", "pandas [s]", "speed-up"))
        for name, ours, theirs, repeat in rows:
            t_ours, t_theirs = best_of(ours, repeat), best_of(theirs, repeat)
            print("{:<40} {:>12.4f} {:>12.4f} {:>8.1f}x".format(name, t_ours, t_theirs, t_theirs / t_ours))


if __name__ == "__main__":
    main()
