"""Timing helpers shared by the benchmark scripts."""
import os
import subprocess
import sys
import time

import wexmoor

# The full market the speed targets are stated for: 5,000 stocks over the ten years 2015 to 2024
# (2,431 trading days), built by the sample builder.
FULL_STORE = os.path.join(os.path.expanduser("~"), ".cache", "wexmoor", "sample-full")
FULL_ARGS = ["--stocks", "5000", "--start", "2015", "--end", "2024"]


def ensure_full_market():
    """The full market's store, built at FULL_STORE first when it holds none (in a process of its own:
    about 2 GB on disk, under a minute, some 4.5 GB of memory while it builds)."""
    if not os.path.isfile(os.path.join(FULL_STORE, "meta.json")):
        print("building the full market (5,000 stocks x 10 years, about 2 GB) at {} ...".format(FULL_STORE),
              flush=True)
        subprocess.run([sys.executable, "-m", "wexmoor.sample", FULL_STORE] + FULL_ARGS, check=True)
    return FULL_STORE


def on_full_market():
    """Whether the store in use is the full market at FULL_STORE."""
    try:
        return os.path.samefile(wexmoor.store_path(), FULL_STORE)
    except OSError:
        return False


def verdict(met, full, failing=""):
    """The verdict on a target stated for the full market: "met" or "NOT met" (with ``failing``, what
    misses it) on the full market; on another store the figure is printed without a verdict."""
    if not full:
        return "no verdict on this store (the target is stated for the full market: --full)"
    return "met" if met else "NOT met" + (" for " + failing if failing else "")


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
