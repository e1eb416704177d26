// Building ordinary Python classes from C++.
//
// Every factor class of the package is a real Python class made at module init with
// type(name, bases, namespace); the namespace holds compiled functions.  Instance state lives in
// the instance __dict__ (`_func`, `_factor`, `name`, ...), so Python subclasses may skip the base
// __init__, isinstance works across separately compiled modules, and pickle/copy behave as for
// classes written in Python.  See docs/architecture.md for why this pattern and not pybind11's
// class_.
//
// Methods and __init__ are plain CPython functions (common/fastcall.hpp) whose parameter list is
// written once, as in a def in a class body; the class shows __init__'s parameters (without self)
// as its own signature to inspect and help().  Once the class exists, its own methods (and static
// methods) are made to know it, so that they are named "Class.method" as a function defined in a
// class body is: in reprs of bound methods, and for pickle, which finds one as getattr(Class, name).
//
//   ClassBuilder b(m, "FixedFactor", bases_of(interface.attr("AbstractFactor")), doc);
//   b.init("self, factor, order_book_id", [](py::object self, py::object factor, py::object id) {...});
//   b.method("__repr__", [](py::object self) {...});
//   b.method("__eq__", "self, other", [](py::object self, py::object other) {...});
//   b.property("shift", [](py::object self) {...});
//   b.read_only_attributes();             // what the constructor sets cannot change afterwards
//   py::object cls = b.finish();          // also bound as m.FixedFactor
#pragma once

#include "common/fastcall.hpp"
#include "common/label.hpp"
#include "common/recursion.hpp"

#include <pybind11/pybind11.h>

#include <cstring>
#include <new>
#include <string>
#include <utility>

namespace zorbel {
namespace py = pybind11;

// A module-lifetime reference: never released, so it is safe to keep in a static (a static
// py::object would be destroyed after the interpreter has finalised).
inline py::handle keep(py::object o) { return o.release(); }

// An interned attribute name, made once: obj.attr(interned("shift")) skips building the string on
// every call of a hot path.  Use with a string literal.
inline py::handle interned(const char* literal) {
    return py::handle(PyUnicode_InternFromString(literal));  // leaked on purpose
}

inline py::handle builtins_attr(const char* name) {
    return keep(py::module_::import("builtins").attr(name));
}

// A builtin function is not a descriptor; wrapped as an instance method it binds `self` like a
// function defined in a class body.
inline py::object as_method(py::handle f) {
    return py::reinterpret_steal<py::object>(PyInstanceMethod_New(f.ptr()));
}

// A read-only property whose getter is compiled: assigning raises the usual AttributeError.  The
// getter is guarded (common/recursion.hpp): a factor's properties recurse through its operands.
template <class Getter>
py::object readonly_property(const char* name, Getter&& getter, const char* doc = "") {
    static py::handle property_type = builtins_attr("property");
    py::cpp_function fget(guarded(std::forward<Getter>(getter)), py::name(name));
    return property_type(fget, py::none(), py::none(), py::str(doc));
}

inline py::tuple bases_of(py::handle base) { return py::make_tuple(py::reinterpret_borrow<py::object>(base)); }

// The signature a class shows to inspect and help(): its __init__'s parameters without self.
// CPython takes a class's own signature from the start of its C-level docstring ("Name(...)\n--\n\n",
// the form builtin classes use); a class made by type() reads __doc__ from its namespace, so the
// docstring users see stays the one given.
inline void set_class_signature(py::handle cls, py::handle init) {
    PyObject* f = init.ptr();
    if (PyInstanceMethod_Check(f)) f = PyInstanceMethod_GET_FUNCTION(f);
    if (!PyCFunction_Check(f)) return;
    py::object text = py::getattr(f, "__text_signature__", py::none());
    if (!py::isinstance<py::str>(text)) return;
    std::string params = text.cast<std::string>();  // "(self, factor, n)"
    if (params.compare(0, 5, "(self") != 0) return;
    params = params.substr(5);
    if (params.compare(0, 2, ", ") == 0) params = params.substr(2);
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    py::object doc = py::getattr(cls, "__doc__", py::none());
    const std::string own = std::string(type->tp_name) + "(" + params + "\n--\n\n" +
                            (py::isinstance<py::str>(doc) ? doc.cast<std::string>() : std::string());
    char* kept = static_cast<char*>(PyObject_Malloc(own.size() + 1));  // the type frees it
    if (!kept) throw std::bad_alloc();
    std::memcpy(kept, own.c_str(), own.size() + 1);
    PyObject_Free(const_cast<char*>(type->tp_doc));
    type->tp_doc = kept;
    PyType_Modified(type);
}

namespace pyclass_detail {

// A method of a class made here is a builtin function whose self is its class, the one thing from
// which CPython names a builtin "Class.method" (__qualname__) and pickles it as getattr(Class,
// name) (__reduce__).  Its type, a subtype of the builtin function type of the same layout, changes
// two things only: __self__ is the defining module, as for the module's functions (help() would
// read a class as self as a class method), and the repr names the qualified name.
inline PyObject* method_self(PyObject* f, void*) {
    PyObject* module = PyImport_GetModule(reinterpret_cast<PyCFunctionObject*>(f)->m_module);
    if (module || PyErr_Occurred()) return module;
    Py_RETURN_NONE;
}

inline PyObject* method_repr(PyObject* f) {
    PyObject* qualname = PyObject_GetAttrString(f, "__qualname__");
    if (!qualname) return nullptr;
    PyObject* r = PyUnicode_FromFormat("<built-in function %U>", qualname);
    Py_DECREF(qualname);
    return r;
}

inline PyTypeObject* method_type() {
    static PyGetSetDef getset[] = {{"__self__", method_self, nullptr, nullptr, nullptr},
                                   {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
    if (!type.tp_name) {
        type.tp_name = "builtin_function_or_method";
        type.tp_basicsize = PyCFunction_Type.tp_basicsize;
        type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
        type.tp_base = &PyCFunction_Type;
        type.tp_dealloc = PyCFunction_Type.tp_dealloc;
        type.tp_traverse = PyCFunction_Type.tp_traverse;
        type.tp_vectorcall_offset = PyCFunction_Type.tp_vectorcall_offset;
        type.tp_call = PyVectorcall_Call;
        type.tp_repr = method_repr;
        type.tp_getset = getset;
        // Ready puts __doc__ = None in the type's dict, which would hide the base's __doc__ of
        // each function: its docstring.
        if (PyType_Ready(&type) < 0 || PyDict_DelItemString(type.tp_dict, "__doc__") < 0) {
            type.tp_name = nullptr;
            throw py::error_already_set();
        }
        PyType_Modified(&type);
    }
    return &type;
}

// Gives `cls` as self to the function a namespace entry holds (a method or a static method) when
// it was made for module `module` under the entry's name; other callables are left as they are (a
// module function placed in a class keeps its own name, as in a class body).
inline void adopt(py::handle cls, py::handle module, const std::string& name, py::handle entry) {
    py::object f = py::reinterpret_borrow<py::object>(entry);
    if (PyInstanceMethod_Check(entry.ptr()))
        f = py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(entry.ptr()));
    else if (Py_IS_TYPE(entry.ptr(), &PyStaticMethod_Type))
        f = entry.attr("__func__");
    if (!Py_IS_TYPE(f.ptr(), &PyCFunction_Type)) return;
    auto* fn = reinterpret_cast<PyCFunctionObject*>(f.ptr());
    if (fn->m_self != module.ptr() || name != fn->m_ml->ml_name) return;
    PyTypeObject* type = method_type();
    Py_INCREF(cls.ptr());
    PyObject* was = fn->m_self;
    fn->m_self = cls.ptr();
    Py_DECREF(was);
    Py_SET_TYPE(f.ptr(), type);
}

// __setattr__ and __delattr__ of a class whose instances are values: on an instance of the class
// itself, an attribute already set (by the constructor) can be neither rebound nor removed, so that
// what defines a node cannot change after its expr, shift and dependencies have been read.  New
// attributes may be set, and a subclass's instances (users' classes, which may skip the base
// __init__ and set their own attributes) are left to the subclass.  Pickle and copy fill a new
// instance's __dict__ directly.  Method descriptors of the class, as a builtin type's methods are:
// Python's attribute slot calls them without binding a method object.
inline PyObject* set_unless_read_only(PyObject* self, PyTypeObject* cls, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames, bool removing) {
    const Py_ssize_t expected = removing ? 1 : 2;
    if (nargs != expected || (kwnames && PyTuple_GET_SIZE(kwnames))) {
        PyErr_Format(PyExc_TypeError, "expected %zd positional arguments, got %zd", expected, nargs);
        return nullptr;
    }
    PyObject* name = args[0];
    if (Py_TYPE(self) == cls && PyUnicode_Check(name)) {
        PyObject* dict = PyObject_GenericGetDict(self, nullptr);
        if (!dict) return nullptr;
        const int set = PyDict_Contains(dict, name);
        Py_DECREF(dict);
        if (set < 0) return nullptr;
        if (set) {
            PyErr_Format(PyExc_AttributeError,
                         "'%s' object attribute '%U' is read-only: a factor is a value, build a new one instead",
                         cls->tp_name, name);
            return nullptr;
        }
    }
    if (PyObject_GenericSetAttr(self, name, removing ? nullptr : args[1]) < 0) return nullptr;
    Py_RETURN_NONE;
}

inline PyObject* read_only_setattr(PyObject* self, PyTypeObject* cls, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
    return set_unless_read_only(self, cls, args, nargs, kwnames, false);
}

inline PyObject* read_only_delattr(PyObject* self, PyTypeObject* cls, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
    return set_unless_read_only(self, cls, args, nargs, kwnames, true);
}

inline void make_read_only(py::handle cls) {
    static PyMethodDef defs[] = {
        {"__setattr__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&read_only_setattr)),
         METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
         "__setattr__($self, name, value, /)\n--\n\nImplement setattr(self, name, value)."},
        {"__delattr__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&read_only_delattr)),
         METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
         "__delattr__($self, name, /)\n--\n\nImplement delattr(self, name)."}};
    for (PyMethodDef& def : defs) {
        py::object f = py::reinterpret_steal<py::object>(
            PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &def));
        if (!f || PyObject_SetAttrString(cls.ptr(), def.ml_name, f.ptr()) < 0) throw py::error_already_set();
    }
}

}  // namespace pyclass_detail

class ClassBuilder {
public:
    ClassBuilder(py::module_ module, const char* name, py::tuple bases, const char* doc = nullptr)
        : module_(std::move(module)), name_(name), bases_(std::move(bases)) {
        ns_["__module__"] = module_.attr("__name__");
        ns_["__qualname__"] = py::str(name);
        ns_["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
    }

    // __init__ with its parameter list, `self` first.
    template <class F>
    ClassBuilder& init(const char* params, F&& f) {
        ns_["__init__"] = as_method(make_function(module_, "__init__", params, std::forward<F>(f)));
        return *this;
    }

    // Methods are guarded like properties: __repr__ recurses through the operands.
    template <class F>
    ClassBuilder& method(const char* name, const char* params, F&& f) {
        ns_[name] = as_method(make_function(module_, name, params, guarded(std::forward<F>(f))));
        return *this;
    }

    // A method of `self` alone.  A `__repr__` prints "..." past the budget of a short label
    // (common/label.hpp), so that a message names a node in a few dozen nodes.
    template <class F>
    ClassBuilder& method(const char* name, F&& f) {
        if (std::strcmp(name, "__repr__") == 0) return method(name, "self", bounded_repr(std::forward<F>(f)));
        return method(name, "self", std::forward<F>(f));
    }

    template <class Getter>
    ClassBuilder& property(const char* name, Getter&& getter, const char* doc = "") {
        ns_[name] = readonly_property(name, std::forward<Getter>(getter), doc);
        return *this;
    }

    ClassBuilder& attr(const char* name, py::object value) {
        ns_[name] = std::move(value);
        return *this;
    }

    // The class's instances are values: what the constructor set is read-only on them
    // (pyclass_detail::set_unless_read_only).
    ClassBuilder& read_only_attributes() {
        read_only_ = true;
        return *this;
    }

    // Creates the class with type(name, bases, namespace), binds it in the module and returns it.
    py::object finish() {
        py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
            py::str(name_), bases_, ns_);
        if (ns_.contains("__init__")) set_class_signature(cls, ns_["__init__"]);
        for (auto item : ns_)
            if (py::isinstance<py::str>(item.first))
                pyclass_detail::adopt(cls, module_, item.first.cast<std::string>(), item.second);
        if (read_only_) pyclass_detail::make_read_only(cls);
        module_.attr(name_.c_str()) = cls;
        return cls;
    }

private:
    py::module_ module_;
    std::string name_;
    py::tuple bases_;
    py::dict ns_;
    bool read_only_ = false;
};

// Bare `assert cond` of the factor constructors: AssertionError without a message, raised whether or
// not Python runs with -O.
inline void bare_assert(bool cond) {
    if (!cond) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
}

// A name of a module's namespace (`globals`: the module's __dict__), looked up when it is used, as
// a function body reads its globals: NameError when it is missing.
inline py::object module_global(py::handle globals, const char* name) {
    PyObject* v = PyDict_GetItemString(globals.ptr(), name);  // borrowed
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

// `from module import name` at call time: the module's import error, or ImportError "cannot
// import name ..." when the module lacks the name.
inline py::object import_from(const char* module, const char* name) {
    py::object m = py::module_::import(module);
    PyObject* v = PyObject_GetAttrString(m.ptr(), name);
    if (!v) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        }
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(v);
}

// Instance attribute access through the instance __dict__ (what a class body's self.x does).
inline py::object get(py::handle self, const char* attr) { return self.attr(attr); }

}  // namespace zorbel
