// The factor protocol as seen from a compiled module: the base classes of zorbel.interface,
// looked up once by Python import (modules never link to each other), and small helpers that
// every node class needs.
#pragma once

#include "common/node_memo.hpp"
#include "common/pyclass.hpp"
#include "common/pyops.hpp"

#include <string>
#include <vector>

namespace zorbel {

struct InterfaceTypes {
    py::handle module;
    py::handle AbstractFactor;
    py::handle LeafFactor;
    py::handle UserDefinedLeafFactor;
    py::handle CombinedFactor;
    py::handle UnaryCombinedFactor;
    py::handle BinaryCombinedFactor;
    py::handle ShiftedFactor;

    // Call from the module init of a module that imports zorbel.interface.
    static InterfaceTypes& get() {
        static InterfaceTypes t = [] {
            InterfaceTypes r;
            py::module_ m = py::module_::import("zorbel.interface");
            r.module = m.inc_ref();
            r.AbstractFactor = keep(m.attr("AbstractFactor"));
            r.LeafFactor = keep(m.attr("LeafFactor"));
            r.UserDefinedLeafFactor = keep(m.attr("UserDefinedLeafFactor"));
            r.CombinedFactor = keep(m.attr("CombinedFactor"));
            r.UnaryCombinedFactor = keep(m.attr("UnaryCombinedFactor"));
            r.BinaryCombinedFactor = keep(m.attr("BinaryCombinedFactor"));
            r.ShiftedFactor = keep(m.attr("ShiftedFactor"));
            return r;
        }();
        return t;
    }
};

inline bool is_factor(py::handle obj) { return isinstance_of(obj, InterfaceTypes::get().AbstractFactor); }

// What an operand contributes to an ExprCall: a factor's expr, anything else as it is.
inline py::object expr_of(py::handle operand) {
    if (is_factor(operand)) return operand.attr("expr");
    return py::reinterpret_borrow<py::object>(operand);
}

// An ExprCall: the pair (func, args) the engine evaluates depth first.
inline py::tuple expr_call(py::handle func, py::tuple args) {
    return py::make_tuple(py::reinterpret_borrow<py::object>(func), std::move(args));
}

inline std::string repr_of(py::handle obj) { return py::repr(obj).cast<std::string>(); }

inline std::string str_of(py::handle obj) { return py::str(obj).cast<std::string>(); }

}  // namespace zorbel
