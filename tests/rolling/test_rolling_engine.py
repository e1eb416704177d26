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

import zorbel.indicators as indicators
from zorbel import Factor
from zorbel.cross_sectional import RANK
from zorbel.func import DELTA
from zorbel.rolling import CORRELATION, DECAY_LINEAR, HHV, MA, SUM, TS_ARGMAX, TS_RANK, RollingWindowFactor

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
    # a numpy window is the window of its value (its shift would be numpy's uint8 arithmetic)
    ("MA(close, np.uint8(3))", MA(CLOSE, np.uint8(3)), lambda b: ref.ma(b["close"].to_numpy(), 3), 1e-12),
]


@pytest.mark.parametrize("label, factor, transcription, rtol", CASES, ids=[c[0] for c in CASES])
def test_engine_agrees_with_numpy(run, label, factor, transcription, rtol):
    start, end, ids = run
    got = engine.execute_factor(factor, ids, start, end)
    assert list(got.columns) == ids
    bars = traded_bars(ids, lookback_start(factor, start), end)
    checked = compare_columns(got, factor, bars, lambda b: pad(transcription(b), factor.shift, b.index), rtol, label)
    assert checked >= len(ids) // 2


def test_correlation_of_ranks_held_for_days(run):
    # the 101 alphas correlate ranks throughout; a price rank often holds for days, and such a
    # window has no correlation (it gave values far outside [-1, 1])
    start, end, _ = run
    members = sorted(set().union(*wexmoor.index_components("000300.XSHG", start_date=start, end_date=end).values()))
    opens = RANK(Factor("open"))
    factor = CORRELATION(opens, RANK(VOLUME), 10)
    got = engine.execute_factor(factor, members, start, end, universe="000300.XSHG")
    values = got.to_numpy()
    assert np.isfinite(values).any() and not np.isinf(values).any()
    assert (np.abs(values[np.isfinite(values)]) <= 1 + 1e-12).all()
    loaded = lookback_start(factor, start)
    ranks = engine.execute_factor(opens, members, loaded, end, universe="000300.XSHG")
    held = 0
    for sid, bars in traded_bars(members, loaded, end).items():
        windows = np.lib.stride_tricks.sliding_window_view(ranks[sid].reindex(bars.index).to_numpy(), 10)
        constant = (windows == windows[:, :1]).all(axis=1)
        days = bars.index[9:][constant]
        days = days[days >= start]
        assert got.loc[days, sid].isna().all(), sid
        held += len(days)
    assert held > 0


REFUSED = [
    ("MA(close, 2.5)", lambda: MA(CLOSE, 2.5), "window must be an integer, got float 2.5"),
    ("MA(close, nan)", lambda: MA(CLOSE, float("nan")), "window must be an integer, got float nan"),
    ("MA(close, np.float64(3.0)) + 1", lambda: MA(CLOSE, np.float64(3.0)) + 1,
     "window must be an integer, got float64 3.0"),
    ("RANK(MA(close, inf))", lambda: RANK(MA(CLOSE, float("inf"))), "window must be an integer, got float inf"),
    ("RSI(2.5)", lambda: indicators.RSI(2.5), "window must be an integer, got float 2.5"),
    # a window that takes no part in the shift's arithmetic: the node prints it as a number
    # (ma(Factor('close'), 5)), so the message names the operator and the window as given
    ("MA(close, '5')", lambda: MA(CLOSE, "5"), "MA: window must be an integer, got str '5'"),
    ("HHV(close, None)", lambda: HHV(CLOSE, None), "TS_MAX: window must be an integer, got NoneType None"),
    ("TS_ARGMAX(close, '3')", lambda: TS_ARGMAX(CLOSE, "3"), "TS_ARGMAX: n must be an integer, got str '3'"),
    ("RANK(SUM(close, '2'))", lambda: RANK(SUM(CLOSE, "2")), "SUM: window must be an integer, got str '2'"),
    ("own kernel", lambda: RollingWindowFactor(np.nansum, "4", CLOSE), "nansum: window must be an integer, got str '4'"),
]


@pytest.mark.parametrize("label, build, message", REFUSED, ids=[c[0] for c in REFUSED])
def test_windows_the_kernels_refuse(run, label, build, message):
    # the shift of such a node counts no days: every stock is evaluated, so the kernel meets the window
    start, end, ids = run
    with pytest.raises(TypeError) as err:
        engine.execute_factor(build(), ids, start, end)
    assert str(err.value) == message


def test_a_text_window_is_kept_and_printed_as_given():
    node = MA(CLOSE, "5")
    assert repr(node) == "ma(Factor('close'), 5)" and node._window == "5"


LONGER_THAN_HISTORY = [
    ("MA(close, 2**70) + 1", lambda: MA(CLOSE, 2 ** 70) + 1),
    ("DELTA(close, 2**63)", lambda: DELTA(CLOSE, 2 ** 63)),
]


@pytest.mark.parametrize("label, build", LONGER_THAN_HISTORY, ids=[c[0] for c in LONGER_THAN_HISTORY])
def test_windows_longer_than_any_history(run, label, build):
    start, end, ids = run
    got = engine.execute_factor(build(), ids, start, end)
    assert list(got.columns) == ids and len(got) > 200 and got.isna().all().all()
