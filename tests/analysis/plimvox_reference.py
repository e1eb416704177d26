"""The factor analysis written out in pandas, step by step, as a slow twin of
zorbel.analysis.plimvox for the tests.

It follows the described algorithm literally (pandas groupby, qcut, dicts of per-date results),
with the mended behaviours: a date with fewer ranked stocks than quantiles is skipped, a date
without style exposures is skipped, the benchmark is rebased to the first analysis date, the price
of a sampled date is the last close on or before it (daily closes filled forward before sampling),
and the drawdown's running peak is taken over the values present.
winsorize, normalize and neutralize are the package's own (they are tested on their own): residuals
that are 0 in exact arithmetic tie or not by the last bit of their input, which moves rank ICs.
"""
import datetime
from collections import defaultdict

import numpy as np
import pandas as pd
from scipy import stats

import wexmoor
from zorbel.analysis.neutralize import neutralize
from zorbel.analysis.winsorize import winsorize
from zorbel.analysis.plimvox import normalize
from zorbel.exception import InvalidArgument, ZorbelUserException


def adjust_index_by_frequency(index, interval=1, frequency="D"):
    if frequency == "D":
        if interval < 1:
            raise InvalidArgument("expect interval >= 1 for D frequency, got {}.".format(interval))
        return index[::interval]
    mx = {"W": 5, "M": 22}[frequency]
    if not 1 <= abs(interval) <= mx:
        raise InvalidArgument("expect 1 <= abs(interval) <= {} for {} frequency.".format(mx, frequency))
    end = index[-1]
    if interval < 0:
        period = end.to_period(frequency)
        extra = pd.to_datetime(wexmoor.get_trading_dates(period.start_time, period.end_time))
        index = index.append(extra).drop_duplicates(keep="first")
    pos = interval - 1 if interval > 0 else interval
    picked = [group.iloc[pos] for _, group in pd.Series(index, index=index).groupby(index.to_period(frequency))
              if len(group) >= abs(interval)]
    if not picked:
        return None
    if picked[-1] > end:
        picked = picked[:-1]
    return pd.DatetimeIndex(picked)


def load_returns_v2(order_book_ids, start_date, end_date, index, shift=-1, data_source=None):
    if isinstance(order_book_ids, str):
        order_book_ids = [order_book_ids]
    close = data_source.get_close_price(order_book_ids, start_date, end_date)
    returns = close.ffill().reindex(index, method="ffill").pct_change()
    if close.index[-1] < pd.to_datetime(end_date):
        raise ZorbelUserException("daily return @ {} is missing!".format(end_date))
    return returns.shift(shift, fill_value=0)


def wrapped_ic_func(f):
    def wrap(x, y):
        mask = ~np.isnan(x)
        x, y = x[mask], y[mask]
        if len(x) == 0:
            return 0, 0
        return f(x, y)
    return wrap


def ic_summary(ic, ic_p_value):
    t_stat, p_value = stats.ttest_1samp(ic, 0)
    return {
        "mean": float(ic.mean()), "std": float(ic.std()),
        "positive": int(np.sum(ic >= 0)), "negative": int(np.sum(ic < 0)),
        "significance": float(np.sum(ic_p_value < 0.01) / len(ic_p_value)),
        "sig_positive": float(np.sum((ic > 0) & (ic_p_value < 0.01)) / len(ic)),
        "sig_negative": float(np.sum((ic < 0) & (ic_p_value < 0.01)) / len(ic)),
        "t_stat": float(t_stat), "p_value": float(p_value),
        "skew": float(stats.skew(ic)), "kurtosis": float(stats.kurtosis(ic)),
        "ir": float(ic.mean() / ic.std()),
    }


def factor_analysis(full_factor_value, data_source, interval, frequency="D", universe=None, shift=1,
                    start_date=None, end_date=None, rank_ic=True, quantile=5, ascending=True,
                    winzorization="mad", normalization=True, neutralization="none", include_st=False,
                    include_new=False, benchmark=None):
    """Returns the result fields as a dict, and the per-date cross-sections it measured."""
    shifted = full_factor_value.shift(shift).iloc[shift:]
    date_start = shifted.index[0]
    date_end = wexmoor.get_previous_trading_date(datetime.date.today())
    if frequency in ("W", "M"):
        date_start = date_start.to_period(frequency).start_time
    ori_index = data_source.get_trading_dates(date_start, date_end)
    value_index = adjust_index_by_frequency(ori_index, interval, frequency)
    if value_index[0] < shifted.index[0]:
        value_index = value_index[1:]
    more_end = value_index.searchsorted(shifted.index[-1], side="right")
    if more_end >= len(value_index):
        more_end -= 1
    more_index = value_index[:more_end + 1]
    value_index = value_index[:more_end]
    target_value = shifted.reindex(value_index)
    end_date = more_index[-1]
    returns = load_returns_v2(list(full_factor_value.columns), start_date, end_date, more_index,
                              data_source=data_source).iloc[:-1]
    ic_func = wrapped_ic_func(stats.spearmanr if rank_ic else stats.pearsonr)
    method, style_factors = neutralization if isinstance(neutralization, tuple) else (neutralization, None)
    if universe == "all":
        universe = None
    instruments = wexmoor.all_instruments("CS")
    instruments = instruments[instruments.listed_date != "2999-12-31"].copy()
    instruments["listed_date"] = pd.to_datetime(instruments["listed_date"])
    instruments["de_listed_date_int"] = instruments["de_listed_date"].str.replace("-", "").astype(int)
    instruments["is_living"] = instruments["de_listed_date"] == "0000-00-00"
    instruments = instruments.set_index("order_book_id", drop=False)
    tags = ["q{}".format(i) for i in range(quantile)]

    ic, ic_p_value, ic_decay = {}, {}, defaultdict(list)
    industry_factor_value, industry_return = defaultdict(list), defaultdict(list)
    quantile_factor_returns, total_returns, quantile_turnover = {}, {}, {}
    last_quantile_tag = None
    cross_sections = {}
    for index, date in enumerate(target_value.index):
        series = target_value.iloc[index]
        if series.isna().all():
            continue
        if universe is None:
            pool = instruments
        else:
            members = data_source.index_components(universe, date)
            if members is None:
                continue
            pool = instruments.reindex(members)
        day_int = date.year * 10000 + date.month * 100 + date.day
        pool = pool[(pool["is_living"] == True) | (pool["de_listed_date_int"] > day_int)]  # noqa: E712
        if include_new:
            stocks = list(pool["order_book_id"])
        else:
            stocks = list(pool.loc[date - pool["listed_date"] >= pd.Timedelta(days=180), "order_book_id"])
        if not include_st:
            stocks = np.array(stocks)[~data_source.is_st_stock(stocks, date)].tolist()
        stocks = np.array(stocks)[~data_source.is_suspended(stocks, date)].tolist()
        stocks.sort()
        series = series.reindex(stocks)
        if series.notna().sum() < quantile:
            continue
        industry_tag = data_source.get_industry_tag(stocks, date)
        prepared = winsorize(series, winzorization)
        if normalization:
            prepared = normalize(prepared)
        data = None
        if method in ("style", "industry_style"):
            data = data_source.get_style_factor(stocks, date, style_factors)
            if data is None or data.isna().values.all():
                continue
        elif method in ("market", "industry_market"):
            data = data_source.get_market_cap(stocks, date)
            if data.isna().all():
                continue
        f_s = neutralize(prepared, method, industry_tag, data).reindex(stocks)
        if f_s.notna().sum() < quantile:
            continue
        r_s = returns.iloc[index].reindex(f_s.index)
        cross_sections[date] = (f_s, r_s)

        demeaned = f_s - f_s.mean()
        weight = demeaned / demeaned.abs().sum()
        if ascending:
            weight = -weight
        weight = weight.dropna()
        w, r = weight.values, returns.loc[date].reindex(weight.index).values
        total_returns[date] = (np.sum(w * (r + 1)) + 1) / (np.sum(w) + 1) - 1
        ic[date], ic_p_value[date] = ic_func(f_s, r_s)
        for name, group in f_s.groupby(industry_tag.reindex(stocks)):
            industry_factor_value[name].extend(group.values)
            industry_return[name].extend(r_s.reindex(group.index).values)
        quantile_tag = pd.qcut(f_s.rank(method="first", ascending=ascending), quantile, tags).dropna()
        quantile_ret, tag_components = {}, {}
        for tag, group in quantile_tag.groupby(quantile_tag.values, observed=True):
            quantile_ret[tag] = r_s.reindex(group.index).mean()
            tag_components[tag] = set(group.index)
        quantile_factor_returns[date] = quantile_ret
        if last_quantile_tag is not None:
            quantile_turnover[date] = {k: len(v - last_quantile_tag[k]) / len(v)
                                       for k, v in tag_components.items() if v}
        last_quantile_tag = tag_components
        decay_return = ((returns.iloc[index:index + 20] + 1).cumprod() - 1).reindex(f_s.index, axis=1)
        dr_vs, fs_vs = decay_return.values, f_s.values
        for i in range(1, min(len(dr_vs), 20)):
            ic_decay[i].append(ic_func(fs_vs, dr_vs[i])[0])

    ic_decay_result = {k: np.mean(v) for k, v in ic_decay.items()}
    ic_decay_result[0] = np.mean(list(ic.values()))
    ic_industry = pd.Series({k: ic_func(np.array(v), np.array(industry_return[k]))[0]
                             for k, v in industry_factor_value.items()})
    qfr = pd.DataFrame(quantile_factor_returns).T.reindex(target_value.index).shift(1, fill_value=0).T
    qfr = (qfr + 1).cumprod(axis=1) - 1
    bench = None
    if benchmark is not None:
        b = load_returns_v2(benchmark, start_date, end_date, ori_index, shift=0, data_source=data_source)[benchmark]
        growth = (b + 1).cumprod()
        base = growth.ffill().fillna(1.0).reindex(target_value.index).iloc[0]
        bench = (growth / base - 1).reindex(target_value.index)
        bench.iloc[0] = 0
        bench.name = benchmark
    total = pd.Series(total_returns, dtype=float).shift(1, fill_value=0)
    returns_cum = np.exp(np.log1p(total).cumsum())
    max_returns = returns_cum.cummax()  # pandas skips a NaN entry
    max_drawdown = ((max_returns - returns_cum) / max_returns).max()
    if np.isnan(max_drawdown):
        max_drawdown = 0
    period = interval if frequency == "D" else (5 if frequency == "W" else 22)
    volatility = 0
    if len(total) >= 2:
        volatility = total.std(ddof=1) * (252 / period) ** 0.5
    series_ic = pd.Series(ic, dtype=float)
    result = {
        "ic": series_ic, "ic_rolling": series_ic.rolling(window=12).mean(),
        "ic_summary": ic_summary(series_ic, pd.Series(ic_p_value, dtype=float)),
        "ic_decay": pd.Series(ic_decay_result), "quantile_factor_returns": qfr,
        "quantile_turnover": pd.DataFrame(quantile_turnover).fillna(0.0),
        "ic_industry_distribute": ic_industry, "benchmark_return": bench, "total_return": total,
        "max_drawdown": max_drawdown, "volatility": volatility,
    }
    return result, cross_sections

