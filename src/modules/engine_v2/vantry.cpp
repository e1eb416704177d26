// zorbel.engine_v2.vantry: the execution context of one engine run.
//
// ThreadingVantry loads the leaf tables of a run (non-price leaves on the shared pool of 4 worker
// threads, price leaves with at most two daily price requests), holds the run's trading days and
// universe mask, gives each stock's day mask (volume above 0) and its stock series of any
// terminal factor, and stores the cross-sectional and fixed factors that the engine computes.
//
// A data client that keeps date-by-stock tables (wexmoor's get_price.tables, get_factor.tables)
// serves them directly: the context reads the client's own tables in place.  Any other client is
// asked for long frames; every table made from one is aligned to the run's trading days before any
// positional read (price tables filled with 0, the others with NaN), and whether it reaches the
// run's last trading day is decided on the table as loaded, before that alignment.  Float tables
// are read through a reader, (values, columns): the client's table or a column-major copy, read
// through its strides, and the stock's traded-day index (src/core/engine.hpp), so one read is a
// dictionary look-up and a gather.  The engine's plan takes a terminal's reader from `_table_of`.
#include <pybind11/numpy.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/arguments.hpp"
#include "common/factor.hpp"
#include "common/pyclass.hpp"
#include "common/engine.hpp"
#include "common/universe.hpp"
#include "core/engine.hpp"

namespace zorbel {
namespace {

namespace eng = zorbel::engine;
using namespace zorbel::engine_common;
using Positions = py::array_t<std::int64_t, py::array::c_style>;
using Floats = py::array_t<double, py::array::c_style>;

struct State {
    py::handle pd, np, wexmoor;
    py::handle DataFrame, AsyncResult;
    py::handle UserDefinedLeafFactor, FixedFactor, ZorbelDataUnavailable, ZorbelUserException;
    py::handle VOLUME_FACTOR, VOLUME_UNADJUSTED_FACTOR;
    py::handle ADJUSTED, UNADJUSTED, TURNOVER, PRICING, MAPPING;
    py::handle ensure_data_frame_get_factor;
    py::handle Event, LoadEscape, run_load;
    py::handle ThreadingVantry, PoolOnFirstUse;
    py::handle stale_pools;  // a list: the parent's pools in a forked child
};
State S;

py::object client(const char* name) { return S.wexmoor.attr(name); }

// ---------------------------------------------------------------- price-field tables

py::tuple allocate_price_call(py::object factors) {
    py::list all = new_list(factors);  // iterated once: a one-shot iterable serves as well
    py::list adjusted, unadjusted, either;
    for (auto f : all)
        if (contains(S.ADJUSTED, f)) adjusted.append(f);
    for (auto f : all)
        if (contains(S.UNADJUSTED, f)) unadjusted.append(f);
    for (auto f : all)
        if (contains(S.TURNOVER, f)) either.append(f);

    auto joined = [](const py::list& a, const py::list& b) {
        py::list out = new_list(a);
        for (auto x : b) out.append(x);
        return out;
    };
    if (adjusted.size() && !unadjusted.size()) {
        py::list adj = joined(adjusted, either);
        if (!contains(adj, S.VOLUME_FACTOR)) adj.append(S.VOLUME_FACTOR);
        return py::make_tuple(S.VOLUME_FACTOR, adj, py::list());
    }
    if (unadjusted.size() && !adjusted.size()) {
        py::list unadj = joined(unadjusted, either);
        if (!contains(unadj, S.VOLUME_UNADJUSTED_FACTOR)) unadj.append(S.VOLUME_UNADJUSTED_FACTOR);
        return py::make_tuple(S.VOLUME_UNADJUSTED_FACTOR, py::list(), unadj);
    }
    if (contains(adjusted, S.VOLUME_FACTOR)) return py::make_tuple(S.VOLUME_FACTOR, adjusted, joined(unadjusted, either));
    if (!contains(unadjusted, S.VOLUME_UNADJUSTED_FACTOR)) unadjusted.append(S.VOLUME_UNADJUSTED_FACTOR);
    return py::make_tuple(S.VOLUME_UNADJUSTED_FACTOR, adjusted, joined(unadjusted, either));
}

py::object ensure_data_frame_get_factor(py::object order_book_ids, py::object factor, py::object start_date,
                                        py::object end_date, py::object universe) {
    py::object answer = client("get_factor")(order_book_ids, factor, start_date, end_date, py::arg("universe") = universe,
                                             py::arg("expect_df") = true);
    if (answer.is_none()) return answer;
    return unstack_stocks(answer[factor], py::none());
}

// ---------------------------------------------------------------- the shared pool
//
// `ThreadingVantry.pool`: a ThreadPool of 4 worker threads, made at import and shared by every run of
// the process.  Two things about processes made by `multiprocessing`:
// - A pool's queue holds two named semaphores.  Made under the "spawn" or "forkserver" start method
//   they are registered with the resource tracker until the pool is collected, which never happens to
//   this pool: a worker ended by its `Pool` (`terminate()`, as `with Pool() as p:` does, sends SIGTERM,
//   and no exit handler runs) leaves them to the tracker, which warns of "leaked semaphore objects".
//   The queue is therefore made as under the "fork" start method, whose semaphores are unlinked as
//   they are made (the queue serves the threads of this process only) and need no release.
// - A child made by fork has none of its parent's threads: a task put on the parent's pool would
//   wait for ever.  At the fork (`os.register_at_fork`) the child's attribute becomes a pool started
//   on first use: `_PoolOnFirstUse`, a descriptor in the class's namespace, whose first read (from the
//   class, a subclass or a context, by the engine or by a user's code) makes the child's own pool, puts
//   it in the attribute's place and answers it.  Every read thus answers a working pool, from the fork
//   on, while a child that never reads it (one that never runs the engine, or execs at once) starts no
//   thread.  The parent's pool is kept, never used: collecting it would touch locks that a parent's
//   thread may have held.

py::object new_pool() {
    py::module_ pool_mod = py::module_::import("multiprocessing.pool");
    py::object ThreadPool = pool_mod.attr("ThreadPool");
    py::object fork;
    try {
        fork = py::module_::import("multiprocessing").attr("get_context")("fork");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return ThreadPool(4);  // no fork on this platform (Windows): no named semaphores either
    }
    // ThreadPool(4), its queue made in the "fork" context (ThreadPool passes no context of its own).
    py::object pool = ThreadPool.attr("__new__")(ThreadPool);
    pool_mod.attr("Pool").attr("__init__")(pool, 4, py::none(), py::tuple(), py::none(), fork);
    return pool;
}

// What the class's namespace holds under `pool` (a read of the attribute would start a pool).
py::object pool_in_namespace() { return S.ThreadingVantry.attr("__dict__")["pool"]; }

// `_PoolOnFirstUse.__get__`: the child's own pool, in the attribute's place from now on.  Making it
// lets other threads run: one of them may have been first, and its pool is the one kept.
py::object start_pool(py::object self) {
    py::object pool = new_pool();
    py::object now = pool_in_namespace();
    if (!now.is(self) && !isinstance_of(now, S.PoolOnFirstUse)) {
        pool.attr("terminate")();
        return now;
    }
    py::setattr(S.ThreadingVantry, "pool", pool);
    return pool;
}

// In a child made by fork: the attribute is a pool started on first use.
void pool_after_fork() {
    py::object pool = pool_in_namespace();
    if (!isinstance_of(pool, S.PoolOnFirstUse)) {
        if (!S.stale_pools) S.stale_pools = keep(py::list());
        py::reinterpret_borrow<py::list>(S.stale_pools).append(pool);
    }
    py::setattr(S.ThreadingVantry, "pool", py::reinterpret_borrow<py::object>(S.PoolOnFirstUse)());
}

// ---------------------------------------------------------------- loads on the pool
//
// Every load of a run goes to the shared pool through `_run_load`, which
// - skips a load whose run has ended before a worker took it up (the run's `_ended` event): a run
//   ends, with its result or with an error, only once each of its loads has been skipped or has
//   finished (`_end_loads`), so that no load of one call warns during the next;
// - hands what a load raises beyond Exception (SystemExit, KeyboardInterrupt, GeneratorExit, a
//   BaseException of one's own) to the engine's thread inside a `_LoadEscape`: the pool's worker
//   delivers an Exception as the task's outcome and lives on, where anything else would end the
//   worker with the outcome never delivered and the read waiting for ever.  Collecting the load
//   raises what the load raised.

py::object run_load(py::object ended, py::object func, py::tuple args) {
    if (truth(ended.attr("is_set")())) return py::none();
    PyObject* result = PyObject_Call(func.ptr(), args.ptr(), nullptr);
    if (result) return py::reinterpret_steal<py::object>(result);
    if (PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    if (trace) PyException_SetTraceback(value, trace);
    py::object raised = py::reinterpret_steal<py::object>(value);
    Py_XDECREF(type);
    Py_XDECREF(trace);
    py::object escape = py::reinterpret_borrow<py::object>(S.LoadEscape)(raised);
    PyErr_SetObject(S.LoadEscape.ptr(), escape.ptr());
    throw py::error_already_set();
}

// Queues `func(*args)` on the pool as one of the run's loads; returns its pending result.
py::object queue_load(py::handle self, py::handle func, const py::tuple& args) {
    py::tuple task(args.size() + 2);
    task[0] = self.attr("_ended");
    task[1] = func;
    for (std::size_t k = 0; k < args.size(); ++k) task[k + 2] = args[k];
    py::object pending = self.attr("pool").attr("apply_async")(S.run_load, py::arg("args") = task);
    py::list(self.attr("_loads")).append(pending);
    return pending;
}

// A pending load's value, or what the load raised.
py::object collect(py::handle pending) {
    try {
        return pending.attr("get")();
    } catch (py::error_already_set& e) {
        if (!e.matches(S.LoadEscape)) throw;
        py::object raised = e.value().attr("args")[py::int_(0)];
        PyErr_Restore(py::type::of(raised).inc_ref().ptr(), raised.inc_ref().ptr(),
                      PyException_GetTraceback(raised.ptr()));
        throw py::error_already_set();
    }
}

// Ends the run's loads: those no worker has taken up are skipped, the others waited for.
void end_loads(py::object self) {
    py::object ended = py::getattr(self, "_ended", py::none());
    if (ended.is_none()) return;
    ended.attr("set")();
    for (auto pending : py::list(self.attr("_loads"))) pending.attr("wait")();
}

// ---------------------------------------------------------------- tables and reads

// A terminal factor's shift, the number of its leading values a read drops: an integer (a numpy
// integer too), else a TypeError naming the factor (a factor of one's own with shift = 1.5).
long long shift_count(py::handle factor) {
    py::object shift = factor.attr("shift");
    py::int_ n = PyLong_CheckExact(shift.ptr())
                     ? py::reinterpret_borrow<py::int_>(shift)
                     : arguments::integer(shift, ("factor " + label_of(factor)).c_str(), "shift");
    return saturated(n);
}

// Whether a table as loaded serves the run: not None, not empty, its last row on the run's last
// trading day.  Values that are not DataFrames are only tested for None.
bool available(py::handle value, py::handle index) {
    if (value.is_none()) return false;
    if (!isinstance_of(value, S.DataFrame)) return true;
    if (value.attr("empty").cast<bool>()) return false;
    if (py::len(index) == 0) return true;
    py::object idx = value.attr("index");
    return equal(idx[py::int_(-1)], index[py::int_(-1)]);
}

// Whether a table as loaded runs past the run's last trading day (a table of the wrong days).
bool ends_late(py::handle value, py::handle index) {
    if (!isinstance_of(value, S.DataFrame) || value.attr("empty").cast<bool>() || py::len(index) == 0) return false;
    py::object idx = value.attr("index");
    const int later = PyObject_RichCompareBool(py::object(idx[py::int_(-1)]).ptr(),
                                               py::object(index[py::int_(-1)]).ptr(), Py_GT);
    if (later < 0) throw py::error_already_set();
    return later == 1;
}

// The run's last trading day as a date (None when the run has no trading day).
py::object last_day(py::handle self) {
    py::object index = self.attr("index");
    return py::len(index) ? index[py::int_(-1)].attr("date")() : py::object(py::none());
}

// "factor {}@{} not available", followed by what the run found out about the factor's data.
[[noreturn]] void raise_unavailable(py::handle self, py::handle factor, const std::string& detail = std::string()) {
    std::string why = detail;
    py::object stale = py::getattr(self, "_stale", py::none());
    if (why.empty() && PyDict_Check(stale.ptr()))
        if (PyObject* found = dict_get(stale, factor)) why = str_of(found);
    engine_common::raise_unavailable(S.ZorbelDataUnavailable, py::str(label_of(factor)), last_day(self), why);
}

// A column-major float copy of a table and its column positions, or None for a table whose
// columns are not all float64 (those are read through pandas, keeping their dtype).
py::object make_reader(py::handle table, bool force_float) {
    py::object dtypes = table.attr("dtypes");
    py::object f64 = S.np.attr("dtype")("float64");
    if (!force_float) {
        for (auto dt : dtypes.attr("tolist")())
            if (!equal(dt, f64)) return py::none();
    }
    py::object values = S.np.attr("asfortranarray")(table.attr("to_numpy")(py::arg("dtype") = "float64"));
    py::dict columns;
    Py_ssize_t i = 0;
    for (auto c : table.attr("columns")) {
        if (!PyDict_Contains(columns.ptr(), c.ptr())) columns[c] = py::int_(i);
        ++i;
    }
    return py::make_tuple(values, columns);
}

// Aligns a loaded table to the run's trading days; price tables fill the new rows with 0.
py::object align(py::handle table, py::handle index, bool price) {
    if (price) return table.attr("reindex")(index, py::arg("fill_value") = 0);
    return table.attr("reindex")(index);
}

// ---------------------------------------------------------------- the data client's table road

// The data client's date-by-stock form of an answer: `tables` of the function that gives the long
// answer (None when that function offers none, as a wrapper or another client's function).
py::object table_road(const char* name) { return py::getattr(client(name), "tables", py::none()); }

// The reader of one table of a table-road answer: the client's table itself (a view, no copy) and
// the requested stocks' columns in it.
py::tuple road_reader(py::handle answer, py::handle field, py::handle index) {
    py::object values = answer.attr("tables")[field];
    const Grid g = grid_of(values);
    if (g.nrows != static_cast<std::size_t>(py::len(index)))
        throw py::value_error("the data client's table of " + short_label(field) + " has " + std::to_string(g.nrows) +
                              " days for a run of " + std::to_string(py::len(index)) + " trading days");
    py::dict columns;
    py::list ids = new_list(answer.attr("order_book_ids"));
    auto cols = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(answer.attr("columns"));
    if (!cols || static_cast<std::size_t>(cols.size()) != ids.size())
        throw py::value_error("the data client's table answer pairs no column with each stock");
    for (std::size_t k = 0; k < ids.size(); ++k) {
        const std::int64_t c = cols.data()[k];
        if (c < 0 || static_cast<std::size_t>(c) >= g.ncols)
            throw py::value_error("the data client's table answer names a column outside its tables");
        if (!PyDict_Contains(columns.ptr(), ids[k].ptr())) columns[ids[k]] = py::int_(c);
    }
    return py::make_tuple(values, columns);
}

// ---------------------------------------------------------------- stale data
//
// A stock's column does not depend on the other stocks requested: a requested stock without a row
// on the run's last trading day (suspended that day, delisted, not listed yet), or without any row
// in the range, gets NaN on the days it has no value, as it would beside stocks that have one.  A
// client field is unavailable only when the data holds no value of it for any stock on that day:
// data that has not reached the day yet (stale data).  The stocks listed that day are asked for the
// field on that day alone, only when the requested ones have no row on it.

// Whether the data holds the field (see engine_common::market_holds) on the run's last trading day.
bool market_holds(py::handle self, py::handle field, const char* adjust_type) {
    py::object index = self.attr("index");
    if (!py::len(index)) return true;  // no trading day: nothing is missing
    return engine_common::market_holds(S.wexmoor, index[py::int_(-1)], field, adjust_type);
}

// Records that `leaf` is unavailable because the data holds nothing for it on the last day.
void mark_stale(py::handle self, py::handle leaf) {
    py::dict stale = self.attr("_stale");
    stale[leaf] = py::str(holds_none(label_of(leaf), last_day(self)));
}

// The reader of a table without a value for any requested stock: every read is NaN, every day
// untraded.
py::tuple no_rows(py::handle self) {
    const auto ndays = static_cast<py::ssize_t>(py::len(self.attr("index")));
    py::array_t<double, py::array::f_style> values(std::vector<py::ssize_t>{ndays, 0});
    return py::make_tuple(values, py::dict());
}

// Stores `reader` for `leaf`: its table is read through it.
void store_reader(py::handle self, py::handle leaf, const py::tuple& reader) {
    py::dict ctx = self.attr("_context"), readers = self.attr("_readers");
    ctx[leaf] = reader[0];
    readers[leaf] = reader;
}

// Stores a table-road answer (not None) for `leaf` (its table `field`): the table when it `serves`
// the run, None otherwise; its reader serves every read.  Returns the stored value.
py::object store_road_answer(py::handle self, py::handle leaf, py::handle answer, py::handle field, bool serves) {
    py::tuple reader = road_reader(answer, field, self.attr("index"));
    store_reader(self, leaf, reader);
    if (serves) return reader[0];
    py::dict ctx = self.attr("_context");
    ctx[leaf] = py::none();
    return py::none();
}

// Stores a factor field's load (a table-road answer or an unstacked table; None when the client
// has no row for the requested stocks in the range): the table when the requested stocks have a
// row on the last day, or when the data holds the field on that day for some other stock (a load
// without rows then reads NaN); None when the data is stale, or the table runs past the last day.
// Returns the stored value.
py::object store_field(py::handle self, py::handle leaf, py::object table) {
    py::object index = self.attr("index");
    py::object name = leaf.attr("name");
    py::dict ctx = self.attr("_context");
    const bool road = contains(self.attr("_table_loads"), leaf);
    const bool late = !road && !table.is_none() && ends_late(table, index);
    const bool reaches = !table.is_none() && (road ? truth(table.attr("last_day")) : available(table, index));
    if (late || (!reaches && !market_holds(self, name, nullptr))) {
        if (!late) mark_stale(self, leaf);
        ctx[leaf] = py::none();
        return py::none();
    }
    if (table.is_none()) {
        py::tuple reader = no_rows(self);
        store_reader(self, leaf, reader);
        return reader[0];
    }
    if (road) return store_road_answer(self, leaf, table, name, true);
    py::object stored = align(table, index, false);
    ctx[leaf] = stored;
    return stored;
}

// Stores a loaded leaf table in the context: aligned when it serves the run, None otherwise.
py::object store_loaded(py::handle self, py::handle factor, py::object table, bool price) {
    // A user-defined leaf's values are a frame of dates by stocks: anything else (an array, a
    // Series, a list) has no dates and stocks to read by, and would be read as no data.
    if (!table.is_none() && !isinstance_of(table, S.DataFrame) && isinstance_of(factor, S.UserDefinedLeafFactor))
        throw py::type_error("the user-defined leaf " + short_label(factor) + ": execute returned " + type_name(table) +
                             "; it must return None (no data) or a pandas DataFrame of dates by order book ids");
    if (!isinstance_of(factor, S.UserDefinedLeafFactor)) return store_field(self, factor, table);
    // A user-defined leaf's frame is its own data: it serves when it reaches the last day.
    py::dict ctx = self.attr("_context");
    py::object index = self.attr("index");
    py::object stored = py::none();
    if (available(table, index))
        stored = isinstance_of(table, S.DataFrame) ? align(table, index, price) : table;
    ctx[factor] = stored;
    return stored;
}

// Float values of a 1-D column of `nrows` days at the traded positions, without the first `skip`.
py::array gather(const double* column, std::size_t nrows, std::ptrdiff_t stride, const Positions& days,
                 std::size_t skip) {
    const std::size_t ntraded = static_cast<std::size_t>(days.size());
    Floats out(static_cast<py::ssize_t>(skip >= ntraded ? 0 : ntraded - skip));
    eng::gather_traded(column, nrows, stride, days.data(), ntraded, skip, out.mutable_data());
    return std::move(out);
}

Positions positions_of(py::handle mask) {
    py::array_t<bool, py::array::c_style | py::array::forcecast> m(py::reinterpret_borrow<py::object>(mask));
    if (m.ndim() != 1) throw py::value_error("a day mask is one-dimensional");
    std::vector<std::int64_t> idx;
    eng::traded_day_index(m.data(), static_cast<std::size_t>(m.size()), idx);
    Positions out(static_cast<py::ssize_t>(idx.size()));
    std::copy(idx.begin(), idx.end(), out.mutable_data());
    return out;
}

py::object get_mask_for(py::object self, py::object order_book_id) {
    py::object cached = self.attr("_mask_ob");
    if (!cached.is_none() && equal(cached, order_book_id)) return self.attr("_mask");

    py::tuple volume = self.attr("_volume_reader");
    const Grid values = grid_of(volume[0]);
    py::dict columns = volume[1];
    const std::size_t nrows = values.nrows;
    py::array_t<bool> mask(static_cast<py::ssize_t>(nrows));
    bool* out = mask.mutable_data();
    PyObject* col = dict_get(columns, order_book_id);
    std::size_t traded = 0;
    if (col) {
        const auto j = py::reinterpret_borrow<py::int_>(col).cast<std::size_t>();
        traded = eng::traded_day_mask(values.column(j), nrows, values.row_step, out);
    } else {
        // No price rows for the stock: every day untraded.
        std::fill(out, out + nrows, false);
    }
    Positions days(static_cast<py::ssize_t>(traded));
    std::int64_t* d = days.mutable_data();
    for (std::size_t r = 0; r < nrows; ++r)
        if (out[r]) *d++ = static_cast<std::int64_t>(r);
    self.attr("_mask") = mask;
    self.attr("_mask_days") = days;
    self.attr("_mask_ob") = order_book_id;
    return std::move(mask);
}

py::object select(py::handle value, py::handle mask) {
    return S.np.attr("asarray")(value)[mask];
}

// A stock's column of a table; a stock listed twice is one stock, read from its first column.
py::object column_of(py::handle table, py::handle order_book_id) {
    py::object column = table[order_book_id];
    if (isinstance_of(column, S.DataFrame))
        column = column.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
    return column;
}

py::object get_factor_value(py::object self, py::object factor, py::object order_book_id) {
    py::dict ctx = self.attr("_context");
    PyObject* raw = dict_get(ctx, factor);
    if (!raw) {
        PyErr_SetObject(PyExc_KeyError, factor.ptr());  // the dictionary's own KeyError
        throw py::error_already_set();
    }
    py::object value = py::reinterpret_borrow<py::object>(raw);
    if (isinstance_of(value, S.AsyncResult)) {
        // Collect the pool's load once; a load that raised raises here and stays pending.
        value = store_loaded(self, factor, collect(value), false);
    }
    if (value.is_none()) raise_unavailable(self, factor);

    py::dict readers = self.attr("_readers");
    PyObject* found = dict_get(readers, factor);
    py::object reader;
    if (found) {
        reader = py::reinterpret_borrow<py::object>(found);
    } else {
        if (!available(value, self.attr("index"))) raise_unavailable(self, factor);
        reader = isinstance_of(value, S.DataFrame) ? make_reader(value, false) : py::object(py::none());
        readers[factor] = reader;
    }

    py::object mask = self.attr("get_mask_for")(order_book_id);
    Positions days = mask.is(self.attr("_mask")) ? Positions(py::object(self.attr("_mask_days"))) : positions_of(mask);
    const long long shift = shift_count(factor);
    const std::size_t skip = shift > 0 ? static_cast<std::size_t>(shift) : 0;  // a negative shift: sliced below

    // Float tables and fixed-factor arrays are gathered here with the shift already dropped; other
    // values are selected through numpy and sliced after.
    py::object selected;
    bool skipped = false;
    if (isinstance_of(factor, S.FixedFactor)) {
        auto arr = py::array::ensure(value);
        if (arr && arr.ndim() == 1 && py::isinstance<py::array_t<double>>(arr) &&
            arr.strides(0) % static_cast<py::ssize_t>(sizeof(double)) == 0) {
            const auto* data = static_cast<const double*>(arr.data());
            const std::ptrdiff_t stride = arr.strides(0) / static_cast<py::ssize_t>(sizeof(double));
            selected = gather(data, static_cast<std::size_t>(arr.shape(0)), stride, days, skip);
            skipped = true;
        } else {
            selected = select(value, mask);
        }
    } else if (!reader.is_none()) {
        py::tuple r = reader;
        const Grid values = grid_of(r[0]);
        if (PyObject* col = dict_get(r[1], order_book_id)) {
            const auto j = py::reinterpret_borrow<py::int_>(col).cast<std::size_t>();
            selected = gather(values.column(j), values.nrows, values.row_step, days, skip);
        } else {
            // A stock the table lacks: NaN on each of its traded days.
            const std::size_t n = static_cast<std::size_t>(days.size());
            Floats nan(static_cast<py::ssize_t>(n > skip ? n - skip : 0));
            std::fill(nan.mutable_data(), nan.mutable_data() + nan.size(), std::numeric_limits<double>::quiet_NaN());
            selected = std::move(nan);
        }
        skipped = true;
    } else if (contains(value, order_book_id)) {
        selected = select(column_of(value, order_book_id), mask);
    } else {
        selected = S.np.attr("full")(mask.attr("sum")(), std::numeric_limits<double>::quiet_NaN());
    }
    if (skipped && shift >= 0) return selected;
    return selected[py::slice(shift, PY_SSIZE_T_MAX, 1)];
}

// The table the engine's plan reads a terminal factor from, collected and checked as a first read
// collects and checks it: (values, columns), a two-dimensional float64 array of the run's days by
// columns and a dict from stock to column; (values, None) for a fixed factor's one float64 column
// over the run's days; None when the factor is to be read through get_factor_value instead (no
// entry, a load that failed, missing data, values that are not all float64), which raises what it
// raises at the read where the evaluation meets it.
py::object table_of(py::object self, py::object factor) {
    try {
        py::dict ctx = self.attr("_context");
        PyObject* raw = dict_get(ctx, factor);
        if (!raw) return py::none();
        py::object value = py::reinterpret_borrow<py::object>(raw);
        if (isinstance_of(value, S.AsyncResult)) value = store_loaded(self, factor, collect(value), false);
        if (value.is_none()) return py::none();
        if (isinstance_of(factor, S.FixedFactor)) {
            if (!py::isinstance<py::array_t<double>>(value)) return py::none();
            auto arr = py::reinterpret_borrow<py::array>(value);
            if (arr.ndim() != 1 || static_cast<std::size_t>(arr.shape(0)) != py::len(self.attr("index")) ||
                arr.strides(0) % static_cast<py::ssize_t>(sizeof(double)) != 0)
                return py::none();
            return py::make_tuple(value, py::none());
        }
        py::dict readers = self.attr("_readers");
        if (PyObject* found = dict_get(readers, factor)) return py::reinterpret_borrow<py::object>(found);
        if (!available(value, self.attr("index"))) return py::none();
        py::object reader = isinstance_of(value, S.DataFrame) ? make_reader(value, false) : py::object(py::none());
        readers[factor] = reader;
        return reader;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

// ---------------------------------------------------------------- construction

py::list distinct(py::handle order_book_ids, py::dict& positions);

void load_prices(py::object self, py::object order_book_ids, py::object start_date, py::object end_date,
                 const py::list& leaves, const char* adjust_type, bool mapped) {
    py::list fields;
    for (auto leaf : leaves) {
        py::object name = leaf.attr("name");
        fields.append(mapped ? py::object(S.MAPPING[name]) : name);
    }
    py::object road = table_road("get_price");
    py::object answer = road.is_none()
                            ? client("get_price")(order_book_ids, start_date, end_date, py::arg("frequency") = "1d",
                                                  py::arg("adjust_type") = adjust_type, py::arg("fields") = fields,
                                                  py::arg("expect_df") = true)
                            : road(order_book_ids, start_date, end_date, py::arg("fields") = fields,
                                   py::arg("adjust_type") = adjust_type);
    py::object index = self.attr("index");
    py::object volume_leaf = self.attr("_volume_factor");
    // Stale prices: the data holds none of these fields for any stock on the last day.  Asked only
    // when the requested stocks have no row on that day.
    auto stale = [&] {
        if (market_holds(self, fields, adjust_type)) return false;
        for (auto leaf : leaves) mark_stale(self, leaf);
        return true;
    };
    if (answer.is_none() && py::len(index)) {
        // No price row for any requested stock in the range: a request of stocks the client does
        // not know at all says so; known stocks that did not trade in the range (not listed yet,
        // delisted, suspended throughout) read NaN on every day, as beside stocks that traded.
        require_known_stock(S.wexmoor, S.ZorbelUserException, order_book_ids);
        if (stale()) raise_unavailable(self, leaves[0]);
        py::tuple reader = no_rows(self);
        for (auto leaf : leaves) store_reader(self, leaf, reader);
        self.attr("_volume_reader") = reader;
        return;
    }
    if (!road.is_none() && !answer.is_none()) {
        // The client's own tables, read in place: nothing to unstack, align or copy.
        const bool serves = truth(answer.attr("last_day")) || !stale();
        py::dict readers = self.attr("_readers");
        for (size_t i = 0; i < leaves.size(); ++i) {
            py::object leaf = leaves[i];
            store_road_answer(self, leaf, answer, fields[i], serves);
            if (equal(leaf, volume_leaf)) self.attr("_volume_reader") = readers[leaf];
        }
        return;
    }
    py::dict ctx = self.attr("_context");
    int serves = -1;  // the fields of one answer share its rows: decided on the first table
    for (size_t i = 0; i < leaves.size(); ++i) {
        py::object leaf = leaves[i];
        py::object table = answer.is_none()
                               ? py::reinterpret_borrow<py::object>(S.DataFrame)(py::arg("index") = index)
                               : unstack_stocks(answer[fields[i]], py::int_(0));
        if (serves < 0) serves = available(table, index) || (!ends_late(table, index) && !stale());
        py::object aligned = align(table, index, true);
        ctx[leaf] = serves ? aligned : py::object(py::none());
        if (equal(leaf, volume_leaf)) self.attr("_volume_reader") = make_reader(aligned, true);
    }
}

std::int64_t listing_day(py::handle value, bool& missing) {
    missing = false;
    if (value.is_none()) return missing = true, 0;
    if (py::isinstance<py::str>(value)) {
        const std::string text = value.cast<std::string>();
        const std::int64_t day = eng::date_text_to_int(text);
        if (day < 0) throw py::value_error("stock listing: bad date text " + short_label(value));
        return day;
    }
    if (S.pd.attr("isna")(value).cast<bool>()) return missing = true, 0;
    py::object ts = S.pd.attr("Timestamp")(value);
    return ts.attr("year").cast<std::int64_t>() * 10000 + ts.attr("month").cast<std::int64_t>() * 100 +
           ts.attr("day").cast<std::int64_t>();
}

// The distinct order book ids, in first-seen order, and their column positions.
py::list distinct(py::handle order_book_ids, py::dict& positions) {
    py::list out;
    for (auto ob : order_book_ids) {
        if (PyDict_Contains(positions.ptr(), ob.ptr())) continue;
        positions[ob] = py::int_(py::len(out));
        out.append(ob);
    }
    return out;
}

// "all": listed on the day and not yet delisted.  The columns are the requested stocks that the
// listing holds with both dates, in request order; a stock it does not hold, or holds without a
// date, has no column and so is outside the universe wherever the mask is applied.
py::object listing_mask(py::handle index, py::handle order_book_ids) {
    py::dict positions;
    py::list requested = distinct(order_book_ids, positions);
    const std::size_t ndays = py::len(index), nrequested = requested.size();

    std::vector<std::int64_t> days(ndays);
    {
        py::object di = S.pd.attr("DatetimeIndex")(index);
        auto y = py::array_t<std::int64_t>(di.attr("year").attr("to_numpy")("int64"));
        auto mo = py::array_t<std::int64_t>(di.attr("month").attr("to_numpy")("int64"));
        auto d = py::array_t<std::int64_t>(di.attr("day").attr("to_numpy")("int64"));
        for (std::size_t r = 0; r < ndays; ++r) days[r] = y.at(r) * 10000 + mo.at(r) * 100 + d.at(r);
    }

    py::object listing = client("all_instruments")("CS");
    py::list ids = listing["order_book_id"].attr("tolist")();
    py::list listed = listing["listed_date"].attr("tolist")();
    py::list delisted = listing["de_listed_date"].attr("tolist")();
    std::vector<bool> seen(nrequested, false), dated(nrequested, false);
    std::vector<std::int64_t> in_day(nrequested, 0), out_day(nrequested, 0);
    for (size_t k = 0; k < ids.size(); ++k) {
        PyObject* pos = dict_get(positions, ids[k]);
        if (!pos) continue;
        const auto j = py::reinterpret_borrow<py::int_>(pos).cast<std::size_t>();
        if (seen[j]) continue;  // the first listing row of a stock counts
        seen[j] = true;
        bool missing_in = false, missing_out = false;
        in_day[j] = listing_day(listed[k], missing_in);
        out_day[j] = listing_day(delisted[k], missing_out);
        if (out_day[j] == 0) out_day[j] = eng::not_delisted;  // "0000-00-00": not delisted
        dated[j] = !missing_in && !missing_out;
    }
    py::list columns;
    std::vector<std::size_t> kept;
    for (std::size_t j = 0; j < nrequested; ++j)
        if (dated[j]) {
            columns.append(requested[j]);
            kept.push_back(j);
        }
    py::array_t<bool, py::array::f_style> mask({ndays, kept.size()});
    bool* out = mask.mutable_data();
    for (std::size_t c = 0; c < kept.size(); ++c)
        eng::listed_day_mask(days.data(), ndays, in_day[kept[c]], out_day[kept[c]], out + c * ndays);
    return py::reinterpret_borrow<py::object>(S.DataFrame)(mask, py::arg("index") = index, py::arg("columns") = columns);
}

// An index id: membership per day from the index components; the answer's dates are converted
// to Timestamps and laid over the run's days, and a day without members is all outside.
py::object components_mask(py::handle index, py::handle order_book_ids, py::handle universe, py::handle start_date,
                           py::handle end_date) {
    py::dict positions;
    py::list columns = distinct(order_book_ids, positions);
    const std::size_t ndays = py::len(index), ncols = columns.size();
    py::array_t<bool, py::array::f_style> mask({ndays, ncols});
    bool* out = mask.mutable_data();
    std::fill(out, out + ndays * ncols, false);

    if (!py::isinstance<py::str>(universe)) throw universes::unknown(universe);
    py::object answer = client("index_components")(universe, py::arg("start_date") = start_date,
                                                   py::arg("end_date") = end_date);
    // No members in the range: a range before the index's first member list is all outside, but an
    // id that names no index (a stock, or one the client does not know) or an index whose members
    // the client cannot tell on any day (a store without member lists: none on its latest day
    // either) is a universe it cannot resolve, a mistake in the request, not an empty universe.
    if (answer.is_none() && (!universes::names_index(client("instruments")(universe)) ||
                             client("index_components")(universe).is_none()))
        throw universes::unknown(universe);
    if (!answer.is_none()) {
        if (!py::hasattr(answer, "items"))
            throw py::type_error("index_components(" + short_label(universe) + ") answered " +
                                 str_of(py::type::of(answer).attr("__name__")) + ", expected a mapping");
        py::list keys, members;
        for (auto item : answer.attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            keys.append(kv[0]);
            members.append(kv[1]);
        }
        if (keys.size()) {
            py::object days = S.pd.attr("to_datetime")(keys).attr("normalize")();
            auto rows = py::array_t<std::int64_t>(index.attr("get_indexer")(days).attr("astype")("int64"));
            for (size_t k = 0; k < keys.size(); ++k) {
                const std::int64_t r = rows.at(static_cast<py::ssize_t>(k));
                if (r < 0 || members[k].is_none()) continue;  // a day outside the run
                for (auto ob : members[k]) {
                    if (ob.is_none()) continue;
                    PyObject* pos = dict_get(positions, ob);
                    if (!pos) continue;
                    const auto j = py::reinterpret_borrow<py::int_>(pos).cast<std::size_t>();
                    out[j * ndays + static_cast<std::size_t>(r)] = true;
                }
            }
        }
    }
    return py::reinterpret_borrow<py::object>(S.DataFrame)(mask, py::arg("index") = index, py::arg("columns") = columns);
}

// The requested stocks the data client does not know (`_unknown_ids`, in request order): they get
// NaN values, as any stock without data, and the engine's entry names them in a warning.  Only a
// stock without a column in the volume table can be unknown (on the client's table road those are
// exactly the unknown ones), so the client is asked about those only.
py::list unknown_stocks(py::handle self, py::handle order_book_ids) {
    py::tuple volume = self.attr("_volume_reader");
    return unknown_to_client(S.wexmoor, order_book_ids, py::object(volume[1]));
}

// Construction after the loads are queued: the price, calendar and universe requests.
void load_tables(py::object self, const py::list& all, py::object order_book_ids, py::object start_date,
                 py::object end_date, py::object universe) {
    py::list price;
    for (auto leaf : all)
        if (contains(S.PRICING, leaf)) price.append(leaf);
    py::tuple allocated = allocate_price_call(price);
    self.attr("_volume_factor") = allocated[0];

    // The trading days come first: the price tables are aligned to them.
    self.attr("index") = S.pd.attr("to_datetime")(client("get_trading_dates")(start_date, end_date));
    self.attr("mask") = py::none();
    self.attr("_mask_ob") = py::none();
    self.attr("_mask") = py::none();
    self.attr("_mask_days") = py::none();

    py::list adjusted = allocated[1], unadjusted = allocated[2];
    if (adjusted.size()) load_prices(self, order_book_ids, start_date, end_date, adjusted, "post_volume", false);
    if (unadjusted.size()) load_prices(self, order_book_ids, start_date, end_date, unadjusted, "none", true);
    self.attr("_unknown_ids") = unknown_stocks(self, order_book_ids);
    // Whether a stock is requested twice: only then may a cross-sectional frame repeat a column.
    self.attr("_repeated_ids") = py::bool_(py::len(py::set(order_book_ids)) < py::len(order_book_ids));

    if (!universe.is_none()) {
        py::object index = self.attr("index");
        if (py::isinstance<py::str>(universe) && universe.cast<std::string>() == "all")
            self.attr("mask") = listing_mask(index, order_book_ids);
        else
            self.attr("mask") = components_mask(index, order_book_ids, universe, start_date, end_date);
    }
}

void vantry_init(py::object self, py::object leaves, py::object order_book_ids, py::object start_date,
                 py::object end_date, py::object universe) {
    py::list all = new_list(leaves);
    self.attr("_ended") = S.Event();
    self.attr("_loads") = py::list();
    try {
        // Queue the loads first so that they overlap the price, calendar and universe requests
        // below.  A client that keeps date-by-stock tables serves them directly.
        py::dict ctx;
        py::set table_loads;
        py::object road = table_road("get_factor");
        for (auto leaf : all) {
            if (contains(S.PRICING, leaf) || isinstance_of(leaf, S.UserDefinedLeafFactor)) continue;
            py::tuple args = py::make_tuple(order_book_ids, leaf.attr("name"), start_date, end_date, universe);
            ctx[leaf] = queue_load(self, road.is_none() ? py::handle(S.ensure_data_frame_get_factor) : py::handle(road), args);
            if (!road.is_none()) table_loads.add(leaf);
        }
        py::dict user;
        for (auto leaf : all) {
            if (!isinstance_of(leaf, S.UserDefinedLeafFactor)) continue;
            user[leaf] = queue_load(self, leaf.attr("execute"), py::make_tuple(order_book_ids, start_date, end_date));
        }
        ctx.attr("update")(user);
        self.attr("_context") = ctx;
        self.attr("_readers") = py::dict();
        self.attr("_stale") = py::dict();
        self.attr("_table_loads") = table_loads;
        load_tables(self, all, order_book_ids, start_date, end_date, universe);
    } catch (...) {
        end_loads(self);  // the construction fails: its loads end before the error leaves it
        throw;
    }
}

py::set leaf_set(py::handle Factor, std::initializer_list<const char*> names) {
    py::set s;
    for (const char* n : names) s.add(Factor(n));
    return s;
}

}  // namespace
}  // namespace zorbel

PYBIND11_MODULE(vantry, m) {
    using namespace zorbel;
    py::options options;
    options.disable_function_signatures();

    py::module_ pool_mod = py::module_::import("multiprocessing.pool");
    m.attr("ThreadPool") = pool_mod.attr("ThreadPool");
    m.attr("AsyncResult") = pool_mod.attr("AsyncResult");
    S.AsyncResult = keep(pool_mod.attr("AsyncResult"));
    py::module_ pd = py::module_::import("pandas");
    py::module_ np = py::module_::import("numpy");
    m.attr("pd") = pd;
    m.attr("np") = np;
    S.pd = keep(pd);
    S.np = keep(np);
    S.DataFrame = keep(pd.attr("DataFrame"));
    py::module_ wexmoor = py::module_::import("wexmoor");
    m.attr("wexmoor") = wexmoor;
    S.wexmoor = keep(wexmoor);
    py::object Factor = py::module_::import("zorbel.leaf").attr("Factor");
    m.attr("Factor") = Factor;
    m.attr("UserDefinedLeafFactor") = py::module_::import("zorbel.interface").attr("UserDefinedLeafFactor");
    S.UserDefinedLeafFactor = keep(m.attr("UserDefinedLeafFactor"));
    m.attr("FixedFactor") = py::module_::import("zorbel.fix").attr("FixedFactor");
    S.FixedFactor = keep(m.attr("FixedFactor"));
    m.attr("ZorbelDataUnavailable") = py::module_::import("zorbel.exception").attr("ZorbelDataUnavailable");
    S.ZorbelDataUnavailable = keep(m.attr("ZorbelDataUnavailable"));
    S.ZorbelUserException = keep(py::module_::import("zorbel.exception").attr("ZorbelUserException"));

    m.attr("VOLUME_FACTOR") = Factor("volume");
    m.attr("ADJUSTED_PRICING_FACTORS") = leaf_set(Factor, {"open", "close", "high", "low", "volume"});
    m.attr("TURNOVER_NUM_TRADES") = leaf_set(Factor, {"total_turnover", "num_trades"});
    m.attr("VOLUME_UNADJUSTED_FACTOR") = Factor("volume_unadjusted");
    m.attr("UNADJUSTED_PRICING_FACTORS") = leaf_set(
        Factor, {"open_unadjusted", "close_unadjusted", "high_unadjusted", "low_unadjusted", "volume_unadjusted"});
    m.attr("PRICING_FACTORS") = m.attr("ADJUSTED_PRICING_FACTORS")
                                    .attr("union")(m.attr("UNADJUSTED_PRICING_FACTORS"))
                                    .attr("union")(m.attr("TURNOVER_NUM_TRADES"));
    S.VOLUME_FACTOR = keep(m.attr("VOLUME_FACTOR"));
    S.VOLUME_UNADJUSTED_FACTOR = keep(m.attr("VOLUME_UNADJUSTED_FACTOR"));
    S.ADJUSTED = keep(m.attr("ADJUSTED_PRICING_FACTORS"));
    S.UNADJUSTED = keep(m.attr("UNADJUSTED_PRICING_FACTORS"));
    S.TURNOVER = keep(m.attr("TURNOVER_NUM_TRADES"));
    S.PRICING = keep(m.attr("PRICING_FACTORS"));

    add_function(m, "_allocate_price_call", "factors, /", Pointer<&allocate_price_call>{},
                 "Splits a run's price leaves into at most two price requests.\n\n"
                 "Returns (volume leaf, post-adjusted leaves, unadjusted leaves); the volume leaf,\n"
                 "whose table gives the day masks, is always in one of the two lists.");

    py::dict mapping;
    for (const char* n : {"open", "close", "high", "low", "volume"})
        mapping[py::str(std::string(n) + "_unadjusted")] = py::str(n);
    mapping["total_turnover"] = "total_turnover";
    mapping["num_trades"] = "num_trades";
    m.attr("UNADJUSTED_FIELD_MAPPING") = mapping;
    S.MAPPING = keep(mapping);

    S.Event = keep(py::module_::import("threading").attr("Event"));
    S.LoadEscape = keep(py::reinterpret_steal<py::object>(
        PyErr_NewExceptionWithDoc("zorbel.engine_v2.vantry._LoadEscape",
                                  "What a load raised beyond Exception, carried to the engine's thread.",
                                  PyExc_Exception, nullptr)));
    if (!S.LoadEscape) throw py::error_already_set();
    m.attr("_LoadEscape") = S.LoadEscape;
    S.run_load = keep(add_function(m, "_run_load", "ended, func, *args", Pointer<&run_load>{},
                                   "Runs one load of a run on the pool (skipped once the run has ended)."));

    S.ensure_data_frame_get_factor = keep(add_function(
        m, "_ensure_data_frame_get_factor", "order_book_ids, factor, start_date, end_date, universe=None",
        Pointer<&ensure_data_frame_get_factor>{},
        "Loads one field with the data client's get_factor as a date-by-stock table, or None."));

    ClassBuilder b(m, "ThreadingVantry", py::make_tuple(py::reinterpret_borrow<py::object>(builtins_attr("object"))));
    b.attr("pool", new_pool());
    b.init("self, leaves, order_book_ids, start_date, end_date, universe=None", Pointer<&vantry_init>{});
    b.property("ndays", [](py::object self) { return py::len(self.attr("index")); });
    b.method("update", "self, factor, value", [](py::object self, py::object factor, py::object value) {
        py::dict ctx = self.attr("_context");
        ctx[factor] = value;
        py::dict readers = self.attr("_readers");
        if (readers.contains(factor)) readers.attr("pop")(factor);
    });
    b.method("get_mask_for", "self, order_book_id", Pointer<&get_mask_for>{});
    b.method("get_factor_value", "self, factor, order_book_id", Pointer<&get_factor_value>{});
    b.method("_table_of", "self, factor", Pointer<&table_of>{});
    b.method("_end_loads", "self", Pointer<&end_loads>{});
    S.ThreadingVantry = keep(b.finish());
    ClassBuilder on_use(m, "_PoolOnFirstUse", py::make_tuple(py::reinterpret_borrow<py::object>(builtins_attr("object"))),
                        "ThreadingVantry.pool in a child made by fork, until it is first read: reading it\n"
                        "starts the child's own ThreadPool of 4 threads, which takes its place.");
    on_use.method("__get__", "self, instance, owner=None",
                  [](py::object self, py::object, py::object) { return start_pool(self); });
    S.PoolOnFirstUse = keep(on_use.finish());
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") = py::cpp_function(&pool_after_fork));
}
