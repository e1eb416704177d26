"""The sample market as the engine sees it, for end-to-end checks against transcriptions.

A stock series is the stock's post-adjusted bars on its traded days (volume above 0); an expression
that lags, windows or smooths loads `shift` + 126 traded days before the start.
"""
import numpy as np
import wexmoor

from zorbel.utils import use_dma


def lookback_start(factor, start):
    if factor.shift > 0 or use_dma(factor):
        return wexmoor.trading_date_offset(start, -factor.shift - 126)
    return start


def traded_bars(ids, start, end, fields=("open", "close", "high", "low", "volume")):
    """Per stock: its traded days' post-adjusted bars, oldest first."""
    df = wexmoor.get_price(ids, start, end, frequency="1d", adjust_type="post_volume",
                           fields=list(fields), expect_df=True)
    out = {}
    for sid, frame in df.groupby(level="order_book_id", sort=False):
        frame = frame.droplevel("order_book_id")
        out[sid] = frame[frame["volume"] > 0]
    return out


def compare_columns(got, factor, per_stock, expected, rtol, label, atol_scale=0.0):
    """Each stock's column of `got` against `expected(bars)`, a Series over the stock's traded days.

    The first `shift` traded days must be empty and the days a stock did not trade stay empty, so
    the NaN positions must agree exactly.  With `atol_scale` the finite values are compared with an
    absolute tolerance of atol_scale times the stock's largest value (for lines that cross zero).
    Returns how many stocks had values to compare.
    """
    checked = 0
    for sid in got.columns:
        column, b = got[sid], per_stock.get(sid)
        if b is None or len(b) <= factor.shift:
            assert column.isna().all(), (label, sid)
            continue
        with np.errstate(all="ignore"):
            want = expected(b).astype(float)
        want.iloc[:factor.shift] = np.nan
        have, ref = column.to_numpy(float), want.reindex(column.index).to_numpy(float)
        assert np.array_equal(np.isnan(have), np.isnan(ref)), (label, sid)
        finite = np.isfinite(ref)
        message = "{} {}".format(label, sid)
        if atol_scale:
            if finite.any():
                scale = np.abs(ref[finite]).max()
                np.testing.assert_allclose(have[finite], ref[finite], rtol=rtol, atol=atol_scale * scale,
                                           err_msg=message)
        else:
            np.testing.assert_allclose(have, ref, rtol=rtol, atol=0, equal_nan=True, err_msg=message)
        checked += bool(finite.any())
    return checked
