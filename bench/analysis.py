"""Timing of the factor analysis, beside alphalens.

For each sample market (the default 500-stock sample and the 5,000-stock x 10-year one), one
precomputed factor over all stocks and all days (a 20-day reversal of post-adjusted closes) is
tested with ``factor_analysis`` at interval 1 for the neutralizations "none", "industry" and
"industry_market", against the CSI 300.  Each run is split into its phases: data access (every
call on the data source and on the data client), preprocessing (winsorize, normalize,
neutralize) and statistics (the rest: the per-date measurements and the result).  Beside them, in
the same run, alphalens (alphalens-reloaded) computes the information coefficient and the mean
return by quantile of the same factor, lagged one day as the analysis lags it, over the same
post-adjusted closes: the frame stacked into the (date, asset) series alphalens takes, then
``get_clean_factor_and_forward_returns``, ``factor_information_coefficient`` and
``mean_return_by_quantile``.  Its closes are handed to it already loaded; the analysis' figures
include reading them.

The 5,000-stock sample is read from ~/.cache/wexmoor/sample-full, and built there when missing
(about 2 GB, under a minute). The target is stated for it and judged only there.

    .venv/bin/python bench/analysis.py [--skip-full] [--skip-alphalens]
"""
import argparse
import contextlib
import functools
import io
import logging
import os
import sys
import time
import warnings

import numpy as np
import pandas as pd

import wexmoor
import zorbel.analysis.plimvox as plimvox
from zorbel.analysis import Sondrel, factor_analysis

from timing import ensure_full_market

DEFAULT = os.path.expanduser("~/.cache/wexmoor/sample-default")
BENCHMARK = "000300.XSHG"
METHODS = ("none", "industry", "industry_market")


class Clock:
    """Seconds spent inside wrapped callables, by phase."""

    def __init__(self):
        self.spent = {}

    def wrap(self, phase, fn):
        @functools.wraps(fn)
        def timed(*args, **kwargs):
            start = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                self.spent[phase] = self.spent.get(phase, 0.0) + time.perf_counter() - start
        return timed


class Timed:
    """Forwards attribute access to `inner`, timing every call as data access."""

    def __init__(self, inner, clock):
        self._inner, self._clock = inner, clock

    def __getattr__(self, name):
        attr = getattr(self._inner, name)
        return self._clock.wrap("data", attr) if callable(attr) else attr


def reversal_factor():
    ids = list(wexmoor.all_instruments("CS").order_book_id)
    close = wexmoor.get_price(ids, None, None, fields="close", adjust_type="post")
    return -close.pct_change(20, fill_method=None), close


def run_analysis(factor, method):
    clock = Clock()
    originals = {name: getattr(plimvox, name) for name in ("winsorize", "normalize", "neutralize", "wexmoor")}
    try:
        for name in ("winsorize", "normalize", "neutralize"):
            setattr(plimvox, name, clock.wrap("preprocessing", originals[name]))
        plimvox.wexmoor = Timed(wexmoor, clock)
        frame = factor.copy()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # scipy on dates whose values are all equal
            start = time.perf_counter()
            result = factor_analysis(frame, Timed(Sondrel(), clock), 1, benchmark=BENCHMARK, neutralization=method)
            total = time.perf_counter() - start
    finally:
        for name, value in originals.items():
            setattr(plimvox, name, value)
    data, prep = clock.spent.get("data", 0.0), clock.spent.get("preprocessing", 0.0)
    return total, data, prep, total - data - prep, result


def run_alphalens(factor, close):
    import alphalens.performance as perf
    import alphalens.utils as utils

    times = {}
    start = time.perf_counter()
    # alphalens takes the factor as a (date, asset) series: the frame lagged one row (the value
    # tested on a date is the previous row's, as the analysis lags it) and stacked
    lagged = factor.shift(1).stack()
    lagged.index = lagged.index.set_names(["date", "asset"])
    times["stack"] = time.perf_counter() - start
    with warnings.catch_warnings(), contextlib.redirect_stdout(io.StringIO()):  # its notes on dropped rows
        warnings.simplefilter("ignore")
        mark = time.perf_counter()
        data = utils.get_clean_factor_and_forward_returns(lagged, close, quantiles=5, periods=(1,), max_loss=1.0)
        times["clean"] = time.perf_counter() - mark
        mark = time.perf_counter()
        ic = perf.factor_information_coefficient(data)
        times["ic"] = time.perf_counter() - mark
        mark = time.perf_counter()
        perf.mean_return_by_quantile(data, by_date=True)
        times["quantile"] = time.perf_counter() - mark
    return time.perf_counter() - start, times, ic


def bench_store(path, with_alphalens):
    wexmoor.init(path)
    factor, close = reversal_factor()
    print("\nstore {}: {} dates x {} stocks".format(path, *factor.shape))
    print("  {:<32} {:>9} {:>9} {:>13} {:>13}".format("factor_analysis", "total s", "data s", "preprocess s",
                                                      "statistics s"))
    figures = {}
    for method in METHODS:
        total, data, prep, stats, result = run_analysis(factor, method)
        figures[method] = (total, result)
        print("  {:<32} {:>9.2f} {:>9.2f} {:>13.2f} {:>13.2f}   ({} dates, mean IC {:+.4f})".format(
            "neutralization " + method, total, data, prep, stats, len(result.ic), result.ic_summary["mean"]))
    if with_alphalens:
        try:
            import alphalens  # noqa: F401
        except ImportError:
            print("  alphalens is not installed: pip install alphalens-reloaded (the bench extra)")
            return factor.shape, figures
        total, parts, ic = run_alphalens(factor, close)
        print("  {:<32} {:>9.2f}   lag + stack {:.2f} s, clean + forward returns {:.2f} s, IC {:.2f} s, "
              "quantile means {:.2f} s   (mean IC {:+.4f})".format(
                  "alphalens", total, parts["stack"], parts["clean"], parts["ic"], parts["quantile"],
                  float(ic.iloc[:, 0].mean())))
        ours = figures["none"][0]
        print("  factor_analysis 'none' / alphalens: {:.2f}x the time ({:.1f}x faster)".format(ours / total,
                                                                                          total / ours))
    return factor.shape, figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--skip-full", action="store_true", help="only the default 500-stock sample")
    parser.add_argument("--skip-alphalens", action="store_true")
    args = parser.parse_args()
    logging.disable(logging.WARNING)  # the skipped warm-up dates of the factor log one line each
    print("cores: {}".format(os.cpu_count()))
    bench_store(DEFAULT, not args.skip_alphalens)
    if not args.skip_full:
        shape, figures = bench_store(ensure_full_market(), not args.skip_alphalens)
        total = figures["none"][0]
        print("\ntarget on the full market: {} dates x {} stocks, interval 1, neutralization 'none' within 30 s: "
              "{:.2f} s ({})".format(shape[0], shape[1], total, "met" if total <= 30 else "NOT met"))


if __name__ == "__main__":
    sys.exit(main())
