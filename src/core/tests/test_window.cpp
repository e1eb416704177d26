// Rolling-window kernels: documented examples, NaN/inf placement, element types, errors,
// strided reads, and the linear-time extremes against a brute-force twin.
#include "core/window.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"

namespace w = zorbel::window;
using w::index_t;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

using Vec = std::vector<double>;
using OneInput = std::function<Vec(w::Series<double>, index_t)>;

// Wraps a kernel writing doubles into one that returns a vector.
template <class Kernel>
OneInput returning(Kernel kernel) {
    return [kernel](w::Series<double> x, index_t n) {
        Vec out(static_cast<std::size_t>(w::window_count(x.size, n)));
        kernel(x, n, out.data());
        return out;
    };
}

struct Named {
    const char* name;
    OneInput run;
};

// Every one-input kernel over double series (extremes and count cast to double).
const std::vector<Named>& one_input_kernels() {
    static const std::vector<Named> kernels = {
        {"sum", returning([](auto x, index_t n, double* o) { w::sum(x, n, o); })},
        {"ma", returning([](auto x, index_t n, double* o) { w::ma(x, n, o); })},
        {"wma", returning([](auto x, index_t n, double* o) { w::wma(x, n, o); })},
        {"ema", returning([](auto x, index_t n, double* o) { w::ema(x, n, o); })},
        {"product", returning([](auto x, index_t n, double* o) { w::product(x, n, o); })},
        {"count",
         [](w::Series<double> x, index_t n) {
             std::vector<std::int64_t> c(static_cast<std::size_t>(w::window_count(x.size, n)));
             w::count(x, n, c.data());
             return Vec(c.begin(), c.end());
         }},
        {"ts_max", returning([](auto x, index_t n, double* o) { w::ts_max(x, n, o); })},
        {"ts_min", returning([](auto x, index_t n, double* o) { w::ts_min(x, n, o); })},
        {"ts_rank", returning([](auto x, index_t n, double* o) { w::ts_rank(x, n, o); })},
        {"std", returning([](auto x, index_t n, double* o) { w::stddev(x, n, o); })},
        {"var", returning([](auto x, index_t n, double* o) { w::variance(x, n, o); })},
        {"slope", returning([](auto x, index_t n, double* o) { w::slope(x, n, o); })},
        {"ts_argmax", returning([](auto x, index_t n, double* o) { w::ts_argmax(x, n, o); })},
        {"ts_argmin", returning([](auto x, index_t n, double* o) { w::ts_argmin(x, n, o); })},
        {"avedev", returning([](auto x, index_t n, double* o) { w::avedev(x, n, o); })},
        {"zscore", returning([](auto x, index_t n, double* o) { w::zscore(x, n, o); })},
        {"skew", returning([](auto x, index_t n, double* o) { w::skew(x, n, o); })},
        {"kurt", returning([](auto x, index_t n, double* o) { w::kurt(x, n, o); })},
    };
    return kernels;
}

// Two-input kernels, fed (window, a, b); a and b are the same length.
using TwoInput = std::function<Vec(index_t, w::Series<double>, w::Series<double>)>;
struct Named2 {
    const char* name;
    TwoInput run;
};

template <class Kernel>
TwoInput returning2(Kernel kernel) {
    return [kernel](index_t n, w::Series<double> a, w::Series<double> b) {
        Vec out(static_cast<std::size_t>(std::max<index_t>(a.size - n + 1, 0)));
        kernel(n, a, b, out.data());
        return out;
    };
}

const std::vector<Named2>& two_input_kernels() {
    static const std::vector<Named2> kernels = {
        {"correlation", returning2([](index_t n, auto a, auto b, double* o) { w::correlation(n, a, b, o); })},
        {"covariance", returning2([](index_t n, auto a, auto b, double* o) { w::covariance(n, a, b, o); })},
        {"regression", returning2([](index_t n, auto a, auto b, double* o) { w::regression(n, a, b, o); })},
    };
    return kernels;
}

const OneInput& kernel(const std::string& name) {
    for (auto& k : one_input_kernels())
        if (name == k.name) return k.run;
    throw std::logic_error("no kernel " + name);
}

const TwoInput& kernel2(const std::string& name) {
    for (auto& k : two_input_kernels())
        if (name == k.name) return k.run;
    throw std::logic_error("no kernel " + name);
}

Vec run(const std::string& name, const Vec& x, index_t n) { return kernel(name)(w::series(x.data(), (index_t)x.size()), n); }

Vec run2(const std::string& name, index_t n, const Vec& a, const Vec& b) {
    return kernel2(name)(n, w::series(a.data(), (index_t)a.size()), w::series(b.data(), (index_t)b.size()));
}

void check_same_vec(const Vec& got, const Vec& want, const std::string& what) {
    if (got.size() != want.size()) {
        zorbel_test::fail(__FILE__, __LINE__, what + ": " + std::to_string(got.size()) + " values, want " +
                                                  std::to_string(want.size()));
        return;
    }
    for (std::size_t i = 0; i < got.size(); ++i)
        if (!zorbel_test::same(got[i], want[i]))
            zorbel_test::fail(__FILE__, __LINE__, what + " [" + std::to_string(i) + "]: " + std::to_string(got[i]) +
                                                      " vs " + std::to_string(want[i]));
}

void check_close_vec(const Vec& got, const Vec& want, double rel, const std::string& what) {
    if (got.size() != want.size()) {
        zorbel_test::fail(__FILE__, __LINE__, what + ": wrong length");
        return;
    }
    for (std::size_t i = 0; i < got.size(); ++i)
        if (!zorbel_test::close(got[i], want[i], rel))
            zorbel_test::fail(__FILE__, __LINE__, what + " [" + std::to_string(i) + "]: " + std::to_string(got[i]) +
                                                      " vs " + std::to_string(want[i]));
}

// Random series with NaN, both infinities, ties and constant stretches.
Vec awkward_series(std::mt19937_64& rng, std::size_t len) {
    std::uniform_int_distribution<int> kind(0, 19), level(-3, 3);
    std::normal_distribution<double> normal;
    Vec x(len);
    for (std::size_t i = 0; i < len; ++i) {
        switch (kind(rng)) {
            case 0: x[i] = NaN; break;
            case 1: x[i] = INF; break;
            case 2: x[i] = -INF; break;
            case 3: case 4: case 5: x[i] = level(rng); break;  // ties
            case 6: x[i] = i ? x[i - 1] : 0.0; break;          // repeats
            default: x[i] = normal(rng);
        }
    }
    return x;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Documented examples

TEST_CASE(sums_and_averages_examples) {
    const Vec x = {1, 2, 3, 4};
    check_same_vec(run("sum", x, 2), {3, 5, 7}, "sum");
    check_same_vec(run("ma", x, 2), {1.5, 2.5, 3.5}, "ma");
    check_same_vec(run("product", x, 2), {2, 6, 12}, "product");
    check_close_vec(run("wma", {1, 2, 3}, 3), {14.0 / 6}, 1e-15, "wma");
    check_close_vec(run("ema", {1, 2, 3}, 3), {2.125}, 1e-15, "ema");
    const Vec ones = {1, 1, 1, 1, 1};
    check_close_vec(run("ema", ones, 3), {0.875, 0.875, 0.875}, 1e-15, "ema of a constant is not rescaled");
    check_close_vec(run("wma", ones, 3), {1, 1, 1}, 1e-15, "wma of a constant");
    check_same_vec(run("ma", ones, 3), {1, 1, 1}, "ma of a constant");
}

TEST_CASE(extremes_rank_dispersion_slope_examples) {
    check_same_vec(run("ts_max", {1, 3, 2}, 3), {3}, "ts_max");
    check_same_vec(run("ts_min", {1, 3, 2}, 3), {1}, "ts_min");
    check_same_vec(run("ts_rank", {1, 3, 2}, 3), {1.0 / 3}, "ts_rank middle");
    const Vec up = {1, 2, 3, 4, 5}, down = {5, 4, 3, 2, 1};
    check_same_vec(run("ts_rank", up, 5), {0.8}, "ts_rank largest");
    check_same_vec(run("ts_rank", down, 5), {0.0}, "ts_rank smallest");
    check_close_vec(run("std", up, 5), {std::sqrt(2.0)}, 1e-15, "std");
    check_close_vec(run("var", up, 5), {2.0}, 1e-15, "var");
    check_close_vec(run("slope", up, 5), {1.0}, 1e-15, "slope up");
    check_close_vec(run("slope", down, 5), {-1.0}, 1e-15, "slope down");
    check_close_vec(run("slope", {1, 4, 9}, 3), {4.0}, 1e-15, "slope 1 4 9");
    check_close_vec(run("slope", {3, 7}, 2), {4.0}, 1e-15, "slope n=2 is newest - oldest");
    const Vec twos = {2, 2, 2, 2};
    for (const char* k : {"std", "var", "slope"}) check_same_vec(run(k, twos, 4), {0.0}, k);
}

TEST_CASE(positions_and_moments_examples) {
    const Vec x = {1, 3, 2, 5, 5, 4};
    check_same_vec(run("ts_argmax", x, 3), {1, 2, 1, 0}, "ts_argmax: the tie 5, 5 goes to the older");
    check_same_vec(run("ts_argmin", x, 3), {0, 1, 0, 2}, "ts_argmin");
    check_same_vec(run("ts_argmax", {1, 2, 3, 4}, 4), {3}, "rising: newest");
    check_same_vec(run("ts_argmin", {1, 2, 3, 4}, 4), {0}, "rising: oldest");
    const Vec up = {1, 2, 3, 4, 5};
    check_close_vec(run("avedev", up, 5), {1.2}, 1e-15, "avedev");
    check_close_vec(run("zscore", up, 5), {2 / std::sqrt(2.0)}, 1e-15, "zscore");
    check_close_vec(run("zscore", {5, 4, 3, 2, 1}, 5), {-2 / std::sqrt(2.0)}, 1e-15, "zscore falling");
    check_close_vec(run("kurt", {1, 2, 3}, 3), {-1.5}, 1e-12, "kurt uncorrected");
    check_close_vec(run("kurt", {1, 2, 3, 4}, 4), {-1.2}, 1e-12, "kurt corrected");
    check_close_vec(run("kurt", {2, 4, 6, 8}, 4), {-1.2}, 1e-12, "kurt does not depend on scale");
    check_close_vec(run("skew", {1, 2, 10}, 3), {1.6523167403329906}, 1e-9, "skew corrected");
    check_close_vec(run("skew", {1, 2, 3, 4, 5}, 5), {0.0}, 1e-12, "skew symmetric");
    const Vec a = {1, 2, 10, 3}, neg = {-1, -2, -10, -3};
    const Vec sa = run("skew", a, 3), sn = run("skew", neg, 3);
    for (std::size_t i = 0; i < sa.size(); ++i) CHECK_CLOSE(sn[i], -sa[i], 1e-12);
    check_close_vec(run("skew", {1, 3}, 2), {0.0}, 1e-12, "skew n=2 stays uncorrected");
}

TEST_CASE(two_input_examples) {
    const Vec X = {1, 2, 3, 4, 5}, Y = {3, 5, 7, 9, 11};
    check_close_vec(run2("regression", 5, X, Y), {2.0}, 1e-12, "slope of Y on X");
    check_close_vec(run2("regression", 5, Y, X), {0.5}, 1e-12, "slope of X on Y");
    check_close_vec(run2("correlation", 5, X, Y), {1.0}, 1e-12, "correlation");
    check_close_vec(run2("covariance", 5, X, Y), {4.0}, 1e-12, "covariance");
    check_close_vec(run2("covariance", 5, X, X), {2.0}, 1e-12, "covariance with itself is the variance");
    const Vec a = {1, 4, 2, 8, 5, 7, 1, 9, 3, 6}, b = {2, 1, 7, 3, 9, 4, 4, 8, 1, 2};
    CHECK(run2("covariance", 4, a, b).size() == 7);
    check_same_vec(run2("covariance", 4, a, b), run2("covariance", 4, b, a), "covariance is symmetric");
    Vec minus_a(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) minus_a[i] = -a[i];
    for (double r : run2("correlation", 4, a, a)) CHECK_CLOSE(r, 1.0, 1e-12);
    for (double r : run2("correlation", 4, a, minus_a)) CHECK_CLOSE(r, -1.0, 1e-12);
    const Vec flat = {3, 3, 3, 3, 3};
    check_close_vec(run2("regression", 5, X, flat), {0.0}, 1e-12, "constant y: slope 0");
}

// ---------------------------------------------------------------------------------------------
// Window 1, output length, NaN and infinity placement

TEST_CASE(window_one) {
    const Vec x = {1.5, -2, 0, 7};
    for (const char* k : {"sum", "ma", "wma", "ema", "product", "ts_max", "ts_min"}) check_same_vec(run(k, x, 1), x, k);
    check_same_vec(run("count", x, 1), {1, 1, 0, 1}, "count");
    for (const char* k : {"ts_rank", "std", "var", "ts_argmax", "ts_argmin", "avedev"})
        check_same_vec(run(k, x, 1), {0, 0, 0, 0}, k);
    for (const char* k : {"slope", "zscore", "skew"}) check_same_vec(run(k, x, 1), {NaN, NaN, NaN, NaN}, k);
    for (double v : run("kurt", x, 1)) CHECK(!std::isfinite(v));  // divides by a zero variance
    check_same_vec(run2("covariance", 1, x, x), {0, 0, 0, 0}, "covariance");
    check_same_vec(run2("correlation", 1, x, x), {NaN, NaN, NaN, NaN}, "correlation");
    check_same_vec(run2("regression", 1, x, x), {NaN, NaN, NaN, NaN}, "regression");
}

TEST_CASE(output_length) {
    const Vec x = {1, 2, 3, 4, 5, 6};
    for (auto& k : one_input_kernels()) {
        CHECK(k.run(w::series(x.data(), 6), 3).size() == 4);
        CHECK(k.run(w::series(x.data(), 6), 6).size() == 1);
    }
}

TEST_CASE(nan_placement_examples) {
    const Vec x = {0, 1, NaN, 2};
    check_same_vec(run("count", x, 2), {1, 2, 2}, "count: NaN is true");
    check_same_vec(run("sum", x, 2), {1, NaN, NaN}, "sum");
    check_same_vec(run("count", {0, 2.5, 0, 2.5}, 2), {1, 1, 1}, "count: a non-zero float is true");
    const Vec y = {1, NaN, 3, 4};
    check_same_vec(run("ts_max", y, 2), {NaN, NaN, 4}, "ts_max");
    check_same_vec(run("ts_rank", y, 2), {0.5, 0.0, 0.5}, "ts_rank: NaN sorts above every number");
    const Vec z = {1, NaN, 3};
    check_same_vec(run("ts_argmax", z, 3), {1}, "ts_argmax: first NaN");
    check_same_vec(run("ts_argmin", z, 3), {1}, "ts_argmin: first NaN");
    for (const char* k : {"avedev", "zscore", "skew", "kurt", "std", "slope"}) check_same_vec(run(k, z, 3), {NaN}, k);
    check_same_vec(run("ts_argmax", {NaN, 5, NaN}, 3), {0}, "two NaN: the first");
    check_same_vec(run("ts_argmax", {NaN, NaN}, 1), {0, 0}, "window of NaN only");
}

TEST_CASE(infinity_examples) {
    check_same_vec(run("sum", {INF, -INF, 1}, 2), {NaN, -INF}, "+inf and -inf sum to NaN");
    check_same_vec(run("ma", {INF, 1, 1}, 2), {INF, 1}, "one infinity");
    check_same_vec(run("product", {0, INF, 2}, 2), {NaN, INF}, "0 * inf");
    check_same_vec(run("ts_max", {INF, 1, -INF}, 2), {INF, 1}, "infinities are ordinary extremes");
    check_same_vec(run("ts_argmin", {1, -INF, -INF}, 3), {1}, "-inf tie: the older");
    check_same_vec(run("ts_rank", {-INF, 2, INF}, 3), {2.0 / 3}, "ts_rank with infinities");
    for (const char* k : {"std", "var", "slope"}) check_same_vec(run(k, {1, INF, 2}, 3), {NaN}, k);
}

// A NaN or an infinity reaches exactly the windows holding its day, and every other window
// is bit-for-bit what the clean series gives: no state is carried between windows.
TEST_CASE(special_values_reach_only_their_windows) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal;
    Vec clean(300);
    for (auto& v : clean) v = 100 + normal(rng);
    for (double special : {NaN, INF, -INF}) {
        for (index_t n : {1, 2, 7, 20}) {
            const index_t day = 150;
            Vec dirty = clean;
            dirty[day] = special;
            for (auto& k : one_input_kernels()) {
                const Vec a = k.run(w::series(clean.data(), 300), n), b = k.run(w::series(dirty.data(), 300), n);
                for (index_t i = 0; i < (index_t)a.size(); ++i) {
                    const bool holds = i <= day && day < i + n;
                    if (!holds && !zorbel_test::same(a[i], b[i]))
                        zorbel_test::fail(__FILE__, __LINE__, std::string(k.name) + " window " + std::to_string(i) +
                                                                  " changed by a value outside it");
                }
            }
            for (auto& k : two_input_kernels()) {
                const Vec a = k.run(n, w::series(clean.data(), 300), w::series(clean.data(), 300));
                const Vec b = k.run(n, w::series(dirty.data(), 300), w::series(clean.data(), 300));
                for (index_t i = 0; i < (index_t)a.size(); ++i) {
                    const bool holds = i <= day && day < i + n;
                    if (holds ? !std::isnan(b[i]) : !zorbel_test::same(a[i], b[i]))
                        zorbel_test::fail(__FILE__, __LINE__, std::string(k.name) + " window " + std::to_string(i));
                }
            }
        }
    }
}

// Windows of equal values at levels whose sums round: std, var and covariance exactly 0; the
// quotients NaN, not quotients of rounding residues.
TEST_CASE(windows_of_equal_values) {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal;
    for (double level : {0.1, 13.0 / 30, 123.456, 1e8 + 0.1, -7.77e-9, 0.0, 3e300}) {
        for (index_t n : {1, 2, 3, 7, 10, 20, 37, 300}) {
            const Vec flat(static_cast<std::size_t>(n + 4), level);
            Vec other(flat.size());
            for (auto& v : other) v = 50 + 10 * normal(rng);
            const std::string at = "level " + std::to_string(level) + " window " + std::to_string(n);
            for (const char* k : {"std", "var"})
                for (double v : run(k, flat, n)) CHECK(v == 0.0 && !std::signbit(v));
            for (double v : run2("covariance", n, flat, other)) CHECK(v == 0.0 && !std::signbit(v));
            for (double v : run2("covariance", n, other, flat)) CHECK(v == 0.0 && !std::signbit(v));
            for (const char* k : {"zscore", "skew", "kurt"})
                for (double v : run(k, flat, n))
                    if (!std::isnan(v)) zorbel_test::fail(__FILE__, __LINE__, std::string(k) + " " + at);
            for (const Vec& r : {run2("correlation", n, flat, other), run2("correlation", n, other, flat),
                                 run2("regression", n, flat, other)})
                for (double v : r)
                    if (!std::isnan(v)) zorbel_test::fail(__FILE__, __LINE__, "two inputs " + at);
        }
    }
    // a constant input beside NaN or an infinity: no value; a window of an infinite value: no spread
    check_same_vec(run2("covariance", 2, {4, 4, 4}, {1, NaN, 2}), {NaN, NaN}, "covariance beside NaN");
    check_same_vec(run2("covariance", 2, {4, 4, 4}, {1, INF, 2}), {NaN, NaN}, "covariance beside inf");
    check_same_vec(run("std", {INF, INF, 1}, 2), {NaN, NaN}, "std of infinities");
    check_same_vec(run2("covariance", 2, {INF, INF, 1}, {1, 2, 3}), {NaN, NaN}, "covariance of infinities");
}

// Windows whose values differ only in their last bits: the divisors are rounding, the quotients
// NaN; std and var keep their (tiny) values.
TEST_CASE(windows_within_rounding_of_equal_values) {
    for (double level : {0.1, 123.456, 1e8 + 0.1}) {
        const double up = std::nextafter(level, 1e308);
        const Vec x = {level, up, level, level, up, level, up, up, level, up};
        Vec ramp(x.size());
        for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<double>(i * i % 7);
        for (index_t n : {2, 5, 10}) {
            const std::string at = "level " + std::to_string(level) + " window " + std::to_string(n);
            for (const char* k : {"zscore", "skew", "kurt"})
                for (double v : run(k, x, n))
                    if (!std::isnan(v)) zorbel_test::fail(__FILE__, __LINE__, std::string(k) + " " + at);
            for (const Vec& r : {run2("correlation", n, x, ramp), run2("regression", n, x, ramp)})
                for (double v : r)
                    if (!std::isnan(v)) zorbel_test::fail(__FILE__, __LINE__, "two inputs " + at);
            for (double v : run("std", x, n)) CHECK(v >= 0 && v < 1e-7 * level);
            CHECK(run("std", x, n).back() > 0);  // the last window holds both values
        }
    }
}

// A running total would keep the rounding of 1e16 + 1 in every later window.
TEST_CASE(no_rounding_carried_between_windows) {
    const Vec x = {1e16, 1, 1, 1, 1, 1, 1};
    check_same_vec(run("sum", x, 2), {1e16, 2, 2, 2, 2, 2}, "sum");
    check_same_vec(run("var", x, 3), {run("var", x, 3)[0], run("var", x, 3)[1], 0, 0, 0}, "var of later windows is 0");
    check_same_vec(run("count", {NaN, 0, 0, 0}, 2), {1, 0, 0}, "count");
}

// ---------------------------------------------------------------------------------------------
// Element types

TEST_CASE(bool_and_integer_series) {
    const bool flags[] = {true, false, true, true, true};
    const auto b = w::series(flags, 5);
    std::int64_t isum[4], iprod[4], icnt[4];
    w::sum(b, 2, isum);
    w::product(b, 2, iprod);
    w::count(b, 2, icnt);
    const std::int64_t want_sum[] = {1, 1, 2, 2}, want_prod[] = {0, 0, 1, 1};
    for (int i = 0; i < 4; ++i) {
        CHECK(isum[i] == want_sum[i]);
        CHECK(iprod[i] == want_prod[i]);
        CHECK(icnt[i] == want_sum[i]);
    }
    double share[4];
    w::ma(b, 2, share);
    check_same_vec(Vec(share, share + 4), {0.5, 0.5, 1.0, 1.0}, "ma of bool is the share of true");
    bool bmax[4], bmin[4];
    w::ts_max(b, 2, bmax);
    w::ts_min(b, 2, bmin);
    const bool want_max[] = {true, true, true, true}, want_min[] = {false, false, true, true};
    for (int i = 0; i < 4; ++i) CHECK(bmax[i] == want_max[i] && bmin[i] == want_min[i]);
    double am[4];
    w::ts_argmax(b, 2, am);
    check_same_vec(Vec(am, am + 4), {0, 1, 0, 0}, "ts_argmax of bool");

    const std::int64_t ints[] = {3, -1, 4, 1, 5};
    const auto s = w::series(ints, 5);
    std::int64_t tot[3], prod[3], mx[3];
    w::sum(s, 3, tot);
    w::product(s, 3, prod);
    w::ts_max(s, 3, mx);
    const std::int64_t want_tot[] = {6, 4, 10}, want_p[] = {-12, -4, 20}, want_mx[] = {4, 4, 5};
    for (int i = 0; i < 3; ++i) CHECK(tot[i] == want_tot[i] && prod[i] == want_p[i] && mx[i] == want_mx[i]);
    double mean[3];
    w::ma(s, 3, mean);
    check_same_vec(Vec(mean, mean + 3), {2.0, 4.0 / 3, 10.0 / 3}, "ma of ints");
}

TEST_CASE(integer_overflow_is_an_error) {
    const std::int64_t big[] = {std::numeric_limits<std::int64_t>::max(), 1, 2};
    std::int64_t out[2];
    CHECK_THROWS(w::sum(w::series(big, 3), 2, out));
    const std::int64_t tens[] = {100000, 100000, 100000, 100000};
    CHECK_THROWS(w::product(w::series(tens, 4), 4, out));
    w::product(w::series(tens, 4), 3, out);  // 1e15 fits
    CHECK(out[0] == 1000000000000000LL);
    // raw moments are taken in double: x^3 of 3e6 is no int64 wrap-around
    const std::int64_t volume[] = {3000000, 1000000, 2000000, 6000000};
    double sk[2];
    w::skew(w::series(volume, 4), 3, sk);
    const double dbl[] = {3e6, 1e6, 2e6, 6e6};
    double sk_d[2];
    w::skew(w::series(dbl, 4), 3, sk_d);
    CHECK_CLOSE(sk[0], sk_d[0], 1e-12);
    CHECK_CLOSE(sk[1], sk_d[1], 1e-12);
}

// ---------------------------------------------------------------------------------------------
// Validation and strided reads

TEST_CASE(bad_windows_and_lengths) {
    const Vec x = {1, 2, 3};
    for (auto& k : one_input_kernels()) {
        for (index_t n : {0, -1, 4, 1000}) CHECK_THROWS(k.run(w::series(x.data(), 3), n));
        CHECK_THROWS(k.run(w::series(x.data(), 0), 1));
    }
    const Vec y = {1, 2};
    for (auto& k : two_input_kernels()) {
        CHECK_THROWS(k.run(2, w::series(x.data(), 3), w::series(y.data(), 2)));
        CHECK_THROWS(k.run(0, w::series(x.data(), 3), w::series(x.data(), 3)));
        CHECK_THROWS(k.run(4, w::series(x.data(), 3), w::series(x.data(), 3)));
    }
    try {
        w::window_count(3, 5);
        CHECK(false);
    } catch (const std::invalid_argument& e) {
        CHECK(std::string(e.what()).find("from 1 to the series length 3, got 5") != std::string::npos);
    }
}

// A reversed view (negative stride) and an every-other-element view read as their copies.
TEST_CASE(strided_series_read_in_place) {
    std::mt19937_64 rng(11);
    const Vec base = awkward_series(rng, 1203);
    Vec reversed(base.rbegin(), base.rend()), every_other;
    for (std::size_t i = 0; i < base.size(); i += 2) every_other.push_back(base[i]);
    const auto rev_view = w::series(base.data() + base.size() - 1, (index_t)base.size(), -1);
    const auto odd_view = w::series(base.data(), (index_t)every_other.size(), 2);
    for (index_t n : {1, 5, 300, 602}) {
        for (auto& k : one_input_kernels()) {
            check_same_vec(k.run(rev_view, n), k.run(w::series(reversed.data(), (index_t)reversed.size()), n), k.name);
            check_same_vec(k.run(odd_view, n), k.run(w::series(every_other.data(), (index_t)every_other.size()), n),
                           k.name);
        }
        for (auto& k : two_input_kernels())
            check_same_vec(k.run(n, w::series(rev_view.data, 602, -1), odd_view),
                           k.run(n, w::series(reversed.data(), 602), w::series(every_other.data(), 602)), k.name);
    }
}

// ---------------------------------------------------------------------------------------------
// The linear-time extremes and count against a window-by-window twin

namespace {
Vec brute(const Vec& x, index_t n, const std::string& what) {
    Vec out;
    for (index_t i = 0; i + n <= (index_t)x.size(); ++i) {
        index_t best = 0, first_nan = -1, truths = 0;
        for (index_t j = 0; j < n; ++j) {
            const double v = x[i + j];
            truths += v != 0;
            if (std::isnan(v)) {
                if (first_nan < 0) first_nan = j;
            } else if (std::isnan(x[i + best]) || (what.find("max") != std::string::npos ? v > x[i + best] : v < x[i + best])) {
                best = j;
            }
        }
        if (what == "count") out.push_back((double)truths);
        else if (what.rfind("ts_arg", 0) == 0) out.push_back(first_nan >= 0 ? first_nan : best);
        else out.push_back(first_nan >= 0 ? NaN : x[i + best]);
    }
    return out;
}
}  // namespace

TEST_CASE(linear_time_kernels_match_window_by_window) {
    std::mt19937_64 rng(2024);
    for (int trial = 0; trial < 40; ++trial) {
        const Vec x = awkward_series(rng, 1 + trial * 13);
        for (index_t n : std::initializer_list<index_t>{1, 2, 3, 8, 33, 256, (index_t)x.size()}) {
            if (n > (index_t)x.size()) continue;
            for (const char* k : {"ts_max", "ts_min", "ts_argmax", "ts_argmin", "count"})
                check_same_vec(run(k, x, n), brute(x, n, k), k);
        }
    }
}

// Every instruction-set variant of the vector lanes gives the same bits.
TEST_CASE(instruction_sets_agree) {
    namespace ln = zorbel::lanes;
    std::mt19937_64 rng(99);
    Vec x = awkward_series(rng, 777), y = awkward_series(rng, 777);
    for (std::size_t i = 300; i < 500; ++i) {  // stretches of equal values at levels whose sums round
        x[i] = i < 400 ? 13.0 / 30 : 1e8 + 0.1;
        if (i % 50 < 25) y[i] = 123.456;
    }
    const auto sx = w::series(x.data(), 777), sy = w::series(y.data(), 777);
    for (index_t n : {1, 3, 20, 41, 100}) {
        std::vector<std::vector<Vec>> results;
        for (ln::Isa cap : {ln::Isa::Avx512, ln::Isa::Avx2, ln::Isa::Baseline}) {
            ln::isa_cap() = cap;
            std::vector<Vec> r;
            for (auto& k : one_input_kernels()) r.push_back(k.run(sx, n));
            for (auto& k : two_input_kernels()) r.push_back(k.run(n, sx, sy));
            results.push_back(r);
        }
        ln::isa_cap() = ln::Isa::Avx512;
        for (std::size_t v = 1; v < results.size(); ++v)
            for (std::size_t i = 0; i < results[0].size(); ++i)
                check_same_vec(results[v][i], results[0][i], "variant " + std::to_string(v) + " kernel " + std::to_string(i));
    }
}

int main() { return zorbel_test::run_all("window"); }
