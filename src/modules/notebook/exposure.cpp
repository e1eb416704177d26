// zorbel.notebook.exposure: the two calls of a research notebook.
//
// `execute_factor` forwards to the engine.  `factor_analysis` tests a factor in one call: a factor
// expression is first computed by the engine over a stock pool, from the trading day before the
// requested range; a factor frame (computed or handed in) gets a timestamp index (in place, on the
// caller's frame), is checked against the trading calendar and reindexed to its trading days; then
// the analysis runs with the module's one data source `_sondrel`, made on the first call.  The
// analysis' argument checks (common/analysis_args.hpp) run first, so that a mistake is reported
// before a factor is computed.
//
// Only pandas and the factor base class are imported with the module; the engine, the analysis and
// the data source are imported when a call needs them, and the module's own names (`_sondrel`,
// `execute_factor`, `pd`, ...) are read from its namespace at each call.
#include "common/analysis_args.hpp"
#include "common/pyclass.hpp"
#include "common/pyops.hpp"

namespace zorbel {
namespace {

namespace args = zorbel::analysis_args;

const char* const kWho = "factor_analysis";

py::handle g_globals;  // the module's __dict__

py::object global(const char* name) { return module_global(g_globals, name); }

[[noreturn]] void value_error(py::handle message) {
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw py::error_already_set();
}

// `a <op> b` as Python evaluates it: a bool for texts, a boolean Series for a column.
py::object compare(py::handle a, py::handle b, int op) { return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }

py::object every(py::handle seq, py::handle step) {
    py::object s = steal(PySlice_New(nullptr, nullptr, step.ptr()));
    return seq[s];
}

const char* const kNotDelisted = "0000-00-00";

// The listing rule of the stock pool on year-month-day texts: listed before the first trading day
// of the range, and not delisted by then.  A stock delisted during the range stays in: the
// analysis drops it on each date from its delisting on, and leaving it out altogether would test
// the factor on the survivors only.
py::object listing_rule(py::handle listed, py::handle delisted, py::handle s_start) {
    py::object listed_before = compare(listed, s_start, Py_LT);
    py::object living = compare(delisted, py::str(kNotDelisted), Py_EQ);
    py::object delisted_later = compare(delisted, s_start, Py_GT);
    return listed_before & (living | delisted_later);
}

// The stock pool of the factor path: every stock listed in the range (universe None or "all"), or
// the index's members over it.  Stocks are the instruments of type 'CS': market data without any
// is refused, and so is a range in which none is listed.
py::object stock_pool(py::handle sondrel, py::handle trading_dates, py::handle period, py::handle universe,
                      bool index_universe, py::handle s_start) {
    py::object all_instruments = sondrel.attr("all_instruments");
    py::object all_stocks = all_instruments("CS");
    args::check_stocks(all_stocks, all_instruments, kWho);
    if (!index_universe) {
        py::object rule = listing_rule(all_stocks["listed_date"], all_stocks["de_listed_date"], s_start);
        py::object pool = all_stocks["order_book_id"][rule].attr("tolist")();
        if (py::len(pool) == 0)
            value_error(py::str("{}: the stock pool is empty: none of the market data's {} stocks (instruments of "
                                "type 'CS') is listed before {} and not delisted by then")
                            .format(kWho, py::len(all_stocks), s_start));
        return pool;
    }
    py::object dates = every(trading_dates, period);
    py::object members = sondrel.attr("get_combined_index_components")(universe, item_of(dates, 0), item_of(dates, -1));
    py::list pool;
    for (py::handle record : sondrel.attr("instruments")(py::list(members))) {
        if (truth(listing_rule(record.attr("listed_date"), record.attr("de_listed_date"), s_start)))
            pool.append(record.attr("order_book_id"));
    }
    return pool;
}

// A frame without a row on some trading days from its first date to its last: a frame sampled
// every few days or at month ends, which this entry refuses (it reindexes the frame to the trading
// days and lags it by rows) and the analysis' own entry tests as it is.  The message says which days
// are missing and how to give them.
[[noreturn]] void not_enough_dates(py::handle index, py::handle trading_dates) {
    py::object missing = trading_dates[steal(PyNumber_Invert(trading_dates.attr("isin")(index).ptr()))];
    value_error(py::str("not enough trading dates! the frame's index lacks {} of the {} trading days from {} to {} "
                        "({}): this entry needs a row on every trading day from the frame's first date to its "
                        "last. Give them, e.g. each value held until the next date with "
                        "f.reindex(wexmoor.get_trading_dates(f.index[0], f.index[-1])).ffill(), or test the "
                        "sampled frame as it is with zorbel.analysis.factor_analysis(f, zorbel.analysis.Sondrel(), "
                        "interval, ...)")
                    .format(py::len(missing), py::len(trading_dates), args::day_text(item_of(trading_dates, 0)),
                            args::day_text(item_of(trading_dates, -1)), args::some_days(missing)));
}

Signature execute_factor_sig{"execute_factor", {"factor", "order_book_ids", "start_date", "end_date", "universe"}, 4};
py::object execute_factor_impl(const py::handle* a) {
    py::object engine = import_from("zorbel.engine_v2", "execute_factor");
    return engine(a[0], a[1], a[2], a[3], py::arg("universe") = a[4]);
}

Signature factor_analysis_sig{"factor_analysis",
                              {"f", "period", "start_date", "end_date", "frequency", "universe", "shift", "rank_ic",
                               "quantile", "ascending", "winzorization", "normalization", "neutralization",
                               "include_st", "include_new", "benchmark"},
                              2};
py::object factor_analysis_impl(const py::handle* a) {
    py::object f = py::reinterpret_borrow<py::object>(a[0]);
    py::handle period = a[1], universe = a[5], benchmark = a[15];
    py::object start_date = py::reinterpret_borrow<py::object>(a[2]);
    py::object end_date = py::reinterpret_borrow<py::object>(a[3]);

    // The process's one data source, made on the first call (also when the call then fails).
    if (global("_sondrel").is_none()) {
        py::object sondrel_type = import_from("zorbel.analysis.sondrel", "Sondrel");
        if (PyDict_SetItemString(g_globals.ptr(), "_sondrel", sondrel_type().ptr()) < 0)
            throw py::error_already_set();
    }
    py::object analysis = import_from("zorbel.analysis", "factor_analysis");
    py::object sondrel = global("_sondrel");

    if (benchmark.is_none()) value_error(py::str("Benchmark required!"));
    py::object data_frame = global("pd").attr("DataFrame");
    const bool is_frame = !f.is_none() && isinstance_of(f, data_frame);
    if (f.is_none() || (is_frame && truth(f.attr("empty"))) ||
        (!is_frame && !isinstance_of(f, global("AbstractFactor"))))
        value_error(py::str("non-empty dataframe or AbstractFactor object is required!"));

    // The analysis' own checks, before a factor is computed or any data read.
    args::check_frequency(a[4]);
    args::integer(period, kWho, "period");
    args::check_interval(period, a[4]);
    args::shift_rows(a[6], kWho);
    const std::pair<int, const char*> flags[] = {
        {7, "rank_ic"}, {9, "ascending"}, {11, "normalization"}, {13, "include_st"}, {14, "include_new"}};
    for (const auto& flag : flags) args::flag(a[flag.first], kWho, flag.second);
    args::parse_neutralization(a[12], kWho);
    const bool index_universe = args::index_universe(universe);
    if (is_frame) {
        args::check_frame(f, kWho);
        args::quantile_groups(a[8], static_cast<std::int64_t>(py::len(f.attr("columns"))), kWho, "the factor frame");
    }
    args::check_benchmark(benchmark, sondrel.attr("instruments"), kWho);

    if (!is_frame) {  // a factor expression: the engine computes it over the stock pool
        if (start_date.is_none() || end_date.is_none())
            value_error(py::str("both start_date and end_date must not be None!"));
        py::object trading_dates = sondrel.attr("get_trading_dates")(start_date, end_date);
        if (py::len(trading_dates) == 0)
            value_error(py::str("no trading date from {} to {}!").format(short_text(start_date), short_text(end_date)));
        py::object first = item_of(trading_dates, 0), last = item_of(trading_dates, -1);
        py::object prev_start_date = sondrel.attr("get_previous_trading_date")(first);
        end_date = last;
        py::object s_start = first.attr("strftime")("%Y-%m-%d");
        if (index_universe)
            args::check_index_members(universe, sondrel.attr("index_components"), sondrel.attr("instruments"), first,
                                      last, kWho);
        py::object order_book_ids = stock_pool(sondrel, trading_dates, period, universe, index_universe, s_start);
        args::quantile_groups(a[8], static_cast<std::int64_t>(py::len(order_book_ids)), kWho, "the stock pool");
        f = global("execute_factor")(f, order_book_ids, py::arg("start_date") = prev_start_date,
                                     py::arg("end_date") = end_date, py::arg("universe") = universe);
    }

    if (isinstance_of(f, data_frame)) {
        args::refuse_number_dates(f.attr("index"), kWho);
        py::object index;
        try {
            index = global("pd").attr("to_datetime")(f.attr("index"));
            f.attr("index") = index;  // the caller's frame keeps the timestamps
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            py::raise_from(e, PyExc_ValueError, "index must be datetime likely object");
            throw py::error_already_set();
        }
        args::check_frame_index(index, kWho);
        py::object trading_dates = sondrel.attr("get_trading_dates")(item_of(index, 0), item_of(index, -1));
        if (py::len(trading_dates) == 0) throw args::no_trading_day(kWho, item_of(index, 0), item_of(index, -1));
        if (py::len(index) < py::len(trading_dates)) not_enough_dates(index, trading_dates);
        py::object inside = trading_dates.attr("isin")(index);
        py::list out_dates(trading_dates[steal(PyNumber_Invert(inside.ptr()))]);
        if (py::len(out_dates) > 0)
            value_error(py::str("Ambiguous index! dates {} is outside the index!").format(short_text(out_dates)));
        // The analysis tests the frame from its second date on: the first one only supplies the
        // values lagged onto it.
        if (py::len(trading_dates) < 2) value_error(py::str("not enough trading dates!"));
        f = f.attr("reindex")(trading_dates);
        start_date = item_of(f.attr("index"), 1);
        end_date = item_of(f.attr("index"), -1);
    }

    return analysis(f, sondrel, period, py::arg("frequency") = a[4], py::arg("universe") = universe,
                    py::arg("shift") = a[6], py::arg("start_date") = start_date, py::arg("end_date") = end_date,
                    py::arg("rank_ic") = a[7], py::arg("quantile") = a[8], py::arg("ascending") = a[9],
                    py::arg("winzorization") = a[10], py::arg("normalization") = a[11],
                    py::arg("neutralization") = a[12], py::arg("include_st") = a[13],
                    py::arg("include_new") = a[14], py::arg("benchmark") = benchmark,
                    py::arg("update_class") = py::none());
}

const char* const kExecuteDoc =
    "计算因子：交给执行引擎 zorbel.engine_v2.execute_factor，返回以交易日为行、股票为列的 DataFrame。\n\n"
    ":param factor: 因子表达式（AbstractFactor）\n"
    ":param order_book_ids: 股票列表\n"
    ":param start_date: 开始日期\n"
    ":param end_date: 结束日期\n"
    ":param universe: 截面算子使用的股票池：None、'all' 或指数代码";

const char* const kAnalysisDoc =
    "因子检验：传入因子表达式时先选出股票池并用执行引擎计算因子值（从区间前一个交易日开始），"
    "再与传入的因子值 DataFrame 一样按交易日历检查、对齐后进行分析。\n\n"
    ":param f: 因子值 DataFrame（行为日期、列为股票）或因子表达式（AbstractFactor）；"
    "DataFrame 的索引会被原地转换为时间戳\n"
    ":param period: 调仓周期\n"
    ":param start_date: 检验开始日期（文本、整数、浮点数、date 或 datetime）；因子表达式必须给出，DataFrame 时忽略\n"
    ":param end_date: 检验结束日期；因子表达式必须给出，DataFrame 时忽略\n"
    ":param frequency: 调仓频率：'D' 按日，'W' 按周，'M' 按月\n"
    ":param universe: 股票池：None 或 'all' 为全部股票，否则为指数代码\n"
    ":param shift: 因子值滞后的行数\n"
    ":param rank_ic: True 计算秩相关（Spearman）IC，False 计算 Pearson IC\n"
    ":param quantile: 分组数\n"
    ":param ascending: 是否按升序分组\n"
    ":param winzorization: 去极值方法：'mad'、'percentile'、'std' 或 'none'\n"
    ":param normalization: 是否标准化\n"
    ":param neutralization: 中性化方法：'none' 不中性化，'industry' 行业，'market' 对数市值，"
    "'industry_market' 行业与对数市值，'style' 风格因子，'industry_style' 行业与风格因子；"
    "后两者也可写成 ('style', styles)，styles 为 beta、book_to_price、earnings_yield、growth、leverage、"
    "liquidity、momentum、non_linear_size、residual_volatility、size 中的若干个（不写则全部）\n"
    ":param include_st: 是否保留 ST 股票\n"
    ":param include_new: 是否保留新股（上市不满 180 天）\n"
    ":param benchmark: 基准指数代码，不可为 None\n"
    ":return: zorbel.analysis.FactorAnalysisResult";

}  // namespace
}  // namespace zorbel

PYBIND11_MODULE(exposure, m) {
    using namespace zorbel;
    py::options options;
    options.disable_function_signatures();

    m.attr("pd") = py::module_::import("pandas");
    m.attr("AbstractFactor") = import_from("zorbel.interface", "AbstractFactor");
    m.attr("_sondrel") = py::none();
    g_globals = keep(py::reinterpret_borrow<py::object>(PyModule_GetDict(m.ptr())));

    execute_factor_sig.set_default(4, py::none());
    add_function<execute_factor_sig, execute_factor_impl>(m, kExecuteDoc);
    const std::pair<int, py::object> defaults[] = {
        {2, py::none()}, {3, py::none()}, {4, py::str("D")}, {5, py::none()}, {6, py::int_(1)},
        {7, py::bool_(true)}, {8, py::int_(5)}, {9, py::bool_(true)}, {10, py::str("mad")},
        {11, py::bool_(true)}, {12, py::str("none")}, {13, py::bool_(true)}, {14, py::bool_(true)},
        {15, py::str("000300.XSHG")},
    };
    for (const auto& d : defaults) factor_analysis_sig.set_default(d.first, d.second);
    add_function<factor_analysis_sig, factor_analysis_impl>(m, kAnalysisDoc);
}
