"""The kernels of zorbel.func and zorbel._tuvel on small arrays, each beside its slow twin."""
import warnings

import numpy as np
import pandas as pd
import pytest

import func_twins as twins
from zorbel._tuvel import dma, dma_array
from zorbel.func import as_float, cross, fillna_forward, fillna_mean, fillna_value

NAN, INF = np.nan, np.inf
SERIES = list(twins.awkward_series())
IDS = [name for name, _ in SERIES]


def same(got, want):
    np.testing.assert_array_equal(got, want)  # NaN placements must agree too


# ------------------------------------------------------------------------------------ dma, dma_array

@pytest.mark.parametrize("alpha", [0.0, 0.3, 1.0, 1.7, NAN])
@pytest.mark.parametrize("name, s", SERIES, ids=IDS)
def test_dma_against_twin(name, s, alpha):
    before = s.copy()
    got = dma(s, alpha)
    same(got, twins.dma(s, alpha))
    assert got.dtype == np.float64 and got.flags.c_contiguous and len(got) == len(s)
    same(s, before)


@pytest.mark.parametrize("name, s", SERIES, ids=IDS)
def test_dma_array_against_twin(name, s):
    rng = np.random.default_rng(len(s))
    alpha = rng.uniform(0.0, 1.4, len(s))
    alpha[rng.uniform(size=len(s)) < 0.15] = NAN
    same(dma_array(s, alpha), twins.dma(s, alpha))
    same(dma_array(s, alpha[::-1].copy()[::-1]), twins.dma(s, alpha))


@pytest.mark.parametrize("s, alpha, want", [
    ([1, 2, 3, 4], 0.5, [1, 1.5, 2.25, 3.125]),
    ([1, 2, 3, 4], 1.0, [1, 2, 3, 4]),
    ([1, 2, 3, 4], 0.0, [1, 1, 1, 1]),
    ([5], 0.2, [5]),
])
def test_dma_documented_values(s, alpha, want):
    same(dma(np.array(s, dtype=float), alpha), want)


# The three mended faults, one test each.

def test_dma_missing_day_keeps_the_recursion_state():
    # One missing day used to wipe out every later value of the stock.
    same(dma(np.array([1.0, NAN, 3.0, 4.0]), 0.5), [1.0, NAN, 2.0, 3.0])
    same(dma(np.array([1.0, NAN, 3.0, 4.0]), 1.0), [1.0, NAN, 3.0, 4.0])
    same(dma(np.array([NAN, NAN, 2.0, 4.0]), 0.5), [NAN, NAN, 2.0, 3.0])  # starts at the first value
    same(dma_array(np.array([1.0, NAN, 3.0]), np.array([0.5, 0.5, 0.5])), [1.0, NAN, 2.0])


def test_dma_array_weight_above_one_counts_as_one_and_nan_weight_as_a_missing_day():
    same(dma_array(np.array([1.0, 2.0, 3.0]), np.array([9.0, 0.5, 1.0])), [1.0, 1.5, 3.0])
    same(dma_array(np.array([1.0, 2.0, 3.0]), np.array([0.5, 3.0, 1.5])), [1.0, 2.0, 3.0])
    same(dma_array(np.array([1.0, 2.0, 3.0, 5.0]), np.array([0.5, NAN, 0.5, 0.5])), [1.0, NAN, 2.0, 3.5])
    # a weight of 2.5 every day used to diverge to infinity
    s = np.tile([1.0, 4.0, 2.0], 400)
    same(dma_array(s, np.full(len(s), 2.5)), s)


def test_dma_empty_input_gives_an_empty_array():
    for out in (dma(np.array([]), 0.5), dma_array(np.array([]), np.array([]))):
        assert out.shape == (0,) and out.dtype == np.float64


def test_dma_reads_strided_and_reversed_views_in_place():
    buf = np.arange(20.0)
    same(dma(buf[::-3], 0.5), twins.dma(buf[::-3].copy(), 0.5))
    weights = np.linspace(0.1, 0.9, 40)[::2]
    same(dma_array(buf[::-1], weights[::-1]), twins.dma(buf[::-1].copy(), weights[::-1].copy()))
    ro = buf.copy()
    ro.setflags(write=False)
    same(dma(ro, 0.5), twins.dma(buf, 0.5))


@pytest.mark.parametrize("kernel, s, alpha, error, match", [
    (dma, np.array([1, 2]), 0.5, ValueError, "float64 values, got int64"),
    (dma, np.array([True]), 0.5, ValueError, "got bool"),
    (dma, np.ones(2, dtype=np.float32), 0.5, ValueError, "got float32"),
    (dma, np.ones(2, dtype=">f8"), 0.5, ValueError, "float64"),
    (dma, np.ones((2, 2)), 0.5, ValueError, "one-dimensional, got 2 dimensions"),
    (dma, [1.0, 2.0], 0.5, TypeError, "got list"),
    (dma, None, 0.5, TypeError, "got NoneType"),
    (dma, np.ones(2), "x", TypeError, "alpha must be a real number"),
    (dma_array, np.ones(2), np.ones(2, dtype=np.int64), ValueError, "alpha must hold float64"),
    (dma_array, np.ones(2), 0.5, TypeError, "alpha must be a one-dimensional float64 array"),
])
def test_smoothing_kernels_refuse_other_types_without_converting(kernel, s, alpha, error, match):
    with pytest.raises(error, match=match):
        kernel(s, alpha)


def test_dma_array_length_mismatch_is_a_bare_assertion():
    with pytest.raises(AssertionError) as info:
        dma_array(np.ones(3), np.ones(2))
    assert str(info.value) == ""


def test_smoothing_kernels_take_arguments_by_name():
    same(dma(s=np.array([2.0, 4.0]), alpha=0.5), [2.0, 3.0])
    same(dma_array(alpha=np.array([0.0, 0.5]), s=np.array([2.0, 4.0])), [2.0, 3.0])
    with pytest.raises(TypeError, match=r"^dma\(\) takes exactly 2 positional arguments \(1 given\)$"):
        dma(np.ones(2))


# ------------------------------------------------------------------------------------ fill kernels

@pytest.mark.parametrize("name, s", SERIES, ids=IDS)
def test_fill_kernels_against_twins(name, s):
    before = s.copy()
    for v in (0.0, -1.5, NAN):
        same(fillna_value(s, v), twins.fillna_value(s, v))
    for n in (1, 2, 3, 50):
        same(fillna_forward(s, n), twins.fillna_forward(s, n))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            np.testing.assert_allclose(fillna_mean(s, n), twins.fillna_mean(s, n), rtol=1e-14, equal_nan=True)
    same(s, before)


@pytest.mark.parametrize("kernel, s, n, want", [
    (fillna_value, [1, NAN, 3], 0, [1, 0, 3]),
    (fillna_forward, [NAN, 1, NAN, NAN, NAN, 2, NAN], 2, [NAN, 1, 1, 1, NAN, 2, 2]),
    (fillna_forward, [1, NAN, NAN], True, [1, 1, NAN]),
    (fillna_mean, [1, 2, NAN, 4, NAN], 3, [1, 2, 1.5, 4, 4]),  # means from the input only
])
def test_fill_documented_values(kernel, s, n, want):
    same(kernel(np.array(s, dtype=float), n), want)


def test_fill_kernels_return_the_input_itself_when_nothing_needs_filling():
    no_nan = np.array([1.0, 2.0, 3.0])
    early_nan = np.array([NAN, 1.0, 2.0])
    assert fillna_forward(no_nan, 2) is no_nan
    assert fillna_mean(no_nan, 2) is no_nan
    assert fillna_mean(early_nan, 2) is early_nan  # position 0 lies before the first full window
    assert fillna_mean(early_nan, 5) is early_nan
    assert fillna_value(no_nan, 0) is not no_nan  # always a new array
    ints = np.array([1, 2, 3])
    assert fillna_forward(ints, 1) is ints and fillna_mean(ints, 2) is ints


def test_fillna_mean_warns_on_a_window_without_values():
    with pytest.warns(RuntimeWarning, match="Mean of empty slice"):
        same(fillna_mean(np.array([1.0, NAN, NAN, NAN]), 2), [1.0, 1.0, NAN, NAN])


def test_fill_kernels_keep_the_element_type():
    f32 = np.array([1.5, NAN, NAN, 2.5], dtype=np.float32)
    for out in (fillna_value(f32, 2), fillna_forward(f32, 1), fillna_mean(f32, 3)):
        assert out.dtype == np.float32
    same(fillna_forward(f32, 1), np.array([1.5, 1.5, NAN, 2.5], dtype=np.float32))
    same(fillna_mean(f32, 3), np.array([1.5, NAN, 1.5, 2.5], dtype=np.float32))
    same(fillna_value(np.array([1, 2]), 0), [1, 2])


@pytest.mark.parametrize("dtype", [np.float16, ">f8", np.longdouble])
def test_fill_kernels_on_float_types_the_loops_do_not_read(dtype):
    # Such series reach TS_FILLNA from user-defined leaves, whose tables keep their element type.
    s = np.array([NAN, 1, NAN, NAN, 4, NAN, NAN, NAN, 2], dtype=dtype)
    before = s.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # windows of NaN only
        for n in (1, 2, 3):
            for got, want in ((fillna_forward(s, n), twins.fillna_forward(s, n)),
                              (fillna_mean(s, n), twins.fillna_mean(s, n))):
                assert got.dtype == s.dtype
                same(got, want)
    got = fillna_value(s, 0.5)
    assert got.dtype == s.dtype
    same(got, twins.fillna_value(s, 0.5))
    no_nan = s[[1, 4, 8]]
    assert fillna_forward(no_nan, 2) is no_nan and fillna_mean(no_nan, 2) is no_nan
    same(s, before)


def test_fillna_value_uses_numpys_assignment_for_other_values():
    same(fillna_value(np.array([1.0, NAN]), None), [1.0, NAN])
    same(fillna_value(np.array([1.0, NAN]), "2.5"), [1.0, 2.5])
    with pytest.raises(ValueError, match="could not convert string to float"):
        fillna_value(np.array([1.0, NAN]), "text")


@pytest.mark.parametrize("call, error, match", [
    (lambda: fillna_mean(np.ones(3), 0), ValueError, "n must be at least 1"),
    (lambda: fillna_forward(np.ones(3), 1.5), TypeError, "n must be an int"),
    (lambda: fillna_forward([1.0, NAN], 1), TypeError, "must be a numpy array"),
    (lambda: fillna_mean(np.ones((2, 2)), 1), ValueError, "one-dimensional"),
    (lambda: fillna_forward(np.array(["a"]), 1), TypeError, "isnan' not supported"),
    (lambda: fillna_mean(np.array([None, 1.0]), 1), TypeError, "isnan' not supported"),
])
def test_fill_kernel_refusals(call, error, match):
    with pytest.raises(error, match=match):
        call()


# ------------------------------------------------------------------------------------ cross

@pytest.mark.parametrize("s1, s2, want", [
    ([1, 2, 3, 2], [2, 2, 2, 2], [False, True, False]),
    ([1, 3, 1, 3], 2, [True, False, True]),
    (2, [3, 1], [True]),
    ([1, 2], [2, 2], [False]),
    ([2, 3], [2, 2], [True]),
    ([1, NAN, 3], [2, 2, 2], [False, False]),
    ([1.0], [2.0], []),
    ([], [], []),
])
def test_cross_documented_values(s1, s2, want):
    a1 = np.array(s1, dtype=float) if isinstance(s1, list) else s1
    a2 = np.array(s2, dtype=float) if isinstance(s2, list) else s2
    got = cross(a1, a2)
    assert got.dtype == np.bool_
    same(got, want)


@pytest.mark.parametrize("name, s", SERIES, ids=IDS)
def test_cross_against_twin(name, s):
    other = np.roll(s, 1)
    same(cross(s, other), twins.cross(s, other))
    same(cross(s, 2.0), twins.cross(s, 2.0))
    same(cross(1e8, s), twins.cross(1e8, s))


@pytest.mark.parametrize("s1, s2", [
    (np.array([1, 3, 2, 5], dtype=np.int64), np.array([2.0, 2.5, 2.5, 4.0])),
    (np.array([True, False, True]), 0.5),
    (np.array([-1, 5, 0], dtype=np.int32), np.array([0, 4, 1], dtype=np.uint32)),
    (np.array([0, 10, 1], dtype=np.uint64), -1),
    (np.array([2**53, 2**53 + 1], dtype=np.int64), 2**53),
    (np.array([1.5, 2.5], dtype=np.float32), np.float32(2.0)),
])
def test_cross_compares_mixed_element_types_as_numpy_does(s1, s2):
    same(cross(s1, s2), twins.cross(s1, s2))


@pytest.mark.parametrize("s1, s2, error, match", [
    (1, 2, TypeError, "at least one array expected"),
    ([1, 2], np.ones(2), TypeError, "numpy array or a number, got list"),
    (np.ones(3), np.ones(2), ValueError, r"differ in length \(3 and 2\)"),
    (np.ones((2, 2)), 1, ValueError, "one-dimensional"),
    (np.array(["a", "b"]), 1, TypeError, "unsupported element type"),
])
def test_cross_refusals(s1, s2, error, match):
    with pytest.raises(error, match=match):
        cross(s1, s2)


# ------------------------------------------------------------------------------------ as_float

def test_as_float():
    f64 = np.array([1.0, NAN])
    assert as_float(f64) is f64
    for s in (np.array([True, False]), np.array([3, -1], dtype=np.int16), np.array([0.1], dtype=np.float32),
              np.arange(10, dtype=np.uint64)[::-3], np.arange(6).reshape(2, 3), np.array([1.0], dtype=">f8")):
        out = as_float(s)
        assert out.dtype == np.float64 and out is not s
        same(out, s.astype(float))
    import pandas as pd
    series = pd.Series([1, 2])
    assert isinstance(as_float(series), pd.Series) and as_float(series).dtype == np.float64
    with pytest.raises(AttributeError):
        as_float(3)


@pytest.mark.parametrize("s", [np.array([1 + 2j]), np.array([1j], dtype=np.complex64), pd.Series([2 + 0j])],
                         ids=["complex128", "complex64", "series"])
def test_as_float_refuses_complex_values_instead_of_dropping_their_imaginary_parts(s):
    with pytest.raises(TypeError, match="as_float: complex(64|128) values would lose their imaginary parts"):
        as_float(s)
