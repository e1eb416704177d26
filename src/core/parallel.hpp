// Spreading independent items (stocks) over worker threads.
//
// usable_cpus(): how many processors this process may run on (its CPU affinity, so that
// `taskset -c 0` means one), at least 1.
//
// run_parallel(items, threads, body, tick): calls body(item, worker) once for every item in
// [0, items), on `threads` threads: the calling thread and threads - 1 workers started for the call
// and joined before it returns. Items are handed out one at a time in ascending order from a shared
// counter, so a slow item never holds up a whole share. `worker` (0 .. threads - 1, 0 the calling
// thread) lets a body keep scratch per thread. Bodies of different items must not write to shared
// memory; what an item computes does not depend on which thread runs it or on the thread count.
// After each of its own items the calling thread calls tick(); when tick() returns false no
// further item is started and run_parallel returns once the running ones are done (the items never
// started are simply not run). An exception thrown by a body stops the run the same way and is
// rethrown on the calling thread (the first one caught); bodies are expected to catch their own
// errors and report them through their results.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace zorbel {
namespace parallel {

inline int usable_cpus() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
#endif
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : static_cast<int>(hw);
}

template <class Body, class Tick>
void run_parallel(std::size_t items, int threads, Body&& body, Tick&& tick) {
    if (items == 0) return;
    const int n = std::max(1, std::min<int>(threads, static_cast<int>(std::min<std::size_t>(items, 1 << 20))));
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex error_lock;
    std::exception_ptr error;
    auto work = [&](int worker, bool caller) {
        for (;;) {
            if (stop.load(std::memory_order_relaxed)) return;
            const std::size_t item = next.fetch_add(1, std::memory_order_relaxed);
            if (item >= items) return;
            try {
                body(item, worker);
            } catch (...) {
                std::lock_guard<std::mutex> hold(error_lock);
                if (!error) error = std::current_exception();
                stop.store(true);
                return;
            }
            if (caller && !tick()) {
                stop.store(true);
                return;
            }
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(n - 1));
    for (int w = 1; w < n; ++w) {
        try {
            pool.emplace_back(work, w, false);
        } catch (const std::system_error&) {  // no more threads to be had: the ones started do the work
            break;
        }
    }
    work(0, true);
    for (auto& t : pool) t.join();
    if (error) std::rethrow_exception(error);
}

}  // namespace parallel
}  // namespace zorbel
