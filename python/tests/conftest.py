"""Fixtures of the package's tests: the build's `qsm` command, the sample
model of every class written by the C++ sample writer, and a runner that
scores rows with `qsm predict` for comparison."""

import contextlib
import csv
import io
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

REPO = Path(__file__).resolve().parents[2]


def _tool(variable, default):
    path = os.environ.get(variable) or str(REPO / "build" / default)
    if not os.path.exists(path):
        pytest.skip("%s not found (%s); build the project first" % (default, path))
    return path


@pytest.fixture(scope="session")
def qsm_cli():
    return _tool("QSM_CLI", "qsm")


@pytest.fixture(scope="session")
def samples_dir(tmp_path_factory):
    """Folder with NAME.qsm, NAME.stream (classes with a stream form) and
    NAME.csv (inputs) for a sample model of every class."""
    tool = _tool("QSM_SAMPLES_TOOL", "python/qsm_python_samples")
    folder = tmp_path_factory.mktemp("samples")
    subprocess.run([tool, str(folder)], check=True, stdout=subprocess.DEVNULL, timeout=60)
    return folder


def sample_names(folder):
    return sorted(p.stem for p in Path(folder).glob("*.qsm"))


def read_inputs(path):
    """A sample CSV as (column names, float32 rows)."""
    with open(path) as f:
        header = f.readline().strip().split(",")
    rows = np.loadtxt(path, delimiter=",", skiprows=1, dtype=np.float64, ndmin=2)
    return header, rows.astype(np.float32)


def write_csv(path, columns, X, ids=None):
    """Rows as `qsm predict` reads them; 9 significant digits give every
    float32 back exactly."""
    with open(path, "w", newline="") as f:
        f.write(",".join((["id"] if ids is not None else []) + list(columns)) + "\n")
        for r, row in enumerate(X):
            cells = ["%.9g" % float(v) for v in row]
            if ids is not None:
                cells.insert(0, str(ids[r]))
            f.write(",".join(cells) + "\n")


def parse_predictions(text):
    """`qsm predict` output as (header, ids, float32 matrix of the numeric
    columns, chosen category names or None)."""
    reader = csv.reader(io.StringIO(text))
    header = next(reader)
    rows = list(reader)
    ids = [r[0] for r in rows]
    if header[1] == "value":
        numbers = np.array([[float(c) for c in r[1:]] for r in rows], dtype=np.float64).reshape(len(rows), 2)
        return header, ids, numbers.astype(np.float32), None
    chosen = [r[1] for r in rows]
    numbers = np.array([[float(c) for c in r[2:]] for r in rows], dtype=np.float64).reshape(len(rows), len(header) - 2)
    return header, ids, numbers.astype(np.float32), chosen


def run_qsm_predict(qsm_cli, model_path, columns, X, workdir):
    path = Path(workdir) / "rows.csv"
    write_csv(path, columns, X)
    out = subprocess.run(
        [qsm_cli, "predict", str(model_path), str(path)], check=True, capture_output=True, text=True, timeout=120
    )
    return parse_predictions(out.stdout)


def assert_matches_cli(model, X, cli_result):
    """model.predict(X) equals what `qsm predict` printed for the same rows,
    bit for bit (any NaN where it printed nan)."""
    header, ids, numbers, chosen = cli_result
    first, second = model.predict(X)
    assert len(ids) == len(X)
    if model.kind == "continuous":
        assert header[1:] == ["value", "uncertainty"]
        np.testing.assert_array_equal(bits(first), bits(numbers[:, 0]))
        np.testing.assert_array_equal(bits(second), bits(numbers[:, 1]))
    else:
        assert header[2:] == model.categories
        assert chosen == [model.categories[i] for i in first]
        np.testing.assert_array_equal(bits(second), bits(numbers))


def bits(a):
    """float32 bit patterns, with every NaN the same, for exact comparisons."""
    a = np.asarray(a, dtype=np.float32).copy()
    a[np.isnan(a)] = np.nan
    return a.view(np.uint32)


@contextlib.contextmanager
def local_client(workers):
    """A Dask client on a local cluster of worker processes that listens on
    127.0.0.1 only, closed on leaving."""
    import distributed

    cluster = distributed.LocalCluster(
        n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
        dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0", silence_logs=40,
    )
    client = distributed.Client(cluster, timeout=60)
    try:
        yield client
    finally:
        client.close(timeout=30)
        cluster.close(timeout=30)
