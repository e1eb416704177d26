// Recursive smoothing along one stock series: the dynamic moving average behind DMA, SMA_CN and
// EMA_CN.
//
// What it computes: for an input series x and weights a (one number, or one weight per day),
//     y[start] = x[start]                                   (start: the first valid day)
//     y[i]     = (1 - a[i]) * y[i-1] + a[i] * x[i]          (every later valid day)
// where y[i-1] is the last valid output before day i.  SMA_CN(N, M) is the weight M / N and
// EMA_CN(N) the weight 2 / (N + 1); both run through `dma`.  One output per input: the result has
// the input's length.
//
// NaN and infinity policy:
// - A NaN input gives NaN on its day and leaves the recursion's state as it was, so the next valid
//   input continues from the last valid output (one missing day does not erase the rest of the
//   stock's history).  Leading NaNs stay NaN; the recursion starts at the first valid input.
// - A NaN weight on a day after the start is treated like a NaN input on that day.  The weight of
//   the starting day is never read: the start needs none (as `alpha[0]` is never read).
// - A weight above 1 is used as 1 (today's value only): above 1 the recursion overshoots and above
//   2 it diverges.  Weights below 0 are used as they are.
// - Infinite inputs and weights follow IEEE arithmetic: an infinite input makes the state
//   infinite, and a NaN that the arithmetic produces (inf - inf, 0 * inf) becomes the state like
//   any other result.  Only NaN inputs and weights are skipped.
//
// Algorithm: one sequential pass (the recursion cannot be vectorised over the array).  The update
// keeps the literal form (1 - a) * y + a * x, two products and one sum per element, so results are
// the plain 64-bit arithmetic of that formula.  Inputs are read in place through strided views
// (any stride, reversed included); the only writes go to the caller's output of the same length.
// Lengths are 64-bit and checked before the loop; an empty input gives an empty output.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/strided.hpp"

namespace zorbel {
namespace smoothing {

// The recursion, shared by every weight source: `Weights` is a StridedView<double> (a weight per
// day) or a ConstantView<double> (one weight); `x` a StridedView<double>.  `out` holds
// x.size() doubles.
template <class Input, class Weights>
inline void smooth_recursive(const Input& x, const Weights& alpha, double* out) {
    const std::int64_t n = x.size();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::int64_t i = 0;
    // Leading missing inputs: nothing to start from yet.
    while (i < n && std::isnan(x[i])) out[i++] = nan;
    if (i == n) return;
    double y = x[i];
    out[i++] = y;
    for (; i < n; ++i) {
        const double xi = x[i];
        double a = alpha[i];
        if (std::isnan(xi) || std::isnan(a)) {  // missing day: keep the state
            out[i] = nan;
            continue;
        }
        if (a > 1.0) a = 1.0;  // above 1 the recursion overshoots, above 2 it diverges
        y = (1.0 - a) * y + a * xi;
        out[i] = y;
    }
}

// Dynamic moving average with one weight for every day.
inline void dma(const StridedView<double>& s, double alpha, double* out) {
    smooth_recursive(s, ConstantView<double>(alpha, s.size()), out);
}

// Dynamic moving average with the weight of each day taken from `alpha` (same length as `s`).
inline void dma_array(const StridedView<double>& s, const StridedView<double>& alpha, double* out) {
    if (s.size() != alpha.size())
        throw LengthMismatch("dma_array: s and alpha differ in length");
    smooth_recursive(s, alpha, out);
}

}  // namespace smoothing
}  // namespace zorbel
