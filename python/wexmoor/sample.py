"""Deterministic sample A-share market, written as a wexmoor store.

    wexmoor-build-sample DIR [--stocks N] [--start YEAR|DATE] [--end YEAR|DATE] [--years N] [--seed S]
    python -m wexmoor.sample DIR ...

The market is drawn from a seed, so the same arguments give the same tables (each build carries an id
of its own, in meta.json and in each table). Its trading calendar is the Shanghai exchange's
(exchange_calendars "XSHG"). What it holds:

- stocks with exchange codes (600/601/603/605 and 688 .XSHG; 000/001/002/003 and 300/301 .XSHE),
  Chinese display names, listings spread over the years (a new listing opens with a run of limit-up
  days), a few delistings preceded by *ST, ST spells, suspension spells (no bar), daily price limits
  (±10 %, ±5 % under ST on the main boards, ±20 % on STAR and on ChiNext from 2020-08-24, no limit in
  the first five days of registration-based listings), cash dividends and share splits reflected in
  the adjustment factors;
- daily returns from a factor model: a market factor with volatility clustering, industry factors, a
  size factor with a small-cap premium, fat-tailed idiosyncratic noise and a weak one-week reversal;
  volume, turnover and trade counts consistent with the prices;
- the indexes 000300.XSHG, 000905.XSHG and 000852.XSHG: members by market capitalisation (300, 500
  and 1,000 from a 5,000-stock market on; in a smaller market 6 %, 10 % and 20 % of the stocks, at
  least 5, 6 and 10),
  reviewed twice a year with a buffer, and cap-weighted price series;
- CITIC level-1 industries (also in the earlier CITIC, Shenwan and Juyuan classifications), the ten
  style exposures, share counts, quarterly fundamentals and daily valuation ratios.
"""

import argparse
import contextlib
import datetime as _dt
import errno
import math
import os
import signal
import sys
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

from .fields import (CITICS_2019, CITICS_LEGACY_NAMES, FUNDAMENTAL_FIELDS, JY_NAMES, SAMPLE_INDEXES,
                     STYLE_FACTORS, SWS_NAMES)
from .placement import (BUILD_KEY, MovesFailed, NotReplacing, build_lock, building_folder, clear_killed_build,
                        cut_short, failed, failing, move_into_place, new_build_id, not_regular_files, now_text,
                        remove_building, sample_files, sample_meta, store_entries, write_meta)
from .validators import EPOCH_ORDINAL, is_whole_number, shown, shown_path, to_date

__all__ = ["build_sample", "build_default", "main", "DEFAULT_PARAMS", "LineProgress"]

DEFAULT_PARAMS = {"n_stocks": 500, "start": "2017-01-01", "end": "2024-12-31", "seed": 20240601}
MAX_STOCKS = 8000

STAR_START = _dt.date(2019, 7, 22)
CHINEXT_REFORM = _dt.date(2020, 8, 24)
MAIN_REFORM = _dt.date(2023, 4, 10)
SZ_MERGE = _dt.date(2021, 4, 6)

SH_MAIN, STAR, SZ_MAIN, SME, CHINEXT = range(5)
BOARD_TYPE = ("MainBoard", "KSH", "MainBoard", "SMEBoard", "GEM")
BOARD_START = (_dt.date(1990, 12, 19), STAR_START, _dt.date(1991, 4, 3), _dt.date(2004, 6, 25),
               _dt.date(2009, 10, 30))
# Index sizes: the real 300, 500 and 1,000 members from a 5,000-stock market on; a smaller market
# keeps the same shares of its stocks (6 %, 10 %, 20 %, at least 5, 6 and 10), so that as in the real
# market most stocks stay outside the three indexes.
INDEX_SIZE = (300, 500, 1000)
INDEX_SHARE = (0.06, 0.10, 0.20)
INDEX_MIN = (5, 6, 10)
INDEX_BASE = (3300.0, 6200.0, 6500.0)

# Per CITIC industry: weight in the market, size multiplier, beta, volatility multiplier,
# price/sales, net margin, assets/sales, debt ratio, name suffixes.
_INDUSTRY = [
    (2.0, 3.0, 0.9, 0.9, 0.6, 0.05, 1.2, 0.50, "石化 能源 油服"),
    (1.5, 1.8, 1.0, 1.0, 0.9, 0.12, 1.5, 0.55, "煤业 能源 矿业"),
    (3.5, 1.2, 1.2, 1.2, 1.0, 0.06, 1.1, 0.50, "矿业 铝业 资源"),
    (3.5, 1.6, 0.7, 0.8, 1.8, 0.10, 3.0, 0.60, "电力 能源 水务"),
    (1.2, 1.2, 1.0, 1.0, 0.5, 0.04, 1.0, 0.58, "钢铁 特钢 金属"),
    (8.0, 0.9, 1.1, 1.1, 1.5, 0.08, 1.2, 0.45, "化工 材料 新材"),
    (3.0, 1.5, 0.9, 0.9, 0.4, 0.03, 1.6, 0.75, "建设 建工 路桥"),
    (2.0, 1.1, 1.0, 1.0, 1.3, 0.09, 1.3, 0.45, "建材 水泥 玻璃"),
    (3.5, 0.7, 1.0, 1.1, 1.4, 0.06, 1.1, 0.42, "纸业 家居 包装"),
    (10., 0.8, 1.1, 1.1, 2.0, 0.07, 1.4, 0.45, "机械 重工 装备 精机"),
    (7.0, 1.1, 1.2, 1.2, 2.5, 0.08, 1.4, 0.55, "电气 新能 锂电 光伏"),
    (2.0, 1.0, 1.2, 1.2, 4.0, 0.06, 1.8, 0.45, "航空 防务 科工"),
    (5.0, 1.1, 1.1, 1.1, 1.0, 0.05, 1.1, 0.55, "汽车 汽配 动力"),
    (2.0, 0.9, 1.0, 1.0, 0.5, 0.03, 0.9, 0.60, "商业 百货 供应链"),
    (1.0, 0.9, 1.1, 1.1, 3.5, 0.07, 1.8, 0.45, "旅游 酒店 教育"),
    (2.0, 1.5, 0.9, 0.9, 1.2, 0.08, 1.0, 0.55, "电器 家电 智能"),
    (2.0, 0.6, 1.0, 1.0, 1.5, 0.06, 1.2, 0.40, "纺织 服饰 时尚"),
    (9.0, 1.0, 0.9, 1.0, 4.0, 0.12, 1.6, 0.35, "药业 医药 生物 医疗"),
    (2.5, 1.8, 0.8, 0.9, 4.0, 0.15, 1.2, 0.35, "食品 酒业 乳业"),
    (2.0, 0.8, 0.9, 1.1, 1.5, 0.05, 1.3, 0.45, "农业 牧业 种业"),
    (0.8, 9.0, 0.7, 0.6, 2.5, 0.35, 12., 0.92, "银行 农商行"),
    (1.8, 3.0, 1.3, 1.0, 4.0, 0.25, 5.0, 0.78, "证券 保险 信托"),
    (2.2, 1.3, 1.0, 1.0, 0.8, 0.08, 2.5, 0.78, "地产 置业 发展"),
    (2.5, 1.6, 0.9, 0.9, 1.3, 0.08, 2.0, 0.55, "物流 港务 航运 高速"),
    (8.0, 1.0, 1.3, 1.2, 2.5, 0.07, 1.3, 0.45, "电子 光电 微电 半导体"),
    (2.5, 1.2, 1.2, 1.2, 2.5, 0.06, 1.4, 0.45, "通信 通讯 网络"),
    (6.0, 0.8, 1.3, 1.3, 4.0, 0.05, 1.4, 0.35, "软件 信息 科技 数据"),
    (3.0, 0.8, 1.2, 1.2, 3.0, 0.05, 1.4, 0.35, "传媒 文化 影视"),
    (0.6, 0.7, 1.0, 1.1, 1.5, 0.03, 1.5, 0.50, "实业 控股 发展"),
    (0.4, 1.5, 1.3, 1.0, 4.0, 0.20, 4.0, 0.70, "投资 金控 资本"),
]
_BANK = 20

_CHAR1 = "华东中金海长新恒天国宏永瑞嘉泰通明鑫凯汇振安荣博康云神鼎正九润宇星联远广大北南西龙祥腾"
_CHAR2 = "达信源盛丰和阳德利光川发隆兴昌宁威科力诚峰辉晨航越鹏鸿迪伟业邦立成美晟弘钧"


class LineProgress:
    """Progress on one line of standard error: the title, then the overall percentage, then how the
    build ended."""

    STAGES = {"calendar": (0, 2), "fundamentals": (2, 8), "market": (8, 55), "indexes": (55, 62),
              "style": (62, 72), "writing": (72, 100)}
    ENDED_BY = {"SIGINT": "interrupted", "SIGTERM": "terminated", "SIGHUP": "hung up"}

    def __init__(self, title, stream=None):
        self.title = title
        self.stream = sys.stderr if stream is None else stream
        self.started = time.perf_counter()
        self._shown = -1
        self.in_place = False  # the new files are in place (``placed``)
        self._open = True  # the line has not ended yet
        self._write(title + " ...")

    def _write(self, text):
        self.stream.write(text)
        self.stream.flush()

    def __call__(self, stage, fraction):
        a, b = self.STAGES.get(stage, (0, 100))
        pct = int(a + (b - a) * min(max(fraction, 0.0), 1.0))
        if pct // 10 > self._shown:
            self._shown = pct // 10
            self._write(" {}%".format(10 * self._shown))

    def _end(self, text):
        if self._open:
            self._open = False
            self._write(" {}\n".format(text))

    def done(self):
        self._end("done in {:.1f} s".format(time.perf_counter() - self.started))

    def placed(self, signals=()):
        """The build's files are in place (``move_into_place``); ``signals``, received while they were
        moved, take effect next: the line ends saying that the new sample is whole."""
        self.in_place = True
        if signals:
            name = signal.Signals(signals[0]).name
            self._end("{}; the new sample is in place".format(self.ENDED_BY.get(name, "stopped by " + name)))

    def interrupted(self, before):
        """A Ctrl-C ended the build: the line ends with what the directory holds, ``before`` when the
        new files are not in place ("the sample built before is kept")."""
        self._end("interrupted; {}".format("the new sample is in place" if self.in_place else before))

    def abort(self):
        """The build failed, or a signal ended it once the new sample was in place."""
        self._end("interrupted; the new sample is in place" if self.in_place else "failed")


def _quiet(stage, fraction):
    pass


# ---------------------------------------------------------------------------------------------
# Calendar and stock universe

def _sessions(start, end):
    import warnings

    import exchange_calendars as xcals

    with warnings.catch_warnings():  # the calendar library's own deprecation notices
        warnings.simplefilter("ignore")
        cal = xcals.get_calendar("XSHG", start=start.isoformat(), end=end.isoformat())
    days = (cal.sessions.values.astype("datetime64[D]").astype(np.int64))
    return days[(days >= _day(start)) & (days <= _day(end))]


MIN_DAYS = 30  # trading days of a sample: the look-backs of its reports and indexes need a month


# The first day of a sample's range at the earliest: the stocks listed before the range take their
# listing days from before its first month on every board, ChiNext (opened 2009-10-30) included.
EARLIEST_START = _dt.date(2010, 1, 1)


def sample_bounds():
    """The first and last day a sample's range can take: the trading calendar's (exchange_calendars
    "XSHG"), from EARLIEST_START on."""
    from exchange_calendars.exchange_calendar_xshg import XSHGExchangeCalendar

    bounds = XSHGExchangeCalendar.bound_min().date(), XSHGExchangeCalendar.bound_max().date()
    return max(bounds[0], EARLIEST_START), bounds[1]


def _trading_days(start_d, end_d):
    """The trading days of a sample's range (days since 1970-01-01); ValueError when the range is
    outside the days a sample can cover or holds fewer than MIN_DAYS trading days."""
    lo, hi = sample_bounds()
    if end_d < start_d:
        raise ValueError("end {} is before start {}".format(end_d, start_d))
    if start_d < lo or end_d > hi:
        raise ValueError("the range {} to {} is outside the days a sample can cover, {} (its market) to {} "
                         "(the end of the trading calendar)".format(start_d, end_d, lo, hi))
    # The calendar library wants a range of two days or more; one day holds too few anyway.
    days = _sessions(start_d, end_d) if start_d < end_d else np.zeros(0, dtype=np.int64)
    if len(days) < MIN_DAYS:
        raise ValueError("the range {} to {} holds {} trading day{}; a sample needs at least {}".format(
            start_d, end_d, len(days), "" if len(days) == 1 else "s", MIN_DAYS))
    return days


def _seed(seed):
    """The seed as a Python int: a whole number, 0 or more."""
    if not is_whole_number(seed) or seed < 0:
        raise ValueError("seed must be a whole number, 0 or more, got {}".format(shown(seed)))
    return int(seed)


def _day(d):
    return d.toordinal() - EPOCH_ORDINAL


def _date(day):
    return _dt.date.fromordinal(int(day) + EPOCH_ORDINAL)


class _Universe:
    pass


def _universe(rng, n, days, history):
    """Stock attributes, sorted by order book id."""
    T = len(days)
    start, end = _date(days[0]), _date(days[-1])
    years = (days[-1] - days[0]) / 365.25
    n_pending = max(1, round(0.002 * n)) if n >= 10 else 0
    n_new = max(2, round(min(0.45, 0.055 * years) * n)) if n >= 10 else max(0, n // 5)
    n_new = min(n_new, n - 1 - n_pending)
    n_old = n - n_pending - n_new
    kind = np.array([0] * n_old + [1] * n_new + [2] * n_pending)  # 0 listed before, 1 new, 2 pending
    kind[1:] = kind[1:][rng.permutation(n - 1)]

    # Listing positions of new stocks, and their boards (by the rules of the listing date).
    list_pos = np.full(n, -1, dtype=np.int64)
    list_pos[kind == 2] = T
    new = np.flatnonzero(kind == 1)
    lo, hi = min(20, T - 1), max(min(20, T - 1) + 1, T - 15)
    list_pos[new] = np.sort(rng.integers(lo, hi, len(new)))
    board = np.zeros(n, dtype=np.int64)
    old = np.flatnonzero(kind != 1)
    board[old] = rng.choice(5, len(old), p=[0.45, 0.0, 0.15, 0.25, 0.15])
    star_pos = int(np.searchsorted(days, _day(STAR_START)))
    for k, i in enumerate(new):
        if list_pos[i] >= star_pos:
            board[i] = rng.choice(5, p=[0.27, 0.28, 0.07, 0.08, 0.30])
        else:
            board[i] = rng.choice(5, p=[0.40, 0.0, 0.05, 0.25, 0.30])
    # Every board present in a small market: pre-listed main, SME, ChiNext; one new STAR listing.
    board[0] = SZ_MAIN
    if n >= 10:
        old_rest = [i for i in old if i != 0 and kind[i] == 0]
        for b, i in zip((SH_MAIN, SME, CHINEXT, SZ_MAIN), old_rest):
            board[i] = b
        late = [i for i in new if list_pos[i] >= star_pos]
        if late and not np.any(board[new] == STAR):
            board[late[0]] = STAR
        if not np.any(board[new] != STAR):
            board[new[0]] = SH_MAIN
    board[(kind == 2) & (board == STAR) & (end < STAR_START)] = SH_MAIN
    # Before the 2021 merger, Shenzhen main-board style listings went to the SME board.
    merge_pos = int(np.searchsorted(days, _day(SZ_MERGE)))
    board[(kind == 1) & (board == SZ_MAIN) & (list_pos < merge_pos)] = SME
    board[(kind == 0) & (board == STAR)] = SH_MAIN

    # Listing days (days since 1970) for stocks listed before the range, from the board's start.
    listed = np.zeros(n, dtype=np.int64)
    listed[kind == 1] = days[list_pos[kind == 1]]
    for i in np.flatnonzero(kind == 0):
        first = max(_day(BOARD_START[board[i]]), history[0])
        window = history[(history >= first) & (history < days[0] - 30)]
        listed[i] = window[int(rng.beta(2.2, 1.0) * (len(window) - 1))]
    listed[0] = _day(_dt.date(1991, 4, 3))

    # Codes.
    pools = {}
    for prefix in ("600", "601", "603", "605", "688", "000", "001", "002", "003", "300", "301"):
        numbers = rng.permutation(np.arange(1, 1000))
        if prefix == "000":
            numbers = numbers[~np.isin(numbers, (1, 300, 852, 905))]
        pools[prefix] = list(numbers)
    codes = np.empty(n, dtype=object)
    codes[0] = "000001.XSHE"
    for i in range(1, n):
        d = _date(listed[i]) if kind[i] != 2 else end
        b = board[i]
        if b == SH_MAIN:
            pref = ["600", "601", "603"] if kind[i] == 0 else ["603", "605", "601", "600"]
            if kind[i] != 0 and d.year < 2020:
                pref = ["603", "601", "600"]
        elif b == STAR:
            pref = ["688"]
        elif b == SZ_MAIN:
            pref = ["000", "001", "003"] if kind[i] == 0 or d < SZ_MERGE else ["001", "003", "000"]
        elif b == SME:
            pref = ["002", "003", "001"]
        else:
            pref = ["300", "301"] if (kind[i] == 0 or d < CHINEXT_REFORM) else ["301", "300"]
        p = next((p for p in pref if pools[p]), None)
        if p is None:  # a market near the largest size: another board with codes left
            board[i], p = _spare_prefix(pools, b, kind[i], listed[i] if kind[i] != 2 else _day(end))
        suffix = ".XSHG" if p[0] == "6" else ".XSHE"
        codes[i] = "{}{:03d}{}".format(p, pools[p].pop(), suffix)

    industry = rng.choice(len(_INDUSTRY), n, p=np.array([x[0] for x in _INDUSTRY]) /
                          sum(x[0] for x in _INDUSTRY))
    industry[0] = _BANK

    order = np.argsort(codes.astype(str), kind="stable")
    u = _Universe()
    u.n, u.T = n, T
    u.codes = codes[order]
    u.kind = kind[order]
    u.board = board[order]
    u.listed = listed[order]
    u.list_pos = list_pos[order]
    u.industry = industry[order]
    u.names = _names(rng, u.industry)
    u.first = int(np.flatnonzero(u.codes == "000001.XSHE")[0]) if n else 0
    return u


# The code prefixes of each board: those a stock of a large market takes once the prefixes its
# listing prefers are used up.
BOARD_PREFIXES = {SH_MAIN: ("600", "601", "603", "605"), STAR: ("688",), SZ_MAIN: ("000", "001", "003"),
                  SME: ("002", "003", "001"), CHINEXT: ("300", "301")}


def _spare_prefix(pools, board, kind, listed_day):
    """A board and a code prefix with codes left for a stock (kind 0 listed before the range, 1 listed
    in it, 2 not yet listed; ``listed_day`` its listing day, or the range's end) whose preferred
    prefixes are used up: the other prefixes of its board first, then those of another board that
    existed on its listing day (STAR only for listings; listings in Shenzhen went to the SME board
    before the merger and to the main board after it)."""
    merged = listed_day >= _day(SZ_MERGE)
    for b in [board] + [b for b in (SH_MAIN, SZ_MAIN, SME, CHINEXT, STAR) if b != board]:
        if _day(BOARD_START[b]) > listed_day or (b == STAR and kind == 0) or \
                (kind != 0 and ((b == SME and merged) or (b == SZ_MAIN and not merged))):
            continue
        for p in BOARD_PREFIXES[b]:
            if pools[p]:
                return b, p
    raise ValueError("too many stocks for the sample's code ranges")


def _names(rng, industry):
    combos = [a + b for a in _CHAR1 for b in _CHAR2 if a != b]
    order = rng.permutation(len(combos))
    taken, out = set(), []
    k = 0
    for ind in industry:
        suffixes = _INDUSTRY[ind][8].split()
        while True:
            base = combos[order[k % len(combos)]]
            name = base + suffixes[(k // len(combos) + k) % len(suffixes)]
            k += 1
            if name not in taken:
                taken.add(name)
                out.append(name)
                break
    return np.asarray(out, dtype=object)


# ---------------------------------------------------------------------------------------------
# Spells and events

def _reclassifications(rng, u, delist, count):
    """Stock row -> (calendar position, new industry): ``count`` stocks listed before the range and
    trading to its end move to another industry on a day in the middle half of the range."""
    candidates = np.flatnonzero((u.kind == 0) & (delist >= u.T))
    if count <= 0 or not len(candidates) or u.T < 4:
        return {}
    chosen = rng.choice(candidates, min(count, len(candidates)), replace=False)
    moves = {}
    for i in sorted(chosen.tolist()):
        p = int(rng.integers(u.T // 4, 3 * u.T // 4))
        industry = int(rng.integers(len(_INDUSTRY) - 1))
        moves[i] = (p, industry + (industry >= u.industry[i]))  # any industry but its own
    return moves


def _delistings_and_st(rng, u, days):
    """Delisting positions (T when not delisted) and ST spells as (stock, from, to) calendar
    positions, to inclusive."""
    n, T = u.n, u.T
    years = max((days[-1] - days[0]) / 365.25, 0.5)
    candidates = np.flatnonzero((u.kind == 0) & (np.arange(n) != u.first))
    delist = np.full(n, T, dtype=np.int64)
    spells = []
    if n >= 10 and len(candidates) and T > 200:
        n_delist = max(1, round(0.004 * n * years))
        chosen = rng.choice(candidates, min(n_delist, len(candidates) // 4), replace=False)
        for i in chosen:
            delist[i] = int(rng.integers(max(130, T // 3), T - 5))
            spells.append((i, max(0, delist[i] - int(rng.integers(120, 260))), delist[i] - 1, "*ST"))
        rest = np.setdiff1d(np.flatnonzero((u.kind != 2) & (np.arange(n) != u.first)), chosen)
        n_st = max(1, round(0.012 * n * years))
        for i in rng.choice(rest, min(n_st, len(rest) // 3), replace=False):
            begin = max(int(u.list_pos[i]) + 250, 0)
            if begin >= T - 30:
                continue
            # ST from an annual-report season (late April) for one to two years, or to the end.
            year_starts = [p for p in _season_positions(days, 4, 25) if p >= begin]
            if not year_starts:
                continue
            a = int(rng.choice(year_starts))
            b = a + int(rng.integers(150, 500))
            spells.append((i, a, min(b, T - 1) if b < T - 1 else T - 1,
                           "*ST" if rng.random() < 0.3 else "ST"))
    return delist, spells


def _season_positions(days, month, dom):
    out = []
    for y in range(_date(days[0]).year, _date(days[-1]).year + 1):
        p = int(np.searchsorted(days, _day(_dt.date(y, month, dom))))
        if p < len(days):
            out.append(p)
    return out


def _suspensions(rng, u, delist, days):
    """Suspended days as a T x N boolean array."""
    n, T = u.n, u.T
    susp = np.zeros((T, n), dtype=bool)
    years = T / 244.0
    counts = rng.poisson(0.3 * years, n)
    counts[u.first] = 0
    if n >= 10 and counts.sum() == 0:
        counts[(u.first + 1) % n] = 1
    for i in np.flatnonzero(counts):
        a0 = max(int(u.list_pos[i]) + 20, 0)
        a1 = min(int(delist[i]), T)
        if a1 - a0 < 5:
            continue
        for _ in range(counts[i]):
            r = rng.random()
            length = int(rng.integers(1, 4) if r < 0.7 else rng.integers(5, 21) if r < 0.95
                         else rng.integers(30, 121))
            a = int(rng.integers(a0, a1))
            susp[a:min(a + length, a1), i] = True
    return susp


# ---------------------------------------------------------------------------------------------
# Fundamentals (quarterly drivers)

def _quarters(days):
    """Report periods from the year before the range to its last year: end dates and the calendar
    days of their announcement windows."""
    y0, y1 = _date(days[0]).year - 2, _date(days[-1]).year
    ends, windows = [], []
    for y in range(y0, y1 + 1):
        for q, (m, d) in enumerate(((3, 31), (6, 30), (9, 30), (12, 31))):
            ends.append(_dt.date(y, m, d))
            if q == 0:
                windows.append((_dt.date(y, 4, 20), _dt.date(y, 4, 30)))
            elif q == 1:
                windows.append((_dt.date(y, 7, 15), _dt.date(y, 8, 31)))
            elif q == 2:
                windows.append((_dt.date(y, 10, 12), _dt.date(y, 10, 31)))
            else:
                windows.append((_dt.date(y + 1, 3, 1), _dt.date(y + 1, 4, 19)))
    return ends, windows


_BALANCE = dict(x.split(":") for x in """
cash:.12 financial_asset_held_for_trading:.01 cash_equivalent:.03 bill_receivable:.02
devidend_receivable:.001 interest_receivable:.002 bad_debt_reserve:.005 prepayment:.02
subsidy_receivable:.0005 prepaid_tax:.002 inventory:.12 deferred_expense:.002 contract_work:.01
long_term_debt_due_one_year:.02 non_current_debt_due_one_year:.02 other_current_assets:.02
financial_asset_available_for_sale:.01 financial_asset_hold_to_maturity:.005
real_estate_investment:.01 long_term_equity_investment:.03 long_term_receivables:.005
engineer_material:.002 construction_in_progress:.04 fixed_asset_to_be_disposed:.0005
capitalized_biological_assets:.0005 oil_and_gas_assets:.0005 intangible_assets:.05
impairment_intangible_assets:.001 goodwill:.03 long_term_deferred_expenses:.005
deferred_income_tax_assets:.008 other_non_current_assets:.01 short_term_loans:.08
financial_liabilities:.005 notes_payable:.03 accts_payable:.08 advance_from_customers:.03
proxy_sale_revenue:.0005 payroll_payable:.01 dividend_payable:.001 tax_payable:.008
interest_payable:.001 other_fees_payable:.001 other_payable:.02 short_term_debt:.01
accrued_expense:.002 estimated_liabilities:.003 deferred_income:.004 other_current_liabilities:.01
long_term_loans:.06 bond_payable:.03 long_term_payable:.01 grants_received:.001
deferred_income_tax_liabilities:.004 other_non_current_liabilities:.004 investment_refund:.0002
capital_reserve:.12 surplus_reserve:.03 unrealised_investment_loss:.0002 undistributed_profit:.15
provision:.002 deferred_revenue:.003 current_investment:.01 current_investment_reserve:.0005
accts_receivable:.1 other_accts_receivable:.01 other_receivables:.01
inventory_depreciation_reserve:.003 long_term_debt_investment:.005 other_long_term_investment:.005
long_term_investment:.04 provision_long_term_investment:.0005 net_long_term_debt_investment:.005
net_long_term_investment:.04 cost_fixed_assets:.3 accumulated_depreciation:.1
depreciation_reserve:.002 deferred_charges:.002 other_long_term_assets:.005
walfare_payable:.001 internal_accts_payable:.001 long_term_liabilities_due_one_year:.02
housing_revolving_funds:.0005 other_long_term_liabilities:.005 statutory_reserve:.02
retained_profit_at_beginning:.13 statutory_welfare_reserve:.002 staff_incentive_welfare_reserve:.001
enterprise_expansion_reserve:.001 other_surplus_reserve:.001
""".split())

_FLOW = dict(x.split(":") for x in """
sales_discount:.001 sales_tax:.008 selling_expense:.06 ga_expense:.07 financing_expense:.01
exchange_gains_or_losses:.001 asset_depreciation:.01 non_operating_revenue:.003
non_operating_expense:.002 disposal_loss_on_asset:.0005 unrealised_investment_losses:.0002
income_tax_refund:.0005 other_income:.004 depreciation_and_amortization:.04
other_operating_income:.003 inventory_shrinkage:.0005 operating_expense:.15 investment_income:.01
subsidy_income:.004 pnl_adjustment:.0005 profit_from_ma:.0005 preferred_stock_dividends:.0001
rental_cash:.002 refunds_of_vat:.003 refunds_of_other_taxes:.001 cash_paid_for_rental:.002
cash_received_from_disposal_of_investment:.05 cash_received_from_dividend:.003
cash_received_from_interest:.002 cash_paid_for_asset:.08 cash_received_from_equity_investors:.01
cash_received_from_debt_investors:.002 cash_received_from_sales_of_goods:1.05 refunds_of_taxes:.005
cash_from_other_operating_activities:.03 cash_paid_for_goods_and_services:.7
cash_paid_for_employee:.1 cash_paid_for_taxes:.05 cash_paid_for_other_operation_activities:.06
cash_received_from_disposal_of_asset:.002 cash_received_from_other_investment_activities:.01
cash_paid_to_acquire_investment:.06 cash_paid_for_other_investment_activities:.005
cash_received_from_investors:.01 cash_received_from_financial_institution_borrows:.12
cash_received_from_other_financing_activities:.01 cash_paid_for_debt:.11
cash_paid_for_dividend_and_interest:.03 cash_paid_for_other_financing_activities:.01
""".split())


def _fundamentals(rng, u, delist, spells, days, cap0, shares_at):
    """Quarterly report table (columns: name -> N x Q array) and the per-quarter series the daily
    valuation needs."""
    n = u.n
    ends, windows = _quarters(days)
    Q = len(ends)
    ind = u.industry
    table = np.array([x[1:8] for x in _INDUSTRY])
    ps = table[ind, 3] * np.exp(rng.normal(0, 0.45, n))
    margin = table[ind, 4] + rng.normal(0, 0.04, n)
    a2s = table[ind, 5] * np.exp(rng.normal(0, 0.3, n))
    debt = np.clip(table[ind, 6] + rng.normal(0, 0.08, n), 0.05, 0.95)
    growth = rng.normal(0.09, 0.12, n)
    year = np.array([e.year for e in ends])
    qtr = np.array([(e.month - 1) // 3 for e in ends])  # 0..3
    y0 = year[0]
    # Losses: two years before an ST spell, and for delisted stocks from two years before delisting.
    loss = np.zeros((n, Q), dtype=bool)
    for i, a, b, _ in spells:
        ya = _date(days[a]).year
        loss[i] |= (year >= ya - 2) & (year <= ya - 1)
        loss[i] |= (year >= ya) & (year <= _date(days[min(b, len(days) - 1)]).year) & \
            (rng.random() < 0.5)
    for i in np.flatnonzero(delist < len(days)):
        loss[i] |= year >= _date(days[delist[i]]).year - 2
    season = np.array([0.85, 1.0, 1.0, 1.15])[qtr]
    t = (np.arange(Q) / 4.0)[None, :]
    yearly = np.cumsum(rng.normal(0, 0.08, (n, year[-1] - y0 + 1)), axis=1)[:, year - y0]
    rev_q = (cap0 / ps / 4.0)[:, None] * np.exp(np.log1p(growth)[:, None] * (t - 1) + yearly) * \
        season[None, :] * np.exp(rng.normal(0, 0.06, (n, Q)))
    m = margin[:, None] + rng.normal(0, 0.02, (n, Q))
    m = np.where(loss, -np.abs(rng.normal(0.12, 0.05, (n, Q))), m)
    np_q = rev_q * m
    rev_annual = np.maximum(_rolling4(rev_q), rev_q * 4 * 0.7)
    assets = rev_annual * a2s[:, None] * np.exp(rng.normal(0, 0.03, (n, Q)))
    liab = assets * np.clip(debt[:, None] + rng.normal(0, 0.02, (n, Q)), 0.03, 0.97)
    equity = assets - liab

    def ytd(x):
        out = x.copy()
        for k in range(1, Q):
            if qtr[k] > 0:
                out[:, k] += out[:, k - 1]
        return out

    def noise(scale=0.08, size=(n, Q)):
        return np.exp(rng.normal(0, scale, size))

    def frac(mean):
        return mean * np.exp(rng.normal(0, 0.5, n))[:, None] * noise()

    f = {}
    f["revenue"] = ytd(rev_q)
    f["operating_revenue"] = f["revenue"] * 0.99
    f["total_income"] = None  # set below
    cogs_ratio = np.clip(1 - np.abs(margin) - 0.15 - rng.uniform(0, 0.3, n), 0.05, 0.95)
    f["cost_of_goods_sold"] = f["revenue"] * cogs_ratio[:, None] * noise(0.02)
    f["gross_profit"] = f["revenue"] - f["cost_of_goods_sold"]
    f["net_profit"] = ytd(np_q)
    f["net_profit_parent_company"] = f["net_profit"] * 0.93
    f["total_income"] = f["net_profit"] * noise(0.03)
    f["total_income_parent_company"] = f["total_income"] * 0.93
    f["total_income_minority"] = f["total_income"] * 0.07
    f["adjusted_net_profit"] = f["net_profit"] * rng.uniform(0.8, 1.0, (n, 1))
    f["non_recurring_profit_and_loss"] = f["net_profit"] - f["adjusted_net_profit"]
    f["profit_before_tax"] = f["net_profit"] / 0.8
    f["income_tax"] = f["profit_before_tax"] - f["net_profit"]
    for name, mean in _FLOW.items():
        f[name] = f["revenue"] * float(mean) * np.exp(rng.normal(0, 0.5, n))[:, None] * noise()
    f["exchange_gains_or_losses"] *= np.sign(rng.normal(0, 1, (n, Q)))
    f["ebit"] = f["profit_before_tax"] + f["financing_expense"]
    f["ebitda"] = f["ebit"] + f["depreciation_and_amortization"]
    f["profit_from_operation"] = f["profit_before_tax"] - f["non_operating_revenue"] + \
        f["non_operating_expense"]
    f["non_operating_net_profit"] = f["non_operating_revenue"] - f["non_operating_expense"]
    f["total_expense"] = f["revenue"] - f["profit_from_operation"]
    ocf = f["net_profit"] * rng.uniform(0.6, 1.4, (n, 1)) + f["depreciation_and_amortization"] * \
        rng.normal(1, 0.3, (n, Q))
    f["cash_flow_from_operating_activities"] = ocf
    f["cash_from_operating_activities"] = ocf
    f["cash_paid_for_operation_activities"] = f["cash_received_from_sales_of_goods"] - ocf
    f["cash_received_from_investment_activities"] = f["cash_received_from_disposal_of_investment"] + \
        f["cash_received_from_disposal_of_asset"] + f["cash_received_from_other_investment_activities"]
    f["cash_paid_for_investment_activities"] = f["cash_paid_for_asset"] + \
        f["cash_paid_to_acquire_investment"] + f["cash_paid_for_other_investment_activities"]
    f["cash_flow_from_investing_activities"] = f["cash_received_from_investment_activities"] - \
        f["cash_paid_for_investment_activities"]
    f["cash_received_from_financing_activities"] = f["cash_received_from_investors"] + \
        f["cash_received_from_financial_institution_borrows"] + \
        f["cash_received_from_other_financing_activities"]
    f["cash_paid_to_financing_activities"] = f["cash_paid_for_debt"] + \
        f["cash_paid_for_dividend_and_interest"] + f["cash_paid_for_other_financing_activities"]
    f["cash_flow_from_financing_activities"] = f["cash_received_from_financing_activities"] - \
        f["cash_paid_to_financing_activities"]
    f["fcff"] = ocf - f["cash_paid_for_asset"] + f["financing_expense"] * 0.8
    f["fcfe"] = f["fcff"] - f["financing_expense"] * 0.8 + \
        f["cash_received_from_financial_institution_borrows"] - f["cash_paid_for_debt"]

    f["total_assets"] = assets
    f["total_liabilities"] = liab
    f["total_equity"] = equity
    f["total_equity_and_liabilities"] = assets
    f["equity_parent_company"] = equity * 0.94
    f["minority_interest"] = equity - f["equity_parent_company"]
    ca = np.clip(rng.uniform(0.25, 0.75, n)[:, None] * noise(0.03), 0.05, 0.95)
    f["current_assets"] = assets * ca
    f["non_current_assets"] = assets - f["current_assets"]
    cl = np.clip(rng.uniform(0.5, 0.9, n)[:, None] * noise(0.03), 0.05, 0.98)
    f["current_liabilities"] = liab * cl
    f["non_current_liabilities"] = liab - f["current_liabilities"]
    for name, mean in _BALANCE.items():
        f[name] = assets * frac(float(mean))
    f["net_long_term_equity_investment"] = f["long_term_equity_investment"] * 0.98
    f["net_current_investment"] = f["current_investment"] - f["current_investment_reserve"]
    f["net_accts_receivable"] = f["accts_receivable"] - f["bad_debt_reserve"]
    f["net_inventory"] = f["inventory"] - f["inventory_depreciation_reserve"]
    f["net_val_fixed_assets"] = f["cost_fixed_assets"] - f["accumulated_depreciation"]
    f["net_fixed_assets"] = f["net_val_fixed_assets"] - f["depreciation_reserve"]
    f["total_fixed_assets"] = f["net_fixed_assets"] + f["construction_in_progress"]
    f["total_intangible_and_other_assets"] = f["intangible_assets"] + f["goodwill"] + \
        f["long_term_deferred_expenses"]
    f["long_term_liabilities"] = f["non_current_liabilities"]
    f["retained_earnings"] = f["surplus_reserve"] + f["undistributed_profit"]
    f["profit_available_for_distribution"] = f["retained_profit_at_beginning"] + \
        f["net_profit_parent_company"]
    f["profit_available_for_owner_distribution"] = f["profit_available_for_distribution"] * 0.9
    f["ordinary_stock_dividends"] = np.maximum(f["net_profit_parent_company"], 0) * 0.3
    ibd = f["short_term_loans"] + f["long_term_loans"] + f["bond_payable"] + \
        f["long_term_debt_due_one_year"]
    f["interest_bearing_debt"] = ibd
    f["net_debt"] = ibd - f["cash"]
    f["non_interest_bearing_current_debt"] = f["current_liabilities"] - f["short_term_loans"] - \
        f["long_term_debt_due_one_year"]
    f["non_interest_bearing_non_current_debt"] = f["non_current_liabilities"] - f["long_term_loans"] - \
        f["bond_payable"]
    f["working_capital"] = f["current_assets"] - f["current_liabilities"]
    f["net_working_capital"] = f["working_capital"] - f["cash"] + f["short_term_loans"]
    f["invested_capital"] = equity + ibd

    shares = shares_at  # N x Q total shares at the period end
    f["paid_in_capital"] = shares * 1.0
    per_share = {
        "earnings_per_share": "net_profit_parent_company",
        "basic_earnings_per_share": "net_profit_parent_company",
        "fully_diluted_earnings_per_share": "net_profit_parent_company",
        "diluted_earnings_per_share": "net_profit_parent_company",
        "adjusted_earnings_per_share": "adjusted_net_profit",
        "adjusted_fully_diluted_earnings_per_share": "adjusted_net_profit",
        "adjusted_diluted_earnings_per_share": "adjusted_net_profit",
        "book_value_per_share": "equity_parent_company",
        "operating_cash_flow_per_share": "cash_flow_from_operating_activities",
        "cash_flow_from_operations_per_share": "cash_flow_from_operating_activities",
        "operating_total_revenue_per_share": "revenue",
        "operating_revenue_per_share": "operating_revenue",
        "capital_reserve_per_share": "capital_reserve",
        "earned_reserve_per_share": "surplus_reserve",
        "undistributed_profit_per_share": "undistributed_profit",
        "retained_earnings_per_share": "retained_earnings",
        "ebit_per_share": "ebit",
        "free_cash_flow_company_per_share": "fcff",
        "free_cash_flow_equity_per_share": "fcfe",
    }
    for name, base in per_share.items():
        f[name] = f[base] / shares
    for name in ("fully_diluted_earnings_per_share", "diluted_earnings_per_share",
                 "adjusted_fully_diluted_earnings_per_share", "adjusted_diluted_earnings_per_share"):
        f[name] = f[name] * 0.99
    annual_np = np.where(qtr == 3, f["net_profit_parent_company"], np.nan)
    annual_np = _ffill_cols(annual_np)
    payout = np.where(rng.random(n) < 0.7, rng.uniform(0.1, 0.5, n), 0.0)
    f["dividend_per_share"] = np.maximum(annual_np, 0) * payout[:, None] / shares

    annualise = (4.0 / (qtr + 1))[None, :]
    avg_equity = 0.5 * (f["equity_parent_company"] + _shift_cols(f["equity_parent_company"], 1))
    ratio = {
        "return_on_equity": f["net_profit_parent_company"] / f["equity_parent_company"],
        "return_on_equity_weighted_average": f["net_profit_parent_company"] / avg_equity,
        "return_on_equity_diluted": f["net_profit_parent_company"] / f["equity_parent_company"],
        "adjusted_return_on_equity_weighted_average": f["adjusted_net_profit"] / avg_equity,
        "adjusted_return_on_equity_diluted": f["adjusted_net_profit"] / f["equity_parent_company"],
        "adjusted_return_on_equity_average": f["adjusted_net_profit"] / avg_equity,
        "annual_return_on_equity": f["net_profit_parent_company"] / avg_equity * annualise,
        "du_return_on_equity": f["net_profit"] / equity,
        "return_on_asset": f["net_profit"] / assets,
        "return_on_asset_net_profit": f["net_profit_parent_company"] / assets,
        "annual_return_on_asset": f["ebit"] / assets * annualise,
        "annual_return_on_asset_net_profit": f["net_profit"] / assets * annualise,
        "return_on_invested_capital": f["ebit"] * 0.8 / f["invested_capital"],
        "debt_to_equity_ratio": liab / equity,
        "equity_to_debt_ratio": equity / liab,
        "equity_to_interest_bearing_debt": equity / ibd,
        "du_asset_turnover_ratio": f["revenue"] / assets,
        "total_asset_turnover": f["revenue"] / assets,
        "current_asset_turnover": f["revenue"] / f["current_assets"],
        "fixed_asset_turnover": f["revenue"] / f["net_fixed_assets"],
        "net_profit_margin": f["net_profit"] / f["revenue"],
        "net_profit_to_revenue": f["net_profit"] / f["revenue"],
        "du_profit_margin": f["net_profit"] / f["revenue"],
        "gross_profit_margin": f["gross_profit"] / f["revenue"],
        "cost_to_sales": f["cost_of_goods_sold"] / f["revenue"],
        "profit_from_operation_to_revenue": f["profit_from_operation"] / f["revenue"],
        "ebit_to_revenue": f["ebit"] / f["revenue"],
        "du_return_on_sales": f["ebit"] / f["revenue"],
        "expense_to_revenue": f["total_expense"] / f["revenue"],
        "operating_profit_to_profit_before_tax": f["profit_from_operation"] / f["profit_before_tax"],
        "invesment_profit_to_profit_before_tax": f["investment_income"] / f["profit_before_tax"],
        "non_operating_profit_to_profit_before_tax": f["non_operating_net_profit"] /
        f["profit_before_tax"],
        "income_tax_to_profit_before_tax": f["income_tax"] / f["profit_before_tax"],
        "adjusted_profit_to_total_profit": f["adjusted_net_profit"] / f["net_profit"],
        "debt_to_asset_ratio": liab / assets,
        "equity_multiplier": assets / equity,
        "du_equity_multiplier": assets / equity,
        "current_asset_to_total_asset": f["current_assets"] / assets,
        "non_current_asset_to_total_asset": f["non_current_assets"] / assets,
        "interest_bearing_debt_to_capital": ibd / (ibd + equity),
        "current_debt_to_total_debt": f["current_liabilities"] / liab,
        "non_current_debt_to_total_debt": f["non_current_liabilities"] / liab,
        "current_ratio": f["current_assets"] / f["current_liabilities"],
        "quick_ratio": (f["current_assets"] - f["inventory"]) / f["current_liabilities"],
        "super_quick_ratio": (f["cash"] + f["financial_asset_held_for_trading"] +
                              f["net_accts_receivable"]) / f["current_liabilities"],
        "ebit_to_debt": f["ebit"] / liab,
        "ocf_to_debt": ocf / liab,
        "ocf_to_interest_bearing_debt": ocf / ibd,
        "ocf_to_current_ratio": ocf / f["current_liabilities"],
        "ocf_to_net_debt": ocf / f["net_debt"],
        "time_interest_earned_ratio": f["ebit"] / f["financing_expense"],
        "account_payable_turnover_rate": f["cost_of_goods_sold"] / f["accts_payable"] * annualise,
        "account_receivable_turnover_rate": f["revenue"] / f["accts_receivable"] * annualise,
        "inventory_turnover": f["cost_of_goods_sold"] / f["inventory"] * annualise,
    }
    ratio["account_payable_turnover_days"] = 360.0 / ratio["account_payable_turnover_rate"]
    ratio["account_receivable_turnover_days"] = 360.0 / ratio["account_receivable_turnover_rate"]
    f.update(ratio)
    growth_of = {
        "inc_revenue": "revenue", "inc_operating_revenue": "operating_revenue",
        "inc_gross_profit": "gross_profit", "inc_profit_before_tax": "profit_before_tax",
        "inc_net_profit": "net_profit", "inc_adjusted_net_profit": "adjusted_net_profit",
        "inc_cash_from_operations": "cash_flow_from_operating_activities",
        "inc_earnings_per_share": "earnings_per_share",
        "inc_diluted_earnings_per_share": "diluted_earnings_per_share",
        "inc_return_on_equity": "return_on_equity", "inc_book_per_share": "book_value_per_share",
        "inc_total_asset": "total_assets",
    }
    for name, base in growth_of.items():
        prev = _shift_cols(f[base], 4)
        f[name] = (f[base] - prev) / np.abs(prev)

    # Series for the daily valuation (single-quarter sums over the last four quarters).
    ttm_np = _rolling4(np_q * 0.93)
    ttm_rev = _rolling4(rev_q)
    ebit_q = np.diff(np.concatenate([np.zeros((n, 1)), f["ebit"]], axis=1), axis=1)
    ebit_q = np.where(qtr[None, :] == 0, f["ebit"], ebit_q)
    ttm_ebit = _rolling4(ebit_q)
    dps_ttm = np.where(qtr == 3, f["dividend_per_share"], np.nan)
    dps_ttm = np.nan_to_num(_ffill_cols(dps_ttm))
    latest_annual_np = _ffill_cols(np.where(qtr == 3, f["net_profit_parent_company"], np.nan))
    valuation = {"ttm_np": ttm_np, "ttm_rev": ttm_rev, "ttm_ebit": ttm_ebit, "dps": dps_ttm,
                 "annual_np": latest_annual_np, "inc_np": f["inc_net_profit"], "ibd": ibd,
                 "cash": f["cash"], "liab": liab, "equity_parent": f["equity_parent_company"],
                 "growth": f["inc_revenue"], "leverage": liab / assets}

    missing = [x for x in FUNDAMENTAL_FIELDS if x not in f and x not in _NOT_QUARTERLY]
    if missing:
        raise AssertionError("fundamental fields without values: {}".format(missing))
    columns = {x: f[x] for x in FUNDAMENTAL_FIELDS if x not in _NOT_QUARTERLY}

    # Announcement dates within each period's window.
    info = np.empty((n, Q), dtype=np.int64)
    for k, (a, b) in enumerate(windows):
        info[:, k] = _day(a) + rng.integers(0, (b - a).days + 1, n)
    end_days = np.array([_day(e) for e in ends], dtype=np.int64)
    return columns, info, end_days, valuation, payout, annual_np


_DAILY_VALUATION = ("pe_ratio", "pb_ratio", "ev", "ev_2", "ev_to_ebit", "dividend_yield",
                    "pe_ratio_1", "peg_ratio", "ps_ratio")
_NOT_QUARTERLY = set(_DAILY_VALUATION) | {"num_trades", "market_cap", "a_share_market_val",
                                          "a_share_market_val_2", "capital"}


def _rolling4(x):
    c = np.cumsum(np.concatenate([np.zeros((x.shape[0], 1)), x], axis=1), axis=1)
    out = np.full_like(x, np.nan)
    out[:, 3:] = c[:, 4:] - c[:, :-4]
    out[:, :3] = x[:, :3] * 4 / (np.arange(3) + 1)[None, :] if x.shape[1] >= 3 else np.nan
    out[:, :3] = (c[:, 1:4] / np.arange(1, 4)[None, :]) * 4
    return out


def _shift_cols(x, k):
    out = np.full_like(x, np.nan)
    out[:, k:] = x[:, :-k]
    return out


def _ffill_cols(x):
    idx = np.where(np.isnan(x), 0, np.arange(x.shape[1])[None, :])
    np.maximum.accumulate(idx, axis=1, out=idx)
    out = x[np.arange(x.shape[0])[:, None], idx]
    return out


# ---------------------------------------------------------------------------------------------
# Market simulation

def _simulate(rng, u, days, delist, st_flag, susp, cap_fair, price0, float_ratio, lockup, events,
              progress):
    """Daily closes under price limits, with corporate actions applied on their ex-dates."""
    n, T = u.n, u.T
    ind = u.industry
    table = np.array([x[1:4] for x in _INDUSTRY])
    beta = np.clip(table[ind, 1] + rng.normal(0, 0.2, n), 0.2, 2.2)
    z_size = (np.log(cap_fair) - np.log(cap_fair).mean()) / max(np.log(cap_fair).std(), 1e-9)
    sigma = 0.018 * table[ind, 2] * np.exp(-0.22 * z_size) * np.exp(rng.normal(0, 0.18, n))
    sigma[u.first] = 0.012

    # Market factor with GARCH(1,1) volatility, industry and size factors.
    alpha_g, beta_g, vol = 0.06, 0.92, 0.011
    omega = vol ** 2 * (1 - alpha_g - beta_g)
    z = rng.standard_t(5, T) / math.sqrt(5 / 3)
    h = np.empty(T)
    mkt = np.empty(T)
    h_prev = vol ** 2
    e_prev = 0.0
    for t in range(T):
        h_prev = omega + alpha_g * e_prev ** 2 + beta_g * h_prev
        h[t] = h_prev
        e_prev = math.sqrt(h_prev) * z[t]
        mkt[t] = 0.00025 + e_prev
    regime = np.sqrt(h) / vol
    ind_f = 0.007 * rng.standard_t(5, (T, len(_INDUSTRY))) / math.sqrt(5 / 3) * regime[:, None]
    smb = rng.normal(0.00012, 0.0012, T)

    chinext_reform = int(np.searchsorted(days, _day(CHINEXT_REFORM)))
    main_reform = int(np.searchsorted(days, _day(MAIN_REFORM)))
    board = u.board
    main = (board == SH_MAIN) | (board == SZ_MAIN) | (board == SME)
    # Listings under the registration rules: no limit in their first five days.
    registered = (u.list_pos >= 0) & ((board == STAR) |
                                      ((board == CHINEXT) & (u.list_pos >= chinext_reform)) |
                                      (main & (u.list_pos >= main_reform)))

    close = np.full((T, n), np.nan)
    prevref = np.full((T, n), np.nan)
    limit = np.full((T, n), np.inf, dtype=np.float32)
    target_over = np.zeros((T, n), dtype=np.int8)  # +1 sealed at the upper limit, -1 at the lower
    total_sh = np.full((T, n), np.nan)
    float_sh = np.full((T, n), np.nan)

    shares = cap_fair / price0
    shares = np.round(shares / 1e4) * 1e4
    fair_log = np.log(price0)
    prev_close = price0.copy()
    floats = np.round(shares * float_ratio / 100) * 100
    buf = np.zeros((5, n))
    phi = 0.10
    drift = np.zeros(n)
    sx = -z_size
    ex_rows = []
    ipo_offer = np.full(n, np.nan)
    lock_by_day = {}
    for i, p in enumerate(lockup):
        if 0 <= p < T:
            lock_by_day.setdefault(int(p), []).append(i)

    for t in range(T):
        if t % 50 == 0:
            progress("market", t / T)
        alive = (u.list_pos <= t) & (delist > t)
        listing = alive & (u.list_pos == t)
        # New listings: fair price from the fair value, offer price below it.
        if listing.any():
            idx = np.flatnonzero(listing)
            ratio = np.where(registered[idx], rng.uniform(0.5, 0.85, len(idx)),
                             rng.uniform(0.25, 0.55, len(idx)))
            offer = np.round(price0[idx] * ratio, 2)
            ipo_offer[idx] = offer
            prev_close[idx] = offer
            fair_log[idx] = np.log(price0[idx])
        if t in lock_by_day:
            idx = np.asarray(lock_by_day[t])
            floats[idx] = np.round(shares[idx] * rng.uniform(0.5, 0.9, len(idx)) / 100) * 100
        # Corporate actions on their ex-dates.
        if t in events:
            idx, amount, split = events[t]
            ok = alive[idx] & (prev_close[idx] > 0)
            idx, amount, split = idx[ok], amount[ok], split[ok]
            if len(idx):
                cash = np.minimum(np.maximum(amount / shares[idx], 0), 0.1 * prev_close[idx])
                cash = np.floor(cash * 1000) / 1000
                ref = np.maximum(np.round((prev_close[idx] - cash) / split, 2), 0.01)
                factor = prev_close[idx] / ref
                fair_log[idx] -= np.log(factor)
                prev_close[idx] = ref
                shares[idx] = shares[idx] * split
                floats[idx] = np.round(floats[idx] * split)
                for k, i in enumerate(idx):
                    ex_rows.append((i, t, cash[k], split[k], factor[k]))
        # Returns: factor model with a weak one-week reversal of the idiosyncratic part.
        if t % 20 == 0:
            lc = fair_log + np.log(shares)
            live = alive if alive.any() else np.ones(n, dtype=bool)
            mu, sd = lc[live].mean(), max(lc[live].std(), 1e-9)
            sx = -(lc - mu) / sd
        eps = sigma * regime[t] * rng.standard_t(4, n) / math.sqrt(2.0)
        drift[:] = 0.0
        drift[st_flag[t]] = -0.0004
        dying = (delist < T) & (delist - t < 120) & (delist > t)
        drift[dying] = -0.008
        r = drift + beta * mkt[t] + ind_f[t, ind] + sx * smb[t] + eps - phi * buf.sum(0) / 5
        buf[t % 5] = eps
        fair_log = np.where(alive, fair_log + r, fair_log)
        fair_log = np.maximum(fair_log, np.log(0.3))

        # Limits against the previous close (the ex-right reference price after an action).
        since = t - u.list_pos
        lim = np.where(main, 0.10, 0.20)
        lim = np.where((board == CHINEXT) & (t < chinext_reform), 0.10, lim)
        lim = np.where(st_flag[t] & (main | ((board == CHINEXT) & (t < chinext_reform))), 0.05, lim)
        first = since == 0
        lim = np.where(first & ~registered, 0.44, lim)
        free = (since >= 0) & (since <= 4) & registered
        lim = np.where(free, np.inf, lim)
        up = np.round(prev_close * (1 + np.where(np.isinf(lim), 0, lim)) + 1e-9, 2)
        dn = np.round(prev_close * (1 - np.where(first & (lim == 0.44), 0.36,
                                                 np.where(np.isinf(lim), 0, lim))) + 1e-9, 2)
        up = np.where(np.isinf(lim), np.inf, up)
        dn = np.where(np.isinf(lim), 0.01, np.maximum(dn, 0.01))
        target = np.exp(fair_log)
        c = np.clip(np.round(target, 2), dn, up)
        c = np.maximum(c, 0.01)
        trading = alive & ~susp[t]
        close[t, trading] = c[trading]
        prevref[t, trading] = prev_close[trading]
        limit[t, trading] = lim[trading]
        sealed = np.where(target >= up * 1.015, 1, np.where(target <= dn * 0.985, -1, 0))
        target_over[t, trading] = sealed[trading]
        prev_close = np.where(trading, c, prev_close)
        total_sh[t, alive] = shares[alive]
        float_sh[t, alive] = floats[alive]
    progress("market", 1.0)
    sim = _Universe()
    sim.close, sim.prevref, sim.limit, sim.sealed = close, prevref, limit, target_over
    sim.total_shares, sim.float_shares = total_sh, float_sh
    sim.sigma, sim.regime, sim.z_size, sim.beta = sigma, regime, z_size, beta
    sim.ex_rows = ex_rows
    return sim


def _ohlcv(rng, u, sim):
    close, prevref, lim = sim.close, sim.prevref, sim.limit.astype(np.float64)
    bar = ~np.isnan(close)
    T, n = close.shape
    s = sim.sigma[None, :] * sim.regime[:, None]
    free = np.isinf(lim)
    first = lim == 0.44
    up = np.where(free, np.inf, np.round(prevref * (1 + np.where(free, 0, lim)) + 1e-9, 2))
    dn_rate = np.where(first, 0.36, np.where(free, 0, lim))
    dn = np.where(free, 0.01, np.maximum(np.round(prevref * (1 - dn_rate) + 1e-9, 2), 0.01))
    with np.errstate(invalid="ignore", divide="ignore"):
        logret = np.log(close / prevref)
        gap = 0.35 * logret + rng.normal(0, 1, (T, n)) * 0.25 * s
        open_ = np.clip(np.round(prevref * np.exp(gap), 2), dn, up)
        hi_ext = np.abs(rng.normal(0, 1, (T, n))) * 0.45 * s
        lo_ext = np.abs(rng.normal(0, 1, (T, n))) * 0.45 * s
        high = np.clip(np.round(np.maximum(open_, close) * np.exp(hi_ext), 2), None, up)
        low = np.clip(np.round(np.minimum(open_, close) * np.exp(-lo_ext), 2), dn, None)
    high = np.maximum(high, np.maximum(open_, close))
    low = np.minimum(low, np.minimum(open_, close))
    sealed = sim.sealed != 0
    for a in (open_, high, low):
        a[sealed] = close[sealed]

    # Turnover rate of the float: higher for small caps, busy days and new listings.
    base = 0.011 * np.exp(-0.35 * sim.z_size) * np.exp(rng.normal(0, 0.3, n))
    with np.errstate(invalid="ignore"):
        rate = base[None, :] * np.exp(0.25 * np.abs(logret) / sim.sigma[None, :]) * \
            np.sqrt(sim.regime)[:, None] * np.exp(rng.normal(0, 0.25, (T, n)))
    since = np.arange(T)[:, None] - u.list_pos[None, :]
    fresh = (u.list_pos[None, :] >= 0) & (since >= 0) & (since < 60)
    rate = np.where(fresh & ~sealed, rate * (1 + 4 * np.exp(-np.maximum(since, 0) / 15.0)), rate)
    opening = first | (free & (since == 0))
    rate[opening] = rng.uniform(0.3, 0.75, int(opening.sum()))
    rate[sealed] = rng.uniform(0.0005, 0.003, int(sealed.sum()))
    np.minimum(rate, 0.8, out=rate)
    volume = np.maximum(np.round(rate * sim.float_shares / 100) * 100, 100)
    vwap = np.clip((open_ + high + low + 2 * close) / 5, low, high)
    turnover = np.round(volume * vwap, 2)
    ticket = 30000 * np.exp(0.3 * sim.z_size) * np.exp(rng.normal(0, 0.2, n))
    trades = np.maximum(np.round(turnover / (ticket[None, :] * np.exp(rng.normal(0, 0.1, (T, n))))), 1)
    out = {"open": open_, "close": close, "high": high, "low": low, "volume": volume,
           "total_turnover": turnover, "num_trades": trades}
    for a in out.values():
        a[~bar] = np.nan
    return out


# ---------------------------------------------------------------------------------------------
# Indexes

def _second_friday_effective(days, year, month):
    d = _dt.date(year, month, 1)
    fridays = [d + _dt.timedelta(days=k) for k in range(31)
               if (d + _dt.timedelta(days=k)).month == month and
               (d + _dt.timedelta(days=k)).weekday() == 4]
    p = int(np.searchsorted(days, _day(fridays[1]), "right"))
    return p


def _indexes(u, days, delist, st_flag, bars, mcap, fcap_prev, progress):
    """Member lists per index (effective position -> sorted member rows) and T x N member masks."""
    T, n = u.T, u.n
    sizes = [min(full, max(m, int(round(s * n))))
             for full, s, m in zip(INDEX_SIZE, INDEX_SHARE, INDEX_MIN)]
    reviews = {0}
    for y in range(_date(days[0]).year, _date(days[-1]).year + 1):
        for month in (6, 12):
            p = _second_friday_effective(days, y, month)
            if 0 < p < T:
                reviews.add(p)
    events = sorted(reviews | set(int(d) for d in delist if d < T))
    members = [set() for _ in sizes]
    history = [dict() for _ in sizes]
    for p in events:
        data = max(p - 1, 0)
        if p in reviews:
            eligible = (u.list_pos <= p - (0 if p == 0 else 60)) & (u.list_pos >= -1)
            eligible &= (u.list_pos <= p) & (delist > p) & ~st_flag[data] & ~np.isnan(mcap[data])
            if p == 0:
                eligible &= u.list_pos < 0
            caps = np.where(eligible, mcap[data], -np.inf)
            rank_order = np.argsort(-caps, kind="stable")
            taken = set()
            for k, size in enumerate(sizes):
                pool = [i for i in rank_order if eligible[i] and i not in taken]
                rank = {i: r for r, i in enumerate(pool)}
                keep = [i for i in members[k] if i in rank and rank[i] < 1.2 * size]
                keep = sorted(keep, key=lambda i: rank[i])[:size]
                chosen = set(keep)
                for i in pool:
                    if len(chosen) >= size:
                        break
                    chosen.add(i)
                members[k] = chosen
                taken |= chosen
                history[k][p] = sorted(chosen)
        else:
            gone = {i for i in np.flatnonzero(delist == p)}
            all_members = set().union(*members)
            for k, size in enumerate(sizes):
                if not members[k] & gone:
                    continue
                caps = np.where((u.list_pos <= p - 60) & (delist > p) & ~st_flag[data] &
                                ~np.isnan(mcap[data]), mcap[data], -np.inf)
                members[k] -= gone
                for i in np.argsort(-caps, kind="stable"):
                    if len(members[k]) >= size or not np.isfinite(caps[i]):
                        break
                    if i not in all_members:
                        members[k].add(int(i))
                        all_members.add(int(i))
                history[k][p] = sorted(members[k])
    masks = []
    for k in range(len(sizes)):
        mask = np.zeros((T, n), dtype=bool)
        ps = sorted(history[k])
        for j, p in enumerate(ps):
            q = ps[j + 1] if j + 1 < len(ps) else T
            mask[p:q, history[k][p]] = True
        masks.append(mask)
    progress("indexes", 1.0)
    return history, masks


def _index_bars(masks, prices, prevref, fcap_prev):
    out = []
    close, bar = prices["close"], ~np.isnan(prices["close"])
    for k, mask in enumerate(masks):
        w = np.where(mask, np.nan_to_num(fcap_prev), 0.0)
        wsum = np.maximum(w.sum(1), 1e-12)

        def avg(x):
            with np.errstate(invalid="ignore", divide="ignore"):
                r = np.where(bar & mask, x / prevref - 1, 0.0)
            return (w * np.nan_to_num(r)).sum(1) / wsum

        r_close = avg(close)
        r_open, r_high, r_low = avg(prices["open"]), avg(prices["high"]), avg(prices["low"])
        r_close[0] = 0.0
        level = INDEX_BASE[k] * np.cumprod(1 + r_close)
        prev = np.r_[INDEX_BASE[k], level[:-1]]
        o = prev * (1 + r_open)
        o[0] = level[0]
        h = np.maximum(np.maximum(o, level), prev * (1 + r_high))
        lo = np.minimum(np.minimum(o, level), prev * (1 + r_low))
        sums = {f: np.where(mask & bar, prices[f], 0.0).sum(1)
                for f in ("volume", "total_turnover", "num_trades")}
        out.append({"open": np.round(o, 4), "close": np.round(level, 4), "high": np.round(h, 4),
                    "low": np.round(lo, 4), **sums})
    return out


# ---------------------------------------------------------------------------------------------
# Style exposures and valuation

def _zscore(x, live):
    """Cross-sectional z-scores of the live cells of each day: standardised, then clipped to +-3 and
    standardised again a few times, so that outliers are pulled in and the cells with a value keep
    mean 0 and standard deviation 1; 0 where the value is missing on a live day (the cross-sectional
    mean), NaN off live days."""
    ok = live & np.isfinite(x)
    count = np.maximum(ok.sum(axis=1, keepdims=True), 1)
    z = np.where(ok, x, 0.0)
    for k in range(5):
        if k:
            np.clip(z, -3, 3, out=z)
        z -= z.sum(axis=1, keepdims=True) / count
        z *= ok
        sd = np.sqrt(np.einsum("ij,ij->i", z, z)[:, None] / count)
        z /= np.where(sd > 0, sd, 1.0)
    return np.where(ok, z, np.where(live, 0.0, np.nan))


def _rolling_sum(x, w):
    c = np.cumsum(np.concatenate([np.zeros((1, x.shape[1])), x]), axis=0)
    out = c[w:] - c[:-w]
    head = c[1:w]
    return np.concatenate([head, out]) if len(head) else out


def _style(sim, prices, mcap, live, asof):
    close = prices["close"]
    bar = ~np.isnan(close)
    with np.errstate(invalid="ignore", divide="ignore"):
        r = np.where(bar, close / sim.prevref - 1, 0.0)
    r = np.nan_to_num(r)
    w = np.nan_to_num(np.where(live, mcap, 0.0))
    m = (w * r).sum(1) / np.maximum(w.sum(1), 1e-12)
    T = len(m)
    win = min(252, T)
    n_obs = np.minimum(np.arange(1, T + 1), win)[:, None]
    sx = _rolling_sum(r, win)
    sm = _rolling_sum(m[:, None], win)
    sxm = _rolling_sum(r * m[:, None], win)
    smm = _rolling_sum((m * m)[:, None], win)
    cov = sxm / n_obs - sx / n_obs * sm / n_obs
    var = smm / n_obs - (sm / n_obs) ** 2
    with np.errstate(invalid="ignore", divide="ignore"):
        beta = cov / np.where(var > 0, var, np.nan)
    logr = np.log1p(np.clip(r, -0.99, None))
    mom = _rolling_sum(logr, min(252, T)) - _rolling_sum(logr, min(21, T))
    s63 = _rolling_sum(r, min(63, T))
    q63 = _rolling_sum(r * r, min(63, T))
    n63 = np.minimum(np.arange(1, T + 1), min(63, T))[:, None]
    resvol = np.sqrt(np.maximum(q63 / n63 - (s63 / n63) ** 2, 0))
    with np.errstate(invalid="ignore", divide="ignore"):
        rate = np.where(bar, prices["volume"] / sim.float_shares, 0.0)
    liq = np.log(np.maximum(_rolling_sum(np.nan_to_num(rate), min(21, T)) / 21, 1e-6))
    with np.errstate(invalid="ignore", divide="ignore"):
        size = _zscore(np.log(mcap), live)
        cube = size ** 3
        # Non-linear size: the cube of size made orthogonal to size, date by date.
        b = np.nansum(cube * size, axis=1, keepdims=True) / \
            np.maximum(np.nansum(size * size, axis=1, keepdims=True), 1e-12)
        nls = cube - b * size
        out = {
            "beta": _zscore(beta, live),
            "book_to_price": _zscore(asof("equity_parent") / mcap, live),
            "earnings_yield": _zscore(asof("ttm_np") / mcap, live),
            "growth": _zscore(asof("growth"), live),
            "leverage": _zscore(asof("leverage"), live),
            "liquidity": _zscore(liq, live),
            "momentum": _zscore(mom, live),
            "non_linear_size": _zscore(nls, live),
            "residual_volatility": _zscore(resvol, live),
            "size": size,
        }
    return {k: out[k] for k in STYLE_FACTORS}


def _dict_ids(ids, codes):
    return pa.DictionaryArray.from_arrays(pa.array(np.asarray(codes, dtype=np.int32), type=pa.int32()),
                                          pa.array(ids))


def _day32(values):
    return pa.array(np.asarray(values, dtype=np.int32), type=pa.date32())


# The files a build writes: its tables, then meta.json.
TABLE_FILES = ("calendar.parquet", "instruments.parquet", "prices.parquet", "ex_factors.parquet", "shares.parquet",
               "st.parquet", "index_components.parquet", "industries.parquet", "factors_daily.parquet",
               "style_exposures.parquet", "fundamentals.parquet")


def _write(path, build_id, name, columns, dictionary=False):
    """Writes the table ``name`` carrying the build's id (``BUILD_KEY``), by which a later build tells
    it from a file of the user's."""
    assert name in TABLE_FILES, name  # the build folder's record names the files it may remove
    # Dictionary pages help the price columns (few distinct values), not random floats.
    table = pa.table(columns).replace_schema_metadata({BUILD_KEY: build_id.encode("ascii")})
    text = [c for c in table.column_names
            if not pa.types.is_floating(table.schema.field(c).type)]
    try:
        pq.write_table(table, os.path.join(path, name), compression="snappy",
                       use_dictionary=True if dictionary else text)
    except OSError as exc:
        exc.filename = exc.filename or name  # which table, in the message
        raise


class _Cells:
    """The True cells of a T x N mask, stock by stock (stock-major), as flat indices."""

    def __init__(self, mask):
        self.sid, self.pos = np.nonzero(mask.T)
        self.flat = self.pos * mask.shape[1] + self.sid

    def take(self, a):
        return np.ascontiguousarray(a).ravel()[self.flat]


def _long_columns(ids, days, cells, arrays):
    """Stock-major long columns of T x N arrays at the cells."""
    cols = {"order_book_id": _dict_ids(ids, cells.sid), "date": _day32(days[cells.pos])}
    for name, a in arrays.items():
        cols[name] = pa.array(cells.take(a), type=pa.float64())
    return cols


def build_sample(path, n_stocks=500, start="2017-01-01", end="2024-12-31", seed=20240601,
                 progress=None, lock=True, reclassified=0):
    """Write a sample market of ``n_stocks`` stocks over the trading days from ``start`` to ``end``
    into the directory ``path`` (created when missing; it must not hold files, but for the tables
    that a first build killed while it moved them in left there, which are removed: only files that
    its build folder's record names, each carrying that build's id, as a copy of them does too).

    ``reclassified`` stocks listed before the range (as many as there are, at most) move to another
    CITIC (2019) industry on a trading day in the middle half of the range; their other
    classifications, and everything else of the market, stay as without them.

    The build holds the directory's build lock: while another build writes into the directory it
    fails at once with ValueError (``lock=False``: the caller holds the lock). The tables are
    written into a temporary folder inside the directory and moved into place when all are done,
    meta.json last, each where nothing stands under its name: something put there meanwhile is left
    as it is, what was moved in is taken back, and NotReplacing (a ValueError) names it; a move that
    fails is taken back the same way and raises MovesFailed (an OSError). Either way the directory
    is left as it was found, or, where taking back fails too, with the record from which the next
    build removes what was moved in (``move_into_place``). A directory that cannot be made or written
    into, and a table that cannot be written (a full disk), raise MovesFailed too."""
    n = int(n_stocks)
    if not 1 <= n <= MAX_STOCKS:
        raise ValueError("n_stocks must be between 1 and {}, got {}".format(MAX_STOCKS, n_stocks))
    start_d, end_d = to_date(start, "start"), to_date(end, "end")
    seed = _seed(seed)
    days = _trading_days(start_d, end_d)  # before anything is written
    path = os.fspath(path)
    with build_lock(path, wait=False) if lock else contextlib.nullcontext():
        clear_killed_build(path)  # what a first build killed while it moved its tables in left
        if store_entries(path):
            raise ValueError("{} is not empty".format(shown_path(path)))
        _build_into(path, n, start_d, end_d, days, seed, progress or _quiet, int(reclassified))
    return path


def build_default(path):
    """Builds the default sample into ``path`` unless another process has built it (or something
    else is there, which Store then judges); a build running in another process is waited for, a
    line on standard error saying so. A Ctrl-C, while waiting or building, ends the line saying so and
    raises SystemExit(130), as the command does."""
    lines = []

    def waiting():
        lines.append(LineProgress("wexmoor: waiting for another process that builds the default sample "
                                  "market in {}".format(shown_path(path))))

    try:
        with build_lock(path, wait=True, waiting=waiting):
            if lines:
                lines[-1].done()
            clear_killed_build(path)  # a first-use build that was killed is built again
            if store_entries(path):
                return
            params = DEFAULT_PARAMS
            lines.append(LineProgress(
                "wexmoor: no market data found, building the default sample market ({} stocks, {} to {}) "
                "in {}".format(params["n_stocks"], params["start"], params["end"], shown_path(path))))
            try:
                build_sample(path, progress=lines[-1], lock=False, **params)
            except KeyboardInterrupt:
                raise
            except BaseException:
                lines[-1].abort()
                raise
            lines[-1].done()
    except KeyboardInterrupt:
        if lines:
            lines[-1].interrupted("no sample was written")
        else:
            sys.stderr.write("wexmoor: interrupted\n")
        raise SystemExit(130) from None


def _build_into(path, n, start_d, end_d, days, seed, progress, reclassified=0, replacing=None, replaced=None):
    """Builds the sample in a temporary folder inside ``path`` and moves it into place when it is
    whole, over ``replacing``, the files of the sample built before (``--force``: ``sample_files``
    found them when the checks passed; ``replaced``, its build id), which stay as they were until
    then: a build that fails or is interrupted before its moves, and a first build cut short during
    them, leave ``path`` as they found it. A file that cannot be written (a full disk, an I/O error)
    raises MovesFailed naming it. What the moves meet and what they leave is ``move_into_place``'s:
    NotReplacing for something of the user's, MovesFailed for a step that fails, each saying what
    ``path`` holds; the temporary folder stays when it keeps what the next build needs to finish the
    moves. A Ctrl-C or a termination signal received while the files are moved takes effect once
    they are in place; a ``progress`` that has a ``placed`` method (LineProgress) is told first."""
    build_id = new_build_id()
    left = "the sample built before is kept" if replacing else "no sample was written"
    with failing(path, "the build folder could not be made", left):
        tmp = building_folder(path, build_id, TABLE_FILES + ("meta.json",))
    try:
        try:
            _build(tmp, n, start_d, end_d, days, seed, progress, reclassified, build_id)
        except OSError as exc:
            name = os.path.basename(exc.filename) if isinstance(exc.filename, str) else "the sample"
            raise failed(path, "{} could not be written".format(shown_path(name)), exc, left) from exc
        move_into_place(tmp, path, replacing, placed=getattr(progress, "placed", None), replaced=replaced)
    finally:
        remove_building(tmp)


def _build(path, n, start_d, end_d, days, seed, progress, reclassified, build_id):
    """Writes the sample of the range ``start_d`` to ``end_d``, whose trading ``days`` are given, as the
    build ``build_id``."""
    started = time.perf_counter()
    history = _sessions(_dt.date(1991, 1, 1), start_d - _dt.timedelta(days=1)) \
        if start_d.year > 1992 else days
    progress("calendar", 1.0)
    # Each part draws from its own stream; a stream added later leaves the others as they were.
    streams = [np.random.default_rng(s) for s in np.random.SeedSequence(int(seed)).spawn(11)]
    u = _universe(streams[0], n, days, history)
    T = u.T
    delist, spells = _delistings_and_st(streams[1], u, days)
    st_flag = np.zeros((T, n), dtype=bool)
    for i, a, b, _ in spells:
        st_flag[a:b + 1, i] = True
    susp = _suspensions(streams[2], u, delist, days)

    rng = streams[3]
    size_mult = np.array([x[1] for x in _INDUSTRY])[u.industry]
    cap_fair = np.exp(np.log(4.5e9) + rng.normal(0, 0.95, n)) * size_mult
    cap_fair[u.board == STAR] *= 1.5
    cap_fair[u.first] = 2.2e11
    price0 = np.clip(np.exp(rng.normal(math.log(9.0), 0.6, n)), 2.5, 300.0)
    price0[u.first] = 13.0
    listing = u.list_pos >= 0
    price0[listing] = np.clip(np.exp(rng.normal(math.log(22.0), 0.5, int(listing.sum()))), 8.0, 150.0)
    new = u.list_pos >= 0
    float_ratio = np.where(new, rng.uniform(0.08, 0.25, n), rng.uniform(0.55, 1.0, n))
    float_ratio[u.first] = 0.98
    lockup = np.where(new, u.list_pos + 244, -1)

    # Quarterly fundamentals (share counts per period come from the initial counts; splits in the
    # simulation change the per-share figures of later periods only by small amounts).
    shares0 = np.round(cap_fair / price0 / 1e4) * 1e4
    ends, _ = _quarters(days)
    shares_q = np.repeat(shares0[:, None], len(ends), axis=1)
    fcols, info, end_days, val, payout, annual_np = _fundamentals(
        streams[4], u, delist, spells, days, cap_fair, shares_q)
    progress("fundamentals", 1.0)

    # Dividends (ex-dates May to July) and splits.
    ev_rng = streams[5]
    events = {}
    years = range(_date(days[0]).year, _date(days[-1]).year + 1)
    year_of_q = np.array([e.year for e in ends])
    qtr_of_q = np.array([(e.month - 1) // 3 for e in ends])
    for y in years:
        a = int(np.searchsorted(days, _day(_dt.date(y, 5, 15))))
        b = int(np.searchsorted(days, _day(_dt.date(y, 7, 31)), "right"))
        if b - a < 5:
            continue
        kq = np.flatnonzero((year_of_q == y - 1) & (qtr_of_q == 3))
        if not len(kq):
            continue
        profit = annual_np[:, kq[0]]
        eligible = (u.list_pos < a - 120) & (delist > b) & np.isfinite(profit) & (profit > 0)
        pay = eligible & (payout > 0)
        split = eligible & (ev_rng.random(n) < np.where(price0 > 40, 0.15, 0.05))
        split[u.first] = False
        ex = ev_rng.integers(a, b, n)
        for i in np.flatnonzero(pay | split):
            t = int(ex[i])
            amount = profit[i] * payout[i] if pay[i] else 0.0
            ratio = float(ev_rng.choice([1.2, 1.3, 1.4, 1.5, 2.0])) if split[i] else 1.0
            events.setdefault(t, []).append((i, amount, ratio))
    events = {t: (np.array([e[0] for e in v]), np.array([e[1] for e in v]),
                  np.array([e[2] for e in v])) for t, v in events.items()}

    sim = _simulate(streams[6], u, days, delist, st_flag, susp, cap_fair, price0, float_ratio,
                    lockup, events, progress)
    prices = _ohlcv(streams[7], u, sim)
    bar = ~np.isnan(prices["close"])
    live = (np.arange(T)[:, None] >= np.maximum(u.list_pos, 0)[None, :]) & \
        (np.arange(T)[:, None] < delist[None, :]) & (u.list_pos < T)[None, :]
    # Last close on or before each day, market value and float value.
    idx = np.where(bar, np.arange(T)[:, None], -1)
    np.maximum.accumulate(idx, axis=0, out=idx)
    close_asof = np.where(idx >= 0, prices["close"][np.maximum(idx, 0), np.arange(n)[None, :]], np.nan)
    close_asof[~live] = np.nan
    del idx
    mcap = close_asof * sim.total_shares
    fcap_prev = close_asof * sim.float_shares
    fcap_prev[1:] = fcap_prev[:-1].copy()
    history_idx, masks = _indexes(u, days, delist, st_flag, bar, mcap, fcap_prev, progress)
    index_prices = _index_bars(masks, prices, sim.prevref, fcap_prev)
    del masks, fcap_prev

    ids = [str(c) for c in u.codes] + [x[0] for x in SAMPLE_INDEXES]
    nid = len(ids)
    _write(path, build_id, "calendar.parquet", {"date": _day32(days)})
    listed = np.where(u.kind == 2, 0, u.listed)
    listed_col = pa.array([None if k == 2 else int(d) for k, d in zip(u.kind, listed)] +
                          [_day(_dt.date(2005, 4, 8)), _day(_dt.date(2007, 1, 15)),
                           _day(_dt.date(2014, 10, 17))], type=pa.int32()).cast(pa.date32())
    delisted_col = pa.array([int(days[d]) if d < T else None for d in delist] + [None] * 3,
                            type=pa.int32()).cast(pa.date32())
    _write(path, build_id, "instruments.parquet", {
        "order_book_id": pa.array(ids),
        "symbol": pa.array(list(u.names) + [x[1] for x in SAMPLE_INDEXES]),
        "type": pa.array(["CS"] * n + ["INDX"] * 3),
        "exchange": pa.array([x.rsplit(".", 1)[1] for x in ids]),
        "board_type": pa.array([BOARD_TYPE[b] for b in u.board] + ["MainBoard"] * 3),
        "round_lot": pa.array([200 if b == STAR else 100 for b in u.board] + [1] * 3, type=pa.int32()),
        "listed_date": listed_col,
        "de_listed_date": delisted_col,
    })

    # Prices: the stocks' bars (stock-major), then the indexes' bars.
    cells = _Cells(bar)
    columns = {"order_book_id": _dict_ids(ids, np.concatenate([cells.sid, np.repeat(np.arange(n, nid), T)])),
               "date": _day32(np.concatenate([days[cells.pos], np.tile(days, len(index_prices))]))}
    for f in list(prices):
        columns[f] = pa.array(np.concatenate([cells.take(prices[f])] + [ip[f] for ip in index_prices]),
                              type=pa.float64())
        if f not in ("close", "volume"):
            del prices[f]
    _write(path, build_id, "prices.parquet", columns, dictionary=True)
    del columns, cells, index_prices
    progress("writing", 0.2)

    # Adjustment factors.
    rows = sorted(sim.ex_rows, key=lambda r: (r[0], r[1]))
    cum, last_i, acc = [], None, 1.0
    for i, t, cash, split, factor in rows:
        acc = acc * factor if i == last_i else factor
        last_i = i
        cum.append(acc)
    _write(path, build_id, "ex_factors.parquet", {
        "order_book_id": _dict_ids(ids, np.array([r[0] for r in rows], dtype=np.int64)),
        "ex_date": _day32(days[np.array([r[1] for r in rows], dtype=np.int64)]),
        "ex_factor": pa.array([r[4] for r in rows], type=pa.float64()),
        "ex_cum_factor": pa.array(cum, type=pa.float64()),
        "cash_dividend": pa.array([r[2] for r in rows], type=pa.float64()),
        "split_ratio": pa.array([r[3] for r in rows], type=pa.float64()),
    })

    # Share counts: a row on the first listed day in range and on each change.
    tot, flt = sim.total_shares, sim.float_shares
    change = live.copy()
    change[1:] &= (tot[1:] != tot[:-1]) | (flt[1:] != flt[:-1])
    _write(path, build_id, "shares.parquet", _long_columns(ids, days, _Cells(change), {
        "total_shares": tot, "a_shares": tot, "float_a_shares": flt}))
    del change

    # ST spells.
    spell_rows = sorted(spells, key=lambda s: (s[0], s[1]))
    _write(path, build_id, "st.parquet", {
        "order_book_id": pa.array([ids[s[0]] for s in spell_rows], type=pa.string()),
        "start_date": _day32([days[s[1]] for s in spell_rows]),
        "end_date": pa.array([int(days[s[2]]) if s[2] < T - 1 or s[3] == "*ST" else None
                              for s in spell_rows], type=pa.int32()).cast(pa.date32()),
        "type": pa.array([s[3] for s in spell_rows], type=pa.string()),
    })

    # Index members.
    rows_i, rows_d, rows_m = [], [], []
    for k, (index_id, _) in enumerate(SAMPLE_INDEXES):
        for p in sorted(history_idx[k]):
            for i in history_idx[k][p]:
                rows_i.append(index_id)
                rows_d.append(days[p])
                rows_m.append(ids[i])
    _write(path, build_id, "index_components.parquet", {
        "index_id": pa.array(rows_i, type=pa.string()), "date": _day32(rows_d),
        "order_book_id": pa.array(rows_m, type=pa.string())})

    # Industries in four classifications; a stock listed in range is classified from its listing.
    start_col = [None if (k != 1) else int(u.listed[i]) for i, k in enumerate(u.kind)]
    jy_codes = {name: "JY{:02d}".format(k + 1) for k, name in enumerate(sorted(set(JY_NAMES)))}
    src_rows = {"citics_2019": [CITICS_2019[x] for x in u.industry],
                "citics": [(CITICS_2019[x][0], CITICS_LEGACY_NAMES[x]) for x in u.industry],
                "sws": [SWS_NAMES[x] for x in u.industry],
                "jy": [(jy_codes[JY_NAMES[x]], JY_NAMES[x]) for x in u.industry]}
    moves = _reclassifications(streams[10], u, delist, reclassified)
    ind_rows = []  # (order book id, source, start day or None, code, name)
    for src, rows in src_rows.items():
        for i, (code, name) in enumerate(rows):
            ind_rows.append((ids[i], src, start_col[i], code, name))
            if src == "citics_2019" and i in moves:
                p, industry = moves[i]
                ind_rows.append((ids[i], src, int(days[p])) + CITICS_2019[industry])
    ind_ids, ind_src, ind_start, ind_code, ind_name = (list(c) for c in zip(*ind_rows))
    _write(path, build_id, "industries.parquet", {
        "order_book_id": pa.array(ind_ids, type=pa.string()), "source": pa.array(ind_src),
        "start_date": pa.array(ind_start, type=pa.int32()).cast(pa.date32()),
        "first_industry_code": pa.array(ind_code), "first_industry_name": pa.array(ind_name)})
    progress("writing", 0.3)

    # Daily valuation from the latest report announced on or before each day.
    info_pos = np.searchsorted(days, info, "left")
    latest_q = np.empty((T, n), dtype=np.int64)
    tt = np.arange(T)
    for i in range(n):
        latest_q[:, i] = np.searchsorted(info_pos[i], tt, "right") - 1
    known = latest_q >= 0
    flat_q = np.arange(n)[None, :] * info.shape[1] + np.maximum(latest_q, 0)
    del latest_q

    def asof(name):
        out = val[name].ravel()[flat_q]
        out[~known] = np.nan
        return out

    valued = live & ~np.isnan(mcap)
    cells = _Cells(valued)
    with np.errstate(invalid="ignore", divide="ignore"):
        ev = mcap + asof("ibd") - asof("cash")
        ttm_np = asof("ttm_np")
        valuation = {
            "pe_ratio": lambda: mcap / ttm_np,
            "pb_ratio": lambda: mcap / asof("equity_parent"),
            "ev": lambda: ev,
            "ev_2": lambda: mcap + asof("liab") - asof("cash"),
            "ev_to_ebit": lambda: ev / asof("ttm_ebit"),
            "dividend_yield": lambda: asof("dps") / close_asof,
            "pe_ratio_1": lambda: mcap / asof("annual_np"),
            "peg_ratio": lambda: (mcap / ttm_np) / (100 * asof("inc_np")),
            "ps_ratio": lambda: mcap / asof("ttm_rev"),
        }
        columns = {"order_book_id": _dict_ids(ids, cells.sid), "date": _day32(days[cells.pos])}
        for name, make in valuation.items():
            columns[name] = pa.array(cells.take(make()), type=pa.float64())
    _write(path, build_id, "factors_daily.parquet", columns)
    del columns, ev, ttm_np, close_asof
    progress("writing", 0.5)

    style = _style(sim, prices, mcap, valued, asof)
    del mcap, prices, sim
    progress("style", 1.0)
    columns = {"order_book_id": _dict_ids(ids, cells.sid), "date": _day32(days[cells.pos])}
    for name in STYLE_FACTORS:
        columns[name] = pa.array(cells.take(style.pop(name)), type=pa.float64())
    _write(path, build_id, "style_exposures.parquet", columns)
    del columns, cells
    progress("writing", 0.8)

    # Quarterly reports announced by the end of the range.
    keep = info <= days[-1]
    keep[u.kind == 2] = False
    si, qi = np.nonzero(keep)
    fund = {"order_book_id": _dict_ids(ids, si), "info_date": _day32(info[si, qi]),
            "end_date": _day32(end_days[qi])}
    for name, arr in fcols.items():
        fund[name] = pa.array(arr[si, qi], type=pa.float64())
    _write(path, build_id, "fundamentals.parquet", fund)

    write_meta(path, {
        "kind": "sample", "created": now_text(), "build_id": build_id,
        "tables": sorted(name for name in os.listdir(path) if name.endswith(".parquet")),
        "sample": {"n_stocks": n, "start": start_d.isoformat(), "end": end_d.isoformat(),
                   "seed": int(seed), "first_day": _date(days[0]).isoformat(),
                   "last_day": _date(days[-1]).isoformat()},
        "build_seconds": round(time.perf_counter() - started, 2),
    })
    progress("writing", 1.0)


# ---------------------------------------------------------------------------------------------
# Command line

def _bound(text, is_end):
    """The date of a --start or --end argument: a year alone stands for its first or last day."""
    text = str(text).strip()
    if text.isdigit() and len(text) == 4:
        text = "{}-12-31".format(text) if is_end else "{}-01-01".format(text)
    return to_date(text, "end" if is_end else "start")


def _whole_number(low, high=None):
    """An argparse type: a whole number from ``low`` (to ``high``), the range named when refused."""
    allowed = "from {} to {}".format(low, high) if high is not None else "{} or more".format(low)

    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError("expected a whole number {}, got {!r}".format(allowed, text)) \
                from None
        if value < low or (high is not None and value > high):
            raise argparse.ArgumentTypeError("must be {}, got {}".format(allowed, value))
        return value
    return parse


def _listed(names):
    return ", ".join(shown_path(name) for name in names[:5]) + (", ..." if len(names) > 5 else "")


def _sample_entries(path, entries):
    """The sample built before in the directory ``path``, holding ``entries``, that a new sample may
    replace: (why not, or None; what identifies each of its files, as ``sample_files`` found them;
    its build id, None for a sample written before builds had one). It holds a sample and nothing
    else: each file carries the sample's build id (a sample without one: each is a regular file).
    Only meta.json and the footers of the tables are read, and only when small regular files."""
    meta = sample_meta(path)
    if meta is None:
        return "does not hold a wexmoor sample", None, None
    tables = meta.get("tables")
    if isinstance(tables, list):
        ours = {"meta.json"} | set(x for x in tables if isinstance(x, str))
    else:  # a meta.json that does not list its tables: the sample's are its Parquet files
        ours = {"meta.json"} | set(name for name in entries if name.endswith(".parquet"))
    foreign = sorted(name for name in entries if name not in ours)
    if foreign:
        return "holds a wexmoor sample and also {} ({})".format(
            "a file that is not the sample's" if len(foreign) == 1 else "files that are not the sample's",
            _listed(foreign)), None, None
    # A sample writes each of its files as one regular file: a folder, a link or a pipe under one of
    # their names is the user's (a table exported as a folder of files, notes beside it).
    others = not_regular_files(path, sorted(entries))
    if others:
        return "holds a wexmoor sample, but {} (not the sample's: a sample writes each table as one file)" \
            .format(", ".join(others[:5]) + (", ..." if len(others) > 5 else "")), None, None
    build_id = meta.get("build_id") if isinstance(meta.get("build_id"), str) and meta["build_id"] else None
    found, theirs = sample_files(path, sorted(entries), build_id)
    if theirs:
        return "holds a wexmoor sample, but {} {} not the sample's (a file that its build did not write)".format(
            _listed(theirs), "is" if len(theirs) == 1 else "are"), None, None
    return None, found, build_id


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="wexmoor-build-sample",
        description="Build a deterministic sample A-share market as a wexmoor store.")
    parser.add_argument("directory", help="where to write the store (must be missing or empty)")
    parser.add_argument("--stocks", type=_whole_number(1, MAX_STOCKS), default=DEFAULT_PARAMS["n_stocks"],
                        help="number of stocks, 1 to {} (default %(default)s)".format(MAX_STOCKS))
    parser.add_argument("--start", default=None, help="first year or date (default 2017-01-01)")
    parser.add_argument("--end", default=None, help="last year or date (default 2024-12-31)")
    parser.add_argument("--years", type=_whole_number(1), default=None,
                        help="number of years ending with --end (instead of --start)")
    parser.add_argument("--seed", type=_whole_number(0), default=DEFAULT_PARAMS["seed"],
                        help="random seed, 0 or more (default %(default)s)")
    parser.add_argument("--force", action="store_true",
                        help="replace the sample built before in the directory (it stays until the new "
                             "one is built)")
    args = parser.parse_args(argv)
    if args.years is not None and args.start is not None:
        parser.error("give --start or --years, not both")
    # Every argument is checked before the directory is created, locked or emptied.
    try:
        end_d = _bound(args.end or DEFAULT_PARAMS["end"], True)
    except ValueError as exc:
        parser.error("argument --end: {}".format(exc))
    if args.years is not None:
        first = sample_bounds()[0]
        if end_d.year - args.years + 1 < first.year <= end_d.year:
            parser.error("argument --years: must be from 1 to {} for an end in {} (a sample begins on {} "
                         "at the earliest), got {}".format(end_d.year - first.year + 1, end_d.year, first,
                                                          args.years))
        start_d = _dt.date(max(end_d.year - args.years + 1, 1), 1, 1)
    else:
        try:
            start_d = _bound(args.start or DEFAULT_PARAMS["start"], False)
        except ValueError as exc:
            parser.error("argument --start: {}".format(exc))
    try:
        days = _trading_days(start_d, end_d)
    except ValueError as exc:
        parser.error("argument {}: {}".format("--years/--end" if args.years is not None else "--start/--end", exc))
    path = os.path.abspath(args.directory)
    if os.path.exists(path) and not os.path.isdir(path):
        parser.error("{} is not a directory".format(shown_path(path)))
    # The checks and the build hold the directory's build lock: two builds into one directory
    # never mix their tables; the second fails at once. Every error ends the command with one line.
    progress = None
    try:
        with contextlib.ExitStack() as held:
            try:
                held.enter_context(build_lock(path, wait=False))
            except ValueError as exc:
                parser.error(str(exc))
            clear_killed_build(path)  # what a first build killed while it moved its tables in left
            entries = store_entries(path)
            replacing = replaced = None
            if entries:
                if not args.force:
                    if "meta.json" in entries and cut_short(path):
                        parser.error("{} is not empty: a build into it was cut short (use --force to finish "
                                     "it)".format(shown_path(path)))
                    parser.error("{} is not empty (use --force to replace a sample built before)".format(
                        shown_path(path)))
                # What the build may remove: these files, as they are now.
                refused, replacing, replaced = _sample_entries(path, entries)
                if refused:
                    parser.error("{} {}; not replacing it".format(shown_path(path), refused))
            progress = LineProgress("building a sample market ({} stocks, {} to {}) in {}".format(
                args.stocks, start_d, end_d, shown_path(path)))
            # The sample built before stays until the new one is whole (an interrupted rebuild keeps it).
            _build_into(path, args.stocks, start_d, end_d, days, args.seed, progress, replacing=replacing,
                        replaced=replaced)
    except SystemExit:
        raise
    except KeyboardInterrupt:
        # The line says what the directory holds; a Ctrl-C ends the command, without a traceback.
        if progress is None:
            sys.stderr.write("{}: interrupted before the build began\n".format(parser.prog))
        else:
            progress.interrupted("the sample built before is kept" if entries else "no sample was written")
        raise SystemExit(130) from None
    except NotReplacing as exc:  # something of the user's under one of the names
        _ended(progress)
        parser.error(str(exc))
    except OSError as exc:  # a file step failed: the message says what the directory holds
        _ended(progress)
        # A path that names no folder a build can use is the argument's fault, as a file given as DIR.
        usage = progress is None and exc.errno in (errno.ENOTDIR, errno.ENAMETOOLONG, errno.ELOOP)
        text = str(exc) if isinstance(exc, MovesFailed) else "{}: {}".format(
            shown_path(exc.filename if isinstance(exc.filename, str) else path), os.strerror(exc.errno)
            if exc.errno else exc)
        parser.exit(2 if usage else 1, "{}: error: {}\n".format(parser.prog, text))
    except BaseException:
        _ended(progress)
        raise
    progress.done()
    return 0


def _ended(progress):
    if progress is not None:
        progress.abort()

if __name__ == "__main__":
    sys.exit(main())
