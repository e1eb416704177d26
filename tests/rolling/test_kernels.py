"""The 21 window kernels of zorbel.rolling: documented examples, element types, bad input, strided
views, and every kernel against its numpy twin (tests/rolling/reference.py) on seeded awkward
series."""
import importlib.util
import pathlib

import numpy as np
import pytest

import zorbel.rolling as rolling

_spec = importlib.util.spec_from_file_location("rolling_reference", pathlib.Path(__file__).with_name("reference.py"))
ref = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ref)

NAN, INF = np.nan, np.inf
F = np.array  # float series in the tables below


def call(name, *args):
    with np.errstate(all="ignore"):
        return getattr(rolling, name)(*args)


# ---------------------------------------------------------------- documented examples

# kernel, arguments, expected values (compared exactly, NaN equal to NaN, unless approx)
EXAMPLES = [
    ("sum", (F([1., 2, 3, 4]), 2), [3, 5, 7]),
    ("ma", (F([1., 2, 3, 4]), 2), [1.5, 2.5, 3.5]),
    ("product", (F([1., 2, 3, 4]), 2), [2, 6, 12]),
    ("wma", (F([1., 2, 3]), 3), pytest.approx([14 / 6], rel=1e-15)),
    ("ema", (F([1., 2, 3]), 3), pytest.approx([2.125], rel=1e-15)),
    ("ema", (np.ones(5), 3), pytest.approx([0.875] * 3, rel=1e-15)),
    ("wma", (np.ones(5), 3), pytest.approx([1.0] * 3, rel=1e-15)),
    ("ma", (np.ones(5), 3), [1.0] * 3),
    ("count", (F([0., 1, NAN, 2]), 2), [1, 2, 2]),
    ("sum", (F([0., 1, NAN, 2]), 2), [1, NAN, NAN]),
    ("count", (F([0., 2.5, 0, 2.5]), 2), [1, 1, 1]),
    ("ts_max", (F([1., 3, 2]), 3), [3]),
    ("ts_min", (F([1., 3, 2]), 3), [1]),
    ("ts_rank", (F([1., 3, 2]), 3), [1 / 3]),
    ("ts_rank", (F([1., 2, 3, 4, 5]), 5), [0.8]),
    ("ts_rank", (F([5., 4, 3, 2, 1]), 5), [0.0]),
    ("std", (F([1., 2, 3, 4, 5]), 5), pytest.approx([2 ** 0.5], rel=1e-15)),
    ("var", (F([1., 2, 3, 4, 5]), 5), [2.0]),
    ("slope", (F([1., 2, 3, 4, 5]), 5), [1.0]),
    ("slope", (F([5., 4, 3, 2, 1]), 5), [-1.0]),
    ("slope", (F([1., 4, 9]), 3), [4.0]),
    ("slope", (F([3., 7]), 2), [4.0]),
    ("std", (F([2., 2, 2, 2]), 4), [0.0]),
    ("var", (F([2., 2, 2, 2]), 4), [0.0]),
    ("slope", (F([2., 2, 2, 2]), 4), [0.0]),
    ("ts_max", (F([1., NAN, 3, 4]), 2), [NAN, NAN, 4]),
    ("ts_rank", (F([1., NAN, 3, 4]), 2), [0.5, 0.0, 0.5]),
    ("ts_argmax", (F([1., 3, 2, 5, 5, 4]), 3), [1, 2, 1, 0]),
    ("ts_argmin", (F([1., 3, 2, 5, 5, 4]), 3), [0, 1, 0, 2]),
    ("ts_argmax", (F([1., 2, 3, 4]), 4), [3]),
    ("ts_argmin", (F([4., 3, 2, 1]), 4), [3]),
    ("ts_argmax", (F([1., NAN, 3]), 3), [1]),
    ("ts_argmin", (F([1., NAN, 3]), 3), [1]),
    ("avedev", (F([1., NAN, 3]), 3), [NAN]),
    ("zscore", (F([1., NAN, 3]), 3), [NAN]),
    ("skew", (F([1., NAN, 3]), 3), [NAN]),
    ("kurt", (F([1., NAN, 3]), 3), [NAN]),
    ("avedev", (F([1., 2, 3, 4, 5]), 5), pytest.approx([1.2], rel=1e-15)),
    ("zscore", (F([1., 2, 3, 4, 5]), 5), pytest.approx([2 / 2 ** 0.5], rel=1e-15)),
    ("zscore", (F([5., 4, 3, 2, 1]), 5), pytest.approx([-2 / 2 ** 0.5], rel=1e-15)),
    ("kurt", (F([1., 2, 3]), 3), pytest.approx([-1.5], rel=1e-12)),
    ("kurt", (F([1., 2, 3, 4]), 4), pytest.approx([-1.2], rel=1e-12)),
    ("kurt", (F([2., 4, 6, 8]), 4), pytest.approx([-1.2], rel=1e-12)),
    ("skew", (F([1., 2, 10]), 3), pytest.approx([1.6523167403329908], rel=1e-12)),
    ("skew", (F([1., 2, 3, 4, 5]), 5), pytest.approx([0.0], abs=1e-12)),
    ("skew", (F([1., 3]), 2), pytest.approx([0.0], abs=1e-12)),
    # two inputs: the window first
    ("regression", (5, F([1., 2, 3, 4, 5]), F([3., 5, 7, 9, 11])), pytest.approx([2.0], rel=1e-12)),
    ("regression", (5, F([3., 5, 7, 9, 11]), F([1., 2, 3, 4, 5])), pytest.approx([0.5], rel=1e-12)),
    ("correlation", (5, F([1., 2, 3, 4, 5]), F([3., 5, 7, 9, 11])), pytest.approx([1.0], rel=1e-12)),
    ("covariance", (5, F([1., 2, 3, 4, 5]), F([3., 5, 7, 9, 11])), pytest.approx([4.0], rel=1e-12)),
    ("covariance", (5, F([1., 2, 3, 4, 5]), F([1., 2, 3, 4, 5])), pytest.approx([2.0], rel=1e-12)),
    ("regression", (5, F([1., 2, 3, 4, 5]), F([3., 3, 3, 3, 3])), pytest.approx([0.0], abs=1e-12)),
    # infinities
    ("sum", (F([INF, -INF, 1]), 2), [NAN, -INF]),
    ("product", (F([0., INF, 2]), 2), [NAN, INF]),
    ("ts_max", (F([INF, 1, -INF]), 2), [INF, 1]),
    ("ts_argmin", (F([1., -INF, -INF]), 3), [1]),
    ("ts_rank", (F([-INF, 2, INF]), 3), [2 / 3]),
    ("std", (F([1., INF, 2]), 3), [NAN]),
    ("slope", (F([1., INF, 2]), 3), [NAN]),
    # ties in ts_rank: the newest ranks above the older equal values (a stable sort)
    ("ts_rank", (F([2., 1, 2]), 3), [2 / 3]),
    ("ts_rank", (F([3., 3, 3, 3]), 4), [0.75]),
    ("ts_rank", (F([NAN, NAN]), 2), [0.5]),
]


@pytest.mark.parametrize("name, args, expected", EXAMPLES, ids=[e[0] for e in EXAMPLES])
def test_documented_examples(name, args, expected):
    got = call(name, *args)
    assert isinstance(got, np.ndarray) and got.ndim == 1
    if isinstance(expected, list):
        np.testing.assert_array_equal(got, np.array(expected, dtype=float))
    else:
        assert list(got) == expected


X6 = F([1.5, -2., 0., 7., 3., 3.])


@pytest.mark.parametrize("name", ["sum", "ma", "wma", "ema", "product", "ts_max", "ts_min"])
def test_window_one_returns_the_input(name):
    np.testing.assert_array_equal(call(name, X6, 1), X6)


@pytest.mark.parametrize("name, value", [("ts_rank", 0.0), ("std", 0.0), ("var", 0.0), ("ts_argmax", 0.0),
                                         ("ts_argmin", 0.0), ("avedev", 0.0), ("slope", NAN), ("zscore", NAN),
                                         ("skew", NAN)])
def test_window_one_constants(name, value):
    np.testing.assert_array_equal(call(name, X6, 1), np.full(6, value))


def test_window_one_two_inputs_and_kurt():
    np.testing.assert_array_equal(call("covariance", 1, X6, X6), np.zeros(6))
    assert np.isnan(call("correlation", 1, X6, X6)).all() and np.isnan(call("regression", 1, X6, X6)).all()
    assert not np.isfinite(call("kurt", X6, 1)).any()
    np.testing.assert_array_equal(call("count", X6, 1), [1, 1, 0, 1, 1, 1])


@pytest.mark.parametrize("name", ref.ONE_INPUT)
def test_output_length(name):
    assert len(call(name, X6, 3)) == 4 and len(call(name, X6, 6)) == 1


@pytest.mark.parametrize("name", ref.TWO_INPUTS)
def test_output_length_two_inputs(name):
    assert len(call(name, 4, np.arange(10.), np.arange(10.) ** 2)) == 7


def test_the_same_window_gives_the_same_result_anywhere():
    # no running totals: a window's value depends on its own days only
    x = F([1e16, 1, 1, 1, 1, 1, 1, 1])
    np.testing.assert_array_equal(rolling.sum(x, 2)[1:], np.full(6, 2.0))
    np.testing.assert_array_equal(rolling.var(x, 3)[2:], np.zeros(4))
    np.testing.assert_array_equal(rolling.ma(F([NAN, 1, 1, 1]), 2), [NAN, 1, 1])


# ---------------------------------------------------------------- element types

B = np.array([True, False, True, True, True])
I = np.array([3, -1, 4, 1, 5], dtype=np.int64)

# kernel, input, window, expected dtype, expected values
DTYPES = [
    ("sum", B, 2, np.int64, [1, 1, 2, 2]),
    ("sum", I, 3, np.int64, [6, 4, 10]),
    ("sum", I.astype(np.int32), 3, np.int64, [6, 4, 10]),
    ("sum", I.astype(np.uint8) % 7, 2, np.int64, [6, 7, 5, 6]),
    ("product", B, 2, np.int64, [0, 0, 1, 1]),
    ("product", I, 3, np.int64, [-12, -4, 20]),
    ("ma", B, 2, np.float64, [0.5, 0.5, 1.0, 1.0]),
    ("ma", I, 3, np.float64, [2.0, 4 / 3, 10 / 3]),
    ("count", B, 2, np.int64, [1, 1, 2, 2]),
    ("count", I, 2, np.int64, [2, 2, 2, 2]),
    ("ts_max", B, 2, np.bool_, [True, True, True, True]),
    ("ts_min", B, 2, np.bool_, [False, False, True, True]),
    ("ts_max", I, 3, np.int64, [4, 4, 5]),
    ("ts_max", I.astype(np.int32), 3, np.int32, [4, 4, 5]),
    ("ts_max", np.array([3, 2 ** 63 - 1, 4, 1, 5], dtype=np.uint64), 3, np.uint64, [2 ** 63 - 1] * 2 + [5]),
    ("ts_min", I.astype(np.float32), 3, np.float32, [-1, -1, 1]),
    ("ts_argmax", B, 2, np.float64, [0, 1, 0, 0]),
    ("ts_rank", B, 2, np.float64, [0.0, 0.5, 0.5, 0.5]),
    ("ts_rank", I, 2, np.float64, [0.0, 0.5, 0.0, 0.5]),
    ("std", B, 5, np.float64, [0.4]),
    ("skew", I, 3, np.float64, list(ref.skew(I.astype(float), 3))),
    ("sum", I.astype(np.float32), 2, np.float64, [2, 3, 5, 6]),
]


@pytest.mark.parametrize("name, x, n, dtype, values", DTYPES, ids=["{}-{}".format(d[0], d[1].dtype) for d in DTYPES])
def test_element_types(name, x, n, dtype, values):
    got = call(name, x, n)
    assert got.dtype == dtype
    np.testing.assert_allclose(got.astype(float), values, rtol=1e-15)


def test_extremes_of_long_double_series_are_values_of_the_series():
    x = np.arange(5, dtype=np.longdouble) + np.longdouble(1) / 3  # thirds that a double would round
    x[2] = NAN
    for name, want in (("ts_max", [x[1], NAN, NAN, x[4]]), ("ts_min", [x[0], NAN, NAN, x[3]])):
        got = call(name, x, 2)
        assert got.dtype == np.longdouble
        np.testing.assert_array_equal(got, np.array(want, dtype=np.longdouble))


def test_windows_of_millions_of_days_keep_their_constants():
    n = 2_100_000  # n ** 3 is past the int64 range
    x = np.arange(float(n))
    np.testing.assert_allclose(call("slope", x, n), [1.0], rtol=1e-9)
    y = np.random.default_rng(7).normal(size=n)
    np.testing.assert_allclose(call("kurt", y, n), ref.kurt(y, n), rtol=1e-6, atol=1e-9)


def test_integer_overflow_is_an_error_not_a_wrap_around():
    with pytest.raises(OverflowError, match="int64"):
        rolling.product(np.full(4, 100000, dtype=np.int64), 4)
    with pytest.raises(OverflowError):
        rolling.sum(np.array([2 ** 62, 2 ** 62], dtype=np.int64), 2)
    assert rolling.product(np.full(4, 100000, dtype=np.int64), 3).tolist() == [10 ** 15, 10 ** 15]


# ---------------------------------------------------------------- degenerate windows

LEVELS = [0.1, 13 / 30, 123.456, 1e8 + 0.1, -7.77e-9, 0.0]


@pytest.mark.parametrize("n", [1, 2, 3, 10, 37])
@pytest.mark.parametrize("level", LEVELS)
def test_windows_of_equal_values(level, n):
    # the sum of n equal values is not always n times the value: no rounding residue may show
    flat = np.full(n + 5, level)
    other = np.random.default_rng(n).normal(50, 10, n + 5)
    for name in ("std", "var"):
        got = call(name, flat, n)
        assert (got == 0).all() and not np.signbit(got).any(), name
    for got in (call("covariance", n, flat, other), call("covariance", n, other, flat)):
        assert (got == 0).all() and not np.signbit(got).any()
    for name in ("zscore", "skew", "kurt"):
        assert np.isnan(call(name, flat, n)).all(), name
    for got in (call("correlation", n, flat, other), call("correlation", n, other, flat),
                call("regression", n, flat, other)):
        assert np.isnan(got).all()


@pytest.mark.parametrize("level", [0.1, 123.456, 1e8 + 0.1])
def test_windows_within_rounding_of_equal_values(level):
    # values one unit in the last place apart: every divisor is rounding, every quotient NaN
    up = np.nextafter(level, np.inf)
    x = np.array([level, up, level, level, up, level, up, up, level, up])
    ramp = np.arange(10.0) ** 2
    for n in (2, 5, 10):
        for name in ("zscore", "skew", "kurt"):
            assert np.isnan(call(name, x, n)).all(), (name, n)
        assert np.isnan(call("correlation", n, x, ramp)).all() and np.isnan(call("regression", n, x, ramp)).all()
        assert 0 < call("std", x, n)[-1] < 1e-7 * level  # a real, tiny spread stays


def test_equal_values_beside_missing_or_infinite_values():
    np.testing.assert_array_equal(call("covariance", 2, F([4., 4, 4]), F([1., NAN, 2])), [NAN, NAN])
    np.testing.assert_array_equal(call("covariance", 2, F([4., 4, 4, 4]), F([1., INF, 2, 3])), [NAN, NAN, 0])
    np.testing.assert_array_equal(call("std", F([INF, INF, 1]), 2), [NAN, NAN])


def test_correlation_of_a_rank_held_for_days_is_no_value():
    # a rank held for a week beside a moving rank: main gave 2.78 and -2.78 here
    held = np.r_[np.full(12, 13 / 30), [0.5, 0.6]]
    moving = np.random.default_rng(1).random(14)
    got = call("correlation", 10, held, moving)
    assert np.isnan(got[:3]).all() and (np.abs(got[3:]) <= 1).all()


def test_raw_moments_of_integers_do_not_wrap():
    volume = np.array([3_000_000, 1_000_000, 2_000_000, 6_000_000, 4_000_000], dtype=np.int64)
    for name in ("skew", "kurt"):
        np.testing.assert_allclose(call(name, volume, 4), call(name, volume.astype(float), 4), rtol=1e-12)
    np.testing.assert_allclose(call("correlation", 3, volume, volume[::-1].copy()),
                               call("correlation", 3, volume.astype(float), volume[::-1].astype(float)), rtol=1e-12)


def test_mixed_input_types_for_two_inputs():
    a = np.array([1, 0, 1, 1, 0, 1], dtype=bool)
    b = np.array([2, 7, 1, 8, 2, 8], dtype=np.int64)
    np.testing.assert_allclose(rolling.covariance(3, a, b), ref.covariance(3, a, b), rtol=1e-12)


# ---------------------------------------------------------------- bad input

@pytest.mark.parametrize("window, error, message", [
    (0, ValueError, r"window must be an integer from 1 to the series length 4, got 0"),
    (-3, ValueError, r"got -3"),
    (5, ValueError, r"from 1 to the series length 4, got 5"),
    (2.0, TypeError, r"window must be an integer, got float"),
    (2.5, TypeError, r"window must be an integer, got float 2.5"),
    (float("nan"), TypeError, r"window must be an integer, got float nan"),
    (np.float64(3.0), TypeError, r"window must be an integer, got float64 3.0"),
    (True, TypeError, r"window must be an integer, got bool"),
    ("3", TypeError, r"got str"),
    (None, TypeError, r"got NoneType"),
    (2 ** 70, ValueError, r"larger than any series"),
])
@pytest.mark.parametrize("name", ["sum", "ts_max", "ts_argmin", "ts_rank", "count", "ema", "slope"])
def test_bad_windows(name, window, error, message):
    with pytest.raises(error, match=message):
        getattr(rolling, name)(F([1., 2, 3, 4]), window)


def test_numpy_integer_windows_are_integers():
    np.testing.assert_array_equal(rolling.sum(F([1., 2, 3]), np.int32(2)), [3, 5])


@pytest.mark.parametrize("name", ref.TWO_INPUTS)
def test_two_inputs_of_unequal_length(name):
    with pytest.raises(ValueError, match="same length, got 5 and 4"):
        getattr(rolling, name)(2, np.arange(5.), np.arange(4.))
    with pytest.raises(ValueError, match="from 1 to the series length 5, got 6"):
        getattr(rolling, name)(6, np.arange(5.), np.arange(5.))


@pytest.mark.parametrize("series, error, message", [
    (np.arange(6.).reshape(2, 3), ValueError, "one-dimensional"),
    (np.array(["a", "b"]), TypeError, "bool, integer or floating-point"),
    (np.array([1 + 2j, 3j]), TypeError, "dtype complex128"),
    (np.empty(0), ValueError, "empty series"),
    (np.array([1, 2 ** 63], dtype=np.uint64), OverflowError, "beyond the int64 range, up to 9223372036854775808"),
])
def test_bad_series(series, error, message):
    with pytest.raises(error, match=message):
        rolling.ma(series, 1)


def test_keywords_are_the_documented_parameter_names():
    x = F([1., 2, 3, 4])
    assert rolling.sum(x=x, n=2).tolist() == [3, 5, 7]
    assert rolling.product(s=x, window=2).tolist() == [2, 6, 12]
    assert rolling.count(x=x, window=4).tolist() == [4]
    assert rolling.slope(y=x, n=4).tolist() == [1.0]
    assert rolling.avedev(s=x, window=4).tolist() == [1.0]
    assert rolling.ts_argmax(x=x, n=4).tolist() == [3.0]
    assert len(rolling.skew(s=x, n=3)) == 2
    np.testing.assert_allclose(rolling.regression(window=4, x=x, y=2 * x), [2.0])
    np.testing.assert_allclose(rolling.correlation(window=4, a=x, b=x), [1.0])
    with pytest.raises(TypeError):
        rolling.sum(x, 2, 3)


# ---------------------------------------------------------------- views read in place

def test_strided_reversed_and_list_inputs_read_as_their_copies():
    rng = np.random.default_rng(5)
    base = rng.standard_normal(401)
    base[rng.random(401) < 0.05] = NAN
    views = [base[::-1], base[::3], base[5:300:2][::-1], list(base[:50])]
    for x in views:
        c = np.array(x)
        for name in ref.ONE_INPUT:
            np.testing.assert_array_equal(call(name, x, 7), call(name, c, 7), err_msg=name)
        for name in ref.TWO_INPUTS:
            np.testing.assert_array_equal(call(name, 7, x, c[::-1].copy()), call(name, 7, c, c[::-1].copy()))
    swapped = base.astype(">f8")  # non-native byte order is converted
    np.testing.assert_array_equal(rolling.ma(swapped, 5), rolling.ma(base, 5))
    unaligned = np.frombuffer(b"\0" + base.tobytes(), dtype=np.float64, count=400, offset=1)
    np.testing.assert_array_equal(rolling.std(unaligned, 5), rolling.std(base[:400].copy(), 5))


def test_kernels_do_not_write_into_their_input():
    x = np.arange(20.0)
    x.setflags(write=False)
    for name in ref.ONE_INPUT:
        call(name, x, 4)
    assert x.tolist() == list(range(20))


# ---------------------------------------------------------------- every kernel against its twin

EXACT = {"count", "ts_max", "ts_min", "ts_argmax", "ts_argmin", "ts_rank"}
OFFSET = {"sum", "ma", "wma", "ema", "std", "var", "ts_max", "ts_min", "ts_rank", "ts_argmax", "ts_argmin", "avedev",
          "slope"}
RAW_MOMENTS = {"skew", "kurt", "covariance", "correlation", "regression", "zscore"}


def awkward(rng, length, scale):
    """Normal values with NaN runs, both infinities, ties and constant stretches."""
    x = rng.standard_normal(length) * scale
    u = rng.random(length)
    x[u < 0.15] = np.round(x[u < 0.15] / scale) * scale  # ties
    for i in np.flatnonzero((u > 0.15) & (u < 0.25)):
        if i:
            x[i] = x[i - 1]  # constant stretches
    x[(u > 0.25) & (u < 0.28)] = NAN
    x[(u > 0.28) & (u < 0.30)] = INF
    x[(u > 0.30) & (u < 0.32)] = -INF
    if length > 10 and rng.random() < 0.5:
        start = rng.integers(0, length - 5)
        x[start:start + 5] = NAN  # a run of missing days
    return x


def well_scaled(rng, length):
    """Unit-scale values without ties, with the odd NaN and infinity."""
    x = rng.standard_normal(length) + rng.uniform(-2, 2)
    u = rng.random(length)
    x[u < 0.02] = NAN
    x[(u > 0.02) & (u < 0.03)] = INF
    return x


def windows(rng, length):
    picks = {1, 2, 3, 5, 20, length, int(rng.integers(1, length + 1))}
    return sorted(n for n in picks if n <= length)


def abs_scale(name, x, n):
    """A bound on the size of rounding in the window's result, from the window's magnitudes."""
    a = np.abs(x)
    with np.errstate(all="ignore"):
        if name in ("sum", "ma", "wma", "ema", "avedev"):
            return getattr(ref, name)(a, n) if name != "avedev" else ref.ts_max(a, n)
        if name == "product":
            return np.abs(ref.product(x, n))
        if name == "slope":
            return n * ref.sum(a, n) * n / max(n * n * (n * n - 1) / 12, 1)
        spread = ref.ts_max(x, n) - ref.ts_min(x, n)
        if name == "std":
            return spread
        if name == "var":
            return spread * spread
        return np.ones(len(x) - n + 1)


def assert_twins_agree(name, got, want, rtol, scale):
    label = "{} ({} values)".format(name, len(want))
    assert got.shape == want.shape, label
    if name in EXACT:
        np.testing.assert_array_equal(got, want, err_msg=label)
        return
    got, want = got.astype(float), want.astype(float)
    finite = np.isfinite(want)
    np.testing.assert_array_equal(got[~finite], want[~finite], err_msg=label)  # NaN and inf land alike
    tol = rtol * np.maximum(np.abs(want[finite]), scale[finite])
    bad = np.abs(got[finite] - want[finite]) > tol
    assert not bad.any(), "{}: {} of {} beyond tolerance, first {} vs {}".format(
        label, bad.sum(), finite.sum(), got[finite][bad][0], want[finite][bad][0])


@pytest.mark.parametrize("seed", range(12))
@pytest.mark.parametrize("name", [k for k in ref.ONE_INPUT if k not in RAW_MOMENTS])
def test_kernel_against_twin_on_awkward_series(name, seed):
    rng = np.random.default_rng(seed)
    length = int(rng.integers(1, 400))
    series = [awkward(rng, length, scale=10.0 ** rng.integers(-3, 4))]
    if name in OFFSET:
        series.append(awkward(rng, length, scale=1.0) + 1e8)  # large levels against a unit spread
    for s in series:
        for n in windows(rng, length):
            if name == "product":
                n = min(n, 30)  # long products over- or underflow in an order-dependent way
            with np.errstate(all="ignore"):
                want = getattr(ref, name)(s, n)
                got = getattr(rolling, name)(s, n)
                scale = abs_scale(name, s, n)
            assert_twins_agree(name, got, want, 1e-12, scale)


@pytest.mark.parametrize("seed", range(12))
@pytest.mark.parametrize("name", sorted(RAW_MOMENTS))
def test_raw_moment_kernels_against_twin_on_well_scaled_series(name, seed):
    rng = np.random.default_rng(100 + seed)
    length = int(rng.integers(1, 400))
    x, y = well_scaled(rng, length), well_scaled(rng, length)
    for n in windows(rng, length):
        with np.errstate(all="ignore"):
            if name in ref.TWO_INPUTS:
                want, got = getattr(ref, name)(n, x, y), getattr(rolling, name)(n, x, y)
            else:
                want, got = getattr(ref, name)(x, n), getattr(rolling, name)(x, n)
        assert_twins_agree(name, got, want, 1e-9, np.ones_like(want))


@pytest.mark.parametrize("name", sorted(EXACT | {"sum"}))
def test_bool_and_integer_series_against_twin(name):
    rng = np.random.default_rng(3)
    for x in (rng.random(300) < 0.6, rng.integers(-5, 6, 300)):
        for n in (1, 4, 37, 300):
            with np.errstate(all="ignore"):
                want, got = getattr(ref, name)(x, n), getattr(rolling, name)(x, n)
            assert got.dtype == want.dtype
            np.testing.assert_array_equal(got, want, err_msg=name)
