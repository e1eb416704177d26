// Binding helpers shared by the two engine modules (zorbel.engine_v2.brumex and .vantry).
#pragma once

#include "common/factor.hpp"

#include <string>

namespace zorbel {
namespace engine_common {

// `x in container`, Python's membership test.
inline bool contains(py::handle container, py::handle x) {
    int r = PySequence_Contains(container.ptr(), x.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `a == b` as Python decides it, reduced to a truth value.
inline bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

inline bool truth(py::handle x) {
    int r = PyObject_IsTrue(x.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A new list of the items of any iterable (py::list(obj) would share a list it is given).
inline py::list new_list(py::handle items) {
    PyObject* l = PySequence_List(items.ptr());
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}

// `d.get(key)` without a KeyError: nullptr when absent.
inline PyObject* dict_get(py::handle d, py::handle key) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// The name a factor is reported under: its `name` where it has one, else its printed form.
inline std::string label_of(py::handle factor) {
    if (py::hasattr(factor, "name")) return str_of(factor.attr("name"));
    return repr_of(factor);
}

// ZorbelDataUnavailable("factor {}@{} not available").
[[noreturn]] inline void raise_unavailable(py::handle exc_type, py::handle factor_label, py::handle day) {
    std::string msg = py::str("factor {}@{} not available").format(factor_label, day).cast<std::string>();
    PyErr_SetString(exc_type.ptr(), msg.c_str());
    throw py::error_already_set();
}

}  // namespace engine_common
}  // namespace zorbel
