#include "core/winsorize.hpp"

#include <random>

#include "check.hpp"

using namespace zorbel::winsor;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

std::int64_t len(const std::vector<double>& x) { return static_cast<std::int64_t>(x.size()); }

Bounds by_percentile(const std::vector<double>& x, double left, double right) {
    std::vector<double> scratch;
    return percentile_bounds(x.data(), len(x), left * 100, right * 100, scratch);
}

Bounds by_mad(const std::vector<double>& x, double k) {
    std::vector<double> scratch;
    return mad_bounds(x.data(), len(x), k, scratch);
}

std::vector<double> clipped(const std::vector<double>& x, Bounds b) {
    std::vector<double> out(x.size());
    clip(x.data(), len(x), b, out.data());
    return out;
}

void check_values(const std::vector<double>& got, const std::vector<double>& want) {
    CHECK(got.size() == want.size());
    for (std::size_t i = 0; i < want.size() && i < got.size(); ++i) CHECK_SAME(got[i], want[i]);
}

}  // namespace

// Goldens from numpy.percentile (linear): bit-for-bit, including its two-sided lerp.
TEST_CASE(percentile_matches_numpy_bit_for_bit) {
    struct Row {
        std::vector<double> x;
        double left, right, lower, upper;
    };
    const std::vector<Row> table = {
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.025, 0.975, 1.225, 9.775},
        {{3.7, -1.2, 8.8, 0.4, 5.5, 2.2, 9.9, -4.1, 6.3}, 0.025, 0.975, -3.5199999999999996, 9.68},
        {{3.7, -1.2, 8.8, 0.4, 5.5, 2.2, 9.9, -4.1, 6.3}, 0.1, 0.9, -1.7799999999999998, 9.020000000000001},
        {{7.0}, 0.025, 0.975, 7.0, 7.0},
        {{1, INF, 3}, 0.025, 0.975, 1.1, NaN},  // numpy's lerp next to an infinity
        {{-INF, 1, 3}, 0.025, 0.975, NaN, 2.9},
        {{5, 1}, 0.0, 1.0, 1, 5},
    };
    for (const auto& r : table) {
        Bounds b = by_percentile(r.x, r.left, r.right);
        CHECK_SAME(b.lower, r.lower);
        CHECK_SAME(b.upper, r.upper);
    }
}

TEST_CASE(percentile_skips_nan_cells) {
    // A NaN among the values does not make the bounds NaN: they come from the values present.
    Bounds with_nan = by_percentile({NaN, 3.7, -1.2, 8.8, NaN, 0.4, 5.5, 2.2, 9.9, -4.1, 6.3}, 0.025, 0.975);
    CHECK_SAME(with_nan.lower, -3.5199999999999996);
    CHECK_SAME(with_nan.upper, 9.68);
    Bounds none = by_percentile({NaN, NaN}, 0.025, 0.975);
    CHECK(std::isnan(none.lower) && std::isnan(none.upper));
    CHECK(std::isnan(by_percentile({}, 0.025, 0.975).upper));
}

TEST_CASE(percentile_selection_agrees_with_a_full_sort) {
    std::mt19937_64 rng(5);
    std::normal_distribution<double> d(0.0, 1.0);
    for (int n : {2, 3, 17, 40, 1001}) {
        std::vector<double> x(static_cast<std::size_t>(n));
        for (auto& v : x) v = std::round(d(rng) * 4) / 4;  // ties
        std::vector<double> sorted = x;
        std::sort(sorted.begin(), sorted.end());
        for (double q : {0.0, 0.025, 0.3, 0.5, 0.975, 1.0}) {
            const double virt = (n - 1) * q;
            const auto lo = static_cast<std::size_t>(std::floor(virt));
            const double t = virt - std::floor(virt);
            const double a = sorted[lo], b = lo + 1 < sorted.size() ? sorted[lo + 1] : a;
            const double want = t >= 0.5 ? b - (b - a) * (1 - t) : a + (b - a) * t;
            CHECK_SAME(by_percentile(x, q, q).lower, want);
        }
    }
}

TEST_CASE(std_bounds_around_the_mean) {
    struct Row {
        std::vector<double> x;
        double k, lower, upper;
    };
    const double sd = 43.617656975128774;  // sample standard deviation of 1, 2, 3, 4, 100
    const std::vector<Row> table = {
        {{1, 2, 3, 4, 100}, 3, 22 - 3 * sd, 22 + 3 * sd},
        {{1, NaN, 2, 3, 4, NaN, 100}, 3, 22 - 3 * sd, 22 + 3 * sd},
        {{1, 2, 3, 4, 100}, 0.5, 22 - 0.5 * sd, 22 + 0.5 * sd},
        {{0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1}, 3, 0.1, 0.1},  // equal values: exactly 0 deviation
        {{5.0, NaN}, 3, NaN, NaN},                             // fewer than two values
        {{}, 3, NaN, NaN},
        {{1, INF, 3}, 3, NaN, NaN},                            // infinite mean, NaN deviation
    };
    for (const auto& r : table) {
        Bounds b = std_bounds(r.x.data(), len(r.x), r.k);
        CHECK_CLOSE(b.lower, r.lower, 1e-14);
        CHECK_CLOSE(b.upper, r.upper, 1e-14);
    }
    // any positive scale gives the bounds at that scale: no underflow (a deviation of 0 would clip
    // every value to the mean) and no overflow, also among the subnormal numbers (2^-1060), where
    // the bounds are rounded to the subnormal spacing, 2^-1074
    const std::vector<double> x = {1, 2, 3, 4, 100};
    const Bounds unit = std_bounds(x.data(), 5, 3);
    for (double k : {1e-163, 0x1p-541, 0x1p-1060, 1e154, 1e300}) {
        std::vector<double> xk(x);
        for (double& v : xk) v *= k;
        const Bounds b = std_bounds(xk.data(), 5, 3);
        const double spacing = std::fmax(1e-14, std::ldexp(1.0, -1074) / k);
        CHECK_CLOSE(b.lower / k, unit.lower, spacing);
        CHECK_CLOSE(b.upper / k, unit.upper, spacing);
    }
    // a large offset: the refined mean keeps the deviation accurate
    Bounds off = std_bounds(std::vector<double>{1e9 + 1, 1e9 + 2, 1e9 + 3}.data(), 3, 1);
    CHECK_CLOSE(off.lower, 1e9 + 1, 1e-15);
    CHECK_CLOSE(off.upper, 1e9 + 3, 1e-15);
}

TEST_CASE(mad_bounds_without_consistency_factor) {
    struct Row {
        std::vector<double> x;
        double k, lower, upper;
    };
    const std::vector<Row> table = {
        {{1, 2, 3, 4, 100}, 3, 0, 6},                 // median 3, deviations 2 1 0 1 97 -> 1
        {{NaN, 1, 2, 3, NaN, 4, 100}, 3, 0, 6},
        {{1, 2, 4, 10}, 1, 1.5, 4.5},                 // even count: median 3, deviations 2 1 1 7 -> 1.5
        {{5, 5, 5, 1, 9}, 3, 5, 5},                   // more than half equal: deviation 0
        {{NaN, NaN}, 3, NaN, NaN},
    };
    for (const auto& r : table) {
        Bounds b = by_mad(r.x, r.k);
        CHECK_SAME(b.lower, r.lower);
        CHECK_SAME(b.upper, r.upper);
    }
    check_values(clipped({5, 5, 5, 1, NaN, 9}, by_mad({5, 5, 5, 1, NaN, 9}, 3)), {5, 5, 5, 5, NaN, 5});
}

TEST_CASE(clip_like_pandas) {
    const std::vector<double> x = {-3, 0, NaN, 2, 7, INF, -INF};
    check_values(clipped(x, {-1, 5}), {-1, 0, NaN, 2, 5, 5, -1});
    check_values(clipped(x, {5, -1}), {-1, 0, NaN, 2, 5, 5, -1});  // reversed bounds are swapped
    check_values(clipped(x, {NaN, 1}), {-3, 0, NaN, 1, 1, 1, -INF}); // a NaN bound clips nothing
    check_values(clipped(x, {0, NaN}), {0, 0, NaN, 2, 7, INF, 0});
    check_values(clipped(x, {}), x);
}

int main() { return zorbel_test::run_all("winsorize"); }
