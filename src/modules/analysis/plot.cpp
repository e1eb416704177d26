// zorbel.analysis.plot: the bokeh charts of a factor analysis.
//
// Twelve chart builders, each a module function that takes pandas objects and returns one new
// bokeh figure (never shown or saved here), and what they share: the figure factory `_figure`
// (which adds the sizing keyword that the installed bokeh understands), the tool list `TOOLS`,
// `_ensure_column` (a frame ready to become a ColumnDataSource) and the common style (background
// "#EFE8E2", white grid lines, a "12pt" title, the legend at the top left).
//
// How the builders are written:
// - bokeh and pandas are driven through their Python API; the numbers that are more than one
//   pandas call (quartiles and fences of the box plot, the automatic histogram and its normal
//   curve, the monthly IC means of the heat map, bar widths and padded ranges) come from the C++
//   core (core/chart.hpp).
// - Module globals (`_figure`, `TOOLS`, `wexmoor`, the bokeh models, the palettes) are looked up
//   when a builder runs, as a function body reads its globals.
// - Titles, legend labels, industry names and stock symbols reach bokeh as plain text
//   properties.  Hover values are HTML templates in bokeh, so a data column is referenced there by
//   a field reference that cannot carry markup (`field_ref`).
// - Hover numbers are formatted by bokeh's default number formatter, numeral.js, whose patterns
//   spell the decimals out: "{0.0000}" shows four.  A printf-like "{0.4f}" is no numeral pattern
//   and comes out with two decimals.
// - bokeh takes its axis ranges from the values drawn.  Where there are none (an empty table, all
//   NaN) it finds no range, draws no axes and logs "could not set initial ranges"; a single date
//   gives a date axis a millisecond wide.  Such charts get fixed ranges (`fit_date_chart`,
//   `say_no_data`): a single date sits in a six-day axis with a bar of a day's share and marked
//   line points; a chart without a value to draw says "无数据" in the middle of its frame.
#include "common/pyclass.hpp"
#include "core/chart.hpp"

#include <pybind11/numpy.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace zorbel {
namespace {

using O = py::object;
using namespace pybind11::literals;
namespace chart = zorbel::chart;

py::handle g_globals;  // the module's __dict__

// The sizing keyword picked at import from the installed bokeh release.
const char* g_sizing_key = "sizing_mode";
py::handle g_sizing_value;

const char* const kFourDecimals = "{0.0000}";  // numeral.js: four decimals

// A module global, looked up at call time; NameError when it is missing.
O global(const char* name) { return module_global(g_globals, name); }

O borrow(py::handle h) { return py::reinterpret_borrow<O>(h); }

O nan_value() { return py::float_(chart::kNaN); }

// A pandas object's values as float64 numpy data, missing values as NaN.
py::array_t<double> floats(O pandas_obj) {
    return pandas_obj.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = nan_value());
}

StridedView<double> view_of(const py::array_t<double>& a) {
    return StridedView<double>(a.data(), static_cast<std::int64_t>(a.shape(0)),
                               static_cast<std::int64_t>(a.strides(0)));
}

py::array_t<double> to_array(const std::vector<double>& v) {
    return py::array_t<double>(static_cast<py::ssize_t>(v.size()), v.data());
}

// ---------------------------------------------------------------- the common chart style

// `_figure(width=600, height=300, title=title, **more)`.
O new_figure(O title, py::dict more = py::dict()) {
    py::dict kw;
    kw["width"] = 600;
    kw["height"] = 300;
    kw["title"] = title;
    for (auto item : more) kw[item.first] = item.second;
    return global("_figure")(**kw);
}

// The hover tool that TOOLS created and its tooltips, led (when a date column is given) by the row
// "日期" showing that column's date as YYYY-MM-DD through bokeh's datetime formatter.
void set_hover(O fig, const char* date_column, py::list tips) {
    O hover = fig.attr("select_one")(global("HoverTool"));
    if (date_column) {
        const std::string field = std::string("@") + date_column;
        py::dict formatters;
        formatters[py::str(field)] = "datetime";
        hover.attr("formatters") = formatters;
        tips.insert(0, py::make_tuple(py::str("日期"), py::str(field + "{%Y-%m-%d}")));
    }
    hover.attr("tooltips") = tips;
}

// "@column{0.0000}": the value of a plain-word column with four decimals.
std::string four_decimals(const char* column) { return std::string("@") + column + kFourDecimals; }

void tooltip(py::list& tips, O label, O field) { tips.append(py::make_tuple(label, field)); }
void tooltip(py::list& tips, const char* label, const std::string& field) {
    tooltip(tips, py::str(label), py::str(field));
}

// Fixed tooltips: (label, field) pairs in order.
py::list tooltips(std::initializer_list<std::pair<const char*, std::string>> pairs) {
    py::list tips;
    for (const auto& p : pairs) tooltip(tips, p.first, p.second);
    return tips;
}

// The most entries a legend column holds.  A legend stands inside the plot frame, which bokeh does
// not enlarge for it: entries below the frame are cut.  Eight (201 px with bokeh's spacing) fit the
// smallest frame a report gives a chart with a legend, 231 px tall beside the industry chart's
// upright labels in a grid; a longer legend is laid out in as many columns as it needs.
constexpr std::size_t kLegendRows = 8;

// The common finishing: background "#EFE8E2", white y grid lines (and x grid lines with
// `white_x_grid`), the legend at the top left over a see-through background (charts with legend
// entries) and the 12pt title.  The settings are independent of one another, so one order serves
// every chart.
enum class Legend { none, styled };
void finish(O fig, bool white_x_grid, Legend legend) {
    fig.attr("background_fill_color") = "#EFE8E2";
    if (white_x_grid) fig.attr("xgrid").attr("grid_line_color") = "white";
    fig.attr("ygrid").attr("grid_line_color") = "white";
    if (legend == Legend::styled && py::len(fig.attr("legend")) > 0) {  // a table without rows has no legend
        O box = fig.attr("legend");
        box.attr("location") = "top_left";
        box.attr("background_fill_alpha") = 0.4;
        const std::size_t entries = py::len(box.attr("items"));
        if (entries > kLegendRows) box.attr("ncols") = (entries + kLegendRows - 1) / kLegendRows;
    }
    fig.attr("title").attr("text_font_size") = "12pt";
}

void date_axis(O fig) { fig.attr("xaxis").attr("formatter") = global("DatetimeTickFormatter")("months"_a = "%Y-%m"); }

// A date chart with the common tools: `_figure(..., tools=TOOLS, x_axis_type="datetime")` and the
// month formatter on its x axis.
O date_chart(O title, py::dict more = py::dict()) {
    more["tools"] = global("TOOLS");
    more["x_axis_type"] = "datetime";
    O fig = new_figure(title, more);
    date_axis(fig);
    return fig;
}

// The last steps of a chart with the common tools: the hover's tooltips (after the date of
// `date_column` when given), then the finishing.
O finished(O fig, const char* date_column, py::list tips, bool white_x_grid, Legend legend) {
    set_hover(fig, date_column, tips);
    finish(fig, white_x_grid, legend);
    return fig;
}

// "@label{fmt}": a hover field naming the data column `label`.  bokeh parses the template as HTML
// and substitutes only the field reference, so a label that is not a plain word is written in
// braces (the whole reference is then replaced by the escaped value), and a label with braces,
// which no reference can name, is escaped so that it shows as text.
O field_ref(O label, const char* fmt) {
    py::str s = py::str(label);
    const bool word = s.attr("replace")("_", "").attr("isalnum")().cast<bool>();
    std::string body = s.cast<std::string>();
    if (!word) {
        if (body.find('{') == std::string::npos && body.find('}') == std::string::npos)
            body = "{" + body + "}";
        else
            body = py::module_::import("html").attr("escape")(s).cast<std::string>();
    }
    return py::str("@" + body + fmt);
}

// The width of bars at the dates of `index`: f x (last - first) x 1000 / count, in milliseconds
// (a single date: f of a day).  Reading the first date of an empty index raises pandas' IndexError.
double bar_width(O index, double factor) {
    O first = index[py::int_(0)];
    O last = index[py::int_(-1)];
    const double seconds = (last - first).attr("total_seconds")().cast<double>();
    return chart::date_bar_width(factor, seconds, static_cast<std::int64_t>(py::len(index)));
}

// ---------------------------------------------------------------- charts with little to draw

O bokeh_model(const char* name) { return import_from("bokeh.models", name); }

// Whether an array of any shape (float64 or made so) holds a value that can be drawn.
bool any_value(O values) {
    auto flat = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values);
    if (!flat) throw py::error_already_set();
    return chart::any_value(StridedView<double>(flat.data(), static_cast<std::int64_t>(flat.size()), sizeof(double)));
}

// A date as bokeh's datetime unit, milliseconds since the epoch.
double epoch_ms(O date) { return global("pd").attr("Timestamp")(date).attr("value").cast<double>() / 1e6; }

// The x range of a date chart over `dates` (at least one), for a chart whose data give bokeh none.
O date_axis_range(O dates) {
    const auto r = chart::date_axis_range(epoch_ms(dates[py::int_(0)]), epoch_ms(dates[py::int_(-1)]));
    return global("Range1d")(r.first, r.second);
}

bool single_date(O dates) { return py::len(dates) > 0 && epoch_ms(dates[py::int_(0)]) == epoch_ms(dates[py::int_(-1)]); }

// An axis with nothing to measure: no ticks (and so no grid lines), rather than made-up numbers.
void no_ticks(O axes) { axes.attr("ticker") = bokeh_model("FixedTicker")("ticks"_a = py::list()); }

// The middle of a range set by the chart: of a Range1d its start and end, of a categorical range
// the middle of its factors (bokeh reads a number on a categorical axis as a place among them).
O middle_of(O range) {
    if (py::hasattr(range, "factors")) return py::float_(static_cast<double>(py::len(range.attr("factors"))) / 2);
    return (O(range.attr("start")) + O(range.attr("end"))) / py::float_(2.0);
}

// A chart without a value to draw: "无数据" in the middle of its frame.  An x range bokeh would have
// to find in the data is replaced by `x_range` when given (where the chart would have drawn: its
// dates, lags), otherwise, like such a y range, by 0 to 1 without ticks.
void say_no_data(O fig, O x_range = py::none()) {
    O data_range = bokeh_model("DataRange1d");
    O Range1d = global("Range1d");
    if (!x_range.is_none()) {
        fig.attr("x_range") = x_range;
    } else if (py::isinstance(fig.attr("x_range"), data_range)) {
        fig.attr("x_range") = Range1d(0, 1);
        no_ticks(fig.attr("xaxis"));
    }
    // A y range bokeh would have to find, or one without a span (the spread chart's 0 to 0, which
    // leaves the frame without axes), and the chart's further y ranges alike.
    auto unset = [&](O range) {
        if (py::isinstance(range, data_range)) return true;
        return py::isinstance(range, Range1d) && O(range.attr("start")).equal(range.attr("end"));
    };
    bool y_unset = unset(fig.attr("y_range"));
    if (y_unset) fig.attr("y_range") = Range1d(0, 1);
    for (auto item : fig.attr("extra_y_ranges").cast<py::dict>()) {
        if (!unset(borrow(item.second))) continue;
        item.second.attr("start") = 0;
        item.second.attr("end") = 1;
        y_unset = true;
    }
    if (y_unset) no_ticks(fig.attr("yaxis"));
    fig.attr("add_layout")(bokeh_model("Label")(
        "x"_a = middle_of(fig.attr("x_range")), "y"_a = middle_of(fig.attr("y_range")), "text"_a = "无数据",
        "text_align"_a = "center", "text_baseline"_a = "middle", "text_color"_a = "#888888",
        "text_font_size"_a = "14pt"));
}

// The x range of a date chart over `dates` when bokeh cannot take it from the data: a single date,
// or no value drawn (which the chart then says).
void fit_date_chart(O fig, O dates, bool drawn) {
    if (!drawn)
        say_no_data(fig, py::len(dates) > 0 ? date_axis_range(dates) : O(py::none()));
    else if (single_date(dates))
        fig.attr("x_range") = date_axis_range(dates);
}

// A bar chart over numbered places (lags) without a value to draw: the places keep theirs on the
// axis, with a step of room at each end (no place: the axis of any chart without data).
void say_no_bars(O fig, O places) {
    O x_range = py::none();
    if (py::len(places) > 0) {
        O builtins = py::module_::import("builtins");
        x_range = global("Range1d")(builtins.attr("min")(places) - py::int_(1),
                                    builtins.attr("max")(places) + py::int_(1));
    }
    say_no_data(fig, x_range);
}

// A line's point marked, for a line of a single date, which draws nothing.
template <class... Extra>
void mark_point(O fig, const char* x, O y, O colour, O source, Extra&&... extra) {
    fig.attr("scatter")("x"_a = x, "y"_a = y, "marker"_a = "circle", "size"_a = 7, "color"_a = colour,
                        "source"_a = source, std::forward<Extra>(extra)...);
}

// "分组{}" with the row's position counted from 1.
O group_label(std::size_t position) { return py::str("分组" + std::to_string(position + 1)); }

// ---------------------------------------------------------------- _figure and _ensure_column

O figure_factory(py::args args, py::kwargs kwargs) {
    if (kwargs.contains(g_sizing_key)) {
        PyErr_Format(PyExc_TypeError, "figure() got multiple values for keyword argument '%s'", g_sizing_key);
        throw py::error_already_set();
    }
    py::dict kw;
    kw[g_sizing_key] = g_sizing_value;
    for (auto item : kwargs) kw[item.first] = item.second;
    return global("figure")(*args, **kw);
}

Signature ensure_column_sig{"_ensure_column", {"df"}};
O ensure_column_impl(const py::handle* a) {
    O df = borrow(a[0]);
    O pd = global("pd");
    if (py::isinstance(df.attr("columns"), pd.attr("CategoricalIndex"))) {
        O columns = df.attr("columns");
        df = df.attr("copy")();
        df.attr("columns") = py::list(columns);
    }
    // A renamed copy of the index, not a rename of the index object: a transposed table shares
    // that object with its source's columns, whose name must not change.
    df.attr("index") = df.attr("index").attr("rename")("index");
    return df;
}

O ensure_column(O df) { return global("_ensure_column")(df); }

// The ColumnDataSource of `_ensure_column(df)`: the row labels as the column "index", one column
// per column label (as text).  Built from the columns themselves, the result bokeh makes of the
// frame, without its in-place reset_index, which pandas 3 warns about on every chart.
O frame_source(O df) {
    O frame = ensure_column(df);
    py::dict data;
    data["index"] = frame.attr("index").attr("to_numpy")();
    for (py::handle item : frame.attr("items")()) {
        auto pair = item.cast<py::tuple>();
        data[py::str(pair[0])] = pair[1].attr("to_numpy")();
    }
    return global("ColumnDataSource")(data);
}

// ---------------------------------------------------------------- quantile charts

// A name for a new column of `source`: `name`, or with underscores before it while the source has
// a column of that name (a table's rows may be labelled anything).
py::str free_column(O source, std::string name) {
    O data = source.attr("data");
    while (data.contains(py::str(name))) name = "_" + name;
    return py::str(name);
}

// The hover of a chart of lines over dates: one tooltip per date, listing every line.  bokeh's hover
// answers each line the pointer touches, so lines lying close together (group turnovers) stacked a
// tooltip per line, of up to two dates each.  Instead the hover answers invisible strips, one per
// date, from halfway to the date before to halfway to the next (`chart::date_strips`, within the
// dates' span, so that the axis is not widened), drawn from the lines' own source; where two strips
// meet, one tooltip is shown.
void hover_by_date(O fig, O dates, O source) {
    const py::ssize_t n = py::len(dates);
    if (n == 0) return;
    auto ns = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
        global("pd").attr("DatetimeIndex")(dates).attr("as_unit")("ns").attr("asi8"));
    if (!ns) throw py::error_already_set();
    std::vector<double> ms(static_cast<std::size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) ms[i] = static_cast<double>(ns.data()[i]) / 1e6;
    const chart::Strips strips = chart::date_strips(ms.data(), n);
    py::str from = free_column(source, "strip_from");
    O data = source.attr("data");
    data[from] = to_array(strips.from);
    py::str to = free_column(source, "strip_to");
    data[to] = to_array(strips.to);
    O strip = fig.attr("vstrip")("x0"_a = from, "x1"_a = to, "source"_a = source, "fill_alpha"_a = 0,
                                 "line_alpha"_a = 0);
    O hover = fig.attr("select_one")(global("HoverTool"));
    py::list covered;
    covered.append(strip);
    hover.attr("renderers") = covered;
    if (py::hasattr(hover, "limit")) hover.attr("limit") = 1;  // where the installed bokeh has it
}

// One line per row of `table` (dates across), in row order, coloured by `colour_of(i)`; returns
// the rows' tooltips (`finished` puts the date's before them).  `legend_of(i, label)` and
// `tip_of(i, label, legend)` name each row in the legend and the hover, which shows one tooltip a
// date (`hover_by_date`).  Over a single date each line's point is marked.  Then the date axis is
// fitted (`fit_date_chart`).
template <class ColourOf, class LegendOf, class TipOf>
py::list row_lines(O fig, O table, O source, ColourOf&& colour_of, LegendOf&& legend_of, TipOf&& tip_of) {
    O dates = table.attr("columns");
    const bool one_date = single_date(dates);
    py::list tips;
    std::size_t i = 0;
    for (py::handle label_h : table.attr("index")) {
        O label = borrow(label_h);
        O legend = legend_of(i, label);
        O colour = colour_of(i);
        fig.attr("line")("x"_a = "index", "y"_a = label, "color"_a = colour, "line_width"_a = 2, "source"_a = source,
                         "legend_label"_a = legend);
        if (one_date) mark_point(fig, "index", label, colour, source, "legend_label"_a = legend);
        tooltip(tips, tip_of(i, label, legend), field_ref(label, kFourDecimals));
        ++i;
    }
    hover_by_date(fig, dates, source);
    fit_date_chart(fig, dates, any_value(floats(table)));
    return tips;
}

// The colour of group line i: the 20 colours of Category20_20, then those of Category20b_20 and
// Category20c_20, so that up to 60 lines (groups and the benchmark) have colours of their own;
// beyond that the groups' repeat.  The benchmark's line takes the colour after the last group's
// while there is one, else black, which is none of them.
struct GroupColours {
    py::list colours;
    GroupColours() {
        py::module_ palettes = py::module_::import("bokeh.palettes");
        for (py::handle c : global("Category20_20")) colours.append(c);
        for (const char* extra : {"Category20b_20", "Category20c_20"})
            for (py::handle c : palettes.attr(extra)) colours.append(c);
    }
    O operator()(std::size_t i) const { return colours[py::int_(i % py::len(colours))]; }
    O benchmark(std::size_t groups) const { return groups < py::len(colours) ? (*this)(groups) : O(py::str("black")); }
};

bool starts_with_q(O label) { return py::str(label).attr("startswith")("q").cast<bool>(); }

Signature quantile_factor_returns_sig{"quantile_factor_returns", {"cumulative_returns", "benchmark"}, 1};
O quantile_factor_returns_impl(const py::handle* a) {
    O returns = borrow(a[0]);
    O benchmark = borrow(a[1]);
    O fig = date_chart(py::str("分组累积收益分析"));
    returns.attr("index") = returns.attr("index").attr("astype")(py::module_::import("builtins").attr("str"));

    O table = returns;
    O display = py::none();
    if (!benchmark.is_none()) {
        O name = benchmark.attr("name");
        O instrument = global("wexmoor").attr("instruments")(name);
        if (py::hasattr(instrument, "symbol"))
            display = py::str(instrument.attr("symbol"));
        else
            display = py::str(name).attr("replace")(".", "_");
        // The benchmark joins as a last row "benchmark", aligned on the dates; the series passed
        // keeps its name and the frame passed keeps its rows.
        O row = benchmark.attr("to_frame")("benchmark").attr("T");
        table = global("pd").attr("concat")(py::make_tuple(returns, row), "sort"_a = false);
    }
    O source = frame_source(table.attr("T"));
    const GroupColours colours;
    const std::size_t groups = py::len(returns.attr("index"));
    py::list tips = row_lines(
        fig, table, source,
        [&](std::size_t i) { return i < groups ? colours(i) : colours.benchmark(groups); },
        [&](std::size_t i, O label) -> O {
            if (starts_with_q(label)) return group_label(i);
            // Without a benchmark a row that is no group names itself.
            O shown = display.is_none() ? py::str(label) : display;
            return py::str("基准（{}）").format(shown);
        },
        [&](std::size_t, O label, O legend) -> O { return starts_with_q(label) ? legend : py::str("基准"); });
    return finished(fig, "index", tips, true, Legend::styled);
}

Signature quantile_turnover_sig{"quantile_turnover", {"turnover"}};
O quantile_turnover_impl(const py::handle* a) {
    O turnover = borrow(a[0]);
    O fig = date_chart(py::str("分组换手率"));
    turnover.attr("index") = turnover.attr("index").attr("astype")(py::module_::import("builtins").attr("str"));
    O source = frame_source(turnover.attr("T"));
    py::list tips = row_lines(
        fig, turnover, source, GroupColours(), [](std::size_t i, O) { return group_label(i); },
        [](std::size_t, O, O legend) { return legend; });
    return finished(fig, "index", tips, true, Legend::styled);
}

Signature top_bottom_spread_returns_sig{"top_bottom_spread_returns", {"returns"}};
O top_bottom_spread_returns_impl(const py::handle* a) {
    O returns = borrow(a[0]);
    py::dict more;
    more["toolbar_location"] = "above";
    O fig = date_chart(py::str("高低分组收益分析"), more);

    O iloc = returns.attr("iloc");
    O diff = iloc[py::int_(0)] - iloc[py::int_(-1)];
    O cumulative = (diff + py::int_(1)).attr("cumprod")() - py::int_(1);
    py::array_t<double> diff_values = floats(diff);
    py::array_t<double> cumulative_values = floats(cumulative);
    const auto left = chart::padded_range(view_of(diff_values));
    const auto right = chart::padded_range(view_of(cumulative_values));

    py::dict data;
    data["date"] = diff.attr("index");
    data["diff"] = diff_values;
    data["cumulative"] = cumulative_values;
    O source = global("ColumnDataSource")(data);
    const double width = bar_width(diff.attr("index"), 0.7);
    O spectral = global("Spectral6");
    fig.attr("vbar")("x"_a = "date", "top"_a = "diff", "width"_a = width, "bottom"_a = 0,
                     "color"_a = spectral[py::int_(-1)], "alpha"_a = 0.7, "legend_label"_a = "高低分组收益差值",
                     "source"_a = source);
    O Range1d = global("Range1d");
    fig.attr("y_range") = Range1d(left.first, left.second);
    py::dict extra;
    extra["Cumulative Returns"] = Range1d(right.first, right.second);
    fig.attr("extra_y_ranges") = extra;
    fig.attr("add_layout")(global("LinearAxis")("y_range_name"_a = "Cumulative Returns"), "right");
    fig.attr("line")("x"_a = "date", "y"_a = "cumulative", "y_range_name"_a = "Cumulative Returns",
                     "legend_label"_a = "高低分组累积收益", "color"_a = "navy", "line_width"_a = 2, "source"_a = source);
    O dates = diff.attr("index");
    if (single_date(dates))
        mark_point(fig, "date", py::str("cumulative"), py::str("navy"), source,
                   "y_range_name"_a = "Cumulative Returns", "legend_label"_a = "高低分组累积收益");

    py::list tips =
        tooltips({{"高低分组收益差值", four_decimals("diff")}, {"高低分组累积收益", four_decimals("cumulative")}});
    finished(fig, "date", tips, true, Legend::styled);
    fit_date_chart(fig, dates, any_value(diff_values) || any_value(cumulative_values));
    return fig;
}

// ---------------------------------------------------------------- IC charts

Signature ic_series_sig{"ic_series", {"series"}};
O ic_series_impl(const py::handle* a) {
    O series = borrow(a[0]);
    O fig = date_chart(py::str("IC 变化图"));
    py::dict data;
    data["date"] = series.attr("index");
    data["value"] = floats(series);
    data["rolling"] = floats(series.attr("rolling")("window"_a = 12).attr("mean")());
    O source = global("ColumnDataSource")(data);
    const double width = bar_width(series.attr("index"), 0.8);
    fig.attr("vbar")("x"_a = "date", "top"_a = "value", "bottom"_a = 0, "width"_a = width, "legend_label"_a = "IC",
                     "source"_a = source);
    fig.attr("line")("x"_a = "date", "y"_a = "rolling", "legend_label"_a = "滚动IC(n=12)", "color"_a = "firebrick",
                     "line_width"_a = 2, "source"_a = source);
    py::list tips = tooltips({{"IC", four_decimals("value")}, {"滚动IC", four_decimals("rolling")}});
    finished(fig, "date", tips, true, Legend::styled);
    fit_date_chart(fig, series.attr("index"), any_value(data["value"]));
    return fig;
}

Signature ic_decay_sig{"ic_decay", {"decay"}};
O ic_decay_impl(const py::handle* a) {
    O decay = borrow(a[0]);
    py::dict more;
    more["tools"] = global("TOOLS");
    O fig = new_figure(py::str("IC衰减率"), more);
    py::dict data;
    data["period"] = global("np").attr("asarray")(O(decay.attr("index")) + py::int_(1));
    data["value"] = floats(decay);
    O source = global("ColumnDataSource")(data);
    fig.attr("vbar")("x"_a = "period", "top"_a = "value", "bottom"_a = 0, "width"_a = 0.5, "color"_a = "purple",
                     "source"_a = source);
    py::list tips = tooltips({{"滞后期数", "@period"}, {"衰减率", four_decimals("value")}});
    finished(fig, nullptr, tips, false, Legend::none);
    if (!any_value(data["value"])) say_no_bars(fig, data["period"]);
    return fig;
}

// One bar per industry on a categorical axis that keeps the input's order; the labels stand
// upright.  An industry without a value (NaN) would be an empty place, the look of a value of 0:
// "无数据" stands upright on its zero line instead.  Shared by the IC and the factor-value industry
// charts.
O industry_bars(O labels, py::array_t<double> values, O title, const char* value_label, bool white_x_grid) {
    py::dict data;
    data["industry"] = labels;
    data["value"] = values;
    O source = global("ColumnDataSource")(data);
    py::dict more;
    // No industry, no categories: bokeh draws no frame over an empty categorical range, so the
    // chart keeps a plain one, for the text that says there is nothing.
    if (py::len(labels) > 0) more["x_range"] = labels;
    more["tools"] = global("TOOLS");
    O fig = new_figure(title, more);
    O bars = fig.attr("vbar")("x"_a = "industry", "top"_a = "value", "color"_a = "firebrick", "width"_a = 0.4,
                              "alpha"_a = 0.7, "source"_a = source);
    O np = global("np");
    fig.attr("xaxis").attr("major_label_orientation") = O(np.attr("pi")) / py::int_(2);
    py::list tips = tooltips({{"申万一级", "@industry"}, {value_label, four_decimals("value")}});
    finished(fig, nullptr, tips, white_x_grid, Legend::none);
    if (!any_value(values)) {
        say_no_data(fig);  // the industries keep their places on the axis
        return fig;
    }
    py::list missing, zero, text;
    const auto v = view_of(values);
    for (std::int64_t i = 0; i < v.size(); ++i) {
        if (!std::isnan(v[i])) continue;
        missing.append(labels[py::int_(i)]);
        zero.append(0);
        text.append("无数据");
    }
    if (py::len(missing) > 0) {
        py::dict marks;
        marks["industry"] = missing;
        marks["y"] = zero;
        marks["text"] = text;
        fig.attr("text")("x"_a = "industry", "y"_a = "y", "text"_a = "text", "angle"_a = O(np.attr("pi")) / py::int_(2),
                         "text_align"_a = "center", "text_baseline"_a = "middle", "text_font_size"_a = "9pt",
                         "text_color"_a = "#888888", "source"_a = global("ColumnDataSource")(marks));
        // The hover answers the bars: the marks' source has no values to show.
        py::list covered;
        covered.append(bars);
        fig.attr("select_one")(global("HoverTool")).attr("renderers") = covered;
    }
    return fig;
}

Signature ic_industry_distribute_sig{"ic_industry_distribute", {"distribute", "title"}};
O ic_industry_distribute_impl(const py::handle* a) {
    O distribute = borrow(a[0]);
    return industry_bars(py::list(distribute.attr("index")), floats(distribute), borrow(a[1]), "IC", true);
}

Signature ic_histogram_sig{"ic_histogram", {"series"}};
O ic_histogram_impl(const py::handle* a) {
    O series = borrow(a[0]);
    O mu_obj = series.attr("mean")();
    O sigma_obj = series.attr("std")();
    const double mu = mu_obj.cast<double>();
    const double sigma = sigma_obj.cast<double>();

    py::array_t<double> all = floats(series);
    std::vector<double> values;
    const auto all_view = view_of(all);
    for (std::int64_t i = 0; i < all_view.size(); ++i)
        if (!std::isnan(all_view[i])) values.push_back(all_view[i]);
    double lo = chart::kNaN, hi = chart::kNaN;
    for (double v : values) {
        if (std::isnan(lo) || v < lo) lo = v;
        if (std::isnan(hi) || v > hi) hi = v;
    }
    chart::Histogram h;
    try {
        h = chart::histogram_auto(values);
    } catch (const chart::NonFiniteRange& e) {
        throw py::value_error(py::str("autodetected range of [{}, {}] is not finite").format(e.first, e.last));
    } catch (const chart::TooManyBins& e) {
        throw py::value_error("Too many bins for data range. Cannot create " + std::to_string(e.bins) +
                              " finite-sized bins.");
    }
    const std::vector<double> x = chart::linspace(lo - 0.05, hi + 0.05, 1000);
    std::vector<double> pdf(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) pdf[i] = chart::normal_pdf(x[i], mu, sigma);

    // Per bin: its edges rounded for the hover, and the fitted density at the bin's centre.
    const std::size_t bins = h.density.size();
    O round = py::module_::import("builtins").attr("round");
    py::list interval;
    std::vector<double> point(bins), left(bins), right(bins), bottom(bins, 0.0);
    for (std::size_t i = 0; i < bins; ++i) {
        left[i] = h.edges[i];
        right[i] = h.edges[i + 1];
        interval.append(py::make_tuple(round(left[i], 3), round(right[i], 3)));
        point[i] = chart::normal_pdf((left[i] + right[i]) / 2, mu, sigma);
    }
    py::dict data;
    data["interval"] = interval;
    data["point"] = to_array(point);
    data["hist"] = to_array(h.density);
    data["bottom"] = to_array(bottom);
    data["left"] = to_array(left);
    data["right"] = to_array(right);
    O source = global("ColumnDataSource")(data);
    py::dict curve;
    curve["x"] = to_array(x);
    curve["pdf"] = to_array(pdf);
    O source_ = global("ColumnDataSource")(curve);

    O fig = new_figure(py::str("IC频率分布图(mu={:.2f}, sigma={:.2f})").format(mu_obj, sigma_obj));
    O spectral = global("Spectral6");
    O bars = fig.attr("quad")("top"_a = "hist", "bottom"_a = "bottom", "left"_a = "left", "right"_a = "right",
                              "fill_color"_a = spectral[py::int_(-2)], "line_color"_a = "firebrick", "alpha"_a = 0.7,
                              "source"_a = source);
    fig.attr("line")("x"_a = "x", "y"_a = "pdf", "line_color"_a = "purple", "line_width"_a = 2, "alpha"_a = 0.7,
                     "source"_a = source_);
    if (mu == mu) {
        O mean_ic = global("Span")("location"_a = mu, "dimension"_a = "height", "line_color"_a = "white",
                                   "line_dash"_a = "dashed", "line_width"_a = 3);
        fig.attr("add_layout")(mean_ic);
    }
    // The tooltip names the bars' columns: over the curve, whose source has none of them, it would
    // show "???", so it answers the bars only.
    py::list tips = tooltips({{"IC", "(@interval)"}, {"PDF", "@point{0.000}"}, {"频率", four_decimals("hist")}});
    py::list hovered;
    hovered.append(bars);
    fig.attr("add_tools")(global("HoverTool")("tooltips"_a = tips, "renderers"_a = hovered));
    finish(fig, false, Legend::none);
    if (values.empty()) say_no_data(fig);
    return fig;
}

// ---------------------------------------------------------------- IC heat map

Signature ic_heatmap_sig{"ic_heatmap", {"series"}};
O ic_heatmap_impl(const py::handle* a) {
    O series = borrow(a[0]);
    O pd = global("pd");
    O index = series.attr("index");
    if (!py::isinstance(index, pd.attr("DatetimeIndex"))) {
        // Dates held as objects are dates; numbers are not (read as dates they would all fall on
        // the first day of 1970).
        O kind = pd.attr("api").attr("types").attr("infer_dtype")(index, "skipna"_a = true);
        const std::string k = kind.cast<std::string>();
        if (k != "datetime" && k != "datetime64" && k != "date")
            throw py::type_error(py::str("ic_heatmap: the IC series must be indexed by dates, got an index of {} values")
                                     .format(kind)
                                     .cast<std::string>());
        index = pd.attr("DatetimeIndex")(index);
    }
    O np = global("np");
    py::array_t<double> years = np.attr("asarray")(index.attr("year"), "dtype"_a = "float64");
    py::array_t<double> months = np.attr("asarray")(index.attr("month"), "dtype"_a = "float64");
    py::array_t<double> values = floats(series);
    const chart::MonthlyMeans m = chart::monthly_means(view_of(years), view_of(months), view_of(values));
    if (m.mean.empty()) throw py::index_error("index 0 is out of bounds for axis 0 with size 0");

    py::list year_text, month_text;
    for (std::size_t i = 0; i < m.mean.size(); ++i) {
        year_text.append(py::str(std::to_string(m.year[i])));
        month_text.append(py::str(std::to_string(m.month[i])));
    }
    py::dict data;
    data["year"] = year_text;
    data["month"] = month_text;
    data["ic"] = to_array(m.mean);
    O source = global("ColumnDataSource")(data);
    O colors = global("HEATMAP_COLORS");
    O mapper = global("LinearColorMapper")("palette"_a = colors);

    // Months in calendar order (as numbers), years as text: with four-digit years both agree.
    std::vector<std::int64_t> month_order(m.month), year_order(m.year);
    std::sort(month_order.begin(), month_order.end());
    month_order.erase(std::unique(month_order.begin(), month_order.end()), month_order.end());
    std::vector<std::string> year_texts;
    for (auto y : year_order) year_texts.push_back(std::to_string(y));
    std::sort(year_texts.begin(), year_texts.end());
    year_texts.erase(std::unique(year_texts.begin(), year_texts.end()), year_texts.end());
    py::list x_range, y_range;
    for (auto mo : month_order) x_range.append(py::str(std::to_string(mo)));
    for (const auto& y : year_texts) y_range.append(py::str(y));

    py::dict more;
    more["x_range"] = x_range;
    more["y_range"] = y_range;
    more["tools"] = global("TOOLS");
    more["toolbar_location"] = "above";
    more["x_axis_location"] = "below";
    O title = py::str("IC 热度图 ({}-{})").format(m.year.front(), m.year.back());
    O fig = new_figure(title, more);
    py::dict fill;
    fill["field"] = "ic";
    fill["transform"] = mapper;
    fig.attr("rect")("x"_a = "month", "y"_a = "year", "width"_a = 1, "height"_a = 1, "source"_a = source,
                     "fill_color"_a = fill, "line_color"_a = "white");
    // Tick labels print the IC itself: "%.2f" (a percent sign would call an IC of 0.05 "0.05%").
    O color_bar = global("ColorBar")(
        "color_mapper"_a = mapper, "ticker"_a = global("BasicTicker")("desired_num_ticks"_a = py::len(colors)),
        "formatter"_a = global("PrintfTickFormatter")("format"_a = "%.2f"), "label_standoff"_a = 6,
        "major_label_text_font_size"_a = "5pt", "border_line_color"_a = py::none(),
        "location"_a = py::make_tuple(0, 0));
    fig.attr("add_layout")(color_bar, "right");
    // "@year年" would name a column "year年" (bokeh's field names take any letter) and show "???":
    // the names go in braces.
    py::list tips = tooltips({{"日期", "@{year}年@{month}月"}, {"IC值", "@ic{0.00}"}});
    set_hover(fig, nullptr, tips);
    fig.attr("xaxis").attr("major_label_text_font_size") = "10pt";
    fig.attr("yaxis").attr("major_label_text_font_size") = "10pt";
    return fig;
}

// ---------------------------------------------------------------- factor value charts

Signature factor_distribute_sig{"factor_distribute", {"factors"}};
O factor_distribute_impl(const py::handle* a) {
    O factors = borrow(a[0]);
    py::array_t<double> values = floats(factors);
    if (values.ndim() != 2) throw py::value_error("factor_distribute: a date-by-stock frame expected");
    const auto* base = reinterpret_cast<const char*>(values.data());
    const std::int64_t cols = values.shape(1), row_stride = values.strides(0), col_stride = values.strides(1);
    const chart::BoxPlot box = chart::box_plot(values.shape(0), [&](std::int64_t i) {
        return StridedView<double>(base + i * row_stride, cols, col_stride);
    });
    O index = factors.attr("index");
    const double width = bar_width(index, 0.7);
    const double cap = width / 2;

    py::dict more;
    more["x_axis_type"] = "datetime";
    O fig = new_figure(py::str("因子分布箱形图"), more);
    date_axis(fig);
    std::vector<double> q1, q2, q3, upper, lower;
    for (const auto& r : box.rows) {
        q1.push_back(r.q1);
        q2.push_back(r.q2);
        q3.push_back(r.q3);
        upper.push_back(r.upper);
        lower.push_back(r.lower);
    }
    py::dict data;
    data["index"] = py::list(index);
    data["upper"] = to_array(upper);
    data["lower"] = to_array(lower);
    data["q1"] = to_array(q1);
    data["q2"] = to_array(q2);
    data["q3"] = to_array(q3);
    O source = global("ColumnDataSource")(data);
    fig.attr("segment")("x0"_a = "index", "y0"_a = "upper", "x1"_a = "index", "y1"_a = "q3", "line_color"_a = "black",
                        "source"_a = source);
    fig.attr("segment")("x0"_a = "index", "y0"_a = "lower", "x1"_a = "index", "y1"_a = "q1", "line_color"_a = "black",
                        "source"_a = source);
    fig.attr("vbar")("x"_a = "index", "top"_a = "q3", "bottom"_a = "q2", "width"_a = width, "fill_color"_a = "#E08E79",
                     "line_color"_a = "black", "source"_a = source);
    fig.attr("vbar")("x"_a = "index", "top"_a = "q2", "bottom"_a = "q1", "width"_a = width, "fill_color"_a = "#3B8686",
                     "line_color"_a = "black", "source"_a = source);
    fig.attr("rect")("x"_a = "index", "y"_a = "lower", "width"_a = cap, "height"_a = 0.01, "line_color"_a = "black",
                     "source"_a = source);
    fig.attr("rect")("x"_a = "index", "y"_a = "upper", "width"_a = cap, "height"_a = 0.01, "line_color"_a = "black",
                     "source"_a = source);
    // The outliers' dates and values as arrays (one date per value): a frame of thousands of stocks
    // has hundreds of thousands of them, too many to box one by one.
    py::array_t<std::int64_t> rows(static_cast<py::ssize_t>(box.outlier_row.size()), box.outlier_row.data());
    O outlier_dates = global("np").attr("asarray")(index.attr("take")(rows));
    fig.attr("scatter")("x"_a = outlier_dates, "y"_a = to_array(box.outlier_value), "marker"_a = "circle", "size"_a = 6,
                        "color"_a = "#F38630", "fill_alpha"_a = 0.6);
    finish(fig, false, Legend::none);
    fig.attr("grid").attr("grid_line_width") = 2;  // x and y grid lines alike
    fit_date_chart(fig, index, chart::any_value(StridedView<double>(q2.data(), static_cast<std::int64_t>(q2.size()))));
    return fig;
}

Signature factor_correlation_sig{"factor_correlation", {"corr"}};
O factor_correlation_impl(const py::handle* a) {
    O corr = borrow(a[0]);
    py::dict more;
    more["y_range"] = py::make_tuple(0, 1.1);
    more["tools"] = global("TOOLS");
    O fig = new_figure(py::str("因子自相关性"), more);
    py::dict data;
    data["index"] = py::list(py::module_::import("builtins").attr("range")(py::len(corr)));
    data["correlation"] = global("np").attr("array")(corr);
    O source = global("ColumnDataSource")(data);
    fig.attr("vbar")("x"_a = "index", "top"_a = "correlation", "color"_a = "#3B8686", "width"_a = 0.5, "alpha"_a = 0.7,
                     "source"_a = source);
    py::list tips = tooltips({{"滞后期数", "@index"}, {"自相关系数", four_decimals("correlation")}});
    finished(fig, nullptr, tips, false, Legend::none);
    if (!any_value(data["correlation"])) say_no_bars(fig, data["index"]);
    return fig;
}

Signature factor_industry_distribute_sig{"factor_industry_distribute", {"distribute", "title"}};
O factor_industry_distribute_impl(const py::handle* a) {
    O means = borrow(a[0]).attr("mean")("axis"_a = 1);
    return industry_bars(py::list(means.attr("index")), floats(means), borrow(a[1]), "因子值", false);
}

Signature factor_market_cap_distribute_sig{"factor_market_cap_distribute", {"distribute", "title"}};
O factor_market_cap_distribute_impl(const py::handle* a) {
    O distribute = borrow(a[0]);
    O fig = date_chart(borrow(a[1]));
    O source = frame_source(distribute.attr("T"));
    O labels = global("MARKET_CAP_LABELS");
    O palette = global("Set1_5");
    py::list tips = row_lines(
        fig, distribute, source, [&](std::size_t i) -> O { return palette[py::int_(i)]; },  // a sixth: IndexError
        [&](std::size_t, O key) -> O { return labels[key]; },  // KeyError for a bucket without a label
        [](std::size_t, O, O legend) { return legend; });
    return finished(fig, "index", tips, true, Legend::styled);
}

}  // namespace
}  // namespace zorbel

PYBIND11_MODULE(plot, m) {
    using namespace zorbel;
    py::options options;
    options.disable_function_signatures();
    g_globals = O(m.attr("__dict__")).release();

    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("wexmoor") = py::module_::import("wexmoor");
    m.attr("figure") = py::module_::import("bokeh.plotting").attr("figure");
    py::module_ models = py::module_::import("bokeh.models");
    for (const char* name : {"ColumnDataSource", "HoverTool", "DatetimeTickFormatter", "Span", "Range1d", "LinearAxis",
                             "LinearColorMapper", "ColorBar", "BasicTicker", "PrintfTickFormatter"})
        m.attr(name) = models.attr(name);
    py::module_ palettes = py::module_::import("bokeh.palettes");
    for (const char* name : {"Set1_5", "Spectral6", "Category20_20"}) m.attr(name) = palettes.attr(name);
    py::module_ bokeh = py::module_::import("bokeh");
    m.attr("bokeh") = bokeh;

    // The sizing keyword of the installed release, fixed once: `sizing_mode` from 0.12.10 on,
    // `responsive` before.
    const std::string version = bokeh.attr("__version__").cast<std::string>();
    bool modern;
    try {
        modern = chart::release_at_least(version, {0, 12, 10});
    } catch (const std::invalid_argument& e) {
        throw py::value_error(e.what());
    }
    if (modern) {
        g_sizing_key = "sizing_mode";
        g_sizing_value = py::str("scale_width").release();
    } else {
        g_sizing_key = "responsive";
        g_sizing_value = py::bool_(true).release();
    }

    add_function(m, "_figure", "*args, **kwargs", Pointer<&figure_factory>{});
    add_function<factor_distribute_sig, factor_distribute_impl>(m);
    m.attr("TOOLS") = "hover, save, pan, box_zoom, reset, wheel_zoom";
    add_function<factor_correlation_sig, factor_correlation_impl>(m);
    add_function<factor_industry_distribute_sig, factor_industry_distribute_impl>(m);
    py::dict labels;
    labels["smallest"] = "超小型";
    labels["small"] = "小型";
    labels["medium"] = "中型";
    labels["large"] = "大型";
    labels["largest"] = "超大型";
    m.attr("MARKET_CAP_LABELS") = labels;
    add_function<ensure_column_sig, ensure_column_impl>(m);
    add_function<factor_market_cap_distribute_sig, factor_market_cap_distribute_impl>(m);
    add_function<ic_series_sig, ic_series_impl>(m);
    py::list colors;
    for (const char* c : {"#313695", "#4575b4", "#74add1", "#abd9e9", "#e0f3f8", "#ffffbf", "#fee090", "#fdae61",
                          "#f46d43", "#d73027", "#a50026"})
        colors.append(c);
    m.attr("HEATMAP_COLORS") = colors;
    add_function<ic_heatmap_sig, ic_heatmap_impl>(m);
    add_function<ic_histogram_sig, ic_histogram_impl>(m);
    add_function<ic_industry_distribute_sig, ic_industry_distribute_impl>(m);
    add_function<ic_decay_sig, ic_decay_impl>(m);
    quantile_factor_returns_sig.set_default(1, py::none());
    add_function<quantile_factor_returns_sig, quantile_factor_returns_impl>(m);
    add_function<top_bottom_spread_returns_sig, top_bottom_spread_returns_impl>(m);
    add_function<quantile_turnover_sig, quantile_turnover_impl>(m);
}
