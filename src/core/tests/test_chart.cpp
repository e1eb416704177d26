#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/chart.hpp"
#include "core/tests/check.hpp"

using zorbel::StridedView;
namespace chart = zorbel::chart;

static const double NaN = std::numeric_limits<double>::quiet_NaN();
static const double Inf = std::numeric_limits<double>::infinity();

static StridedView<double> view(const std::vector<double>& v) {
    return StridedView<double>(v.data(), static_cast<std::int64_t>(v.size()));
}

// --- quantiles ----------------------------------------------------------------------------------

// Expected values are np.quantile's (linear method) on the same values, printed with repr.
TEST_CASE(quantiles_match_numpy_bits) {
    const std::vector<double> values = {0.1, 0.7, 0.30000000000000004, 1e-17, 2.5, -3.3, 0.2};
    struct Row { double q, want; };
    const std::vector<Row> rows = {
        {0.25, 0.05000000000000001}, {0.5, 0.2}, {0.75, 0.5}, {0.6, 0.26}, {0.9, 1.4200000000000006},
    };
    for (const auto& r : rows) {
        std::vector<double> v = values;
        double got;
        chart::quantiles_of(v, {r.q}, &got);
        CHECK_SAME(got, r.want);
    }
    std::vector<double> v = values;
    double three[3];
    chart::quantiles_of(v, {0.25, 0.5, 0.75}, three);  // several at once: same answers
    CHECK_SAME(three[0], 0.05000000000000001);
    CHECK_SAME(three[1], 0.2);
    CHECK_SAME(three[2], 0.5);
}

TEST_CASE(quantiles_of_few_values) {
    std::vector<double> one = {4.0}, none = {};
    double q[3];
    chart::quantiles_of(one, {0.25, 0.5, 0.75}, q);
    CHECK_SAME(q[0], 4.0);
    CHECK_SAME(q[2], 4.0);
    chart::quantiles_of(none, {0.25, 0.5, 0.75}, q);
    CHECK_SAME(q[1], NaN);
    std::vector<double> four = {4, 1, 3, 2};
    chart::quantiles_of(four, {0.25, 0.5, 0.75}, q);
    CHECK_SAME(q[0], 1.75);
    CHECK_SAME(q[1], 2.5);
    CHECK_SAME(q[2], 3.25);
}

// --- box plot -----------------------------------------------------------------------------------

TEST_CASE(box_plot_fences_and_outliers) {
    // Row 0: quartiles 2, 3, 4, iqr 2, fences 7 and -1: 10 is above, -2.5 below; 7 and -1 lie
    // exactly on the fences and are no outliers.
    // Row 1: all missing. Row 2: one value, no spread, no outlier.
    const std::vector<std::vector<double>> rows = {
        {7, 2, NaN, 3, 4, 2, 3, 4, -2.5, 3, -1, 4, 2, 10},
        {NaN, NaN},
        {5, NaN},
    };
    auto box = chart::box_plot(3, [&](std::int64_t i) { return view(rows[i]); });
    CHECK(box.rows.size() == 3);
    CHECK_SAME(box.rows[0].q1, 2.0);
    CHECK_SAME(box.rows[0].q2, 3.0);
    CHECK_SAME(box.rows[0].q3, 4.0);
    CHECK_SAME(box.rows[0].upper, 7.0);
    CHECK_SAME(box.rows[0].lower, -1.0);
    CHECK_SAME(box.rows[1].q2, NaN);
    CHECK_SAME(box.rows[1].upper, NaN);
    CHECK_SAME(box.rows[2].lower, 5.0);
    CHECK(box.outlier_value == (std::vector<double>{-2.5, 10}));  // column order
    CHECK(box.outlier_row == (std::vector<std::int64_t>{0, 0}));
}

TEST_CASE(box_plot_outliers_follow_dates_then_columns) {
    const std::vector<std::vector<double>> rows = {
        {0, 0, 0, 0, 9, 0, -9},
        {1, 1, 1, 1, 1},
        {5, 0, 0, 0, 0, -5},
    };
    auto box = chart::box_plot(3, [&](std::int64_t i) { return view(rows[i]); });
    const std::vector<std::int64_t> want_rows = {0, 0, 2, 2};
    const std::vector<double> want_values = {9, -9, 5, -5};
    CHECK(box.outlier_row == want_rows);
    CHECK(box.outlier_value == want_values);
}

// --- histogram ----------------------------------------------------------------------------------

TEST_CASE(histogram_matches_numpy_small_sample) {
    // np.histogram([0.1, 0.2, 0.2, 0.3, 0.9], bins="auto", density=True)
    auto h = chart::histogram_auto({0.9, 0.2, 0.1, 0.3, 0.2});
    const std::vector<double> edges = {0.1, 0.26, 0.42, 0.58, 0.74, 0.9};
    const std::vector<double> density = {3.75, 1.25, 0, 0, 1.25};
    CHECK(h.edges.size() == edges.size());
    CHECK(h.density.size() == density.size());
    for (std::size_t i = 0; i < edges.size() && i < h.edges.size(); ++i) CHECK_CLOSE(h.edges[i], edges[i], 1e-15);
    for (std::size_t i = 0; i < density.size() && i < h.density.size(); ++i) CHECK_CLOSE(h.density[i], density[i], 1e-12);
}

TEST_CASE(histogram_degenerate_inputs) {
    auto empty = chart::histogram_auto({});
    CHECK(empty.edges == (std::vector<double>{0.0, 1.0}));
    CHECK_SAME(empty.density[0], NaN);  // 0 / 1 / 0, as numpy
    auto same = chart::histogram_auto({2.0, 2.0});
    CHECK(same.edges == (std::vector<double>{1.5, 2.5}));
    CHECK_SAME(same.density[0], 1.0);
    CHECK_THROWS(chart::histogram_auto({1.0, Inf}));
    try {
        chart::histogram_auto({-Inf, 1.0});
        CHECK(false);
    } catch (const chart::NonFiniteRange& e) {
        CHECK_SAME(e.first, -Inf);
        CHECK_SAME(e.last, 1.0);
    }
}

TEST_CASE(histogram_mass_is_one_and_right_edge_belongs_to_last_bin) {
    std::vector<double> v;
    for (int i = 0; i < 200; ++i) v.push_back(std::sin(i * 0.37) * 0.1 + (i % 7) * 0.003);
    v.push_back(0.5);  // the maximum sits exactly on the last edge
    auto h = chart::histogram_auto(v);
    double mass = 0;
    for (std::size_t i = 0; i < h.density.size(); ++i) mass += h.density[i] * (h.edges[i + 1] - h.edges[i]);
    CHECK_CLOSE(mass, 1.0, 1e-12);
    CHECK_SAME(h.edges.back(), 0.5);
    CHECK(h.density.back() > 0);
    for (std::size_t i = 0; i + 1 < h.edges.size(); ++i) CHECK(h.edges[i] < h.edges[i + 1]);
}

TEST_CASE(linspace_as_numpy) {
    auto y = chart::linspace(-0.1, 0.3, 5);
    CHECK(y.size() == 5);
    CHECK_SAME(y[0], -0.1);
    CHECK_SAME(y[4], 0.3);  // the end point is set, not accumulated
    CHECK_SAME(y[2], 2 * (0.4 / 4) + -0.1);
    CHECK(chart::linspace(2.0, 3.0, 1) == std::vector<double>{2.0});
    auto flat = chart::linspace(1.0, 1.0, 3);
    CHECK(flat == (std::vector<double>{1.0, 1.0, 1.0}));
    CHECK_SAME(chart::linspace(NaN, NaN, 3)[1], NaN);
}

TEST_CASE(normal_pdf_values) {
    CHECK_CLOSE(chart::normal_pdf(0.0, 0.0, 1.0), 0.3989422804014327, 1e-15);
    CHECK_CLOSE(chart::normal_pdf(0.03, 0.01, 0.02), 0.3989422804014327 / 0.02 * std::exp(-0.5), 1e-13);
    CHECK_SAME(chart::normal_pdf(0.1, 0.1, NaN), NaN);
}

// --- heat map -----------------------------------------------------------------------------------

TEST_CASE(monthly_means_order_gaps_and_missing) {
    // Input out of date order; 2019-10 sorts after 2019-02 (numbers, not text); 2020-03 holds only
    // NaN; the last entry is a missing date (NaN year) and belongs to no month.
    const std::vector<double> years = {2020, 2019, 2019, 2019, 2020, 2019, NaN};
    const std::vector<double> months = {1, 10, 2, 2, 3, 10, NaN};
    const std::vector<double> values = {0.5, 0.1, 0.2, NaN, NaN, 0.3, 9.0};
    auto m = chart::monthly_means(view(years), view(months), view(values));
    CHECK(m.year == (std::vector<std::int64_t>{2019, 2019, 2020, 2020}));
    CHECK(m.month == (std::vector<std::int64_t>{2, 10, 1, 3}));
    CHECK_SAME(m.mean[0], 0.2);
    CHECK_CLOSE(m.mean[1], 0.2, 1e-15);
    CHECK_SAME(m.mean[2], 0.5);
    CHECK_SAME(m.mean[3], NaN);
    CHECK_THROWS(chart::monthly_means(view(years), view(months), view(std::vector<double>{1.0})));
}

TEST_CASE(monthly_means_compensated_like_pandas) {
    // A plain running sum loses both ones against 1e16; pandas' compensated group mean keeps them.
    const std::vector<double> years(4, 2021), months(4, 6);
    const std::vector<double> values = {1e16, 1, 1, -1e16};
    auto m = chart::monthly_means(view(years), view(months), view(values));
    CHECK_SAME(m.mean[0], 0.5);
    const std::vector<double> inf_values = {1, Inf, 2, 3};
    auto inf = chart::monthly_means(view(years), view(months), view(inf_values));
    CHECK_SAME(inf.mean[0], Inf);
}

// --- axes ---------------------------------------------------------------------------------------

TEST_CASE(date_bar_width_cases) {
    const double day_ms = 86400.0 * 1000;
    CHECK_CLOSE(chart::date_bar_width(0.7, 4 * 86400.0, 5), 0.56 * day_ms, 1e-15);  // span / count, not gaps
    CHECK_CLOSE(chart::date_bar_width(0.8, 4 * 86400.0, 5), 0.64 * day_ms, 1e-15);
    // A single date has no span: it counts one day, so its bar is 0.7 of a day wide.
    CHECK_SAME(chart::date_bar_width(0.7, 0.0, 1), 0.7 * day_ms);
}

TEST_CASE(date_axis_range_cases) {
    const double day_ms = 86400.0 * 1000;
    const double first = 1.5e12;
    auto one = chart::date_axis_range(first, first);  // three days each side: the axis counts days
    CHECK_SAME(one.first, first - 3 * day_ms);
    CHECK_SAME(one.second, first + 3 * day_ms);
    auto span = chart::date_axis_range(first, first + 20 * day_ms);  // a twentieth each side
    CHECK_SAME(span.first, first - day_ms);
    CHECK_SAME(span.second, first + 21 * day_ms);
}

TEST_CASE(date_strips_cases) {
    const double day_ms = 86400.0 * 1000;
    const double first = 1.5e12;
    // Halfway between neighbours, the ends at the first and the last date: the strips meet and cover
    // the dates' span exactly, whatever the gaps (a weekend).
    const std::vector<double> dates = {first, first + day_ms, first + 4 * day_ms, first + 5 * day_ms};
    auto s = chart::date_strips(dates.data(), 4);
    const std::vector<double> from = {first, first + day_ms / 2, first + 2.5 * day_ms, first + 4.5 * day_ms};
    const std::vector<double> to = {first + day_ms / 2, first + 2.5 * day_ms, first + 4.5 * day_ms, first + 5 * day_ms};
    for (std::size_t i = 0; i < 4; ++i) {
        CHECK_SAME(s.from[i], from[i]);
        CHECK_SAME(s.to[i], to[i]);
    }
    auto one = chart::date_strips(dates.data(), 1);  // a single date: a day around it
    CHECK_SAME(one.from[0], first - day_ms / 2);
    CHECK_SAME(one.to[0], first + day_ms / 2);
    CHECK(chart::date_strips(dates.data(), 0).from.empty());
}

TEST_CASE(any_value_cases) {
    CHECK(!chart::any_value(view(std::vector<double>{})));
    CHECK(!chart::any_value(view(std::vector<double>{NaN, NaN})));
    CHECK(!chart::any_value(view(std::vector<double>{NaN, Inf, -Inf})));  // nothing bokeh can place
    CHECK(chart::any_value(view(std::vector<double>{NaN, 0.0})));
}

TEST_CASE(padded_range_cases) {
    struct Row { std::vector<double> v; double lo, hi; };
    const std::vector<Row> rows = {
        {{-0.02, 0.05, 0.01}, -0.022, 0.055},
        {{0.01, 0.05}, 0.0, 0.055},   // only gains: the range starts at 0
        {{-0.03, NaN, -0.01}, -0.033, 0.0},
        {{NaN, NaN}, 0.0, 0.0},       // nothing to show: 0 to 0
        {{}, 0.0, 0.0},
    };
    for (const auto& r : rows) {
        auto got = chart::padded_range(view(r.v));
        CHECK_CLOSE(got.first, r.lo, 1e-15);
        CHECK_CLOSE(got.second, r.hi, 1e-15);
    }
}

// --- versions -----------------------------------------------------------------------------------

TEST_CASE(release_comparison) {
    struct Row { const char* text; bool at_least; };
    const std::vector<Row> rows = {
        {"0.12.10", true}, {"0.12.9", false},  // 10 above 9: numbers, not text
        {"0.12", false}, {"0.13", true}, {"3.9.2", true}, {"1.0.0rc1", true},
        {"0.12.10.dev3+g1", true}, {"0.9.99", false}, {"12", true},
    };
    for (const auto& r : rows) CHECK(chart::release_at_least(r.text, {0, 12, 10}) == r.at_least);
    CHECK_THROWS(chart::release_at_least("dev", {0, 12, 10}));
    CHECK_THROWS(chart::release_at_least("", {0, 12, 10}));
    CHECK(chart::release_numbers("3.10.0rc1") == (std::vector<long>{3, 10, 0}));
}

int main() { return zorbel_test::run_all("chart"); }
