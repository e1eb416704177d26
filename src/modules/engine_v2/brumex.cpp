// zorbel.engine_v2.brumex: the entry of the execution engine and the evaluation of an expression.
//
// execute_factor answers a plain non-price field leaf with one data-client request; every other
// factor goes through an execution context (ThreadingVantry): the look-back is widened for
// shifted or DMA expressions, an end date from the latest trading day on becomes that day (or the
// day before it, when the latest has no market volumes yet: ensure_end_date), the
// cross-sectional and fixed factors the expression depends on are computed first, and then the
// expression is evaluated stock by stock on each stock's traded days and laid into a
// column-major date-by-stock array (src/core/engine.hpp places each stock series, bounds checked):
// by a plan in compiled code across worker threads when the context is a ThreadingVantry that
// reads its own tables (see "the plan road" below), node by node through the interpreter otherwise.
#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/arguments.hpp"
#include "common/factor.hpp"
#include "common/pyclass.hpp"
#include "common/engine.hpp"
#include "core/engine.hpp"
#include "core/parallel.hpp"
#include "core/plan.hpp"

namespace zorbel {
namespace {

namespace eng = zorbel::engine;
using namespace zorbel::engine_common;

struct State {
    py::handle np, pd, numbers_Real, numbers_Integral, warnings, wexmoor;
    py::handle LeafFactor, CrossSectionalFactor, FixedFactor, _Factor;
    py::handle get_leaves, use_dma, is_cross_sectional;
    py::handle PRICING_FACTORS, ThreadingVantry, ZorbelDataUnavailable, ZorbelUserException;
    py::handle terminal_types;  // (LeafFactor, CrossSectionalFactor, FixedFactor)
    py::handle numpy_generic, numpy_reals, DataFrame;
    py::handle pandas_objects;  // (Series, DataFrame)
};
State S;

py::object client(const char* name) { return S.wexmoor.attr(name); }

bool is_real(py::handle x) {
    if (PyFloat_CheckExact(x.ptr()) || PyLong_CheckExact(x.ptr())) return true;
    return isinstance_of(x, S.numbers_Real);
}

// An integer shift counts a factor's leading traded days without a value. Any other shift (a
// window of 2.5 or NaN makes one) counts nothing: the look-back is not widened for it and every
// stock is evaluated, so that the kernel that meets the window refuses it with its own error.
bool counts_days(py::handle shift) { return isinstance_of(shift, S.numbers_Integral); }

// ---------------------------------------------------------------- values a user's callable receives
//
// A node that several parents share (one object, reached along several paths) is evaluated once a
// stock, and its value is handed to every parent.  The package's kernels never change what they
// are given, and take it as it is.  A user's callable may change its argument in place (def
// bump(s): s += 1.0; return s): so that every parent sees what it would see if each shared node
// were rebuilt as its own object, a callable that is not the package's own gets its own copy of a
// value that something else also reads: the value of a node read at more than one place, or what
// the lag, alignment, float and fill kernels give back of such a value (a view of it, or the value
// itself).  A value nothing else reads is handed over as it is.

// The package's kernels, numpy.where and numpy's own ufuncs called with their inputs only.
bool leaves_arguments_alone(py::handle func, std::size_t nargs);

// The kernels whose result may be their input itself or a view of it.
bool may_return_its_input(py::handle func);

// A copy of an array or a pandas object, for a callable to change; anything else as it is.
py::object own_copy(py::handle value) {
    if (py::isinstance<py::array>(value) || isinstance_of(value, S.pandas_objects)) return value.attr("copy")();
    return py::reinterpret_borrow<py::object>(value);
}

// Which expr objects of one expression hold a value that something else also reads (above).  Found
// when a user's callable is first met, so that an expression of the package's kernels alone never
// looks; walked without recursion.
class Sharing {
public:
    explicit Sharing(py::handle root) : root_(py::reinterpret_borrow<py::object>(root)) {}

    bool shared(py::handle expr) {
        if (!built_) build();
        return every_ || shared_.count(expr.ptr()) > 0;
    }

private:
    py::object root_;
    bool built_ = false;
    bool every_ = false;  // arguments the walk cannot read in advance (not a tuple or a list)
    std::unordered_set<PyObject*> shared_;

    void build();
};

// ---------------------------------------------------------------- expression evaluation

// One stock's values of the nodes evaluated so far, by the identity of their expr (an ExprCall
// tuple, or a terminal factor): a node that the expression reaches along several paths is one
// object (its parents share its expr tuple), evaluated once.  The keys are kept alive with the
// values, so no address is reused while the evaluation runs.
class Evaluated {
public:
    explicit Evaluated(Sharing& s) : sharing(s) {}
    Sharing& sharing;

    PyObject* find(py::handle expr) const {
        auto it = values_.find(expr.ptr());
        return it == values_.end() ? nullptr : it->second.second.ptr();
    }
    void keep(py::handle expr, py::object value) {
        values_.emplace(expr.ptr(), std::make_pair(py::reinterpret_borrow<py::object>(expr), std::move(value)));
    }

private:
    std::unordered_map<PyObject*, std::pair<py::object, py::object>> values_;
};

py::object exec_expr(py::handle expr, py::handle order_book_id, py::handle vantry, Evaluated& done);

py::object call_expr(py::handle expr, py::handle order_book_id, py::handle vantry, Evaluated& done) {
    // An ExprCall: (func, args), args evaluated left to right, each depth first.
    RecursionGuard guard;
    py::object func, args;
    {
        py::iterator it = py::iter(expr);
        py::list items;
        for (; it != py::iterator::sentinel(); ++it) items.append(*it);
        if (items.size() != 2) {
            PyErr_SetString(PyExc_ValueError,
                            items.size() > 2 ? "too many values to unpack (expected 2)"
                                             : ("not enough values to unpack (expected 2, got " +
                                                std::to_string(items.size()) + ")")
                                                   .c_str());
            throw py::error_already_set();
        }
        func = items[0];
        args = items[1];
    }
    py::tuple exprs = steal(PySequence_Tuple(args.ptr()));
    const std::size_t n = exprs.size();
    py::tuple values(n);
    for (std::size_t j = 0; j < n; ++j) values[j] = exec_expr(exprs[j], order_book_id, vantry, done);
    if (!leaves_arguments_alone(func, n))
        for (std::size_t j = 0; j < n; ++j)
            if (done.sharing.shared(exprs[j])) values[j] = own_copy(values[j]);
    return func(*values);
}

py::object exec_expr(py::handle expr, py::handle order_book_id, py::handle vantry, Evaluated& done) {
    const bool exact_tuple = PyTuple_CheckExact(expr.ptr());
    bool terminal = false;
    if (!exact_tuple) {
        if (is_real(expr)) return py::reinterpret_borrow<py::object>(expr);
        terminal = isinstance_of(expr, S.terminal_types);
        if (!terminal && !PyTuple_Check(expr.ptr())) return py::reinterpret_borrow<py::object>(expr);
    }
    if (PyObject* value = done.find(expr)) return py::reinterpret_borrow<py::object>(value);
    py::object value = terminal ? py::object(vantry.attr("get_factor_value")(expr, order_book_id))
                                : call_expr(expr, order_book_id, vantry, done);
    done.keep(expr, value);
    return value;
}

py::object exec_expr(py::handle expr, py::handle order_book_id, py::handle vantry, Sharing& sharing) {
    Evaluated done(sharing);
    return exec_expr(expr, order_book_id, vantry, done);
}

// One stock's traded days: the day mask's true positions.
std::vector<std::int64_t> traded_days(py::handle mask) {
    py::array_t<bool, py::array::c_style | py::array::forcecast> m(py::reinterpret_borrow<py::object>(mask));
    if (m.ndim() != 1) throw py::value_error("a day mask is one-dimensional");
    std::vector<std::int64_t> idx;
    eng::traded_day_index(m.data(), static_cast<std::size_t>(m.size()), idx);
    return idx;
}

// Lays one stock's evaluated value into its column: a number fills every day, a series the
// stock's last traded days.  A series that does not fit raises ValueError naming the factor.
void lay_out(py::handle value, double* column, std::size_t nrows, const std::vector<std::int64_t>& days,
             py::handle factor, py::handle order_book_id) {
    if (is_real(value)) {
        eng::fill_column(column, nrows, py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>());
        return;
    }
    // Complex values, dates and durations would be cast to their real parts or epoch counts.
    py::object values = py::isinstance<py::array>(value) ? py::reinterpret_borrow<py::object>(value)
                                                          : S.np.attr("asarray")(value);
    const char kind = py::reinterpret_borrow<py::array>(values).dtype().kind();
    if (kind == 'c' || kind == 'M' || kind == 'm')
        throw py::type_error("factor " + label_of(factor) + " gives " + str_of(values.attr("dtype")) + " values for " +
                             short_text(order_book_id) + "; factor values are real numbers");
    // numpy's own error for a value that is no array of numbers.
    py::array_t<double, py::array::forcecast> arr(values);
    try {
        eng::check_series(static_cast<int>(arr.ndim()), arr.ndim() == 1 ? static_cast<std::size_t>(arr.shape(0)) : 0,
                          days.size());
        if (arr.strides(0) % static_cast<py::ssize_t>(sizeof(double)) != 0)
            arr = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(arr);
        eng::place_series(column, nrows, days.data(), days.size(), arr.data(), static_cast<std::size_t>(arr.shape(0)),
                          arr.strides(0) / static_cast<py::ssize_t>(sizeof(double)));
    } catch (const eng::SeriesPlacementError& e) {
        throw py::value_error("factor " + label_of(factor) + " " + e.what() + " of " + short_text(order_book_id));
    }
}

// ---------------------------------------------------------------- the plan road
//
// On a ThreadingVantry whose reads are its own, an expression is turned once per call into a plan
// (src/core/plan.hpp) and evaluated stock by stock in compiled code: the package's kernels and the
// numpy ufuncs the nodes hold run without a Python call, stocks spread over worker threads that
// never take the interpreter lock. The plan is built in one walk that visits each distinct node
// (each expr object) once, and a node the expression reaches several times (the same object, or
// equal function and equal operands) is computed once per stock. What the plan does not know
// (another callable, arguments it cannot read in advance, a terminal that is not a float table) is
// evaluated through the interpreter, stock after stock on the caller's thread; a plan that cannot
// be made at all leaves the call to the road above.
//
// The results, errors and warnings are the interpreter road's: numpy's own loops compute the ufunc
// nodes; floating-point flags numpy would report, and the kernels' own warnings, are recorded per
// stock and replayed on the caller's thread in stock order, each at its place in the expression's
// evaluation order (once per expr object, as the interpreter road evaluates each object once; an
// equal-looking copy is evaluated again there and replays again here), with the numpy error
// settings of the call; the first stock (in the requested order) whose evaluation fails raises what
// the interpreter road raises for it. A stock whose outcome only numpy or the interpreter can tell
// is evaluated again through the interpreter road.

namespace pl = zorbel::plan;

struct Known {
    py::handle ufunc_type, where, ref, shift, as_float, cross, fillna_value, fillna_mean, fillna_forward, dma,
        dma_array, asarray, ones_bool, zeros_bool, empty, geterr, errstate, power;
    py::handle numpy_ufuncs;  // the ufuncs numpy itself defines (a set)
    std::vector<std::pair<py::handle, pl::WindowFn>> windows;
    std::vector<std::pair<py::handle, pl::Window2Fn>> windows2;
    std::unordered_set<PyObject*> kernels;  // the package's element and window kernels, and numpy.where
    std::unordered_set<PyObject*> passing;  // those of them that may give back their input or a view of it
    std::unordered_set<PyObject*> cross_sectional_kernels;
    py::handle unary_cross_sectional, combined_cross_sectional, partial;
};
Known K;

void import_known() {
    py::module_ np = py::module_::import("numpy");
    K.ufunc_type = keep(np.attr("ufunc"));
    K.where = keep(np.attr("where"));
    K.asarray = keep(np.attr("asarray"));
    K.empty = keep(np.attr("empty"));
    K.geterr = keep(np.attr("geterr"));
    K.errstate = keep(np.attr("errstate"));
    K.power = keep(np.attr("power"));
    // numpy's own ufuncs, whose loops for bool, int64 and float64 operands have been audited: the
    // only one that reports a failure through the Python error indicator is the signed integer
    // power (a guard checks its exponents). A ufunc of another library (scipy.special's report
    // their errors through Python when asked to) is left to the interpreter.
    py::set own;
    auto collect = [&](py::handle module) {
        for (auto item : module.attr("__dict__").attr("values")())
            if (isinstance_of(item, K.ufunc_type)) own.add(item);
    };
    collect(np);
    try {
        collect(py::module_::import("numpy._core.umath"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    K.numpy_ufuncs = keep(own);
    K.ones_bool = keep(np.attr("ones")(1, py::arg("dtype") = "bool"));
    K.zeros_bool = keep(np.attr("zeros")(1, py::arg("dtype") = "bool"));
    py::module_ rolling = py::module_::import("zorbel.rolling");
    const std::pair<const char*, pl::WindowFn> one[] = {
        {"count", pl::WindowFn::Count},     {"ts_rank", pl::WindowFn::TsRank}, {"product", pl::WindowFn::Product},
        {"zscore", pl::WindowFn::Zscore},   {"skew", pl::WindowFn::Skew},      {"kurt", pl::WindowFn::Kurt},
        {"avedev", pl::WindowFn::Avedev},   {"ts_argmax", pl::WindowFn::TsArgmax},
        {"ts_argmin", pl::WindowFn::TsArgmin}, {"ma", pl::WindowFn::Ma},       {"ema", pl::WindowFn::Ema},
        {"wma", pl::WindowFn::Wma},         {"std", pl::WindowFn::Std},        {"var", pl::WindowFn::Var},
        {"slope", pl::WindowFn::Slope},     {"sum", pl::WindowFn::Sum},        {"ts_min", pl::WindowFn::TsMin},
        {"ts_max", pl::WindowFn::TsMax}};
    for (const auto& [name, fn] : one) K.windows.emplace_back(keep(rolling.attr(name)), fn);
    const std::pair<const char*, pl::Window2Fn> two[] = {{"covariance", pl::Window2Fn::Covariance},
                                                         {"regression", pl::Window2Fn::Regression},
                                                         {"correlation", pl::Window2Fn::Correlation}};
    for (const auto& [name, fn] : two) K.windows2.emplace_back(keep(rolling.attr(name)), fn);
    py::module_ func = py::module_::import("zorbel.func");
    K.ref = keep(func.attr("RefFactor").attr("_ref"));
    K.as_float = keep(func.attr("as_float"));
    K.cross = keep(func.attr("cross"));
    K.fillna_value = keep(func.attr("fillna_value"));
    K.fillna_mean = keep(func.attr("fillna_mean"));
    K.fillna_forward = keep(func.attr("fillna_forward"));
    py::module_ tuvel = py::module_::import("zorbel._tuvel");
    K.dma = keep(tuvel.attr("dma"));
    K.dma_array = keep(tuvel.attr("dma_array"));
    K.shift = keep(py::module_::import("zorbel.interface").attr("shift"));

    for (const auto& w : K.windows) K.kernels.insert(w.first.ptr());
    for (const auto& w : K.windows2) K.kernels.insert(w.first.ptr());
    for (py::handle k : {K.where, K.ref, K.shift, K.as_float, K.cross, K.fillna_value, K.fillna_mean, K.fillna_forward,
                         K.dma, K.dma_array})
        K.kernels.insert(k.ptr());
    for (py::handle k : {K.ref, K.shift, K.as_float, K.fillna_mean, K.fillna_forward}) K.passing.insert(k.ptr());
    py::module_ cs = py::module_::import("zorbel.cross_sectional");
    for (const char* name : {"rank", "scale", "demean", "zscore", "quantile", "top", "bottom", "industry_neutralize",
                             "regression", "fillna"})
        K.cross_sectional_kernels.insert(keep(cs.attr(name)).ptr());
    K.unary_cross_sectional = keep(cs.attr("UnaryCrossSectionalFactor"));
    K.combined_cross_sectional = keep(cs.attr("CombinedCrossSectionalFactor"));
    K.partial = keep(py::module_::import("functools").attr("partial"));
}

bool leaves_arguments_alone(py::handle func, std::size_t nargs) {
    if (K.kernels.count(func.ptr())) return true;
    if (!isinstance_of(func, K.ufunc_type) || !contains(K.numpy_ufuncs, func)) return false;
    return py::int_(func.attr("nin")).cast<std::size_t>() == nargs;  // an output argument is written
}

bool may_return_its_input(py::handle func) { return K.passing.count(func.ptr()) > 0; }

// A cross-sectional factor whose execute is the package's own over one of its kernels (which leave
// their frames alone).
bool package_kernel_node(py::handle factor) {
    py::handle type = py::type::handle_of(factor);
    if (!type.is(K.unary_cross_sectional) && !type.is(K.combined_cross_sectional)) return false;
    py::object func = py::getattr(factor, "_func", py::none());
    if (isinstance_of(func, K.partial)) func = func.attr("func");
    return K.cross_sectional_kernels.count(func.ptr()) > 0;
}

void Sharing::build() {
    built_ = true;
    auto is_node = [](PyObject* e) {
        if (PyTuple_Check(e)) return true;
        if (is_real(e)) return false;
        return isinstance_of(e, S.terminal_types);
    };
    // An ExprCall's arguments (a borrowed tuple or list), or nullptr.
    auto arguments_of = [this](PyObject* e) -> PyObject* {
        if (!PyTuple_Check(e) || PyTuple_GET_SIZE(e) != 2) return nullptr;
        PyObject* args = PyTuple_GET_ITEM(e, 1);
        if (PyTuple_Check(args) || PyList_Check(args)) return args;
        every_ = true;
        return nullptr;
    };
    // The distinct nodes, each after its arguments (a node met again below one of its own arguments,
    // a cycle, is left where it was met), and how many argument places of distinct nodes read each.
    std::unordered_map<PyObject*, int> uses;
    std::unordered_set<PyObject*> expanded;
    std::vector<PyObject*> order;
    std::vector<std::pair<PyObject*, bool>> stack{{root_.ptr(), false}};
    while (!stack.empty()) {
        const auto [e, done] = stack.back();
        stack.pop_back();
        if (done) {
            order.push_back(e);
            continue;
        }
        if (!expanded.insert(e).second) continue;
        stack.push_back({e, true});
        PyObject* args = arguments_of(e);
        if (!args) continue;
        for (Py_ssize_t j = 0, n = PySequence_Fast_GET_SIZE(args); j < n; ++j) {
            PyObject* a = PySequence_Fast_GET_ITEM(args, j);
            if (!is_node(a)) continue;
            ++uses[a];
            if (!expanded.count(a)) stack.push_back({a, false});
        }
    }
    for (PyObject* e : order) {
        bool shared = uses[e] > 1;
        PyObject* args = shared ? nullptr : arguments_of(e);
        if (args && may_return_its_input(PyTuple_GET_ITEM(e, 0)))
            for (Py_ssize_t j = 0, n = PySequence_Fast_GET_SIZE(args); j < n && !shared; ++j)
                shared = shared_.count(PySequence_Fast_GET_ITEM(args, j)) > 0;
        if (shared) shared_.insert(e);
    }
}

// numpy's call information for one ufunc loop (the "numpy_1.24_ufunc_call_info" capsule of
// ufunc._resolve_dtypes_and_context / ufunc._get_strided_loop).
struct UfuncCallInfo {
    pl::Loop::Fn strided_loop;
    void* context;
    void* auxdata;
    unsigned char requires_pyapi;
    unsigned char no_floatingpoint_errors;
};
constexpr const char* kCallInfo = "numpy_1.24_ufunc_call_info";

struct Unplannable {};  // the road above evaluates the call

// numpy's error settings turned to "raise" while the plan tries a call on empty operands: a
// floating-point condition (an overflowing cast of a constant) raises instead of warning, so that
// building a plan never warns and the node is left to the interpreter, which warns where numpy does.
class RaisingErrstate {
public:
    RaisingErrstate() : cm_(py::reinterpret_borrow<py::object>(K.errstate)(py::arg("all") = "raise")) {
        cm_.attr("__enter__")();
    }
    ~RaisingErrstate() {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        PyObject* r = PyObject_CallMethod(cm_.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None);
        if (r) Py_DECREF(r);
        else PyErr_Clear();
        PyErr_Restore(type, value, trace);
    }
    RaisingErrstate(const RaisingErrstate&) = delete;
    RaisingErrstate& operator=(const RaisingErrstate&) = delete;

private:
    py::object cm_;
};

// What a value of the expression is, as the plan sees it before any stock is evaluated.
enum class Cat : std::uint8_t { Const, Object, Array, Dynamic };

struct Info {
    Cat cat = Cat::Object;
    pl::DType dtype = pl::DType::Float64;  // Array
    int node = -1;                         // Array, Dynamic: the plan node
    py::object obj;                        // Const, Object: the value; a call: its func; a read: the terminal
    std::vector<int> args;                 // a call: its arguments' infos
    bool read = false;                     // a terminal read through get_factor_value
};

std::optional<pl::DType> dtype_from(py::handle dtype) {
    const std::string s = str_of(dtype);
    if (s == "bool") return pl::DType::Bool;
    if (s == "int64") return pl::DType::Int64;
    if (s == "float64") return pl::DType::Float64;
    return std::nullopt;
}

const char* dtype_name(pl::DType t) {
    switch (t) {
        case pl::DType::Bool: return "bool";
        case pl::DType::Int64: return "int64";
        default: return "float64";
    }
}

bool widens(pl::DType from, pl::DType to) {
    return from == to || (from == pl::DType::Bool) || (from == pl::DType::Int64 && to == pl::DType::Float64);
}

// An operand constant from a 0-d numpy array of one of the plan's types.
bool constant_operand(py::handle value, pl::Operand& op) {
    py::array a = py::reinterpret_borrow<py::array>(value);
    auto t = dtype_from(a.dtype());
    if (!t || a.ndim() != 0) return false;
    switch (*t) {
        case pl::DType::Bool: op.set(*static_cast<const bool*>(a.data())); break;
        case pl::DType::Int64: op.set(*static_cast<const std::int64_t*>(a.data())); break;
        default: op.set(*static_cast<const double*>(a.data())); break;
    }
    return true;
}

class PlanBuilder {
public:
    PlanBuilder(py::handle vantry, const py::list& ids) : vantry_(vantry), ids_(ids) {
        ndays_ = vantry.attr("ndays").cast<std::size_t>();
        plan.nrows = ndays_;
        plan.volume = source_of(py::tuple(vantry.attr("_volume_reader")));
    }

    pl::Plan plan;
    std::vector<Info> infos;
    std::vector<int> occurrences;  // plan nodes in the interpreter road's order of evaluation: one entry
                                   // per expr object it evaluates (equal-looking copies repeat a node)
    py::list keep_alive;
    int root_info = -1;

    void build(py::handle expr) { root_info = walk(expr); }

    const Info& root() const { return infos[static_cast<std::size_t>(root_info)]; }
    bool has_python() const {
        for (const auto& n : plan.nodes)
            if (n.kind == pl::Kind::Python) return true;
        return false;
    }
    // Which infos hold a value that something else also reads (see Sharing): read at more than one
    // argument place of the plan, or given back by a kernel that may return its input.  Infos come
    // after their arguments' infos.
    std::vector<char> shared_values() const {
        std::vector<int> uses(infos.size());
        for (const Info& in : infos)
            for (int c : in.args) ++uses[static_cast<std::size_t>(c)];
        std::vector<char> shared(infos.size());
        for (std::size_t i = 0; i < infos.size(); ++i) {
            shared[i] = uses[i] > 1;
            if (!shared[i] && !infos[i].args.empty() && may_return_its_input(infos[i].obj))
                for (int c : infos[i].args) shared[i] = shared[i] || shared[static_cast<std::size_t>(c)];
        }
        return shared;
    }
    // A ufunc node's name, for numpy's messages.
    std::string name_of(int node) const { return names_.count(node) ? names_.at(node) : std::string(); }
    const Info& info_of_node(int node) const { return infos[static_cast<std::size_t>(node_info_[static_cast<std::size_t>(node)])]; }

private:
    py::handle vantry_;
    py::list ids_;
    std::size_t ndays_ = 0;
    py::dict calls_;      // (id(func), argument infos) -> info of a compiled call
    std::unordered_map<PyObject*, int> walked_;  // expr object (ExprCall or terminal) -> its info
    py::dict constants_;  // (type, value key) -> info
    std::vector<int> node_info_;
    std::map<int, std::string> names_;

    int add_info(Info info) {
        infos.push_back(std::move(info));
        return static_cast<int>(infos.size()) - 1;
    }

    int add_node(pl::Node node, Info info) {
        plan.nodes.push_back(std::move(node));
        const int k = static_cast<int>(plan.nodes.size()) - 1;
        info.node = k;
        const int i = add_info(std::move(info));
        node_info_.push_back(i);
        occurrences.push_back(k);
        return i;
    }

    // A stock's column of a reader (values, columns) over the run's days; (values, None): one
    // column for every stock.
    pl::Source source_of(const py::tuple& reader) {
        keep_alive.append(reader);
        py::object values = reader[0];
        pl::Source src;
        if (reader[1].is_none()) {
            auto a = py::reinterpret_borrow<py::array>(values);
            if (static_cast<std::size_t>(a.shape(0)) != ndays_) throw Unplannable{};
            src.row_step = a.strides(0) / static_cast<py::ssize_t>(sizeof(double));
            src.columns.assign(ids_.size(), static_cast<const double*>(a.data()));
            return src;
        }
        const Grid g = grid_of(values);
        if (g.nrows != ndays_) throw Unplannable{};
        src.row_step = g.row_step;
        py::dict columns = reader[1];
        src.columns.reserve(ids_.size());
        for (auto ob : ids_) {
            PyObject* col = dict_get(columns, ob);
            if (!col) {
                src.columns.push_back(nullptr);
                continue;
            }
            const auto j = py::reinterpret_borrow<py::int_>(col).cast<std::size_t>();
            if (j >= g.ncols) throw Unplannable{};
            src.columns.push_back(g.column(j));
        }
        return src;
    }

    int walk(py::handle expr) {
        RecursionGuard guard;
        if (PyTuple_CheckExact(expr.ptr())) return once(expr, &PlanBuilder::call);
        if (is_real(expr)) return constant(expr);
        if (isinstance_of(expr, S.terminal_types)) return once(expr, &PlanBuilder::terminal);
        if (!PyTuple_Check(expr.ptr())) {
            Info info;
            info.cat = Cat::Object;
            info.obj = py::reinterpret_borrow<py::object>(expr);
            return add_info(std::move(info));
        }
        return once(expr, &PlanBuilder::call);
    }

    // An expr object met again (a node shared by several parents) is the info made at its first
    // visit: the interpreter road evaluates it once, so it adds no occurrence either.
    int once(py::handle expr, int (PlanBuilder::*make)(py::handle)) {
        auto found = walked_.find(expr.ptr());
        if (found != walked_.end()) return found->second;
        const int i = (this->*make)(expr);
        keep_alive.append(expr);  // no address is reused while the plan lives
        walked_.emplace(expr.ptr(), i);
        return i;
    }

    int constant(py::handle c) {
        py::object key;
        if (PyFloat_CheckExact(c.ptr())) {
            double v = PyFloat_AS_DOUBLE(c.ptr());
            std::uint64_t bits;
            std::memcpy(&bits, &v, 8);
            key = py::make_tuple(py::type::of(c), py::int_(bits));
        } else if (PyLong_Check(c.ptr()) && (PyLong_CheckExact(c.ptr()) || PyBool_Check(c.ptr()))) {
            key = py::make_tuple(py::type::of(c), c);
        } else {
            key = py::make_tuple(py::type::of(c), py::int_(reinterpret_cast<std::uintptr_t>(c.ptr())));
            keep_alive.append(c);
        }
        if (PyObject* found = dict_get(constants_, key)) return py::reinterpret_borrow<py::int_>(found).cast<int>();
        Info info;
        info.cat = Cat::Const;
        info.obj = py::reinterpret_borrow<py::object>(c);
        const int i = add_info(std::move(info));
        constants_[key] = py::int_(i);
        return i;
    }

    // A terminal factor object, once (walk): its compiled read, or a read through the context.
    int terminal(py::handle t) {
        py::object reader = vantry_.attr("_table_of")(t);
        py::object shift = t.attr("shift");
        int overflow = 0;
        const long long skip = PyLong_CheckExact(shift.ptr()) ? PyLong_AsLongLongAndOverflow(shift.ptr(), &overflow) : -1;
        if (reader.is_none() || skip < 0 || overflow) {
            // Read through the context, as the interpreter road reads it.
            pl::Node node;
            node.kind = pl::Kind::Python;
            Info info;
            info.cat = Cat::Dynamic;
            info.read = true;
            info.obj = py::reinterpret_borrow<py::object>(t);
            return add_node(std::move(node), std::move(info));
        }
        pl::Node node;
        node.kind = pl::Kind::Read;
        node.param = skip;
        node.source = static_cast<int>(plan.sources.size());
        plan.sources.push_back(source_of(reader));
        Info info;
        info.cat = Cat::Array;
        info.obj = py::reinterpret_borrow<py::object>(t);
        return add_node(std::move(node), std::move(info));
    }

    int call(py::handle expr) {
        py::list items = new_list(expr);
        if (items.size() != 2) throw Unplannable{};
        py::object func = items[0], args = items[1];
        if (!PyTuple_Check(args.ptr()) && !PyList_Check(args.ptr())) throw Unplannable{};
        std::vector<int> children;
        for (auto a : py::list(new_list(args))) children.push_back(walk(a));

        py::tuple key(children.size() + 1);
        key[0] = py::int_(reinterpret_cast<std::uintptr_t>(func.ptr()));
        for (std::size_t j = 0; j < children.size(); ++j) key[j + 1] = py::int_(children[j]);
        if (PyObject* found = dict_get(calls_, key)) {
            const int i = py::reinterpret_borrow<py::int_>(found).cast<int>();
            occurrences.push_back(infos[static_cast<std::size_t>(i)].node);
            return i;
        }
        Info info;
        info.obj = func;
        info.args = children;
        pl::Node node;
        std::string name;
        if (compile(func, children, node, name)) {
            info.cat = Cat::Array;
            info.dtype = node.out;
            const int i = add_node(std::move(node), std::move(info));
            if (!name.empty()) names_[infos[static_cast<std::size_t>(i)].node] = name;
            keep_alive.append(func);
            calls_[key] = py::int_(i);
            return i;
        }
        // Through the interpreter, at each occurrence, as the interpreter road calls it.
        node = pl::Node();
        node.kind = pl::Kind::Python;
        info.cat = Cat::Dynamic;
        return add_node(std::move(node), std::move(info));
    }

    const Info& arg(const std::vector<int>& children, std::size_t j) const {
        return infos[static_cast<std::size_t>(children[j])];
    }

    static pl::Operand array_operand(const Info& in) {
        pl::Operand op;
        op.node = in.node;
        op.dtype = in.dtype;
        return op;
    }

    // A window as the rolling kernels take it (an integer that is no bool), if it fits.
    static bool window_of(const Info& in, std::int64_t& n) {
        if (in.cat != Cat::Const || PyBool_Check(in.obj.ptr()) || !PyIndex_Check(in.obj.ptr())) return false;
        py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(in.obj.ptr()));
        if (!idx) {
            PyErr_Clear();
            return false;
        }
        const Py_ssize_t v = PyLong_AsSsize_t(idx.ptr());
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        n = v;
        return true;
    }

    // A Python int (not a bool) that fits comfortably in int64.
    static bool small_int(const Info& in, std::int64_t& n) {
        if (in.cat != Cat::Const || !PyLong_CheckExact(in.obj.ptr())) return false;
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(in.obj.ptr(), &overflow);
        if (overflow || v > (1LL << 62) || v < -(1LL << 62)) return false;
        n = v;
        return true;
    }

    // fillna's counts: int_arg of the func module (any integer, saturated to int64).
    static bool count_of(const Info& in, std::int64_t& n) {
        if (in.cat != Cat::Const) return false;
        py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(in.obj.ptr()));
        if (!idx) {
            PyErr_Clear();
            return false;
        }
        n = saturated(idx);
        return true;
    }

    static bool real_of(const Info& in, double& v) {
        if (in.cat != Cat::Const) return false;
        v = PyFloat_AsDouble(in.obj.ptr());
        if (v == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return true;
    }

    bool compile(py::handle func, const std::vector<int>& ch, pl::Node& node, std::string& name) {
        const std::size_t n = ch.size();
        auto is_array = [&](std::size_t j) { return arg(ch, j).cat == Cat::Array; };
        auto dt = [&](std::size_t j) { return arg(ch, j).dtype; };
        for (const auto& [kernel, fn] : K.windows) {
            if (!func.is(kernel)) continue;
            std::int64_t w;
            if (n != 2 || !is_array(0) || !window_of(arg(ch, 1), w)) return false;
            node.kind = pl::Kind::Window;
            node.fn = static_cast<std::uint8_t>(fn);
            node.param = w;
            node.in = {array_operand(arg(ch, 0))};
            node.out = pl::window_out(fn, dt(0));
            return true;
        }
        for (const auto& [kernel, fn] : K.windows2) {
            if (!func.is(kernel)) continue;
            std::int64_t w;
            if (n != 3 || !window_of(arg(ch, 0), w) || !is_array(1) || !is_array(2)) return false;
            node.kind = pl::Kind::Window2;
            node.fn = static_cast<std::uint8_t>(fn);
            node.param = w;
            node.in = {array_operand(arg(ch, 1)), array_operand(arg(ch, 2))};
            node.out = pl::DType::Float64;
            return true;
        }
        std::int64_t count = 0;
        double real = 0.0;
        // A node of one array input (the first argument) with its parameters.
        auto unary = [&](pl::Kind kind, pl::DType out, std::int64_t param = 0, double value = 0.0) {
            node.kind = kind;
            node.in = {array_operand(arg(ch, 0))};
            node.out = out;
            node.param = param;
            node.real = value;
            return true;
        };
        const bool one_array = n >= 1 && is_array(0);
        if (func.is(K.ref) || func.is(K.shift)) {
            if (n != 2 || !one_array || !small_int(arg(ch, 1), count)) return false;
            if (func.is(K.shift) && count < 0) return false;  // the kernel refuses it
            return unary(func.is(K.ref) ? pl::Kind::Head : pl::Kind::Tail, dt(0), count);
        }
        if (func.is(K.as_float)) return n == 1 && one_array && unary(pl::Kind::AsFloat, pl::DType::Float64);
        if (func.is(K.cross)) return compile_cross(ch, node);
        if (func.is(K.fillna_value)) {
            if (n != 2 || !one_array || dt(0) != pl::DType::Float64 || !fill_value_of(arg(ch, 1), real)) return false;
            return unary(pl::Kind::FillValue, pl::DType::Float64, 0, real);
        }
        if (func.is(K.fillna_mean) || func.is(K.fillna_forward)) {
            if (n != 2 || !one_array || !count_of(arg(ch, 1), count)) return false;
            if (func.is(K.fillna_mean) && count < 1) return false;  // the kernel refuses it
            return unary(func.is(K.fillna_mean) ? pl::Kind::FillMean : pl::Kind::FillForward, dt(0), count);
        }
        if (func.is(K.dma)) {
            if (n != 2 || !one_array || dt(0) != pl::DType::Float64 || !real_of(arg(ch, 1), real)) return false;
            return unary(pl::Kind::Dma, pl::DType::Float64, 0, real);
        }
        if (func.is(K.dma_array)) {
            if (n != 2 || !is_array(0) || !is_array(1) || dt(0) != pl::DType::Float64 || dt(1) != pl::DType::Float64)
                return false;
            node.kind = pl::Kind::DmaArray;
            node.in = {array_operand(arg(ch, 0)), array_operand(arg(ch, 1))};
            node.out = pl::DType::Float64;
            return true;
        }
        if (func.is(K.where)) return compile_where(ch, node);
        if (isinstance_of(func, K.ufunc_type)) return compile_ufunc(func, ch, node, name);
        return false;
    }

    // fillna_value's value: a real number of Python or numpy, as the kernel reads it.
    static bool fill_value_of(const Info& in, double& v) {
        if (in.cat != Cat::Const) return false;
        py::handle o = in.obj;
        const bool plain = PyFloat_Check(o.ptr()) || PyLong_Check(o.ptr());
        if (!plain && !isinstance_of(o, S.numpy_reals)) return false;
        return real_of(in, v);
    }

    bool compile_cross(const std::vector<int>& ch, pl::Node& node) {
        if (ch.size() != 2) return false;
        node.in.clear();
        bool any_array = false;
        for (std::size_t j = 0; j < 2; ++j) {
            const Info& in = arg(ch, j);
            if (in.cat == Cat::Array) {
                node.in.push_back(array_operand(in));
                any_array = true;
                continue;
            }
            // A constant level, kept in the type numpy compares it in.
            if (in.cat != Cat::Const) return false;
            pl::Operand op;
            if (PyFloat_CheckExact(in.obj.ptr())) {
                op.set(PyFloat_AS_DOUBLE(in.obj.ptr()));
            } else if (PyBool_Check(in.obj.ptr())) {
                op.set(static_cast<std::int64_t>(in.obj.ptr() == Py_True));
            } else {
                std::int64_t v;
                if (!small_int(in, v)) return false;
                op.set(v);
            }
            node.in.push_back(op);
        }
        if (!any_array) return false;
        node.kind = pl::Kind::Cross;
        node.out = pl::DType::Bool;
        return true;
    }

    // A dummy operand for numpy to resolve types with: an empty array of the operand's type, or the
    // constant itself.
    py::object dummy(const Info& in, std::size_t length) const {
        if (in.cat == Cat::Array) return K.empty(length, py::arg("dtype") = dtype_name(in.dtype));
        return in.obj;
    }

    bool compile_where(const std::vector<int>& ch, pl::Node& node) {
        if (ch.size() != 3 || arg(ch, 0).cat != Cat::Array) return false;
        for (std::size_t j = 1; j < 3; ++j)
            if (arg(ch, j).cat != Cat::Array && arg(ch, j).cat != Cat::Const) return false;
        try {
            RaisingErrstate raising;
            py::object probe = py::reinterpret_borrow<py::object>(K.where)(K.empty(0, py::arg("dtype") = "bool"),
                                                                          dummy(arg(ch, 1), 0), dummy(arg(ch, 2), 0));
            auto out = dtype_from(probe.attr("dtype"));
            if (!out) return false;
            node.kind = pl::Kind::Where;
            node.out = *out;
            node.in = {array_operand(arg(ch, 0))};
            for (std::size_t j = 1; j < 3; ++j) {
                const Info& in = arg(ch, j);
                if (in.cat == Cat::Array) {
                    if (!widens(in.dtype, *out)) return false;
                    node.in.push_back(array_operand(in));
                    continue;
                }
                // The constant as numpy.where converts it, beside the other side.
                py::object where = py::reinterpret_borrow<py::object>(K.where);
                py::object one = j == 1 ? where(K.ones_bool, in.obj, dummy(arg(ch, 2), 1))
                                        : where(K.zeros_bool, dummy(arg(ch, 1), 1), in.obj);
                auto t = dtype_from(one.attr("dtype"));
                if (!t || *t != *out) return false;
                pl::Operand op;
                if (!constant_operand(one.attr("reshape")(py::tuple()), op)) return false;
                node.in.push_back(op);
            }
            return true;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return false;
        }
    }

    bool compile_ufunc(py::handle ufunc, const std::vector<int>& ch, pl::Node& node, std::string& name) {
        if (!contains(K.numpy_ufuncs, ufunc)) return false;
        try {
            const int nin = ufunc.attr("nin").cast<int>(), nout = ufunc.attr("nout").cast<int>();
            if (nout != 1 || nin < 1 || static_cast<std::size_t>(nin) != ch.size() || nin > 6) return false;
            if (!ufunc.attr("signature").is_none()) return false;  // a generalized ufunc
            py::module_ builtins = py::module_::import("builtins");
            py::list dtypes;
            bool any_array = false;
            for (std::size_t j = 0; j < ch.size(); ++j) {
                const Info& in = arg(ch, j);
                if (in.cat == Cat::Array) {
                    dtypes.append(S.np.attr("dtype")(dtype_name(in.dtype)));
                    any_array = true;
                } else if (in.cat == Cat::Const) {
                    py::handle o = in.obj;
                    if (PyBool_Check(o.ptr())) dtypes.append(S.np.attr("dtype")("bool"));
                    else if (PyLong_CheckExact(o.ptr())) dtypes.append(builtins.attr("int"));
                    else if (PyFloat_CheckExact(o.ptr())) dtypes.append(builtins.attr("float"));
                    else if (isinstance_of(o, S.numpy_generic)) dtypes.append(o.attr("dtype"));
                    else return false;
                } else {
                    return false;
                }
            }
            if (!any_array) return false;
            dtypes.append(py::none());
            py::tuple resolved = ufunc.attr("_resolve_dtypes_and_context")(py::tuple(dtypes));
            py::tuple loop_types = resolved[0];
            py::object capsule = resolved[1];
            std::vector<pl::DType> types;
            for (auto t : loop_types) {
                auto d = dtype_from(t);
                if (!d) return false;
                types.push_back(*d);
            }
            // numpy's own call on empty operands converts the constants as every call converts them
            // (NEP 50: an int beside a bool array goes through int64, and one out of its range is
            // numpy's OverflowError) and gives the result type; whatever it raises, the node is left
            // to the interpreter, which raises it where numpy raises it.
            RaisingErrstate raising;
            {
                py::tuple dummies(ch.size());
                for (std::size_t j = 0; j < ch.size(); ++j) dummies[j] = dummy(arg(ch, j), 0);
                auto out = dtype_from(py::reinterpret_borrow<py::object>(ufunc)(*dummies).attr("dtype"));
                if (!out || *out != types.back()) return false;
            }
            node.in.clear();
            py::list strides;
            for (std::size_t j = 0; j < ch.size(); ++j) {
                const Info& in = arg(ch, j);
                if (in.cat == Cat::Array) {
                    if (!widens(in.dtype, types[j])) return false;
                    pl::Operand op = array_operand(in);
                    op.dtype = types[j];
                    node.in.push_back(op);
                    strides.append(py::int_(pl::itemsize(types[j])));
                } else {
                    pl::Operand op;
                    py::object v = K.asarray(in.obj, py::arg("dtype") = dtype_name(types[j]));
                    if (!constant_operand(v, op)) return false;
                    keep_alive.append(v);
                    node.in.push_back(op);
                    strides.append(py::int_(0));
                }
            }
            strides.append(py::int_(pl::itemsize(types.back())));
            ufunc.attr("_get_strided_loop")(capsule, py::arg("fixed_strides") = py::tuple(strides));
            if (!PyCapsule_IsValid(capsule.ptr(), kCallInfo)) return false;
            auto* call = static_cast<UfuncCallInfo*>(PyCapsule_GetPointer(capsule.ptr(), kCallInfo));
            if (!call || !call->strided_loop || call->requires_pyapi) return false;
            keep_alive.append(capsule);
            node.kind = pl::Kind::Ufunc;
            node.out = types.back();
            node.loop.fn = call->strided_loop;
            node.loop.context = call->context;
            node.loop.aux = call->auxdata;
            node.loop.check_fpe = !call->no_floatingpoint_errors;
            if (ufunc.is(K.power) && types[0] == pl::DType::Int64 && types[1] == pl::DType::Int64) {
                node.loop.guard = pl::Guard::NonNegativeExponent;
                node.loop.guarded = 1;
            }
            name = str_of(ufunc.attr("__name__"));
            return true;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return false;
        }
    }
};

// numpy's error settings of the call, as numpy reads them for each ufunc: per category, 0 ignore,
// 1 warn, 2 raise; false when some category asks for a mode the plan does not replay (call,
// print, log), which leaves the call to the interpreter road.
bool error_modes(int modes[4]) {
    py::dict err = py::reinterpret_borrow<py::object>(K.geterr)();
    const char* names[4] = {"divide", "over", "under", "invalid"};
    for (int c = 0; c < 4; ++c) {
        const std::string m = str_of(err[names[c]]);
        if (m == "ignore") modes[c] = 0;
        else if (m == "warn") modes[c] = 1;
        else if (m == "raise") modes[c] = 2;
        else return false;
    }
    return true;
}

// What numpy does after a ufunc loop that raised these flags, in numpy's order.
void report_fpe(unsigned bits, const std::string& ufunc_name, const int modes[4]) {
    static const unsigned flags[4] = {pl::kDivide, pl::kOverflow, pl::kUnderflow, pl::kInvalid};
    static const char* what[4] = {"divide by zero", "overflow", "underflow", "invalid value"};
    for (int c = 0; c < 4; ++c) {
        if (!(bits & flags[c]) || modes[c] == 0) continue;
        const std::string msg = std::string(what[c]) + " encountered in " + ufunc_name;
        if (modes[c] == 1) {
            if (PyErr_WarnEx(PyExc_RuntimeWarning, msg.c_str(), 1) < 0) throw py::error_already_set();
        } else {
            PyErr_SetString(PyExc_FloatingPointError, msg.c_str());
            throw py::error_already_set();
        }
    }
}

void report_event(const pl::Event& ev, const PlanBuilder& b, const int modes[4]) {
    if (ev.fpe) report_fpe(ev.fpe, b.name_of(ev.node), modes);
    if (ev.empty_mean && PyErr_WarnEx(PyExc_RuntimeWarning, "Mean of empty slice", 1) < 0)
        throw py::error_already_set();
}

[[noreturn]] void raise_failure(const pl::Failure& f) {
    switch (f.type) {
        case pl::Error::Overflow: PyErr_SetString(PyExc_OverflowError, f.message.c_str()); break;
        case pl::Error::Index: PyErr_SetString(PyExc_IndexError, f.message.c_str()); break;
        case pl::Error::Assertion: PyErr_SetNone(PyExc_AssertionError); break;
        case pl::Error::Runtime: PyErr_SetString(PyExc_RuntimeError, f.message.c_str()); break;
        default: PyErr_SetString(PyExc_ValueError, f.message.c_str()); break;
    }
    throw py::error_already_set();
}

// One stock's warnings and error, replayed in the interpreter road's order of evaluation: each
// node's events at each of its occurrences, the failure at the failing node's first occurrence.
void replay(const pl::Outcome& o, const PlanBuilder& b, const int modes[4]) {
    if (o.events.empty() && o.state != pl::Outcome::State::Failed) return;
    std::vector<const pl::Event*> of(b.plan.nodes.size(), nullptr);
    for (const auto& ev : o.events) of[static_cast<std::size_t>(ev.node)] = &ev;
    for (int k : b.occurrences) {
        if (o.state == pl::Outcome::State::Failed && k == o.node) raise_failure(o.failure);
        if (const pl::Event* ev = of[static_cast<std::size_t>(k)]) report_event(*ev, b, modes);
    }
}

// A value of a node for a call through the interpreter: a fresh array (a callee may change it).
template <class T>
py::object copy_out(const pl::Array& a) {
    py::array_t<T> out(static_cast<py::ssize_t>(a.size));
    T* dst = out.mutable_data();
    for (std::int64_t j = 0; j < a.size; ++j) dst[j] = a.view<T>()[j];
    return std::move(out);
}

py::object as_python(const pl::Array& a) {
    switch (a.dtype) {
        case pl::DType::Bool: return copy_out<bool>(a);
        case pl::DType::Int64: return copy_out<std::int64_t>(a);
        default: return copy_out<double>(a);
    }
}

// Evaluates the plan one stock after the other on the caller's thread: the expression holds
// callables the plan evaluates through the interpreter.
void run_in_order(const PlanBuilder& b, const py::list& ids, py::handle vantry, py::handle factor, double* data,
                  std::size_t nrows, const int modes[4]) {
    const pl::Plan& plan = b.plan;
    pl::Evaluator ev(plan);
    const std::size_t nnodes = plan.nodes.size();
    std::vector<char> done(nnodes);
    std::vector<py::object> objects(nnodes);       // a node's value this stock when it came through Python
    std::vector<pl::Event> events(nnodes);
    py::object get_factor_value = vantry.attr("get_factor_value");
    const Info& root = b.root();
    const std::vector<char> shared = b.shared_values();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        std::fill(data + i * nrows, data + (i + 1) * nrows, std::numeric_limits<double>::quiet_NaN());
        if (!ev.begin(i)) continue;
        py::object ob = ids[i];
        std::fill(done.begin(), done.end(), 0);
        for (auto& o : objects) o = py::object();
        auto through_python = [&](int k) {
            const Info& info = b.info_of_node(k);
            if (info.read) return get_factor_value(info.obj, ob);
            // A compiled value comes out as a fresh array; a value that came through Python may be
            // read elsewhere too, and then a user's callable gets a copy of it.
            const bool alone = leaves_arguments_alone(info.obj, info.args.size());
            py::tuple args(info.args.size());
            for (std::size_t j = 0; j < info.args.size(); ++j) {
                const auto c = static_cast<std::size_t>(info.args[j]);
                const Info& a = b.infos[c];
                if (a.node < 0) args[j] = a.obj;
                else if (const py::object& o = objects[static_cast<std::size_t>(a.node)])
                    args[j] = alone || !shared[c] ? o : own_copy(o);
                else args[j] = as_python(ev.value(a.node));
            }
            return info.obj(*args);
        };
        for (int k : b.occurrences) {
            const auto ku = static_cast<std::size_t>(k);
            const pl::Node& node = plan.nodes[ku];
            if (node.kind == pl::Kind::Python) {
                objects[ku] = through_python(k);
                continue;
            }
            if (done[ku] == 2) {  // came through Python: each occurrence calls it again
                objects[ku] = through_python(k);
                continue;
            }
            if (!done[ku]) {
                bool python_inputs = false;
                for (const auto& op : node.in)
                    if (op.node >= 0 && objects[static_cast<std::size_t>(op.node)]) python_inputs = true;
                pl::Failure failure;
                if (!python_inputs && ev.compute(k, failure, events[ku])) {
                    done[ku] = 1;
                } else if (python_inputs || failure.type == pl::Error::Deopt) {
                    done[ku] = 2;
                    objects[ku] = through_python(k);
                    continue;
                } else {
                    raise_failure(failure);
                }
            }
            report_event(events[ku], b, modes);
        }
        double* column = data + i * nrows;
        const int r = root.node;
        if (objects[static_cast<std::size_t>(r)] || !ev.place(r, column)) {
            std::vector<std::int64_t> days(ev.days().begin(), ev.days().end());
            py::object value = objects[static_cast<std::size_t>(r)] ? objects[static_cast<std::size_t>(r)]
                                                                    : as_python(ev.value(r));
            lay_out(value, column, nrows, days, factor, ob);
        }
    }
}

// Evaluates the plan over the stocks on worker threads without the interpreter lock, then, on the
// caller's thread and in stock order, replays each stock's warnings and raises the first failure;
// a stock the plan could not settle is evaluated again through the interpreter road.
void run_parallel(const PlanBuilder& b, const py::list& ids, py::handle expr, py::handle vantry, py::handle factor,
                  double* data, std::size_t nrows, const int modes[4]) {
    const pl::Plan& plan = b.plan;
    const std::size_t n = ids.size();
    std::vector<pl::Outcome> outcomes(n);
    const int threads = parallel::usable_cpus();
    std::vector<std::unique_ptr<pl::Evaluator>> evaluators;
    for (int t = 0; t < threads; ++t) evaluators.emplace_back(new pl::Evaluator(plan));
    std::unique_ptr<py::error_already_set> interrupted;
    std::size_t ticks = 0;
    Sharing sharing(expr);
    {
        py::gil_scoped_release nogil;
        parallel::run_parallel(
            n, threads,
            [&](std::size_t i, int worker) { outcomes[i] = evaluators[static_cast<std::size_t>(worker)]->run(i, data + i * nrows); },
            [&] {
                if (++ticks % 64) return true;
                py::gil_scoped_acquire gil;
                if (PyErr_CheckSignals() == 0) return true;
                interrupted.reset(new py::error_already_set());
                return false;
            });
    }
    if (interrupted) throw *interrupted;
    for (std::size_t i = 0; i < n; ++i) {
        pl::Outcome& o = outcomes[i];
        if (o.state == pl::Outcome::State::Deopt) {
            py::object ob = ids[i];
            double* column = data + i * nrows;
            std::fill(column, column + nrows, std::numeric_limits<double>::quiet_NaN());
            std::vector<std::int64_t> days = traded_days(vantry.attr("get_mask_for")(ob));
            lay_out(exec_expr(expr, ob, vantry, sharing), column, nrows, days, factor, ob);
            continue;
        }
        replay(o, b, modes);
    }
}

// Whether the context is a ThreadingVantry whose reads are its own (a subclass that changes how
// values are read is read through its own members).
bool plan_road(py::handle vantry) {
    if (!isinstance_of(vantry, S.ThreadingVantry)) return false;
    py::object cls = py::type::of(vantry);
    py::object own = py::getattr(vantry, "__dict__", py::dict());
    for (const char* name : {"get_factor_value", "get_mask_for", "_table_of"}) {
        if (!py::getattr(cls, name, py::none()).is(S.ThreadingVantry.attr(name))) return false;
        if (PyDict_Check(own.ptr()) && PyDict_GetItemString(own.ptr(), name)) return false;
    }
    return true;
}

// Evaluates `expr` for every stock of `ids` into the column-major `data` (every cell written: NaN
// where a stock has no value) by a plan; false when no plan can be made (nothing is written then).
bool evaluate_by_plan(py::handle factor, py::handle expr, py::handle shift, const py::list& ids, py::handle vantry,
                      double* data, std::size_t nrows) {
    if (!plan_road(vantry)) return false;
    int modes[4];
    if (!error_modes(modes)) return false;
    std::unique_ptr<PlanBuilder> b;
    try {
        b.reset(new PlanBuilder(vantry, ids));
        b->build(expr);
    } catch (const Unplannable&) {
        return false;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;  // the interpreter road meets the same problem where it meets it
    }
    if (b->root().node < 0 || b->root().cat == Cat::Const || b->root().cat == Cat::Object) return false;
    b->plan.root = b->root().node;
    b->plan.counted = counts_days(shift);
    if (b->plan.counted) b->plan.shift = saturated(py::int_(py::reinterpret_borrow<py::object>(shift)));
    if (b->has_python()) run_in_order(*b, ids, vantry, factor, data, nrows, modes);
    else run_parallel(*b, ids, expr, vantry, factor, data, nrows, modes);
    return true;
}

// What one run has computed: each cross-sectional and fixed factor's value, once per list of
// stocks, however many nodes of the expression reach it (the same object: two equal-looking nodes
// are two, as they hash by identity).  A cross-sectional node is thus computed once per call on the
// whole table.  A value is kept only when more than one place asks for it (`uses`, counted by the
// survey of the expression before the run): a frame that one kernel alone takes is dropped once
// that kernel has it, as it always was.  (Nor is the frame of a kernel's input that is no
// cross-sectional factor kept: each kernel that takes it has it evaluated, stock by stock, with the
// cross-sectional and fixed factors below it read from here.)
class Run {
public:
    // How many places of the expression ask for each cross-sectional or fixed factor; a factor
    // without a count (any, on a direct call of an _exec_* function) has its value kept.
    std::unordered_map<PyObject*, int> uses;

    // Whether the factor's value is kept for more than one place.
    bool shares(py::handle factor) const {
        auto n = uses.find(factor.ptr());
        return n == uses.end() || n->second > 1;
    }

    template <class Compute>
    py::object once(py::handle factor, py::handle ids, Compute&& compute) {
        const Key key{factor.ptr(), list_of(ids)};
        auto found = done_.find(key);
        if (found != done_.end()) return found->second.second;
        py::object value = compute();
        if (shares(factor)) done_.emplace(key, std::make_pair(py::reinterpret_borrow<py::object>(factor), value));
        return value;
    }

private:
    struct Key {
        PyObject* factor;
        int list;
        bool operator<(const Key& o) const { return factor != o.factor ? factor < o.factor : list < o.list; }
    };
    std::map<Key, std::pair<py::object, py::object>> done_;  // the factor is kept alive with its value
    std::unordered_map<PyObject*, int> list_by_object_;
    py::list lists_;           // every list met, kept alive
    py::dict list_by_content_;  // tuple of the ids -> its number

    // Lists of equal stocks are one list (a fixed factor over a stock that is not requested widens
    // the list; several such factors widen it alike).
    int list_of(py::handle ids) {
        auto found = list_by_object_.find(ids.ptr());
        if (found != list_by_object_.end()) return found->second;
        int k = static_cast<int>(lists_.size());
        py::object content = steal(PySequence_Tuple(ids.ptr()));
        if (PyObject* same = PyDict_GetItemWithError(list_by_content_.ptr(), content.ptr())) {
            k = py::reinterpret_borrow<py::int_>(same).cast<int>();
        } else if (PyErr_Occurred()) {  // unhashable ids: this list object is its own
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
        } else {
            list_by_content_[content] = py::int_(k);
        }
        lists_.append(ids);
        list_by_object_.emplace(ids.ptr(), k);
        return k;
    }
};

py::object exec_factor(py::object factor, py::object order_book_ids, py::object vantry, Run& run);
py::object exec_cross_sectional(py::object factor, py::object order_book_ids, py::object vantry, Run& run);
py::object exec_fixed(py::object factor, py::object order_book_ids, py::object vantry, Run& run);

// A cross-sectional or fixed factor's value over the stocks, computed once a run.
py::object dependency_value(py::handle dep, py::handle order_book_ids, py::handle vantry, Run& run) {
    return run.once(dep, order_book_ids, [&] {
        py::object f = py::reinterpret_borrow<py::object>(dep), ids = py::reinterpret_borrow<py::object>(order_book_ids),
                   v = py::reinterpret_borrow<py::object>(vantry);
        return isinstance_of(dep, S.CrossSectionalFactor) ? exec_cross_sectional(f, ids, v, run) : exec_fixed(f, ids, v, run);
    });
}

// Computes every cross-sectional and fixed factor `factor` depends on and stores it in the context.
// Each listed object counts once (by identity: nodes are never compared with ==, which builds a
// node), and all are stored after all are computed: a fixed factor over a stock that is not
// requested computes what lies below it over a longer list, and what `factor` reads is over these
// stocks.
void compute_dependencies(py::handle factor, py::handle order_book_ids, py::handle vantry, Run& run) {
    RecursionGuard guard;
    py::list listed = new_list(factor.attr("dependencies"));
    std::unordered_set<PyObject*> seen;
    std::vector<std::pair<py::handle, py::object>> values;
    for (auto dep : listed) {
        if (!seen.insert(dep.ptr()).second) continue;
        if (isinstance_of(dep, S.CrossSectionalFactor) || isinstance_of(dep, S.FixedFactor))
            values.emplace_back(dep, dependency_value(dep, order_book_ids, vantry, run));
    }
    for (const auto& [dep, value] : values) vantry.attr("update")(dep, value);
}

// Stores again, over `order_book_ids`, the dependencies that evaluating `factor` stores in the
// context (those below a cross-sectional factor at the top included), without the top
// cross-sectional kernel itself.
void store_again(py::handle factor, py::handle order_book_ids, py::handle vantry, Run& run,
                 std::unordered_set<PyObject*>& seen) {
    RecursionGuard guard;
    if (!seen.insert(factor.ptr()).second) return;
    if (!isinstance_of(factor, S.CrossSectionalFactor)) return compute_dependencies(factor, order_book_ids, vantry, run);
    for (auto sub : factor.attr("sub_factors")) store_again(sub, order_book_ids, vantry, run, seen);
}

py::object exec_factor(py::object factor, py::object order_book_ids, py::object vantry, Run& run) {
    if (isinstance_of(factor, S.CrossSectionalFactor)) return dependency_value(factor, order_book_ids, vantry, run);
    compute_dependencies(factor, order_book_ids, vantry, run);

    py::list ids = new_list(order_book_ids);
    const std::size_t nrows = vantry.attr("ndays").cast<std::size_t>();
    const std::size_t ncols = ids.size();
    py::array_t<double, py::array::f_style> result({nrows, ncols});
    double* data = result.mutable_data();

    py::object expr = factor.attr("expr");
    py::object shift_obj = factor.attr("shift");
    // The plan writes every cell of every column itself (NaN where a stock has no value), each column
    // on the thread that computes it.
    if (evaluate_by_plan(factor, expr, shift_obj, ids, vantry, data, nrows))
        return py::reinterpret_borrow<py::object>(S.DataFrame)(
            result, py::arg("index") = vantry.attr("index"), py::arg("columns") = order_book_ids, py::arg("copy") = false);
    std::fill(data, data + nrows * ncols, std::numeric_limits<double>::quiet_NaN());
    const bool counted = counts_days(shift_obj);
    py::object get_mask_for = vantry.attr("get_mask_for");
    Sharing sharing(expr);
    for (std::size_t i = 0; i < ncols; ++i) {
        py::object ob = ids[i];
        std::vector<std::int64_t> days = traded_days(get_mask_for(ob));
        // A stock needs more traded days than the shift.
        if (counted && !(py::int_(days.size()) > shift_obj)) continue;
        py::object s = exec_expr(expr, ob, vantry, sharing);
        lay_out(s, data + i * nrows, nrows, days, factor, ob);
    }
    return py::reinterpret_borrow<py::object>(S.pd.attr("DataFrame"))(
        py::arg("index") = vantry.attr("index"), py::arg("columns") = order_book_ids, py::arg("data") = result);
}

// A stock listed twice is one stock: in a frame whose columns repeat a label, every repeat takes the
// first one's values, as every read of the stock does (a kernel may tell equal values apart by
// position, as ranks by "first" do).  Other frames are returned as they are.  A context that knows
// no stock is requested twice (`_repeated_ids` false) spares the look at every frame's columns.
py::object first_of_repeats(py::object frame, py::handle vantry) {
    if (!isinstance_of(frame, S.DataFrame)) return frame;
    if (py::getattr(vantry, "_repeated_ids", py::none()).is(py::bool_(false))) return frame;
    py::object columns = frame.attr("columns");
    if (!truth(columns.attr("has_duplicates"))) return frame;
    auto codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
        S.pd.attr("factorize")(columns)[py::int_(0)]);
    const std::size_t n = static_cast<std::size_t>(codes.size());
    std::vector<std::int64_t> first(n, -1);
    py::array_t<std::int64_t> positions(static_cast<py::ssize_t>(n));
    std::int64_t* pos = positions.mutable_data();
    for (std::size_t k = 0; k < n; ++k) {
        const std::int64_t c = codes.data()[k];
        if (c < 0 || static_cast<std::size_t>(c) >= n) {  // a missing label: its own column
            pos[k] = static_cast<std::int64_t>(k);
            continue;
        }
        if (first[static_cast<std::size_t>(c)] < 0) first[static_cast<std::size_t>(c)] = static_cast<std::int64_t>(k);
        pos[k] = first[static_cast<std::size_t>(c)];
    }
    return frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), positions)];
}

py::object exec_cross_sectional(py::object factor, py::object order_book_ids, py::object vantry, Run& run) {
    RecursionGuard guard;
    py::list subs = new_list(factor.attr("sub_factors"));
    py::list frames;
    for (auto f : subs) frames.append(exec_factor(py::reinterpret_borrow<py::object>(f), order_book_ids, vantry, run));
    py::object mask = vantry.attr("mask");
    if (!mask.is_none()) {
        // The universe mask restricts only what cross-sectional kernels see; a cell it does not
        // cover is outside the universe.
        for (size_t k = 0; k < frames.size(); ++k) frames[k] = frames[k].attr("where")(mask);
    } else if (!package_kernel_node(factor)) {
        // A user's kernel gets its own copy of a frame kept for other places too (values a user's
        // callable receives, above).
        for (size_t k = 0; k < frames.size(); ++k)
            if (isinstance_of(subs[k], S.CrossSectionalFactor) && run.shares(subs[k])) frames[k] = own_copy(frames[k]);
    }
    return first_of_repeats(factor.attr("execute")(*frames), vantry);
}

py::object exec_fixed(py::object factor, py::object order_book_ids, py::object vantry, Run& run) {
    RecursionGuard guard;
    py::object inner = factor.attr("factor");
    py::object ob = factor.attr("order_book_id");
    // The fixed stock takes part even when it is not requested (the context loads it too).
    py::object ids = order_book_ids;
    if (!contains(order_book_ids, ob)) {
        py::list extended = new_list(order_book_ids);
        extended.append(ob);
        ids = extended;
    }
    const std::size_t nrows = vantry.attr("ndays").cast<std::size_t>();
    py::array_t<double> out(static_cast<py::ssize_t>(nrows));
    double* column = out.mutable_data();
    std::fill(column, column + nrows, std::numeric_limits<double>::quiet_NaN());

    py::object value;
    if (truth(S.is_cross_sectional(inner))) {
        // The fixed stock's column, laid over the context's days as a plain float array.
        py::object frame = dependency_value(inner, ids, vantry, run);
        py::object col = frame[ob];
        if (isinstance_of(col, S.pd.attr("DataFrame"))) col = col.attr("iloc")[py::make_tuple(py::slice(0, PY_SSIZE_T_MAX, 1), 0)];
        value = col.attr("reindex")(vantry.attr("index")).attr("to_numpy")(py::arg("dtype") = "float64");
    } else {
        compute_dependencies(inner, ids, vantry, run);
        std::vector<std::int64_t> days = traded_days(vantry.attr("get_mask_for")(ob));
        py::object inner_shift = inner.attr("shift");
        if (!counts_days(inner_shift) || py::int_(days.size()) > inner_shift) {
            py::object inner_expr = inner.attr("expr");
            Sharing sharing(inner_expr);
            py::object s = exec_expr(inner_expr, ob, vantry, sharing);
            lay_out(s, column, nrows, days, factor, ob);
        }
        value = std::move(out);
    }
    // What was stored over the widened stock list must not serve the requested stocks' own
    // expressions: the values over the requested stocks are stored again (computed once a run).
    if (!ids.is(order_book_ids)) {
        std::unordered_set<PyObject*> seen;
        store_again(inner, order_book_ids, vantry, run, seen);
    }
    return value;
}

// The module's evaluation functions, each call a run of its own.
template <py::object (*Exec)(py::object, py::object, py::object, Run&)>
py::object alone(py::object factor, py::object order_book_ids, py::object vantry) {
    Run run;
    return Exec(factor, order_book_ids, vantry, run);
}

// ---------------------------------------------------------------- entry

// How a date is read, on every road: the data client's own rule, so that the engine, the data
// client and the analysis read a date alike.
const char* const kDateRule =
    "a number is a date as YYYYMMDD (20240603, or a float holding one); text is read year first "
    "('2024-06-03', '2024/6/3' or '20240603', a time of day after it dropped); a date, datetime, numpy "
    "datetime64 or pandas Timestamp is its day";

// A date-like value as the day it names: a pandas Timestamp at midnight, read by the data client's
// rule (wexmoor.validators.ensure_date_int); anything that rule cannot read is a ValueError naming
// `what` ("03/06/2024" could be either day: no guess).
py::object timestamp(py::handle x, const char* what) {
    const auto invalid = [&] { return "invalid date " + short_label(x) + " (" + what + "): " + kDateRule; };
    // A factor is no date, and the client's message would hold its whole printed form.
    if (is_factor(x)) throw py::value_error(invalid());
    py::object ymd;
    try {
        ymd = S.wexmoor.attr("validators").attr("ensure_date_int")(x);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        py::raise_from(e, PyExc_ValueError, invalid().c_str());
        throw py::error_already_set();
    }
    const long long v = ymd.cast<long long>();
    return S.pd.attr("Timestamp")(py::arg("year") = v / 10000, py::arg("month") = v / 100 % 100,
                                  py::arg("day") = v % 100);
}

void warn(const py::str& message) { S.warnings.attr("warn")(message); }

// A call ends only when the loads of its context have finished or been skipped (a context that
// loads on the pool says how, `_end_loads`): none of them warns during a later call.
void end_loads(py::handle vantry) {
    py::object end = py::getattr(vantry, "_end_loads", py::none());
    if (!end.is_none()) end();
}

py::object ensure_end_date(py::object end_date) {
    end_date = timestamp(end_date, "end_date");
    py::object date = timestamp(client("get_latest_trading_date")(), "the latest trading date");
    if (end_date < date) return end_date;
    // The day counts as published when any stock has a volume on it.  The first listed stock is
    // asked first; when it has none (suspended that day, as stocks routinely are), every stock
    // listed that day is asked at once.  A user's own store may type its stocks otherwise than
    // 'CS': with no stock of that type listed, the instruments of every type listed that day are
    // asked, and with none at all the day has no volume.
    py::object stocks = client("all_instruments")("CS", py::arg("date") = date)["order_book_id"];
    if (!py::len(stocks)) stocks = client("all_instruments")(py::arg("date") = date)["order_book_id"];
    py::object answer = py::none();
    if (py::len(stocks))
        answer = client("get_price")(stocks.attr("iloc")[py::int_(0)], date, date, py::arg("fields") = "volume");
    if (answer.is_none() && py::len(stocks) > 1)
        answer = client("get_price")(stocks.attr("tolist")(), date, date, py::arg("fields") = "volume");
    if (answer.is_none()) {
        py::object prev = client("get_previous_trading_date")(date);
        warn(py::str("volumes at {} is not available currently! fallback to date: {}!").format(end_date, prev));
        return timestamp(prev, "the previous trading date");
    }
    if (end_date > date)
        warn(py::str("volumes after {} is not available currently! fallback to date: {}!").format(date, date));
    return date;
}

// The survey of an expression before its run, over what the run computes (the dependencies of each
// expression it evaluates, the inputs of each cross-sectional factor, the wrapped factor of each
// fixed factor), each cross-sectional and fixed factor walked once: the fixed stocks that are not
// among `requested`, in first-met order, and how many places ask for each dependency (`uses`: once
// per listing of it, so at least as often as the run asks).
void survey(py::handle factor, py::handle requested, py::list& extra, std::unordered_set<PyObject*>& seen,
            std::unordered_map<PyObject*, int>& uses) {
    RecursionGuard guard;
    for (auto d : factor.attr("dependencies")) {
        ++uses[d.ptr()];
        if (!seen.insert(d.ptr()).second) continue;  // the dependencies are alive with the expression
        if (isinstance_of(d, S.FixedFactor)) {
            py::object ob = d.attr("order_book_id");
            // The data client would refuse a factor in place of the stock by its whole printed form.
            if (is_factor(ob))
                throw py::value_error("FIX: order_book_id must be an order book id text, got the factor " +
                                      short_label(ob));
            if (!contains(requested, ob) && !contains(extra, ob)) extra.append(ob);
            survey(d.attr("factor"), requested, extra, seen, uses);
        } else if (isinstance_of(d, S.CrossSectionalFactor)) {
            for (auto sub : d.attr("sub_factors")) survey(sub, requested, extra, seen, uses);
        }
    }
}

// The requested stocks as a list (any iterable, taken once; a list is used as it is).  A single id
// text would be read as its characters, and no stock at all gives nothing to compute: refused.
py::object requested_stocks(py::handle order_book_ids) {
    if (PyUnicode_Check(order_book_ids.ptr()) || PyBytes_Check(order_book_ids.ptr()))
        throw py::type_error("execute_factor: order_book_ids must be a list of order book ids, got the single id " +
                             short_label(order_book_ids) + " (pass [" + short_label(order_book_ids) + "])");
    py::object ids = py::reinterpret_borrow<py::object>(order_book_ids);
    if (!PyList_Check(order_book_ids.ptr())) {
        PyObject* list = PySequence_List(order_book_ids.ptr());
        if (!list) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            throw py::type_error("execute_factor: order_book_ids must be a list of order book ids, got " +
                                 str_of(py::type::of(order_book_ids).attr("__name__")));
        }
        ids = py::reinterpret_steal<py::object>(list);
    }
    if (py::len(ids) == 0) throw py::value_error("execute_factor: order_book_ids is empty: no stock requested");
    // A factor among the ids: the data client would refuse it by its whole printed form.
    for (auto ob : ids)
        if (is_factor(ob))
            throw py::value_error("execute_factor: order_book_ids must hold order book id texts, got the factor " +
                                  short_label(ob));
    return ids;
}

// Stocks the data client does not know get NaN columns: one warning names them.
void warn_unknown(py::handle unknown) {
    if (PyList_Check(unknown.ptr()) && py::len(unknown))
        warn(py::str("the data client does not know these order book ids, their values are NaN: " +
                     id_list_text(py::reinterpret_borrow<py::list>(unknown))));
}

// The rows of a date-by-stock table up to `last_day` (a midnight Timestamp), each row's date read as
// its day: a data client that answers days after the end date asked for gives rows that belong to
// no run ending then.  A table that ends in time, or whose rows are not labelled by dates, is
// returned as it is.
py::object up_to(py::object table, py::handle last_day) {
    py::object index = table.attr("index");
    if (!py::len(index) || !isinstance_of(index, S.pd.attr("DatetimeIndex"))) return table;
    py::object days = index.attr("normalize")();
    if (!days.attr("tz").is_none()) days = days.attr("tz_localize")(py::none());
    py::object later = days.attr("__gt__")(last_day);
    if (!truth(later.attr("any")())) return table;
    return table.attr("loc")[S.np.attr("logical_not")(later)];
}

// A plain field leaf: one request, no context.  The client's table keeps its rows up to the end
// date asked for (`last_day`, the day the other roads end at when no market volume clamps it
// earlier; rows before the start date are the client's to give, none is masked) and gets the
// columns of every other road: one per requested stock, in the caller's order, NaN for a stock
// without rows.
py::object fetch_field(py::handle factor, py::handle order_book_ids, py::handle start_date, py::handle end_date,
                       py::handle last_day, py::handle universe) {
    py::object name = factor.attr("name");
    py::object answer = client("get_factor")(order_book_ids, name, start_date, end_date, py::arg("universe") = universe,
                                             py::arg("expect_df") = true);
    if (answer.is_none()) {
        require_known_stock(S.wexmoor, S.ZorbelUserException, order_book_ids);
        // Known stocks without a row in the range (not listed yet, delisted, suspended throughout)
        // have no values, as they have none beside stocks that have rows: only a field the data
        // holds for no stock on the range's last trading day is unavailable.
        py::object days = S.pd.attr("to_datetime")(client("get_trading_dates")(start_date, end_date));
        const std::string label = label_of(factor);
        if (!py::len(days))
            raise_unavailable(S.ZorbelDataUnavailable, py::str(label), timestamp(end_date, "end_date").attr("date")());
        py::object day = days[py::int_(-1)];
        if (!market_holds(S.wexmoor, day, name, nullptr))
            raise_unavailable(S.ZorbelDataUnavailable, py::str(label), day.attr("date")(),
                              holds_none(label, day.attr("date")()));
        warn_unknown(unknown_to_client(S.wexmoor, order_book_ids, py::set()));
        return S.DataFrame(py::arg("index") = S.pd.attr("DatetimeIndex")(py::list(), py::arg("name") = "date"),
                           py::arg("columns") = S.pd.attr("Index")(order_book_ids, py::arg("name") = "order_book_id"),
                           py::arg("dtype") = "float64");
    }
    py::object table = up_to(unstack_stocks(answer[name], py::none()), last_day);
    py::list columns = table.attr("columns").attr("tolist")();
    warn_unknown(unknown_to_client(S.wexmoor, order_book_ids, py::set(columns)));
    if (equal(columns, order_book_ids)) return table;  // the requested stocks already, in order
    return table.attr("reindex")(py::arg("columns") = order_book_ids);
}

py::object execute_factor(py::object factor, py::object order_book_ids, py::object start_date, py::object end_date,
                          py::object universe, py::object vantry_class) {
    if (!is_factor(factor)) {  // a number, None, text, a list of factors ...: nothing to evaluate
        throw py::type_error("execute_factor: factor must be a factor expression (zorbel.interface.AbstractFactor), got " +
                             arguments::described(factor));
    }
    order_book_ids = requested_stocks(order_book_ids);
    // Both ends are days, read by one rule, and both are included.
    py::object first_day = timestamp(start_date, "start_date");
    py::object last_day = timestamp(end_date, "end_date");
    if (isinstance_of(factor, S._Factor) && !contains(S.PRICING_FACTORS, factor))
        return fetch_field(factor, order_book_ids, start_date, end_date, last_day, universe);
    start_date = first_day;
    end_date = last_day;
    py::object leaves = S.get_leaves(factor);
    py::object shift = factor.attr("shift");
    // A numpy integer shift as the int of its value: -126 - np.uint8(2) is numpy's OverflowError.
    py::object lookback = counts_days(shift) ? py::object(py::int_(shift)) : py::object(py::int_(0));
    py::object leaf_start_date = start_date;
    if (lookback > py::int_(0) || truth(S.use_dma(factor)))
        leaf_start_date = client("trading_date_offset")(start_date, py::int_(-126) - lookback);
    end_date = ensure_end_date(end_date);
    if (vantry_class.is_none()) vantry_class = py::reinterpret_borrow<py::object>(S.ThreadingVantry);

    py::list extra;
    Run run;
    {
        std::unordered_set<PyObject*> seen;
        survey(factor, order_book_ids, extra, seen, run.uses);
    }
    py::object load_ids = order_book_ids;
    if (extra.size()) {
        // The fixed stocks would give the context prices to read: requested stocks the data client
        // knows none of are refused first, as without them.
        require_known_stock(S.wexmoor, S.ZorbelUserException, order_book_ids);
        py::list ids = new_list(order_book_ids);
        for (auto ob : extra) ids.append(ob);
        load_ids = ids;
    }
    py::object vantry = vantry_class(leaves, load_ids, leaf_start_date, end_date, py::arg("universe") = universe);
    py::object df;
    try {
        // Stocks the data client does not know get NaN values; the context that finds them says which.
        warn_unknown(py::getattr(vantry, "_unknown_ids", py::none()));
        df = exec_factor(factor, order_book_ids, vantry, run);
    } catch (...) {
        end_loads(vantry);
        throw;
    }
    end_loads(vantry);
    return df.attr("loc")[py::slice(start_date, end_date, py::none())];
}

}  // namespace
}  // namespace zorbel

PYBIND11_MODULE(brumex, m) {
    using namespace zorbel;
    py::options options;
    options.disable_function_signatures();

    auto bind = [&](const char* name, py::object value) -> py::handle {
        m.attr(name) = value;
        return keep(value);
    };
    S.np = bind("np", py::module_::import("numpy"));
    S.pd = bind("pd", py::module_::import("pandas"));
    py::module_ numbers = py::module_::import("numbers");
    m.attr("numbers") = numbers;
    S.numbers_Real = keep(numbers.attr("Real"));
    S.numbers_Integral = keep(numbers.attr("Integral"));
    S.warnings = bind("warnings", py::module_::import("warnings"));
    S.wexmoor = bind("wexmoor", py::module_::import("wexmoor"));
    S.LeafFactor = bind("LeafFactor", py::module_::import("zorbel.interface").attr("LeafFactor"));
    S.CrossSectionalFactor =
        bind("CrossSectionalFactor", py::module_::import("zorbel.cross_sectional").attr("CrossSectionalFactor"));
    S.FixedFactor = bind("FixedFactor", py::module_::import("zorbel.fix").attr("FixedFactor"));
    S._Factor = bind("_Factor", py::module_::import("zorbel.leaf").attr("_Factor"));
    py::module_ utils = py::module_::import("zorbel.utils");
    S.get_leaves = bind("get_leaves", utils.attr("get_leaves"));
    S.use_dma = bind("use_dma", utils.attr("use_dma"));
    S.is_cross_sectional = bind("is_cross_sectional", utils.attr("is_cross_sectional"));
    py::module_ vantry = py::module_::import("zorbel.engine_v2.vantry");
    S.PRICING_FACTORS = bind("PRICING_FACTORS", vantry.attr("PRICING_FACTORS"));
    S.ThreadingVantry = bind("ThreadingVantry", vantry.attr("ThreadingVantry"));
    S.ZorbelDataUnavailable = keep(py::module_::import("zorbel.exception").attr("ZorbelDataUnavailable"));
    S.ZorbelUserException = keep(py::module_::import("zorbel.exception").attr("ZorbelUserException"));
    S.numpy_generic = keep(S.np.attr("generic"));
    S.numpy_reals = keep(py::make_tuple(S.np.attr("floating"), S.np.attr("integer"), S.np.attr("bool_")));
    S.DataFrame = keep(S.pd.attr("DataFrame"));
    S.pandas_objects = keep(py::make_tuple(S.pd.attr("Series"), S.pd.attr("DataFrame")));
    import_known();
    S.terminal_types = keep(py::make_tuple(py::reinterpret_borrow<py::object>(S.LeafFactor),
                                           py::reinterpret_borrow<py::object>(S.CrossSectionalFactor),
                                           py::reinterpret_borrow<py::object>(S.FixedFactor)));

    add_function(m, "ensure_end_date", "end_date", Pointer<&ensure_end_date>{},
                 "The end date a run can use: the date itself when it is before the latest trading\n"
                 "date, else the latest trading date (warning when the date lies after it), or the\n"
                 "previous trading date (with a warning) when the latest has no market volumes yet.\n"
                 "Always a pandas Timestamp.");
    add_function(m, "execute_factor",
                 "factor, order_book_ids, start_date, end_date, universe=None, vantry_class=None",
                 Pointer<&execute_factor>{},
                 "计算因子值。\n\n"
                 "Computes a factor expression for a list of stocks over a date range.\n\n"
                 "Parameters\n----------\n"
                 "factor : zorbel.interface.AbstractFactor\n    the expression\n"
                 "order_book_ids : list of str\n    the stocks; their order is the column order of the result\n"
                 "start_date, end_date : date-like\n    the range, both ends included.  Unless the factor is a bare\n"
                 "    field other than a price, an end date on or after the data's latest trading day\n"
                 "    becomes that day, or the trading day before it (with a warning) when no stock has a\n"
                 "    volume on the latest day yet; an earlier end date is kept.  Both ends are days, read\n"
                 "    as the data client reads them: a number as YYYYMMDD (20240603), text year first\n"
                 "    ('2024-06-03', '2024/6/3', '20240603'; a time of day after it is dropped), a date,\n"
                 "    datetime or Timestamp as its day; text such as '03/06/2024' is refused\n"
                 "universe : None, 'all' or an index id\n    restricts the tables handed to cross-sectional factors\n"
                 "vantry_class : class, optional\n    builds the execution context (default ThreadingVantry)\n\n"
                 "Returns\n-------\npandas.DataFrame\n    one row per trading day, one column per requested stock, in the\n"
                 "    requested order (NaN for a stock without data; a warning names the ids the data client\n"
                 "    does not know); a plain field other than a price keeps the rows the data client answers\n"
                 "    up to the end date");
    add_function(m, "_exec_factor", "factor, order_book_ids, vantry", Pointer<&alone<&exec_factor>>{},
                 "Evaluates a factor into a frame over all trading days of the context.");
    add_function(m, "_exec_expr", "expr, order_book_id, vantry",
                 [](py::object expr, py::object order_book_id, py::object vantry) {
                     Sharing sharing(expr);
                     return exec_expr(expr, order_book_id, vantry, sharing);
                 },
                 "Evaluates one expr for one stock.");
    add_function(m, "_exec_cross_sectional", "factor, order_book_ids, vantry", Pointer<&alone<&exec_cross_sectional>>{},
                 "Computes a cross-sectional factor on whole frames of its sub-factors.");
    add_function(m, "_exec_fixed", "factor, order_book_ids, vantry", Pointer<&alone<&exec_fixed>>{},
                 "Computes the fixed stock's values of a fixed factor over the context's days.");
}
