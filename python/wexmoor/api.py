"""The market-data operations: calendar, instruments, prices, factors, index members, industries,
style exposures, ST and suspension days.

Shapes of the answers:
- long frame: a DataFrame indexed by ("order_book_id", "date"), one column per field; rows grouped
  by stock in the order the stocks were asked for, dates ascending within a stock;
- date-by-stock frame: dates as rows (index "date"), one column per stock ("order_book_id");
- ``None`` when nothing matches (no known stock, no row in the range, a table the store lacks).

Unknown order book ids are left out of answers; malformed dates and option values raise ValueError.
Date ranges include both ends. Every date returned is a pandas Timestamp at midnight.
"""

import difflib
from itertools import repeat

import numpy as np
import pandas as pd

from . import store as _store
from .fields import (ADJUSTED_PRICE_FIELDS, CATALOGUE_FIELDS, INDUSTRY_SOURCE_ALIASES,
                     INDUSTRY_SOURCES, SHARE_DERIVED_FIELDS, STYLE_FACTORS)
from .store import NO_DAY, TS_UNIT, _frozen, gather_ranges
from .validators import cut, date_to_day, ensure_flag, ensure_order_book_ids, is_whole_number, shown, shown_items

__all__ = [
    "get_trading_dates", "get_previous_trading_date", "get_next_trading_date",
    "get_latest_trading_date", "trading_date_offset", "is_trading_date",
    "all_instruments", "instruments", "Instrument", "index_components",
    "get_instrument_industry", "get_style_factor_exposure", "get_price", "get_factor",
    "get_all_factor_names", "get_st_days", "get_suspended_days", "get_index_component_changes",
]

ADJUST_TYPES = ("none", "pre", "post", "pre_volume", "post_volume")
INSTRUMENT_TYPES = ("CS", "INDX", "ETF", "LOF", "Future", "Option", "Convertible", "Repo", "Spot")


def _current():
    """The store in use, refused once it was rebuilt under this process: every answer after a
    rebuild would mix what was loaded before with the new build's files."""
    st = _store.current()
    st.check_unchanged()
    return st


def _ts(day):
    return pd.Timestamp(np.datetime64(int(day), "D")).as_unit(TS_UNIT)


def _count(n, name, who):
    if not is_whole_number(n):
        raise ValueError("{}: {} must be an integer, got {}".format(who, name, shown(n)))
    return int(n)


def _positions(cal, start_date, end_date, start_name="start_date", end_name="end_date"):
    """Calendar positions of the first and last trading day of an inclusive date range (None: the
    calendar's first or last day)."""
    d0 = 0 if start_date is None else cal.first_at_or_after(date_to_day(start_date, start_name))
    d1 = cal.n - 1 if end_date is None else cal.last_at_or_before(date_to_day(end_date, end_name))
    return d0, d1


def _known(st, order_book_ids):
    """(ids, sids, single): the known ids in request order without repeats, their instrument rows,
    and whether one id text was given."""
    ids, single = ensure_order_book_ids(order_book_ids)
    unique, rows = _lookup(st, ids)
    known = rows >= 0
    if known.all():
        return list(unique), rows.copy(), single
    return [x for x, k in zip(unique, known.tolist()) if k], rows[known], single


_ID_LISTS = 4


def _lookup(st, ids):
    """(unique, rows): the ids without repeats in request order (a tuple) and their instrument rows
    (-1: unknown; read-only).  The store remembers the last few lists asked about: an analysis asks
    about the same stocks several times a date, and often date after date."""
    key = tuple(ids)
    with st.id_lists_lock:
        hit = st.id_lists.get(key)
    if hit is None:
        unique = tuple(dict.fromkeys(key))
        rows = np.fromiter(map(st.instruments.sid.get, unique, repeat(-1, len(unique))), dtype=np.int64,
                           count=len(unique))
        hit = (unique, _frozen(rows))
        with st.id_lists_lock:
            if len(st.id_lists) >= _ID_LISTS:
                st.id_lists.pop(next(iter(st.id_lists)))
            st.id_lists[key] = hit
    return hit


def _names(value, name):
    if isinstance(value, str):
        return [value], True
    try:
        out = list(value)
    except TypeError:
        raise ValueError("{} must be a name or a list of names, got {}".format(name, shown(value))) from None
    for x in out:
        if not isinstance(x, str):
            raise ValueError("{} must hold names, got {}".format(name, shown(x)))
    if not out:
        raise ValueError("{} must name at least one field".format(name))
    return list(dict.fromkeys(out)), False


# ---------------------------------------------------------------------------------------------
# Calendar

def get_trading_dates(start_date, end_date):
    """The trading days from ``start_date`` to ``end_date`` (both included), oldest first, as a list
    of Timestamps; empty when the range holds none."""
    cal = _current().calendar
    d0, d1 = _positions(cal, start_date, end_date)
    if d0 > d1:
        return []
    return list(cal.index[d0:d1 + 1])


def get_previous_trading_date(date, n=1):
    """The n-th trading day strictly before ``date``."""
    n = _count(n, "n", "get_previous_trading_date")
    if n < 1:
        raise ValueError("get_previous_trading_date: n must be at least 1, got {}".format(shown(n)))
    cal = _current().calendar
    p = cal.first_at_or_after(date_to_day(date)) - n
    if p < 0:
        raise ValueError("no trading day {} before {} in the store (its calendar starts on {})".format(
            "" if n == 1 else "{} days ".format(shown(n)), cut(str(date)), cal.index[0].date()))
    return cal.index[p]


def get_next_trading_date(date, n=1):
    """The n-th trading day strictly after ``date``."""
    n = _count(n, "n", "get_next_trading_date")
    if n < 1:
        raise ValueError("get_next_trading_date: n must be at least 1, got {}".format(shown(n)))
    cal = _current().calendar
    p = cal.last_at_or_before(date_to_day(date)) + n
    if p >= cal.n:
        raise ValueError("no trading day {} after {} in the store (its calendar ends on {})".format(
            "" if n == 1 else "{} days ".format(shown(n)), cut(str(date)), cal.index[-1].date()))
    return cal.index[p]


def get_latest_trading_date():
    """The store's last trading day."""
    return _current().calendar.index[-1]


def is_trading_date(date):
    cal = _current().calendar
    day = date_to_day(date)
    p = cal.first_at_or_after(day)
    return p < cal.n and int(cal.days[p]) == day


def trading_date_offset(date, n):
    """The trading day ``n`` trading days away from ``date``: for n < 0 the |n|-th trading day before
    it (counting ``date`` itself as 0 when it is a trading day), for n > 0 the n-th after it, for
    n = 0 the date itself or the trading day before it. Offsets beyond the calendar stop at its
    first or last day."""
    n = _count(n, "n", "trading_date_offset")
    cal = _current().calendar
    day = date_to_day(date)
    if n < 0:
        p = cal.first_at_or_after(day) + n
    else:
        p = cal.last_at_or_before(day) + n
    return cal.index[min(max(p, 0), cal.n - 1)]


# ---------------------------------------------------------------------------------------------
# Instruments

class Instrument:
    """One instrument record. Dates are year-month-day texts; ``listed_date`` is "2999-12-31" for a
    stock not yet listed and ``de_listed_date`` "0000-00-00" for one not delisted."""

    __slots__ = ("order_book_id", "symbol", "type", "exchange", "board_type", "round_lot",
                 "listed_date", "de_listed_date")

    def __init__(self, **values):
        for k in self.__slots__:
            setattr(self, k, values[k])

    def _asdict(self):
        return {k: getattr(self, k) for k in self.__slots__}

    def __eq__(self, other):
        return isinstance(other, Instrument) and self._asdict() == other._asdict()

    __hash__ = None

    def __repr__(self):
        return "Instrument({})".format(", ".join("{}={!r}".format(k, getattr(self, k))
                                                 for k in self.__slots__))


def _instrument(ins, s):
    return Instrument(order_book_id=ins.ids[s], symbol=ins.symbol[s], type=ins.type[s],
                      exchange=ins.exchange[s], board_type=ins.board_type[s],
                      round_lot=int(ins.round_lot[s]), listed_date=ins.listed_text[s],
                      de_listed_date=ins.delisted_text[s])


def instruments(order_book_ids):
    """The record of one id (``None`` when unknown), or a list of records for a list of ids
    (unknown ids left out)."""
    st = _current()
    ids, sids, single = _known(st, order_book_ids)
    records = [_instrument(st.instruments, int(s)) for s in sids]
    if single:
        return records[0] if records else None
    return records


def all_instruments(type=None, date=None):
    """All instruments of a type ("CS" stocks, "INDX" indexes; None: every type), optionally only
    those listed and not delisted on ``date``. Columns: order_book_id, symbol, type, exchange,
    board_type, round_lot, listed_date, de_listed_date; default row index; stable row order."""
    st = _current()
    ins = st.instruments
    mask = np.ones(ins.n, dtype=bool)
    if type is not None:
        types = [type] if isinstance(type, str) else list(type)
        for t in types:
            if t not in INSTRUMENT_TYPES:
                raise ValueError("unknown instrument type {}; known types: {}".format(
                    shown(t), ", ".join(INSTRUMENT_TYPES)))
        mask &= np.isin(ins.type, types)
    if date is not None:
        day = date_to_day(date)
        mask &= (ins.listed_day != NO_DAY) & (ins.listed_day <= day)
        mask &= (ins.delisted_day == NO_DAY) | (ins.delisted_day > day)
    return ins.frame().loc[mask].reset_index(drop=True)


# ---------------------------------------------------------------------------------------------
# Answer shaping

def _axes(st, ids, owner, day):
    """The axes of an answer from per-row owner (position in ``ids``) and calendar position: the ids
    that have rows (in request order, an Index named "order_book_id"), the days that have rows
    (ascending, named "date"), and the place on them of each id and of each calendar day."""
    cal = st.calendar
    present = np.zeros(len(ids), dtype=bool)
    present[owner] = True
    used = np.zeros(cal.n, dtype=bool)
    used[day] = True
    stocks = pd.Index([ids[k] for k in np.flatnonzero(present)], name="order_book_id")
    return stocks, cal.index[used].rename("date"), np.cumsum(present) - 1, np.cumsum(used) - 1


def _long(st, ids, owner, day, columns):
    """Long frame from per-row owner (position in ``ids``), calendar position and field values."""
    stocks, dates, id_codes, day_codes = _axes(st, ids, owner, day)
    index = pd.MultiIndex(levels=[stocks, dates], codes=[id_codes[owner], day_codes[day]],
                          names=["order_book_id", "date"], verify_integrity=False)
    return pd.DataFrame(columns, index=index, copy=False)


def _wide(st, ids, owner, day, columns, single_field):
    """Date-by-stock frame of several ids: one column per stock for one field, else (field,
    order_book_id) columns, fields in the order given, stocks in request order; NaN where a stock has
    no row. Each field's values are put into place in one step, into one preallocated block whose
    columns are contiguous, the layout a frame keeps its values in (no copy)."""
    stocks, dates, id_codes, day_codes = _axes(st, ids, owner, day)
    n_days, n_ids = len(dates), len(stocks)
    block = np.full((len(columns), n_ids * n_days), np.nan)
    # The rows come as in the long frame, by stock in request order and days ascending: their places
    # in a field's part of the block ascend, so a mask of them puts each field in place in one pass
    # (several times faster than placing the values one by one, and on a row's own view, several
    # times faster than along the block's second axis).
    places = (id_codes * n_days)[owner]
    places += day_codes[day]
    rows = np.zeros(n_ids * n_days, dtype=bool)
    rows[places] = True
    del places
    for j, values in enumerate(columns.values()):
        block[j][rows] = values
    if single_field:
        labels = stocks
    else:
        fields = pd.Index(list(columns))
        labels = pd.MultiIndex(levels=[fields, stocks],
                               codes=[np.repeat(np.arange(len(fields)), n_ids), np.tile(np.arange(n_ids), len(fields))],
                               names=[None, "order_book_id"], verify_integrity=False)
    return pd.DataFrame(block.reshape(-1, n_days).T, index=dates, columns=labels, copy=False)


def _shape(st, ids, owner, day, columns, single_id, single_field, expect_df):
    if len(owner) == 0:
        return None
    if not expect_df and not single_id:
        return _wide(st, ids, owner, day, columns, single_field)
    frame = _long(st, ids, owner, day, columns)
    if expect_df:
        return frame
    frame = frame.droplevel("order_book_id")
    return frame.iloc[:, 0] if single_field else frame


def _merge(parts):
    """Combine per-field (owner, day, values) parts with different rows into one row set."""
    sets = {}  # distinct row sets (fields of one table share theirs)
    for owner, day, _ in parts:
        if id(owner) not in sets:
            sets[id(owner)] = (owner << 32) | day
    union = np.unique(np.concatenate(list(sets.values())))
    where = {k: np.searchsorted(union, keys) for k, keys in sets.items()}
    columns = []
    for owner, _, values in parts:
        out = np.full(len(union), np.nan)
        out[where[id(owner)]] = values
        columns.append(out)
    return union >> 32, union & 0xFFFFFFFF, columns


# ---------------------------------------------------------------------------------------------
# Prices

def _price_request(order_book_ids, start_date, end_date, fields, adjust_type):
    """A price request checked: (store, field names, whether one field name was given, known ids,
    their instrument rows, whether one id was given, first and last calendar position). ValueError
    for an unknown adjust type or field; StoreError for a column the prices must hold and lack
    (``Store.price_fields``), which is no unknown field."""
    if adjust_type not in ADJUST_TYPES:
        raise ValueError("unknown adjust_type {}; valid: {}".format(shown(adjust_type),
                                                                     ", ".join(ADJUST_TYPES)))
    st = _current()
    known = st.price_fields
    if fields is None:
        names, single_field = list(known), False
    else:
        names, single_field = _names(fields, "fields")
        unknown = [f for f in names if f not in known]
        for f in unknown:  # a column of the prices that holds no numbers is named as such
            st.refuse_no_field("prices", f)
        if unknown:
            raise ValueError("unknown price field(s) {}; available: {}".format(
                shown_items(unknown), ", ".join(known)))
    ids, sids, single_id = _known(st, order_book_ids)
    d0, d1 = _positions(st.calendar, start_date, end_date)
    return st, names, single_field, ids, sids, single_id, d0, d1


def get_price(order_book_ids, start_date=None, end_date=None, frequency="1d", fields=None,
              adjust_type="pre", skip_suspended=False, expect_df=False):
    """Daily bars of stocks and indexes.

    fields: any of open, close, high, low, volume, total_turnover, num_trades (None: all).
    adjust_type: "none" (raw), "post" (prices times the cumulative adjustment factor since
    listing), "pre" (post-adjusted prices scaled to the stock's latest bar), "post_volume" and
    "pre_volume" (the same, with volume divided by the price multiplier so that price times volume
    stays the traded value). Suspended days have no bar (``skip_suspended`` is accepted for
    compatibility; nothing else is skipped).

    expect_df=True: a long frame. Otherwise: one id and one field give a date-indexed Series, one id
    and several fields a date-by-field frame, several ids and one field a date-by-stock frame,
    several ids and several fields a date-indexed frame with (field, order_book_id) columns.
    ``None`` when nothing matches. The flags are True or False (Python's or numpy's): anything else,
    the text "False" included, is a TypeError.
    """
    if frequency != "1d":
        raise ValueError("unsupported frequency {}: the store holds daily bars ('1d')".format(
            shown(frequency)))
    ensure_flag(skip_suspended, "skip_suspended", "get_price")
    expect_df = ensure_flag(expect_df, "expect_df", "get_price")
    st, names, single_field, ids, sids, single_id, d0, d1 = _price_request(
        order_book_ids, start_date, end_date, fields, adjust_type)
    if not ids or d0 > d1:
        return None
    prices = st.prices_for(names)  # the fields read with the table's keys when this opens it
    lo, hi = prices.bounds(sids, d0, d1)
    rows, owner = gather_ranges(lo, hi)
    if len(rows) == 0:
        return None
    factor = None
    if adjust_type != "none" and any(f in ADJUSTED_PRICE_FIELDS or f == "volume" for f in names):
        factor = prices.cf[rows]
        if adjust_type.startswith("pre"):
            factor /= prices.cf_last[prices.sid[rows]]
    columns = {}
    for f in names:
        values = prices.column(f)[rows]  # a fresh array: adjusted in place
        if factor is not None:
            if f in ADJUSTED_PRICE_FIELDS:
                values *= factor
            elif f == "volume" and adjust_type.endswith("_volume"):
                values /= factor
        columns[f] = values
    return _shape(st, ids, owner, prices.day[rows], columns, single_id, single_field, expect_df)


# ---------------------------------------------------------------------------------------------
# Factors

# The tables whose columns are fields of get_factor (those that hold numbers).
_FIELD_TABLES = ("prices", "factors_daily", "fundamentals")


def _field_source(st, name):
    """Where a field's values come from: ("daily", table name), ("shares", "shares"), ("asof", table
    name), or None for a catalogue field that this store does not hold. Told by the tables' footers:
    no table is read."""
    if name in st.price_fields:
        return "daily", "prices"
    daily = st.fields("factors_daily")
    if daily is not None and name in daily:
        return "daily", "factors_daily"
    if name in SHARE_DERIVED_FIELDS:
        shares = st.columns("shares")
        if shares is not None and "total_shares" not in shares:
            st.table("shares")  # the counts without their required column: the StoreError naming it
        column = SHARE_DERIVED_FIELDS[name]
        needed = {"capital": "float_a_shares", "a_share_market_val": "total_shares"}.get(name, column)
        if shares is not None and needed in shares:
            return "shares", "shares"
    fundamentals = st.fields("fundamentals")
    if fundamentals is not None and name in fundamentals:
        return "asof", "fundamentals"
    return None


def _live_bounds(st, sids, d0, d1):
    ins = st.instruments
    starts = np.maximum(ins.live_from[sids], d0)
    ends = np.minimum(ins.live_until[sids] - 1, d1)
    return starts, ends


def _last_closes(st, sids, starts, ends):
    """(bar, close) for each stock k and every calendar position from starts[k] to ends[k], laid out
    as ``KeyedTable.asof`` lays them out: the stock's last bar on or before the day (-1: none) and
    the unadjusted close that holds on the day (NaN without a bar). On a day without a bar the last
    close is carried across the ex-dates since as the ex-right price: times the ``ex_cum_factor`` in
    force at that close over the one in force on the day (an ex-date while the stock is suspended
    lowers it as it lowers the price of a stock that trades)."""
    prices = st.prices
    owner, day, bar, on_day = prices.asof(sids, starts, ends, on_day=True)
    close = prices.column("close")[np.maximum(bar, 0)]
    close[bar < 0] = np.nan
    ex = st.table("ex_factors")
    carried = np.flatnonzero((bar >= 0) & ~on_day)  # the days without a bar
    if ex is not None and ex.n and len(carried):
        keys = (np.asarray(sids, dtype=np.int64)[owner[carried]] << 32) | day[carried]
        at_bar, on_the_day = prices.cf[bar[carried]], ex.in_force(keys)
        # Only across an ex-date: close * f / f may differ from the close in its last digit.
        moved = at_bar != on_the_day
        carried = carried[moved]
        close[carried] = close[carried] * at_bar[moved] / on_the_day[moved]
    return bar, close


def _factor_parts(st, sources, sids, d0, d1):
    """(owner, day, values) of each field; fields of one table share their row arrays."""
    rows_of = {}

    def rows(kind, table):
        key = (kind, id(table))
        if key not in rows_of:
            if kind == "daily":
                lo, hi = table.bounds(sids, d0, d1)
                found, owner = gather_ranges(lo, hi)
                rows_of[key] = (owner, table.day[found], found, None, None)  # (no bounds)
            else:
                starts, ends = _live_bounds(st, sids, d0, d1)
                owner, day, found = table.asof(sids, starts, ends)
                rows_of[key] = (owner, day, found, starts, ends)
        return rows_of[key]

    def last_closes(table):
        key = ("closes", id(table))
        if key not in rows_of:
            starts, ends = rows("shares", table)[3:]
            rows_of[key] = _last_closes(st, sids, starts, ends)
        return rows_of[key]

    def kept(key, owner, day, keep):
        if key not in rows_of:
            rows_of[key] = (owner[keep], day[keep], keep)
        return rows_of[key]

    asked = {}  # the fields of each table, read in one pass over its files (with its keys, when opened)
    for name, (kind, table_name) in sources.items():
        asked.setdefault(table_name, []).extend([name] if kind in ("daily", "asof") else [])
    tables = {table_name: st.open(table_name, names) for table_name, names in asked.items()}
    parts = {}
    for name, (kind, table_name) in sources.items():
        table = tables[table_name]
        owner, day, found = rows(kind, table)[:3]
        if kind == "shares" and name == "capital":  # a share count: from the first counts on
            owner, day, keep = kept(("kept counts", id(table)), owner, day, found >= 0)
            parts[name] = (owner, day, table.column("float_a_shares")[found[keep]])
        elif kind == "shares":  # a market value: also needs a close
            column = SHARE_DERIVED_FIELDS[name]
            if column not in table.value_columns:  # without A-share counts: all are A shares
                column = "total_shares"
            bar, close = last_closes(table)
            owner, day, keep = kept(("kept values", id(table)), owner, day, (found >= 0) & (bar >= 0))
            values = table.column(column)[found[keep]] * close[keep]
            parts[name] = (owner, day, values)
        elif kind == "asof":
            owner, day, keep = kept(("kept asof", id(table)), owner, day, found >= 0)
            parts[name] = (owner, day, table.column(name)[found[keep]])
        else:
            parts[name] = (owner, day, table.column(name)[found])
    return parts


def _check_universe(st, universe):
    if universe is None or universe == "all":
        return
    if isinstance(universe, str):
        comp = st.table("index_components")
        if comp is not None and universe in comp.by_index:
            return
        s = st.instruments.sid.get(universe)
        if s is not None and st.instruments.type[s] == "INDX":
            return
    raise ValueError("unknown universe {}: expected None, 'all' or an index order book id".format(
        shown(universe)))


def get_factor(order_book_ids, factor, start_date=None, end_date=None, universe=None,
               expect_df=True):
    """Values of one field (or a list of fields) for the stocks and dates.

    Daily fields (prices, the daily factor table) have a row on each day the store holds one; share
    based fields (market_cap, a_share_market_val, a_share_market_val_2, capital) and quarterly
    fundamentals have a row on every trading day the stock is listed, taking the latest value known
    on that day (the share counts and the last close, carried across ex-dates as the ex-right price;
    the latest report by announcement date). The
    store's fields do not depend on a universe: ``universe`` (None, "all" or an index id) is checked
    and otherwise has no effect. ``None`` when nothing matches. An unknown field raises ValueError;
    ``expect_df`` other than True or False (Python's or numpy's) a TypeError.
    """
    expect_df = ensure_flag(expect_df, "expect_df", "get_factor")
    st = _current()
    names, single_field = _names(factor, "factor")
    _check_universe(st, universe)
    sources = {name: _served_source(st, name) for name in names}
    ids, sids, single_id = _known(st, order_book_ids)
    d0, d1 = _positions(st.calendar, start_date, end_date)
    if not ids or d0 > d1:
        return None
    parts = _factor_parts(st, {n: s for n, s in sources.items() if s is not None}, sids, d0, d1)
    parts = {n: p for n, p in parts.items() if len(p[0])}
    if not parts:
        return None
    first = next(iter(parts.values()))
    if all(p[0] is first[0] for p in parts.values()):  # one row set
        owner, day = first[0], first[1]
        by_name = {n: p[2] for n, p in parts.items()}
    else:
        owner, day, merged = _merge(list(parts.values()))
        by_name = dict(zip(parts, merged))
    columns = {n: by_name.get(n, np.full(len(owner), np.nan)) for n in names}
    return _shape(st, ids, owner, day, columns, single_id, single_field, expect_df)


def _served_source(st, name):
    """``_field_source`` of a field ``get_factor`` answers (None: a catalogue field this store does
    not hold); StoreError for a column of the store that holds no numbers (``Store.refuse_no_field``);
    ValueError naming the closest fields it serves for any other name."""
    source = _field_source(st, name)
    if source is None and name not in CATALOGUE_FIELDS:
        for table in _FIELD_TABLES:  # a column that holds no numbers is named as such
            st.refuse_no_field(table, name)
        message = "unknown factor {}".format(shown(name))
        if isinstance(name, str):
            close = difflib.get_close_matches(name, get_all_factor_names(), n=3)
            if close:
                message += " (did you mean {}?)".format(", ".join(repr(c) for c in close))
        raise ValueError(message + "; wexmoor.get_all_factor_names() lists the fields")
    return source


def get_all_factor_names():
    """The fields ``get_factor`` serves from the store in use: catalogue fields first, in catalogue
    order, then the store's further columns."""
    st = _current()
    names = [n for n in CATALOGUE_FIELDS if _field_source(st, n) is not None]
    extra = list(st.price_fields)
    for name in ("factors_daily", "fundamentals"):
        extra += st.fields(name) or []
    seen = set(names)
    return names + [n for n in dict.fromkeys(extra) if n not in seen]


# ---------------------------------------------------------------------------------------------
# Style exposures

def get_style_factor_exposure(order_book_ids, start_date, end_date, factors=None):
    """Style-factor exposures (beta, book_to_price, earnings_yield, growth, leverage, liquidity,
    momentum, non_linear_size, residual_volatility, size) as a long frame, one column per factor
    asked for (None: all ten); ``None`` when nothing matches."""
    st = _current()
    held = st.columns("style_exposures")
    if factors is None:
        names = list(STYLE_FACTORS)
    else:
        names, _ = _names(factors, "factors")
        known = set(STYLE_FACTORS) | set(held or ())
        unknown = [f for f in names if f not in known]
        if unknown:
            raise ValueError("unknown style factor(s) {}; valid: {}".format(
                shown_items(unknown), ", ".join(STYLE_FACTORS)))
    ids, sids, _ = _known(st, order_book_ids)
    d0, d1 = _positions(st.calendar, start_date, end_date)
    if held is None or not ids or d0 > d1:
        return None
    table = st.table("style_exposures", [f for f in names if f in held])  # read with its keys when opened
    lo, hi = table.bounds(sids, d0, d1)
    rows, owner = gather_ranges(lo, hi)
    if len(rows) == 0:
        return None
    columns = {f: (table.column(f)[rows] if f in table.value_columns else np.full(len(rows), np.nan))
               for f in names}
    return _long(st, ids, owner, table.day[rows], columns)


# ---------------------------------------------------------------------------------------------
# Industries

def get_instrument_industry(order_book_ids, source="citics_2019", date=None, level=1):
    """First-level industry of each known stock on ``date`` (None: the latest trading day), as a
    frame indexed by order_book_id in request order with the columns first_industry_code and
    first_industry_name (missing where the stock has no classification on that date).

    source: "citics_2019", "citics" (the earlier CITIC edition), "sws" (Shenwan) or "jy" (Juyuan,
    also "gildata"). level: 1, the only level a store holds (any other value is refused). ``None``
    when no requested id is known or the store lacks the source."""
    src = INDUSTRY_SOURCE_ALIASES.get(source, source)
    if src not in INDUSTRY_SOURCES:
        raise ValueError("unknown industry source {}; valid: {}".format(
            shown(source), ", ".join(INDUSTRY_SOURCES + tuple(INDUSTRY_SOURCE_ALIASES))))
    if not is_whole_number(level) or level != 1:
        raise ValueError("the store holds first-level industries only (level=1), got level={}"
                         .format(shown(level)))
    st = _current()
    day = int(st.calendar.days[-1]) if date is None else date_to_day(date)
    ids, sids, _ = _known(st, order_book_ids)
    table = st.table("industries")
    if not ids or table is None or src not in table.by_source:
        return None
    key, sid, _, code, name = table.by_source[src]
    pos = np.searchsorted(key, (sids << 41) | (day - NO_DAY), "right") - 1
    ok = pos >= 0
    ok[ok] = sid[pos[ok]] == sids[ok]
    pos = np.maximum(pos, 0)
    columns = table.columns_of(src)
    if (ok & columns.code_present[pos]).any() and (ok & columns.name_present[pos]).any():
        # The answer's columns taken from the source's own (the last entry: missing), so pandas
        # infers no types per call; the index taken from the one of every instrument.
        rows = np.where(ok, pos, len(name))
        return pd.DataFrame({
            "first_industry_code": columns.code.take(rows),
            "first_industry_name": columns.name.take(rows),
        }, index=st.instruments.id_index().take(sids).rename("order_book_id"))
    return pd.DataFrame({
        "first_industry_code": np.where(ok, code[pos], None),
        "first_industry_name": np.where(ok, name[pos], np.nan),
    }, index=pd.Index(ids, name="order_book_id"))


# ---------------------------------------------------------------------------------------------
# Index members

def index_components(index_id, date=None, start_date=None, end_date=None):
    """Members of an index.

    With ``date`` (or no date at all: the latest trading day): the list of member ids on that date,
    ``None`` when the index is unknown, the date lies outside the store's calendar or before the
    index's first member list. With ``start_date`` (and optionally ``end_date``, default the latest
    trading day): a dict from each trading day of the range (Timestamp) to its member list, ``None``
    when no day of the range has members."""
    if not isinstance(index_id, str):
        raise ValueError("index_id must be an order book id text, got {}".format(shown(index_id)))
    st = _current()
    cal = st.calendar
    ranged = start_date is not None or end_date is not None
    if ranged and date is not None:
        raise ValueError("give either date or start_date/end_date, not both")
    if ranged and start_date is None:
        raise ValueError("start_date is required with end_date")
    day = date_to_day(date) if date is not None else None
    if ranged:
        d0, d1 = _positions(cal, start_date, end_date)
    table = st.table("index_components")
    if table is None or index_id not in table.by_index:
        return None
    days, lists = table.by_index[index_id]
    if not ranged:
        if day is None:
            day = int(cal.days[-1])
        if day < cal.days[0] or day > cal.days[-1]:
            return None
        k = int(np.searchsorted(days, day, "right")) - 1
        return list(lists[k]) if k >= 0 else None
    if d0 > d1:
        return None
    ks = np.searchsorted(days, cal.days[d0:d1 + 1], "right") - 1
    stamps = cal.index[d0:d1 + 1]
    out = {stamps[j]: list(lists[k]) for j, k in enumerate(ks.tolist()) if k >= 0}
    return out or None


class Record(dict):
    """A dict whose keys also read as attributes."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None


def get_index_component_changes(index_name, start_date, end_date):
    """The member lists of an index that take effect from ``start_date`` to ``end_date``: records
    with ``trade_date`` (Timestamp) and ``component_ids``, earliest first; empty when none."""
    if not isinstance(index_name, str):
        raise ValueError("index_name must be an order book id text, got {}".format(shown(index_name)))
    d0, d1 = date_to_day(start_date, "start_date"), date_to_day(end_date, "end_date")
    table = _current().table("index_components")
    if table is None or index_name not in table.by_index:
        return []
    days, lists = table.by_index[index_name]
    return [Record(trade_date=_ts(d), component_ids=list(members))
            for d, members in zip(days.tolist(), lists) if d0 <= d <= d1]


# ---------------------------------------------------------------------------------------------
# ST and suspension days

def _day_range(st, start_date, end_date):
    cal = st.calendar
    return _positions(cal, start_date, end_date)


class _NoDays(list):
    """The answer of a stock without days: an empty list that refuses changes, shared by every
    such stock of every answer (a one-day question about thousands of stocks would otherwise make
    thousands of lists, and the garbage collector would scan them)."""

    __slots__ = ()

    def _refuse(self, *args, **kwargs):
        raise TypeError("this empty day list is shared by the answer's stocks without days and "
                        "cannot be changed; copy it with list() first")

    append = extend = insert = remove = pop = clear = sort = reverse = _refuse
    __setitem__ = __delitem__ = __iadd__ = __imul__ = _refuse

    def __reduce__(self):
        return list, ()


NO_DAYS = _NoDays()


def get_st_days(order_book_ids, start_date, end_date):
    """Mapping from every requested id to the trading days (YYYYMMDD integers) from ``start_date``
    to ``end_date`` on which it was under special treatment (ST or *ST); otherwise the shared
    read-only empty list ``NO_DAYS``."""
    st = _current()
    ids, _ = ensure_order_book_ids(order_book_ids)
    cal = st.calendar
    d0, d1 = _day_range(st, start_date, end_date)
    out = dict.fromkeys(ids, NO_DAYS)
    spells = st.table("st")
    if spells is None or d0 > d1 or not out:
        return out
    # The spells that reach into the range, and the requested stocks among their owners.
    p0, p1 = np.maximum(spells.first, d0), np.minimum(spells.last, d1)
    hits = np.flatnonzero(p0 <= p1)
    if len(hits) == 0:
        return out
    ids_of = st.instruments.ids
    for s in np.unique(spells.sid[hits]).tolist():
        if ids_of[s] not in out:
            continue
        mine = hits[spells.sid[hits] == s]
        days = set()
        for a, b in zip(p0[mine].tolist(), p1[mine].tolist()):
            days.update(cal.ints[a:b + 1].tolist())
        out[ids_of[s]] = sorted(days)
    return out


def get_suspended_days(order_book_ids, start_date, end_date):
    """Mapping from every requested id to the trading days (YYYYMMDD integers) from ``start_date``
    to ``end_date`` on which it was listed but did not trade (no bar, or a bar with no volume);
    otherwise the shared read-only empty list ``NO_DAYS``."""
    st = _current()
    ids, _ = ensure_order_book_ids(order_book_ids)
    cal = st.calendar
    d0, d1 = _day_range(st, start_date, end_date)
    out = dict.fromkeys(ids, NO_DAYS)
    if d0 > d1 or not out:
        return out
    traded = st.prices.traded_matrix()[d0:d1 + 1]
    span = np.arange(d0, d1 + 1)[:, None]
    if (d1 - d0 + 1) * 8 <= len(out):
        # A few days about many stocks: the listed stocks without a bar, among all instruments;
        # those asked about get their days.
        ins = st.instruments
        suspended = (span >= ins.live_from) & (span < ins.live_until) & ~traded
        ids_of = ins.ids
        for s in np.flatnonzero(suspended.any(axis=0)).tolist():
            if ids_of[s] in out:
                out[ids_of[s]] = cal.ints[d0 + np.flatnonzero(suspended[:, s])].tolist()
        return out
    keys, rows = _lookup(st, ids)
    known = np.flatnonzero(rows >= 0)
    if len(known) == 0:
        return out
    sids = rows[known]
    starts, ends = _live_bounds(st, sids, d0, d1)
    # Days of the range (rows) by the requested stocks (columns): listed, and no bar with volume.
    suspended = (span >= starts) & (span <= ends) & ~traded[:, sids]
    for k in np.flatnonzero(suspended.any(axis=0)).tolist():
        out[keys[known[k]]] = cal.ints[d0 + np.flatnonzero(suspended[:, k])].tolist()
    return out


# ---------------------------------------------------------------------------------------------
# Date-by-stock tables for engines
#
# ``get_price.tables`` and ``get_factor.tables`` answer the same questions as ``get_price`` and
# ``get_factor`` with ``expect_df=True``, but as date-by-stock tables instead of long frames: the
# store builds one table per field (and adjustment) over every calendar day and every instrument on
# first use and keeps it, and each answer is a view of it (no copy).  A function standing in for
# ``get_price`` or ``get_factor`` (a wrapper, another client) has no ``tables`` and is asked for long
# frames.

class Tables:
    """An answer of the table road.

    - ``days``: the trading days of the range (DatetimeIndex), the tables' rows;
    - ``order_book_ids``: the known requested ids, in request order without repeats;
    - ``columns``: int64 array, each of those ids' column in the tables;
    - ``tables``: dict from field name to a read-only float64 array of len(days) rows by one column
      per instrument of the store, column-major: the values a long answer holds, at (day, column);
      cells without a row in the long answer hold 0 for prices (a day without a bar has no
      volume) and NaN for other fields;
    - ``last_day``: whether the long answer has a row on the range's last day.
    """

    __slots__ = ("days", "order_book_ids", "columns", "tables", "last_day")

    def __init__(self, days, order_book_ids, columns, tables, last_day):
        self.days, self.order_book_ids, self.columns = days, order_book_ids, columns
        self.tables, self.last_day = tables, last_day

    def __repr__(self):
        return "Tables({} days x {} stocks: {})".format(len(self.days), len(self.order_book_ids),
                                                       ", ".join(self.tables))


def _scatter(st, sid, day, values, fill):
    """A column-major calendar-by-instrument matrix holding values[k] at (day[k], sid[k])."""
    n_days = st.calendar.n
    out = np.full((n_days, st.instruments.n), fill, order="F")
    out.ravel(order="F")[sid * n_days + day] = values  # a view: the matrix is column-major
    return out


def _price_matrix(st, field, adjust_type):
    """The kept matrix of one price field, adjusted as ``get_price`` adjusts it (0 without a bar)."""
    def build():
        prices = st.prices
        values = prices.column(field).copy()
        if adjust_type != "none" and (field in ADJUSTED_PRICE_FIELDS or field == "volume"):
            factor = prices.cf.copy()
            if adjust_type.startswith("pre"):
                factor /= prices.cf_last[prices.sid]
            if field in ADJUSTED_PRICE_FIELDS:
                values *= factor
            elif adjust_type.endswith("_volume"):
                values /= factor
        return (_scatter(st, prices.sid, prices.day, values, 0.0),)
    adjusted = adjust_type != "none" and (field in ADJUSTED_PRICE_FIELDS or
                                          (field == "volume" and adjust_type.endswith("_volume")))
    return st.wide(("price", field, adjust_type if adjusted else "none"), build)[0]


def _bar_days(st):
    """The kept matrix of calendar days by instruments: whether the instrument has a bar that day."""
    def build():
        prices = st.prices
        bars = np.zeros((st.calendar.n, st.instruments.n), dtype=bool)
        bars[prices.day, prices.sid] = True
        return (bars,)
    return st.wide(("bars",), build)[0]


def _price_tables(order_book_ids, start_date=None, end_date=None, fields=None, adjust_type="pre"):
    """``get_price(order_book_ids, start_date, end_date, fields=fields, adjust_type=adjust_type,
    expect_df=True)`` as date-by-stock tables (see ``Tables``); ``None`` where that answers None."""
    st, names, _, ids, sids, _, d0, d1 = _price_request(order_book_ids, start_date, end_date, fields, adjust_type)
    if not ids or d0 > d1:
        return None
    st.prices_for(names)  # the fields read with the table's keys when this opens it
    last_day = bool(_bar_days(st)[d1, sids].any())
    if not last_day:  # rows earlier in the range?
        lo, hi = st.prices.bounds(sids, d0, d1)
        if not (hi > lo).any():
            return None
    tables = {f: _price_matrix(st, f, adjust_type)[d0:d1 + 1] for f in names}
    return Tables(st.calendar.index[d0:d1 + 1], ids, sids, tables, last_day)


_TABLE_CHUNK = 512  # instruments per step while a field's matrix is built


def _factor_matrices(st, name, source):
    """The kept (values, rows) matrices of one field: its values (NaN without a row) and whether
    ``get_factor`` has a row there, for every calendar day and instrument."""
    def build():
        n_days, n_ins = st.calendar.n, st.instruments.n
        values = np.full((n_days, n_ins), np.nan, order="F")
        rows = np.zeros((n_days, n_ins), dtype=bool, order="F")
        flat_values, flat_rows = values.ravel(order="F"), rows.ravel(order="F")
        for first in range(0, n_ins, _TABLE_CHUNK):  # bounded scratch for the as-of fields
            sids = np.arange(first, min(first + _TABLE_CHUNK, n_ins), dtype=np.int64)
            owner, day, got = _factor_parts(st, {name: source}, sids, 0, n_days - 1)[name]
            at = sids[owner] * n_days + day
            flat_values[at] = got
            flat_rows[at] = True
        return values, rows
    return st.wide(("factor", name), build)


def _factor_table(order_book_ids, factor, start_date=None, end_date=None, universe=None):
    """``get_factor(order_book_ids, factor, start_date, end_date, universe=universe,
    expect_df=True)`` for one field, as a date-by-stock table (see ``Tables``); ``None`` where that
    answers None."""
    st = _current()
    names, _ = _names(factor, "factor")
    if len(names) != 1:
        raise ValueError("get_factor.tables serves one field at a time, got {}".format(shown(names)))
    name = names[0]
    _check_universe(st, universe)
    source = _served_source(st, name)
    ids, sids, _ = _known(st, order_book_ids)
    d0, d1 = _positions(st.calendar, start_date, end_date)
    if not ids or d0 > d1 or source is None:
        return None
    values, rows = _factor_matrices(st, name, source)
    last_day = bool(rows[d1, sids].any())
    if not last_day and not any(rows[d0:d1 + 1, s].any() for s in sids.tolist()):
        return None
    return Tables(st.calendar.index[d0:d1 + 1], ids, sids, {name: values[d0:d1 + 1]}, last_day)


get_price.tables = _price_tables
get_factor.tables = _factor_table
