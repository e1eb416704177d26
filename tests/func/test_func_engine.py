"""zorbel.func operators computed by the engine on the sample market, against pandas transcriptions.

A few stocks over the sample's last year.  Each expression is computed on its own, so its look-back
is its own (`shift` + 126 traded days before the start when it lags or smooths).  The
transcriptions take each stock's post-adjusted bars from that look-back start and keep its traded
days (volume above 0), as the engine's stock series do.
"""
import numpy as np
import pandas as pd
import pytest

import func_twins as twins
from zorbel import Factor
from zorbel.func import CROSS, DELTA, DMA, EMA_CN, IF, PCT_CHANGE, TS_FILLNA

engine = pytest.importorskip("zorbel.engine_v2")
wexmoor = pytest.importorskip("wexmoor")
from market import compare_columns, lookback_start, traded_bars  # noqa: E402

CLOSE, OPEN = Factor("close"), Factor("open")
UP_CLOSE = IF(CLOSE > OPEN, CLOSE, np.nan)  # the close on up days, missing on the others


@pytest.fixture(scope="module")
def run():
    try:
        wexmoor.store_path()  # resolves the store, building the default sample market on first use
    except (ImportError, wexmoor.StoreError) as exc:
        pytest.skip("no sample market: {}".format(exc))
    end = wexmoor.get_latest_trading_date()
    start = wexmoor.get_trading_dates(end - pd.DateOffset(years=1), end)[0]
    ids = sorted(wexmoor.index_components("000300.XSHG", date=end))[:12]
    assert ids, "the sample market has no 000300.XSHG members"
    return start, end, ids


def fill_mean(x, n):
    means = x.rolling(n, min_periods=1).mean()
    means.iloc[:n - 1] = np.nan  # the first n - 1 days of a stock series have no full window
    return x.fillna(means)


def up_close(b):
    return b["close"].where(b["close"] > b["open"])


def ewm_reference(b):
    return b["close"].ewm(alpha=2 / 13, adjust=False).mean()


# expression -> per-stock transcription over the stock's traded bars; relative tolerance
CASES = [
    ("EMA_CN(close, 12)", EMA_CN(CLOSE, 12), ewm_reference, 1e-12),
    ("DELTA(close, 3)", DELTA(CLOSE, 3), lambda b: b["close"] - b["close"].shift(3), 1e-12),
    ("PCT_CHANGE(close, 5)", PCT_CHANGE(CLOSE, 5), lambda b: b["close"] / b["close"].shift(5) - 1, 1e-12),
    ("CROSS(close, open)", CROSS(CLOSE, OPEN),
     lambda b: ((b["close"] > b["open"]) & (b["close"].shift(1) <= b["open"].shift(1))).astype(float), 0),
    ("TS_FILLNA value", TS_FILLNA(UP_CLOSE, 0.0), lambda b: up_close(b).fillna(0.0), 0),
    ("TS_FILLNA forward", TS_FILLNA(UP_CLOSE, 2, "forward"), lambda b: up_close(b).ffill(limit=2), 0),
    ("TS_FILLNA MA", TS_FILLNA(UP_CLOSE, 3, "MA"), lambda b: fill_mean(up_close(b), 3), 1e-12),
    ("DMA with missing days", DMA(UP_CLOSE, 0.3),
     lambda b: pd.Series(twins.dma(up_close(b).to_numpy(), 0.3), index=b.index), 1e-12),
]


@pytest.mark.filterwarnings("ignore:Mean of empty slice")  # MA windows without any value
@pytest.mark.parametrize("label, factor, transcription, rtol", CASES, ids=[c[0] for c in CASES])
def test_engine_agrees_with_pandas(run, label, factor, transcription, rtol):
    start, end, ids = run
    got = engine.execute_factor(factor, ids, start, end)
    assert list(got.columns) == ids
    per_stock = traded_bars(ids, lookback_start(factor, start), end)
    checked = compare_columns(got, factor, per_stock, transcription, rtol, label)
    assert checked >= len(ids) // 2
