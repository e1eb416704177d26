// zorbel.analysis.sondrel: the analysis layer's data source.
//
// `Sondrel` fetches from the data client `wexmoor` the slices a factor analysis needs (trading
// calendar, post-adjusted closes, ST and suspension flags, listing age, first-level industries,
// style exposures, market caps, index members over a period) and shapes them into numpy arrays
// and pandas objects.  Any other attribute asked of a Sondrel is the data client's attribute of
// that name, looked up again on every access.
//
// The object holds no state and caches nothing.  Every call reads the module globals `wexmoor`,
// `pd`, `np`, `logging` and `ensure_date_int` afresh, as a method compiled from Python source
// reads its module's globals, so replacing one of them (or an attribute of the data client) takes
// effect at the next call.
#include "common/engine.hpp"
#include "common/pyclass.hpp"

#include <pybind11/numpy.h>

#include <string>
#include <vector>

namespace zorbel {
namespace {

py::handle g_globals;  // the module's __dict__

// A module global by name, as a function body reads it.
py::object global(const char* name) { return module_global(g_globals, name); }

py::object client() { return global("wexmoor"); }

// wexmoor.client.get_client().execute
py::object execute() { return client().attr("client").attr("get_client")().attr("execute"); }

py::array_t<bool> bool_array(const std::vector<char>& flags) {
    py::array_t<bool> out(static_cast<py::ssize_t>(flags.size()));
    bool* p = out.mutable_data();
    for (std::size_t i = 0; i < flags.size(); ++i) p[i] = flags[i] != 0;
    return out;
}

// ------------------------------------------------------------------------------- methods

Signature init_sig{"__init__", {"self"}};
py::object init_impl(const py::handle*) { return py::none(); }

Signature trading_dates_sig{"get_trading_dates", {"start", "end"}};
py::object trading_dates_impl(const py::handle* a) {
    return global("pd").attr("to_datetime")(client().attr("get_trading_dates")(a[0], a[1]));
}

// True where the client's answer for the id is true; an id the answer lacks is its KeyError.
Signature st_sig{"is_st_stock", {"order_book_ids", "date"}};
py::object st_impl(const py::handle* a) {
    py::object dateint = global("ensure_date_int")(a[1]);
    py::object answer = execute()("get_st_days", a[0], dateint, dateint);
    std::vector<char> flags;
    const bool plain = PyDict_CheckExact(answer.ptr());  // looked up without a method call
    for (py::handle id : a[0]) {
        py::object value;
        if (plain) {
            PyObject* v = PyDict_GetItemWithError(answer.ptr(), id.ptr());  // borrowed
            if (!v) {
                if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, id.ptr());
                throw py::error_already_set();
            }
            value = py::reinterpret_borrow<py::object>(v);
        } else {
            value = py::reinterpret_steal<py::object>(PyObject_GetItem(answer.ptr(), id.ptr()));
            if (!value) throw py::error_already_set();
        }
        flags.push_back(truth(value));
    }
    return bool_array(flags);
}

Signature close_sig{"get_close_price", {"order_book_ids", "start_date", "end_date"}};
py::object close_impl(const py::handle* a) {
    py::object answer = client().attr("get_price")(a[0], a[1], a[2], py::arg("fields") = "close",
                                                   py::arg("adjust_type") = "post", py::arg("expect_df") = true);
    if (answer.is_none()) return global("pd").attr("DataFrame")();
    // pandas' unstack of the close column, built by one scatter (a 5,000-stock decade: 0.3 s, not 3.5 s)
    return engine_common::unstack_stocks(answer[py::str("close")], py::none());
}

// Listed fewer than 180 calendar days before `date` (a Timestamp or datetime, used as given).
Signature new_sig{"is_new_stock", {"order_book_id", "date"}};
py::object new_impl(const py::handle* a) {
    py::object listed = global("pd").attr("Timestamp")(client().attr("instruments")(a[0]).attr("listed_date"));
    py::object age = py::reinterpret_steal<py::object>(PyNumber_Subtract(a[1].ptr(), listed.ptr()));
    if (!age) throw py::error_already_set();
    py::object days = age.attr("days");
    py::object r = py::reinterpret_steal<py::object>(PyObject_RichCompare(days.ptr(), py::int_(180).ptr(), Py_LT));
    if (!r) throw py::error_already_set();
    return r;
}

// One id text is one stock; an id the answer lacks, or whose value is false or empty, is not
// suspended.
Signature suspended_sig{"is_suspended", {"order_book_ids", "date"}};
py::object suspended_impl(const py::handle* a) {
    py::object d = global("pd").attr("Timestamp")(a[1]);
    const long dateint = d.attr("year").cast<long>() * 10000 + d.attr("month").cast<long>() * 100 +
                         d.attr("day").cast<long>();
    py::object ids = py::reinterpret_borrow<py::object>(a[0]);
    if (PyUnicode_Check(a[0].ptr())) {
        py::list one;
        one.append(a[0]);
        ids = one;
    }
    py::object answer = execute()("get_suspended_days", ids, py::int_(dateint), py::int_(dateint));
    py::set suspended;
    if (PyDict_CheckExact(answer.ptr())) {  // a plain dict's items, without making their pairs
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(answer.ptr(), &pos, &key, &value))
            if (truth(value)) suspended.add(key);
    } else {
        for (py::handle item : answer.attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            if (truth(kv[1])) suspended.add(kv[0]);
        }
    }
    std::vector<char> flags;
    const bool none = py::len(suspended) == 0;
    for (py::handle id : ids) flags.push_back(!none && suspended.contains(id));
    return bool_array(flags);
}

// A cross-section of missing values (the client's answer None: nothing for these stocks), named
// like the answer's column.
py::object nothing_for(py::handle order_book_ids, const char* name, const char* dtype) {
    py::object pd = global("pd");
    py::list ids;
    if (PyUnicode_Check(order_book_ids.ptr())) ids.append(order_book_ids);  // one id
    else ids = engine_common::new_list(order_book_ids);
    py::object index = pd.attr("Index")(ids, py::arg("name") = "order_book_id");
    return pd.attr("Series")(global("np").attr("nan"), py::arg("index") = index, py::arg("name") = name,
                             py::arg("dtype") = dtype);
}

// A client without industries for the source (None) answers no industry for any stock.
Signature industry_sig{"get_industry_tag", {"self", "order_book_ids", "date"}};
py::object industry_impl(const py::handle* a) {
    py::object answer = client().attr("get_instrument_industry")(
        a[1], py::arg("source") = "citics_2019", py::arg("date") = global("pd").attr("Timestamp")(a[2]));
    if (answer.is_none()) return nothing_for(a[1], "first_industry_name", "object");
    return answer[py::str("first_industry_name")];
}

Signature change_rate_sig{"get_price_change_rate", {"stocks", "start_date", "end_date"}};
py::object change_rate_impl(const py::handle* a) {
    py::object wex = client();
    py::object close = wex.attr("get_price")(a[0], wex.attr("get_previous_trading_date")(a[1]), a[2],
                                             py::arg("fields") = "close", py::arg("adjust_type") = "post");
    py::object rates = close.attr("pct_change")(py::arg("axis") = 0);
    py::object from_second = py::reinterpret_steal<py::object>(PySlice_New(py::int_(1).ptr(), nullptr, nullptr));
    if (!from_second) throw py::error_already_set();
    return rates.attr("iloc")[from_second];
}

// Every stock that belonged to the index at some time from start_date to end_date, sorted: the
// member lists taking effect in the period, and the members on start_date when no list takes
// effect on that very day (none when the index had no members yet on start_date).
Signature combined_sig{"get_combined_index_components", {"index_name", "start_date", "end_date"}};
py::object combined_impl(const py::handle* a) {
    py::object ensure = global("ensure_date_int");
    py::object records = execute()("__internal__index_components", py::arg("index_name") = a[0],
                                   py::arg("start_date") = ensure(a[1]), py::arg("end_date") = ensure(a[2]));
    py::object pd = global("pd");
    py::set members;
    bool from_start = !truth(records);
    if (!from_start) {
        py::object first = records[py::int_(0)];
        py::object first_day = pd.attr("Timestamp")(first.attr("trade_date"));
        from_start = truth(first_day.attr("__gt__")(pd.attr("Timestamp")(a[1])));
    }
    if (from_start) {
        py::object on_start = client().attr("index_components")(a[0], a[1]);
        if (!on_start.is_none()) members = py::set(on_start);
    }
    for (py::handle record : records)
        for (py::handle id : record.attr("component_ids")) members.add(id);
    return py::module_::import("builtins").attr("sorted")(members);
}

Signature style_sig{"get_style_factor", {"stocks", "date", "factors"}};
py::object style_impl(const py::handle* a) {
    py::object answer = client().attr("get_style_factor_exposure")(a[0], a[1], a[1], a[2]);
    if (answer.is_none()) {
        global("logging").attr("warning")(
            py::str("got none style factors at date: {}, ignore.").format(short_text(a[1])));
        return py::none();
    }
    // The answer itself loses its date level (what reset_index('date', drop=True, inplace=True)
    // does, without that deprecated keyword).
    answer.attr("index") = answer.attr("index").attr("droplevel")("date");
    return answer;
}

// A client without market caps for these stocks on that day (None) answers them all missing.
Signature market_cap_sig{"get_market_cap", {"stocks", "date"}};
py::object market_cap_impl(const py::handle* a) {
    py::object answer = client().attr("get_factor")(a[0], "market_cap", a[1], a[1], py::arg("expect_df") = true);
    if (answer.is_none()) return nothing_for(a[0], "market_cap", "float64");
    return answer[py::str("market_cap")].attr("droplevel")("date");
}

Signature getattr_sig{"__getattr__", {"self", "item"}};
py::object getattr_impl(const py::handle* a) { return client().attr(a[1]); }

}  // namespace
}  // namespace zorbel

PYBIND11_MODULE(sondrel, m) {
    using namespace zorbel;
    py::options options;
    options.disable_function_signatures();

    m.attr("wexmoor") = py::module_::import("wexmoor");
    m.attr("logging") = py::module_::import("logging");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("np") = py::module_::import("numpy");
    m.attr("ensure_date_int") = py::module_::import("wexmoor.validators").attr("ensure_date_int");
    g_globals = keep(py::reinterpret_borrow<py::object>(PyModule_GetDict(m.ptr())));

    py::object staticmethod = py::module_::import("builtins").attr("staticmethod");
    auto as_static = [&](py::object f) { return staticmethod(f); };

    ClassBuilder b(m, "Sondrel", py::make_tuple());
    b.attr("__init__", as_method(make_function<init_sig, init_impl>(m)));
    b.attr("get_trading_dates",
           as_static(make_function<trading_dates_sig, trading_dates_impl>(
               m, "交易日：start 至 end（含两端）的交易日，DatetimeIndex，由早到晚。")));
    b.attr("is_st_stock", as_static(make_function<st_sig, st_impl>(
                              m, "ST 标记：order_book_ids（列表或数组）中每只股票在 date 当日是否为 ST，bool 数组。")));
    b.attr("get_close_price",
           as_static(make_function<close_sig, close_impl>(
               m, "后复权收盘价：日期 × 股票的 DataFrame；无数据时为空 DataFrame。")));
    b.attr("is_new_stock", as_static(make_function<new_sig, new_impl>(
                               m, "新股：上市不足 180 个自然日（date 为 Timestamp 或 datetime）。")));
    b.attr("is_suspended", as_static(make_function<suspended_sig, suspended_impl>(
                               m, "停牌标记：每只股票在 date 当日是否停牌，bool 数组；单个代码视为一只股票。")));
    b.attr("get_industry_tag", as_method(make_function<industry_sig, industry_impl>(
                                   m, "中信 2019 一级行业名称，以 order_book_id 为索引的 Series。")));
    b.attr("get_price_change_rate",
           as_static(make_function<change_rate_sig, change_rate_impl>(
               m, "日收益率：后复权收盘价的逐日涨跌幅，日期 × 股票，自 start_date 起。")));
    b.attr("get_combined_index_components",
           as_static(make_function<combined_sig, combined_impl>(
               m, "区间内曾属于指数 index_name 的全部股票，去重并排序的列表。")));
    b.attr("get_style_factor",
           as_static(make_function<style_sig, style_impl>(
               m, "风格因子暴露：以 order_book_id 为索引、每个风格因子一列；无数据时记一条警告并返回 None。")));
    b.attr("get_market_cap", as_static(make_function<market_cap_sig, market_cap_impl>(
                                 m, "总市值：以 order_book_id 为索引的 Series。")));
    b.attr("__getattr__", as_method(make_function<getattr_sig, getattr_impl>(m)));
    b.finish();
}
