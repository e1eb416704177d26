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
// NaN and infinity. Nothing is skipped and no division is guarded: a NaN or an infinity
// reaches exactly the windows that hold its day, through IEEE arithmetic (a window holding
// +inf and -inf sums to NaN; 0 * inf is NaN; 0 / 0 is NaN). Exceptions to "NaN in, NaN out":
// count counts NaN as true; ts_argmax and ts_argmin give the position of the window's first
// NaN; ts_rank sorts NaN above every number. Dispersion is the population form (divisor n);
// skew (n > 2) and kurt (n > 3) apply the usual small-sample corrections; higher moments and
// the two-input statistics use window means of powers and products (raw moments).
//
// Algorithms.
// - per_window: the windows are handled in blocks of kBlock consecutive windows; each window
//   is reduced from its own n values, oldest first (no running totals), so no rounding error
//   is carried from one window to the next. The loops run across the windows of a block (the
//   outer loop over the n positions of a window), which the compiler vectorises. A strided or
//   reversed series is gathered block by block into a small buffer; a contiguous one is read
//   in place.
// - MonotonicDeque: ts_max, ts_min, ts_argmax and ts_argmin keep the candidates of the
//   current window in a ring buffer, in time order with strictly worsening values, and the
//   window's NaN days in a second ring; O(T) and exact, ties going to the oldest day.
// - count slides an integer count (exact); bool sums are counts.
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
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace zorbel {
namespace window {

using index_t = std::ptrdiff_t;

// A read-only series: element i is data[i * stride] (stride in elements, may be negative).
template <class T>
struct Series {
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
inline bool is_nan(T v) {
    if constexpr (std::is_floating_point_v<T>) return std::isnan(v);
    else return false;
}

template <class T>
inline bool truth(T v) {
    return v != T(0);  // NaN != 0: true
}

constexpr index_t kBlock = 256;  // windows per block: the accumulators of a block stay in L1

// ---------------------------------------------------------------------------------------------
// Drivers

// Calls reduce(b, cnt, n, out) for blocks of cnt <= kBlock windows: b[k .. k + n) is window k
// of the block (contiguous), out[k] its result.
template <class T, class R, class Reduce>
void per_window(Series<T> x, index_t n, R* out, Reduce&& reduce) {
    const index_t m = window_count(x.size, n);
    std::unique_ptr<T[]> buf;
    if (x.stride != 1) buf.reset(new T[std::min(x.size, kBlock + n - 1)]);
    for (index_t i0 = 0; i0 < m; i0 += kBlock) {
        const index_t cnt = std::min(kBlock, m - i0);
        const T* b;
        if (x.stride == 1) {
            b = x.data + i0;
        } else {
            for (index_t t = 0, len = cnt + n - 1; t < len; ++t) buf[t] = x[i0 + t];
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
    std::unique_ptr<TA[]> buf_a;
    std::unique_ptr<TB[]> buf_b;
    if (xa.stride != 1) buf_a.reset(new TA[cap]);
    if (xb.stride != 1) buf_b.reset(new TB[cap]);
    for (index_t i0 = 0; i0 < m; i0 += kBlock) {
        const index_t cnt = std::min(kBlock, m - i0);
        const index_t len = cnt + n - 1;
        const TA* a;
        const TB* b;
        if (xa.stride == 1) {
            a = xa.data + i0;
        } else {
            for (index_t t = 0; t < len; ++t) buf_a[t] = xa[i0 + t];
            a = buf_a.get();
        }
        if (xb.stride == 1) {
            b = xb.data + i0;
        } else {
            for (index_t t = 0; t < len; ++t) buf_b[t] = xb[i0 + t];
            b = buf_b.get();
        }
        reduce(a, b, cnt, n, out + i0);
    }
}

// Sliding extremes. `beats(v, w)` is true when v is strictly better than w (v > w for the
// maximum), so among equal values the oldest stays in front. For each window w (starting on
// day w) calls emit(w, front, first_nan): `front` the best non-NaN entry (null when the window
// holds only NaN), `first_nan` the day of the window's first NaN or -1.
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

// ---------------------------------------------------------------------------------------------
// Block helpers: each fills acc[k] for the cnt windows of a block, every window on its own.

// acc[k] = x[k] + x[k + 1] + ... + x[k + n - 1], in double, oldest first.
template <class T>
inline void block_sums(const T* b, index_t cnt, index_t n, double* acc) {
    for (index_t k = 0; k < cnt; ++k) acc[k] = static_cast<double>(b[k]);
    for (index_t j = 1; j < n; ++j) {
        const T* bj = b + j;
        for (index_t k = 0; k < cnt; ++k) acc[k] += static_cast<double>(bj[k]);
    }
}

// acc[k] = sum over the window of (x - mean[k])^2.
template <class T>
inline void block_centred_squares(const T* b, index_t cnt, index_t n, const double* mean, double* acc) {
    for (index_t k = 0; k < cnt; ++k) {
        const double d = static_cast<double>(b[k]) - mean[k];
        acc[k] = d * d;
    }
    for (index_t j = 1; j < n; ++j) {
        const T* bj = b + j;
        for (index_t k = 0; k < cnt; ++k) {
            const double d = static_cast<double>(bj[k]) - mean[k];
            acc[k] += d * d;
        }
    }
}

// acc[k] = sum over the window of x * w[j], w indexed from the oldest value.
template <class T>
inline void block_weighted_sums(const T* b, index_t cnt, index_t n, const double* w, double* acc) {
    for (index_t k = 0; k < cnt; ++k) acc[k] = static_cast<double>(b[k]) * w[0];
    for (index_t j = 1; j < n; ++j) {
        const T* bj = b + j;
        const double wj = w[j];
        for (index_t k = 0; k < cnt; ++k) acc[k] += static_cast<double>(bj[k]) * wj;
    }
}

// mean[k] = window mean; sd[k] = population standard deviation (two passes: mean, then the
// mean of the squared deviations from it).
template <class T>
inline void block_mean_sd(const T* b, index_t cnt, index_t n, double* mean, double* sd) {
    const double dn = static_cast<double>(n);
    block_sums(b, cnt, n, mean);
    for (index_t k = 0; k < cnt; ++k) mean[k] /= dn;
    block_centred_squares(b, cnt, n, mean, sd);
    for (index_t k = 0; k < cnt; ++k) sd[k] = std::sqrt(sd[k] / dn);
}

[[noreturn]] inline void integer_overflow(const char* what) {
    throw std::overflow_error(std::string("integer overflow: a window's ") + what + " does not fit in int64");
}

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
        per_window(x, n, out, [](const T* b, index_t cnt, index_t n, std::int64_t* o) {
            for (index_t k = 0; k < cnt; ++k) {
                std::int64_t s = static_cast<std::int64_t>(b[k]);
                for (index_t j = 1; j < n; ++j)
                    if (__builtin_add_overflow(s, static_cast<std::int64_t>(b[k + j]), &s)) integer_overflow("sum");
                o[k] = s;
            }
        });
    } else {
        per_window(x, n, out, [](const T* b, index_t cnt, index_t n, double* o) {
            double acc[kBlock];
            block_sums(b, cnt, n, acc);
            for (index_t k = 0; k < cnt; ++k) o[k] = acc[k];
        });
    }
}

template <class T>
void ma(Series<T> x, index_t n, double* out) {
    per_window(x, n, out, [](const T* b, index_t cnt, index_t n, double* o) {
        double acc[kBlock];
        block_sums(b, cnt, n, acc);
        const double dn = static_cast<double>(n);
        for (index_t k = 0; k < cnt; ++k) o[k] = acc[k] / dn;
    });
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
    per_window(x, n, out, [&weights](const T* b, index_t cnt, index_t n, double* o) {
        double acc[kBlock];
        block_weighted_sums(b, cnt, n, weights.data(), acc);
        for (index_t k = 0; k < cnt; ++k) o[k] = acc[k];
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
    if constexpr (std::is_same_v<T, bool>) {
        per_window(x, n, out, [](const bool* b, index_t cnt, index_t n, std::int64_t* o) {
            for (index_t k = 0; k < cnt; ++k) {
                std::int64_t p = b[k];
                for (index_t j = 1; j < n; ++j) p &= static_cast<std::int64_t>(b[k + j]);
                o[k] = p;
            }
        });
    } else if constexpr (std::is_integral_v<T>) {
        per_window(x, n, out, [](const T* b, index_t cnt, index_t n, std::int64_t* o) {
            for (index_t k = 0; k < cnt; ++k) {
                std::int64_t p = static_cast<std::int64_t>(b[k]);
                for (index_t j = 1; j < n; ++j)
                    if (__builtin_mul_overflow(p, static_cast<std::int64_t>(b[k + j]), &p)) integer_overflow("product");
                o[k] = p;
            }
        });
    } else {
        per_window(x, n, out, [](const T* b, index_t cnt, index_t n, double* o) {
            double acc[kBlock];
            for (index_t k = 0; k < cnt; ++k) acc[k] = static_cast<double>(b[k]);
            for (index_t j = 1; j < n; ++j) {
                const T* bj = b + j;
                for (index_t k = 0; k < cnt; ++k) acc[k] *= static_cast<double>(bj[k]);
            }
            for (index_t k = 0; k < cnt; ++k) o[k] = acc[k];
        });
    }
}

// ---------------------------------------------------------------------------------------------
// Extremes, their positions and rank

template <class T>
void ts_max(Series<T> x, index_t n, T* out) {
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
    arg_extreme(x, n, out, [](T v, T w) { return v > w; });
}

template <class T>
void ts_argmin(Series<T> x, index_t n, double* out) {
    arg_extreme(x, n, out, [](T v, T w) { return v < w; });
}

template <class T>
void ts_rank(Series<T> x, index_t n, double* out) {
    per_window(x, n, out, [](const T* b, index_t cnt, index_t n, double* o) {
        double below[kBlock];  // older values <= the newest: its place in a stable sort
        const T* newest = b + (n - 1);
        for (index_t k = 0; k < cnt; ++k) below[k] = 0.0;
        for (index_t j = 0; j + 1 < n; ++j) {
            const T* bj = b + j;
            for (index_t k = 0; k < cnt; ++k) below[k] += bj[k] <= newest[k] ? 1.0 : 0.0;
        }
        const double dn = static_cast<double>(n);
        for (index_t k = 0; k < cnt; ++k) {
            const double place = is_nan(newest[k]) ? dn - 1 : below[k];  // NaN sorts above every number
            o[k] = place / dn;
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Dispersion, slope and deviations

template <class T>
void variance(Series<T> x, index_t n, double* out) {
    per_window(x, n, out, [](const T* b, index_t cnt, index_t n, double* o) {
        double mean[kBlock], acc[kBlock];
        const double dn = static_cast<double>(n);
        block_sums(b, cnt, n, mean);
        for (index_t k = 0; k < cnt; ++k) mean[k] /= dn;
        block_centred_squares(b, cnt, n, mean, acc);
        for (index_t k = 0; k < cnt; ++k) o[k] = acc[k] / dn;
    });
}

template <class T>
void stddev(Series<T> x, index_t n, double* out) {
    per_window(x, n, out, [](const T* b, index_t cnt, index_t n, double* o) {
        double mean[kBlock], sd[kBlock];
        block_mean_sd(b, cnt, n, mean, sd);
        for (index_t k = 0; k < cnt; ++k) o[k] = sd[k];
    });
}

// Least-squares slope of the window's values against the positions 0 .. n - 1 (window 1: 0 / 0).
template <class T>
void slope(Series<T> y, index_t n, double* out) {
    window_count(y.size, n);
    std::vector<double> pos(static_cast<std::size_t>(n));
    for (index_t j = 0; j < n; ++j) pos[j] = static_cast<double>(j);
    const double sumx = static_cast<double>(n * (n - 1) / 2);  // exact: 0 + 1 + ... + (n - 1)
    const double sumxsqr = static_cast<double>(n * (n - 1) * (2 * n - 1)) / 6;
    const double divisor = static_cast<double>(n) * sumxsqr - sumx * sumx;
    per_window(y, n, out, [&](const T* b, index_t cnt, index_t n, double* o) {
        double sxy[kBlock], sy[kBlock];
        block_weighted_sums(b, cnt, n, pos.data(), sxy);
        block_sums(b, cnt, n, sy);
        const double dn = static_cast<double>(n);
        for (index_t k = 0; k < cnt; ++k) o[k] = (dn * sxy[k] - sy[k] * sumx) / divisor;
    });
}

template <class T>
void avedev(Series<T> x, index_t n, double* out) {
    per_window(x, n, out, [](const T* b, index_t cnt, index_t n, double* o) {
        double mean[kBlock], acc[kBlock];
        const double dn = static_cast<double>(n);
        block_sums(b, cnt, n, mean);
        for (index_t k = 0; k < cnt; ++k) mean[k] /= dn;
        for (index_t k = 0; k < cnt; ++k) acc[k] = std::fabs(static_cast<double>(b[k]) - mean[k]);
        for (index_t j = 1; j < n; ++j) {
            const T* bj = b + j;
            for (index_t k = 0; k < cnt; ++k) acc[k] += std::fabs(static_cast<double>(bj[k]) - mean[k]);
        }
        for (index_t k = 0; k < cnt; ++k) o[k] = acc[k] / dn;
    });
}

// (newest - mean) / sd of the same window, which includes the newest value.
template <class T>
void zscore(Series<T> x, index_t n, double* out) {
    per_window(x, n, out, [](const T* b, index_t cnt, index_t n, double* o) {
        double mean[kBlock], sd[kBlock];
        block_mean_sd(b, cnt, n, mean, sd);
        const T* newest = b + (n - 1);
        for (index_t k = 0; k < cnt; ++k) o[k] = (static_cast<double>(newest[k]) - mean[k]) / sd[k];
    });
}

// ---------------------------------------------------------------------------------------------
// Higher moments, from window means of powers (raw moments)

// (mean(x^3) - 3 u sd^2 - u^3) / sd^3, times sqrt(n (n - 1)) / (n - 2) when n > 2.
template <class T>
void skew(Series<T> x, index_t n, double* out) {
    window_count(x.size, n);
    const bool corrected = n > 2;
    const double c = corrected ? std::pow(static_cast<double>(n * (n - 1)), 0.5) / static_cast<double>(n - 2) : 1.0;
    per_window(x, n, out, [&](const T* b, index_t cnt, index_t n, double* o) {
        double u[kBlock], sd[kBlock], s3[kBlock];
        const double dn = static_cast<double>(n);
        block_mean_sd(b, cnt, n, u, sd);
        for (index_t k = 0; k < cnt; ++k) {
            const double v = static_cast<double>(b[k]);
            s3[k] = v * v * v;
        }
        for (index_t j = 1; j < n; ++j) {
            const T* bj = b + j;
            for (index_t k = 0; k < cnt; ++k) {
                const double v = static_cast<double>(bj[k]);
                s3[k] += v * v * v;
            }
        }
        for (index_t k = 0; k < cnt; ++k) {
            const double u3 = s3[k] / dn;
            double r = (u3 - 3 * u[k] * sd[k] * sd[k] - u[k] * u[k] * u[k]) / (sd[k] * sd[k] * sd[k]);
            if (corrected) r = c * r;
            o[k] = r;
        }
    });
}

// Fourth central moment v = E[x^4] - 3 u^4 - 4 u E[x^3] + 6 u^2 E[x^2]; n > 3: the
// bias-corrected sample excess kurtosis, else v / sd^4 - 3.
template <class T>
void kurt(Series<T> x, index_t n, double* out) {
    window_count(x.size, n);
    const bool corrected = n > 3;
    const double head = static_cast<double>((n + 1) * n * n);
    const double denom = corrected ? static_cast<double>((n - 1) * (n - 2) * (n - 3)) : 1.0;
    const double tail = corrected ? static_cast<double>(3 * (n - 1) * (n - 1)) / static_cast<double>((n - 2) * (n - 3)) : 0.0;
    per_window(x, n, out, [&](const T* b, index_t cnt, index_t n, double* o) {
        double u[kBlock], sd[kBlock], s2[kBlock], s3[kBlock], s4[kBlock];
        const double dn = static_cast<double>(n);
        block_mean_sd(b, cnt, n, u, sd);
        for (index_t k = 0; k < cnt; ++k) {
            const double v = static_cast<double>(b[k]);
            const double v2 = v * v;
            s2[k] = v2;
            s3[k] = v * v2;
            s4[k] = v2 * v2;
        }
        for (index_t j = 1; j < n; ++j) {
            const T* bj = b + j;
            for (index_t k = 0; k < cnt; ++k) {
                const double v = static_cast<double>(bj[k]);
                const double v2 = v * v;
                s2[k] += v2;
                s3[k] += v * v2;
                s4[k] += v2 * v2;
            }
        }
        for (index_t k = 0; k < cnt; ++k) {
            const double u2 = s2[k] / dn, u3 = s3[k] / dn, u4 = s4[k] / dn;
            const double uu = u[k] * u[k];
            const double m2 = sd[k] * sd[k];
            const double v = ((u4 - (3 * uu) * uu) - (4 * u[k]) * u3) + (6 * uu) * u2;
            if (corrected) {
                const double q = dn * m2 / (dn - 1);  // sample variance
                o[k] = head * v / (denom * q * q) - tail;
            } else {
                o[k] = v / (m2 * m2) - 3;
            }
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Two-input statistics (the element-wise products are taken in double)

// Window sums of a, b and a * b.
template <class TA, class TB>
inline void block_cross_sums(const TA* a, const TB* b, index_t cnt, index_t n, double* sa, double* sb, double* sab) {
    for (index_t k = 0; k < cnt; ++k) {
        const double va = static_cast<double>(a[k]), vb = static_cast<double>(b[k]);
        sa[k] = va;
        sb[k] = vb;
        sab[k] = va * vb;
    }
    for (index_t j = 1; j < n; ++j) {
        const TA* aj = a + j;
        const TB* bj = b + j;
        for (index_t k = 0; k < cnt; ++k) {
            const double va = static_cast<double>(aj[k]), vb = static_cast<double>(bj[k]);
            sa[k] += va;
            sb[k] += vb;
            sab[k] += va * vb;
        }
    }
}

// mean(a b) - mean(a) mean(b): the population covariance (divisor n).
template <class TA, class TB>
void covariance(index_t n, Series<TA> a, Series<TB> b, double* out) {
    per_window(a, b, n, out, [](const TA* pa, const TB* pb, index_t cnt, index_t n, double* o) {
        double sa[kBlock], sb[kBlock], sab[kBlock];
        block_cross_sums(pa, pb, cnt, n, sa, sb, sab);
        const double dn = static_cast<double>(n);
        for (index_t k = 0; k < cnt; ++k) o[k] = sab[k] / dn - (sa[k] / dn) * (sb[k] / dn);
    });
}

// Covariance in raw-moment form over the product of the two-pass standard deviations.
template <class TA, class TB>
void correlation(index_t n, Series<TA> a, Series<TB> b, double* out) {
    per_window(a, b, n, out, [](const TA* pa, const TB* pb, index_t cnt, index_t n, double* o) {
        double sa[kBlock], sb[kBlock], sab[kBlock], sda[kBlock], sdb[kBlock];
        block_cross_sums(pa, pb, cnt, n, sa, sb, sab);
        const double dn = static_cast<double>(n);
        for (index_t k = 0; k < cnt; ++k) {
            sa[k] /= dn;
            sb[k] /= dn;
        }
        block_centred_squares(pa, cnt, n, sa, sda);
        block_centred_squares(pb, cnt, n, sb, sdb);
        for (index_t k = 0; k < cnt; ++k) {
            const double sd_a = std::sqrt(sda[k] / dn), sd_b = std::sqrt(sdb[k] / dn);
            o[k] = (sab[k] / dn - sa[k] * sb[k]) / (sd_a * sd_b);
        }
    });
}

// Least-squares slope of y on x: sum (x - mx)(y - my) / sum (x - mx)^2, both written as
// expanded raw sums: (Sxy - 2 mx Sy) + mx my n over (Sxx - 2 mx Sx) + mx mx n.
template <class TX, class TY>
void regression(index_t n, Series<TX> x, Series<TY> y, double* out) {
    per_window(x, y, n, out, [](const TX* px, const TY* py, index_t cnt, index_t n, double* o) {
        double sx[kBlock], sy[kBlock], sxy[kBlock], sxx[kBlock];
        block_cross_sums(px, py, cnt, n, sx, sy, sxy);
        for (index_t k = 0; k < cnt; ++k) {
            const double v = static_cast<double>(px[k]);
            sxx[k] = v * v;
        }
        for (index_t j = 1; j < n; ++j) {
            const TX* xj = px + j;
            for (index_t k = 0; k < cnt; ++k) {
                const double v = static_cast<double>(xj[k]);
                sxx[k] += v * v;
            }
        }
        const double dn = static_cast<double>(n);
        for (index_t k = 0; k < cnt; ++k) {
            const double mx = sx[k] / dn, my = sy[k] / dn;
            const double v1 = (sxy[k] - (2 * mx) * sy[k]) + (mx * my) * dn;
            const double v2 = (sxx[k] - (2 * mx) * sx[k]) + (mx * mx) * dn;
            o[k] = v1 / v2;
        }
    });
}

}  // namespace window
}  // namespace zorbel
