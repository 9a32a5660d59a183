"""Scoring across a local Dask cluster of worker processes: the same rows as
in one process, and shard output equal to `qsm predict` on the whole input."""

import contextlib
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import qsm

from conftest import bits, local_client, read_inputs, write_csv

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")
qdask = pytest.importorskip("qsm.dask")


@pytest.fixture(scope="module")
def client():
    with local_client(2) as c:
        yield c


def _table(samples_dir, name, repeat=40):
    columns, X = read_inputs(samples_dir / (name + ".csv"))
    rng = np.random.default_rng(2)
    X = np.vstack([X * rng.uniform(0.5, 1.5, size=X.shape) for _ in range(repeat)]).astype(np.float32)
    X[::17, 0] = np.nan
    df = pd.DataFrame(X, columns=columns)
    df.insert(0, "compound", ["C%04d" % i for i in range(len(df))])
    return df


@pytest.mark.parametrize("name", ["RandomForestClassificationModel", "PLSModel", "DTPLSModel"])
def test_partitions_on_two_workers_give_the_single_process_rows(name, samples_dir, client):
    model = qsm.load(samples_dir / (name + ".qsm"))
    table = _table(samples_dir, name)
    ddf = dd.from_pandas(table, npartitions=8)
    assert ddf.npartitions == 8
    scored = qdask.predict(ddf, model)
    assert list(scored.columns) == list(table.columns) + qdask.output_columns(model)
    result = scored.compute()
    first, second = model.predict(table)
    pd.testing.assert_frame_equal(result[table.columns], table)
    if model.kind == "continuous":
        np.testing.assert_array_equal(bits(result["value"]), bits(first))
        np.testing.assert_array_equal(bits(result["uncertainty"]), bits(second))
    else:
        assert list(result["category"]) == [model.categories[i] for i in first]
        np.testing.assert_array_equal(bits(result[model.categories].to_numpy()), bits(second))


def test_missing_columns_and_clashing_names(samples_dir):
    model = qsm.load(samples_dir / "PLSModel.qsm")
    ddf = dd.from_pandas(_table(samples_dir, "PLSModel", repeat=1), npartitions=2)
    with pytest.raises(KeyError, match="MW"):
        qdask.predict(ddf.drop(columns=["MW"]), model)
    with pytest.raises(ValueError, match="replace input columns"):
        qdask.predict(ddf, model, columns=["logP", "u"])


def _shards(samples_dir, name, folder, with_ids):
    table = _table(samples_dir, name, repeat=25)
    columns = list(table.columns[1:])
    folder.mkdir()
    pieces = np.array_split(np.arange(len(table)), 5)
    for k, rows in enumerate(pieces):
        part = table.iloc[rows]
        write_csv(folder / ("shard%d.csv" % k), columns, part[columns].to_numpy(),
                  ids=list(part["compound"]) if with_ids else None)
    whole = folder.parent / "whole.csv"
    write_csv(whole, columns, table[columns].to_numpy(), ids=list(table["compound"]) if with_ids else None)
    return whole, len(pieces)


@pytest.mark.parametrize("name, with_ids, domain", [("RandomForestRegressionModel", True, False),
                                                    ("DTreeModel", False, True),
                                                    ("GaussianProcessCatModel", True, True)])
def test_shard_scoring_equals_qsm_predict_on_the_whole_input(name, with_ids, domain, samples_dir, client, qsm_cli,
                                                             tmp_path):
    model_path = samples_dir / (name + ".qsm")
    whole, count = _shards(samples_dir, name, tmp_path / "shards", with_ids)
    counts = qdask.score_shards(model_path, str(tmp_path / "shards" / "*.csv"), str(tmp_path / "out"), client,
                                domain=domain)
    assert len(counts) == count
    expected = subprocess.run([qsm_cli, "predict", str(model_path), str(whole)] + (["--domain"] if domain else []),
                              check=True, capture_output=True, text=True, timeout=120).stdout.splitlines()
    assert ("domain" in expected[0]) == domain
    got = []
    for k in range(count):
        lines = (tmp_path / "out" / ("shard%d.csv" % k)).read_text().splitlines()
        assert lines[0] == expected[0]
        got.extend(lines[1:])
    assert got == expected[1:]
    # Only the shards: no temporaries and no record of the run are left.
    assert sorted(os.listdir(tmp_path / "out")) == ["shard%d.csv" % k for k in range(count)]


def test_partitions_with_domain_columns_equal_model_domain(samples_dir, client):
    model = qsm.load(samples_dir / "PLSModel.qsm")
    table = _table(samples_dir, "PLSModel")
    result = qdask.predict(dd.from_pandas(table, npartitions=4), model, domain=True).compute()
    assert list(result.columns[-4:]) == ["t2", "t2_limit95", "t2_limit99", "domain"]
    dom = model.domain(table)
    assert list(result["domain"]) == list(dom["verdict"]) and set(dom["verdict"]) >= {"outside"}
    for column, key in (("t2", "statistic"), ("t2_limit95", "limit95"), ("t2_limit99", "limit99")):
        np.testing.assert_array_equal(bits(result[column]), bits(dom[key]))
    values, _ = model.predict(table)
    np.testing.assert_array_equal(bits(result["value"]), bits(values))


@pytest.mark.parametrize("cell, message", [("inf", "'inf' is not a number"), ("0x1p3", "'0x1p3' is not a number"),
                                           ("1e400", "'1e400' is beyond the range of a float"),
                                           (None, "line 3: 4 fields; the header has 5")])
def test_shard_cells_and_rows_follow_the_command_rules(cell, message, samples_dir, client, qsm_cli, tmp_path):
    model_path = samples_dir / "PLSModel.qsm"
    (tmp_path / "shards").mkdir()
    bad = "x,1,%s,3,4" % cell if cell is not None else "x,1,2,3"
    text = "id,ext,logP,MW,TPSA\na,1,2,3,4\n%s\n" % bad
    (tmp_path / "shards" / "s.csv").write_text(text)
    command = subprocess.run([qsm_cli, "predict", str(model_path), str(tmp_path / "shards" / "s.csv")],
                             capture_output=True, text=True, timeout=60)
    assert command.returncode != 0 and message in command.stderr
    with pytest.raises(ValueError, match=message):
        qdask.score_shards(model_path, str(tmp_path / "shards" / "*.csv"), str(tmp_path / "out"), client)
    assert not os.path.exists(tmp_path / "out" / "s.csv")
    # The binding's cell reader follows the same rule.
    with pytest.raises(ValueError, match="not a number|beyond the range") if cell else contextlib.nullcontext():
        qsm._core.parse_cells([cell or "2"])


def test_output_folder_holding_the_inputs_is_refused(samples_dir, tmp_path):
    _shards(samples_dir, "PLSModel", tmp_path / "shards", True)
    before = {p.name: p.read_bytes() for p in (tmp_path / "shards").iterdir()}
    os.symlink(tmp_path / "shards", tmp_path / "link")
    for out in (tmp_path / "shards", tmp_path / "link", tmp_path / "shards" / "."):
        with pytest.raises(ValueError, match="would replace an input shard"):
            qdask.score_shards(samples_dir / "PLSModel.qsm", str(tmp_path / "shards" / "*.csv"), str(out), None)
    assert {p.name: p.read_bytes() for p in (tmp_path / "shards").iterdir()} == before


def test_a_link_planted_beside_an_output_shard_is_not_followed(samples_dir, client, tmp_path):
    model_path = samples_dir / "PLSModel.qsm"
    _shards(samples_dir, "PLSModel", tmp_path / "shards", True)
    out = tmp_path / "out"
    out.mkdir()
    victim = tmp_path / "victim"
    victim.write_text("precious\n")
    for k in range(5):
        os.symlink(victim, out / ("shard%d.csv.part" % k))
    qdask.score_shards(model_path, str(tmp_path / "shards" / "*.csv"), str(out), client)
    assert victim.read_text() == "precious\n"
    assert (out / "shard0.csv").read_text().startswith("id,value,uncertainty\n")


def test_a_run_started_again_keeps_the_shards_it_completed(samples_dir, client, qsm_cli, tmp_path):
    model_path = samples_dir / "DTreeModel.qsm"
    whole, count = _shards(samples_dir, "DTreeModel", tmp_path / "shards", False)
    shard3 = tmp_path / "shards" / "shard3.csv"
    good = shard3.read_bytes()
    lines = good.decode().splitlines(True)
    # A cell that is not a number; the row count stays, so the numbering of the rows after it too.
    lines[4] = "oops" + lines[4][lines[4].find(","):] if "," in lines[4] else "oops\n"
    shard3.write_text("".join(lines))
    pattern, out = str(tmp_path / "shards" / "*.csv"), tmp_path / "out"
    with pytest.raises(ValueError, match="shard3.csv: line 5"):
        qdask.score_shards(model_path, pattern, str(out), client, domain=True)
    assert not (out / "shard3.csv").exists()
    kept = {k: os.stat(out / ("shard%d.csv" % k)) for k in range(count) if k != 3}
    assert len(kept) == count - 1
    shard3.write_bytes(good)
    counts = qdask.score_shards(model_path, pattern, str(out), client, domain=True)
    for k, st in kept.items():  # not written again
        again = os.stat(out / ("shard%d.csv" % k))
        assert (again.st_ino, again.st_mtime_ns) == (st.st_ino, st.st_mtime_ns)
    expected = subprocess.run([qsm_cli, "predict", str(model_path), str(whole), "--domain"], check=True,
                              capture_output=True, text=True, timeout=120).stdout.splitlines()
    got = [l for k in range(count) for l in (out / ("shard%d.csv" % k)).read_text().splitlines()[1:]]
    assert got == expected[1:] and sum(counts) == len(expected) - 1
    assert sorted(os.listdir(out)) == ["shard%d.csv" % k for k in range(count)]


def test_shard_command_on_a_local_cluster(samples_dir, qsm_cli, tmp_path):
    name = "PLSModel"
    model_path = samples_dir / (name + ".qsm")
    whole, count = _shards(samples_dir, name, tmp_path / "shards", True)
    env = dict(os.environ)
    command = [sys.executable, "-m", "qsm.dask", str(model_path), str(tmp_path / "shards" / "*.csv"),
               "-o", str(tmp_path / "out"), "--workers", "2", "--domain"]
    run = subprocess.run(command, capture_output=True, text=True, timeout=300, env=env)
    assert run.returncode == 0, run.stderr
    expected = subprocess.run([qsm_cli, "predict", str(model_path), str(whole), "--domain"], check=True,
                              capture_output=True, text=True).stdout.splitlines()
    got = [line for k in range(count) for line in (tmp_path / "out" / ("shard%d.csv" % k)).read_text().splitlines()[1:]]
    assert got == expected[1:]
    # A bad cell fails the command with the shard, column and cell named.
    (tmp_path / "shards" / "shard1.csv").write_text("id,ext,logP,MW,TPSA\nx,1,2,abc,4\n")
    run = subprocess.run(command, capture_output=True, text=True, timeout=300, env=env)
    assert run.returncode != 0 and "shard1.csv" in run.stderr and "'abc' is not a number" in run.stderr
