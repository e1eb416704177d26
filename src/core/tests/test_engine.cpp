/*
 * Unit tests for the engine routines. They cover traded-day masks read from strided volume
 * columns, and index lists built from those masks. They check placing a series onto the last
 * traded days of a column and gathering traded values after a shift. They also cover listing-day
 * masks, date text parsing, compacting category codes and scattering long-format values into a
 * column-major matrix. Several cases check that refused input throws before the output column is
 * touched.
 */
#include "core/engine.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "check.hpp"

using namespace zorbel::engine;

namespace {
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// std::vector<bool> packs its bits and has no contiguous bool array, so the mask is copied one
// value per char and that buffer is handed over as a bool pointer.
std::vector<std::int64_t> index_of(const std::vector<bool>& m) {
    std::vector<char> raw(m.begin(), m.end());
    std::vector<std::int64_t> idx;
    traded_day_index(reinterpret_cast<const bool*>(raw.data()), raw.size(), idx);
    return idx;
}
}  // namespace

TEST_CASE(mask_marks_volume_above_zero_only) {
    // NaN, 0 and negative volumes are untraded; +Inf counts as traded.
    const double vol[] = {100, 0, NaN, -5, Inf, 1e-9};
    bool mask[6];
    // Only 100, +Inf and 1e-9 are above zero, so the returned count is 3 and matches count_traded
    // on the same mask.
    CHECK(traded_day_mask(vol, 6, 1, mask) == 3);
    const bool want[] = {true, false, false, false, true, true};
    for (int i = 0; i < 6; ++i) CHECK(mask[i] == want[i]);
    CHECK(count_traded(mask, 6) == 3);
}

TEST_CASE(mask_reads_a_strided_integer_column) {
    // Column 1 of a row-major 4x3 integer matrix.
    const std::int64_t m[] = {1, 0, 9, 1, 7, 9, 1, 0, 9, 1, 3, 9};
    bool mask[4];
    // Starting at m + 1 with stride 3 reads 0, 7, 0, 3: traded on rows 1 and 3 only.
    CHECK(traded_day_mask(m + 1, 4, 3, mask) == 2);
    CHECK(!mask[0] && mask[1] && !mask[2] && mask[3]);
}

TEST_CASE(traded_index_is_ascending_positions) {
    auto idx = index_of({false, true, true, false, true});
    CHECK(idx.size() == 3);
    CHECK(idx[0] == 1 && idx[1] == 2 && idx[2] == 4);
    CHECK(index_of({false, false}).empty());
}

TEST_CASE(series_fills_the_last_traded_days) {
    // Days 0..5, traded on 1, 2, 4, 5; a series of 3 values (shift 1) lands on 2, 4, 5.
    std::vector<double> col(6, NaN);
    const std::int64_t idx[] = {1, 2, 4, 5};
    const double s[] = {10, NaN, Inf};
    // Three values go onto the last three of the four traded positions (2, 4, 5), so traded day 1
    // keeps its NaN, and a NaN or Inf value is written as given.
    place_series(col.data(), col.size(), idx, 4, s, 3, 1);
    const double want[] = {NaN, NaN, 10, NaN, NaN, Inf};
    for (int i = 0; i < 6; ++i) CHECK_SAME(col[i], want[i]);
}

TEST_CASE(full_length_series_and_strided_input) {
    std::vector<double> col(4, NaN);
    const std::int64_t idx[] = {0, 3};
    const float s[] = {1.5f, -1.f, 2.5f, -1.f};  // every second element
    // A stride of 2 reads s[0] and s[2], which are 1.5 and 2.5; they land on positions 0 and 3,
    // and position 1 is left alone.
    place_series(col.data(), col.size(), idx, 2, s, 2, 2);
    CHECK_SAME(col[0], 1.5);
    CHECK_SAME(col[1], NaN);
    CHECK_SAME(col[3], 2.5);
}

TEST_CASE(empty_series_leaves_the_column) {
    std::vector<double> col(3, NaN);
    const std::int64_t idx[] = {0, 1, 2};
    place_series(col.data(), col.size(), idx, 3, static_cast<const double*>(nullptr), 0, 1);
    for (double v : col) CHECK_SAME(v, NaN);
    // A stock without traded days takes an empty series too.
    place_series(col.data(), col.size(), idx, 0, static_cast<const double*>(nullptr), 0, 1);
    for (double v : col) CHECK_SAME(v, NaN);
}

TEST_CASE(series_longer_than_traded_days_throws_and_writes_nothing) {
    std::vector<double> col(5, NaN);
    const std::int64_t idx[] = {1, 3};
    const double s[] = {1, 2, 3};
    bool threw = false;
    try {
        place_series(col.data(), col.size(), idx, 2, s, 3, 1);
    } catch (const SeriesPlacementError& e) {
        // The exact message is compared, so rewording the error breaks this case.
        threw = std::string(e.what()) == "evaluated to 3 values for 2 traded days";
    }
    CHECK(threw);
    for (double v : col) CHECK_SAME(v, NaN);
}

TEST_CASE(series_of_other_dimensions_is_refused) {
    CHECK_THROWS(check_series(2, 1, 5));
    CHECK_THROWS(check_series(0, 0, 5));
    check_series(1, 5, 5);
    check_series(1, 0, 0);
}

TEST_CASE(traded_positions_outside_the_column_throw_before_writing) {
    std::vector<double> col(3, NaN);
    const double s[] = {1, 2};
    const std::int64_t past_end[] = {1, 3};
    CHECK_THROWS(place_series(col.data(), col.size(), past_end, 2, s, 2, 1));
    const std::int64_t negative[] = {-1, 0};
    CHECK_THROWS(place_series(col.data(), col.size(), negative, 2, s, 2, 1));
    for (double v : col) CHECK_SAME(v, NaN);
    double out[2];
    // gather_traded refuses the position 3 past a two-row column just as place_series does.
    CHECK_THROWS(gather_traded(s, 2, 1, past_end, 2, 0, out));
}

TEST_CASE(number_fills_every_day) {
    std::vector<double> col(4, NaN);
    fill_column(col.data(), col.size(), 2.5);
    for (double v : col) CHECK_SAME(v, 2.5);
}

TEST_CASE(gather_reads_traded_days_after_the_shift) {
    // Column 0 of a row-major 5x2 matrix; traded on 0, 2, 3, 4; shift 1.
    const double m[] = {1, 0, 2, 0, 3, 0, NaN, 0, 5, 0};
    const std::int64_t idx[] = {0, 2, 3, 4};
    double out[4];
    // Shift 1 skips traded row 0 and reads column 0 at rows 2, 3 and 4 (stride 2): 3, NaN and 5,
    // giving a count of 3.
    CHECK(gather_traded(m, 5, 2, idx, 4, 1, out) == 3);
    CHECK_SAME(out[0], 3);
    CHECK_SAME(out[1], NaN);
    CHECK_SAME(out[2], 5);
    // A shift at or above the traded days gives nothing.
    CHECK(gather_traded(m, 5, 2, idx, 4, 4, out) == 0);
    CHECK(gather_traded(m, 5, 2, idx, 4, 9, out) == 0);
}

TEST_CASE(listing_mask_includes_listing_day_and_excludes_delisting_day) {
    const std::int64_t days[] = {20200102, 20200103, 20200106, 20200107};
    bool m[4];
    // The range is half-open: the listing day 20200103 is in, and the delisting day 20200107 is
    // out.
    listed_day_mask(days, 4, 20200103, 20200107, m);
    CHECK(!m[0] && m[1] && m[2] && !m[3]);
    listed_day_mask(days, 4, 20200103, not_delisted, m);
    CHECK(!m[0] && m[1] && m[2] && m[3]);
    listed_day_mask(days, 4, 20300101, not_delisted, m);  // listing in the future: never in
    CHECK(!m[0] && !m[1] && !m[2] && !m[3]);
}

TEST_CASE(date_text_parsing) {
    CHECK(date_text_to_int("2020-01-02") == 20200102);
    CHECK(date_text_to_int("20200102") == 20200102);
    // The digits are not checked as a calendar date; only the layout is checked, so any other
    // layout gives -1.
    CHECK(date_text_to_int("0000-00-00") == 0);
    CHECK(date_text_to_int("2020-1-2") == -1);
    CHECK(date_text_to_int("2020/01/02") == -1);
    CHECK(date_text_to_int("") == -1);
    CHECK(date_text_to_int("nan") == -1);
}

TEST_CASE(observed_codes_keep_level_order_and_drop_unused) {
    const std::int64_t codes[] = {3, 0, 3, 1};
    std::int64_t out[4];
    std::vector<std::int64_t> kept;
    // The used levels 0, 1 and 3 are kept in ascending order, and each code is remapped to its
    // place among them: 3 becomes 2, 0 stays 0 and 1 stays 1.
    CHECK(observed_codes(codes, 4, 5, out, kept));
    CHECK(kept.size() == 3 && kept[0] == 0 && kept[1] == 1 && kept[2] == 3);
    CHECK(out[0] == 2 && out[1] == 0 && out[2] == 2 && out[3] == 1);
    const std::int64_t missing[] = {0, -1};
    // A negative code, or one at or above the level count of 5, makes the call return false.
    CHECK(!observed_codes(missing, 2, 5, out, kept));
    const std::int64_t beyond[] = {0, 5};
    CHECK(!observed_codes(beyond, 2, 5, out, kept));
}

TEST_CASE(scatter_long_fills_cells_and_refuses_duplicates) {
    // 3 days x 2 stocks, column-major; fill 0 stays where no value lands.
    std::vector<double> m(6, 0.0);
    const std::int64_t row[] = {0, 2, 1};
    const std::int64_t col[] = {0, 0, 1};
    const double v[] = {1.5, NaN, 7};
    // Column-major with 3 rows puts (row, col) at col * 3 + row: (0,0) goes to 0, (2,0) to 2 and
    // (1,1) to 4; a NaN value is written too.
    scatter_long(row, col, v, 3, 3, 2, m.data());
    CHECK_SAME(m[0], 1.5);
    CHECK_SAME(m[1], 0);
    CHECK_SAME(m[2], NaN);
    CHECK_SAME(m[4], 7);
    const std::int64_t dup_row[] = {1, 1};
    const std::int64_t dup_col[] = {0, 0};
    // Two values aimed at the same cell throw, as does row 3 in a three-row matrix.
    CHECK_THROWS(scatter_long(dup_row, dup_col, v, 2, 3, 2, m.data()));
    const std::int64_t far_row[] = {3};
    CHECK_THROWS(scatter_long(far_row, col, v, 1, 3, 2, m.data()));
}

int main() { return zorbel_test::run_all("engine"); }
