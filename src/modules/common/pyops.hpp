// Small wrappers over the C API for compiled code that reads like Python: a new reference taken
// over or the pending error raised, truth tests and comparisons that raise what Python raises, an
// item of a sequence and a type's name.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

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

// `a == text`.
inline bool equals(py::handle a, const char* text) {
    const int r = PyObject_RichCompareBool(a.ptr(), py::str(text).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `sequence[i]`.
inline py::object item_of(py::handle sequence, py::ssize_t i) { return steal(PySequence_GetItem(sequence.ptr(), i)); }

// `type(obj).__name__`, for messages.
inline std::string type_name(py::handle obj) { return py::str(py::type::of(obj).attr("__name__")).cast<std::string>(); }

}  // namespace zorbel
