// pandas Series at the edge of the per-date analysis kernels: a cross-section's values as a
// contiguous float64 array for the core, and a new Series on a cross-section's index.
//
//   SeriesValues v = series_values(series, "winsorize_std");   // TypeError unless a pandas Series
//   kernel(v.data, v.size, ...);
//   return new_series(out, series.attr("index"), series.attr("name"));
#pragma once

#include "common/pyclass.hpp"
#include "common/pyops.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <limits>
#include <string>

namespace zorbel {

struct SeriesValues {
    py::array_t<double> array;  // keeps the buffer alive
    const double* data = nullptr;
    std::int64_t size = 0;
    bool float64 = false;  // the Series itself holds numpy float64 values (else: converted)
};

struct SeriesTypes {
    py::handle Series;
    py::handle float64;  // numpy.dtype('float64')
    py::handle nan;

    static const SeriesTypes& get() {
        static const SeriesTypes t = [] {
            SeriesTypes s;
            s.Series = keep(py::module_::import("pandas").attr("Series"));
            s.float64 = keep(py::module_::import("numpy").attr("dtype")("float64"));
            s.nan = keep(py::float_(std::numeric_limits<double>::quiet_NaN()));
            return s;
        }();
        return t;
    }
};

inline bool is_series(py::handle obj) { return isinstance_of(obj, SeriesTypes::get().Series); }

inline void require_series(py::handle obj, const char* who, const char* what = "series") {
    if (!is_series(obj))
        throw py::type_error(std::string(who) + ": " + what + " must be a pandas Series, got " + type_name(obj));
}

// TypeError unless values of this dtype are real numbers: complex numbers, dates and durations
// would pass a float conversion as their real parts or epoch counts.  `what` names the values
// ("quantile: the frame").  Returns the dtype's kind ("O" for a dtype without one).
inline std::string require_real_dtype(py::handle dtype, const std::string& what) {
    std::string kind = py::str(py::getattr(dtype, "kind", py::str("O")));
    if (kind == "c" || kind == "M" || kind == "m")
        throw py::type_error(what + " must hold real numbers, got " + py::str(dtype).cast<std::string>() + " values");
    return kind;
}

// The same for a Series or an array of any dtype: beyond numeric dtypes, Python objects must all
// be numbers (pandas' infer_dtype; missing values skipped): text such as "1.5" would be converted
// silently, and categories, dates or intervals make no factor values.
inline void require_real_values(py::handle values, const std::string& what) {
    const std::string kind = require_real_dtype(values.attr("dtype"), what);
    if (kind == "f" || kind == "i" || kind == "u" || kind == "b") return;
    static const py::handle infer = keep(py::module_::import("pandas").attr("api").attr("types").attr("infer_dtype"));
    const std::string inferred = py::str(infer(values, py::arg("skipna") = true));
    for (const char* ok : {"floating", "integer", "mixed-integer-float", "decimal", "boolean", "empty"})
        if (inferred == ok) return;
    throw py::type_error(what + " must hold real numbers, got " + inferred + " values");
}

// The values of a Series as contiguous float64, read in place when the Series holds float64
// already; other real dtypes are converted by pandas (missing values become NaN).  Values that are
// not real numbers are a TypeError naming `who` and `what`.
inline SeriesValues series_values(py::handle series, const char* who, const char* what = "series") {
    require_series(series, who, what);
    require_real_values(series, std::string(who) + ": " + what);
    const SeriesTypes& t = SeriesTypes::get();
    SeriesValues v;
    py::object dtype = series.attr("dtype");
    int same = PyObject_RichCompareBool(dtype.ptr(), t.float64.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    v.float64 = same == 1;
    py::object raw = v.float64 ? series.attr("to_numpy")()
                               : series.attr("to_numpy")(py::arg("dtype") = t.float64, py::arg("na_value") = t.nan);
    v.array = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(raw);
    if (!v.array) throw py::error_already_set();
    v.data = v.array.data();
    v.size = v.array.size();
    return v;
}

inline py::object new_series(py::handle values, py::handle index, py::handle name) {
    return py::reinterpret_borrow<py::object>(SeriesTypes::get().Series)(
        values, py::arg("index") = index, py::arg("name") = name, py::arg("copy") = false);
}

}  // namespace zorbel
