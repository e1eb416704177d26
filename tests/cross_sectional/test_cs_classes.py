import functools

import numpy as np
import pandas as pd
import pytest

import zorbel.cross_sectional as cs
from zorbel import Factor
from zorbel.cross_sectional import (CombinedCrossSectionalFactor, CrossSectionalFactor,
                                    UnaryCrossSectionalFactor)
from zorbel.interface import AbstractFactor, ShiftedFactor
from zorbel.utils import is_cross_sectional

C, O = Factor("close"), Factor("open")


def test_module_surface():
    assert cs.__all__ == ["RANK", "SCALE", "DEMEAN", "CS_ZSCORE", "QUANTILE", "TOP", "BOTTOM",
                          "INDUSTRY_NEUTRALIZE", "CS_REGRESSION_RESIDUAL", "CS_FILLNA"]
    ns = {}
    exec("from zorbel.cross_sectional import *", ns)
    assert sorted(k for k in ns if k != "__builtins__") == sorted(cs.__all__)
    assert issubclass(UnaryCrossSectionalFactor, CrossSectionalFactor)
    assert issubclass(CombinedCrossSectionalFactor, CrossSectionalFactor)
    assert issubclass(CrossSectionalFactor, AbstractFactor)
    assert CrossSectionalFactor.__doc__ == "截面因子的基础抽象类"
    # kernels print as plain functions, so nodes over them print without addresses
    assert repr(cs.regression) == "<built-in function regression>"


def test_abstract_base_raises_without_message():
    node = CrossSectionalFactor()
    with pytest.raises(NotImplementedError) as e:
        node.sub_factors
    assert e.value.args == ()
    with pytest.raises(NotImplementedError):
        node.execute(pd.DataFrame())
    assert node.expr is node and node.dependencies == [node]
    assert hash(node) == id(node)


def test_python_subclass_may_skip_base_init():
    class Mine(CrossSectionalFactor):
        def __init__(self, factor):
            self.factor = factor

        @property
        def sub_factors(self):
            return [self.factor]

        @property
        def shift(self):
            return self.factor.shift

        def execute(self, df):
            return df * 2

    node = Mine(C)
    assert is_cross_sectional(node) and node.dependencies == [node] and node.shift == 0


def test_unary_node_protocol():
    node = cs.RANK(C)
    assert repr(node) == "CrossSectional(rank, Factor('close'))"
    assert repr(cs.SCALE(C, 2)) == "CrossSectional(scale, Factor('close'))"
    assert repr(cs.RANK(C, "min")) == repr(node)  # stored options are not shown
    assert node.expr is node
    deps = node.dependencies
    assert deps == [node] and deps is not node.dependencies
    nested = cs.RANK(cs.RANK(C))
    assert len(nested.dependencies) == 1 and nested.dependencies[0] is nested
    subs = node.sub_factors
    assert subs == [C] and subs is not node.sub_factors
    assert cs.RANK(ShiftedFactor(C, 4)).shift == 4
    assert node._func is cs.rank and node._factor is C
    assert node._args == () and node._kwargs == {"method": "average", "ascending": True}


def test_identity_hashing():
    node = cs.RANK(C)
    assert len({node, node}) == 1
    assert len({cs.RANK(C), cs.RANK(C)}) == 2
    expr = node + node
    assert is_cross_sectional(node) and not is_cross_sectional(expr)


def test_unary_execute_passes_args_and_a_copy_of_kwargs():
    seen = []

    def kernel(df, *args, **kwargs):
        seen.append((df, args, dict(kwargs)))
        kwargs["k"] = 99  # a kernel changing its keywords leaves the node's copy alone
        return df

    node = UnaryCrossSectionalFactor(kernel, C, 3, k=1)
    frame = pd.DataFrame([[1.0]])
    assert node.execute(frame) is frame
    assert seen[0][1] == (3,) and seen[0][2] == {"k": 1}
    assert node._kwargs == {"k": 1}
    node.execute(frame)
    assert seen[1][2] == {"k": 1}

    def cummin(df, **kwargs):
        return df.cummin(axis=1)

    assert repr(UnaryCrossSectionalFactor(cummin, C)) == "CrossSectional(cummin, Factor('close'))"


def test_unary_accepts_anything_until_used():
    node = UnaryCrossSectionalFactor(len, 1.5)
    with pytest.raises(AttributeError):
        node.shift
    with pytest.raises(AttributeError):
        repr(UnaryCrossSectionalFactor(functools.partial(len), C))


def test_combined_node_protocol():
    calls = []

    def add(*dfs):
        calls.append(dfs)
        return sum(dfs)

    a, b = ShiftedFactor(C, 2), O
    node = CombinedCrossSectionalFactor(add, a, b)
    assert node.sub_factors == (a, b) and node.sub_factors is node._factors
    assert node.shift == 2 and node._shift == 2
    f1, f2 = pd.DataFrame([[1.0]]), pd.DataFrame([[2.0]])
    assert node.execute(f1, f2).iloc[0, 0] == 3.0 and calls[0] == (f1, f2)
    assert node.expr is node and node.dependencies == [node]
    assert repr(CombinedCrossSectionalFactor(add, C)).endswith(", (Factor('close'),))")
    assert repr(cs.CS_REGRESSION_RESIDUAL(C, O)) == (
        "CrossSectional(functools.partial(<built-in function regression>, add_const=True), "
        "(Factor('close'), Factor('open')))")


def test_combined_construction_failures():
    with pytest.raises(AttributeError):
        CombinedCrossSectionalFactor(np.add, C, 1.0)
    with pytest.raises(ValueError):
        CombinedCrossSectionalFactor(np.add)
