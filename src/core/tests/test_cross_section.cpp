#include "core/cross_section.hpp"

#include <random>

#include "check.hpp"

using namespace zorbel::cs;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

void check_row(const std::vector<double>& got, const std::vector<double>& want, double rel = 1e-12) {
    CHECK(got.size() == want.size());
    for (std::size_t j = 0; j < want.size() && j < got.size(); ++j) CHECK_CLOSE(got[j], want[j], rel);
}

std::vector<double> ranked(std::vector<double> x, RankMethod m, bool asc) {
    std::vector<double> out(x.size());
    RankScratch s;
    rank_row(x.data(), static_cast<std::int64_t>(x.size()), m, asc, out.data(), s);
    return out;
}

std::vector<double> cut(std::vector<double> x, std::int64_t bins, bool asc, bool* ok = nullptr) {
    std::vector<double> out(x.size());
    QuantileScratch s;
    bool r = quantile_row(x.data(), static_cast<std::int64_t>(x.size()), bins, asc, out.data(), s);
    if (ok) *ok = r;
    return out;
}

std::vector<std::int64_t> pick(std::vector<double> x, double threshold, bool pct, bool top) {
    std::vector<std::int64_t> out(x.size(), -1);
    RankScratch s;
    select_row(x.data(), static_cast<std::int64_t>(x.size()), threshold, pct, top, out.data(), s);
    return out;
}

std::vector<double> residual(std::vector<double> y, std::vector<std::vector<double>> xs, bool add_const) {
    std::vector<const double*> ptrs;
    for (auto& x : xs) ptrs.push_back(x.data());
    std::vector<double> out(y.size());
    RegressionScratch s;
    regression_residual_row(y.data(), ptrs.data(), static_cast<std::int64_t>(xs.size()),
                            static_cast<std::int64_t>(y.size()), add_const, out.data(), s);
    return out;
}

}  // namespace

TEST_CASE(rank_tie_methods_on_documented_row) {
    struct Row {
        RankMethod method;
        std::vector<double> want;
    };
    const std::vector<Row> table = {
        {RankMethod::average, {5.0 / 6, 5.0 / 6, 1.0 / 3}},
        {RankMethod::min, {2.0 / 3, 2.0 / 3, 1.0 / 3}},
        {RankMethod::max, {1.0, 1.0, 1.0 / 3}},
        {RankMethod::first, {2.0 / 3, 1.0, 1.0 / 3}},
        {RankMethod::dense, {1.0, 1.0, 0.5}},
    };
    for (const auto& row : table) check_row(ranked({5, 5, 1}, row.method, true), row.want, 0);
}

TEST_CASE(long_rows_sort_as_the_comparison_sort_does) {
    // Ties, both zeros, infinities and NaN in rows long enough for the radix sort.
    std::uint64_t seed = 12345;
    auto next = [&] { seed = seed * 6364136223846793005ULL + 1442695040888963407ULL; return seed >> 33; };
    for (int trial = 0; trial < 20; ++trial) {
        const std::int64_t n = 300 + static_cast<std::int64_t>(next() % 3000);
        std::vector<double> x(static_cast<std::size_t>(n));
        for (auto& v : x) {
            const auto r = next() % 100;
            v = r < 3 ? NaN : r < 5 ? INF : r < 7 ? -INF : r < 12 ? 0.0 : r < 17 ? -0.0
                : trial % 2 ? static_cast<double>(next() % 50) - 25 : (static_cast<double>(next()) - 1e9) * 1e-3;
        }
        for (bool asc : {true, false}) {
            RankScratch radix, plain;
            sorted_items(x.data(), n, asc, radix);
            collect_items(x.data(), n, asc, plain);
            std::sort(plain.items.begin(), plain.items.end(), item_before);
            bool same = radix.items.size() == plain.items.size();
            for (std::size_t i = 0; same && i < plain.items.size(); ++i)
                same = radix.items[i].col == plain.items[i].col;
            CHECK(same);
        }
    }
}

TEST_CASE(rank_direction_nan_and_infinity) {
    check_row(ranked({1, 2, NaN, 4}, RankMethod::average, true), {1.0 / 3, 2.0 / 3, NaN, 1.0}, 0);
    check_row(ranked({1, 2, NaN, 4}, RankMethod::average, false), {1.0, 2.0 / 3, NaN, 1.0 / 3}, 0);
    check_row(ranked({INF, 0, -INF, NaN}, RankMethod::average, true), {1.0, 2.0 / 3, 1.0 / 3, NaN}, 0);
    // "first" breaks ties by column order in both directions.
    check_row(ranked({5, 5, 1}, RankMethod::first, false), {1.0 / 3, 2.0 / 3, 1.0}, 0);
    // 0.0 and -0.0 are one value.
    check_row(ranked({0.0, -0.0, 1}, RankMethod::dense, true), {0.5, 0.5, 1.0}, 0);
    check_row(ranked({NaN, NaN}, RankMethod::average, true), {NaN, NaN}, 0);
    check_row(ranked({7}, RankMethod::dense, false), {1.0}, 0);
}

TEST_CASE(scale_demean_zscore_documented_rows) {
    std::vector<double> out(4);
    auto run = [&](void (*fn)(const double*, std::int64_t, double*), std::vector<double> x) {
        out.assign(x.size(), 0.0);
        fn(x.data(), static_cast<std::int64_t>(x.size()), out.data());
        return out;
    };
    auto scaled = [&](std::vector<double> x, double to) {
        out.assign(x.size(), 0.0);
        scale_row(x.data(), static_cast<std::int64_t>(x.size()), to, out.data());
        return out;
    };
    check_row(scaled({1, -3, NaN}, 1), {0.25, -0.75, NaN});
    check_row(scaled({1, -3, NaN}, 2), {0.5, -1.5, NaN});
    check_row(scaled({0, 0, 0}, 1), {NaN, NaN, NaN});
    check_row(scaled({2, INF}, 1), {1.0, INF});
    check_row(scaled({-4}, 3), {-3.0});
    check_row(scaled({0}, 3), {NaN});
    check_row(run(demean_row, {1, 2, 3, INF}), {-1, 0, 1, INF});
    check_row(run(demean_row, {5}), {0.0});
    check_row(run(demean_row, {NaN, -INF}), {NaN, NaN});
    check_row(run(zscore_row, {1, 2, 3}), {-1, 0, 1});
    check_row(run(zscore_row, {4, 4, 4}), {NaN, NaN, NaN});
    check_row(run(zscore_row, {5, NaN}), {NaN, NaN});
    check_row(run(zscore_row, {1, 2, 3, -INF}), {-1, 0, 1, -INF});
    // Two passes keep the deviation exact for a large common offset.
    check_row(run(zscore_row, {1e8 + 1, 1e8 + 2, 1e8 + 3}), {-1, 0, 1});
    // Equal values whose sum rounds: the mean is the value itself, so no rounding noise is left
    // to divide by a tiny deviation.
    for (std::vector<double> equal : {std::vector<double>(3, 0.1), std::vector<double>(10, 0.1),
                                      std::vector<double>(7, 0.7), std::vector<double>(5, 1e8 / 3)}) {
        check_row(run(zscore_row, equal), std::vector<double>(equal.size(), NaN), 0);
        check_row(run(demean_row, equal), std::vector<double>(equal.size(), 0.0), 0);
    }
}

TEST_CASE(quantile_documented_rows) {
    check_row(cut({3, 1, 2, NaN}, 3, true), {3, 1, 2, NaN}, 0);
    check_row(cut({3, 1, 2, NaN}, 3, false), {1, 3, 2, NaN}, 0);
    check_row(cut({1, 1, 1, 2}, 1, true), {1, 1, 1, 1}, 0);
    check_row(cut({4, 4}, 1, true), {1, 1}, 0);
    // A value equal to an inner edge falls into the lower group: edges of 1..5 at bins 2 are 1, 3, 5.
    check_row(cut({1, 2, 3, 4, 5}, 2, true), {1, 1, 1, 2, 2}, 0);
}

TEST_CASE(quantile_rows_that_cannot_be_cut_are_nan) {
    struct Row {
        std::vector<double> x;
        std::int64_t bins;
    };
    const std::vector<Row> table = {
        {{1, 1, 1, 2}, 3},    // duplicate edges
        {{NaN, NaN, NaN}, 5},  // no values
        {{2, 2, 2}, 2},       // all equal
        {{7, NaN}, 2},        // one value
        {{}, 2},              // no stocks
    };
    for (const auto& row : table) {
        bool ok = true;
        auto got = cut(row.x, row.bins, true, &ok);
        CHECK(!ok);
        for (double v : got) CHECK_SAME(v, NaN);
    }
    bool ok = false;
    cut({NaN, NaN}, 1, true, &ok);  // bins 1: two NaN edges are accepted, every cell stays NaN
    CHECK(ok);
}

TEST_CASE(quantile_probabilities_are_nudged_like_pandas) {
    auto q = qcut_probabilities(10);
    CHECK_SAME(q[0], 0.0);
    CHECK_SAME(q[10], 1.0);
    CHECK_SAME(q[5], 0.5);
    // 3 * 0.1 is not 3 in binary, so 0.3 moves up by one ulp
    CHECK_SAME(q[3], std::nextafter(3 * (1.0 / 10), 1.0));
}

// The row cut with its bins + 1 edges stored, and with edges computed as they are read: the
// same cut or the same refusal, cell for cell.
void check_lazy_matches_stored(const std::vector<double>& x, std::int64_t bins) {
    const std::int64_t n = static_cast<std::int64_t>(x.size());
    for (bool asc : {true, false}) {
        QuantileScratch s;
        std::vector<double> stored(x.size(), NaN), lazy(x.size(), NaN);
        const bool stored_ok = qcut_edges(x.data(), n, bins, s);
        if (stored_ok) assign_groups(x.data(), n, bins, asc, stored.data(), s.edges.data());
        QuantileScratch t;
        sorted_values(x.data(), n, t);
        bool lazy_ok = bins == 1;
        if (!t.sorted.empty()) {
            LazyEdges edges(t.sorted.data(), static_cast<std::int64_t>(t.sorted.size()), bins);
            lazy_ok = edges.distinct();
            if (lazy_ok) assign_groups(x.data(), n, bins, asc, lazy.data(), edges);
        }
        CHECK(stored_ok == lazy_ok);
        for (std::size_t j = 0; j < x.size(); ++j) CHECK_SAME(lazy[j], stored[j]);
    }
}

TEST_CASE(quantile_edges_read_lazily_cut_as_stored_edges) {
    std::mt19937_64 gen(5);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> small(-3, 3);
    const double one_up = std::nextafter(1.0, 2.0);
    auto ulps = [](double x, int k) {
        for (int i = 0; i < k; ++i) x = std::nextafter(x, INF);
        return x;
    };
    std::vector<std::vector<double>> rows = {
        {1, one_up},                                   // neighbours one ulp apart
        {1, ulps(1, 3), ulps(1, 7), ulps(1, 8)},       // a few ulps apart
        {0.0, -0.0, 1, 2},                             // signed zeros tie as keys
        {-1e308, 1e308, 0},                            // the difference overflows
        {1, 2, INF}, {-INF, 1, 2}, {-INF, INF}, {INF, INF, 1}, {-INF, -INF, 0, 1},
        {5, NaN, 5}, {7}, {NaN, 3, NaN, 4}, {2, 2, 3, 3, 4}, {1e-320, 3e-320, 5e-320},
        {-3, -2, -1}, {0.1, 0.2, 0.30000000000000004, 0.3},
    };
    for (int r = 0; r < 40; ++r) {
        std::vector<double> row(static_cast<std::size_t>(2 + r % 9));
        for (auto& v : row) v = r % 3 == 0 ? small(gen) : (r % 3 == 1 ? normal(gen) : ulps(1, small(gen) + 3));
        if (r % 5 == 0) row[0] = NaN;
        if (r % 7 == 0) row.back() = r % 2 ? INF : -INF;
        rows.push_back(row);
    }
    for (const auto& row : rows)
        for (std::int64_t bins : {1, 2, 3, 4, 5, 7, 10, 16, 33, 100, 257, 1000, 4099})
            check_lazy_matches_stored(row, bins);
}

TEST_CASE(quantile_huge_bins_cost_nothing) {
    // More groups than values: the row is cut without a per-bin allocation.  2^53 + 1 groups and
    // beyond have two equal probabilities, so no row can be cut; 2^63 - 1 must not overflow.
    std::mt19937_64 gen(3);
    std::normal_distribution<double> normal;
    std::vector<double> x(400);
    for (auto& v : x) v = normal(gen);
    std::vector<double> sorted = x;
    std::sort(sorted.begin(), sorted.end());
    for (std::int64_t bins : {std::int64_t(30000000), std::int64_t(200000000), std::int64_t(1) << 40}) {
        bool ok = false;
        auto got = cut(x, bins, true, &ok);
        CHECK(ok);
        // The smallest value is in group 1, the largest in the last, and groups follow the values.
        for (std::size_t j = 0; j < x.size(); ++j) {
            const auto rank = std::lower_bound(sorted.begin(), sorted.end(), x[j]) - sorted.begin();
            if (rank == 0) CHECK_SAME(got[j], 1.0);
            if (rank == 399) CHECK_SAME(got[j], static_cast<double>(bins));
            CHECK(got[j] >= 1 && got[j] <= static_cast<double>(bins));
        }
        auto down = cut(x, bins, false);
        for (std::size_t j = 0; j < x.size(); ++j) CHECK_SAME(down[j], static_cast<double>(bins) + 1 - got[j]);
    }
    for (std::int64_t bins : {(std::int64_t(1) << 53) + 1, std::int64_t(1) << 62, std::numeric_limits<std::int64_t>::max()}) {
        bool ok = true;
        auto got = cut(x, bins, true, &ok);
        CHECK(!ok);
        for (double v : got) CHECK_SAME(v, NaN);
    }
}

TEST_CASE(quantile_too_fine_to_decide_throws) {
    // Edges one or two ulps apart over 2^39 groups: no bound decides them without visiting most.
    std::vector<double> x = {1, 1 + std::ldexp(1.0, -12)};
    CHECK_THROWS(cut(x, std::int64_t(1) << 40, true));
}

TEST_CASE(top_and_bottom_documented_rows) {
    struct Row {
        std::vector<double> x;
        double threshold;
        bool pct, top;
        std::vector<std::int64_t> want;
    };
    const std::vector<Row> table = {
        {{5, 7, 7, NaN, 1}, 2, false, true, {0, 1, 1, 0, 0}},
        {{2, 2, 3}, 1, false, false, {1, 0, 0}},
        {{4, 9, 9}, 1, false, true, {0, 1, 0}},
        {{4, 9, 9}, 2, false, false, {1, 1, 0}},
        {{1, 2, 3, 4}, 0.5, true, true, {0, 0, 1, 1}},
        {{1, 2, 3, 4}, 0.25, true, true, {0, 0, 0, 1}},
        {{1, 2, 3}, 0, false, true, {0, 0, 0}},
        {{NaN, NaN}, 5, false, false, {0, 0}},
        {{3, NaN, 1}, 50, false, true, {1, 0, 1}},
        {{3, 1}, NaN, false, true, {0, 0}},
        // rank fractions 0.1 .. 1.0: 0.3 is reached exactly by 3 / 10
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.3, true, false, {1, 1, 1, 0, 0, 0, 0, 0, 0, 0}},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 1e300, false, true, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {{5, 5, 5, 5}, 2, false, true, {1, 1, 0, 0}},
    };
    for (const auto& row : table) CHECK(pick(row.x, row.threshold, row.pct, row.top) == row.want);
}

TEST_CASE(industry_groups_documented_rows) {
    GroupScratch s;
    auto demeaned = [&](std::vector<double> x, std::vector<std::int32_t> codes, std::int32_t g) {
        std::vector<double> out(x.size());
        group_demean_row(x.data(), static_cast<std::int64_t>(x.size()), codes.data(), g, out.data(), s);
        return out;
    };
    auto filled = [&](std::vector<double> x, std::vector<std::int32_t> codes, std::int32_t g) {
        std::vector<double> out(x.size());
        group_fillna_row(x.data(), static_cast<std::int64_t>(x.size()), codes.data(), g, out.data(), s);
        return out;
    };
    check_row(demeaned({1, 5, 3}, {0, 1, 0}, 2), {-1, 0, 1});
    check_row(demeaned({1, NaN, 3, 4}, {0, 1, 0, 1}, 2), {-1, NaN, 1, 0});
    check_row(filled({1, NaN, 3, 4}, {0, 1, 0, 1}, 2), {1, 4, 3, 4});
    check_row(filled({1, NaN, 3}, {0, 0, 0}, 1), {1, 2, 3});
    check_row(demeaned({1, NaN, 3}, {0, 0, 0}, 1), {-1, NaN, 1});
    // An infinite cell is missing: out of the mean, NaN after demean, filled by fillna.
    check_row(demeaned({1, INF, 3}, {0, 0, 0}, 1), {-1, NaN, 1});
    check_row(filled({1, -INF, 3}, {0, 0, 0}, 1), {1, 2, 3});
    // A stock without a group: NaN after demean, left as it was by fillna (a missing cell stays NaN).
    check_row(demeaned({1, 7, 3}, {0, -1, 0}, 1), {-1, NaN, 1});
    check_row(filled({1, 7, NaN}, {0, -1, -1}, 1), {1, 7, NaN});
    // A group with no value that day keeps its missing cells missing.
    check_row(filled({NaN, NaN, 3}, {0, 0, 1}, 2), {NaN, NaN, 3});
}

TEST_CASE(regression_documented_rows) {
    check_row(residual({1, 3, 5}, {{0, 1, 2}}, true), {0, 0, 0}, 1e-12);
    check_row(residual({1, 3, 5}, {{0, 1, 2}}, false), {1, 0.4, -0.2}, 1e-12);
    // Missing or infinite cells in y or any x leave the stock out of that date.
    check_row(residual({1, NaN, 3, 5, 9}, {{0, 4, 1, 2, INF}}, true), {0, NaN, 0, 0, NaN}, 1e-12);
    check_row(residual({NaN, NaN}, {{1, 2}}, true), {NaN, NaN});
    check_row(residual({4}, {{2}}, true), {0});
    // Two stocks with equal x and a constant: rank deficient, residual = y - mean(y).
    check_row(residual({1, 5}, {{3, 3}}, true), {-2, 2}, 1e-12);
    // A regressor collinear with another and a constant next to the intercept.
    check_row(residual({1, 3, 5, 8}, {{0, 1, 2, 3}, {0, 2, 4, 6}, {7, 7, 7, 7}}, true),
              {0.2, -0.1, -0.4, 0.3}, 1e-10);
    // A zero regressor without intercept: nothing to project on, residual = y.
    check_row(residual({1, 2}, {{0, 0}}, false), {1, 2});
}

TEST_CASE(regression_full_rank_matches_normal_equations) {
    std::mt19937_64 gen(7);
    std::normal_distribution<double> nd;
    const int n = 50;
    std::vector<double> y(n), x1(n), x2(n);
    for (int i = 0; i < n; ++i) {
        x1[i] = 1e6 + 1e4 * nd(gen);  // a large offset next to the intercept
        x2[i] = nd(gen);
        y[i] = 3 + 2e-4 * x1[i] - x2[i] + nd(gen);
    }
    auto got = residual(y, {x1, x2}, true);
    // Slow twin: centred normal equations solved by Cramer's rule.
    double m1 = 0, m2 = 0, my = 0;
    for (int i = 0; i < n; ++i) m1 += x1[i], m2 += x2[i], my += y[i];
    m1 /= n, m2 /= n, my /= n;
    double s11 = 0, s12 = 0, s22 = 0, s1y = 0, s2y = 0;
    for (int i = 0; i < n; ++i) {
        double a = x1[i] - m1, b = x2[i] - m2, c = y[i] - my;
        s11 += a * a, s12 += a * b, s22 += b * b, s1y += a * c, s2y += b * c;
    }
    double det = s11 * s22 - s12 * s12;
    double b1 = (s1y * s22 - s2y * s12) / det, b2 = (s11 * s2y - s12 * s1y) / det;
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        double want = (y[i] - my) - b1 * (x1[i] - m1) - b2 * (x2[i] - m2);
        CHECK_CLOSE(got[i], want, 1e-8);
        sum += got[i];
    }
    CHECK(std::fabs(sum) < 1e-9);  // the intercept makes residuals sum to zero
}

TEST_CASE(layouts_and_threads_agree) {
    // The same data as a row-major and a column-major matrix, one thread and four, give the same
    // cells in every kernel.
    const std::int64_t rows = 157, cols = 23;
    std::mt19937_64 gen(11);
    std::uniform_real_distribution<double> ud(-5, 5);
    std::vector<double> rm(rows * cols), cm(rows * cols), x2(rows * cols);
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t c = 0; c < cols; ++c) {
            double v = std::round(ud(gen) * 2) / 2;  // ties
            if ((r * 7 + c * 3) % 11 == 0) v = NaN;
            if ((r + c) % 29 == 0) v = INF;
            rm[r * cols + c] = v;
            cm[c * rows + r] = v;
            x2[r * cols + c] = ud(gen);
        }
    auto a = ConstMatrix::row_major(rm.data(), rows, cols);
    auto b = ConstMatrix::col_major(cm.data(), rows, cols);
    std::vector<double> o1(rows * cols), o2(rows * cols);
    auto out1 = DoubleMatrix::row_major(o1.data(), rows, cols);
    auto out2 = DoubleMatrix::col_major(o2.data(), rows, cols);
    auto same = [&] {
        for (std::int64_t r = 0; r < rows; ++r)
            for (std::int64_t c = 0; c < cols; ++c) CHECK_SAME(out1.at(r, c), out2.at(r, c));
    };
    rank(a, out1, RankMethod::average, false, 1);
    rank(b, out2, RankMethod::average, false, 4);
    same();
    zscore(a, out1, 1);
    zscore(b, out2, 3);
    same();
    quantile(a, out1, 4, true, 1);
    quantile(b, out2, 4, true, 4);
    same();
    std::vector<std::int32_t> codes(cols);
    for (std::int64_t c = 0; c < cols; ++c) codes[c] = static_cast<std::int32_t>(c % 4) - 1;
    group_demean(a, out1, codes, 3, 1);
    group_demean(b, out2, codes, 3, 4);  // column-major: read down the columns
    same();
    group_fillna(a, out1, codes, 3, 1);
    group_fillna(b, out2, codes, 3, 4);
    same();
    auto xm = ConstMatrix::row_major(x2.data(), rows, cols);
    regression_residual(a, {xm}, true, out1, 1);
    regression_residual(b, {xm}, true, out2, 4);
    same();
    std::vector<std::int64_t> i1(rows * cols), i2(rows * cols);
    select(a, IntMatrix::row_major(i1.data(), rows, cols), 5, false, true, 1);
    select(b, IntMatrix::row_major(i2.data(), rows, cols), 5, false, true, 4);
    CHECK(i1 == i2);
}

TEST_CASE(bad_shapes_and_codes_throw) {
    std::vector<double> d(6), o(6);
    auto m = ConstMatrix::row_major(d.data(), 2, 3);
    auto wrong = DoubleMatrix::row_major(o.data(), 3, 2);
    CHECK_THROWS(zscore(m, wrong));
    auto out = DoubleMatrix::row_major(o.data(), 2, 3);
    CHECK_THROWS(group_demean(m, out, {0, 1}, 2));
    CHECK_THROWS(group_demean(m, out, {0, 1, 2}, 2));
    CHECK_THROWS(quantile(m, out, 0, true));
    auto other = ConstMatrix::row_major(d.data(), 3, 2);
    CHECK_THROWS(regression_residual(m, {other}, true, out));
}

int main() { return zorbel_test::run_all("cross_section"); }
