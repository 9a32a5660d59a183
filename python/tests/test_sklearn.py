"""scikit-learn estimators exported to models: predictions against scikit-learn,
the written file through the qsm command, and the refusals."""

import csv
import io
import subprocess
import warnings

import numpy as np
import pytest

from qsm.sklearn import _fold_trees, _kernel_parts, from_sklearn

sk_ensemble = pytest.importorskip("sklearn.ensemble")
from sklearn.cross_decomposition import PLSRegression
from sklearn.exceptions import ConvergenceWarning
from sklearn.gaussian_process import GaussianProcessClassifier, GaussianProcessRegressor
from sklearn.gaussian_process.kernels import RBF, ConstantKernel, DotProduct, Matern, WhiteKernel
from sklearn.decomposition import PCA
from sklearn.linear_model import (ARDRegression, BayesianRidge, ElasticNet, ElasticNetCV, HuberRegressor, Lasso,
                                  LassoCV, LinearRegression, LogisticRegression, PoissonRegressor, Ridge, RidgeCV)
from sklearn.model_selection import cross_val_predict
from sklearn.pipeline import make_pipeline
from sklearn.metrics import accuracy_score, cohen_kappa_score, confusion_matrix
from sklearn.preprocessing import MaxAbsScaler, MinMaxScaler, RobustScaler, StandardScaler
from sklearn.tree import DecisionTreeRegressor
from sklearn.tree import DecisionTreeClassifier

HUGE = np.frombuffer(np.array([0x7F7FFFEE], dtype="<u4").tobytes(), dtype="<f4")[0]
COLUMNS = ["a", "b", "c", "d"]


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    X = rng.normal(size=(160, 4))
    y = np.sin(X[:, 0]) + 0.5 * X[:, 1] ** 2 - X[:, 2] + 0.1 * rng.normal(size=160)
    labels = np.where(X[:, 0] + X[:, 1] - 0.5 * X[:, 3] + 0.3 * rng.normal(size=160) > 0, "active", "inactive")
    three = np.digitize(y, [-0.5, 0.8])
    # Held-out rows as float32, the precision both scikit-learn's trees and the model compare in.
    test = rng.normal(size=(60, 4)).astype(np.float32)
    # Last: the held-out rows of the same draw with their observed values.
    return (X[:120], y[:120], labels[:120], three[:120], np.vstack([test, X[120:].astype(np.float32)]),
            (X[120:].astype(np.float32).astype(np.float64), y[120:], labels[120:]))


def _edge_rows(trees, base):
    """Rows whose values sit on split thresholds: the float32 nearest each threshold
    and its two neighbours, in the tested column of an otherwise ordinary row."""
    rows = []
    for tree in trees:
        t = tree.tree_
        for node in np.nonzero(t.children_left >= 0)[0][:15]:
            f, thr = t.feature[node], t.threshold[node]
            near = np.float32(thr)
            for v in (near, np.nextafter(near, np.float32(-np.inf)), np.nextafter(near, np.float32(np.inf))):
                row = base[len(rows) % len(base)].copy()
                row[f] = v
                rows.append(row)
    return np.array(rows, dtype=np.float32)


def _cli_predict(qsm_cli, model, X, tmp_path):
    path = tmp_path / "model.qsm"
    model.save(str(path))
    table = tmp_path / "rows.csv"
    with open(table, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["id"] + list(model.columns))
        for i, row in enumerate(X):
            w.writerow([i] + [repr(float(v)) for v in row])
    out = subprocess.run([qsm_cli, "predict", str(path), str(table)], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    rows = list(csv.reader(io.StringIO(out.stdout)))
    return rows[0], rows[1:]


def _assert_cli_continuous(qsm_cli, model, X, tmp_path):
    values, unc = model.predict(X)
    header, rows = _cli_predict(qsm_cli, model, X, tmp_path)
    assert header[1:3] == ["value", "uncertainty"]
    np.testing.assert_array_equal(np.array([float(r[1]) for r in rows], dtype=np.float32), values)
    np.testing.assert_array_equal(np.array([float(r[2]) for r in rows], dtype=np.float32), unc)


def _assert_cli_categorical(qsm_cli, model, X, tmp_path):
    cats, scores = model.predict(X)
    header, rows = _cli_predict(qsm_cli, model, X, tmp_path)
    assert header[2:] == list(model.categories)
    assert [r[1] for r in rows] == [model.categories[c] for c in cats]
    np.testing.assert_array_equal(np.array([[float(v) for v in r[2:]] for r in rows], dtype=np.float32), scores)


def test_forest_regression_follows_sklearn_and_the_command(data, tmp_path, qsm_cli):
    X, y, _, _, test, _ = data
    rf = sk_ensemble.RandomForestRegressor(n_estimators=25, random_state=0).fit(X, y)
    model = from_sklearn(rf, COLUMNS, X_train=X, name="rf", uncertainty95=0.4, uncertainty99=0.7)
    rows = np.vstack([test, _edge_rows(rf.estimators_[:3], test)])
    values, unc = model.predict(rows)
    # Float32 leaves summed in float32 against scikit-learn's double mean.
    np.testing.assert_allclose(values, rf.predict(rows), rtol=1e-5, atol=1e-5)
    assert set(np.unique(unc)) <= {np.float32(0.4), np.float32(0.7), HUGE}
    assert model.columns == COLUMNS and model.kind == "continuous"
    _assert_cli_continuous(qsm_cli, model, rows, tmp_path)


def test_single_tree_routes_every_float32_row_like_sklearn(data):
    """One tree without bootstrap: the value is the leaf's, so any routing
    difference at a threshold shows as a different number."""
    X, y, _, _, test, _ = data
    rf = sk_ensemble.RandomForestRegressor(n_estimators=1, bootstrap=False, random_state=1).fit(X, y)
    model = from_sklearn(rf, COLUMNS, uncertainty95=0.5)
    rows = np.vstack([test, _edge_rows(rf.estimators_, test)])
    values, _ = model.predict(rows)
    np.testing.assert_array_equal(values, rf.predict(rows).astype(np.float32))


def test_forest_classification_is_the_majority_of_the_trees(data, tmp_path, qsm_cli):
    X, _, _, three, test, _ = data
    rf = sk_ensemble.RandomForestClassifier(n_estimators=15, max_depth=4, random_state=0).fit(X, three)
    model = from_sklearn(rf, COLUMNS, X_train=X, name="rfc")
    rows = np.vstack([test, _edge_rows(rf.estimators_[:2], test)])
    cats, scores = model.predict(rows)
    assert model.categories == ["0", "1", "2"]
    votes = np.array([t.predict(rows).astype(int) for t in rf.estimators_])  # trees x rows
    counts = np.array([[np.sum(votes[:, r] == c) for c in range(3)] for r in range(len(rows))])
    np.testing.assert_array_equal(scores, (counts / np.float32(len(rf.estimators_))).astype(np.float32))
    top = counts.max(axis=1)
    untied = (counts == top[:, None]).sum(axis=1) == 1
    assert untied.sum() > len(rows) // 2
    np.testing.assert_array_equal(cats[untied], counts.argmax(axis=1)[untied])
    # Soft voting in scikit-learn, hard voting in the model: they mostly agree.
    agreement = np.mean(rf.classes_[cats] == rf.predict(rows))
    assert agreement > 0.9, agreement
    _assert_cli_categorical(qsm_cli, model, rows, tmp_path)


def test_decision_tree_scores_are_predict_proba(data, tmp_path, qsm_cli):
    X, _, labels, _, test, _ = data
    dt = DecisionTreeClassifier(max_depth=5, random_state=0).fit(X, labels)
    rows = np.vstack([test, _edge_rows([dt], test)])
    proba = dt.predict_proba(rows).astype(np.float32)
    # Without training rows the domain holds every row: the scores are predict_proba.
    plain = from_sklearn(dt, COLUMNS)
    assert plain.categories == ["active", "inactive"]
    cats, scores = plain.predict(rows)
    np.testing.assert_array_equal(np.array(plain.categories)[cats], dt.predict(rows))
    np.testing.assert_array_equal(scores, proba)
    # With training rows, rows outside the 95% region get the flattened scores
    # (0.5 + 0.0001 for the chosen class), the class itself stays.
    with_domain = from_sklearn(dt, COLUMNS, X_train=X)
    far = np.vstack([rows, np.full((1, 4), 50.0, dtype=np.float32)])
    cats, scores = with_domain.predict(far)
    np.testing.assert_array_equal(np.array(with_domain.categories)[cats], dt.predict(far))
    flat = np.where(np.arange(2)[None, :] == cats[:, None], np.float32(0.5) + np.float32(0.0001),
                    np.float32(0.5) - np.float32(0.0001)).astype(np.float32)
    kept = np.all(scores[:-1] == proba, axis=1)
    flattened = np.all(scores == flat, axis=1)
    assert np.all(kept | flattened[:-1]) and flattened[-1]
    assert kept.mean() > 0.8
    _assert_cli_categorical(qsm_cli, with_domain, rows, tmp_path)


GPR_CASES = [
    # kernel, alpha, normalize_y
    pytest.param(ConstantKernel(1.0) * RBF(1.0) + WhiteKernel(0.1), 1e-10, True, id="iso+white,normalized"),
    pytest.param(ConstantKernel(1.0) * RBF([1.0] * 4) + ConstantKernel(0.5), 0.05, False, id="ard+const,alpha"),
    pytest.param(RBF(1.0) * ConstantKernel(2.0) + ConstantKernel(0.3) + WhiteKernel(0.05), 1e-10, False,
                 id="rbf*c+const+white"),
]


@pytest.mark.parametrize("kernel,alpha,normalize", GPR_CASES)
def test_gp_regression_mean_and_std_follow_sklearn(data, tmp_path, kernel, alpha, normalize, qsm_cli):
    X, y, _, _, test, _ = data
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        gp = GaussianProcessRegressor(kernel, alpha=alpha, normalize_y=normalize, random_state=0).fit(X, y)
    model = from_sklearn(gp, COLUMNS)
    mean, std = gp.predict(test, return_std=True)
    values, unc = model.predict(test)
    # The model rounds kernel values to float32: errors scale with the prior
    # variance (the WhiteKernel's level counts in both stds).
    c, _, c0, w = _kernel_parts(gp.kernel_, 4)
    prior = (c + c0 + w) * float(np.ravel(gp._y_train_std)[0]) ** 2
    np.testing.assert_allclose(values, mean, rtol=0, atol=1e-4 * np.sqrt(prior))
    np.testing.assert_allclose(unc.astype(np.float64) ** 2, std ** 2, rtol=0, atol=2e-6 * prior)
    _assert_cli_continuous(qsm_cli, model, test, tmp_path)


@pytest.mark.parametrize("kernel", [ConstantKernel(1.0) * RBF(1.0),
                                    ConstantKernel(1.0) * RBF([1.0] * 4) + WhiteKernel(0.5, "fixed")],
                         ids=["iso", "ard+white"])
def test_gp_classification_probabilities_within_the_probit_gap(data, tmp_path, kernel, qsm_cli):
    X, _, labels, _, test, _ = data
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        gp = GaussianProcessClassifier(kernel, random_state=0).fit(X, labels)
    model = from_sklearn(gp, COLUMNS)
    cats, scores = model.predict(test)
    # The model's latent mean and variance are scikit-learn's (its Laplace
    # posterior, the WhiteKernel's level in the prior variance) ...
    base = gp.base_estimator_
    k = base.kernel_(base.X_train_, test)
    f = k.T @ (base.y_train_ - base.pi_)
    from scipy.linalg import solve_triangular
    v = base.kernel_.diag(test) - np.sum(solve_triangular(base.L_, base.W_sr_[:, None] * k, lower=True) ** 2, axis=0)
    probit = 1.0 / (1.0 + np.exp(-f / np.sqrt(1.0 + np.pi * v / 8.0)))
    np.testing.assert_allclose(scores[:, 1], probit, atol=1e-5)  # float32 length scales
    # ... and only the turn into a probability differs.
    want = gp.predict_proba(test)
    # Probit-style correction in the model, five-term erf expansion in scikit-learn.
    gap = np.abs(scores - want).max()
    assert gap < 0.018, gap
    # Both put 0.5 at a zero latent mean, so the classes agree.
    np.testing.assert_array_equal(np.array(model.categories)[cats], gp.predict(test))
    _assert_cli_categorical(qsm_cli, model, test, tmp_path)


@pytest.mark.parametrize("make", [lambda: PLSRegression(n_components=2), lambda: PLSRegression(3, scale=False),
                                  LinearRegression, lambda: Ridge(alpha=3.0)],
                         ids=["pls", "pls-unscaled", "linear", "ridge"])
def test_linear_models_in_original_units(data, tmp_path, make, qsm_cli):
    X, y, _, _, test, _ = data
    est = make().fit(X * [1, 10, 0.1, 100] + [0, 5, -2, 50], y)
    train = X * [1, 10, 0.1, 100] + [0, 5, -2, 50]
    rows = (test * np.float32([1, 10, 0.1, 100]) + np.float32([0, 5, -2, 50])).astype(np.float32)
    model = from_sklearn(est, COLUMNS, X_train=train, uncertainty95=0.3, uncertainty99=0.6)
    values, unc = model.predict(rows)
    np.testing.assert_allclose(values, np.ravel(est.predict(rows)), rtol=1e-5, atol=1e-4)
    assert np.mean(unc[:60] == np.float32(0.3)) > 0.8
    _, far_unc = model.predict(np.full((1, 4), 1e4, dtype=np.float32))
    assert far_unc[0] == HUGE
    _assert_cli_continuous(qsm_cli, model, rows, tmp_path)


def test_without_training_rows_every_row_gets_the_99_uncertainty(data):
    X, y, _, _, test, _ = data
    model = from_sklearn(Ridge().fit(X, y), COLUMNS, uncertainty95=0.3, uncertainty99=0.6)
    _, unc = model.predict(test)
    assert np.all(unc == np.float32(0.6))


@pytest.mark.parametrize("make,message", [
    (lambda X, y, l: make_pipeline(PCA(2), Ridge()).fit(X, y), r"step 'pca' \(PCA\)"),
    (lambda X, y, l: make_pipeline(MinMaxScaler(clip=True), Ridge()).fit(X, y), "clip=True"),
    (lambda X, y, l: GaussianProcessRegressor(Matern()).fit(X, y), "Matern"),
    (lambda X, y, l: GaussianProcessRegressor(DotProduct() + WhiteKernel()).fit(X, y), "DotProduct"),
    (lambda X, y, l: GaussianProcessRegressor(ConstantKernel() * RBF(1.0) * RBF(2.0)).fit(X, y), "RBF"),
    (lambda X, y, l: GaussianProcessClassifier(RBF()).fit(X, np.digitize(y, [-0.5, 0.8])), "3 classes"),
    (lambda X, y, l: PLSRegression(2).fit(X, np.c_[y, -y]), "2 targets"),
    (lambda X, y, l: LinearRegression().fit(X, np.c_[y, -y]), "2 targets"),
    (lambda X, y, l: sk_ensemble.RandomForestRegressor(3).fit(X, np.c_[y, -y]), "2 outputs"),
    (lambda X, y, l: PoissonRegressor().fit(X, np.exp(y)), "PoissonRegressor: its predict is not linear"),
    (lambda X, y, l: LogisticRegression().fit(X, l), "LogisticRegression is not supported"),
    (lambda X, y, l: sk_ensemble.GradientBoostingRegressor(loss="huber", n_estimators=3).fit(X, y),
     "GradientBoostingRegressor with loss='huber'"),
    (lambda X, y, l: sk_ensemble.GradientBoostingRegressor(init=Ridge(), n_estimators=3).fit(X, y),
     "init estimator Ridge"),
    (lambda X, y, l: sk_ensemble.GradientBoostingClassifier(n_estimators=3).fit(X, l),
     "GradientBoostingClassifier is not supported"),
    (lambda X, y, l: sk_ensemble.HistGradientBoostingRegressor(loss="absolute_error", max_iter=3).fit(X, y),
     "HistGradientBoostingRegressor with loss='absolute_error'"),
    (lambda X, y, l: sk_ensemble.HistGradientBoostingRegressor(max_iter=3, categorical_features=[3]).fit(
        np.c_[X[:, :3], np.arange(len(X)) % 4], y), "categorical features"),
    (lambda X, y, l: sk_ensemble.HistGradientBoostingRegressor(max_iter=5).fit(_missing_high(X), y),
     "missing values of column 0 to the \">\" side"),
    (lambda X, y, l: Ridge(), "Ridge is not fitted"),
], ids=["pca-step", "clipping-scaler", "matern", "dotproduct", "two-rbf", "gpc-3-classes", "pls-2-targets",
        "lr-2-targets", "rf-2-outputs", "poisson", "logistic", "boosting-huber", "boosting-init", "boosting-classes",
        "hist-absolute", "hist-categorical", "hist-missing-right", "unfitted"])
def test_unsupported_estimators_are_named(data, make, message):
    X, y, labels, _, _, _ = data
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        est = make(X, y, labels)
    with pytest.raises(ValueError, match=message):
        from_sklearn(est, COLUMNS, uncertainty95=1.0)


def _missing_high(X):
    """Rows whose first column is missing where it would be large: a histogram
    booster learns to send missing values of that column right."""
    X = X.copy()
    X[np.argsort(X[:, 0])[-30:], 0] = np.nan
    return X


def test_bad_training_rows_and_columns(data):
    X, y, _, _, _, _ = data
    rf = sk_ensemble.RandomForestRegressor(n_estimators=2, random_state=0).fit(X, y)
    bad = X.copy()
    bad[[3, 17], 1] = np.nan
    with pytest.raises(ValueError, match=r"X_train: 2 rows .*NaN.*rows 3, 17"):
        from_sklearn(rf, COLUMNS, X_train=bad)
    with pytest.raises(ValueError, match="3 names for an estimator of 4"):
        from_sklearn(rf, COLUMNS[:3])
    with pytest.raises(ValueError, match="repeated names a"):
        from_sklearn(rf, ["a", "a", "b", "c"])
    with pytest.raises(ValueError, match="no feature names"):
        from_sklearn(rf, None)


def test_dataframe_inputs_give_names_and_training_rows(data):
    pd = pytest.importorskip("pandas")
    X, y, _, _, test, _ = data
    frame = pd.DataFrame(X, columns=COLUMNS)
    rf = sk_ensemble.RandomForestRegressor(n_estimators=5, random_state=0).fit(frame, y)
    model = from_sklearn(rf, X_train=frame[list(reversed(COLUMNS))], uncertainty95=1.0)
    assert model.columns == COLUMNS
    values, unc = model.predict(pd.DataFrame(test, columns=COLUMNS))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        np.testing.assert_allclose(values, rf.predict(test), rtol=1e-5, atol=1e-5)
    assert np.mean(unc == np.float32(1.0)) > 0.8


@pytest.mark.parametrize("columns,message", [
    (["b", "a", "c", "d"], r"\['b', 'a', 'c', 'd'\] reorders .*\['a', 'b', 'c', 'd'\]"),
    (["a", "b", "c", "e"], r"'e' are not among .*\['a', 'b', 'c', 'd'\]"),
], ids=["reordered", "renamed"])
def test_columns_must_match_the_fitted_names(data, columns, message):
    pd = pytest.importorskip("pandas")
    X, y, _, _, _, _ = data
    ridge = Ridge().fit(pd.DataFrame(X, columns=COLUMNS), y)
    with pytest.raises(ValueError, match=message):
        from_sklearn(ridge, columns, uncertainty95=0.5)
    assert from_sklearn(ridge, COLUMNS, uncertainty95=0.5).columns == COLUMNS


def _out_of_bag(est, X, y):
    """The out-of-bag predictions of the rows some tree left out (NaN for the
    others), each tree's draw replayed from its seed as scikit-learn does."""
    left_out = np.zeros(len(y), dtype=bool)
    for tree in est.estimators_:
        drawn = np.random.RandomState(tree.random_state).randint(0, len(y), len(y))
        left_out[np.setdiff1d(np.arange(len(y)), drawn)] = True
    assert not left_out.all() or len(est.estimators_) > 3  # the few-tree case has rows without a value
    return np.where(left_out, est.oob_prediction_, np.nan)


@pytest.mark.parametrize("make,held_out", [
    (lambda: sk_ensemble.RandomForestRegressor(n_estimators=40, oob_score=True, random_state=0), _out_of_bag),
    # With three trees some rows are drawn by every tree and have no out-of-bag value.
    (lambda: sk_ensemble.RandomForestRegressor(n_estimators=3, oob_score=True, random_state=0), _out_of_bag),
    (lambda: sk_ensemble.RandomForestRegressor(n_estimators=10, random_state=0),
     lambda est, X, y: cross_val_predict(sk_ensemble.RandomForestRegressor(n_estimators=10, random_state=0),
                                         X, y, cv=5)),
    (lambda: Ridge(alpha=2.0), lambda est, X, y: cross_val_predict(Ridge(alpha=2.0), X, y, cv=5)),
], ids=["forest-oob", "forest-oob-few-trees", "forest-cv", "ridge-cv"])
def test_uncertainties_are_percentiles_of_held_out_residuals(data, tmp_path, qsm_cli, make, held_out):
    X, y, _, _, test, _ = data
    est = make().fit(X, y)
    model = from_sklearn(est, COLUMNS, X, y, name="estimated")
    residuals = np.abs(y - held_out(est, X, y))
    want95, want99 = np.percentile(residuals[~np.isnan(residuals)], [95, 99])
    _, unc = model.predict(test[:60])
    levels = set(np.unique(unc))
    assert np.float32(want95) in levels and levels <= {np.float32(want95), np.float32(want99), HUGE}
    assert want99 > want95
    source = "out-of-bag" if hasattr(est, "oob_prediction_") else "5-fold cross-validated"
    text = model.metadata()["description"]
    assert source in text and "%.4g (95%%)" % want95 in text and "Checked against" in text, text
    path = tmp_path / "estimated.qsm"
    model.save(str(path))
    info = subprocess.run([qsm_cli, "info", str(path)], capture_output=True, text=True, timeout=60)
    assert info.returncode == 0 and source in info.stdout, info.stdout + info.stderr


def test_uncertainties_are_required(data):
    X, y, _, _, _, _ = data
    for est in (Ridge().fit(X, y), sk_ensemble.RandomForestRegressor(n_estimators=3, random_state=0).fit(X, y)):
        with pytest.raises(ValueError, match="give y_train .* or give uncertainty95"):
            from_sklearn(est, COLUMNS, X)
    ridge = Ridge().fit(X, y)
    with pytest.raises(ValueError, match="y_train needs the rows it belongs to"):
        from_sklearn(ridge, COLUMNS, None, y)
    with pytest.raises(ValueError, match="y_train: expected 120 values"):
        from_sklearn(ridge, COLUMNS, X, y[:-1])
    with pytest.raises(ValueError, match="y_train: value 5 is nan"):
        from_sklearn(ridge, COLUMNS, X, np.where(np.arange(120) == 5, np.nan, y))
    # Explicit values need no observed ones, and say so.
    given = from_sklearn(ridge, COLUMNS, X, uncertainty95=0.3, uncertainty99=0.6)
    assert "0.3 (95%) and 0.6 (99%): given" in given.description


def _ill_conditioned_gp():
    """A fit like an optimiser's on descriptor data: a large constant, length
    scales up to 1e5 and little noise, so the prior variance is ~5e5 times the
    noise (after normalisation)."""
    rng = np.random.default_rng(3)
    X = rng.normal(size=(400, 6))
    y = 3 * np.sin(X[:, 0]) + X[:, 1] ** 2 - X[:, 2] + 0.05 * rng.normal(size=400)
    kernel = (ConstantKernel(58.8 ** 2, "fixed") * RBF([1.5, 2.0, 30.0, 1e3, 1e4, 1e5], "fixed")
              + WhiteKernel(0.0072, "fixed"))
    return GaussianProcessRegressor(kernel, normalize_y=True, optimizer=None).fit(X, y), X, y


def test_self_check_warns_on_an_ill_conditioned_gaussian_process():
    gp, X, y = _ill_conditioned_gp()
    names = list("abcdef")
    with pytest.warns(UserWarning, match=r"differs from GaussianProcessRegressor by 0\.0\d+ \(tolerance 0\.001\) "
                      r"on 400 training rows.*prior variance is 4\.8e\+05 times the noise"):
        model = from_sklearn(gp, names, X, y)
    assert "standard deviations within 0.0" in model.description
    with pytest.raises(ValueError, match="prior variance is 4.8e.05 times"):
        from_sklearn(gp, names, X, y, strict=True)


@pytest.mark.parametrize("make,target", [
    (lambda: sk_ensemble.RandomForestRegressor(n_estimators=10, random_state=0), "y"),
    (lambda: sk_ensemble.RandomForestClassifier(n_estimators=10, random_state=0), "three"),
    (lambda: DecisionTreeClassifier(max_depth=4, random_state=0), "labels"),
    (lambda: PLSRegression(2), "y"),
    (lambda: GaussianProcessRegressor(ConstantKernel() * RBF([1.0] * 4) + WhiteKernel(0.1, (0.05, 1.0)),
                                      normalize_y=True,
                                      random_state=0), "y"),
    (lambda: GaussianProcessClassifier(ConstantKernel() * RBF(1.0), random_state=0), "labels"),
], ids=["forest", "forest-classes", "tree", "pls", "gp", "gpc"])
def test_self_check_is_quiet_on_well_conditioned_fits(data, make, target):
    X, y, labels, three, _, _ = data
    observed = {"y": y, "labels": labels, "three": three}[target]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        est = make().fit(X, observed)
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        model = from_sklearn(est, COLUMNS, X, observed if target == "y" else None, strict=True)
    assert "Checked against scikit-learn's %s on 120 training rows" % type(est).__name__ in model.description


def _splits(est):
    """(feature, threshold) of every split of a fitted tree model's trees, in
    the units the trees compare (a pipeline's final estimator: scaled units)."""
    est = est.steps[-1][1] if hasattr(est, "steps") else est
    if hasattr(est, "_predictors"):
        nodes = [p[0].nodes for p in est._predictors]
        return [(n["feature_idx"][n["is_leaf"] == 0], n["num_threshold"][n["is_leaf"] == 0]) for n in nodes]
    trees = [est] if hasattr(est, "tree_") else np.ravel(est.estimators_)
    return [(t.tree_.feature[t.tree_.children_left >= 0], t.tree_.threshold[t.tree_.children_left >= 0])
            for t in trees]


def _boundary_rows(model_or_splits, base, limit=40):
    """Rows on and beside split thresholds: the float32 at or below each
    threshold and its two neighbours, in the tested column of ordinary rows."""
    rows = []
    for feature, threshold in model_or_splits:
        for f, t in list(zip(feature, threshold))[:limit]:
            near = np.float32(t)
            if near > t:
                near = np.nextafter(near, np.float32(-np.inf))
            for v in (near, np.nextafter(near, np.float32(-np.inf)), np.nextafter(near, np.float32(np.inf))):
                row = base[len(rows) % len(base)].copy()
                row[f] = v
                rows.append(row)
    return np.array(rows, dtype=np.float32)


# Estimator, and the largest relative difference from scikit-learn on float32
# rows (0: the float32 of scikit-learn's value, bit for bit).
NEW_REGRESSORS = [
    pytest.param(lambda: DecisionTreeRegressor(min_samples_leaf=2, random_state=0), 0.0, id="decision-tree"),
    pytest.param(lambda: sk_ensemble.ExtraTreesRegressor(n_estimators=20, random_state=0), 1e-5, id="extra-trees"),
    pytest.param(lambda: sk_ensemble.GradientBoostingRegressor(n_estimators=80, random_state=0), 2e-6,
                 id="gradient-boosting"),
    pytest.param(lambda: sk_ensemble.GradientBoostingRegressor(n_estimators=40, subsample=0.7, init="zero",
                                                               learning_rate=0.3, random_state=0), 2e-6,
                 id="gradient-boosting-zero-start"),
    pytest.param(lambda: sk_ensemble.HistGradientBoostingRegressor(max_iter=80, random_state=0), 2e-6,
                 id="hist-gradient-boosting"),
    pytest.param(lambda: Lasso(alpha=0.02), 1e-6, id="lasso"),
    pytest.param(lambda: ElasticNet(alpha=0.02, l1_ratio=0.3), 1e-6, id="elastic-net"),
    pytest.param(lambda: LassoCV(cv=3), 1e-6, id="lasso-cv"),
    pytest.param(lambda: RidgeCV(alphas=[0.1, 1.0, 10.0]), 1e-6, id="ridge-cv"),
    pytest.param(lambda: ElasticNetCV(cv=3), 1e-6, id="elastic-net-cv"),
    pytest.param(BayesianRidge, 1e-6, id="bayesian-ridge"),
    pytest.param(ARDRegression, 1e-6, id="ard"),
    pytest.param(lambda: HuberRegressor(max_iter=500), 1e-6, id="huber"),
]


@pytest.mark.parametrize("make,rtol", NEW_REGRESSORS)
def test_more_regressors_follow_sklearn_and_the_command(data, tmp_path, qsm_cli, make, rtol):
    X, y, _, _, test, _ = data
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        est = make().fit(X, y)
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)  # the self-check stays within its tolerance
        model = from_sklearn(est, COLUMNS, X, y, name="more")
    rows = test
    if hasattr(est, "tree_") or hasattr(est, "estimators_") or hasattr(est, "_predictors"):
        rows = np.vstack([test, _boundary_rows(_splits(est), test)])
    values, unc = model.predict(rows)
    want = est.predict(rows.astype(np.float64))
    if rtol == 0.0:
        np.testing.assert_array_equal(values, want.astype(np.float32))
    else:
        scale = np.abs(want).max()
        assert np.abs(values - want).max() <= rtol * scale, np.abs(values - want).max() / scale
    assert np.all(unc[:60] > 0)
    _assert_cli_continuous(qsm_cli, model, rows, tmp_path)


@pytest.mark.parametrize("forest", [sk_ensemble.RandomForestClassifier, sk_ensemble.ExtraTreesClassifier])
def test_forest_classifiers_vote_like_their_trees(data, tmp_path, qsm_cli, forest):
    X, _, _, three, test, _ = data
    rf = forest(n_estimators=15, max_depth=5, random_state=0).fit(X, three)
    model = from_sklearn(rf, COLUMNS, X, three)
    rows = np.vstack([test, _boundary_rows(_splits(rf), test, 10)])
    _, scores = model.predict(rows)
    votes = np.array([t.predict(rows).astype(int) for t in rf.estimators_])
    shares = np.stack([(votes == c).mean(axis=0) for c in range(3)], axis=1).astype(np.float32)
    np.testing.assert_array_equal(scores, shares)
    _assert_cli_categorical(qsm_cli, model, rows, tmp_path)


SCALERS = [StandardScaler, MinMaxScaler, RobustScaler, MaxAbsScaler]


@pytest.mark.parametrize("scaler", SCALERS, ids=[s.__name__ for s in SCALERS])
@pytest.mark.parametrize("make", [
    lambda: DecisionTreeRegressor(max_depth=8, random_state=0),
    lambda: sk_ensemble.HistGradientBoostingRegressor(max_iter=20, random_state=0),
], ids=["decision-tree", "hist-boosting"])
def test_scaled_trees_route_float32_rows_as_sklearn(data, scaler, make):
    """Thresholds in original units: rows on and beside every stored threshold
    go where the pipeline sends them. The first column holds values near 0
    between two far outliers, so many float32 inputs share one float32 scaled
    value and the trees' float32 comparison decides."""
    X, y, _, _, test, _ = data
    shifted = X * [1e-3, 10, 0.1, 100] + [0, 5, -2, 50]
    shifted[:2, 0] = [-1000.0, 1000.0]
    rows = (test * np.float32([1e-3, 10, 0.1, 100]) + np.float32([0, 5, -2, 50])).astype(np.float32)
    pipe = make_pipeline(scaler(), make()).fit(shifted, y)
    model = from_sklearn(pipe, COLUMNS, shifted, y)
    assert "folded into the model" in model.description
    # The stored thresholds: every split node of every tree, mapped as the exporter maps them.
    trees = [{"children_left": np.zeros(len(f), dtype=np.int64), "feature": f, "threshold": t}
             for f, t in _splits(pipe)]
    _fold_trees(trees, pipe.steps[:-1], 4, as_float32=not hasattr(pipe[-1], "_predictors"))
    edge = _boundary_rows([(t["feature"], t["threshold"]) for t in trees], rows, 200)
    all_rows = np.vstack([rows, edge])
    values, _ = model.predict(all_rows)
    want = pipe.predict(all_rows.astype(np.float64))
    if isinstance(pipe[-1], DecisionTreeRegressor):
        np.testing.assert_array_equal(values, want.astype(np.float32))
    else:
        np.testing.assert_allclose(values, want, rtol=0, atol=2e-6 * np.abs(want).max())


@pytest.mark.parametrize("make,target", [
    (lambda: Ridge(alpha=1.0), "y"),
    (lambda: Lasso(alpha=0.01), "y"),
    (lambda: PLSRegression(2), "y"),
    (lambda: GaussianProcessRegressor(ConstantKernel() * RBF([1.0] * 4) + WhiteKernel(0.1, (0.05, 1.0)),
                                      normalize_y=True, random_state=0), "y"),
    (lambda: GaussianProcessClassifier(ConstantKernel() * RBF([1.0] * 4), random_state=0), "labels"),
    (lambda: sk_ensemble.RandomForestRegressor(n_estimators=10, random_state=0), "y"),
    (lambda: sk_ensemble.GradientBoostingRegressor(n_estimators=30, random_state=0), "y"),
    (lambda: sk_ensemble.RandomForestClassifier(n_estimators=10, random_state=0), "three"),
    (lambda: DecisionTreeClassifier(max_depth=5, random_state=0), "labels"),
], ids=["ridge", "lasso", "pls", "gp", "gpc", "forest", "boosting", "forest-classes", "tree-classes"])
def test_standard_scaler_pipelines_of_every_family(data, tmp_path, qsm_cli, make, target):
    X, y, labels, three, test, _ = data
    shifted = X * [1, 10, 0.1, 100] + [0, 5, -2, 50]
    rows = (test * np.float32([1, 10, 0.1, 100]) + np.float32([0, 5, -2, 50])).astype(np.float32)
    observed = {"y": y, "labels": labels, "three": three}[target]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        pipe = make_pipeline(StandardScaler(), make()).fit(shifted, observed)
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        model = from_sklearn(pipe, COLUMNS, shifted, observed)
    if model.kind == "continuous":
        values, _ = model.predict(rows)
        if isinstance(pipe[-1], GaussianProcessRegressor):
            mean, std = pipe.predict(rows.astype(np.float64), return_std=True)
            np.testing.assert_allclose(values, mean, rtol=0, atol=1e-4 * np.std(mean))
            np.testing.assert_allclose(model.predict(rows)[1], std, rtol=1e-4)
        else:
            want = np.ravel(pipe.predict(rows.astype(np.float64)))
            np.testing.assert_allclose(values, want, rtol=0, atol=1e-5 * np.abs(want).max())
        _assert_cli_continuous(qsm_cli, model, rows, tmp_path)
    else:
        cats, scores = model.predict(rows)
        if isinstance(pipe[-1], GaussianProcessClassifier):
            assert np.abs(scores - pipe.predict_proba(rows.astype(np.float64))).max() < 0.018
            np.testing.assert_array_equal(np.array(model.categories)[cats], pipe.predict(rows.astype(np.float64)))
        elif isinstance(pipe[-1], DecisionTreeClassifier):
            np.testing.assert_array_equal(np.array(model.categories)[cats], pipe.predict(rows.astype(np.float64)))
        else:
            scaled = pipe[:-1].transform(rows.astype(np.float64))
            votes = np.array([t.predict(scaled).astype(int) for t in pipe[-1].estimators_])
            shares = np.stack([(votes == c).mean(axis=0) for c in range(3)], axis=1).astype(np.float32)
            np.testing.assert_array_equal(scores, shares)
        _assert_cli_categorical(qsm_cli, model, rows, tmp_path)


def test_cards_carry_quality_and_importances(data, tmp_path, qsm_cli):
    X, y, labels, _, _, _ = data
    held_out, y_all, labels_all = data[5]
    rf = sk_ensemble.RandomForestRegressor(n_estimators=20, oob_score=True, random_state=0).fit(X, y)
    model = from_sklearn(rf, COLUMNS, X, y, validation=(held_out[:20], y_all[:20]),
                         test=(held_out[20:], y_all[20:]))
    text = model.describe()
    for what, rows, observed in (("Training", X, y), ("Validation", held_out[:20], y_all[:20]),
                                 ("Test", held_out[20:], y_all[20:])):
        values = model.predict(rows)[0].astype(np.float64)
        rmse = np.sqrt(np.mean((values - observed) ** 2))
        rsq = np.corrcoef(values, observed)[0, 1] ** 2
        assert "%s set RMSE: %s  Rsq: %s" % (what, _g(rmse), _g(rsq)) in text, text
        assert abs(rmse - np.sqrt(np.mean((rf.predict(rows) - observed) ** 2))) < 1e-5
    top = COLUMNS[int(np.argmax(rf.feature_importances_))]
    assert "Importances (feature_importances_), largest first: %s %.3g" % (top, rf.feature_importances_.max()) \
        in model.description

    tree = DecisionTreeClassifier(max_depth=3, random_state=0).fit(X, labels)
    forest = sk_ensemble.RandomForestClassifier(n_estimators=10, random_state=0).fit(X, labels)
    for est in (tree, forest):
        cat = from_sklearn(est, COLUMNS, X, labels, test=(held_out, labels_all))
        text = cat.describe()
        for what, rows, observed in (("Training", X, labels), ("Test", held_out, labels_all)):
            predicted = np.array(cat.categories)[cat.predict(rows)[0]]
            kappa, accuracy = cohen_kappa_score(observed, predicted), accuracy_score(observed, predicted)
            assert "%s set Kappa: %s  Accuracy: %s" % (what, _g(kappa), _g(accuracy)) in text, text
            # Element (i, j): predicted i, observed j.
            matrix = confusion_matrix(observed, predicted, labels=cat.categories).T
            block = text.split("%s confusion matrix:\n" % what)[1].split("\n\n")[0]
            assert block == "\n".join("".join(" %d" % v for v in row) for row in matrix), block
        assert "Validation set Kappa: 0  Accuracy: 0" in text
    # The forest classifier's card keeps the importances in its own field too.
    assert "%.3g" % forest.feature_importances_[0] in cat.description
    path = tmp_path / "forest.qsm"
    model.save(str(path))
    info = subprocess.run([qsm_cli, "info", str(path)], capture_output=True, text=True, timeout=60)
    assert "Quality: Training set (120 rows): RMSE" in info.stdout and "Importances" in info.stdout
    with pytest.raises(ValueError, match="validation and test statistics need y_train"):
        from_sklearn(rf, COLUMNS, X, uncertainty95=1.0, test=(held_out, y_all))
    with pytest.raises(ValueError, match="test X: expected rows of 4 columns"):
        from_sklearn(rf, COLUMNS, X, y, test=(held_out[:, :3], y_all))
    with pytest.raises(ValueError, match=r"Test: observed categories 'other'"):
        from_sklearn(tree, COLUMNS, X, labels, test=(held_out[:2], ["active", "other"]))


def _g(v):
    """A float32 as the model's text report prints it."""
    return "%g" % np.float32(v)

