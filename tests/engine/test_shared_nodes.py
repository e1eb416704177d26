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
from zorbel.func import DMA
from zorbel.interface import UnaryCombinedFactor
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
