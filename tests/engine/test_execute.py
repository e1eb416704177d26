"""execute_factor end to end on the tiny sample market, through the real data client."""
import json
import os
import pathlib
import re
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq
import pytest
import wexmoor

from zorbel import FIX, Factor
from zorbel.cross_sectional import RANK, UnaryCrossSectionalFactor
from zorbel.engine_v2 import execute_factor
from zorbel.engine_v2.brumex import ensure_end_date
from zorbel.engine_v2.vantry import ThreadingVantry
from zorbel.exception import ZorbelDataUnavailable, ZorbelUserException
from zorbel.func import EMA_CN, REF, TS_FILLNA
from zorbel.interface import UserDefinedLeafFactor
from zorbel.rolling import MA
from zorbel.utils import FixShift

from random_exprs import Interpreted

# Requests here hold an id the client does not know on purpose; its warning is checked apart.
pytestmark = pytest.mark.filterwarnings("ignore:the data client does not know these order book ids")

CLOSE, VOLUME, PE = Factor("close"), Factor("volume"), Factor("pe_ratio")
LATEST = pd.Timestamp("2020-12-31")  # the tiny sample's last trading day
NEW_LISTING = "002430.XSHE"          # listed 2020-02-17
DELISTED = "600430.XSHG"             # delisted 2020-04-21
SUSPENDED_ONE_DAY = "300208.XSHE"    # no bar on 2020-07-15
UNKNOWN = "999999.XSHE"
PENDING = "000575.XSHE"               # no bar before 2020-01-10


def all_stocks():
    return list(wexmoor.all_instruments("CS").order_book_id)


def reference(field, ids, start, end, adjust_type="post_volume"):
    """The field on each stock's traded days (volume above 0), NaN elsewhere: straight from the
    client, laid over the trading days with pandas."""
    days = pd.DatetimeIndex(wexmoor.get_trading_dates(start, end))
    p = wexmoor.get_price(ids, start, end, fields=[field, "volume"], adjust_type=adjust_type, expect_df=True)
    values = p[field].unstack("order_book_id").reindex(index=days, columns=ids)
    volume = p["volume"].unstack("order_book_id").reindex(index=days, columns=ids)
    return values.where(volume > 0)


def assert_frame(got, want):
    pd.testing.assert_frame_equal(got, want, check_names=False, check_freq=False, check_index_type=False)


class Recording(ThreadingVantry):
    """The default context, remembering how it was built."""
    built = []

    def __init__(self, *args, **kwargs):
        Recording.built.append((args, kwargs, self))
        super().__init__(*args, **kwargs)


@pytest.fixture
def recording():
    Recording.built = []
    return Recording


# ---------------------------------------------------------------- main path

def test_close_equals_post_adjusted_close_on_traded_days():
    ids = all_stocks()
    got = execute_factor(CLOSE, ids, "2019-06-01", "2020-09-30")
    assert list(got.columns) == ids
    assert_frame(got, reference("close", ids, "2019-06-01", "2020-09-30"))
    assert got[NEW_LISTING].loc[:"2020-02-14"].isna().all() and got[NEW_LISTING].loc["2020-02-17":].notna().any()
    assert got[DELISTED].loc["2020-04-21":].isna().all()


def test_columns_follow_the_callers_order():
    ids = [DELISTED, "000001.XSHE", UNKNOWN, NEW_LISTING]
    got = execute_factor(CLOSE, ids, "2020-01-01", "2020-03-31")
    assert list(got.columns) == ids
    assert got[UNKNOWN].isna().all()
    assert_frame(got, reference("close", ids, "2020-01-01", "2020-03-31"))


@pytest.mark.parametrize("start, end", [
    (20200302, 20200313), (np.int64(20200302), np.int32(20200313)), ("20200302", "2020-03-13"),
    (pd.Timestamp("2020-03-02").date(), pd.Timestamp("2020-03-13")),
    ("2020-03-02 09:30:00", "2020/3/13 15:00"),              # a time of day keeps its day
    (pd.Timestamp("2020-03-02 09:30"), pd.Timestamp("2020-03-13 15:00")),
], ids=["int", "numpy-int", "text", "date", "text-time", "timestamp-time"])
def test_dates_in_every_form_give_the_same_frame(recording, start, end):
    ids = ["000001.XSHE", NEW_LISTING]
    got = execute_factor(REF(CLOSE, 1), ids, start, end, vantry_class=recording)
    assert got.index[0] == pd.Timestamp("2020-03-02") and got.index[-1] == pd.Timestamp("2020-03-13")
    assert recording.built[0][0][3] == pd.Timestamp("2020-03-13") == ensure_end_date(end)
    want = reference("close", ids, "2019-06-01", "2020-03-13").apply(lambda s: s.dropna().shift(1))
    assert_frame(got, want.reindex(got.index))


@pytest.mark.parametrize("ids, start, end", [
    ([SUSPENDED_ONE_DAY], "2020-07-10", "2020-07-20"),      # a day on which no requested stock has a bar
    ([NEW_LISTING, "300117.XSHE"], "2020-01-01", "2020-03-10"),  # both listed inside the range
])
def test_tables_are_aligned_to_the_trading_days(ids, start, end):
    for factor, field in [(CLOSE, "close"), (Factor("open_unadjusted"), "open")]:
        got = execute_factor(factor, ids, start, end)
        adjust = "none" if field == "open" else "post_volume"
        assert_frame(got, reference(field, ids, start, end, adjust))


def test_arithmetic_over_leaves():
    ids = all_stocks()[:12]
    got = execute_factor(CLOSE / Factor("open") - 1, ids, "2020-03-01", "2020-05-31")
    c = reference("close", ids, "2020-03-01", "2020-05-31")
    o = reference("open", ids, "2020-03-01", "2020-05-31")
    assert_frame(got, c / o - 1)


# ---------------------------------------------------------------- look-back and end date

def trading_days_between(a, b):
    return len(wexmoor.get_trading_dates(a, b)) - 1


@pytest.mark.parametrize("factor, extra_days", [
    (CLOSE, 0),
    (FixShift(CLOSE, 3), 129),
    (REF(CLOSE, 1), 127),
    (EMA_CN(CLOSE, 12), 126),  # shift 0, but the dynamic moving average needs the look-back
])
def test_look_back_loads_shift_plus_126_days_more(recording, factor, extra_days):
    got = execute_factor(factor, ["000001.XSHE"], "2020-06-01", "2020-06-30", vantry_class=recording)
    (leaves, ids, leaf_start, end), kwargs, vantry = recording.built[0]
    assert trading_days_between(leaf_start, "2020-06-01") == extra_days
    assert ids == ["000001.XSHE"] and end == pd.Timestamp("2020-06-30") and kwargs == {"universe": None}
    assert vantry.index[0] == leaf_start
    assert got.index[0] == pd.Timestamp("2020-06-01") and got.index[-1] == pd.Timestamp("2020-06-30")
    assert got.notna().all().all()  # the look-back days fed the first rows


def test_lag_uses_the_previous_traded_day_across_the_range_start():
    got = execute_factor(REF(CLOSE, 1), ["000001.XSHE"], "2020-06-01", "2020-06-30")
    ref = reference("close", ["000001.XSHE"], "2020-05-01", "2020-06-30")["000001.XSHE"].dropna().shift(1)
    np.testing.assert_array_equal(got["000001.XSHE"].to_numpy(), ref.loc["2020-06-01":].to_numpy())


def probe_without_volume(monkeypatch):
    real = wexmoor.get_price

    def get_price(order_book_ids, start_date=None, end_date=None, **kwargs):
        if kwargs == {"fields": "volume"} and start_date == end_date == LATEST:
            return None  # the latest day's volumes are not in yet
        return real(order_book_ids, start_date, end_date, **kwargs)
    monkeypatch.setattr(wexmoor, "get_price", get_price)


@pytest.mark.parametrize("end, volumes, last_row, message", [
    ("2020-12-15", True, "2020-12-15", None),
    ("2020-12-31", True, "2020-12-31", None),
    ("2021-01-08", True, "2020-12-31",
     "volumes after 2020-12-31 00:00:00 is not available currently! fallback to date: 2020-12-31 00:00:00!"),
    ("2021-01-08", False, "2020-12-30",
     "volumes at 2021-01-08 00:00:00 is not available currently! fallback to date: 2020-12-30 00:00:00!"),
    ("2020-12-31", False, "2020-12-30",
     "volumes at 2020-12-31 00:00:00 is not available currently! fallback to date: 2020-12-30 00:00:00!"),
])
def test_end_date_clamp(monkeypatch, spy, end, volumes, last_row, message):
    if not volumes:
        probe_without_volume(monkeypatch)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = execute_factor(CLOSE, ["000001.XSHE"], "2020-12-01", end)
        clamped = ensure_end_date(pd.Timestamp(end))
    assert [str(w.message) for w in caught] == ([message] * 2 if message else [])
    assert all(w.category is UserWarning for w in caught)
    assert got.index[-1] == pd.Timestamp(last_row)
    assert type(clamped) is pd.Timestamp and clamped == pd.Timestamp(last_row)
    probes = [c for c in spy if c[0] == "all_instruments"]
    assert len(probes) == (0 if pd.Timestamp(end) < LATEST else 2)


def without_rows_on(day, ids=None, table="prices"):
    """A store edit: the given stocks (None: every stock) have no row of `table` on the day."""
    def edit(path):
        rows = pq.read_table(path / (table + ".parquet"))
        on_day = pc.equal(rows["date"], pa.scalar(pd.Timestamp(day).date(), pa.date32()))
        if ids is not None:
            named = pc.is_in(pc.cast(rows["order_book_id"], pa.string()), value_set=pa.array(ids))
            on_day = pc.and_(on_day, named)
        pq.write_table(rows.filter(pc.invert(on_day)), path / (table + ".parquet"))
    return edit


@pytest.mark.parametrize("suspended, last_row, message", [
    (["000001.XSHE"], "2020-12-31", None),  # the first listed stock, suspended on the last day
    (None, "2020-12-30",
     "volumes at 2020-12-31 00:00:00 is not available currently! fallback to date: 2020-12-30 00:00:00!"),
], ids=["first-stock-suspended", "no-volumes"])
def test_the_last_day_counts_when_any_stock_has_a_volume_on_it(edited_store, suspended, last_row, message):
    edited_store(without_rows_on(LATEST, suspended))
    assert wexmoor.all_instruments("CS", date=LATEST).order_book_id[0] == "000001.XSHE"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = execute_factor(CLOSE, ["000097.XSHE", "000001.XSHE"], "2020-12-01", "2020-12-31")
    assert [str(w.message) for w in caught] == ([message] if message else [])
    assert got.index[-1] == pd.Timestamp(last_row)
    if message is None:
        assert np.isnan(got.loc[LATEST, "000001.XSHE"]) and got.loc[LATEST, "000097.XSHE"] > 0


# ---------------------------------------------------------------- leaves that are not prices

def test_fundamental_leaf_is_the_clients_table(spy):
    ids = ["000001.XSHE", UNKNOWN, "000097.XSHE"]
    got = execute_factor(Factor("pe_ratio"), ids, "2020-12-20", "2021-01-10")
    calls = [c[0] for c in spy]
    want = wexmoor.get_factor(ids, "pe_ratio", "2020-12-20", "2021-01-10")["pe_ratio"].unstack("order_book_id")
    pd.testing.assert_frame_equal(got, want.reindex(columns=ids))  # the client's rows, a column per stock
    assert calls == ["get_factor"]  # one request, no context


def test_a_field_has_the_columns_of_the_expressions_over_it():
    ids = [UNKNOWN, "000001.XSHE", NEW_LISTING, "000001.XSHE"]
    plain = execute_factor(PE, ids, "2020-01-01", "2020-03-31")
    computed = execute_factor(MA(PE, 1), ids, "2020-01-01", "2020-03-31")
    assert list(plain.columns) == list(computed.columns) == ids
    # the expression holds the field on each stock's traded days
    traded = reference("volume", ids, "2020-01-01", "2020-03-31").to_numpy() > 0
    assert_frame(computed, plain.reindex(computed.index).where(traded))


@pytest.mark.parametrize("factor", [Factor("clsoe"), Factor("clsoe") + 1], ids=["leaf", "expression"])
def test_a_misspelt_field_reaches_the_user_with_the_nearest_field(factor):
    with pytest.raises(ValueError, match=r"^unknown factor 'clsoe' \(did you mean 'close'\?\); "
                                         r"wexmoor\.get_all_factor_names\(\) lists the fields$"):
        execute_factor(factor, ["000001.XSHE"], "2020-01-02", "2020-01-10")


def test_fundamental_leaf_in_an_expression_is_loaded_once_on_the_pool(spy):
    ids = ["000001.XSHE", NEW_LISTING]
    pe = Factor("pe_ratio")
    got = execute_factor(pe * 2 + pe, ids, "2020-01-01", "2020-04-30")
    calls = list(spy)
    fetched = [c for c in calls if c[0] == "get_factor"]
    assert len(fetched) == 1 and fetched[0][1][1] == "pe_ratio"
    days = pd.DatetimeIndex(wexmoor.get_trading_dates("2020-01-01", "2020-04-30"))
    table = wexmoor.get_factor(ids, "pe_ratio", "2020-01-01", "2020-04-30")["pe_ratio"].unstack("order_book_id")
    volume = reference("volume", ids, "2020-01-01", "2020-04-30")
    want = (table.reindex(index=days, columns=ids) * 3).where(volume > 0)
    assert_frame(got, want)
    prices = [c for c in calls if c[0] == "get_price"]
    assert [(c[2]["adjust_type"], c[2]["fields"]) for c in prices] == [("none", ["volume"])]


class Table(UserDefinedLeafFactor):
    """A leaf whose data is a frame built by a function of (ids, start, end)."""

    def __init__(self, name, make):
        self.name = name
        self.make = make
        self.threads = []

    def execute(self, order_book_ids, start_date, end_date):
        self.threads.append(threading.current_thread())
        return self.make(order_book_ids, start_date, end_date)


def day_table(ids, start, end, drop=(), extra=None):
    days = pd.DatetimeIndex(wexmoor.get_trading_dates(start, end))
    if extra is not None:
        days = days.append(pd.DatetimeIndex([extra]))
    values = np.arange(len(days) * len(ids), dtype=float).reshape(len(days), len(ids))
    return pd.DataFrame(values, index=days, columns=ids).drop(index=[days[i] for i in drop])


def test_user_defined_leaf_is_loaded_by_its_execute_on_the_pool_and_aligned(spy):
    ids = ["000001.XSHE", "000097.XSHE"]
    leaf = Table("mine", lambda i, s, e: day_table(i, s, e, drop=[3]))
    got = execute_factor(leaf + 0, ids, "2020-03-02", "2020-03-13")
    assert [c for c in spy if c[0] == "get_factor"] == []
    assert len(leaf.threads) == 1 and leaf.threads[0] is not threading.main_thread()
    full = day_table(ids, "2020-03-02", "2020-03-13")
    want = full.copy()
    want.iloc[3] = np.nan  # the missing day stays missing; the rest by date
    assert_frame(got, want.where(reference("volume", ids, "2020-03-02", "2020-03-13") > 0))


@pytest.mark.parametrize("make", [
    lambda i, s, e: None,
    lambda i, s, e: day_table(i, s, e, drop=[-1]),                # ends a day early
    lambda i, s, e: day_table(i, s, e, extra="2020-03-16"),        # ends a day late
    lambda i, s, e: pd.DataFrame(),
], ids=["none", "ends-early", "ends-late", "empty"])
def test_user_defined_leaf_without_data_for_the_last_day_is_unavailable(make):
    with pytest.raises(ZorbelDataUnavailable, match=r"^factor mine@2020-03-13 not available$"):
        execute_factor(Table("mine", make) * 1, ["000001.XSHE"], "2020-03-02", "2020-03-13")


# Values without dates and stocks to read them by: refused at the first read, not read as no data.
@pytest.mark.parametrize("make, kind", [
    (lambda i, s, e: day_table(i, s, e).to_numpy(), "ndarray"),
    (lambda i, s, e: day_table(i, s, e)[i[0]], "Series"),
    (lambda i, s, e: day_table(i, s, e).to_numpy().tolist(), "list"),
])
@pytest.mark.parametrize("wrap", [lambda f: f, lambda f: f + 1, RANK], ids=["leaf", "node", "rank"])
def test_user_defined_leaf_that_gives_no_frame_is_refused_naming_it(make, kind, wrap):
    with pytest.raises(TypeError) as e:
        execute_factor(wrap(Table("mine", make)), ["000001.XSHE", "000097.XSHE"], "2020-03-02", "2020-03-13")
    assert str(e.value) == ("the user-defined leaf Table('mine'): execute returned {}; it must return None (no "
                            "data) or a pandas DataFrame of dates by order book ids".format(kind))


class HalfShifted(Table):
    shift = 1.5


@pytest.mark.parametrize("wrap", [lambda f: f, lambda f: MA(f, 3) + RANK(f)], ids=["leaf", "ma+rank"])
def test_a_terminal_shift_that_is_no_integer_is_named(wrap):
    with pytest.raises(TypeError, match=r"^factor mine: shift must be an integer, got float 1\.5$"):
        execute_factor(wrap(HalfShifted("mine", day_table)), ["000001.XSHE"], "2020-03-02", "2020-03-13")


class Since(Table):
    """A user leaf remembering the first day it was asked for."""

    def __init__(self, name):
        super().__init__(name, self.table)
        self.starts = []

    def table(self, ids, start, end):
        self.starts.append(pd.Timestamp(start))
        return day_table(ids, start, end)


class TwoDaysLate(Since):
    shift = 2


class TwoDaysLateInNumpy(Since):
    shift = np.uint8(2)  # numpy's integer: -126 - np.uint8(2) fits no uint8 (an OverflowError)


# A numpy integer shift at the top of the expression widens the look-back by its value, on both roads.
@pytest.mark.parametrize("road", [None, Interpreted], ids=["plan", "interpreter"])
@pytest.mark.parametrize("wrap, extra_days", [(lambda f: f, 128), (lambda f: MA(f, 3), 130)], ids=["leaf", "MA(leaf, 3)"])
def test_a_numpy_integer_shift_widens_the_look_back_by_its_value(road, wrap, extra_days):
    ids = ["000001.XSHE", SUSPENDED_ONE_DAY]
    leaf, twin = TwoDaysLateInNumpy("mine"), TwoDaysLate("mine")
    assert type(wrap(leaf).shift) is np.uint8
    got = execute_factor(wrap(leaf), ids, "2020-06-01", "2020-07-31", vantry_class=road)
    want = execute_factor(wrap(twin), ids, "2020-06-01", "2020-07-31", vantry_class=road)
    assert leaf.starts == twin.starts and trading_days_between(leaf.starts[0], "2020-06-01") == extra_days
    assert_frame(got, want)
    assert got.notna().sum().tolist() == [len(got), len(got) - 1]  # every traded day: the look-back fed the first


@pytest.mark.parametrize("convert, kind", [
    (lambda t: t * (1 + 1j), "complex128"),
    (lambda t: t.apply(lambda c: pd.Timestamp("2020-01-01") + pd.to_timedelta(c, unit="D")), "datetime64"),
    (lambda t: t.apply(lambda c: pd.to_timedelta(c, unit="D")), "timedelta64"),
], ids=["complex", "dates", "durations"])
@pytest.mark.parametrize("wrap", [lambda f: f, lambda f: f + 1, RANK], ids=["leaf", "node", "rank"])
def test_values_that_are_no_real_numbers_are_refused_naming_the_factor(convert, kind, wrap):
    leaf = Table("odd", lambda i, s, e: convert(day_table(i, s, e)))
    with pytest.raises(TypeError, match=r"^factor .* gives {}.* values for 000001.XSHE; factor values are "
                                        r"real numbers$".format(kind)):
        execute_factor(wrap(leaf), ["000001.XSHE"], "2020-03-02", "2020-03-13")


def test_a_failing_load_raises_its_own_error_at_the_first_read():
    def boom(i, s, e):
        raise RuntimeError("feed down")
    with pytest.raises(RuntimeError, match="feed down"):
        execute_factor(Table("mine", boom) * 1, ["000001.XSHE"], "2020-03-02", "2020-03-13")


# A leaf that raises beyond Exception: the pool's worker would die with its result never delivered,
# and the call wait for ever.  In a child process, so that a call that hangs fails this test.
BASE_EXCEPTION_CHILD = textwrap.dedent("""
    from zorbel import Factor
    from zorbel.cross_sectional import RANK
    from zorbel.engine_v2 import execute_factor
    from zorbel.interface import UserDefinedLeafFactor
    from random_exprs import Interpreted

    class Mine(BaseException):
        pass

    class Raising(UserDefinedLeafFactor):
        def __init__(self, error):
            self.name, self.error = "raising", error

        def execute(self, order_book_ids, start_date, end_date):
            raise self.error("from the leaf")

    for error in (SystemExit, KeyboardInterrupt, GeneratorExit, Mine):
        for shape, wrap in (("leaf", lambda f: f), ("node", lambda f: f * Factor("close")), ("rank", RANK)):
            for road, vantry_class in (("plan", None), ("interpreter", Interpreted)):
                try:
                    execute_factor(wrap(Raising(error)), ["000001.XSHE"], "2020-03-02", "2020-03-13",
                                   vantry_class=vantry_class)
                    print(shape, road, "returned", flush=True)
                except BaseException as e:
                    print(shape, road, type(e).__name__, e, flush=True)
    # the pool still has its workers
    print(execute_factor(Factor("close") * 1, ["000001.XSHE"], "2020-03-02", "2020-03-13").shape, flush=True)
""")


def test_a_leaf_that_raises_beyond_exception_raises_it_on_both_roads():
    here = str(pathlib.Path(__file__).parent)
    done = subprocess.run([sys.executable, "-c", BASE_EXCEPTION_CHILD], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, PYTHONPATH=here))
    assert done.returncode == 0, done.stderr[-2000:]
    want = ["{} {} {} from the leaf".format(shape, road, error)
            for error in ("SystemExit", "KeyboardInterrupt", "GeneratorExit", "Mine")
            for shape in ("leaf", "node", "rank") for road in ("plan", "interpreter")]
    assert done.stdout.splitlines() == want + ["(10, 1)"]
    assert "Exception in thread" not in done.stderr


class Late(UserDefinedLeafFactor):
    """A leaf whose load takes a while and warns on its way."""

    def __init__(self):
        self.name = "late"

    def execute(self, order_book_ids, start_date, end_date):
        time.sleep(0.3)
        warnings.warn("the late load")
        return None


def failing(i, s, e):
    raise RuntimeError("feed down")


# However a call ends, the loads it queued have finished or been skipped: none warns in a later call.
@pytest.mark.parametrize("make, vantry_class, ids, universe, error", [
    (lambda late: RANK(Table("mine", failing)) + late, None, ["000001.XSHE"], None, RuntimeError),
    (lambda late: Table("mine", failing) * late, Interpreted, ["000001.XSHE"], None, RuntimeError),
    (lambda late: late + CLOSE, None, ["000001.XSHE"], "NOT.AN.INDEX", ValueError),  # the context fails
    (lambda late: late + CLOSE, None, [PENDING], None, None),  # returns without reading the leaf
], ids=["plan", "interpreter", "context", "unread"])
def test_a_call_leaves_no_load_behind(make, vantry_class, ids, universe, error):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if error is None:
            execute_factor(make(Late()), ids, "2020-01-01", "2020-01-08", vantry_class=vantry_class)
        else:
            with pytest.raises(error):
                execute_factor(make(Late()), ids, "2020-01-01", "2020-01-08", vantry_class=vantry_class,
                               universe=universe)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        execute_factor(CLOSE, ["000001.XSHE"], "2020-03-02", "2020-03-13")
        time.sleep(0.6)  # longer than a load left behind would take to warn
    assert [str(w.message) for w in caught] == []


# ---------------------------------------------------------------- one column whatever else is asked

@pytest.fixture(params=["plan", "earlier"])
def road(request, monkeypatch):
    """The context class of a road: the plan over the client's tables, or the earlier road (long
    frames from a client without tables, read the interpreter's way)."""
    if request.param == "plan":
        return None
    for name in ("get_price", "get_factor"):
        real = getattr(wexmoor, name)
        monkeypatch.setattr(wexmoor, name, lambda *a, _real=real, **k: _real(*a, **k))
    return Interpreted


def time_series_alphas():
    from zorbel.gantrix import ALPHA_  # alphas without a cross-sectional operator: a stock's own values
    return [ALPHA_(k) for k in (9, 12, 41, 54, 101)]


# A stock's column is the same alone and among other stocks: NaN on the days it did not trade.
@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # numpy's, of the alphas
@pytest.mark.parametrize("ob, start, end", [
    (SUSPENDED_ONE_DAY, "2020-07-10", "2020-07-15"),  # no bar on the last day
    (DELISTED, "2020-04-01", "2020-04-30"),           # delisted in the range
    (DELISTED, "2020-06-01", "2020-06-10"),           # delisted before it
    (PENDING, "2020-01-01", "2020-01-08"),            # not listed yet
    (NEW_LISTING, "2020-02-10", "2020-02-28"),        # listed in the range
], ids=["suspended-last-day", "delisted-in-range", "delisted-before", "not-listed-yet", "listed-in-range"])
def test_a_stocks_column_does_not_depend_on_the_other_stocks_asked(road, ob, start, end):
    factors = [CLOSE, PE * 1, Factor("open_unadjusted") / CLOSE, MA(CLOSE, 3), REF(CLOSE, 1), EMA_CN(CLOSE, 5),
               FIX(CLOSE, "000001.XSHE") - CLOSE, Factor("total_turnover") + PE] + time_series_alphas()
    for factor in factors:
        alone = execute_factor(factor, [ob], start, end, vantry_class=road)
        among = execute_factor(factor, ["000001.XSHE", ob, "000097.XSHE"], start, end, vantry_class=road)
        pd.testing.assert_series_equal(alone[ob], among[ob], obj=repr(factor))
    want = reference("close", [ob, "000001.XSHE"], start, end)[[ob]]  # the client has no rows of a stock alone
    assert_frame(execute_factor(CLOSE, [ob], start, end, vantry_class=road), want)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_every_alpha_computes_for_a_stock_delisted_in_the_range():
    from zorbel.gantrix import ALPHAS
    for name, alpha in ALPHAS().items():
        got = execute_factor(alpha, [DELISTED], "2020-03-02", "2020-04-30")
        assert got.loc["2020-04-21":, DELISTED].isna().all(), name


def test_a_field_without_rows_for_the_stocks_asked_is_the_clients_empty_table():
    want = execute_factor(PE, ["000001.XSHE", PENDING], "2020-01-01", "2020-01-08")
    assert want[PENDING].isna().all() and len(want)
    got = execute_factor(PE, [PENDING], "2020-01-01", "2020-01-08")
    assert list(got.columns) == [PENDING] and got.empty


# "not available" is for a day on which the data holds nothing at all for the field.
STALE = "2020-12-30"


@pytest.mark.parametrize("table, factor, ids, start, field", [
    ("prices", CLOSE, [SUSPENDED_ONE_DAY], "2020-12-01", "close"),
    ("prices", MA(CLOSE, 3), ["000001.XSHE", SUSPENDED_ONE_DAY], "2020-12-01", "close"),
    ("prices", Factor("close_unadjusted") + CLOSE, ["000001.XSHE"], "2020-12-01", "close_unadjusted"),
    ("factors_daily", PE * 1, ["000001.XSHE", "000097.XSHE"], "2020-12-01", "pe_ratio"),
    ("factors_daily", PE, ["000001.XSHE"], STALE, "pe_ratio"),  # the direct fetch
], ids=["price", "price-node", "two-requests", "field", "direct"])
def test_a_field_the_data_holds_for_no_stock_on_the_last_day_is_unavailable(edited_store, road, table, factor, ids,
                                                                            start, field):
    edited_store(without_rows_on(STALE, table=table))
    with pytest.raises(ZorbelDataUnavailable) as e:
        execute_factor(factor, ids, start, STALE, vantry_class=road)
    assert str(e.value) == "factor {0}@{1} not available: the data holds no {0} for any stock on {1}".format(
        field, STALE)


def answering_wider(monkeypatch, days=2, at=pd.Timedelta(0)):
    """Puts in the bundled client's place a data client whose get_factor answers `days` trading days
    more on each side of the range it is asked for, each row dated `at` past the midnight of its day
    (a client that stamps a day's values with the time of its close); it offers no tables: the
    engine asks it for long frames."""
    real = wexmoor.get_factor

    def get_factor(order_book_ids, factor, start_date, end_date, **kwargs):
        answer = real(order_book_ids, factor, wexmoor.trading_date_offset(start_date, -days),
                      wexmoor.trading_date_offset(end_date, days), **kwargs)
        return answer.rename(index=lambda day: day + at, level="date")
    monkeypatch.setattr(wexmoor, "get_factor", get_factor)


# A table that runs past the run's last trading day holds other days than the run's: the field is
# unavailable, as it is when its table ends before that day.
@pytest.mark.parametrize("factor", [
    PE * 1, MA(PE, 3), PE + CLOSE, RANK(PE), FIX(PE, "000097.XSHE") - CLOSE,
], ids=["node", "window", "beside-a-price", "rank", "fixed"])
def test_a_field_answered_past_the_last_day_is_unavailable(monkeypatch, road, factor):
    answering_wider(monkeypatch)
    with pytest.raises(ZorbelDataUnavailable) as e:
        execute_factor(factor, ["000001.XSHE", "000097.XSHE"], "2020-06-01", "2020-06-28", vantry_class=road)
    assert str(e.value) == "factor pe_ratio@2020-06-24 not available"  # the run's last trading day


# The plain field's frame stops at the end date asked for, as the frames of the other roads do; the
# rows before the start date are the client's to give.  The cut goes by days: a row the client
# stamps at 15:00 on the end day is a row of that day.
@pytest.mark.parametrize("at", [pd.Timedelta(0), pd.Timedelta(hours=15)], ids=["midnight", "15:00"])
@pytest.mark.parametrize("start, end, last_row", [
    ("2020-06-01", "2020-06-30", "2020-06-30"),
    ("2020-06-01", "2020-06-28", "2020-06-24"),              # a Sunday after two holidays
    ("2020-06-01 09:30", "2020-06-30 08:00", "2020-06-30"),  # a time of day keeps its day
])
def test_a_plain_field_answered_past_the_end_date_stops_at_it(monkeypatch, start, end, last_row, at):
    ids = ["000001.XSHE", UNKNOWN, "000097.XSHE"]
    want = execute_factor(PE, ids, wexmoor.trading_date_offset(start, -2), end)  # the bundled client's rows
    want.index += at
    answering_wider(monkeypatch, at=at)
    got = execute_factor(PE, ids, start, end)
    assert got.index[-1] == pd.Timestamp(last_row) + at
    pd.testing.assert_frame_equal(got, want)


@pytest.mark.parametrize("factor, ids, error, message", [
    (CLOSE, [UNKNOWN], ZorbelUserException,
     "none of the requested stocks is known to the data client: '999999.XSHE'"),
    (PE, [UNKNOWN, "XXX"], ZorbelUserException,                                    # direct fetch
     "none of the requested stocks is known to the data client: '999999.XSHE', 'XXX'"),
    (PE + CLOSE, [UNKNOWN], ZorbelUserException,
     "none of the requested stocks is known to the data client: '999999.XSHE'"),
    (FIX(CLOSE, "000001.XSHE") * CLOSE, [UNKNOWN], ZorbelUserException,     # the fixed stock is known
     "none of the requested stocks is known to the data client: '999999.XSHE'"),
    (CLOSE, ["S{}".format(i) for i in range(12)], ZorbelUserException,
     "none of the requested stocks is known to the data client: 'S0', 'S1', 'S2', 'S3', 'S4', "
     "'S5', 'S6', 'S7', 'S8', 'S9', ... (12 in all)"),
    (CLOSE, [], ValueError, "execute_factor: order_book_ids is empty: no stock requested"),
    (PE, [], ValueError, "execute_factor: order_book_ids is empty: no stock requested"),
    (CLOSE, "000001.XSHE", TypeError, "execute_factor: order_book_ids must be a list of order book ids, "
     "got the single id '000001.XSHE' (pass ['000001.XSHE'])"),
    (PE, "000001.XSHE", TypeError, "execute_factor: order_book_ids must be a list of order book ids, "
     "got the single id '000001.XSHE' (pass ['000001.XSHE'])"),
    (CLOSE, 5, TypeError, "execute_factor: order_book_ids must be a list of order book ids, got int"),
], ids=["price", "field", "node", "fixed", "many", "empty", "empty-field", "bare-id", "bare-id-field", "number"])
def test_requests_that_name_no_known_stock_say_so(factor, ids, error, message):
    with pytest.raises(error) as e:
        execute_factor(factor, ids, "2020-01-01", "2020-01-10")
    assert str(e.value) == message and not isinstance(e.value, ZorbelDataUnavailable)


NO_FACTOR = "execute_factor: factor must be a factor expression (zorbel.interface.AbstractFactor), got "


@pytest.mark.parametrize("factor, shown", [
    (5, "int 5"), (None, "NoneType None"), ("close", "str 'close'"), (np.float64(1.5), "float64 np.float64(1.5)"),
    ([CLOSE] * 20, "list " + repr([CLOSE] * 20)[:197] + "..."),  # a message shows 200 characters of a value
], ids=["number", "none", "text", "numpy", "list"])
def test_a_factor_argument_that_is_no_factor_is_named_before_anything_is_read(spy, factor, shown):
    with pytest.raises(TypeError) as e:
        execute_factor(factor, ["000001.XSHE"], "2020-01-01", "2020-01-10")
    assert str(e.value) == NO_FACTOR + shown and spy == []


@pytest.mark.parametrize("factor", [CLOSE, PE, RANK(CLOSE)], ids=["price", "field", "rank"])
def test_stocks_from_any_iterable_are_taken_once(factor):
    ids = ["000001.XSHE", "000097.XSHE", UNKNOWN]
    want = execute_factor(factor, ids, "2020-06-01", "2020-06-30")
    for given in [(x for x in ids), tuple(ids), iter(ids), pd.Index(ids)]:
        assert_frame(execute_factor(factor, given, "2020-06-01", "2020-06-30"), want)


@pytest.mark.parametrize("factor", [CLOSE, PE], ids=["context", "direct"])
def test_float_dates_are_the_yyyymmdd_integers_they_hold(factor):
    want = execute_factor(factor, ["000001.XSHE"], 20200601, 20200630)
    assert len(want) == 20  # the trading days of June 2020
    for start, end in [(20200601.0, 20200630.0), (np.float64(20200601), np.float32(20200630))]:
        assert_frame(execute_factor(factor, ["000001.XSHE"], start, end), want)


@pytest.mark.parametrize("date", [20200601.5, float("nan"), 1e300])
def test_a_float_that_is_no_yyyymmdd_date_is_refused(date):
    with pytest.raises(ValueError, match=r"^invalid date .*: a number is a date as YYYYMMDD"):
        execute_factor(CLOSE, ["000001.XSHE"], date, 20200630)


# One rule reads both ends on every road, the data client's: "03/06/2020" could be either day.
@pytest.mark.parametrize("factor", [MA(CLOSE, 3), PE], ids=["context", "direct"])
@pytest.mark.parametrize("start, end, named", [
    ("03/06/2020", "2020-06-30", "'03/06/2020' (start_date)"),
    ("2020-06-01", "28/06/2020", "'28/06/2020' (end_date)"),
    ("June 1, 2020", "2020-06-30", "'June 1, 2020' (start_date)"),
    ("2020-06-01", None, "None (end_date)"),
])
def test_dates_the_rule_cannot_read_are_refused(factor, start, end, named):
    with pytest.raises(ValueError, match=r"^invalid date {}: a number is a date as YYYYMMDD .*; text is read year "
                                         r"first".format(re.escape(named))):
        execute_factor(factor, ["000001.XSHE"], start, end)


def test_a_time_of_day_keeps_its_day_on_the_direct_road():
    want = execute_factor(PE, ["000001.XSHE"], "2020-06-01", "2020-06-30")
    assert_frame(execute_factor(PE, ["000001.XSHE"], "2020-06-01 09:30:00", "2020-06-30 08:00"), want)


def test_unavailable_message_names_a_nameless_factor_by_its_printed_form():
    node = UnaryCrossSectionalFactor(lambda df: df.iloc[:0], CLOSE)
    with pytest.raises(ZorbelDataUnavailable) as e:
        execute_factor(node + 1, ["000001.XSHE"], "2020-01-01", "2020-01-10")
    assert str(e.value) == "factor {!r}@2020-01-10 not available".format(node)


# ---------------------------------------------------------------- fixed factors

@pytest.mark.parametrize("fixed", ["000300.XSHG", "000001.XSHE"])
def test_fixed_stock_need_not_be_requested(recording, fixed):
    ids = ["000097.XSHE", NEW_LISTING]
    got = execute_factor(FIX(CLOSE, fixed), ids, "2020-01-01", "2020-03-31", vantry_class=recording)
    assert list(got.columns) == ids
    assert recording.built[0][0][1] == ids + [fixed]  # the context loads the fixed stock too
    fixed_close = reference("close", [fixed], "2020-01-01", "2020-03-31")[fixed]
    traded = reference("volume", ids, "2020-01-01", "2020-03-31") > 0
    want = pd.DataFrame({ob: fixed_close for ob in ids}).where(traded)
    assert_frame(got, want)


def test_fixed_cross_sectional_factor_for_an_unrequested_stock():
    seen = []

    def demean(df):
        seen.append(list(df.columns))
        return df.sub(df.mean(axis=1), axis=0)
    ids = ["000097.XSHE", "000176.XSHE"]
    got = execute_factor(FIX(UnaryCrossSectionalFactor(demean, CLOSE), "000001.XSHE") - CLOSE, ids,
                         "2020-02-03", "2020-02-28")
    assert seen == [ids + ["000001.XSHE"]]
    close = reference("close", ids + ["000001.XSHE"], "2020-02-03", "2020-02-28")
    demeaned = demean(close)["000001.XSHE"]
    want = pd.DataFrame({ob: demeaned - close[ob] for ob in ids})
    assert_frame(got, want)


# ---------------------------------------------------------------- universe

def cross_section_input(universe, ids, start, end, recording):
    seen = []

    def keep(df):
        seen.append(df)
        return df
    execute_factor(UnaryCrossSectionalFactor(keep, CLOSE), ids, start, end, universe=universe,
                   vantry_class=recording)
    return seen[0], recording.built[-1][2]


def test_universe_all_is_the_listing_and_tolerates_unknown_stocks(recording, monkeypatch):
    real = wexmoor.all_instruments

    def all_instruments(*args, **kwargs):
        listing = real(*args, **kwargs)
        undated = listing.copy()
        undated.loc[undated.order_book_id == "000097.XSHE", "listed_date"] = None
        undated.loc[undated.order_book_id == "000176.XSHE", "de_listed_date"] = None
        return undated
    monkeypatch.setattr(wexmoor, "all_instruments", all_instruments)
    ids = [DELISTED, NEW_LISTING, UNKNOWN, "000097.XSHE", "000001.XSHE", "000176.XSHE"]
    frame, vantry = cross_section_input("all", ids, "2020-01-01", "2020-06-30", recording)
    mask = vantry.mask
    # Only stocks the listing holds with both dates have a column; the others are outside.
    assert mask.index.equals(vantry.index) and list(mask.columns) == [DELISTED, NEW_LISTING, "000001.XSHE"]
    assert frame[[UNKNOWN, "000097.XSHE", "000176.XSHE"]].isna().all().all()
    assert mask[NEW_LISTING].loc["2020-02-17":].all() and not mask[NEW_LISTING].loc[:"2020-02-14"].any()
    assert mask[DELISTED].loc[:"2020-04-20"].all() and not mask[DELISTED].loc["2020-04-21":].any()
    assert mask["000001.XSHE"].all()
    assert_frame(frame, reference("close", ids, "2020-01-01", "2020-06-30").where(mask))


def test_universe_index_is_membership_per_trading_day(recording, spy):
    # A month in which the index's members change (the store's last review).
    review = wexmoor.client.get_client().execute(
        "__internal__index_components", index_name="000300.XSHG", start_date=20200101, end_date=20201231)[-1]
    day = review.trade_date
    start, end = wexmoor.trading_date_offset(day, -8), wexmoor.trading_date_offset(day, 8)
    before = wexmoor.index_components("000300.XSHG", wexmoor.get_previous_trading_date(day))
    moved = sorted(set(before) ^ set(review.component_ids))
    stays = sorted(set(before) & set(review.component_ids))
    assert moved and stays  # members in and out
    ids = moved + ["000097.XSHE", stays[0]]
    spy.clear()
    frame, vantry = cross_section_input("000300.XSHG", ids, start, end, recording)
    answer = [c for c in spy if c[0] == "index_components"]
    assert len(answer) == 1
    mask = vantry.mask
    assert mask.index.equals(vantry.index) and list(mask.columns) == ids
    # each day's membership as the single-date question answers it
    want = pd.DataFrame([[ob in wexmoor.index_components("000300.XSHG", d) for ob in ids] for d in vantry.index],
                        index=vantry.index, columns=ids)
    pd.testing.assert_frame_equal(mask, want)
    assert not mask["000097.XSHE"].any()
    assert frame["000097.XSHE"].isna().all()
    assert all(mask[ob].nunique() == 2 for ob in moved) and mask[stays[0]].all()


def test_universe_index_days_without_members_are_outside(recording, monkeypatch):
    real = wexmoor.index_components
    answers = []

    def index_components(index_id, **kwargs):
        # Members keyed by date texts, one day missing, lists of unequal length.
        members = real(index_id, **kwargs)
        days = sorted(members)
        out = {str(d.date()): list(members[d]) for d in days[1:]}
        out[str(days[1].date())] = out[str(days[1].date())][:1]
        answers.append({k: list(v) for k, v in out.items()})
        answers.append(out)
        return out
    monkeypatch.setattr(wexmoor, "index_components", index_components)
    ids = ["000001.XSHE", "002136.XSHE"]
    _, vantry = cross_section_input("000300.XSHG", ids, "2020-06-01", "2020-06-10", recording)
    mask = vantry.mask
    assert mask.index.equals(vantry.index)
    assert not mask.iloc[0].any()                       # no key for the first day
    assert mask.iloc[1].tolist() == [True, False]       # the shortened list
    assert mask.iloc[2:].all().all()
    assert answers[0] == answers[1]                     # the client's lists are left as they were


@pytest.mark.parametrize("factor", [RANK(CLOSE), CLOSE, PE], ids=["rank", "context", "direct"])
@pytest.mark.parametrize("universe", ["000301.XSHG", "000001.XSHE", 300, ["000300.XSHG"]],
                         ids=["unknown-index", "stock", "number", "list"])
def test_universe_that_is_no_index_is_refused_on_every_road(factor, universe):
    with pytest.raises(ValueError) as e:
        execute_factor(factor, ["000001.XSHE", "002136.XSHE"], "2020-06-01", "2020-06-10", universe=universe)
    assert str(e.value) == "unknown universe {!r}: expected None, 'all' or an index order book id".format(universe)


def test_universe_index_without_members_in_the_range_is_all_outside(monkeypatch):
    # A range before the index's first member list: the client tells members of other days.
    ids = ["000001.XSHE", "002136.XSHE"]
    real = wexmoor.index_components
    monkeypatch.setattr(wexmoor, "index_components",
                        lambda index_id, **kwargs: None if kwargs else real(index_id, **kwargs))
    frame = execute_factor(RANK(CLOSE), ids, "2020-06-01", "2020-06-10", universe="000300.XSHG")
    assert frame.isna().all().all()


def without_member_lists(path):
    """A store edit: no index member lists at all (the indexes stay among the instruments)."""
    (path / "index_components.parquet").unlink()
    meta = json.loads((path / "meta.json").read_text())
    meta["tables"].remove("index_components.parquet")
    (path / "meta.json").write_text(json.dumps(meta))


@pytest.mark.parametrize("factor", [RANK(CLOSE), CLOSE], ids=["rank", "context"])
def test_universe_the_store_cannot_resolve_is_refused(edited_store, factor):
    edited_store(without_member_lists)
    assert wexmoor.instruments("000300.XSHG").type == "INDX"
    with pytest.raises(ValueError) as e:
        execute_factor(factor, ["000001.XSHE", "002136.XSHE"], "2020-06-01", "2020-06-10", universe="000300.XSHG")
    assert str(e.value) == "unknown universe '000300.XSHG': expected None, 'all' or an index order book id"


# ---------------------------------------------------------------- stocks the data client does not know

UNKNOWN_WARNING = "the data client does not know these order book ids, their values are NaN: {}"


@pytest.mark.parametrize("factor, ids, named", [
    (CLOSE * 2, ["000001.XSHE", "600000.SH", UNKNOWN, "600000.SH"], "'600000.SH', '999999.XSHE'"),
    (RANK(CLOSE), [UNKNOWN, "000001.XSHE"], "'999999.XSHE'"),
    (TS_FILLNA(FIX(CLOSE, UNKNOWN), 0.0) + CLOSE, ["000001.XSHE", "000097.XSHE"], "'999999.XSHE'"),
    (CLOSE, ["000001.XSHE"] + ["S{}".format(i) for i in range(12)],
     "'S0', 'S1', 'S2', 'S3', 'S4', 'S5', 'S6', 'S7', 'S8', 'S9', ... (12 in all)"),
    (PE, ["000001.XSHE", "600000.SH", UNKNOWN, "600000.SH"], "'600000.SH', '999999.XSHE'"),
], ids=["node", "rank", "fixed", "many", "field"])
@pytest.mark.parametrize("vantry_class", [None, Recording], ids=["default", "subclass"])
def test_unknown_stocks_get_nan_columns_and_one_warning_naming_them(spy, factor, ids, named, vantry_class):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = execute_factor(factor, ids, "2020-06-01", "2020-06-30", vantry_class=vantry_class)
    assert [(w.category, str(w.message), w.filename) for w in caught] == \
        [(UserWarning, UNKNOWN_WARNING.format(named), __file__)]
    assert list(got.columns) == ids
    known = [ob for ob in ids if ob in ("000001.XSHE", "000097.XSHE")]
    assert got[known].notna().any().all() and got.drop(columns=known).isna().all().all()


def test_known_stocks_without_data_in_the_range_are_not_unknown():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = execute_factor(CLOSE, ["000001.XSHE", PENDING], "2020-01-01", "2020-01-08")
    assert got[PENDING].isna().all()


# ---------------------------------------------------------------- the context

def test_context_reads(recording):
    ids = ["000001.XSHE", SUSPENDED_ONE_DAY, UNKNOWN]
    execute_factor(CLOSE, ids, "2020-07-01", "2020-07-31", vantry_class=recording)
    v = recording.built[0][2]
    assert v.ndays == len(wexmoor.get_trading_dates("2020-07-01", "2020-07-31"))
    m = v.get_mask_for(SUSPENDED_ONE_DAY)
    assert v.get_mask_for(SUSPENDED_ONE_DAY) is m and m.dtype == bool and m.sum() == v.ndays - 1
    assert not v.get_mask_for(UNKNOWN).any() and len(v.get_mask_for(UNKNOWN)) == v.ndays
    assert len(v.get_factor_value(CLOSE, UNKNOWN)) == 0
    # A stored table of a factor with shift 3 is read without the stock's first 3 traded days.
    close = reference("close", ids, "2020-07-01", "2020-07-31")
    shifted = UnaryCrossSectionalFactor(lambda df: df, REF(CLOSE, 3))
    v.update(shifted, close)
    np.testing.assert_array_equal(v.get_factor_value(shifted, SUSPENDED_ONE_DAY),
                                  close[SUSPENDED_ONE_DAY].dropna().to_numpy()[3:])
    too_long = UnaryCrossSectionalFactor(lambda df: df, REF(CLOSE, 99))
    v.update(too_long, close)
    assert len(v.get_factor_value(too_long, "000001.XSHE")) == 0
    v.update(CLOSE, pd.DataFrame({"000001.XSHE": 1.0}, index=v.index))
    np.testing.assert_array_equal(v.get_factor_value(CLOSE, "000001.XSHE"), np.ones(v.ndays))
    with pytest.raises(KeyError):
        v.get_factor_value(Factor("open"), "000001.XSHE")
    # A fixed factor's stored values are read on the requesting stock's traded days, whatever
    # the layout of the array; an array that does not cover the days is refused, not overrun.
    fixed = FIX(CLOSE, "000001.XSHE")
    values = np.arange(2.0 * v.ndays)
    v.update(fixed, values[::-2])
    np.testing.assert_array_equal(v.get_factor_value(fixed, SUSPENDED_ONE_DAY), values[::-2][m])
    v.update(fixed, values[:3])
    with pytest.raises(IndexError):
        v.get_factor_value(fixed, SUSPENDED_ONE_DAY)


@pytest.mark.parametrize("leaves, requests", [
    (["close", "close_unadjusted"], [("post_volume", ["close"]), ("none", ["close", "volume"])]),
    (["close", "num_trades"], [("post_volume", ["close", "num_trades", "volume"])]),
    (["pe_ratio"], [("none", ["volume"])]),
    ([], [("none", ["volume"])]),
])
def test_price_requests(spy, leaves, requests):
    v = ThreadingVantry([Factor(n) for n in leaves], ["000001.XSHE"], pd.Timestamp("2020-03-02"),
                        pd.Timestamp("2020-03-13"))
    prices = [(c[2]["adjust_type"], c[2]["fields"]) for c in spy if c[0] == "get_price"]
    assert prices == requests
    assert v.mask is None and v.get_mask_for("000001.XSHE").all()
    assert [c[0] for c in spy].count("get_factor") <= 1


# ---------------------------------------------------------------- long answers to tables

def long_frame(field, stocks, dates, pairs, values, stock_first=True):
    """A long frame with the given level entries (any order, unused ones allowed) and rows."""
    levels = [pd.Index(stocks), pd.DatetimeIndex(dates)]
    codes = [[p[0] for p in pairs], [p[1] for p in pairs]]
    names = ["order_book_id", "date"]
    if not stock_first:
        levels, codes, names = levels[::-1], codes[::-1], names[::-1]
    index = pd.MultiIndex(levels=levels, codes=codes, names=names)
    return pd.DataFrame({field: values}, index=index)


LONG_ANSWERS = {
    "unsorted-levels-unused-entries": long_frame(
        "f", ["b", "a", "c", "z"], ["2020-01-03", "2020-01-01", "2020-01-02", "2020-01-09"],
        [(0, 0), (0, 1), (1, 2), (2, 1), (2, 0)], [1.0, 2.0, np.nan, 4.0, np.inf]),
    "date-level-first": long_frame(
        "f", ["a", "b"], ["2020-01-01", "2020-01-02"], [(0, 0), (1, 1), (1, 0)], [1.0, 2.0, 3.0],
        stock_first=False),
    "integers": long_frame("f", ["a", "b"], ["2020-01-01", "2020-01-02"], [(0, 0), (1, 1)], [1, 2]),
}


@pytest.mark.parametrize("name", sorted(LONG_ANSWERS))
def test_long_answers_unstack_as_pandas_does(monkeypatch, name):
    answer = LONG_ANSWERS[name]
    monkeypatch.setattr(wexmoor, "get_factor", lambda *a, **k: answer)
    from zorbel.engine_v2.vantry import _ensure_data_frame_get_factor
    got = _ensure_data_frame_get_factor(["a"], "f", "2020-01-01", "2020-01-09")
    pd.testing.assert_frame_equal(got, answer["f"].unstack("order_book_id"))
    direct = execute_factor(Factor("f"), ["a"], "2020-01-01", "2020-01-09")
    pd.testing.assert_frame_equal(direct, answer["f"].unstack("order_book_id").reindex(columns=["a"]))


def test_long_answer_with_a_repeated_pair_is_refused(monkeypatch):
    answer = long_frame("f", ["a"], ["2020-01-01"], [(0, 0), (0, 0)], [1.0, 2.0])
    monkeypatch.setattr(wexmoor, "get_factor", lambda *a, **k: answer)
    with pytest.raises(ValueError, match="duplicate entries"):
        execute_factor(Factor("f"), ["a"], "2020-01-01", "2020-01-09")
