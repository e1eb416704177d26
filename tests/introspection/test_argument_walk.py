"""Every count, flag and weight parameter of the public callables, given each kind of bad value.

The callables are those of SIGNATURES (test_signatures.py) that users call: the operators of
zorbel.func, zorbel.rolling, zorbel.cross_sectional and zorbel.indicators (their `__all__`), FIX,
ALPHA_ and ADV, the engine's and the notebook's entry points, the factor analysis with its drawing and
saving, and the data client's operations.  Their parameters are read from their signatures; each is a
count, a flag, a weight or a multiplier by its name (KINDS, OVERRIDES), or none of these (OTHER).  A
parameter in neither fails the walk, so that a new one is walked too.

Each bad value is given alone, the other arguments valid.  A call that builds a factor is also run by
the engine (one stock, one month): window operators check their window only then.  What happens must
be an error whose message names the callable and the parameter, or what the callable's description
says happens (DOCUMENTED: an exception of the operator the description names, or a value).
"""
import contextlib
import inspect
import io
import math
import re
import warnings

import pytest

import wexmoor
from test_signatures import SIGNATURES, resolve
from zorbel import Factor
from zorbel.analysis import Sondrel
from zorbel.analysis.plimvox import factor_analysis as analysis
from zorbel.engine_v2 import execute_factor
from zorbel.exception import InvalidArgument, ZorbelUserException
from zorbel.interface import AbstractFactor, UserDefinedLeafFactor

STOCK, START, END = "000001.XSHE", "2020-06-01", "2020-06-30"
CLOSE, OPEN = Factor("close"), Factor("open")

# The callables walked: the public names of the operator modules, and the entry points.
OPERATOR_MODULES = {"zorbel.func", "zorbel.rolling", "zorbel.cross_sectional", "zorbel.indicators", "wexmoor"}
ENTRY_POINTS = {("zorbel.fix", "FIX"), ("zorbel.gantrix", "ALPHA_"), ("zorbel.gantrix", "ADV"),
                ("zorbel.engine_v2.brumex", "execute_factor"), ("zorbel.notebook.exposure", "execute_factor"),
                ("zorbel.notebook.exposure", "factor_analysis"), ("zorbel.analysis.plimvox", "factor_analysis"),
                ("zorbel.analysis.plimvox", "draw_analysis_result"), ("zorbel.analysis.plimvox", "save_analysis_figs")}


def walked():
    for module, path, _ in SIGNATURES:
        public = getattr(resolve(module, "__all__"), "__contains__", None) if module in OPERATOR_MODULES else None
        if (public and public(path)) or (module, path) in ENTRY_POINTS:
            yield module, path


WALKED = list(walked())

COUNTS = {"window", "n", "N", "N1", "N2", "N3", "N4", "M", "M1", "M2", "M3", "M4", "SHORT", "LONG", "L1", "L4", "L5",
          "shift", "d", "bins", "threshold", "interval", "period", "quantile", "level"}
FLAGS = {"ascending", "pct", "add_const", "rank_ic", "normalization", "include_st", "include_new", "silent",
         "expect_df", "skip_suspended"}
WEIGHTS = {"alpha"}
KINDS = {**{n: "count" for n in COUNTS}, **{n: "flag" for n in FLAGS}, **{n: "weight" for n in WEIGHTS}}
# (callable, parameter): its kind where the name alone does not tell, with the arguments that make it so.
OVERRIDES = {
    ("SMA_CN", "N"): ("weight", {}), ("SMA_CN", "M"): ("weight", {}), ("EMA_CN", "N"): ("weight", {}),
    ("TS_FILLNA", "nv"): ("count", {"method": "forward"}),  # a fill value with the method 'value'
    ("BOLL", "P"): ("multiplier", {}), ("BBIBOLL", "M"): ("multiplier", {}),
}
# Every other parameter of a walked callable: factors, dates, ids, names, options of other kinds.
OTHER = {"factor", "x", "a", "b", "Y", "X", "condition", "true_value", "false_value", "left", "right", "f1", "f2",
         "e", "nv", "method", "to", "source", "order_book_id", "order_book_ids", "start_date", "end_date",
         "universe", "vantry_class", "f", "full_factor_value", "data_source", "frequency", "winzorization",
         "neutralization", "update_class", "benchmark", "result", "mode", "kwargs", "filetype", "date", "type",
         "fields", "adjust_type", "index_id", "factors", "path"}

BAD = {"negative": -3, "zero": 0, "nan": math.nan, "text": "5", "bool": True, "complex": 5 + 0j, "none": None}
BAD_FLAGS = {"negative": -3, "zero": 0, "nan": math.nan, "text": "False", "complex": 1j, "none": None}
BAD_BY_KIND = {"count": BAD, "weight": BAD, "flag": BAD_FLAGS,
               "multiplier": {k: BAD[k] for k in ("text", "bool", "complex", "none")}}

ACCEPTED = "accepted"
# The window operators keep the window as given; the kernels refuse it, naming it, when the engine
# runs them (also the windows of the indicators and of ADV).
KERNEL_WINDOW = re.compile(r"^window must be an integer")
REF_LAG = {"negative": AssertionError, "nan": AssertionError, "zero": ACCEPTED}

# (callable, parameter, bad kind): what the callable's description says happens, and where it says so.
DOCUMENTED = {
    # REF's precondition is a bare assertion that the lag is an int (subclasses of int pass) and not
    # negative, after a comparison with 0; a lag of 0 returns the factor itself (lag operators).
    **{(op, p, k): (out, "REF's precondition") for op, p in [("REF", "shift"), ("DELAY", "shift"), ("DELTA", "d"),
                                                              ("PCT_CHANGE", "n")]
       for k, out in {**REF_LAG, "bool": ACCEPTED, "text": TypeError, "complex": TypeError, "none": TypeError}.items()},
    # Indicators whose parameter is (also) a lag meet REF's precondition when they are built.
    **{(ind, p, k): (out, "REF's precondition") for ind, p in [("DPO", "M2"), ("MTM", "N"), ("ROC", "N"),
                                                                ("DMI", "M2")]
       for k, out in REF_LAG.items()},
    # TS_FILLNA's count (methods "forward" and "MA") is an int above 0: a bool counts as an int, True as 1.
    ("TS_FILLNA", "nv", "bool"): (ACCEPTED, "True fills one NaN"),
    # CR lags its averages by 1 + int(M / 2.5), computed when it is called: int() of NaN is a ValueError.
    **{("CR", p, "nan"): (ValueError, "CR's lag 1 + int(M / 2.5)") for p in ("M1", "M2", "M3", "M4")},
    # DMA: text converts with float; a weight above 1 is used as 1 (DMA's docstring).
    ("DMA", "alpha", "text"): (ACCEPTED, "float('5'), a weight above 1, used as 1"),
    # EMA_CN's weight 2 / (N + 1) is 2 for N = 0, used as 1; SMA_CN's M / N divides by N = 0.
    ("EMA_CN", "N", "zero"): (ACCEPTED, "the weight 2.0, used as 1"),
    ("SMA_CN", "N", "zero"): (ZeroDivisionError, "the weight M / N"),
    **{(ind, p, "zero"): (ACCEPTED, "EMA_CN's weight 2.0, used as 1")
       for ind, p in [("MACD", "SHORT"), ("MACD", "LONG"), ("MACD", "M"), ("TRIX", "M1"), ("SKD", "M"), ("CYF", "N"),
                      ("CYR", "N")]},
    **{(ind, p, "zero"): (ZeroDivisionError, "EMA_CN(N = 2 * 0 - 1) or SMA_CN(N = 0)")
       for ind, p in [("KDJ", "M1"), ("KDJ", "M2"), ("LWR", "M1"), ("LWR", "M2"), ("MARSI", "N")]},
    # TOP and BOTTOM with the threshold 0 mark no stock.
    ("TOP", "threshold", "zero"): (ACCEPTED, "threshold 0 gives zeros"),
    ("BOTTOM", "threshold", "zero"): (ACCEPTED, "threshold 0 gives zeros"),
    # QUANTILE's own message for bins <= 0: "bins should be greater than 0, got {}".
    ("QUANTILE", "bins", "negative"): (ValueError, "bins should be greater than 0"),
    ("QUANTILE", "bins", "zero"): (ValueError, "bins should be greater than 0"),
    # ALPHA_ of a number without an alpha is None.
    ("ALPHA_", "n", "negative"): (ACCEPTED, "no alpha: None"),
    ("ALPHA_", "n", "zero"): (ACCEPTED, "no alpha: None"),
    # trading_date_offset counts back for n < 0, and gives the date itself (or the trading day
    # before) for n = 0.
    ("trading_date_offset", "n", "negative"): (ACCEPTED, "n < 0 counts back"),
    ("trading_date_offset", "n", "zero"): (ACCEPTED, "n = 0: the date itself"),
    # get_instrument_industry: "level: 1, the only level a store holds (any other value is refused)".
    **{("get_instrument_industry", "level", k): (ValueError, "level=1 only")
       for k in ("negative", "zero", "nan", "text", "bool", "complex", "none")},
    # RANK's own message for an `ascending` that is no bool: "invalid ascending value({}), should be True/False".
    **{("RANK", "ascending", k): (ValueError, "invalid ascending value") for k in BAD_FLAGS},
    # The factor analysis: "expect interval >= 1 for D frequency, got {}." (the notebook's period is
    # its interval), and "can not cut factor value to {} quantiles"; a shift of 0 rows tests each day's
    # value against its own day's return.
    **{("factor_analysis", p, k): (InvalidArgument, "expect interval >= 1") for p in ("interval", "period")
       for k in ("negative", "zero")},
    **{("factor_analysis", "quantile", k): (ZorbelUserException, "can not cut") for k in ("negative", "zero")},
    ("factor_analysis", "shift", "zero"): (ACCEPTED, "shift 0: no lag"),
}


def kind_of(path, name):
    if (path, name) in OVERRIDES:
        return OVERRIDES[(path, name)]
    return (KINDS[name], {}) if name in KINDS else (None, {})


def test_every_parameter_of_a_walked_callable_is_classified():
    assert len(WALKED) > 120
    parameters = {(path, name) for module, path in WALKED for name in inspect.signature(resolve(module, path)).parameters}
    assert {(path, name) for path, name in parameters if kind_of(path, name)[0] is None and name not in OTHER} == set()
    walked = {(path, name, bad) for path, name in parameters for bad in BAD_BY_KIND.get(kind_of(path, name)[0], ())}
    assert set(DOCUMENTED) - walked == set()  # no entry for a case the walk does not make


@pytest.fixture(scope="module")
def valid():
    """A valid value of each parameter that has no default, by name."""
    stocks = wexmoor.all_instruments("CS", date="2020-03-02").order_book_id.tolist()
    frame = execute_factor(CLOSE, stocks, "2020-03-02", "2020-04-30")
    result = analysis(frame, Sondrel(), 1, quantile=3)
    return {"factor": CLOSE, "x": CLOSE, "a": CLOSE, "b": OPEN, "Y": CLOSE, "X": OPEN, "window": 5, "n": 5,
            "shift": 1, "d": 1, "N": 5, "M": 1, "alpha": 0.5, "nv": 2, "order_book_ids": [STOCK],
            "start_date": START, "end_date": END, "date": END, "f": frame, "full_factor_value": frame,
            "data_source": Sondrel(), "interval": 1, "period": 1, "result": result}


def arguments(module, path, fn, param, bad, valid, extra, tmp_path):
    """(args, kwargs) of a call giving `bad` as `param` and valid values elsewhere."""
    mine = {"factor": "market_cap"} if module == "wexmoor" else {}
    mine["to"] = str(tmp_path / "report")  # save_analysis_figs: nothing written outside the test's folder
    args, kwargs = [], {}
    for name, p in inspect.signature(fn).parameters.items():
        if name == param:
            value = bad
        elif name in extra:
            value = extra[name]
        elif p.kind is p.VAR_POSITIONAL:
            args.extend([valid[name]] if name in valid else [])
            continue
        elif p.kind is p.VAR_KEYWORD:
            continue
        elif name in mine:
            value = mine[name]
        elif p.default is not p.empty:
            value = p.default
        else:
            value = valid[name]
        if p.kind is p.KEYWORD_ONLY:
            kwargs[name] = value
        else:
            args.append(value)
    return args, kwargs


def outcome(fn, args, kwargs, caught=None):
    """('build' or 'run', the exception) or (None, None): the call, then any factor it built, run by the
    engine.  The warnings are dropped, or their messages appended to `caught`."""
    stage = "build"
    try:
        with warnings.catch_warnings(record=caught is not None) as recorded, \
                contextlib.redirect_stdout(io.StringIO()):
            warnings.simplefilter("ignore" if caught is None else "always")
            built = fn(*args, **kwargs)
            stage = "run"
            for f in (built if isinstance(built, tuple) else (built,)):
                if isinstance(f, AbstractFactor):
                    execute_factor(f, [STOCK], START, END)
    except Exception as e:  # noqa: BLE001 - every error is judged below
        return stage, e
    finally:
        if caught is not None:
            caught += [str(w.message) for w in recorded]
    return None, None


def names(message, words):
    return any(re.search(r"(?<![\w.])" + re.escape(w) + r"(?!\w)", message) for w in words)


@pytest.mark.parametrize("module, path", WALKED, ids=[f"{m}.{p}" for m, p in WALKED])
def test_bad_counts_flags_and_weights(module, path, valid, tmp_path):
    fn = resolve(module, path)
    problems = []
    for param in inspect.signature(fn).parameters:
        kind, extra = kind_of(path, param)
        if kind not in BAD_BY_KIND:
            continue
        for bad_kind, bad in BAD_BY_KIND[kind].items():
            stage, error = outcome(fn, *arguments(module, path, fn, param, bad, valid, extra, tmp_path))
            what = f"{path}({param}={bad!r}) [{bad_kind}]"
            documented, _ = DOCUMENTED.get((path, param, bad_kind), (None, None))
            if error is None:
                if documented is not ACCEPTED:
                    problems.append(f"{what}: accepted")
                continue
            message = str(error)
            if documented is not None and documented is not ACCEPTED and isinstance(error, documented):
                continue
            clear = isinstance(error, (TypeError, ValueError)) and names(message, {path, fn.__name__}) and \
                names(message, {param})
            kernel = stage == "run" and kind == "count" and KERNEL_WINDOW.match(message)
            if not (clear or kernel):
                problems.append(f"{what}: {stage} {type(error).__name__}: {message[:160]}")
    assert not problems, "\n".join(problems)


# Parameters that take a factor: given one, the call goes on as it should.
FACTOR_PARAMETERS = {"factor", "x", "a", "b", "Y", "X", "condition", "true_value", "false_value", "left", "right",
                     "f1", "f2", "e", "factors", "f"}


class Printed(UserDefinedLeafFactor):
    """A leaf that counts how often it is printed (it has no values)."""

    def __init__(self):
        super().__init__("printed")
        self.prints = 0

    def __repr__(self):
        self.prints += 1
        return "Printed()"

    def execute(self, order_book_ids, start_date, end_date):
        return None


PRINTED = Printed()
DEEP = PRINTED + CLOSE
for _ in range(12):  # one node a level and 4,096 paths: printed in full, the leaf is printed 4,096 times
    DEEP = DEEP + DEEP
LABEL_NODES = 100  # a short label prints a few dozen nodes whatever the expression


BUT_INIT = [(m, p) for m, p in WALKED if (m, p) != ("wexmoor", "init")]  # init changes the process's store


@pytest.mark.parametrize("module, path", BUT_INIT, ids=[f"{m}.{p}" for m, p in BUT_INIT])
def test_a_factor_where_none_is_meant_is_named_by_a_short_label(module, path, valid, tmp_path):
    """Every other parameter given a deep shared factor: whatever happens, nothing prints it in full
    (an error, a warning or a log line naming it uses a short label; at depth 25 a message of tens
    of megabytes was being built and the call never returned)."""
    fn = resolve(module, path)
    valid = {**valid, "f1": CLOSE, "f2": OPEN, "left": CLOSE, "right": OPEN, "condition": CLOSE > OPEN,
             "true_value": CLOSE, "false_value": OPEN, "e": 2, "order_book_id": STOCK, "index_id": "000300.XSHG"}
    problems = []
    for param, p in inspect.signature(fn).parameters.items():
        if p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD) or (param in FACTOR_PARAMETERS and module != "wexmoor"):
            continue
        PRINTED.prints = 0
        texts = []
        _, error = outcome(fn, *arguments(module, path, fn, param, DEEP, valid, {}, tmp_path), caught=texts)
        if PRINTED.prints > LABEL_NODES:
            problems.append(f"{path}({param}=...): the factor printed in full ({PRINTED.prints} leaves), "
                            f"{type(error).__name__}: {str(error)[:120]}")
    assert not problems, "\n".join(problems)
