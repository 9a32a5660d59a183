"""Models assembled from arrays: written as files and streams that the `qsm`
command reads and scores exactly as the package does, the documented split
rule of the tree builders, and clear errors for inconsistent arrays."""

import json
import subprocess

import numpy as np
import pytest

import qsm
from qsm import build

from conftest import assert_matches_cli, bits, run_qsm_predict

NAMES = ["logP", "MW", "TPSA"]
RNG = np.random.default_rng(7)
TRAIN = RNG.normal(size=(40, 3)) * [1.0, 50.0, 20.0] + [2.0, 300.0, 60.0]


def _rows():
    """Training-like rows, rows far outside the training domain, NaN and
    values equal to the trees' thresholds."""
    near = TRAIN[:6] + RNG.normal(size=(6, 3)) * 0.1
    far = TRAIN[:3] * 40.0
    special = np.array([[np.nan, 300.0, 60.0], [2.0, np.nan, 60.0], [0.1, 300.25, 60.0], [2.5, 250.0, 61.0]])
    return np.vstack([near, far, special]).astype(np.float32)


def _forest_trees(classes=None):
    """Two hand-made trees in scikit-learn's node-array form."""
    t1 = {
        "children_left": [1, 3, -1, -1, -1],
        "children_right": [2, 4, -1, -1, -1],
        "feature": [0, 1, -2, -2, -2],
        "threshold": [2.5, 300.25, -2.0, -2.0, -2.0],
        "value": [0.0, 0.0, 3.0, 1.0, 2.0],
    }
    t2 = {
        "children_left": [1, -1, -1],
        "children_right": [2, -1, -1],
        "feature": [2, -2, -2],
        "threshold": [61.0, -2.0, -2.0],
        "value": [0.0, -1.0, 0.5],
    }
    if classes:
        t1 = dict(t1, value=[0, 0, 2, 0, 1])
        t2 = dict(t2, value=[0, 1, 2])
    return [t1, t2, t1]


def _gp_arrays(n=12):
    T = TRAIN[:n]
    scales = np.array([1.0, 40.0, 15.0])
    K = np.exp(-0.5 * (((T[:, None, :] - T[None, :, :]) / scales) ** 2).sum(-1)) + 0.05 * np.eye(n)
    return T, scales, np.linalg.inv(K)


def _all_built():
    h = qsm.hotellings(TRAIN)
    common = dict(descriptors=NAMES, hotellings=h)
    cont = dict(common, uncertainty95=0.4, uncertainty99=0.8, units="log(uM)", range=(-8, 2))
    T, scales, invK = _gp_arrays()
    return {
        "pls": build.pls([0.5, -0.01, 0.02], 1.25, name="BuiltPLS", external_descriptors=[], **cont),
        "pls_external": build.pls(
            [0.1, 0.5, -0.01, 0.02], 1.25, name="BuiltPLSExt", external_descriptors=["ext"],
            descriptors=NAMES, uncertainty95=0.4, hotellings=qsm.hotellings(np.c_[TRAIN[:, :1], TRAIN]),
        ),
        "forest_regression": build.random_forest_regression(_forest_trees(), name="BuiltRF", **cont),
        "forest_classification": build.random_forest_classification(
            _forest_trees(classes=True), name="BuiltRFC", categories=["low", "mid", "high"],
            importances=[0.5, 0.3, 0.2], **common
        ),
        "decision_tree": build.decision_tree(
            _forest_trees()[0], scores=[[0.3, 0.7], [0.5, 0.5], [0.1, 0.9], [0.8, 0.2], [0.4, 0.6]],
            name="BuiltDT", categories=["inactive", "active"], **common
        ),
        "gp_regression": build.gaussian_process_regression(
            theta1=1.0, theta2=0.1, scales=scales, training=T, inverse_covariance=invK,
            y=RNG.normal(size=len(T)), scale_factor=10.0, shift=0.5, name="BuiltGP", descriptors=NAMES,
        ),
        "gp_classification": build.gaussian_process_classification(
            theta1=1.0, theta2=0.1, scales=scales, training=T, lambda_=0.2 * np.eye(len(T)), inv_h=invK,
            d=RNG.normal(size=len(T)), name="BuiltGPC", descriptors=NAMES, categories=["no", "yes"],
        ),
        "rbf": build.rbf(
            centres=(TRAIN[:5] - TRAIN.mean(0)) / TRAIN.std(0), weights=[0.4, -0.2, 0.3, 0.1, -0.5],
            means=TRAIN.mean(0), uv=1 / TRAIN.std(0), name="BuiltRBF", **cont
        ),
    }


BUILT = _all_built()


@pytest.mark.parametrize("kind", sorted(BUILT))
@pytest.mark.parametrize("form", ["file", "stream"])
def test_built_model_scores_the_same_in_the_qsm_command(kind, form, qsm_cli, tmp_path):
    model = BUILT[kind]
    path = tmp_path / ("model." + form)
    model.save(path, form=form)
    X = _rows() if len(model.columns) == 3 else np.c_[np.ones(len(_rows()), np.float32), _rows()]
    assert_matches_cli(model, X, run_qsm_predict(qsm_cli, path, model.columns, X, tmp_path))
    # The written file reads back as the same model.
    again = qsm.load(path)
    assert again.columns == model.columns and again.method == model.method
    info = subprocess.run([qsm_cli, "info", "--json", str(path)], check=True, capture_output=True, text=True)
    assert json.loads(info.stdout) == again.metadata()


def test_continuous_models_use_the_hotellings_levels():
    model = BUILT["pls"]
    X = _rows()
    _, uncertainty = model.predict(X)
    # Training-like rows lie inside the 95% region, far rows outside everything.
    assert set(uncertainty[:6]) == {np.float32(0.4)}
    assert np.all(uncertainty[6:9] > 1e38)


def _sklearn_rule_leaf(tree, x):
    """Leaf reached under scikit-learn's rule: left when float64(x) <= threshold."""
    node = 0
    while tree["children_left"][node] >= 0:
        v = np.float64(x[tree["feature"][node]])
        node = tree["children_left"][node] if (np.isnan(v) or v <= tree["threshold"][node]) else tree["children_right"][node]
    return node


def test_split_rule_matches_float64_thresholds_on_float32_inputs():
    # Thresholds that are not float32 numbers: the float32 inputs around each
    # must take the same side as under the float64 rule x <= threshold.
    thresholds = [0.1, 1 / 3, -2.7182818284, 1e-8, 300.25]
    for t in thresholds:
        tree = {
            "children_left": [1, -1, -1],
            "children_right": [2, -1, -1],
            "feature": [0, -2, -2],
            "threshold": [t, -2.0, -2.0],
            "value": [0.0, -1.0, 1.0],
        }
        model = build.random_forest_regression([tree], descriptors=["x"])
        f = np.float32(t)
        xs = [f]
        for _ in range(3):
            xs = [np.nextafter(xs[0], np.float32(-np.inf)), *xs, np.nextafter(xs[-1], np.float32(np.inf))]
        X = np.array(xs + [np.nan], dtype=np.float32).reshape(-1, 1)
        values, _ = model.predict(X)
        expected = [tree["value"][_sklearn_rule_leaf(tree, row)] for row in X]
        np.testing.assert_array_equal(values, np.array(expected, np.float32), err_msg="threshold %r" % t)


def test_forest_averages_and_votes_in_tree_order():
    X = np.array([[2.5, 300.25, 61.0], [2.6, 0.0, 70.0]], np.float32)
    values, _ = BUILT["forest_regression"].predict(X)
    # Row 0: trees give 1.0 (x0 <= 2.5, x1 <= 300.25), -1.0, 1.0; row 1: 3.0, 0.5, 3.0.
    np.testing.assert_array_equal(values, np.array([(1.0 - 1.0 + 1.0) / 3, (3.0 + 0.5 + 3.0) / 3], np.float32))
    chosen, scores = BUILT["forest_classification"].predict(X)
    # Row 0 votes 0, 1, 0; row 1 votes 2, 2, 2.
    np.testing.assert_array_equal(chosen, [0, 2])
    np.testing.assert_array_equal(scores, np.array([[2 / 3, 1 / 3, 0], [0, 0, 1]], np.float32))


def test_decision_tree_reports_leaf_scores_inside_the_domain():
    chosen, scores = BUILT["decision_tree"].predict(TRAIN[:1].astype(np.float32))
    leaf = _sklearn_rule_leaf(_forest_trees()[0], TRAIN[0].astype(np.float32))
    row = [[0.3, 0.7], [0.5, 0.5], [0.1, 0.9], [0.8, 0.2], [0.4, 0.6]][leaf]
    np.testing.assert_array_equal(scores[0], np.array(row, np.float32))
    assert chosen[0] == int(np.argmax(row))


def test_hotellings_coefficients_are_the_f_quantiles():
    h = qsm.hotellings(TRAIN)
    n, b = h["sample_count"], h["component_count"]
    assert n == 40 and 1 <= b <= 3
    assert h["coeff95"] == pytest.approx(qsm.f_quantile(b, n - b, 0.95), rel=1e-6)
    assert h["coeff99"] == pytest.approx(qsm.f_quantile(b, n - b, 0.99), rel=1e-6)
    assert h["coeff99"] > h["coeff95"] > 0
    np.testing.assert_allclose(h["means"], TRAIN.mean(0))
    assert np.all(np.diff(h["eigenvalues"]) <= 0)


GOOD = {"children_left": [1, -1, -1], "children_right": [2, -1, -1], "feature": [0, -2, -2],
        "threshold": [0.5, -2.0, -2.0], "value": [0.0, 1.0, 2.0]}


@pytest.mark.parametrize(
    "change, message",
    [
        ({"children_right": [-1, -1, -1]}, "one child"),
        ({"children_left": [1, 2, -1], "children_right": [2, 1, -1], "feature": [0, 0, -2]}, "reached twice"),
        ({"children_left": [1, 0, -1], "children_right": [2, 1, -1], "feature": [0, 0, -2]}, "reached twice"),
        ({"children_left": [1, -1, -1, -1], "children_right": [2, -1, -1, -1], "feature": [0, -2, -2, -2],
          "threshold": [0.5, 0, 0, 0], "value": [0, 1, 2, 3]}, "not reached"),
        ({"feature": [3, -2, -2]}, "tests feature 3"),
        ({"children_left": [7, -1, -1]}, "past the"),
        ({"threshold": [0.5, 0.0]}, "threshold"),
        ({"threshold": [np.nan, 0.0, 0.0]}, "NaN"),
    ],
)
def test_inconsistent_tree_arrays_are_refused(change, message):
    with pytest.raises(ValueError, match=message):
        build.random_forest_regression([dict(GOOD, **change)], descriptors=["a", "b", "c"])


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: build.pls([1.0, 2.0], descriptors=NAMES), "coefficients"),
        (lambda: build.pls([1.0, 2.0, 3.0], descriptors=NAMES, hotellings=qsm.hotellings(TRAIN[:, :2])), "Hotelling"),
        (lambda: build.pls([1.0, 2.0, 3.0], descriptors=NAMES, units="furlongs"), "units"),
        (lambda: build.random_forest_classification([dict(GOOD, value=[0, 0, 5])], descriptors=NAMES,
                                                    categories=["a", "b"]), "category 5"),
        (lambda: build.random_forest_classification([GOOD], descriptors=NAMES, categories=["a", "b"],
                                                    thresholds=[0.5, 1.5]), "thresholds"),
        (lambda: build.gaussian_process_classification(theta1=1, theta2=0, scales=[1, 1, 1], training=TRAIN[:4],
                                                       lambda_=np.eye(4), inv_h=np.eye(3), d=np.ones(4),
                                                       descriptors=NAMES, categories=["a", "b"]), "inv_h"),
        (lambda: build.rbf(centres=TRAIN[:2], weights=[1.0], means=[0, 0, 0], uv=[1, 1, 1], descriptors=NAMES),
         "weights"),
        (lambda: build.pls([], descriptors=[]), "at least one input column"),
        (lambda: build.random_forest_classification([GOOD], descriptors=NAMES, categories=["a", "b"],
                                                    test_confusion=np.ones((3, 3))),
         "'test_confusion' has length 3 in dimension 0, expected 2"),
    ],
)
def test_inconsistent_model_arrays_are_refused(make, message):
    with pytest.raises(ValueError, match=message):
        make()


def test_scikit_learn_trees_are_taken_as_they_are():
    ensemble = pytest.importorskip("sklearn.ensemble")
    rng = np.random.default_rng(4)
    X = rng.normal(size=(200, 3)).astype(np.float32)
    y = X[:, 0] * 2 + np.sin(X[:, 1] * 3) + (X[:, 2] > 0.3)
    forest = ensemble.RandomForestRegressor(n_estimators=5, max_depth=6, random_state=0).fit(X, y)
    model = build.random_forest_regression([e.tree_ for e in forest.estimators_], descriptors=NAMES)
    # Training rows and rows placed exactly on float32 neighbours of the thresholds.
    t = np.concatenate([e.tree_.threshold[e.tree_.children_left >= 0] for e in forest.estimators_])
    f = np.concatenate([e.tree_.feature[e.tree_.children_left >= 0] for e in forest.estimators_])
    edge = np.tile(X[:1], (2 * len(t), 1))
    edge[np.arange(len(t)), f] = t.astype(np.float32)
    edge[len(t) + np.arange(len(t)), f] = np.nextafter(t.astype(np.float32), np.float32(np.inf))
    rows = np.vstack([X, edge])
    values, _ = model.predict(rows)
    np.testing.assert_allclose(values, forest.predict(rows), rtol=1e-5, atol=1e-5)
