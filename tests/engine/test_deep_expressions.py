"""Deep and cyclic expressions raise RecursionError in every compiled walker instead of crashing.

The walks run in a child interpreter, so that a walker that overflows the C stack fails this test
instead of killing the test run. The child reports one line per case.
"""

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
