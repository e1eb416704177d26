// The arguments of a factor analysis, checked by the analysis (zorbel.analysis.plimvox) and by the
// notebook entry (zorbel.notebook.exposure), which checks them before it computes a factor
// expression, so that a mistake is reported before any data is read, in the same words on both
// roads.  Everything here raises; `who` is the function reported ("factor_analysis").
//
//   flags (rank_ic, ascending, normalization, include_st, include_new) and integers (interval,
//       shift, quantile): as every function reads them (common/arguments.hpp).  The interval's
//       values are the analysis dates' rules.
//   neutralization: a method name, or a pair (method, style factors) for "style" and
//       "industry_style".
//   the factor frame: a DataFrame with stock columns, each once, holding real numbers, whose index
//       holds trading days: naive dates at midnight, in ascending order, each once, every one of
//       them a trading day of the data source (checked once its calendar is read).
//   universe: None, "all" or an index id (common/universe.hpp), with members in the range.
//   benchmark: an instrument's order book id.
#pragma once

#include "common/arguments.hpp"
#include "common/pyclass.hpp"
#include "common/pyops.hpp"
#include "common/series.hpp"
#include "common/universe.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

namespace zorbel {
namespace analysis_args {

using arguments::described;
using arguments::flag;
using arguments::integer;

inline std::string text_of(py::handle value) { return py::str(value).cast<std::string>(); }

// The printed form of an index's first label as a plain Python value ("20200106", not a numpy scalar's),
// cut short.
inline std::string first_label(py::handle index) {
    py::object head = index[py::slice(0, 1, 1)].attr("tolist")();
    return short_label(item_of(head, 0));
}

// A date's year-month-day text (anything else as printed).
inline std::string day_text(py::handle date) {
    if (py::hasattr(date, "strftime")) return text_of(date.attr("strftime")("%Y-%m-%d"));
    return text_of(date);
}

// Raises the exception class `name` of zorbel.exception with `message`.
[[noreturn]] inline void raise_package_error(const char* name, const std::string& message) {
    py::object type = import_from("zorbel.exception", name);
    PyErr_SetString(type.ptr(), message.c_str());
    throw py::error_already_set();
}

inline bool less(py::handle a, long b) {
    const int r = PyObject_RichCompareBool(a.ptr(), py::int_(b).ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

inline void check_frequency(py::handle frequency) {
    if (!equals(frequency, "D") && !equals(frequency, "W") && !equals(frequency, "M"))
        raise_package_error("InvalidArgument", "frequency only support D/W/M");
}

// The analysis dates' rules for an interval (of a known frequency): "D" a step of 1 or more; "W"
// and "M" a position in the week or month, counted from its end when negative, within the longest
// week (5 trading days) or month (22).
inline void check_interval(py::handle interval, py::handle frequency) {
    if (equals(frequency, "D")) {
        if (less(interval, 1))
            raise_package_error("InvalidArgument", py::str("expect interval >= 1 for D frequency, got {}.")
                                                       .format(short_text(interval))
                                                       .cast<std::string>());
        return;
    }
    const long limit = equals(frequency, "W") ? 5 : 22;
    py::object magnitude = steal(PyNumber_Absolute(interval.ptr()));
    if (less(magnitude, 1) || !less(magnitude, limit + 1))
        raise_package_error("InvalidArgument", py::str("expect 1 <= abs(interval) <= {mx} for {freq} frequency.")
                                                   .format(py::arg("mx") = limit, py::arg("freq") = frequency)
                                                   .cast<std::string>());
}

// The lag in rows: 0 or more (a negative one would test every date on values from after it).
inline std::int64_t shift_rows(py::handle shift, const char* who) {
    py::int_ rows = integer(shift, who, "shift");
    if (less(rows, 0))
        throw py::value_error(std::string(who) + ": shift must be 0 or more rows, got " + short_text(rows));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(rows.ptr(), &overflow);
    return overflow ? INT64_MAX : v;  // beyond any frame: no row left
}

// The number of groups, at most the stocks a cross-section can hold (`stocks`, counted in
// `where`): more could never be filled, and would only size memory.
inline std::int64_t quantile_groups(py::handle quantile, std::int64_t stocks, const char* who, const char* where) {
    py::int_ q = integer(quantile, who, "quantile");
    if (less(q, 1))
        raise_package_error("ZorbelUserException", py::str("can not cut factor value to {} quantiles")
                                                       .format(short_text(quantile))
                                                       .cast<std::string>());
    if (!less(q, stocks + 1))
        throw py::value_error(std::string(who) + ": quantile " + short_text(q) + " is more groups than " + where +
                              " has stocks (" + std::to_string(stocks) + ")");
    return q.cast<std::int64_t>();
}

// (method, style factors): a pair only for the two style methods.
inline std::pair<py::object, py::object> parse_neutralization(py::handle how, const char* who) {
    py::object method = py::reinterpret_borrow<py::object>(how), args = py::none();
    if (PyTuple_Check(how.ptr())) {
        if (PyTuple_GET_SIZE(how.ptr()) != 2)
            throw py::value_error(std::string(who) +
                                  ": neutralization must be a method name or a pair (method, style factors), got " +
                                  short_label(how));
        method = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(how.ptr(), 0));
        args = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(how.ptr(), 1));
    }
    if (!equals(method, "style") && !equals(method, "industry_style") && !args.is_none())
        throw py::value_error("invalid neutralization method");
    return {method, args};
}

// ------------------------------------------------------------------------------- the factor frame

// A DataFrame of real numbers with stock columns, each once.
inline void check_frame(py::handle f, const char* who) {
    static const py::handle DataFrame = keep(py::module_::import("pandas").attr("DataFrame"));
    if (!isinstance_of(f, DataFrame))
        throw py::type_error(std::string(who) + ": the factor must be a pandas DataFrame of dates by stocks, got " +
                             type_name(f));
    py::object columns = f.attr("columns");
    if (py::len(columns) == 0) throw py::value_error(std::string(who) + ": the factor frame has no stock columns");
    if (py::len(f.attr("index")) == 0) throw py::value_error(std::string(who) + ": the factor frame has no dates");
    if (!truth(columns.attr("is_unique"))) {
        py::list twice = columns[columns.attr("duplicated")()].attr("unique")().attr("tolist")();
        throw py::value_error(std::string(who) + ": the factor frame holds stock columns more than once: " +
                              short_text(twice) + "; which of them is the factor is not known");
    }
    const std::string what = std::string(who) + ": the factor frame";
    py::object dtypes = f.attr("dtypes");
    for (auto dtype : py::set(dtypes)) require_real_dtype(dtype, what);
    py::object object_columns = dtypes[steal(PyObject_RichCompare(dtypes.ptr(), py::str("object").ptr(), Py_EQ))];
    for (auto label : object_columns.attr("index")) require_real_values(f[label], what);
}

// The index of a factor frame as given to the notebook entry, before it is converted to dates: a
// number is no date (pandas would read 20200106 as nanoseconds after 1970).
inline void refuse_number_dates(py::handle index, const char* who) {
    const std::string kind = py::str(index.attr("dtype").attr("kind"));
    if (kind == "i" || kind == "u" || kind == "f")
        throw py::value_error(std::string(who) + ": the factor frame's index holds numbers (" + first_label(index) +
                              ", ...), not dates; for YYYYMMDD numbers use pd.to_datetime(df.index.astype(str))");
}

// Trading days: a DatetimeIndex of naive dates at midnight, ascending, each once.
inline void check_frame_index(py::handle index, const char* who) {
    static const py::handle DatetimeIndex = keep(py::module_::import("pandas").attr("DatetimeIndex"));
    const std::string frame = std::string(who) + ": the factor frame's index";
    if (!isinstance_of(index, DatetimeIndex)) {
        std::string held = text_of(index.attr("inferred_type"));
        std::string hint = "; convert it with pd.to_datetime";
        if (held == "integer" || held == "floating")
            hint = "; for YYYYMMDD numbers use pd.to_datetime(df.index.astype(str))";
        throw py::value_error(frame + " must hold dates (a DatetimeIndex), got " + held + " values" +
                              (py::len(index) ? " (" + first_label(index) + ", ...)" : "") +
                              hint);
    }
    if (py::len(index) == 0) return;
    py::object tz = index.attr("tz");
    if (!tz.is_none())
        throw py::value_error(frame + " carries the time zone " + short_text(tz) +
                              "; trading days are naive dates: use df.index.tz_localize(None)");
    if (truth(index.attr("hasnans"))) throw py::value_error(frame + " holds a missing date (NaT)");
    py::object days = index.attr("normalize")();
    py::object off = steal(PyObject_RichCompare(index.ptr(), days.ptr(), Py_NE));
    if (truth(off.attr("any")())) {
        py::object first = item_of(index[off], 0);
        throw py::value_error(frame + " must hold days at midnight, got " + text_of(first) +
                              "; use df.index.normalize() for daily values stamped at a time of day");
    }
    if (!truth(index.attr("is_unique"))) {
        py::list twice = index[index.attr("duplicated")()].attr("unique")().attr("strftime")("%Y-%m-%d").attr("tolist")();
        throw py::value_error(frame + " holds dates more than once: " + short_text(twice));
    }
    if (!truth(index.attr("is_monotonic_increasing")))
        throw py::value_error(frame + " must be in ascending order of dates; sort it with df.sort_index()");
}

// ValueError: a frame none of whose dates is a trading day.
// The first few days of `dates` (a DatetimeIndex) as year-month-day texts, then "..." when there
// are more.
inline std::string some_days(py::handle dates) {
    constexpr py::ssize_t shown = 5;
    py::list days = dates[py::slice(0, shown, 1)].attr("strftime")("%Y-%m-%d").attr("tolist")();
    std::string named;
    for (py::handle day : days) named += (named.empty() ? "" : ", ") + text_of(day);
    if (py::len(dates) > shown) named += ", ...";
    return named;
}

inline py::value_error no_trading_day(const char* who, py::handle first, py::handle last) {
    return py::value_error(std::string(who) + ": none of the factor frame's dates (" + day_text(first) + " to " +
                           day_text(last) + ") is a trading day");
}

// Every date of the factor frame's index is a trading day (`trading_days`: the data source's trading
// days from the index's first date to its last).  The analysis lags the frame by rows and reindexes
// it to trading days, so a calendar day or a date moved off the calendar would test values on the
// wrong dates against the wrong returns; a sampled index (every fifth trading day, month ends) is
// fine.
inline void check_trading_days(py::handle index, py::handle trading_days, const char* who) {
    py::object off = steal(PyNumber_Invert(index.attr("isin")(trading_days).ptr()));
    const py::ssize_t n = off.attr("sum")().cast<py::ssize_t>();
    if (n == 0) return;
    throw py::value_error(std::string(who) + ": the factor frame's index holds " + std::to_string(n) +
                          (n == 1 ? " date that is not a trading day (" : " dates that are not trading days (") +
                          some_days(index[off]) +
                          "); the frame is lagged by rows and tested on trading days, so every date must be a "
                          "trading day: keep the trading days with "
                          "df.reindex(wexmoor.get_trading_dates(df.index[0], df.index[-1]))");
}

// ------------------------------------------------------------------------------- universe, benchmark

// Whether the universe names an index (None and "all" do not); the unknown-universe error for a
// value that is not text.
inline bool index_universe(py::handle universe) {
    if (universe.is_none() || equals(universe, "all")) return false;
    if (!PyUnicode_Check(universe.ptr())) throw universes::unknown(universe);
    return true;
}

// An index universe must have members from `first` to `last`: the data client's index members over
// the range (`index_components(universe, start_date=, end_date=)`, None without any), else the
// unknown-universe error for an id that is no index (`instruments(universe)`), or an error saying
// that the index has no members: every date would be skipped.
inline void check_index_members(py::handle universe, py::handle index_components, py::handle instruments,
                                py::handle first, py::handle last, const char* who) {
    py::object members = index_components(universe, py::arg("start_date") = first, py::arg("end_date") = last);
    if (!members.is_none()) return;
    if (!universes::names_index(instruments(universe))) throw universes::unknown(universe);
    throw py::value_error(std::string(who) + ": universe " + short_label(universe) +
                          " has no members from " + day_text(first) + " to " + day_text(last) +
                          " in the market data (a wexmoor store keeps index members in index_components.parquet)");
}

// ------------------------------------------------------------------------------- the stock pool

// The stock pool is drawn from the market data's instruments of type 'CS' (stocks), `stocks` being
// their table (`all_instruments("CS")`).  A market without any, such as a user's own store whose
// stocks carry another type, leaves the pool of every date empty: said here, with the types the
// market data has (`all_instruments()`, every instrument), rather than by whatever fails first on an
// empty pool.
inline void check_stocks(py::handle stocks, py::handle all_instruments, const char* who) {
    if (py::len(stocks) > 0) return;
    py::list types = all_instruments()["type"].attr("unique")().attr("tolist")();
    std::string held;
    for (py::handle t : types) held += (held.empty() ? "" : ", ") + short_label(t);
    throw py::value_error(std::string(who) + ": the stock pool is empty on every date: it is drawn from the "
                          "instruments of type 'CS' (stocks), and the market data holds none; " +
                          (held.empty() ? std::string("it holds no instrument at all")
                                        : "its instruments are of the type" + std::string(py::len(types) > 1 ? "s " : " ") +
                                              held) +
                          " (a wexmoor store lists them in instruments.parquet, where a stock's type reads 'CS')");
}

// The benchmark: None (no benchmark return), or the order book id of an instrument the data client
// knows (`instruments(id)` is its record, None for an unknown id).
inline void check_benchmark(py::handle benchmark, py::handle instruments, const char* who) {
    if (benchmark.is_none()) return;
    if (!PyUnicode_Check(benchmark.ptr()))
        throw py::type_error(std::string(who) + ": benchmark must be an index order book id (text), got " +
                             described(benchmark));
    if (instruments(benchmark).is_none())
        throw py::value_error(std::string(who) + ": unknown benchmark " + short_label(benchmark) +
                              ": the market data has no instrument of that order book id");
}

}  // namespace analysis_args
}  // namespace zorbel
