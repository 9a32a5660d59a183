#!/usr/bin/python3
"""From measured activities to model files, predictions and pictures.

The CHEMBL2321810 activity set that Debian's rdkit-data ships (1,017
compounds, pIC50-like activities) -> the package's atom-additive descriptors
-> a scikit-learn random forest and a Gaussian process -> model files ->
`qsm predict` on held-out compounds and on compounds of the NCI set (a
different chemistry, outside the training domain) -> pictures of per-atom
contributions.

    /usr/bin/python3 examples/chembl/run.py [-o build/chembl] [--qsm build/qsm]
"""

import argparse
import io
import os
import subprocess
import sys
import time
import warnings

import numpy as np
import pandas as pd

import qsm
from qsm import chem

DATA = "/usr/share/RDKit/Contrib/FreeWilson/data"
NCI = "/usr/share/RDKit/Data/NCI/first_5K.smi"
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NCI_MOLECULES = 400


def read_activities():
    smiles = pd.read_csv(os.path.join(DATA, "CHEMBL2321810.smi"), sep=" ", header=None, names=["smiles", "Name"])
    act = pd.read_csv(os.path.join(DATA, "CHEMBL2321810_act.csv"))
    return smiles.merge(act, on="Name")


def read_nci(n):
    rows = pd.read_csv(NCI, sep="\t", header=None, names=["smiles", "Name"], nrows=n)
    rows["Name"] = "NCI" + rows["Name"].astype(str)
    return rows


def rmse(a, b):
    return float(np.sqrt(np.mean((np.asarray(a) - np.asarray(b)) ** 2)))


def write_table(path, names, table):
    # float32 values written with 9 digits read back as the same float32s.
    frame = table.astype(np.float32)
    frame.insert(0, "id", list(names))
    frame.to_csv(path, index=False, float_format="%.9g", na_rep="nan")


def qsm_predict(command, model_path, table_path):
    run = subprocess.run([command, "predict", model_path, table_path], capture_output=True, text=True, check=True)
    return pd.read_csv(io.StringIO(run.stdout))


def regions(model, X, u95, u99):
    """Where each row stands, read from the uncertainty the model reports:
    the 95% one inside the 95% region, the 99% one inside the 99% region,
    3.40282e38 outside both."""
    _, unc = model.predict(X)
    return np.where(unc == np.float32(u95), "inside95", np.where(unc == np.float32(u99), "inside99", "outside"))


def calibrate(model_of, X_check, y_check):
    """The error on calibration rows inside the 95% region, and beyond it,
    sets the uncertainties the model reports inside the 95% and 99% regions."""
    probe = model_of(1.0, 2.0)
    values, _ = probe.predict(X_check)
    v = regions(probe, X_check, 1.0, 2.0)
    u95 = rmse(values[v == "inside95"], y_check[v == "inside95"]) if np.any(v == "inside95") else rmse(values, y_check)
    # Rows beyond the 95% region (the 99% band and further out) set the 99% one.
    edge = v != "inside95"
    u99 = max(u95, rmse(values[edge], y_check[edge])) if edge.any() else u95
    if np.float32(u99) <= np.float32(u95):  # keep the two apart, so the regions stay readable
        u99 = float(np.nextafter(np.float32(u95), np.float32(np.inf)))
    return model_of(u95, u99), u95, u99


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-o", "--output", default=os.path.join(REPO, "build", "chembl"))
    parser.add_argument("--qsm", default=os.path.join(REPO, "build", "qsm"), help="the qsm command")
    args = parser.parse_args(argv)
    os.makedirs(args.output, exist_ok=True)
    from sklearn.ensemble import RandomForestRegressor
    from sklearn.gaussian_process import GaussianProcessRegressor
    from sklearn.gaussian_process.kernels import RBF, ConstantKernel, WhiteKernel

    start = time.time()
    data = read_activities()
    table = chem.descriptors(data["smiles"])
    for e in table.attrs["errors"]:
        print("CHEMBL row %d skipped: %s" % (e.row, e.message))
    keep = ~table.isna().any(axis=1).to_numpy()
    data, table = data[keep].reset_index(drop=True), table[keep].reset_index(drop=True)
    X, y = table.to_numpy(), data["Act"].to_numpy(dtype=np.float64)
    rng = np.random.default_rng(2321810)
    order = rng.permutation(len(X))
    n_test = len(X) // 5
    test, check, train = order[:n_test], order[n_test:2 * n_test], order[2 * n_test:]
    print("%d compounds: %d training, %d calibration, %d held out; %d descriptors"
          % (len(X), len(train), len(check), len(test), X.shape[1]))

    forest = RandomForestRegressor(n_estimators=150, min_samples_leaf=2, random_state=0, n_jobs=2)
    forest.fit(X[train], y[train])
    # One length scale per descriptor from its spread; the fit tunes the amplitude and the noise.
    spread = X[train].std(axis=0)
    spread[spread == 0] = 1.0
    kernel = ConstantKernel(1.0) * RBF(3.0 * spread, length_scale_bounds="fixed") + WhiteKernel(0.1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        gp = GaussianProcessRegressor(kernel, normalize_y=True, random_state=0).fit(X[train], y[train])
    print("fitted in %.1f s; Gaussian process kernel %s" % (time.time() - start, gp.kernel_))

    Xc, yc = X[check].astype(np.float32), y[check]
    rf_model, rf95, rf99 = calibrate(
        lambda u95, u99: qsm.from_sklearn(forest, chem.DESCRIPTORS, X[train], y[train], name="CHEMBL2321810 RF",
                                          uncertainty95=u95, uncertainty99=u99, units=5,
                                          validation=(X[check], y[check]), test=(X[test], y[test])), Xc, yc)
    # The Gaussian process reports its own standard deviation; its training rows
    # let the exporter check the model against scikit-learn (it warns on a loss).
    gp_model = qsm.from_sklearn(gp, chem.DESCRIPTORS, X[train], name="CHEMBL2321810 GP", units=5)
    print(gp_model.description)
    paths = {"RF": os.path.join(args.output, "chembl_rf.qsm"), "GP": os.path.join(args.output, "chembl_gp.qsm")}
    rf_model.save(paths["RF"])
    gp_model.save(paths["GP"])
    print("random forest: uncertainty %.4g inside 95%%, %.4g inside 99%%; files %s, %s"
          % (rf95, rf99, paths["RF"], paths["GP"]))

    nci = read_nci(NCI_MOLECULES)
    nci_table = chem.descriptors(nci["smiles"])
    bad = [e.row for e in nci_table.attrs["errors"]]
    nci, nci_table = nci.drop(index=bad).reset_index(drop=True), nci_table.drop(index=bad).reset_index(drop=True)
    held_path = os.path.join(args.output, "held_out.csv")
    nci_path = os.path.join(args.output, "nci.csv")
    write_table(held_path, data["Name"].iloc[test], table.iloc[test])
    write_table(nci_path, nci["Name"], nci_table)
    print("NCI: %d molecules (%d SMILES RDKit could not read)" % (len(nci), len(bad)))

    print("\n%-10s %-3s %6s %7s %9s %9s %8s %9s" % ("set", "", "rows", "RMSE", "inside95", "inside99", "outside",
                                                    "median u"))
    for set_name, path, X_set, y_set in (("held-out", held_path, X[test], y[test]),
                                         ("NCI", nci_path, nci_table.to_numpy(), None)):
        for label, model in (("RF", rf_model), ("GP", gp_model)):
            out = qsm_predict(args.qsm, paths[label], path)
            values, unc = model.predict(X_set.astype(np.float32))
            # The command and the package give the same numbers.
            assert np.array_equal(out["value"].to_numpy(np.float32), values)
            assert np.array_equal(out["uncertainty"].to_numpy(np.float32), unc)
            if label == "RF":
                v = regions(model, X_set.astype(np.float32), rf95, rf99)
                counts = [int(np.sum(v == k)) for k in ("inside95", "inside99", "outside")]
            else:
                counts = ["-", "-", "-"]  # the Gaussian process widens its own sd instead
            err = "%.3f" % rmse(values, y_set) if y_set is not None else "-"
            # Rows outside the forest's domain carry the uncertainty 3.40282e38.
            finite = unc[unc < np.float32(1e30)].astype(np.float64)
            sd = "%.3g" % np.median(finite) if len(finite) else "-"
            print("%-10s %-3s %6d %7s %9s %9s %8s %9s" % (set_name, label, len(values), err, *counts, sd))

    pictures = os.path.join(args.output, "pictures")
    os.makedirs(pictures, exist_ok=True)
    chosen = [("held_out_%s" % data["Name"].iloc[i], data["smiles"].iloc[i]) for i in test[:3]]
    chosen.append(("nci_%s" % nci["Name"].iloc[5], nci["smiles"].iloc[5]))
    for label, model in (("rf", rf_model), ("gp", gp_model)):
        for name, smiles in chosen:
            path = os.path.join(pictures, "%s_%s.svg" % (label, name))
            with open(path, "w") as f:
                f.write(chem.draw(model, smiles))
    png = os.path.join(pictures, "gp_%s.png" % chosen[0][0])
    with open(png, "wb") as f:
        f.write(chem.draw(gp_model, chosen[0][1], png=True))
    print("\npictures in %s (e.g. %s)" % (pictures, png))
    print("done in %.1f s" % (time.time() - start))
    return 0


if __name__ == "__main__":
    sys.exit(main())
