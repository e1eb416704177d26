"""The price-field tables and the split of a run's price leaves into at most two price requests."""
import pytest

from zorbel import Factor
from zorbel.engine_v2 import vantry
from zorbel.interface import UserDefinedLeafFactor

VOL, VOL_UN = vantry.VOLUME_FACTOR, vantry.VOLUME_UNADJUSTED_FACTOR


def leaves(names):
    return [Factor(n) for n in names.split()] if names else []


@pytest.mark.parametrize("given, volume, adjusted, unadjusted", [
    ("", VOL_UN, "", "volume_unadjusted"),
    ("total_turnover", VOL_UN, "", "volume_unadjusted total_turnover"),
    ("close", VOL, "close volume", ""),
    ("volume close", VOL, "volume close", ""),
    ("close num_trades", VOL, "close num_trades volume", ""),
    ("close_unadjusted total_turnover", VOL_UN, "", "close_unadjusted total_turnover volume_unadjusted"),
    ("close close_unadjusted", VOL_UN, "close", "close_unadjusted volume_unadjusted"),
    ("close volume close_unadjusted num_trades", VOL, "close volume", "close_unadjusted num_trades"),
    ("high volume_unadjusted low_unadjusted total_turnover", VOL_UN, "high",
     "volume_unadjusted low_unadjusted total_turnover"),
    ("pe_ratio", VOL_UN, "", "volume_unadjusted"),
])
def test_allocate_price_call(given, volume, adjusted, unadjusted):
    got = vantry._allocate_price_call(leaves(given))
    assert got == (volume, leaves(adjusted), leaves(unadjusted))
    assert got[0] is volume


def test_tables():
    assert VOL is Factor("volume") and VOL_UN is Factor("volume_unadjusted")
    assert len(vantry.PRICING_FACTORS) == 12
    assert vantry.PRICING_FACTORS == vantry.ADJUSTED_PRICING_FACTORS | vantry.UNADJUSTED_PRICING_FACTORS \
        | vantry.TURNOVER_NUM_TRADES
    assert list(vantry.UNADJUSTED_FIELD_MAPPING.items()) == [
        ("open_unadjusted", "open"), ("close_unadjusted", "close"), ("high_unadjusted", "high"),
        ("low_unadjusted", "low"), ("volume_unadjusted", "volume"), ("total_turnover", "total_turnover"),
        ("num_trades", "num_trades")]
    # Membership goes by field name, and only for field leaves.
    named_close = UserDefinedLeafFactor("close")
    assert named_close not in vantry.PRICING_FACTORS
    assert vantry._allocate_price_call([named_close]) == (VOL_UN, [], [VOL_UN])
    assert isinstance(vantry.ThreadingVantry.pool, vantry.ThreadPool) and vantry.ThreadingVantry.pool._processes == 4
    assert vantry.ThreadingVantry.__doc__ is None
