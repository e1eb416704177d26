"""A hand-built execution context for evaluation tests: leaf tables given as date-by-stock frames
over one index, day masks from a volume frame. It reads values the plain pandas way, so it also
serves as the slow twin of ThreadingVantry's reads."""
import numpy as np
import pandas as pd

from zorbel.fix import FixedFactor


class FrameVantry:
    def __init__(self, volume, tables, mask=None):
        self.index = pd.DatetimeIndex(volume.index)
        self.mask = mask
        self._volume = volume
        self._context = dict(tables)
        self.updates = []

    @property
    def ndays(self):
        return len(self.index)

    def get_mask_for(self, order_book_id):
        if order_book_id not in self._volume:
            return np.zeros(self.ndays, dtype=bool)
        return self._volume[order_book_id].to_numpy() > 0

    def get_factor_value(self, factor, order_book_id):
        value = self._context[factor]
        mask = self.get_mask_for(order_book_id)
        if isinstance(factor, FixedFactor):
            selected = np.asarray(value)[mask]
        elif order_book_id in value:
            selected = value[order_book_id].to_numpy()[mask]
        else:
            selected = np.full(mask.sum(), np.nan)
        return selected[factor.shift:]

    def update(self, factor, value):
        self.updates.append((factor, value))
        self._context[factor] = value


def days(n, start="2021-03-01"):
    return pd.bdate_range(start, periods=n)


def counting(kernel):
    """The kernel, recording the arguments of each call in `calls`: (counted kernel, calls)."""
    calls = []

    def wrapped(*args):
        calls.append(args)
        return kernel(*args)

    wrapped.__name__ = kernel.__name__
    return wrapped, calls
