"""Slow pandas/numpy twins of the cross-sectional kernels, written the plain way."""
import numpy as np
import pandas as pd


def finite_only(df):
    return df.where(np.isfinite(df))


def scale(df, to=1):
    return df.divide(finite_only(df).abs().sum(axis=1), axis="index") * to


def demean(df):
    return df.subtract(finite_only(df).mean(axis=1), axis="index")


def zscore(df):
    f = finite_only(df)
    return df.subtract(f.mean(axis=1), axis="index").divide(f.std(axis=1), axis="index")


def quantile(df, bins=5, ascending=True):
    labels = list(range(1, bins + 1))
    if not ascending:
        labels.reverse()
    rows = []
    for _, row in df.iterrows():
        try:
            rows.append(pd.qcut(row, bins, labels).astype(float))
        except ValueError:  # edges not distinct: the date cannot be cut
            rows.append(pd.Series(np.nan, index=row.index))
    return pd.DataFrame(rows, index=df.index, columns=df.columns).astype(float)


def select(df, threshold=50, pct=False, top=True):
    if pct:
        threshold = threshold / 100.0
    ranks = df.rank(axis=1, method="first", pct=pct, ascending=not top)
    return (ranks <= threshold).astype(np.int64)


def group_demean(df, tags):
    """tags: column -> industry (missing: no group)."""
    f = finite_only(df)
    out = pd.DataFrame(np.nan, index=df.index, columns=df.columns)
    for tag in {t for t in tags.values() if t is not None}:
        cols = [c for c in df.columns if tags.get(c) == tag]
        out[cols] = f[cols].subtract(f[cols].mean(axis=1), axis="index")
    return out


def group_fillna(df, tags):
    f = finite_only(df)
    out = f.copy()
    for tag in {t for t in tags.values() if t is not None}:
        cols = [c for c in df.columns if tags.get(c) == tag]
        means = f[cols].mean(axis=1)
        for c in cols:
            out[c] = f[c].fillna(means)
    return out


def regression(Y, *X, add_const=True):
    y_all = Y.to_numpy(float)
    xs = [x.to_numpy(float) for x in X]
    out = np.full(y_all.shape, np.nan)
    for i in range(y_all.shape[0]):
        mask = np.isfinite(y_all[i])
        for x in xs:
            mask &= np.isfinite(x[i])
        if not mask.any():
            continue
        cols = [x[i][mask] for x in xs]
        if add_const:
            cols.append(np.ones(mask.sum()))
        x = np.vstack(cols).T
        y = y_all[i][mask]
        a = np.linalg.pinv(x) @ y
        out[i, mask] = y - x @ a
    return pd.DataFrame(out, index=Y.index, columns=Y.columns)
