#include "core/neutralize.hpp"

#include <random>

#include "check.hpp"

using namespace zorbel;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

using Columns = std::vector<std::vector<double>>;

std::vector<double> neutralized(const std::vector<double>& y, const Columns& xs, const std::vector<std::int32_t>& groups,
                                std::int32_t ngroups) {
    std::vector<const double*> ptrs;
    for (auto& x : xs) ptrs.push_back(x.data());
    std::vector<double> out(y.size(), -1.0);
    neutral::Scratch s;
    neutral::residual(y.data(), ptrs.data(), static_cast<std::int64_t>(xs.size()), static_cast<std::int64_t>(y.size()),
                      groups.empty() ? nullptr : groups.data(), ngroups, out.data(), s);
    return out;
}

// The same fit on the explicit design: one 0/1 dummy column per group code (an unused code gives an
// all-zero column), then the regressors, through the cross-sectional least squares.
std::vector<double> full_design(const std::vector<double>& y, const Columns& xs, const std::vector<std::int32_t>& groups,
                                std::int32_t ngroups) {
    Columns design;
    for (std::int32_t g = 0; g < ngroups; ++g) {
        std::vector<double> d(y.size());
        for (std::size_t j = 0; j < y.size(); ++j) d[j] = groups[j] == g ? 1.0 : 0.0;
        design.push_back(d);
    }
    for (auto& x : xs) design.push_back(x);
    std::vector<const double*> ptrs;
    for (auto& x : design) ptrs.push_back(x.data());
    std::vector<double> out(y.size());
    cs::RegressionScratch s;
    cs::regression_residual_row(y.data(), ptrs.data(), static_cast<std::int64_t>(design.size()),
                                static_cast<std::int64_t>(y.size()), false, out.data(), s);
    return out;
}

void check_close(const std::vector<double>& got, const std::vector<double>& want, double atol) {
    CHECK(got.size() == want.size());
    for (std::size_t j = 0; j < want.size() && j < got.size(); ++j) {
        if (std::isnan(want[j]) || std::isnan(got[j])) {
            CHECK_SAME(got[j], want[j]);
        } else if (!(std::fabs(got[j] - want[j]) <= atol)) {
            zorbel_test::fail(__FILE__, __LINE__, "residual " + std::to_string(j) + ": " + std::to_string(got[j]) +
                                                      " vs " + std::to_string(want[j]));
        }
    }
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0;
    for (std::size_t j = 0; j < a.size(); ++j)
        if (!std::isnan(a[j])) s += a[j] * b[j];
    return s;
}

}  // namespace

TEST_CASE(industry_only_is_a_demean_within_groups) {
    // groups: 0 = {0, 1, 2}, 1 = {3} (one stock), 2 unused, -1 = no group
    const std::vector<double> y = {1, 2, 6, 5, 7, NaN, 4};
    const std::vector<std::int32_t> g = {0, 0, 0, 1, -1, 0, 0};
    // group 0 over its finite values 1 2 6 4: mean 3.25
    check_close(neutralized(y, {}, g, 3), {-2.25, -1.25, 2.75, 0.0, 7.0, NaN, 0.75}, 1e-15);
}

TEST_CASE(one_shared_intercept_and_a_slope) {
    // y = 2 + 3 x exactly: residual 0; y = x^2 leaves a residual orthogonal to 1 and x
    const std::vector<double> x = {20.1, 21.7, 22.4, 23.9, 25.0, 21.2};
    std::vector<double> line(x.size()), curve(x.size());
    for (std::size_t j = 0; j < x.size(); ++j) {
        line[j] = 2 + 3 * x[j];
        curve[j] = x[j] * x[j];
    }
    const std::vector<std::int32_t> one(x.size(), 0);
    check_close(neutralized(line, {x}, one, 1), std::vector<double>(x.size(), 0.0), 1e-12);
    auto r = neutralized(curve, {x}, one, 1);
    CHECK(std::fabs(dot(r, std::vector<double>(x.size(), 1.0))) < 1e-11);
    CHECK(std::fabs(dot(r, x)) < 1e-9);
    CHECK(std::fabs(r[0]) > 0.01);
}

TEST_CASE(non_finite_regressors_and_values_leave_the_stock_out) {
    const std::vector<double> y = {1.0, 2.5, 3.0, INF, 5.5, 6.0, 7.5};
    const std::vector<double> x = {1.0, 2.0, -INF, 4.0, NaN, 6.0, 7.0};
    const std::vector<std::int32_t> one(y.size(), 0);
    auto r = neutralized(y, {x}, one, 1);
    for (int j : {2, 3, 4}) CHECK(std::isnan(r[j]));
    // the others are fitted alone: the same as the fit without those rows
    auto kept = neutralized({1.0, 2.5, 6.0, 7.5}, {{1.0, 2.0, 6.0, 7.0}}, {0, 0, 0, 0}, 1);
    check_close({r[0], r[1], r[5], r[6]}, kept, 1e-13);
}

TEST_CASE(matches_the_full_dummy_design_including_rank_deficient_ones) {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> d(0.0, 1.0);
    std::uniform_int_distribution<int> pick(-1, 7);
    for (int trial = 0; trial < 40; ++trial) {
        const int n = 5 + trial * 7;
        const std::int32_t ngroups = 10;  // code 8: a single stock; 9: never used (an all-zero dummy column)
        std::vector<std::int32_t> g(static_cast<std::size_t>(n));
        for (auto& c : g) c = pick(rng);
        g[0] = 8;
        std::vector<double> y(static_cast<std::size_t>(n));
        Columns xs(4, std::vector<double>(static_cast<std::size_t>(n)));
        for (int j = 0; j < n; ++j) {
            y[j] = d(rng);
            xs[0][j] = 22 + d(rng);                              // log market cap: large mean
            xs[1][j] = d(rng);
            xs[2][j] = g[j] >= 0 ? 0.5 * g[j] : d(rng);          // constant within every group
            xs[3][j] = 2 * xs[1][j] - xs[0][j];                  // collinear with two others
        }
        if (n > 12) {
            y[3] = NaN;
            xs[1][5] = INF;
        }
        for (int used_cols : {0, 1, 2, 4}) {
            Columns part(xs.begin(), xs.begin() + used_cols);
            check_close(neutralized(y, part, g, ngroups), full_design(y, part, g, ngroups), 1e-10);
        }
    }
}

TEST_CASE(a_regressor_within_rounding_of_the_intercepts_is_dropped) {
    // log caps equal within each industry up to one ulp: the full design's pivoted QR finds no
    // direction left in them (as pinv does), so the fit is the industry demean alone, not a
    // projection on rounding noise.
    std::mt19937_64 rng(2);
    std::normal_distribution<double> d(0.0, 1.0);
    const int n = 60;
    std::vector<std::int32_t> g(n);
    std::vector<double> y(n), x(n);
    for (int j = 0; j < n; ++j) {
        g[j] = j % 6;
        y[j] = d(rng);
        x[j] = 21.3 + 0.7 * g[j];
        if ((j / 6) % 2 == 0) x[j] = std::nextafter(x[j], INF);  // every other member of each group
    }
    auto demeaned = neutralized(y, {}, g, 6);
    check_close(neutralized(y, {x}, g, 6), demeaned, 1e-12);
    check_close(full_design(y, {x}, g, 6), demeaned, 1e-12);
}

TEST_CASE(degenerate_fits) {
    // no stock left: all NaN
    auto none = neutralized({NaN, 1.0}, {{1.0, NaN}}, {0, 0}, 1);
    CHECK(std::isnan(none[0]) && std::isnan(none[1]));
    // no intercepts, no regressors: the values themselves
    check_close(neutralized({1.0, NaN, -2.0}, {}, {}, 0), {1.0, NaN, -2.0}, 0);
    // every stock alone in its group: residual 0 whatever the regressors
    check_close(neutralized({1.0, 5.0, -2.0}, {{3.0, 1.0, 2.0}}, {0, 1, 2}, 3), {0, 0, 0}, 0);
    // equal values in a group demean to exactly 0
    check_close(neutralized({0.1, 0.1, 0.1, 0.1, 0.1}, {}, {0, 0, 0, 0, 0}, 1), {0, 0, 0, 0, 0}, 0);
    CHECK_THROWS(neutralized({1.0}, {}, {3}, 2));
}

int main() { return zorbel_test::run_all("neutralize"); }
