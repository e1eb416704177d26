"""Date forms accepted by every operation, and malformed dates."""

import datetime as dt

import numpy as np
import pandas as pd
import pytest

import wexmoor
from wexmoor.validators import ensure_date_int

DAY = pd.Timestamp("2020-01-06")


@pytest.mark.parametrize("value", [
    "2020-01-06", "20200106", "2020/1/6", " 2020-01-06 ", "2020-01-06 15:00:00", "2020-01-06T09:30",
    20200106, np.int64(20200106), 20200106.0, dt.date(2020, 1, 6), dt.datetime(2020, 1, 6, 14, 55),
    pd.Timestamp("2020-01-06 10:00"), np.datetime64("2020-01-06"),
])
def test_date_forms(value):
    assert ensure_date_int(value) == 20200106
    assert wexmoor.get_trading_dates(value, value) == [DAY]
    close = wexmoor.get_price("000001.XSHE", value, value, fields="close")
    assert list(close.index) == [DAY]
    assert wexmoor.index_components("000300.XSHG", value) is not None


@pytest.mark.parametrize("value", [
    "2020-13-01", "2020-02-30", "06/01/2020", "yesterday", "", "2020010", 2020016, 20201301,
    20200106.5, True, None, pd.NaT, np.datetime64("NaT"), [20200106],
])
def test_malformed_dates_raise_value_error_naming_them(value):
    with pytest.raises(ValueError, match="invalid .*" + repr(value)[:6].replace("(", r"\(")
                       .replace("[", r"\[").replace(".", r"\.")):
        ensure_date_int(value)


@pytest.mark.parametrize("call", [
    lambda: wexmoor.get_trading_dates("2020-01-01", "2020-99-01"),
    lambda: wexmoor.get_price("000001.XSHE", "bad", "2020-01-10"),
    lambda: wexmoor.get_factor("000001.XSHE", "market_cap", "2020-01-01", "20201399"),
    lambda: wexmoor.get_previous_trading_date("2020-1-32"),
    lambda: wexmoor.index_components("000300.XSHG", "soon"),
    lambda: wexmoor.all_instruments("CS", date=2020),
    lambda: wexmoor.get_style_factor_exposure(["000001.XSHE"], "2020-01-01", object()),
    lambda: wexmoor.client.get_client().execute("get_st_days", ["000001.XSHE"], 2020, 2020),
])
def test_operations_reject_malformed_dates(call):
    with pytest.raises(ValueError, match="invalid"):
        call()


def test_ranges_include_both_ends():
    df = wexmoor.get_price(["000001.XSHE"], 20200106, dt.date(2020, 1, 10), fields="close",
                           expect_df=True)
    assert list(df.index.get_level_values("date")) == list(pd.bdate_range("2020-01-06", "2020-01-10"))
