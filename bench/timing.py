"""Timing helpers shared by the benchmark scripts."""
import time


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


def frame_arguments(stocks=5000, days=2500, repeat=3):
    """The command line of the frame benchmarks: --stocks, --days and --repeat."""
    import argparse

    parser = argparse.ArgumentParser()
    parser.add_argument("--stocks", type=int, default=stocks)
    parser.add_argument("--days", type=int, default=days)
    parser.add_argument("--repeat", type=int, default=repeat)
    return parser.parse_args()
