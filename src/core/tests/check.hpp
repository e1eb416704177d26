// A small unit-test harness for the numeric core: no dependencies, one header.
//
//   TEST_CASE(rolling_sum_window_one) { CHECK(...); CHECK_CLOSE(a, b, 1e-12); }
//   int main() { return zorbel_test::run_all("window"); }
//
// run_all prints one line per failure and closes with "N passed, N failed".
#pragma once

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace zorbel_test {

// A registered test: its name, used in failure reports, and the body that run_all calls.
struct Case {
    const char* name;
    std::function<void()> body;
};

// The list lives in a function-local static, so it exists before the first Registrar, itself a
// static object, pushes into it; cases run in the order they were registered.
inline std::vector<Case>& registry() {
    static std::vector<Case> cases;
    return cases;
}

// Failures counted in the current case only: run_all sets it to zero before each body, and fail
// adds one per failed check.
inline int& failures_in_case() {
    static int n = 0;
    return n;
}

// Each TEST_CASE defines one of these as a static object, so every case is in the registry before
// main calls run_all.
struct Registrar {
    Registrar(const char* name, std::function<void()> body) { registry().push_back({name, std::move(body)}); }
};

// A failed check does not stop the case: later checks still run, and each failure prints its own
// line.
inline void fail(const char* file, int line, const std::string& what) {
    ++failures_in_case();
    std::printf("  %s:%d: %s\n", file, line, what.c_str());
}

// NaN equals NaN here: kernels place NaN deliberately and tests compare placements.
inline bool same(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return a == b;
}

// The tolerance is relative but never smaller than rel itself: with 1 and 1 + 1e-13 at rel 1e-12,
// the bound is 1e-12 * max(1, 1.0000000000001) and the pair passes. Infinities match only an equal
// infinity, since inf - inf would give NaN.
inline bool close(double a, double b, double rel) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    if (std::isinf(a) || std::isinf(b)) return a == b;
    return std::fabs(a - b) <= rel * std::fmax(1.0, std::fmax(std::fabs(a), std::fabs(b)));
}

inline int run_all(const char* suite) {
    int passed = 0, failed = 0;
    for (auto& c : registry()) {
        failures_in_case() = 0;
        try {
            c.body();
        } catch (const std::exception& e) {
            fail(c.name, 0, std::string("unexpected exception: ") + e.what());
        }
        if (failures_in_case()) {
            ++failed;
            std::printf("FAILED %s.%s\n", suite, c.name);
        } else {
            ++passed;
        }
    }
    std::printf("%s: %d passed, %d failed\n", suite, passed, failed);
    return failed ? 1 : 0;
}

}  // namespace zorbel_test

// The macro declares the function, registers it, then repeats the declaration so that the braces
// after the macro become its body.
#define TEST_CASE(name)                                                        \
    static void name();                                                        \
    static ::zorbel_test::Registrar name##_registrar(#name, name);             \
    static void name()

#define CHECK(cond)                                                            \
    do {                                                                       \
        if (!(cond)) ::zorbel_test::fail(__FILE__, __LINE__, "CHECK(" #cond ")"); \
    } while (0)

// Each operand is evaluated once. std::to_string prints six decimals, so two values that differ
// slightly can look equal in the message.
#define CHECK_SAME(a, b)                                                       \
    do {                                                                       \
        double _a = (a), _b = (b);                                             \
        if (!::zorbel_test::same(_a, _b))                                      \
            ::zorbel_test::fail(__FILE__, __LINE__,                            \
                                std::string(#a " == " #b ": ") + std::to_string(_a) + " vs " + std::to_string(_b)); \
    } while (0)

#define CHECK_CLOSE(a, b, rel)                                                 \
    do {                                                                       \
        double _a = (a), _b = (b);                                             \
        if (!::zorbel_test::close(_a, _b, rel))                                \
            ::zorbel_test::fail(__FILE__, __LINE__,                            \
                                std::string(#a " ~ " #b ": ") + std::to_string(_a) + " vs " + std::to_string(_b)); \
    } while (0)

// Any thrown type counts, not only std::exception.
#define CHECK_THROWS(expr)                                                     \
    do {                                                                       \
        bool _threw = false;                                                   \
        try { (void)(expr); } catch (...) { _threw = true; }                   \
        if (!_threw) ::zorbel_test::fail(__FILE__, __LINE__, "expected a throw: " #expr); \
    } while (0)
