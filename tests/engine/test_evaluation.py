"""Expression evaluation inside a hand-built context: placement on traded days, shifts, numbers,
ExprCall forms, dependencies, fixed and cross-sectional factors, and the shape checks on what an
expression evaluates to."""
import collections

import numpy as np
import pandas as pd
import pytest

from engine_context import FrameVantry, counting, days
from zorbel import FIX, Factor
from zorbel.cross_sectional import CombinedCrossSectionalFactor, UnaryCrossSectionalFactor
from zorbel.engine_v2.brumex import _exec_expr, _exec_factor, _exec_fixed
from zorbel.func import REF
from zorbel.interface import UnaryCombinedFactor

CLOSE, OPEN = Factor("close"), Factor("open")
IDS = ["A", "B", "C", "D"]


def market():
    index = days(8)
    volume = pd.DataFrame({
        "A": [5, 5, 5, 5, 5, 5, 5, 5],
        "B": [0, 5, 0, 0, 5, 5, np.nan, 5],  # traded on 1, 4, 5, 7
        "D": [0, 0, 0, 5, 0, 0, 0, 5],       # two traded days; C has no volume column at all
    }, index=index, dtype=float)
    rng = np.random.default_rng(7)
    close = pd.DataFrame(rng.normal(10, 1, (8, 3)), index=index, columns=["A", "B", "D"])
    opn = close - 0.5
    return volume, {CLOSE: close, OPEN: opn}


def context(mask=None):
    volume, tables = market()
    return FrameVantry(volume, tables, mask)


def on_traded_days(values, volume, ids):
    """The twin: each stock's values on its traded days, NaN elsewhere and for unknown stocks."""
    return values.where(volume > 0).reindex(columns=ids).astype(float)


def test_leaf_fills_traded_days_only():
    v = context()
    got = _exec_factor(CLOSE, IDS, v)
    want = on_traded_days(v._context[CLOSE], v._volume, IDS)
    pd.testing.assert_frame_equal(got, want)
    assert list(got.columns) == IDS and got.index.equals(v.index)


def test_stock_listed_twice_gets_two_columns():
    got = _exec_factor(CLOSE, ["B", "A", "B"], context())
    assert list(got.columns) == ["B", "A", "B"]
    np.testing.assert_array_equal(got.iloc[:, 0].to_numpy(), got.iloc[:, 2].to_numpy())


@pytest.mark.parametrize("lag", [1, 2])
def test_lag_lands_on_the_last_traded_days(lag):
    v = context()
    got = _exec_factor(REF(CLOSE, lag), IDS, v)
    close, volume = v._context[CLOSE], v._volume
    for ob in ["A", "B", "D"]:
        traded = close[ob][volume[ob] > 0]
        want = pd.Series(np.nan, index=v.index)
        if len(traded) > lag:  # D has 2 traded days: one value at lag 1, none at lag 2
            want[traded.index[lag:]] = traded.to_numpy()[:-lag]
        np.testing.assert_array_equal(got[ob].to_numpy(), want.to_numpy())
    assert got["C"].isna().all()


def test_number_fills_the_whole_column_unless_too_few_traded_days():
    constant = UnaryCombinedFactor(lambda s: 2.5, REF(CLOSE, 2))  # shift 2: D's two days are not enough
    got = _exec_factor(constant, IDS, context())
    assert (got["A"] == 2.5).all() and (got["B"] == 2.5).all()  # non-traded days included
    assert got["C"].isna().all() and got["D"].isna().all()


@pytest.mark.parametrize("kernel, message", [
    (lambda s: np.concatenate([s, s]), "evaluated to 16 values for 8 traded days of A"),
    (lambda s: np.vstack([s, s]), "evaluated to an array of 2 dimensions"),
    (lambda s: np.array(1.0), "evaluated to an array of 0 dimensions"),
], ids=["too-long", "2-d", "0-d"])
def test_series_that_cannot_be_placed_raises_naming_the_factor(kernel, message):
    node = UnaryCombinedFactor(kernel, CLOSE)
    with pytest.raises(ValueError) as e:
        _exec_factor(node, ["A"], context())
    assert repr(node) in str(e.value) and message in str(e.value)


@pytest.mark.parametrize("kernel", [lambda s: "text", lambda s: ["x"] * len(s)], ids=["str", "list-of-str"])
def test_value_that_is_no_number_raises_numpys_value_error(kernel):
    with pytest.raises(ValueError, match="could not convert string to float"):
        _exec_factor(UnaryCombinedFactor(kernel, CLOSE), ["A"], context())


def test_empty_series_leaves_the_column_nan_and_short_series_fill_the_last_days():
    v = context()
    empty = _exec_factor(UnaryCombinedFactor(lambda s: s[:0], CLOSE), IDS, v)
    assert empty.isna().all().all()
    last_two = _exec_factor(UnaryCombinedFactor(lambda s: s[-2:][::-1], CLOSE), ["B"], v)["B"]
    b = v._context[CLOSE]["B"]
    assert last_two.notna().sum() == 2
    assert last_two.iloc[5] == b.iloc[7] and last_two.iloc[7] == b.iloc[5]  # reversed view read right


def test_pandas_and_bool_series_are_placed_as_floats():
    v = context()
    as_series = _exec_factor(UnaryCombinedFactor(lambda s: pd.Series(s, index=np.arange(len(s))[::-1]), CLOSE),
                             ["B"], v)
    pd.testing.assert_frame_equal(as_series, _exec_factor(CLOSE, ["B"], v))
    flags = _exec_factor(CLOSE > OPEN, ["A"], v)["A"]
    assert flags.dtype == float and (flags == 1.0).all()


def test_expr_forms():
    v = context()
    assert _exec_expr(3, "A", v) == 3
    assert _exec_expr(np.float32(1.5), "A", v) == 1.5
    as_list = [np.add, (1, 2)]
    assert _exec_expr(as_list, "A", v) is as_list  # a list is not an ExprCall
    assert _exec_expr("text", "A", v) == "text"
    assert _exec_expr((np.add, (1, (np.multiply, (2, 3)))), "A", v) == 7
    Call = collections.namedtuple("Call", "func args")
    assert _exec_expr(Call(np.subtract, (5, 2)), "A", v) == 3  # a tuple subclass is an ExprCall
    with pytest.raises(ValueError, match="too many values to unpack"):
        _exec_expr((np.add, (1, 2), 3), "A", v)
    with pytest.raises(ValueError, match="not enough values to unpack"):
        _exec_expr((np.add,), "A", v)
    np.testing.assert_array_equal(_exec_expr(CLOSE, "D", v), v._context[CLOSE]["D"].to_numpy()[[3, 7]])


def demean_rows(df):
    return df.sub(df.mean(axis=1), axis=0)


def test_dependency_used_twice_is_computed_once_and_equal_looking_ones_apart():
    kernel, calls = counting(demean_rows)
    node = UnaryCrossSectionalFactor(kernel, CLOSE)
    v = context()
    _exec_factor(node - node * 2, IDS, v)
    assert len(calls) == 1
    twin = UnaryCrossSectionalFactor(kernel, CLOSE)
    _exec_factor(node + twin, IDS, context())
    assert len(calls) == 3


def test_cross_sectional_sees_the_universe_mask_but_stock_evaluation_does_not():
    v0 = context()
    mask = pd.DataFrame(True, index=v0.index, columns=["A", "B", "D"])
    mask.loc[v0.index[4], "A"] = False
    del mask["D"]  # a stock the mask does not cover is outside the universe
    kernel, calls = counting(lambda df: df)
    kernel.__name__ = "identity"
    node = UnaryCrossSectionalFactor(kernel, CLOSE)
    v = context(mask)
    top = _exec_factor(node, IDS, v)
    seen = calls[0][0]
    assert np.isnan(seen.loc[v.index[4], "A"]) and seen["D"].isna().all()
    assert top is seen  # a cross-sectional factor at the top returns the kernel's frame
    per_stock = _exec_factor(node + CLOSE * 0, IDS, v)  # reads the masked frame through the node
    plain = _exec_factor(CLOSE, IDS, v)
    assert not np.isnan(plain.loc[v.index[4], "A"]) and np.isnan(per_stock.loc[v.index[4], "A"])


def test_combined_cross_sectional_receives_frames_in_order():
    kernel, calls = counting(lambda a, b: a - b)
    kernel.__name__ = "diff"
    v = context()
    got = _exec_factor(CombinedCrossSectionalFactor(kernel, CLOSE, OPEN), IDS, v)
    want = on_traded_days(v._context[CLOSE] * 0 + 0.5, v._volume, IDS)
    pd.testing.assert_frame_equal(got, want)
    assert [list(f.columns) for f in calls[0]] == [IDS, IDS]


def test_fixed_factor_gives_every_stock_the_fixed_stocks_values():
    v = context()
    close, volume = v._context[CLOSE], v._volume
    for ids in (IDS, ["B", "C", "D"]):  # B is fixed whether or not it is requested
        got = _exec_factor(FIX(CLOSE, "B"), ids, v)
        b_on_day = close["B"].where(volume["B"] > 0)
        want = pd.DataFrame({ob: b_on_day for ob in ids}).where(volume.reindex(columns=ids) > 0)
        pd.testing.assert_frame_equal(got, want.astype(float), check_names=False, check_freq=False)


def test_fixed_factor_over_a_lag_leaves_each_stocks_first_days_nan():
    v = context()
    got = _exec_factor(FIX(REF(CLOSE, 2), "A"), ["A", "B"], v)
    a = v._context[CLOSE]["A"].to_numpy()
    fixed = np.r_[np.nan, np.nan, a[:-2]]  # A's lagged close on each day
    np.testing.assert_array_equal(got["A"].to_numpy(), fixed)
    # B trades on days 1, 4, 5, 7: its first two traded days are dropped, the others take A's
    # lagged value of the same day.
    want_b = np.full(8, np.nan)
    want_b[[5, 7]] = fixed[[5, 7]]
    np.testing.assert_array_equal(got["B"].to_numpy(), want_b)


def test_fixed_factor_over_cross_sectional_stores_a_float_array_over_the_days():
    v = context()
    node = FIX(UnaryCrossSectionalFactor(demean_rows, CLOSE), "D")
    stored = _exec_fixed(node, ["A", "B"], v)  # D is not requested: the node is computed with it
    assert type(stored) is np.ndarray and stored.dtype == float and stored.shape == (v.ndays,)
    close = v._context[CLOSE].where(v._volume > 0)[["A", "B", "D"]]
    np.testing.assert_allclose(stored, demean_rows(close)["D"].to_numpy())
    # Used in an expression, it is read on each stock's traded days by position.
    got = _exec_factor(node - CLOSE, ["A", "B"], v)
    expect_b = pd.Series(stored, index=v.index) - close["B"]
    np.testing.assert_allclose(got["B"].to_numpy(), expect_b.to_numpy())


def test_fixed_factor_over_an_expression_with_a_cross_sectional_part():
    kernel, calls = counting(demean_rows)
    v = context()
    node = FIX(UnaryCrossSectionalFactor(kernel, CLOSE) * 2, "A")
    got = _exec_factor(node, ["B"], v)
    # Computed with the fixed stock for its values, then again over the requested stocks, so that
    # what the expression itself reads of the node never holds the fixed stock.
    assert [list(c[0].columns) for c in calls] == [["B", "A"], ["B"]]
    assert got["B"].notna().sum() == 4



@pytest.mark.parametrize("nested", [False, True], ids=["beside", "below-a-cross-sectional-factor"])
def test_shared_cross_sectional_factor_in_and_outside_a_fixed_factor_over_an_unrequested_stock(nested):
    # The fixed factor computes `node` over A, B and D; the expression's own `node` is over the
    # requested stocks only, whichever dependency is computed first.
    v = context()
    close = v._context[CLOSE].where(v._volume > 0)
    identity = counting(lambda df: df)[0]
    for trial in range(8):
        node = UnaryCrossSectionalFactor(demean_rows, CLOSE)
        fixed = FIX(node * 1, "D")
        other = UnaryCrossSectionalFactor(identity, fixed) if nested else fixed
        got = _exec_factor(node + other * 0, ["A", "B"], v)
        fixed_values = demean_rows(close)["D"].to_numpy()
        np.testing.assert_allclose(_exec_fixed(fixed, ["A", "B"], v), fixed_values)
        want = demean_rows(close[["A", "B"]]) + 0 * fixed_values[:, None]
        pd.testing.assert_frame_equal(got, want.astype(float), check_freq=False)
