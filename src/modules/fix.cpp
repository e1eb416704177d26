// zorbel.fix: FIX locks a factor to one stock.  The engine computes the fixed stock's values once
// per run and offers them to every column of an expression.
#include "common/arguments.hpp"
#include "common/factor.hpp"

namespace {
namespace py = pybind11;

constexpr const char* kFixedFactorDoc =
    "锁定因子值的因子类：对每只股票，取被锁定股票在同一交易日的因子值\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "factor : zorbel.interface.AbstractFactor\n"
    "    因子\n"
    "order_book_id : str\n"
    "    被锁定股票的代码\n"
    "\n"
    "Examples\n"
    "--------\n"
    "锁定股票 000001.XSHE 的收盘价：\n"
    "\n"
    ">>> from zorbel import Factor\n"
    ">>> from zorbel.fix import FixedFactor\n"
    ">>> from zorbel.engine_v2 import execute_factor\n"
    ">>> f = FixedFactor(Factor('close'), '000001.XSHE')\n"
    ">>> f\n"
    "FIX(Factor('close'), 000001.XSHE)\n"
    ">>> df = execute_factor(f, ['000001.XSHE', '000002.XSHE', '600000.XSHG'], '20200101', '20200110')\n"
    "\n"
    "结果的每一列都相同，均为 000001.XSHE 的收盘价。\n";

constexpr const char* kFixDoc =
    "创建一个锁定在某只股票上的因子\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "factor : zorbel.interface.AbstractFactor\n"
    "    因子\n"
    "order_book_id : str\n"
    "    被锁定股票的代码\n"
    "\n"
    "Returns\n"
    "-------\n"
    "zorbel.fix.FixedFactor\n";

// The FixedFactor class, set when module init finishes. fix_call both tests against it and
// instantiates it.
py::handle fixed_class;

zorbel::Signature fixed_init_sig{"__init__", {"self", "factor", "order_book_id"}};
py::object fixed_init(const py::handle* a) {
    // Only `factor` is checked, and only by refuse_bool. order_book_id is stored exactly as given.
    zorbel::arguments::refuse_bool(a[1], "FixedFactor", "factor", "a factor");
    a[0].attr("factor") = a[1];
    a[0].attr("order_book_id") = a[2];
    return py::none();
}

zorbel::Signature fix_sig{"FIX", {"factor", "order_book_id"}};
py::object fix_call(const py::handle* a) {
    zorbel::arguments::refuse_bool(a[0], "FIX", "factor", "a factor");
    // Only the outermost object is tested: FIX(FIX(f, a), b) raises ValueError, while a
    // FixedFactor nested inside a larger expression is not looked for.
    if (zorbel::isinstance_of(a[0], fixed_class))
        throw py::value_error("FIX: factor " + zorbel::short_label(a[0]) + " is already fixed");
    // Calling the class runs fixed_init with (factor, order_book_id), so FIX(f, code) builds the
    // same node as FixedFactor(f, code).
    return py::reinterpret_borrow<py::object>(fixed_class)(a[0], a[1]);
}

}  // namespace

PYBIND11_MODULE(fix, m) {
    using namespace zorbel;
    py::options options;
    options.disable_function_signatures();
    m.attr("AbstractFactor") = InterfaceTypes::get().AbstractFactor;  // the one name this module imports

    py::list all;
    all.append("FIX");
    m.attr("__all__") = all;

    // FixedFactor is created on the bases that bases_of gives for AbstractFactor, so it passes the
    // isinstance tests that other operators make for factors.
    ClassBuilder b(m, "FixedFactor", bases_of(InterfaceTypes::get().AbstractFactor), kFixedFactorDoc);
    b.read_only_attributes();
    // Fixed factors hash by identity: two equal-looking ones are computed and stored apart.
    b.method("__hash__", [](py::object self) { return py::int_(reinterpret_cast<std::uintptr_t>(self.ptr())); });
    b.attr("__init__", as_method(make_function<fixed_init_sig, fixed_init>(m)));
    b.method("__repr__", [](py::object self) {
        // The factor shows through its repr and the stock code unquoted, e.g. FIX(Factor('close'),
        // 000001.XSHE).
        return py::str("FIX({!r}, {})").format(self.attr("factor"), self.attr("order_book_id"));
    });
    // The fixed node reports the wrapped factor's shift unchanged.
    b.property("shift", [](py::object self) { return self.attr("factor").attr("shift"); });
    // expr is the node itself and dependencies is a one-element list holding it, so the node
    // stands as its own leaf instead of exposing the wrapped factor's expression.
    b.property("expr", [](py::object self) { return self; });
    b.property("dependencies", [](py::object self) {
        py::list deps;
        deps.append(self);
        return deps;
    });
    // release() hands the class reference to fixed_class, which keeps it for the life of the
    // process.
    fixed_class = b.finish().release();
    // Only FIX is in __all__; FixedFactor can be imported by name but is left out of a star
    // import.
    add_function<fix_sig, fix_call>(m, kFixDoc);
}
