"""Assembling models from numpy arrays.

Every builder returns a :class:`qsm.Model`, ready to predict, to save as a
model file (``model.save(path)``) or a memory stream (``form="stream"``) that
the ``qsm`` command and the C++ library read.

Common keyword arguments of every builder
-----------------------------------------
descriptors
    Names of the model's descriptor inputs (list of str).
external_descriptors
    Names of external descriptor inputs (default none). The model's input
    columns are the external descriptors first, then the descriptors; every
    column index below (tree ``feature`` arrays, coefficient positions, matrix
    columns) counts in that order.
name, long_name, header, description, id
    Identifying texts (long name and header default to the name).
descriptor_notes
    One note per descriptor (default empty).
training_stats, validation_stats, test_stats
    Quality pairs: (Rsq, RMSE) for continuous models, (Kappa, Accuracy) for
    categorical ones.

Continuous models also take
    units       "Other" (default), "uM", "log(uM)", "nM", "log(nM)",
                "pKi/pIC50", "Ratio", "log(Ratio)", "%", or the code 0..8;
    range       (low, high) expected range of the values;
    uncertainty95, uncertainty99
                the uncertainties reported inside the 95% and the 99%
                Hotelling's T² regions (uncertainty99 defaults to -1);
    hotellings  the dict of :func:`qsm.hotellings` (training rows in column
                order), whose ``coeff95``/``coeff99`` become the model's
                coefficients; None for none. Models whose class tests
                Hotelling data report, outside the 99% region, the
                out-of-domain uncertainty (the float 3.40282e38 with bits
                0x7F7FFFEE); without Hotelling data every row counts as
                outside.

Categorical models also take
    categories  category names (at least two);
    thresholds  one fewer than the categories (default 0.5, 1.5, ...);
    hotellings  as above; the model keeps its 95% coefficient;
    training_confusion, validation_confusion, test_confusion
                square count matrices, one row and column per category:
                element (i, j) counts the rows predicted in category i whose
                observed category is j.

Split rule of the tree models
-----------------------------
Trees are given as node arrays, the way scikit-learn's ``tree_`` holds them:
``children_left``, ``children_right`` (child node indices, -1 at leaves; a
node has two children or none, node 0 is the root, every other node is the
child of exactly one node), ``feature`` (input column tested at each internal
node) and ``threshold``. A row goes to the LEFT child when
``x[feature] <= threshold`` and to the RIGHT child when
``x[feature] > threshold``; a NaN input value goes LEFT. The models compare
float32 inputs with float32 thresholds: a threshold given in float64 is
rounded DOWN to the largest float32 not above it, so every float32 input goes
the same way as under the float64 rule ``x <= threshold`` (scikit-learn casts
inputs to float32 and compares them with float64 thresholds exactly so).
Leaves (and only leaves) supply predictions.
"""

import numpy as _np

from . import Model, _core

UNITS = ("Other", "uM", "log(uM)", "nM", "log(nM)", "pKi/pIC50", "Ratio", "log(Ratio)", "%")

_COMMON = (
    "name",
    "long_name",
    "header",
    "description",
    "id",
    "descriptors",
    "descriptor_notes",
    "external_descriptors",
    "training_stats",
    "validation_stats",
    "test_stats",
)
_CONTINUOUS = ("units", "range", "uncertainty95", "uncertainty99", "hotellings")
_CATEGORICAL = ("categories", "thresholds", "hotellings", "training_confusion", "validation_confusion",
                "test_confusion")


def _units_code(units):
    if units is None:
        return 0
    if isinstance(units, str):
        try:
            return UNITS.index(units)
        except ValueError:
            raise ValueError("unknown units %r; one of %s" % (units, ", ".join(UNITS))) from None
    return int(units)


def _spec(kwargs, allowed, arrays):
    unknown = set(kwargs) - set(_COMMON) - set(allowed)
    if unknown:
        raise TypeError("unexpected arguments: %s" % ", ".join(sorted(unknown)))
    if "descriptors" not in kwargs:
        raise TypeError("the descriptors (input names) are required")
    fields = {k: v for k, v in kwargs.items() if v is not None}
    for key in ("descriptors", "external_descriptors", "descriptor_notes", "categories"):
        if key in fields:
            fields[key] = [str(v) for v in fields[key]]
    if "units" in fields:
        fields["units"] = _units_code(fields["units"])
    fields.update(arrays)
    return fields


def _build(method, fields):
    return Model(_core.build(method, fields))


def _tree(tree, value_key, value_dtype):
    """A tree's node arrays from a dict or an object with the same attributes
    (such as a fitted scikit-learn ``tree_``)."""
    get = tree.get if isinstance(tree, dict) else (lambda k, d=None: getattr(tree, k, d))
    out = {
        "children_left": _np.asarray(get("children_left"), dtype=_np.int64),
        "children_right": _np.asarray(get("children_right"), dtype=_np.int64),
        "feature": _np.asarray(get("feature"), dtype=_np.int64),
        "threshold": _np.asarray(get("threshold"), dtype=_np.float64),
    }
    if value_key is not None:
        value = get(value_key)
        if value is None:
            raise ValueError("a tree needs its %r array" % value_key)
        value = _np.asarray(value)
        if value.ndim > 1 and value.size == value.shape[0]:
            # One number per node in extra unit dimensions, as scikit-learn's
            # (nodes, 1, 1) regression values.
            value = value.reshape(-1)
        out[value_key] = value.astype(value_dtype)
    return out


def pls(coefficients, free_term=0.0, *, raw_coefficients=None, qsqr=0.0, components=0, **kwargs):
    """Linear (PLS) regression: value = sum_j coefficients[j] * x[j] + free_term,
    summed in float32 in column order.

    ``coefficients``: one per input column (external descriptors first).
    ``raw_coefficients`` (default: the coefficients) are stored for display;
    ``qsqr`` and ``components`` are descriptive. The uncertainty is chosen by
    the Hotelling's T² tests (see the module's notes on continuous models).
    """
    arrays = {
        "coefficients": _np.asarray(coefficients, dtype=_np.float32),
        "free_term": float(free_term),
        "qsqr": float(qsqr),
        "components": int(components),
    }
    if raw_coefficients is not None:
        arrays["raw_coefficients"] = _np.asarray(raw_coefficients, dtype=_np.float32)
    return _build("pls", _spec(kwargs, _CONTINUOUS, arrays))


def random_forest_regression(trees, **kwargs):
    """Random forest regression: the float32 mean of the trees' leaf values,
    summed in tree order and divided by the tree count.

    ``trees``: a list of dicts (or objects such as scikit-learn's ``tree_``)
    with ``children_left``, ``children_right``, ``feature``, ``threshold``
    (split rule in the module's notes) and ``value``: one number per node
    (float32), read at leaves; a scikit-learn regression ``tree_.value`` of
    shape (nodes, 1, 1) is taken as it is.
    The uncertainty is chosen by the Hotelling's T² tests.
    """
    arrays = {"trees": [_tree(t, "value", _np.float32) for t in trees]}
    return _build("forest_regression", _spec(kwargs, _CONTINUOUS, arrays))


def random_forest_classification(trees, *, importances=None, **kwargs):
    """Random forest classification by plain majority vote.

    ``trees`` as for :func:`random_forest_regression`, but ``value`` holds one
    category index per node (int), read at leaves: each tree votes for its
    leaf's category. A category's score is the fraction of trees that voted
    for it; the chosen category is the one that first reached the highest
    count, trees counted in order. (Trees that average probabilities, as
    scikit-learn's do, are represented by voting for each leaf's most probable
    class, which can differ from the average on close calls.)
    ``importances``: one per input column, shown in the description.
    """
    arrays = {"trees": [_tree(t, "value", _np.int64) for t in trees]}
    if importances is not None:
        arrays["importances"] = _np.asarray(importances, dtype=_np.float32)
    return _build("forest_classification", _spec(kwargs, _CATEGORICAL + ("importances",), arrays))


def decision_tree(tree, *, scores, result=None, **kwargs):
    """Decision tree classifier (tree mode).

    ``tree``: node arrays as in the module's notes. ``scores``: shape
    (nodes, categories), the per-category scores reported at each leaf (for
    example class fractions). ``result``: the category chosen at each node
    (default: the index of each row's highest score, the first on ties).
    Rows outside the model's Hotelling region (every row, without Hotelling
    data) keep the category but get flattened scores, so pass ``hotellings``
    to report the leaf scores.
    """
    t = _tree(tree, None, None)
    t["scores"] = _np.asarray(scores, dtype=_np.float32)
    if result is not None:
        t["result"] = _np.asarray(result, dtype=_np.int64)
    return _build("decision_tree", _spec(kwargs, _CATEGORICAL, {"tree": t}))


def _kernel(theta1, theta2, theta3, scales, training, orig_descs):
    return {
        "theta1": float(theta1),
        "theta2": float(theta2),
        "theta3": float(theta3),
        "scales": _np.asarray(scales, dtype=_np.float32),
        "training": _np.asarray(training, dtype=_np.float64),
        "orig_descs": int(orig_descs),
    }


def gaussian_process_regression(
    *, theta1, theta2, scales, training, inverse_covariance, y, scale_factor=10.0, shift=0.0, theta3=0.0,
    orig_descs=10000, **kwargs
):
    """Gaussian process regression with the squared-exponential kernel

        k_i = theta1 * exp(-0.5 * sum_j (X_ij - x_j)^2 / scales_j^2) + theta2

    over the n x d ``training`` table X (d = input columns), k rounded to
    float32. The prediction is (k . alpha) * scale_factor / 10 + shift with
    alpha = inverse_covariance @ y (double), and the uncertainty the posterior
    standard deviation sqrt(theta1 + theta2 - k' inverse_covariance k) *
    scale_factor / 10. ``inverse_covariance`` is n x n (the inverse of the
    training covariance, noise included), ``y`` has n entries; ``theta3`` (the
    noise term) is stored for the description, ``orig_descs`` is the size of
    the descriptor pool the scales were chosen from (10000: unrecorded).
    Hotelling data and the uncertainty levels are stored but take no part in
    predictions of this class.
    """
    arrays = _kernel(theta1, theta2, theta3, scales, training, orig_descs)
    arrays.update(
        {
            "inverse_covariance": _np.asarray(inverse_covariance, dtype=_np.float64),
            "y": _np.asarray(y, dtype=_np.float64).ravel(),
            "scale_factor": float(scale_factor),
            "shift": float(shift),
        }
    )
    return _build("gp_regression", _spec(kwargs, _CONTINUOUS, arrays))


def gaussian_process_classification(
    *, theta1, theta2, scales, training, lambda_, inv_h, d, theta3=0.0, orig_descs=10000, **kwargs
):
    """Two-class Gaussian process classification (Laplace form).

    Kernel as in :func:`gaussian_process_regression` over the n x d
    ``training`` table. Latent mean f = k' inv_h d, variance
    v = theta1 + theta2 - 2 k' inv_h lambda_ k; the second category's
    probability is p = 1 / (1 + exp(-kappa f)), kappa = 1 / sqrt(1 + pi v / 8),
    chosen when p >= 0.5. ``lambda_`` and ``inv_h`` are n x n, ``d`` has n
    entries. ``categories`` must name exactly two categories. This class keeps
    no Hotelling data.
    """
    arrays = _kernel(theta1, theta2, theta3, scales, training, orig_descs)
    arrays.update(
        {
            "lambda": _np.asarray(lambda_, dtype=_np.float64),
            "inv_h": _np.asarray(inv_h, dtype=_np.float64),
            "d": _np.asarray(d, dtype=_np.float64).ravel(),
        }
    )
    # This class keeps no Hotelling data.
    allowed = tuple(k for k in _CATEGORICAL if k != "hotellings")
    return _build("gp_classification", _spec(kwargs, allowed, arrays))


def rbf(*, centres, weights, means, uv, **kwargs):
    """Radial basis function network with phi(r) = r and no bias:
    value = sum_i weights[i] * |z - centres[i]|, z_j = (x_j - means[j]) * uv[j].

    ``centres``: m x d (d = input columns), ``weights``: m, ``means`` and
    ``uv``: d. The uncertainty is chosen by the Hotelling's T² tests on the
    raw input.
    """
    arrays = {
        "centres": _np.asarray(centres, dtype=_np.float64),
        "weights": _np.asarray(weights, dtype=_np.float32),
        "means": _np.asarray(means, dtype=_np.float32),
        "uv": _np.asarray(uv, dtype=_np.float32),
    }
    return _build("rbf", _spec(kwargs, _CONTINUOUS, arrays))


__all__ = [
    "UNITS",
    "pls",
    "random_forest_regression",
    "random_forest_classification",
    "decision_tree",
    "gaussian_process_regression",
    "gaussian_process_classification",
    "rbf",
]
