// Module functions and methods as plain CPython vectorcall functions, with the argument handling
// and messages of functions compiled from Python source:
//
//   "REF() takes exactly 2 positional arguments (1 given)"
//   "TS_FILLNA() takes at least 2 positional arguments (1 given)"
//   "REF() got an unexpected keyword argument 'lag'"
//   "REF() got multiple values for keyword argument 'factor'"
//   "LOG() takes exactly one argument (2 given)"        (one-argument functions)
//   "LOG() takes no keyword arguments"
//   "ALPHAS() takes no arguments (1 given)"             (functions without parameters)
//
// Parameters may be passed by position or by name (one-argument functions by position only);
// trailing parameters may have defaults.  "given" counts the arguments found before the first
// missing required one.  The function's self is its module, so functions pickle by name, and no
// per-call dispatcher runs (pybind11's costs about 90 ns a call).
//
//   Signature REF_sig{"REF", {"factor", "shift"}};
//   py::object REF_impl(const py::handle* a) { ... a[0], a[1] ... }
//   add_function<REF_sig, REF_impl>(m, doc);                    // m.REF
//   py::object init = make_function<init_sig, init_impl>(m);   // for a class namespace
#pragma once

#include "common/pyclass.hpp"

#include <pybind11/detail/exception_translation.h>

#include <initializer_list>
#include <string>

namespace zorbel {

struct Signature {
    static constexpr int kMax = 20;

    // `required` < 0: every parameter is required.  one_arg: a single positional-only argument.
    // No parameters: no arguments at all, positional or keyword.
    Signature(const char* name_, std::initializer_list<const char*> params_, int required_ = -1,
              bool one_arg_ = false)
        : name(name_), one_arg(one_arg_) {
        for (const char* p : params_) params[nparams++] = p;
        required = required_ < 0 ? nparams : required_;
    }

    const char* name;
    const char* params[kMax] = {};
    int nparams = 0;
    int required = 0;
    bool one_arg = false;
    PyObject* defaults[kMax] = {};  // set with set_default for the optional trailing parameters
    PyObject* keys[kMax] = {};      // interned parameter names, made on first use
    PyMethodDef def{};

    void set_default(int i, py::object value) { defaults[i] = value.release().ptr(); }
};

// Runs `body` inside a CPython entry point: a pending Python error or any C++ exception becomes
// the Python error of the call (pybind11's translation), and the entry answers `failed`.
template <class Result, class Body>
Result guarded(Body&& body, Result failed) noexcept {
    try {
        return body();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return failed;
}

namespace fastcall_detail {

inline void count_error(const Signature& s, Py_ssize_t given) {
    const bool exact = s.required == s.nparams;
    const Py_ssize_t expected = given < s.required ? s.required : s.nparams;
    const char* how = exact ? "exactly" : (given < s.required ? "at least" : "at most");
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", s.name, how,
                 expected, expected == 1 ? "" : "s", given);
}

inline bool intern_keys(Signature& s) {
    if (s.keys[0] || s.nparams == 0) return true;
    for (int i = 0; i < s.nparams; ++i) {
        s.keys[i] = PyUnicode_InternFromString(s.params[i]);
        if (!s.keys[i]) return false;
    }
    return true;
}

inline int find_key(const Signature& s, PyObject* key) {
    for (int i = 0; i < s.nparams; ++i)
        if (key == s.keys[i]) return i;
    for (int i = 0; i < s.nparams; ++i) {
        int eq = PyUnicode_Compare(key, s.keys[i]);
        if (eq == 0) return i;
        if (eq == -1 && PyErr_Occurred()) PyErr_Clear();
    }
    return -1;
}

// Fills values[0 .. nparams) with borrowed references; false with a TypeError set on failure.
inline bool parse(Signature& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** values) {
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (s.nparams == 0 && (nargs || nkw)) {
        if (nkw)
            PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", s.name);
        else
            PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", s.name, nargs);
        return false;
    }
    if (s.one_arg) {
        if (nkw) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", s.name);
            return false;
        }
        if (nargs != 1) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", s.name, nargs);
            return false;
        }
        values[0] = args[0];
        return true;
    }
    if (nargs > s.nparams || (nkw == 0 && nargs < s.required)) {
        count_error(s, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
    for (int i = static_cast<int>(nargs); i < s.nparams; ++i) values[i] = s.defaults[i];
    if (nkw == 0) return true;

    if (!intern_keys(s)) return false;
    Py_ssize_t unmatched = nkw;
    for (int i = static_cast<int>(nargs); i < s.nparams; ++i) {
        PyObject* found = nullptr;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            if (find_key(s, key) == i) {
                found = args[nargs + k];
                break;
            }
        }
        if (found) {
            values[i] = found;
            --unmatched;
        } else if (i < s.required) {
            count_error(s, i);
            return false;
        }
    }
    if (unmatched > 0) {
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            const int at = find_key(s, key);
            if (at >= 0 && at < nargs) {
                PyErr_Format(PyExc_TypeError, "%.200s() got multiple values for keyword argument '%U'", s.name, key);
                return false;
            }
            if (at < 0) {
                PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%U'", s.name, key);
                return false;
            }
        }
    }
    return true;
}

template <Signature& S, py::object (*F)(const py::handle*)>
PyObject* trampoline(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* raw[Signature::kMax] = {};
    if (!parse(S, args, nargs, kwnames, raw)) return nullptr;
    py::handle values[Signature::kMax];
    for (int i = 0; i < S.nparams; ++i) values[i] = raw[i];
    return guarded([&]() -> PyObject* { return F(values).release().ptr(); }, static_cast<PyObject*>(nullptr));
}

}  // namespace fastcall_detail

// A new function object for S and F, bound to module `m` (self and __module__), not yet stored in
// the module: for class namespaces (wrap with as_method / staticmethod) and aliases.
template <Signature& S, py::object (*F)(const py::handle*)>
py::object make_function(py::module_& m, const char* doc = nullptr) {
    S.def.ml_name = S.name;
    S.def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&fastcall_detail::trampoline<S, F>));
    S.def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    S.def.ml_doc = doc;
    py::object modname = m.attr("__name__");
    PyObject* fn = PyCFunction_NewEx(&S.def, m.ptr(), modname.ptr());
    if (!fn) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(fn);
}

// make_function, stored in the module under the function's name.
template <Signature& S, py::object (*F)(const py::handle*)>
py::object add_function(py::module_& m, const char* doc = nullptr) {
    py::object fn = make_function<S, F>(m, doc);
    m.attr(S.name) = fn;
    return fn;
}

}  // namespace zorbel
