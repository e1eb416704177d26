// zorbel.exception: the package's exception classes.  Each is constructed with one message.
#include "common/pyclass.hpp"

PYBIND11_MODULE(exception, m) {
    namespace py = pybind11;
    // Creates the class zorbel.exception.<name> on `base`, which may be one class or a tuple of
    // classes, and adds it to the module under the short name. A NULL from the C API is turned
    // into the pending Python error.
    auto make = [&](const char* name, PyObject* base, const char* doc) {
        std::string qualified = std::string("zorbel.exception.") + name;
        PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base, nullptr);
        if (!cls) throw py::error_already_set();
        m.add_object(name, py::handle(cls));
        return cls;
    };
    PyObject* user = make("ZorbelUserException", PyExc_Exception,
                          "The request, or the data it needs, cannot be served.");
    make("ZorbelDataUnavailable", user, "Data missing for a factor.");
    // InvalidArgument derives from both ZorbelUserException and ValueError, so either `except`
    // clause catches it. The packed tuple is only needed while the class is created, so it is
    // released just after.
    PyObject* bases = PyTuple_Pack(2, user, PyExc_ValueError);
    make("InvalidArgument", bases, "A bad option value.");
    Py_DECREF(bases);
    m.attr("__all__") = py::make_tuple("ZorbelUserException", "ZorbelDataUnavailable", "InvalidArgument");
}
