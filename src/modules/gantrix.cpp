// zorbel.gantrix: the 101 formulaic alphas.
//
// Importing the module builds every alpha once, as a factor expression over the price leaves, the
// market capitalisation and the operators of the package root; nothing is computed.  Each alpha is
// kept as the text of its formula and built by a small expression builder that evaluates the text
// the way Python evaluates an expression:
//
// - a name is read from the module namespace at the moment it is met, then from the builtins
//   (NameError "name 'X' is not defined" when neither has it), so rebinding a module name changes
//   what is built after it;
// - a call reads its callee before its arguments, builds the arguments left to right, each one
//   completely, and passes them by position; a left operand is built before the right one;
// - `+ - * / ** < == |` go through Python's own protocol (PyNumber_*, rich comparison) with
//   Python's precedence and grouping, so a number on the left reaches the factor's reflected
//   operation and two numbers compute as numbers;
// - integers and floats are made from their text as the Python compiler makes them (0.5 a float,
//   20 an int, -0.05 the negation of 0.05), so every constant is the double Python would hold;
// - every call and operator written builds a new object: a sub-expression written twice is built
//   twice, and only the module globals are shared.
//
// Any exception while a formula is built propagates out of the import unchanged (the module
// defines its own initialisation entry, since pybind11's would wrap it in an ImportError).
#include "common/arguments.hpp"
#include "common/pyclass.hpp"
#include "common/pyops.hpp"

#include <cctype>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zorbel {
namespace {

using O = py::object;

py::handle g_globals;  // the module's __dict__, read live by the builder and the three functions

O checked(PyObject* r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<O>(r);
}

// A global as Python code of this module reads it: the module namespace, then the builtins.
O lookup(PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(g_globals.ptr(), name);  // borrowed
    if (!v && !PyErr_Occurred()) v = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
    if (v) return py::reinterpret_borrow<O>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    // The interpreter's own NameError: its message, and the name as the `name` attribute.
    O error = checked(PyObject_CallFunction(PyExc_NameError, "N",
                                            PyUnicode_FromFormat("name '%U' is not defined", name)));
    if (PyObject_SetAttrString(error.ptr(), "name", name) < 0) throw py::error_already_set();
    PyErr_SetObject(PyExc_NameError, error.ptr());
    throw py::error_already_set();
}

O lookup(const char* name) { return lookup(py::str(name).ptr()); }

// ---------------------------------------------------------------- the expression builder

struct Infix {
    const char* token;
    PyObject* (*apply)(PyObject*, PyObject*);
};
const Infix kBitOr[] = {{"|", PyNumber_Or}};
const Infix kAdditive[] = {{"+", PyNumber_Add}, {"-", PyNumber_Subtract}};
const Infix kMultiplicative[] = {{"*", PyNumber_Multiply}, {"/", PyNumber_TrueDivide}};

// Builds the value of one formula.  The grammar is the part of Python's expression grammar the
// formulas use, from the loosest binding to the tightest:
//
//   comparison := bitor [('<' | '==') bitor]          (no chains)
//   bitor      := arith ('|' arith)*
//   arith      := term (('+' | '-') term)*
//   term       := unary (('*' | '/') unary)*
//   unary      := '-' unary | power
//   power      := primary ['**' unary]                (right-associative, as in Python)
//   primary    := NUMBER | '(' comparison ')' | NAME trailer*
//   trailer    := '(' [comparison (',' comparison)*] ')' | '.' NAME
//
// Values are built while the text is read, so the order of reading is the order of evaluation.
class Builder {
public:
    explicit Builder(const char* text) : text_(text), at_(text) {}

    O build() {
        O value = comparison();
        skip_space();
        if (*at_) fail("unexpected text");
        return value;
    }

private:
    const char* text_;
    const char* at_;

    [[noreturn]] void fail(const char* what) const {
        throw std::logic_error(std::string("alpha formula: ") + what + " at column " +
                               std::to_string(at_ - text_) + " of \"" + text_ + "\"");
    }

    void skip_space() {
        while (*at_ == ' ') ++at_;
    }

    // Consumes `token` when the text continues with it (`*` is not taken from `**`).
    bool accept(const char* token) {
        skip_space();
        const std::size_t n = std::strlen(token);
        if (std::strncmp(at_, token, n) != 0) return false;
        if (n == 1 && token[0] == '*' && at_[1] == '*') return false;
        at_ += n;
        return true;
    }

    void expect(const char* token) {
        if (!accept(token)) fail((std::string("expected '") + token + "'").c_str());
    }

    O comparison() {
        O left = bitor_();
        int op;
        if (accept("<")) op = Py_LT;
        else if (accept("==")) op = Py_EQ;
        else return left;
        O right = bitor_();
        skip_space();
        if (*at_ == '<' || (at_[0] == '=' && at_[1] == '=')) fail("chained comparison");
        return checked(PyObject_RichCompare(left.ptr(), right.ptr(), op));
    }

    // Operands joined by the operators of one precedence level, grouped left to right.
    template <std::size_t N>
    O left_to_right(O (Builder::*operand)(), const Infix (&operators)[N]) {
        O left = (this->*operand)();
        for (;;) {
            const Infix* op = nullptr;
            for (const Infix& candidate : operators)
                if (accept(candidate.token)) {
                    op = &candidate;
                    break;
                }
            if (!op) return left;
            O right = (this->*operand)();
            left = checked(op->apply(left.ptr(), right.ptr()));
        }
    }

    O bitor_() { return left_to_right(&Builder::arith, kBitOr); }
    O arith() { return left_to_right(&Builder::term, kAdditive); }
    O term() { return left_to_right(&Builder::unary, kMultiplicative); }

    // A minus sign before a number makes a negative constant (the compiler folds it the same way).
    O unary() {
        if (accept("-")) {
            O operand = unary();
            return checked(PyNumber_Negative(operand.ptr()));
        }
        return power();
    }

    O power() {
        O base = primary();
        if (!accept("**")) return base;
        O exponent = unary();
        return checked(PyNumber_Power(base.ptr(), exponent.ptr(), Py_None));
    }

    O primary() {
        skip_space();
        if (accept("(")) {
            O inner = comparison();
            expect(")");
            return inner;
        }
        if (std::isdigit(static_cast<unsigned char>(*at_))) return number();
        O value = lookup(name().ptr());
        for (;;) {
            if (accept("(")) {
                value = call(value);
            } else if (accept(".")) {
                value = checked(PyObject_GetAttr(value.ptr(), name().ptr()));
            } else {
                return value;
            }
        }
    }

    // The arguments, built left to right, then the call.
    O call(const O& callee) {
        py::list args;
        if (!accept(")")) {
            do {
                args.append(comparison());
            } while (accept(","));
            expect(")");
        }
        return checked(PyObject_Call(callee.ptr(), py::tuple(args).ptr(), nullptr));
    }

    py::str name() {
        skip_space();
        const char* start = at_;
        while (std::isalnum(static_cast<unsigned char>(*at_)) || *at_ == '_') ++at_;
        if (at_ == start || std::isdigit(static_cast<unsigned char>(*start))) fail("expected a name");
        return py::str(start, static_cast<std::size_t>(at_ - start));
    }

    // An int for digits alone, a float with a decimal point, each parsed as Python parses it.
    O number() {
        const char* start = at_;
        while (std::isdigit(static_cast<unsigned char>(*at_))) ++at_;
        const bool is_float = *at_ == '.';
        if (is_float) {
            ++at_;
            while (std::isdigit(static_cast<unsigned char>(*at_))) ++at_;
        }
        const std::string digits(start, at_);
        if (!is_float) return checked(PyLong_FromString(digits.c_str(), nullptr, 10));
        return checked(PyFloat_FromString(py::str(digits).ptr()));
    }
};

// ---------------------------------------------------------------- the formulas

// The globals the formulas are written in, in the order they are bound.
struct Definition {
    const char* name;
    const char* text;
};

const Definition kBase[] = {
    {"OPEN", "Pricing.open"},
    {"CLOSE", "Pricing.close"},
    {"LOW", "Pricing.low"},
    {"HIGH", "Pricing.high"},
    {"VOLUME", "Pricing.volume"},
    {"RETURNS", "(CLOSE - REF(CLOSE, 1)) / REF(CLOSE, 1)"},
    {"CAP", "Fundamentals.market_cap"},
    {"VWAP", "Pricing.total_turnover / Pricing.volume"},
};

// Alpha k is kAlphas[k - 1], bound to "alpha{:03}".format(k).
const char* const kAlphas[] = {
    /*   1 */ "RANK(TS_ARGMAX(SIGNEDPOWER(IF(RETURNS < 0, STDDEV(RETURNS, 20), CLOSE), 2.0), 5)) - 0.5",
    /*   2 */ "-1 * CORRELATION(RANK(DELTA(LOG(VOLUME), 2)), RANK((CLOSE - OPEN) / OPEN), 6)",
    /*   3 */ "-1 * CORRELATION(RANK(OPEN), RANK(VOLUME), 10)",
    /*   4 */ "-1 * TS_RANK(RANK(LOW), 9)",
    /*   5 */ "RANK(OPEN - SUM(VWAP, 10) / 10) * (-1 * ABS(RANK(CLOSE - VWAP)))",
    /*   6 */ "-1 * CORRELATION(OPEN, VOLUME, 10)",
    /*   7 */ "IF(ADV(20) < VOLUME, -1 * TS_RANK(ABS(DELTA(CLOSE, 7)), 60) * SIGN(DELTA(CLOSE, 7)), -1)",
    /*   8 */ "-1 * RANK(SUM(OPEN, 5) * SUM(RETURNS, 5) - DELAY(SUM(OPEN, 5) * SUM(RETURNS, 5), 10))",
    /*   9 */ "IF(0 < TS_MIN(DELTA(CLOSE, 1), 5), DELTA(CLOSE, 1), IF(TS_MAX(DELTA(CLOSE, 1), 5) < 0, "
              "DELTA(CLOSE, 1), -1 * DELTA(CLOSE, 1)))",
    /*  10 */ "RANK(IF(0 < TS_MIN(DELTA(CLOSE, 1), 4), DELTA(CLOSE, 1), IF(TS_MAX(DELTA(CLOSE, 1), 4) < 0, "
              "DELTA(CLOSE, 1), -1 * DELTA(CLOSE, 1))))",
    /*  11 */ "(RANK(TS_MAX(VWAP - CLOSE, 3)) + RANK(TS_MIN(VWAP - CLOSE, 3))) * RANK(DELTA(VOLUME, 3))",
    /*  12 */ "SIGN(DELTA(VOLUME, 1)) * (-1 * DELTA(CLOSE, 1))",
    /*  13 */ "-1 * RANK(COVARIANCE(RANK(CLOSE), RANK(VOLUME), 5))",
    /*  14 */ "-1 * RANK(DELTA(RETURNS, 3)) * CORRELATION(OPEN, VOLUME, 10)",
    /*  15 */ "-1 * SUM(RANK(CORRELATION(RANK(HIGH), RANK(VOLUME), 3)), 3)",
    /*  16 */ "-1 * RANK(COVARIANCE(RANK(HIGH), RANK(VOLUME), 5))",
    /*  17 */ "-1 * RANK(TS_RANK(CLOSE, 10)) * RANK(DELTA(DELTA(CLOSE, 1), 1)) * RANK(TS_RANK(VOLUME / ADV(20), "
              "5))",
    /*  18 */ "-1 * RANK(STDDEV(ABS(CLOSE - OPEN), 5) + (CLOSE - OPEN) + CORRELATION(CLOSE, OPEN, 10))",
    /*  19 */ "-1 * SIGN(CLOSE - DELAY(CLOSE, 7) + DELTA(CLOSE, 7)) * (1 + RANK(1 + SUM(RETURNS, 250)))",
    /*  20 */ "-1 * RANK(OPEN - DELAY(HIGH, 1)) * RANK(OPEN - DELAY(CLOSE, 1)) * RANK(OPEN - DELAY(LOW, 1))",
    /*  21 */ "IF(SUM(CLOSE, 8) / 8 + STDDEV(CLOSE, 8) < SUM(CLOSE, 2) / 2, -1, IF(SUM(CLOSE, 2) / 2 < SUM(CLOSE, "
              "8) / 8 - STDDEV(CLOSE, 8), 1, IF((1 < VOLUME / ADV(20)) | (VOLUME / ADV(20) == 1), 1, -1)))",
    /*  22 */ "-1 * (DELTA(CORRELATION(HIGH, VOLUME, 5), 5) * RANK(STDDEV(CLOSE, 20)))",
    /*  23 */ "IF(SUM(HIGH, 20) / 20 < HIGH, -1 * DELTA(HIGH, 2), 0)",
    /*  24 */ "IF((DELTA(SUM(CLOSE, 100) / 100, 100) / DELAY(CLOSE, 100) < 0.05) | (DELTA(SUM(CLOSE, 100) / 100, "
              "100) / DELAY(CLOSE, 100) == 0.05), -1 * (CLOSE - TS_MIN(CLOSE, 100)), -1 * DELTA(CLOSE, 3))",
    /*  25 */ "RANK(-1 * RETURNS * ADV(20) * VWAP * (HIGH - CLOSE))",
    /*  26 */ "-1 * TS_MAX(CORRELATION(TS_RANK(VOLUME, 5), TS_RANK(HIGH, 5), 5), 3)",
    /*  27 */ "IF(0.5 < RANK(SUM(CORRELATION(RANK(VOLUME), RANK(VWAP), 6), 2) / 2.0), -1, 1)",
    /*  28 */ "SCALE(CORRELATION(ADV(20), LOW, 5) + (HIGH + LOW) / 2 - CLOSE)",
    /*  29 */ "MIN(PRODUCT(RANK(RANK(SCALE(LOG(SUM(TS_MIN(RANK(RANK(-1 * RANK(DELTA(CLOSE - 1, 5)))), 2), 1))))), "
              "1), 5) + TS_RANK(DELAY(-1 * RETURNS, 6), 5)",
    /*  30 */ "(1.0 - RANK(SIGN(CLOSE - DELAY(CLOSE, 1)) + SIGN(DELAY(CLOSE, 1) - DELAY(CLOSE, 2)) + "
              "SIGN(DELAY(CLOSE, 2) - DELAY(CLOSE, 3)))) * SUM(VOLUME, 5) / SUM(VOLUME, 20)",
    /*  31 */ "RANK(RANK(RANK(DECAY_LINEAR(-1 * RANK(RANK(DELTA(CLOSE, 10))), 10)))) + RANK(-1 * DELTA(CLOSE, 3)) "
              "+ SIGN(SCALE(CORRELATION(ADV(20), LOW, 12)))",
    /*  32 */ "SCALE(SUM(CLOSE, 7) / 7 - CLOSE) + 20 * SCALE(CORRELATION(VWAP, DELAY(CLOSE, 5), 230))",
    /*  33 */ "RANK(-1 * (1 - OPEN / CLOSE) ** 1)",
    /*  34 */ "RANK(1 - RANK(STDDEV(RETURNS, 2) / STDDEV(RETURNS, 5)) + (1 - RANK(DELTA(CLOSE, 1))))",
    /*  35 */ "TS_RANK(VOLUME, 32) * (1 - TS_RANK(CLOSE + HIGH - LOW, 16)) * (1 - TS_RANK(RETURNS, 32))",
    /*  36 */ "2.21 * RANK(CORRELATION(CLOSE - OPEN, DELAY(VOLUME, 1), 15)) + 0.7 * RANK(OPEN - CLOSE) + 0.73 * "
              "RANK(TS_RANK(DELAY(-1 * RETURNS, 6), 5)) + RANK(ABS(CORRELATION(VWAP, ADV(20), 6))) + 0.6 * "
              "RANK((SUM(CLOSE, 200) / 200 - OPEN) * (CLOSE - OPEN))",
    /*  37 */ "RANK(CORRELATION(DELAY(OPEN - CLOSE, 1), CLOSE, 200)) + RANK(OPEN - CLOSE)",
    /*  38 */ "-1 * RANK(TS_RANK(CLOSE, 10)) * RANK(CLOSE / OPEN)",
    /*  39 */ "-1 * RANK(DELTA(CLOSE, 7) * (1 - RANK(DECAY_LINEAR(VOLUME / ADV(20), 9)))) * (1 + "
              "RANK(SUM(RETURNS, 250)))",
    /*  40 */ "-1 * RANK(STDDEV(HIGH, 10)) * CORRELATION(HIGH, VOLUME, 10)",
    /*  41 */ "(HIGH * LOW) ** 0.5 - VWAP",
    /*  42 */ "RANK(VWAP - CLOSE) / RANK(VWAP + CLOSE)",
    /*  43 */ "TS_RANK(VOLUME / ADV(20), 20) * TS_RANK(-1 * DELTA(CLOSE, 7), 8)",
    /*  44 */ "-1 * CORRELATION(HIGH, RANK(VOLUME), 5)",
    /*  45 */ "-1 * (RANK(SUM(DELAY(CLOSE, 5), 20) / 20) * CORRELATION(CLOSE, VOLUME, 2) * "
              "RANK(CORRELATION(SUM(CLOSE, 5), SUM(CLOSE, 20), 2)))",
    /*  46 */ "IF(0.25 < (DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10 - (DELAY(CLOSE, 10) - CLOSE) / 10, -1, "
              "IF((DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10 - (DELAY(CLOSE, 10) - CLOSE) / 10 < 0, 1, -1 * "
              "(CLOSE - DELAY(CLOSE, 1))))",
    /*  47 */ "RANK(1 / CLOSE) * VOLUME / ADV(20) * (HIGH * RANK(HIGH - CLOSE) / (SUM(HIGH, 5) / 5)) - RANK(VWAP "
              "- DELAY(VWAP, 5))",
    /*  48 */ "INDUSTRY_NEUTRALIZE(CORRELATION(DELTA(CLOSE, 1), DELTA(DELAY(CLOSE, 1), 1), 250) * DELTA(CLOSE, 1) "
              "/ CLOSE) / SUM((DELTA(CLOSE, 1) / DELAY(CLOSE, 1)) ** 2, 250)",
    /*  49 */ "IF((DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10 - (DELAY(CLOSE, 10) - CLOSE) / 10 < -0.1, 1, -1 * "
              "(CLOSE - DELAY(CLOSE, 1)))",
    /*  50 */ "-1 * TS_MAX(RANK(CORRELATION(RANK(VOLUME), RANK(VWAP), 5)), 5)",
    /*  51 */ "IF((DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10 - (DELAY(CLOSE, 10) - CLOSE) / 10 < -0.05, 1, -1 * "
              "(CLOSE - DELAY(CLOSE, 1)))",
    /*  52 */ "(-1 * TS_MIN(LOW, 5) + DELAY(TS_MIN(LOW, 5), 5)) * RANK((SUM(RETURNS, 240) - SUM(RETURNS, 20)) / "
              "220) * TS_RANK(VOLUME, 5)",
    /*  53 */ "-1 * DELTA((CLOSE - LOW - (HIGH - CLOSE)) / (CLOSE - LOW), 9)",
    /*  54 */ "-1 * ((LOW - CLOSE) * OPEN ** 5) / ((LOW - HIGH) * CLOSE ** 5)",
    /*  55 */ "-1 * CORRELATION(RANK((CLOSE - TS_MIN(LOW, 12)) / (TS_MAX(HIGH, 12) - TS_MIN(LOW, 12))), "
              "RANK(VOLUME), 6)",
    /*  56 */ "0 - 1 * (RANK(SUM(RETURNS, 10) / SUM(SUM(RETURNS, 2), 3)) * RANK(RETURNS * CAP))",
    /*  57 */ "0 - 1 * ((CLOSE - VWAP) / DECAY_LINEAR(RANK(TS_ARGMAX(CLOSE, 30)), 2))",
    /*  58 */ "-1 * TS_RANK(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(VWAP), VOLUME, 4), 8), 6)",
    /*  59 */ "-1 * TS_RANK(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(VWAP * 0.728317 + VWAP * 0.271683), "
              "VOLUME, 4), 16), 8)",
    /*  60 */ "0 - 1 * (2 * SCALE(RANK((CLOSE - LOW - (HIGH - CLOSE)) / (HIGH - LOW) * VOLUME)) - "
              "SCALE(RANK(TS_ARGMAX(CLOSE, 10))))",
    /*  61 */ "RANK(VWAP - TS_MIN(VWAP, 16)) < RANK(CORRELATION(VWAP, ADV(180), 18))",
    /*  62 */ "(RANK(CORRELATION(VWAP, SUM(ADV(20), 22), 10)) < RANK(RANK(OPEN) + RANK(OPEN) < RANK((HIGH + LOW) "
              "/ 2) + RANK(HIGH))) * -1",
    /*  63 */ "(RANK(DECAY_LINEAR(DELTA(INDUSTRY_NEUTRALIZE(CLOSE), 2), 8)) - RANK(DECAY_LINEAR(CORRELATION(VWAP "
              "* 0.318108 + OPEN * 0.6818919999999999, SUM(ADV(180), 37), 14), 12))) * -1",
    /*  64 */ "(RANK(CORRELATION(SUM(OPEN * 0.178404 + LOW * 0.821596, 13), SUM(ADV(120), 13), 17)) < "
              "RANK(DELTA((HIGH + LOW) / 2 * 0.178404 + VWAP * 0.821596, 4))) * -1",
    /*  65 */ "(RANK(CORRELATION(OPEN * 0.00817205 + VWAP * 0.99182795, SUM(ADV(60), 9), 6)) < RANK(OPEN - "
              "TS_MIN(OPEN, 14))) * -1",
    /*  66 */ "(RANK(DECAY_LINEAR(DELTA(VWAP, 4), 7)) + TS_RANK(DECAY_LINEAR((LOW * 0.96633 + LOW * "
              "0.03366999999999998 - VWAP) / (OPEN - (HIGH + LOW) / 2), 11), 7)) * -1",
    /*  67 */ "RANK(HIGH - TS_MIN(HIGH, 2)) ** RANK(CORRELATION(INDUSTRY_NEUTRALIZE(VWAP), "
              "INDUSTRY_NEUTRALIZE(ADV(20)), 6)) * -1",
    /*  68 */ "(TS_RANK(CORRELATION(RANK(HIGH), RANK(ADV(15)), 9), 14) < RANK(DELTA(CLOSE * 0.518371 + LOW * "
              "0.481629, 1))) * -1",
    /*  69 */ "RANK(TS_MAX(DELTA(INDUSTRY_NEUTRALIZE(VWAP), 3), 5)) ** TS_RANK(CORRELATION(CLOSE * 0.490655 + "
              "VWAP * 0.5093449999999999, ADV(20), 5), 9) * -1",
    /*  70 */ "RANK(DELTA(VWAP, 1)) ** TS_RANK(CORRELATION(INDUSTRY_NEUTRALIZE(CLOSE), ADV(50), 18), 18) * -1",
    /*  71 */ "MAX(TS_RANK(DECAY_LINEAR(CORRELATION(TS_RANK(CLOSE, 3), TS_RANK(ADV(180), 12), 18), 4), 16), "
              "TS_RANK(DECAY_LINEAR(RANK(LOW + OPEN - (VWAP + VWAP)) ** 2, 16), 4))",
    /*  72 */ "RANK(DECAY_LINEAR(CORRELATION((HIGH + LOW) / 2, ADV(40), 9), 10)) / "
              "RANK(DECAY_LINEAR(CORRELATION(TS_RANK(VWAP, 4), TS_RANK(VOLUME, 19), 7), 3))",
    /*  73 */ "MAX(RANK(DECAY_LINEAR(DELTA(VWAP, 5), 3)), TS_RANK(DECAY_LINEAR(DELTA(OPEN * 0.147155 + LOW * "
              "0.852845, 2) / (OPEN * 0.147155 + LOW * 0.852845) * -1, 3), 17)) * -1",
    /*  74 */ "(RANK(CORRELATION(CLOSE, SUM(ADV(30), 37), 15)) < RANK(CORRELATION(RANK(HIGH * 0.0261661 + VWAP * "
              "0.9738339), RANK(VOLUME), 11))) * -1",
    /*  75 */ "RANK(CORRELATION(VWAP, VOLUME, 4)) < RANK(CORRELATION(RANK(LOW), RANK(ADV(50)), 12))",
    /*  76 */ "MAX(RANK(DECAY_LINEAR(DELTA(VWAP, 1), 12)), "
              "TS_RANK(DECAY_LINEAR(TS_RANK(CORRELATION(INDUSTRY_NEUTRALIZE(LOW), ADV(81), 8), 20), 17), 19)) * -1",
    /*  77 */ "MIN(RANK(DECAY_LINEAR((HIGH + LOW) / 2 + HIGH - (VWAP + HIGH), 20)), "
              "RANK(DECAY_LINEAR(CORRELATION((HIGH + LOW) / 2, ADV(40), 3), 6)))",
    /*  78 */ "RANK(CORRELATION(SUM(LOW * 0.352233 + VWAP * 0.647767, 20), SUM(ADV(40), 20), 7)) ** "
              "RANK(CORRELATION(RANK(VWAP), RANK(VOLUME), 6))",
    /*  79 */ "RANK(DELTA(INDUSTRY_NEUTRALIZE(CLOSE * 0.60733 + OPEN * 0.39266999999999996), 1)) < "
              "RANK(CORRELATION(TS_RANK(VWAP, 4), TS_RANK(ADV(150), 9), 15))",
    /*  80 */ "RANK(SIGN(DELTA(INDUSTRY_NEUTRALIZE(OPEN * 0.868128 + HIGH * 0.131872), 4))) ** "
              "TS_RANK(CORRELATION(HIGH, ADV(10), 5), 6) * -1",
    /*  81 */ "(RANK(LOG(PRODUCT(RANK(RANK(CORRELATION(VWAP, SUM(ADV(10), 50), 8)) ** 4), 15))) < "
              "RANK(CORRELATION(RANK(VWAP), RANK(VOLUME), 5))) * -1",
    /*  82 */ "MIN(RANK(DECAY_LINEAR(DELTA(OPEN, 1), 15)), "
              "TS_RANK(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(VOLUME), OPEN * 0.634196 + OPEN * 0.365804, "
              "17), 7), 13)) * -1",
    /*  83 */ "RANK(DELAY((HIGH - LOW) / (SUM(CLOSE, 5) / 5), 2)) * RANK(RANK(VOLUME)) / ((HIGH - LOW) / "
              "(SUM(CLOSE, 5) / 5) / (VWAP - CLOSE))",
    /*  84 */ "SIGNEDPOWER(TS_RANK(VWAP - TS_MAX(VWAP, 15), 21), DELTA(CLOSE, 5))",
    /*  85 */ "RANK(CORRELATION(HIGH * 0.876703 + CLOSE * 0.12329699999999999, ADV(30), 10)) ** "
              "RANK(CORRELATION(TS_RANK((HIGH + LOW) / 2, 4), TS_RANK(VOLUME, 10), 7))",
    /*  86 */ "(TS_RANK(CORRELATION(CLOSE, SUM(ADV(20), 15), 6), 20) < RANK(OPEN + CLOSE - (VWAP + OPEN))) * -1",
    /*  87 */ "MAX(RANK(DECAY_LINEAR(DELTA(CLOSE * 0.369701 + VWAP * 0.6302989999999999, 2), 3)), "
              "TS_RANK(DECAY_LINEAR(ABS(CORRELATION(INDUSTRY_NEUTRALIZE(ADV(81)), CLOSE, 13)), 5), 14)) * -1",
    /*  88 */ "MIN(RANK(DECAY_LINEAR(RANK(OPEN) + RANK(LOW) - (RANK(HIGH) + RANK(CLOSE)), 8)), "
              "TS_RANK(DECAY_LINEAR(CORRELATION(TS_RANK(CLOSE, 8), TS_RANK(ADV(60), 21), 8), 7), 3))",
    /*  89 */ "TS_RANK(DECAY_LINEAR(CORRELATION(LOW * 0.967285 + LOW * 0.03271500000000005, ADV(10), 7), 6), 4) - "
              "TS_RANK(DECAY_LINEAR(DELTA(INDUSTRY_NEUTRALIZE(VWAP), 3), 10), 15)",
    /*  90 */ "RANK(CLOSE - TS_MAX(CLOSE, 5)) ** TS_RANK(CORRELATION(INDUSTRY_NEUTRALIZE(ADV(40)), LOW, 5), 3) * "
              "-1",
    /*  91 */ "(TS_RANK(DECAY_LINEAR(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(CLOSE), VOLUME, 10), 16), 4), "
              "5) - RANK(DECAY_LINEAR(CORRELATION(VWAP, ADV(30), 4), 3))) * -1",
    /*  92 */ "MIN(TS_RANK(DECAY_LINEAR(AS_FLOAT((HIGH + LOW) / 2 + CLOSE < LOW + OPEN), 15), 19), "
              "TS_RANK(DECAY_LINEAR(CORRELATION(RANK(LOW), RANK(ADV(30)), 8), 7), 7))",
    /*  93 */ "TS_RANK(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(VWAP), ADV(81), 17), 20), 8) / "
              "RANK(DECAY_LINEAR(DELTA(CLOSE * 0.524434 + VWAP * 0.47556600000000004, 3), 16))",
    /*  94 */ "RANK(VWAP - TS_MIN(VWAP, 12)) ** TS_RANK(CORRELATION(TS_RANK(VWAP, 20), TS_RANK(ADV(60), 4), 18), "
              "3) * -1",
    /*  95 */ "RANK(OPEN - TS_MIN(OPEN, 12)) < TS_RANK(RANK(CORRELATION(SUM((HIGH + LOW) / 2, 19), SUM(ADV(40), "
              "19), 13)) ** 5, 12)",
    /*  96 */ "MAX(TS_RANK(DECAY_LINEAR(CORRELATION(RANK(VWAP), RANK(VOLUME), 4), 4), 8), "
              "TS_RANK(DECAY_LINEAR(TS_ARGMAX(CORRELATION(TS_RANK(CLOSE, 7), TS_RANK(ADV(60), 4), 4), 13), 14), "
              "13)) * -1",
    /*  97 */ "(RANK(DECAY_LINEAR(DELTA(INDUSTRY_NEUTRALIZE(LOW * 0.721001 + VWAP * 0.278999), 3), 20)) - "
              "TS_RANK(DECAY_LINEAR(TS_RANK(CORRELATION(TS_RANK(LOW, 8), TS_RANK(ADV(60), 17), 5), 19), 16), 7)) "
              "* -1",
    /*  98 */ "RANK(DECAY_LINEAR(CORRELATION(VWAP, SUM(ADV(5), 26), 6), 7)) - "
              "RANK(DECAY_LINEAR(TS_RANK(TS_ARGMIN(CORRELATION(RANK(OPEN), RANK(ADV(15)), 21), 9), 7), 8))",
    /*  99 */ "(RANK(CORRELATION(SUM((HIGH + LOW) / 2, 20), SUM(ADV(60), 20), 9)) < RANK(CORRELATION(LOW, VOLUME, "
              "6))) * -1",
    /* 100 */ "0 - 1 * ((1.5 * SCALE(INDUSTRY_NEUTRALIZE(INDUSTRY_NEUTRALIZE(RANK((CLOSE - LOW - (HIGH - CLOSE)) "
              "/ (HIGH - LOW) * VOLUME)))) - SCALE(INDUSTRY_NEUTRALIZE(CORRELATION(CLOSE, RANK(ADV(20)), 5) - "
              "RANK(TS_ARGMIN(CLOSE, 30))))) * (VOLUME / ADV(20)))",
    /* 101 */ "(CLOSE - OPEN) / (HIGH - LOW + 0.001)",
};

constexpr int kAlphaCount = static_cast<int>(sizeof(kAlphas) / sizeof(kAlphas[0]));
static_assert(kAlphaCount == 101, "the library has 101 alphas");

// ---------------------------------------------------------------- module functions

// The window is checked when the node is built: a window that is not a number (text, None) would
// only fail when the node is computed, with an operator's message that names nothing.
void check_window(py::handle n) {
    static const py::handle real = keep(py::module_::import("numbers").attr("Real"));
    if (isinstance_of(n, real) && !PyBool_Check(n.ptr())) return;
    throw py::type_error("ADV: n must be a number of traded days, got " + arguments::described(n));
}

Signature ADV_sig{"ADV", {"n"}, -1, true};
O ADV_impl(const py::handle* a) {
    check_window(a[0]);
    O ma = lookup("MA");
    O volume = lookup("VOLUME");
    return checked(PyObject_CallFunctionObjArgs(ma.ptr(), volume.ptr(), a[0].ptr(), nullptr));
}

// (prefix + "{:" + format_spec + "}").format(value)
O formatted(const char* prefix, py::handle value, const char* format_spec) {
    O text = checked(PyObject_Format(value.ptr(), py::str(format_spec).ptr()));
    return checked(PyUnicode_Concat(py::str(prefix).ptr(), text.ptr()));
}

// The number of an alpha is an integer (a numpy integer too; a bool is no number): "{:03}".format
// would turn the text "1" into row 100's name and 1.0 into a name no row has.  A number the module
// holds no row for (0, 102, a row deleted) is None, and a row a caller added is found as any other.
Signature ALPHA_sig{"ALPHA_", {"n"}, -1, true};
O ALPHA_impl(const py::handle* a) {
    py::int_ n = arguments::integer(a[0], "ALPHA_", "n");
    O name = formatted("alpha", n, "03");
    PyObject* v = PyDict_GetItemWithError(g_globals.ptr(), name.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v ? py::reinterpret_borrow<O>(v) : py::none();
}

Signature ALPHAS_sig{"ALPHAS", ""};
O ALPHAS_impl(const py::handle*) {
    py::dict out;
    py::str alpha("alpha");
    // A snapshot of the namespace, in the order its names were first bound.
    O items = checked(PyDict_Items(g_globals.ptr()));
    for (py::handle item : items) {
        py::handle key = PyTuple_GET_ITEM(item.ptr(), 0), value = PyTuple_GET_ITEM(item.ptr(), 1);
        const int has = PySequence_Contains(key.ptr(), alpha.ptr());  // `"alpha" in name`
        if (has < 0) throw py::error_already_set();
        if (has) out[formatted("WorldQuant_", key, "")] = value;
    }
    return std::move(out);
}

// ---------------------------------------------------------------- import

// `from <package> import *` into the module namespace: the names of the package's __all__, or
// else its public names, each read as an attribute, as the interpreter's star import does.
void star_import(py::handle package) {
    PyObject* all = PyObject_GetAttrString(package.ptr(), "__all__");
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    bool public_only = false;
    O names;
    if (all) {
        names = py::reinterpret_steal<O>(all);
    } else {
        names = checked(PyMapping_Keys(package.attr("__dict__").ptr()));
        public_only = true;
    }
    for (Py_ssize_t i = 0;; ++i) {
        PyObject* raw = PySequence_GetItem(names.ptr(), i);
        if (!raw) {
            if (!PyErr_ExceptionMatches(PyExc_IndexError)) throw py::error_already_set();
            PyErr_Clear();
            return;
        }
        O name = py::reinterpret_steal<O>(raw);
        if (!PyUnicode_Check(raw)) {
            PyErr_Format(PyExc_TypeError, "%s in %U.%s must be str, not %.100s", public_only ? "Key" : "Item",
                         package.attr("__name__").ptr(), public_only ? "__dict__" : "__all__", Py_TYPE(raw)->tp_name);
            throw py::error_already_set();
        }
        if (public_only && PyUnicode_GET_LENGTH(raw) > 0 && PyUnicode_READ_CHAR(raw, 0) == '_') continue;
        O value = checked(PyObject_GetAttr(package.ptr(), raw));
        if (PyDict_SetItem(g_globals.ptr(), raw, value.ptr()) < 0) throw py::error_already_set();
    }
}

void bind(const char* name, const O& value) {
    if (PyDict_SetItemString(g_globals.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

void init_gantrix(py::module_& m) {
    g_globals = keep(m.attr("__dict__"));
    m.doc() = "The 101 formulaic alphas as factor expressions.\n\n"
              "Each alpha is the module global alpha001 ... alpha101, built once when the module is\n"
              "imported; ALPHA_(n) returns one by number and ALPHAS() all of them, keyed\n"
              "\"WorldQuant_alpha001\" ...";

    star_import(py::module_::import("zorbel"));
    py::list all;
    all.append("ALPHA_");
    all.append("ALPHAS");
    bind("__all__", all);
    for (const Definition& d : kBase) bind(d.name, Builder(d.text).build());

    add_function<ADV_sig, ADV_impl>(m, "Average daily volume over n traded days: MA(VOLUME, n).");
    add_function<ALPHA_sig, ALPHA_impl>(
        m, "Alpha number n, an integer from 1 to 101 (the global \"alpha{:03}\".format(n)), or None when\n"
           "the module no longer holds it.");
    add_function<ALPHAS_sig, ALPHAS_impl>(
        m, "Every alpha in a new dict keyed \"WorldQuant_{}\".format(name), in number order.");

    for (int k = 1; k <= kAlphaCount; ++k) {
        O value = Builder(kAlphas[k - 1]).build();
        O name = checked(PyUnicode_FromFormat("alpha%03d", k));
        if (PyDict_SetItem(g_globals.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
}

int exec_gantrix(PyObject* module) {
    // A formula's own exception leaves the import unwrapped.
    return translated(
        [&] {
#if PYBIND11_VERSION_MAJOR >= 3
            py::detail::ensure_internals();
#else
            py::detail::get_internals();
#endif
            auto m = py::reinterpret_borrow<py::module_>(module);
            init_gantrix(m);
            return 0;
        },
        -1);
}

PyModuleDef_Slot g_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec_gantrix)}, {0, nullptr}};
PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "gantrix", nullptr, 0, nullptr, g_slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace zorbel

extern "C" PYBIND11_EXPORT PyObject* PyInit_gantrix() { return PyModuleDef_Init(&zorbel::g_def); }
