// A two-dimensional numpy array of float64 as a matrix view for the core's kernels, read in place
// whenever its strides are whole elements (a float64 frame hands out its column-major block that
// way without a copy), else copied to column-major first.
//
//   MatrixValues m = matrix_values(frame.attr("to_numpy")(...), "scale");
//   kernel(m.view, ...);   // m.array keeps the buffer alive
#pragma once

#include "common/pyclass.hpp"
#include "core/cross_section.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <string>

namespace zorbel {

struct MatrixValues {
    py::array array;
    cs::ConstMatrix view;
};

// TypeError naming `who` unless the values form a two-dimensional array.
inline MatrixValues matrix_values(py::handle values, const char* who) {
    py::array arr = py::reinterpret_borrow<py::array>(values);
    const bool usable = arr.ndim() == 2 && arr.dtype().is(py::dtype::of<double>()) &&
                        arr.strides(0) % static_cast<py::ssize_t>(sizeof(double)) == 0 &&
                        arr.strides(1) % static_cast<py::ssize_t>(sizeof(double)) == 0 &&
                        reinterpret_cast<std::uintptr_t>(arr.data()) % alignof(double) == 0;
    if (!usable) arr = py::array_t<double, py::array::f_style | py::array::forcecast>::ensure(arr);
    if (!arr || arr.ndim() != 2) throw py::type_error(std::string(who) + ": a two-dimensional frame expected");
    MatrixValues m{arr, {}};
    m.view.data = static_cast<const double*>(arr.data());
    m.view.rows = arr.shape(0);
    m.view.cols = arr.shape(1);
    m.view.row_stride = arr.strides(0) / static_cast<py::ssize_t>(sizeof(double));
    m.view.col_stride = arr.strides(1) / static_cast<py::ssize_t>(sizeof(double));
    return m;
}

}  // namespace zorbel
