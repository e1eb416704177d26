"""The browser fixture without a browser: a developer's run skips the browser tests with the
install hint, a CI run (ZORBEL_BROWSER_REQUIRED set, as `.ci/run` does) fails them, so that CI
cannot pass without ever opening a page."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parents[1]


@pytest.mark.parametrize("required, outcome", [(None, "1 skipped"), ("1", "1 error")])
def test_a_missing_browser_skips_or_fails(tmp_path, required, outcome):
    (tmp_path / "test_page.py").write_text(
        "from browser import chromium  # noqa: F401\n\n\ndef test_page(chromium):\n    pass\n")
    env = {k: v for k, v in os.environ.items() if k != "ZORBEL_BROWSER_REQUIRED"}
    env.update(PATH=str(tmp_path), PYTHONPATH=str(TESTS))  # no chromium, no chromedriver on PATH
    if required:
        env["ZORBEL_BROWSER_REQUIRED"] = required
    out = subprocess.run([sys.executable, "-m", "pytest", "-q", "-rs", "-p", "no:cacheprovider", "test_page.py"],
                         cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert outcome in out.stdout, out.stdout
    assert "apt-get install -y chromium chromium-driver fonts-noto-cjk" in out.stdout
    assert (out.returncode == 0) is (required is None)
