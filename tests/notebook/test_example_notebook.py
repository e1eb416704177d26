"""The example notebook: its saved outputs hold the charts, with BokehJS itself, so that they show
without a network, and it runs headless in a real Jupyter kernel (ipykernel, driven by nbclient) on
the tiny sample market, which the kernel finds through WEXMOOR_DATA (the session's store fixture
sets it).  Inside the kernel the analysis knows that it runs in Jupyter, so `result.show()` hands
the notebook bokeh's documents instead of opening a browser."""
from pathlib import Path

import nbformat
import wexmoor
from nbclient import NotebookClient

from browser import chromium  # noqa: F401  (fixture)

NOTEBOOK = Path(__file__).resolve().parents[2] / "examples" / "factor_analysis.ipynb"
BOKEH_LOAD = "application/vnd.bokehjs_load.v0+json"
BOKEH_EXEC = "application/vnd.bokehjs_exec.v0+json"


def outputs(nb):
    return [out for cell in nb.cells if cell.cell_type == "code" for out in cell.outputs]


def figures_shown(nb):
    """The bokeh Figures of the documents the notebook displays."""
    return sum(out.data.get("application/javascript", "").count('"name":"Figure"')
               for out in outputs(nb) if BOKEH_EXEC in out.get("data", {}))


def bokehjs_loads(nb):
    """The scripts that load BokehJS into the page (the JupyterLab form of bokeh's load output)."""
    return [out.data[BOKEH_LOAD] for out in outputs(nb) if BOKEH_LOAD in out.get("data", {})]


def assert_bokehjs_inline(nb):
    (load,) = bokehjs_loads(nb)
    assert "const js_urls = [];" in load  # nothing to fetch from bokeh's CDN
    assert len(load) > 1_000_000  # BokehJS itself


def as_page(nb):
    """What a notebook front end shows of the outputs: their HTML, and their scripts run in order."""
    parts = []
    for out in outputs(nb):
        data = out.get("data", {})
        if BOKEH_LOAD in data:
            parts.append("<script>\n" + data[BOKEH_LOAD] + "\n</script>")
        elif BOKEH_EXEC in data:
            parts.append(data.get("text/html", ""))
            parts.append("<script>\n" + data["application/javascript"] + "\n</script>")
        elif out.output_type == "display_data" and "text/html" in data:
            parts.append(data["text/html"])
    return "<!DOCTYPE html><html><head><meta charset='utf-8'></head><body>{}</body></html>".format("\n".join(parts))


def test_saved_outputs_show_the_charts(chromium, tmp_path):
    nb = nbformat.read(NOTEBOOK, as_version=4)
    assert figures_shown(nb) == 5
    assert not [out for out in outputs(nb) if out.output_type == "error" or out.get("name") == "stderr"]
    # result.show() there stayed on "Loading BokehJS ..." without internet access: the outputs now
    # carry BokehJS, and show the five charts in a browser cut off from the network.
    assert_bokehjs_inline(nb)
    page = tmp_path / "notebook.html"
    page.write_text(as_page(nb), encoding="utf-8")
    chromium.check(page, tmp_path, figures=5)


def test_notebook_runs_in_a_kernel(tmp_path, monkeypatch):
    monkeypatch.delenv("BOKEH_RESOURCES", raising=False)  # the kernel sees bokeh as a user does
    nb = nbformat.read(NOTEBOOK, as_version=4)
    for cell in nb.cells:
        if cell.cell_type == "code":
            cell.outputs, cell.execution_count = [], None
    nb.cells.append(nbformat.v4.new_code_cell(
        "from zorbel.analysis import plimvox\n"
        "print(plimvox.USE_JUPYTER_NOTEBOOK, wexmoor.get_latest_trading_date().date())"))
    NotebookClient(nb, timeout=300, kernel_name="python3",
                   resources={"metadata": {"path": str(tmp_path)}}).execute()  # raises on a cell's error

    assert_bokehjs_inline(nb)  # output_notebook() ran, with BokehJS inline
    assert figures_shown(nb) == 5  # result.show(): one column of the five charts
    probe = nb.cells[-1].outputs[0].text.split()
    assert probe == ["True", str(wexmoor.get_latest_trading_date().date())]  # the tiny store
    assert list(tmp_path.iterdir()) == []  # nothing was written beside the notebook
