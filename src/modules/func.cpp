// zorbel.func: element-wise, lag and smoothing operators.
//
// Upper-case operators check their arguments and build factor nodes (a few answer at once on
// plain operands); lower-case kernels compute on one stock series:
//
//   AS_FLOAT  as_float        SIGN LOG EXP   numpy sign / log / exp      ABS  the built-in abs
//   EQUAL     numpy equal     SIGNEDPOWER    SIGN(x) * (ABS(x) ** e)
//   REF/DELAY RefFactor._ref  DELTA          x - REF(x, d)               PCT_CHANGE  f / REF(f, n) - 1
//   MIN FMIN MAX FMAX  numpy minimum / fmin / maximum / fmax   IF  numpy where
//   CROSS     cross           TS_FILLNA      fillna_value / fillna_forward / fillna_mean
//   DMA SMA_CN EMA_CN         zorbel._tuvel.dma / dma_array
//
// Operators look module-level names (REF, SIGN, ABS, np, the node classes, the kernels,
// FILLNA_METHODS ...) up in the module each time they are called, so a name rebound in the module
// is the one used.  The kernels' loops live in src/core/fill.hpp; they read the array's own buffer
// (any stride, reversed included) and never change their input.
#include "common/label.hpp"
#include "common/arguments.hpp"
#include "common/buffer.hpp"
#include "common/factor.hpp"
#include "common/weights.hpp"
#include "core/fill.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace zorbel {
namespace {

// ------------------------------------------------------------------ module names, looked up per call

PyObject* module_dict = nullptr;

// Interned names of the module-level objects the operators use, filled once in module init. Each
// call looks them up through name(), never caching the object.
struct Keys {
    PyObject *np, *AbstractFactor, *UnaryCombinedFactor, *BinaryCombinedFactor, *CombinedFactor, *FixShift,
        *ZorbelUserException, *dma, *dma_array, *RefFactor, *REF, *SIGN, *ABS, *DMA, *as_float, *cross,
        *FILLNA_METHODS, *rolling_window;
} K;

// The returned reference is never released, so each key lives as long as the process.
PyObject* intern(const char* s) {
    PyObject* k = PyUnicode_InternFromString(s);
    if (!k) throw py::error_already_set();
    return k;
}

// Returns the module's binding for `key` at this moment. A missing name raises NameError with the
// wording of Python's own lookup, and an error from the lookup itself propagates unchanged.
py::object name(PyObject* key) {
    PyObject* v = PyDict_GetItemWithError(module_dict, key);  // borrowed
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

py::object np_attr(const char* attr) { return name(K.np).attr(attr); }

// Tests against whatever AbstractFactor the module binds at call time, subclasses included.
bool is_factor_here(py::handle x) { return isinstance_of(x, name(K.AbstractFactor)); }

// The operand of an operator whose node evaluates one factor's series (it reads the operand's shift
// and expr): anything else is refused when the expression is built, not when it runs.
void require_factor(const char* op, py::handle x, const char* param = "factor") {
    // A factor passes at once. Otherwise refuse_bool sees the value before the generic TypeError,
    // so its message takes precedence for a bool.
    if (is_factor_here(x)) return;
    arguments::refuse_bool(x, op, param, "a factor");
    throw py::type_error(std::string(op) + " expects a factor, got " + type_name(x));
}


// Returns the comparison's result object rather than a C bool, so numpy scalars keep their own
// result type. A comparison that raises propagates its error.
py::object compare(py::handle a, py::handle b, int op) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

bool is_missing(py::handle x) { return truth(compare(x, x, Py_NE)); }  // x != x: a floating NaN

// ------------------------------------------------------------------ array arguments of the kernels

py::handle ndarray_type;

// Any ndarray subclass counts here. as_float and fillna_value instead compare the exact type where
// they take their own fast path.
bool is_ndarray(py::handle x) { return isinstance_of(x, ndarray_type); }

// Used only in error messages. An object without a dtype is named by its Python type.
std::string dtype_name(py::handle x) {
    py::object dtype = py::getattr(x, "dtype", py::none());
    return dtype.is_none() ? type_name(x) : py::str(dtype).cast<std::string>();
}

// The one-dimensional numeric buffer of a numpy array argument, read in place.  With `lenient`,
// an element type the core does not read (float16, long double, byte-swapped, datetime64 ...)
// leaves `buf` empty instead of raising, for the caller's numpy path.
struct SeriesArg {
    std::unique_ptr<ArrayBuffer> buf;

    // s must be an ndarray of any subclass. A missing buffer, a shape other than one dimension, or
    // an element type the core does not read each raise, except that `lenient` turns the two
    // element-type cases into an empty `buf`.
    SeriesArg(py::handle s, const char* func, const char* arg, bool lenient = false) {
        if (!is_ndarray(s))
            throw py::type_error(std::string(func) + ": " + arg + " must be a numpy array, got " + type_name(s));
        try {
            buf.reset(new ArrayBuffer(s));
        } catch (py::error_already_set&) {  // numpy exports no buffer for e.g. datetime64 or object
            if (!lenient)
                throw py::type_error(std::string(func) + ": " + arg + " holds unsupported element type " +
                                     dtype_name(s));
        }
        // Without a buffer, ndim comes from the array's attribute, so the one-dimension rule holds
        // on both paths. A 2-D float16 array raises ValueError "... got 2 dimensions" even when
        // lenient.
        const int ndim = buf ? buf->ndim() : s.attr("ndim").cast<int>();
        if (ndim != 1)
            throw py::value_error(std::string(func) + ": " + arg + " must be one-dimensional, got " +
                                  std::to_string(ndim) + " dimensions");
        // numpy exported a buffer, but its element type is not one the core reads. When lenient,
        // `buf` is dropped so readable() is false.
        if (buf && buf->elem() == Elem::other) {
            if (!lenient)
                throw py::type_error(std::string(func) + ": " + arg + " holds unsupported element type " +
                                     dtype_name(s));
            buf.reset();
        }
    }

    bool readable() const { return static_cast<bool>(buf); }
    // floating() and size() dereference `buf`, so callers check readable() first.
    bool floating() const { return buf->elem() == Elem::f64 || buf->elem() == Elem::f32; }
    std::int64_t size() const { return buf->size(); }
};

// A fresh contiguous array of n elements of T.
template <class T>
py::array_t<T> new_array(std::int64_t n) {
    // The array's memory is not initialised by numpy, so each caller must write all n elements
    // before returning it.
    return py::array_t<T>(static_cast<py::ssize_t>(n));
}

// An int argument of a kernel (int, bool or numpy integer), saturated to the int64 range.
std::int64_t int_arg(py::handle x, const char* func, const char* arg) {
    // PyNumber_Index accepts int, bool and numpy integers through __index__, and refuses float or
    // str with this TypeError.
    PyObject* idx = PyNumber_Index(x.ptr());
    if (!idx) {
        PyErr_Clear();
        throw py::type_error(std::string(func) + ": " + arg + " must be an int, got " + type_name(x));
    }
    int overflow = 0;
    // Out-of-range values saturate instead of raising: 2**70 gives INT64_MAX and -(2**70) gives
    // INT64_MIN.
    long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
    Py_DECREF(idx);
    if (overflow > 0) return std::numeric_limits<std::int64_t>::max();
    if (overflow < 0) return std::numeric_limits<std::int64_t>::min();
    return v;
}

// ------------------------------------------------------------------ documentation texts

constexpr const char* kAsFloatDoc =
    "转换为浮点数\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "s : array_like, pandas.Series or numpy.ndarray\n"
    "    输入数组\n"
    "\n"
    "Returns\n"
    "-------\n"
    "array_like\n"
    "    已是 64 位浮点数时返回输入本身，否则返回 64 位浮点数的副本（布尔值为 1.0 和 0.0）\n";

constexpr const char* kAS_FLOATDoc =
    "转换为浮点数\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "factor : zorbel.interface.AbstractFactor\n"
    "    因子\n"
    "\n"
    "Returns\n"
    "-------\n"
    "zorbel.interface.UnaryCombinedFactor\n";

constexpr const char* kSIGNDoc =
    "符号函数：x < 0 时为 -1，x == 0 时为 0，x > 0 时为 1，x 为 NaN 时为 NaN\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "factor : zorbel.interface.AbstractFactor\n"
    "    因子\n"
    "\n"
    "Returns\n"
    "-------\n"
    "zorbel.interface.UnaryCombinedFactor\n";

constexpr const char* kLOGDoc =
    "自然对数（以 e 为底）\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "factor : zorbel.interface.AbstractFactor\n"
    "    因子\n"
    "\n"
    "See Also\n"
    "--------\n"
    "EXP : 自然常数 e 的幂\n"
    "\n"
    "Returns\n"
    "-------\n"
    "zorbel.interface.UnaryCombinedFactor\n";

constexpr const char* kEXPDoc =
    "自然常数 e 的幂\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "factor : zorbel.interface.AbstractFactor\n"
    "    因子\n"
    "\n"
    "See Also\n"
    "--------\n"
    "LOG : 自然对数\n"
    "\n"
    "Returns\n"
    "-------\n"
    "zorbel.interface.UnaryCombinedFactor\n";

constexpr const char* kEQUALDoc =
    "left == right\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "left : float or zorbel.interface.AbstractFactor\n"
    "right : float or zorbel.interface.AbstractFactor\n"
    "\n"
    "Returns\n"
    "-------\n"
    "float or zorbel.interface.BinaryCombinedFactor\n"
    "    两者都不是因子时立即比较（任一为 NaN 时返回该 NaN）\n";

constexpr const char* kSIGNEDPOWERDoc =
    "SIGN(x) * (ABS(x) ** e)\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "x : zorbel.interface.AbstractFactor\n"
    "    因子\n"
    "e : float or zorbel.interface.AbstractFactor\n"
    "    指数\n"
    "\n"
    "See Also\n"
    "--------\n"
    "SIGN : 符号函数\n"
    "ABS : 绝对值\n"
    "\n"
    "Returns\n"
    "-------\n"
    "zorbel.interface.BinaryCombinedFactor\n";

constexpr const char* kRefFactorDoc =
    "沿时间序列向过去方向平移因子值的因子类\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "factor : zorbel.interface.AbstractFactor\n"
    "    因子\n"
    "n : int\n"
    "    平移的交易日数\n";

constexpr const char* kREFDoc =
    "简单时间序列上的平移\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "factor : zorbel.interface.AbstractFactor\n"
    "    因子\n"
    "shift : int\n"
    "    平移的交易日数，大于等于 0；为 0 时与原因子相同\n"
    "\n"
    "Examples\n"
    "--------\n"
    "昨日收盘价：\n"
    "\n"
    ">>> REF(Factor('close'), 1)\n"
    "REF(Factor('close'), 1)\n"
    "\n"
    "Returns\n"
    "-------\n"
    "zorbel.func.RefFactor\n";

constexpr const char* kDELTADoc =
    "今日的值与 d 日前的值之差\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "x : zorbel.interface.AbstractFactor\n"
    "    因子\n"
    "d : int\n"
    "    间隔的交易日数，须大于 0\n"
    "\n"
    "Examples\n"
    "--------\n"
    "收益率可以更简单地写作：\n"
    "\n"
    ">>> DELTA(Factor('close'), 1) / REF(Factor('close'), 1)\n"
    "\n"
    "See Also\n"
    "--------\n"
    "REF : 平移函数\n"
    "DELAY : REF 的别名\n"
    "\n"
    "Returns\n"
    "-------\n"
    "zorbel.interface.BinaryCombinedFactor\n";

constexpr const char* kPCT_CHANGEDoc =
    "当前值相对 n 日前的值的变化率（增长率）\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "factor : zorbel.interface.AbstractFactor\n"
    "    因子\n"
    "n : int\n"
    "    间隔的交易日数，须大于 0\n"
    "\n"
    "See Also\n"
    "--------\n"
    "REF : 平移函数\n"
    "DELAY : REF 的别名\n"
    "\n"
    "Returns\n"
    "-------\n"
    "zorbel.interface.BinaryCombinedFactor\n";

constexpr const char* kMINDoc =
    "最小值\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "left : float or zorbel.interface.AbstractFactor\n"
    "right : float or zorbel.interface.AbstractFactor\n"
    "\n"
    "Returns\n"
    "-------\n"
    "float or zorbel.interface.BinaryCombinedFactor\n";

constexpr const char* kFMINDoc =
    "最小值，尽可能忽略 NaN\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "left : float or zorbel.interface.AbstractFactor\n"
    "right : float or zorbel.interface.AbstractFactor\n"
    "\n"
    "Returns\n"
    "-------\n"
    "float or zorbel.interface.BinaryCombinedFactor\n";

constexpr const char* kMAXDoc =
    "最大值\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "left : float or zorbel.interface.AbstractFactor\n"
    "right : float or zorbel.interface.AbstractFactor\n"
    "\n"
    "Returns\n"
    "-------\n"
    "float or zorbel.interface.BinaryCombinedFactor\n";

constexpr const char* kFMAXDoc =
    "最大值，尽可能忽略 NaN\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "left : float or zorbel.interface.AbstractFactor\n"
    "right : float or zorbel.interface.AbstractFactor\n"
    "\n"
    "Returns\n"
    "-------\n"
    "float or zorbel.interface.BinaryCombinedFactor\n";

constexpr const char* kIFDoc =
    "条件选择\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "condition : zorbel.interface.AbstractFactor or bool-like\n"
    "    条件\n"
    "true_value : float or zorbel.interface.AbstractFactor\n"
    "    条件成立时的值\n"
    "false_value : float or zorbel.interface.AbstractFactor\n"
    "    条件不成立时的值\n"
    "\n"
    "Notes\n"
    "-----\n"
    "true_value 与 false_value 中至少应有一个是组合因子\n"
    "\n"
    "Returns\n"
    "-------\n"
    "float or zorbel.interface.CombinedFactor\n";

constexpr const char* kCrossDoc =
    "交叉比较函数\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "s1 : array_like\n"
    "s2 : array_like\n"
    "\n"
    "Returns\n"
    "-------\n"
    "array_like\n"
    "    布尔数组，比输入短 1\n";

constexpr const char* kCROSSDoc =
    "交叉比较\n"
    "\n"
    "对于 [l1, l2, ..., lN] 与 [r1, r2, ..., rN]，结果为\n"
    "[(l1 <= r1) and (l2 > r2), (l2 <= r2) and (l3 > r3), ..., (lN-1 <= rN-1) and (lN > rN)]\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "f1 : float or zorbel.interface.AbstractFactor\n"
    "f2 : float or zorbel.interface.AbstractFactor\n"
    "    f1 与 f2 中至少应有一个是因子\n"
    "\n"
    "Returns\n"
    "-------\n"
    "zorbel.utils.FixShift\n";

constexpr const char* kFillnaValueDoc =
    "NaN 填充\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "s : numpy.ndarray\n"
    "    输入数组\n"
    "v : object\n"
    "    填充的值\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray\n";

constexpr const char* kFillnaMeanDoc =
    "滚动均值填充\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "s : numpy.ndarray\n"
    "    输入数组\n"
    "n : int\n"
    "    窗口大小\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray\n";

constexpr const char* kFillnaForwardDoc =
    "向前填充\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "s : numpy.ndarray\n"
    "    输入数组\n"
    "n : int\n"
    "    连续填充 NaN 的个数上限\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray\n";

constexpr const char* kTS_FILLNADoc =
    "NaN 填充\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "factor : zorbel.interface.AbstractFactor\n"
    "    因子\n"
    "nv : float or int\n"
    "    含义由 method 决定\n"
    "method : str\n"
    "    'value', 'forward' 或 'MA'，默认为 'value'：\n"
    "\n"
    "    - value：用 nv 填充所有 NaN；\n"
    "    - forward：沿时间序列向前填充，连续填充的 NaN 最多 nv 个；\n"
    "    - MA：用大小为 nv 的滑动窗口的均值填充。\n"
    "\n"
    "Returns\n"
    "-------\n"
    "zorbel.interface.UnaryCombinedFactor\n";

// What the three smoothing operators say of their weight and of the history the engine loads.
#define ZORBEL_SMOOTHING_NOTES                                                                           \
    "权重（alpha、M / N、2 / (N + 1)）为数值时须大于 0：0 会一直重复第一个值，负数会使均值发散，\n"    \
    "构建因子时即报 ValueError（NaN 同样）；大于 1 的权重按 1 计算。\n"                               \
    "\n"                                                                                              \
    "递推从每只股票序列的第一个有效值开始。执行引擎计算含 DMA、SMA_CN 或 EMA_CN 的表达式时，\n"            \
    "从开始日期前 126 个交易日（再加上表达式的 shift）起读取数据并开始递推，所以结果与起点有关：\n"   \
    "周期很长的平均（如 EMA_CN(Factor('close'), 400)）在较短的区间上，换一个开始日期，\n"              \
    "同一天的值可能相差很大。\n"

constexpr const char* kDMADoc =
    "动态移动平均，参数为 alpha\n"
    "\n"
    "alpha 为浮点数时：Y[n] = X[n] * alpha + Y[n-1] * (1 - alpha)\n"
    "alpha 为序列时：Y[n] = X[n] * alpha[n] + Y[n-1] * (1 - alpha[n])\n"
    "\n"
    "X 为 NaN（或 alpha 为 NaN）的日子结果为 NaN，递推从上一个有效结果继续。\n"
    ZORBEL_SMOOTHING_NOTES
    "\n"
    "Parameters\n"
    "----------\n"
    "factor : zorbel.interface.AbstractFactor\n"
    "    因子\n"
    "alpha : array_like\n"
    "    浮点数或因子\n"
    "\n"
    "Returns\n"
    "-------\n"
    "zorbel.interface.CombinedFactor\n";

constexpr const char* kSMA_CNDoc =
    "简单移动平均：Y[n] = X[n] * (M / N) + Y[n-1] * (1 - M / N)\n"
    "\n"
    ZORBEL_SMOOTHING_NOTES
    "\n"
    "Parameters\n"
    "----------\n"
    "factor : zorbel.interface.AbstractFactor\n"
    "    因子\n"
    "N : int\n"
    "M : int\n"
    "\n"
    "Returns\n"
    "-------\n"
    "zorbel.interface.CombinedFactor\n";

constexpr const char* kEMA_CNDoc =
    "指数移动平均：Y[n] = X[n] * (2 / (N + 1)) + Y[n-1] * (1 - 2 / (N + 1))\n"
    "\n"
    ZORBEL_SMOOTHING_NOTES
    "\n"
    "Parameters\n"
    "----------\n"
    "factor : zorbel.interface.AbstractFactor\n"
    "    因子\n"
    "N : int\n"
    "\n"
    "Returns\n"
    "-------\n"
    "zorbel.interface.CombinedFactor\n";
#undef ZORBEL_SMOOTHING_NOTES

// ------------------------------------------------------------------ unary element-wise operators

Signature as_float_sig{"as_float", {"s"}, -1, true};
py::object as_float_impl(const py::handle* a) {
    py::handle s = a[0];
    py::object dtype = s.attr("dtype");
    // A numpy dtype compares equal to Python's float type only for float64. Such input comes back
    // as the same object, so the caller shares its memory.
    if (truth(compare(dtype, reinterpret_cast<PyObject*>(&PyFloat_Type), Py_EQ)))
        return py::reinterpret_borrow<py::object>(s);  // already 64-bit float: no copy
    // Complex dtypes are refused before any conversion, both on the fast path and through astype.
    if (truth(compare(py::getattr(dtype, "kind", py::none()), py::str("c"), Py_EQ)))
        throw py::type_error("as_float: " + py::str(dtype).cast<std::string>() +
                             " values would lose their imaginary parts; factor values are real numbers");
    // The exact-type test sends ndarray subclasses to astype, which keeps their own type.
    if (Py_TYPE(s.ptr()) == reinterpret_cast<PyTypeObject*>(ndarray_type.ptr())) {
        std::unique_ptr<ArrayBuffer> buf;
        try {
            buf.reset(new ArrayBuffer(s));
        } catch (py::error_already_set&) {  // no buffer for this dtype: numpy converts it below
        }
        // The core converts only a readable one-dimensional buffer into a fresh contiguous float64
        // array. Any other shape or element type falls through to astype.
        if (buf && buf->ndim() == 1 && buf->elem() != Elem::other) {
            py::array_t<double> out = new_array<double>(buf->size());
            visit_elements(*buf, [&](auto view) { fill::as_float(view, out.mutable_data()); });
            return std::move(out);
        }
    }
    // Anything else with a dtype (a Series, float16, several dimensions ...) converts itself.
    return s.attr("astype")(py::handle(reinterpret_cast<PyObject*>(&PyFloat_Type)));
}

Signature AS_FLOAT_sig{"AS_FLOAT", {"factor"}, -1, true};
py::object AS_FLOAT_impl(const py::handle* a) {
    require_factor("AS_FLOAT", a[0]);
    // The node holds the as_float function object found now, so rebinding as_float later does not
    // change nodes already built.
    return name(K.UnaryCombinedFactor)(name(K.as_float), a[0]);
}

Signature SIGN_sig{"SIGN", {"factor"}, -1, true};
Signature LOG_sig{"LOG", {"factor"}, -1, true};
Signature EXP_sig{"EXP", {"factor"}, -1, true};
// One instance per operator: Func points to the numpy attribute name, and Sig supplies the
// operator name used in error messages.
template <const char* const* Func, const Signature* Sig>
py::object unary_numpy_impl(const py::handle* a) {
    require_factor(Sig->name, a[0]);
    return name(K.UnaryCombinedFactor)(np_attr(*Func), a[0]);
}
const char* const kSign = "sign";
const char* const kLog = "log";
const char* const kExp = "exp";

Signature EQUAL_sig{"EQUAL", {"left", "right"}};
// With two plain operands the comparison happens now. A NaN operand is returned as itself, left
// checked first, so EQUAL(nan, 1.0) gives nan and EQUAL(2, 2.0) gives True. With any factor
// operand, a numpy equal node is built.
py::object EQUAL_impl(const py::handle* a) {
    py::handle left = a[0], right = a[1];
    arguments::refuse_bool(left, "EQUAL", "left");
    arguments::refuse_bool(right, "EQUAL", "right");
    if (!is_factor_here(left) && !is_factor_here(right)) {
        if (is_missing(left)) return py::reinterpret_borrow<py::object>(left);
        if (is_missing(right)) return py::reinterpret_borrow<py::object>(right);
        return compare(left, right, Py_EQ);
    }
    return name(K.BinaryCombinedFactor)(np_attr("equal"), left, right);
}

Signature SIGNEDPOWER_sig{"SIGNEDPOWER", {"x", "e"}};
// Builds the expression from the module's SIGN and ABS. With ABS bound to builtins.abs, it relies
// on the factor's own __abs__, __pow__ and __mul__. e may be a number or a factor; for a value -8
// with e = 1/3 the result is -1 * 2 = -2.
py::object SIGNEDPOWER_impl(const py::handle* a) {
    require_factor("SIGNEDPOWER", a[0], "x");
    arguments::refuse_bool(a[1], "SIGNEDPOWER", "e");
    py::object sign = name(K.SIGN)(a[0]);
    py::object magnitude = name(K.ABS)(a[0]);
    py::object power = steal(PyNumber_Power(magnitude.ptr(), a[1].ptr(), Py_None));
    return steal(PyNumber_Multiply(sign.ptr(), power.ptr()));
}

// ------------------------------------------------------------------ lags

py::handle ref_kernel;  // RefFactor._ref

Signature RefFactor_init_sig{"__init__", {"self", "factor", "n"}};
// n is not checked here; REF checks it before constructing a node.
py::object RefFactor_init_impl(const py::handle* a) {
    bare_assert(is_factor_here(a[1]));
    a[0].attr("_factor") = a[1];
    a[0].attr("_n") = a[2];
    return py::none();
}

Signature ref_sig{"_ref", {"s", "n"}};
// Drops the last n elements, so a series of 5 values with n = 2 keeps the first 3. n must be
// positive, because n = 0 would give s[:0], an empty array.
py::object ref_impl(const py::handle* a) {
    py::object stop = steal(PyNumber_Negative(a[1].ptr()));
    py::slice head(py::none(), stop, py::none());
    return steal(PyObject_GetItem(a[0].ptr(), head.ptr()));  // s[:-n]
}

Signature REF_sig{"REF", {"factor", "shift"}};
py::object REF_impl(const py::handle* a) {
    py::handle factor = a[0], shift = a[1];
    arguments::refuse_bool(factor, "REF", "factor", "a factor");
    py::int_ zero(0);
    // The comparison runs before the int test, so a shift that cannot be compared with 0 raises
    // from the comparison itself.
    bare_assert(truth(compare(shift, zero, Py_GE)) && PyLong_Check(shift.ptr()));
    // REF(f, 0) is f itself, so no zero-length RefFactor is ever built by REF.
    if (truth(compare(shift, zero, Py_EQ))) return py::reinterpret_borrow<py::object>(factor);
    return name(K.RefFactor)(factor, shift);
}

Signature DELTA_sig{"DELTA", {"x", "d"}};
py::object DELTA_impl(const py::handle* a) {
    arguments::refuse_bool(a[0], "DELTA", "x", "a factor");
    // The lag goes through the module's REF, so d gets REF's checks and a rebound REF is the one
    // used.
    py::object lagged = name(K.REF)(a[0], a[1]);
    return steal(PyNumber_Subtract(a[0].ptr(), lagged.ptr()));
}

Signature PCT_CHANGE_sig{"PCT_CHANGE", {"factor", "n"}};
py::object PCT_CHANGE_impl(const py::handle* a) {
    arguments::refuse_bool(a[0], "PCT_CHANGE", "factor", "a factor");
    py::object lagged = name(K.REF)(a[0], a[1]);
    // Close 11 today against 10 n days before gives 11 / 10 - 1 = 0.1.
    py::object ratio = steal(PyNumber_TrueDivide(a[0].ptr(), lagged.ptr()));
    py::int_ one(1);
    return steal(PyNumber_Subtract(ratio.ptr(), one.ptr()));
}

// ------------------------------------------------------------------ minimum, maximum, condition

// On plain operands: the NaN rule, then one strict comparison (equal operands give `right`).
struct MinMaxRule {
    const char* op_name;
    const char* ufunc;
    bool nan_wins;  // MIN/MAX pass a NaN through; FMIN/FMAX return the other operand
    int op;         // left wins when `left op right`
};
constexpr MinMaxRule kMinMax[] = {
    {"MIN", "minimum", true, Py_LT},
    {"FMIN", "fmin", false, Py_LT},
    {"MAX", "maximum", true, Py_GT},
    {"FMAX", "fmax", false, Py_GT},
};

template <int I>
py::object minmax_impl(const py::handle* a) {
    // The rule is picked at compile time by index into kMinMax, so the indices at module init must
    // follow the order MIN, FMIN, MAX, FMAX.
    constexpr MinMaxRule rule = kMinMax[I];
    py::handle left = a[0], right = a[1];
    arguments::refuse_bool(left, rule.op_name, "left");
    arguments::refuse_bool(right, rule.op_name, "right");
    if (is_factor_here(left) || is_factor_here(right))
        return name(K.BinaryCombinedFactor)(np_attr(rule.ufunc), left, right);
    auto keep_one = [](py::handle x) { return py::reinterpret_borrow<py::object>(x); };
    // The left NaN is checked first: MIN(nan, 1) gives nan while FMIN(nan, 1) gives 1, and
    // FMIN(nan, nan) gives the right operand.
    if (is_missing(left)) return keep_one(rule.nan_wins ? left : right);
    if (is_missing(right)) return keep_one(rule.nan_wins ? right : left);
    // Equal operands fail the strict test, so the right one is returned: MIN(1, 1.0) gives 1.0.
    return keep_one(truth(compare(left, right, rule.op)) ? left : right);
}
Signature MIN_sig{"MIN", {"left", "right"}};
Signature FMIN_sig{"FMIN", {"left", "right"}};
Signature MAX_sig{"MAX", {"left", "right"}};
Signature FMAX_sig{"FMAX", {"left", "right"}};

Signature IF_sig{"IF", {"condition", "true_value", "false_value"}};
py::object IF_impl(const py::handle* a) {
    arguments::refuse_bool(a[0], "IF", "condition");
    arguments::refuse_bool(a[1], "IF", "true_value");
    arguments::refuse_bool(a[2], "IF", "false_value");
    // A plain condition is decided now by Python truth, so IF(0, f, 2) returns 2 and IF(1, f, 2)
    // returns f itself. A factor condition builds a numpy where node over all three.
    if (!is_factor_here(a[0])) return py::reinterpret_borrow<py::object>(truth(a[0]) ? a[1] : a[2]);
    return name(K.CombinedFactor)(np_attr("where"), a[0], a[1], a[2]);
}

// ------------------------------------------------------------------ crossing

// A plain number standing for a constant level, kept in the type numpy would compare it in.
struct Level {
    // Only the member matching `kind` is set; the other two keep their zero defaults.
    enum Kind { signed_int, unsigned_int, floating } kind;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0.0;
};

Level level_of(py::handle x, const char* arg) {
    // np.asarray turns a plain number into a 0-d array whose dtype kind picks the branch: 3 is
    // signed, 2.5 is floating, np.uint64(5) is unsigned. A list such as [1, 2] has ndim 1 and is
    // refused.
    py::object value = np_attr("asarray")(x);
    const int ndim = value.attr("ndim").cast<int>();
    const std::string kind = py::str(value.attr("dtype").attr("kind")).cast<std::string>();
    if (ndim != 0 || (kind != "b" && kind != "i" && kind != "u" && kind != "f"))
        throw py::type_error(std::string("cross: ") + arg + " must be a numpy array or a number, got " + type_name(x));
    py::object item = value.attr("item")();
    Level l{Level::floating};
    if (kind == "f") {
        l.d = item.cast<double>();
    } else if (kind == "u") {
        l.kind = Level::unsigned_int;
        l.u = item.cast<std::uint64_t>();
    } else {
        l.kind = Level::signed_int;
        l.i = item.cast<std::int64_t>();
    }
    return l;
}

template <class F>
void with_level(const Level& l, std::int64_t n, F&& f) {
    switch (l.kind) {
        case Level::signed_int: return f(ConstantView<std::int64_t>(l.i, n));
        case Level::unsigned_int: return f(ConstantView<std::uint64_t>(l.u, n));
        default: return f(ConstantView<double>(l.d, n));
    }
}

Signature cross_sig{"cross", {"s1", "s2"}};
py::object cross_impl(const py::handle* a) {
    py::handle s1 = a[0], s2 = a[1];
    const bool array1 = is_ndarray(s1), array2 = is_ndarray(s2);
    if (!array1 && !array2)
        throw py::type_error("cross: at least one array expected, got " + type_name(s1) + " and " + type_name(s2));
    std::unique_ptr<SeriesArg> x1, x2;
    // Non-lenient: an array of an element type the core does not read raises TypeError here.
    if (array1) x1.reset(new SeriesArg(s1, "cross", "s1"));
    if (array2) x2.reset(new SeriesArg(s2, "cross", "s2"));
    if (x1 && x2 && x1->size() != x2->size())
        throw py::value_error("cross: s1 and s2 differ in length (" + std::to_string(x1->size()) + " and " +
                              std::to_string(x2->size()) + ")");
    const std::int64_t n = x1 ? x1->size() : x2->size();
    // Flag k compares positions k and k+1, so 5 inputs give 4 flags, and 0 or 1 input gives an
    // empty array.
    py::array_t<bool> out = new_array<bool>(n > 1 ? n - 1 : 0);
    bool* flags = out.mutable_data();
    auto run = [&](auto v1, auto v2) { fill::cross(v1, v2, flags); };
    if (x1 && x2) {
        // Nested visits instantiate the kernel once for each pair of element types.
        visit_elements(*x1->buf, [&](auto v1) { visit_elements(*x2->buf, [&](auto v2) { run(v1, v2); }); });
    } else if (x1) {
        // The plain argument is converted only after the array argument has passed its checks, so
        // array errors are reported first.
        const Level l = level_of(s2, "s2");
        visit_elements(*x1->buf, [&](auto v1) { with_level(l, n, [&](auto v2) { run(v1, v2); }); });
    } else {
        const Level l = level_of(s1, "s1");
        visit_elements(*x2->buf, [&](auto v2) { with_level(l, n, [&](auto v1) { run(v1, v2); }); });
    }
    return std::move(out);
}

Signature CROSS_sig{"CROSS", {"f1", "f2"}};
py::object CROSS_impl(const py::handle* a) {
    arguments::refuse_bool(a[0], "CROSS", "f1");
    arguments::refuse_bool(a[1], "CROSS", "f2");
    if (!is_factor_here(a[0]) && !is_factor_here(a[1])) {
        py::str message = py::str("CROSS: at least one factor expected, got two number: {} {}")
                                .format(short_text(a[0]), short_text(a[1]));
        // The exception class is the module's current ZorbelUserException binding, raised with the
        // formatted message.
        PyErr_SetObject(name(K.ZorbelUserException).ptr(), message.ptr());
        throw py::error_already_set();
    }
    py::object node = name(K.CombinedFactor)(name(K.cross), a[0], a[1]);
    // The cross node is wrapped in FixShift with 1, and the cross kernel's output is one element
    // shorter than its inputs.
    return name(K.FixShift)(node, 1);
}

// ------------------------------------------------------------------ missing-value filling

bool is_real_number(py::handle v) {
    // Python bool passes here as an int subclass. Decimal, complex and str are not real numbers
    // here and take numpy's path.
    if (PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr())) return true;
    // The numpy scalar-type tuple is built on the first call and kept for the process.
    static py::handle numpy_reals = keep(py::make_tuple(py::module_::import("numpy").attr("floating"),
                                                        py::module_::import("numpy").attr("integer"),
                                                        py::module_::import("numpy").attr("bool_")));
    return isinstance_of(v, numpy_reals);
}

template <class T>
T fill_value_as(double v) {
    if constexpr (std::is_same_v<T, float>) {
        // Converting an out-of-range finite double to float is undefined in C++, so 1e39 becomes
        // +inf explicitly. NaN and inf pass through the cast.
        if (std::isfinite(v) && std::fabs(v) > FLT_MAX) return v > 0 ? INFINITY : -INFINITY;  // overflows to inf
    }
    return static_cast<T>(v);
}

Signature fillna_value_sig{"fillna_value", {"s", "v"}};
py::object fillna_value_impl(const py::handle* a) {
    py::handle s = a[0], v = a[1];
    // The fast path needs an exact ndarray and a real fill value; everything else falls through to
    // the numpy path below.
    if (Py_TYPE(s.ptr()) == reinterpret_cast<PyTypeObject*>(ndarray_type.ptr()) && is_real_number(v)) {
        SeriesArg x(s, "fillna_value", "s", true);
        if (x.readable() && x.floating()) {
            // PyFloat_AsDouble goes through __float__, so ints and numpy scalars convert. An int
            // too large for a double raises OverflowError here.
            const double value = PyFloat_AsDouble(v.ptr());
            if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            if (x.buf->elem() == Elem::f64) {
                // Unlike the forward and mean kernels, this path always returns a new array, even
                // when there is no NaN.
                py::array_t<double> out = new_array<double>(x.size());
                fill::fillna_value(x.buf->view<double>(), value, out.mutable_data());
                return std::move(out);
            }
            py::array_t<float> out = new_array<float>(x.size());
            fill::fillna_value(x.buf->view<float>(), fill_value_as<float>(value), out.mutable_data());
            return std::move(out);
        }
    }
    // Other element types and fill values: numpy's own assignment (a copy, then NaN positions set).
    py::object out = s.attr("copy")();
    py::object missing = np_attr("isnan")(s);
    if (PyObject_SetItem(out.ptr(), missing.ptr(), v.ptr()) < 0) throw py::error_already_set();
    return out;
}

// Element types the core does not read (float16, long double, byte-swapped floats): numpy finds
// the NaN and moves the values, so the series keeps its element type; the positions are chosen here.
std::vector<char> nan_flags(py::handle s) {
    // Forcing a C-contiguous bool array lets the flags be copied byte for byte into the vector.
    auto missing = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(np_attr("isnan")(s));
    if (!missing) throw py::error_already_set();
    return std::vector<char>(missing.data(), missing.data() + missing.size());
}

// Builds an int64 index array for numpy fancy indexing.
py::array_t<std::int64_t> index_array(const std::vector<std::int64_t>& at) {
    py::array_t<std::int64_t> out = new_array<std::int64_t>(static_cast<std::int64_t>(at.size()));
    std::copy(at.begin(), at.end(), out.mutable_data());
    return out;
}

py::object fillna_mean_numpy(py::handle s, std::int64_t window) {
    const std::vector<char> missing = nan_flags(s);
    std::vector<std::int64_t> at, row;
    // Positions before window - 1 have no full window and stay NaN. With window 3 and NaN at 0, 1
    // and 4, only position 4 is filled.
    for (std::int64_t i = window - 1; i < static_cast<std::int64_t>(missing.size()); ++i)
        if (missing[i]) {
            at.push_back(i);
            // The window includes the NaN at i itself, which nanmean skips: with window 3 and s =
            // [1, 2, nan], position 2 gets 1.5. With window 1 the window holds only the NaN, so
            // the mean is NaN.
            row.push_back(i - window + 1);  // the window that ends at i
        }
    // Nothing to fill: the input itself is returned, with no copy.
    if (at.empty()) return py::reinterpret_borrow<py::object>(s);
    py::object rows = steal(PyObject_GetItem(name(K.rolling_window)(s, window).ptr(), index_array(row).ptr()));
    py::object means = np_attr("nanmean")(rows, py::arg("axis") = 1);  // numpy warns on a window of NaN only
    py::object out = s.attr("copy")();
    if (PyObject_SetItem(out.ptr(), index_array(at).ptr(), means.ptr()) < 0) throw py::error_already_set();
    return out;
}

py::object fillna_forward_numpy(py::handle s, std::int64_t limit) {
    const std::vector<char> missing = nan_flags(s);
    // Without any NaN the input itself is returned, with no copy.
    if (std::find(missing.begin(), missing.end(), 1) == missing.end()) return py::reinterpret_borrow<py::object>(s);
    std::vector<std::int64_t> at, from;
    std::int64_t latest = -1;  // position of the latest value, -1 before the first one
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(missing.size()); ++i) {
        if (!missing[i]) {
            latest = i;
        } else if (latest >= 0 && i - latest <= limit) {
            at.push_back(i);
            from.push_back(latest);
        }
    }
    py::object out = s.attr("copy")();
    if (!at.empty()) {
        // Values are read from s, not from out, so every filled position takes the latest original
        // value.
        py::object values = steal(PyObject_GetItem(s.ptr(), index_array(from).ptr()));
        if (PyObject_SetItem(out.ptr(), index_array(at).ptr(), values.ptr()) < 0) throw py::error_already_set();
    }
    return out;
}

Signature fillna_mean_sig{"fillna_mean", {"s", "n"}};
py::object fillna_mean_impl(const py::handle* a) {
    SeriesArg x(a[0], "fillna_mean", "s", true);
    // s is checked before n, so a bad array is reported before a bad window.
    const std::int64_t window = int_arg(a[1], "fillna_mean", "n");
    if (window < 1) throw py::value_error("fillna_mean: n must be at least 1, got " + std::to_string(window));
    if (!x.readable()) return fillna_mean_numpy(a[0], window);
    // Integer and bool arrays come back as the input itself.
    if (!x.floating()) return py::reinterpret_borrow<py::object>(a[0]);  // integers hold no NaN
    std::int64_t empty = 0;
    py::object result;
    auto run = [&](auto view) {
        using T = typename decltype(view)::value_type;
        // When fill_mean_needed reports no fill, the input itself is returned.
        if (!fill::fill_mean_needed(view, window)) {
            result = py::reinterpret_borrow<py::object>(a[0]);
            return;
        }
        py::array_t<T> out = new_array<T>(view.size());
        empty = fill::fillna_mean(view, window, out.mutable_data());
        result = std::move(out);
    };
    // floating() admitted only float64 and float32, so the other branch reads float32.
    if (x.buf->elem() == Elem::f64)
        run(x.buf->view<double>());
    else
        run(x.buf->view<float>());
    // One warning per call, whatever the count, worded as numpy's nanmean warns. If warnings are
    // turned into errors, the exception propagates and no result is returned.
    if (empty > 0 && PyErr_WarnEx(PyExc_RuntimeWarning, "Mean of empty slice", 1) < 0) throw py::error_already_set();
    return result;
}

Signature fillna_forward_sig{"fillna_forward", {"s", "n"}};
py::object fillna_forward_impl(const py::handle* a) {
    SeriesArg x(a[0], "fillna_forward", "s", true);
    // limit is not range-checked here; TS_FILLNA requires nv > 0 before building a node.
    const std::int64_t limit = int_arg(a[1], "fillna_forward", "n");
    if (!x.readable()) return fillna_forward_numpy(a[0], limit);
    if (!x.floating()) return py::reinterpret_borrow<py::object>(a[0]);  // integers hold no NaN
    py::object result;
    // The output keeps the input's element type, float64 or float32.
    auto run = [&](auto view) {
        using T = typename decltype(view)::value_type;
        if (fill::first_nan_from(view) < 0) {
            result = py::reinterpret_borrow<py::object>(a[0]);  // nothing to fill: the input itself
            return;
        }
        py::array_t<T> out = new_array<T>(view.size());
        fill::fillna_forward(view, limit, out.mutable_data());
        result = std::move(out);
    };
    if (x.buf->elem() == Elem::f64)
        run(x.buf->view<double>());
    else
        run(x.buf->view<float>());
    return result;
}

Signature TS_FILLNA_sig{"TS_FILLNA", "factor, nv, method='value'"};
py::object TS_FILLNA_impl(const py::handle* a) {
    py::handle factor = a[0], nv = a[1], method = a[2];
    py::object table = name(K.FILLNA_METHODS);
    // Membership in the dict tests its keys, so method 'mean' raises ValueError listing ['value',
    // 'forward', 'MA'].
    int known = PySequence_Contains(table.ptr(), method.ptr());
    if (known < 0) throw py::error_already_set();
    if (!known) {
        py::list keys(table);
        throw py::value_error(
            py::str("TS_FILLNA: method should be one of {}, got {}").format(keys, short_text(method)).cast<std::string>());
    }
    // Only 'forward' and 'MA' need an int nv greater than 0; for 'value', nv is the fill value and
    // is not checked.
    if (truth(compare(method, py::str("forward"), Py_EQ)) || truth(compare(method, py::str("MA"), Py_EQ))) {
        if (!PyLong_Check(nv.ptr()) || truth(compare(nv, py::int_(0), Py_LE)))
            throw py::value_error(
                py::str("TS_FILLNA: nv should be an int greater than 0, got {}").format(short_text(nv)).cast<std::string>());
    }
    py::object kernel = steal(PyObject_GetItem(table.ptr(), method.ptr()));
    // The factor is checked after method and nv, so a bad method is reported before a non-factor.
    require_factor("TS_FILLNA", factor);
    // The node holds the kernel object taken from the table together with nv.
    return name(K.UnaryCombinedFactor)(kernel, factor, nv);
}

// ------------------------------------------------------------------ dynamic moving average

Signature DMA_sig{"DMA", {"factor", "alpha"}};
py::object DMA_impl(const py::handle* a) {
    require_factor("DMA", a[0]);
    arguments::refuse_bool(a[1], "DMA", "alpha");
    py::handle alpha = a[1];
    // A factor alpha builds a dma_array node with both factors, and none of the checks below apply
    // to it.
    if (is_factor_here(alpha)) return name(K.CombinedFactor)(name(K.dma_array), a[0], alpha);
    arguments::refuse_complex(alpha, "DMA", "alpha");
    // float(alpha), as Python converts it (text included); what it refuses is named
    PyObject* converted = PyNumber_Float(alpha.ptr());
    if (!converted) {
        // Only TypeError and ValueError are replaced. Any other error from float() propagates
        // unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            throw py::error_already_set();
        py::error_already_set e;
        // The new error keeps the original type and is chained to the original through raise_from.
        py::raise_from(e, e.matches(PyExc_TypeError) ? PyExc_TypeError : PyExc_ValueError,
                       ("DMA: alpha must be a number or a factor, got " + arguments::described(alpha)).c_str());
        throw py::error_already_set();
    }
    py::object weight = steal(converted);
    // The positive check runs on the converted float; the message names alpha as it was given.
    weights::require_positive(weight, "DMA", weights::given("alpha", alpha) + " gives");
    return name(K.CombinedFactor)(name(K.dma), a[0], weight);
}

Signature SMA_CN_sig{"SMA_CN", {"factor", "N", "M"}};
py::object SMA_CN_impl(const py::handle* a) {
    require_factor("SMA_CN", a[0]);
    weights::require_period(a[1], "SMA_CN", "N");
    weights::require_period(a[2], "SMA_CN", "M");
    // The weight is the docstring's M / N, so N = 3 and M = 1 give 1/3.
    py::object weight = weights::sma(a[1], a[2]);
    weights::require_positive(weight, "SMA_CN",
                              weights::given("N", a[1]) + " and " + weights::given("M", a[2]) + " give");
    // Goes through the module's DMA, so the float weight passes DMA's checks again, and a rebound
    // DMA is the one used.
    return name(K.DMA)(a[0], weight);
}

Signature EMA_CN_sig{"EMA_CN", {"factor", "N"}};
py::object EMA_CN_impl(const py::handle* a) {
    require_factor("EMA_CN", a[0]);
    weights::require_period(a[1], "EMA_CN", "N");
    // The weight is 2 / (N + 1), so N = 9 gives 0.2.
    py::object weight = weights::ema(a[1]);
    weights::require_positive(weight, "EMA_CN", weights::given("N", a[1]) + " gives");
    return name(K.DMA)(a[0], weight);
}

}  // namespace
}  // namespace zorbel

PYBIND11_MODULE(func, m) {
    using namespace zorbel;
    py::options options;
    options.disable_function_signatures();
    module_dict = PyModule_GetDict(m.ptr());  // borrowed; the module lives as long as the process

    // The keys are interned before the imports below fill the names they look up. Each operator
    // resolves them only when called.
    K.np = intern("np");
    K.AbstractFactor = intern("AbstractFactor");
    K.UnaryCombinedFactor = intern("UnaryCombinedFactor");
    K.BinaryCombinedFactor = intern("BinaryCombinedFactor");
    K.CombinedFactor = intern("CombinedFactor");
    K.FixShift = intern("FixShift");
    K.ZorbelUserException = intern("ZorbelUserException");
    K.dma = intern("dma");
    K.dma_array = intern("dma_array");
    K.RefFactor = intern("RefFactor");
    K.REF = intern("REF");
    K.SIGN = intern("SIGN");
    K.ABS = intern("ABS");
    K.DMA = intern("DMA");
    K.as_float = intern("as_float");
    K.cross = intern("cross");
    K.FILLNA_METHODS = intern("FILLNA_METHODS");
    K.rolling_window = intern("rolling_window");

    // Imports, in this order.
    py::module_ np = py::module_::import("numpy");
    // Bound as "np" in the module, so np_attr reaches numpy through name(K.np).
    m.attr("np") = np;
    // Kept for the process; used by is_ndarray and by the exact-type fast paths.
    ndarray_type = keep(np.attr("ndarray"));
    py::module_ interface = py::module_::import("zorbel.interface");
    for (const char* n : {"UnaryCombinedFactor", "BinaryCombinedFactor", "AbstractFactor", "CombinedFactor"})
        m.attr(n) = interface.attr(n);
    py::module_ utils = py::module_::import("zorbel.utils");
    for (const char* n : {"FixShift", "rolling_window"}) m.attr(n) = utils.attr(n);
    m.attr("ZorbelUserException") = py::module_::import("zorbel.exception").attr("ZorbelUserException");
    py::module_ tuvel = py::module_::import("zorbel._tuvel");
    m.attr("dma") = tuvel.attr("dma");
    m.attr("dma_array") = tuvel.attr("dma_array");

    // Only the upper-case operators are exported by a star import. Kernels, node classes and
    // imported names stay importable by name.
    py::list all;
    for (const char* n : {"AS_FLOAT", "ABS", "SIGN", "LOG", "EXP", "EQUAL", "SIGNEDPOWER", "REF", "DELAY", "DELTA",
                          "PCT_CHANGE", "MIN", "FMIN", "MAX", "FMAX", "IF", "CROSS", "TS_FILLNA", "DMA", "SMA_CN",
                          "EMA_CN"})
        all.append(n);
    m.attr("__all__") = all;

    // Definitions, in this order.
    m.attr("ABS") = py::module_::import("builtins").attr("abs");
    add_function<as_float_sig, as_float_impl>(m, kAsFloatDoc);
    add_function<AS_FLOAT_sig, AS_FLOAT_impl>(m, kAS_FLOATDoc);
    add_function<SIGN_sig, unary_numpy_impl<&kSign, &SIGN_sig>>(m, kSIGNDoc);
    add_function<LOG_sig, unary_numpy_impl<&kLog, &LOG_sig>>(m, kLOGDoc);
    add_function<EXP_sig, unary_numpy_impl<&kExp, &EXP_sig>>(m, kEXPDoc);
    add_function<EQUAL_sig, EQUAL_impl>(m, kEQUALDoc);
    add_function<SIGNEDPOWER_sig, SIGNEDPOWER_impl>(m, kSIGNEDPOWERDoc);

    {
        py::object staticmethod = py::module_::import("builtins").attr("staticmethod");
        py::object ref = make_function<ref_sig, ref_impl>(m);
        // ref_kernel holds the same function object that becomes RefFactor._ref, so expr uses it
        // even if the class attribute is rebound.
        ref_kernel = keep(ref);
        py::object init = make_function<RefFactor_init_sig, RefFactor_init_impl>(m);
        ClassBuilder b(m, "RefFactor", bases_of(InterfaceTypes::get().AbstractFactor), kRefFactorDoc);
        b.read_only_attributes();
        b.attr("__init__", as_method(init));
        // Wrapped in staticmethod so that _ref receives no instance when reached through a
        // RefFactor.
        b.attr("_ref", staticmethod(ref));
        // Derived once per node, so that the parents of a shared lag node share its expr.
        static NodeMemo& exprs = NodeMemo::make();
        b.property("expr", [](py::object self) {
            return exprs.get(self, [&] {
                return expr_call(ref_kernel, py::make_tuple(self.attr("_factor").attr("expr"), self.attr("_n")));
            });
        });
        // A lag needs the same data as the factor it shifts, so it reports the inner factor's
        // dependencies.
        b.property("dependencies", [](py::object self) { return self.attr("_factor").attr("dependencies"); });
        // Shifts add up through nesting: REF(REF(f, 2), 3) reports 3 + 2 + f.shift, which is 5
        // when f.shift is 0.
        b.property("shift", [](py::object self) { return self.attr("_n") + self.attr("_factor").attr("shift"); });
        b.method("__repr__", [](py::object self) {
            return py::str("REF({!r}, {})").format(self.attr("_factor"), self.attr("_n"));
        });
        b.finish();
    }
    py::object ref_op = add_function<REF_sig, REF_impl>(m, kREFDoc);
    // DELAY is the same function object as REF.
    m.attr("DELAY") = ref_op;
    add_function<DELTA_sig, DELTA_impl>(m, kDELTADoc);
    add_function<PCT_CHANGE_sig, PCT_CHANGE_impl>(m, kPCT_CHANGEDoc);
    add_function<MIN_sig, minmax_impl<0>>(m, kMINDoc);
    add_function<FMIN_sig, minmax_impl<1>>(m, kFMINDoc);
    add_function<MAX_sig, minmax_impl<2>>(m, kMAXDoc);
    add_function<FMAX_sig, minmax_impl<3>>(m, kFMAXDoc);
    add_function<IF_sig, IF_impl>(m, kIFDoc);
    add_function<cross_sig, cross_impl>(m, kCrossDoc);
    add_function<CROSS_sig, CROSS_impl>(m, kCROSSDoc);
    py::object fill_value = add_function<fillna_value_sig, fillna_value_impl>(m, kFillnaValueDoc);
    py::object fill_mean = add_function<fillna_mean_sig, fillna_mean_impl>(m, kFillnaMeanDoc);
    py::object fill_forward = add_function<fillna_forward_sig, fillna_forward_impl>(m, kFillnaForwardDoc);
    // The keys here are the methods TS_FILLNA accepts, and the values are the kernels it stores in
    // its nodes.
    py::dict methods;
    methods["value"] = fill_value;
    methods["forward"] = fill_forward;
    methods["MA"] = fill_mean;
    m.attr("FILLNA_METHODS") = methods;
    add_function<TS_FILLNA_sig, TS_FILLNA_impl>(m, kTS_FILLNADoc);
    add_function<DMA_sig, DMA_impl>(m, kDMADoc);
    add_function<SMA_CN_sig, SMA_CN_impl>(m, kSMA_CNDoc);
    add_function<EMA_CN_sig, EMA_CN_impl>(m, kEMA_CNDoc);
}
