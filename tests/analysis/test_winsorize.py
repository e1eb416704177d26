"""winsorize and its three clipping rules against pandas/numpy transcriptions, over awkward
cross-sections and a real one from the sample market."""

import numpy as np
import pandas as pd
import pytest

import preprocess_reference as ref
import wexmoor
from zorbel.analysis.winsorize import WINSORIZE_METHODS, winsorize, winsorize_mad, winsorize_percentile, winsorize_std
from zorbel.exception import InvalidArgument

NaN = np.nan


RULES = [("std", winsorize_std), ("percentile", winsorize_percentile), ("mad", winsorize_mad)]


def sample_cross_section():
    """pb_ratio of every stock on one date, reindexed to all stocks: NaN for the ones without it."""
    ids = list(wexmoor.all_instruments("CS").order_book_id)
    raw = wexmoor.get_factor(ids, "pb_ratio", "2020-06-30", "2020-06-30")["pb_ratio"].droplevel("date")
    return raw.reindex(ids)


def _s(values, **kw):
    return pd.Series(values, index=["s{:02}".format(i) for i in range(len(values))], **kw)


rng = np.random.default_rng(3)
heavy = rng.standard_t(2, 300)
heavy[::17] = NaN
CROSS_SECTIONS = {
    "heavy tails with NaN": _s(heavy, name="alpha"),
    "sample market": sample_cross_section,
    "ties": _s([1.0, 1.0, 1.0, 2.0, 2.0, 50.0, -40.0, 1.0, NaN]),
    "equal values": _s([0.1] * 7),
    "one value": _s([NaN, 4.2, NaN]),
    "all NaN": _s([NaN, NaN, NaN]),
    "empty": pd.Series([], dtype=float),
    "integers": _s([1, 2, 3, 4, 100, -90]),
    "big offset": _s(1e9 + rng.standard_normal(50)),
    "row of a frame": pd.DataFrame(rng.standard_normal((5, 40)) ** 3).iloc[2],  # strided values
}


@pytest.mark.parametrize("name", list(CROSS_SECTIONS))
@pytest.mark.parametrize("how, rule", RULES, ids=[r[0] for r in RULES])
def test_rules_match_pandas(name, how, rule):
    s = CROSS_SECTIONS[name]
    s = s() if callable(s) else s
    before = s.copy()
    want = ref.WINSORIZE[how](s)
    for got in (rule(s), winsorize(s, how)):
        assert got is not s
        pd.testing.assert_series_equal(got, want, check_exact=False, rtol=1e-12)
        assert got.index is s.index or got.index.equals(s.index)
    pd.testing.assert_series_equal(s, before)  # the input is never changed


@pytest.mark.parametrize("call, bounds", [
    (lambda s: winsorize_std(s, n=1), None),
    (lambda s: winsorize_std(s, 0.5), None),
    (lambda s: winsorize_percentile(s, left=0.1, right=0.8), (1.9, 8.2)),
    (lambda s: winsorize_percentile(s, 0.9, 0.1), (1.9, 9.1)),  # reversed bounds are swapped
    (lambda s: winsorize_mad(s, n=1), (3.0, 8.0)),  # median 5.5, deviation 2.5
])
def test_parameters_reached_by_the_rules(call, bounds):
    s = _s([1.0, 2, 3, 4, 5, 6, 7, 8, 9, 10, NaN])
    got = call(s)
    if bounds is not None:
        assert got.min() == pytest.approx(bounds[0]) and got.max() == pytest.approx(bounds[1])
    assert np.isnan(got.iloc[-1])


def test_percentile_bounds_come_from_the_values_present():
    # a cross-section reindexed to the pool holds NaN: the outliers are still clipped
    s = _s(list(np.arange(1.0, 41.0)) + [1000.0, NaN])
    got = winsorize_percentile(s)
    present = s.dropna().to_numpy()
    assert got.max() == pytest.approx(np.percentile(present, 97.5)) and got.max() < 1000
    assert got.min() == pytest.approx(np.percentile(present, 2.5)) and got.min() > 1
    assert np.isnan(got.iloc[-1])


def test_mad_has_no_consistency_factor_and_collapses_when_most_values_agree():
    s = _s([1.0, 2, 3, 4, 100])  # median 3, absolute deviations 2 1 0 1 97: median 1
    assert winsorize(s, "mad").tolist() == [1, 2, 3, 4, 6]
    most_equal = _s([5.0, 5, 5, 1, NaN, 9])
    assert winsorize(most_equal, "mad").tolist()[:4] == [5, 5, 5, 5]


def test_std_leaves_degenerate_cross_sections_unchanged():
    for s in (_s([0.1] * 7), _s([3.0, NaN]), _s([NaN, NaN])):
        pd.testing.assert_series_equal(winsorize(s, "std"), s)


def test_none_returns_the_very_object():
    s = _s([1.0, 1e9])
    assert winsorize(s, "none") is s
    assert WINSORIZE_METHODS["none"](s) is s


@pytest.mark.parametrize("how", ["MAD", "Std", "", "nan", None, 3])
def test_unknown_method_names_the_valid_ones(how):
    with pytest.raises(InvalidArgument) as e:
        winsorize(_s([1.0]), how)
    assert str(e.value) == "invalid winsorize method: {}. valid methods: ['std', 'percentile', 'mad', 'none']".format(how)
    assert list(WINSORIZE_METHODS) == ["std", "percentile", "mad", "none"]


@pytest.mark.parametrize("call, error", [
    (lambda: winsorize(_s([1.0]), ["mad"]), TypeError),               # unhashable name
    (lambda: winsorize_std(np.array([1.0, 2.0])), TypeError),          # not a Series
    (lambda: winsorize_percentile(_s([1.0]), left=-0.1), ValueError),
    (lambda: winsorize_percentile(_s([1.0]), right=1.5), ValueError),
    (lambda: winsorize_mad(_s([1.0]), n="3"), TypeError),
    (lambda: winsorize_std(), TypeError),
])
def test_bad_arguments(call, error):
    with pytest.raises(error):
        call()
