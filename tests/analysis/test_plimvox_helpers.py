"""The factor analysis' small functions: the infinity filter, the neutralization argument, the
z-score, the IC wrapper, the IC summary, the progress counter, the result record and the date
converters."""
import datetime

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from zorbel.analysis import FactorAnalysisResult, ProgressBar, plimvox

NaN, INF = np.nan, np.inf


@pytest.mark.parametrize("values, expected", [
    ([5.0, INF, -INF, NaN, -2.0], [5.0, 5.0, -2.0, NaN, -2.0]),
    ([INF, NaN, -INF], [NaN, NaN, NaN]),  # no finite value to take: the infinities become missing
    ([1.0, 2.0], [1.0, 2.0]),
])
def test_infinities_take_the_frames_extremes_in_place(values, expected):
    df = pd.DataFrame({"a": values, "b": values[::-1]})
    same = df
    assert plimvox._filter_inf_inplace(df) is None
    assert df is same
    pd.testing.assert_frame_equal(df, pd.DataFrame({"a": expected, "b": expected[::-1]}))


def test_infinities_use_the_extremes_of_the_whole_frame():
    df = pd.DataFrame({"a": [1.0, INF], "b": [-7.0, 3.0], "c": [-INF, 0.5]})
    plimvox._filter_inf_inplace(df)
    assert df.values.tolist() == [[1.0, -7.0, -7.0], [3.0, 3.0, 0.5]]


@pytest.mark.parametrize("how, expected", [
    ("industry", ("industry", None)),
    (("style", ["size", "beta"]), ("style", ["size", "beta"])),
    (("industry_style", None), ("industry_style", None)),
    (("market", None), ("market", None)),
    (["style", "size"], (["style", "size"], None)),  # a list is not unpacked
    ("nonsense", ("nonsense", None)),
])
def test_parse_neutralization(how, expected):
    assert plimvox._parse_neutralization(how) == expected


@pytest.mark.parametrize("how, message", [
    (("industry", ["size"]), "invalid neutralization method"),
    (("none", "size"), "invalid neutralization method"),
    # mended: a tuple of another length is named, where unpacking it said only "values to unpack"
    (("style", "size", "beta"), r"^_parse_neutralization: neutralization must be a method name or a pair "
                                r"\(method, style factors\), got \('style', 'size', 'beta'\)$"),
    (("style",), r"got \('style',\)$"),
])
def test_parse_neutralization_refuses(how, message):
    with pytest.raises(ValueError, match=message):
        plimvox._parse_neutralization(how)


@pytest.mark.parametrize("values, expected", [
    ([1.0, 2.0, 3.0], [-1.0, 0.0, 1.0]),  # divisor n - 1
    ([4.0, 4.0, NaN], [0.0, 0.0, 0.0]),  # all equal: zeros, the missing value too
    ([0.1] * 7, [0.0] * 7),  # equal values whose sum rounds: still exactly zeros
    ([5.0, NaN, NaN], [NaN, NaN, NaN]),  # a single value
    ([2.0, NaN, 4.0, 6.0], [-1.0, NaN, 0.0, 1.0]),
])
def test_normalize(values, expected):
    s = pd.Series(values, index=list("abcdefg"[:len(values)]), name="x")
    out = plimvox.normalize(s)
    assert out is not s and out.name == "x" and out.index.equals(s.index)
    np.testing.assert_allclose(out.to_numpy(), expected, atol=1e-15)
    assert s.tolist()[0] == values[0]  # the input is not changed


@pytest.mark.parametrize("scale", [1e-163, 2.0 ** -541, 2.0 ** -1060, 1e154, 1e300])
def test_normalize_at_any_scale(scale):
    """Mended: the deviation underflowed to 0 (all zeros) or overflowed (all NaN).  At 2 ** -1060
    the values are subnormal numbers (exactly these: 3.5 * 2 ** -1060 needs few bits) and dividing
    them by their scale is no multiplication by a normal number."""
    s = pd.Series([2.0, NaN, 4.0, 6.0, 3.5], index=list("abcde"))
    np.testing.assert_allclose(plimvox.normalize(s * scale).to_numpy(), plimvox.normalize(s).to_numpy(),
                               rtol=1e-14)


def test_wrapped_ic_func_drops_missing_factor_values():
    calls = []

    def f(x, y):
        calls.append((np.asarray(x).tolist(), np.asarray(y).tolist()))
        return 0.5, 0.25

    wrap = plimvox.wrapped_ic_func(f)
    assert wrap(np.array([1.0, NaN, 3.0]), np.array([0.1, 0.2, 0.3])) == (0.5, 0.25)
    assert calls == [([1.0, 3.0], [0.1, 0.3])]
    # Series (the day's IC) are masked by position; a missing return where a value exists stays
    assert wrap(pd.Series([NaN, 2.0, 1.0]), pd.Series([0.3, NaN, 0.1])) == (0.5, 0.25)
    assert calls[-1][0] == [2.0, 1.0]
    np.testing.assert_array_equal(calls[-1][1], [NaN, 0.1])
    # no factor value: (0, 0) without calling f
    assert wrap(np.array([NaN, NaN]), np.array([0.1, 0.2])) == (0, 0)
    assert len(calls) == 2
    got = plimvox.wrapped_ic_func(stats.spearmanr)(np.array([1.0, NaN, 2.0, 3.0]), np.array([1.0, 9.0, 3.0, 2.0]))
    assert got[0] == pytest.approx(stats.spearmanr([1, 2, 3], [1, 3, 2])[0])


def test_ic_summary_counts_and_tests():
    ic = pd.Series([0.1, -0.2, 0.0])
    p = pd.Series([0.001, 0.5, 0.001])
    s = plimvox.ic_summary(ic, p)
    assert list(s) == ["mean", "std", "positive", "negative", "significance", "sig_positive",
                       "sig_negative", "t_stat", "p_value", "skew", "kurtosis", "ir"]
    assert (s["positive"], s["negative"]) == (2, 1) and type(s["positive"]) is int
    assert s["significance"] == pytest.approx(2 / 3) and s["sig_positive"] == pytest.approx(1 / 3)
    assert s["sig_negative"] == 0.0
    t = stats.ttest_1samp(ic, 0)
    assert (s["t_stat"], s["p_value"]) == pytest.approx((t[0], t[1]))
    assert s["skew"] == pytest.approx(stats.skew(ic)) and s["kurtosis"] == pytest.approx(stats.kurtosis(ic))
    assert s["mean"] == pytest.approx(ic.mean()) and s["ir"] == pytest.approx(ic.mean() / ic.std())
    assert all(type(v) is float for k, v in s.items() if k not in ("positive", "negative"))


def test_ic_summary_with_a_missing_ic_and_a_borderline_p_value():
    s = plimvox.ic_summary(pd.Series([0.2, NaN, -0.1, 0.3]), pd.Series([0.01, 0.001, 0.001, 0.5]))
    assert (s["positive"], s["negative"]) == (2, 1)  # NaN counts in neither
    assert s["significance"] == 0.5  # 0.01 is not below 0.01; the NaN IC's p-value counts
    assert s["sig_negative"] == 0.25 and s["sig_positive"] == 0.0
    assert np.isnan(s["t_stat"]) and np.isnan(s["skew"])  # scipy's NaN handling
    assert s["mean"] == pytest.approx(0.4 / 3)  # pandas skips it


def test_progress_bar():
    bar = ProgressBar()
    assert (bar.current, bar.end, bar.progress) == (0, 1, 0)
    bar.more(0.25)
    bar.more(0.25)
    assert bar.progress == 0.5
    bar.update_state(1)
    assert bar.current == 1
    bar.more(0.5)  # no bound
    assert bar.progress == 1.5
    with pytest.raises(AttributeError):
        bar.progress = 3
    assert ProgressBar.__doc__ is None and ProgressBar.__bases__ == (object,)


def test_result_record():
    assert FactorAnalysisResult._fields == (
        "ic", "ic_rolling", "ic_summary", "ic_decay", "quantile_factor_returns", "quantile_turnover",
        "ic_industry_distribute", "benchmark_return", "total_return", "max_drawdown", "volatility")
    assert FactorAnalysisResult.__module__ == "zorbel.analysis.plimvox"
    record = FactorAnalysisResult(*range(11))
    assert record.volatility == 10 and record[3] == 3
    with pytest.raises(AttributeError):
        record.ic = 1


@pytest.mark.parametrize("value, text, number", [
    (pd.Timestamp("2020-01-06"), "2020-01-06", 20200106),
    (datetime.date(2021, 12, 31), "2021-12-31", 20211231),
    (datetime.datetime(2019, 3, 4, 15, 30), "2019-03-04", 20190304),
    ("20200106", "20200106", "20200106"),
    (20200106, 20200106, 20200106),
    (None, None, None),
])
def test_date_converters(value, text, number):
    assert plimvox.date2str(value) == text
    assert plimvox.date2int(value) == number
    d64 = np.datetime64("2020-01-06")
    assert plimvox.date2str(d64) is d64 and plimvox.date2int(d64) is d64
