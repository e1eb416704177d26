"""Timing of the per-date preprocessing of the factor analysis: winsorize and neutralize on one
cross-section, beside pandas / statsmodels in the same run.

The cross-section is one date of the full sample market (5,000 stocks; built at
~/.cache/wexmoor/sample-full when missing, about 2 GB, under a minute): pb_ratio of every stock of
the market (NaN for the ones not listed that day), first-level industries, market caps and the ten
style exposures, all read through Sondrel as the analysis reads them.  winsorize is set beside
pandas' mean, std, median and clip and numpy's nanpercentile.  neutralize is set beside statsmodels'
OLS(..., missing='drop') on the same design (an intercept for "market" and "style", industry dummies
from pd.get_dummies, infinite log market caps as missing), and beside the literal transcription that
builds the dummy frame column by column with DataFrame.apply.  Each line prints the best of --repeat
calls, the ratio to the faster reference, and the largest difference between zorbel's and
statsmodels' result. statsmodels' SVD runs on numpy's BLAS threads, which swing with the machine's
load; on a shared machine OPENBLAS_NUM_THREADS=1 gives steadier figures.  zorbel's kernels run on the
calling thread.

    PYTHONPATH=build/dev/stage .venv/bin/python bench/preprocess.py [--date 2024-06-28] [--repeat 30]
"""
import argparse
import os
import sys

import numpy as np

import wexmoor
from zorbel.analysis import Sondrel
from zorbel.analysis.neutralize import neutralize
from zorbel.analysis.winsorize import winsorize

from timing import best_of, ensure_full_market, timed

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "analysis"))
import preprocess_reference as ref  # noqa: E402  the pandas / statsmodels twins of the tests

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--date", default="2024-06-28")
    parser.add_argument("--repeat", type=int, default=30)
    args = parser.parse_args()
    wexmoor.init(ensure_full_market())

    source = Sondrel()
    date = args.date
    ids = list(wexmoor.all_instruments("CS").order_book_id)
    pb = wexmoor.get_factor(ids, "pb_ratio", date, date)["pb_ratio"].droplevel("date").reindex(ids)
    tags = source.get_industry_tag(ids, date)
    caps = source.get_market_cap(ids, date)
    styles = source.get_style_factor(ids, date, None)
    print("cross-section {}: {} stocks, {} without a value, {} industries, {} style exposures".format(
        date, len(ids), int(pb.isna().sum()), tags.nunique(), styles.shape[1]))
    print("BLAS threads: OPENBLAS_NUM_THREADS={}".format(os.environ.get("OPENBLAS_NUM_THREADS", "unset (all cores)")))

    def diff(a, b):
        a, b = a.to_numpy(dtype=float), b.to_numpy(dtype=float)
        if not np.array_equal(np.isnan(a), np.isnan(b)):
            return float("inf")
        return float(np.nanmax(np.abs(a - b))) if np.isfinite(a).any() else 0.0

    print("{:<28} {:>12} {:>18} {:>18} {:>9} {:>9}".format(
        "operation", "zorbel [ms]", "pandas/sm [ms]", "transcript. [ms]", "speed-up", "max diff"))

    def line(name, ours, theirs, literal=None):
        t_ours, got = timed(ours, args.repeat)
        t_theirs, want = timed(theirs, max(3, args.repeat // 3))
        t_literal = best_of(literal, 3) if literal is not None else None
        print("{:<28} {:>12.3f} {:>18.3f} {:>18} {:>8.1f}x {:>9.1e}".format(
            name, t_ours * 1e3, t_theirs * 1e3, "-" if t_literal is None else "{:.3f}".format(t_literal * 1e3),
            min(t_theirs, t_literal or np.inf) / t_ours, diff(got, want)))

    for how, twin in ref.WINSORIZE.items():
        line("winsorize {}".format(how), lambda: winsorize(pb, how), lambda: twin(pb))

    x = ref.winsorize_mad(pb)
    x = (x - x.mean()) / x.std()  # what the analysis neutralizes: winsorized and standardized
    data = {"market": caps, "industry_market": caps, "industry": None, "style": styles, "industry_style": styles}
    for method, d in data.items():
        literal = None
        if method.startswith("industry"):
            literal = lambda: ref.neutralize(x, method, tags, d, literal=True)
        line("neutralize {}".format(method), lambda: neutralize(x, method, tags, d),
             lambda: ref.neutralize(x, method, tags, d), literal)

if __name__ == "__main__":
    main()
