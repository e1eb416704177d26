"""What a user sees of a call before making it: `inspect.signature` (Jupyter's Shift-Tab, IDEs) and
`help()`.  Every public function, class and method shows its parameter names and defaults, and
help() reads as for code written in Python."""
import contextlib
import importlib
import inspect
import io
import pickle
import pydoc
import re

import pytest

with contextlib.redirect_stdout(io.StringIO()):  # the alpha library prints its notices at import
    import zorbel.gantrix  # noqa: F401

# (module, attribute path, the signature as text)
SIGNATURES = [
    # leaves, base classes and helpers
    ("zorbel.leaf", "Factor", "(name, /)"),
    ("zorbel.leaf", "_Factor", "(name)"),
    ("zorbel.leaf", "_Factor.get_series", "(self, data_source, order_book_id, end_date, length)"),
    ("zorbel.leaf", "_Factor.__eq__", "(self, other)"),
    ("zorbel.interface", "UnaryCombinedFactor", "(func, factor, *extra)"),
    ("zorbel.interface", "BinaryCombinedFactor", "(func, left, right)"),
    ("zorbel.interface", "CombinedFactor", "(func, *operands)"),
    ("zorbel.interface", "ShiftedFactor", "(factor, k)"),
    ("zorbel.interface", "UserDefinedLeafFactor.execute", "(self, order_book_ids, start_date, end_date)"),
    ("zorbel.interface", "AbstractFactor.__add__", "(self, other)"),
    ("zorbel.utils", "rolling_window", "(a, n)"),
    ("zorbel.utils", "FixShift", "(node, n)"),
    ("zorbel.utils", "get_leaves", "(factor)"),
    ("zorbel.utils", "use_dma", "(factor)"),
    ("zorbel.utils", "is_cross_sectional", "(x)"),
    # element-wise operators
    ("zorbel.func", "REF", "(factor, shift)"),
    ("zorbel.func", "DELAY", "(factor, shift)"),
    ("zorbel.func", "DELTA", "(x, d)"),
    ("zorbel.func", "PCT_CHANGE", "(factor, n)"),
    ("zorbel.func", "RefFactor", "(factor, n)"),
    ("zorbel.func", "RefFactor._ref", "(s, n)"),
    ("zorbel.func", "AS_FLOAT", "(factor, /)"),
    ("zorbel.func", "SIGN", "(factor, /)"),
    ("zorbel.func", "LOG", "(factor, /)"),
    ("zorbel.func", "EXP", "(factor, /)"),
    ("zorbel.func", "SIGNEDPOWER", "(x, e)"),
    ("zorbel.func", "EQUAL", "(left, right)"),
    ("zorbel.func", "as_float", "(s, /)"),
    ("zorbel.func", "MIN", "(left, right)"),
    ("zorbel.func", "FMIN", "(left, right)"),
    ("zorbel.func", "MAX", "(left, right)"),
    ("zorbel.func", "FMAX", "(left, right)"),
    ("zorbel.func", "IF", "(condition, true_value, false_value)"),
    ("zorbel.func", "CROSS", "(f1, f2)"),
    ("zorbel.func", "cross", "(s1, s2)"),
    ("zorbel.func", "TS_FILLNA", "(factor, nv, method='value')"),
    ("zorbel.func", "fillna_value", "(s, v)"),
    ("zorbel.func", "fillna_mean", "(s, n)"),
    ("zorbel.func", "fillna_forward", "(s, n)"),
    ("zorbel.func", "DMA", "(factor, alpha)"),
    ("zorbel.func", "SMA_CN", "(factor, N, M)"),
    ("zorbel.func", "EMA_CN", "(factor, N)"),
    ("zorbel._tuvel", "dma", "(s, alpha)"),
    ("zorbel._tuvel", "dma_array", "(s, alpha)"),
    ("zorbel.fix", "FIX", "(factor, order_book_id)"),
    ("zorbel.fix", "FixedFactor", "(factor, order_book_id)"),
    # cross-sectional operators
    ("zorbel.cross_sectional", "UnaryCrossSectionalFactor", "(func, factor, *args, **kwargs)"),
    ("zorbel.cross_sectional", "UnaryCrossSectionalFactor.execute", "(self, *factors)"),
    ("zorbel.cross_sectional", "CombinedCrossSectionalFactor", "(func, *factors)"),
    ("zorbel.cross_sectional", "CombinedCrossSectionalFactor.execute", "(self, *args)"),
    ("zorbel.cross_sectional", "CrossSectionalFactor.execute", "(self, *factors)"),
    ("zorbel.cross_sectional", "RANK", "(factor, method='average', ascending=True)"),
    ("zorbel.cross_sectional", "rank", "(df, **kwargs)"),
    ("zorbel.cross_sectional", "SCALE", "(factor, to=1)"),
    ("zorbel.cross_sectional", "scale", "(df, to=1)"),
    ("zorbel.cross_sectional", "DEMEAN", "(factor, /)"),
    ("zorbel.cross_sectional", "demean", "(df, /)"),
    ("zorbel.cross_sectional", "CS_ZSCORE", "(factor, /)"),
    ("zorbel.cross_sectional", "zscore", "(df, /)"),
    ("zorbel.cross_sectional", "QUANTILE", "(factor, bins=5, ascending=True)"),
    ("zorbel.cross_sectional", "quantile", "(df, bins=5, ascending=True)"),
    ("zorbel.cross_sectional", "TOP", "(factor, threshold=50, pct=False)"),
    ("zorbel.cross_sectional", "top", "(df, threshold=50, pct=False)"),
    ("zorbel.cross_sectional", "BOTTOM", "(factor, threshold=50, pct=False)"),
    ("zorbel.cross_sectional", "bottom", "(df, threshold=50, pct=False)"),
    ("zorbel.cross_sectional", "INDUSTRY_NEUTRALIZE", "(factor, source='citics_2019')"),
    ("zorbel.cross_sectional", "industry_neutralize", "(df, source='citics_2019')"),
    ("zorbel.cross_sectional", "CS_FILLNA", "(factor, source='citics_2019')"),
    ("zorbel.cross_sectional", "fillna", "(df, source='citics_2019')"),
    ("zorbel.cross_sectional", "CS_REGRESSION_RESIDUAL", "(Y, *X, add_const=True)"),
    ("zorbel.cross_sectional", "regression", "(Y, *X, add_const=True)"),
    # the engine
    ("zorbel.engine_v2.brumex", "execute_factor",
     "(factor, order_book_ids, start_date, end_date, universe=None, vantry_class=None)"),
    ("zorbel.engine_v2.brumex", "ensure_end_date", "(end_date)"),
    ("zorbel.engine_v2.brumex", "_exec_factor", "(factor, order_book_ids, vantry)"),
    ("zorbel.engine_v2.brumex", "_exec_expr", "(expr, order_book_id, vantry)"),
    ("zorbel.engine_v2.brumex", "_exec_cross_sectional", "(factor, order_book_ids, vantry)"),
    ("zorbel.engine_v2.brumex", "_exec_fixed", "(factor, order_book_ids, vantry)"),
    ("zorbel.engine_v2.vantry", "ThreadingVantry", "(leaves, order_book_ids, start_date, end_date, universe=None)"),
    ("zorbel.engine_v2.vantry", "ThreadingVantry.update", "(self, factor, value)"),
    ("zorbel.engine_v2.vantry", "ThreadingVantry.get_mask_for", "(self, order_book_id)"),
    ("zorbel.engine_v2.vantry", "ThreadingVantry.get_factor_value", "(self, factor, order_book_id)"),
    ("zorbel.engine_v2.vantry", "_ensure_data_frame_get_factor",
     "(order_book_ids, factor, start_date, end_date, universe=None)"),
    ("zorbel.engine_v2.vantry", "_allocate_price_call", "(factors, /)"),
    # window operators and their kernels
    ("zorbel.rolling", "RollingWindowFactor", "(func, window, factor)"),
    ("zorbel.rolling", "CombinedRollingWindowFactor", "(func, window, *args)"),
    *[("zorbel.rolling", op, "(factor, window)")
      for op in ["SUM", "MA", "SMA", "WMA", "DECAY_LINEAR", "EMA", "PRODUCT", "COUNT", "EVERY", "TS_MAX", "HHV",
                 "TS_MIN", "LLV", "TS_RANK", "STD", "STDDEV", "VAR", "SLOPE", "AVEDEV", "TS_ZSCORE", "TS_SKEW",
                 "TS_KURT"]],
    ("zorbel.rolling", "TS_ARGMAX", "(factor, n)"),
    ("zorbel.rolling", "TS_ARGMIN", "(factor, n)"),
    ("zorbel.rolling", "CORRELATION", "(a, b, window)"),
    ("zorbel.rolling", "CORR", "(a, b, window)"),
    ("zorbel.rolling", "COVARIANCE", "(a, b, window)"),
    ("zorbel.rolling", "COV", "(a, b, window)"),
    ("zorbel.rolling", "TS_REGRESSION", "(Y, X, window)"),
    *[("zorbel.rolling", k, "(x, n)")
      for k in ["sum", "ma", "wma", "ema", "ts_max", "ts_min", "std", "var", "ts_argmax", "ts_argmin"]],
    ("zorbel.rolling", "slope", "(y, n)"),
    ("zorbel.rolling", "product", "(s, window)"),
    ("zorbel.rolling", "count", "(x, window)"),
    ("zorbel.rolling", "ts_rank", "(x, window)"),
    ("zorbel.rolling", "avedev", "(s, window)"),
    ("zorbel.rolling", "zscore", "(s, window)"),
    ("zorbel.rolling", "skew", "(s, n)"),
    ("zorbel.rolling", "kurt", "(s, n)"),
    ("zorbel.rolling", "correlation", "(window, a, b)"),
    ("zorbel.rolling", "covariance", "(window, a, b)"),
    ("zorbel.rolling", "regression", "(window, x, y)"),
    # the technical indicators
    ("zorbel.indicators", "MACD", "(SHORT=12, LONG=26, M=9)"),
    ("zorbel.indicators", "TRIX", "(M1=12, M2=20)"),
    ("zorbel.indicators", "DPO", "(M1=20, M2=10, M3=6)"),
    ("zorbel.indicators", "OSC", "(N=10)"),
    ("zorbel.indicators", "BIAS", "(L1=5, L4=3, L5=10)"),
    ("zorbel.indicators", "UDL", "(N1=3, N2=5, N3=10, N4=20, M=6)"),
    ("zorbel.indicators", "DKX", "(M=10)"),
    ("zorbel.indicators", "BBIBOLL", "(M1=3, M2=6, M3=12, M4=24, M=6, N=11)"),
    ("zorbel.indicators", "BOLL", "(N=20, P=2)"),
    ("zorbel.indicators", "KDJ", "(N=9, M1=3, M2=3)"),
    ("zorbel.indicators", "SKD", "(N=9, M=3)"),
    ("zorbel.indicators", "WR", "(N=10)"),
    ("zorbel.indicators", "LWR", "(N=9, M1=3, M2=3)"),
    ("zorbel.indicators", "RSI", "(N=6)"),
    ("zorbel.indicators", "MARSI", "(N=6)"),
    ("zorbel.indicators", "MTM", "(N=14, M=6)"),
    ("zorbel.indicators", "ROC", "(N=12)"),
    ("zorbel.indicators", "PCNT", "()"),
    ("zorbel.indicators", "ACCER", "(N=8)"),
    ("zorbel.indicators", "PSY", "(M=12, N=9)"),
    ("zorbel.indicators", "OBOS", "(N=10)"),
    ("zorbel.indicators", "CCI", "(N=14)"),
    ("zorbel.indicators", "DMI", "(M1=14, M2=6)"),
    ("zorbel.indicators", "ATR", "(N=23, M=9)"),
    ("zorbel.indicators", "ASI", "(M1=26, M2=10)"),
    ("zorbel.indicators", "MASS", "(N1=9, N2=25, M=6)"),
    ("zorbel.indicators", "ARBR", "(M1=26)"),
    ("zorbel.indicators", "CR", "(N=26, M1=10, M2=20, M3=40, M4=62)"),
    ("zorbel.indicators", "ADTM", "(N=23, M=8)"),
    ("zorbel.indicators", "VR", "(M1=26, M=6)"),
    ("zorbel.indicators", "MFI", "(N=14)"),
    ("zorbel.indicators", "TAPI", "(M=6)"),
    ("zorbel.indicators", "CYF", "(N=21)"),
    ("zorbel.indicators", "CYR", "(N=13, M=5)"),
    ("zorbel.indicators", "MCST", "()"),
    ("zorbel.indicators", "FSL", "()"),
    # the alphas
    ("zorbel.gantrix", "ADV", "(n, /)"),
    ("zorbel.gantrix", "ALPHA_", "(n, /)"),
    ("zorbel.gantrix", "ALPHAS", "()"),
    # analysis data and preprocessing
    ("zorbel.analysis.sondrel", "Sondrel", "()"),
    ("zorbel.analysis.sondrel", "Sondrel.get_trading_dates", "(start, end)"),
    ("zorbel.analysis.sondrel", "Sondrel.is_st_stock", "(order_book_ids, date)"),
    ("zorbel.analysis.sondrel", "Sondrel.get_close_price", "(order_book_ids, start_date, end_date)"),
    ("zorbel.analysis.sondrel", "Sondrel.is_new_stock", "(order_book_id, date)"),
    ("zorbel.analysis.sondrel", "Sondrel.is_suspended", "(order_book_ids, date)"),
    ("zorbel.analysis.sondrel", "Sondrel.get_industry_tag", "(self, order_book_ids, date)"),
    ("zorbel.analysis.sondrel", "Sondrel.get_price_change_rate", "(stocks, start_date, end_date)"),
    ("zorbel.analysis.sondrel", "Sondrel.get_combined_index_components", "(index_name, start_date, end_date)"),
    ("zorbel.analysis.sondrel", "Sondrel.get_style_factor", "(stocks, date, factors)"),
    ("zorbel.analysis.sondrel", "Sondrel.get_market_cap", "(stocks, date)"),
    ("zorbel.analysis.sondrel", "Sondrel.__getattr__", "(self, item)"),
    ("zorbel.analysis.winsorize", "winsorize", "(series, how)"),
    ("zorbel.analysis.winsorize", "winsorize_std", "(series, n=3)"),
    ("zorbel.analysis.winsorize", "winsorize_percentile", "(series, left=0.025, right=0.975)"),
    ("zorbel.analysis.winsorize", "winsorize_mad", "(series, n=3)"),
    ("zorbel.analysis.neutralize", "neutralize", "(series, method, industry_tag=None, data=None)"),
    # factor analysis
    ("zorbel.analysis.plimvox", "factor_analysis",
     "(full_factor_value, data_source, interval, frequency='D', universe=None, shift=1, start_date=None, "
     "end_date=None, rank_ic=True, quantile=5, ascending=True, winzorization='mad', normalization=True, "
     "neutralization='none', include_st=False, include_new=False, update_class=None, benchmark=None)"),
    ("zorbel.analysis.plimvox", "adjust_index_by_frequency", "(index, interval=1, frequency='D')"),
    ("zorbel.analysis.plimvox", "date2int", "(d)"),
    ("zorbel.analysis.plimvox", "date2str", "(d)"),
    ("zorbel.analysis.plimvox", "load_returns_v2",
     "(order_book_ids, start_date, end_date, index, shift=-1, data_source=None)"),
    ("zorbel.analysis.plimvox", "load_returns", "(data_source, order_book_ids, start_date, end_date, interval)"),
    ("zorbel.analysis.plimvox", "normalize", "(data)"),
    ("zorbel.analysis.plimvox", "wrapped_ic_func", "(f)"),
    ("zorbel.analysis.plimvox", "ic_summary", "(ic, ic_p_value)"),
    ("zorbel.analysis.plimvox", "_filter_inf_inplace", "(df)"),
    ("zorbel.analysis.plimvox", "_parse_neutralization", "(how)"),
    ("zorbel.analysis.plimvox", "ProgressBar", "()"),
    ("zorbel.analysis.plimvox", "ProgressBar.more", "(self, value)"),
    ("zorbel.analysis.plimvox", "ProgressBar.update_state", "(self, value)"),
    ("zorbel.analysis.plimvox", "draw_analysis_result", "(result, mode='column', **kwargs)"),
    ("zorbel.analysis.plimvox", "FactorAnalysisResult.show", "(result, mode='column', **kwargs)"),
    ("zorbel.analysis.plimvox", "save_analysis_figs",
     "(result, mode='split', to='factor_analysis', filetype='html', silent=True, **kwargs)"),
    # charts
    ("zorbel.analysis.plot", "_figure", "(*args, **kwargs)"),
    ("zorbel.analysis.plot", "_ensure_column", "(df)"),
    ("zorbel.analysis.plot", "factor_distribute", "(factors)"),
    ("zorbel.analysis.plot", "factor_correlation", "(corr)"),
    ("zorbel.analysis.plot", "factor_industry_distribute", "(distribute, title)"),
    ("zorbel.analysis.plot", "factor_market_cap_distribute", "(distribute, title)"),
    ("zorbel.analysis.plot", "ic_series", "(series)"),
    ("zorbel.analysis.plot", "ic_histogram", "(series)"),
    ("zorbel.analysis.plot", "ic_industry_distribute", "(distribute, title)"),
    ("zorbel.analysis.plot", "ic_decay", "(decay)"),
    ("zorbel.analysis.plot", "ic_heatmap", "(series)"),
    ("zorbel.analysis.plot", "quantile_factor_returns", "(cumulative_returns, benchmark=None)"),
    ("zorbel.analysis.plot", "top_bottom_spread_returns", "(returns)"),
    ("zorbel.analysis.plot", "quantile_turnover", "(turnover)"),
    # notebook entry points
    ("zorbel.notebook.exposure", "execute_factor", "(factor, order_book_ids, start_date, end_date, universe=None)"),
    ("zorbel.notebook.exposure", "factor_analysis",
     "(f, period, start_date=None, end_date=None, frequency='D', universe=None, shift=1, rank_ic=True, "
     "quantile=5, ascending=True, winzorization='mad', normalization=True, neutralization='none', "
     "include_st=True, include_new=True, benchmark='000300.XSHG')"),
    # the data client
    ("wexmoor", "init", "(path)"),
    ("wexmoor", "reset", "()"),
    ("wexmoor", "store_path", "()"),
    ("wexmoor", "get_price", "(order_book_ids, start_date=None, end_date=None, frequency='1d', fields=None, "
     "adjust_type='pre', skip_suspended=False, expect_df=False)"),
    ("wexmoor", "get_factor", "(order_book_ids, factor, start_date=None, end_date=None, universe=None, expect_df=True)"),
    ("wexmoor", "get_all_factor_names", "()"),
    ("wexmoor", "get_trading_dates", "(start_date, end_date)"),
    ("wexmoor", "get_previous_trading_date", "(date, n=1)"),
    ("wexmoor", "get_next_trading_date", "(date, n=1)"),
    ("wexmoor", "get_latest_trading_date", "()"),
    ("wexmoor", "trading_date_offset", "(date, n)"),
    ("wexmoor", "is_trading_date", "(date)"),
    ("wexmoor", "all_instruments", "(type=None, date=None)"),
    ("wexmoor", "instruments", "(order_book_ids)"),
    ("wexmoor", "index_components", "(index_id, date=None, start_date=None, end_date=None)"),
    ("wexmoor", "get_instrument_industry", "(order_book_ids, source='citics_2019', date=None, level=1)"),
    ("wexmoor", "get_style_factor_exposure", "(order_book_ids, start_date, end_date, factors=None)"),
]


def resolve(module, path):
    obj = importlib.import_module(module)
    for part in path.split("."):
        obj = getattr(obj, part)
    return obj


@pytest.mark.parametrize("module, path, expected", SIGNATURES, ids=[f"{m}.{p}" for m, p, _ in SIGNATURES])
def test_signature(module, path, expected):
    obj = resolve(module, path)
    assert str(inspect.signature(obj)) == expected
    # the signature block is CPython's, never part of the docstring users read
    assert "\n--\n" not in (obj.__doc__ or "")


def test_the_package_exports_the_same_callables():
    import zorbel
    from zorbel.analysis import factor_analysis
    from zorbel.engine_v2 import execute_factor
    assert str(inspect.signature(zorbel.MA)) == "(factor, window)"
    assert str(inspect.signature(zorbel.RANK)) == "(factor, method='average', ascending=True)"
    assert str(inspect.signature(execute_factor)).startswith("(factor, order_book_ids, start_date, end_date")
    assert str(inspect.signature(factor_analysis)).startswith("(full_factor_value, data_source, interval")


def test_bound_methods_drop_self():
    from zorbel import Factor, MA
    from zorbel.analysis.plimvox import ProgressBar
    assert str(inspect.signature(Factor("close").get_series)) == "(data_source, order_book_id, end_date, length)"
    assert str(inspect.signature(MA(Factor("close"), 5).__add__)) == "(other)"
    assert str(inspect.signature(ProgressBar().more)) == "(value)"


def test_python_subclasses_show_their_own_signature():
    from zorbel.interface import UserDefinedLeafFactor

    class Inherits(UserDefinedLeafFactor):
        """A leaf of my own."""

    class Own(UserDefinedLeafFactor):
        def __init__(self, table, scale=1.0):
            super().__init__("own")

    assert str(inspect.signature(Inherits)) == "(name)"
    assert str(inspect.signature(Own)) == "(table, scale=1.0)"
    assert Inherits.__doc__ == "A leaf of my own." and UserDefinedLeafFactor.__doc__.startswith("A leaf that loads")


def help_text(obj):
    return pydoc.render_doc(obj, renderer=pydoc.plaintext)


def test_help_of_a_function():
    from zorbel.engine_v2 import execute_factor
    text = help_text(execute_factor)
    lines = text.splitlines()
    assert lines[2] == "execute_factor(factor, order_book_ids, start_date, end_date, universe=None, vantry_class=None)"
    assert lines[3].strip() == "计算因子值。"
    assert "pybind11" not in text and "method of" not in text


def test_help_of_a_factor_reads_as_its_class():
    from zorbel import Factor, MA
    text = help_text(MA(Factor("close"), 5))
    assert "class RollingWindowFactor(zorbel.interface.AbstractFactor)" in text
    assert "|  RollingWindowFactor(func, window, factor)" in text
    for line in ["__init__(self, func, window, factor)", "__repr__(self)", "__add__(self, other)",
                 "__rtruediv__(self, other)", "__abs__(self)"]:
        assert f"|  {line}\n" in text
    assert "pybind11" not in text and "(...)" not in text


@pytest.mark.parametrize("cls, first", [
    ("zorbel.cross_sectional.UnaryCrossSectionalFactor", "UnaryCrossSectionalFactor(func, factor, *args, **kwargs)"),
    ("zorbel.engine_v2.vantry.ThreadingVantry",
     "ThreadingVantry(leaves, order_book_ids, start_date, end_date, universe=None)"),
])
def test_help_of_a_class(cls, first):
    module, _, name = cls.rpartition(".")
    text = help_text(resolve(module, name))
    assert f"|  {first}\n" in text
    assert "pybind11" not in text and "(...)" not in text


def test_every_callable_of_the_modules_has_a_signature():
    """Nothing public is left without one, and help() of each module names no binding internals."""
    modules = sorted({m for m, _, _ in SIGNATURES} | {"zorbel.interface", "zorbel.utils"})
    missing = []
    for name in modules:
        module = importlib.import_module(name)
        assert "pybind11" not in help_text(module)
        for attr, value in vars(module).items():
            if attr.startswith("__") or getattr(value, "__module__", None) != name or not callable(value):
                continue
            if isinstance(value, type) and issubclass(value, BaseException):
                continue  # exception classes have none in Python either
            members = [value] + [getattr(value, k) for k, v in vars(value).items()
                                 if callable(v) or isinstance(v, staticmethod)] if isinstance(value, type) else [value]
            for obj in members:
                try:
                    inspect.signature(obj)
                except ValueError:
                    missing.append(f"{name}.{attr}.{getattr(obj, '__name__', '')}")
    assert missing == []


def test_methods_are_named_and_pickled_as_in_a_class_body():
    """`Class.method` as __qualname__, so that pickle finds a method by reference and a bound method
    prints its class, as for functions defined in a class body."""
    modules = sorted({m for m, _, _ in SIGNATURES} | {"zorbel.interface", "zorbel.utils"})
    named = {}
    for name in modules:
        for cls in vars(importlib.import_module(name)).values():
            if not isinstance(cls, type) or cls.__module__ != name or issubclass(cls, BaseException):
                continue
            for attr in vars(cls):
                method = getattr(cls, attr)
                if inspect.isbuiltin(method) and method.__name__ == attr:  # not a module function placed there
                    assert pickle.loads(pickle.dumps(method)) is method, (cls, attr)
                    named[method.__qualname__] = method
                    assert method.__qualname__ == cls.__qualname__ + "." + attr
    from zorbel import MA, Factor
    from zorbel.analysis.sondrel import Sondrel
    assert named["Sondrel.get_trading_dates"] is Sondrel.get_trading_dates
    assert {"_Factor.get_series", "AbstractFactor.__add__", "ThreadingVantry.get_factor_value",
            "ProgressBar.more", "RefFactor._ref", "UnaryCrossSectionalFactor.execute"} <= set(named)
    close = Factor("close")
    assert repr(close.get_series) == "<bound method _Factor.get_series of Factor('close')>"
    assert repr(Sondrel.get_trading_dates) == "<built-in function Sondrel.get_trading_dates>"
    assert "|  get_trading_dates(start, end)\n |      交易日：start 至 end" in help_text(Sondrel)  # docstrings kept
    bound = pickle.loads(pickle.dumps(MA(close, 5).__repr__))  # a bound method of a picklable object
    assert bound() == "ma(Factor('close'), 5)" and bound.__func__ is named["RollingWindowFactor.__repr__"]
    assert pickle.loads(pickle.dumps(close.get_series)).__self__ == close


ANSI = re.compile(r"\x1b\[[0-9;]*m")


def test_shift_tab_in_a_jupyter_kernel():
    """What Jupyter shows for Shift-Tab: the kernel's inspect reply."""
    from jupyter_client.manager import start_new_kernel
    km, kc = start_new_kernel(kernel_name="python3")
    try:
        kc.execute_interactive("from zorbel import *", timeout=120)
        replies = {}
        for code in ["MA(", "RANK("]:
            kc.inspect(code, cursor_pos=len(code) - 1)
            replies[code] = ANSI.sub("", kc.get_shell_msg(timeout=60)["content"]["data"]["text/plain"])
    finally:
        kc.stop_channels()
        km.shutdown_kernel(now=True)
    assert "Signature: MA(factor, window)" in replies["MA("]
    assert "Signature: RANK(factor, method='average', ascending=True)" in replies["RANK("]
