// zorbel.analysis.neutralize: takes out of one cross-section of factor values the part that market
// capitalisation, industry membership or style exposures explain.
//
// `neutralize(series, method, industry_tag=None, data=None)` returns the residual of the least-
// squares regression of the values on the method's regressors, as a new Series on exactly the
// index of `series` (NaN for the stocks left out of the fit):
//
//   "market"           log market cap, with an intercept
//   "industry_market"  one intercept per industry, log market cap
//   "industry"         one intercept per industry (a per-industry demean)
//   "style"            the style exposures, with an intercept
//   "industry_style"   one intercept per industry, the style exposures (industries alone when
//                      `data` is None)
//   "none"             no fit: a copy of `series`
//
// Industry tags and exposures are aligned to `series` by order book id (a stock they lack has no
// tag, or missing exposures; stocks only they hold are ignored).  A stock without a tag keeps no
// industry intercept; a stock whose value or any regressor is missing or infinite (the logarithm
// of a zero or negative market cap) gets NaN and the others are fitted without it.  The fit is
// core/neutralize.hpp: the same residuals as statsmodels' OLS on the dummy design with missing
// rows dropped, rank-deficient designs included.
#include "common/label.hpp"
#include "common/pyclass.hpp"
#include "common/pyops.hpp"
#include "common/series.hpp"
#include "core/neutralize.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace zorbel {
namespace {

py::handle g_invalid_argument;
py::handle g_factorize;
py::handle g_DataFrame;

enum class Method { none, market, industry_market, industry, style, industry_style };

struct MethodName {
    const char* name;
    Method method;
};
// The order of the error message.
const MethodName kMethods[] = {{"none", Method::none},
                               {"market", Method::market},
                               {"industry", Method::industry},
                               {"industry_market", Method::industry_market},
                               {"style", Method::style},
                               {"industry_style", Method::industry_style}};

Method method_of(py::handle method) {
    for (const auto& m : kMethods)
        if (equals(method, m.name)) return m.method;
    py::list names;
    for (const auto& m : kMethods) names.append(m.name);
    py::str message = py::str("invalid neutralization method: {}. valid methods: {}").format(short_text(method), names);
    PyErr_SetObject(g_invalid_argument.ptr(), message.ptr());
    throw py::error_already_set();
}

const char* name_of(Method method) {
    for (const auto& m : kMethods)
        if (m.method == method) return m.name;
    return "";
}

bool with_industries(Method m) {
    return m == Method::industry || m == Method::industry_market || m == Method::industry_style;
}

[[noreturn]] void missing_input(Method m, const char* what) {
    throw py::type_error(std::string("neutralize: method '") + name_of(m) + "' needs " + what + ", got None");
}

// `obj` aligned to `index` by label: obj.reindex(index), or obj itself when it already has that
// index (pandas' reindex hashes every label even then).  An order book id that `obj` holds twice
// gives no one value to align: a ValueError naming `what` and the ids.
py::object aligned_to(py::handle obj, py::handle index, const char* what) {
    py::object own = obj.attr("index");
    if (own.is(index) || (truth(own.attr("equals")(index)) && truth(index.attr("is_unique"))))
        return py::reinterpret_borrow<py::object>(obj);
    if (!truth(own.attr("is_unique"))) {
        py::list twice = own[own.attr("duplicated")()].attr("unique")().attr("tolist")();
        throw py::value_error(std::string("neutralize: ") + what + " holds order book ids more than once: " +
                              short_text(twice));
    }
    return obj.attr("reindex")(index);
}

// Industry codes of the stocks of `index` (-1: no tag), and how many industries.
struct Codes {
    py::array_t<std::int32_t> codes;
    std::int32_t count = 0;
};

Codes industry_codes(py::handle industry_tag, py::handle index) {
    require_series(industry_tag, "neutralize", "industry_tag");
    py::object aligned = aligned_to(industry_tag, index, "industry_tag");
    py::tuple factorized = py::reinterpret_borrow<py::object>(g_factorize)(aligned);
    Codes c;
    c.codes = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>::ensure(factorized[0]);
    if (!c.codes) throw py::error_already_set();
    c.count = static_cast<std::int32_t>(py::len(factorized[1]));
    return c;
}

// The exposures aligned to `index` as contiguous float64 columns.
struct Regressors {
    std::vector<py::array_t<double>> held;
    std::vector<double> logs;  // market methods: the logarithms, column after column
    std::vector<const double*> cols;
};

Regressors regressors(py::handle data, py::handle index, std::int64_t n, bool take_log) {
    Regressors r;
    const bool frame = isinstance(data, py::reinterpret_borrow<py::object>(g_DataFrame));
    if (!frame && !is_series(data))
        throw py::type_error("neutralize: data must be a pandas Series or DataFrame, got " + type_name(data));
    py::object aligned = aligned_to(data, index, "data");
    if (!frame) {
        SeriesValues v = series_values(aligned, "neutralize", "data");
        r.held.push_back(v.array);
    } else {
        for (auto dtype : py::set(aligned.attr("dtypes"))) require_real_dtype(dtype, "neutralize: data");
        const SeriesTypes& t = SeriesTypes::get();
        py::object raw = aligned.attr("to_numpy")(py::arg("dtype") = t.float64, py::arg("na_value") = t.nan);
        auto table = py::array_t<double, py::array::f_style | py::array::forcecast>::ensure(raw);
        if (!table) throw py::error_already_set();
        for (py::ssize_t c = 0; c < table.shape(1); ++c)
            r.held.push_back(py::array_t<double>(n, table.data() + c * n, table));
    }
    if (take_log) {
        r.logs.resize(r.held.size() * static_cast<std::size_t>(n));
        for (std::size_t c = 0; c < r.held.size(); ++c) {
            const double* src = r.held[c].data();
            double* dst = r.logs.data() + c * n;
            for (std::int64_t i = 0; i < n; ++i) dst[i] = std::log(src[i]);  // <= 0: not finite, missing
            r.cols.push_back(dst);
        }
    } else {
        for (auto& a : r.held) r.cols.push_back(a.data());
    }
    return r;
}

Signature neutralize_sig{"neutralize", {"series", "method", "industry_tag", "data"}, 2};
py::object neutralize_impl(const py::handle* a) {
    py::handle series = a[0], industry_tag = a[2], data = a[3];
    const Method method = method_of(a[1]);
    require_series(series, "neutralize");
    if (method == Method::none) return series.attr("copy")();

    py::object index = series.attr("index");
    SeriesValues y = series_values(series, "neutralize");
    const std::int64_t n = y.size;

    Codes industries;
    std::vector<std::int32_t> shared;  // one intercept for every stock
    const std::int32_t* groups = nullptr;
    std::int32_t ngroups = 0;
    if (with_industries(method)) {
        if (industry_tag.is_none()) missing_input(method, "industry_tag");
        industries = industry_codes(industry_tag, index);
        groups = industries.codes.data();
        ngroups = industries.count;
    } else {
        shared.assign(static_cast<std::size_t>(n), 0);
        groups = shared.data();
        ngroups = 1;
    }

    Regressors x;
    if (method != Method::industry) {
        const bool market = method == Method::market || method == Method::industry_market;
        if (!data.is_none()) x = regressors(data, index, n, market);
        else if (method != Method::industry_style) missing_input(method, market ? "market caps as data" : "style exposures as data");
    }

    py::array_t<double> out(static_cast<py::ssize_t>(n));
    double* o = out.mutable_data();
    {
        py::gil_scoped_release release;
        neutral::Scratch scratch;
        neutral::residual(y.data, x.cols.data(), static_cast<std::int64_t>(x.cols.size()), n, groups, ngroups, o,
                          scratch);
    }
    return new_series(out, index, py::none());
}

}  // namespace
}  // namespace zorbel

PYBIND11_MODULE(neutralize, m) {
    using namespace zorbel;
    py::options options;
    options.disable_function_signatures();

    py::module_ pd = py::module_::import("pandas");
    g_factorize = keep(pd.attr("factorize"));
    g_DataFrame = keep(pd.attr("DataFrame"));
    g_invalid_argument = keep(py::module_::import("zorbel.exception").attr("InvalidArgument"));

    neutralize_sig.set_default(2, py::none());
    neutralize_sig.set_default(3, py::none());
    add_function<neutralize_sig, neutralize_impl>(
        m,
           "中性化：series 对所选暴露做最小二乘回归，返回残差（与 series 同索引的新 Series，未参与回归的股票为 NaN）。\n"
           "method：'market'（对数市值，含截距）、'industry'（行业哑变量）、'industry_market'、\n"
           "'style'（风格因子暴露，含截距）、'industry_style' 或 'none'（不做中性化）；其他取值抛出 InvalidArgument。\n"
           "industry_tag：以 order_book_id 为索引的行业名称 Series；data：市值 Series 或风格因子暴露 DataFrame。");
}
