// Neutralization fit of one cross-section: the residual of the least-squares regression of the
// factor values on group intercepts (industry dummies, or one intercept shared by all stocks) and
// further regressor columns (log market cap, style exposures).
//
// Rows: a stock takes part in the fit when its value and every one of its regressors are finite;
// NaN and infinite values (the logarithm of a zero or negative market cap) both count as missing,
// and such a stock's residual is NaN.  A stock's group code is in [0, ngroups) or -1: a stock
// without a group has no intercept and keeps the fit of the other regressors alone.
//
// Algorithm (Frisch-Waugh-Lovell): the span of the intercepts and the regressors is the span of the
// intercepts plus that of the regressors demeaned within groups, and the two are orthogonal, so
// the residual is the within-group-demeaned values minus their projection on the demeaned
// regressors.  The intercepts cost one pass each; only the k regressor columns go through the
// minimum-norm least squares of core/cross_section.hpp (Householder QR with column pivoting, so a
// rank-deficient design gives the same residual as numpy's pinv or statsmodels' OLS: every
// least-squares solution leaves the same residual).  Group means are refined by a second pass
// (the mean of the deviations is added), so a group's equal values demean to exactly 0.  A
// regressor that demeans to within rounding of 0 (constant within every group: it lies in the span
// of the intercepts) is dropped, as the pivoted QR drops a column of the full design whose
// remaining norm is below its tolerance; a group with one stock gives that stock residual 0.
#pragma once

#include "core/cross_section.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace zorbel {
namespace neutral {

struct Scratch {
    std::vector<std::int64_t> rows;  // positions of the stocks in the fit
    std::vector<std::int32_t> group;  // their group codes
    std::vector<double> y;            // their values, demeaned within groups
    std::vector<double> x;            // k columns of their regressors, demeaned within groups
    std::vector<const double*> cols;
    std::vector<double> res;
    std::vector<double> mean;
    std::vector<double> dev;
    std::vector<std::int64_t> count;
    cs::RegressionScratch fit;
};

// Subtract from v (m values) the mean of its group, for the stocks that have a group.
inline void demean_groups(double* v, const std::int32_t* group, std::int64_t m, Scratch& s) {
    const std::size_t ng = s.count.size();
    s.mean.assign(ng, 0.0);
    s.dev.assign(ng, 0.0);
    for (std::int64_t i = 0; i < m; ++i)
        if (group[i] >= 0) s.mean[group[i]] += v[i];
    for (std::size_t g = 0; g < ng; ++g)
        if (s.count[g] > 0) s.mean[g] /= static_cast<double>(s.count[g]);
    for (std::int64_t i = 0; i < m; ++i)
        if (group[i] >= 0) s.dev[group[i]] += v[i] - s.mean[group[i]];
    for (std::size_t g = 0; g < ng; ++g)
        if (s.count[g] > 0) s.mean[g] += s.dev[g] / static_cast<double>(s.count[g]);
    for (std::int64_t i = 0; i < m; ++i)
        if (group[i] >= 0) v[i] -= s.mean[group[i]];
}

// y: n values; xs: k regressor columns of n values; group: n codes in [-1, ngroups), or nullptr
// for no intercepts at all.  out: n residuals, NaN for the stocks left out.
inline void residual(const double* y, const double* const* xs, std::int64_t k, std::int64_t n,
                     const std::int32_t* group, std::int32_t ngroups, double* out, Scratch& s) {
    for (std::int64_t j = 0; j < n; ++j) out[j] = cs::kNaN;
    if (group)
        for (std::int64_t j = 0; j < n; ++j)
            if (group[j] < -1 || group[j] >= ngroups) throw std::invalid_argument("group code out of range");
    s.rows.clear();
    for (std::int64_t j = 0; j < n; ++j) {
        bool ok = std::isfinite(y[j]);
        for (std::int64_t t = 0; ok && t < k; ++t) ok = std::isfinite(xs[t][j]);
        if (ok) s.rows.push_back(j);
    }
    const std::int64_t m = static_cast<std::int64_t>(s.rows.size());
    if (m == 0) return;
    s.group.resize(static_cast<std::size_t>(m));
    s.count.assign(static_cast<std::size_t>(std::max<std::int32_t>(ngroups, 0)), 0);
    std::int64_t groups_used = 0;
    for (std::int64_t i = 0; i < m; ++i) {
        const std::int32_t g = group ? group[s.rows[i]] : -1;
        s.group[i] = g;
        if (g >= 0 && s.count[g]++ == 0) ++groups_used;
    }
    s.y.resize(static_cast<std::size_t>(m));
    for (std::int64_t i = 0; i < m; ++i) s.y[i] = y[s.rows[i]];
    demean_groups(s.y.data(), s.group.data(), m, s);

    // Regressors demeaned within groups; one that the intercepts already span is dropped.
    const double tol = static_cast<double>(std::max(m, groups_used + k)) * std::numeric_limits<double>::epsilon();
    s.x.resize(static_cast<std::size_t>(m * k));
    s.cols.resize(static_cast<std::size_t>(k));
    for (std::int64_t t = 0; t < k; ++t) {
        double* col = s.x.data() + t * m;
        double scale = 0.0;
        for (std::int64_t i = 0; i < m; ++i) {
            col[i] = xs[t][s.rows[i]];
            scale = std::max(scale, std::fabs(col[i]));
        }
        double before = 0.0;
        if (scale > 0)
            for (std::int64_t i = 0; i < m; ++i) before += (col[i] / scale) * (col[i] / scale);
        demean_groups(col, s.group.data(), m, s);
        double after = 0.0;
        if (scale > 0)
            for (std::int64_t i = 0; i < m; ++i) after += (col[i] / scale) * (col[i] / scale);
        if (!(std::sqrt(after) > tol * std::sqrt(before)))
            std::fill(col, col + m, 0.0);  // all-zero columns add nothing to the span
        s.cols[t] = col;
    }
    s.res.resize(static_cast<std::size_t>(m));
    cs::regression_residual_row(s.y.data(), s.cols.data(), k, m, false, s.res.data(), s.fit);
    for (std::int64_t i = 0; i < m; ++i) out[s.rows[i]] = s.res[i];
}

}  // namespace neutral
}  // namespace zorbel
