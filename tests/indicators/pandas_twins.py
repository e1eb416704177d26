"""Plain pandas transcriptions of six indicators, over one stock's traded days.

Each takes the stock's bars (a frame with open, close, high, low and volume, oldest first) and
returns the indicator's lines in field order as Series on the same index.  Windows are pandas'
rolling windows; the recursive smoothing is a plain loop over the documented recurrence.
"""
import numpy as np
import pandas as pd


def dma(x, alpha):
    """y = x on the first valid day, then y = (1 - alpha) * y + alpha * x; a missing x gives a missing
    value that day and leaves y as it was."""
    out = np.full(len(x), np.nan)
    y = None
    for i, v in enumerate(np.asarray(x, dtype=float)):
        if np.isnan(v):
            continue
        y = v if y is None else (1 - alpha) * y + alpha * v
        out[i] = y
    return pd.Series(out, index=x.index)


def ema(x, n):
    return dma(x, 2.0 / (n + 1))


def macd(b):
    c = b["close"]
    diff = ema(c, 12) - ema(c, 26)
    dea = ema(diff, 9)
    return [diff, dea, (diff - dea) * 2]


def kdj(b):
    c, h, lo = b["close"], b["high"], b["low"]
    llv, hhv = lo.rolling(9).min(), h.rolling(9).max()
    rsv = (c - llv) / (hhv - llv) * 100
    k = dma(rsv, 1 / 3)
    d = dma(k, 1 / 3)
    return [k, d, 3 * k - 2 * d]


def rsi(b):
    c = b["close"]
    change = c - c.shift(1)
    return [change.clip(lower=0).rolling(6).mean() / change.abs().rolling(6).mean() * 100]


def boll(b):
    c = b["close"]
    mid = c.rolling(20).mean()
    sd = c.rolling(20).std(ddof=0)
    return [mid + 2 * sd, mid, mid - 2 * sd]


def dmi(b):
    c, h, lo = b["close"], b["high"], b["low"]
    lc = c.shift(1)
    tr = pd.concat([h - lo, (h - lc).abs(), (lo - lc).abs()], axis=1).max(axis=1, skipna=False).rolling(14).sum()
    hd, ld = h - h.shift(1), lo.shift(1) - lo
    dmp = hd.where((hd > 0) & (hd > ld), 0).rolling(14).sum()
    dmm = ld.where((ld > 0) & (ld > hd), 0).rolling(14).sum()
    di1, di2 = dmp * 100 / tr, dmm * 100 / tr
    adx = ((di2 - di1).abs() / (di1 + di2) * 100).rolling(6).mean()
    return [di1, di2, adx, (adx + adx.shift(6)) / 2]


def cci(b):
    typ = (b["high"] + b["low"] + b["close"]) / 3
    mad = typ.rolling(14).apply(lambda w: np.abs(w - w.mean()).mean(), raw=True)
    return [(typ - typ.rolling(14).mean()) / (0.015 * mad)]
