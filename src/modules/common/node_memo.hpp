// What a factor node derives from its operands (its expr, its joined dependencies), kept per node.
//
// Factor objects never change after construction, so a value a node derives from its operands
// holds for the node's life.  Keeping it gives every reader the same object: a node that an
// expression reaches along many paths (`f = f + f`, nested) contributes one expr tuple, shared by
// all its parents, so that the walks over an expression (the engine's, get_leaves, use_dma) can
// visit each distinct node once, and the derivation itself runs once per node instead of once per
// path.
//
//   NodeMemo& memo = NodeMemo::make();           // one per derived value, for the module's life
//   return memo.get(self, [&] { return build_expr(self); });
//
// Entries are keyed by the node's identity (no __hash__ or __eq__ is called) and dropped when the
// node is collected (a weak reference's callback); a node that takes no weak references simply
// derives its value at every read.  The memo never holds the node itself, only what it derived.
#pragma once

#include <pybind11/pybind11.h>

#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace zorbel {
namespace py = pybind11;

class NodeMemo {
public:
    // A memo kept for the life of the process (a module's statics outlive the interpreter).
    static NodeMemo& make() { return *new NodeMemo(); }

    template <class Derive>
    py::object get(py::handle node, Derive&& derive) {
        auto it = by_node_.find(node.ptr());
        if (it != by_node_.end()) return it->second.value;
        py::object value = derive();
        store(node, value);
        return value;
    }

    NodeMemo(const NodeMemo&) = delete;
    NodeMemo& operator=(const NodeMemo&) = delete;

private:
    struct Entry {
        py::object ref;    // the weak reference whose callback forgets the entry
        py::object value;
    };
    std::unordered_map<PyObject*, Entry> by_node_;
    std::unordered_map<PyObject*, PyObject*> node_of_ref_;
    py::object forget_;  // the callback, bound to this memo

    NodeMemo() {
        static PyMethodDef def = {"forget", reinterpret_cast<PyCFunction>(&NodeMemo::forget_entry), METH_O, nullptr};
        py::object self = py::reinterpret_steal<py::object>(PyCapsule_New(this, nullptr, nullptr));
        if (!self) throw py::error_already_set();
        forget_ = py::reinterpret_steal<py::object>(PyCFunction_New(&def, self.ptr()));
        if (!forget_) throw py::error_already_set();
    }

    void store(py::handle node, const py::object& value) {
        if (by_node_.count(node.ptr())) return;  // kept already
        PyObject* ref = PyWeakref_NewRef(node.ptr(), forget_.ptr());
        if (!ref) {  // a node without weak references: nothing is kept
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            return;
        }
        node_of_ref_[ref] = node.ptr();
        by_node_[node.ptr()] = Entry{py::reinterpret_steal<py::object>(ref), value};
    }

    // The node of `ref` is being collected: its entry goes, and with it the last reference to `ref`
    // (as weakref.WeakValueDictionary's callbacks drop theirs).  What the entry held is released
    // after both tables are updated, since releasing it may collect other nodes.
    void forget(PyObject* ref) {
        auto it = node_of_ref_.find(ref);
        if (it == node_of_ref_.end()) return;
        PyObject* node = it->second;
        node_of_ref_.erase(it);
        auto entry = by_node_.find(node);
        if (entry == by_node_.end()) return;
        Entry gone = std::move(entry->second);
        by_node_.erase(entry);
    }

    static PyObject* forget_entry(PyObject* capsule, PyObject* ref) {
        if (auto* memo = static_cast<NodeMemo*>(PyCapsule_GetPointer(capsule, nullptr))) memo->forget(ref);
        Py_RETURN_NONE;
    }
};

// The members of several lists, each object once (by identity, whatever its __eq__), in the order
// first met: a node's dependencies joined from its operands'.
class DistinctMembers {
public:
    void add_all(py::handle items) {
        for (py::handle item : items)
            if (seen_.insert(item.ptr()).second) out_.append(item);  // out_ keeps each one alive
    }
    py::tuple tuple() const { return py::tuple(out_); }

private:
    std::unordered_set<PyObject*> seen_;
    py::list out_;
};

}  // namespace zorbel
