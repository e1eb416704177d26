"""Window operators computed by the engine on the sample market, against numpy transcriptions.

A dozen stocks over the sample's last year. Each stock's series is its post-adjusted bars on its
traded days (volume above 0) from the look-back start (`shift` + 126 traded days before the start);
the transcription's value i lands on traded day i + shift, the first `shift` traded days stay
empty, and days the stock did not trade stay empty.
"""
import importlib.util
import pathlib

import numpy as np
import pandas as pd
import pytest

from zorbel import Factor
from zorbel.rolling import CORRELATION, DECAY_LINEAR, MA, TS_RANK

engine = pytest.importorskip("zorbel.engine_v2")
wexmoor = pytest.importorskip("wexmoor")
from market import compare_columns, lookback_start, traded_bars  # noqa: E402

_spec = importlib.util.spec_from_file_location("rolling_reference", pathlib.Path(__file__).with_name("reference.py"))
ref = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ref)

CLOSE, VOLUME = Factor("close"), Factor("volume")


@pytest.fixture(scope="module")
def run():
    try:
        wexmoor.store_path()
    except (ImportError, wexmoor.StoreError) as exc:
        pytest.skip("no sample market: {}".format(exc))
    end = wexmoor.get_latest_trading_date()
    start = wexmoor.get_trading_dates(end - pd.DateOffset(years=1), end)[0]
    ids = sorted(wexmoor.all_instruments("CS").order_book_id)[:12]
    return start, end, ids


def pad(values, shift, index):
    """Window results of one stock laid on its traded days."""
    out = np.full(len(index), np.nan)
    out[shift:] = values
    return pd.Series(out, index=index)


# expression, per-stock transcription (bars -> window values), relative tolerance
CASES = [
    ("TS_RANK(close, 10)", TS_RANK(CLOSE, 10), lambda b: ref.ts_rank(b["close"].to_numpy(), 10), 0),
    ("DECAY_LINEAR(close, 8)", DECAY_LINEAR(CLOSE, 8), lambda b: ref.wma(b["close"].to_numpy(), 8), 1e-12),
    ("CORRELATION(close, volume, 10)", CORRELATION(CLOSE, VOLUME, 10),
     lambda b: ref.correlation(10, b["close"].to_numpy(), b["volume"].to_numpy()), 1e-9),
    # inputs of different shifts: the volume average starts 4 days later; the close is aligned to it
    ("CORRELATION(close, MA(volume, 5), 10)", CORRELATION(CLOSE, MA(VOLUME, 5), 10),
     lambda b: ref.correlation(10, b["close"].to_numpy()[4:], ref.ma(b["volume"].to_numpy(), 5)), 1e-9),
]


@pytest.mark.parametrize("label, factor, transcription, rtol", CASES, ids=[c[0] for c in CASES])
def test_engine_agrees_with_numpy(run, label, factor, transcription, rtol):
    start, end, ids = run
    got = engine.execute_factor(factor, ids, start, end)
    assert list(got.columns) == ids
    bars = traded_bars(ids, lookback_start(factor, start), end)
    checked = compare_columns(got, factor, bars, lambda b: pad(transcription(b), factor.shift, b.index), rtol, label)
    assert checked >= len(ids) // 2
