// zorbel.utils: helpers that walk or reshape expressions and arrays.
//
//   rolling_window(a, n)   the (len(a) - n + 1, n) read-only windowed view of a 1-D array
//   FixShift(node, n)      evaluates as node, reports node.shift + n
//   get_leaves(factor)     every leaf an expression reads, once, in first-seen order
//   use_dma(factor)        whether the expression runs the dynamic moving average kernels
//   is_cross_sectional(x)  whether x is a cross-sectional factor
#include "common/factor.hpp"

#include <functional>
#include <string>
#include <unordered_set>

namespace zorbel {
namespace {

py::handle sliding_window_view;

// Lazily imported node classes of other modules; a module that is not built yet simply has no
// such nodes to find.
py::object optional_class(const char* module, const char* name) {
    try {
        return py::module_::import(module).attr(name);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError)) return py::none();
        throw;
    }
}

bool is_instance_opt(py::handle obj, const py::object& cls) { return !cls.is_none() && isinstance_of(obj, cls); }

// Walks an expression: the expr tree of `factor`, descending into the sub-factors of
// cross-sectional factors and the wrapped factor of fixed factors, which the engine computes in
// the same run.  `visit_leaf` sees each leaf, `visit_func` each ExprCall's function.  Every
// distinct object (by identity) is visited once: a node shared by many parents contributes one
// expr tuple (common/node_memo.hpp), so a walk costs the expression's nodes, not its paths.
struct Walker {
    py::object cross_sectional = optional_class("zorbel.cross_sectional", "CrossSectionalFactor");
    py::object fixed = optional_class("zorbel.fix", "FixedFactor");
    std::function<bool(py::handle)> visit_leaf;  // return true to stop the walk
    std::function<bool(py::handle)> visit_func;

    bool factor(py::handle f) { return expr(f.attr("expr")); }

    bool expr(py::handle e) {
        RecursionGuard guard;  // deep or cyclic expressions raise RecursionError
        if (walked_.count(e.ptr())) return false;  // walked already, and nothing stopped the walk there
        bool stop = false;
        if (isinstance_of(e, InterfaceTypes::get().LeafFactor)) {
            stop = visit_leaf && visit_leaf(e);
        } else if (is_instance_opt(e, cross_sectional)) {
            for (auto sub : e.attr("sub_factors"))
                if ((stop = factor(sub))) break;
        } else if (is_instance_opt(e, fixed)) {
            stop = factor(e.attr("factor"));
        } else if (py::isinstance<py::tuple>(e) && py::len(e) == 2) {
            py::tuple call = py::reinterpret_borrow<py::tuple>(e);
            stop = visit_func && visit_func(call[0]);
            py::object args = call[1];
            if (!stop && py::isinstance<py::tuple>(args))
                for (auto a : args)
                    if ((stop = expr(a))) break;
        } else {
            return false;  // a number or any other object: nothing below it
        }
        // Marked once its walk has finished: an object met again while it is being walked (a cycle)
        // is walked again, until the recursion limit says so.
        walked_.insert(e.ptr());
        held_.append(e);
        return stop;
    }

private:
    std::unordered_set<PyObject*> walked_;
    py::list held_;  // every walked object, alive until the walk ends (no address is reused meanwhile)
};

py::list get_leaves(py::object factor) {
    py::dict seen;  // leaves hash and compare by name (a plain bool); a dict keeps first-seen order
    Walker w;
    w.visit_leaf = [&](py::handle leaf) {
        if (!seen.contains(leaf)) seen[leaf] = py::none();
        return false;
    };
    w.factor(factor);
    py::list out;
    for (auto item : seen) out.append(item.first);
    return out;
}

bool use_dma(py::object factor) {
    Walker w;
    w.visit_func = [](py::handle func) {
        py::object name = py::getattr(func, "__name__", py::none());
        if (name.is_none()) return false;
        std::string n = py::str(name);
        return n == "dma" || n == "dma_array";
    };
    return w.factor(factor);
}

}  // namespace
}  // namespace zorbel

PYBIND11_MODULE(utils, m) {
    using namespace zorbel;
    py::options options;
    options.disable_function_signatures();
    sliding_window_view = keep(py::module_::import("numpy.lib.stride_tricks").attr("sliding_window_view"));
    InterfaceTypes& t = InterfaceTypes::get();

    add_function(m, "rolling_window", "a, n", [](py::object a, py::object n) {
        if (!PyIndex_Check(n.ptr()))
            throw py::type_error("rolling_window: window must be an integer, got " + type_name(n) + " " +
                                 short_label(n));
        const Py_ssize_t size = PyNumber_AsSsize_t(n.ptr(), nullptr);  // saturates
        if (size == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (size < 1)
            throw py::value_error(
                py::str("rolling_window: window must be at least 1, got {}").format(short_text(n)).cast<std::string>());
        if (size == PY_SSIZE_T_MAX)
            throw py::value_error(py::str("rolling_window: window {} is larger than any series")
                                      .format(short_text(n))
                                      .cast<std::string>());
        return sliding_window_view(a, size);
    }, "Read-only view of the windows of a 1-D array: row i is a[i:i + n], len(a) - n + 1 rows.");

    ClassBuilder b(m, "FixShift", bases_of(t.AbstractFactor),
                   "A factor that evaluates exactly as ``node`` and reports ``node.shift + n``: for\n"
                   "kernels that return ``n`` values fewer than their inputs.");
    b.read_only_attributes();
    b.init("self, node, n", [](py::object self, py::object node, py::object n) {
        self.attr("_factor") = node;
        self.attr("_n") = n;
    });
    b.property("expr", [](py::object self) { return self.attr("_factor").attr("expr"); });
    b.property("shift", [](py::object self) { return self.attr("_factor").attr("shift") + self.attr("_n"); });
    b.property("dependencies", [](py::object self) { return self.attr("_factor").attr("dependencies"); });
    b.method("__repr__", [](py::object self) { return py::repr(self.attr("_factor")); });
    b.finish();

    add_function(m, "get_leaves", "factor", Pointer<&get_leaves>{},
                 "The leaves the expression reads, each once, in first-seen order.");
    add_function(m, "use_dma", "factor", Pointer<&use_dma>{},
                 "Whether the expression uses the dynamic moving average (dma, dma_array).");
    add_function(m, "is_cross_sectional", "x", [](py::object x) {
        py::object cls = optional_class("zorbel.cross_sectional", "CrossSectionalFactor");
        return is_instance_opt(x, cls);
    }, "Whether x is a cross-sectional factor.");
}
