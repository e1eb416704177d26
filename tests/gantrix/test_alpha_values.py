"""Alpha values through the engine on the sample market."""
import warnings

import numpy as np
import pandas as pd
import pytest
import wexmoor

import zorbel.gantrix as g
from alpha_twins import TWINS, Market, Traded
from market import lookback_start
from zorbel.engine_v2 import execute_factor

# Requests here hold an id the client does not know on purpose; its warning is checked apart.
pytestmark = pytest.mark.filterwarnings("ignore:the data client does not know these order book ids")

START, END = "2020-01-01", "2020-12-31"
TWIN_ROWS = [1, 3, 4, 9, 21, 48, 57, 83, 84, 101]


def compute(factor, ids, start=START, end=END):
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore", RuntimeWarning)  # zero ranges and constant windows
        return execute_factor(factor, ids, start, end)


@pytest.fixture(scope="module")
def everyone():
    return list(wexmoor.all_instruments("CS").order_book_id)


@pytest.fixture(scope="module")
def members():
    days = wexmoor.index_components("000300.XSHG", start_date=START, end_date=END)
    return sorted({sid for ids in days.values() for sid in ids})


@pytest.fixture(scope="module")
def without_data():
    listing = wexmoor.all_instruments("CS")
    unlisted = listing.order_book_id[pd.to_datetime(listing.listed_date) > pd.Timestamp(END)]
    return ["999999.XSHE", unlisted.iloc[0]]  # unknown to the client; listed after the range


@pytest.mark.parametrize("k", TWIN_ROWS)
def test_values_equal_a_pandas_transcription(everyone, k):
    factor = g.ALPHA_(k)
    got = compute(factor, everyone)
    market = Market(everyone, lookback_start(factor, START), END)
    with np.errstate(all="ignore"):
        want = TWINS[k](market, Traded(market)).loc[got.index]
    have, ref = got.to_numpy(float), want.to_numpy(float)
    assert np.array_equal(np.isnan(have), np.isnan(ref))
    assert np.isfinite(have).mean() > 0.5
    np.testing.assert_allclose(have, ref, rtol=1e-9, atol=1e-9, equal_nan=True)


# Rows whose value is a comparison, a comparison times -1, or an IF between constants.
VALUE_SETS = {61: {0, 1}, 75: {0, 1}, 79: {0, 1}, 95: {0, 1}, 62: {-1, 0}, 64: {-1, 0}, 65: {-1, 0},
              68: {-1, 0}, 74: {-1, 0}, 81: {-1, 0}, 86: {-1, 0}, 99: {-1, 0}, 21: {-1, 1}, 27: {-1, 1}}


def test_every_alpha_computes_over_the_index_members(members, without_data, capsys):
    ids = members + without_data
    days = pd.DatetimeIndex(wexmoor.get_trading_dates(START, END))
    for k in range(1, 102):
        df = compute(g.ALPHA_(k), ids)
        assert list(df.columns) == ids and df.index.equals(days), k
        values = df[members].to_numpy(float)
        assert np.isfinite(values).any(), k
        assert df[without_data].isna().all().all(), k  # no data: empty, not an error
        if k in VALUE_SETS:
            assert set(np.unique(values[~np.isnan(values)])) <= VALUE_SETS[k], k
    assert capsys.readouterr().out == ""  # computing prints no notice


def test_a_range_without_trading_days_gives_empty_frames(members):
    for k in range(1, 102):
        df = compute(g.ALPHA_(k), members, "2018-01-01", "2018-06-30")  # before the sample's first day
        assert df.shape == (0, len(members)) and list(df.columns) == members, k
