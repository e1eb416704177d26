// Short labels: how an error or a warning names a factor.
//
// A factor's printed form writes the expression out in full, each shared node at every place it
// is used, so it may be as long as 2 ** depth operands (`f = f + f` nested 25 times prints 33
// million leaves).  A message names a factor by `short_label(obj)` instead: the printed form cut
// short, at most kLabelChars characters.  While a label is made, the compiled printed forms of the
// factor classes (ClassBuilder wraps every `__repr__` with `bounded_repr`) print an operand deeper
// than kLabelDepth, or beyond the first kLabelNodes nodes, as "...", so that a label costs a few
// dozen nodes whatever the expression: "add(add(add(add(..., ...), ...), ...), ...)".  The label
// prints the built-in containers (tuple, list, set, dict) itself, each one node of the same
// budget, so that a tuple of factors, or tuples nested in tuples, cost as little.  Printing a
// factor (repr, str) is unchanged.
//
// Every text made here for a message (`short_label`, `short_text`, `shown_path`) is
// cut short and holds no character that is not printable: those are escaped as repr escapes them,
// so that a caller's value holding an escape sequence or a newline prints as "\x1b[2J\n".
//
// The budget of the label being made lives in the calling thread's state dictionary, so the
// classes of every extension module (each compiled apart) see the same one.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <type_traits>
#include <utility>

namespace zorbel {
namespace py = pybind11;

constexpr int kLabelDepth = 6;
constexpr int kLabelNodes = 24;
constexpr Py_ssize_t kLabelChars = 200;

namespace label_detail {

struct Budget {
    int depth = 0;  // compiled printed forms open
    int nodes = 0;  // compiled printed forms begun
};

constexpr const char* kCapsule = "zorbel.label_budget";

inline PyObject* key() {
    static PyObject* k = PyUnicode_InternFromString(kCapsule);  // kept for the process
    return k;
}

// The budget of the label this thread is making, or nullptr.
inline Budget* current() {
    PyObject* dict = PyThreadState_GetDict();
    if (!dict) return nullptr;
    PyObject* capsule = PyDict_GetItemWithError(dict, key());
    if (!capsule) {
        PyErr_Clear();
        return nullptr;
    }
    return static_cast<Budget*>(PyCapsule_GetPointer(capsule, kCapsule));
}

// One compiled printed form: counts against the budget while a label is made; `elided()` when it
// is to print as "..." instead.
class Scope {
public:
    Scope() : budget_(current()) {
        if (!budget_) return;
        if (budget_->depth >= kLabelDepth || budget_->nodes >= kLabelNodes) {
            elided_ = true;
            budget_ = nullptr;
            return;
        }
        ++budget_->depth;
        ++budget_->nodes;
    }
    ~Scope() {
        if (budget_) --budget_->depth;
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    bool elided() const { return elided_; }

private:
    Budget* budget_;
    bool elided_ = false;
};

// Makes a label on this thread for its lifetime (a label made inside another has its own budget).
class Labelling {
public:
    Labelling() {
        dict_ = PyThreadState_GetDict();
        if (!dict_) return;
        previous_ = PyDict_GetItemWithError(dict_, key());
        if (!previous_ && PyErr_Occurred()) PyErr_Clear();
        Py_XINCREF(previous_);
        PyObject* capsule = PyCapsule_New(&budget_, kCapsule, nullptr);
        if (!capsule || PyDict_SetItem(dict_, key(), capsule) < 0) {
            Py_XDECREF(capsule);
            PyErr_Clear();
            dict_ = nullptr;
            return;
        }
        Py_DECREF(capsule);
    }
    ~Labelling() {
        if (!dict_) {
            Py_XDECREF(previous_);
            return;
        }
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        if (previous_) PyDict_SetItem(dict_, key(), previous_);
        else PyDict_DelItem(dict_, key());
        PyErr_Clear();
        PyErr_Restore(type, value, trace);
        Py_XDECREF(previous_);
    }
    Labelling(const Labelling&) = delete;
    Labelling& operator=(const Labelling&) = delete;
    bool active() const { return dict_ != nullptr; }

private:
    Budget budget_;
    PyObject* dict_ = nullptr;
    PyObject* previous_ = nullptr;
};

}  // namespace label_detail

// A compiled `__repr__` (a function of self) that prints "..." past a label's budget.
template <class F>
auto bounded_repr(F f) {
    return [f = std::move(f)](py::object self) -> py::object {
        label_detail::Scope scope;
        if (scope.elided()) return py::str("...");
        using R = decltype(f(self));
        if constexpr (std::is_void_v<R>) {
            f(self);
            return py::none();
        } else if constexpr (std::is_base_of_v<py::handle, std::decay_t<R>>) {
            return py::object(f(self));
        } else {
            return py::cast(f(self));
        }
    };
}

namespace label_detail {

// `s` with each character that is not printable (str.isprintable: control characters, line and
// paragraph separators, unassigned code points) written as repr writes it ("\x1b", "\n", "\u2028"):
// an escape sequence printed as it is would act on the terminal, a newline would start a line of
// its own.
inline py::str escaped(const py::str& s) {
    PyObject* o = s.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    const int kind = PyUnicode_KIND(o);
    const void* data = PyUnicode_DATA(o);
    Py_ssize_t first = 0;
    while (first < n && Py_UNICODE_ISPRINTABLE(PyUnicode_READ(kind, data, first))) ++first;
    if (first == n) return s;
    std::u32string out;
    out.reserve(static_cast<std::size_t>(n) + 16);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (i < first || Py_UNICODE_ISPRINTABLE(c)) {
            out.push_back(c);
            continue;
        }
        char code[12];
        if (c == '\t' || c == '\n' || c == '\r')
            std::snprintf(code, sizeof code, "\\%c", c == '\t' ? 't' : c == '\n' ? 'n' : 'r');
        else if (c < 0x100)
            std::snprintf(code, sizeof code, "\\x%02x", static_cast<unsigned>(c));
        else if (c < 0x10000)
            std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
        else
            std::snprintf(code, sizeof code, "\\U%08x", static_cast<unsigned>(c));
        for (const char* p = code; *p; ++p) out.push_back(static_cast<char32_t>(*p));
    }
    PyObject* text = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size()));
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

}  // namespace label_detail

// `text` as a message prints it: its characters that are not printable escaped as repr escapes
// them (`label_detail::escaped`), at most kLabelChars characters: cut short with "..." at the end,
// or with `keep_end` in the middle, so that its end shows too (a file's name at the end of a path).
// Only the characters shown are escaped.
inline std::string clipped(py::handle text, bool keep_end = false) {
    using label_detail::escaped;
    const py::str s = py::str(text);
    const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(s));
    auto part = [&](Py_ssize_t from, Py_ssize_t to) { return py::str(s[py::slice(from, to, 1)]); };
    if (!keep_end) {
        py::str head = escaped(n > kLabelChars ? part(0, kLabelChars) : s);
        if (n <= kLabelChars && static_cast<Py_ssize_t>(py::len(head)) <= kLabelChars) return head.cast<std::string>();
        return py::str(head[py::slice(0, kLabelChars - 3, 1)]).cast<std::string>() + "...";
    }
    if (n <= kLabelChars) {
        py::str whole = escaped(s);
        if (static_cast<Py_ssize_t>(py::len(whole)) <= kLabelChars) return whole.cast<std::string>();
    }
    // A character escapes to the same text wherever it stands: the ends of the escaped text are the
    // escaped ends of the text.
    constexpr Py_ssize_t kHead = (kLabelChars - 3) / 2, kTail = kLabelChars - 3 - kHead;
    py::str head = escaped(part(0, kHead)), tail = escaped(part(std::max<Py_ssize_t>(0, n - kTail), n));
    const auto tail_chars = static_cast<Py_ssize_t>(py::len(tail));
    return py::str(head[py::slice(0, kHead, 1)]).cast<std::string>() + "..." +
           py::str(tail[py::slice(tail_chars - kTail, tail_chars, 1)]).cast<std::string>();
}

namespace label_detail {

// Tuples, lists, sets and dicts of the built-in types themselves are printed by the label (Python's
// own printing of one would print every item of every container in it, each shared one at every
// place it is held: `t = (t, t, t)` nested 20 times is 3 ** 20 items); other objects print
// themselves.
inline bool is_plain_container(PyObject* o) {
    return PyTuple_CheckExact(o) || PyList_CheckExact(o) || PyDict_CheckExact(o) || PySet_CheckExact(o) ||
           PyFrozenSet_CheckExact(o);
}

// Python's guard against a container that holds itself (a list appended to itself prints "[...]").
class ReprGuard {
public:
    explicit ReprGuard(PyObject* o) : o_(o), entered_(Py_ReprEnter(o)) {
        if (entered_ < 0) throw py::error_already_set();
    }
    ~ReprGuard() {
        if (entered_ == 0) Py_ReprLeave(o_);
    }
    ReprGuard(const ReprGuard&) = delete;
    ReprGuard& operator=(const ReprGuard&) = delete;
    bool again() const { return entered_ > 0; }

private:
    PyObject* o_;
    int entered_;
};

// The pieces of a label's text, counted in characters: once past kLabelChars the rest would be cut
// off, so no more items are printed.
struct Pieces {
    py::list parts;
    Py_ssize_t chars = 0;
    void add(py::handle text) {
        parts.append(text);
        chars += PyUnicode_GET_LENGTH(text.ptr());
    }
    void add(const char* text) { add(py::str(text)); }
    bool full() const { return chars > kLabelChars; }
    py::str joined() const { return py::str("").attr("join")(parts); }
};

// A new reference to a text from a C API call (nullptr: its error is raised).
inline py::str steal_str(PyObject* text) {
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

inline py::object steal_object(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

inline py::str labelled_repr(py::handle obj);

// A plain container as repr prints it, each of its items by `labelled_repr`, itself counting as one
// node of the label's budget ("..." past it).
inline py::str container_repr(py::handle obj) {
    PyObject* o = obj.ptr();
    Scope scope;
    if (scope.elided()) return py::str("...");
    const bool tuple = PyTuple_CheckExact(o), list = PyList_CheckExact(o), dict = PyDict_CheckExact(o);
    const bool set = !tuple && !list && !dict, frozen = PyFrozenSet_CheckExact(o);
    ReprGuard guard(o);
    if (guard.again()) {
        if (set) return py::str(frozen ? "frozenset(...)" : "set(...)");
        return py::str(tuple ? "(...)" : list ? "[...]" : "{...}");
    }
    if (set && PySet_GET_SIZE(o) == 0) return py::str(frozen ? "frozenset()" : "set()");
    Pieces out;
    out.add(frozen ? "frozenset({" : tuple ? "(" : list ? "[" : "{");
    Py_ssize_t count = 0;
    auto item = [&](py::handle x) {
        if (count++) out.add(", ");
        out.add(labelled_repr(x));
    };
    if (dict) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (!out.full() && PyDict_Next(o, &pos, &key, &value)) {
            py::object k = py::reinterpret_borrow<py::object>(key), v = py::reinterpret_borrow<py::object>(value);
            item(k);
            out.add(": ");
            out.add(labelled_repr(v));
        }
    } else if (list) {
        for (Py_ssize_t i = 0; !out.full() && i < PyList_GET_SIZE(o); ++i)  // the list may change meanwhile
            item(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(o, i)));
    } else {
        py::object items = tuple ? py::reinterpret_borrow<py::object>(obj) : steal_object(PySequence_List(o));
        for (py::handle x : items) {
            if (out.full()) break;
            item(x);
        }
    }
    if (!out.full()) out.add(tuple && count == 1 ? ",)" : tuple ? ")" : list ? "]" : frozen ? "})" : "}");
    return out.joined();
}

// `repr(obj)` under the label's budget.
inline py::str labelled_repr(py::handle obj) {
    if (is_plain_container(obj.ptr())) return container_repr(obj);
    return steal_str(PyObject_Repr(obj.ptr()));
}

// `print(obj)` (PyObject_Repr or PyObject_Str) made under a label's budget and cut short.  A printed
// form that fails with an Exception gives the object's type instead: a message is being made, and
// its own error comes first.  Anything else (KeyboardInterrupt, SystemExit) goes on.
inline std::string bounded(py::handle obj, PyObject* (*print)(PyObject*)) {
    Labelling labelling;
    py::object text;
    try {
        // Without a budget (no thread state dictionary) Python prints the container, with its own
        // guard against nesting deeper than the stack.
        text = labelling.active() && is_plain_container(obj.ptr()) ? py::object(container_repr(obj))
                                                                   : py::object(steal_str(print(obj.ptr())));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return clipped(py::str("<{} object>").format(py::type::of(obj).attr("__name__")));
    }
    return clipped(text);
}

}  // namespace label_detail

// How a message names `obj`: its printed form cut short (see above).
inline std::string short_label(py::handle obj) { return label_detail::bounded(obj, PyObject_Repr); }

// A value shown in a message as `str.format` shows it ("{}"), cut short the same way: the text of
// a plain value as it is, a factor given where a plain value is meant by a short label.
inline std::string short_text(py::handle obj) { return label_detail::bounded(obj, PyObject_Str); }

// How a message names a file or a folder a caller gave: its repr, cut short in the middle, so that
// both the start of the path and the file's own name at its end show.
inline std::string shown_path(py::handle path) {
    py::object text;
    try {
        text = label_detail::steal_str(PyObject_Repr(path.ptr()));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return short_label(path);
    }
    return clipped(text, true);
}

}  // namespace zorbel
