// Mean and sample standard deviation of one series, free of overflow and underflow.
//
// A factor's values may sit at any positive scale (1e-163, 1e154, near the largest double): the
// plain formulas would overflow (a sum, a square) or underflow (a square of 1e-163 is 0), and a
// standardized cross-section would come out NaN, or all zeros, at a scale that changes nothing of
// its ranks.  So the statistics are computed on the values divided by a power of two near their
// largest finite magnitude.  That division is exact, and so is every step after it up to the scale
// (sums, products, quotients and square roots of scaled values are the scaled results), so where
// the plain formulas neither overflow nor underflow the answers are the same bits.
//
// NaN cells are skipped.  An infinite cell takes part like any other value (the mean is infinite
// and the deviation NaN, as numpy and pandas give them); the scale is taken from the finite cells.
// The mean is refined by a second pass (the mean of the deviations from the first estimate is added
// to it), so equal values have exactly their value as mean and a deviation of exactly 0.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace zorbel {
namespace moments {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// x * 2^-k, exactly: one multiplication where 2^-k is a normal double, ldexp otherwise.
struct Scale {
    int k = 0;         // the values are divided by 2^k
    double inv = 1.0;  // 2^-k when it is a normal double, else 0 (use ldexp)

    double down(double x) const { return inv != 0.0 ? x * inv : std::ldexp(x, -k); }
    double up(double x) const { return std::ldexp(x, k); }
};

// The power of two just below the largest finite magnitude among the non-NaN cells (1 when there
// is none, or only zeros): scaled values stay below 2 in magnitude.
inline Scale scale_of(const double* x, std::int64_t len) {
    double top = 0.0;
    for (std::int64_t j = 0; j < len; ++j) {
        const double a = std::fabs(x[j]);
        if (a > top && a != std::numeric_limits<double>::infinity()) top = a;  // NaN compares false
    }
    Scale s;
    if (top == 0.0) return s;
    int e = 0;
    std::frexp(top, &e);  // top = f * 2^e, f in [0.5, 1)
    s.k = e - 1;
    const double inv = std::ldexp(1.0, -s.k);
    s.inv = std::isnormal(inv) ? inv : 0.0;
    return s;
}

struct Moments {
    std::int64_t n = 0;      // non-NaN cells
    bool infinite = false;   // one of them is infinite
    Scale scale;
    double mean = kNaN;      // refined mean of the scaled cells (x / 2^k)
    double ss = kNaN;        // sum of squared deviations of the scaled cells from `mean`

    // Sample standard deviation of the scaled cells (divisor n - 1); NaN for fewer than two cells
    // or an infinite one.
    double sd() const {
        if (n < 2 || infinite) return kNaN;
        return std::sqrt(ss / static_cast<double>(n - 1));
    }
};

// deviations: also the sum of squared deviations (`ss`; NaN without it).
inline Moments of(const double* x, std::int64_t len, bool deviations = true) {
    Moments mo;
    mo.scale = scale_of(x, len);
    const Scale& s = mo.scale;
    double sum = 0.0;
    for (std::int64_t j = 0; j < len; ++j) {
        const double v = x[j];
        if (v != v) continue;
        ++mo.n;
        if (std::isinf(v)) mo.infinite = true;
        sum += s.down(v);
    }
    if (mo.n == 0) return mo;
    double m = sum / static_cast<double>(mo.n);
    if (std::isfinite(m)) {  // second pass: the mean of the deviations corrects the rounding
        double c = 0.0;
        for (std::int64_t j = 0; j < len; ++j)
            if (x[j] == x[j]) c += s.down(x[j]) - m;
        m += c / static_cast<double>(mo.n);
    }
    mo.mean = m;
    if (!deviations) return mo;
    double ss = 0.0;
    for (std::int64_t j = 0; j < len; ++j) {
        const double v = x[j];
        if (v != v) continue;
        const double d = s.down(v) - m;
        ss += d * d;
    }
    mo.ss = ss;
    return mo;
}

// Sample standard deviation of the non-NaN cells, in the values' own unit.
inline double sample_std(const double* x, std::int64_t len) {
    const Moments mo = of(x, len);
    return mo.scale.up(mo.sd());
}

}  // namespace moments
}  // namespace zorbel
