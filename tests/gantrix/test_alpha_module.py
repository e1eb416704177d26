"""The alpha module around its formulas: the import, ADV, ALPHA_ and ALPHAS."""
import subprocess
import sys

import numpy as np
import pytest

import zorbel.gantrix as g
from zorbel import MA, Factor
from zorbel.interface import AbstractFactor

NOTICE = ">>> industry nuetralize with source = citics 2019\n"
ROW_NAMES = ["alpha{:03}".format(k) for k in range(1, 102)]


def python(code):
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    return done.returncode, done.stdout, done.stderr


# ---------------------------------------------------------------- the import

def test_import_prints_the_notice_21_times_and_nothing_else():
    assert python("import zorbel.gantrix") == (0, NOTICE * 21, "")


def test_notices_come_through_sys_stdout_while_their_rows_are_built():
    # At each notice, count the rows already bound: the notice of row k comes after row k - 1.
    code = (
        "import io, re, sys\n"
        "built = []\n"
        "class Out(io.StringIO):\n"
        "    def write(self, s):\n"
        "        m = sys.modules.get('zorbel.gantrix')\n"
        "        if s.strip():\n"
        "            built.append(sum(1 for k in vars(m) if re.fullmatch(r'alpha\\d{3}', k)))\n"
        "        return super().write(s)\n"
        "out, real = Out(), sys.stdout\n"
        "sys.stdout = out\n"
        "import zorbel.gantrix\n"
        "sys.stdout = real\n"
        "print(out.getvalue() == %r, built)\n" % (NOTICE * 21))
    rows = [48, 58, 59, 63, 67, 67, 69, 70, 76, 79, 80, 82, 87, 89, 90, 91, 93, 97, 100, 100, 100]
    assert python(code) == (0, "True {}\n".format([k - 1 for k in rows]), "")


@pytest.mark.parametrize("setup, outcome, notices", [
    # A name the package root does not provide: NameError at the first formula that reads it, after
    # the notices of the rows before it (row 92 is the first to use AS_FLOAT).
    ("zorbel.__all__.remove('AS_FLOAT')", "NameError name 'AS_FLOAT' is not defined AS_FLOAT", 16),
    ("zorbel.__all__.remove('Fundamentals')", "NameError name 'Fundamentals' is not defined Fundamentals", 0),
    # An operator's own error propagates unchanged (row 29 is the first to call PRODUCT).
    ("def boom(*args):\n    raise ZeroDivisionError('boom', len(args))\nzorbel.PRODUCT = boom",
     "ZeroDivisionError ('boom', 2) None", 0),
    # A notice printed before a failure in the same row stays printed: row 48 neutralizes, then
    # fails on its SUM of a power.
    ("sum_ = zorbel.SUM\n"
     "def SUM(factor, n):\n"
     "    if repr(factor).startswith('power('):\n"
     "        raise ValueError('no power')\n"
     "    return sum_(factor, n)\n"
     "zorbel.SUM = SUM",
     "ValueError no power None", 1),
])
def test_a_failing_row_fails_the_import_with_its_own_error(setup, outcome, notices):
    code = ("import sys, zorbel\n" + setup + "\n"
            "try:\n"
            "    import zorbel.gantrix\n"
            "except Exception as e:\n"
            "    print(type(e).__name__, e, getattr(e, 'name', None), 'zorbel.gantrix' in sys.modules)\n")
    assert python(code) == (0, NOTICE * notices + outcome + " False\n", "")


def test_names_missing_from_the_module_are_read_from_the_builtins():
    code = ("import builtins, zorbel\n"
            "zorbel.__all__.remove('ABS')\n"
            "builtins.ABS = zorbel.ABS\n"
            "import zorbel.gantrix as g\n"
            "print('ABS' in vars(g), repr(g.alpha005).count('absolute('))\n")
    assert python(code) == (0, NOTICE * 21 + "False 1\n", "")


def test_star_import_binds_only_the_two_lookups():
    ns = {}
    exec("from zorbel.gantrix import *", ns)
    assert g.__all__ == ["ALPHA_", "ALPHAS"]
    assert sorted(k for k in ns if k != "__builtins__") == sorted(["ALPHA_", "ALPHAS"])


# ---------------------------------------------------------------- ALPHA_ and ALPHAS

def test_alpha_by_number():
    for k, name in enumerate(ROW_NAMES, 1):
        assert g.ALPHA_(k) is getattr(g, name) is g.ALPHA_(k)
        assert isinstance(g.ALPHA_(k), AbstractFactor)
    assert g.ALPHA_(np.int64(7)) is g.alpha007 and g.ALPHA_(np.uint8(101)) is g.ALPHA_(101)


# "{:03}".format would read the text "1" as row 100 and find no row for "3" or 1.0.
@pytest.mark.parametrize("n, error, message", [
    ("1", TypeError, "ALPHA_: n must be an integer, got str '1'"),
    ("3", TypeError, "ALPHA_: n must be an integer, got str '3'"),
    (1.0, TypeError, "ALPHA_: n must be an integer, got float 1.0"),
    (None, TypeError, "ALPHA_: n must be an integer, got NoneType None"),
    (True, TypeError, "ALPHA_: n must be an integer, got bool True"),
])
def test_a_number_that_is_no_integer_is_refused(n, error, message):
    with pytest.raises(error) as err:
        g.ALPHA_(n)
    assert str(err.value) == message


def test_alphas_lists_every_row_in_number_order():
    first, second = g.ALPHAS(), g.ALPHAS()
    assert list(first) == ["WorldQuant_" + name for name in ROW_NAMES]
    assert all(first[key] is getattr(g, key[len("WorldQuant_"):]) for key in first)
    assert first is not second
    first.clear()
    assert len(second) == len(g.ALPHAS()) == 101 and g.ALPHA_(1) is g.alpha001


def test_lookups_read_the_module_as_it_is_now(monkeypatch):
    monkeypatch.setattr(g, "alpha005", "replaced")
    monkeypatch.setattr(g, "my_alpha_note", 42, raising=False)
    monkeypatch.setattr(g, "ALPHA", 1, raising=False)
    monkeypatch.setattr(g, "Alpha_x", 2, raising=False)
    assert g.ALPHA_(5) == "replaced"
    listed = g.ALPHAS()
    assert list(listed)[4] == "WorldQuant_alpha005" and listed["WorldQuant_alpha005"] == "replaced"
    assert list(listed)[-1] == "WorldQuant_my_alpha_note" and len(listed) == 102
    monkeypatch.setattr(g, "alpha102", "added", raising=False)
    assert g.ALPHA_(102) == "added" and g.ALPHA_(np.int64(102)) == "added"
    monkeypatch.delattr(g, "alpha102")
    assert [g.ALPHA_(n) for n in (0, -1, 102)] == [None, None, None]
    monkeypatch.delattr(g, "alpha101")
    assert g.ALPHA_(101) is None and "WorldQuant_alpha101" not in g.ALPHAS()


# ---------------------------------------------------------------- ADV

def test_adv_builds_a_new_average_volume_each_call():
    a, b = g.ADV(20), g.ADV(20)
    assert a is not b and repr(a) == repr(b) == "ma(Factor('volume'), 20)"
    assert a._factor is g.VOLUME and a._window == 20 and a._func is MA(Factor("volume"), 3)._func


def test_adv_reads_ma_and_volume_at_each_call(monkeypatch):
    calls = []
    monkeypatch.setattr(g, "MA", lambda factor, n: calls.append((factor, n)) or "built")
    monkeypatch.setattr(g, "VOLUME", "volume")
    assert g.ADV(7) == "built" and calls == [("volume", 7)]
    monkeypatch.delattr(g, "MA")
    with pytest.raises(NameError, match=r"^name 'MA' is not defined$"):
        g.ADV(7)


@pytest.mark.parametrize("call, message", [
    (lambda: g.ADV(), "ADV() takes exactly one argument (0 given)"),
    (lambda: g.ADV(1, 2), "ADV() takes exactly one argument (2 given)"),
    (lambda: g.ADV(n=1), "ADV() takes no keyword arguments"),
    (lambda: g.ALPHA_(), "ALPHA_() takes exactly one argument (0 given)"),
    (lambda: g.ALPHA_(1, n=1), "ALPHA_() takes no keyword arguments"),
    (lambda: g.ALPHAS(1), "ALPHAS() takes no arguments (1 given)"),
    (lambda: g.ALPHAS(1, 2), "ALPHAS() takes no arguments (2 given)"),
    (lambda: g.ALPHAS(n=1), "ALPHAS() takes no keyword arguments"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message
