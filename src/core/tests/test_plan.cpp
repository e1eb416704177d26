/*
 * Tests the plan evaluator, which evaluates a node graph over one stock's traded days and writes
 * the root's values into that stock's column of a days-by-stocks output. A small two-stock Market
 * builds the Plan, helpers build Read, Window, Ufunc and other nodes, and column_of runs an
 * Evaluator for one stock and returns the column and its Outcome. Cases cover skipped days and
 * shifts, numpy's result types and error messages, floating-point flags from ufunc loops, guards
 * that keep a loop from seeing refused inputs, deoptimisation, placement of results on the last
 * traded days, and parallel runs matching a single thread.
 */
#include "core/plan.hpp"
#include "core/parallel.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "check.hpp"

using namespace zorbel::plan;

namespace {
const double NaN = std::numeric_limits<double>::quiet_NaN();

// A market of `rows` days by two stocks: stock 0 trades every day, stock 1 on odd days only.
struct Market {
    // Number of days; both vectors hold two columns of this length, stock 0's first.
    std::size_t rows;
    std::vector<double> volume, close;  // column-major
    explicit Market(std::size_t n) : rows(n), volume(2 * n), close(2 * n) {
        for (std::size_t r = 0; r < n; ++r) {
            volume[r] = 100;
            // A volume of 0 marks a day the stock did not trade, so stock 1 trades on days 1, 3, 5
            // and so on.
            volume[n + r] = r % 2 ? 50 : 0;
            // Closes rise by one per day: stock 0 from 10, stock 1 from 20, which makes expected
            // values easy to trace.
            close[r] = 10 + static_cast<double>(r);
            close[n + r] = 20 + static_cast<double>(r);
        }
    }
    // The plan points into the Market's vectors, so the Market must outlive every plan and
    // evaluator made from it. Nodes and root are left for each test to set.
    Plan plan() const {
        Plan p;
        p.nrows = rows;
        p.volume.columns = {volume.data(), volume.data() + rows};
        Source s;
        s.columns = {close.data(), close.data() + rows};
        p.sources.push_back(s);
        return p;
    }
};

// An operand reading the result of another node by index, with the type the consumer sees it as;
// the dtype may differ from that node's output type, which makes the evaluator convert.
Operand on(int node, DType t = DType::Float64) {
    Operand op;
    op.node = node;
    op.dtype = t;
    return op;
}

// Reads source 0; param is the number of leading traded days to drop.
Node read(std::int64_t skip = 0) {
    Node n;
    n.kind = Kind::Read;
    n.source = 0;
    n.param = skip;
    return n;
}

// One-input node; param carries the node's integer argument, such as the window length or slice
// bound.
Node unary(Kind kind, int input, DType out, std::int64_t param = 0) {
    Node n;
    n.kind = kind;
    n.in = {on(input)};
    n.out = out;
    n.param = param;
    return n;
}

// The output type comes from window_out so the node agrees with numpy's result type for that
// function and input type.
Node window(WindowFn fn, int input, DType in, std::int64_t w) {
    Node n = unary(Kind::Window, input, window_out(fn, in), w);
    n.fn = static_cast<std::uint8_t>(fn);
    n.in[0].dtype = in;
    return n;
}

// numpy's strided-loop signature: out = a / b over doubles, as numpy's divide loop would.
int divide_loop(void*, char* const* data, const std::intptr_t* dims, const std::intptr_t* strides, void*) {
    // data[0] and data[1] are the inputs and data[2] the output; strides are in bytes and dims[0]
    // is the element count. Returning 0 reports no error to the caller.
    for (std::intptr_t i = 0; i < dims[0]; ++i) {
        const double a = *reinterpret_cast<const double*>(data[0] + i * strides[0]);
        const double b = *reinterpret_cast<const double*>(data[1] + i * strides[1]);
        *reinterpret_cast<double*>(data[2] + i * strides[2]) = a / b;
    }
    return 0;
}

// Without a guard set on loop, the loop meets every element.
Node divide(Operand a, Operand b) {
    Node n;
    n.kind = Kind::Ufunc;
    n.in = {a, b};
    n.out = DType::Float64;
    n.loop.fn = &divide_loop;
    return n;
}

Operand constant(double v) {
    Operand op;
    op.set(v);
    return op;
}

// The column starts as NaN so rows the evaluator does not write read back as NaN. A fresh
// Evaluator per call keeps runs independent.
std::vector<double> column_of(Plan& p, std::size_t stock, Outcome* out = nullptr) {
    std::vector<double> col(p.nrows, NaN);
    Evaluator ev(p);
    Outcome o = ev.run(stock, col.data());
    if (out) *out = o;
    return col;
}
}  // namespace

// read(1) drops stock 1's first traded day (day 1), so only days 3 and 5 get values, 23 and 25;
// untraded days stay NaN.
TEST_CASE(reads_a_stocks_traded_days_without_the_skipped_ones) {
    Market m(6);
    Plan p = m.plan();
    p.nodes = {read(1)};
    p.root = 0;
    Outcome o;
    std::vector<double> c = column_of(p, 1, &o);
    CHECK(o.state == Outcome::State::Placed);
    // Stock 1 trades on days 1, 3, 5; the first traded day is skipped, the rest keep their rows.
    const double want[] = {NaN, NaN, NaN, 23, NaN, 25};
    for (int r = 0; r < 6; ++r) CHECK(zorbel_test::same(c[r], want[r]));
    // A null column pointer stands for a source without this stock; the run still places NaN on
    // the traded days.
    p.sources[0].columns[1] = nullptr;  // a table without the stock: NaN on its traded days
    c = column_of(p, 1);
    CHECK(std::isnan(c[3]) && std::isnan(c[5]));
}

// The stock needs more traded days than the shift; 3 traded days against a shift of 3 is too few
// and the stock is skipped.
TEST_CASE(a_stock_needs_more_traded_days_than_the_shift) {
    Market m(6);
    Plan p = m.plan();
    p.nodes = {read()};
    p.root = 0;
    p.shift = 3;  // stock 1 has exactly 3 traded days
    Outcome o;
    column_of(p, 1, &o);
    CHECK(o.state == Outcome::State::Skipped);
    p.counted = false;  // a shift that counts no days: every stock is evaluated
    column_of(p, 1, &o);
    CHECK(o.state == Outcome::State::Placed);
}

// Stock 0, window 3 over close / 11: day 2 averages 10, 11, 12, giving 33 / 33, and day 7 averages
// 15, 16, 17, giving 48 / 33, that is 16 / 11. Day 1 has no full window and stays NaN.
TEST_CASE(window_nodes_keep_numpys_types_and_their_errors) {
    Market m(8);
    Plan p = m.plan();
    Node up = divide(on(0), constant(11.0));  // close / 11 > 1 from day 2 on: a float series
    p.nodes = {read(), up, window(WindowFn::Ma, 1, DType::Float64, 3)};
    p.root = 2;
    std::vector<double> c = column_of(p, 0);
    CHECK(std::isnan(c[1]) && zorbel_test::close(c[2], 11.0 / 11.0, 1e-15) && zorbel_test::close(c[7], 16.0 / 11.0, 1e-15));
    // Summing bools gives int64 while the ts-max of bools stays bool, matching numpy's result
    // types.
    CHECK(window_out(WindowFn::Sum, DType::Bool) == DType::Int64 && window_out(WindowFn::TsMax, DType::Bool) == DType::Bool);
    CHECK(window_out(WindowFn::Count, DType::Float64) == DType::Int64 && window_out(WindowFn::Sum, DType::Float64) == DType::Float64);
    // Stock 1 trades on days 1, 3, 5 and 7 of 8, so a window of 5 fails at node 2 with numpy's
    // ValueError text.
    p.nodes[2].param = 5;  // longer than stock 1's 4 traded days
    Outcome o;
    column_of(p, 1, &o);
    CHECK(o.state == Outcome::State::Failed && o.node == 2 && o.failure.type == Error::Value);
    CHECK(o.failure.message == "window must be an integer from 1 to the series length 4, got 5");
}

// Each row steps the evaluator by hand: begin for stock 0, compute node 0 then node 1, then read
// node 1's array size and first value. Head -1 means s[:1], a single value 10; Tail 2 starts at
// 12.
TEST_CASE(lag_and_alignment_views_follow_pythons_slices) {
    // Over close 10 .. 14: s[:-n] for n = 2, 0 (empty), -1 (s[:1]), 9 (empty), -9 (s[:9], all);
    // s[k:] for k = 0, 2, 9 (empty).
    struct Row {
        Kind kind;
        std::int64_t param, size;
        double first;
    };
    const Row rows[] = {{Kind::Head, 2, 3, 10},  {Kind::Head, 0, 0, 0},  {Kind::Head, -1, 1, 10},
                        {Kind::Head, 9, 0, 0},   {Kind::Head, -9, 5, 10}, {Kind::Tail, 0, 5, 10},
                        {Kind::Tail, 2, 3, 12},  {Kind::Tail, 9, 0, 0}};
    Market m(5);
    for (const Row& row : rows) {
        Plan p = m.plan();
        p.nodes = {read(), unary(row.kind, 0, DType::Float64, row.param)};
        p.root = 1;
        Evaluator ev(p);
        Failure f;
        Event e;
        CHECK(ev.begin(0) && ev.compute(0, f, e) && ev.compute(1, f, e));
        CHECK(ev.value(1).size == row.size);
        CHECK(row.size == 0 || *reinterpret_cast<const double*>(ev.value(1).data) == row.first);
    }
}

TEST_CASE(ufunc_loops_get_converted_operands_and_report_their_flags) {
    Market m(4);
    Plan p = m.plan();
    // count of a 2-day window (int64) divided by the float constant 0: inf, flagged divide by zero.
    Node count = window(WindowFn::Count, 0, DType::Float64, 2);
    p.nodes = {read(), count, divide(on(1, DType::Float64), constant(0.0))};
    p.root = 2;
    Outcome o;
    std::vector<double> c = column_of(p, 0, &o);
    CHECK(o.state == Outcome::State::Placed && c[3] == std::numeric_limits<double>::infinity());
    CHECK(o.events.size() == 1 && o.events[0].node == 2 && o.events[0].fpe == kDivide);
    // With check_fpe off the same division still runs but no event is recorded.
    p.nodes[2].loop.check_fpe = false;  // a loop numpy does not check: nothing recorded
    column_of(p, 0, &o);
    CHECK(o.events.empty());
    // inf / inf: invalid.
    Node inf = divide(on(0), constant(0.0));
    inf.loop.check_fpe = false;
    p.nodes = {read(), inf, divide(on(1), on(1))};
    p.root = 2;
    column_of(p, 0, &o);
    CHECK(o.events.size() == 1 && o.events[0].node == 2 && o.events[0].fpe == kInvalid);
}

// numpy's signed integer power as a worker would meet it: for a negative exponent numpy's loop sets
// a Python error and returns, leaving its output unwritten; here it counts the calls that reach one.
int power_calls_with_negative = 0;
// Counts any call that reaches a negative exponent, so the test can prove the guard kept such
// inputs away from the loop.
int int_power_loop(void*, char* const* data, const std::intptr_t* dims, const std::intptr_t* strides, void*) {
    for (std::intptr_t i = 0; i < dims[0]; ++i) {
        const std::int64_t a = *reinterpret_cast<const std::int64_t*>(data[0] + i * strides[0]);
        const std::int64_t b = *reinterpret_cast<const std::int64_t*>(data[1] + i * strides[1]);
        // Stops at the first negative exponent and leaves that output element and all later ones
        // unwritten.
        if (b < 0) {
            ++power_calls_with_negative;
            return 0;
        }
        std::int64_t r = 1;
        for (std::int64_t k = 0; k < b; ++k) r *= a;
        *reinterpret_cast<std::int64_t*>(data[2] + i * strides[2]) = r;
    }
    return 0;
}

// An int64 series of 1s whose last element is -1, whatever the input.
int last_negative_loop(void*, char* const* data, const std::intptr_t* dims, const std::intptr_t* strides, void*) {
    // One input and one output, so the output is data[1]; the input is never read.
    for (std::intptr_t i = 0; i < dims[0]; ++i)
        *reinterpret_cast<std::int64_t*>(data[1] + i * strides[1]) = i + 1 == dims[0] ? -1 : 1;
    return 0;
}

TEST_CASE(a_guarded_loop_never_meets_the_inputs_it_refuses) {
    Market m(6);
    // The NonNegativeExponent guard makes the evaluator check the exponents before calling the
    // loop and fail the node with numpy's message instead.
    auto power_of = [](Operand base, Operand exponent) {
        Node n;
        n.kind = Kind::Ufunc;
        n.out = DType::Int64;
        n.in = {base, exponent};
        n.loop.fn = &int_power_loop;
        n.loop.check_fpe = false;
        n.loop.guard = Guard::NonNegativeExponent;
        return n;
    };
    auto int_constant = [](std::int64_t v) {
        Operand op;
        op.set(v);
        return op;
    };
    Node exponents;  // 1, ..., 1, -1
    exponents.kind = Kind::Ufunc;
    exponents.out = DType::Int64;
    exponents.in = {on(0)};
    exponents.loop.fn = &last_negative_loop;
    exponents.loop.check_fpe = false;
    Node twos = window(WindowFn::Count, 0, DType::Float64, 2);  // 2 on every full window
    struct Row {
        Node power;
        bool fails;
        double last;
    };
    // Row 1: 2 squared is 4 on day 5. Row 2: a constant exponent of -1 fails. Row 3: node 2's
    // series, 1 then -1 on the last day, used as base and exponent, fails on that one day.
    const Row rows[] = {{power_of(on(1, DType::Int64), int_constant(2)), false, 4.0},
                        {power_of(on(1, DType::Int64), int_constant(-1)), true, NaN},
                        {power_of(on(2, DType::Int64), on(2, DType::Int64)), true, NaN}};  // -1 on one day
    for (const Row& row : rows) {
        Plan p = m.plan();
        Node exps = exponents;
        // The exponent series is computed from the count window's int64 values.
        exps.in = {on(1, DType::Int64)};
        p.nodes = {read(), twos, exps, row.power};
        p.root = 3;
        Outcome o;
        std::vector<double> c = column_of(p, 0, &o);
        if (!row.fails) {
            CHECK(o.state == Outcome::State::Placed && c[5] == row.last);
            continue;
        }
        CHECK(o.state == Outcome::State::Failed && o.node == 3 && o.failure.type == Error::Value);
        CHECK(o.failure.message == "Integers to negative integer powers are not allowed.");
        // A failed node leaves the column unwritten, so its NaN fill remains.
        CHECK(std::isnan(c[5]));
    }
    // A stock without values: numpy runs no loop over no elements, and nothing refuses.
    Plan p = m.plan();
    Node none = exponents;
    none.in = {on(0)};
    // read(6) drops all six traded days, so the power gets empty operands; counted is off so the
    // stock is not skipped for having too few days.
    p.nodes = {read(6), none, power_of(on(1, DType::Int64), int_constant(-1))};
    p.counted = false;
    p.root = 2;
    Outcome o;
    column_of(p, 0, &o);
    CHECK(o.state == Outcome::State::Placed);
    // Across every case, including both failing ones, the loop never received a negative exponent.
    CHECK(power_calls_with_negative == 0);
}

TEST_CASE(operands_of_unequal_length_are_left_to_numpy) {
    Market m(6);
    Plan p = m.plan();
    // read() yields 6 values and read(1) 5; a ufunc on operands of unequal length ends in Deopt at
    // that node rather than a result.
    p.nodes = {read(), read(1), divide(on(0), on(1))};
    p.nodes[1].source = 0;
    p.root = 2;
    Outcome o;
    column_of(p, 0, &o);
    CHECK(o.state == Outcome::State::Deopt && o.node == 2);
}

TEST_CASE(where_converts_its_sides_to_the_result_type) {
    Market m(4);
    Plan p = m.plan();
    // A window of 1 counts 1 on every day, an int64 series used as an always-true condition.
    Node cond = window(WindowFn::Count, 0, DType::Float64, 1);  // int64 ones: all true
    Node w;
    w.kind = Kind::Where;
    w.out = DType::Float64;
    Operand seven;
    seven.set(7.0);
    // Condition, then the true side and the false side; the true side is the same int64 node read
    // as float64, so every day gives 1.0.
    w.in = {on(1, DType::Int64), on(1, DType::Float64), seven};
    p.nodes = {read(), cond, w};
    p.root = 2;
    std::vector<double> c = column_of(p, 0);
    CHECK(c[0] == 1.0 && c[3] == 1.0);  // the int64 side, converted to float64
}

TEST_CASE(cross_fills_and_smoothing) {
    Market m(6);
    Plan p = m.plan();
    Node cross;
    cross.kind = Kind::Cross;
    cross.out = DType::Bool;
    Operand level;
    level.set(std::int64_t(12));
    cross.in = {on(0), level};
    p.nodes = {read(), cross};
    p.root = 1;
    std::vector<double> c = column_of(p, 0);
    // close 10, 11, 12, 13, 14, 15 rises above 12 on day 3 only; flags are laid from day 1 on.
    const double want[] = {NaN, 0, 0, 1, 0, 0};
    for (int r = 0; r < 6; ++r) CHECK(zorbel_test::same(c[r], want[r]));

    Node mean = unary(Kind::FillMean, 2, DType::Float64, 2);
    Node nan_days = divide(on(0), constant(0.0));  // +inf everywhere: no NaN, nothing to fill
    // close / 0 is +inf, and +inf / +inf is NaN on every day, so every 2-day mean window of node 2
    // has no value.
    p.nodes = {read(), nan_days, divide(on(1), on(1)), mean};  // inf / inf: NaN everywhere
    p.nodes[3].in = {on(2)};
    p.root = 3;
    Outcome o;
    column_of(p, 0, &o);
    CHECK(o.state == Outcome::State::Placed);
    bool empty = false;
    // An empty-window fill is recorded as an event on the node, the counterpart of numpy's "Mean
    // of empty slice" warning, and the stock is still placed.
    for (const auto& e : o.events) empty |= e.node == 3 && e.empty_mean;
    CHECK(empty);  // windows of NaN only: numpy's "Mean of empty slice"

    Node dma;
    dma.kind = Kind::DmaArray;
    dma.in = {on(0), on(1)};
    // read() gives 6 values and read(2) gives 4; DmaArray on these inputs fails with an Assertion
    // error.
    p.nodes = {read(), read(2), dma};
    p.root = 2;
    column_of(p, 0, &o);
    CHECK(o.state == Outcome::State::Failed && o.failure.type == Error::Assertion);
}

TEST_CASE(a_root_lands_on_the_last_traded_days_and_may_not_be_longer) {
    Market m(6);
    Plan p = m.plan();
    p.nodes = {read()};
    p.root = 0;
    Evaluator ev(p);
    // begin must run before set and place; for stock 1 it reports the stock usable, with traded
    // days 1, 3, 5.
    CHECK(ev.begin(1));  // traded days 1, 3, 5
    const bool flags[] = {true, false, true, true};
    std::vector<double> col(6, NaN);
    // A two-element bool array lands on the last two traded days, 3 and 5, as 1.0 and 0.0; earlier
    // rows keep their NaN.
    ev.set(0, Array{DType::Bool, reinterpret_cast<const char*>(flags), 2, 1});
    CHECK(ev.place(0, col.data()));
    const double want[] = {NaN, NaN, NaN, 1.0, NaN, 0.0};
    for (int r = 0; r < 6; ++r) CHECK(zorbel_test::same(col[r], want[r]));
    ev.set(0, Array{DType::Bool, reinterpret_cast<const char*>(flags), 4, 1});
    // place returns false when the array has more values than traded days and should leave the
    // failure to the interpreter.
    CHECK(!ev.place(0, col.data()));  // four values for three traded days: the interpreter's error
}

TEST_CASE(results_do_not_depend_on_the_thread_count) {
    const std::size_t rows = 300, stocks = 64;
    std::vector<double> volume(rows * stocks), close(rows * stocks);
    for (std::size_t s = 0; s < stocks; ++s)
        for (std::size_t r = 0; r < rows; ++r) {
            // Volume is 0 whenever (r * 7 + s * 3) % 5 is 0, giving each stock its own pattern of
            // untraded days.
            volume[s * rows + r] = (r * 7 + s * 3) % 5 ? 1.0 : 0.0;
            close[s * rows + r] = std::sin(static_cast<double>(r * 13 + s)) * 10 + 20;
        }
    Plan p;
    p.nrows = rows;
    Source src;
    for (std::size_t s = 0; s < stocks; ++s) {
        p.volume.columns.push_back(volume.data() + s * rows);
        src.columns.push_back(close.data() + s * rows);
    }
    p.sources.push_back(src);
    // Std over 9 days then TsRank over 5, with a shift of 12, so columns mix filled rows, NaN rows
    // and skipped stocks.
    p.nodes = {read(), window(WindowFn::Std, 0, DType::Float64, 9), window(WindowFn::TsRank, 1, DType::Float64, 5)};
    p.root = 2;
    p.shift = 12;
    auto run = [&](int threads) {
        std::vector<double> out(rows * stocks, NaN);
        std::vector<std::unique_ptr<Evaluator>> evs;
        // One Evaluator per worker index w, so threads never share one.
        for (int t = 0; t < threads; ++t) evs.emplace_back(new Evaluator(p));
        std::vector<int> states(stocks);
        zorbel::parallel::run_parallel(
            stocks, threads,
            [&](std::size_t i, int w) { states[i] = static_cast<int>(evs[w]->run(i, out.data() + i * rows).state); },
            [] { return true; });
        return out;
    };
    const std::vector<double> one = run(1), many = run(4);
    bool same = true;
    // Comparison through same, so NaN rows must also match between one and four threads.
    for (std::size_t k = 0; k < one.size(); ++k) same &= zorbel_test::same(one[k], many[k]);
    CHECK(same);
    CHECK(zorbel::parallel::usable_cpus() >= 1);
}

TEST_CASE(a_stop_from_the_callers_tick_ends_the_run) {
    std::vector<int> seen(1000, 0);
    int ticks = 0;
    zorbel::parallel::run_parallel(
        seen.size(), 1, [&](std::size_t i, int) { seen[i] = 1; }, [&] { return ++ticks < 10; });
    int done = 0;
    for (int s : seen) done += s;
    CHECK(done == 10);
}

// Runs every TEST_CASE registered in this file under the name "plan".
int main() { return zorbel_test::run_all("plan"); }
