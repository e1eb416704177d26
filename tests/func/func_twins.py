"""Slow numpy twins of the zorbel.func and zorbel._tuvel kernels, and a tiny expression evaluator.

The twins are written the plain way (Python loops or whole-array numpy), independently of the
compiled loops, so that one parametrised test can run each kernel beside its twin.
"""
import numpy as np


def dma(s, alpha):
    """The dynamic moving average: missing days keep the state, weights above 1 count as 1."""
    s = np.asarray(s, dtype=float)
    alpha = np.broadcast_to(np.asarray(alpha, dtype=float), s.shape)
    out = np.full(len(s), np.nan)
    y = None
    for i, (x, a) in enumerate(zip(s, alpha)):
        if np.isnan(x):
            continue
        if y is None:
            y = x
        elif np.isnan(a):
            continue
        else:
            a = min(a, 1.0)
            with np.errstate(invalid="ignore"):  # inf - inf and 0 * inf give NaN, as in the kernel
                y = (1.0 - a) * y + a * x
        out[i] = y
    return out


def fillna_value(s, v):
    out = s.copy()
    out[np.isnan(s)] = v
    return out


def fillna_mean(s, n):
    out = s.copy()
    for i in range(n - 1, len(s)):
        if np.isnan(s[i]):
            window = s[i - n + 1:i + 1]
            window = window[~np.isnan(window)]
            out[i] = window.mean() if len(window) else np.nan
    return out


def fillna_forward(s, n):
    """Latest value positions by a running maximum, as a vectorised formulation would do it."""
    flagged = np.isnan(s)
    positions = np.arange(len(s))
    positions[flagged] = 0
    latest = np.maximum.accumulate(positions) if len(s) else positions
    fill = flagged & (np.arange(len(s)) - latest <= n)
    out = s.copy()
    out[fill] = np.take(s, latest[fill])
    return out


def cross(s1, s2):
    if not isinstance(s1, np.ndarray):
        s1 = np.repeat(s1, len(s2))
    elif not isinstance(s2, np.ndarray):
        s2 = np.repeat(s2, len(s1))
    return (s1[1:] > s2[1:]) & (s1[:-1] <= s2[:-1])


def evaluate(expr, data):
    """Evaluates an expression tree on one stock's series: `data` maps leaf name -> array."""
    if isinstance(expr, tuple) and len(expr) == 2 and callable(expr[0]):
        func, args = expr
        return func(*[evaluate(a, data) for a in args])
    name = getattr(expr, "name", None)
    if name is not None and name in data:
        return data[name]
    return expr


def awkward_series():
    """Series that catch faults: NaN runs (leading, inner, trailing), infinities, constant
    stretches, large offsets, lengths 0 to 2, and strided and reversed views."""
    nan, inf = np.nan, np.inf
    rng = np.random.default_rng(20240501)
    base = 1e8 + rng.standard_normal(40)
    base[[0, 1, 7, 8, 9, 10, 25, 39]] = nan
    yield "empty", np.array([], dtype=float)
    yield "one", np.array([3.5])
    yield "one_nan", np.array([nan])
    yield "two", np.array([2.0, 1.0])
    yield "nan_runs", np.array([nan, nan, 1.0, nan, 2.0, nan, nan, nan, 5.0, nan])
    yield "all_nan", np.full(6, nan)
    yield "constant", np.full(12, 7.25)
    yield "infinities", np.array([1.0, inf, 2.0, nan, -inf, 3.0, inf, -inf, nan, 4.0])
    yield "large_offset", base
    buf = np.arange(30, dtype=float)
    buf[[3, 4, 5, 12, 13, 20]] = nan
    yield "strided", buf[::3]
    yield "reversed", buf[::-1]
    yield "reversed_strided", buf[::-4]
