// zorbel.interface: the factor base classes.
//
// AbstractFactor carries the Python operators that build expression nodes; LeafFactor and
// UserDefinedLeafFactor are the terminal leaves; CombinedFactor, UnaryCombinedFactor and
// BinaryCombinedFactor apply a function to aligned operands; ShiftedFactor drops an operand's
// first values so that every operand of a node ends on the same traded day with equal length.
#include "common/arguments.hpp"
#include "common/node_memo.hpp"
#include "common/pyclass.hpp"

#include <string>
#include <utility>

namespace zorbel {
namespace {

struct State {
    py::handle numbers_Number;
    py::handle numbers_Complex;
    py::handle numbers_Real;
    py::handle numpy_generic;
    py::handle np_divide;
    py::handle np_absolute;
    py::handle np_logical_not;
    py::handle NotImplemented;
    py::handle AbstractFactor;
    py::handle CombinedFactor;
    py::handle UnaryCombinedFactor;
    py::handle BinaryCombinedFactor;
    py::handle ShiftedFactor;
    py::handle shift_func;
};
State S;

// Attribute names read and written on every node build.
const py::handle kAttrshift = interned("shift");
const py::handle kAttrexpr = interned("expr");
const py::handle kAttrdependencies = interned("dependencies");
const py::handle kAttr_func = interned("_func");
const py::handle kAttr_args = interned("_args");
const py::handle kAttr_factor = interned("_factor");
const py::handle kAttr_left = interned("_left");
const py::handle kAttr_right = interned("_right");
const py::handle kAttr_shift = interned("_shift");
const py::handle kAttr_n = interned("_n");

bool isinstance_of(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool is_factor(py::handle obj) { return isinstance_of(obj, S.AbstractFactor); }

py::object expr_of(py::handle operand) {
    if (is_factor(operand)) return operand.attr(kAttrexpr);
    return py::reinterpret_borrow<py::object>(operand);
}

py::tuple expr_call(py::handle func, py::tuple args) {
    return py::make_tuple(py::reinterpret_borrow<py::object>(func), std::move(args));
}

// The name a function prints under.  numpy 2 calls its division `divide`; nodes print it with its
// classic name so that printed expressions do not change with the numpy version.
std::string func_name(py::handle func) {
    if (func.is(S.np_divide)) return "true_divide";
    return py::str(func.attr("__name__")).cast<std::string>();
}

// A plain operand prints as Python prints the number; numpy scalars as the Python number they hold.
std::string operand_repr(py::handle operand) {
    if (isinstance_of(operand, S.numpy_generic)) return py::repr(operand.attr("item")()).cast<std::string>();
    return py::repr(operand).cast<std::string>();
}

std::string call_repr(py::handle func, const py::list& operands) {
    std::string out = func_name(func) + "(";
    for (size_t i = 0; i < operands.size(); ++i) {
        if (i) out += ", ";
        out += operand_repr(operands[i]);
    }
    return out + ")";
}

// Largest shift among the factor operands (0 when there is none), compared as Python compares
// them: a shift is whatever number its node reports (a window of 2.5 or 2**70 makes one), and only
// the kernel that meets such a window refuses it.
py::object max_shift(const py::tuple& operands) {
    py::object best = py::int_(0);
    bool any = false;
    for (auto op : operands) {
        if (!is_factor(op)) continue;
        py::object s = op.attr(kAttrshift);
        if (!any || s > best) best = s;
        any = true;
    }
    return best;
}

// Operands aligned to `shift`: a factor of smaller shift is wrapped to drop its first values.
py::list align(const py::tuple& operands, const py::object& shift) {
    py::list out;
    for (auto op : operands) {
        if (is_factor(op)) {
            py::object s = op.attr(kAttrshift);
            if (s < shift) {
                out.append(py::reinterpret_borrow<py::object>(S.ShiftedFactor)(op, shift - s));
                continue;
            }
        }
        out.append(op);
    }
    return out;
}

// What the nodes derive from their operands, once per node (common/node_memo.hpp): a node reached
// along many paths of an expression gives every parent the same expr tuple, and neither its expr
// nor its joined dependencies are derived again per path.
NodeMemo& g_exprs = NodeMemo::make();
NodeMemo& g_dependencies = NodeMemo::make();

// The operands' dependencies joined, each object once (a node below several operands is computed
// once), in the order first met.
py::list joined_dependencies(py::handle self, const py::list& operands) {
    py::tuple deps = g_dependencies.get(self, [&] {
        DistinctMembers all;
        for (auto op : operands)
            if (is_factor(op)) all.add_all(op.attr(kAttrdependencies));
        return all.tuple();
    });
    return py::list(deps);
}

py::tuple operand_exprs(const py::list& operands) {
    py::tuple t(operands.size());
    for (size_t i = 0; i < operands.size(); ++i) t[i] = expr_of(operands[i]);
    return t;
}

// ---------------------------------------------------------------- operators of AbstractFactor

// A complex number: factor values are real, and numpy would drop the imaginary part when the
// values are laid out.
bool is_complex(py::handle x) {
    if (PyFloat_Check(x.ptr()) || PyLong_Check(x.ptr())) return false;
    if (PyComplex_Check(x.ptr())) return true;
    return isinstance_of(x, S.numbers_Complex) && !isinstance_of(x, S.numbers_Real);
}

bool takes(py::handle other) {
    if (is_factor(other)) return true;
    return isinstance_of(other, S.numbers_Number) && !is_complex(other);
}

// Node operands are factors or real numbers: a complex one is refused when the node is built.
void refuse_complex(const char* node, py::handle operands) {
    for (auto op : operands)
        if (!is_factor(op) && is_complex(op))
            throw py::type_error(std::string(node) + ": complex operand " + short_label(op) +
                                 "; factor values are real numbers");
}

// ... and a bool is no operand (a field's `==` gives one).
void refuse_bools(const char* node, py::handle operands) {
    for (auto op : operands) arguments::refuse_bool(op, node, "an operand");
}

py::object binary_node(py::handle func, py::handle left, py::handle right) {
    return py::reinterpret_borrow<py::object>(S.BinaryCombinedFactor)(func, left, right);
}

struct Op {
    const char* name;      // dunder
    const char* ufunc;     // numpy function
    bool reflected;        // operand order swapped
    const char* who;       // for messages
};

const Op kOps[] = {
    {"__add__", "add", false, "+"},              {"__radd__", "add", true, "+"},
    {"__sub__", "subtract", false, "-"},         {"__rsub__", "subtract", true, "-"},
    {"__mul__", "multiply", false, "*"},         {"__rmul__", "multiply", true, "*"},
    {"__truediv__", "divide", false, "/"},       {"__rtruediv__", "divide", true, "/"},
    {"__pow__", "power", false, "**"},           {"__rpow__", "power", true, "**"},
    {"__lt__", "less", false, "<"},              {"__gt__", "greater", false, ">"},
    {"__le__", "less_equal", false, "<="},       {"__ge__", "greater_equal", false, ">="},
    {"__eq__", "equal", false, "=="},
    {"__and__", "logical_and", false, "&"},      {"__rand__", "logical_and", true, "&"},
    {"__or__", "logical_or", false, "|"},        {"__ror__", "logical_or", true, "|"},
};

constexpr std::size_t kOpCount = sizeof(kOps) / sizeof(kOps[0]);
py::handle g_op_ufuncs[kOpCount];

// One plain function per operator row (the node building hot path).
template <std::size_t I>
Signature op_sig{kOps[I].name, "self, other"};
template <std::size_t I>
py::object op_impl(const py::handle* a) {
    // A bool is a number to Python, but here it most often is a field's `==`: refused, not taken.
    if (arguments::is_bool(a[1])) arguments::bool_refused(a[1], std::string("operator ") + kOps[I].who, "the operand");
    if (!takes(a[1])) return py::reinterpret_borrow<py::object>(S.NotImplemented);
    return kOps[I].reflected ? binary_node(g_op_ufuncs[I], a[1], a[0]) : binary_node(g_op_ufuncs[I], a[0], a[1]);
}
template <std::size_t... I>
void add_operators(ClassBuilder& b, py::module_& m, std::index_sequence<I...>) {
    (b.attr(kOps[I].name, as_method(make_function<op_sig<I>, op_impl<I>>(m))), ...);
}

// A factor has a value per stock and date, known only when the engine computes it: Python's truth
// test of one (`and`, `or`, `not`, `if`, chained comparisons, max(), sorted(), numpy's object loops)
// would answer for the expression object instead, so it is refused.
constexpr const char* kNoTruthValue =
    "The truth value of a factor is ambiguous: a factor has a value for each stock and date, computed "
    "by the engine, not one truth value. Combine conditions with & (and), | (or) and ~ (not), e.g. "
    "(C > 20) & (C < 400) for 20 < C < 400; choose values with IF(condition, a, b); take element-wise "
    "extremes with FMAX/FMIN (or MAX/MIN) instead of max()/min().";

void build_abstract_factor(py::module_& m, py::module_& np) {
    ClassBuilder b(m, "AbstractFactor", py::make_tuple(py::reinterpret_borrow<py::object>(builtins_attr("object"))),
                   "Base class of every factor object.\n\n"
                   "Subclasses define the read-only properties ``expr``, ``shift`` and ``dependencies``\n"
                   "and a printable form.  Arithmetic and comparisons with factors and plain numbers\n"
                   "build new expression nodes (``&``, ``|`` and ``~`` are the element-wise logical\n"
                   "and, or and not); building reads no data.  A factor has no truth value: ``bool()``\n"
                   "raises TypeError, so ``and``, ``or``, ``not``, ``if``, chained comparisons and\n"
                   "``max()`` cannot silently answer for the expression object.\n\n"
                   "No bool is taken where a factor or a number is meant: an operand of arithmetic or\n"
                   "of a comparison, the condition or a value of ``IF``, an operand of ``MIN``/``MAX``/\n"
                   "``EQUAL``, the factor of a lag, window, fixed or cross-sectional operator.  ``==`` with\n"
                   "a field (a leaf) on the left compares the two fields themselves and gives one bool,\n"
                   "since leaves are dictionary keys: ``Factor('close') == Factor('high')`` is False, and\n"
                   "so is ``Factor('volume') == 0``, so ``C * (V == 0)`` would be ``C * False``.  Such a\n"
                   "bool raises TypeError; ``EQUAL(a, b)`` compares values day by day.  Operators' flags\n"
                   "(``ascending=True`` ...) are bools as before.\n\n"
                   "One node object may be an operand of many nodes.  It stays one node: its ``expr``\n"
                   "is one tuple shared by every parent's, and the engine computes it once per stock.\n"
                   "The printed form is the exception: it writes the expression out in full, each\n"
                   "shared node at every place it is used, so it is as long as that text.  A function\n"
                   "of yours in a node (``UnaryCombinedFactor(func, f)``, a cross-sectional kernel) may\n"
                   "change its argument in place: where that value is also read elsewhere, it gets its\n"
                   "own copy, so every answer is that of the expression with each shared node rebuilt\n"
                   "as its own object.  The package's kernels never change their arguments and get\n"
                   "them without a copy.\n\n"
                   "Factor objects are values.  The attributes the package's own node classes set when\n"
                   "a node is built (``_func``, ``_window``, ``name`` ...) are read-only.  A node derives\n"
                   "its ``expr`` once and keeps it, and so does every parent: a factor of your own class\n"
                   "whose attributes change after it was used keeps the answer of its first use in the\n"
                   "expressions built on it.  Build a new factor instead of changing one.");
    for (std::size_t i = 0; i < kOpCount; ++i) g_op_ufuncs[i] = keep(np.attr(kOps[i].ufunc));
    add_operators(b, m, std::make_index_sequence<kOpCount>());
    S.np_absolute = keep(np.attr("absolute"));
    S.np_logical_not = keep(np.attr("logical_not"));
    b.method("__abs__", [](py::object self) {
        return py::reinterpret_borrow<py::object>(S.UnaryCombinedFactor)(S.np_absolute, self);
    });
    b.method("__invert__", [](py::object self) {
        return py::reinterpret_borrow<py::object>(S.UnaryCombinedFactor)(S.np_logical_not, self);
    });
    b.method("__bool__", [](py::object) -> py::object { throw py::type_error(kNoTruthValue); });
    // Defining __eq__ would clear __hash__; factors hash by identity unless a class says otherwise.
    b.attr("__hash__", py::reinterpret_borrow<py::object>(builtins_attr("object")).attr("__dict__")["__hash__"]);
    S.AbstractFactor = b.finish().release();
}

// ---------------------------------------------------------------- leaves

void build_leaf_factor(py::module_& m) {
    ClassBuilder b(m, "LeafFactor", bases_of(S.AbstractFactor),
                   "A terminal factor whose values the engine loads: ``expr`` is the leaf itself,\n"
                   "``shift`` is 0 and it depends on no computed factor.");
    b.property("expr", [](py::object self) { return self; });
    b.property("shift", [](py::object) { return 0; });
    b.property("dependencies", [](py::object) { return py::list(); });
    py::object leaf = b.finish();

    ClassBuilder u(m, "UserDefinedLeafFactor", bases_of(leaf),
                   "A leaf that loads its own data.\n\n"
                   "Subclass it and implement ``execute(order_book_ids, start_date, end_date)``, which\n"
                   "returns ``None`` (no data) or a DataFrame indexed by trading day with one column per\n"
                   "order book id, ending on the run's last trading day.  ``execute`` runs on a worker\n"
                   "thread of the engine's pool, once per run.\n\n"
                   "Parameters\n----------\nname : str\n    the leaf's name, used in messages");
    u.read_only_attributes();
    u.init("self, name", [](py::object self, py::object name) { self.attr("name") = name; });
    u.method("execute", "self, order_book_ids, start_date, end_date",
             [](py::object self, py::object, py::object, py::object) -> py::object {
        throw py::type_error(py::str("{} must implement execute(order_book_ids, start_date, end_date)")
                                 .format(py::type::of(self).attr("__name__"))
                                 .cast<std::string>());
    });
    u.method("__repr__", [](py::object self) {
        py::object name = py::getattr(self, "name", py::none());
        return py::str("{}({!r})").format(py::type::of(self).attr("__name__"), name);
    });
    // Each user-defined leaf is its own loader: identity decides equality and hashing.
    u.method("__eq__", "self, other", [](py::object self, py::object other) { return self.is(other); });
    u.attr("__hash__", py::reinterpret_borrow<py::object>(builtins_attr("object")).attr("__dict__")["__hash__"]);
    u.finish();
}

// ---------------------------------------------------------------- combined nodes

void build_combined(py::module_& m) {
    // CombinedFactor(func, *operands): func over all operands, aligned.
    {
        ClassBuilder b(m, "CombinedFactor", bases_of(S.AbstractFactor),
                       "A function applied to several operands (factors or numbers), element by element.\n\n"
                       "Factor operands are aligned to the largest shift among them.");
        b.read_only_attributes();
        b.init("self, func, *operands", [](py::object self, py::object func, py::tuple operands) {
            refuse_complex("CombinedFactor", operands);
            refuse_bools("CombinedFactor", operands);
            py::object shift = max_shift(operands);
            self.attr(kAttr_func) = func;
            self.attr(kAttr_args) = align(operands, shift);
            self.attr(kAttr_shift) = shift;
        });
        b.property("expr", [](py::object self) {
            return g_exprs.get(self, [&] { return expr_call(self.attr(kAttr_func), operand_exprs(self.attr(kAttr_args))); });
        });
        b.property("shift", [](py::object self) { return self.attr(kAttr_shift); });
        b.property("dependencies", [](py::object self) { return joined_dependencies(self, self.attr(kAttr_args)); });
        b.method("__repr__", [](py::object self) { return call_repr(self.attr(kAttr_func), self.attr(kAttr_args)); });
        S.CombinedFactor = b.finish().release();
    }
    // BinaryCombinedFactor(func, left, right): the arithmetic and comparison nodes.
    {
        ClassBuilder b(m, "BinaryCombinedFactor", bases_of(S.AbstractFactor),
                       "A function of two operands (factors or numbers), element by element.\n\n"
                       "Factor operands are aligned to the larger shift of the two.");
        b.read_only_attributes();
        b.init("self, func, left, right", [](py::object self, py::object func, py::object left, py::object right) {
            py::tuple operands = py::make_tuple(left, right);
            refuse_complex("BinaryCombinedFactor", operands);
            refuse_bools("BinaryCombinedFactor", operands);
            py::object shift = max_shift(operands);
            py::list aligned = align(operands, shift);
            self.attr(kAttr_func) = func;
            self.attr(kAttr_left) = aligned[0];
            self.attr(kAttr_right) = aligned[1];
            self.attr(kAttr_shift) = shift;
        });
        auto operands = [](py::object self) {
            py::list l;
            l.append(self.attr(kAttr_left));
            l.append(self.attr(kAttr_right));
            return l;
        };
        b.property("expr", [operands](py::object self) {
            return g_exprs.get(self, [&] { return expr_call(self.attr(kAttr_func), operand_exprs(operands(self))); });
        });
        b.property("shift", [](py::object self) { return self.attr(kAttr_shift); });
        b.property("dependencies", [operands](py::object self) { return joined_dependencies(self, operands(self)); });
        b.method("__repr__", [operands](py::object self) { return call_repr(self.attr(kAttr_func), operands(self)); });
        S.BinaryCombinedFactor = b.finish().release();
    }
    // UnaryCombinedFactor(func, factor, *extra): func(series, *extra).
    {
        ClassBuilder b(m, "UnaryCombinedFactor", bases_of(S.AbstractFactor),
                       "A function of one factor's series and extra plain arguments.");
        b.read_only_attributes();
        b.init("self, func, factor, *extra", [](py::object self, py::object func, py::object factor, py::tuple extra) {
            refuse_complex("UnaryCombinedFactor", extra);  // extra arguments may be a function's flags
            arguments::refuse_bool(factor, "UnaryCombinedFactor", "factor");
            self.attr(kAttr_func) = func;
            self.attr(kAttr_factor) = factor;
            self.attr(kAttr_args) = extra;
        });
        b.property("expr", [](py::object self) {
            return g_exprs.get(self, [&] {
                py::tuple extra = self.attr(kAttr_args);
                py::tuple args(extra.size() + 1);
                args[0] = expr_of(self.attr(kAttr_factor));
                for (size_t i = 0; i < extra.size(); ++i) args[i + 1] = extra[i];
                return expr_call(self.attr(kAttr_func), args);
            });
        });
        b.property("shift", [](py::object self) { return self.attr(kAttr_factor).attr(kAttrshift); });
        b.property("dependencies", [](py::object self) { return self.attr(kAttr_factor).attr(kAttrdependencies); });
        b.method("__repr__", [](py::object self) {
            py::list operands;
            operands.append(self.attr(kAttr_factor));
            for (auto a : py::tuple(self.attr(kAttr_args))) operands.append(a);
            return call_repr(self.attr(kAttr_func), operands);
        });
        S.UnaryCombinedFactor = b.finish().release();
    }
    // ShiftedFactor(factor, k): the factor's series without its first k values.
    {
        ClassBuilder b(m, "ShiftedFactor", bases_of(S.AbstractFactor),
                       "A factor evaluated without its first ``k`` values, so that it lines up with\n"
                       "operands of a larger shift; its ``shift`` is the factor's plus ``k``.");
        b.read_only_attributes();
        b.init("self, factor, k", [](py::object self, py::object factor, py::object k) {
            self.attr(kAttr_factor) = factor;
            self.attr(kAttr_n) = k;
        });
        b.property("expr", [](py::object self) {
            return g_exprs.get(self, [&] {
                return expr_call(S.shift_func, py::make_tuple(expr_of(self.attr(kAttr_factor)), self.attr(kAttr_n)));
            });
        });
        b.property("shift", [](py::object self) { return self.attr(kAttr_factor).attr(kAttrshift) + self.attr(kAttr_n); });
        b.property("dependencies", [](py::object self) { return self.attr(kAttr_factor).attr(kAttrdependencies); });
        b.method("__repr__", [](py::object self) {
            return py::str("shift({!r}, {})").format(self.attr(kAttr_factor), self.attr(kAttr_n));
        });
        S.ShiftedFactor = b.finish().release();
    }
}

}  // namespace
}  // namespace zorbel

PYBIND11_MODULE(interface, m) {
    using namespace zorbel;
    py::options options;
    options.disable_function_signatures();

    py::module_ np = py::module_::import("numpy");
    py::module_ numbers = py::module_::import("numbers");
    S.numbers_Number = keep(numbers.attr("Number"));
    S.numbers_Complex = keep(numbers.attr("Complex"));
    S.numbers_Real = keep(numbers.attr("Real"));
    S.numpy_generic = keep(np.attr("generic"));
    S.np_divide = keep(np.attr("divide"));
    S.NotImplemented = builtins_attr("NotImplemented");

    // The alignment kernel: a stock series without its first k values (a view, no copy); k is any
    // integer, a count beyond the series leaving it empty, and slicing refuses what is none.
    add_function(m, "shift", "series, k", [](py::object series, py::object k) -> py::object {
        if (k < py::int_(0)) throw py::value_error("shift: count must not be negative, got " + short_label(k));
        py::object head = py::reinterpret_steal<py::object>(PySlice_New(k.ptr(), Py_None, Py_None));
        if (!head) throw py::error_already_set();
        return series[head];
    }, "The series without its first k values.");
    S.shift_func = keep(m.attr(kAttrshift));

    build_abstract_factor(m, np);
    build_leaf_factor(m);
    build_combined(m);
}
