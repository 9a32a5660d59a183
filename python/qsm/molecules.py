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
