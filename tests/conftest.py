"""Session-wide test set-up: a tiny deterministic sample market for every test.

The fixture ``sample_store`` builds, once per session, a sample of 40 stocks over 2019-2020 (every
board, a new listing, a not-yet-listed stock, a delisting, an ST spell, suspension spells, the
three indexes with members reviewed twice a year, and three stocks that change industry) into a
temporary directory and points wexmoor at it, also through the environment variable for
subprocesses. It is automatic, so tests that call wexmoor directly or
through the engine and the analysis read this store without asking for it. ``edited_store`` puts
a changed copy of it in use for one test.
"""

import os
import shutil

import pytest

TINY_SAMPLE = {"n_stocks": 40, "start": "2019-01-01", "end": "2020-12-31", "seed": 7, "reclassified": 3}


@pytest.fixture(scope="session", autouse=True)
def sample_store(tmp_path_factory):
    try:
        import wexmoor
        from wexmoor import sample
    except ImportError:  # a test run without the data client still collects
        yield None
        return
    path = str(tmp_path_factory.mktemp("wexmoor") / "tiny")
    sample.build_sample(path, **TINY_SAMPLE)
    previous = os.environ.get(wexmoor.store.ENV_VAR)
    os.environ[wexmoor.store.ENV_VAR] = path
    wexmoor.init(path)
    yield path
    wexmoor.reset()
    if previous is None:
        os.environ.pop(wexmoor.store.ENV_VAR, None)
    else:
        os.environ[wexmoor.store.ENV_VAR] = previous


@pytest.fixture
def edited_store(sample_store, tmp_path):
    """A copy of the sample store changed by `edit(path)` and put in use, as a user's own data would
    be; the sample store is back in use afterwards."""
    import wexmoor

    def use(edit):
        path = tmp_path / "edited"
        shutil.copytree(sample_store, path)
        edit(path)
        wexmoor.init(str(path))
        return path
    yield use
    wexmoor.init(sample_store)
