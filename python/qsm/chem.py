"""Atom-additive molecular descriptors and pictures of per-atom contributions.

Every descriptor of the set is a sum over the heavy atoms of a molecule (the
hydrogens' share is folded into the atom that carries them), so for one
molecule the descriptor values are the column sums of an atom-weight matrix
(descriptor x atom). That matrix is what ``Model.explain`` takes: linear and
Gaussian process models differentiate through it, tree models subtract each
atom's row of weights in turn, and both give one contribution per atom.

    table = qsm.chem.descriptors(["CCO", "c1ccccc1O"])       # DataFrame, one row per SMILES
    weights = qsm.chem.atom_weights("c1ccccc1O", model.columns)
    svg = qsm.chem.draw(model, "c1ccccc1O")                  # atoms coloured by contribution

From the shell, one picture per molecule, or a whole structure file scored
(see qsm.molecules.score_file):

    python3 -m qsm.chem explain MODEL.qsm SMILES... -o DIR [--png]
    python3 -m qsm.chem score MODEL.qsm INPUT -o OUTPUT [--domain] [--workers N | --scheduler ADDRESS]

Needs RDKit (Debian's python3-rdkit); the rest of the package does not.
"""

from __future__ import annotations

import argparse
import dataclasses
import math
import os
import sys
from typing import Iterable, List, Optional, Sequence

import numpy as np
import pandas as pd
from rdkit import Chem, RDLogger
from rdkit.Chem import Lipinski
from rdkit.Chem import rdMolDescriptors
from rdkit.Chem.Draw import rdMolDraw2D

#: Name of the descriptor set, recorded by callers that store which set a model was trained on.
DESCRIPTOR_SET = "qsm-atomic-1"

_ELEMENTS = ("C", "N", "O", "S", "P", "F", "Cl", "Br", "I")

#: The descriptors, in table column order.
DESCRIPTORS: List[str] = (
    ["CrippenLogP", "CrippenMR", "TPSA", "LabuteASA", "MolWt", "HBD", "HBA", "FormalCharge"]
    + ["n" + e for e in _ELEMENTS]
    + ["nH", "nHeavy", "nAromatic", "nRing", "nHalogen"]
)

_HALOGENS = {"F", "Cl", "Br", "I"}
_DONOR = Lipinski.HDonorSmarts
_ACCEPTOR = Lipinski.HAcceptorSmarts


@dataclasses.dataclass(frozen=True)
class SmilesError:
    """A SMILES that could not be turned into descriptors: its row in the input and why."""

    row: int
    smiles: str
    message: str


def _parse(smiles: str) -> Chem.Mol:
    """The molecule of `smiles`; ValueError carrying RDKit's complaint when it does not parse."""
    if not isinstance(smiles, str) or not smiles.strip():
        raise ValueError("empty SMILES")
    log = []
    # RDKit reports parse problems on its own log; keep them for the message instead.
    RDLogger.DisableLog("rdApp.*")
    try:
        mol = Chem.MolFromSmiles(smiles)
        if mol is None:
            # A second, unsanitised parse tells syntax errors from chemistry errors.
            raw = Chem.MolFromSmiles(smiles, sanitize=False)
            if raw is None:
                log.append("SMILES syntax error")
            else:
                try:
                    Chem.SanitizeMol(raw)
                except Exception as e:  # RDKit raises its own exception types here
                    log.append(str(e))
    finally:
        RDLogger.EnableLog("rdApp.*")
    if mol is None:
        raise ValueError("cannot parse SMILES %r: %s" % (smiles, log[0] if log else "invalid"))
    return mol


def _weight_matrix(mol: Chem.Mol) -> np.ndarray:
    """Descriptor x atom weights of one molecule, rows in DESCRIPTORS order."""
    n = mol.GetNumAtoms()
    w = np.zeros((len(DESCRIPTORS), n), dtype=np.float64)
    row = {name: i for i, name in enumerate(DESCRIPTORS)}

    # Crippen contributions are defined for hydrogens too; give each hydrogen's
    # share to the heavy atom it sits on, so the heavy atoms carry the whole sum.
    with_h = Chem.AddHs(mol)
    crippen = rdMolDescriptors._CalcCrippenContribs(with_h)
    for idx, (logp, mr) in enumerate(crippen):
        atom = with_h.GetAtomWithIdx(idx)
        target = idx
        if idx >= n:  # an added hydrogen: AddHs appends them after the original atoms
            target = atom.GetNeighbors()[0].GetIdx()
        w[row["CrippenLogP"], target] += logp
        w[row["CrippenMR"], target] += mr

    w[row["TPSA"]] = rdMolDescriptors._CalcTPSAContribs(mol)

    # Labute's method gives one total for the implicit hydrogens; share it by
    # hydrogen count so the column sums still equal the molecule's value.
    asa, h_asa = rdMolDescriptors._CalcLabuteASAContribs(mol)
    w[row["LabuteASA"]] = asa
    h_counts = np.array([a.GetTotalNumHs() for a in mol.GetAtoms()], dtype=np.float64)
    if h_counts.sum() > 0:
        w[row["LabuteASA"]] += h_asa * h_counts / h_counts.sum()

    h_mass = Chem.GetPeriodicTable().GetAtomicWeight(1)
    donors = {m[0] for m in mol.GetSubstructMatches(_DONOR)}
    acceptors = {m[0] for m in mol.GetSubstructMatches(_ACCEPTOR)}
    for a in mol.GetAtoms():
        i = a.GetIdx()
        symbol = a.GetSymbol()
        hs = a.GetTotalNumHs()
        w[row["MolWt"], i] = a.GetMass() + hs * h_mass
        w[row["HBD"], i] = i in donors
        w[row["HBA"], i] = i in acceptors
        w[row["FormalCharge"], i] = a.GetFormalCharge()
        if symbol in _ELEMENTS:
            w[row["n" + symbol], i] = 1.0
        w[row["nH"], i] = hs + (symbol == "H")
        w[row["nHeavy"], i] = symbol != "H"
        w[row["nAromatic"], i] = a.GetIsAromatic()
        w[row["nRing"], i] = a.IsInRing()
        w[row["nHalogen"], i] = symbol in _HALOGENS
    return w


def _select(columns: Optional[Sequence[str]]) -> List[int]:
    if columns is None:
        return list(range(len(DESCRIPTORS)))
    index = {name: i for i, name in enumerate(DESCRIPTORS)}
    missing = [c for c in columns if c not in index]
    if missing:
        raise ValueError("not in the atom-additive descriptor set %s: %s" % (DESCRIPTOR_SET, ", ".join(missing)))
    return [index[c] for c in columns]


def descriptors(smiles: Iterable[str], index=None) -> pd.DataFrame:
    """The descriptor table of `smiles`: one row per SMILES, columns DESCRIPTORS.

    A SMILES that RDKit cannot parse gives a row of NaN; the problems are listed
    in ``table.attrs["errors"]`` as SmilesError(row, smiles, message) and the
    other rows are computed as usual. `index` labels the rows (default 0..n-1).
    """
    smiles = list(smiles)
    values = np.full((len(smiles), len(DESCRIPTORS)), np.nan)
    errors: List[SmilesError] = []
    for r, s in enumerate(smiles):
        try:
            values[r] = _weight_matrix(_parse(s)).sum(axis=1)
        except ValueError as e:
            errors.append(SmilesError(r, s if isinstance(s, str) else repr(s), str(e)))
    table = pd.DataFrame(values, columns=DESCRIPTORS, index=index)
    table.attrs["errors"] = errors
    return table


def atom_weights(smiles, columns: Optional[Sequence[str]] = None) -> np.ndarray:
    """Atom-weight matrix of one molecule (a SMILES or an RDKit Mol).

    Shape len(columns) x heavy atoms, rows in `columns` order (default
    DESCRIPTORS); each row sums to that descriptor's value in `descriptors`.
    Atoms are numbered as RDKit numbers the parsed SMILES. ValueError for an
    unparsable SMILES or a column outside the set.
    """
    mol = smiles if isinstance(smiles, Chem.Mol) else _parse(smiles)
    return _weight_matrix(mol)[_select(columns)]


@dataclasses.dataclass
class Explanation:
    """One molecule through a model: the prediction and one contribution per heavy atom."""

    smiles: str
    mol: Chem.Mol
    prediction: object  # value (continuous) or category name (categorical)
    uncertainty: Optional[float]  # continuous models
    scores: Optional[dict]  # categorical models: category -> score
    verdict: str  # "inside95", "inside99", "outside" or "" (not tested)
    contributions: np.ndarray


_OUTSIDE = np.frombuffer(np.array([0x7F7FFFEE], dtype="<u4").tobytes(), dtype="<f4")[0]


def _row_vector(values: np.ndarray) -> np.ndarray:
    return np.ascontiguousarray(values, dtype=np.float32).reshape(1, -1)


def explain(model, smiles) -> Explanation:
    """Prediction, applicability verdict and per-atom contributions of one molecule."""
    mol = smiles if isinstance(smiles, Chem.Mol) else _parse(smiles)
    text = smiles if isinstance(smiles, str) else Chem.MolToSmiles(mol)
    weights = atom_weights(mol, model.columns)
    x = weights.sum(axis=1)
    _, contributions = model.explain(x.astype(np.float32), weights.astype(np.float32))
    first, second = model.predict(_row_vector(x))
    verdict = ""
    domain = model.domain(_row_vector(x))
    verdicts = domain["verdict"] if isinstance(domain, dict) else getattr(domain, "verdict", None)
    if verdicts is not None and len(verdicts):
        verdict = str(verdicts[0])
    if model.kind == "continuous":
        if not verdict and float(second[0]) == float(_OUTSIDE):
            verdict = "outside"  # the uncertainty every continuous model reports outside its domain
        return Explanation(text, mol, float(first[0]), float(second[0]), None, verdict,
                           np.asarray(contributions, dtype=np.float64))
    categories = list(model.categories)
    scores = {c: float(s) for c, s in zip(categories, second[0])}
    return Explanation(text, mol, categories[int(first[0])], None, scores, verdict,
                       np.asarray(contributions, dtype=np.float64))


# Diverging colours: atoms that raise the prediction red, atoms that lower it blue,
# white for none; the strongest atom of the molecule gets the full colour.
_POSITIVE = np.array([0.84, 0.19, 0.15])
_NEGATIVE = np.array([0.17, 0.40, 0.75])


def atom_colours(contributions: Sequence[float]) -> List[tuple]:
    """RGB (0..1) per atom: intensity grows with |contribution| relative to the largest."""
    c = np.asarray(contributions, dtype=np.float64)
    finite = np.isfinite(c)
    scale = np.max(np.abs(c[finite])) if finite.any() else 0.0
    colours = []
    for v, ok in zip(c, finite):
        t = abs(v) / scale if ok and scale > 0 else 0.0
        end = _POSITIVE if v > 0 else _NEGATIVE
        colours.append(tuple(float(x) for x in (1.0 - t * (1.0 - end))))
    return colours


def _format_number(v: float) -> str:
    if v is None or not math.isfinite(v) or abs(v) >= 1e30:
        return "huge" if v is not None and math.isfinite(v) else "n/a"
    return "%.3g" % v


def legend(e: Explanation) -> str:
    """One-line legend: prediction, its uncertainty or score, and the applicability verdict."""
    if e.scores is None:
        # ASCII only: the PNG back end's fonts may lack the plus-minus sign.
        text = "%s +/- %s" % (_format_number(e.prediction), _format_number(e.uncertainty))
    else:
        text = "%s (%.2f)" % (e.prediction, e.scores[e.prediction])
    return text + "  (%s)" % (e.verdict if e.verdict else "no domain test")


def draw(model, smiles, size=(450, 350), png: bool = False):
    """The molecule with each atom shaded by its contribution to the model's prediction.

    Returns SVG text, or PNG bytes when `png` is true. The legend holds the
    prediction with its uncertainty (or the category with its score) and the
    applicability verdict. The SVG keeps RDKit's per-atom classes ("atom-<i>")
    on the highlight shapes.
    """
    e = explain(model, smiles)
    return render(e, size=size, png=png)


def render(e: Explanation, size=(450, 350), png: bool = False):
    """Draw an Explanation (see draw)."""
    mol = rdMolDraw2D.PrepareMolForDrawing(e.mol, addChiralHs=False)
    colours = atom_colours(e.contributions)
    atoms = list(range(mol.GetNumAtoms()))
    radii = {i: 0.45 for i in atoms}
    if png:
        d = rdMolDraw2D.MolDraw2DCairo(*size)
    else:
        d = rdMolDraw2D.MolDraw2DSVG(*size)
    opts = d.drawOptions()
    opts.legendFontSize = 16
    opts.fillHighlights = True
    opts.continuousHighlight = False  # one disc per atom, so each atom shows its own colour
    d.DrawMolecule(mol, highlightAtoms=atoms, highlightAtomColors=dict(enumerate(colours)),
                   highlightAtomRadii=radii, highlightBonds=[], legend=legend(e))
    d.FinishDrawing()
    return d.GetDrawingText()


def _safe_name(i: int, smiles: str) -> str:
    keep = "".join(ch if ch.isalnum() else "_" for ch in smiles)[:40]
    return "%03d_%s" % (i, keep.strip("_") or "mol")


def _score_command(model, args) -> int:
    from . import molecules

    try:
        summary = molecules.score_file(model, args.input, args.output, format=args.format,
                                       smiles_column=args.smiles_column, id_column=args.id_column,
                                       domain=args.domain, explain=args.explain, workers=args.workers,
                                       scheduler=args.scheduler, chunk_records=args.chunk)
    except (ValueError, OSError) as e:
        print("qsm.chem: %s" % e, file=sys.stderr)
        return 2
    note = "; %d of %d chunks kept from an earlier run" % (summary.resumed, summary.chunks) if summary.resumed else ""
    print("qsm.chem: scored %d molecules, %d failed%s" % (summary.rows, summary.failed, note), file=sys.stderr)
    return 0


def _main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m qsm.chem",
                                     description="Pictures of per-atom contributions to a model's predictions.")
    sub = parser.add_subparsers(dest="command", required=True)
    ex = sub.add_parser("explain", help="draw one picture per molecule")
    ex.add_argument("model", help="model file or memory stream")
    ex.add_argument("smiles", nargs="+", help="SMILES of the molecules")
    ex.add_argument("-o", "--output", required=True, help="folder for the pictures")
    ex.add_argument("--png", action="store_true", help="write PNG instead of SVG")
    sc = sub.add_parser("score", help="score a structure file: one output row per molecule",
                        description="Scores every molecule of INPUT (SMILES file, CSV/TSV table with a SMILES "
                                    "column or SD file; gzip-compressed or not; - for standard input) into "
                                    "OUTPUT (a .gz name writes gzip; - for standard output). A molecule that "
                                    "cannot be read or scored gets a row with its message in the error column.")
    sc.add_argument("model", help="model file or memory stream")
    sc.add_argument("input", help="structure file, or - for standard input")
    sc.add_argument("-o", "--output", required=True, help="output table (CSV; .gz for gzip; - for standard output)")
    sc.add_argument("--format", choices=("smi", "csv", "tsv", "sdf"),
                    help="input format (default: from the name, else from the first lines)")
    sc.add_argument("--smiles-column", help="column of a table holding the SMILES (default: one named smiles)")
    sc.add_argument("--id-column", help="column of a table holding the identifier (default: one named id, name, "
                                        "compound ...; else the molecule's position)")
    sc.add_argument("--domain", action="store_true",
                    help="add the T2 statistic, its 95%% and 99%% limits and the domain verdict")
    sc.add_argument("--explain", metavar="DIR", help="also write each molecule's atom-contribution picture (SVG)")
    sc.add_argument("--workers", type=int, default=1,
                    help="worker processes of a local cluster on 127.0.0.1 (default 1: in this process)")
    sc.add_argument("--scheduler", metavar="ADDRESS", help="score on the Dask cluster of this scheduler")
    sc.add_argument("--chunk", type=int, default=1000, help="molecules per task (default 1000)")
    args = parser.parse_args(argv)

    import qsm  # the package's core; loaded here so the descriptor code needs no compiled module

    try:
        model = qsm.load(args.model)
    except (ValueError, OSError) as e:
        print("qsm.chem: %s: %s" % (args.model, e), file=sys.stderr)
        return 2
    if args.command == "score":
        return _score_command(model, args)

    try:
        _select(model.columns)
    except ValueError as e:
        print("qsm.chem: %s: %s" % (args.model, e), file=sys.stderr)
        return 2
    os.makedirs(args.output, exist_ok=True)
    failed = 0
    for i, s in enumerate(args.smiles):
        try:
            e = explain(model, s)
        except ValueError as err:
            print("qsm.chem: molecule %d: %s" % (i + 1, err), file=sys.stderr)
            failed += 1
            continue
        path = os.path.join(args.output, _safe_name(i + 1, s) + (".png" if args.png else ".svg"))
        picture = render(e, png=args.png)
        with open(path, "wb" if args.png else "w") as f:
            f.write(picture)
        print("%s\t%s\t%s" % (path, s, legend(e)))
    return 2 if failed else 0


if __name__ == "__main__":
    sys.exit(_main())
