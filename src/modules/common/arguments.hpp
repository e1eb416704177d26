// Arguments as users pass them, Python's or numpy's, read one way by the operators and their
// kernels, the factor analysis and the notebook entry.  Each check raises a TypeError that
// names the function (`who`) and the argument, with the value's type and printed form.
//
//   flags: True or False, Python's or numpy's; anything else is refused (a text "False" would be
//       true, a number is no flag).
//   integers: int or a numpy integer, not a bool; anything else is refused (1.0 and 2.5 included).
//   real numbers: anything Python reads with float(), but no complex number, Python's or numpy's
//       (float() of a numpy complex keeps the real part only).
//   no bool where a factor or a number is meant (refuse_bool): a field's `==` gives one.
//   plain_integer: a numpy integer as the Python int of its value, anything else as it is; for
//       windows, lags and periods, which factors add up into shifts (numpy's fixed-width arithmetic
//       would wrap, or refuse a Python int beyond its type).
#pragma once

#include "common/pyclass.hpp"
#include "common/pyops.hpp"

#include <string>

namespace zorbel {
namespace arguments {

// "float 2.5", "str 'False'": a value's type and printed form (cut short: a factor's may be long),
// for messages.
inline std::string described(py::handle value) { return type_name(value) + " " + short_label(value); }

inline py::handle numpy_type(const char* name) { return keep(py::module_::import("numpy").attr(name)); }

inline bool is_numpy_bool(py::handle value) {
    static const py::handle bool_ = numpy_type("bool_");
    return isinstance_of(value, bool_);
}

// A Python or numpy bool.
inline bool is_bool(py::handle value) {
    PyObject* o = value.ptr();
    if (PyBool_Check(o)) return true;
    if (PyFloat_CheckExact(o) || PyLong_CheckExact(o)) return false;
    return is_numpy_bool(value);
}

// A bool where a factor or a number is meant (an operand, a condition, the factor of an operator)
// is refused: it is most often a field's `==`, which compares the fields themselves (leaves are
// dictionary keys), so that `C * (V == 0)` would be `C * False`.  `meant` says what the place takes.
[[noreturn]] inline void bool_refused(py::handle value, const std::string& who, const char* name,
                                      const char* meant = "a factor or a number") {
    throw py::type_error(who + ": " + name + " is the bool " + py::repr(value).cast<std::string>() + ", not " + meant +
                         ". `==` with a field on the left compares the two fields themselves and gives one bool "
                         "(Factor('close') == Factor('high') is False, and so is Factor('volume') == 0): compare "
                         "values day by day with EQUAL(a, b)");
}

inline void refuse_bool(py::handle value, const char* who, const char* name,
                        const char* meant = "a factor or a number") {
    if (is_bool(value)) bool_refused(value, who, name, meant);
}

inline bool is_numpy_integer(py::handle value) {
    static const py::handle integer = numpy_type("integer");
    return isinstance_of(value, integer);
}

inline bool is_complex(py::handle value) {
    static const py::handle complexfloating = numpy_type("complexfloating");
    return PyComplex_Check(value.ptr()) || isinstance_of(value, complexfloating);
}

inline bool flag(py::handle value, const char* who, const char* name) {
    if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
    if (is_numpy_bool(value)) return truth(value);
    throw py::type_error(std::string(who) + ": " + name + " must be True or False, got " + described(value));
}

// The value as a Python int.
inline py::int_ integer(py::handle value, const char* who, const char* name) {
    if (!is_bool(value) && PyIndex_Check(value.ptr()))
        return py::reinterpret_steal<py::int_>(steal(PyNumber_Index(value.ptr())).release());
    throw py::type_error(std::string(who) + ": " + name + " must be an integer, got " + described(value));
}

inline py::type_error not_real(py::handle value, const char* who, const char* name) {
    return py::type_error(std::string(who) + ": " + name + " must be a real number, got " + described(value));
}

// A complex number is refused where a real one is expected; anything else passes.
inline void refuse_complex(py::handle value, const char* who, const char* name) {
    if (is_complex(value)) throw not_real(value, who, name);
}

inline double real_number(py::handle value, const char* who, const char* name) {
    refuse_complex(value, who, name);
    const double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        throw not_real(value, who, name);
    }
    return v;
}

inline py::object plain_integer(py::handle value) {
    if (PyLong_CheckExact(value.ptr()) || !is_numpy_integer(value)) return py::reinterpret_borrow<py::object>(value);
    return steal(PyNumber_Index(value.ptr()));
}

}  // namespace arguments
}  // namespace zorbel
