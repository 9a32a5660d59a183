"""Model.score: one scoring pass into a DataFrame on the input's index, the
same numbers as predict and domain; nullable pandas columns; verdicts of
models whose levels have no coefficient."""

import numpy as np
import pandas as pd
import pytest

import qsm
from qsm import build

from conftest import bits, read_inputs

DOMAIN = ["t2", "t2_limit95", "t2_limit99", "domain"]


def _frame(model, X):
    """X as a DataFrame with the inputs reversed, an extra column and an
    index of names in no particular order."""
    df = pd.DataFrame(X, columns=model.columns)[model.columns[::-1]]
    df.insert(0, "note", "x")
    df.index = pd.Index(["row%d" % i for i in np.random.default_rng(3).permutation(len(X))], name="compound")
    return df


def _same_floats(a, b):
    np.testing.assert_array_equal(bits(np.asarray(a, dtype=np.float32)), bits(np.asarray(b, dtype=np.float32)))


@pytest.mark.parametrize("name", ["PLSModel", "RBFModel", "RandomForestRegressionModel", "GaussianProcessContModel",
                                  "DTreeModel", "RandomForestClassificationModel", "GaussianProcessCatModel"])
def test_score_agrees_with_predict_and_domain(name, samples_dir, monkeypatch):
    model = qsm.load(samples_dir / (name + ".qsm"))
    _, X = read_inputs(samples_dir / (name + ".csv"))
    X = np.vstack([X, np.full((1, X.shape[1]), np.nan, np.float32), X[:2] * 1000.0]).astype(np.float32)
    df = _frame(model, X)
    first, second = model.predict(X)
    domain = model.domain(X)

    # One call into the binding gives the whole table.
    calls = []
    core = type(model._core)
    original = core.predict
    monkeypatch.setattr(core, "predict", lambda *a: calls.append(a[3]) or original(*a))
    table = model.score(df)
    monkeypatch.undo()
    assert calls == [True]

    assert table.index.equals(df.index)
    if model.kind == "continuous":
        assert list(table.columns) == ["value", "uncertainty"] + DOMAIN
        _same_floats(table["value"], first)
        _same_floats(table["uncertainty"], second)
    else:
        assert list(table.columns) == ["category"] + model.categories + DOMAIN
        assert list(table["category"]) == [model.categories[c] for c in first]
        for c, category in enumerate(model.categories):
            _same_floats(table[category], second[:, c])
    _same_floats(table["t2"], domain["statistic"])
    _same_floats(table["t2_limit95"], domain["limit95"])
    _same_floats(table["t2_limit99"], domain["limit99"])
    assert list(table["domain"]) == list(domain["verdict"])

    # Without the domain, an array input: the prediction columns on 0 .. n - 1.
    plain = model.score(X, domain=False)
    assert plain.index.equals(pd.RangeIndex(len(X)))
    assert list(plain.columns) == list(table.columns[:-4])
    pd.testing.assert_frame_equal(plain, table.iloc[:, :-4].reset_index(drop=True))


def test_categories_named_like_result_columns_are_refused():
    trees = [{"children_left": [-1], "children_right": [-1], "feature": [-2], "threshold": [0.0], "value": [0]}]
    model = build.random_forest_classification(trees, categories=["domain", "other"], descriptors=["a"])
    with pytest.raises(ValueError, match="domain"):
        model.score(np.zeros((1, 1)))
    assert list(model.score(np.zeros((1, 1)), domain=False).columns) == ["category", "domain", "other"]


@pytest.mark.parametrize("dtype, values", [
    ("Int64", [1, pd.NA, 3]),
    ("Float64", [1.5, pd.NA, -2.0]),
    ("boolean", [True, pd.NA, False]),
])
def test_nullable_columns_read_missing_values_as_nan(dtype, values, samples_dir):
    model = qsm.load(samples_dir / "PLSModel.qsm")
    _, X = read_inputs(samples_dir / "PLSModel.csv")
    X = X[:3].copy()
    df = pd.DataFrame(X, columns=model.columns)
    df[model.columns[1]] = pd.array(values, dtype=dtype)
    X[:, 1] = [np.nan if v is pd.NA else float(v) for v in values]
    for got, expected in zip(model.predict(df), model.predict(X)):
        _same_floats(got, expected)
    _same_floats(model.domain(df)["statistic"], model.domain(X)["statistic"])
    _same_floats(model.score(df)["value"], model.predict(X)[0])


def _synthetic_pls(coeff95, coeff99):
    """A PLS model over three inputs whose Hotelling data is three rows on one
    line (as a model packed from coefficients alone gets), with the given
    coefficients in place of the F quantiles."""
    rows = np.array([[100.0 + i * j for j in range(3)] for i in range(3)])
    h = qsm.hotellings(rows)
    h["coeff95"], h["coeff99"] = coeff95, coeff99
    return build.pls([1.0, 2.0, 3.0], descriptors=["a", "b", "c"], uncertainty95=0.4, uncertainty99=0.8,
                     hotellings=h)


def test_a_level_without_a_coefficient_holds_no_row():
    X = np.array([[100, 101, 102], [100, 102, 104], [np.nan] * 3, [1000, -50, 7]], dtype=np.float32)
    # Neither level: nothing is tested, and every row keeps the 99% uncertainty.
    untested = _synthetic_pls(0.0, 0.0)
    table = untested.score(X)
    assert list(table["domain"]) == [""] * 4
    assert table[["t2", "t2_limit95", "t2_limit99"]].isna().all().all()
    assert list(table["uncertainty"]) == [np.float32(0.8)] * 4
    assert untested.summary()["tested"] is False

    # A 95% level only: beyond it a row is outside, though it gets the 99% uncertainty.
    only95 = _synthetic_pls(5.0, 0.0).score(X)
    assert list(only95["domain"]) == ["inside95", "inside95", "outside", "outside"]
    assert list(only95["uncertainty"]) == [np.float32(0.4)] * 2 + [np.float32(0.8)] * 2
    assert only95["t2_limit99"].isna().all()
