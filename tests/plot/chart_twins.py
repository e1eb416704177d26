"""The charts' data steps written with pandas and numpy as their definitions read: what the tests
compare the compiled charts with, and what bench/plot.py times beside them."""
import numpy as np


def box_plot(factors):
    """Per date the 0.25, 0.5 and 0.75 quantiles and the fences; the outliers (values strictly
    beyond their date's fences) date by date, in column order within a date."""
    q1, q2, q3 = (factors.quantile(q, axis=1) for q in (0.25, 0.5, 0.75))
    iqr = q3 - q1
    upper, lower = q3 + 1.5 * iqr, q1 - 1.5 * iqr
    masked = factors[factors.gt(upper, axis="index") | factors.lt(lower, axis="index")]
    dates, values = [], []
    for date, row in masked.iterrows():
        row = row.dropna()
        dates.extend([date] * len(row))
        values.extend(row.values)
    return dict(q1=q1, q2=q2, q3=q3, upper=upper, lower=lower), dates, values


def monthly_means(series):
    return series.groupby(lambda d: d.replace(day=1)).mean()


def normal_pdf(x, mu, sigma):
    return 1 / (sigma * np.sqrt(2 * np.pi)) * np.exp(-(x - mu) ** 2 / (2 * sigma ** 2))


def histogram(series):
    """The IC histogram's bins and its normal curve over the values' range widened by 0.05."""
    hist, edges = np.histogram(series.dropna(), bins="auto", density=True)
    x = np.linspace(series.min() - 0.05, series.max() + 0.05, 1000)
    return hist, edges, x, normal_pdf(x, series.mean(), series.std())
