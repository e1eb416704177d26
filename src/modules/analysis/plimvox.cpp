// zorbel.analysis.plimvox: tests a factor frame against the stocks' forward returns.
//
// `factor_analysis` lags the frame, picks the analysis dates from the trading calendar, loads the
// forward returns, and on each analysis date filters the stock pool (listing, new stocks, ST,
// suspension), winsorizes, standardizes and neutralizes the day's cross-section, then measures it:
// IC and its p-value, IC decay, quantile returns and turnover, industry IC, a long-short
// portfolio.  The per-date statistics are kernels of core/factor_stats.hpp run on the day's values
// (the IC decay on several threads without the interpreter lock); the data source, winsorize,
// neutralize and scipy's correlation and t-test are called as Python objects.
//
// The module's imports are module globals (`wexmoor`, `stats`, `winsorize`, `neutralize`,
// `logging`, ...), read at each call as a function compiled from Python source reads them, so
// replacing one takes effect at the next call.  A date without usable data is skipped with one
// warning line naming it and advances nothing; a run that processes no date says why in one more.
// The arguments and the frame are checked before any data is read (common/analysis_args.hpp, the
// notebook entry's checks too), and what would skip every date (a universe that names no index or
// has no members, a frame without a trading day or a known stock) is refused before the returns
// are loaded.
//
// A result draws its five charts (`result.show()`, inline when the module was imported inside a
// Jupyter kernel) or saves them as HTML documents (`result.save_figs()`); bokeh and the chart
// module are imported only then.
#include "common/label.hpp"
#include "common/analysis_args.hpp"
#include "common/pyclass.hpp"
#include "common/matrix.hpp"
#include "common/pyops.hpp"
#include "common/series.hpp"
#include "core/factor_stats.hpp"
#include "core/parallel.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorbel {
namespace {

namespace fa = zorbel::fa;
namespace cs = zorbel::cs;
namespace args = zorbel::analysis_args;

const char* const kWho = "factor_analysis";

py::handle g_globals;  // the module's __dict__
py::handle g_progress_bar;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

py::object global(const char* name) { return module_global(g_globals, name); }

[[noreturn]] void raise(const char* exception, py::handle message) {
    PyErr_SetObject(global(exception).ptr(), message.ptr());
    throw py::error_already_set();
}

bool compare(py::handle a, py::handle b, int op) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

double as_double(py::handle o) {
    const double v = PyFloat_AsDouble(o.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

std::int64_t as_index(py::handle o) {
    py::object i = steal(PyNumber_Index(o.ptr()));
    const long long v = PyLong_AsLongLong(i.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

py::object slice(py::handle start, py::handle stop, py::handle step) {
    auto ptr = [](py::handle h) { return h ? h.ptr() : nullptr; };
    return steal(PySlice_New(ptr(start), ptr(stop), ptr(step)));
}

// `a, b = value`, with Python's messages for a value of another length.
std::pair<py::object, py::object> unpack2(py::handle value) {
    py::object it = steal(PyObject_GetIter(value.ptr()));
    py::object out[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* next = PyIter_Next(it.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
        }
        out[i] = py::reinterpret_steal<py::object>(next);
    }
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        throw py::value_error("too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {std::move(out[0]), std::move(out[1])};
}

// One-dimensional float64 values of any array-like (numpy's conversion rules).
py::array_t<double> float_values(py::handle obj) {
    py::object raw = global("np").attr("asarray")(obj, py::arg("dtype") = "float64");
    auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(raw);
    if (!a) throw py::error_already_set();
    return a;
}

py::array_t<double> new_array(std::size_t n) { return py::array_t<double>(static_cast<py::ssize_t>(n)); }

py::array_t<double> to_array(const std::vector<double>& v) {
    auto a = new_array(v.size());
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

py::array_t<std::int64_t> to_positions(const std::vector<std::int64_t>& v) {
    py::array_t<std::int64_t> a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

// A frame's values as a float64 matrix, read in place where pandas hands them out as float64.
MatrixValues frame_values(py::handle df, const char* who) {
    return matrix_values(df.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = kNaN), who);
}

// A C-ordered copy of a two-dimensional float64 array (the array itself when it is one already).
struct RowMajor {
    py::array_t<double, py::array::c_style> array;
    cs::ConstMatrix view;
};

RowMajor row_major(py::handle values) {
    RowMajor r;
    r.array = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values);
    if (!r.array || r.array.ndim() != 2) throw py::type_error("a two-dimensional table of numbers expected");
    r.view = cs::ConstMatrix::row_major(r.array.data(), r.array.shape(0), r.array.shape(1));
    return r;
}

// Beside the caller's thread, at most four workers, within the processors this process may use.
int decay_workers() {
    const int cpus = zorbel::parallel::usable_cpus();
    return std::max(1, std::min(cpus <= 1 ? 1 : cpus - 1, 4));
}

// ------------------------------------------------------------------------------- dates

bool is_date(py::handle d) { return PyObject_IsInstance(d.ptr(), global("datetime").attr("date").ptr()) == 1; }

Signature date2str_sig{"date2str", {"d"}};
py::object date2str_impl(const py::handle* a) {
    if (!is_date(a[0])) return py::reinterpret_borrow<py::object>(a[0]);
    return a[0].attr("strftime")("%Y-%m-%d");
}

std::int64_t ymd(py::handle d) {
    return as_index(d.attr("year")) * 10000 + as_index(d.attr("month")) * 100 + as_index(d.attr("day"));
}

Signature date2int_sig{"date2int", {"d"}};
py::object date2int_impl(const py::handle* a) {
    if (!is_date(a[0])) return py::reinterpret_borrow<py::object>(a[0]);
    return py::int_(ymd(a[0]));
}

// The analysis dates among the trading days `index` (None when no period has one), for an interval
// and a frequency already checked.
py::object analysis_dates(py::object index, py::handle interval, py::handle frequency) {
    if (equals(frequency, "D")) return index[slice(py::handle(), py::handle(), interval)];
    const std::int64_t step = as_index(interval);
    if (py::len(index) == 0) return py::none();  // no week or month at all
    py::object end = item_of(index, -1);
    if (step < 0) {
        // Complete the last week or month, so that a position counted from its end is right.
        py::object period = end.attr("to_period")(frequency);
        py::object extra = global("pd").attr("to_datetime")(
            global("wexmoor").attr("get_trading_dates")(period.attr("start_time"), period.attr("end_time")));
        index = index.attr("append")(extra).attr("drop_duplicates")(py::arg("keep") = "first");
    }
    auto codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
        index.attr("to_period")(frequency).attr("asi8"));
    if (!codes) throw py::error_already_set();
    const std::int64_t n = codes.size();
    const std::int64_t* c = codes.data();
    // Dates of one period in the order they come; periods in ascending order.
    std::vector<std::int64_t> order(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [c](std::int64_t x, std::int64_t y) { return c[x] < c[y]; });
    std::vector<std::int64_t> sorted_codes(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) sorted_codes[i] = c[order[i]];
    std::vector<std::int64_t> picked = fa::pick_in_periods(sorted_codes.data(), n, step);
    if (picked.empty()) return py::none();
    for (auto& p : picked) p = order[p];
    if (compare(item_of(index, picked.back()), end, Py_GT)) picked.pop_back();  // beyond the given dates
    return index.attr("take")(to_positions(picked));
}

Signature adjust_sig{"adjust_index_by_frequency", {"index", "interval", "frequency"}, 1};
py::object adjust_impl(const py::handle* a) {
    args::check_frequency(a[2]);
    args::check_interval(a[1], a[2]);
    return analysis_dates(py::reinterpret_borrow<py::object>(a[0]), a[1], a[2]);
}

// ------------------------------------------------------------------------------- forward returns

struct Returns {
    py::object frame;
    py::array_t<double, py::array::f_style> values;
    cs::ConstMatrix view;
};

Returns forward_returns(py::handle ids, py::handle start_date, py::handle end_date, py::handle index, std::int64_t shift,
                        py::handle data_source) {
    py::object order_book_ids = py::reinterpret_borrow<py::object>(ids);
    if (PyUnicode_Check(ids.ptr())) {
        py::list one;
        one.append(ids);
        order_book_ids = one;
    }
    py::object close = data_source.attr("get_close_price")(order_book_ids, start_date, end_date);
    py::object close_index = close.attr("index");
    // Prices that stop before end_date: the latest day's return is not known yet.
    if (py::len(close_index) == 0 ||
        compare(item_of(close_index, -1), global("pd").attr("to_datetime")(end_date), Py_LT))
        raise("ZorbelUserException", py::str("daily return @ {} is missing!").format(short_text(end_date)));
    // The price of a stock on a sampled date is its last close on or before that date, taken from
    // its daily closes: a stock suspended on the date a period ends is valued at its last close
    // before it, not left at the price the period began with.
    if (!truth(close_index.attr("is_monotonic_increasing"))) {
        close = close.attr("sort_index")();
        close_index = close.attr("index");
    }
    py::object dates = global("pd").attr("DatetimeIndex")(index);
    auto at = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
        close_index.attr("searchsorted")(dates, py::arg("side") = "right"));
    if (!at) throw py::error_already_set();
    std::vector<std::int64_t> rows(at.data(), at.data() + at.size());
    for (auto& row : rows) row -= 1;  // the last close on or before the date; -1: none
    MatrixValues price = frame_values(close, "load_returns_v2");
    const std::int64_t n = static_cast<std::int64_t>(rows.size()), cols = price.view.cols;
    std::vector<double> sampled(static_cast<std::size_t>(n * cols));
    auto sampled_view = cs::DoubleMatrix::col_major(sampled.data(), n, cols);
    fa::last_at_or_before(price.view, rows.data(), n, sampled_view);
    Returns r;
    r.values = py::array_t<double, py::array::f_style>({n, cols});
    auto out = cs::DoubleMatrix::col_major(r.values.mutable_data(), n, cols);
    fa::forward_returns(cs::ConstMatrix::col_major(sampled.data(), n, cols), out, shift);
    r.view = cs::ConstMatrix::col_major(r.values.data(), n, cols);
    r.frame = global("pd").attr("DataFrame")(r.values, py::arg("index") = index,
                                             py::arg("columns") = close.attr("columns"), py::arg("copy") = false);
    return r;
}

Signature load_returns_v2_sig{"load_returns_v2",
                              {"order_book_ids", "start_date", "end_date", "index", "shift", "data_source"}, 4};
py::object load_returns_v2_impl(const py::handle* a) {
    return forward_returns(a[0], a[1], a[2], a[3], as_index(a[4]), a[5]).frame;
}

Signature load_returns_sig{"load_returns", {"data_source", "order_book_ids", "start_date", "end_date", "interval"}};
py::object load_returns_impl(const py::handle* a) {
    py::object returns = a[0].attr("get_price_change_rate")(a[1], a[2], a[3]);
    py::object rows = returns.attr("index");
    if (py::len(rows) == 0 || compare(item_of(rows, -1), global("pd").attr("to_datetime")(a[3]), Py_LT))
        raise("ZorbelUserException", py::str("daily return @ {} is missing!").format(short_text(a[3])));
    py::object growth = (returns.attr("fillna")(0) + py::int_(1)).attr("cumprod")();
    py::object sampled = growth.attr("iloc")[slice(py::handle(), py::handle(), a[4])];
    return sampled.attr("pct_change")().attr("shift")(-1);
}

// ------------------------------------------------------------------------------- helpers

Signature filter_inf_sig{"_filter_inf_inplace", {"df"}};
py::object filter_inf_impl(const py::handle* a) {
    MatrixValues v = frame_values(a[0], "_filter_inf_inplace");
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    bool pos_inf = false, neg_inf = false;
    for (std::int64_t c = 0; c < v.view.cols; ++c) {
        for (std::int64_t r = 0; r < v.view.rows; ++r) {
            const double x = v.view.at(r, c);
            if (std::isfinite(x)) {
                lo = std::min(lo, x);
                hi = std::max(hi, x);
            } else if (x == std::numeric_limits<double>::infinity()) {
                pos_inf = true;
            } else if (x == -std::numeric_limits<double>::infinity()) {
                neg_inf = true;
            }
        }
    }
    if (lo > hi) lo = hi = kNaN;  // no finite value at all: the infinities become missing
    const double inf = std::numeric_limits<double>::infinity();
    if (pos_inf) a[0].attr("replace")(inf, hi, py::arg("inplace") = true);
    if (neg_inf) a[0].attr("replace")(-inf, lo, py::arg("inplace") = true);
    return py::none();
}

Signature parse_neutralization_sig{"_parse_neutralization", {"how"}};
py::object parse_neutralization_impl(const py::handle* a) {
    auto parsed = args::parse_neutralization(a[0], "_parse_neutralization");
    return py::make_tuple(parsed.first, parsed.second);
}

Signature normalize_sig{"normalize", {"data"}};
py::object normalize_impl(const py::handle* a) {
    py::handle data = a[0];
    if (isinstance_of(data, global("pd").attr("DataFrame")))
        throw py::type_error("normalize: data must be a pandas Series (one date's cross-section), got DataFrame");
    if (!is_series(data)) {  // anything else pandas can compute on, as written
        py::object std = data.attr("std")();
        if (compare(std, py::int_(0), Py_NE)) return (data - data.attr("mean")()) / std;
        py::object zero = data.attr("copy")();
        zero[slice(py::handle(), py::handle(), py::handle())] = py::int_(0);
        return zero;
    }
    SeriesValues v = series_values(data, "normalize", "data");
    auto out = new_array(static_cast<std::size_t>(v.size));
    fa::zscore_sample(v.data, v.size, out.mutable_data());
    return new_series(out, data.attr("index"), data.attr("name"));
}

// The IC function: factor values without a value are left out with their returns; with none left
// the IC and its p-value are (0, 0) and `f` is not called.
py::object ic_call(py::handle f, py::handle x, py::handle y) {
    py::object np = global("np");
    py::object mask = steal(PyNumber_Invert(np.attr("isnan")(x).ptr()));
    py::object xs = x[mask], ys = y[mask];
    if (py::len(xs) == 0) return py::make_tuple(0, 0);
    return py::reinterpret_borrow<py::object>(f)(xs, ys);
}

// wrap(x, y): `wrap` with the IC function bound first, so that it shows (x, y) to inspect.
py::handle g_wrap;  // wrap(f, x, y), made at import
Signature wrap_sig{"wrap", {"f", "x", "y"}};
py::object wrap_impl(const py::handle* a) { return ic_call(a[0], a[1], a[2]); }

Signature wrapped_ic_func_sig{"wrapped_ic_func", {"f"}};
py::object wrapped_ic_func_impl(const py::handle* a) {
    return py::module_::import("functools").attr("partial")(g_wrap, a[0]);
}

// Whether scipy answers the correlation of (x, y) with (NaN, NaN) and a ConstantInputWarning: two
// pairs or more, one side constant (all equal to its first value: a NaN is never equal).  The
// analysis then takes the NaN pair without the call.  The warning says no more than the NaN that
// the result holds for that date or industry (an industry of one stock, or of a factor that
// industry neutralization leaves at 0, has one), and it pointed at nothing: the industry ICs are
// taken on threads without a Python frame, where it read "sys:1: ConstantInputWarning".
bool constant_input(const std::vector<double>& x, const std::vector<double>& y) {
    const std::int64_t n = static_cast<std::int64_t>(x.size());
    return n >= 2 && (fa::constant(x.data(), n) || fa::constant(y.data(), n));
}

// (coefficient, p-value) of the non-NaN factor values against their returns, as the wrapped IC
// function gives them, called with numpy arrays.
std::pair<double, double> day_ic(py::handle f, const double* x, const double* y, std::int64_t n) {
    std::vector<double> xs, ys;
    for (std::int64_t j = 0; j < n; ++j)
        if (!fa::is_nan(x[j])) xs.push_back(x[j]), ys.push_back(y[j]);
    if (xs.empty()) return {0.0, 0.0};
    if (constant_input(xs, ys)) return {kNaN, kNaN};
    auto pair = unpack2(py::reinterpret_borrow<py::object>(f)(to_array(xs), to_array(ys)));
    return {as_double(pair.first), as_double(pair.second)};
}

Signature ic_summary_sig{"ic_summary", {"ic", "ic_p_value"}};
py::object ic_summary_impl(const py::handle* a) {
    py::handle ic = a[0], p = a[1];
    py::object stats = py::module_::import("scipy").attr("stats");
    auto test = unpack2(stats.attr("ttest_1samp")(ic, 0));
    auto icv = float_values(ic), pv = float_values(p);
    const fa::IcCounts c = fa::ic_counts(icv.data(), icv.size(), pv.data(), pv.size(), 0.01);
    const double n_ic = static_cast<double>(py::len(ic)), n_p = static_cast<double>(py::len(p));
    const double mean = as_double(ic.attr("mean")()), std = as_double(ic.attr("std")());
    py::dict out;
    out["mean"] = mean;
    out["std"] = std;
    out["positive"] = py::int_(c.positive);
    out["negative"] = py::int_(c.negative);
    out["significance"] = static_cast<double>(c.significant) / n_p;
    out["sig_positive"] = static_cast<double>(c.sig_positive) / n_ic;
    out["sig_negative"] = static_cast<double>(c.sig_negative) / n_ic;
    out["t_stat"] = as_double(test.first);
    out["p_value"] = as_double(test.second);
    out["skew"] = as_double(stats.attr("skew")(ic));
    out["kurtosis"] = as_double(stats.attr("kurtosis")(ic));
    out["ir"] = mean / std;
    return out;
}

// ------------------------------------------------------------------------------- progress

Signature bar_init_sig{"__init__", {"self"}};
py::object bar_init_impl(const py::handle* a) {
    a[0].attr("current") = 0;
    a[0].attr("end") = 1;
    return py::none();
}

Signature bar_more_sig{"more", {"self", "value"}};
py::object bar_more_impl(const py::handle* a) {
    a[0].attr("current") = steal(PyNumber_InPlaceAdd(a[0].attr("current").ptr(), a[1].ptr()));
    return py::none();
}

Signature bar_update_sig{"update_state", {"self", "value"}};
py::object bar_update_impl(const py::handle* a) {
    a[0].attr("current") = a[1];
    return py::none();
}

// ------------------------------------------------------------------------------- the analysis

const char* const kResultFields[] = {"ic", "ic_rolling", "ic_summary", "ic_decay", "quantile_factor_returns",
                                     "quantile_turnover", "ic_industry_distribute", "benchmark_return",
                                     "total_return", "max_drawdown", "volatility"};

constexpr std::int64_t kDecaySpan = 20;  // periods compounded for the IC decay

// The stock table of the run: every listed (or once listed) stock, its listing rules, and where its
// values sit in the factor frame and in the return frame.
struct StockTable {
    std::vector<py::object> ids;
    std::vector<std::int64_t> sort_rank;  // position of the id in ascending text order
    std::vector<char> living;
    std::vector<double> delisted_int;
    std::vector<std::int64_t> listed_ns;
    std::vector<std::int64_t> factor_col, return_col;  // -1: none
    py::dict row_of;
    py::object index;  // pd.Index of the ids, in table order
};

std::int64_t delisted_int_of(py::handle text) {
    std::string s = py::str(text).cast<std::string>();
    std::string digits;
    for (char ch : s)
        if (ch != '-') digits.push_back(ch);
    return as_index(steal(PyLong_FromString(digits.c_str(), nullptr, 10)));
}

std::vector<std::int64_t> column_positions(const StockTable& t, py::handle columns) {
    py::dict where;
    py::ssize_t k = 0;
    for (py::handle label : columns) {
        if (!where.contains(label)) where[label] = py::int_(k);
        ++k;
    }
    std::vector<std::int64_t> out(t.ids.size(), -1);
    for (std::size_t r = 0; r < t.ids.size(); ++r) {
        PyObject* pos = PyDict_GetItemWithError(where.ptr(), t.ids[r].ptr());
        if (pos) out[r] = PyLong_AsLongLong(pos);
        else if (PyErr_Occurred()) throw py::error_already_set();
    }
    return out;
}

StockTable stock_table(py::handle columns_name) {
    py::object all_instruments = global("wexmoor").attr("all_instruments");
    py::object all = all_instruments("CS");
    args::check_stocks(all, all_instruments, kWho);
    py::object keep = steal(PyObject_RichCompare(all[py::str("listed_date")].ptr(), py::str("2999-12-31").ptr(), Py_NE));
    all = all[keep];
    StockTable t;
    py::list ids = all[py::str("order_book_id")].attr("tolist")();
    py::list delisted = all[py::str("de_listed_date")].attr("tolist")();
    py::object listed = global("np").attr("asarray")(global("pd").attr("to_datetime")(all[py::str("listed_date")]),
                                                      py::arg("dtype") = "datetime64[ns]").attr("view")("int64");
    auto listed_ns = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(listed);
    const std::size_t n = py::len(ids);
    std::vector<std::string> text(n);
    for (std::size_t r = 0; r < n; ++r) {
        t.ids.push_back(py::reinterpret_borrow<py::object>(ids[r]));
        text[r] = py::str(ids[r]).cast<std::string>();
        py::object d = delisted[r];
        const bool living = equals(d, "0000-00-00");
        t.living.push_back(living);
        t.delisted_int.push_back(static_cast<double>(delisted_int_of(d)));
        t.listed_ns.push_back(listed_ns.data()[r]);
        if (!t.row_of.contains(ids[r])) t.row_of[ids[r]] = py::int_(r);
    }
    std::vector<std::int64_t> order(n);
    for (std::size_t r = 0; r < n; ++r) order[r] = static_cast<std::int64_t>(r);
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t x, std::int64_t y) { return text[x] < text[y]; });
    t.sort_rank.assign(n, 0);
    for (std::size_t k = 0; k < n; ++k) t.sort_rank[order[k]] = static_cast<std::int64_t>(k);
    t.index = global("pd").attr("Index")(ids, py::arg("name") = columns_name);
    return t;
}

struct Args {
    py::handle ffv, data_source, interval, frequency, universe, shift, start_date, end_date, rank_ic, quantile,
        ascending, winzorization, normalization, neutralization, include_st, include_new, update_class, benchmark;
};

class Analysis {
public:
    explicit Analysis(const py::handle* a)
        : args_{a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
                a[10], a[11], a[12], a[13], a[14], a[15], a[16], a[17]} {}

    py::object run() {
        set_up();
        for (std::int64_t i = 0; i < n_dates_; ++i) process(i);
        return result();
    }

private:
    // --------------------------------------------------------------------------- set-up
    void set_up() {
        const Args& a = args_;
        py::object logging = global("logging");
        // The values as given (not yet checked): a factor frame prints as pandas shows it, any other
        // value cut short and escaped (a factor expression given by mistake would print every node).
        py::object frame_type = global("pd").attr("DataFrame");
        auto logged = [&](py::handle v) -> py::object {
            if (isinstance_of(v, frame_type)) return py::reinterpret_borrow<py::object>(v);
            return py::str(short_text(v));
        };
        logging.attr("info")(
            py::str("Begin factor analysis: \nfactor: {full_factor_value}\ninterval: {interval}\nfrequency={frequency}"
                    "\npool: {universe}\nstart_date: {start_date}, \nend_data: {end_date}\nrank_ic: {rank_ic}"
                    "\nquantile: {quantile}, \nascending: {ascending}\nwinzorization: {winzorization}, "
                    "\nnormalization: {normalization}\nneutralization: {neutralization}, \ninclude_st: {include_st}"
                    "\ninclude_new: {include_new}")
                .format(py::arg("full_factor_value") = logged(a.ffv), py::arg("interval") = logged(a.interval),
                        py::arg("frequency") = logged(a.frequency), py::arg("universe") = logged(a.universe),
                        py::arg("start_date") = logged(a.start_date), py::arg("end_date") = logged(a.end_date),
                        py::arg("rank_ic") = logged(a.rank_ic), py::arg("quantile") = logged(a.quantile),
                        py::arg("ascending") = logged(a.ascending), py::arg("winzorization") = logged(a.winzorization),
                        py::arg("normalization") = logged(a.normalization),
                        py::arg("neutralization") = logged(a.neutralization),
                        py::arg("include_st") = logged(a.include_st), py::arg("include_new") = logged(a.include_new)));
        args::check_frequency(a.frequency);
        // Arguments that could only fail later, or would be read wrongly, are checked before any
        // data is read.
        py::object ffv = py::reinterpret_borrow<py::object>(a.ffv);
        args::check_frame(ffv, kWho);
        args::check_frame_index(ffv.attr("index"), kWho);
        args::integer(a.interval, kWho, "interval");
        args::check_interval(a.interval, a.frequency);
        const std::int64_t shift = args::shift_rows(a.shift, kWho);
        const std::int64_t rows = static_cast<std::int64_t>(py::len(ffv.attr("index")));
        if (shift >= rows)
            throw py::value_error(std::string(kWho) + ": shift " + short_text(a.shift) +
                                  " leaves no row of the factor frame, which has " + std::to_string(rows) +
                                  (rows == 1 ? " row" : " rows"));
        rank_ic_ = args::flag(a.rank_ic, kWho, "rank_ic");
        ascending_ = args::flag(a.ascending, kWho, "ascending");
        normalization_ = args::flag(a.normalization, kWho, "normalization");
        include_st_ = args::flag(a.include_st, kWho, "include_st");
        include_new_ = args::flag(a.include_new, kWho, "include_new");
        std::tie(method_, style_factors_) = args::parse_neutralization(a.neutralization, kWho);
        with_industries_ = equals(method_, "industry") || equals(method_, "industry_market") ||
                           equals(method_, "industry_style");
        quantile_ = args::quantile_groups(a.quantile, static_cast<std::int64_t>(py::len(ffv.attr("columns"))), kWho,
                                          "the factor frame");
        const bool index_universe = args::index_universe(a.universe);
        universe_ = index_universe ? py::reinterpret_borrow<py::object>(a.universe) : py::none();
        py::object wexmoor = global("wexmoor");
        args::check_benchmark(a.benchmark, wexmoor.attr("instruments"), kWho);
        winsorize_ = global("winsorize");
        normalize_ = global("normalize");
        neutralize_ = global("neutralize");

        progress_ = truth(a.update_class) ? py::reinterpret_borrow<py::object>(a.update_class)
                                          : py::reinterpret_borrow<py::object>(g_progress_bar)();
        py::list order_book_ids = ffv.attr("columns").attr("tolist")();
        py::handle filter_args[1] = {ffv};
        filter_inf_impl(filter_args);
        py::object lag = py::int_(shift);
        py::object shifted = ffv.attr("shift")(lag).attr("iloc")[slice(lag, py::handle(), py::handle())];
        py::object shifted_index = shifted.attr("index");
        py::object first = item_of(shifted_index, 0), last = item_of(shifted_index, -1);

        py::object date_start = first;
        py::object date_end = wexmoor.attr("get_previous_trading_date")(global("datetime").attr("date").attr("today")());
        if (!equals(a.frequency, "D")) date_start = date_start.attr("to_period")(a.frequency).attr("start_time");
        ori_index_ = a.data_source.attr("get_trading_dates")(date_start, date_end);
        // The analysis dates are trading days: a frame without any would skip every date.
        if (!truth(shifted_index.attr("isin")(ori_index_).attr("any")())) throw args::no_trading_day(kWho, first, last);
        py::object frame_index = ffv.attr("index");
        args::check_trading_days(frame_index,
                                 a.data_source.attr("get_trading_dates")(item_of(frame_index, 0), item_of(frame_index, -1)),
                                 kWho);
        py::object value_index = analysis_dates(ori_index_, a.interval, a.frequency);
        if (value_index.is_none())
            raise("ZorbelUserException",
                  py::str("No valid dates for factor analysis from {} to {} with interval {} @ {} frequency")
                      .format(short_text(a.start_date), short_text(a.end_date), short_text(a.interval),
                              short_text(a.frequency)));
        if (py::len(value_index) == 0) no_dates(a.end_date);
        if (compare(item_of(value_index, 0), first, Py_LT)) {  // the week or month began before the frame
            value_index = value_index[slice(py::int_(1), py::handle(), py::handle())];
            if (py::len(value_index) == 0) no_dates(a.end_date);
        }
        // Cut at the frame's last date: the next picked date ends the last forward return.
        std::int64_t more_end = as_index(value_index.attr("searchsorted")(last, py::arg("side") = "right"));
        if (more_end >= static_cast<std::int64_t>(py::len(value_index))) more_end -= 1;
        py::object more_index = value_index[slice(py::handle(), py::int_(more_end + 1), py::handle())];
        value_index = value_index[slice(py::handle(), py::int_(more_end), py::handle())];
        py::object target_value = shifted.attr("reindex")(value_index);
        dates_index_ = target_value.attr("index");
        n_dates_ = static_cast<std::int64_t>(py::len(dates_index_));
        end_date_ = item_of(more_index, -1);
        if (n_dates_ == 0)
            raise("ZorbelUserException",
                  py::str("Not enough trading days from {} to {} for period {} @ {} frequency. ")
                      .format(short_text(date2str(a.start_date)), date2str(end_date_), short_text(a.interval),
                              short_text(a.frequency)));
        // An index universe without members in the range, or an id that is no index, would skip
        // every date.
        if (index_universe)
            args::check_index_members(universe_, wexmoor.attr("index_components"), wexmoor.attr("instruments"),
                                      item_of(dates_index_, 0), item_of(dates_index_, -1), kWho);
        stocks_ = stock_table(ffv.attr("columns").attr("name"));
        stocks_.factor_col = column_positions(stocks_, target_value.attr("columns"));
        if (std::all_of(stocks_.factor_col.begin(), stocks_.factor_col.end(), [](std::int64_t c) { return c < 0; }))
            throw py::value_error(std::string(kWho) + ": none of the factor frame's " +
                                  std::to_string(py::len(order_book_ids)) +
                                  " columns is a stock of the market data (" +
                                  short_text(order_book_ids[slice(py::handle(), py::int_(5), py::handle())]) +
                                  (py::len(order_book_ids) > 5 ? " ...)" : ")"));
        logging.attr("info")(py::str("load_returns from {} to {} with interval={}, frequency={}")
                                 .format(logged(a.start_date), end_date_, logged(a.interval), logged(a.frequency)));
        returns_ = forward_returns(order_book_ids, a.start_date, end_date_, more_index, -1, a.data_source);
        // Both tables are read one date (row) at a time: row-major copies keep each row together.
        factor_ = row_major(frame_values(target_value, "factor_analysis").array);
        returns_by_date_ = row_major(returns_.values);
        decay_ = std::make_unique<fa::DecayPipeline>(returns_.view, rank_ic_, decay_workers());

        ic_func_ = global("stats").attr(rank_ic_ ? "spearmanr" : "pearsonr");
        progress_.attr("more")(0.01 + 0.03 * as_double(global("random").attr("random")()));
        py::object end = progress_.attr("end"), current = progress_.attr("current");
        update_interval_ = (end - current - py::float_(0.02)) / py::int_(n_dates_);
        stocks_.return_col = column_positions(stocks_, returns_.frame.attr("columns"));
        for (std::int64_t k = 0; k < quantile_; ++k) tags_.append(py::str("q{}").format(k));
        dates_ = dates_index_.attr("tolist")();
        turnover_tracker_ = fa::GroupTurnover(static_cast<std::int64_t>(stocks_.ids.size()));
    }

    [[noreturn]] void no_dates(py::handle end_date) {
        raise("ZorbelUserException", py::str("Not enough trading days from {} to {} for period {} @ {} frequency. ")
                                         .format(short_text(date2str(args_.start_date)), short_text(date2str(end_date)),
                                                 short_text(args_.interval), short_text(args_.frequency)));
    }

    static py::object date2str(py::handle d) {
        py::handle one[1] = {d};
        return date2str_impl(one);
    }

    void warn(py::object message) { global("logging").attr("warning")(message); }

    // --------------------------------------------------------------------------- one date

    // Keeps the entries of `rows` whose flag from the data source is false.
    void drop_flagged(std::vector<std::int64_t>& rows, py::object flags) {
        auto f = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(
            global("np").attr("asarray")(flags, py::arg("dtype") = "bool"));
        if (!f) throw py::error_already_set();
        if (f.ndim() != 1 || f.size() != static_cast<py::ssize_t>(rows.size()))
            throw py::index_error("boolean index did not match indexed array along axis 0; size of axis is " +
                                  std::to_string(rows.size()) + " but size of corresponding boolean axis is " +
                                  std::to_string(f.ndim() == 1 ? f.size() : 0));
        std::size_t k = 0;
        for (std::size_t j = 0; j < rows.size(); ++j)
            if (!f.data()[j]) rows[k++] = rows[j];
        rows.resize(k);
    }

    py::list id_list(const std::vector<std::int64_t>& rows) const {
        py::list out(rows.size());
        for (std::size_t j = 0; j < rows.size(); ++j) out[j] = stocks_.ids[rows[j]];
        return out;
    }

    // The date's rows of the stock table after the pool filters, sorted by id; false: skip the date.
    bool pool(py::handle date, std::vector<std::int64_t>& rows) {
        const Args& a = args_;
        rows.clear();
        if (universe_.is_none()) {
            for (std::size_t r = 0; r < stocks_.ids.size(); ++r) rows.push_back(static_cast<std::int64_t>(r));
        } else {
            py::object members = a.data_source.attr("index_components")(universe_, date);
            if (members.is_none()) {
                warn(py::str("has None pool stocks at {} for universe={}").format(date, short_text(universe_)));
                return false;
            }
            for (py::handle id : members) {
                PyObject* r = PyDict_GetItemWithError(stocks_.row_of.ptr(), id.ptr());
                if (!r && PyErr_Occurred()) throw py::error_already_set();
                if (r) rows.push_back(PyLong_AsLongLong(r));  // an unknown member drops out with the listing rules
            }
        }
        const std::int64_t date_ns = as_index(date.attr("value"));
        const std::int64_t date_int = ymd(date);
        std::size_t k = 0;
        for (std::int64_t r : rows)
            if (fa::on_listing(stocks_.living[r], stocks_.delisted_int[r], stocks_.listed_ns[r], date_int, date_ns,
                               include_new_))
                rows[k++] = r;
        rows.resize(k);
        if (!include_st_) drop_flagged(rows, a.data_source.attr("is_st_stock")(id_list(rows), date));
        drop_flagged(rows, a.data_source.attr("is_suspended")(id_list(rows), date));
        std::sort(rows.begin(), rows.end(),
                  [this](std::int64_t x, std::int64_t y) { return stocks_.sort_rank[x] < stocks_.sort_rank[y]; });
        return true;
    }

    static std::int64_t count_values(const double* x, std::int64_t n) {
        std::int64_t k = 0;
        for (std::int64_t j = 0; j < n; ++j) k += !fa::is_nan(x[j]);
        return k;
    }

    bool enough_values(const double* x, std::int64_t n, py::handle day) {
        const std::int64_t k = count_values(x, n);
        if (k >= quantile_) return true;
        warn(py::str("only {} stocks with factor values at date: {}, fewer than {} quantiles, ignore.")
                 .format(k, day, quantile_));
        return false;
    }

    // The day's industry tags on its stocks: the tags themselves when their index is the stocks'
    // (pandas' reindex hashes every label even then), else reindexed to them.
    static py::object tags_on(py::handle industry_tag, py::handle stocks_index) {
        py::object own = industry_tag.attr("index");
        if (own.is(stocks_index) || truth(own.attr("equals")(stocks_index)))
            return py::reinterpret_borrow<py::object>(industry_tag);
        return industry_tag.attr("reindex")(stocks_index);
    }

    // Whether any stock of the day has an industry tag (the data source answers None, or missing
    // names, when it has none).
    static bool any_tag(py::handle industry_tag, py::handle stocks_index) {
        if (industry_tag.is_none()) return false;
        py::object tags = py::reinterpret_borrow<py::object>(industry_tag);
        if (is_series(tags)) tags = tags_on(tags, stocks_index);
        return !truth(tags.attr("isna")().attr("all")());
    }

    // A date without market caps is skipped; a market that holds none at all would skip every date.
    void require_market_caps() {
        if (market_caps_checked_) return;
        market_caps_checked_ = true;
        py::object names = global("wexmoor").attr("get_all_factor_names")();
        if (PySequence_Contains(names.ptr(), py::str("market_cap").ptr()) == 1) return;
        if (PyErr_Occurred()) throw py::error_already_set();
        throw py::value_error(std::string(kWho) + ": neutralization " + short_label(method_) +
                              " needs market caps, which the market data does not hold (a wexmoor store derives "
                              "them from the share counts of shares.parquet)");
    }

    void process(std::int64_t index) {
        const Args& a = args_;
        py::object date = dates_[static_cast<std::size_t>(index)];
        py::object day = date.attr("strftime")("%Y-%m-%d");
        const cs::ConstMatrix& fv = factor_.view;  // row-major
        bool any = false;
        for (std::int64_t c = 0; c < fv.cols && !any; ++c) any = !fa::is_nan(fv.at(index, c));
        if (!any) {
            warn(py::str("{}因子值缺失").format(day));
            ++skipped_[kNoValues];
            return;
        }
        std::vector<std::int64_t> rows;
        if (!pool(date, rows)) {
            ++skipped_[kNoMembers];
            return;
        }
        const std::int64_t m = static_cast<std::int64_t>(rows.size());
        auto values = new_array(rows.size());
        double* v = values.mutable_data();
        for (std::int64_t j = 0; j < m; ++j) {
            const std::int64_t c = stocks_.factor_col[rows[j]];
            v[j] = c < 0 ? kNaN : fv.at(index, c);
        }
        if (!enough_values(v, m, day)) {
            ++skipped_[kTooFew];
            return;
        }
        py::list stocks = id_list(rows);
        py::object stocks_index = stocks_.index.attr("take")(to_positions(rows));
        py::object series = new_series(values, stocks_index, date);

        py::object industry_tag = a.data_source.attr("get_industry_tag")(stocks, date);
        if (with_industries_ && !any_tag(industry_tag, stocks_index))
            throw py::value_error(std::string(kWho) + ": neutralization " + short_label(method_) +
                                  " needs industry tags, and the data source has none for the " + std::to_string(m) +
                                  " stocks of " + args::text_of(day) +
                                  " (a wexmoor store keeps them in industries.parquet, under the source 'citics_2019')");
        py::object winsorized = winsorize_(series, a.winzorization);
        py::object normalized = normalization_ ? normalize_(winsorized) : winsorized;
        py::object data = py::none();
        if (equals(method_, "style") || equals(method_, "industry_style")) {
            data = a.data_source.attr("get_style_factor")(stocks, date, style_factors_);
            if (data.is_none() || truth(global("np").attr("asarray")(data.attr("isna")()).attr("all")())) {
                warn(py::str("{} style_factor 数据缺失").format(day));
                ++skipped_[kNoStyle];
                return;
            }
        } else if (equals(method_, "market") || equals(method_, "industry_market")) {
            data = a.data_source.attr("get_market_cap")(stocks, date);
            if (data.is_none() || truth(data.attr("isna")().attr("all")())) {
                require_market_caps();
                warn(py::str("{} market_cap 数据缺失").format(day));
                ++skipped_[kNoCaps];
                return;
            }
        }
        py::object neutralized = neutralize_(normalized, method_, industry_tag, data);
        if (!py::object(neutralized.attr("index")).is(stocks_index)) neutralized = neutralized.attr("reindex")(stocks_index);
        SeriesValues f = series_values(neutralized, "factor_analysis", "the neutralized cross-section");
        if (f.size != m) throw py::value_error("factor_analysis: the neutralized cross-section lost its stocks");
        if (!enough_values(f.data, m, day)) {
            ++skipped_[kTooFew];
            return;
        }

        std::vector<double> r(rows.size());
        for (std::int64_t j = 0; j < m; ++j) {
            const std::int64_t c = stocks_.return_col[rows[j]];
            r[j] = c < 0 ? kNaN : returns_by_date_.view.at(index, c);
        }
        measure(index, rows, f.data, r.data(), industry_tag, stocks_index);
        progress_.attr("more")(update_interval_);
    }

    void measure(std::int64_t index, const std::vector<std::int64_t>& rows, const double* f, const double* r,
                 py::handle industry_tag, py::handle stocks_index) {
        const std::int64_t m = static_cast<std::int64_t>(rows.size());
        processed_.push_back(index);

        std::vector<double> w(rows.size());
        fa::long_short_weights(f, m, ascending_, w.data());
        total_returns_.push_back(fa::long_short_return(w.data(), r, m));

        auto ic = day_ic(ic_func_, f, r, m);
        ic_.push_back(ic.first);
        ic_p_.push_back(ic.second);

        pool_industries(f, r, m, industry_tag, stocks_index);

        std::vector<std::int32_t> group(rows.size());
        if (!fa::first_rank_groups(f, m, quantile_, ascending_, group.data(), group_scratch_))
            raise("ZorbelUserException", py::str("can not cut factor value to {} quantiles").format(args_.quantile));
        std::vector<double> mean(static_cast<std::size_t>(quantile_));
        std::vector<std::int64_t> count(static_cast<std::size_t>(quantile_));
        fa::group_means(group.data(), r, m, quantile_, mean.data(), count.data());
        quantile_returns_.push_back(mean);
        const bool first = !turnover_tracker_.has_previous();
        std::vector<double> turnover(static_cast<std::size_t>(quantile_));
        turnover_tracker_.update(rows.data(), group.data(), m, quantile_, turnover.data());
        if (!first) turnover_.push_back(turnover);

        // The IC decay runs on the workers while the next dates are prepared.
        const std::int64_t span = std::min(kDecaySpan, returns_.view.rows - 1 - index);
        std::vector<std::int64_t> cols(rows.size());
        for (std::int64_t j = 0; j < m; ++j) cols[j] = stocks_.return_col[rows[j]];
        std::vector<double> x(f, f + m);
        py::gil_scoped_release release;
        decay_->submit(std::move(x), std::move(cols), index, span);
    }

    // The day's values and returns of each industry join that industry's pool; industries are
    // registered in the order a group-by meets them (sorted names within a date).
    void pool_industries(const double* f, const double* r, std::int64_t m, py::handle industry_tag,
                         py::handle stocks_index) {
        if (industry_tag.is_none()) return;  // no industries: no pools
        py::object tags = tags_on(industry_tag, stocks_index);
        auto factorized = unpack2(global("pd").attr("factorize")(tags));  // missing names: -1
        auto codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(factorized.first);
        if (!codes) throw py::error_already_set();
        if (codes.size() != m) throw py::value_error("factor_analysis: industry tags do not cover the stocks");
        py::list names = factorized.second.attr("tolist")();
        if (py::len(names)) saw_tags_ = true;
        std::vector<std::int64_t> industry(py::len(names), -1);
        py::list fresh;
        for (std::size_t u = 0; u < industry.size(); ++u) {
            PyObject* known = PyDict_GetItemWithError(industry_code_.ptr(), names[u].ptr());
            if (known) industry[u] = PyLong_AsLongLong(known);
            else if (PyErr_Occurred()) throw py::error_already_set();
            else fresh.append(names[u]);
        }
        if (py::len(fresh)) {
            for (py::handle name : py::module_::import("builtins").attr("sorted")(fresh)) {
                industry_code_[name] = py::int_(industry_names_.size());
                industry_names_.push_back(py::reinterpret_borrow<py::object>(name));
                industry_f_.emplace_back();
                industry_r_.emplace_back();
            }
            for (std::size_t u = 0; u < industry.size(); ++u)
                if (industry[u] < 0) industry[u] = PyLong_AsLongLong(industry_code_[names[u]].ptr());
        }
        const std::int64_t* c = codes.data();
        for (std::int64_t j = 0; j < m; ++j) {
            if (c[j] < 0 || fa::is_nan(f[j])) continue;  // the IC leaves out values that are missing
            const std::int64_t k = industry[static_cast<std::size_t>(c[j])];
            industry_f_[k].push_back(f[j]);
            industry_r_[k].push_back(r[j]);
        }
    }

    // --------------------------------------------------------------------------- result
    py::object result() {
        py::object pd = global("pd"), np = global("np");
        if (processed_.empty()) warn_nothing_processed();
        else if (!saw_tags_) warn(py::str("factor_analysis: the data source gave no industry tags on any date: the industry IC is empty"));
        py::object processed = dates_index_.attr("take")(to_positions(processed_));

        std::vector<std::vector<double>> per_date;
        {
            py::gil_scoped_release release;
            per_date = decay_->finish();
        }
        std::vector<std::vector<double>> by_lag(kDecaySpan);  // lag -> its ICs, date after date
        for (const auto& ics : per_date)
            for (std::size_t i = 1; i <= ics.size(); ++i) by_lag[i].push_back(ics[i - 1]);
        py::dict decay;
        for (std::size_t i = 1; i < by_lag.size() && !by_lag[i].empty(); ++i)
            decay[py::int_(i)] = np.attr("mean")(to_array(by_lag[i]));
        decay[py::int_(0)] = ic_.empty() ? py::object(py::float_(kNaN)) : np.attr("mean")(to_array(ic_));

        py::dict industry;
        std::vector<py::object> industry_ic = industry_ics();
        for (std::size_t k = 0; k < industry_names_.size(); ++k) industry[industry_names_[k]] = industry_ic[k];

        // Each analysis date holds the group returns realised up to it: those of the analysis date
        // before it, compounded; 0 at the first date.
        const std::int64_t q = quantile_, T = n_dates_;
        std::vector<double> group_returns(static_cast<std::size_t>(q * T), kNaN);
        for (std::size_t p = 0; p < processed_.size(); ++p)
            for (std::int64_t k = 0; k < q; ++k) group_returns[k * T + processed_[p]] = quantile_returns_[p][k];
        py::array_t<double> curves({q, T});
        for (std::int64_t k = 0; k < q; ++k) {
            std::vector<double> moved(static_cast<std::size_t>(T));
            for (std::int64_t t = 0; t < T; ++t) moved[t] = t == 0 ? 0.0 : group_returns[k * T + t - 1];
            fa::compound(moved.data(), T, curves.mutable_data() + k * T);
        }
        py::object tag_index = pd.attr("Index")(tags_);
        py::object quantile_returns = pd.attr("DataFrame")(curves, py::arg("index") = tag_index,
                                                           py::arg("columns") = dates_index_);

        py::object benchmark = benchmark_return();

        const std::int64_t P = static_cast<std::int64_t>(processed_.size());
        std::vector<double> total(static_cast<std::size_t>(P));
        for (std::int64_t p = 0; p < P; ++p) total[p] = p == 0 ? 0.0 : total_returns_[p - 1];
        py::object total_return = pd.attr("Series")(to_array(total), py::arg("index") = processed,
                                                    py::arg("dtype") = "float64");
        const double dd = fa::max_drawdown(total.data(), P);
        py::object max_drawdown = std::isnan(dd) ? py::object(py::int_(0)) : py::object(py::float_(dd));
        double period = 22.0;
        if (equals(args_.frequency, "D")) period = as_double(args_.interval);
        else if (equals(args_.frequency, "W")) period = 5.0;
        py::object volatility = py::int_(0);
        if (P >= 2) volatility = py::float_(fa::sample_std(total.data(), P) * std::pow(252.0 / period, 0.5));

        py::object series_ic = pd.attr("Series")(to_array(ic_), py::arg("index") = processed, py::arg("dtype") = "float64");
        py::object series_p = pd.attr("Series")(to_array(ic_p_), py::arg("index") = processed, py::arg("dtype") = "float64");
        py::object rolling_ic = series_ic.attr("rolling")(py::arg("window") = 12).attr("mean")();

        py::object turnover;
        if (turnover_.empty()) {
            turnover = pd.attr("DataFrame")();
        } else {
            const std::int64_t C = static_cast<std::int64_t>(turnover_.size());
            py::array_t<double> tv({q, C});
            for (std::int64_t k = 0; k < q; ++k)
                for (std::int64_t c = 0; c < C; ++c) {
                    const double x = turnover_[c][k];
                    tv.mutable_data()[k * C + c] = fa::is_nan(x) ? 0.0 : x;
                }
            turnover = pd.attr("DataFrame")(tv, py::arg("index") = tag_index,
                                            py::arg("columns") = processed[slice(py::int_(1), py::handle(), py::handle())]);
        }

        py::dict result;
        result["ic"] = series_ic;
        result["ic_rolling"] = rolling_ic;
        py::handle summary_args[2] = {series_ic, series_p};
        result["ic_summary"] = ic_summary_impl(summary_args);
        result["ic_decay"] = pd.attr("Series")(decay);
        result["quantile_factor_returns"] = quantile_returns;
        result["quantile_turnover"] = turnover;
        result["ic_industry_distribute"] = pd.attr("Series")(industry);
        result["benchmark_return"] = benchmark;
        result["total_return"] = total_return;
        result["max_drawdown"] = max_drawdown;
        result["volatility"] = volatility;
        progress_.attr("update_state")(progress_.attr("end"));
        return global("FactorAnalysisResult")(**result);
    }

    // One warning for a run that processed no date, saying why each date was skipped.
    void warn_nothing_processed() {
        const char* const reasons[kSkipKinds] = {"without factor values", "without index members",
                                                 "with fewer stocks with factor values than quantiles",
                                                 "without market caps", "without style exposures"};
        std::string why;
        for (int k = 0; k < kSkipKinds; ++k)
            if (skipped_[k]) why += (why.empty() ? "" : ", ") + std::to_string(skipped_[k]) + " " + reasons[k];
        warn(py::str("factor_analysis: none of the {} analysis dates from {} to {} was processed ({}); the result "
                     "is empty")
                 .format(n_dates_, date2str(item_of(dates_index_, 0)), date2str(item_of(dates_index_, -1)), why));
    }

    // The IC of each industry over its values pooled across the run.  The industries are shared
    // among a few threads: the IC function spends most of its time sorting, which numpy does without
    // the interpreter lock.
    std::vector<py::object> industry_ics() {
        const std::size_t K = industry_names_.size();
        std::vector<py::object> xs(K), ys(K), out(K);
        for (std::size_t k = 0; k < K; ++k) {
            if (industry_f_[k].empty()) {
                out[k] = py::int_(0);  // no factor value at all: the IC pair is (0, 0)
                continue;
            }
            if (constant_input(industry_f_[k], industry_r_[k])) {
                out[k] = py::float_(kNaN);
                continue;
            }
            xs[k] = to_array(industry_f_[k]);
            ys[k] = to_array(industry_r_[k]);
        }
        std::atomic<std::size_t> next{0};
        std::vector<std::exception_ptr> errors(K);
        auto work = [&] {
            py::gil_scoped_acquire acquire;
            for (std::size_t k; (k = next++) < K;) {
                if (!xs[k]) continue;
                try {
                    out[k] = unpack2(ic_func_(xs[k], ys[k])).first;
                } catch (...) {
                    errors[k] = std::current_exception();
                }
            }
        };
        const std::size_t threads = std::min<std::size_t>(K, static_cast<std::size_t>(decay_workers()));
        if (threads > 1) {
            py::gil_scoped_release release;
            std::vector<std::thread> pool;
            for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(work);
            for (auto& th : pool) th.join();
        } else {
            work();
        }
        for (auto& e : errors)
            if (e) std::rethrow_exception(e);  // the first industry's error, as a loop would meet it
        return out;
    }

    // Cumulative return of the benchmark on each analysis date, from the first analysis date on.
    py::object benchmark_return() {
        const Args& a = args_;
        if (a.benchmark.is_none()) return py::none();
        Returns bench = forward_returns(a.benchmark, a.start_date, end_date_, ori_index_, 0, a.data_source);
        const std::int64_t n = bench.view.rows;
        std::vector<double> daily(static_cast<std::size_t>(n)), growth(static_cast<std::size_t>(n));
        for (std::int64_t t = 0; t < n; ++t) daily[t] = bench.view.cols ? bench.view.at(t, 0) : kNaN;
        // The value of 1 held from the start of ori_index (a missing return changes nothing).
        double p = 1.0;
        for (std::int64_t t = 0; t < n; ++t) {
            if (!fa::is_nan(daily[t])) p *= daily[t] + 1.0;
            growth[t] = fa::is_nan(daily[t]) ? kNaN : p;
        }
        std::vector<double> running(static_cast<std::size_t>(n));
        p = 1.0;
        for (std::int64_t t = 0; t < n; ++t) {
            if (!fa::is_nan(daily[t])) p *= daily[t] + 1.0;
            running[t] = p;
        }
        auto at = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
            ori_index_.attr("get_indexer")(dates_index_));
        if (!at) throw py::error_already_set();
        auto out = new_array(static_cast<std::size_t>(n_dates_));
        double* o = out.mutable_data();
        const std::int64_t first = at.data()[0];
        const double base = first >= 0 ? running[first] : 1.0;  // rebased to the first analysis date
        for (std::int64_t t = 0; t < n_dates_; ++t) {
            const std::int64_t pos = at.data()[t];
            o[t] = pos < 0 || fa::is_nan(growth[pos]) ? kNaN : growth[pos] / base - 1.0;
        }
        o[0] = 0.0;
        return global("pd").attr("Series")(out, py::arg("index") = dates_index_, py::arg("name") = a.benchmark);
    }

    Args args_;
    std::int64_t quantile_ = 5;
    py::object method_, style_factors_;
    py::object winsorize_, normalize_, neutralize_, ic_func_;
    py::object progress_, update_interval_;
    py::object dates_index_, ori_index_, end_date_, universe_;
    py::list dates_;
    std::int64_t n_dates_ = 0;
    Returns returns_;
    RowMajor factor_, returns_by_date_;
    StockTable stocks_;
    py::list tags_;
    bool rank_ic_ = true, ascending_ = true, normalization_ = true, include_st_ = false, include_new_ = false;
    bool with_industries_ = false;       // the neutralization fits industries
    bool market_caps_checked_ = false;   // require_market_caps() has looked
    bool saw_tags_ = false;              // some processed date had an industry tag

    // Why analysis dates were skipped, counted for the warning of a run that processes none.
    enum Skip { kNoValues, kNoMembers, kTooFew, kNoCaps, kNoStyle, kSkipKinds };
    std::int64_t skipped_[kSkipKinds] = {};

    std::vector<std::int64_t> processed_;  // positions of the processed dates among the analysis dates
    std::vector<double> ic_, ic_p_, total_returns_;
    std::vector<std::vector<double>> quantile_returns_, turnover_;
    std::unique_ptr<fa::DecayPipeline> decay_;  // after returns_: stopped before the returns go
    fa::GroupTurnover turnover_tracker_{0};
    fa::GroupScratch group_scratch_;
    py::dict industry_code_;
    std::vector<py::object> industry_names_;
    std::vector<std::vector<double>> industry_f_, industry_r_;
};

Signature factor_analysis_sig{"factor_analysis",
                              "full_factor_value, data_source, interval, frequency='D', universe=None, shift=1, "
                              "start_date=None, end_date=None, rank_ic=True, quantile=5, ascending=True, "
                              "winzorization='mad', normalization=True, neutralization='none', include_st=False, "
                              "include_new=False, update_class=None, benchmark=None"};
py::object factor_analysis_impl(const py::handle* a) { return Analysis(a).run(); }

// ------------------------------------------------------------------------- drawing and saving
//
// bokeh and the chart module are imported at each draw or save, after the argument checks, so the
// analysis itself runs without them.  Every call starts from reset_output(): bokeh's output target
// belongs to the whole process.
//
// Where the output goes: inside a Jupyter kernel to the notebook; otherwise to HTML documents,
// which the browser opens (a draw) or which are only written (a save, unless silent=False).  A
// draw outside Jupyter names its documents as bokeh's show would (the running script's name, else a
// temporary file), one per chart in split mode with the keys of a save ("study_ic.html", ...).
//
// The documents of one output (five in split mode) are each written to a temporary file beside
// them and moved into place only once all are written, one set at a time (a lock file beside them):
// a write that fails part-way (a full disk, a file-size limit, Ctrl-C) leaves every earlier
// document as it was and no temporary, and two sets saved to the same names at once leave one of
// them whole.  The moves run without Python code: a Ctrl-C (or another signal Python handles) that
// arrives meanwhile is acted on once all of them are made and the set's lock is released.  What
// stops a save is said of the user's file or folder, never of a temporary.  A page title names the
// report ("因子分析报告", and the chart in split mode).
//
// A save that is killed (kill -9, a SIGTERM without a handler, a power cut) cleans nothing up.
// Killed before its moves, it leaves every document as it was and its temporaries beside them;
// killed during its moves, a mixed set: the documents moved before it new, the others old, with
// their temporaries.  A temporary is named after the file it replaces (".zorbel-<hash of that
// file's name>-<random>.tmp") and its save holds an flock on it from its creation until it is
// moved or removed; the system drops that lock when the process dies.  So each save of a document
// first removes the temporaries of that document whose lock it can take, those a dead save left:
// never a live save's, never another document's, nothing else in the folder.
//
// Layout: the notebook output fills its cell ("stretch_both").  In a document that would size the
// charts to the browser window (five charts in one screen height, a grid wider than a tall window),
// so a document's column or grid is as wide as the window and each chart there has a fixed,
// readable height, the page scrolling down instead.  A sizing_mode, width or height the caller
// passes keeps the layout as given.  In split mode each chart fills its own page as built.
//
// BokehJS travels inside the documents and the notebook output, so that they open without a
// network, unless the user chose otherwise: the keyword `resources` (a bokeh resources mode such as
// "cdn", or a Resources object), else bokeh's own setting (BOKEH_RESOURCES, its config file).  The
// notebook output carries only the core of BokehJS, all the charts use (bokeh would load its widgets,
// tables, WebGL and MathJax parts too, three times the size).

// The five result charts, in order, with their file-name keys in split mode.
const char* const kChartKeys[] = {"_ic", "_ic_decay", "_ic_industry_distribute", "_quantile_factor_returns",
                                  "_quantile_turnover"};

const char* const kReportTitle = "因子分析报告";

// The height of a chart in a document's column or grid: its frame keeps room for six legend
// entries and its toolbar's seven buttons beside the industry chart's upright labels.
constexpr int kDocumentChartHeight = 360;

void check_mode(py::handle mode) {
    if (!equals(mode, "split") && !equals(mode, "column") && !equals(mode, "grid"))
        raise("InvalidArgument", py::str("Invalid mode {}, support [split/column/grid] only.").format(short_text(mode)));
}

// The result must be an analysis' result; one of an analysis that processed no date has no IC, no
// group and nothing to draw.  Said before bokeh is imported and before any file is written.
void check_result(py::handle result, const char* who) {
    if (!isinstance_of(result, global("FactorAnalysisResult")))
        throw py::type_error(std::string(who) + ": result must be a FactorAnalysisResult, got " +
                             args::described(result));
    if (py::len(result.attr("ic")) == 0)
        raise("ZorbelUserException",
              py::str("nothing to draw: the analysis processed no date (its IC series is empty)"));
}

// The grid's "ncols", when given (in any mode): a whole number of charts a row, 1 or more, handed
// to bokeh as a Python int.
void check_layout_keywords(py::kwargs& kwargs, const char* who) {
    if (!kwargs.contains("ncols")) return;
    py::int_ ncols = args::integer(kwargs["ncols"], who, "ncols");
    if (args::less(ncols, 1))
        throw py::value_error(std::string(who) + ": ncols must be 1 or more, got " + short_text(ncols));
    kwargs["ncols"] = ncols;
}

// `to` of a save as text, less one trailing ".html" (exactly so): a path object is its path, bytes
// are decoded as the file system's names are (os.fsdecode).  It must end in a file name, or in
// split mode the start of one: "", "sub/", ".html" and an existing folder name none (they wrote
// ".html", "sub/_ic.html" or "sub.html" beside the folder).
py::str save_target(py::handle to, py::handle filetype, const char* who) {
    py::object os = py::module_::import("os");
    if (!py::isinstance<py::str>(to) && !py::isinstance<py::bytes>(to) && !isinstance_of(to, os.attr("PathLike")))
        throw py::type_error(std::string(who) + ": to must be a file name (str, bytes or os.PathLike), got " +
                             args::described(to));
    py::object given = os.attr("fsdecode")(to);
    py::object name = py::module_::import("re").attr("sub")(py::str("\\.{}$").format(filetype), py::str(""), given);
    py::object base = os.attr("path").attr("basename")(name);
    if (equals(base, "") || equals(base, ".") || equals(base, "..") || truth(os.attr("path").attr("isdir")(given)))
        throw py::value_error(std::string(who) + ": to " + shown_path(to) +
                              " names no file: give a file name, such as 'report.html'");
    return name;
}

// The layout keywords: sizing_mode "stretch_both" in the notebook and "stretch_width" in a document
// (whose charts then get their own heights, `fit_to_page`), unless the caller's keywords say
// otherwise.  `resources` chooses how BokehJS is included, and is no layout keyword.
bool sizes_given(const py::kwargs& kwargs) {
    return kwargs.contains("sizing_mode") || kwargs.contains("width") || kwargs.contains("height");
}

py::dict layout_config(const py::kwargs& kwargs, bool document) {
    py::dict config;
    config["sizing_mode"] = document && !sizes_given(kwargs) ? "stretch_width" : "stretch_both";
    for (auto item : kwargs)
        if (!equals(item.first, "resources")) config[item.first] = item.second;
    return config;
}

// A document's charts in a column or a grid: as wide as their place, kDocumentChartHeight tall.
void fit_to_page(py::handle mode, const py::kwargs& kwargs, py::list figures) {
    if (equals(mode, "split") || sizes_given(kwargs)) return;
    for (py::handle fig : figures) {
        fig.attr("sizing_mode") = "stretch_width";
        fig.attr("height") = kDocumentChartHeight;
    }
}

// What a draw or a save imports: bokeh's output functions, its layouts, `show`, `save` and the
// browser opener, and the five chart builders.
struct Imports {
    py::object output_notebook, output_file, reset_output, show, save, view, gridplot, column;
    py::object builders[5];
};

Imports import_drawing() {
    Imports im;
    im.output_notebook = import_from("bokeh.io", "output_notebook");
    im.output_file = import_from("bokeh.io", "output_file");
    im.reset_output = import_from("bokeh.io", "reset_output");
    im.show = import_from("bokeh.plotting", "show");
    im.save = import_from("bokeh.io", "save");
    im.view = import_from("bokeh.util.browser", "view");
    im.gridplot = import_from("bokeh.layouts", "gridplot");
    im.column = import_from("bokeh.layouts", "column");
    const char* const names[] = {"ic_series", "ic_decay", "ic_industry_distribute", "quantile_factor_returns",
                                 "quantile_turnover"};
    for (int i = 0; i < 5; ++i) im.builders[i] = import_from("zorbel.analysis.plot", names[i]);
    return im;
}

// How BokehJS reaches the page: a bokeh Resources object, and whether the user chose it; its mode,
// and its root folder when the mode is relative (else None), for output_file.
struct BokehJS {
    py::object resources;
    bool chosen = false;
    py::object mode, root;

    // The keyword `resources` (a Resources object, or a mode text), else bokeh's setting when the
    // user made one, else inline.  Anything else, or a mode bokeh does not know, is refused here,
    // before any output.
    static BokehJS of(const py::kwargs& kwargs, const char* who) {
        py::object Resources = import_from("bokeh.resources", "Resources");
        BokehJS js;
        py::object given = kwargs.contains("resources") ? py::object(kwargs["resources"]) : py::object(py::none());
        if (!given.is_none()) {
            if (!py::isinstance<py::str>(given) && !isinstance_of(given, Resources))
                throw py::type_error(std::string(who) +
                                     ": resources must be a bokeh resources mode (such as 'cdn') or a Resources "
                                     "object, got " + args::described(given));
            js.chosen = true;
            js.resources = isinstance_of(given, Resources) ? given : Resources(py::arg("mode") = given);
        } else {
            py::object setting = import_from("bokeh.settings", "settings").attr("resources");
            py::object mode = setting(py::arg("default") = "inline");
            js.chosen = !equals(mode, "inline") || !equals(setting(py::arg("default") = "cdn"), "cdn");
            js.resources = Resources(py::arg("mode") = mode);
        }
        js.mode = js.resources.attr("mode");
        js.root = equals(js.mode, "relative") ? py::object(js.resources.attr("root_dir")) : py::object(py::none());
        return js;
    }

    // For output_notebook: by default the core of BokehJS only, all the charts use.
    py::object for_notebook() const {
        if (chosen) return resources;
        py::list core;
        core.append("bokeh");
        return resources.attr("clone")(py::arg("components") = core);
    }

    // output_file(filename, title) with these resources (output_file takes a mode, and a root folder
    // for relative ones).
    void output_file(const Imports& im, py::handle filename, py::handle title) const {
        im.output_file(filename, py::arg("title") = title, py::arg("mode") = mode, py::arg("root_dir") = root);
    }
};

// Raises the OSError of `error` (its errno, so its class: FileNotFoundError, PermissionError ...)
// saying why `name`, the file the user names, cannot be saved.  The name's end says which document
// of a set failed: a long name is cut in its middle (`shown_path`).
[[noreturn]] void raise_save_error(const char* who, py::handle name, int error, py::handle why) {
    py::str message = py::str("{}: cannot save {}: {}").format(who, shown_path(name), why);
    PyErr_SetObject(PyExc_OSError, py::make_tuple(error, message).ptr());
    throw py::error_already_set();
}

// The errno of an OSError, else 0.
int errno_of(py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) return 0;
    py::object error = e.value().attr("errno");
    return error.is_none() ? 0 : error.cast<int>();
}

// The same, for an OSError `e` met on the way (a temporary's name is not the user's business):
// what the system says (its strerror), or `why` when given.  Other errors pass unchanged.
[[noreturn]] void raise_about(py::error_already_set& e, const char* who, py::handle name, py::object why = {}) {
    const int error = errno_of(e);
    py::object strerror = error ? py::object(e.value().attr("strerror")) : py::object(py::none());
    if (strerror.is_none()) throw;
    raise_save_error(who, name, error, why && !why.is_none() ? why : strerror);
}

// The folder of `path` as the user reads it: the name given, or the current folder's path.
py::object folder_of(py::object os, py::handle path) {
    py::object folder = os.attr("path").attr("dirname")(path);
    return equals(folder, "") ? os.attr("getcwd")() : folder;
}

// Why nothing can be made in the folder of `path`, by the error met (None: what the system says).
py::object folder_problem(py::object os, py::handle path, int error) {
    py::object folder = folder_of(os, path);
    if (error == ENOENT) return py::str("the folder {} does not exist").format(shown_path(folder));
    if (error == ENOTDIR) return py::str("{} is not a folder").format(shown_path(folder));
    if (error == EACCES || error == EPERM) return py::str("no permission to write in the folder {}").format(shown_path(folder));
    return py::none();
}

// One document of an output: what is shown and its page title, the file the user names (`name`),
// the file written (`target`: the name, or a symbolic link's target, which stays a link) and the
// temporary it is written to first (None once moved or removed), with the descriptor that holds
// the temporary's lock (-1 when none is open).
struct Document {
    py::object shown, title, name, target, tmp = py::none();
    int held = -1;
};

// The file a document replaces, checked before anything is written: `name` itself, or the file its
// symbolic link names.  A loop of links, a folder, a file that is read-only and a name the system
// refuses (too long) are errors about `name`; a name that does not exist yet (a dangling link
// included) is a new file.
py::object file_to_replace(py::object os, py::handle name, const char* who) {
    py::object path = os.attr("path");
    py::object st = py::none();
    try {
        st = os.attr("stat")(name);
    } catch (py::error_already_set& e) {
        const int code = errno_of(e);
        if (code == ELOOP) raise_about(e, who, name, py::str("its symbolic links make a loop"));
        if (code == ENOTDIR) raise_about(e, who, name, folder_problem(os, name, code));
        if (code != ENOENT) raise_about(e, who, name);  // ENOENT: a new file
    }
    if (!st.is_none() && truth(import_from("stat", "S_ISDIR")(st.attr("st_mode"))))
        raise_save_error(who, name, EISDIR, py::str("it is a folder"));
    py::object target = truth(path.attr("islink")(name)) ? path.attr("realpath")(name)
                                                          : py::reinterpret_borrow<py::object>(name);
    if (truth(path.attr("exists")(target)) && !truth(os.attr("access")(target, os.attr("W_OK"))))
        raise_save_error(who, name, EACCES, py::str("the file is read-only"));
    return target;
}

// The file name of `path` (its last part) as the file system stores it, hashed: the first `digits`
// hex digits of its SHA-1.  What ties the lock file and the temporaries to the files they serve,
// in a name of a fixed length.
py::object name_hash(py::object os, py::handle path, int digits) {
    py::object digest = import_from("hashlib", "sha1")(os.attr("fsencode")(os.attr("path").attr("basename")(path)));
    return digest.attr("hexdigest")()[py::slice(0, digits, 1)];
}

// `path` as the bytes the system calls take (os.fsencode).
std::string system_path(py::object os, py::handle path) { return os.attr("fsencode")(path).cast<std::string>(); }

// A temporary's name: its document's prefix (".zorbel-", 12 hex digits of the hash of the name of
// the file it replaces, "-"), 12 random hex digits and ".tmp": 37 bytes whatever the document's
// name, so that any name the file system takes for a document also fits its temporary.
constexpr int kHashDigits = 12;
constexpr std::size_t kRandomDigits = 12;  // six random bytes

bool is_temporary_of(const std::string& file, const std::string& prefix) {
    const std::string suffix = ".tmp";
    if (file.size() != prefix.size() + kRandomDigits + suffix.size() || file.compare(0, prefix.size(), prefix) != 0 ||
        file.compare(prefix.size() + kRandomDigits, suffix.size(), suffix) != 0)
        return false;
    for (std::size_t i = prefix.size(); i < prefix.size() + kRandomDigits; ++i)
        if (!(file[i] >= '0' && file[i] <= '9') && !(file[i] >= 'a' && file[i] <= 'f')) return false;
    return true;
}

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the temporaries in `folder` whose names start with one of `prefixes` (those of the
// documents a save writes there) and whose lock is free: their save died before it moved or
// removed them.  Only regular files are opened (never a link, a FIFO or a device), and one is
// removed only while this holds its lock and its name still names it.  Whatever fails leaves the
// file: the clean-up never stops a save.  Runs without the interpreter.
void remove_dead_temporaries(const std::string& folder, const std::vector<std::string>& prefixes) {
    std::vector<std::string> found;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir))
            for (const std::string& prefix : prefixes)
                if (is_temporary_of(entry->d_name, prefix)) found.push_back(folder + "/" + entry->d_name);
        ::closedir(dir);
    }
    for (const std::string& file : found) {
        struct stat named, held;
        if (::lstat(file.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) continue;
        // Read-only, or write-only for a temporary that only its owner may write (it has the
        // permissions of the document it replaces); neither truncates.
        int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == EACCES) fd = ::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        if (::fstat(fd, &held) == 0 && same_inode(held, named) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::lstat(file.c_str(), &named) == 0 && same_inode(held, named))
            ::unlink(file.c_str());
        ::close(fd);
    }
}

// Locks our new temporary `file`, open as `fd`: whether it is still ours, that is not removed in
// the moment between its creation and its lock by another save that took it for a dead one (that
// save holds its lock while it removes it, so this waits for the end of it).  A file system
// without flock keeps it unlocked: no other save can lock it there either, nor so remove it.
bool lock_own_temporary(int fd, const std::string& file) {
    int rc;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) return true;
    struct stat held, named;
    return ::fstat(fd, &held) == 0 && ::lstat(file.c_str(), &named) == 0 && same_inode(held, named);
}

// The folder of a document's target and the start of its temporaries' names.
py::object target_folder(py::object os, const Document& doc) {
    py::object path = os.attr("path");
    return path.attr("dirname")(path.attr("abspath")(doc.target));
}

py::str temporary_prefix(py::object os, const Document& doc) {
    return py::str(".zorbel-{}-").format(name_hash(os, doc.target, kHashDigits));
}

// Removes the temporaries that dead saves of the documents left, one pass over each folder.
void remove_dead_temporaries(py::object os, const std::vector<Document>& docs) {
    std::vector<std::pair<std::string, std::vector<std::string>>> folders;
    for (const Document& doc : docs) {
        const std::string folder = system_path(os, target_folder(os, doc));
        auto at = std::find_if(folders.begin(), folders.end(), [&](const auto& f) { return f.first == folder; });
        if (at == folders.end()) at = folders.insert(folders.end(), {folder, {}});
        at->second.push_back(system_path(os, temporary_prefix(os, doc)));
    }
    py::gil_scoped_release unlocked;
    for (const auto& [folder, prefixes] : folders) remove_dead_temporaries(folder, prefixes);
}

// The temporary of `doc`: a new, empty file of our own beside its target (created exclusively, with
// the permissions of a new file, or of the target when it exists), locked (`doc.held`) and named as
// said at is_temporary_of.  Errors name the folder of the user's `name`.
void temporary_beside(py::object os, Document& doc, const char* who) {
    py::object path = os.attr("path");
    py::object folder = target_folder(os, doc);
    py::str prefix = temporary_prefix(os, doc);
    py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL");
    for (int attempt = 0;; ++attempt) {
        py::object tmp = path.attr("join")(
            folder, prefix + py::str(os.attr("urandom")(kRandomDigits / 2).attr("hex")()) + py::str(".tmp"));
        int fd = -1;
        try {
            fd = os.attr("open")(tmp, flags, 0666).cast<int>();
        } catch (py::error_already_set& e) {
            if (attempt < 100 && e.matches(PyExc_FileExistsError)) continue;
            raise_about(e, who, doc.name, folder_problem(os, doc.target, errno_of(e)));
        }
        if (!lock_own_temporary(fd, system_path(os, tmp))) {
            ::close(fd);
            continue;
        }
        doc.tmp = tmp;
        doc.held = fd;
        if (truth(path.attr("exists")(doc.target)))
            os.attr("chmod")(tmp, import_from("stat", "S_IMODE")(os.attr("stat")(doc.target).attr("st_mode")));
        return;
    }
}

// Closes the descriptors that hold the locks of a set's temporaries when its save ends, however it
// ends (after a failed save has removed them).
class TemporaryLocks {
public:
    explicit TemporaryLocks(std::vector<Document>& docs) : docs_(docs) {}
    ~TemporaryLocks() { release(); }
    void release() {
        for (Document& doc : docs_) {
            if (doc.held >= 0) ::close(doc.held);
            doc.held = -1;
        }
    }
    TemporaryLocks(const TemporaryLocks&) = delete;
    TemporaryLocks& operator=(const TemporaryLocks&) = delete;

private:
    std::vector<Document>& docs_;
};

// The lock that lets one set of documents at a time be moved into place: a lock file beside the
// set (".zorbel-<hash of its name>.lock", short whatever the name), held with flock while the
// documents are moved and removed by its holder.  A process that waited on a file its holder has
// removed takes the new one.  Released without Python code, so that nothing acts on a signal
// between the moves and the release.
class SetLock {
public:
    SetLock(py::object os, py::handle stem, py::handle name, const char* who) : os_(os) {
        py::object path = os.attr("path");
        py::object folder = path.attr("dirname")(path.attr("abspath")(stem));
        file_ = path.attr("join")(folder, py::str(".zorbel-{}.lock").format(name_hash(os, stem, 16)));
        file_bytes_ = system_path(os, file_);
        py::object flock = import_from("fcntl", "flock");
        py::object exclusive = import_from("fcntl", "LOCK_EX");
        py::object flags = os.attr("O_RDWR") | os.attr("O_CREAT");
        for (;;) {
            try {
                fd_ = os.attr("open")(file_, flags, 0666);
            } catch (py::error_already_set& e) {
                raise_about(e, who, name, folder_problem(os, stem, errno_of(e)));
            }
            try {
                flock(fd_, exclusive);
                if (same_file()) break;
            } catch (...) {
                os.attr("close")(fd_);
                throw;
            }
            os.attr("close")(fd_);
        }
        held_ = fd_.cast<int>();
    }
    ~SetLock() {
        ::unlink(file_bytes_.c_str());
        ::close(held_);  // and with it the lock
    }
    SetLock(const SetLock&) = delete;
    SetLock& operator=(const SetLock&) = delete;

private:
    // Whether the file locked is still the one named (not removed by the holder we waited for).
    bool same_file() {
        py::object held = os_.attr("fstat")(fd_);
        py::object named;
        try {
            named = os_.attr("stat")(file_);
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_FileNotFoundError)) return false;
            throw;
        }
        return held.attr("st_ino").equal(named.attr("st_ino")) && held.attr("st_dev").equal(named.attr("st_dev"));
    }

    py::object os_, file_, fd_;
    std::string file_bytes_;
    int held_ = -1;
};

// Moves the written temporaries over their targets, in order.  Audit hooks hear of every move
// before the first is made (a hook that refuses one stops the save with every document as it
// was); then the moves run without Python code, so that nothing acts on a signal part-way.  A move
// that fails stops the rest (the documents moved before it stay new) with the OSError of its
// errno, said of the user's file as any other.
void move_into_place(py::object os, std::vector<Document>& docs, const char* who) {
    std::vector<std::string> from, to;
    for (const Document& doc : docs) {
        if (PySys_Audit("os.rename", "OOii", doc.tmp.ptr(), doc.target.ptr(), -1, -1) < 0)
            throw py::error_already_set();
        from.push_back(system_path(os, doc.tmp));
        to.push_back(system_path(os, doc.target));
    }
    std::size_t moved = 0;
    int error = 0;
    {
        py::gil_scoped_release unlocked;
        for (; moved < docs.size(); ++moved) {
            if (std::rename(from[moved].c_str(), to[moved].c_str()) != 0) {
                error = errno;
                break;
            }
        }
    }
    for (std::size_t i = 0; i < moved; ++i) docs[i].tmp = py::none();
    if (moved < docs.size()) raise_save_error(who, docs[moved].name, error, py::str(std::strerror(error)));
}

// Writes the documents (bokeh's output file is the last one's from here on, as after its show),
// then opens them in `browser` unless that is "none" (None: bokeh's default).  The temporaries that
// dead saves of these documents left are removed first.  Each page goes to a temporary file; once
// all are written they replace the documents (a symbolic link's target), several under the lock of
// `stem`.  A failure before that removes the temporaries and leaves every document as it was; a
// signal that arrives during the moves is acted on once all are made.
void write_set(const Imports& im, const BokehJS& js, std::vector<Document>& docs, py::handle stem,
               py::handle browser, const char* who) {
    py::object os = py::module_::import("os");
    for (Document& doc : docs) doc.target = file_to_replace(os, doc.name, who);
    TemporaryLocks locks(docs);
    remove_dead_temporaries(os, docs);
    try {
        for (Document& doc : docs) {
            temporary_beside(os, doc, who);
            js.output_file(im, doc.name, doc.title);
            try {
                im.save(doc.shown, py::arg("filename") = doc.tmp);
            } catch (py::error_already_set& e) {
                raise_about(e, who, doc.name);  // a full disk, a file-size limit
            }
        }
        std::unique_ptr<SetLock> lock;
        if (docs.size() > 1) lock = std::make_unique<SetLock>(os, stem, docs.front().name, who);
        move_into_place(os, docs, who);
    } catch (...) {
        for (Document& doc : docs) {
            if (doc.tmp.is_none()) continue;
            try {
                os.attr("unlink")(doc.tmp);
            } catch (py::error_already_set&) {
            }
        }
        throw;
    }
    locks.release();
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();  // a Ctrl-C during the moves
    if (equals(browser, "none")) return;
    for (const Document& doc : docs)
        im.view(os.attr("path").attr("abspath")(doc.name), py::arg("browser") = browser, py::arg("new") = "tab");
}

// The five charts of a result, in order, all built before anything is shown or written.
py::list result_charts(const Imports& im, py::handle result) {
    py::list figures;
    figures.append(im.builders[0](result.attr("ic")));
    figures.append(im.builders[1](result.attr("ic_decay")));
    figures.append(im.builders[2](result.attr("ic_industry_distribute"), py::str("IC 行业分布")));
    figures.append(im.builders[3](result.attr("quantile_factor_returns"), result.attr("benchmark_return")));
    figures.append(im.builders[4](result.attr("quantile_turnover")));
    return figures;
}

// The one layout of column or grid mode (grid: two charts a row unless "ncols" is given).
py::object layout(const Imports& im, py::handle mode, py::list figures, py::dict config) {
    if (equals(mode, "column")) return im.column(figures, **config);
    if (!config.contains("ncols")) config["ncols"] = 2;
    return im.gridplot(figures, **config);
}

// What `mode` outputs, in order, each with the key its file name ends in and its page title: in
// split mode the five charts with their keys, else their one layout (laid out by `config`)
// without a key.
template <class Output>
void each_output(const Imports& im, py::handle mode, py::list figures, py::dict config, Output&& output) {
    if (equals(mode, "split")) {
        for (std::size_t i = 0; i < 5; ++i) {
            py::str title = py::str("{}：{}").format(kReportTitle, figures[i].attr("title").attr("text"));
            output(figures[i], kChartKeys[i], title);
        }
    } else {
        output(layout(im, mode, figures, config), "", py::str(kReportTitle));
    }
}

// The documents of `mode`: the charts fitted to the page, each output written as `stem`, its key
// and `suffix`, all or none, and opened in `browser` unless that is "none".
void write_documents(const Imports& im, const BokehJS& js, py::handle mode, const py::kwargs& kwargs,
                     py::list figures, py::object stem, py::object suffix, py::handle browser, const char* who) {
    fit_to_page(mode, kwargs, figures);
    std::vector<Document> docs;
    each_output(im, mode, figures, layout_config(kwargs, true),
                [&](py::handle shown, const char* key, py::handle title) {
                    Document doc;
                    doc.shown = py::reinterpret_borrow<py::object>(shown);
                    doc.title = py::reinterpret_borrow<py::object>(title);
                    doc.name = stem + py::str(key) + suffix;
                    docs.push_back(std::move(doc));
                });
    write_set(im, js, docs, stem, browser, who);
}

py::object draw_analysis_result(py::object result, py::object mode, py::kwargs kwargs) {
    const char* const who = "draw_analysis_result";
    check_mode(mode);
    check_result(result, who);
    check_layout_keywords(kwargs, who);
    Imports im = import_drawing();
    const BokehJS js = BokehJS::of(kwargs, who);
    im.reset_output();
    const bool notebook = truth(global("USE_JUPYTER_NOTEBOOK"));
    if (notebook) im.output_notebook(py::arg("resources") = js.for_notebook());
    py::list figures = result_charts(im, result);
    if (notebook) {
        each_output(im, mode, figures, layout_config(kwargs, false),
                    [&](py::handle shown, const char*, py::handle) { im.show(shown); });
        return py::none();
    }
    // Outside Jupyter: the documents bokeh's show would write, named after the running script.
    std::string base = import_from("bokeh.io.util", "default_filename")("html").cast<std::string>();
    base.erase(base.size() - 5);  // ".html"
    write_documents(im, js, mode, kwargs, figures, py::str(base), py::str(".html"), py::none(), who);
    return py::none();
}

py::object save_analysis_figs(py::object result, py::object mode, py::object to, py::object filetype,
                              py::object silent, py::kwargs kwargs) {
    const char* const who = "save_analysis_figs";
    check_mode(mode);
    if (!equals(filetype, "html"))
        raise("InvalidArgument", py::str("Invalid filetype {}, support [html] only.").format(short_text(filetype)));
    const bool quiet = args::flag(silent, who, "silent");
    to = save_target(to, filetype, who);
    check_result(result, who);
    check_layout_keywords(kwargs, who);
    Imports im = import_drawing();
    const BokehJS js = BokehJS::of(kwargs, who);
    im.reset_output();
    py::object browser = quiet ? py::object(py::str("none")) : py::object(py::none());
    write_documents(im, js, mode, kwargs, result_charts(im, result), to, py::str(".") + filetype, browser, who);
    return py::none();
}

const char* const kDrawDoc =
    "绘制因子分析结果的五张图：IC 序列、IC 衰减、IC 行业分布、分组累计收益（含基准）与分组换手率。"
    "在 Jupyter 内核中输出到 notebook，否则写成 HTML 文件（以运行的脚本命名，split 模式下每张图一个文件，"
    "后缀同 save_analysis_figs）并用浏览器打开。\n\n"
    ":param result: FactorAnalysisResult，factor_analysis 的结果\n"
    ":param mode: 'split' 每张图单独输出；'column' 五张图排成一列；'grid' 排成网格（默认每行 2 张）\n"
    ":param kwargs: bokeh 布局参数（如 sizing_mode、ncols），仅在 column 与 grid 模式下生效。"
    "notebook 中 sizing_mode 默认为 'stretch_both'；HTML 文件中默认与窗口同宽、每张图固定高度、页面向下滚动"
    "（给出 sizing_mode、width 或 height 时按所给的布局）；resources 指定 BokehJS 的引入方式（见 save_analysis_figs）\n"
    ":return: None";

const char* const kSaveDoc =
    "把因子分析结果的五张图保存为 HTML 文件。\n\n"
    ":param result: FactorAnalysisResult，factor_analysis 的结果\n"
    ":param mode: 'split' 每张图各存一个文件；'column' 五张图排成一列存为一个文件；'grid' 排成网格"
    "（默认每行 2 张）存为一个文件\n"
    ":param to: 文件名（字符串、bytes 或路径对象）；split 模式下为五个文件名的前缀，依次加上 _ic、_ic_decay、"
    "_ic_industry_distribute、_quantile_factor_returns、_quantile_turnover；末尾的 '.html' 会被去掉后再加上；"
    "不含文件名（如 ''、'sub/' 或已有的文件夹）时报 ValueError。各文件先全部写入同目录的临时文件，全部写完后才替换，"
    "写入失败时原有的文件（split 模式下整套五个文件）保持不变、不留临时文件；"
    "替换过程中按下 Ctrl-C 时先替换完整套文件，再抛出 KeyboardInterrupt。"
    "保存进程被强行终止（kill -9）时：在替换之前，原有的文件保持不变；在替换过程中，可能一部分文件已是新的、"
    "其余仍是旧的。被终止的保存留下的临时文件（.zorbel-*.tmp）由下一次保存同名文件时清除，"
    "仍在进行的保存的临时文件和目录中的其他文件不受影响\n"
    ":param filetype: 文件类型，仅支持 'html'\n"
    ":param silent: True 时只写文件，不打开浏览器；False 时用默认浏览器打开写出的文件（只接受 True 或 False）\n"
    ":param kwargs: bokeh 布局参数（如 sizing_mode、ncols，ncols 须为不小于 1 的整数），仅在 column 与 grid 模式下生效；默认与窗口同宽、"
    "每张图固定高度、页面向下滚动，给出 sizing_mode、width 或 height 时按所给的布局；"
    "resources 指定 BokehJS 的引入方式：bokeh 的 resources 模式（如 'cdn'）或 Resources 对象；"
    "未指定时依 bokeh 的设置（BOKEH_RESOURCES），默认内嵌（'inline'），无网络也能打开\n"
    ":return: None";

}  // namespace
}  // namespace zorbel

PYBIND11_MODULE(plimvox, m) {
    using namespace zorbel;
    py::options options;
    options.disable_function_signatures();

    // The module's imports, as its globals: (name, module, attribute of the module or none).
    const char* const imports[][3] = {
        {"random", "random", nullptr}, {"datetime", "datetime", nullptr}, {"logging", "logging", nullptr},
        {"pd", "pandas", nullptr}, {"np", "numpy", nullptr}, {"defaultdict", "collections", "defaultdict"},
        {"namedtuple", "collections", "namedtuple"}, {"stats", "scipy.stats", nullptr}, {"wexmoor", "wexmoor", nullptr},
        {"winsorize", "zorbel.analysis.winsorize", "winsorize"}, {"neutralize", "zorbel.analysis.neutralize", "neutralize"},
        {"ZorbelUserException", "zorbel.exception", "ZorbelUserException"},
        {"InvalidArgument", "zorbel.exception", "InvalidArgument"},
    };
    for (const auto& imp : imports) {
        py::object module = py::module_::import(imp[1]);
        m.attr(imp[0]) = imp[2] ? module.attr(imp[2]) : module;
    }
    g_globals = keep(py::reinterpret_borrow<py::object>(PyModule_GetDict(m.ptr())));

    // Inside a Jupyter kernel the charts go to the notebook.  IPython is optional: any failure of
    // the probe leaves the flag false (a plain interpreter or a terminal IPython shell gives false
    // too: get_ipython() returns None or a shell that is not the kernel's).
    m.attr("USE_JUPYTER_NOTEBOOK") = false;
    try {
        m.attr("IPython") = py::module_::import("IPython");
        py::object shell = m.attr("IPython").attr("get_ipython")();
        py::object owner = py::type::handle_of(shell).attr("__module__");
        if (truth(owner.attr("startswith")("ipykernel."))) m.attr("USE_JUPYTER_NOTEBOOK") = true;
    } catch (py::error_already_set&) {
    } catch (std::exception&) {
    }

    py::list fields;
    for (const char* f : kResultFields) fields.append(f);
    py::object result_type =
        m.attr("namedtuple")("FactorAnalysisResult", fields, py::arg("module") = m.attr("__name__"));
    m.attr("FactorAnalysisResult") = result_type;

    py::object draw = add_function(m, "draw_analysis_result", "result, mode='column', **kwargs",
                                   Pointer<&draw_analysis_result>{}, kDrawDoc);
    py::object save = add_function(m, "save_analysis_figs",
                                   "result, mode='split', to='factor_analysis', filetype='html', silent=True, **kwargs",
                                   Pointer<&save_analysis_figs>{}, kSaveDoc);
    // Class attributes that bind the result like methods: result.show(mode) is
    // draw_analysis_result(result, mode).
    result_type.attr("draw") = as_method(draw);
    result_type.attr("show") = as_method(draw);
    result_type.attr("save_figs") = as_method(save);

    ClassBuilder bar(m, "ProgressBar", py::make_tuple());
    bar.attr("__init__", as_method(make_function<bar_init_sig, bar_init_impl>(m)));
    bar.attr("more", as_method(make_function<bar_more_sig, bar_more_impl>(m)));
    bar.attr("update_state", as_method(make_function<bar_update_sig, bar_update_impl>(m)));
    bar.property("progress", [](py::object self) { return self.attr("current"); });
    g_progress_bar = keep(bar.finish());

    add_function<date2str_sig, date2str_impl>(m, "日期（date、datetime、Timestamp）转为 'YYYY-MM-DD' 文本，其他取值原样返回。");
    add_function<date2int_sig, date2int_impl>(m, "日期转为整数 YYYYMMDD，其他取值原样返回。");
    adjust_sig.set_default(1, py::int_(1));
    adjust_sig.set_default(2, py::str("D"));
    add_function<adjust_sig, adjust_impl>(
        m,
           "选取分析日：'D' 每 interval 个交易日取一天；'W'/'M' 取每周/每月第 interval 个交易日"
           "（负数从末尾数起）。无可选日期时返回 None。");
    load_returns_v2_sig.set_default(4, py::int_(-1));
    load_returns_v2_sig.set_default(5, py::none());
    add_function<load_returns_v2_sig, load_returns_v2_impl>(
        m,
           "按 index 的日期取后复权收盘价（缺失价格沿用前值）计算区间收益率，再移动 shift 行（空出的行填 0）。");
    add_function<load_returns_sig, load_returns_impl>(
        m,
           "由日收益率复利计算每 interval 个交易日的下一期收益率。");
    add_function<filter_inf_sig, filter_inf_impl>(m);
    add_function<parse_neutralization_sig, parse_neutralization_impl>(m);
    add_function<normalize_sig, normalize_impl>(
        m, "标准化：(x - 均值) / 样本标准差；取值全部相同时返回全 0。");
    g_wrap = keep(make_function<wrap_sig, wrap_impl>(m));
    add_function<wrapped_ic_func_sig, wrapped_ic_func_impl>(
        m, "包装 IC 函数：去掉因子值缺失的股票；没有因子值时返回 (0, 0)。");
    add_function<ic_summary_sig, ic_summary_impl>(m, "IC 统计：均值、标准差、正负个数、显著比例、t 检验、偏度、峰度与 IR。");
    add_function<factor_analysis_sig, factor_analysis_impl>(
        m, "因子检验：因子值滞后 shift 行，在分析日上按股票池过滤、去极值、标准化、中性化后，计算 IC、IC 衰减、"
           "分组收益与换手率、行业 IC、多空组合收益、最大回撤与波动率，返回 FactorAnalysisResult。"
           "full_factor_value 中的无穷值会被原地替换为全表最大/最小的有限值。"
           "full_factor_value 的索引须全部为交易日（可以是抽样的交易日，如每 5 个交易日或每月末，"
           "含非交易日的索引会被拒绝）；收益率从一个分析日计到下一个分析日，分析日由 interval 与 frequency "
           "在交易日历上选出，索引中没有的分析日按因子值缺失跳过：抽样的索引配上选出同样日期的 interval 与 "
           "frequency（每 5 个交易日：interval=5；每月末：frequency='M'、interval=-1），"
           "收益率即从一个索引日计到下一个索引日。");
}
