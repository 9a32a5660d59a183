"""Scoring molecules one list at a time, for callers that hold SMILES rather
than descriptor tables (a web service, a notebook).

    qsm.molecules.check_model(model)                  # ValueError: inputs qsm.chem cannot compute
    items = qsm.molecules.score_smiles(model, ["CCO", "c1ccccc1O"], contributions=True)

Each item is a dict. Continuous models give ``value`` and ``uncertainty``,
categorical models ``category`` (the category's name) and ``scores``
({category: score}); every model gives ``t2``, ``limit95``, ``limit99`` and
``verdict`` as ``Model.domain`` reports them, and ``error`` (None when the
molecule was scored). With ``contributions=True`` also ``atoms``: one
contribution per heavy atom, as ``qsm.chem.explain`` computes them.

A molecule that does not parse or fails in any later step gives an item whose
``error`` holds the message and whose other fields are None; the other
molecules are scored as usual. The numbers are those of
``qsm.chem.descriptors`` followed by ``Model.predict`` and ``Model.domain``
on the same molecules, bit for bit: all parsed molecules are scored in one
batch with the GIL released, and a batch result never depends on which
other rows share the batch.

Needs RDKit (Debian's python3-rdkit).
"""

from __future__ import annotations

import math
from typing import List, Optional, Sequence

import numpy as np

from . import VERDICTS
from . import chem
from ._files import write_new


def _unknown_inputs(model) -> List[str]:
    known = set(chem.DESCRIPTORS)
    return [c for c in model.columns if c not in known]


def check_model(model) -> None:
    """Raises ValueError naming every input of ``model`` that qsm.chem cannot
    compute from a structure; returns None when it can compute them all."""
    unknown = _unknown_inputs(model)
    if unknown:
        raise ValueError("the model needs inputs that %s does not compute from a structure: %s"
                         % (chem.DESCRIPTOR_SET, ", ".join(unknown)))


def _keys(model, contributions: bool) -> List[str]:
    keys = ["value", "uncertainty"] if model.kind == "continuous" else ["category", "scores"]
    keys += ["t2", "limit95", "limit99", "verdict", "error"]
    if contributions:
        keys.append("atoms")
    return keys


def _failed(keys: Sequence[str], message: str) -> dict:
    item = dict.fromkeys(keys)
    item["error"] = message
    return item


def _number(v) -> Optional[float]:
    v = float(v)
    return None if math.isnan(v) else v


class _Prepared:
    """One molecule ready for the model: its input row, and the per-atom
    contributions when asked for."""

    __slots__ = ("row", "atoms")

    def __init__(self, row, atoms):
        self.row = row
        self.atoms = atoms


def _prepare(model, positions: Sequence[int], smiles, contributions: bool) -> _Prepared:
    """The model's input row of one SMILES, computed as qsm.chem.descriptors
    does (column sums of the whole atom-weight matrix, in double precision,
    then the model's columns), so that the row is the table's row exactly."""
    mol = chem._parse(smiles)
    weights = chem._weight_matrix(mol)
    row = weights.sum(axis=1)[positions]
    atoms = None
    if contributions:
        # As qsm.chem.explain: the selected weights and their own sums.
        selected = weights[positions]
        _, c = model.explain(selected.sum(axis=1).astype(np.float32), selected.astype(np.float32))
        atoms = [float(v) for v in c]
    return _Prepared(row, atoms)


def _fill(model, items: List[dict], result, keys) -> None:
    """Writes one batch result (the predict tuple with domain arrays) into
    the items, in row order."""
    first, second, statistic, limit95, limit99, codes = result
    continuous = model.kind == "continuous"
    categories = model.categories
    for r, item in enumerate(items):
        if continuous:
            item["value"] = float(first[r])
            item["uncertainty"] = float(second[r])
        else:
            c = int(first[r])
            item["category"] = categories[c] if 0 <= c < len(categories) else None
            item["scores"] = {name: float(s) for name, s in zip(categories, second[r])}
        verdict = VERDICTS[int(codes[r])]
        item["verdict"] = verdict
        if verdict:
            item["t2"] = _number(statistic[r])
            item["limit95"] = _number(limit95[r])
            item["limit99"] = _number(limit99[r])
        else:
            item["t2"] = item["limit95"] = item["limit99"] = None
        item["error"] = None


def _score_rows(model, rows: np.ndarray, threads):
    """The predict tuple with domain arrays for float32 rows (GIL released)."""
    return model._core.predict(rows, threads, True)


def score_smiles(model, smiles: Sequence[str], *, contributions: bool = False, threads=1) -> List[dict]:
    """One dict per string of ``smiles``, in order (see the module's text).

    ValueError (from check_model) when the model has inputs qsm.chem cannot
    compute; per-molecule failures never raise but fill the item's
    ``error``. ``threads``: threads the batch is scored on (default 1: a
    service runs several requests at once).
    """
    check_model(model)
    positions = [chem.DESCRIPTORS.index(c) for c in model.columns]
    keys = _keys(model, contributions)
    smiles = list(smiles)
    items: List[dict] = [None] * len(smiles)  # type: ignore[list-item]
    prepared = []
    scored = []
    for i, s in enumerate(smiles):
        try:
            p = _prepare(model, positions, s, contributions)
        except Exception as e:  # RDKit and the binding raise their own types; each becomes the item's error
            items[i] = _failed(keys, _message(e))
            continue
        items[i] = dict.fromkeys(keys)
        prepared.append(p)
        scored.append(i)
    if not scored:
        return items
    rows = np.ascontiguousarray(np.vstack([p.row for p in prepared]), dtype=np.float32)
    try:
        result = _score_rows(model, rows, threads)
        _fill(model, [items[i] for i in scored], result, keys)
    except Exception:
        # Find the row that fails by scoring each alone; the others keep their numbers.
        for k, i in enumerate(scored):
            try:
                _fill(model, [items[i]], _score_rows(model, rows[k:k + 1], 1), keys)
            except Exception as e:
                items[i] = _failed(keys, _message(e))
    if contributions:
        for p, i in zip(prepared, scored):
            if items[i]["error"] is None:
                items[i]["atoms"] = p.atoms
    return items


def _message(e: BaseException) -> str:
    text = str(e)
    return text if text else type(e).__name__


# -- structure files ----------------------------------------------------------
#
# ``score_file`` reads SMILES files, CSV/TSV tables with a SMILES column and SD
# files (each possibly gzip-compressed, or on standard input) in chunks of
# records, and writes one output row per record in input order:
#
#     id, value, uncertainty | category, <one score per category>,
#     [t2, t2_limit95, t2_limit99, domain,] error
#
# The numbers are formatted as ``qsm predict`` formats them. A record that
# cannot be read or scored gives a row with empty numbers and its message,
# naming the line (SMILES and tables) or the record and its line (SD files).
#
# The rows of a chunk depend only on the chunk's records and the model, so
# the output is the same bytes whether the chunks are scored here, on local
# worker processes or on a cluster. With workers, each chunk is a task that
# writes its rows to a shard file (a unique temporary renamed when complete);
# a run started again over the same input skips the shards that are there.

import dataclasses
import gzip
import hashlib
import io
import itertools
import os
import sys
import tempfile

CHUNK_RECORDS = 1000

FORMATS = ("smi", "csv", "tsv", "sdf")
_SUFFIXES = {".smi": "smi", ".smiles": "smi", ".ism": "smi", ".can": "smi", ".csv": "csv", ".tsv": "tsv",
             ".tab": "tsv", ".sdf": "sdf", ".sd": "sdf", ".mol": "sdf"}
# Table columns taken for the SMILES and for the identifier when not named.
_SMILES_NAMES = ("smiles", "canonical_smiles", "isomeric_smiles", "smi")
_ID_NAMES = ("id", "name", "compound", "compound_id", "molecule", "molecule_id", "title", "cid", "chembl_id")


@dataclasses.dataclass(frozen=True)
class Record:
    """One input record: its 1-based position among the records, the line it
    starts on, its identifier, and its text (a SMILES or an SD record's
    molecule block), or the reason it could not be read."""

    position: int
    line: int
    id: str
    text: str = ""
    sd: bool = False
    error: Optional[str] = None

    def where(self) -> str:
        if self.sd:
            return "record %d (line %d)" % (self.position, self.line)
        return "line %d" % self.line


def _binary_input(path):
    """(the input's bytes, decoded when gzip-compressed by its first bytes;
    the file to close afterwards, None for standard input)."""
    raw = sys.stdin.buffer if path == "-" else open(path, "rb")
    buffered = raw if hasattr(raw, "peek") else io.BufferedReader(raw)
    owned = None if path == "-" else raw
    if buffered.peek(2)[:2] == b"\x1f\x8b":
        return gzip.GzipFile(fileobj=buffered, mode="rb"), owned
    return buffered, owned


def _format_of(path, lines):
    """The input's format from its name, else from its first lines."""
    name = path[:-3] if path.endswith(".gz") else path
    suffix = os.path.splitext(name)[1].lower()
    if suffix in _SUFFIXES:
        return _SUFFIXES[suffix]
    if any(l.startswith("$$$$") for l in lines) or (len(lines) > 3 and ("V2000" in lines[3] or "V3000" in lines[3])):
        return "sdf"
    if lines:
        for d, fmt in (("\t", "tsv"), (",", "csv")):
            if any(c.strip().lower() in _SMILES_NAMES for c in lines[0].rstrip("\r\n").split(d)):
                return fmt
    return "smi"


def _smi_records(lines):
    position = 0
    for number, line in lines:
        text = line.strip()
        if not text:
            continue
        position += 1
        parts = text.split(None, 1)
        name = parts[1].strip() if len(parts) > 1 else ""
        yield Record(position, number, name or str(position), parts[0])


def _pick(header, wanted, names, what, option):
    """The index of the column `wanted` (a header name), else of the first
    column named like one of `names`; ValueError when there is none."""
    stripped = [h.strip() for h in header]
    if wanted is not None:
        if wanted in stripped:
            return stripped.index(wanted)
        raise ValueError("%s %r: no such column in the header (%s)" % (option, wanted, ", ".join(stripped)))
    lowered = [h.lower() for h in stripped]
    for n in names:
        if n in lowered:
            return lowered.index(n)
    if what is None:
        return None
    raise ValueError("no %s column in the header (%s); name it with %s" % (what, ", ".join(stripped), option))


def _table_records(lines, delimiter, smiles_column, id_column):
    """Records of a delimited table; raises ValueError up front for a header
    without a SMILES column."""
    import csv

    numbered = iter(lines)
    current = [0]

    def feed():
        for number, line in numbered:
            current[0] = number
            yield line

    reader = csv.reader(feed(), delimiter=delimiter)
    try:
        header = next(reader)
    except StopIteration:
        raise ValueError("the input is empty: a header row is needed") from None
    s_col = _pick(header, smiles_column, _SMILES_NAMES, "SMILES", "--smiles-column")
    i_col = _pick(header, id_column, _ID_NAMES, None, "--id-column")
    id_name = header[i_col].strip() if i_col is not None else "id"

    def records():
        position = 0
        start = current[0] + 1
        while True:
            try:
                fields = next(reader)
            except StopIteration:
                return
            except csv.Error as e:
                position += 1
                yield Record(position, start, str(position), error=str(e))
                start = current[0] + 1
                continue
            line, start = start, current[0] + 1
            if not any(f.strip() for f in fields):
                continue  # blank lines and rows of separators only
            position += 1
            ident = fields[i_col].strip() if i_col is not None and i_col < len(fields) else ""
            ident = ident or str(position)
            if len(fields) != len(header):
                yield Record(position, line, ident, error="%d fields; the header has %d" % (len(fields), len(header)))
                continue
            yield Record(position, line, ident, fields[s_col].strip())

    return id_name, records()


def _sd_records(lines):
    position = 0
    block: List[str] = []
    start = None
    for number, line in lines:
        # A record starts on any line, blank or not: a molecule's title line is often empty.
        if start is None:
            start = number
        if line.startswith("$$$$"):
            position += 1
            yield _sd_record(position, start, block)
            block, start = [], None
            continue
        block.append(line)
    if block and any(l.strip() for l in block):
        position += 1
        yield _sd_record(position, start, block)


def _sd_record(position, start, block):
    title = block[0].strip() if block else ""
    # The molecule block ends at "M  END"; data items follow it.
    end = next((i for i, l in enumerate(block) if l.startswith("M  END")), None)
    if end is None:
        return Record(position, start, title or str(position), sd=True, error="no 'M  END' line in the record")
    return Record(position, start, title or str(position), "".join(block[:end + 1]), sd=True)


@dataclasses.dataclass
class Source:
    """An open structure input: its format, the identifier column's name and
    the records, read lazily."""

    format: str
    id_name: str
    records: object
    size: Optional[int] = None  # bytes of an uncompressed file, for the progress estimate
    _close: object = None
    _binary: object = None

    def close(self):
        if self._close is not None:
            self._close()


def open_structures(path, format=None, smiles_column=None, id_column=None) -> Source:
    """Opens a structure input (a path, or "-" for standard input) for reading
    in records. ValueError for a table without its SMILES column, an unknown
    format, or an option that does not apply."""
    if format is not None and format not in FORMATS:
        raise ValueError("unknown format %r (one of %s)" % (format, ", ".join(FORMATS)))
    binary, owned = _binary_input(path)
    text = io.TextIOWrapper(binary, encoding="utf-8", errors="replace", newline="")

    def close():
        if owned is not None:
            text.close()
            owned.close()
    try:
        head = list(itertools.islice(text, 4))
        fmt = format or _format_of(path, head)
        if fmt in ("smi", "sdf") and smiles_column is not None:
            raise ValueError("--smiles-column applies to tables, not to %s input" % fmt)
        lines = zip(itertools.count(1), itertools.chain(head, text))
        if fmt in ("csv", "tsv"):
            delimiter = "\t" if fmt == "tsv" else ","
            if fmt == "csv" and head and head[0].count(";") > head[0].count(","):
                delimiter = ";"
            id_name, records = _table_records(lines, delimiter, smiles_column, id_column)
        else:
            if id_column is not None:
                raise ValueError("--id-column applies to tables, not to %s input" % fmt)
            id_name = "id"
            records = _sd_records(lines) if fmt == "sdf" else _smi_records(lines)
    except BaseException:
        close()
        raise
    size = None
    if path != "-" and not isinstance(binary, gzip.GzipFile):
        try:
            size = os.fstat(binary.fileno()).st_size
        except OSError:
            size = None
    return Source(fmt, id_name, records, size, close, binary)


# -- scoring chunks of records ---------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Settings:
    """What a chunk's rows depend on besides its records and the model."""

    id_name: str = "id"
    domain: bool = False
    explain: Optional[str] = None  # folder for the pictures


def _field(text: str) -> str:
    if not any(c in text for c in ',"\r\n'):
        return text
    return '"' + text.replace('"', '""') + '"'


def header_line(model, settings: Settings) -> str:
    """The output's header line."""
    names = [settings.id_name]
    names += ["value", "uncertainty"] if model.kind == "continuous" else ["category"] + model.categories
    if settings.domain:
        names += ["t2", "t2_limit95", "t2_limit99", "domain"]
    names.append("error")
    return ",".join(_field(n) for n in names) + "\n"


def _mol_of(record: Record):
    if not record.sd:
        return chem._parse(record.text)
    from rdkit import Chem, RDLogger

    RDLogger.DisableLog("rdApp.*")
    try:
        mol = Chem.MolFromMolBlock(record.text)
    finally:
        RDLogger.EnableLog("rdApp.*")
    if mol is None:
        raise ValueError("cannot read the molecule of the record")
    return mol


def _picture(model, settings, record, mol):
    """Writes the record's atom-contribution picture into the explain folder."""
    e = chem.explain(model, mol)
    svg = chem.render(e)
    name = "%06d_%s.svg" % (record.position, "".join(c if c.isalnum() else "_" for c in record.id)[:40].strip("_")
                            or "mol")
    write_new(os.path.join(settings.explain, name), svg)


def score_records(model, records: Sequence[Record], settings: Settings) -> str:
    """The output rows of a chunk of records, in order, as CSV text."""
    return _score_chunk(model, records, settings)[0]


def _score_chunk(model, records, settings):
    """(CSV text of the chunk's rows, rows that failed)."""
    from . import _core

    positions = [chem.DESCRIPTORS.index(c) for c in model.columns]
    continuous = model.kind == "continuous"
    k = 2 if continuous else 1 + len(model.categories)
    empty = "," * (k + (4 if settings.domain else 0))
    rows: List[Optional[np.ndarray]] = []
    errors: List[Optional[str]] = []
    for record in records:
        if record.error is not None:
            rows.append(None)
            errors.append(record.error)
            continue
        try:
            mol = _mol_of(record)
            row = chem._weight_matrix(mol).sum(axis=1)[positions]
            if settings.explain:
                _picture(model, settings, record, mol)
        except Exception as e:  # each failure is this record's, reported in its row
            rows.append(None)
            errors.append(_message(e))
            continue
        rows.append(row)
        errors.append(None)
    scored = [i for i, r in enumerate(rows) if r is not None]
    cells = {}
    if scored:
        X = np.ascontiguousarray(np.vstack([rows[i] for i in scored]), dtype=np.float32)
        try:
            results = [model._core.predict(X, 1, settings.domain)]
            parts = [scored]
        except Exception:
            results, parts = [], []
            for i, r in zip(scored, X):
                try:
                    results.append(model._core.predict(r.reshape(1, -1), 1, settings.domain))
                    parts.append([i])
                except Exception as e:
                    errors[i] = _message(e)
        for result, part in zip(results, parts):
            first, second = result[0], result[1]
            if continuous:
                numbers = [_core.format_numbers(first), _core.format_numbers(second)]
                texts = [numbers[0][j] + "," + numbers[1][j] for j in range(len(part))]
            else:
                names = model.categories
                flat = _core.format_numbers(np.ravel(second))
                texts = []
                for j in range(len(part)):
                    c = int(first[j])
                    label = _field(names[c]) if 0 <= c < len(names) else ""
                    texts.append(",".join([label] + flat[j * len(names):(j + 1) * len(names)]))
            if settings.domain:
                statistic, limit95, limit99, codes = result[2:]
                formatted = [_core.format_numbers(a) for a in (statistic, limit95, limit99)]
                for j in range(len(part)):
                    if codes[j] == 0:
                        texts[j] += ",,,,"
                        continue
                    for a, f in zip((statistic, limit95, limit99), formatted):
                        texts[j] += "," + ("" if np.isnan(a[j]) else f[j])
                    texts[j] += "," + VERDICTS[int(codes[j])]
            for i, t in zip(part, texts):
                cells[i] = t
    out = []
    for i, record in enumerate(records):
        if i in cells:
            out.append("%s,%s,\n" % (_field(record.id), cells[i]))
        else:
            message = "%s: %s" % (record.where(), errors[i])
            out.append("%s%s,%s\n" % (_field(record.id), empty, _field(message)))
    return "".join(out), len(records) - len(cells)


# -- the whole run ---------------------------------------------------------------

class _Output:
    """The output file, written to a temporary of a unique name in its folder
    that replaces it only when the run is complete (gzip for a name ending in
    ".gz", with no time stamp so that the same rows give the same bytes).
    "-" writes to standard output. `folder`: where the temporary goes, on the
    output's file system (default: the output's folder)."""

    def __init__(self, path, folder=None):
        self.path = path
        self._temporary = None
        if path == "-":
            self._raw = sys.stdout.buffer
        else:
            target = os.path.realpath(path) if os.path.islink(path) else path
            self._target = target
            try:
                fd, self._temporary = tempfile.mkstemp(dir=folder or os.path.dirname(os.path.abspath(target)),
                                                       prefix="." + os.path.basename(target) + ".")
            except OSError as e:
                raise OSError(e.errno, "cannot write %s: %s" % (path, e.strerror)) from None
            self._raw = os.fdopen(fd, "wb")
        self._stream = self._raw
        if path != "-" and path.endswith(".gz"):
            self._stream = gzip.GzipFile(filename="", fileobj=self._raw, mode="wb", mtime=0)

    def write(self, text: str):
        self._stream.write(text.encode("utf-8"))

    def commit(self):
        if self._stream is not self._raw:
            self._stream.close()
        if self._temporary is None:
            self._raw.flush()
            return
        self._raw.close()
        try:
            mode = os.stat(self._target).st_mode & 0o7777
        except FileNotFoundError:
            umask = os.umask(0)
            os.umask(umask)
            mode = 0o666 & ~umask
        os.chmod(self._temporary, mode)
        os.replace(self._temporary, self._target)
        self._temporary = None

    def abort(self):
        if self._temporary is None:
            return
        try:
            self._raw.close()
        finally:
            try:
                os.remove(self._temporary)
            except OSError:
                pass
            self._temporary = None


def _chunks(records, size):
    iterator = iter(records)
    while True:
        chunk = list(itertools.islice(iterator, size))
        if not chunk:
            return
        yield chunk


def _digest(*parts) -> str:
    h = hashlib.sha256()
    for p in parts:
        h.update(repr(p).encode("utf-8", "surrogatepass"))
        h.update(b"\0")
    return h.hexdigest()


def _score_shard(digest, payload, settings, records, shard):
    """A task of a distributed run: the rows of one chunk into the shard file
    `shard`, which appears only when complete. A pure function of the model
    bytes and the records. Returns the rows that failed."""
    from .dask import _model_from

    model = _model_from(digest, payload)
    text, failed = _score_chunk(model, records, settings)
    write_new(shard, text)
    return failed


def _failures_in(text: str) -> int:
    import csv

    return sum(1 for row in csv.reader(io.StringIO(text)) if row and row[-1])


class _Progress:
    """A progress bar on a terminal: molecules done, rate and, for a plain
    file, the time left, estimated from the bytes per molecule so far."""

    def __init__(self, enabled, size):
        self._bar = None
        self._size = size
        if enabled:
            from tqdm import tqdm

            self._bar = tqdm(unit=" mol", unit_scale=True, file=sys.stderr, dynamic_ncols=True)

    def update(self, records, done_bytes=None):
        if self._bar is None:
            return
        self._bar.update(records)
        if self._size and done_bytes:
            self._bar.total = max(self._bar.n, int(self._bar.n * self._size / done_bytes))
            self._bar.refresh()

    def close(self):
        if self._bar is not None:
            self._bar.close()


@dataclasses.dataclass
class Summary:
    """What a run did: molecules written, of which failed, and the chunks an
    earlier run had already scored."""

    rows: int = 0
    failed: int = 0
    chunks: int = 0
    resumed: int = 0


def score_file(model, input, output, *, format=None, smiles_column=None, id_column=None, domain=False,
               explain=None, workers=1, scheduler=None, client=None, progress=None,
               chunk_records=CHUNK_RECORDS) -> Summary:
    """Scores the structures of ``input`` (a path or "-") into ``output`` (a
    path, ".gz" for gzip, or "-"); see the section text above for the rows.

    ``workers`` > 1 scores on a local cluster of that many worker processes
    on 127.0.0.1; ``scheduler`` (an address) or ``client`` on an existing
    cluster whose workers see the output's folder. The output is the same
    bytes in every case. A distributed run keeps each scored chunk in a
    folder beside the output until the output is complete; started again
    over the same input, it scores only the chunks that are missing.
    ``progress``: show a bar (default: when standard error is a terminal).

    ValueError before any work for a model input qsm.chem cannot compute or
    a table without its SMILES column.
    """
    from . import _core  # noqa: F401  (the compiled module, loaded before any work)
    from . import Model, load

    if not isinstance(model, Model):
        model = load(model)
    check_model(model)
    if chunk_records < 1:
        raise ValueError("chunk_records must be at least 1")
    if workers is None or workers < 1:
        raise ValueError("workers must be at least 1")
    source = open_structures(input, format, smiles_column, id_column)
    try:
        if explain:
            explain = os.path.abspath(explain)
            os.makedirs(explain, exist_ok=True)
        settings = Settings(source.id_name, bool(domain), explain)
        bar = _Progress(sys.stderr.isatty() if progress is None else progress, source.size)
        distributed = not (client is None and scheduler is None and workers == 1)
        parts = None
        if distributed:
            # The shards and the output's temporary live in one folder that a
            # complete run removes, so that a killed run leaves nothing else.
            parts = _parts_folder(output, model, settings, input)
            os.makedirs(parts, exist_ok=True)
        out = _Output(output, parts)
        try:
            out.write(header_line(model, settings))
            summary = Summary()
            if not distributed:
                for records in _chunks(source.records, chunk_records):
                    text, failed = _score_chunk(model, records, settings)
                    out.write(text)
                    summary.rows += len(records)
                    summary.failed += failed
                    summary.chunks += 1
                    bar.update(len(records), _position(source))
            else:
                _distributed(model, parts, source, settings, out, summary, bar, workers, scheduler, client,
                             chunk_records)
            out.commit()
        except BaseException:
            out.abort()
            raise
        finally:
            bar.close()
    finally:
        source.close()
    if parts is not None:
        import shutil

        shutil.rmtree(parts, ignore_errors=True)
    return summary


def _position(source):
    """Bytes of the input read so far, for a plain file."""
    if not source.size or source._binary is None:
        return None
    try:
        return source._binary.tell()
    except (OSError, ValueError):
        return None


def _parts_folder(output, model, settings, input):
    """The folder of a distributed run's shards: beside the output, named by
    what the rows depend on, so that a run with another model, input or
    options never takes them."""
    digest = hashlib.sha256(model._portable_bytes()).hexdigest()
    ident = input
    if input != "-":
        st = os.stat(input)
        ident = (os.path.abspath(input), st.st_size, st.st_mtime_ns)
    key = _digest(digest, settings, ident)[:20]
    base = "stdout" if output == "-" else os.path.basename(output)
    folder = "." if output == "-" else os.path.dirname(os.path.abspath(output))
    return os.path.join(folder, ".%s.qsm-parts-%s" % (base, key))


def _distributed(model, parts, source, settings, out, summary, bar, workers, scheduler, client, chunk_records):
    import collections
    from contextlib import ExitStack

    from distributed import Client

    from .dask import local_cluster

    payload = model._portable_bytes()
    digest = hashlib.sha256(payload).hexdigest()
    with ExitStack() as stack:
        if client is None:
            if scheduler is not None:
                client = stack.enter_context(Client(scheduler, timeout=60))
            else:
                cluster = stack.enter_context(local_cluster(workers))
                client = stack.enter_context(Client(cluster, timeout=60))
        count = max(1, len(client.scheduler_info().get("workers", {})) or workers)
        # A key of its own: a key named by the bytes may still be being
        # released from an earlier run on the same cluster when this one asks.
        shipped = client.scatter(payload, broadcast=True, hash=False)
        window = 4 * count  # chunks in flight: the client holds only these
        pending = collections.deque()

        def write_oldest():
            shard, future, n = pending.popleft()
            if future is None:
                with open(shard, encoding="utf-8", newline="") as f:
                    text = f.read()
                summary.failed += _failures_in(text)
            else:
                summary.failed += future.result()
                with open(shard, encoding="utf-8", newline="") as f:
                    text = f.read()
            out.write(text)
            summary.rows += n
            bar.update(n, _position(source))

        for index, records in enumerate(_chunks(source.records, chunk_records)):
            key = _digest(digest, settings, index, records)[:20]
            shard = os.path.join(parts, "%08d-%s.csv" % (index, key))
            summary.chunks += 1
            if os.path.exists(shard):
                summary.resumed += 1
                pending.append((shard, None, len(records)))
            else:
                # A key of its own for each submission: a finished run's keys may still
                # be being released by the scheduler when the next run starts.
                future = client.submit(_score_shard, digest, shipped, settings, records, shard, pure=False,
                                       retries=2)
                pending.append((shard, future, len(records)))
            while len(pending) > window or (pending and (pending[0][1] is None or pending[0][1].done())):
                write_oldest()
        while pending:
            write_oldest()
