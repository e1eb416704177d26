import copy
import pickle

import numpy as np
import pytest

from zorbel import Factor
from zorbel.cross_sectional import CS_REGRESSION_RESIDUAL, RANK, UnaryCrossSectionalFactor, rank
from zorbel.fix import FIX, FixedFactor
from zorbel.func import CROSS, DELTA, DMA, EQUAL, FMAX, FMIN, IF, LOG, MAX, MIN, REF, SIGNEDPOWER, TS_FILLNA
from zorbel.interface import (AbstractFactor, BinaryCombinedFactor, CombinedFactor, ShiftedFactor,
                              UnaryCombinedFactor, UserDefinedLeafFactor, shift)
from zorbel.rolling import CORRELATION, EVERY, MA, RollingWindowFactor, ma
from zorbel.utils import FixShift, get_leaves, is_cross_sectional, rolling_window, use_dma
from zorbel import exception

C, O, V = Factor("close"), Factor("open"), Factor("volume")
LAGGED = ShiftedFactor(C, 3)  # a factor of shift 3


@pytest.mark.parametrize("build, text", [
    (lambda: C - 1, "subtract(Factor('close'), 1)"),
    (lambda: 1 - C, "subtract(1, Factor('close'))"),
    (lambda: 2 * C, "multiply(2, Factor('close'))"),
    (lambda: C / O, "true_divide(Factor('close'), Factor('open'))"),
    (lambda: 1 / C, "true_divide(1, Factor('close'))"),
    (lambda: C + 0.001, "add(Factor('close'), 0.001)"),
    (lambda: C ** 0.5, "power(Factor('close'), 0.5)"),
    (lambda: C ** O, "power(Factor('close'), Factor('open'))"),
    (lambda: 0.25 < C, "greater(Factor('close'), 0.25)"),
    (lambda: C <= O, "less_equal(Factor('close'), Factor('open'))"),
    (lambda: C >= 1, "greater_equal(Factor('close'), 1)"),
    (lambda: (C - 1) == 1, "equal(subtract(Factor('close'), 1), 1)"),
    (lambda: (C < 1) | (C > 2), "logical_or(less(Factor('close'), 1), greater(Factor('close'), 2))"),
    (lambda: (C < 1) & (O > 2), "logical_and(less(Factor('close'), 1), greater(Factor('open'), 2))"),
    (lambda: abs(C), "absolute(Factor('close'))"),
    (lambda: ~(C < 1), "logical_not(less(Factor('close'), 1))"),
    (lambda: C - np.float64(0.5), "subtract(Factor('close'), 0.5)"),
    (lambda: C - LAGGED, "subtract(shift(Factor('close'), 3), shift(Factor('close'), 3))"),
])
def test_operators_build_and_print(build, text):
    node = build()
    assert isinstance(node, AbstractFactor) and repr(node) == text


def test_operator_evaluation_order_and_functions():
    node = 1 - C
    func, args = node.expr
    assert func is np.subtract and args == (1, C)
    func, args = (C / 2).expr
    assert func is np.divide and args == (C, 2)


def test_unsupported_operands_give_pythons_type_error():
    with pytest.raises(TypeError):
        C + "x"
    with pytest.raises(TypeError):
        C < [1]
    assert (C == "close") is False


@pytest.mark.parametrize("build, text", [
    (lambda: C * (1 + 2j), "unsupported operand type(s) for *: '_Factor' and 'complex'"),
    (lambda: (1 + 2j) * C, "unsupported operand type(s) for *: 'complex' and '_Factor'"),
    (lambda: C - np.complex128(1j), "unsupported operand type(s) for -: '_Factor' and 'complex'"),
    (lambda: C < 1j, "'<' not supported between instances of '_Factor' and 'complex'"),
    (lambda: BinaryCombinedFactor(np.add, C, 2j),
     "BinaryCombinedFactor: complex operand 2j; factor values are real numbers"),
    (lambda: UnaryCombinedFactor(np.add, C, 2j),
     "UnaryCombinedFactor: complex operand 2j; factor values are real numbers"),
])
def test_complex_operands_are_refused_naming_them(build, text):
    # numpy would drop the imaginary part when the values are laid out.
    with pytest.raises(TypeError) as e:
        build()
    assert str(e.value) == text


class Loader(UserDefinedLeafFactor):
    def execute(self, order_book_ids, start_date, end_date):
        return None


# Python's truth test of a factor answered for the expression object (a factor was always true):
# each of these gave a silently wrong answer, shown on the right.
NO_TRUTH_VALUE = {
    "chained comparison": lambda: 20 < C < 400,  # less(C, 400)
    "max()": lambda: max(C, V),  # V
    "min() of nodes": lambda: min(MA(C, 5), RANK(C)),  # the first
    "numpy.maximum": lambda: np.maximum(C, V),  # C
    "numpy.clip": lambda: np.clip(C, 0, 1),  # C, unclipped
    "numpy.where": lambda: np.where(C > 1e9, C, V),  # array(C)
    "and": lambda: (C > 1e9) and (V > 1),  # V > 1
    "not": lambda: not FIX(C, "000001.XSHE"),  # False
    "conditional expression": lambda: 1 if C > 1e9 else 0,  # 1
    "sorted()": lambda: sorted([C, V]),  # either order
    "!= of a node": lambda: REF(C, 1) != 1,  # False
    "bool() of a user leaf": lambda: bool(Loader("mine")),  # True
}


@pytest.mark.parametrize("call", list(NO_TRUTH_VALUE.values()), ids=list(NO_TRUTH_VALUE))
def test_a_factor_has_no_truth_value(call):
    with pytest.raises(TypeError) as e:
        call()
    text = str(e.value)
    assert text.startswith("The truth value of a factor is ambiguous")
    assert all(way in text for way in ("& (and)", "| (or)", "~ (not)", "IF(condition, a, b)", "FMAX/FMIN"))


H = Factor("high")
NAN = float("nan")

# A leaf's `==` compares the leaves (C == H is False, V == 0 too): a bool met where a factor or a
# number is meant is refused, naming the callable and the place, instead of silently computing
# C * 1.0 for C * IF(C == H, nan, 1.0) or zeros for C * (V == 0).  (call, who, place)
BOOL_OPERANDS = {
    "IF condition": (lambda: C * IF(C == H, NAN, 1.0), "IF", "condition"),
    "IF numpy condition": (lambda: IF(np.bool_(True), C, 1.0), "IF", "condition"),
    "IF branch": (lambda: IF(C > H, V == 0, 1.0), "IF", "true_value"),
    "arithmetic": (lambda: C * (V == 0), "operator *", "the operand"),
    "reflected numpy bool": (lambda: np.False_ + C, "operator +", "the operand"),
    "power": (lambda: C ** (C == H), "operator **", "the operand"),
    "comparison node": (lambda: (C - 1) > (C == H), "operator >", "the operand"),
    "== of a node": (lambda: (C - 1) == (V == 0), "operator ==", "the operand"),
    "logical and": (lambda: (C > 1) & (C == H), "operator &", "the operand"),
    "MIN with a factor": (lambda: MIN(C, C == H), "MIN", "right"),
    "FMAX plain": (lambda: FMAX(C == H, 1.0), "FMAX", "left"),
    "EQUAL plain": (lambda: EQUAL(C == H, 0), "EQUAL", "left"),
    "CROSS": (lambda: CROSS(C, C == H), "CROSS", "f2"),
    "DMA weight": (lambda: DMA(C, C == H), "DMA", "alpha"),
    "SIGNEDPOWER exponent": (lambda: SIGNEDPOWER(C, V == 0), "SIGNEDPOWER", "e"),
    "LOG": (lambda: LOG(C == H), "LOG", "factor"),
    "TS_FILLNA": (lambda: TS_FILLNA(C == H, 0.0), "TS_FILLNA", "factor"),
    "REF": (lambda: REF(C == H, 1), "REF", "factor"),
    "DELTA": (lambda: DELTA(C == H, 1), "DELTA", "x"),
    "window operator": (lambda: MA(C == H, 5), "MA", "factor"),
    "two-input window operator": (lambda: CORRELATION(C, V == 0, 5), "CORRELATION", "b"),
    "EVERY": (lambda: EVERY(C == H, 3), "EVERY", "factor"),
    "FIX": (lambda: FIX(C == H, "000001.XSHE"), "FIX", "factor"),
    "RANK": (lambda: RANK(C == H), "RANK", "factor"),
    "CS_REGRESSION_RESIDUAL": (lambda: CS_REGRESSION_RESIDUAL(C, V == 0), "CS_REGRESSION_RESIDUAL", "an X"),
    "BinaryCombinedFactor": (lambda: BinaryCombinedFactor(np.add, C, np.True_), "BinaryCombinedFactor", "an operand"),
    "CombinedFactor": (lambda: CombinedFactor(np.where, C > 1, True, C), "CombinedFactor", "an operand"),
    "UnaryCombinedFactor factor": (lambda: UnaryCombinedFactor(np.log, C == H), "UnaryCombinedFactor", "factor"),
    "RollingWindowFactor": (lambda: RollingWindowFactor(ma, 5, C == H), "RollingWindowFactor", "factor"),
    "FixedFactor": (lambda: FixedFactor(V == 0, "000001.XSHE"), "FixedFactor", "factor"),
    "UnaryCrossSectionalFactor": (lambda: UnaryCrossSectionalFactor(rank, C == H), "UnaryCrossSectionalFactor",
                                  "factor"),
}


@pytest.mark.parametrize("call, who, place", list(BOOL_OPERANDS.values()), ids=list(BOOL_OPERANDS))
def test_a_bool_where_a_factor_or_number_is_meant_is_refused(call, who, place):
    with pytest.raises(TypeError) as e:
        call()
    text = str(e.value)
    assert text.startswith("{}: {} is the bool ".format(who, place)), text
    assert "compares the two fields themselves" in text and "EQUAL(a, b)" in text


def test_what_bools_still_do():
    # The leaf's == stays a plain bool (leaves are dictionary keys); flags stay bools.
    assert (C == H) is False and (C == Factor("close")) is True and {C: 1}[Factor("close")] == 1
    assert repr(RANK(C, ascending=False)) == "CrossSectional(rank, Factor('close'))"
    assert CS_REGRESSION_RESIDUAL(C, O, add_const=False)._func.keywords == {"add_const": False}
    assert repr(UnaryCombinedFactor(np.round, C, True)) == "round(Factor('close'), True)"
    # Plain numbers and arrays are still computed at once.
    assert IF(1, C, H) is C and IF(np.array(True), 1, 2) == 1 and IF(np.array([0.0]), 1, 2) == 2
    assert MIN(1, 2.5) == 1 and MAX(np.float64(3), 2) == 3 and FMIN(NAN, 4) == 4
    assert EQUAL(2, 2.0) is True and EQUAL(np.array([2.0]), 2.0).tolist() == [True]
    assert MIN(np.array([3.0]), 2) == 2 and MAX(np.array([3.0]), 2)[0] == 3.0


def test_alignment_to_the_largest_shift():
    node = BinaryCombinedFactor(np.subtract, LAGGED, C)
    assert node.shift == 3
    func, (left, right) = node.expr
    assert left == LAGGED.expr
    shift_func, (inner, k) = right
    assert inner is C and k == 3 and shift_func(np.arange(5.0), 3).tolist() == [3.0, 4.0]
    comb = CombinedFactor(np.where, C < 1, LAGGED, 0)
    assert comb.shift == 3 and repr(comb) == "where(shift(less(Factor('close'), 1), 3), shift(Factor('close'), 3), 0)"
    unary = UnaryCombinedFactor(np.log, LAGGED)
    assert unary.shift == 3 and unary.expr == (np.log, (LAGGED.expr,))
    assert repr(UnaryCombinedFactor(np.round, C, 2)) == "round(Factor('close'), 2)"


def test_properties_are_read_only_and_nodes_hash_by_identity():
    node = C - 1
    for attr in ("expr", "shift", "dependencies"):
        with pytest.raises(AttributeError):
            setattr(node, attr, 0)
    assert len({node, C - 1}) == 2


# The package's nodes are values: what their constructor set cannot be changed afterwards (a window
# of 10 set on MA(C, 5) gave a shift of 9 beside the expr of a window of 5).
PACKAGE_NODES = {
    "leaf": lambda: Factor("close"),
    "arithmetic": lambda: C - LAGGED,
    "IF": lambda: IF(C > 1, C, 0.5),
    "LOG": lambda: LOG(C),
    "aligned": lambda: LAGGED,
    "REF": lambda: REF(C, 2),
    "CROSS": lambda: CROSS(C, 1.5),
    "MA": lambda: MA(C, 5),
    "CORRELATION": lambda: CORRELATION(C, REF(V, 1), 5),
    "FIX": lambda: FIX(C, "000001.XSHE"),
    "RANK": lambda: RANK(C, ascending=False),
    "CS_REGRESSION_RESIDUAL": lambda: CS_REGRESSION_RESIDUAL(C, O),
    "user-defined leaf": lambda: UserDefinedLeafFactor("mine"),
}


@pytest.mark.parametrize("build", list(PACKAGE_NODES.values()), ids=list(PACKAGE_NODES))
def test_what_defines_a_package_node_is_read_only(build):
    node = build()
    state, shift = dict(vars(node)), node.shift
    assert state
    for name, value in state.items():
        with pytest.raises(AttributeError, match="attribute '{}' is read-only: a factor is a value".format(name)):
            setattr(node, name, 10)
        with pytest.raises(AttributeError, match="read-only"):
            delattr(node, name)
    assert vars(node) == state and node.shift == shift
    for other in (pickle.loads(pickle.dumps(node)), copy.copy(node), copy.deepcopy(node)):
        assert type(other) is type(node) and repr(other) == repr(node) and vars(other).keys() == state.keys()
        assert other.shift == node.shift


class Lagged(UserDefinedLeafFactor):
    """A user's leaf class that sets its own attributes, without the base __init__."""

    def __init__(self, name, lag):
        self.name = name
        self.lag = lag
        self.lag = lag + 0  # set again: a subclass's attributes are its own

    @property
    def shift(self):
        return self.lag

    def execute(self, order_book_ids, start_date, end_date):
        return None


class Shown(UnaryCrossSectionalFactor):
    def __init__(self, factor):
        super().__init__(rank, factor)
        self._factor = REF(factor, 1)


def test_users_subclasses_keep_their_own_attributes_and_the_first_use_is_kept():
    leaf = Lagged("mine", 2)
    leaf.name = "yours"
    parent = leaf + 1
    assert parent.shift == 2 and parent.expr[1][0] is leaf
    leaf.lag = 5  # changed after use: the parent keeps what it was built from (its shift, its expr)
    assert parent.shift == 2 and parent.expr == (np.add, (leaf, 1))
    shown = Shown(C)
    shown._args = (1,)
    assert repr(shown) == "CrossSectional(rank, REF(Factor('close'), 1))" and shown._args == (1,)
    window = RollingWindowFactor(ma, 3, C)
    with pytest.raises(AttributeError):
        window._window = 4
    sub = type("Sub", (RollingWindowFactor,), {})(ma, 3, C)
    sub._window = 4
    assert sub.shift == 3


def test_user_defined_leaf_subclass_may_skip_base_init():
    class Mine(UserDefinedLeafFactor):
        def __init__(self):
            self.name = "mine"

        def execute(self, order_book_ids, start_date, end_date):
            return None

    m = Mine()
    assert m.shift == 0 and m.expr is m and m in {m} and m != Mine()
    assert repr(m) == "Mine('mine')" and (C == m) is False
    assert repr(m + C) == "add(Mine('mine'), Factor('close'))"
    with pytest.raises(TypeError):
        UserDefinedLeafFactor("x").execute([], None, None)


def test_fix_shift_and_rolling_window():
    node = C - LAGGED
    fs = FixShift(node, 1)
    assert fs.shift == node.shift + 1 and fs.expr == node.expr and fs.dependencies == node.dependencies
    assert rolling_window(np.arange(5.0), 3).tolist() == [[0, 1, 2], [1, 2, 3], [2, 3, 4]]


@pytest.mark.parametrize("call, error, message", [
    (lambda: rolling_window(np.arange(5.0), 2.5), TypeError, "rolling_window: window must be an integer, got float 2.5"),
    (lambda: rolling_window(np.arange(5.0), 2 ** 63), ValueError,
     "rolling_window: window 9223372036854775808 is larger than any series"),
    (lambda: rolling_window(np.arange(5.0), 0), ValueError, "rolling_window: window must be at least 1, got 0"),
    (lambda: shift(np.arange(5.0), -1), ValueError, "shift: count must not be negative, got -1"),
    (lambda: shift(np.arange(5.0), 2.5), TypeError, "slice indices must be integers"),
])
def test_windows_and_counts_the_helpers_refuse_are_named(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_shift_drops_any_count():
    assert shift(np.arange(5.0), 2 ** 70).tolist() == [] and shift(np.arange(5.0), np.int8(3)).tolist() == [3, 4]


def test_get_leaves_and_use_dma():
    assert get_leaves(C) == [C]
    assert get_leaves(C - C / O + C) == [C, O]
    assert use_dma(C) is False
    assert use_dma(C - CombinedFactor(lambda x, a: x, C, 0.5)) is False

    def dma(x, a):
        return x

    assert use_dma(C + CombinedFactor(dma, C, 0.5)) is True
    assert is_cross_sectional(C) is False and is_cross_sectional(C - 1) is False


@pytest.mark.parametrize("name", ["ZorbelUserException", "ZorbelDataUnavailable", "InvalidArgument"])
def test_exceptions_carry_one_message(name):
    cls = getattr(exception, name)
    with pytest.raises(cls, match="boom"):
        raise cls("boom")
    assert issubclass(cls, Exception)
