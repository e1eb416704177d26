import pytest

from zorbel import FIX, Factor
from zorbel.fix import FixedFactor
from zorbel.interface import AbstractFactor, ShiftedFactor

C = Factor("close")


def test_fix_prints_and_locks():
    f = FIX(C, "000001.XSHE")
    assert isinstance(f, FixedFactor) and repr(f) == "FIX(Factor('close'), 000001.XSHE)"
    assert f.factor is C and f.order_book_id == "000001.XSHE"
    assert f.expr is f and f.shift == 0
    assert f.dependencies == [f] and f.dependencies is not f.dependencies


def test_fix_identity_and_refix():
    a, b = FIX(C, "000001.XSHE"), FIX(C, "000001.XSHE")
    assert a is not b and hash(a) != hash(b) and len({a, b}) == 2
    with pytest.raises(ValueError, match=r"^FIX: factor FIX\(Factor\('close'\), 000001.XSHE\) is already fixed$"):
        FIX(a, "x")
    assert repr(FIX(a + 1, "y")) == "FIX(add(FIX(Factor('close'), 000001.XSHE), 1), y)"
    assert isinstance(FixedFactor(FixedFactor(C, "a"), "b"), FixedFactor)


def test_fix_shift_follows_wrapped_factor_and_bad_use():
    assert FIX(ShiftedFactor(C, 1), "x").shift == 1
    with pytest.raises(AttributeError):
        FixedFactor(1.0, "x").shift
    with pytest.raises(TypeError):
        FIX(C)
    assert FixedFactor.__doc__.startswith("锁定因子值的因子类") and FIX.__doc__.startswith("创建")


def test_module_surface():
    import zorbel.fix as fix
    assert fix.__all__ == ["FIX"] and fix.AbstractFactor is AbstractFactor  # the one name it imports
    assert issubclass(FixedFactor, AbstractFactor)


@pytest.mark.parametrize("call, message", [
    (lambda: FIX(C), "FIX() takes exactly 2 positional arguments (1 given)"),
    (lambda: FixedFactor(C), "__init__() takes exactly 3 positional arguments (2 given)"),
    (lambda: Factor(), "Factor() takes exactly one argument (0 given)"),
    (lambda: Factor(name="close"), "Factor() takes no keyword arguments"),
])
def test_argument_errors_read_like_pythons(call, message):
    with pytest.raises(TypeError, match=r"^{}$".format(message.replace("(", r"\(").replace(")", r"\)"))):
        call()
    assert FIX(factor=C, order_book_id="x").order_book_id == "x"
