"""Indicators computed by the engine on the sample market, against plain pandas transcriptions of
their formulas.

The stocks are the 000300.XSHG members of the default sample market on its last trading day, over
its last two years.
Each line is computed on its own, so its look-back is its own: `shift` + 126 traded days before the
start when the line has a lag or window or uses the recursive smoothing.  The transcriptions take
each stock's post-adjusted bars from that look-back start, keep its traded days (volume above 0)
and work with pandas' rolling windows and a plain loop for the recursive smoothing.
"""
import os

import numpy as np
import pandas as pd
import pytest

import pandas_twins
import zorbel.indicators as ind

engine = pytest.importorskip("zorbel.engine_v2")
wexmoor = pytest.importorskip("wexmoor")
from market import compare_columns, lookback_start, traded_bars as bars  # noqa: E402

execute_factor = engine.execute_factor


@pytest.fixture(scope="module")
def default_sample():
    """The default sample market (built on first use), in place of the session's tiny one."""
    previous = wexmoor.store.current().path
    previous_env = os.environ.pop(wexmoor.store.ENV_VAR, None)
    wexmoor.reset()
    path = wexmoor.store.current().path  # resolves (and if need be builds) the default sample
    yield path
    if previous_env is not None:
        os.environ[wexmoor.store.ENV_VAR] = previous_env
    wexmoor.init(previous)


@pytest.fixture(scope="module")
def run(default_sample):
    end = wexmoor.get_latest_trading_date()
    start = wexmoor.get_trading_dates(end - pd.DateOffset(years=2), end)[0]
    ids = wexmoor.index_components("000300.XSHG", date=end)
    assert ids, "the sample market has no 000300.XSHG members"
    return start, end, sorted(ids)


CHECKED = [(ind.MACD, pandas_twins.macd), (ind.KDJ, pandas_twins.kdj), (ind.RSI, pandas_twins.rsi),
           (ind.BOLL, pandas_twins.boll), (ind.DMI, pandas_twins.dmi), (ind.CCI, pandas_twins.cci)]


def lines(result):
    return list(result) if isinstance(result, tuple) else [result]


@pytest.mark.parametrize("build, twin", CHECKED, ids=lambda v: getattr(v, "__name__", ""))
def test_agrees_with_pandas(run, build, twin):
    start, end, ids = run
    for i, line in enumerate(lines(build())):
        got = execute_factor(line, ids, start, end)
        assert list(got.columns) == ids
        per_stock = bars(ids, lookback_start(line, start), end)
        checked = compare_columns(got, line, per_stock, lambda b: twin(b)[i], 1e-9,
                                  "{} line {}".format(build.__name__, i), atol_scale=1e-9)
        assert checked > len(ids) // 2


@pytest.mark.filterwarnings("ignore:divide by zero:RuntimeWarning", "ignore:invalid value:RuntimeWarning")
@pytest.mark.parametrize("name", ind.__all__)
def test_every_indicator_computes_on_the_sample(run, name):
    start, end, ids = run
    days = wexmoor.get_trading_dates(start, end)
    for line in lines(getattr(ind, name)()):
        got = execute_factor(line, ids, start, end)
        assert got.shape == (len(days), len(ids)) and list(got.columns) == ids
        assert np.isfinite(got.to_numpy(float)).any(axis=0).mean() > 0.5, name
