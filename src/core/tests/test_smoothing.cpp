/*
 * Checks the two smoothing recursions: dma with one weight for every day, and dma_array with a
 * weight per day. The checks cover worked examples, NaN and infinite values, weights outside [0,
 * 1], length errors, strided and reversed views, and a randomized comparison with a literal
 * reference. Each run goes through view(), which wraps a vector as a contiguous StridedView, then
 * a run_* helper, then check_series. The run_* helpers pre-fill the output with a sentinel so that
 * a slot the kernel never writes cannot pass as a correct value.
 */
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/smoothing.hpp"
#include "core/tests/check.hpp"

using zorbel::LengthMismatch;
using zorbel::StridedView;
using zorbel::smoothing::dma;
using zorbel::smoothing::dma_array;

static const double NaN = std::numeric_limits<double>::quiet_NaN();
static const double Inf = std::numeric_limits<double>::infinity();

static StridedView<double> view(const std::vector<double>& v) {
    // The size is cast because StridedView takes a signed 64-bit length.
    return StridedView<double>(v.data(), static_cast<std::int64_t>(v.size()));
}

static std::vector<double> run_dma(const std::vector<double>& s, double alpha) {
    // With the sentinel -12345, a skipped slot fails the comparison instead of matching a
    // zero-initialised value.
    std::vector<double> out(s.size(), -12345.0);
    dma(view(s), alpha, out.data());
    return out;
}

static std::vector<double> run_dma_array(const std::vector<double>& s, const std::vector<double>& a) {
    std::vector<double> out(s.size(), -12345.0);
    dma_array(view(s), view(a), out.data());
    return out;
}

static void check_series(const std::vector<double>& got, const std::vector<double>& want) {
    CHECK(got.size() == want.size());
    // The loop is bounded by both sizes, so a length mismatch is reported once and neither vector
    // is read past its end.
    for (std::size_t i = 0; i < got.size() && i < want.size(); ++i) CHECK_SAME(got[i], want[i]);
}

// The recursion exactly as written, for a series without missing values.
static std::vector<double> literal_recursion(const std::vector<double>& s, const std::vector<double>& a) {
    // Day 0 copies s[0] and a[0] is never read. With s = {1, 2, 3} and a = {x, 0.5, 1}, the result
    // is 1, 1.5, 3. The weights vector must be at least as long as s.
    std::vector<double> out(s.size());
    if (s.empty()) return out;
    out[0] = s[0];
    for (std::size_t i = 1; i < s.size(); ++i) out[i] = (1.0 - a[i]) * out[i - 1] + a[i] * s[i];
    return out;
}

TEST_CASE(dma_documented_cases) {
    struct Row { std::vector<double> s; double alpha; std::vector<double> want; };
    // Worked example for alpha 0.5: 1, then 0.5*1 + 0.5*2 = 1.5, then 0.5*1.5 + 0.5*3 = 2.25, then
    // 0.5*2.25 + 0.5*4 = 3.125.
    const std::vector<Row> rows = {
        {{1, 2, 3, 4}, 0.5, {1, 1.5, 2.25, 3.125}},
        {{1, 2, 3, 4}, 1.0, {1, 2, 3, 4}},          // weight 1: today's value
        {{1, 2, 3, 4}, 0.0, {1, 1, 1, 1}},          // weight 0: the first value everywhere
        {{7}, 0.3, {7}},                            // one element
        {{}, 0.5, {}},                              // empty input, empty output
    };
    for (const auto& r : rows) check_series(run_dma(r.s, r.alpha), r.want);
}

// A missing day used to erase every later value of the stock.
TEST_CASE(dma_nan_input_keeps_state) {
    struct Row { std::vector<double> s; double alpha; std::vector<double> want; };
    // In the first row the NaN day outputs NaN and the state stays 1. Day 2 gives 0.5*1 + 0.5*3 =
    // 2 and day 3 gives 0.5*2 + 0.5*4 = 3.
    const std::vector<Row> rows = {
        {{1, NaN, 3, 4}, 0.5, {1, NaN, 2, 3}},
        {{1, NaN, 3, 4}, 1.0, {1, NaN, 3, 4}},
        {{1, NaN, NaN, NaN, 5}, 0.5, {1, NaN, NaN, NaN, 3}},
        {{NaN, NaN, 2, 4}, 0.5, {NaN, NaN, 2, 3}},  // leading NaN: start at the first value
        {{NaN, NaN}, 0.5, {NaN, NaN}},
        {{2, 4, NaN}, 0.5, {2, 3, NaN}},
    };
    for (const auto& r : rows) check_series(run_dma(r.s, r.alpha), r.want);
}

TEST_CASE(dma_infinite_input_follows_ieee) {
    check_series(run_dma({1, Inf, 3}, 0.5), {1, Inf, Inf});
    // 0.5*(-inf) + 0.5*inf is NaN under IEEE rules, so the third output is NaN.
    check_series(run_dma({1, -Inf, Inf}, 0.5), {1, -Inf, NaN});  // -inf + inf
}

TEST_CASE(dma_array_documented_and_mended_weights) {
    struct Row { std::vector<double> s, a, want; };
    // In the third row the NaN weight blanks day 1 and keeps the state at 1. Day 2 gives 0.5*1 +
    // 0.5*3 = 2 and day 3 gives 0.5*2 + 0.5*5 = 3.5.
    const std::vector<Row> rows = {
        {{1, 2, 3}, {9, 0.5, 1.0}, {1, 1.5, 3}},           // the starting day's weight is not read
        {{1, 2, 3}, {0.5, 3.0, 1.5}, {1, 2, 3}},           // above 1 is used as 1
        {{1, 2, 3, 5}, {0.5, NaN, 0.5, 0.5}, {1, NaN, 2, 3.5}},  // NaN weight: a missing day
        {{1, 2}, {NaN, 0.5}, {1, 1.5}},                    // NaN weight on the starting day
        {{NaN, 2, 4}, {0.5, 0.9, 0.5}, {NaN, 2, 3}},        // start at the first value
        {{1, NaN, 3}, {0.5, 0.5, 0.5}, {1, NaN, 2}},
        {{}, {}, {}},
    };
    for (const auto& r : rows) check_series(run_dma_array(r.s, r.a), r.want);
}

TEST_CASE(dma_array_weight_above_two_does_not_diverge) {
    // Read literally, a weight of 2.5 scales the previous output by -1.5 on every step. The
    // expected output equals the input, which is what a weight treated as 1 gives, as row 2 above
    // shows.
    std::vector<double> s(200), a(200, 2.5);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<double>(i % 7);
    const auto out = run_dma_array(s, a);
    for (std::size_t i = 0; i < s.size(); ++i) CHECK_SAME(out[i], s[i]);
}

TEST_CASE(dma_array_length_mismatch_throws_before_writing) {
    std::vector<double> s{1, 2, 3}, a{0.5, 0.5}, out(3, -1.0);
    // CHECK_THROWS accepts any exception, so the try block below also pins the type to
    // LengthMismatch.
    CHECK_THROWS(dma_array(view(s), view(a), out.data()));
    bool threw_length = false;
    try {
        dma_array(view(s), view(a), out.data());
    } catch (const LengthMismatch&) {
        threw_length = true;
    }
    CHECK(threw_length);
    // An untouched output shows that the length check happens before any element is written.
    for (double v : out) CHECK_SAME(v, -1.0);
}

TEST_CASE(dma_reads_strided_and_reversed_views) {
    // Interleaved buffer: s at even positions, weights at odd ones.
    const std::vector<double> buf{1, 0.5, 100, 0.5, 2, 0.5, 100, 0.5, 3, 0.5, 100, 0.5, 4, 0.5};
    // This stride is given in bytes. Four doubles apart from buf[0] picks buf[0], buf[4], buf[8]
    // and buf[12], which are 1, 2, 3 and 4.
    const std::int64_t step = 4 * sizeof(double);
    StridedView<double> every_fourth(buf.data(), 4, step);  // 1, 2, 3, 4
    std::vector<double> out(4);
    dma(every_fourth, 0.5, out.data());
    check_series(out, {1, 1.5, 2.25, 3.125});

    StridedView<double> reversed(buf.data() + 12, 4, -step);  // 4, 3, 2, 1
    dma(reversed, 0.5, out.data());
    // Reversed with alpha 0.5: 4, then 0.5*4 + 0.5*3 = 3.5, then 2.75, then 1.875.
    check_series(out, {4, 3.5, 2.75, 1.875});

    // A two-double stride from buf[1] reads the four 0.5 weights at the odd positions.
    StridedView<double> weights(buf.data() + 1, 4, 2 * sizeof(double));
    dma_array(every_fourth, weights, out.data());
    check_series(out, {1, 1.5, 2.25, 3.125});
}

// On finite data the loop is the literal recursion, bit for bit; with NaN it is the literal
// recursion over the valid days, scattered back to their positions.
TEST_CASE(dma_array_matches_literal_recursion_over_valid_days) {
    // A fixed seed keeps the 200 random trials the same on every run.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> value(-50.0, 1e8), weight(0.0, 1.0), u(0.0, 1.0);
    for (int trial = 0; trial < 200; ++trial) {
        const std::size_t n = 1 + rng() % 60;
        std::vector<double> s(n), a(n);
        for (std::size_t i = 0; i < n; ++i) {
            // About a fifth of the values and a tenth of the weights are NaN.
            s[i] = u(rng) < 0.2 ? NaN : value(rng);
            a[i] = u(rng) < 0.1 ? NaN : weight(rng);
        }
        const auto got = run_dma_array(s, a);

        std::vector<double> vs, va;
        std::vector<std::size_t> at;
        for (std::size_t i = 0; i < n; ++i) {
            const bool start = vs.empty();
            // A NaN value always skips its day. A NaN weight skips the day only after a start has
            // been found, because the starting day's weight is not read.
            if (std::isnan(s[i]) || (!start && std::isnan(a[i]))) continue;
            vs.push_back(s[i]);
            va.push_back(a[i]);
            at.push_back(i);
        }
        const auto ref = literal_recursion(vs, va);
        // Days left out of the reference are expected to output NaN.
        std::vector<double> want(n, NaN);
        for (std::size_t k = 0; k < at.size(); ++k) want[at[k]] = ref[k];
        check_series(got, want);
    }
}

int main() { return zorbel_test::run_all("smoothing"); }
