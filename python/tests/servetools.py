"""Models and a running server for the tests of qsm.serve (and its load bench).

The models are trained on the package's atom-additive descriptors of
structures Debian's rdkit-data ships: a forest regression of a logP-like
target and a forest classifier of three solubility-like classes.
"""

import contextlib
import json
import os
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

import numpy as np

NCI = "/usr/share/RDKit/Data/NCI/first_5K.smi"

# Molecules for queries: drug-like ones, one charged, one with a halogen.
QUERY = [
    "c1ccccc1C(=O)NCCO",
    "CC(C)Cc1ccc(cc1)C(C)C(=O)O",
    "OC(=O)c1ccccc1OC(C)=O",
    "C[N+](C)(C)CCOC(C)=O",
    "FC(F)(F)c1ccc(Cl)cc1Br",
    "CCN(CC)CCNC(=O)c1ccc(N)cc1",
]


def training_smiles(n=160):
    smiles = []
    with open(NCI) as f:
        for line in f:
            s = line.split()[0]
            if 3 <= len(s) <= 60:
                smiles.append(s)
            if len(smiles) == n:
                break
    return smiles


def build_models(folder, hostile=False):
    """Writes forest.qsm (regression) and classes.qsm (three categories) into
    `folder`; with `hostile`, also hostile.qsm, a classifier whose name and
    category names hold markup. Returns {stem: path}."""
    from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor

    import qsm
    from qsm import chem

    folder = Path(folder)
    table = chem.descriptors(training_smiles())
    table = table.dropna()
    X = table.to_numpy(dtype=np.float64)
    y = table["CrippenLogP"].to_numpy() - 0.02 * table["TPSA"].to_numpy()
    forest = RandomForestRegressor(n_estimators=12, max_depth=6, random_state=1).fit(X, y)
    paths = {}
    reg = qsm.from_sklearn(forest, chem.DESCRIPTORS, X_train=X, name="logP forest",
                           uncertainty95=0.4, uncertainty99=0.7, units=2)
    paths["forest"] = folder / "forest.qsm"
    reg.save(paths["forest"])

    labels = np.where(y < 1, "soluble", np.where(y < 3, "moderate", "insoluble"))
    classifier = RandomForestClassifier(n_estimators=10, max_depth=5, random_state=2).fit(X, labels)
    cat = qsm.from_sklearn(classifier, chem.DESCRIPTORS, X_train=X, name="solubility classes")
    paths["classes"] = folder / "classes.qsm"
    cat.save(paths["classes"])

    if hostile:
        markup = np.where(labels == "soluble", "<img src=x onerror=console.error('QSM-PWNED')>", "\"&amp;'")
        hostile_model = RandomForestClassifier(n_estimators=3, max_depth=3, random_state=3).fit(X, markup)
        m = qsm.from_sklearn(hostile_model, chem.DESCRIPTORS, X_train=X,
                             name="<script>console.error('QSM-PWNED')</script>")
        paths["hostile"] = folder / "hostile.qsm"
        m.save(paths["hostile"])
    return paths


@contextlib.contextmanager
def running_server(models, *options, timeout=60):
    """Starts `python3 -m qsm.serve` on a free port of 127.0.0.1 and yields
    (base URL, process); stops it afterwards, killing it if it lingers."""
    env = dict(os.environ)
    env.setdefault("PYTHONDONTWRITEBYTECODE", "1")
    proc = subprocess.Popen([sys.executable, "-m", "qsm.serve", *map(str, models), "--port", "0", *options],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        base = None
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = proc.stdout.readline()
            if not line:
                break
            if "listening on http://" in line:
                base = line.split("listening on ", 1)[1].strip().rstrip("/")
                break
        if base is None:
            proc.kill()
            raise RuntimeError("qsm.serve did not start: %s" % proc.stderr.read())
        assert base.startswith("http://127.0.0.1:")
        yield base, proc
    finally:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(10)
        proc.stdout.close()
        proc.stderr.close()


def request(base, path, body=None, content_type="application/json", method=None, timeout=60):
    """(status, headers, decoded JSON or text) of one request."""
    data = body
    if body is not None and not isinstance(body, (bytes, str)):
        data = json.dumps(body)
    if isinstance(data, str):
        data = data.encode()
    req = urllib.request.Request(base + path, data=data, method=method)
    if data is not None and content_type:
        req.add_header("Content-Type", content_type)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            status, headers, raw = r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        status, headers, raw = e.code, e.headers, e.read()
    text = raw.decode("utf-8")
    if headers.get("Content-Type", "").startswith("application/json"):
        return status, headers, json.loads(text)
    return status, headers, text


def multipart(fields, filename, data):
    """A multipart/form-data body: (content type, bytes)."""
    boundary = "qsmBoundary7MA4YWxkTrZu0gW"
    out = []
    for k, v in fields.items():
        out.append(("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n" % (boundary, k, v)).encode())
    out.append(("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n" % (boundary, filename)).encode())
    out.append(data)
    out.append(("\r\n--%s--\r\n" % boundary).encode())
    return "multipart/form-data; boundary=" + boundary, b"".join(out)


def expected(model, smiles):
    """What the package gives for these SMILES: (descriptor rows, predict(), domain())."""
    from qsm import chem

    X = chem.descriptors(smiles)[model.columns].to_numpy(dtype=np.float32)
    return X, model.predict(X), model.domain(X)
