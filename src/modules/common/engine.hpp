// Binding helpers shared by the two engine modules (zorbel.engine_v2.brumex and .vantry).
#pragma once

#include "common/factor.hpp"
#include "core/engine.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace zorbel {
namespace engine_common {

// `x in container`, Python's membership test.
inline bool contains(py::handle container, py::handle x) {
    int r = PySequence_Contains(container.ptr(), x.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `a == b` as Python decides it, reduced to a truth value.
inline bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A new list of the items of any iterable (py::list(obj) would share a list it is given).
inline py::list new_list(py::handle items) {
    PyObject* l = PySequence_List(items.ptr());
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}

// `d.get(key)` without a KeyError: nullptr when absent.
inline PyObject* dict_get(py::handle d, py::handle key) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// The name a factor is reported under: its `name` where it has one, as `str.format` shows it, else
// its printed form, each cut short (common/label.hpp): a user's leaf may be named by anything, a
// factor expression too.
inline std::string label_of(py::handle factor) {
    if (py::hasattr(factor, "name")) return short_text(factor.attr("name"));
    return short_label(factor);
}

// A read-only float64 matrix of days (rows) by stocks (columns), read in place through its strides
// (in elements): a column-major copy, or a view of a table the data client keeps.
struct Grid {
    const double* data = nullptr;
    std::size_t nrows = 0, ncols = 0;
    std::ptrdiff_t row_step = 1, col_step = 0;
    const double* column(std::size_t j) const { return data + static_cast<std::ptrdiff_t>(j) * col_step; }
};

// The Grid of a two-dimensional float64 array (ValueError for anything else; the array must stay
// alive while the grid is read).
inline Grid grid_of(py::handle values) {
    if (!py::isinstance<py::array_t<double>>(values)) throw py::value_error("a table reader holds float64 values");
    auto a = py::reinterpret_borrow<py::array>(values);
    if (a.ndim() != 2) throw py::value_error("a table reader holds a two-dimensional array");
    const auto item = static_cast<py::ssize_t>(sizeof(double));
    if (a.strides(0) % item != 0 || a.strides(1) % item != 0)
        throw py::value_error("a table reader's strides are not whole elements");
    Grid g;
    g.data = static_cast<const double*>(a.data());
    g.nrows = static_cast<std::size_t>(a.shape(0));
    g.ncols = static_cast<std::size_t>(a.shape(1));
    g.row_step = a.strides(0) / item;
    g.col_step = a.strides(1) / item;
    return g;
}

// A Python int as a long long, held at the ends of that range when it lies beyond them (a shift
// or count past them means what the end means).
inline long long saturated(py::handle n) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (v == -1 && !overflow && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return overflow > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
    return v;
}

// ZorbelDataUnavailable("factor {}@{} not available"), followed by ": " and `detail` when given.
[[noreturn]] inline void raise_unavailable(py::handle exc_type, py::handle factor_label, py::handle day,
                                           const std::string& detail = std::string()) {
    std::string msg = py::str("factor {}@{} not available").format(factor_label, day).cast<std::string>();
    if (!detail.empty()) msg += ": " + detail;
    PyErr_SetString(exc_type.ptr(), msg.c_str());
    throw py::error_already_set();
}

// Order book ids for a message: the first ten as Python shows them, each cut short (a caller's id
// may be of any length), none more once the text is past a label's length, then how many in all.
inline std::string id_list_text(const py::list& ids) {
    std::string names;
    const std::size_t most = std::min<std::size_t>(ids.size(), 10);
    std::size_t shown = 0;
    for (; shown < most && names.size() <= static_cast<std::size_t>(kLabelChars); ++shown)
        names += (shown ? ", " : "") + short_label(ids[shown]);
    if (shown < ids.size()) names += ", ... (" + std::to_string(ids.size()) + " in all)";
    return names;
}

// The order book ids of `order_book_ids` that `present` (a set, or a dict by id) lacks and the data
// client does not know (`instruments` has no record of them): each once, in their order.
inline py::list unknown_to_client(py::handle wexmoor, py::handle order_book_ids, py::handle present) {
    py::list candidates, unknown;
    py::set seen;
    for (auto ob : order_book_ids)
        if (!contains(present, ob) && !seen.contains(ob)) {
            seen.add(ob);
            candidates.append(ob);
        }
    if (!candidates.size()) return unknown;
    py::set known;
    for (auto record : wexmoor.attr("instruments")(candidates)) known.add(record.attr("order_book_id"));
    for (auto ob : candidates)
        if (!known.contains(ob)) unknown.append(ob);
    return unknown;
}

// When the data client knows none of `order_book_ids`, the request names no stock: a
// ZorbelUserException (`exc_type`) naming them, instead of a factor reported unavailable.
inline void require_known_stock(py::handle wexmoor, py::handle exc_type, py::handle order_book_ids) {
    py::list ids = new_list(order_book_ids);
    if (py::len(wexmoor.attr("instruments")(ids))) return;
    const std::string msg = "none of the requested stocks is known to the data client: " + id_list_text(ids);
    PyErr_SetString(exc_type.ptr(), msg.c_str());
    throw py::error_already_set();
}

// Whether the data client holds a value of `field` for any stock listed on `day`: a price request's
// fields with its adjust type, or a factor field when `adjust_type` is null.  Requested stocks
// without a row that day (suspended, delisted, not listed yet) are no reason to call a field
// unavailable; data that holds nothing for the field that day (stale data) is.  The stocks listed
// that day are asked for that day alone, through the client's table road where it offers one.
inline bool market_holds(py::handle wexmoor, py::handle day, py::handle field, const char* adjust_type) {
    py::object listed = wexmoor.attr("all_instruments")("CS", py::arg("date") = day)["order_book_id"].attr("tolist")();
    if (!py::len(listed)) return false;
    const bool price = adjust_type != nullptr;
    py::object request = wexmoor.attr(price ? "get_price" : "get_factor");
    py::object road = py::getattr(request, "tables", py::none());
    py::object answer;
    if (!road.is_none()) {
        answer = price ? road(listed, day, day, py::arg("fields") = field, py::arg("adjust_type") = adjust_type)
                       : road(listed, field, day, day);
        return !answer.is_none() && truth(answer.attr("last_day"));
    }
    answer = price ? request(listed, day, day, py::arg("frequency") = "1d", py::arg("adjust_type") = adjust_type,
                             py::arg("fields") = field, py::arg("expect_df") = true)
                   : request(listed, field, day, day, py::arg("expect_df") = true);
    return !answer.is_none() && py::len(answer) > 0;
}

// What an unavailable field's message adds when the data holds it for no stock on `day`.
inline std::string holds_none(const std::string& field, py::handle day) {
    return "the data holds no " + field + " for any stock on " + str_of(day);
}

// `column.unstack("order_book_id", fill_value=fill)` for a float column of a long frame (index
// levels "order_book_id" and the date): the same table (the observed dates as rows and the
// observed stocks as columns, each in its level's order; `fill`, or NaN when None, in the other
// cells) built by one scatter instead of pandas' reshaping. Other columns go through pandas.
inline py::object unstack_stocks(py::handle column, py::handle fill) {
    auto pandas_way = [&] {
        if (fill.is_none()) return column.attr("unstack")("order_book_id");
        return column.attr("unstack")("order_book_id", py::arg("fill_value") = fill);
    };
    py::module_ pd = py::module_::import("pandas");
    py::module_ np = py::module_::import("numpy");
    py::object index = column.attr("index");
    if (!isinstance_of(index, pd.attr("MultiIndex")) || py::len(index.attr("names")) != 2) return pandas_way();
    py::list names = index.attr("names");
    const bool first = equal(names[0], py::str("order_book_id")), second = equal(names[1], py::str("order_book_id"));
    if (first == second) return pandas_way();  // no level, or two levels, of that name
    const int stock_level = first ? 0 : 1;
    const int day_level = 1 - stock_level;
    py::object values_obj = column.attr("to_numpy")();
    if (!py::isinstance<py::array_t<double>>(values_obj)) return pandas_way();
    if (!fill.is_none() && !(py::isinstance<py::float_>(fill) || py::isinstance<py::int_>(fill))) return pandas_way();

    auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values_obj);
    py::list levels = index.attr("levels"), codes = index.attr("codes");
    auto as_codes = [&](int level) {
        return py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
            np.attr("asarray")(codes[level], py::arg("dtype") = "int64"));
    };
    auto stock_codes = as_codes(stock_level), day_codes = as_codes(day_level);
    const std::size_t n = static_cast<std::size_t>(values.size());
    if (static_cast<std::size_t>(stock_codes.size()) != n || static_cast<std::size_t>(day_codes.size()) != n)
        return pandas_way();
    std::vector<std::int64_t> cols(n), rows(n), kept_stocks, kept_days;
    if (!zorbel::engine::observed_codes(stock_codes.data(), n, py::len(levels[stock_level]), cols.data(), kept_stocks) ||
        !zorbel::engine::observed_codes(day_codes.data(), n, py::len(levels[day_level]), rows.data(), kept_days))
        return pandas_way();  // missing labels: pandas decides

    const std::size_t nrows = kept_days.size(), ncols = kept_stocks.size();
    py::array_t<double, py::array::f_style> table({nrows, ncols});
    double* out = table.mutable_data();
    const double fill_value = fill.is_none() ? std::numeric_limits<double>::quiet_NaN() : fill.cast<double>();
    std::fill(out, out + nrows * ncols, fill_value);
    try {
        zorbel::engine::scatter_long(rows.data(), cols.data(), values.data(), n, nrows, ncols, out);
    } catch (const zorbel::engine::DuplicateEntry& e) {
        throw py::value_error(e.what());
    }
    auto take = [&](int level, const std::vector<std::int64_t>& kept) {
        py::array_t<std::int64_t> pos(static_cast<py::ssize_t>(kept.size()));
        std::copy(kept.begin(), kept.end(), pos.mutable_data());
        return levels[level].attr("take")(pos).attr("rename")(names[level]);
    };
    return pd.attr("DataFrame")(table, py::arg("index") = take(day_level, kept_days),
                                py::arg("columns") = take(stock_level, kept_stocks), py::arg("copy") = false);
}

}  // namespace engine_common
}  // namespace zorbel
