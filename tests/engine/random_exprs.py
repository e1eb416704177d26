"""Seeded random factor expressions, to hold the engine's plan to the interpreter's answers.

`expressions(seed, n)` gives n expressions drawn from every operator family the plan compiles or
leaves to the interpreter: arithmetic and comparisons, numpy ufuncs of one and two operands (integer
division, powers, shifts, bit and logical ufuncs included), numpy.where, numpy.clip, IF and the
other element-wise operators, window kernels, lags and fills, DMA, cross-sectional operators, FIX,
user functions and a user leaf.  Operands are float, int64 and bool series and constants: Python and
numpy numbers, negative ones and ones outside int64 (which numpy refuses beside integer and bool
arrays); a bool constant is no operand and reaches a function as its extra argument.  Nodes are
shared between and within expressions, as users share them.  Each expression is built afresh from
its seed, so that a failure names a seed that rebuilds it.

`outcome` computes one on a road (the plan's, or the interpreter's through `Interpreted`; the plan's
with one thread through `on_one_processor`) and `same` compares two outcomes: frames, errors and
warnings.  `Table` makes user leaves from a function of the day number.
"""
import contextlib
import io
import os
import random
import warnings

import numpy as np
import pandas as pd
import wexmoor

from zorbel import FIX, Factor
from zorbel.cross_sectional import BOTTOM, CS_ZSCORE, DEMEAN, QUANTILE, RANK, TOP
from zorbel.engine_v2 import execute_factor
from zorbel.engine_v2.vantry import ThreadingVantry
from zorbel.func import AS_FLOAT, CROSS, DELTA, DMA, EQUAL, IF, MAX, MIN, REF, SIGN, TS_FILLNA
from zorbel.interface import BinaryCombinedFactor, CombinedFactor, UnaryCombinedFactor, UserDefinedLeafFactor
from zorbel.rolling import COUNT, CORRELATION, MA, PRODUCT, STD, SUM, TS_MAX, TS_MIN, TS_RANK

CLOSE, OPEN, HIGH, VOLUME, PE = (Factor(n) for n in ("close", "open", "high", "volume", "pe_ratio"))

UNARY = [np.negative, np.absolute, np.sign, np.sqrt, np.log, np.log10, np.exp, np.square, np.reciprocal,
         np.floor, np.rint, np.isnan, np.isfinite, np.signbit, np.logical_not, np.invert, np.cbrt,
         np.spacing, np.expm1, np.arcsin, np.positive, np.bitwise_count]
BINARY = [np.add, np.subtract, np.multiply, np.true_divide, np.floor_divide, np.remainder, np.fmod,
          np.power, np.float_power, np.maximum, np.minimum, np.fmax, np.fmin, np.logical_and, np.logical_or,
          np.logical_xor, np.bitwise_and, np.bitwise_or, np.bitwise_xor, np.left_shift, np.right_shift,
          np.greater, np.less_equal, np.equal, np.not_equal, np.arctan2, np.hypot, np.copysign, np.ldexp,
          np.heaviside, np.gcd, np.lcm, np.logaddexp, np.nextafter]

# Ufuncs whose integer and bool loops differ from their float ones (integer powers refuse negative
# exponents; division and remainder by zero give 0 and a flag; shifts, bit and logical ufuncs).
INTEGER = [np.power, np.power, np.power, np.floor_divide, np.remainder, np.fmod, np.left_shift, np.right_shift, np.bitwise_and,
           np.bitwise_or, np.bitwise_xor, np.gcd, np.lcm, np.logical_and, np.logical_or, np.logical_xor, np.add,
           np.subtract, np.multiply, np.true_divide, np.maximum]
INTEGER_UNARY = [np.invert, np.negative, np.absolute, np.bitwise_count, np.reciprocal, np.sign, np.square]
SMALL_INTS = [0, 1, -1, 2, -2, 3, 63, 64, -64, True, False, np.int64(-2), np.int8(-1), np.uint8(3)]
INTS = [0, 1, -1, 2, 3, -3, 7, 63, 64, -64, 2**62, 2**63 - 1, -2**63, 2**63, -2**63 - 1, 2**64]
FLOATS = [0.0, -0.0, 0.5, -1.5, 2.5, 1e300, -1e-310, float("nan"), float("inf"), -float("inf")]
NUMPY = [np.float32(9.5), np.float32(-3e38), np.int8(-3), np.uint8(200), np.int64(-5), np.uint64(2**64 - 1),
         np.float64(0.0), np.float16(0.5)]


def constant(rng):
    pick = rng.random()
    if pick < 0.45:
        return rng.choice(INTS)
    if pick < 0.8:
        return rng.choice(FLOATS)
    if pick < 0.9:
        return rng.choice([0, 1])
    return rng.choice(NUMPY)


def doubled(s):
    """A user's function: called through the interpreter with each stock's values."""
    return s * 2


def spread(a, b):
    return a - np.nanmean(b) if len(b) else a


class Table(UserDefinedLeafFactor):
    """A leaf of the run's trading days by the requested stocks, from a function of the day number."""

    def __init__(self, name, make):
        self.name, self.make = name, make

    def execute(self, order_book_ids, start_date, end_date):
        days = pd.DatetimeIndex(wexmoor.get_trading_dates(start_date, end_date))
        grid = np.arange(len(days))[:, None] + np.arange(len(order_book_ids))[None, :]
        return pd.DataFrame(self.make(grid), index=days, columns=order_book_ids)


def seventh(grid):
    return grid % 7


def Grid():
    """A user leaf of integers: day number plus stock number, modulo 7, over the run's days."""
    return Table("grid", seventh)


class Draw:
    """One expression's random choices; `pool` keeps subexpressions to share."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.pool = []

    def leaf(self):
        r = self.rng
        k = r.randrange(10)
        if k < 4:
            return r.choice([CLOSE, OPEN, HIGH, VOLUME])
        if k == 4:
            return PE
        if k == 5:
            return CLOSE > REF(CLOSE, 1)                     # bool
        if k == 6:
            return COUNT(CLOSE > REF(CLOSE, 1), r.choice([3, 5]))  # int64
        if k == 7:
            return Grid()                                     # int64, through a user leaf
        if k == 8:
            return CLOSE - OPEN                               # zeros and negatives
        return r.choice(self.pool) if self.pool else CLOSE

    def integer(self, depth):
        """An int64 or bool series."""
        r = self.rng
        if depth <= 0 or r.random() < 0.4:
            up = CLOSE > REF(CLOSE, 1)
            return r.choice([lambda: up, lambda: COUNT(up, 5), lambda: COUNT(up, 3) - 2, lambda: Grid(),
                             lambda: TOP(CLOSE, 3), lambda: SUM(up, 2), lambda: DELTA(COUNT(up, 4), 1)])()
        d = depth - 1
        if r.random() < 0.3:
            return UnaryCombinedFactor(r.choice(INTEGER_UNARY), self.integer(d))
        a = self.integer(d)
        pick = r.random()
        b = self.integer(d) if pick < 0.35 else r.choice(SMALL_INTS) if pick < 0.9 else r.choice(INTS)
        if isinstance(b, bool):  # no operand, but a function's extra argument
            return UnaryCombinedFactor(r.choice(INTEGER), a, b)
        if r.random() < 0.3:
            a, b = b, a
        return BinaryCombinedFactor(r.choice(INTEGER), a, b)

    def operand(self, depth):
        """A factor or, now and then, a constant."""
        if self.rng.random() < 0.35:
            return constant(self.rng)
        return self.factor(depth)

    def factor(self, depth):
        if depth <= 0 or self.rng.random() < 0.2:
            return self.leaf()
        try:
            node = self.node(depth - 1)
        except (ValueError, TypeError, AssertionError):  # refused when built (FIX of a fixed factor)
            return self.leaf()
        self.pool.append(node)
        return node

    def node(self, d):
        r = self.rng
        k = r.randrange(25)
        if k < 4:
            f, a, b = r.choice(BINARY), self.factor(d), self.operand(d)
            if r.random() < 0.4:
                a, b = b, a
            node = BinaryCombinedFactor(f, a, b)
        elif k < 6:
            node = UnaryCombinedFactor(r.choice(UNARY), self.factor(d))
        elif k == 6:
            node = CombinedFactor(np.clip, self.factor(d), self.operand(d), self.operand(d))
        elif k == 7:
            a, b = self.factor(d), self.operand(d)
            op = r.choice(["+", "-", "*", "/", "**", "<", ">", "&", "|", "abs"])
            node = {"+": lambda: a + b, "-": lambda: a - b, "*": lambda: a * b, "/": lambda: a / b,
                    "**": lambda: a ** b, "<": lambda: a < b, ">": lambda: a > b, "&": lambda: a & b,
                    "|": lambda: a | b, "abs": lambda: abs(a)}[op]()
        elif k == 8:
            node = IF(self.factor(d), self.operand(d), self.operand(d))
        elif k == 9:
            w = r.choice([1, 2, 3, 5])
            node = r.choice([MA, SUM, TS_MAX, TS_MIN, TS_RANK, STD, COUNT])(self.factor(d), w)
        elif k == 10:
            node = PRODUCT(self.factor(d), r.choice([2, 3])) if r.random() < 0.5 else \
                CORRELATION(self.factor(d), self.factor(d), r.choice([3, 5]))
        elif k == 11:
            node = r.choice([REF, DELTA])(self.factor(d), r.choice([1, 2]))
        elif k == 12:
            f = self.factor(d)
            node = r.choice([lambda: TS_FILLNA(f, 0.5), lambda: TS_FILLNA(f, 3, "forward"),
                             lambda: TS_FILLNA(f, 2, "MA"), lambda: AS_FLOAT(f), lambda: SIGN(f),
                             lambda: DMA(AS_FLOAT(f), 0.3)])()
        elif k == 13:
            node = r.choice([MIN, MAX, EQUAL])(self.factor(d), self.operand(d))
        elif k == 14:
            node = CROSS(self.factor(d), self.operand(d))
        elif k == 15:
            f = self.factor(d)
            node = r.choice([lambda: RANK(f), lambda: TOP(f, 3), lambda: BOTTOM(f, 20, pct=True),
                             lambda: DEMEAN(f), lambda: CS_ZSCORE(f), lambda: QUANTILE(f, 3)])()
        elif k == 16:
            node = FIX(self.factor(d), r.choice(["000001.XSHE", "000097.XSHE", "999999.XSHE"]))
        elif k == 17:
            node = UnaryCombinedFactor(doubled, self.factor(d)) if r.random() < 0.5 else \
                CombinedFactor(spread, self.factor(d), self.factor(d))
        elif k < 23:
            node = self.integer(d + 1)
        elif k == 23:
            node = CombinedFactor(np.where, self.factor(d), constant(r), constant(r))
        else:
            node = r.choice(self.pool) if self.pool else self.leaf()
        return node


def expression(seed, depth=4):
    """The expression of a seed: rebuilt identically from it (user leaves and functions aside, which
    are made afresh)."""
    draw = Draw(seed)
    node = draw.factor(depth)
    if draw.rng.random() < 0.3 and draw.pool:  # a node reached twice
        node = BinaryCombinedFactor(np.add, node, draw.rng.choice(draw.pool))
    return node


def expressions(seed, n, depth=4):
    return [(seed * 1_000_003 + k, expression(seed * 1_000_003 + k, depth)) for k in range(n)]


# ---------------------------------------------------------------- the two roads

class Interpreted(ThreadingVantry):
    """Read through its own member, so read the interpreter's way: stock by stock, node by node, every
    callable called from Python (the road the plan replaces)."""

    def get_factor_value(self, factor, order_book_id):
        return super().get_factor_value(factor, order_book_id)


def on_one_processor(run):
    """run() with this process held to one processor: the plan's road then runs on one thread."""
    cpus = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(cpus)})
    try:
        return run()
    finally:
        os.sched_setaffinity(0, cpus)


def outcome(factor, ids, start, end, vantry_class=None):
    """('frame', frame) or ('error', type, text), and every warning on the way (category, text, file,
    line); the notices operators print are dropped."""
    with warnings.catch_warnings(record=True) as caught, contextlib.redirect_stdout(io.StringIO()):
        warnings.simplefilter("always")
        try:
            result = ("frame", execute_factor(factor, ids, start, end, vantry_class=vantry_class))
        except Exception as e:  # the interpreter's error is part of the answer
            result = ("error", type(e), str(e))
    return result, [(w.category, str(w.message), w.filename, w.lineno) for w in caught]


def same(got, want):
    """Equal answers: the same frame (values, NaN, types, labels) or error, and the same warnings."""
    (g, g_warned), (w, w_warned) = got, want
    if g[0] != w[0] or g_warned != w_warned:
        return False
    if g[0] == "error":
        return g[1:] == w[1:]
    a, b = g[1], w[1]
    return (a.index.equals(b.index) and list(a.columns) == list(b.columns) and (a.dtypes == b.dtypes).all()
            and np.array_equal(a.to_numpy(), b.to_numpy(), equal_nan=True))


def describe(label, answer):
    """An outcome in a line: the frame or the error, and the first warnings."""
    result, warned = answer
    head = result[0] if result[0] == "frame" else "{}: {}".format(result[1].__name__, result[2])
    return "{} {}, {} warnings {}".format(label, head, len(warned), [w[1] for w in warned[:3]])
