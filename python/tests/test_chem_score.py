"""Structure files scored into one row per molecule: every input form, bad
records reported in their rows, the same bytes on one process, on workers and
after faults."""

import csv
import gzip
import io
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from conftest import local_client

pytest.importorskip("rdkit")
pytest.importorskip("sklearn")
distributed = pytest.importorskip("distributed")
from rdkit import Chem

import qsm
from qsm import chem, molecules
from qsm.sklearn import from_sklearn

NCI = "/usr/share/RDKit/Data/NCI/first_5K.smi"
COLUMNS = ["CrippenLogP", "TPSA", "MolWt", "nN", "HBA", "nAromatic"]


def _nci(count):
    if not os.path.exists(NCI):
        pytest.skip("rdkit-data's NCI structures are not installed")
    with open(NCI) as f:
        return [line.split()[0] for line, _ in zip(f, range(count))]


@pytest.fixture(scope="module")
def smiles():
    return _nci(240)


@pytest.fixture(scope="module")
def model_path(smiles, tmp_path_factory):
    from sklearn.linear_model import Ridge

    X = chem.descriptors(smiles)[COLUMNS].dropna().to_numpy()
    y = 0.6 * X[:, 0] - 0.01 * X[:, 1]
    path = tmp_path_factory.mktemp("model") / "logp.qsm"
    from_sklearn(Ridge().fit(X, y), COLUMNS, X_train=X[:60], uncertainty95=0.3, uncertainty99=0.5).save(str(path))
    return path


def _env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


def _run(args, timeout=300, **kwargs):
    return subprocess.run([sys.executable, "-m", "qsm.chem", "score"] + [str(a) for a in args],
                          capture_output=True, env=_env(), timeout=timeout, **kwargs)


def _expected_rows(model, smiles, ids, domain=True):
    """Rows as descriptors followed by predict and domain give them, formatted
    as `qsm predict` formats its numbers."""
    table = chem.descriptors(smiles)
    values, uncertainties = model.predict(table)
    dom = model.domain(table)
    fmt = qsm._core.format_numbers
    rows = []
    for i, ident in enumerate(ids):
        row = [ident, fmt(values[i:i + 1])[0], fmt(uncertainties[i:i + 1])[0]]
        if domain:
            row += [fmt(dom[k][i:i + 1])[0] for k in ("statistic", "limit95", "limit99")] + [dom["verdict"][i]]
        rows.append(row + [""])
    return rows


def _read(path_or_bytes):
    data = path_or_bytes if isinstance(path_or_bytes, bytes) else open(path_or_bytes, "rb").read()
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    return list(csv.reader(io.StringIO(data.decode())))


def _sd_text(smiles, names):
    out = io.StringIO()
    writer = Chem.SDWriter(out)
    for s, n in zip(smiles, names):
        mol = Chem.MolFromSmiles(s)
        mol.SetProp("_Name", n)
        writer.write(mol)
    writer.close()
    return out.getvalue()


def _write(path, text, compress):
    data = text.encode()
    with open(path, "wb") as f:
        f.write(gzip.compress(data, mtime=0) if compress else data)


@pytest.mark.parametrize("form", ["smi", "csv", "tsv", "sdf", "stdin-smi", "stdin-csv"])
@pytest.mark.parametrize("compress", [False, True], ids=["plain", "gzip"])
def test_each_input_form_gives_descriptors_then_predict(form, compress, smiles, model_path, tmp_path):
    model = qsm.load(model_path)
    names = ["NCI-%d" % i for i in range(len(smiles))]
    kind = form.replace("stdin-", "")
    if kind == "smi":
        text = "".join("%s\t%s\n" % (s, n) for s, n in zip(smiles, names))
        id_name = "id"
    elif kind in ("csv", "tsv"):
        d = "," if kind == "csv" else "\t"
        # The SMILES column is found by name wherever it is; the id column too.
        text = d.join(["mw_measured", "Compound", "SMILES"]) + "\n"
        text += "".join(d.join(["1.5", n, s]) + "\n" for s, n in zip(smiles, names))
        id_name = "Compound"
    else:
        text = _sd_text(smiles, names)
        id_name = "id"
    if form.startswith("stdin"):
        run = _run([model_path, "-", "-o", tmp_path / "out.csv", "--domain"],
                   input=gzip.compress(text.encode()) if compress else text.encode())
    else:
        path = tmp_path / ("in." + kind + (".gz" if compress else ""))
        _write(path, text, compress)
        run = _run([model_path, path, "-o", tmp_path / "out.csv", "--domain"])
    assert run.returncode == 0, run.stderr.decode()
    rows = _read(tmp_path / "out.csv")
    assert rows[0] == [id_name, "value", "uncertainty", "t2", "t2_limit95", "t2_limit99", "domain", "error"]
    assert rows[1:] == _expected_rows(model, smiles, names)
    assert b"scored %d molecules, 0 failed" % len(smiles) in run.stderr


def test_bad_molecules_and_lines_are_reported_where_they_are(smiles, model_path, tmp_path):
    model = qsm.load(model_path)
    good = smiles[:6]
    # SMILES file: the molecules on lines 3 and 6 fail (line 5 is blank and skipped).
    smi = tmp_path / "in.smi"
    smi.write_text("%s a\n%s b\nC1CC c\n%s d\n\nc1cccc1 e\n%s f\n" % tuple(good[:4]))
    # Table: a short row, a bad SMILES, an empty SMILES, a separators-only row (skipped).
    table = tmp_path / "in.csv"
    table.write_text("id,smiles,note\na,%s,x\nb,%s\nc,C(C)(C)(C)(C)C,x\nd,,x\n,,\ne,%s,x\n" % tuple(good[:3]))
    # SD file: the second record has no molecule block end, the third a bad atom line; the
    # fourth has an empty title line, so its position is its identifier.
    sd = _sd_text(good[:4], ["m1", "m2", "m3", ""]).split("$$$$\n")
    sd[1] = sd[1].replace("M  END", "M  XYZ")
    sd[2] = "\n".join(l if i != 4 else l[:10] + "nonsense" for i, l in enumerate(sd[2].split("\n")))
    sdf = tmp_path / "in.sdf"
    sdf.write_text("$$$$\n".join(sd))
    line_of_m3 = 1 + sum(part.count("\n") + 1 for part in sd[:2])

    cases = [
        (smi, {3: "line 3: cannot parse SMILES 'C1CC'", 5: "line 6: cannot parse SMILES 'c1cccc1'"},
         ["a", "b", "c", "d", "e", "f"], good[:4]),
        (table, {2: "line 3: 2 fields; the header has 3", 3: "line 4: cannot parse SMILES",
                 4: "line 5: empty SMILES"}, ["a", "b", "c", "d", "e"], [good[0], good[2]]),
        (sdf, {2: "record 2 (line %d): no 'M  END' line" % (line_of_m3 - sd[1].count("\n") - 1),
               3: "record 3 (line %d): cannot read the molecule" % line_of_m3}, ["m1", "m2", "m3", "4"],
         [good[0], good[3]]),
    ]
    for path, failures, ids, good_smiles in cases:
        run = _run([model_path, path, "-o", tmp_path / "out.csv"])
        assert run.returncode == 0, run.stderr.decode()
        rows = _read(tmp_path / "out.csv")[1:]
        assert [r[0] for r in rows] == ids, path
        scored = [i + 1 for i in range(len(ids)) if i + 1 not in failures]
        for n, expected in failures.items():
            row = rows[n - 1]
            assert row[1:-1] == ["", ""] and row[-1].startswith(expected), (path, row)
        assert [rows[n - 1] for n in scored] == _expected_rows(model, good_smiles, [ids[n - 1] for n in scored],
                                                                 domain=False)
        assert b"%d failed" % len(failures) in run.stderr


def test_a_model_input_outside_the_descriptor_set_is_refused_before_any_work(model_path, tmp_path):
    from sklearn.linear_model import Ridge

    X = np.random.default_rng(1).normal(size=(30, 3))
    path = tmp_path / "other.qsm"
    from_sklearn(Ridge().fit(X, X[:, 0]), ["TPSA", "logD", "pKa"], uncertainty95=0.3).save(str(path))
    (tmp_path / "in.smi").write_text("CCO\n")
    run = _run([path, tmp_path / "in.smi", "-o", tmp_path / "out.csv", "--explain", tmp_path / "pictures"])
    assert run.returncode == 2 and b"logD, pKa" in run.stderr
    assert not os.path.exists(tmp_path / "out.csv") and not os.path.exists(tmp_path / "pictures")
    # A table without a SMILES column is refused too, naming the header.
    (tmp_path / "t.csv").write_text("id,structure\n1,CCO\n")
    run = _run([model_path, tmp_path / "t.csv", "-o", tmp_path / "out.csv"])
    assert run.returncode == 2 and b"no SMILES column" in run.stderr and b"structure" in run.stderr
    # So are an input that is not there and an output folder that is not there, by their paths.
    run = _run([model_path, tmp_path / "absent.smi", "-o", tmp_path / "out.csv"])
    assert run.returncode == 2 and b"absent.smi" in run.stderr
    run = _run([model_path, tmp_path / "in.smi", "-o", tmp_path / "nowhere" / "out.csv"])
    assert run.returncode == 2 and b"cannot write " + str(tmp_path / "nowhere" / "out.csv").encode() in run.stderr


@pytest.fixture(scope="module")
def client():
    with local_client(2) as c:
        yield c


def test_same_bytes_in_one_process_with_workers_and_on_a_cluster(smiles, model_path, client, tmp_path):
    model = qsm.load(model_path)
    path = tmp_path / "in.smi"
    path.write_text("".join("%s n%d\n" % (s, i) for i, s in enumerate(smiles)) + "C1CC bad\n")
    outputs = {}
    for label, kwargs in [("one", dict(chunk_records=1000)), ("one-small-chunks", dict(chunk_records=7)),
                          ("cluster", dict(client=client, chunk_records=19))]:
        for suffix in (".csv", ".csv.gz"):
            out = tmp_path / (label + suffix)
            summary = molecules.score_file(model, str(path), str(out), domain=True, **kwargs)
            assert (summary.rows, summary.failed) == (len(smiles) + 1, 1)
            outputs[label + suffix] = out.read_bytes()
    for suffix in (".csv", ".csv.gz"):
        assert outputs["one-small-chunks" + suffix] == outputs["one" + suffix]
        assert outputs["cluster" + suffix] == outputs["one" + suffix]
    assert outputs["one.csv.gz"][:2] == b"\x1f\x8b" and gzip.decompress(outputs["one.csv.gz"]) == outputs["one.csv"]
    # Nothing is left beside the outputs: no temporaries, no shard folders.
    assert sorted(os.listdir(tmp_path)) == sorted(["in.smi"] + list(outputs))
    # The command with two local workers writes the same bytes.
    run = _run([model_path, path, "-o", tmp_path / "cli.csv", "--domain", "--workers", "2", "--chunk", "31"])
    assert run.returncode == 0, run.stderr.decode()
    assert (tmp_path / "cli.csv").read_bytes() == outputs["one.csv"]


def test_explain_writes_one_picture_per_scored_molecule(smiles, model_path, tmp_path):
    path = tmp_path / "in.smi"
    path.write_text("%s first\nC1CC broken\n%s third\n" % (smiles[0], smiles[1]))
    run = _run([model_path, path, "-o", tmp_path / "out.csv", "--explain", tmp_path / "pictures"])
    assert run.returncode == 0, run.stderr.decode()
    assert sorted(os.listdir(tmp_path / "pictures")) == ["000001_first.svg", "000003_third.svg"]
    svg = (tmp_path / "pictures" / "000001_first.svg").read_text()
    assert svg.startswith("<?xml") and "atom-0" in svg


def _descendants(pid):
    import psutil

    try:
        return psutil.Process(pid).children(recursive=True)
    except psutil.NoSuchProcess:
        return []


def _wait_for(condition, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def _parts(folder):
    found = [d for d in os.listdir(folder) if ".qsm-parts-" in d]
    return [f for d in found for f in os.listdir(os.path.join(folder, d)) if f.endswith(".csv")]


def test_faults_on_a_local_cluster_leave_the_output_unchanged(model_path, tmp_path):
    """A worker process killed mid-run is survived; a run killed as a whole
    and started again keeps the chunks it had and ends with the same bytes."""
    many = _nci(1500)
    path = tmp_path / "in.smi"
    path.write_text("".join("%s n%d\n" % (s, i) for i, s in enumerate(many)))
    reference = tmp_path / "reference.csv"
    summary = molecules.score_file(str(model_path), str(path), str(reference), domain=True)
    assert summary.rows == len(many)
    command = [model_path, path, "--domain", "--workers", "2", "--chunk", "20"]
    work = tmp_path / "runs"
    work.mkdir()

    def start(out):
        return subprocess.Popen([sys.executable, "-m", "qsm.chem", "score"] + [str(a) for a in command] +
                                ["-o", str(out)], env=_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)

    runs = []
    try:
        # One worker process killed once the first chunks are done.
        run = start(work / "killed-worker.csv")
        runs.append(run)
        _wait_for(lambda: len(_parts(work)) >= 2, 120, "the first chunks")
        workers = [p for p in _descendants(run.pid) if "spawn_main" in " ".join(p.cmdline())]
        assert workers, [p.cmdline() for p in _descendants(run.pid)]
        workers[0].kill()
        _, err = run.communicate(timeout=300)
        assert run.returncode == 0, err.decode()
        assert (work / "killed-worker.csv").read_bytes() == reference.read_bytes()
        assert not _parts(work)

        # The whole run killed, then started again.
        run = start(work / "restarted.csv")
        runs.append(run)
        _wait_for(lambda: len(_parts(work)) >= 5, 120, "the first chunks")
        os.killpg(run.pid, signal.SIGKILL)
        run.wait(timeout=60)
        kept = len(_parts(work))
        assert not os.path.exists(work / "restarted.csv")
        run = start(work / "restarted.csv")
        runs.append(run)
        _, err = run.communicate(timeout=300)
        assert run.returncode == 0, err.decode()
        resumed = int(err.decode().split(" of ")[0].rsplit(" ", 1)[1])
        assert resumed >= kept - 2 and resumed >= 3, err.decode()  # shards being renamed at the kill may be missing
        assert (work / "restarted.csv").read_bytes() == reference.read_bytes()
        assert sorted(os.listdir(work)) == ["killed-worker.csv", "restarted.csv"]
    finally:
        for run in runs:
            if run.poll() is None:
                os.killpg(run.pid, signal.SIGKILL)
                run.wait(timeout=60)
            else:
                try:
                    os.killpg(run.pid, signal.SIGKILL)  # workers left by a killed run
                except ProcessLookupError:
                    pass
