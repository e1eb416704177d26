// Missing-value filling, the crossing test and the float conversion along one stock series:
// the kernels behind TS_FILLNA (fillna_value, fillna_mean, fillna_forward), CROSS (cross) and
// AS_FLOAT (as_float).
//
// What they compute (s a series of n values, all positions counted in the series' own days):
// - fillna_value(s, v): a copy of s with every NaN replaced by v.
// - fillna_mean(s, w): a copy of s with each NaN at a position i >= w - 1 replaced by the mean of
//   the input's non-NaN values at i - w + 1 .. i.  Means are taken from the input only, so a
//   value filled at one position never enters a later mean.  The first w - 1 positions are never
//   filled (their window is incomplete); a window without any value leaves the NaN.
// - fillna_forward(s, limit): a copy of s where, in every run of NaN after a value, the first
//   `limit` NaN take that value; NaN before the first value stay NaN.
// - cross(a, b): for operands of length n, n - 1 flags; flag k is true exactly when
//   a[k] <= b[k] and a[k+1] > b[k+1] (a rises strictly above b on day k + 1).  Either operand may
//   be a constant level (ConstantView).
// - as_float(s): the values of s as 64-bit floats (booleans 0.0 and 1.0, integers their value).
// The callers return the input itself when nothing needs filling: `first_nan_from` and
// `fill_mean_needed` tell them so before any copy is made.
//
// NaN and infinity policy: NaN marks a missing value; integer and boolean series have none.
// Infinite values are values: they are carried forward, filled in, and enter window means by IEEE
// arithmetic (+inf and -inf in one window give NaN).  Every comparison with NaN is false, so a NaN
// on either day, in either operand, gives a false crossing flag.  Comparisons between operands of
// different element types are made in the type numpy would compare them in: integers exactly (as
// int64, or uint64 when both are unsigned), anything with a float (or uint64 beside a signed
// integer) as double.
//
// Algorithms: single passes over strided views (any stride, reversed included) into a
// contiguous output of the caller.  fillna_forward keeps the position of the latest value while
// it walks.  fillna_mean sums each filled position's window afresh (O(w) per NaN, no running sum,
// so no drift with large offsets and no inf - inf poisoning).  cross carries the earlier day's
// comparison forward, so each element is compared twice in all.  Lengths are 64-bit and checked
// before the loops.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "core/strided.hpp"

namespace zorbel {
namespace fill {

template <class T>
inline bool is_missing(T v) {
    if constexpr (std::is_floating_point_v<T>)
        return std::isnan(v);
    else
        return false;  // integers and booleans cannot be missing
}

// Position of the first NaN at or after `from`, or -1 when there is none.
template <class View>
inline std::int64_t first_nan_from(const View& s, std::int64_t from = 0) {
    if (from < 0) from = 0;
    for (std::int64_t i = from; i < s.size(); ++i)
        if (is_missing(s[i])) return i;
    return -1;
}

// --- fillna_value -------------------------------------------------------------------------------

template <class T>
inline void fillna_value(const StridedView<T>& s, T v, T* out) {
    const std::int64_t n = s.size();
    for (std::int64_t i = 0; i < n; ++i) {
        const T x = s[i];
        out[i] = is_missing(x) ? v : x;
    }
}

// --- fillna_mean --------------------------------------------------------------------------------

inline void check_window(std::int64_t window) {
    if (window < 1) throw std::invalid_argument("fillna_mean: window should be at least 1");
}

// True when some position from window - 1 on is NaN, i.e. fillna_mean has something to fill.
template <class T>
inline bool fill_mean_needed(const StridedView<T>& s, std::int64_t window) {
    check_window(window);
    return first_nan_from(s, window - 1) >= 0;
}

// Writes the filled copy into `out` (s.size() values); returns how many NaN found a window
// without any value (they stay NaN).
template <class T>
inline std::int64_t fillna_mean(const StridedView<T>& s, std::int64_t window, T* out) {
    check_window(window);
    const std::int64_t n = s.size();
    std::int64_t empty_windows = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const T x = s[i];
        out[i] = x;
        if (!is_missing(x) || i < window - 1) continue;
        double sum = 0.0;
        std::int64_t count = 0;
        for (std::int64_t j = i - window + 1; j <= i; ++j) {  // the input's own values only
            const T v = s[j];
            if (is_missing(v)) continue;
            sum += static_cast<double>(v);
            ++count;
        }
        if (count == 0) {
            ++empty_windows;
            continue;
        }
        out[i] = static_cast<T>(sum / static_cast<double>(count));
    }
    return empty_windows;
}

// --- fillna_forward -----------------------------------------------------------------------------

template <class T>
inline void fillna_forward(const StridedView<T>& s, std::int64_t limit, T* out) {
    const std::int64_t n = s.size();
    std::int64_t latest = -1;  // position of the latest value, -1 before the first one
    for (std::int64_t i = 0; i < n; ++i) {
        const T x = s[i];
        if (!is_missing(x)) {
            latest = i;
            out[i] = x;
        } else if (latest >= 0 && i - latest <= limit) {
            out[i] = s[latest];
        } else {
            out[i] = x;
        }
    }
}

// --- cross --------------------------------------------------------------------------------------

// The type two element types are compared in (numpy's promotion for comparisons).
template <class X, class Y>
struct compare_domain {
    static constexpr bool any_float = std::is_floating_point_v<X> || std::is_floating_point_v<Y>;
    static constexpr bool both_unsigned =
        (std::is_unsigned_v<X> || std::is_same_v<X, bool>) && (std::is_unsigned_v<Y> || std::is_same_v<Y, bool>);
    static constexpr bool u64_beside_signed =
        (std::is_same_v<X, std::uint64_t> && std::is_signed_v<Y>) ||
        (std::is_same_v<Y, std::uint64_t> && std::is_signed_v<X>);
    using type = std::conditional_t<any_float || u64_beside_signed, double,
                                    std::conditional_t<both_unsigned, std::uint64_t, std::int64_t>>;
};

// `out` holds max(n - 1, 0) flags for operands of length n; both operands must have length n.
template <class A, class B>
inline void cross(const A& a, const B& b, bool* out) {
    if (a.size() != b.size()) throw LengthMismatch("cross: s1 and s2 differ in length");
    using D = typename compare_domain<typename A::value_type, typename B::value_type>::type;
    const std::int64_t n = a.size();
    if (n < 2) return;
    bool at_or_below = static_cast<D>(a[0]) <= static_cast<D>(b[0]);
    for (std::int64_t k = 0; k + 1 < n; ++k) {
        const D x = static_cast<D>(a[k + 1]);
        const D y = static_cast<D>(b[k + 1]);
        out[k] = at_or_below & (x > y);  // no branch: crossings are unpredictable
        at_or_below = x <= y;
    }
}

// --- as_float -----------------------------------------------------------------------------------

template <class T>
inline void as_float(const StridedView<T>& s, double* out) {
    const std::int64_t n = s.size();
    for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<double>(s[i]);
}

}  // namespace fill
}  // namespace zorbel
