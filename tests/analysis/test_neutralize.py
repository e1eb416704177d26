"""neutralize against statsmodels' OLS on the dummy design, over a cross-section of the sample
market, with the edge cases of missing values, missing tags, single-stock industries and
rank-deficient designs."""

import numpy as np
import pandas as pd
import pytest

import wexmoor
from preprocess_reference import neutralize as reference
from zorbel.analysis import Sondrel
from zorbel.analysis.neutralize import neutralize
from zorbel.exception import InvalidArgument

DATE = "2020-06-30"
FITS = ["market", "industry_market", "industry", "style", "industry_style"]


@pytest.fixture(scope="module")
def day():
    """One date of the sample market as the analysis reads it: factor values, industry tags,
    market caps and style exposures of every stock."""
    source = Sondrel()
    ids = list(wexmoor.all_instruments("CS").order_book_id)
    rng = np.random.default_rng(8)
    caps = source.get_market_cap(ids, DATE)
    factor = pd.Series(np.log(caps.reindex(ids)).to_numpy() + rng.standard_normal(len(ids)), index=ids)
    factor.iloc[[2, 9]] = np.nan
    return {"factor": factor, "tags": source.get_industry_tag(ids, DATE), "caps": caps,
            "styles": source.get_style_factor(ids, DATE, None)}


def data_for(day, method):
    return {"market": day["caps"], "industry_market": day["caps"], "style": day["styles"],
            "industry_style": day["styles"]}.get(method)


@pytest.mark.parametrize("method", FITS)
def test_fits_match_statsmodels_on_the_sample_market(day, method):
    f, tags, data = day["factor"], day["tags"], data_for(day, method)
    got = neutralize(f, method, tags, data)
    want = reference(f, method, tags, data)
    assert got.index.equals(f.index)
    np.testing.assert_allclose(got.to_numpy(), want.to_numpy(), rtol=0, atol=1e-10)
    assert got.isna().sum() >= 2  # the missing factor values at least


def test_industry_is_a_per_industry_demean(day):
    f = day["factor"]
    tags = day["tags"].drop(f.index[4])  # a stock the industry answer lacks
    got = neutralize(f, "industry", tags)
    aligned = tags.reindex(f.index)
    has_tag = aligned.notna()
    demeaned = f[has_tag] - f[has_tag].groupby(aligned[has_tag]).transform("mean")
    np.testing.assert_allclose(got[has_tag].to_numpy(), demeaned.to_numpy(), rtol=0, atol=1e-12)
    # stocks without a tag keep their own value; per industry the residuals sum to 0
    pd.testing.assert_series_equal(got[~has_tag], f[~has_tag], check_names=False)
    sums = got[has_tag].groupby(aligned[has_tag]).sum()
    assert np.abs(sums).max() < 1e-12


def test_market_leaves_no_size_exposure(day):
    f, caps = day["factor"], day["caps"]
    got = neutralize(f, "market", None, caps)
    kept = got.notna()
    log_cap = np.log(caps.reindex(f.index)[kept])
    assert abs(np.corrcoef(got[kept], log_cap)[0, 1]) < 1e-10
    assert abs(got[kept].mean()) < 1e-12
    # the factor was built with a size exposure: the fit took it out
    assert abs(np.corrcoef(f[kept], log_cap)[0, 1]) > 0.3


# --- the mended behaviours -----------------------------------------------------------------------

@pytest.mark.parametrize("method, data", [
    ("market", lambda day: day["caps"]),
    ("style", lambda day: day["styles"][["size", "beta"]]),
])
def test_market_and_style_fit_with_an_intercept(day, method, data):
    x = data(day)
    exposure = np.log(x) if method == "market" else x.sum(axis=1)
    # a level plus a multiple of the exposure is explained entirely; through the origin it was not
    for series in (7.5 + 0 * exposure, 3.0 - 2.0 * exposure):
        got = neutralize(series.astype(float), method, None, x)
        assert np.abs(got).max() < 1e-9


@pytest.mark.parametrize("method", ["Market", "MARKET", "industry ", "neutral", "", None, 3])
def test_unknown_method_is_refused_naming_the_valid_ones(day, method):
    with pytest.raises(InvalidArgument) as e:
        neutralize(day["factor"], method, day["tags"], day["caps"])
    assert str(e.value) == ("invalid neutralization method: {}. valid methods: ['none', 'market', 'industry', "
                            "'industry_market', 'style', 'industry_style']".format(method))


@pytest.mark.parametrize("method", ["market", "industry_market"])
@pytest.mark.parametrize("bad_cap", [0.0, -1.5e9, np.inf])
def test_non_finite_log_cap_is_missing(day, method, bad_cap):
    f, tags = day["factor"], day["tags"]
    caps = day["caps"].copy()
    victim = f.index[5]
    caps[victim] = bad_cap
    got = neutralize(f, method, tags, caps)
    assert np.isnan(got[victim])
    # the others are fitted without it
    rest = f.drop(victim)
    np.testing.assert_allclose(got.drop(victim).to_numpy(), neutralize(rest, method, tags, caps).to_numpy(),
                               rtol=0, atol=1e-12)


# --- edge cases ----------------------------------------------------------------------------------

def test_none_returns_an_equal_new_series(day):
    f = day["factor"]
    got = neutralize(f, "none")
    assert got is not f
    pd.testing.assert_series_equal(got, f)


@pytest.mark.parametrize("method", FITS)
def test_alignment_and_missing_inputs(day, method):
    f, tags, data = day["factor"], day["tags"], data_for(day, method)
    shuffled = f.sample(frac=1.0, random_state=1)
    lacking = shuffled.index[:3]  # stocks the tags and data lack
    extra_tags = pd.concat([tags.drop(lacking, errors="ignore"), pd.Series(["银行"], index=["999999.XSHE"])])
    extra_data = None
    if data is not None:
        extra_data = data.drop(lacking, errors="ignore")
        extra_data = pd.concat([extra_data, extra_data.iloc[:1].set_axis(["999998.XSHE"])])
    got = neutralize(shuffled, method, extra_tags, extra_data)
    assert list(got.index) == list(shuffled.index)
    want = reference(shuffled, method, extra_tags, extra_data)
    np.testing.assert_allclose(got.to_numpy(), want.to_numpy(), rtol=0, atol=1e-10)
    if method == "industry":
        # no tag: the stock keeps its own value
        pd.testing.assert_series_equal(got[lacking], shuffled[lacking], check_names=False)
    else:
        # no exposure: left out
        assert got[lacking].isna().all()


def _toy():
    ids = ["s{}".format(i) for i in range(9)]
    tags = pd.Series(["a", "a", "a", "b", "b", "lone", None, "a", "b"], index=ids)
    y = pd.Series([1.0, 2.0, 4.0, -1.0, 3.0, 9.0, 5.0, np.nan, 0.5], index=ids)
    return ids, tags, y


def test_single_stock_industry_and_missing_tag():
    ids, tags, y = _toy()
    got = neutralize(y, "industry", tags)
    assert got["s5"] == 0  # alone in its industry
    assert got["s6"] == 5.0  # no tag: its own value
    assert np.isnan(got["s7"])
    np.testing.assert_allclose(got[["s0", "s1", "s2"]], [-4 / 3, -1 / 3, 5 / 3])


@pytest.mark.parametrize("method, data", [
    # an all-zero dummy column (the missing tag) and a single-stock industry next to a slope
    ("industry_market", lambda ids: pd.Series(np.exp(np.linspace(20, 24, 9)), index=ids)),
    # a constant exposure beside the intercept, and a duplicated column
    ("style", lambda ids: pd.DataFrame({"c": 1.0, "u": np.arange(9.0) ** 1.5, "v": np.cos(np.arange(9.0)),
                                        "v2": np.cos(np.arange(9.0))}, index=ids)),
    # exposures spanned by the industries
    ("industry_style", lambda ids: pd.DataFrame({"w": [1.0, 1, 1, 2, 2, 3, 0.7, 1, 2],
                                                 "z": np.sin(np.arange(9.0))}, index=ids)),
])
def test_rank_deficient_designs_match_statsmodels(method, data):
    ids, tags, y = _toy()
    x = data(ids)
    np.testing.assert_allclose(neutralize(y, method, tags, x).to_numpy(),
                               reference(y, method, tags, x).to_numpy(), rtol=0, atol=1e-10)


def test_industry_style_without_data_is_industry(day):
    f, tags = day["factor"], day["tags"]
    pd.testing.assert_series_equal(neutralize(f, "industry_style", tags, None), neutralize(f, "industry", tags))


def test_keywords_and_a_fit_without_rows(day):
    f = day["factor"]
    by_name = neutralize(series=f, method="market", data=day["caps"])
    pd.testing.assert_series_equal(by_name, neutralize(f, "market", None, day["caps"]))
    empty = neutralize(f * np.nan, "market", None, day["caps"])
    assert empty.isna().all() and empty.index.equals(f.index)


@pytest.mark.parametrize("method, tags, data", [
    ("industry", None, None),
    ("industry_market", None, "caps"),
    ("market", "tags", None),
    ("style", None, None),
    ("market", None, "not a frame"),
])
def test_missing_inputs_are_type_errors(day, method, tags, data):
    with pytest.raises(TypeError):
        neutralize(day["factor"], method, day.get(tags) if tags else None,
                   day.get(data, data) if data else None)
