"""Plain pandas transcriptions of ten alphas, over date-by-stock frames.

Each alpha is written once, from its formula, over the frames of `Market` (NaN where a stock did not
trade) and an operator set:

- `Plain`: pandas as a researcher transcribes the formulas, windows counting the frame's rows:
  pandas' own rolling statistics where it has them (sum, mean, std, min, max, corr), `rolling.apply`
  of the definition where it has none (ts_rank, decay_linear, ts_argmax), `rank(axis=1)`, `shift`;
  the benchmark's reference;
- `Traded`: the same operators, with every time-series window and lag taken over each stock's own
  traded days, as the engine takes them, and sums and deviations reduced window by window; the
  tests' reference.

Comparisons give 1.0 / 0.0.  A comparison or an IF stays empty wherever one of its operands is
empty: in the engine a node has no value before the first value of each of its operands (an IF too,
whichever branch it would choose), and the prices these alphas read are never empty on a traded day.
"""
import numpy as np
import pandas as pd
import wexmoor


class Market:
    """Post-adjusted bars of `ids` over the trading days from `start` to `end`, NaN where a stock
    did not trade (no bar or volume 0)."""

    FIELDS = ["open", "close", "high", "low", "volume", "total_turnover"]

    def __init__(self, ids, start, end):
        days = pd.DatetimeIndex(wexmoor.get_trading_dates(start, end))
        bars = wexmoor.get_price(ids, start, end, frequency="1d", adjust_type="post_volume",
                                 fields=self.FIELDS, expect_df=True)
        frames = {f: bars[f].unstack("order_book_id").reindex(index=days, columns=ids) for f in self.FIELDS}
        self.traded = frames["volume"] > 0
        for f, frame in frames.items():
            setattr(self, f, frame.where(self.traded).astype(float))
        self.vwap = self.total_turnover / self.volume
        self.end = days[-1]


class Plain:
    """The operators over whole frames; windows count the frame's rows."""

    # -- time series
    def delay(self, x, d):
        return x.shift(d)

    def delta(self, x, d):
        return x - self.delay(x, d)

    def ts_sum(self, x, n):
        return x.rolling(n).sum()

    def adv(self, volume, n):
        return volume.rolling(n).mean()

    def stddev(self, x, n):
        return x.rolling(n).std(ddof=0)

    def ts_min(self, x, n):
        return x.rolling(n).min()

    def ts_max(self, x, n):
        return x.rolling(n).max()

    def ts_argmax(self, x, n):
        return x.rolling(n).apply(np.argmax, raw=True)

    def ts_rank(self, x, n):
        # the newest value's place in the window sorted ascending (a stable sort: above older equal
        # values), over the window length
        return x.rolling(n).apply(lambda w: np.argsort(np.argsort(w, kind="stable"), kind="stable")[-1] / n,
                                  raw=True)

    def decay_linear(self, x, n):
        weights = np.arange(1, n + 1) * (2.0 / (n * (n + 1)))  # oldest first
        return x.rolling(n).apply(lambda w: w @ weights, raw=True)

    def corr(self, x, y, n):
        return x.rolling(n).corr(y)

    # -- cross-section
    def rank(self, x):
        return x.rank(axis=1, pct=True)

    def industry_neutralize(self, x, day):
        tags = wexmoor.get_instrument_industry(list(x.columns), source="citics_2019", date=day)
        groups = tags["first_industry_name"].reindex(x.columns)
        finite = x.where(np.isfinite(x))
        return finite - finite.T.groupby(groups).transform("mean").T

    # -- element-wise
    def sign(self, x):
        return np.sign(x)

    def signedpower(self, x, e):
        return np.sign(x) * x.abs() ** e

    @staticmethod
    def _values(x):
        return x.to_numpy(float) if isinstance(x, pd.DataFrame) else x

    @staticmethod
    def _like(*xs):
        return next(x for x in xs if isinstance(x, pd.DataFrame))

    def _compare(self, test, a, b):
        like = self._like(a, b)
        va, vb = self._values(a), self._values(b)
        with np.errstate(invalid="ignore"):
            out = test(va, vb).astype(float)
        out[np.isnan(va + vb)] = np.nan
        return pd.DataFrame(out, index=like.index, columns=like.columns)

    def lt(self, a, b):
        return self._compare(np.less, a, b)

    def eq(self, a, b):
        return self._compare(np.equal, a, b)

    def or_(self, a, b):
        return self._compare(lambda p, q: (p == 1) | (q == 1), a, b)

    def if_(self, condition, a, b):
        c, va, vb = condition.to_numpy(float), self._values(a), self._values(b)
        out = np.where(c == 1, va, vb).astype(float)
        out[np.isnan(c + va + vb)] = np.nan
        return pd.DataFrame(out, index=condition.index, columns=condition.columns)


class Traded(Plain):
    """`Plain` with every time-series operator applied to each stock's traded days only."""

    def __init__(self, market):
        self.traded = market.traded

    def _per_stock(self, op, *xs):
        like = xs[0]
        out = {}
        for sid in like.columns:
            days = self.traded[sid].to_numpy()
            out[sid] = op(*(x[sid][days] for x in xs)).reindex(like.index)
        return pd.DataFrame(out, index=like.index, columns=like.columns)


def _traded_version(name):
    plain = getattr(PLAIN, name)

    def op(self, *args):
        frames = [a for a in args if isinstance(a, pd.DataFrame)]
        rest = args[len(frames):]
        return self._per_stock(lambda *series: plain(*series, *rest), *frames)
    return op


PLAIN = Plain()


for _name in ["delay", "ts_sum", "adv", "stddev", "ts_min", "ts_max", "ts_argmax", "ts_rank", "decay_linear",
              "corr"]:
    setattr(Traded, _name, _traded_version(_name))


# Sums and deviations from each window's own values, as the engine reduces them: pandas' running
# totals differ in the last bits, which flips comparisons of values that are equal.
def _per_window(reduce):
    return lambda self, x, n: self._per_stock(lambda s: s.rolling(n).apply(reduce, raw=True), x)


Traded.ts_sum = _per_window(np.sum)
Traded.adv = _per_window(np.mean)
Traded.stddev = _per_window(np.std)


# ---------------------------------------------------------------- the alphas

def returns(m, o):
    return (m.close - o.delay(m.close, 1)) / o.delay(m.close, 1)


def alpha001(m, o):
    r = returns(m, o)
    chosen = o.if_(o.lt(r, 0), o.stddev(r, 20), m.close)
    return o.rank(o.ts_argmax(o.signedpower(chosen, 2.0), 5)) - 0.5


def alpha003(m, o):
    return -1 * o.corr(o.rank(m.open), o.rank(m.volume), 10)


def alpha004(m, o):
    return -1 * o.ts_rank(o.rank(m.low), 9)


def alpha009(m, o):
    change = o.delta(m.close, 1)
    return o.if_(o.lt(0, o.ts_min(change, 5)), change,
                 o.if_(o.lt(o.ts_max(change, 5), 0), change, -1 * change))


def alpha021(m, o):
    mean8, std8, mean2 = o.ts_sum(m.close, 8) / 8, o.stddev(m.close, 8), o.ts_sum(m.close, 2) / 2
    relative = m.volume / o.adv(m.volume, 20)
    return o.if_(o.lt(mean8 + std8, mean2), -1,
                 o.if_(o.lt(mean2, mean8 - std8), 1,
                       o.if_(o.or_(o.lt(1, relative), o.eq(relative, 1)), 1, -1)))


def alpha048(m, o):
    change, before = o.delta(m.close, 1), o.delay(m.close, 1)
    neutral = o.industry_neutralize(o.corr(change, o.delta(before, 1), 250) * change / m.close, m.end)
    return neutral / o.ts_sum((change / before) ** 2, 250)


def alpha057(m, o):
    return 0 - 1 * ((m.close - m.vwap) / o.decay_linear(o.rank(o.ts_argmax(m.close, 30)), 2))


def alpha083(m, o):
    spread = (m.high - m.low) / (o.ts_sum(m.close, 5) / 5)
    return o.rank(o.delay(spread, 2)) * o.rank(o.rank(m.volume)) / (spread / (m.vwap - m.close))


def alpha084(m, o):
    return o.signedpower(o.ts_rank(m.vwap - o.ts_max(m.vwap, 15), 21), o.delta(m.close, 5))


def alpha101(m, o):
    return (m.close - m.open) / (m.high - m.low + 0.001)


TWINS = {1: alpha001, 3: alpha003, 4: alpha004, 9: alpha009, 21: alpha021, 48: alpha048, 57: alpha057,
         83: alpha083, 84: alpha084, 101: alpha101}
