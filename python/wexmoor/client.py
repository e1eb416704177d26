"""The connection object through which named procedures are run.

``get_client().execute(name, *args, **kwargs)`` runs one of the procedures below on the local
store and returns its answer:

- "get_st_days" (ids, start, end): mapping from every requested id to its ST days in the range
  (YYYYMMDD integers; when none, an empty list shared by all such ids and read-only);
- "get_suspended_days" (ids, start, end): the same for suspended days;
- "__internal__index_components" (index_name=, start_date=, end_date=): the member lists of an
  index taking effect in the range, as records with ``trade_date`` and ``component_ids``, earliest
  first.
"""

import os
import threading

from . import api
from .validators import shown

__all__ = ["Client", "get_client"]

_PROCEDURES = {
    "get_st_days": api.get_st_days,
    "get_suspended_days": api.get_suspended_days,
    "__internal__index_components": api.get_index_component_changes,
}


class Client:
    """Runs named procedures against the store in use."""

    def execute(self, method, *args, **kwargs):
        try:
            procedure = _PROCEDURES[method]
        except (KeyError, TypeError):
            raise ValueError("unknown procedure {}; available: {}".format(
                shown(method), ", ".join(_PROCEDURES))) from None
        return procedure(*args, **kwargs)


_client = None
_client_lock = threading.Lock()


def _after_fork_in_child():
    """A lock of its own in a child made by fork: one a parent's thread held then is never released."""
    global _client_lock
    _client_lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


def get_client():
    global _client
    with _client_lock:
        if _client is None:
            _client = Client()
        return _client
