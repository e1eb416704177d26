import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pandas as pd
import pytest

import cs_reference as ref
import zorbel.cross_sectional as cs

NAN, INF = np.nan, np.inf


def frame(*rows, columns=None):
    data = np.array(rows, dtype=float)
    return pd.DataFrame(data, index=pd.date_range("2020-01-01", periods=len(rows)),
                        columns=columns or ["s{}".format(i) for i in range(data.shape[1])])


def row_of(result):
    return result.to_numpy()[0].tolist()


def same(a, b):
    return np.array_equal(np.asarray(a, float), np.asarray(b, float), equal_nan=True)


# ----------------------------------------------------------------- documented rows

@pytest.mark.parametrize("method, want", [
    ("average", [5 / 6, 5 / 6, 1 / 3]),
    ("min", [2 / 3, 2 / 3, 1 / 3]),
    ("max", [1.0, 1.0, 1 / 3]),
    ("first", [2 / 3, 1.0, 1 / 3]),
    ("dense", [1.0, 1.0, 0.5]),
])
def test_rank_tie_methods(method, want):
    assert row_of(cs.rank(frame([5, 5, 1]), method=method, ascending=True)) == want


@pytest.mark.parametrize("kernel, row, want", [
    (lambda df: cs.rank(df), [1, 2, NAN, 4], [1 / 3, 2 / 3, NAN, 1.0]),
    (lambda df: cs.rank(df, ascending=False), [1, 2, NAN, 4], [1.0, 2 / 3, NAN, 1 / 3]),
    (lambda df: cs.rank(df), [INF, 0, -INF], [1.0, 2 / 3, 1 / 3]),  # infinities are ranked
    (lambda df: cs.rank(df), [7], [1.0]),
    (lambda df: cs.scale(df), [1, -3, NAN], [0.25, -0.75, NAN]),
    (lambda df: cs.scale(df, 2), [1, -3, NAN], [0.5, -1.5, NAN]),
    (lambda df: cs.scale(df, to=3), [-4], [-3.0]),
    (lambda df: cs.scale(df), [0], [NAN]),
    (lambda df: cs.scale(df), [0, 0, 0], [NAN, NAN, NAN]),
    (lambda df: cs.scale(df), [2, INF], [1.0, INF]),
    (lambda df: cs.demean(df), [1, 2, 3, INF], [-1.0, 0.0, 1.0, INF]),
    (lambda df: cs.demean(df), [5], [0.0]),
    (lambda df: cs.zscore(df), [1, 2, 3], [-1.0, 0.0, 1.0]),
    (lambda df: cs.zscore(df), [4, 4, 4], [NAN, NAN, NAN]),
    (lambda df: cs.zscore(df), [5], [NAN]),
    (lambda df: cs.zscore(df), [0.1] * 10, [NAN] * 10),  # equal values whose sum rounds
    (lambda df: cs.demean(df), [0.7] * 7, [0.0] * 7),
    (lambda df: cs.zscore(df), [1, 2, 3, -INF], [-1.0, 0.0, 1.0, -INF]),
    (lambda df: cs.quantile(df, 3), [3, 1, 2, NAN], [3.0, 1.0, 2.0, NAN]),
    (lambda df: cs.quantile(df, 3, False), [3, 1, 2, NAN], [1.0, 3.0, 2.0, NAN]),
    (lambda df: cs.quantile(df, bins=1), [1, 1, 1, 2], [1.0, 1.0, 1.0, 1.0]),
    (lambda df: cs.top(df, 2), [5, 7, 7, NAN, 1], [0, 1, 1, 0, 0]),
    (lambda df: cs.bottom(df, 1), [2, 2, 3], [1, 0, 0]),
    (lambda df: cs.top(df, 1), [4, 9, 9], [0, 1, 0]),
    (lambda df: cs.bottom(df, 2), [4, 9, 9], [1, 1, 0]),
    (lambda df: cs.top(df, 50, pct=True), [1, 2, 3, 4], [0, 0, 1, 1]),
    (lambda df: cs.top(df, 25, True), [1, 2, 3, 4], [0, 0, 0, 1]),
    (lambda df: cs.top(df, 0), [1, 2, 3], [0, 0, 0]),
    (lambda df: cs.top(df), [3, NAN, 1], [1, 0, 1]),
])
def test_documented_rows(kernel, row, want):
    assert same(row_of(kernel(frame(row))), want)


@pytest.mark.parametrize("kernel", [cs.rank, cs.scale, cs.demean, cs.zscore, cs.quantile,
                                    lambda df: cs.quantile(df, 1)])
def test_row_without_values_stays_nan(kernel):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no warnings about empty rows either
        assert np.isnan(kernel(frame([NAN, NAN, NAN])).to_numpy()).all()


@pytest.mark.parametrize("kernel", [cs.top, cs.bottom])
def test_selection_of_missing_row_is_zero_and_integer(kernel):
    out = kernel(frame([NAN, NAN], [3, 1]))
    assert out.dtypes.tolist() == [np.dtype(np.int64)] * 2
    assert out.to_numpy().tolist() == [[0, 0], [1, 1]]


# ----------------------------------------------------------------- the mended behaviours

def test_quantile_date_that_cannot_be_cut_is_nan_not_a_failure():
    # The first dates of a shifted input hold no values; equal values give duplicate edges.
    df = frame([NAN, NAN, NAN, NAN], [1, 1, 1, 2], [4, 3, 2, 1], [5, 5, 5, 5])
    out = cs.quantile(df, 3)
    assert np.isnan(out.to_numpy()[[0, 1, 3]]).all()
    assert out.to_numpy()[2].tolist() == [3.0, 2.0, 1.0, 1.0]


def test_infinities_left_out_of_row_statistics_without_pandas_options():
    df = frame([1, 2, 3, INF], [-INF, 2, 4, NAN])
    assert same(cs.demean(df), [[-1, 0, 1, INF], [-INF, -1, 1, NAN]])
    assert same(cs.scale(df), [[1 / 6, 2 / 6, 3 / 6, INF], [-INF, 1 / 3, 2 / 3, NAN]])
    assert same(cs.zscore(df).to_numpy()[0], [-1, 0, 1, INF])


# ----------------------------------------------------------------- twins over awkward frames

def awkward(rows, cols, seed):
    rng = np.random.default_rng(seed)
    values = rng.integers(-4, 5, size=(rows, cols)).astype(float)  # many ties
    values[: rows // 3] = rng.normal(size=(rows // 3, cols)) * 1e8 + 1e8  # large offsets
    u = rng.random((rows, cols))
    values[u < 0.15] = NAN
    values[u > 0.97] = INF
    values[(u > 0.94) & (u < 0.95)] = -INF
    values[rows - 1] = NAN  # a date without values
    if rows > 2:
        values[rows - 2] = 3.0  # a constant date
    return pd.DataFrame(values, index=pd.date_range("2021-01-01", periods=rows),
                        columns=["{:06d}.XSHE".format(i) for i in range(cols)])


SHAPES = [(12, 9, 1), (40, 60, 2), (300, 400, 3)]  # the last one runs on several threads


@pytest.mark.parametrize("rows, cols, seed", SHAPES)
def test_rank_equals_pandas(rows, cols, seed):
    df = awkward(rows, cols, seed)
    for method in ["average", "min", "max", "first", "dense"]:
        for ascending in (True, False):
            got = cs.rank(df, method=method, ascending=ascending)
            want = df.rank(axis=1, pct=True, method=method, ascending=ascending)
            pd.testing.assert_frame_equal(got, want, check_exact=True)


@pytest.mark.parametrize("rows, cols, seed", SHAPES)
def test_normalisations_equal_twins(rows, cols, seed):
    df = awkward(rows, cols, seed)
    with np.errstate(all="ignore"):
        pd.testing.assert_frame_equal(cs.scale(df, 2.5), ref.scale(df, 2.5), rtol=1e-12)
        pd.testing.assert_frame_equal(cs.demean(df), ref.demean(df), rtol=1e-9)
        pd.testing.assert_frame_equal(cs.zscore(df), ref.zscore(df), rtol=1e-9)


@pytest.mark.parametrize("rows, cols, seed", SHAPES[:2])
def test_quantile_equals_qcut(rows, cols, seed):
    df = awkward(rows, cols, seed)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # numpy on infinite neighbours
        for bins in (1, 2, 3, 5, 10):
            for ascending in (True, False):
                got = cs.quantile(df, bins, ascending)
                pd.testing.assert_frame_equal(got, ref.quantile(df, bins, ascending), check_exact=True)


@pytest.mark.parametrize("df", [
    awkward(12, 9, 4),
    pd.DataFrame(np.random.default_rng(5).normal(size=(20, 6))),
    pd.DataFrame(1 + np.random.default_rng(6).integers(0, 4, size=(20, 5)) * np.finfo(float).eps),
], ids=["awkward", "distinct", "ulps-apart"])
def test_quantile_with_more_bins_than_stocks_equals_qcut(df):
    # Beyond the stock count the edges are computed as they are read, not stored.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for bins in (7, 10, 33, 1000):
            for ascending in (True, False):
                got = cs.quantile(df, bins, ascending)
                pd.testing.assert_frame_equal(got, ref.quantile(df, bins, ascending), check_exact=True)


HUGE_BINS = textwrap.dedent("""
    import resource
    import numpy as np, pandas as pd
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))  # a per-bin table fails, not swaps
    import zorbel.cross_sectional as cs
    from zorbel import Factor
    from zorbel.engine_v2 import execute_factor
    df = pd.DataFrame(np.random.default_rng(1).normal(size=(300, 400)))
    for bins in (2 ** 63 - 1, 2 ** 62, 2 ** 53 + 1):
        assert cs.quantile(df, bins).isna().all().all(), bins  # two equal edges: no date is cut
    for bins in (30_000_000, 200_000_000):
        got = cs.quantile(df, bins)
        assert (got.min(axis=1) == 1).all() and (got.max(axis=1) == bins).all(), bins
    top = execute_factor(cs.QUANTILE(Factor("close"), 2 ** 63 - 1), ["000001.XSHE", "000097.XSHE"],
                         "2020-01-02", "2020-01-10")
    assert top.isna().all().all()
    print("done")
""")


def test_huge_bin_counts_neither_crash_nor_allocate_per_bin():
    done = subprocess.run([sys.executable, "-c", HUGE_BINS], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0 and done.stdout.strip() == "done", (done.returncode, done.stderr[-2000:])


@pytest.mark.parametrize("rows, cols, seed", SHAPES)
def test_top_bottom_equal_twins(rows, cols, seed):
    df = awkward(rows, cols, seed)
    for threshold, pct in [(3, False), (50, False), (10, True), (50, True), (2.5, False)]:
        for top, kernel in [(True, cs.top), (False, cs.bottom)]:
            pd.testing.assert_frame_equal(kernel(df, threshold, pct), ref.select(df, threshold, pct, top))


@pytest.mark.parametrize("rows, cols, seed", SHAPES)
def test_regression_equals_pinv_twin(rows, cols, seed):
    rng = np.random.default_rng(seed)
    y = awkward(rows, cols, seed)
    x1 = y * 0.5 + rng.normal(size=y.shape)
    x2 = pd.DataFrame(rng.normal(size=y.shape) * 1e3, index=y.index, columns=y.columns)
    x2.iloc[:, 3] = NAN
    with np.errstate(all="ignore"):
        # rounding grows with the size of a date's values (1e8 offsets): compare on that scale;
        # the pinv twin itself is off by up to ~1e-11 of it on small dates
        size = np.nanmax(np.abs(y.where(np.isfinite(y)).to_numpy()), axis=1, initial=1.0)[:, None]
        for args, add_const in [((x1, x2), True), ((x1,), False), ((x2, x2 * 2), True)]:
            got = cs.regression(y, *args, add_const=add_const)
            want = ref.regression(y, *args, add_const=add_const)
            assert same(np.isnan(got.to_numpy()), np.isnan(want.to_numpy()))
            np.testing.assert_allclose(got.to_numpy() / size, want.to_numpy() / size, rtol=0, atol=1e-9)


@pytest.mark.parametrize("y, x, add_const, want", [
    ([1, 3, 5], [0, 1, 2], True, [0, 0, 0]),
    ([1, 3, 5], [0, 1, 2], False, [1, 0.4, -0.2]),
    ([1, NAN, 3, 5, 9], [0, 4, 1, 2, INF], True, [0, NAN, 0, 0, NAN]),
    ([NAN, NAN], [1, 2], True, [NAN, NAN]),
    ([4, NAN], [2, 1], True, [0, NAN]),
    ([1, 5], [3, 3], True, [-2, 2]),
])
def test_regression_documented_rows(y, x, add_const, want):
    got = row_of(cs.regression(frame(y), frame(x), add_const=add_const))
    np.testing.assert_allclose(got, want, atol=1e-12)


def test_regression_residual_does_not_depend_on_regressor_units():
    # a regressor in units of 1e10 (a market value, say) next to the intercept and one in units of
    # 1: the residuals are those of the same fit in plain units, no direction is dropped
    y = frame([1, 3, 5, 8, 2, 7])
    x1 = frame([0, 1, 2, 4, 1, 3])
    x2 = frame([2, -1, 0, 1, 5, 3])
    want = cs.regression(y, x1, x2).to_numpy()
    assert np.abs(want).max() > 0.1
    got = cs.regression(y, x1 * 1e10, x2 * 1e-3).to_numpy()
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-9)


# ----------------------------------------------------------------- frames and arguments

LAYOUTS = {
    "column-major": lambda v: pd.DataFrame(np.asfortranarray(v)),
    "row-major": lambda v: pd.DataFrame(np.ascontiguousarray(v)),
    "from columns": lambda v: pd.DataFrame({i: v[:, i] for i in range(v.shape[1])}),
    "float32": lambda v: pd.DataFrame(v.astype(np.float32)),
    "nullable": lambda v: pd.DataFrame(v).astype("Float64"),
    "strided view": lambda v: pd.DataFrame(np.repeat(v, 2, axis=1)[:, ::2], copy=False),
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_any_layout_gives_the_same_cells(layout):
    values = np.array([[1.0, NAN, 3.0, 0.5], [2.0, 2.0, -1.0, NAN], [0.25, 4.0, 4.0, 8.0]])
    df = LAYOUTS[layout](values)
    base = pd.DataFrame(values)
    for kernel in [cs.rank, cs.scale, cs.demean, cs.zscore, lambda d: cs.quantile(d, 2), cs.top]:
        assert same(kernel(df), kernel(base))


def test_int_and_bool_frames():
    ints = pd.DataFrame([[3, 1, 2]])
    assert row_of(cs.rank(ints)) == [1.0, 1 / 3, 2 / 3]
    assert row_of(cs.demean(ints)) == [1.0, -1.0, 0.0]
    assert row_of(cs.rank(pd.DataFrame([[True, False]]))) == [1.0, 0.5]


def test_result_keeps_index_columns_and_input():
    df = frame([1, INF, NAN], [2, 0, -1], columns=["b", "a", "c"])
    snapshot = df.copy()
    for out in [cs.rank(df), cs.scale(df), cs.demean(df), cs.zscore(df), cs.quantile(df, 2),
                cs.top(df), cs.bottom(df), cs.regression(df, df * 2 + 1)]:
        assert out.index.equals(df.index) and out.columns.tolist() == ["b", "a", "c"]
        assert out is not df
    pd.testing.assert_frame_equal(df, snapshot)


def test_empty_frames():
    for shape in [(0, 3), (3, 0), (0, 0)]:
        df = pd.DataFrame(np.zeros(shape))
        for kernel in [cs.rank, cs.scale, cs.demean, cs.zscore, cs.quantile, cs.top]:
            assert kernel(df).shape == shape


def test_rank_options_beyond_method_and_direction_go_to_pandas():
    df = frame([1, NAN, 3])
    pd.testing.assert_frame_equal(cs.rank(df, na_option="top"), df.rank(axis=1, pct=True, na_option="top"))
    with pytest.raises(TypeError, match="axis"):
        cs.rank(df, axis=0)
    with pytest.raises(TypeError, match="pct"):
        cs.rank(df, pct=False)
    strings = pd.DataFrame([["b", "a"]])
    pd.testing.assert_frame_equal(cs.rank(strings), strings.rank(axis=1, pct=True))


ODD_FRAMES = {
    "complex": pd.DataFrame([[1 + 2j, 3 - 1j, 2 + 0j]]),
    "one-complex-column": pd.DataFrame({"a": [1.0, 2.0], "b": [1j, 2j]}),
    "dates": pd.DataFrame([pd.date_range("2020-01-01", periods=3)]),
    "dates-tz": pd.DataFrame({"a": pd.date_range("2020-01-01", periods=2, tz="Asia/Shanghai")}),
    "durations": pd.DataFrame([pd.to_timedelta([1, 2, 3], unit="D")]),
}


@pytest.mark.parametrize("kernel", [
    cs.rank, cs.scale, cs.demean, cs.zscore, cs.quantile, cs.top, cs.bottom, lambda df: cs.regression(df, df),
], ids=["rank", "scale", "demean", "zscore", "quantile", "top", "bottom", "regression"])
@pytest.mark.parametrize("odd", list(ODD_FRAMES), ids=list(ODD_FRAMES))
def test_kernels_refuse_complex_date_and_duration_frames(kernel, odd):
    # Their float conversion would be the real parts or epoch counts: a plausible but wrong answer.
    with pytest.raises(TypeError, match=r": the frame must hold real numbers, got .+ values$"):
        kernel(ODD_FRAMES[odd])


def test_bad_input_errors():
    with pytest.raises(TypeError, match="DataFrame"):
        cs.zscore(np.zeros((2, 2)))
    with pytest.raises(TypeError):
        cs.quantile(frame([1, 2]), 2.5)
    with pytest.raises(ValueError, match="greater than 0"):
        cs.quantile(frame([1, 2]), 0)
    with pytest.raises(ValueError, match="shape"):
        cs.regression(frame([1, 2]), frame([1, 2, 3]))
    with pytest.raises(TypeError):
        cs.demean(frame([1.0]), frame([2.0]))


@pytest.mark.parametrize("kernel", [cs.quantile, cs.scale, cs.demean, cs.zscore, cs.top, cs.regression])
def test_errors_of_pandas_reach_the_caller_as_they_are(kernel):
    # text cannot become floats: pandas' own ValueError, not a TypeError with its traceback pasted in
    df = pd.DataFrame([["a", "b"]])
    with pytest.raises(ValueError) as want:
        df.to_numpy(dtype="float64")
    with pytest.raises(type(want.value)) as err:
        kernel(df)
    assert str(err.value) == str(want.value) and "At:" not in str(err.value)


@pytest.mark.parametrize("bins, error, message", [
    (2.5, TypeError, "quantile: bins must be an integer, got float 2.5"),
    (float("nan"), TypeError, "quantile: bins must be an integer, got float nan"),
    ("3", TypeError, "quantile: bins must be an integer, got str '3'"),
    (2 ** 63, ValueError, "quantile: bins must be at most 9223372036854775807, got 9223372036854775808"),
    (-2 ** 63 - 1, ValueError, "bins should be greater than 0, got -9223372036854775809"),
])
def test_bins_the_kernel_cannot_take_are_named(bins, error, message):
    with pytest.raises(error) as err:
        cs.quantile(frame([1, 2, 3]), bins)
    assert str(err.value) == message


def test_bins_beyond_memory_name_themselves():
    # 2**62 groups: either cut (nothing per group is needed) or refused with a message naming bins
    try:
        cs.quantile(frame([1, 2, 3]), 2 ** 62)
    except (ValueError, MemoryError, OverflowError) as err:
        assert "bins" in str(err) and str(2 ** 62) in str(err)
