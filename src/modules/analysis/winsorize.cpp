// zorbel.analysis.winsorize: limits the outliers of one cross-section of factor values.
//
// Three clipping rules (standard deviations around the mean, percentiles, median absolute
// deviations around the median) and "none", reached by name through `winsorize(series, how)` and
// the method table WINSORIZE_METHODS.  The bounds come from core/winsorize.hpp over the values that
// are present (NaN skipped); the clip is pandas' Series.clip: a new Series on the same index and
// name, NaN entries kept, and a NaN bound clips nothing.  A float64 Series is clipped by the core;
// any other dtype is handed to pandas' own clip with the bounds, so its dtype rules apply.
#include "common/label.hpp"
#include "common/pyclass.hpp"
#include "common/series.hpp"
#include "core/winsorize.hpp"

#include <cmath>
#include <vector>

namespace zorbel {
namespace {

namespace ws = zorbel::winsor;

py::handle g_globals;           // the module's __dict__ (WINSORIZE_METHODS is read at each call)
py::handle g_invalid_argument;  // zorbel.exception.InvalidArgument

double as_double(py::handle o) {
    double v = PyFloat_AsDouble(o.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

py::object clipped(py::handle series, const SeriesValues& v, ws::Bounds b) {
    if (!v.float64)
        return series.attr("clip")(py::float_(b.lower), py::float_(b.upper));
    py::array_t<double> out(static_cast<py::ssize_t>(v.size));
    ws::clip(v.data, v.size, b, out.mutable_data());
    return new_series(out, series.attr("index"), series.attr("name"));
}

Signature std_sig{"winsorize_std", {"series", "n"}, 1};
py::object std_impl(const py::handle* a) {
    SeriesValues v = series_values(a[0], "winsorize_std");
    return clipped(a[0], v, ws::std_bounds(v.data, v.size, as_double(a[1])));
}

Signature percentile_sig{"winsorize_percentile", {"series", "left", "right"}, 1};
py::object percentile_impl(const py::handle* a) {
    SeriesValues v = series_values(a[0], "winsorize_percentile");
    const double left = as_double(a[1]) * 100, right = as_double(a[2]) * 100;
    for (double q : {left / 100, right / 100})
        if (!(q >= 0.0 && q <= 1.0)) throw py::value_error("Percentiles must be in the range [0, 100]");
    std::vector<double> scratch;
    return clipped(a[0], v, ws::percentile_bounds(v.data, v.size, left, right, scratch));
}

Signature mad_sig{"winsorize_mad", {"series", "n"}, 1};
py::object mad_impl(const py::handle* a) {
    SeriesValues v = series_values(a[0], "winsorize_mad");
    std::vector<double> scratch;
    return clipped(a[0], v, ws::mad_bounds(v.data, v.size, as_double(a[1]), scratch));
}

Signature none_sig{"<lambda>", {"series"}};
py::object none_impl(const py::handle* a) { return py::reinterpret_borrow<py::object>(a[0]); }

Signature winsorize_sig{"winsorize", {"series", "how"}};
py::object winsorize_impl(const py::handle* a) {
    PyObject* table = PyDict_GetItemString(g_globals.ptr(), "WINSORIZE_METHODS");  // borrowed
    if (!table) {
        PyErr_SetString(PyExc_NameError, "name 'WINSORIZE_METHODS' is not defined");
        throw py::error_already_set();
    }
    py::object methods = py::reinterpret_borrow<py::object>(table);
    int known = PySequence_Contains(methods.ptr(), a[1].ptr());
    if (known < 0) throw py::error_already_set();
    if (!known) {
        py::object names = py::module_::import("builtins").attr("list")(methods.attr("keys")());
        py::str message = py::str("invalid winsorize method: {}. valid methods: {}").format(short_text(a[1]), names);
        PyErr_SetObject(g_invalid_argument.ptr(), message.ptr());
        throw py::error_already_set();
    }
    return methods[a[1]](a[0]);
}

}  // namespace
}  // namespace zorbel

PYBIND11_MODULE(winsorize, m) {
    using namespace zorbel;
    py::options options;
    options.disable_function_signatures();

    m.attr("np") = py::module_::import("numpy");
    py::object invalid = py::module_::import("zorbel.exception").attr("InvalidArgument");
    m.attr("InvalidArgument") = invalid;
    g_invalid_argument = keep(invalid);
    g_globals = keep(py::reinterpret_borrow<py::object>(PyModule_GetDict(m.ptr())));

    std_sig.set_default(1, py::int_(3));
    percentile_sig.set_default(1, py::float_(0.025));
    percentile_sig.set_default(2, py::float_(0.975));
    mad_sig.set_default(1, py::int_(3));

    py::dict methods;
    methods["std"] = add_function<std_sig, std_impl>(
        m,
           "按均值 ± n 倍样本标准差截尾（缺失值不参与统计，仍为缺失），返回同索引的新 Series。");
    methods["percentile"] = add_function<percentile_sig, percentile_impl>(
        m,
           "按分位数截尾：边界取非缺失值的 left、right 分位数（线性插值），返回同索引的新 Series。");
    methods["mad"] = add_function<mad_sig, mad_impl>(
        m,
           "按中位数 ± n 倍绝对中位差截尾（不乘 1.4826），返回同索引的新 Series。");
    methods["none"] = make_function<none_sig, none_impl>(m);
    m.attr("WINSORIZE_METHODS") = methods;
    add_function<winsorize_sig, winsorize_impl>(
        m,
           "去极值：how 为 'std'、'percentile'、'mad' 或 'none'（区分大小写），其他取值抛出 InvalidArgument。");
}
