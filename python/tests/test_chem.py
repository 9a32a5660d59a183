"""Atom-additive descriptors, per-atom contributions and their pictures."""

import os
import re
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("rdkit")
from rdkit import Chem
from rdkit.Chem import Crippen, Descriptors, Lipinski, rdMolDescriptors

from qsm import chem
from qsm.sklearn import from_sklearn

MOLECULES = [
    "c1ccccc1C(=O)NCCO",
    "CC(C)Cc1ccc(cc1)C(C)C(=O)O",
    "OC(=O)c1ccccc1OC(C)=O",
    "C[N+](C)(C)CCOC(C)=O",
    "FC(F)(F)c1ccc(Cl)cc1Br",
    "[2H]C([2H])([2H])OP(=O)(O)O",
    "CCN(CC)CCNC(=O)c1ccc(N)cc1",
    "Ic1ccc2[nH]ccc2c1",
    "CS(=O)(=O)N1CCC(CC1)O",
    "[O-][n+]1ccccc1",
]


def test_descriptor_table_equals_rdkit_whole_molecule_values():
    table = chem.descriptors(MOLECULES)
    assert list(table.columns) == chem.DESCRIPTORS and table.attrs["errors"] == []
    for i, s in enumerate(MOLECULES):
        m = Chem.MolFromSmiles(s)
        row = table.iloc[i]
        expected = {
            "CrippenLogP": Crippen.MolLogP(m), "CrippenMR": Crippen.MolMR(m),
            "TPSA": rdMolDescriptors.CalcTPSA(m), "LabuteASA": rdMolDescriptors.CalcLabuteASA(m),
            "MolWt": Descriptors.MolWt(m), "HBD": Lipinski.NumHDonors(m), "HBA": Lipinski.NumHAcceptors(m),
            "FormalCharge": Chem.GetFormalCharge(m), "nHeavy": m.GetNumHeavyAtoms(),
            "nH": sum(a.GetTotalNumHs() for a in m.GetAtoms()) + sum(a.GetSymbol() == "H" for a in m.GetAtoms()),
            "nAromatic": sum(a.GetIsAromatic() for a in m.GetAtoms()),
            "nCl": sum(a.GetSymbol() == "Cl" for a in m.GetAtoms()),
        }
        for name, value in expected.items():
            assert row[name] == pytest.approx(value, abs=1e-9), (s, name)
        # Each row of the atom-weight matrix sums to the table's value.
        w = chem.atom_weights(s)
        assert w.shape == (len(chem.DESCRIPTORS), m.GetNumAtoms())
        np.testing.assert_allclose(w.sum(axis=1), row.to_numpy(), rtol=1e-12, atol=1e-12)


def test_unparsable_smiles_are_reported_by_row_and_the_rest_go_on():
    smiles = ["CCO", "C1CC", "c1cccc1", "", "not a smiles", "c1ccccc1O"]
    table = chem.descriptors(smiles)
    errors = table.attrs["errors"]
    assert [e.row for e in errors] == [1, 2, 3, 4]
    assert all(table.iloc[e.row].isna().all() for e in errors)
    assert not table.iloc[[0, 5]].isna().any().any()
    assert "C1CC" in errors[0].message and "empty" in errors[2].message
    with pytest.raises(ValueError, match="cannot parse SMILES"):
        chem.atom_weights("C1CC")
    with pytest.raises(ValueError, match="not in the atom-additive descriptor set.*logD"):
        chem.atom_weights("CCO", ["CrippenLogP", "logD"])


@pytest.fixture(scope="module")
def training():
    table = chem.descriptors(MOLECULES * 3)
    X = table.to_numpy()
    rng = np.random.default_rng(3)
    X = X + rng.normal(scale=0.05, size=X.shape)  # a few distinct rows per molecule
    y = 0.8 * X[:, 0] - 0.02 * X[:, 2] + 0.1 * X[:, 5] + rng.normal(scale=0.1, size=len(X))
    return X, y


@pytest.mark.parametrize("make", [lambda: __import__("sklearn.linear_model").linear_model.Ridge(alpha=1.0),
                                  lambda: __import__("sklearn.cross_decomposition").cross_decomposition
                                  .PLSRegression(3)], ids=["ridge", "pls"])
def test_linear_contributions_sum_to_prediction_minus_free_term(training, make):
    X, y = training
    est = make().fit(X, y)
    model = from_sklearn(est, chem.DESCRIPTORS, X_train=X, uncertainty95=0.2, uncertainty99=0.4)
    free = float(np.ravel(est.predict(np.zeros((1, X.shape[1]))))[0])
    for s in MOLECULES:
        e = chem.explain(model, s)
        assert len(e.contributions) == e.mol.GetNumAtoms()
        scale = np.abs(e.contributions).sum() + abs(free)
        assert e.contributions.sum() == pytest.approx(e.prediction - free, abs=1e-5 * scale)
        assert np.float32(e.uncertainty) in (np.float32(0.2), np.float32(0.4), np.float32(3.40282e38))


def _svg_atom_fills(svg):
    fills = {}
    for m in re.finditer(r"<ellipse[^>]*class='atom-(\d+)'[^>]*style='fill:#([0-9A-Fa-f]{6})", svg):
        fills[int(m.group(1))] = tuple(int(m.group(2)[k:k + 2], 16) / 255.0 for k in (0, 2, 4))
    return fills


def test_picture_colours_are_ordered_like_the_contributions(training):
    from sklearn.linear_model import Ridge

    X, y = training
    model = from_sklearn(Ridge(alpha=1.0).fit(X, y), chem.DESCRIPTORS, X_train=X, uncertainty95=0.2)
    s = "CCN(CC)CCNC(=O)c1ccc(N)cc1"
    e = chem.explain(model, s)
    svg = chem.draw(model, s)
    fills = _svg_atom_fills(svg)
    assert sorted(fills) == list(range(e.mol.GetNumAtoms()))
    # Red for raising, blue for lowering: red minus blue grows with the contribution.
    shade = np.array([fills[i][0] - fills[i][2] for i in range(len(fills))])
    c = e.contributions
    assert (c > 0).any() and (c < 0).any()
    margin = 0.02 * np.abs(c).max()
    for i in range(len(c)):
        for j in range(len(c)):
            if c[i] + margin < c[j]:
                assert shade[i] < shade[j], (i, j, c[i], c[j], shade[i], shade[j])


def test_forest_and_classifier_pictures(training, tmp_path):
    from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor

    X, y = training
    forest = from_sklearn(RandomForestRegressor(n_estimators=10, random_state=0).fit(X, y), chem.DESCRIPTORS,
                          X_train=X, uncertainty95=0.3)
    classes = from_sklearn(RandomForestClassifier(n_estimators=10, random_state=0).fit(X, y > np.median(y)),
                           chem.DESCRIPTORS)
    for model in (forest, classes):
        for s in MOLECULES[:4]:
            svg = chem.draw(model, s)
            assert svg.startswith("<?xml") and len(_svg_atom_fills(svg)) == Chem.MolFromSmiles(s).GetNumAtoms()
    png = chem.draw(forest, MOLECULES[0], png=True)
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    e = chem.explain(classes, MOLECULES[1])
    assert e.prediction in ("False", "True") and e.uncertainty is None
    assert e.prediction in chem.legend(e)


def test_explain_command_writes_one_picture_per_molecule(training, tmp_path):
    from sklearn.linear_model import Ridge

    X, y = training
    path = tmp_path / "ridge.qsm"
    from_sklearn(Ridge().fit(X, y), chem.DESCRIPTORS, X_train=X, uncertainty95=0.2).save(str(path))
    out = tmp_path / "pictures"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, "-m", "qsm.chem", "explain", str(path), MOLECULES[0], "C1CC",
                          MOLECULES[2], "-o", str(out), "--png"], capture_output=True, text=True, env=env,
                         timeout=120)
    assert run.returncode == 2  # one molecule failed ...
    assert "molecule 2" in run.stderr and "C1CC" in run.stderr
    written = sorted(os.listdir(out))  # ... and the others were drawn
    assert len(written) == 2 and all(name.endswith(".png") for name in written)
    assert open(out / written[0], "rb").read(4) == b"\x89PNG"
    # A model over other inputs than the descriptor set is refused before any picture.
    other = tmp_path / "other.qsm"
    from_sklearn(Ridge().fit(X[:, :2], y), ["CrippenLogP", "logD"], uncertainty95=0.2).save(str(other))
    run = subprocess.run([sys.executable, "-m", "qsm.chem", "explain", str(other), MOLECULES[0], "-o",
                          str(tmp_path / "none")], capture_output=True, text=True, env=env, timeout=120)
    assert run.returncode == 2 and "logD" in run.stderr and not os.path.exists(tmp_path / "none")
