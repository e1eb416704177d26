"""The example notebook: its saved outputs hold the charts, and it runs headless in a real Jupyter
kernel (ipykernel, driven by nbclient) on the tiny sample market, which the kernel finds through
WEXMOOR_DATA (the session's store fixture sets it).  Inside the kernel the analysis knows that it
runs in Jupyter, so `result.show()` hands the notebook bokeh's documents instead of opening a
browser."""
from pathlib import Path

import nbformat
import wexmoor
from nbclient import NotebookClient

NOTEBOOK = Path(__file__).resolve().parents[2] / "examples" / "factor_analysis.ipynb"
BOKEH_LOAD = "application/vnd.bokehjs_load.v0+json"
BOKEH_EXEC = "application/vnd.bokehjs_exec.v0+json"


def outputs(nb):
    return [out for cell in nb.cells if cell.cell_type == "code" for out in cell.outputs]


def figures_shown(nb):
    """The bokeh Figures of the documents the notebook displays."""
    return sum(out.data.get("application/javascript", "").count('"name":"Figure"')
               for out in outputs(nb) if BOKEH_EXEC in out.get("data", {}))


def test_saved_outputs_show_the_charts():
    nb = nbformat.read(NOTEBOOK, as_version=4)
    assert figures_shown(nb) == 5
    assert not [out for out in outputs(nb) if out.output_type == "error" or out.get("name") == "stderr"]


def test_notebook_runs_in_a_kernel(tmp_path):
    nb = nbformat.read(NOTEBOOK, as_version=4)
    for cell in nb.cells:
        if cell.cell_type == "code":
            cell.outputs, cell.execution_count = [], None
    nb.cells.append(nbformat.v4.new_code_cell(
        "from zorbel.analysis import plimvox\n"
        "print(plimvox.USE_JUPYTER_NOTEBOOK, wexmoor.get_latest_trading_date().date())"))
    NotebookClient(nb, timeout=300, kernel_name="python3",
                   resources={"metadata": {"path": str(tmp_path)}}).execute()  # raises on a cell's error

    assert any(BOKEH_LOAD in out.get("data", {}) for out in outputs(nb))  # output_notebook() ran
    assert figures_shown(nb) == 5  # result.show(): one column of the five charts
    probe = nb.cells[-1].outputs[0].text.split()
    assert probe == ["True", str(wexmoor.get_latest_trading_date().date())]  # the tiny store
    assert list(tmp_path.iterdir()) == []  # nothing was written beside the notebook
