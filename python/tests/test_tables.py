"""Tables as spreadsheets export them, scored by the Dask shard command as
`qsm predict` scores them: the same reader, the same outcome."""

import subprocess

import pytest

from conftest import local_client

import qsm

distributed = pytest.importorskip("distributed")
qdask = pytest.importorskip("qsm.dask")

REFERENCE = "name,ext,logP,MW,TPSA\nr1,1,2,3,4\nr2,0.5,,2.5,3.5\n"


def utf16(text):
    return b"\xff\xfe" + text.encode("utf-16-le")


# (file name, bytes, reader options, error text or None for the reference's results)
EXPORTS = [
    ("semicolons.csv", b"name;ext;logP;MW;TPSA\r\nr1;1;2;3;4\r\nr2;0,5;;2,5;3,5\r\n", {}, None),
    ("unicode.txt", utf16("name\text\tlogP\tMW\tTPSA\r\nr1\t1\t2\t3\t4\r\nr2\t0.5\t\t2.5\t3.5\r\n"), {}, None),
    ("mac.csv", b"name,ext,logP,MW,TPSA\rr1,1,2,3,4\rr2,0.5,,2.5,3.5\r", {}, None),
    ("trailing.csv", (REFERENCE + ",,,,\n,,,,\n").encode(), {}, None),
    ("na.csv", b"name,ext,logP,MW,TPSA\nr1,1,2,3,4\nr2,0.5,#N/A,2.5,3.5\n", {"missing": ["NA", "#N/A"]}, None),
    ("na.csv", None, {}, "line 3, column 'logP': '#N/A' is not a number; --missing '#N/A' reads it as a missing value"),
    ("index.csv", b",name,ext,logP,MW,TPSA\n0,r1,1,2,3,4\n1,r2,0.5,,2.5,3.5\n", {}, None),
    ("reordered.csv", b"TPSA,MW,name,logP,ext\n4,3,r1,2,1\n3.5,2.5,r2,,0.5\n", {}, None),
    ("misspelled.csv", b"name,ext,LogP,M.W.,TPSA\nr1,1,2,3,4\n", {},
     "2 columns 'logP' (model input 2; the header has 'LogP'), 'MW' (model input 3; the header has 'M.W.') are "
     "missing from the header"),
]


@pytest.fixture(scope="module")
def client():
    with local_client(1) as c:
        yield c


@pytest.fixture(scope="module")
def model_path(samples_dir):
    path = samples_dir / "PLSModel.qsm"
    assert qsm.load(path).columns == ["ext", "logP", "MW", "TPSA"]
    return path


@pytest.mark.parametrize("name, data, options, error", EXPORTS,
                         ids=["%s%s" % (e[0], "-error" if e[3] else "") for e in EXPORTS])
def test_exports_read_as_qsm_predict_reads_them(name, data, options, error, model_path, client, qsm_cli, tmp_path):
    (tmp_path / "reference.csv").write_text(REFERENCE)
    expected = subprocess.run([qsm_cli, "predict", str(model_path), str(tmp_path / "reference.csv")], check=True,
                              capture_output=True, text=True, timeout=120).stdout
    shards = tmp_path / "shards"
    shards.mkdir()
    (shards / name).write_bytes(data if data is not None else [e for e in EXPORTS if e[0] == name][0][1])
    if error:
        with pytest.raises(ValueError, match=error.replace("(", r"\(").replace(")", r"\)")):
            qdask.score_shards(model_path, str(shards / "*"), str(tmp_path / "out"), client, **options)
        return
    counts = qdask.score_shards(model_path, str(shards / "*"), str(tmp_path / "out"), client, **options)
    assert counts == [2]
    # Results are separated like the input, as qsm predict separates them.
    separator = ";" if b";" in data else "\t" if b"\t" in data else ","
    assert (tmp_path / "out" / name).read_text() == expected.replace(",", separator)


def test_bad_rows_skipped_and_reported_beside_each_shard(model_path, client, tmp_path):
    shards = tmp_path / "shards"
    shards.mkdir()
    (shards / "a.csv").write_text("name,ext,logP,MW,TPSA\nr1,1,2,3,4\nbad,1,oops,3,4\nshort,1,2\nr2,0.5,,2.5,3.5\n")
    counts = qdask.score_shards(model_path, str(shards / "*.csv"), str(tmp_path / "out"), client, on_error="skip")
    assert counts == [2]
    assert [line.split(",")[0] for line in (tmp_path / "out" / "a.csv").read_text().splitlines()] == ["name", "r1", "r2"]
    assert (tmp_path / "out" / "a.csv.errors.csv").read_text() == (
        "line,column,reason\n3,logP,'oops' is not a number\n4,,3 fields; the header has 5\n")
    with pytest.raises(ValueError, match="on_error is 'stop' or 'skip'"):
        qdask.score_shards(model_path, str(shards / "*.csv"), str(tmp_path / "out2"), client, on_error="ignore")


def test_the_shard_command_takes_the_reader_options(model_path, qsm_cli, tmp_path):
    import sys

    shards = tmp_path / "shards"
    shards.mkdir()
    (shards / "na.csv").write_bytes(b"name;ext;logP;MW;TPSA\nr1;1;2;3;4\nr2;0,5;#N/A;2,5;3,5\n")
    (tmp_path / "reference.csv").write_text(REFERENCE)
    expected = subprocess.run([qsm_cli, "predict", str(model_path), str(tmp_path / "reference.csv")], check=True,
                              capture_output=True, text=True, timeout=120).stdout
    command = [sys.executable, "-m", "qsm.dask", str(model_path), str(shards / "*.csv"), "-o", str(tmp_path / "out"),
               "--workers", "1", "--missing", "NA,#N/A", "--decimal-comma"]
    run = subprocess.run(command, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert (tmp_path / "out" / "na.csv").read_text() == expected.replace(",", ";")
