"""Cross-sectional operators computed by the engine on the session's sample market."""
import warnings

import numpy as np
import pandas as pd
import pytest

import cs_reference as ref
import zorbel.cross_sectional as cs
from zorbel import Factor

wexmoor = pytest.importorskip("wexmoor")
engine = pytest.importorskip("zorbel.engine_v2")

C, O = Factor("close"), Factor("open")
START, END = "2020-01-01", "2020-12-31"


@pytest.fixture(scope="module")
def ids():
    return sorted(wexmoor.all_instruments("CS").order_book_id)


@pytest.fixture(scope="module")
def close(ids):
    return engine.execute_factor(C, ids, START, END)


def run(factor, ids):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return engine.execute_factor(factor, ids, START, END)


def test_rank_equals_pandas_rank_of_close(ids, close):
    got = run(cs.RANK(C), ids)
    assert len(got) > 200
    pd.testing.assert_frame_equal(got, close.rank(axis=1, pct=True), check_exact=True, check_freq=False)
    got = run(cs.RANK(C, "dense", False), ids)
    pd.testing.assert_frame_equal(got, close.rank(axis=1, pct=True, method="dense", ascending=False),
                                  check_exact=True, check_freq=False)


def test_industry_neutralize_subtracts_industry_means(ids, close, capsys):
    node = cs.INDUSTRY_NEUTRALIZE(C)
    assert capsys.readouterr().out == ">>> industry nuetralize with source = citics 2019\n"
    got = run(node, ids)
    assert capsys.readouterr().out == ""
    answer = wexmoor.get_instrument_industry(ids, source="citics_2019", date=close.index[-1])
    names = answer["first_industry_name"]
    tags = {i: (None if pd.isna(names.get(i)) else names.get(i)) for i in ids}
    assert sum(t is not None for t in tags.values()) > 10
    pd.testing.assert_frame_equal(got, ref.group_demean(close, tags), rtol=1e-12, check_freq=False)
    filled = run(cs.CS_FILLNA(C), ids)
    pd.testing.assert_frame_equal(filled, ref.group_fillna(close, tags), rtol=1e-12, check_freq=False)


def test_industry_kernels_pair_the_real_answer_by_id(ids, close):
    # columns in another order than the request the client sorts by, and a stock it does not know
    columns = ids[::-1] + ["999999.XSHE"]
    df = close.reindex(columns=columns)
    df["999999.XSHE"] = 1.0
    answer = wexmoor.get_instrument_industry(columns, source="citics_2019", date=df.index[-1])
    assert "999999.XSHE" not in answer.index
    names = answer["first_industry_name"]
    tags = {i: (None if pd.isna(names.get(i)) else names.get(i)) for i in columns}
    pd.testing.assert_frame_equal(cs.industry_neutralize(df), ref.group_demean(df, tags), rtol=1e-12)
    pd.testing.assert_frame_equal(cs.fillna(df), ref.group_fillna(df, tags), rtol=1e-12)


def test_quantile_over_a_shifted_input_computes_the_year(ids):
    from zorbel.func import REF

    change = C - REF(C, 1)
    got = run(cs.QUANTILE(change), ids)
    values = run(change, ids)
    pd.testing.assert_frame_equal(got, ref.quantile(values, 5), check_exact=True, check_freq=False)
    assert got.notna().to_numpy().mean() > 0.5


def test_regression_residual_of_close_on_open(ids, close):
    got = run(cs.CS_REGRESSION_RESIDUAL(C, O), ids)
    want = ref.regression(close, run(O, ids))
    pd.testing.assert_frame_equal(got, want, rtol=1e-6, atol=1e-8, check_freq=False)


def test_rank_inside_a_larger_expression(ids, close):
    got = run(cs.RANK(C) * 2 - 1, ids)
    pd.testing.assert_frame_equal(got, close.rank(axis=1, pct=True) * 2 - 1, check_freq=False)
