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
