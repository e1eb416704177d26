"""Input that the factor analysis, its notebook entry and the preprocessing functions refuse, on the
toy market: one table of cases (what is given, to which entry, the error and its words), then
stores that lack an optional table, and the universe "all" on the notebook's factor path.

Mended: each of these was read silently or wrongly (duplicated stock columns, a text "False", complex
values, an unknown universe, a quantile sizing memory, ...) or failed with a message that named
nothing ("slice indices must be integers", "cannot reindex on an axis with duplicate labels",
"daily return @ ... is missing!", "'NoneType' object is not subscriptable", ...)."""
import logging
import os
import shutil

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import wexmoor
from toy_market import CSI300, CSI500, DAYS, PLAIN, S1, S2, STOCKS, frame, toy, toy_path  # noqa: F401
from zorbel import Factor, func, gantrix, interface, rolling
from zorbel import cross_sectional as cs
from zorbel.analysis import Sondrel, factor_analysis, plimvox
from zorbel.analysis.neutralize import neutralize
from zorbel.analysis.winsorize import winsorize
from zorbel.engine_v2 import execute_factor
from zorbel.exception import InvalidArgument, ZorbelUserException
from zorbel.notebook import exposure
from zorbel.utils import rolling_window

pytestmark = [pytest.mark.filterwarnings("ignore:An input array is constant"),
              pytest.mark.filterwarnings("ignore:One or more sample arguments is too small")]
D = DAYS


def analysis(f, **kw):
    """The analysis' own entry."""
    kw = {"shift": 0, "benchmark": CSI300, "quantile": 2, **kw}
    return factor_analysis(f, Sondrel(), kw.pop("interval", 1), **kw)


def notebook(f, **kw):
    """The notebook entry (its frame path, or its factor path for a factor)."""
    if not isinstance(f, pd.DataFrame):
        kw = {"start_date": D[1], "end_date": D[10], **kw}
    return exposure.factor_analysis(f, kw.pop("period", 1), **kw)


def ten():
    return frame(end=D[10])  # 11 trading days of the 11 toy stocks


def restamped(f, index):
    f.index = index
    return f


UNKNOWN = "^unknown universe {!r}: expected None, 'all' or an index order book id$"
NOT_A_FRAME = "the factor must be a pandas DataFrame of dates by stocks, got "

CASES = [
    # silent wrong answers
    ("duplicated stock columns", "both", lambda: pd.concat([ten(), -ten()[[S1, S2]]], axis=1), {}, ValueError,
     r"holds stock columns more than once: \['000001.XSHE', '000002.XSHE'\]"),
    *[("{}='False'".format(name), "both", ten, {name: "False"}, TypeError,
       "^factor_analysis: {} must be True or False, got str 'False'$".format(name))
      for name in ("rank_ic", "ascending", "normalization", "include_st", "include_new")],
    ("flag 1", "analysis", ten, {"ascending": 1}, TypeError, "ascending must be True or False, got int 1"),
    ("complex values", "both", lambda: ten() * (1 + 1j), {}, TypeError,
     "the factor frame must hold real numbers, got complex128 values"),
    ("numeric text", "both", lambda: ten().astype(str).astype(object), {}, TypeError,
     "^factor_analysis: the factor frame must hold real numbers, got string values$"),
    ("complex Series to normalize", "normalize", lambda: pd.Series([1 + 1j, 2]), {}, TypeError,
     "^normalize: data must hold real numbers, got complex128 values$"),
    *[("universe {!r}".format(u), entry, ten if entry != "notebook factor" else lambda: Factor("close"),
       {"universe": u}, ValueError, UNKNOWN.format(u))
      for u in ("FOO", "", S1, "000300.xshg", " 000300.XSHG", 300) for entry in ("both", "notebook factor")],
    ("dates at 15:00", "both", lambda: restamped(ten(), ten().index + pd.Timedelta(hours=15)), {}, ValueError,
     "index must hold days at midnight, got 2020-01-06 15:00:00"),
    ("only holidays", "both", lambda: pd.DataFrame(1.0, index=pd.DatetimeIndex(["2020-01-25", "2020-01-26"]),
                                                   columns=STOCKS), {}, ValueError,
     r"^factor_analysis: none of the factor frame's dates \(2020-01-25 to 2020-01-26\) is a trading day$"),
    # the analysis lags the frame by rows: a date that is no trading day tests values on the wrong
    # dates (the notebook entry reindexes such a frame to the trading days, or refuses it)
    ("calendar days", "analysis", lambda: ten().reindex(pd.date_range(D[0], D[10])), {}, ValueError,
     r"^factor_analysis: the factor frame's index holds 4 dates that are not trading days \(2020-01-11, "
     r"2020-01-12, 2020-01-18, 2020-01-19\); .* df.reindex\(wexmoor.get_trading_dates\(df.index\[0\], "
     r"df.index\[-1\]\)\)$"),
    ("dates a day late", "analysis", lambda: restamped(ten(), ten().index + pd.Timedelta(days=1)), {}, ValueError,
     r"index holds 2 dates that are not trading days \(2020-01-11, 2020-01-18\);"),
    ("a weekend first row", "analysis", lambda: pd.concat([ten().iloc[:1].set_axis([D[0] - pd.Timedelta(days=1)]),
                                                           ten()]), {}, ValueError,
     r"index holds 1 date that is not a trading day \(2020-01-05\);"),
    ("calendar days, many", "analysis", lambda: frame().reindex(pd.date_range(D[0], D[-1])), {}, ValueError,
     r"index holds 17 dates that are not trading days \(2020-01-11, 2020-01-12, 2020-01-18, 2020-01-19, "
     r"2020-01-23, \.\.\.\);"),
    ("a negative shift", "both", ten, {"shift": -1}, ValueError, "^factor_analysis: shift must be 0 or more rows, got -1$"),
    ("shift past the frame", "analysis", ten, {"shift": 11}, ValueError,
     "^factor_analysis: shift 11 leaves no row of the factor frame, which has 11 rows$"),
    *[("quantile {}".format(q), "both", ten, {"quantile": q}, ValueError,
       r"^factor_analysis: quantile {} is more groups than the factor frame has stocks \(11\)$".format(q))
      for q in (10 ** 6, 2 ** 31, 2 ** 64)],
    ("quantile beyond the pool", "notebook factor", lambda: Factor("close"), {"quantile": 7, "universe": CSI500},
     ValueError, r"quantile 7 is more groups than the stock pool has stocks \(5\)$"),  # the CSI 300 too
    ("quantile True", "both", ten, {"quantile": True}, TypeError, "quantile must be an integer, got bool True"),
    # unclear errors
    *[("benchmark {!r}".format(b), "both", ten, {"benchmark": b}, ValueError,
       "^factor_analysis: unknown benchmark {!r}: the market data has no instrument".format(b))
      for b in ("FOO", "", CSI300 + " ")],
    ("benchmark list", "both", ten, {"benchmark": [CSI300]}, TypeError,
     r"^factor_analysis: benchmark must be an index order book id \(text\), got list \['000300.XSHG'\]$"),
    ("reversed dates", "both", lambda: ten().iloc[::-1], {}, ValueError,
     r"must be in ascending order of dates; sort it with df.sort_index\(\)$"),
    ("shuffled dates", "both", lambda: ten().iloc[[2, 0, 1, 3, 4, 5, 6, 7, 8, 9, 10]], {}, ValueError,
     "must be in ascending order of dates"),
    ("YYYYMMDD numbers", "analysis", lambda: restamped(ten(), ten().index.strftime("%Y%m%d").astype(int)), {},
     ValueError, r"must hold dates \(a DatetimeIndex\), got integer values \(20200106, ...\); for YYYYMMDD "
                 r"numbers use pd.to_datetime\(df.index.astype\(str\)\)$"),
    ("YYYYMMDD numbers", "notebook", lambda: restamped(ten(), ten().index.strftime("%Y%m%d").astype(int)), {},
     ValueError, r"index holds numbers \(20200106, ...\), not dates; for YYYYMMDD numbers use"),
    ("a time zone", "both", lambda: ten().tz_localize("Asia/Shanghai"), {}, ValueError,
     r"carries the time zone Asia/Shanghai; trading days are naive dates: use df.index.tz_localize\(None\)$"),
    ("text dates", "analysis", lambda: restamped(ten(), ten().index.strftime("%Y-%m-%d")), {}, ValueError,
     r"must hold dates \(a DatetimeIndex\), got string values \('2020-01-06', ...\); convert it with pd.to_datetime$"),
    ("date objects", "analysis", lambda: restamped(ten(), pd.Index(ten().index.date)), {}, ValueError,
     "must hold dates .a DatetimeIndex., got date values"),
    ("a Series", "analysis", lambda: ten()[S1], {}, TypeError, NOT_A_FRAME + "Series$"),
    ("an array", "analysis", lambda: ten().to_numpy(), {}, TypeError, NOT_A_FRAME + "ndarray$"),
    ("None", "analysis", lambda: None, {}, TypeError, NOT_A_FRAME + "NoneType$"),
    ("duplicated dates", "both", lambda: pd.concat([ten(), ten().iloc[:2]]).sort_index(), {}, ValueError,
     r"index holds dates more than once: \['2020-01-06', '2020-01-07'\]$"),
    ("no columns", "analysis", lambda: ten()[[]], {}, ValueError, "^factor_analysis: the factor frame has no stock columns$"),
    ("only unknown ids", "both", lambda: frame(end=D[10], columns=["X1.XSHE", "X2.XSHE"]), {}, ValueError,
     r"^factor_analysis: none of the factor frame's 2 columns is a stock of the market data \(\['X1.XSHE', 'X2.XSHE'\]\)$"),
    *[("interval {}".format(i), "analysis", ten, {"interval": i}, TypeError,
       "^factor_analysis: interval must be an integer, got float {}$".format(i)) for i in (1.0, 2.5)],
    *[("period {}".format(i), "notebook", ten, {"period": i}, TypeError,
       "^factor_analysis: period must be an integer, got float {}$".format(i)) for i in (1.0, 2.5)],
    ("period 0", "notebook factor", lambda: Factor("close"), {"period": 0, "universe": CSI300}, InvalidArgument,
     r"^expect interval >= 1 for D frequency, got 0\.$"),
    ("shift True", "both", ten, {"shift": True}, TypeError, "^factor_analysis: shift must be an integer, got bool True$"),
    ("neutralization of one item", "both", ten, {"neutralization": ("style",)}, ValueError,
     r"^factor_analysis: neutralization must be a method name or a pair \(method, style factors\), got \('style',\)$"),
    ("ADV('5')", "call", lambda: lambda: gantrix.ADV("5"), {}, TypeError,
     "^ADV: n must be a number of traded days, got str '5'$"),
    ("ADV(None)", "call", lambda: lambda: gantrix.ADV(None), {}, TypeError, "got NoneType None$"),
    ("ADV(True)", "call", lambda: lambda: gantrix.ADV(True), {}, TypeError,
     "^ADV: n must be a number of traded days, got bool True$"),
    ("QUANTILE(f, '5')", "call", lambda: lambda: cs.QUANTILE(Factor("close"), "5"), {}, TypeError,
     "^QUANTILE: bins must be an integer, got str '5'$"),
    ("QUANTILE(f, 2.5)", "call", lambda: lambda: cs.QUANTILE(Factor("close"), 2.5), {}, TypeError,
     "^QUANTILE: bins must be an integer, got float 2.5$"),
    ("numeric text", "winsorize", lambda: pd.Series(["1.5", "2"], index=[S1, S2]), {}, TypeError,
     "^winsorize_mad: series must hold real numbers, got string values$"),
    ("dates", "winsorize", lambda: pd.Series(pd.to_datetime(["2020-01-06", "2020-01-07"]), index=[S1, S2]), {},
     TypeError, "^winsorize_mad: series must hold real numbers, got datetime64.* values$"),
    ("numeric text", "normalize", lambda: pd.Series(["1.5", "2"], index=[S1, S2]), {}, TypeError,
     "^normalize: data must hold real numbers, got string values$"),
    ("a DataFrame", "normalize", ten, {}, TypeError,
     r"^normalize: data must be a pandas Series \(one date's cross-section\), got DataFrame$"),
    ("numeric text", "neutralize", lambda: pd.Series(["1.5", "2"], index=[S1, S2]), {}, TypeError,
     "^neutralize: series must hold real numbers, got string values$"),
    ("dates as market caps", "neutralize", lambda: pd.Series([1.0, 2.0], index=[S1, S2]),
     {"method": "market", "data": pd.Series(pd.to_datetime(["2020-01-06", "2020-01-07"]), index=[S1, S2])},
     TypeError, "^neutralize: data must hold real numbers, got datetime64.* values$"),
    *[("industry level {!r}".format(level), "call", lambda level=level: lambda: wexmoor.get_instrument_industry(
        [S1], level=level), {}, ValueError,
       r"^the store holds first-level industries only \(level=1\), got level={!r}$".format(level))
      for level in (0, True, "1", 2)],
    ("a duplicated industry_tag id", "neutralize", lambda: pd.Series([1.0, 2.0], index=[S1, S2]),
     {"industry_tag": pd.Series(["银行", "银行", "医药"], index=[S1, S1, S2])}, ValueError,
     r"^neutralize: industry_tag holds order book ids more than once: \['000001.XSHE'\]$"),
]


def entries(entry):
    return ["analysis", "notebook"] if entry == "both" else [entry]


@pytest.mark.parametrize("what, entry, make, kwargs, error, words", [
    pytest.param(what, e, make, kwargs, error, words, id="{} [{}]".format(what, e))
    for what, entry, make, kwargs, error, words in CASES for e in entries(entry)])
def test_refused_with_a_clear_message(toy, monkeypatch, what, entry, make, kwargs, error, words):
    with pytest.raises(error, match=words):
        give(monkeypatch, entry, make, kwargs)


def give(monkeypatch, entry, make, kwargs):
    """What `make` gives, to the entry of a case (a fresh data source for the notebook)."""
    monkeypatch.setattr(exposure, "_sondrel", None)
    given = make()
    kwargs = dict(kwargs)
    calls = {
        "analysis": lambda: analysis(given, **kwargs),
        "notebook": lambda: notebook(given, **{"quantile": 2, **kwargs}),
        "notebook factor": lambda: notebook(given, **{"quantile": 2, **kwargs}),
        "normalize": lambda: plimvox.normalize(given),
        "winsorize": lambda: winsorize(given, "mad"),
        "neutralize": lambda: neutralize(given, kwargs.pop("method", "industry"), **kwargs),
        "call": given,
    }
    calls[entry]()


BIG = "x" * (2 << 20)  # 2 MiB
HUGE = 10 ** 3000  # a number of 3001 digits

# A message shows the start of a caller's value (the last column: the words around it), not all of it:
# each of these printed the whole value, a message of 2 MiB for a 2 MiB id, or every date of a long list.
LONG_VALUES = [
    ("an unknown stock", "call", lambda: lambda: execute_factor(Factor("close"), [BIG], D[0], D[5]), {},
     ZorbelUserException, "known to the data client: 'xxxx"),
    ("a single id", "call", lambda: lambda: execute_factor(Factor("close"), BIG, D[0], D[5]), {}, TypeError,
     "got the single id 'xxxx"),
    ("benchmark", "both", ten, {"benchmark": BIG}, ValueError, "unknown benchmark 'xxxx"),
    ("benchmark", "notebook factor", lambda: Factor("close"), {"benchmark": BIG, "universe": CSI300}, ValueError,
     "unknown benchmark 'xxxx"),
    ("a stock column twice", "both", lambda: ten().set_axis([BIG, BIG] + STOCKS[2:], axis=1), {}, ValueError,
     "holds stock columns more than once: ['xxxx"),
    ("many dates twice", "both",
     lambda: pd.DataFrame(1.0, index=pd.date_range("2000-01-03", periods=500).repeat(2), columns=STOCKS), {},
     ValueError, "holds dates more than once: ['2000-01-03', '2000-01-04'"),
    ("a text date", "analysis", lambda: restamped(ten(), [BIG] + list(ten().index[1:].strftime("%Y-%m-%d"))), {},
     ValueError, "got string values ('xxxx"),
    ("unknown stock columns", "analysis", lambda: frame(end=D[10], columns=[BIG, "X2.XSHE"]), {}, ValueError,
     "is a stock of the market data (['xxxx"),
    ("shift", "both", ten, {"shift": HUGE}, ValueError, "shift 1000"),
    ("quantile", "both", ten, {"quantile": HUGE}, ValueError, "quantile 1000"),
    ("industry_tag ids", "neutralize", lambda: pd.Series([1.0, 2.0], index=[S1, S2]),
     {"industry_tag": pd.Series(["银行", "银行", "医药"], index=[BIG, BIG, S2])}, ValueError,
     "holds order book ids more than once: ['xxxx"),
    ("QUANTILE bins", "call", lambda: lambda: cs.QUANTILE(Factor("close"), -HUGE), {}, ValueError,
     "bins should be greater than 0, got -1000"),
    ("a kernel's window", "call", lambda: lambda: rolling.ma(np.arange(5.0), HUGE), {}, ValueError, "window 1000"),
    ("rolling_window", "call", lambda: lambda: rolling_window(np.arange(5.0), -HUGE), {}, ValueError,
     "window must be at least 1, got -1000"),
    ("a shift count", "call", lambda: lambda: interface.shift(np.arange(5.0), -HUGE), {}, ValueError,
     "count must not be negative, got -1000"),
]


@pytest.mark.parametrize("what, entry, make, kwargs, error, start", [
    pytest.param(what, e, make, kwargs, error, start, id="{} [{}]".format(what, e))
    for what, entry, make, kwargs, error, start in LONG_VALUES for e in entries(entry)])
def test_a_message_shows_the_start_of_a_long_value(toy, monkeypatch, what, entry, make, kwargs, error, start):
    with pytest.raises(error) as raised:
        give(monkeypatch, entry, make, kwargs)
    message = str(raised.value)
    assert start in message and len(message) < 1000, message[:2000]


ESCAPES = "\x1b[2J\nend"  # clears the terminal, then starts a line of its own
SERIES = pd.Series([1.0, 2.0], index=[S1, S2])

# Every message that shows a caller's text (the last column: as the text itself, escaped as repr
# escapes it, or, inside a list, as repr shows it, quoted). Mended: each printed an escape sequence as it is, which acts on
# the terminal, and a newline, and some a 2 MiB value whole (a file name to save to).
SHOWN_VALUES = [
    ("TS_FILLNA method", lambda v, tmp: func.TS_FILLNA(Factor("close"), 1, method=v), ValueError, "text"),
    ("TS_FILLNA nv", lambda v, tmp: func.TS_FILLNA(Factor("close"), v, method="forward"), ValueError, "text"),
    ("CROSS", lambda v, tmp: func.CROSS(v, 1), ZorbelUserException, "text"),
    ("RANK method", lambda v, tmp: cs.RANK(Factor("close"), method=v), ValueError, "text"),
    ("RANK ascending", lambda v, tmp: cs.RANK(Factor("close"), ascending=v), ValueError, "text"),
    ("a kernel's window", lambda v, tmp: rolling.ma(np.arange(5.0), v), TypeError, "text"),
    ("winsorize", lambda v, tmp: winsorize(SERIES, v), InvalidArgument, "text"),
    ("neutralize", lambda v, tmp: neutralize(SERIES, v), InvalidArgument, "text"),
    ("winzorization", lambda v, tmp: analysis(ten(), winzorization=v), InvalidArgument, "text"),
    ("neutralization", lambda v, tmp: analysis(ten(), neutralization=v), InvalidArgument, "text"),
    ("neutralization's style factors", lambda v, tmp: analysis(ten(), neutralization=("style", [v])), ValueError,
     "repr"),
    ("a start date without analysis dates", lambda v, tmp: analysis(ten(), interval=22, frequency="M", start_date=v),
     ZorbelUserException, "text"),
    ("save_figs mode", lambda v, tmp: analysis(ten()).save_figs(mode=v), InvalidArgument, "text"),
    ("save_figs filetype", lambda v, tmp: analysis(ten()).save_figs(filetype=v), InvalidArgument, "text"),
    ("save_figs to", lambda v, tmp: analysis(ten()).save_figs(to=str(tmp / "missing" / v)), OSError, "text"),
    ("wexmoor.init", lambda v, tmp: wexmoor.init(v), wexmoor.StoreError, "text"),
]


@pytest.mark.parametrize("value", [BIG, ESCAPES], ids=["2 MiB", "escapes"])
@pytest.mark.parametrize("what, call, error, form", SHOWN_VALUES, ids=[row[0] for row in SHOWN_VALUES])
def test_a_message_shows_a_value_escaped_and_cut(toy, tmp_path, what, call, error, form, value):
    with pytest.raises(error) as raised:
        call(value, tmp_path)
    message = str(raised.value)
    shown = repr(value) if form == "repr" else repr(value)[1:-1]
    assert shown[:30] in message and len(message) < 1000 and message.isprintable(), message[:2000]


@pytest.mark.parametrize("value", [BIG, ESCAPES], ids=["2 MiB", "escapes"])
def test_the_opening_log_line_shows_a_value_escaped_and_cut(toy, caplog, value):
    caplog.set_level(logging.INFO)
    with pytest.raises(InvalidArgument):
        analysis(ten(), winzorization=value)
    opening = caplog.records[0].getMessage()
    shown = opening[opening.index("\nwinzorization: ") + 16:opening.index(", \nnormalization: ")]
    assert shown.startswith(repr(value)[1:-1][:30]) and len(shown) <= 200 and shown.isprintable(), shown[:2000]


def test_an_unknown_universe_reads_as_the_engines(toy):
    with pytest.raises(ValueError) as engine:
        execute_factor(Factor("close") + 0, PLAIN, D[0], D[5], universe="FOO")
    with pytest.raises(ValueError) as ours:
        analysis(ten(), universe="FOO")
    assert str(ours.value) == str(engine.value)


# --- stores without an optional table ---------------------------------------------------------------

@pytest.fixture
def bare(toy_path, tmp_path, sample_store):
    """A copy of the toy market whose optional tables a test takes away; the notebook entry starts
    with a new data source."""
    path = tmp_path / "bare"
    shutil.copytree(toy_path, path)

    def use(drop=(), industry_source=None, instruments=None):
        for name in drop:
            os.remove(path / name)
        if industry_source:
            table = pq.read_table(path / "industries.parquet")
            table = table.set_column(table.schema.get_field_index("source"), "source",
                                     pa.array([industry_source] * table.num_rows))
            pq.write_table(table, path / "industries.parquet")
        if instruments:  # a change of the instrument table (a DataFrame, changed in place)
            table = pd.read_parquet(path / "instruments.parquet")
            instruments(table)
            table.to_parquet(path / "instruments.parquet")
        wexmoor.init(str(path))
        exposure._sondrel = None

    yield use
    wexmoor.init(sample_store)
    exposure._sondrel = None


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]


@pytest.mark.parametrize("drop, industry_source", [(["industries.parquet"], None), ([], "sws")])
def test_without_industries_the_run_goes_on_without_industry_ic(bare, caplog, drop, industry_source):
    bare(drop, industry_source)
    result = notebook(frame(end=D[6]), quantile=2)
    assert len(result.ic) == 6 and result.ic.notna().all()
    assert len(result.ic_industry_distribute) == 0
    assert warnings_of(caplog) == [
        "factor_analysis: the data source gave no industry tags on any date: the industry IC is empty"]


@pytest.mark.parametrize("method", ["industry", "industry_market", ("industry_style", None)])
def test_without_industries_an_industry_neutralization_is_refused(bare, method):
    bare(industry_source="sws")
    with pytest.raises(ValueError, match="^factor_analysis: neutralization '{}' needs industry tags, and the data "
                                         "source has none for the 10 stocks of 2020-01-07 .a wexmoor store keeps "
                                         "them in industries.parquet".format(method if isinstance(method, str)
                                                                             else method[0])):
        notebook(frame(end=D[6]), quantile=2, neutralization=method)


@pytest.mark.parametrize("method", ["market", "industry_market"])
def test_without_share_counts_a_market_neutralization_is_refused(bare, method):
    bare(["shares.parquet"])
    assert len(notebook(frame(end=D[6]), quantile=2).ic) == 6  # other neutralizations need no market caps
    with pytest.raises(ValueError, match="^factor_analysis: neutralization '{}' needs market caps, which the "
                                         "market data does not hold .a wexmoor store derives them from the "
                                         "share counts of shares.parquet.$".format(method)):
        notebook(frame(end=D[6]), quantile=2, neutralization=method)


@pytest.mark.parametrize("f", [lambda: frame(end=D[6]), lambda: Factor("close")], ids=["frame", "factor"])
def test_without_index_members_an_index_universe_is_refused(bare, f):
    bare(["index_components.parquet"])
    with pytest.raises(ValueError, match="universe '000300.XSHG' has no members from 2020-01-0. to 2020-01-1. in "
                                         r"the market data \(a wexmoor store keeps index members in "
                                         r"index_components.parquet\)$"):
        notebook(f(), quantile=2, universe=CSI300, end_date=D[6])
    assert len(notebook(f(), quantile=2, end_date=D[6]).ic) == 6  # the benchmark needs prices only


def retyped(table):
    table.loc[table["type"] == "CS", "type"] = "Stock"


def listed_later(table):
    table.loc[table["type"] == "CS", "listed_date"] = pd.Timestamp("2020-03-02").date()


NO_STOCK = ("^factor_analysis: the stock pool is empty on every date: it is drawn from the instruments of type "
            r"'CS' \(stocks\), and the market data holds none; its instruments are of the types 'Stock', 'INDX' "
            r"\(a wexmoor store lists them in instruments.parquet, where a stock's type reads 'CS'\)$")


@pytest.mark.parametrize("entry", ["analysis", "notebook", "notebook factor"])
@pytest.mark.parametrize("universe", [None, CSI500])
def test_a_store_without_stocks_of_type_cs_has_an_empty_pool(bare, entry, universe):
    """Mended: a user's store whose stocks carry another type than 'CS' failed with pandas'
    "single positional indexer is out-of-bounds" (the engine, on the notebook's factor path with an
    index universe) or "quantile 2 is more groups than the stock pool has stocks (0)"."""
    bare(instruments=retyped)
    given = Factor("close") if entry == "notebook factor" else frame()
    call = analysis if entry == "analysis" else notebook
    # (the factor up to the market's last day, where the engine looks for a stock with a volume)
    with pytest.raises(ValueError, match=NO_STOCK):
        call(given, universe=universe, quantile=2, **({"end_date": D[-1]} if entry == "notebook factor" else {}))


def test_the_engine_computes_a_store_without_stocks_of_type_cs(bare):
    """Mended: up to the market's last day the engine asks one listed stock whether that day has
    volumes, and with no instrument of type 'CS' it failed with pandas' "single positional indexer is
    out-of-bounds"; a user's own store may type its stocks otherwise."""
    bare()
    want = execute_factor(Factor("close") + 0, PLAIN, D[-3], D[-1])
    bare(instruments=retyped)
    got = execute_factor(Factor("close") + 0, PLAIN, D[-3], D[-1])
    pd.testing.assert_frame_equal(got, want)
    assert got.notna().any().any()


def test_a_range_before_every_listing_has_an_empty_pool(bare):
    bare(instruments=listed_later)
    with pytest.raises(ValueError, match=r"^factor_analysis: the stock pool is empty: none of the market data's 11 "
                                         r"stocks \(instruments of type 'CS'\) is listed before 2020-01-07 and not "
                                         r"delisted by then$"):
        notebook(Factor("close"), quantile=2)


def test_an_index_without_members_on_the_first_day_of_the_range(toy, monkeypatch):
    """Mended: the CSI 1000 of the toy market has members from 2020-01-13 on; the pool of a range
    that begins before that failed on the None of its first day."""
    monkeypatch.setattr(exposure, "_sondrel", None)
    result = notebook(Factor("close"), quantile=2, universe="000852.XSHG", start_date=D[3], end_date=D[12])
    assert list(result.ic.index) == list(D[5:13])  # the days with members


def test_the_notebook_universe_all_is_every_listed_stock(toy, monkeypatch):
    """Mended: universe="all" on the factor path failed with "'NoneType' object is not iterable"."""
    monkeypatch.setattr(exposure, "_sondrel", None)
    every = notebook(Factor("close"), quantile=2, universe="all")
    plain = notebook(Factor("close"), quantile=2)
    pd.testing.assert_series_equal(every.ic, plain.ic)
    assert len(every.ic) == 10


def test_the_analysis_modules_keep_their_names():
    """Mended: the package bound the functions winsorize and neutralize under their modules' names."""
    import zorbel.analysis
    import zorbel.analysis.neutralize as N
    import zorbel.analysis.winsorize as W
    assert W.WINSORIZE_METHODS["mad"] is W.winsorize_mad and callable(N.neutralize)
    assert zorbel.analysis.winsorize is W and zorbel.analysis.neutralize is N
    assert zorbel.analysis.factor_analysis is factor_analysis and zorbel.analysis.Sondrel is Sondrel
    assert zorbel.analysis.FactorAnalysisResult is plimvox.FactorAnalysisResult
