"""pandas / numpy / statsmodels transcriptions of the per-date preprocessing, the twins of
zorbel.analysis.winsorize and zorbel.analysis.neutralize (shared with bench/preprocess.py).

winsorize: pandas' mean, sample std, median and clip; percentiles by numpy's nanpercentile (bounds
from the values present).  neutralize: statsmodels' OLS(..., missing='drop') residuals on the
method's design: an intercept for "market" and "style", one 0/1 dummy column per industry for the
industry methods (a missing tag is a column of zeros), the logarithm of market caps with infinite
values as missing.
"""
import warnings

import numpy as np
import pandas as pd
import statsmodels.api as sm


def winsorize_std(s, n=3):
    mean, std = s.mean(), s.std()
    return s.clip(mean - std * n, mean + std * n)


def winsorize_percentile(s, left=0.025, right=0.975):
    if s.count() == 0:
        return s.copy()
    lv, rv = np.nanpercentile(s, [left * 100, right * 100])
    return s.clip(lv, rv)


def winsorize_mad(s, n=3):
    median = s.median()
    median_diff = (s - median).abs().median()
    return s.clip(median - median_diff * n, median + median_diff * n)


WINSORIZE = {"std": winsorize_std, "percentile": winsorize_percentile, "mad": winsorize_mad}


def industry_dummies(index, tags, literal=False):
    """literal: built column by column with DataFrame.apply over the set of tags; else pd.get_dummies."""
    if not literal:
        return pd.get_dummies(tags, dtype=float)
    df = pd.DataFrame(index=index, columns=list(set(tags)))
    return df.apply(lambda col: (tags == col.name).astype(int))


def neutralize(series, method, industry_tag=None, data=None, literal=False):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # rank-deficient designs, logarithms of non-positive caps
        return _neutralize(series, method, industry_tag, data, literal)


def _neutralize(series, method, industry_tag, data, literal):
    if industry_tag is not None:
        industry_tag = industry_tag.reindex(series.index)
    if data is not None:
        data = data.reindex(series.index)
        if method in ("market", "industry_market"):
            data = data.apply(np.log).replace([np.inf, -np.inf], np.nan)
    const = pd.Series(1.0, index=series.index, name="const")

    def dummies():
        return industry_dummies(series.index, industry_tag, literal)

    blocks, hasconst = {
        "market": lambda: ([data, const], None),
        "style": lambda: ([data, const], None),
        "industry": lambda: ([dummies()], False),
        "industry_market": lambda: ([data, dummies()], None),
        "industry_style": lambda: ([data, dummies()], False),
    }[method]()
    design = pd.concat([b for b in blocks if b is not None], axis=1)
    design.columns = range(design.shape[1])
    fit = sm.OLS(series, design.astype(float), missing="drop", hasconst=hasconst).fit()
    return fit.resid.reindex(series.index)
