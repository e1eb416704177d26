"""Timing of the execution engine at full-market scale.

Every stock and every trading day of a sample market: the default sample (500 stocks), or with
--full the 5,000-stock x 10-year sample at ~/.cache/wexmoor/sample-full (built there first when
missing: about 2 GB, under a minute), or --store DIR.  Warm runs: the data client already holds the fields'
tables (its first read of the store is timed apart).  For each expression, best of --repeat runs:

- execute_factor end to end, beside pandas computing the same kind of frame from the wide frames it
  already holds (the same post-adjusted bars, NaN on the days a stock did not trade): rolling
  windows over the frame's rows, row-wise rank, z-score and industry means, exponential smoothing;
  with the ratio pandas / zorbel;
- the peak memory of the call above the resting process (Linux VmHWM, reset before the call, read
  after), beside the result's size; the resting process holds the client's tables.

Then expressions that reach one node along many paths, each beside the same values written as a
chain of as many nodes, each reached once (so both sides hold the same number of nodes and the same
depth; only the sharing differs):

- `f = close; 48 times f = f + f` (49 nodes, 2 ** 48 paths) beside `48 times f = f * 2`;
- `x = RANK(close); 24 times x = RANK(x * x + x)` (each level's input reaches x along three paths)
  beside `24 times x = RANK((x + 1) * 2)`: the same ranks, since both inputs rise with x.

Then the targets, stated for the full market and judged only there (on another store the figures
come without a verdict): MA(close, 20) within 0.3 s, each expression at least 3x faster than pandas,
each call's peak within three times its result; the processors (nproc, and those this process may use:
`taskset -c 0` makes one) and the load average, since the machine may be shared.

    PYTHONPATH=build/dev/stage .venv/bin/python bench/engine.py [--full | --store DIR] [--repeat 3]
"""
import argparse
import contextlib
import gc
import io
import time
import warnings

import numpy as np
import pandas as pd
import wexmoor

from timing import (FULL_STORE, ensure_full_market, machine, on_full_market, reset_peak, sample_range,
                    status_kb, timed, verdict)


def peak_mb_of(fn):
    """fn's result and how far the peak resident set rose above the resting one while it ran."""
    gc.collect()
    if not reset_peak():
        return fn(), float("nan")
    before = status_kb("VmRSS")
    out = fn()
    return out, (status_kb("VmHWM") - before) / 1024


class Wide:
    """The bars as pandas holds them: post-adjusted, one date-by-stock frame per field, NaN where the
    stock did not trade, and each stock's industry on the last day."""

    def __init__(self, ids, start, end):
        fields = ["close", "volume", "open", "high", "low"]
        answer = wexmoor.get_price.tables(ids, start, end, fields=fields, adjust_type="post_volume")
        frames = {f: pd.DataFrame(t[:, answer.columns], index=answer.days, columns=answer.order_book_ids)
                  for f, t in answer.tables.items()}
        traded = frames["volume"] > 0
        for f in fields:
            setattr(self, f, frames[f].where(traded))
        # The client's kept table of one field (the answer's tables are views of it).
        self.field_mb = answer.tables["close"].base.nbytes / 2 ** 20
        tags = wexmoor.get_instrument_industry(ids, source="citics_2019", date=end)
        self.industry = tags["first_industry_name"].reindex(self.close.columns)


def pandas_ema(df, n):
    return df.ewm(alpha=2.0 / (n + 1), adjust=False, ignore_na=True).mean()


PANDAS = {
    "MA(close, 20)": lambda w: w.close.rolling(20).mean(),
    "CORRELATION(close, volume, 10)": lambda w: w.close.rolling(10).corr(w.volume),
    "TS_RANK(close, 10)": lambda w: w.close.rolling(10).rank(pct=True),
    "RANK(close)": lambda w: w.close.rank(axis=1, pct=True),
    "CS_ZSCORE(close)": lambda w: w.close.sub(w.close.mean(axis=1), axis=0).div(w.close.std(axis=1), axis=0),
    "INDUSTRY_NEUTRALIZE(close)": lambda w: w.close - w.close.T.groupby(w.industry).transform("mean").T,
    "MACD().HIST": lambda w: (lambda diff: 2 * (diff - pandas_ema(diff, 9)))(
        pandas_ema(w.close, 12) - pandas_ema(w.close, 26)),
    "ten element-wise nodes": lambda w: ((w.close - w.open) / (w.high - w.low + 0.001) * w.volume
                                         + w.close / w.open - w.high / w.low) * 2,
}
TARGETED = list(PANDAS)[:7]  # the seven expressions the targets are stated for


def expressions():
    from zorbel import CORRELATION, CS_ZSCORE, INDUSTRY_NEUTRALIZE, MA, RANK, TS_RANK, Factor
    from zorbel.indicators import MACD
    close, volume, open_, high, low = (Factor(n) for n in ("close", "volume", "open", "high", "low"))
    with contextlib.redirect_stdout(io.StringIO()):  # INDUSTRY_NEUTRALIZE's notice
        neutral = INDUSTRY_NEUTRALIZE(close)
    return {
        "MA(close, 20)": MA(close, 20),
        "CORRELATION(close, volume, 10)": CORRELATION(close, volume, 10),
        "TS_RANK(close, 10)": TS_RANK(close, 10),
        "RANK(close)": RANK(close),
        "CS_ZSCORE(close)": CS_ZSCORE(close),
        "INDUSTRY_NEUTRALIZE(close)": neutral,
        "MACD().HIST": MACD().HIST,
        "ten element-wise nodes": ((close - open_) / (high - low + 0.001) * volume + close / open_ - high / low) * 2,
    }


def shared_expressions():
    """(name, shared expression, the same values written as a chain of as many nodes)."""
    from zorbel import RANK, Factor
    close = Factor("close")
    doubled, twice = close, close
    for _ in range(48):
        doubled, twice = doubled + doubled, twice * 2
    ranked, chained = RANK(close), RANK(close)
    for _ in range(24):
        ranked, chained = RANK(ranked * ranked + ranked), RANK((chained + 1) * 2)
    return [("f + f, nested 48", doubled, twice), ("RANK(x * x + x), depth 24", ranked, chained)]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--full", action="store_true", help="the 5,000-stock, 10-year market at " + FULL_STORE)
    ap.add_argument("--store", help="another wexmoor store")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    store = args.store or (ensure_full_market() if args.full else None)
    if store:
        wexmoor.init(store)
    warnings.simplefilter("ignore", RuntimeWarning)
    np.seterr(all="ignore")

    from zorbel import Factor
    from zorbel.engine_v2 import execute_factor

    ids, days = sample_range()
    start, end = days[0], days[-1]
    print("{} stocks x {} trading days ({} to {}), store {}".format(
        len(ids), len(days), start.date(), end.date(), wexmoor.store_path()))
    print(machine())
    t0 = time.perf_counter()
    execute_factor(Factor("close") + Factor("volume") + Factor("open") + Factor("high") + Factor("low"), ids[:1],
                   end, end)
    print("the data client's first read of the five price fields: {:.2f} s".format(time.perf_counter() - t0))
    wide = Wide(ids, start, end)
    print("the client keeps each field as one table of every day by every instrument: {:.0f} MB a field".format(
        wide.field_mb))

    print("\n{:<32} {:>9} {:>9} {:>8} {:>9} {:>9}".format(
        "expression", "zorbel s", "pandas s", "ratio", "peak+MB", "result MB"))
    rows = {}
    for name, factor in expressions().items():
        t_ours, _ = timed(lambda: execute_factor(factor, ids, start, end), args.repeat)
        result, peak = peak_mb_of(lambda: execute_factor(factor, ids, start, end))
        size = result.to_numpy().nbytes / 2 ** 20
        del result
        t_pandas, _ = timed(lambda: PANDAS[name](wide), 1 if name.startswith(("TS_RANK", "INDUSTRY")) else args.repeat)
        rows[name] = (t_ours, t_pandas, peak, size)
        print("{:<32} {:>9.3f} {:>9.3f} {:>7.1f}x {:>9.0f} {:>9.0f}".format(
            name, t_ours, t_pandas, t_pandas / t_ours, peak, size), flush=True)

    print("\n{:<32} {:>9} {:>9}   (the same values as a chain of as many nodes, each reached once)".format(
        "shared nodes", "zorbel s", "chain s"))
    for name, shared, chain in shared_expressions():
        t_shared, got = timed(lambda: execute_factor(shared, ids, start, end), args.repeat)
        t_chain, want = timed(lambda: execute_factor(chain, ids, start, end), args.repeat)
        same = np.array_equal(got.to_numpy(), want.to_numpy(), equal_nan=True)
        del got, want
        print("{:<32} {:>9.3f} {:>9.3f}   {}".format(name, t_shared, t_chain, "same values" if same else "VALUES DIFFER"),
              flush=True)

    ma = rows["MA(close, 20)"][0]
    slow = [n for n in TARGETED if rows[n][1] / rows[n][0] < 3]
    heavy = [n for n in TARGETED if rows[n][2] > 3 * rows[n][3]]
    full = on_full_market()
    print("\ntarget on the full market: MA(close, 20) warm within 0.3 s -> {:.3f} s, {}".format(
        ma, verdict(ma <= 0.3, full)))
    print("target on the full market: every expression at least 3x faster than pandas -> {}".format(
        verdict(not slow, full, ", ".join(slow))))
    print("target on the full market: each call's peak memory within the client's tables plus three times the "
          "result -> {}".format(verdict(not heavy, full, ", ".join(heavy))))
    print(machine())


if __name__ == "__main__":
    main()
