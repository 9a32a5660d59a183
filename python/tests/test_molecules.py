"""Per-molecule scoring of SMILES lists."""

import numpy as np
import pytest

pytest.importorskip("rdkit")
pytest.importorskip("sklearn")

from qsm import chem, molecules
from qsm.sklearn import from_sklearn

from conftest import bits

SMILES = [
    "c1ccccc1C(=O)NCCO",
    "CC(C)Cc1ccc(cc1)C(C)C(=O)O",
    "C1CC",  # unclosed ring
    "OC(=O)c1ccccc1OC(C)=O",
    "",
    "FC(F)(F)c1ccc(Cl)cc1Br",
    "c1cccc1",  # cannot be kekulised
    "[O-][n+]1ccccc1",
    "CCN(CC)CCNC(=O)c1ccc(N)cc1",
    "C(C)(C)(C)(C)C",  # five bonds on a carbon
    "Ic1ccc2[nH]ccc2c1",
]
BAD = {2, 4, 6, 9}

# Inputs in another order than the descriptor table, and only some of them,
# so that the columns must be picked by name.
COLUMNS = ["TPSA", "CrippenLogP", "nN", "MolWt", "HBD", "nAromatic"]


@pytest.fixture(scope="module")
def models():
    from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor
    from sklearn.linear_model import Ridge

    good = [s for i, s in enumerate(SMILES) if i not in BAD]
    X = chem.descriptors(good * 4)[COLUMNS].to_numpy()
    rng = np.random.default_rng(5)
    X = X + rng.normal(scale=0.3, size=X.shape)
    y = 0.5 * X[:, 1] - 0.01 * X[:, 0] + rng.normal(scale=0.1, size=len(X))
    # Training rows spread narrowly around a few molecules: some inputs land
    # outside the domain, others inside.
    return {
        "ridge": from_sklearn(Ridge().fit(X, y), COLUMNS, X_train=X, uncertainty95=0.2, uncertainty99=0.4),
        "forest": from_sklearn(RandomForestRegressor(n_estimators=8, random_state=0).fit(X, y), COLUMNS,
                               X_train=X, uncertainty95=0.3),
        "classes": from_sklearn(RandomForestClassifier(n_estimators=8, random_state=0).fit(X, y > np.median(y)),
                                COLUMNS, X_train=X),
        "no-training-rows": from_sklearn(Ridge().fit(X, y), COLUMNS, uncertainty95=0.2),
    }


@pytest.mark.parametrize("name", ["ridge", "forest", "classes", "no-training-rows"])
def test_items_equal_descriptor_table_then_predict_and_domain(models, name):
    model = models[name]
    items = molecules.score_smiles(model, SMILES)
    assert len(items) == len(SMILES)

    table = chem.descriptors(SMILES)
    good = [i for i in range(len(SMILES)) if i not in BAD]
    assert sorted(e.row for e in table.attrs["errors"]) == sorted(BAD)
    rows = table.iloc[good]
    first, second = model.predict(rows)
    dom = model.domain(rows)

    for k, i in enumerate(good):
        item = items[i]
        assert item["error"] is None
        if model.kind == "continuous":
            assert set(item) == {"value", "uncertainty", "t2", "limit95", "limit99", "verdict", "error"}
            assert bits(item["value"]) == bits(first[k]) and bits(item["uncertainty"]) == bits(second[k])
        else:
            assert item["category"] == model.categories[first[k]]
            assert list(item["scores"]) == model.categories
            assert bits(list(item["scores"].values())).tolist() == bits(second[k]).tolist()
        assert item["verdict"] == dom["verdict"][k]
        if item["verdict"]:
            assert bits(item["t2"]) == bits(dom["statistic"][k])
            assert bits(item["limit95"]) == bits(dom["limit95"][k])
            assert bits(item["limit99"]) == bits(dom["limit99"][k])
        else:
            assert item["t2"] is None and item["limit95"] is None and item["limit99"] is None
    if name in ("ridge", "forest"):  # their Hotelling data is tested: every item carries T² and limits
        assert all(items[i]["verdict"] and items[i]["t2"] is not None for i in good)

    for i in BAD:
        item = items[i]
        assert isinstance(item["error"], str) and item["error"]
        assert all(v is None for key, v in item.items() if key != "error")
    assert "C1CC" in items[2]["error"] and "empty" in items[4]["error"]


def test_contributions_are_those_of_explain(models):
    for name in ("ridge", "classes"):
        model = models[name]
        items = molecules.score_smiles(model, SMILES, contributions=True)
        for i, s in enumerate(SMILES):
            if i in BAD:
                assert items[i]["atoms"] is None and items[i]["error"]
                continue
            e = chem.explain(model, s)
            assert isinstance(items[i]["atoms"], list) and len(items[i]["atoms"]) == e.mol.GetNumAtoms()
            assert bits(items[i]["atoms"]).tolist() == bits(e.contributions).tolist()
        # Asking for the contributions changes no number of the prediction.
        plain = molecules.score_smiles(model, SMILES)
        assert [{k: v for k, v in it.items() if k != "atoms"} for it in items] == plain


def test_odd_inputs_become_error_items_not_exceptions(models):
    items = molecules.score_smiles(models["ridge"], [None, 42, "   ", "CCO", b"CCO"])
    assert [it["error"] is None for it in items] == [False, False, False, True, False]
    assert molecules.score_smiles(models["ridge"], []) == []
    assert [it["error"] is None for it in molecules.score_smiles(models["ridge"], ["C1CC"])] == [False]


def test_a_model_with_inputs_outside_the_descriptor_set_is_refused(models):
    from sklearn.linear_model import Ridge

    assert molecules.check_model(models["forest"]) is None
    X = np.random.default_rng(0).normal(size=(20, 4))
    other = from_sklearn(Ridge().fit(X, X[:, 0]), ["CrippenLogP", "logD", "TPSA", "pKa"], uncertainty95=0.2)
    with pytest.raises(ValueError, match="logD, pKa"):
        molecules.check_model(other)
    with pytest.raises(ValueError, match="logD, pKa"):
        molecules.score_smiles(other, ["CCO"])
