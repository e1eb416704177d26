// The harness itself: NaN-aware comparisons the kernel tests rely on.
#include "core/tests/check.hpp"

#include <limits>

// same must match NaN to NaN but not to a number; close must accept a gap of 1e-13 at 1e-12,
// reject 1e-9, and match equal infinities.
TEST_CASE(nan_compares_equal_to_nan_only) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    CHECK(zorbel_test::same(nan, nan));
    CHECK(!zorbel_test::same(nan, 0.0));
    CHECK(zorbel_test::close(1.0, 1.0 + 1e-13, 1e-12));
    CHECK(!zorbel_test::close(1.0, 1.0 + 1e-9, 1e-12));
    CHECK(zorbel_test::close(std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(), 1e-12));
}

int main() { return zorbel_test::run_all("check"); }
