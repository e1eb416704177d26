#include "core/factor_stats.hpp"

#include <vector>

#include "check.hpp"

using namespace zorbel::fa;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

using Vec = std::vector<double>;

void check_vec(const Vec& got, const Vec& want, double rel = 1e-12) {
    CHECK(got.size() == want.size());
    for (std::size_t j = 0; j < want.size() && j < got.size(); ++j) CHECK_CLOSE(got[j], want[j], rel);
}

std::int64_t len(const Vec& v) { return static_cast<std::int64_t>(v.size()); }

Vec zscored(const Vec& x) {
    Vec out(x.size());
    zscore_sample(x.data(), len(x), out.data());
    return out;
}

std::vector<int> groups_of(const Vec& f, std::int64_t q, bool ascending, bool* ok = nullptr) {
    std::vector<std::int32_t> g(f.size());
    GroupScratch s;
    const bool r = first_rank_groups(f.data(), len(f), q, ascending, g.data(), s);
    if (ok) *ok = r;
    return std::vector<int>(g.begin(), g.end());
}

}  // namespace

TEST_CASE(zscore_sample_cases) {
    struct Case {
        Vec x, want;
    };
    const std::vector<Case> table = {
        {{1, 2, 3}, {-1, 0, 1}},                    // divisor n - 1
        {{4, 4, NaN}, {0, 0, 0}},                   // all equal: zeros, the missing cell too
        {{0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1}, {0, 0, 0, 0, 0, 0, 0}},  // a sum that rounds
        {{1e8 + 0.3, 1e8 + 0.3, 1e8 + 0.3}, {0, 0, 0}},
        {{5, NaN, NaN}, {NaN, NaN, NaN}},           // one value: no deviation
        {{NaN, NaN}, {NaN, NaN}},
        {{1, INF, 3}, {NaN, NaN, NaN}},             // an infinite value spoils the deviation
        {{2, NaN, 4, 6}, {-1, NaN, 0, 1}},
    };
    for (const auto& c : table) check_vec(zscored(c.x), c.want);
}

// A positive scale changes neither the z-scores, nor the long-short weights, nor a correlation:
// the same bits at 1e-163, 1e154, near the largest double and among the subnormal numbers as at
// the values' own scale, where the plain formulas underflow (a deviation of 0: all zeros) or
// overflow (NaN), and where 2^-k itself is no normal double (2^-1060: its inverse is infinite).
TEST_CASE(statistics_do_not_depend_on_the_scale) {
    const Vec x = {0.3, -1.25, NaN, 2.5, 0.75, -0.5};
    const Vec y = {1.0, 0.5, 2.0, -0.25, 0.125, 3.0};
    const Vec xs = {0.3, -1.25, 2.5, 0.75, -0.5}, ys = {1.0, 0.5, -0.25, 0.125, 3.0};
    for (double k : {0x1p-541, 0x1p511, 0x1p1021, 0x1p-1060, 1e-163, 1e154, 1e307}) {
        Vec xk(x), xsk(xs);
        for (double& v : xk) v *= k;
        for (double& v : xsk) v *= k;
        const Vec zk = zscored(xk);
        Vec wk(x.size());
        long_short_weights(xk.data(), len(xk), true, wk.data());
        // The values as scaled, back at their own scale: a power of two scales exactly, but for the
        // bits a subnormal number cannot hold (0.3 * 2^-1060 keeps 14 of them).
        int e = 0;
        const bool exact = std::frexp(k, &e) == 0.5;
        Vec x0(x), xs0(xs);
        if (exact) {
            for (std::size_t j = 0; j < x.size(); ++j) x0[j] = xk[j] / k;
            for (std::size_t j = 0; j < xs.size(); ++j) xs0[j] = xsk[j] / k;
        }
        const Vec z0 = zscored(x0);
        Vec w0(x.size());
        long_short_weights(x0.data(), len(x0), true, w0.data());
        for (std::size_t j = 0; j < x.size(); ++j) {
            if (exact) {
                CHECK_SAME(zk[j], z0[j]);
                CHECK_SAME(wk[j], w0[j]);
            } else {
                CHECK_CLOSE(zk[j], z0[j], 1e-14);
                CHECK_CLOSE(wk[j], w0[j], 1e-14);
            }
        }
        CHECK_CLOSE(pearson(xsk.data(), ys.data(), 5), pearson(xs0.data(), ys.data(), 5), 1e-14);
        // a deviation of subnormal size is rounded to the subnormal spacing, 2^-1074
        const double spacing = std::fmax(1e-14, std::ldexp(1.0, -1074) / k);
        CHECK_CLOSE(sample_std(xk.data(), len(xk)) / k, sample_std(x0.data(), len(x0)), spacing);
    }
}

TEST_CASE(long_short_weights_and_return) {
    const Vec f = {1, 2, 3, NaN};
    Vec w(4);
    long_short_weights(f.data(), 4, false, w.data());  // high values held long
    check_vec(w, {-0.5, 0, 0.5, NaN});
    long_short_weights(f.data(), 4, true, w.data());
    check_vec(w, {0.5, 0, -0.5, NaN});
    double abs_sum = 0, sum = 0;
    for (int j = 0; j < 3; ++j) abs_sum += std::fabs(w[j]), sum += w[j];
    CHECK_CLOSE(abs_sum, 1.0, 1e-15);
    CHECK_CLOSE(sum, 0.0, 1e-15);

    const Vec r = {0.1, 0.2, 0.3, 0.5};  // the stock without a weight does not count
    CHECK_CLOSE(long_short_return(w.data(), r.data(), 4), -0.1, 1e-12);
    const Vec r_nan = {0.1, NaN, 0.3, 0.5};  // a weighted stock without a return
    CHECK(std::isnan(long_short_return(w.data(), r_nan.data(), 4)));

    const Vec same = {0.3, 0.3, 0.3, 0.3, 0.3};  // no dispersion: no weight, exactly 0
    Vec w2(5);
    long_short_weights(same.data(), 5, true, w2.data());
    for (double v : w2) CHECK(std::isnan(v));
    const Vec r5 = {0.1, 0.2, 0.3, 0.4, 0.5};
    CHECK_SAME(long_short_return(w2.data(), r5.data(), 5), 0.0);
}

TEST_CASE(first_rank_groups_cut_like_qcut) {
    // Ranks 1..m cut by pandas.qcut(ranks, q, labels=False), transcribed from pandas.
    struct Case {
        std::int64_t m, q;
        std::vector<int> want;
    };
    const std::vector<Case> table = {
        {6, 5, {0, 0, 1, 2, 3, 4}},
        {7, 5, {0, 0, 1, 2, 3, 4, 4}},
        {11, 5, {0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4}},
        {10, 3, {0, 0, 0, 0, 1, 1, 1, 2, 2, 2}},
        {13, 10, {0, 0, 1, 2, 3, 4, 4, 5, 6, 7, 8, 9, 9}},
        {5, 5, {0, 1, 2, 3, 4}},
        {1, 1, {0}},
    };
    for (const auto& c : table) {
        Vec f;
        for (std::int64_t i = 0; i < c.m; ++i) f.push_back(static_cast<double>(i) * 0.5 - 1.0);
        bool ok = false;
        CHECK(groups_of(f, c.q, true, &ok) == c.want);
        CHECK(ok);
    }
    // Ties go by position in both directions; NaN cells have no group.
    const Vec f = {5, 3, NaN, 3, 1, 9};
    CHECK((groups_of(f, 2, true) == std::vector<int>{1, 0, -1, 0, 0, 1}));
    CHECK((groups_of(f, 2, false) == std::vector<int>{0, 0, -1, 1, 1, 0}));
    // Equal values still fill every group: the ranks differ.
    CHECK((groups_of({7, 7, 7, 7}, 2, true) == std::vector<int>{0, 0, 1, 1}));
    // One ranked value cannot be cut into two groups, nor can nothing.
    bool ok = true;
    groups_of({NaN, 4, NaN}, 2, true, &ok);
    CHECK(!ok);
    groups_of({NaN, NaN}, 3, true, &ok);
    CHECK(!ok);
}

TEST_CASE(group_means_skip_missing_returns) {
    const std::vector<std::int32_t> g = {0, 1, 0, -1, 1, 2};
    const Vec r = {0.1, NaN, 0.3, 9.0, 0.2, NaN};
    Vec mean(3);
    std::vector<std::int64_t> count(3);
    group_means(g.data(), r.data(), 6, 3, mean.data(), count.data());
    check_vec(mean, {0.2, 0.2, NaN});
    CHECK((count == std::vector<std::int64_t>{2, 2, 1}));
}

TEST_CASE(turnover_against_the_previous_call) {
    GroupTurnover t(10);
    Vec out(2);
    const std::vector<std::int64_t> ids1 = {1, 2, 3, 4};
    const std::vector<std::int32_t> g1 = {0, 0, 1, 1};
    t.update(ids1.data(), g1.data(), 4, 2, out.data());
    check_vec(out, {NaN, NaN});  // nothing to compare with yet
    CHECK(t.has_previous());
    // 2 stays in group 0, 5 is new; 3 moved from group 1 to 0 ... group 1 keeps 4 and gains 1.
    const std::vector<std::int64_t> ids2 = {2, 5, 3, 4, 1, 7};
    const std::vector<std::int32_t> g2 = {0, 0, 0, 1, 1, -1};
    t.update(ids2.data(), g2.data(), 6, 2, out.data());
    check_vec(out, {2.0 / 3.0, 0.5});
    // The same groups again: nothing moved.  Stocks of two calls ago are forgotten.
    t.update(ids2.data(), g2.data(), 6, 2, out.data());
    check_vec(out, {0, 0});
    const std::vector<std::int64_t> ids3 = {1};
    const std::vector<std::int32_t> g3 = {0};
    t.update(ids3.data(), g3.data(), 1, 2, out.data());
    check_vec(out, {1.0, NaN});  // 1 was in group 1; group 1 is empty now
}

TEST_CASE(correlations_match_scipy) {
    // scipy.stats.spearmanr / pearsonr on the same data.
    const Vec x = {1, 2, 3, 4, 5}, y = {5, 6, 7, 8, 7};
    SpearmanScratch s;
    CHECK_CLOSE(spearman(x.data(), y.data(), 5, s), 0.8207826816681233, 1e-14);
    CHECK_CLOSE(pearson(x.data(), y.data(), 5), 0.8320502943378436, 1e-14);
    const Vec a = {3, 1, 2, 2}, b = {1, 2, 3, 4};
    CHECK_CLOSE(spearman(a.data(), b.data(), 4, s), -0.316227766016838, 1e-14);
    const Vec c = {2, 2, 2}, d = {1, 2, 3}, e = {1, NaN, 3};
    CHECK(std::isnan(spearman(c.data(), d.data(), 3, s)));  // constant input
    CHECK(std::isnan(pearson(d.data(), c.data(), 3)));
    CHECK(std::isnan(spearman(d.data(), e.data(), 3, s)));  // a missing value
    CHECK(std::isnan(pearson(d.data(), e.data(), 3)));
    CHECK(std::isnan(spearman(d.data(), d.data(), 1, s)));  // a single pair
    CHECK_CLOSE(spearman(d.data(), d.data(), 3, s), 1.0, 1e-15);
    const Vec big = {1e12, 2e12, 3e12};  // perfectly correlated: clipped at 1
    CHECK(pearson(big.data(), d.data(), 3) <= 1.0);
}

TEST_CASE(decay_ics_against_compounded_returns) {
    // Returns of 3 stocks (columns) over 4 periods (rows), row-major.
    const Vec R = {0.1, 0.0, -0.1,
                   0.1, 0.2, 0.0,
                   NaN, 0.1, 0.5,
                   0.0, 0.0, 0.0};
    const zorbel::cs::ConstMatrix m = zorbel::cs::ConstMatrix::row_major(R.data(), 4, 3);
    // Cells: stock 2, no factor value, stock 0, stock 1, a stock without returns.
    const Vec x = {3.0, NaN, 1.0, 2.0, 5.0};
    const std::vector<std::int64_t> cols = {2, 0, 0, 1, -1};
    Vec out(3, -7.0);
    decay_ics(x.data(), cols.data(), 5, m, 0, 4, true, out.data());
    check_vec(out, {NaN, NaN, NaN});  // the stock without returns has none compounded
    const Vec x4 = {3.0, NaN, 1.0, 2.0};
    decay_ics(x4.data(), cols.data(), 4, m, 0, 4, false, out.data());
    // Compounded over 2 periods: stock2 -0.1, stock0 0.21, stock1 0.2.
    const Vec xs = {3.0, 1.0, 2.0};
    const Vec y1 = {(1 - 0.1) * (1 + 0.0) - 1, 1.1 * 1.1 - 1, 1.0 * 1.2 - 1};
    // 3 periods: stock 0's NaN is skipped: its cell is NaN, so the IC is NaN.
    const Vec y3 = {0.9 * 1.5 * 1.0 - 1, 1.21 * 1.0 - 1, 1.2 * 1.1 * 1.0 - 1};  // 4 periods
    CHECK_CLOSE(out[0], pearson(xs.data(), y1.data(), 3), 1e-14);
    CHECK(std::isnan(out[1]));
    CHECK_CLOSE(out[2], pearson(xs.data(), y3.data(), 3), 1e-14);
    SpearmanScratch s;
    decay_ics(x4.data(), cols.data(), 4, m, 0, 4, true, out.data());
    CHECK_CLOSE(out[0], spearman(xs.data(), y1.data(), 3, s), 1e-14);
    CHECK_CLOSE(out[2], spearman(xs.data(), y3.data(), 3, s), 1e-14);
    // No factor value at all: the IC of such a date is 0.
    const Vec none = {NaN, NaN};
    decay_ics(none.data(), cols.data(), 2, m, 1, 3, true, out.data());
    CHECK_SAME(out[0], 0.0);
    CHECK_SAME(out[1], 0.0);
}

TEST_CASE(decay_pipeline_gives_the_serial_answers_in_order) {
    const std::int64_t n = 600, rows = 40;
    std::vector<double> R(static_cast<std::size_t>(n * rows));
    std::uint64_t seed = 12345;
    auto next = [&] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(seed >> 11) / 9007199254740992.0 - 0.5;
    };
    for (auto& v : R) v = 0.1 * next();
    const auto m = zorbel::cs::ConstMatrix::row_major(R.data(), rows, n);
    for (bool rank : {true, false}) {
        DecayPipeline pipe(m, rank, 3, 2);  // a short queue: submit() has to wait for the workers
        std::vector<Vec> want;
        for (std::int64_t d = 0; d < rows; ++d) {
            Vec x(static_cast<std::size_t>(n));
            std::vector<std::int64_t> cols(static_cast<std::size_t>(n));
            for (std::int64_t j = 0; j < n; ++j) x[j] = j % 7 == 0 ? NaN : next(), cols[j] = (j * 7 + d) % n;
            const std::int64_t span = std::min<std::int64_t>(20, rows - d);
            Vec serial(static_cast<std::size_t>(std::max<std::int64_t>(span - 1, 0)));
            decay_ics(x.data(), cols.data(), n, m, d, span, rank, serial.data());
            want.push_back(serial);
            pipe.submit(x, cols, d, span);
        }
        const std::vector<Vec> got = pipe.finish();
        CHECK(got.size() == want.size());
        for (std::size_t d = 0; d < want.size() && d < got.size(); ++d) {
            CHECK(got[d].size() == want[d].size());
            for (std::size_t i = 0; i < want[d].size() && i < got[d].size(); ++i) CHECK_SAME(got[d][i], want[d][i]);
        }
    }
    DecayPipeline abandoned(m, true, 2, 4);  // destroyed with work pending: joins without hanging
    for (int d = 0; d < 10; ++d) abandoned.submit(Vec(static_cast<std::size_t>(n), 1.0), std::vector<std::int64_t>(n, 0), 0, 20);
}

TEST_CASE(compound_and_drawdown) {
    const Vec r = {0.0, 0.1, -0.5, 0.2};
    Vec c(4);
    compound(r.data(), 4, c.data());
    check_vec(c, {0.0, 0.1, 1.1 * 0.5 - 1, 1.1 * 0.5 * 1.2 - 1});
    const Vec gap = {NaN, 0.1, NaN, 0.1};
    compound(gap.data(), 4, c.data());
    check_vec(c, {NaN, 0.1, NaN, 0.21});
    struct Case {
        Vec r;
        double want;
    };
    const std::vector<Case> table = {
        {{0.0, 0.1, -0.5, 0.2}, 0.5},     // peak 1.1, trough 0.55
        {{0.0, 0.1, 0.2}, 0.0},           // never below its peak
        {{0.0, 0.1, NaN, -0.5}, 0.5},     // a NaN entry has no value; the peak carries on past it
        {{NaN, 0.1, -0.5}, 0.5},          // a NaN first entry, too
        {{0.0, -0.2, -3.0, -0.5}, 0.6},   // log1p(-3) is NaN: no value there, as for NaN
        {{0.0, -1.0, 0.5}, 1.0},          // everything lost
        {{}, NaN},
        {{NaN, NaN}, NaN},
        {{NaN, 0.1}, 0.0},
    };
    for (const auto& c2 : table) CHECK_CLOSE(max_drawdown(c2.r.data(), len(c2.r)), c2.want, 1e-12);
}

TEST_CASE(sample_std_skips_missing) {
    const Vec r = {0.0, NaN, 0.1, 0.2};
    CHECK_CLOSE(sample_std(r.data(), 4), 0.1, 1e-12);
    const Vec one = {NaN, 0.3};
    CHECK(std::isnan(sample_std(one.data(), 2)));
}

TEST_CASE(ic_summary_counts) {
    const Vec ic = {0.1, -0.2, 0.0, NaN, 0.05}, p = {0.001, 0.5, 0.001, 0.001, 0.01};
    const IcCounts c = ic_counts(ic.data(), 5, p.data(), 5, 0.01);
    CHECK(c.positive == 3);      // 0 counts as positive, NaN nowhere
    CHECK(c.negative == 1);
    CHECK(c.significant == 3);   // 0.01 itself is not significant
    CHECK(c.sig_positive == 1);  // an IC of exactly 0 is neither
    CHECK(c.sig_negative == 0);
}

TEST_CASE(forward_returns_fill_and_shift) {
    const Vec close = {10, 20,
                       11, NaN,
                       12.1, 24,
                       NaN, 12};
    const auto in = zorbel::cs::ConstMatrix::row_major(close.data(), 4, 2);
    Vec out(8);
    auto ov = zorbel::cs::DoubleMatrix::row_major(out.data(), 4, 2);
    forward_returns(in, ov, 0);
    check_vec(out, {NaN, NaN, 0.1, 0.0, 0.1, 0.2, 0.0, -0.5});
    forward_returns(in, ov, -1);
    check_vec(out, {0.1, 0.0, 0.1, 0.2, 0.0, -0.5, 0.0, 0.0});
    forward_returns(in, ov, 2);
    check_vec(out, {0.0, 0.0, 0.0, 0.0, NaN, NaN, 0.1, 0.0});
    const Vec late = {NaN, NaN, 5, 6};  // no price before the first one
    const auto lv = zorbel::cs::ConstMatrix::row_major(late.data(), 4, 1);
    Vec lo(4);
    forward_returns(lv, zorbel::cs::DoubleMatrix::row_major(lo.data(), 4, 1), 0);
    check_vec(lo, {NaN, NaN, NaN, 0.2});
}

// The price a stock last closed at on or before each sampled row: a stock without a price on the
// row itself takes its last earlier one, never a later one.
TEST_CASE(last_price_at_or_before_sampled_rows) {
    const Vec close = {10, 20,
                       11, NaN,
                       NaN, 24,
                       13, NaN};
    const auto in = zorbel::cs::ConstMatrix::row_major(close.data(), 4, 2);
    const std::vector<std::int64_t> rows = {0, 2, 1, 3, -1};
    Vec out(10);
    last_at_or_before(in, rows.data(), 5, zorbel::cs::DoubleMatrix::row_major(out.data(), 5, 2));
    check_vec(out, {10, 20, 11, 24, 11, 20, 13, 24, NaN, NaN});
    const Vec late = {NaN, NaN, 5, 6};  // no price before the first one
    const auto lv = zorbel::cs::ConstMatrix::row_major(late.data(), 4, 1);
    const std::vector<std::int64_t> at = {1, 2};
    Vec lo(2);
    last_at_or_before(lv, at.data(), 2, zorbel::cs::DoubleMatrix::row_major(lo.data(), 2, 1));
    check_vec(lo, {NaN, 5});
}

TEST_CASE(picking_dates_in_periods) {
    // Three weeks: Monday to Friday twice, then Monday to Wednesday.
    const std::vector<std::int64_t> codes = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2};
    struct Case {
        std::int64_t interval;
        std::vector<std::int64_t> want;
    };
    const std::vector<Case> table = {
        {1, {0, 5, 10}}, {4, {3, 8}}, {-1, {4, 9, 12}}, {-3, {2, 7, 10}}, {-5, {0, 5}}, {6, {}},
    };
    for (const auto& c : table) CHECK(pick_in_periods(codes.data(), 13, c.interval) == c.want);
    CHECK_THROWS(pick_in_periods(codes.data(), 13, 0));
}

TEST_CASE(listing_rules_of_the_pool) {
    const std::int64_t day = kNanosPerDay;
    const std::int64_t date = 18000 * day;
    struct Case {
        bool living;
        double delisted;
        std::int64_t listed;
        bool include_new, want;
    };
    const std::vector<Case> table = {
        {true, 0, date - 180 * day, false, true},        // exactly 180 days: in
        {true, 0, date - 179 * day, false, false},       // 179 days: a new stock
        {true, 0, date + 3 * day, true, true},           // listed later, new stocks kept
        {false, 20190413, date - 999 * day, false, false},  // delisted on the date
        {false, 20190414, date - 999 * day, false, true},   // delisted the next day
        {false, NaN, date - 999 * day, true, false},     // no instrument row
    };
    for (const auto& c : table)
        CHECK(on_listing(c.living, c.delisted, c.listed, 20190413, date, c.include_new) == c.want);
}

int main() { return zorbel_test::run_all("factor_stats"); }
