"""Cost of building and reading factor expressions: the compiled classes beside the same classes
written in plain Python (the alternative a pure-Python package would ship)."""
import timeit

import numpy as np

from zorbel import Factor
from zorbel.interface import ShiftedFactor


class PyFactor:
    def __sub__(self, other):
        return PyBinary(np.subtract, self, other)


class PyLeaf(PyFactor):
    def __init__(self, name):
        self.name = name

    @property
    def expr(self):
        return self

    @property
    def shift(self):
        return 0

    def __repr__(self):
        return "Factor({!r})".format(self.name)


class PyBinary(PyFactor):
    def __init__(self, func, left, right):
        shifts = [x.shift for x in (left, right) if isinstance(x, PyFactor)]
        self._func, self._left, self._right, self._shift = func, left, right, max(shifts)

    @property
    def expr(self):
        e = lambda x: x.expr if isinstance(x, PyFactor) else x
        return (self._func, (e(self._left), e(self._right)))

    @property
    def shift(self):
        return self._shift

    def __repr__(self):
        return "{}({!r}, {!r})".format(self._func.__name__, self._left, self._right)


def per_call(stmt, ns, n=200_000):
    return min(timeit.repeat(stmt, globals=ns, number=n, repeat=3)) / n * 1e9


def main():
    rows = [
        ("build f - 1", "f - 1"),
        ("build f - g", "f - g"),
        ("read .shift", "f.shift"),
        ("read node .expr", "node.expr"),
        ("repr(node)", "repr(node)"),
    ]
    ours = {"f": Factor("close"), "g": Factor("open")}
    ours["node"] = ours["f"] - ours["g"]
    theirs = {"f": PyLeaf("close"), "g": PyLeaf("open")}
    theirs["node"] = theirs["f"] - theirs["g"]
    print(f"{'operation':<18}{'zorbel ns':>12}{'pure Python ns':>16}{'ratio':>8}")
    for label, stmt in rows:
        a, b = per_call(stmt, ours), per_call(stmt, theirs)
        print(f"{label:<18}{a:>12.0f}{b:>16.0f}{a / b:>8.2f}")
    deep = Factor("close")
    n = per_call("ShiftedFactor(deep, 1)", {"ShiftedFactor": ShiftedFactor, "deep": deep})
    print(f"{'ShiftedFactor()':<18}{n:>12.0f}")


if __name__ == "__main__":
    main()
