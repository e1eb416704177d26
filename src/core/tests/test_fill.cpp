/*
 * Tests the fill module's series routines: value, forward and rolling-mean filling of NaN, the
 * crossing flags of two series, and widening to double. Each routine reads its input through a
 * StridedView or ConstantView and writes into a caller-sized output buffer. Most cases are tables
 * of input, parameter and expected output run through one loop. The forward fill is also checked
 * against a simpler running-maximum twin on random data read backwards through a negative stride.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/fill.hpp"
#include "core/tests/check.hpp"

using zorbel::ConstantView;
using zorbel::LengthMismatch;
using zorbel::StridedView;
namespace fill = zorbel::fill;

static const double NaN = std::numeric_limits<double>::quiet_NaN();
static const double Inf = std::numeric_limits<double>::infinity();

// Wraps a whole vector as a view with no stride given, the contiguous case; the vector must
// outlive the view.
template <class T>
static StridedView<T> view(const std::vector<T>& v) {
    return StridedView<T>(v.data(), static_cast<std::int64_t>(v.size()));
}

template <class T>
static void check_series(const std::vector<T>& got, const std::vector<T>& want) {
    CHECK(got.size() == want.size());
    for (std::size_t i = 0; i < got.size() && i < want.size(); ++i)
        CHECK_SAME(static_cast<double>(got[i]), static_cast<double>(want[i]));
}

// --- fillna_value -------------------------------------------------------------------------------

TEST_CASE(fillna_value_cases) {
    struct Row { std::vector<double> s; double v; std::vector<double> want; };
    // The empty row runs the routine on a zero-length view with the data pointer of an empty
    // vector, and expects nothing written.
    const std::vector<Row> rows = {
        {{1, NaN, 3}, 0, {1, 0, 3}},
        {{NaN, NaN}, -1, {-1, -1}},
        {{1, NaN, Inf}, NaN, {1, NaN, Inf}},  // a NaN fill value leaves the values as they were
        {{}, 5, {}},
    };
    for (const auto& r : rows) {
        std::vector<double> out(r.s.size());
        fill::fillna_value(view(r.s), r.v, out.data());
        check_series(out, r.want);
    }
    // The float instantiation: the fill value is a float too, and the result is compared after
    // widening to double.
    std::vector<float> f{1.5f, std::nanf(""), 2.5f}, out(3);
    fill::fillna_value(view(f), 7.0f, out.data());
    check_series(out, {1.5f, 7.0f, 2.5f});
}

// --- fillna_forward -----------------------------------------------------------------------------

TEST_CASE(fillna_forward_cases) {
    struct Row { std::vector<double> s; std::int64_t limit; std::vector<double> want; };
    // Trace of the first row, limit 2: the 1 at index 1 fills indices 2 and 3, being one and two
    // steps after it; index 4 is three steps away and stays NaN; the 2 at index 5 fills index 6.
    // Infinities count as values to carry, not as gaps.
    const std::vector<Row> rows = {
        {{NaN, 1, NaN, NaN, NaN, 2, NaN}, 2, {NaN, 1, 1, 1, NaN, 2, 2}},
        {{NaN, 1, NaN, NaN, NaN, 2, NaN}, 1, {NaN, 1, 1, NaN, NaN, 2, 2}},
        {{NaN, 1, NaN, NaN, NaN, 2, NaN}, 100, {NaN, 1, 1, 1, 1, 2, 2}},
        {{NaN, NaN, NaN}, 3, {NaN, NaN, NaN}},  // nothing before: stays NaN
        {{1, NaN}, 0, {1, NaN}},                // limit 0 fills nothing
        {{Inf, NaN, -Inf, NaN}, 1, {Inf, Inf, -Inf, -Inf}},
    };
    for (const auto& r : rows) {
        std::vector<double> out(r.s.size());
        fill::fillna_forward(view(r.s), r.limit, out.data());
        check_series(out, r.want);
    }
}

// The vectorised formulation: latest value position by a running maximum of positions.
static std::vector<double> forward_by_running_max(const std::vector<double>& s, std::int64_t limit) {
    const std::int64_t n = static_cast<std::int64_t>(s.size());
    std::vector<double> out(s);
    // running holds the latest index whose value is not NaN; a NaN contributes position 0, so the
    // maximum never moves backwards.
    std::int64_t running = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t pos = std::isnan(s[i]) ? 0 : i;
        running = std::max(running, pos);
        // With no value seen yet, running is 0 and s[0] is itself NaN, so the copy leaves NaN, as
        // the routine under test must.
        if (std::isnan(s[i]) && i - running <= limit) out[i] = s[running];
    }
    return out;
}

TEST_CASE(fillna_forward_matches_running_max_twin_on_reversed_views) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int trial = 0; trial < 200; ++trial) {
        // n can be 0, which exercises the empty series.
        const std::size_t n = rng() % 40;
        std::vector<double> buf(n);
        for (auto& x : buf) x = u(rng) < 0.5 ? NaN : u(rng) * 1e8;
        const std::int64_t limit = static_cast<std::int64_t>(rng() % 5);
        // Read the buffer backwards through a negative stride; the twin gets the reversed copy.
        std::vector<double> reversed(buf.rbegin(), buf.rend());
        // A negative byte stride starting at the last element reads buf from back to front; for n
        // == 0 the pointer is left at data() so it is never moved before the start.
        StridedView<double> back(n ? buf.data() + n - 1 : buf.data(), static_cast<std::int64_t>(n),
                                 -static_cast<std::int64_t>(sizeof(double)));
        std::vector<double> out(n);
        fill::fillna_forward(back, limit, out.data());
        check_series(out, forward_by_running_max(reversed, limit));
    }
}

// --- fillna_mean --------------------------------------------------------------------------------

TEST_CASE(fillna_mean_cases) {
    struct Row { std::vector<double> s; std::int64_t w; bool needed; std::vector<double> want; std::int64_t empty; };
    // Each NaN at index i is filled with the mean of the input values in the w positions ending at
    // i, the NaN itself included. First row, w = 3: index 2 sees 1, 2, NaN and gets 1.5; index 4
    // sees NaN, 4, NaN and gets 4. Third from last, w = 2: index 2 sees NaN, NaN and index 3 sees
    // NaN, NaN, so both stay NaN and fillna_mean returns 2, the count of windows without any
    // value.
    const std::vector<Row> rows = {
        // The last window is NaN, 4, NaN from the input: the 1.5 filled before does not count.
        {{1, 2, NaN, 4, NaN}, 3, true, {1, 2, 1.5, 4, 4}, 0},
        {{NaN, 1, 2}, 2, false, {}, 0},               // only an early NaN: nothing to fill
        {{1, NaN}, 5, false, {}, 0},                  // window longer than the series
        {{1, NaN, NaN, NaN, 2}, 2, true, {1, 1, NaN, NaN, 2}, 2},  // windows without any value
        {{1, NaN}, 1, true, {1, NaN}, 1},             // window 1 holds only the NaN itself
        {{Inf, -Inf, NaN}, 3, true, {Inf, -Inf, NaN}, 0},
        {{1e8 + 1, 1e8 + 2, NaN}, 3, true, {1e8 + 1, 1e8 + 2, 1e8 + 1.5}, 0},
    };
    for (const auto& r : rows) {
        // fill_mean_needed reports whether any NaN sits at an index of at least w - 1; only then
        // is fillna_mean run and its empty-window count checked.
        CHECK(fill::fill_mean_needed(view(r.s), r.w) == r.needed);
        if (!r.needed) continue;
        std::vector<double> out(r.s.size());
        CHECK(fill::fillna_mean(view(r.s), r.w, out.data()) == r.empty);
        check_series(out, r.want);
    }
}

TEST_CASE(fillna_mean_refuses_window_below_one) {
    std::vector<double> s{1, NaN}, out(2);
    // A window of 0 or below throws from both the check and the fill.
    CHECK_THROWS(fill::fill_mean_needed(view(s), 0));
    CHECK_THROWS(fill::fillna_mean(view(s), -3, out.data()));
}

// --- cross --------------------------------------------------------------------------------------

static std::vector<bool> run_cross(const std::vector<double>& a, const std::vector<double>& b) {
    // The fixed 64-slot buffer is large enough for every row of cross_cases; the returned vector
    // keeps the n - 1 flags, one per pair of neighbouring days, and none for a series shorter than
    // two.
    bool out[64];
    fill::cross(view(a), view(b), out);
    return std::vector<bool>(out, out + (a.size() > 1 ? a.size() - 1 : 0));
}

TEST_CASE(cross_cases) {
    struct Row { std::vector<double> a, b; std::vector<bool> want; };
    // A flag for days i and i + 1 is set when a was at or below b on day i and strictly above it
    // on day i + 1. In the first row, 2 vs 2 then 3 vs 2 gives the one true flag. A NaN on either
    // side of either day gives false.
    const std::vector<Row> rows = {
        {{1, 2, 3, 2}, {2, 2, 2, 2}, {false, true, false}},
        {{1, 3, 1, 3}, {2, 2, 2, 2}, {true, false, true}},
        {{1, 2}, {2, 2}, {false}},   // equal on the later day: no crossing
        {{2, 3}, {2, 2}, {true}},    // equal on the earlier day: crossing
        {{1, NaN, 3}, {2, 2, 2}, {false, false}},
        {{1, 3}, {NaN, 2}, {false}},
        {{-Inf, Inf}, {0, 0}, {true}},
        {{5}, {1}, {}},
        {{}, {}, {}},
    };
    for (const auto& r : rows) CHECK(run_cross(r.a, r.b) == r.want);
}

TEST_CASE(cross_with_a_constant_level) {
    std::vector<double> s{1, 3, 1, 3};
    bool out[3];
    // An int64 constant of length 4 against double values: 1 to 3 and 3 to 3 across a level of 2
    // set the first and third flags.
    fill::cross(view(s), ConstantView<std::int64_t>(2, 4), out);
    CHECK(out[0] && !out[1] && out[2]);
    std::vector<double> falls{3, 1};
    fill::cross(ConstantView<double>(2.0, 2), view(falls), out);  // the array falls below 2
    CHECK(out[0]);
}

TEST_CASE(cross_compares_across_element_types) {
    bool out[2];
    // int64 values beyond 2**53 compared with each other stay exact.
    const std::int64_t big = (std::int64_t(1) << 53) + 1;
    std::vector<std::int64_t> a{big - 1, big};
    fill::cross(view(a), ConstantView<std::int64_t>(big - 1, 2), out);
    CHECK(out[0]);
    // signed below zero against unsigned: compared as numbers, not as bit patterns
    std::vector<std::int32_t> neg{-1, 5};
    std::vector<std::uint32_t> pos{0, 4};
    // On day 0, -1 < 0, so the later 5 > 4 is a crossing; as bit patterns -1 would be the largest
    // unsigned value.
    fill::cross(view(neg), view(pos), out);
    CHECK(out[0]);
    std::vector<std::uint64_t> u{0, 10};
    fill::cross(view(u), ConstantView<std::int64_t>(-1, 2), out);
    CHECK(!out[0]);  // 0 > -1 on the earlier day
    std::vector<char> flags{0, 1};  // booleans as stored by numpy
    // The bytes of a char vector are read as bool, values 0 and 1 only, to stand for the one-byte
    // booleans numpy stores.
    StridedView<bool> bools(reinterpret_cast<const bool*>(flags.data()), 2);
    fill::cross(bools, ConstantView<double>(0.5, 2), out);
    CHECK(out[0]);
}

TEST_CASE(cross_length_mismatch_throws) {
    std::vector<double> a{1, 2, 3}, b{1, 2};
    bool out[4] = {false, false, false, false};
    bool threw = false;
    // A try block instead of CHECK_THROWS so that only a LengthMismatch passes; lengths 3 and 2
    // must not be cut to the shorter one.
    try {
        fill::cross(view(a), view(b), out);
    } catch (const LengthMismatch&) {
        threw = true;
    }
    CHECK(threw);
}

// --- as_float -----------------------------------------------------------------------------------

TEST_CASE(as_float_widens_each_type) {
    std::vector<double> out(3);
    std::vector<char> flags{1, 0, 1};
    // Bools widen to 1.0 and 0.0.
    fill::as_float(StridedView<bool>(reinterpret_cast<const bool*>(flags.data()), 3), out.data());
    check_series(out, {1.0, 0.0, 1.0});
    std::vector<std::int64_t> ints{-3, 0, 1 << 30};
    fill::as_float(view(ints), out.data());
    check_series(out, {-3.0, 0.0, static_cast<double>(1 << 30)});
    std::vector<float> floats{0.1f, std::nanf(""), -2.5f};
    // reversed: -2.5, NaN, 0.1
    fill::as_float(StridedView<float>(floats.data() + 2, 3, -static_cast<std::int64_t>(sizeof(float))), out.data());
    check_series(out, {-2.5, NaN, static_cast<double>(0.1f)});
}

// Runs every TEST_CASE registered in this file under the name "fill".
int main() { return zorbel_test::run_all("fill"); }
