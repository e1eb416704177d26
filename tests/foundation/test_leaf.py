import pytest

import zorbel.leaf as leaf
from zorbel import Factor, Fundamentals, Pricing
from zorbel.interface import AbstractFactor, LeafFactor


def test_catalogue_fills_the_cache_in_definition_order():
    names = list(leaf._factors)
    pricing = [n for n in vars(Pricing) if not n.startswith("__")]
    fundamentals = [n for n in vars(Fundamentals) if not n.startswith("__")]
    assert pricing == ["open", "close", "high", "low", "volume", "total_turnover"]
    assert len(fundamentals) == 301 and len(set(fundamentals)) == 301
    assert not set(pricing) & set(fundamentals)
    assert names[:307] == pricing + fundamentals
    assert fundamentals[:3] == ["num_trades", "pe_ratio", "pb_ratio"] and fundamentals[-1] == "capital"
    for odd in ("invesment_profit_to_profit_before_tax", "devidend_receivable", "walfare_payable"):
        assert getattr(Fundamentals, odd) is Factor(odd)


def test_namespaces_hold_the_cached_leaves():
    assert Pricing.close is Factor("close") and Pricing.open is Factor("open")
    assert Fundamentals.capital is Factor("capital")
    assert Fundamentals.unrealised_investment_losses != Fundamentals.unrealised_investment_loss
    with pytest.raises(AttributeError):
        Pricing.close_unadjusted
    assert Pricing.__doc__ is None and Pricing.__bases__ == (object,)


@pytest.mark.parametrize("name", ["close_unadjusted", "private.x", "", "no_such_field"])
def test_factory_caches_any_name(name):
    f = Factor(name)
    assert f is Factor(name) and f.name == name and name in leaf._factors


def test_unhashable_name_leaves_cache_unchanged():
    before = dict(leaf._factors)
    with pytest.raises(TypeError):
        Factor(["close"])
    assert leaf._factors == before


def test_identity_equality_and_hashing():
    c = Factor("close")
    direct = leaf._Factor("close")
    assert direct is not c and direct == c and hash(direct) == hash(c) == hash("close")
    assert len({direct, c}) == 1
    assert (c == "close") is False and (c == 1) is False and (1 == c) is False
    assert (c == Factor("open")) is False and (c == c - 1) is False
    assert c != Factor("open") and not (c != direct)
    assert {c: 1}.get(direct) == 1 and {c: 1}.get("close") is None


def test_leaf_protocol_and_print():
    c = Factor("close")
    assert isinstance(c, LeafFactor) and isinstance(c, AbstractFactor)
    assert repr(c) == "Factor('close')" and c.expr is c and c.shift == 0 and list(c.dependencies) == []
    assert type(c).__module__ == "zorbel.leaf" and leaf._Factor.__doc__ is None
    assert leaf.__all__ == ["Pricing", "Fundamentals", "Factor"]
    assert leaf.LeafFactor is LeafFactor  # the one name the module imports
    assert Factor.__doc__.startswith("基础叶子节点因子")
    with pytest.raises(AttributeError):
        c.shift = 1
    with pytest.raises(TypeError):
        Factor()


def test_get_series_forwards_to_the_data_source():
    class Source:
        def get_factor(self, *args):
            return args

    assert Factor("pe_ratio").get_series(Source(), "000001.XSHE", "20200101", 5) == (
        "000001.XSHE", "pe_ratio", "20200101", 5)
    with pytest.raises(AttributeError):
        Factor("pe_ratio").get_series(object(), "000001.XSHE", "20200101", 5)
