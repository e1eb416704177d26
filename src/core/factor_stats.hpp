// Factor-test statistics: the per-date measurements of a factor analysis and the run-level
// figures built from them.
//
// One analysis date gives a cross-section: m stocks, each with a prepared factor value f (NaN:
// none) and the forward return r it earns until the next analysis date (NaN: none).  The kernels:
//
//   zscore_sample       (x - mean) / sample std over the non-NaN cells (divisor n - 1).  NaN cells
//                       stay NaN; fewer than two values or an infinite value give all NaN; values
//                       that are all equal give all zeros (the missing cells included).  The mean is
//                       refined by a second pass, so equal values have exactly their value as mean
//                       and their deviation is exactly 0, never rounding noise.  Means, deviations
//                       and correlations are taken at the values' own scale (core/moments.hpp), so
//                       values of any magnitude neither overflow nor underflow.
//   long_short_weights  w = (f - mean f) / sum |f - mean f|, negated when `ascending` (low values
//                       held long); NaN where f is NaN, and everywhere when the dispersion is 0.
//   long_short_return   (sum w (r + 1) + 1) / (sum w + 1) - 1 over the cells whose weight is a
//                       number; a NaN return among them makes it NaN; no weight gives 0.
//   first_rank_groups   equal-count groups of the "first" ranks (ties in cell order, in either
//                       direction): the ranks 1..m of the non-NaN cells cut as pandas.qcut(ranks, q)
//                       cuts them, edges reproduced bit for bit (cross_section.hpp); group -1 for
//                       a NaN cell.  False when the edges are not distinct (the cut fails).
//   group_means         mean return of each group over its non-NaN returns (NaN: none).
//   GroupTurnover       share of each group's stocks that were not in the same group on the
//                       previous call; stocks are identified by integer ids.
//   pearson, spearman   correlation coefficients with scipy's answers for the degenerate cases:
//                       NaN for a NaN in either input, for a constant input and (spearman) for
//                       fewer than two pairs; Spearman ranks ties by their average rank.  The
//                       coefficient is clipped to [-1, 1].
//   decay_ics           the IC of one date's factor values against the compounded forward returns
//                       over 2, 3, ... periods: returns compounded along the rows of a return
//                       matrix (a NaN return is skipped: its cell is NaN and the product goes on),
//                       cells without a factor value left out, 0 when no cell has one.
//   DecayPipeline       decay_ics of many dates on worker threads, fed one date at a time while the
//                       caller goes on with the next date; answers kept per date.
//   compound            (1 + r) compounded along a series, a NaN entry skipped the same way.
//   max_drawdown        the compounded value exp(cumsum log1p r) (an entry whose log1p is NaN has
//                       no value and leaves the sum as it is), its running peak over the values
//                       present, and the largest (peak - value) / peak; NaN when there is none.
//   sample_std          standard deviation over the non-NaN entries, divisor n - 1.
//   last_at_or_before   per column, the last non-NaN value at or before given rows: the price a
//                       stock last closed at on or before each sampled date.
//   ic_counts           the counts of the IC summary: ICs at or above 0, below 0, p-values below
//                       the level, and both (strict comparisons, NaN counts nowhere).
//   forward_returns     per column: prices carried forward over gaps, the change against the row
//                       above (p[t] / p[t-1] - 1, first row NaN), then shifted by k rows with 0
//                       filled into the rows left empty.
//   pick_in_periods     the analysis dates of a weekly or monthly frequency: of each run of equal
//                       period codes, the date at a 1-based position from its start (interval > 0)
//                       or from its end (interval < 0); runs too short give nothing.
//   on_listing          the pool's listing rules for one date: not delisted on or before the date,
//                       and (unless new stocks are kept) listed at least 180 days before it.
//
// Sums are plain left-to-right sums; where pandas or scipy sum pairwise the results agree to
// rounding.  Build without floating-point contraction: the quantile edges must match numpy.
#pragma once

#include "core/cross_section.hpp"
#include "core/moments.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace zorbel {
namespace fa {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline bool is_nan(double x) { return x != x; }

// ---------------------------------------------------------------------------------------------
// Means and deviations (core/moments.hpp: computed at a scale that neither overflows nor underflows)

using moments::sample_std;

inline void zscore_sample(const double* x, std::int64_t len, double* out) {
    const moments::Moments mo = moments::of(x, len);
    const double sd = mo.sd();
    if (sd == 0.0) {
        for (std::int64_t j = 0; j < len; ++j) out[j] = 0.0;
        return;
    }
    // (x - mean) / sd at the values' scale, which the quotient does not depend on; NaN sd: all NaN
    for (std::int64_t j = 0; j < len; ++j) out[j] = (mo.scale.down(x[j]) - mo.mean) / sd;
}

// ---------------------------------------------------------------------------------------------
// Long-short portfolio

inline void long_short_weights(const double* f, std::int64_t len, bool ascending, double* w) {
    const moments::Moments mo = moments::of(f, len, false);
    double total = 0.0;
    for (std::int64_t j = 0; j < len; ++j) {
        const double d = mo.scale.down(f[j]) - mo.mean;  // the weights do not depend on the scale
        w[j] = d;
        if (!is_nan(d)) total += std::fabs(d);
    }
    for (std::int64_t j = 0; j < len; ++j) {
        const double v = w[j] / total;  // 0 / 0 when every deviation is 0: no weight at all
        w[j] = ascending ? -v : v;
    }
}

inline double long_short_return(const double* w, const double* r, std::int64_t len) {
    double num = 0.0, den = 0.0;
    for (std::int64_t j = 0; j < len; ++j) {
        if (is_nan(w[j])) continue;
        num += w[j] * (r[j] + 1.0);
        den += w[j];
    }
    return (num + 1.0) / (den + 1.0) - 1.0;
}

// ---------------------------------------------------------------------------------------------
// Quantile groups and turnover

struct GroupScratch {
    cs::RankScratch rank;
    cs::QuantileScratch cut;
    std::vector<double> ranks;
};

// group[j] in 0..q-1 for the non-NaN cells, -1 for the NaN cells.  Group 0 holds the lowest
// ranks: the lowest values when ascending, the highest otherwise.
inline bool first_rank_groups(const double* f, std::int64_t len, std::int64_t q, bool ascending,
                              std::int32_t* group, GroupScratch& s) {
    if (q < 1) throw std::invalid_argument("the number of groups must be at least 1");
    for (std::int64_t j = 0; j < len; ++j) group[j] = -1;
    cs::sorted_items(f, len, ascending, s.rank);
    const std::int64_t m = static_cast<std::int64_t>(s.rank.items.size());
    s.ranks.resize(static_cast<std::size_t>(m));
    for (std::int64_t i = 0; i < m; ++i) s.ranks[i] = static_cast<double>(i + 1);
    if (!cs::qcut_edges(s.ranks.data(), m, q, s.cut)) return false;
    if (m == 0) return true;
    const double* e = s.cut.edges.data();
    // The ranks ascend, so each group's first rank is found by walking the edges once:
    // rank r falls into (e[k], e[k+1]], the lowest edge included.
    std::int64_t k = 0;
    for (std::int64_t i = 0; i < m; ++i) {
        const double r = s.ranks[i];
        while (k < q && !(r <= e[k + 1])) ++k;
        if (k >= q) break;  // above the top edge: left out, as pandas leaves it out
        group[s.rank.items[i].col] = static_cast<std::int32_t>(k);
    }
    return true;
}

// Mean of the non-NaN returns of each group; `count` receives each group's size (NaN returns
// included).
inline void group_means(const std::int32_t* group, const double* r, std::int64_t len, std::int64_t q,
                        double* mean, std::int64_t* count) {
    std::vector<double> sum(static_cast<std::size_t>(q), 0.0);
    std::vector<std::int64_t> used(static_cast<std::size_t>(q), 0);
    for (std::int64_t k = 0; k < q; ++k) count[k] = 0;
    for (std::int64_t j = 0; j < len; ++j) {
        const std::int32_t g = group[j];
        if (g < 0) continue;
        ++count[g];
        if (is_nan(r[j])) continue;
        sum[g] += r[j];
        ++used[g];
    }
    for (std::int64_t k = 0; k < q; ++k) mean[k] = used[k] ? sum[k] / static_cast<double>(used[k]) : kNaN;
}

// Remembers each stock's group between calls.  update() returns, per group, the share of its
// stocks that were not in it on the previous call (NaN for an empty group, and for every group
// on the first call).
class GroupTurnover {
public:
    explicit GroupTurnover(std::int64_t ids) : last_(static_cast<std::size_t>(ids), -1) {}

    bool has_previous() const { return has_previous_; }

    void update(const std::int64_t* id, const std::int32_t* group, std::int64_t len, std::int64_t q, double* out) {
        std::vector<std::int64_t> moved(static_cast<std::size_t>(q), 0), size(static_cast<std::size_t>(q), 0);
        for (std::int64_t j = 0; j < len; ++j) {
            const std::int32_t g = group[j];
            if (g < 0) continue;
            ++size[g];
            if (last_.at(static_cast<std::size_t>(id[j])) != g) ++moved[g];
        }
        for (std::int64_t k = 0; k < q; ++k)
            out[k] = has_previous_ && size[k] ? static_cast<double>(moved[k]) / static_cast<double>(size[k]) : kNaN;
        for (std::int64_t t : touched_) last_[static_cast<std::size_t>(t)] = -1;
        touched_.clear();
        for (std::int64_t j = 0; j < len; ++j) {
            if (group[j] < 0) continue;
            last_[static_cast<std::size_t>(id[j])] = group[j];
            touched_.push_back(id[j]);
        }
        has_previous_ = true;
    }

private:
    std::vector<std::int32_t> last_;
    std::vector<std::int64_t> touched_;
    bool has_previous_ = false;
};

// ---------------------------------------------------------------------------------------------
// Correlations

inline bool constant(const double* x, std::int64_t n) {
    for (std::int64_t j = 1; j < n; ++j)
        if (!(x[j] == x[0])) return false;
    return true;
}

inline bool any_nan(const double* x, std::int64_t n) {
    for (std::int64_t j = 0; j < n; ++j)
        if (is_nan(x[j])) return true;
    return false;
}

// Pearson's coefficient of two NaN-free series of length n >= 2 that are not constant, each taken
// at its own scale (the coefficient does not depend on them).
// `mx`: moments::of(x, n, false), for a caller that correlates one x with many y.
inline double pearson_core(const double* x, const moments::Moments& mx, const double* y, std::int64_t n) {
    const moments::Moments my = moments::of(y, n, false);
    double sxy = 0.0, sxx = 0.0, syy = 0.0;
    for (std::int64_t j = 0; j < n; ++j) {
        const double dx = mx.scale.down(x[j]) - mx.mean, dy = my.scale.down(y[j]) - my.mean;
        sxy += dx * dy;
        sxx += dx * dx;
        syy += dy * dy;
    }
    const double r = sxy / std::sqrt(sxx) / std::sqrt(syy);
    return std::min(1.0, std::max(-1.0, r));
}

inline double pearson_core(const double* x, const double* y, std::int64_t n) {
    return pearson_core(x, moments::of(x, n, false), y, n);
}

inline double pearson(const double* x, const double* y, std::int64_t n) {
    if (n < 2 || any_nan(x, n) || any_nan(y, n) || constant(x, n) || constant(y, n)) return kNaN;
    return pearson_core(x, y, n);
}

// Average ranks 1..n of a NaN-free series (ties share the mean of their ranks).
inline void average_ranks(const double* x, std::int64_t n, double* out,
                          std::vector<std::pair<double, std::int64_t>>& order) {
    order.resize(static_cast<std::size_t>(n));
    for (std::int64_t j = 0; j < n; ++j) order[j] = {x[j], j};
    std::sort(order.begin(), order.end(),
              [](const std::pair<double, std::int64_t>& a, const std::pair<double, std::int64_t>& b) { return a.first < b.first; });
    std::int64_t i = 0;
    while (i < n) {
        std::int64_t k = i + 1;
        while (k < n && order[k].first == order[i].first) ++k;
        const double r = 0.5 * static_cast<double>(i + 1 + k);  // mean of the ranks i+1 .. k
        for (std::int64_t t = i; t < k; ++t) out[order[t].second] = r;
        i = k;
    }
}

struct SpearmanScratch {
    std::vector<double> rx, ry;
    std::vector<std::pair<double, std::int64_t>> order;
};

inline double spearman(const double* x, const double* y, std::int64_t n, SpearmanScratch& s) {
    if (n < 2 || constant(x, n) || constant(y, n) || any_nan(x, n) || any_nan(y, n)) return kNaN;
    s.rx.resize(static_cast<std::size_t>(n));
    s.ry.resize(static_cast<std::size_t>(n));
    average_ranks(x, n, s.rx.data(), s.order);
    average_ranks(y, n, s.ry.data(), s.order);
    return pearson_core(s.rx.data(), s.ry.data(), n);
}

// ---------------------------------------------------------------------------------------------
// IC decay

// Buffers of decay_ics, kept between calls by a caller that makes many.
struct DecayScratch {
    std::vector<std::int64_t> keep;
    std::vector<double> cum, xs, rx;
    SpearmanScratch spearman;
};

// out[i - 1] = IC of x against the returns compounded over rows row0 .. row0 + i of R, for
// i = 1 .. rows - 1.  cols[j] is the column of R holding cell j's returns (-1: none, all NaN).
inline void decay_ics(const double* x, const std::int64_t* cols, std::int64_t len, const cs::ConstMatrix& R,
                      std::int64_t row0, std::int64_t rows, bool rank, double* out, DecayScratch& s) {
    if (rows < 2) return;
    s.keep.clear();
    for (std::int64_t j = 0; j < len; ++j)
        if (!is_nan(x[j])) s.keep.push_back(j);
    const std::int64_t n = static_cast<std::int64_t>(s.keep.size());
    if (n == 0) {  // no factor value: the IC pair of such a date is (0, 0)
        for (std::int64_t i = 1; i < rows; ++i) out[i - 1] = 0.0;
        return;
    }
    // Compounded returns, one row per lag, over the kept cells.
    s.cum.resize(static_cast<std::size_t>(rows * n));
    s.xs.resize(static_cast<std::size_t>(n));
    double* cum = s.cum.data();
    for (std::int64_t k = 0; k < n; ++k) {
        const std::int64_t j = s.keep[k];
        s.xs[k] = x[j];
        const std::int64_t c = cols[j];
        double p = 1.0;
        for (std::int64_t i = 0; i < rows; ++i) {
            const double v = c < 0 ? kNaN : R.at(row0 + i, c);
            if (is_nan(v)) {
                cum[i * n + k] = kNaN;
            } else {
                p *= v + 1.0;
                cum[i * n + k] = p - 1.0;
            }
        }
    }
    const bool x_const = constant(s.xs.data(), n);
    if (rank && !x_const) {
        s.rx.resize(static_cast<std::size_t>(n));
        average_ranks(s.xs.data(), n, s.rx.data(), s.spearman.order);
    }
    const double* xv = rank && !x_const ? s.rx.data() : s.xs.data();  // what every lag correlates
    const moments::Moments mx = moments::of(xv, n, false);
    for (std::int64_t i = 1; i < rows; ++i) {
        const double* y = cum + i * n;
        if (n < 2 || x_const || any_nan(y, n) || constant(y, n)) {
            out[i - 1] = kNaN;
        } else if (!rank) {
            out[i - 1] = pearson_core(xv, mx, y, n);
        } else {
            s.spearman.ry.resize(static_cast<std::size_t>(n));
            average_ranks(y, n, s.spearman.ry.data(), s.spearman.order);
            out[i - 1] = pearson_core(xv, mx, s.spearman.ry.data(), n);
        }
    }
}

inline void decay_ics(const double* x, const std::int64_t* cols, std::int64_t len, const cs::ConstMatrix& R,
                      std::int64_t row0, std::int64_t rows, bool rank, double* out) {
    DecayScratch s;
    decay_ics(x, cols, len, R, row0, rows, rank, out, s);
}

// The IC decay of every processed date, computed on `workers` threads while the caller prepares
// the following dates.  submit() copies the date's values and returns at once unless `max_queued`
// dates already wait (then it blocks until a worker takes one).  finish() waits for all and hands
// back the answers in submission order.  The return matrix must stay alive and unchanged until
// finish() returns or the pipeline is destroyed.  A worker's exception is rethrown by finish().
class DecayPipeline {
public:
    DecayPipeline(const cs::ConstMatrix& R, bool rank, int workers, std::size_t max_queued = 64)
        : R_(R), rank_(rank), max_queued_(std::max<std::size_t>(1, max_queued)) {
        for (int w = 0; w < std::max(1, workers); ++w) threads_.emplace_back([this] { work(); });
    }
    DecayPipeline(const DecayPipeline&) = delete;
    DecayPipeline& operator=(const DecayPipeline&) = delete;
    ~DecayPipeline() {  // an abandoned run: the dates still waiting are dropped
        {
            std::lock_guard<std::mutex> lock(mu_);
            queue_.clear();
        }
        stop();
    }

    // Call without any lock the workers might need (a caller holding Python's interpreter lock
    // may keep it: the workers never take it).
    void submit(std::vector<double> x, std::vector<std::int64_t> cols, std::int64_t row0, std::int64_t rows) {
        std::unique_lock<std::mutex> lock(mu_);
        room_.wait(lock, [this] { return queue_.size() < max_queued_ || failed_; });
        const std::size_t slot = answers_.size();
        answers_.emplace_back(static_cast<std::size_t>(std::max<std::int64_t>(rows - 1, 0)), kNaN);
        queue_.push_back(Task{slot, std::move(x), std::move(cols), row0, rows});
        ready_.notify_one();
    }

    // True when submit() would wait.
    bool full() {
        std::lock_guard<std::mutex> lock(mu_);
        return queue_.size() >= max_queued_;
    }

    std::vector<std::vector<double>> finish() {
        {
            std::unique_lock<std::mutex> lock(mu_);
            idle_.wait(lock, [this] { return (queue_.empty() && busy_ == 0) || failed_; });
        }
        stop();
        if (error_) std::rethrow_exception(error_);
        return std::move(answers_);
    }

private:
    struct Task {
        std::size_t slot;
        std::vector<double> x;
        std::vector<std::int64_t> cols;
        std::int64_t row0, rows;
    };

    void work() {
        DecayScratch scratch;  // reused date after date: no large allocation per date
        for (;;) {
            Task t;
            {
                std::unique_lock<std::mutex> lock(mu_);
                ready_.wait(lock, [this] { return !queue_.empty() || stopping_; });
                if (stopping_ && (queue_.empty() || failed_)) return;
                t = std::move(queue_.front());
                queue_.pop_front();
                ++busy_;
                room_.notify_one();
            }
            std::vector<double> out(static_cast<std::size_t>(std::max<std::int64_t>(t.rows - 1, 0)));
            std::exception_ptr err;
            try {
                decay_ics(t.x.data(), t.cols.data(), static_cast<std::int64_t>(t.x.size()), R_, t.row0, t.rows, rank_,
                          out.data(), scratch);
            } catch (...) {
                err = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(mu_);
            if (err) {
                if (!error_) error_ = err;
                failed_ = true;
                room_.notify_all();
            } else {
                answers_[t.slot] = std::move(out);
            }
            --busy_;
            idle_.notify_all();
        }
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (auto& th : threads_)
            if (th.joinable()) th.join();
        threads_.clear();
    }

    cs::ConstMatrix R_;
    bool rank_;
    std::size_t max_queued_;
    std::mutex mu_;
    std::condition_variable ready_, room_, idle_;
    std::deque<Task> queue_;
    std::vector<std::vector<double>> answers_;
    std::vector<std::thread> threads_;
    std::size_t busy_ = 0;
    bool stopping_ = false, failed_ = false;
    std::exception_ptr error_;
};

// ---------------------------------------------------------------------------------------------
// Run-level series

// out[t] = prod_{u <= t, r[u] not NaN} (1 + r[u]) - 1, NaN where r[t] is NaN.
inline void compound(const double* r, std::int64_t n, double* out) {
    double p = 1.0;
    for (std::int64_t t = 0; t < n; ++t) {
        if (is_nan(r[t])) {
            out[t] = kNaN;
            continue;
        }
        p *= r[t] + 1.0;
        out[t] = p - 1.0;
    }
}

inline double max_drawdown(const double* r, std::int64_t n) {
    double logsum = 0.0;
    double peak = -std::numeric_limits<double>::infinity();
    double worst = kNaN;
    for (std::int64_t t = 0; t < n; ++t) {
        const double step = std::log1p(r[t]);  // NaN for a NaN return, and for one below -1
        if (is_nan(step)) continue;            // no value here; the sum and the peak go on
        logsum += step;
        const double value = std::exp(logsum);
        peak = std::max(peak, value);
        const double dd = (peak - value) / peak;
        if (!is_nan(dd) && (is_nan(worst) || dd > worst)) worst = dd;
    }
    return worst;
}

struct IcCounts {
    std::int64_t positive = 0;      // ic >= 0
    std::int64_t negative = 0;      // ic < 0
    std::int64_t significant = 0;   // p < level
    std::int64_t sig_positive = 0;  // ic > 0 and p < level
    std::int64_t sig_negative = 0;  // ic < 0 and p < level
};

inline IcCounts ic_counts(const double* ic, std::int64_t n_ic, const double* p, std::int64_t n_p, double level) {
    IcCounts c;
    for (std::int64_t j = 0; j < n_ic; ++j) {
        if (ic[j] >= 0) ++c.positive;
        if (ic[j] < 0) ++c.negative;
    }
    for (std::int64_t j = 0; j < n_p; ++j)
        if (p[j] < level) ++c.significant;
    const std::int64_t both = std::min(n_ic, n_p);
    for (std::int64_t j = 0; j < both; ++j) {
        if (!(p[j] < level)) continue;
        if (ic[j] > 0) ++c.sig_positive;
        if (ic[j] < 0) ++c.sig_negative;
    }
    return c;
}

// ---------------------------------------------------------------------------------------------
// Forward returns

inline void forward_returns(const cs::ConstMatrix& price, cs::DoubleMatrix out, std::int64_t shift) {
    if (out.rows != price.rows || out.cols != price.cols) throw std::invalid_argument("matrices differ in shape");
    const std::int64_t T = price.rows;
    std::vector<double> ret(static_cast<std::size_t>(T));
    for (std::int64_t c = 0; c < price.cols; ++c) {
        double prev = kNaN, last = kNaN;  // last: the latest price seen (carried forward)
        for (std::int64_t t = 0; t < T; ++t) {
            const double v = price.at(t, c);
            if (!is_nan(v)) last = v;
            ret[t] = t == 0 ? kNaN : last / prev - 1.0;
            prev = last;
        }
        for (std::int64_t t = 0; t < T; ++t) {
            const std::int64_t src = t - shift;
            out.at(t, c) = src >= 0 && src < T ? ret[src] : 0.0;
        }
    }
}

// out(k, c) = the last non-NaN value of column c of `price` in the rows 0 .. row[k] (NaN when
// there is none, or when row[k] < 0).  The rows may come in any order.
inline void last_at_or_before(const cs::ConstMatrix& price, const std::int64_t* row, std::int64_t n_rows,
                              cs::DoubleMatrix out) {
    if (out.rows != n_rows || out.cols != price.cols) throw std::invalid_argument("matrices differ in shape");
    const std::int64_t T = price.rows;
    std::vector<std::int64_t> last(static_cast<std::size_t>(T));  // per row: the last row with a value
    for (std::int64_t c = 0; c < price.cols; ++c) {
        std::int64_t seen = -1;
        for (std::int64_t t = 0; t < T; ++t) {
            if (!is_nan(price.at(t, c))) seen = t;
            last[t] = seen;
        }
        for (std::int64_t k = 0; k < n_rows; ++k) {
            const std::int64_t t = row[k] < T ? row[k] : T - 1;
            const std::int64_t src = t < 0 ? -1 : last[t];
            out.at(k, c) = src < 0 ? kNaN : price.at(src, c);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Analysis dates and the stock pool

// Positions of the picked dates.  codes: the period of each date; a run is a maximal stretch of
// equal codes (the dates are ascending, so each period is one run).
inline std::vector<std::int64_t> pick_in_periods(const std::int64_t* codes, std::int64_t n, std::int64_t interval) {
    if (interval == 0) throw std::invalid_argument("interval must not be 0");
    std::vector<std::int64_t> picked;
    const std::int64_t need = interval > 0 ? interval : -interval;
    std::int64_t start = 0;
    while (start < n) {
        std::int64_t end = start + 1;
        while (end < n && codes[end] == codes[start]) ++end;
        if (end - start >= need) picked.push_back(interval > 0 ? start + interval - 1 : end + interval);
        start = end;
    }
    return picked;
}

constexpr std::int64_t kNanosPerDay = 86400LL * 1000000000LL;

// Listing rules of the pool on one date.  delisted_int: the delisting date as YYYYMMDD (living
// stocks pass whatever it holds); listed_ns, date_ns: nanoseconds since the epoch.
inline bool on_listing(bool living, double delisted_int, std::int64_t listed_ns, std::int64_t date_int,
                       std::int64_t date_ns, bool include_new) {
    if (!living && !(delisted_int > static_cast<double>(date_int))) return false;
    if (include_new) return true;
    return date_ns - listed_ns >= 180 * kNanosPerDay;
}

}  // namespace fa
}  // namespace zorbel
