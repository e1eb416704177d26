// Cross-sectional kernels: per-date computations over a date-by-stock matrix.
//
// Every kernel treats one row (one date, its cells the stocks of that date) on its own and never
// mixes rows.  Inputs are read in place through MatrixView, which carries explicit element strides,
// so a row-major (C-order) or column-major (Fortran-order, as pandas hands out its float blocks)
// matrix serves alike.  Rows are processed in blocks: a block of a column-major matrix is gathered
// into contiguous row buffers (one cache line per column read), computed, and scattered back.
// Whole-matrix drivers split the rows among `threads` worker threads; the row kernels themselves
// take no locks and keep their scratch per thread.
//
// What each kernel computes, and its NaN / infinity policy:
//   rank_row       percentile rank with the tie methods average, min, max, first and dense,
//                  ascending or descending.  NaN cells stay NaN and are not counted; +-inf are
//                  ranked as ordinary values.  Ranks are divided by the count of non-NaN cells
//                  (dense: by the number of distinct values), so they lie in (0, 1].  "first"
//                  breaks ties by column order in both directions.  Algorithm: sort (value,
//                  column) pairs, walk the groups of equal values (0.0 and -0.0 tie).
//   scale_row      x / sum(|finite cells|) * to.  demean_row: x - mean(finite cells).
//   zscore_row     (x - mean) / sample std (divisor n - 1; NaN when fewer than two finite cells).
//                  For these three, infinite cells are left out of the row statistics but still
//                  take part in the arithmetic, so an infinite cell comes out infinite (IEEE rules
//                  decide 0/0 and x/0).  The mean is refined by a second pass (the mean of the
//                  deviations from the first estimate is added to it), so a row of equal values
//                  has that value exactly as its mean: demean gives 0 and zscore NaN there, not
//                  rounding noise blown up by a tiny deviation.  The deviation is taken from the
//                  squared deviations about that mean, accurate for large offsets.
//   quantile_row   equal-count groups 1..bins, the same cut as pandas.qcut(row, bins, labels):
//                  edges are numpy's linear-interpolation quantiles of the non-NaN values at
//                  probabilities i/bins (pandas nudges each probability that is not exact in binary
//                  up by one ulp), reproduced operation by operation; a value goes to the group
//                  (e[k-1], e[k]], the lowest edge included, found with numpy's searchsorted
//                  (left) including its NaN-last ordering.  A row whose edges are not distinct (no
//                  values, all equal, too few values, with bins above 1) cannot be cut: it comes
//                  out all NaN and the function returns false.  NaN cells stay NaN.  Up to the
//                  row's stock count the bins + 1 edges are stored; beyond it each edge is
//                  computed when read (LazyEdges), so memory and work do not grow with bins.
//   select_row     TOP / BOTTOM: 1 where the "first"-method rank (descending for top, ascending for
//                  bottom; divided by the count of non-NaN cells when pct) is <= threshold, else 0.
//                  NaN cells get 0.  Output is an integer matrix.  The k marked cells are found by
//                  selection (nth_element) under the same total order, not by a full sort.
//   group_demean / group_fillna
//                  industry operators keyed by a group code per column (-1: the stock belongs to no
//                  group).  The group mean of a row is taken over the group's finite cells.
//                  demean: finite cells in a group become x - group mean; every other cell is NaN
//                  (an infinite cell is missing).  fillna: finite cells stay; a missing (NaN or
//                  infinite) cell of a group becomes the group mean, or NaN when the group has no
//                  finite cell that day; a missing cell of a stock without a group is NaN.
//   regression_residual_row
//                  per-date least squares of y on the regressors (and a column of ones, last, when
//                  add_const): the residual y - x a of every stock finite in y and in every
//                  regressor, NaN elsewhere.  The residual of a least-squares fit is the same for
//                  every solution a, in particular for the minimum-norm one of numpy's pinv, so it
//                  is computed as y minus its projection on the span of the design columns:
//                  columns scaled to unit norm (the span, and so the residual, does not change;
//                  the rank decision becomes independent of units), then Householder QR with
//                  column pivoting, stopping when the largest remaining column norm is at most
//                  max(m, p) * eps (rank-deficient dates: collinear regressors, a constant next to
//                  the intercept, fewer stocks than columns).  A date without valid stocks stays
//                  NaN.
//
// Exactness note: quantile edges must match numpy bit for bit, so the interpolation is written as
// numpy writes it; build without floating-point contraction (no -ffp-contract=fast, no -ffast-math).
#pragma once

#include <algorithm>
#include <atomic>
#include <exception>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zorbel {
namespace cs {

// A matrix addressed by element strides: element (r, c) is data[r * row_stride + c * col_stride].
template <class T>
struct MatrixView {
    T* data = nullptr;
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::int64_t row_stride = 0;
    std::int64_t col_stride = 1;

    T& at(std::int64_t r, std::int64_t c) const { return data[r * row_stride + c * col_stride]; }

    static MatrixView row_major(T* data, std::int64_t rows, std::int64_t cols) {
        return MatrixView{data, rows, cols, cols, 1};
    }
    static MatrixView col_major(T* data, std::int64_t rows, std::int64_t cols) {
        return MatrixView{data, rows, cols, 1, rows};
    }
};

using ConstMatrix = MatrixView<const double>;
using DoubleMatrix = MatrixView<double>;
using IntMatrix = MatrixView<std::int64_t>;

enum class RankMethod { average, min, max, first, dense };

inline bool is_nan(double x) { return x != x; }
inline bool is_finite(double x) { return std::isfinite(x); }
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------------------------
// Row kernels: contiguous rows of n cells.

struct RankScratch {
    struct Item {
        double v;
        std::int64_t col;
    };
    std::vector<Item> items, spare;
    std::vector<std::uint64_t> keys, spare_keys;
    std::vector<std::uint32_t> counts;
};

// (value, column) pairs of the non-NaN cells; values negated for a descending order, so that the
// column breaks ties the same way in both directions.  The order below is a strict total order.
inline void collect_items(const double* x, std::int64_t n, bool ascending, RankScratch& s) {
    s.items.clear();
    s.items.reserve(static_cast<std::size_t>(n));
    for (std::int64_t j = 0; j < n; ++j) {
        double v = x[j];
        if (is_nan(v)) continue;
        s.items.push_back({ascending ? v : -v, j});
    }
}

inline bool item_before(const RankScratch::Item& a, const RankScratch::Item& b) {
    return a.v < b.v || (a.v == b.v && a.col < b.col);
}

// An unsigned key in the order of the value (-0.0 keyed as 0.0, which it equals).
inline std::uint64_t order_key(double v) {
    v += 0.0;  // -0.0 + 0.0 is 0.0; every other value is unchanged
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return (b >> 63) ? ~b : (b | (std::uint64_t(1) << 63));
}

// The items in item_before's order.  That order is total, so any correct sort gives the same
// sequence: long rows take a stable radix sort of the value keys (the items come in column order,
// which stability keeps among equal values), 11 bits a pass, skipping the passes whose digit is the
// same for every item; short rows a comparison sort.
inline void sorted_items(const double* x, std::int64_t n, bool ascending, RankScratch& s) {
    collect_items(x, n, ascending, s);
    const std::size_t m = s.items.size();
    if (m < 256) {
        std::sort(s.items.begin(), s.items.end(), item_before);
        return;
    }
    constexpr int kBits = 11, kPasses = 6;  // 6 x 11 bits cover the 64-bit keys
    constexpr std::size_t kBuckets = std::size_t(1) << kBits;
    s.keys.resize(m);
    s.spare_keys.resize(m);
    s.spare.resize(m);
    std::vector<std::uint32_t>& counts = s.counts;
    counts.assign(kBuckets * kPasses, 0);
    for (std::size_t i = 0; i < m; ++i) {
        const std::uint64_t k = order_key(s.items[i].v);
        s.keys[i] = k;
        for (int p = 0; p < kPasses; ++p) ++counts[p * kBuckets + ((k >> (p * kBits)) & (kBuckets - 1))];
    }
    for (int p = 0; p < kPasses; ++p) {
        std::uint32_t* c = counts.data() + p * kBuckets;
        if (c[(s.keys[0] >> (p * kBits)) & (kBuckets - 1)] == m) continue;  // one digit for all: order kept
        std::uint32_t sum = 0;
        for (std::size_t b = 0; b < kBuckets; ++b) {
            const std::uint32_t here = c[b];
            c[b] = sum;
            sum += here;
        }
        for (std::size_t i = 0; i < m; ++i) {
            const std::uint32_t at = c[(s.keys[i] >> (p * kBits)) & (kBuckets - 1)]++;
            s.spare_keys[at] = s.keys[i];
            s.spare[at] = s.items[i];
        }
        s.keys.swap(s.spare_keys);
        s.items.swap(s.spare);
    }
}

inline void rank_row(const double* x, std::int64_t n, RankMethod method, bool ascending, double* out,
                     RankScratch& s) {
    for (std::int64_t j = 0; j < n; ++j) out[j] = kNaN;
    sorted_items(x, n, ascending, s);
    const std::int64_t m = static_cast<std::int64_t>(s.items.size());
    if (m == 0) return;
    std::int64_t group = 0;
    std::int64_t start = 0;
    while (start < m) {
        std::int64_t end = start + 1;
        while (end < m && s.items[end].v == s.items[start].v) ++end;
        ++group;
        for (std::int64_t i = start; i < end; ++i) {
            double r;
            switch (method) {
                case RankMethod::average: r = static_cast<double>(start + 1 + end) / 2.0; break;
                case RankMethod::min: r = static_cast<double>(start + 1); break;
                case RankMethod::max: r = static_cast<double>(end); break;
                case RankMethod::first: r = static_cast<double>(i + 1); break;
                default: r = static_cast<double>(group); break;
            }
            out[s.items[i].col] = r;
        }
        start = end;
    }
    const double denom = static_cast<double>(method == RankMethod::dense ? group : m);
    for (const auto& it : s.items) out[it.col] = out[it.col] / denom;
}

// Row statistics over the finite cells: count, sum and sum of absolute values.
struct FiniteStats {
    std::int64_t n = 0;
    double sum = 0.0;
    double sum_abs = 0.0;
};

inline FiniteStats finite_stats(const double* x, std::int64_t n) {
    FiniteStats st;
    for (std::int64_t j = 0; j < n; ++j) {
        double v = x[j];
        if (!is_finite(v)) continue;
        ++st.n;
        st.sum += v;
        st.sum_abs += std::fabs(v);
    }
    return st;
}

inline void scale_row(const double* x, std::int64_t n, double to, double* out) {
    const double s = finite_stats(x, n).sum_abs;  // 0 for a row without finite cells
    for (std::int64_t j = 0; j < n; ++j) out[j] = x[j] / s * to;  // division first, then `to`
}

// Mean of the finite cells: sum / count, plus the mean of the deviations from it.  The correction
// takes out the rounding of the sum; for equal values every deviation is exact and the result is
// that value itself.
inline double finite_mean(const double* x, std::int64_t n, const FiniteStats& st) {
    if (st.n == 0) return kNaN;
    const double m = st.sum / static_cast<double>(st.n);
    if (!is_finite(m)) return m;  // the sum overflowed: nothing to refine
    double c = 0.0;
    for (std::int64_t j = 0; j < n; ++j)
        if (is_finite(x[j])) c += x[j] - m;
    return m + c / static_cast<double>(st.n);
}

inline void demean_row(const double* x, std::int64_t n, double* out) {
    const double m = finite_mean(x, n, finite_stats(x, n));
    for (std::int64_t j = 0; j < n; ++j) out[j] = x[j] - m;
}

inline void zscore_row(const double* x, std::int64_t n, double* out) {
    FiniteStats st = finite_stats(x, n);
    const double m = finite_mean(x, n, st);
    double sd = kNaN;
    if (st.n >= 2) {
        double ss = 0.0;
        for (std::int64_t j = 0; j < n; ++j) {
            double v = x[j];
            if (!is_finite(v)) continue;
            double d = v - m;
            ss += d * d;
        }
        sd = std::sqrt(ss / static_cast<double>(st.n - 1));
    }
    for (std::int64_t j = 0; j < n; ++j) out[j] = (x[j] - m) / sd;
}

// --- quantile ---------------------------------------------------------------------------------

// numpy's float ordering for sort and searchsorted: NaN after every number.
inline bool np_less(double a, double b) { return a < b || (b != b && a == a); }

// pandas' hashtable equality for float keys: NaN equals NaN, 0.0 equals -0.0.
inline bool pd_same_key(double a, double b) { return a == b || (a != a && b != b); }

// Probability i of pandas.qcut(x, bins): linspace(0, 1, bins + 1)[i], nudged up by one ulp when
// it is not exactly i / bins in binary.  `step` is 1.0 / bins.
inline double qcut_probability(std::int64_t i, std::int64_t bins, double step) {
    double q = i == bins ? 1.0 : static_cast<double>(i) * step;
    if (static_cast<double>(bins) * q != static_cast<double>(i)) q = std::nextafter(q, 1.0);
    return q;
}

// All bins + 1 probabilities (for bins up to the row's stock count).
inline std::vector<double> qcut_probabilities(std::int64_t bins) {
    std::vector<double> q(static_cast<std::size_t>(bins + 1));
    const double step = 1.0 / static_cast<double>(bins);
    for (std::int64_t i = 0; i <= bins; ++i) q[i] = qcut_probability(i, bins, step);
    return q;
}

// numpy.quantile(sorted, p, method="linear") of an ascending array without NaN, step by step as
// numpy computes it (virtual index, neighbours, gamma, and its two-sided lerp).
inline double np_linear_quantile(const double* sorted, std::int64_t n, double p) {
    const double virt = static_cast<double>(n - 1) * p;
    double prev = std::floor(virt);
    std::int64_t ip, in;
    if (virt >= static_cast<double>(n - 1)) {
        ip = in = n - 1;
        prev = -1.0;  // numpy marks the index -1 (last element); gamma is computed from it
    } else if (virt < 0) {
        ip = in = 0;
        prev = 0.0;
    } else {
        ip = static_cast<std::int64_t>(prev);
        in = ip + 1;
    }
    const double gamma = virt - prev;
    const double a = sorted[ip];
    const double b = sorted[in];
    const double diff = b - a;
    if (gamma >= 0.5) return b - diff * (1.0 - gamma);
    return a + diff * gamma;
}

// A row cut into more groups than it has stocks never stores its bins + 1 edges: edge i is
// computed when it is read, with exactly the arithmetic of the stored edges.
//
// Whether the edges are distinct is decided without visiting each of them.  For bins up to 2^53
// the probabilities, and with them the virtual indices (n - 1) * p, never decrease with i, so the
// edges split into runs of consecutive i that share the two neighbours and the side of numpy's
// two-sided lerp; inside a run the edge never decreases either.  A run of finite neighbours is
// checked by halving: it repeats a value when it holds more edges than there are doubles between
// its first and last edge, and it cannot repeat one when its smallest step, bounded from the
// rounding of every operation, stays above the rounding of the result; only the parts where
// neither holds are halved further.  A run with an infinite neighbour gives NaN or an infinity,
// the same value for all its edges but the first.  Runs of different neighbours meet only at their
// common value (the lerp's sides may swap by a rounding near the middle), so the runs are finally
// compared where their ranges overlap.  Beyond 2^53 two indices round to the same double, so two
// edges are equal and no row can be cut.
class LazyEdges {
public:
    static constexpr std::int64_t kMaxBins = std::int64_t(1) << 53;
    // Halving steps allowed per row before giving up (values packed so tightly, at so many groups,
    // that telling the edges apart would mean visiting most of them).
    static constexpr std::int64_t kBudget = std::int64_t(1) << 22;
    static constexpr const char* kTooFine =
        "quantile: too many groups (bins) to tell the cut edges of these values apart; use fewer bins";

    LazyEdges(const double* sorted, std::int64_t m, std::int64_t bins)
        : s_(sorted), m_(m), bins_(bins), step_(1.0 / static_cast<double>(bins)) {}

    double prob(std::int64_t i) const { return qcut_probability(i, bins_, step_); }
    double virt(std::int64_t i) const { return static_cast<double>(m_ - 1) * prob(i); }
    double operator[](std::int64_t i) const { return np_linear_quantile(s_, m_, prob(i)); }

    // Whether the bins + 1 edges are distinct as pandas keys (NaN equals NaN, 0.0 equals -0.0).
    bool distinct() {
        if (bins_ == 1) return true;  // pandas accepts two equal edges
        if (bins_ > kMaxBins || m_ < 2) return false;
        runs_.clear();
        specials_[0] = specials_[1] = specials_[2] = 0;
        budget_ = kBudget;
        const std::int64_t last = first_at_least(static_cast<double>(m_ - 1));
        std::int64_t lo = 0;
        for (std::int64_t k = 0; k + 1 < m_ && lo < last; ++k) {
            const std::int64_t mid = std::min(last, first_at_least(static_cast<double>(k) + 0.5, lo));
            const std::int64_t hi = std::min(last, first_at_least(static_cast<double>(k + 1), mid));
            if (!run(lo, mid, k, false) || !run(mid, hi, k, true)) return false;
            lo = hi;
        }
        if (!run(last, bins_ + 1, m_ - 1, true)) return false;
        return overlaps_distinct();
    }

private:
    struct Run {
        std::int64_t lo, hi;  // edges lo..hi, inclusive, strictly increasing
        double first, last;
    };

    // The smallest i in [from, bins + 1] whose virtual index is at least t (virt never decreases):
    // a gallop from the proportional guess, then a binary search; a few evaluations per run.
    std::int64_t first_at_least(double t, std::int64_t from = 0) const {
        const std::int64_t end = bins_ + 1;
        const long double guess = static_cast<long double>(t) * static_cast<long double>(bins_) /
                                  static_cast<long double>(m_ - 1);
        std::int64_t g = guess >= static_cast<long double>(end) ? end : static_cast<std::int64_t>(std::ceil(guess));
        g = std::max(from, std::min(g, end));
        std::int64_t lo = from, hi = end;  // the answer lies in [lo, hi]
        if (g < end && virt(g) < t) {
            lo = g + 1;
            for (std::int64_t w = 1; lo - 1 + w < end; w *= 2) {
                const std::int64_t p = lo - 1 + w;
                if (virt(p) >= t) {
                    hi = p;
                    break;
                }
                lo = p + 1;
            }
        } else {
            hi = g;
            for (std::int64_t w = 1; hi - w >= from; w *= 2) {
                const std::int64_t p = hi - w;
                if (virt(p) < t) {
                    lo = p + 1;
                    break;
                }
                hi = p;
            }
        }
        while (lo < hi) {
            const std::int64_t mid = lo + (hi - lo) / 2;
            if (virt(mid) < t) lo = mid + 1;
            else hi = mid;
        }
        return lo;
    }

    static std::uint64_t order_key(double x) {
        if (x == 0) return std::uint64_t(1) << 63;  // 0.0 and -0.0: one key
        std::uint64_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        return x < 0 ? (std::uint64_t(1) << 63) - (bits & ~(std::uint64_t(1) << 63))
                     : (std::uint64_t(1) << 63) + bits;
    }
    // How many distinct doubles lie in [x, y], x <= y finite (at least 1).
    static std::uint64_t doubles_between(double x, double y) { return order_key(y) - order_key(x) + 1; }
    static double ulp(double x) {
        x = std::fabs(x);
        return std::nextafter(x, std::numeric_limits<double>::infinity()) - x;
    }

    // Records edges lo..hi-1 (segment k between sorted[k] and sorted[k + 1]; the right side of the
    // lerp when `right`; k = m - 1: the edges at the last value).  False on a repeated edge.
    bool run(std::int64_t lo, std::int64_t hi, std::int64_t k, bool right) {
        if (lo >= hi) return true;
        const double a = s_[k], b = k + 1 < m_ ? s_[k + 1] : s_[k];
        const double diff = b - a;
        if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(diff)) {
            // NaN or an infinity: every edge after the first (a lerp weight of 0) has one value.
            if (hi - lo >= 3) return false;
            for (std::int64_t i = lo; i < hi; ++i)
                if (!special(i, (*this)[i])) return false;
            return true;
        }
        const double first = (*this)[lo];
        const double last = hi - lo == 1 ? first : (*this)[hi - 1];
        if (hi - lo >= 2 && !check(lo, hi - 1, first, last, right, k)) return false;
        runs_.push_back({lo, hi - 1, first, last});
        return true;
    }

    // One more NaN or infinity among the edges; false once one of them repeats.
    bool special(std::int64_t i, double v) {
        if (std::isfinite(v)) {  // not from infinite neighbours, but kept exact all the same
            runs_.push_back({i, i, v, v});
            return true;
        }
        const int slot = v != v ? 0 : (v > 0 ? 1 : 2);
        return ++specials_[slot] < 2;
    }

    // Edges lo..hi of one run of finite neighbours, first and last given: strictly increasing?
    bool check(std::int64_t lo, std::int64_t hi, double flo, double fhi, bool right, std::int64_t k) {
        if (!(flo < fhi)) return false;  // never decreasing, so equal ends repeat a value
        if (static_cast<std::uint64_t>(hi - lo) + 1 > doubles_between(flo, fhi)) return false;
        if (hi - lo == 1 || steps_rise(lo, hi, flo, fhi, right, k)) return true;
        if (--budget_ < 0)
            throw std::length_error(kTooFine);
        const std::int64_t mid = lo + (hi - lo) / 2;
        const double fm = (*this)[mid];
        return check(lo, mid, flo, fm, right, k) && check(mid, hi, fm, fhi, right, k);
    }

    // A lower bound of every step between consecutive edges of lo..hi stays above the rounding
    // of the edges: probabilities step by 1/bins less the rounding of i * step and one nudge,
    // virtual indices by (m - 1) times that less their rounding, weights exactly as the virtual
    // indices, diff * weight less its rounding, and a sum or difference that moves by more than
    // the spacing of doubles at its size rounds to a larger double.
    bool steps_rise(std::int64_t lo, std::int64_t hi, double flo, double fhi, bool right, std::int64_t k) const {
        const double eps = std::ldexp(1.0, -53);
        // With bins a power of two every i * step is exact and nothing is nudged.
        const bool exact = (bins_ & (bins_ - 1)) == 0;
        const double dq = exact ? step_ : step_ - 4 * eps;
        if (!(dq > 0)) return false;
        const double vhi = virt(hi);
        const double dv = static_cast<double>(m_ - 1) * dq * (1 - eps) - 2 * ulp(vhi);
        if (!(dv > 0)) return false;
        const double diff = s_[k + 1] - s_[k];
        const double weight = right ? 1.0 - (virt(lo) - static_cast<double>(k)) : vhi - static_cast<double>(k);
        const double t = diff * weight;  // the largest product of the run
        const double spacing = 2 * ulp(std::max(std::fabs(flo), std::fabs(fhi)));
        return diff * dv * (1 - 4 * eps) > 2 * (ulp(t) + spacing);
    }

    // Runs are each strictly increasing; two of them share a value only where their ranges meet.
    bool overlaps_distinct() {
        std::sort(runs_.begin(), runs_.end(), [](const Run& x, const Run& y) { return x.first < y.first; });
        for (std::size_t r = 0; r < runs_.size(); ++r) {
            for (std::size_t t = r + 1; t < runs_.size() && runs_[t].first <= runs_[r].last; ++t) {
                const double lo = runs_[t].first, hi = std::min(runs_[r].last, runs_[t].last);
                std::vector<double> a = values_within(runs_[r], lo, hi), b = values_within(runs_[t], lo, hi);
                for (double v : a)
                    if (std::binary_search(b.begin(), b.end(), v)) return false;
            }
        }
        return true;
    }

    // The edges of a run that lie in [lo, hi], ascending.
    std::vector<double> values_within(const Run& r, double lo, double hi) {
        auto first_at_or_above = [&](double v) {
            std::int64_t a = r.lo, b = r.hi + 1;
            while (a < b) {
                const std::int64_t mid = a + (b - a) / 2;
                if ((*this)[mid] < v) a = mid + 1;
                else b = mid;
            }
            return a;
        };
        std::vector<double> out;
        for (std::int64_t i = first_at_or_above(lo); i <= r.hi; ++i) {
            const double v = (*this)[i];
            if (v > hi) break;
            if (--budget_ < 0)
                throw std::length_error(kTooFine);
            out.push_back(v);
        }
        return out;
    }

    const double* s_;
    std::int64_t m_, bins_;
    double step_;
    std::vector<Run> runs_;
    int specials_[3] = {0, 0, 0};
    std::int64_t budget_ = kBudget;
};

struct QuantileScratch {
    std::vector<double> sorted;
    std::vector<double> edges;
    std::vector<double> edges_sorted;
    std::vector<double> probs;
    std::int64_t probs_bins = -1;
};

// The row's non-NaN values, ascending.
inline void sorted_values(const double* x, std::int64_t n, QuantileScratch& s) {
    s.sorted.clear();
    for (std::int64_t j = 0; j < n; ++j)
        if (!is_nan(x[j])) s.sorted.push_back(x[j]);
    std::sort(s.sorted.begin(), s.sorted.end());
}

// Computes the stored cut edges of one row; false when they are not distinct (the row cannot be cut).
inline bool qcut_edges(const double* x, std::int64_t n, std::int64_t bins, QuantileScratch& s) {
    if (s.probs_bins != bins) {
        s.probs = qcut_probabilities(bins);
        s.probs_bins = bins;
    }
    sorted_values(x, n, s);
    const std::int64_t m = static_cast<std::int64_t>(s.sorted.size());
    s.edges.assign(static_cast<std::size_t>(bins + 1), kNaN);
    if (m > 0)
        for (std::int64_t i = 0; i <= bins; ++i) s.edges[i] = np_linear_quantile(s.sorted.data(), m, s.probs[i]);
    if (bins + 1 == 2) return true;  // pandas accepts two equal edges
    s.edges_sorted = s.edges;
    std::sort(s.edges_sorted.begin(), s.edges_sorted.end(), np_less);
    for (std::size_t i = 1; i < s.edges_sorted.size(); ++i)
        if (pd_same_key(s.edges_sorted[i - 1], s.edges_sorted[i])) return false;
    return true;
}

// Group numbers of the cells, given edges e[0..bins]: numpy's searchsorted(side="left"), keys in
// column order, with its bound reuse between keys (the answer on edges that are not sorted, such
// as a leading NaN, depends on it).
template <class Edges>
inline void assign_groups(const double* x, std::int64_t n, std::int64_t bins, bool ascending, double* out,
                          const Edges& e) {
    const std::int64_t ne = bins + 1;
    const double e0 = e[0];
    std::int64_t lo = 0, hi = ne;
    double last = n > 0 ? x[0] : 0.0;
    for (std::int64_t j = 0; j < n; ++j) {
        const double key = x[j];
        if (np_less(last, key)) {
            hi = ne;
        } else {
            lo = 0;
            hi = hi < ne ? hi + 1 : ne;
        }
        last = key;
        while (lo < hi) {
            const std::int64_t mid = lo + ((hi - lo) >> 1);
            if (np_less(e[mid], key)) lo = mid + 1;
            else hi = mid;
        }
        std::int64_t id = lo;
        if (key == e0) id = 1;  // include_lowest
        if (is_nan(key) || id == ne || id == 0) continue;
        out[j] = static_cast<double>(ascending ? id : ne - id);
    }
}

// Group numbers 1..bins (reversed when !ascending) for one row; all NaN and false when the row
// cannot be cut.  Up to the row's stock count the edges are stored; beyond it they are computed
// as they are read, so the work and memory do not grow with bins.
inline bool quantile_row(const double* x, std::int64_t n, std::int64_t bins, bool ascending, double* out,
                         QuantileScratch& s) {
    if (bins < 1) throw std::invalid_argument("bins should be greater than 0");
    for (std::int64_t j = 0; j < n; ++j) out[j] = kNaN;
    if (bins <= n) {
        if (!qcut_edges(x, n, bins, s)) return false;
        assign_groups(x, n, bins, ascending, out, s.edges.data());
        return true;
    }
    sorted_values(x, n, s);
    const std::int64_t m = static_cast<std::int64_t>(s.sorted.size());
    if (m == 0) return bins == 1;  // no values: NaN edges, accepted only as a pair
    LazyEdges edges(s.sorted.data(), m, bins);
    if (!edges.distinct()) return false;
    assign_groups(x, n, bins, ascending, out, edges);
    return true;
}

// --- top / bottom ------------------------------------------------------------------------------

// How many of the ranks 1..m (divided by m when pct) are <= threshold.
inline std::int64_t count_selected(std::int64_t m, double threshold, bool pct) {
    auto rank_of = [&](std::int64_t i) { return pct ? static_cast<double>(i) / static_cast<double>(m) : static_cast<double>(i); };
    if (m == 0 || !(rank_of(1) <= threshold)) return 0;  // also a NaN threshold
    if (rank_of(m) <= threshold) return m;
    double guess = pct ? std::floor(threshold * static_cast<double>(m)) : std::floor(threshold);
    std::int64_t k = static_cast<std::int64_t>(std::min(std::max(guess, 1.0), static_cast<double>(m)));
    while (k < m && rank_of(k + 1) <= threshold) ++k;
    while (k > 1 && !(rank_of(k) <= threshold)) --k;
    return k;
}

inline void select_row(const double* x, std::int64_t n, double threshold, bool pct, bool top,
                       std::int64_t* out, RankScratch& s) {
    for (std::int64_t j = 0; j < n; ++j) out[j] = 0;
    collect_items(x, n, /*ascending=*/!top, s);
    const std::int64_t m = static_cast<std::int64_t>(s.items.size());
    const std::int64_t k = count_selected(m, threshold, pct);
    // The k best under the ranking order, without sorting the rest.
    if (k < m) std::nth_element(s.items.begin(), s.items.begin() + k, s.items.end(), item_before);
    for (std::int64_t i = 0; i < k; ++i) out[s.items[i].col] = 1;
}

// --- industry groups ---------------------------------------------------------------------------

struct GroupScratch {
    std::vector<double> sum;
    std::vector<std::int64_t> count;
};

inline void group_means(const double* x, std::int64_t n, const std::int32_t* codes, std::int32_t ngroups,
                        GroupScratch& s) {
    s.sum.assign(static_cast<std::size_t>(ngroups), 0.0);
    s.count.assign(static_cast<std::size_t>(ngroups), 0);
    for (std::int64_t j = 0; j < n; ++j) {
        const std::int32_t g = codes[j];
        if (g < 0 || !is_finite(x[j])) continue;
        s.sum[g] += x[j];
        ++s.count[g];
    }
    for (std::int32_t g = 0; g < ngroups; ++g)
        s.sum[g] = s.count[g] ? s.sum[g] / static_cast<double>(s.count[g]) : kNaN;
}

inline void group_demean_row(const double* x, std::int64_t n, const std::int32_t* codes, std::int32_t ngroups,
                             double* out, GroupScratch& s) {
    group_means(x, n, codes, ngroups, s);
    for (std::int64_t j = 0; j < n; ++j) {
        const std::int32_t g = codes[j];
        out[j] = (g >= 0 && is_finite(x[j])) ? x[j] - s.sum[g] : kNaN;
    }
}

inline void group_fillna_row(const double* x, std::int64_t n, const std::int32_t* codes, std::int32_t ngroups,
                             double* out, GroupScratch& s) {
    group_means(x, n, codes, ngroups, s);
    for (std::int64_t j = 0; j < n; ++j) {
        const std::int32_t g = codes[j];
        if (is_finite(x[j])) out[j] = x[j];
        else out[j] = g >= 0 ? s.sum[g] : kNaN;  // a group without values that day stays NaN
    }
}

// --- regression residual -----------------------------------------------------------------------

struct RegressionScratch {
    std::vector<std::int64_t> valid;  // column positions of the valid stocks
    std::vector<double> a;            // design, column-major m x p
    std::vector<double> b;            // target, then residual
    std::vector<double> vhead;        // first element of each Householder vector
    std::vector<double> vnorm2;       // squared norm of each Householder vector
    std::vector<std::int64_t> perm;
};

// Residual of y on the regressor rows xs[0..k) (each of n cells) plus a constant when add_const.
inline void regression_residual_row(const double* y, const double* const* xs, std::int64_t k, std::int64_t n,
                                    bool add_const, double* out, RegressionScratch& s) {
    for (std::int64_t j = 0; j < n; ++j) out[j] = kNaN;
    s.valid.clear();
    for (std::int64_t j = 0; j < n; ++j) {
        bool ok = is_finite(y[j]);
        for (std::int64_t t = 0; ok && t < k; ++t) ok = is_finite(xs[t][j]);
        if (ok) s.valid.push_back(j);
    }
    const std::int64_t m = static_cast<std::int64_t>(s.valid.size());
    if (m == 0) return;
    const std::int64_t p = k + (add_const ? 1 : 0);
    s.a.resize(static_cast<std::size_t>(m * p));
    s.b.resize(static_cast<std::size_t>(m));
    for (std::int64_t i = 0; i < m; ++i) s.b[i] = y[s.valid[i]];
    // Design columns scaled to unit norm; an all-zero column adds nothing to the span and is left out.
    std::int64_t pc = 0;
    for (std::int64_t t = 0; t < p; ++t) {
        double* col = s.a.data() + pc * m;
        for (std::int64_t i = 0; i < m; ++i) col[i] = t < k ? xs[t][s.valid[i]] : 1.0;
        double mx = 0.0;
        for (std::int64_t i = 0; i < m; ++i) mx = std::max(mx, std::fabs(col[i]));
        if (mx == 0.0) continue;
        double nrm = 0.0;
        for (std::int64_t i = 0; i < m; ++i) {
            col[i] /= mx;  // first by the largest magnitude: the squared sum cannot overflow
            nrm += col[i] * col[i];
        }
        nrm = std::sqrt(nrm);
        for (std::int64_t i = 0; i < m; ++i) col[i] /= nrm;
        ++pc;
    }
    const double tol = static_cast<double>(std::max(m, pc)) * std::numeric_limits<double>::epsilon();
    s.vhead.assign(static_cast<std::size_t>(pc), 0.0);
    s.vnorm2.assign(static_cast<std::size_t>(pc), 0.0);
    auto col = [&](std::int64_t c) { return s.a.data() + c * m; };
    // Apply the reflector stored at step `step` (vector in rows step..m-1 of column `step`, its head
    // in vhead) to the vector v of length m.
    auto reflect = [&](std::int64_t step, double* v) {
        const double* h = col(step);
        double dot = s.vhead[step] * v[step];
        for (std::int64_t i = step + 1; i < m; ++i) dot += h[i] * v[i];
        const double f = 2.0 * dot / s.vnorm2[step];
        v[step] -= f * s.vhead[step];
        for (std::int64_t i = step + 1; i < m; ++i) v[i] -= f * h[i];
    };
    std::int64_t rank = 0;
    const std::int64_t steps = std::min(m, pc);
    for (std::int64_t j = 0; j < steps; ++j) {
        // Pivot: the remaining column with the largest norm below row j.
        std::int64_t best = -1;
        double best_norm = -1.0;
        for (std::int64_t c = j; c < pc; ++c) {
            const double* v = col(c);
            double nn = 0.0;
            for (std::int64_t i = j; i < m; ++i) nn += v[i] * v[i];
            if (nn > best_norm) {
                best_norm = nn;
                best = c;
            }
        }
        const double norm = std::sqrt(best_norm);
        if (!(norm > tol)) break;  // the remaining columns lie in the span already found
        if (best != j) std::swap_ranges(col(best), col(best) + m, col(j));
        double* v = col(j);
        const double alpha = v[j] >= 0 ? -norm : norm;
        const double head = v[j] - alpha;
        double vn2 = head * head;
        for (std::int64_t i = j + 1; i < m; ++i) vn2 += v[i] * v[i];
        s.vhead[j] = head;
        s.vnorm2[j] = vn2;
        rank = j + 1;
        if (vn2 == 0.0) {  // the column is already e_j * alpha: the reflector is the identity
            s.vnorm2[j] = 1.0;
            s.vhead[j] = 0.0;
            for (std::int64_t i = j + 1; i < m; ++i) v[i] = 0.0;
        }
        for (std::int64_t c = j + 1; c < pc; ++c) reflect(j, col(c));
        reflect(j, s.b.data());
    }
    // Residual = Q (0, (Q' y)[rank:]).
    for (std::int64_t i = 0; i < rank; ++i) s.b[i] = 0.0;
    for (std::int64_t j = rank - 1; j >= 0; --j) reflect(j, s.b.data());
    for (std::int64_t i = 0; i < m; ++i) out[s.valid[i]] = s.b[i];
}

// ---------------------------------------------------------------------------------------------
// Whole-matrix drivers.

namespace detail {

constexpr std::int64_t kBlockRows = 16;

// Rows [r0, r1) of a matrix as contiguous buffers: a pointer into the matrix itself when its rows
// are contiguous, else a gathered copy.
template <class T>
class RowReader {
public:
    explicit RowReader(MatrixView<const T> m) : m_(m) {
        if (m_.col_stride != 1 || m_.cols == 0)
            buf_.resize(static_cast<std::size_t>(kBlockRows * std::max<std::int64_t>(m_.cols, 1)));
    }
    void load(std::int64_t r0, std::int64_t r1) {
        r0_ = r0;
        if (m_.col_stride == 1) return;
        for (std::int64_t c = 0; c < m_.cols; ++c) {
            const T* src = m_.data + c * m_.col_stride;
            for (std::int64_t r = r0; r < r1; ++r) buf_[(r - r0) * m_.cols + c] = src[r * m_.row_stride];
        }
    }
    const T* row(std::int64_t r) const {
        if (m_.col_stride == 1) return m_.data + r * m_.row_stride;
        return buf_.data() + (r - r0_) * m_.cols;
    }

private:
    MatrixView<const T> m_;
    std::vector<T> buf_;
    std::int64_t r0_ = 0;
};

template <class T>
class RowWriter {
public:
    explicit RowWriter(MatrixView<T> m) : m_(m) {
        if (m_.col_stride != 1)
            buf_.resize(static_cast<std::size_t>(kBlockRows * std::max<std::int64_t>(m_.cols, 1)));
    }
    void begin(std::int64_t r0) { r0_ = r0; }
    T* row(std::int64_t r) {
        if (m_.col_stride == 1) return m_.data + r * m_.row_stride;
        return buf_.data() + (r - r0_) * m_.cols;
    }
    void flush(std::int64_t r1) {
        if (m_.col_stride == 1) return;
        for (std::int64_t c = 0; c < m_.cols; ++c) {
            T* dst = m_.data + c * m_.col_stride;
            for (std::int64_t r = r0_; r < r1; ++r) dst[r * m_.row_stride] = buf_[(r - r0_) * m_.cols + c];
        }
    }

private:
    MatrixView<T> m_;
    std::vector<T> buf_;
    std::int64_t r0_ = 0;
};

// Runs body(first_row, end_row) over `rows` rows split among up to `threads` threads in chunks of
// whole blocks.  An exception of any worker is rethrown on the calling thread.
template <class Body>
void parallel_rows(std::int64_t rows, int threads, Body body) {
    const std::int64_t blocks = (rows + kBlockRows - 1) / kBlockRows;
    std::int64_t nt = std::max<std::int64_t>(1, std::min<std::int64_t>(threads, blocks));
    if (nt <= 1) {
        body(0, rows);
        return;
    }
    std::vector<std::thread> pool;
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(nt));
    const std::int64_t per = (blocks + nt - 1) / nt;
    for (std::int64_t t = 0; t < nt; ++t) {
        const std::int64_t r0 = std::min(rows, t * per * kBlockRows);
        const std::int64_t r1 = std::min(rows, (t + 1) * per * kBlockRows);
        if (r0 >= r1) break;
        pool.emplace_back([&, t, r0, r1] {
            try {
                body(r0, r1);
            } catch (...) {
                errors[t] = std::current_exception();
            }
        });
    }
    for (auto& th : pool) th.join();
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

inline void check_same_shape(const ConstMatrix& a, std::int64_t rows, std::int64_t cols) {
    if (a.rows != rows || a.cols != cols) throw std::invalid_argument("matrices differ in shape");
}

// One input matrix, one output matrix, fn(in_row, out_row, scratch) per row.
template <class Scratch, class OutT, class Fn>
void per_row(const ConstMatrix& in, MatrixView<OutT> out, int threads, Fn fn) {
    if (out.rows != in.rows || out.cols != in.cols) throw std::invalid_argument("matrices differ in shape");
    parallel_rows(in.rows, threads, [&](std::int64_t first, std::int64_t last) {
        Scratch scratch;
        RowReader<double> reader(in);
        RowWriter<OutT> writer(out);
        for (std::int64_t r0 = first; r0 < last; r0 += kBlockRows) {
            const std::int64_t r1 = std::min(last, r0 + kBlockRows);
            reader.load(r0, r1);
            writer.begin(r0);
            for (std::int64_t r = r0; r < r1; ++r) fn(reader.row(r), writer.row(r), scratch);
            writer.flush(r1);
        }
    });
}

struct NoScratch {};

}  // namespace detail

inline void rank(const ConstMatrix& in, DoubleMatrix out, RankMethod method, bool ascending, int threads = 1) {
    const std::int64_t n = in.cols;
    detail::per_row<RankScratch>(in, out, threads, [&](const double* x, double* o, RankScratch& s) {
        rank_row(x, n, method, ascending, o, s);
    });
}

inline void scale(const ConstMatrix& in, DoubleMatrix out, double to, int threads = 1) {
    const std::int64_t n = in.cols;
    detail::per_row<detail::NoScratch>(in, out, threads,
                                       [&](const double* x, double* o, detail::NoScratch&) { scale_row(x, n, to, o); });
}

inline void demean(const ConstMatrix& in, DoubleMatrix out, int threads = 1) {
    const std::int64_t n = in.cols;
    detail::per_row<detail::NoScratch>(in, out, threads,
                                       [&](const double* x, double* o, detail::NoScratch&) { demean_row(x, n, o); });
}

inline void zscore(const ConstMatrix& in, DoubleMatrix out, int threads = 1) {
    const std::int64_t n = in.cols;
    detail::per_row<detail::NoScratch>(in, out, threads,
                                       [&](const double* x, double* o, detail::NoScratch&) { zscore_row(x, n, o); });
}

// Returns the number of rows that could not be cut (left all NaN).
inline std::int64_t quantile(const ConstMatrix& in, DoubleMatrix out, std::int64_t bins, bool ascending,
                             int threads = 1) {
    if (bins < 1) throw std::invalid_argument("bins should be greater than 0");
    const std::int64_t n = in.cols;
    std::atomic<std::int64_t> uncut{0};
    detail::per_row<QuantileScratch>(in, out, threads, [&](const double* x, double* o, QuantileScratch& s) {
        if (!quantile_row(x, n, bins, ascending, o, s)) uncut.fetch_add(1, std::memory_order_relaxed);
    });
    return uncut.load();
}

inline void select(const ConstMatrix& in, IntMatrix out, double threshold, bool pct, bool top, int threads = 1) {
    const std::int64_t n = in.cols;
    detail::per_row<RankScratch>(in, out, threads, [&](const double* x, std::int64_t* o, RankScratch& s) {
        select_row(x, n, threshold, pct, top, o, s);
    });
}

inline void check_codes(const std::vector<std::int32_t>& codes, std::int64_t cols, std::int32_t ngroups) {
    if (static_cast<std::int64_t>(codes.size()) != cols)
        throw std::invalid_argument("one group code per column expected");
    for (std::int32_t g : codes)
        if (g >= ngroups) throw std::invalid_argument("group code out of range");
}

namespace detail {

// The group operators over matrices whose columns are contiguous (a column-major frame): rows are
// taken in blocks, and within a block each column is read straight down, so no row is gathered
// across the columns.  The sums of a row still add its cells in column order, as the row kernels
// do, so both give the same bits.
template <bool Demean>
void group_by_columns(const ConstMatrix& in, DoubleMatrix out, const std::int32_t* codes, std::int32_t ngroups,
                      int threads) {
    constexpr std::int64_t kRows = 64;
    parallel_rows(in.rows, threads, [&](std::int64_t first, std::int64_t last) {
        std::vector<double> mean(static_cast<std::size_t>(kRows * std::max<std::int32_t>(ngroups, 1)));
        std::vector<std::int64_t> count(mean.size());
        for (std::int64_t r0 = first; r0 < last; r0 += kRows) {
            const std::int64_t r1 = std::min(last, r0 + kRows);
            std::fill(mean.begin(), mean.end(), 0.0);
            std::fill(count.begin(), count.end(), 0);
            for (std::int64_t j = 0; j < in.cols; ++j) {
                const std::int32_t g = codes[j];
                if (g < 0) continue;
                const double* x = in.data + j * in.col_stride;
                for (std::int64_t r = r0; r < r1; ++r) {
                    const double v = x[r];
                    if (!is_finite(v)) continue;
                    mean[(r - r0) * ngroups + g] += v;
                    ++count[(r - r0) * ngroups + g];
                }
            }
            for (std::size_t k = 0; k < static_cast<std::size_t>((r1 - r0) * ngroups); ++k)
                mean[k] = count[k] ? mean[k] / static_cast<double>(count[k]) : kNaN;
            for (std::int64_t j = 0; j < in.cols; ++j) {
                const std::int32_t g = codes[j];
                const double* x = in.data + j * in.col_stride;
                double* o = out.data + j * out.col_stride;
                for (std::int64_t r = r0; r < r1; ++r) {
                    const double v = x[r];
                    if (Demean)
                        o[r] = (g >= 0 && is_finite(v)) ? v - mean[(r - r0) * ngroups + g] : kNaN;
                    else if (is_finite(v))
                        o[r] = v;
                    else
                        o[r] = g >= 0 ? mean[(r - r0) * ngroups + g] : kNaN;
                }
            }
        }
    });
}

inline bool columns_contiguous(const ConstMatrix& in, const DoubleMatrix& out) {
    return in.row_stride == 1 && out.row_stride == 1 && in.rows == out.rows && in.cols == out.cols;
}

}  // namespace detail

inline void group_demean(const ConstMatrix& in, DoubleMatrix out, const std::vector<std::int32_t>& codes,
                         std::int32_t ngroups, int threads = 1) {
    check_codes(codes, in.cols, ngroups);
    if (detail::columns_contiguous(in, out)) return detail::group_by_columns<true>(in, out, codes.data(), ngroups, threads);
    const std::int64_t n = in.cols;
    detail::per_row<GroupScratch>(in, out, threads, [&](const double* x, double* o, GroupScratch& s) {
        group_demean_row(x, n, codes.data(), ngroups, o, s);
    });
}

inline void group_fillna(const ConstMatrix& in, DoubleMatrix out, const std::vector<std::int32_t>& codes,
                         std::int32_t ngroups, int threads = 1) {
    check_codes(codes, in.cols, ngroups);
    if (detail::columns_contiguous(in, out)) return detail::group_by_columns<false>(in, out, codes.data(), ngroups, threads);
    const std::int64_t n = in.cols;
    detail::per_row<GroupScratch>(in, out, threads, [&](const double* x, double* o, GroupScratch& s) {
        group_fillna_row(x, n, codes.data(), ngroups, o, s);
    });
}

// Residuals of y on the regressor matrices xs (same shape as y), row by row.
inline void regression_residual(const ConstMatrix& y, const std::vector<ConstMatrix>& xs, bool add_const,
                                DoubleMatrix out, int threads = 1) {
    if (xs.empty() && !add_const) throw std::invalid_argument("at least one regressor required");
    for (const auto& x : xs) detail::check_same_shape(x, y.rows, y.cols);
    if (out.rows != y.rows || out.cols != y.cols) throw std::invalid_argument("matrices differ in shape");
    const std::int64_t n = y.cols;
    const std::int64_t k = static_cast<std::int64_t>(xs.size());
    detail::parallel_rows(y.rows, threads, [&](std::int64_t first, std::int64_t last) {
        RegressionScratch scratch;
        detail::RowReader<double> yreader(y);
        std::vector<detail::RowReader<double>> xreaders;
        xreaders.reserve(xs.size());
        for (const auto& x : xs) xreaders.emplace_back(x);
        detail::RowWriter<double> writer(out);
        std::vector<const double*> xrows(xs.size());
        for (std::int64_t r0 = first; r0 < last; r0 += detail::kBlockRows) {
            const std::int64_t r1 = std::min(last, r0 + detail::kBlockRows);
            yreader.load(r0, r1);
            for (auto& xr : xreaders) xr.load(r0, r1);
            writer.begin(r0);
            for (std::int64_t r = r0; r < r1; ++r) {
                for (std::int64_t t = 0; t < k; ++t) xrows[t] = xreaders[t].row(r);
                regression_residual_row(yreader.row(r), xrows.data(), k, n, add_const, writer.row(r), scratch);
            }
            writer.flush(r1);
        }
    });
}

}  // namespace cs
}  // namespace zorbel
