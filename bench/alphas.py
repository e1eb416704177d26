"""The headline figure: the 101 formulaic alphas computed by the engine.

Every alpha of zorbel.gantrix goes through `execute_factor` for all stocks and all trading days of a
sample market, one after the other, as a user computes them.  Per alpha and in total it prints:

- seconds, and alpha-cells per second (stocks x trading days / seconds);
- where the time goes: data loading (building the execution context: the price requests, the
  trading calendar, the day masks, timed by a ThreadingVantry subclass passed as vantry_class; and
  the engine's data-client requests before it: look-back start, end-date probe),
  cross-sectional nodes (their kernels on whole date-by-stock frames, RANK, SCALE,
  INDUSTRY_NEUTRALIZE with its industry request; timed around CrossSectionalFactor.execute) and
  per-stock evaluation (the rest: walking each expression stock by stock, the window and
  element-wise kernels, laying the series into the result, the end-date check);
- peak memory: how far the process's peak resident set (Linux VmHWM, reset before each alpha by
  writing 5 to /proc/self/clear_refs) rose above its resident set before the alpha.

In the same run, ten alphas are also computed by plain pandas transcriptions of their formulas
(tests/gantrix/alpha_twins.py: date-by-stock frames, `rolling` windows over the frame's rows,
`rank(axis=1)`), from bars already in memory (their loading is timed apart), beside zorbel's time
for the same ten.  With --profile, one more pass over the alphas times every window and element-wise
kernel call of the per-stock evaluation (on copies of the alphas whose kernels are wrapped: callables
the engine's plan does not know, so that pass takes the interpreter's road), to show which nodes the
per-stock time goes to.

The figures come with the processors this process may use (`taskset -c 0 python bench/alphas.py
--full` gives the one-thread figure) and the load average, and the targets: they are stated for the
full market and judged only on it (--full, all stocks and days); on another store the figures come
without a verdict.

    python bench/alphas.py            # the default sample, ~/.cache/wexmoor/sample-default
    python bench/alphas.py --full     # 5,000 stocks x 10 years, ~/.cache/wexmoor/sample-full,
                                      # built there first when missing (about 2 GB, under a minute)
    options: --store DIR, --stocks N, --days N, --alphas 1,5,101, --no-pandas, --profile
"""
import argparse
import collections
import contextlib
import copy
import gc
import io
import os
import sys
import time
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "gantrix"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "engine"))

import numpy as np
import wexmoor

from timing import (FULL_STORE, ensure_full_market, machine, on_full_market, reset_peak, sample_range,
                    status_kb, usable_cpus, verdict)


# ---------------------------------------------------------------- measuring without changing the engine

class Clock:
    load = 0.0
    cross_sectional = 0.0
    inside = False  # within a timed part: data-client calls there are already counted


@contextlib.contextmanager
def counted(bucket):
    if Clock.inside:
        yield
        return
    Clock.inside = True
    start = time.perf_counter()
    try:
        yield
    finally:
        setattr(Clock, bucket, getattr(Clock, bucket) + time.perf_counter() - start)
        Clock.inside = False


def timed_vantry():
    from zorbel.engine_v2.vantry import ThreadingVantry

    class TimedVantry(ThreadingVantry):
        def __init__(self, *args, **kwargs):
            with counted("load"):
                super().__init__(*args, **kwargs)
    return TimedVantry


def time_cross_sectional_kernels():
    import zorbel.cross_sectional as cs
    for cls in (cs.UnaryCrossSectionalFactor, cs.CombinedCrossSectionalFactor):
        original = cls.execute

        def execute(self, *frames, _original=original):
            with counted("cross_sectional"):
                return _original(self, *frames)
        cls.execute = execute


def time_data_client_calls():
    """The engine's own requests before it builds the context (look-back start, end-date probe)
    count as data loading; the engine reads the client's functions at each call."""
    for name in ("trading_date_offset", "get_latest_trading_date", "all_instruments", "get_price",
                 "get_previous_trading_date"):
        original = getattr(wexmoor, name)

        def call(*args, _original=original, **kwargs):
            with counted("load"):
                return _original(*args, **kwargs)
        if hasattr(original, "tables"):  # the client's table road stays on offer (the context times it)
            call.tables = original.tables
        setattr(wexmoor, name, call)


# ---------------------------------------------------------------- kernel profile

class KernelTimes:
    def __init__(self):
        self.calls = collections.Counter()
        self.seconds = collections.Counter()

    def wrap(self, func):
        name = getattr(func, "__name__", repr(func))

        def timed(*args):
            start = time.perf_counter()
            try:
                return func(*args)
            finally:
                self.seconds[name] += time.perf_counter() - start
                self.calls[name] += 1
        return timed


def with_timed_kernels(alpha, times):
    """A copy of `alpha` whose window and element-wise kernels are timed (cross-sectional kernels
    are left alone: their time is measured apart)."""
    from zorbel.cross_sectional import CrossSectionalFactor
    from zorbel.interface import AbstractFactor
    alpha = copy.deepcopy(alpha)
    seen, stack = set(), [alpha]
    while stack:
        node = stack.pop()
        if id(node) in seen:
            continue
        seen.add(id(node))
        state = vars(node)
        if "_func" in state and not isinstance(node, CrossSectionalFactor):
            state["_func"] = times.wrap(state["_func"])
        for value in state.values():
            for v in (value if isinstance(value, (list, tuple)) else [value]):
                if isinstance(v, AbstractFactor):
                    stack.append(v)
    return alpha


# ---------------------------------------------------------------- runs

def run_engine(alphas, ids, start, end, vantry_class, cells):
    from zorbel.engine_v2 import execute_factor
    rows = {}
    can_reset = True
    for k, alpha in alphas.items():
        gc.collect()
        can_reset = reset_peak() and can_reset
        before = status_kb("VmRSS")
        Clock.load = Clock.cross_sectional = 0.0
        t0 = time.perf_counter()
        execute_factor(alpha, ids, start, end, vantry_class=vantry_class)
        seconds = time.perf_counter() - t0
        peak = status_kb("VmHWM")
        r = rows[k] = dict(seconds=seconds, load=Clock.load, cs=Clock.cross_sectional,
                           stock=seconds - Clock.load - Clock.cross_sectional,
                           peak_mb=(peak - before) / 1024 if can_reset and peak and before else float("nan"),
                           hwm_mb=peak / 1024 if peak else float("nan"))
        print("{:>5} {:>8.3f} {:>9.2f} {:>8.3f} {:>10.3f} {:>8.3f} {:>9.0f} {:>8.0f}".format(
            k, r["seconds"], cells / r["seconds"] / 1e6, r["load"], r["stock"], r["cs"], r["peak_mb"], r["hwm_mb"]),
            flush=True)
    return rows


def print_engine(rows, cells, full):
    total = {key: sum(r[key] for r in rows.values()) for key in ("seconds", "load", "stock", "cs")}
    n = len(rows)
    print("{:>5} {:>8.2f} {:>9.2f} {:>8.2f} {:>10.2f} {:>8.2f} {:>9.0f} {:>8.0f}".format(
        "all", total["seconds"], n * cells / total["seconds"] / 1e6, total["load"], total["stock"], total["cs"],
        max(r["peak_mb"] for r in rows.values()), max(r["hwm_mb"] for r in rows.values())))
    if n == 101:
        threads = usable_cpus()
        limit = 150 if threads == 1 else 60
        print("target on the full market: all 101 alphas within {} s {} -> {:.1f} s, {}; the earlier target, "
              "within 120 s -> {}".format(
                  limit, "on one thread" if threads == 1 else "on the machine's {} usable processors".format(threads),
                  total["seconds"], verdict(total["seconds"] <= limit, full), verdict(total["seconds"] <= 120, full)))
        print(machine())
    share = {key: 100 * total[key] / total["seconds"] for key in ("load", "stock", "cs")}
    print("all {} alphas: {:.1f} s, {:.2f} M alpha-cells/s; data loading {:.0f} %, per-stock evaluation {:.0f} %, "
          "cross-sectional nodes {:.0f} %; largest peak above resting {:.0f} MB".format(
              n, total["seconds"], n * cells / total["seconds"] / 1e6, share["load"], share["stock"], share["cs"],
              max(r["peak_mb"] for r in rows.values())))
    return total


def run_pandas(rows, ids, start, end, chosen, full):
    from alpha_twins import TWINS, Market, Plain
    t0 = time.perf_counter()
    market = Market(ids, start, end)
    load = time.perf_counter() - t0
    ops = Plain()
    print("\nplain pandas, {} alphas (bars in memory; loading them took {:.2f} s)".format(len(chosen), load))
    print("{:>5} {:>10} {:>10} {:>9}".format("alpha", "pandas s", "zorbel s", "ratio"))
    pandas_total = zorbel_total = 0.0
    for k in chosen:
        gc.collect()
        t0 = time.perf_counter()
        with np.errstate(all="ignore"):
            TWINS[k](market, ops)
        seconds = time.perf_counter() - t0
        pandas_total += seconds
        zorbel_total += rows[k]["seconds"]
        ours = rows[k]["seconds"]
        print("{:>5} {:>10.3f} {:>10.3f} {:>8.1f}x".format(k, seconds, ours, seconds / ours), flush=True)
    print("{:>5} {:>10.2f} {:>10.2f} {:>8.1f}x   (pandas without its loading; zorbel with its own)".format(
        "all", pandas_total, zorbel_total, pandas_total / zorbel_total))
    print("the earlier target on the full market, zorbel at least 50x faster than the transcriptions on these "
          "alphas -> {:.1f}x, {}".format(pandas_total / zorbel_total, verdict(pandas_total / zorbel_total >= 50, full)))


def per_stock_work(alpha):
    """What the engine does per stock for one alpha, walked as it walks it: passes over the stocks
    (the expression and every cross-sectional input are each evaluated stock by stock), reads of
    terminal factors (leaves and stored cross-sectional results) and expression calls."""
    from zorbel.cross_sectional import CrossSectionalFactor
    from zorbel.interface import LeafFactor
    work = collections.Counter()

    def walk(expr):
        if isinstance(expr, tuple):
            work["calls"] += 1
            for arg in expr[1]:
                walk(arg)
        elif isinstance(expr, (LeafFactor, CrossSectionalFactor)):
            work["reads"] += 1

    def cross_sectional(factor):
        for sub in factor.sub_factors:
            per_stock(sub)

    def per_stock(factor):
        if isinstance(factor, CrossSectionalFactor):
            return cross_sectional(factor)
        for dep in set(factor.dependencies):
            if isinstance(dep, CrossSectionalFactor):
                cross_sectional(dep)
        work["passes"] += 1
        walk(factor.expr)

    per_stock(alpha)
    return work


def per_stock_costs(ids, start, end):
    """Microseconds, in a built context read the interpreter's way: one pass's own cost per stock (day
    mask, traded days, laying the series into the result), one read of a leaf, one expression call
    with a trivial kernel."""
    from random_exprs import Interpreted  # reads through its own members: no plan
    from zorbel import Factor
    from zorbel.engine_v2.brumex import _exec_expr, _exec_factor
    close = Factor("close")
    vantry = Interpreted([close], ids, start, end)
    stock = ids[len(ids) // 2]
    repeat = range(2000)

    def per(fn, n):
        best = float("inf")
        for _ in range(3):
            t0 = time.perf_counter()
            fn()
            best = min(best, time.perf_counter() - t0)
        return 1e6 * best / n
    read = per(lambda: [_exec_expr(close, stock, vantry) for _ in repeat], len(repeat))
    call = per(lambda: [_exec_expr((id, (1.0,)), stock, vantry) for _ in repeat], len(repeat))
    one_pass = per(lambda: _exec_factor(close, ids, vantry), len(ids)) - read
    return one_pass, read, call


def run_profile(alphas, ids, start, end, vantry_class, stocks):
    from zorbel.engine_v2 import execute_factor
    times = KernelTimes()
    stock_seconds = 0.0
    work = collections.Counter()
    for k, alpha in alphas.items():
        work.update(per_stock_work(alpha))
        profiled = with_timed_kernels(alpha, times)
        Clock.load = Clock.cross_sectional = 0.0
        t0 = time.perf_counter()
        execute_factor(profiled, ids, start, end, vantry_class=vantry_class)
        stock_seconds += time.perf_counter() - t0 - Clock.load - Clock.cross_sectional
    in_kernels = sum(times.seconds.values())
    calls = sum(times.calls.values())
    print("\nper-stock evaluation, a second pass with every window and element-wise kernel call timed (the "
          "wrappers add their own cost, and, being callables the plan does not know, they take the interpreter's "
          "road, stock by stock on one thread): {:.2f} s, of which {:.2f} s in {} kernel calls ({:.1f} us a call) "
          "and {:.2f} s outside them".format(stock_seconds, in_kernels, calls, 1e6 * in_kernels / max(calls, 1),
                                             stock_seconds - in_kernels))
    print("{:<16} {:>10} {:>9} {:>8} {:>7}".format("kernel", "calls", "seconds", "us/call", "share"))
    for name, seconds in times.seconds.most_common(12):
        print("{:<16} {:>10} {:>9.2f} {:>8.1f} {:>6.0f}%".format(
            name, times.calls[name], seconds, 1e6 * seconds / times.calls[name], 100 * seconds / stock_seconds))
    one_pass, read, call = per_stock_costs(ids, start, end)
    n = len(alphas)
    print("the interpreter road's own per-stock work for the {} alphas: {} passes over the stocks ({:.1f} an alpha), "
          "{} reads of leaves and stored cross-sections ({:.1f} an alpha), {} expression calls ({:.1f} an "
          "alpha)".format(n, work["passes"], work["passes"] / n, work["reads"], work["reads"] / n, work["calls"],
                          work["calls"] / n))
    estimate = stocks * (work["passes"] * one_pass + work["reads"] * read + work["calls"] * call) / 1e6
    print("measured per stock: a pass {:.1f} us (day mask, traded days, laying out), a read {:.1f} us, a call "
          "{:.1f} us with a trivial kernel; x {} stocks = {:.1f} s of engine work outside the kernels".format(
              one_pass, read, call, stocks, estimate))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="the 5,000-stock, 10-year market at " + FULL_STORE)
    parser.add_argument("--store", help="another wexmoor store")
    parser.add_argument("--stocks", type=int, default=0, help="first N stocks only (0: all)")
    parser.add_argument("--days", type=int, default=0, help="last N trading days only (0: all)")
    parser.add_argument("--alphas", default="", help="comma-separated alpha numbers (default: all 101)")
    parser.add_argument("--no-pandas", action="store_true", help="skip the pandas transcriptions")
    parser.add_argument("--profile", action="store_true", help="time the per-stock kernels in a second pass")
    args = parser.parse_args()

    store = args.store or (ensure_full_market() if args.full else None)
    if store:
        wexmoor.init(store)

    with contextlib.redirect_stdout(io.StringIO()):  # the 21 industry notices of the import
        import zorbel.gantrix as gantrix
    from alpha_twins import TWINS

    ids, days = sample_range(args.stocks, args.days)
    full = on_full_market() and not args.stocks and not args.days  # where the targets are judged
    start, end = days[0], days[-1]
    numbers = [int(x) for x in args.alphas.split(",")] if args.alphas else list(range(1, 102))
    alphas = {k: gantrix.ALPHA_(k) for k in numbers}
    cells = len(ids) * len(days)
    print("{} stocks x {} trading days ({} to {}) = {:.2f} M cells per alpha; {} alphas".format(
        len(ids), len(days), start.date(), end.date(), cells / 1e6, len(alphas)))
    print(machine())

    warnings.simplefilter("ignore", RuntimeWarning)  # zero ranges, constant windows
    np.seterr(all="ignore")
    from zorbel.engine_v2 import execute_factor
    t0 = time.perf_counter()
    # The data client reads its store once and keeps the fields' tables: every field the alphas read.
    execute_factor(gantrix.OPEN + gantrix.CLOSE + gantrix.HIGH + gantrix.LOW + gantrix.VWAP + gantrix.CAP,
                   ids[:1], end, end)
    print("the data client's first read of the store (the fields the alphas read): {:.2f} s (not counted "
          "below)".format(time.perf_counter() - t0))
    time_cross_sectional_kernels()
    time_data_client_calls()
    vantry_class = timed_vantry()
    print("\n{:>5} {:>8} {:>9} {:>8} {:>10} {:>8} {:>9} {:>8}".format(
        "alpha", "seconds", "M cell/s", "load s", "per-stock", "cs s", "peak+MB", "VmHWM MB"))
    rows = run_engine(alphas, ids, start, end, vantry_class, cells)
    print_engine(rows, cells, full)
    chosen = [k for k in TWINS if k in rows]
    if not args.no_pandas and chosen:
        run_pandas(rows, ids, start, end, chosen, full)
    if args.profile:
        run_profile(alphas, ids, start, end, vantry_class, len(ids))


if __name__ == "__main__":
    main()
