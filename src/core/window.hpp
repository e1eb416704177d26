// Rolling-window kernels over one stock's series of traded days.
//
// What they compute. For a series x[0..T) and a window n (an integer, 1 <= n <= T) every
// kernel returns T - n + 1 values, oldest window first: value i belongs to the window
// x[i], ..., x[i + n - 1], that is to day i + n - 1. One input: sum, ma, wma, ema, product,
// count, ts_max, ts_min, ts_rank, stddev, variance, slope, ts_argmax, ts_argmin, avedev, zscore, skew,
// kurt. Two inputs of one common length: correlation, covariance, regression.
//
// Element types. Inputs are bool, integer or floating point. sum and product of bool or
// integers stay integers (int64), count gives int64, ts_max and ts_min keep the input type,
// every other kernel gives double (ma of bool is the share of true values). Integer sums and
// products that leave int64 throw std::overflow_error instead of wrapping around. The powers
// and products inside skew, kurt and the two-input kernels are taken in double.
//
// NaN and infinity. Nothing is skipped: a NaN or an infinity reaches exactly the windows that
// hold its day, through IEEE arithmetic (a window holding +inf and -inf sums to NaN; 0 * inf is
// NaN; 0 / 0 is NaN). Exceptions to "NaN in, NaN out": count counts NaN as true; ts_argmax and
// ts_argmin give the position of the window's first NaN; ts_rank sorts NaN above every number.
// Dispersion is the population form (divisor n); skew (n > 2) and kurt (n > 3) apply the usual
// small-sample corrections; higher moments and the two-input statistics use window means of
// powers and products (raw moments).
//
// Degenerate windows. A window of equal values has std and var exactly 0 and, as an input of
// covariance, a covariance of exactly 0 (NaN when the other input's window holds NaN or an
// infinity). zscore, skew, kurt, correlation and regression give NaN where their divisor is zero
// or no larger than the rounding of the window sums it is formed from (rounding_share(n) times
// the same terms taken in absolute value): there the quotient would be one of rounding residues.
// Every other window keeps the plain formula's value, bit for bit.
//
// Algorithms.
// - per_window: the windows are handled in blocks of kBlock consecutive windows; each window
//   is reduced from its own n values (no running totals), so no rounding error is carried from
//   one window to the next and a result depends only on its window's values, whatever its
//   position. The block kernels (namespace block) run across many windows at once in vector
//   lanes (core/lanes.hpp), compiled for AVX-512, AVX2 and the baseline and picked at run
//   time; every lane does the same operations in the same order, so results do not depend on
//   the machine. A contiguous float64 series is read in place; a strided, reversed, bool or
//   integer one is gathered into doubles block by block.
// - Window sums (sum, ma, and the means inside std, var, avedev, zscore) add shared pair sums
//   x[i] + x[i + 1]: ((x0 + x1) + (x2 + x3)) + ..., one grouping for every window. Standard
//   deviations are two-pass (the mean, then the mean squared deviation from it); square roots
//   are IEEE ones taken with vector instructions.
// - ts_max, ts_min, ts_argmax, ts_argmin: short windows (kScanExtremes, kScanPositions) are
//   scanned directly in lanes; longer ones (and bool or integer series) go through
//   monotonic_deque, O(T): the candidates of the current window in a ring buffer, in time order
//   with strictly worsening values, the window's NaN days in a second ring. Both give
//   identical results, ties going to the oldest day.
// - count slides an integer count (exact); bool sums are counts; integer sums and products are
//   checked window by window.
// - ts_rank counts, per window, the older values that are <= the newest one: the newest
//   value's place in a stable ascending sort (ties rank the newest above the older equal
//   values; a NaN newest value ranks last).
//
// Kernels validate the window and, for two inputs, the lengths, and throw
// std::invalid_argument; they read nothing outside [0, T) of each series.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "core/lanes.hpp"

namespace zorbel {
namespace window {

using index_t = std::ptrdiff_t;

// A read-only series: element i is data[i * stride] (stride in elements, may be negative).
template <class T>
struct Series {
    using value_type = T;
    const T* data = nullptr;
    index_t size = 0;
    index_t stride = 1;
    T operator[](index_t i) const { return data[i * stride]; }
};

template <class T>
Series<T> series(const T* data, index_t size, index_t stride = 1) {
    static_assert(std::is_arithmetic_v<T>, "series of bool, integers or floating point");
    return Series<T>{data, size, stride};
}

// sum and product keep integers (and count bools) as int64, floating point as double.
template <class T>
using total_t = std::conditional_t<std::is_floating_point_v<T>, double, std::int64_t>;

// Number of windows; throws unless 1 <= n <= size.
inline index_t window_count(index_t size, index_t n) {
    if (size <= 0)
        throw std::invalid_argument("window " + std::to_string(n) + " over an empty series: there is no full window");
    if (n < 1 || n > size)
        throw std::invalid_argument("window must be an integer from 1 to the series length " + std::to_string(size) +
                                    ", got " + std::to_string(n));
    return size - n + 1;
}

inline void check_same_length(index_t a, index_t b) {
    if (a != b)
        throw std::invalid_argument("the two series must have the same length, got " + std::to_string(a) + " and " +
                                    std::to_string(b));
}

template <class T>
inline bool truth(T v) {
    return v != T(0);  // NaN != 0: true
}

constexpr index_t kBlock = 256;  // windows per block: the accumulators of a block stay in L1

// The share of a window statistic's terms below which rounding can account for all of it: the
// window sums of n terms round by at most about (n + 4) / 2 units of the last place of their
// magnitude, so a divisor within 2 (n + 4) eps of the terms it is formed from is no more than
// rounding.
inline double rounding_share(index_t n) {
    return 2.0 * (static_cast<double>(n) + 4.0) * std::numeric_limits<double>::epsilon();
}

// Whether the n values from b are all equal (NaN equals nothing, so a window holding one is not).
inline bool all_equal(const double* b, index_t n) {
    for (index_t j = 1; j < n; ++j)
        if (!(b[j] == b[0])) return false;
    return b[0] == b[0];
}

// Whether any of flags[0 .. cnt) is non-zero: an OR of their bits, which compilers vectorise.
inline bool any_flag(const double* flags, index_t cnt) {
    std::uint64_t any = 0;
    for (index_t k = 0; k < cnt; ++k) {
        std::uint64_t bits;
        std::memcpy(&bits, flags + k, sizeof bits);
        any |= bits;
    }
    return any != 0;
}

[[noreturn]] inline void integer_overflow(const char* what) {
    throw std::overflow_error(std::string("integer overflow: a window's ") + what + " does not fit in int64");
}

// ---------------------------------------------------------------------------------------------
// Block kernels: each fills out[k] for the cnt windows b[k .. k + n) of a contiguous block, every
// window from its own values; impl:: holds the bodies over a lane type, the names below them
// dispatch to the widest instruction set the processor has.

namespace block {
namespace impl {

using lanes::for_groups;
using lanes::load;
using lanes::splat;
using lanes::store;

// Window sums from pair sums p[i] = x[i] + x[i + 1], shared by the windows that hold both days:
// ((x0 + x1) + (x2 + x3)) + ... (+ x[n - 1] when n is odd), the same grouping for every window,
// so a window's sum depends on its own values only; about half the adds of a plain scan.
ZORBEL_INLINE const double* pair_sums(const double* x, index_t len, double* local, index_t local_size,
                                      std::vector<double>& heap) {
    double* p = local;
    if (len - 1 > local_size) {
        heap.resize(static_cast<std::size_t>(len - 1));
        p = heap.data();
    }
    for (index_t i = 0; i + 1 < len; ++i) p[i] = x[i] + x[i + 1];
    return p;
}

template <class V>
ZORBEL_INLINE V window_sum(const double* x, const double* pairs, index_t k, index_t n) {
    if (n == 1) return load<V>(x + k);
    V s = load<V>(pairs + k);
    index_t j = 2;
    for (; j + 1 < n; j += 2) s = s + load<V>(pairs + k + j);
    if (j < n) s = s + load<V>(x + k + j);
    return s;
}

constexpr index_t kPairsOnStack = kBlock + 256;

// out[k] = x[k] + x[k + 1] + ... + x[k + n - 1]
template <class L>
ZORBEL_INLINE void sums(const double* b, index_t cnt, index_t n, double* out) {
    double local[kPairsOnStack];
    std::vector<double> heap;
    const double* pairs = pair_sums(b, cnt + n - 1, local, kPairsOnStack, heap);
    for_groups<L>(cnt, [&](auto as, index_t k) __attribute__((always_inline)) {
        using V = typename decltype(as)::type;
        store(out + k, window_sum<V>(b, pairs, k, n));
    });
}

// out[k] = window sum / n: numpy's mean.
template <class L>
ZORBEL_INLINE void means(const double* b, index_t cnt, index_t n, double* out) {
    const double dn = static_cast<double>(n);
    double local[kPairsOnStack];
    std::vector<double> heap;
    const double* pairs = pair_sums(b, cnt + n - 1, local, kPairsOnStack, heap);
    for_groups<L>(cnt, [&](auto as, index_t k) __attribute__((always_inline)) {
        using V = typename decltype(as)::type;
        store(out + k, window_sum<V>(b, pairs, k, n) / dn);
    });
}

// mean[k] = window mean (sum / n); var[k] = mean of the squared deviations from it: the
// population variance in two passes over the window. A window of equal values gets its value as
// mean and the variance 0 exactly: the sum of n equal values is not always n times the value,
// which would leave a residue of rounding size in both. Only windows whose variance is within
// that residue of their mean are looked at value by value.
template <class L>
ZORBEL_INLINE void mean_var(const double* b, index_t cnt, index_t n, double* mean, double* var) {
    const double dn = static_cast<double>(n);
    const double share = rounding_share(n);
    double local[kPairsOnStack], suspect[kBlock];
    std::vector<double> heap;
    const double* pairs = pair_sums(b, cnt + n - 1, local, kPairsOnStack, heap);
    for_groups<L>(cnt, [&](auto as, index_t k) __attribute__((always_inline)) {
        using V = typename decltype(as)::type;
        const V m = window_sum<V>(b, pairs, k, n) / dn;
        V d = load<V>(b + k) - m;
        V q = d * d;
        for (index_t j = 1; j < n; ++j) {
            d = load<V>(b + k + j) - m;
            q = q + d * d;
        }
        const V v = q / dn, residue = share * m;
        store(mean + k, m);
        store(var + k, v);
        store(suspect + k, lanes::one_if_le(v, residue * residue));
    });
    if (!any_flag(suspect, cnt)) return;
    for (index_t k = 0; k < cnt; ++k)
        if (suspect[k] != 0.0 && all_equal(b + k, n)) {
            mean[k] = b[k];
            var[k] = 0.0;
        }
}

// out[k] = mean of |x - mean| over window k, mean = the window mean.
template <class L>
ZORBEL_INLINE void mean_abs_deviation(const double* b, index_t cnt, index_t n, double* out) {
    const double dn = static_cast<double>(n);
    double local[kPairsOnStack];
    std::vector<double> heap;
    const double* pairs = pair_sums(b, cnt + n - 1, local, kPairsOnStack, heap);
    for_groups<L>(cnt, [&](auto as, index_t k) __attribute__((always_inline)) {
        using V = typename decltype(as)::type;
        const V m = window_sum<V>(b, pairs, k, n) / dn;
        V a = lanes::abs(load<V>(b + k) - m);
        for (index_t j = 1; j < n; ++j) a = a + lanes::abs(load<V>(b + k + j) - m);
        store(out + k, a / dn);
    });
}

// out[k] = sum of x * w[j] over window k, w[0] weighting the oldest value
template <class L>
ZORBEL_INLINE void weighted_sums(const double* b, index_t cnt, index_t n, const double* w, double* out) {
    for_groups<L>(cnt, [&](auto as, index_t k) __attribute__((always_inline)) {
        using V = typename decltype(as)::type;
        V s = load<V>(b + k) * w[0];
        for (index_t j = 1; j < n; ++j) s = s + load<V>(b + k + j) * w[j];
        store(out + k, s);
    });
}

template <class L>
ZORBEL_INLINE void products(const double* b, index_t cnt, index_t n, double* out) {
    for_groups<L>(cnt, [&](auto as, index_t k) __attribute__((always_inline)) {
        using V = typename decltype(as)::type;
        V p = load<V>(b + k);
        for (index_t j = 1; j < n; ++j) p = p * load<V>(b + k + j);
        store(out + k, p);
    });
}

// The moments skew needs, in one pass for the sums plus one for the deviations: mean[k], the
// population variance var[k] (two-pass) and the window sum of x^3 = (x * x) * x.
template <class L>
ZORBEL_INLINE void skew_moments(const double* b, index_t cnt, index_t n, double* mean, double* var, double* s3) {
    const double dn = static_cast<double>(n);
    for_groups<L>(cnt, [&](auto as, index_t k) __attribute__((always_inline)) {
        using V = typename decltype(as)::type;
        V x = load<V>(b + k);
        V a1 = x, a3 = x * x * x;
        for (index_t j = 1; j < n; ++j) {
            x = load<V>(b + k + j);
            a1 = a1 + x;
            a3 = a3 + x * x * x;
        }
        const V m = a1 / dn;
        V d = load<V>(b + k) - m;
        V q = d * d;
        for (index_t j = 1; j < n; ++j) {
            d = load<V>(b + k + j) - m;
            q = q + d * d;
        }
        store(mean + k, m);
        store(var + k, q / dn);
        store(s3 + k, a3);
    });
}

// The same for kurt: mean, variance and the window sums of x^2, x^3 = x * x^2, x^4 = x^2 * x^2.
template <class L>
ZORBEL_INLINE void kurt_moments(const double* b, index_t cnt, index_t n, double* mean, double* var, double* s2,
                                double* s3, double* s4) {
    const double dn = static_cast<double>(n);
    for_groups<L>(cnt, [&](auto as, index_t k) __attribute__((always_inline)) {
        using V = typename decltype(as)::type;
        V x = load<V>(b + k);
        V x2 = x * x;
        V a1 = x, a2 = x2, a3 = x * x2, a4 = x2 * x2;
        for (index_t j = 1; j < n; ++j) {
            x = load<V>(b + k + j);
            x2 = x * x;
            a1 = a1 + x;
            a2 = a2 + x2;
            a3 = a3 + x * x2;
            a4 = a4 + x2 * x2;
        }
        const V m = a1 / dn;
        V d = load<V>(b + k) - m;
        V q = d * d;
        for (index_t j = 1; j < n; ++j) {
            d = load<V>(b + k + j) - m;
            q = q + d * d;
        }
        store(mean + k, m);
        store(var + k, q / dn);
        store(s2 + k, a2);
        store(s3 + k, a3);
        store(s4 + k, a4);
    });
}

// out[k] = how many older values of window k are <= its newest value (NaN compares false).
template <class L>
ZORBEL_INLINE void rank_counts(const double* b, index_t cnt, index_t n, double* out) {
    for_groups<L>(cnt, [&](auto as, index_t k) __attribute__((always_inline)) {
        using V = typename decltype(as)::type;
        const V newest = load<V>(b + k + n - 1);
        V c = splat<V>(0.0);
        for (index_t j = 0; j + 1 < n; ++j) c = c + lanes::one_if_le(load<V>(b + k + j), newest);
        store(out + k, c);
    });
}

// Window extremes and their first positions by direct scans (short windows); NaN as numpy:
// the extreme of a window holding NaN is NaN, its position that of the first NaN.
template <class L, bool Max>
ZORBEL_INLINE void extreme_scan(const double* b, index_t cnt, index_t n, double* out) {
    for_groups<L>(cnt, [&](auto as, index_t k) __attribute__((always_inline)) {
        using V = typename decltype(as)::type;
        V best = load<V>(b + k);
        V nans = lanes::one_if_nan(best);
        for (index_t j = 1; j < n; ++j) {
            const V x = load<V>(b + k + j);
            best = Max ? lanes::greater_of(best, x) : lanes::less_of(best, x);
            nans = nans + lanes::one_if_nan(x);
        }
        store(out + k, lanes::if_greater(nans, splat<V>(0.0), splat<V>(std::numeric_limits<double>::quiet_NaN()), best));
    });
}

template <class L, bool Max>
ZORBEL_INLINE void position_scan(const double* b, index_t cnt, index_t n, double* out) {
    const double never = static_cast<double>(n);  // no NaN in the window
    for_groups<L>(cnt, [&](auto as, index_t k) __attribute__((always_inline)) {
        using V = typename decltype(as)::type;
        V best = load<V>(b + k);
        V at = splat<V>(0.0);
        V nan_at = lanes::if_nan(best, splat<V>(0.0), splat<V>(never));
        for (index_t j = 1; j < n; ++j) {
            const V x = load<V>(b + k + j);
            const V pos = splat<V>(static_cast<double>(j));
            if constexpr (Max) {
                at = lanes::if_greater(x, best, pos, at);
                best = lanes::greater_of(best, x);
            } else {
                at = lanes::if_less(x, best, pos, at);
                best = lanes::less_of(best, x);
            }
            nan_at = lanes::less_of(nan_at, lanes::if_nan(x, pos, splat<V>(never)));  // the first NaN stays
        }
        store(out + k, lanes::if_less(nan_at, splat<V>(never), nan_at, at));
    });
}

template <class L>
ZORBEL_INLINE void max_scan(const double* b, index_t cnt, index_t n, double* out) { extreme_scan<L, true>(b, cnt, n, out); }
template <class L>
ZORBEL_INLINE void min_scan(const double* b, index_t cnt, index_t n, double* out) { extreme_scan<L, false>(b, cnt, n, out); }
template <class L>
ZORBEL_INLINE void argmax_scan(const double* b, index_t cnt, index_t n, double* out) { position_scan<L, true>(b, cnt, n, out); }
template <class L>
ZORBEL_INLINE void argmin_scan(const double* b, index_t cnt, index_t n, double* out) { position_scan<L, false>(b, cnt, n, out); }

// Window sums of a, b and a * b; with Screened, also suspect[k] = 1.0 where the mean of window k
// of a or of b is within rounding of its first value, as in a window of equal values.
template <class L, bool Screened = false>
ZORBEL_INLINE void cross_sums(const double* a, const double* b, index_t cnt, index_t n, double* sa, double* sb,
                              double* sab, double* suspect = nullptr) {
    const double inv_n = 1.0 / static_cast<double>(n);  // a screen, so the reciprocal serves
    const double share = rounding_share(n);
    for_groups<L>(cnt, [&](auto as, index_t k) __attribute__((always_inline)) {
        using V = typename decltype(as)::type;
        const V a0 = load<V>(a + k), b0 = load<V>(b + k);
        V x = a0, y = b0;
        V s_a = x, s_b = y, s_ab = x * y;
        for (index_t j = 1; j < n; ++j) {
            x = load<V>(a + k + j);
            y = load<V>(b + k + j);
            s_a = s_a + x;
            s_b = s_b + y;
            s_ab = s_ab + x * y;
        }
        store(sa + k, s_a);
        store(sb + k, s_b);
        store(sab + k, s_ab);
        if constexpr (Screened) {
            const V near_a = lanes::one_if_le(lanes::abs(s_a * inv_n - a0), share * lanes::abs(a0));
            const V near_b = lanes::one_if_le(lanes::abs(s_b * inv_n - b0), share * lanes::abs(b0));
            store(suspect + k, near_a + near_b);
        }
    });
}

// Window sums of a * b.
template <class L>
ZORBEL_INLINE void product_sums(const double* a, const double* b, index_t cnt, index_t n, double* out) {
    for_groups<L>(cnt, [&](auto as, index_t k) __attribute__((always_inline)) {
        using V = typename decltype(as)::type;
        V s = load<V>(a + k) * load<V>(b + k);
        for (index_t j = 1; j < n; ++j) s = s + load<V>(a + k + j) * load<V>(b + k + j);
        store(out + k, s);
    });
}

// Window sums of x * x.
template <class L>
ZORBEL_INLINE void square_sums(const double* b, index_t cnt, index_t n, double* out) {
    for_groups<L>(cnt, [&](auto as, index_t k) __attribute__((always_inline)) {
        using V = typename decltype(as)::type;
        V x = load<V>(b + k);
        V s = x * x;
        for (index_t j = 1; j < n; ++j) {
            x = load<V>(b + k + j);
            s = s + x * x;
        }
        store(out + k, s);
    });
}

// ---- whole kernels for one block: the per-window passes, then the per-window formula, all
// compiled for the dispatched instruction set (the formulas' divisions vectorise too).

template <class L>
ZORBEL_INLINE void stddev(const double* b, index_t cnt, index_t n, double* out) {
    double mean[kBlock];
    mean_var<L>(b, cnt, n, mean, out);
    lanes::sqrt_in_place(out, cnt);
}

// (newest - mean) / sd; NaN where sd is within rounding of the mean.
template <class L>
ZORBEL_INLINE void zscore(const double* b, index_t cnt, index_t n, double* out) {
    double mean[kBlock];
    mean_var<L>(b, cnt, n, mean, out);
    lanes::sqrt_in_place(out, cnt);
    const double* newest = b + (n - 1);
    const double share = rounding_share(n);
    for (index_t k = 0; k < cnt; ++k)
        out[k] = out[k] <= share * std::fabs(mean[k]) ? std::numeric_limits<double>::quiet_NaN()
                                                      : (newest[k] - mean[k]) / out[k];
}

// (n * sum(j x_j) - sum(x) * sumx) / divisor, j = 0 for the oldest day.
template <class L>
ZORBEL_INLINE void slope(const double* b, index_t cnt, index_t n, const double* pos, double sumx, double divisor,
                         double* out) {
    double sy[kBlock];
    weighted_sums<L>(b, cnt, n, pos, out);
    sums<L>(b, cnt, n, sy);
    const double dn = static_cast<double>(n);
    for (index_t k = 0; k < cnt; ++k) out[k] = (dn * out[k] - sy[k] * sumx) / divisor;
}

// The newest value's place among its window (NaN last) over n.
template <class L>
ZORBEL_INLINE void rank_places(const double* b, index_t cnt, index_t n, double* out) {
    rank_counts<L>(b, cnt, n, out);
    const double dn = static_cast<double>(n);
    const double* newest = b + (n - 1);
    for (index_t k = 0; k < cnt; ++k) out[k] = (newest[k] == newest[k] ? out[k] : dn - 1) / dn;
}

// (mean(x^3) - 3 u sd^2 - u^3) / sd^3, times c when the window is longer than 2; NaN where sd^3
// is within rounding of the three terms.
template <class L>
ZORBEL_INLINE void skew(const double* b, index_t cnt, index_t n, double c, double* out) {
    double u[kBlock], sd[kBlock];
    const double dn = static_cast<double>(n);
    const double share = rounding_share(n);
    skew_moments<L>(b, cnt, n, u, sd, out);
    lanes::sqrt_in_place(sd, cnt);
    for (index_t k = 0; k < cnt; ++k) {
        const double u3 = out[k] / dn;
        const double t1 = 3 * u[k] * sd[k] * sd[k], t2 = u[k] * u[k] * u[k];
        const double d = sd[k] * sd[k] * sd[k];
        out[k] = d <= share * (std::fabs(u3) + std::fabs(t1) + std::fabs(t2)) ? std::numeric_limits<double>::quiet_NaN()
                                                                              : (u3 - t1 - t2) / d;
    }
    if (n > 2)
        for (index_t k = 0; k < cnt; ++k) out[k] = c * out[k];
}

// v = E[x^4] - 3 u^4 - 4 u E[x^3] + 6 u^2 E[x^2]; n > 3: head v / (denom q^2) - tail with q the
// sample variance; else v / sd^4 - 3. NaN where sd^4 is within rounding of the four terms of v.
template <class L>
ZORBEL_INLINE void kurt(const double* b, index_t cnt, index_t n, double head, double denom, double tail, double* out) {
    double u[kBlock], sd[kBlock], s2[kBlock], s3[kBlock];
    const double dn = static_cast<double>(n);
    const double share = rounding_share(n);
    kurt_moments<L>(b, cnt, n, u, sd, s2, s3, out);
    lanes::sqrt_in_place(sd, cnt);
    for (index_t k = 0; k < cnt; ++k) {
        const double u2 = s2[k] / dn, u3 = s3[k] / dn, u4 = out[k] / dn;
        const double uu = u[k] * u[k];
        const double m2 = sd[k] * sd[k];
        const double t1 = (3 * uu) * uu, t2 = (4 * u[k]) * u3, t3 = (6 * uu) * u2;
        const double v = ((u4 - t1) - t2) + t3;
        const bool degenerate = m2 * m2 <= share * (((std::fabs(u4) + std::fabs(t1)) + std::fabs(t2)) + std::fabs(t3));
        s2[k] = degenerate ? std::numeric_limits<double>::quiet_NaN() : v;
        sd[k] = m2;
    }
    if (n > 3) {
        for (index_t k = 0; k < cnt; ++k) {
            const double q = dn * sd[k] / (dn - 1);  // sample variance
            out[k] = head * s2[k] / (denom * q * q) - tail;
        }
    } else {
        for (index_t k = 0; k < cnt; ++k) out[k] = s2[k] / (sd[k] * sd[k]) - 3;
    }
}

// mean(a b) - mean(a) mean(b); exactly 0 where either window holds equal values (NaN where the
// other holds NaN or an infinity, or the equal values are infinite).
template <class L>
ZORBEL_INLINE void covariance(const double* a, const double* b, index_t cnt, index_t n, double* out) {
    double sa[kBlock], sb[kBlock], suspect[kBlock];
    cross_sums<L, true>(a, b, cnt, n, sa, sb, out, suspect);
    const double dn = static_cast<double>(n);
    for (index_t k = 0; k < cnt; ++k) out[k] = out[k] / dn - (sa[k] / dn) * (sb[k] / dn);
    if (!any_flag(suspect, cnt)) return;
    for (index_t k = 0; k < cnt; ++k)
        if (suspect[k] != 0.0 && (all_equal(a + k, n) || all_equal(b + k, n)))
            out[k] = ((sa[k] - sa[k]) + (sb[k] - sb[k])) + (out[k] - out[k]);  // 0, or NaN
}

// (mean(a b) - mean(a) mean(b)) / (sd(a) sd(b)), the standard deviations two-pass; NaN where
// sd(a) sd(b) is within rounding of the two raw moments.
template <class L>
ZORBEL_INLINE void correlation(const double* a, const double* b, index_t cnt, index_t n, double* out) {
    double ma[kBlock], mb[kBlock], sda[kBlock], sdb[kBlock];
    const double dn = static_cast<double>(n);
    const double share = rounding_share(n);
    mean_var<L>(a, cnt, n, ma, sda);
    mean_var<L>(b, cnt, n, mb, sdb);
    lanes::sqrt_in_place(sda, cnt);
    lanes::sqrt_in_place(sdb, cnt);
    product_sums<L>(a, b, cnt, n, out);
    for (index_t k = 0; k < cnt; ++k) {
        const double mab = out[k] / dn, m = ma[k] * mb[k], d = sda[k] * sdb[k];
        out[k] = d <= share * (std::fabs(mab) + std::fabs(m)) ? std::numeric_limits<double>::quiet_NaN() : (mab - m) / d;
    }
}

// ((Sxy - 2 mx Sy) + mx my n) / ((Sxx - 2 mx Sx) + mx mx n); NaN where the divisor is within
// rounding of its three terms.
template <class L>
ZORBEL_INLINE void regression(const double* x, const double* y, index_t cnt, index_t n, double* out) {
    double sx[kBlock], sy[kBlock], sxx[kBlock];
    cross_sums<L>(x, y, cnt, n, sx, sy, out);
    square_sums<L>(x, cnt, n, sxx);
    const double dn = static_cast<double>(n);
    const double share = rounding_share(n);
    for (index_t k = 0; k < cnt; ++k) {
        const double mx = sx[k] / dn, my = sy[k] / dn;
        const double v1 = (out[k] - (2 * mx) * sy[k]) + (mx * my) * dn;
        const double t1 = (2 * mx) * sx[k], t2 = (mx * mx) * dn;
        const double v2 = (sxx[k] - t1) + t2;
        out[k] = v2 <= share * ((sxx[k] + std::fabs(t1)) + t2) ? std::numeric_limits<double>::quiet_NaN() : v1 / v2;
    }
}

}  // namespace impl

ZORBEL_LANES_DISPATCH(sums, (const double* b, index_t cnt, index_t n, double* out), (b, cnt, n, out))
ZORBEL_LANES_DISPATCH(means, (const double* b, index_t cnt, index_t n, double* out), (b, cnt, n, out))
ZORBEL_LANES_DISPATCH(mean_var, (const double* b, index_t cnt, index_t n, double* mean, double* var), (b, cnt, n, mean, var))
ZORBEL_LANES_DISPATCH(mean_abs_deviation, (const double* b, index_t cnt, index_t n, double* out), (b, cnt, n, out))
ZORBEL_LANES_DISPATCH(weighted_sums, (const double* b, index_t cnt, index_t n, const double* w, double* out),
                      (b, cnt, n, w, out))
ZORBEL_LANES_DISPATCH(products, (const double* b, index_t cnt, index_t n, double* out), (b, cnt, n, out))
ZORBEL_LANES_DISPATCH(max_scan, (const double* b, index_t cnt, index_t n, double* out), (b, cnt, n, out))
ZORBEL_LANES_DISPATCH(min_scan, (const double* b, index_t cnt, index_t n, double* out), (b, cnt, n, out))
ZORBEL_LANES_DISPATCH(argmax_scan, (const double* b, index_t cnt, index_t n, double* out), (b, cnt, n, out))
ZORBEL_LANES_DISPATCH(argmin_scan, (const double* b, index_t cnt, index_t n, double* out), (b, cnt, n, out))
ZORBEL_LANES_DISPATCH(stddev, (const double* b, index_t cnt, index_t n, double* out), (b, cnt, n, out))
ZORBEL_LANES_DISPATCH(zscore, (const double* b, index_t cnt, index_t n, double* out), (b, cnt, n, out))
ZORBEL_LANES_DISPATCH(slope, (const double* b, index_t cnt, index_t n, const double* pos, double sumx, double divisor,
                              double* out), (b, cnt, n, pos, sumx, divisor, out))
ZORBEL_LANES_DISPATCH(rank_places, (const double* b, index_t cnt, index_t n, double* out), (b, cnt, n, out))
ZORBEL_LANES_DISPATCH(skew, (const double* b, index_t cnt, index_t n, double c, double* out), (b, cnt, n, c, out))
ZORBEL_LANES_DISPATCH(kurt, (const double* b, index_t cnt, index_t n, double head, double denom, double tail,
                             double* out), (b, cnt, n, head, denom, tail, out))
ZORBEL_LANES_DISPATCH(covariance, (const double* a, const double* b, index_t cnt, index_t n, double* out),
                      (a, b, cnt, n, out))
ZORBEL_LANES_DISPATCH(correlation, (const double* a, const double* b, index_t cnt, index_t n, double* out),
                      (a, b, cnt, n, out))
ZORBEL_LANES_DISPATCH(regression, (const double* x, const double* y, index_t cnt, index_t n, double* out),
                      (x, y, cnt, n, out))

}  // namespace block

// ---------------------------------------------------------------------------------------------
// Drivers

// Calls reduce(b, cnt, n, out) for blocks of cnt <= kBlock windows: b[k .. k + n) is window k
// of the block, as doubles, contiguous; out[k] its result. A contiguous double series is read
// in place; any other is gathered (and converted) block by block.
template <class T>
const double* contiguous_doubles(Series<T> x) {
    if constexpr (std::is_same_v<T, double>) return x.stride == 1 ? x.data : nullptr;
    else return nullptr;
}

template <class T, class Reduce>
void per_window(Series<T> x, index_t n, double* out, Reduce&& reduce) {
    const index_t m = window_count(x.size, n);
    const double* direct = contiguous_doubles(x);
    std::unique_ptr<double[]> buf;
    if (!direct) buf.reset(new double[std::min(x.size, kBlock + n - 1)]);
    for (index_t i0 = 0; i0 < m; i0 += kBlock) {
        const index_t cnt = std::min(kBlock, m - i0);
        const double* b;
        if (direct) {
            b = direct + i0;
        } else {
            for (index_t t = 0, len = cnt + n - 1; t < len; ++t) buf[t] = static_cast<double>(x[i0 + t]);
            b = buf.get();
        }
        reduce(b, cnt, n, out + i0);
    }
}

// The same for two series of one length: reduce(a, b, cnt, n, out).
template <class TA, class TB, class Reduce>
void per_window(Series<TA> xa, Series<TB> xb, index_t n, double* out, Reduce&& reduce) {
    check_same_length(xa.size, xb.size);
    const index_t m = window_count(xa.size, n);
    const index_t cap = std::min(xa.size, kBlock + n - 1);
    const double* direct_a = contiguous_doubles(xa);
    const double* direct_b = contiguous_doubles(xb);
    std::unique_ptr<double[]> buf_a, buf_b;
    if (!direct_a) buf_a.reset(new double[cap]);
    if (!direct_b) buf_b.reset(new double[cap]);
    for (index_t i0 = 0; i0 < m; i0 += kBlock) {
        const index_t cnt = std::min(kBlock, m - i0);
        const index_t len = cnt + n - 1;
        const double* a;
        const double* b;
        if (direct_a) {
            a = direct_a + i0;
        } else {
            for (index_t t = 0; t < len; ++t) buf_a[t] = static_cast<double>(xa[i0 + t]);
            a = buf_a.get();
        }
        if (direct_b) {
            b = direct_b + i0;
        } else {
            for (index_t t = 0; t < len; ++t) buf_b[t] = static_cast<double>(xb[i0 + t]);
            b = buf_b.get();
        }
        reduce(a, b, cnt, n, out + i0);
    }
}

// Sliding extremes in O(T). `beats(v, w)` is true when v is strictly better than w (v > w for
// the maximum), so among equal values the oldest stays in front. For each window w (starting
// on day w) calls emit(w, front, first_nan): `front` the best non-NaN entry (null when the
// window holds only NaN), `first_nan` the day of the window's first NaN or -1.
template <class T>
struct DequeEntry {
    T value;
    index_t day;
};

template <class T, class Beats, class Emit>
void monotonic_deque(Series<T> x, index_t n, Beats&& beats, Emit&& emit) {
    window_count(x.size, n);
    index_t cap = 1;
    while (cap < n) cap <<= 1;  // at most n entries are live at once
    const index_t mask = cap - 1;
    std::unique_ptr<DequeEntry<T>[]> dq(new DequeEntry<T>[cap]);
    std::unique_ptr<index_t[]> nans;
    if constexpr (std::is_floating_point_v<T>) nans.reset(new index_t[cap]);
    index_t head = 0, tail = 0, nan_head = 0, nan_tail = 0;
    for (index_t i = 0; i < x.size; ++i) {
        const index_t start = i - n + 1;
        if (head != tail && dq[head & mask].day < start) ++head;  // only day start - 1 can expire
        const T v = x[i];
        bool nan_day = false;
        if constexpr (std::is_floating_point_v<T>) {
            if (nan_head != nan_tail && nans[nan_head & mask] < start) ++nan_head;
            if (std::isnan(v)) {
                nans[nan_tail++ & mask] = i;  // NaN days stay out of the value order
                nan_day = true;
            }
        }
        if (!nan_day) {
            while (tail != head && beats(v, dq[(tail - 1) & mask].value)) --tail;
            dq[tail++ & mask] = DequeEntry<T>{v, i};
        }
        if (start >= 0) {
            const DequeEntry<T>* front = head != tail ? &dq[head & mask] : nullptr;
            index_t first_nan = -1;
            if constexpr (std::is_floating_point_v<T>)
                if (nan_head != nan_tail) first_nan = nans[nan_head & mask];
            emit(start, front, first_nan);
        }
    }
}

// Up to these window lengths a direct vector scan of each window beats the deque.
constexpr index_t kScanExtremes = 40;
constexpr index_t kScanPositions = 24;

// ---------------------------------------------------------------------------------------------
// Moving sums and averages

template <class T>
void count(Series<T> x, index_t n, std::int64_t* out) {
    const index_t m = window_count(x.size, n);
    std::int64_t c = 0;
    for (index_t i = 0; i < n; ++i) c += truth(x[i]);
    out[0] = c;
    for (index_t w = 1; w < m; ++w) {
        c += static_cast<std::int64_t>(truth(x[w + n - 1])) - static_cast<std::int64_t>(truth(x[w - 1]));
        out[w] = c;
    }
}

template <class T>
void sum(Series<T> x, index_t n, total_t<T>* out) {
    if constexpr (std::is_same_v<T, bool>) {
        count(x, n, out);  // a sum of truth values is their count
    } else if constexpr (std::is_integral_v<T>) {
        const index_t m = window_count(x.size, n);
        for (index_t k = 0; k < m; ++k) {
            std::int64_t s = static_cast<std::int64_t>(x[k]);
            for (index_t j = 1; j < n; ++j)
                if (__builtin_add_overflow(s, static_cast<std::int64_t>(x[k + j]), &s)) integer_overflow("sum");
            out[k] = s;
        }
    } else {
        per_window(x, n, out, block::sums);
    }
}

template <class T>
void ma(Series<T> x, index_t n, double* out) {
    per_window(x, n, out, block::means);
}

// Linear weights 2k / (n (n + 1)), k = 1 (oldest) .. n (newest); they add up to 1.
inline std::vector<double> wma_weights(index_t n) {
    std::vector<double> w(static_cast<std::size_t>(n));
    const double denom = static_cast<double>(n * (n + 1));
    for (index_t j = 0; j < n; ++j) w[j] = static_cast<double>(2 * (j + 1)) / denom;
    return w;
}

// alpha (1 - alpha)^(n - 1 - j) with alpha = 2 / (n + 1), j = 0 the oldest. Deliberately not
// rescaled: they add up to 1 - (1 - alpha)^n, what an average started from 0 reaches.
inline std::vector<double> ema_weights(index_t n) {
    std::vector<double> w(static_cast<std::size_t>(n));
    const double alpha = 2.0 / static_cast<double>(n + 1);
    for (index_t j = 0; j < n; ++j) w[j] = alpha * std::pow(1 - alpha, static_cast<double>(n - 1 - j));
    return w;
}

template <class T>
void weighted_sum(Series<T> x, index_t n, const std::vector<double>& weights, double* out) {
    per_window(x, n, out, [&weights](const double* b, index_t cnt, index_t n, double* o) {
        block::weighted_sums(b, cnt, n, weights.data(), o);
    });
}

template <class T>
void wma(Series<T> x, index_t n, double* out) {
    window_count(x.size, n);  // before the weights: a bad window must not size a vector
    weighted_sum(x, n, wma_weights(n), out);
}

template <class T>
void ema(Series<T> x, index_t n, double* out) {
    window_count(x.size, n);
    weighted_sum(x, n, ema_weights(n), out);
}

template <class T>
void product(Series<T> x, index_t n, total_t<T>* out) {
    if constexpr (std::is_floating_point_v<T>) {
        per_window(x, n, out, block::products);
    } else {
        const index_t m = window_count(x.size, n);
        for (index_t k = 0; k < m; ++k) {
            std::int64_t p = static_cast<std::int64_t>(x[k]);
            for (index_t j = 1; j < n; ++j)
                if (__builtin_mul_overflow(p, static_cast<std::int64_t>(x[k + j]), &p)) integer_overflow("product");
            out[k] = p;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Extremes, their positions and rank

template <class T>
void ts_max(Series<T> x, index_t n, T* out) {
    if constexpr (std::is_same_v<T, double>) {
        if (n <= kScanExtremes) return per_window(x, n, out, block::max_scan);
    }
    monotonic_deque(
        x, n, [](T v, T w) { return v > w; },
        [out](index_t w, const DequeEntry<T>* front, index_t first_nan) {
            if constexpr (std::is_floating_point_v<T>)
                out[w] = first_nan >= 0 ? std::numeric_limits<T>::quiet_NaN() : front->value;
            else
                out[w] = front->value;
        });
}

template <class T>
void ts_min(Series<T> x, index_t n, T* out) {
    if constexpr (std::is_same_v<T, double>) {
        if (n <= kScanExtremes) return per_window(x, n, out, block::min_scan);
    }
    monotonic_deque(
        x, n, [](T v, T w) { return v < w; },
        [out](index_t w, const DequeEntry<T>* front, index_t first_nan) {
            if constexpr (std::is_floating_point_v<T>)
                out[w] = first_nan >= 0 ? std::numeric_limits<T>::quiet_NaN() : front->value;
            else
                out[w] = front->value;
        });
}

// Position (0 = oldest) of the best value; the first NaN's position when the window holds one.
template <class T, class Beats>
void arg_extreme(Series<T> x, index_t n, double* out, Beats&& beats) {
    monotonic_deque(x, n, beats, [out](index_t w, const DequeEntry<T>* front, index_t first_nan) {
        out[w] = static_cast<double>((first_nan >= 0 ? first_nan : front->day) - w);
    });
}

template <class T>
void ts_argmax(Series<T> x, index_t n, double* out) {
    if constexpr (std::is_same_v<T, double>) {
        if (n <= kScanPositions) return per_window(x, n, out, block::argmax_scan);
    }
    arg_extreme(x, n, out, [](T v, T w) { return v > w; });
}

template <class T>
void ts_argmin(Series<T> x, index_t n, double* out) {
    if constexpr (std::is_same_v<T, double>) {
        if (n <= kScanPositions) return per_window(x, n, out, block::argmin_scan);
    }
    arg_extreme(x, n, out, [](T v, T w) { return v < w; });
}

// The newest value's place in a stable ascending sort of its window, over the window length.
template <class T>
void ts_rank(Series<T> x, index_t n, double* out) {
    if constexpr (std::is_floating_point_v<T> || std::is_same_v<T, bool>) {  // exact in double
        per_window(x, n, out, block::rank_places);
    } else {  // integers compare as integers
        const index_t m = window_count(x.size, n);
        const double dn = static_cast<double>(n);
        for (index_t k = 0; k < m; ++k) {
            const T newest = x[k + n - 1];
            index_t below = 0;
            for (index_t j = 0; j + 1 < n; ++j) below += x[k + j] <= newest;
            out[k] = static_cast<double>(below) / dn;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Dispersion, slope and deviations

template <class T>
void variance(Series<T> x, index_t n, double* out) {
    per_window(x, n, out, [](const double* b, index_t cnt, index_t n, double* o) {
        double mean[kBlock];
        block::mean_var(b, cnt, n, mean, o);
    });
}

template <class T>
void stddev(Series<T> x, index_t n, double* out) {
    per_window(x, n, out, block::stddev);
}

// Least-squares slope of the window's values against the positions 0 .. n - 1 (window 1: 0 / 0).
template <class T>
void slope(Series<T> y, index_t n, double* out) {
    window_count(y.size, n);
    std::vector<double> pos(static_cast<std::size_t>(n));
    for (index_t j = 0; j < n; ++j) pos[j] = static_cast<double>(j);
    // In double, not index_t: n^3 leaves int64 for windows over two million; exact below 2^53.
    const double dn = static_cast<double>(n);
    const double sumx = dn * (dn - 1) / 2;  // 0 + 1 + ... + (n - 1)
    const double sumxsqr = dn * (dn - 1) * (2 * dn - 1) / 6;
    const double divisor = dn * sumxsqr - sumx * sumx;
    per_window(y, n, out, [&](const double* b, index_t cnt, index_t n, double* o) {
        block::slope(b, cnt, n, pos.data(), sumx, divisor, o);
    });
}

template <class T>
void avedev(Series<T> x, index_t n, double* out) {
    per_window(x, n, out, block::mean_abs_deviation);
}

// (newest - mean) / sd of the same window, which includes the newest value.
template <class T>
void zscore(Series<T> x, index_t n, double* out) {
    per_window(x, n, out, block::zscore);
}

// ---------------------------------------------------------------------------------------------
// Higher moments, from window means of powers (raw moments; powers in double)

// (mean(x^3) - 3 u sd^2 - u^3) / sd^3, times sqrt(n (n - 1)) / (n - 2) when n > 2.
template <class T>
void skew(Series<T> x, index_t n, double* out) {
    window_count(x.size, n);
    const double c = n > 2 ? std::pow(static_cast<double>(n * (n - 1)), 0.5) / static_cast<double>(n - 2) : 1.0;
    per_window(x, n, out, [c](const double* b, index_t cnt, index_t n, double* o) { block::skew(b, cnt, n, c, o); });
}

// Fourth central moment v = E[x^4] - 3 u^4 - 4 u E[x^3] + 6 u^2 E[x^2]; n > 3: the
// bias-corrected sample excess kurtosis, else v / sd^4 - 3.
template <class T>
void kurt(Series<T> x, index_t n, double* out) {
    window_count(x.size, n);
    const bool corrected = n > 3;
    const double dn = static_cast<double>(n);  // the constants in double: n^3 leaves int64 past two million
    const double head = (dn + 1) * dn * dn;
    const double denom = corrected ? (dn - 1) * (dn - 2) * (dn - 3) : 1.0;
    const double tail = corrected ? 3 * (dn - 1) * (dn - 1) / ((dn - 2) * (dn - 3)) : 0.0;
    per_window(x, n, out, [=](const double* b, index_t cnt, index_t n, double* o) {
        block::kurt(b, cnt, n, head, denom, tail, o);
    });
}

// ---------------------------------------------------------------------------------------------
// Two-input statistics (the element-wise products are taken in double)

// mean(a b) - mean(a) mean(b): the population covariance (divisor n).
template <class TA, class TB>
void covariance(index_t n, Series<TA> a, Series<TB> b, double* out) {
    per_window(a, b, n, out, block::covariance);
}

// Covariance in raw-moment form over the product of the two-pass standard deviations.
template <class TA, class TB>
void correlation(index_t n, Series<TA> a, Series<TB> b, double* out) {
    per_window(a, b, n, out, block::correlation);
}

// Least-squares slope of y on x: sum (x - mx)(y - my) / sum (x - mx)^2, both written as
// expanded raw sums: (Sxy - 2 mx Sy) + mx my n over (Sxx - 2 mx Sx) + mx mx n.
template <class TX, class TY>
void regression(index_t n, Series<TX> x, Series<TY> y, double* out) {
    per_window(x, y, n, out, block::regression);
}

}  // namespace window
}  // namespace zorbel
