"""The page of qsm.serve in headless Chromium: a chemist's session from
pasting SMILES to the shared link, the upload and the model cards, with every
load the browser made and every console message checked.

Set QSM_SERVE_SCREENSHOTS=DIR to keep screenshots of the pages."""

import base64
import csv
import gzip
import io
import json
import os
import shutil
import tempfile
import urllib.parse

import numpy as np
import pytest

pytest.importorskip("rdkit")
pytest.importorskip("aiohttp")
pytest.importorskip("sklearn")
webdriver = pytest.importorskip("selenium.webdriver")

from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

import qsm

from servetools import QUERY, build_models, expected, running_server

CHROMIUM = "/usr/bin/chromium"
DRIVER = "/usr/bin/chromedriver"
# The browser's own pages (its new tab page) load from inside the browser.
INTERNAL = ("chrome:", "chrome-untrusted:", "chrome-search:", "about:")


@pytest.fixture(scope="module")
def browser():
    if not (os.path.exists(CHROMIUM) and os.path.exists(DRIVER)):
        pytest.skip("chromium and chromium-driver are needed")
    profile = tempfile.mkdtemp(prefix="qsm_serve_chromium")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-default-apps", "--user-data-dir=" + profile, "--window-size=1300,1400"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    driver = webdriver.Chrome(service=Service(DRIVER), options=options)
    driver.set_page_load_timeout(60)
    driver.set_script_timeout(60)
    try:
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


@pytest.fixture(scope="module")
def session(tmp_path_factory, browser, qsm_cli):
    folder = tmp_path_factory.mktemp("serve_browser")
    paths = build_models(folder, hostile=True)
    with running_server([paths["forest"], paths["classes"], paths["hostile"]], "--qsm", qsm_cli) as (base, proc):
        yield base, paths, folder
    assert proc.poll() is not None  # stopped


def shot(driver, name):
    folder = os.environ.get("QSM_SERVE_SCREENSHOTS")
    if folder:
        os.makedirs(folder, exist_ok=True)
        height = driver.execute_script("return document.body.scrollHeight")
        driver.set_window_size(1300, min(4000, height + 120))
        driver.save_screenshot(os.path.join(folder, name + ".png"))
        driver.set_window_size(1300, 1400)


def loads(driver):
    """Every URL the browser requested since the last call."""
    urls = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            urls.append(message["params"]["request"]["url"])
    return urls


def console(driver):
    return [e for e in driver.get_log("browser")]


def wait_rows(driver, count, before=None):
    def ready(d):
        rows = d.find_elements(By.CSS_SELECTOR, "#results tbody tr")
        return rows if len(rows) == count and (before is None or rows[0] != before) else False

    return WebDriverWait(driver, 60).until(ready)


def table(driver):
    """The results table as dicts: index, name, smiles, class, data-values by cell class, error, image."""
    return driver.execute_script("""
        return Array.from(document.querySelectorAll('#results tbody tr')).map(tr => {
          const cell = c => tr.querySelector('td.' + c);
          const img = tr.querySelector('td.pic img');
          const data = {};
          for (const c of ['value', 'uncertainty', 'category', 'score', 'verdict', 't2'])
            if (cell(c)) data[c] = cell(c).dataset.value;
          return {index: +tr.dataset.index, smiles: tr.querySelector('.smiles').textContent,
                  name: (tr.querySelector('.name') || {}).textContent || '', data,
                  error: (cell('message') || {}).textContent || null,
                  text: Array.from(tr.cells).map(td => td.textContent),
                  image: img ? img.complete && img.naturalWidth > 0 : false};
        });""")


def submit(driver, model_id, lines):
    Select(driver.find_element(By.ID, "model")).select_by_value(model_id)
    box = driver.find_element(By.ID, "smiles")
    box.clear()
    box.send_keys("\n".join(lines))
    old = driver.find_elements(By.CSS_SELECTOR, "#results tbody tr")
    driver.find_element(By.ID, "submit").click()
    return wait_rows(driver, len(lines), old[0] if old else None)


def check_forest_rows(rows, model, lines):
    smiles = [l.split()[0] for l in lines]
    good = [i for i, s in enumerate(smiles) if s != "C1CC"]
    _, (values, uncertainties), domain = expected(model, [smiles[i] for i in good])
    by_index = {r["index"]: r for r in rows}
    for k, i in enumerate(good):
        r = by_index[i + 1]
        assert r["smiles"] == smiles[i] and r["error"] is None and r["image"]
        assert np.float32(float(r["data"]["value"])) == values[k]
        assert np.float32(float(r["data"]["uncertainty"])) == uncertainties[k]
        assert r["data"]["verdict"] == domain["verdict"][k]
        assert np.float32(float(r["data"]["t2"])) == domain["statistic"][k]
    bad = [r for r in rows if r["error"]]
    assert len(bad) == 1 and "C1CC" in bad[0]["error"] and not bad[0]["image"]


def test_a_chemist_scores_molecules_shares_the_link_and_opens_the_cards(browser, session):
    base, paths, folder = session
    d = browser
    forest = qsm.load(paths["forest"])
    d.get(base + "/")
    WebDriverWait(d, 30).until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#model option")) == 3)
    listed = [li.text for li in d.find_elements(By.CSS_SELECTOR, "#models li")]
    assert listed[0].startswith("logP forest") and "model card" in listed[0]
    # Markup in a model's name is shown as text.
    assert listed[2].startswith("<script>console.error('QSM-PWNED')</script>")

    lines = [QUERY[0] + " benzamide", QUERY[1] + " ibuprofen", "C1CC broken", QUERY[4],
             "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCC(=O)O long-acid", QUERY[2] + " aspirin"]
    rows = submit(d, "forest", lines)
    check_forest_rows(table(d), forest, lines)
    assert "1 could not be scored" in d.find_element(By.ID, "status").text
    verdicts = {r["data"].get("verdict") for r in table(d)}
    assert {"inside95", "outside"} <= verdicts  # the long acid lies outside the training set
    shot(d, "forest")

    # Sorting by value, both ways; the error row stays last.
    header = d.find_element(By.CSS_SELECTOR, "th[data-key=value]")
    for direction in (1, -1):
        header.click()
        header = d.find_element(By.CSS_SELECTOR, "th[data-key=value]")
        got = table(d)
        values = [float(r["data"]["value"]) for r in got if not r["error"]]
        assert values == sorted(values, reverse=direction < 0) and got[-1]["error"]

    # The CSV download holds the same numbers as the table.
    href = d.find_element(By.ID, "download").get_attribute("href")
    assert href.startswith("data:text/csv")
    records = list(csv.DictReader(io.StringIO(urllib.parse.unquote(href.split(",", 1)[1]))))
    by_index = {r["index"]: r for r in table(d)}
    for rec in records:
        row = by_index[int(rec["index"])]
        assert rec["smiles"] == row["smiles"]
        assert rec["value"] == (row["data"].get("value") or "") and (rec["error"] or None) == row["error"]

    # The result's own URL brings the same table back.
    link = d.find_element(By.ID, "share").get_attribute("href")
    assert link.startswith(base + "/?") and "smiles=" in link
    assert d.current_url == link
    d.get(link)
    wait_rows(d, len(lines))
    check_forest_rows(table(d), forest, lines)
    assert [r["name"] for r in table(d)][:2] == ["benzamide", "ibuprofen"]

    # A categorical model: the category and its scores.
    classes = qsm.load(paths["classes"])
    rows = submit(d, "classes", QUERY[:3] + ["C1CC"])
    got = table(d)
    _, (first, second), _ = expected(classes, QUERY[:3])
    for k in range(3):
        assert got[k]["data"]["category"] == classes.categories[first[k]] and got[k]["image"]
        assert np.float32(float(got[k]["data"]["score"])) == second[k][first[k]]
    assert got[3]["error"]
    shot(d, "classes")

    # A model whose texts hold markup: shown as text, nothing runs.
    submit(d, "hostile", QUERY[:2])
    assert all(r["image"] for r in table(d))
    cells = " ".join(" ".join(r["text"]) for r in table(d))
    assert "<img src=x onerror=console.error('QSM-PWNED')>" in cells or "\"&amp;'" in cells
    assert d.execute_script("return document.querySelectorAll('#results img:not(td.pic img), script:not([src])').length") == 0

    # A file: SD, gzip-compressed.
    from rdkit import Chem

    sd = ""
    for name, s in (("benzamide", QUERY[0]), ("ibuprofen", QUERY[1])):
        m = Chem.MolFromSmiles(s)
        m.SetProp("_Name", name)
        sd += Chem.MolToMolBlock(m) + "$$$$\n"
    upload = folder / "two.sdf.gz"
    upload.write_bytes(gzip.compress(sd.encode()))
    Select(d.find_element(By.ID, "model")).select_by_value("forest")
    d.find_element(By.ID, "smiles").clear()
    d.find_element(By.ID, "file").send_keys(str(upload))
    old = d.find_elements(By.CSS_SELECTOR, "#results tbody tr")[0]
    d.find_element(By.ID, "submit").click()
    wait_rows(d, 2, old)
    got = table(d)
    assert [r["name"] for r in got] == ["benzamide", "ibuprofen"] and all(r["image"] for r in got)
    assert d.current_url == base + "/"  # the pasted molecules' address is gone
    _, (values, _), _ = expected(forest, [r["smiles"] for r in got])
    assert [np.float32(float(r["data"]["value"])) for r in got] == list(values)

    # The model cards: the qsm report pages, markup in the name shown as text.
    d.get(base + "/card/forest")
    assert "logP forest" in d.title and d.find_element(By.TAG_NAME, "h1").text.startswith("logP forest")
    shot(d, "card")
    d.get(base + "/card/hostile")
    assert d.find_element(By.TAG_NAME, "h1").text.startswith("<script>console.error('QSM-PWNED')</script>")

    # Nothing came from outside this server, and nothing complained.
    urls = [u for u in loads(d) if not u.startswith(INTERNAL)]
    assert urls and all(u.startswith(base + "/") or u.startswith("data:") for u in urls), urls
    messages = console(d)
    assert messages == [], messages
