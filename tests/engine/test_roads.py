"""The engine's two roads give the same frames.

Data: a client that keeps date-by-stock tables (wexmoor's ``get_price.tables``, ``get_factor.tables``)
serves them to the context directly; any other client (here wexmoor behind plain wrappers, which
offer no tables) is asked for long frames."""
import numpy as np
import pandas as pd
import pytest
import wexmoor

from zorbel import FIX, Factor
from zorbel.cross_sectional import RANK
from zorbel.engine_v2 import execute_factor
from zorbel.engine_v2.vantry import ThreadingVantry
from zorbel.func import REF
from zorbel.rolling import MA

CLOSE, VOLUME, PE = Factor("close"), Factor("volume"), Factor("pe_ratio")
NEW_LISTING, DELISTED, UNKNOWN = "002430.XSHE", "600430.XSHG", "999999.XSHE"


def all_stocks():
    return list(wexmoor.all_instruments("CS").order_book_id)


@pytest.fixture
def long_frames(monkeypatch):
    """wexmoor behind plain wrappers: the same answers, no table road; records the calls."""
    calls = []

    def wrap(name):
        real = getattr(wexmoor, name)

        def call(*args, **kwargs):
            calls.append(name)
            return real(*args, **kwargs)
        monkeypatch.setattr(wexmoor, name, call)
    for name in ("get_price", "get_factor"):
        wrap(name)
    return calls


def assert_same_frame(got, want):
    assert got.index.equals(want.index) and list(got.columns) == list(want.columns)
    assert (got.dtypes == want.dtypes).all()
    assert np.array_equal(got.to_numpy(), want.to_numpy(), equal_nan=True)


DATA_CASES = [
    (CLOSE, None),
    (Factor("close_unadjusted") / CLOSE + Factor("num_trades"), None),
    (PE * CLOSE + Factor("market_cap"), None),
    (REF(Factor("revenue"), 2) - MA(VOLUME, 5), None),
    (FIX(CLOSE, "000001.XSHE") - CLOSE, None),
    (RANK(CLOSE / Factor("open")), "all"),
    (RANK(PE), "000300.XSHG"),
]


@pytest.mark.parametrize("factor, universe", DATA_CASES)
def test_tables_and_long_frames_give_the_same_frame(long_frames, factor, universe):
    ids = all_stocks()[:25] + [UNKNOWN, NEW_LISTING]
    with pytest.MonkeyPatch.context() as m:  # the client's own functions, with their tables
        m.setattr(wexmoor, "get_price", wexmoor.api.get_price)
        m.setattr(wexmoor, "get_factor", wexmoor.api.get_factor)
        tables = execute_factor(factor, ids, "2019-09-01", "2020-08-31", universe=universe)
    assert long_frames == []
    frames = execute_factor(factor, ids, "2019-09-01", "2020-08-31", universe=universe)
    assert "get_price" in long_frames
    assert_same_frame(tables, frames)


def test_the_context_reads_the_clients_tables_in_place():
    ids = [DELISTED, "000001.XSHE"]
    v = ThreadingVantry([CLOSE, PE], ids, pd.Timestamp("2020-01-02"), pd.Timestamp("2020-06-30"))
    kept = wexmoor.get_price.tables(all_stocks(), None, None, fields=["close"], adjust_type="post_volume")
    reader, columns = v._readers[CLOSE]
    assert np.shares_memory(reader, kept.tables["close"]) and list(columns) == ids
    got = v.get_factor_value(CLOSE, DELISTED)
    want = wexmoor.get_price(DELISTED, "2020-01-02", "2020-06-30", fields=["close", "volume"],
                             adjust_type="post_volume")
    np.testing.assert_array_equal(got, want.close[want.volume > 0].to_numpy())
    pe = v.get_factor_value(PE, "000001.XSHE")
    assert len(pe) == v.get_mask_for("000001.XSHE").sum()
    kept = wexmoor.get_factor.tables(ids, "pe_ratio", None, None)
    assert np.shares_memory(v._readers[PE][0], kept.tables["pe_ratio"])
