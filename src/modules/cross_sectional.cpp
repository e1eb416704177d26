// zorbel.cross_sectional: factors computed across all stocks of each date.
//
// A cross-sectional node is opaque to the per-stock evaluation: the engine computes its inputs
// into whole date-by-stock frames, calls the node's `execute` with them and reads the frame that
// comes back like a leaf's table.  The three node classes are ordinary Python classes built with
// type(); the ten upper-case operators check their arguments and build nodes; the lower-case
// kernels take factor frames, run the row kernels of core/cross_section.hpp on the frame's values
// with the GIL released, and wrap the result in a new frame with the input's index and columns.
#include "common/label.hpp"
#include "common/arguments.hpp"
#include "common/factor.hpp"
#include "common/matrix.hpp"
#include "common/series.hpp"
#include "core/cross_section.hpp"
#include "core/parallel.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>
#include <string>
#include <thread>
#include <vector>

namespace zorbel {
namespace {

namespace cs = zorbel::cs;

// Handles to the objects that the kernels and node classes use, looked up once when the module is
// imported. The module init fills every field before it adds any function, so each kernel and
// operator assumes they are set.
struct State {
    py::handle module;
    py::handle pd;
    py::handle DataFrame;
    py::handle partial;
    py::handle print;
    py::handle max;
    py::handle float64;
    py::handle nan;
};
// The one instance, shared by every kernel, operator and node method in this module.
State S;

// Printed by INDUSTRY_NEUTRALIZE at each call, before its source is checked.
const char* const kIndustryNotice = ">>> industry nuetralize with source = citics 2019";

// ------------------------------------------------------------------------------- frame access

[[noreturn]] void raise_none(PyObject* type) {
    // Sets a Python exception that carries no value and throws error_already_set, so pybind11
    // hands that exception to Python unchanged. Being [[noreturn]] lets the lambdas that return
    // py::object end with this call.
    PyErr_SetNone(type);
    throw py::error_already_set();
}

// An isinstance test against pandas' DataFrame comes first. Then each distinct dtype (a set, so a
// repeated dtype is checked once) goes through require_real_dtype, and its message starts with
// "<who>: the frame".
void require_frame(py::handle df, const char* who) {
    if (!isinstance_of(df, S.DataFrame))
        throw py::type_error(std::string(who) + ": a pandas DataFrame expected, got " + type_name(df));
    // Complex numbers, dates and durations: refused, as text is.
    for (auto dtype : py::set(df.attr("dtypes"))) require_real_dtype(dtype, std::string(who) + ": the frame");
}

using FrameValues = MatrixValues;

// The frame's values as a float64 matrix, read in place where the frame allows it.  A frame pandas
// cannot turn into floats (text, for one) fails with pandas' own exception.
FrameValues frame_values(py::handle df, const char* who) {
    // The frame check runs first, so a non-frame is named by type before pandas is asked to
    // convert anything.
    require_frame(df, who);
    // A dtype of float64 and a na_value of NaN turn every missing value (None, pd.NA) into NaN,
    // the one form of "missing" that the row kernels read.
    return matrix_values(df.attr("to_numpy")(py::arg("dtype") = S.float64, py::arg("na_value") = S.nan), who);
}

// A column-major result array: a frame built on it takes it as its block without copying.
template <class T>
py::array_t<T, py::array::f_style> result_array(const cs::ConstMatrix& like) {
    // The array is allocated with the shape of `like` (rows are dates, columns are stocks) and is
    // left uninitialised. The kernel's writes are its only contents.
    return py::array_t<T, py::array::f_style>({static_cast<py::ssize_t>(like.rows), static_cast<py::ssize_t>(like.cols)});
}

template <class T>
cs::MatrixView<T> view_of(py::array_t<T, py::array::f_style>& a) {
    // The view uses the array's own buffer in column-major order, with shape(0) rows and shape(1)
    // columns. Cell (r, c) sits at r + c * rows.
    return cs::MatrixView<T>::col_major(a.mutable_data(), a.shape(0), a.shape(1));
}

// The input's index and columns are put on the result, so the result's shape must match the
// input's. With copy=false, the 2-D array becomes the frame's block as it is.
py::object wrap(py::handle values, py::handle like) {
    return py::reinterpret_borrow<py::object>(S.DataFrame)(values, py::arg("index") = like.attr("index"),
                                                            py::arg("columns") = like.attr("columns"),
                                                            py::arg("copy") = false);
}

// Rows are shared among threads only when the frame is large enough to pay for them, and among
// no more threads than the processors the process may run on (its CPU affinity).
int threads_for(const cs::ConstMatrix& m) {
    // 1 << 16 is 65536 cells. For example, 250 dates by 300 stocks is 75000 cells and is shared
    // among threads, while 100 dates by 500 stocks is 50000 cells and runs on one thread.
    if (m.rows * m.cols < (1 << 16)) return 1;
    // Never more than 8 threads, even on a machine that allows more.
    return std::min(parallel::usable_cpus(), 8);
}

template <class F>
void without_gil(F&& f) {
    // The release ends with this scope and the GIL is taken back, also when f throws. That is why
    // quantile_kernel can build Python exceptions in its catch blocks. f must not touch Python
    // objects.
    py::gil_scoped_release release;
    f();
}

// ------------------------------------------------------------------------------- kernels

const char* const kMethods[] = {"average", "min", "max", "first", "dense"};

// The compiled path is used only when every keyword is understood. Otherwise the call goes to
// pandas' DataFrame.rank, with axis and pct set here.
py::object rank_kernel(py::object df, py::kwargs kwargs) {
    // The pandas fallback sets axis and pct itself, so a caller who passes either gets the message
    // Python gives for a keyword passed twice.
    for (const char* twice : {"axis", "pct"})
        if (kwargs.contains(twice))
            throw py::type_error(std::string("rank() got multiple values for keyword argument '") + twice + "'");
    require_frame(df, "rank");
    // The compiled ranker serves the five tie methods and a boolean direction; any other option
    // (na_option, numeric_only, ...) goes to pandas unchanged.
    cs::RankMethod method = cs::RankMethod::average;
    // These are the defaults when no method or ascending is given. compiled stays true only while
    // every keyword so far is a method string from kMethods or an ascending that is a bool.
    bool ascending = true;
    bool compiled = true;
    for (auto item : kwargs) {
        std::string key = py::str(item.first).cast<std::string>();
        py::handle value = item.second;
        // A method that is not a str fails the test here and falls to the else branch, so pandas
        // judges it.
        if (key == "method" && PyUnicode_Check(value.ptr())) {
            std::string name = value.cast<std::string>();
            // The position in kMethods is cast to cs::RankMethod at the next line, so kMethods
            // must list the methods in the enum's order. For example, "first" is at position 3.
            auto it = std::find(std::begin(kMethods), std::end(kMethods), name);
            // An unknown method name also goes to pandas, which accepts it or raises its own
            // error.
            if (it == std::end(kMethods)) compiled = false;
            else method = static_cast<cs::RankMethod>(it - std::begin(kMethods));
        } else if (key == "ascending" && arguments::is_bool(value)) {
            ascending = truth(value);
        } else {
            compiled = false;
        }
    }
    // With a frame that cannot be read as a float64 matrix (for example, one that holds text),
    // ValueError and TypeError send the call on to pandas. Any other exception propagates.
    if (compiled) {
        FrameValues in;
        try {
            in = frame_values(df, "rank");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            compiled = false;  // not numbers: pandas ranks what it can rank
        }
        if (compiled) {
            auto out = result_array<double>(in.view);
            auto ov = view_of(out);
            // Each row (a date) is ranked on its own, and rows may be split among threads by
            // threads_for.
            without_gil([&] { cs::rank(in.view, ov, method, ascending, threads_for(in.view)); });
            return wrap(out, df);
        }
    }
    // The kwargs dict belongs to this call. Setting axis=1 ranks across the stocks of each date,
    // and pct=True gives ranks as fractions of the row's count.
    kwargs["axis"] = 1;
    kwargs["pct"] = true;
    return df.attr("rank")(**kwargs);
}

// The frame is read before `to`, so a bad frame is reported ahead of a bad target. real_number's
// message names scale and to.
py::object scale_kernel(py::object df, py::object to) {
    FrameValues in = frame_values(df, "scale");
    const double t = arguments::real_number(to, "scale", "to");
    auto out = result_array<double>(in.view);
    auto ov = view_of(out);
    without_gil([&] { cs::scale(in.view, ov, t, threads_for(in.view)); });
    return wrap(out, df);
}

// Kernel is a function pointer fixed at compile time, with the signature (input, output, threads).
// It is instantiated for cs::demean and cs::zscore.
template <void (*Kernel)(const cs::ConstMatrix&, cs::DoubleMatrix, int)>
py::object plain_kernel(py::object df, const char* who) {
    // Only the frame is checked, since these kernels take no options.
    FrameValues in = frame_values(df, who);
    auto out = result_array<double>(in.view);
    auto ov = view_of(out);
    without_gil([&] { Kernel(in.view, ov, threads_for(in.view)); });
    return wrap(out, df);
}

// The number of groups: an integer (not a bool) from 1 to the int64 range; a message names anything else
// (`who`: the kernel, or the operator when its node is built).
std::int64_t as_bins(py::handle bins, const char* who = "quantile") {
    // A bool is refused before PyNumber_Index because bool is an int subclass and True would pass
    // as 1. Stealing a nullptr yields a null object, so the test below catches both cases.
    py::object index = py::reinterpret_steal<py::object>(
        arguments::is_bool(bins) ? nullptr : PyNumber_Index(bins.ptr()));
    if (!index) {
        PyErr_Clear();
        throw py::type_error(std::string(who) + ": bins must be an integer, got " + arguments::described(bins));
    }
    // PyLong_AsLongLongAndOverflow returns -1 and sets overflow to +1 above the long long range
    // and to -1 below it. It raises nothing in those cases.
    int overflow = 0;
    const long long b = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    // A -1 with an exception set is a real failure of the conversion, which is passed on. A -1
    // with no exception is the value -1 or an overflow.
    if (b == -1 && PyErr_Occurred()) throw py::error_already_set();
    // For example, bins=2**63 gives "bins must be at most 9223372036854775807".
    if (overflow > 0)
        throw py::value_error(py::str("{}: bins must be at most {}, got {}")
                                  .format(who, std::numeric_limits<std::int64_t>::max(), short_text(index))
                                  .cast<std::string>());
    // Zero, negatives and values below the long long range all get the message QUANTILE gives for
    // bins <= 0. For example, bins=-2**70 sets overflow to -1 and lands here.
    if (overflow < 0 || b <= 0)
        throw py::value_error(
            py::str("bins should be greater than 0, got {}").format(short_text(bins)).cast<std::string>());
    return b;
}

// Arguments are checked in order: frame, then bins, then ascending, so the first bad one is the
// one reported.
py::object quantile_kernel(py::object df, py::object bins, py::object ascending) {
    FrameValues in = frame_values(df, "quantile");
    const std::int64_t b = as_bins(bins);
    const bool asc = arguments::flag(ascending, "quantile", "ascending");
    auto out = result_array<double>(in.view);
    auto ov = view_of(out);
    // A date whose values cannot be cut into `b` groups with distinct edges comes out NaN.
    try {
        // Per the catches below, the kernel's allocations are sized by b. A b far larger than the
        // frame can end in length_error or bad_alloc, which become ValueErrors naming the bins the
        // caller gave.
        without_gil([&] { cs::quantile(in.view, ov, b, asc, threads_for(in.view)); });
    } catch (const std::length_error&) {  // the cut's per-group tables cannot be made that large
        throw py::value_error(
            py::str("quantile: bins={} is more groups than can be made").format(short_text(bins)).cast<std::string>());
    } catch (const std::bad_alloc&) {
        throw py::value_error(
            py::str("quantile: bins={} is more groups than memory holds").format(short_text(bins)).cast<std::string>());
    }
    return wrap(out, df);
}

// The cut-off of TOP and BOTTOM: a number of stocks, or a percentage with `pct`, 0 or more (0
// marks none).  Checked by the operators when the node is built and by the kernels: a negative or
// NaN cut-off would mark no stock on any date, and a bool is no count.
double select_threshold(py::handle threshold, const char* who) {
    // Bool comes before real_number because True would otherwise be read as 1.0.
    if (arguments::is_bool(threshold))
        throw py::type_error(std::string(who) + ": threshold must be a number, got " + arguments::described(threshold));
    const double t = arguments::real_number(threshold, who, "threshold");
    // Written as !(t >= 0) so that NaN, which compares false with everything, is refused along
    // with negatives. For example, -1 and nan are refused, while 0 is accepted and marks no stock.
    if (!(t >= 0.0))
        throw py::value_error(std::string(who) + ": threshold must be 0 or more, got " + short_text(threshold));
    return t;
}

// The select kernel behind both top and bottom. `top` picks the direction, and the result is an
// int64 matrix with the input's labels.
py::object select_kernel(py::object df, py::object threshold, py::object pct, bool top) {
    const char* who = top ? "top" : "bottom";
    FrameValues in = frame_values(df, who);
    // The threshold is checked again here, because the kernel can be called directly and not only
    // through TOP and BOTTOM.
    double t = select_threshold(threshold, who);
    const bool by_pct = arguments::flag(pct, who, "pct");
    // With pct, the percentage becomes a fraction. For example, threshold=10 with pct=True passes
    // 0.1 and by_pct=true to the kernel.
    if (by_pct) t = t / 100.0;
    auto out = result_array<std::int64_t>(in.view);
    auto ov = view_of(out);
    without_gil([&] { cs::select(in.view, ov, t, by_pct, top, threads_for(in.view)); });
    return wrap(out, df);
}

// Industry group code of every column of `df`, from the data client's answer for the frame's last
// date.  An answer that carries order book ids (an order_book_id column, or an index named so or
// of text labels) is matched to the columns by id, and must name at least one requested stock; one
// without ids is paired with the columns by position, the request order the client keeps, and
// must then have one row per column.  A stock the answer does not name, or names without an
// industry, belongs to no group (code -1).
struct Groups {
    // One code per column of the frame, in column order. -1 means no group, and 0 to count-1 are
    // the groups.
    std::vector<std::int32_t> codes;
    // The number of distinct industries among the columns, so group tables can be sized to it.
    std::int32_t count = 0;
};

// The first few items of a list, for messages, each cut short: "['a', 'b', 'c', ... (10 in all)]".
std::string preview(const py::list& items) {
    // With 3 or fewer items the list is shown whole; for example, two items give "['a', 'b']".
    constexpr std::size_t kShown = 3;
    std::string text = "[";
    for (std::size_t i = 0; i < std::min(kShown, items.size()); ++i) text += (i ? ", " : "") + short_label(items[i]);
    if (items.size() > kShown) text += ", ... (" + std::to_string(items.size()) + " in all)";
    return text + "]";
}

Groups industry_groups(py::handle df, py::handle source, const char* who) {
    py::object index = df.attr("index");
    // The classification date is the last index entry, so a frame with no rows cannot give one.
    // The error is an IndexError, the kind that index[-1] on an empty index would raise.
    if (py::len(index) == 0) {
        PyErr_SetString(PyExc_IndexError, (std::string(who) + ": the frame has no rows, so no date to classify by").c_str());
        throw py::error_already_set();
    }
    // Every date of the frame is grouped by the industries of this one date, so a stock that
    // changed industry is grouped by its industry on the last date.
    py::object last = index[py::int_(-1)];
    py::module_ client = py::module_::import("wexmoor");
    py::list ids(df.attr("columns"));
    // The columns go to the data client as a list of ids, together with the source as given. The
    // source is not checked here.
    py::object answer = client.attr("get_instrument_industry")(ids, py::arg("source") = source, py::arg("date") = last);
    if (answer.is_none())
        throw py::value_error(py::str("{}: no industries for source {} on {}")
                                  .format(who, short_label(source), short_text(last))
                                  .cast<std::string>());
    // The answer must be indexable by the column name first_industry_name, as a DataFrame is.
    py::object tags = answer[py::str("first_industry_name")];
    py::list tag_list = tags.attr("tolist")();
    // pd.isna gives one flag per answer row, aligned with tag_list, so a missing industry can be
    // stored as None below.
    py::list missing = py::reinterpret_borrow<py::object>(S.pd).attr("isna")(tags).attr("tolist")();
    py::list key_list;
    // When the answer has an order_book_id column, that column holds the ids and the index is
    // ignored.
    if (truth(answer.attr("columns").attr("__contains__")("order_book_id"))) {
        key_list = py::list(answer[py::str("order_book_id")]);
    } else {
        py::object index = tags.attr("index");
        key_list = py::list(index);
        bool text = false;
        for (py::handle key : key_list) text = text || PyUnicode_Check(key.ptr());
        // The index holds ids if any label is text or if the index is named order_book_id. Only
        // when neither holds are the rows paired with the columns by position.
        if (!text && !py::str("order_book_id").equal(index.attr("name"))) {
            // No ids: the rows are the requested stocks in request order.
            if (py::len(tag_list) != ids.size())
                throw py::value_error(py::str("{}: the industry answer carries no order book ids and has {} rows for "
                                              "{} requested stocks, so its rows cannot be paired with the stocks")
                                          .format(who, py::len(tag_list), ids.size())
                                          .cast<std::string>());
            key_list = ids;
        }
    }
    // key_list and tag_list must line up one to one before they are zipped into tag_of.
    if (py::len(key_list) != py::len(tag_list))
        throw py::value_error(std::string(who) + ": the industry answer's ids and industries differ in length");
    py::dict tag_of;  // order book id -> industry (None: no industry); the first answer row wins
    // tag_of is a Python dict, so ids are matched by Python hash and equality.
    for (size_t i = 0; i < key_list.size(); ++i) {
        py::handle key = key_list[i];
        // A repeated id keeps its first row.
        if (tag_of.contains(key)) continue;
        // A row whose industry is missing still counts as naming its id, with None, which gives
        // that stock code -1 below.
        tag_of[key] = truth(missing[i]) ? py::none() : py::reinterpret_borrow<py::object>(tag_list[i]);
    }
    bool named = false;
    // At least one requested id must be a key of the answer. An answer keyed by some other kind of
    // label would otherwise give every stock -1 without any error.
    for (py::handle id : ids) named = named || tag_of.contains(id);
    // A frame with no columns skips this check and gets an empty code list.
    if (!named && ids.size() > 0)
        throw py::value_error(py::str("{}: the industry answer names none of the requested stocks: asked for {}, "
                                      "got {}")
                                  .format(who, preview(ids), preview(key_list))
                                  .cast<std::string>());
    // Codes follow first appearance among the columns. For example, columns A (bank), B (none), C
    // (steel), D (bank) give codes 0, -1, 1, 0 and a count of 2.
    py::dict code_of;  // industry -> group code, in order of first appearance among the columns
    Groups g;
    g.codes.reserve(ids.size());
    for (py::handle id : ids) {
        // A column the answer does not name gets the same -1 as one named without an industry.
        py::object tag = tag_of.contains(id) ? py::reinterpret_borrow<py::object>(tag_of[id]) : py::none();
        if (tag.is_none()) {
            g.codes.push_back(-1);
            continue;
        }
        if (!code_of.contains(tag)) code_of[tag] = py::int_(g.count++);
        // The code is read back from the dict so that a repeated industry gets its first code.
        g.codes.push_back(code_of[tag].cast<std::int32_t>());
    }
    return g;
}

// demean picks the kernel: true subtracts each group's mean (industry_neutralize), false fills
// missing values from the group (fillna). who names the caller in messages.
py::object industry_kernel(py::object df, py::object source, bool demean, const char* who) {
    require_frame(df, who);
    FrameValues in = frame_values(df, who);
    // No dates (a range without trading days): nothing to classify, and nothing to adjust.
    if (in.view.rows == 0) return wrap(result_array<double>(in.view), df);
    Groups g = industry_groups(df, source, who);
    auto out = result_array<double>(in.view);
    auto ov = view_of(out);
    without_gil([&] {
        // g.count lets the kernel size its per-group tables. Code -1 columns belong to no group.
        if (demean) cs::group_demean(in.view, ov, g.codes, g.count, threads_for(in.view));
        else cs::group_fillna(in.view, ov, g.codes, g.count, threads_for(in.view));
    });
    return wrap(out, df);
}

py::object regression_kernel(py::object Y, py::args X, py::object add_const) {
    // add_const is checked before any frame is read.
    const bool with_const = arguments::flag(add_const, "regression", "add_const");
    // With no X and no constant there is nothing to fit a residual against.
    if (X.empty() && !with_const) throw py::value_error("regression: at least one X required without a constant");
    FrameValues y = frame_values(Y, "regression");
    // xs keeps each X's values alive while views holds the matrix views into them. The kernel
    // reads views.
    std::vector<FrameValues> xs;
    std::vector<cs::ConstMatrix> views;
    for (py::handle x : X) {
        xs.push_back(frame_values(x, "regression"));
        const auto& v = xs.back().view;
        // Only the shapes are compared with Y's. Index and column labels are not, so the frames
        // must already be aligned.
        if (v.rows != y.view.rows || v.cols != y.view.cols)
            throw py::value_error("regression: every X must have the shape of Y (" + std::to_string(y.view.rows) + ", " +
                                  std::to_string(y.view.cols) + "), got (" + std::to_string(v.rows) + ", " +
                                  std::to_string(v.cols) + ")");
        views.push_back(v);
    }
    auto out = result_array<double>(y.view);
    auto ov = view_of(out);
    // The residual of each date's fit is written to ov, and the result takes Y's labels.
    without_gil([&] { cs::regression_residual(y.view, views, with_const, ov, threads_for(y.view)); });
    return wrap(out, Y);
}

// ------------------------------------------------------------------------------- documentation

constexpr const char* kModuleDoc =
    "截面因子：在每个交易日对全部股票计算的因子（排序、标准化、分组、行业中性化、截面回归等）。";

constexpr const char* kCrossSectionalDoc = "截面因子的基础抽象类";

constexpr const char* kUnaryDoc =
    "单个因子的截面因子：对因子的截面数据（DataFrame）调用函数\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "func : callable\n"
    "    函数，第一个参数为因子值 DataFrame（行为交易日，列为股票），返回 DataFrame\n"
    "factor : zorbel.interface.AbstractFactor\n"
    "    因子\n"
    "args :\n"
    "    传给函数的其他位置参数\n"
    "kwargs :\n"
    "    传给函数的其他关键字参数\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> def cummin(df, **kwargs):\n"
    "...     return df.cummin(axis=1)\n"
    ">>> UnaryCrossSectionalFactor(cummin, Factor('close'))\n"
    "CrossSectional(cummin, Factor('close'))\n";

constexpr const char* kCombinedDoc =
    "多个因子的截面因子：对多个因子的截面数据（DataFrame）一起调用函数\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "func : callable\n"
    "    函数，每个因子对应一个 DataFrame 参数，返回 DataFrame；\n"
    "    其他参数可用 functools.partial 绑定\n"
    "factors :\n"
    "    因子\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> def add(*dfs):\n"
    "...     return sum(dfs)\n"
    ">>> CombinedCrossSectionalFactor(add, Factor('open'), Factor('close'))\n";

// A shared fragment appended to both kRANKDoc and kRankDoc, so the operator and the kernel
// describe the methods in the same words.
constexpr const char* kRankMethodsDoc =
    "method : str\n"
    "    相同值的排序方法，默认 'average'：\n"
    "    'average': 相同值取其所占名次的平均值\n"
    "    'min': 相同值取其所占名次的最小值\n"
    "    'max': 相同值取其所占名次的最大值\n"
    "    'first': 相同值按出现的先后顺序排名\n"
    "    'dense': 与 'min' 相同，但相邻两组之间的名次只相差 1\n"
    "ascending : bool\n"
    "    是否升序排列，默认 True\n";

// Built as std::string because fragments are joined. add_function gets c_str() of these
// namespace-scope strings, which last as long as the module.
const std::string kRANKDoc = std::string(
    "截面排序：每个交易日对全部股票的因子值排序，取百分比排名（0, 1]\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "factor : zorbel.interface.AbstractFactor\n"
    "    因子\n") + kRankMethodsDoc +
    "\n"
    "Returns\n"
    "-------\n"
    "UnaryCrossSectionalFactor\n";

const std::string kRankDoc = std::string(
    "截面排序：对每一行（交易日）取百分比排名\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "df : pandas.DataFrame\n"
    "    因子值\n"
    "kwargs :\n") + kRankMethodsDoc +
    "\n"
    "Returns\n"
    "-------\n"
    "pandas.DataFrame\n";

constexpr const char* kSCALEDoc =
    "截面缩放：每个交易日将因子值缩放，使其绝对值之和等于 to\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "factor : zorbel.interface.AbstractFactor\n"
    "    因子\n"
    "to : int or float\n"
    "    缩放系数，默认为 1\n"
    "\n"
    "Returns\n"
    "-------\n"
    "UnaryCrossSectionalFactor\n";

constexpr const char* kScaleDoc =
    "截面缩放：每一行除以该行绝对值之和，再乘以 to\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "df : pandas.DataFrame\n"
    "    因子值\n"
    "to : int or float\n"
    "    缩放系数，默认为 1\n"
    "\n"
    "Returns\n"
    "-------\n"
    "pandas.DataFrame\n";

constexpr const char* kDEMEANDoc =
    "截面去均值：每个交易日的因子值减去当日全部股票的均值\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "factor : zorbel.interface.AbstractFactor\n"
    "    因子\n"
    "\n"
    "Returns\n"
    "-------\n"
    "UnaryCrossSectionalFactor\n";

constexpr const char* kDemeanDoc =
    "截面去均值\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "df : pandas.DataFrame\n"
    "\n"
    "Returns\n"
    "-------\n"
    "pandas.DataFrame\n";

constexpr const char* kZSCOREDoc =
    "截面标准化：每个交易日的因子值减去当日均值，再除以当日标准差\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "factor : zorbel.interface.AbstractFactor\n"
    "    因子\n"
    "\n"
    "Returns\n"
    "-------\n"
    "UnaryCrossSectionalFactor\n";

constexpr const char* kZscoreDoc =
    "截面标准化\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "df : pandas.DataFrame\n"
    "\n"
    "Returns\n"
    "-------\n"
    "pandas.DataFrame\n";

// The bins and ascending fragment shared by kQUANTILEDoc and kQuantileDoc.
constexpr const char* kQuantileParams =
    "bins : int\n"
    "    分组数，默认为 5；例如 10 表示分为十组\n"
    "ascending : bool\n"
    "    是否升序，默认 True；降序时各组编号依次为 [bins, bins-1, ..., 1]\n";

const std::string kQUANTILEDoc = std::string(
    "截面分位数：每个交易日按因子值将股票等数量地分为 bins 组，取组号 1 到 bins\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "factor : zorbel.interface.AbstractFactor\n"
    "    因子\n") + kQuantileParams +
    "\n"
    "Returns\n"
    "-------\n"
    "UnaryCrossSectionalFactor\n";

const std::string kQuantileDoc = std::string(
    "截面分位数\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "df : pandas.DataFrame\n"
    "    因子值\n") + kQuantileParams +
    "\n"
    "Returns\n"
    "-------\n"
    "pandas.DataFrame\n";

// The threshold and pct fragment shared by the four TOP, BOTTOM, top and bottom docstrings.
constexpr const char* kSelectParams =
    "threshold : int or float\n"
    "    阈值，不小于 0，默认为 50（pct 为 True 时为百分数）\n"
    "pct : bool\n"
    "    是否按百分比截取，默认 False\n";

const std::string kTOPDoc = std::string(
    "截面截取头部：截面排序后，排名靠前的股票置为 1，其余置为 0\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "factor : zorbel.interface.AbstractFactor\n"
    "    因子\n") + kSelectParams +
    "\n"
    "Returns\n"
    "-------\n"
    "UnaryCrossSectionalFactor\n"
    "\n"
    "See Also\n"
    "--------\n"
    "BOTTOM : 截取尾部 N 个（百分之 N）\n";

const std::string kTopDoc = std::string(
    "截面截取头部：每一行排名靠前的置为 1，其余置为 0\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "df : pandas.DataFrame\n"
    "    因子值\n") + kSelectParams +
    "\n"
    "Returns\n"
    "-------\n"
    "pandas.DataFrame\n";

const std::string kBOTTOMDoc = std::string(
    "截面截取尾部：截面排序后，排名靠后的股票置为 1，其余置为 0\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "factor : zorbel.interface.AbstractFactor\n"
    "    因子\n") + kSelectParams +
    "\n"
    "Returns\n"
    "-------\n"
    "UnaryCrossSectionalFactor\n"
    "\n"
    "See Also\n"
    "--------\n"
    "TOP : 截取头部 N 个（百分之 N）\n";

const std::string kBottomDoc = std::string(
    "截面截取尾部：每一行排名靠后的置为 1，其余置为 0\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "df : pandas.DataFrame\n"
    "    因子值\n") + kSelectParams +
    "\n"
    "Returns\n"
    "-------\n"
    "pandas.DataFrame\n";

// Used by the operators, whose source must be one that check_source accepts.
constexpr const char* kSourceParam =
    "source : str\n"
    "    行业分类来源，可选 'sws'（申万）、'citics'（中信）、'citics_2019'（中信 2019）、\n"
    "    'jy'（聚源），默认 'citics_2019'\n";

// Used by the kernels, which do not check the source and pass it to the data client as given.
constexpr const char* kKernelSourceParam =
    "source : str\n"
    "    行业分类来源：'sws'（申万）、'citics'（中信）、'citics_2019'（中信 2019）、\n"
    "    'gildata'（聚源），默认 'citics_2019'；更多取值见数据客户端 get_instrument_industry 的文档\n";

const std::string kNEUTRALIZEDoc = std::string(
    "截面行业中性化：每个交易日的因子值减去所属一级行业的均值\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "factor : zorbel.interface.AbstractFactor\n"
    "    因子\n") + kSourceParam +
    "\n"
    "Returns\n"
    "-------\n"
    "UnaryCrossSectionalFactor\n";

const std::string kNeutralizeDoc = std::string(
    "截面行业中性化\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "df : pandas.DataFrame\n"
    "    因子值\n") + kKernelSourceParam +
    "\n"
    "Returns\n"
    "-------\n"
    "pandas.DataFrame\n";

const std::string kFILLNADoc = std::string(
    "截面缺失值填充：每个交易日用所属一级行业的均值填充缺失的因子值\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "factor : zorbel.interface.AbstractFactor\n"
    "    因子\n") + kSourceParam +
    "\n"
    "Returns\n"
    "-------\n"
    "UnaryCrossSectionalFactor\n";

const std::string kFillnaDoc = std::string(
    "截面行业均值填充缺失值\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "df : pandas.DataFrame\n"
    "    因子值\n") + kKernelSourceParam +
    "\n"
    "Returns\n"
    "-------\n"
    "pandas.DataFrame\n";

constexpr const char* kREGRESSIONDoc =
    "截面回归拟合：每个交易日用 X 的截面值拟合 Y 的截面值，取残差\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "Y : zorbel.interface.AbstractFactor\n"
    "    拟合目标\n"
    "X : zorbel.interface.AbstractFactor\n"
    "    回归因子，一个或多个\n"
    "add_const : bool\n"
    "    是否加入常数项，默认 True（拟合 X*theta + C = Y，否则 X*theta = Y）\n"
    "\n"
    "Returns\n"
    "-------\n"
    "CombinedCrossSectionalFactor\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> CS_REGRESSION_RESIDUAL(Factor('close'), Factor('open'))\n"
    "CrossSectional(functools.partial(<built-in function regression>, add_const=True), "
    "(Factor('close'), Factor('open')))\n";

constexpr const char* kRegressionDoc =
    "截面回归拟合，取残差\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "Y : pandas.DataFrame\n"
    "    拟合目标\n"
    "X : pandas.DataFrame\n"
    "    回归因子\n"
    "add_const : bool\n"
    "    是否加入常数项，默认 True\n"
    "\n"
    "Returns\n"
    "-------\n"
    "pandas.DataFrame\n";

// ------------------------------------------------------------------------------- classes

py::object self_hash(py::object self) { return py::int_(reinterpret_cast<std::uintptr_t>(self.ptr())); }

void build_cross_sectional_factor(py::module_& m) {
    // The base class of both node kinds, derived from the interface's AbstractFactor.
    ClassBuilder b(m, "CrossSectionalFactor", bases_of(InterfaceTypes::get().AbstractFactor), kCrossSectionalDoc);
    // Nodes hash by identity: the engine keys each computed frame by the node object.
    b.method("__hash__", [](py::object self) { return self_hash(self); });
    // The base class gives no computation. Subclasses override execute and sub_factors, and the
    // base raises NotImplementedError with no message.
    b.method("execute", "self, *factors", [](py::object, py::tuple) -> py::object { raise_none(PyExc_NotImplementedError); });
    b.property("sub_factors", [](py::object) -> py::object { raise_none(PyExc_NotImplementedError); });
    // The node is its own expression and its only dependency. The engine treats it as one opaque
    // unit rather than walking into it.
    b.property("expr", [](py::object self) { return self; });
    b.property("dependencies", [](py::object self) {
        py::list deps;
        deps.append(self);
        return deps;
    });
    b.finish();
}

// The node that applies a function to one factor's frame, with extra arguments stored at
// construction.
void build_unary(py::module_& m) {
    ClassBuilder b(m, "UnaryCrossSectionalFactor", bases_of(m.attr("CrossSectionalFactor")), kUnaryDoc);
    b.read_only_attributes();
    b.init("self, func, factor, *args, **kwargs",
           [](py::object self, py::object func, py::object factor, py::tuple args, py::dict kwargs) {
        // A bool is refused as the factor. Anything else is stored as given.
        arguments::refuse_bool(factor, "UnaryCrossSectionalFactor", "factor", "a factor");
        self.attr("_func") = func;
        self.attr("_factor") = factor;
        self.attr("_args") = args;
        self.attr("_kwargs") = kwargs;
    });
    // Uses func.__name__, so a module kernel prints as, for example, CrossSectional(rank,
    // Factor('close')).
    b.method("__repr__", [](py::object self) {
        return py::str("CrossSectional({}, {!r})").format(self.attr("_func").attr("__name__"), self.attr("_factor"));
    });
    b.method("execute", "self, *factors", [](py::object self, py::tuple factors) {
        // The stored args may be any sequence and become a tuple here. A failure is passed on as
        // the Python exception.
        py::tuple stored = py::reinterpret_steal<py::tuple>(PySequence_Tuple(self.attr("_args").ptr()));
        if (!stored) throw py::error_already_set();
        // Computed frames come first, then the stored arguments. For example, INDUSTRY_NEUTRALIZE
        // stores (source,), so the call becomes industry_neutralize(df, source).
        py::object all = py::reinterpret_steal<py::object>(PySequence_Concat(factors.ptr(), stored.ptr()));
        if (!all) throw py::error_already_set();
        // So nothing the callee writes into its keyword dict can reach the node's stored kwargs.
        // rank's pandas fallback, for one, writes axis and pct into it.
        py::dict kwargs(self.attr("_kwargs"));  // a fresh copy: the kernel never sees the stored dict
        py::object r = py::reinterpret_steal<py::object>(
            PyObject_Call(self.attr("_func").ptr(), all.ptr(), kwargs.ptr()));
        if (!r) throw py::error_already_set();
        return r;
    });
    b.property("sub_factors", [](py::object self) {
        py::list subs;
        subs.append(self.attr("_factor"));
        return subs;
    });
    // The node's shift is the wrapped factor's shift.
    b.property("shift", [](py::object self) { return self.attr("_factor").attr("shift"); });
    b.finish();
}

void build_combined(py::module_& m) {
    // The node that calls one function with the frames of several factors, in the order the
    // factors were given.
    ClassBuilder b(m, "CombinedCrossSectionalFactor", bases_of(m.attr("CrossSectionalFactor")), kCombinedDoc);
    b.read_only_attributes();
    b.init("self, func, *factors", [](py::object self, py::object func, py::tuple factors) {
        // Each factor is checked for bool before anything is stored.
        for (py::handle f : factors) arguments::refuse_bool(f, "CombinedCrossSectionalFactor", "a factor", "a factor");
        self.attr("_func") = func;
        self.attr("_factors") = factors;
        py::list shifts;
        for (py::handle f : factors) shifts.append(f.attr("shift"));
        // The shift is the largest of the sub-factors' shifts, by builtins max. For example,
        // shifts 0 and 5 give 5. With no factors, max([]) raises ValueError and no node is made.
        self.attr("_shift") = py::reinterpret_borrow<py::object>(S.max)(shifts);
    });
    b.property("shift", [](py::object self) { return self.attr("_shift"); });
    b.property("sub_factors", [](py::object self) { return self.attr("_factors"); });
    // Frames are passed by position only. Other parameters must be bound into func, as
    // CS_REGRESSION_RESIDUAL does with functools.partial.
    b.method("execute", "self, *args", [](py::object self, py::tuple args) {
        py::object r = py::reinterpret_steal<py::object>(PyObject_Call(self.attr("_func").ptr(), args.ptr(), nullptr));
        if (!r) throw py::error_already_set();
        return r;
    });
    // Here func is formatted with str rather than by __name__, so a partial shows its bound
    // keywords.
    b.method("__repr__", [](py::object self) {
        return py::str("CrossSectional({}, {})").format(self.attr("_func"), self.attr("_factors"));
    });
    b.finish();
}

// ------------------------------------------------------------------------------- operators

// The operators look the node classes and kernels up as module attributes at every call.
py::object module_attr(const char* name) { return py::reinterpret_borrow<py::object>(S.module).attr(name); }

// Builds a UnaryCrossSectionalFactor whose func is the kernel named by `kernel`, looked up on the
// module now. args and kwargs are stored in the node and passed to that kernel at execute.
py::object unary_node(const char* kernel, py::object factor, py::tuple args = py::tuple(), py::dict kwargs = py::dict()) {
    // The operator of each kernel, for the message.
    static const std::pair<const char*, const char*> kOperators[] = {
        {"rank", "RANK"},   {"scale", "SCALE"}, {"demean", "DEMEAN"}, {"zscore", "CS_ZSCORE"},
        {"quantile", "QUANTILE"}, {"top", "TOP"}, {"bottom", "BOTTOM"},
        {"industry_neutralize", "INDUSTRY_NEUTRALIZE"}, {"fillna", "CS_FILLNA"}};
    // The table only gives the operator's name for the bool message. A kernel missing from it is
    // named as itself.
    if (arguments::is_bool(factor)) {
        const char* who = kernel;
        for (const auto& [k, op] : kOperators)
            if (std::string(k) == kernel) who = op;
        arguments::bool_refused(factor, who, "factor", "a factor");
    }
    py::list pos;
    pos.append(module_attr(kernel));
    pos.append(factor);
    for (py::handle a : args) pos.append(a);
    // Positional arguments are func, factor, then the extra args; kwargs become the node's stored
    // kwargs.
    return module_attr("UnaryCrossSectionalFactor")(*py::tuple(pos), **kwargs);
}

// TOP and BOTTOM: the kernel with the options as keyword arguments; a threshold or a pct that the
// kernel would refuse is refused now.
py::object select_node(const char* who, const char* kernel, py::object factor, py::object threshold, py::object pct) {
    // The returned threshold is discarded. The caller's own object is stored below and converted
    // again by the kernel at execute.
    select_threshold(threshold, who);
    arguments::flag(pct, who, "pct");
    py::dict kw;
    kw["threshold"] = threshold;
    kw["pct"] = pct;
    return unary_node(kernel, factor, py::tuple(), kw);
}

// The source check is a bare assertion, and holds under `python -O` too: an unknown source is
// refused before any node is built.
void check_source(py::handle source) {
    // The only sources the operators accept.
    static const char* const valid[] = {"sws", "citics", "citics_2019", "jy"};
    for (const char* v : valid) {
        // RichCompareBool returns -1 when a comparison raises, and that error is passed on.
        int r = PyObject_RichCompareBool(source.ptr(), py::str(v).ptr(), Py_EQ);
        if (r < 0) throw py::error_already_set();
        if (r) return;
    }
    // Reached by any source equal to none of the four.
    bare_assert(false);
}

}  // namespace
}  // namespace zorbel

PYBIND11_MODULE(cross_sectional, m) {
    using namespace zorbel;
    py::options options;
    // Signatures are not generated from the C++ types. add_function is given each one as text,
    // which the docstrings show.
    options.disable_function_signatures();

    // State is filled here, before any function or class is added, since every kernel and operator
    // reads S.
    S.module = m.ptr();
    py::module_ np = py::module_::import("numpy");
    py::module_ pd = py::module_::import("pandas");
    S.pd = keep(pd);
    S.DataFrame = keep(pd.attr("DataFrame"));
    S.partial = keep(py::module_::import("functools").attr("partial"));
    S.print = builtins_attr("print");
    S.max = builtins_attr("max");
    S.float64 = keep(np.attr("float64"));
    S.nan = keep(np.attr("nan"));

    m.doc() = kModuleDoc;
    // These objects are set as module attributes next to the operators.
    m.attr("np") = np;
    m.attr("pd") = pd;
    m.attr("defaultdict") = py::module_::import("collections").attr("defaultdict");
    m.attr("partial") = py::reinterpret_borrow<py::object>(S.partial);
    m.attr("AbstractFactor") = py::reinterpret_borrow<py::object>(InterfaceTypes::get().AbstractFactor);

    // __all__ lists the ten operators and none of the lower-case kernels, so a star import brings
    // in only the operators.
    py::list all;
    for (const char* name : {"RANK", "SCALE", "DEMEAN", "CS_ZSCORE", "QUANTILE", "TOP", "BOTTOM",
                             "INDUSTRY_NEUTRALIZE", "CS_REGRESSION_RESIDUAL", "CS_FILLNA"})
        all.append(name);
    m.attr("__all__") = all;

    // The base class must exist first, because build_unary and build_combined read it from the
    // module to use as their base.
    build_cross_sectional_factor(m);
    build_unary(m);

    add_function(m, "rank", "df, **kwargs", Pointer<&rank_kernel>{}, kRankDoc.c_str());
    add_function(m, "RANK", "factor, method='average', ascending=True",
                 [](py::object factor, py::object method, py::object ascending) {
        // The method is compared by Python equality with each of the five names; a comparison that
        // raises is passed on.
        bool known = false;
        for (const char* name : {"average", "min", "max", "first", "dense"}) {
            int r = PyObject_RichCompareBool(method.ptr(), py::str(name).ptr(), Py_EQ);
            if (r < 0) throw py::error_already_set();
            if (r) {
                known = true;
                break;
            }
        }
        // An unknown method is refused when the node is built, rather than left to the kernel's
        // pandas fallback.
        if (!known)
            throw py::value_error(py::str("invalid method value({}), valid: {}")
                                      .format(short_text(method), "first, min, max, average, dense").cast<std::string>());
        // Only Python's own True and False pass; 1, 0 and numpy booleans are refused here.
        if (!PyBool_Check(ascending.ptr()))
            throw py::value_error(
                py::str("invalid ascending value({}), should be True/False").format(short_text(ascending)).cast<std::string>());
        py::dict kw;
        kw["method"] = method;
        kw["ascending"] = ascending;
        return unary_node("rank", factor, py::tuple(), kw);
    }, kRANKDoc.c_str());

    add_function(m, "scale", "df, to=1", Pointer<&scale_kernel>{}, kScaleDoc);
    add_function(m, "SCALE", "factor, to=1", [](py::object factor, py::object to) {
        // to <= 0 is evaluated in Python first. A `to` that cannot be compared with 0 raises
        // Python's TypeError from this comparison.
        py::object le = py::reinterpret_steal<py::object>(PyObject_RichCompare(to.ptr(), py::int_(0).ptr(), Py_LE));
        if (!le) throw py::error_already_set();
        // For example, to=0 or to=-1 gives this ValueError.
        if (truth(le)) throw py::value_error("scale target should be greater than 0");
        // For example, a numpy complex with real part 2 passes the comparison above and is refused
        // only here.
        arguments::refuse_complex(to, "SCALE", "to");  // numpy's complex numbers compare by their real parts
        py::dict kw;
        kw["to"] = to;
        return unary_node("scale", factor, py::tuple(), kw);
    }, kSCALEDoc);

    // One input frame or factor, by position only.
    add_function(m, "demean", "df, /", [](py::object df) { return plain_kernel<cs::demean>(df, "demean"); }, kDemeanDoc);
    // The "/" makes the factor positional-only, like the df of demean and zscore.
    add_function(m, "DEMEAN", "factor, /", [](py::object factor) { return unary_node("demean", factor); }, kDEMEANDoc);
    add_function(m, "zscore", "df, /", [](py::object df) { return plain_kernel<cs::zscore>(df, "zscore"); }, kZscoreDoc);
    add_function(m, "CS_ZSCORE", "factor, /", [](py::object factor) { return unary_node("zscore", factor); },
                 kZSCOREDoc);

    add_function(m, "quantile", "df, bins=5, ascending=True", Pointer<&quantile_kernel>{}, kQuantileDoc.c_str());
    add_function(m, "QUANTILE", "factor, bins=5, ascending=True",
                 [](py::object factor, py::object bins, py::object ascending) {
        // bins <= 0 first, as Python compares it; then what the kernel takes, checked now rather
        // than when the node is computed
        py::object le = py::reinterpret_steal<py::object>(PyObject_RichCompare(bins.ptr(), py::int_(0).ptr(), Py_LE));
        // Only a failed comparison is cleared, so that as_bins gives its own message. A true
        // result is refused with the kernel's words.
        if (!le) PyErr_Clear();  // not comparable with a number: as_bins names it
        else if (truth(le))
            throw py::value_error(
                py::str("bins should be greater than 0, got {}").format(short_text(bins)).cast<std::string>());
        // The converted count is discarded, and the node stores the caller's bins object as given.
        as_bins(bins, "QUANTILE");
        arguments::flag(ascending, "QUANTILE", "ascending");
        py::dict kw;
        kw["bins"] = bins;
        kw["ascending"] = ascending;
        return unary_node("quantile", factor, py::tuple(), kw);
    }, kQUANTILEDoc.c_str());

    // top and bottom differ only in the direction flag they pass to select_kernel.
    add_function(m, "top", "df, threshold=50, pct=False",
                 [](py::object df, py::object threshold, py::object pct) { return select_kernel(df, threshold, pct, true); },
                 kTopDoc.c_str());
    add_function(m, "bottom", "df, threshold=50, pct=False",
                 [](py::object df, py::object threshold, py::object pct) { return select_kernel(df, threshold, pct, false); },
                 kBottomDoc.c_str());
    // The operator name is used in messages and the kernel name in the lookup, so errors at build
    // time read TOP while the node calls top.
    add_function(m, "TOP", "factor, threshold=50, pct=False",
                 [](py::object factor, py::object threshold, py::object pct) { return select_node("TOP", "top", factor, threshold, pct); },
                 kTOPDoc.c_str());
    add_function(m, "BOTTOM", "factor, threshold=50, pct=False",
                 [](py::object factor, py::object threshold, py::object pct) { return select_node("BOTTOM", "bottom", factor, threshold, pct); },
                 kBOTTOMDoc.c_str());

    add_function(m, "industry_neutralize", "df, source='citics_2019'", [](py::object df, py::object source) {
        return industry_kernel(df, source, true, "industry_neutralize");
    }, kNeutralizeDoc.c_str());
    add_function(m, "INDUSTRY_NEUTRALIZE", "factor, source='citics_2019'", [](py::object factor, py::object source) {
        // The notice goes out first, at every call, whatever the source.
        py::reinterpret_borrow<py::object>(S.print)(kIndustryNotice);
        // An unknown source is refused after the notice has been printed and before any node
        // exists.
        check_source(source);
        // The source is stored as the node's one extra positional argument.
        return unary_node("industry_neutralize", factor, py::make_tuple(source));
    }, kNEUTRALIZEDoc.c_str());

    // Built after the unary operators, and before CS_REGRESSION_RESIDUAL, the only operator here
    // that builds a combined node.
    build_combined(m);

    add_function(m, "regression", "Y, *X, add_const=True", Pointer<&regression_kernel>{}, kRegressionDoc);
    add_function(m, "CS_REGRESSION_RESIDUAL", "Y, *X, add_const=True", [](py::object Y, py::args X, py::object add_const) {
        // The operator always needs an X, even though the regression kernel accepts none when a
        // constant is added.
        if (X.empty()) throw py::value_error("CS_REGRESSION: at least one X required");
        arguments::refuse_bool(Y, "CS_REGRESSION_RESIDUAL", "Y", "a factor");
        for (py::handle x : X) arguments::refuse_bool(x, "CS_REGRESSION_RESIDUAL", "an X", "a factor");
        arguments::flag(add_const, "CS_REGRESSION_RESIDUAL", "add_const");
        // partial binds add_const, because the combined node's execute passes only frames. For
        // example, the node calls partial(regression, add_const=True)(Y_df, X_df).
        py::object kernel = py::reinterpret_borrow<py::object>(S.partial)(module_attr("regression"),
                                                                          py::arg("add_const") = add_const);
        py::list pos;
        pos.append(kernel);
        pos.append(Y);
        for (py::handle x : X) pos.append(x);
        // The node gets the kernel, then Y, then each X. sub_factors is (Y, X...), so the engine
        // passes the frames to regression in that order.
        return module_attr("CombinedCrossSectionalFactor")(*py::tuple(pos));
    }, kREGRESSIONDoc);

    add_function(m, "fillna", "df, source='citics_2019'", [](py::object df, py::object source) {
        return industry_kernel(df, source, false, "fillna");
    }, kFillnaDoc.c_str());
    // Unlike INDUSTRY_NEUTRALIZE, it prints no notice. The source is checked the same way and
    // stored as the node's extra argument.
    add_function(m, "CS_FILLNA", "factor, source='citics_2019'", [](py::object factor, py::object source) {
        check_source(source);
        return unary_node("fillna", factor, py::make_tuple(source));
    }, kFILLNADoc.c_str());
}
