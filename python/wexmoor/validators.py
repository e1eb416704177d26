"""Argument checks and conversions shared by the wexmoor operations.

Dates are accepted as text ("2020-01-06", "2020/01/06", "20200106", optionally followed by a time of
day), integers YYYYMMDD (also whole floats such as 20200106.0), ``datetime.date``,
``datetime.datetime``, ``numpy.datetime64`` and pandas ``Timestamp``. The time of day is ignored:
every operation works on whole trading days. Anything else raises ``ValueError`` naming the value.
"""

import datetime as _dt
import itertools
import numbers
import os
import re

import numpy as np
import pandas as pd

__all__ = ["to_date", "ensure_date_int", "ensure_date_str", "ensure_order_book_ids", "date_to_day",
           "day_to_date", "is_whole_number", "ensure_flag", "shown", "shown_items", "shown_path", "shown_text",
           "cut", "EPOCH_ORDINAL"]

EPOCH_ORDINAL = _dt.date(1970, 1, 1).toordinal()

_COMPACT = re.compile(r"^(\d{4})(\d{2})(\d{2})$")
_DASHED = re.compile(r"^(\d{4})[-/.](\d{1,2})[-/.](\d{1,2})(?:[ T]\d{1,2}:\d{2}(?::\d{2}(?:\.\d+)?)?)?$")


# What a message may print of a caller's value: plain values as repr prints them, containers item by
# item, anything else by its type alone (an object's own printed form may be as long as it likes: a
# factor expression prints every operand of every node).  Containers deeper than _SHOWN_DEPTH print
# as "...", and no more items are printed once the text is to be cut anyway: tuples nested in
# tuples, each holding the one below several times, would print as many items as their paths.
_PLAIN = (str, bytes, numbers.Number, _dt.date, _dt.time, _dt.timedelta, np.generic, type(None))
_SHOWN_CHARS = 200
_SHOWN_ITEMS = 8
_SHOWN_DEPTH = 6


def cut(text):
    """``text`` as a message prints it: cut short at 200 characters, "..." at the end."""
    return text if len(text) <= _SHOWN_CHARS else text[:_SHOWN_CHARS - 3] + "..."


def _items(values, depth):
    """The items of a container as a message prints them: the first few, each by ``shown``, then
    "..." for the rest."""
    items, chars = [], 0
    for x in itertools.islice(values, _SHOWN_ITEMS):
        items.append(shown(x, depth + 1))
        chars += len(items[-1])
        if chars > _SHOWN_CHARS:  # the text is cut within these items
            break
    if len(values) > len(items):
        items.append("...")
    return items


def shown(value, _depth=0):
    """A caller's value as a message prints it: its repr, cut short at 200 characters, for plain
    values (text, numbers, dates, None) and lists, tuples and sets of them; ``<T object>`` for any
    other object."""
    if isinstance(value, _PLAIN):
        text = repr(value)
    elif type(value) in (list, tuple, set, frozenset):
        if _depth >= _SHOWN_DEPTH:
            return "..."
        items = _items(value, _depth)
        if type(value) is list:
            text = "[{}]".format(", ".join(items))
        elif type(value) is tuple:
            text = "({})".format(", ".join(items) + ("," if len(items) == 1 else ""))
        else:
            text = "{{{}}}".format(", ".join(items)) if items else "{}()".format(type(value).__name__)
    else:
        text = "<{} object>".format(type(value).__name__)
    return cut(text)


def shown_items(values):
    """Several of a caller's values (a list) as a message lists them: "'a', 'b', ...", each as
    ``shown`` prints it, the first few only, the whole cut as one value is."""
    return cut(", ".join(_items(values, 0)))


def _escaped(text):
    """``text`` with each character that is not printable (control characters, line separators)
    written as repr writes it: an escape sequence printed as it is would act on the terminal, a
    newline would start a line of its own."""
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def shown_text(text):
    """A text a message prints as it is, not quoted (what a reader of files says of one): its
    characters that are not printable escaped, cut short at 200 characters."""
    return cut(_escaped(text[:_SHOWN_CHARS + 1]))


def shown_path(path):
    """A path as a message prints it: control characters escaped (an escape sequence in a folder's
    name would act on the terminal), as are bytes that are not text in the file system's encoding;
    cut short in its middle at 200 characters, so that its start and the file's own name at its end
    both show."""
    path = os.fspath(path)
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    if len(path) <= _SHOWN_CHARS:
        whole = _escaped(path)
        if len(whole) <= _SHOWN_CHARS:
            return whole
    # A character escapes to the same text wherever it stands: the ends of the escaped path are the
    # escaped ends of the path.
    head = (_SHOWN_CHARS - 3) // 2
    tail = _SHOWN_CHARS - 3 - head
    return _escaped(path[:head])[:head] + "..." + _escaped(path[-tail:])[-tail:]


def _invalid(value, name):
    return ValueError(
        "invalid {}: {} (expected a date such as '2020-01-06', '20200106', 20200106, "
        "a datetime.date or a pandas Timestamp)".format(name, shown(value)))


def to_date(value, name="date"):
    """Convert a date-like value to ``datetime.date``; raise ValueError naming it when malformed."""
    if isinstance(value, _dt.datetime):  # pandas Timestamp included
        if value is pd.NaT:
            raise _invalid(value, name)
        return value.date()
    if isinstance(value, _dt.date):
        return value
    if isinstance(value, np.datetime64):
        if np.isnat(value):
            raise _invalid(value, name)
        return pd.Timestamp(value).date()
    if isinstance(value, (bool, np.bool_)):
        raise _invalid(value, name)
    if isinstance(value, numbers.Integral):
        return _from_int(int(value), value, name)
    if isinstance(value, numbers.Real):
        f = float(value)
        if f != f or not f.is_integer():
            raise _invalid(value, name)
        return _from_int(int(f), value, name)
    if isinstance(value, str):
        text = value.strip()
        m = _COMPACT.match(text) or _DASHED.match(text)
        if m is None:
            raise _invalid(value, name)
        try:
            return _dt.date(int(m.group(1)), int(m.group(2)), int(m.group(3)))
        except ValueError:
            raise _invalid(value, name) from None
    raise _invalid(value, name)


def _from_int(n, original, name):
    if not 10000101 <= n <= 99991231:
        raise _invalid(original, name)
    try:
        return _dt.date(n // 10000, n // 100 % 100, n % 100)
    except ValueError:
        raise _invalid(original, name) from None


def ensure_date_int(date):
    """The date as the integer YYYYMMDD."""
    d = to_date(date)
    return d.year * 10000 + d.month * 100 + d.day


def ensure_date_str(date):
    """The date as year-month-day text with dashes."""
    return to_date(date).isoformat()


def date_to_day(date, name="date"):
    """Days since 1970-01-01 (the Arrow date32 value) of a date-like value."""
    return to_date(date, name).toordinal() - EPOCH_ORDINAL


def day_to_date(day):
    return _dt.date.fromordinal(int(day) + EPOCH_ORDINAL)


def is_whole_number(value):
    """Whether ``value`` is an integer (Python's or numpy's), a bool not counted as one."""
    return isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_))


def ensure_flag(value, name, who):
    """A flag as a bool: True or False, Python's or numpy's; anything else is a TypeError naming the
    operation and the argument (the text "False" would read as true, a number is no flag)."""
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    raise TypeError("{}: {} must be True or False, got {} {}".format(who, name, type(value).__name__, shown(value)))


def ensure_order_book_ids(order_book_ids, name="order_book_ids"):
    """Return (ids, single): a list of id texts and whether a single id text was given."""
    if isinstance(order_book_ids, str):
        return [order_book_ids], True
    if isinstance(order_book_ids, (bytes, numbers.Number)) or order_book_ids is None:
        raise ValueError("{} must be an order book id or a list of them, got {}".format(
            name, shown(order_book_ids)))
    try:
        ids = list(order_book_ids)
    except TypeError:
        raise ValueError("{} must be an order book id or a list of them, got {}".format(
            name, shown(order_book_ids))) from None
    if not all(issubclass(t, str) for t in set(map(type, ids))):  # one test per type, not per id
        bad = next(x for x in ids if not isinstance(x, str))
        raise ValueError("{} must hold order book id texts, got {}".format(name, shown(bad)))
    return ids, False
