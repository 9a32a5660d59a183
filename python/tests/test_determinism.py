"""A Gaussian process result is a function of the row and the model alone: the
same bits whether a row is scored alone, in a block of 7 or in one block of
1,024, on 1, 2 or 3 threads, through Model.predict or `qsm predict`, and with
numpy's process holding the threaded OpenBLAS build, whose thread settings the
package leaves as they were.

The tests run in this interpreter and once more in a child interpreter whose
library path puts the threaded OpenBLAS build first (whatever the machine's
alternatives choose), so numpy loads it before qsm is imported."""

import ctypes
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import qsm
from qsm import build

from conftest import parse_predictions, write_csv

THREADED_BLAS = "/usr/lib/x86_64-linux-gnu/openblas-pthread"
IN_CHILD = "QSM_DETERMINISM_THREADED_BLAS"
ROWS = 1024


def _loaded_blas():
    """Paths of the BLAS libraries mapped into this process."""
    with open("/proc/self/maps") as f:
        return sorted({line.split()[-1] for line in f if "blas" in line.split()[-1]})


def _blas_threads():
    """The thread count of every OpenBLAS loaded here, as it reports it."""
    counts = {}
    for path in _loaded_blas():
        library = ctypes.CDLL(path)
        if hasattr(library, "openblas_get_num_threads"):
            counts[path] = library.openblas_get_num_threads()
    return counts


def _training(n, d, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    scales = rng.uniform(1.0, 2.5, size=d)
    diff = (X[:, None, :] - X[None, :, :]) / scales
    cov = 1.2 * np.exp(-0.5 * np.sum(diff * diff, axis=2)) + 0.05 + 0.05 * np.eye(n)
    return rng, X, scales, np.linalg.inv(cov)


def _regression():
    rng, X, scales, inverse = _training(300, 6, 1)
    return build.gaussian_process_regression(
        theta1=1.2, theta2=0.05, scales=scales, training=X, inverse_covariance=inverse, y=rng.normal(size=300),
        scale_factor=20.0, shift=0.5, name="gp", descriptors=["c%d" % j for j in range(6)])


def _lopsided_regression():
    """An inverse covariance with unequal triangles: the batch must use all of
    it, as the one-row path does."""
    rng, X, scales, _ = _training(120, 4, 2)
    inverse = 0.02 * np.eye(120) + 0.004 * np.tril(np.ones((120, 120)), -1)
    return build.gaussian_process_regression(
        theta1=1.0, theta2=0.1, scales=scales, training=X, inverse_covariance=inverse, y=rng.normal(size=120),
        name="gp-lopsided", descriptors=["c%d" % j for j in range(4)])


def _classification():
    rng, X, scales, inverse = _training(300, 6, 3)
    lam = np.diag(rng.uniform(0.15, 0.25, size=300))
    return build.gaussian_process_classification(
        theta1=1.0, theta2=0.1, scales=scales, training=X, lambda_=lam, inv_h=0.5 * inverse,
        d=3.0 * rng.normal(size=300), name="gpc", descriptors=["c%d" % j for j in range(6)],
        categories=["no", "yes"], thresholds=[0.5])


MODELS = {"regression": _regression, "lopsided": _lopsided_regression, "classification": _classification}


def _rows(model, seed=11):
    rng = np.random.default_rng(seed)
    d = len(model.columns)
    rows = rng.normal(scale=1.5, size=(ROWS, d)).astype(np.float32)
    rows[::9] *= 20.0  # far from the training rows
    rows[5::50, 0] = np.nan
    return rows


def _same_bits(a, b):
    a, b = np.ascontiguousarray(a), np.ascontiguousarray(b)
    return a.shape == b.shape and a.tobytes() == b.tobytes()


def _scores(result):
    """A prediction as one float32 matrix: value and uncertainty, or the
    category index followed by the scores."""
    first, second = result
    return np.column_stack([np.asarray(first).astype(np.float32),
                            np.asarray(second, dtype=np.float32).reshape(len(first), -1)])


@pytest.mark.parametrize("kind", sorted(MODELS))
def test_rows_score_the_same_bits_in_every_grouping(kind, tmp_path, qsm_cli):
    model = MODELS[kind]()
    rows = _rows(model)
    whole = _scores(model.predict(rows, threads=1))

    alone = np.vstack([_scores(model.predict(rows[r:r + 1], threads=1)) for r in range(ROWS)])
    assert _same_bits(alone, whole), "each row alone"
    sevens = np.vstack([_scores(model.predict(rows[r:r + 7], threads=1)) for r in range(0, ROWS, 7)])
    assert _same_bits(sevens, whole), "blocks of 7"
    for shift in (1, 31, 63):
        order = (np.arange(64) + shift) % 64
        assert _same_bits(_scores(model.predict(rows[order], threads=1)), whole[order]), "64-row block"
    for threads in (1, 2, 3):
        assert _same_bits(_scores(model.predict(rows, threads=threads)), whole), "%d threads" % threads

    path = tmp_path / "model.qsm"
    model.save(str(path))
    write_csv(tmp_path / "rows.csv", model.columns, rows, ids=range(ROWS))
    for threads in (1, 2, 3):
        out = subprocess.run([qsm_cli, "predict", str(path), str(tmp_path / "rows.csv"), "--threads", str(threads)],
                             capture_output=True, text=True, check=True, timeout=120).stdout
        _, _, numbers, chosen = parse_predictions(out)
        if chosen is None:
            assert _same_bits(numbers, whole), "qsm predict --threads %d" % threads
        else:
            # 9 significant digits give every float32 score back exactly.
            assert _same_bits(numbers, whole[:, 1:]), "qsm predict --threads %d" % threads
            assert [model.categories.index(c) for c in chosen] == list(whole[:, 0].astype(int))


def test_lopsided_inverse_covariance_matches_the_one_row_path():
    """The one-row path forms k' A k with the whole matrix; so must the batch."""
    model = _lopsided_regression()
    rows = _rows(model)[:64]
    _, batch = model.predict(rows)
    single = np.array([model.explain(row, np.zeros((1, 1), dtype=np.float32))[0][1] for row in rows],
                      dtype=np.float32)
    np.testing.assert_allclose(batch, single, rtol=1e-6)


def test_the_package_leaves_numpys_blas_threads_alone():
    before = _blas_threads()
    model = _regression()
    model.predict(_rows(model), threads=2)
    assert _blas_threads() == before


@pytest.mark.skipif(os.environ.get(IN_CHILD) == "1", reason="already the child run")
def test_again_with_the_threaded_blas_loaded():
    if not os.path.isdir(THREADED_BLAS):
        pytest.skip("the threaded OpenBLAS build is not installed (scripts/setup.sh installs it)")
    env = dict(os.environ, LD_LIBRARY_PATH=THREADED_BLAS + os.pathsep + os.environ.get("LD_LIBRARY_PATH", ""))
    env[IN_CHILD] = "1"
    child = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", __file__],
                           env=env, capture_output=True, text=True, timeout=600, cwd=str(Path(__file__).parent))
    assert child.returncode == 0, child.stdout[-4000:] + child.stderr[-2000:]


@pytest.mark.skipif(os.environ.get(IN_CHILD) != "1", reason="only in the child run")
def test_the_child_run_has_numpy_on_the_threaded_blas():
    assert any(THREADED_BLAS in path for path in _loaded_blas()), _loaded_blas()
