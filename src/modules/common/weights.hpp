// The weights of the dynamic moving average (DMA, SMA_CN, EMA_CN), for zorbel.func and for the
// indicators that smooth with them, so that both compute a weight one way and refuse it in the
// words of the function the caller called.
//
//   periods: what the smoothing operators and the indicators take for a period (N, M, SHORT ...):
//       a number or a factor (a factor period gives a weight of its own each day); a bool, a
//       complex number, text or None is refused with a TypeError naming the function and the
//       parameter.
//   ema / sma: EMA_CN's weight 2.0 / (N + 1) and SMA_CN's 1.0 * M / N, in Python's arithmetic (N
//       = -1 of EMA_CN and N = 0 of SMA_CN are Python's ZeroDivisionError).
//   require_positive: a weight that is a number must be above 0.  A weight of 0 repeats the first
//       value for ever, a negative one makes the average swing ever wider (values of 1e82 within
//       a year), and NaN is no weight; they are refused when the factor is built, with a
//       ValueError that names the function and what the caller gave.  A weight above 1 is the
//       kernel's to take (it is used as 1); a factor weight is read day by day by the kernel.
#pragma once

#include "common/arguments.hpp"
#include "common/factor.hpp"

#include <cmath>
#include <string>

namespace zorbel {
namespace weights {

inline void require_period(py::handle value, const char* who, const char* name) {
    if (is_factor(value)) return;
    if (arguments::is_bool(value) || arguments::is_complex(value) ||
        !PyNumber_Check(value.ptr()))
        throw py::type_error(std::string(who) + ": " + name + " must be a number or a factor, got " +
                             arguments::described(value));
}

// "N=-3", "alpha='-1'": a parameter as the caller gave it, for messages (a numpy number as printed).
inline std::string given(const char* name, py::handle value) {
    return std::string(name) + "=" + (PyUnicode_Check(value.ptr()) ? short_label(value) : short_text(value));
}

// 2.0 / (N + 1), a numpy integer N taken as the int of its value (np.uint8(255) + 1 would wrap to 0).
inline py::object ema(py::handle N) {
    py::object span = steal(PyNumber_Add(arguments::plain_integer(N).ptr(), py::int_(1).ptr()));
    return steal(PyNumber_TrueDivide(py::float_(2.0).ptr(), span.ptr()));
}

// 1.0 * M / N, in this order.
inline py::object sma(py::handle N, py::handle M) {
    py::object scaled = steal(PyNumber_Multiply(py::float_(1.0).ptr(), M.ptr()));
    return steal(PyNumber_TrueDivide(scaled.ptr(), N.ptr()));
}

// `gives`: what gave the weight, with its verb ("N=-3 gives", "N=5 and M=-1 give").
inline void require_positive(py::handle weight, const char* who, const std::string& gives) {
    if (is_factor(weight)) return;
    const double w = PyFloat_AsDouble(weight.ptr());
    if (w == -1.0 && PyErr_Occurred()) {  // no float: DMA's conversion names it
        PyErr_Clear();
        return;
    }
    if (w > 0.0) return;
    throw py::value_error(std::string(who) + ": " + gives + " the weight " + repr_of(py::float_(w)) +
                          "; a smoothing weight must be above 0 (0 repeats the first value, a negative "
                          "weight makes the average diverge)");
}

}  // namespace weights
}  // namespace zorbel
