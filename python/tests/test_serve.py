"""The JSON API of qsm.serve, against a server process on 127.0.0.1: every
endpoint, per-item errors, the limits, bad requests, and many clients at once."""

import concurrent.futures
import gzip
import json
import time

import numpy as np
import pytest

pytest.importorskip("rdkit")
pytest.importorskip("aiohttp")
pytest.importorskip("sklearn")

import qsm
from qsm import chem, serve

from servetools import QUERY, build_models, expected, multipart, request, running_server

LIMITS = ("--max-molecules", "40", "--max-atoms", "60", "--max-body", "60000")


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    return build_models(tmp_path_factory.mktemp("serve_models"), hostile=True)


@pytest.fixture(scope="module")
def server(models, qsm_cli):
    # Two files with one stem: the second gets its own ID.
    twin = models["forest"].parent / "twin"
    twin.mkdir(exist_ok=True)
    (twin / "forest.qsm").write_bytes(models["forest"].read_bytes())
    with running_server([models["forest"], models["classes"], models["hostile"], twin / "forest.qsm"],
                        "--qsm", qsm_cli, *LIMITS) as (base, proc):
        yield base, proc
    # After all the requests above, SIGTERM stops it cleanly.
    assert proc.returncode == 0, proc.returncode


def predict(base, body):
    return request(base, "/api/v1/predict", body)


def assert_results_equal_package(model, smiles, results):
    """API results for good SMILES carry the very numbers of chem.descriptors +
    Model.predict + Model.domain."""
    X, (first, second), domain = expected(model, smiles)
    for r, item in enumerate(results):
        assert item["error"] is None and item["smiles"] == smiles[r]
        if model.kind == "continuous":
            assert np.float32(item["value"]) == first[r] and np.float32(item["uncertainty"]) == second[r]
        else:
            assert item["category"] == model.categories[first[r]]
            assert [np.float32(item["scores"][c]) for c in model.categories] == list(second[r])
        for key, column in (("t2", "statistic"), ("limit95", "limit95"), ("limit99", "limit99")):
            # JSON has no NaN: where the model makes no test the API says null.
            want = domain[column][r]
            assert item[key] is None if np.isnan(want) else np.float32(item[key]) == want
        assert item["verdict"] == domain["verdict"][r]


def test_models_are_listed_with_their_metadata_and_ids_made_from_file_names(server, models):
    base, _ = server
    status, _, body = request(base, "/api/v1/models")
    assert status == 200
    listed = {m["id"]: m for m in body["models"]}
    assert list(listed) == ["forest", "classes", "hostile", "forest-2"]
    forest = qsm.load(models["forest"])
    assert listed["forest"]["name"] == "logP forest" and listed["forest"]["kind"] == "continuous"
    assert listed["forest"]["columns"] == forest.columns and listed["forest"]["method"] == forest.method
    assert listed["classes"]["categories"] == ["insoluble", "moderate", "soluble"]
    assert listed["hostile"]["name"] == "<script>console.error('QSM-PWNED')</script>"

    status, _, one = request(base, "/api/v1/models/classes")
    assert status == 200 and one["metadata"] == qsm.load(models["classes"]).metadata()
    for path in ("/api/v1/models/nope", "/api/v1/models/..%2Fforest", "/api/v1/nothing"):
        status, _, body = request(base, path)
        assert status == 404 and body["error"], path


@pytest.mark.parametrize("model_id", ["forest", "classes"])
def test_smiles_are_scored_in_order_with_per_item_errors(server, models, model_id):
    base, _ = server
    model = qsm.load(models[model_id])
    smiles = [QUERY[0], "C1CC", QUERY[1], "", QUERY[2], "not a smiles", QUERY[3]]
    status, _, body = predict(base, {"model": model_id, "smiles": smiles, "contributions": True})
    assert status == 200 and body["model"] == model_id
    results = body["results"]
    assert [r["smiles"] for r in results] == smiles
    bad = [1, 3, 5]
    for i in bad:
        # The same fields as a scored item, null.
        assert results[i]["error"] and set(results[i]) == set(results[0])
        assert all(results[i][k] is None for k in results[i] if k not in ("error", "smiles"))
    assert "C1CC" in results[1]["error"]
    good = [i for i in range(len(smiles)) if i not in bad]
    assert_results_equal_package(model, [smiles[i] for i in good], [results[i] for i in good])
    # Contributions: one per atom, as Model.explain gives them.
    for i in good:
        w = chem.atom_weights(smiles[i], model.columns)
        _, atoms = model.explain(w.sum(axis=1).astype(np.float32), w.astype(np.float32))
        assert results[i]["atoms"] == [float(a) for a in atoms]


def test_pictures_are_svg_with_an_atom_class_per_atom(server):
    base, _ = server
    _, _, body = predict(base, {"model": "hostile", "smiles": ["CCO", "c1ccccc1O", "C1CC"], "pictures": True})
    pics = [r.get("picture") for r in body["results"]]
    assert pics[2] is None and "atoms" not in body["results"][0]
    import xml.etree.ElementTree as ET

    for pic, atoms in zip(pics[:2], (3, 7)):
        ET.fromstring(pic)  # well-formed although the model's category names hold markup
        assert all("atom-%d" % a in pic for a in range(atoms))
        assert "<script" not in pic


def test_rows_by_name_and_in_column_order_with_per_item_errors(server, models):
    base, _ = server
    model = qsm.load(models["forest"])
    X, (values, uncertainties), _ = expected(model, QUERY[:3])
    by_name = [dict(zip(model.columns, map(float, x))) for x in X]
    in_order = [list(map(float, x)) for x in X]
    missing = dict(by_name[0])
    del missing["TPSA"]
    text = dict(by_name[0], TPSA="12")
    huge = list(in_order[0])
    huge[3] = 1e39
    with_null = dict(by_name[0], TPSA=None, extra="ignored")
    rows = [by_name[0], in_order[1], missing, text, in_order[2][:-1], huge, by_name[2], with_null]
    status, _, body = predict(base, {"model": "forest", "rows": rows})
    assert status == 200
    r = body["results"]
    for i, k in ((0, 0), (1, 1), (6, 2)):
        assert r[i]["error"] is None
        assert np.float32(r[i]["value"]) == values[k] and np.float32(r[i]["uncertainty"]) == uncertainties[k]
    expected_errors = {2: "TPSA", 3: "not a number", 4: "has 21 values; the model takes 22", 5: "beyond the float range"}
    for i, fragment in expected_errors.items():
        assert r[i]["error"].startswith("row %d: " % (i + 1)) and fragment in r[i]["error"], r[i]
        assert set(r[i]) == set(r[0]) and r[i]["value"] is None and r[i]["verdict"] is None
    # null is a missing value, as an empty cell is for qsm predict.
    nan_row = np.array([[np.nan if c == "TPSA" else v for c, v in zip(model.columns, X[0])]], dtype=np.float32)
    v, u = model.predict(nan_row)
    assert r[7]["error"] is None
    assert (r[7]["value"], r[7]["uncertainty"]) == (
        None if np.isnan(v[0]) else float(v[0]), None if np.isnan(u[0]) else float(u[0]))


BIG = "C" * 61


@pytest.mark.parametrize("body, content_type, status, fragment", [
    ("{\"model\": \"forest\", \"smiles\": [", "application/json", 400, "not valid JSON"),
    ("[1, 2]", "application/json", 400, "JSON object"),
    ("{\"model\": \"forest\", \"smiles\": [NaN]}", "application/json", 400, "NaN"),
    (b"\xff\xfe{}", "application/json", 400, "not valid JSON"),
    pytest.param("[" * 50000, "application/json", 400, "too deeply", id="deeply-nested"),
    ({"model": "forest", "smiles": ["CCO"]}, "text/plain", 415, "JSON"),
    ({"model": "nope", "smiles": ["CCO"]}, "application/json", 404, "unknown model \"nope\""),
    ({"model": "../../etc/passwd", "smiles": ["CCO"]}, "application/json", 404, "unknown model"),
    ({"model": 3, "smiles": ["CCO"]}, "application/json", 400, "\"model\" must be a string"),
    ({"smiles": ["CCO"]}, "application/json", 400, "\"model\" is missing"),
    ({"model": "forest"}, "application/json", 400, "either \"smiles\""),
    ({"model": "forest", "smiles": [], "rows": []}, "application/json", 400, "either \"smiles\""),
    ({"model": "forest", "smiles": "CCO"}, "application/json", 400, "\"smiles\" must be a list"),
    ({"model": "forest", "smiles": ["CCO", 5]}, "application/json", 400, "smiles[1] is not a string"),
    ({"model": "forest", "rows": [[1], "x"]}, "application/json", 400, "rows[1]"),
    ({"model": "forest", "rows": [[1]], "pictures": True}, "application/json", 400, "need molecules"),
    ({"model": "forest", "smiles": ["CCO"], "pictures": "yes"}, "application/json", 400, "\"pictures\""),
    ({"model": "forest", "smile": ["CCO"]}, "application/json", 400, "unknown fields: smile"),
    ({"model": "forest", "smiles": ["C"] * 41}, "application/json", 413, "at most 40"),
    pytest.param({"model": "forest", "smiles": ["C" * 70000]}, "application/json", 413, "larger than 60000 bytes",
                 id="body-too-large"),
])
def test_bad_requests_get_a_4xx_naming_the_problem_and_the_server_goes_on(server, body, content_type, status, fragment):
    base, proc = server
    got, _, answer = request(base, "/api/v1/predict", body, content_type=content_type)
    assert got == status and fragment in answer["error"], answer
    assert proc.poll() is None
    ok, _, after = predict(base, {"model": "forest", "smiles": ["CCO"]})
    assert ok == 200 and after["results"][0]["error"] is None


def test_wrong_method_and_oversized_molecules(server):
    base, _ = server
    status, _, body = request(base, "/api/v1/predict", method="GET")
    assert status == 405 and body["error"]
    # A molecule above the atom limit is refused on its own; the others are scored.
    status, _, body = predict(base, {"model": "forest", "smiles": ["CCO", BIG, "[Na+].[Cl-]"]})
    assert status == 200
    assert "61 atoms" in body["results"][1]["error"] and "at most 60" in body["results"][1]["error"]
    assert set(body["results"][1]) == set(body["results"][0]) and body["results"][1]["value"] is None
    assert body["results"][0]["error"] is None and body["results"][2]["error"] is None


SMI = "c1ccccc1C(=O)NCCO benzamide\nC1CC broken\n\n# a comment\nCC(C)Cc1ccc(cc1)C(C)C(=O)O ibuprofen\n"
CSV = "id,SMILES,activity\nm1,c1ccccc1C(=O)NCCO,1\nm2,C1CC,2\nm3,\"CC(C)Cc1ccc(cc1)C(C)C(=O)O\",3\n"


def _sd():
    from rdkit import Chem

    blocks = []
    for name, s in (("benzamide", QUERY[0]), ("ibuprofen", QUERY[1])):
        m = Chem.MolFromSmiles(s)
        m.SetProp("_Name", name)
        blocks.append(Chem.MolToMolBlock(m) + "$$$$\n")
    broken = "broken\n  test\n\n  2  1  0  0  0  0  0  0  0  0999 V2000\nnot an atom line\n$$$$\n"
    return blocks[0] + broken + blocks[1]


@pytest.mark.parametrize("name, text, bad_where", [
    ("mols.smi", SMI, "line 2"),
    ("table.csv", CSV, "line 3"),
    ("records.sdf", None, "record 2"),
], ids=["smiles", "csv", "sd"])
@pytest.mark.parametrize("compress", ["plain", "gzip", "gzip-members"])
def test_uploaded_files_score_like_smiles_and_name_bad_records(server, models, name, text, bad_where, compress):
    base, _ = server
    data = (text if text is not None else _sd()).encode()
    if compress == "gzip":
        data, name = gzip.compress(data), name + ".gz"
    elif compress == "gzip-members":
        # Two files joined with cat: the second member must not be lost.
        half = data.index(b"\n", len(data) // 2) + 1
        data, name = gzip.compress(data[:half]) + gzip.compress(data[half:]), name + ".gz"
    content_type, body = multipart({"model": "forest"}, name, data)
    status, _, answer = request(base, "/api/v1/predict-file", body, content_type=content_type)
    assert status == 200, answer
    results = answer["results"]
    assert len(results) == 3 and results[1]["error"].startswith(bad_where)
    assert [results[0]["name"], results[2]["name"]] in (["benzamide", "ibuprofen"], ["m1", "m3"])
    model = qsm.load(models["forest"])
    assert_results_equal_package(model, [results[0]["smiles"], results[2]["smiles"]], [results[0], results[2]])
    assert np.float32(results[0]["value"]) == expected(model, [QUERY[0]])[1][0][0]


@pytest.mark.parametrize("fields, name, data, status, fragment", [
    pytest.param({"model": "forest"}, "x.smi.gz", gzip.compress(b"C" * 70_000_000)[:50000], 413,
                 "once decompressed", id="gzip-bomb"),
    ({"model": "forest"}, "x.smi.gz", gzip.compress(SMI.encode())[:-6], 400, "gzip"),
    ({"model": "forest"}, "x.csv", b"id,name\n1,CCO\n", 400, "no SMILES column (columns: id, name)"),
    ({"model": "forest"}, "x.smi", b"CCO\xff\xfe\n", 400, "not UTF-8 text (line 1"),
    ({"model": "forest"}, "x.smi", ("C\n" * 41).encode(), 413, "more than 40 molecules"),
    ({"model": "nope"}, "x.smi", b"CCO\n", 404, "unknown model"),
    ({"model": "forest", "extra": "1"}, "x.smi", b"CCO\n", 400, "unknown form field"),
    ({"model": "forest"}, "x.csv", b"id,smiles\n1,\"CC\"O\n", 400, "cannot be read at line 2"),
])
def test_bad_uploads_get_a_4xx_naming_the_problem(server, fields, name, data, status, fragment):
    base, _ = server
    content_type, body = multipart(fields, name, data)
    got, _, answer = request(base, "/api/v1/predict-file", body, content_type=content_type)
    assert got == status and fragment in answer["error"], answer


@pytest.mark.parametrize("content_type, body, fragment", [
    ("multipart/form-data", b"garbage", "cannot be read"),
    ("multipart/form-data; boundary=xx", b"garbage", "cannot be read"),
    ("multipart/form-data; boundary=xx", b"--xx\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nCCO\r\n",
     "cannot be read"),
    ("multipart/form-data; boundary=xx", b"--xx\r\nContent-Type: multipart/mixed; boundary=yy\r\n"
     b"Content-Disposition: form-data; name=\"file\"\r\n\r\n--yy\r\n\r\nabc\r\n--yy--\r\n--xx--\r\n", "nested"),
    ("application/json", b"{}", "multipart form"),
])
def test_malformed_forms_get_a_400(server, content_type, body, fragment):
    base, proc = server
    status, _, answer = request(base, "/api/v1/predict-file", body, content_type=content_type)
    assert 400 <= status < 500 and fragment in answer["error"], answer
    assert proc.poll() is None


def test_requests_naming_another_host_are_refused(server):
    import http.client

    base, _ = server
    port = int(base.rsplit(":", 1)[1])
    for host, status in (("attacker.example:%d" % port, 421), ("localhost:%d" % port, 200)):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        connection.request("GET", "/api/v1/models", headers={"Host": host})
        assert connection.getresponse().status == status, host
        connection.close()


def test_model_card_is_the_report_page_and_ids_never_reach_the_file_system(server, qsm_cli, models):
    base, _ = server
    import subprocess

    status, headers, page = request(base, "/card/classes")
    report = subprocess.run([qsm_cli, "report", str(models["classes"])], capture_output=True, text=True,
                            check=True, timeout=60).stdout
    assert status == 200 and page == report
    assert headers["Content-Security-Policy"] == serve.CARD_POLICY
    for path in ("/card/..%2F..%2Fetc%2Fpasswd", "/card/forest.qsm", "/card/%2Ftmp"):
        assert request(base, path)[0] == 404


def test_card_without_the_command_is_the_escaped_description(models):
    import asyncio

    entries = serve.load_models([str(models["hostile"])])
    s = serve.Server(entries, qsm_cli=None)
    page = asyncio.run(s._make_card(entries["hostile"])).decode()
    assert "<script>" not in page and "&lt;script&gt;console.error" in page
    assert "sandbox=\"\"" in page


def test_page_and_its_assets_are_served_with_a_policy_that_loads_nothing_from_outside(server):
    base, _ = server
    status, headers, page = request(base, "/")
    assert status == 200 and "<script src=\"/static/app.js\"" in page
    policy = headers["Content-Security-Policy"]
    assert "default-src 'none'" in policy and "script-src 'self'" in policy and "http" not in policy
    for asset in ("/static/app.js", "/static/app.css"):
        status, _, text = request(base, asset)
        text = text.replace("\"http://www.w3.org/2000/svg\"", "")  # a namespace name, never fetched
        assert status == 200 and "http://" not in text and "https://" not in text
    assert request(base, "/static/..%2Fserve.py")[0] == 404


def test_heavy_scoring_leaves_the_event_loop_free(server):
    base, _ = server
    # Requests that draw 40 pictures each keep the scoring threads busy for a
    # while; the listing, which needs no scoring, is answered before any of them.
    body = {"model": "forest", "smiles": [QUERY[i % len(QUERY)] for i in range(40)], "pictures": True}
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        heavy = [pool.submit(predict, base, body) for _ in range(3)]
        time.sleep(0.05)
        status, _, listing = request(base, "/api/v1/models")
        assert status == 200 and listing["models"]
        assert not any(h.done() for h in heavy)
        assert all(h.result()[0] == 200 for h in heavy)


def test_concurrent_clients_with_mixed_requests_get_correct_answers(server, models):
    base, proc = server
    model = qsm.load(models["classes"])
    _, (first, second), _ = expected(model, QUERY)
    answers = {s: (model.categories[first[i]], list(second[i])) for i, s in enumerate(QUERY)}
    deadline = time.monotonic() + 3

    def client(k):
        seen = 0
        while time.monotonic() < deadline:
            batch = [QUERY[(k + j) % len(QUERY)] for j in range(k % 4 + 1)] + ["C1CC"]
            status, _, body = predict(base, {"model": "classes", "smiles": batch})
            assert status == 200
            for s, item in zip(batch, body["results"]):
                if s == "C1CC":
                    assert item["error"]
                else:
                    assert (item["category"], [np.float32(item["scores"][c]) for c in model.categories]) == answers[s]
            status, _, body = request(base, "/api/v1/predict", "{\"model\": \"classes\"", content_type="application/json")
            assert status == 400
            seen += 1
        return seen

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        rounds = list(pool.map(client, range(8)))
    assert all(r > 0 for r in rounds) and proc.poll() is None


@pytest.mark.parametrize("arguments, fragment", [
    (["{missing}"], "No such file"),
    (["{not_a_model}"], "notes.qsm: "),
    (["{forest}", "--port", "70000"], "--port must be between 0 and 65535"),
    (["{forest}", "--max-atoms", "0"], "must be positive"),
    (["{forest}", "--port", "{busy}"], "qsm.serve:"),
])
def test_command_refuses_bad_models_and_options(models, tmp_path, arguments, fragment):
    import socket
    import subprocess
    import sys

    not_a_model = tmp_path / "notes.qsm"
    not_a_model.write_text("not a model\n")
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        names = {"missing": tmp_path / "missing.qsm", "not_a_model": not_a_model, "forest": models["forest"],
                 "busy": taken.getsockname()[1]}
        run = subprocess.run([sys.executable, "-m", "qsm.serve"] + [a.format(**names) for a in arguments],
                             capture_output=True, text=True, timeout=60)
    assert run.returncode in (1, 2) and fragment in run.stderr, run.stderr
