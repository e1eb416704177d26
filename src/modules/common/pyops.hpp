// Small wrappers over the C API for compiled code that reads like Python: a new reference taken
// over or the pending error raised, and truth tests that raise what Python raises.
#pragma once

#include <pybind11/pybind11.h>

namespace zorbel {
namespace py = pybind11;

// A new reference from the C API, or the error it left pending.
inline py::object steal(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// `bool(o)`.
inline bool truth(py::handle o) {
    const int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `isinstance(obj, cls)`.
inline bool isinstance_of(py::handle obj, py::handle cls) {
    const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace zorbel
