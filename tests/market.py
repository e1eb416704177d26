"""The sample market as the engine sees it, for end-to-end checks against transcriptions.

A stock series is the stock's post-adjusted bars on its traded days (volume above 0); an expression
that lags, windows or smooths loads `shift` + 126 traded days before the start.
"""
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
