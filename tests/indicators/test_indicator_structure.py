"""The indicator module's surface and the expressions its 36 functions build."""
import collections
import pickle

import numpy as np
import pytest

import twins
import zorbel.func as func
import zorbel.indicators as ind
import zorbel.rolling as rolling
from zorbel import Factor
from zorbel.interface import AbstractFactor

ALL = ["KDJ", "DMI", "MACD", "RSI", "BOLL", "WR", "BIAS", "ASI", "VR", "ARBR", "DPO", "TRIX",
       "BBIBOLL", "MCST", "OBOS", "LWR", "ACCER", "CYF", "FSL", "ADTM", "ATR", "DKX", "TAPI", "OSC",
       "CCI", "ROC", "MFI", "MARSI", "MTM", "SKD", "UDL", "CR", "MASS", "PSY", "PCNT", "CYR"]

OWN_LINE = "\n    {}\n    "

# name: (parameters with defaults, docstring, result variable or None for one factor)
SIGNATURES = {
    "KDJ": ({"N": 9, "M1": 3, "M2": 3}, "随机波动指标", "KDJResult"),
    "DMI": ({"M1": 14, "M2": 6}, OWN_LINE.format("DMI 趋向指标"), "DMIResult"),
    "MACD": ({"SHORT": 12, "LONG": 26, "M": 9}, OWN_LINE.format("MACD 指数平滑移动平均线"), "MACDResult"),
    "RSI": ({"N": 6}, OWN_LINE.format("RSI 相对强弱指标"), None),
    "BOLL": ({"N": 20, "P": 2}, OWN_LINE.format("BOLL 布林带"), "BOLLResult"),
    "WR": ({"N": 10}, OWN_LINE.format("W&R 威廉指标"), None),
    "BIAS": ({"L1": 5, "L4": 3, "L5": 10}, OWN_LINE.format("BIAS 乖离率"), "BIASResult"),
    "ASI": ({"M1": 26, "M2": 10}, OWN_LINE.format("ASI 震动升降指标"), "ASIResult"),
    "VR": ({"M1": 26, "M": 6}, OWN_LINE.format("VR容量比率"), "VRResult"),
    "ARBR": ({"M1": 26}, OWN_LINE.format("ARBR人气意愿指标"), "ARBRResult"),
    "DPO": ({"M1": 20, "M2": 10, "M3": 6}, "区间震荡线", "DPOResult"),
    "TRIX": ({"M1": 12, "M2": 20}, "三重指数平均移动平均", "TRIXResult"),
    "BBIBOLL": ({"M1": 3, "M2": 6, "M3": 12, "M4": 24, "M": 6, "N": 11}, "多空指标", "BBIBOLLResult"),
    "MCST": ({}, "市场成本", None),
    "OBOS": ({"N": 10}, "超买超卖指标", None),
    "LWR": ({"N": 9, "M1": 3, "M2": 3}, "LWR威廉指标", "LWRResult"),
    "ACCER": ({"N": 8}, "幅度涨速", None),
    "CYF": ({"N": 21}, "市场能量 CYF", None),
    "FSL": ({}, "分水岭", "FSLResult"),
    "ADTM": ({"N": 23, "M": 8}, "动态买卖气指标 ADTM", "ADTMResult"),
    "ATR": ({"N": 23, "M": 9}, "真实波幅 ATR", "ATRResult"),
    "DKX": ({"M": 10}, "多空线", "DKXResult"),
    "TAPI": ({"M": 6}, "加权指数成交值", "TAPIResult"),
    "OSC": ({"N": 10}, "变动速率线", None),
    "CCI": ({"N": 14}, "商品路径指标", None),
    "ROC": ({"N": 12}, "变形率指标", None),
    "MFI": ({"N": 14}, "资金流量指标", None),
    "MARSI": ({"N": 6}, "相对强弱平均线", None),
    "MTM": ({"N": 14, "M": 6}, "动量线", "MTMResult"),
    "SKD": ({"N": 9, "M": 3}, "慢速随机指标", "SKDResult"),
    "UDL": ({"N1": 3, "N2": 5, "N3": 10, "N4": 20, "M": 6}, "引力线", "UDLResult"),
    "CR": ({"N": 26, "M1": 10, "M2": 20, "M3": 40, "M4": 62}, "CR指标", "CRResult"),
    "MASS": ({"N1": 9, "N2": 25, "M": 6}, "梅斯线", "MASSResult"),
    "PSY": ({"M": 12, "N": 9}, "心理线", "PSYResult"),
    "PCNT": ({}, "幅度比", None),
    "CYR": ({"N": 13, "M": 5}, "市场强弱", "CYRResult"),
}

# variable: (type name, fields)
RESULT_TYPES = {
    "KDJResult": ("KDJResult", ["K", "D", "J"]),
    "DMIResult": ("DMIResult", ["DI1", "DI2", "ADX", "ADXR"]),
    "MACDResult": ("MACDResult", ["DIFF", "DEA", "HIST"]),
    "BOLLResult": ("BOLLResult", ["UPPER", "MID", "LOWER"]),
    "BIASResult": ("BIASResult", ["BIAS1", "BIAS2", "BIAS3"]),
    "ASIResult": ("ASIResult", ["ASI", "ASIT"]),
    "VRResult": ("VRResult", ["VR", "MAVR"]),
    "ARBRResult": ("ARBRResult", ["AR", "BR"]),
    "DPOResult": ("DPOResult", ["DPO", "MADPO"]),
    "TRIXResult": ("TRIXResult", ["TRIX", "MATRIX"]),
    "BBIBOLLResult": ("BBIBOLLResult", ["BBIBOLL", "BBIBOLL_UP", "BBIBOLL_DOWN"]),
    "LWRResult": ("LWRResult", ["LWR1", "LWR2"]),
    "FSLResult": ("FSLResult", ["SWL", "SWS"]),
    "ADTMResult": ("ADTMResult", ["ADTM", "MAADTM"]),
    "ATRResult": ("ATRResult", ["TR", "ATR"]),
    "DKXResult": ("DKXResult", ["DKX", "MADKX"]),
    "TAPIResult": ("TAPIResult", ["TAPI", "MATAPI"]),
    "MTMResult": ("MTAResult", ["MTM", "MAMTM"]),
    "SKDResult": ("SKDResult", ["SDK_K", "SKD_D"]),
    "UDLResult": ("UDLResult", ["UDL", "MAUDL"]),
    "CRResult": ("CRResult", ["CR", "MACR1", "MACR2", "MACR3", "MACR4"]),
    "MASSResult": ("MASSResult", ["MASS", "MAMASS"]),
    "PSYResult": ("PSYResult", ["PSY", "MAPSY"]),
    "CYRResult": ("CYRResult", ["CYR", "MACYR"]),
}


def lines(result):
    return list(result) if isinstance(result, tuple) else [result]


# ---------------------------------------------------------------- module surface

def test_public_names_and_star_import():
    assert ind.__all__ == ALL
    ns = {}
    exec("from zorbel.indicators import *", ns)
    assert sorted(k for k in ns if k != "__builtins__") == sorted(ALL)
    assert list(SIGNATURES) == ALL


def test_module_attributes():
    for name, field in [("CLOSE", "close"), ("OPEN", "open"), ("HIGH", "high"), ("LOW", "low"),
                        ("VOL", "volume"), ("TURNOVER", "total_turnover"), ("CAPITAL", "capital")]:
        assert getattr(ind, name) is Factor(field)
    for module in (rolling, func):
        for name in module.__all__:
            assert getattr(ind, name) is getattr(module, name), name
    assert ind.AVEDEV is rolling.AVEDEV
    assert ind.namedtuple is collections.namedtuple and ind.Factor is Factor
    # Nothing of the module's own beyond its functions, leaves and result types (and the imports).
    own = {k for k in vars(ind) if not k.startswith("__")} - set(rolling.__all__) - set(func.__all__)
    assert own == set(ALL) | set(RESULT_TYPES) | {"CLOSE", "OPEN", "HIGH", "LOW", "VOL", "TURNOVER", "CAPITAL",
                                                  "namedtuple", "Factor"}


@pytest.mark.parametrize("variable", RESULT_TYPES)
def test_result_types(variable):
    type_name, fields = RESULT_TYPES[variable]
    cls = getattr(ind, variable)
    assert issubclass(cls, tuple) and cls.__name__ == type_name and list(cls._fields) == fields
    assert cls.__module__ == "zorbel.indicators"
    instance = cls(*range(len(fields)))
    assert repr(instance).startswith(type_name + "(")
    assert [getattr(instance, f) for f in fields] == list(range(len(fields)))
    again = pickle.loads(pickle.dumps(instance))  # found by the variable that holds its type
    assert type(again) is cls and again == instance and repr(again) == repr(instance)


@pytest.mark.parametrize("name", ALL)
def test_docstring_parameters_and_result_type(name):
    params, doc, result_type = SIGNATURES[name]
    f = getattr(ind, name)
    assert f.__doc__ == doc and f.__name__ == name and f.__module__ == "zorbel.indicators"
    result = f()
    if result_type is None:
        assert isinstance(result, AbstractFactor)
    else:
        assert type(result) is getattr(ind, result_type)
        assert all(isinstance(x, AbstractFactor) for x in result)
    # The defaults, by keyword and by position, build what the call without arguments builds.
    assert repr(f(**params)) == repr(result) == repr(f(*params.values()))
    with pytest.raises(TypeError):
        f(*params.values(), 5)  # one positional too many
    with pytest.raises(TypeError):
        f(NOPE=1)
    if params:
        first = next(iter(params))
        with pytest.raises(TypeError):
            f(params[first], **{first: params[first]})  # given twice


def test_named_fields_and_positions():
    k = ind.KDJ()
    assert k[0] is k.K and k[1] is k.D and k[2] is k.J
    m = ind.MTM()
    assert type(m) is ind.MTMResult and repr(m).startswith("MTAResult(MTM=") and m[0] is m.MTM
    s = ind.SKD()
    assert s[0] is s.SDK_K and s[1] is s.SKD_D
    f = ind.FSL()
    assert f[0] is f.SWL and f[1] is f.SWS


def test_every_call_builds_a_new_tree():
    a, b = ind.WR(), ind.WR()
    assert a is not b and repr(a) == repr(b)
    x, y = ind.MACD(), ind.MACD()
    assert all(p is not q for p, q in zip(x, y))


# ---------------------------------------------------------------- structure

CHANGED = {
    "KDJ": dict(N=5, M1=2, M2=4), "DMI": dict(M1=20), "MACD": dict(SHORT=5, LONG=30, M=4),
    "RSI": dict(N=12), "BOLL": dict(P=3), "WR": dict(N=14), "BIAS": dict(L1=6, L4=12, L5=24),
    "ASI": dict(M1=1, M2=1), "VR": dict(M1=12, M=3), "ARBR": dict(M1=1), "DPO": dict(M2=0),
    "TRIX": dict(M1=9, M2=5), "BBIBOLL": dict(M=2.5, N=3), "MCST": {}, "OBOS": dict(N=3),
    "LWR": dict(N=5, M1=4, M2=2), "ACCER": dict(N=3), "CYF": dict(N=5), "FSL": {},
    "ADTM": dict(N=5, M=3), "ATR": dict(N=1, M=2), "DKX": dict(M=3), "TAPI": dict(M=2),
    "OSC": dict(N=5), "CCI": dict(N=3), "ROC": dict(N=0), "MFI": dict(N=3), "MARSI": dict(N=4),
    "MTM": dict(N=0, M=2), "SKD": dict(N=5, M=2), "UDL": dict(N1=4, N2=4, N3=4, N4=4, M=2),
    "CR": dict(N=5, M1=11, M2=3, M3=1, M4=100), "MASS": dict(M=10), "PSY": dict(N=5),
    "PCNT": {}, "CYR": dict(M=10),
}


@pytest.mark.parametrize("name, kwargs", [(n, {}) for n in ALL] + [(n, CHANGED[n]) for n in ALL if CHANGED[n]],
                         ids=lambda v: v if isinstance(v, str) else ",".join(f"{k}={x}" for k, x in v.items()))
def test_structure_follows_the_formula(name, kwargs):
    built = lines(getattr(ind, name)(**kwargs))
    expected = twins.__dict__[name](**kwargs)
    expected = expected if isinstance(expected, list) else [expected]
    assert [repr(x) for x in built] == [repr(x) for x in expected]
    assert [x.shift for x in built] == [x.shift for x in expected]
    # Printing hides sharing: the locals must be one node and repeated expressions separate ones.
    assert sharing(built) == sharing(expected)


# The leading traded days without a value at the defaults and at changed parameters, worked out
# by hand from the formulas (a window of n adds n - 1, a lag of n adds n, smoothing adds nothing).
SHIFTS = [
    ("KDJ", {}, [8, 8, 8]), ("KDJ", dict(N=5), [4, 4, 4]),
    ("DMI", {}, [14, 14, 19, 25]), ("DMI", dict(M1=20), [20, 20, 25, 31]),
    ("MACD", {}, [0, 0, 0]),
    ("RSI", {}, 6), ("RSI", dict(N=3), 3),
    ("BOLL", {}, [19, 19, 19]), ("BOLL", dict(N=1), [0, 0, 0]),
    ("WR", {}, 9),
    ("BIAS", {}, [4, 2, 9]),
    ("ASI", {}, [26, 35]), ("ASI", dict(M1=1, M2=1), [1, 1]),
    ("VR", {}, [26, 31]),
    ("ARBR", {}, [25, 26]),
    ("DPO", {}, [29, 34]), ("DPO", dict(M2=0), [19, 24]),
    ("TRIX", {}, [1, 20]),
    ("BBIBOLL", {}, [23, 33, 33]),
    ("MCST", {}, 0),
    ("OBOS", {}, 10),
    ("LWR", {}, [8, 8]),
    ("ACCER", {}, 7),
    ("CYF", {}, 0),
    ("FSL", {}, [0, 4]),
    ("ADTM", {}, [23, 30]),
    ("ATR", {}, [9, 31]), ("ATR", dict(N=1, M=2), [2, 2]),
    ("DKX", {}, [20, 29]),
    ("TAPI", {}, [0, 5]),
    ("OSC", {}, 9),
    ("CCI", {}, 13),
    ("ROC", {}, 12), ("ROC", dict(N=0), 0),
    ("MFI", {}, 14),
    ("MARSI", {}, 6),
    ("MTM", {}, [14, 19]), ("MTM", dict(N=0), [0, 5]),
    ("MTM", dict(N=np.int64(3), M=np.uint8(200)), [3, 202]),  # numpy integers are the lags of their values
    ("SKD", {}, [8, 10]),
    ("UDL", {}, [19, 24]),
    ("CR", {}, [26, 40, 54, 82, 112]), ("CR", dict(M1=11), [26, 41, 54, 82, 112]),
    ("MASS", {}, [40, 45]), ("MASS", dict(M=10), [40, 49]),
    ("PSY", {}, [9, 20]), ("PSY", dict(N=5), [5, 16]),
    ("PCNT", {}, 1),
    ("CYR", {}, [1, 5]),
]


@pytest.mark.parametrize("name, kwargs, shifts", SHIFTS)
def test_shifts(name, kwargs, shifts):
    built = getattr(ind, name)(**kwargs)
    assert [x.shift for x in lines(built)] == (shifts if isinstance(shifts, list) else [shifts])


def children(node):
    """The operands a node holds, whatever kind of node it is."""
    out = []
    for key in ("_left", "_right", "_factor", "_args", "_factors"):
        value = vars(node).get(key)
        if isinstance(value, (list, tuple)):
            out.extend(v for v in value if isinstance(v, AbstractFactor))
        elif isinstance(value, AbstractFactor):
            out.append(value)
    return out


def sharing(roots):
    """The node graph of several lines with nodes numbered by first visit: equal for two builds
    exactly when they share the same nodes in the same places."""
    number, edges = {}, []

    def visit(n):
        if id(n) not in number:
            number[id(n)] = len(edges)
            edges.append(None)
            edges[number[id(n)]] = [visit(c) for c in children(n)]
        return number[id(n)]
    return [visit(r) for r in roots], edges


def nodes(root):
    """Every node of a tree, by identity, each once."""
    seen, stack = {}, [root]
    while stack:
        n = stack.pop()
        if id(n) not in seen:
            seen[id(n)] = n
            stack.extend(children(n))
    return list(seen.values())


def count_like(root, text):
    """How many distinct nodes of the tree print as `text`."""
    return sum(1 for n in nodes(root) if repr(n) == text)


def holds(root, node):
    return any(n is node for n in nodes(root))


def test_locals_are_one_node_and_repeated_expressions_are_built_apart():
    macd = ind.MACD()
    assert any(c is macd.DIFF for c in children(macd.DEA))
    assert holds(macd.HIST, macd.DIFF) and holds(macd.HIST, macd.DEA)
    # TRIX: two REF(TR, 1) nodes over the one TR.
    refs = [n for n in nodes(ind.TRIX().TRIX) if repr(n).startswith("REF(")]
    assert len(refs) == 2 and refs[0]._factor is refs[1]._factor
    # Each BIAS line builds its average twice; BOLL its deviation twice around one MID.
    assert count_like(ind.BIAS().BIAS1, "ma(Factor('close'), 5)") == 2
    boll = ind.BOLL()
    up_std = [n for n in nodes(boll.UPPER) if repr(n).startswith("std(")]
    low_std = [n for n in nodes(boll.LOWER) if repr(n).startswith("std(")]
    assert len(up_std) == len(low_std) == 1 and up_std[0] is not low_std[0]
    assert holds(boll.UPPER, boll.MID) and holds(boll.LOWER, boll.MID)
    # BBIBOLL: the band lines hold the one BBIBOLL line, each with its own STD node.
    bb = ind.BBIBOLL()
    assert holds(bb.BBIBOLL_UP, bb.BBIBOLL) and holds(bb.BBIBOLL_DOWN, bb.BBIBOLL)
    # KDJ's two LLV(LOW, N), WR's and LWR's two HHV(HIGH, N); SKD builds each extreme once.
    assert count_like(ind.KDJ().K, "ts_min(Factor('low'), 9)") == 2
    assert count_like(ind.WR(), "ts_max(Factor('high'), 10)") == 2
    assert count_like(ind.LWR().LWR1, "ts_max(Factor('high'), 9)") == 2
    assert count_like(ind.SKD().SDK_K, "ts_min(Factor('low'), 9)") == 1
    kdj = ind.KDJ()
    assert holds(kdj.D, kdj.K) and holds(kdj.J, kdj.K) and holds(kdj.J, kdj.D)
    # DKX: one MID under 19 separate lags, none of them by 19 days.
    dkx = ind.DKX().DKX
    refs = [n for n in nodes(dkx) if repr(n).startswith("REF(")]
    assert len(refs) == 19 and len({id(r._factor) for r in refs}) == 1
    assert sorted(r._n for r in refs) == list(range(1, 19)) + [20]
    # Second lines hold the very first-line node.
    vr = ind.VR()
    assert holds(vr.MAVR, vr.VR)
    cr = ind.CR()
    assert all(holds(line, cr.CR) for line in cr[1:])
    dmi = ind.DMI()
    assert holds(dmi.ADXR, dmi.ADX) and holds(dmi.ADX, dmi.DI1) and holds(dmi.ADX, dmi.DI2)
    # ROC builds REF(CLOSE, N) twice; MASS builds HIGH - LOW twice; ADTM its REF(OPEN, 1) four times.
    assert count_like(ind.ROC(), "REF(Factor('close'), 12)") == 2
    assert count_like(ind.MASS().MASS, "subtract(Factor('high'), Factor('low'))") == 2
    assert count_like(ind.ADTM().ADTM, "REF(Factor('open'), 1)") == 4
    # FSL: three separate smoothings of the close.
    fsl = ind.FSL()
    assert count_like(fsl.SWL, "dma(Factor('close'), 0.3333333333333333)") == 1
    assert not {id(n) for n in nodes(fsl.SWL)} & {id(n) for n in nodes(fsl.SWS) if repr(n).startswith("dma(")}


@pytest.mark.parametrize("build, text", [
    (lambda: ind.OSC(), "multiply(100, subtract(shift(Factor('close'), 9), ma(Factor('close'), 10)))"),
    (lambda: ind.PCNT(),
     "multiply(true_divide(subtract(shift(Factor('close'), 1), REF(Factor('close'), 1)), shift(Factor('close'), 1)), 100)"),
    (lambda: ind.ACCER(3), "true_divide(slope(Factor('close'), 3), shift(Factor('close'), 2))"),
    (lambda: ind.TAPI().TAPI, "true_divide(Factor('total_turnover'), Factor('close'))"),
    (lambda: ind.MTM(N=0).MTM, "subtract(Factor('close'), Factor('close'))"),
    (lambda: ind.OBOS(3),
     "sum(where(greater(shift(Factor('close'), 1), REF(Factor('close'), 1)), 1, -1), 3)"),
    (lambda: ind.CYF(),
     "subtract(100, true_divide(100, add(1, dma(true_divide(Factor('volume'), Factor('capital')), 0.09090909090909091))))"),
    (lambda: ind.MCST(),
     "dma_array(true_divide(Factor('total_turnover'), Factor('volume')), "
     "true_divide(multiply(100, Factor('volume')), Factor('capital')))"),
])
def test_printed_forms(build, text):
    assert repr(build()) == text


@pytest.mark.parametrize("line, weight", [
    (lambda: ind.KDJ().K, 1 / 3), (lambda: ind.KDJ().D, 1 / 3), (lambda: ind.KDJ(M1=1).K, 1.0),
    (lambda: ind.KDJ(M1=2.5).K, 0.4),  # M1 * 2 - 1 = 4.0 on the number given
    (lambda: ind.KDJ(M1=np.uint8(200)).K, 1 / 200),  # 399 on the value, not numpy's uint8 wrap to 143
    (lambda: ind.KDJ(M2=2).D, 0.5), (lambda: ind.SKD().SDK_K, 0.5), (lambda: ind.LWR().LWR1, 1 / 3),
    (lambda: ind.LWR(M2=4).LWR2, 0.25), (lambda: ind.MACD().DEA, 0.2), (lambda: ind.TRIX(M1=3).TRIX._left._left._left._factor, 0.5),
])
def test_smoothing_weights(line, weight):
    node = line()
    assert repr(node).startswith("dma(") and node._args[1] == pytest.approx(weight, rel=1e-15)


@pytest.mark.parametrize("kwargs, lags", [
    ({}, [5, 9, 17, 25]), (dict(M1=11), [5, 9, 17, 25]), (dict(M2=1, M3=2.4, M4=0), [5, 1, 1, 1]),
    (dict(M1=-4), [0, 9, 17, 25]),
])
def test_cr_lags(kwargs, lags):
    cr = ind.CR(**kwargs)
    for line, lag, window in zip(cr[1:], lags, [kwargs.get(k, d) for k, d in
                                                 (("M1", 10), ("M2", 20), ("M3", 40), ("M4", 62))]):
        if lag == 0:
            assert repr(line).startswith("ma(")
        else:
            assert repr(line).endswith(", {}), {})".format(window, lag))


# ---------------------------------------------------------------- parameter errors

@pytest.mark.parametrize("call, error", [
    (lambda: ind.FSL(5), TypeError),
    (lambda: ind.PCNT(1), TypeError),
    (lambda: ind.MCST(N=1), TypeError),
    (lambda: ind.MACD(12, 26, 9, 1), TypeError),
    (lambda: ind.OSC(5, 6), TypeError),
    (lambda: ind.BIAS(L2=4), TypeError),
    (lambda: ind.KDJ(M1=0), ZeroDivisionError),
    (lambda: ind.KDJ(M2=0), ZeroDivisionError),
    (lambda: ind.SKD(M=-1), ZeroDivisionError),
    (lambda: ind.LWR(M1=0), ZeroDivisionError),
    (lambda: ind.MARSI(0), ZeroDivisionError),
    (lambda: ind.CYF(-1), ZeroDivisionError),
    (lambda: ind.CYR(N=-1), ZeroDivisionError),
    (lambda: ind.MACD(LONG=-1), ZeroDivisionError),
    (lambda: ind.TRIX(M1=-1), ZeroDivisionError),
    (lambda: ind.DPO(M2=-1), AssertionError),
    (lambda: ind.DPO(M2=1.5), AssertionError),
    (lambda: ind.MTM(N=-1), AssertionError),
    (lambda: ind.ROC(N=2.0), AssertionError),
    (lambda: ind.DMI(M2=-1), AssertionError),
    (lambda: ind.CR(M1=-5), AssertionError),
    (lambda: ind.CR(M2="x"), TypeError),
])
def test_parameter_errors(call, error):
    with pytest.raises(error):
        call()


WEIGHT_RULE = "; a smoothing weight must be above 0 (0 repeats the first value, a negative weight makes the average diverge)"


@pytest.mark.parametrize("call, message", [
    # the indicator and its parameter as the caller gave them, not the period the formula made of it
    (lambda: ind.MACD(SHORT=-5), "MACD: SHORT=-5 gives the weight -0.5"),
    (lambda: ind.MACD(LONG=-3), "MACD: LONG=-3 gives the weight -1.0"),
    (lambda: ind.MACD(M=float("nan")), "MACD: M=nan gives the weight nan"),
    (lambda: ind.KDJ(M1=-1), "KDJ: M1=-1 gives the weight -1.0"),  # EMA_CN's N = -3
    (lambda: ind.KDJ(M2=-0.25), "KDJ: M2=-0.25 gives the weight -4.0"),
    (lambda: ind.CYF(N=-5), "CYF: N=-5 gives the weight -0.5"),
    (lambda: ind.CYR(N=-3), "CYR: N=-3 gives the weight -1.0"),
    (lambda: ind.TRIX(M1=np.int64(-2)), "TRIX: M1=-2 gives the weight -2.0"),
    (lambda: ind.SKD(M=-2), "SKD: M=-2 gives the weight -2.0"),
    (lambda: ind.LWR(M1=-4), "LWR: M1=-4 gives the weight -0.25"),  # SMA_CN(RSV, M1, 1)
    (lambda: ind.LWR(M2=-1), "LWR: M2=-1 gives the weight -1.0"),
    (lambda: ind.MARSI(N=-2), "MARSI: N=-2 gives the weight -0.5"),
])
def test_a_smoothing_weight_not_above_zero_names_the_indicator(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message + WEIGHT_RULE


@pytest.mark.parametrize("call, message", [
    (lambda: ind.KDJ(M1="3"), "KDJ: M1 must be a number or a factor, got str '3'"),
    (lambda: ind.MACD(SHORT=True), "MACD: SHORT must be a number or a factor, got bool True"),
    (lambda: ind.BOLL(P=None), "BOLL: P must be a number or a factor, got NoneType None"),
    (lambda: ind.CR(M2="x"), "CR: M2 must be a number or a factor, got str 'x'"),
    (lambda: ind.UDL(5, 5, 5, np.bool_(False)), "UDL: N4 must be a number or a factor, got bool np.False_"),
    (lambda: ind.PSY(N=9 + 0j), "PSY: N must be a number or a factor, got complex (9+0j)"),
    (lambda: ind.WR("10"), "WR: N must be a number or a factor, got str '10'"),
])
def test_a_parameter_that_is_no_number_names_the_indicator(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_a_factor_parameter_is_passed_on():
    # the arithmetic of factors makes the weight a factor: one weight a day
    assert repr(ind.CYF(N=Factor("volume"))).count("dma_array(") == 1
    assert repr(ind.KDJ(M1=Factor("volume")).K).startswith("dma_array(")


def test_windows_are_passed_through_unchecked():
    # Window operators take any window when building; bad ones fail only when evaluated.
    assert "ma(Factor('close'), 0)" in repr(ind.OSC(0))
    assert ind.BBIBOLL(M=0.5).BBIBOLL_UP._right._left == 0.5


def test_operators_are_read_from_the_module_when_called(monkeypatch):
    calls = []
    original = ind.MA

    def spy(factor, window):
        calls.append(window)
        return original(factor, window)

    monkeypatch.setattr(ind, "MA", spy)
    ind.OSC(7)
    assert calls == [7]
