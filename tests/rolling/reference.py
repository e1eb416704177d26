"""Slow numpy twins of the zorbel.rolling window kernels.

Each twin is the plain whole-array transcription of its kernel: the window view (row i holds
x[i] .. x[i + n - 1], oldest first) reduced row by row with numpy, with the formulas written as
the kernels document them (raw moments for the higher moments and the two-input statistics).
Only ts_rank pins a tie rule: a stable sort, so the newest value ranks above the older values
equal to it.

Degenerate windows as the kernels document them: a window of equal values has std, var and (as
either input) covariance exactly 0 (NaN where the values are infinite or the other input's window
holds NaN or an infinity); zscore, skew, kurt, correlation and regression are NaN where their divisor
is no larger than rounding_share(n) times the magnitudes of the terms it is formed from.
"""
import numpy as np
from numpy.lib.stride_tricks import sliding_window_view


def view(x, n):
    return sliding_window_view(np.asarray(x), n)


def rounding_share(n):
    return 2 * (n + 4) * np.finfo(float).eps


def constant(x, n):
    """Windows whose values are all equal (NaN equals nothing)."""
    r = view(np.asarray(x, dtype=float), n)
    return (r == r[:, :1]).all(axis=1)


def nan_where(degenerate, values):
    return np.where(degenerate, np.nan, values)


def sum(x, n):  # noqa: A001 - the kernel's name
    return view(x, n).sum(axis=1)


def ma(x, n):
    return view(x, n).mean(axis=1)


def wma(x, n):
    weights = 2 * np.arange(1, n + 1) / (n * (n + 1))
    return (view(x, n) * weights).sum(axis=1)


def ema(x, n):
    alpha = 2.0 / (n + 1)
    weights = alpha * (1 - alpha) ** np.arange(n - 1, -1, -1.0)
    return (view(x, n) * weights).sum(axis=1)


def product(s, window):
    return np.prod(view(s, window), axis=1)


def count(x, window):
    x = np.asarray(x)
    b = x if x.dtype == bool else x.astype(bool)
    return np.sum(view(b, window), axis=1)


def ts_max(x, n):
    return view(x, n).max(axis=1)


def ts_min(x, n):
    return view(x, n).min(axis=1)


def ts_rank(x, window):
    rank = view(x, window).argsort(axis=-1, kind="stable").argsort(axis=-1, kind="stable")
    return rank[:, -1] / window


def std(x, n):
    r = view(x, n)
    return np.where(constant(x, n), r[:, 0] - r[:, 0], r.std(axis=1))


def var(x, n):
    r = view(x, n)
    return np.where(constant(x, n), r[:, 0] - r[:, 0], r.var(axis=1))


def slope(y, n):
    x = np.arange(n, dtype=float)
    sumx = x.sum()
    sumxsqr = n * (n - 1) * (2 * n - 1) / 6
    divisor = n * sumxsqr - sumx * sumx
    ry = view(y, n)
    return (n * (ry * x).sum(axis=1) - ry.sum(axis=1) * sumx) / divisor


def ts_argmax(x, n):
    return view(x, n).argmax(axis=-1).astype(float)


def ts_argmin(x, n):
    return view(x, n).argmin(axis=-1).astype(float)


def avedev(s, window):
    r = view(s, window)
    m = r.mean(axis=1)
    return np.abs(r.T - m).T.mean(axis=1)


def zscore(s, window):
    r = view(s, window)
    m, sd = r.mean(axis=1), r.std(axis=1)
    degenerate = constant(s, window) | (sd <= rounding_share(window) * np.abs(m))
    return nan_where(degenerate, (np.asarray(s)[window - 1:] - m) / sd)


def skew(s, n):
    s = np.asarray(s, dtype=float)
    s3 = s * s * s
    r_s, r_s3 = view(s, n), view(s3, n)
    u, u_s3, sd = r_s.mean(axis=1), r_s3.mean(axis=1), r_s.std(axis=1, ddof=0)
    t1, t2, d = 3 * u * sd * sd, u * u * u, sd * sd * sd
    result = nan_where(d <= rounding_share(n) * (np.abs(u_s3) + np.abs(t1) + np.abs(t2)), (u_s3 - t1 - t2) / d)
    if n > 2:
        result = (n * (n - 1)) ** 0.5 / (n - 2) * result
    return result


def kurt(s, n):
    s = np.asarray(s, dtype=float)
    s2 = s * s
    s3 = s * s2
    s4 = s2 * s2
    r_s = view(s, n)
    u, sd = r_s.mean(axis=1), r_s.std(axis=1, ddof=0)
    u2, u3, u4 = view(s2, n).mean(axis=1), view(s3, n).mean(axis=1), view(s4, n).mean(axis=1)
    u_2, std_2 = u * u, sd * sd
    t1, t2, t3 = 3 * u_2 * u_2, 4 * u * u3, 6 * u_2 * u2
    v = nan_where(std_2 * std_2 <= rounding_share(n) * (np.abs(u4) + np.abs(t1) + np.abs(t2) + np.abs(t3)),
                  u4 - t1 - t2 + t3)
    if n > 3:
        q = n * std_2 / (n - 1)
        return (n + 1) * n * n * v / ((n - 1) * (n - 2) * (n - 3) * q * q) - 3 * (n - 1) * (n - 1) / ((n - 2) * (n - 3))
    return v / (std_2 * std_2) - 3


def covariance(window, a, b):
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    r_a, r_b, r_ab = view(a, window), view(b, window), view(a * b, window)
    sa, sb, sab = r_a.sum(axis=1), r_b.sum(axis=1), r_ab.sum(axis=1)
    either_constant = constant(a, window) | constant(b, window)
    return np.where(either_constant, (sa - sa) + (sb - sb) + (sab - sab),
                    r_ab.mean(axis=1) - r_a.mean(axis=1) * r_b.mean(axis=1))


def correlation(window, a, b):
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    r_a, r_b, r_ab = view(a, window), view(b, window), view(a * b, window)
    mab, m, d = r_ab.mean(axis=1), r_a.mean(axis=1) * r_b.mean(axis=1), r_a.std(axis=1) * r_b.std(axis=1)
    degenerate = constant(a, window) | constant(b, window) | (d <= rounding_share(window) * (np.abs(mab) + np.abs(m)))
    return nan_where(degenerate, (mab - m) / d)


def regression(window, x, y):
    x, y = np.asarray(x, dtype=float), np.asarray(y, dtype=float)
    r_x, r_y, r_xy, r_x2 = view(x, window), view(y, window), view(x * y, window), view(x * x, window)
    mx, my = r_x.mean(axis=1), r_y.mean(axis=1)
    v1 = r_xy.sum(axis=1) - 2 * mx * r_y.sum(axis=1) + mx * my * window
    sxx, t1, t2 = r_x2.sum(axis=1), 2 * mx * r_x.sum(axis=1), mx * mx * window
    v2 = sxx - t1 + t2
    return nan_where(constant(x, window) | (v2 <= rounding_share(window) * (sxx + np.abs(t1) + t2)), v1 / v2)


ONE_INPUT = ["count", "ts_rank", "product", "zscore", "skew", "kurt", "avedev", "ts_argmax", "ts_argmin",
             "ma", "ema", "wma", "std", "var", "slope", "sum", "ts_min", "ts_max"]
TWO_INPUTS = ["covariance", "regression", "correlation"]
