"""A node that an expression reaches along many paths is one node: every walk over the expression
visits it once, and the engine computes it once per stock (a cross-sectional one once per run).

The expressions here nest `f + f` sixty levels deep: 61 nodes, 2 ** 60 paths, so a walk that
follows paths would never end."""
import numpy as np
import pytest
import wexmoor

from engine_context import counting
from random_exprs import Interpreted
from zorbel import FIX, Factor
from zorbel.cross_sectional import RANK, SCALE, CombinedCrossSectionalFactor, UnaryCrossSectionalFactor
from zorbel.engine_v2 import execute_factor
from zorbel.func import AS_FLOAT, DMA, REF
from zorbel.interface import CombinedFactor, UnaryCombinedFactor
from zorbel.rolling import MA
from zorbel.utils import get_leaves, use_dma

DEPTH = 60
CLOSE, VOLUME = Factor("close"), Factor("volume")
START, END = "2020-06-01", "2020-06-30"
ROADS = {"plan": None, "interpreter": Interpreted}

pytestmark = pytest.mark.filterwarnings("ignore:the data client does not know these order book ids")


def doubled(node, depth=DEPTH):
    for _ in range(depth):
        node = node + node
    return node


@pytest.fixture(scope="module")
def ids():
    return list(wexmoor.all_instruments("CS").order_book_id)[:8]


def test_walks_over_a_shared_expression_visit_each_node_once():
    ranked = UnaryCrossSectionalFactor(lambda df: df.rank(axis=1), CLOSE)
    fixed = FIX(VOLUME, "000001.XSHE")
    f = doubled(DMA(CLOSE, 0.5) * ranked + fixed)
    assert f.dependencies == [ranked, fixed]  # each once, in the order first met
    assert get_leaves(f) == [CLOSE, VOLUME]
    assert use_dma(f) is True and use_dma(doubled(CLOSE)) is False  # the latter walks every node
    func, (left, right) = f.expr
    assert left is right is f._left.expr  # one tuple for the shared operand, not a copy per path
    assert len({f, f}) == 1 and (f == f)._left is f and (f == f).shift == f.shift


@pytest.mark.parametrize("road", list(ROADS.values()), ids=list(ROADS))
def test_a_shared_node_is_evaluated_once_a_stock(ids, road):
    counted, calls = counting(lambda s: s)
    bottom = UnaryCombinedFactor(counted, CLOSE)  # a user's function: evaluated through the interpreter
    once = execute_factor(bottom, ids, START, END, vantry_class=road)
    alone, calls[:] = len(calls), []
    got = execute_factor(doubled(bottom), ids, START, END, vantry_class=road)
    assert len(calls) == alone > 0
    assert np.array_equal(got.to_numpy(), once.to_numpy() * 2.0 ** DEPTH, equal_nan=True)  # exact: powers of two
    compiled = execute_factor(doubled(CLOSE), ids, START, END, vantry_class=road)
    assert np.array_equal(compiled.to_numpy(), got.to_numpy(), equal_nan=True)


def ranked_sum(*frames):
    return sum(frames).rank(axis=1, pct=True)


# One level of a deep expression over x, whose own node is made with `kernel`: x is reached along
# several paths from the level's node.
CROSS_SECTIONAL_LEVELS = {
    "RANK(x * x + x)": lambda x, kernel: UnaryCrossSectionalFactor(kernel, x * x + x),
    "x as both inputs": lambda x, kernel: CombinedCrossSectionalFactor(kernel, x, x),
    "x below two kernels": lambda x, kernel: CombinedCrossSectionalFactor(kernel, RANK(x), SCALE(x)),
    "x * 1 below two kernels": lambda x, kernel: CombinedCrossSectionalFactor(kernel, RANK(x * 1), SCALE(x * 1)),
}


@pytest.mark.parametrize("road", list(ROADS.values()), ids=list(ROADS))
@pytest.mark.parametrize("level", list(CROSS_SECTIONAL_LEVELS.values()), ids=list(CROSS_SECTIONAL_LEVELS))
def test_a_shared_cross_sectional_node_is_computed_once_a_run(ids, road, level):
    kernel, calls = counting(ranked_sum)
    x = RANK(CLOSE)
    for _ in range(DEPTH):
        x = level(x, kernel)
    assert execute_factor(doubled(x - 1), ids, START, END, vantry_class=road).notna().any().any()
    assert len(calls) == DEPTH


@pytest.mark.parametrize("road", list(ROADS.values()), ids=list(ROADS))
def test_a_shared_fixed_factor_over_an_unrequested_stock_evaluates_its_stock_once(ids, road):
    counted, calls = counting(lambda s: s)
    fixed = FIX(doubled(UnaryCombinedFactor(counted, CLOSE)), ids[0])
    got = execute_factor(doubled(fixed - CLOSE), ids[1:], START, END, vantry_class=road)
    assert len(calls) == 1  # the fixed stock's series, once
    want = execute_factor(fixed - CLOSE, ids[1:], START, END, vantry_class=road) * 2.0 ** DEPTH
    assert np.array_equal(got.to_numpy(), want.to_numpy(), equal_nan=True)


# ---------------------------------------------------------------- a user's function changing its argument

class InPlace:
    """A user's functions that change their first argument in place."""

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


class LeftAlone:
    """The same values, their arguments left alone: the answer of the tree form, in which every shared
    node is rebuilt as its own object and each parent reads its own value."""
    one = staticmethod(lambda s: s + 1.0)
    two = staticmethod(lambda a, b: (a + 1.0) + b)
    frame = staticmethod(lambda df: df + 1.0)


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
}


@pytest.mark.parametrize("road", list(ROADS.values()), ids=list(ROADS))
@pytest.mark.parametrize("build", list(IN_PLACE.values()), ids=list(IN_PLACE))
def test_a_users_function_changing_its_argument_changes_nothing_else(ids, road, build):
    got = execute_factor(build(InPlace), ids, START, END, vantry_class=road)
    want = execute_factor(build(LeftAlone), ids, START, END, vantry_class=road)
    assert np.isfinite(want.to_numpy()).any()
    assert np.array_equal(got.to_numpy(), want.to_numpy(), equal_nan=True)


@pytest.mark.parametrize("road", list(ROADS.values()), ids=list(ROADS))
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
