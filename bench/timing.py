"""Timing helpers shared by the benchmark scripts."""
import os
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


def usable_cpus():
    """The processors this process may run on (its CPU affinity: `taskset -c 0` gives 1)."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # no affinity on this platform
        return os.cpu_count() or 1


def machine():
    """The core counts and the load average, to print beside the figures (the machine is shared)."""
    load = " ".join("{:.2f}".format(x) for x in os.getloadavg()) if hasattr(os, "getloadavg") else "?"
    return "{} processors (nproc), {} usable by this process (affinity); load average {}".format(
        os.cpu_count(), usable_cpus(), load)


def status_kb(key):
    """A figure of /proc/self/status in kB (VmRSS, VmHWM ...), None where there is none."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def reset_peak():
    """Resets the process's peak resident set (VmHWM) to its resident set; False where Linux does not
    let this process do it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False
