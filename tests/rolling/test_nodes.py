"""The window node classes and operators of zorbel.rolling: what they build, how they shift, align
and print, and the module's public surface."""
import itertools

import numpy as np
import pytest

import zorbel.indicators as indicators
import zorbel.rolling as rolling
from zorbel import FIX, Factor
from zorbel.func import DELTA
from zorbel.interface import AbstractFactor, BinaryCombinedFactor, ShiftedFactor
from zorbel.rolling import CombinedRollingWindowFactor, RollingWindowFactor
from zorbel.utils import rolling_window

C, V, H = Factor("close"), Factor("volume"), Factor("high")

ALL = ["COUNT", "TS_RANK", "EVERY", "PRODUCT", "COV", "COVARIANCE", "TS_REGRESSION", "TS_ZSCORE", "TS_SKEW",
       "TS_KURT", "AVEDEV", "TS_ARGMAX", "TS_ARGMIN", "CORR", "CORRELATION", "MA", "EMA", "WMA", "SMA", "STD",
       "STDDEV", "VAR", "DECAY_LINEAR", "SLOPE", "SUM", "TS_MIN", "TS_MAX", "HHV", "LLV"]
ALIASES = {"COV": "COVARIANCE", "CORR": "CORRELATION", "SMA": "MA", "DECAY_LINEAR": "WMA", "STDDEV": "STD",
           "HHV": "TS_MAX", "LLV": "TS_MIN"}
KERNELS = ["count", "ts_rank", "product", "covariance", "regression", "zscore", "skew", "kurt", "avedev",
           "ts_argmax", "ts_argmin", "correlation", "ma", "ema", "wma", "std", "var", "slope", "sum", "ts_min",
           "ts_max"]

# one-input operator -> kernel name, window keyword, docstring title
ONE_INPUT = {
    "COUNT": ("count", "window", "滑动真值计数"),
    "TS_RANK": ("ts_rank", "window", "滑动排序（在时间序列上）"),
    "PRODUCT": ("product", "window", "滑动乘积"),
    "TS_ZSCORE": ("zscore", "window", "滑动z分数"),
    "TS_SKEW": ("skew", "window", "滑动偏度"),
    "TS_KURT": ("kurt", "window", "滑动峰度"),
    "AVEDEV": ("avedev", "window", "滑动平均绝对离差"),
    "TS_ARGMAX": ("ts_argmax", "n", "滑动最大值索引"),
    "TS_ARGMIN": ("ts_argmin", "n", "滑动最小值索引"),
    "MA": ("ma", "window", "简单移动平均"),
    "EMA": ("ema", "window", "指数移动平均 (平滑系数=2)"),
    "WMA": ("wma", "window", "加权移动平均"),
    "STD": ("std", "window", "移动标准差"),
    "VAR": ("var", "window", "移动方差"),
    "SLOPE": ("slope", "window", "滑动线性拟合斜率"),
    "SUM": ("sum", "window", "滑动求和"),
    "TS_MIN": ("ts_min", "window", "滑动最小值"),
    "TS_MAX": ("ts_max", "window", "滑动最大值"),
}
TWO_INPUTS = {
    "COVARIANCE": ("covariance", ("a", "b"), "滑动协方差"),
    "CORRELATION": ("correlation", ("a", "b"), "滑动皮尔逊相关系数"),
    "TS_REGRESSION": ("regression", ("Y", "X"), "滑动拟合回归"),
}


class Deps(AbstractFactor):
    """A factor with a fixed shift and one dependencies list, read back as the same object."""

    def __init__(self, shift, name="d"):
        self._s, self._deps, self._name = shift, [self], name

    expr = property(lambda self: self)
    shift = property(lambda self: self._s)
    dependencies = property(lambda self: self._deps)

    def __repr__(self):
        return self._name


def evaluate(expr, data):
    """The engine's evaluation of an expression for one stock: leaves from `data`, ExprCalls depth
    first, plain numbers as they are."""
    if isinstance(expr, AbstractFactor):
        return data[expr]
    if isinstance(expr, tuple):
        func, args = expr
        return func(*[evaluate(a, data) for a in args])
    return expr


# ---------------------------------------------------------------- module surface

def test_all_and_star_import():
    assert rolling.__all__ == ALL
    namespace = {}
    exec("from zorbel.rolling import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(ALL)


def test_aliases_are_their_targets():
    for alias, target in ALIASES.items():
        assert getattr(rolling, alias) is getattr(rolling, target)
        assert getattr(rolling, alias).__name__ == target
    assert repr(rolling.HHV(H, 9)) == repr(rolling.TS_MAX(H, 9)) == "ts_max(Factor('high'), 9)"
    assert repr(rolling.SMA(C, 5)) == "ma(Factor('close'), 5)" and repr(rolling.DECAY_LINEAR(C, 5)) == "wma(Factor('close'), 5)"
    assert repr(rolling.STDDEV(C, 5)) == "std(Factor('close'), 5)" and repr(rolling.LLV(C, 2)) == "ts_min(Factor('close'), 2)"


def test_module_attributes():
    assert rolling.__doc__ is None
    assert rolling.np is np and rolling.chain is itertools.chain and rolling.rolling_window is rolling_window
    assert rolling.AbstractFactor is AbstractFactor and rolling.ShiftedFactor is ShiftedFactor
    assert rolling.BinaryCombinedFactor is BinaryCombinedFactor
    for name in KERNELS:
        kernel = getattr(rolling, name)
        assert kernel.__name__ == name and kernel.__doc__ is None and name not in ALL
    assert rolling.sum is not sum and rolling.sum(np.arange(4.0), 2).tolist() == [1, 3, 5]


# ---------------------------------------------------------------- operators build nodes

@pytest.mark.parametrize("op", sorted(ONE_INPUT))
def test_one_input_operators(op):
    kernel_name, window_kw, title = ONE_INPUT[op]
    operator, kernel = getattr(rolling, op), getattr(rolling, kernel_name)
    for node in (operator(C, 5), operator(factor=C, **{window_kw: 5})):
        assert type(node) is RollingWindowFactor
        assert node._func is kernel and node._factor is C and node._window == 5
        assert node.expr == (kernel, (C, 5)) and node.expr[0] is kernel
        assert node.shift == 4
        assert repr(node) == "{}(Factor('close'), 5)".format(kernel_name)
    assert operator(C, 5) is not operator(C, 5)
    doc = operator.__doc__
    lines = doc.splitlines()
    assert lines[0] == title
    assert "Parameters\n----------\nfactor : zorbel.interface.AbstractFactor\nwindow : int\n" in doc
    assert doc.rstrip().endswith("Returns\n-------\nzorbel.rolling.RollingWindowFactor")
    other = {"TS_ARGMAX": "TS_ARGMIN", "TS_ARGMIN": "TS_ARGMAX"}.get(op)
    assert ("See also\n--------\n{}: vice versa".format(other) in doc) == bool(other)
    with pytest.raises(TypeError):
        operator(C)
    with pytest.raises(TypeError):
        operator(C, 5, 6)
    with pytest.raises(TypeError):
        operator(C, bogus=5)
    with pytest.raises(AssertionError):
        operator(5, 3)  # a plain number is no factor


@pytest.mark.parametrize("op", sorted(TWO_INPUTS))
def test_two_input_operators(op):
    kernel_name, (p1, p2), title = TWO_INPUTS[op]
    operator, kernel = getattr(rolling, op), getattr(rolling, kernel_name)
    for node in (operator(C, V, 10), operator(**{p1: C, p2: V, "window": 10})):
        assert type(node) is CombinedRollingWindowFactor
        first, second = (V, C) if op == "TS_REGRESSION" else (C, V)  # TS_REGRESSION(Y, X) hands X first
        assert node._func is kernel and node._window == 10 and node._factors == [first, second]
        assert node.expr == (kernel, (10, first, second))
        assert node.shift == 9
        assert repr(node) == "{}({!r}, {!r})".format(kernel_name, first, second)
    doc = operator.__doc__
    assert doc.splitlines()[0] == title
    assert ("Parameters\n----------\n{} : zorbel.interface.AbstractFactor\n{} : zorbel.interface.AbstractFactor\n"
            "window : int\n".format(p1, p2)) in doc
    assert doc.rstrip().endswith("Returns\n-------\nzorbel.rolling.CombinedRollingWindowFactor")
    with pytest.raises(AssertionError):
        operator(C, 1.0, 10)
    with pytest.raises(TypeError):
        operator(C, V)


def test_every():
    node = rolling.EVERY(C, 3)
    assert type(node) is BinaryCombinedFactor and repr(node) == "equal(count(Factor('close'), 3), 3)"
    func, (counts, window) = node.expr
    assert func is np.equal and window == 3 and counts == (rolling.count, (C, 3))
    assert node.shift == 2
    assert rolling.EVERY.__doc__.splitlines()[0] == "滑动计数全部为真"
    assert rolling.EVERY.__doc__.rstrip().endswith("zorbel.interface.BinaryCombinedFactor")
    with pytest.raises(AssertionError):
        rolling.EVERY(1, 3)
    x = np.array([0.0, 1.0, np.nan, 2.0])  # NaN counts as true
    assert evaluate(node.expr, {C: x}).tolist() == [False, True]
    assert evaluate(rolling.EVERY(C, 2).expr, {C: x}).tolist() == [False, True, True]


def test_windows_are_stored_as_passed():
    assert rolling.EMA(C, -1)._window == -1  # building succeeds; computing fails
    with pytest.raises(ValueError):
        evaluate(rolling.EMA(C, -1).expr, {C: np.arange(5.0)})
    node = RollingWindowFactor(rolling.ma, "x", C)
    assert repr(node) == "ma(Factor('close'), x)"
    # a window that takes no part in the shift's arithmetic is named with its operator
    with pytest.raises(TypeError, match=r"^MA: window must be an integer, got str 'x'$"):
        node.shift
    with pytest.raises(TypeError, match=r"^CORRELATION: window must be an integer, got str 'x'$"):
        CombinedRollingWindowFactor(rolling.correlation, "x", C, V)
    with pytest.raises(TypeError, match=r"^TS_REGRESSION: window must be an integer, got NoneType None$"):
        rolling.TS_REGRESSION(C, V, None)


@pytest.mark.parametrize("window", [True, np.bool_(False), 3j, "3", None], ids=repr)
def test_every_refuses_a_window_that_is_no_number(window):
    # the window is also the right operand of EVERY's comparison node
    with pytest.raises(TypeError, match=r"^EVERY: window must be an integer, got "):
        rolling.EVERY(C, window)


# Windows add up into shifts, where numpy's fixed-width integers wrap (np.uint8(200) + 99) or refuse
# Python's numbers (-126 - np.uint8(2) is an OverflowError): a numpy integer window is its value.
@pytest.mark.parametrize("window", [np.uint8(200), np.int16(200), np.uint64(200)], ids=lambda w: type(w).__name__)
@pytest.mark.parametrize("build", [lambda w: rolling.MA(rolling.SUM(C, 100), w),
                                   lambda w: rolling.CORRELATION(rolling.SUM(C, 100), V, w)],
                         ids=["one-input", "two-input"])
def test_numpy_integer_windows_are_their_values(build, window):
    node = build(window)
    assert node._window == 200 and type(node._window) is int
    assert node.shift == 298 and type(node.shift) is int and repr(node) == repr(build(200))


# expression, its shift (the very number: float, numpy float or int of any size)
WINDOWS_NO_KERNEL_TAKES = [
    ("MA(c, 2.5) + 1", lambda: rolling.MA(C, 2.5) + 1, 1.5),
    ("MA(c, np.float64(3.0)) + 1", lambda: rolling.MA(C, np.float64(3.0)) + 1, np.float64(2.0)),
    ("MA(c, 2**70) + 1", lambda: rolling.MA(C, 2 ** 70) + 1, 2 ** 70 - 1),
    ("EVERY(c > 1, 2.5)", lambda: rolling.EVERY(C > 1, 2.5), 1.5),
    ("CORRELATION(MA(c, 2.5), v, 3)", lambda: rolling.CORRELATION(rolling.MA(C, 2.5), V, 3), 3.5),
    ("MA(c, 5) - MA(c, 2**70)", lambda: rolling.MA(C, 5) - rolling.MA(C, 2 ** 70), 2 ** 70 - 1),
    ("DELTA(c, 2**63)", lambda: DELTA(C, 2 ** 63), 2 ** 63),
    ("RSI(2.5)", lambda: indicators.RSI(2.5), 2.5),
    ("OSC(2.5)", lambda: indicators.OSC(2.5), 1.5),
    ("PSY(N=2.5)", lambda: indicators.PSY(N=2.5).PSY, 2.5),
]


@pytest.mark.parametrize("label, build, shift", WINDOWS_NO_KERNEL_TAKES, ids=[c[0] for c in WINDOWS_NO_KERNEL_TAKES])
def test_nodes_over_windows_no_kernel_takes_still_build(label, build, shift):
    # a node's shift is the Python number its windows make, of any size; only the kernel that meets
    # such a window refuses it (when the engine evaluates the node)
    node = build()
    assert node.shift == shift and type(node.shift) is type(shift)
    repr(node)


def test_nan_window_shift_is_nan():
    node = rolling.MA(C, float("nan")) + 1
    assert np.isnan(node.shift)


# ---------------------------------------------------------------- RollingWindowFactor

def test_rolling_node_shift_expr_and_dependencies():
    inner = rolling.MA(C, 5)
    outer = rolling.MA(inner, 3)
    assert outer.shift == 6 and repr(outer) == "ma(ma(Factor('close'), 5), 3)"
    assert outer.expr == (rolling.ma, ((rolling.ma, (C, 5)), 3))
    assert rolling.SUM(C, 1).shift == 0 and rolling.SUM(Deps(7), 1).shift == 7
    d = Deps(2)
    assert rolling.MA(d, 4).dependencies is d.dependencies  # the very object, not a copy
    assert rolling.MA(d, 4).shift == 5


def test_rolling_node_class():
    assert RollingWindowFactor.__bases__ == (AbstractFactor,)
    assert RollingWindowFactor.__doc__.startswith("滑动窗口因子类\n")
    assert ("func : function\n    函数\nwindow : int\n    窗口大小\nfactor : zorbel.interface.AbstractFactor"
            in RollingWindowFactor.__doc__)
    own = [k for k in vars(RollingWindowFactor) if k in ("__init__", "dependencies", "expr", "shift", "__repr__")]
    assert own == ["__init__", "dependencies", "expr", "shift", "__repr__"]
    node = RollingWindowFactor(func=rolling.sum, window=3, factor=C)
    assert list(vars(node)) == ["_func", "_factor", "_window"]
    for prop in ("expr", "shift", "dependencies"):
        with pytest.raises(AttributeError):
            setattr(node, prop, 1)
    with pytest.raises(AssertionError):
        RollingWindowFactor(rolling.sum, 3, "close")
    with pytest.raises(TypeError):
        RollingWindowFactor(rolling.sum, 3)
    # equality and arithmetic come from AbstractFactor
    assert repr(node + 1) == "add(sum(Factor('close'), 3), 1)" and (node + 1).shift == 2
    assert hash(node) == hash(node) and len({node, RollingWindowFactor(rolling.sum, 3, C)}) == 2


def test_a_kernel_without_a_name_fails_only_when_printed():
    class Nameless:
        def __call__(self, x, n):
            return x
    node = RollingWindowFactor(Nameless(), 2, C)
    assert node.shift == 1
    with pytest.raises(AttributeError):
        repr(node)


# ---------------------------------------------------------------- argument errors

X4 = np.arange(4.0)

# callable, positional arguments, keyword arguments, the message of its TypeError
ARGUMENT_ERRORS = [
    (rolling.MA, (C,), {}, "MA() takes exactly 2 positional arguments (1 given)"),
    (rolling.MA, (C, 5, 6), {}, "MA() takes exactly 2 positional arguments (3 given)"),
    (rolling.MA, (C, 5), {"factor": C}, "MA() got multiple values for keyword argument 'factor'"),
    (rolling.TS_ARGMAX, (C,), {"n": 5, "bogus": 1}, "TS_ARGMAX() got an unexpected keyword argument 'bogus'"),
    (rolling.CORR, (C, V), {}, "CORRELATION() takes exactly 3 positional arguments (2 given)"),
    (rolling.EVERY, (C,), {}, "EVERY() takes exactly 2 positional arguments (1 given)"),
    (rolling.ma, (X4,), {}, "ma() takes exactly 2 positional arguments (1 given)"),
    (rolling.regression, (2, X4), {"y": X4, "z": X4}, "regression() got an unexpected keyword argument 'z'"),
    (RollingWindowFactor, (rolling.ma, 3), {}, "__init__() takes exactly 4 positional arguments (3 given)"),
    (CombinedRollingWindowFactor, (rolling.ma,), {}, "__init__() takes at least 3 positional arguments (2 given)"),
    (CombinedRollingWindowFactor, (rolling.ma, 3, C), {"window": 3},
     "__init__() got multiple values for keyword argument 'window'"),
    (CombinedRollingWindowFactor, (rolling.ma, 3, C), {"b": V}, "__init__() got an unexpected keyword argument 'b'"),
]


@pytest.mark.parametrize("func, args, kwargs, message", ARGUMENT_ERRORS,
                         ids=["{}-{}".format(e[0].__name__, i) for i, e in enumerate(ARGUMENT_ERRORS)])
def test_argument_errors_are_the_usual_type_errors(func, args, kwargs, message):
    with pytest.raises(TypeError) as err:
        func(*args, **kwargs)
    assert str(err.value) == message


# ---------------------------------------------------------------- CombinedRollingWindowFactor

def test_alignment_to_the_larger_shift():
    a, b = Deps(0, "a"), Deps(4, "b")
    node = CombinedRollingWindowFactor(rolling.correlation, 10, a, b)
    first, second = node._factors
    assert type(first) is ShiftedFactor and first._factor is a and first.shift == 4
    assert second is b
    assert node.shift == 13 and node._shift == 13
    assert node.expr == (rolling.correlation, (10, first.expr, b.expr))
    assert repr(node) == "correlation(shift(a, 4), b)"
    swapped = CombinedRollingWindowFactor(rolling.correlation, 10, b, a)
    assert swapped._factors[0] is b and type(swapped._factors[1]) is ShiftedFactor
    assert repr(swapped) == "correlation(b, shift(a, 4))"
    same = CombinedRollingWindowFactor(rolling.covariance, 3, a, Deps(0, "c"))
    assert same._factors[0] is a and repr(same) == "covariance(a, c)"
    assert list(vars(node)) == ["_func", "_window", "_factors", "_shift"]


def test_combined_node_edge_cases():
    one = CombinedRollingWindowFactor(rolling.ma, 3, Deps(2, "x"))
    assert one.shift == 4 and repr(one) == "ma(x)"
    with pytest.raises(ValueError):
        CombinedRollingWindowFactor(rolling.ma, 3)  # max() of no shifts
    with pytest.raises(AssertionError):
        CombinedRollingWindowFactor(rolling.ma, 3, C, 1.0)
    with pytest.raises(TypeError):
        CombinedRollingWindowFactor(rolling.ma, 3, factor=C)  # inputs are positional only
    fixed = FIX(C, "000001.XSHE")
    node = rolling.CORRELATION(fixed, fixed, 5)
    assert node.dependencies == [fixed]  # each object once: it is computed once
    assert node.dependencies is not node.dependencies
    for prop in ("expr", "shift", "dependencies"):
        with pytest.raises(AttributeError):
            setattr(node, prop, 1)
    assert CombinedRollingWindowFactor.__bases__ == (AbstractFactor,)
    doc = CombinedRollingWindowFactor.__doc__
    assert doc.startswith("组合滑动因子类\n") and "args : zorbel.interface.AbstractFactor" in doc
    assert "Note\n----\nargs中所有参数都必须为AbstractFactor的子类对象" in doc
    own = [k for k in vars(CombinedRollingWindowFactor) if k in ("__init__", "dependencies", "expr", "shift", "__repr__")]
    assert own == ["__init__", "expr", "shift", "dependencies", "__repr__"]


def test_aligned_inputs_pair_values_of_the_same_days():
    x = np.random.default_rng(1).standard_normal(30)
    node = rolling.CORRELATION(C, rolling.MA(C, 5), 10)
    got = evaluate(node.expr, {C: x})
    ma5 = np.convolve(x, np.ones(5) / 5, mode="valid")  # day 4 onwards
    want = np.array([np.corrcoef(x[4 + i:14 + i], ma5[i:i + 10])[0, 1] for i in range(30 - 13)])
    assert len(got) == 30 - node.shift
    np.testing.assert_allclose(got, want, rtol=1e-9)
    reg = rolling.TS_REGRESSION(C, V, 3)  # slope of close on volume
    xs, ys = np.array([1.0, 2, 4, 3]), np.array([3.0, 5, 9, 7])
    np.testing.assert_allclose(evaluate(reg.expr, {C: ys, V: xs}), [2.0, 2.0], rtol=1e-12)
