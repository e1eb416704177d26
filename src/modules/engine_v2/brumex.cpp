// zorbel.engine_v2.brumex: the entry of the execution engine and the evaluation of an expression.
//
// execute_factor answers a plain non-price field leaf with one data-client request; every other
// factor goes through an execution context (ThreadingVantry): the look-back is widened for
// shifted or DMA expressions, the end date is clamped to the last day with market volumes, the
// cross-sectional and fixed factors the expression depends on are computed first, and then the
// expression is evaluated stock by stock on each stock's traded days and laid into a
// column-major date-by-stock array (src/core/engine.hpp places each stock series, bounds checked).
#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/factor.hpp"
#include "common/pyclass.hpp"
#include "common/engine.hpp"
#include "core/engine.hpp"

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

// ---------------------------------------------------------------- expression evaluation

py::object exec_expr(py::handle expr, py::handle order_book_id, py::handle vantry);

py::object call_expr(py::handle expr, py::handle order_book_id, py::handle vantry) {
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
    py::list values;
    for (auto arg : args) values.append(exec_expr(arg, order_book_id, vantry));
    return func(*values);
}

py::object exec_expr(py::handle expr, py::handle order_book_id, py::handle vantry) {
    if (PyTuple_CheckExact(expr.ptr())) return call_expr(expr, order_book_id, vantry);
    if (is_real(expr)) return py::reinterpret_borrow<py::object>(expr);
    if (isinstance_of(expr, S.terminal_types)) return vantry.attr("get_factor_value")(expr, order_book_id);
    if (!PyTuple_Check(expr.ptr())) return py::reinterpret_borrow<py::object>(expr);
    return call_expr(expr, order_book_id, vantry);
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
                             str_of(order_book_id) + "; factor values are real numbers");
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
        throw py::value_error("factor " + label_of(factor) + " " + e.what() + " of " + str_of(order_book_id));
    }
}

py::object exec_cross_sectional(py::object factor, py::object order_book_ids, py::object vantry);
py::object exec_fixed(py::object factor, py::object order_book_ids, py::object vantry);

// Computes every cross-sectional and fixed factor `factor` depends on and stores it in the context.
void compute_dependencies(py::handle factor, py::handle order_book_ids, py::handle vantry) {
    RecursionGuard guard;
    py::set deps(factor.attr("dependencies"));
    py::object ids = py::reinterpret_borrow<py::object>(order_book_ids);
    for (auto f : deps) {
        py::object dep = py::reinterpret_borrow<py::object>(f);
        if (isinstance_of(dep, S.CrossSectionalFactor))
            vantry.attr("update")(dep, exec_cross_sectional(dep, ids, py::reinterpret_borrow<py::object>(vantry)));
        else if (isinstance_of(dep, S.FixedFactor))
            vantry.attr("update")(dep, exec_fixed(dep, ids, py::reinterpret_borrow<py::object>(vantry)));
    }
}

// Computes again, over `order_book_ids`, the dependencies that evaluating `factor` stores in the
// context (those below a cross-sectional factor at the top included), without calling the top
// cross-sectional kernel itself.
void store_again(py::handle factor, py::handle order_book_ids, py::handle vantry) {
    RecursionGuard guard;
    if (!isinstance_of(factor, S.CrossSectionalFactor)) return compute_dependencies(factor, order_book_ids, vantry);
    for (auto sub : factor.attr("sub_factors")) store_again(sub, order_book_ids, vantry);
}

py::object exec_factor(py::object factor, py::object order_book_ids, py::object vantry) {
    if (isinstance_of(factor, S.CrossSectionalFactor)) return exec_cross_sectional(factor, order_book_ids, vantry);
    compute_dependencies(factor, order_book_ids, vantry);

    py::list ids = new_list(order_book_ids);
    const std::size_t nrows = vantry.attr("ndays").cast<std::size_t>();
    const std::size_t ncols = ids.size();
    py::array_t<double, py::array::f_style> result({nrows, ncols});
    double* data = result.mutable_data();
    std::fill(data, data + nrows * ncols, std::numeric_limits<double>::quiet_NaN());

    py::object expr = factor.attr("expr");
    py::object shift_obj = factor.attr("shift");
    const bool counted = counts_days(shift_obj);
    py::object get_mask_for = vantry.attr("get_mask_for");
    for (std::size_t i = 0; i < ncols; ++i) {
        py::object ob = ids[i];
        std::vector<std::int64_t> days = traded_days(get_mask_for(ob));
        // A stock needs more traded days than the shift.
        if (counted && !(py::int_(days.size()) > shift_obj)) continue;
        py::object s = exec_expr(expr, ob, vantry);
        lay_out(s, data + i * nrows, nrows, days, factor, ob);
    }
    return py::reinterpret_borrow<py::object>(S.pd.attr("DataFrame"))(
        py::arg("index") = vantry.attr("index"), py::arg("columns") = order_book_ids, py::arg("data") = result);
}

py::object exec_cross_sectional(py::object factor, py::object order_book_ids, py::object vantry) {
    RecursionGuard guard;
    py::list frames;
    for (auto f : factor.attr("sub_factors"))
        frames.append(exec_factor(py::reinterpret_borrow<py::object>(f), order_book_ids, vantry));
    py::object mask = vantry.attr("mask");
    if (!mask.is_none()) {
        // The universe mask restricts only what cross-sectional kernels see; a cell it does not
        // cover is outside the universe.
        for (size_t k = 0; k < frames.size(); ++k) frames[k] = frames[k].attr("where")(mask);
    }
    return factor.attr("execute")(*frames);
}

py::object exec_fixed(py::object factor, py::object order_book_ids, py::object vantry) {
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
        py::object frame = exec_cross_sectional(inner, ids, vantry);
        py::object col = frame[ob];
        if (isinstance_of(col, S.pd.attr("DataFrame"))) col = col.attr("iloc")[py::make_tuple(py::slice(0, PY_SSIZE_T_MAX, 1), 0)];
        value = col.attr("reindex")(vantry.attr("index")).attr("to_numpy")(py::arg("dtype") = "float64");
    } else {
        compute_dependencies(inner, ids, vantry);
        std::vector<std::int64_t> days = traded_days(vantry.attr("get_mask_for")(ob));
        py::object inner_shift = inner.attr("shift");
        if (!counts_days(inner_shift) || py::int_(days.size()) > inner_shift) {
            py::object s = exec_expr(inner.attr("expr"), ob, vantry);
            lay_out(s, column, nrows, days, factor, ob);
        }
        value = std::move(out);
    }
    // What was stored over the widened stock list must not serve the requested stocks' own
    // expressions: those values are computed again, over the requested stocks.
    if (!ids.is(order_book_ids)) store_again(inner, order_book_ids, vantry);
    return value;
}

// ---------------------------------------------------------------- entry

// A date-like value as a pandas Timestamp.  A number is a YYYYMMDD date, as the data client reads
// it: an integer, or a float holding one (20240901.0, not nanoseconds since 1970).
py::object timestamp(py::handle x) {
    py::object ymd;
    if (isinstance_of(x, S.numbers_Integral) && !PyBool_Check(x.ptr())) {
        ymd = py::int_(py::reinterpret_borrow<py::object>(x));
    } else if (PyFloat_Check(x.ptr()) || isinstance_of(x, S.np.attr("floating"))) {
        const double v = py::float_(py::reinterpret_borrow<py::object>(x)).cast<double>();
        if (!(std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e12))
            throw py::value_error("invalid date " + repr_of(x) + ": a number is a date as YYYYMMDD, such as 20200106");
        ymd = py::int_(static_cast<long long>(v));
    } else {
        return S.pd.attr("Timestamp")(x);
    }
    return S.pd.attr("to_datetime")(py::str(ymd), py::arg("format") = "%Y%m%d");
}

void warn(const py::str& message) { S.warnings.attr("warn")(message); }

py::object ensure_end_date(py::object end_date) {
    end_date = timestamp(end_date);
    py::object date = timestamp(client("get_latest_trading_date")());
    if (end_date < date) return end_date;
    py::object listing = client("all_instruments")("CS", py::arg("date") = date);
    py::object probe = listing["order_book_id"].attr("iloc")[py::int_(0)];
    if (client("get_price")(probe, date, date, py::arg("fields") = "volume").is_none()) {
        py::object prev = client("get_previous_trading_date")(date);
        warn(py::str("volumes at {} is not available currently! fallback to date: {}!").format(end_date, prev));
        return timestamp(prev);
    }
    if (end_date > date)
        warn(py::str("volumes after {} is not available currently! fallback to date: {}!").format(date, date));
    return date;
}

// The fixed stocks the expression reaches (below cross-sectional and fixed factors as well) that
// are not among `requested`, in first-met order.
void collect_fixed_stocks(py::handle factor, py::handle requested, py::list& extra, py::set& seen) {
    RecursionGuard guard;
    for (auto d : factor.attr("dependencies")) {
        py::object id = py::int_(reinterpret_cast<std::uintptr_t>(d.ptr()));
        if (seen.contains(id)) continue;
        seen.add(id);
        if (isinstance_of(d, S.FixedFactor)) {
            py::object ob = d.attr("order_book_id");
            if (!contains(requested, ob) && !contains(extra, ob)) extra.append(ob);
            collect_fixed_stocks(d.attr("factor"), requested, extra, seen);
        } else if (isinstance_of(d, S.CrossSectionalFactor)) {
            for (auto sub : d.attr("sub_factors")) collect_fixed_stocks(sub, requested, extra, seen);
        }
    }
}

// The requested stocks as a list (any iterable, taken once; a list is used as it is).  A single id
// text would be read as its characters, and no stock at all gives nothing to compute: refused.
py::object requested_stocks(py::handle order_book_ids) {
    if (PyUnicode_Check(order_book_ids.ptr()) || PyBytes_Check(order_book_ids.ptr()))
        throw py::type_error("execute_factor: order_book_ids must be a list of order book ids, got the single id " +
                             repr_of(order_book_ids) + " (pass [" + repr_of(order_book_ids) + "])");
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
    return ids;
}

py::object execute_factor(py::object factor, py::object order_book_ids, py::object start_date, py::object end_date,
                          py::object universe, py::object vantry_class) {
    order_book_ids = requested_stocks(order_book_ids);
    if (isinstance_of(factor, S._Factor) && !contains(S.PRICING_FACTORS, factor)) {
        // A plain field leaf: one request, no context.
        py::object name = factor.attr("name");
        py::object answer = client("get_factor")(order_book_ids, name, start_date, end_date,
                                                 py::arg("universe") = universe, py::arg("expect_df") = true);
        if (answer.is_none()) {
            require_known_stock(S.wexmoor, S.ZorbelUserException, order_book_ids);
            raise_unavailable(S.ZorbelDataUnavailable, name, timestamp(end_date).attr("date")());
        }
        return unstack_stocks(answer[name], py::none());
    }
    start_date = timestamp(start_date);
    end_date = timestamp(end_date);
    py::object leaves = S.get_leaves(factor);
    py::object shift = factor.attr("shift");
    py::object lookback = counts_days(shift) ? shift : py::object(py::int_(0));
    py::object leaf_start_date = start_date;
    if (lookback > py::int_(0) || truth(S.use_dma(factor)))
        leaf_start_date = client("trading_date_offset")(start_date, py::int_(-126) - lookback);
    end_date = ensure_end_date(end_date);
    if (vantry_class.is_none()) vantry_class = py::reinterpret_borrow<py::object>(S.ThreadingVantry);

    py::list extra;
    py::set seen;
    collect_fixed_stocks(factor, order_book_ids, extra, seen);
    py::object load_ids = order_book_ids;
    if (extra.size()) {
        py::list ids = new_list(order_book_ids);
        for (auto ob : extra) ids.append(ob);
        load_ids = ids;
    }
    py::object vantry = vantry_class(leaves, load_ids, leaf_start_date, end_date, py::arg("universe") = universe);
    py::object df = exec_factor(factor, order_book_ids, vantry);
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
    S.terminal_types = keep(py::make_tuple(py::reinterpret_borrow<py::object>(S.LeafFactor),
                                           py::reinterpret_borrow<py::object>(S.CrossSectionalFactor),
                                           py::reinterpret_borrow<py::object>(S.FixedFactor)));

    def_function(m, "ensure_end_date", &ensure_end_date,
                 "The end date a run can use: the date itself when it is before the latest trading\n"
                 "date, else the latest trading date (warning when the date lies after it), or the\n"
                 "previous trading date (with a warning) when the latest has no market volumes yet.\n"
                 "Always a pandas Timestamp.",
                 py::arg("end_date"));
    def_function(m, "execute_factor", &execute_factor,
                 "计算因子值。\n\n"
                 "Computes a factor expression for a list of stocks over a date range.\n\n"
                 "Parameters\n----------\n"
                 "factor : zorbel.interface.AbstractFactor\n    the expression\n"
                 "order_book_ids : list of str\n    the stocks; their order is the column order of the result\n"
                 "start_date, end_date : date-like\n    the range, both ends included; the end date is clamped to\n"
                 "    the last day with market volumes\n"
                 "universe : None, 'all' or an index id\n    restricts the tables handed to cross-sectional factors\n"
                 "vantry_class : class, optional\n    builds the execution context (default ThreadingVantry)\n\n"
                 "Returns\n-------\npandas.DataFrame\n    one row per trading day, one column per requested stock",
                 py::arg("factor"), py::arg("order_book_ids"), py::arg("start_date"), py::arg("end_date"),
                 py::arg("universe") = py::none(), py::arg("vantry_class") = py::none());
    def_function(m, "_exec_factor", &exec_factor,
                 "Evaluates a factor into a frame over all trading days of the context.",
                 py::arg("factor"), py::arg("order_book_ids"), py::arg("vantry"));
    def_function(m, "_exec_expr",
                 [](py::object expr, py::object order_book_id, py::object vantry) {
                     return exec_expr(expr, order_book_id, vantry);
                 },
                 "Evaluates one expr for one stock.", py::arg("expr"), py::arg("order_book_id"), py::arg("vantry"));
    def_function(m, "_exec_cross_sectional", &exec_cross_sectional,
                 "Computes a cross-sectional factor on whole frames of its sub-factors.",
                 py::arg("factor"), py::arg("order_book_ids"), py::arg("vantry"));
    def_function(m, "_exec_fixed", &exec_fixed,
                 "Computes the fixed stock's values of a fixed factor over the context's days.",
                 py::arg("factor"), py::arg("order_book_ids"), py::arg("vantry"));
}
