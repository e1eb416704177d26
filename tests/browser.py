"""Saved bokeh documents opened in headless Chromium, cut off from the network.

`chromium` (a session fixture; import it into a test module) drives Debian's `chromium` through its
`chromedriver` with selenium.  The page may read local files only: every http(s) and websocket
request is blocked and the network is emulated as offline, so a document that loads BokehJS from
a CDN stays blank, as it would on a machine without internet access.

- `chromium.render(html, screenshot)` opens a saved HTML document, waits until bokeh has rendered
  every document on the page, and reports, per bokeh figure, the size of its canvas, together with
  the console's errors (SEVERE entries) and warnings, and a screenshot of the whole page.
- `chromium.check(html, tmp_path)` renders and asserts: at least one figure, every figure drawn on a
  canvas of non-zero size, nothing on the console at warning level or above.
- `chromium.hover(title, x, y)` moves the pointer over the data point (x, y) of the rendered figure
  with that title and returns the tooltips that show, as the user reads them.
- `chromium.figure_texts()` the texts each figure of the page draws besides its glyphs (titles,
  labels), and `chromium.axis_labels(title)` the tick labels of a figure's axes.
- `with chromium.window(width, height):` pages rendered inside get a window (viewport) of that size;
  `chromium.layout()` tells how the last rendered page sat in it: widths, each figure's size and
  plot frame, the legend entries it shows whole inside that frame, and whether a toolbar folded its
  buttons into "…".

Pages show their scrollbars, as a desktop browser does: a page taller than its window has a
vertical scrollbar beside it (15 px), and the page gets the window's width less the scrollbar's.  A
full-page screenshot leaves the page without it for the rest of its life in the browser, so a
page's layout is measured before its screenshot is taken.

Without a browser, its driver or selenium the fixture skips the test with a message saying how to
install them, unless the environment sets ZORBEL_BROWSER_REQUIRED (as `.ci/run` does): then the
test fails, so that a run cannot pass without ever opening a page.
"""
import base64
import os
import shutil
import time
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path

import pytest

REQUIRED = "ZORBEL_BROWSER_REQUIRED"
INSTALL_HINT = (
    "headless Chromium not available ({}): install Debian's browser and driver with "
    "`apt-get install -y chromium chromium-driver fonts-noto-cjk` and selenium from "
    "requirements/ci.txt (`.ci/run` does both)"
)
# Everything that leaves the machine; local files stay readable.
BLOCKED_URLS = ["http://*", "https://*", "ws://*", "wss://*", "ftp://*"]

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

# The view of the figure titled arguments[0].
_FIGURE_JS = """
const figureView = (title) => {
  for (const doc of window.Bokeh.documents)
    for (const model of doc.all_models)
      if (model.type === "Figure" && model.title != null && model.title.text === title)
        return window.Bokeh.index.find_one(model);
  throw new Error("no figure titled " + title);
};
"""

# Where on the page the data point (x, y) of a figure lies, in viewport pixels (the figure is
# scrolled into view first); a text x is a category of a categorical axis.
_POINT_JS = _FIGURE_JS + """
const [title, x, y] = arguments;
const view = figureView(title);
view.el.scrollIntoView({block: "center", inline: "center"});
const frame = view.frame;
const sx = frame.x_scale.compute(typeof x === "string" ? frame.x_range.synthetic(x) : x);
const sy = frame.y_scale.compute(y);
const box = view.canvas_view.el.getBoundingClientRect();
return [box.left + sx, box.top + sy];
"""

# The tooltips shown on the page (bokeh draws them in the shadow roots of its views): per tooltip,
# its (label, value) rows.
_TOOLTIPS_JS = """
const shown = [];
const walk = (root) => {
  for (const el of root.querySelectorAll("*")) {
    if (el.classList.contains("bk-tooltip-content") && el.offsetParent !== null) {
      const labels = [...el.querySelectorAll(".bk-tooltip-row-label")].map((e) => e.innerText);
      const values = [...el.querySelectorAll(".bk-tooltip-row-value")].map((e) => e.innerText);
      shown.push(labels.map((label, i) => [label.replace(/:\\s*$/, ""), values[i]]));
    }
    if (el.shadowRoot) walk(el.shadowRoot);
  }
};
walk(document);
return shown;
"""

# The texts drawn by each figure besides its glyphs: title and labels, by figure title.
_TEXTS_JS = """
const out = {};
for (const doc of window.Bokeh.documents)
  for (const model of doc.all_models)
    if (model.type === "Figure") {
      const texts = [];
      for (const a of model.center) if (a.type === "Label") texts.push(a.text);
      out[model.title.text] = texts;
    }
return out;
"""

# The tick labels a figure's axes draw, as bokeh formats them: {"x": [...], "y": [...]}.
_AXIS_JS = _FIGURE_JS + """
const view = figureView(arguments[0]);
const out = {x: [], y: []};
for (const [side, key] of [["below", "x"], ["left", "y"]]) {
  for (const axis of view.model[side]) {
    const av = window.Bokeh.index.find_one(axis);
    const ticks = av.tick_coords.major[key === "x" ? 0 : 1];
    out[key].push(...av.compute_labels(ticks).items.map((l) => String(l.text)));
  }
}
return out;
"""


# The page in its window: the window's size, the width left beside a vertical scrollbar (the
# client width) and the page's size; per bokeh figure its title, the size of its canvas, of its plot
# frame and the canvas' right edge on the page, and for a figure with a legend the entries drawn
# inside the frame (within its top and bottom, and its left and right) out of all of them; per
# toolbar whether buttons went to its overflow menu ("…").
_LAYOUT_JS = """
const root = document.documentElement;
const out = {window_width: window.innerWidth, window_height: window.innerHeight, client_width: root.clientWidth,
             page_width: root.scrollWidth, page_height: root.scrollHeight, figures: [], toolbars: []};
for (const doc of window.Bokeh.documents)
  for (const model of doc.all_models) {
    const view = window.Bokeh.index.find_one(model);
    if (model.type === "Toolbar" && view != null)
      out.toolbars.push({folded: view.shadow_el.contains(view.overflow_el)});
    if (model.type !== "Figure") continue;
    const canvas = view.canvas_view.el.getBoundingClientRect();
    const frame = view.frame.bbox;
    const top = canvas.top + frame.top, bottom = canvas.top + frame.bottom;
    const left = canvas.left + frame.left, right = canvas.left + frame.right;
    let legend = null;
    for (const annotation of model.center) {
      if (annotation.type !== "Legend") continue;
      const items = [...window.Bokeh.index.find_one(annotation).shadow_el.querySelectorAll(".bk-item")];
      const inside = items.filter((el) => {
        const box = el.getBoundingClientRect();
        return box.height > 0 && box.top >= top - 1 && box.bottom <= bottom + 1 && box.left >= left - 1 &&
          box.right <= right + 1;
      });
      legend = [inside.length, annotation.items.length];
    }
    out.figures.push({title: model.title.text, width: canvas.width, height: canvas.height,
                      frame_width: frame.width, frame_height: frame.height,
                      right: canvas.right + window.scrollX, legend});
  }
return out;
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
    warnings: list = field(default_factory=list)  # WARNING browser log entries


class Chromium:
    def __init__(self, driver):
        self.driver = driver
        self._layout = None  # the last rendered page's, taken before its screenshot

    def render(self, html, screenshot, timeout=60.0):
        html, screenshot = Path(html), Path(screenshot)
        self.driver.get_log("browser")  # drop what earlier pages logged
        self.driver.get(html.resolve().as_uri())
        deadline = time.monotonic() + timeout
        sizes, drawn = None, False
        while time.monotonic() < deadline:
            sizes = self.driver.execute_script(_STATE_JS)
            drawn = sizes is not None and all(s is not None for s in sizes)
            if drawn:
                break
            time.sleep(0.05)
        self._layout = self.driver.execute_script(_LAYOUT_JS) if drawn else None
        self._screenshot(screenshot)
        log = self.driver.get_log("browser")
        return Rendered(html, screenshot, [tuple(s) if s else None for s in (sizes or [])],
                        [e for e in log if e.get("level") == "SEVERE"],
                        [e for e in log if e.get("level") == "WARNING"])

    def check(self, html, tmp_path, figures=None):
        """Renders `html` (screenshot beside it in `tmp_path`) and asserts that every figure is
        drawn with nothing on the console at warning level or above; `figures`, when given, is the
        number of figures expected."""
        shot = Path(tmp_path) / (Path(html).stem + ".png")
        r = self.render(html, shot)
        assert r.canvases, f"{html}: bokeh rendered no figure (screenshot {shot}; console {r.errors})"
        if figures is not None:
            assert len(r.canvases) == figures, f"{html}: {len(r.canvases)} figures, expected {figures}"
        blank = [i for i, s in enumerate(r.canvases) if not s or s[0] <= 0 or s[1] <= 0]
        assert not blank, f"{html}: figures {blank} not drawn: {r.canvases} (screenshot {shot})"
        assert not r.errors, f"{html}: console errors {r.errors} (screenshot {shot})"
        assert not r.warnings, f"{html}: console warnings {r.warnings} (screenshot {shot})"
        assert shot.stat().st_size > 0
        return r

    def hover(self, title, x, y, timeout=10.0):
        """Moves the pointer over the data point (x, y) of the rendered figure titled `title` (x in
        milliseconds on a date axis, a category on a categorical one) and returns the tooltips that
        show: per tooltip its (label, value) rows, as texts."""
        from selenium.webdriver.common.actions.action_builder import ActionBuilder

        page_x, page_y = self.driver.execute_script(_POINT_JS, title, x, y)
        actions = ActionBuilder(self.driver)
        actions.pointer_action.move_to_location(0, 0)  # off the figure first: a fresh hover
        actions.pointer_action.move_to_location(round(page_x), round(page_y))
        actions.perform()
        deadline = time.monotonic() + timeout
        while True:
            shown = self.driver.execute_script(_TOOLTIPS_JS)
            if shown or time.monotonic() > deadline:
                return [[tuple(row) for row in tip] for tip in shown]
            time.sleep(0.05)

    @contextmanager
    def window(self, width, height):
        """Pages rendered inside get a window (viewport) of width x height CSS pixels."""
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        try:
            yield
        finally:
            self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    def layout(self):
        """How the last rendered page sat in its window, with its scrollbar (None when bokeh drew
        nothing)."""
        return self._layout

    def figure_texts(self):
        return self.driver.execute_script(_TEXTS_JS)

    def axis_labels(self, title):
        return self.driver.execute_script(_AXIS_JS, title)

    def _screenshot(self, path):
        width, height = self.driver.execute_script(
            "const e = document.documentElement; return [e.scrollWidth, e.scrollHeight];")
        shot = self.driver.execute_cdp_cmd("Page.captureScreenshot", {
            "format": "png", "captureBeyondViewport": True,
            "clip": {"x": 0, "y": 0, "width": width, "height": height, "scale": 1},
        })
        path.write_bytes(base64.b64decode(shot["data"]))


def _unavailable(reason):
    message = INSTALL_HINT.format(reason)
    if os.environ.get(REQUIRED):
        pytest.fail(f"{message}; {REQUIRED} is set, so the browser tests must run", pytrace=False)
    pytest.skip(message)


@pytest.fixture(scope="session")
def chromium():
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        _unavailable("selenium is not installed")
    browser = _which("chromium", "chromium-browser", "google-chrome")
    driver_path = _which("chromedriver")
    if not browser or not driver_path:
        _unavailable("no chromium" if not browser else "no chromedriver")
    options = webdriver.ChromeOptions()
    options.binary_location = browser
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                "--window-size=1400,1000"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # An explicit driver path: selenium never looks for (or downloads) a driver of its own.
    driver = webdriver.Chrome(options=options, service=Service(executable_path=driver_path))
    try:
        driver.execute_cdp_cmd("Network.enable", {})
        driver.execute_cdp_cmd("Network.setBlockedURLs", {"urls": BLOCKED_URLS})
        driver.execute_cdp_cmd("Network.emulateNetworkConditions", {
            "offline": True, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})
        yield Chromium(driver)
    finally:
        driver.quit()
