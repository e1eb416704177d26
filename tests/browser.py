"""Saved bokeh documents opened in headless Chromium.

`chromium` (a session fixture; import it into a test module) drives Debian's `chromium` through its
`chromedriver` with selenium.  `chromium.render(html, screenshot)` opens a saved HTML document,
waits until bokeh has rendered every document on the page, and reports, per bokeh figure, the size
of its canvas, together with the console errors (SEVERE log entries) and a screenshot of the whole
page.  `chromium.check(html, tmp_path)` renders and asserts: at least one figure, every figure drawn
on a canvas of non-zero size, no console error.

The documents must carry bokeh's JavaScript inline (`bokeh.io.save(..., resources=INLINE)`): the
browser is offline.  Without a browser, its driver or selenium the fixture skips the test with a
message saying how to install them; `.ci/run` installs them, so CI never skips.
"""
import base64
import shutil
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

INSTALL_HINT = (
    "headless Chromium not available ({}): install Debian's browser and driver with "
    "`apt-get install -y chromium chromium-driver fonts-noto-cjk` and selenium from "
    "requirements/ci.txt (`.ci/run` does both)"
)

# Per bokeh Figure model of the page's documents: the size of its canvas, or null while its view is
# missing.  null as a whole while bokeh is not loaded or a document is not idle yet (idle: every
# root view has finished its first render).
_STATE_JS = """
const B = window.Bokeh;
if (!B || !B.documents || B.documents.length === 0) return null;
if (!B.documents.every((doc) => doc.is_idle)) return null;
const sizes = [];
for (const doc of B.documents) {
  for (const model of doc.all_models) {
    if (model.type !== "Figure") continue;
    const view = B.index.find_one(model);
    if (view == null || !view.has_finished()) { sizes.push(null); continue; }
    const canvas = view.canvas_view.primary.canvas;
    sizes.push([canvas.width, canvas.height]);
  }
}
return sizes;
"""


def _which(*names):
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    return None


@dataclass
class Rendered:
    html: Path
    screenshot: Path
    canvases: list = field(default_factory=list)  # (width, height) per figure, None when not drawn
    errors: list = field(default_factory=list)  # SEVERE browser log entries


class Chromium:
    def __init__(self, driver):
        self.driver = driver

    def render(self, html, screenshot, timeout=60.0):
        html, screenshot = Path(html), Path(screenshot)
        self.driver.get_log("browser")  # drop what earlier pages logged
        self.driver.get(html.resolve().as_uri())
        deadline = time.monotonic() + timeout
        sizes = None
        while time.monotonic() < deadline:
            sizes = self.driver.execute_script(_STATE_JS)
            if sizes is not None and all(s is not None for s in sizes):
                break
            time.sleep(0.05)
        self._screenshot(screenshot)
        errors = [e for e in self.driver.get_log("browser") if e.get("level") == "SEVERE"]
        return Rendered(html, screenshot, [tuple(s) if s else None for s in (sizes or [])], errors)

    def check(self, html, tmp_path, figures=None):
        """Renders `html` (screenshot beside it in `tmp_path`) and asserts that every figure is
        drawn with no console error; `figures`, when given, is the number of figures expected."""
        shot = Path(tmp_path) / (Path(html).stem + ".png")
        r = self.render(html, shot)
        assert r.canvases, f"{html}: bokeh rendered no figure (screenshot {shot})"
        if figures is not None:
            assert len(r.canvases) == figures, f"{html}: {len(r.canvases)} figures, expected {figures}"
        blank = [i for i, s in enumerate(r.canvases) if not s or s[0] <= 0 or s[1] <= 0]
        assert not blank, f"{html}: figures {blank} not drawn: {r.canvases} (screenshot {shot})"
        assert not r.errors, f"{html}: console errors {r.errors} (screenshot {shot})"
        assert shot.stat().st_size > 0
        return r

    def _screenshot(self, path):
        width, height = self.driver.execute_script(
            "const e = document.documentElement; return [e.scrollWidth, e.scrollHeight];")
        shot = self.driver.execute_cdp_cmd("Page.captureScreenshot", {
            "format": "png", "captureBeyondViewport": True,
            "clip": {"x": 0, "y": 0, "width": width, "height": height, "scale": 1},
        })
        path.write_bytes(base64.b64decode(shot["data"]))


@pytest.fixture(scope="session")
def chromium():
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        pytest.skip(INSTALL_HINT.format("selenium is not installed"))
    browser = _which("chromium", "chromium-browser", "google-chrome")
    driver_path = _which("chromedriver")
    if not browser or not driver_path:
        pytest.skip(INSTALL_HINT.format("no chromium" if not browser else "no chromedriver"))
    options = webdriver.ChromeOptions()
    options.binary_location = browser
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                "--window-size=1400,1000", "--hide-scrollbars"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # An explicit driver path: selenium never looks for (or downloads) a driver of its own.
    driver = webdriver.Chrome(options=options, service=Service(executable_path=driver_path))
    try:
        yield Chromium(driver)
    finally:
        driver.quit()
