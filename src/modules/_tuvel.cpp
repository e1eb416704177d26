// zorbel._tuvel: typed array kernels of the dynamic moving average.
//
//   dma(s, alpha)        one weight for every day
//   dma_array(s, alpha)  the weight of each day from an array of the same length
//
// Both read one-dimensional float64 buffers in place (any stride, reversed included) and return a
// new contiguous float64 array of the input's length; the recursion and its NaN policy live in
// src/core/smoothing.hpp.  Nothing is converted: an array of another element type or of another
// dimension is refused with ValueError, an object without an array buffer with TypeError.
#include "common/buffer.hpp"
#include "common/pyclass.hpp"
#include "common/pyops.hpp"
#include "core/smoothing.hpp"

#include <pybind11/numpy.h>

#include <string>

namespace zorbel {
namespace {

// The element type's name as numpy spells it where the object has a dtype, else the buffer format.
std::string elem_description(py::handle obj, const ArrayBuffer& buf) {
    py::object dtype = py::getattr(obj, "dtype", py::none());
    if (!dtype.is_none()) return py::str(dtype).cast<std::string>();
    return std::string("format '") + buf.format() + "'";
}

// A one-dimensional float64 buffer of `obj`, read in place.
struct Float64Series {
    ArrayBuffer buf;

    Float64Series(py::handle obj, const char* func, const char* arg) : buf(acquire(obj, func, arg)) {
        if (buf.ndim() != 1)
            throw py::value_error(std::string(func) + ": " + arg + " must be one-dimensional, got " +
                                  std::to_string(buf.ndim()) + " dimensions");
        if (buf.elem() != Elem::f64)
            throw py::value_error(std::string(func) + ": " + arg + " must hold float64 values, got " +
                                  elem_description(obj, buf) + " (convert it first, e.g. with AS_FLOAT)");
    }

    static py::handle acquire(py::handle obj, const char* func, const char* arg) {
        if (!ArrayBuffer::offered_by(obj))
            throw py::type_error(std::string(func) + ": " + arg +
                                 " must be a one-dimensional float64 array, got " + type_name(obj));
        return obj;
    }

    StridedView<double> view() const { return buf.view<double>(); }
};

py::array_t<double> new_series(std::int64_t n) { return py::array_t<double>(static_cast<py::ssize_t>(n)); }

Signature dma_sig{"dma", {"s", "alpha"}};
py::object dma_impl(const py::handle* a) {
    Float64Series s(a[0], "dma", "s");
    const double alpha = PyFloat_AsDouble(a[1].ptr());
    if (alpha == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        throw py::type_error("dma: alpha must be a real number, got " + type_name(a[1]));
    }
    py::array_t<double> out = new_series(s.view().size());
    smoothing::dma(s.view(), alpha, out.mutable_data());
    return std::move(out);
}

Signature dma_array_sig{"dma_array", {"s", "alpha"}};
py::object dma_array_impl(const py::handle* a) {
    Float64Series s(a[0], "dma_array", "s");
    Float64Series alpha(a[1], "dma_array", "alpha");
    if (s.view().size() != alpha.view().size()) {  // checked before anything is allocated
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    py::array_t<double> out = new_series(s.view().size());
    smoothing::dma_array(s.view(), alpha.view(), out.mutable_data());
    return std::move(out);
}

}  // namespace
}  // namespace zorbel

PYBIND11_MODULE(_tuvel, m) {
    using namespace zorbel;
    m.attr("np") = py::module_::import("numpy");
    add_function<dma_sig, dma_impl>(m);
    add_function<dma_array_sig, dma_array_impl>(m);
}
