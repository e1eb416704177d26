"""Timing helpers shared by the benchmark scripts."""
import time

import wexmoor


def timed(fn, repeat=1):
    """Best wall time of `repeat` calls of fn, and the last call's result."""
    best, out = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def best_of(fn, repeat=1):
    """Best wall time of `repeat` calls of fn."""
    return timed(fn, repeat)[0]


def sample_range(stocks=0, days=0):
    """The sample market's stocks (the first `stocks` when given) and trading days (the last `days`
    when given)."""
    ids = list(wexmoor.all_instruments("CS").order_book_id)
    if stocks:
        ids = ids[:stocks]
    dates = wexmoor.get_trading_dates(None, None)
    if days:
        dates = dates[-days:]
    return ids, dates


def frame_arguments(stocks=5000, days=2500, repeat=3):
    """The command line of the frame benchmarks: --stocks, --days and --repeat."""
    import argparse

    parser = argparse.ArgumentParser()
    parser.add_argument("--stocks", type=int, default=stocks)
    parser.add_argument("--days", type=int, default=days)
    parser.add_argument("--repeat", type=int, default=repeat)
    return parser.parse_args()
