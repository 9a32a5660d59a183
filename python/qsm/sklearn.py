"""Model files from fitted scikit-learn estimators.

    model = qsm.from_sklearn(forest, columns, X_train, y_train, name="Solubility RF",
                             test=(X_test, y_test))
    model.save("Solubility.qsm")

`from_sklearn` reads the fitted estimator's arrays, checks that every part of
it can be expressed by one of the library's model classes, and only then
builds the model in memory; nothing is written until the caller saves it. An
estimator, kernel or setting that cannot be expressed raises ValueError naming
it, and no model is built.

What each estimator becomes, and how closely the model follows scikit-learn:

RandomForestRegressor, ExtraTreesRegressor -> random forest regression model.
    Each split "x <= t" (t a double, x the float32 value scikit-learn compares)
    becomes the threshold float32 just at or below t, so every float32 input is
    routed down the same branches as in scikit-learn (a NaN value, which
    scikit-learn refuses, goes down the "<=" branch). The leaf values are
    stored as float32 and summed in float32, so the value differs from
    scikit-learn's double mean by float rounding only (relative ~1e-6).

DecisionTreeRegressor, ExtraTreeRegressor -> random forest regression model of one tree.
    Same routing; the value is the leaf's float32, exactly scikit-learn's
    prediction rounded to float32 on every float32 row.

GradientBoostingRegressor (loss="squared_error", constant or zero init),
HistGradientBoostingRegressor (loss="squared_error") -> random forest regression model.
    scikit-learn predicts init + learning_rate * (sum of the trees' leaves)
    (the histogram trees carry the rate in their leaves); the forest averages
    its N trees, so each leaf is stored as N * learning_rate * leaf + init.
    Routing as above (histogram trees compare doubles: the same rounding keeps
    float32 inputs on their branches). The float32 sum follows scikit-learn's
    double sum to about 1e-6 of the largest value (1.4e-6 measured with 300
    trees). Refused by name: other losses, an init estimator, categorical
    splits, and a histogram tree that learned to send missing values to the
    ">" side (the model sends a missing value to the "<=" side; where a column
    had no missing values in training, scikit-learn sends them to the larger
    child, and the model to the "<=" one).

RandomForestClassifier, ExtraTreesClassifier -> random forest classification model.
    Each leaf votes for its majority class (scikit-learn's own choice for a
    single tree: the first class of largest weight); the model predicts the
    class most trees vote for and scores each class by its share of the votes.
    scikit-learn instead averages the leaves' class fractions (soft voting), so
    the two can disagree where the trees' leaves are impure: the model's class
    is exactly the majority of the individual trees' predictions wherever that
    majority is not tied (ties go to the class that first reached the top count).

DecisionTreeClassifier -> decision tree classifier model, tree mode.
    Same routing as the forests; the leaf scores are the leaf's class fractions
    (predict_proba), the class is their first maximum. With X_train the model
    flattens the scores of rows outside the 95% Hotelling region (its own rule);
    without X_train it is given a domain that holds every finite row, so its
    scores equal predict_proba everywhere.

GaussianProcessRegressor -> Gaussian process regression model.
    Kernel: c * RBF(l) [+ c0] [+ WhiteKernel(w)], RBF isotropic or with one
    length scale per column (sums and products of constants are folded).
    `alpha` and w enter the training covariance K = k(X, X) + (alpha + w) I,
    whose inverse the model stores (w is also kept as theta3, which takes no
    part in predictions); normalize_y becomes the model's scale
    factor (10 * std) and shift (mean). scikit-learn's predicted std is
    sqrt(c + c0 + w - k K^-1 k) -- the WhiteKernel's level counts as noise of
    the new observation, `alpha` does not. The model's variance is
    theta1 + theta2 - k M k with theta1 = c, theta2 its kernel constant; to
    carry w it gets theta2 = c0 + w and one extra training row far outside the
    data (its kernel value is exactly theta2), with M and the targets
    transformed so that the mean and k M k are unchanged: the std then matches
    scikit-learn's. Accuracy: the model rounds kernel values to float32, so
    the mean and std follow scikit-learn to ~1e-6 relative times the
    conditioning of K; with a tiny noise (alpha near scikit-learn's default
    1e-10 and no WhiteKernel) K^-1 is huge and the float32 rounding shows.

GaussianProcessClassifier (two classes, Laplace) -> Gaussian process classification model.
    Latent mean f = k . (y - pi) and variance v = c + c0 (+ w) - k A k with
    A = W^1/2 B^-1 W^1/2, B = I + W^1/2 K W^1/2, exactly scikit-learn's: the
    model stores invH = I, d = y - pi and lambda = A / 2 (its variance form is
    theta1 + theta2 - 2 k invH lambda k); a WhiteKernel is carried as above.
    The model turns (f, v) into a probability with 1 / (1 + exp(-kappa f)),
    kappa = (1 + pi v / 8)^-1/2, where scikit-learn integrates the logistic
    against N(f, v) with a five-term erf expansion; the two probabilities
    differ by less than 0.018 (the largest gap on a grid of f in [-30, 30] and
    v in [1e-4, 1e3]; it grows with v), and both are 0.5 exactly at f = 0, so
    the predicted class is the same.

PLSRegression (one target) and linear regressors -> PLS model.
    Any scikit-learn regressor with coef_ and intercept_ whose predict is that
    linear function: LinearRegression, Ridge, Lasso, ElasticNet, RidgeCV,
    LassoCV, ElasticNetCV, BayesianRidge, ARDRegression, HuberRegressor and
    others; a model whose predict is not linear in the inputs (a link
    function, as PoissonRegressor's) is refused.
    Coefficients and free term in the original units of the inputs (the PLS
    centring and scaling are folded in); the PLS model's second coefficient
    column keeps the coefficients on the scaled inputs. Float32 sums: the
    value follows scikit-learn to float rounding.

Pipelines of per-column scalers (StandardScaler, MinMaxScaler, RobustScaler,
MaxAbsScaler, in any number) in front of any of these are folded into the
model, which then takes the original inputs. Linear models get coefficients
and free term in original units (their coefficients on the scaled inputs
become the second coefficient set); Gaussian processes get length scales
multiplied by the scale and training rows in original units (centring does not
change RBF distances); trees get each threshold mapped back to the largest
float32 input whose scaled value goes left, found with the pipeline's own
transform, so every float32 row routes as scikit-learn routes its scaled value.
Other steps are refused by name.

X_train (the training rows, in `columns` order) gives the Hotelling data and
the 95% / 99% coefficients, built by the library's own Hotelling builder, for
the models that test their domain (PLS, forest regression, decision tree; the
forest classifier stores them). `uncertainty95` / `uncertainty99` are the
uncertainties the continuous models report inside the 95% and 99% regions
(outside both the models report 3.40282e38). Without X_train, PLS and forest
regression models report `uncertainty99` for every row. With y_train the
uncertainties are estimated from held-out residuals (see from_sklearn), and
the quality statistics are filled; the exporter's own notes (where the numbers
came from, the statistics, feature_importances_, the self-check) end the
model's description text. A random forest classifier also keeps
feature_importances_ in its importance field.
"""

from __future__ import annotations

import warnings
from typing import Any, Dict, List, Optional, Sequence

import numpy as np

__all__ = ["from_sklearn"]


def _unsupported(what: str) -> ValueError:
    return ValueError("cannot export to a model: %s" % what)


def _fitted(est, attribute: str):
    if not hasattr(est, attribute):
        raise _unsupported("%s is not fitted" % type(est).__name__)
    return getattr(est, attribute)


_SCALERS = ("StandardScaler", "MinMaxScaler", "RobustScaler", "MaxAbsScaler")


def _split_pipeline(estimator):
    """(scaling steps, final estimator) of a Pipeline; ([], estimator) otherwise.

    Steps that do nothing are dropped, nested pipelines flattened; any step
    other than a per-column scaler is refused by name.
    """
    try:
        from sklearn.pipeline import Pipeline
    except ImportError:  # pragma: no cover - scikit-learn is what we export from
        return [], estimator
    if not isinstance(estimator, Pipeline):
        return [], estimator
    steps = []
    for name, step in estimator.steps[:-1]:
        if step is None or step == "passthrough":
            continue
        if isinstance(step, Pipeline):
            inner, final = _split_pipeline(step)
            steps += inner + [(name, final)]
            continue
        steps.append((name, step))
    for name, step in steps:
        if type(step).__name__ not in _SCALERS or type(step).__module__.split(".")[0] != "sklearn":
            raise _unsupported("pipeline step %r (%s) is not supported; the steps before the estimator can be "
                               "per-column scalers (%s)" % (name, type(step).__name__, ", ".join(_SCALERS)))
        if getattr(step, "clip", False):
            raise _unsupported("pipeline step %r (MinMaxScaler with clip=True) is not an affine map" % name)
    inner, final = _split_pipeline(estimator.steps[-1][1])
    return steps + inner, final


def _scaler_map(name: str, step, d: int):
    """(shift, scale) of one fitted scaler: it maps x to (x - shift) / scale."""
    kind = type(step).__name__
    zero, one = np.zeros(d), np.ones(d)

    def attr(a):
        return np.asarray(_fitted(step, a), dtype=np.float64).ravel()

    if kind == "StandardScaler":
        shift = attr("mean_") if step.with_mean else zero
        scale = attr("scale_") if step.with_std else one
    elif kind == "RobustScaler":
        shift = attr("center_") if step.with_centering else zero
        scale = attr("scale_") if step.with_scaling else one
    elif kind == "MinMaxScaler":  # x * scale_ + min_
        factor = attr("scale_")
        shift, scale = -attr("min_") / factor, 1.0 / factor
    else:  # MaxAbsScaler
        shift, scale = zero, attr("scale_")
    if shift.size != d or scale.size != d:
        raise _unsupported("pipeline step %r (%s) scales %d columns, the model has %d" % (name, kind, scale.size, d))
    if not (np.all(np.isfinite(scale)) and np.all(scale > 0) and np.all(np.isfinite(shift))):
        raise _unsupported("pipeline step %r (%s) has a scale that is not positive and finite" % (name, kind))
    return shift, scale


def _affine(steps, d: int):
    """(shift, scale) of the scaling steps together: z = (x - shift) / scale."""
    shift, scale = np.zeros(d), np.ones(d)
    for name, step in steps:
        s, c = _scaler_map(name, step, d)
        # ((x - shift) / scale - s) / c = (x - (shift + s * scale)) / (scale * c)
        shift, scale = shift + s * scale, scale * c
    return shift, scale


def _ordered(x32: np.ndarray) -> np.ndarray:
    """float32 values as integers in the same order (NaN excluded)."""
    u = x32.astype(np.float32).view(np.uint32).astype(np.int64)
    return np.where(u & 0x80000000, 0xFFFFFFFF - u, u | 0x80000000)


def _unordered(key: np.ndarray) -> np.ndarray:
    key = np.asarray(key, dtype=np.int64)
    u = np.where(key & 0x80000000, key & 0x7FFFFFFF, 0xFFFFFFFF - key)
    return u.astype(np.uint32).view(np.float32)


def _thresholds_before_scaling(steps, d: int, feature: np.ndarray, threshold: np.ndarray, as_float32: bool):
    """Split thresholds in the units of the original inputs.

    For each split "z[f] <= t" on scaled values, the largest float32 x whose
    scaled value goes left, found by bisection over the float32 values with
    the pipeline's own transform: every float32 input then goes the same way
    as scikit-learn sends its scaled value (`as_float32`: the trees compare
    the scaled value rounded to float32, as scikit-learn's forests do). The
    scalers are increasing per column, so the left-going inputs are exactly
    those up to that float32.
    """
    from sklearn.pipeline import Pipeline

    transform = Pipeline([(name, step) for name, step in steps]).transform
    m = feature.size
    lo = np.full(m, _ordered(np.array([-np.inf], np.float32))[0])  # -inf scales to -inf: it goes left
    hi = np.full(m, _ordered(np.array([np.inf], np.float32))[0] + 1)  # past every float32
    rows = np.arange(m)
    chunk = max(1, (1 << 20) // max(d, 1))

    def goes_left(keys):
        out = np.empty(m, dtype=bool)
        for start in range(0, m, chunk):
            part = slice(start, min(m, start + chunk))
            X = np.zeros((part.stop - part.start, d))
            X[rows[part] - start, feature[part]] = _unordered(keys[part]).astype(np.float64)
            # Inputs near the float32 limits may scale beyond them: they become infinite, as in the trees.
            with warnings.catch_warnings(), np.errstate(over="ignore", invalid="ignore"):
                warnings.simplefilter("ignore", UserWarning)
                z = transform(X)[rows[part] - start, feature[part]]
                if as_float32:
                    z = z.astype(np.float32).astype(np.float64)
            out[part] = z <= threshold[part]
        return out

    for _ in range(34):  # the ordered keys span 2^32 values
        mid = (lo + hi) // 2
        moving = hi - lo > 1
        if not moving.any():
            break
        left = goes_left(np.where(moving, mid, lo))
        lo = np.where(moving & left, mid, lo)
        hi = np.where(moving & ~left, mid, hi)
    return _unordered(lo).astype(np.float64)


def _fold_trees(trees, steps, d: int, as_float32: bool = True) -> None:
    """Maps the split thresholds of node arrays back through the scaling steps."""
    if not steps:
        return
    splits = [np.nonzero(t["children_left"] >= 0)[0] for t in trees]
    feature = np.concatenate([t["feature"][i] for t, i in zip(trees, splits)])
    threshold = np.concatenate([t["threshold"][i] for t, i in zip(trees, splits)])
    mapped = _thresholds_before_scaling(steps, d, feature, threshold, as_float32)
    at = 0
    for t, i in zip(trees, splits):
        t["threshold"] = t["threshold"].copy()
        t["threshold"][i] = mapped[at:at + i.size]
        at += i.size


def _columns(est, columns) -> List[str]:
    n = getattr(est, "n_features_in_", None)
    if columns is None:
        names = getattr(est, "feature_names_in_", None)
        if names is None:
            raise ValueError("columns: give one name per input column (%s has no feature names)"
                             % type(est).__name__)
        columns = list(names)
    columns = [str(c) for c in columns]
    if n is not None and len(columns) != n:
        raise ValueError("columns: %d names for an estimator of %d input columns" % (len(columns), n))
    if len(set(columns)) != len(columns):
        dup = sorted({c for c in columns if columns.count(c) > 1})
        raise ValueError("columns: repeated names %s" % ", ".join(dup))
    fitted = getattr(est, "feature_names_in_", None)
    if fitted is not None:
        # The estimator knows the names it was fitted on: other names, or the
        # same ones in another order, would feed its columns the wrong values.
        fitted = [str(c) for c in fitted]
        if columns != fitted:
            if sorted(columns) == sorted(fitted):
                raise ValueError("columns: %s reorders the estimator's fitted columns %s; give them in the "
                                 "fitted order" % (columns, fitted))
            other = [c for c in columns if c not in fitted]
            raise ValueError("columns: %s are not among the estimator's fitted columns %s"
                             % (", ".join(map(repr, other)), fitted))
    return columns


def _training_rows(X_train, columns: List[str], what: str = "X_train") -> Optional[np.ndarray]:
    if X_train is None:
        return None
    if hasattr(X_train, "columns"):  # a DataFrame: take the model's columns by name
        missing = [c for c in columns if c not in X_train.columns]
        if missing:
            raise KeyError("%s has no column %s" % (what, ", ".join(map(repr, missing))))
        X_train = X_train[columns].to_numpy()
    X = np.asarray(X_train, dtype=np.float64)
    if X.ndim != 2 or X.shape[1] != len(columns):
        raise ValueError("%s: expected rows of %d columns, got shape %s" % (what, len(columns), X.shape))
    bad = ~np.isfinite(X)
    if bad.any():
        rows = np.unique(np.nonzero(bad)[0])
        shown = ", ".join(str(r) for r in rows[:10]) + (" ..." if len(rows) > 10 else "")
        raise ValueError("%s: %d rows hold NaN or infinite values (rows %s)" % (what, len(rows), shown))
    if X.shape[0] < 2:
        raise ValueError("%s: at least two rows are needed" % what)
    return X


def _assemble(qsm, kind, fields):
    # The same assembly as qsm.build's functions, from the arrays gathered above.
    return qsm.Model(qsm._core.build(kind, fields))


def _qsm():
    import qsm  # the compiled core; imported late so this module loads on its own

    return qsm


# ---------------------------------------------------------------- trees


def _tree_arrays(tree) -> Dict[str, np.ndarray]:
    return {
        "children_left": np.asarray(tree.children_left, dtype=np.int64),
        "children_right": np.asarray(tree.children_right, dtype=np.int64),
        "feature": np.asarray(tree.feature, dtype=np.int64),
        "threshold": np.asarray(tree.threshold, dtype=np.float64),
    }


def _single_output(est, tree_):
    if tree_.n_outputs != 1:
        raise _unsupported("%s with %d outputs (only one target is supported)" % (type(est).__name__,
                                                                                 tree_.n_outputs))


def _forest_regression(est) -> Dict[str, Any]:
    trees = []
    # A single tree is a forest of one: its mean is its leaf value.
    members = [est] if hasattr(est, "tree_") else _fitted(est, "estimators_")
    for sub in members:
        t = sub.tree_
        _single_output(est, t)
        arrays = _tree_arrays(t)
        arrays["value"] = np.asarray(t.value[:, 0, 0], dtype=np.float32)
        trees.append(arrays)
    return {"trees": trees}


def _boosting_leaves(trees, leaf_values, init: float) -> None:
    """Leaves of boosted trees for a forest that averages its trees.

    The estimator predicts init + sum of the trees' (already shrunk) leaf
    values; with N trees each leaf becomes N * leaf + init, so the forest's
    mean is that same sum. Each scaled leaf is rounded to float32 once and
    the model sums in float32, so the result follows scikit-learn's double sum
    to float rounding of terms about N times the leaves.
    """
    n = len(trees)
    for arrays, values in zip(trees, leaf_values):
        arrays["value"] = (n * np.asarray(values, dtype=np.float64) + init).astype(np.float32)


def _gradient_boosting(est) -> Dict[str, Any]:
    loss = getattr(est, "loss", "squared_error")
    if loss not in ("squared_error", "ls"):
        raise _unsupported("GradientBoostingRegressor with loss=%r (only squared_error is supported)" % loss)
    init = _fitted(est, "init_")
    if isinstance(init, str) and init == "zero":
        start = 0.0
    elif type(init).__name__ == "DummyRegressor":
        start = float(np.ravel(init.constant_)[0])
    else:
        raise _unsupported("GradientBoostingRegressor with the init estimator %s (only a constant start is "
                           "supported)" % type(init).__name__)
    trees, leaves = [], []
    rate = float(est.learning_rate)
    for sub in np.asarray(_fitted(est, "estimators_")).ravel():
        t = sub.tree_
        _single_output(est, t)
        trees.append(_tree_arrays(t))
        leaves.append(rate * np.asarray(t.value[:, 0, 0], dtype=np.float64))
    if not trees:
        raise _unsupported("GradientBoostingRegressor without trees")
    _boosting_leaves(trees, leaves, start)
    return {"trees": trees}


def _hist_gradient_boosting(est) -> Dict[str, Any]:
    loss = getattr(est, "loss", "squared_error")
    if loss not in ("squared_error", "least_squares"):
        raise _unsupported("HistGradientBoostingRegressor with loss=%r (only squared_error is supported)" % loss)
    predictors = _fitted(est, "_predictors")
    categorical = getattr(est, "is_categorical_", None)
    if categorical is not None and np.any(categorical):
        raise _unsupported("HistGradientBoostingRegressor with categorical features (columns %s): the model's "
                           "trees split on thresholds only" % list(np.nonzero(categorical)[0]))
    nodes_of = [stage[0].nodes for stage in predictors]
    if not nodes_of:
        raise _unsupported("HistGradientBoostingRegressor without trees")
    # Where a feature had no missing values in training, scikit-learn sends a
    # missing value to the larger child; a split that deviates from that rule
    # was learned from missing values, and a learned "missing goes right"
    # cannot be expressed: the model sends a missing value to the "<=" side.
    learned = set()
    for nodes in nodes_of:
        split = np.nonzero(nodes["is_leaf"] == 0)[0]
        larger_left = nodes["count"][nodes["left"][split]] > nodes["count"][nodes["right"][split]]
        learned.update(nodes["feature_idx"][split][nodes["missing_go_to_left"][split].astype(bool) != larger_left])
    trees, leaves = [], []
    for k, nodes in enumerate(nodes_of):
        leaf = nodes["is_leaf"].astype(bool)
        if np.any(nodes["is_categorical"][~leaf]):
            raise _unsupported("HistGradientBoostingRegressor tree %d has a categorical split" % k)
        right_missing = ~leaf & (nodes["missing_go_to_left"] == 0)
        bad = [f for f in np.unique(nodes["feature_idx"][right_missing]) if f in learned]
        if bad:
            raise _unsupported("HistGradientBoostingRegressor tree %d sends missing values of column %d to the "
                               "\">\" side, as learned from missing values in training; the model sends them to "
                               "the \"<=\" side" % (k, bad[0]))
        trees.append({
            "children_left": np.where(leaf, -1, nodes["left"]).astype(np.int64),
            "children_right": np.where(leaf, -1, nodes["right"]).astype(np.int64),
            "feature": np.where(leaf, -2, nodes["feature_idx"]).astype(np.int64),
            "threshold": np.where(leaf, -2.0, nodes["num_threshold"]).astype(np.float64),
        })
        leaves.append(np.asarray(nodes["value"], dtype=np.float64))
    _boosting_leaves(trees, leaves, float(np.ravel(est._baseline_prediction)[0]))
    return {"trees": trees}


def _leaf_votes(value: np.ndarray) -> np.ndarray:
    # The first class of largest weight, as a single tree's predict takes it.
    return np.argmax(value[:, 0, :], axis=1).astype(np.int64)


def _forest_classification(est) -> Dict[str, Any]:
    if getattr(est, "n_outputs_", 1) != 1:
        raise _unsupported("%s with %d outputs (only one target is supported)" % (type(est).__name__,
                                                                                 est.n_outputs_))
    trees = []
    for sub in _fitted(est, "estimators_"):
        t = sub.tree_
        _single_output(est, t)
        arrays = _tree_arrays(t)
        arrays["value"] = _leaf_votes(t.value)
        trees.append(arrays)
    fields = {"trees": trees, "categories": [str(c) for c in est.classes_]}
    importances = getattr(est, "feature_importances_", None)
    if importances is not None:
        fields["importances"] = np.asarray(importances, dtype=np.float32)
    return fields


def _decision_tree(est) -> Dict[str, Any]:
    t = _fitted(est, "tree_")
    _single_output(est, t)
    arrays = _tree_arrays(t)
    value = np.asarray(t.value[:, 0, :], dtype=np.float64)
    totals = value.sum(axis=1, keepdims=True)
    totals[totals == 0] = 1.0
    arrays["scores"] = (value / totals).astype(np.float32)
    arrays["result"] = np.argmax(value, axis=1).astype(np.int64)
    return {"tree": arrays, "categories": [str(c) for c in est.classes_]}


def _everywhere(d: int) -> Dict[str, Any]:
    """Hotelling data that holds every finite row: one component of zero loadings.

    T² of any finite row is then 0, below the positive limit; rows with NaN or
    infinite values stay outside.
    """
    return {
        "eigenvalues": np.ones(d),
        "means": np.zeros(d),
        "loadings": np.zeros((d, d)),
        "sample_count": 2,
        "component_count": 1,
        "coeff95": 1.0,
        "coeff99": 1.0,
    }


# ---------------------------------------------------------------- linear


def _linear(est, d: int) -> Dict[str, Any]:
    from sklearn.cross_decomposition import PLSRegression

    if isinstance(est, PLSRegression):
        _fitted(est, "x_weights_")
        # The coefficients on the centred, scaled inputs; their attribute and
        # orientation changed between releases, one target makes either a vector.
        scaled = getattr(est, "_coef_", None)
        if scaled is None:
            scaled = est.coef_
        scaled = np.asarray(scaled, dtype=np.float64)
        if scaled.size != d:
            raise _unsupported("PLSRegression with %d targets (only one is supported)" % (scaled.size // d))
        scaled = scaled.ravel()
        intercept = getattr(est, "intercept_", None)
        if intercept is None:
            intercept = est._y_mean
        intercept = np.asarray(intercept, dtype=np.float64).ravel()
        x_mean = np.asarray(est._x_mean, dtype=np.float64)
        x_std = np.asarray(est._x_std, dtype=np.float64)
        coef = scaled / x_std
        free = float(intercept[0] - np.dot(coef, x_mean))
        return {"coefficients": coef, "raw_coefficients": scaled, "free_term": free,
                "components": int(est.n_components)}
    coef = np.asarray(_fitted(est, "coef_"), dtype=np.float64)
    if coef.ndim == 2 and coef.shape[0] != 1:
        raise _unsupported("%s with %d targets (only one is supported)" % (type(est).__name__, coef.shape[0]))
    coef = coef.ravel()
    intercept = np.asarray(est.intercept_, dtype=np.float64).ravel()
    return {"coefficients": coef, "free_term": float(intercept[0]) if intercept.size else 0.0}


def _fold_linear(fields, shift: np.ndarray, scale: np.ndarray) -> None:
    """Coefficients on scaled inputs z = (x - shift) / scale in the original units;
    the ones on the scaled inputs stay as the model's second coefficient set."""
    w = fields["coefficients"]
    fields.setdefault("raw_coefficients", w)
    fields["coefficients"] = w / scale
    fields["free_term"] = float(fields["free_term"] - np.dot(w / scale, shift))


def _check_linear(estimator, est, fields, d: int) -> None:
    """The coefficients reproduce the estimator's predictions on probe rows.

    This guards against attribute conventions that differ between
    scikit-learn releases, and refuses an estimator whose predict is not the
    linear function its coef_ and intercept_ suggest (a link function, a
    clipped output).
    """
    rng = np.random.default_rng(0)
    probe = np.vstack([np.zeros(d), np.eye(d), rng.normal(size=(4, d)), 100.0 * rng.normal(size=(2, d))])
    with warnings.catch_warnings():  # probe rows carry no feature names
        warnings.simplefilter("ignore", UserWarning)
        want = np.asarray(estimator.predict(probe), dtype=np.float64).ravel()
    got = probe @ fields["coefficients"] + fields["free_term"]
    size = np.abs(probe) @ np.abs(fields["coefficients"]) + abs(fields["free_term"]) + np.abs(want)
    if not np.all(np.abs(got - want) <= 1e-9 * (1.0 + size)):
        raise _unsupported("%s: its predict is not linear in the inputs with its coef_ and intercept_"
                           % type(est).__name__)


# ---------------------------------------------------------------- Gaussian processes


def _kernel_parts(kernel, d: int):
    """(c, length scales, c0, w) of c * RBF(l) [+ c0] [+ WhiteKernel(w)]."""
    from sklearn.gaussian_process.kernels import RBF, ConstantKernel, Product, Sum, WhiteKernel

    def terms(k):
        if type(k) is Sum:
            return terms(k.k1) + terms(k.k2)
        return [k]

    def factors(k):
        if type(k) is Product:
            return factors(k.k1) + factors(k.k2)
        return [k]

    amplitude, scales, constant, white = None, None, 0.0, 0.0
    for term in terms(kernel):
        # Exact classes: Matern, for one, derives from RBF.
        if type(term) is WhiteKernel:
            white += float(term.noise_level)
            continue
        if type(term) is ConstantKernel:
            constant += float(term.constant_value)
            continue
        c, rbf = 1.0, None
        for f in factors(term):
            if type(f) is ConstantKernel:
                c *= float(f.constant_value)
            elif type(f) is RBF and rbf is None:
                rbf = f
            else:
                raise _unsupported("kernel part %s (supported: ConstantKernel * RBF, optionally "
                                   "+ ConstantKernel and + WhiteKernel)" % f)
        if rbf is None:
            raise _unsupported("kernel term %s holds no RBF" % term)
        if amplitude is not None:
            raise _unsupported("kernel %s has more than one RBF term" % kernel)
        ls = np.atleast_1d(np.asarray(rbf.length_scale, dtype=np.float64))
        if ls.size == 1:
            ls = np.full(d, ls[0])
        if ls.size != d:
            raise _unsupported("RBF with %d length scales for %d input columns" % (ls.size, d))
        amplitude, scales = c, ls
    if amplitude is None:
        raise _unsupported("kernel %s has no RBF term" % kernel)
    return amplitude, scales, constant, white


# Far from any data: its squared distances overflow the model's float sum, so
# the kernel value of this row is exactly the model's constant term.
_FAR = 1e30


def _with_white(X: np.ndarray, constant: float, white: float):
    """Training rows, theta2 and the map P (k_sklearn = P k_model) for a WhiteKernel.

    Without white noise the model's kernel is scikit-learn's and P = I. With it,
    theta2 = c0 + w makes the model's prior variance c + c0 + w, and one extra
    row whose kernel value is theta2 lets P subtract the surplus w from every
    training kernel value: k_sk = k_model[:n] - (w / theta2) * k_model[n].
    """
    n = X.shape[0]
    if white == 0.0:
        return X, constant, None
    theta2 = constant + white
    P = np.hstack([np.eye(n), np.full((n, 1), -white / theta2)])
    return np.vstack([X, np.full((1, X.shape[1]), _FAR)]), theta2, P


def _gp_regression(est, d: int, shift: np.ndarray, scale: np.ndarray) -> Dict[str, Any]:
    from scipy.linalg import cho_solve

    kernel = _fitted(est, "kernel_")
    y = np.asarray(est.y_train_, dtype=np.float64)
    if y.ndim == 2:
        if y.shape[1] != 1:
            raise _unsupported("GaussianProcessRegressor with %d targets (only one is supported)" % y.shape[1])
        y = y[:, 0]
    amplitude, scales, constant, white = _kernel_parts(kernel, d)
    X = np.asarray(est.X_train_, dtype=np.float64)
    if X.ndim != 2:
        raise _unsupported("GaussianProcessRegressor on %d-dimensional inputs" % X.ndim)
    # Scaled inputs z = (x - shift) / scale: (z - z') / l = (x - x') / (scale l).
    X, scales = X * scale + shift, scales * scale
    n = X.shape[0]
    # K^-1 from scikit-learn's own factor of K = k(X, X) + alpha I (white noise included).
    inverse = cho_solve((est.L_, True), np.eye(n))
    inverse = 0.5 * (inverse + inverse.T)
    rows, theta2, P = _with_white(X, constant, white)
    targets = y
    if P is not None:
        inverse = P.T @ inverse @ P
        targets = np.append(y, 0.0)  # P targets = y, so M targets = P^T K^-1 y
    std = float(np.ravel(est._y_train_std)[0])
    mean = float(np.ravel(est._y_train_mean)[0])
    return {
        "theta1": amplitude, "theta2": theta2, "theta3": white, "scales": scales,
        "training": rows, "inverse_covariance": inverse, "y": targets,
        "scale_factor": 10.0 * std, "shift": mean,
    }


def _gp_classification(est, d: int, shift: np.ndarray, scale: np.ndarray) -> Dict[str, Any]:
    from scipy.linalg import cho_solve

    classes = list(_fitted(est, "classes_"))
    if len(classes) != 2:
        raise _unsupported("GaussianProcessClassifier with %d classes (only two are supported)" % len(classes))
    base = est.base_estimator_
    for attribute in ("X_train_", "y_train_", "pi_", "W_sr_", "L_", "kernel_"):
        if not hasattr(base, attribute):
            raise _unsupported("GaussianProcessClassifier without the Laplace fit's %s" % attribute)
    amplitude, scales, constant, white = _kernel_parts(base.kernel_, d)
    X = np.asarray(base.X_train_, dtype=np.float64)
    n = X.shape[0]
    X, scales = X * scale + shift, scales * scale
    w_sr = np.asarray(base.W_sr_, dtype=np.float64)
    # v = c + c0 - |L^-1 W^1/2 k|^2 = c + c0 - k A k, A = W^1/2 (L L^T)^-1 W^1/2.
    A = w_sr[:, None] * cho_solve((base.L_, True), np.eye(n)) * w_sr[None, :]
    A = 0.5 * (A + A.T)
    dvec = np.asarray(base.y_train_, dtype=np.float64) - np.asarray(base.pi_, dtype=np.float64)
    rows, theta2, P = _with_white(X, constant, white)
    m = n
    if P is not None:
        A = P.T @ A @ P
        dvec = P.T @ dvec
        m = n + 1
    return {
        "theta1": amplitude, "theta2": theta2, "theta3": white, "scales": scales,
        "training": rows, "inv_h": np.eye(m), "lambda": 0.5 * A, "d": dvec,
        "categories": [str(c) for c in classes],
    }


# ---------------------------------------------------------------- entry point


# Estimators by exact class (a subclass may predict differently): the kind of
# model each becomes and how its arrays are read.
_ESTIMATORS = {
    "RandomForestRegressor": ("forest_regression", "forest"),
    "ExtraTreesRegressor": ("forest_regression", "forest"),
    "DecisionTreeRegressor": ("forest_regression", "tree"),
    "ExtraTreeRegressor": ("forest_regression", "tree"),
    "GradientBoostingRegressor": ("forest_regression", "boosting"),
    "HistGradientBoostingRegressor": ("forest_regression", "hist_boosting"),
    "RandomForestClassifier": ("forest_classification", "forest"),
    "ExtraTreesClassifier": ("forest_classification", "forest"),
    "DecisionTreeClassifier": ("decision_tree", "tree"),
    "GaussianProcessRegressor": ("gp_regression", "gp"),
    "GaussianProcessClassifier": ("gp_classification", "gp"),
    "PLSRegression": ("pls", "pls"),
}


def _kind(est):
    """(model kind, source) of an estimator."""
    name = type(est).__name__
    try:
        from sklearn.exceptions import NotFittedError
        from sklearn.utils.validation import check_is_fitted

        check_is_fitted(est)
    except NotFittedError:
        raise _unsupported("%s is not fitted" % name) from None
    except TypeError:  # not an estimator at all
        pass
    if type(est).__module__.split(".")[0] == "sklearn":
        if name in _ESTIMATORS:
            return _ESTIMATORS[name]
        from sklearn.base import is_regressor

        # The linear family: anything whose prediction is coef_ . x + intercept_
        # (checked on probe rows once the coefficients are read).
        if is_regressor(est) and hasattr(est, "coef_") and hasattr(est, "intercept_"):
            return "pls", "linear"
    raise _unsupported("estimator %s is not supported (supported: RandomForestRegressor, ExtraTreesRegressor, "
                       "DecisionTreeRegressor, GradientBoostingRegressor, HistGradientBoostingRegressor, "
                       "RandomForestClassifier, ExtraTreesClassifier, DecisionTreeClassifier, "
                       "GaussianProcessRegressor, GaussianProcessClassifier, PLSRegression, and linear regressors "
                       "with coef_ and intercept_ such as LinearRegression, Ridge, Lasso, ElasticNet, their CV "
                       "forms, BayesianRidge, ARDRegression, HuberRegressor; optionally behind per-column scalers "
                       "in a Pipeline)" % name)


def _targets(y_train, X: Optional[np.ndarray], continuous: bool, what: str = "y_train"):
    if y_train is None:
        return None
    if X is None:
        raise ValueError("%s needs the rows it belongs to (X_train)" % what)
    y = np.asarray(y_train)
    if y.ndim == 2 and y.shape[1] == 1:
        y = y[:, 0]
    if y.ndim != 1 or y.shape[0] != X.shape[0]:
        raise ValueError("%s: expected %d values, one per row, got shape %s" % (what, X.shape[0], y.shape))
    if continuous:
        y = y.astype(np.float64)
        bad = np.nonzero(~np.isfinite(y))[0]
        if bad.size:
            raise ValueError("%s: value %d is %s" % (what, bad[0], y[bad[0]]))
    return y


def _estimator_rows(estimator, X: np.ndarray, names: List[str]):
    """X as the estimator was fitted: a DataFrame when it knows its column names."""
    if getattr(estimator, "feature_names_in_", None) is not None:
        import pandas as pd

        return pd.DataFrame(X, columns=names)
    return X


def _left_out(est, n: int) -> np.ndarray:
    """Rows some tree of a bootstrapped forest did not draw (all rows when the
    draws cannot be recovered)."""
    try:
        from sklearn.ensemble._forest import _generate_unsampled_indices, _get_n_samples_bootstrap
    except ImportError:  # pragma: no cover - a release that moved scikit-learn's own helpers
        return np.ones(n, dtype=bool)
    drawn = _get_n_samples_bootstrap(n, est.max_samples)
    left_out = np.zeros(n, dtype=bool)
    for tree in est.estimators_:
        left_out[_generate_unsampled_indices(tree.random_state, n, drawn)] = True
    return left_out


def _uncertainty_estimates(estimator, est, X: np.ndarray, y: np.ndarray, names: List[str], cv):
    """Held-out absolute residuals of the training rows and where they came from.

    A forest fitted with oob_score already holds a prediction for every row
    from the trees that did not see it; anything else is refitted on folds
    (scikit-learn's cross_val_predict with `cv`) and each row predicted by the
    fit that left it out.
    """
    oob = getattr(est, "oob_prediction_", None)
    if oob is not None:
        oob = np.asarray(oob, dtype=np.float64).ravel()
        if oob.shape[0] == y.shape[0]:
            # A row every tree drew has no out-of-bag prediction (scikit-learn
            # leaves 0 there); it tells nothing about the error.
            left_out = _left_out(est, y.shape[0])
            if left_out.any():
                return np.abs(y - oob)[left_out], "out-of-bag residuals of the %d training rows (of %d) some " \
                    "tree left out" % (int(left_out.sum()), y.shape[0])
    from sklearn.base import clone
    from sklearn.model_selection import check_cv, cross_val_predict

    folds = check_cv(cv)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # refits repeat the original fit's own warnings
        held_out = cross_val_predict(clone(estimator), _estimator_rows(estimator, X, names), y, cv=folds)
    held_out = np.asarray(held_out, dtype=np.float64).ravel()
    return np.abs(y - held_out), "%d-fold cross-validated residuals of the %d training rows" % (
        folds.get_n_splits(X, y), y.shape[0])


# How closely each kind of model follows the estimator it came from, in the
# units the self-check measures (see _self_check): float32 sums of float32
# terms for trees and linear models (boosted trees sum terms N times their
# share), float32 kernel values for Gaussian processes, and for classifiers
# exact votes, exact classes, or the gap between the two probability formulas.
_TOLERANCE = {
    ("forest_regression", "forest"): 1e-5,
    ("forest_regression", "tree"): 1e-6,
    ("forest_regression", "boosting"): 1e-4,
    ("forest_regression", "hist_boosting"): 1e-4,
    ("pls", "pls"): 1e-5,
    ("pls", "linear"): 1e-5,
    ("gp_regression", "gp"): 1e-3,
    ("forest_classification", "forest"): 0.0,
    ("decision_tree", "tree"): 0.0,
    ("gp_classification", "gp"): 0.018,
}


def _sample(X: np.ndarray, limit: int) -> np.ndarray:
    if X.shape[0] <= limit:
        return X
    return X[np.linspace(0, X.shape[0] - 1, limit).astype(np.int64)]


def _worst(deviations: np.ndarray) -> float:
    """The largest deviation; a NaN (a value the model could not give) counts as infinite."""
    deviations = np.asarray(deviations, dtype=np.float64)
    return float(np.max(np.where(np.isnan(deviations), np.inf, deviations), initial=0.0))


def _self_check(model, estimator, est, steps, kind: str, rows: np.ndarray, names: List[str], fields):
    """(worst deviation, text, likely cause) of the model against the estimator.

    Both score the same float32 values. Continuous values are compared relative
    to the largest of the estimator's values on these rows; a Gaussian process
    compares its means relative to their spread and its standard deviations
    relative to scikit-learn's; classifiers compare probabilities (a forest:
    its vote shares against the trees' own votes; a decision tree, whose
    scores outside its domain are flattened: its classes).
    """
    X32 = rows.astype(np.float32)
    X64 = X32.astype(np.float64)
    sk_rows = _estimator_rows(estimator, X64, names)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        if kind == "gp_regression":
            mean, std = estimator.predict(sk_rows, return_std=True)
        elif model.kind == "continuous":
            mean = estimator.predict(sk_rows)
    cause = ""
    if model.kind == "continuous":
        values, unc = model.predict(X32)
        mean = np.asarray(mean, dtype=np.float64).ravel()
        if kind == "gp_regression":
            spread = max(float(np.std(mean)), np.finfo(np.float64).tiny)
            std = np.asarray(std, dtype=np.float64).ravel()
            dev_mean = _worst(np.abs(values - mean) / spread)
            dev_std = _worst(np.abs(unc - std) / np.maximum(std, np.finfo(np.float64).tiny))
            deviation = max(dev_mean, dev_std)
            text = ("means within %.2g of their spread (standard deviation) and standard deviations within "
                    "%.2g relative" % (dev_mean, dev_std))
            if np.isnan(unc).any():
                text += "; the model's standard deviation is NaN on %d rows" % int(np.isnan(unc).sum())
            c, theta2, w = fields["theta1"], fields["theta2"], fields["theta3"]
            noise = float(np.mean(est.alpha)) + w
            cause = ("the prior variance is %.3g times the noise variance, more than the model's float32 kernel "
                     "values can carry through the inverse of the training covariance" % ((c + theta2 - w) / noise)
                     if noise > 0 else "the training covariance has no noise term")
        else:
            scale = max(float(np.max(np.abs(mean))), np.finfo(np.float64).tiny)
            deviation = _worst(np.abs(values - mean) / scale)
            text = "values within %.2g of the largest value" % deviation
            cause = "float32 rounding of the model's coefficients or leaf values"
    else:
        cats, scores = model.predict(X32)
        if kind == "forest_classification":
            scaled = X64
            if steps:
                from sklearn.pipeline import Pipeline

                scaled = Pipeline(list(steps)).transform(X64)
            votes = np.array([t.predict(scaled).astype(np.int64) for t in est.estimators_])
            shares = np.stack([(votes == c).mean(axis=0) for c in np.arange(scores.shape[1])], axis=1)
            deviation = _worst(np.abs(scores - shares.astype(np.float32)))
            agree = float(np.mean(est.classes_[cats] == estimator.predict(sk_rows)))
            text = ("vote shares within %.2g of the trees' votes; the class agrees with predict on %.1f%% of the "
                    "rows (the model counts votes, scikit-learn averages probabilities)" % (deviation, 100 * agree))
            cause = "tree routing that differs from scikit-learn's"
        elif kind == "decision_tree":
            deviation = float(np.mean(est.classes_[cats] != estimator.predict(sk_rows)))
            text = "classes differ on %.2g of the rows" % deviation
            cause = "tree routing that differs from scikit-learn's"
        else:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", UserWarning)
                proba = estimator.predict_proba(sk_rows)
            deviation = _worst(np.abs(scores - proba))
            text = "probabilities within %.2g" % deviation
            cause = ("the model's probit-style probability against scikit-learn's erf expansion, or float32 "
                     "kernel values")
    return float(deviation), text, cause


def _labelled(data, names: List[str], continuous: bool, what: str):
    """(rows, values) of a validation or test set given as (X, y)."""
    try:
        X_set, y_set = data
    except (TypeError, ValueError):
        raise ValueError("%s: give a pair (X, y)" % what) from None
    X = _training_rows(X_set, names, what + " X")
    return X, _targets(y_set, X, continuous, what + " y")


def _quality(model, X: np.ndarray, y: np.ndarray, what: str):
    """The statistics pair the format stores for one set, the confusion matrix
    (categorical models) and a line for the description.

    Continuous models: (Rsq, RMSE), Rsq the squared correlation of predicted
    and observed values. Categorical: (Cohen's kappa, accuracy); element (i, j)
    of the confusion matrix counts rows predicted in category i and observed in j.
    """
    if model.kind == "continuous":
        values, _ = model.predict(X.astype(np.float32))
        values = values.astype(np.float64)
        rmse = float(np.sqrt(np.mean((values - y) ** 2)))
        if np.std(values) > 0 and np.std(y) > 0:
            rsq = float(np.corrcoef(values, y)[0, 1] ** 2)
        else:
            rsq = 0.0
        return (rsq, rmse), None, "%s set (%d rows): RMSE %.4g, R\u00b2 %.4g" % (what, y.size, rmse, rsq)
    categories = model.categories
    observed_names = [str(v) for v in np.asarray(y).ravel()]
    unknown = sorted(set(observed_names) - set(categories))
    if unknown:
        raise ValueError("%s: observed categories %s are not among the model's %s"
                         % (what, ", ".join(map(repr, unknown[:5])), categories))
    observed = np.array([categories.index(v) for v in observed_names])
    predicted, _ = model.predict(X.astype(np.float32))
    k = len(categories)
    confusion = np.zeros((k, k))
    np.add.at(confusion, (np.asarray(predicted, dtype=np.int64), observed), 1.0)
    n = float(observed.size)
    accuracy = float(np.trace(confusion)) / n
    chance = float(np.dot(confusion.sum(axis=1), confusion.sum(axis=0))) / (n * n)
    kappa = (accuracy - chance) / (1.0 - chance) if chance < 1.0 else 0.0
    return (kappa, accuracy), confusion, "%s set (%d rows): kappa %.4g, accuracy %.4g" % (what, observed.size, kappa,
                                                                                         accuracy)


def _importance_note(est, names: List[str]) -> Optional[str]:
    values = getattr(est, "feature_importances_", None)
    if values is None:
        return None
    values = np.asarray(values, dtype=np.float64)
    order = np.argsort(-values, kind="stable")
    shown = ", ".join("%s %.3g" % (names[i], values[i]) for i in order[:10])
    more = " and %d more" % (len(order) - 10) if len(order) > 10 else ""
    return "Importances (feature_importances_), largest first: %s%s." % (shown, more)


def from_sklearn(estimator, columns: Optional[Sequence[str]] = None, X_train=None, y_train=None, *,
                 name: Optional[str] = None, uncertainty95: Optional[float] = None,
                 uncertainty99: Optional[float] = None, validation=None, test=None, cv=5, strict: bool = False,
                 check_rows: int = 2000, units: int = 0, range=None, description: str = "", id: str = "",
                 training_stats=None, validation_stats=None, test_stats=None):
    """A qsm.Model equivalent to a fitted scikit-learn `estimator` (see the module text).

    estimator: a supported estimator, or a Pipeline of per-column scalers
        (StandardScaler, MinMaxScaler, RobustScaler, MaxAbsScaler) ending in
        one; the scaling is folded into the model, which takes the original
        inputs.
    columns: one name per input column, in the estimator's column order
        (default: the estimator's feature_names_in_; names that differ from
        those, or reorder them, are refused).
    X_train: the training rows (array or DataFrame) for the Hotelling data and
        the self-check.
    y_train: their observed values; with them the exporter estimates the
        uncertainties (below) and fills the training set's quality statistics.
    uncertainty95 / uncertainty99: the uncertainties reported inside the 95% /
        99% regions by the PLS and forest regression models. Without them the
        exporter estimates both from held-out residuals of the training rows:
        uncertainty95 is the 95th and uncertainty99 the 99th percentile of
        |observed - predicted|, where a forest fitted with oob_score=True
        predicts each row from its out-of-bag trees and any other estimator
        is refitted by cross_val_predict with `cv` (default 5 folds) and each
        row predicted by the fit that left it out. Without y_train and without
        uncertainty95, these models are refused (ValueError) rather than given
        a zero uncertainty. An explicit uncertainty95 without uncertainty99
        serves for both. Gaussian process regression reports its own standard
        deviation; the levels are only stored for it.
    validation, test: optional (X, y) pairs of held-out rows; with y_train
        they fill the model's quality statistics: (R\u00b2, RMSE) of continuous
        models, R\u00b2 the squared correlation of predicted and observed
        values; (kappa, accuracy) and the confusion matrix of categorical ones.
        training_stats / validation_stats / test_stats set a pair directly.
    strict: with X_train the exporter scores (up to `check_rows` of) the
        training rows through the new model and the estimator and warns
        (UserWarning) when they differ by more than the estimator's stated
        tolerance; strict=True raises ValueError instead.
    units: the library's unit code (0 Other, 1 uM, 2 log(uM), ..., 5 pKi/pIC50).
    range: (low, high) of the predicted values (default: of the estimator's
        predictions on X_train, for continuous models).

    The model's description text ends with where its uncertainties came from,
    the quality statistics, the estimator's feature importances and the
    self-check's worst deviation, so `Model.metadata()` and `qsm info` show
    them.
    """
    steps, est = _split_pipeline(estimator)
    kind, source = _kind(est)
    names = _columns(estimator, columns)
    d = len(names)
    X = _training_rows(X_train, names)
    continuous = kind in ("pls", "forest_regression", "gp_regression")
    y = _targets(y_train, X, continuous)
    sets = [("Training", X, y)]
    for what, data in (("Validation", validation), ("Test", test)):
        if data is not None:
            sets.append((what,) + _labelled(data, names, continuous, what.lower()))
    shift, scale = _affine(steps, d)

    if kind == "forest_regression":
        convert = {"forest": _forest_regression, "tree": _forest_regression, "boosting": _gradient_boosting,
                   "hist_boosting": _hist_gradient_boosting}[source]
        fields = convert(est)
        # Histogram boosting compares the scaled double value, the others its float32 rounding.
        _fold_trees(fields["trees"], steps, d, as_float32=source != "hist_boosting")
    elif kind == "forest_classification":
        fields = _forest_classification(est)
        _fold_trees(fields["trees"], steps, d)
    elif kind == "decision_tree":
        fields = _decision_tree(est)
        _fold_trees([fields["tree"]], steps, d)
    elif kind == "gp_regression":
        fields = _gp_regression(est, d, shift, scale)
    elif kind == "gp_classification":
        fields = _gp_classification(est, d, shift, scale)
    else:
        fields = _linear(est, d)
        if steps:
            _fold_linear(fields, shift, scale)
        _check_linear(estimator, est, fields, d)

    qsm = _qsm()
    if X is not None and kind in ("pls", "forest_regression", "forest_classification", "decision_tree"):
        fields["hotellings"] = qsm.hotellings(X, 0.95, 0.99)
    elif kind == "decision_tree":
        fields["hotellings"] = _everywhere(d)

    notes = []
    if steps:
        notes.append("Inputs scaled by %s, folded into the model: it takes the original values."
                     % ", ".join("%s (%s)" % (n, type(step).__name__) for n, step in steps))
    if continuous:
        u95, u99 = uncertainty95, uncertainty99
        if u95 is None and y is not None:
            residuals, origin = _uncertainty_estimates(estimator, est, X, y, names, cv)
            e95, e99 = np.percentile(residuals, [95, 99])
            u95, u99 = float(e95), float(e99) if u99 is None else u99
            notes.append("Uncertainties %.4g (95%%) and %.4g (99%%): the 95th and 99th percentiles of the "
                         "absolute %s." % (u95, u99, origin))
        elif u95 is None and kind != "gp_regression":
            raise ValueError("%s: the model needs its uncertainties; give y_train (with X_train) to estimate "
                             "them from held-out residuals, or give uncertainty95 (and uncertainty99)"
                             % type(est).__name__)
        elif u95 is not None:
            notes.append("Uncertainties %.4g (95%%) and %.4g (99%%): given by the exporter's caller."
                         % (float(u95), float(u95 if u99 is None else u99)))
        u95 = 0.0 if u95 is None else float(u95)
        fields["uncertainty95"] = u95
        fields["uncertainty99"] = u95 if u99 is None else float(u99)
        fields["units"] = int(units)
        if range is not None:
            fields["range"] = [float(range[0]), float(range[1])]
        elif X is not None:
            with warnings.catch_warnings():  # rows without feature names are fine here
                warnings.simplefilter("ignore", UserWarning)
                predicted = np.asarray(estimator.predict(_estimator_rows(estimator, X, names)),
                                       dtype=np.float64).ravel()
            fields["range"] = [float(predicted.min()), float(predicted.max())]
    label = name if name is not None else type(est).__name__
    fields.update({"name": label, "descriptors": names, "description": description, "id": id})
    model = _assemble(qsm, kind, fields)

    if y is not None or len(sets) > 1:
        if y is None:
            raise ValueError("validation and test statistics need y_train too (the training set's statistics)")
        lines = []
        for what, X_set, y_set in sets:
            pair, confusion, line = _quality(model, X_set, y_set, what)
            fields[what.lower() + "_stats"] = list(pair)
            if confusion is not None:
                fields[what.lower() + "_confusion"] = confusion
            lines.append(line)
        notes.append("Quality: %s." % "; ".join(lines))
    for key, stats in (("training_stats", training_stats), ("validation_stats", validation_stats),
                       ("test_stats", test_stats)):
        if stats is not None:
            fields[key] = [float(stats[0]), float(stats[1])]
    importances = _importance_note(est, names)
    if importances:
        notes.append(importances)

    if X is not None:
        rows = _sample(X, int(check_rows))
        deviation, text, cause = _self_check(model, estimator, est, steps, kind, rows, names, fields)
        tolerance = _TOLERANCE[(kind, source)]
        notes.append("Checked against scikit-learn's %s on %d training rows: %s (tolerance %.2g)."
                     % (type(est).__name__, rows.shape[0], text, tolerance))
        if deviation > tolerance:
            message = ("the exported model differs from %s by %.3g (tolerance %.2g) on %d training rows: %s; "
                       "likely cause: %s" % (type(est).__name__, deviation, tolerance, rows.shape[0], text, cause))
            if strict:
                raise ValueError(message)
            warnings.warn(message, UserWarning, stacklevel=2)
    if notes:
        fields["description"] = "\n".join(([description] if description else []) + notes)
    return _assemble(qsm, kind, fields)
