// Vector lanes for loops that run across many independent reductions at once.
//
// What it offers. `Lanes<W>` holds 4 vectors of W doubles (GCC/Clang vector extensions), with
// element-wise + - * /, absolute values, comparisons turned into 1.0 / 0.0, and selects; the
// same operations exist for a plain double, so one template body serves a group of 4 W
// reductions (V = Lanes<W>) and the single leftovers (V = double) with identical arithmetic.
// `for_groups<L>` runs such a body over a range. `ZORBEL_LANES_DISPATCH` compiles a body for
// AVX-512 (W = 8), AVX2 (W = 4) and the baseline (W = 2) and picks one at run time from the
// processor's features; each instruction set gets vectors of its own width, which is what
// makes the compiler keep the accumulators in registers. `sqrt_in_place` takes square roots
// with vector instructions (the library sqrt keeps errno, which stops the compiler from
// vectorising it).
//
// NaN and infinity follow IEEE arithmetic lane by lane; comparisons with NaN are false.
// Results do not depend on the instruction set: every lane does the same operations in the
// same order, and multiply-adds are never contracted (fp-contract=off on every variant).
#pragma once

#include <cmath>
#include <cstddef>

#if !defined(__GNUC__)
#error "core/lanes.hpp needs the GCC/Clang vector extensions"
#endif

#define ZORBEL_INLINE inline __attribute__((always_inline))

#if defined(__x86_64__) && !defined(ZORBEL_BASELINE_ONLY)
#include <immintrin.h>
#define ZORBEL_X86 1
#endif

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#define ZORBEL_NO_CONTRACT
#else
#define ZORBEL_NO_CONTRACT __attribute__((optimize("fp-contract=off")))
#endif

namespace zorbel {
namespace lanes {

using index_t = std::ptrdiff_t;

template <int W>
struct Lanes {
    typedef double vec __attribute__((vector_size(8 * W)));
    typedef long long ivec __attribute__((vector_size(8 * W)));
    typedef double uvec __attribute__((vector_size(8 * W), aligned(8), may_alias));  // unaligned access
    static constexpr int kVecs = 4;
    static constexpr index_t size = W * kVecs;
    vec v[kVecs];
};

// ---- loads, stores, constants

template <class V>
struct Access;

template <>
struct Access<double> {
    static ZORBEL_INLINE double load(const double* p) { return *p; }
    static ZORBEL_INLINE void store(double* p, double a) { *p = a; }
    static ZORBEL_INLINE double splat(double x) { return x; }
};

template <int W>
struct Access<Lanes<W>> {
    using L = Lanes<W>;
    static ZORBEL_INLINE L load(const double* p) {
        L r;
        for (int i = 0; i < L::kVecs; ++i) r.v[i] = *reinterpret_cast<const typename L::uvec*>(p + W * i);
        return r;
    }
    static ZORBEL_INLINE void store(double* p, const L& a) {
        for (int i = 0; i < L::kVecs; ++i) *reinterpret_cast<typename L::uvec*>(p + W * i) = a.v[i];
    }
    static ZORBEL_INLINE L splat(double x) {
        L r;
        const typename L::vec s = x - typename L::vec{};  // a broadcast: x - 0.0 is x for every x, -0.0 included
        for (int i = 0; i < L::kVecs; ++i) r.v[i] = s;
        return r;
    }
};

template <class V>
ZORBEL_INLINE V load(const double* p) {
    return Access<V>::load(p);
}

template <class V>
ZORBEL_INLINE void store(double* p, const V& a) {
    Access<V>::store(p, a);
}

template <class V>
ZORBEL_INLINE V splat(double x) {
    return Access<V>::splat(x);
}

// ---- arithmetic

#define ZORBEL_LANES_OP(op)                                                          \
    template <int W>                                                                 \
    ZORBEL_INLINE Lanes<W> operator op(const Lanes<W>& a, const Lanes<W>& b) {       \
        Lanes<W> r;                                                                  \
        for (int i = 0; i < Lanes<W>::kVecs; ++i) r.v[i] = a.v[i] op b.v[i];         \
        return r;                                                                    \
    }                                                                                \
    template <int W>                                                                 \
    ZORBEL_INLINE Lanes<W> operator op(const Lanes<W>& a, double b) {                \
        Lanes<W> r;                                                                  \
        for (int i = 0; i < Lanes<W>::kVecs; ++i) r.v[i] = a.v[i] op b;              \
        return r;                                                                    \
    }                                                                                \
    template <int W>                                                                 \
    ZORBEL_INLINE Lanes<W> operator op(double a, const Lanes<W>& b) {                \
        Lanes<W> r;                                                                  \
        for (int i = 0; i < Lanes<W>::kVecs; ++i) r.v[i] = a op b.v[i];              \
        return r;                                                                    \
    }
ZORBEL_LANES_OP(+)
ZORBEL_LANES_OP(-)
ZORBEL_LANES_OP(*)
ZORBEL_LANES_OP(/)
#undef ZORBEL_LANES_OP

ZORBEL_INLINE double abs(double a) { return std::fabs(a); }

template <int W>
ZORBEL_INLINE Lanes<W> abs(const Lanes<W>& a) {
    using L = Lanes<W>;
    L r;
    const typename L::ivec mask = 0x7fffffffffffffffLL - typename L::ivec{};  // every bit but the sign
    for (int i = 0; i < L::kVecs; ++i) r.v[i] = (typename L::vec)((typename L::ivec)a.v[i] & mask);
    return r;
}

// 1.0 where a <= b, else 0.0 (NaN on either side: 0.0).
ZORBEL_INLINE double one_if_le(double a, double b) { return a <= b ? 1.0 : 0.0; }

template <int W>
ZORBEL_INLINE Lanes<W> one_if_le(const Lanes<W>& a, const Lanes<W>& b) {
    using L = Lanes<W>;
    L r;
    const typename L::vec one = 1.0 - typename L::vec{}, zero = typename L::vec{};
    for (int i = 0; i < L::kVecs; ++i) r.v[i] = a.v[i] <= b.v[i] ? one : zero;
    return r;
}

// 1.0 where a is NaN, else 0.0.
ZORBEL_INLINE double one_if_nan(double a) { return a != a ? 1.0 : 0.0; }

template <int W>
ZORBEL_INLINE Lanes<W> one_if_nan(const Lanes<W>& a) {
    using L = Lanes<W>;
    L r;
    const typename L::vec one = 1.0 - typename L::vec{}, zero = typename L::vec{};
    for (int i = 0; i < L::kVecs; ++i) r.v[i] = a.v[i] == a.v[i] ? zero : one;  // ordered ==: false for NaN
    return r;
}

// The running extreme: v replaces best only when strictly better, so ties keep the older value.
ZORBEL_INLINE double greater_of(double best, double v) { return v > best ? v : best; }
ZORBEL_INLINE double less_of(double best, double v) { return v < best ? v : best; }

template <int W>
ZORBEL_INLINE Lanes<W> greater_of(const Lanes<W>& best, const Lanes<W>& v) {
    Lanes<W> r;
    for (int i = 0; i < Lanes<W>::kVecs; ++i) r.v[i] = v.v[i] > best.v[i] ? v.v[i] : best.v[i];
    return r;
}

template <int W>
ZORBEL_INLINE Lanes<W> less_of(const Lanes<W>& best, const Lanes<W>& v) {
    Lanes<W> r;
    for (int i = 0; i < Lanes<W>::kVecs; ++i) r.v[i] = v.v[i] < best.v[i] ? v.v[i] : best.v[i];
    return r;
}

// `then` where a > b (respectively a < b), else `otherwise`.
ZORBEL_INLINE double if_greater(double a, double b, double then, double otherwise) { return a > b ? then : otherwise; }
ZORBEL_INLINE double if_less(double a, double b, double then, double otherwise) { return a < b ? then : otherwise; }

template <int W>
ZORBEL_INLINE Lanes<W> if_greater(const Lanes<W>& a, const Lanes<W>& b, const Lanes<W>& then, const Lanes<W>& otherwise) {
    Lanes<W> r;
    for (int i = 0; i < Lanes<W>::kVecs; ++i) r.v[i] = a.v[i] > b.v[i] ? then.v[i] : otherwise.v[i];
    return r;
}

template <int W>
ZORBEL_INLINE Lanes<W> if_less(const Lanes<W>& a, const Lanes<W>& b, const Lanes<W>& then, const Lanes<W>& otherwise) {
    Lanes<W> r;
    for (int i = 0; i < Lanes<W>::kVecs; ++i) r.v[i] = a.v[i] < b.v[i] ? then.v[i] : otherwise.v[i];
    return r;
}

// `then` where a is NaN, else `otherwise`.
ZORBEL_INLINE double if_nan(double a, double then, double otherwise) { return a == a ? otherwise : then; }

template <int W>
ZORBEL_INLINE Lanes<W> if_nan(const Lanes<W>& a, const Lanes<W>& then, const Lanes<W>& otherwise) {
    Lanes<W> r;
    for (int i = 0; i < Lanes<W>::kVecs; ++i) r.v[i] = a.v[i] == a.v[i] ? otherwise.v[i] : then.v[i];
    return r;
}

// Names a lane type for a generic body: [&](auto as, index_t k) { using V = typename decltype(as)::type; ... }
template <class V>
struct As {
    using type = V;
};

// Runs body(As<L>{}, k) for k = 0, L::size, 2 L::size, ... while L::size items remain, then
// body(As<double>{}, k) for each leftover item.
template <class L, class Body>
ZORBEL_INLINE void for_groups(index_t count, Body&& body) {
    index_t k = 0;
    for (; k + L::size <= count; k += L::size) body(As<L>{}, k);
    for (; k < count; ++k) body(As<double>{}, k);
}

// ---- instruction sets

enum class Isa { Baseline = 0, Avx2 = 1, Avx512 = 2 };

// The widest instruction set used is the lesser of what the processor has and this cap
// (tests lower it to run every variant).
inline Isa& isa_cap() {
    static Isa cap = Isa::Avx512;
    return cap;
}

inline Isa isa() {
#if defined(ZORBEL_X86)
    static const Isa best = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                                    __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw")
                                ? Isa::Avx512
                            : __builtin_cpu_supports("avx2")  ? Isa::Avx2
                                                              : Isa::Baseline;
    return static_cast<int>(best) < static_cast<int>(isa_cap()) ? best : isa_cap();
#else
    return Isa::Baseline;
#endif
}

// Defines `name(args...)` running impl::name<Lanes<W>> with the widest vectors the processor
// has. PARAMS and ARGS are parenthesised lists.
#if defined(ZORBEL_X86)
#define ZORBEL_LANES_DISPATCH(name, PARAMS, ARGS)                                                             \
    __attribute__((target("avx512f,avx512dq,avx512vl,avx512bw"))) ZORBEL_NO_CONTRACT inline void              \
    name##_avx512 PARAMS {                                                                                    \
        impl::name<::zorbel::lanes::Lanes<8>> ARGS;                                                           \
    }                                                                                                         \
    __attribute__((target("avx2"))) ZORBEL_NO_CONTRACT inline void name##_avx2 PARAMS {                       \
        impl::name<::zorbel::lanes::Lanes<4>> ARGS;                                                           \
    }                                                                                                         \
    ZORBEL_NO_CONTRACT inline void name##_baseline PARAMS { impl::name<::zorbel::lanes::Lanes<2>> ARGS; }     \
    inline void name PARAMS {                                                                                 \
        switch (::zorbel::lanes::isa()) {                                                                     \
            case ::zorbel::lanes::Isa::Avx512: return name##_avx512 ARGS;                                     \
            case ::zorbel::lanes::Isa::Avx2: return name##_avx2 ARGS;                                         \
            default: return name##_baseline ARGS;                                                             \
        }                                                                                                     \
    }
#else
#define ZORBEL_LANES_DISPATCH(name, PARAMS, ARGS) \
    ZORBEL_NO_CONTRACT inline void name PARAMS { impl::name<::zorbel::lanes::Lanes<2>> ARGS; }
#endif

// ---- square roots

#if defined(ZORBEL_X86)
__attribute__((target("avx2"))) inline void sqrt_avx2(double* p, index_t n) {
    index_t i = 0;
    for (; i + 4 <= n; i += 4) _mm256_storeu_pd(p + i, _mm256_sqrt_pd(_mm256_loadu_pd(p + i)));
    for (; i < n; ++i) _mm_store_sd(p + i, _mm_sqrt_sd(_mm_setzero_pd(), _mm_load_sd(p + i)));
}

inline void sqrt_sse2(double* p, index_t n) {
    index_t i = 0;
    for (; i + 2 <= n; i += 2) _mm_storeu_pd(p + i, _mm_sqrt_pd(_mm_loadu_pd(p + i)));
    for (; i < n; ++i) _mm_store_sd(p + i, _mm_sqrt_sd(_mm_setzero_pd(), _mm_load_sd(p + i)));
}

// IEEE square roots (correctly rounded, NaN for negative input), what std::sqrt gives.
inline void sqrt_in_place(double* p, index_t n) {
    if (isa() != Isa::Baseline) sqrt_avx2(p, n);
    else sqrt_sse2(p, n);
}
#else
inline void sqrt_in_place(double* p, index_t n) {
    for (index_t i = 0; i < n; ++i) p[i] = std::sqrt(p[i]);
}
#endif

}  // namespace lanes
}  // namespace zorbel
