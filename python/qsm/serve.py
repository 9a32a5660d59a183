"""A local web page and JSON API to explore molecules with models.

    python3 -m qsm.serve MODEL... [--port N] [--host ADDRESS] [--qsm PATH]

serves, on 127.0.0.1 unless told otherwise:

- ``/``: a page where a chemist pastes SMILES or uploads a file (SMILES, a
  CSV/TSV table with a SMILES column, or SD; gzip too) and sees, one row a
  molecule, the structure with its atoms coloured by contribution, the value
  with its uncertainty (or the category and its scores), the applicability
  verdict and the Hotelling's T² statistic against its two limits;
- ``/card/ID``: the model card, the page ``qsm report`` writes;
- ``GET /api/v1/models``, ``GET /api/v1/models/ID``, ``POST /api/v1/predict``
  (JSON: SMILES, or rows of input values by column name or in column order)
  and ``POST /api/v1/predict-file`` (a file as a multipart form).

Molecules are scored by ``qsm.molecules``, the package's own per-molecule
scorer: descriptors from ``qsm.chem``, numbers from ``Model.predict`` and
``Model.domain``, an error item for a molecule that cannot be scored. Scoring
runs on worker threads (the library releases the GIL) so that the event loop
keeps answering other clients. Every request is bounded: body size, molecules
per request and atoms per molecule.

Needs RDKit and aiohttp (Debian's python3-rdkit and python3-aiohttp).
"""

from __future__ import annotations

import argparse
import asyncio
import concurrent.futures
import csv
import dataclasses
import io
import json
import logging
import math
import os
import re
import shutil
import signal
import sys
import zlib
from pathlib import Path
from typing import Dict, List, Optional, Sequence

import numpy as np
from aiohttp import BodyPartReader, web
from rdkit import Chem, RDLogger

import qsm
from qsm import chem
from qsm.molecules import check_model, score_smiles

STATIC = Path(__file__).with_name("static")
API = "/api/v1"
log = logging.getLogger("qsm.serve")

# The page's own policy: its script and style come from this server, pictures
# are data URLs, and it talks to nothing but this server.
PAGE_POLICY = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
               "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'")
# The model card's own policy, the one its page declares: nothing runs and
# nothing is fetched. Its description frame is a sandboxed document of its own.
CARD_POLICY = "default-src 'none'; style-src 'unsafe-inline'; img-src data:"


@dataclasses.dataclass(frozen=True)
class Limits:
    """What one request may ask for."""

    body_bytes: int = 4 << 20  # a request body, and an uploaded file as sent
    file_bytes: int = 32 << 20  # an uploaded file once decompressed
    molecules: int = 1000  # SMILES, rows or file records per request
    atoms: int = 200  # atoms in one molecule
    pictures: int = 200  # molecules drawn per request


class ApiError(Exception):
    """A request the server refuses: its HTTP status and what is wrong."""

    def __init__(self, status: int, message: str):
        super().__init__(message)
        self.status = status
        self.message = message


# -- scoring of rows -----------------------------------------------------------


def _number(v) -> Optional[float]:
    """A float for JSON: None where there is no finite number."""
    v = float(v)
    return v if math.isfinite(v) else None


def _score_matrix(model, X: np.ndarray) -> List[dict]:
    """One result dict per row of X (float32, columns in model order), with
    the fields and conventions of qsm.molecules: T² and its limits only where
    the model made the test."""
    first, second = model.predict(X, threads=1)
    domain = model.domain(X, threads=1)
    out = []
    categories = model.categories
    for r in range(len(X)):
        if categories is None:
            item = {"value": _number(first[r]), "uncertainty": _number(second[r])}
        else:
            c = int(first[r])
            item = {"category": categories[c] if 0 <= c < len(categories) else None,
                    "scores": {name: _number(s) for name, s in zip(categories, second[r])}}
        verdict = str(domain["verdict"][r])
        tested = bool(verdict)
        item.update({"t2": _number(domain["statistic"][r]) if tested else None,
                     "limit95": _number(domain["limit95"][r]) if tested else None,
                     "limit99": _number(domain["limit99"][r]) if tested else None,
                     "verdict": verdict, "error": None})
        out.append(item)
    return out


def _complete(model, results: List[dict], contributions: bool = False) -> List[dict]:
    """Every item with every field of the model's kind, null where it has no
    value (an item that could not be scored), so that scripts can rely on the shape."""
    keys = (("value", "uncertainty") if model.kind == "continuous" else ("category", "scores")) + (
        "t2", "limit95", "limit99", "verdict", "error") + (("atoms",) if contributions else ())
    for item in results:
        for k in keys:
            item.setdefault(k, None)
    return results


def _cell(column: str, v) -> float:
    # JSON numbers and null (a missing value, as an empty cell is for qsm predict).
    if v is None:
        return math.nan
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        raise ValueError("column %r: %s is not a number" % (column, json.dumps(v)[:40]))
    f = np.float32(v) if abs(v) < 3.5e38 else np.float32(np.inf)
    if not np.isfinite(f):
        raise ValueError("column %r: %s is beyond the float range" % (column, json.dumps(v)[:40]))
    return float(f)


def score_rows(model, rows: Sequence) -> List[dict]:
    """Results for rows of input values: dicts by column name (extra keys are
    ignored) or lists in column order. A row that cannot be read gets an
    "error" naming the row; the others are scored."""
    columns = model.columns
    results: List[Optional[dict]] = [None] * len(rows)
    good, where = [], []
    for i, row in enumerate(rows):
        try:
            if isinstance(row, dict):
                missing = [c for c in columns if c not in row]
                if missing:
                    raise ValueError("the row lacks the model's inputs: %s" % ", ".join(missing))
                good.append([_cell(c, row[c]) for c in columns])
            else:
                if len(row) != len(columns):
                    raise ValueError("the row has %d values; the model takes %d (%s)"
                                     % (len(row), len(columns), ", ".join(columns)))
                good.append([_cell(c, v) for c, v in zip(columns, row)])
            where.append(i)
        except ValueError as e:
            results[i] = {"error": "row %d: %s" % (i + 1, e)}
    if where:
        for i, item in zip(where, _score_matrix(model, np.asarray(good, dtype=np.float32).reshape(len(good), -1))):
            results[i] = item
    return results


# -- molecules: bounds and pictures ----------------------------------------------

# Atoms of a SMILES: bracket atoms and the organic subset, aromatic or not.
_ATOM = re.compile(r"\[[^\]]*\]|Br|Cl|[BCNOPSFI]|[bcnops]|\*")


def atom_count(smiles: str) -> int:
    """Atoms written in a SMILES, counted without parsing it, so that an
    oversized molecule is refused before RDKit spends time on it."""
    return len(_ATOM.findall(smiles))


def _picture(model, smiles: str, item: dict) -> Optional[str]:
    """The molecule as SVG, atoms coloured by their contributions in `item`."""
    mol = Chem.MolFromSmiles(smiles)
    if mol is None or "atoms" not in item:
        return None
    if model.kind == "continuous":
        e = chem.Explanation(smiles, mol, item["value"], item["uncertainty"], None, item["verdict"],
                             np.asarray(item["atoms"], dtype=np.float64))
    else:
        e = chem.Explanation(smiles, mol, item["category"], None, item["scores"], item["verdict"],
                             np.asarray(item["atoms"], dtype=np.float64))
    return chem.render(e, size=(360, 270))


# -- uploaded files ------------------------------------------------------------


@dataclasses.dataclass
class Record:
    """One molecule of an uploaded file: its name, where it stands, its SMILES or why it has none."""

    name: str
    where: str
    smiles: Optional[str] = None
    error: Optional[str] = None


def _decompress(data: bytes, limit: int) -> bytes:
    if not data.startswith(b"\x1f\x8b"):
        return data
    out = bytearray()
    rest = data
    try:
        # A gzip file may hold several members one after the other (files
        # joined with cat); each is read in turn.
        while rest:
            d = zlib.decompressobj(wbits=31)
            out += d.decompress(rest, limit + 1 - len(out))
            if len(out) > limit or d.unconsumed_tail:
                raise ApiError(413, "the file holds more than %d bytes once decompressed" % limit)
            if not d.eof:
                raise ApiError(400, "the gzip data of the file ends early")
            rest = d.unused_data
    except zlib.error as e:
        raise ApiError(400, "the file's gzip data is damaged: %s" % e)
    return bytes(out)


def _text(data: bytes) -> str:
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        line = data.count(b"\n", 0, e.start) + 1
        raise ApiError(400, "the file is not UTF-8 text (line %d, byte %d)" % (line, e.start + 1))
    return text[1:] if text.startswith("\ufeff") else text


def _is_sd(name: str, text: str) -> bool:
    if re.search(r"\.(sdf?|mol)$", name, re.I):
        return True
    return bool(re.search(r"^(M  END|\$\$\$\$)\s*$", text[:1 << 20], re.M))


def _sd_records(text: str, limit: int) -> List[Record]:
    records = []
    blocks = re.split(r"^\$\$\$\$[^\n]*\n?", text, flags=re.M)
    if blocks and not blocks[-1].strip():
        blocks.pop()
    line = 1
    for n, block in enumerate(blocks, 1):
        if n > limit:
            raise ApiError(413, "the file holds more than %d molecules" % limit)
        first = block.split("\n", 1)[0].strip()
        where = "record %d (line %d)" % (n, line)
        line += block.count("\n") + 1
        RDLogger.DisableLog("rdApp.*")
        try:
            mol = Chem.MolFromMolBlock(block)
        finally:
            RDLogger.EnableLog("rdApp.*")
        name = first or "record %d" % n
        if mol is None:
            records.append(Record(name, where, error="%s: cannot read the molecule" % where))
        else:
            records.append(Record(name, where, smiles=Chem.MolToSmiles(mol)))
    return records


def _table_records(text: str, limit: int, smiles_column: Optional[str]) -> List[Record]:
    lines = text.splitlines()
    header_line = next((l for l in lines if l.strip()), "")
    delimiter = max(",\t;", key=lambda c: (len(header_line.split(c)), c == ","))
    reader = csv.reader(io.StringIO(text), delimiter=delimiter, strict=True)
    try:
        return _table_rows(reader, limit, smiles_column)
    except csv.Error as e:
        raise ApiError(400, "the table cannot be read at line %d: %s" % (reader.line_num, e))


def _table_rows(reader, limit: int, smiles_column: Optional[str]) -> List[Record]:
    header = [h.strip() for h in next(reader, [])]
    wanted = smiles_column or next((h for h in header if h.lower() in ("smiles", "canonical_smiles", "smi")), None)
    if wanted is None or wanted not in header:
        raise ApiError(400, "the table has no %s column (columns: %s)"
                       % ("%r" % smiles_column if smiles_column else "SMILES", ", ".join(header)[:300]))
    s = header.index(wanted)
    named = next((i for i, h in enumerate(header) if h.lower() in ("id", "name", "title")), None)
    if named is None:
        named = next((i for i in range(len(header)) if i != s), None)
    records = []
    for fields in reader:
        if not any(f.strip() for f in fields):
            continue
        if len(records) >= limit:
            raise ApiError(413, "the file holds more than %d molecules" % limit)
        where = "line %d" % reader.line_num
        name = fields[named].strip() if named is not None and named < len(fields) else ""
        if s >= len(fields):
            records.append(Record(name or where, where, error="%s: no SMILES cell" % where))
        else:
            records.append(Record(name or where, where, smiles=fields[s].strip()))
    return records


def _smiles_records(text: str, limit: int) -> List[Record]:
    records = []
    for number, line in enumerate(text.splitlines(), 1):
        parts = line.split(None, 1)
        if not parts or parts[0].startswith("#"):
            continue
        if len(records) >= limit:
            raise ApiError(413, "the file holds more than %d molecules" % limit)
        where = "line %d" % number
        records.append(Record(parts[1].strip() if len(parts) > 1 else where, where, smiles=parts[0]))
    return records


def read_structures(name: str, data: bytes, limits: Limits, smiles_column: Optional[str] = None) -> List[Record]:
    """The molecules of an uploaded file: SD (by name or content), a CSV/TSV
    table (by name, or a header line naming a SMILES column), or else SMILES,
    one a line with an optional name after it; gzip-compressed or plain."""
    text = _text(_decompress(data, limits.file_bytes))
    base = re.sub(r"\.gz$", "", name, flags=re.I)
    if _is_sd(base, text):
        return _sd_records(text, limits.molecules)
    first = next((l for l in text.splitlines() if l.strip()), "")
    if smiles_column or re.search(r"\.(csv|tsv)$", base, re.I) or re.search(
            r"(^|[,\t;])\s*\"?(smiles|canonical_smiles)\"?\s*([,\t;]|$)", first, re.I):
        return _table_records(text, limits.molecules, smiles_column)
    return _smiles_records(text, limits.molecules)


# -- the loaded models ---------------------------------------------------------


@dataclasses.dataclass
class Entry:
    """A model the server holds, under an ID that is only ever a key of the table."""

    id: str
    path: str
    model: object
    smiles_problem: Optional[str]  # why SMILES cannot be scored, or None
    card: Optional[bytes] = None

    def summary(self) -> dict:
        m = self.model
        return {"id": self.id, "name": m.name, "method": m.method, "kind": m.kind, "columns": m.columns,
                "header": m.header, "units": m.units, "categories": m.categories,
                "range": list(m.range) if m.range is not None else None,
                "smiles": self.smiles_problem is None, "smiles_problem": self.smiles_problem,
                "card": "/card/" + self.id}


def _model_ids(paths: Sequence[str]) -> List[str]:
    ids, taken = [], set()
    for p in paths:
        stem = os.path.basename(p)
        stem = re.sub(r"\.(qsm|stream|model)$", "", stem, flags=re.I)
        base = re.sub(r"[^A-Za-z0-9_.-]+", "-", stem).strip("-.") or "model"
        candidate, n = base, 1
        while candidate in taken:
            n += 1
            candidate = "%s-%d" % (base, n)
        taken.add(candidate)
        ids.append(candidate)
    return ids


def load_models(paths: Sequence[str]) -> Dict[str, Entry]:
    """Entries for model files, keyed by an ID made from each file name."""
    entries = {}
    for id_, path in zip(_model_ids(paths), paths):
        try:
            model = qsm.load(path)
        except ValueError as e:
            raise ValueError("%s: %s" % (path, e)) from None
        try:
            check_model(model)
            problem = None
        except ValueError as e:
            problem = str(e)
        entries[id_] = Entry(id_, os.path.abspath(path), model, problem)
    return entries


# -- the application -----------------------------------------------------------


def _json(data, status: int = 200) -> web.Response:
    return web.Response(text=json.dumps(data, allow_nan=False), status=status, content_type="application/json")


def _reject_constant(name):
    raise ValueError("%s is not a JSON number" % name)


class Server:
    """The handlers, over a table of models and a pool of scoring threads."""

    def __init__(self, entries: Dict[str, Entry], limits: Limits = Limits(), qsm_cli: Optional[str] = None,
                 workers: Optional[int] = None, local_only: bool = True):
        self.entries = entries
        # On a loopback address, requests must name this machine: a page of
        # another site that points its own host name at 127.0.0.1 gets nothing.
        self.local_only = local_only
        self.limits = limits
        self.qsm_cli = qsm_cli
        self.workers = workers or max(1, os.cpu_count() or 1)
        self.pool: Optional[concurrent.futures.ThreadPoolExecutor] = None
        self.card_lock: Optional[asyncio.Lock] = None

    # -- plumbing
    def app(self) -> web.Application:
        app = web.Application(client_max_size=self.limits.body_bytes, middlewares=[self._errors])
        app.router.add_get("/", self.page)
        app.router.add_get("/static/app.js", self.static)
        app.router.add_get("/static/app.css", self.static)
        # Browsers ask for it on every page, the model cards included.
        app.router.add_get("/favicon.ico", self.icon)
        app.router.add_get("/card/{id}", self.card)
        app.router.add_get(API + "/models", self.models)
        app.router.add_get(API + "/models/{id}", self.model)
        app.router.add_post(API + "/predict", self.predict)
        app.router.add_post(API + "/predict-file", self.predict_file)
        app.on_startup.append(self._start)
        app.on_cleanup.append(self._stop)
        app.on_response_prepare.append(self._headers)
        return app

    async def _start(self, app):
        self.pool = concurrent.futures.ThreadPoolExecutor(self.workers, thread_name_prefix="qsm-score")
        # Scoring jobs waiting for a thread, bounded so that a burst of clients
        # queues on their sockets rather than in this process's memory.
        self.slots = asyncio.Semaphore(4 * self.workers)
        self.card_lock = asyncio.Lock()

    async def _stop(self, app):
        self.pool.shutdown(wait=True)

    @staticmethod
    async def _headers(request, response):
        response.headers.setdefault("X-Content-Type-Options", "nosniff")
        response.headers.setdefault("Referrer-Policy", "no-referrer")
        response.headers.setdefault("Content-Security-Policy", PAGE_POLICY)

    @web.middleware
    async def _errors(self, request, handler):
        try:
            if self.local_only and _host_name(request.host) not in LOCAL_NAMES:
                raise ApiError(421, "this server answers requests for 127.0.0.1 and localhost only")
            return await handler(request)
        except ApiError as e:
            return _json({"error": e.message}, e.status)
        except web.HTTPRequestEntityTooLarge:
            return _json({"error": "the request body is larger than %d bytes" % self.limits.body_bytes}, 413)
        except web.HTTPException as e:
            if e.status >= 400 and request.path.startswith("/api/"):
                return _json({"error": "%s: %s %s" % (e.reason, request.method, request.path)}, e.status)
            raise
        except Exception:
            log.exception("request %s %s failed", request.method, request.path)
            return _json({"error": "internal error"}, 500)

    async def _run(self, fn, *args):
        async with self.slots:
            return await asyncio.get_running_loop().run_in_executor(self.pool, fn, *args)

    def _entry(self, id_) -> Entry:
        if id_ is None and len(self.entries) == 1:
            return next(iter(self.entries.values()))
        if id_ is None:
            raise ApiError(400, "\"model\" is missing; this server has %s" % ", ".join(self.entries))
        if not isinstance(id_, str):
            raise ApiError(400, "\"model\" must be a string, the ID of a model")
        entry = self.entries.get(id_)
        if entry is None:
            raise ApiError(404, "unknown model %s; this server has %s" % (json.dumps(id_)[:80], ", ".join(self.entries)))
        return entry

    # -- pages
    async def page(self, request):
        return web.FileResponse(STATIC / "index.html", headers={"Cache-Control": "no-cache"})

    async def static(self, request):
        return web.FileResponse(STATIC / request.path.rsplit("/", 1)[1], headers={"Cache-Control": "no-cache"})

    async def icon(self, request):
        return web.FileResponse(STATIC / "favicon.svg", headers={"Content-Type": "image/svg+xml"})

    async def card(self, request):
        entry = self.entries.get(request.match_info["id"])
        if entry is None:
            raise web.HTTPNotFound(text="unknown model")
        async with self.card_lock:
            if entry.card is None:
                entry.card = await self._make_card(entry)
        return web.Response(body=entry.card, content_type="text/html", charset="utf-8",
                            headers={"Content-Security-Policy": CARD_POLICY})

    async def _make_card(self, entry: Entry) -> bytes:
        if self.qsm_cli:
            proc = await asyncio.create_subprocess_exec(self.qsm_cli, "report", entry.path,
                                                        stdout=asyncio.subprocess.PIPE,
                                                        stderr=asyncio.subprocess.PIPE)
            try:
                out, err = await asyncio.wait_for(proc.communicate(), 120)
            except asyncio.TimeoutError:
                proc.kill()
                await proc.wait()
                raise ApiError(504, "qsm report took too long")
            if proc.returncode == 0:
                return out
            log.warning("qsm report %s failed: %s", entry.path, err.decode(errors="replace").strip())
        # Without the command: the library's own description, in a sandboxed frame.
        import html

        m = entry.model
        doc = ("<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>%s</body></html>"
               % m.describe_html())
        page = ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>%s</title></head><body>"
                "<h1>%s</h1><p>%s, %s model</p><iframe sandbox=\"\" title=\"Model description\" "
                "style=\"width:100%%;height:80vh;border:0\" srcdoc=\"%s\"></iframe></body></html>"
                % (html.escape(m.name), html.escape(m.name), html.escape(m.method), html.escape(m.kind),
                   html.escape(doc)))
        return page.encode()

    # -- the API
    async def models(self, request):
        return _json({"models": [e.summary() for e in self.entries.values()]})

    async def model(self, request):
        entry = self.entries.get(request.match_info["id"])
        if entry is None:
            raise ApiError(404, "unknown model %s" % json.dumps(request.match_info["id"])[:80])
        out = entry.summary()
        out["metadata"] = entry.model.metadata()
        return _json(out)

    async def _body(self, request) -> dict:
        if request.content_length is not None and request.content_length > self.limits.body_bytes:
            raise ApiError(413, "the request body is larger than %d bytes" % self.limits.body_bytes)
        if request.content_type != "application/json":
            raise ApiError(415, "the request body must be JSON (Content-Type: application/json)")
        raw = await request.read()
        try:
            body = json.loads(raw.decode("utf-8"), parse_constant=_reject_constant)
        except (UnicodeDecodeError, ValueError) as e:
            raise ApiError(400, "the request body is not valid JSON: %s" % e)
        except RecursionError:
            raise ApiError(400, "the request body nests JSON arrays or objects too deeply")
        if not isinstance(body, dict):
            raise ApiError(400, "the request body must be a JSON object")
        return body

    async def predict(self, request):
        body = await self._body(request)
        unknown = sorted(set(body) - {"model", "smiles", "rows", "contributions", "pictures"})
        if unknown:
            raise ApiError(400, "unknown fields: %s" % ", ".join(unknown))
        entry = self._entry(body.get("model"))
        flags = {}
        for flag in ("contributions", "pictures"):
            flags[flag] = body.get(flag, False)
            if not isinstance(flags[flag], bool):
                raise ApiError(400, "\"%s\" must be true or false" % flag)
        if ("smiles" in body) == ("rows" in body):
            raise ApiError(400, "give either \"smiles\" (a list of SMILES) or \"rows\" (a list of input rows)")
        key = "smiles" if "smiles" in body else "rows"
        items = body[key]
        if not isinstance(items, list):
            raise ApiError(400, "\"%s\" must be a list" % key)
        if len(items) > self.limits.molecules:
            raise ApiError(413, "%d %s in one request; this server takes at most %d"
                           % (len(items), "molecules" if key == "smiles" else "rows", self.limits.molecules))
        if key == "smiles":
            bad = next((i for i, s in enumerate(items) if not isinstance(s, str)), None)
            if bad is not None:
                raise ApiError(400, "smiles[%d] is not a string" % bad)
            self._smiles_allowed(entry)
            results = await self._run(self._score_molecules, entry, items, flags["contributions"], flags["pictures"])
            for s, r in zip(items, _complete(entry.model, results, flags["contributions"])):
                r["smiles"] = s
        else:
            bad = next((i for i, r in enumerate(items) if not isinstance(r, (dict, list))), None)
            if bad is not None:
                raise ApiError(400, "rows[%d] must be an object (values by column name) or a list (in column order)" % bad)
            if flags["contributions"] or flags["pictures"]:
                raise ApiError(400, "contributions and pictures need molecules: give \"smiles\"")
            results = await self._run(score_rows, entry.model, items)
        return _json({"model": entry.id, "results": _complete(entry.model, results)})

    def _smiles_allowed(self, entry: Entry):
        if entry.smiles_problem:
            raise ApiError(422, "model %s cannot score SMILES: %s" % (entry.id, entry.smiles_problem))

    def _score_molecules(self, entry: Entry, smiles: Sequence[str], contributions: bool, pictures: bool) -> List[dict]:
        """Results for SMILES (on a scoring thread): molecules above the atom
        limit get an error without being parsed; pictures for the first ones."""
        results: List[Optional[dict]] = [None] * len(smiles)
        accepted, where = [], []
        for i, s in enumerate(smiles):
            n = atom_count(s)
            if n > self.limits.atoms:
                results[i] = {"error": "the molecule has %d atoms; this server scores at most %d" % (n, self.limits.atoms)}
            else:
                accepted.append(s)
                where.append(i)
        scored = score_smiles(entry.model, accepted, contributions=contributions or pictures) if accepted else []
        for i, item in zip(where, scored):
            results[i] = item
        drawn = 0
        for s, item in zip(smiles, results):
            item.setdefault("error", None)
            if pictures and item["error"] is None and drawn < self.limits.pictures:
                item["picture"] = _picture(entry.model, s, item)
                drawn += 1
            if not contributions:
                item.pop("atoms", None)
        return results

    async def predict_file(self, request):
        if request.content_length is not None and request.content_length > self.limits.body_bytes:
            raise ApiError(413, "the request body is larger than %d bytes" % self.limits.body_bytes)
        if not request.content_type.startswith("multipart/form-data"):
            raise ApiError(415, "send the file as a multipart form (fields \"model\" and \"file\")")
        try:
            fields, name, data = await self._form(request)
        except (ValueError, AssertionError, RuntimeError) as e:
            # What aiohttp's form reader raises for a body that is not a form.
            raise ApiError(400, "the multipart form cannot be read: %s" % (e or type(e).__name__))
        if data is None:
            raise ApiError(400, "the form has no \"file\" field")
        entry = self._entry(fields.get("model") or None)
        self._smiles_allowed(entry)
        flags = {f: fields.get(f, "false").lower() in ("1", "true", "on", "yes") for f in ("pictures", "contributions")}
        records = await self._run(read_structures, name, data, self.limits, fields.get("smiles_column") or None)
        smiles = [r.smiles for r in records if r.smiles is not None]
        scored = iter(await self._run(self._score_molecules, entry, smiles, flags["contributions"], flags["pictures"]))
        results = []
        for r in records:
            item = {"error": r.error} if r.smiles is None else next(scored)
            if item.get("error") and not item["error"].startswith(r.where):
                item["error"] = "%s: %s" % (r.where, item["error"])
            item["name"] = r.name
            if r.smiles is not None:
                item["smiles"] = r.smiles
            results.append(item)
        return _json({"model": entry.id, "file": name,
                      "results": _complete(entry.model, results, flags["contributions"])})

    async def _form(self, request):
        """The fields of an upload form and its file (name, bytes), read within the body limit."""
        fields, name, data = {}, None, None
        reader = await request.multipart()
        total = 0
        while True:
            part = await reader.next()
            if part is None:
                break
            if not isinstance(part, BodyPartReader):
                raise ApiError(400, "the form holds a nested multipart part; send plain fields and one file")
            chunks = []
            while True:
                chunk = await part.read_chunk(1 << 16)
                if not chunk:
                    break
                total += len(chunk)
                if total > self.limits.body_bytes:
                    raise ApiError(413, "the request body is larger than %d bytes" % self.limits.body_bytes)
                chunks.append(chunk)
            value = b"".join(chunks)
            if part.name == "file":
                name, data = part.filename or "", value
            elif part.name in ("model", "smiles_column", "pictures", "contributions"):
                fields[part.name] = value.decode("utf-8", "replace").strip()
            else:
                raise ApiError(400, "unknown form field %s" % json.dumps(part.name)[:80])
        return fields, name, data


def find_qsm_cli() -> Optional[str]:
    """The qsm command that writes model cards: $QSM_CLI, or qsm on PATH."""
    return os.environ.get("QSM_CLI") or shutil.which("qsm")


LOCAL_NAMES = ("127.0.0.1", "localhost", "::1")


def _host_name(host: Optional[str]) -> str:
    """The name of a Host header, without its port."""
    host = (host or "").strip().lower()
    if host.startswith("["):
        return host[1:host.find("]")] if "]" in host else host
    return host.rsplit(":", 1)[0] if host.count(":") == 1 else host


def _is_loopback(host: str) -> bool:
    return host in LOCAL_NAMES


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m qsm.serve",
                                     description="A local web page and JSON API to score molecules with models.")
    parser.add_argument("models", nargs="+", metavar="MODEL", help="model files or memory streams")
    parser.add_argument("--port", type=int, default=8000, help="port to listen on (default 8000; 0 picks a free one)")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    parser.add_argument("--qsm", default=None, help="the qsm command, for model cards (default $QSM_CLI or PATH)")
    parser.add_argument("--workers", type=int, default=None, help="scoring threads (default: all cores)")
    parser.add_argument("--max-body", type=int, default=Limits.body_bytes, help="largest request body in bytes")
    parser.add_argument("--max-molecules", type=int, default=Limits.molecules, help="molecules or rows per request")
    parser.add_argument("--max-atoms", type=int, default=Limits.atoms, help="atoms per molecule")
    args = parser.parse_args(argv)
    if not 0 <= args.port <= 65535:
        parser.error("--port must be between 0 and 65535")
    if min(args.max_body, args.max_molecules, args.max_atoms) < 1 or (args.workers is not None and args.workers < 1):
        parser.error("limits and --workers must be positive")

    logging.basicConfig(level=logging.INFO, format="qsm.serve: %(message)s")
    try:
        entries = load_models(args.models)
    except (OSError, ValueError) as e:
        print("qsm.serve: %s" % e, file=sys.stderr)
        return 2
    for e in entries.values():
        note = "" if e.smiles_problem is None else " (rows only: %s)" % e.smiles_problem
        print("qsm.serve: model %s: %s, %s, %s%s" % (e.id, e.model.name, e.model.method, e.model.kind, note))
    limits = Limits(body_bytes=args.max_body, molecules=args.max_molecules, atoms=args.max_atoms,
                    file_bytes=max(Limits.file_bytes, args.max_body))
    server = Server(entries, limits, qsm_cli=args.qsm or find_qsm_cli(), workers=args.workers,
                    local_only=_is_loopback(args.host))
    if not _is_loopback(args.host):
        print("qsm.serve: listening on %s: other machines can reach this server" % args.host, file=sys.stderr)

    async def run():
        runner = web.AppRunner(server.app(), access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, args.host, args.port)
        await site.start()
        port = site._server.sockets[0].getsockname()[1]
        host = "[%s]" % args.host if ":" in args.host else args.host
        # Tests and scripts read this line to find the port.
        print("qsm.serve: listening on http://%s:%d/" % (host, port), flush=True)
        # SIGTERM and Ctrl-C stop the server cleanly: requests in flight are
        # answered and the scoring threads finish before the process ends.
        stop = asyncio.Event()
        for sig in (signal.SIGTERM, signal.SIGINT):
            asyncio.get_running_loop().add_signal_handler(sig, stop.set)
        try:
            await stop.wait()
        finally:
            await runner.cleanup()

    try:
        asyncio.run(run())
    except KeyboardInterrupt:
        pass
    except OSError as e:
        print("qsm.serve: %s" % e, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
