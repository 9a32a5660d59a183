"""The example notebook, executed cell by cell in a Jupyter kernel against the
package under test: any error in any cell fails, and the card, the verdicts
and the pictures it promises are there."""

import os
import sys
import time
from pathlib import Path

import pytest

nbformat = pytest.importorskip("nbformat")
nbclient = pytest.importorskip("nbclient")
pytest.importorskip("ipykernel")
for module in ("rdkit", "sklearn", "distributed"):
    pytest.importorskip(module)

import qsm

NOTEBOOK = Path(__file__).resolve().parents[2] / "examples" / "notebook.ipynb"

# The whole run, kernel start included, stays within this; a cell that hangs
# is stopped when it runs out and the kernel shut down.
BUDGET = 300


def _outputs(cell, kind):
    return [o["data"][kind] for o in cell.outputs if "data" in o and kind in o["data"]]


def test_the_notebook_runs_and_shows_the_model(monkeypatch):
    monkeypatch.setenv("PYDEVD_DISABLE_FILE_VALIDATION", "1")
    notebook = nbformat.read(NOTEBOOK, as_version=4)
    nbformat.validate(notebook)
    # Proof that the kernel ran this package, not another installed copy.
    notebook.cells.append(nbformat.v4.new_code_cell("import qsm; print(qsm.__file__)"))
    deadline = time.monotonic() + BUDGET
    client = nbclient.NotebookClient(
        notebook, kernel_name="python3", startup_timeout=60,
        timeout_func=lambda cell: max(1, int(deadline - time.monotonic())),
        resources={"metadata": {"path": str(NOTEBOOK.parent)}},
    )
    client.execute()  # raises CellExecutionError on the first cell that fails

    code = [c for c in notebook.cells if c.cell_type == "code"]
    assert "".join(o.get("text", "") for o in code[-1].outputs).strip() == qsm.__file__
    html = [h for c in code for h in _outputs(c, "text/html")]
    cards = [h for h in html if "CHEMBL2321810 pIC50" in h and "Domain" in h and "Quality" in h]
    assert len(cards) == 1 and "T&sup2; test" in cards[0] and "training rows" in cards[0]
    assert any("inside95" in h and "outside" in h for h in html), "no table of domain verdicts"
    assert any(h.count("<svg") == 3 for h in html), "no atom pictures"
