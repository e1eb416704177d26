"""Building, printing and refusing: the operators of zorbel.func."""
import math

import numpy as np
import pandas as pd
import pytest

import zorbel._tuvel as tuvel
import zorbel.func as func
from func_twins import evaluate
from zorbel import Factor
from zorbel.exception import ZorbelUserException
from zorbel.interface import AbstractFactor, BinaryCombinedFactor, CombinedFactor, UnaryCombinedFactor
from zorbel.utils import FixShift, use_dma

from zorbel.func import (ABS, AS_FLOAT, CROSS, DELAY, DELTA, DMA, EMA_CN, EQUAL, EXP, FMAX, FMIN, IF, LOG,
                         MAX, MIN, PCT_CHANGE, REF, SIGN, SIGNEDPOWER, SMA_CN, TS_FILLNA, RefFactor)

NAN = float("nan")
C = Factor("close")
O = Factor("open")

ALL = ["AS_FLOAT", "ABS", "SIGN", "LOG", "EXP", "EQUAL", "SIGNEDPOWER", "REF", "DELAY", "DELTA",
       "PCT_CHANGE", "MIN", "FMIN", "MAX", "FMAX", "IF", "CROSS", "TS_FILLNA", "DMA", "SMA_CN", "EMA_CN"]


# ------------------------------------------------------------------------------------ surface

def test_all_lists_the_21_operators_in_order_and_star_import_yields_exactly_them():
    assert func.__all__ == ALL
    namespace = {}
    exec("from zorbel.func import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(ALL)


def test_aliases_and_module_attributes():
    assert DELAY is REF and DELAY.__name__ == "REF"
    assert ABS is abs
    assert func.np is np
    assert func.FILLNA_METHODS == {"value": func.fillna_value, "forward": func.fillna_forward,
                                   "MA": func.fillna_mean}
    assert list(func.FILLNA_METHODS) == ["value", "forward", "MA"]
    assert func.dma is tuvel.dma and func.dma_array is tuvel.dma_array
    for name in ["UnaryCombinedFactor", "BinaryCombinedFactor", "AbstractFactor", "CombinedFactor",
                 "FixShift", "rolling_window", "ZorbelUserException", "as_float", "cross", "RefFactor"]:
        assert hasattr(func, name) and name not in func.__all__
    assert not hasattr(tuvel, "__all__")
    assert tuvel.dma.__doc__ is None and tuvel.dma_array.__doc__ is None
    assert "平移" in REF.__doc__ and "REF(Factor('close'), 1)" in REF.__doc__


# ------------------------------------------------------------------------------------ nodes

# operator call -> (node class, function, printed form, shift)
NODES = [
    (lambda: AS_FLOAT(C), UnaryCombinedFactor, func.as_float, "as_float(Factor('close'))", 0),
    (lambda: SIGN(C), UnaryCombinedFactor, np.sign, "sign(Factor('close'))", 0),
    (lambda: LOG(C), UnaryCombinedFactor, np.log, "log(Factor('close'))", 0),
    (lambda: EXP(REF(C, 2)), UnaryCombinedFactor, np.exp, "exp(REF(Factor('close'), 2))", 2),
    (lambda: EQUAL(C, 1), BinaryCombinedFactor, np.equal, "equal(Factor('close'), 1)", 0),
    (lambda: EQUAL(1, C), BinaryCombinedFactor, np.equal, "equal(1, Factor('close'))", 0),
    (lambda: MIN(C, 0), BinaryCombinedFactor, np.minimum, "minimum(Factor('close'), 0)", 0),
    (lambda: MIN(0, C), BinaryCombinedFactor, np.minimum, "minimum(0, Factor('close'))", 0),
    (lambda: FMIN(C, O), BinaryCombinedFactor, np.fmin, "fmin(Factor('close'), Factor('open'))", 0),
    (lambda: MAX(REF(C, 1), O), BinaryCombinedFactor, np.maximum,
     "maximum(REF(Factor('close'), 1), shift(Factor('open'), 1))", 1),
    (lambda: FMAX(1.5, C), BinaryCombinedFactor, np.fmax, "fmax(1.5, Factor('close'))", 0),
    (lambda: IF(C > O, 1, -1), CombinedFactor, np.where,
     "where(greater(Factor('close'), Factor('open')), 1, -1)", 0),
    (lambda: TS_FILLNA(C, 0), UnaryCombinedFactor, func.fillna_value, "fillna_value(Factor('close'), 0)", 0),
    (lambda: TS_FILLNA(C, 3, method="MA"), UnaryCombinedFactor, func.fillna_mean,
     "fillna_mean(Factor('close'), 3)", 0),
    (lambda: TS_FILLNA(C, 3, "forward"), UnaryCombinedFactor, func.fillna_forward,
     "fillna_forward(Factor('close'), 3)", 0),
    (lambda: TS_FILLNA(C, -1), UnaryCombinedFactor, func.fillna_value, "fillna_value(Factor('close'), -1)", 0),
    (lambda: DMA(C, 1), CombinedFactor, tuvel.dma, "dma(Factor('close'), 1.0)", 0),
    (lambda: DMA(C, O), CombinedFactor, tuvel.dma_array, "dma_array(Factor('close'), Factor('open'))", 0),
    (lambda: SMA_CN(C, 3, 1), CombinedFactor, tuvel.dma, "dma(Factor('close'), 0.3333333333333333)", 0),
    (lambda: EMA_CN(C, 12), CombinedFactor, tuvel.dma, "dma(Factor('close'), 0.15384615384615385)", 0),
    (lambda: EMA_CN(REF(C, 3), 1), CombinedFactor, tuvel.dma, "dma(REF(Factor('close'), 3), 1.0)", 3),
]


@pytest.mark.parametrize("build, cls, function, printed, shift", NODES, ids=[n[3] for n in NODES])
def test_node_class_function_printing_and_shift(build, cls, function, printed, shift):
    node = build()
    assert type(node) is cls
    assert node._func is function
    assert node.expr[0] is function
    assert repr(node) == printed
    assert node.shift == shift


def test_weights_are_plain_floats_of_the_documented_value():
    assert DMA(C, 1)._args[1] == 1.0 and type(DMA(C, 1)._args[1]) is float
    assert type(DMA(C, np.float32(0.5))._args[1]) is float
    assert SMA_CN(C, 3, 1).expr[1][1] == 1.0 * 1 / 3
    assert EMA_CN(C, 12).expr[1][1] == 2.0 / 13
    assert EMA_CN(C, np.uint8(255)).expr[1][1] == 2.0 / 256  # N + 1 on the value, not numpy's wrap to 0
    # N as a factor makes the weight a factor: the per-day kernel
    assert EMA_CN(C, O)._func is tuvel.dma_array


def test_ref_node():
    node = REF(C, 1)
    assert type(node) is RefFactor and node._factor is C and node._n == 1
    assert repr(node) == "REF(Factor('close'), 1)"
    assert node.shift == 1 and node.dependencies == C.dependencies
    assert node.expr == (RefFactor._ref, (C, 1))
    nested = REF(REF(C, 1), 2)
    assert type(nested._factor) is RefFactor and nested.shift == 3
    assert repr(nested) == "REF(REF(Factor('close'), 1), 2)"
    close = np.arange(1.0, 8.0)
    np.testing.assert_array_equal(evaluate(nested.expr, {"close": close}), close[:-3])
    np.testing.assert_array_equal(RefFactor._ref(np.array([1, 2, 3, 4, 5]), 2), [1, 2, 3])
    assert "平移" in RefFactor.__doc__


def test_ref_passes_the_dependencies_of_its_factor_through():
    class Marked(AbstractFactor):
        expr = property(lambda self: self)
        shift = property(lambda self: 0)
        dependencies = property(lambda self: [self])
    marked = Marked()
    assert REF(marked, 2).dependencies == [marked]


def test_lag_zero_returns_its_argument_itself():
    assert REF(C, 0) is C
    assert REF(5, 0) == 5
    assert REF(C, False) is C  # a bool is an int
    assert repr(DELTA(C, 0)) == "subtract(Factor('close'), Factor('close'))"
    assert repr(PCT_CHANGE(C, 0)) == "subtract(true_divide(Factor('close'), Factor('close')), 1)"


def test_delta_and_pct_change_build_arithmetic_nodes_over_the_lag():
    assert repr(DELTA(C, 1)) == "subtract(shift(Factor('close'), 1), REF(Factor('close'), 1))"
    assert repr(PCT_CHANGE(C, 2)) == (
        "subtract(true_divide(shift(Factor('close'), 2), REF(Factor('close'), 2)), 1)")
    assert DELTA(C, 1).shift == 1


@pytest.mark.parametrize("call", [lambda: REF(C, -1), lambda: REF(C, 1.5), lambda: REF(C, 0.0),
                                  lambda: REF(C, np.int64(1)), lambda: REF(5, 1), lambda: DELTA(5, 1),
                                  lambda: RefFactor(5, 1), lambda: PCT_CHANGE(C, -2)])
def test_lag_preconditions_are_bare_assertions(call):
    with pytest.raises(AssertionError) as info:
        call()
    assert str(info.value) == ""


def test_lag_that_cannot_be_compared_with_zero_raises_the_comparison_error():
    with pytest.raises(TypeError, match="'>=' not supported"):
        REF(C, "1")


# ------------------------------------------------------------------------------------ immediate answers

# (operator, left, right, expected value, expected to be the left/right object itself)
IMMEDIATE = [
    (MIN, 1, 2.5, 1, "left"), (MIN, 2, 2.0, 2.0, "right"), (MIN, NAN, 1, NAN, "left"), (MIN, 1, NAN, NAN, "right"),
    (MAX, 3, 3.0, 3.0, "right"), (MAX, 4, 3.0, 4, "left"), (MAX, NAN, 1, NAN, "left"), (MAX, 1, NAN, NAN, "right"),
    (FMIN, NAN, 1, 1, "right"), (FMIN, 1, NAN, 1, "left"), (FMIN, NAN, NAN, NAN, "right"), (FMIN, 5, 3, 3, "right"),
    (FMAX, NAN, 5, 5, "right"), (FMAX, 5, NAN, 5, "left"), (FMAX, 2, 7.5, 7.5, "right"),
    (EQUAL, NAN, 1, NAN, "left"), (EQUAL, 1, NAN, NAN, "right"),
]


@pytest.mark.parametrize("op, left, right, want, which", IMMEDIATE)
def test_plain_operands_answer_at_once_with_the_chosen_operand_itself(op, left, right, want, which):
    got = op(left, right)
    assert got is (left if which == "left" else right)
    if isinstance(want, float) and math.isnan(want):
        assert math.isnan(got)
    else:
        assert got == want and type(got) is type(want)


def test_equal_on_plain_numbers_compares():
    assert EQUAL(1, 1.0) is True and EQUAL(2, 3) is False


def test_if_chooses_at_once_when_the_condition_is_not_a_factor():
    g = Factor("high")
    assert IF(1, C, g) is C
    assert IF(0, 1, g) is g
    assert IF(None, 1, 2) == 2
    assert IF(NAN, 1, 2) == 1  # a NaN is true by the language's truth test
    with pytest.raises(ValueError):
        IF(np.array([True, False]), 1, 2)


def test_node_semantics_on_one_stock():
    x = np.array([-3.0, 0.0, 2.0, NAN, -4.0])
    data = {"close": x, "open": np.array([1.0, NAN, 0.0, 2.0, -5.0])}
    cases = [
        (SIGNEDPOWER(C, 2), [-9.0, 0.0, 4.0, NAN, -16.0]),
        (SIGNEDPOWER(C, 0.5), [-math.sqrt(3), 0.0, math.sqrt(2), NAN, -2.0]),
        (SIGN(C), [-1.0, 0.0, 1.0, NAN, -1.0]),
        (MIN(C, O), [-3.0, NAN, 0.0, NAN, -5.0]),
        (FMIN(C, O), [-3.0, 0.0, 0.0, 2.0, -5.0]),
        (IF(C, 1, -1), [1, -1, 1, 1, 1]),  # a NaN condition value counts as true
    ]
    for node, want in cases:
        np.testing.assert_allclose(evaluate(node.expr, data), want, equal_nan=True)


# ------------------------------------------------------------------------------------ CROSS

def test_cross_node_is_a_one_day_fix_shift_of_the_kernel_node():
    node = CROSS(C, 0)
    assert type(node) is FixShift and node.shift == 1
    assert repr(node) == "cross(Factor('close'), 0)"
    assert node.expr == (func.cross, (C, 0))
    assert CROSS(0, C).expr == (func.cross, (0, C))
    assert CROSS(REF(C, 2), O).shift == 3
    close = np.array([1.0, 3.0, 1.0, 3.0])
    np.testing.assert_array_equal(evaluate(CROSS(C, 2).expr, {"close": close}), [True, False, True])


@pytest.mark.parametrize("f1, f2", [(1, 2), ("a", None), (np.ones(2), 3.5)])
def test_cross_of_two_plain_operands_is_refused(f1, f2):
    with pytest.raises(ZorbelUserException) as info:
        CROSS(f1, f2)
    assert info.value.args == ("CROSS: at least one factor expected, got two number: {} {}".format(f1, f2),)


# ------------------------------------------------------------------------------------ TS_FILLNA

METHOD_ERROR = "TS_FILLNA: method should be one of ['value', 'forward', 'MA'], got {}"
NV_ERROR = "TS_FILLNA: nv should be an int greater than 0, got {}"


@pytest.mark.parametrize("nv, method, message", [
    (3, "mean", METHOD_ERROR.format("mean")),
    (3, "ma", METHOD_ERROR.format("ma")),
    (0, "forward", NV_ERROR.format(0)),
    (2.0, "MA", NV_ERROR.format(2.0)),
    (-1, "MA", NV_ERROR.format(-1)),
    (False, "forward", NV_ERROR.format(False)),
    (np.int64(2), "forward", NV_ERROR.format(2)),
    (None, "MA", NV_ERROR.format(None)),
    ("x", "mean", METHOD_ERROR.format("mean")),  # the method is checked first
])
def test_ts_fillna_refusals(nv, method, message):
    with pytest.raises(ValueError) as info:
        TS_FILLNA(C, nv, method)
    assert str(info.value) == message


def test_ts_fillna_accepts_any_value_and_true_as_a_count():
    assert TS_FILLNA(C, "text")._args == ("text",)
    assert TS_FILLNA(C, True, "forward")._args == (True,)
    with pytest.raises(TypeError):
        TS_FILLNA(C, 1, ["value"])


# ------------------------------------------------------------------------------------ DMA family

def test_smoothing_weight_errors_raise_when_the_operator_is_called():
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        EMA_CN(C, -1)
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        SMA_CN(C, 0, 1)
    with pytest.raises(TypeError):
        DMA(C, np.ones(3))


WEIGHT_RULE = "; a smoothing weight must be above 0 (0 repeats the first value, a negative weight makes the average diverge)"


@pytest.mark.parametrize("build, message", [
    (lambda: EMA_CN(C, -3), "EMA_CN: N=-3 gives the weight -1.0"),
    (lambda: EMA_CN(C, -1.5), "EMA_CN: N=-1.5 gives the weight -4.0"),
    (lambda: EMA_CN(C, np.int64(-5)), "EMA_CN: N=-5 gives the weight -0.5"),
    (lambda: EMA_CN(C, NAN), "EMA_CN: N=nan gives the weight nan"),
    (lambda: SMA_CN(C, 5, -1), "SMA_CN: N=5 and M=-1 give the weight -0.2"),
    (lambda: SMA_CN(C, -5, 1), "SMA_CN: N=-5 and M=1 give the weight -0.2"),
    (lambda: SMA_CN(C, 5, 0), "SMA_CN: N=5 and M=0 give the weight 0.0"),  # would repeat the first close
    (lambda: SMA_CN(C, NAN, 1), "SMA_CN: N=nan and M=1 give the weight nan"),
    (lambda: DMA(C, -1), "DMA: alpha=-1 gives the weight -1.0"),
    (lambda: DMA(C, 0), "DMA: alpha=0 gives the weight 0.0"),
    (lambda: DMA(C, NAN), "DMA: alpha=nan gives the weight nan"),
    (lambda: DMA(C, np.float32(-0.5)), "DMA: alpha=-0.5 gives the weight -0.5"),
    (lambda: DMA(C, "-0.5"), "DMA: alpha='-0.5' gives the weight -0.5"),  # text converts with float
])
def test_a_weight_not_above_zero_is_refused_when_built(build, message):
    with pytest.raises(ValueError) as info:
        build()
    assert str(info.value) == message + WEIGHT_RULE


@pytest.mark.parametrize("build, error, message", [
    (lambda: EMA_CN(C, "5"), TypeError, "EMA_CN: N must be a number or a factor, got str '5'"),
    (lambda: EMA_CN(C, None), TypeError, "EMA_CN: N must be a number or a factor, got NoneType None"),
    (lambda: EMA_CN(C, True), TypeError, "EMA_CN: N must be a number or a factor, got bool True"),
    (lambda: EMA_CN(C, 5 + 0j), TypeError, "EMA_CN: N must be a number or a factor, got complex (5+0j)"),
    (lambda: SMA_CN(C, 5, np.bool_(True)), TypeError, "SMA_CN: M must be a number or a factor, got bool np.True_"),
    (lambda: SMA_CN(C, "5", 1), TypeError, "SMA_CN: N must be a number or a factor, got str '5'"),
    (lambda: DMA(C, None), TypeError, "DMA: alpha must be a number or a factor, got NoneType None"),
    (lambda: DMA(C, True), TypeError, "DMA: alpha is the bool True, not a factor or a number. `==` with a field "
         "on the left compares the two fields themselves and gives one bool (Factor('close') == Factor('high') is "
         "False, and so is Factor('volume') == 0): compare values day by day with EQUAL(a, b)"),
    (lambda: DMA(C, "half"), ValueError, "DMA: alpha must be a number or a factor, got str 'half'"),
    (lambda: DMA(C, 0.5j), TypeError, "DMA: alpha must be a real number, got complex 0.5j"),
])
def test_a_weight_that_is_no_number_is_refused_naming_the_operator(build, error, message):
    with pytest.raises(error) as info:
        build()
    assert str(info.value) == message


def test_weights_above_zero_are_kept_as_the_operators_compute_them():
    # above 1: the kernel uses 1 (no error); text through float(); a factor weight is read day by day
    assert repr(EMA_CN(C, 0)) == "dma(Factor('close'), 2.0)"
    assert repr(EMA_CN(C, -0.5)) == "dma(Factor('close'), 4.0)"
    assert repr(DMA(C, "0.25")) == "dma(Factor('close'), 0.25)"
    assert repr(SMA_CN(C, 2, 3)) == "dma(Factor('close'), 1.5)"
    assert repr(DMA(C, 1e-300)) == "dma(Factor('close'), 1e-300)"
    assert EMA_CN(C, O - 1)._func is tuvel.dma_array and SMA_CN(C, O, -1)._func is tuvel.dma_array


def test_use_dma_finds_the_smoothing_kernels_anywhere_in_an_expression():
    assert use_dma(EMA_CN(C, 12))
    assert use_dma(SMA_CN(C, 3, 1) + 1)
    assert use_dma(REF(DMA(C, O / 2), 3))
    assert use_dma(CROSS(C, EMA_CN(C, 5)))
    assert not use_dma(C)
    assert not use_dma(REF(C, 3) - MIN(C, O))


# ------------------------------------------------------------------------------------ operands

@pytest.mark.parametrize("operand", [pd.Series(dtype=float), 5, "close", None, np.arange(3.0)],
                         ids=["series", "number", "text", "none", "array"])
@pytest.mark.parametrize("name, build", [
    ("AS_FLOAT", AS_FLOAT), ("SIGN", SIGN), ("LOG", LOG), ("EXP", EXP),
    ("SIGNEDPOWER", lambda x: SIGNEDPOWER(x, 2)),
    ("TS_FILLNA", lambda x: TS_FILLNA(x, 0)),
    ("DMA", lambda x: DMA(x, 0.5)), ("SMA_CN", lambda x: SMA_CN(x, 4, 2)), ("EMA_CN", lambda x: EMA_CN(x, 3)),
])
def test_operators_over_one_factor_refuse_other_operands_when_built(name, build, operand):
    # The node evaluates the operand's series: anything else would fail only when run, far from here.
    with pytest.raises(TypeError) as info:
        build(operand)
    assert str(info.value) == "{} expects a factor, got {}".format(name, type(operand).__name__)


@pytest.mark.parametrize("build", [
    lambda: MIN(C, 1j), lambda: MAX(1 + 2j, C), lambda: IF(C > 1, C, np.complex128(2j)),
    lambda: TS_FILLNA(C, 1j), lambda: CombinedFactor(np.add, C, 3j),
], ids=["MIN", "MAX", "IF", "TS_FILLNA", "CombinedFactor"])
def test_complex_operands_are_refused_when_built(build):
    with pytest.raises(TypeError, match=r"complex operand .*j\)?; factor values are real numbers"):
        build()


# ------------------------------------------------------------------------------------ calling conventions

@pytest.mark.parametrize("call, message", [
    (lambda: REF(C), "REF() takes exactly 2 positional arguments (1 given)"),
    (lambda: DELAY(C, 1, 2), "REF() takes exactly 2 positional arguments (3 given)"),
    (lambda: REF(factor=C), "REF() takes exactly 2 positional arguments (1 given)"),
    (lambda: REF(C, 1, factor=C), "REF() got multiple values for keyword argument 'factor'"),
    (lambda: REF(C, 1, lag=1), "REF() got an unexpected keyword argument 'lag'"),
    (lambda: MIN(1), "MIN() takes exactly 2 positional arguments (1 given)"),
    (lambda: MAX(), "MAX() takes exactly 2 positional arguments (0 given)"),
    (lambda: SIGNEDPOWER(C), "SIGNEDPOWER() takes exactly 2 positional arguments (1 given)"),
    (lambda: IF(C, 1), "IF() takes exactly 3 positional arguments (2 given)"),
    (lambda: DELTA(C, 1, 2), "DELTA() takes exactly 2 positional arguments (3 given)"),
    (lambda: TS_FILLNA(C), "TS_FILLNA() takes at least 2 positional arguments (1 given)"),
    (lambda: TS_FILLNA(C, 1, "value", 2), "TS_FILLNA() takes at most 3 positional arguments (4 given)"),
    (lambda: LOG(), "LOG() takes exactly one argument (0 given)"),
    (lambda: SIGN(C, C), "SIGN() takes exactly one argument (2 given)"),
    (lambda: AS_FLOAT(factor=C), "AS_FLOAT() takes no keyword arguments"),
    (lambda: RefFactor(C), "__init__() takes exactly 3 positional arguments (2 given)"),
])
def test_argument_count_messages(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_arguments_by_name():
    assert repr(REF(factor=C, shift=2)) == "REF(Factor('close'), 2)"
    assert repr(IF(condition=C, true_value=1, false_value=0)) == "where(Factor('close'), 1, 0)"
    assert repr(TS_FILLNA(C, nv=2, method="forward")) == "fillna_forward(Factor('close'), 2)"
    assert repr(SMA_CN(factor=C, N=4, M=2)) == "dma(Factor('close'), 0.5)"
    assert repr(CROSS(f1=C, f2=1)) == "cross(Factor('close'), 1)"


def test_operators_look_module_names_up_at_each_call(monkeypatch):
    calls = []
    real_ref = func.REF

    def spy(factor, shift):
        calls.append(shift)
        return real_ref(factor, shift)

    monkeypatch.setattr(func, "REF", spy)
    DELTA(C, 4)
    PCT_CHANGE(C, 5)
    assert calls == [4, 5]
    monkeypatch.setattr(func, "FILLNA_METHODS", {"zero": func.fillna_value})
    assert TS_FILLNA(C, 0, "zero")._func is func.fillna_value
    with pytest.raises(ValueError, match=r"one of \['zero'\], got value"):
        TS_FILLNA(C, 0)
