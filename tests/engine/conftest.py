"""Fixtures shared by the engine tests."""
import shutil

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


@pytest.fixture
def edited_store(sample_store, tmp_path):
    """A copy of the sample store changed by `edit(path)` and put in use, as a user's own data would
    be; the sample store is back in use afterwards."""
    def use(edit):
        path = tmp_path / "edited"
        shutil.copytree(sample_store, path)
        edit(path)
        wexmoor.init(str(path))
        return path
    yield use
    wexmoor.init(sample_store)
