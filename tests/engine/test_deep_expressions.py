"""Deep and cyclic expressions raise RecursionError in every compiled walker instead of crashing.

The walks run in a child interpreter, so that a walker that overflows the C stack fails this test
instead of killing the test run. The child reports one line per case.
"""

import os
import pathlib
import subprocess
import sys
import textwrap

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
    from zorbel import FIX, Factor
    from zorbel.cross_sectional import QUANTILE, UnaryCrossSectionalFactor
    from zorbel.engine_v2 import execute_factor
    from zorbel.interface import UnaryCombinedFactor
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


def test_messages_name_a_deep_shared_expression_by_a_short_label():
    here = str(pathlib.Path(__file__).parent)
    done = subprocess.run([sys.executable, "-c", LABEL_CHILD], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, PYTHONPATH=here))
    assert done.returncode == 0, done.stderr[-2000:]
    lines = done.stdout.splitlines()
    assert len(lines) == 11 and lines[-1] == "printed in full: 256 False", done.stdout
    for line in lines[:-1]:
        name, outcome = line.split(" -> ")
        error, length, message = outcome.split(" ", 2)
        assert error in ("TypeError", "ValueError", "ZorbelDataUnavailable") and int(length) < 600, line
        assert "add(add(add(" in message and "..." in message, line
