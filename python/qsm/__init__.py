"""Prediction models for molecules, from Python.

The package is a thin layer over the C++ model library: ``load``/``loads``
read a model file or a memory stream as the ``qsm`` command does, and
``Model.predict`` scores numpy arrays or pandas DataFrames through the
library's batch entry points with the GIL released, over several threads.

    import qsm
    model = qsm.load("Solubility.qsm")
    values, uncertainties = model.predict(df)      # DataFrame columns by name
    table = model.score(df)                        # values, uncertainties and verdicts

Models are assembled from numpy arrays with the functions of ``qsm.build``
(PLS, random forests, decision tree, Gaussian processes, RBF, Hotelling data).
``qsm.dask`` scores a dask DataFrame across a cluster; ``qsm.sklearn`` and
``qsm.chem`` (when present) convert scikit-learn estimators and compute
descriptors from molecules. Those modules are imported only when used, so
``import qsm`` needs nothing beyond numpy.
"""

import html as _html
import json as _json
import os as _os
import stat as _stat
import tempfile as _tempfile

import numpy as _np

from . import _core

__all__ = [
    "Model",
    "load",
    "loads",
    "build",
    "hotellings",
    "f_quantile",
    "from_sklearn",
]

VERDICTS = ("", "inside95", "inside99", "outside")


class Model:
    """A prediction model loaded from a file or stream, or built from arrays.

    Models are immutable: predictions may run from several threads at once.
    """

    __slots__ = ("_core",)

    def __init__(self, core):
        if not isinstance(core, _core.Model):
            raise TypeError("use qsm.load, qsm.loads or qsm.build to create a Model")
        self._core = core

    # -- description ----------------------------------------------------
    @property
    def name(self):
        """Short name of the model."""
        return self._core.name

    @property
    def long_name(self):
        return self._core.long_name

    @property
    def header(self):
        """Column header for the model's predictions."""
        return self._core.header

    @property
    def description(self):
        return self._core.description

    @property
    def id(self):
        """Model ID (empty for models without one)."""
        return self._core.id

    @property
    def method(self):
        """Method label, as in the metadata ("PLS", "Random Forest Regression", ...)."""
        return self._core.method

    @property
    def method_code(self):
        """Numeric method stored in the model (0 PLS, 1 GP, 2 RBF, 3 decision tree, ...)."""
        return self._core.method_code

    @property
    def kind(self):
        """``"continuous"`` or ``"categorical"``."""
        return self._core.kind

    @property
    def columns(self):
        """Input names in column order: external descriptors first, then descriptors."""
        return list(self._core.columns)

    @property
    def external_descriptors(self):
        return list(self._core.external_descriptors)

    @property
    def categories(self):
        """Category names of a categorical model (None for continuous models)."""
        c = self._core.categories
        return None if c is None else list(c)

    @property
    def units(self):
        """Units of a continuous model's values (None for categorical models)."""
        return self._core.units

    @property
    def range(self):
        """(low, high) expected range of a continuous model (None for categorical)."""
        return self._core.range

    @property
    def has_stream_form(self):
        """Whether the model's class has a memory stream form (see to_bytes)."""
        return self._core.has_stream_form

    def describe(self):
        """The model's text description."""
        return self._core.describe()

    def describe_html(self):
        """The model's HTML description."""
        return self._core.describe_html()

    def metadata(self):
        """The metadata record, the same dict as ``qsm info --json`` prints."""
        return _json.loads(self._core.metadata_json())

    def __repr__(self):
        return "<qsm.Model %r: %s, %s, %d inputs>" % (self.name, self.method, self.kind, len(self._core.columns))

    def summary(self):
        """What the model's card shows beyond its names, as a dict.

        ``hotellings``: ``training_rows``, ``components`` and ``dimension`` of
        the model's Hotelling's T² data (None without). ``tested``: whether
        predictions test the domain; ``limit95``/``limit99``: the T² limits
        they hold rows against (None where untested). ``uncertainty95``/
        ``uncertainty99`` (the continuous classes that report these inside
        the 95% and 99% regions: PLS, RBF, random forest regression).
        ``training``, ``validation``,
        ``test``: the stored statistics, (R², RMSE) for continuous models and
        (kappa, accuracy) for categorical ones; (0, 0) for a set never tested.
        """
        return self._core.summary()

    def _repr_html_(self):
        # Jupyter shows this HTML unsandboxed, so every text from the model
        # (names, inputs, categories) is escaped, and the model's own HTML
        # description, which carries names unescaped, is left to describe_html().
        return _card(self)

    # -- scoring --------------------------------------------------------
    def _matrix(self, X):
        """X as a 2-D array in column order; DataFrames are matched by column name."""
        if hasattr(X, "columns") and hasattr(X, "to_numpy"):
            names = self.columns
            present = set(X.columns)
            missing = [n for n in names if n not in present]
            if missing:
                raise KeyError("the DataFrame lacks the model's input columns: %s" % ", ".join(missing))
            # Extra columns are ignored; a numeric block becomes one float32
            # array. Missing values of nullable columns (Int64, Float64,
            # boolean with pd.NA) read as NaN, as an empty cell does.
            return X.loc[:, names].to_numpy(dtype=_np.float32, na_value=_np.nan)
        return X

    def predict(self, X, threads=None):
        """Scores the rows of X.

        X is a 2-D numpy array with one column per input in ``columns`` order
        (float32 arrays whose rows are contiguous are read in place; float64 or
        other layouts are converted), or a pandas DataFrame whose columns are
        matched by name (extra columns are ignored; missing ones raise KeyError
        naming them; nullable columns read their missing values as NaN). Rows
        are split over ``threads`` threads (1 to 1024;
        default: all cores) with the GIL released; a thread that cannot start
        raises RuntimeError once the started ones have finished.

        Continuous models return ``(values, uncertainties)``, two float32
        arrays of length n; categorical models ``(category_index, scores)``,
        int32 of length n and float32 of shape n x len(categories). The numbers
        are those ``qsm predict`` gives for the same rows.
        """
        return self._core.predict(self._matrix(X), threads, False)

    def domain(self, X, threads=None):
        """Where each row stands against the model's Hotelling's T² data.

        Returns a dict of arrays: ``statistic`` (T²), ``limit95``, ``limit99``
        (NaN where the model tests no such limit) and ``verdict`` (strings
        "inside95", "inside99", "outside", or "" where the model tests no
        region), as ``qsm predict --domain`` reports them. A level whose
        coefficient is 0 has no limit and no row is inside it; a model with
        neither coefficient tests nothing.
        """
        result = self._core.predict(self._matrix(X), threads, True)
        statistic, limit95, limit99, codes = result[2:]
        verdict = _np.array([VERDICTS[c] for c in codes], dtype=object)
        return {"statistic": statistic, "limit95": limit95, "limit99": limit99, "verdict": verdict}

    def score(self, X, domain=True, threads=None):
        """Scores the rows of X into a pandas DataFrame on X's index.

        X is read as by ``predict`` (a DataFrame keeps its index; an array
        gets 0 .. n - 1). Continuous models give the columns ``value`` and
        ``uncertainty``; categorical models ``category`` (the category's name)
        and one score column per category, named after it. With ``domain``,
        four more columns follow: ``t2``, ``t2_limit95``, ``t2_limit99`` (NaN
        where untested) and ``domain`` (the verdict, as ``Model.domain``
        gives it). The columns are those ``qsm predict --domain`` writes, and
        everything comes from one scoring pass with the GIL released.
        """
        import pandas as pd

        if self.kind == "categorical":
            heads = ["category"] + self.categories + (["t2", "t2_limit95", "t2_limit99", "domain"] if domain else [])
            clash = sorted({h for h in heads if heads.count(h) > 1})
            if clash:
                raise ValueError("a category is named like another result column: %s" % ", ".join(clash))
        index = X.index if hasattr(X, "columns") and hasattr(X, "index") else None
        result = self._core.predict(self._matrix(X), threads, bool(domain))
        columns = []
        if self.kind == "continuous":
            columns += [("value", result[0]), ("uncertainty", result[1])]
        else:
            names = self.categories
            labels = _np.array(names + [None], dtype=object)
            chosen = _np.asarray(result[0], dtype=_np.int64)
            # An index the model does not name reads as missing.
            chosen = _np.where((chosen >= 0) & (chosen < len(names)), chosen, len(names))
            columns.append(("category", labels[chosen]))
            columns += [(name, result[1][:, c]) for c, name in enumerate(names)]
        if domain:
            statistic, limit95, limit99, codes = result[2:]
            columns += [("t2", statistic), ("t2_limit95", limit95), ("t2_limit99", limit99),
                        ("domain", _np.array([VERDICTS[c] for c in codes], dtype=object))]
        if index is None:
            index = pd.RangeIndex(len(result[0]))
        return pd.DataFrame(dict(columns), index=index)

    def explain(self, x, atom_weights):
        """Per-atom contributions for one row.

        ``x`` is one input row (length len(columns)); ``atom_weights`` has one
        row per column and one column per atom. Returns ``(prediction,
        contributions)``: prediction is (value, uncertainty) or
        (category_index, scores), contributions a float32 array per atom.
        """
        if hasattr(x, "to_numpy") and hasattr(x, "index"):
            x = x[self.columns].to_numpy(dtype=_np.float32, na_value=_np.nan)
        return self._core.explain(_np.ravel(_np.asarray(x, dtype=_np.float32)), atom_weights)

    # -- bytes and files ------------------------------------------------
    def to_bytes(self, form="stream"):
        """The model as memory stream bytes (``form="stream"``) or model file
        bytes (``"file"``). Decision-tree/PLS, exact and alert models have no
        stream form (ValueError)."""
        return self._core.to_bytes(form)

    def save(self, path, form="file"):
        """Writes the model to ``path`` as a model file or a memory stream.

        The bytes go to a new temporary file beside ``path`` (created
        exclusively, under a name no one can plant in advance), which then
        replaces ``path``; a failure leaves ``path`` as it was. A replaced file
        keeps its permissions; a new one gets those the umask allows. Devices
        and pipes (``/dev/stdout``) are written in place.
        """
        data = self.to_bytes(form)
        path = _os.fspath(path)
        try:
            existing = _os.stat(path)
        except FileNotFoundError:
            existing = None
        if existing is not None and not _stat.S_ISREG(existing.st_mode):
            with open(path, "wb") as f:
                f.write(data)
            return
        folder, name = _os.path.split(_os.path.abspath(path))
        fd, temporary = _tempfile.mkstemp(prefix="." + name + ".", suffix=".part", dir=folder)
        try:
            with _os.fdopen(fd, "wb") as f:
                _os.fchmod(f.fileno(), _stat.S_IMODE(existing.st_mode) if existing else 0o666 & ~_umask())
                f.write(data)
            _os.replace(temporary, path)
        except BaseException:
            try:
                _os.remove(temporary)
            except OSError:
                pass
            raise

    def _portable_bytes(self):
        return self.to_bytes("stream" if self.has_stream_form else "file")

    def __reduce__(self):
        # The model file form: unlike the stream form it carries the model ID,
        # so a copy reports the same metadata as the original.
        return (loads, (self.to_bytes("file"),))


def _umask():
    # Read without setting it where Linux reports it: os.umask would change the
    # mask for every thread of the process for a moment.
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError):
        pass
    mask = _os.umask(0o022)
    _os.umask(mask)
    return mask


def _escape(text):
    return _html.escape(str(text), quote=True)


def _number(v):
    return "%.4g" % v


_CARD_INPUTS = 12


def _card(model):
    """The model as a small HTML card: name, method, inputs, the domain its
    predictions test and its stored quality. Every text is escaped."""
    s = model.summary()
    rows = []
    if model.id:
        rows.append(("ID", _escape(model.id)))
    columns = model.columns
    shown = ", ".join(_escape(c) for c in columns[:_CARD_INPUTS])
    if len(columns) > _CARD_INPUTS:
        shown += " &hellip; and %d more" % (len(columns) - _CARD_INPUTS)
    rows.append(("Inputs (%d)" % len(columns), shown or "none"))
    if model.kind == "continuous":
        low, high = model.range
        rows.append(("Output", "%s, range %s to %s" % (_escape(model.units), _number(low), _number(high))))
    else:
        rows.append(("Categories", ", ".join(_escape(c) for c in model.categories)))

    h = s["hotellings"]
    if s["tested"]:
        limits = ", ".join("%s %s" % (label, _number(s[key])) for label, key in
                           (("95%", "limit95"), ("99%", "limit99")) if s[key] is not None)
        domain = "T&sup2; test, limits %s" % (limits or "none usable")
        if h:
            domain += "; from %d training rows, %d of %d components" % (
                h["training_rows"], h["components"], h["dimension"])
    else:
        domain = "no T&sup2; test in predictions"
    rows.append(("Domain", domain))

    quality = []
    if model.kind == "continuous":
        if "uncertainty95" in s:
            quality.append("&plusmn;%s inside 95%%" % _number(s["uncertainty95"]))
            if s["limit99"] is not None:
                quality.append("&plusmn;%s inside 99%%" % _number(s["uncertainty99"]))
        labels = ("R&sup2;", "RMSE")
    else:
        labels = ("kappa", "accuracy")
    for name in ("training", "validation", "test"):
        first, second = s[name]
        if first or second:
            quality.append("%s %s %s, %s %s" % (name, labels[0], _number(first), labels[1], _number(second)))
    rows.append(("Quality", "; ".join(quality) or "no statistics stored"))

    cell = "padding:1px 8px 1px 0;text-align:left;vertical-align:top"
    head = cell + ";color:#5f6b7a;font-weight:normal;white-space:nowrap"
    body = "".join('<tr><th style="%s">%s</th><td style="%s">%s</td></tr>' % (head, label, cell, value)
                   for label, value in rows)
    return ('<div style="border:1px solid #d9dee4;border-radius:6px;padding:8px 12px;display:inline-block;'
            'max-width:56em;font-size:0.9em">'
            '<div style="margin-bottom:4px"><b>%s</b> <span style="color:#5f6b7a">%s &middot; %s model</span></div>'
            '<table style="border-collapse:collapse;margin:0">%s</table></div>'
            % (_escape(model.name), _escape(model.method), _escape(model.kind), body))


def load(path):
    """Loads a model file or a memory stream file, as the ``qsm`` command reads them.

    A missing file raises FileNotFoundError; a damaged or foreign one
    ValueError carrying the library's message.
    """
    path = _os.fspath(path)
    # Raises FileNotFoundError / IsADirectoryError / PermissionError as Python does.
    with open(path, "rb"):
        pass
    return Model(_core.load(path))


def loads(data):
    """A model from bytes: a model file's or a memory stream's (see Model.to_bytes)."""
    return Model(_core.loads(bytes(data)))


def hotellings(rows, probability95=0.95, probability99=0.99):
    """Hotelling's T² data from training rows (N x n, any numeric array).

    Returns a dict: ``eigenvalues`` (n, descending component variances),
    ``means`` (n), ``loadings`` (n x n; (i, j) = weight of variable i in
    component j), ``sample_count`` N, ``component_count`` B (components kept),
    ``coeff95`` and ``coeff99``: the F(B, N - B) quantiles at the two
    probabilities, the coefficients continuous models test against. The dict
    is what the builders of ``qsm.build`` take as ``hotellings=``.

    Every value must be finite and within float range (models read floats):
    a NaN, an infinity or a value like 1e200 raises ValueError naming the
    first such row.
    """
    return _core.hotellings(_np.asarray(rows, dtype=_np.float64), probability95, probability99)


def f_quantile(d1, d2, p):
    """The value f with P(F <= f) = p for the F(d1, d2) distribution."""
    return _core.f_quantile(d1, d2, p)


def from_sklearn(*args, **kwargs):
    """Converts a fitted scikit-learn estimator into a Model (see qsm.sklearn)."""
    from .sklearn import from_sklearn as _f

    return _f(*args, **kwargs)


def __getattr__(name):
    # Submodules with optional dependencies load on first use.
    if name in ("build", "dask", "sklearn", "chem"):
        import importlib

        return importlib.import_module("." + name, __name__)
    raise AttributeError("module 'qsm' has no attribute %r" % name)
