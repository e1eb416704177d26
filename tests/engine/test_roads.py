"""The engine's two roads give the same frames.

Data: a client that keeps date-by-stock tables (wexmoor's ``get_price.tables``, ``get_factor.tables``)
serves them to the context directly; any other client (here wexmoor behind plain wrappers, which
offer no tables) is asked for long frames."""
import contextlib
import io
import os
import warnings

import numpy as np
import pandas as pd
import pytest
import wexmoor

from zorbel import FIX, Factor
from zorbel.cross_sectional import BOTTOM, RANK, TOP
from zorbel.engine_v2 import execute_factor
from zorbel.engine_v2.vantry import ThreadingVantry
from zorbel.func import (AS_FLOAT, CROSS, DELTA, DMA, EQUAL, EXP, FMAX, FMIN, IF, LOG, MAX, MIN, REF, SIGN, SMA_CN,
                         TS_FILLNA)
from zorbel.interface import AbstractFactor, BinaryCombinedFactor, CombinedFactor, UnaryCombinedFactor, shift
from zorbel.rolling import (COUNT, EMA, MA, PRODUCT, SLOPE, SUM, TS_KURT, TS_MAX, TS_MIN, TS_RANK, TS_REGRESSION,
                            TS_SKEW, TS_ZSCORE, VAR)
from zorbel.utils import FixShift

from random_exprs import Interpreted, Table, on_one_processor

# Requests here hold an id the client does not know on purpose; its warning is checked apart.
pytestmark = pytest.mark.filterwarnings("ignore:the data client does not know these order book ids")

CLOSE, VOLUME, PE = Factor("close"), Factor("volume"), Factor("pe_ratio")
NEW_LISTING, DELISTED, UNKNOWN = "002430.XSHE", "600430.XSHG", "999999.XSHE"


def all_stocks():
    return list(wexmoor.all_instruments("CS").order_book_id)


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
def test_tables_and_long_frames_give_the_same_frame(spy, factor, universe):
    # spy: wexmoor behind plain wrappers, the same answers without tables
    ids = all_stocks()[:25] + [UNKNOWN, NEW_LISTING]
    with pytest.MonkeyPatch.context() as m:  # the client's own functions, with their tables
        m.setattr(wexmoor, "get_price", wexmoor.api.get_price)
        m.setattr(wexmoor, "get_factor", wexmoor.api.get_factor)
        tables = execute_factor(factor, ids, "2019-09-01", "2020-08-31", universe=universe)
    assert not {"get_price", "get_factor"} & {c[0] for c in spy}
    frames = execute_factor(factor, ids, "2019-09-01", "2020-08-31", universe=universe)
    assert "get_price" in {c[0] for c in spy}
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


# ---------------------------------------------------------------- evaluation
#
# A context class whose reads go through its own members (Interpreted) is read the interpreter's
# way.  Together with a client without tables that is the whole of the earlier road.

def computed(factor, ids, start, end, universe=None, vantry_class=None):
    """The frame and every warning on the way: (category, text, file, line) in order."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        frame = execute_factor(factor, ids, start, end, universe=universe, vantry_class=vantry_class)
    return frame, [(w.category, str(w.message), w.filename, w.lineno) for w in caught]


class Watched(ThreadingVantry):
    """The default context, remembering its instances (the plan reads it in place)."""
    built = []

    def __init__(self, *args, **kwargs):
        Watched.built.append(self)
        super().__init__(*args, **kwargs)


def interpreted_reads():
    """How many contexts of the plan's runs so far were read through get_mask_for (and so
    get_factor_value): the interpreter's way."""
    return sum(v._mask_ob is not None for v in Watched.built)


def both_roads(factor, ids, start="2020-01-01", end="2020-12-31", universe=None):
    """The plan's frame and warnings, and the earlier road's (long frames, interpreted)."""
    planned = computed(factor, ids, start, end, universe, vantry_class=Watched)
    with pytest.MonkeyPatch.context() as m:
        for name in ("get_price", "get_factor"):
            real = getattr(wexmoor, name)
            m.setattr(wexmoor, name, lambda *a, _real=real, **k: _real(*a, **k))
        earlier = computed(factor, ids, start, end, universe, vantry_class=Interpreted)
    return planned, earlier


def assert_same_road(factor, ids, **kwargs):
    (frame, caught), (want, want_caught) = both_roads(factor, ids, **kwargs)
    assert_same_frame(frame, want)
    assert caught == want_caught
    return frame


@pytest.fixture(scope="module")
def stocks():
    return all_stocks() + [UNKNOWN]


def test_every_alpha_takes_the_same_values_and_warnings_on_both_roads(stocks, capsys):
    with contextlib.redirect_stdout(io.StringIO()):
        import zorbel.gantrix as gantrix
    Watched.built = []
    for k in range(1, 102):
        assert_same_road(gantrix.ALPHA_(k), stocks)
    assert len(Watched.built) == 101 and interpreted_reads() == 0  # every node compiled


def test_every_indicator_line_takes_the_same_values_on_both_roads(stocks):
    import zorbel.indicators as ind
    Watched.built = []
    for name in ind.__all__:
        result = getattr(ind, name)()
        for line in (result if isinstance(result, tuple) else [result]):
            assert_same_road(line, stocks)
    assert interpreted_reads() == 0


UP = CLOSE > REF(CLOSE, 1)
KERNELS = {
    "ema-zscore-skew-kurt": EMA(CLOSE, 9) + TS_ZSCORE(CLOSE, 7) - TS_SKEW(CLOSE, 6) * TS_KURT(VOLUME, 8),
    "var-slope-regression": VAR(CLOSE, 5) + SLOPE(CLOSE, 6) + TS_REGRESSION(CLOSE, VOLUME, 7),
    "bool-windows": SUM(UP, 5) + TS_MAX(UP, 4) - TS_MIN(UP, 3) + PRODUCT(UP, 2) + COUNT(UP, 5),
    "int-windows": TS_MAX(COUNT(UP, 4), 3) * SUM(COUNT(UP, 3), 2) + TS_RANK(COUNT(UP, 5), 4),
    "fills": TS_FILLNA(Factor("revenue"), 0.5) + TS_FILLNA(CLOSE / (VOLUME > 1e7), 3, "forward")
             + TS_FILLNA(CLOSE / (VOLUME > 1e7), 4, "MA"),
    "cross-levels": CROSS(CLOSE, MA(CLOSE, 5)) + CROSS(CLOSE, 10) * 2 + CROSS(9.5, Factor("open")),
    "dma": DMA(CLOSE, 0.2) + DMA(CLOSE, MA(VOLUME, 3) / (MA(VOLUME, 3) + 1e6)) + SMA_CN(CLOSE, 5, 2),
    "as-float-if-equal": AS_FLOAT(UP) + IF(UP, VOLUME, 0) + IF(UP, 1, CLOSE > 9) + EQUAL(SIGN(DELTA(CLOSE, 1)), 1)
                         + UnaryCombinedFactor(np.where, UP, True, False)  # bools as a function's arguments
                         + UnaryCombinedFactor(np.logical_xor, UP, True),
    "min-max-exp": FMIN(CLOSE, Factor("open")) + FMAX(LOG(CLOSE), 2) - MIN(CLOSE, 9) + EXP(CLOSE / -100)
                   + MAX(np.float32(9.5), CLOSE),
    "fixed-and-user-leaves": FIX(MA(CLOSE, 3), "000001.XSHE") + Table("grid", lambda g: g * 0.5) * CLOSE
                             + Table("ints", lambda g: g % 7) + FIX(RANK(CLOSE), "000097.XSHE"),
}


@pytest.mark.parametrize("factor", list(KERNELS.values()), ids=list(KERNELS))
def test_each_kernel_takes_the_same_values_on_both_roads(stocks, factor):
    frame = assert_same_road(factor, stocks)
    assert np.isfinite(frame.to_numpy()).any()


@pytest.mark.parametrize("universe", ["all", "000300.XSHG"])
def test_a_universe_gives_the_same_frames_on_both_roads(stocks, universe):
    assert_same_road(RANK(MA(CLOSE, 5)) - RANK(TS_RANK(VOLUME, 3)), stocks, universe=universe)


def user_function_nodes():
    def spread(a, b):  # a user's function: called from Python with each stock's arrays
        assert type(a) is np.ndarray and type(b) is np.ndarray
        return a - b.mean()

    def clipped(x, level):
        return np.minimum(x, level)
    return [
        CombinedFactor(spread, CLOSE, MA(CLOSE, 5)),
        MA(UnaryCombinedFactor(clipped, CLOSE / Factor("open"), 1.0), 3) * 2,
        RANK(CombinedFactor(spread, VOLUME, REF(CLOSE, 2))) + TS_RANK(CLOSE, 4),
        UnaryCombinedFactor(lambda s: pd.Series(s).rolling(3).mean().to_numpy(), CLOSE) - CLOSE,
    ]


@pytest.mark.parametrize("factor", user_function_nodes(), ids=["two-inputs", "under-kernels", "in-rank", "pandas"])
def test_user_functions_take_the_same_values_on_both_roads(stocks, factor):
    assert_same_road(factor, stocks)


def test_a_shared_user_function_node_is_called_once_a_stock_in_stock_order(stocks):
    seen = []

    def record(s):
        seen.append(len(s))
        return s * 2
    node = UnaryCombinedFactor(record, MA(CLOSE, 3))
    both_roads(node, stocks[:6], start="2020-06-01", end="2020-06-30")
    alone, seen[:] = list(seen), []
    # Reached three times (two parents, one of them twice), computed once a stock on each road.
    (frame, _), (want, _) = both_roads(node + node * node, stocks[:6], start="2020-06-01", end="2020-06-30")
    assert seen == alone and alone[:len(alone) // 2] == alone[len(alone) // 2:] and alone
    assert_same_frame(frame, want)


# ---------------------------------------------------------------- warnings and errors

FLOATING = [
    CLOSE / (Factor("high") - Factor("low")) - LOG(Factor("open") - Factor("close")),
    MA(LOG(CLOSE - MA(CLOSE, 5)), 3) ** 0.5,
]


@pytest.mark.parametrize("factor", FLOATING, ids=["division", "log-power"])
@pytest.mark.parametrize("settings, warned", [
    (dict(all="warn"), {"divide by zero", "invalid value"}),
    (dict(divide="ignore", invalid="warn", under="raise"), {"invalid value"}),
    (dict(all="ignore"), set()),
], ids=["warn", "mixed", "ignore"])
def test_floating_point_warnings_follow_numpys_settings_on_both_roads(stocks, factor, settings, warned):
    with np.errstate(**settings):
        (frame, caught), (want, want_caught) = both_roads(factor, stocks)
    assert_same_frame(frame, want)
    assert caught == want_caught  # each ufunc call's warnings, in the earlier road's order
    assert {text.split(" encountered")[0] for kind, text, _, _ in caught if kind is RuntimeWarning} == warned


@pytest.mark.parametrize("factor", FLOATING, ids=["division", "log-power"])
def test_floating_point_errors_raise_as_numpy_raises_on_both_roads(stocks, factor):
    with np.errstate(invalid="raise"):
        assert errors_of(factor, stocks, "2020-01-01", "2020-12-31") == \
            [(FloatingPointError, "invalid value encountered in log")] * 2


def test_warnings_turned_into_errors_raise_on_both_roads(stocks):
    factor = FLOATING[0]
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning) as planned:
            execute_factor(factor, stocks, "2020-01-01", "2020-12-31")
        with pytest.raises(RuntimeWarning) as earlier:
            execute_factor(factor, stocks, "2020-01-01", "2020-12-31", vantry_class=Interpreted)
    assert str(planned.value) == str(earlier.value)


def errors_of(factor, ids, start, end):
    out = []
    for vantry_class in (None, Interpreted):
        with pytest.raises(Exception) as e, warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            execute_factor(factor, ids, start, end, vantry_class=vantry_class)
        out.append((type(e.value), str(e.value)))
    return out


PENDING = "000575.XSHE"  # no bar before 2020-01-10


@pytest.mark.parametrize("ids, message", [
    (["000001.XSHE", NEW_LISTING, PENDING], "window must be an integer from 1 to the series length 32, got 40"),
    (["000001.XSHE", PENDING, NEW_LISTING], "window 40 over an empty series: there is no full window"),
], ids=["short-first", "empty-first"])
def test_the_first_failing_stock_in_request_order_raises(ids, message):
    # A shift that counts no days lets every stock be evaluated; stocks of too short a history fail.
    factor = FixShift(MA(CLOSE, 40), 0.5)
    assert errors_of(factor, ids, "2020-02-01", "2020-03-31") == [(ValueError, message)] * 2


def test_integer_overflow_of_a_window_kernel_on_both_roads(stocks):
    factor = PRODUCT(COUNT(CLOSE > 0, 5) + 1, 30)  # 6 ** 30 leaves int64
    errors = errors_of(factor, stocks, "2020-01-01", "2020-12-31")
    assert errors == [(OverflowError, "integer overflow: a window's product does not fit in int64")] * 2


class RawExpr(AbstractFactor):
    """A factor whose expr is written by hand (its operands are not aligned)."""

    def __init__(self, expr, shift=0):
        self._expr, self._shift = expr, shift

    expr = property(lambda self: self._expr)
    shift = property(lambda self: self._shift)
    dependencies = property(lambda self: [])


@pytest.mark.parametrize("expr, error", [
    ((np.add, (CLOSE, (shift, (CLOSE, 1)))), "operands could not be broadcast together with shapes"),
    ((np.where, ((np.greater, (CLOSE, 10.0)), (shift, (CLOSE, 2)), CLOSE)), "operands could not be broadcast"),
    ((MA(CLOSE, 1).expr[0], ((np.multiply, (CLOSE, 2)), 1)), None),
], ids=["add", "where", "fine"])
def test_what_only_numpy_can_tell_is_left_to_numpy(stocks, expr, error):
    # Operands of unequal length (numpy broadcasts them or refuses): the stock goes the earlier road.
    factor = RawExpr(expr)
    if error is None:
        assert_same_road(factor, stocks)
        return
    (planned_type, planned), (earlier_type, earlier) = errors_of(factor, stocks, "2020-01-01", "2020-12-31")
    assert planned_type is earlier_type is ValueError and planned == earlier and planned.startswith(error)


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs os.sched_setaffinity")
def test_results_do_not_depend_on_the_thread_count(stocks):
    import zorbel.indicators as ind
    factor = ind.MACD().HIST * TS_RANK(CLOSE, 7) + RANK(CLOSE)
    one = on_one_processor(lambda: execute_factor(factor, stocks, "2019-03-01", "2020-12-31"))
    assert_same_frame(one, execute_factor(factor, stocks, "2019-03-01", "2020-12-31"))


# ---------------------------------------------------------------- numpy's answer or numpy's error

NEGATIVE_POWER = (ValueError, "Integers to negative integer powers are not allowed.")
INT_TOO_LARGE = (OverflowError, "Python int too large to convert to C long")


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs os.sched_setaffinity")
@pytest.mark.parametrize("factor, error", [
    (COUNT(UP, 5) ** -1, NEGATIVE_POWER),
    (BinaryCombinedFactor(np.power, COUNT(UP, 5) + 1, COUNT(UP, 3) - 1), NEGATIVE_POWER),  # some days only
    (COUNT(UP, 5) ** -1 + UnaryCombinedFactor(np.log10, CLOSE - CLOSE), NEGATIVE_POWER),
    (BinaryCombinedFactor(np.logical_xor, CLOSE > 1, -2**63 - 1), INT_TOO_LARGE),
    (BinaryCombinedFactor(np.logical_and, CLOSE > 1, 2**64), INT_TOO_LARGE),
    (COUNT(UP, 5) + 2**63, INT_TOO_LARGE),
], ids=["power", "power-some-days", "power-and-warnings", "xor-below-int64", "and-above-int64", "add-above-int64"])
def test_numpys_errors_on_every_road_and_processor_count(stocks, factor, error):
    for _ in range(3):  # nothing is left behind for the next call
        assert errors_of(factor, stocks, "2020-01-01", "2020-12-31") == [error] * 2
        assert on_one_processor(lambda: errors_of(factor, stocks, "2020-01-01", "2020-12-31")) == [error] * 2


@pytest.mark.parametrize("factor", [
    BinaryCombinedFactor(np.power, COUNT(UP, 5), COUNT(UP, 3)),
    BinaryCombinedFactor(np.logical_xor, CLOSE > 1, 2**63 - 1),
    BinaryCombinedFactor(np.logical_and, UP, -2**63),
    BinaryCombinedFactor(np.floor_divide, COUNT(UP, 5), COUNT(UP, 2) - 1)
    + BinaryCombinedFactor(np.remainder, COUNT(UP, 5), COUNT(UP, 2) - 1),
], ids=["power", "xor-int64-max", "and-int64-min", "floor-divide-remainder"])
def test_integer_and_bool_ufuncs_take_numpys_values_on_both_roads(stocks, factor):
    assert np.isfinite(assert_same_road(factor, stocks).to_numpy()).any()


def test_a_cast_warns_once_per_evaluated_stock_as_numpy_does(stocks):
    factor = CombinedFactor(np.where, CLOSE > 10, 1e300, np.float32(9.5))  # 1e300 overflows float32
    (frame, caught), (want, want_caught) = both_roads(factor, stocks)
    assert_same_frame(frame, want)
    assert caught == want_caught
    evaluated = sum(Watched.built[-1].get_mask_for(ob).any() for ob in stocks)
    assert [text for kind, text, _, _ in caught if kind is RuntimeWarning] == \
        ["overflow encountered in cast"] * evaluated


@pytest.mark.parametrize("factor, universe", [
    (TOP(CLOSE, 3), None), (BOTTOM(CLOSE, 3), None), (RANK(CLOSE), None), (RANK(CLOSE, method="first"), None),
    (TOP(CLOSE, 3) + 0, None), (BOTTOM(CLOSE, 3) + 0, None), (RANK(CLOSE) + 0, None),
    (RANK(TOP(CLOSE, 3)) * Table("ints", lambda g: g % 7), None), (TOP(CLOSE, 3) - RANK(CLOSE), "000300.XSHG"),
], ids=["top", "bottom", "rank", "rank-first", "top-node", "bottom-node", "rank-node", "rank-of-top-and-int-leaf",
        "in-an-index"])
def test_a_stock_listed_twice_gets_two_equal_columns_on_both_roads(stocks, factor, universe):
    ids = stocks[:10] + [stocks[3], stocks[0]]
    (frame, _), (want, _) = both_roads(factor, ids, universe=universe)
    assert_same_frame(frame, want)
    assert list(frame.columns) == ids
    np.testing.assert_array_equal(frame.iloc[:, 10].to_numpy(), frame.iloc[:, 3].to_numpy())
    np.testing.assert_array_equal(frame.iloc[:, 11].to_numpy(), frame.iloc[:, 0].to_numpy())
    assert frame.iloc[:, [0, 3]].notna().any().any()


@pytest.mark.parametrize("mode", ["raise", "warn"])
def test_another_librarys_ufunc_reports_its_errors_as_on_the_interpreters_road(stocks, mode):
    # scipy.special's loops report singularities through Python, as its error settings say.
    import scipy.special as sc
    factor = UnaryCombinedFactor(sc.gamma, CLOSE - CLOSE - 1)
    with sc.errstate(all=mode):
        if mode == "raise":
            errors = errors_of(factor, stocks, "2020-06-01", "2020-06-30")
            assert errors == [(sc.SpecialFunctionError, "scipy.special/Gamma: singularity")] * 2
            return
        (frame, caught), (want, want_caught) = both_roads(factor, stocks, start="2020-06-01", end="2020-06-30")
    assert_same_frame(frame, want)
    assert caught == want_caught
    assert [text for kind, text, _, _ in caught if kind is sc.SpecialFunctionWarning]
