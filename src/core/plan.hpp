// The engine's evaluation plan: an expression turned, once per run, into a list of compiled steps
// that compute one stock's series from its traded days, without the interpreter.
//
// What it holds. A Plan is a list of nodes in evaluation order (every node after its inputs; a
// node the expression reaches several times is one node, computed once per stock), the root's
// index, the terminal sources (one column pointer per requested stock into a date-by-stock table,
// or none: NaN) and the volume source that gives each stock's traded days. Node kinds:
// - Read: a terminal's values on the stock's traded days, without its first `param` of them;
// - Ufunc: a numpy ufunc's own inner loop (a function pointer the binding got from numpy), fed
//   the operand arrays (converted to the loop's types where they differ) and scalars (stride 0),
//   exactly as numpy feeds it for a one-dimensional call; the floating-point exception flags the
//   loop raises are recorded when numpy would check them. A loop that reports a failure through
//   the Python error indicator (numpy's integer power, for a negative exponent) is never handed
//   the inputs it refuses: its guard checks them first and records numpy's error instead, so no
//   loop touches the interpreter on a worker thread;
// - Where: numpy.where(cond, x, y) with x and y already of the result type or converted to it;
// - Window, Window2: the rolling kernels of core/window.hpp, one or two inputs;
// - Head (s[:-n], the lag kernel), Tail (s[k:], the alignment kernel): views, no copy;
// - AsFloat, Cross, FillValue, FillMean, FillForward (core/fill.hpp), Dma, DmaArray
//   (core/smoothing.hpp): the element-wise kernels;
// - Python: computed by the binding through the interpreter (only when the plan is evaluated on
//   the caller's thread, one stock after the other).
//
// Values are one-dimensional arrays of bool, int64 or float64 with the types numpy gives; every
// array a step produces is contiguous, in the evaluator's per-node buffers (reused from stock to
// stock), or a view of its input.
//
// Errors. A step that fails records what the interpreter would raise (ValueError, OverflowError,
// IndexError, AssertionError with the kernel's message, numpy's own message for a guarded loop)
// and the stock's evaluation stops there; nothing reads the failed step's buffer. A situation whose
// outcome only numpy itself can tell (operands of unequal length, which numpy broadcasts or
// refuses; a loop that returns failure; a root series longer than the stock's traded days) is
// recorded as Deopt: the binding evaluates that stock again through the interpreter.
//
// Threads. An Evaluator belongs to one thread; a Plan is only read while stocks are evaluated, and
// each stock writes its own column of the result, so stocks can run on any threads in any order
// with the same results.
#pragma once

#include <cfenv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/fill.hpp"
#include "core/smoothing.hpp"
#include "core/strided.hpp"
#include "core/window.hpp"

namespace zorbel {
namespace plan {

enum class DType : std::uint8_t { Bool, Int64, Float64 };

inline std::int64_t itemsize(DType t) { return t == DType::Bool ? 1 : 8; }

template <class T>
constexpr DType dtype_of() {
    if constexpr (std::is_same_v<T, bool>) return DType::Bool;
    else if constexpr (std::is_same_v<T, std::int64_t>) return DType::Int64;
    else return DType::Float64;
}

// One stock's value of a node: `size` elements `stride` bytes apart.
struct Array {
    DType dtype = DType::Float64;
    const char* data = nullptr;
    std::int64_t size = 0;
    std::int64_t stride = 8;

    template <class T>
    StridedView<T> view() const {
        return StridedView<T>(static_cast<const void*>(data), size, stride);
    }
};

enum class Kind : std::uint8_t {
    Read, Ufunc, Where, Window, Window2, Head, Tail, AsFloat, Cross, FillValue, FillMean, FillForward, Dma, DmaArray,
    Python
};

enum class WindowFn : std::uint8_t {
    Count, TsRank, Product, Zscore, Skew, Kurt, Avedev, TsArgmax, TsArgmin, Ma, Ema, Wma, Std, Var, Slope, Sum,
    TsMin, TsMax
};

enum class Window2Fn : std::uint8_t { Covariance, Regression, Correlation };

// The element type a one-input window kernel gives for an input type (numpy's, as the rolling
// module returns them).
inline DType window_out(WindowFn fn, DType in) {
    switch (fn) {
        case WindowFn::Sum:
        case WindowFn::Product: return in == DType::Float64 ? DType::Float64 : DType::Int64;
        case WindowFn::Count: return DType::Int64;
        case WindowFn::TsMin:
        case WindowFn::TsMax: return in;
        default: return DType::Float64;
    }
}

// What a loop refuses, checked before it runs: numpy's signed integer power raises ValueError for a
// negative exponent (through the Python error indicator, which a worker thread may not touch).
enum class Guard : std::uint8_t { None, NonNegativeExponent };

inline const char* const kNegativePower = "Integers to negative integer powers are not allowed.";

// A numpy inner loop: numpy's strided-loop signature (context, data, dimensions, strides, auxdata).
struct Loop {
    using Fn = int (*)(void*, char* const*, const std::intptr_t*, const std::intptr_t*, void*);
    Fn fn = nullptr;
    void* context = nullptr;
    void* aux = nullptr;
    bool check_fpe = true;  // numpy checks the floating-point flags after this loop
    Guard guard = Guard::None;
    int guarded = 1;        // the operand the guard checks (int64 once converted)
};

// An operand: a node's array (read as `dtype`, converted when the array is of another type) or,
// with node < 0, a constant already of `dtype`.
struct Operand {
    int node = -1;
    DType dtype = DType::Float64;
    alignas(8) unsigned char bytes[8] = {};

    void set(double v) { dtype = DType::Float64; std::memcpy(bytes, &v, 8); }
    void set(std::int64_t v) { dtype = DType::Int64; std::memcpy(bytes, &v, 8); }
    void set(bool v) { dtype = DType::Bool; std::memset(bytes, 0, 8); bytes[0] = v ? 1 : 0; }
    double f() const { double v; std::memcpy(&v, bytes, 8); return v; }
    std::int64_t i() const { std::int64_t v; std::memcpy(&v, bytes, 8); return v; }
    bool b() const { return bytes[0] != 0; }
};

struct Node {
    Kind kind = Kind::Python;
    std::uint8_t fn = 0;            // WindowFn, Window2Fn
    DType out = DType::Float64;
    std::vector<Operand> in;
    std::int64_t param = 0;         // Read: values skipped; Window: window; Head: n; Tail: k; fills: n
    double real = 0.0;              // FillValue: the value; Dma: alpha
    int source = -1;                // Read
    Loop loop;                      // Ufunc
};

// A terminal's table: each requested stock's column (nullptr: the table has none, NaN on every
// traded day); rows `row_step` elements apart, one per trading day of the run.
struct Source {
    std::vector<const double*> columns;
    std::ptrdiff_t row_step = 1;
};

struct Plan {
    std::vector<Node> nodes;
    int root = -1;
    std::vector<Source> sources;
    Source volume;                  // traded days: volume above 0
    std::size_t nrows = 0;          // trading days of the run
    bool counted = true;            // the factor's shift counts leading traded days
    std::int64_t shift = 0;         // ... and a stock needs more traded days than it

    std::size_t stocks() const { return volume.columns.size(); }
};

enum class Error : std::uint8_t { None, Value, Overflow, Index, Assertion, Runtime, Deopt };

struct Failure {
    Error type = Error::None;
    std::string message;
};

// numpy's floating-point error bits, in the order numpy reports them.
enum : unsigned { kDivide = 1, kOverflow = 2, kUnderflow = 4, kInvalid = 8 };

inline void clear_fpe() { std::feclearexcept(FE_ALL_EXCEPT); }

inline unsigned raised_fpe() {
    const int f = std::fetestexcept(FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID);
    return ((f & FE_DIVBYZERO) ? kDivide : 0u) | ((f & FE_OVERFLOW) ? kOverflow : 0u) |
           ((f & FE_UNDERFLOW) ? kUnderflow : 0u) | ((f & FE_INVALID) ? kInvalid : 0u);
}

// What a step left to report besides its value: floating-point flags of a ufunc loop numpy would
// report, and fillna_mean's "Mean of empty slice" warning.
struct Event {
    int node = -1;
    unsigned fpe = 0;
    bool empty_mean = false;
};

struct Outcome {
    enum class State : std::uint8_t { Skipped, Placed, Failed, Deopt };
    State state = State::Skipped;
    int node = -1;                  // the failing node
    Failure failure;
    std::vector<Event> events;      // in evaluation order
};

struct NeedsInterpreter {};         // thrown inside a step: Deopt
struct AssertionFailed {};          // thrown inside a step: a bare AssertionError

class Evaluator {
public:
    explicit Evaluator(const Plan& plan) : plan_(plan), buffers_(plan.nodes.size()), values_(plan.nodes.size()) {}

    // The stock's traded days; false when the stock has too few for the factor's shift.
    bool begin(std::size_t stock) {
        stock_ = stock;
        days_.clear();
        if (const double* col = plan_.volume.columns[stock]) {
            for (std::size_t r = 0; r < plan_.nrows; ++r)
                if (col[static_cast<std::ptrdiff_t>(r) * plan_.volume.row_step] > 0.0)
                    days_.push_back(static_cast<std::int64_t>(r));
        }
        return !plan_.counted || static_cast<std::int64_t>(days_.size()) > plan_.shift;
    }

    const std::vector<std::int64_t>& days() const { return days_; }
    const Array& value(int k) const { return values_[static_cast<std::size_t>(k)]; }
    void set(int k, const Array& a) { values_[static_cast<std::size_t>(k)] = a; }

    // Computes node k from its inputs' values; false (and `failure`) when it fails.
    bool compute(int k, Failure& failure, Event& event) {
        event = Event{k, 0, false};
        try {
            step(k, event);
            return true;
        } catch (const NeedsInterpreter&) {
            failure = Failure{Error::Deopt, std::string()};
        } catch (const AssertionFailed&) {
            failure = Failure{Error::Assertion, std::string()};
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::overflow_error& e) {
            failure = Failure{Error::Overflow, e.what()};
        } catch (const std::out_of_range& e) {
            failure = Failure{Error::Index, e.what()};
        } catch (const std::invalid_argument& e) {
            failure = Failure{Error::Value, e.what()};
        } catch (const std::domain_error& e) {
            failure = Failure{Error::Value, e.what()};
        } catch (const std::length_error& e) {
            failure = Failure{Error::Value, e.what()};
        } catch (const std::range_error& e) {
            failure = Failure{Error::Value, e.what()};
        } catch (const std::exception& e) {
            failure = Failure{Error::Runtime, e.what()};
        }
        return false;
    }

    // Lays node k's value into the last traded days of `column` and NaN into every other of its nrows
    // cells, in one pass; false, writing nothing, when it does not fit (more values than traded days).
    bool place(int k, double* column) const {
        const Array& a = value(k);
        if (a.size > static_cast<std::int64_t>(days_.size())) return false;
        switch (a.dtype) {
            case DType::Bool: put(a.view<bool>(), column); break;
            case DType::Int64: put(a.view<std::int64_t>(), column); break;
            default: put(a.view<double>(), column); break;
        }
        return true;
    }

    // The whole evaluation of one stock for a plan without Python nodes, into its column of nrows
    // cells (every cell is written: NaN where the stock has no value).
    Outcome run(std::size_t stock, double* column) {
        Outcome o;
        const double nan = std::numeric_limits<double>::quiet_NaN();
        if (!begin(stock)) {
            std::fill(column, column + plan_.nrows, nan);
            return o;
        }
        const int n = static_cast<int>(plan_.nodes.size());
        for (int k = 0; k < n; ++k) {
            Event ev;
            if (!compute(k, o.failure, ev)) {
                o.state = o.failure.type == Error::Deopt ? Outcome::State::Deopt : Outcome::State::Failed;
                o.node = k;
                std::fill(column, column + plan_.nrows, nan);
                return o;
            }
            if (ev.fpe || ev.empty_mean) o.events.push_back(ev);
        }
        if (place(plan_.root, column)) {
            o.state = Outcome::State::Placed;
        } else {
            std::fill(column, column + plan_.nrows, nan);
            o.state = Outcome::State::Deopt;
        }
        return o;
    }

private:
    const Plan& plan_;
    std::vector<std::vector<double>> buffers_;  // per node; doubles keep every element type aligned
    std::vector<Array> values_;
    std::vector<double> casts_[4];
    std::vector<std::int64_t> days_;
    std::size_t stock_ = 0;

    // The values on the last traded days (days_ ascend below nrows), NaN on the days between.
    template <class T>
    void put(StridedView<T> values, double* column) const {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const std::size_t first = days_.size() - static_cast<std::size_t>(values.size());
        std::size_t r = 0;
        for (std::int64_t k = 0; k < values.size(); ++k) {
            const auto at = static_cast<std::size_t>(days_[first + static_cast<std::size_t>(k)]);
            for (; r < at; ++r) column[r] = nan;
            column[r++] = static_cast<double>(values[k]);
        }
        for (; r < plan_.nrows; ++r) column[r] = nan;
    }

    template <class T>
    T* alloc(int k, std::int64_t n) {
        auto& b = buffers_[static_cast<std::size_t>(k)];
        const std::size_t words = static_cast<std::size_t>((n * static_cast<std::int64_t>(sizeof(T)) + 7) / 8);
        if (b.size() < words + 1) b.resize(words + 1);
        values_[static_cast<std::size_t>(k)] =
            Array{dtype_of<T>(), reinterpret_cast<const char*>(b.data()), n, static_cast<std::int64_t>(sizeof(T))};
        return reinterpret_cast<T*>(b.data());
    }

    void share(int k, const Array& a) { values_[static_cast<std::size_t>(k)] = a; }

    const Array& input(const Node& node, std::size_t i) const { return value(node.in[i].node); }

    // An array converted to `to` (bool -> int64 or float64, int64 -> float64: the widening casts
    // numpy makes), into scratch slot `slot`; the array itself when it is of that type already.
    Array converted(const Array& a, DType to, int slot) {
        if (a.dtype == to) return a;
        auto& b = casts_[slot];
        b.resize(static_cast<std::size_t>(a.size) + 1);
        if (to == DType::Float64) {
            double* o = b.data();
            if (a.dtype == DType::Bool)
                for (std::int64_t j = 0; j < a.size; ++j) o[j] = a.view<bool>()[j] ? 1.0 : 0.0;
            else
                for (std::int64_t j = 0; j < a.size; ++j) o[j] = static_cast<double>(a.view<std::int64_t>()[j]);
        } else if (to == DType::Int64 && a.dtype == DType::Bool) {
            auto* o = reinterpret_cast<std::int64_t*>(b.data());
            for (std::int64_t j = 0; j < a.size; ++j) o[j] = a.view<bool>()[j] ? 1 : 0;
        } else {
            throw NeedsInterpreter{};  // a narrowing conversion: never planned
        }
        return Array{to, reinterpret_cast<const char*>(b.data()), a.size, itemsize(to)};
    }

    // The common length of a node's array operands; operands of unequal length are numpy's to
    // broadcast or refuse.
    std::int64_t common_length(const Node& node) const {
        std::int64_t n = -1;
        for (const Operand& op : node.in) {
            if (op.node < 0) continue;
            const std::int64_t m = value(op.node).size;
            if (n < 0) n = m;
            else if (m != n) throw NeedsInterpreter{};
        }
        if (n < 0) throw NeedsInterpreter{};
        return n;
    }

    void step(int k, Event& event);
    void read(int k, const Node& node);
    void ufunc(int k, const Node& node, Event& event);
    void where(int k, const Node& node);
    void window(int k, const Node& node);
    void window2(int k, const Node& node);
    void cross(int k, const Node& node);
};

// ---------------------------------------------------------------------------------------------

inline void Evaluator::read(int k, const Node& node) {
    const Source& src = plan_.sources[static_cast<std::size_t>(node.source)];
    const double* col = src.columns[stock_];
    const std::int64_t d = static_cast<std::int64_t>(days_.size());
    const std::int64_t skip = node.param;
    const std::int64_t n = d > skip ? d - skip : 0;
    double* out = alloc<double>(k, n);
    if (!col) {
        std::fill(out, out + n, std::numeric_limits<double>::quiet_NaN());
        return;
    }
    for (std::int64_t j = 0; j < n; ++j) out[j] = col[days_[static_cast<std::size_t>(skip + j)] * src.row_step];
}

inline void Evaluator::ufunc(int k, const Node& node, Event& event) {
    const std::int64_t n = common_length(node);
    const std::size_t nin = node.in.size();
    char* data[8];
    std::intptr_t strides[8];
    if (nin + 1 > 8) throw NeedsInterpreter{};
    for (std::size_t i = 0; i < nin; ++i) {
        const Operand& op = node.in[i];
        if (op.node < 0) {
            data[i] = const_cast<char*>(reinterpret_cast<const char*>(op.bytes));
            strides[i] = 0;
        } else {
            const Array a = converted(value(op.node), op.dtype, static_cast<int>(i));
            data[i] = const_cast<char*>(a.data);
            strides[i] = static_cast<std::intptr_t>(a.stride);
        }
    }
    char* out;
    switch (node.out) {
        case DType::Bool: out = reinterpret_cast<char*>(alloc<bool>(k, n)); break;
        case DType::Int64: out = reinterpret_cast<char*>(alloc<std::int64_t>(k, n)); break;
        default: out = reinterpret_cast<char*>(alloc<double>(k, n)); break;
    }
    data[nin] = out;
    strides[nin] = static_cast<std::intptr_t>(itemsize(node.out));
    // numpy calls no loop over no elements, so an empty stock meets no guard either.
    if (node.loop.guard == Guard::NonNegativeExponent && n > 0) {
        const auto g = static_cast<std::size_t>(node.loop.guarded);
        const auto* e = reinterpret_cast<const std::int64_t*>(data[g]);
        const std::intptr_t step = strides[g] / static_cast<std::intptr_t>(sizeof(std::int64_t));
        const std::int64_t m = step == 0 ? 1 : n;
        for (std::int64_t j = 0; j < m; ++j)
            if (e[j * step] < 0) throw std::invalid_argument(kNegativePower);
    }
    const std::intptr_t dims[1] = {static_cast<std::intptr_t>(n)};
    if (node.loop.check_fpe) clear_fpe();
    const int r = node.loop.fn(node.loop.context, data, dims, strides, node.loop.aux);
    if (node.loop.check_fpe) event.fpe = raised_fpe();
    if (r != 0) throw NeedsInterpreter{};
}

inline void Evaluator::where(int k, const Node& node) {
    const std::int64_t n = common_length(node);
    const Operand& c = node.in[0];
    auto pick = [&](auto* out) {
        using T = std::remove_pointer_t<decltype(out)>;
        const Array cond = value(c.node);
        Array sides[2];
        T constant[2] = {};
        for (int s = 0; s < 2; ++s) {
            const Operand& op = node.in[static_cast<std::size_t>(s + 1)];
            if (op.node >= 0) sides[s] = converted(value(op.node), node.out, s);
            else std::memcpy(&constant[s], op.bytes, sizeof(T));
        }
        auto side = [&](int s, std::int64_t j) -> T {
            const Operand& op = node.in[static_cast<std::size_t>(s + 1)];
            return op.node >= 0 ? sides[s].view<T>()[j] : constant[s];
        };
        for (std::int64_t j = 0; j < n; ++j) {
            bool t;
            switch (cond.dtype) {
                case DType::Bool: t = cond.view<bool>()[j]; break;
                case DType::Int64: t = cond.view<std::int64_t>()[j] != 0; break;
                default: t = cond.view<double>()[j] != 0.0; break;  // NaN is true
            }
            out[j] = t ? side(0, j) : side(1, j);
        }
    };
    switch (node.out) {
        case DType::Bool: pick(alloc<bool>(k, n)); break;
        case DType::Int64: pick(alloc<std::int64_t>(k, n)); break;
        default: pick(alloc<double>(k, n)); break;
    }
}

inline void Evaluator::window(int k, const Node& node) {
    namespace w = ::zorbel::window;
    const Array& a = input(node, 0);
    const w::index_t n = static_cast<w::index_t>(node.param);
    auto run = [&](auto tag) {
        using T = decltype(tag);
        const w::Series<T> s = w::series(reinterpret_cast<const T*>(a.data), static_cast<w::index_t>(a.size),
                                         static_cast<w::index_t>(a.stride / static_cast<std::int64_t>(sizeof(T))));
        // The result is sized by the window check first, as the rolling module does.
        auto into = [&](auto r_tag, auto kernel) {
            using R = decltype(r_tag);
            const w::index_t m = w::window_count(s.size, n);
            kernel(alloc<R>(k, m));
        };
        switch (static_cast<WindowFn>(node.fn)) {
            case WindowFn::Count: into(std::int64_t{}, [&](std::int64_t* o) { w::count(s, n, o); }); break;
            case WindowFn::Sum: into(w::total_t<T>{}, [&](w::total_t<T>* o) { w::sum(s, n, o); }); break;
            case WindowFn::Product: into(w::total_t<T>{}, [&](w::total_t<T>* o) { w::product(s, n, o); }); break;
            case WindowFn::TsMax: into(T{}, [&](T* o) { w::ts_max(s, n, o); }); break;
            case WindowFn::TsMin: into(T{}, [&](T* o) { w::ts_min(s, n, o); }); break;
            case WindowFn::TsRank: into(0.0, [&](double* o) { w::ts_rank(s, n, o); }); break;
            case WindowFn::Zscore: into(0.0, [&](double* o) { w::zscore(s, n, o); }); break;
            case WindowFn::Skew: into(0.0, [&](double* o) { w::skew(s, n, o); }); break;
            case WindowFn::Kurt: into(0.0, [&](double* o) { w::kurt(s, n, o); }); break;
            case WindowFn::Avedev: into(0.0, [&](double* o) { w::avedev(s, n, o); }); break;
            case WindowFn::TsArgmax: into(0.0, [&](double* o) { w::ts_argmax(s, n, o); }); break;
            case WindowFn::TsArgmin: into(0.0, [&](double* o) { w::ts_argmin(s, n, o); }); break;
            case WindowFn::Ma: into(0.0, [&](double* o) { w::ma(s, n, o); }); break;
            case WindowFn::Ema: into(0.0, [&](double* o) { w::ema(s, n, o); }); break;
            case WindowFn::Wma: into(0.0, [&](double* o) { w::wma(s, n, o); }); break;
            case WindowFn::Std: into(0.0, [&](double* o) { w::stddev(s, n, o); }); break;
            case WindowFn::Var: into(0.0, [&](double* o) { w::variance(s, n, o); }); break;
            case WindowFn::Slope: into(0.0, [&](double* o) { w::slope(s, n, o); }); break;
        }
    };
    switch (a.dtype) {
        case DType::Bool: run(bool{}); break;
        case DType::Int64: run(std::int64_t{}); break;
        default: run(0.0); break;
    }
}

inline void Evaluator::window2(int k, const Node& node) {
    namespace w = ::zorbel::window;
    const Array& a = input(node, 0);
    const Array& b = input(node, 1);
    const w::index_t n = static_cast<w::index_t>(node.param);
    auto series_of = [](const Array& x, auto tag) {
        using T = decltype(tag);
        return w::series(reinterpret_cast<const T*>(x.data), static_cast<w::index_t>(x.size),
                         static_cast<w::index_t>(x.stride / static_cast<std::int64_t>(sizeof(T))));
    };
    auto run = [&](auto ta, auto tb) {
        const auto sa = series_of(a, ta);
        const auto sb = series_of(b, tb);
        w::check_same_length(sa.size, sb.size);
        double* o = alloc<double>(k, w::window_count(sa.size, n));
        switch (static_cast<Window2Fn>(node.fn)) {
            case Window2Fn::Covariance: w::covariance(n, sa, sb, o); break;
            case Window2Fn::Correlation: w::correlation(n, sa, sb, o); break;
            case Window2Fn::Regression: w::regression(n, sa, sb, o); break;
        }
    };
    auto with_b = [&](auto ta) {
        switch (b.dtype) {
            case DType::Bool: run(ta, bool{}); break;
            case DType::Int64: run(ta, std::int64_t{}); break;
            default: run(ta, 0.0); break;
        }
    };
    switch (a.dtype) {
        case DType::Bool: with_b(bool{}); break;
        case DType::Int64: with_b(std::int64_t{}); break;
        default: with_b(0.0); break;
    }
}

inline void Evaluator::cross(int k, const Node& node) {
    const Operand& o1 = node.in[0];
    const Operand& o2 = node.in[1];
    if (o1.node >= 0 && o2.node >= 0 && value(o1.node).size != value(o2.node).size)
        throw std::invalid_argument("cross: s1 and s2 differ in length (" + std::to_string(value(o1.node).size) +
                                    " and " + std::to_string(value(o2.node).size) + ")");
    const std::int64_t n = o1.node >= 0 ? value(o1.node).size : value(o2.node).size;
    bool* out = alloc<bool>(k, n > 1 ? n - 1 : 0);
    auto operand = [&](const Operand& op, auto&& f) {
        if (op.node >= 0) {
            const Array& a = value(op.node);
            switch (a.dtype) {
                case DType::Bool: return f(a.view<bool>());
                case DType::Int64: return f(a.view<std::int64_t>());
                default: return f(a.view<double>());
            }
        }
        if (op.dtype == DType::Int64) return f(ConstantView<std::int64_t>(op.i(), n));
        return f(ConstantView<double>(op.f(), n));
    };
    operand(o1, [&](auto v1) { operand(o2, [&](auto v2) { fill::cross(v1, v2, out); }); });
}

inline void Evaluator::step(int k, Event& event) {
    const Node& node = plan_.nodes[static_cast<std::size_t>(k)];
    switch (node.kind) {
        case Kind::Read: return read(k, node);
        case Kind::Ufunc: return ufunc(k, node, event);
        case Kind::Where: return where(k, node);
        case Kind::Window: return window(k, node);
        case Kind::Window2: return window2(k, node);
        case Kind::Head: {  // s[:-n], Python's slice rules
            Array a = input(node, 0);
            std::int64_t stop = -node.param;
            if (stop < 0) stop = std::max<std::int64_t>(stop + a.size, 0);
            else stop = std::min(stop, a.size);
            a.size = stop;
            return share(k, a);
        }
        case Kind::Tail: {  // s[k:], k >= 0
            Array a = input(node, 0);
            const std::int64_t start = std::min(node.param, a.size);
            a.data += start * a.stride;
            a.size -= start;
            return share(k, a);
        }
        case Kind::AsFloat: {
            const Array& a = input(node, 0);
            if (a.dtype == DType::Float64) return share(k, a);
            const Array c = converted(a, DType::Float64, 0);
            double* out = alloc<double>(k, c.size);
            std::memcpy(out, c.data, static_cast<std::size_t>(c.size) * sizeof(double));
            return;
        }
        case Kind::Cross: return cross(k, node);
        case Kind::FillValue: {
            const Array& a = input(node, 0);
            if (a.dtype != DType::Float64) return share(k, a);  // integers hold no NaN
            double* out = alloc<double>(k, a.size);
            fill::fillna_value(a.view<double>(), node.real, out);
            return;
        }
        case Kind::FillMean: {
            const Array& a = input(node, 0);
            if (a.dtype != DType::Float64 || !fill::fill_mean_needed(a.view<double>(), node.param)) return share(k, a);
            const Array in = a;
            double* out = alloc<double>(k, in.size);
            event.empty_mean = fill::fillna_mean(in.view<double>(), node.param, out) > 0;
            return;
        }
        case Kind::FillForward: {
            const Array& a = input(node, 0);
            if (a.dtype != DType::Float64 || fill::first_nan_from(a.view<double>()) < 0) return share(k, a);
            const Array in = a;
            fill::fillna_forward(in.view<double>(), node.param, alloc<double>(k, in.size));
            return;
        }
        case Kind::Dma: {
            const Array in = input(node, 0);
            smoothing::dma(in.view<double>(), node.real, alloc<double>(k, in.size));
            return;
        }
        case Kind::DmaArray: {
            const Array s = input(node, 0);
            const Array alpha = input(node, 1);
            if (s.size != alpha.size) throw AssertionFailed{};  // the kernel's bare assertion
            smoothing::dma_array(s.view<double>(), alpha.view<double>(), alloc<double>(k, s.size));
            return;
        }
        case Kind::Python: throw NeedsInterpreter{};
    }
}

}  // namespace plan
}  // namespace zorbel
