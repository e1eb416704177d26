import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import zorbel.cross_sectional as cs
from zorbel import Factor
from zorbel.cross_sectional import CombinedCrossSectionalFactor, UnaryCrossSectionalFactor

C, O, H = Factor("close"), Factor("open"), Factor("high")
NOTICE = ">>> industry nuetralize with source = citics 2019\n"


@pytest.mark.parametrize("call, kernel, args, kwargs", [
    (lambda: cs.RANK(C), "rank", (), {"method": "average", "ascending": True}),
    (lambda: cs.RANK(C, "dense", False), "rank", (), {"method": "dense", "ascending": False}),
    (lambda: cs.SCALE(C), "scale", (), {"to": 1}),
    (lambda: cs.SCALE(C, to=0.5), "scale", (), {"to": 0.5}),
    (lambda: cs.DEMEAN(C), "demean", (), {}),
    (lambda: cs.CS_ZSCORE(C), "zscore", (), {}),
    (lambda: cs.QUANTILE(C), "quantile", (), {"bins": 5, "ascending": True}),
    (lambda: cs.QUANTILE(C, bins=1), "quantile", (), {"bins": 1, "ascending": True}),
    (lambda: cs.TOP(C), "top", (), {"threshold": 50, "pct": False}),
    (lambda: cs.BOTTOM(C, 10, pct=True), "bottom", (), {"threshold": 10, "pct": True}),
    (lambda: cs.QUANTILE(C, ascending=np.False_), "quantile", (), {"bins": 5, "ascending": False}),
    (lambda: cs.TOP(C, 10, pct=np.True_), "top", (), {"threshold": 10, "pct": True}),
    (lambda: cs.CS_FILLNA(C), "fillna", ("citics_2019",), {}),
    (lambda: cs.CS_FILLNA(C, "jy"), "fillna", ("jy",), {}),
])
def test_operators_build_unary_nodes(call, kernel, args, kwargs):
    node = call()
    assert type(node) is UnaryCrossSectionalFactor
    assert node._func is getattr(cs, kernel) and node._factor is C
    assert node._args == args and node._kwargs == kwargs
    assert repr(node) == "CrossSectional({}, Factor('close'))".format(kernel)


@pytest.mark.parametrize("call, message", [
    (lambda: cs.RANK(C, "Average"), "invalid method value(Average), valid: first, min, max, average, dense"),
    (lambda: cs.RANK(C, ascending=1), "invalid ascending value(1), should be True/False"),
    (lambda: cs.RANK(C, ascending=np.bool_(True)), "invalid ascending value(True), should be True/False"),
    (lambda: cs.RANK(C, "x", "y"), "invalid method value(x), valid: first, min, max, average, dense"),
    (lambda: cs.SCALE(C, 0), "scale target should be greater than 0"),
    (lambda: cs.SCALE(C, -1), "scale target should be greater than 0"),
    (lambda: cs.QUANTILE(C, bins=0), "bins should be greater than 0, got 0"),
    (lambda: cs.QUANTILE(C, bins=-1), "bins should be greater than 0, got -1"),
    (lambda: cs.CS_REGRESSION_RESIDUAL(C), "CS_REGRESSION: at least one X required"),
])
def test_operator_argument_errors(call, message):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == message


FRAME = pd.DataFrame([[1.0, 2.0, 3.0], [3.0, 1.0, 2.0]])


# A text "False" is true and numpy's complex numbers compare and convert by their real parts: each
# would give the answer of another option, on the operator and on its kernel alike.
@pytest.mark.parametrize("call, message", [
    (lambda: cs.QUANTILE(C, ascending="False"), "QUANTILE: ascending must be True or False, got str 'False'"),
    (lambda: cs.TOP(C, 10, pct="False"), "TOP: pct must be True or False, got str 'False'"),
    (lambda: cs.BOTTOM(C, 10, pct=1), "BOTTOM: pct must be True or False, got int 1"),
    (lambda: cs.CS_REGRESSION_RESIDUAL(C, O, add_const="False"),
     "CS_REGRESSION_RESIDUAL: add_const must be True or False, got str 'False'"),
    (lambda: cs.SCALE(C, to=np.complex128(3 + 1j)), "SCALE: to must be a real number, got complex128 "),
    (lambda: cs.TOP(C, np.complex128(3 + 1j)), "TOP: threshold must be a real number, got complex128 "),
    (lambda: cs.quantile(FRAME, 2, "False"), "quantile: ascending must be True or False, got str 'False'"),
    (lambda: cs.top(FRAME, 1, "False"), "top: pct must be True or False, got str 'False'"),
    (lambda: cs.regression(FRAME, FRAME, add_const="False"),
     "regression: add_const must be True or False, got str 'False'"),
    (lambda: cs.scale(FRAME, np.complex128(3 + 1j)), "scale: to must be a real number, got complex128 "),
    (lambda: cs.bottom(FRAME, 1 + 1j), "bottom: threshold must be a real number, got complex (1+1j)"),
])
def test_flags_and_real_numbers_are_refused_as_anything_else(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value).startswith(message)


# A negative or NaN cut-off would mark no stock on any date, and a bool is no count: refused when the
# node is built, and by the kernels.
@pytest.mark.parametrize("call, error, message", [
    (lambda: cs.TOP(C, -1), ValueError, "TOP: threshold must be 0 or more, got -1"),
    (lambda: cs.BOTTOM(C, float("nan")), ValueError, "BOTTOM: threshold must be 0 or more, got nan"),
    (lambda: cs.TOP(C, np.float64(-0.5), pct=True), ValueError, "TOP: threshold must be 0 or more, got -0.5"),
    (lambda: cs.BOTTOM(C, True), TypeError, "BOTTOM: threshold must be a number, got bool True"),
    (lambda: cs.TOP(C, "5"), TypeError, "TOP: threshold must be a real number, got str '5'"),
    (lambda: cs.TOP(C, None), TypeError, "TOP: threshold must be a real number, got NoneType None"),
    (lambda: cs.top(FRAME, -2), ValueError, "top: threshold must be 0 or more, got -2"),
    (lambda: cs.bottom(FRAME, np.bool_(True)), TypeError, "bottom: threshold must be a number, got bool np.True_"),
    (lambda: cs.QUANTILE(C, bins=True), TypeError, "QUANTILE: bins must be an integer, got bool True"),
    (lambda: cs.quantile(FRAME, np.bool_(True)), TypeError, "quantile: bins must be an integer, got bool np.True_"),
])
def test_counts_that_select_nothing_or_are_bools_are_refused(call, error, message):
    with pytest.raises(error) as e:
        call()
    assert str(e.value) == message


def test_a_threshold_of_zero_or_more_is_kept():
    assert cs.TOP(C, 0)._kwargs == {"threshold": 0, "pct": False}
    assert cs.BOTTOM(C, float("inf"))._kwargs["threshold"] == float("inf")
    assert (cs.top(FRAME, 0) == 0).all().all() and (cs.bottom(FRAME, float("inf")) == 1).all().all()


def test_numpy_flags_are_flags_in_the_kernels():
    for kernel, args in [(cs.quantile, (2,)), (cs.top, (1,)), (cs.bottom, (50,))]:
        for flag in (True, False):
            pd.testing.assert_frame_equal(kernel(FRAME, *args, np.bool_(flag)), kernel(FRAME, *args, flag))


def test_operator_type_errors():
    with pytest.raises(TypeError):
        cs.SCALE(C, "a")
    with pytest.raises(TypeError):
        cs.QUANTILE(C, bins=None)
    with pytest.raises(TypeError):
        cs.DEMEAN(factor=C)
    with pytest.raises(TypeError):
        cs.CS_ZSCORE(C, C)
    assert cs.SCALE(C, float("nan"))._kwargs["to"] != 0  # NaN passes the comparison


def test_industry_neutralize_prints_notice_first(capsys):
    node = cs.INDUSTRY_NEUTRALIZE(C, "sws")
    assert capsys.readouterr().out == NOTICE
    assert repr(node) == "CrossSectional(industry_neutralize, Factor('close'))"
    assert node._args == ("sws",) and node._kwargs == {}
    with pytest.raises(AssertionError) as e:
        cs.INDUSTRY_NEUTRALIZE(C, "gildata")
    assert e.value.args == ()
    assert capsys.readouterr().out == NOTICE
    for _ in range(10):
        cs.INDUSTRY_NEUTRALIZE(C)
    assert capsys.readouterr().out == NOTICE * 10
    with pytest.raises(AssertionError):
        cs.CS_FILLNA(C, "gildata")
    assert capsys.readouterr().out == ""


def test_source_check_holds_under_optimisation():
    # a bare assertion that `python -O` does not switch off (INDUSTRY_NEUTRALIZE still prints first)
    code = ("import zorbel.cross_sectional as cs; from zorbel import Factor\n"
            "for op in (cs.INDUSTRY_NEUTRALIZE, cs.CS_FILLNA):\n"
            "    try:\n"
            "        op(Factor('close'), 'gildata')\n"
            "    except AssertionError:\n"
            "        print('refused')\n")
    done = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout == NOTICE + "refused\nrefused\n"


def test_regression_operator():
    node = cs.CS_REGRESSION_RESIDUAL(C, O, H)
    assert type(node) is CombinedCrossSectionalFactor
    assert node.sub_factors == (C, O, H)
    assert node._func.func is cs.regression and node._func.keywords == {"add_const": True}
    assert cs.CS_REGRESSION_RESIDUAL(C, O, add_const=False)._func.keywords == {"add_const": False}
    # the documented example shows the node it builds
    assert cs.CS_REGRESSION_RESIDUAL.__doc__.endswith(
        ">>> CS_REGRESSION_RESIDUAL(Factor('close'), Factor('open'))\n{!r}\n".format(cs.CS_REGRESSION_RESIDUAL(C, O)))
    # a third positional argument is one more X, never add_const: a bool is no factor
    with pytest.raises(TypeError, match="CS_REGRESSION_RESIDUAL: an X is the bool False"):
        cs.CS_REGRESSION_RESIDUAL(C, O, False)


def test_operators_look_up_kernels_at_call_time(monkeypatch):
    def rank(df, **kwargs):
        return df

    monkeypatch.setattr(cs, "rank", rank)
    assert cs.RANK(C)._func is rank
