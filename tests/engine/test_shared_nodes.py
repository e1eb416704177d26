"""A node that an expression reaches along many paths is one node: it keeps one expr for its life,
every walk over the expression visits it once, and the engine computes it once per stock (a
cross-sectional or fixed one once per run).

The expressions here nest `f + f` in levels.  Each case runs shallow (3 levels, 8 paths: a walk or
an evaluation that follows paths counts more visits or calls than are due, and the case fails at
once) and deep (60 levels, 2 ** 60 paths: such a walk never ends, and the test run's time limit
stops it)."""
import functools

import numpy as np
import pytest
import wexmoor

import zorbel.indicators as indicators
from engine_context import counting
from random_exprs import Interpreted
from zorbel import FIX, Factor
from zorbel.cross_sectional import (CS_REGRESSION_RESIDUAL, CS_ZSCORE, QUANTILE, RANK, SCALE, TOP,
                                    CombinedCrossSectionalFactor, UnaryCrossSectionalFactor)
from zorbel.engine_v2 import execute_factor
from zorbel.func import (AS_FLOAT, CROSS, DELTA, DMA, EMA_CN, EQUAL, EXP, FMAX, IF, LOG, MIN, PCT_CHANGE, REF, SIGN,
                         SIGNEDPOWER, SMA_CN, TS_FILLNA)
from zorbel.interface import (BinaryCombinedFactor, CombinedFactor, ShiftedFactor, UnaryCombinedFactor,
                              UserDefinedLeafFactor)
from zorbel.rolling import (CORRELATION, MA, TS_RANK, TS_REGRESSION, CombinedRollingWindowFactor,
                            RollingWindowFactor, correlation, ma)
from zorbel.utils import FixShift, get_leaves, use_dma

DEPTHS = {"shallow": 3, "deep": 60}
CLOSE, OPEN, HIGH, VOLUME = Factor("close"), Factor("open"), Factor("high"), Factor("volume")
START, END = "2020-06-01", "2020-06-30"
ROADS = {"plan": None, "interpreter": Interpreted}
STOCK = "000001.XSHE"

pytestmark = pytest.mark.filterwarnings("ignore:the data client does not know these order book ids")
by_road = pytest.mark.parametrize("road", list(ROADS.values()), ids=list(ROADS))


def doubled(node, depth, add=None):
    """`depth` levels of node + node, each made with `add` when it is given."""
    for _ in range(depth):
        node = node + node if add is None else BinaryCombinedFactor(add, node, node)
    return node


@pytest.fixture(params=list(DEPTHS.values()), ids=list(DEPTHS))
def depth(request):
    return request.param


@pytest.fixture(scope="module")
def ids():
    return list(wexmoor.all_instruments("CS").order_book_id)[:8]


def run(factor, ids, road):
    return execute_factor(factor, ids, START, END, vantry_class=road)


def same(got, want):
    return np.array_equal(got.to_numpy(), want.to_numpy(), equal_nan=True)


def identities(objects):
    return [id(x) for x in objects]


# ---------------------------------------------------------------- walks

class Named:
    """A function whose name a walk reads at each visit (use_dma asks every function of the
    expression for its name)."""

    def __init__(self, function):
        self.function = function
        self.reads = 0

    @property
    def __name__(self):
        self.reads += 1
        return self.function.__name__

    def __call__(self, *args):
        return self.function(*args)


class Hashed(UserDefinedLeafFactor):
    """A leaf counting its hashes: get_leaves hashes a leaf at each visit."""

    def __init__(self, name):
        super().__init__(name)
        self.hashes = 0

    def __hash__(self):
        self.hashes += 1
        return object.__hash__(self)


class Listed(UnaryCombinedFactor):
    """A node counting the reads of its dependencies (each parent joins its operands')."""

    reads = 0

    @property
    def dependencies(self):
        self.reads += 1
        return super().dependencies


def test_walks_over_a_shared_expression_visit_each_node_once(depth):
    ranked = UnaryCrossSectionalFactor(lambda df: df.rank(axis=1), CLOSE)
    fixed = FIX(VOLUME, STOCK)
    leaf = Hashed("mine")
    bottom = CLOSE * leaf * ranked + fixed
    assert use_dma(bottom) is False and get_leaves(bottom) == [CLOSE, leaf, VOLUME]
    hashes, leaf.hashes = leaf.hashes, 0

    add = Named(np.add)
    f = doubled(bottom, depth, add)
    assert use_dma(f) is False and add.reads == depth  # each level's function once
    assert get_leaves(f) == [CLOSE, leaf, VOLUME] and leaf.hashes == hashes  # the leaf once
    assert use_dma(doubled(DMA(CLOSE, 0.5) * ranked, depth)) is True
    assert identities(f.dependencies) == identities([ranked, fixed])  # each once, in the order first met
    listed = Listed(np.negative, ranked)
    assert identities(doubled(listed, depth).dependencies) == identities([ranked])
    assert listed.reads == 2  # by the level above it, not once a path
    func, (left, right) = f.expr
    assert left is right is f._left.expr  # one tuple for the shared operand, not a copy per path
    # Nodes hash by identity, without reading the expression: one built apart is another key.
    twin = doubled(bottom, depth, add)
    assert hash(f) == object.__hash__(f) and len({f, twin, f}) == 2
    assert (f == f)._left is f and (f == f).shift == f.shift


# ---------------------------------------------------------------- every node keeps its expr

# One node of each kind the operators and classes build, over the leaves.
NODES = {
    # lags
    "REF": lambda: REF(CLOSE, 1),
    "DELTA": lambda: DELTA(CLOSE, 2),
    "PCT_CHANGE": lambda: PCT_CHANGE(CLOSE, 1),
    # windows
    "MA": lambda: MA(CLOSE, 3),
    "TS_RANK": lambda: TS_RANK(CLOSE, 5),
    "CORRELATION": lambda: CORRELATION(CLOSE, OPEN, 5),
    "TS_REGRESSION": lambda: TS_REGRESSION(CLOSE, REF(OPEN, 1), 5),
    # smoothing
    "DMA": lambda: DMA(CLOSE, 0.5),
    "SMA_CN": lambda: SMA_CN(CLOSE, 5, 2),
    "EMA_CN": lambda: EMA_CN(CLOSE, 5),
    # cross-sectional
    "RANK": lambda: RANK(CLOSE),
    "CS_ZSCORE": lambda: CS_ZSCORE(MA(CLOSE, 3)),
    "QUANTILE": lambda: QUANTILE(CLOSE, 3),
    "TOP": lambda: TOP(CLOSE, 2),
    "CS_REGRESSION_RESIDUAL": lambda: CS_REGRESSION_RESIDUAL(CLOSE, OPEN),
    # fixed
    "FIX": lambda: FIX(CLOSE, STOCK),
    "FIX(RANK)": lambda: FIX(RANK(CLOSE), STOCK),
    # element-wise
    "IF": lambda: IF(CLOSE > OPEN, CLOSE, OPEN),
    "CROSS": lambda: CROSS(CLOSE, OPEN),
    "TS_FILLNA": lambda: TS_FILLNA(CLOSE, 5, method="MA"),
    "MIN": lambda: MIN(CLOSE, OPEN),
    "FMAX": lambda: FMAX(CLOSE, 1),
    "LOG": lambda: LOG(CLOSE),
    "EXP": lambda: EXP(CLOSE),
    "SIGN": lambda: SIGN(CLOSE - OPEN),
    "abs": lambda: abs(CLOSE - OPEN),
    "SIGNEDPOWER": lambda: SIGNEDPOWER(CLOSE, 2),
    "EQUAL": lambda: EQUAL(CLOSE, OPEN),
    "AS_FLOAT": lambda: AS_FLOAT(CLOSE > OPEN),
    "~": lambda: ~(CLOSE > OPEN),
    # combined nodes
    "close + open": lambda: CLOSE + OPEN,
    "close - REF(close, 1)": lambda: CLOSE - REF(CLOSE, 1),
    "CombinedFactor": lambda: CombinedFactor(np.clip, CLOSE, OPEN, HIGH),
    "UnaryCombinedFactor": lambda: UnaryCombinedFactor(np.sqrt, CLOSE),
    "BinaryCombinedFactor": lambda: BinaryCombinedFactor(np.hypot, CLOSE, OPEN),
    "ShiftedFactor": lambda: ShiftedFactor(CLOSE, 2),
    "FixShift": lambda: FixShift(MA(CLOSE, 3), 1),
}


def indicator(name, field):
    result = getattr(indicators, name)()
    return getattr(result, field) if field else result


# Every result of every indicator.
NODES.update({
    name + ("." + field if field else ""): functools.partial(indicator, name, field)
    for name in indicators.__all__
    for field in getattr(getattr(indicators, name)(), "_fields", None) or [None]
})


@pytest.mark.parametrize("build", list(NODES.values()), ids=list(NODES))
def test_every_node_keeps_its_expr(build):
    node = build()
    assert node.expr is node.expr
    _, (left, (_, (right, _))) = (node + node * 2).expr
    assert left is right is node.expr  # one tuple wherever the node is used
    assert identities((node + node * 2).dependencies) == identities(node.dependencies)


# ---------------------------------------------------------------- evaluation

@by_road
def test_a_shared_node_is_evaluated_once_a_stock(ids, road, depth):
    counted, calls = counting(lambda s: s)
    bottom = UnaryCombinedFactor(counted, CLOSE)  # a user's function: evaluated through the interpreter
    once = run(bottom, ids, road)
    alone, calls[:] = len(calls), []
    add, adds = counting(np.add)
    got = run(doubled(bottom, depth, add), ids, road)
    assert len(calls) == alone > 0 and len(adds) == depth * alone  # each level once a stock
    assert same(got, once * 2.0 ** depth)  # exact: powers of two
    assert same(run(doubled(CLOSE, depth), ids, road), got)


def spread(a, b, c):
    return a + b - c


def ranked_sum(*frames):
    return sum(frames).rank(axis=1, pct=True)


# A node of each class that takes a function: (the function, the node made with it).
WITH_FUNCTIONS = {
    "UnaryCombinedFactor": (np.sqrt, lambda f: UnaryCombinedFactor(f, CLOSE)),
    "BinaryCombinedFactor": (np.subtract, lambda f: BinaryCombinedFactor(f, CLOSE, OPEN)),
    "CombinedFactor": (spread, lambda f: CombinedFactor(f, CLOSE, OPEN, HIGH)),
    "RollingWindowFactor": (ma, lambda f: RollingWindowFactor(f, 3, CLOSE)),
    "CombinedRollingWindowFactor": (correlation, lambda f: CombinedRollingWindowFactor(f, 5, CLOSE, OPEN)),
    "UnaryCrossSectionalFactor": (ranked_sum, lambda f: UnaryCrossSectionalFactor(f, CLOSE)),
    "CombinedCrossSectionalFactor": (ranked_sum, lambda f: CombinedCrossSectionalFactor(f, CLOSE, OPEN)),
    "FixedFactor": (np.sqrt, lambda f: FIX(UnaryCombinedFactor(f, CLOSE), STOCK)),
}


# The function counted, a function of the user's: both roads call it from Python.
@by_road
@pytest.mark.parametrize("function, build", list(WITH_FUNCTIONS.values()), ids=list(WITH_FUNCTIONS))
def test_a_node_used_twice_is_computed_once(ids, road, function, build):
    counted, calls = counting(function)
    node = build(counted)
    alone = run(node, ids, road)
    once, calls[:] = len(calls), []
    got = run(node + node * 2, ids, road)
    assert len(calls) == once > 0  # once a stock, or once a run for a cross-sectional or fixed node
    assert same(got, alone * 3)


CROSS_SECTIONAL_LEVELS = {
    "RANK(x * x + x)": lambda x, kernel: UnaryCrossSectionalFactor(kernel, x * x + x),
    "x as both inputs": lambda x, kernel: CombinedCrossSectionalFactor(kernel, x, x),
    "x below two kernels": lambda x, kernel: CombinedCrossSectionalFactor(kernel, RANK(x), SCALE(x)),
    "x * 1 below two kernels": lambda x, kernel: CombinedCrossSectionalFactor(kernel, RANK(x * 1), SCALE(x * 1)),
}


# Levels of cross-sectional nodes, each reaching the one below along several paths.
@by_road
@pytest.mark.parametrize("level", list(CROSS_SECTIONAL_LEVELS.values()), ids=list(CROSS_SECTIONAL_LEVELS))
def test_a_shared_cross_sectional_node_is_computed_once_a_run(ids, road, level, depth):
    kernel, calls = counting(ranked_sum)
    x = RANK(CLOSE)
    for _ in range(depth):
        x = level(x, kernel)
    assert run(doubled(x - 1, depth), ids, road).notna().any().any()
    assert len(calls) == depth


@by_road
def test_a_shared_fixed_factor_over_an_unrequested_stock_evaluates_its_stock_once(ids, road, depth):
    counted, calls = counting(lambda s: s)
    fixed = FIX(doubled(UnaryCombinedFactor(counted, CLOSE), depth), ids[0])
    got = run(doubled(fixed - CLOSE, depth), ids[1:], road)
    assert len(calls) == 1  # the fixed stock's series, once
    want = run(fixed - CLOSE, ids[1:], road) * 2.0 ** depth
    assert same(got, want)


# Two fixed factors built apart over one cross-sectional factor and one stock: over a stock that is
# not requested, each widens the requested stocks by it, and the two equal lists are one list, so
# the kernel runs once.
@by_road
@pytest.mark.parametrize("requested", [True, False], ids=["fixed-stock-requested", "fixed-stock-not-requested"])
def test_fixed_factors_over_one_cross_sectional_factor_compute_it_once(ids, road, requested):
    kernel, calls = counting(ranked_sum)
    ranked = UnaryCrossSectionalFactor(kernel, CLOSE)
    stocks = ids if requested else ids[1:]
    alone = run(FIX(ranked, ids[0]), stocks, road)
    calls[:] = []
    got = run(FIX(ranked, ids[0]) - FIX(ranked, ids[0]) * 2, stocks, road)
    assert len(calls) == 1
    assert same(got, -alone) and got.notna().any().any()


# ---------------------------------------------------------------- a user's function changing its argument

class InPlace:
    """A user's functions that change an argument in place."""

    @staticmethod
    def one(s):
        s += 1.0
        return s

    @staticmethod
    def two(a, b):
        a += 1.0
        return a + b

    @staticmethod
    def frame(df):
        df += 1.0
        return df

    into = np.add  # numpy's own ufunc, given its output array as its third argument: it writes there


class LeftAlone:
    """The same values, their arguments left alone: the answer of the tree form, in which every shared
    node is rebuilt as its own object and each parent reads its own value."""
    one = staticmethod(lambda s: s + 1.0)
    two = staticmethod(lambda a, b: (a + 1.0) + b)
    frame = staticmethod(lambda df: df + 1.0)
    into = staticmethod(lambda a, b, out: a + b)


def twice(f, base):
    return UnaryCombinedFactor(f.one, base) + UnaryCombinedFactor(f.one, base)


def fixed_twice(f):
    fixed = FIX(CLOSE, "000001.XSHE")
    return UnaryCombinedFactor(f.one, fixed) / fixed


def lagged_user_node(f):
    doubled_close = UnaryCombinedFactor(lambda s: s * 2.0, CLOSE)
    return UnaryCombinedFactor(f.one, REF(doubled_close, 1)) - doubled_close


def ranked_twice(f):
    ranked = RANK(CLOSE)
    return UnaryCrossSectionalFactor(f.frame, ranked) + ranked


def written_into(f):
    doubled_close = UnaryCombinedFactor(lambda s: s * 2.0, CLOSE)
    return CombinedFactor(f.into, doubled_close, 1.0, doubled_close) - doubled_close


# Expressions of a user's functions `f` that read shared values (each made with the functions of
# InPlace and of LeftAlone).
IN_PLACE = {
    "a leaf read twice": lambda f: twice(f, CLOSE),
    "a kernel's node read twice": lambda f: twice(f, MA(CLOSE, 3)),
    "a user's node read twice": lambda f: twice(f, UnaryCombinedFactor(lambda s: s * 2.0, CLOSE)),
    "the other argument of the sum": lambda f: CLOSE + UnaryCombinedFactor(f.one, CLOSE),
    "a lag's view of a leaf": lambda f: UnaryCombinedFactor(f.one, REF(CLOSE, 1)) - CLOSE,
    "a lag's view of a user's node": lagged_user_node,
    "a leaf's values as floats": lambda f: UnaryCombinedFactor(f.one, AS_FLOAT(CLOSE)) * CLOSE,
    "one operand twice": lambda f: CombinedFactor(f.two, VOLUME, VOLUME),
    "two views of one leaf": lambda f: CombinedFactor(f.two, CLOSE, REF(CLOSE, 2)),
    "a fixed factor read twice": fixed_twice,
    "a cross-sectional node read twice": ranked_twice,
    "a ufunc's output argument": written_into,
}


@by_road
@pytest.mark.parametrize("build", list(IN_PLACE.values()), ids=list(IN_PLACE))
def test_a_users_function_changing_its_argument_changes_nothing_else(ids, road, build):
    got = execute_factor(build(InPlace), ids, START, END, vantry_class=road)
    want = execute_factor(build(LeftAlone), ids, START, END, vantry_class=road)
    assert np.isfinite(want.to_numpy()).any()
    assert np.array_equal(got.to_numpy(), want.to_numpy(), equal_nan=True)


@by_road
def test_a_value_nothing_else_reads_reaches_a_users_function_as_it_is(ids, road):
    made, received = [], []

    def make(s):
        made.append(s * 2.0)
        return made[-1]

    def receive(s):
        received.append(s)
        return s
    execute_factor(UnaryCombinedFactor(receive, UnaryCombinedFactor(make, CLOSE)), ids, START, END, vantry_class=road)
    assert received and len(received) == len(made) and all(r is m for r, m in zip(received, made))
