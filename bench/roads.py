"""The engine's plan against the interpreter, on seeded random expressions.

Each expression of tests/engine/random_exprs.py (every operator family; float, int64 and bool
operands; negative and out-of-range constants; shared nodes, user functions and leaves) is computed
on the interpreter's road (a ThreadingVantry subclass that reads through its own member) and on the
plan's road with all usable processors and with one, for a list of stocks that holds a stock twice
and one the client does not know.  The answers must agree: the same frame (values, NaN, types), or
the same error, and the same warnings in the same order.  Printed: how many expressions gave frames
and errors, every disagreement with its seed, and the time each road took over the sweep.

    python bench/roads.py                    # 2,000 expressions over a 40-stock sample built in a temp dir
    options: --count N, --seed S, --depth D, --store DIR, --stocks N
"""
import argparse
import collections
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "engine"))

import wexmoor
from wexmoor import sample

from timing import machine


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=2000, help="expressions (default 2,000)")
    parser.add_argument("--seed", type=int, default=100, help="the sweep's seed")
    parser.add_argument("--depth", type=int, default=4, help="nesting depth of the expressions")
    parser.add_argument("--store", help="a wexmoor store (default: a 40-stock sample built in a temp dir)")
    parser.add_argument("--stocks", type=int, default=14, help="stocks requested (default 14, plus a repeat "
                        "and an unknown id)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        path = args.store
        if path is None:
            path = os.path.join(tmp, "tiny")
            sample.build_sample(path, n_stocks=40, start="2019-01-01", end="2020-12-31", seed=7)
        wexmoor.init(path)
        return sweep(args)


def sweep(args):
    from random_exprs import Interpreted, describe, expressions, on_one_processor, outcome, same

    stocks = list(wexmoor.all_instruments("CS").order_book_id)[:args.stocks]
    ids = stocks + [stocks[min(2, len(stocks) - 1)], "999999.XSHE"]
    days = wexmoor.get_trading_dates(None, None)
    start, end = days[max(0, len(days) - 150)], days[-1]
    seconds = collections.Counter()
    kinds = collections.Counter()
    bad = []

    def timed(label, fn):
        t = time.perf_counter()
        out = fn()
        seconds[label] += time.perf_counter() - t
        return out

    for seed, factor in expressions(args.seed, args.count, args.depth):
        want = timed("interpreter", lambda: outcome(factor, ids, start, end, Interpreted))
        kinds[want[0][0]] += 1
        got = timed("plan, all processors", lambda: outcome(factor, ids, start, end))
        one = on_one_processor(lambda: timed("plan, one processor", lambda: outcome(factor, ids, start, end)))
        for label, answer in (("all processors", got), ("one processor", one)):
            if not same(answer, want):
                bad.append(seed)
                print("DISAGREE seed {}: {!r}\n  {}\n  {}".format(seed, factor, describe(label, answer),
                                                                  describe("interpreter", want)), flush=True)
    print("{} expressions over {} stocks x {} days: {} frames, {} errors; {} disagreements{}".format(
        args.count, len(ids), len(wexmoor.get_trading_dates(start, end)), kinds["frame"], kinds["error"],
        len(bad), (" (seeds " + ", ".join(map(str, sorted(set(bad)))) + ")") if bad else ""))
    print("road                      seconds")
    for label in ("interpreter", "plan, all processors", "plan, one processor"):
        print("{:<24} {:8.2f}".format(label, seconds[label]))
    print(machine())
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
