// Recursion guards for compiled code that walks an expression (and for the compiled members of
// the factor classes, which recurse through an expression's operands).
//
//   RecursionGuard guard;   // at the top of every step of a compiled walk that calls itself
//   guarded(f)              // a compiled member that Python calls, recursing through Python
//
// A walk's step counts against the interpreter's recursion limit (Py_EnterRecursiveCall), so a
// deep or cyclic expression raises RecursionError where Python code would instead of overflowing
// the C stack; a call from Python has been counted by the interpreter already.  Where the platform
// tells a thread's stack bounds, both also refuse to start when less than a safety margin of the
// C stack is left, so that a raised recursion limit cannot push compiled frames past the end of
// the stack either.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#if defined(__linux__) && defined(__GLIBC__)
#include <pthread.h>
#define ZORBEL_STACK_BOUNDS 1
#endif

namespace zorbel {
namespace py = pybind11;

namespace recursion_detail {

// The lowest stack address a guarded step may start below, per thread (0: unknown, no check).
inline std::uintptr_t stack_floor() {
#ifdef ZORBEL_STACK_BOUNDS
    thread_local const std::uintptr_t floor = [] {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return std::uintptr_t(0);
        void* low = nullptr;
        std::size_t size = 0;
        const int r = pthread_attr_getstack(&attr, &low, &size);
        pthread_attr_destroy(&attr);
        if (r != 0 || !low) return std::uintptr_t(0);
        // Room for the frames between two guarded steps and for raising the error.
        const std::size_t margin = std::min<std::size_t>(size / 4, 512 * 1024);
        return reinterpret_cast<std::uintptr_t>(low) + margin;
    }();
    return floor;
#else
    return 0;
#endif
}

inline bool stack_nearly_used_up() {
#ifdef ZORBEL_STACK_BOUNDS
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return here < stack_floor();
#else
    return false;
#endif
}

}  // namespace recursion_detail

[[noreturn]] inline void raise_recursion_error(const char* where) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    throw py::error_already_set();
}

constexpr const char* kWalking = " while walking a factor expression";

// A recursive step of compiled code that calls itself without going through Python.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where = kWalking) {
        if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
        if (recursion_detail::stack_nearly_used_up()) {
            Py_LeaveRecursiveCall();
            raise_recursion_error(where);
        }
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// A compiled function called from Python: the call has counted against the recursion limit
// already, so only the C stack is checked.
inline void check_stack(const char* where = kWalking) {
    if (recursion_detail::stack_nearly_used_up()) raise_recursion_error(where);
}

namespace recursion_detail {

template <class F, class R, class... A>
auto guarded_as(F f, R (*)(A...)) {
    return [f = std::move(f)](A... a) -> R {
        check_stack();
        return f(std::forward<A>(a)...);
    };
}

template <class T>
struct call_signature;  // R(A...) of a lambda's call operator
template <class C, class R, class... A>
struct call_signature<R (C::*)(A...) const> {
    using type = R(A...);
};
template <class C, class R, class... A>
struct call_signature<R (C::*)(A...)> {
    using type = R(A...);
};

}  // namespace recursion_detail

// `f` (a lambda or a function pointer) checking the C stack before each call, same signature: for
// compiled members that Python calls (each call counts against the recursion limit by itself).
template <class F>
auto guarded(F&& f) {
    using Fn = std::decay_t<F>;
    if constexpr (std::is_pointer_v<Fn>) {
        return recursion_detail::guarded_as(f, f);
    } else {
        using Sig = typename recursion_detail::call_signature<decltype(&Fn::operator())>::type;
        return recursion_detail::guarded_as(Fn(std::forward<F>(f)), static_cast<Sig*>(nullptr));
    }
}

}  // namespace zorbel
