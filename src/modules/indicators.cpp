// zorbel.indicators: 36 classic technical indicators built as factor expressions.
//
// Each indicator is a module-level function that builds a new expression tree from the seven
// price leaves, the window operators of zorbel.rolling and the element-wise operators of
// zorbel.func, and returns it (a factor, or a named tuple of factors).  Nothing is computed: the
// engine evaluates the returned factors stock by stock.
//
// How the formulas are written here:
// - Leaves, operators and result types are read from the module namespace when an indicator is
//   called (as a function body reads its globals), so the module attributes are what runs.
// - Every two-operand operation goes through Python's own protocol (PyNumber_*, rich comparison),
//   so a factor operand builds a node of zorbel.interface and plain numbers compute as numbers
//   (`M1 * 2 - 1`, `1 + int(M1 / 2.5)`), with the operands in the order written.
// - Operands are passed as braced lists, which C++ evaluates left to right: sub-expressions are
//   built in the order they are written, inner calls before outer ones.
// - A local variable used several times is one shared node; an expression written twice is built
//   twice.
#include "common/arguments.hpp"
#include "common/pyclass.hpp"
#include "common/weights.hpp"

#include <initializer_list>
#include <memory>

namespace zorbel {
namespace {

using O = py::object;

py::handle g_globals;  // the module's __dict__

O checked(PyObject* r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<O>(r);
}

// A module global, looked up at call time; NameError when it is missing.
O global(const char* name) { return module_global(g_globals, name); }

O call(const char* name, std::initializer_list<O> args) {
    py::tuple t(args.size());
    size_t i = 0;
    for (const O& a : args) t[i++] = a;
    return checked(PyObject_Call(global(name).ptr(), t.ptr(), nullptr));
}

// ---------------------------------------------------------------- Python arithmetic

struct Two {
    O l, r;
};

O add(Two t) { return checked(PyNumber_Add(t.l.ptr(), t.r.ptr())); }
O sub(Two t) { return checked(PyNumber_Subtract(t.l.ptr(), t.r.ptr())); }
O mul(Two t) { return checked(PyNumber_Multiply(t.l.ptr(), t.r.ptr())); }
O div(Two t) { return checked(PyNumber_TrueDivide(t.l.ptr(), t.r.ptr())); }
O and_(Two t) { return checked(PyNumber_And(t.l.ptr(), t.r.ptr())); }
O gt(Two t) { return checked(PyObject_RichCompare(t.l.ptr(), t.r.ptr(), Py_GT)); }
O lt(Two t) { return checked(PyObject_RichCompare(t.l.ptr(), t.r.ptr(), Py_LT)); }
O ge(Two t) { return checked(PyObject_RichCompare(t.l.ptr(), t.r.ptr(), Py_GE)); }
O le(Two t) { return checked(PyObject_RichCompare(t.l.ptr(), t.r.ptr(), Py_LE)); }
O eq(Two t) { return checked(PyObject_RichCompare(t.l.ptr(), t.r.ptr(), Py_EQ)); }
O to_int(O x) { return checked(PyNumber_Long(x.ptr())); }  // int(x)

O n(long v) { return py::int_(v); }
O real(double v) { return py::float_(v); }

// ---------------------------------------------------------------- operators (module globals)

O MA(Two a) { return call("MA", {a.l, a.r}); }
O SUM(Two a) { return call("SUM", {a.l, a.r}); }
O STD(Two a) { return call("STD", {a.l, a.r}); }
O HHV(Two a) { return call("HHV", {a.l, a.r}); }
O LLV(Two a) { return call("LLV", {a.l, a.r}); }
O COUNT(Two a) { return call("COUNT", {a.l, a.r}); }
O SLOPE(Two a) { return call("SLOPE", {a.l, a.r}); }
O AVEDEV(Two a) { return call("AVEDEV", {a.l, a.r}); }
O REF(Two a) { return call("REF", {a.l, a.r}); }
O MAX(Two a) { return call("MAX", {a.l, a.r}); }
O ABS(O x) { return call("ABS", {x}); }
O EMA_CN(Two a) { return call("EMA_CN", {a.l, a.r}); }
O DMA(Two a) { return call("DMA", {a.l, a.r}); }

struct Three {
    O a, b, c;
};
O IF(Three t) { return call("IF", {t.a, t.b, t.c}); }
O SMA_CN(Three t) { return call("SMA_CN", {t.a, t.b, t.c}); }

// The smoothings whose period comes from a parameter of the indicator: a weight that is not above
// 0 is refused naming the indicator and its parameter as the caller gave it (KDJ: M1=-1), not the
// period the formula made of it (EMA_CN: N=-3).
struct Given {
    const char* indicator;
    const char* name;
    O value;
};

void require_positive(O weight, const Given& g) {
    weights::require_positive(weight, g.indicator, weights::given(g.name, g.value) + " gives");
}

O EMA_CN(Two a, const Given& g) {
    require_positive(weights::ema(a.r), g);
    return EMA_CN(a);
}

O SMA_CN(Three t, const Given& g) {
    require_positive(weights::sma(t.b, t.c), g);
    return SMA_CN(t);
}

O result(const char* type, std::initializer_list<O> fields) { return call(type, fields); }

// The price leaves, as the module holds them now.
struct Prices {
    O CLOSE = global("CLOSE");
    O OPEN = global("OPEN");
    O HIGH = global("HIGH");
    O LOW = global("LOW");
    O VOL = global("VOL");
    O TURNOVER = global("TURNOVER");
    O CAPITAL = global("CAPITAL");
};

// The daily true range summed over `window` days (DMI and ATR).
O true_range_sum(const Prices& p, O window) {
    return SUM({MAX({MAX({sub({p.HIGH, p.LOW}), ABS(sub({p.HIGH, REF({p.CLOSE, n(1)})}))}),
                     ABS(sub({p.LOW, REF({p.CLOSE, n(1)})}))}),
                window});
}

// ---------------------------------------------------------------- the indicators, in __all__ order

O KDJ(O N, O M1, O M2) {
    Prices p;
    O RSV = mul({div({sub({p.CLOSE, LLV({p.LOW, N})}), sub({HHV({p.HIGH, N}), LLV({p.LOW, N})})}), n(100)});
    O K = EMA_CN({RSV, sub({mul({M1, n(2)}), n(1)})}, {"KDJ", "M1", M1});
    O D = EMA_CN({K, sub({mul({M2, n(2)}), n(1)})}, {"KDJ", "M2", M2});
    O J = sub({mul({K, n(3)}), mul({D, n(2)})});
    return result("KDJResult", {K, D, J});
}

O DMI(O M1, O M2) {
    Prices p;
    O TR = true_range_sum(p, M1);
    O HD = sub({p.HIGH, REF({p.HIGH, n(1)})});
    O LD = sub({REF({p.LOW, n(1)}), p.LOW});
    O DMP = SUM({IF({and_({gt({HD, n(0)}), gt({HD, LD})}), HD, n(0)}), M1});
    O DMM = SUM({IF({and_({gt({LD, n(0)}), gt({LD, HD})}), LD, n(0)}), M1});
    O DI1 = div({mul({DMP, n(100)}), TR});
    O DI2 = div({mul({DMM, n(100)}), TR});
    O ADX = MA({mul({div({ABS(sub({DI2, DI1})), add({DI1, DI2})}), n(100)}), M2});
    O ADXR = div({add({ADX, REF({ADX, M2})}), n(2)});
    return result("DMIResult", {DI1, DI2, ADX, ADXR});
}

O MACD(O SHORT, O LONG, O M) {
    Prices p;
    O DIFF = sub({EMA_CN({p.CLOSE, SHORT}, {"MACD", "SHORT", SHORT}), EMA_CN({p.CLOSE, LONG}, {"MACD", "LONG", LONG})});
    O DEA = EMA_CN({DIFF, M}, {"MACD", "M", M});
    O HIST = mul({sub({DIFF, DEA}), n(2)});
    return result("MACDResult", {DIFF, DEA, HIST});
}

O RSI(O N) {
    Prices p;
    O LC = REF({p.CLOSE, n(1)});
    return mul({div({MA({MAX({sub({p.CLOSE, LC}), n(0)}), N}), MA({ABS(sub({p.CLOSE, LC})), N})}), n(100)});
}

O BOLL(O N, O P) {
    Prices p;
    O MID = MA({p.CLOSE, N});
    O UPPER = add({MID, mul({STD({p.CLOSE, N}), P})});
    O LOWER = sub({MID, mul({STD({p.CLOSE, N}), P})});
    return result("BOLLResult", {UPPER, MID, LOWER});
}

// (HHV(HIGH, N) - CLOSE) / (HHV(HIGH, N) - LLV(LOW, N)) * 100, each extreme built where written.
O distance_from_high(const Prices& p, O N) {
    return mul({div({sub({HHV({p.HIGH, N}), p.CLOSE}), sub({HHV({p.HIGH, N}), LLV({p.LOW, N})})}), n(100)});
}

O WR(O N) {
    Prices p;
    return distance_from_high(p, N);
}

// ((CLOSE - MA(CLOSE, L)) / MA(CLOSE, L)) * 100
O bias_line(const Prices& p, O L) {
    return mul({div({sub({p.CLOSE, MA({p.CLOSE, L})}), MA({p.CLOSE, L})}), n(100)});
}

O BIAS(O L1, O L4, O L5) {
    Prices p;
    O BIAS1 = bias_line(p, L1);
    O BIAS2 = bias_line(p, L4);
    O BIAS3 = bias_line(p, L5);
    return result("BIASResult", {BIAS1, BIAS2, BIAS3});
}

O ASI(O M1, O M2) {
    Prices p;
    O LC = REF({p.CLOSE, n(1)});
    O AA = ABS(sub({p.HIGH, LC}));
    O BB = ABS(sub({p.LOW, LC}));
    O CC = ABS(sub({p.HIGH, REF({p.LOW, n(1)})}));
    O DD = ABS(sub({LC, REF({p.OPEN, n(1)})}));
    O R = IF({and_({gt({AA, BB}), gt({AA, CC})}),
              add({add({AA, div({BB, n(2)})}), div({DD, n(4)})}),
              IF({and_({gt({BB, CC}), gt({BB, AA})}),
                  add({add({BB, div({AA, n(2)})}), div({DD, n(4)})}),
                  add({CC, div({DD, n(4)})})})});
    O X = sub({add({add({sub({p.CLOSE, LC}), div({sub({p.CLOSE, p.OPEN}), n(2)})}), LC}), REF({p.OPEN, n(1)})});
    O SI = mul({div({mul({X, n(16)}), R}), MAX({AA, BB})});
    O ASI_ = SUM({SI, M1});
    O ASIT = MA({ASI_, M2});
    return result("ASIResult", {ASI_, ASIT});
}

O VR(O M1, O M) {
    Prices p;
    O LC = REF({p.CLOSE, n(1)});
    O VR_ = mul({div({SUM({IF({gt({p.CLOSE, LC}), p.VOL, n(0)}), M1}),
                      SUM({IF({le({p.CLOSE, LC}), p.VOL, n(0)}), M1})}),
                 n(100)});
    O MAVR = MA({VR_, M});
    return result("VRResult", {VR_, MAVR});
}

O ARBR(O M1) {
    Prices p;
    O AR = mul({div({SUM({sub({p.HIGH, p.OPEN}), M1}), SUM({sub({p.OPEN, p.LOW}), M1})}), n(100)});
    O BR = mul({div({SUM({MAX({n(0), sub({p.HIGH, REF({p.CLOSE, n(1)})})}), M1}),
                     SUM({MAX({n(0), sub({REF({p.CLOSE, n(1)}), p.LOW})}), M1})}),
                n(100)});
    return result("ARBRResult", {AR, BR});
}

O DPO(O M1, O M2, O M3) {
    Prices p;
    O DPO_ = sub({p.CLOSE, REF({MA({p.CLOSE, M1}), M2})});
    O MADPO = MA({DPO_, M3});
    return result("DPOResult", {DPO_, MADPO});
}

O TRIX(O M1, O M2) {
    Prices p;
    const Given period{"TRIX", "M1", M1};
    O TR = EMA_CN({EMA_CN({EMA_CN({p.CLOSE, M1}, period), M1}, period), M1}, period);
    O TRIX_ = mul({div({sub({TR, REF({TR, n(1)})}), REF({TR, n(1)})}), n(100)});
    O MATRIX = MA({TRIX_, M2});
    return result("TRIXResult", {TRIX_, MATRIX});
}

// (((MA(CLOSE, a) + MA(CLOSE, b)) + MA(CLOSE, c)) + MA(CLOSE, d)) / 4
O four_average(const Prices& p, O a, O b, O c, O d) {
    return div({add({add({add({MA({p.CLOSE, a}), MA({p.CLOSE, b})}), MA({p.CLOSE, c})}), MA({p.CLOSE, d})}), n(4)});
}

O BBIBOLL(O M1, O M2, O M3, O M4, O M, O N) {
    Prices p;
    O BBIBOLL_ = four_average(p, M1, M2, M3, M4);
    O UP = add({BBIBOLL_, mul({M, STD({BBIBOLL_, N})})});
    O DOWN = sub({BBIBOLL_, mul({M, STD({BBIBOLL_, N})})});
    return result("BBIBOLLResult", {BBIBOLL_, UP, DOWN});
}

O MCST() {
    Prices p;
    return DMA({div({p.TURNOVER, p.VOL}), div({mul({n(100), p.VOL}), p.CAPITAL})});
}

O OBOS(O N) {
    Prices p;
    O r = IF({gt({p.CLOSE, REF({p.CLOSE, n(1)})}), n(1), n(-1)});
    return SUM({r, N});
}

O LWR(O N, O M1, O M2) {
    Prices p;
    O RSV = distance_from_high(p, N);
    O LWR1 = SMA_CN({RSV, M1, n(1)}, {"LWR", "M1", M1});
    O LWR2 = SMA_CN({LWR1, M2, n(1)}, {"LWR", "M2", M2});
    return result("LWRResult", {LWR1, LWR2});
}

O ACCER(O N) {
    Prices p;
    return div({SLOPE({p.CLOSE, N}), p.CLOSE});
}

O CYF(O N) {
    Prices p;
    return sub({n(100), div({n(100), add({n(1), EMA_CN({div({p.VOL, p.CAPITAL}), N}, {"CYF", "N", N})})})});
}

O FSL() {
    Prices p;
    O SWL = div({add({mul({EMA_CN({p.CLOSE, n(5)}), n(7)}), mul({EMA_CN({p.CLOSE, n(10)}), n(3)})}), n(10)});
    O SWS = DMA({EMA_CN({p.CLOSE, n(12)}),
                 MAX({n(1), mul({n(100), div({SUM({p.VOL, n(5)}), mul({n(3), p.CAPITAL})})})})});
    return result("FSLResult", {SWL, SWS});
}

O ADTM(O N, O M) {
    Prices p;
    O DTM = IF({le({p.OPEN, REF({p.OPEN, n(1)})}), n(0),
                MAX({sub({p.HIGH, p.OPEN}), sub({p.OPEN, REF({p.OPEN, n(1)})})})});
    O DBM = IF({ge({p.OPEN, REF({p.OPEN, n(1)})}), n(0),
                MAX({sub({p.OPEN, p.LOW}), sub({p.OPEN, REF({p.OPEN, n(1)})})})});
    O STM = SUM({DTM, N});
    O SBM = SUM({DBM, N});
    O ADTM_ = IF({gt({STM, SBM}), div({sub({STM, SBM}), STM}),
                  IF({eq({STM, SBM}), n(0), div({sub({STM, SBM}), SBM})})});
    O MAADTM = MA({ADTM_, M});
    return result("ADTMResult", {ADTM_, MAADTM});
}

O ATR(O N, O M) {
    Prices p;
    O TR = true_range_sum(p, M);  // the M-day sum of the daily true range
    O ATR_ = MA({TR, N});
    return result("ATRResult", {TR, ATR_});
}

O DKX(O M) {
    Prices p;
    O MID = div({add({add({add({mul({n(3), p.CLOSE}), p.LOW}), p.OPEN}), p.HIGH}), n(6)});
    // Weights 20 down to 2 on the lags 0 to 18, then weight 1 on the lag 20 (no lag of 19).
    O total = mul({n(20), MID});
    for (long k = 1; k <= 18; ++k) total = add({total, mul({n(20 - k), REF({MID, n(k)})})});
    total = add({total, REF({MID, n(20)})});
    O DKX_ = div({total, n(210)});
    O MADKX = MA({DKX_, M});
    return result("DKXResult", {DKX_, MADKX});
}

O TAPI(O M) {
    Prices p;
    O TAPI_ = div({p.TURNOVER, p.CLOSE});
    O MATAPI = MA({TAPI_, M});
    return result("TAPIResult", {TAPI_, MATAPI});
}

O OSC(O N) {
    Prices p;
    return mul({n(100), sub({p.CLOSE, MA({p.CLOSE, N})})});
}

O CCI(O N) {
    Prices p;
    O TYP = div({add({add({p.HIGH, p.LOW}), p.CLOSE}), n(3)});
    return div({sub({TYP, MA({TYP, N})}), mul({real(0.015), AVEDEV({TYP, N})})});
}

O ROC(O N) {
    Prices p;
    return div({mul({n(100), sub({p.CLOSE, REF({p.CLOSE, N})})}), REF({p.CLOSE, N})});
}

O MFI(O N) {
    Prices p;
    O TYP = div({add({add({p.HIGH, p.LOW}), p.CLOSE}), n(3)});
    O V1 = div({SUM({IF({gt({TYP, REF({TYP, n(1)})}), mul({TYP, p.VOL}), n(0)}), N}),
                SUM({IF({lt({TYP, REF({TYP, n(1)})}), mul({TYP, p.VOL}), n(0)}), N})});
    return sub({n(100), div({n(100), add({n(1), V1})})});
}

O MARSI(O N) {
    Prices p;
    O LC = REF({p.CLOSE, n(1)});
    const Given period{"MARSI", "N", N};
    O RSI_ = mul({div({SMA_CN({MAX({sub({p.CLOSE, LC}), n(0)}), N, n(1)}, period),
                       SMA_CN({ABS(sub({p.CLOSE, LC})), N, n(1)}, period)}),
                  n(100)});
    return MA({RSI_, N});
}

O MTM(O N, O M) {
    Prices p;
    O MTM_ = sub({p.CLOSE, REF({p.CLOSE, N})});
    O MAMTM = MA({MTM_, M});
    return result("MTMResult", {MTM_, MAMTM});
}

O SKD(O N, O M) {
    Prices p;
    O LOWV = LLV({p.LOW, N});
    O HIGHV = HHV({p.HIGH, N});
    const Given period{"SKD", "M", M};
    O RSV = EMA_CN({mul({div({sub({p.CLOSE, LOWV}), sub({HIGHV, LOWV})}), n(100)}), M}, period);
    O SKD_K = EMA_CN({RSV, M}, period);
    O SKD_D = MA({SKD_K, M});
    return result("SKDResult", {SKD_K, SKD_D});
}

O UDL(O N1, O N2, O N3, O N4, O M) {
    Prices p;
    O UDL_ = four_average(p, N1, N2, N3, N4);
    O MAUDL = MA({UDL_, M});
    return result("UDLResult", {UDL_, MAUDL});
}

O CR(O N, O M1, O M2, O M3, O M4) {
    Prices p;
    O MID = div({REF({add({p.HIGH, p.LOW}), n(1)}), n(2)});
    O CR_ = mul({div({SUM({MAX({n(0), sub({p.HIGH, MID})}), N}), SUM({MAX({n(0), sub({MID, p.LOW})}), N})}), n(100)});
    // The lag 1 + int(M / 2.5) is a plain integer, computed now; the average is built first.
    auto lagged_average = [&](O window) {
        O average = MA({CR_, window});
        return REF({average, add({n(1), to_int(div({window, real(2.5)}))})});
    };
    O MACR1 = lagged_average(M1);
    O MACR2 = lagged_average(M2);
    O MACR3 = lagged_average(M3);
    O MACR4 = lagged_average(M4);
    return result("CRResult", {CR_, MACR1, MACR2, MACR3, MACR4});
}

O MASS(O N1, O N2, O M) {
    Prices p;
    O MASS_ = SUM({div({MA({sub({p.HIGH, p.LOW}), N1}), MA({MA({sub({p.HIGH, p.LOW}), N1}), N1})}), N2});
    O MAMASS = MA({MASS_, M});
    return result("MASSResult", {MASS_, MAMASS});
}

O PSY(O M, O N) {
    Prices p;
    O PSY_ = mul({div({COUNT({gt({p.CLOSE, REF({p.CLOSE, n(1)})}), N}), N}), n(100)});
    O MAPSY = MA({PSY_, M});
    return result("PSYResult", {PSY_, MAPSY});
}

O PCNT() {
    Prices p;
    return mul({div({sub({p.CLOSE, REF({p.CLOSE, n(1)})}), p.CLOSE}), n(100)});
}

O CYR(O N, O M) {
    Prices p;
    const Given period{"CYR", "N", N};
    O DIVE = div({mul({real(0.01), EMA_CN({p.TURNOVER, N}, period)}), EMA_CN({p.VOL, N}, period)});
    O CYR_ = mul({sub({div({DIVE, REF({DIVE, n(1)})}), n(1)}), n(100)});
    O MACYR = MA({CYR_, M});
    return result("CYRResult", {CYR_, MACYR});
}

// ---------------------------------------------------------------- module set-up

// An indicator called with its parameters as given, except numpy integers, taken as the ints of
// their values: the parameters are windows, lags and periods that the formulas add and multiply,
// and numpy's fixed-width arithmetic would wrap (np.uint8(200) * 2).  Each parameter is first
// checked to be a number (or a factor): a bool, text, None or a complex number is refused naming
// the indicator and the parameter, not with what an operator deep in the formula makes of it.
template <auto F>
struct Indicator;
template <class... A, O (*F)(A...)>
struct Indicator<F> {
    static inline std::unique_ptr<Signature> signature;  // the indicator's name and parameter names
    O operator()(A... a) const {
        int i = 0;
        (weights::require_period(a, signature->name, signature->params[i++]), ...);
        return F(arguments::plain_integer(a)...);
    }
};

template <auto F>
void indicator(py::module_& m, const char* name, const char* params, const char* doc) {
    Indicator<F>::signature = std::make_unique<Signature>(name, params);
    add_function(m, name, params, Indicator<F>{}, doc);
}

// Docstrings whose title stands on a line of its own, as in a triple-quoted string.
#define ZORBEL_OWN_LINE(title) "\n    " title "\n    "

void result_type(py::module_& m, py::handle namedtuple, const char* variable, const char* type_name,
                 std::initializer_list<const char*> fields) {
    py::list names;
    for (const char* f : fields) names.append(py::str(f));
    O type = py::reinterpret_borrow<O>(namedtuple)(py::str(type_name), names);
    type.attr("__module__") = m.attr("__name__");
    // pickle finds a class by its qualified name in its module: the variable that holds it (the
    // printed name, __name__, stays the type name).
    type.attr("__qualname__") = py::str(variable);
    m.attr(variable) = type;
}

void bind_all(py::module_& m, const O& source) {
    for (auto name : source.attr("__all__")) m.attr(name) = source.attr(name);
}

}  // namespace
}  // namespace zorbel

PYBIND11_MODULE(indicators, m) {
    using namespace zorbel;
    py::options options;
    options.disable_function_signatures();
    g_globals = keep(m.attr("__dict__"));

    py::handle namedtuple = keep(py::module_::import("collections").attr("namedtuple"));
    m.attr("namedtuple") = namedtuple;
    m.attr("Factor") = py::module_::import("zorbel.leaf").attr("Factor");
    O rolling = py::module_::import("zorbel.rolling");
    bind_all(m, rolling);
    bind_all(m, py::module_::import("zorbel.func"));
    m.attr("AVEDEV") = rolling.attr("AVEDEV");

    py::list all;
    for (const char* name : {"KDJ", "DMI", "MACD", "RSI", "BOLL", "WR", "BIAS", "ASI", "VR", "ARBR", "DPO", "TRIX",
                             "BBIBOLL", "MCST", "OBOS", "LWR", "ACCER", "CYF", "FSL", "ADTM", "ATR", "DKX", "TAPI",
                             "OSC", "CCI", "ROC", "MFI", "MARSI", "MTM", "SKD", "UDL", "CR", "MASS", "PSY", "PCNT",
                             "CYR"})
        all.append(name);
    m.attr("__all__") = all;

    O Factor = m.attr("Factor");
    m.attr("CLOSE") = Factor("close");
    m.attr("OPEN") = Factor("open");
    m.attr("HIGH") = Factor("high");
    m.attr("LOW") = Factor("low");
    m.attr("VOL") = Factor("volume");
    m.attr("TURNOVER") = Factor("total_turnover");
    m.attr("CAPITAL") = Factor("capital");

    result_type(m, namedtuple, "KDJResult", "KDJResult", {"K", "D", "J"});
    indicator<&KDJ>(m, "KDJ", "N=9, M1=3, M2=3", "随机波动指标");
    result_type(m, namedtuple, "DMIResult", "DMIResult", {"DI1", "DI2", "ADX", "ADXR"});
    indicator<&DMI>(m, "DMI", "M1=14, M2=6", ZORBEL_OWN_LINE("DMI 趋向指标"));
    result_type(m, namedtuple, "MACDResult", "MACDResult", {"DIFF", "DEA", "HIST"});
    indicator<&MACD>(m, "MACD", "SHORT=12, LONG=26, M=9", ZORBEL_OWN_LINE("MACD 指数平滑移动平均线"));
    indicator<&RSI>(m, "RSI", "N=6", ZORBEL_OWN_LINE("RSI 相对强弱指标"));
    result_type(m, namedtuple, "BOLLResult", "BOLLResult", {"UPPER", "MID", "LOWER"});
    indicator<&BOLL>(m, "BOLL", "N=20, P=2", ZORBEL_OWN_LINE("BOLL 布林带"));
    indicator<&WR>(m, "WR", "N=10", ZORBEL_OWN_LINE("W&R 威廉指标"));
    result_type(m, namedtuple, "BIASResult", "BIASResult", {"BIAS1", "BIAS2", "BIAS3"});
    indicator<&BIAS>(m, "BIAS", "L1=5, L4=3, L5=10", ZORBEL_OWN_LINE("BIAS 乖离率"));
    result_type(m, namedtuple, "ASIResult", "ASIResult", {"ASI", "ASIT"});
    indicator<&ASI>(m, "ASI", "M1=26, M2=10", ZORBEL_OWN_LINE("ASI 震动升降指标"));
    result_type(m, namedtuple, "VRResult", "VRResult", {"VR", "MAVR"});
    indicator<&VR>(m, "VR", "M1=26, M=6", ZORBEL_OWN_LINE("VR容量比率"));
    result_type(m, namedtuple, "ARBRResult", "ARBRResult", {"AR", "BR"});
    indicator<&ARBR>(m, "ARBR", "M1=26", ZORBEL_OWN_LINE("ARBR人气意愿指标"));
    result_type(m, namedtuple, "DPOResult", "DPOResult", {"DPO", "MADPO"});
    indicator<&DPO>(m, "DPO", "M1=20, M2=10, M3=6", "区间震荡线");
    result_type(m, namedtuple, "TRIXResult", "TRIXResult", {"TRIX", "MATRIX"});
    indicator<&TRIX>(m, "TRIX", "M1=12, M2=20", "三重指数平均移动平均");
    result_type(m, namedtuple, "BBIBOLLResult", "BBIBOLLResult", {"BBIBOLL", "BBIBOLL_UP", "BBIBOLL_DOWN"});
    indicator<&BBIBOLL>(m, "BBIBOLL", "M1=3, M2=6, M3=12, M4=24, M=6, N=11", "多空指标");
    indicator<&MCST>(m, "MCST", "", "市场成本");
    indicator<&OBOS>(m, "OBOS", "N=10", "超买超卖指标");
    result_type(m, namedtuple, "LWRResult", "LWRResult", {"LWR1", "LWR2"});
    indicator<&LWR>(m, "LWR", "N=9, M1=3, M2=3", "LWR威廉指标");
    indicator<&ACCER>(m, "ACCER", "N=8", "幅度涨速");
    indicator<&CYF>(m, "CYF", "N=21", "市场能量 CYF");
    result_type(m, namedtuple, "FSLResult", "FSLResult", {"SWL", "SWS"});
    indicator<&FSL>(m, "FSL", "", "分水岭");
    result_type(m, namedtuple, "ADTMResult", "ADTMResult", {"ADTM", "MAADTM"});
    indicator<&ADTM>(m, "ADTM", "N=23, M=8", "动态买卖气指标 ADTM");
    result_type(m, namedtuple, "ATRResult", "ATRResult", {"TR", "ATR"});
    indicator<&ATR>(m, "ATR", "N=23, M=9", "真实波幅 ATR");
    result_type(m, namedtuple, "DKXResult", "DKXResult", {"DKX", "MADKX"});
    indicator<&DKX>(m, "DKX", "M=10", "多空线");
    result_type(m, namedtuple, "TAPIResult", "TAPIResult", {"TAPI", "MATAPI"});
    indicator<&TAPI>(m, "TAPI", "M=6", "加权指数成交值");
    indicator<&OSC>(m, "OSC", "N=10", "变动速率线");
    indicator<&CCI>(m, "CCI", "N=14", "商品路径指标");
    indicator<&ROC>(m, "ROC", "N=12", "变形率指标");
    indicator<&MFI>(m, "MFI", "N=14", "资金流量指标");
    indicator<&MARSI>(m, "MARSI", "N=6", "相对强弱平均线");
    // The type bound to MTMResult is named "MTAResult": its instances print under that name.
    result_type(m, namedtuple, "MTMResult", "MTAResult", {"MTM", "MAMTM"});
    indicator<&MTM>(m, "MTM", "N=14, M=6", "动量线");
    // The first field is spelled SDK_K.
    result_type(m, namedtuple, "SKDResult", "SKDResult", {"SDK_K", "SKD_D"});
    indicator<&SKD>(m, "SKD", "N=9, M=3", "慢速随机指标");
    result_type(m, namedtuple, "UDLResult", "UDLResult", {"UDL", "MAUDL"});
    indicator<&UDL>(m, "UDL", "N1=3, N2=5, N3=10, N4=20, M=6", "引力线");
    result_type(m, namedtuple, "CRResult", "CRResult", {"CR", "MACR1", "MACR2", "MACR3", "MACR4"});
    indicator<&CR>(m, "CR", "N=26, M1=10, M2=20, M3=40, M4=62", "CR指标");
    result_type(m, namedtuple, "MASSResult", "MASSResult", {"MASS", "MAMASS"});
    indicator<&MASS>(m, "MASS", "N1=9, N2=25, M=6", "梅斯线");
    result_type(m, namedtuple, "PSYResult", "PSYResult", {"PSY", "MAPSY"});
    indicator<&PSY>(m, "PSY", "M=12, N=9", "心理线");
    indicator<&PCNT>(m, "PCNT", "", "幅度比");
    result_type(m, namedtuple, "CYRResult", "CYRResult", {"CYR", "MACYR"});
    indicator<&CYR>(m, "CYR", "N=13, M=5", "市场强弱");
}
