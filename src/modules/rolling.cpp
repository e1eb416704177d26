// zorbel.rolling: the rolling-window operators.
//
// Two node classes describe window computations: RollingWindowFactor (one input) and
// CombinedRollingWindowFactor (several inputs aligned to the largest shift).  The upper-case
// operators only build nodes; the lower-case window kernels compute, stock by stock, when the
// engine evaluates a node: kernel(series, window) for one input, kernel(window, a, b) for two.
// Operators, kernels and the node constructors are plain CPython functions (common/fastcall.hpp),
// so a wrong argument count, an unknown keyword or a repeated argument gets CPython's TypeError.
// A node keeps its window as given, except a numpy integer, kept as the Python int of its value:
// windows add up into shifts, which numpy's fixed-width integers would wrap or refuse.
//
// The kernels convert numpy arrays at the edge and call the core (core/window.hpp):
// - element types: bool stays bool, every integer type is read as int64, every floating type as
//   float64 (so sum/product of int32 give int64 and of float32 give float64); ts_max and ts_min
//   return the input's own dtype (long double through numpy's reduction, which keeps its values);
// - strided and reversed views are read in place; unaligned or byte-swapped arrays are copied;
// - the window must be an integer (TypeError otherwise, naming the type and value given: a float
//   window, NaN included, is refused whatever its value) from 1 to the series length (ValueError
//   otherwise), and two-input kernels need series of one length (ValueError);
// - unsigned 64-bit series with values above the int64 range raise OverflowError (no wrap-around);
// - integer sums and products that leave int64 raise OverflowError.
#include "common/arguments.hpp"
#include "common/factor.hpp"
#include "core/window.hpp"

#include <pybind11/numpy.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zorbel {
namespace {

namespace w = ::zorbel::window;
using w::index_t;

// ---------------------------------------------------------------------------------------------
// Arrays at the edge

enum class Kind { Bool, Int, Float };

struct SeriesArg {
    py::array arr;   // bool, int64 or float64, native order, aligned, stride a multiple of itemsize
    Kind kind;
    py::dtype dtype;  // the caller's dtype
};

py::handle np_asarray;
py::handle np_array;
py::handle rolling_window_fn;  // zorbel.utils.rolling_window

SeriesArg series_arg(py::handle obj, const char* param) {
    py::array a = py::isinstance<py::array>(obj) ? py::reinterpret_borrow<py::array>(obj)
                                                 : py::reinterpret_borrow<py::array>(np_asarray(obj));
    if (a.ndim() != 1)
        throw py::value_error(std::string(param) + " must be a one-dimensional series, got an array of " +
                              std::to_string(a.ndim()) + " dimensions");
    SeriesArg s{a, Kind::Float, a.dtype()};
    py::dtype target;
    switch (a.dtype().kind()) {
        case 'b': s.kind = Kind::Bool; target = py::dtype::of<bool>(); break;
        case 'i': s.kind = Kind::Int; target = py::dtype::of<std::int64_t>(); break;
        case 'u':
            s.kind = Kind::Int;
            target = py::dtype::of<std::int64_t>();
            if (a.itemsize() >= 8 && a.size() > 0) {  // read as int64, values past its range would wrap
                const py::int_ largest(a.attr("max")());
                if (largest.cast<unsigned long long>() > static_cast<unsigned long long>(INT64_MAX))
                    throw std::overflow_error(std::string(param) +
                                              " holds unsigned values beyond the int64 range, up to " +
                                              py::str(largest).cast<std::string>());
            }
            break;
        case 'f': s.kind = Kind::Float; target = py::dtype::of<double>(); break;
        default:
            throw py::type_error(std::string(param) + " must be a series of bool, integer or floating-point values, got dtype " +
                                 py::str(a.dtype()).cast<std::string>());
    }
    const bool same_type = a.dtype().normalized_num() == target.normalized_num() && a.dtype().byteorder() != '>';
    const bool readable = (a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) && a.strides(0) % a.itemsize() == 0;
    if (!same_type || !readable) s.arr = py::reinterpret_borrow<py::array>(np_array(a, target));  // a fresh aligned copy
    return s;
}

template <class T>
w::Series<T> view(const py::array& a) {
    return w::series(static_cast<const T*>(a.data()), static_cast<index_t>(a.shape(0)),
                     static_cast<index_t>(a.strides(0) / static_cast<py::ssize_t>(sizeof(T))));
}

template <class F>
py::array visit(const SeriesArg& s, F&& f) {
    switch (s.kind) {
        case Kind::Bool: return f(view<bool>(s.arr));
        case Kind::Int: return f(view<std::int64_t>(s.arr));
        default: return f(view<double>(s.arr));
    }
}

index_t window_arg(py::handle n) {
    if (PyBool_Check(n.ptr()) || !PyIndex_Check(n.ptr()))
        throw py::type_error("window must be an integer, got " + type_name(n) +
                             " " + (PyNumber_Check(n.ptr()) ? short_text(n) : short_label(n)));
    py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(n.ptr()));
    if (!idx) throw py::error_already_set();
    const Py_ssize_t v = PyLong_AsSsize_t(idx.ptr());
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::value_error("window " + short_label(n) + " is larger than any series");
    }
    return static_cast<index_t>(v);
}

// Allocates the result (after the window check) and runs the kernel without the GIL.
template <class R, class T, class Kernel>
py::array compute(w::Series<T> s, index_t n, Kernel&& kernel) {
    py::array_t<R> out(w::window_count(s.size, n));
    R* o = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        kernel(s, n, o);
    }
    return std::move(out);
}

// One-input kernels giving doubles whatever the input type.
template <class Kernel>
py::array doubles(py::handle x, py::handle n, const char* param, Kernel kernel) {
    const index_t window = window_arg(n);
    return visit(series_arg(x, param), [&](auto s) { return compute<double>(s, window, kernel); });
}

// Two-input kernels: kernel(window, a, b); any mix of element types.
template <class Kernel>
py::array two_inputs(py::handle n, py::handle a, py::handle b, const char* pa, const char* pb, Kernel kernel) {
    const index_t window = window_arg(n);
    const SeriesArg sa = series_arg(a, pa), sb = series_arg(b, pb);
    return visit(sa, [&](auto va) {
        return visit(sb, [&](auto vb) {
            w::check_same_length(va.size, vb.size);
            py::array_t<double> out(w::window_count(va.size, window));
            double* o = out.mutable_data();
            {
                py::gil_scoped_release nogil;
                kernel(window, va, vb, o);
            }
            return py::array(std::move(out));
        });
    });
}

// ---------------------------------------------------------------------------------------------
// The 21 window kernels

py::object k_sum(py::object x, py::object n) {
    const index_t window = window_arg(n);
    return visit(series_arg(x, "x"), [&](auto s) {
        using T = typename decltype(s)::value_type;
        return compute<w::total_t<T>>(s, window, [](auto s, index_t n, auto* o) { w::sum(s, n, o); });
    });
}

py::object k_product(py::object x, py::object n) {
    const index_t window = window_arg(n);
    return visit(series_arg(x, "s"), [&](auto s) {
        using T = typename decltype(s)::value_type;
        return compute<w::total_t<T>>(s, window, [](auto s, index_t n, auto* o) { w::product(s, n, o); });
    });
}

py::object k_count(py::object x, py::object n) {
    const index_t window = window_arg(n);
    return visit(series_arg(x, "x"), [&](auto s) {
        return compute<std::int64_t>(s, window, [](auto s, index_t n, std::int64_t* o) { w::count(s, n, o); });
    });
}

// ts_max and ts_min give back the caller's dtype (exact: every value comes from the input).
template <bool Max>
py::object extreme(py::object x, py::object n) {
    const index_t window = window_arg(n);
    const SeriesArg s = series_arg(x, "x");
    if (s.kind == Kind::Float && s.dtype.itemsize() > 8) {
        // long double, wider than the core's doubles: numpy's own reduction keeps every value exact
        const py::array a = py::reinterpret_borrow<py::array>(np_asarray(x));
        w::window_count(static_cast<index_t>(a.shape(0)), window);
        return py::reinterpret_borrow<py::object>(rolling_window_fn)(a, window).attr(Max ? "max" : "min")(
            py::arg("axis") = 1);
    }
    py::array out = visit(s, [&](auto v) {
        using T = typename decltype(v)::value_type;
        return compute<T>(v, window, [](auto v, index_t n, T* o) {
            if constexpr (Max) w::ts_max(v, n, o);
            else w::ts_min(v, n, o);
        });
    });
    if (out.dtype().normalized_num() != s.dtype.normalized_num() || s.dtype.byteorder() == '>')
        return out.attr("astype")(s.dtype);
    return std::move(out);
}

#define ZORBEL_DOUBLE_KERNEL(fname, param, call)                                                       \
    py::object fname(py::object x, py::object n) {                                                     \
        return doubles(x, n, param, [](auto s, index_t n, double* o) { call(s, n, o); });              \
    }

ZORBEL_DOUBLE_KERNEL(k_ma, "x", w::ma)
ZORBEL_DOUBLE_KERNEL(k_wma, "x", w::wma)
ZORBEL_DOUBLE_KERNEL(k_ema, "x", w::ema)
ZORBEL_DOUBLE_KERNEL(k_ts_rank, "x", w::ts_rank)
ZORBEL_DOUBLE_KERNEL(k_std, "x", w::stddev)
ZORBEL_DOUBLE_KERNEL(k_var, "x", w::variance)
ZORBEL_DOUBLE_KERNEL(k_slope, "y", w::slope)
ZORBEL_DOUBLE_KERNEL(k_ts_argmax, "x", w::ts_argmax)
ZORBEL_DOUBLE_KERNEL(k_ts_argmin, "x", w::ts_argmin)
ZORBEL_DOUBLE_KERNEL(k_avedev, "s", w::avedev)
ZORBEL_DOUBLE_KERNEL(k_zscore, "s", w::zscore)
ZORBEL_DOUBLE_KERNEL(k_skew, "s", w::skew)
ZORBEL_DOUBLE_KERNEL(k_kurt, "s", w::kurt)
#undef ZORBEL_DOUBLE_KERNEL

py::object k_correlation(py::object n, py::object a, py::object b) {
    return two_inputs(n, a, b, "a", "b", [](index_t n, auto a, auto b, double* o) { w::correlation(n, a, b, o); });
}

py::object k_covariance(py::object n, py::object a, py::object b) {
    return two_inputs(n, a, b, "a", "b", [](index_t n, auto a, auto b, double* o) { w::covariance(n, a, b, o); });
}

py::object k_regression(py::object n, py::object x, py::object y) {
    return two_inputs(n, x, y, "x", "y", [](index_t n, auto x, auto y, double* o) { w::regression(n, x, y, o); });
}

// name, parameter names, function: each kernel once.
struct OneInputKernel {
    const char* name;
    const char* p1;
    const char* p2;
    py::object (*fn)(py::object, py::object);
};

const OneInputKernel kOneInputKernels[] = {
    {"count", "x", "window", k_count},       {"ts_rank", "x", "window", k_ts_rank},
    {"product", "s", "window", k_product},   {"zscore", "s", "window", k_zscore},
    {"skew", "s", "n", k_skew},              {"kurt", "s", "n", k_kurt},
    {"avedev", "s", "window", k_avedev},     {"ts_argmax", "x", "n", k_ts_argmax},
    {"ts_argmin", "x", "n", k_ts_argmin},    {"ma", "x", "n", k_ma},
    {"ema", "x", "n", k_ema},                {"wma", "x", "n", k_wma},
    {"std", "x", "n", k_std},                {"var", "x", "n", k_var},
    {"slope", "y", "n", k_slope},            {"sum", "x", "n", k_sum},
    {"ts_min", "x", "n", extreme<false>},    {"ts_max", "x", "n", extreme<true>},
};

struct TwoInputKernel {
    const char* name;
    const char* p2;
    const char* p3;
    py::object (*fn)(py::object, py::object, py::object);
};

const TwoInputKernel kTwoInputKernels[] = {
    {"covariance", "a", "b", k_covariance},
    {"regression", "x", "y", k_regression},
    {"correlation", "a", "b", k_correlation},
};

// ---------------------------------------------------------------------------------------------
// Node classes

constexpr const char* kRollingDoc =
    "滑动窗口因子类\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "func : function\n"
    "    函数\n"
    "window : int\n"
    "    窗口大小\n"
    "factor : zorbel.interface.AbstractFactor\n";

constexpr const char* kCombinedDoc =
    "组合滑动因子类\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "func : function\n"
    "window : int\n"
    "args : zorbel.interface.AbstractFactor\n"
    "\n"
    "Note\n"
    "----\n"
    "args中所有参数都必须为AbstractFactor的子类对象\n";

// Each node's expr, and a several-input node's joined dependencies, derived once per node: a node
// that several parents share gives them all the same tuple (common/node_memo.hpp).
NodeMemo& g_exprs = NodeMemo::make();
NodeMemo& g_dependencies = NodeMemo::make();

py::handle rolling_class;   // RollingWindowFactor
py::handle combined_class;  // CombinedRollingWindowFactor
py::handle builtin_max;

// `window - 1` as a node's shift computes it, or, when the window cannot take part in it (text,
// None), a TypeError naming the operator and its window rather than the operand types: the node
// prints such a window as a number (MA(C, '5') prints as ma(Factor('close'), 5)).  Defined with the
// operator tables below.
py::object window_arithmetic(PyObject* result, py::handle func, py::handle window);

Signature rolling_init_sig{"__init__", {"self", "func", "window", "factor"}};
py::object rolling_init(const py::handle* a) {
    arguments::refuse_bool(a[3], "RollingWindowFactor", "factor", "a factor");
    bare_assert(is_factor(a[3]));
    a[0].attr("_func") = a[1];
    a[0].attr("_factor") = a[3];
    a[0].attr("_window") = arguments::plain_integer(a[2]);  // np.uint8(3) is the window 3
    return py::none();
}

py::object build_rolling_class(py::module_& m) {
    ClassBuilder b(m, "RollingWindowFactor", bases_of(InterfaceTypes::get().AbstractFactor), kRollingDoc);
    b.read_only_attributes();
    py::object init = make_function<rolling_init_sig, rolling_init>(m);
    b.attr("__init__", as_method(init));
    b.property("dependencies", [](py::object self) { return self.attr("_factor").attr("dependencies"); });
    b.property("expr", [](py::object self) {
        return g_exprs.get(self, [&] {
            return expr_call(self.attr("_func"), py::make_tuple(self.attr("_factor").attr("expr"), self.attr("_window")));
        });
    });
    b.property("shift", [](py::object self) {
        py::object window = self.attr("_window"), input_shift = self.attr("_factor").attr("shift");
        py::object less_one = window_arithmetic(PyNumber_Subtract(window.ptr(), py::int_(1).ptr()),
                                                self.attr("_func"), window);
        return less_one + input_shift;
    });
    b.method("__repr__", [](py::object self) {
        return py::str("{}({!r}, {})").format(self.attr("_func").attr("__name__"), self.attr("_factor"), self.attr("_window"));
    });
    return b.finish();
}

void combined_init(py::handle self, py::handle func, py::handle window, py::handle* inputs, Py_ssize_t count) {
    for (Py_ssize_t i = 0; i < count; ++i) {
        arguments::refuse_bool(inputs[i], "CombinedRollingWindowFactor", "an input", "a factor");
        bare_assert(is_factor(inputs[i]));
    }
    py::list shifts;
    for (Py_ssize_t i = 0; i < count; ++i) shifts.append(inputs[i].attr("shift"));
    py::object max_shift = py::reinterpret_borrow<py::object>(builtin_max)(shifts);  // no inputs: max()'s ValueError
    self.attr("_func") = func;
    py::object plain_window = arguments::plain_integer(window);
    self.attr("_window") = plain_window;
    py::list factors;
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::handle f = inputs[i];
        // each input's shift is read afresh: for the test and again for the count
        if (py::object(f.attr("shift")) < max_shift)
            factors.append(py::reinterpret_borrow<py::object>(InterfaceTypes::get().ShiftedFactor)(
                f, max_shift - py::object(f.attr("shift"))));
        else
            factors.append(f);
    }
    self.attr("_factors") = factors;
    // host arithmetic: any window type that takes part in it (the window alone first, so that one
    // that cannot is named)
    window_arithmetic(PyNumber_Subtract(plain_window.ptr(), py::int_(1).ptr()), func, plain_window);
    self.attr("_shift") = (max_shift + plain_window) - py::int_(1);
}

py::object build_combined_class(py::module_& m) {
    ClassBuilder b(m, "CombinedRollingWindowFactor", bases_of(InterfaceTypes::get().AbstractFactor), kCombinedDoc);
    b.read_only_attributes();
    // func and window by position or by name, the inputs by position.
    b.init("self, func, window, *args", [](py::object self, py::object func, py::object window, py::tuple args) {
        std::vector<py::handle> inputs(args.begin(), args.end());
        combined_init(self, func, window, inputs.data(), static_cast<Py_ssize_t>(inputs.size()));
    });
    b.property("expr", [](py::object self) {
        return g_exprs.get(self, [&] {
            py::list factors = self.attr("_factors");
            py::tuple args(factors.size() + 1);
            args[0] = self.attr("_window");
            for (size_t i = 0; i < factors.size(); ++i) args[i + 1] = factors[i].attr("expr");
            return expr_call(self.attr("_func"), args);
        });
    });
    b.property("shift", [](py::object self) { return self.attr("_shift"); });
    // The inputs' dependencies, each object once, in the order first met (a new list each read).
    b.property("dependencies", [](py::object self) {
        py::tuple deps = g_dependencies.get(self, [&] {
            DistinctMembers all;
            for (auto f : py::list(self.attr("_factors"))) all.add_all(f.attr("dependencies"));
            return all.tuple();
        });
        return py::list(deps);
    });
    b.method("__repr__", [](py::object self) {
        std::string out = py::str(self.attr("_func").attr("__name__")).cast<std::string>() + "(";
        bool first = true;
        for (auto f : py::list(self.attr("_factors"))) {
            if (!first) out += ", ";
            out += repr_of(f);
            first = false;
        }
        return out + ")";
    });
    return b.finish();
}

// ---------------------------------------------------------------------------------------------
// Operators: name, kernel, parameters, docstring

std::string operator_doc(const char* title, std::vector<const char*> params, const char* see_also,
                         const char* returns) {
    std::string doc = std::string(title) + "\n\nParameters\n----------\n";
    for (const char* p : params) doc += std::string(p) + "\n";
    if (see_also) doc += std::string("\nSee also\n--------\n") + see_also + "\n";
    doc += std::string("\nReturns\n-------\n") + returns + "\n";
    return doc;
}

constexpr const char* kFactorParam = "factor : zorbel.interface.AbstractFactor";
constexpr const char* kWindowParam = "window : int";
constexpr const char* kReturnsRolling = "zorbel.rolling.RollingWindowFactor";
constexpr const char* kReturnsCombined = "zorbel.rolling.CombinedRollingWindowFactor";

struct OneInputOperator {
    const char* name;
    const char* kernel;
    const char* window_param;  // keyword name of the window
    const char* title;
    const char* see_also;
};

// In module order (each right after its kernel, see init).
const OneInputOperator kOneInputOperators[] = {
    {"COUNT", "count", "window", "滑动真值计数", nullptr},
    {"TS_RANK", "ts_rank", "window", "滑动排序（在时间序列上）", nullptr},
    {"PRODUCT", "product", "window", "滑动乘积", nullptr},
    {"TS_ZSCORE", "zscore", "window", "滑动z分数", nullptr},
    {"TS_SKEW", "skew", "window", "滑动偏度", nullptr},
    {"TS_KURT", "kurt", "window", "滑动峰度", nullptr},
    {"AVEDEV", "avedev", "window", "滑动平均绝对离差", nullptr},
    {"TS_ARGMAX", "ts_argmax", "n", "滑动最大值索引", "TS_ARGMIN: vice versa"},
    {"TS_ARGMIN", "ts_argmin", "n", "滑动最小值索引", "TS_ARGMAX: vice versa"},
    {"MA", "ma", "window", "简单移动平均", nullptr},
    {"EMA", "ema", "window", "指数移动平均 (平滑系数=2)", nullptr},
    {"WMA", "wma", "window", "加权移动平均", nullptr},
    {"STD", "std", "window", "移动标准差", nullptr},
    {"VAR", "var", "window", "移动方差", nullptr},
    {"SLOPE", "slope", "window", "滑动线性拟合斜率", nullptr},
    {"SUM", "sum", "window", "滑动求和", nullptr},
    {"TS_MIN", "ts_min", "window", "滑动最小值", nullptr},
    {"TS_MAX", "ts_max", "window", "滑动最大值", nullptr},
};

struct TwoInputOperator {
    const char* name;
    const char* kernel;
    const char* p1;
    const char* p2;
    bool swap;  // TS_REGRESSION(Y, X, window) hands X first
    const char* title;
};

const TwoInputOperator kTwoInputOperators[] = {
    {"COVARIANCE", "covariance", "a", "b", false, "滑动协方差"},
    {"TS_REGRESSION", "regression", "Y", "X", true, "滑动拟合回归"},
    {"CORRELATION", "correlation", "a", "b", false, "滑动皮尔逊相关系数"},
};

const char* const kAll[] = {
    "COUNT", "TS_RANK", "EVERY", "PRODUCT", "COV", "COVARIANCE", "TS_REGRESSION", "TS_ZSCORE",
    "TS_SKEW", "TS_KURT", "AVEDEV", "TS_ARGMAX", "TS_ARGMIN", "CORR", "CORRELATION", "MA",
    "EMA", "WMA", "SMA", "STD", "STDDEV", "VAR", "DECAY_LINEAR", "SLOPE", "SUM",
    "TS_MIN", "TS_MAX", "HHV", "LLV",
};

// Kernels and operators are plain CPython functions (common/fastcall.hpp): parameters by position
// or by name, CPython's own messages for a wrong count, an unknown keyword or a repeated argument.
// One instance per table row; the adders are looked up by name, so init keeps the module order.

py::object arg(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

using Adder = py::object (*)(py::module_&, const char*);

template <std::size_t I>
Signature one_kernel_sig{kOneInputKernels[I].name, {kOneInputKernels[I].p1, kOneInputKernels[I].p2}};
template <std::size_t I>
py::object one_kernel(const py::handle* a) {
    return kOneInputKernels[I].fn(arg(a[0]), arg(a[1]));
}

template <std::size_t I>
Signature two_kernel_sig{kTwoInputKernels[I].name, {"window", kTwoInputKernels[I].p2, kTwoInputKernels[I].p3}};
template <std::size_t I>
py::object two_kernel(const py::handle* a) {
    return kTwoInputKernels[I].fn(arg(a[0]), arg(a[1]), arg(a[2]));
}

py::handle one_op_kernels[std::size(kOneInputOperators)];
template <std::size_t I>
Signature one_op_sig{kOneInputOperators[I].name, {"factor", kOneInputOperators[I].window_param}};
template <std::size_t I>
py::object one_op(const py::handle* a) {
    arguments::refuse_bool(a[0], kOneInputOperators[I].name, "factor", "a factor");
    return arg(rolling_class)(one_op_kernels[I], a[1], a[0]);
}

py::handle two_op_kernels[std::size(kTwoInputOperators)];
template <std::size_t I>
Signature two_op_sig{kTwoInputOperators[I].name, {kTwoInputOperators[I].p1, kTwoInputOperators[I].p2, "window"}};
template <std::size_t I>
py::object two_op(const py::handle* a) {
    arguments::refuse_bool(a[0], kTwoInputOperators[I].name, kTwoInputOperators[I].p1, "a factor");
    arguments::refuse_bool(a[1], kTwoInputOperators[I].name, kTwoInputOperators[I].p2, "a factor");
    py::object cls = arg(combined_class);
    py::handle kernel = two_op_kernels[I];
    return kTwoInputOperators[I].swap ? cls(kernel, a[2], a[1], a[0]) : cls(kernel, a[2], a[0], a[1]);
}

template <std::size_t... I>
std::array<Adder, sizeof...(I)> one_kernel_adders(std::index_sequence<I...>) {
    return {{&add_function<one_kernel_sig<I>, one_kernel<I>>...}};
}
template <std::size_t... I>
std::array<Adder, sizeof...(I)> two_kernel_adders(std::index_sequence<I...>) {
    return {{&add_function<two_kernel_sig<I>, two_kernel<I>>...}};
}
template <std::size_t... I>
std::array<Adder, sizeof...(I)> one_op_adders(std::index_sequence<I...>) {
    return {{&add_function<one_op_sig<I>, one_op<I>>...}};
}
template <std::size_t... I>
std::array<Adder, sizeof...(I)> two_op_adders(std::index_sequence<I...>) {
    return {{&add_function<two_op_sig<I>, two_op<I>>...}};
}

template <class Row>
std::size_t row_index(const Row* rows, std::size_t n, const char* name) {
    for (std::size_t i = 0; i < n; ++i)
        if (std::string(rows[i].name) == name) return i;
    return n;
}

// A docstring kept for the life of the module (a PyMethodDef points at it).
const char* kept(std::string text) { return (new std::string(std::move(text)))->c_str(); }

void def_kernel(py::module_& m, const char* name) {
    const std::size_t i = row_index(kOneInputKernels, std::size(kOneInputKernels), name);
    if (i < std::size(kOneInputKernels)) {
        one_kernel_adders(std::make_index_sequence<std::size(kOneInputKernels)>())[i](m, nullptr);
        return;
    }
    const std::size_t j = row_index(kTwoInputKernels, std::size(kTwoInputKernels), name);
    if (j == std::size(kTwoInputKernels)) throw std::logic_error(std::string("no kernel ") + name);
    two_kernel_adders(std::make_index_sequence<std::size(kTwoInputKernels)>())[j](m, nullptr);
}

void def_one_input_operator(py::module_& m, const char* name) {
    const std::size_t i = row_index(kOneInputOperators, std::size(kOneInputOperators), name);
    if (i == std::size(kOneInputOperators)) throw std::logic_error(std::string("no operator ") + name);
    const auto& op = kOneInputOperators[i];
    one_op_kernels[i] = keep(m.attr(op.kernel));
    one_op_adders(std::make_index_sequence<std::size(kOneInputOperators)>())[i](
        m, kept(operator_doc(op.title, {kFactorParam, kWindowParam}, op.see_also, kReturnsRolling)));
}

void def_two_input_operator(py::module_& m, const char* name) {
    const std::size_t i = row_index(kTwoInputOperators, std::size(kTwoInputOperators), name);
    if (i == std::size(kTwoInputOperators)) throw std::logic_error(std::string("no operator ") + name);
    const auto& op = kTwoInputOperators[i];
    two_op_kernels[i] = keep(m.attr(op.kernel));
    const std::string p1 = std::string(op.p1) + " : zorbel.interface.AbstractFactor";
    const std::string p2 = std::string(op.p2) + " : zorbel.interface.AbstractFactor";
    two_op_adders(std::make_index_sequence<std::size(kTwoInputOperators)>())[i](
        m, kept(operator_doc(op.title, {p1.c_str(), p2.c_str(), kWindowParam}, nullptr, kReturnsCombined)));
}

py::object window_arithmetic(PyObject* result, py::handle func, py::handle window) {
    if (result) return py::reinterpret_steal<py::object>(result);
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    py::error_already_set cause;  // the arithmetic's own error, kept as the cause
    std::string op, param = "window";
    for (std::size_t i = 0; i < std::size(kOneInputOperators); ++i)
        if (one_op_kernels[i].is(func)) {
            op = kOneInputOperators[i].name;
            param = kOneInputOperators[i].window_param;
        }
    for (std::size_t i = 0; i < std::size(kTwoInputOperators); ++i)
        if (two_op_kernels[i].is(func)) op = kTwoInputOperators[i].name;
    if (op.empty()) {  // a kernel of the caller's: its own name
        py::object name = py::getattr(func, "__name__", py::none());
        op = name.is_none() ? type_name(func) : short_text(name);
    }
    py::raise_from(cause, PyExc_TypeError,
                   (op + ": " + param + " must be an integer, got " + arguments::described(window)).c_str());
    throw py::error_already_set();
}

py::handle every_count;  // COUNT
py::handle every_equal;  // numpy's equal

// EVERY's window is also an operand of its comparison node: one that is no number there (a bool, a
// complex number, text, None) is refused now, naming EVERY.
Signature every_sig{"EVERY", {"factor", "window"}};
py::object every(const py::handle* a) {
    arguments::refuse_bool(a[0], "EVERY", "factor", "a factor");
    py::handle window = a[1];
    if (arguments::is_bool(window) || arguments::is_complex(window) ||
        !PyNumber_Check(window.ptr()))
        throw py::type_error("EVERY: window must be an integer, got " + arguments::described(window));
    return arg(InterfaceTypes::get().BinaryCombinedFactor)(every_equal, arg(every_count)(a[0], a[1]), a[1]);
}

void alias(py::module_& m, const char* name, const char* target) { m.attr(name) = m.attr(target); }

}  // namespace
}  // namespace zorbel

PYBIND11_MODULE(rolling, m) {
    using namespace zorbel;
    py::options options;
    options.disable_function_signatures();

    m.attr("chain") = py::module_::import("itertools").attr("chain");
    py::module_ np = py::module_::import("numpy");
    m.attr("np") = np;
    np_asarray = keep(np.attr("asarray"));
    np_array = keep(np.attr("array"));
    builtin_max = builtins_attr("max");
    InterfaceTypes& t = InterfaceTypes::get();
    m.attr("AbstractFactor") = t.AbstractFactor;
    m.attr("ShiftedFactor") = t.ShiftedFactor;
    m.attr("BinaryCombinedFactor") = t.BinaryCombinedFactor;
    m.attr("rolling_window") = py::module_::import("zorbel.utils").attr("rolling_window");
    rolling_window_fn = keep(m.attr("rolling_window"));

    py::list all;
    for (const char* name : kAll) all.append(name);
    m.attr("__all__") = all;

    rolling_class = build_rolling_class(m).release();

    def_kernel(m, "count");
    def_one_input_operator(m, "COUNT");
    def_kernel(m, "ts_rank");
    def_one_input_operator(m, "TS_RANK");
    every_count = keep(m.attr("COUNT"));
    every_equal = keep(np.attr("equal"));
    add_function<every_sig, every>(
        m, kept(operator_doc("滑动计数全部为真", {kFactorParam, kWindowParam}, nullptr, "zorbel.interface.BinaryCombinedFactor")));
    def_kernel(m, "product");
    def_one_input_operator(m, "PRODUCT");

    combined_class = build_combined_class(m).release();

    def_kernel(m, "covariance");
    def_two_input_operator(m, "COVARIANCE");
    alias(m, "COV", "COVARIANCE");
    def_kernel(m, "regression");
    def_two_input_operator(m, "TS_REGRESSION");
    for (const char* k : {"zscore", "skew", "kurt", "avedev", "ts_argmax", "ts_argmin"}) {
        def_kernel(m, k);
        for (const auto& op : kOneInputOperators)
            if (std::string(op.kernel) == k) def_one_input_operator(m, op.name);
    }
    def_kernel(m, "correlation");
    def_two_input_operator(m, "CORRELATION");
    alias(m, "CORR", "CORRELATION");
    def_kernel(m, "ma");
    def_one_input_operator(m, "MA");
    alias(m, "SMA", "MA");
    def_kernel(m, "ema");
    def_one_input_operator(m, "EMA");
    def_kernel(m, "wma");
    def_one_input_operator(m, "WMA");
    alias(m, "DECAY_LINEAR", "WMA");
    def_kernel(m, "std");
    def_one_input_operator(m, "STD");
    alias(m, "STDDEV", "STD");
    for (const char* k : {"var", "slope", "sum", "ts_min", "ts_max"}) {
        def_kernel(m, k);
        for (const auto& op : kOneInputOperators)
            if (std::string(op.kernel) == k) def_one_input_operator(m, op.name);
    }
    alias(m, "HHV", "TS_MAX");
    alias(m, "LLV", "TS_MIN");
}
