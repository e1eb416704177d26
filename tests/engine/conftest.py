"""Fixtures shared by the engine tests."""
import pytest
import wexmoor


@pytest.fixture
def spy(monkeypatch):
    """Counts the data client's calls while they go to the real client.  The wrappers offer no table
    road, so the engine asks them for long frames."""
    calls = []

    def wrap(name):
        real = getattr(wexmoor, name)

        def call(*args, **kwargs):
            calls.append((name, args, kwargs))
            return real(*args, **kwargs)
        monkeypatch.setattr(wexmoor, name, call)
    for name in ("get_price", "get_factor", "all_instruments", "index_components"):
        wrap(name)
    return calls
