"""Deep and cyclic expressions raise RecursionError in every compiled walker instead of crashing, and
messages name them by a short label.

The walks run in a child interpreter, so that a walker that overflows the C stack fails this test
instead of killing the test run. The child reports one line per case.
"""

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

from zorbel import Factor
from zorbel.cross_sectional import QUANTILE
from zorbel.engine_v2 import execute_factor
from zorbel.func import TS_FILLNA
from zorbel.interface import CombinedFactor, UserDefinedLeafFactor

CHILD = textwrap.dedent("""
    import sys
    import numpy as np
    from zorbel import Factor
    from zorbel.cross_sectional import RANK
    from zorbel.engine_v2 import execute_factor
    from zorbel.engine_v2.brumex import _exec_expr
    from zorbel.fix import FIX
    from zorbel.func import LOG
    from zorbel.interface import AbstractFactor
    from zorbel.utils import get_leaves, use_dma

    C = Factor("close")
    deep_rank = C
    for _ in range(60000):
        deep_rank = RANK(deep_rank)
    deep_log = C
    for _ in range(60000):
        deep_log = LOG(deep_log)
    deep_tuple = 1.0
    for _ in range(100000):
        deep_tuple = (np.negative, (deep_tuple,))

    class HandBuilt(AbstractFactor):
        expr = deep_tuple
        shift = 0
        dependencies = []

    self_listing = RANK(C)
    self_listing.__dict__["_factor"] = self_listing
    self_fixed = FIX(C, "000001.XSHE")
    self_fixed.__dict__["factor"] = self_fixed

    def run(f):
        return execute_factor(f, ["000001.XSHE"], "2020-01-02", "2020-01-10")

    def raised(walk):  # a recursion limit far beyond what the C stack holds
        def go():
            sys.setrecursionlimit(10 ** 6)
            try:
                walk()
            finally:
                sys.setrecursionlimit(1000)
        return go

    CASES = {
        "get_leaves of nested RANKs": lambda: get_leaves(deep_rank),
        "use_dma of nested RANKs": lambda: use_dma(deep_rank),
        "engine on nested RANKs": lambda: run(deep_rank),
        "engine on a hand-built expr": lambda: run(HandBuilt()),
        "get_leaves of a hand-built expr": lambda: get_leaves(HandBuilt()),
        "_exec_expr of a deep tuple": lambda: _exec_expr(deep_tuple, "000001.XSHE", None),
        "get_leaves of a node listing itself": lambda: get_leaves(self_listing),
        "engine on a node listing itself": lambda: run(self_listing + 1),
        "repr of a node listing itself": lambda: repr(self_listing),
        "get_leaves of a fixed factor wrapping itself": lambda: get_leaves(self_fixed),
        "engine on a fixed factor wrapping itself": lambda: run(self_fixed),
        "shift of a fixed factor wrapping itself": lambda: self_fixed.shift,
        "shift of nested LOGs, raised limit": raised(lambda: deep_log.shift),
        "expr of nested LOGs, raised limit": raised(lambda: deep_log.expr),
        "repr of nested LOGs, raised limit": raised(lambda: repr(deep_log)),
        "get_leaves of nested RANKs, raised limit": raised(lambda: get_leaves(deep_rank)),
        "_exec_expr of a deep tuple, raised limit": raised(lambda: _exec_expr(deep_tuple, "x", None)),
    }
    for name, walk in CASES.items():
        try:
            walk()
            print(name, "-> no error", flush=True)
        except RecursionError:
            print(name, "-> RecursionError", flush=True)
""")


def test_deep_and_cyclic_expressions_raise_recursion_error():
    done = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=300)
    lines = done.stdout.splitlines()
    assert done.returncode == 0, "child died ({}) after:\n{}\n{}".format(
        done.returncode, done.stdout, done.stderr[-2000:])
    assert lines and all(line.endswith("-> RecursionError") for line in lines), done.stdout


# A message names a factor by a short label, never by its whole printed form: `f = f + f` nested 25
# times prints 33 million leaves.  Each case must raise at once with a message of a few hundred
# characters; the child runs under a time limit, so that a message that takes for ever to build
# fails this test.
LABEL_CHILD = textwrap.dedent("""
    import numpy as np
    import pandas as pd
    import wexmoor
    from zorbel import FIX, Factor
    from zorbel.analysis import Sondrel
    from zorbel.analysis.plimvox import factor_analysis
    from zorbel.cross_sectional import QUANTILE, UnaryCrossSectionalFactor
    from zorbel.engine_v2 import execute_factor
    from zorbel.func import CROSS
    from zorbel.interface import UnaryCombinedFactor, UserDefinedLeafFactor
    from zorbel.notebook import exposure
    from zorbel.utils import rolling_window
    from random_exprs import Interpreted

    C = Factor("close")

    def doubled(f, times):
        for _ in range(times):
            f = f + f
        return f

    def as_complex(s):
        return s.astype(complex)

    def two_dims(s):
        return np.stack([s, s])

    def same(s):
        return s

    complex_values = doubled(UnaryCombinedFactor(as_complex, C), 25)
    two_dim_values = doubled(UnaryCombinedFactor(two_dims, C), 25)
    real_values = doubled(UnaryCombinedFactor(same, C), 25)

    def run(f, vantry_class=None, **kwargs):
        execute_factor(f, ["000001.XSHE"], "2020-01-02", "2020-01-10", vantry_class=vantry_class, **kwargs)

    class Named(UserDefinedLeafFactor):  # a leaf without data, named by whatever it is given
        def execute(self, order_book_ids, start_date, end_date):
            return None

    class Noisy(Named):
        def __repr__(self):  # makes a label of its own while the label of an expression holding it is made
            try:
                QUANTILE(C, 5, ascending=C + 1)
            except TypeError:
                pass
            return "Noisy()"

    frame = pd.DataFrame({"000001.XSHE": [1.0, 2.0]}, index=pd.to_datetime(["2020-03-02", "2020-03-03"]))
    three = (real_values,) * 3  # a neutralization that is no pair

    nested = (1,)
    for _ in range(25):  # 3 ** 25 paths
        nested = (nested, nested, nested)

    CASES = {
        "complex values, plan": lambda: run(complex_values),
        "complex values, interpreter": lambda: run(complex_values, Interpreted),
        "2-D values, plan": lambda: run(two_dim_values),
        "2-D values, interpreter": lambda: run(two_dim_values, Interpreted),
        "fixed twice": lambda: FIX(FIX(complex_values, "000001.XSHE"), "000300.XSHG"),
        "unavailable": lambda: run(UnaryCrossSectionalFactor(lambda df: df.iloc[:0], real_values) + 1),
        "a factor as date": lambda: execute_factor(C, ["000001.XSHE"], complex_values, "2020-01-10"),
        "a factor as universe": lambda: run(C + 1, universe=complex_values),
        "a factor as a stock": lambda: execute_factor(C, [complex_values], "2020-01-02", "2020-01-10"),
        "a factor as a flag": lambda: QUANTILE(C, 5, ascending=complex_values),
        "a leaf named by a factor": lambda: run(Named(real_values) + 1),
        "a leaf named by a factor, interpreter": lambda: run(Named(real_values) + 1, Interpreted),
        "a label made inside a label": lambda: QUANTILE(C, 5, ascending=Noisy("noisy") + real_values),
        "neutralization of three, analysis": lambda: factor_analysis(frame, Sondrel(), 1, neutralization=three),
        "neutralization of three, notebook": lambda: exposure.factor_analysis(frame, 1, neutralization=three),
        "CROSS of two tuples": lambda: CROSS((real_values,), (real_values,)),
        "a factor as rolling_window's window": lambda: rolling_window(np.arange(5.0), real_values),
        # tuples nested in tuples, no factor in them
        "nested tuples as neutralization": lambda: factor_analysis(frame, Sondrel(), 1, neutralization=nested),
        "nested tuples as a flag": lambda: QUANTILE(C, 5, ascending=nested),
        "nested tuples as a dict's value": lambda: QUANTILE(C, 5, ascending={"flag": nested}),
        "nested tuples as a stock of the data client": lambda: wexmoor.get_price([nested], "2020-01-02", "2020-01-10"),
    }
    for name, case in CASES.items():
        try:
            case()
            print(name, "-> no error", flush=True)
        except Exception as e:
            print(name, "->", type(e).__name__, len(str(e)), str(e).replace("\\n", " "), flush=True)
    small = doubled(C, 8)
    print("printed in full:", repr(small).count("Factor('close')"), "..." in repr(small), flush=True)
""")


# How the labels of the cases with no factor in them go on (six levels deep: a dict is one of them).
NESTED_TUPLE_LABELS = {"nested tuples as neutralization": "((((((", "nested tuples as a flag": "((((((",
                       "nested tuples as a dict's value": "{'flag': (((((",
                       "nested tuples as a stock of the data client": "(((((("}


def test_messages_name_a_deep_shared_expression_by_a_short_label():
    here = str(pathlib.Path(__file__).parent)
    try:
        done = subprocess.run([sys.executable, "-c", LABEL_CHILD], capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, PYTHONPATH=here))
    except subprocess.TimeoutExpired as e:
        before = e.stdout.decode() if isinstance(e.stdout, bytes) else e.stdout
        pytest.fail("a message never ended; the cases before it:\n{}".format(before))
    assert done.returncode == 0, done.stderr[-2000:]
    lines = done.stdout.splitlines()
    assert len(lines) == 22 and lines[-1] == "printed in full: 256 False", done.stdout
    for line in lines[:-1]:
        name, outcome = line.split(" -> ")
        error, length, message = outcome.split(" ", 2)
        assert error in ("TypeError", "ValueError", "ZorbelDataUnavailable", "ZorbelUserException") and \
            int(length) < 600, line
        assert NESTED_TUPLE_LABELS.get(name, "add(add(add(") in message and "..." in message, line


# The bounds of a label at their limits, seen in QUANTILE's message about a flag that is no bool:
# "..., got <type> <label>".
C = Factor("close")


class L(UserDefinedLeafFactor):  # a leaf that prints short: "L('')"
    def execute(self, order_book_ids, start_date, end_date):
        return None


def f(*operands):
    return operands[0]


def chain(depth):
    x = C
    for _ in range(depth - 1):
        x = x + 1
    return x


def fan(leaves):  # one node over `leaves` leaves
    return CombinedFactor(f, *[L("")] * leaves)


def tuples(depth):
    x = 1
    for _ in range(depth):
        x = (x,)
    return x


def label(value):
    with pytest.raises(TypeError) as raised:
        QUANTILE(C, 5, ascending=value)
    head = "QUANTILE: ascending must be True or False, got {} ".format(type(value).__name__)
    message = str(raised.value)
    assert message.startswith(head), message
    return message[len(head):]


@pytest.mark.parametrize("value, expected", [
    (chain(6), "add(" * 5 + "Factor('close')" + ", 1)" * 5),
    (chain(7), "add(" * 6 + "..." + ", 1)" * 6),
    (tuples(6), "(" * 6 + "1" + ",)" * 6),
    (tuples(7), "(" * 6 + "..." + ",)" * 6),
    ({"flag": tuples(6)}, "{'flag': " + "(" * 5 + "..." + ",)" * 5 + "}"),  # the dict is one level
    (fan(23), "f(" + ", ".join(["L('')"] * 23) + ")"),  # 24 nodes
    (fan(24), "f(" + ", ".join(["L('')"] * 23) + ", ...)"),  # 25 nodes
    ((C,) * 23, repr((C,) * 23)[:197] + "..."),  # 24 nodes, cut at 200 characters
    (list(range(1000)), repr(list(range(1000)))[:197] + "..."),
    ("x" * 198, "'" + "x" * 198 + "'"),  # 200 characters
    ("x" * 199, "'" + "x" * 196 + "..."),  # 201 characters
], ids=["depth 6", "depth 7", "tuples 6 deep", "tuples 7 deep", "a dict's value", "24 nodes", "25 nodes", "a long tuple",
        "a long list", "200 characters", "201 characters"])
def test_a_label_keeps_what_its_bounds_allow_and_elides_the_rest(value, expected):
    assert label(value) == expected


class Interrupting:
    """A value whose first printed form raises `error` (a user pressing Ctrl-C while a message is
    made); it prints as "Interrupting()" after that (in the report of a failing test)."""

    def __init__(self, error):
        self.error = error

    def __repr__(self):
        error, self.error = self.error, None
        if error:
            raise error("while printed")
        return "Interrupting()"

    __str__ = __repr__


def run(factor):
    execute_factor(factor, ["000001.XSHE"], "2020-01-02", "2020-01-10")


@pytest.mark.parametrize("make", [
    lambda v: QUANTILE(C, 5, ascending=v),  # repr
    lambda v: QUANTILE(C, 5, ascending=(1, [v])),  # repr of an item of a container
    lambda v: TS_FILLNA(C, 2, method=v),  # str
    lambda v: run(L(v) + 1),  # str of an unavailable leaf's name
], ids=["repr", "item of a container", "str", "a leaf's name"])
@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_while_a_label_is_made_goes_on(make, error):
    with pytest.raises(error, match="while printed"):
        make(Interrupting(error))


def test_a_value_that_cannot_be_printed_is_named_by_its_type():
    assert label(Interrupting(RuntimeError)) == "<Interrupting object>"
