// The numbers behind the analysis charts: quantiles and box-plot fences of each date's factor
// values, the automatic histogram of an IC series with its fitted normal curve, the monthly means
// of an IC series for the heat map, the width of date bars and the padded axis ranges of the
// spread chart, and the release test of the plotting library.
//
// What they compute:
// - quantile_sorted(v, n, q): numpy's "linear" quantile of n ascending values: the virtual index
//   (n - 1) * q, and between its two neighbours the interpolation of numpy's `_lerp`
//   (a + (b - a) * t below t = 0.5, b - (b - a) * (1 - t) from 0.5 on), so the results are the
//   bits of np.quantile / pandas' quantile.
// - box_row(row): the 0.25, 0.5 and 0.75 quantiles of a date's values (NaN skipped, as pandas'
//   quantile along a row), the interquartile range and the fences q3 + 1.5 iqr and q1 - 1.5 iqr;
//   box_plot walks every row of a date-by-stock matrix and lists the outliers, the values strictly
//   above the upper or strictly below the lower fence of their own date, date by date and within a
//   date in column order.  A date without values has NaN quantiles and fences and no outliers.
// - histogram_auto(values): np.histogram(values, bins="auto", density=True) as numpy 2 does it:
//   the bin width is the smaller of Sturges' width and the Freedman-Diaconis width, the latter
//   never below half the square-root rule's width; the edges are numpy's linspace over the data's
//   range (widened by 0.5 on each side when all values are equal); each value is binned by
//   numpy's index arithmetic with its one-ulp corrections, the last bin holding its right edge;
//   densities are count / bin width / total count.  No values: one bin over [0, 1] with density
//   NaN.  An infinite value makes the range non-finite (NonFiniteRange).
// - linspace(start, stop, num): numpy's linspace with the end point, bit for bit.
// - normal_pdf(x, mu, sigma): 1 / (sigma sqrt(2 pi)) * exp(-(x - mu)^2 / (2 sigma^2)), written as
//   numpy evaluates it element-wise.
// - monthly_means(years, months, values): one entry per calendar month present, in ascending
//   order, holding the mean of that month's values with pandas' group-by mean (compensated
//   summation in input order; NaN values skipped; a month of NaN values has a NaN mean).  Entries
//   whose year is NaN (NaT dates) belong to no month.
// - date_bar_width(f, span_seconds, n): f x span x 1000 / n, in milliseconds: f times the span
//   of the dates divided by their count (not by the count of gaps).  Dates without a span (a
//   single date) count one day as their span, so that their bar is f of a day wide and shows.
// - date_axis_range(first_ms, last_ms): the x range of a date chart that bokeh cannot take from
//   its data (one date, or no value to draw): the dates' span and a twentieth of it on each side;
//   a single date gets three days on each side, so that the axis counts in days.
// - date_strips(dates_ms, n): the stretch of a date axis that belongs to each of n ascending dates
//   (in milliseconds), from halfway to the date before it to halfway to the date after it; the
//   first starts at its own date and the last ends at its own, so that together they cover exactly
//   the dates' span; a single date gets half a day on each side.
// - any_value(values): whether any value can be drawn (is finite).
// - padded_range(values): (min(0, 1.1 x smallest), max(0, 1.1 x largest)), NaN skipped; no value
//   at all counts as 0, so the range is (0, 0).
// - release_at_least(version, minimum): compares the release numbers that open a version text
//   ("3.9.2", "0.12.10", "3.10.0rc1", "1.0.0.dev4+g12") numerically, part by part, missing parts
//   counting as 0; a text that does not open with a number is refused (std::invalid_argument).
//
// NaN and infinity policy: NaN marks a missing value and is skipped wherever a statistic is taken
// (quantiles, histogram, means, ranges); infinite values are values and follow IEEE arithmetic,
// except in the histogram, whose range must be finite.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/strided.hpp"

namespace zorbel {
namespace chart {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ------------------------------------------------------------------------------------ quantiles

// numpy's _lerp: from t = 0.5 on the interpolation starts from the upper neighbour, so t = 1
// gives b exactly.
inline double lerp(double a, double b, double t) {
    const double diff = b - a;
    return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

// numpy's "linear" quantile of n ascending values (no NaN among them); NaN for n == 0.
inline double quantile_sorted(const double* v, std::int64_t n, double q) {
    if (n == 0) return kNaN;
    const double virtual_index = static_cast<double>(n - 1) * q;
    if (virtual_index >= static_cast<double>(n - 1)) return v[n - 1];
    const double previous = std::floor(virtual_index);
    const auto i = static_cast<std::int64_t>(previous);
    return lerp(v[i], v[i + 1], virtual_index - previous);
}

// Several quantiles of unsorted values at once: only the order statistics the quantiles need are
// put in place (nth_element), not the whole array.  `values` is reordered.
inline void quantiles_of(std::vector<double>& values, std::initializer_list<double> qs, double* out) {
    const auto n = static_cast<std::int64_t>(values.size());
    if (n == 0) {
        for (std::size_t k = 0; k < qs.size(); ++k) out[k] = kNaN;
        return;
    }
    // Positions of the order statistics asked for, ascending and distinct.
    std::vector<std::int64_t> need;
    for (double q : qs) {
        const double vi = static_cast<double>(n - 1) * q;
        const auto lo = static_cast<std::int64_t>(std::floor(std::max(0.0, std::min(vi, double(n - 1)))));
        need.push_back(lo);
        if (lo + 1 < n) need.push_back(lo + 1);
    }
    std::sort(need.begin(), need.end());
    need.erase(std::unique(need.begin(), need.end()), need.end());
    std::int64_t from = 0;
    for (std::int64_t k : need) {
        std::nth_element(values.begin() + from, values.begin() + k, values.end());
        from = k + 1;
    }
    // Every position the interpolation reads now holds its order statistic.
    std::size_t k = 0;
    for (double q : qs) out[k++] = quantile_sorted(values.data(), n, q);
}

// ------------------------------------------------------------------------------------ box plot

struct BoxRow {
    double q1 = kNaN, q2 = kNaN, q3 = kNaN, upper = kNaN, lower = kNaN;
};

// The quartiles and fences of one date's values; `scratch` is reused between rows.
template <class View>
inline BoxRow box_row(const View& row, std::vector<double>& scratch) {
    scratch.clear();
    for (std::int64_t j = 0; j < row.size(); ++j) {
        const double v = static_cast<double>(row[j]);
        if (!std::isnan(v)) scratch.push_back(v);
    }
    BoxRow b;
    if (scratch.empty()) return b;
    double q[3];
    quantiles_of(scratch, {0.25, 0.5, 0.75}, q);
    b.q1 = q[0];
    b.q2 = q[1];
    b.q3 = q[2];
    const double iqr = b.q3 - b.q1;
    b.upper = b.q3 + 1.5 * iqr;
    b.lower = b.q1 - 1.5 * iqr;
    return b;
}

struct BoxPlot {
    std::vector<BoxRow> rows;
    std::vector<std::int64_t> outlier_row;  // the date (row position) of each outlier
    std::vector<double> outlier_value;
};

// `row_at(i)` gives a view of row i's values (one per stock, in column order).
template <class RowAt>
inline BoxPlot box_plot(std::int64_t n_rows, RowAt&& row_at) {
    BoxPlot out;
    out.rows.reserve(static_cast<std::size_t>(n_rows));
    std::vector<double> scratch;
    for (std::int64_t i = 0; i < n_rows; ++i) {
        const auto row = row_at(i);
        const BoxRow b = box_row(row, scratch);
        out.rows.push_back(b);
        for (std::int64_t j = 0; j < row.size(); ++j) {
            const double v = static_cast<double>(row[j]);
            if (v > b.upper || v < b.lower) {  // false for NaN values and NaN fences
                out.outlier_row.push_back(i);
                out.outlier_value.push_back(v);
            }
        }
    }
    return out;
}

// ------------------------------------------------------------------------------------ histogram

// numpy's linspace(start, stop, num) with the end point.
inline std::vector<double> linspace(double start, double stop, std::int64_t num) {
    std::vector<double> y(static_cast<std::size_t>(num < 0 ? 0 : num));
    if (num <= 0) return y;
    const std::int64_t div = num - 1;
    const double delta = stop - start;
    if (div > 0) {
        const double step = delta / static_cast<double>(div);
        if (step == 0.0) {  // denormal spans: divide first, as numpy does
            for (std::int64_t i = 0; i < num; ++i) y[i] = static_cast<double>(i) / static_cast<double>(div) * delta;
        } else {
            for (std::int64_t i = 0; i < num; ++i) y[i] = static_cast<double>(i) * step;
        }
    } else {
        for (std::int64_t i = 0; i < num; ++i) y[i] = static_cast<double>(i) * delta;
    }
    for (double& v : y) v += start;
    if (num > 1) y[num - 1] = stop;
    return y;
}

// The data's range is not finite: a histogram has no edges to make.
struct NonFiniteRange : std::domain_error {
    NonFiniteRange(double first_, double last_)
        : std::domain_error("autodetected range is not finite"), first(first_), last(last_) {}
    double first, last;
};

// So many bins that neighbouring edges coincide.
struct TooManyBins : std::domain_error {
    explicit TooManyBins(std::int64_t bins_) : std::domain_error("too many bins for data range"), bins(bins_) {}
    std::int64_t bins;
};

struct Histogram {
    std::vector<double> density;  // one per bin
    std::vector<double> edges;    // bins + 1
};

// The "auto" bin width of numpy 2 for n >= 1 values; `sorted` ascending.
inline double auto_bin_width(const std::vector<double>& sorted) {
    const auto n = static_cast<std::int64_t>(sorted.size());
    const double ptp = sorted.back() - sorted.front();
    const double iqr = quantile_sorted(sorted.data(), n, 0.75) - quantile_sorted(sorted.data(), n, 0.25);
    const double fd = 2.0 * iqr * std::pow(static_cast<double>(n), -1.0 / 3.0);
    const double sturges = ptp / (std::log2(static_cast<double>(n)) + 1.0);
    const double sqrt_rule = ptp / std::sqrt(static_cast<double>(n));
    const double half_sqrt = sqrt_rule / 2;
    const double fd_corrected = half_sqrt > fd ? half_sqrt : fd;  // Python's max(fd, sqrt / 2)
    return sturges < fd_corrected ? sturges : fd_corrected;       // Python's min(fd', sturges)
}

// np.histogram(values, bins="auto", density=True); `values` holds no NaN and is reordered.
inline Histogram histogram_auto(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto n = static_cast<std::int64_t>(values.size());
    double first = 0.0, last = 1.0;
    if (n > 0) {
        first = values.front();
        last = values.back();
        if (!std::isfinite(first) || !std::isfinite(last)) throw NonFiniteRange(first, last);
    }
    if (first == last) {  // widen an empty range so that the one bin has a width
        first -= 0.5;
        last += 0.5;
    }
    std::int64_t bins = 1;
    if (n > 0) {
        const double width = auto_bin_width(values);
        if (width != 0.0) bins = static_cast<std::int64_t>(std::ceil((last - first) / width));
    }
    Histogram h;
    h.edges = linspace(first, last, bins + 1);
    for (std::int64_t i = 0; i < bins; ++i)
        if (!(h.edges[i] < h.edges[i + 1])) throw TooManyBins(bins);

    std::vector<std::int64_t> counts(static_cast<std::size_t>(bins), 0);
    const double denom = last - first;
    const double numer = static_cast<double>(bins);
    for (double v : values) {
        if (!(v >= first && v <= last)) continue;
        auto i = static_cast<std::int64_t>((v - first) / denom * numer);
        if (i == bins) --i;  // the right edge belongs to the last bin
        // The index arithmetic can miss an edge by one ulp: correct it against the edges.
        if (v < h.edges[i]) --i;
        if (v >= h.edges[i + 1] && i != bins - 1) ++i;
        ++counts[i];
    }
    std::int64_t total = 0;
    for (std::int64_t c : counts) total += c;
    h.density.resize(static_cast<std::size_t>(bins));
    for (std::int64_t i = 0; i < bins; ++i)
        h.density[i] = static_cast<double>(counts[i]) / (h.edges[i + 1] - h.edges[i]) / static_cast<double>(total);
    return h;
}

inline double normal_pdf(double x, double mu, double sigma) {
    const double scale = 1.0 / (sigma * std::sqrt(2.0 * 3.141592653589793));
    const double d = x - mu;
    return scale * std::exp(-(d * d) / (2.0 * (sigma * sigma)));
}

// ------------------------------------------------------------------------------------ heat map

struct MonthlyMeans {
    std::vector<std::int64_t> year, month;  // ascending by (year, month)
    std::vector<double> mean;
};

// `years`, `months`: each entry's calendar year and month (1-12) as numbers, NaN for a missing
// date; `values` the entries' values.
template <class YearView, class MonthView, class ValueView>
inline MonthlyMeans monthly_means(const YearView& years, const MonthView& months, const ValueView& values) {
    const std::int64_t n = values.size();
    if (years.size() != n || months.size() != n) throw LengthMismatch("years, months and values differ in length");
    auto key_of = [&](std::int64_t i) {
        return static_cast<std::int64_t>(years[i]) * 12 + (static_cast<std::int64_t>(months[i]) - 1);
    };
    std::vector<std::int64_t> keys;
    keys.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i)
        if (!std::isnan(static_cast<double>(years[i])) && !std::isnan(static_cast<double>(months[i])))
            keys.push_back(key_of(i));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

    // pandas' group mean: a compensated sum per group, taken in input order.
    const std::size_t groups = keys.size();
    std::vector<double> sum(groups, 0.0), compensation(groups, 0.0);
    std::vector<std::int64_t> count(groups, 0);
    for (std::int64_t i = 0; i < n; ++i) {
        if (std::isnan(static_cast<double>(years[i])) || std::isnan(static_cast<double>(months[i]))) continue;
        const double v = static_cast<double>(values[i]);
        if (std::isnan(v)) continue;
        const auto g = static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), key_of(i)) - keys.begin());
        ++count[g];
        const double y = v - compensation[g];
        const double t = sum[g] + y;
        compensation[g] = t - sum[g] - y;
        if (std::isnan(compensation[g])) compensation[g] = 0.0;  // an infinite value: keep the infinity
        sum[g] = t;
    }
    MonthlyMeans out;
    for (std::size_t g = 0; g < groups; ++g) {
        out.year.push_back(keys[g] / 12);  // calendar years of pandas timestamps are positive
        out.month.push_back(keys[g] % 12 + 1);
        out.mean.push_back(count[g] == 0 ? kNaN : sum[g] / static_cast<double>(count[g]));
    }
    return out;
}

// ------------------------------------------------------------------------------------ axes

constexpr double kDaySeconds = 86400.0;

inline double date_bar_width(double factor, double span_seconds, std::int64_t count) {
    const double span = span_seconds == 0 ? kDaySeconds : span_seconds;
    return factor * span * 1000 / static_cast<double>(count);
}

inline std::pair<double, double> date_axis_range(double first_ms, double last_ms) {
    const double pad = first_ms == last_ms ? 3 * kDaySeconds * 1000 : (last_ms - first_ms) / 20;
    return {first_ms - pad, last_ms + pad};
}

struct Strips {
    std::vector<double> from, to;
};

inline Strips date_strips(const double* dates_ms, std::int64_t n) {
    Strips s;
    s.from.resize(static_cast<std::size_t>(n));
    s.to.resize(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        s.from[i] = i == 0 ? dates_ms[i] : dates_ms[i - 1] + (dates_ms[i] - dates_ms[i - 1]) / 2;
        s.to[i] = i == n - 1 ? dates_ms[i] : dates_ms[i] + (dates_ms[i + 1] - dates_ms[i]) / 2;
    }
    if (n == 1) {
        s.from[0] -= kDaySeconds * 1000 / 2;
        s.to[0] += kDaySeconds * 1000 / 2;
    }
    return s;
}

template <class View>
inline bool any_value(const View& values) {
    for (std::int64_t i = 0; i < values.size(); ++i)
        if (std::isfinite(static_cast<double>(values[i]))) return true;
    return false;
}

template <class View>
inline std::pair<double, double> padded_range(const View& values) {
    double lo = kNaN, hi = kNaN;
    for (std::int64_t i = 0; i < values.size(); ++i) {
        const double v = static_cast<double>(values[i]);
        if (std::isnan(v)) continue;
        if (std::isnan(lo) || v < lo) lo = v;
        if (std::isnan(hi) || v > hi) hi = v;
    }
    const double low = std::isnan(lo) ? 0.0 : std::min(0.0, lo * 1.1);
    const double high = std::isnan(hi) ? 0.0 : std::max(0.0, hi * 1.1);
    return {low, high};
}

// ------------------------------------------------------------------------------------ versions

// The release numbers that open a version text: "0.12.10" -> {0, 12, 10}; "3.10.0rc1" -> {3, 10, 0}.
inline std::vector<long> release_numbers(const std::string& text) {
    std::vector<long> parts;
    std::size_t i = 0;
    while (true) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') break;
        long v = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            v = v * 10 + (text[i] - '0');
            if (v > 1000000000L) throw std::invalid_argument("invalid version number '" + text + "'");
            ++i;
        }
        parts.push_back(v);
        if (i + 1 < text.size() && text[i] == '.' && text[i + 1] >= '0' && text[i + 1] <= '9')
            ++i;
        else
            break;
    }
    if (parts.empty()) throw std::invalid_argument("invalid version number '" + text + "'");
    return parts;
}

inline bool release_at_least(const std::string& text, std::initializer_list<long> minimum) {
    const std::vector<long> have = release_numbers(text);
    std::size_t k = 0;
    for (long want : minimum) {
        const long got = k < have.size() ? have[k] : 0;
        if (got != want) return got > want;
        ++k;
    }
    return true;
}

}  // namespace chart
}  // namespace zorbel
