"""Models of every class loaded from Python: the same predictions as the C++
row-by-row path and as `qsm predict`, input handling, errors, bytes and
pickling, explanations and the domain verdicts."""

import copy
import html.parser
import json
import os
import pickle
import stat
import subprocess
import sys
import threading
import time
import tracemalloc

import numpy as np
import pandas as pd
import pytest

import qsm
from qsm import build

from conftest import assert_matches_cli, bits, read_inputs, run_qsm_predict, sample_names

SAMPLES = [
    "AlertModel", "DTPLSModel", "DTreeModel", "DTreeModelVoting", "ExactContModel", "GaussianProcessCatModel",
    "GaussianProcessContModel", "PLSModel", "RBFModel", "RandomForestClassificationModel",
    "RandomForestRegressionModel",
]


def test_every_class_has_a_sample(samples_dir):
    assert sample_names(samples_dir) == sorted(SAMPLES)


def _awkward(X):
    """The sample rows, NaN in every column in turn, and far-out rows."""
    nan_rows = np.tile(X[:1], (X.shape[1], 1))
    nan_rows[np.arange(X.shape[1]), np.arange(X.shape[1])] = np.nan
    return np.vstack([X, nan_rows, X[:2] * 1000.0]).astype(np.float32)


def _loaded(samples_dir, name):
    """The sample as read from its file and, where the class has one, its stream."""
    models = [qsm.load(samples_dir / (name + ".qsm"))]
    stream = samples_dir / (name + ".stream")
    if stream.exists():
        models.append(qsm.load(stream))
    return models


def _same(a, b):
    for x, y in zip(a, b):
        assert x.dtype == y.dtype and x.shape == y.shape
        if x.dtype == np.float32:
            np.testing.assert_array_equal(bits(x), bits(y))
        else:
            np.testing.assert_array_equal(x, y)


@pytest.mark.parametrize("name", SAMPLES)
def test_predictions_equal_the_row_by_row_path_and_the_qsm_command(name, samples_dir, qsm_cli, tmp_path):
    columns, X = read_inputs(samples_dir / (name + ".csv"))
    X = _awkward(X)
    for model in _loaded(samples_dir, name):
        assert model.columns == columns
        result = model.predict(X)
        _same(result, model._core.predict_rows(X))
        # Enough rows for three worker threads, each with its own run of rows.
        many = np.tile(X, (100 // len(X) + 1, 1))
        _same(model.predict(many, threads=3), model._core.predict_rows(many))
        assert_matches_cli(model, X, run_qsm_predict(qsm_cli, samples_dir / (name + ".qsm"), columns, X, tmp_path))
        if model.kind == "continuous":
            assert result[0].shape == (len(X),) and result[1].dtype == np.float32
        else:
            assert result[0].dtype == np.int32 and result[1].shape == (len(X), len(model.categories))


@pytest.mark.parametrize("name", SAMPLES)
def test_properties_and_metadata(name, samples_dir, qsm_cli):
    path = samples_dir / (name + ".qsm")
    model = qsm.load(path)
    info = subprocess.run([qsm_cli, "info", "--json", str(path)], check=True, capture_output=True, text=True)
    meta = json.loads(info.stdout)
    assert model.metadata() == meta
    assert model.name == meta["name"] and model.id == meta["id"] and model.method == meta["method"]
    assert model.columns == meta["inputs"]
    if model.kind == "continuous":
        assert meta["type"] == "TYPE_CONT"
        assert model.units == meta["units"] and model.categories is None
        assert model.range == pytest.approx((meta["range"]["low"], meta["range"]["high"]))
    else:
        assert model.categories == meta["categories"] and model.units is None
    assert model.describe() and model.name in model._repr_html_()
    assert isinstance(model.describe_html(), str)


def test_dataframe_columns_are_matched_by_name(samples_dir):
    model = qsm.load(samples_dir / "PLSModel.qsm")
    columns, X = read_inputs(samples_dir / "PLSModel.csv")
    df = pd.DataFrame(X[:, ::-1].astype(np.float64), columns=columns[::-1])
    df.insert(1, "smiles", ["C"] * len(df))
    _same(model.predict(df), model.predict(X))
    with pytest.raises(KeyError, match="MW.*TPSA|TPSA.*MW") as error:
        model.predict(df.drop(columns=["MW", "TPSA"]))
    assert "logP" not in str(error.value)


def test_float64_and_strided_inputs_give_the_same_results(samples_dir):
    model = qsm.load(samples_dir / "RandomForestRegressionModel.qsm")
    _, X = read_inputs(samples_dir / "RandomForestRegressionModel.csv")
    X = _awkward(X)
    expected = model.predict(X)
    wide = np.zeros((len(X) * 2, X.shape[1] * 3), np.float32)
    wide[::2, 1::3] = X  # non-contiguous rows and columns
    fortran = np.asfortranarray(X)
    rows_strided = np.zeros((len(X), X.shape[1] + 5), np.float32)
    rows_strided[:, : X.shape[1]] = X  # contiguous rows with a longer stride, read in place
    for variant in (X.astype(np.float64), wide[::2, 1::3], fortran, rows_strided[:, : X.shape[1]], X.tolist()):
        _same(model.predict(variant), expected)
    empty = model.predict(np.zeros((0, X.shape[1]), np.float32))
    assert empty[0].shape == (0,)


def test_float32_rows_are_read_in_place():
    model = build.pls(np.ones(50), descriptors=["d%d" % i for i in range(50)])
    X = np.ones((40000, 100), np.float32)[:, :50]  # 8 MB of input, rows 400 bytes apart
    tracemalloc.start()
    try:
        values, _ = model.predict(X, threads=2)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert np.all(values == 50.0)
    # The two result arrays (320 kB) and no copy of the input.
    assert peak < 1_000_000, peak


def test_wrong_shapes_are_refused(samples_dir):
    model = qsm.load(samples_dir / "PLSModel.qsm")
    with pytest.raises(ValueError, match="columns"):
        model.predict(np.zeros((3, 2), np.float32))
    with pytest.raises(ValueError, match="2-D"):
        model.predict(np.zeros(4, np.float32))


@pytest.mark.parametrize("threads, error", [
    (0, ValueError), (-1, ValueError), (1025, ValueError),
    (2**32, ValueError), (2**32 + 2, ValueError), (2**70, ValueError),  # would wrap to 0, 2 or overflow
    (1.5, TypeError), ("2", TypeError),
])
def test_thread_counts_out_of_range_are_refused(threads, error):
    model = build.pls(np.ones(4), descriptors=list("abcd"))
    X = np.ones((200, 4), np.float32)
    with pytest.raises(error, match="threads"):
        model.predict(X, threads=threads)
    for fine in (1, 1024, np.int64(3)):
        assert np.all(model.predict(X, threads=fine)[0] == 4.0)


def test_a_thread_that_cannot_start_raises_after_joining_the_others():
    # In a child: its address space is capped just above what it uses, so
    # only a few of the thread stacks fit and a thread start fails part way.
    code = """
import resource, numpy as np, qsm
from qsm import build

def status(key):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith(key))

model = build.pls(np.ones(4), descriptors=list("abcd"))
X = np.ones((32 * 1000, 4), np.float32)
threads = status("Threads:")
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (status("VmSize:") * 1024 + 200 * 2**20, hard))
try:
    model.predict(X, threads=1000)
    raise SystemExit("a thousand threads started under the cap")
except RuntimeError as e:
    message = str(e)
finally:
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
assert status("Threads:") == threads, "threads left running"
assert np.all(model.predict(X, threads=4)[0] == 4.0)
print(message)
"""
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, (run.returncode, run.stdout, run.stderr)
    assert "cannot start scoring thread" in run.stdout and "of 1000" in run.stdout


def test_missing_and_damaged_files(samples_dir, tmp_path):
    with pytest.raises(FileNotFoundError):
        qsm.load(tmp_path / "absent.qsm")
    data = (samples_dir / "PLSModel.qsm").read_bytes()
    stream = (samples_dir / "PLSModel.stream").read_bytes()
    for whole in (data, stream):
        for cut in (0, 3, 5, 20, len(whole) // 2, len(whole) - 1):
            path = tmp_path / "cut.qsm"
            path.write_bytes(whole[:cut])
            with pytest.raises(ValueError):
                qsm.load(path)
            with pytest.raises(ValueError):
                qsm.loads(whole[:cut])
    # A foreign file: the library's own message comes through.
    with pytest.raises(ValueError, match="Invalid"):
        qsm.loads(b"\x07\x21\x08\x28" + b"\xff" * 64)
    with pytest.raises(ValueError, match="method"):
        qsm.loads(b"\x63\x00\x00\x00" + b"\x00" * 64)
    # Flipped bytes load or fail cleanly, never crash.
    rng = np.random.default_rng(3)
    for _ in range(200):
        damaged = bytearray(stream)
        damaged[rng.integers(len(damaged))] ^= 1 << int(rng.integers(8))
        try:
            qsm.loads(bytes(damaged))
        except ValueError:
            pass


@pytest.mark.parametrize("name", SAMPLES)
def test_bytes_and_pickles_round_trip(name, samples_dir, tmp_path):
    model = qsm.load(samples_dir / (name + ".qsm"))
    _, X = read_inputs(samples_dir / (name + ".csv"))
    expected = model.predict(X)
    assert model.to_bytes("file") == (samples_dir / (name + ".qsm")).read_bytes()
    if model.has_stream_form:
        assert model.to_bytes() == (samples_dir / (name + ".stream")).read_bytes()
    else:
        with pytest.raises(ValueError, match="no memory stream form"):
            model.to_bytes("stream")
    assert model.id
    for twin in (pickle.loads(pickle.dumps(model)), copy.deepcopy(model)):
        assert twin.id == model.id and twin.metadata() == model.metadata()
        assert twin.to_bytes("file") == model.to_bytes("file")
        _same(twin.predict(X), expected)
    model.save(tmp_path / "copy.qsm")
    _same(qsm.load(tmp_path / "copy.qsm").predict(X), expected)
    with pytest.raises(ValueError, match="form"):
        model.to_bytes("text")


def test_save_writes_through_a_private_temporary(samples_dir, tmp_path):
    model = qsm.load(samples_dir / "PLSModel.qsm")
    data = model.to_bytes("file")
    # Someone who can write to the folder plants the name of a temporary.
    victim = tmp_path / "victim"
    victim.write_bytes(b"precious")
    target = tmp_path / "shared.qsm"
    os.symlink(victim, tmp_path / "shared.qsm.part")
    model.save(target)
    assert victim.read_bytes() == b"precious"
    assert target.read_bytes() == data
    assert sorted(p.name for p in tmp_path.iterdir()) == ["shared.qsm", "shared.qsm.part", "victim"]
    umask = os.umask(0o022)
    os.umask(umask)
    assert stat.S_IMODE(target.stat().st_mode) == 0o666 & ~umask
    # A replaced file keeps its permissions.
    target.chmod(0o640)
    model.save(target, form="stream")
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert target.read_bytes() == model.to_bytes("stream")


def test_a_failed_save_leaves_the_file_and_no_temporary(samples_dir, tmp_path, monkeypatch):
    model = qsm.load(samples_dir / "PLSModel.qsm")
    target = tmp_path / "model.qsm"
    target.write_bytes(b"old")

    def fail(source, destination):
        raise OSError("disk gone")

    monkeypatch.setattr(qsm._os, "replace", fail)
    with pytest.raises(OSError, match="disk gone"):
        model.save(target)
    assert target.read_bytes() == b"old"
    assert [p.name for p in tmp_path.iterdir()] == ["model.qsm"]


def test_save_to_a_pipe_writes_into_it(samples_dir, tmp_path):
    model = qsm.load(samples_dir / "PLSModel.qsm")
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()), daemon=True)
    reader.start()
    model.save(fifo)
    reader.join(timeout=30)
    assert received == [model.to_bytes("file")]
    assert stat.S_ISFIFO(fifo.stat().st_mode)


class _Tags(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.tags, self.attributes, self.text = set(), set(), []

    def handle_starttag(self, tag, attrs):
        self.tags.add(tag)
        self.attributes.update(name for name, _ in attrs)

    def handle_data(self, data):
        self.text.append(data)


def _parsed(markup):
    parser = _Tags()
    parser.feed(markup)
    parser.close()
    return parser


HOSTILE = '<img src=x onerror=alert(document.domain)>'


def test_the_notebook_card_escapes_every_text():
    rng = np.random.default_rng(2)
    train = rng.normal(size=(40, 2))
    names = [HOSTILE, '"><script>alert(1)</script>']
    hotellings = qsm.hotellings(train)
    tree = {"children_left": [1, -1, -1], "children_right": [2, -1, -1], "feature": [0, 0, 0],
            "threshold": [0.0, 0.0, 0.0]}
    models = [
        build.pls([1.0, 2.0], descriptors=names, name="<b onmouseover=alert(2)>PLS", id="<svg onload=alert(3)>",
                  uncertainty95=0.8, uncertainty99=1.25, hotellings=hotellings, training_stats=(0.81, 0.5)),
        build.decision_tree(tree, scores=[[0.5, 0.5], [0.9, 0.1], [0.2, 0.8]], descriptors=names,
                            categories=["<iframe src=//x>", "ok"], hotellings=hotellings),
    ]
    for model in models:
        card = _parsed(model._repr_html_())
        assert card.tags <= {"div", "b", "span", "table", "tr", "th", "td"}, card.tags
        assert card.attributes <= {"style"}, card.attributes
        text = "".join(card.text)
        # The hostile names are shown, as text.
        assert HOSTILE in text and names[1] in text
        limit = model.domain(train[:1])["limit95"][0]
        assert "40 training rows" in text and "%.4g" % limit in text
    text = "".join(_parsed(models[0]._repr_html_()).text)
    assert "<b onmouseover=alert(2)>PLS" in text and "<svg onload=alert(3)>" in text
    assert "\u00b10.8 inside 95%" in text and "\u00b11.25 inside 99%" in text and "R\u00b2 0.81" in text
    assert "<iframe src=//x>" in "".join(_parsed(models[1]._repr_html_()).text)


def test_cards_say_whether_predictions_test_the_domain(samples_dir):
    for name, expected in (("GaussianProcessContModel", "no T\u00b2 test"), ("AlertModel", "no T\u00b2 test"),
                           ("PLSModel", "from 8 training rows")):
        text = "".join(_parsed(qsm.load(samples_dir / (name + ".qsm"))._repr_html_()).text)
        assert expected in text, text


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf, 1e200, -4e38])
def test_hotellings_refuses_rows_it_cannot_summarise(bad):
    rows = np.random.default_rng(4).normal(size=(12, 3))
    rows[5, 1] = bad
    rows[8, 0] = np.nan
    with pytest.raises(ValueError, match="row 5 "):
        qsm.hotellings(rows)


def test_hotellings_of_large_finite_rows():
    rows = np.random.default_rng(4).normal(size=(30, 3)) * np.array([1e30, 1.0, 1e-30])
    h = qsm.hotellings(rows)
    assert np.all(np.isfinite(h["eigenvalues"])) and h["component_count"] >= 1


def _expected(model, X):
    """E = value for continuous models, sum_j j * score_j for categorical ones."""
    first, second = model.predict(np.asarray(X, np.float32))
    if model.kind == "continuous":
        return first
    return (second * np.arange(second.shape[1], dtype=np.float32)).sum(1, dtype=np.float32)


def test_explain_gives_the_prediction_and_per_atom_contributions(samples_dir):
    rng = np.random.default_rng(11)
    coefficients = np.array([0.5, -0.25, 0.125, 3.0], np.float32)
    pls = build.pls(coefficients, 1.5, descriptors=["a", "b", "c", "d"])
    cases = [(pls, rng.normal(size=4).astype(np.float32))]
    for name in ("RandomForestRegressionModel", "DTreeModel", "RandomForestClassificationModel"):
        model = qsm.load(samples_dir / (name + ".qsm"))
        cases.append((model, read_inputs(samples_dir / (name + ".csv"))[1][0]))
    for model, x in cases:
        weights = rng.uniform(0, 1, size=(len(model.columns), 5)).astype(np.float32)
        prediction, contributions = model.explain(x, weights)
        first, second = model.predict(x[None, :])
        assert prediction[0] == first[0]
        np.testing.assert_array_equal(np.atleast_1d(prediction[1]), second[0])
        assert contributions.shape == (5,) and contributions.dtype == np.float32
        if model is pls:
            # Each atom: its weights times the coefficients, summed in float32 in column order.
            for a in range(5):
                total = np.float32(0)
                for i in range(4):
                    total = np.float32(weights[i, a] * coefficients[i] + total)
                assert contributions[a] == total
        else:
            # Tree models: the prediction less the prediction without the atom.
            for a in range(5):
                reduced = (x - weights[:, a])[None, :]
                change = _expected(model, x[None, :])[0] - _expected(model, reduced)[0]
                assert contributions[a] == pytest.approx(change, abs=1e-6)
    with pytest.raises(ValueError):
        pls.explain(x[:4], np.ones((1, 3, 2)))
    with pytest.raises(ValueError):
        pls.explain(np.ones(4), np.ones((7, 2)))


def test_domain_verdicts_agree_with_the_uncertainties(samples_dir):
    for name in ("PLSModel", "RBFModel", "RandomForestRegressionModel", "DTreeModel"):
        model = qsm.load(samples_dir / (name + ".qsm"))
        _, X = read_inputs(samples_dir / (name + ".csv"))
        X = _awkward(X)
        domain = model.domain(X)
        assert set(domain) == {"statistic", "limit95", "limit99", "verdict"}
        assert all(len(v) == len(X) for v in domain.values())
        assert set(domain["verdict"]) <= {"", "inside95", "inside99", "outside"}
        s, l95, l99, verdict = domain["statistic"], domain["limit95"], domain["limit99"], domain["verdict"]
        tested = ~np.isnan(s) & ~np.isnan(l95)
        # Where a statistic is reported, the verdict follows from it and the limits.
        assert np.all((verdict[tested] == "inside95") == (s[tested] < l95[tested]))
        if model.kind == "continuous":
            _, uncertainty = model.predict(X)
            for v, u in zip(verdict, uncertainty):
                if v == "outside":
                    assert u > 1e38
                elif v in ("inside95", "inside99"):
                    assert u < 1e38


@pytest.fixture(scope="module")
def slow_model():
    """A Gaussian process whose rows each cost a kernel row over a training
    table that stays in cache: long enough to time, bound by the core."""
    rng = np.random.default_rng(5)
    n, d = 300, 200
    model = build.gaussian_process_regression(
        theta1=1.0, theta2=0.0, scales=np.full(d, 3.0), training=rng.normal(size=(n, d)),
        inverse_covariance=np.eye(n) * 0.5, y=rng.normal(size=n), descriptors=["d%d" % i for i in range(d)],
    )
    return model, rng.normal(size=(8000, d)).astype(np.float32)


def test_prediction_lets_other_python_threads_run(slow_model):
    model, X = slow_model
    counter = 0
    done = threading.Event()

    def predict():
        model.predict(X, threads=1)
        done.set()

    worker = threading.Thread(target=predict)
    started = time.perf_counter()
    worker.start()
    while not done.is_set():
        counter += 1
    worker.join(timeout=120)
    elapsed = time.perf_counter() - started
    # Holding the GIL for the whole call would leave this loop a few turns.
    assert elapsed > 0.05 and counter > 10000, (counter, elapsed)


def test_import_needs_only_numpy():
    # Dask, pandas, scikit-learn and RDKit load only with the modules that use them.
    code = (
        "import sys, qsm\n"
        "heavy = [m for m in ('dask', 'distributed', 'pandas', 'sklearn', 'rdkit') if m in sys.modules]\n"
        "assert not heavy, heavy\n"
        "assert callable(qsm.from_sklearn) and callable(qsm.build.pls)\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, timeout=60)
