"""The whole road of a factor study on the sample market: WorldQuant alpha 53 over the CSI 300
members of the last two years, tested against the CSI 300 day by day, summarised, and saved as an
HTML report.

    python examples/demo.py [REPORT]      (default report: build/demo/factor_analysis.html)

The first run builds the default sample market (about 3 s, once).

In a notebook the same test is one call, `zorbel.notebook.factor_analysis(alpha, 1, start, end,
universe='000300.XSHG')`, followed by `result.show()` (see examples/factor_analysis.ipynb).  That
entry always lets the analysis keep its own, silent progress counter; to draw a progress bar this
script takes the entry's two steps itself: the factor frame from the notebook's `execute_factor`,
from the trading day before the range, then the analysis with a progress object of its own.
"""
import contextlib
import io
import os
import sys
import time

import numpy as np
import wexmoor

from zorbel.analysis import Sondrel, factor_analysis
from zorbel.notebook import execute_factor

INDEX = "000300.XSHG"
FORMULA = "-1 * DELTA(((close - low) - (high - close)) / (close - low), 9)"


class TextProgress:
    """A progress object for `factor_analysis`: it keeps `current` and `end` and draws a bar, redrawn
    in place on a terminal, grown mark by mark into a log."""

    def __init__(self, width=40, stream=sys.stdout):
        self.current, self.end = 0, 1
        self.width, self.stream = width, stream
        self.in_place = stream.isatty()
        self.shown = -1  # marks drawn so far
        self.started = time.perf_counter()

    def more(self, value):
        self.current += value
        self._draw()

    def update_state(self, value):
        self.current = value
        self._draw()
        if not self.in_place:
            self.stream.write("] 100%")
        self.stream.write("  {:.1f} s\n".format(time.perf_counter() - self.started))

    def _draw(self):
        done = min(max(self.current / self.end, 0.0), 1.0)
        marks = int(done * self.width)
        if marks == self.shown:
            return
        if self.in_place:
            self.stream.write("\r  [{:<{w}}] {:3.0f}%".format("#" * marks, 100 * done, w=self.width))
        else:
            self.stream.write(("  [" if self.shown < 0 else "") + "#" * (marks - max(self.shown, 0)))
        self.shown = marks
        self.stream.flush()


def main(report):
    # Building the 101 alphas prints one notice for each of their 21 industry neutralizations.
    with contextlib.redirect_stdout(io.StringIO()):
        from zorbel.gantrix import alpha053 as alpha

    end = wexmoor.get_latest_trading_date()
    days = wexmoor.get_trading_dates(wexmoor.trading_date_offset(end, -483), end)  # two years
    first, last = days[0], days[-1]
    members = Sondrel().get_combined_index_components(INDEX, first, last)
    print("alpha053 = {}".format(FORMULA))
    print("pool: the {} stocks that were CSI 300 members from {:%Y-%m-%d} to {:%Y-%m-%d} ({} trading days)".format(
        len(members), first, last, len(days)))

    t0 = time.perf_counter()
    with np.errstate(divide="ignore", invalid="ignore"):  # a close at the day's low divides by 0
        frame = execute_factor(alpha, members, wexmoor.get_previous_trading_date(first), last, universe=INDEX)
    print("factor values: {} days x {} stocks in {:.2f} s".format(*frame.shape, time.perf_counter() - t0))

    # The alphas are written so that a high value means buy: the long side holds the high values.
    print("factor test against {} (daily, 5 groups, high values long):".format(INDEX))
    result = factor_analysis(frame, Sondrel(), 1, universe=INDEX, start_date=frame.index[1], end_date=last,
                             ascending=False, include_st=True, include_new=True, benchmark=INDEX,
                             update_class=TextProgress())

    s = result.ic_summary
    print("\nIC (Spearman, next-day returns) over {} dates".format(len(result.ic)))
    print("  mean {mean:+.4f}   std {std:.4f}   IR {ir:+.3f}   t {t_stat:+.2f} (p {p_value:.4f})".format(**s))
    print("  positive {positive}   negative {negative}   skew {skew:+.3f}   kurtosis {kurtosis:+.3f}".format(**s))
    print("  significant (the day's IC at p < 0.01) {significance:.1%} of the dates "
          "(positive {sig_positive:.1%}, negative {sig_negative:.1%})".format(**s))

    long_short = result.total_return
    growth = (1 + long_short).prod()
    years = len(long_short) / 252
    print("\nlong-short portfolio (weighted by the distance from the day's mean value, rebalanced daily)")
    print("  cumulative {:+.2%}   annualised {:+.2%}   volatility {:.2%}   max drawdown {:.2%}".format(
        growth - 1, growth ** (1 / years) - 1 if years else float("nan"), result.volatility, result.max_drawdown))
    # The groups as the charts name them: 分组1 is the first row (q0), here the highest values.
    groups = result.quantile_factor_returns.iloc[:, -1]
    print("  cumulative return by group (分组1: the highest values) and of the benchmark:")
    print("  " + "   ".join("分组{} {:+.2%}".format(i, v) for i, v in enumerate(groups, 1)) +
          "   {} {:+.2%}".format(INDEX, result.benchmark_return.iloc[-1]))

    os.makedirs(os.path.dirname(os.path.abspath(report)), exist_ok=True)
    result.save_figs(mode="grid", to=report)
    print("\nreport: {}".format(os.path.abspath(report)))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join("build", "demo", "factor_analysis.html"))
