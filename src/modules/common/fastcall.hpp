// Module functions and methods as plain CPython vectorcall functions, with the argument handling,
// messages and introspection of functions compiled from Python source:
//
//   "REF() takes exactly 2 positional arguments (1 given)"
//   "TS_FILLNA() takes at least 2 positional arguments (1 given)"
//   "REF() got an unexpected keyword argument 'lag'"
//   "REF() got multiple values for keyword argument 'factor'"
//   "LOG() takes exactly one argument (2 given)"        (one-argument functions)
//   "LOG() takes no keyword arguments"
//   "ALPHAS() takes no arguments (1 given)"             (functions without parameters)
//
// A parameter list is written once, as in a def statement, and serves both the call and
// `inspect.signature` / `help()`: the docstring CPython holds starts with "name(<parameters>)\n--\n\n",
// which it turns into `__text_signature__` and strips from `__doc__` (so `__doc__` is exactly the
// text given).  Methods name `self` as their first parameter, as a def in a class body does.
//
// Every function's self is its module, so functions pickle by name, `help()` shows them as module
// functions (pybind11's functions carry its function record as self, which `help()` reports), and
// no per-call dispatcher runs (pybind11's costs about 90 ns a call).  The methods of a class made
// by ClassBuilder get their class as self once it exists (common/pyclass.hpp): "Class.method".
//
// Two ways to make one:
//
//   Signature REF_sig{"REF", {"factor", "shift"}};                // names (set_default for defaults)
//   Signature RANK_sig{"RANK", "factor, method='average', ascending=True"};   // as in a def
//   py::object REF_impl(const py::handle* a) { ... a[0], a[1] ... }
//   add_function<REF_sig, REF_impl>(m, doc);                      // m.REF
//
//   add_function(m, "RANK", "factor, method='average', ascending=True",
//                [](py::object factor, py::object method, py::object ascending) { ... }, doc);
//
// The values a body receives are the parameters in order: the positional ones, then a tuple for
// `*args`, the keyword-only ones, and a dict for `**kwargs`.  A lambda's own type keys its
// signature: register each lambda expression once (a lambda inside a loop would be one type).
#pragma once

#include "common/recursion.hpp"

#include <pybind11/detail/exception_translation.h>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace zorbel {

struct Signature {
    static constexpr int kMax = 24;
    static constexpr int kMaxValues = 2 * kMax + 2;

    // Named parameters, each by position or by name.  `required` < 0: every parameter is required.
    // one_arg: a single positional-only argument.  No parameters: no arguments at all.
    Signature(const char* name_, std::initializer_list<const char*> params_, int required_ = -1,
              bool one_arg_ = false)
        : name(name_), one_arg(one_arg_) {
        for (const char* p : params_) params[nparams++] = p;
        required = required_ < 0 ? nparams : required_;
        if (one_arg) nposonly = 1;
    }

    // A parameter list as written in a def statement: "factor, method='average', ascending=True",
    // "df, /", "Y, *X, add_const=True", "self, func, factor, *args, **kwargs".  Defaults are
    // literals: None, True, False, numbers and quoted strings.
    Signature(const char* name_, const char* params_) : name(name_), text_(params_) { parse_text(); }

    // The parameter names point into the Signature and the function objects into its `def`.
    Signature(const Signature&) = delete;
    Signature& operator=(const Signature&) = delete;

    const char* name;
    const char* params[kMax] = {};  // the positional parameters; the first `nposonly` positional-only
    int nparams = 0;
    int nposonly = 0;
    int required = 0;  // the first `required` positional parameters have no default
    bool one_arg = false;
    const char* varargs = nullptr;  // *args
    const char* kwonly[kMax] = {};  // keyword-only parameters
    int nkwonly = 0;
    const char* varkw = nullptr;      // **kwargs
    PyObject* defaults[kMax] = {};    // of the positional parameters (nullptr: required)
    PyObject* kwdefaults[kMax] = {};  // of the keyword-only ones (nullptr: required)
    PyObject* keys[kMax] = {};        // interned parameter names, made with the function
    PyObject* kwkeys[kMax] = {};
    PyMethodDef def{};

    void set_default(int i, py::object value) {
        if (!doc_.empty()) throw std::logic_error(std::string(name) + ": default set after the function was made");
        if (i < required) throw std::logic_error(std::string(name) + ": a default for a required parameter");
        defaults[i] = value.release().ptr();
    }

    // Where the body's values hold *args, the keyword-only parameters and **kwargs.
    int star_at() const { return nparams; }
    int kwonly_at() const { return nparams + (varargs ? 1 : 0); }
    int varkw_at() const { return kwonly_at() + nkwonly; }
    int nvalues() const { return varkw_at() + (varkw ? 1 : 0); }
    bool plain() const { return !varargs && nkwonly == 0 && !varkw; }

    // The docstring CPython keeps for the function: the signature block, then `doc`.  Made once,
    // when the function is made (defaults must be set by then); kept as long as the Signature.
    const char* docstring(const char* doc) {
        make_defaults();
        doc_ = std::string(name) + "(" + parameter_text() + ")\n--\n\n" + (doc ? doc : "");
        return doc_.c_str();
    }

    // "(a, b=1)": the parameter list as inspect shows it.
    std::string parameter_text() const {
        if (!text_.empty()) return text_;
        std::string out;
        for (int i = 0; i < nparams; ++i) {
            if (i) out += ", ";
            out += params[i];
            if (defaults[i]) out += "=" + py::repr(defaults[i]).cast<std::string>();
        }
        if (one_arg) out += ", /";
        return out;
    }

private:
    std::string text_;                  // the def-style list, when given so
    std::vector<std::string> words_;    // its names and default texts
    int default_word_[kMax] = {};       // index into words_ + 1 (0: none)
    int kwdefault_word_[kMax] = {};
    std::string doc_;

    static std::string trimmed(const std::string& s) {
        size_t b = s.find_first_not_of(" \t\n"), e = s.find_last_not_of(" \t\n");
        return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    }

    // Splits the list at top-level commas (none inside quotes) and reads each item.
    void parse_text() {
        std::vector<std::string> items;
        std::string cur;
        char quote = 0;
        for (char c : text_) {
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '\'' || c == '"') {
                quote = c;
            } else if (c == ',') {
                items.push_back(trimmed(cur));
                cur.clear();
                continue;
            }
            cur += c;
        }
        if (!trimmed(cur).empty() || !items.empty()) items.push_back(trimmed(cur));
        words_.reserve(2 * items.size());  // no reallocation: names point into the words
        bool keyword_only = false;
        required = -1;
        for (const std::string& item : items) {
            if (item.empty()) throw std::logic_error(std::string(name) + ": empty parameter in '" + text_ + "'");
            if (item == "/") {
                nposonly = nparams;
                continue;
            }
            if (item == "*") {
                keyword_only = true;
                continue;
            }
            if (item.compare(0, 2, "**") == 0) {
                varkw = word(item.substr(2));
                continue;
            }
            if (item[0] == '*') {
                varargs = word(item.substr(1));
                keyword_only = true;
                continue;
            }
            const size_t eq = item.find('=');
            const char* pname = word(trimmed(item.substr(0, eq)));
            int dflt = 0;
            if (eq != std::string::npos) {
                word(trimmed(item.substr(eq + 1)));
                dflt = static_cast<int>(words_.size());
            }
            if (nparams >= kMax || nkwonly >= kMax) throw std::logic_error(std::string(name) + ": too many parameters");
            if (keyword_only) {
                kwdefault_word_[nkwonly] = dflt;
                kwonly[nkwonly++] = pname;
            } else {
                if (!dflt && required >= 0)
                    throw std::logic_error(std::string(name) + ": a parameter without default follows one with a default");
                if (dflt && required < 0) required = nparams;
                default_word_[nparams] = dflt;
                params[nparams++] = pname;
            }
        }
        if (required < 0) required = nparams;
        one_arg = nparams == 1 && nposonly == 1 && plain();
    }

    const char* word(std::string w) {
        words_.push_back(std::move(w));
        return words_.back().c_str();
    }

    // A default's literal as a Python object.
    static PyObject* literal(const std::string& t) {
        if (t == "None") Py_RETURN_NONE;
        if (t == "True") Py_RETURN_TRUE;
        if (t == "False") Py_RETURN_FALSE;
        if (t.size() >= 2 && (t[0] == '\'' || t[0] == '"') && t.back() == t[0])
            return PyUnicode_FromStringAndSize(t.data() + 1, static_cast<Py_ssize_t>(t.size() - 2));
        if (t.find_first_of(".eE") != std::string::npos) {
            py::str s(t);
            return PyFloat_FromString(s.ptr());
        }
        return PyLong_FromString(t.c_str(), nullptr, 10);
    }

    void make_defaults() {
        if (text_.empty()) return;
        for (int i = 0; i < nparams; ++i)
            if (default_word_[i] && !defaults[i]) defaults[i] = made(literal(words_[default_word_[i] - 1]));
        for (int j = 0; j < nkwonly; ++j)
            if (kwdefault_word_[j] && !kwdefaults[j]) kwdefaults[j] = made(literal(words_[kwdefault_word_[j] - 1]));
    }

    static PyObject* made(PyObject* o) {
        if (!o) throw py::error_already_set();
        return o;  // kept for the life of the process
    }
};

// Runs `body` inside a CPython entry point: a pending Python error or any C++ exception becomes
// the Python error of the call (pybind11's translation), and the entry answers `failed`.
template <class Result, class Body>
Result translated(Body&& body, Result failed) noexcept {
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
    const bool exact = s.required == s.nparams && !s.varargs;
    const Py_ssize_t expected = given < s.required ? s.required : s.nparams;
    const char* how = exact ? "exactly" : (given < s.required ? "at least" : "at most");
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", s.name, how,
                 expected, expected == 1 ? "" : "s", given);
}

inline bool intern_all(const char* const* names, int n, PyObject** keys) {
    if (n == 0 || keys[0]) return true;
    for (int i = 0; i < n; ++i) {
        keys[i] = PyUnicode_InternFromString(names[i]);
        if (!keys[i]) return false;
    }
    return true;
}

inline int find_key(PyObject* const* keys, int n, PyObject* key) {
    for (int i = 0; i < n; ++i)
        if (key == keys[i]) return i;
    for (int i = 0; i < n; ++i) {
        int eq = PyUnicode_Compare(key, keys[i]);
        if (eq == 0) return i;
        if (eq == -1 && PyErr_Occurred()) PyErr_Clear();
    }
    return -1;
}

// The tuple of *args and the dict of **kwargs made for one call.
struct Extras {
    PyObject* star = nullptr;
    PyObject* kw = nullptr;
    ~Extras() {
        Py_XDECREF(star);
        Py_XDECREF(kw);
    }
};

// Fills values[0 .. s.nvalues()) with borrowed references (the *args tuple and **kwargs dict are
// owned by `extra`); false with a TypeError set on failure.  The parameter names are interned
// (when the function is made).
inline bool parse(const Signature& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, py::handle* values,
                  Extras& extra) {
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (s.nparams == 0 && s.plain() && (nargs || nkw)) {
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
    if ((nargs > s.nparams && !s.varargs) || (nkw == 0 && nargs < s.required)) {
        count_error(s, nargs);
        return false;
    }
    const int npos = static_cast<int>(nargs < s.nparams ? nargs : s.nparams);
    for (int i = 0; i < npos; ++i) values[i] = args[i];
    for (int i = npos; i < s.nparams; ++i) values[i] = s.defaults[i];  // nullptr: required
    if (s.varargs) {
        extra.star = PyTuple_New(nargs - npos);
        if (!extra.star) return false;
        for (Py_ssize_t i = npos; i < nargs; ++i) {
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(extra.star, i - npos, args[i]);
        }
        values[s.star_at()] = extra.star;
    }
    for (int j = 0; j < s.nkwonly; ++j) values[s.kwonly_at() + j] = s.kwdefaults[j];
    if (s.varkw) {
        extra.kw = PyDict_New();
        if (!extra.kw) return false;
        values[s.varkw_at()] = extra.kw;
    }

    if (nkw > 0) {
        // The positional parameters from here on may be given by name.
        const int by_name = npos > s.nposonly ? npos : s.nposonly;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            const int at = find_key(s.keys, s.nparams, PyTuple_GET_ITEM(kwnames, k));
            if (at >= by_name) values[at] = args[nargs + k];
        }
        // The first required positional parameter still missing is a count error.
        for (int i = npos; i < s.required; ++i)
            if (!values[i]) {
                count_error(s, i);
                return false;
            }
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            const int at = find_key(s.keys, s.nparams, key);
            if (at >= by_name) continue;  // taken above
            if (at >= s.nposonly && at < npos) {
                PyErr_Format(PyExc_TypeError, "%.200s() got multiple values for keyword argument '%U'", s.name, key);
                return false;
            }
            const int kw_at = find_key(s.kwkeys, s.nkwonly, key);
            if (kw_at >= 0) {
                values[s.kwonly_at() + kw_at] = args[nargs + k];
            } else if (s.varkw) {
                if (PyDict_SetItem(extra.kw, key, args[nargs + k]) < 0) return false;
            } else if (at >= 0) {
                PyErr_Format(PyExc_TypeError,
                             "%.200s() got some positional-only arguments passed as keyword arguments: '%U'", s.name,
                             key);
                return false;
            } else {
                PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%U'", s.name, key);
                return false;
            }
        }
    }
    for (int j = 0; j < s.nkwonly; ++j)
        if (!values[s.kwonly_at() + j]) {
            PyErr_Format(PyExc_TypeError, "%.200s() missing 1 required keyword-only argument: '%s'", s.name,
                         s.kwonly[j]);
            return false;
        }
    return true;
}

using Body = py::object (*)(const py::handle*);
using Entry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);  // METH_FASTCALL | METH_KEYWORDS

inline PyObject* call(const Signature& s, Body body, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    py::handle values[Signature::kMaxValues];
    Extras extra;
    if (!parse(s, args, nargs, kwnames, values, extra)) return nullptr;
    return translated([&]() -> PyObject* { return body(values).release().ptr(); }, static_cast<PyObject*>(nullptr));
}

template <Signature& S, Body F>
PyObject* trampoline(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(S, F, args, nargs, kwnames);
}

// A new function object for `s`, whose C entry point is `entry`, bound to module `m`.
inline py::object new_function(Signature& s, Entry entry, py::module_& m, const char* doc) {
    s.def.ml_name = s.name;
    s.def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(entry));
    s.def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    s.def.ml_doc = s.docstring(doc);
    if (!intern_all(s.params, s.nparams, s.keys) || !intern_all(s.kwonly, s.nkwonly, s.kwkeys))
        throw py::error_already_set();
    py::object modname = m.attr("__name__");
    PyObject* fn = PyCFunction_NewEx(&s.def, m.ptr(), modname.ptr());
    if (!fn) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(fn);
}

// ------------------------------------------------------------------ lambdas as bodies

template <class T>
T value_as(py::handle h) {
    if constexpr (std::is_base_of_v<py::handle, T>)
        return py::reinterpret_borrow<T>(h);
    else
        return h.cast<T>();
}

template <class R>
py::object result_of(R&& r) {
    if constexpr (std::is_base_of_v<py::object, std::decay_t<R>>)
        return std::forward<R>(r);
    else
        return py::cast(std::forward<R>(r));
}

template <class L, class R, class... A, std::size_t... I>
py::object invoke(L& f, const py::handle* v, R (*)(A...), std::index_sequence<I...>) {
    if constexpr (std::is_void_v<R>) {
        f(value_as<std::decay_t<A>>(v[I])...);
        return py::none();
    } else {
        return result_of(f(value_as<std::decay_t<A>>(v[I])...));
    }
}

template <class L>
struct Lambda {
    using Call = typename recursion_detail::call_signature<decltype(&L::operator())>::type;
    static inline Signature* sig = nullptr;
    static inline L* fn = nullptr;

    template <class R, class... A>
    static constexpr std::size_t arity(R (*)(A...)) {
        return sizeof...(A);
    }
    static constexpr std::size_t kArity = arity(static_cast<Call*>(nullptr));

    static py::object body(const py::handle* v) {
        return invoke(*fn, v, static_cast<Call*>(nullptr), std::make_index_sequence<kArity>());
    }
    static PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return call(*sig, &body, args, nargs, kwnames);
    }
};

}  // namespace fastcall_detail

// A new function object for S and F, bound to module `m` (self and __module__), not yet stored in
// the module: for class namespaces (wrap with as_method / staticmethod) and aliases.
template <Signature& S, py::object (*F)(const py::handle*)>
py::object make_function(py::module_& m, const char* doc = nullptr) {
    return fastcall_detail::new_function(S, &fastcall_detail::trampoline<S, F>, m, doc);
}

// make_function, stored in the module under the function's name.
template <Signature& S, py::object (*F)(const py::handle*)>
py::object add_function(py::module_& m, const char* doc = nullptr) {
    py::object fn = make_function<S, F>(m, doc);
    m.attr(S.name) = fn;
    return fn;
}

// A function `name(params)` whose body is the lambda `f`, taking one argument per parameter
// (py::object and its kinds as they are, other types converted with pybind11's casters).
template <class L>
py::object make_function(py::module_& m, const char* name, const char* params, L&& f, const char* doc = nullptr) {
    using Fn = std::decay_t<L>;
    using Slot = fastcall_detail::Lambda<Fn>;
    static_assert(std::is_class_v<Fn>, "pass a lambda: its type keys the function's signature");
    if (Slot::fn) throw std::logic_error(std::string(name) + ": the same lambda made into a second function");
    auto* sig = new Signature(name, params);  // both kept for the life of the process
    if (static_cast<std::size_t>(sig->nvalues()) != Slot::kArity)
        throw std::logic_error(std::string(name) + ": the lambda's arguments do not match (" + params + ")");
    Slot::sig = sig;
    Slot::fn = new Fn(std::forward<L>(f));
    return fastcall_detail::new_function(*sig, &Slot::entry, m, doc);
}

// A named C++ function as a body: add_function(m, "scale", "df, to=1", Pointer<&scale_kernel>{}, doc).
template <auto F>
struct Pointer;
template <class R, class... A, R (*F)(A...)>
struct Pointer<F> {
    R operator()(A... a) const { return F(std::forward<A>(a)...); }
};

template <class L>
py::object add_function(py::module_& m, const char* name, const char* params, L&& f, const char* doc = nullptr) {
    py::object fn = make_function(m, name, params, std::forward<L>(f), doc);
    m.attr(name) = fn;
    return fn;
}

}  // namespace zorbel
