"""Industry kernels against a hand-made client answer (the sample market's client is used in the
end-to-end tests); the answer's order and contents are chosen to pin the pairing rules."""
import sys
import types

import numpy as np
import pandas as pd
import pytest

import cs_reference as ref
import zorbel.cross_sectional as cs
from zorbel import Factor

NAN, INF = np.nan, np.inf


class FakeClient(types.ModuleType):
    def __init__(self, industries):
        super().__init__("wexmoor")
        self.industries = industries  # order book id -> industry name
        self.calls = []

    def get_instrument_industry(self, order_book_ids, source="citics_2019", date=None):
        self.calls.append((list(order_book_ids), source, date))
        known = [i for i in order_book_ids if i in self.industries]
        return pd.DataFrame({"first_industry_name": [self.industries[i] for i in known]},
                            index=pd.Index(known, name="order_book_id"))


@pytest.fixture
def client(monkeypatch):
    def install(industries):
        fake = FakeClient(industries)
        monkeypatch.setitem(sys.modules, "wexmoor", fake)
        return fake
    return install


def frame(rows, columns):
    return pd.DataFrame(np.array(rows, dtype=float), columns=columns,
                        index=pd.date_range("2020-01-01", periods=len(rows)))


@pytest.mark.parametrize("tags, row, neutral, filled", [
    ({"a": "X", "b": "Y", "c": "X"}, [1, 5, 3], [-1, 0, 1], [1, 5, 3]),
    ({"a": "X", "b": "Y", "c": "X", "d": "Y"}, [1, NAN, 3, 4], [-1, NAN, 1, 0], [1, 4, 3, 4]),
    ({"a": "X", "b": "X", "c": "X"}, [1, NAN, 3], [-1, NAN, 1], [1, 2, 3]),
    ({"a": "X", "b": "X", "c": "X"}, [1, INF, 3], [-1, NAN, 1], [1, 2, 3]),
    ({"a": "X", "b": "X", "c": "X"}, [-INF, 2, 4], [NAN, -1, 1], [3, 2, 4]),
])
def test_documented_rows(client, tags, row, neutral, filled):
    client(tags)
    df = frame([row], list(tags))
    assert np.array_equal(cs.industry_neutralize(df).to_numpy()[0], neutral, equal_nan=True)
    assert np.array_equal(cs.fillna(df).to_numpy()[0], filled, equal_nan=True)


def test_one_request_with_the_last_date_and_the_source(client):
    fake = client({"a": "X", "b": "Y"})
    df = frame(np.ones((250, 2)), ["a", "b"])
    cs.industry_neutralize(df, "sws")
    cs.fillna(df)
    assert fake.calls == [(["a", "b"], "sws", df.index[-1]), (["a", "b"], "citics_2019", df.index[-1])]


def test_industries_are_paired_by_order_book_id(client):
    # the answer lists the stocks in another order than the frame's columns
    fake = client({"c": "X", "b": "Y", "a": "X"})
    fake.get_instrument_industry = lambda ids, source, date: pd.DataFrame(
        {"first_industry_name": ["Y", "X", "X"]}, index=["b", "c", "a"])
    df = frame([[1, 5, 3], [2, 8, NAN]], ["a", "b", "c"])
    assert cs.industry_neutralize(df).to_numpy().tolist()[0] == [-1, 0, 1]
    assert np.array_equal(cs.fillna(df).to_numpy()[1], [2, 8, 2])


# How an answer says which row is which stock: by ids (index or column), or by request order.
ANSWERS = [
    ("no ids, a range index", lambda ids: pd.DataFrame({"first_industry_name": ["X", "Y", "X"]})),
    ("no ids, integer labels", lambda ids: pd.DataFrame({"first_industry_name": ["X", "Y", "X"]}, index=[7, 3, 5])),
    ("ids in a column", lambda ids: pd.DataFrame({"order_book_id": ["c", "a", "b"],
                                                  "first_industry_name": ["X", "X", "Y"]})),
    ("ids in an index named so", lambda ids: pd.DataFrame(
        {"first_industry_name": ["Y", "X", "X"]}, index=pd.Index(["b", "c", "a"], name="order_book_id"))),
]


@pytest.mark.parametrize("label, answer", ANSWERS, ids=[a[0] for a in ANSWERS])
def test_answer_rows_are_paired_by_id_or_else_by_request_order(client, label, answer):
    fake = client({})
    fake.get_instrument_industry = lambda ids, source, date: answer(ids)
    df = frame([[1, 5, 3], [2, 8, NAN]], ["a", "b", "c"])
    assert cs.industry_neutralize(df).to_numpy().tolist()[0] == [-1, 0, 1]
    assert np.array_equal(cs.fillna(df).to_numpy()[1], [2, 8, 2])


@pytest.mark.parametrize("answer, message", [
    (pd.DataFrame({"first_industry_name": ["X", "Y"]}),
     "industry_neutralize: the industry answer carries no order book ids and has 2 rows for 3 requested stocks"),
    (pd.DataFrame({"first_industry_name": ["X", "Y"]}, index=pd.Index(["x", "y"], name="order_book_id")),
     "industry_neutralize: the industry answer names none of the requested stocks: asked for ['a', 'b', 'c'], "
     "got ['x', 'y']"),
])
def test_answers_that_cannot_be_paired(client, answer, message):
    fake = client({})
    fake.get_instrument_industry = lambda ids, source, date: answer
    with pytest.raises(ValueError) as err:
        cs.industry_neutralize(frame([[1, 5, 3]], ["a", "b", "c"]))
    assert str(err.value).startswith(message)


def test_stock_without_industry_is_in_no_group(client):
    # "d" is missing from the answer, "e" has no industry name
    fake = client({"a": "X", "b": "X", "c": "Y"})
    fake.get_instrument_industry = lambda ids, source, date: pd.DataFrame(
        {"first_industry_name": ["X", "X", "Y", None]}, index=["a", "b", "c", "e"])
    df = frame([[1, 3, 5, 100, -100], [1, 3, NAN, NAN, NAN]], ["a", "b", "c", "d", "e"])
    neutral = cs.industry_neutralize(df).to_numpy()
    assert np.array_equal(neutral, [[-1, 1, 0, NAN, NAN], [-1, 1, NAN, NAN, NAN]], equal_nan=True)
    filled = cs.fillna(df).to_numpy()
    # "d" and "e" stay as they were; "c"'s group has no value on the second date, so it stays missing
    assert np.array_equal(filled, [[1, 3, 5, 100, -100], [1, 3, NAN, NAN, NAN]], equal_nan=True)


def test_twins_on_a_larger_frame(client):
    rng = np.random.default_rng(5)
    ids = ["{:06d}.XSHE".format(i) for i in range(300)]
    tags = {i: ("I{}".format(rng.integers(0, 30)) if rng.random() > 0.05 else None) for i in ids}
    fake = client({k: v for k, v in tags.items() if v is not None})
    values = rng.normal(size=(260, 300))
    values[rng.random(values.shape) < 0.1] = NAN
    values[rng.random(values.shape) < 0.01] = INF
    df = pd.DataFrame(values, columns=ids, index=pd.date_range("2020-01-01", periods=260))
    snapshot = df.copy()
    pd.testing.assert_frame_equal(cs.industry_neutralize(df), ref.group_demean(df, tags), rtol=1e-12)
    pd.testing.assert_frame_equal(cs.fillna(df), ref.group_fillna(df, tags), rtol=1e-12)
    pd.testing.assert_frame_equal(df, snapshot)
    assert len(fake.calls) == 2


def test_node_execute_reaches_the_kernel(client, capsys):
    client({"a": "X", "b": "X"})
    node = cs.INDUSTRY_NEUTRALIZE(Factor("close"))
    capsys.readouterr()
    out = node.execute(frame([[1, 3]], ["a", "b"]))
    assert out.to_numpy().tolist() == [[-1.0, 1.0]]
    assert capsys.readouterr().out == ""  # computing prints nothing


def test_a_frame_without_dates_comes_back_empty(client):
    # A range without trading days: no date to classify by, so the client is not asked.
    fake = client({"a": "X"})
    for kernel in (cs.industry_neutralize, cs.fillna):
        out = kernel(pd.DataFrame(columns=["a", "b"], dtype=object))
        assert out.shape == (0, 2) and list(out.columns) == ["a", "b"] and (out.dtypes == float).all()
    assert fake.calls == []


def test_errors(client):
    client({"a": "X"})
    with pytest.raises(TypeError, match="DataFrame"):
        cs.fillna(np.zeros((1, 1)))
    fake = client({"a": "X"})
    fake.get_instrument_industry = lambda ids, source, date: pd.DataFrame({"name": ["X"]}, index=["a"])
    with pytest.raises(KeyError):
        cs.industry_neutralize(frame([[1]], ["a"]))
