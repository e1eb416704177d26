"""The alpha module builds, for every formula, exactly what Python's own evaluation of it builds."""
import contextlib
import io
import subprocess
import sys

import pytest

import alpha_rows
import zorbel
import zorbel.gantrix as g
from zorbel.interface import AbstractFactor

NOTICE = ">>> industry nuetralize with source = citics 2019\n"
BASE_NAMES = [name for name, _ in alpha_rows.BASE]


def python_build():
    """The base globals and the 101 rows, evaluated by Python in a namespace like the module's."""
    ns = {}
    exec("from zorbel import *", ns)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        for name, text in alpha_rows.BASE:
            ns[name] = eval(text, ns)
        exec(alpha_rows.ADV_SOURCE, ns)
        rows = {k: eval(text, ns) for k, text in alpha_rows.ROWS.items()}
    return [ns[name] for name in BASE_NAMES], rows, out.getvalue()


def canonical(roots):
    """Each root as nested tuples: node classes, held callables (by identity), numbers with their
    type and exact value, containers, and factor objects numbered by first visit over all roots in
    turn, so that two builds agree exactly when they hold the same nodes shared in the same places."""
    seen = {}

    def walk(x):
        if isinstance(x, AbstractFactor):
            if id(x) in seen:
                return ("node", seen[id(x)])
            seen[id(x)] = len(seen)
            cls = type(x)
            return (cls.__module__, cls.__qualname__, seen[id(x)],
                    tuple((k, walk(v)) for k, v in vars(x).items()))
        if x is None or isinstance(x, (bool, int, float, str)):
            return (type(x).__name__, repr(x))
        if isinstance(x, (list, tuple)):
            return (type(x).__name__, tuple(walk(v) for v in x))
        if isinstance(x, dict):
            return ("dict", tuple((k, walk(v)) for k, v in x.items()))
        if callable(x):
            return ("callable", getattr(x, "__name__", None), id(x))
        raise AssertionError("unexpected value in a node: {!r}".format(x))

    return [walk(r) for r in roots]


@pytest.fixture(scope="module")
def both():
    base, rows, printed = python_build()
    expected = canonical(base + [rows[k] for k in range(1, 102)])
    built = canonical([getattr(g, name) for name in BASE_NAMES] +
                      [getattr(g, "alpha{:03}".format(k)) for k in range(1, 102)])
    return expected, built, rows, printed


def test_the_transcription_calls_industry_neutralize_21_times(both):
    assert both[3] == NOTICE * 21


@pytest.mark.parametrize("k", range(1, 102))
def test_row_is_what_python_builds(both, k):
    expected, built, rows, _ = both
    at = len(BASE_NAMES) + k - 1
    assert repr(getattr(g, "alpha{:03}".format(k))) == repr(rows[k])
    assert built[at] == expected[at]


def test_base_globals_are_what_python_builds(both):
    expected, built, _, _ = both
    assert built[:len(BASE_NAMES)] == expected[:len(BASE_NAMES)]
    for name, field in [("OPEN", "open"), ("CLOSE", "close"), ("LOW", "low"), ("HIGH", "high"),
                        ("VOLUME", "volume")]:
        assert getattr(g, name) is getattr(zorbel.Pricing, field)
    assert g.CAP is zorbel.Fundamentals.market_cap
    # RETURNS: two distinct lags of the close; VWAP divides by the volume leaf itself.
    numerator_ref, denominator_ref = g.RETURNS._left._right, g.RETURNS._right
    assert repr(numerator_ref) == repr(denominator_ref) == "REF(Factor('close'), 1)"
    assert numerator_ref is not denominator_ref
    assert g.VWAP._right is g.VOLUME and g.VWAP._left is zorbel.Pricing.total_turnover


@pytest.mark.parametrize("k, text", [
    (66, "0.03366999999999998"), (69, "0.5093449999999999"), (79, "0.39266999999999996"),
    (93, "0.47556600000000004"), (89, "0.03271500000000005"), (63, "0.6818919999999999"),
])
def test_weights_are_the_doubles_written(k, text):
    # Each is one minus its partner in double precision, not the shorter decimal.
    assert text in repr(getattr(g, "alpha{:03}".format(k)))


def test_module_namespace_in_binding_order():
    # In a fresh process: tests here rebind and restore module names, which moves them to the end.
    code = ("import zorbel, zorbel.gantrix as g\n"
            "print([k for k in vars(g) if k == '__all__' or not k.startswith('__')])\n"
            "print(all(getattr(g, k) is getattr(zorbel, k) for k in zorbel.__all__))\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    rows = ["alpha{:03}".format(k) for k in range(1, 102)]
    names = list(zorbel.__all__) + ["__all__"] + BASE_NAMES + ["ADV", "ALPHA_", "ALPHAS"] + rows
    assert done.stdout == NOTICE * 21 + "{}\nTrue\n".format(names), done.stderr
