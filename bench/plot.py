"""Timing of the chart builders whose data step is heavy, beside pandas/numpy computing the same data.

The zorbel column times the whole builder (its numbers and the bokeh figure); the pandas column
times only the data step written with pandas and numpy as the charts' definitions read
(tests/plot/chart_twins.py: quantiles along the rows, fences, the masked frame walked row by row;
the group-by mean by month; numpy's automatic histogram and the normal curve).  A factor frame of
2,500 dates x 5,000 stocks by default, 2 % missing, and an IC series over the same dates.

    PYTHONPATH=build/dev/stage .venv/bin/python bench/plot.py [--stocks 5000] [--days 2500]
"""
import os
import sys
import warnings

import numpy as np
import pandas as pd

import zorbel.analysis.plot as plot

from timing import best_of, frame_arguments

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "plot"))
import chart_twins  # noqa: E402


def main():
    args = frame_arguments()
    rng = np.random.default_rng(11)
    index = pd.bdate_range("2012-01-04", periods=args.days)
    values = np.asfortranarray(rng.standard_t(4, (args.days, args.stocks)))
    values[rng.uniform(size=values.shape) < 0.02] = np.nan
    factors = pd.DataFrame(values, index=index)
    ic = pd.Series(rng.normal(0.02, 0.06, args.days), index=index)

    print("factor frame: {} dates x {} stocks; IC series: {} dates".format(args.days, args.stocks, args.days))
    rows = [
        ("factor_distribute (box plot)", lambda: plot.factor_distribute(factors),
         lambda: chart_twins.box_plot(factors), 1),
        ("ic_heatmap (monthly means)", lambda: plot.ic_heatmap(ic), lambda: chart_twins.monthly_means(ic),
         args.repeat),
        ("ic_histogram (auto bins, normal curve)", lambda: plot.ic_histogram(ic),
         lambda: chart_twins.histogram(ic), args.repeat),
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
