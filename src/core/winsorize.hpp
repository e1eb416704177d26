// Winsorization of one cross-section: clipping bounds from the values' own statistics, then a clip.
//
//   std_bounds         mean -/+ n sample standard deviations (divisor: count - 1).
//   percentile_bounds  the left and right percentiles with numpy's default linear interpolation,
//                      reproduced operation by operation: virtual index (count - 1) * q, its two
//                      neighbouring order statistics (found by selection, not a full sort) and
//                      numpy's two-sided lerp; an index at or past the last value takes the largest
//                      value, exactly as numpy does.
//   mad_bounds         median -/+ n median absolute deviations, the plain median of |x - median|
//                      (no consistency factor).  A median of an even count is the mean of the two
//                      middle values.
//   clip               pandas' Series.clip with scalar bounds: a NaN bound clips nothing on its
//                      side, reversed bounds are swapped, NaN cells stay NaN.
//
// NaN policy: every statistic skips NaN cells; a cross-section without any value gets NaN bounds,
// and so comes back unchanged.  Infinite cells take part like other values, as in pandas and numpy:
// an infinite value makes the mean infinite and the standard deviation NaN (nothing is clipped),
// and percentiles next to it follow numpy's arithmetic (inf - inf is NaN).
// The mean and the deviation are core/moments.hpp's: refined by a second pass, so a cross-section
// of equal values has that value as its mean and a standard deviation of exactly 0 (it comes back
// unchanged instead of clipped by rounding noise), and taken at the values' own scale, so that
// values of any magnitude neither overflow (an infinite deviation clips nothing) nor underflow (a
// deviation of 0 would clip every value to the mean).
#pragma once

#include "core/moments.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace zorbel {
namespace winsor {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Bounds {
    double lower = kNaN;
    double upper = kNaN;
};

inline bool is_nan(double x) { return x != x; }

// The non-NaN values of x, in scratch.
inline std::int64_t present(const double* x, std::int64_t n, std::vector<double>& scratch) {
    scratch.clear();
    scratch.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i)
        if (!is_nan(x[i])) scratch.push_back(x[i]);
    return static_cast<std::int64_t>(scratch.size());
}

// The k-th smallest of v (v is reordered).
inline double order_stat(std::vector<double>& v, std::int64_t k) {
    std::nth_element(v.begin(), v.begin() + k, v.end());
    return v[static_cast<std::size_t>(k)];
}

// Median of the values in v (reordered); NaN when v is empty.
inline double median_of(std::vector<double>& v) {
    const std::int64_t m = static_cast<std::int64_t>(v.size());
    if (m == 0) return kNaN;
    const double hi = order_stat(v, m / 2);
    if (m % 2 == 1) return hi;
    // after the selection every value before m/2 is <= hi: the lower middle is their largest
    const double lo = *std::max_element(v.begin(), v.begin() + m / 2);
    return (lo + hi) / 2.0;
}

inline Bounds std_bounds(const double* x, std::int64_t n, double k) {
    const moments::Moments mo = moments::of(x, n);
    if (mo.n < 2) return {};  // no standard deviation: NaN bounds clip nothing
    // mean -/+ k sd at the values' scale, then back to it (NaN sd: NaN bounds)
    const double sd = mo.sd();
    return {mo.scale.up(mo.mean - sd * k), mo.scale.up(mo.mean + sd * k)};
}

// numpy's linear percentile of the m sorted-by-selection values in v at q in [0, 1].
inline double percentile_of(std::vector<double>& v, double q) {
    const std::int64_t m = static_cast<std::int64_t>(v.size());
    if (m == 0) return kNaN;
    const double virt = static_cast<double>(m - 1) * q;
    double prev = std::floor(virt);
    std::int64_t lo, hi;
    if (virt >= static_cast<double>(m - 1)) {
        lo = hi = m - 1;
        prev = -1.0;  // numpy marks the index as "last" with -1 and takes its weight from that
    } else {
        lo = static_cast<std::int64_t>(prev);
        hi = lo + 1;
    }
    const double a = order_stat(v, lo);
    // after the selection every value past lo is >= a: the next order statistic is their smallest
    const double b = hi == lo ? a : *std::min_element(v.begin() + lo + 1, v.end());
    const double t = virt - prev;
    const double diff = b - a;
    return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

// left_pct, right_pct: percentages in [0, 100] (checked by the caller), divided by 100 as numpy does.
inline Bounds percentile_bounds(const double* x, std::int64_t n, double left_pct, double right_pct,
                                std::vector<double>& scratch) {
    if (present(x, n, scratch) == 0) return {};
    const double lower = percentile_of(scratch, left_pct / 100.0);
    const double upper = percentile_of(scratch, right_pct / 100.0);
    return {lower, upper};
}

inline Bounds mad_bounds(const double* x, std::int64_t n, double k, std::vector<double>& scratch) {
    if (present(x, n, scratch) == 0) return {};
    const double median = median_of(scratch);
    for (double& v : scratch) v = std::fabs(v - median);
    const double mad = median_of(scratch);
    return {median - mad * k, median + mad * k};
}

inline void clip(const double* x, std::int64_t n, Bounds b, double* out) {
    double lo = b.lower, hi = b.upper;
    const bool has_lo = !is_nan(lo), has_hi = !is_nan(hi);
    if (has_lo && has_hi && hi < lo) std::swap(lo, hi);
    for (std::int64_t i = 0; i < n; ++i) {
        double v = x[i];
        if (has_lo && v < lo) v = lo;
        if (has_hi && v > hi) v = hi;
        out[i] = v;
    }
}

}  // namespace winsor
}  // namespace zorbel
